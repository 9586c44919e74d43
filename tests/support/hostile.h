// Datagrams a hostile or broken sender might send to the daemon. Each kind is built so that the
// daemon must not answer it, whoever sends it: it is cut short, lies about its length, breaks its
// own attribute framing, has a code other than info-request, or lacks what a request needs.
#pragma once

#include "udp_peer.h"

#include <cstdint>
#include <random>
#include <string>

enum class hostile_kind {
    random_bytes,       // 0 to 600 random bytes, code anything but 20
    short_header,       // 1 to 19 bytes
    length_over,        // header length beyond the bytes sent
    attr_length_0,      // first attribute's length byte 0, a good request behind it
    attr_length_1,      // the same with length byte 1
    attr_past_end,      // first attribute runs past the header length
    full_buffer,        // exactly 4096 bytes of unknown attributes, no filter name
    over_buffer,        // more than 4096 bytes: cut by the receive, so its length lies
    unknown_code,       // a good request with a code other than 20 (21 and 22 among them)
    unknown_attributes, // unknown attribute numbers (0 among them) and an address, no filter name
    short_address,      // filter name, then an IP-Address of fewer than 4 bytes
    empty_filter_name,  // an empty Filter-Name and an address
    long_filter_name,   // a Filter-Name of 128 bytes and more (skipped) and an address
    missing_address,    // a good filter name, no IP-Address
    count_of_kinds
};

const char *hostile_kind_name(hostile_kind kind);

class hostile_generator {
  public:
    explicit hostile_generator(uint32_t seed) : random_(seed) {}
    // A datagram of the kind; filter is the name used where a good name appears.
    bytes make(hostile_kind kind, const std::string &filter);
    // A kind chosen at random, each as likely as the others.
    hostile_kind pick();

  private:
    uint8_t byte() { return static_cast<uint8_t>(random_()); }
    size_t below(size_t n) { return n == 0 ? 0 : random_() % n; }
    void header(bytes &out, uint8_t code);
    void set_length(bytes &out, size_t length);

    std::mt19937 random_;
};
