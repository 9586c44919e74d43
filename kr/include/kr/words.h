// Text helpers shared by the rule parsers and the configuration readers: the word splitter, the
// keyword matcher and the hexadecimal parsers.
#pragma once

#include "kr/api.h"

KR_BEGIN_DECLS

// One row of a keyword table: a word matches when minimum is a prefix of it and it is a prefix of
// keyword. A table ends with a row whose code is -1.
typedef struct kr_keyword kr_keyword;
struct kr_keyword {
    const char *minimum;
    const char *keyword;
    int code;
};

#define KR_KEYWORD_END (-1)

// The code of the first row that the word matches, or -1. Case matters; an empty word matches
// nothing.
int kr_match_keyword(const char *word, const kr_keyword *table);

// A copy of text with capital letters made small, cut at size - 1 and always terminated.
void kr_lowercase(char *out, size_t size, const char *text);

// Skips blanks (spaces only: a tab belongs to a word), copies the word up to the next blank into
// out, skips the blanks after it and returns the cursor: on the next word or on the end of the text.
// At the end of the text the word is empty. A word of size characters or more is cut at size - 1
// in out, but the cursor still passes the whole word; length (when given) receives the word's full
// length, so a caller tells a cut word by *length >= size.
const char *kr_next_word(const char *cursor, char *out, size_t size, size_t *length KR_DEFAULT(nullptr));

// The value of one hexadecimal digit (0-9, a-f, A-F), or -1.
int kr_hex_digit(char c);

// Hexadecimal digits up to the first other character; a leading "?x" (second character a small x)
// is skipped. No digit gives 0.
uint32_t kr_parse_hex(const char *text);

#define KR_HEX_BYTES 6

// Six bytes, two characters each, high half first. A character that is no hexadecimal digit counts
// as 0; past the end of the text the halves are 0.
void kr_parse_hex_bytes(uint8_t out[KR_HEX_BYTES], const char *text);

KR_END_DECLS
