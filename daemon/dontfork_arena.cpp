/*
 * A small request first takes a block from its class's free list and only then advances the bump
 * pointer, mapping a new chunk when the current one runs short. Released small blocks go back to
 * their list, so chunks stay mapped, while a large block is unmapped at once. The state is shared
 * without a lock, so calls must not overlap.
 */
#include "dontfork_arena.h"

#include "log.h"

#include <cstdint>
#include <cstdlib>
#include <sys/mman.h>
#include <unistd.h>

namespace {
constexpr int EXIT_OUT_OF_MEMORY = 255;
constexpr size_t GRAIN = 16;
constexpr size_t LARGEST_CLASSED = 1024;
constexpr size_t CLASSES = LARGEST_CLASSED / GRAIN;
constexpr size_t CHUNK_SIZE = size_t{1} << 20;

struct free_block {
    free_block *next;
};

// Lives at the start of the first chunk, so that its own writes are no copy-on-write faults either.
struct arena {
    free_block *free_lists[CLASSES + 1];
    char *bump;
    char *bump_end;
};

// Written once, when the arena is made.
arena *the_arena = nullptr;

[[noreturn]] void out_of_memory()
{
    dlog_error("request queue: fatal system error: out of memory, exiting\n");
    exit(EXIT_OUT_OF_MEMORY);
}

void *map_dontfork(size_t bytes)
{
    void *at = mmap(nullptr, bytes, PROT_READ | PROT_WRITE, MAP_PRIVATE | MAP_ANONYMOUS, -1, 0);
    if (at == MAP_FAILED)
        out_of_memory();
    // Without it the memory still works, only at the old cost.
    madvise(at, bytes, MADV_DONTFORK);
    return at;
}

arena &get_arena()
{
    if (the_arena == nullptr) {
        char *chunk = static_cast<char *>(map_dontfork(CHUNK_SIZE));
        auto *made = reinterpret_cast<arena *>(chunk);
        // Rounded up so that the first block starts on a 16-byte boundary: a 536-byte arena takes
        // 544.
        size_t header = (sizeof(arena) + GRAIN - 1) / GRAIN * GRAIN;
        made->bump = chunk + header;
        made->bump_end = chunk + CHUNK_SIZE;
        the_arena = made;
    }
    return *the_arena;
}

size_t page_rounded(size_t bytes)
{
    const size_t page = static_cast<size_t>(sysconf(_SC_PAGESIZE));
    return (bytes + page - 1) / page * page;
}
} // namespace

void *dontfork_allocate(size_t bytes)
{
    if (bytes == 0)
        bytes = 1;
    if (bytes > LARGEST_CLASSED)
        return map_dontfork(page_rounded(bytes));
    arena &a = get_arena();
    // Rounds up: 40 bytes give class 3, a 48-byte block. Sizes start at 1, so list 0 stays empty
    // and 1024 bytes use list 64.
    const size_t size_class = (bytes + GRAIN - 1) / GRAIN;
    if (free_block *block = a.free_lists[size_class]) {
        a.free_lists[size_class] = block->next;
        return block;
    }
    const size_t size = size_class * GRAIN;
    if (static_cast<size_t>(a.bump_end - a.bump) < size) {
        // The rest of the old chunk is left unused: less than a block.
        a.bump = static_cast<char *>(map_dontfork(CHUNK_SIZE));
        a.bump_end = a.bump + CHUNK_SIZE;
    }
    void *block = a.bump;
    a.bump += size;
    return block;
}

// Blocks carry no size of their own, so bytes must be the size asked for at allocation; another
// could choose the wrong list or unmap the wrong length.
void dontfork_release(void *block, size_t bytes)
{
    if (block == nullptr)
        return;
    if (bytes == 0)
        bytes = 1;
    if (bytes > LARGEST_CLASSED) {
        munmap(block, page_rounded(bytes));
        return;
    }
    arena &a = get_arena();
    const size_t size_class = (bytes + GRAIN - 1) / GRAIN;
    auto *freed = static_cast<free_block *>(block);
    // The link overwrites the block's first bytes, so a free block needs no extra memory; the last
    // one freed is reused first.
    freed->next = a.free_lists[size_class];
    a.free_lists[size_class] = freed;
}
