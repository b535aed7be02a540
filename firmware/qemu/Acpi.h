// The ACPI tables the boot firmware that ran before the harness left in
// memory: what a suspend to S3 and the wake through the FACS need.
#ifndef RESUME_FIRMWARE_QEMU_ACPI_H_
#define RESUME_FIRMWARE_QEMU_ACPI_H_

#include <stdint.h>

struct AcpiSleepInfo {
  uint32_t Rsdp;  // 0: no tables found
  uint32_t Fadt;
  uint32_t Facs;
  uint32_t Dsdt;
  uint16_t Pm1aEventBlock;
  uint16_t Pm1aControlBlock;
  bool HasS3;           // the DSDT defines \_S3
  uint8_t S3SleepType;  // SLP_TYP value for S3 (first element of \_S3)
};

void FindAcpiSleepInfo(AcpiSleepInfo* Info);

#endif  // RESUME_FIRMWARE_QEMU_ACPI_H_
