// Read-only variable adapter PEIM. The module reads its table's address
// through the Framework read-only variable PPI; PEI cores of today offer
// only the PI specification's Variable2 PPI. This PEIM, dispatched once
// Variable2 is installed, installs the Framework PPI and forwards each call
// to Variable2. The two differ only in their first argument: the Framework
// services take the PEI services pointer, the Variable2 services the PPI
// itself.
//
// The adapter keeps nothing writable: the descriptor and the PPI it
// installs are read-only data, and Variable2 is located again at every
// call, so the image may run in place from a volume that does not hold
// stores (flash) as well as from memory.
#include "firmware/VariableAdapter.h"

#include "include/ResumeScript.h"

namespace {

const EFI_GUID ReadOnlyVariablePpiGuid = PEI_READ_ONLY_VARIABLE_PPI_GUID;
const EFI_GUID ReadOnlyVariable2PpiGuid = PEI_READ_ONLY_VARIABLE2_PPI_GUID;

EFI_STATUS LocateVariable2(const EFI_PEI_SERVICES** PeiServices, const EFI_PEI_READ_ONLY_VARIABLE2_PPI** Variable2) {
  *Variable2 = nullptr;
  const EFI_STATUS Status =
      (*PeiServices)->LocatePpi(PeiServices, &ReadOnlyVariable2PpiGuid, 0, nullptr, (VOID**)Variable2);
  if (EfiError(Status)) {
    return Status;
  }
  // A core that reports success must have given a PPI; nothing is called
  // through address zero.
  return *Variable2 == nullptr ? EFI_NOT_FOUND : EFI_SUCCESS;
}

EFI_STATUS EFIAPI ForwardGetVariable(const EFI_PEI_SERVICES** PeiServices, const CHAR16* VariableName,
                                     const EFI_GUID* VendorGuid, UINT32* Attributes, UINTN* DataSize, VOID* Data) {
  const EFI_PEI_READ_ONLY_VARIABLE2_PPI* Variable2;
  const EFI_STATUS Status = LocateVariable2(PeiServices, &Variable2);
  if (EfiError(Status)) {
    return Status;
  }
  return Variable2->GetVariable(Variable2, VariableName, VendorGuid, Attributes, DataSize, Data);
}

EFI_STATUS EFIAPI ForwardGetNextVariableName(const EFI_PEI_SERVICES** PeiServices, UINTN* VariableNameSize,
                                             CHAR16* VariableName, EFI_GUID* VendorGuid) {
  const EFI_PEI_READ_ONLY_VARIABLE2_PPI* Variable2;
  const EFI_STATUS Status = LocateVariable2(PeiServices, &Variable2);
  if (EfiError(Status)) {
    return Status;
  }
  return Variable2->NextVariableName(Variable2, VariableNameSize, VariableName, VendorGuid);
}

const EFI_PEI_READ_ONLY_VARIABLE_PPI ReadOnlyVariablePpi = {ForwardGetVariable, ForwardGetNextVariableName};

const EFI_PEI_PPI_DESCRIPTOR ReadOnlyVariablePpiDescriptor = {
    EFI_PEI_PPI_DESCRIPTOR_PPI | EFI_PEI_PPI_DESCRIPTOR_TERMINATE_LIST, &ReadOnlyVariablePpiGuid, &ReadOnlyVariablePpi};

}  // namespace

extern "C" EFI_STATUS EFIAPI VariableAdapterEntryPoint(EFI_PEI_FILE_HANDLE FileHandle,
                                                       const EFI_PEI_SERVICES** PeiServices) {
  (void)FileHandle;
  return (*PeiServices)->InstallPpi(PeiServices, &ReadOnlyVariablePpiDescriptor);
}
