// The reply field parser: directives, the k rule, quoting, the line end, untouched destinations,
// the returned position, and fields cut at their destination's size.
#include "kr/fields.h"
#include "kr/port.h"
#include "kr/rules.h"
#include "kr/session.h"

#include <cstring>
#include <gtest/gtest.h>
#include <initializer_list>
#include <string>
#include <vector>

namespace {

// Each destination is preset before a parse, so a field the parser never reached (77, "keep" or
// "kp") can be told from one it wrote as 0 or as an empty text. Most tests below run a format over
// a line and check both the stored values and the returned position, since callers continue from
// that position. PRESET_SMALL is shorter than the other text because it must fit into SMALL bytes
// with its terminator.
constexpr int32_t PRESET_INTEGER = 77;
constexpr const char *PRESET_TEXT = "keep";
constexpr const char *PRESET_SMALL = "kp";
constexpr size_t SMALL = 4;
constexpr char GUARD = '#';

// Up to three destinations of the kinds a row names: i an integer, s a text of 16 bytes, c a text
// of 4 bytes followed by guard bytes that must survive.
struct destinations {
    // The index is the position in the kinds string, whatever the kind: for "si" the list refers
    // to text[0] and integer[1], while integer[0] and text[1] stay out of use.
    int32_t integer[3];
    char text[3][16];
    // The guard directly follows the field, so a write past the four bytes lands in it. GUARD is
    // not zero, so even a terminator written one byte too far is noticed.
    struct {
        char field[SMALL];
        char guard[8];
    } small[3];
    // The entries refer to this object's own arrays, which value() reads after the parse. A copied
    // object would still carry entries for the original's arrays.
    std::vector<kr_field_dest> list;

    // Presets all the storage first, then builds one list entry per letter. A kinds string may
    // have at most three letters, the size of the arrays.
    explicit destinations(const char *kinds)
    {
        for (size_t i = 0; i < 3; ++i) {
            integer[i] = PRESET_INTEGER;
            snprintf(text[i], sizeof text[i], "%s", PRESET_TEXT);
            snprintf(small[i].field, sizeof small[i].field, "%s", PRESET_SMALL);
            memset(small[i].guard, GUARD, sizeof small[i].guard);
        }
        for (size_t i = 0; kinds[i] != '\0'; ++i) {
            switch (kinds[i]) {
            case 'i':
                list.push_back(kr_field_of(integer[i]));
                break;
            case 's':
                list.push_back(kr_field_of(text[i]));
                break;
            default:
                // The size travels with the pointer here, which lets the parser cut a text at
                // SMALL bytes, terminator included.
                list.push_back(kr_field_of(kr_text_field{small[i].field, SMALL}));
                break;
            }
        }
    }

    // Gives the destination as a string, so that numbers and texts can share one list of expected
    // values: an untouched integer reads "77". The kinds must be those given to the constructor,
    // or another array is read.
    std::string value(const char *kinds, size_t i) const
    {
        switch (kinds[i]) {
        case 'i':
            return std::to_string(integer[i]);
        case 's':
            return text[i];
        default:
            return small[i].field;
        }
    }

    // Looks at all three small buffers, including those not in the list. A word such as "abcdefgh"
    // must be stored as "abc" plus its terminator and leave the guard bytes alone.
    bool guards_intact() const
    {
        for (const auto &s : small)
            for (char g : s.guard)
                if (g != GUARD)
                    return false;
        return true;
    }
};

// One parse: kinds has one letter per destination, and expected has one string per letter,
// including destinations that should keep their preset. The number of directives in the format may
// differ from both, as some rows test just that.
struct field_case {
    const char *what;
    const char *text;
    const char *format;
    const char *kinds;
    std::vector<std::string> expected;
    size_t stop; // offset of the returned position
};

TEST(fields_test, parse_fields_cases)
{
    const std::string keep = PRESET_TEXT;
    const std::string untouched = std::to_string(PRESET_INTEGER);
    // "one two" under three %s leaves the third text at its preset, but "one two " has a blank
    // after the second word, which starts an empty third field, so the text is cleared and the
    // stop moves from 7 to 8. "3000000k" would be 3,000,000,000 and is held at 2147483647. In
    // "abc\"def ghi" the quote ends the first field and is itself consumed, so the next one starts
    // at "def". Blanks before a bad directive are still skipped: "5 6" under "%d%z%d" stops at 2,
    // not 1.
    const field_case cases[] = {
        {"k multiplies decimals", "12k 3K", "%d %d", "ii", {"12000", "3000"}, 6},
        {"k with %l", "5k", "%l", "i", {"5000"}, 2},
        {"no k rule for %x", "1fk", "%x", "i", {"31"}, 2},
        {"%x of all ones", "ffffffff", "%x", "i", {"-1"}, 8},
        {"%x passes a 0x prefix it read", "0x1F 7", "%x %d", "ii", {"31", "7"}, 6},
        {"%x of a negative gives the hex parser's 0", "-1f 2", "%x %d", "ii", {"0", "2"}, 5},
        {"negative decimal", "-40", "%d", "i", {"-40"}, 3},
        {"a minus without digits", "- 5", "%d %d", "ii", {"0", "5"}, 3},
        {"no digits consume nothing", "abc", "%d %s", "is", {"0", "abc"}, 3},
        {"decimals saturate",
         "99999999999 -99999999999 3000000k",
         "%d %d %d",
         "iii",
         {"2147483647", "-2147483648", "2147483647"},
         33},
        {"three words over two", "one two", "%s %s %s", "sss", {"one", "two", keep}, 7},
        {"the newline ends the line", "one two\nthree", "%s %s %s", "sss", {"one", "two", keep}, 7},
        {"a trailing blank gives an empty text", "one two ", "%s %s %s", "sss", {"one", "two", ""}, 8},
        {"a trailing blank gives a zero", "one two ", "%s %s %d", "ssi", {"one", "two", "0"}, 8},
        {"a number never comes from the next line", "5\r\n6", "%d %d", "ii", {"5", "0"}, 1},
        {"quoted text with a blank", "\"New York\" 5", "%q %d", "si", {"New York", "5"}, 12},
        {"empty quotes", "\"\" x", "%q %s", "ss", {"", "x"}, 4},
        {"unquoted %q ends at a quote", "abc\"def ghi", "%q %s", "ss", {"abc", "def"}, 7},
        {"unterminated quote runs to the end", "\"abc def", "%q", "s", {"abc def"}, 8},
        {"quoted text ends at a newline", "\"abc\ndef\"", "%q %s", "ss", {"abc", keep}, 4},
        {"%q keeps tabs", "a\tb c", "%q %s", "ss", {"a\tb", "c"}, 5},
        {"%s ends at tabs", "a\tb c", "%s %s", "ss", {"a", "b"}, 3},
        {"blanks and tabs between fields", " \t 7\t\t8", "%d %d", "ii", {"7", "8"}, 7},
        {"directives without blanks", "1 2", "%d%d", "ii", {"1", "2"}, 3},
        {"a trailing blank in the format skips to the next field", "a b c", "%s %s ", "ss", {"a", "b"}, 4},
        {"literal characters are skipped, not matched", "x=5", "x=%d", "i", {"0"}, 0},
        {"an unknown directive stops", "5 6", "%d%z%d", "iii", {"5", untouched, untouched}, 2},
        {"a doubled percent stops", "5 6", "%d %% %d", "ii", {"5", untouched}, 2},
        {"a percent at the end stops", "5 6", "%d %", "i", {"5"}, 2},
        {"an empty format", "abc", "", "s", {keep}, 0},
        {"an empty text", "", "%s %d", "si", {keep, untouched}, 0},
        {"a word cut at its destination", "abcdefgh 5", "%s %d", "ci", {"abc", "5"}, 10},
        {"a quoted text cut at its destination", "\"New York\" 5", "%q %d", "ci", {"New", "5"}, 12},
        {"a destination of the wrong kind stops", "5 6", "%d %d", "is", {"5", keep}, 2},
        {"fewer destinations than directives", "1 2", "%d %d", "i", {"1"}, 2},
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(c.what);
        destinations d(c.kinds);
        // The list form takes its destinations at run time, so rows can pair a format with the
        // wrong kind or number of them. The null end means that the text's terminator bounds it.
        const char *stop = kr_parse_field_list(c.text, nullptr, c.format, d.list.data(), d.list.size());
        EXPECT_EQ(static_cast<size_t>(stop - c.text), c.stop);
        // An assertion rather than an expectation, because the loop below uses one index for both
        // expected and kinds.
        ASSERT_EQ(c.expected.size(), strlen(c.kinds));
        for (size_t i = 0; i < c.expected.size(); ++i)
            EXPECT_EQ(d.value(c.kinds, i), c.expected[i]) << "destination " << i;
        EXPECT_TRUE(d.guards_intact());
    }
}

// A received payload without a terminator: the parser stops at the given end, and a blank right
// before the end counts like a blank before a terminator.
TEST(fields_test, parse_fields_stops_at_the_given_end)
{
    // Reads as "12 34". The ends chosen below fall before the blank, after it and after the last
    // byte, and whatever lies beyond the end must not influence the result.
    const std::vector<char> payload = {'1', '2', ' ', '3', '4'}; // no zero byte anywhere
    int32_t first = PRESET_INTEGER, second = PRESET_INTEGER;

    // The end cuts the blank off, so there is no second field and second keeps 77.
    const char *stop = kr_parse_fields_until(payload.data(), payload.data() + 2, "%d %d", first, second);
    EXPECT_EQ(first, 12);
    EXPECT_EQ(second, PRESET_INTEGER);
    EXPECT_EQ(stop, payload.data() + 2);

    // One byte more takes in the blank, which opens an empty second field: second changes from 77
    // to 0, and the 3 just past the end must not be read into it.
    stop = kr_parse_fields_until(payload.data(), payload.data() + 3, "%d %d", first, second);
    EXPECT_EQ(second, 0);
    EXPECT_EQ(stop, payload.data() + 3);

    char word[8] = "keep";
    // The word is ended by the given end alone, yet the destination still receives a terminator,
    // as the string comparison below needs one.
    stop = kr_parse_fields_until(payload.data(), payload.data() + payload.size(), "%d %s", first, word);
    EXPECT_STREQ(word, "34");
    EXPECT_EQ(stop, payload.data() + payload.size());
}

// One long reply parsed in sections, each starting where the last stopped.
TEST(fields_test, parse_fields_sections_continue_at_the_returned_position)
{
    const char *line = "alpha 1 \"two words\" 1f beta";
    char a[8], q[16], b[8];
    int32_t n = 0;
    uint32_t h = 0;
    // The blank at the end of the format moves the position over the blank in the line, so the
    // result points straight at the opening quote. Without it the position would stay on the blank
    // after the 1.
    const char *p = kr_parse_fields(line, "%s %d ", a, n);
    EXPECT_STREQ(p, "\"two words\" 1f beta");
    // This format has no trailing blank, so p is left at " beta". That is harmless for the next
    // section, because a directive skips blanks before its field.
    p = kr_parse_fields(p, "%q %x", q, h);
    p = kr_parse_fields(p, "%s", b);
    EXPECT_STREQ(a, "alpha");
    EXPECT_EQ(n, 1);
    EXPECT_STREQ(q, "two words");
    EXPECT_EQ(h, 0x1fu);
    EXPECT_STREQ(b, "beta");
    EXPECT_EQ(*p, '\0');
}

// The compile-time check of a format against its destinations.
static_assert(kr_fields_format_fits<int32_t, char[4], uint32_t>("%d %q %x"));
// No directives and no destinations is a match, not an error.
static_assert(kr_fields_format_fits<>(""));
// Literal characters need no destination; only the %s is matched against the text.
static_assert(kr_fields_format_fits<char[2]>("x=%s,"));
// The mismatches from here on must be rejected by the check. Given the same kind of mismatch at
// run time, the list parser simply stops early: "%d %d" with one integer reads "1 2" as 1 and
// returns offset 2.
static_assert(!kr_fields_format_fits<int32_t>("%s"), "a text directive needs a text destination");
static_assert(!kr_fields_format_fits<char[4]>("%d"), "a number directive needs an integer destination");
static_assert(!kr_fields_format_fits<int32_t>("%d %d"), "too few destinations");
static_assert(!kr_fields_format_fits<int32_t, int32_t>("%d"), "too many destinations");
static_assert(!kr_fields_format_fits<int32_t, int32_t>("%d%z%d"), "an unknown directive");
static_assert(!kr_fields_format_fits<int32_t>("%d %"), "a percent at the end");

// The readers' formats, written in the calls exactly as the readers use them, with destinations of
// their records' field types: each compiles, and a full reply line is consumed to its end.

TEST(fields_test, reader_formats_listing_headers)
{
    char keyword[16];
    int32_t total = 0, unused = 0, page = 0;
    const char *line = "location 5 2";
    // The returned pointer is dereferenced: a zero character there proves that the whole line was
    // consumed, with no field left over.
    EXPECT_EQ(*kr_parse_fields(line, "%s %d %d", keyword, total, page), '\0');
    EXPECT_STREQ(keyword, "location");
    EXPECT_EQ(total, 5);
    EXPECT_EQ(page, 2);
    line = "bigfilt 3 79 0";
    // The same variables are used again, so page still holds 2 from the first line, and the 0
    // checked below shows that the fourth field was really stored.
    EXPECT_EQ(*kr_parse_fields(line, "%s %d %d %d", keyword, total, unused, page), '\0');
    EXPECT_EQ(unused, 79);
    EXPECT_EQ(page, 0);
}

TEST(fields_test, reader_formats_location)
{
    // The members are not declared in reply order: lo_17 stands before lo_06 and lo_09 after
    // lo_14. The argument order in the calls below decides which field goes where.
    struct {
        char name[16], lo_02[20], lo_03[20];
        int32_t lo_04, lo_05, lo_17, lo_06, lo_07, lo_08, lo_10, lo_11;
        char lo_12[18], lo_13[18], lo_14[20], lo_09[256], lo_15[256];
        int32_t lo_18;
        char lo_19[20], lo_20[20];
    } lo{};
    char field16[128];
    // Field 16 contains \x02 bytes. They are neither blanks nor quotes, so the quoted text must
    // arrive with them unchanged. Fields 12 and 13 are read by %q although they are not quoted.
    const char *line = "home a b 4 5 6 7 8 \"nine x\" 10 b 12 13 14 \"fifteen\" \"1\x02p\x02\x02\x02\" 100 18 n19 n20";
    const char *stop =
        kr_parse_fields(line, "%s %s %s %d %d %d %d %d %q %d %x %q %q %s %q %q %x %d %s %s", lo.name, lo.lo_02,
                        lo.lo_03, lo.lo_04, lo.lo_05, lo.lo_06, lo.lo_07, lo.lo_08, lo.lo_09, lo.lo_10, lo.lo_11,
                        lo.lo_12, lo.lo_13, lo.lo_14, lo.lo_15, field16, lo.lo_17, lo.lo_18, lo.lo_19, lo.lo_20);
    EXPECT_EQ(*stop, '\0');
    EXPECT_STREQ(lo.lo_09, "nine x");
    EXPECT_EQ(lo.lo_11, 0xb);
    EXPECT_STREQ(field16, "1\x02p\x02\x02\x02");
    // The 17th field is read with %x, so the digits 100 give 256, not one hundred.
    EXPECT_EQ(lo.lo_17, 0x100);
    EXPECT_STREQ(lo.lo_20, "n20");

    // The name reader stops after field 16.
    stop = kr_parse_fields(line, "%s %s %s %d %d %d %d %d %q %d %x %q %q %s %q %q", lo.name, lo.lo_02, lo.lo_03,
                           lo.lo_04, lo.lo_05, lo.lo_06, lo.lo_07, lo.lo_08, lo.lo_09, lo.lo_10, lo.lo_11, lo.lo_12,
                           lo.lo_13, lo.lo_14, lo.lo_15, field16);
    EXPECT_STREQ(stop, " 100 18 n19 n20");
}

// A user line is read in two steps: the name and kind first, then the rest with a format that
// depends on the kind. The three lines below have different numbers of fields after the kind, so
// one format could not serve them all.
TEST(fields_test, reader_formats_users)
{
    struct {
        char name[16];
        char ipin_04[20];
        int32_t ipin_05, ipin_12, ipin_06, ipin_07;
        char user_03[20];
        int32_t user_04, user_05;
        char ipback_03[14], user_06[100], ipin_09[20], ipin_10[20], ipin_11[22];
        int32_t ipin_13, ipin_14;
    } u{};
    char kind[16], address[20];
    int32_t password_length = 0;

    // The trailing blank in "%s %s " leaves rest at the first field after the kind, here the
    // address.
    const char *rest =
        kr_parse_fields("gate IPIN 10.0.0.1 \"10.0.0.2\" 3 1006 1f 8 \"a b\" c d 8000 5 6", "%s %s ", u.name, kind);
    EXPECT_STREQ(kind, "IPIN");
    EXPECT_EQ(*kr_parse_fields(rest, "%q %q %d %d %x %d %q %q %s %x %d %d", address, u.ipin_04, u.ipin_05, u.ipin_06,
                               u.ipin_07, password_length, u.ipin_09, u.ipin_10, u.ipin_11, u.ipin_12, u.ipin_13,
                               u.ipin_14),
              '\0');
    EXPECT_STREQ(address, "10.0.0.1");
    EXPECT_EQ(password_length, 8);
    // The field 8000 is read with %x, so it is 0x8000, or 32768.
    EXPECT_EQ(u.ipin_12, 0x8000);
    EXPECT_EQ(u.ipin_14, 6);

    rest = kr_parse_fields("back IPBACK 555-0100 4", "%s %s ", u.name, kind);
    EXPECT_EQ(*kr_parse_fields(rest, "%s %d", u.ipback_03, password_length), '\0');
    EXPECT_STREQ(u.ipback_03, "555-0100");

    // This kind shares ipin_09 and ipin_12 to ipin_14 with the first one. The record is not
    // cleared between lines, so only the members named in the call change, and ipin_14 goes from 6
    // to 7.
    rest = kr_parse_fields("ann DIAL \"Ann B\" 1 2 menu 6 \"x\" 0 5 7", "%s %s ", u.name, kind);
    EXPECT_EQ(*kr_parse_fields(rest, "%q %d %d %s %d %q %x %d %d", u.user_03, u.user_04, u.user_05, u.user_06,
                               password_length, u.ipin_09, u.ipin_12, u.ipin_13, u.ipin_14),
              '\0');
    EXPECT_STREQ(u.user_03, "Ann B");
    EXPECT_EQ(password_length, 6);
    EXPECT_EQ(u.ipin_14, 7);
}

TEST(fields_test, reader_formats_filter_rules)
{
    char name[16];
    int32_t declared = 0, unused = 0;
    // Two forms of the header, with one or two numbers after the name. The parse ends before the
    // blank and the '|', so the part from there on is still unread.
    EXPECT_STREQ(kr_parse_fields("web 2 |1 0", "%s %d", name, declared), " |1 0");
    EXPECT_STREQ(kr_parse_fields("web 2 0 |1", "%s %d %d", name, declared, unused), " |1");

    kr_ip_rule ip{};
    // The address fields are read as text, which lets a name such as "=lan" stand where a dotted
    // address could.
    const char *line = "3 7 10.0.0.0 8 =lan 24 6 1024 80";
    EXPECT_EQ(*kr_parse_fields(line, "%d %d %s %d %s %d %d %d %d", ip.number, ip.flags, ip.src, ip.src_bits, ip.dst,
                               ip.dst_bits, ip.protocol, ip.src_port, ip.dst_port),
              '\0');
    EXPECT_STREQ(ip.dst, "=lan");
    EXPECT_EQ(ip.dst_port, 80u);

    // The newer listing parses the same rule in pieces.
    kr_ip_rule big{};
    // Each piece but the last ends its format with a blank, so p is at the start of the next field
    // when the following call begins. The record starts zeroed, so the values checked below come
    // from these pieces and not from the earlier parse.
    const char *p = kr_parse_fields(line, "%d %d %s ", big.number, big.flags, big.src);
    p = kr_parse_fields(p, "%d ", big.src_bits);
    p = kr_parse_fields(p, "%s ", big.dst);
    p = kr_parse_fields(p, "%d ", big.dst_bits);
    p = kr_parse_fields(p, "%d %d %d", big.protocol, big.src_port, big.dst_port);
    EXPECT_EQ(*p, '\0');
    EXPECT_EQ(big.number, 3);
    EXPECT_EQ(big.flags, 7u);
    EXPECT_STREQ(big.src, "10.0.0.0");
    EXPECT_EQ(big.src_bits, 8u);
    EXPECT_STREQ(big.dst, "=lan");
    EXPECT_EQ(big.dst_bits, 24u);
    EXPECT_EQ(big.protocol, 6);
    EXPECT_EQ(big.src_port, 1024u);
    EXPECT_EQ(big.dst_port, 80u);

    kr_ipx_rule ipx{};
    // The host "ffffffffffff" has 48 bits and would not fit a 32-bit integer, so hosts are read as
    // text. The sockets are hexadecimal with or without a prefix: 451 gives 0x451 and 0x453 gives
    // the same value as 453 would.
    EXPECT_EQ(*kr_parse_fields("1 2 a1 0800201a2b3c 451 b2 ffffffffffff 0x453", "%d %d %s %s %x %s %s %x", ipx.number,
                               ipx.flags, ipx.src_net, ipx.src_host, ipx.src_socket, ipx.dst_net, ipx.dst_host,
                               ipx.dst_socket),
              '\0');
    EXPECT_EQ(ipx.src_socket, 0x451u);
    EXPECT_EQ(ipx.dst_socket, 0x453u);

    kr_sap_rule sap{};
    EXPECT_EQ(*kr_parse_fields("1 2 printer 4 a1 0800201a2b3c 451", "%d %d %s %x %s %s %x", sap.number, sap.flags,
                               sap.server, sap.service, sap.network, sap.host, sap.socket),
              '\0');
    EXPECT_STREQ(sap.server, "printer");
    EXPECT_EQ(sap.socket, 0x451u);
}

TEST(fields_test, reader_formats_item)
{
    struct {
        char name[10], it_08[6], it_10[10], it_11[22];
        int32_t it_12, it_02, it_03, it_04, it_05, it_06, it_07;
        char it_13[12];
    } it{};
    char field9[32], field12[32];
    // The six numbers use %l, which applies the k rule, so 3k is stored as 3000. The field ff is
    // taken by %s and stays a text, although it could be read as a hexadecimal number.
    EXPECT_EQ(*kr_parse_fields("ether0 1 2 3k 4 5 6 h drop t eleven ff end", "%s %l %l %l %l %l %l %s %s %s %s %s %s",
                               it.name, it.it_02, it.it_03, it.it_04, it.it_05, it.it_06, it.it_07, it.it_08, field9,
                               it.it_10, it.it_11, field12, it.it_13),
              '\0');
    EXPECT_EQ(it.it_04, 3000);
    EXPECT_STREQ(field12, "ff");
    EXPECT_STREQ(it.it_13, "end");
}

// A reply line for the formats given, one field per directive, fields numbered from 1 across
// them: field n is the number n for %d, %l and %x (in hexadecimal), the word sn for %s, and the
// quoted text "q n" for %q.
std::string sample_reply(std::initializer_list<const char *> formats)
{
    std::string line;
    // Counts on across the formats. For {"%s %d", "%x"} the line is "s1 2 3", and a tenth field
    // read with %x would appear as "a".
    int n = 0;
    for (const char *format : formats) {
        for (const char *f = format; *f != '\0'; ++f) {
            if (*f != '%')
                continue;
            char token[32];
            ++n;
            // Steps from the percent to its letter, and the loop then moves past that letter. A
            // format must therefore not end in a percent, as the loop would run over its
            // terminator.
            switch (*++f) {
            case 'x':
                snprintf(token, sizeof token, "%x", n);
                break;
            case 's':
                snprintf(token, sizeof token, "s%d", n);
                break;
            case 'q':
                snprintf(token, sizeof token, "\"q %d\"", n);
                break;
            // Covers %d and %l, which both read a plain decimal.
            default:
                snprintf(token, sizeof token, "%d", n);
                break;
            }
            // One blank goes between fields and none after the last, since a trailing blank would
            // count as one more, empty field.
            line += (line.empty() ? "" : " ") + std::string(token);
        }
    }
    return line;
}

TEST(fields_test, reader_formats_global_settings)
{
    // Gives 44 fields in sections of 20, 10, 9 and 5. As each value holds its field's number, a
    // destination placed one position off shows up as a wrong number: gs_21 must read "q 21".
    // These formats must stay the same as those in the calls below.
    const std::string line =
        sample_reply({"%s %s %s %s %s %d %s %s %s %s %s %s %q %d %d %s %s %d %s %q", "%q %s %s %s %d %s %d %d %d %d ",
                      "%s %d %q %q %q %q %q %q %q", "%d %d %q %q %d"});
    kr_session s{};
    char field1[12], field8[256];
    const char *p =
        kr_parse_fields(line.c_str(), "%s %s %s %s %s %d %s %s %s %s %s %s %q %d %d %s %s %d %s %q", field1, s.gs_02,
                        s.gs_03, s.gs_04, s.gs_05, s.port_count, s.gs_07, field8, s.gs_09, s.gs_10, s.gs_11, s.gs_12,
                        s.gs_13, s.gs_14, s.gs_15, s.gs_16, s.gs_17, s.gs_18, s.gs_19, s.gs_20);
    p = kr_parse_fields(p, "%q %s %s %s %d %s %d %d %d %d ", s.gs_21, s.gs_22, s.gs_23, s.gs_24, s.gs_25, s.gs_26,
                        s.gs_27, s.ether_count, s.gs_29, s.gs_30);
    // The section before ended its format with a blank, so this one starts directly at field 31.
    p = kr_parse_fields(p, "%s %d %q %q %q %q %q %q %q", s.gs_31, s.gs_32, s.gs_33, s.gs_34, s.gs_35, s.gs_36, s.gs_37,
                        s.gs_38, s.gs_39);
    p = kr_parse_fields(p, "%d %d %q %q %d", s.gs_40, s.gs_41, s.gs_42, s.gs_43, s.gs_44);
    EXPECT_EQ(*p, '\0');
    EXPECT_STREQ(field8, "s8");
    EXPECT_EQ(s.port_count, 6);
    EXPECT_STREQ(s.gs_13, "q 13");
    EXPECT_STREQ(s.gs_21, "q 21");
    EXPECT_EQ(s.ether_count, 28);
    EXPECT_STREQ(s.gs_31, "s31");
    EXPECT_STREQ(s.gs_39, "q 39");
    EXPECT_EQ(s.gs_44, 44);

    kr_ether e{};
    // A separate line, so the numbering starts again at 1.
    const std::string ether = sample_reply({"%s %s %s %d %q %q %s %d %q"});
    EXPECT_EQ(*kr_parse_fields(ether.c_str(), "%s %s %s %d %q %q %s %d %q", field1, e.if_02, e.if_03, e.if_04, e.if_05,
                               e.if_06, e.if_07, e.if_08, e.if_09),
              '\0');
    EXPECT_STREQ(e.if_02, "s2");
    EXPECT_EQ(e.if_08, 8);
    EXPECT_STREQ(e.if_09, "q 9");
}

TEST(fields_test, reader_formats_port)
{
    // Gives 79 fields in sections of 25, 14, 14, 14 and 12. The long argument lists are easy to
    // shift by one, so the checks at the end sample fields from the different sections.
    const std::string line =
        sample_reply({"%s %s %s %s %s %s %s %s %l %l %l %l %l %l %s %q %s %s %s %d %s %d %d %s %s",
                      "%s %s %s %s %q %l %l %l %q %d %d %q %s %s ", "%s %s %s %s %s %s %q %d %d %d %d %s %d %d ",
                      "%s %s %d %d %q %q %q %q %q %d %d %l %l %d ", "%s %q %q %d %d %d %q %x %x %x %d %d"});
    kr_port t{};
    // Fields that this call sequence does not store in the record go to locals named after their
    // number, which keeps the following fields in step.
    char f2[20], f3[20], f4[20], f15[34], f18[20], f21[20], f37[256], f38[32], f39[32], f40[32], f41[32], f45[20],
        f51[20], f54[20], f55[20];
    const char *p = kr_parse_fields(
        line.c_str(), "%s %s %s %s %s %s %s %s %l %l %l %l %l %l %s %q %s %s %s %d %s %d %d %s %s", t.name, f2, f3, f4,
        t.pt_05, t.pt_06, t.pt_07, t.pt_08, t.pt_09, t.pt_10, t.pt_11, t.pt_12, t.pt_13, t.pt_14, f15, t.pt_16, t.pt_17,
        f18, t.pt_19, t.pt_20, f21, t.pt_22, t.pt_23, t.pt_24, t.pt_25);
    p = kr_parse_fields(p, "%s %s %s %s %q %l %l %l %q %d %d %q %s %s ", t.pt_26, t.pt_27, t.pt_28, t.pt_29, t.pt_30,
                        t.pt_31, t.pt_32, t.pt_33, t.pt_34, t.pt_35, t.pt_36, f37, f38, f39);
    p = kr_parse_fields(p, "%s %s %s %s %s %s %q %d %d %d %d %s %d %d ", f40, f41, t.pt_42, t.pt_43, t.pt_44, f45,
                        t.pt_46, t.pt_47, t.pt_48, t.pt_49, t.pt_50, f51, t.pt_52, t.pt_53);
    p = kr_parse_fields(p, "%s %s %d %d %q %q %q %q %q %d %d %l %l %d ", f54, f55, t.pt_56, t.pt_57, t.pt_58, t.pt_59,
                        t.pt_60, t.pt_61, t.pt_62, t.pt_63, t.pt_64, t.pt_65, t.pt_66, t.pt_67);
    p = kr_parse_fields(p, "%s %q %q %d %d %d %q %x %x %x %d %d", t.pt_68, t.pt_69, t.pt_70, t.kind, t.pt_72, t.pt_73,
                        t.pt_74, t.pt_75, t.pt_76, t.pt_77, t.pt_78, t.pt_79);
    EXPECT_EQ(*p, '\0');
    EXPECT_STREQ(t.name, "s1");
    EXPECT_STREQ(t.pt_06, "s6");
    EXPECT_EQ(t.pt_14, 14);
    EXPECT_STREQ(t.pt_16, "q 16");
    EXPECT_STREQ(f37, "q 37");
    EXPECT_STREQ(f45, "s45");
    EXPECT_STREQ(t.pt_62, "q 62");
    // The kind is the 71st field, the fourth of the last section.
    EXPECT_EQ(t.kind, 71);
    // Written as 4b in the line and read back with %x, so the value is the field number again.
    EXPECT_EQ(t.pt_75, 75);
    EXPECT_EQ(t.pt_77, 77);
    EXPECT_EQ(t.pt_79, 79);
}

} // namespace
