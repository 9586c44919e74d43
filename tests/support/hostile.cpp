/*
 * Builds malformed or unanswerable request datagrams from a seeded generator, so the same seed and
 * the same order of calls give the same bytes. Most kinds in make() start with header(), append
 * attributes of type, length and value, and call set_length() last, when the size is known. Each
 * then spoils one aspect and keeps the rest plausible, so that a receiver gets as far as the check
 * in question.
 */
#include "hostile.h"

namespace {
constexpr uint8_t INFO_REQUEST = 20;
constexpr uint8_t FILTER_NAME = 1;
constexpr uint8_t IP_ADDRESS = 8;
constexpr size_t HEADER = 20;
constexpr size_t RECEIVE_BUFFER = 4096;

void put_attribute(bytes &out, uint8_t type, const std::string &value)
{
    out.push_back(type);
    // The length byte counts itself and the type: a value of 5 bytes gives 7. A value may have at
    // most 253 bytes, or the byte would wrap.
    out.push_back(static_cast<uint8_t>(value.size() + 2));
    out.insert(out.end(), value.begin(), value.end());
}

void put_address(bytes &out, uint32_t addr)
{
    out.insert(out.end(), {IP_ADDRESS, 6, static_cast<uint8_t>(addr >> 24), static_cast<uint8_t>(addr >> 16),
                           static_cast<uint8_t>(addr >> 8), static_cast<uint8_t>(addr)});
}
} // namespace

const char *hostile_kind_name(hostile_kind kind)
{
    // Indexed by the enum value, so the order must follow hostile_kind. The assertion below
    // catches a missing name but not two swapped ones.
    static const char *const names[] = {
        "random bytes",           "short header",      "length over",      "attribute length 0", "attribute length 1",
        "attribute past the end", "4096 bytes",        "over 4096 bytes",  "unknown code",       "unknown attributes",
        "short address",          "empty filter name", "long filter name", "missing address"};
    static_assert(sizeof names / sizeof names[0] == static_cast<size_t>(hostile_kind::count_of_kinds));
    return names[static_cast<size_t>(kind)];
}

hostile_kind hostile_generator::pick()
{
    return static_cast<hostile_kind>(below(static_cast<size_t>(hostile_kind::count_of_kinds)));
}

void hostile_generator::header(bytes &out, uint8_t code)
{
    // Bytes 2 and 3, the length field, stay 0 until set_length() fills them.
    out.assign(HEADER, 0);
    out[0] = code;
    out[1] = byte();
    for (size_t i = 4; i < HEADER; ++i)
        out[i] = byte();
}

void hostile_generator::set_length(bytes &out, size_t length)
{
    // High byte first: 300 is written as 1, 44.
    out[2] = static_cast<uint8_t>(length >> 8);
    out[3] = static_cast<uint8_t>(length);
}

bytes hostile_generator::make(hostile_kind kind, const std::string &filter)
{
    bytes out;
    switch (kind) {
    case hostile_kind::random_bytes: {
        out.resize(below(601));
        for (auto &b : out)
            b = byte();
        // A first byte of 20 is replaced by one from 21 to 220, so random bytes cannot form a
        // request by chance.
        if (!out.empty() && out[0] == INFO_REQUEST)
            out[0] = static_cast<uint8_t>(INFO_REQUEST + 1 + below(200));
        return out;
    }
    case hostile_kind::short_header: {
        out.resize(1 + below(HEADER - 1));
        for (auto &b : out)
            b = byte();
        out[0] = INFO_REQUEST;
        return out;
    }
    case hostile_kind::length_over:
        header(out, INFO_REQUEST);
        put_attribute(out, FILTER_NAME, filter);
        put_address(out, 0);
        // Claims at least one byte too many and at most 65535. With a filter of 3 characters the
        // packet has 20 + 5 + 6 = 31 bytes and claims 32 to 65535.
        set_length(out, out.size() + 1 + below(0xffff - out.size()));
        return out;
    case hostile_kind::attr_length_0:
    case hostile_kind::attr_length_1:
        header(out, INFO_REQUEST);
        // These two bytes are the whole broken attribute. A parser that stepped on by a length of
        // 0 would stay here forever.
        out.push_back(FILTER_NAME);
        out.push_back(kind == hostile_kind::attr_length_0 ? 0 : 1);
        put_attribute(out, FILTER_NAME, filter);
        put_address(out, 0);
        set_length(out, out.size());
        return out;
    case hostile_kind::attr_past_end:
        header(out, INFO_REQUEST);
        put_attribute(out, FILTER_NAME, filter);
        put_address(out, 0);
        // The first attribute claims more than the whole packet holds.
        out[HEADER + 1] = static_cast<uint8_t>(out.size() - HEADER + 1 + below(200));
        set_length(out, out.size());
        return out;
    case hostile_kind::full_buffer:
        header(out, INFO_REQUEST);
        while (out.size() < RECEIVE_BUFFER) {
            size_t value = std::min<size_t>(below(254), RECEIVE_BUFFER - out.size() - 2);
            // With a single byte left no attribute fits, so a zero fills the buffer to exactly
            // 4096; value is not used then.
            if (RECEIVE_BUFFER - out.size() < 2) {
                out.push_back(0);
                continue;
            }
            // Types run from 100 to 249, clear of both the filter name and the address.
            out.push_back(static_cast<uint8_t>(100 + below(150)));
            out.push_back(static_cast<uint8_t>(value + 2));
            for (size_t i = 0; i < value; ++i)
                out.push_back(byte());
        }
        set_length(out, out.size());
        return out;
    case hostile_kind::over_buffer:
        header(out, INFO_REQUEST);
        put_attribute(out, FILTER_NAME, filter);
        put_address(out, 0);
        // Gives 4097 to 8096 bytes, the added ones zero.
        out.resize(RECEIVE_BUFFER + 1 + below(4000), 0);
        set_length(out, out.size());
        return out;
    case hostile_kind::unknown_code: {
        // About a third of the packets get 21 or 22 on purpose; the rest get a random code, with
        // 20 turned into 0.
        uint8_t code = static_cast<uint8_t>(below(3) == 0 ? 21 + below(2) : byte());
        if (code == INFO_REQUEST)
            code = 0;
        header(out, code);
        put_attribute(out, FILTER_NAME, filter);
        put_address(out, 0);
        set_length(out, out.size());
        return out;
    }
    case hostile_kind::unknown_attributes:
        header(out, INFO_REQUEST);
        for (size_t n = 1 + below(8); n > 0; --n) {
            // A quarter are type 0, the others 2 to 251, where 8 is turned into 0 below so that no
            // valid address slips in early.
            uint8_t type = below(4) == 0 ? 0 : static_cast<uint8_t>(2 + below(250));
            if (type == IP_ADDRESS || type == FILTER_NAME)
                type = 0;
            put_attribute(out, type, filter);
        }
        put_address(out, 0);
        set_length(out, out.size());
        return out;
    case hostile_kind::short_address:
        header(out, INFO_REQUEST);
        put_attribute(out, FILTER_NAME, filter);
        put_attribute(out, IP_ADDRESS, std::string(below(4), '\0'));
        set_length(out, out.size());
        return out;
    case hostile_kind::empty_filter_name:
        header(out, INFO_REQUEST);
        put_attribute(out, FILTER_NAME, "");
        put_address(out, 0);
        set_length(out, out.size());
        return out;
    case hostile_kind::long_filter_name:
        header(out, INFO_REQUEST);
        // 128 to 253 characters: the upper end is the longest value whose length byte, 255, still
        // fits.
        put_attribute(out, FILTER_NAME, std::string(128 + below(126), 'n'));
        put_address(out, 0);
        set_length(out, out.size());
        return out;
    // Leaves the switch for the shared ending below, which writes a good filter name and no
    // address.
    case hostile_kind::missing_address:
    case hostile_kind::count_of_kinds:
        break;
    }
    header(out, INFO_REQUEST);
    put_attribute(out, FILTER_NAME, filter);
    set_length(out, out.size());
    return out;
}
