// The hidden prompt in a child process whose standard input and output are a pseudo-terminal (or
// pipes): the test types into the terminal's other side and reads what the terminal showed.
#include "kr/prompt.h"

#include <cerrno>
#include <chrono>
#include <csignal>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fcntl.h>
#include <gtest/gtest.h>
#include <poll.h>
#include <stdexcept>
#include <string>
#include <sys/wait.h>
#include <termios.h>
#include <unistd.h>
#include <vector>

namespace {

using clock_type = std::chrono::steady_clock;
constexpr auto WAIT_LIMIT = std::chrono::seconds(20);

struct prompt_result {
    std::string line;      // what kr_prompt_noecho returned
    std::string shown;     // everything the child wrote to its standard output
    bool restored = false; // the terminal's settings afterwards equal those before
    int status = -1;       // the child's wait status
};

// Everything readable from fd within the wait limit, until stop says the text is complete or the
// other side is gone.
template <typename Stop> void read_until(int fd, std::string &out, Stop stop)
{
    auto deadline = clock_type::now() + WAIT_LIMIT;
    while (!stop(out) && clock_type::now() < deadline) {
        pollfd p{fd, POLLIN, 0};
        if (poll(&p, 1, 100) <= 0)
            continue;
        char buffer[256];
        ssize_t n = read(fd, buffer, sizeof buffer);
        if (n > 0)
            out.append(buffer, static_cast<size_t>(n));
        else if (n == 0 || errno != EINTR)
            return;
    }
}

void write_all(int fd, const std::string &text)
{
    size_t done = 0;
    while (done < text.size()) {
        ssize_t n = write(fd, text.data() + done, text.size() - done);
        if (n < 0 && errno == EINTR)
            continue;
        if (n <= 0)
            throw std::runtime_error("write");
        done += static_cast<size_t>(n);
    }
}

bool same_settings(const termios &a, const termios &b)
{
    return a.c_iflag == b.c_iflag && a.c_oflag == b.c_oflag && a.c_lflag == b.c_lflag && a.c_cflag == b.c_cflag &&
           memcmp(a.c_cc, b.c_cc, sizeof a.c_cc) == 0;
}

// The child: standard input and output are in and out. It prompts, then sends the line and whether
// the terminal came back as it was through report, and ends.
[[noreturn]] void run_child(int in, int out, int report)
{
    setsid();
    dup2(in, STDIN_FILENO);
    dup2(out, STDOUT_FILENO);
    termios before{};
    bool is_terminal = tcgetattr(STDIN_FILENO, &before) == 0;
    std::string line = kr_prompt_noecho("Password: ");
    termios after{};
    bool restored = !is_terminal || (tcgetattr(STDIN_FILENO, &after) == 0 && same_settings(before, after));
    std::string message = std::string(restored ? "1" : "0") + line;
    ssize_t ignored = write(report, message.data(), message.size());
    (void)ignored;
    _exit(0);
}

// Why this machine gives no pseudo-terminal (no /dev/ptmx, no devpts mounted), or empty when it does.
std::string no_terminal_here()
{
    int master = posix_openpt(O_RDWR | O_NOCTTY | O_CLOEXEC);
    if (master < 0)
        return std::string("no pseudo-terminal (posix_openpt: ") + strerror(errno) + ")";
    std::string why;
    if (grantpt(master) != 0 || unlockpt(master) != 0)
        why = std::string("no pseudo-terminal (grantpt or unlockpt: ") + strerror(errno) + ")";
    else if (const char *name = ptsname(master); name == nullptr || access(name, R_OK | W_OK) != 0)
        why = "no pseudo-terminal (its terminal side does not open: is devpts mounted?)";
    close(master);
    return why;
}

// Opens a pseudo-terminal: its controlling side and the path of the terminal side.
int open_terminal(std::string &path)
{
    int master = posix_openpt(O_RDWR | O_NOCTTY | O_CLOEXEC);
    if (master < 0 || grantpt(master) != 0 || unlockpt(master) != 0)
        throw std::runtime_error("posix_openpt");
    path = ptsname(master);
    return master;
}

// Echo is off when the terminal's settings (shared by both sides) say so.
bool echo_is_off(int master)
{
    termios t{};
    return tcgetattr(master, &t) == 0 && (t.c_lflag & ECHO) == 0 && (t.c_lflag & ICANON) == 0;
}

// Types keys into the prompt once it is shown and its echo is off. hang_up: close the terminal
// after typing instead of waiting for the line to end.
prompt_result prompt_on_terminal(const std::string &keys, bool hang_up = false)
{
    std::string path;
    int master = open_terminal(path);
    int slave = open(path.c_str(), O_RDWR | O_NOCTTY | O_CLOEXEC);
    int report[2];
    if (slave < 0 || pipe2(report, O_CLOEXEC) != 0)
        throw std::runtime_error("terminal side");
    fflush(nullptr);
    pid_t child = fork();
    if (child < 0)
        throw std::runtime_error("fork");
    if (child == 0) {
        close(master);
        close(report[0]);
        run_child(slave, slave, report[1]);
    }
    close(slave);
    close(report[1]);

    prompt_result r;
    read_until(master, r.shown, [](const std::string &s) { return s.find("Password: ") != std::string::npos; });
    // Keys typed before echo is off would be echoed and then discarded by the switch.
    auto deadline = clock_type::now() + WAIT_LIMIT;
    while (!echo_is_off(master) && clock_type::now() < deadline)
        usleep(1000);
    write_all(master, keys);
    if (hang_up) {
        close(master);
        master = -1;
    }
    std::string message;
    read_until(report[0], message, [](const std::string &) { return false; });
    close(report[0]);
    if (master >= 0) {
        // The newline after the line comes back as return and newline: output processing is on.
        read_until(master, r.shown, [](const std::string &s) { return s.find('\n') != std::string::npos; });
        close(master);
    }
    waitpid(child, &r.status, 0);
    if (!message.empty()) {
        r.restored = message[0] == '1';
        r.line = message.substr(1);
    }
    return r;
}

// The same with pipes for standard input and output: no terminal at all.
prompt_result prompt_on_pipes(const std::string &input)
{
    int in[2], out[2], report[2];
    if (pipe2(in, O_CLOEXEC) != 0 || pipe2(out, O_CLOEXEC) != 0 || pipe2(report, O_CLOEXEC) != 0)
        throw std::runtime_error("pipe");
    fflush(nullptr);
    pid_t child = fork();
    if (child < 0)
        throw std::runtime_error("fork");
    if (child == 0) {
        close(in[1]);
        close(out[0]);
        close(report[0]);
        run_child(in[0], out[1], report[1]);
    }
    close(in[0]);
    close(out[1]);
    close(report[1]);
    write_all(in[1], input);
    close(in[1]);
    prompt_result r;
    std::string message;
    read_until(report[0], message, [](const std::string &) { return false; });
    read_until(out[0], r.shown, [](const std::string &) { return false; });
    close(report[0]);
    close(out[0]);
    waitpid(child, &r.status, 0);
    if (!message.empty()) {
        r.restored = message[0] == '1';
        r.line = message.substr(1);
    }
    return r;
}

std::string repeat(char c, size_t n) { return std::string(n, c); }

} // namespace

TEST(prompt_test, TypedLineIsEditedAndNothingIsEchoed)
{
    if (const std::string why = no_terminal_here(); !why.empty())
        GTEST_SKIP() << why;
    struct row {
        const char *what;
        std::string keys;
        std::string line;
    };
    const std::string letters = "abcdefghijklmnopqrstuvwxyzABCDEFGHIJKLMN"; // 40 characters
    const row rows[] = {
        {"backspace, return", "ab\bc\r", "ac"},
        {"delete, newline",
         "ab\x7f"
         "c\n",
         "ac"},
        {"erase on an empty line", "\b\x7f\bx\r", "x"},
        {"nothing typed", "\r", ""},
        {"blanks and tabs are kept", " a\tb \r", " a\tb "},
        {"31 characters fill the line", letters.substr(0, 31) + "\r", letters.substr(0, 31)},
        {"the 32nd and later are not kept", letters + "\r", letters.substr(0, 31)},
        // 35 typed, 4 of them not kept: five erasures take those 4 back and then one kept one.
        {"erasing past the kept part", letters.substr(0, 35) + repeat('\b', 5) + "\r", letters.substr(0, 30)},
        {"erasing the dropped ones only", letters.substr(0, 35) + repeat('\x7f', 4) + "Z\r", letters.substr(0, 31)},
        {"erasing all of a long line", letters + repeat('\b', 40) + "ok\r", "ok"},
    };
    for (const auto &r : rows) {
        SCOPED_TRACE(r.what);
        prompt_result got = prompt_on_terminal(r.keys);
        ASSERT_TRUE(WIFEXITED(got.status) && WEXITSTATUS(got.status) == 0);
        EXPECT_EQ(got.line, r.line);
        EXPECT_EQ(got.shown, "Password: \r\n");
        EXPECT_TRUE(got.restored);
    }
}

TEST(prompt_test, HangUpGivesAnEmptyTextAndShowsNothingTyped)
{
    if (const std::string why = no_terminal_here(); !why.empty())
        GTEST_SKIP() << why;
    prompt_result got = prompt_on_terminal("secret", true);
    ASSERT_TRUE(WIFEXITED(got.status) && WEXITSTATUS(got.status) == 0);
    EXPECT_EQ(got.line, "");
    EXPECT_EQ(got.shown.find("secret"), std::string::npos);
}

TEST(prompt_test, WithoutATerminalTheInputIsStillReadByteByByte)
{
    struct row {
        const char *what;
        std::string input;
        std::string line;
        std::string shown;
    };
    const row rows[] = {
        {"line", "ab\bc\nrest", "ac", "Password: \n"},
        {"return ends it too", "xy\r\n", "xy", "Password: \n"},
        {"end of input after characters", "abc", "", "Password: "},
        {"end of input at once", "", "", "Password: "},
    };
    for (const auto &r : rows) {
        SCOPED_TRACE(r.what);
        prompt_result got = prompt_on_pipes(r.input);
        ASSERT_TRUE(WIFEXITED(got.status) && WEXITSTATUS(got.status) == 0);
        EXPECT_EQ(got.line, r.line);
        EXPECT_EQ(got.shown, r.shown);
    }
}

TEST(prompt_test, ForgetEmptiesTheLine)
{
    // In this process: standard input is whatever the test runs with, so read from a pipe.
    int in[2];
    ASSERT_EQ(pipe(in), 0);
    int saved_in = dup(STDIN_FILENO);
    ASSERT_GE(saved_in, 0);
    ASSERT_EQ(write(in[1], "hidden\n", 7), 7);
    close(in[1]);
    dup2(in[0], STDIN_FILENO);
    close(in[0]);
    const char *line = kr_prompt_noecho("");
    dup2(saved_in, STDIN_FILENO);
    close(saved_in);
    EXPECT_STREQ(line, "hidden");
    kr_prompt_forget();
    EXPECT_STREQ(line, "");
    for (size_t i = 0; i < KR_PROMPT_LINE_SIZE; ++i)
        EXPECT_EQ(line[i], '\0') << i;
}
