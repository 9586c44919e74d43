#include "log.h"
#include "scoped_settings.h"
#include "settings.h"

#include "temp_dir.h"

#include <gtest/gtest.h>

#include <regex>
#include <string>
#include <sys/wait.h>
#include <unistd.h>

namespace {

class log_test : public ::testing::Test {
  protected:
    scoped_settings settings_{"", false, "orvand-test"};
    const std::string path_ = settings_.log_path();
    temp_dir dir_;
};

// "Tue Mar 18 10:15:00 1997: [PID] " and the message.
std::string line_pattern(pid_t pid, const std::string &message)
{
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
    if (child == 0)
        _exit(dlog_error("worker\n") == 0 ? 0 : 1);
    int status = 0;
    ASSERT_EQ(waitpid(child, &status, 0), child);
    ASSERT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0);
    EXPECT_TRUE(std::regex_match(read_file(path_),
                                 std::regex(line_pattern(getpid(), "parent") + line_pattern(child, "worker"))))
        << read_file(path_);
}

TEST_F(log_test, unopenable_file_complains_on_standard_error)
{
    const std::string missing = dir_.file("no-such-dir/orvand.log");
    settings().log_file = missing.c_str();
    testing::internal::CaptureStderr();
    int first = dlog_error("lost %d\n", 1);
    int second = dlog_debug("lost %d\n", 2);
    std::string err = testing::internal::GetCapturedStderr();
    EXPECT_EQ(first, -1);
    EXPECT_EQ(second, -1);
    const std::string complaint = "orvand-test: could not open " + missing + " for logging\n";
    EXPECT_EQ(err, complaint + complaint);
    EXPECT_FALSE(file_exists(missing));
}

} // namespace
