// A root port whose PCI Express capability is not at 0x40, as on
// processor-attached graphics ports (0xA0) or older chipsets (0x90): the
// port power-management entry finds Presence Detect State in the port's own
// capability and walks the device below it, while the downstream-init entry
// reads presence at the fixed offset 0x5A, where such a port has none.
#include <gtest/gtest.h>

#include "include/ResumeScript.h"
#include "sim/LaptopBoard.h"
#include "tests/PcieBench.h"

namespace {

using bench::Cfg;
using bench::Read;

constexpr uint8_t kPort = bench::kRootPortDevice;
constexpr uint16_t kMovedPcieCap = 0x90;
constexpr uint16_t kMsiCap = 0x80;

class MovedCapability : public bench::PcieBench {
 protected:
  MovedCapability() {
    // Nothing answers at 0x40 any more: the capability list is MSI at 0x80,
    // then PCI Express at 0x90, with Presence Detect State set there.
    for (uint16_t offset = 0x40; offset < 0x80; offset += 4) rootPort().Poke(offset, 32, 0);
    sim::PcieCapabilityConfig pcie = bench::Pcie(2).pcie;
    pcie.portType = sim::PortType::RootPort;
    sim::AddPciExpressCapability(rootPort(), kMovedPcieCap, pcie);
    sim::LinkCapabilities(rootPort(), {kMsiCap, kMovedPcieCap});
    endpoint_ = &AddEndpoint(&rootPort(), 0, 0);
  }

  EFI_STATUS RunPortPm() {
    sim::PortPmPayloadFields p;
    p.rootPortDevice = kPort;
    p.tempSecondaryBus = 1;
    p.tempSubordinateBus = 1;
    sim::ScriptWriter(machine(), bench::kTable).PortPm(sim::EncodePortPmPayload(p)).Write();
    machine().trace().Clear();
    return Invoke();
  }

  sim::PcieDeviceModel* endpoint_ = nullptr;
};

TEST_F(MovedCapability, PortPowerManagementReadsPresenceInThePortsCapabilityAndWalksBelow) {
  ASSERT_EQ(RunPortPm(), EFI_SUCCESS);

  const uint32_t slotStatus = Cfg(0, kPort, 0, kMovedPcieCap + sim::pcie::SlotStatus);
  const auto reads = AccessesIn(slotStatus, slotStatus + 2);
  ASSERT_EQ(reads.size(), 1u);
  EXPECT_EQ(reads[0], Read(16, slotStatus, sim::pcie::slotsta::PresenceDetectState.Mask()));
  EXPECT_TRUE(
      AccessesIn(Cfg(0, kPort, 0, bench::kPortSlotStatus), Cfg(0, kPort, 0, bench::kPortSlotStatus + 2)).empty());

  // Both walks reached the endpoint on the lent bus: ASPM L0s and L1 at both
  // ends of the link, and the lent numbers gone again.
  EXPECT_FALSE(AccessesOf(1, 0, 0).empty());
  EXPECT_EQ(LinkControlOf(*endpoint_) & 3, 3u);
  EXPECT_EQ(rootPort().Peek(kMovedPcieCap + sim::pcie::LinkControl, 16) & 3, 3u);
  EXPECT_EQ(rootPort().Peek(bench::kBusNumbers, 32) & 0x00FFFF00u, 0u);
}

TEST_F(MovedCapability, DownstreamInitStillReadsPresenceAtTheFixedOffset) {
  sim::ScriptWriter(machine(), bench::kTable).DownstreamInit(0, kPort, 0, 1, 1).Write();
  machine().trace().Clear();
  ASSERT_EQ(Invoke(), EFI_SUCCESS);  // the handler's EFI_NOT_FOUND: nothing in the slot

  const uint32_t fixedSlotStatus = bench::SlotStatus(Cfg(0, kPort, 0));
  EXPECT_EQ(AccessesIn(fixedSlotStatus, fixedSlotStatus + 2), (std::vector<sim::Access>{Read(16, fixedSlotStatus, 0)}));
  EXPECT_TRUE(AccessesOf(1, 0, 0).empty());
  EXPECT_EQ(rootPort().Peek(bench::kBusNumbers, 32) & 0x00FFFF00u, 0u);
}

}  // namespace
