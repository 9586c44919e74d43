// What the fuzz targets share: a reader of the input's bytes, a scratch directory that goes away
// with the process, a resolver stand-in that answers from a fixed table, and the way a target
// reports a broken property (an abort, which libFuzzer records as a crash with its input).
#pragma once

#include "fixed_resolver.h"

#include <cstdarg>
#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <ftw.h>
#include <string>
#include <string_view>
#include <unistd.h>

// Stops the run on a property that does not hold; the input is kept as the crash artifact.
[[noreturn]] inline void fuzz_fail(const char *format, ...) __attribute__((format(printf, 1, 2)));
[[noreturn]] inline void fuzz_fail(const char *format, ...)
{
    va_list args;
    va_start(args, format);
    fputs("property broken: ", stderr);
    vfprintf(stderr, format, args);
    fputc('\n', stderr);
    va_end(args);
    abort();
}

// Takes the input apart from the front; past the end every read gives zeros or nothing.
class fuzz_input {
  public:
    fuzz_input(const uint8_t *data, size_t size) : data_(data), size_(size) {}

    size_t left() const { return size_ - at_; }
    uint8_t byte() { return at_ < size_ ? data_[at_++] : 0; }
    uint16_t u16() { return static_cast<uint16_t>(byte() << 8 | byte()); }
    uint32_t u32() { return static_cast<uint32_t>(u16()) << 16 | u16(); }
    // Up to n bytes.
    std::string_view take(size_t n)
    {
        if (n > left())
            n = left();
        std::string_view out(reinterpret_cast<const char *>(data_ + at_), n);
        at_ += n;
        return out;
    }
    // A piece whose length comes first (one byte).
    std::string_view piece() { return take(byte()); }
    std::string_view rest() { return take(left()); }

  private:
    const uint8_t *data_;
    size_t size_;
    size_t at_ = 0;
};

// A directory under $TMPDIR (or /tmp) of its own, removed with everything in it when the process
// ends normally. libFuzzer leaves it behind only after a crash.
class scratch_dir {
  public:
    scratch_dir()
    {
        const char *tmp = getenv("TMPDIR");
        path_ = std::string(tmp != nullptr && *tmp != '\0' ? tmp : "/tmp") + "/orvand-fuzz-XXXXXX";
        if (mkdtemp(path_.data()) == nullptr)
            fuzz_fail("cannot create a scratch directory in %s", path_.c_str());
    }
    ~scratch_dir()
    {
        nftw(
            path_.c_str(), [](const char *path, const struct stat *, int, FTW *) { return remove(path); }, 16,
            FTW_DEPTH | FTW_PHYS);
    }
    scratch_dir(const scratch_dir &) = delete;
    scratch_dir &operator=(const scratch_dir &) = delete;

    const std::string &path() const { return path_; }
    std::string file(const std::string &name) const { return path_ + "/" + name; }

  private:
    std::string path_;
};

// Writes content into path whole; a failure ends the run (it is the machine's, not the input's).
inline void write_whole_file(const std::string &path, std::string_view content)
{
    FILE *file = fopen(path.c_str(), "w");
    if (file == nullptr || fwrite(content.data(), 1, content.size(), file) != content.size() || fclose(file) != 0)
        fuzz_fail("cannot write %s", path.c_str());
}

// The names the resolver stand-in knows. Host names in the inputs resolve to these addresses and
// these addresses have these names; everything else is unknown, as for a host without an entry.
inline constexpr uint32_t FUZZ_NAS_ADDR = 0x7f4d0001; // 127.77.0.1
inline fixed_resolver &fuzz_resolver()
{
    static fixed_resolver table({
        {"nas-1.fuzz.test", FUZZ_NAS_ADDR},
        {"gw", 0x0a010203},                                 // 10.1.2.3
        {"office.fuzz.test", 0xc0a80a00},                   // 192.168.10.0
        {"any.fuzz.test", 0},                               // a name of 0.0.0.0
        {"broadcast.fuzz.test", 0xffffffff},                // 255.255.255.255
        {std::string(200, 'h') + ".fuzz.test", 0x0a000001}, // a long name, 10.0.0.1
        {"blank name.fuzz.test", 0x0a000002},               // a name no rule word can hold
        {"127.0.0.9", 0x0a000003},                          // a name with the shape of another quad
    });
    return table;
}
