// Memory shared by the main process, the spawner and the workers.
//
// The spawner is a program of its own, started with exec, so it inherits no mapping: each shared
// area lives in a memory file whose descriptor the spawner is handed, and maps it again. Its
// workers, forked from it, inherit that mapping as a worker forked from the main process used to.
//
//     int fd = -1;
//     void *area = map_shared_area("orvand-metrics", sizeof(page), fd);   // main process
//     void *same = attach_shared_area(fd, sizeof(page));                  // spawner
#pragma once

#include <cstddef>

// A new zeroed area of bytes in a memory file named name (for /proc only); fd is set to the file's
// descriptor (close-on-exec). Null with errno set when it cannot be made.
void *map_shared_area(const char *name, size_t bytes, int &fd);

// Maps the area of the memory file fd, which must be exactly bytes long (a file of another size is
// another build's layout, never read). Null with errno set otherwise.
void *attach_shared_area(int fd, size_t bytes);
