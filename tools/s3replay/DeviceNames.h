// Names of PCI devices from the PCI ID database (pci.ids, read through
// libpci), spelled as lspci spells them: "Vendor Device", with the numbers
// in place of what the database does not know.
#ifndef TOOLS_S3REPLAY_DEVICE_NAMES_H_
#define TOOLS_S3REPLAY_DEVICE_NAMES_H_

#include <cstdint>
#include <map>
#include <string>

#include "sim/Machine.h"
#include "tools/s3replay/BoardFile.h"

namespace replay {

// "<vendor name> Device 9d10" for a device the database does not list
// under a vendor it knows; empty when it knows neither (the numbers are
// shown beside every name anyway).
std::string DeviceName(uint16_t vendorId, uint16_t deviceId);
// The class as lspci names it ("PCI bridge"), empty when unknown.
std::string ClassName(uint8_t baseClass, uint8_t subClass);

// The database name of every function of the machine that has one.
std::map<const sim::PciFunction*, std::string> NameFunctions(const sim::Machine& machine);

// Functions the board gives no name are labelled in reports with the
// database's name for them.
void NameUnnamedFunctions(Board& board);

}  // namespace replay

#endif  // TOOLS_S3REPLAY_DEVICE_NAMES_H_
