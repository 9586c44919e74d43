// What code outside the project leaves behind after it has handled a secret, wiped: the dead stack
// below the caller and the processor's scratch registers.
//
// The digest library copies each block it hashes into its own stack frame, and the dbm library does
// the same with a record it fetches; neither wipes it. And the C library's copying functions move
// data through the vector registers, which keep it after they return: the next lazy symbol binding
// (in any library built without immediate binding) or signal saves every register on the stack,
// far below the caller, where no wipe of a fixed frame reaches. So both are wiped together, in code
// whose layout no compiler decides: the stack from the stack pointer down, the registers by name.
//
// The wipe is the only statement of a function of its own that is never inlined: a frame of its
// own (an alignment slot the prologue reserves but never writes) would lie between the caller's
// frame and the area, holding what was there.
//
//     [[gnu::noinline]] void wipe_digest_leftovers() { secret_wipe_body(); }
//     ...
//     MD5Final(digest, &context);
//     explicit_bzero(&context, sizeof context);
//     wipe_digest_leftovers(); // last, once nothing more of the secret is in hand
//
// Header only: the protocol library and libkr each compile their own copy and neither depends on
// the other.
#pragma once

#include <cstddef>
#include <string.h>

// How much of the stack below the caller's frame is overwritten: more than the frames of the
// digest and dbm libraries' calls take. What a binding or a signal saves never stays there, as
// the registers are cleared too.
inline constexpr size_t SECRET_WIPE_STACK_BYTES = 4096;
// Stored eight bytes a step.
static_assert(SECRET_WIPE_STACK_BYTES % 8 == 0);

namespace secret_wipe_detail {
enum : int { level_unknown, level_sse, level_avx, level_avx512 };
// Which vector registers the processor has, found before main (and before the wipe can be needed:
// a wipe from another constructor, earlier, clears the lower halves only).
[[gnu::unused]] static int vector_level = level_unknown;
[[gnu::constructor, gnu::unused]] static void find_vector_level()
{
#if defined(__x86_64__)
    __builtin_cpu_init();
    vector_level = __builtin_cpu_supports("avx512f") ? level_avx512
                   : __builtin_cpu_supports("avx")   ? level_avx
                                                     : level_sse;
#endif
}
} // namespace secret_wipe_detail

// Zeroes SECRET_WIPE_STACK_BYTES of the stack below the caller's frame, then the scratch
// registers. To be called last, once the calls that saw a secret have returned: whatever the
// caller does with the secret after it may leave it in the registers again.
[[gnu::always_inline]] inline void secret_wipe_body()
{
#if defined(__x86_64__)
    // The stack pointer is moved down before the stores, so that the area is part of the stack to
    // anyone who watches (a memory checker, a signal), and back after them. Then the registers a
    // callee may leave as it likes: the general ones, and the vector registers whole (the upper
    // sixteen exist with AVX-512 only, and the C library's copying functions use them there).
    __asm__ __volatile__("mov %%rsp, %%rdx\n\t"
                         "sub %[size], %%rsp\n\t"
                         "mov %%rsp, %%rdi\n\t"
                         "mov %[words], %%ecx\n\t"
                         "xor %%eax, %%eax\n\t"
                         "cld\n\t"
                         "rep stosq\n\t"
                         "mov %%rdx, %%rsp\n\t"
                         "xor %%esi, %%esi\n\t"
                         "xor %%edx, %%edx\n\t"
                         "xor %%edi, %%edi\n\t"
                         "xor %%r8d, %%r8d\n\t"
                         "xor %%r9d, %%r9d\n\t"
                         "xor %%r10d, %%r10d\n\t"
                         "xor %%r11d, %%r11d\n\t"
                         "cmpl %[avx], %[level]\n\t"
                         "jb 2f\n\t"
                         "cmpl %[avx512], %[level]\n\t"
                         "jb 1f\n\t"
                         "vpxord %%zmm16, %%zmm16, %%zmm16\n\tvpxord %%zmm17, %%zmm17, %%zmm17\n\t"
                         "vpxord %%zmm18, %%zmm18, %%zmm18\n\tvpxord %%zmm19, %%zmm19, %%zmm19\n\t"
                         "vpxord %%zmm20, %%zmm20, %%zmm20\n\tvpxord %%zmm21, %%zmm21, %%zmm21\n\t"
                         "vpxord %%zmm22, %%zmm22, %%zmm22\n\tvpxord %%zmm23, %%zmm23, %%zmm23\n\t"
                         "vpxord %%zmm24, %%zmm24, %%zmm24\n\tvpxord %%zmm25, %%zmm25, %%zmm25\n\t"
                         "vpxord %%zmm26, %%zmm26, %%zmm26\n\tvpxord %%zmm27, %%zmm27, %%zmm27\n\t"
                         "vpxord %%zmm28, %%zmm28, %%zmm28\n\tvpxord %%zmm29, %%zmm29, %%zmm29\n\t"
                         "vpxord %%zmm30, %%zmm30, %%zmm30\n\tvpxord %%zmm31, %%zmm31, %%zmm31\n\t"
                         "1:\n\t"
                         "vzeroall\n\t"
                         "jmp 3f\n\t"
                         "2:\n\t"
                         "pxor %%xmm0, %%xmm0\n\tpxor %%xmm1, %%xmm1\n\tpxor %%xmm2, %%xmm2\n\t"
                         "pxor %%xmm3, %%xmm3\n\tpxor %%xmm4, %%xmm4\n\tpxor %%xmm5, %%xmm5\n\t"
                         "pxor %%xmm6, %%xmm6\n\tpxor %%xmm7, %%xmm7\n\tpxor %%xmm8, %%xmm8\n\t"
                         "pxor %%xmm9, %%xmm9\n\tpxor %%xmm10, %%xmm10\n\tpxor %%xmm11, %%xmm11\n\t"
                         "pxor %%xmm12, %%xmm12\n\tpxor %%xmm13, %%xmm13\n\tpxor %%xmm14, %%xmm14\n\t"
                         "pxor %%xmm15, %%xmm15\n\t"
                         "3:"
                         :
                         : [size] "i"(SECRET_WIPE_STACK_BYTES), [words] "i"(SECRET_WIPE_STACK_BYTES / 8),
                           [level] "m"(secret_wipe_detail::vector_level), [avx] "i"(secret_wipe_detail::level_avx),
                           [avx512] "i"(secret_wipe_detail::level_avx512)
                         : "rax", "rcx", "rdx", "rsi", "rdi", "r8", "r9", "r10", "r11", "xmm0", "xmm1", "xmm2", "xmm3",
                           "xmm4", "xmm5", "xmm6", "xmm7", "xmm8", "xmm9", "xmm10", "xmm11", "xmm12", "xmm13", "xmm14",
                           "xmm15", "cc", "memory");
#elif defined(__aarch64__)
    // The same on 64-bit ARM: the stack, then the registers a callee may change (v8 to v15 keep
    // their low halves for the caller, and the compiler saves those for the clobbers).
    __asm__ __volatile__("mov x9, sp\n\t"
                         "sub sp, sp, %[size]\n\t"
                         "mov x10, sp\n\t"
                         "1: stp xzr, xzr, [x10], #16\n\t"
                         "cmp x10, x9\n\t"
                         "b.lo 1b\n\t"
                         "mov sp, x9\n\t"
                         "movi v0.16b, #0\n\tmovi v1.16b, #0\n\tmovi v2.16b, #0\n\tmovi v3.16b, #0\n\t"
                         "movi v4.16b, #0\n\tmovi v5.16b, #0\n\tmovi v6.16b, #0\n\tmovi v7.16b, #0\n\t"
                         "movi v16.16b, #0\n\tmovi v17.16b, #0\n\tmovi v18.16b, #0\n\tmovi v19.16b, #0\n\t"
                         "movi v20.16b, #0\n\tmovi v21.16b, #0\n\tmovi v22.16b, #0\n\tmovi v23.16b, #0\n\t"
                         "movi v24.16b, #0\n\tmovi v25.16b, #0\n\tmovi v26.16b, #0\n\tmovi v27.16b, #0\n\t"
                         "movi v28.16b, #0\n\tmovi v29.16b, #0\n\tmovi v30.16b, #0\n\tmovi v31.16b, #0\n\t"
                         "mov x11, xzr\n\tmov x12, xzr\n\tmov x13, xzr\n\tmov x14, xzr\n\t"
                         "mov x15, xzr\n\tmov x16, xzr\n\tmov x17, xzr"
                         :
                         : [size] "i"(SECRET_WIPE_STACK_BYTES)
                         : "x9", "x10", "x11", "x12", "x13", "x14", "x15", "x16", "x17", "v0", "v1", "v2", "v3", "v4",
                           "v5", "v6", "v7", "v16", "v17", "v18", "v19", "v20", "v21", "v22", "v23", "v24", "v25",
                           "v26", "v27", "v28", "v29", "v30", "v31", "cc", "memory");
#else
    // Elsewhere the stack only, through an area of this frame.
    unsigned char area[SECRET_WIPE_STACK_BYTES];
    explicit_bzero(area, sizeof area);
    __asm__ __volatile__("" : : "r"(area) : "memory");
#endif
}
