// krctl command: each command sent and its status read with kr_run_command, one at a time, so
// that a refusal is known by its command.
#include "send_command.h"

#include "device_command.h"
#include "exit_status.h"
#include "printable.h"

#include "kr/message.h"

#include <cstdio>
#include <memory>
#include <string>
#include <vector>

namespace {

// The most a command may hold: one queued payload with its terminator.
constexpr size_t MAX_COMMAND = KR_QUEUED_PAYLOAD_MAX - 1;

enum class outcome { accepted, refused, failed };

outcome send_one(kr_session *session, const std::string &command, std::string &status)
{
    int byte = -1;
    int result = kr_run_command(session, command.c_str(), &byte);
    // A reply that never came, or a closed connection, leaves no status to show.
    if (result < 0)
        return outcome::failed;
    status = std::string(1, static_cast<char>(byte));
    return result == 0 ? outcome::accepted : outcome::refused;
}

int send_commands(kr_session *session, const device_options &options, const std::vector<std::string> &commands)
{
    for (const std::string &c : commands) {
        if (c.size() > MAX_COMMAND || c.find('\0') != std::string::npos) {
            fprintf(stderr, "krctl: a command has at most %zu characters\n", MAX_COMMAND);
            return KRCTL_USAGE;
        }
    }
    nlohmann::ordered_json document = nlohmann::ordered_json::array();
    int result = KRCTL_OK;
    for (const std::string &c : commands) {
        std::string status;
        outcome o = send_one(session, c, status);
        if (o == outcome::failed) {
            // The commands after it are not sent: the device's state is not known.
            if (options.json)
                print_json(document);
            return device_failure(session, options, ("no status for \"" + printable(c) + "\"").c_str());
        }
        if (o == outcome::refused)
            result = KRCTL_DEVICE_FAILED;
        if (options.json) {
            nlohmann::ordered_json entry = nlohmann::ordered_json::object();
            entry["command"] = c;
            entry["status"] = o == outcome::accepted ? "accepted" : "refused";
            entry["reply"] = status;
            document.push_back(entry);
        } else {
            printf("%s: %s\n", printable(c).c_str(),
                   o == outcome::accepted ? "accepted" : ("refused (" + printable(status) + ")").c_str());
        }
    }
    if (options.json)
        print_json(document);
    return result;
}

} // namespace

krctl_command add_send_command(CLI::App &app)
{
    auto commands = std::make_shared<std::vector<std::string>>();
    krctl_command command = add_device_command(app, "command", "Send commands and report the status of each",
                                               [commands](kr_session *session, const device_options &options) {
                                                   return send_commands(session, options, *commands);
                                               });
    command.options->add_option("CMD", *commands, "A command, one argument each (quote it)")->required();
    return command;
}
