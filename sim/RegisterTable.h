// Registers as data: one description per register (offset, width, name,
// the fields a report decodes, reset value and write behaviour), in the
// manner of an emulator's register tables. The simulator's capability
// builders declare their masks from these tables, and the replay tool names
// and decodes registers from the same ones.
//
// These facts are written down here independently of the module's own
// register constants, so that the simulator stays a separate check of the
// module: nothing in this file comes from the module's headers.
//
// Write behaviour per register is a list of rules. Each rule holds for a
// kind of function (always, downstream ports only, where a capability bit
// is set, ...); the masks of all rules that hold are combined. A register
// with no rules is named only: the simulator leaves its masks alone.
#ifndef SIM_REGISTER_TABLE_H_
#define SIM_REGISTER_TABLE_H_

#include <cstdint>
#include <string>
#include <utility>
#include <vector>

namespace sim {

// How a report shows a field's value.
enum class FieldCoding : uint8_t { Number, Flag, Aspm, Payload, ObffEnable, TPowerOnScale, LtrScale };

// A field of a register: `bits` bits up from bit `shift`.
struct Field {
  unsigned shift;
  unsigned bits;
  // The field's bits in the register.
  constexpr uint32_t Mask() const { return (bits >= 32 ? 0xFFFFFFFFu : (1u << bits) - 1) << shift; }
  // A value placed in the field; bits beyond the field's width are dropped.
  constexpr uint32_t Place(uint32_t value) const { return (value << shift) & Mask(); }
  // The largest value the field holds.
  constexpr uint32_t Max() const { return Mask() >> shift; }
  // The field's value in a register value.
  constexpr uint32_t Of(uint32_t registerValue) const { return (registerValue & Mask()) >> shift; }
};

struct FieldDesc {
  constexpr FieldDesc(const char* name_, Field field, FieldCoding coding_)
      : name(name_), shift(field.shift), bits(field.bits), coding(coding_) {}
  const char* name;
  unsigned shift;
  unsigned bits;
  FieldCoding coding;
};

// The kinds of function a write-behaviour rule applies to.
enum class When : uint8_t {
  Always,
  DownstreamPort,       // root port, switch downstream port, PCI-to-PCI Express bridge
  NotSwitchOrRootPort,  // neither a switch port nor a root port (Read Completion Boundary is fixed there)
  UpstreamClockPm,      // not a downstream port, Link Capabilities reports Clock Power Management
  PcieToPciBridge,      // Device/Port Type PCI Express to PCI bridge
  FunctionLevelReset,   // not a downstream port, Device Capabilities reports FLR
  SlotImplemented,      // downstream port with Slot Implemented set
  RootPort,             // root port or root complex event collector
  AriForwarding,        // Device Capabilities 2 reports ARI Forwarding
  // Not a switch port, and Device Capabilities 2 reports Completion Timeout
  // Ranges (Completion Timeout Disable): a switch issues no requests of its
  // own to time out, and a function without the ability hardwires the field.
  CompletionTimeoutRanges,
  CompletionTimeoutDisable,
  // Device Capabilities 2 reports the LTR mechanism (OBFF signalling), and
  // the function controls its link: a downstream port, or function 0 of
  // the device on an Upstream Port. The other functions of a multi-function
  // device keep the enable RsvdP, function 0's acting for all of them.
  LtrMechanism,
  Obff,
  ExtendedVc,                // a VC resource other than VC0
  SupportedSubstates,        // the L1 PM Substates enables whose substate is supported (mask & Capabilities)
  L12,                       // PCI-PM or ASPM L1.2 supported
  DownstreamL12,             // downstream port supporting PCI-PM or ASPM L1.2
  AspmL12,                   // ASPM L1.2 supported
  DownstreamLinkActivation,  // downstream port supporting link activation
};

struct MaskRule {
  MaskRule(When when_, uint32_t readWrite_ = 0, uint32_t writeOneToClear_ = 0, uint32_t selfClearing_ = 0)
      : when(when_), readWrite(readWrite_), writeOneToClear(writeOneToClear_), selfClearing(selfClearing_) {}
  When when;
  uint32_t readWrite;
  uint32_t writeOneToClear;
  uint32_t selfClearing;  // a write of 1 acts; the bit always reads 0
};

struct RegisterDesc {
  RegisterDesc(uint16_t offset_, unsigned widthBits_, std::string name_, std::vector<FieldDesc> fields_ = {},
               uint32_t reset_ = 0, std::vector<MaskRule> masks_ = {}, bool latency_ = false)
      : offset(offset_),
        widthBits(widthBits_),
        name(std::move(name_)),
        fields(std::move(fields_)),
        reset(reset_),
        masks(std::move(masks_)),
        latency(latency_) {}
  uint16_t offset;  // from the start of its block (header, capability, register window)
  unsigned widthBits;
  std::string name;
  std::vector<FieldDesc> fields;  // the fields a report decodes, in report order
  uint32_t reset;                 // value a builder places where it has no other
  std::vector<MaskRule> masks;    // empty: named only
  bool latency;                   // a 16-bit LTR latency encoding
};

using RegisterTable = std::vector<RegisterDesc>;

// The register of a table at `offset` (relative to the table's block); null
// when none starts there.
const RegisterDesc* FindRegister(const RegisterTable& table, uint16_t offset);
// The register of a table that holds the byte at `offset`; null when none.
const RegisterDesc* RegisterHolding(const RegisterTable& table, uint32_t offset);

// --- configuration windows ----------------------------------------------------
// Where an access into a memory-mapped configuration window lands: the
// offset from the window's base holds bus 27:20, device 19:15, function
// 14:12 and the register 11:0.
namespace ecam {
constexpr Field Bus{20, 8};
constexpr Field Device{15, 5};
constexpr Field Function{12, 3};
constexpr Field Register{0, 12};
constexpr uint32_t BytesPerBus = 1u << Bus.shift;
// The offset into a window of a function's register.
constexpr uint32_t Offset(uint8_t bus, uint8_t device, uint8_t function, uint16_t reg) {
  return Bus.Place(bus) | Device.Place(device) | Function.Place(function) | Register.Place(reg);
}
}  // namespace ecam

// --- the chipset's bridges on bus 0 -----------------------------------------------
// Host bridge 00:00.0: the register that places the configuration window.
namespace hostbridge {
constexpr uint8_t Device = 0;
constexpr uint8_t Function = 0;
constexpr uint16_t PciExpressWindow = 0x60;
constexpr Field WindowEnable{0, 1};
constexpr Field WindowLength{1, 2};  // 00b 256 MiB, 01b 128 MiB, 10b 64 MiB
constexpr Field WindowBase{26, 6};   // address bits 31:26
}  // namespace hostbridge

// LPC bridge 00:1f.0: the I/O bases of the ACPI and GPIO blocks and the base
// of the chipset register block.
namespace lpcbridge {
constexpr uint8_t Device = 31;
constexpr uint8_t Function = 0;
constexpr uint16_t AcpiBase = 0x40;
constexpr uint16_t GpioBase = 0x48;
constexpr uint16_t RootComplexBase = 0xF0;
// The I/O base registers: bit 0 reads 1 (I/O space); the base is decoded
// from bits 15:2 and software sets bits 15:7.
constexpr Field IoSpaceIndicator{0, 1};
constexpr Field IoBaseDecoded{2, 14};
constexpr Field IoBaseWritable{7, 9};
// The register block base: enable in bit 0, address bits 31:14.
constexpr Field BlockEnable{0, 1};
constexpr Field BlockBase{14, 18};
}  // namespace lpcbridge

// --- register fields ------------------------------------------------------------
// The fields of the capability registers, one namespace per register. The
// tables below decode them in reports and the capability builders compose
// register values from them.

namespace pci {
// Type 1 header bus numbers, read as one dword from PrimaryBus.
namespace busnumbers {
constexpr Field Primary{0, 8};
constexpr Field Secondary{8, 8};
constexpr Field Subordinate{16, 8};
constexpr Field SecondaryLatencyTimer{24, 8};
}  // namespace busnumbers
}  // namespace pci

// Extended capability header: ID 15:0, version 19:16, next offset 31:20.
namespace extcap {
constexpr Field Id{0, 16};
constexpr Field Version{16, 4};
constexpr Field Next{20, 12};
}  // namespace extcap

namespace pcie {
namespace caps {  // PCI Express Capabilities
constexpr Field Version{0, 4};
constexpr Field PortType{4, 4};
constexpr Field SlotImplemented{8, 1};
}  // namespace caps
namespace devcap {  // Device Capabilities
constexpr Field MaxPayloadSupported{0, 3};
constexpr Field L0sAcceptableLatency{6, 3};
constexpr Field L1AcceptableLatency{9, 3};
constexpr Field RoleBasedErrorReporting{15, 1};
constexpr Field FunctionLevelReset{28, 1};
}  // namespace devcap
namespace devctl {  // Device Control
constexpr Field RelaxedOrdering{4, 1};
constexpr Field MaxPayloadSize{5, 3};
constexpr Field NoSnoop{11, 1};
constexpr Field MaxReadRequestSize{12, 3};
}  // namespace devctl
namespace linkcap {  // Link Capabilities
constexpr Field MaxLinkSpeed{0, 4};
constexpr Field MaxLinkWidth{4, 6};
constexpr Field AspmSupport{10, 2};
constexpr Field L0sExitLatency{12, 3};
constexpr Field L1ExitLatency{15, 3};
constexpr Field ClockPowerManagement{18, 1};
constexpr Field DllLinkActiveReporting{20, 1};
constexpr Field PortNumber{24, 8};
}  // namespace linkcap
namespace aspm {  // the bits of ASPM Support and ASPM Control
constexpr Field L0s{0, 1};
constexpr Field L1{1, 1};
}  // namespace aspm
namespace linkctl {  // Link Control
constexpr Field AspmControl{0, 2};
constexpr Field LinkDisable{4, 1};
constexpr Field RetrainLink{5, 1};
constexpr Field CommonClock{6, 1};
constexpr Field ExtendedSynch{7, 1};
constexpr Field ClockPm{8, 1};
}  // namespace linkctl
namespace linksta {  // Link Status
constexpr Field CurrentLinkSpeed{0, 4};
constexpr Field NegotiatedLinkWidth{4, 6};
constexpr Field LinkTraining{11, 1};
constexpr Field SlotClock{12, 1};
constexpr Field DllLinkActive{13, 1};
}  // namespace linksta
namespace slotcap {  // Slot Capabilities
constexpr Field HotPlugSurprise{5, 1};
constexpr Field HotPlugCapable{6, 1};
constexpr Field PhysicalSlotNumber{19, 13};
}  // namespace slotcap
namespace slotsta {  // Slot Status
constexpr Field PresenceDetectChanged{3, 1};
constexpr Field PresenceDetectState{6, 1};
}  // namespace slotsta
namespace devcap2 {  // Device Capabilities 2
constexpr Field CompletionTimeoutRanges{0, 4};
constexpr Field CompletionTimeoutDisable{4, 1};
constexpr Field AriForwarding{5, 1};
constexpr Field LtrMechanism{11, 1};
constexpr Field Obff{18, 2};
constexpr Field ObffMessage{18, 1};  // OBFF message signalling
constexpr Field ObffWake{19, 1};     // OBFF WAKE# signalling
}  // namespace devcap2
namespace devctl2 {  // Device Control 2
constexpr Field CompletionTimeoutValue{0, 4};
constexpr Field CompletionTimeoutDisable{4, 1};
constexpr Field AriForwarding{5, 1};
constexpr Field LtrEnable{10, 1};
constexpr Field ObffEnable{13, 2};
// OBFF Enable values: 01b message variation A, 10b variation B, 11b WAKE#.
constexpr uint32_t ObffEnableWake = 3;
}  // namespace devctl2
namespace linkcap2 {  // Link Capabilities 2: bit n+1 for speed n
constexpr Field SupportedLinkSpeeds{1, 7};
}  // namespace linkcap2
namespace linkctl2 {  // Link Control 2
constexpr Field TargetLinkSpeed{0, 4};
}  // namespace linkctl2
}  // namespace pcie

namespace ltr {
namespace latency {  // Max Snoop / Max No-Snoop Latency
constexpr Field Value{0, 10};
constexpr Field Scale{10, 3};
constexpr Field Requirement{15, 1};
}  // namespace latency
}  // namespace ltr

namespace pm {
namespace pmcsr {  // Power Management Control/Status
constexpr Field PowerState{0, 2};
constexpr Field NoSoftReset{3, 1};
constexpr Field PmeEnable{8, 1};
constexpr Field PmeStatus{15, 1};
}  // namespace pmcsr
}  // namespace pm

namespace vc {
namespace portcap1 {  // Port VC Capability 1
constexpr Field ExtendedVcCount{0, 3};
}  // namespace portcap1
namespace resctl {  // VC Resource Control
constexpr Field TcVcMap{0, 8};
constexpr Field VcId{24, 3};
constexpr Field VcEnable{31, 1};
}  // namespace resctl
}  // namespace vc

namespace l1ss {
namespace cap {  // L1 PM Substates Capabilities
constexpr Field PciPmL12{0, 1};
constexpr Field PciPmL11{1, 1};
constexpr Field AspmL12{2, 1};
constexpr Field AspmL11{3, 1};
constexpr Field L1PmSubstates{4, 1};
constexpr Field LinkActivation{5, 1};
constexpr Field Supported{0, 6};  // all of the above
constexpr Field CommonModeRestoreTime{8, 8};
constexpr Field PortTPowerOnScale{16, 2};
constexpr Field PortTPowerOnValue{19, 5};
}  // namespace cap
namespace ctl1 {  // L1 PM Substates Control 1
constexpr Field PciPmL12Enable{0, 1};
constexpr Field PciPmL11Enable{1, 1};
constexpr Field AspmL12Enable{2, 1};
constexpr Field AspmL11Enable{3, 1};
constexpr Field CommonModeRestoreTime{8, 8};
constexpr Field LtrThresholdValue{16, 10};
constexpr Field LtrThresholdScale{29, 3};
}  // namespace ctl1
namespace ctl2 {  // L1 PM Substates Control 2
constexpr Field TPowerOnScale{0, 2};
constexpr Field TPowerOnValue{3, 5};
}  // namespace ctl2
}  // namespace l1ss

// --- PCI configuration header (PCI Local Bus Specification) -----------------
const RegisterTable& PciCommonHeaderRegisters();  // 0x00-0x0F, 0x34, 0x3C, 0x3D
const RegisterTable& PciType0HeaderRegisters();   // the rest of a type 0 (and CardBus, as named) header
const RegisterTable& PciBridgeHeaderRegisters();  // the rest of a type 1 header

// --- standard capabilities (relative to the capability) ---------------------
const RegisterTable& PciExpressCapabilityRegisters();
const RegisterTable& PowerManagementCapabilityRegisters();
const RegisterTable& MsiCapabilityRegisters();
const RegisterTable& MsiXCapabilityRegisters();
const RegisterTable& SubsystemVendorCapabilityRegisters();
const RegisterTable& VendorSpecificCapabilityRegisters();

// --- extended capabilities (relative to the capability) ---------------------
const RegisterTable& AdvancedErrorReportingRegisters();
// The port registers; the VC resources follow at vc::Resource0Capability,
// one VcResourceRegisters() block per VC, vc::ResourceStride apart.
const RegisterTable& VirtualChannelPortRegisters();
const RegisterTable& VcResourceRegisters();
const RegisterTable& LtrCapabilityRegisters();
const RegisterTable& L1PmSubstatesRegisters();

// --- chipset ---------------------------------------------------------------
// Offsets in the chipset register block.
namespace chipset {
constexpr uint32_t RootPortFunctionMap = 0x0404;
constexpr uint32_t SidebandAddress = 0x2330;
constexpr uint32_t SidebandData = 0x2334;
constexpr uint32_t SidebandCommandStatus = 0x2338;
constexpr uint32_t SidebandRouting = 0x233A;
// Function map: root port n's function number in bits 4n+2:4n.
constexpr Field RootPortFunctionField{0, 3};
constexpr unsigned RootPortFunctionStride = 4;
// Command/status fields.
constexpr Field SidebandBusyField{0, 1};
constexpr Field SidebandResultField{1, 2};
constexpr Field SidebandOpcodeField{8, 8};
constexpr uint16_t SidebandStartBusy = SidebandBusyField.Mask();
constexpr uint16_t SidebandResult = SidebandResultField.Mask();
constexpr unsigned SidebandOpcodeShift = SidebandOpcodeField.shift;
}  // namespace chipset
// Offsets in the HD Audio controller's register block.
namespace hda {
constexpr uint32_t ImmediateCommandOutput = 0x60;
constexpr uint32_t ImmediateResponseInput = 0x64;
constexpr uint32_t ImmediateCommandStatus = 0x68;
constexpr Field ImmediateCommandBusyField{0, 1};
constexpr Field ImmediateResultValidField{1, 1};
constexpr uint16_t ImmediateCommandBusy = ImmediateCommandBusyField.Mask();
constexpr uint16_t ImmediateResultValid = ImmediateResultValidField.Mask();
// A codec verb in Immediate Command Output: codec address 31:28, node ID
// 27:20, a 12-bit verb 19:8 and its 8-bit payload 7:0.
namespace verb {
constexpr Field CodecAddress{28, 4};
constexpr Field NodeId{20, 8};
constexpr Field Verb{8, 12};
constexpr Field Payload{0, 8};
}  // namespace verb
}  // namespace hda

// The root port's own registers that a resume programs, by offset in its
// configuration space (a root port only).
const RegisterTable& RootPortPrivateRegisters();
// The chipset register block: the root-port function map and the sideband
// message interface.
const RegisterTable& ChipsetRegisters();
// The HD Audio controller's immediate command interface, by offset in its
// register block.
const RegisterTable& HdaImmediateCommandRegisters();

// LPC bridge Device IDs of the two chipset series.
const std::vector<uint16_t>& ChipsetSeriesADeviceIds();
const std::vector<uint16_t>& ChipsetSeriesBDeviceIds();

// --- register accesses narrower than the register ----------------------------
// The bits of a register an access of widthBits at byteOffset within it
// reads, shifted down; bits beyond the register read 0.
uint32_t ExtractBytes(uint32_t registerValue, uint32_t byteOffset, unsigned widthBits);
// The register's value after such an access writes `value`: only the bytes
// the access covers change.
uint32_t MergeBytes(uint32_t registerValue, uint32_t byteOffset, unsigned widthBits, uint32_t value);
// The register bits such an access covers.
uint32_t AccessMask(uint32_t byteOffset, unsigned widthBits);

// An LTR latency (value times 32^scale ns). Scales above 5 are not
// permitted; they are taken as 5.
uint64_t LatencyNs(unsigned value, unsigned scale);

}  // namespace sim

#endif  // SIM_REGISTER_TABLE_H_
