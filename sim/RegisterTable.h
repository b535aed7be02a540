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

struct FieldDesc {
  const char* name;
  unsigned shift;
  unsigned bits;
  FieldCoding coding;
};

// The kinds of function a write-behaviour rule applies to.
enum class When : uint8_t {
  Always,
  DownstreamPort,            // root port, switch downstream port, PCI-to-PCI Express bridge
  NotSwitchPort,             // neither switch upstream nor switch downstream port
  UpstreamClockPm,           // not a downstream port, Link Capabilities reports Clock Power Management
  PcieToPciBridge,           // Device/Port Type PCI Express to PCI bridge
  FunctionLevelReset,        // not a downstream port, Device Capabilities reports FLR
  SlotImplemented,           // downstream port with Slot Implemented set
  RootPort,                  // root port or root complex event collector
  AriForwarding,             // Device Capabilities 2 reports ARI Forwarding
  LtrMechanism,              // Device Capabilities 2 reports the LTR mechanism
  Obff,                      // Device Capabilities 2 reports any OBFF signalling
  ExtendedVc,                // a VC resource other than VC0
  SupportedSubstates,        // the L1 PM Substates enables whose substate is supported (mask & Capabilities)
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
// Command/status fields.
constexpr uint16_t SidebandStartBusy = 0x0001;
constexpr uint16_t SidebandResult = 0x0006;
constexpr unsigned SidebandOpcodeShift = 8;
}  // namespace chipset
// Offsets in the HD Audio controller's register block.
namespace hda {
constexpr uint32_t ImmediateCommandOutput = 0x60;
constexpr uint32_t ImmediateResponseInput = 0x64;
constexpr uint32_t ImmediateCommandStatus = 0x68;
constexpr uint16_t ImmediateCommandBusy = 0x0001;
constexpr uint16_t ImmediateResultValid = 0x0002;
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
