#include "firmware/qemu/PeiServices.h"

#include "include/ResumeScript.h"

namespace {

const EFI_GUID ReadOnlyVariablePpiGuid = PEI_READ_ONLY_VARIABLE_PPI_GUID;
const EFI_GUID ResumeTableVariableGuid = RESUME_TABLE_VARIABLE_GUID;
const CHAR16 ResumeTableVariableName[] = RESUME_TABLE_VARIABLE_NAME;

// PEI services table signature "PEI SERV".
constexpr uint64_t PeiServicesSignature = 0x5652455320494550ull;

// Variable attributes (UEFI).
enum : uint32_t {
  VariableNonVolatile = 0x1,
  VariableBootServiceAccess = 0x2,
};

EFI_PEI_SERVICES Services;
const EFI_PEI_SERVICES* ServicesPointer;
EFI_PEI_READ_ONLY_VARIABLE_PPI VariablePpi;
EFI_BOOT_MODE CurrentBootMode;
uint32_t PublishedTable;
uint32_t LocatePpiCalls;
uint32_t GetVariableCalls;

bool SameGuid(const EFI_GUID* Left, const EFI_GUID* Right) {
  if (Left->Data1 != Right->Data1 || Left->Data2 != Right->Data2 || Left->Data3 != Right->Data3) {
    return false;
  }
  for (unsigned Index = 0; Index < 8; ++Index) {
    if (Left->Data4[Index] != Right->Data4[Index]) {
      return false;
    }
  }
  return true;
}

bool SameName(const CHAR16* Left, const CHAR16* Right) {
  // Bounded: no variable name of this platform is longer than 64 units.
  for (unsigned Index = 0; Index < 64; ++Index) {
    if (Left[Index] != Right[Index]) {
      return false;
    }
    if (Left[Index] == 0) {
      return true;
    }
  }
  return false;
}

EFI_STATUS EFIAPI GetBootMode(const EFI_PEI_SERVICES** PeiServices, EFI_BOOT_MODE* BootMode) {
  (void)PeiServices;
  *BootMode = CurrentBootMode;
  return EFI_SUCCESS;
}

EFI_STATUS EFIAPI LocatePpi(const EFI_PEI_SERVICES** PeiServices, const EFI_GUID* Guid, UINTN Instance,
                            EFI_PEI_PPI_DESCRIPTOR** PpiDescriptor, VOID** Ppi) {
  (void)PeiServices;
  ++LocatePpiCalls;
  if (Instance != 0 || !SameGuid(Guid, &ReadOnlyVariablePpiGuid)) {
    return EFI_NOT_FOUND;
  }
  if (PpiDescriptor != nullptr) {
    *PpiDescriptor = nullptr;
  }
  *Ppi = &VariablePpi;
  return EFI_SUCCESS;
}

EFI_STATUS EFIAPI GetVariable(const EFI_PEI_SERVICES** PeiServices, const CHAR16* VariableName,
                              const EFI_GUID* VendorGuid, UINT32* Attributes, UINTN* DataSize, VOID* Data) {
  (void)PeiServices;
  ++GetVariableCalls;
  if (!SameName(VariableName, ResumeTableVariableName) || !SameGuid(VendorGuid, &ResumeTableVariableGuid)) {
    return EFI_NOT_FOUND;
  }
  if (*DataSize < sizeof(PublishedTable)) {
    *DataSize = sizeof(PublishedTable);
    return EFI_BUFFER_TOO_SMALL;
  }
  if (Attributes != nullptr) {
    *Attributes = VariableNonVolatile | VariableBootServiceAccess;
  }
  uint8_t* Bytes = static_cast<uint8_t*>(Data);
  for (unsigned Index = 0; Index < sizeof(PublishedTable); ++Index) {
    Bytes[Index] = (uint8_t)(PublishedTable >> (8 * Index));
  }
  *DataSize = sizeof(PublishedTable);
  return EFI_SUCCESS;
}

}  // namespace

void PeiServicesInit(EFI_BOOT_MODE BootMode, uint32_t ResumeTableAddress) {
  Services.Hdr.Signature = PeiServicesSignature;
  Services.Hdr.HeaderSize = sizeof(Services);
  Services.GetBootMode = GetBootMode;
  Services.LocatePpi = LocatePpi;
  ServicesPointer = &Services;
  VariablePpi.GetVariable = GetVariable;
  CurrentBootMode = BootMode;
  PublishedTable = ResumeTableAddress;
  LocatePpiCalls = 0;
  GetVariableCalls = 0;
}

void PeiServicesSetBootMode(EFI_BOOT_MODE BootMode) { CurrentBootMode = BootMode; }
const EFI_PEI_SERVICES** PeiServicesPointer() { return &ServicesPointer; }
uint32_t PeiLocatePpiCalls() { return LocatePpiCalls; }
uint32_t PeiGetVariableCalls() { return GetVariableCalls; }
