// The login password in libkr: after a plain or a challenge login no copy of it is left in the
// process (message buffer, stack, heap), and it never reaches the command log.
#include "kr/connect.h"
#include "kr/message.h"
#include "kr/password.h"
#include "kr/session.h"
#include "kr/wipe.h"
#include "kr_fixture.h"
#include "memory_scan.h"

#include <gtest/gtest.h>

#include <csignal>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <string.h>
#include <sys/socket.h>
#include <unistd.h>

namespace {
// A device's reply frame, built in the pool.
std::string_view reply_frame(std::string_view payload)
{
    char header[KR_HEADER_LENGTH] = {static_cast<char>(KR_MARKER), KR_MSG_COMMAND,
                                     static_cast<char>(payload.size() >> 8), static_cast<char>(payload.size())};
    return pool_concat({std::string_view(header, sizeof header), payload});
}

// What the library sent, read into the pool.
std::string_view drain(int fd)
{
    char *into = secret_pool_alloc(8192);
    ssize_t n = recv(fd, into, 8192, MSG_DONTWAIT);
    return std::string_view(into, n > 0 ? static_cast<size_t>(n) : 0);
}

// Leaves a copy of the text in its frame, as a careless callee would.
[[gnu::noinline]] void leave_on_stack(std::string_view text)
{
    volatile char copy[64];
    for (size_t i = 0; i < text.size() && i < sizeof copy; ++i)
        copy[i] = text[i];
}

#if defined(__x86_64__)
// Leaves the text in vector registers, as the C library's copying functions do: xmm0 holds its
// first 16 bytes, xmm1 the 16 bytes that end it.
[[gnu::noinline]] void leave_in_registers(std::string_view text)
{
    __asm__ __volatile__("movdqu (%0), %%xmm0\n\tmovdqu (%1), %%xmm1"
                         :
                         : "r"(text.data()), "r"(text.data() + text.size() - 16)
                         : "xmm0", "xmm1");
}
#endif

void ignore_signal(int) {}

class secrets_test : public ::testing::Test {
  protected:
    secrets_test()
    {
        EXPECT_EQ(socketpair(AF_UNIX, SOCK_STREAM, 0, ends_), 0);
        session_->fd = ends_[0];
        kr_set_cmdlog(1);
    }
    ~secrets_test() override
    {
        kr_set_cmdlog(0);
        close(ends_[1]);
    }
    void device_says(std::string_view bytes)
    {
        ASSERT_EQ(write(ends_[1], bytes.data(), bytes.size()), static_cast<ssize_t>(bytes.size()));
    }

    // Left nowhere in the process, and not in the command log.
    void expect_gone(std::string_view secret)
    {
        EXPECT_EQ(find_secret(secret, scan_scope::everything), std::vector<std::string>{}) << "copies left";
        std::ifstream log(cwd_.file(KR_CMDLOG_FILE));
        std::string text((std::istreambuf_iterator<char>(log)), std::istreambuf_iterator<char>());
        EXPECT_EQ(text.find(secret), std::string::npos);
    }

    cwd_override cwd_;
    int ends_[2] = {-1, -1};
    kr::session_owner session_;
};

TEST_F(secrets_test, the_scan_finds_a_copy_left_in_freed_memory_and_none_once_wiped)
{
    // The scan the tests below rely on: a block freed without a wipe still holds its bytes.
    const std::string_view kept = make_secret(24);
    char *block = static_cast<char *>(malloc(256));
    memcpy(block + 64, kept.data(), kept.size());
    EXPECT_TRUE(memory_holds(block, 256, kept));
    free(block);
    EXPECT_FALSE(find_in_memory(kept, scan_scope::everything).empty());

    const std::string_view wiped = make_secret(24);
    block = static_cast<char *>(malloc(256));
    memcpy(block + 64, wiped.data(), wiped.size());
    explicit_bzero(block, 256);
    free(block);
    EXPECT_EQ(find_in_memory(wiped, scan_scope::everything), std::vector<std::string>{});

    // A callee's frame is dead once it has returned, and still holds what it held.
    const std::string_view on_stack = make_secret(24);
    leave_on_stack(on_stack);
    EXPECT_EQ(find_secret(on_stack, scan_scope::stack_and_program).empty(), !STACK_IS_SCANNED);
}

TEST_F(secrets_test, a_signal_after_the_wipe_finds_no_secret_in_the_registers_to_save)
{
    // A signal (or a late symbol binding) saves every register on the stack, far below the frame
    // that handled the secret. Without the wipe the secret is found in what the signal saved.
#if defined(__x86_64__)
    if (!STACK_IS_SCANNED)
        GTEST_SKIP() << "the stack is not scanned in this build (memory_scan.h)";
    struct sigaction action {
    }, before{};
    action.sa_handler = ignore_signal;
    ASSERT_EQ(sigaction(SIGUSR1, &action, &before), 0);
    for (bool wiped : {false, true}) {
        const std::string_view secret = make_secret(24);
        leave_in_registers(secret);
        if (wiped)
            kr_wipe_stack();
        raise(SIGUSR1);
        EXPECT_EQ(find_secret(secret, scan_scope::stack_and_program).empty(), wiped)
            << (wiped ? "the registers kept the secret through the wipe" : "the signal frame was not scanned");
    }
    sigaction(SIGUSR1, &before, nullptr);
#else
    GTEST_SKIP() << "the registers are loaded by x86-64 code here";
#endif
}

TEST_F(secrets_test, making_the_login_password_leaves_the_secret_on_no_stack)
{
    // The digest library keeps the block it hashed in its own stack frame: found so in the
    // daemon's request handling, where the block of the reply's digest held the secret.
    const std::string_view secret = make_secret(15);
    uint8_t *authenticator = reinterpret_cast<uint8_t *>(secret_pool_alloc(16));
    memset(authenticator, 0x5c, 16);
    char *password = secret_pool_alloc(KR_PASSWORD_LENGTH + 1);
    kr_login_password(secret.data(), authenticator, password);
    EXPECT_EQ(find_secret(secret, scan_scope::stack_and_program), std::vector<std::string>{});
    uint8_t *answer = reinterpret_cast<uint8_t *>(secret_pool_alloc(16));
    ASSERT_EQ(kr_challenge_answer(password, authenticator, answer), 0);
    EXPECT_EQ(find_secret(std::string_view(password, KR_PASSWORD_LENGTH), scan_scope::stack_and_program),
              std::vector<std::string>{});
}

TEST_F(secrets_test, plain_login_leaves_no_copy_of_the_password)
{
    const std::string_view password = make_secret(20);
    session_->options = KR_PLAIN_LOGIN;
    device_says(reply_frame("s"));
    ASSERT_EQ(kr_login(session_.get(), password.data()), 0);
    ASSERT_NE(drain(ends_[1]).find(password), std::string_view::npos) << "the password was sent";
    // A command after the login is logged; the password never is.
    device_says(reply_frame("s"));
    ASSERT_EQ(kr_command(session_.get(), "filter-sync office"), 0);
    ASSERT_EQ(kr_wait(session_.get(), 1), 0);
    expect_gone(password);
}

TEST_F(secrets_test, challenge_login_leaves_no_copy_of_the_password_or_the_answer)
{
    const std::string_view password = make_secret(KR_CHALLENGE_MAX_PASSWORD);
    const std::string_view challenge = make_secret(KR_CHALLENGE_LENGTH);
    uint8_t *answer = reinterpret_cast<uint8_t *>(secret_pool_alloc(16));
    ASSERT_EQ(kr_challenge_answer(password.data(), reinterpret_cast<const uint8_t *>(challenge.data()), answer), 0);
    session_->options = 0;
    device_says(reply_frame(pool_concat({"s", challenge})));
    device_says(reply_frame("s"));
    ASSERT_EQ(kr_login(session_.get(), password.data()), 0);
    const std::string_view sent = drain(ends_[1]);
    const std::string_view answer_text(reinterpret_cast<const char *>(answer), 16);
    ASSERT_NE(sent.find(answer_text), std::string_view::npos) << "the answer was sent";
    EXPECT_EQ(sent.find(password), std::string_view::npos) << "the password itself went out";
    expect_gone(password);
    expect_gone(answer_text);
}
} // namespace
