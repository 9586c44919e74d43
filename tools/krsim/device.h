// The device side of the command interface: one status reply per message, in order; the plain
// and the challenge login; "set filter" collected per filter and installed at "filter-sync".
#pragma once

#include "filter_tables.h"
#include "printable.h"
#include "profile.h"
#include "replies.h"
#include "say.h"
#include "secret.h"
#include "settings.h"
#include "tables.h"

#include <atomic>
#include <functional>
#include <mutex>
#include <netinet/in.h>
#include <optional>
#include <string>
#include <vector>

// Bounds on what one peer can make the device hold.
inline constexpr size_t KRSIM_MAX_RULES = 100000; // pending rules of one connection
inline constexpr size_t KRSIM_MAX_FILTERS = 4096; // installed filters
inline constexpr long KRSIM_MAX_RULE_NUMBER = 1000000;

struct rule_fault {
    long number = 0;
    bool always = false;
    bool spent = false; // a once-only refusal that has been given
};

struct device_config {
    secret_text password; // the login password the device expects
    bool refuse_login = false;
    bool refuse_sync = false;
    bool never_reply = false;
    std::vector<rule_fault> refuse_rules;
    long close_after = 0; // messages served on a connection before it is closed; 0: no limit
    int delay_ms = 0;     // before every reply
    // Length field of every reply after the login; -1: the reply's own. With the top bit set or 0
    // no payload follows; otherwise that many bytes, the status first.
    long reply_length = -1;
    size_t max_rules = KRSIM_MAX_RULES; // pending rules of one connection
    int timeout_ms = 60000;             // longest wait for the next message on a connection
    table_profile tables;               // locations and users, shared by all connections
    // The device profile: what the configuration queries are answered from.
    nlohmann::json profile = nlohmann::json::object();

    // Global settings, interfaces and ports; only read while serving.
    settings_profile settings;
};

// How a connection ended.
enum class session_end {
    peer_closed,   // the peer closed it (or reset it)
    synced,        // a filter-sync was accepted and the caller asked to stop there
    sync_refused,  // a filter-sync was refused and the caller asked to stop there
    login_refused, // a login was refused and the caller asked to stop there
    timed_out,     // no message within the time-out
    dropped,       // closed by the device: bad frame, oversized length, --close-after
};

struct session_result {
    session_end end = session_end::peer_closed;
    bool logged_in = false;
    std::string filter; // the filter of the last accepted filter-sync
};

class device {
  public:
    // Called with the installed filters after every accepted filter-sync, under the device's lock.
    using install_hook = std::function<void(const filter_table &)>;

    device(device_config config, filter_table installed, install_hook on_install);

    // Serves one accepted connection until it ends; closes fd. With stop_at_outcome the session
    // ends after the first filter-sync (accepted or refused) or refused login.
    session_result serve(int fd, const sockaddr_in &peer, int connection, bool stop_at_outcome);

    filter_table installed() const;
    // The expected login password, e.g. once the request authenticator is known.
    void set_password(const secret_text &password);

  private:
    struct session;
    // The configuration queries of a logged-in session, else handle's one reply.
    reply_list answer(session &s, uint8_t type, const std::vector<uint8_t> &payload);
    std::vector<uint8_t> handle(session &s, uint8_t type, const std::vector<uint8_t> &payload);
    std::vector<uint8_t> handle_command(session &s, const std::string &text);
    // A listing of the location or user table: the header and the entries, or a refusal.
    reply_list answer_table(session &s, const std::string &request);
    bool refuse_rule_now(long number);
    static bool is_pending(const session &s, const std::string &name, long number);
    bool check_password(const char *text, size_t length);

    mutable std::mutex mutex_;
    device_config config_;
    filter_table installed_;
    install_hook on_install_;
};
