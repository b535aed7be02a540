// Single accesses, read-modify-writes and configuration addressing, seen as
// the accesses they put on the bus.
#include <gtest/gtest.h>

#include "hw/ConfigAddress.h"
#include "hw/RegisterAccess.h"
#include "tests/TestBench.h"

namespace {

using bench::kHostBridgeWindowAtBoot;
using bench::kHostBridgeWindowBase;
using bench::Read;
using bench::Write;

constexpr uint16_t kLpcRootComplexBase = sim::lpcbridge::RootComplexBase;
constexpr uint32_t kLpcDeviceIdAtBoot = bench::kLpcAtBoot + sim::pci::DeviceId;

class RegisterAccess : public bench::Bench {
 protected:
  // A scratch register block in RAM: plain memory-mapped storage.
  static constexpr uint32_t kRegister = bench::kTable + 0x800;
};

struct RmwCase {
  const char* name;
  unsigned width;
  uint32_t before;
  void (*operation)(uint32_t address);
  uint32_t written;
};

const RmwCase kRmwCases[] = {
    {"Or8", 8, 0x81, [](uint32_t a) { MmioOr8(a, 0x0C); }, 0x8D},
    {"Or16 with nothing to set still writes", 16, 0xBEEF, [](uint32_t a) { MmioOr16(a, 0); }, 0xBEEF},
    {"Or32", 32, 0x10000000, [](uint32_t a) { MmioOr32(a, 0x1040); }, 0x10001040},
    {"And8", 8, 0xFF, [](uint32_t a) { MmioAnd8(a, 0xF0); }, 0xF0},
    {"And16 all ones still writes", 16, 0x1234, [](uint32_t a) { MmioAnd16(a, 0xFFFF); }, 0x1234},
    {"And32", 32, 0xFFFFFFFF, [](uint32_t a) { MmioAnd32(a, 0xFF000000); }, 0xFF000000},
    {"AndThenOr8 clears then sets", 8, 0xFF, [](uint32_t a) { MmioAndThenOr8(a, 0x1F, 0x20); }, 0x3F},
    {"AndThenOr16", 16, 0x00E3, [](uint32_t a) { MmioAndThenOr16(a, 0xFF1F, 0x0020); }, 0x0023},
    {"AndThenOr32 keeps bits 31:24", 32, 0xAB123456, [](uint32_t a) { MmioAndThenOr32(a, 0xFF000000, 0x00050403); },
     0xAB050403},
    // Each primitive once with every bit it must keep set and once with all
    // of them clear: a bit lost or added anywhere in the mask shows.
    {"Or8 keeps all other bits set", 8, 0xF3, [](uint32_t a) { MmioOr8(a, 0x0C); }, 0xFF},
    {"Or8 adds nothing to a clear register", 8, 0x00, [](uint32_t a) { MmioOr8(a, 0x0C); }, 0x0C},
    {"Or16 keeps all other bits set", 16, 0xBFFE, [](uint32_t a) { MmioOr16(a, 0x4001); }, 0xFFFF},
    {"Or16 adds nothing to a clear register", 16, 0x0000, [](uint32_t a) { MmioOr16(a, 0x4001); }, 0x4001},
    {"Or32 keeps all other bits set", 32, 0xEFFFEFBF, [](uint32_t a) { MmioOr32(a, 0x10001040); }, 0xFFFFFFFF},
    {"Or32 adds nothing to a clear register", 32, 0x00000000, [](uint32_t a) { MmioOr32(a, 0x10001040); }, 0x10001040},
    {"And8 adds nothing to a clear register", 8, 0x00, [](uint32_t a) { MmioAnd8(a, 0xF0); }, 0x00},
    {"And16 keeps exactly the mask", 16, 0xFFFF, [](uint32_t a) { MmioAnd16(a, 0x8421); }, 0x8421},
    {"And16 adds nothing to a clear register", 16, 0x0000, [](uint32_t a) { MmioAnd16(a, 0xFFFF); }, 0x0000},
    {"And32 adds nothing to a clear register", 32, 0x00000000, [](uint32_t a) { MmioAnd32(a, 0xFFFFFFFF); },
     0x00000000},
    {"AndThenOr8 keeps all kept bits set", 8, 0xFF, [](uint32_t a) { MmioAndThenOr8(a, 0xE3, 0x18); }, 0xFB},
    {"AndThenOr8 adds nothing else to a clear register", 8, 0x00, [](uint32_t a) { MmioAndThenOr8(a, 0xE3, 0x18); },
     0x18},
    {"AndThenOr16 keeps all kept bits set", 16, 0xFFFF, [](uint32_t a) { MmioAndThenOr16(a, 0xFF1F, 0x0040); }, 0xFF5F},
    {"AndThenOr16 adds nothing else to a clear register", 16, 0x0000,
     [](uint32_t a) { MmioAndThenOr16(a, 0xFF1F, 0x0040); }, 0x0040},
    {"AndThenOr32 keeps all kept bits set", 32, 0xFFFFFFFF,
     [](uint32_t a) { MmioAndThenOr32(a, 0xFFFF00FF, 0x00003C00); }, 0xFFFF3CFF},
    {"AndThenOr32 adds nothing else to a clear register", 32, 0x00000000,
     [](uint32_t a) { MmioAndThenOr32(a, 0xFFFF00FF, 0x00003C00); }, 0x00003C00},
    // Nothing to change: every bit set stays set, every bit clear stays clear.
    {"Or8 of nothing keeps every bit", 8, 0xFF, [](uint32_t a) { MmioOr8(a, 0); }, 0xFF},
    {"Or32 of nothing keeps every bit", 32, 0xFFFFFFFF, [](uint32_t a) { MmioOr32(a, 0); }, 0xFFFFFFFF},
    {"Or16 of nothing keeps every bit", 16, 0xFFFF, [](uint32_t a) { MmioOr16(a, 0); }, 0xFFFF},
    {"And8 of all ones keeps every bit", 8, 0xFF, [](uint32_t a) { MmioAnd8(a, 0xFF); }, 0xFF},
    {"And16 of all ones keeps every bit", 16, 0xFFFF, [](uint32_t a) { MmioAnd16(a, 0xFFFF); }, 0xFFFF},
    {"And32 of all ones keeps every bit", 32, 0xFFFFFFFF, [](uint32_t a) { MmioAnd32(a, 0xFFFFFFFF); }, 0xFFFFFFFF},
    {"AndThenOr8 of nothing keeps every bit", 8, 0xFF, [](uint32_t a) { MmioAndThenOr8(a, 0xFF, 0); }, 0xFF},
    {"AndThenOr16 of nothing keeps every bit", 16, 0xFFFF, [](uint32_t a) { MmioAndThenOr16(a, 0xFFFF, 0); }, 0xFFFF},
    {"AndThenOr32 of nothing keeps every bit", 32, 0xFFFFFFFF, [](uint32_t a) { MmioAndThenOr32(a, 0xFFFFFFFF, 0); },
     0xFFFFFFFF},
    {"AndThenOr8 of nothing adds no bit", 8, 0x00, [](uint32_t a) { MmioAndThenOr8(a, 0xFF, 0); }, 0x00},
    {"AndThenOr16 of nothing adds no bit", 16, 0x0000, [](uint32_t a) { MmioAndThenOr16(a, 0xFFFF, 0); }, 0x0000},
    {"AndThenOr32 of nothing adds no bit", 32, 0x00000000, [](uint32_t a) { MmioAndThenOr32(a, 0xFFFFFFFF, 0); },
     0x00000000},
};

TEST_F(RegisterAccess, ReadModifyWriteIsOneReadThenOneWriteOfTheSameWidth) {
  for (const auto& c : kRmwCases) {
    SCOPED_TRACE(c.name);
    machine().PokeRam(kRegister, &c.before, c.width / 8);
    machine().trace().Clear();
    c.operation(kRegister);
    EXPECT_EQ(bench::HardwareAccesses(machine().trace()),
              (std::vector<sim::Access>{Read(c.width, kRegister, c.before), Write(c.width, kRegister, c.written)}));
  }
}

TEST_F(RegisterAccess, SingleAccessesHaveExactlyTheirWidth) {
  const uint32_t all = 0xFFFFFFFF;
  machine().PokeRam(kRegister, &all, 4);
  EXPECT_EQ(MmioRead16(kRegister), 0xFFFF);
  EXPECT_EQ(static_cast<uint32_t>(MmioRead16(kRegister)), 0x0000FFFFu);  // zero-extended
  MmioWrite8(kRegister + 1, 0x00);
  EXPECT_EQ(MmioRead32(kRegister), 0xFFFF00FFu);
  EXPECT_EQ(bench::HardwareAccesses(machine().trace()),
            (std::vector<sim::Access>{Read(16, kRegister, 0xFFFF), Read(16, kRegister, 0xFFFF),
                                      Write(8, kRegister + 1, 0), Read(32, kRegister, 0xFFFF00FF)}));
}

struct WindowCase {
  uint32_t register60;
  uint32_t base;
};

TEST_F(RegisterAccess, WindowBaseTakesOnlyBits31To26OfHostBridgeRegister60) {
  const WindowCase cases[] = {
      {0xF8000001, 0xF8000000}, {0xE3FFFFFF, 0xE0000000}, {0xE0000000, 0xE0000000}, {0x07FFFFFF, 0x04000000}};
  for (const auto& c : cases) {
    SCOPED_TRACE(c.register60);
    machine().HostBridge()->Poke(kHostBridgeWindowBase, 32, c.register60);
    machine().trace().Clear();
    EXPECT_EQ((PciExpressAddress(PciRoutingId(0, 31, 0)) + 0xF0), c.base + 0xF80F0);
    EXPECT_EQ((PciExpressAddress(PciRoutingId(3, 2, 1)) + 0x104),
              c.base + (3u << 20) + (2u << 15) + (1u << 12) + 0x104);
    // One read of register 0x60 through the bootstrap window per address formed.
    EXPECT_EQ(bench::HardwareAccesses(machine().trace()),
              (std::vector<sim::Access>{Read(32, kHostBridgeWindowAtBoot, c.register60),
                                        Read(32, kHostBridgeWindowAtBoot, c.register60)}));
  }
}

TEST_F(RegisterAccess, DeviceAndFunctionNumbersNeverSpillIntoTheBusField) {
  machine().HostBridge()->Poke(kHostBridgeWindowBase, 32, 0xE0000001);
  // Device 0x3F and function 0x0F name 31 and 7 on bus 2, not bus 3.
  EXPECT_EQ((PciExpressAddress(PciRoutingId(2, 0x3F, 0x0F)) + 0x10),
            (PciExpressAddress(PciRoutingId(2, 31, 7)) + 0x10));
  EXPECT_EQ(PciExpressAddress(PciRoutingId(2, 0xFF, 0xFF)), 0xE0000000u + (2u << 20) + (31u << 15) + (7u << 12));
  EXPECT_EQ(PciExpressAddress(PciRoutingId(0, 0x20, 0x08)), 0xE0000000u);
}

struct WrapCase {
  uint32_t register60;
  uint8_t lastBus;  // the highest bus whose function space ends below 4 GiB
};

// A window high in the address space reaches 4 GiB before its 256th bus:
// the buses above lie nowhere. Reads of them return all ones and writes
// are dropped; only register 0x60 is read, to form the address.
TEST_F(RegisterAccess, FunctionsPastTheTopOfTheAddressSpaceAreNeverAccessed) {
  const WrapCase cases[] = {{0xF8000001, 0x7F}, {0xFC000001, 0x3F}};
  for (const auto& c : cases) {
    SCOPED_TRACE(c.register60);
    machine().HostBridge()->Poke(kHostBridgeWindowBase, 32, c.register60);
    const uint32_t base = c.register60 & 0xFC000000u;
    EXPECT_EQ(PciExpressAddress(PciRoutingId(c.lastBus, 0, 0)), base + (uint32_t{c.lastBus} << 20));
    const uint8_t firstPast = static_cast<uint8_t>(c.lastBus + 1);
    for (uint8_t bus : {firstPast, uint8_t{0xFF}}) {
      machine().trace().Clear();
      const uint32_t function = PciExpressAddress(PciRoutingId(bus, 0, 0));
      EXPECT_EQ(PciRead16(function), 0xFFFF);
      EXPECT_EQ(PciRead32(function + 0x18), 0xFFFFFFFFu);
      EXPECT_EQ(PciRead8(function + 0x0E), 0xFF);
      PciWrite8(function, 0);
      PciWrite32(function + 0x18, 0x00010100);
      PciAndThenOr16(function + 0x50, 0xFFFC, 3);
      PciOr32(function + 0x104, 1);
      EXPECT_EQ(bench::HardwareAccesses(machine().trace()),
                (std::vector<sim::Access>{Read(32, kHostBridgeWindowAtBoot, c.register60)}));
    }
  }
}

// Below the top, the configuration accesses are the plain ones.
TEST_F(RegisterAccess, ConfigurationAccessesInsideTheWindowAreThePlainOnes) {
  const uint32_t function = PciExpressAddress(PciRoutingId(0, 31, 0));
  machine().trace().Clear();
  const uint16_t deviceId = PciRead16(function + sim::pci::DeviceId);
  PciAndThenOr32(function + kLpcRootComplexBase, 0xFFFFFFFFu, 0);
  EXPECT_EQ(deviceId, config_.lpcDeviceId);
  EXPECT_EQ(bench::HardwareAccesses(machine().trace()),
            (std::vector<sim::Access>{Read(16, function + sim::pci::DeviceId, config_.lpcDeviceId),
                                      Read(32, function + kLpcRootComplexBase, config_.rootComplexBase | 1),
                                      Write(32, function + kLpcRootComplexBase, config_.rootComplexBase | 1)}));
}

TEST_F(RegisterAccess, BootstrapReadsIgnoreTheHostBridgeWindow) {
  machine().HostBridge()->Poke(kHostBridgeWindowBase, 32, 0xC0000001);
  EXPECT_EQ(BootstrapPciRead16(kLpcDeviceIdAtBoot - bench::kBootstrapWindow), config_.lpcDeviceId);
  EXPECT_EQ(BootstrapPciRead32(kHostBridgeWindowBase), 0xC0000001u);
  EXPECT_EQ(bench::HardwareAccesses(machine().trace()),
            (std::vector<sim::Access>{Read(16, kLpcDeviceIdAtBoot, config_.lpcDeviceId),
                                      Read(32, kHostBridgeWindowAtBoot, 0xC0000001)}));
}

}  // namespace
