/*
 * Serves framed TCP connections, one per call of serve, and several threads may be in serve on the
 * same object. Each frame passes through answer, which gives a logged-in session's queries to the
 * table, item and settings code and leaves the rest to handle and handle_command; serve writes the
 * replies they return. Login state, challenge and rules waiting for filter-sync live in a session
 * local to serve and need no lock. The password, installed filters, tables and spent faults are
 * shared under mutex_. Rules reach the installed filters at filter-sync, replacing the whole
 * filter.
 */
#include "device.h"

#include "items.h"
#include "net.h"

#include "kr/frame.h"
#include "kr/message.h"
#include "kr/password.h"

#include <chrono>
#include <cstdio>
#include <cstring>
#include <map>
#include <netinet/tcp.h>
#include <string.h>
#include <sys/socket.h>
#include <thread>

namespace {
constexpr const char *SET_FILTER = "set filter ";
constexpr const char *FILTER_SYNC = "filter-sync ";

using payload_bytes = std::vector<uint8_t>;

payload_bytes status(bool accepted)
{
    return payload_bytes{static_cast<uint8_t>(accepted ? KR_STATUS_OK : KRSIM_REFUSAL)};
}

const char *verdict(bool accepted) { return accepted ? "accepted" : "refused"; }

// The text of a message: its payload up to the first NUL.
std::string payload_text(const payload_bytes &payload)
{
    size_t length = 0;
    while (length < payload.size() && payload[length] != 0)
        ++length;
    return std::string(payload.begin(), payload.begin() + static_cast<long>(length));
}

// Searching backwards from position 0 can match at the start alone, so a long text is not scanned
// for the prefix.
bool starts_with(const std::string &text, const char *prefix) { return text.rfind(prefix, 0) == 0; }

// serve exempts these types from --reply-length, so that a client gets through the login and meets
// the odd length field afterwards.
bool is_login_message(uint8_t type)
{
    return type == KR_MSG_LOGIN || type == KR_MSG_CHALLENGE || type == KR_MSG_RESPONSE;
}

// Each reply with the length field given (--reply-length): with the top bit set, or 0, no
// payload; otherwise that many bytes, the reply's own first and zeros after them.
bool write_faulty_replies(int fd, uint8_t type, const reply_list &replies, long length_field)
{
    // All frames are gathered first and leave in one write. With length 5, a one-byte status
    // becomes the header, the status and four zeros.
    std::vector<uint8_t> frames;
    const auto length = static_cast<uint16_t>(length_field);
    uint8_t header[KR_HEADER_LENGTH];
    kr_encode_frame_header(header, type, length);
    for (std::vector<uint8_t> payload : replies) {
        payload.resize(kr_frame_payload_length(length), 0);
        frames.insert(frames.end(), header, header + sizeof header);
        frames.insert(frames.end(), payload.begin(), payload.end());
    }
    return write_all(fd, frames.data(), frames.size());
}

// "NAME N RULE": the rule is everything after the one blank behind the number, kept byte for byte.
bool parse_set_filter(const std::string &rest, std::string &name, long &number, std::string &rule)
{
    // For "web 12 permit x" the name is "web", the digits run from 4 to 6 and the rule is "permit
    // x". Nothing after the last blank gives an empty rule, which is accepted; without that blank
    // the command is malformed.
    size_t blank = rest.find(' ');
    if (blank == std::string::npos || blank == 0)
        return false;
    name = rest.substr(0, blank);
    size_t digits = blank + 1, end = digits;
    number = 0;
    while (end < rest.size() && rest[end] >= '0' && rest[end] <= '9') {
        number = number * 10 + (rest[end] - '0');
        // Checked after each digit, so number never exceeds 10000009 before the return and a long
        // run of digits cannot overflow it.
        if (number > KRSIM_MAX_RULE_NUMBER)
            return false;
        ++end;
    }
    // Refuses a missing number, a missing blank behind it, and 0. Leading zeros pass: "007" is
    // rule 7.
    if (end == digits || end >= rest.size() || rest[end] != ' ' || number < 1)
        return false;
    rule = rest.substr(end + 1);
    return true;
}
} // namespace

// One connection's state. serve holds it as a local variable, so it is used by one thread and ends
// with the connection.
struct device::session {
    int connection = 0;
    bool logged_in = false;
    bool challenge_pending = false;
    uint8_t challenge[KR_CHALLENGE_LENGTH] = {};
    // Rules of this connection not yet synchronised, by filter and rule number. They die with
    // the connection: an aborted download leaves nothing behind for a later one to install.
    std::map<std::string, std::map<long, std::string>> pending;
    // The sum of the sizes of the inner maps, kept up to date so that the limit check need not
    // walk them. Adding a new number and taking a filter out at filter-sync must both change it.
    size_t pending_count = 0;
    // Set by a refused login or by filter-sync. serve looks at it after the reply when called with
    // stop_at_outcome; otherwise it has no effect.
    std::optional<session_end> outcome;
    std::string synced_filter;
    filter_listing_state filter_listing; // a "bigfilt" page in progress

    // explicit_bzero is not optimised away, as a memset just before the end of the object's life
    // could be.
    ~session() { explicit_bzero(challenge, sizeof challenge); }
};

// Looks up with find: operator[] would create an empty entry for a filter whose rule may yet be
// refused.
bool device::is_pending(const session &s, const std::string &name, long number)
{
    auto found = s.pending.find(name);
    return found != s.pending.end() && found->second.count(number) != 0;
}

device::device(device_config config, filter_table installed, install_hook on_install)
    : config_(std::move(config)), installed_(std::move(installed)), on_install_(std::move(on_install))
{
}

// Returns a copy made under the lock, so the caller can read it while other connections install
// filters.
filter_table device::installed() const
{
    std::lock_guard<std::mutex> lock(mutex_);
    return installed_;
}

void device::set_password(const secret_text &password)
{
    std::lock_guard<std::mutex> lock(mutex_);
    config_.password = password;
}

// While no password is set every login fails, the empty one included.
bool device::check_password(const char *text, size_t length)
{
    std::lock_guard<std::mutex> lock(mutex_);
    return !config_.password.empty() &&
           equal_in_constant_time(text, length, config_.password.c_str(), config_.password.size());
}

// A fault without "always" is used up by its first hit, so a second attempt at the rule passes.
// Faults for the same number add up: given twice, rule 5 is refused twice. The spent mark lives in
// the shared configuration, so it counts across connections.
bool device::refuse_rule_now(long number)
{
    std::lock_guard<std::mutex> lock(mutex_);
    for (auto &fault : config_.refuse_rules) {
        if (fault.number != number)
            continue;
        if (fault.always)
            return true;
        if (!fault.spent) {
            fault.spent = true;
            return true;
        }
    }
    return false;
}

session_result device::serve(int fd_number, const sockaddr_in &peer, int connection, bool stop_at_outcome)
{
    // Takes over the descriptor, which is then closed on every way out of the loop.
    unique_fd fd(fd_number);
    // Replies to a batch go out one by one; Nagle would hold each back until the last was acknowledged.
    int on = 1;
    setsockopt(fd.get(), IPPROTO_TCP, TCP_NODELAY, &on, sizeof on);
    session s;
    s.connection = connection;
    session_result result;
    long served = 0;
    say("conn %d: connected from %s", connection, to_text(peer).c_str());
    for (;;) {
        received_frame frame;
        frame_result r = read_device_frame(fd.get(), frame, config_.timeout_ms);
        if (r == frame_result::timed_out) {
            say("conn %d: no message within %d ms, connection closed", connection, config_.timeout_ms);
            result.end = session_end::timed_out;
            break;
        }
        if (r == frame_result::bad_marker) {
            say("conn %d: frame marker 0x%02x instead of 0x%02x, connection closed", connection, frame.marker,
                KR_MARKER);
            result.end = session_end::dropped;
            break;
        }
        if (r == frame_result::oversized) {
            say("conn %d: oversized frame (length %zu, at most %zu), connection closed", connection, frame.length,
                static_cast<size_t>(KR_MSGBUF_PAYLOAD));
            result.end = session_end::dropped;
            break;
        }
        if (r == frame_result::cut) {
            say("conn %d: connection ended inside a frame", connection);
            result.end = session_end::peer_closed;
            break;
        }
        // All other results were handled above, so what remains is an end of the connection
        // between two frames.
        if (r != frame_result::done) {
            say("conn %d: closed by the peer", connection);
            result.end = session_end::peer_closed;
            break;
        }
        payload_bytes &payload = frame.payload;
        // answer must come before the wipe, because it reads the payload, and the replies it
        // returns are what gets written below.
        reply_list replies = answer(s, frame.type, payload);
        // It may have been a password. An empty payload has no bytes, and maybe no buffer, to wipe.
        if (!payload.empty())
            explicit_bzero(payload.data(), payload.size());
        ++served;
        if (!config_.never_reply) {
            // The delay comes once per message, before its replies are written. A table listing of
            // 20 replies waits once, not 20 times.
            if (config_.delay_ms > 0)
                std::this_thread::sleep_for(std::chrono::milliseconds(config_.delay_ms));
            bool faulty = config_.reply_length >= 0 && !is_login_message(frame.type);
            if (!(faulty ? write_faulty_replies(fd.get(), frame.type, replies, config_.reply_length)
                         : write_device_frames(fd.get(), frame.type, replies))) {
                say("conn %d: peer gone before the reply", connection);
                result.end = session_end::peer_closed;
                break;
            }
        }
        // Tested after the write, so the peer still receives the status of the login or
        // filter-sync that ends the session. It also goes before close_after: when both apply, the
        // outcome is reported instead of a drop.
        if (stop_at_outcome && s.outcome) {
            result.end = *s.outcome;
            break;
        }
        // Messages count whether or not they were answered, the login among them: with a limit of
        // 2, a login and one command end the connection.
        if (config_.close_after > 0 && served >= config_.close_after) {
            say("conn %d: closing after %ld messages", connection, served);
            result.end = session_end::dropped;
            break;
        }
    }
    if (s.pending_count > 0)
        say("conn %d: %zu rules of %zu filters dropped unsynchronised", connection, s.pending_count, s.pending.size());
    result.logged_in = s.logged_in;
    result.filter = s.synced_filter;
    return result;
}

// Each query handler returns no value for a request that is not its own, and the next one is
// tried. Before login nothing but handle is reached, and it refuses whatever is not a login
// message.
reply_list device::answer(session &s, uint8_t type, const payload_bytes &payload)
{
    if (s.logged_in) {
        if (type == KR_MSG_TABLE) {
            // installed() hands over a copy and releases the lock before the listing is built, so
            // a long listing does not hold up other connections.
            if (auto replies = answer_filter_table(s.filter_listing, config_.profile, installed(), s.connection,
                                                   payload_text(payload)))
                return *replies;
            return answer_table(s, payload_text(payload));
        }
        if (auto replies = answer_items(config_.profile, s.connection, type, payload_text(payload)))
            return *replies;
        if (type == KR_MSG_GET)
            return reply_list{settings_get(config_.settings, s.connection, payload_text(payload))};
    }
    return reply_list{handle(s, type, payload)};
}

payload_bytes device::handle(session &s, uint8_t type, const payload_bytes &payload)
{
    switch (type) {
    case KR_MSG_LOGIN: {
        size_t length = 0;
        while (length < payload.size() && payload[length] != 0)
            ++length;
        // With --refuse-login the password is not compared at all. The length stops at the first
        // NUL, so padding behind the password does not matter.
        bool ok = !config_.refuse_login && check_password(reinterpret_cast<const char *>(payload.data()), length);
        say("conn %d: login, password of %zu characters: %s", s.connection, length, verdict(ok));
        // The flag takes the result of each attempt, so a failed second login also ends the
        // logged-in state of the session.
        s.logged_in = ok;
        if (!ok)
            s.outcome = session_end::login_refused;
        return status(ok);
    }
    case KR_MSG_CHALLENGE: {
        payload_bytes reply = status(true);
        // The reply is the status byte followed by the challenge, hence the offset of 1 in the
        // copy below. A new request overwrites the challenge of an earlier one.
        reply.resize(1 + KR_CHALLENGE_LENGTH);
        if (!fill_random(s.challenge, sizeof s.challenge)) {
            say("conn %d: challenge requested: no random bytes, refused", s.connection);
            return status(false);
        }
        memcpy(reply.data() + 1, s.challenge, KR_CHALLENGE_LENGTH);
        s.challenge_pending = true;
        say("conn %d: challenge requested: sent", s.connection);
        return reply;
    }
    case KR_MSG_RESPONSE: {
        bool ok = false;
        // Without a challenge requested beforehand no response can succeed. The size must match
        // expected, which kr_challenge_answer fills from the password and the stored challenge.
        if (s.challenge_pending && payload.size() == 16 && !config_.refuse_login) {
            uint8_t expected[16];
            // set_password may run in another thread, so the lock is held while the password is
            // read.
            std::lock_guard<std::mutex> lock(mutex_);
            ok = !config_.password.empty() &&
                 kr_challenge_answer(config_.password.c_str(), s.challenge, expected) == 0 &&
                 equal_in_constant_time(expected, sizeof expected, payload.data(), payload.size());
            explicit_bzero(expected, sizeof expected);
        }
        // A challenge serves one answer only.
        s.challenge_pending = false;
        // The challenge is gone whether the answer was right or wrong, so a second try needs a new
        // request and sending the same response again is refused.
        explicit_bzero(s.challenge, sizeof s.challenge);
        say("conn %d: challenge response of %zu bytes: %s", s.connection, payload.size(), verdict(ok));
        s.logged_in = ok;
        if (!ok)
            s.outcome = session_end::login_refused;
        return status(ok);
    }
    default:
        break;
    }
    // The login types have returned by now, so this one test covers commands and every other type.
    if (!s.logged_in) {
        say("conn %d: message type %u before login: refused", s.connection, type);
        return status(false);
    }
    if (type == KR_MSG_COMMAND)
        return handle_command(s, payload_text(payload));
    say("conn %d: message type %u, %zu bytes: accepted", s.connection, type, payload.size());
    return status(true);
}

payload_bytes device::handle_command(session &s, const std::string &text)
{
    std::string shown = printable(text);
    if (starts_with(text, SET_FILTER)) {
        std::string name, rule;
        long number = 0;
        const char *refusal = nullptr;
        // The order matters. parse_set_filter fills the name and number that the later tests use,
        // and refuse_rule_now comes after the syntax tests so that a malformed command does not
        // use up a once-only fault. The limit spares a number already pending, since replacing it
        // adds nothing.
        if (!parse_set_filter(text.substr(strlen(SET_FILTER)), name, number, rule))
            refusal = "malformed";
        else if (!is_utf8(name))
            refusal = "filter name is not UTF-8";
        else if (refuse_rule_now(number))
            refusal = "refused by --refuse-rule";
        else if (s.pending_count >= config_.max_rules && !is_pending(s, name, number))
            refusal = "too many rules"; // and nothing of it is kept, not even the filter's name
        if (refusal != nullptr) {
            say("conn %d: command \"%s\": refused (%s)", s.connection, shown.c_str(), refusal);
            return status(false);
        }
        // A repeated number replaces the earlier text without counting again: after rules 1, 2 and
        // 1 the count is 2 and rule 1 has its later text.
        auto &rules = s.pending[name];
        if (rules.count(number) == 0)
            ++s.pending_count;
        rules[number] = rule;
        say("conn %d: command \"%s\": accepted", s.connection, shown.c_str());
        return status(true);
    }
    if (starts_with(text, FILTER_SYNC)) {
        std::string name = text.substr(strlen(FILTER_SYNC));
        const char *refusal = nullptr;
        if (name.empty() || name.find(' ') != std::string::npos)
            refusal = "malformed";
        else if (!is_utf8(name))
            refusal = "filter name is not UTF-8";
        else if (config_.refuse_sync)
            refusal = "refused by --refuse-sync";
        size_t count = 0;
        if (refusal == nullptr) {
            // The size test and the insertion share one lock; otherwise two connections could both
            // pass the test and go beyond the limit.
            std::lock_guard<std::mutex> lock(mutex_);
            // Replacing an installed filter stays possible at the limit, as it does not add one.
            if (installed_.count(name) == 0 && installed_.size() >= KRSIM_MAX_FILTERS) {
                refusal = "too many filters";
            } else {
                std::vector<std::string> rules;
                auto found = s.pending.find(name);
                if (found != s.pending.end()) {
                    // The map runs in ascending number order whatever order the rules came in, and
                    // the numbers themselves are dropped: 20, 5 and 10 are installed as the rules
                    // of 5, 10 and 20, in places 0 to 2.
                    for (auto &[number, rule] : found->second)
                        rules.push_back(std::move(rule));
                    // Must come before erase, which invalidates found. Moving the strings out has
                    // not changed the size of the map.
                    s.pending_count -= found->second.size();
                    s.pending.erase(found);
                }
                count = rules.size();
                // Replaces the filter as a whole, with no merging. A filter-sync without pending
                // rules therefore installs an empty filter under that name.
                installed_[name] = std::move(rules);
                // mutex_ is held and is not recursive, so the hook must not call installed() or
                // set_password(). It has to work from the table passed to it.
                if (on_install_)
                    on_install_(installed_);
            }
        }
        if (refusal != nullptr) {
            say("conn %d: command \"%s\": refused (%s)", s.connection, shown.c_str(), refusal);
            if (config_.refuse_sync)
                s.outcome = session_end::sync_refused;
            return status(false);
        }
        say("conn %d: command \"%s\": accepted, filter %s installed with %zu rules", s.connection, shown.c_str(),
            printable(name).c_str(), count);
        s.outcome = session_end::synced;
        s.synced_filter = name;
        return status(true);
    }
    std::string why;
    location_outcome outcome;
    {
        std::lock_guard<std::mutex> lock(mutex_);
        outcome = location_command(config_.tables, text, why);
    }
    // A command that location_command does not recognise falls through and is accepted without
    // effect.
    if (outcome != location_outcome::not_mine) {
        bool ok = outcome == location_outcome::accepted;
        say("conn %d: command \"%s\": %s (%s)", s.connection, shown.c_str(), verdict(ok), why.c_str());
        return status(ok);
    }
    say("conn %d: command \"%s\": accepted", s.connection, shown.c_str());
    return status(true);
}

reply_list device::answer_table(session &s, const std::string &request)
{
    std::string shown = printable(request);
    reply_list replies;
    table_request result;
    {
        std::lock_guard<std::mutex> lock(mutex_);
        result = table_replies(config_.tables, request, replies);
    }
    // A request can name a known table and still find nothing to send. That counts as refused, so
    // the peer always gets at least one reply.
    if (result == table_request::served && !replies.empty()) {
        say("conn %d: table \"%s\": sent %zu replies", s.connection, shown.c_str(), replies.size());
        return replies;
    }
    const char *why = result == table_request::not_mine ? "no such table" : "no such entry";
    say("conn %d: table \"%s\": refused (%s)", s.connection, shown.c_str(), why);
    return reply_list{status(false)};
}
