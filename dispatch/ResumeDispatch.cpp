#include "dispatch/ResumeDispatch.h"

#include "dispatch/RecordedAddressChecks.h"
#include "hw/RegisterAccess.h"
#include "include/Hardening.h"
#include "include/ResumeScript.h"
#include "indirect/HdaVerb.h"
#include "indirect/Sideband.h"
#include "pcie/DownstreamBringUp.h"
#include "pcie/PortPowerManagement.h"

uint32_t CachedResumeTable = 0;

namespace {

const EFI_GUID ReadOnlyVariablePpiGuid = PEI_READ_ONLY_VARIABLE_PPI_GUID;
const EFI_GUID ResumeTableVariableGuid = RESUME_TABLE_VARIABLE_GUID;
const CHAR16 ResumeTableVariableName[] = RESUME_TABLE_VARIABLE_NAME;

// Reads "VekInit" (the table's 32-bit physical address) straight into the
// cache cell.
EFI_STATUS LocateResumeTable(const EFI_PEI_SERVICES** PeiServices) {
  EFI_PEI_READ_ONLY_VARIABLE_PPI* VariablePpi = nullptr;
  EFI_STATUS Status =
      (*PeiServices)->LocatePpi(PeiServices, &ReadOnlyVariablePpiGuid, 0, nullptr, (VOID**)&VariablePpi);
  if (EfiError(Status)) {
    return Status;
  }
  UINTN DataSize = sizeof(CachedResumeTable);
  Status = VariablePpi->GetVariable(PeiServices, ResumeTableVariableName, &ResumeTableVariableGuid, nullptr, &DataSize,
                                    &CachedResumeTable);
  if (EfiError(Status)) {
    // A failed read may still have written the buffer; the next invocation
    // must look the table up again.
    CachedResumeTable = 0;
  }
  return Status;
}

EFI_STATUS RunEntryHandler(uint32_t EntryType, uint32_t Payload) {
  EFI_STATUS Status = EFI_SUCCESS;
  switch (EntryType) {
    case ResumeEntryHdaVerb:
      Status = HdaSendVerb(Payload);
      break;
    case ResumeEntryDownstreamInit:
      Status = ReinitDownstream(Payload);
      break;
    case ResumeEntryPortPm:
      Status = ConfigurePortPowerManagement(Payload);
      break;
    case ResumeEntrySidebandRmw:
      Status = SidebandReadModifyWrite(Payload);
      break;
  }
  // An empty slot or a silent device is not a failure of the replay.
  return Status == EFI_NOT_FOUND ? EFI_SUCCESS : Status;
}

// Runs the entry at the cursor and moves the cursor on. The table lives in
// ordinary memory across the sleep, so its size and cursor are checked
// before anything is read through them: no access is made outside
// [Table, Table + TableSize). A table too small to hold its own header, or
// one that would run past the top of the 32-bit address space, is left
// untouched; a cursor that does not designate a whole entry inside the table,
// or that falls between entries (not a multiple of 8, so it would take
// payload bytes for a header), is put back on the first entry. Both report
// EFI_NOT_FOUND: no entry ran.
//
// The hardened build first reads what the live machine decodes. A table
// that overlaps device registers is not touched at all (its cursor would be
// a register): EFI_SECURITY_VIOLATION. An entry whose addresses do not
// belong to its device is refused with the same status and consumed like a
// failed one.
EFI_STATUS RunNextEntry(uint32_t Table) {
  LiveRegions Regions;
  if constexpr (HardenedBuild) {
    ReadLiveRegions(&Regions);
    if (!RecordClearOfRegisters(Regions, Table, ResumeTableHeaderSize)) {
      return EFI_SECURITY_VIOLATION;
    }
  }
  const uint32_t TableSize = ReadRecorded32(Table + ResumeTableTableSizeOffset);
  if (TableSize < ResumeTableHeaderSize || TableSize > 0u - Table) {
    return EFI_NOT_FOUND;
  }
  if (HardenedBuild && !RecordClearOfRegisters(Regions, Table, TableSize)) {
    return EFI_SECURITY_VIOLATION;
  }
  const uint32_t NextOffsetAddress = Table + ResumeTableNextOffsetOffset;
  const uint32_t NextOffset = ReadRecorded32(NextOffsetAddress);
  // A cursor that designates no whole entry goes back to the first entry.
  if (NextOffset < ResumeTableHeaderSize || NextOffset > TableSize - ResumeEntryHeaderSize ||
      NextOffset % ResumeEntryAlignment != 0) {
    WriteRecorded32(NextOffsetAddress, ResumeTableHeaderSize);
    return EFI_NOT_FOUND;
  }
  const uint32_t Entry = Table + NextOffset;
  const uint32_t EntryType = ReadRecorded32(Entry + ResumeEntryTypeOffset);
  const uint32_t Advance = ResumeEntryAdvance(EntryType);
  if (Advance > TableSize - NextOffset) {
    WriteRecorded32(NextOffsetAddress, ResumeTableHeaderSize);
    return EFI_NOT_FOUND;
  }

  const uint32_t Payload = Entry + ResumeEntryHeaderSize;
  EFI_STATUS Status = EFI_SECURITY_VIOLATION;
  if (!HardenedBuild || EntryAddressesBelong(Regions, EntryType, Payload)) {
    Status = RunEntryHandler(EntryType, Payload);
  }

  // A failed entry is consumed like a successful one. The checks above keep
  // NextOffset + Advance within TableSize, so the sum cannot wrap; an entry
  // that ends the table sends the cursor back to the first.
  const uint32_t Following = NextOffset + Advance;
  WriteRecorded32(NextOffsetAddress, Following < TableSize ? Following : (uint32_t)ResumeTableHeaderSize);
  return Status;
}

}  // namespace

uint32_t ResumeEntryAdvance(uint32_t EntryType) {
  switch (EntryType) {
    case ResumeEntryHdaVerb:
      return ResumeEntryHeaderSize + HdaVerbPayloadSize;
    case ResumeEntryDownstreamInit:
      return ResumeEntryHeaderSize + DownstreamInitPayloadSize;
    case ResumeEntryPortPm:
      return ResumeEntryHeaderSize + PortPmPayloadSize;
    case ResumeEntrySidebandRmw:
      return ResumeEntryHeaderSize + SidebandRmwPayloadSize;
    default:
      return ResumeEntryHeaderSize;
  }
}

extern "C" EFI_STATUS EFIAPI ResumeDispatchEntryPoint(EFI_PEI_FILE_HANDLE FileHandle,
                                                      const EFI_PEI_SERVICES** PeiServices) {
  (void)FileHandle;
  EFI_BOOT_MODE BootMode = 0;
  if (EfiError((*PeiServices)->GetBootMode(PeiServices, &BootMode))) {
    return EFI_SUCCESS;
  }
  if (BootMode != BOOT_ON_S3_RESUME) {
    return EFI_SUCCESS;
  }
  if (CachedResumeTable == 0) {
    const EFI_STATUS Status = LocateResumeTable(PeiServices);
    if (EfiError(Status)) {
      return Status;
    }
  }
  // A lookup that succeeded but published address zero leaves no table:
  // nothing is read through address zero.
  if (CachedResumeTable == 0) {
    return EFI_NOT_FOUND;
  }
  return RunNextEntry(CachedResumeTable);
}
