// A fake PEI core for the bench: a services table with GetBootMode and
// LocatePpi, and a read-only variable PPI that publishes "VekInit". Every
// call is recorded with its arguments; each service can be told to fail.
#ifndef SIM_FAKE_PEI_H_
#define SIM_FAKE_PEI_H_

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "include/EfiTypes.h"

namespace sim {

struct PeiCall {
  enum class Service { GetBootMode, LocatePpi, GetVariable } service = Service::GetBootMode;
  EFI_GUID guid{};                // LocatePpi: PPI GUID; GetVariable: vendor GUID
  UINTN instance = 0;             // LocatePpi
  bool descriptorWanted = false;  // LocatePpi
  std::u16string name;            // GetVariable
  bool attributesWanted = false;  // GetVariable
  UINTN dataSize = 0;             // GetVariable: size passed in
};

bool SameGuid(const EFI_GUID& a, const EFI_GUID& b);

class FakePei {
 public:
  FakePei();
  ~FakePei();
  FakePei(const FakePei&) = delete;
  FakePei& operator=(const FakePei&) = delete;

  // What the module's entry point receives.
  const EFI_PEI_SERVICES** services() { return &servicesPointer_; }

  EFI_BOOT_MODE bootMode = BOOT_ON_S3_RESUME;
  EFI_STATUS getBootModeStatus = EFI_SUCCESS;
  EFI_STATUS locatePpiStatus = EFI_SUCCESS;
  EFI_STATUS getVariableStatus = EFI_SUCCESS;
  // The published table address; absent: the variable does not exist.
  std::optional<uint32_t> resumeTableAddress;

  std::vector<PeiCall> calls;
  size_t CountCalls(PeiCall::Service service) const;

 private:
  static EFI_STATUS EFIAPI GetBootMode(const EFI_PEI_SERVICES** services, EFI_BOOT_MODE* bootMode);
  static EFI_STATUS EFIAPI LocatePpi(const EFI_PEI_SERVICES** services, const EFI_GUID* guid, UINTN instance,
                                     EFI_PEI_PPI_DESCRIPTOR** descriptor, VOID** ppi);
  static EFI_STATUS EFIAPI GetVariable(const EFI_PEI_SERVICES** services, const CHAR16* name,
                                       const EFI_GUID* vendorGuid, UINT32* attributes, UINTN* dataSize, VOID* data);

  EFI_PEI_SERVICES table_{};
  const EFI_PEI_SERVICES* servicesPointer_ = &table_;
  EFI_PEI_READ_ONLY_VARIABLE_PPI variablePpi_{};
};

}  // namespace sim

#endif  // SIM_FAKE_PEI_H_
