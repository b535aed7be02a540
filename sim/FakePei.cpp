#include "sim/FakePei.h"

#include <cstring>

#include "include/ResumeScript.h"

namespace sim {

namespace {
FakePei* g_current = nullptr;
const EFI_GUID kVariablePpiGuid = PEI_READ_ONLY_VARIABLE_PPI_GUID;
const EFI_GUID kResumeTableGuid = RESUME_TABLE_VARIABLE_GUID;
const char16_t kResumeTableName[] = RESUME_TABLE_VARIABLE_NAME;
}  // namespace

bool SameGuid(const EFI_GUID& a, const EFI_GUID& b) { return std::memcmp(&a, &b, sizeof a) == 0; }

FakePei::FakePei() {
  table_.Hdr.Signature = 0x5652455320494550ull;  // "PEI SERV"
  table_.Hdr.HeaderSize = sizeof table_;
  table_.GetBootMode = &FakePei::GetBootMode;
  table_.LocatePpi = &FakePei::LocatePpi;
  variablePpi_.GetVariable = &FakePei::GetVariable;
  g_current = this;
  calls.reserve(16);  // a resume's few invocations make a few calls each
}

FakePei::~FakePei() {
  if (g_current == this) g_current = nullptr;
}

size_t FakePei::CountCalls(PeiCall::Service service) const {
  size_t n = 0;
  for (const auto& c : calls) n += c.service == service;
  return n;
}

EFI_STATUS EFIAPI FakePei::GetBootMode(const EFI_PEI_SERVICES** services, EFI_BOOT_MODE* bootMode) {
  (void)services;
  FakePei& pei = *g_current;
  PeiCall call;
  call.service = PeiCall::Service::GetBootMode;
  pei.calls.push_back(call);
  if (EfiError(pei.getBootModeStatus)) return pei.getBootModeStatus;
  *bootMode = pei.bootMode;
  return EFI_SUCCESS;
}

EFI_STATUS EFIAPI FakePei::LocatePpi(const EFI_PEI_SERVICES** services, const EFI_GUID* guid, UINTN instance,
                                     EFI_PEI_PPI_DESCRIPTOR** descriptor, VOID** ppi) {
  (void)services;
  FakePei& pei = *g_current;
  PeiCall call;
  call.service = PeiCall::Service::LocatePpi;
  call.guid = *guid;
  call.instance = instance;
  call.descriptorWanted = descriptor != nullptr;
  pei.calls.push_back(call);
  if (EfiError(pei.locatePpiStatus)) return pei.locatePpiStatus;
  if (!SameGuid(*guid, kVariablePpiGuid) || instance != 0) return EFI_NOT_FOUND;
  *ppi = &pei.variablePpi_;
  return EFI_SUCCESS;
}

EFI_STATUS EFIAPI FakePei::GetVariable(const EFI_PEI_SERVICES** services, const CHAR16* name,
                                       const EFI_GUID* vendorGuid, UINT32* attributes, UINTN* dataSize, VOID* data) {
  (void)services;
  FakePei& pei = *g_current;
  PeiCall call;
  call.service = PeiCall::Service::GetVariable;
  call.guid = *vendorGuid;
  for (const CHAR16* c = name; *c; ++c) call.name.push_back(static_cast<char16_t>(*c));
  call.attributesWanted = attributes != nullptr;
  call.dataSize = *dataSize;
  pei.calls.push_back(call);
  if (EfiError(pei.getVariableStatus)) return pei.getVariableStatus;
  if (call.name != kResumeTableName || !SameGuid(*vendorGuid, kResumeTableGuid) || !pei.resumeTableAddress) {
    return EFI_NOT_FOUND;
  }
  if (*dataSize < sizeof(uint32_t)) {
    *dataSize = sizeof(uint32_t);
    return EFI_BUFFER_TOO_SMALL;
  }
  const uint32_t value = *pei.resumeTableAddress;
  std::memcpy(data, &value, sizeof value);
  *dataSize = sizeof value;
  return EFI_SUCCESS;
}

}  // namespace sim
