#include "tools/s3replay/DeviceNames.h"

#include <unistd.h>

#include <cstdarg>
#include <cstdio>
#include <cstdlib>

extern "C" {
#include <pci/pci.h>
}

namespace replay {

namespace {

constexpr unsigned kMaxDepth = 256;  // bus numbers bound a real hierarchy
constexpr int kNameSize = 256;

// libpci ends the program through its error hook only for a database it
// cannot parse; the message then says which file is at fault. A database
// that is missing is tested for first and only costs the names.
void ReportError(char* format, ...) PCI_NONRET;  // the hook's type carries the attribute
void ReportError(char* format, ...) {
  va_list args;
  va_start(args, format);
  std::fputs("s3replay: internal error: PCI ID database: ", stderr);
  std::vfprintf(stderr, format, args);
  std::fputs("\n", stderr);
  va_end(args);
  std::exit(3);
}
void IgnoreWarning(char*, ...) {}

class Database {
 public:
  Database() {
    access_ = pci_alloc();
    if (!access_) return;
    access_->error = ReportError;
    access_->warning = IgnoreWarning;
    access_->debug = IgnoreWarning;
    // Set before the first lookup: libpci only settles its default path in
    // pci_init, which would also open the host's real PCI bus.
    pci_set_name_list_path(access_, const_cast<char*>(PCI_IDS_FILE), 0);
    readable_ = access_->id_file_name && ::access(access_->id_file_name, R_OK) == 0;
  }
  ~Database() {
    if (access_) pci_cleanup(access_);
  }
  Database(const Database&) = delete;
  Database& operator=(const Database&) = delete;

  // A lookup the database cannot answer gives an empty name.
  template <typename... Ids>
  std::string Lookup(int flags, Ids... ids) {
    if (!access_ || !readable_) return "";
    char buf[kNameSize];
    const char* name = pci_lookup_name(access_, buf, sizeof buf, flags | PCI_LOOKUP_NO_NUMBERS | PCI_LOOKUP_NO_HWDB,
                                       static_cast<int>(ids)...);
    return name ? name : "";
  }

 private:
  pci_access* access_ = nullptr;
  bool readable_ = false;
};

Database& Db() {
  static Database db;
  return db;
}

std::string Hex4(unsigned v) {
  char buf[8];
  std::snprintf(buf, sizeof buf, "%04x", v);
  return buf;
}

void NameBus(const std::vector<std::unique_ptr<sim::PciFunction>>& bus,
             std::map<const sim::PciFunction*, std::string>& out, unsigned depth) {
  if (depth > kMaxDepth) return;
  for (const auto& f : bus) {
    const std::string name = DeviceName(static_cast<uint16_t>(f->Peek(sim::pci::VendorId, 16)),
                                        static_cast<uint16_t>(f->Peek(sim::pci::DeviceId, 16)));
    if (!name.empty()) out[f.get()] = name;
    NameBus(f->children, out, depth + 1);
  }
}

}  // namespace

std::string DeviceName(uint16_t vendorId, uint16_t deviceId) {
  const std::string vendor = Db().Lookup(PCI_LOOKUP_VENDOR, vendorId);
  if (vendor.empty()) return "";
  const std::string both = Db().Lookup(PCI_LOOKUP_VENDOR | PCI_LOOKUP_DEVICE, vendorId, deviceId);
  // lspci's own spelling for a device its vendor's list lacks.
  return both.empty() ? vendor + " Device " + Hex4(deviceId) : both;
}

std::string ClassName(uint8_t baseClass, uint8_t subClass) {
  return Db().Lookup(PCI_LOOKUP_CLASS, (baseClass << 8) | subClass);
}

std::map<const sim::PciFunction*, std::string> NameFunctions(const sim::Machine& machine) {
  std::map<const sim::PciFunction*, std::string> names;
  NameBus(machine.bus0(), names, 0);
  for (const auto& [bus, functions] : machine.other_root_buses()) NameBus(functions, names, 0);
  return names;
}

void NameUnnamedFunctions(Board& board) {
  for (const auto& [function, name] : NameFunctions(*board.machine)) {
    auto it = board.labels.find(function);
    if (it != board.labels.end() && it->second.name.empty()) it->second.name = name;
  }
}

}  // namespace replay
