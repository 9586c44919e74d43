// The rule formatters on records of any content (as the filter readers fill them from a device's
// replies: texts terminated within their fields, every other field any value), into buffers of
// any size.
//
// Properties: the text is terminated within the buffer; a smaller buffer gets the same text cut
// at its size - 1; the IP formatter returns the text's length.
#include "fuzz_support.h"

#include <kr/addr_text.h>
#include <kr/rules.h>

#include <cstring>
#include <string>
#include <vector>

namespace {
constexpr size_t FULL_SIZE = 4 * KR_HOST_NAME_SIZE;

template <class Rule> Rule record_from(fuzz_input &in)
{
    Rule rule;
    std::string_view bytes = in.take(sizeof rule);
    memset(&rule, 0, sizeof rule);
    memcpy(&rule, bytes.data(), bytes.size());
    rule.next = nullptr;
    return rule;
}

template <size_t N> void terminate(char (&text)[N]) { text[N - 1] = '\0'; }

// Formats into a full-size buffer and into one of exactly size bytes on the heap, so that a write
// past it is caught.
template <class Format> void check_cut(Format format, size_t size)
{
    std::vector<char> full(FULL_SIZE, 'x');
    format(full.data(), full.size());
    if (memchr(full.data(), '\0', full.size()) == nullptr)
        fuzz_fail("a line longer than %zu bytes", FULL_SIZE);
    std::vector<char> small(size, 'x');
    format(small.data(), small.size());
    const size_t length = strlen(full.data());
    const size_t kept = length < size - 1 ? length : size - 1;
    if (memchr(small.data(), '\0', small.size()) == nullptr || strlen(small.data()) != kept ||
        memcmp(small.data(), full.data(), kept) != 0)
        fuzz_fail("in %zu bytes the line is not the full line cut", size);
}
} // namespace

extern "C" int LLVMFuzzerInitialize(int *, char ***)
{
    fuzz_resolver();
    return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size)
{
    fuzz_input in(data, size);
    const uint8_t how = in.byte();
    const size_t out_size = 1 + in.u16() % 600;
    kr_set_numeric((how & 4) != 0);
    switch (how % 4) {
    case 0: {
        kr_ip_rule rule = record_from<kr_ip_rule>(in);
        terminate(rule.src);
        terminate(rule.dst);
        const int numeric = (how & 8) != 0;
        check_cut([&](char *out, size_t n) { kr_format_ip_rule(out, n, &rule, numeric); }, out_size);
        std::vector<char> out(out_size);
        const int length = kr_format_ip_rule(out.data(), out.size(), &rule, numeric);
        if (length < 0 || static_cast<size_t>(length) != strlen(out.data()))
            fuzz_fail("the formatter returns %d for a text of %zu", length, strlen(out.data()));
        break;
    }
    case 1: {
        kr_ipx_rule rule = record_from<kr_ipx_rule>(in);
        terminate(rule.src_net);
        terminate(rule.src_host);
        terminate(rule.dst_net);
        terminate(rule.dst_host);
        check_cut([&](char *out, size_t n) { kr_format_ipx_rule(out, n, &rule); }, out_size);
        break;
    }
    case 2: {
        kr_sap_rule rule = record_from<kr_sap_rule>(in);
        terminate(rule.server);
        terminate(rule.network);
        terminate(rule.host);
        check_cut([&](char *out, size_t n) { kr_format_sap_rule(out, n, &rule); }, out_size);
        break;
    }
    default: {
        const uint32_t minutes = in.u32();
        check_cut([&](char *out, size_t n) { kr_format_minutes(out, n, minutes); }, out_size);
        break;
    }
    }
    return 0;
}
