/*
 * Searches this process's own memory for copies of a byte string. The saved copy of the dead stack
 * is searched first; then the writable mappings listed in /proc/self/maps are read piecewise
 * through /proc/self/mem. Secrets are built in a static pool, which the mapping scan skips
 * together with its own buffers. The stack snapshot must be taken before a search, and that in
 * turn needs the start-up function to have run. The pool offset and the read buffer are shared
 * without a lock, so use them from one thread at a time.
 */
#include "memory_scan.h"

#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fcntl.h>
#include <fstream>
#include <random>
#include <sstream>
#include <stdexcept>
#include <sys/mman.h>
#include <unistd.h>

namespace {
constexpr size_t POOL_SIZE = 1 << 20;
alignas(64) char pool[POOL_SIZE];
// Offset of the next free block: it grows by multiples of 64 and stays within POOL_SIZE.
size_t pool_used = 0;

// Where the scans read memory into; not scanned either.
constexpr size_t READ_SIZE = 1 << 20;
alignas(64) char read_buffer[READ_SIZE];

// Mappings larger than this are the sanitizers' reservations (shadow memory), not data.
constexpr uintptr_t LARGEST_REGION = uintptr_t{1} << 30;

// The range is half-open, as in the maps file: end is the first address behind the mapping.
struct region {
    uintptr_t start, end;
    std::string name;
};

// Tells whether a hit lies in the scan's own storage. Without the test on read_buffer, a scan
// would find there the bytes it has just read.
bool excluded(uintptr_t at)
{
    const auto in = [at](const char *block, size_t size) {
        return at >= reinterpret_cast<uintptr_t>(block) && at < reinterpret_cast<uintptr_t>(block) + size;
    };
    return in(pool, sizeof pool) || in(read_buffer, sizeof read_buffer) ||
           in(the_stack_snapshot.bytes, sizeof the_stack_snapshot.bytes);
}

// Before anything else: the stack mapping's low end, for the snapshots.
__attribute__((constructor)) void find_stack_low()
{
    FILE *maps = fopen("/proc/self/maps", "r");
    if (maps == nullptr)
        return;
    char line[512];
    while (fgets(line, sizeof line, maps) != nullptr) {
        if (strstr(line, "[stack]") != nullptr) {
            // strtoull stops at the '-' of "start-end", which leaves the low address. The snapshot
            // object is constinit, so no later dynamic initialisation overwrites what is stored
            // here.
            the_stack_snapshot.stack_low = strtoull(line, nullptr, 16);
            break;
        }
    }
    fclose(maps);
    // Opened once and kept, so that a snapshot needs no more than one read. If this fails, the
    // descriptor is -1 and snapshots stay empty.
    the_stack_snapshot.memory_fd = open("/proc/self/mem", O_RDONLY | O_CLOEXEC);
}

void scan_snapshot(std::string_view needle, std::vector<std::string> &hits)
{
    const stack_snapshot &snapshot = the_stack_snapshot;
    const char *p = snapshot.bytes, *stop = snapshot.bytes + snapshot.length;
    while (p < stop) {
        const void *found = memmem(p, static_cast<size_t>(stop - p), needle.data(), needle.size());
        if (found == nullptr)
            break;
        const size_t offset = static_cast<size_t>(static_cast<const char *>(found) - snapshot.bytes);
        char where[64];
        // The snapshot ends at the caller's stack pointer, so the distance counts back from its
        // end: a hit at offset 0xf00 of 0x1000 bytes lies 0x100 below.
        snprintf(where, sizeof where, "[stack] 0x%zx below the caller", snapshot.length - offset);
        hits.push_back(std::string("dead ") + where);
        // One byte on, not a whole needle, so that overlapping occurrences are found too.
        p = static_cast<const char *>(found) + 1;
    }
}

std::vector<region> writable_regions(scan_scope scope)
{
    char exe[4096];
    // readlink writes no terminator, hence the byte held back for it.
    ssize_t n = readlink("/proc/self/exe", exe, sizeof exe - 1);
    exe[n > 0 ? n : 0] = '\0';
    std::ifstream maps("/proc/self/maps");
    std::vector<region> out;
    std::string line;
    bool after_program = false;
    while (std::getline(maps, line)) {
        std::istringstream fields(line);
        std::string range, perms, offset, device, inode, name;
        fields >> range >> perms >> offset >> device >> inode;
        // The rest of the line, because a path may contain spaces. An anonymous mapping has
        // nothing there and leaves name empty.
        std::getline(fields >> std::ws, name);
        const uintptr_t start = std::stoull(range.substr(0, range.find('-')), nullptr, 16);
        const uintptr_t end = std::stoull(range.substr(range.find('-') + 1), nullptr, 16);
        const bool program = name == exe;
        // The program's zero-filled data follows its file mapping without a name.
        const bool program_bss = after_program && name.empty();
        // Set before the filters below, so that it speaks of the line directly above even when
        // that mapping is skipped.
        after_program = program;
        if (perms.size() < 2 || perms[0] != 'r' || perms[1] != 'w' || end - start > LARGEST_REGION)
            continue;
        // The stack is taken from the snapshot: its live part holds the test's and the scan's own
        // frames, which the code under test does not own.
        if (name == "[vvar]" || name == "[vsyscall]" || name == "[vdso]" || name == "[stack]")
            continue;
        // The narrow scope drops the heap, the shared libraries' data and other anonymous
        // mappings.
        if (scope == scan_scope::stack_and_program && name != "[stack]" && !program && !program_bss)
            continue;
        out.push_back({start, end, name.empty() ? std::string("anonymous") : name});
    }
    return out;
}

// Reads memory with pread instead of through pointers, so a range that has been unmapped since it
// was listed gives a failed read and not a crash. The needle must be non-empty and much shorter
// than READ_SIZE.
class memory_reader {
  public:
    memory_reader() : fd_(open("/proc/self/mem", O_RDONLY | O_CLOEXEC))
    {
        if (fd_ < 0)
            throw std::runtime_error("cannot open /proc/self/mem");
    }
    ~memory_reader() { close(fd_); }

    // Calls hit(address) for each occurrence of needle in [start, end), resident pages only.
    template <class Hit> void scan(uintptr_t start, uintptr_t end, std::string_view needle, Hit hit) const
    {
        const uintptr_t page = static_cast<uintptr_t>(sysconf(_SC_PAGESIZE));
        // mincore takes page-aligned addresses only: with 4096-byte pages, 0x5010 becomes 0x5000.
        uintptr_t at = start & ~(page - 1);
        while (at < end) {
            // The next run of resident pages.
            // Whole pages only, and no more than the read buffer takes with the overlap behind.
            uintptr_t run_end = at;
            // Leaves room for the overlap. With a 20-byte needle and 4096-byte pages a run has at
            // most 255 pages, 1044480 bytes, and the 19 bytes behind it still fit into the buffer.
            const uintptr_t most = at + READ_SIZE - needle.size();
            while (run_end < end && run_end + page <= most && resident(run_end, page))
                run_end += page;
            if (run_end == at) {
                at += page;
                continue;
            }
            // The run began at a page boundary, which may lie before the range asked for.
            const uintptr_t from = std::max(at, start);
            // Reading needle.size() - 1 bytes past the run catches an occurrence that crosses its
            // end. One that starts at run_end does not fit into this read, so it is reported once,
            // by the next run.
            const uintptr_t to = std::min(run_end + needle.size() - 1, end);
            const ssize_t got = pread(fd_, read_buffer, to - from, static_cast<off_t>(from));
            if (got > 0) {
                const char *p = read_buffer, *stop = read_buffer + got;
                while (p < stop) {
                    const void *found = memmem(p, static_cast<size_t>(stop - p), needle.data(), needle.size());
                    if (found == nullptr)
                        break;
                    const auto offset = static_cast<uintptr_t>(static_cast<const char *>(found) - read_buffer);
                    if (!excluded(from + offset))
                        hit(from + offset);
                    p = static_cast<const char *>(found) + 1;
                }
            }
            at = run_end;
        }
    }

  private:
    static bool resident(uintptr_t page_start, uintptr_t page)
    {
        // Bit 0 is the residency flag. A failing mincore, as for a page no longer mapped, counts
        // as not resident.
        unsigned char in_core = 0;
        return mincore(reinterpret_cast<void *>(page_start), page, &in_core) == 0 && (in_core & 1) != 0;
    }
    int fd_;
};
} // namespace

char *secret_pool_alloc(size_t size)
{
    // Written as a subtraction, which cannot wrap because pool_used never exceeds POOL_SIZE; a sum
    // with a huge size could.
    if (size > POOL_SIZE - pool_used)
        throw std::runtime_error("secret pool exhausted");
    char *block = pool + pool_used;
    // Rounds up to 64 so that the next block is aligned: 33 takes 64 bytes, 65 takes 128.
    pool_used += (size + 63) & ~size_t{63};
    return block;
}

std::string_view make_secret(size_t length)
{
    static const char letters[] = "abcdefghijkmnopqrstuvwxyzABCDEFGHJKLMNPQRSTUVWXYZ23456789";
    static std::random_device source;
    char *text = secret_pool_alloc(length + 1);
    for (size_t i = 0; i < length; ++i)
        text[i] = letters[source() % (sizeof letters - 1)];
    text[length] = '\0';
    return std::string_view(text, length);
}

std::string_view pool_concat(std::initializer_list<std::string_view> parts)
{
    // The length is summed first so that the text can be built in place: a temporary string could
    // leave a copy on the heap for the scan to find.
    size_t length = 0;
    for (auto part : parts)
        length += part.size();
    char *text = secret_pool_alloc(length + 1);
    size_t at = 0;
    for (auto part : parts) {
        memcpy(text + at, part.data(), part.size());
        at += part.size();
    }
    text[at] = '\0';
    return std::string_view(text, length);
}

namespace {
std::vector<std::string> find_all(std::initializer_list<std::string_view> needles, scan_scope scope)
{
    std::vector<std::string> hits;
    for (std::string_view needle : needles)
        scan_snapshot(needle, hits);
    memory_reader reader;
    // The mappings are listed once for all needles. A place that matches two needles is reported
    // twice.
    for (const region &r : writable_regions(scope)) {
        for (std::string_view needle : needles) {
            reader.scan(r.start, r.end, needle, [&](uintptr_t at) {
                char where[64];
                snprintf(where, sizeof where, "+0x%zx", static_cast<size_t>(at - r.start));
                hits.push_back(r.name + where);
            });
        }
    }
    return hits;
}
} // namespace

std::vector<std::string> find_in_memory_after_snapshot(std::string_view needle, scan_scope scope)
{
    // Relies on the snapshot its inlined caller has just taken; called alone, it would search
    // whatever the last one left.
    return find_all({needle}, scope);
}

std::vector<std::string> find_secret_after_snapshot(std::string_view secret, scan_scope scope)
{
    // Rounded up, so an odd length makes the halves share the middle byte: 33 gives bytes 0 to 16
    // and 16 to 32. A complete copy therefore yields two hits.
    const size_t half = (secret.size() + 1) / 2;
    return find_all({secret.substr(0, half), secret.substr(secret.size() - half)}, scope);
}

bool memory_holds(const void *where, size_t size, std::string_view needle)
{
    memory_reader reader;
    bool found = false;
    const auto start = reinterpret_cast<uintptr_t>(where);
    // The exclusions hold here as well: a block inside the secret pool gives false whatever it
    // contains.
    reader.scan(start, start + size, needle, [&](uintptr_t) { found = true; });
    return found;
}
