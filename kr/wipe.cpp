/*
 * Runs the shared wipe body in a frame that is never inlined.
 */
#include "kr/wipe.h"

#include "wipe/secret_wipe.h"

static_assert(KR_WIPE_STACK_BYTES == SECRET_WIPE_STACK_BYTES);

[[gnu::noinline]] void kr_wipe_stack() { secret_wipe_body(); }
