#include "kr/wipe.h"

#include <string.h>

// Never inlined, so that its frame lies where the callee frames of its caller lay.
[[gnu::noinline]] void kr_wipe_stack()
{
    unsigned char area[KR_WIPE_STACK_BYTES];
    explicit_bzero(area, sizeof area);
    // The area is "used": the wipe is not left out as a store to memory that is never read.
    __asm__ __volatile__("" : : "r"(area) : "memory");
}
