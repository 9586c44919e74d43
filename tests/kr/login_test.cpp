// Login: plain password, challenge answer, fallbacks, refusals and missing replies.
#include "kr/connect.h"
#include "kr/error.h"
#include "kr/message.h"
#include "kr/password.h"
#include "kr_fixture.h"
#include "loopback.h"
#include "scripted_device.h"

#include <array>
#include <cerrno>
#include <gtest/gtest.h>
#include <md5.h>

namespace {
// An upper bound for replies that do come. Only a broken exchange sits it out.
constexpr int REPLY_WAIT_MS = 5000;
// For the test whose device stays silent, where the whole wait is spent.
constexpr int SHORT_REPLY_WAIT_MS = 150;

// Sets the reply wait and limits connecting to one try with a 1 ms pause. The other fields keep
// the defaults of kr_timing.
kr_timing timing_with(int reply_wait_ms)
{
    kr_timing timing;
    timing.reply_wait_ms = reply_wait_ms;
    timing.connect_tries = 1;
    timing.connect_pause_ms = 1;
    return timing;
}

// The range runs one past size(), so the terminating NUL that c_str() guarantees is part of the
// payload: "pw" gives the three bytes 'p', 'w', 0.
bytes text_payload(const std::string &text) { return bytes(text.c_str(), text.c_str() + text.size() + 1); }

// Sixteen bytes that all differ, so a digest over reordered or dropped bytes cannot match by
// chance of repetition.
bytes test_challenge()
{
    bytes challenge;
    // The values run 3, 20, 37 up to 241 for i = 14. For i = 15 the sum is 258, which the cast
    // wraps to 2.
    for (int i = 0; i < 16; ++i)
        challenge.push_back(static_cast<uint8_t>(0x11 * i + 3));
    return challenge;
}

// Puts the status byte in front of the challenge, so a 16-byte challenge makes a payload of 17
// bytes.
bytes challenge_reply(const bytes &challenge)
{
    bytes reply;
    reply.reserve(1 + challenge.size());
    reply.push_back(KR_STATUS_OK);
    reply.insert(reply.end(), challenge.begin(), challenge.end());
    return reply;
}

// MD5(password, challenge, text), computed here apart from the library.
bytes expected_answer(const std::string &password, const bytes &challenge, const std::string &text)
{
    MD5_CTX context;
    MD5Init(&context);
    // Three updates in a row hash the same as one over the joined bytes. The lengths come from
    // size(), so no NUL of the password or the text enters the digest.
    MD5Update(&context, reinterpret_cast<const uint8_t *>(password.data()), password.size());
    MD5Update(&context, challenge.data(), challenge.size());
    MD5Update(&context, reinterpret_cast<const uint8_t *>(text.data()), text.size());
    // An MD5 digest is 16 bytes, and MD5Final writes that many into the vector, so it must have
    // its size beforehand.
    bytes digest(16);
    MD5Final(digest.data(), &context);
    return digest;
}

// Gives each test a device on its own loopback address and a session that is not yet connected.
// The test scripts dev_ first and then opens s_, because the device answers from the steps added
// so far.
class login_test : public ::testing::Test {
  protected:
    login_test() : timing_(timing_with(REPLY_WAIT_MS)), dev_(unique_loopback_addr()) { empty_batch(); }
    std::string host() const { return dotted(dev_.addr()); }
    std::vector<int> received_types() const
    {
        std::vector<int> types;
        for (const auto &frame : dev_.frames())
            types.push_back(frame.type);
        return types;
    }

    // Members are destroyed in reverse order: the session goes first, then the device, and the
    // timing is put back last.
    timing_override timing_;
    scripted_device dev_;
    kr::session_owner s_;
};
} // namespace

TEST_F(login_test, plain_login_sends_only_the_login_message)
{
    dev_.add(device_step::expect_exact(KR_MSG_LOGIN, text_payload("plain-password")).status("s"));
    s_->options = KR_PLAIN_LOGIN;
    ASSERT_EQ(kr_open(host().c_str(), "plain-password", s_.get()), 0);
    // Closing and then waiting for the disconnect makes the device's list of frames final, so a
    // stray message sent after the login would show up in the comparison.
    kr_close(s_.get());
    ASSERT_TRUE(dev_.wait_for_disconnect());
    EXPECT_EQ(received_types(), std::vector<int>{KR_MSG_LOGIN});
    EXPECT_EQ(dev_.failures(), std::vector<std::string>{});
    // The password does not linger in the message buffer.
    EXPECT_EQ(std::string(reinterpret_cast<char *>(kr_msgbuf()->payload), 14).find("plain"), std::string::npos);
}

TEST_F(login_test, challenge_answer_of_a_twenty_six_character_password)
{
    const std::string password = "abcdefghijklmnopqrstuvwxyz";
    ASSERT_EQ(password.size(), 26u);
    const bytes challenge = test_challenge();
    // The request for a challenge carries one byte of value 0. The braces make a vector with that
    // one element, not an empty one.
    dev_.add(device_step::expect_exact(KR_MSG_CHALLENGE, bytes{0}).status(challenge_reply(challenge)));
    dev_.add(device_step::expect_exact(KR_MSG_RESPONSE, expected_answer(password, challenge, KR_DEFAULT_CHALLENGE_TEXT))
                 .status("s"));
    ASSERT_EQ(kr_open(host().c_str(), password.c_str(), s_.get()), 0) << kr_strerror();
    EXPECT_EQ(dev_.failures(), std::vector<std::string>{});
    // A challenge that is answered and accepted must not be followed by a login message with the
    // password.
    EXPECT_EQ(received_types(), (std::vector<int>{KR_MSG_CHALLENGE, KR_MSG_RESPONSE}));
}

TEST_F(login_test, challenge_answer_uses_the_challenge_text_setting)
{
    const bytes challenge = test_challenge();
    dev_.add(device_step::expect(KR_MSG_CHALLENGE).status(challenge_reply(challenge)));
    dev_.add(device_step::expect_exact(KR_MSG_RESPONSE, expected_answer("pw", challenge, "OtherText")).status("s"));
    // The text is set without naming a session, so it outlives this one and has to be put back.
    ASSERT_EQ(kr_set_challenge_text("OtherText"), 0);
    // The result is kept and checked only after the default text is restored, so that a failure
    // here cannot disturb later tests.
    int result = kr_open(host().c_str(), "pw", s_.get());
    kr_set_challenge_text(KR_DEFAULT_CHALLENGE_TEXT);
    EXPECT_EQ(result, 0);
    EXPECT_EQ(dev_.failures(), std::vector<std::string>{});
}

// When no usable challenge arrives, the login goes on with the password in a login message on the
// same connection, and kr_open still succeeds.
TEST_F(login_test, failed_challenge_falls_back_to_the_password)
{
    struct row {
        const char *what;
        device_step challenge_answer;
    };
    // The last row has a good status but only five bytes after it, fewer than the 16 of a
    // challenge.
    const row rows[] = {
        {"refused", device_step::expect(KR_MSG_CHALLENGE).refuse()},
        {"reply without payload", device_step::expect(KR_MSG_CHALLENGE).frame(KR_MSG_CHALLENGE, {})},
        {"too short for a challenge", device_step::expect(KR_MSG_CHALLENGE).status("s12345")},
    };
    for (const auto &r : rows) {
        SCOPED_TRACE(r.what);
        // Each row gets its own device, so its script and its frame count start from nothing.
        scripted_device dev(unique_loopback_addr());
        dev.add(r.challenge_answer);
        dev.add(device_step::expect_exact(KR_MSG_LOGIN, text_payload("pw")).status("s"));
        kr::session_owner s;
        EXPECT_EQ(kr_open(dotted(dev.addr()).c_str(), "pw", s.get()), 0);
        EXPECT_EQ(dev.failures(), std::vector<std::string>{});
        EXPECT_EQ(dev.frames().size(), 2u);
    }
}

TEST_F(login_test, refused_password_gives_request_denied_and_leaves_the_connection_open)
{
    dev_.add(device_step::expect(KR_MSG_LOGIN).refuse());
    // The no-op that follows is a command with the text "#". Its answer shows that the refusal was
    // read whole and the connection is still in step.
    dev_.add(device_step::expect_text(KR_MSG_COMMAND, "#").status("s"));
    s_->options = KR_PLAIN_LOGIN;
    EXPECT_EQ(kr_open(host().c_str(), "wrong", s_.get()), -1);
    EXPECT_EQ(kr_get_error(), KR_EDENIED);
    EXPECT_STREQ(kr_strerror(), "Request Denied");
    ASSERT_GE(s_->fd, 0);
    EXPECT_EQ(kr_nop(s_.get()), 0);
    EXPECT_EQ(dev_.failures(), std::vector<std::string>{});
}

// The fallback to the password applies only while there is no challenge. Once an answer has been
// sent and refused, the login ends there with two messages on the wire.
TEST_F(login_test, refused_challenge_answer_is_denied_without_sending_the_password)
{
    dev_.add(device_step::expect(KR_MSG_CHALLENGE).status(challenge_reply(test_challenge())));
    dev_.add(device_step::expect(KR_MSG_RESPONSE).refuse());
    kr_set_error(0);
    // Connecting and logging in separately tests kr_login by itself, without what kr_open does
    // around it.
    s_->fd = kr_connect(host().c_str());
    ASSERT_GE(s_->fd, 0);
    EXPECT_EQ(kr_login(s_.get(), "pw"), -1);
    EXPECT_EQ(kr_get_error(), KR_EDENIED);
    EXPECT_GE(s_->fd, 0);
    EXPECT_EQ(received_types(), (std::vector<int>{KR_MSG_CHALLENGE, KR_MSG_RESPONSE}));
    EXPECT_EQ(dev_.failures(), std::vector<std::string>{});
}

TEST_F(login_test, missing_login_reply_counts_as_logged_in_and_a_closed_one_fails)
{
    // Replaces the fixture's 5000 ms for this test, since the row without a reply waits its full
    // time.
    timing_override quick(timing_with(SHORT_REPLY_WAIT_MS));
    struct row {
        const char *what;
        device_step step;
        int result;
        // The error is the outcome of the login, the cause is what went wrong underneath. A
        // missing reply therefore leaves KR_OK as the error and KR_ETIMEDOUT as the cause.
        int error;
        int cause;
    };
    const row rows[] = {
        {"no reply", device_step::expect(KR_MSG_LOGIN), 0, KR_OK, KR_ETIMEDOUT},
        {"reply without payload", device_step::expect(KR_MSG_LOGIN).frame(KR_MSG_LOGIN, {}, 0x8000), 0, KR_OK,
         kr_system_error(EPROTO)},
        // The device closed the connection: nobody is logged in.
        {"connection closed", device_step::expect(KR_MSG_LOGIN).close(), -1, KR_EDENIED, KR_ECLOSED},
        {"connection reset", device_step::expect(KR_MSG_LOGIN).reset(), -1, KR_EDENIED, KR_ECLOSED},
    };
    for (const auto &r : rows) {
        SCOPED_TRACE(r.what);
        scripted_device dev(unique_loopback_addr());
        dev.add(r.step);
        kr::session_owner s;
        s->options = KR_PLAIN_LOGIN;
        EXPECT_EQ(kr_open(dotted(dev.addr()).c_str(), "pw", s.get()), r.result);
        EXPECT_EQ(kr_get_error(), r.error);
        EXPECT_EQ(kr_get_cause(), r.cause);
        EXPECT_EQ(kr_session_error(s.get()), r.error);
        EXPECT_EQ(kr_session_cause(s.get()), r.cause);
        // The descriptor stays open exactly in the rows where the login counts as done.
        EXPECT_EQ(s->fd >= 0, r.result == 0);
    }
}

TEST_F(login_test, login_reply_too_long_for_the_buffer_is_a_failed_login)
{
    // One byte more than a message holds, all of them 's': a reader that cut the reply to size
    // would take it for a success.
    dev_.add(device_step::expect(KR_MSG_LOGIN).frame(KR_MSG_LOGIN, bytes(KR_MSGBUF_PAYLOAD + 1, 's')));
    s_->options = KR_PLAIN_LOGIN;
    EXPECT_EQ(kr_open(host().c_str(), "pw", s_.get()), -1);
    EXPECT_EQ(kr_get_error(), KR_EDENIED);
    EXPECT_EQ(s_->fd, -1);
}

TEST_F(login_test, password_too_long_for_the_challenge_is_denied_before_anything_is_sent)
{
    // Only the no-op is scripted, so a challenge request sent by the login would not match.
    dev_.add(device_step::expect_text(KR_MSG_COMMAND, "#").status("s"));
    s_->fd = kr_connect(host().c_str());
    ASSERT_GE(s_->fd, 0);
    EXPECT_EQ(kr_login(s_.get(), std::string(KR_CHALLENGE_MAX_PASSWORD + 1, 'p').c_str()), -1);
    EXPECT_EQ(kr_get_error(), KR_EDENIED);
    // Nothing went out, the connection is still usable.
    EXPECT_EQ(kr_nop(s_.get()), 0);
    EXPECT_EQ(received_types(), std::vector<int>{KR_MSG_COMMAND});
}

TEST_F(login_test, failed_login_send_closes_the_session)
{
    // A password the message buffer cannot hold is never sent, and the login fails.
    s_->options = KR_PLAIN_LOGIN;
    // The characters alone would fill the payload, and the terminating NUL makes it one byte too
    // long.
    const std::string password(KR_MSGBUF_PAYLOAD, 'p');
    EXPECT_EQ(kr_open(host().c_str(), password.c_str(), s_.get()), -1);
    EXPECT_EQ(kr_get_error(), KR_EDENIED);
    EXPECT_EQ(s_->fd, -1);
    // The frames are counted after the disconnect, when no more can arrive.
    EXPECT_TRUE(dev_.wait_for_disconnect());
    EXPECT_EQ(dev_.frames().size(), 0u);
}

TEST_F(login_test, login_without_connection_gives_no_active_connection)
{
    // The session was never connected, and the code says so instead of reporting a refused
    // password.
    EXPECT_EQ(kr_login(s_.get(), "pw"), -1);
    EXPECT_EQ(kr_get_error(), KR_ENOCONN);
    EXPECT_STREQ(kr_strerror(), "No Active Connection");
}
