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

// A PPI descriptor. The core keeps the pointers it is given and never
// writes through them, so a PEIM can install a descriptor and a PPI held in
// read-only data.
typedef struct {
  UINTN Flags;
  const EFI_GUID* Guid;
  const VOID* Ppi;
} EFI_PEI_PPI_DESCRIPTOR;

// Descriptor flags: the entry is a PPI (not a notification), and it ends
// the list handed to InstallPpi.
#define EFI_PEI_PPI_DESCRIPTOR_PPI ((UINTN)0x00000010u)
#define EFI_PEI_PPI_DESCRIPTOR_TERMINATE_LIST ((UINTN)0x80000000u)

struct EFI_PEI_SERVICES;

typedef EFI_STATUS(EFIAPI* EFI_PEI_LOCATE_PPI)(const EFI_PEI_SERVICES** PeiServices, const EFI_GUID* Guid,
                                               UINTN Instance, EFI_PEI_PPI_DESCRIPTOR** PpiDescriptor, VOID** Ppi);
typedef EFI_STATUS(EFIAPI* EFI_PEI_INSTALL_PPI)(const EFI_PEI_SERVICES** PeiServices,
                                                const EFI_PEI_PPI_DESCRIPTOR* PpiList);
typedef EFI_STATUS(EFIAPI* EFI_PEI_GET_BOOT_MODE)(const EFI_PEI_SERVICES** PeiServices, EFI_BOOT_MODE* BootMode);

// The PEI services table in its published order. The module calls
// LocatePpi and GetBootMode, the variable adapter InstallPpi; the other
// slots are kept as opaque pointers so that those sit at their standard
// offsets.
struct EFI_PEI_SERVICES {
  EFI_TABLE_HEADER Hdr;
  EFI_PEI_INSTALL_PPI InstallPpi;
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

typedef EFI_STATUS(EFIAPI* EFI_PEI_GET_NEXT_VARIABLE_NAME)(const EFI_PEI_SERVICES** PeiServices,
                                                           UINTN* VariableNameSize, CHAR16* VariableName,
                                                           EFI_GUID* VendorGuid);

// Framework read-only variable PPI: both services take the PEI services
// pointer first.
typedef struct {
  EFI_PEI_GET_VARIABLE GetVariable;
  EFI_PEI_GET_NEXT_VARIABLE_NAME GetNextVariableName;
} EFI_PEI_READ_ONLY_VARIABLE_PPI;

// The PI specification's read-only variable PPI, which current PEI cores
// offer in place of the Framework one: both services take the PPI itself
// first.
struct EFI_PEI_READ_ONLY_VARIABLE2_PPI;
typedef EFI_STATUS(EFIAPI* EFI_PEI_GET_VARIABLE2)(const EFI_PEI_READ_ONLY_VARIABLE2_PPI* This,
                                                  const CHAR16* VariableName, const EFI_GUID* VariableGuid,
                                                  UINT32* Attributes, UINTN* DataSize, VOID* Data);
typedef EFI_STATUS(EFIAPI* EFI_PEI_GET_NEXT_VARIABLE_NAME2)(const EFI_PEI_READ_ONLY_VARIABLE2_PPI* This,
                                                            UINTN* VariableNameSize, CHAR16* VariableName,
                                                            EFI_GUID* VariableGuid);
struct EFI_PEI_READ_ONLY_VARIABLE2_PPI {
  EFI_PEI_GET_VARIABLE2 GetVariable;
  EFI_PEI_GET_NEXT_VARIABLE_NAME2 NextVariableName;
};

#endif  // RESUME_EFI_TYPES_H_
