// Serial console on the first 16550 UART (port 0x3F8) and the report format
// the test reads: one record per line, "S3R <kind> key=value ...", values
// in hexadecimal with a 0x prefix or as bare words.
#ifndef RESUME_FIRMWARE_QEMU_CONSOLE_H_
#define RESUME_FIRMWARE_QEMU_CONSOLE_H_

#include <stdint.h>

void ConsoleInit();
void ConsolePrint(const char* Text);
void ConsolePrintHex(uint32_t Value, unsigned Digits);  // with the 0x prefix
void ConsolePrintHexDigits(uint32_t Value, unsigned Digits);
void ConsolePrintDecimal(uint32_t Value);

// Report records.
void RecordBegin(const char* Kind);
void RecordHex(const char* Key, uint32_t Value, unsigned Digits = 8);
void RecordDecimal(const char* Key, uint32_t Value);
void RecordWord(const char* Key, const char* Word);
void RecordEnd();

#endif  // RESUME_FIRMWARE_QEMU_CONSOLE_H_
