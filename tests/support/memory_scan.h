// Looks for a secret in this process's own memory after the code under test has used it, to show
// that every copy was wiped: the stack below the caller (where the frames of the code under test
// lay), the program's static data (the per-process buffers), the heap and every other writable
// mapping, freed memory included.
//
// The test's own copies live in a pool that the scans never look at: secrets are made there, and
// whatever a test builds from one (a clients file's text, a frame) is built there too.
#pragma once

#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

// A block of the pool; never freed, never scanned.
char *secret_pool_alloc(size_t size);
// A random secret of length letters and digits (terminated), in the pool.
std::string_view make_secret(size_t length);
// a + b in the pool.
std::string_view pool_concat(std::initializer_list<std::string_view> parts);

enum class scan_scope {
    stack_and_program, // the main thread's stack and the program's static data
    everything,        // every writable mapping of the process (the heap among them)
};

// The dead part of the stack below the caller's frame, where the frames of the code it has just
// called lay. Copied before anything else runs there: by the finders below, which are always
// inlined into the caller and read the stack with a bare system call, so that not even a call's
// return address lands on it first. Not in a sanitizer build: the instrumentation lays frames out
// differently and its runtime runs on the same stack, so the dead stack shows what they did (the
// heap, with freed blocks held back in quarantine, is looked at all the more closely there).
inline constexpr bool STACK_IS_SCANNED =
#if defined(__x86_64__) && defined(__linux__) && !defined(ORVAND_SANITIZED)
    true;
#else
    false;
#endif

struct stack_snapshot {
    static constexpr size_t SIZE = 256 * 1024;
    char bytes[SIZE];
    size_t length = 0;
    uintptr_t from = 0;
    uintptr_t stack_low = 0; // the lowest address of the main thread's stack mapping
    int memory_fd = -1;      // /proc/self/mem, opened at start
};
constinit inline stack_snapshot the_stack_snapshot{};

[[gnu::always_inline]] inline void take_stack_snapshot()
{
    stack_snapshot &s = the_stack_snapshot;
    s.length = 0;
#if defined(__x86_64__) && defined(__linux__) && !defined(ORVAND_SANITIZED)
    uintptr_t sp;
    __asm__ volatile("mov %%rsp, %0" : "=r"(sp));
    // No red zone to skip: the caller calls functions, and only a leaf function keeps data there.
    if (s.memory_fd < 0 || s.stack_low == 0 || sp <= s.stack_low)
        return;
    s.from = sp - s.stack_low > stack_snapshot::SIZE ? sp - stack_snapshot::SIZE : s.stack_low;
    long result;
    register long offset __asm__("r10") = static_cast<long>(s.from);
    __asm__ volatile("syscall"
                     : "=a"(result)
                     : "a"(17L /* pread64 */), "D"(static_cast<long>(s.memory_fd)), "S"(s.bytes), "d"(sp - s.from),
                       "r"(offset)
                     : "rcx", "r11", "memory");
    s.length = result > 0 ? static_cast<size_t>(result) : 0;
#endif
}

std::vector<std::string> find_in_memory_after_snapshot(std::string_view needle, scan_scope scope);
std::vector<std::string> find_secret_after_snapshot(std::string_view secret, scan_scope scope);

// The places where needle occurs, as "[heap]+0x1234" and the like; empty when nowhere.
[[gnu::always_inline]] inline std::vector<std::string> find_in_memory(std::string_view needle, scan_scope scope)
{
    take_stack_snapshot();
    return find_in_memory_after_snapshot(needle, scope);
}
// Either half of the secret anywhere: a copy whose first or last bytes were overwritten by later
// use (a status reply read into the same buffer) is still a copy.
[[gnu::always_inline]] inline std::vector<std::string> find_secret(std::string_view secret, scan_scope scope)
{
    take_stack_snapshot();
    return find_secret_after_snapshot(secret, scope);
}
// Whether needle occurs in [where, where + size), read from the process's memory image (so a freed
// block may be looked at).
bool memory_holds(const void *where, size_t size, std::string_view needle);
