// The reply field parser with the configuration readers' own formats, each reader's sections
// parsed one after the other from the position the last one stopped at, as the readers do;
// every text destination of a size the input picks, each a heap block of exactly that size.
// One more entry takes its format from the input too.
//
// Properties: no text is written past its destination and each is terminated; the position
// never goes back and never past the line; the line ends at its first newline (what follows
// changes nothing); bytes given with their end and no terminator parse as the same text
// terminated.
#include "fuzz_support.h"

#include <kr/fields.h>

#include <cstring>
#include <memory>
#include <string>
#include <vector>

namespace {
struct reader_formats {
    const char *name;
    std::vector<const char *> sections;
};

const std::vector<reader_formats> &readers()
{
    static const std::vector<reader_formats> table = {
        {"global settings",
         {"%s %s %s %s %s %d %s %s %s %s %s %s %q %d %d %s %s %d %s %q", "%q %s %s %s %d %s %d %d %d %d ",
          "%s %d %q %q %q %q %q %q %q", "%d %d %q %q %d"}},
        {"ethernet interface", {"%s %s %s %d %q %q %s %d %q"}},
        {"port",
         {"%s %s %s %s %s %s %s %s %l %l %l %l %l %l %s %q %s %s %s %d %s %d %d %s %s",
          "%s %s %s %s %q %l %l %l %q %d %d %q %s %s ", "%s %s %s %s %s %s %q %d %d %d %d %s %d %d ",
          "%s %s %d %d %q %q %q %q %q %d %d %l %l %d ", "%s %q %q %d %d %d %q %x %x %x %d %d"}},
        {"listing header", {"%s %d %d"}},
        {"location", {"%s %s %s %d %d %d %d %d %q %d %x %q %q %s %q %q %x %d %s %s"}},
        {"location reader", {"%s %s %s %d %d %d %d %d %q %d %x %q %q %s %q %q"}},
        {"user IPIN", {"%s %s ", "%q %q %d %d %x %d %q %q %s %x %d %d"}},
        {"user IPBACK", {"%s %s ", "%s %d"}},
        {"user", {"%s %s ", "%q %d %d %s %d %q %x %d %d"}},
        {"filter listing", {"%s %d %d", "%s %d"}},
        {"IP rule", {"%d %d %s %d %s %d %d %d %d"}},
        {"IPX rule", {"%d %d %s %s %x %s %s %x"}},
        {"SAP rule", {"%d %d %s %x %s %s %x"}},
        {"large filter listing", {"%s %d %d %d", "%s %d %d"}},
        {"large filter rule", {"%d %d %s ", "%d ", "%s ", "%d ", "%d %d %d"}},
        {"item", {"%s %l %l %l %l %l %l %s %s %s %s %s %s"}},
    };
    return table;
}

// The destinations of one section, each in a block of its own.
struct destinations {
    std::vector<std::unique_ptr<char[]>> blocks;
    std::vector<kr_field_dest> list;
    std::vector<size_t> sizes;
};

kr_field_kind kind_of(char letter)
{
    return letter == 's' || letter == 'q' ? kr_field_kind::text : kr_field_kind::integer;
}

// One destination per directive of the format, of the directive's kind unless flip says the
// other one (for formats from the input), texts of the sizes the input gives.
destinations make_destinations(const std::string &format, fuzz_input &sizes, bool flip_kinds)
{
    destinations out;
    for (size_t i = 0; i < format.size(); ++i) {
        if (format[i] != '%')
            continue;
        const char letter = i + 1 < format.size() ? format[i + 1] : '\0';
        kr_field_kind kind = kind_of(letter);
        const uint8_t pick = sizes.byte();
        if (flip_kinds && (pick & 0x80) != 0)
            kind = kind == kr_field_kind::text ? kr_field_kind::integer : kr_field_kind::text;
        const size_t size = kind == kr_field_kind::text ? 1 + pick % 40 : sizeof(int32_t);
        out.blocks.emplace_back(new char[size]);
        memset(out.blocks.back().get(), 0x5a, size);
        out.list.push_back({kind, out.blocks.back().get(), size});
        out.sizes.push_back(size);
        ++i;
    }
    out.list.push_back(kr_field_dest{});
    return out;
}

struct outcome {
    std::vector<std::string> values;
    size_t stopped;
};

outcome parse_all(const std::vector<std::string> &formats, const char *text, const char *end,
                  const std::string &size_bytes, bool flip_kinds, size_t length)
{
    fuzz_input sizes(reinterpret_cast<const uint8_t *>(size_bytes.data()), size_bytes.size());
    outcome result;
    const char *at = text;
    for (const std::string &format : formats) {
        destinations d = make_destinations(format, sizes, flip_kinds);
        const char *next = kr_parse_field_list(at, end, format.c_str(), d.list.data(), d.list.size() - 1);
        if (next < at || next > text + length)
            fuzz_fail("the position went from %td to %td", at - text, next - text);
        at = next;
        for (size_t i = 0; i + 1 < d.list.size(); ++i) {
            const char *block = d.blocks[i].get();
            if (d.list[i].kind == kr_field_kind::text) {
                const bool untouched = d.sizes[i] > 0 && block[0] == 0x5a && memchr(block, '\0', d.sizes[i]) == nullptr;
                if (!untouched && memchr(block, '\0', d.sizes[i]) == nullptr)
                    fuzz_fail("a text destination of %zu bytes left without its terminator", d.sizes[i]);
            }
            result.values.emplace_back(block, d.sizes[i]);
        }
    }
    result.stopped = static_cast<size_t>(at - text);
    return result;
}
} // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size)
{
    fuzz_input in(data, size);
    const uint8_t which = in.byte();
    const std::vector<reader_formats> &table = readers();
    std::vector<std::string> formats;
    const bool from_input = which % (table.size() + 1) == table.size();
    if (from_input) {
        std::string_view format = in.piece();
        formats.emplace_back(format.substr(0, strnlen(format.data(), format.size())));
    } else {
        for (const char *section : table[which % (table.size() + 1)].sections)
            formats.emplace_back(section);
    }
    const std::string size_bytes(in.take(96));
    const std::string_view reply = in.rest();

    // The reply as a received payload: exactly its bytes, no terminator behind them.
    std::unique_ptr<char[]> payload(new char[reply.size() + 1]);
    memcpy(payload.get(), reply.data(), reply.size());
    const outcome bounded =
        parse_all(formats, payload.get(), payload.get() + reply.size(), size_bytes, from_input, reply.size());

    // The same bytes terminated.
    std::string terminated(reply);
    const outcome plain = parse_all(formats, terminated.c_str(), nullptr, size_bytes, from_input, terminated.size());
    if (plain.values != bounded.values || plain.stopped != bounded.stopped)
        fuzz_fail("bytes with their end parse differently from the same text terminated");

    // Cut at the first newline: the line is all that counts.
    const size_t newline = terminated.find('\n');
    if (newline != std::string::npos) {
        const std::string line = terminated.substr(0, newline);
        const outcome cut = parse_all(formats, line.c_str(), nullptr, size_bytes, from_input, line.size());
        if (cut.values != plain.values || cut.stopped != plain.stopped)
            fuzz_fail("what follows the newline changed the fields");
    }
    return 0;
}
