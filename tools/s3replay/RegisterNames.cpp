#include "tools/s3replay/RegisterNames.h"

#include <cstdio>
#include <set>

#include "sim/Sideband.h"

namespace replay {

namespace {
using F = FieldFormat;

// Capability IDs (PCI Code and ID Assignment Specification).
constexpr uint8_t kCapPowerManagement = 0x01;
constexpr uint8_t kCapMsi = 0x05;
constexpr uint8_t kCapVendorSpecific = 0x09;
constexpr uint8_t kCapSubsystemVendor = 0x0D;
constexpr uint8_t kCapPciExpress = 0x10;
constexpr uint8_t kCapMsix = 0x11;
constexpr uint16_t kExtCapAer = 0x0001;
constexpr uint16_t kExtCapVirtualChannel = 0x0002;
constexpr uint16_t kExtCapLtr = 0x0018;
constexpr uint16_t kExtCapL1PmSubstates = 0x001E;
constexpr uint16_t kExtendedSpaceStart = 0x100;
constexpr uint8_t kPortTypeRootPort = 0x4;  // Device/Port Type, PCI Express Capabilities 7:4
// A capability list cannot hold more entries than it has positions.
constexpr int kMaxCapabilities = 48;
constexpr int kMaxExtendedCapabilities = 1024;

std::string Hex3(uint32_t v) {
  char buf[12];
  std::snprintf(buf, sizeof buf, "0x%03X", v);
  return buf;
}

const std::vector<FieldDef> kCommandFields = {
    {"I/O Space Enable", 0, 1, F::Flag}, {"Memory Space Enable", 1, 1, F::Flag}, {"Bus Master Enable", 2, 1, F::Flag},
    {"SERR# Enable", 8, 1, F::Flag},     {"Interrupt Disable", 10, 1, F::Flag}};
const std::vector<FieldDef> kBusNumberFields = {{"Primary Bus Number", 0, 8, F::Number},
                                                {"Secondary Bus Number", 8, 8, F::Number},
                                                {"Subordinate Bus Number", 16, 8, F::Number},
                                                {"Secondary Latency Timer", 24, 8, F::Number}};
const std::vector<FieldDef> kDeviceControlFields = {{"Max_Payload_Size", 5, 3, F::Payload},
                                                    {"Max_Read_Request_Size", 12, 3, F::Payload},
                                                    {"Enable Relaxed Ordering", 4, 1, F::Flag},
                                                    {"Enable No Snoop", 11, 1, F::Flag}};
const std::vector<FieldDef> kLinkControlFields = {{"ASPM Control", 0, 2, F::Aspm},
                                                  {"Link Disable", 4, 1, F::Flag},
                                                  {"Retrain Link", 5, 1, F::Flag},
                                                  {"Common Clock Configuration", 6, 1, F::Flag},
                                                  {"Extended Synch", 7, 1, F::Flag},
                                                  {"Enable Clock Power Management", 8, 1, F::Flag}};
const std::vector<FieldDef> kDeviceControl2Fields = {{"Completion Timeout Value", 0, 4, F::Number},
                                                     {"LTR Mechanism Enable", 10, 1, F::Flag},
                                                     {"OBFF Enable", 13, 2, F::ObffEnable}};
const std::vector<FieldDef> kL1ssControl1Fields = {{"PCI-PM L1.2 Enable", 0, 1, F::Flag},
                                                   {"PCI-PM L1.1 Enable", 1, 1, F::Flag},
                                                   {"ASPM L1.2 Enable", 2, 1, F::Flag},
                                                   {"ASPM L1.1 Enable", 3, 1, F::Flag},
                                                   {"Common_Mode_Restore_Time", 8, 8, F::Number},
                                                   {"LTR_L1.2_THRESHOLD_Value", 16, 10, F::Number},
                                                   {"LTR_L1.2_THRESHOLD_Scale", 29, 3, F::LtrScale}};
const std::vector<FieldDef> kL1ssControl2Fields = {{"T_POWER_ON Scale", 0, 2, F::TPowerOnScale},
                                                   {"T_POWER_ON Value", 3, 5, F::Number}};
const std::vector<FieldDef> kVcResourceControlFields = {
    {"TC/VC Map", 0, 8, F::Number}, {"VC ID", 24, 3, F::Number}, {"VC Enable", 31, 1, F::Flag}};

std::string FormatField(const FieldDef& f, uint32_t v) {
  char buf[48];
  switch (f.format) {
    case F::Flag: return v ? "1" : "0";
    case F::Aspm: {
      static const char* const kAspm[] = {"disabled", "L0s", "L1", "L0s+L1"};
      return kAspm[v & 3];
    }
    case F::Payload:
      if (v > 5) {
        std::snprintf(buf, sizeof buf, "%u (reserved)", v);
      } else {
        std::snprintf(buf, sizeof buf, "%u (%u bytes)", v, 128u << v);
      }
      return buf;
    case F::ObffEnable: {
      static const char* const kObff[] = {"disabled", "message variation A", "message variation B", "WAKE# signalling"};
      return kObff[v & 3];
    }
    case F::TPowerOnScale: {
      static const char* const kScale[] = {"2 us", "10 us", "100 us", "reserved"};
      return kScale[v & 3];
    }
    case F::LtrScale:
      std::snprintf(buf, sizeof buf, "%u (x%llu ns)", v, 1ull << (5 * v));
      return buf;
    case F::Number:
      break;
  }
  std::snprintf(buf, sizeof buf, v < 10 ? "%u" : "0x%X", v);
  return buf;
}
}  // namespace

std::string DescribeLatency(uint16_t encoding) {
  const unsigned value = encoding & 0x3FF;
  const unsigned scale = (encoding >> 10) & 7;
  char buf[96];
  if (scale > 5) {
    std::snprintf(buf, sizeof buf, "0x%04X (scale %u not permitted)", encoding, scale);
  } else {
    std::snprintf(buf, sizeof buf, "0x%04X (%u x %llu ns = %llu ns%s)", encoding, value, 1ull << (5 * scale),
                  static_cast<unsigned long long>(value) << (5 * scale), encoding & 0x8000 ? ", requirement" : "");
  }
  return buf;
}

RegisterMap::RegisterMap(const sim::FunctionSnapshot& fs) {
  byOffset_.fill(-1);
  const uint8_t layout = fs.config[0x0E] & 0x7F;
  Add({0x00, 16, "Vendor ID", {}});
  Add({0x02, 16, "Device ID", {}});
  Add({0x04, 16, "Command", kCommandFields});
  Add({0x06, 16, "Status", {}});
  Add({0x08, 8, "Revision ID", {}});
  Add({0x09, 8, "Programming Interface", {}});
  Add({0x0A, 8, "Sub-Class Code", {}});
  Add({0x0B, 8, "Base Class Code", {}});
  Add({0x0C, 8, "Cache Line Size", {}});
  Add({0x0D, 8, "Latency Timer", {}});
  Add({0x0E, 8, "Header Type", {}});
  Add({0x0F, 8, "BIST", {}});
  if (layout == 1) {
    Add({0x10, 32, "Base Address 0", {}});
    Add({0x14, 32, "Base Address 1", {}});
    Add({0x18, 32, "Bus Numbers", kBusNumberFields});
    Add({0x1C, 8, "I/O Base", {}});
    Add({0x1D, 8, "I/O Limit", {}});
    Add({0x1E, 16, "Secondary Status", {}});
    Add({0x20, 16, "Memory Base", {}});
    Add({0x22, 16, "Memory Limit", {}});
    Add({0x24, 16, "Prefetchable Memory Base", {}});
    Add({0x26, 16, "Prefetchable Memory Limit", {}});
    Add({0x28, 32, "Prefetchable Base Upper 32 Bits", {}});
    Add({0x2C, 32, "Prefetchable Limit Upper 32 Bits", {}});
    Add({0x30, 16, "I/O Base Upper 16 Bits", {}});
    Add({0x32, 16, "I/O Limit Upper 16 Bits", {}});
    Add({0x38, 32, "Expansion ROM Base Address", {}});
    Add({0x3E, 16, "Bridge Control", {}});
  } else {
    for (uint16_t i = 0; i < 6; ++i) Add({static_cast<uint16_t>(0x10 + 4 * i), 32, "Base Address " + std::to_string(i), {}});
    Add({0x28, 32, "CardBus CIS Pointer", {}});
    Add({0x2C, 16, "Subsystem Vendor ID", {}});
    Add({0x2E, 16, "Subsystem ID", {}});
    Add({0x30, 32, "Expansion ROM Base Address", {}});
    Add({0x3E, 8, "Min_Gnt", {}});
    Add({0x3F, 8, "Max_Lat", {}});
  }
  Add({0x34, 8, "Capabilities Pointer", {}});
  Add({0x3C, 8, "Interrupt Line", {}});
  Add({0x3D, 8, "Interrupt Pin", {}});

  // Capability list: ID then next pointer, dword-aligned, ended by 0.
  std::set<uint16_t> seen;
  bool rootPort = false;
  uint16_t at = fs.config[0x34] & 0xFC;
  for (int n = 0; n < kMaxCapabilities && at >= 0x40 && seen.insert(at).second; ++n) {
    const uint8_t id = fs.config[at];
    auto add = [&](uint16_t rel, unsigned width, std::string name, std::vector<FieldDef> fields = {}) {
      Add({static_cast<uint16_t>(at + rel), width, std::move(name), std::move(fields)});
    };
    switch (id) {
      case kCapPciExpress:
        add(0x00, 16, "PCI Express Capability List");
        add(0x02, 16, "PCI Express Capabilities");
        rootPort = rootPort || ((fs.config[at + 2] >> 4) & 0xF) == kPortTypeRootPort;
        add(0x04, 32, "Device Capabilities");
        add(0x08, 16, "Device Control", kDeviceControlFields);
        add(0x0A, 16, "Device Status");
        add(0x0C, 32, "Link Capabilities");
        add(0x10, 16, "Link Control", kLinkControlFields);
        add(0x12, 16, "Link Status");
        add(0x14, 32, "Slot Capabilities");
        add(0x18, 16, "Slot Control");
        add(0x1A, 16, "Slot Status");
        add(0x1C, 16, "Root Control");
        add(0x1E, 16, "Root Capabilities");
        add(0x20, 32, "Root Status");
        add(0x24, 32, "Device Capabilities 2");
        add(0x28, 16, "Device Control 2", kDeviceControl2Fields);
        add(0x2A, 16, "Device Status 2");
        add(0x2C, 32, "Link Capabilities 2");
        add(0x30, 16, "Link Control 2");
        add(0x32, 16, "Link Status 2");
        break;
      case kCapPowerManagement:
        add(0x00, 16, "Power Management Capability List");
        add(0x02, 16, "Power Management Capabilities");
        add(0x04, 16, "Power Management Control/Status");
        break;
      case kCapMsi:
        add(0x00, 16, "MSI Capability List");
        add(0x02, 16, "MSI Message Control");
        break;
      case kCapMsix:
        add(0x00, 16, "MSI-X Capability List");
        add(0x02, 16, "MSI-X Message Control");
        break;
      case kCapSubsystemVendor:
        add(0x00, 16, "Subsystem ID Capability List");
        add(0x04, 32, "Subsystem Vendor ID/Subsystem ID");
        break;
      case kCapVendorSpecific:
        add(0x00, 16, "Vendor-Specific Capability List");
        break;
      default: {
        char buf[40];
        std::snprintf(buf, sizeof buf, "Capability 0x%02X List", id);
        add(0x00, 16, buf);
      }
    }
    at = fs.config[at + 1] & 0xFC;
  }

  // Extended capabilities: 32-bit headers from 0x100, ID 15:0, next 31:20.
  seen.clear();
  at = kExtendedSpaceStart;
  for (int n = 0; n < kMaxExtendedCapabilities && at >= kExtendedSpaceStart && at < 0xFFC && seen.insert(at).second; ++n) {
    const uint32_t header = fs.Read(at, 32);
    if (header == 0 || header == 0xFFFFFFFFu) break;
    const uint16_t id = header & 0xFFFF;
    auto add = [&](uint16_t rel, unsigned width, std::string name, std::vector<FieldDef> fields = {}, bool latency = false) {
      RegisterInfo info{static_cast<uint16_t>(at + rel), width, std::move(name), std::move(fields), latency};
      Add(std::move(info));
    };
    switch (id) {
      case kExtCapVirtualChannel:
        add(0x00, 32, "Virtual Channel Extended Capability Header");
        add(0x04, 32, "Port VC Capability 1");
        add(0x08, 32, "Port VC Capability 2");
        add(0x0C, 16, "Port VC Control");
        add(0x0E, 16, "Port VC Status");
        for (uint16_t vc = 0; vc < 8; ++vc) {
          const std::string n = " (VC" + std::to_string(vc) + ")";
          const uint16_t base = static_cast<uint16_t>(0x10 + 12 * vc);
          if (at + base + 12 > 0x1000) break;
          add(base, 32, "VC Resource Capability" + n);
          add(base + 4, 32, "VC Resource Control" + n, kVcResourceControlFields);
          add(base + 10, 16, "VC Resource Status" + n);
          if (vc >= (fs.Read(at + 4, 32) & 7)) break;  // Extended VC Count
        }
        break;
      case kExtCapLtr:
        add(0x00, 32, "LTR Extended Capability Header");
        add(0x04, 16, "Max Snoop Latency", {}, true);
        add(0x06, 16, "Max No-Snoop Latency", {}, true);
        break;
      case kExtCapL1PmSubstates:
        add(0x00, 32, "L1 PM Substates Extended Capability Header");
        add(0x04, 32, "L1 PM Substates Capabilities");
        add(0x08, 32, "L1 PM Substates Control 1", kL1ssControl1Fields);
        add(0x0C, 32, "L1 PM Substates Control 2", kL1ssControl2Fields);
        break;
      case kExtCapAer:
        add(0x00, 32, "Advanced Error Reporting Extended Capability Header");
        add(0x04, 32, "Uncorrectable Error Status");
        add(0x08, 32, "Uncorrectable Error Mask");
        add(0x0C, 32, "Uncorrectable Error Severity");
        add(0x10, 32, "Correctable Error Status");
        add(0x14, 32, "Correctable Error Mask");
        break;
      default: {
        char buf[48];
        std::snprintf(buf, sizeof buf, "Extended Capability 0x%04X Header", id);
        add(0x00, 32, buf);
      }
    }
    at = static_cast<uint16_t>((header >> 20) & 0xFFC);
  }
  // The chipset's own root-port registers that the resume programs, named
  // by their offsets, where no standard register lies.
  if (rootPort) {
    for (const auto& r : RootPortPrivateRegisters()) Add({r.offset, r.width, r.name, {}});
  }
}

void RegisterMap::Add(RegisterInfo info) {
  if (info.offset + info.width / 8 > byOffset_.size()) return;
  for (unsigned i = 0; i < info.width / 8; ++i) {
    if (byOffset_[info.offset + i] >= 0) return;  // malformed lists overlap: the first name stays
  }
  const int16_t index = static_cast<int16_t>(registers_.size());
  for (unsigned i = 0; i < info.width / 8; ++i) byOffset_[info.offset + i] = index;
  registers_.push_back(std::move(info));
}

const RegisterInfo* RegisterMap::Find(uint16_t offset) const {
  if (offset >= byOffset_.size() || byOffset_[offset] < 0) return nullptr;
  return &registers_[byOffset_[offset]];
}

std::string RegisterMap::NameAt(uint16_t offset) const {
  const RegisterInfo* r = Find(offset);
  if (!r) return Hex3(offset);
  if (r->offset == offset) return r->name;
  return r->name + "+" + std::to_string(offset - r->offset);
}

std::vector<FieldChange> DecodeFieldChanges(const RegisterInfo& reg, uint32_t before, uint32_t after) {
  std::vector<FieldChange> out;
  if (reg.latency) {
    out.push_back({"latency", DescribeLatency(static_cast<uint16_t>(before)), DescribeLatency(static_cast<uint16_t>(after))});
    return out;
  }
  for (const auto& f : reg.fields) {
    const uint32_t mask = f.bits == 32 ? 0xFFFFFFFFu : (1u << f.bits) - 1;
    const uint32_t b = (before >> f.shift) & mask;
    const uint32_t a = (after >> f.shift) & mask;
    if (a != b) out.push_back({f.name, FormatField(f, b), FormatField(f, a)});
  }
  return out;
}

const std::vector<PrivateRegister>& RootPortPrivateRegisters() {
  static const std::vector<PrivateRegister> kRegisters = {
      {0x0D4, 32, "root-port private 0xD4"},  {0x0E8, 32, "root-port private 0xE8"},
      {0x400, 32, "root-port private 0x400"}, {0x404, 32, "root-port private 0x404"},
      {0x420, 32, "root-port private 0x420"},
  };
  return kRegisters;
}

std::string ChipsetRegisterName(uint32_t offset) {
  switch (offset) {
    case 0x0404: return "root-port function map";
    case sim::SidebandInterface::AddressOffset: return "sideband address";
    case sim::SidebandInterface::DataOffset: return "sideband data";
    case sim::SidebandInterface::CommandStatusOffset: return "sideband command/status";
    case sim::SidebandInterface::RoutingOffset: return "sideband routing";
    default: {
      char buf[16];
      std::snprintf(buf, sizeof buf, "0x%04X", offset);
      return buf;
    }
  }
}

std::string HdaRegisterName(uint32_t offset) {
  switch (offset) {
    case 0x60: return "Immediate Command Output Interface";
    case 0x64: return "Immediate Response Input Interface";
    case 0x68: return "Immediate Command Status";
    default: {
      char buf[16];
      std::snprintf(buf, sizeof buf, "0x%02X", offset);
      return buf;
    }
  }
}

}  // namespace replay
