// The hierarchy as `s3replay tree` draws it, and board files whose
// functions come from an lspci dump.
#include <gtest/gtest.h>

#include <fstream>
#include <sstream>

#include "sim/LspciImport.h"
#include "sim/PciTree.h"
#include "tests/DumpFiles.h"
#include "tests/ScratchDir.h"
#include "tools/s3replay/BoardFile.h"
#include "tools/s3replay/Diagnostics.h"
#include "tools/s3replay/Replay.h"
#include "tools/s3replay/Script.h"

namespace {

const std::string kDumps = std::string(RESUME_TEST_DATA_DIR) + "/pcidumps/";

size_t Count(const std::string& text, const std::string& what) {
  size_t n = 0;
  for (size_t at = text.find(what); at != std::string::npos; at = text.find(what, at + what.size())) ++n;
  return n;
}

size_t FunctionsOf(const sim::Machine& m) { return sim::SnapshotLinks(m).size(); }

replay::Board BoardFromYaml(const std::string& yaml) {
  return replay::BuildBoard(replay::ParseBoard(yaml, kDumps + "board.yaml"));
}

// Each dump as a board file that names nothing but the dump: every
// function on a line of its own and a node of its own.
TEST(PciTree, ShowsTheWholeHierarchyOfEveryDump) {
  for (const auto& file : dumps::AllDumps()) {
    SCOPED_TRACE(file);
    replay::Board board = BoardFromYaml("lspci: " + file + "\n");
    const std::string tree = sim::RenderTree(*board.machine);
    const size_t functions = FunctionsOf(*board.machine);
    EXPECT_EQ(Count(tree, "\n"), functions);
    for (const auto& raw : dumps::ReadRaw(dumps::Load(file))) {
      if (raw.U16(0) == 0xFFFF) continue;
      char id[16];
      std::snprintf(id, sizeof id, "  %04x:%04x", raw.U16(0), raw.U16(2));
      EXPECT_GE(Count(tree, id), 1u) << id;
    }
    const std::string dot = sim::RenderDot(*board.machine);
    EXPECT_EQ(dot.rfind("digraph pci {", 0), 0u);
    EXPECT_EQ(Count(dot, " -> "), functions);
  }
}

TEST(PciTree, DrawsBridgesBusesAndLinkState) {
  auto board = sim::ImportLspciDump(dumps::Load("partial-laptop-2017-l1ss.txt"));
  ASSERT_FALSE(board.error);
  EXPECT_EQ(sim::RenderTree(*board.machine),
            "-[0000:00]-+-00.0  1c2d:0c04 (host bridge)\n"
            "           \\-1c.0-[02]  8086:9d10 root port  ASPM=off ASPMcap=off MPS=256 MPScap=256 CommClk=+ "
            "L1SS=PCI-PM_L1.1+PCI-PM_L1.2+ASPM_L1.1+ASPM_L1.2 Tcm=255us L1.2thr=163840ns Ton=44us LTR=+\n"
            "             \\---00.0  10de:1d10 endpoint  ASPM=off ASPMcap=L0s+L1 MPS=256 MPScap=256 CommClk=+ "
            "L1SS=off Tcm=0us L1.2thr=0ns Ton=10us LTR=+ snoop=3145728ns nosnoop=3145728ns\n"
            "-[0000:08]---00.0-[09]  8086:15c0 downstream port  ASPM=off ASPMcap=L0s+L1 MPS=128 MPScap=128 "
            "CommClk=+ LTR=+\n"
            "             \\---00.0  8086:15bf endpoint  ASPM=off ASPMcap=L0s+L1 MPS=128 MPScap=128 CommClk=+ LTR=+ "
            "snoop=3145728ns nosnoop=3145728ns\n");
}

// Fields that changed read before->after; the others as they are. Cleared
// bus numbers show as [--], and the DOT nodes keep the captured addresses.
TEST(PciTree, ShowsChangesAgainstASnapshot) {
  sim::ImportOptions options;
  options.busNumbers = sim::BusNumbers::AllCleared;
  auto board = sim::ImportLspciDump(dumps::Load("laptop-2008.txt"), options);
  ASSERT_FALSE(board.error);
  sim::PciFunction* port = board.machine->Route(0, 0x1C, 0);
  ASSERT_NE(port, nullptr);
  const sim::LinkSnapshot before = sim::SnapshotLinks(*board.machine);
  port->ConfigWrite(0x50, 16, port->ConfigRead(0x50, 16) & ~0x3u);  // ASPM Control off
  const std::string tree = sim::RenderTree(*board.machine, &before);
  EXPECT_NE(tree.find("1c.0-[--]  8086:2940 root port  ASPM=L0s+L1->off ASPMcap=L0s+L1 MPS=128"), std::string::npos)
      << tree;
  EXPECT_EQ(Count(tree, "->"), 1u);
}

// The picture: top to bottom, a title and legend, one line per changed
// field in words, and the rule a failing link breaks on its red edge.
TEST(PciTree, DotPictureNamesChangedFieldsAndFailingRules) {
  sim::ImportOptions options;
  options.busNumbers = sim::BusNumbers::AllCleared;
  auto board = sim::ImportLspciDump(dumps::Load("laptop-2008.txt"), options);
  ASSERT_FALSE(board.error);
  sim::PciFunction* port = board.machine->Route(0, 0x1C, 0);
  ASSERT_NE(port, nullptr);
  const sim::PciFunction* endpoint = port->children.front().get();
  const sim::LinkSnapshot before = sim::SnapshotLinks(*board.machine);
  port->ConfigWrite(0x50, 16, port->ConfigRead(0x50, 16) & ~0x3u);  // ASPM Control off
  sim::TreeDecorations d;
  d.title = {"board <&> after script.yaml", "check: 1 links, 0 PASS, 0 WARN, 1 FAIL"};
  d.failingLinks.insert(endpoint);
  d.linkRules[endpoint] = {"FAIL: ASPM the same at both ends"};
  const std::string dot = sim::RenderDot(*board.machine, &before, &d);
  EXPECT_NE(dot.find("rankdir=TB"), std::string::npos);
  EXPECT_NE(dot.find("board &lt;&amp;&gt; after script.yaml"), std::string::npos) << dot;
  EXPECT_NE(dot.find("registers the replay changed"), std::string::npos);
  // The port's one change, and nothing else listed as a change.
  EXPECT_NE(dot.find(">ASPM: L0s L1 \xE2\x86\x92 off<"), std::string::npos) << dot;
  EXPECT_EQ(Count(dot, " \xE2\x86\x92 "), 1u) << dot;
  // The endpoint under the captured address, its bridge holding no bus numbers.
  EXPECT_NE(dot.find(">02:00.0</FONT>"), std::string::npos) << dot;
  EXPECT_NE(dot.find("14e4:1684"), std::string::npos);
  const size_t edge = dot.find("label=<FAIL: ASPM the same at both ends<BR/>>");
  ASSERT_NE(edge, std::string::npos) << dot;
  EXPECT_NE(dot.rfind("color=red", edge), std::string::npos);
  // Without a state before, every field is listed as it stands.
  EXPECT_NE(sim::RenderDot(*board.machine).find(">ASPM: off<"), std::string::npos);
}

TEST(PciTree, LtrLatencyIsValueTimesThirtyTwoToTheScale) {
  struct Case {
    uint16_t encoded;
    uint64_t ns;
  };
  for (const Case& c : {Case{0x0000, 0}, Case{0x0846, 70u * 1024}, Case{0x1003, 3u * 1048576},
                        Case{0x9003, 3u * 1048576}, Case{0x1464, 100ull << 25}, Case{0x1C01, 1ull << 25}}) {
    EXPECT_EQ(sim::LtrLatencyNs(c.encoded), c.ns) << std::hex << c.encoded;
  }
}

// --- board files naming a dump -----------------------------------------------------

TEST(LspciBoardFile, ChipsetFieldsGivenOverrideTheDump) {
  replay::Board board = BoardFromYaml(
      "lspci: laptop-2008.txt\n"
      "chipset:\n"
      "  lpc-device-id: 0x9C43\n"
      "  gpio-base: 0x0A00\n");
  const sim::PciFunction* lpc = board.machine->LpcBridge();
  ASSERT_NE(lpc, nullptr);
  EXPECT_EQ(lpc->Peek(0x02, 16), 0x9C43u);
  EXPECT_EQ(lpc->Peek(0x48, 16) & 0xFFFC, 0x0A00u);
  EXPECT_EQ(lpc->Peek(0x40, 16) & 0xFFFC, 0x0400u);  // not given: as captured
  EXPECT_EQ(board.machine->PciExpressBase(), 0xE0000000u);
  EXPECT_EQ(board.LabelOf(board.machine->Route(2, 0, 0)).Text(), "02:00.0");
}

TEST(LspciBoardFile, BehavioursReachCapturedFunctions) {
  replay::Board board = BoardFromYaml(
      "lspci:\n"
      "  file: laptop-2008.txt\n"
      "  functions:\n"
      "    - address: 02:00.0\n"
      "      answer-after-polls: never\n");
  sim::PciFunction* nic = board.machine->Route(2, 0, 0);
  ASSERT_NE(nic, nullptr);
  EXPECT_EQ(nic->ConfigRead(0x00, 16), 0xFFFFu);
  EXPECT_EQ(board.machine->Route(3, 0, 0)->ConfigRead(0x00, 16), 0x168Cu);
}

TEST(LspciBoardFile, ProblemsNameTheFileAndLine) {
  struct Case {
    const char* what;
    std::string yaml;
    std::string where;
    const char* problem;
  };
  const bench::ScratchDir scratch;
  const std::string bad = scratch.File("s3replay-bad-dump.txt");
  std::ofstream(bad) << "00:02.0 0300: 8086:0166\n00: 86 80\n";
  const Case cases[] = {
      {"dump missing", "lspci: no-such-dump.txt\n", kDumps + "no-such-dump.txt", "cannot read the lspci dump"},
      {"malformed dump", "lspci: " + bad + "\n", bad + ":2:", "2 bytes instead of 16"},
      {"both sources", "lspci: laptop-2008.txt\npci: []\n", kDumps + "board.yaml:2:", "'pci' or 'lspci'"},
      {"unknown function",
       "lspci:\n  file: laptop-2008.txt\n  functions:\n    - address: 09:00.0\n      training-reads: 3\n",
       kDumps + "board.yaml:4:", "no function 09:00.0"},
      {"bad bus-number state", "lspci:\n  file: laptop-2008.txt\n  bus-numbers: sometimes\n",
       kDumps + "board.yaml:3:", "as-captured, resume or all-cleared"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    try {
      BoardFromYaml(c.yaml);
      ADD_FAILURE() << "accepted";
    } catch (const replay::InputError& e) {
      EXPECT_EQ(std::string(e.what()).rfind(c.where, 0), 0u) << e.what();
      EXPECT_NE(std::string(e.what()).find(c.problem), std::string::npos) << e.what();
    }
  }
}

}  // namespace
