// Which names off the network name a filter file and which name an address list.
#include "config/names.h"

#include <gtest/gtest.h>

#include <string>

namespace {

TEST(names_test, filter_and_list_names)
{
    struct name_case {
        std::string name;
        bool filter;
        bool list;
    };
    const name_case cases[] = {
        {"office", true, true},
        {"dial-up_2.v4", true, true},
        {".hidden", true, true},
        {"...", true, true},
        {"..x", true, true},
        {"caf\xc3\xa9", true, true},
        {"~!@#$%^&*()", true, true},
        {std::string(300, 'n'), true, true}, // the length is the path builders' to judge
        // Blanks and control bytes would split or end a command word; a file name holds them.
        {"two words", false, true},
        {" lead", false, true},
        {"tab\there", false, true},
        {"line\nfeed", false, true},
        {"ret\r", false, true},
        {"\x01", false, true},
        {"del\x7f", false, true},
        {"esc\x1b[2J", false, true},
        // No file name at all, or a way out of the directory.
        {"", false, false},
        {".", false, false},
        {"..", false, false},
        {"/", false, false},
        {"a/b", false, false},
        {"../clients", false, false},
        {"trailing/", false, false},
        {"/etc/passwd", false, false},
    };
    for (const name_case &c : cases) {
        SCOPED_TRACE(c.name);
        EXPECT_EQ(is_safe_filter_name(c.name.c_str()), c.filter);
        EXPECT_EQ(is_list_name(c.name), c.list);
    }
    EXPECT_FALSE(is_safe_filter_name(nullptr));
    // A NUL inside would cut the file name short of the name that was checked.
    EXPECT_FALSE(is_list_name(std::string_view("office\0../x", 11)));
}

} // namespace
