// What every krctl command that talks to an access server shares: the options --json, --plain,
// --no-clear-text and --password-file with the HOST operand, the login, a session that is closed and freed on every way
// out, the exit statuses, and the output helpers (a readable table, and JSON whose keys are a
// record's field names in record order).
//
//     krctl_command add_locations_command(CLI::App &app)
//     {
//         return add_device_command(app, "locations", "Show the access server's locations",
//                                   [](kr_session *session, const device_options &options) { ... });
//     }
//
// The action runs on a logged-in session and returns the exit status: KRCTL_OK, or
// device_failure(...) when the device fails or refuses.
#pragma once

#include "command.h"

#include "kr/session.h"
#include "kr/tables.h"

#include <CLI/CLI.hpp>
#include <cstddef>
#include <cstdint>
#include <functional>
#include <nlohmann/json.hpp>
#include <string>
#include <vector>

// Exit status of a device command whose device failed or refused (krctl's KRCTL_INVALID).
inline constexpr int KRCTL_DEVICE_FAILED = 1;

struct device_options {
    bool json = false;          // one JSON document instead of a readable table
    bool plain = false;         // send the password itself instead of answering a challenge
    bool no_clear_text = false; // never send the password itself (KR_NO_CLEAR_TEXT)
    std::string password_file;  // the password is its first line
    std::string host;           // host name or dotted quad of the access server
};

// The command's work on a logged-in session; gives the exit status.
using device_action = std::function<int(kr_session *session, const device_options &options)>;

// Adds the subcommand name with the shared options. Running it reads the password, connects and
// logs in with kr_open, and gives the action the session; the session is closed and freed with its
// port tables afterwards, whatever the action did. The password is the first line of
// --password-file, else asked for with the prompt "Password: " on standard error, without echo.
// Exit statuses: the action's; KRCTL_DEVICE_FAILED when the connection or the login fails
// (kr_strerror's text on standard error); KRCTL_USAGE when no password can be read. The returned command's options let
// a command add options of its own.
krctl_command add_device_command(CLI::App &app, const char *name, const char *description, device_action action);

// Prints "krctl: HOST: WHAT: <text of the session's cause>" on standard error ("no reply in time"
// when a reply never came); returns KRCTL_DEVICE_FAILED.
int device_failure(const kr_session *session, const device_options &options, const char *what);

// A session made by kr_init_session, closed and freed with its port tables (kr_free_session) when
// the owner goes.
class device_session {
  public:
    device_session() = default;
    ~device_session();
    device_session(const device_session &) = delete;
    device_session &operator=(const device_session &) = delete;

    // A new session with the default port table; 0, or -1 when memory runs out.
    int create();
    // kr_open on the session with the login options: 0, or -1 with the session's code set.
    int open(const char *host, const char *password, const device_options &options);
    kr_session *get() { return session_; }

  private:
    kr_session *session_ = nullptr;
};

// A record as one JSON object: one key per field, named as the field, in the order they are added;
// and the same fields as cells of a readable table. Device texts are any bytes; invalid UTF-8 is
// replaced when the document is printed.
class json_record {
  public:
    json_record &field(const char *name, int32_t value);
    json_record &field(const char *name, uint32_t value);
    // A number the device gives in hexadecimal: a number in JSON, 0x... in the table.
    json_record &hex(const char *name, int32_t value);
    // A fixed-width text field: read up to its terminator, never beyond width bytes.
    json_record &text(const char *name, const char *text, size_t width);
    template <size_t N> json_record &field(const char *name, const char (&text_field)[N])
    {
        return text(name, text_field, N);
    }
    const nlohmann::ordered_json &json() const { return object_; }
    const std::vector<std::string> &names() const { return names_; }
    const std::vector<std::string> &cells() const { return cells_; }

  private:
    void add(const char *name, std::string cell);

    nlohmann::ordered_json object_ = nlohmann::ordered_json::object();
    std::vector<std::string> names_, cells_;
};

// Prints the document on standard output, indented, with a final newline.
void print_json(const nlohmann::ordered_json &document);

// Prints records as a JSON array, or as a readable table whose columns are shape's field names.
void print_records(const json_record &shape, const std::vector<json_record> &records, bool json);

// A readable table: a header line and one line per row, columns padded to their widest cell and
// separated by two blanks. Non-printable bytes in cells are shown as \xNN.
class text_table {
  public:
    explicit text_table(std::vector<std::string> headers);
    void add_row(std::vector<std::string> cells);
    void print(FILE *out) const;

  private:
    std::vector<std::vector<std::string>> rows_;
};

// Owns a list read by a table reader (kr/tables.h) and frees it.
template <typename T> class table_list {
  public:
    explicit table_list(T *list) : list_(list) {}
    ~table_list() { kr_free_list(list_); }
    table_list(const table_list &) = delete;
    table_list &operator=(const table_list &) = delete;
    const T *get() const { return list_; }

  private:
    T *list_;
};

// After a table reader returned none: whether that was an empty table rather than a failure.
bool table_is_empty(const kr_session *session);

// A fixed-width text field as a std::string, never read beyond width bytes.
std::string field_text(const char *text, size_t width);
template <size_t N> std::string field_text(const char (&text)[N]) { return field_text(text, N); }
