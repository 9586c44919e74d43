// The reader of filter lines that the download and the checkers share: a table of file contents
// and the rules read from each, with the line each starts on and how long lines are cut.
#include "config/filter_lines.h"
#include "temp_dir.h"

#include <gtest/gtest.h>

#include <cstdio>
#include <string>
#include <vector>

namespace {

// The comparable copy of one piece from the reader. Both flags default to false, so a table row
// for a whole line names just the rule and its line number.
struct read_rule {
    std::string rule; // up to a NUL, as the download sends it
    int line;
    bool cut = false;
    bool continued = false;
    bool operator==(const read_rule &) const = default;
};

// GoogleTest finds this overload through the argument's type and prints it when an expectation
// fails, so a mismatch shows rule, line and flags instead of raw bytes.
void PrintTo(const read_rule &r, std::ostream *out)
{
    *out << "{\"" << r.rule << "\", line " << r.line << (r.cut ? ", cut" : "") << (r.continued ? ", continued" : "")
         << "}";
}

// The name also becomes the suffix of the generated test, so it must be unique in the table and
// made of characters GoogleTest accepts in a test name.
struct lines_case {
    const char *name;
    std::string content;
    std::vector<read_rule> expected;
};

void PrintTo(const lines_case &c, std::ostream *out) { *out << c.name; }

const std::string LONG_LINE(FILTER_LINE_SIZE - 1, 'x'); // one full read

const std::vector<lines_case> &lines_cases()
{
    static const std::vector<lines_case> cases = {
        {"RulesAndNothingElse", "permit a\ndeny b\n", {{"permit a", 1}, {"deny b", 2}}},
        {"CommentsAndEmptyLinesAreSkipped", "# head\n\npermit a\n\n#deny b\n", {{"permit a", 3}}},
        {"HashAfterABlankIsARule", " #not a comment\n", {{" #not a comment", 1}}},
        {"LastLineWithoutNewline", "permit a\ndeny b", {{"permit a", 1}, {"deny b", 2}}},
        {"CarriageReturnStays", "permit a\r\n", {{"permit a\r", 1}}},
        {"BlanksAreARule", " \n", {{" ", 1}}},
        {"LeadingNulIsEmpty", std::string("\0permit a\n", 10) + "deny b\n", {{"deny b", 2}}},
        {"NulEndsTheRule", std::string("permit\0 a\n", 10), {{"permit", 1}}},
        {"FullReadThenNewline", LONG_LINE + "\ndeny b\n", {{LONG_LINE, 1}, {"deny b", 2}}},
        {"FullReadAtTheEnd", LONG_LINE, {{LONG_LINE, 1}}},
        {"LongLineIsReadInPieces",
         LONG_LINE + "tail\ndeny b\n",
         {{LONG_LINE, 1, true, false}, {"tail", 1, false, true}, {"deny b", 2}}},
        {"PieceOfALongLineThatLooksLikeAComment", LONG_LINE + "#tail\n", {{LONG_LINE, 1, true, false}}},
    };
    return cases;
}

class filter_lines_test : public ::testing::TestWithParam<lines_case> {};

TEST_P(filter_lines_test, reads_the_rules_the_download_sends)
{
    const lines_case &c = GetParam();
    temp_dir dir;
    FILE *file = fopen(dir.write("filter", c.content).c_str(), "r");
    ASSERT_NE(file, nullptr);
    filter_line_reader reader(file);
    filter_line piece;
    std::vector<read_rule> read;
    // The same piece is filled again on the next call, so its rule is copied into a string before
    // the loop goes on.
    while (reader.next(&piece))
        read.push_back({piece.rule(), piece.line, piece.cut, piece.continued});
    // next() returns false both at the end and on a read error; without this check a failed read
    // could pass for a short file.
    EXPECT_FALSE(reader.failed());
    fclose(file);
    EXPECT_EQ(read, c.expected);
}

INSTANTIATE_TEST_SUITE_P(filter_lines_test, filter_lines_test, ::testing::ValuesIn(lines_cases()),
                         [](const ::testing::TestParamInfo<lines_case> &info) { return info.param.name; });

TEST(filter_lines_test, a_read_error_is_told_apart_from_the_end)
{
    // A directory opens for reading but every read fails.
    temp_dir dir;
    FILE *file = fopen(dir.path().c_str(), "r");
    ASSERT_NE(file, nullptr);
    filter_line_reader reader(file);
    filter_line piece;
    // The error yields no piece, so a caller that just loops on next() would take the directory
    // for an empty file. failed() is what tells the two apart.
    EXPECT_FALSE(reader.next(&piece));
    EXPECT_TRUE(reader.failed());
    fclose(file);
}

} // namespace
