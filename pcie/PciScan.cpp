#include "pcie/PciScan.h"

#include "hw/ConfigAddress.h"
#include "hw/RegisterAccess.h"

uint8_t PciLastDevice(uint8_t MaxDevice) { return MaxDevice < PciMaxDevice ? MaxDevice : (uint8_t)PciMaxDevice; }

uint8_t PciLastFunction(uint32_t Function0Base) {
  if (PciRead16(Function0Base + PciVendorIdOffset) == PciVendorIdNone) {
    return PciDeviceAbsent;
  }
  if ((PciRead8(Function0Base + PciHeaderTypeOffset) & PciHeaderMultiFunction) != 0) {
    return PciMaxFunction;
  }
  return 0;
}

uint32_t PciFunctionBase(uint8_t Bus, uint8_t Device, uint8_t Function, uint32_t Function0Base) {
  if (Function == 0) {
    return Function0Base;
  }
  return PciExpressAddress(Bus, Device, Function, 0);
}

bool IsPciToPciBridge(uint32_t FunctionBase) {
  if (PciRead8(FunctionBase + PciBaseClassOffset) != PciBaseClassBridge) {
    return false;
  }
  return (PciRead8(FunctionBase + PciHeaderTypeOffset) & PciHeaderLayoutMask) == PciHeaderLayoutBridge;
}
