#include "firmware/qemu/Console.h"

#include "firmware/qemu/PortIo.h"

namespace {

// 16550 UART registers.
enum : uint16_t {
  UartBase = 0x3F8,
  UartData = UartBase + 0,  // DLAB=0: transmit holding register
  UartInterruptEnable = UartBase + 1,
  UartDivisorLow = UartBase + 0,   // DLAB=1
  UartDivisorHigh = UartBase + 1,  // DLAB=1
  UartFifoControl = UartBase + 2,
  UartLineControl = UartBase + 3,
  UartModemControl = UartBase + 4,
  UartLineStatus = UartBase + 5,
};
enum : uint8_t {
  LineControlDivisorLatch = 0x80,
  LineControl8N1 = 0x03,
  FifoEnableAndClear = 0x07,
  ModemControlDtrRts = 0x03,
  LineStatusTransmitEmpty = 0x20,
  Divisor115200 = 1,
};

void PutCharacter(char Character) {
  // The emulated UART is always ready; a real one is polled, boundedly.
  for (uint32_t Poll = 0; Poll < 100000; ++Poll) {
    if ((InByte(UartLineStatus) & LineStatusTransmitEmpty) != 0) {
      break;
    }
  }
  OutByte(UartData, (uint8_t)Character);
}

}  // namespace

void ConsoleInit() {
  OutByte(UartInterruptEnable, 0);
  OutByte(UartLineControl, LineControlDivisorLatch);
  OutByte(UartDivisorLow, Divisor115200);
  OutByte(UartDivisorHigh, 0);
  OutByte(UartLineControl, LineControl8N1);
  OutByte(UartFifoControl, FifoEnableAndClear);
  OutByte(UartModemControl, ModemControlDtrRts);
}

void ConsolePrint(const char* Text) {
  for (; *Text != 0; ++Text) {
    if (*Text == '\n') {
      PutCharacter('\r');
    }
    PutCharacter(*Text);
  }
}

void ConsolePrintHex(uint32_t Value, unsigned Digits) {
  ConsolePrint("0x");
  ConsolePrintHexDigits(Value, Digits);
}

void ConsolePrintHexDigits(uint32_t Value, unsigned Digits) {
  static const char HexDigits[] = "0123456789abcdef";
  for (unsigned Index = Digits; Index > 0; --Index) {
    PutCharacter(HexDigits[(Value >> ((Index - 1) * 4)) & 0xF]);
  }
}

void ConsolePrintDecimal(uint32_t Value) {
  char Text[11];
  unsigned Length = 0;
  do {
    Text[Length++] = (char)('0' + Value % 10);
    Value /= 10;
  } while (Value != 0);
  while (Length > 0) {
    PutCharacter(Text[--Length]);
  }
}

void RecordBegin(const char* Kind) {
  ConsolePrint("S3R ");
  ConsolePrint(Kind);
}

void RecordHex(const char* Key, uint32_t Value, unsigned Digits) {
  ConsolePrint(" ");
  ConsolePrint(Key);
  ConsolePrint("=");
  ConsolePrintHex(Value, Digits);
}

void RecordDecimal(const char* Key, uint32_t Value) {
  ConsolePrint(" ");
  ConsolePrint(Key);
  ConsolePrint("=");
  ConsolePrintDecimal(Value);
}

void RecordWord(const char* Key, const char* Word) {
  ConsolePrint(" ");
  ConsolePrint(Key);
  ConsolePrint("=");
  ConsolePrint(Word);
}

void RecordEnd() { ConsolePrint("\n"); }
