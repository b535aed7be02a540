/*
 * Steps a caller-owned cursor through the devices and functions of one bus, reading configuration
 * space as it goes. PciScanStart must come first; each successful advance then leaves the cursor
 * on a function for the capability and address helpers to use. Device presence is tested on
 * function 0 alone.
 */
#include "pcie/PciScan.h"

#include "hw/ConfigAddress.h"
#include "hw/RegisterAccess.h"

namespace {

// MaxDevice clamped to PciMaxDevice, so that a scan ends whatever the
// caller passes.
uint8_t PciLastDevice(uint8_t MaxDevice) { return MaxDevice < PciMaxDevice ? MaxDevice : (uint8_t)PciMaxDevice; }

}  // namespace

uint32_t PciFunctionBase(uint32_t RoutingId, uint32_t Function0Base) {
  if (PciRoutingIdFunction(RoutingId) == 0) {
    return Function0Base;
  }
  return PciExpressAddress(RoutingId);
}

bool IsPciToPciBridge(uint32_t FunctionBase) {
  if (PciRead8(FunctionBase + PciBaseClassOffset) != PciBaseClassBridge) {
    return false;
  }
  return (PciRead8(FunctionBase + PciHeaderTypeOffset) & PciHeaderLayoutMask) == PciHeaderLayoutBridge;
}

void PciScanStart(PciBusScan& Scan, uint8_t Bus, uint8_t MaxDevice) {
  Scan.Function0Base = 0;
  Scan.RoutingId = PciRoutingId(Bus, 0, 0);
  Scan.Bus = Bus;
  Scan.LastFunction = 0;
  Scan.NextDevice = 0;
  Scan.LastDevice = PciLastDevice(MaxDevice);
}

// NextDevice alone decides where the search resumes, so a caller may move RoutingId between calls,
// as EnableDeviceClockPm does.
bool PciScanNextDevice(PciBusScan& Scan) {
  while (Scan.NextDevice <= Scan.LastDevice) {
    const uint32_t RoutingId = PciRoutingId(Scan.Bus, Scan.NextDevice++, 0);
    const uint32_t Function0Base = PciExpressAddress(RoutingId);
    if (PciRead16(Function0Base + PciVendorIdOffset) == PciVendorIdNone) {
      continue;
    }
    Scan.Function0Base = Function0Base;
    Scan.RoutingId = RoutingId;
    Scan.LastFunction =
        (PciRead8(Function0Base + PciHeaderTypeOffset) & PciHeaderMultiFunction) != 0 ? PciMaxFunction : 0;
    return true;
  }
  return false;
}

bool PciScanNextFunction(PciBusScan& Scan) {
  // After PciScanStart both sides are 0, so the first call falls through to the device search.
  // With LastFunction 7, functions 1 to 7 follow without a presence check.
  if (PciRoutingIdFunction(Scan.RoutingId) < Scan.LastFunction) {
    ++Scan.RoutingId;
    return true;
  }
  return PciScanNextDevice(Scan);
}

uint8_t PciScanPciExpressCapability(const PciBusScan& Scan) {
  return FindCapability(Scan.RoutingId, PciExpressCapabilityId);
}

uint32_t PciScanFunctionBase(const PciBusScan& Scan) { return PciFunctionBase(Scan.RoutingId, Scan.Function0Base); }
