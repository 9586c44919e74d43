#include "config/filters.h"

#include "config/names.h"
#include "config/paths.h"

#include <cerrno>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

int filter_path(char *buffer, size_t size, const char *dir, const char *filter_name)
{
    return format_path(buffer, size, FILTER_PATH_FORMAT, dir, filter_name);
}

FILE *open_filter(const char *dir, const char *filter_name)
{
    // The name comes from the network: only a plain file name in the filters directory counts.
    if (!is_safe_filter_name(filter_name)) {
        errno = EINVAL;
        return nullptr;
    }
    char path[FILTER_PATH_SIZE];
    if (filter_path(path, sizeof path, dir, filter_name) != 0) {
        errno = ENAMETOOLONG;
        return nullptr;
    }
    // Non-blocking for the open alone: opening a FIFO for reading would wait for a writer.
    int fd = open(path, O_RDONLY | O_NONBLOCK | O_CLOEXEC);
    if (fd < 0)
        return nullptr;
    struct stat status;
    int error = 0;
    int flags = -1;
    if (fstat(fd, &status) != 0)
        error = errno;
    else if (!S_ISREG(status.st_mode))
        error = EINVAL;
    else if ((flags = fcntl(fd, F_GETFL)) < 0 || fcntl(fd, F_SETFL, flags & ~O_NONBLOCK) != 0)
        error = errno;
    if (error != 0) {
        close(fd);
        errno = error;
        return nullptr;
    }
    FILE *file = fdopen(fd, "r");
    if (file == nullptr) {
        int error = errno;
        close(fd);
        errno = error;
    }
    return file;
}
