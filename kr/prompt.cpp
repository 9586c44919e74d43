/*
 * Reads one line from the terminal without showing it. kr_prompt_noecho clears the line buffer,
 * prints the prompt, switches echo off, collects bytes and restores the terminal on each return.
 * The line and the saved settings are static and shared, so the returned pointer holds its text
 * only until the next prompt or kr_prompt_forget.
 */
#include "kr/prompt.h"

#include <cerrno>
#include <cstdio>
#include <cstring>
#include <termios.h>
#include <unistd.h>

namespace {

struct saved_terminal {
    termios settings;
    bool valid = false;
};

saved_terminal &saved()
{
    static saved_terminal terminal;
    return terminal;
}

char *line_buffer()
{
    static char line[KR_PROMPT_LINE_SIZE];
    return line;
}

constexpr unsigned char KEY_BACKSPACE = 8;
constexpr unsigned char KEY_DELETE = 127;

} // namespace

void kr_echo_off()
{
    saved_terminal &s = saved();
    if (tcgetattr(STDIN_FILENO, &s.settings) != 0) {
        // Standard input is no terminal here; marking the copy invalid stops kr_echo_on from
        // applying older settings.
        s.valid = false;
        return;
    }
    s.valid = true;
    termios work = s.settings;
    work.c_lflag &= ~static_cast<tcflag_t>(ICANON | ECHO);
    // Without this translation Enter arrives as a carriage return, which the read loop accepts as
    // well as a newline.
    work.c_iflag &= ~static_cast<tcflag_t>(ICRNL);
    work.c_oflag &= ~static_cast<tcflag_t>(ONLCR);
    // Keeps the interrupt keys working while line editing is off.
    work.c_lflag |= ISIG;
    work.c_oflag |= OPOST;
    // Character at a time: each read returns as soon as one byte is there.
    work.c_cc[VMIN] = 1;
    work.c_cc[VTIME] = 0;
    tcsetattr(STDIN_FILENO, TCSAFLUSH, &work);
}

void kr_echo_on()
{
    saved_terminal &s = saved();
    if (s.valid)
        tcsetattr(STDIN_FILENO, TCSAFLUSH, &s.settings);
}

const char *kr_prompt_noecho(const char *prompt)
{
    char *line = line_buffer();
    // No trace of an earlier line stays behind the new one.
    kr_prompt_forget();
    fprintf(stdout, "%s", prompt != nullptr ? prompt : "");
    fflush(stdout);
    kr_echo_off();

    size_t kept = 0;    // characters in line
    size_t dropped = 0; // characters typed past the buffer, not kept
    for (;;) {
        unsigned char c;
        ssize_t n = read(STDIN_FILENO, &c, 1);
        if (n < 0 && errno == EINTR)
            continue;
        // End of input or a read error returns an empty line, just like pressing Enter at once.
        if (n != 1) {
            kr_prompt_forget();
            kr_echo_on();
            return line;
        }
        if (c == '\r' || c == '\n') {
            line[kept] = '\0';
            kr_echo_on();
            fprintf(stdout, "\n");
            fflush(stdout);
            return line;
        }
        if (c == KEY_BACKSPACE || c == KEY_DELETE) {
            // Surplus characters are erased first: after three too many, three deletions leave the
            // kept text whole.
            if (dropped > 0)
                --dropped;
            else if (kept > 0)
                --kept;
            continue;
        }
        if (kept < KR_PROMPT_LINE_SIZE - 1)
            line[kept++] = static_cast<char>(c);
        else
            ++dropped;
    }
}

// explicit_bzero is used because a plain memset could be optimized away.
void kr_prompt_forget() { explicit_bzero(line_buffer(), KR_PROMPT_LINE_SIZE); }
