// Lays out a resume-script table in RAM the way the recording component
// does during the normal boot: header, entries back to back, then the
// records that type-2 entries point to.
#ifndef RESUME_FIRMWARE_QEMU_RESUME_TABLE_H_
#define RESUME_FIRMWARE_QEMU_RESUME_TABLE_H_

#include <stdint.h>

struct TableWriter {
  uint32_t Table;   // physical address of the table header
  uint32_t Cursor;  // where the next entry goes
  uint32_t Entries;
  uint32_t EntryOffset[16];
  uint32_t EntryType[16];
};

void TableBegin(TableWriter* Writer, uint32_t Table);
void TableAddHdaVerb(TableWriter* Writer, uint32_t ControllerBase, uint32_t Verb);
void TableAddDownstreamInit(TableWriter* Writer, uint8_t Bus, uint8_t Device, uint8_t Function,
                            uint8_t SecondaryBus, uint8_t SubordinateBus);
// A type-2 entry with automatic ASPM, no override tables and no L1 PM
// Substates; Options is the address of a PortPmOptions record.
void TableAddPortPm(TableWriter* Writer, uint8_t Bus, uint8_t Device, uint8_t Function, uint8_t TempSecondaryBus,
                    uint8_t TempSubordinateBus, uint32_t Options, uint8_t PolicyRevision);
void TableAddSidebandRmw(TableWriter* Writer, uint32_t RegisterBlockBase, uint32_t TargetAddress, uint32_t AndMask,
                         uint32_t OrMask);
void TableAddUnknown(TableWriter* Writer, uint32_t Type);
// Writes the header; the cursor designates the first entry.
void TableEnd(TableWriter* Writer);

// A PortPmOptions record at Address.
void WritePortPmOptions(uint32_t Address, uint8_t Flags, uint16_t MaxSnoopLatency, uint16_t MaxNoSnoopLatency,
                        uint8_t SnoopMode, uint8_t SnoopScale, uint16_t SnoopValue);

#endif  // RESUME_FIRMWARE_QEMU_RESUME_TABLE_H_
