// Values that the library, the daemon and an access server must share: the mapping from digest
// bytes to one-time password characters, and the challenge text of the challenge login.
// Device implementers: see the orvand(8) manual page.
#pragma once

#include "kr/api.h"

KR_BEGIN_DECLS

// One-time password character = KR_PASSWORD_BASE + (digest byte as signed 8-bit % KR_PASSWORD_MODULUS),
// the remainder taking the sign of the byte. 79 - 45 = 34 ('"') up to 79 + 45 = 124 ('|'):
// every character is printable and none is a blank.
#define KR_PASSWORD_MODULUS 46
#define KR_PASSWORD_BASE 79
#define KR_PASSWORD_LENGTH 16

// Built-in challenge text, 9 characters; the challenge answer is MD5(password, challenge, text).
#define KR_DEFAULT_CHALLENGE_TEXT "Vtl97ChAl"
#define KR_CHALLENGE_TEXT_LENGTH 9
#define KR_CHALLENGE_LENGTH 16
// Password, challenge, text and a terminating NUL share a 52-byte area: passwords of at most
// 26 characters.
#define KR_CHALLENGE_AREA 52
#define KR_CHALLENGE_MAX_PASSWORD 26

// The one-time login password of a download: MD5 over the secret's characters and the request
// authenticator, each digest byte mapped as above. out receives 16 characters and a NUL.
void kr_login_password(const char *secret, const uint8_t authenticator[16], char out[KR_PASSWORD_LENGTH + 1]);

// The challenge text in use (a setting; its default is KR_DEFAULT_CHALLENGE_TEXT).
const char *kr_challenge_text(void);
// Sets the challenge text; it must be exactly 9 characters. Returns 0, or -1 and keeps the old one.
int kr_set_challenge_text(const char *text);

// The answer to a challenge: MD5 over the password's characters, the 16 challenge bytes and the
// challenge text. -1 when the password is longer than KR_CHALLENGE_MAX_PASSWORD characters.
int kr_challenge_answer(const char *password, const uint8_t challenge[KR_CHALLENGE_LENGTH], uint8_t answer[16]);

KR_END_DECLS
