// s3replay script: the entries a recorder writes for a machine, their bus
// numbers, the policy options, appended entries, and that what it writes
// assembles and replays without an entry error.
#include <gtest/gtest.h>

#include <cstdio>
#include <fstream>

#include "sim/Format.h"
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
  const std::string text = replay::GenerateScript(b, policy);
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
    if (e.type != 0) EXPECT_EQ(e.status, 0u) << "entry " << e.index;  // no HD Audio controller on this board
  }
}

TEST(ScriptGenerator, OnlySeriesBRecordsL1Substates) {
  replay::Board b = MakeBoard("0x8C41");
  const replay::ScriptSpec spec = replay::GenerateScriptSpec(b, {});
  for (const auto& e : spec.entries) {
    if (e.type == 2) EXPECT_EQ(e.fields.at("L1SubstatesMode").value, 0u);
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
