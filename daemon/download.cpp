#include "download.h"

#include "addr.h"
#include "config/file_ptr.h"
#include "descriptors.h"
#include "host_memo.h"
#include "lists.h"
#include "log.h"
#include "metrics.h"
#include "settings.h"
#include "text.h"

#include "config/filter_lines.h"
#include "config/filters.h"

#include "kr/commands.h"
#include "kr/connect.h"
#include "kr/error.h"
#include "kr/message.h"
#include "kr/password.h"
#include "kr/session.h"

#include <cerrno>
#include <cstring>
#include <ctime>
#include <memory>
#include <string.h>

namespace {
constexpr size_t HOST_NAME_SIZE = 256; // a host name has at most 253 characters
constexpr int MS_PER_SECOND = 1000;
constexpr long NS_PER_MS = 1000000;

download_timing timing;

// The work buffer for the command text; one download per process at a time.
char command_buffer[KR_COMMAND_SIZE];

// The access server's name for the messages, looked up when the first message needs it: a
// download that goes well writes none outside debug mode and never waits on the resolver.
class server_name_text {
  public:
    explicit server_name_text(uint32_t addr) : addr_(addr) {}
    const char *get()
    {
        if (!filled_) {
            copy_text(text_, sizeof text_, host_name_refreshing(addr_));
            filled_ = true;
        }
        return text_;
    }

  private:
    uint32_t addr_;
    bool filled_ = false;
    char text_[HOST_NAME_SIZE] = "";
};

// A SIGHUP from the main process ends the pause early; the next try follows at once.
void pause_ms(int ms)
{
    timespec pause{ms / MS_PER_SECOND, (ms % MS_PER_SECOND) * NS_PER_MS};
    nanosleep(&pause, nullptr);
}

// One command and its status: 0 when the access server took it.
int send_command(kr_session *session, const char *command) { return kr_run_command(session, command, nullptr); }

// What a command without success says of the download, for its count.
download_result command_failure(const kr_session *session, int status, download_result refused)
{
    if (status > 0)
        return refused;
    return kr_session_cause(session) == KR_ETIMEDOUT ? download_result::device_timeout
                                                     : download_result::connection_lost;
}
} // namespace

download_timing &download_timing_settings() { return timing; }

FILE *open_filter_file(const char *filter_name) { return open_filter(settings().filter_dir, filter_name); }

int open_with_retry(const char *host, const char *password, kr_session *session)
{
    int pause = timing.first_pause_ms;
    for (;;) {
        if (kr_open(host, password, session) == 0)
            return 0;
        // A login step that failed for another reason than a refusal (a connection the access
        // server reset, a reply that never came) is tried again like a failed connection.
        int cause = kr_session_cause(session);
        if (cause == KR_EDENIED) {
            dlog_error("invalid password when connecting to %s\n", host);
            count_download(download_result::login_refused);
            break;
        }
        dlog_error("login to %s failed: %s\n", host, kr_error_text(cause));
        // A connection left half open by the failed try is not carried into the next one.
        kr_close(session);
        // Counted by the last try's cause: an access server that never answered, or none reached.
        const download_result failed =
            cause == KR_ETIMEDOUT ? download_result::device_timeout : download_result::connect_failed;
        if (settings().mode == serve_mode::single_process) {
            count_download(failed);
            break;
        }
        pause_ms(pause);
        pause *= 2;
        if (pause > timing.last_pause_ms) {
            count_download(failed);
            break;
        }
    }
    kr_close(session);
    return -1;
}

int send_rules(kept_lists &lists, const request_record *request, FILE *file, const char *filter_name)
{
    file_ptr handed_over(file);
    char host[DOTTED_QUAD_SIZE];
    addr_to_dotted(host, request->client_addr);
    server_name_text server_name(request->client_addr);

    // Closed on every way out of the download.
    kr::session_owner session;
    session->options |= KR_PLAIN_LOGIN;
    char password[KR_PASSWORD_LENGTH + 1];
    kr_login_password(request->secret, request->authenticator, password);
    int opened = open_with_retry(host, password, session.get());
    explicit_bzero(password, sizeof password);
    if (opened != 0)
        return -1;

    if (settings().debug_mode)
        dlog_debug("downloading rules in filter %s to %s\n", filter_name, server_name.get());

    // The login may have taken many seconds of tries since the accept went out: the file is opened
    // again by its name so that the rules sent are the filter as it stands now, not as it stood then.
    handed_over.reset();
    char path[FILTER_PATH_SIZE];
    filter_path(path, sizeof path, settings().filter_dir, filter_name); // for the messages
    file_ptr rules(open_making_room([&] { return open_filter_file(filter_name); }, [&] { lists.close_all(); }));
    if (!rules) {
        // Synchronising now would empty the filter on the access server.
        if (out_of_descriptors(errno))
            dlog_error("Error: could not open filter %s to download it to %s: %s\n", path, server_name.get(),
                       strerror(errno));
        else if (settings().debug_mode)
            dlog_debug("send_rules: unable to read %s\n", path);
        count_download(download_result::filter_unreadable);
        return -1;
    }

    int rule_number = 1;
    bool carriage_return_told = false;
    filter_line_reader reader(rules.get());
    filter_line line;
    while (reader.next(&line)) {
        int this_rule = rule_number;
        const size_t rule_length = strlen(line.rule());
        if (!carriage_return_told && rule_length > 0 && line.rule()[rule_length - 1] == '\r') {
            // Sent as it stands; the access server's parser reads the CR as part of the last word.
            dlog_error(
                "Warning: line %d of filter %s ends in a carriage return (a file with CRLF line ends): it is sent "
                "as it stands, the \\015 part of its last word; later lines that end so are not named\n",
                line.line, filter_name);
            carriage_return_told = true;
        }
        if (kr_format_set_filter(command_buffer, sizeof command_buffer, filter_name, this_rule, line.rule()) < 0) {
            // The filter file's reader gives no rule with a line end and no empty one, and the name
            // was checked before the file was opened: what is left is a rule too long for a command.
            if (kr_get_error() == KR_EBADCOMMAND)
                dlog_error("rule %d of filter %s cannot be sent to %s: %s, aborting\n", this_rule, filter_name,
                           server_name.get(), kr_strerror());
            else
                dlog_error("command too long at rule %d while downloading filter %s to %s, aborting\n", this_rule,
                           filter_name, server_name.get());
            count_download(download_result::rule_too_long);
            return -1;
        }
        ++rule_number;
        if (settings().debug_mode)
            dlog_debug("%s\n", command_buffer);
        if (send_command(session.get(), command_buffer) == 0) {
            count_rule_sent();
            continue;
        }
        dlog_error("command error detected at rule %d while downloading filter %s to %s, will retry\n", this_rule,
                   filter_name, server_name.get());
        int status = send_command(session.get(), command_buffer);
        if (status == 0) {
            count_rule_sent();
            continue;
        }
        dlog_error("command error detected at rule %d while retrying to download filter %s to %s, aborting\n",
                   this_rule, filter_name, server_name.get());
        count_download(command_failure(session.get(), status, download_result::rule_refused));
        return -1;
    }
    if (reader.failed()) {
        // Part of the filter is missing: synchronising would install the rest as if it were whole.
        dlog_error("send_rules: error reading %s: %s\n", path, strerror(errno));
        count_download(download_result::filter_unreadable);
        return -1;
    }

    int synced = kr_filter_sync(session.get(), filter_name, nullptr);
    if (synced != 0) {
        dlog_error("unable to sync filter after downloading filter %s to %s\n", filter_name, server_name.get());
        count_download(command_failure(session.get(), synced, download_result::sync_refused));
        return -1;
    }
    count_download(download_result::installed);
    if (settings().debug_mode)
        dlog_debug("filter %s downloaded %d rules to %s\n", filter_name, rule_number - 1, server_name.get());
    return 0;
}
