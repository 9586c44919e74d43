#include "device_command.h"

#include "exit_status.h"
#include "secret.h"

#include "kr/connect.h"
#include "kr/device.h"
#include "kr/error.h"
#include "kr/prompt.h"

#include <algorithm>
#include <cerrno>
#include <csignal>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <memory>
#include <unistd.h>

device_session::~device_session() { kr_free_session(session_); }

int device_session::create() { return kr_init_session(&session_, 0); }

int device_session::open(const char *host, const char *password, const device_options &options)
{
    uint32_t bits = kr_session_options(session_) & ~static_cast<uint32_t>(KR_PLAIN_LOGIN | KR_NO_CLEAR_TEXT);
    if (options.plain)
        bits |= KR_PLAIN_LOGIN;
    if (options.no_clear_text)
        bits |= KR_NO_CLEAR_TEXT;
    kr_session_set_options(session_, bits);
    return kr_open(host, password, session_);
}

int device_failure(const kr_session *session, const device_options &options, const char *what)
{
    // The cause says more than the code where they differ (a login the device closed).
    int cause = kr_session_cause(session);
    const char *reason = cause == KR_ETIMEDOUT ? "no reply in time" : kr_error_text(cause);
    fprintf(stderr, "krctl: %s: %s: %s\n", options.host.c_str(), what, reason);
    return KRCTL_DEVICE_FAILED;
}

namespace {

constexpr const char *PASSWORD_PROMPT = "Password: ";

// Asks on the terminal without echo. The prompt writes to standard output, which is kept for the
// result (it may be a JSON document that a program reads): the prompt goes to standard error.
bool prompt_password(secret_text &password)
{
    // Output still buffered for standard output would otherwise come out on standard error after
    // the dup2.
    fflush(stdout);
    int saved = dup(STDOUT_FILENO);
    if (saved < 0 || dup2(STDERR_FILENO, STDOUT_FILENO) < 0) {
        if (saved >= 0)
            close(saved);
        fprintf(stderr, "krctl: cannot ask for the password: %s\n", strerror(errno));
        return false;
    }
    const char *line = kr_prompt_noecho(PASSWORD_PROMPT);
    // The text is copied before kr_prompt_forget, after which line must not be used.
    bool ok = password.assign(line, strlen(line)) && !password.empty();
    kr_prompt_forget();
    // Flushed while descriptor 1 still leads to standard error; later, buffered prompt text would
    // land in the result.
    fflush(stdout);
    dup2(saved, STDOUT_FILENO);
    close(saved);
    if (!ok)
        fprintf(stderr, "krctl: no password given\n");
    return ok;
}

// The login password: the first line of --password-file, else asked for on the terminal.
bool read_password(const device_options &options, secret_text &password)
{
    if (options.password_file.empty())
        return prompt_password(password);
    std::string error;
    if (!read_secret_file(options.password_file, password, error, "password file")) {
        fprintf(stderr, "krctl: %s\n", error.c_str());
        return false;
    }
    return true;
}

int run_device_command(const device_options &options, const device_action &action)
{
    // A device that closes the connection must give an error, not end the program.
    signal(SIGPIPE, SIG_IGN);
    secret_text password;
    if (!read_password(options, password))
        return KRCTL_USAGE;
    device_session session;
    if (session.create() != 0) {
        fprintf(stderr, "krctl: out of memory\n");
        return KRCTL_DEVICE_FAILED;
    }
    int opened = session.open(options.host.c_str(), password.c_str(), options);
    password.clear();
    if (opened != 0)
        return device_failure(session.get(), options,
                              kr_session_error(session.get()) == KR_EDENIED ? "login failed" : "cannot connect");
    return action(session.get(), options);
}

} // namespace

krctl_command add_device_command(CLI::App &app, const char *name, const char *description, device_action action)
{
    auto options = std::make_shared<device_options>();
    CLI::App *command = app.add_subcommand(name, description);
    command->add_flag("--json", options->json, "Print one JSON document");
    CLI::Option *plain =
        command->add_flag("--plain", options->plain, "Send the password itself instead of answering a challenge");
    command
        ->add_flag("--no-clear-text", options->no_clear_text,
                   "Never send the password itself: fail the login when the challenge gets no good answer")
        ->excludes(plain);
    command->add_option("--password-file", options->password_file, "The login password: first line of FILE")
        ->type_name("FILE");
    command->add_option("HOST", options->host, "Host name or address of the access server")->required();
    return {command, [options, action = std::move(action)]() { return run_device_command(*options, action); }};
}

// names_ and cells_ grow together, so index i means the same field in both. Using a name twice
// would add a second column but replace the value in the JSON object.
void json_record::add(const char *name, std::string cell)
{
    names_.emplace_back(name);
    cells_.push_back(std::move(cell));
}

json_record &json_record::field(const char *name, int32_t value)
{
    object_[name] = value;
    add(name, std::to_string(value));
    return *this;
}

json_record &json_record::field(const char *name, uint32_t value)
{
    object_[name] = value;
    add(name, std::to_string(value));
    return *this;
}

// Only the cell is hexadecimal; JSON gets the signed number. The value -1 is therefore -1 in JSON
// and 0xffffffff in the table.
json_record &json_record::hex(const char *name, int32_t value)
{
    object_[name] = value;
    char cell[16];
    snprintf(cell, sizeof cell, "0x%x", static_cast<unsigned>(value));
    add(name, cell);
    return *this;
}

json_record &json_record::text(const char *name, const char *text, size_t width)
{
    std::string value = field_text(text, width);
    object_[name] = value;
    add(name, std::move(value));
    return *this;
}

// shape supplies the column headers even when there are no records, so an empty table still has
// its heading. Its fields must be in the same order as those of the records, because cells are
// matched to headers by position.
void print_records(const json_record &shape, const std::vector<json_record> &records, bool json)
{
    if (json) {
        nlohmann::ordered_json document = nlohmann::ordered_json::array();
        for (const json_record &r : records)
            document.push_back(r.json());
        print_json(document);
        return;
    }
    text_table table(shape.names());
    for (const json_record &r : records)
        table.add_row(r.cells());
    table.print(stdout);
}

bool table_is_empty(const kr_session *session) { return session->fd >= 0 && kr_session_error(session) == KR_OK; }

namespace {
// Code points that a terminal acts on although the JSON library leaves them raw: DEL, the C1
// controls (CSI and NEL among them) and the bidirectional controls that reorder what is shown.
bool is_hidden_control(uint32_t code)
{
    return code == 0x7f || (code >= 0x80 && code <= 0x9f) || code == 0x061c || code == 0x200e || code == 0x200f ||
           (code >= 0x202a && code <= 0x202e) || (code >= 0x2066 && code <= 0x2069);
}

// The dump with those code points written as JSON escapes of six characters. They can stand only inside strings
// (the dump's own text is ASCII), and the library has made the text valid UTF-8.
std::string escape_hidden_controls(const std::string &dump)
{
    std::string out;
    out.reserve(dump.size());
    for (size_t i = 0; i < dump.size();) {
        const auto byte = static_cast<unsigned char>(dump[i]);
        size_t length = byte < 0x80 ? 1 : byte < 0xe0 ? 2 : byte < 0xf0 ? 3 : 4;
        // Keeps the loop below inside the string should the last sequence be shorter than its
        // first byte says.
        if (i + length > dump.size())
            length = dump.size() - i;
        // The mask keeps the payload bits of the first byte: 0x1f for two bytes, 0x0f for three,
        // 0x07 for four. For c2 9b this gives 2, and the loop makes it 2 << 6 | 0x1b = 0x9b, a C1
        // control that gets escaped.
        uint32_t code = length == 1 ? byte : byte & (0x3f >> (length - 1));
        for (size_t k = 1; k < length; ++k)
            code = code << 6 | (static_cast<unsigned char>(dump[i + k]) & 0x3f);
        if (is_hidden_control(code)) {
            // Four digits are enough, as the highest code that is_hidden_control accepts is
            // 0x2069.
            char escape[8];
            snprintf(escape, sizeof escape, "\\u%04x", static_cast<unsigned>(code));
            out += escape;
        } else {
            out.append(dump, i, length);
        }
        i += length;
    }
    return out;
}
} // namespace

void print_json(const nlohmann::ordered_json &document)
{
    // With the default error handler, dump throws on invalid UTF-8; replace puts U+FFFD there, so
    // odd bytes from a device do not end the command.
    std::string out =
        escape_hidden_controls(document.dump(2, ' ', false, nlohmann::ordered_json::error_handler_t::replace));
    fwrite(out.data(), 1, out.size(), stdout);
    fputc('\n', stdout);
}

// A text that fills its field has no NUL, so the search stops at width and the whole field is
// taken.
std::string field_text(const char *text, size_t width)
{
    const void *end = memchr(text, '\0', width);
    return std::string(text, end != nullptr ? static_cast<const char *>(end) - text : width);
}

namespace {
// The backslash is escaped as well, so a cell that really contains the characters \x09 cannot be
// mistaken for a tab. Bytes above 0x7e are escaped one by one, so a two-byte UTF-8 letter takes
// eight characters.
std::string shown(const std::string &cell)
{
    std::string out;
    for (unsigned char c : cell) {
        if (c >= 0x20 && c < 0x7f && c != '\\') {
            out += static_cast<char>(c);
        } else {
            char hex[5];
            snprintf(hex, sizeof hex, "\\x%02x", c);
            out += hex;
        }
    }
    return out;
}
} // namespace

text_table::text_table(std::vector<std::string> headers) { rows_.push_back(std::move(headers)); }

// Cells are escaped before they are stored, so print measures the text that will appear. The
// headers in the first row are stored as given.
void text_table::add_row(std::vector<std::string> cells)
{
    for (std::string &cell : cells)
        cell = shown(cell);
    rows_.push_back(std::move(cells));
}

void text_table::print(FILE *out) const
{
    std::vector<size_t> widths;
    for (const auto &row : rows_) {
        if (widths.size() < row.size())
            widths.resize(row.size(), 0);
        for (size_t i = 0; i < row.size(); ++i)
            widths[i] = std::max(widths[i], row[i].size());
    }
    for (const auto &row : rows_) {
        std::string line;
        for (size_t i = 0; i < row.size(); ++i) {
            line += row[i];
            // Pads to the column width plus two: a cell of 4 in a column of 6 gets 4 blanks. The
            // last cell gets none, so lines have no padding at the end.
            if (i + 1 < row.size())
                line.append(widths[i] - row[i].size() + 2, ' ');
        }
        fprintf(out, "%s\n", line.c_str());
    }
}
