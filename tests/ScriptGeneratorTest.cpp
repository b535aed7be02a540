// s3replay script: the entries a recorder writes for a machine, their bus
// numbers, the policy options, appended entries, and that what it writes
// assembles and replays without an entry error.
#include <gtest/gtest.h>

#include <cstdio>
#include <fstream>

#include "include/ResumeScript.h"
#include "sim/Capabilities.h"
#include "sim/CapabilityList.h"
#include "sim/Format.h"
#include "sim/PciTree.h"
#include "sim/RegisterTable.h"
#include "tools/s3replay/BoardFile.h"
#include "tools/s3replay/Diagnostics.h"
#include "tools/s3replay/Replay.h"
#include "tools/s3replay/Script.h"
#include "tools/s3replay/ScriptGenerator.h"

namespace {

// Two root ports whose boot numbering collides (both say bus 1); the second
// has a switch upstream port, so its range needs two buses.
const char* const kBoard = R"(
name: two-ports
chipset: { lpc-device-id: LPC }
pci:
  - device: 0x1C
    function: 0
    vendor-id: 0x8086
    device-id: 0x9C10
    class-code: 0x060400
    header: bridge
    multi-function: true
    bus: 1
    capabilities: { port-type: root-port }
    below:
      - { device: 0, function: 0, vendor-id: 0x1234, device-id: 0x5001, class-code: 0x028000,
          capabilities: { port-type: endpoint } }
  - device: 0x1C
    function: 1
    vendor-id: 0x8086
    device-id: 0x9C12
    class-code: 0x060400
    header: bridge
    bus: 1
    capabilities: { port-type: root-port }
    below:
      - device: 0
        function: 0
        vendor-id: 0x10B5
        device-id: 0x8603
        class-code: 0x060400
        header: bridge
        bus: 7
        capabilities: { port-type: switch-upstream }
        below:
          - { device: 0, function: 0, vendor-id: 0x1234, device-id: 0x5002, class-code: 0x020000,
              capabilities: { port-type: endpoint } }
  - device: 0x1C
    function: 2
    vendor-id: 0x8086
    device-id: 0x9C14
    class-code: 0x060400
    header: bridge
    capabilities: { port-type: root-port, presence-detect: false }
)";

replay::Board MakeBoard(const char* lpc = "0x9C43") {
  std::string text = kBoard;
  text.replace(text.find("LPC"), 3, lpc);
  return replay::BuildBoard(replay::ParseBoard(text, "two-ports.yaml"));
}

replay::Board LoadDump(const std::string& name) {
  return replay::BuildBoard(
      replay::ParseBoard("lspci: " + std::string(RESUME_TEST_DATA_DIR) + "/pcidumps/" + name + "\n", name));
}

std::string WriteTemp(const std::string& name, const std::string& text) {
  const std::string path = testing::TempDir() + name;
  std::ofstream(path) << text;
  return path;
}

TEST(ScriptGenerator, BusRangesComeFromTheMachineAndNeverOverlap) {
  struct Case {
    const char* what;
    uint32_t firstPortBusNumbers;  // register 0x18 of 00:1c.0 as captured
    std::vector<std::pair<unsigned, unsigned>> ranges;
    const char* secondSource;
  };
  const Case cases[] = {
      // 00:1c.0 takes the boot's bus 1; 00:1c.1's boot numbers 1..7 collide,
      // so it gets free buses above everything in use, one per bridge below.
      {"boot numbering", 0, {{1, 1}, {8, 9}}, "free bus numbers"},
      // The port's own registers win over the boot numbering.
      {"captured registers", 0x00040400, {{4, 4}, {8, 9}}, "free bus numbers"},
      {"captured registers clear of the other port", 0x00090900, {{9, 9}, {1, 7}}, "the bus numbers the boot gave"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    replay::Board b = MakeBoard();
    for (const auto& f : b.machine->bus0()) {
      if (f->device() == 0x1C && f->function() == 0) f->Poke(0x18, 32, c.firstPortBusNumbers);
    }
    const auto ports = replay::PlanRootPorts(b);
    // The third port has nothing below it: no entries for it.
    ASSERT_EQ(ports.size(), 2u);
    for (size_t i = 0; i < ports.size(); ++i) {
      EXPECT_EQ(ports[i].function, i);
      EXPECT_EQ(ports[i].secondary, c.ranges[i].first);
      EXPECT_EQ(ports[i].subordinate, c.ranges[i].second);
    }
    EXPECT_EQ(ports[1].source.rfind(c.secondSource, 0), 0u) << ports[1].source;
  }
}

TEST(ScriptGenerator, WritesWhatARecorderWritesAndItReplaysCleanly) {
  replay::Board b = MakeBoard();
  replay::ScriptPolicy policy;
  policy.aspmSetting = replay::ParseAspmPolicy("l1");
  policy.obff = true;
  policy.ltr = false;
  policy.appendFile =
      WriteTemp("append.yaml", "entries:\n  - type: hda-verb\n    ControllerBase: 0xF7F10000\n    Verb: 0x00170500\n");
  const std::string text = replay::GenerateScript(b, policy).text;
  const replay::ScriptSpec spec = replay::ParseScript(text, "generated.yaml");
  std::vector<std::string> types;
  for (const auto& e : spec.entries) types.push_back(sim::EntryTypeName(e.type));
  EXPECT_EQ(types, (std::vector<std::string>{"downstream-init", "downstream-init", "port-pm", "port-pm", "hda-verb"}));
  const auto& pm = spec.entries[3].fields;
  EXPECT_EQ(pm.at("RootPortFunction").value, 1u);
  EXPECT_EQ(pm.at("AspmSetting").value, 2u);
  EXPECT_EQ(pm.at("TempSecondaryBus").value, 8u);
  EXPECT_EQ(pm.at("TempSubordinateBus").value, 9u);
  EXPECT_EQ(pm.at("L1SubstatesMode").value, 3u);
  EXPECT_EQ(pm.at("Options").ref, "policy");
  ASSERT_EQ(spec.records.size(), 1u);
  EXPECT_EQ(spec.records[0].items[0].at("Flags").value, 0x02u);  // OBFF on, LTR off
  // Each entry says what it is for.
  EXPECT_NE(text.find("# Bring up the link below root port 00:1c.1"), std::string::npos) << text;
  EXPECT_NE(text.find("# Codec verb from"), std::string::npos);

  const replay::AssembledScript image = replay::Assemble(spec);
  const replay::ReplayResult run = replay::RunReplay(b, image.image, *image.image.table, "generated.yaml");
  EXPECT_TRUE(run.wrapped);
  EXPECT_EQ(run.entries.size(), 5u);
  for (const auto& e : run.entries) {
    if (e.type != 0) {
      EXPECT_EQ(e.status, 0u) << "entry " << e.index;  // no HD Audio controller on this board
    }
  }
}

// L1SubstatesMode is read on series B only; elsewhere, and where no LPC
// bridge tells the series, the field is not written and the header says why.
TEST(ScriptGenerator, OnlySeriesBRecordsL1Substates) {
  struct Case {
    const char* what;
    replay::Board board;
    bool l1ssField;
    const char* chipsetLine;
  };
  Case cases[] = {
      {"series B", MakeBoard("0x9C43"), true, "# chipset series B (LPC Device ID 0x9C43)"},
      {"series A", MakeBoard("0x8C41"), false, "# chipset series A (LPC Device ID 0x8C41)"},
      {"no LPC bridge", LoadDump("partial-laptop-2017-l1ss.txt"), false,
       "# chipset series unknown: no LPC bridge answers at 00:1f.0"},
  };
  for (Case& c : cases) {
    SCOPED_TRACE(c.what);
    const replay::GeneratedScript g = replay::GenerateScript(c.board, {});
    EXPECT_NE(g.text.find(c.chipsetLine), std::string::npos) << g.text;
    if (!c.l1ssField) {
      EXPECT_EQ(g.text.find("chipset series B"), std::string::npos) << g.text;
    }
    for (const auto& e : g.spec.entries) {
      if (e.type == ResumeEntryPortPm) {
        EXPECT_EQ(e.fields.count("L1SubstatesMode"), c.l1ssField ? 1u : 0u);
      }
    }
  }
}

// A machine whose host bridge 0x60 places the window nowhere: every entry
// would read all ones, so no script is written and the reason is given.
TEST(ScriptGenerator, RefusesAMachineWhoseConfigurationSpaceItCannotReach) {
  replay::Board b = LoadDump("desktop-2011.txt");
  try {
    replay::GenerateScript(b, {});
    ADD_FAILURE() << "a script was written for a machine the module cannot reach";
  } catch (const replay::InputError& e) {
    EXPECT_NE(std::string(e.what()).find("its enable bit clear: the module reaches no configuration space"),
              std::string::npos)
        << e.what();
  }
}

// One root port above an endpoint, both with LTR and L1 PM Substates
// capabilities, on series B.
const char* const kCapturedBoard = R"(
name: captured
chipset: { lpc-device-id: 0x9C43 }
pci:
  - device: 0x1C
    function: 0
    vendor-id: 0x1C2D
    device-id: 0x9C10
    class-code: 0x060400
    header: bridge
    bus: 1
    capabilities: { port-type: root-port, aspm-support: 3, ltr-supported: ROOT_LTR, l1-pm-substates: {} }
    below:
      - { device: 0, function: 0, vendor-id: 0x1234, device-id: 0x5001, class-code: 0x028000,
          capabilities: { port-type: endpoint, aspm-support: 3, l1-acceptable-latency: 7, l0s-acceptable-latency: 7,
                          ltr-supported: true, ltr: {}, l1-pm-substates: {} } }
)";

replay::Board MakeCapturedBoard(bool rootLtr = true) {
  std::string text = kCapturedBoard;
  text.replace(text.find("ROOT_LTR"), 8, rootLtr ? "true" : "false");
  return replay::BuildBoard(replay::ParseBoard(text, "captured.yaml"));
}

sim::PciFunction& RootPort(replay::Board& b) {
  for (const auto& f : b.machine->bus0()) {
    if (f->device() == 0x1C) return *f;
  }
  throw std::logic_error("the board has no root port 00:1c.0");
}

// The power-management state a port-pm entry programs, per function.
struct PmState {
  uint32_t aspm, l1ssEnables;
  bool ltr;
  uint16_t maxSnoop, maxNoSnoop;
  bool operator==(const PmState&) const = default;
  friend std::ostream& operator<<(std::ostream& out, const PmState& p) {
    return out << "ASPM " << p.aspm << ", L1SS enables " << replay::Hex(p.l1ssEnables) << ", LTR " << p.ltr
               << ", max latencies " << replay::Hex(p.maxSnoop, 4) << "/" << replay::Hex(p.maxNoSnoop, 4);
  }
};

PmState ReadPm(const sim::PciFunction& f) {
  const sim::LinkState s = sim::ReadLinkState(f);
  return {s.aspmControl, s.l1ssControl1.value_or(0) & 0xFu, s.ltrEnabled,
          static_cast<uint16_t>(s.maxSnoopLatency.value_or(0) & 0x1FFF),
          static_cast<uint16_t>(s.maxNoSnoopLatency.value_or(0) & 0x1FFF)};
}

// Writes a state into a function's registers (Link Control, L1 PM Substates
// Control 1, Device Control 2, the LTR capability) as the OS left them, or
// as they are after a reset when all are 0.
void WritePm(sim::PciFunction& f, const PmState& p) {
  const uint8_t pcie = *sim::FindPciExpressCapability(f);
  f.Poke(pcie + sim::pcie::LinkControl, 16, (f.Peek(pcie + sim::pcie::LinkControl, 16) & ~3u) | p.aspm);
  const uint32_t devctl2 = f.Peek(pcie + sim::pcie::DeviceControl2, 16) & ~sim::pcie::devctl2::LtrEnable.Mask();
  f.Poke(pcie + sim::pcie::DeviceControl2, 16, devctl2 | (p.ltr ? sim::pcie::devctl2::LtrEnable.Mask() : 0));
  if (auto l1ss = sim::FindExtendedCapability(f, sim::capid::L1PmSubstates)) {
    f.Poke(*l1ss + sim::l1ss::Control1, 32, (f.Peek(*l1ss + sim::l1ss::Control1, 32) & ~0xFu) | p.l1ssEnables);
  }
  if (auto ltr = sim::FindExtendedCapability(f, sim::capid::LatencyToleranceReporting)) {
    f.Poke(*ltr + sim::ltr::MaxSnoopLatency, 16, p.maxSnoop);
    f.Poke(*ltr + sim::ltr::MaxNoSnoopLatency, 16, p.maxNoSnoop);
  }
}

// --as-captured writes the script that, replayed on the machine after a
// reset, gives it back the ASPM, L1 PM Substates and LTR state it was
// captured with; what one port-pm entry cannot say is named in its comment.
TEST(ScriptGenerator, AsCapturedGivesTheMachineBackItsCapturedState) {
  struct Case {
    const char* what;
    PmState port, endpoint;
    const char* note;  // empty: the whole state is reproduced
  };
  const Case cases[] = {
      {"L1 with PCI-PM L1.2 and ASPM substates, LTR 50 x 32768 ns",
       {2, 0xD, true, 0, 0},
       {2, 0xD, true, 0x0C32, 0x0C33},
       ""},
      {"L0s and L1, all substates, LTR 70 x 1024 ns", {3, 0xF, true, 0, 0}, {3, 0xF, true, 0x0846, 0x0846}, ""},
      {"everything off", {0, 0, false, 0, 0}, {0, 0, false, 0, 0}, ""},
      {"the endpoint's ASPM differs from the port's",
       {3, 0xF, true, 0, 0},
       {2, 0xF, true, 0x0846, 0x0846},
       "ASPM of 01:00.0 is captured as L1; AspmSetting 3 gives every link below the port L0s L1"},
      {"enables no mode writes",
       {2, 0xC, true, 0, 0},
       {2, 0xC, true, 0x0846, 0x0846},
       "no L1SubstatesMode writes exactly those, mode 1 enables PCI-PM L1.1 ASPM L1.1 ASPM L1.2"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    replay::Board b = MakeCapturedBoard();
    sim::PciFunction& port = RootPort(b);
    sim::PciFunction& endpoint = *port.children.front();
    WritePm(port, c.port);
    WritePm(endpoint, c.endpoint);
    replay::ScriptPolicy policy;
    policy.asCaptured = true;
    const replay::GeneratedScript g = replay::GenerateScript(b, policy);
    WritePm(port, {0, 0, false, 0, 0});
    WritePm(endpoint, {0, 0, false, 0, 0});
    const replay::AssembledScript image = replay::Assemble(replay::ParseScript(g.text, "as-captured.yaml"));
    const replay::ReplayResult run = replay::RunReplay(b, image.image, *image.image.table, "as-captured.yaml");
    ASSERT_TRUE(run.wrapped);
    if (*c.note == 0) {
      EXPECT_EQ(g.text.find("Not as captured"), std::string::npos) << g.text;
      EXPECT_EQ(ReadPm(port), c.port);
      EXPECT_EQ(ReadPm(endpoint), c.endpoint);
    } else {
      EXPECT_NE(g.text.find(c.note), std::string::npos) << g.text;
    }
  }
}

// LTR enabled in a function below a port that has none: its messages go
// nowhere, and `check` fails the link. The script warns where --ltr on (or
// a captured LTR enable) does that.
TEST(ScriptGenerator, WarnsWhereLtrIsEnabledBelowAPortWithoutIt) {
  for (bool rootLtr : {false, true}) {
    for (bool ltr : {true, false}) {
      SCOPED_TRACE(std::string("root port LTR ") + (rootLtr ? "supported" : "unsupported") + ", --ltr " +
                   (ltr ? "on" : "off"));
      replay::Board b = MakeCapturedBoard(rootLtr);
      replay::ScriptPolicy policy;
      policy.ltr = ltr;
      const replay::GeneratedScript g = replay::GenerateScript(b, policy);
      if (rootLtr || !ltr) {
        EXPECT_TRUE(g.warnings.empty()) << g.warnings.front();
        continue;
      }
      ASSERT_EQ(g.warnings.size(), 1u);
      EXPECT_NE(g.warnings[0].find("01:00.0 supports LTR and gets LTR Mechanism Enable, but root port 00:1c.0"),
                std::string::npos)
          << g.warnings[0];
      EXPECT_NE(g.text.find("# Warning: LTR on: 01:00.0"), std::string::npos);
    }
  }
}

TEST(ScriptGenerator, RefusesWhatARecorderCouldNotWrite) {
  replay::Board b = MakeBoard();
  replay::ScriptPolicy policy;
  policy.appendFile = WriteTemp("append-bad.yaml",
                                "entries:\n  - type: downstream-init\n    RootPortBus: 0\n    RootPortDevice: 0x1C\n"
                                "    RootPortFunction: 0\n    SecondaryBus: 1\n    SubordinateBus: 1\n");
  try {
    replay::GenerateScript(b, policy);
    ADD_FAILURE() << "a downstream-init entry was appended";
  } catch (const replay::InputError& e) {
    EXPECT_NE(std::string(e.what()).find("append-bad.yaml:2"), std::string::npos) << e.what();
  }
  EXPECT_THROW(replay::ParseAspmPolicy("l2"), replay::InputError);
  EXPECT_THROW(replay::ParseL1ssPolicy("3"), replay::InputError);
}

}  // namespace
