// PCI configuration addressing through the Enhanced Configuration Access
// Mechanism (ECAM) window. The legacy 0xCF8/0xCFC mechanism is never used.
#ifndef RESUME_HW_CONFIG_ADDRESS_H_
#define RESUME_HW_CONFIG_ADDRESS_H_

#include <stdint.h>

#include "include/ChipsetRegisters.h"
#include "include/PciRegisters.h"

// Fixed physical address at which the platform decodes the configuration
// window before the host bridge's window register is consulted. A firmware
// build for another platform sets it at build time.
#ifndef BOOTSTRAP_PCI_EXPRESS_BASE
#define BOOTSTRAP_PCI_EXPRESS_BASE 0xF8000000u
#endif
enum : uint32_t { BootstrapPciExpressBase = BOOTSTRAP_PCI_EXPRESS_BASE };

// ECAM layout of a configuration address within the window.
enum : uint32_t {
  PciExpressBusShift = 20,
  PciExpressDeviceShift = 15,
  PciExpressFunctionShift = 12,
  PciExpressDeviceMask = 0x1F,   // 5 bits of device number
  PciExpressFunctionMask = 0x7,  // 3 bits of function number
  PciExpressFunctionSpaceSize = 0x1000,
  PciExpressMaxBuses = 256,
};

// Where PciExpressAddress puts a function that no window can reach: one
// whose address would pass the top of the 32-bit address space (and, in the
// hardened build, one on a bus beyond those the window decodes). The top
// 4 KiB hold the processor's reset vector, which every x86 platform decodes
// to its boot flash, so no configuration window reaches this page. The
// configuration accesses below read all ones here, as from a function that
// does not answer, and drop writes: nothing is accessed.
enum : uint32_t { PciExpressNowhere = 0xFFFFF000u };

// A function's Routing ID, the number PCI Express routes configuration
// requests by: bus in bits 15:8, device in 7:3, function in 2:0. Shifted up
// by 12 it is the function's offset in the ECAM window. Device and Function
// are taken to their 5 and 3 bits, so that no number spills into the bus
// field.
enum : uint32_t {
  PciRoutingIdBusShift = 8,
  PciRoutingIdDeviceShift = 3,
  PciRoutingIdWindowShift = PciExpressFunctionShift,
};
constexpr uint32_t PciRoutingId(uint8_t Bus, uint8_t Device, uint8_t Function) {
  return ((uint32_t)Bus << PciRoutingIdBusShift) |
         (((uint32_t)Device & PciExpressDeviceMask) << PciRoutingIdDeviceShift) |
         ((uint32_t)Function & PciExpressFunctionMask);
}
inline uint8_t PciRoutingIdBus(uint32_t RoutingId) { return (uint8_t)(RoutingId >> PciRoutingIdBusShift); }
inline uint8_t PciRoutingIdFunction(uint32_t RoutingId) { return (uint8_t)(RoutingId & PciExpressFunctionMask); }

// The last bus a bridge with these numbers routes: a subordinate bus below
// the secondary one leaves the bridge routing its secondary bus alone.
inline uint8_t PciLastRoutedBus(uint8_t Secondary, uint8_t Subordinate) {
  return Subordinate > Secondary ? Subordinate : Secondary;
}

enum : uint32_t { LpcBridgeRoutingId = PciRoutingId(LpcBridgeBus, LpcBridgeDevice, LpcBridgeFunction) };

// Offsets of the LPC bridge's registers within the bootstrap window, in
// ECAM layout.
enum : uint32_t {
  BootstrapLpcBridge = LpcBridgeRoutingId << PciRoutingIdWindowShift,
  BootstrapLpcDeviceIdOffset = BootstrapLpcBridge + PciDeviceIdOffset,
  BootstrapLpcAcpiBaseOffset = BootstrapLpcBridge + LpcAcpiBaseOffset,
};

uint16_t BootstrapPciRead16(uint32_t Offset);
uint32_t BootstrapPciRead32(uint32_t Offset);

// Reads the window base from the host bridge (one 32-bit read) and returns
// the configuration address of the function's register 0; the caller adds
// the register's offset and makes the access at its width with the
// configuration accesses below. A function that no window can reach gets
// PciExpressNowhere, where every offset stays in the page that reads all
// ones.
uint32_t PciExpressAddress(uint32_t RoutingId);

// Buses the window described by host bridge register 0x60 decodes (the
// reserved length is trusted for no more than the smallest window).
uint32_t PciExpressWindowBuses(uint32_t HostBridgeWindow);

// Configuration register accesses at an address from PciExpressAddress: the
// single accesses and read-modify-writes of hw/RegisterAccess.h, except that
// in the PciExpressNowhere page a read returns all ones and nothing is
// written.
uint8_t PciRead8(uint32_t Address);
uint16_t PciRead16(uint32_t Address);
uint32_t PciRead32(uint32_t Address);
void PciWrite8(uint32_t Address, uint8_t Value);
void PciWrite32(uint32_t Address, uint32_t Value);
void PciOr8(uint32_t Address, uint8_t OrData);
void PciOr16(uint32_t Address, uint16_t OrData);
void PciOr32(uint32_t Address, uint32_t OrData);
void PciAnd8(uint32_t Address, uint8_t AndData);
void PciAnd16(uint32_t Address, uint16_t AndData);
void PciAnd32(uint32_t Address, uint32_t AndData);
void PciAndThenOr8(uint32_t Address, uint8_t AndData, uint8_t OrData);
void PciAndThenOr16(uint32_t Address, uint16_t AndData, uint16_t OrData);
void PciAndThenOr32(uint32_t Address, uint32_t AndData, uint32_t OrData);

#endif  // RESUME_HW_CONFIG_ADDRESS_H_
