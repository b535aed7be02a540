#include "indirect/HdaVerb.h"

// Codec verbs are not replayed yet.
EFI_STATUS HdaSendVerb(uint32_t Payload) {
  (void)Payload;
  return EFI_UNSUPPORTED;
}
