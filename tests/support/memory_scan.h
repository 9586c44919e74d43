// Looks for a secret in this process's own memory after the code under test has used it, to show
// that every copy was wiped: the stack below the caller, the program's static data (the per-process
// buffers), the heap and every other writable mapping, freed memory included.
//
// The test's own copies live in a pool that the scans never look at: secrets are made there, and
// whatever a test builds from one (a clients file's text, a frame) is built there too.
#pragma once

#include <cstddef>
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

// The places where needle occurs, as "[heap]+0x1234" and the like; empty when nowhere.
std::vector<std::string> find_in_memory(std::string_view needle, scan_scope scope);
// Either half of the secret anywhere: a copy whose first or last bytes were overwritten by later
// use (a status reply read into the same buffer) is still a copy.
std::vector<std::string> find_secret(std::string_view secret, scan_scope scope);
// Whether needle occurs in [where, where + size), read from the process's memory image (so a freed
// block may be looked at).
bool memory_holds(const void *where, size_t size, std::string_view needle);
