#include "firmware/ResumeCaller.h"

#include "dispatch/ResumeDispatch.h"
#include "hw/RegisterAccess.h"
#include "include/ResumeScript.h"

extern "C" ResumeScriptRunResult EFIAPI RunResumeScript(EFI_PEI_FILE_HANDLE FileHandle,
                                                        const EFI_PEI_SERVICES** PeiServices, uint32_t MaxEntries,
                                                        const ResumeScriptRunHooks* Hooks) {
  ResumeScriptRunResult Result = {0, EFI_SUCCESS};
  // The cursor the previous call left; 0 until a call has found the table.
  uint32_t Cursor = 0;
  for (uint32_t Index = 0; Index < MaxEntries; ++Index) {
    if (Hooks != nullptr && Hooks->BeforeEntry != nullptr) {
      Hooks->BeforeEntry(Hooks->Context, Index);
    }
    const EFI_STATUS Status = ResumeDispatchEntryPoint(FileHandle, PeiServices);
    if (Hooks != nullptr && Hooks->AfterEntry != nullptr) {
      Hooks->AfterEntry(Hooks->Context, Index, Status);
    }
    if (EfiError(Status) && Result.FirstError == EFI_SUCCESS) {
      Result.FirstError = Status;
    }
    // No table: the module did nothing (another boot mode) or could not
    // find the table; invoking it again would only repeat the lookup.
    if (CachedResumeTable == 0) {
      break;
    }
    // With a table, the dispatcher reports EFI_NOT_FOUND only when the
    // table's size or cursor cannot be trusted and no entry ran: the
    // handlers that can find a device absent report that as EFI_SUCCESS,
    // the others never report EFI_NOT_FOUND. The cursor is then back on the
    // first entry, or the table is unusable; either way the replay is over.
    if (Status == EFI_NOT_FOUND) {
      break;
    }
    // A call that leaves the cursor where the previous one left it ran no
    // entry (a table refused as a whole keeps its cursor); calling again
    // would only be refused again.
    const uint32_t Next = ReadRecorded32(CachedResumeTable + ResumeTableNextOffsetOffset);
    if (Next == Cursor) {
      break;
    }
    Cursor = Next;
    ++Result.EntriesRun;
    if (Next == ResumeTableHeaderSize) {
      break;
    }
  }
  return Result;
}
