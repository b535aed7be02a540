// The chipset's sideband message interface, a small device inside the
// chipset register block. Targets are registers held per (route, address);
// a message runs when the interface stops reporting busy.
#ifndef SIM_SIDEBAND_H_
#define SIM_SIDEBAND_H_

#include <cstdint>
#include <deque>
#include <limits>
#include <map>
#include <tuple>
#include <utility>
#include <vector>

#include "sim/RegisterTable.h"

namespace sim {

struct SidebandMessageRecord {
  uint8_t opcode;
  uint8_t route;
  uint32_t address;
  uint32_t data;   // value sent (write opcodes) or returned (read opcodes)
  uint8_t result;  // bits 2:1 as reported
};

class SidebandInterface {
 public:
  static constexpr uint32_t kNever = std::numeric_limits<uint32_t>::max();

  // Offsets as the register table gives them.
  static constexpr uint32_t AddressOffset = chipset::SidebandAddress;
  static constexpr uint32_t DataOffset = chipset::SidebandData;
  static constexpr uint32_t CommandStatusOffset = chipset::SidebandCommandStatus;
  static constexpr uint32_t RoutingOffset = chipset::SidebandRouting;

  bool Claims(uint32_t offset) const { return offset >= AddressOffset && offset < RoutingOffset + 2; }
  uint32_t Read(uint32_t offset, unsigned widthBits);
  void Write(uint32_t offset, unsigned widthBits, uint32_t value);

  // Board description.
  void SetTarget(uint8_t route, uint32_t address, uint32_t value) { targets_[{route, address}] = value; }
  bool HasTarget(uint8_t route, uint32_t address) const { return targets_.count({route, address}) != 0; }
  uint32_t Target(uint8_t route, uint32_t address) const { return targets_.at({route, address}); }
  // Every target by (route, address), for host-side snapshots.
  const std::map<std::pair<uint8_t, uint32_t>, uint32_t>& targets() const { return targets_; }

  // Reads of the command/status register that still show busy after a
  // start; kNever keeps the interface busy for ever.
  void set_busy_polls(uint32_t polls) { busyPolls_ = polls; }
  // A message already in progress when the module first looks.
  void StartBusy(uint32_t polls) {
    busyRemaining_ = polls;
    busy_ = polls != 0;
  }
  // Result bits (0x02, 0x04, 0x06) for the next messages, one per message;
  // a failed message does not touch its target.
  void InjectResults(std::vector<uint8_t> results) {
    injected_.insert(injected_.end(), results.begin(), results.end());
  }
  // Result of a message to a (route, address) that no target answers. With
  // a success result nothing drives the data: a read returns all ones and a
  // write is lost.
  void set_unclaimed_result(uint8_t result) { unclaimedResult_ = result; }
  // Result bits of every message with this opcode to this target, after
  // the injected results are spent (a failed message leaves the target).
  void SetResult(uint8_t route, uint32_t address, uint8_t opcode, uint8_t result) {
    results_[{route, address, opcode}] = result;
  }
  // The registers as the module finds them at resume; busy and result
  // bits of the command/status value are the interface's own state.
  void SetRegisters(uint32_t address, uint32_t data, uint16_t commandStatus, uint16_t routing);

  const std::vector<SidebandMessageRecord>& messages() const { return messages_; }

 private:
  // The model's state behind each sideband register of the table, and
  // what a read of it does first.
  struct Binding {
    uint32_t offset;
    uint32_t (SidebandInterface::*value)() const;
    void (SidebandInterface::*write)(uint32_t merged);
    void (SidebandInterface::*beforeRead)();
  };
  static const Binding* BindingOf(uint32_t offset);

  uint32_t AddressValue() const { return address_; }
  uint32_t DataValue() const { return data_; }
  uint32_t RoutingValue() const { return routing_; }
  uint32_t CommandStatusValue() const;
  void WriteAddress(uint32_t merged) { address_ = merged; }
  void WriteData(uint32_t merged) { data_ = merged; }
  void WriteRouting(uint32_t merged) { routing_ = static_cast<uint16_t>(merged); }
  void WriteCommandStatus(uint32_t merged);
  void Poll();
  void Complete();

  uint32_t address_ = 0;
  uint32_t data_ = 0;
  uint16_t commandStatus_ = 0;  // opcode and spare bits; bit 0 and bits 2:1 are live state
  uint16_t routing_ = 0;
  uint8_t result_ = 0;
  bool busy_ = false;
  uint32_t busyRemaining_ = 0;
  uint32_t busyPolls_ = 0;
  uint8_t unclaimedResult_ = 0x02;
  std::map<std::pair<uint8_t, uint32_t>, uint32_t> targets_;
  std::deque<uint8_t> injected_;
  std::map<std::tuple<uint8_t, uint32_t, uint8_t>, uint8_t> results_;
  std::vector<SidebandMessageRecord> messages_;
};

}  // namespace sim

#endif  // SIM_SIDEBAND_H_
