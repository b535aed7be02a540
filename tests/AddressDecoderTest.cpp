// The host-side address decoder names what the machine itself reaches:
// each region of a default board, in the machine's order, and the address
// just past each region.
#include <gtest/gtest.h>

#include "sim/AddressDecoder.h"
#include "sim/Board.h"
#include "sim/Format.h"
#include "sim/HdaController.h"
#include "sim/RegisterTable.h"

namespace {

constexpr uint32_t kHdaBase = 0xF7F00000u;

TEST(AddressDecoder, NamesEachRegionOfTheBoardAsTheMachineRoutesIt) {
  const sim::BoardConfig config;
  auto machine = sim::MakeBoard(config);
  machine->AddMmioDevice(std::make_unique<sim::HdaController>(kHdaBase));
  struct Case {
    uint32_t address;
    sim::AddressSpace space;
    uint32_t offset;
  };
  const Case cases[] = {
      {config.ramBase + 0x10, sim::AddressSpace::Ram, config.ramBase + 0x10},
      {config.rootComplexBase + 0x2338, sim::AddressSpace::Chipset, 0x2338},
      {config.rootComplexBase + sim::Machine::ChipsetBlockSize, sim::AddressSpace::Unmapped,
       config.rootComplexBase + sim::Machine::ChipsetBlockSize},
      {kHdaBase + 0x68, sim::AddressSpace::Device, 0x68},
      {config.pciExpressBase + (31u << 15) + 0x02, sim::AddressSpace::Config, 0x02},
      {config.bootstrapBase + 0x0E, sim::AddressSpace::Config, 0x0E},
      {0x00001000u, sim::AddressSpace::Unmapped, 0x00001000u},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.address);
    const sim::DecodedAddress d = sim::DecodeAddress(*machine, c.address, 16);
    EXPECT_EQ(d.space, c.space);
    EXPECT_EQ(d.offset, c.offset);
  }
  const sim::DecodedAddress lpc = sim::DecodeAddress(*machine, config.pciExpressBase + (31u << 15), 16);
  ASSERT_TRUE(lpc.config && lpc.function);
  EXPECT_EQ(lpc.config->device, 31);
  EXPECT_FALSE(lpc.config->bootstrap);
  EXPECT_EQ(lpc.function, machine->LpcBridge());
  EXPECT_TRUE(sim::DecodeAddress(*machine, config.bootstrapBase, 16).config->bootstrap);
}

// The bench's access description names the decoded target: chipset block
// offset, or bus:device.function+register in the configuration window or
// the bootstrap window; RAM and unmapped addresses get no target.
TEST(AddressDecoder, AccessDescriptionsNameTheDecodedTarget) {
  const sim::BoardConfig config;
  auto machine = sim::MakeBoard(config);
  struct Case {
    sim::AccessKind kind;
    uint32_t address;
    const char* target;
  };
  const Case cases[] = {
      {sim::AccessKind::MmioRead, config.rootComplexBase + 0x2338, "  chipset+0x2338"},
      {sim::AccessKind::MmioWrite,
       config.pciExpressBase + sim::ecam::Offset(2, sim::lpcbridge::Device, 5, sim::lpcbridge::AcpiBase),
       "  cfg 02:1f.5+0x040"},
      {sim::AccessKind::MmioRead, config.bootstrapBase + sim::hostbridge::PciExpressWindow, "  boot 00:00.0+0x060"},
      {sim::AccessKind::MmioRead, config.ramBase + 0x10, ""},
      {sim::AccessKind::MmioRead, 0x00001000u, ""},
      {sim::AccessKind::MemRead, config.ramBase + 0x10, "  recorded memory"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.address);
    const sim::Access access{c.kind, 16, c.address, 0x1234, 0};
    EXPECT_EQ(sim::DescribeAccess(*machine, access), sim::FormatAccess(access) + c.target);
  }
}

// Register fields compose and take apart values: bits beyond a field's
// width are dropped, a whole-register field keeps all 32 bits.
TEST(AddressDecoder, FieldsPlaceAndExtractOnlyTheirBits) {
  struct Case {
    sim::Field field;
    uint32_t value;
    uint32_t placed;
  };
  const Case cases[] = {
      {sim::pcie::linkcap::MaxLinkWidth, 0x7F, 0x3F0},
      {sim::pcie::linkcap::PortNumber, 0x1AB, 0xAB000000u},
      {sim::l1ss::ctl1::LtrThresholdScale, 0x5, 0xA0000000u},
      {sim::Field{0, 32}, 0xFFFFFFFFu, 0xFFFFFFFFu},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.placed);
    EXPECT_EQ(c.field.Place(c.value), c.placed);
    EXPECT_EQ(c.field.Of(c.placed | ~c.field.Mask()), c.value & c.field.Max());
  }
  EXPECT_EQ(sim::ecam::Offset(0xFF, 0x1F, 7, 0xFFF), 0x0FFFFFFFu);
}

}  // namespace
