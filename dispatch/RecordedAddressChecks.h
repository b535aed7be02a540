// Checks of the hardened build: the addresses a recorded entry carries are
// compared with the live machine before the entry touches anything. The
// table and its records lie in memory the operating system could write
// before it slept, so an address is taken only when it belongs to the
// device the entry is for: the HD Audio controller's register block, the
// chipset register block the LPC bridge decodes, a root port on bus 0 and
// buses the configuration window decodes. No table or record may overlap
// the registers of the configuration windows, the chipset register block or
// an HD Audio controller, nor run past 4 GiB.
#ifndef RESUME_DISPATCH_RECORDED_ADDRESS_CHECKS_H_
#define RESUME_DISPATCH_RECORDED_ADDRESS_CHECKS_H_

#include <stdint.h>

// HD Audio functions tracked on bus 0; a bus with more is not trusted.
enum : uint32_t { LiveHdaControllersTracked = 4 };

// What the live machine decodes, read once per invocation.
struct LiveRegions {
  uint32_t WindowBase;         // host bridge register 0x60, bits 31:26
  uint32_t WindowBuses;        // from its length field
  uint32_t RegisterBlockBase;  // LPC bridge register 0xF0, bit 0 cleared
  uint32_t HdaBases[LiveHdaControllersTracked];  // memory BARs of HD Audio functions on bus 0
  uint32_t HdaCount;
  bool HdaOverflow;  // more HD Audio functions than tracked
};

// Reads the window, the register block base and the memory BAR of every HD
// Audio function on bus 0.
void ReadLiveRegions(LiveRegions* Regions);

// [Address, Address + Size) stays below 4 GiB and overlaps no configuration
// window, the chipset register block or any HD Audio controller's registers.
bool RecordClearOfRegisters(const LiveRegions& Regions, uint32_t Address, uint32_t Size);

// Whether the addresses of the entry of EntryType whose payload is at
// Payload belong to the device the entry is for. An entry type without a
// handler carries none.
bool EntryAddressesBelong(const LiveRegions& Regions, uint32_t EntryType, uint32_t Payload);

#endif  // RESUME_DISPATCH_RECORDED_ADDRESS_CHECKS_H_
