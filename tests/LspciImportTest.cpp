// Real machines as boards: lspci dumps parsed and imported, the hierarchy
// the captured bus numbers describe, the chipset's windows and bases taken
// from the dump, the write behaviour of the registers the standards define,
// and the module's capability lookups on every function of every dump
// against an independent walk of the same bytes.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "dispatch/ResumeDispatch.h"
#include "hw/ChipsetServices.h"
#include "hw/ConfigAddress.h"
#include "hw/RegisterAccess.h"
#include "pcie/CapabilityDiscovery.h"
#include "sim/LspciImport.h"
#include "tests/CaseNames.h"
#include "tests/DumpFiles.h"

namespace {

using sim::BusNumbers;
using sim::ImportLspciDump;
using sim::ImportOptions;

// --- parsing -------------------------------------------------------------------

// Rows of a function whose byte n reads n AND 0xFF, as lspci prints them.
std::string Rows(size_t bytes, const std::string& eol = "\n") {
  std::string out;
  char buf[16];
  for (size_t row = 0; row < bytes; row += 16) {
    std::snprintf(buf, sizeof buf, row < 0x100 ? "%02zx:" : "%03zx:", row);
    out += buf;
    for (size_t i = 0; i < 16; ++i) {
      std::snprintf(buf, sizeof buf, " %02zx", (row + i) & 0xFF);
      out += buf;
    }
    out += eol;
  }
  return out;
}

TEST(LspciParse, AcceptsTheFormsLspciPrints) {
  const std::string rows = Rows(256);
  struct Case {
    const char* what;
    std::string text;
  };
  const Case cases[] = {
      {"-n header", "00:1c.0 0604: 8086:9d10 (rev f1)\n" + rows},
      {"names instead of numbers", "00:1c.0 PCI bridge: Some Vendor Root Port #1 (rev f1)\n" + rows},
      {"domain", "0000:00:1c.0 0604: 8086:9d10 (rev f1)\n" + rows},
      {"-v text between header and rows",
       "00:1c.0 PCI bridge: Root Port (rev f1) (prog-if 00 [Normal decode])\n"
       "\tFlags: bus master, fast devsel, latency 0, IRQ 122\n"
       "\tCapabilities: [40] Express Root Port (Slot+), MSI 00\n"
       "\tKernel driver in use: pcieport\n" +
           rows + "\n\n"},
      {"CRLF line ends", "00:1c.0 0604: 8086:9d10\r\n" + Rows(256, "\r\n")},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    const sim::ParsedDump parsed = sim::ParseLspciDump(c.text);
    ASSERT_FALSE(parsed.error) << parsed.error->ToString();
    ASSERT_EQ(parsed.functions.size(), 1u);
    const auto& f = parsed.functions[0];
    EXPECT_EQ(f.bus, 0x00);
    EXPECT_EQ(f.device, 0x1c);
    EXPECT_EQ(f.function, 0);
    ASSERT_EQ(f.config.size(), 256u);
    for (size_t i = 0; i < 256; ++i) ASSERT_EQ(f.config[i], i) << "byte " << i;
  }
}

TEST(LspciParse, ExtendedRowsHaveThreeDigitOffsets) {
  const sim::ParsedDump parsed = sim::ParseLspciDump("02:00.0 0302: 10de:1d10\n" + Rows(4096));
  ASSERT_FALSE(parsed.error) << parsed.error->ToString();
  ASSERT_EQ(parsed.functions[0].config.size(), 4096u);
  EXPECT_EQ(parsed.functions[0].config[0xFF3], 0xF3);
}

TEST(LspciParse, MalformedDumpsNameTheLineAndTheProblem) {
  const std::string header = "00:02.0 0300: 8086:0166\n";
  const std::string good = Rows(256);
  std::string fifteen = good;
  fifteen.replace(fifteen.find(" 0f\n"), 3, "");  // row 00 loses its last byte
  std::string notHex = good;
  notHex.replace(notHex.find(" 21"), 3, " zz");
  std::string skipped = good;
  skipped.erase(skipped.find("10:"), skipped.find("20:") - skipped.find("10:"));
  struct Case {
    const char* what;
    std::string text;
    size_t line;
    const char* message;
  };
  const Case cases[] = {
      {"row before any header", good, 1, "before any function header"},
      {"short row", header + fifteen, 2, "15 bytes instead of 16"},
      {"non-hex byte", header + notHex, 4, "'zz' is not a hex byte"},
      {"missing row", header + skipped, 3, "row at offset 0x020 where 0x010 was due"},
      {"unprivileged capture", header + Rows(64), 1, "unless run as root"},
      {"neither 256 nor 4096 bytes", header + Rows(288), 1, "has 288 bytes"},
      {"same function twice", header + good + header + good, 18, "appears twice"},
      {"device number beyond 31", "00:20.0 0300: 8086:0166\n" + good, 1, "out of range"},
      {"stray text", header + good + "lspci: Unable to load libkmod\n", 18, "neither a function header"},
      {"rows beyond 4096 bytes", header + Rows(4096) + "1000: 00 00 00 00 00 00 00 00 00 00 00 00 00 00 00 00\n", 258,
       "neither a function header"},
      {"nothing", "\n\n", 0, "no function"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    const sim::ImportedBoard board = ImportLspciDump(c.text);
    ASSERT_TRUE(board.error);
    EXPECT_EQ(board.error->line, c.line) << board.error->ToString();
    EXPECT_NE(board.error->message.find(c.message), std::string::npos) << board.error->ToString();
    EXPECT_FALSE(board.machine);
  }
}

// --- the dumps as boards ------------------------------------------------------------

class DumpBoard : public testing::TestWithParam<std::string> {
 protected:
  void Import(ImportOptions options = {}) {
    raw_ = dumps::ReadRaw(dumps::Load(GetParam()));
    board_ = ImportLspciDump(dumps::Load(GetParam()), options);
    ASSERT_FALSE(board_.error) << board_.error->ToString();
    sim::BindMachine(board_.machine.get());
  }
  void TearDown() override { sim::BindMachine(nullptr); }

  std::vector<dumps::RawFunction> raw_;
  sim::ImportedBoard board_;
};

TEST_P(DumpBoard, EveryAnsweringFunctionRoutesToItsCapturedBytes) {
  Import();
  ASSERT_FALSE(raw_.empty());
  size_t answering = 0;
  for (const auto& f : raw_) {
    SCOPED_TRACE(testing::Message() << std::hex << int{f.bus} << ":" << int{f.device} << "." << int{f.function});
    sim::PciFunction* imported = board_.machine->Route(f.bus, f.device, f.function);
    if (f.U16(0) == 0xFFFF) {
      EXPECT_EQ(imported, nullptr);
      continue;
    }
    ++answering;
    ASSERT_NE(imported, nullptr);
    for (unsigned at = 0; at < f.bytes.size(); at += 4) ASSERT_EQ(imported->Peek(at, 32), f.U32(at)) << "offset " << at;
  }
  EXPECT_EQ(board_.functions.size(), answering);
}

// The module's own lookups, through the configuration window, on every
// function of the machine.
TEST_P(DumpBoard, ModuleFindsEveryCapabilityAtTheOffsetTheBytesGive) {
  // Where the dump's own host bridge register 0x60 does not open a window
  // over every captured bus (it is no window register on some chipsets),
  // the board sets one; that rewrites the host bridge's register 0x60, so
  // its own lists are not compared then.
  raw_ = dumps::ReadRaw(dumps::Load(GetParam()));
  const dumps::RawFunction* host = dumps::FindRaw(raw_, 0, 0, 0);
  const uint32_t window = host ? host->U32(0x60) : 0;
  const unsigned buses = (window & 1) ? 256u >> ((window >> 1) & 3) : 0;
  bool reachesAll = host != nullptr;
  for (const auto& f : raw_) reachesAll &= f.bus < buses;
  ImportOptions options;
  if (!reachesAll) options.pciExpressBase = 0xE0000000u;
  Import(options);
  const uint8_t standardIds[] = {0x01, 0x05, 0x09, 0x0D, 0x10, 0x11};
  const uint16_t extendedIds[] = {0x0001, 0x0002, 0x0004, 0x000B, 0x0018, 0x001E};
  for (const auto& f : raw_) {
    if (f.U16(0) == 0xFFFF) continue;
    if (options.pciExpressBase && f.bus == 0 && f.device == 0 && f.function == 0) continue;
    SCOPED_TRACE(testing::Message() << GetParam() << " " << std::hex << int{f.bus} << ":" << int{f.device} << "."
                                    << int{f.function});
    std::vector<uint8_t> standard(std::begin(standardIds), std::end(standardIds));
    for (uint8_t id : dumps::StandardIds(f)) standard.push_back(id);
    for (uint8_t id : standard) {
      EXPECT_EQ(FindCapability(PciRoutingId(f.bus, f.device, f.function), id), dumps::WalkStandard(f, id))
          << "ID " << int{id};
    }
    std::vector<uint16_t> extended(std::begin(extendedIds), std::end(extendedIds));
    for (uint16_t id : dumps::ExtendedIds(f)) extended.push_back(id);
    for (uint16_t id : extended) {
      EXPECT_EQ(FindExtendedCapability(PciRoutingId(f.bus, f.device, f.function), id), dumps::WalkExtended(f, id))
          << "ID " << id;
    }
  }
}

INSTANTIATE_TEST_SUITE_P(RealMachines, DumpBoard, testing::ValuesIn(dumps::AllDumps()), [](const auto& info) {
  std::string name = info.param.substr(0, info.param.find('.'));
  for (char& c : name) c = std::isalnum(static_cast<unsigned char>(c)) ? c : '_';
  return name;
});

// --- firmware quirks as the standards treat them ------------------------------------

class Machine2012 : public testing::Test {
 protected:
  void SetUp() override {
    raw_ = dumps::ReadRaw(dumps::Load("laptop-2012-dgpu.txt"));
    board_ = ImportLspciDump(dumps::Load("laptop-2012-dgpu.txt"));
    ASSERT_FALSE(board_.error) << board_.error->ToString();
    sim::BindMachine(board_.machine.get());
  }
  void TearDown() override { sim::BindMachine(nullptr); }

  std::vector<dumps::RawFunction> raw_;
  sim::ImportedBoard board_;
};

// The GPU's second function was captured as all ones: nothing answers there.
TEST_F(Machine2012, AllOnesFunctionIsAbsent) {
  const dumps::RawFunction* audio = dumps::FindRaw(raw_, 1, 0, 1);
  ASSERT_NE(audio, nullptr);
  ASSERT_EQ(audio->U32(0), 0xFFFFFFFFu);
  EXPECT_EQ(board_.machine->Route(1, 0, 1), nullptr);
  EXPECT_EQ(MmioRead16(PciExpressAddress(PciRoutingId(1, 0, 1))), 0xFFFF);
  EXPECT_EQ(FindCapability(PciRoutingId(1, 0, 1), 0x10), 0);
  EXPECT_NE(MmioRead16(PciExpressAddress(PciRoutingId(1, 0, 0))), 0xFFFF);
}

// These root ports' firmware zeroed the header at 0x100 and left the
// Advanced Error Reporting registers behind it: with no list, nothing is
// found, yet the registers read as captured.
TEST_F(Machine2012, UnlinkedExtendedCapabilityIsNotFound) {
  constexpr uint16_t kUncorrectableErrorSeverity = 0x10C;
  for (uint8_t function : {0, 1, 2, 3, 5}) {
    SCOPED_TRACE(int{function});
    const dumps::RawFunction* port = dumps::FindRaw(raw_, 0, 0x1C, function);
    ASSERT_NE(port, nullptr);
    ASSERT_EQ(port->U32(0x100), 0u);
    ASSERT_NE(port->U32(kUncorrectableErrorSeverity), 0u);
    EXPECT_EQ(FindExtendedCapability(PciRoutingId(0, 0x1C, function), 0x0001), 0);
    EXPECT_EQ(MmioRead32((PciExpressAddress(PciRoutingId(0, 0x1C, function)) + kUncorrectableErrorSeverity)),
              port->U32(kUncorrectableErrorSeverity));
  }
}

// Host bridge 0x60 holds 0xF8000005: a 64 MiB window at the bootstrap
// address, so both views are one space.
TEST_F(Machine2012, WindowFromHostBridgeIsTheBootstrapWindow) {
  EXPECT_EQ(board_.machine->PciExpressBase(), 0xF8000000u);
  EXPECT_EQ(PciExpressAddress(PciRoutingId(3, 0, 0)), 0xF8300000u);
  EXPECT_NE(MmioRead16(0xF8300000u), 0xFFFF);                    // 03:00.0, the wireless card
  EXPECT_EQ(MmioRead16(0xF8000000u + (64u << 20) - 4), 0xFFFF);  // the window ends after bus 63
}

TEST(ConventionalFunction, ExtendedSpaceReadsAllOnesAndIgnoresWrites) {
  auto board = ImportLspciDump(dumps::Load("laptop-2007-cardbus.txt"));
  ASSERT_FALSE(board.error) << board.error->ToString();
  sim::BindMachine(board.machine.get());
  const uint32_t usb = PciExpressAddress(PciRoutingId(0, 0x1A, 0));  // a USB controller: no PCI Express capability
  EXPECT_EQ(MmioRead32(usb + 0x100), 0xFFFFFFFFu);
  MmioWrite32(usb + 0x100, 0);
  EXPECT_EQ(MmioRead32(usb + 0x100), 0xFFFFFFFFu);
  EXPECT_EQ(FindExtendedCapability(PciRoutingId(0, 0x1A, 0), 0x0001), 0);
  EXPECT_NE(MmioRead32((PciExpressAddress(PciRoutingId(0, 0x1C, 0)) + 0x100)),
            0xFFFFFFFFu);  // a root port: PCI Express
  sim::BindMachine(nullptr);
}

// --- topology ------------------------------------------------------------------------

struct Probe {
  uint8_t bus, device, function;
  uint16_t vendor;
};

void ExpectRoutes(const sim::Machine& m, std::initializer_list<Probe> probes) {
  for (const auto& p : probes) {
    SCOPED_TRACE(testing::Message() << std::hex << int{p.bus} << ":" << int{p.device} << "." << int{p.function});
    const sim::PciFunction* f = m.Route(p.bus, p.device, p.function);
    ASSERT_NE(f, nullptr);
    EXPECT_EQ(f->Peek(0, 16), p.vendor);
  }
}

TEST(ImportTopology, SwitchHangsBelowItsRootPortAndUncoreBusIsARootBus) {
  auto board = ImportLspciDump(dumps::Load("desktop-2009-switch.txt"));
  ASSERT_FALSE(board.error);
  const sim::Machine& m = *board.machine;
  // 00:03.0 -> 02:00.0 (upstream) -> 03:00.0 / 03:02.0 (downstream) -> 04:00.0
  const sim::PciFunction* root = m.Route(0, 3, 0);
  ASSERT_NE(root, nullptr);
  ASSERT_EQ(root->children.size(), 1u);
  const auto& upstream = *root->children[0];
  EXPECT_EQ(upstream.children.size(), 2u);
  ExpectRoutes(m, {{2, 0, 0, 0x10DE}, {3, 0, 0, 0x10DE}, {3, 2, 0, 0x10DE}, {4, 0, 0, 0x1000}, {0xFF, 0, 0, 0x8086}});
  EXPECT_EQ(m.other_root_buses().count(0xFF), 1u);
}

TEST(ImportTopology, CardBusBridgeForwardsToItsCardBus) {
  auto board = ImportLspciDump(dumps::Load("laptop-2007-cardbus.txt"));
  ASSERT_FALSE(board.error);
  // 00:1e.0 -> 1c:03.0 (CardBus, bus 1d) -> 1d:00.0
  ExpectRoutes(*board.machine, {{0x1C, 3, 0, 0x1217}, {0x1D, 0, 0, 0x10B7}});
}

TEST(ImportTopology, FunctionsNoBridgeReachesFormRootBusesOfTheirOwn) {
  auto board = ImportLspciDump(dumps::Load("partial-laptop-2017-l1ss.txt"));
  ASSERT_FALSE(board.error);
  // The switch downstream port was captured without its upstream port.
  ExpectRoutes(*board.machine, {{2, 0, 0, 0x10DE}, {8, 0, 0, 0x8086}, {9, 0, 0, 0x8086}});
  bool noted = false;
  for (const auto& n : board.notes) noted |= n.find("bus 08 is reached by no bridge") != std::string::npos;
  EXPECT_TRUE(noted);
}

// After a resume the bridges below the root ports hold no bus numbers;
// the tree stays, so once firmware numbers the buses again every function
// answers where it did.
TEST(ImportTopology, ResumeStateClearsBusNumbersAndKeepsTheTree) {
  ImportOptions options;
  options.busNumbers = BusNumbers::ClearedBelowRootPorts;
  auto board = ImportLspciDump(dumps::Load("desktop-2009-switch.txt"), options);
  ASSERT_FALSE(board.error);
  sim::Machine& m = *board.machine;
  sim::PciFunction* root = m.Route(0, 3, 0);
  ASSERT_NE(root, nullptr);
  EXPECT_EQ(root->Peek(sim::pci::PrimaryBus, 32) & 0xFFFFFF, 0x050200u);  // root ports keep theirs
  sim::PciFunction* upstream = m.Route(2, 0, 0);
  ASSERT_NE(upstream, nullptr);
  EXPECT_EQ(upstream->Peek(sim::pci::PrimaryBus, 32) & 0xFFFFFF, 0u);
  for (const auto& down : upstream->children) EXPECT_EQ(down->Peek(sim::pci::PrimaryBus, 32) & 0xFFFFFF, 0u);
  EXPECT_EQ(m.Route(4, 0, 0), nullptr);

  upstream->ConfigWrite(sim::pci::PrimaryBus, 32, 0x050302);
  upstream->children[0]->ConfigWrite(sim::pci::PrimaryBus, 32, 0x040403);
  ExpectRoutes(m, {{4, 0, 0, 0x1000}});

  options.busNumbers = BusNumbers::AllCleared;
  auto cleared = ImportLspciDump(dumps::Load("desktop-2009-switch.txt"), options);
  ASSERT_FALSE(cleared.error);
  EXPECT_EQ(cleared.machine->Route(0, 3, 0)->Peek(sim::pci::PrimaryBus, 32) & 0xFFFFFF, 0u);
  EXPECT_EQ(cleared.machine->Route(2, 0, 0), nullptr);
  EXPECT_EQ(cleared.machine->Route(0, 3, 0)->children.size(), 1u);
}

// --- chipset ---------------------------------------------------------------------------

struct ChipsetCase {
  const char* file;
  uint32_t window;
  uint16_t lpcDeviceId;
  uint32_t rootComplexBase;
  uint16_t acpiBase, gpioBase;
};

void PrintTo(const ChipsetCase& c, std::ostream* os) { *os << c.file; }

class ChipsetFromDump : public testing::TestWithParam<ChipsetCase> {
 protected:
  void TearDown() override { sim::BindMachine(nullptr); }
};

// The module's own reads of the LPC bridge and host bridge.
TEST_P(ChipsetFromDump, ModuleReadsTheCapturedBases) {
  const ChipsetCase& c = GetParam();
  auto board = ImportLspciDump(dumps::Load(c.file));
  ASSERT_FALSE(board.error);
  sim::BindMachine(board.machine.get());
  EXPECT_EQ(PciExpressAddress(PciRoutingId(0, 0, 0)), c.window);
  EXPECT_EQ(BootstrapPciRead16(0xF8002), c.lpcDeviceId);
  EXPECT_EQ(ReadRootComplexBase(), c.rootComplexBase);
  EXPECT_EQ(ReadAcpiIoBase(), c.acpiBase);
  EXPECT_EQ(ReadGpioBase(), c.gpioBase);
  if (board.machine->LpcBridge() && c.rootComplexBase != 0xFFFFFFFEu) {
    EXPECT_EQ(board.machine->RootComplexBase(), c.rootComplexBase);
  }
}

INSTANTIATE_TEST_SUITE_P(
    RealMachines, ChipsetFromDump,
    testing::Values(ChipsetCase{"laptop-2008.txt", 0xE0000000u, 0x2919, 0xFED1C000u, 0x0400, 0x1180},
                    ChipsetCase{"laptop-2012-dgpu.txt", 0xF8000000u, 0x1E55, 0xFED1C000u, 0x0400, 0x0500},
                    // Host bridge 0x60 holds a capability, no window: only the
                    // bootstrap window answers, and the LPC registers read
                    // through the "window" at 0 read all ones.
                    ChipsetCase{"desktop-2009-switch.txt", 0x00000000u, 0x3A16, 0xFFFFFFFEu, 0x0800, 0xFFFC},
                    // No host bridge captured: the default one. No LPC bridge:
                    // none, so every LPC register reads all ones.
                    ChipsetCase{"partial-wifi-l1ss.txt", 0xE0000000u, 0xFFFF, 0xFFFFFFFEu, 0xFFFC, 0xFFFC}),
    [](const auto& info) { return bench::CaseIdentifier(info.param.file); });

// Host bridge 0x60 at 0xE0000001 puts the window at 0xE0000000; the
// bootstrap window is the same configuration space.
TEST(ChipsetWindows, BootstrapWindowAliasesTheConfiguredWindow) {
  auto board = ImportLspciDump(dumps::Load("laptop-2008.txt"));
  ASSERT_FALSE(board.error);
  sim::Machine& m = *board.machine;
  const uint32_t linkControl = (28u << 15) | 0x50;  // root port 00:1c.0, PCI Express capability at 0x40
  const uint32_t before = m.MmioRead(0xE0000000u + linkControl, 16);
  EXPECT_EQ(m.MmioRead(0xF8000000u + linkControl, 16), before);
  m.MmioWrite(0xF8000000u + linkControl, 16, before & ~0x3u);
  EXPECT_EQ(m.MmioRead(0xE0000000u + linkControl, 16), before & ~0x3u);
}

TEST(ChipsetWindows, DisabledWindowLeavesOnlyTheBootstrapWindow) {
  auto board = ImportLspciDump(dumps::Load("desktop-2011.txt"));  // host bridge 0x60 = 0x3C: enable clear
  ASSERT_FALSE(board.error);
  EXPECT_EQ(board.machine->MmioRead(0x00000000u, 16), 0xFFFF);
  EXPECT_EQ(board.machine->MmioRead(0xF8000000u, 16), 0x1022);  // the host bridge's Vendor ID
}

TEST(ChipsetWindows, DecodeOfHostBridgeRegister) {
  struct Case {
    uint32_t value, base, size;
  };
  for (const Case& c : {Case{0xE0000001u, 0xE0000000u, 256u << 20}, Case{0xF8000005u, 0xF8000000u, 64u << 20},
                        Case{0xD0000003u, 0xD0000000u, 128u << 20}, Case{0xE0000000u, 0xE0000000u, 0}}) {
    const sim::WindowDecode w = sim::DecodePciExpressWindow(c.value);
    EXPECT_EQ(w.base, c.base) << std::hex << c.value;
    EXPECT_EQ(w.size, c.size) << std::hex << c.value;
  }
}

TEST(ChipsetOverrides, SettingsWinOverTheDump) {
  ImportOptions options;
  options.lpcDeviceId = 0x8C41;
  options.pciExpressBase = 0xD0000000u;
  options.rootComplexBase = 0xFED10000u;
  options.acpiBase = 0x1000;
  options.gpioBase = 0x0A00;
  auto board = ImportLspciDump(dumps::Load("laptop-2008.txt"), options);
  ASSERT_FALSE(board.error);
  sim::BindMachine(board.machine.get());
  EXPECT_EQ(GetChipsetSeries(), ChipsetSeriesA);
  EXPECT_EQ(PciExpressAddress(PciRoutingId(2, 0, 0)), 0xD0200000u);
  EXPECT_EQ(MmioRead16(0xD0200000u), 0x14E4);  // 02:00.0 answers in the moved window
  EXPECT_EQ(ReadRootComplexBase(), 0xFED10000u);
  EXPECT_EQ(ReadAcpiIoBase(), 0x1000);
  EXPECT_EQ(ReadGpioBase(), 0x0A00);
  sim::BindMachine(nullptr);
}

// --- register behaviour ------------------------------------------------------------------

// Writes of all ones and of zero to registers of the 2017 root port and
// endpoint: the standards' read-write bits take the value, write-1-to-clear
// bits clear, everything the import does not model stays as captured.
TEST(ImportedRegisters, TakeWritesAsTheStandardsDefineThem) {
  const auto raw = dumps::ReadRaw(dumps::Load("partial-laptop-2017-l1ss.txt"));
  auto board = ImportLspciDump(dumps::Load("partial-laptop-2017-l1ss.txt"));
  ASSERT_FALSE(board.error);
  struct Case {
    const char* what;
    uint8_t bus;
    uint16_t offset;
    unsigned width;
    uint32_t written;
    uint32_t readWrite;  // bits that take the written value
    uint32_t writeOneToClear;
  };
  const Case cases[] = {
      {"Vendor ID", 0, 0x00, 16, 0x0000, 0, 0},
      {"Command", 0, 0x04, 16, 0x0000, 0x0547, 0},
      {"Status", 0, 0x06, 16, 0xFFFF, 0, 0xF900},
      {"bus numbers", 0, 0x18, 32, 0x40020200, 0xFFFFFFFF, 0},
      {"Link Control, root port", 0, 0x50, 16, 0x0000, 0x0EDB, 0},
      {"Link Capabilities", 0, 0x4C, 32, 0x00000000, 0, 0},
      {"L1 PM Substates header", 0, 0x200, 32, 0x00000000, 0, 0},
      {"L1 PM Substates Control 2", 0, 0x20C, 32, 0x00000000, 0xFB, 0},
      // The root port's chipset-private registers that resume programs
      // take every write, from the captured value on.
      {"root-port private 0xD4", 0, 0xD4, 32, 0x00000000, 0xFFFFFFFF, 0},
      {"root-port private 0x404", 0, 0x404, 32, 0x12345678, 0xFFFFFFFF, 0},
      {"other chipset-private register", 0, 0xD8, 32, 0x00000000, 0, 0},
      {"unknown extended register", 0, 0x300, 32, 0x00000000, 0, 0},
      {"Link Control, endpoint", 2, 0x88, 16, 0xFFFF, 0x03CB, 0},
      {"Max Snoop Latency", 2, 0x254, 16, 0x0000, 0x1FFF, 0},
      {"Device Control 2, endpoint", 2, 0xA0, 16, 0x0000, 0x641F, 0},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    const dumps::RawFunction* captured = dumps::FindRaw(raw, c.bus, c.bus == 0 ? 0x1C : 0, 0);
    sim::PciFunction* f = board.machine->Route(c.bus, c.bus == 0 ? 0x1C : 0, 0);
    ASSERT_NE(f, nullptr);
    const uint32_t was = c.width == 8    ? captured->U8(c.offset)
                         : c.width == 16 ? captured->U16(c.offset)
                                         : captured->U32(c.offset);
    f->ConfigWrite(c.offset, c.width, c.written);
    const uint32_t expected = ((was & ~c.readWrite) | (c.written & c.readWrite)) & ~(c.written & c.writeOneToClear);
    EXPECT_EQ(f->ConfigRead(c.offset, c.width), expected) << std::hex << "captured 0x" << was;
  }
}

}  // namespace
