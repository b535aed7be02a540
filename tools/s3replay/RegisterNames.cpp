#include "tools/s3replay/RegisterNames.h"

#include <cstdio>

#include "sim/Capabilities.h"
#include "sim/CapabilityList.h"

namespace replay {

namespace {
using F = FieldFormat;

constexpr uint16_t kFirstExtendedOffset = sim::pci::ConventionalConfigSize;
constexpr uint16_t kLastExtendedHeader = sim::pci::ExtendedConfigSize - 4;

std::string Hex3(uint32_t v) {
  char buf[12];
  std::snprintf(buf, sizeof buf, "0x%03X", v);
  return buf;
}

// The register table of a standard capability ID; null for an ID without one.
const sim::RegisterTable* StandardTable(uint16_t id) {
  switch (id) {
    case sim::capid::PciExpress:
      return &sim::PciExpressCapabilityRegisters();
    case sim::capid::PowerManagement:
      return &sim::PowerManagementCapabilityRegisters();
    case sim::capid::Msi:
      return &sim::MsiCapabilityRegisters();
    case sim::capid::MsiX:
      return &sim::MsiXCapabilityRegisters();
    case sim::capid::SubsystemVendor:
      return &sim::SubsystemVendorCapabilityRegisters();
    case sim::capid::VendorSpecific:
      return &sim::VendorSpecificCapabilityRegisters();
    default:
      return nullptr;
  }
}

const sim::RegisterTable* ExtendedTable(uint16_t id) {
  switch (id) {
    case sim::capid::LatencyToleranceReporting:
      return &sim::LtrCapabilityRegisters();
    case sim::capid::L1PmSubstates:
      return &sim::L1PmSubstatesRegisters();
    case sim::capid::AdvancedErrorReporting:
      return &sim::AdvancedErrorReportingRegisters();
    default:
      return nullptr;
  }
}

std::string FormatField(const FieldDef& f, uint32_t v) {
  char buf[48];
  switch (f.coding) {
    case F::Flag:
      return v ? "1" : "0";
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
  const unsigned value = sim::ltr::latency::Value.Of(encoding);
  const unsigned scale = sim::ltr::latency::Scale.Of(encoding);
  char buf[96];
  if (scale > 5) {
    std::snprintf(buf, sizeof buf, "0x%04X (scale %u not permitted)", encoding, scale);
  } else {
    std::snprintf(buf, sizeof buf, "0x%04X (%u x %llu ns = %llu ns%s)", encoding, value, 1ull << (5 * scale),
                  static_cast<unsigned long long>(value) << (5 * scale),
                  sim::ltr::latency::Requirement.Of(encoding) ? ", requirement" : "");
  }
  return buf;
}

RegisterMap::RegisterMap(const sim::FunctionSnapshot& fs) {
  byOffset_.fill(-1);
  const uint8_t layout = fs.config[sim::pci::HeaderType] & sim::pci::HeaderLayoutMask;
  const sim::RegisterTable& common = sim::PciCommonHeaderRegisters();
  // The header's first 16 bytes, the layout's own registers, then the
  // common registers that follow them.
  for (const sim::RegisterDesc& r : common) {
    if (r.offset < sim::pci::BaseAddress0) Add({r.offset, r.widthBits, r.name, r.fields, r.latency});
  }
  AddTable(0,
           layout == sim::pci::HeaderLayoutBridge ? sim::PciBridgeHeaderRegisters() : sim::PciType0HeaderRegisters());
  for (const sim::RegisterDesc& r : common) {
    if (r.offset >= sim::pci::BaseAddress0) Add({r.offset, r.widthBits, r.name, r.fields, r.latency});
  }

  // Capability list: ID then next pointer, ended by 0 or a pointer into the header.
  bool rootPort = false;
  const auto peek = [&fs](uint16_t offset, unsigned widthBits) { return fs.Read(offset, widthBits); };
  for (const sim::CapabilityEntry& e : sim::StandardCapabilities(layout, peek)) {
    if (e.offset < sim::pci::FirstCapability) break;
    if (e.id == sim::capid::PciExpress) {
      rootPort = rootPort || static_cast<sim::PortType>(sim::pcie::caps::PortType.Of(
                                 fs.config[e.offset + sim::pcie::CapabilitiesRegister])) == sim::PortType::RootPort;
    }
    if (const sim::RegisterTable* table = StandardTable(e.id)) {
      AddTable(e.offset, *table);
    } else {
      char buf[40];
      std::snprintf(buf, sizeof buf, "Capability 0x%02X List", e.id);
      Add({e.offset, 16, buf, {}});
    }
  }

  // Extended capabilities: 32-bit headers from 0x100, ID 15:0, next 31:20.
  for (const sim::CapabilityEntry& e : sim::ExtendedCapabilities(peek)) {
    // A next pointer back into the first 256 bytes, or to the last dword, ends the list.
    if (e.offset < kFirstExtendedOffset || e.offset >= kLastExtendedHeader) break;
    const uint16_t at = e.offset;
    if (e.id == sim::capid::VirtualChannel) {
      AddTable(at, sim::VirtualChannelPortRegisters());
      for (uint16_t vc = 0; vc <= sim::vc::portcap1::ExtendedVcCount.Max(); ++vc) {
        const std::string n = " (VC" + std::to_string(vc) + ")";
        const uint16_t base = static_cast<uint16_t>(sim::vc::Resource0Capability + sim::vc::ResourceStride * vc);
        if (at + base + sim::vc::ResourceStride > sim::pci::ExtendedConfigSize) break;
        for (const sim::RegisterDesc& r : sim::VcResourceRegisters()) {
          Add({static_cast<uint16_t>(at + base + r.offset), r.widthBits, r.name + n, r.fields, r.latency});
        }
        if (vc >= sim::vc::portcap1::ExtendedVcCount.Of(fs.Read(at + sim::vc::PortCapability1, 32))) break;
      }
    } else if (const sim::RegisterTable* table = ExtendedTable(e.id)) {
      AddTable(at, *table);
    } else {
      char buf[48];
      std::snprintf(buf, sizeof buf, "Extended Capability 0x%04X Header", e.id);
      Add({at, 32, buf, {}});
    }
  }
  // The chipset's own root-port registers that the resume programs, named
  // by their offsets, where no standard register lies.
  if (rootPort) AddTable(0, sim::RootPortPrivateRegisters());
}

void RegisterMap::AddTable(uint16_t base, const sim::RegisterTable& table) {
  for (const sim::RegisterDesc& r : table) {
    Add({static_cast<uint16_t>(base + r.offset), r.widthBits, r.name, r.fields, r.latency});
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

ConfigRegisterAt LocateConfigRegister(const RegisterMap& map, uint32_t offset, uint8_t bus) {
  ConfigRegisterAt r;
  r.info = map.Find(static_cast<uint16_t>(offset));
  if (r.info) {
    r.offset = r.info->offset;
    r.width = r.info->width;
    r.name = r.info->name;
    return r;
  }
  r.offset = offset & ~3u;
  r.name = bus == 0 ? "(chipset-private)" : "(no standard name)";
  return r;
}

uint32_t ReadConfigImage(const std::array<uint8_t, sim::pci::ExtendedConfigSize>& config, uint32_t offset,
                         unsigned width) {
  uint32_t v = 0;
  for (unsigned i = 0; i < width / 8 && offset + i < config.size(); ++i) {
    v |= static_cast<uint32_t>(config[offset + i]) << (8 * i);
  }
  return v;
}

std::vector<FieldChange> DecodeFieldChanges(const RegisterInfo& reg, uint32_t before, uint32_t after) {
  std::vector<FieldChange> out;
  if (reg.latency) {
    out.push_back(
        {"latency", DescribeLatency(static_cast<uint16_t>(before)), DescribeLatency(static_cast<uint16_t>(after))});
    return out;
  }
  for (const auto& f : reg.fields) {
    const sim::Field field{f.shift, f.bits};
    const uint32_t b = field.Of(before);
    const uint32_t a = field.Of(after);
    if (a != b) out.push_back({f.name, FormatField(f, b), FormatField(f, a)});
  }
  return out;
}

const std::vector<PrivateRegister>& RootPortPrivateRegisters() {
  static const std::vector<PrivateRegister> kRegisters = [] {
    std::vector<PrivateRegister> out;
    for (const sim::RegisterDesc& r : sim::RootPortPrivateRegisters())
      out.push_back({r.offset, r.widthBits, r.name.c_str()});
    return out;
  }();
  return kRegisters;
}

std::string ChipsetRegisterName(uint32_t offset) {
  for (const sim::RegisterDesc& r : sim::ChipsetRegisters()) {
    if (r.offset == offset) return r.name;
  }
  char buf[16];
  std::snprintf(buf, sizeof buf, "0x%04X", offset);
  return buf;
}

std::string HdaRegisterName(uint32_t offset) {
  for (const sim::RegisterDesc& r : sim::HdaImmediateCommandRegisters()) {
    if (r.offset == offset) return r.name;
  }
  char buf[16];
  std::snprintf(buf, sizeof buf, "0x%02X", offset);
  return buf;
}

}  // namespace replay
