// krsim: an access-server simulator. As a device it serves the TCP command interface on port
// 1643 of its address; with --daemon it also plays the access server's part towards orvand:
// it asks for a filter, checks the reply and then serves the download that follows.
#include "device.h"
#include "exit_status.h"
#include "filter_tables.h"
#include "info_request.h"
#include "items.h"
#include "net.h"
#include "profile.h"
#include "secret.h"
#include "tool_error.h"
#include "usage_error.h"

#include "kr/connect.h"
#include "kr/password.h"

#include <CLI/CLI.hpp>
#include <arpa/inet.h>
#include <atomic>
#include <cerrno>
#include <csignal>
#include <cstdio>
#include <cstring>
#include <optional>
#include <string.h>
#include <sys/socket.h>
#include <thread>

namespace {
constexpr const char *DEFAULT_ADDRESS = "127.0.0.1";
constexpr int DEFAULT_TIMEOUT_SECONDS = 60;
// Limits device mode; with --daemon connections are served one after another.
constexpr int MAX_CONNECTIONS = 16;

// Exit statuses, listed in --help.
enum exit_status {
    EXIT_INSTALLED = 0,
    EXIT_SETUP = KRSIM_EXIT_SETUP,
    EXIT_REJECTED = 2,
    EXIT_NO_REPLY = 3,
    EXIT_BAD_REPLY = 4,
    EXIT_WRONG_PASSWORD = 5,
    EXIT_INCOMPLETE = 6,
};

constexpr const char *EXIT_STATUS_HELP =
    "Exit status:\n"
    "  0  --daemon: the filter was installed (a device runs until stopped)\n"
    "  1  bad options or set-up failure\n"
    "  2  --daemon: the daemon sent an info-reject\n"
    "  3  --daemon: no reply within the time-out\n"
    "  4  --daemon: a reply with a wrong authenticator\n"
    "  5  --daemon: the daemon's login password was wrong, or refused by --refuse-login\n"
    "  6  --daemon: no filter-sync: no connection, connection closed\n"
    "     or timed out first, or the synchronisation was refused\n";

// The values of the command line. A -1 in reply_length or id means not given, as it lies outside
// the range their options accept.
struct options {
    std::string address = DEFAULT_ADDRESS;
    uint16_t port = KR_PORT;
    std::string profile;
    std::string write_filters;
    std::string password_file, password_env, secret_file, secret_env;
    std::string authenticator_hex;
    std::string challenge_text;
    bool refuse_login = false, refuse_sync = false, never_reply = false;
    std::vector<std::string> refuse_rules;
    long close_after = 0;
    long reply_length = -1;
    long max_rules = static_cast<long>(KRSIM_MAX_RULES);
    int delay_ms = 0;
    int timeout_seconds = DEFAULT_TIMEOUT_SECONDS;
    std::string daemon;
    std::string load;
    int id = -1;
};

// Reports the message with the set-up status, so that a caller can return the result straight from
// main.
int fail(const std::string &message) { return report_error("krsim", tool_error{EXIT_SETUP, message}); }

// Two digits make one byte, the high one first: "a5" gives 10, then 10 * 16 + 5 = 165. On false,
// out may already be partly filled and must not be used.
bool parse_authenticator(const std::string &hex, uint8_t out[AUTHENTICATOR_LENGTH])
{
    // The exact length is needed before the loop indexes hex. It also turns away an option that
    // was not given.
    if (hex.size() != 2 * AUTHENTICATOR_LENGTH)
        return false;
    for (size_t i = 0; i < AUTHENTICATOR_LENGTH; ++i) {
        unsigned value = 0;
        for (size_t j = 0; j < 2; ++j) {
            char c = hex[2 * i + j];
            int digit = c >= '0' && c <= '9'   ? c - '0'
                        : c >= 'a' && c <= 'f' ? c - 'a' + 10
                        : c >= 'A' && c <= 'F' ? c - 'A' + 10
                                               : -1;
            if (digit < 0)
                return false;
            value = value << 4 | static_cast<unsigned>(digit);
        }
        out[i] = static_cast<uint8_t>(value);
    }
    return true;
}

// "12:always" splits into 12 and always. Plain "12" and "12:once" mean the same, a single refusal,
// while "12:" or any other word is an error.
bool parse_rule_fault(const std::string &text, rule_fault &out)
{
    std::string number = text, mode;
    size_t colon = text.find(':');
    if (colon != std::string::npos) {
        number = text.substr(0, colon);
        mode = text.substr(colon + 1);
        if (mode != "always" && mode != "once")
            return false;
    }
    // At most seven digits keep stol from throwing on overflow, and the digit test keeps out signs
    // and blanks that stol would accept.
    if (number.empty() || number.size() > 7 || number.find_first_not_of("0123456789") != std::string::npos)
        return false;
    out.number = std::stol(number);
    out.always = mode == "always";
    // Rule numbers start at 1, as in the device's own parser, so a fault for rule 0 could never be
    // met.
    return out.number >= 1;
}

// The profile document and the files written after each filter-sync.
struct state_files {
    // An empty path means that this file is not written.
    std::string profile_path, filters_path;
    nlohmann::json profile = nlohmann::json::object();
    std::string address;
    uint16_t port = KR_PORT;

    // Runs as the device's install hook, under its lock, so two connections never write the files
    // at the same time. A failed write is reported and no more; the filter stays installed and the
    // peer still gets its acceptance.
    void save(const filter_table &filters)
    {
        std::string error;
        if (!filters_path.empty() && !save_json(filters_path, filters_to_json(filters), error))
            say("krsim: cannot write filters: %s", error.c_str());
        if (!profile_path.empty()) {
            // Three keys are replaced in the document as loaded, and its other keys go back to the
            // file as they were. Address and port are those in use, even when they came from the
            // command line.
            profile["address"] = address;
            profile["port"] = port;
            profile["filters"] = filters_to_json(filters);
            if (!save_json(profile_path, profile, error))
                say("krsim: cannot save the profile: %s", error.c_str());
        }
    }
};

// Counts places from 1, not the numbers the rules were sent with: rules sent as 5 and 10 are shown
// as 1 and 2.
void print_filter(const std::string &name, const std::vector<std::string> &rules)
{
    say("filter %s installed, %zu rules:", printable(name).c_str(), rules.size());
    for (size_t i = 0; i < rules.size(); ++i)
        say("  %zu %s", i + 1, printable(rules[i]).c_str());
}

// Device mode: serves connections, each in a thread of its own, until the process is stopped.
[[noreturn]] void run_device(device &dev, int listen_fd)
{
    // The detached threads refer to this counter and to dev. Both stay valid because this function
    // does not return and main's variables live as long as it runs.
    std::atomic<int> active{0};
    int connection = 0;
    for (;;) {
        sockaddr_in peer{};
        socklen_t length = sizeof peer;
        int fd = accept4(listen_fd, reinterpret_cast<sockaddr *>(&peer), &length, SOCK_CLOEXEC);
        if (fd < 0) {
            // These errors concern one connection or a passing shortage, for instance of
            // descriptors, which ends when another connection closes. Anything else means that the
            // listening socket is of no more use.
            if (errno == EINTR || errno == ECONNABORTED || errno == EMFILE || errno == ENFILE || errno == ENOBUFS ||
                errno == ENOMEM)
                continue;
            say("krsim: accept: %s", strerror(errno));
            // _Exit need not flush buffered output, so the message would be lost without this. A
            // normal exit would run destructors of static objects while connection threads may
            // still be at work.
            fflush(stdout);
            std::_Exit(EXIT_SETUP);
        }
        // Refused connections take a number too, so each number in the output names one
        // connection.
        int number = connection++;
        // This thread alone raises the counter, so it cannot grow between the test and the
        // increment. Other threads can lower it, which at worst refuses a connection just as a
        // place becomes free.
        if (active.load() >= MAX_CONNECTIONS) {
            say("conn %d: from %s refused, %d connections open", number, to_text(peer).c_str(), MAX_CONNECTIONS);
            close(fd);
            continue;
        }
        // Counted here and not in the new thread, which might start after the next connection has
        // already been tested.
        ++active;
        // The descriptor, peer and number are copied because the loop's variables are gone by the
        // next pass. The descriptor now belongs to serve, which closes it.
        std::thread([&dev, &active, fd, peer, number] {
            dev.serve(fd, peer, number, false);
            --active;
        }).detach();
    }
}

// --daemon mode: the whole exchange of one access server with orvand.
int run_access_server(device &dev, int listen_fd, const in_addr &address, const options &opt, const secret_text &secret)
{
    sockaddr_in daemon_address{};
    std::string error;
    if (!parse_host_port(opt.daemon, daemon_address, error))
        return fail(error);
    unique_fd udp;
    if (!udp_connect(address, daemon_address, udp, error))
        return fail(error);

    // The same random bytes serve three times: they go into the request, check_reply uses them to
    // verify the answer, and the login password is derived from them and the secret. They must
    // stay unchanged throughout.
    uint8_t authenticator[AUTHENTICATOR_LENGTH];
    uint8_t id = 0;
    // A random id is drawn when --id was not given; otherwise the value of the option, already
    // limited to 0 to 255, is used.
    if (!fill_random(authenticator, sizeof authenticator) || (opt.id < 0 && !fill_random(&id, 1)))
        return fail("no random bytes");
    if (opt.id >= 0)
        id = static_cast<uint8_t>(opt.id);
    std::vector<uint8_t> request;
    if (!build_info_request(opt.load, 0, id, authenticator, request, error))
        return fail(error);
    // A datagram goes out whole, so any other count is a failure and there is no rest to send.
    if (send(udp.get(), request.data(), request.size(), 0) != static_cast<ssize_t>(request.size()))
        return fail(std::string("cannot send the info-request: ") + strerror(errno));
    say("sent info-request id %u for filter %s to %s", id, printable(opt.load).c_str(),
        to_text(daemon_address).c_str());

    const int timeout_ms = opt.timeout_seconds * 1000;
    for (;;) {
        // The time-out starts anew on each pass, so after an ignored datagram the full time is
        // waited again.
        int ready = wait_readable(udp.get(), timeout_ms);
        if (ready <= 0) {
            say("no reply from %s within %d seconds", to_text(daemon_address).c_str(), opt.timeout_seconds);
            return EXIT_NO_REPLY;
        }
        uint8_t reply[PACKET_BUFFER_SIZE];
        ssize_t n = recv(udp.get(), reply, sizeof reply, 0);
        if (n < 0) {
            if (errno == EINTR)
                continue;
            // An ICMP port-unreachable shows here: nobody listens on the daemon's port.
            say("no reply from %s: %s", to_text(daemon_address).c_str(), strerror(errno));
            return EXIT_NO_REPLY;
        }
        reply_check kind = check_reply(reply, static_cast<size_t>(n), id, authenticator, secret);
        // A late or stray datagram must not end the exchange, so the wait goes on. A reply that
        // does carry our id but fails the authenticator ends it.
        if (kind == reply_check::other_id || kind == reply_check::malformed) {
            say("ignored a datagram of %zd bytes that does not answer the request", n);
            continue;
        }
        if (kind == reply_check::bad_authenticator) {
            say("reply with a wrong authenticator: not signed with our secret");
            return EXIT_BAD_REPLY;
        }
        if (kind == reply_check::reject) {
            say("info-reject: the daemon will not load filter %s", printable(opt.load).c_str());
            return EXIT_REJECTED;
        }
        say("info-accept, authenticator verified");
        break;
    }

    // The daemon is expected to derive the same password from the shared secret and this request's
    // authenticator. It is copied into expected, and the plain buffer is wiped at once.
    char password[KR_PASSWORD_LENGTH + 1];
    kr_login_password(secret.c_str(), authenticator, password);
    secret_text expected;
    expected.assign(password, KR_PASSWORD_LENGTH);
    explicit_bzero(password, sizeof password);
    // Has to precede the first serve. Until here the device has no password and would refuse every
    // login.
    dev.set_password(expected);

    // The daemon tries again when a connection fails before the login is through, so wait for
    // the next one then; once logged in, a connection that ends without filter-sync is the end.
    for (int connection = 0;; ++connection) {
        int ready = wait_readable(listen_fd, timeout_ms);
        if (ready <= 0) {
            say("no connection from the daemon within %d seconds", opt.timeout_seconds);
            return EXIT_INCOMPLETE;
        }
        sockaddr_in peer{};
        socklen_t length = sizeof peer;
        int fd = accept4(listen_fd, reinterpret_cast<sockaddr *>(&peer), &length, SOCK_CLOEXEC);
        // A failed accept is no attempt at a download; the next pass waits with the full time-out
        // again.
        if (fd < 0)
            continue;
        // With the last argument true, serve returns at the first refused login or completed
        // filter-sync, which is what the cases below tell apart.
        session_result result = dev.serve(fd, peer, connection, true);
        switch (result.end) {
        case session_end::synced: {
            filter_table installed = dev.installed();
            // The other filter has been installed and saved by now; the run still counts as
            // incomplete because the one asked for did not arrive.
            if (result.filter != opt.load) {
                say("the daemon synchronised filter %s, not %s", printable(result.filter).c_str(),
                    printable(opt.load).c_str());
                return EXIT_INCOMPLETE;
            }
            print_filter(result.filter, installed[result.filter]);
            return EXIT_INSTALLED;
        }
        case session_end::login_refused:
            if (opt.refuse_login)
                say("refused the daemon's login, as --refuse-login asks (its password was not checked)");
            else
                say("the daemon's login password was wrong");
            return EXIT_WRONG_PASSWORD;
        case session_end::sync_refused:
            return EXIT_INCOMPLETE;
        // The connection was closed, dropped or timed out. Before the login the loop waits for
        // another one; after it the download has failed.
        default:
            if (result.logged_in) {
                say("the download ended without filter-sync");
                return EXIT_INCOMPLETE;
            }
            break;
        }
    }
}
} // namespace

int main(int argc, char **argv)
{
    options opt;
    CLI::App app{"krsim: an access-server simulator. It serves the command interface of an access server\n"
                 "on TCP port 1643 and prints every message it receives; with --daemon it also sends\n"
                 "the info-request of a filter load to orvand and serves the download that follows.",
                 "krsim"};
    report_usage_errors_as(app, "krsim");
    app.footer(EXIT_STATUS_HELP);
    app.add_option("--address", opt.address, "listen address (default 127.0.0.1, or the profile's)")->type_name("A");
    app.add_option("--port", opt.port, "TCP port of the command interface (default 1643)")->type_name("P");
    app.add_option("--profile", opt.profile, "device profile (JSON): loaded at start, saved after each filter-sync")
        ->type_name("FILE");
    app.add_option("--write-filters", opt.write_filters, "write the installed filters (JSON) after each filter-sync")
        ->type_name("FILE");
    auto *password_file =
        app.add_option("--password-file", opt.password_file, "fixed login password: first line")->type_name("FILE");
    auto *password_env =
        app.add_option("--password-env", opt.password_env, "fixed login password: variable")->type_name("VAR");
    auto *secret_file =
        app.add_option("--secret-file", opt.secret_file, "shared secret: first line of the file")->type_name("FILE");
    auto *secret_env =
        app.add_option("--secret-env", opt.secret_env, "shared secret: environment variable")->type_name("VAR");
    auto *authenticator = app.add_option("--authenticator", opt.authenticator_hex,
                                         "request authenticator (32 hex digits) of the one-time password")
                              ->type_name("HEX");
    app.add_option("--challenge-text", opt.challenge_text, "challenge text of the challenge login (9 characters)")
        ->type_name("TEXT");
    app.add_flag("--refuse-login", opt.refuse_login, "refuse every login");
    app.add_option("--refuse-rule", opt.refuse_rules, "refuse rule N the first time, or always with N:always")
        ->type_name("N[:always]");
    app.add_flag("--refuse-sync", opt.refuse_sync, "refuse filter-sync");
    app.add_option("--close-after", opt.close_after, "close a connection after serving N messages")
        ->type_name("N")
        ->check(CLI::PositiveNumber);
    app.add_option("--delay", opt.delay_ms, "delay every reply by D milliseconds")
        ->type_name("D")
        ->check(CLI::Range(0, 3600000));
    app.add_flag("--no-reply", opt.never_reply, "read messages but never reply");
    app.add_option("--reply-length", opt.reply_length,
                   "after the login, every reply's length field is L: 0 or with the top bit set, no payload; "
                   "otherwise L bytes, the status first")
        ->type_name("L")
        ->check(CLI::Range(0, 0xffff));
    // The option can lower the limit but not raise it above the built-in one.
    app.add_option("--max-rules", opt.max_rules, "rules one connection may hold unsynchronised (default 100000)")
        ->type_name("N")
        ->check(CLI::Range(1L, static_cast<long>(KRSIM_MAX_RULES)));
    // The upper bound also keeps the conversion to milliseconds within an int: 86400 * 1000 is
    // 86400000.
    app.add_option("--timeout", opt.timeout_seconds,
                   "seconds to wait for the next message (and, with --daemon, for the reply and the connection)")
        ->type_name("S")
        ->check(CLI::Range(1, 86400));
    auto *daemon = app.add_option("--daemon", opt.daemon, "act as the access server towards orvand at HOST:PORT")
                       ->type_name("HOST:PORT");
    auto *load = app.add_option("--load", opt.load, "with --daemon: the filter to ask for")->type_name("FILTER");
    auto *id = app.add_option("--id", opt.id, "with --daemon: the request id (default random)")
                   ->type_name("N")
                   ->check(CLI::Range(0, 255));
    // Together these exclusions leave at most one of the four sources, so further down a password
    // and a secret are never both present.
    password_file->excludes(password_env);
    secret_file->excludes(secret_env);
    password_file->excludes(secret_file)->excludes(secret_env);
    password_env->excludes(secret_file)->excludes(secret_env);
    // Needed in both directions, so that neither --daemon nor --load is accepted alone.
    daemon->needs(load);
    load->needs(daemon);
    id->needs(daemon);
    // With --daemon the authenticator is drawn at random for the request, so a given one would
    // have no use.
    authenticator->excludes(daemon);
    try {
        app.parse(argc, argv);
    } catch (const CLI::ParseError &e) {
        // --help also arrives as an exception, with result 0. The library's other codes all become
        // the set-up status, since they could be taken for one of the statuses 2 to 6.
        return app.exit(e) == 0 ? 0 : EXIT_SETUP;
    }
    // A write to a connection the peer has closed would otherwise kill the process. Now it fails
    // with an error, which serve reports as the peer being gone.
    signal(SIGPIPE, SIG_IGN);

    const bool access_server = !opt.daemon.empty();
    std::string error;
    state_files files;
    files.profile_path = opt.profile;
    files.filters_path = opt.write_filters;
    filter_table installed;
    settings_profile settings;
    table_profile tables;
    if (!opt.profile.empty()) {
        if (!load_profile(opt.profile, files.profile, error))
            return fail(error);
        const auto &p = files.profile;
        // The count tells whether the option was given, which the value cannot: an address equal
        // to the default may have been typed. The command line goes before the profile, and the
        // profile before the default.
        if (app.count("--address") == 0 && p.contains("address") && p["address"].is_string())
            opt.address = p["address"].get<std::string>();
        if (app.count("--port") == 0 && p.contains("port")) {
            // Read at full width: a narrower read would take 4294968939 for 1643.
            if (!p["port"].is_number_unsigned() || p["port"].get<uint64_t>() == 0 || p["port"].get<uint64_t>() > 65535)
                return fail(opt.profile + ": \"port\" is not a port number");
            opt.port = static_cast<uint16_t>(p["port"].get<uint64_t>());
        }
        if (p.contains("filters") && !filters_from_json(p["filters"], installed, error))
            return fail(opt.profile + ": " + error);
        // The whole profile is checked before the socket is opened, so a faulty key stops the
        // start and does not first show when a client asks for it.
        if (!tables_from_profile(p, tables, error) || !check_filter_table_profile(p, error) ||
            !check_items_profile(p, error) || !settings_from_profile(p, settings, error))
            return fail(opt.profile + ": " + error);
    }
    in_addr address{};
    // Runs after the profile was read, so it checks an address from there as well. Host names are
    // not resolved.
    if (inet_pton(AF_INET, opt.address.c_str(), &address) != 1)
        return fail("--address takes a dotted quad, not \"" + opt.address + "\"");
    // Set after options and profile are merged, because save writes these values back.
    files.address = opt.address;
    files.port = opt.port;
    if (!opt.challenge_text.empty() && kr_set_challenge_text(opt.challenge_text.c_str()) != 0)
        return fail("--challenge-text takes exactly " + std::to_string(KR_CHALLENGE_TEXT_LENGTH) + " characters");

    device_config config;
    config.refuse_login = opt.refuse_login;
    config.refuse_sync = opt.refuse_sync;
    config.never_reply = opt.never_reply;
    config.close_after = opt.close_after;
    config.delay_ms = opt.delay_ms;
    config.reply_length = opt.reply_length;
    // The option's range, 1 to KRSIM_MAX_RULES, keeps the conversion from ever seeing a negative
    // value.
    config.max_rules = static_cast<size_t>(opt.max_rules);
    config.timeout_ms = opt.timeout_seconds * 1000;
    config.settings = std::move(settings);
    config.tables = std::move(tables);
    // Copied, not moved: save still needs the document in files. The device answers from its own
    // copy, which the changes made by save do not touch.
    config.profile = files.profile;
    for (const auto &text : opt.refuse_rules) {
        rule_fault fault;
        if (!parse_rule_fault(text, fault))
            return fail("--refuse-rule takes N or N:always, not \"" + text + "\"");
        config.refuse_rules.push_back(fault);
    }

    secret_text secret;
    bool have_secret = !opt.secret_file.empty() || !opt.secret_env.empty();
    if (have_secret) {
        bool ok = !opt.secret_file.empty() ? read_secret_file(opt.secret_file, secret, error)
                                           : read_secret_env(opt.secret_env, secret, error);
        if (!ok)
            return fail(error);
        if (secret.size() > MAX_SECRET_LENGTH)
            return fail("a shared secret has at most " + std::to_string(MAX_SECRET_LENGTH) + " characters");
    }
    // Settles where the expected password comes from. With --daemon it is derived later from the
    // secret and a fresh authenticator; a device takes either a fixed one or one derived here.
    // Without any of them the program does not start.
    if (access_server) {
        if (!have_secret)
            return fail("--daemon needs the shared secret: --secret-file or --secret-env");
        if (!opt.password_file.empty() || !opt.password_env.empty())
            return fail("--daemon checks the one-time password; --password-file and --password-env do not apply");
    } else if (!opt.password_file.empty() || !opt.password_env.empty()) {
        bool ok = !opt.password_file.empty()
                      ? read_secret_file(opt.password_file, config.password, error, "password file")
                      : read_secret_env(opt.password_env, config.password, error);
        if (!ok)
            return fail(error);
    } else if (have_secret) {
        // The same derivation as in run_access_server, with the authenticator of an earlier
        // request given on the command line. It is done once, so the password holds for every
        // connection of this run.
        uint8_t auth[AUTHENTICATOR_LENGTH];
        if (!parse_authenticator(opt.authenticator_hex, auth))
            return fail("the one-time password needs --authenticator with 32 hex digits");
        char password[KR_PASSWORD_LENGTH + 1];
        kr_login_password(secret.c_str(), auth, password);
        config.password.assign(password, KR_PASSWORD_LENGTH);
        explicit_bzero(password, sizeof password);
    } else {
        return fail("no login password: give --password-file, --password-env, or the shared secret "
                    "(--secret-file, --secret-env) with --authenticator");
    }

    unique_fd listener;
    // Listening starts before the info-request is sent, so a daemon that connects right after its
    // reply finds the port open and waits in the queue until the password is set.
    if (!tcp_listen(address, opt.port, listener, error))
        return fail(error);
    say("krsim: listening on %s:%u", opt.address.c_str(), opt.port);

    // The hook keeps a reference to files, which is declared earlier in main and so outlives the
    // device. config and installed are moved from here and must not be read afterwards.
    device dev(std::move(config), std::move(installed), [&files](const filter_table &filters) { files.save(filters); });
    if (access_server)
        return run_access_server(dev, listener.get(), address, opt, secret);
    run_device(dev, listener.get());
}
