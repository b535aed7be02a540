// The harness's walks over the machine's PCI hierarchies: every bridge of
// every root bus, the named root ports' hierarchies left without bus
// numbers as a resume leaves them, and a report of every function.
#ifndef RESUME_FIRMWARE_QEMU_HIERARCHY_H_
#define RESUME_FIRMWARE_QEMU_HIERARCHY_H_

#include <stdint.h>

enum class Walk { Facts, After, Wake };

// Finds the root buses (bus 0 and those of expander host bridges), removes
// the bus numbers of the named root ports and of every bridge below them,
// deepest first, and reports every other bridge of a root bus as keeping
// the numbers the boot firmware gave it.
void PrepareHierarchies();

// Reports every function below every bridge of every root bus; below a
// bridge without numbers the walk lends it numbers above every live bus.
void VisitHierarchies(Walk Mode, uint32_t Entry);

#endif  // RESUME_FIRMWARE_QEMU_HIERARCHY_H_
