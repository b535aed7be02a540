// Minimal UEFI/PI definitions the module needs, written from the public
// UEFI and PI specifications (status codes, GUIDs, the PEI services table,
// the boot mode) and the Framework read-only variable PPI. Layouts follow
// the published IA32 binding so a real PEI core can call the module.
#ifndef RESUME_EFI_TYPES_H_
#define RESUME_EFI_TYPES_H_

#include <stdint.h>

// IA32 binding: the standard C calling convention, all arguments on the
// stack, whatever convention the module uses for its own calls. On other
// hosts (the simulator bench) the platform's default convention is used.
#if defined(__i386__)
#define EFIAPI __attribute__((cdecl, regparm(0)))
#else
#define EFIAPI
#endif

typedef uint8_t UINT8;
typedef uint16_t UINT16;
typedef uint32_t UINT32;
typedef uint64_t UINT64;
typedef uintptr_t UINTN;
typedef char16_t CHAR16;  // UCS-2 code unit
typedef void VOID;

// The module runs on a 32-bit processor, where EFI_STATUS is 32 bits wide
// and an error has bit 31 set. The bench keeps the same 32-bit codes.
typedef UINT32 EFI_STATUS;

#define EFI_ERROR_BIT ((EFI_STATUS)0x80000000u)
#define EFI_SUCCESS ((EFI_STATUS)0)
#define EFI_UNSUPPORTED (EFI_ERROR_BIT | 3)
#define EFI_BUFFER_TOO_SMALL (EFI_ERROR_BIT | 5)
#define EFI_DEVICE_ERROR (EFI_ERROR_BIT | 7)
#define EFI_OUT_OF_RESOURCES (EFI_ERROR_BIT | 9)
#define EFI_NOT_FOUND (EFI_ERROR_BIT | 14)
#define EFI_TIMEOUT (EFI_ERROR_BIT | 18)
#define EFI_SECURITY_VIOLATION (EFI_ERROR_BIT | 26)

// "Error" is a negative value of the 32-bit status.
static inline bool EfiError(EFI_STATUS Status) { return (int32_t)Status < 0; }

typedef struct {
  UINT32 Data1;
  UINT16 Data2;
  UINT16 Data3;
  UINT8 Data4[8];
} EFI_GUID;

typedef UINT32 EFI_BOOT_MODE;
#define BOOT_WITH_FULL_CONFIGURATION 0x00u
#define BOOT_ON_S3_RESUME 0x11u

typedef VOID* EFI_PEI_FILE_HANDLE;

typedef struct {
  UINT64 Signature;
  UINT32 Revision;
  UINT32 HeaderSize;
  UINT32 CRC32;
  UINT32 Reserved;
} EFI_TABLE_HEADER;

typedef struct {
  UINTN Flags;
  EFI_GUID* Guid;
  VOID* Ppi;
} EFI_PEI_PPI_DESCRIPTOR;

struct EFI_PEI_SERVICES;

typedef EFI_STATUS(EFIAPI* EFI_PEI_LOCATE_PPI)(const EFI_PEI_SERVICES** PeiServices, const EFI_GUID* Guid,
                                               UINTN Instance, EFI_PEI_PPI_DESCRIPTOR** PpiDescriptor, VOID** Ppi);
typedef EFI_STATUS(EFIAPI* EFI_PEI_GET_BOOT_MODE)(const EFI_PEI_SERVICES** PeiServices, EFI_BOOT_MODE* BootMode);

// The PEI services table in its published order. Only LocatePpi and
// GetBootMode are called; the other slots are kept as opaque pointers so
// that the two sit at their standard offsets.
struct EFI_PEI_SERVICES {
  EFI_TABLE_HEADER Hdr;
  VOID* InstallPpi;
  VOID* ReInstallPpi;
  EFI_PEI_LOCATE_PPI LocatePpi;
  VOID* NotifyPpi;
  EFI_PEI_GET_BOOT_MODE GetBootMode;
  VOID* SetBootMode;
  VOID* GetHobList;
  VOID* CreateHob;
  VOID* FfsFindNextVolume;
  VOID* FfsFindNextFile;
  VOID* FfsFindSectionData;
  VOID* InstallPeiMemory;
  VOID* AllocatePages;
  VOID* AllocatePool;
  VOID* CopyMem;
  VOID* SetMem;
  VOID* ReportStatusCode;
  VOID* ResetSystem;
  VOID* CpuIo;
  VOID* PciCfg;
};

typedef EFI_STATUS(EFIAPI* EFI_PEI_GET_VARIABLE)(const EFI_PEI_SERVICES** PeiServices, const CHAR16* VariableName,
                                                 const EFI_GUID* VendorGuid, UINT32* Attributes, UINTN* DataSize,
                                                 VOID* Data);

// Framework read-only variable PPI.
typedef struct {
  EFI_PEI_GET_VARIABLE GetVariable;
  VOID* GetNextVariableName;
} EFI_PEI_READ_ONLY_VARIABLE_PPI;

#endif  // RESUME_EFI_TYPES_H_
