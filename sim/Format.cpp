#include "sim/Format.h"

#include <cstdio>

#include "include/ResumeScript.h"

namespace sim {

const char* StatusName(EFI_STATUS status) {
  switch (status) {
    case EFI_SUCCESS:
      return "EFI_SUCCESS";
    case EFI_UNSUPPORTED:
      return "EFI_UNSUPPORTED";
    case EFI_BUFFER_TOO_SMALL:
      return "EFI_BUFFER_TOO_SMALL";
    case EFI_DEVICE_ERROR:
      return "EFI_DEVICE_ERROR";
    case EFI_OUT_OF_RESOURCES:
      return "EFI_OUT_OF_RESOURCES";
    case EFI_NOT_FOUND:
      return "EFI_NOT_FOUND";
    case EFI_TIMEOUT:
      return "EFI_TIMEOUT";
    case EFI_SECURITY_VIOLATION:
      return "EFI_SECURITY_VIOLATION";
    default:
      return "EFI_STATUS(?)";
  }
}

const char* EntryTypeName(uint32_t entryType) {
  switch (entryType) {
    case ResumeEntryHdaVerb:
      return "hda-verb";
    case ResumeEntryDownstreamInit:
      return "downstream-init";
    case ResumeEntryPortPm:
      return "port-pm";
    case ResumeEntrySidebandRmw:
      return "sideband-rmw";
    default:
      return "unknown";
  }
}

std::string DescribeAccess(const Machine& machine, const Access& access) {
  std::string text = FormatAccess(access);
  char where[64] = "";
  if (access.kind == AccessKind::MmioRead || access.kind == AccessKind::MmioWrite) {
    const auto blockBase = machine.RootComplexBase();
    const uint32_t windows[] = {machine.PciExpressBase(), 0xF8000000u};
    if (blockBase && access.address >= *blockBase && access.address - *blockBase < Machine::ChipsetBlockSize) {
      std::snprintf(where, sizeof where, "  chipset+0x%04X", access.address - *blockBase);
    } else {
      for (uint32_t base : windows) {
        if (access.address >= base && access.address - base < (256u << 20)) {
          const uint32_t o = access.address - base;
          std::snprintf(where, sizeof where, "  %s %02x:%02x.%x+0x%03X", base == windows[0] ? "cfg" : "boot", o >> 20,
                        (o >> 15) & 0x1F, (o >> 12) & 7, o & 0xFFF);
          break;
        }
      }
    }
  } else if (access.kind == AccessKind::MemRead || access.kind == AccessKind::MemWrite) {
    std::snprintf(where, sizeof where, "  recorded memory");
  }
  return text + where;
}

}  // namespace sim
