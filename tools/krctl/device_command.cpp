#include "device_command.h"

#include "exit_status.h"
#include "secret.h"

#include "kr/connect.h"
#include "kr/device.h"
#include "kr/error.h"

#include <algorithm>
#include <csignal>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <memory>

device_session::~device_session()
{
    if (session_ == nullptr)
        return;
    kr_close(session_);
    if (first_table_ != session_->ports)
        free(first_table_);
    kr_free_session(session_);
}

int device_session::create()
{
    if (kr_init_session(&session_, 0) != 0)
        return -1;
    first_table_ = session_->ports;
    return 0;
}

int device_session::open(const char *host, const char *password, bool plain)
{
    if (plain)
        session_->options |= KR_PLAIN_LOGIN;
    else
        session_->options &= ~KR_PLAIN_LOGIN;
    return kr_open(host, password, session_);
}

int device_failure(const device_options &options, const char *what)
{
    fprintf(stderr, "krctl: %s: %s: %s\n", options.host.c_str(), what, kr_strerror());
    return KRCTL_DEVICE_FAILED;
}

namespace {

// The login password. Without --password-file there is nothing to read it from yet.
bool read_password(const device_options &options, secret_text &password)
{
    if (options.password_file.empty()) {
        fprintf(stderr, "krctl: the password is needed: give --password-file FILE\n");
        return false;
    }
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
    int opened = session.open(options.host.c_str(), password.c_str(), options.plain);
    password.clear();
    if (opened != 0)
        return device_failure(options, "login failed");
    return action(session.get(), options);
}

} // namespace

krctl_command add_device_command(CLI::App &app, const char *name, const char *description, device_action action)
{
    auto options = std::make_shared<device_options>();
    CLI::App *command = app.add_subcommand(name, description);
    command->add_flag("--json", options->json, "Print one JSON document");
    command->add_flag("--plain", options->plain, "Send the password itself instead of answering a challenge");
    command->add_option("--password-file", options->password_file, "The login password: first line of FILE")
        ->type_name("FILE");
    command->add_option("HOST", options->host, "Host name or address of the access server")->required();
    return {command, [options, action = std::move(action)]() { return run_device_command(*options, action); }};
}

json_record &json_record::field(const char *name, int32_t value)
{
    object_[name] = value;
    return *this;
}

json_record &json_record::field(const char *name, uint32_t value)
{
    object_[name] = value;
    return *this;
}

json_record &json_record::text(const char *name, const char *text, size_t width)
{
    object_[name] = field_text(text, width);
    return *this;
}

void print_json(const nlohmann::ordered_json &document)
{
    std::string out = document.dump(2, ' ', false, nlohmann::ordered_json::error_handler_t::replace);
    fwrite(out.data(), 1, out.size(), stdout);
    fputc('\n', stdout);
}

std::string field_text(const char *text, size_t width)
{
    const void *end = memchr(text, '\0', width);
    return std::string(text, end != nullptr ? static_cast<const char *>(end) - text : width);
}

namespace {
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
            if (i + 1 < row.size())
                line.append(widths[i] - row[i].size() + 2, ' ');
        }
        fprintf(out, "%s\n", line.c_str());
    }
}
