// Names for what the bench prints: status codes, entry types, accesses.
#ifndef SIM_FORMAT_H_
#define SIM_FORMAT_H_

#include <cstdint>
#include <string>

#include "include/EfiTypes.h"
#include "sim/Machine.h"

namespace sim {

const char* StatusName(EFI_STATUS status);
const char* EntryTypeName(uint32_t entryType);
// An access with its target decoded: configuration bus:dev.fn+offset,
// chipset block offset, or plain address.
std::string DescribeAccess(const Machine& machine, const Access& access);

}  // namespace sim

#endif  // SIM_FORMAT_H_
