// Address lists against real dbm files in a temporary configuration directory.
#include "config/dbm.h"
#include "config/lists.h"
#include "config_dir.h"
#include "descriptors.h"
#include "lists.h"
#include "log.h"
#include "metrics.h"
#include "process.h"
#include "scoped_settings.h"
#include "scrape.h"
#include "settings.h"

#include <gtest/gtest.h>

#include <cstring>
#include <fcntl.h>
#include <filesystem>
#include <fstream>
#include <functional>
#include <grp.h>
#include <pwd.h>
#include <string>
#include <sys/resource.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

namespace {

class lists_test : public ::testing::Test {
  protected:
    int count(const std::string &text) const { return settings_.count(text); }

    // Replaces the list as orvand-list does: built aside, locked, renamed into place.
    void replace_list(const std::string &name, const std::vector<std::string> &addresses)
    {
        list_files files;
        ASSERT_EQ(find_list_files(dir_.c_str(), name, files), list_files_status::ok);
        list_lock lock(files, true);
        ASSERT_TRUE(lock.held());
        list_records records;
        for (const std::string &address : addresses)
            records[address] = "1";
        ASSERT_TRUE(write_list(lock, records).ok());
    }
    static long open_descriptors()
    {
        return std::distance(std::filesystem::directory_iterator("/proc/self/fd"),
                             std::filesystem::directory_iterator());
    }
    static int open_null() { return open("/dev/null", O_RDONLY | O_CLOEXEC); }
    // Runs body with the descriptor table full (a low limit, every free descriptor taken), then
    // frees it and restores the limit. The error the last filling open met, EMFILE when full.
    template <typename Body> static int with_full_descriptor_table(Body body)
    {
        rlimit saved{};
        if (getrlimit(RLIMIT_NOFILE, &saved) != 0)
            return errno;
        const rlim_t in_use = static_cast<rlim_t>(open_descriptors());
        rlimit low{in_use + 8, saved.rlim_max};
        if (setrlimit(RLIMIT_NOFILE, &low) != 0)
            return errno;
        std::vector<int> filler;
        for (int fd = open_null(); fd >= 0; fd = open_null())
            filler.push_back(fd);
        const int full_error = errno;
        body();
        for (int fd : filler)
            close(fd);
        setrlimit(RLIMIT_NOFILE, &saved);
        return full_error;
    }

    config_dir config_;
    scoped_settings settings_{config_.path()};
    const std::string dir_ = config_.path();
    kept_lists lists_;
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
        int before = count(c.message);
        EXPECT_EQ(lists_.includes(c.list, c.address), c.included);
        EXPECT_EQ(count(c.message), before + 1);
    }
    // Lookups never create anything.
    EXPECT_FALSE(file_exists(config_.file("lists.dbm/nosuch.pag")));
    EXPECT_FALSE(file_exists(config_.file("lists.dbm/nosuch.dir")));
}

TEST_F(lists_test, every_lookup_answers_from_the_list_in_place_now)
{
    const long descriptors = open_descriptors();
    replace_list("office", {"10.0.0.1"});
    EXPECT_EQ(lists_.includes("office", "10.0.0.1"), 1);
    EXPECT_EQ(lists_.includes("office", "10.0.0.2"), 0);

    replace_list("office", {"10.0.0.2"});
    EXPECT_EQ(lists_.includes("office", "10.0.0.1"), 0);
    EXPECT_EQ(lists_.includes("office", "10.0.0.2"), 1);

    // Rewritten in place, with as many records as before.
    config_.write_list("office", {"10.0.0.3"});
    EXPECT_EQ(lists_.includes("office", "10.0.0.2"), 0);
    EXPECT_EQ(lists_.includes("office", "10.0.0.3"), 1);

    ASSERT_EQ(dbm_remove_files(config_.file("lists.dbm/office").c_str()), 2);
    EXPECT_EQ(lists_.includes("office", "10.0.0.3"), 0);
    EXPECT_EQ(count("no list office found for address 10.0.0.3\n"), 1);
    replace_list("office", {"10.0.0.3"});
    EXPECT_EQ(lists_.includes("office", "10.0.0.3"), 1);

    // Another configuration directory: its own lists, not the first one's.
    config_dir other;
    std::string other_dir = other.path();
    other.write_list("office", {"10.0.0.9"});
    settings().filter_dir = other_dir.c_str();
    EXPECT_EQ(lists_.includes("office", "10.0.0.3"), 0);
    EXPECT_EQ(lists_.includes("office", "10.0.0.9"), 1);
    settings().filter_dir = dir_.c_str();
    EXPECT_EQ(lists_.includes("office", "10.0.0.3"), 1);

    lists_.close_all();
    EXPECT_EQ(open_descriptors(), descriptors);
}

TEST_F(lists_test, many_lists_take_turns_within_bounded_descriptors)
{
    const long descriptors = open_descriptors();
    const int lists = 30;
    for (int i = 0; i < lists; ++i)
        config_.write_list("list" + std::to_string(i), {"10.0.0." + std::to_string(i + 1)});
    long most = descriptors;
    for (int round = 0; round < 3; ++round) {
        for (int i = 0; i < lists; ++i) {
            std::string name = "list" + std::to_string(i);
            SCOPED_TRACE(name);
            ASSERT_EQ(lists_.includes(name.c_str(), ("10.0.0." + std::to_string(i + 1)).c_str()), 1);
            ASSERT_EQ(lists_.includes(name.c_str(), ("10.0.0." + std::to_string(i + 2)).c_str()), 0);
            // Questions about lists that do not exist hold nothing open.
            ASSERT_EQ(lists_.includes(("missing" + std::to_string(i)).c_str(), "10.0.0.1"), 0);
            most = std::max(most, open_descriptors());
        }
    }
    // Two descriptors per open list, and never more than a handful of lists open.
    EXPECT_GT(most, descriptors);
    EXPECT_LE(most, descriptors + 2 * 16);
    lists_.close_all();
    EXPECT_EQ(open_descriptors(), descriptors);
}

// A full descriptor table: the lists kept open give way to the open asked for, and only for lack
// of descriptors; any other failure leaves them open.
TEST_F(lists_test, a_full_descriptor_table_closes_the_kept_lists_and_opens_again)
{
    for (int i = 0; i < 3; ++i) {
        config_.write_list("list" + std::to_string(i), {"10.0.0.1"});
        ASSERT_EQ(lists_.includes(("list" + std::to_string(i)).c_str(), "10.0.0.1"), 1);
    }
    ASSERT_EQ(lists_.count(), 3);
    int releases = 0;
    const auto release = [&] {
        ++releases;
        lists_.close_all();
    };

    errno = 0;
    EXPECT_LT(open_making_room([] { return open("/nonexistent/file", O_RDONLY | O_CLOEXEC); }, release), 0);
    EXPECT_EQ(errno, ENOENT);
    EXPECT_EQ(releases, 0);
    EXPECT_EQ(lists_.count(), 3);

    int opened = -1;
    int opened_errno = 0;
    long lists_after = -1;
    const int full_error = with_full_descriptor_table([&] {
        opened = open_making_room(open_null, release);
        opened_errno = errno;
        lists_after = lists_.count();
        if (opened >= 0)
            close(opened);
    });

    EXPECT_EQ(full_error, EMFILE);
    EXPECT_GE(opened, 0) << strerror(opened_errno);
    EXPECT_EQ(releases, 1);
    EXPECT_EQ(lists_after, 0);
}

// The log's open meets the full table too: the release it is given closes the lists, and the
// line is written.
TEST_F(lists_test, the_log_closes_the_kept_lists_it_is_given_for_its_open)
{
    for (int i = 0; i < 3; ++i) {
        config_.write_list("list" + std::to_string(i), {"10.0.0.1"});
        ASSERT_EQ(lists_.includes(("list" + std::to_string(i)).c_str(), "10.0.0.1"), 1);
    }
    ASSERT_EQ(lists_.count(), 3);
    int releases = 0;
    set_log_descriptor_release([&] {
        ++releases;
        lists_.close_all();
    });
    int written = -1;
    long lists_after = -1;
    const int full_error = with_full_descriptor_table([&] {
        written = dlog_error("a line written with the table full\n");
        lists_after = lists_.count();
    });
    set_log_descriptor_release(nullptr);

    EXPECT_EQ(full_error, EMFILE);
    EXPECT_EQ(written, 0);
    EXPECT_EQ(releases, 1);
    EXPECT_EQ(lists_after, 0);
    EXPECT_EQ(count("a line written with the table full\n"), 1) << settings_.log();
}

TEST_F(lists_test, names_that_are_no_file_name_name_no_list)
{
    // Databases that an unchecked name would reach: one beside lists.dbm, one inside a directory.
    config_.write_list("../clients-list", {"10.0.0.1"});
    ASSERT_TRUE(file_exists(config_.file("clients-list.pag")));
    std::filesystem::create_directories(config_.file("lists.dbm/a"));
    config_.write_list("a/b", {"10.0.0.1"});
    for (const char *name : {"../clients-list", ".", "..", "", "a/b", "/"}) {
        SCOPED_TRACE(name);
        EXPECT_EQ(lists_.includes(name, "10.0.0.1"), 0);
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
    const name_case cases[] = {
        {"with space", "with space"}, {"tab\there", "tab\\011here"},    {"line\nfeed", "line\\012feed"},
        {"bell\a", "bell\\007"},      {"caf\xc3\xa9", "caf\\303\\251"}, {".hidden", ".hidden"},
    };
    for (const name_case &c : cases) {
        SCOPED_TRACE(c.logged);
        config_.write_list(c.name, {"10.0.0.1"});
        EXPECT_EQ(lists_.includes(c.name, "10.0.0.1"), 1);
        EXPECT_EQ(lists_.includes(c.name, "10.0.0.2"), 0);
        EXPECT_EQ(count(std::string("list ") + c.logged + " includes address 10.0.0.1\n"), 1);
        EXPECT_EQ(count(std::string("list ") + c.logged + " does not include address 10.0.0.2\n"), 1);
    }
    // The refused name and the missing list say so in the same escaped form.
    EXPECT_EQ(lists_.includes("no\nsuch", "10.0.0.1"), 0);
    EXPECT_EQ(lists_.includes("../\033[2J", "10.0.0.1"), 0);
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
    EXPECT_EQ(lists_.includes("office", "10.0.0.1"), 1);
    EXPECT_EQ(lists_.includes("office", "10.0.0.2"), 0);
    EXPECT_EQ(lists_.includes("nosuch", "10.0.0.1"), 0);
    EXPECT_FALSE(file_exists(settings_.log_path()));
}

TEST_F(lists_test, list_name_too_long_for_the_buffers)
{
    // DIR "/lists.dbm/" NAME ".pag" must fit in 255 characters.
    size_t room = PATH_BUFFER_SIZE - 1 - dir_.size() - strlen("/lists.dbm/") - strlen(".pag");
    std::string fits(room, 'n');
    std::string too_long(room + 1, 'n');
    config_.write_list(fits, {"10.0.0.1"});
    EXPECT_EQ(lists_.includes(fits.c_str(), "10.0.0.1"), 1);
    EXPECT_EQ(lists_.includes(too_long.c_str(), "10.0.0.1"), 0);
    EXPECT_EQ(count("Error: list " + too_long + " in configuration directory " + dir_ +
                    " makes file names longer than 255 characters\n"),
              1);
    // The error line shows a control byte escaped, too.
    std::string with_tab = "\t" + too_long;
    EXPECT_EQ(lists_.includes(with_tab.c_str(), "10.0.0.1"), 0);
    EXPECT_EQ(count("Error: list \\011" + too_long + " in configuration directory "), 1);
}

// The clock of the once-a-minute errors, moved by the test.
int64_t fake_ms = 0;
int64_t fake_clock() { return fake_ms; }

double unreadable_count()
{
    return metric_value(metrics_text(metrics_gauges{}), "orvand_requests_total{outcome=\"list_unreadable\"}")
        .value_or(-1);
}

// A list that is there but cannot be read is never taken for one that does not hold the address:
// no answer, an error naming the list and the reason once a minute, and a count of its own.
TEST_F(lists_test, a_list_in_place_that_cannot_be_read_answers_nothing)
{
    lists_.set_error_clock(fake_clock);
    struct breakage {
        const char *name;
        std::function<void(const std::string &base)> apply;
        const char *message;
    };
    auto write_bytes = [](const std::string &path, const std::string &bytes) {
        std::ofstream(path, std::ios::binary | std::ios::trunc) << bytes;
    };
    const breakage cases[] = {
        {"garbage",
         [&](const std::string &base) {
             write_bytes(base + ".pag", std::string(4096, '\x5a'));
             write_bytes(base + ".dir", std::string(16, '\0'));
         },
         "Error: could not open list garbage: not a dbm database\n"},
        {"empty", [&](const std::string &base) { write_bytes(base + ".pag", ""); },
         "Error: could not open list empty: not a dbm database\n"},
        {"truncated",
         [&](const std::string &base) {
             // Its header whole, most of its buckets gone: it opens, and lookups fail.
             std::vector<std::string> many;
             for (int i = 0; i < 4000; ++i)
                 many.push_back("10.1." + std::to_string(i / 250) + "." + std::to_string(i % 250));
             config_.write_list("truncated", many);
             ASSERT_EQ(truncate((base + ".pag").c_str(), 40000), 0);
         },
         "Error: could not read list truncated: the database is damaged: a lookup in it failed\n"},
        {"directory", [](const std::string &base) { std::filesystem::create_directories(base + ".pag"); },
         "Error: could not open list directory: Is a directory\n"},
        {"loop", [](const std::string &base) { std::filesystem::create_symlink(base + ".pag", base + ".pag"); },
         "Error: could not open list loop: Too many levels of symbolic links\n"},
    };
    std::filesystem::create_directories(config_.file("lists.dbm"));
    for (const breakage &c : cases) {
        SCOPED_TRACE(c.name);
        fake_ms = 1000000;
        c.apply(config_.file(std::string("lists.dbm/") + c.name));
        const double before = unreadable_count();
        // Twice in the minute: one error; the minute over: the error again, with the count.
        EXPECT_EQ(lists_.includes(c.name, "10.1.0.1"), -1);
        fake_ms += LIST_ERROR_INTERVAL_MS - 1;
        EXPECT_EQ(lists_.includes(c.name, "10.9.9.9"), -1);
        EXPECT_EQ(count(c.message), 1) << settings_.log();
        fake_ms += 1;
        EXPECT_EQ(lists_.includes(c.name, "10.1.0.1"), -1);
        std::string again(c.message);
        again.insert(again.size() - 1, "; 1 more questions about it unanswered since the last message");
        EXPECT_EQ(count(again), 1) << settings_.log();
        EXPECT_EQ(unreadable_count(), before + 3);
        EXPECT_EQ(count(std::string("no list ") + c.name), 0);
        EXPECT_EQ(count(std::string("list ") + c.name + " does not include"), 0);
    }
    // The list put right is answered again at once, and the check before a fork says the same.
    EXPECT_FALSE(lists_.prepare("garbage"));
    std::filesystem::remove(config_.file("lists.dbm/garbage.pag"));
    std::filesystem::remove(config_.file("lists.dbm/garbage.dir"));
    EXPECT_TRUE(lists_.prepare("garbage"));
    EXPECT_EQ(lists_.includes("garbage", "10.1.0.1"), 0);
    replace_list("garbage", {"10.1.0.1"});
    EXPECT_TRUE(lists_.prepare("garbage"));
    EXPECT_EQ(lists_.includes("garbage", "10.1.0.1"), 1);
}

// The fault an editor running as root leaves: the list's files root's and 0600. The daemon's user
// (nobody, in a child of the test) gets no answer where it used to get "not in the list".
TEST_F(lists_test, a_list_the_daemons_user_may_not_read_answers_nothing)
{
    const passwd *nobody = getpwnam("nobody");
    if (geteuid() != 0 || nobody == nullptr)
        GTEST_SKIP() << "needs root and a user nobody to take on";
    config_.write_list("office", {"10.0.0.1"});
    for (const std::string &path : {dir_, config_.file("lists.dbm")})
        ASSERT_EQ(chmod(path.c_str(), 0755), 0);
    for (const char *file : {"lists.dbm/office.pag", "lists.dbm/office.dir"})
        ASSERT_EQ(chmod(config_.file(file).c_str(), 0600), 0);
    std::string log = config_.file("nobody.log");
    std::ofstream{log};
    ASSERT_EQ(chown(log.c_str(), nobody->pw_uid, nobody->pw_gid), 0);
    settings().log_file = log.c_str();
    pid_t child = fork();
    ASSERT_GE(child, 0);
    if (child == 0) {
        if (setgroups(0, nullptr) != 0 || setresgid(nobody->pw_gid, nobody->pw_gid, nobody->pw_gid) != 0 ||
            setresuid(nobody->pw_uid, nobody->pw_uid, nobody->pw_uid) != 0)
            _exit(10);
        _exit(lists_.includes("office", "10.0.0.2") == -1 && lists_.includes("office", "10.0.0.1") == -1 ? 0 : 1);
    }
    int status = 0;
    ASSERT_EQ(waitpid(child, &status, 0), child);
    EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0) << status;
    EXPECT_EQ(count_text(log, "Error: could not open list office: Permission denied\n"), 1) << read_file(log);
    settings().log_file = settings_.log_path().c_str();
    EXPECT_EQ(lists_.includes("office", "10.0.0.1"), 1); // root reads it
}

} // namespace
