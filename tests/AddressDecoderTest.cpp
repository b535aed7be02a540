// The host-side address decoder names what the machine itself reaches:
// each region of a default board, in the machine's order, and the address
// just past each region.
#include <gtest/gtest.h>

#include "sim/AddressDecoder.h"
#include "sim/Board.h"
#include "sim/HdaController.h"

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

}  // namespace
