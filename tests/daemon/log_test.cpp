#include "log.h"
#include "process.h"
#include "scoped_settings.h"
#include "settings.h"
#include "small_fs.h"

#include "temp_dir.h"

#include <gtest/gtest.h>

#include <cerrno>
#include <fcntl.h>
#include <filesystem>
#include <regex>
#include <string>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

namespace {

class log_test : public ::testing::Test {
  protected:
    scoped_settings settings_{"", false, "orvand-test"};
    // Initialised from settings_, so it must stay declared after it: members are built in
    // declaration order.
    const std::string path_ = settings_.log_path();
    temp_dir dir_;
};

// "Tue Mar 18 10:15:00 1997: [PID] " and the message.
std::string line_pattern(pid_t pid, const std::string &message)
{
    // The message enters the regex unescaped, so callers pass text without special characters. A
    // one-digit day is padded with a blank, and seconds may reach 60.
    return "[A-Z][a-z]{2} [A-Z][a-z]{2} [ 1-3][0-9] [0-2][0-9]:[0-5][0-9]:[0-6][0-9] [0-9]{4}: \\[" +
           std::to_string(pid) + "\\] " + message + "\n";
}

TEST_F(log_test, appends_each_message_with_date_and_pid)
{
    EXPECT_EQ(dlog_error("first %s %d\n", "error", 1), 0);
    EXPECT_EQ(dlog_info("%s: %s \n", "orvand", "banner"), 0);
    EXPECT_EQ(dlog_debug("third\n"), 0);
    const pid_t me = getpid();
    EXPECT_TRUE(
        std::regex_match(read_file(path_), std::regex(line_pattern(me, "first error 1") +
                                                      line_pattern(me, "orvand: banner ") + line_pattern(me, "third"))))
        << read_file(path_);
}

TEST_F(log_test, creates_a_removed_file_again)
{
    EXPECT_EQ(dlog_error("one\n"), 0);
    ASSERT_EQ(unlink(path_.c_str()), 0);
    EXPECT_EQ(dlog_error("two\n"), 0);
    EXPECT_TRUE(std::regex_match(read_file(path_), std::regex(line_pattern(getpid(), "two"))));
}

TEST_F(log_test, a_forked_process_logs_its_own_pid)
{
    EXPECT_EQ(dlog_error("parent\n"), 0);
    pid_t child = fork();
    ASSERT_GE(child, 0);
    // The child leaves through _exit, so it neither runs the rest of the tests nor flushes output
    // buffers copied from the parent.
    if (child == 0)
        _exit(dlog_error("worker\n") == 0 ? 0 : 1);
    int status = 0;
    ASSERT_EQ(waitpid(child, &status, 0), child);
    ASSERT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0);
    EXPECT_TRUE(std::regex_match(read_file(path_),
                                 std::regex(line_pattern(getpid(), "parent") + line_pattern(child, "worker"))))
        << read_file(path_);
}

TEST_F(log_test, unopenable_file_complains_once_on_standard_error)
{
    const std::string missing = dir_.file("no-such-dir/orvand.log");
    settings().log_file = missing.c_str();
    testing::internal::CaptureStderr();
    int first = dlog_error("lost %d\n", 1);
    int second = dlog_debug("lost %d\n", 2);
    // A worker forked meanwhile says nothing again either.
    pid_t child = fork();
    if (child == 0)
        _exit(dlog_error("lost in a worker\n") == -1 ? 0 : 1);
    int status = 0;
    ASSERT_EQ(waitpid(child, &status, 0), child);
    EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0);
    // Once it opens, the count of the lines lost comes with the next line.
    std::filesystem::create_directory(dir_.file("no-such-dir"));
    int third = dlog_error("found %d\n", 3);
    std::string err = testing::internal::GetCapturedStderr();
    EXPECT_EQ(first, -1);
    EXPECT_EQ(second, -1);
    EXPECT_EQ(third, 0);
    EXPECT_EQ(err, "orvand-test: could not open " + missing +
                       " for logging: No such file or directory; log lines are lost until it can be opened\n");
    EXPECT_TRUE(std::regex_match(read_file(missing), std::regex(line_pattern(getpid(), "2 log lines lost: No such "
                                                                                       "file or directory") +
                                                                line_pattern(getpid(), "found 3"))))
        << read_file(missing);
}

// Text of files and devices quoted in a message shows its control bytes escaped: each line of the
// log is one message, and looks like what it holds.
TEST_F(log_test, control_bytes_are_shown_escaped)
{
    EXPECT_EQ(dlog_error("rule %s\n", "permit tcp dst eq 25\r"), 0);
    EXPECT_EQ(dlog_debug("from device: %s\n", "ok\nforged line\x1b[2J\x7f"), 0);
    EXPECT_EQ(dlog_error("kept: tab\\011 \xc3\xa9\n"), 0);
    const pid_t me = getpid();
    EXPECT_EQ(read_file(path_).find('\r'), std::string::npos);
    EXPECT_TRUE(std::regex_match(read_file(path_),
                                 std::regex(line_pattern(me, "rule permit tcp dst eq 25\\\\015") +
                                            line_pattern(me, "from device: ok\\\\012forged line\\\\033\\[2J\\\\177") +
                                            line_pattern(me, "kept: tab\\\\011 \xc3\xa9"))))
        << read_file(path_);
}

TEST_F(log_test, a_full_disk_loses_lines_whole_and_says_how_many)
{
    small_fs disk(dir_.path(), 64 * 1024);
    if (!disk.available())
        GTEST_SKIP() << disk.why_not();
    const std::string path = dir_.file("orvand.log");
    settings().log_file = path.c_str();
    ASSERT_EQ(dlog_error("before\n"), 0);
    const std::string before = read_file(path);
    disk.fill(0);

    // The long line would fit in part, in the room left in the file's last block.
    testing::internal::CaptureStderr();
    EXPECT_EQ(dlog_error("long %s\n", std::string(6000, 'x').c_str()), -1);
    EXPECT_EQ(dlog_error("long %s\n", std::string(6000, 'y').c_str()), -1);
    EXPECT_EQ(dlog_error("longer %s\n", std::string(9000, 'z').c_str()), -1);
    std::string err = testing::internal::GetCapturedStderr();
    EXPECT_EQ(read_file(path), before) << "no line, and no part of one";
    EXPECT_EQ(err, "orvand-test: could not write to log file " + path +
                       ": No space left on device; log lines are lost until it works again\n")
        << "the first failure, once";

    disk.release();
    EXPECT_EQ(dlog_error("after\n"), 0);
    // The first write that succeeds is preceded by the count of lost lines: three failed calls
    // above, so 3.
    EXPECT_TRUE(std::regex_match(read_file(path),
                                 std::regex(line_pattern(getpid(), "before") +
                                            line_pattern(getpid(), "3 log lines lost: No space left on device") +
                                            line_pattern(getpid(), "after"))))
        << read_file(path);
    // The count was reported with the line before, so this line goes out without a second notice.
    EXPECT_EQ(dlog_error("again\n"), 0);
    EXPECT_EQ(count_text(path, "log lines lost"), 1);
}

// A link where the log file goes is followed only when no one but root can have put it there: root's
// link in a directory that only root may change (as /dev/stderr). Any other link is refused
// (ELOOP) and its target left alone.
TEST_F(log_test, a_link_is_followed_only_when_only_root_can_have_placed_it)
{
    const bool root = geteuid() == 0;
    const struct {
        const char *name;
        mode_t dir_mode; // the link's directory
        bool root_link;  // the link stays root's (when the test runs as root)
        bool followed;   // as root
    } cases[] = {
        {"root's link in root's directory", 0755, true, true},
        {"root's link in a sticky directory", 01777, true, true},
        {"root's link in a directory others may write", 0777, true, false},
        {"another user's link", 0755, false, false},
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(c.name);
        temp_dir place;
        const std::string target = dir_.write(std::string("target-") + c.name, "before\n");
        const std::string link = place.file("orvand.log");
        ASSERT_EQ(symlink(target.c_str(), link.c_str()), 0);
        ASSERT_EQ(chmod(place.path().c_str(), c.dir_mode), 0);
        if (!c.root_link && root) {
            ASSERT_EQ(lchown(link.c_str(), 65534, 65534), 0);
        }
        // Not root: every link is this user's, and none is followed.
        const bool followed = root && c.followed;
        const int fd = open_log_file(link.c_str());
        const int error = errno;
        if (fd >= 0) {
            EXPECT_EQ(write(fd, "after\n", 6), 6);
            close(fd);
        }
        EXPECT_EQ(fd >= 0, followed);
        if (!followed) {
            EXPECT_EQ(error, ELOOP);
        }
        EXPECT_EQ(read_file(target), followed ? "before\nafter\n" : "before\n");
    }
    // A file that is no link is opened, and one that is missing created, as always.
    const std::string plain = dir_.file("plain.log");
    for (int i = 0; i < 2; ++i) {
        const int fd = open_log_file(plain.c_str());
        ASSERT_GE(fd, 0) << i;
        close(fd);
        EXPECT_TRUE(file_exists(plain));
    }
}
} // namespace
