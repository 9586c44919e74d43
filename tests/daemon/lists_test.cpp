// Address lists against real dbm files in a temporary configuration directory.
#include "config/dbm.h"
#include "config/lists.h"
#include "config_dir.h"
#include "lists.h"
#include "process.h"
#include "scoped_settings.h"
#include "settings.h"

#include <gtest/gtest.h>

#include <cstring>
#include <filesystem>
#include <string>

namespace {

// Puts questions to list_includes and checks the answer, the log line and the descriptors left
// open. The fixture points the settings at a temporary configuration directory and captures the
// log. Lists are changed in two ways, in place through config_ and by replace_list, because an
// answer has to follow either change even when the list was already open. Tests that count
// descriptors call close_lists first, so that lists opened earlier do not blur the starting count.
class lists_test : public ::testing::Test {
  protected:
    int count(const std::string &text) const { return settings_.count(text); }

    // Replaces the list as orvand-list does: built aside, locked, renamed into place.
    void replace_list(const std::string &name, const std::vector<std::string> &addresses)
    {
        list_files files;
        ASSERT_EQ(find_list_files(dir_.c_str(), name, files), list_files_status::ok);
        // write_list works under this lock, which therefore has to live until the new files are in
        // place.
        list_lock lock(files, true);
        ASSERT_TRUE(lock.held());
        list_records records;
        // The value must not be empty: a record with an empty value counts as not included.
        for (const std::string &address : addresses)
            records[address] = "1";
        ASSERT_TRUE(write_list(lock, records).ok());
    }
    // The iterator's own descriptor is in the count each time, so differences between two counts
    // are exact.
    static long open_descriptors()
    {
        return std::distance(std::filesystem::directory_iterator("/proc/self/fd"),
                             std::filesystem::directory_iterator());
    }

    config_dir config_;
    scoped_settings settings_{config_.path()};
    const std::string dir_ = config_.path();
};

TEST_F(lists_test, answers_from_the_list_database)
{
    config_.write_list("office", {"10.0.0.1", "192.168.1.20", "255.255.255.255", "010.000.000.002"});
    config_.write_list("empty-value", {"10.0.0.1"}, "");

    struct list_case {
        const char *list;
        const char *address;
        int included;
        const char *message;
    };
    const list_case cases[] = {
        {"office", "10.0.0.1", 1, "list office includes address 10.0.0.1\n"},
        {"office", "192.168.1.20", 1, "list office includes address 192.168.1.20\n"},
        {"office", "255.255.255.255", 1, "list office includes address 255.255.255.255\n"},
        {"office", "10.0.0.3", 0, "list office does not include address 10.0.0.3\n"},
        // The daemon only ever asks for the form without leading zeros.
        {"office", "10.0.0.2", 0, "list office does not include address 10.0.0.2\n"},
        {"empty-value", "10.0.0.1", 0, "list empty-value does not include address 10.0.0.1\n"},
        {"nosuch", "10.0.0.1", 0, "no list nosuch found for address 10.0.0.1\n"},
    };
    for (const list_case &c : cases) {
        SCOPED_TRACE(std::string(c.list) + " " + c.address);
        // Several cases share one log, so the test looks for exactly one more line, not for a
        // total.
        int before = count(c.message);
        EXPECT_EQ(list_includes(c.list, c.address), c.included);
        EXPECT_EQ(count(c.message), before + 1);
    }
    // Lookups never create anything.
    EXPECT_FALSE(file_exists(config_.file("lists.dbm/nosuch.pag")));
    EXPECT_FALSE(file_exists(config_.file("lists.dbm/nosuch.dir")));
}

TEST_F(lists_test, every_lookup_answers_from_the_list_in_place_now)
{
    close_lists();
    const long descriptors = open_descriptors();
    replace_list("office", {"10.0.0.1"});
    EXPECT_EQ(list_includes("office", "10.0.0.1"), 1);
    EXPECT_EQ(list_includes("office", "10.0.0.2"), 0);

    replace_list("office", {"10.0.0.2"});
    EXPECT_EQ(list_includes("office", "10.0.0.1"), 0);
    EXPECT_EQ(list_includes("office", "10.0.0.2"), 1);

    // Rewritten in place, with as many records as before.
    config_.write_list("office", {"10.0.0.3"});
    EXPECT_EQ(list_includes("office", "10.0.0.2"), 0);
    EXPECT_EQ(list_includes("office", "10.0.0.3"), 1);

    // Two files make up one database, .pag and .dir. With both gone the list must be reported as
    // missing, even though it has just been read.
    ASSERT_EQ(dbm_remove_files(config_.file("lists.dbm/office").c_str()), 2);
    EXPECT_EQ(list_includes("office", "10.0.0.3"), 0);
    EXPECT_EQ(count("no list office found for address 10.0.0.3\n"), 1);
    replace_list("office", {"10.0.0.3"});
    EXPECT_EQ(list_includes("office", "10.0.0.3"), 1);

    // Another configuration directory: its own lists, not the first one's.
    config_dir other;
    std::string other_dir = other.path();
    other.write_list("office", {"10.0.0.9"});
    settings().filter_dir = other_dir.c_str();
    EXPECT_EQ(list_includes("office", "10.0.0.3"), 0);
    EXPECT_EQ(list_includes("office", "10.0.0.9"), 1);
    // Points back at the first directory before the second one goes away at the end of the test.
    settings().filter_dir = dir_.c_str();
    EXPECT_EQ(list_includes("office", "10.0.0.3"), 1);

    close_lists();
    EXPECT_EQ(open_descriptors(), descriptors);
}

TEST_F(lists_test, many_lists_take_turns_within_bounded_descriptors)
{
    close_lists();
    const long descriptors = open_descriptors();
    // More lists than may stay open together, so the three rounds must close some and open them
    // again.
    const int lists = 30;
    for (int i = 0; i < lists; ++i)
        config_.write_list("list" + std::to_string(i), {"10.0.0." + std::to_string(i + 1)});
    long most = descriptors;
    for (int round = 0; round < 3; ++round) {
        for (int i = 0; i < lists; ++i) {
            std::string name = "list" + std::to_string(i);
            SCOPED_TRACE(name);
            ASSERT_EQ(list_includes(name.c_str(), ("10.0.0." + std::to_string(i + 1)).c_str()), 1);
            ASSERT_EQ(list_includes(name.c_str(), ("10.0.0." + std::to_string(i + 2)).c_str()), 0);
            // Questions about lists that do not exist hold nothing open.
            ASSERT_EQ(list_includes(("missing" + std::to_string(i)).c_str(), "10.0.0.1"), 0);
            most = std::max(most, open_descriptors());
        }
    }
    // Two descriptors per open list, and never more than a handful of lists open.
    EXPECT_GT(most, descriptors);
    // Allows 16 open lists, 32 descriptors above the start; keeping all 30 open would take 60.
    EXPECT_LE(most, descriptors + 2 * 16);
    close_lists();
    EXPECT_EQ(open_descriptors(), descriptors);
}

TEST_F(lists_test, names_that_are_no_file_name_name_no_list)
{
    // Databases that an unchecked name would reach: one beside lists.dbm, one inside a directory.
    config_.write_list("../clients-list", {"10.0.0.1"});
    // Proves that the database is there, so the 0 below comes from the name and not from a missing
    // file.
    ASSERT_TRUE(file_exists(config_.file("clients-list.pag")));
    std::filesystem::create_directories(config_.file("lists.dbm/a"));
    config_.write_list("a/b", {"10.0.0.1"});
    for (const char *name : {"../clients-list", ".", "..", "", "a/b", "/"}) {
        SCOPED_TRACE(name);
        EXPECT_EQ(list_includes(name, "10.0.0.1"), 0);
        // A refused name is logged in the same words as a list that does not exist.
        EXPECT_EQ(count(std::string("no list ") + name + " found for address 10.0.0.1\n"), 1);
    }
    EXPECT_EQ(count("includes"), 0);
}

TEST_F(lists_test, blanks_and_control_bytes_belong_to_the_name)
{
    struct name_case {
        const char *name;
        const char *logged;
    };
    // Control bytes and bytes outside ASCII are logged as a backslash and three octal digits: a
    // newline, byte 10, becomes \012, and the two bytes of the accented letter become \303\251.
    // Blanks stay as they are.
    const name_case cases[] = {
        {"with space", "with space"}, {"tab\there", "tab\\011here"},    {"line\nfeed", "line\\012feed"},
        {"bell\a", "bell\\007"},      {"caf\xc3\xa9", "caf\\303\\251"}, {".hidden", ".hidden"},
    };
    for (const name_case &c : cases) {
        SCOPED_TRACE(c.logged);
        config_.write_list(c.name, {"10.0.0.1"});
        EXPECT_EQ(list_includes(c.name, "10.0.0.1"), 1);
        EXPECT_EQ(list_includes(c.name, "10.0.0.2"), 0);
        EXPECT_EQ(count(std::string("list ") + c.logged + " includes address 10.0.0.1\n"), 1);
        EXPECT_EQ(count(std::string("list ") + c.logged + " does not include address 10.0.0.2\n"), 1);
    }
    // The refused name and the missing list say so in the same escaped form.
    EXPECT_EQ(list_includes("no\nsuch", "10.0.0.1"), 0);
    EXPECT_EQ(list_includes("../\033[2J", "10.0.0.1"), 0);
    EXPECT_EQ(count("no list no\\012such found for address 10.0.0.1\n"), 1);
    EXPECT_EQ(count("no list ../\\033[2J found for address 10.0.0.1\n"), 1);
    // No raw control byte reached the log: each line is one message.
    std::string log = settings_.log();
    for (char c : log)
        EXPECT_TRUE(c == '\n' || (c >= ' ' && c < 0x7f)) << int(c);
}

TEST_F(lists_test, no_debug_messages_outside_debug_mode)
{
    config_.write_list("office", {"10.0.0.1"});
    settings().debug_mode = 0;
    EXPECT_EQ(list_includes("office", "10.0.0.1"), 1);
    EXPECT_EQ(list_includes("office", "10.0.0.2"), 0);
    EXPECT_EQ(list_includes("nosuch", "10.0.0.1"), 0);
    // Not even an empty log file may appear, so its existence is checked instead of its content.
    EXPECT_FALSE(file_exists(settings_.log_path()));
}

TEST_F(lists_test, list_name_too_long_for_the_buffers)
{
    // DIR "/lists.dbm/" NAME ".pag" must fit in 255 characters.
    size_t room = PATH_BUFFER_SIZE - 1 - dir_.size() - strlen("/lists.dbm/") - strlen(".pag");
    std::string fits(room, 'n');
    std::string too_long(room + 1, 'n');
    config_.write_list(fits, {"10.0.0.1"});
    EXPECT_EQ(list_includes(fits.c_str(), "10.0.0.1"), 1);
    EXPECT_EQ(list_includes(too_long.c_str(), "10.0.0.1"), 0);
    EXPECT_EQ(count("Error: list " + too_long + " in configuration directory " + dir_ +
                    " makes file names longer than 255 characters\n"),
              1);
    // The error line shows a control byte escaped, too.
    std::string with_tab = "\t" + too_long;
    EXPECT_EQ(list_includes(with_tab.c_str(), "10.0.0.1"), 0);
    EXPECT_EQ(count("Error: list \\011" + too_long + " in configuration directory "), 1);
}

} // namespace
