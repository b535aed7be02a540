// Names of configuration registers as the PCI Local Bus and PCI Express
// Base Specifications give them, located per function by walking its
// capability lists, and decoders for the fields a resume programs.
#ifndef TOOLS_S3REPLAY_REGISTER_NAMES_H_
#define TOOLS_S3REPLAY_REGISTER_NAMES_H_

#include <array>
#include <cstdint>
#include <string>
#include <vector>

#include "sim/RegisterTable.h"
#include "sim/Snapshot.h"

namespace replay {

// Field descriptions come from the simulator's register tables.
using FieldFormat = sim::FieldCoding;
using FieldDef = sim::FieldDesc;

struct RegisterInfo {
  uint16_t offset = 0;
  unsigned width = 32;  // bits
  std::string name;
  std::vector<FieldDef> fields;
  bool latency = false;  // a 16-bit LTR latency encoding
};

struct FieldChange {
  std::string field;
  std::string before;
  std::string after;
};

class RegisterMap {
 public:
  explicit RegisterMap(const sim::FunctionSnapshot& function);
  // The register that holds the byte at `offset`; null when none is known.
  const RegisterInfo* Find(uint16_t offset) const;
  // "Link Control", "Link Control+1" for a byte inside it, or "0x0D4".
  std::string NameAt(uint16_t offset) const;
  const std::vector<RegisterInfo>& registers() const { return registers_; }

 private:
  void Add(RegisterInfo info);
  // Every register of a table, at `base`.
  void AddTable(uint16_t base, const sim::RegisterTable& table);
  std::vector<RegisterInfo> registers_;
  std::array<int16_t, sim::pci::ExtendedConfigSize> byOffset_;
};

std::vector<FieldChange> DecodeFieldChanges(const RegisterInfo& reg, uint32_t before, uint32_t after);

// The configuration register "what changed" shows for a byte that changed
// at `offset`: the standard register holding it, or else the doubleword
// there, named as the chipset's own on bus 0 (where the chipset's functions
// sit) and as unnamed elsewhere.
struct ConfigRegisterAt {
  uint32_t offset = 0;
  unsigned width = 32;  // bits
  std::string name;
  const RegisterInfo* info = nullptr;  // null for an unnamed doubleword
};
ConfigRegisterAt LocateConfigRegister(const RegisterMap& map, uint32_t offset, uint8_t bus);
// `width` bits of a configuration-space image, little-endian, from `offset`.
uint32_t ReadConfigImage(const std::array<uint8_t, sim::pci::ExtendedConfigSize>& config, uint32_t offset,
                         unsigned width);
// An LTR encoding as "0x8C0A (10 x 32768 ns = 327680 ns)".
std::string DescribeLatency(uint16_t encoding);

// The chipset-private registers of a root port that the resume writes, by
// offset, each a doubleword: 0xD4, 0xE8, 0x400, 0x404 and 0x420.
struct PrivateRegister {
  uint16_t offset;
  unsigned width;
  const char* name;  // "root-port private 0xD4"
};
const std::vector<PrivateRegister>& RootPortPrivateRegisters();

// Names of chipset register-block offsets the module touches.
std::string ChipsetRegisterName(uint32_t offset);
// Names of the HD Audio controller registers of the immediate command interface.
std::string HdaRegisterName(uint32_t offset);

}  // namespace replay

#endif  // TOOLS_S3REPLAY_REGISTER_NAMES_H_
