#include "sim/Format.h"

#include <cstdio>

#include "include/ResumeScript.h"
#include "sim/AddressDecoder.h"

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
    const DecodedAddress d = DecodeAddress(machine, access.address, access.width);
    if (d.space == AddressSpace::Chipset) {
      std::snprintf(where, sizeof where, "  chipset+0x%04X", d.offset);
    } else if (d.space == AddressSpace::Config) {
      std::snprintf(where, sizeof where, "  %s %02x:%02x.%x+0x%03X", d.config->bootstrap ? "boot" : "cfg",
                    d.config->bus, d.config->device, d.config->function, d.config->offset);
    }
  } else if (access.kind == AccessKind::MemRead || access.kind == AccessKind::MemWrite) {
    std::snprintf(where, sizeof where, "  recorded memory");
  }
  return text + where;
}

}  // namespace sim
