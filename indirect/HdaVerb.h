// HD Audio immediate command interface: replays one recorded codec verb.
#ifndef RESUME_INDIRECT_HDA_VERB_H_
#define RESUME_INDIRECT_HDA_VERB_H_

#include <stdint.h>

#include "include/EfiTypes.h"

// Handler of a codec-verb entry: Payload is the physical address of its
// HdaVerbPayload.
EFI_STATUS HdaSendVerb(uint32_t Payload);

#endif  // RESUME_INDIRECT_HDA_VERB_H_
