/*
 * Gives the process its own mount namespace, mounts a size-limited tmpfs there and uses up its
 * room with a filler file. The constructor stops at the first step that fails and keeps the reason
 * as text instead of throwing. The destructor unmounts only what was mounted.
 */
#include "small_fs.h"

#include <cerrno>
#include <cstring>
#include <fcntl.h>
#include <sched.h>
#include <stdexcept>
#include <sys/mount.h>
#include <sys/statvfs.h>
#include <unistd.h>
#include <vector>

small_fs::small_fs(const std::string &dir, size_t size) : dir_(dir), filler_(dir + "/.filler")
{
    if (geteuid() != 0) {
        why_not_ = "a small file system needs root (a mount namespace and a tmpfs)";
        return;
    }
    if (unshare(CLONE_NEWNS) != 0) {
        why_not_ = std::string("no mount namespace of the test's own: ") + strerror(errno);
        return;
    }
    std::string options = "size=" + std::to_string(size) + ",mode=0755";
    // Propagation is made private before the tmpfs is mounted; with shared mounts it would
    // otherwise appear outside this namespace too.
    if (mount(nullptr, "/", nullptr, MS_REC | MS_PRIVATE, nullptr) != 0 ||
        mount("tmpfs", dir.c_str(), "tmpfs", 0, options.c_str()) != 0) {
        why_not_ = std::string("no tmpfs in the mount namespace: ") + strerror(errno);
        return;
    }
    mounted_ = true;
}

small_fs::~small_fs()
{
    if (mounted_)
        umount2(dir_.c_str(), MNT_DETACH);
}

void small_fs::fill(size_t leave)
{
    // An earlier filler goes first, so repeated calls measure from the same start.
    release();
    int fd = open(filler_.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0600);
    if (fd < 0)
        throw std::runtime_error("small_fs: filler: " + std::string(strerror(errno)));
    std::vector<char> block(4096, 'f');
    for (;;) {
        struct statvfs room;
        if (fstatvfs(fd, &room) != 0)
            break;
        size_t free_bytes = static_cast<size_t>(room.f_bavail) * room.f_frsize;
        if (free_bytes <= leave)
            break;
        // With 4096-byte blocks, 12288 bytes free and leave at 10000, the chunk is 2288 bytes but
        // takes a whole block; 8192 are then free and the loop ends.
        size_t chunk = free_bytes - leave < block.size() ? free_bytes - leave : block.size();
        if (write(fd, block.data(), chunk) <= 0)
            break;
    }
    close(fd);
}

void small_fs::release() { unlink(filler_.c_str()); }
