// The resume script recorded during the normal boot and replayed, one entry
// per invocation, while the machine resumes from S3. All records live in
// memory that survives the sleep; every field is little-endian and is read
// through the recorded-memory primitives, never through a host pointer.
#ifndef RESUME_RESUME_SCRIPT_H_
#define RESUME_RESUME_SCRIPT_H_

#include <stdint.h>

// ResumeScriptTable header.
enum : uint32_t {
  ResumeTableTableSizeOffset = 0x00,
  ResumeTableNextOffsetOffset = 0x04,
  ResumeTableHeaderSize = 0x08,  // NextOffset 8 designates the first entry
  // Header and every payload are multiples of 8 bytes, so every entry starts
  // at a multiple of 8 from the table.
  ResumeEntryAlignment = 0x08,
};

// ResumeScriptEntry header, followed directly by the type's payload.
enum : uint32_t {
  ResumeEntryTypeOffset = 0x00,
  ResumeEntryReservedOffset = 0x04,
  ResumeEntryHeaderSize = 0x08,
};

enum ResumeEntryType : uint32_t {
  ResumeEntryHdaVerb = 0,
  ResumeEntryDownstreamInit = 1,
  ResumeEntryPortPm = 2,
  ResumeEntrySidebandRmw = 3,
};

// Payload sizes fixed by the entry type.
enum : uint32_t {
  HdaVerbPayloadSize = 8,
  DownstreamInitPayloadSize = 8,
  PortPmPayloadSize = 40,
  SidebandRmwPayloadSize = 16,
};

// HdaVerbPayload.
enum : uint32_t {
  HdaVerbControllerBaseOffset = 0x00,
  HdaVerbVerbOffset = 0x04,
};

// SidebandRmwPayload.
enum : uint32_t {
  SidebandRmwRegisterBlockBaseOffset = 0x00,
  SidebandRmwTargetAddressOffset = 0x04,
  SidebandRmwAndMaskOffset = 0x08,
  SidebandRmwOrMaskOffset = 0x0C,
};

// DownstreamInitPayload (bytes 5..7 reserved).
enum : uint32_t {
  DownstreamInitRootPortBusOffset = 0x00,
  DownstreamInitRootPortDeviceOffset = 0x01,
  DownstreamInitRootPortFunctionOffset = 0x02,
  DownstreamInitSecondaryBusOffset = 0x03,
  DownstreamInitSubordinateBusOffset = 0x04,
};

// Variable that publishes the table's physical address (4 bytes).
#define RESUME_TABLE_VARIABLE_NAME u"VekInit"
#define RESUME_TABLE_VARIABLE_GUID                                                 \
  {                                                                                \
    0xE6C2F70A, 0xB604, 0x4877, { 0x85, 0xBA, 0xDE, 0xEC, 0x89, 0xE1, 0x17, 0xEB } \
  }
#define PEI_READ_ONLY_VARIABLE_PPI_GUID                                            \
  {                                                                                \
    0x3CDC90C6, 0x13FB, 0x4A75, { 0x9E, 0x79, 0x59, 0xE9, 0xDD, 0x78, 0xB9, 0xFA } \
  }

// The PI specification's read-only variable PPI, through which the variable
// adapter (firmware/VariableAdapter.cpp) reads variables for the module.
#define PEI_READ_ONLY_VARIABLE2_PPI_GUID                                           \
  {                                                                                \
    0x2AB86EF5, 0xECB5, 0x4134, { 0xB5, 0x56, 0x38, 0x54, 0xCA, 0x1F, 0xE1, 0xB4 } \
  }

// Chipset series, by the LPC bridge's Device ID. Value 0 is not used.
enum ChipsetSeries : uint32_t {
  ChipsetSeriesA = 1,
  ChipsetSeriesB = 2,
  ChipsetSeriesUnknown = 3,
};

#endif  // RESUME_RESUME_SCRIPT_H_
