/*
 * Derives the two MD5 values used for logging in: a printable password from a secret and an
 * authenticator, and the answer to a challenge. The answer also depends on a challenge text held
 * for the whole process, which starts as the default on first use unless one was set before.
 */
#include "kr/password.h"

#include "kr/wipe.h"

#include <cstring>
#include <md5.h>
#include <string.h>

namespace {
// An empty first byte means no text is set yet; the last byte stays zero and ends the text.
char challenge_text[KR_CHALLENGE_TEXT_LENGTH + 1] = {};

const char *current_challenge_text()
{
    if (challenge_text[0] == '\0')
        memcpy(challenge_text, KR_DEFAULT_CHALLENGE_TEXT, KR_CHALLENGE_TEXT_LENGTH);
    return challenge_text;
}

} // namespace

void kr_login_password(const char *secret, const uint8_t authenticator[16], char out[KR_PASSWORD_LENGTH + 1])
{
    MD5_CTX context;
    uint8_t digest[16];
    MD5Init(&context);
    MD5Update(&context, reinterpret_cast<const uint8_t *>(secret), strlen(secret));
    MD5Update(&context, authenticator, 16);
    MD5Final(digest, &context);
    for (size_t i = 0; i < KR_PASSWORD_LENGTH; ++i) {
        // The byte counts as signed and the remainder keeps its sign: 0xF0 is -16, so the
        // character can lie below KR_PASSWORD_BASE.
        int byte = static_cast<int8_t>(digest[i]);
        out[i] = static_cast<char>(KR_PASSWORD_BASE + byte % KR_PASSWORD_MODULUS);
    }
    out[KR_PASSWORD_LENGTH] = '\0';
    explicit_bzero(digest, sizeof digest);
    explicit_bzero(&context, sizeof context);
    kr_wipe_stack(); // the digest library's frames held the secret
}

const char *kr_challenge_text() { return current_challenge_text(); }

int kr_set_challenge_text(const char *text)
{
    // Any other length is refused and the text in use stays as it was.
    if (text == nullptr || strlen(text) != KR_CHALLENGE_TEXT_LENGTH)
        return -1;
    memcpy(challenge_text, text, KR_CHALLENGE_TEXT_LENGTH);
    challenge_text[KR_CHALLENGE_TEXT_LENGTH] = '\0';
    return 0;
}

int kr_challenge_answer(const char *password, const uint8_t challenge[KR_CHALLENGE_LENGTH], uint8_t answer[16])
{
    size_t length = strlen(password);
    // Checked before copying, since area has room for no longer password; answer is then left
    // untouched.
    if (length > KR_CHALLENGE_MAX_PASSWORD)
        return -1;
    uint8_t area[KR_CHALLENGE_AREA];
    memcpy(area, password, length);
    // The parts are packed without terminators: after a password of 5 bytes the challenge starts
    // at offset 5.
    memcpy(area + length, challenge, KR_CHALLENGE_LENGTH);
    memcpy(area + length + KR_CHALLENGE_LENGTH, current_challenge_text(), KR_CHALLENGE_TEXT_LENGTH);
    MD5_CTX context;
    MD5Init(&context);
    MD5Update(&context, area, length + KR_CHALLENGE_LENGTH + KR_CHALLENGE_TEXT_LENGTH);
    MD5Final(answer, &context);
    explicit_bzero(area, sizeof area);
    explicit_bzero(&context, sizeof context);
    kr_wipe_stack(); // the digest library's frames held the secret
    return 0;
}
