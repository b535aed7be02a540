// What the replay tool tells about a machine: the LPC Device ID and series
// the module reads on it, the notes that say where the module is blind
// before it runs, why each entry did what it did, the board keys that
// describe real and hostile machines, and the command line's exit codes.
// Expected values come from the dumps' own bytes, read here apart from the
// import.
#include <gtest/gtest.h>

#include <array>
#include <cstdio>
#include <fstream>
#include <nlohmann/json.hpp>
#include <sstream>

#include "include/Hardening.h"
#include "sim/Gpio.h"
#include "sim/HdaController.h"
#include "sim/PciTree.h"
#include "tests/DumpFiles.h"
#include "tools/s3replay/BoardFile.h"
#include "tools/s3replay/Diagnostics.h"
#include "tools/s3replay/Replay.h"
#include "tools/s3replay/Report.h"
#include "tools/s3replay/Script.h"
#include "tools/s3replay/ScriptGenerator.h"

namespace {

using nlohmann::json;
using replay::InputError;

const std::string kDumps = std::string(RESUME_TEST_DATA_DIR) + "/pcidumps/";

replay::Board BoardFromYaml(const std::string& yaml) {
  return replay::BuildBoard(replay::ParseBoard(yaml, kDumps + "board.yaml"));
}

replay::ReplayResult Replay(replay::Board& board, const std::string& script) {
  const replay::AssembledScript a = replay::Assemble(replay::ParseScript(script, "script.yaml"));
  return replay::RunReplay(board, a.image, *a.image.table, "script.yaml");
}

std::string Text(replay::Board& board, const replay::ReplayResult& r) {
  std::ostringstream out;
  replay::PrintTextReport(out, replay::RunContext{&board, "script.yaml"}, r, false);
  return out.str();
}

json RunRecord(replay::Board& board, const replay::ReplayResult& r) {
  std::ostringstream out;
  replay::WriteJsonLines(out, replay::RunContext{&board, "script.yaml"}, r);
  std::istringstream in(out.str());
  std::string first;
  std::getline(in, first);
  return json::parse(first);
}

bool HasNote(const replay::ReplayResult& r, const std::string& part) {
  for (const auto& n : r.machine.notes) {
    if (n.text.find(part) != std::string::npos) return true;
  }
  return false;
}

std::string Notes(const replay::ReplayResult& r) {
  std::string all;
  for (const auto& n : r.machine.notes) all += n.text + "\n";
  return all;
}

const char* kEmptyScript = "table: 0x10000000\nentries: []\n";

// --- header: what the module reads ---------------------------------------------------

// The ID read from each dump's own 00:1f.0 bytes; none without an LPC bridge.
TEST(MachineView, HeaderShowsTheLpcDeviceIdOfEachDump) {
  for (const auto& file : dumps::AllDumps()) {
    SCOPED_TRACE(file);
    const auto raw = dumps::ReadRaw(dumps::Load(file));
    const dumps::RawFunction* lpc = dumps::FindRaw(raw, 0, 31, 0);
    replay::Board board = replay::BuildBoard(replay::LoadBoardFile(kDumps + file));
    const replay::ReplayResult r = Replay(board, kEmptyScript);
    const json run = RunRecord(board, r);
    const std::string header = Text(board, r).substr(0, Text(board, r).find('\n'));
    EXPECT_EQ(r.machine.lpcBridge, lpc != nullptr);
    EXPECT_EQ(run["lpc_bridge"], lpc != nullptr);
    if (lpc) {
      char id[32];
      std::snprintf(id, sizeof id, "LPC Device ID 0x%04X", lpc->U16(2));
      EXPECT_NE(header.find(id), std::string::npos) << header;
      EXPECT_EQ(run["lpc_device_id"], lpc->U16(2));
    } else {
      EXPECT_NE(header.find("no LPC bridge"), std::string::npos) << header;
      EXPECT_EQ(run["lpc_device_id"], 0xFFFF);
      EXPECT_TRUE(HasNote(r, "lpc-device-id"));
    }
    // None of the captured chipsets is of a series the module knows.
    EXPECT_EQ(run["series"], "unknown series");
  }
}

TEST(MachineView, ADumpWithoutAnLpcBridgeGetsOneOnlyWhenTheBoardNamesIt) {
  replay::Board named = BoardFromYaml("lspci: partial-wifi-l1ss.txt\nchipset:\n  lpc-device-id: 0x9C43\n");
  const replay::ReplayResult r = Replay(named, kEmptyScript);
  EXPECT_TRUE(r.machine.lpcBridge);
  EXPECT_EQ(r.machine.lpcDeviceId, 0x9C43);
  EXPECT_EQ(r.machine.series, "series B");
  // Settings of an LPC bridge that is not there are refused, not lost.
  try {
    BoardFromYaml("lspci: partial-wifi-l1ss.txt\nchipset:\n  gpio-base: 0x800\n");
    ADD_FAILURE() << "accepted";
  } catch (const InputError& e) {
    EXPECT_EQ(e.line(), 3);
    EXPECT_NE(e.problem().find("no LPC bridge"), std::string::npos) << e.what();
  }
}

// --- notes before the run ----------------------------------------------------------

const char* kChipset = "chipset:\n  lpc-device-id: 0x9C43\n";

TEST(MachineView, NotesSayWhereTheModuleIsBlind) {
  struct Case {
    const char* what;
    std::string board;
    const char* note;  // part of a warning; empty: no warning at all
  };
  const Case cases[] = {
      {"a healthy board", kChipset, ""},
      {"host 0x60 enable clear",
       std::string(kChipset) + "  host-bridge-registers:\n    - { offset: 0x60, value: 0xE0000000 }\n",
       "reaches no configuration space"},
      {"no window at all", std::string(kChipset) + "  pci-express-window: none\n", "reaches no configuration space"},
      {"window of 64 buses, bus 0x50 in use",
       std::string(kChipset) +
           "  host-bridge-registers:\n    - { offset: 0x60, value: 0xE0000005 }\n"
           "pci:\n  - { device: 2, function: 0, vendor-id: 1, device-id: 2, class-code: 0x060400, header: bridge, bus: "
           "0x50,\n"
           "      below: [ { device: 0, function: 0, vendor-id: 1, device-id: 3, class-code: 0 } ] }\n",
       "decodes 64 buses"},
      {"register block at 0", std::string(kChipset) + "  lpc-registers:\n    - { offset: 0xF0, value: 0x00000001 }\n",
       "physical address 0"},
      {"GPIO base 0", std::string(kChipset) + "  lpc-registers:\n    - { offset: 0x48, value: 0x00000001 }\n",
       "GPIO base is 0"},
      {"ACPI base 0", std::string(kChipset) + "  lpc-registers:\n    - { offset: 0x40, value: 0x00000000 }\n",
       "ACPI I/O base is 0"},
      {"no bootstrap window", std::string(kChipset) + "  bootstrap-size: 0\n", "bootstrap address"},
      {"HD Audio block in RAM", std::string(kChipset) + "hda:\n  base: 0x10000000\n", "never reached"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    replay::Board board = BoardFromYaml(c.board);
    const replay::ReplayResult r = Replay(board, kEmptyScript);
    if (std::string(c.note).empty()) {
      EXPECT_FALSE(r.machine.HasWarnings()) << Notes(r);
    } else {
      EXPECT_TRUE(r.machine.HasWarnings());
      EXPECT_TRUE(HasNote(r, c.note)) << Notes(r);
    }
  }
}

// Each dump, read apart from the import: a window the module can use when
// host bridge 0x60 has its enable bit and a base above 0 (desktop 2009:
// 0x60 is its MSI capability), or the default host bridge of a partial dump.
TEST(MachineView, DumpsReachConfigurationSpaceAsTheirHostBridgeSays) {
  for (const auto& file : dumps::AllDumps()) {
    SCOPED_TRACE(file);
    const auto raw = dumps::ReadRaw(dumps::Load(file));
    const dumps::RawFunction* host = dumps::FindRaw(raw, 0, 0, 0);
    const uint32_t window = host ? host->U32(0x60) : 0xE0000001u;
    const bool capabilityThere = host && dumps::WalkStandard(*host, host->U8(0x60)) == 0x60;
    const bool expected = (window & 1) && (window & 0xFC000000u) && !capabilityThere;
    replay::Board board = replay::BuildBoard(replay::LoadBoardFile(kDumps + file));
    const replay::ReplayResult r = Replay(board, kEmptyScript);
    EXPECT_EQ(r.machine.reachesConfigSpace, expected);
    EXPECT_EQ(HasNote(r, "reaches no configuration space"), !expected);
    // A root port whose PCI Express capability is not at 0x40 is named.
    for (const auto& f : raw) {
      const uint8_t cap = dumps::WalkStandard(f, 0x10);
      if (f.bus != 0 || !cap || ((f.U16(cap + 2) >> 4) & 0xF) != 4 || cap == 0x40) continue;
      char port[32];
      std::snprintf(port, sizeof port, "root port 00:%02x.%x", f.device, f.function);
      EXPECT_TRUE(HasNote(r, port)) << port;
    }
  }
}

TEST(MachineView, BoardValuesAreHonouredOrRefusedWithTheirLine) {
  struct Case {
    const char* what;
    std::string board;
    int line;
    const char* problem;
  };
  const Case cases[] = {
      {"GPIO values the block cannot decode",
       std::string(kChipset) +
           "  lpc-registers:\n    - { offset: 0x48, value: 0 }\ngpio:\n  - { offset: 0x190, value: 0 }\n",
       6, "GPIO base 0"},
      {"window register given twice",
       std::string(kChipset) +
           "  pci-express-base: 0xE0000000\n  host-bridge-registers:\n    - { offset: 0x60, value: 0xE0000001 }\n",
       5, "also set by chipset: pci-express-base"},
      {"root-port map given twice",
       std::string(kChipset) + "  root-port-map: 0x76543210\n  registers:\n    - { offset: 0x404, value: 0 }\n", 5,
       "root-port map"},
      {"misspelt required key", "chipset:\n  lpc-devce-id: 0x9C43\n", 2, "'lpc-devce-id' looks like a misspelling"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    try {
      BoardFromYaml(c.board);
      ADD_FAILURE() << "accepted";
    } catch (const InputError& e) {
      EXPECT_EQ(e.line(), c.line) << e.what();
      EXPECT_NE(e.problem().find(c.problem), std::string::npos) << e.what();
    }
  }
  // GPIO values at a base the board sets are honoured.
  replay::Board board =
      BoardFromYaml(std::string(kChipset) + "  gpio-base: 0x900\ngpio:\n  - { offset: 0x190, value: 0x12 }\n");
  EXPECT_EQ(board.machine->IoRead(0x900 + 0x190, 32), 0x12u);
}

// --- why, per entry ------------------------------------------------------------------

// Root port 00:1c.0 with one device below it, as the board sets it up.
std::string PortBoard(const std::string& portExtra, const std::string& device) {
  return std::string(kChipset) +
         "pci:\n"
         "  - device: 0x1C\n    function: 0\n    vendor-id: 0x8086\n    device-id: 0x9C10\n    class-code: 0x060400\n"
         "    header: bridge\n    capabilities:\n      port-type: root-port\n" +
         portExtra + "    below:\n" + device;
}

const char* kEndpoint =
    "      - { device: 0, function: 0, vendor-id: 0x1234, device-id: 1, class-code: 0x028000, capabilities: { "
    "port-type: endpoint } }\n";

const char* kScript = R"(table: 0x10000000
entries:
  - { type: downstream-init, RootPortBus: 0, RootPortDevice: 0x1C, RootPortFunction: 0, SecondaryBus: 1, SubordinateBus: 1 }
  - type: port-pm
    RootPortBus: 0
    RootPortDevice: 0x1C
    RootPortFunction: 0
    AspmSetting: 4
    TempSecondaryBus: 1
    TempSubordinateBus: 1
    Options: policy
    PolicyRevision: 7
  - type: port-pm
    RootPortBus: 0
    RootPortDevice: 0x1D
    RootPortFunction: 0
    AspmSetting: 4
    TempSecondaryBus: 1
    TempSubordinateBus: 1
    Options: policy
    PolicyRevision: 7
records:
  - { kind: options, name: policy, Flags: 0 }
)";

std::string Reasons(const replay::EntryResult& e) {
  std::string all;
  for (const auto& r : e.reasons) all += r.text + "\n";
  return all;
}

// The hardened module checks each entry's root port before the handler runs:
// one that does not answer on bus 0 (an empty slot, or no configuration
// space reached at all) is refused with EFI_SECURITY_VIOLATION and the
// handler never runs. The reasons are the same in both builds: the checks'
// own reads show the empty slot and the missing configuration space.
TEST(EntryReasons, EachEntrySaysWhyItDidNothing) {
  struct Case {
    const char* what;
    std::string board;
    // Per entry of kScript: part of a warning reason, or "" for none.
    std::array<const char*, 3> reasons;
    std::array<bool, 3> handlerNotFound;
    // Per entry: refused by the hardened module (its root port does not answer on bus 0).
    std::array<bool, 3> refusedWhenHardened;
  };
  const Case cases[] = {
      {"a device that answers",
       PortBoard("      presence-detect: true\n", kEndpoint),
       {"", "", "empty slot: no function answers at 00:1d.0"},
       {false, false, true},
       {false, false, true}},
      {"presence bit clear",
       PortBoard("      presence-detect: false\n", kEndpoint),
       {"presence bit clear", "presence bit clear", "empty slot"},
       {true, false, true},
       {false, false, true}},
      {"a device that never answers",
       PortBoard("      presence-detect: true\n",
                 "      - { device: 0, function: 0, vendor-id: 0x1234, device-id: 1, class-code: 0x028000, "
                 "answer-after-polls: never,"
                 " capabilities: { port-type: endpoint } }\n"),
       {"never answered after 100000 polls", "", "empty slot"},
       {true, false, true},
       {false, false, true}},
      // The walk ends at the absent function 7 after the last device: the
      // handler's EFI_NOT_FOUND, but nothing left out and no warning.
      {"a multi-function device whose last function is absent, alone on its bus",
       PortBoard("      presence-detect: true\n",
                 "      - { device: 0, function: 0, vendor-id: 0x1234, device-id: 1, class-code: 0x028000, "
                 "multi-function: true,"
                 " capabilities: { port-type: endpoint } }\n"),
       {"", "", "empty slot"},
       {false, true, true},
       {false, false, true}},
      {"a multi-function device whose last function is absent, with a device after it",
       PortBoard("      presence-detect: true\n",
                 "      - { device: 0, function: 0, vendor-id: 0x1234, device-id: 1, class-code: 0x028000, "
                 "multi-function: true,"
                 " capabilities: { port-type: endpoint } }\n"
                 "      - { device: 1, function: 0, vendor-id: 0x1234, device-id: 2, class-code: 0x028000, "
                 "capabilities: { port-type: endpoint } }\n"),
       {"",
        "walk ended at 01:00.7, an absent function of a multi-function device (no PCI Express capability): the "
        "devices after it on bus 0x01 were left as they were",
        "empty slot"},
       {false, true, true},
       {false, false, true}},
      {"no configuration window",
       PortBoard("      presence-detect: true\n", kEndpoint)
           .replace(0, std::string(kChipset).size(), std::string(kChipset) + "  pci-express-window: none\n"),
       {"no configuration space reached", "no configuration space reached", "no configuration space reached"},
       {false, true, true},
       {true, true, true}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    replay::Board board = BoardFromYaml(c.board);
    const replay::ReplayResult r = Replay(board, kScript);
    ASSERT_EQ(r.entries.size(), 3u);
    unsigned warned = 0;
    for (size_t i = 0; i < 3; ++i) {
      SCOPED_TRACE(i);
      const replay::EntryResult& e = r.entries[i];
      // A refused entry's handler never ran: the reason is the refusal.
      const bool refused = HardenedBuild && c.refusedWhenHardened[i];
      const std::string want = refused ? "refused by the hardened module: " : c.reasons[i];
      EXPECT_EQ(e.Warned(), !want.empty()) << Reasons(e);
      if (!want.empty()) {
        EXPECT_NE(Reasons(e).find(want), std::string::npos) << Reasons(e);
      }
      if (refused) {
        EXPECT_EQ(e.status, EFI_SECURITY_VIOLATION);
        EXPECT_FALSE(e.handlerStatus.has_value());
      } else {
        EXPECT_EQ(e.handlerStatus == std::optional<EFI_STATUS>(EFI_NOT_FOUND), c.handlerNotFound[i]);
        // The dispatcher keeps its own mapping.
        if (e.handlerStatus) {
          EXPECT_EQ(e.status, EFI_SUCCESS);
        }
      }
      warned += e.Warned();
    }
    EXPECT_EQ(r.warnings, warned);
  }
}

// A codec verb sent where no controller decodes, and one that reaches it.
// The hardened module sends a verb only to the memory BAR of an HD Audio
// function on bus 0 that decodes it; a block that answers at the base with
// no such function behind it is refused there (EFI_SECURITY_VIOLATION) and
// never touched, while the default module sends the verb as recorded.
TEST(EntryReasons, ACodecVerbToNoControllerSaysSo) {
  const std::string script =
      "table: 0x10000000\nentries:\n  - { type: hda-verb, ControllerBase: 0xF7F10000, Verb: 0x00170500 }\n";
  const std::string block = "hda:\n  base: 0xF7F10000\n";
  // 00:1b.0, memory space enabled, its BAR 0 at the block.
  const std::string function =
      "pci:\n  - device: 0x1B\n    function: 0\n    vendor-id: 0x8086\n    device-id: 0x9C20\n"
      "    class-code: 0x040300\n    config:\n      - { offset: 0x04, bytes: \"06 00\" }\n"
      "      - { offset: 0x10, bytes: \"00 00 F1 F7\" }\n";
  struct Case {
    const char* what;
    std::string board;
    bool reached;        // the verb reaches the controller's registers
    const char* reason;  // part of the warning, or "" for none
  };
  const Case cases[] = {
      {"no controller", kChipset, false,
       HardenedBuild ? "refused by the hardened module: 0xF7F10000 is not the BAR of an HD Audio function"
                     : "no HD Audio controller decodes 0xF7F10000"},
      {"a controller and its function on bus 0", std::string(kChipset) + block + function, true, ""},
      {"a controller no function of bus 0 decodes", std::string(kChipset) + block, !HardenedBuild,
       HardenedBuild ? "refused by the hardened module: 0xF7F10000 is not the BAR of an HD Audio function" : ""},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    replay::Board board = BoardFromYaml(c.board);
    const replay::ReplayResult r = Replay(board, script);
    ASSERT_EQ(r.entries.size(), 1u);
    const replay::EntryResult& e = r.entries[0];
    unsigned hdaAccesses = 0;
    for (size_t k = e.firstAccess; k < e.firstAccess + e.accessCount; ++k) {
      hdaAccesses += r.targets.at(k).space == replay::Space::Hda;
    }
    EXPECT_EQ(hdaAccesses != 0, c.reached);
    if (c.reached) {
      EXPECT_EQ(e.status, EFI_SUCCESS);
    } else if (HardenedBuild) {
      EXPECT_EQ(e.status, EFI_SECURITY_VIOLATION);
    }
    if (std::string(c.reason).empty()) {
      EXPECT_TRUE(e.reasons.empty()) << Reasons(e);
    } else {
      EXPECT_NE(Reasons(e).find(c.reason), std::string::npos) << Reasons(e);
    }
  }
}

// The text report names the handler's status under the dispatcher's, and
// JSON carries both.
TEST(EntryReasons, ReportsShowTheHandlersStatusAndTheReason) {
  replay::Board board = BoardFromYaml(PortBoard("      presence-detect: false\n", kEndpoint));
  const replay::ReplayResult r = Replay(board, kScript);
  const std::string text = Text(board, r);
  EXPECT_NE(text.find("handler returned EFI_NOT_FOUND, reported as EFI_SUCCESS"), std::string::npos) << text;
  EXPECT_NE(text.find("warning: presence bit clear"), std::string::npos);
  std::ostringstream out;
  replay::WriteJsonLines(out, replay::RunContext{&board, "script.yaml"}, r);
  std::istringstream in(out.str());
  std::string line;
  bool seen = false;
  while (std::getline(in, line)) {
    const json j = json::parse(line);
    if (j["record"] != "entry" || j["index"] != 0) continue;
    seen = true;
    EXPECT_EQ(j["status_name"], "EFI_SUCCESS");
    EXPECT_EQ(j["handler_status_name"], "EFI_NOT_FOUND");
    EXPECT_TRUE(j["warning"]);
    ASSERT_FALSE(j["reasons"].empty());
  }
  EXPECT_TRUE(seen);
}

// --- imported root ports: what changed shows the private registers --------------------

TEST(ImportedRootPorts, WhatChangedShowsThePrivateRegisterWrites) {
  // The 2012 laptop's root ports 00:1c.0 (empty slot) and 00:1c.1 (a card
  // below): common clock and ASPM leave their marks in 0xD4 and 0xE8. The
  // downstream-init entry brings 00:1c.1 up on bus 3, the bus the machine
  // gave it: bus 1 is 00:01.0's, and the hardened module numbers no bus
  // that another bridge of bus 0 routes.
  replay::Board board = replay::BuildBoard(replay::LoadBoardFile(kDumps + "laptop-2012-dgpu.txt"));
  const std::string entry = "0x1C, RootPortFunction: 0, SecondaryBus: 1, SubordinateBus: 1";
  const replay::ReplayResult r =
      Replay(board, std::string(kScript).replace(std::string(kScript).find(entry), entry.size(),
                                                 "0x1C, RootPortFunction: 1, SecondaryBus: 3, SubordinateBus: 3"));
  ASSERT_EQ(r.entries.at(0).status, EFI_SUCCESS);
  // Every private register whose value the run changed appears in what
  // changed under its name: a captured root port takes those writes.
  const sim::PciFunction* port = board.machine->Route(0, 0x1C, 1);
  const auto* before = r.before.Find(port);
  const auto* after = r.after.Find(port);
  ASSERT_TRUE(before && after);
  unsigned changed = 0;
  for (const auto& p : replay::RootPortPrivateRegisters()) {
    const uint16_t offset = p.offset;
    SCOPED_TRACE(offset);
    if (before->Read(offset, 32) == after->Read(offset, 32)) continue;  // written as it was
    ++changed;
    const auto change = std::find_if(r.changes.begin(), r.changes.end(), [&](const replay::RegisterChange& c) {
      return c.space == replay::Space::Config && c.offset == offset && c.where == "00:1c.1";
    });
    ASSERT_NE(change, r.changes.end());
    char name[40];
    std::snprintf(name, sizeof name, "root-port private 0x%X", offset);
    EXPECT_EQ(change->name, name);
    EXPECT_EQ(change->after, after->Read(offset, 32));
  }
  // The captured values were not already what the module writes.
  EXPECT_GT(changed, 0u);
}

// A two-function endpoint with LTR below a root port with LTR: the
// power-management walk writes LTR Mechanism Enable into both functions,
// and only function 0 takes it (RsvdP in function 1), so what changed
// names function 0 alone.
TEST(WhatChanged, LtrMechanismEnableTakesOnlyInFunctionZeroOfAMultiFunctionDevice) {
  replay::Board board = BoardFromYaml(std::string(kChipset) + R"(pci:
  - { device: 0x1C, function: 0, vendor-id: 0x1C2D, device-id: 0x0F10, class-code: 0x060400, header: bridge,
      capabilities: { port-type: root-port, ltr-supported: true },
      below: [
        { device: 0, function: 0, vendor-id: 0x1C2D, device-id: 0x0E01, class-code: 0x020000, multi-function: true,
          capabilities: { port-type: endpoint, ltr-supported: true, ltr: {} } },
        { device: 0, function: 1, vendor-id: 0x1C2D, device-id: 0x0E01, class-code: 0x020000, multi-function: true,
          capabilities: { port-type: endpoint, ltr-supported: true, ltr: {} } } ] }
)");
  const replay::ReplayResult r = Replay(board, replay::GenerateScript(board, replay::ScriptPolicy{}).text);
  auto ltrChange = [&](const std::string& where) {
    for (const auto& c : r.changes) {
      if (c.where != where) continue;
      for (const auto& f : c.fields) {
        if (f.field == "LTR Mechanism Enable") return true;
      }
    }
    return false;
  };
  EXPECT_TRUE(ltrChange("01:00.0"));
  EXPECT_FALSE(ltrChange("01:00.1"));
}

// --- boards of hostile machines ---------------------------------------------------------

TEST(HostileBoards, SidebandHdaGpioAndWindowsBehaveAsGiven) {
  replay::Board board =
      BoardFromYaml(std::string(kChipset) +
                    "  bootstrap-size: 0x200000\n"
                    "gpio-unlisted: 0xFFFFFFFF\n"
                    "gpio:\n  - { offset: 0x190, value: 0 }\n"
                    "sideband:\n"
                    "  busy-polls: never\n"
                    "  registers: { address: 0x1234, data: 0x55AA, command-status: 0x0607, routing: 0xE0 }\n"
                    "  results:\n    - { route: 0xE0, address: 0x10, opcode: 6, result: 0x04 }\n"
                    "hda:\n"
                    "  - { base: 0xF7F10000, busy-per-command: [2, never], busy-reads: 0 }\n"
                    "  - { base: 0xF7F14000 }\n");
  sim::Machine& m = *board.machine;
  // GPIO: the listed port as given, every other port all ones.
  EXPECT_EQ(m.IoRead(0x800 + 0x190, 32), 0u);
  EXPECT_EQ(m.IoRead(0x800 + 0x194, 32), 0xFFFFFFFFu);
  // Bootstrap window of two buses: bus 1 decodes, bus 2 does not.
  EXPECT_TRUE(m.DecodeConfig(0xF8000000u + (1u << 20)).has_value());
  EXPECT_FALSE(m.DecodeConfig(0xF8000000u + (2u << 20)).has_value());
  // Sideband registers as found at resume; busy and result bits are state.
  const uint32_t block = *m.RootComplexBase();
  EXPECT_EQ(m.MmioRead(block + 0x2330, 32), 0x1234u);
  EXPECT_EQ(m.MmioRead(block + 0x2334, 32), 0x55AAu);
  EXPECT_EQ(m.MmioRead(block + 0x2338, 16), 0x0606u);
  EXPECT_EQ(m.MmioRead(block + 0x233A, 16), 0x00E0u);
  // A message never completes: busy reads 1 however often it is polled.
  m.MmioWrite(block + 0x2338, 16, 0x0601);
  for (int i = 0; i < 100; ++i) EXPECT_EQ(m.MmioRead(block + 0x2338, 16) & 1u, 1u);
  // HD Audio: two controllers; the first one's second command never completes.
  auto* first = m.FindDevice<sim::HdaController>();
  ASSERT_NE(first, nullptr);
  auto send = [&](uint32_t base) {
    m.MmioWrite(base + 0x68, 16, 1);
    int reads = 0;
    while ((m.MmioRead(base + 0x68, 16) & 1) && reads < 1000) ++reads;
    return reads;
  };
  EXPECT_EQ(send(0xF7F10000u), 2);  // two status reads show busy
  EXPECT_EQ(send(0xF7F10000u), 1000);
  m.MmioWrite(0xF7F10000u + 0x68, 16, 0);  // taken back
  EXPECT_EQ(send(0xF7F14000u), 0);
}

TEST(HostileBoards, SidebandResultsPerTargetAndOpcode) {
  sim::SidebandInterface sb;
  sb.SetTarget(0xE0, 0x10, 0x1111);
  sb.SetResult(0xE0, 0x10, 7, 0x02);  // writes to it fail, reads succeed
  auto message = [&](uint8_t opcode, uint32_t data) {
    sb.Write(0x2330, 32, 0x10);
    sb.Write(0x2334, 32, data);
    sb.Write(0x233A, 16, 0xE0);
    sb.Write(0x2338, 16, static_cast<uint32_t>(opcode) << 8 | 1);
    while (sb.Read(0x2338, 16) & 1) {
    }
    return sb.Read(0x2338, 16) & 6;
  };
  EXPECT_EQ(message(6, 0), 0u);
  EXPECT_EQ(sb.Read(0x2334, 32), 0x1111u);
  EXPECT_EQ(message(7, 0x2222), 2u);
  EXPECT_EQ(sb.Target(0xE0, 0x10), 0x1111u);
}

// With a success result for unclaimed messages, a read of a target the
// board does not list finds nothing driving the data, every time.
TEST(HostileBoards, UnclaimedSidebandMessagesGiveTheSameValueEveryRun) {
  for (int run = 0; run < 2; ++run) {
    sim::SidebandInterface sb;
    sb.set_unclaimed_result(0);
    sb.Write(0x2334, 32, 0x12345678);
    sb.Write(0x2330, 32, 0x99);
    sb.Write(0x2338, 16, 0x0701);  // opcode 7, a write: goes nowhere
    sb.Read(0x2338, 16);
    EXPECT_TRUE(sb.targets().empty());
    sb.Write(0x2338, 16, 0x0601);  // opcode 6, a read
    sb.Read(0x2338, 16);
    EXPECT_EQ(sb.Read(0x2338, 16) & 6, 0u);
    EXPECT_EQ(sb.Read(0x2334, 32), 0xFFFFFFFFu);
  }
}

// --- assembler listing and --dot labels ----------------------------------------------

TEST(ReplayToolListing, ARawEntrysLengthIsWhatTheModuleStepsOver) {
  const replay::AssembledScript a = replay::Assemble(replay::ParseScript(
      "table: 0x10000000\nentries:\n  - type: raw\n    EntryType: 7\n    Payload: \"01 02 03 04 05 06 07 08\"\n",
      "s.yaml"));
  ASSERT_GE(a.listing.size(), 2u);
  EXPECT_NE(a.listing[1].find("(8 bytes, 16 written)"), std::string::npos) << a.listing[1];
}

TEST(ReplayToolDot, EndpointsCarryTheBusTheBoardGaveThem) {
  replay::Board board = BoardFromYaml(PortBoard("      presence-detect: true\n", kEndpoint));
  sim::TreeDecorations decorations;
  for (const auto& [function, label] : board.labels) decorations.addresses[function] = label.Text();
  const std::string dot = sim::RenderDot(*board.machine, nullptr, &decorations);
  EXPECT_NE(dot.find("01:00.0"), std::string::npos) << dot;
  EXPECT_EQ(dot.find("??"), std::string::npos) << dot;
}

// --- the command line ----------------------------------------------------------------

struct Outcome {
  int status;
  std::string output;
};

Outcome RunTool(const std::string& arguments) {
  const std::string command = std::string(S3REPLAY_PATH) + " " + arguments + " 2>&1";
  FILE* pipe = popen(command.c_str(), "r");
  std::string output;
  std::array<char, 4096> buffer{};
  size_t n;
  while ((n = fread(buffer.data(), 1, buffer.size(), pipe)) > 0) output.append(buffer.data(), n);
  const int status = pclose(pipe);
  return {WIFEXITED(status) ? WEXITSTATUS(status) : -1, output};
}

TEST(ReplayToolCommandLine, ExitCodesAreTheDocumentedOnes) {
  const std::string examples = std::string(REPLAY_SOURCE_DIR) + "/examples/";
  const std::string board = examples + "laptop-series-b.board.yaml", script = examples + "laptop-series-b.script.yaml";
  const std::string dumpBoard = kDumps + "desktop-2011.txt";
  const std::string asmDir = ::testing::TempDir();
  struct Case {
    const char* what;
    std::string arguments;
    int status;
    const char* output;
  };
  const Case cases[] = {
      {"version", "--version", 0, "s3replay "},
      {"unknown option", "run " + board + " " + script + " --bogus", 2, "bogus"},
      {"missing argument", "run " + board, 2, "script"},
      {"no subcommand", "", 2, ""},
      {"value out of range", "run " + board + " " + script + " --max-invocations 0", 2, "max-invocations"},
      {"unwritable JSON file, before any replay", "run " + board + " " + script + " --json /nonexistent/x", 2,
       "/nonexistent/x: cannot write"},
      {"a clean run", "run " + board + " " + script + " --strict", 0, "what changed"},
      {"warnings under --strict", "run " + dumpBoard + " " + script + " --strict", 1, "warning:"},
      {"warnings without --strict", "run " + dumpBoard + " " + script, 0, "warning:"},
      {"--bin with records outside the table",
       "asm " + std::string(REPLAY_SOURCE_DIR) + "/examples/captured-laptop.script.yaml --bin " + asmDir + "/x.bin", 2,
       "captured-laptop.script.yaml:"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    const Outcome o = RunTool(c.arguments);
    EXPECT_EQ(o.status, c.status) << o.output;
    EXPECT_NE(o.output.find(c.output), std::string::npos) << o.output;
  }
  // The refused JSON run printed no report.
  EXPECT_EQ(RunTool("run " + board + " " + script + " --json /nonexistent/x").output.find("what changed"),
            std::string::npos);
}

}  // namespace
