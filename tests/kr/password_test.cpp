// The values shared with the access server: one-time password characters and the challenge answer.
#include "kr/password.h"

#include <cctype>
#include <cstring>
#include <gtest/gtest.h>
#include <md5.h>
#include <random>
#include <string>

// Checks the login password and the challenge answer against values computed independently of the
// library. The login tests pass a secret and sixteen authenticator bytes, and expect one printable
// character for each MD5 digest byte. The challenge tests recompute the expected digest with
// md5_of over password, challenge bytes and challenge text joined in that order. The challenge
// text is a setting shared by all callers, so a test that changes it has to put the default back.
TEST(password_test, login_password_fixed_vector)
{
    // The vector uses the bytes 0 to 15 in order, the same input the expected string below was
    // worked out from.
    uint8_t authenticator[16];
    for (int i = 0; i < 16; ++i)
        authenticator[i] = static_cast<uint8_t>(i);
    char out[KR_PASSWORD_LENGTH + 1];
    // Filling with a non-zero character means a missing terminator cannot be hidden by a zero that
    // happened to be in the buffer.
    memset(out, 'X', sizeof out);
    // As an example, the first expected character 'A' is 65 = 79 - 14, so the first digest byte
    // leaves the remainder -14.
    kr_login_password("testing123", authenticator, out);
    // Worked out apart from this code: MD5 of the secret and the bytes 0..15, each byte as a signed
    // number, remainder by 46 with the byte's sign, plus 79.
    EXPECT_STREQ(out, "A=XGgLmi_gVsOc-6");
}

TEST(password_test, login_password_every_character_is_printable_and_no_blank)
{
    // The fixed seed gives the same authenticators on each run, so a failing round can be
    // repeated.
    std::mt19937 generator(12345);
    const char *secrets[] = {"", "s", "testing123", "fifteen-chars!!"};
    int lowest = 255, highest = 0;
    // With 16 characters a round this draws 320000 of them, spread over only 91 possible values
    // (-45 to 45), so both ends turn up.
    for (int round = 0; round < 20000; ++round) {
        uint8_t authenticator[16];
        for (auto &b : authenticator)
            b = static_cast<uint8_t>(generator());
        char out[KR_PASSWORD_LENGTH + 1];
        kr_login_password(secrets[round % 4], authenticator, out);
        // Proves both that the terminator is in place and that none of the characters is zero.
        ASSERT_EQ(strlen(out), KR_PASSWORD_LENGTH);
        for (size_t i = 0; i < KR_PASSWORD_LENGTH; ++i) {
            // isprint and isspace need a value in the unsigned char range; a negative plain char
            // would be undefined behaviour.
            unsigned char c = static_cast<unsigned char>(out[i]);
            ASSERT_TRUE(isprint(c) && !isspace(c)) << "character " << int(c) << " in round " << round;
            lowest = std::min(lowest, int(c));
            highest = std::max(highest, int(c));
        }
    }
    // The whole range is reached: '"' (79 - 45) up to '|' (79 + 45).
    EXPECT_EQ(lowest, '"');
    EXPECT_EQ(highest, '|');
}

namespace {
// The reference digest: one update over the joined input. It takes data.size(), not strlen, so
// zero bytes inside a challenge are hashed too.
std::array<uint8_t, 16> md5_of(const std::string &data)
{
    MD5_CTX context;
    MD5Init(&context);
    MD5Update(&context, reinterpret_cast<const uint8_t *>(data.data()), data.size());
    std::array<uint8_t, 16> digest;
    MD5Final(digest.data(), &context);
    return digest;
}
} // namespace

TEST(password_test, challenge_answer_digest_of_password_challenge_and_text_up_to_twenty_six_characters)
{
    uint8_t challenge[KR_CHALLENGE_LENGTH];
    for (size_t i = 0; i < sizeof challenge; ++i)
        challenge[i] = static_cast<uint8_t>(0xf0 + i);
    const std::string challenge_bytes(reinterpret_cast<char *>(challenge), sizeof challenge);
    // The empty password and the longest accepted one, 26, are the edges; 25 and 1 lie just inside
    // them.
    for (size_t length : {size_t(0), size_t(1), size_t(25), size_t(26)}) {
        SCOPED_TRACE(length);
        std::string password(length, 'p');
        std::array<uint8_t, 16> answer{};
        ASSERT_EQ(kr_challenge_answer(password.c_str(), challenge, answer.data()), 0);
        EXPECT_EQ(answer, md5_of(password + challenge_bytes + KR_DEFAULT_CHALLENGE_TEXT));
    }
    uint8_t answer[16];
    // One character over the limit is refused with -1 rather than cut.
    EXPECT_EQ(kr_challenge_answer(std::string(27, 'p').c_str(), challenge, answer), -1);
}

TEST(password_test, challenge_answer_challenge_text_is_a_setting_of_nine_characters)
{
    EXPECT_STREQ(kr_challenge_text(), KR_DEFAULT_CHALLENGE_TEXT);
    EXPECT_EQ(strlen(KR_DEFAULT_CHALLENGE_TEXT), KR_CHALLENGE_TEXT_LENGTH);
    EXPECT_EQ(kr_set_challenge_text("12345678"), -1);
    EXPECT_EQ(kr_set_challenge_text("1234567890"), -1);
    EXPECT_EQ(kr_set_challenge_text(nullptr), -1);
    // The three refused calls, too short, too long and null, must leave the earlier text in force.
    EXPECT_STREQ(kr_challenge_text(), KR_DEFAULT_CHALLENGE_TEXT);
    ASSERT_EQ(kr_set_challenge_text("ninechars"), 0);
    uint8_t challenge[KR_CHALLENGE_LENGTH] = {};
    std::array<uint8_t, 16> answer{};
    ASSERT_EQ(kr_challenge_answer("pw", challenge, answer.data()), 0);
    // The string is built with an explicit count, as a literal would end at the first zero byte of
    // this challenge.
    EXPECT_EQ(answer, md5_of("pw" + std::string(KR_CHALLENGE_LENGTH, '\0') + "ninechars"));
    // Without this, later tests in the same process that expect the default text would fail.
    ASSERT_EQ(kr_set_challenge_text(KR_DEFAULT_CHALLENGE_TEXT), 0);
}
