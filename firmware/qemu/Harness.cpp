// Emulator harness: plays the platform firmware around the module on QEMU's
// q35 machine. It opens the configuration window where the module's
// bootstrap window is built to look, restores the chipset bases that
// platform initialisation restores on resume (PM base and ACPI decode, the
// chipset register block, the HD Audio controller's registers), leaves the
// bridges below the root ports named on its command line without bus
// numbers as a resume does, publishes the resume-script table that the
// driver loaded into memory (its address is on the command line too), and
// replays it with boot mode S3 through the platform's resume caller
// (firmware/ResumeCaller), one entry per call of the module's entry point.
// Every status and the registers each entry is about go to the serial line.
//
// QEMU's configuration-access trace (pci_cfg_read/pci_cfg_write) is split
// per entry by marker writes to the host bridge's read-only Vendor ID, so
// the test can tell which function each entry touched.
#include <stdint.h>

#include "dispatch/ResumeDispatch.h"
#include "firmware/ResumeCaller.h"
#include "firmware/qemu/Acpi.h"
#include "firmware/qemu/Console.h"
#include "firmware/qemu/HarnessConfig.h"
#include "firmware/qemu/Hierarchy.h"
#include "firmware/qemu/PeiServices.h"
#include "firmware/qemu/Platform.h"
#include "firmware/qemu/PortIo.h"
#include "hw/ConfigAddress.h"
#include "include/ChipsetRegisters.h"
#include "include/EfiTypes.h"
#include "include/PciRegisters.h"
#include "include/PcieCapabilityRegisters.h"
#include "include/PcieExtendedCapabilityRegisters.h"
#include "include/ResumeScript.h"
#include "indirect/HdaVerb.h"

namespace {

// --- HD Audio controller ----------------------------------------------------
// The immediate command interface's registers are the module's
// (indirect/HdaVerb.h); these are the controller's global ones.
enum : uint32_t {
  HdaGlobalCapabilities = 0x00,  // 16 bits
  HdaGlobalControl = 0x08,       // 32 bits
  HdaStateChangeStatus = 0x0E,   // 16 bits: a bit per codec address that answered
  HdaGlobalControlReset = 0x1,   // CRST: 1 = out of reset
};
// Verb layout: codec address 31:28, node 27:20, 12-bit verb 19:8 and its
// 8-bit payload 7:0.
enum : uint32_t {
  HdaVerbCodecAddressShift = 28,
  HdaVerbCommandShift = 8,
  HdaVerbGetParameter = 0xF00,
  HdaParameterVendorId = 0x00,
};
// GET_PARAMETER(Vendor ID) to node 0 of codec address CodecAddress.
constexpr uint32_t VendorIdVerb(uint32_t CodecAddress) {
  return (CodecAddress << HdaVerbCodecAddressShift) | (HdaVerbGetParameter << HdaVerbCommandShift) |
         HdaParameterVendorId;
}
enum : uint32_t {
  PresentCodec = 0,  // hda-duplex takes codec address 0
  AbsentCodec = 2,
};

// --- Chipset register block: sideband message interface --------------------
// A value no message of the module produces, left in the data register.
enum : uint32_t { SidebandDataSentinel = 0x5A5A5A5Au };

// --- isa-debug-exit ---------------------------------------------------------
enum : uint16_t { DebugExitPort = 0xF4 };
enum : uint8_t {
  ExitDone = 0x10,            // QEMU exits with (0x10 << 1) | 1 = 33
  ExitNoWindow = 0x11,        // 35: the configuration window does not decode
  ExitNoWake = 0x12,          // 37: the machine did not come back through the waking vector
  ExitBadCommandLine = 0x13,  // 39: no table address, or a root-port list it cannot read
};
constexpr uint32_t MultibootLoaderMagic = 0x2BADB002u;

// --- ACPI sleep: RTC alarm, FACS ---------------------------------------------
enum : uint16_t {
  CmosIndexPort = 0x70,
  CmosDataPort = 0x71,
};
enum : uint8_t {
  RtcSeconds = 0x00,
  RtcSecondsAlarm = 0x01,
  RtcMinutesAlarm = 0x03,
  RtcHoursAlarm = 0x05,
  RtcStatusA = 0x0A,
  RtcStatusB = 0x0B,
  RtcStatusC = 0x0C,
  RtcUpdateInProgress = 0x80,      // status A
  RtcAlarmInterruptEnable = 0x20,  // status B
  RtcBinaryMode = 0x04,            // status B: values binary, not BCD
  RtcAlarmAnyValue = 0xC0,         // alarm field matching every value
  CmosNmiDisable = 0x80,
};
enum : uint32_t {
  FacsFirmwareWakingVector = 12,
  FacsXFirmwareWakingVector = 24,  // 64 bits
  FacsXFirmwareWakingVectorUpper = FacsXFirmwareWakingVector + 4,
  SleepMarker = 0x53334D4Bu,  // "KM3S": the harness put the machine to sleep
  MultibootInfoFlags = 0,
  MultibootInfoMemoryUpper = 8,
  MultibootInfoCommandLine = 16,
  MultibootFlagMemory = 1u << 0,
  MultibootFlagCommandLine = 1u << 2,
  MultibootMemoryUpperStart = 0x00100000u,  // the upper memory count starts at 1 MiB
  MultibootMemoryUpperUnitShift = 10,       // in kilobytes
  WakeAlarmSeconds = 2,
  SleepTimeoutSeconds = 3,
  PmTimerHz = 3579545u,  // the ACPI PM timer's count rate
};

// Entry markers in QEMU's configuration trace: the low 16 bits carry the
// call's number, with MarkerAfterWake set in the replay after the wake.
// MarkerRouting starts the harness's walk that reads every live bus
// number, so the driver knows from there how QEMU routes each access.
enum : uint32_t {
  MarkerRouting = 0x5E5D0000u,
  MarkerBegin = 0x5E5E0000u,
  MarkerEnd = 0x5E5F0000u,
  MarkerAfterWake = 0x8000u,
};

[[noreturn]] void Exit(uint8_t Code) {
  OutByte(DebugExitPort, Code);
  for (;;) {
    __asm__ __volatile__("cli; hlt");
  }
}

void Marker(uint32_t Value) {
  LegacyConfigWrite32(HostBridgeBus, HostBridgeDevice, HostBridgeFunction, PciVendorIdOffset, Value);
}

// Bytes of configuration window that Buses buses take.
constexpr uint32_t WindowBytes(uint32_t Buses) { return Buses << PciExpressBusShift; }

// The largest window the base's alignment allows: 256 MiB covers every bus.
uint32_t PciExpressBarLength() {
  if ((PlatformPciExpressBase & (WindowBytes(PciExpressMaxBuses) - 1)) == 0) {
    return PciExpressLength256Buses << PciExpressLengthShift;
  }
  if ((PlatformPciExpressBase & (WindowBytes(128) - 1)) == 0) {
    return PciExpressLength128Buses << PciExpressLengthShift;
  }
  return PciExpressLength64Buses << PciExpressLengthShift;
}

// Where a window the chipset decodes elsewhere is looked for: from 3 GiB
// up, at every base the smallest window's alignment allows.
enum : uint32_t {
  WindowSearchStart = 0xC0000000u,
  WindowSearchStep = WindowBytes(64),
};
// What a configuration read of a function that does not answer returns.
enum : uint32_t { NoFunctionAnswers = 0xFFFFFFFFu };

// The module looks for the window at its build-time bootstrap address; on
// this chipset that is the window the host bridge decodes, so it must be
// programmed there and seen to answer.
void OpenConfigurationWindow() {
  LegacyConfigWrite32(HostBridgeBus, HostBridgeDevice, HostBridgeFunction, HostBridgePciExpressBarUpperOffset, 0);
  LegacyConfigWrite32(HostBridgeBus, HostBridgeDevice, HostBridgeFunction, HostBridgePciExpressBarOffset,
                      PlatformPciExpressBase | PciExpressBarLength() | PciExpressBarEnable);
  const uint32_t Bar =
      LegacyConfigRead32(HostBridgeBus, HostBridgeDevice, HostBridgeFunction, HostBridgePciExpressBarOffset);
  const uint32_t LegacyId = LegacyConfigRead32(HostBridgeBus, HostBridgeDevice, HostBridgeFunction, PciVendorIdOffset);
  const uint32_t WindowId = ConfigRead32(HostBridgeBus, HostBridgeDevice, HostBridgeFunction, PciVendorIdOffset);
  const uint32_t WindowLpcId = ConfigRead32(LpcBridgeBus, LpcBridgeDevice, LpcBridgeFunction, PciVendorIdOffset);
  RecordBegin("window");
  RecordHex("base", PlatformPciExpressBase);
  RecordHex("pciexbar", Bar);
  RecordHex("host-id", LegacyId);
  RecordHex("window-host-id", WindowId);
  RecordHex("lpc-id", WindowLpcId);
  RecordEnd();
  if (WindowId != LegacyId || LegacyId == NoFunctionAnswers) {
    RecordBegin("fatal");
    RecordWord("reason", "configuration-window-does-not-decode");
    // Where the chipset put the window instead, for a build whose bootstrap
    // base this platform cannot decode.
    for (uint32_t Candidate = WindowSearchStart; Candidate != 0; Candidate += WindowSearchStep) {
      if (Peek32(Candidate) == LegacyId) {
        RecordHex("decoded-at", Candidate);
        break;
      }
    }
    RecordEnd();
    Exit(ExitNoWindow);
  }
}

// An HD Audio controller in q35's slot for it (the machine may have none).
bool HdaControllerPresent() {
  return ConfigRead16(0, HdaDevice, 0, PciVendorIdOffset) != PciVendorIdNone &&
         ConfigRead8(0, HdaDevice, 0, PciBaseClassOffset) == PciBaseClassMultimedia &&
         ConfigRead8(0, HdaDevice, 0, PciSubClassOffset) == PciSubClassHdAudio;
}

// What platform initialisation restores before the module runs on resume.
void RestoreChipsetBases() {
  Poke16(ConfigAddress(LpcBridgeBus, LpcBridgeDevice, LpcBridgeFunction, LpcAcpiBaseOffset), PlatformAcpiBase);
  Poke8(ConfigAddress(LpcBridgeBus, LpcBridgeDevice, LpcBridgeFunction, LpcAcpiControlOffset),
        (uint8_t)(ConfigRead8(LpcBridgeBus, LpcBridgeDevice, LpcBridgeFunction, LpcAcpiControlOffset) |
                  LpcAcpiControlAcpiEnable));
  Poke32(ConfigAddress(LpcBridgeBus, LpcBridgeDevice, LpcBridgeFunction, LpcRootComplexBaseOffset),
         PlatformRootComplexBase | RootComplexBaseEnable);

  // The sideband interface idle, its data register holding a value no
  // message of the module produces.
  Poke32(PlatformRootComplexBase + SidebandAddressRegister, 0);
  Poke32(PlatformRootComplexBase + SidebandDataRegister, SidebandDataSentinel);
  Poke16(PlatformRootComplexBase + SidebandCommandStatusRegister, 0);
  Poke16(PlatformRootComplexBase + SidebandRoutingRegister, 0);

  RecordBegin("chipset");
  RecordHex("acpi-base", ConfigRead16(LpcBridgeBus, LpcBridgeDevice, LpcBridgeFunction, LpcAcpiBaseOffset), 4);
  RecordHex("acpi-control", ConfigRead8(LpcBridgeBus, LpcBridgeDevice, LpcBridgeFunction, LpcAcpiControlOffset), 2);
  RecordHex("register-block", ConfigRead32(LpcBridgeBus, LpcBridgeDevice, LpcBridgeFunction, LpcRootComplexBaseOffset));
  if (!HdaControllerPresent()) {
    RecordEnd();
    return;
  }
  Poke32(ConfigAddress(0, HdaDevice, 0, PciBar0Offset), PlatformHdaBase);
  Poke16(ConfigAddress(0, HdaDevice, 0, PciCommandOffset),
         (uint16_t)(ConfigRead16(0, HdaDevice, 0, PciCommandOffset) | PciCommandMemorySpace | PciCommandBusMaster));
  Poke32(PlatformHdaBase + HdaGlobalControl, Peek32(PlatformHdaBase + HdaGlobalControl) | HdaGlobalControlReset);
  for (uint32_t Poll = 0; Poll < 100000; ++Poll) {
    if ((Peek32(PlatformHdaBase + HdaGlobalControl) & HdaGlobalControlReset) != 0) {
      break;
    }
  }

  RecordHex("hda-bar", ConfigRead32(0, HdaDevice, 0, PciBar0Offset));
  RecordHex("hda-gcap", Peek16(PlatformHdaBase + HdaGlobalCapabilities), 4);
  RecordHex("hda-gctl", Peek32(PlatformHdaBase + HdaGlobalControl));
  RecordHex("hda-statests", Peek16(PlatformHdaBase + HdaStateChangeStatus), 4);
  RecordEnd();
}

// --- Command line --------------------------------------------------------------
//
// "table=ADDRESS ports=[BB:]DD.F,..." (root ports, hexadecimal; without a
// bus number on bus 0). It is kept in memory that survives S3, since after
// the wake no loader hands it over again.

enum : uint32_t { MaxCommandLine = 1024 };

bool IsSpace(char Character) { return Character == ' ' || Character == '\t' || Character == '\n'; }

int HexDigit(char Character) {
  if (Character >= '0' && Character <= '9') {
    return Character - '0';
  }
  if (Character >= 'a' && Character <= 'f') {
    return Character - 'a' + 10;
  }
  if (Character >= 'A' && Character <= 'F') {
    return Character - 'A' + 10;
  }
  return -1;
}

// A hexadecimal number with or without 0x; advances Text past it.
bool ParseHex(const char** Text, uint32_t Limit, uint32_t* Value) {
  const char* Cursor = *Text;
  if (Cursor[0] == '0' && (Cursor[1] == 'x' || Cursor[1] == 'X')) {
    Cursor += 2;
  }
  uint32_t Result = 0;
  unsigned Digits = 0;
  for (; HexDigit(*Cursor) >= 0; ++Cursor, ++Digits) {
    if (Digits == 8) {
      return false;
    }
    Result = (Result << 4) | (uint32_t)HexDigit(*Cursor);
  }
  if (Digits == 0 || Result > Limit) {
    return false;
  }
  *Text = Cursor;
  *Value = Result;
  return true;
}

bool StartsWith(const char* Text, const char* Prefix) {
  for (; *Prefix != 0; ++Text, ++Prefix) {
    if (*Text != *Prefix) {
      return false;
    }
  }
  return true;
}

// One root port, "DD.F" on bus 0 or "BB:DD.F" on the root bus of an
// expander host bridge.
bool ParsePort(const char** Text, RootPortAddress* Into) {
  uint32_t First = 0;
  uint32_t Device = 0;
  uint32_t Function = 0;
  if (!ParseHex(Text, PciExpressMaxBuses - 1, &First)) {
    return false;
  }
  Into->Bus = 0;
  Device = First;
  if (**Text == ':') {
    ++*Text;
    Into->Bus = (uint8_t)First;
    if (!ParseHex(Text, PciExpressDeviceMask, &Device)) {
      return false;
    }
  }
  if (Device > PciExpressDeviceMask || **Text != '.') {
    return false;
  }
  ++*Text;
  if (!ParseHex(Text, PciExpressFunctionMask, &Function)) {
    return false;
  }
  Into->Device = (uint8_t)Device;
  Into->Function = (uint8_t)Function;
  Into->Reserved = 0;
  return true;
}

bool ParsePorts(const char* Text, HarnessConfig* Into) {
  for (;;) {
    if (Into->PortCount == MaxRootPorts || !ParsePort(&Text, &Into->Ports[Into->PortCount])) {
      return false;
    }
    ++Into->PortCount;
    if (*Text != ',') {
      return *Text == 0 || IsSpace(*Text);
    }
    ++Text;
  }
}

[[noreturn]] void CommandLineFatal(const char* Reason) {
  RecordBegin("fatal");
  RecordWord("reason", Reason);
  RecordEnd();
  Exit(ExitBadCommandLine);
}

// The loader's command line (the image's name first, then what -append
// gave) into the state area.
void ReadCommandLine(uint32_t Info) {
  HarnessConfig* Into = Config();
  Into->Signature = 0;
  Into->Table = 0;
  Into->PortCount = 0;
  if (Info == 0 || (Peek32(Info + MultibootInfoFlags) & MultibootFlagCommandLine) == 0) {
    CommandLineFatal("no-command-line");
  }
  const char* Text = reinterpret_cast<const char*>(Peek32(Info + MultibootInfoCommandLine));
  bool HaveTable = false;
  for (unsigned Index = 0; Index < MaxCommandLine && Text[Index] != 0;) {
    const char* Word = Text + Index;
    if (StartsWith(Word, "table=")) {
      const char* Value = Word + 6;
      if (!ParseHex(&Value, 0xFFFFFFFFu, &Into->Table)) {
        CommandLineFatal("bad-table-address");
      }
      HaveTable = true;
    } else if (StartsWith(Word, "ports=")) {
      if (!ParsePorts(Word + 6, Into)) {
        CommandLineFatal("bad-root-port-list");
      }
    }
    while (Index < MaxCommandLine && Text[Index] != 0 && !IsSpace(Text[Index])) {
      ++Index;
    }
    while (Index < MaxCommandLine && IsSpace(Text[Index])) {
      ++Index;
    }
  }
  if (!HaveTable) {
    CommandLineFatal("no-table-address");
  }
  Into->Signature = HarnessConfigSignature;
  RecordBegin("config");
  RecordHex("table", Into->Table);
  RecordDecimal("ports", Into->PortCount);
  if ((Peek32(Info + MultibootInfoFlags) & MultibootFlagMemory) != 0) {
    // The loader's count of kilobytes above 1 MiB: a table beyond it was
    // never loaded.
    RecordHex("ram-top",
              MultibootMemoryUpperStart + (Peek32(Info + MultibootInfoMemoryUpper) << MultibootMemoryUpperUnitShift));
  }
  RecordEnd();
}

// --- Facts about the emulated devices ---------------------------------------

uint32_t ReadPmTimer() { return InDword((uint16_t)(PlatformAcpiBase + AcpiPmTimerOffset)); }

void ReportHdaInterface();
void ReportSidebandInterface();

void ReportTimerAndInterfaces() {
  const uint32_t First = ReadPmTimer();
  uint32_t Last = First;
  for (uint32_t Read = 0; Read < 1000; ++Read) {
    Last = ReadPmTimer();
  }
  RecordBegin("pm-timer");
  RecordHex("first", First);
  RecordHex("last", Last);
  RecordEnd();

  // The immediate command interface with the codec that is there and with
  // one that is not.
  if (HdaControllerPresent()) {
    ReportHdaInterface();
  }
  ReportSidebandInterface();
}

void ReportHdaInterface() {
  const uint32_t Hda = PlatformHdaBase;
  Poke32(Hda + HdaImmediateCommandOutput, VendorIdVerb(PresentCodec));
  Poke16(Hda + HdaImmediateCommandStatus, HdaImmediateCommandBusy | HdaImmediateResultValid);
  const uint16_t PresentStatus = Peek16(Hda + HdaImmediateCommandStatus);
  const uint32_t PresentResponse = Peek32(Hda + HdaImmediateResponseInput);
  Poke16(Hda + HdaImmediateCommandStatus, HdaImmediateResultValid);
  Poke32(Hda + HdaImmediateCommandOutput, VendorIdVerb(AbsentCodec));
  Poke16(Hda + HdaImmediateCommandStatus, HdaImmediateCommandBusy | HdaImmediateResultValid);
  uint16_t AbsentStatus = 0;
  for (uint32_t Read = 0; Read < 1000; ++Read) {
    AbsentStatus = Peek16(Hda + HdaImmediateCommandStatus);
  }
  Poke16(Hda + HdaImmediateCommandStatus, 0);
  const uint16_t Cleared = Peek16(Hda + HdaImmediateCommandStatus);
  // No verb of the script left behind: an entry that sends nothing shows.
  Poke32(Hda + HdaImmediateCommandOutput, 0);
  RecordBegin("hda-interface");
  RecordHex("present-ics", PresentStatus, 4);
  RecordHex("present-response", PresentResponse);
  RecordHex("absent-ics", AbsentStatus, 4);
  RecordHex("cleared-ics", Cleared, 4);
  RecordEnd();
}

void ReportSidebandInterface() {
  const uint32_t Block = PlatformRootComplexBase;
  const uint16_t Saved = Peek16(Block + SidebandCommandStatusRegister);
  Poke16(Block + SidebandCommandStatusRegister,
         (uint16_t)((SidebandOpcodeRegisterRead << SidebandOpcodeShift) | SidebandStartBusy));
  const uint16_t Started = Peek16(Block + SidebandCommandStatusRegister);
  Poke16(Block + SidebandCommandStatusRegister, Saved);
  RecordBegin("sideband-interface");
  RecordHex("started-status", Started, 4);
  RecordHex("restored-status", Peek16(Block + SidebandCommandStatusRegister), 4);
  RecordEnd();
}

// --- The replay ------------------------------------------------------------------

enum : uint32_t {
  // A table whose cursor never comes back to the first entry still ends.
  ReplayCallLimit = 255,
};

uint32_t TableSize() { return Peek32(Config()->Table + ResumeTableTableSizeOffset); }
uint32_t NextOffset() { return Peek32(Config()->Table + ResumeTableNextOffsetOffset); }

// The type of the entry at Offset, as the dispatcher will read it; an
// offset that designates no whole entry header reads as type 0xFFFFFFFF.
uint32_t EntryTypeAt(uint32_t Offset) {
  const uint32_t Size = TableSize();
  if (Size < ResumeTableHeaderSize || Offset < ResumeTableHeaderSize || Offset > Size - ResumeEntryHeaderSize) {
    return 0xFFFFFFFFu;
  }
  return Peek32(Config()->Table + Offset + ResumeEntryTypeOffset);
}

// The registers an entry of the indirect interfaces leaves its answer in,
// at the controller or register block its payload names.
void ReportEntryRegisters(uint32_t Type, uint32_t Offset) {
  const uint32_t Payload = Config()->Table + Offset + ResumeEntryHeaderSize;
  switch (Type) {
    case ResumeEntryHdaVerb: {
      const uint32_t Base = Peek32(Payload + HdaVerbControllerBaseOffset);
      if (Base != PlatformHdaBase) {
        break;
      }
      RecordHex("icw", Peek32(Base + HdaImmediateCommandOutput));
      RecordHex("irr", Peek32(Base + HdaImmediateResponseInput));
      RecordHex("ics", Peek16(Base + HdaImmediateCommandStatus), 4);
      break;
    }
    case ResumeEntrySidebandRmw: {
      const uint32_t Base = Peek32(Payload + SidebandRmwRegisterBlockBaseOffset);
      if (Base != PlatformRootComplexBase) {
        break;
      }
      RecordHex("sb-address", Peek32(Base + SidebandAddressRegister));
      RecordHex("sb-data", Peek32(Base + SidebandDataRegister));
      RecordHex("sb-status", Peek16(Base + SidebandCommandStatusRegister), 4);
      RecordHex("sb-routing", Peek16(Base + SidebandRoutingRegister), 4);
      break;
    }
    default:
      break;
  }
}

EFI_STATUS Invoke() { return ResumeDispatchEntryPoint(nullptr, PeiServicesPointer()); }

// The resume caller's hooks around each call of the entry point with boot
// mode S3: trace markers and PM timer around the call, then its report:
// status, cursor before and after, PM timer ticks, the entry's registers,
// then every bridge's bus numbers.
struct EntryReport {
  bool AfterWake;
  uint32_t Before;  // cursor before the call
  uint32_t Type;    // type of the entry at that cursor
  uint32_t Start;   // PM timer before the call
  uint32_t Calls;   // calls made so far
};

uint32_t MarkerIndexOf(const EntryReport* Report, uint32_t Call) {
  return (Report->AfterWake ? (uint32_t)MarkerAfterWake : 0u) | Call;
}

void EFIAPI BeforeEntry(void* Context, uint32_t Call) {
  EntryReport* Report = static_cast<EntryReport*>(Context);
  Report->Before = NextOffset();
  Report->Type = EntryTypeAt(Report->Before);
  Report->Start = ReadPmTimer();
  Marker(MarkerBegin | MarkerIndexOf(Report, Call));
}

void EFIAPI AfterEntry(void* Context, uint32_t Call, EFI_STATUS Status) {
  EntryReport* Report = static_cast<EntryReport*>(Context);
  const uint32_t MarkerIndex = MarkerIndexOf(Report, Call);
  Marker(MarkerEnd | MarkerIndex);
  const uint32_t End = ReadPmTimer();
  Report->Calls = Call + 1;
  RecordBegin("entry");
  RecordWord("pass", Report->AfterWake ? "wake" : "boot");
  RecordDecimal("index", Call);
  RecordHex("type", Report->Type);
  RecordHex("offset", Report->Before);
  RecordHex("status", Status);
  RecordHex("next", NextOffset());
  RecordHex("size", TableSize());
  RecordDecimal("lookups", PeiGetVariableCalls());
  RecordDecimal("ticks", (End - Report->Start) & PmTimerCounterMask);
  ReportEntryRegisters(Report->Type, Report->Before);
  RecordEnd();
  VisitHierarchies(Walk::After, MarkerIndex);
}

// The S3 replay: the resume caller calls the entry point until the cursor
// is back on the first entry, at most ReplayCallLimit times; then its count
// of entries run and its first error.
void ReplayEntries(bool AfterWake) {
  EntryReport Report = {AfterWake, 0, 0, 0, 0};
  const ResumeScriptRunHooks Hooks = {BeforeEntry, AfterEntry, &Report};
  const ResumeScriptRunResult Result = RunResumeScript(nullptr, PeiServicesPointer(), ReplayCallLimit, &Hooks);
  RecordBegin("replay");
  RecordWord("pass", AfterWake ? "wake" : "boot");
  RecordDecimal("calls", Report.Calls);
  RecordDecimal("ran", Result.EntriesRun);
  RecordHex("first-error", Result.FirstError);
  RecordEnd();
  if (Report.Calls == ReplayCallLimit && NextOffset() != ResumeTableHeaderSize) {
    RecordBegin("call-limit");
    RecordDecimal("calls", ReplayCallLimit);
    RecordEnd();
  }
}

void ReplayResumeScript(bool AfterWake) {
  // A normal boot first: the module must leave everything alone.
  PeiServicesSetBootMode(BOOT_WITH_FULL_CONFIGURATION);
  const uint32_t Before = NextOffset();
  const EFI_STATUS NormalStatus = Invoke();
  RecordBegin("normal-boot");
  RecordWord("pass", AfterWake ? "wake" : "boot");
  RecordHex("status", NormalStatus);
  RecordHex("before", Before);
  RecordHex("next", NextOffset());
  RecordDecimal("lookups", PeiGetVariableCalls());
  RecordEnd();

  PeiServicesSetBootMode(BOOT_ON_S3_RESUME);
  ReplayEntries(AfterWake);
  RecordBegin("done");
  RecordWord("pass", AfterWake ? "wake" : "boot");
  RecordHex("next", NextOffset());
  RecordDecimal("lookups", PeiGetVariableCalls());
  RecordEnd();
}

uint8_t CmosRead(uint8_t Index) {
  OutByte(CmosIndexPort, (uint8_t)(CmosNmiDisable | Index));
  return InByte(CmosDataPort);
}

void CmosWrite(uint8_t Index, uint8_t Value) {
  OutByte(CmosIndexPort, (uint8_t)(CmosNmiDisable | Index));
  OutByte(CmosDataPort, Value);
}

// An alarm Seconds from now, matching on the seconds field alone.
void ArmRtcAlarm(uint32_t Seconds) {
  for (uint32_t Poll = 0; Poll < 1000000 && (CmosRead(RtcStatusA) & RtcUpdateInProgress) != 0; ++Poll) {
  }
  const uint8_t StatusB = CmosRead(RtcStatusB);
  const bool Binary = (StatusB & RtcBinaryMode) != 0;
  const uint8_t Raw = CmosRead(RtcSeconds);
  const uint32_t Now = Binary ? Raw : (uint32_t)((Raw >> 4) * 10 + (Raw & 0xF));
  const uint32_t Then = (Now + Seconds) % 60;
  CmosWrite(RtcSecondsAlarm, (uint8_t)(Binary ? Then : ((Then / 10) << 4) | (Then % 10)));
  CmosWrite(RtcMinutesAlarm, RtcAlarmAnyValue);
  CmosWrite(RtcHoursAlarm, RtcAlarmAnyValue);
  (void)CmosRead(RtcStatusC);  // clears a pending alarm flag
  CmosWrite(RtcStatusB, (uint8_t)(StatusB | RtcAlarmInterruptEnable));
}

extern "C" const uint8_t WakeTrampolineStart[];
extern "C" const uint8_t WakeTrampolineEnd[];

// Suspends to S3 with the RTC alarm armed; the boot firmware brings the
// machine back through the FACS waking vector to HarnessWakeEntry. Returns
// only if the machine did not go to sleep.
void SuspendToRam(const AcpiSleepInfo* Acpi) {
  for (const uint8_t* Byte = WakeTrampolineStart; Byte < WakeTrampolineEnd; ++Byte) {
    Poke8(WakeTrampolineBase + (uint32_t)(Byte - WakeTrampolineStart), *Byte);
  }
  Poke32(Acpi->Facs + FacsFirmwareWakingVector, WakeTrampolineBase);
  Poke32(Acpi->Facs + FacsXFirmwareWakingVector, 0);
  Poke32(Acpi->Facs + FacsXFirmwareWakingVectorUpper, 0);
  Poke32(HarnessSleepMarker, SleepMarker);
  ArmRtcAlarm(WakeAlarmSeconds);
  OutWord((uint16_t)(Acpi->Pm1aEventBlock + AcpiPm1StatusOffset), (uint16_t)(Pm1StatusWake | Pm1StatusRtc));
  OutWord((uint16_t)(Acpi->Pm1aEventBlock + AcpiPm1EnableOffset), Pm1EnableRtc);
  RecordBegin("suspend");
  RecordHex("waking-vector", WakeTrampolineBase);
  RecordHex("slp-typ", Acpi->S3SleepType, 2);
  RecordDecimal("alarm-seconds", WakeAlarmSeconds);
  RecordEnd();
  const uint16_t Control = InWord(Acpi->Pm1aControlBlock);
  OutWord(Acpi->Pm1aControlBlock,
          (uint16_t)((Control & ~Pm1ControlSleepTypeMask) | ((uint32_t)Acpi->S3SleepType << Pm1ControlSleepTypeShift) |
                     Pm1ControlSleepEnable));
  // The processor stops here while the machine sleeps. Give up after about
  // three seconds of PM timer if it did not.
  uint32_t Elapsed = 0;
  uint32_t Previous = ReadPmTimer();
  while (Elapsed < SleepTimeoutSeconds * PmTimerHz) {
    const uint32_t Current = ReadPmTimer();
    Elapsed += (Current - Previous) & PmTimerCounterMask;
    Previous = Current;
  }
  Poke32(HarnessSleepMarker, 0);
}

void ReportAcpi(const AcpiSleepInfo* Acpi) {
  RecordBegin("acpi");
  RecordHex("rsdp", Acpi->Rsdp);
  RecordHex("fadt", Acpi->Fadt);
  RecordHex("facs", Acpi->Facs);
  RecordHex("dsdt", Acpi->Dsdt);
  RecordHex("pm1a-evt", Acpi->Pm1aEventBlock, 4);
  RecordHex("pm1a-cnt", Acpi->Pm1aControlBlock, 4);
  RecordDecimal("s3", Acpi->HasS3 ? 1 : 0);
  RecordHex("s3-slp-typ", Acpi->S3SleepType, 2);
  RecordEnd();
}

[[noreturn]] void ColdBoot(uint32_t Info) {
  if (Peek32(HarnessSleepMarker) == SleepMarker) {
    // RAM survived but the firmware booted afresh instead of resuming.
    Poke32(HarnessSleepMarker, 0);
    RecordBegin("fatal");
    RecordWord("reason", "booted-afresh-instead-of-waking");
    RecordEnd();
    Exit(ExitNoWake);
  }
  ReadCommandLine(Info);
  OpenConfigurationWindow();
  RestoreChipsetBases();
  // The firmware that ran before numbered the buses; a resume leaves every
  // bridge below the named root ports without numbers.
  Marker(MarkerRouting);
  PrepareHierarchies();
  VisitHierarchies(Walk::Facts, 0);
  ReportTimerAndInterfaces();
  AcpiSleepInfo Acpi;
  FindAcpiSleepInfo(&Acpi);
  ReportAcpi(&Acpi);

  RecordBegin("table");
  RecordHex("address", Config()->Table);
  RecordHex("size", TableSize());
  RecordHex("next", NextOffset());
  RecordEnd();
  PeiServicesInit(BOOT_ON_S3_RESUME, Config()->Table);
  ReplayResumeScript(false);

  if (Acpi.Facs != 0 && Acpi.HasS3 && Acpi.Pm1aControlBlock != 0) {
    SuspendToRam(&Acpi);
    RecordBegin("fatal");
    RecordWord("reason", "did-not-sleep");
    RecordEnd();
    Exit(ExitNoWake);
  }
  RecordBegin("no-suspend");
  RecordWord("reason", "no-acpi-s3");
  RecordEnd();
  Exit(ExitDone);
}

// Back from S3 through the waking vector: the hardware in its true
// post-resume state. Platform initialisation restores the configuration
// window and the chipset bases, then the resume script is replayed with a
// freshly loaded module (zeroed data: the table is looked up again).
[[noreturn]] void Wake() {
  Poke32(HarnessSleepMarker, 0);
  if (Config()->Signature != HarnessConfigSignature) {
    CommandLineFatal("command-line-lost-in-sleep");
  }
  // What the wake left of the platform settings, before they are restored.
  RecordBegin("wake");
  RecordHex("pciexbar",
            LegacyConfigRead32(HostBridgeBus, HostBridgeDevice, HostBridgeFunction, HostBridgePciExpressBarOffset));
  RecordHex("acpi-base",
            (uint16_t)LegacyConfigRead32(LpcBridgeBus, LpcBridgeDevice, LpcBridgeFunction, LpcAcpiBaseOffset), 4);
  RecordHex("register-block",
            LegacyConfigRead32(LpcBridgeBus, LpcBridgeDevice, LpcBridgeFunction, LpcRootComplexBaseOffset));
  RecordHex("hda-bar", LegacyConfigRead32(0, HdaDevice, 0, PciBar0Offset));
  RecordEnd();
  OpenConfigurationWindow();
  RestoreChipsetBases();
  Marker(MarkerRouting);
  PrepareHierarchies();
  VisitHierarchies(Walk::Wake, 0);
  RecordBegin("table");
  RecordHex("address", Config()->Table);
  RecordHex("size", TableSize());
  RecordHex("next", NextOffset());
  RecordEnd();
  PeiServicesInit(BOOT_ON_S3_RESUME, Config()->Table);
  ReplayResumeScript(true);
  Exit(ExitDone);
}

}  // namespace

extern "C" [[noreturn]] void HarnessMain(uint32_t Magic, uint32_t Info) {
  ConsoleInit();
  RecordBegin("start");
  RecordHex("multiboot-magic", Magic);
  RecordEnd();
  if (Magic == MultibootLoaderMagic) {
    ColdBoot(Info);
  }
  Wake();
}
