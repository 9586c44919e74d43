// The hidden terminal prompt: one line read from standard input with the terminal's echo off.
//
// The saved terminal settings and the line buffer exist once per process.
#pragma once

#include "kr/api.h"

KR_BEGIN_DECLS

// The line buffer's size: a line holds at most KR_PROMPT_LINE_SIZE - 1 characters.
#define KR_PROMPT_LINE_SIZE 32

// Writes prompt to standard output, switches echo off, reads one line byte by byte (return or
// newline ends it; backspace and delete remove the last character) and switches echo back on
// before it returns, whichever way. Returns the line without its end, valid until the next call;
// an empty text at end of input or on a read error, also when some characters had been typed.
//
// Characters past the first KR_PROMPT_LINE_SIZE - 1 are counted but not kept: an erase key takes
// back the last character typed, kept or not, so the result is always the first characters of the
// line as edited. A read interrupted by a signal is resumed.
const char *kr_prompt_noecho(const char *prompt);

// Overwrites the line buffer with zeros: the line may be a password, and the buffer outlives the
// call. The text kr_prompt_noecho returned is empty afterwards.
void kr_prompt_forget(void);

// Saves the settings of the terminal on standard input and switches it to character mode without
// echo (signal characters and output processing stay on). Pending input is discarded. Nothing
// happens when standard input is not a terminal.
void kr_echo_off(void);
// Applies the settings that kr_echo_off saved; nothing when it saved none.
void kr_echo_on(void);

KR_END_DECLS
