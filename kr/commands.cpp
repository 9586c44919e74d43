/*
 * Builds the set-filter and filter-sync commands as text, then hands them back, runs them or
 * queues them on a session. Every path checks its arguments before formatting. A refusal is -1
 * with the code in kr_get_error, and the functions that take a session copy that code into it.
 */
#include "kr/commands.h"

#include "kr/error.h"
#include "kr/message.h"

#include "state.h"

#include <cerrno>
#include <cstdio>
#include <cstring>

static_assert(KR_COMMAND_SIZE == KR_QUEUED_PAYLOAD_MAX, "a command and its NUL fill one queued payload");
static_assert(KR_COMMAND_TEXT_MAX + 1 == KR_COMMAND_SIZE);

namespace {
constexpr unsigned char DEL = 0x7f;

// A command's text, built and checked; text is empty when the command was refused.
struct command_text {
    char text[KR_COMMAND_SIZE] = "";
    int length = -1;
};

// Returns false so that a check can set the code and refuse in one statement.
bool fail(int code)
{
    kr_set_error(code);
    return false;
}

bool name_ok(const char *name)
{
    if (name == nullptr || *name == '\0')
        return fail(KR_EBADCOMMAND);
    // Read as unsigned: where char is signed, bytes from 0x80 up would be negative and be refused
    // as control bytes.
    for (const auto *p = reinterpret_cast<const unsigned char *>(name); *p != '\0'; ++p) {
        // A blank would end the name early; a line end or another control byte would break the line.
        if (*p <= ' ' || *p == DEL)
            return fail(KR_EBADCOMMAND);
    }
    return true;
}

// Blanks are allowed here, unlike in a name. The rule's grammar is not checked.
bool rule_ok(const char *rule)
{
    if (rule == nullptr || *rule == '\0' || strchr(rule, '\n') != nullptr)
        return fail(KR_EBADCOMMAND);
    return true;
}

// The formatted command in out (size bytes): its length, or -1 with the code set.
template <typename... A> int format_command(char *out, size_t size, const char *format, A... arguments)
{
    if (out != nullptr && size > 0)
        out[0] = '\0';
    // Formatted here first, so out receives a whole command or stays empty, never a cut one. The
    // text must pass two limits, KR_COMMAND_TEXT_MAX and the caller's size; a length equal to size
    // is refused because the NUL needs a byte.
    char text[KR_COMMAND_SIZE];
    int n = snprintf(text, sizeof text, format, arguments...);
    if (n < 0 || n > KR_COMMAND_TEXT_MAX || out == nullptr || static_cast<size_t>(n) >= size) {
        kr_set_error(kr_system_error(EMSGSIZE));
        return -1;
    }
    memcpy(out, text, static_cast<size_t>(n) + 1);
    kr_set_error(KR_OK);
    return n;
}

int build_set_filter(char *out, size_t size, const char *name, int number, const char *rule)
{
    // Emptied before the checks, whose refusals return without reaching format_command. For that
    // reason name and rule must not lie inside out.
    if (out != nullptr && size > 0)
        out[0] = '\0';
    if (!name_ok(name) || !rule_ok(rule))
        return -1;
    if (number < 1) {
        kr_set_error(KR_EBADCOMMAND);
        return -1;
    }
    return format_command(out, size, KR_SET_FILTER_FORMAT, name, number, rule);
}

int build_filter_sync(char *out, size_t size, const char *name)
{
    if (out != nullptr && size > 0)
        out[0] = '\0';
    if (!name_ok(name))
        return -1;
    return format_command(out, size, KR_FILTER_SYNC_FORMAT, name);
}

// Runs a built command, or leaves the refusal as the session's code.
int run(kr_session *session, const command_text &command, int *status)
{
    if (command.length < 0) {
        if (status != nullptr)
            *status = -1;
        // The code is still the one the builder set; another call that sets it must not come in
        // between.
        kr_session_fail(session, kr_get_error());
        return -1;
    }
    return kr_run_command(session, command.text, status);
}
} // namespace

// Success also resets the code to KR_OK, so an older error does not linger.
int kr_check_filter_name(const char *name)
{
    if (!name_ok(name))
        return -1;
    kr_set_error(KR_OK);
    return 0;
}

int kr_check_filter_rule(const char *rule)
{
    if (!rule_ok(rule))
        return -1;
    kr_set_error(KR_OK);
    return 0;
}

int kr_format_set_filter(char *out, size_t size, const char *name, int number, const char *rule)
{
    return build_set_filter(out, size, name, number, rule);
}

int kr_format_filter_sync(char *out, size_t size, const char *name) { return build_filter_sync(out, size, name); }

// When the command is refused, nothing is sent and *status, if given, becomes -1.
int kr_set_filter(kr_session *session, const char *name, int number, const char *rule, int *status)
{
    command_text command;
    command.length = build_set_filter(command.text, sizeof command.text, name, number, rule);
    return run(session, command, status);
}

int kr_filter_sync(kr_session *session, const char *name, int *status)
{
    command_text command;
    command.length = build_filter_sync(command.text, sizeof command.text, name);
    return run(session, command, status);
}

// Goes through kr_command instead of kr_run_command, so there is no status to hand back here. A
// refused command is not queued.
int kr_queue_set_filter(kr_session *session, const char *name, int number, const char *rule)
{
    command_text command;
    command.length = build_set_filter(command.text, sizeof command.text, name, number, rule);
    if (command.length < 0) {
        kr_session_fail(session, kr_get_error());
        return -1;
    }
    return kr_command(session, command.text);
}
