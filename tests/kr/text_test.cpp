// The escaping of outside text that the daemon's log and every tool share.
#include <kr/text.h>

#include <gtest/gtest.h>

#include <string>
#include <vector>

namespace {

struct printable_case {
    std::string text; // may hold NUL bytes
    size_t size;
    unsigned flags;
    std::string shown;
};

TEST(text_test, printable_escapes_what_could_forge_a_line_and_marks_a_cut)
{
    const std::string controls("a\0b", 3);
    const std::vector<printable_case> cases = {
        {"office", 64, 0, "office"},
        {"with space ~", 64, 0, "with space ~"},
        {"line\nfeed\r", 64, 0, "line\\012feed\\015"},
        {"\t\x7f\x80\xff", 64, 0, "\\011\\177\\200\\377"},
        {"\x1b[2J", 64, 0, "\\033[2J"},
        {controls, 64, 0, "a\\000b"},
        // Quotes and backslashes as they are, unless the text goes between quotes.
        {"a\"b\\c", 64, 0, "a\"b\\c"},
        {"a\"b\\c", 64, KR_PRINTABLE_QUOTED, "a\\\"b\\\\c"},
        {"tab\t\"", 64, KR_PRINTABLE_QUOTED, "tab\\011\\\""},
        // Several lines: line feeds and tabs pass, every other control byte is still escaped.
        {"a\n\tb\r\x1b", 64, KR_PRINTABLE_LINES, "a\n\tb\\015\\033"},
        // Exactly filling the buffer is no cut.
        {"abcdefg", 8, 0, "abcdefg"},
        {"\n", 5, 0, "\\012"},
        // A cut keeps room for the mark and never splits an escape.
        {"abcdefgh", 8, 0, "abcd..."},
        {"ab\ncdefgh", 8, 0, "ab..."},
        {"abcdefgh", 4, 0, "..."},
        {"abcdefgh", 2, 0, ""},
        {"abcdefgh", 1, 0, ""},
        {"", 1, 0, ""},
    };
    for (const printable_case &c : cases) {
        SCOPED_TRACE(c.shown);
        std::vector<char> out(c.size + 1, 'X'); // one guard byte beyond the size
        EXPECT_EQ(kr_printable_bytes(out.data(), c.size, c.text.data(), c.text.size(), c.flags), out.data());
        EXPECT_EQ(std::string(out.data()), c.shown);
        EXPECT_EQ(out[c.size], 'X');
        if (c.text.find('\0') == std::string::npos) {
            std::vector<char> again(c.size, 'X');
            kr_printable(again.data(), c.size, c.text.c_str(), c.flags);
            EXPECT_EQ(std::string(again.data()), c.shown);
        }
    }
}

TEST(text_test, printable_size_holds_every_byte_escaped)
{
    const std::string worst(127, '\x01');
    char out[KR_PRINTABLE_SIZE(127)];
    kr_printable_bytes(out, sizeof out, worst.data(), worst.size());
    std::string expected;
    for (size_t i = 0; i < worst.size(); ++i)
        expected += "\\001";
    EXPECT_EQ(out, expected);

    char untouched = 'X';
    kr_printable(&untouched, 0, "abc");
    EXPECT_EQ(untouched, 'X');
    char empty[4];
    EXPECT_STREQ(kr_printable(empty, sizeof empty, nullptr), "");
}

} // namespace
