#include "firmware/qemu/Acpi.h"

#include "firmware/qemu/PortIo.h"

namespace {

// ACPI table layouts (ACPI specification: RSDP, system description
// table header, FADT).
enum : uint32_t {
  RsdpSearchStart = 0x000E0000u,
  RsdpSearchEnd = 0x00100000u,
  RsdpAlignment = 16,
  RsdpRsdtAddress = 16,
  TableLength = 4,
  TableHeaderSize = 36,
  RsdtEntrySize = 4,         // 32-bit table addresses
  FadtFirmwareControl = 36,  // FACS address
  FadtDsdt = 40,
  FadtPm1aEventBlock = 56,
  FadtPm1aControlBlock = 64,
  // AML of "Name (_S3_, Package () {...})": NameOp, the 4-byte name,
  // PackageOp, a one-byte PkgLength, NumElements, then the first element.
  AmlNameAt = 0,
  AmlNameStringAt = 1,
  AmlPackageOpAt = 5,
  AmlFirstElementAt = 8,
  AmlS3PackageMinimum = 10,  // bytes through a first element of BytePrefix and its value
  AmlNameOp = 0x08,
  AmlPackageOp = 0x12,
  AmlBytePrefix = 0x0A,
  AmlZeroOp = 0x00,
  AmlOneOp = 0x01,
  TableSizeLimit = 0x00100000u,  // no table of this platform is larger
};

bool Signature(uint32_t Address, const char* Text, unsigned Length) {
  for (unsigned Index = 0; Index < Length; ++Index) {
    if (Peek8(Address + Index) != (uint8_t)Text[Index]) {
      return false;
    }
  }
  return true;
}

uint32_t FindRsdp() {
  for (uint32_t Address = RsdpSearchStart; Address < RsdpSearchEnd; Address += RsdpAlignment) {
    if (Signature(Address, "RSD PTR ", 8)) {
      return Address;
    }
  }
  return 0;
}

// \_S3 is "Name (_S3_, Package () { SLP_TYPa, ... })" in the DSDT's AML.
void FindS3Package(AcpiSleepInfo* Info) {
  const uint32_t Length = Peek32(Info->Dsdt + TableLength);
  if (Length > TableSizeLimit) {
    return;
  }
  for (uint32_t Offset = TableHeaderSize; Offset + AmlS3PackageMinimum < Length; ++Offset) {
    const uint32_t At = Info->Dsdt + Offset;
    if (Peek8(At + AmlNameAt) != AmlNameOp || !Signature(At + AmlNameStringAt, "_S3_", 4) ||
        Peek8(At + AmlPackageOpAt) != AmlPackageOp) {
      continue;
    }
    // PkgLength (one byte for a package this small), NumElements, then the
    // first element.
    const uint32_t Element = At + AmlFirstElementAt;
    const uint8_t Op = Peek8(Element);
    Info->HasS3 = true;
    Info->S3SleepType = Op == AmlBytePrefix ? Peek8(Element + 1) : (Op == AmlOneOp ? 1 : 0);
    return;
  }
}

}  // namespace

void FindAcpiSleepInfo(AcpiSleepInfo* Info) {
  Info->Rsdp = FindRsdp();
  Info->Fadt = Info->Facs = Info->Dsdt = 0;
  Info->Pm1aEventBlock = Info->Pm1aControlBlock = 0;
  Info->HasS3 = false;
  Info->S3SleepType = 0;
  if (Info->Rsdp == 0) {
    return;
  }
  const uint32_t Rsdt = Peek32(Info->Rsdp + RsdpRsdtAddress);
  const uint32_t RsdtLength = Peek32(Rsdt + TableLength);
  if (RsdtLength < TableHeaderSize || RsdtLength > TableSizeLimit) {
    return;
  }
  for (uint32_t Offset = TableHeaderSize; Offset + RsdtEntrySize <= RsdtLength; Offset += RsdtEntrySize) {
    const uint32_t Table = Peek32(Rsdt + Offset);
    if (Signature(Table, "FACP", 4)) {
      Info->Fadt = Table;
      break;
    }
  }
  if (Info->Fadt == 0) {
    return;
  }
  Info->Facs = Peek32(Info->Fadt + FadtFirmwareControl);
  Info->Dsdt = Peek32(Info->Fadt + FadtDsdt);
  Info->Pm1aEventBlock = (uint16_t)Peek32(Info->Fadt + FadtPm1aEventBlock);
  Info->Pm1aControlBlock = (uint16_t)Peek32(Info->Fadt + FadtPm1aControlBlock);
  if (Info->Dsdt != 0 && Signature(Info->Dsdt, "DSDT", 4)) {
    FindS3Package(Info);
  }
}
