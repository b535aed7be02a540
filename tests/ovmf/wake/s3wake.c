/*
 * s3wake.efi (ia32) and s3wake-x64.efi (x64), one source: puts a UEFI
 * machine into S3 with a waking vector of its own.
 *
 * Run from the UEFI shell. It reads everything it needs from the firmware's
 * ACPI tables (PM1a control port, SLP_TYP values of \_S3 and \_S5, the FACS),
 * installs a real-mode stub (s3wake_stub.S) in a reserved page below 1 MiB
 * as the FACS firmware waking vector, and enters S3. On resume the firmware
 * replays its boot script and jumps to the stub, which writes one line to
 * the debug console and powers the machine off.
 *
 * Command line (optional): reserve=0xADDR,0xLEN marks that physical range
 * as EfiReservedMemoryType before suspending, so the data the resume path
 * needs there is kept out of the way of anything allocated after us.
 */
#include <efi.h>
#include <efilib.h>

#include "s3wake_stub.h"

#define PAGE_SIZE 4096u
/* Real-mode entry: the vector must be below 1 MiB, and below the EBDA /
 * legacy video area to stay in ordinary RAM. */
#define LOW_MEMORY_LIMIT 0x9FFFFu

/* ---- ACPI table layouts (only what is read here) ------------------------ */

#pragma pack(1)
typedef struct {
  CHAR8 Signature[8];
  UINT8 Checksum;
  CHAR8 OemId[6];
  UINT8 Revision;
  UINT32 RsdtAddress;
  UINT32 Length; /* revision 2 and later */
  UINT64 XsdtAddress;
  UINT8 ExtendedChecksum;
  UINT8 Reserved[3];
} ACPI_RSDP;

typedef struct {
  CHAR8 Signature[4];
  UINT32 Length;
  UINT8 Revision;
  UINT8 Checksum;
  CHAR8 OemId[6];
  CHAR8 OemTableId[8];
  UINT32 OemRevision;
  UINT32 CreatorId;
  UINT32 CreatorRevision;
} ACPI_HEADER;

typedef struct {
  UINT8 AddressSpaceId;
  UINT8 RegisterBitWidth;
  UINT8 RegisterBitOffset;
  UINT8 AccessSize;
  UINT64 Address;
} ACPI_GAS;

typedef struct {
  ACPI_HEADER Header;
  UINT32 FirmwareCtrl;  /* 36 */
  UINT32 Dsdt;          /* 40 */
  UINT8 Reserved0;
  UINT8 PreferredPmProfile;
  UINT16 SciInt;
  UINT32 SmiCmd;
  UINT8 AcpiEnable;
  UINT8 AcpiDisable;
  UINT8 S4BiosReq;
  UINT8 PstateCnt;
  UINT32 Pm1aEvtBlk;    /* 56 */
  UINT32 Pm1bEvtBlk;
  UINT32 Pm1aCntBlk;    /* 64 */
  UINT32 Pm1bCntBlk;
  UINT32 Pm2CntBlk;
  UINT32 PmTmrBlk;
  UINT32 Gpe0Blk;
  UINT32 Gpe1Blk;
  UINT8 Pm1EvtLen;      /* 88 */
  UINT8 Pm1CntLen;
  UINT8 Pm2CntLen;
  UINT8 PmTmrLen;
  UINT8 Gpe0BlkLen;
  UINT8 Gpe1BlkLen;
  UINT8 Gpe1Base;
  UINT8 CstCnt;
  UINT16 PLvl2Lat;      /* 96 */
  UINT16 PLvl3Lat;
  UINT16 FlushSize;
  UINT16 FlushStride;
  UINT8 DutyOffset;     /* 104 */
  UINT8 DutyWidth;
  UINT8 DayAlrm;
  UINT8 MonAlrm;
  UINT8 Century;
  UINT16 IaPcBootArch;
  UINT8 Reserved1;
  UINT32 Flags;         /* 112 */
  ACPI_GAS ResetReg;    /* 116 */
  UINT8 ResetValue;     /* 128 */
  UINT16 ArmBootArch;
  UINT8 MinorVersion;
  UINT64 XFirmwareCtrl; /* 132 */
  UINT64 XDsdt;         /* 140 */
  ACPI_GAS XPm1aEvtBlk; /* 148 */
  ACPI_GAS XPm1bEvtBlk; /* 160 */
  ACPI_GAS XPm1aCntBlk; /* 172 */
} ACPI_FADT;

typedef struct {
  CHAR8 Signature[4];
  UINT32 Length;
  UINT32 HardwareSignature;
  UINT32 FirmwareWakingVector; /* 12 */
  UINT32 GlobalLock;
  UINT32 Flags;
  UINT64 XFirmwareWakingVector; /* 24, ACPI 2.0 layout */
  UINT8 Version;                /* 32 */
} ACPI_FACS;
#pragma pack()

#define ACPI_SPACE_SYSTEM_IO 1
#define FIELD_END(type, field) (__builtin_offsetof(type, field) + sizeof(((type *)0)->field))

/* ---- small helpers ------------------------------------------------------ */

static inline UINT16 PortIn16(UINT16 port) {
  UINT16 value;
  __asm__ __volatile__("inw %1, %0" : "=a"(value) : "Nd"(port));
  return value;
}

static inline void PortOut16(UINT16 port, UINT16 value) {
  __asm__ __volatile__("outw %0, %1" : : "a"(value), "Nd"(port));
}

static BOOLEAN SameBytes(const void *a, const void *b, UINTN n) {
  const UINT8 *x = a, *y = b;
  for (UINTN i = 0; i < n; i++) {
    if (x[i] != y[i]) return FALSE;
  }
  return TRUE;
}

static UINT8 ByteSum(const void *p, UINTN n) {
  const UINT8 *b = p;
  UINT8 sum = 0;
  for (UINTN i = 0; i < n; i++) sum = (UINT8)(sum + b[i]);
  return sum;
}

/* A physical address this application can dereference (the firmware maps
 * memory one to one), or NULL: zero, or beyond what a pointer of this build
 * holds (above 4 GiB in the 32-bit one). */
static void *PhysicalPointer(UINT64 address) {
  if (address == 0 || (UINT64)(UINTN)address != address) return NULL;
  return (void *)(UINTN)address;
}

/* XSDT entries sit at offset 36 of the table, so 64-bit ones are only
 * 4-byte aligned; they are read byte by byte. */
static UINT64 ReadUnaligned64(const void *p) {
  UINT64 value;
  CopyMem(&value, (void *)p, sizeof(value));
  return value;
}

static EFI_STATUS Fail(EFI_STATUS status, const CHAR16 *message) {
  Print(L"s3wake: FAILED: %s\n", message);
  return status;
}

/* A table that has the signature it should, a sane length and a valid
 * checksum; the name in messages is the signature itself. */
static const ACPI_HEADER *CheckedTable(UINT64 address, const char signature[4]) {
  const ACPI_HEADER *table = PhysicalPointer(address);
  if (table == NULL) {
    Print(L"s3wake: table %a: address 0x%lx not usable\n", signature, address);
    return NULL;
  }
  if (!SameBytes(table->Signature, signature, 4)) return NULL;
  if (table->Length < sizeof(ACPI_HEADER)) {
    Print(L"s3wake: table %a at 0x%lx: length %ld too short\n", signature, address, (UINT64)table->Length);
    return NULL;
  }
  if (ByteSum(table, table->Length) != 0) {
    Print(L"s3wake: table %a at 0x%lx: bad checksum\n", signature, address);
    return NULL;
  }
  return table;
}

/* ---- ACPI discovery ----------------------------------------------------- */

static const ACPI_RSDP *FindRsdp(EFI_SYSTEM_TABLE *systemTable) {
  static EFI_GUID acpi20 = ACPI_20_TABLE_GUID;
  static EFI_GUID acpi10 = ACPI_TABLE_GUID;
  const EFI_GUID *wanted[2] = {&acpi20, &acpi10};
  for (UINTN w = 0; w < 2; w++) {
    for (UINTN i = 0; i < systemTable->NumberOfTableEntries; i++) {
      EFI_CONFIGURATION_TABLE *entry = &systemTable->ConfigurationTable[i];
      if (CompareGuid(&entry->VendorGuid, (EFI_GUID *)wanted[w]) != 0) continue;
      const ACPI_RSDP *rsdp = entry->VendorTable;
      if (rsdp == NULL || !SameBytes(rsdp->Signature, "RSD PTR ", 8) || ByteSum(rsdp, 20) != 0) {
        Print(L"s3wake: configuration table entry %s has no valid RSDP\n", w == 0 ? L"ACPI 2.0" : L"ACPI 1.0");
        continue;
      }
      return rsdp;
    }
  }
  return NULL;
}

/* The table with this signature in the XSDT (revision 2 and later) or the
 * RSDT; `skip` selects a later one of several (SSDTs). */
static const ACPI_HEADER *FindTable(const ACPI_RSDP *rsdp, const char signature[4], UINTN skip) {
  const ACPI_HEADER *root = NULL;
  UINTN entrySize = 4;
  if (rsdp->Revision >= 2 && rsdp->XsdtAddress != 0) {
    root = CheckedTable(rsdp->XsdtAddress, "XSDT");
    entrySize = 8;
  }
  if (root == NULL) {
    root = CheckedTable(rsdp->RsdtAddress, "RSDT");
    entrySize = 4;
  }
  if (root == NULL) return NULL;
  const UINT8 *entries = (const UINT8 *)root + sizeof(ACPI_HEADER);
  UINTN count = (root->Length - sizeof(ACPI_HEADER)) / entrySize;
  for (UINTN i = 0; i < count; i++) {
    UINT64 address = 0;
    if (entrySize == 8) {
      address = ReadUnaligned64(entries + i * 8);
    } else {
      address = *(const UINT32 *)(entries + i * 4);
    }
    const ACPI_HEADER *table = PhysicalPointer(address);
    if (table == NULL || !SameBytes(table->Signature, signature, 4)) continue;
    if (skip-- != 0) continue;
    return CheckedTable(address, signature);
  }
  return NULL;
}

/* SLP_TYPa of a sleep-state package in AML: NameOp ("\" or "^" prefix
 * allowed) NAME PackageOp PkgLength NumElements, first element a ByteConst,
 * ZeroOp or OneOp. */
static BOOLEAN FindSleepType(const ACPI_HEADER *table, const char name[4], UINT8 *slpTyp) {
  const UINT8 *aml = (const UINT8 *)table + sizeof(ACPI_HEADER);
  UINTN length = table->Length - sizeof(ACPI_HEADER);
  for (UINTN i = 1; i + 4 < length; i++) {
    if (!SameBytes(aml + i, name, 4)) continue;
    BOOLEAN named = aml[i - 1] == 0x08;
    if (!named && i >= 2 && (aml[i - 1] == '\\' || aml[i - 1] == '^')) named = aml[i - 2] == 0x08;
    if (!named) continue;
    UINTN p = i + 4;
    if (p >= length || aml[p] != 0x12) continue;
    p++;
    if (p >= length) continue;
    p += 1 + (aml[p] >> 6); /* PkgLength: lead byte plus 0..3 more */
    if (p + 1 >= length || aml[p] == 0) continue;
    p++; /* NumElements */
    switch (aml[p]) {
      case 0x0A:
        if (p + 1 >= length) continue;
        *slpTyp = aml[p + 1];
        return TRUE;
      case 0x00:
        *slpTyp = 0;
        return TRUE;
      case 0x01:
        *slpTyp = 1;
        return TRUE;
      default:
        Print(L"s3wake: %a: first package element is opcode 0x%lx, not a byte constant\n", name,
              (UINT64)aml[p]);
        return FALSE;
    }
  }
  return FALSE;
}

/* The sleep type in the DSDT, else in one of the SSDTs. */
static BOOLEAN FindSleepTypeInTables(const ACPI_RSDP *rsdp, const ACPI_HEADER *dsdt, const char name[4],
                                     UINT8 *slpTyp) {
  if (FindSleepType(dsdt, name, slpTyp)) return TRUE;
  for (UINTN n = 0;; n++) {
    const ACPI_HEADER *ssdt = FindTable(rsdp, "SSDT", n);
    if (ssdt == NULL) return FALSE;
    if (FindSleepType(ssdt, name, slpTyp)) return TRUE;
  }
}

/* ---- command line ------------------------------------------------------- */

static BOOLEAN ParseHex(const CHAR16 **cursor, UINT64 *value) {
  const CHAR16 *s = *cursor;
  if (s[0] == L'0' && (s[1] == L'x' || s[1] == L'X')) s += 2;
  UINT64 v = 0;
  UINTN digits = 0;
  for (;; s++, digits++) {
    UINT64 d;
    if (*s >= L'0' && *s <= L'9') {
      d = (UINT64)(*s - L'0');
    } else if (*s >= L'a' && *s <= L'f') {
      d = (UINT64)(*s - L'a' + 10);
    } else if (*s >= L'A' && *s <= L'F') {
      d = (UINT64)(*s - L'A' + 10);
    } else {
      break;
    }
    if (digits == 16) return FALSE;
    v = (v << 4) | d;
  }
  if (digits == 0) return FALSE;
  *cursor = s;
  *value = v;
  return TRUE;
}

/* reserve=0xADDR,0xLEN in the image's load options (the shell passes the
 * whole command line there, UCS-2). Returns FALSE if absent; sets *bad if
 * present but malformed. */
static BOOLEAN ReserveOption(EFI_HANDLE image, UINT64 *base, UINT64 *length, BOOLEAN *bad) {
  static const CHAR16 key[] = L"reserve=";
  EFI_LOADED_IMAGE *loaded = NULL;
  *bad = FALSE;
  EFI_STATUS status =
      uefi_call_wrapper(BS->HandleProtocol, 3, image, &LoadedImageProtocol, (void **)&loaded);
  if (EFI_ERROR(status) || loaded == NULL || loaded->LoadOptions == NULL) return FALSE;
  const CHAR16 *options = loaded->LoadOptions;
  UINTN chars = loaded->LoadOptionsSize / sizeof(CHAR16);
  UINTN keyChars = sizeof(key) / sizeof(CHAR16) - 1;
  for (UINTN i = 0; i + keyChars <= chars && options[i] != 0; i++) {
    if (!SameBytes(options + i, key, keyChars * sizeof(CHAR16))) continue;
    if (i != 0 && options[i - 1] != L' ') continue;
    /* The parse may read up to the terminator; the shell's command line is
     * NUL-terminated inside LoadOptionsSize. */
    if (options[chars - 1] != 0) {
      *bad = TRUE;
      return TRUE;
    }
    const CHAR16 *s = options + i + keyChars;
    if (!ParseHex(&s, base) || *s++ != L',' || !ParseHex(&s, length) || (*s != 0 && *s != L' ') ||
        *length == 0 || *base + *length < *base) {
      *bad = TRUE;
    }
    return TRUE;
  }
  return FALSE;
}

static const CHAR16 *MemoryTypeName(UINT32 type) {
  switch (type) {
    case EfiReservedMemoryType: return L"Reserved";
    case EfiLoaderCode: return L"LoaderCode";
    case EfiLoaderData: return L"LoaderData";
    case EfiBootServicesCode: return L"BootServicesCode";
    case EfiBootServicesData: return L"BootServicesData";
    case EfiRuntimeServicesCode: return L"RuntimeServicesCode";
    case EfiRuntimeServicesData: return L"RuntimeServicesData";
    case EfiConventionalMemory: return L"Conventional";
    case EfiUnusableMemory: return L"Unusable";
    case EfiACPIReclaimMemory: return L"ACPIReclaim";
    case EfiACPIMemoryNVS: return L"ACPINVS";
    case EfiMemoryMappedIO: return L"MMIO";
    case EfiMemoryMappedIOPortSpace: return L"MMIOPortSpace";
    case EfiPalCode: return L"PalCode";
    default: return L"other";
  }
}

/* After a refused reservation: what the memory map says the range is. */
static void DescribeRange(UINT64 base, UINT64 end) {
  UINTN entries = 0, key = 0, descriptorSize = 0;
  UINT32 version = 0;
  EFI_MEMORY_DESCRIPTOR *map = LibMemoryMap(&entries, &key, &descriptorSize, &version);
  if (map == NULL) {
    Print(L"s3wake: reserve: memory map not available\n");
    return;
  }
  BOOLEAN any = FALSE;
  for (UINTN i = 0; i < entries; i++) {
    EFI_MEMORY_DESCRIPTOR *d = (EFI_MEMORY_DESCRIPTOR *)((UINT8 *)map + i * descriptorSize);
    UINT64 dEnd = d->PhysicalStart + d->NumberOfPages * PAGE_SIZE;
    if (dEnd <= base || d->PhysicalStart >= end) continue;
    Print(L"s3wake: reserve: range overlaps 0x%lx-0x%lx %s\n", d->PhysicalStart, dEnd - 1,
          MemoryTypeName(d->Type));
    any = TRUE;
  }
  if (!any) Print(L"s3wake: reserve: range is in no memory map entry\n");
  FreePool(map);
}

static void ReserveRange(UINT64 base, UINT64 length) {
  EFI_PHYSICAL_ADDRESS start = base & ~(UINT64)(PAGE_SIZE - 1);
  UINT64 end = (base + length + PAGE_SIZE - 1) & ~(UINT64)(PAGE_SIZE - 1);
  UINTN pages = (UINTN)((end - start) / PAGE_SIZE);
  EFI_STATUS status =
      uefi_call_wrapper(BS->AllocatePages, 4, AllocateAddress, EfiReservedMemoryType, pages, &start);
  if (!EFI_ERROR(status)) {
    Print(L"s3wake: reserve 0x%lx+0x%lx: reserved pages 0x%lx-0x%lx\n", base, length, start, end - 1);
    return;
  }
  Print(L"s3wake: reserve 0x%lx+0x%lx: not reserved (%r)\n", base, length, status);
  DescribeRange(start, end);
}

/* ---- entry -------------------------------------------------------------- */

/* Called by gnu-efi's startup code with the compiler's own convention (on
 * x86_64 the startup code moves the firmware's arguments into it), so not
 * EFIAPI. */
EFI_STATUS efi_main(EFI_HANDLE image, EFI_SYSTEM_TABLE *systemTable) {
  InitializeLib(image, systemTable);

  const ACPI_RSDP *rsdp = FindRsdp(systemTable);
  if (rsdp == NULL) return Fail(EFI_NOT_FOUND, L"no ACPI RSDP in the system configuration table");

  const ACPI_FADT *fadt = (const ACPI_FADT *)FindTable(rsdp, "FACP", 0);
  if (fadt == NULL) return Fail(EFI_NOT_FOUND, L"no FADT (FACP) in the XSDT/RSDT");
  UINT32 fadtLength = fadt->Header.Length;

  /* FACS: the 64-bit pointer where the FADT has it and it is set. */
  UINT64 facsAddress = fadt->FirmwareCtrl;
  if (fadtLength >= FIELD_END(ACPI_FADT, XFirmwareCtrl) && fadt->XFirmwareCtrl != 0) facsAddress = fadt->XFirmwareCtrl;
  ACPI_FACS *facs = PhysicalPointer(facsAddress);
  if (facs == NULL) return Fail(EFI_NOT_FOUND, L"the FADT gives no usable FACS address");
  if (!SameBytes(facs->Signature, "FACS", 4) || facs->Length < FIELD_END(ACPI_FACS, Flags)) {
    return Fail(EFI_NOT_FOUND, L"no valid FACS at the FADT's FACS address");
  }

  /* PM1a control: the extended register where it is given in I/O space. */
  UINT64 pm1aCnt = fadt->Pm1aCntBlk;
  if (fadtLength >= FIELD_END(ACPI_FADT, XPm1aCntBlk) && fadt->XPm1aCntBlk.Address != 0 &&
      fadt->XPm1aCntBlk.AddressSpaceId == ACPI_SPACE_SYSTEM_IO) {
    pm1aCnt = fadt->XPm1aCntBlk.Address;
  }
  if (pm1aCnt == 0 || pm1aCnt > 0xFFFF) return Fail(EFI_NOT_FOUND, L"the FADT gives no PM1a control port in I/O space");

  UINT64 dsdtAddress = fadt->Dsdt;
  if (fadtLength >= FIELD_END(ACPI_FADT, XDsdt) && fadt->XDsdt != 0) dsdtAddress = fadt->XDsdt;
  const ACPI_HEADER *dsdt = CheckedTable(dsdtAddress, "DSDT");
  if (dsdt == NULL) return Fail(EFI_NOT_FOUND, L"no valid DSDT at the FADT's DSDT address");

  UINT8 slpTypS3 = 0, slpTypS5 = 0;
  if (!FindSleepTypeInTables(rsdp, dsdt, "_S3_", &slpTypS3)) {
    return Fail(EFI_UNSUPPORTED, L"no \\_S3_ package in the DSDT/SSDTs (S3 not offered by this machine)");
  }
  if (!FindSleepTypeInTables(rsdp, dsdt, "_S5_", &slpTypS5)) {
    return Fail(EFI_UNSUPPORTED, L"no \\_S5_ package in the DSDT/SSDTs");
  }
  if (slpTypS3 > 7 || slpTypS5 > 7) return Fail(EFI_UNSUPPORTED, L"SLP_TYP value does not fit the 3-bit field");

  Print(L"s3wake: FADT 0x%lx (rev %ld, len %ld) FACS 0x%lx (len %ld, ver %ld) DSDT 0x%lx\n", (UINT64)(UINTN)fadt,
        (UINT64)fadt->Header.Revision, (UINT64)fadtLength, facsAddress, (UINT64)facs->Length,
        (UINT64)(facs->Length > FIELD_END(ACPI_FACS, XFirmwareWakingVector) ? facs->Version : 0), dsdtAddress);
  Print(L"s3wake: PM1a_CNT port 0x%lx, SLP_TYP S3 %ld, S5 %ld\n", pm1aCnt, (UINT64)slpTypS3, (UINT64)slpTypS5);

  /* The stub's page: reserved, so nothing the firmware allocates later
   * (or on the resume path) takes it. */
  UINTN stubSize = (UINTN)(s3wake_stub_end - s3wake_stub_start);
  if (stubSize > PAGE_SIZE) return Fail(EFI_BUFFER_TOO_SMALL, L"waking stub larger than a page");
  EFI_PHYSICAL_ADDRESS stubAddress = LOW_MEMORY_LIMIT;
  EFI_STATUS status =
      uefi_call_wrapper(BS->AllocatePages, 4, AllocateMaxAddress, EfiReservedMemoryType, 1, &stubAddress);
  if (EFI_ERROR(status)) {
    Print(L"s3wake: FAILED: no free page below 0x%lx for the waking stub (%r)\n", (UINT64)LOW_MEMORY_LIMIT + 1,
          status);
    return status;
  }
  if ((stubAddress & (PAGE_SIZE - 1)) != 0 || stubAddress + PAGE_SIZE - 1 > LOW_MEMORY_LIMIT) {
    return Fail(EFI_DEVICE_ERROR, L"firmware returned a stub page outside the requested range");
  }

  UINT8 *stub = (UINT8 *)(UINTN)stubAddress;
  CopyMem(stub, (void *)s3wake_stub_start, stubSize);
  UINT16 port = (UINT16)pm1aCnt;
  CopyMem(stub + (s3wake_stub_pm1a_cnt - s3wake_stub_start), &port, sizeof(port));
  stub[s3wake_stub_slp_typ_s5 - s3wake_stub_start] = slpTypS5;

  /* Real-mode vector: CS = address >> 4, IP = 0, from either build (the
   * stub is 16-bit code whatever mode the application runs in). The 64-bit
   * vector takes precedence where the firmware sees one, so it is cleared;
   * in a FACS of the 1.0 layout those bytes are reserved zeros, so clearing
   * is safe. */
  UINT32 oldVector = facs->FirmwareWakingVector;
  UINT64 oldXVector = 0;
  BOOLEAN hasXVector = facs->Length >= FIELD_END(ACPI_FACS, XFirmwareWakingVector);
  facs->FirmwareWakingVector = (UINT32)stubAddress;
  if (hasXVector) {
    oldXVector = facs->XFirmwareWakingVector;
    facs->XFirmwareWakingVector = 0;
  }
  Print(L"s3wake: waking stub at 0x%lx (%ld bytes, CS:IP %lx:0000), FACS vector was 0x%lx, X vector was 0x%lx\n",
        stubAddress, (UINT64)stubSize, stubAddress >> 4, (UINT64)oldVector, oldXVector);

  UINT64 reserveBase = 0, reserveLength = 0;
  BOOLEAN badOption = FALSE;
  if (ReserveOption(image, &reserveBase, &reserveLength, &badOption)) {
    if (badOption) {
      Print(L"s3wake: reserve: option not of the form reserve=0xADDR,0xLEN; nothing reserved\n");
    } else {
      ReserveRange(reserveBase, reserveLength);
    }
  }

  Print(L"s3wake: entering S3\n");

  /* Enter S3 as OSPM does: caches written back, SLP_TYP/SLP_EN written
   * together, the other control bits (SCI_EN) kept as they are. */
  UINT16 control = PortIn16(port);
  control = (UINT16)(control & ~(S3WAKE_PM1_SLP_TYP_MASK | S3WAKE_PM1_SLP_EN));
  control = (UINT16)(control | (slpTypS3 << S3WAKE_PM1_SLP_TYP_SHIFT) | S3WAKE_PM1_SLP_EN);
  UINTN flags;
  __asm__ __volatile__("pushf; pop %0; cli" : "=r"(flags) : : "memory");
  __asm__ __volatile__("wbinvd" : : : "memory");
  PortOut16(port, control);
  /* A machine that takes S3 stops within microseconds of the write. */
  for (volatile UINT32 spin = 0; spin < 10000000u; spin++) {
  }
  __asm__ __volatile__("push %0; popf" : : "r"(flags) : "memory", "cc");

  facs->FirmwareWakingVector = oldVector;
  if (hasXVector) facs->XFirmwareWakingVector = oldXVector;
  Print(L"s3wake: FAILED: the machine did not suspend after PM1a_CNT <- 0x%lx\n", (UINT64)control);
  return EFI_DEVICE_ERROR;
}
