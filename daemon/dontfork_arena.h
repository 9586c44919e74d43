// Memory a process's children never inherit (MADV_DONTFORK). A fork neither copies its page tables
// nor write-protects its pages, so the process's writes to it after a fork cost no copy-on-write
// fault. The spawner keeps its own state here, which no worker reads; the main process its request
// queue, which the one child it forks (the compile of the clients file) never reads either.
//
//     std::list<entry, dontfork_allocator<entry>> entries;
//
// Blocks come from chunks of 1 MiB in size classes of 16 bytes (up to 1 KiB) kept on free lists;
// larger ones are mappings of their own. A child must not touch what lives here (it is not mapped
// there).
#pragma once

#include <cstddef>

void *dontfork_allocate(size_t bytes);
void dontfork_release(void *block, size_t bytes);

template <class T> struct dontfork_allocator {
    using value_type = T;
    dontfork_allocator() = default;
    template <class U> dontfork_allocator(const dontfork_allocator<U> &) {}
    T *allocate(size_t n) { return static_cast<T *>(dontfork_allocate(n * sizeof(T))); }
    void deallocate(T *block, size_t n) { dontfork_release(block, n * sizeof(T)); }
    template <class U> bool operator==(const dontfork_allocator<U> &) const { return true; }
    template <class U> bool operator!=(const dontfork_allocator<U> &) const { return false; }
};
