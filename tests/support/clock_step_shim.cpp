// Preloaded into a program under test (LD_PRELOAD), this steps the program's wall clock as the
// host's clock would be stepped (an NTP step, date -s), without touching the machine's clock:
// CLOCK_REALTIME and its coarse form, time and gettimeofday read the kernel's clock plus an
// offset. The monotonic clocks are left alone.
//
// The offset is the first 8 bytes of the file named by CLOCK_STEP_FILE: a signed 64-bit number of
// seconds in host order. The file is mapped shared at the first call, so a test that writes it
// (clock_step.h) steps the clock of the running program and of every child it forks. Without the
// variable, or with a file that cannot be mapped, the offset is 0.
#include <cstdint>
#include <cstdlib>
#include <ctime>
#include <fcntl.h>
#include <sys/mman.h>
#include <sys/syscall.h>
#include <sys/time.h>
#include <unistd.h>

namespace {
const volatile int64_t *offset_seconds()
{
    static const volatile int64_t *mapped = nullptr;
    static bool tried = false;
    if (!tried) {
        tried = true;
        const char *path = getenv("CLOCK_STEP_FILE");
        int fd = path != nullptr ? open(path, O_RDONLY | O_CLOEXEC) : -1;
        if (fd >= 0) {
            void *at = mmap(nullptr, sizeof(int64_t), PROT_READ, MAP_SHARED, fd, 0);
            if (at != MAP_FAILED)
                mapped = static_cast<const volatile int64_t *>(at);
            close(fd);
        }
    }
    return mapped;
}

int64_t offset() { return offset_seconds() != nullptr ? *offset_seconds() : 0; }

// The kernel's own clock: a system call, so that nothing here calls back into itself.
int kernel_clock(clockid_t clock, timespec *out) { return static_cast<int>(syscall(SYS_clock_gettime, clock, out)); }

bool is_wall_clock(clockid_t clock) { return clock == CLOCK_REALTIME || clock == CLOCK_REALTIME_COARSE; }
} // namespace

extern "C" {
int clock_gettime(clockid_t clock, timespec *out)
{
    int result = kernel_clock(clock, out);
    if (result == 0 && is_wall_clock(clock))
        out->tv_sec += offset();
    return result;
}

time_t time(time_t *out)
{
    timespec now{};
    clock_gettime(CLOCK_REALTIME, &now);
    if (out != nullptr)
        *out = now.tv_sec;
    return now.tv_sec;
}

int gettimeofday(timeval *given, void *)
{
    // The system's header says the pointer is never null, but a caller's null must not crash the
    // program: the compiler is kept from taking the header at its word.
    timeval *out = given;
    __asm__("" : "+r"(out));
    timespec now{};
    int result = clock_gettime(CLOCK_REALTIME, &now);
    if (out != nullptr) {
        out->tv_sec = now.tv_sec;
        out->tv_usec = now.tv_nsec / 1000;
    }
    return result;
}
}
