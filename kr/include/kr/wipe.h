// Wiping what code outside the project leaves behind after it has handled a secret.
#pragma once

#include "kr/api.h"

KR_BEGIN_DECLS

// How much of the stack below the caller's frame kr_wipe_stack overwrites: more than the frames
// of the digest and dbm libraries' calls take.
#define KR_WIPE_STACK_BYTES 4096

// Overwrites the stack below the caller's frame with zeros, where the frames of the functions it
// has just called lay, and then clears the processor's scratch registers (the vector registers
// among them), which the C library's copying functions leave holding what they copied until a
// later symbol binding or signal saves them on the stack. The digest library copies each block it
// hashes into its own frame, and the dbm library does the same with a record it fetches; neither
// wipes it. Call it once those calls have returned, when what they were given was a secret.
void kr_wipe_stack(void);

KR_END_DECLS
