/*
 * Creates a shared mapping on a memory file, and maps the same file again from its descriptor. On
 * success the descriptor stays open and is the caller's to hand on.
 */
#include "shared_memory.h"

#include <cerrno>
#include <sys/mman.h>
#include <sys/stat.h>
#include <unistd.h>

void *map_shared_area(const char *name, size_t bytes, int &fd)
{
    fd = memfd_create(name, MFD_CLOEXEC);
    if (fd < 0)
        return nullptr;
    void *area = MAP_FAILED;
    if (ftruncate(fd, static_cast<off_t>(bytes)) == 0)
        area = mmap(nullptr, bytes, PROT_READ | PROT_WRITE, MAP_SHARED, fd, 0);
    if (area == MAP_FAILED) {
        // close may overwrite errno, so the value of the first failure is kept across it.
        const int error = errno;
        close(fd);
        fd = -1;
        errno = error;
        return nullptr;
    }
    return area;
}

void *attach_shared_area(int fd, size_t bytes)
{
    struct stat status {};
    if (fstat(fd, &status) != 0)
        return nullptr;
    if (!S_ISREG(status.st_mode) || static_cast<size_t>(status.st_size) != bytes) {
        errno = EINVAL;
        return nullptr;
    }
    void *area = mmap(nullptr, bytes, PROT_READ | PROT_WRITE, MAP_SHARED, fd, 0);
    return area == MAP_FAILED ? nullptr : area;
}
