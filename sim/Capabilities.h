// Capability structures of a simulated PCI function: the standard list in
// the first 256 bytes of configuration space and the extended list from
// offset 0x100, placed at offsets the board chooses, each register declared
// with the write behaviour the PCI Express Base Specification gives it.
//
// Three layers, usable on any PciFunction (also a derived model with
// behaviour):
//
//   1. Add...Capability(f, offset, ...)  writes one capability's registers
//      (header with next pointer 0) and declares their masks. Nothing is
//      linked.
//   2. LinkCapabilities(f, {a, b, c}) / LinkExtendedCapabilities(f, {...})
//      chain placed capabilities in the order given: Capabilities Pointer
//      (0x34, or 0x14 in a CardBus header) -> a -> b -> c -> 0. The extended
//      list is always entered at 0x100, so its first offset should be 0x100.
//      Malformed lists are made on purpose with the raw setters
//      SetCapabilitiesPointer / SetNextCapability / SetExtendedCapabilityHeader:
//      any byte (low bits set, cycles, pointers to nothing), any ID (0xFF,
//      0xFFFF), capabilities left unlinked.
//   3. Apply...Masks(f, offset) declares the masks of one capability on the
//      register contents the function already holds, without changing them
//      (for a function filled from a configuration-space dump).
//      ApplyKnownCapabilityMasks(f) walks both lists and does this for every
//      capability it knows.
//
// Register contents can be changed afterwards with PciFunction::Poke (for
// example Presence Detect State on a hot-plug event); the masks stay.
//
// Convenience: MakeRootPort, MakeSwitchUpstreamPort, MakeSwitchDownstreamPort
// and MakePcieEndpoint build a function with a typical capability set in one
// call; AddTypicalCapabilities gives the same set to a function the caller
// constructed. The layout they use:
//
//   downstream ports (root port, switch downstream port):
//     0x40 PCI Express -> 0x80 MSI -> 0xA0 Power Management
//   upstream side (endpoint, switch upstream port):
//     0x40 Power Management -> 0x50 MSI -> 0x70 PCI Express
//   extended list, every type (entries left out when switched off):
//     0x100 Advanced Error Reporting -> 0x140 Virtual Channel
//       -> 0x180 Latency Tolerance Reporting -> 0x200 L1 PM Substates
#ifndef SIM_CAPABILITIES_H_
#define SIM_CAPABILITIES_H_

#include <cstdint>
#include <initializer_list>
#include <memory>
#include <optional>

#include "sim/PciFunction.h"
#include "sim/RegisterTable.h"

namespace sim {

// Capability IDs (PCI Code and ID Assignment Specification).
namespace capid {
constexpr uint8_t PowerManagement = 0x01;
constexpr uint8_t Msi = 0x05;
constexpr uint8_t VendorSpecific = 0x09;
constexpr uint8_t SubsystemVendor = 0x0D;
constexpr uint8_t PciExpress = 0x10;
constexpr uint8_t MsiX = 0x11;

constexpr uint16_t AdvancedErrorReporting = 0x0001;
constexpr uint16_t VirtualChannel = 0x0002;
constexpr uint16_t LatencyToleranceReporting = 0x0018;
constexpr uint16_t L1PmSubstates = 0x001E;
}  // namespace capid

// PCI Express capability registers, relative to the capability.
namespace pcie {
constexpr uint16_t CapabilitiesRegister = 0x02;
constexpr uint16_t DeviceCapabilities = 0x04;
constexpr uint16_t DeviceControl = 0x08;
constexpr uint16_t DeviceStatus = 0x0A;
constexpr uint16_t LinkCapabilities = 0x0C;
constexpr uint16_t LinkControl = 0x10;
constexpr uint16_t LinkStatus = 0x12;
constexpr uint16_t SlotCapabilities = 0x14;
constexpr uint16_t SlotControl = 0x18;
constexpr uint16_t SlotStatus = 0x1A;
constexpr uint16_t RootControl = 0x1C;
constexpr uint16_t RootCapabilities = 0x1E;
constexpr uint16_t RootStatus = 0x20;
constexpr uint16_t DeviceCapabilities2 = 0x24;
constexpr uint16_t DeviceControl2 = 0x28;
constexpr uint16_t DeviceStatus2 = 0x2A;
constexpr uint16_t LinkCapabilities2 = 0x2C;
constexpr uint16_t LinkControl2 = 0x30;
constexpr uint16_t LinkStatus2 = 0x32;
constexpr uint16_t SlotCapabilities2 = 0x34;
constexpr uint16_t SlotControl2 = 0x38;
constexpr uint16_t SlotStatus2 = 0x3A;
constexpr uint16_t CapabilitySize = 0x3C;  // version 2 structure
}  // namespace pcie

// The chipset's root ports hold their PCI Express capability right after
// the header: a resume reads their Slot Status at that fixed place.
namespace rootport {
constexpr uint8_t PciExpressCapability = pci::FirstCapability;
constexpr uint16_t SlotStatus = PciExpressCapability + pcie::SlotStatus;
}  // namespace rootport

// Power management capability registers, relative to the capability.
namespace pm {
constexpr uint16_t Capabilities = 0x02;
constexpr uint16_t ControlStatus = 0x04;
}  // namespace pm

// Extended capability registers, relative to the capability.
namespace vc {
constexpr uint16_t PortCapability1 = 0x04;
constexpr uint16_t PortCapability2 = 0x08;
constexpr uint16_t PortControl = 0x0C;
constexpr uint16_t PortStatus = 0x0E;
constexpr uint16_t Resource0Capability = 0x10;
constexpr uint16_t Resource0Control = 0x14;  // bits 7:0 TC/VC Map
constexpr uint16_t Resource0Status = 0x1A;
constexpr uint16_t ResourceStride = 0x0C;
// Within each VC resource.
constexpr uint16_t ResourceCapability = 0x00;
constexpr uint16_t ResourceControl = 0x04;
constexpr uint16_t ResourceStatus = 0x0A;
}  // namespace vc
namespace ltr {
constexpr uint16_t MaxSnoopLatency = 0x04;
constexpr uint16_t MaxNoSnoopLatency = 0x06;
}  // namespace ltr
namespace l1ss {
constexpr uint16_t Capabilities = 0x04;
constexpr uint16_t Control1 = 0x08;
constexpr uint16_t Control2 = 0x0C;
constexpr uint16_t Status = 0x10;
// Every substate and L1 PM Substates itself (bits 4:0).
constexpr uint32_t AllSubstates =
    cap::PciPmL12.Mask() | cap::PciPmL11.Mask() | cap::AspmL12.Mask() | cap::AspmL11.Mask() | cap::L1PmSubstates.Mask();
}  // namespace l1ss

// Device/Port Type, PCI Express Capabilities register bits 7:4.
enum class PortType : uint8_t {
  Endpoint = 0x0,
  LegacyEndpoint = 0x1,
  RootPort = 0x4,
  SwitchUpstream = 0x5,
  SwitchDownstream = 0x6,
  PcieToPciBridge = 0x7,
  PciToPcieBridge = 0x8,
  RootComplexIntegratedEndpoint = 0x9,
  RootComplexEventCollector = 0xA,
};

// Ports on the downstream end of a link: they own the link's training and,
// where implemented, the slot.
bool IsDownstreamPort(PortType type);

// The fields of the PCI Express capability that the module's decisions
// depend on. Everything not listed reads 0 (or a fixed typical value).
struct PcieCapabilityConfig {
  PortType portType = PortType::Endpoint;
  // Device Capabilities.
  uint8_t maxPayloadSupported = 1;      // bits 2:0, 1 = 256 bytes
  uint8_t l0sAcceptableLatency = 7;     // bits 8:6, 7 = no limit
  uint8_t l1AcceptableLatency = 7;      // bits 11:9, 7 = no limit
  bool roleBasedErrorReporting = true;  // bit 15
  bool functionLevelReset = false;      // bit 28
  // Link Capabilities.
  uint8_t maxLinkSpeed = 1;           // bits 3:0
  uint8_t maxLinkWidth = 1;           // bits 9:4
  uint8_t aspmSupport = 3;            // bits 11:10: bit 0 L0s, bit 1 L1
  uint8_t l0sExitLatency = 0;         // bits 14:12
  uint8_t l1ExitLatency = 0;          // bits 17:15
  bool clockPowerManagement = false;  // bit 18
  uint8_t portNumber = 0;             // bits 31:24
  // Link Status.
  bool slotClockConfiguration = true;  // bit 12
  bool linkActive = true;              // bit 13 (downstream ports report it)
  // Slot (downstream ports only; PCI Express Capabilities bit 8).
  std::optional<bool> slotImplemented;  // default: true for downstream ports
  bool hotPlugCapable = false;          // Slot Capabilities bit 6
  uint16_t physicalSlotNumber = 0;      // Slot Capabilities bits 31:19
  bool presenceDetect = true;           // Slot Status bit 6
  // Device Capabilities 2.
  bool ltrSupported = false;  // bit 11
  uint8_t obffSupported = 0;  // bits 19:18: bit 0 message, bit 1 WAKE#
};

struct PowerManagementConfig {
  uint16_t capabilities = 0xC803;  // PMC: version 3, PME from D0, D3hot, D3cold
  bool noSoftReset = true;         // PMCSR bit 3
};

struct VirtualChannelConfig {
  uint8_t extendedVcCount = 0;  // VCs beyond VC0, 0..7
};

struct LtrConfig {
  uint16_t maxSnoopLatency = 0;
  uint16_t maxNoSnoopLatency = 0;
};

struct L1PmSubstatesConfig {
  uint32_t supported = l1ss::AllSubstates;  // Capabilities bits 5:0
  uint8_t commonModeRestoreTime = 0;        // bits 15:8, microseconds
  uint8_t tPowerOnScale = 0;                // bits 17:16: 2, 10, 100 us
  uint8_t tPowerOnValue = 0;                // bits 23:19
};

// --- 1. placing capabilities (header next pointer 0, nothing linked) --------

// A header only (ID, next 0); the body is left as it is. For IDs with no
// modelled registers (MSI, MSI-X, vendor-specific, 0xFF...).
void AddCapability(PciFunction& f, uint8_t offset, uint8_t id);
void AddPciExpressCapability(PciFunction& f, uint8_t offset, const PcieCapabilityConfig& config);
void AddPowerManagementCapability(PciFunction& f, uint8_t offset, const PowerManagementConfig& config = {});

void AddExtendedCapability(PciFunction& f, uint16_t offset, uint16_t id, uint8_t version = 1);
void AddVirtualChannelCapability(PciFunction& f, uint16_t offset, const VirtualChannelConfig& config = {});
void AddLtrCapability(PciFunction& f, uint16_t offset, const LtrConfig& config = {});
// Control 1 field masks depend on the port type: call after the PCI Express
// capability is placed and linked.
void AddL1PmSubstatesCapability(PciFunction& f, uint16_t offset, const L1PmSubstatesConfig& config = {});

// --- 2. linking ---------------------------------------------------------------

// Capabilities Pointer -> offsets[0] -> ... -> 0, and Status bit 4. An empty
// list clears both.
void LinkCapabilities(PciFunction& f, std::initializer_list<uint8_t> offsets);
// Next offsets of the extended headers at offsets, in order, the last one 0.
// IDs and versions stay.
void LinkExtendedCapabilities(PciFunction& f, std::initializer_list<uint16_t> offsets);

// Raw bytes, for malformed lists. The pointer register is the one of the
// function's header layout (0x14 for CardBus, 0x34 otherwise).
void SetCapabilitiesPointer(PciFunction& f, uint8_t pointer);
void SetNextCapability(PciFunction& f, uint8_t offset, uint8_t next);
// The whole 32-bit header: ID, version and next offset as given (next is
// the 12-bit field, stored unshifted in bits 31:20).
void SetExtendedCapabilityHeader(PciFunction& f, uint16_t offset, uint16_t id, uint8_t version, uint16_t next);

// --- 3. masks on existing contents --------------------------------------------

void ApplyPciExpressCapabilityMasks(PciFunction& f, uint8_t offset);
void ApplyPowerManagementCapabilityMasks(PciFunction& f, uint8_t offset);
void ApplyVirtualChannelCapabilityMasks(PciFunction& f, uint16_t offset);
void ApplyLtrCapabilityMasks(PciFunction& f, uint16_t offset);
void ApplyL1PmSubstatesCapabilityMasks(PciFunction& f, uint16_t offset);
// The masks of every register of a table whose rules all apply to any
// function (the header, the root port's private registers), at `base`.
void ApplyRegisterMasks(PciFunction& f, uint16_t base, const RegisterTable& table);
// Walks both lists of f (ending at cycles) and applies the masks above to
// every capability of a modelled ID.
void ApplyKnownCapabilityMasks(PciFunction& f);

// The Device/Port Type of f's PCI Express capability, found by walking its
// standard list on the host side; empty when it has none.
std::optional<PortType> FindPortType(const PciFunction& f);
// Offset of f's PCI Express capability, found the same way.
std::optional<uint8_t> FindPciExpressCapability(const PciFunction& f);

// --- convenience --------------------------------------------------------------

// One function with the typical set (layout at the top of this file).
struct PcieFunctionConfig {
  PcieCapabilityConfig pcie;  // portType is set by the Make... function
  bool virtualChannel = true;
  bool ltrCapability = false;  // the LTR extended capability; also sets pcie.ltrSupported
  LtrConfig ltr;
  bool l1PmSubstates = false;
  L1PmSubstatesConfig l1ss;
};

// Gives f the typical set for its port type (config.pcie.portType).
void AddTypicalCapabilities(PciFunction& f, const PcieFunctionConfig& config);

std::unique_ptr<PciFunction> MakeRootPort(uint8_t device, uint8_t function, uint16_t vendorId, uint16_t deviceId,
                                          PcieFunctionConfig config = {});
std::unique_ptr<PciFunction> MakeSwitchUpstreamPort(uint8_t device, uint8_t function, uint16_t vendorId,
                                                    uint16_t deviceId, PcieFunctionConfig config = {});
std::unique_ptr<PciFunction> MakeSwitchDownstreamPort(uint8_t device, uint8_t function, uint16_t vendorId,
                                                      uint16_t deviceId, PcieFunctionConfig config = {});
std::unique_ptr<PciFunction> MakePcieEndpoint(uint8_t device, uint8_t function, uint16_t vendorId, uint16_t deviceId,
                                              uint32_t classCode, PcieFunctionConfig config = {});

}  // namespace sim

#endif  // SIM_CAPABILITIES_H_
