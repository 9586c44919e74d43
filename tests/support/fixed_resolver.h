// A resolver stand-in for libkr's address texts that answers from a fixed table, so that tests and
// fuzz targets reach neither DNS nor the hosts file and get the same answers on every machine.
// Installed for its lifetime (one at a time); the system's resolver comes back when it ends.
#pragma once

#include <kr/addr_text.h>

#include <cstdint>
#include <cstring>
#include <string>
#include <utility>
#include <vector>

class fixed_resolver {
  public:
    struct host {
        std::string name;
        uint32_t addr; // host order, as kr_addr_to_dotted takes it
    };

    // Each host answers both ways: its name for its address and its address for its name. The
    // first entry wins where a name or an address is listed twice.
    explicit fixed_resolver(std::vector<host> hosts = {}) : forward_(hosts), reverse_(std::move(hosts))
    {
        active() = this;
        kr_set_resolver(&hook);
    }
    ~fixed_resolver()
    {
        kr_set_resolver(nullptr);
        active() = nullptr;
    }
    fixed_resolver(const fixed_resolver &) = delete;
    fixed_resolver &operator=(const fixed_resolver &) = delete;

    // One-way entries, for a name that does not lead back to its address and the like.
    void add_reverse(uint32_t addr, const std::string &name) { reverse_.push_back({name, addr}); }
    void add_forward(const std::string &name, uint32_t addr) { forward_.push_back({name, addr}); }

    // How many lookups were asked, either way.
    int lookups() const { return lookups_; }

  private:
    static fixed_resolver *&active()
    {
        static fixed_resolver *resolver = nullptr;
        return resolver;
    }

    static void to_bytes(uint32_t addr, uint8_t out[4])
    {
        for (int i = 0; i < 4; ++i)
            out[i] = static_cast<uint8_t>(addr >> (24 - 8 * i));
    }

    static int name_of(const uint8_t addr[4], char *name, size_t size)
    {
        fixed_resolver *self = active();
        ++self->lookups_;
        for (const host &h : self->reverse_) {
            uint8_t bytes[4];
            to_bytes(h.addr, bytes);
            if (memcmp(bytes, addr, sizeof bytes) != 0)
                continue;
            if (h.name.size() >= size)
                return -1;
            memcpy(name, h.name.c_str(), h.name.size() + 1);
            return 0;
        }
        return -1;
    }

    static int addr_of(const char *name, uint8_t addr[4])
    {
        fixed_resolver *self = active();
        ++self->lookups_;
        for (const host &h : self->forward_) {
            if (h.name == name) {
                to_bytes(h.addr, addr);
                return 0;
            }
        }
        return -1;
    }

    static constexpr kr_resolver hook = {name_of, addr_of};

    std::vector<host> forward_;
    std::vector<host> reverse_;
    int lookups_ = 0;
};
