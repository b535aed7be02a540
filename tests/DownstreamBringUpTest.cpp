// Bring-up of the hierarchy below the root port 0:28.0 (Max_Payload_Size
// Supported 2 = 512 bytes): temporary bus numbers, the wait for the device
// in the slot, one payload size for the followed chain, descent through
// device 0 function 0, and the removal of the bus numbers.
#include <gtest/gtest.h>

#include <algorithm>
#include <optional>

#include "include/ResumeScript.h"
#include "pcie/DownstreamBringUp.h"
#include "tests/PcieBench.h"

namespace {

using bench::BusNumbers;
using bench::Cfg;
using bench::Write;
using sim::PortType;

constexpr uint8_t kPort = bench::kRootPortDevice;
constexpr uint32_t kNoClass = 0xDEADBEEFu;
constexpr uint8_t kLatencyTimer = 0x40;

class BringUp : public bench::PcieBench {
 protected:
  BringUp() { rootPort().Poke(sim::pci::SecondaryLatencyTimer, 8, kLatencyTimer); }

  sim::PcieDeviceModel& AddBridge(sim::PciFunction* parent, PortType type, uint8_t device, uint8_t maxPayload) {
    auto& f = Add(parent, type, device, 0, bench::Pcie(maxPayload));
    f.Poke(sim::pci::SecondaryLatencyTimer, 8, kLatencyTimer);
    return f;
  }
  size_t IndexOfFirstWrite(uint32_t address) const {
    const auto& e = machine_->trace().events();
    auto it = std::find_if(e.begin(), e.end(), [&](const sim::Access& a) {
      return a.kind == sim::AccessKind::MmioWrite && a.address == address;
    });
    return static_cast<size_t>(it - e.begin());
  }
  size_t IndexOfLastWrite(uint32_t address) const {
    const auto& e = machine_->trace().events();
    for (size_t i = e.size(); i-- > 0;) {
      if (e[i].kind == sim::AccessKind::MmioWrite && e[i].address == address) return i;
    }
    return e.size();
  }
};

constexpr uint32_t BusNumberValue(uint8_t primary, uint8_t secondary, uint8_t subordinate) {
  return (uint32_t{kLatencyTimer} << 24) | (uint32_t{subordinate} << 16) | (uint32_t{secondary} << 8) | primary;
}

// Root port (512) -> switch upstream port (1024) -> downstream ports at
// devices 0 (512) and 1 (4096) -> endpoint (256) below device 0. The
// payload gives the root port buses 1..4.
TEST_F(BringUp, SwitchChainEndsWithOneCommonPayloadSizeAndNoBusNumbers) {
  auto& up = AddBridge(&rootPort(), PortType::SwitchUpstream, 0, 3);
  auto& down0 = AddBridge(&up, PortType::SwitchDownstream, 0, 2);
  MakeMultiFunction(down0);
  auto& down1 = AddBridge(&up, PortType::SwitchDownstream, 1, 5);
  auto& ep = AddEndpoint(&down0, 0, 0, bench::Pcie(1));
  AddEndpoint(&down1, 0, 0, bench::Pcie(0));  // below device 1: never brought up
  down0.DefineRegister(bench::kD4, 32, 0, 0xFFFFFFFFu);
  up.DefineRegister(bench::kD4, 32, 0, 0xFFFFFFFFu);

  uint32_t classRevision = kNoClass;
  EXPECT_EQ(ReinitDownstream(0, kPort, 0, 1, 4, &classRevision), EFI_SUCCESS);
  EXPECT_EQ(classRevision, 0x06040000u);  // the switch upstream port directly below

  for (const sim::PciFunction* f :
       {static_cast<const sim::PciFunction*>(&rootPort()), static_cast<const sim::PciFunction*>(&up),
        static_cast<const sim::PciFunction*>(&down0), static_cast<const sim::PciFunction*>(&down1),
        static_cast<const sim::PciFunction*>(&ep)}) {
    SCOPED_TRACE(f->name);
    EXPECT_EQ(MaxPayloadOf(*f), 1u);
  }
  // The root port receives the size last of all.
  const uint32_t rootDeviceControl = bench::DeviceControl(Cfg(0, kPort, 0));
  EXPECT_EQ(Writes().back(), Write(16, rootDeviceControl, 0x2830));

  // Each bridge holds (bus, secondary, subordinate) while its level runs,
  // and only its latency timer afterwards.
  EXPECT_EQ(WritesTo(BusNumbers(Cfg(0, kPort, 0))),
            (std::vector<sim::Access>{Write(32, BusNumbers(Cfg(0, kPort, 0)), BusNumberValue(0, 1, 4)),
                                      Write(32, BusNumbers(Cfg(0, kPort, 0)), BusNumberValue(0, 0, 0))}));
  EXPECT_EQ(WritesTo(BusNumbers(Cfg(1, 0, 0))),
            (std::vector<sim::Access>{Write(32, BusNumbers(Cfg(1, 0, 0)), BusNumberValue(1, 2, 4)),
                                      Write(32, BusNumbers(Cfg(1, 0, 0)), BusNumberValue(0, 0, 0))}));
  EXPECT_EQ(WritesTo(BusNumbers(Cfg(2, 0, 0))),
            (std::vector<sim::Access>{Write(32, BusNumbers(Cfg(2, 0, 0)), BusNumberValue(2, 3, 4)),
                                      Write(32, BusNumbers(Cfg(2, 0, 0)), BusNumberValue(0, 0, 0))}));
  EXPECT_TRUE(WritesTo(BusNumbers(Cfg(2, 1, 0))).empty());
  for (const sim::PciFunction* f :
       {static_cast<const sim::PciFunction*>(&rootPort()), static_cast<const sim::PciFunction*>(&up),
        static_cast<const sim::PciFunction*>(&down0), static_cast<const sim::PciFunction*>(&down1)}) {
    EXPECT_EQ(f->Peek(bench::kBusNumbers, 32), uint32_t{kLatencyTimer} << 24);
  }

  // A nested level clears its bridge before the level above maps TC/VC,
  // the first of its link features.
  EXPECT_LT(IndexOfLastWrite(BusNumbers(Cfg(2, 0, 0))), IndexOfFirstWrite(bench::VcResource0Control(Cfg(1, 0, 0))));
  EXPECT_LT(IndexOfLastWrite(BusNumbers(Cfg(1, 0, 0))), IndexOfFirstWrite(bench::VcResource0Control(Cfg(0, kPort, 0))));

  // Common clock and retraining on every level; the chipset-private 0xD4
  // only in the root port (0x1040, then bit 1: no I/O APIC, no hot-plug).
  EXPECT_EQ(rootPort().retrains(), 1u);
  EXPECT_EQ(down0.retrains(), 1u);
  EXPECT_NE(LinkControlOf(ep) & 0x40, 0);
  EXPECT_EQ(rootPort().Peek(bench::kD4, 32), 0x1042u);
  EXPECT_TRUE(
      AccessesIn(Cfg(1, 0, 0, bench::kPortSlotCapabilities), Cfg(1, 0, 0, bench::kPortSlotCapabilities + 4)).empty());
  EXPECT_TRUE(
      AccessesIn(Cfg(2, 0, 0, bench::kPortSlotCapabilities), Cfg(2, 0, 0, bench::kPortSlotCapabilities + 4)).empty());
  EXPECT_TRUE(WritesIn(Cfg(1, 0, 0, bench::kD4), Cfg(1, 0, 0, bench::kD4 + 4)).empty());
  EXPECT_TRUE(WritesIn(Cfg(2, 0, 0, bench::kD4), Cfg(2, 0, 0, bench::kD4 + 4)).empty());
}

// The opening of a level: presence, the root port's supported size, the
// temporary bus numbers, the type 0 write that lets the device capture its
// bus number, then the first poll.
TEST_F(BringUp, OpensWithBusNumbersAndATypeZeroWriteBeforePolling) {
  AddEndpoint(&rootPort(), 0, 0);
  EXPECT_EQ(ReinitDownstream(0, kPort, 0, 1, 4, nullptr), EFI_SUCCESS);

  struct Step {
    sim::AccessKind kind;
    unsigned width;
    uint32_t address;
    bool operator==(const Step&) const = default;
  };
  std::vector<Step> opening;
  const uint32_t hostBridgeWindow = Cfg(0, 0, 0, bench::kHostBridgeWindowBase);
  for (const auto& a : bench::HardwareAccesses(machine().trace())) {
    if (a.address == hostBridgeWindow || a.address == bench::kHostBridgeWindowAtBoot) continue;  // address forming
    opening.push_back({a.kind, a.width, a.address});
    if (opening.size() == 10) break;
  }
  using K = sim::AccessKind;
  const uint32_t port = Cfg(0, kPort, 0);
  EXPECT_EQ(opening, (std::vector<Step>{
                         {K::MmioRead, 16, bench::SlotStatus(port)},
                         {K::MmioRead, 8, bench::HeaderType(port)},  // capability search
                         {K::MmioRead, 8, bench::CapabilitiesPointer(port)},
                         {K::MmioRead, 8, port + bench::kDownstreamPcieCap},
                         {K::MmioRead, 16, bench::DeviceCapabilities(port)},
                         {K::MmioRead, 32, BusNumbers(port)},
                         {K::MmioWrite, 32, BusNumbers(port)},
                         {K::MmioWrite, 8, bench::VendorId(Cfg(1, 0, 0))},
                         {K::MmioRead, 16, bench::VendorId(Cfg(1, 0, 0))},
                         {K::MmioRead, 16, bench::VendorId(Cfg(1, 0, 0))},  // the gather's scan begins
                     }));
  EXPECT_EQ(WritesTo(bench::VendorId(Cfg(1, 0, 0))),
            (std::vector<sim::Access>{Write(8, bench::VendorId(Cfg(1, 0, 0)), 0)}));
}

TEST_F(BringUp, PayloadSizeNeverRisesAboveTheRootPort) {
  ReconfigureRootPort(bench::Pcie(0));
  auto& ep = AddEndpoint(&rootPort(), 0, 0, bench::Pcie(2));
  EXPECT_EQ(ReinitDownstream(0, kPort, 0, 1, 1, nullptr), EFI_SUCCESS);
  EXPECT_EQ(MaxPayloadOf(ep), 0u);
  EXPECT_EQ(MaxPayloadOf(rootPort()), 0u);
}

// A bridge class with a type 0 header (host, ISA, "other" bridge) has a BAR
// at 0x18, not bus numbers: it is not descended into.
TEST_F(BringUp, TypeZeroBridgeClassKeepsItsBar) {
  for (uint32_t classCode : {0x060000u, 0x060100u, 0x068000u}) {
    SCOPED_TRACE(classCode);
    rootPort().children.clear();
    machine().trace().Clear();
    auto& f = AddEndpoint(&rootPort(), 0, 0, bench::Pcie(1), classCode);
    f.DefineRegister(0x18, 32, 0xFE000000u, 0xFFFFF000u);

    EXPECT_EQ(ReinitDownstream(0, kPort, 0, 1, 4, nullptr), EFI_SUCCESS);
    EXPECT_TRUE(WritesTo(BusNumbers(Cfg(1, 0, 0))).empty());
    EXPECT_EQ(f.Peek(0x18, 32), 0xFE000000u);
    EXPECT_EQ(MaxPayloadOf(f), 1u);
  }
}

// A root port or bridge that still holds bus numbers gets them back, not
// zeros: the hierarchy it forwards to must stay reachable.
TEST_F(BringUp, BusNumbersSetBeforeTheEntryAreRestored) {
  auto& up = AddBridge(&rootPort(), PortType::SwitchUpstream, 0, 3);
  AddBridge(&up, PortType::SwitchDownstream, 0, 2);
  Number(rootPort(), 0, 9, 12);
  Number(up, 9, 10, 12);

  EXPECT_EQ(ReinitDownstream(0, kPort, 0, 1, 4, nullptr), EFI_SUCCESS);
  EXPECT_EQ(rootPort().Peek(bench::kBusNumbers, 32), BusNumberValue(0, 9, 12));
  EXPECT_EQ(up.Peek(bench::kBusNumbers, 32), BusNumberValue(9, 10, 12));
  // During the entry the temporary numbers were in place all the same.
  EXPECT_EQ(WritesTo(BusNumbers(Cfg(0, kPort, 0))).front(),
            Write(32, BusNumbers(Cfg(0, kPort, 0)), BusNumberValue(0, 1, 4)));
  EXPECT_EQ(WritesTo(BusNumbers(Cfg(1, 0, 0))).front(), Write(32, BusNumbers(Cfg(1, 0, 0)), BusNumberValue(1, 2, 4)));
}

TEST_F(BringUp, BridgeWithoutBusesLeftBelowIsNotDescendedButItsLinkIsConfigured) {
  auto& up = AddBridge(&rootPort(), PortType::SwitchUpstream, 0, 3);
  EXPECT_EQ(ReinitDownstream(0, kPort, 0, 1, 1, nullptr), EFI_SUCCESS);
  EXPECT_TRUE(WritesTo(BusNumbers(Cfg(1, 0, 0))).empty());
  EXPECT_EQ(MaxPayloadOf(up), 2u);
  EXPECT_EQ(rootPort().retrains(), 1u);
}

// A single-function device may answer at every function number (some
// decode only the device number); none of the scans looks past function 0.
// The function answering at 1 would lower the payload size, block clock
// power management and count as an I/O APIC.
TEST_F(BringUp, SingleFunctionDeviceIsConfiguredAtFunction0Only) {
  auto& f0 = AddEndpoint(&rootPort(), 0, 0, bench::Pcie(2, true, /*clockPm=*/true));
  AddEndpoint(&rootPort(), 0, 1, bench::Pcie(0, true, /*clockPm=*/false), sim::kClassIoApic);
  EXPECT_EQ(ReinitDownstream(0, kPort, 0, 1, 1, nullptr), EFI_SUCCESS);
  EXPECT_TRUE(AccessesOf(1, 0, 1).empty());
  EXPECT_EQ(MaxPayloadOf(f0), 2u);
  EXPECT_EQ(MaxPayloadOf(rootPort()), 2u);
  EXPECT_NE(LinkControlOf(f0) & 0x100, 0);
  EXPECT_NE(rootPort().Peek(bench::kD4, 8) & 0x02, 0u);  // EOI forwarding off: no I/O APIC below
}

TEST_F(BringUp, EmptySlotWritesNothing) {
  auto config = bench::Pcie(2);
  config.pcie.presenceDetect = false;
  ReconfigureRootPort(config);
  AddEndpoint(&rootPort(), 0, 0);

  uint32_t classRevision = kNoClass;
  EXPECT_EQ(ReinitDownstream(0, kPort, 0, 1, 4, &classRevision), EFI_NOT_FOUND);
  EXPECT_TRUE(Writes().empty());
  EXPECT_EQ(classRevision, kNoClass);
}

// Without a PCI Express capability the function is no root port: its
// offsets 0x04 and 0x08 are Command and Class Code, and nothing is written.
TEST_F(BringUp, PortWithoutPciExpressCapabilityIsRefused) {
  auto& bridge = Attach(nullptr, sim::MakeBridge(29, 0, 0x1C2D, 0x2000));
  bridge.Poke(bench::kPortSlotStatus, 16, 0x0040);  // reads as "present"
  bridge.Poke(sim::pci::Command, 16, 0x0006);
  AddEndpoint(&bridge, 0, 0);

  EXPECT_EQ(ReinitDownstream(0, 29, 0, 1, 4, nullptr), EFI_UNSUPPORTED);
  EXPECT_TRUE(Writes().empty());
}

// The wait for the device: a 16-bit Vendor ID read, then 10 us, up to
// 100000 times. Only the polls and the stalls' starts are kept in the trace.
TEST_F(BringUp, DeviceIsWaitedForUpToOneHundredThousandPolls) {
  struct Case {
    std::optional<uint32_t> silentPolls;
    EFI_STATUS status;
    uint64_t polls;
    uint64_t stalls;
  };
  const Case cases[] = {
      {0, EFI_SUCCESS, 1, 0},
      {5, EFI_SUCCESS, 6, 5},
      {99999, EFI_SUCCESS, 100000, 99999},
      {std::nullopt, EFI_NOT_FOUND, 100000, 100000},
  };
  const uint32_t vendorId = bench::VendorId(Cfg(1, 0, 0));
  machine().trace().set_event_filter([&](const sim::Access& a) {
    return IsStallStart(a) || (a.kind == sim::AccessKind::MmioRead && a.address == vendorId) ||
           a.address == BusNumbers(Cfg(0, kPort, 0)) || a.address == bench::DeviceControl(Cfg(0, kPort, 0));
  });
  for (const Case& c : cases) {
    SCOPED_TRACE(c.polls);
    rootPort().children.clear();
    machine().trace().Clear();
    rootPort().Poke(bench::kPortDeviceControl, 16, 0x2810);  // 128 bytes
    auto& ep = AddEndpoint(&rootPort(), 0, 0, bench::Pcie(3));
    ep.AnswerAfterPolls(c.silentPolls);
    const uint64_t start = machine().now_ns();

    uint32_t classRevision = kNoClass;
    EXPECT_EQ(ReinitDownstream(0, kPort, 0, 1, 4, &classRevision), c.status);

    // The polls: every read up to the first answer, each unanswered one
    // followed by a stall.
    uint64_t polls = 0, stalls = 0;
    bool answered = false;
    for (const auto& a : machine().trace().events()) {
      if (answered) break;
      if (IsStallStart(a)) ++stalls;
      if (a.address == vendorId) {
        ++polls;
        answered = a.value != 0xFFFF;
      }
    }
    EXPECT_EQ(polls, c.polls);
    EXPECT_EQ(stalls, c.stalls);
    EXPECT_GE(machine().now_ns() - start, c.stalls * 10'000);
    EXPECT_EQ(classRevision, c.status == EFI_SUCCESS ? 0x02000000u : kNoClass);
    // Either way: bus numbers gone, latency timer kept, the root port at
    // the chain's size (its own 512 bytes when nothing answered).
    EXPECT_EQ(rootPort().Peek(bench::kBusNumbers, 32), uint32_t{kLatencyTimer} << 24);
    EXPECT_EQ(MaxPayloadOf(rootPort()), 2u);
    if (c.status != EFI_SUCCESS) {
      EXPECT_EQ(MaxPayloadOf(ep), 0u);  // never written
      EXPECT_EQ(ep.vendor_id_reads(), 100000u);
    }
  }
}

// The dispatcher runs type-1 entries through the handler form, which reads
// the payload's bytes 0..4, and turns only EFI_NOT_FOUND into success.
// With the window at 0xF8000000 bus 0x80 would lie at 4 GiB and above, and
// its addresses would wrap to physical address 0: the bus is nowhere, so the
// device is waited for in vain and nothing below the window is accessed.
class BringUpHighWindow : public bench::PcieBench {
 protected:
  static sim::BoardConfig HighWindow() {
    sim::BoardConfig config;
    config.pciExpressBase = 0xF8000000u;
    return config;
  }
  BringUpHighWindow() : PcieBench(HighWindow()) {}
};

TEST_F(BringUpHighWindow, SecondaryBusPastTheTopOfTheAddressSpaceIsNeverAccessed) {
  constexpr uint32_t kPortBase = 0xF8000000u | (uint32_t{kPort} << 15);
  EXPECT_EQ(ReinitDownstream(0, kPort, 0, 0x80, 0x80, nullptr), EFI_NOT_FOUND);
  for (const auto& a : bench::HardwareAccesses(machine().trace())) {
    if (a.kind == sim::AccessKind::IoRead) continue;
    EXPECT_GE(a.address, 0xF8000000u) << std::hex << a.address;
  }
  // The port's own registers are in the window: bus numbers set and removed.
  const auto writes = Writes();
  ASSERT_FALSE(writes.empty());
  EXPECT_EQ(writes.front(), Write(32, kPortBase + bench::kBusNumbers, 0x00808000u));
  EXPECT_EQ(rootPort().Peek(bench::kBusNumbers, 32), 0u);
}

TEST_F(BringUp, DispatcherRunsTypeOneEntries) {
  SKIP_IN_HARDENED_MODULE();
  AddEndpoint(&rootPort(), 0, 0);
  auto empty = bench::Pcie(2);
  empty.pcie.presenceDetect = false;
  AddRootPort(empty, /*function=*/1);
  auto& bridge = Attach(nullptr, sim::MakeBridge(29, 0, 0x1C2D, 0x2000));  // no PCI Express capability
  bridge.Poke(bench::kPortSlotStatus, 16, 0x0040);
  sim::ScriptWriter script(machine(), bench::kTable);
  script.DownstreamInit(0, kPort, 0, 1, 4).DownstreamInit(0, kPort, 1, 5, 5).DownstreamInit(0, 29, 0, 6, 6).Write();

  EXPECT_EQ(Invoke(), EFI_SUCCESS);
  EXPECT_EQ(rootPort().retrains(), 1u);
  const uint32_t payload = bench::kTable + script.entry_offsets()[0] + 8;
  std::vector<uint32_t> payloadReads;
  for (const auto& a : machine().trace().events()) {
    if (a.kind == sim::AccessKind::MemRead && a.address >= payload && a.address < payload + 8) {
      EXPECT_EQ(a.width, 8u);
      payloadReads.push_back(a.address - payload);
    }
  }
  EXPECT_EQ(payloadReads, (std::vector<uint32_t>{0, 1, 2, 3, 4}));
  EXPECT_EQ(NextOffset(), 24u);

  machine().trace().Clear();
  EXPECT_EQ(Invoke(), EFI_SUCCESS);  // empty slot
  EXPECT_TRUE(Writes().empty());
  EXPECT_EQ(NextOffset(), 40u);

  EXPECT_EQ(Invoke(), EFI_UNSUPPORTED);
  EXPECT_TRUE(Writes().empty());
  EXPECT_EQ(NextOffset(), 8u);
}

}  // namespace
