// Connection: address forms, the local port, retries of a refused connection.
#include "fixed_resolver.h"
#include "kr/connect.h"
#include "kr/dotted_quad.h"
#include "kr/error.h"
#include "kr/message.h"
#include "kr/password.h"
#include "kr_fixture.h"
#include "loopback.h"
#include "scripted_device.h"
#include "wait_until.h"

#include <algorithm>
#include <arpa/inet.h>
#include <cerrno>
#include <cstring>
#include <gtest/gtest.h>
#include <memory>
#include <netinet/in.h>
#include <sys/resource.h>
#include <sys/socket.h>
#include <unistd.h>
#include <vector>

namespace {
// A TCP socket bound to INADDR_ANY:port the way the library binds, or -1 when the port is taken.
int bind_any(int port)
{
    int fd = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_in sin{};
    sin.sin_family = AF_INET;
    sin.sin_addr.s_addr = htonl(INADDR_ANY);
    sin.sin_port = htons(static_cast<uint16_t>(port));
    if (bind(fd, reinterpret_cast<sockaddr *>(&sin), sizeof sin) != 0) {
        close(fd);
        return -1;
    }
    return fd;
}

bool port_free(int port)
{
    int fd = bind_any(port);
    if (fd < 0)
        return false;
    close(fd);
    return true;
}

int lowest_free_port(int from)
{
    for (int port = from; port <= KR_LAST_LOCAL_PORT; ++port)
        if (port_free(port))
            return port;
    return -1;
}

int local_port(int fd)
{
    sockaddr_in sin{};
    socklen_t len = sizeof sin;
    getsockname(fd, reinterpret_cast<sockaddr *>(&sin), &len);
    return ntohs(sin.sin_port);
}

kr_timing quick_timing()
{
    kr_timing timing;
    timing.reply_wait_ms = 5000;
    timing.connect_pause_ms = 7;
    return timing;
}

// Counts the pauses after refused tries; may start a device on the n-th one.
int pauses = 0;
int pause_argument = 0;
int start_device_at_pause = 0;
uint32_t device_addr = 0;
std::unique_ptr<scripted_device> late_device;

void counting_pause(int pause_ms)
{
    ++pauses;
    pause_argument = pause_ms;
    if (pauses == start_device_at_pause)
        late_device = std::make_unique<scripted_device>(device_addr);
}

void reset_pause_count(int start_at = 0, uint32_t addr = 0)
{
    pauses = 0;
    pause_argument = 0;
    start_device_at_pause = start_at;
    device_addr = addr;
    late_device.reset();
}
} // namespace

TEST(connect_test, dotted_quad_shape_and_conversion)
{
    struct row {
        const char *text;
        int shape;
        uint32_t addr;
    };
    const row rows[] = {
        {"192.168.1.20", 0, 0xc0a80114},
        {"10.1.2.3", 0, 0x0a010203},
        {"01.002.3.4", 0, 0x01020304},
        {"255.255.255.255", 0, 0xffffffff},
        {"1.2.3.4.5", -1, 0x01020304},
        {"1.2.3.4 trailing words", 0, 0},
        {"256.1.1.1", 0, 0},
        {"1..2.3", 0, 0},
        {"...", 0, 0},
        {"1.2.3", -1, 0},
        {"a1.2.3.4", -1, 0},
        {"1234.1.1.1", -1, 0},
        {"1.2.3.4x", -1, 0},
        {"", -1, 0},
    };
    for (const auto &r : rows) {
        SCOPED_TRACE(r.text);
        EXPECT_EQ(kr_is_dotted_quad(r.text), r.shape);
        EXPECT_EQ(kr_dotted_to_addr(r.text), r.addr);
    }
    EXPECT_EQ(kr_is_dotted_quad(nullptr), -1);
    EXPECT_EQ(kr_dotted_to_addr(nullptr), 0u);
}

TEST(connect_test, unknown_or_malformed_host_fails_at_once_with_its_own_code)
{
    timing_override timing(quick_timing());
    kr_timing_settings().connect_pause = counting_pause;
    reset_pause_count();
    // A name the resolver does not know is an unknown host; a dotted quad that converts to nothing
    // (it would otherwise reach this host itself) and an empty text are invalid host names.
    const struct {
        const char *host;
        int code;
        const char *text;
    } rows[] = {
        {"no-such-access-server.invalid", KR_EUNKNOWNHOST, "Unknown Host"},
        {"300.1.1.1", KR_EBADHOSTNAME, "Invalid Hostname"},
        {"1..2.3", KR_EBADHOSTNAME, "Invalid Hostname"},
        {"0.0.0.0", KR_EBADHOSTNAME, "Invalid Hostname"},
        {"1.2.3.4 x", KR_EBADHOSTNAME, "Invalid Hostname"},
        {"", KR_EBADHOSTNAME, "Invalid Hostname"},
    };
    for (const auto &r : rows) {
        SCOPED_TRACE(r.host);
        kr_set_error(0);
        EXPECT_EQ(kr_connect(r.host), -1);
        EXPECT_EQ(kr_get_error(), r.code);
        EXPECT_STREQ(kr_strerror(), r.text);
        EXPECT_EQ(kr_is_temporary(r.code), 0);
    }
    kr::session_owner s;
    EXPECT_EQ(kr_open("no-such-access-server.invalid", "pw", s.get()), -1);
    EXPECT_EQ(kr_get_error(), KR_EUNKNOWNHOST);
    EXPECT_EQ(kr_session_error(s.get()), KR_EUNKNOWNHOST);
    EXPECT_EQ(kr_session_cause(s.get()), KR_EUNKNOWNHOST);
    EXPECT_EQ(s->fd, -1);
    EXPECT_EQ(pauses, 0);
}

TEST(connect_test, host_name_is_resolved)
{
    // The name leads to this test's own device through the resolver seam: no hosts file, no DNS,
    // and nothing else that listens on port 1643 can answer in its place.
    scripted_device dev(unique_loopback_addr());
    fixed_resolver names({{"access-server.test", dev.addr()}});
    kr_set_error(KR_EDENIED);
    int fd = kr_connect_once("access-server.test");
    ASSERT_GE(fd, 0) << kr_strerror();
    EXPECT_EQ(kr_get_error(), KR_OK);
    sockaddr_in peer{};
    socklen_t length = sizeof peer;
    ASSERT_EQ(getpeername(fd, reinterpret_cast<sockaddr *>(&peer), &length), 0);
    close(fd);
    EXPECT_EQ(ntohl(peer.sin_addr.s_addr), dev.addr());
    EXPECT_EQ(ntohs(peer.sin_port), KR_PORT);
    EXPECT_TRUE(wait_until([&] { return dev.connections() == 1; }, std::chrono::seconds(10)));
    EXPECT_EQ(names.lookups(), 1);

    // A name the resolver does not know is an unknown host, asked once, never retried.
    timing_override timing(quick_timing());
    kr_timing_settings().connect_pause = counting_pause;
    reset_pause_count();
    EXPECT_EQ(kr_connect("other-server.test"), -1);
    EXPECT_EQ(kr_get_error(), KR_EUNKNOWNHOST);
    EXPECT_EQ(names.lookups(), 2);
    EXPECT_EQ(pauses, 0);
    // A dotted quad is no name: the resolver is not asked.
    fd = kr_connect_once(dotted(dev.addr()).c_str());
    ASSERT_GE(fd, 0) << kr_strerror();
    close(fd);
    EXPECT_EQ(names.lookups(), 2);
}

TEST(connect_test, local_port_is_the_lowest_free_one_from_1025)
{
    scripted_device dev(unique_loopback_addr());
    std::string host = dotted(dev.addr());
    // Parallel tests take and release low ports all the time, so a single observation may be
    // spoilt; one in which the port found free just before is the one chosen settles it.
    auto observe = [&](int expected) {
        int fd = kr_connect_once(host.c_str());
        EXPECT_GE(fd, 0) << kr_strerror();
        if (fd < 0)
            return false;
        int chosen = local_port(fd);
        close(fd);
        EXPECT_GE(chosen, KR_FIRST_LOCAL_PORT);
        EXPECT_LE(chosen, KR_LAST_LOCAL_PORT);
        return chosen == expected;
    };
    bool unheld_seen = false, held_seen = false;
    for (int attempt = 0; attempt < 20 && !unheld_seen; ++attempt)
        unheld_seen = observe(lowest_free_port(KR_FIRST_LOCAL_PORT));
    for (int attempt = 0; attempt < 20 && !held_seen; ++attempt) {
        // Holding the lowest free port makes the next free one the choice.
        int held = bind_any(lowest_free_port(KR_FIRST_LOCAL_PORT));
        if (held < 0)
            continue;
        held_seen = observe(lowest_free_port(local_port(held) + 1));
        close(held);
    }
    EXPECT_TRUE(unheld_seen);
    EXPECT_TRUE(held_seen);
}

TEST(connect_test, refused_connection_is_tried_again_and_gives_the_system_code)
{
    for (int tries : {11, 3, 1}) {
        SCOPED_TRACE(tries);
        kr_timing timing = quick_timing();
        timing.connect_tries = tries;
        timing.connect_pause = counting_pause;
        timing_override set(timing);
        reset_pause_count();
        std::string host = dotted(unique_loopback_addr()); // nothing listens there
        EXPECT_EQ(kr_connect(host.c_str()), -1);
        // The pause after the last refusal is taken too.
        EXPECT_EQ(pauses, tries);
        EXPECT_EQ(pause_argument, 7);
        EXPECT_EQ(kr_get_error(), KR_SYSERR | ECONNREFUSED);
        kr::session_owner s;
        reset_pause_count();
        EXPECT_EQ(kr_open(host.c_str(), "pw", s.get()), -1);
        EXPECT_EQ(kr_get_error(), KR_SYSERR | ECONNREFUSED);
        EXPECT_STREQ(kr_strerror(), strerror(ECONNREFUSED));
        EXPECT_EQ(pauses, tries);
    }
}

TEST(connect_test, default_tries_and_pause_are_the_documented_ones)
{
    const kr_timing defaults;
    EXPECT_EQ(defaults.connect_tries, 11);
    EXPECT_EQ(defaults.connect_pause_ms, 2000);
    EXPECT_EQ(defaults.reply_wait_ms, 120000);
    EXPECT_EQ(defaults.connect_pause, nullptr);
}

TEST(connect_test, refused_tries_end_when_the_access_server_comes_up)
{
    kr_timing timing = quick_timing();
    timing.connect_pause = counting_pause;
    timing_override set(timing);
    uint32_t addr = unique_loopback_addr();
    reset_pause_count(4, addr);
    int fd = kr_connect(dotted(addr).c_str());
    EXPECT_GE(fd, 0) << kr_strerror();
    EXPECT_EQ(pauses, 4);
    ASSERT_TRUE(late_device);
    close(fd);
    late_device.reset();
}

TEST(connect_test, sleeps_between_tries_without_a_pause_hook)
{
    kr_timing timing = quick_timing();
    timing.connect_tries = 2;
    timing.connect_pause_ms = 20;
    timing_override set(timing);
    EXPECT_EQ(kr_connect(dotted(unique_loopback_addr()).c_str()), -1);
    EXPECT_EQ(kr_get_error(), KR_SYSERR | ECONNREFUSED);
}

TEST(connect_test, open_logs_in_and_clears_the_port_table)
{
    timing_override timing(quick_timing());
    scripted_device dev(unique_loopback_addr());
    dev.add(device_step::expect_text(KR_MSG_LOGIN, "one-time-pw").status("s"));
    kr::session_owner s;
    s->options = KR_PLAIN_LOGIN;
    kr_port table[2];
    s->ports = table;
    kr_set_error(KR_EDENIED);
    ASSERT_EQ(kr_open(dotted(dev.addr()).c_str(), "one-time-pw", s.get()), 0);
    EXPECT_GE(s->fd, 0);
    EXPECT_EQ(s->ports, nullptr);
    EXPECT_EQ(kr_get_error(), 0);
    EXPECT_EQ(dev.failures(), std::vector<std::string>{});
    ASSERT_EQ(dev.frames().size(), 1u);
    EXPECT_EQ(dev.frames()[0].peer_port, local_port(s->fd));
}

TEST(connect_test, failed_login_reads_as_denied_and_keeps_its_cause)
{
    // kr_errno is KR_EDENIED for every failure of the login step; the cause tells a refused
    // password from an exchange that broke, which a caller may try again.
    struct row {
        const char *what;
        uint32_t options;
        std::vector<device_step> steps;
        std::vector<int> causes; // any of them
    };
    const int wait_ms = 300;
    const row rows[] = {
        {"refused password", KR_PLAIN_LOGIN, {device_step::expect(KR_MSG_LOGIN).refuse()}, {KR_EDENIED}},
        {"refused challenge answer",
         0,
         {device_step::expect(KR_MSG_CHALLENGE).status("s" + std::string(KR_CHALLENGE_LENGTH, 'c')),
          device_step::expect(KR_MSG_RESPONSE).refuse()},
         {KR_EDENIED}},
        // A device that closes or resets the connection before its reply refuses no password but
        // logs nobody in: the login fails without the password going out after the challenge.
        {"reset after the challenge request", 0, {device_step::expect(KR_MSG_CHALLENGE).reset()}, {KR_ECLOSED}},
        {"closed after the challenge request", 0, {device_step::expect(KR_MSG_CHALLENGE).close()}, {KR_ECLOSED}},
        {"closed before the login reply", KR_PLAIN_LOGIN, {device_step::expect(KR_MSG_LOGIN).close()}, {KR_ECLOSED}},
        {"closed before the answer's reply",
         0,
         {device_step::expect(KR_MSG_CHALLENGE).status("s" + std::string(KR_CHALLENGE_LENGTH, 'c')),
          device_step::expect(KR_MSG_RESPONSE).close()},
         {KR_ECLOSED}},
        // With the clear text forbidden, neither a missing challenge nor the plain login lets the
        // password out.
        {"no challenge, clear text forbidden",
         KR_NO_CLEAR_TEXT,
         {device_step::expect(KR_MSG_CHALLENGE)},
         {KR_ECLEARTEXT}},
        {"refused challenge, clear text forbidden",
         KR_NO_CLEAR_TEXT,
         {device_step::expect(KR_MSG_CHALLENGE).refuse()},
         {KR_ECLEARTEXT}},
        {"plain login, clear text forbidden", KR_PLAIN_LOGIN | KR_NO_CLEAR_TEXT, {}, {KR_ECLEARTEXT}},
        {"reply too large for the buffer",
         KR_PLAIN_LOGIN,
         {device_step::expect(KR_MSG_LOGIN).frame(KR_MSG_LOGIN, bytes(KR_MSGBUF_PAYLOAD + 1, 's'))},
         {kr_system_error(EMSGSIZE)}},
        // A challenge that never comes makes the login go on with the password, which the
        // access server then refuses.
        {"no challenge, then refused",
         0,
         {device_step::expect(KR_MSG_CHALLENGE), device_step::expect(KR_MSG_LOGIN).refuse()},
         {KR_EDENIED}},
    };
    kr_timing timing = quick_timing();
    timing.reply_wait_ms = wait_ms;
    timing_override quick(timing);
    for (const auto &r : rows) {
        SCOPED_TRACE(r.what);
        scripted_device dev(unique_loopback_addr());
        for (const auto &step : r.steps)
            dev.add(step);
        kr::session_owner s;
        s->options = r.options;
        EXPECT_EQ(kr_open(dotted(dev.addr()).c_str(), "pw", s.get()), -1);
        EXPECT_EQ(kr_get_error(), KR_EDENIED);
        EXPECT_STREQ(kr_strerror(), "Request Denied");
        EXPECT_NE(std::find(r.causes.begin(), r.causes.end(), kr_get_cause()), r.causes.end())
            << "cause " << kr_get_cause() << ": " << kr_error_text(kr_get_cause());
        EXPECT_EQ(kr_session_error(s.get()), KR_EDENIED);
        EXPECT_EQ(kr_session_cause(s.get()), kr_get_cause());
        EXPECT_EQ(dev.failures(), std::vector<std::string>{});
        // Only the script's messages went out: no password after a closed connection or a
        // forbidden fallback.
        EXPECT_EQ(dev.frames().size(), r.steps.size());
    }
}

TEST(connect_test, no_socket_gives_the_system_code)
{
    // With the descriptor limit at the lowest free descriptor, socket() fails.
    rlimit saved{};
    ASSERT_EQ(getrlimit(RLIMIT_NOFILE, &saved), 0);
    int lowest = dup(0);
    ASSERT_GE(lowest, 0);
    close(lowest);
    rlimit tight = saved;
    tight.rlim_cur = static_cast<rlim_t>(lowest);
    ASSERT_EQ(setrlimit(RLIMIT_NOFILE, &tight), 0);
    int fd = kr_connect(dotted(unique_loopback_addr()).c_str());
    int error = kr_get_error();
    setrlimit(RLIMIT_NOFILE, &saved);
    EXPECT_EQ(fd, -1);
    EXPECT_EQ(error, kr_system_error(EMFILE));
    EXPECT_STREQ(kr_strerror(), strerror(EMFILE));
}

TEST(connect_test, session_settings_choose_the_port_the_local_address_and_the_local_port)
{
    // The device listens on a port of its own; the session connects from a local address of its
    // own, and lets the kernel choose the local port.
    const uint16_t port = 20000 + static_cast<uint16_t>(getpid() % 20000);
    scripted_device dev(unique_loopback_addr(), port);
    dev.add(device_step::expect_text(KR_MSG_LOGIN, "pw").status("s"));
    const uint32_t local = unique_loopback_addr();
    kr::session_owner s;
    EXPECT_EQ(kr_session_device_port(s.get()), KR_PORT);
    ASSERT_EQ(kr_session_set_device_port(s.get(), port), 0);
    ASSERT_EQ(kr_session_set_local_address(s.get(), dotted(local).c_str()), 0);
    ASSERT_EQ(kr_session_set_local_port_rule(s.get(), KR_LOCAL_PORT_KERNEL), 0);
    ASSERT_EQ(kr_session_set_tries(s.get(), 1, 0, 1), 0);
    kr_session_set_options(s.get(), KR_PLAIN_LOGIN);
    ASSERT_EQ(kr_open(dotted(dev.addr()).c_str(), "pw", s.get()), 0) << kr_strerror();
    sockaddr_in me{};
    socklen_t length = sizeof me;
    ASSERT_EQ(getsockname(s->fd, reinterpret_cast<sockaddr *>(&me), &length), 0);
    EXPECT_EQ(ntohl(me.sin_addr.s_addr), local);
    // The kernel's ports lie above the search's range start and are not searched for: the search
    // would have taken the lowest free one.
    int ephemeral_low = 0, ephemeral_high = 0;
    FILE *range = fopen("/proc/sys/net/ipv4/ip_local_port_range", "r");
    ASSERT_NE(range, nullptr);
    ASSERT_EQ(fscanf(range, "%d %d", &ephemeral_low, &ephemeral_high), 2);
    fclose(range);
    EXPECT_GE(local_port(s->fd), ephemeral_low);
    EXPECT_LE(local_port(s->fd), ephemeral_high);
    EXPECT_EQ(dev.failures(), std::vector<std::string>{});

    // Values out of range are refused and change nothing.
    const struct {
        const char *what;
        int result;
    } refused[] = {
        {"port", kr_session_set_device_port(s.get(), 65536)},
        {"negative port", kr_session_set_device_port(s.get(), -1)},
        {"rule", kr_session_set_local_port_rule(s.get(), 2)},
        {"no tries", kr_session_set_tries(s.get(), 0, 0, 0)},
        {"negative pause", kr_session_set_tries(s.get(), 1, -1, 0)},
        {"reply wait", kr_session_set_reply_wait(s.get(), 0)},
    };
    for (const auto &r : refused) {
        SCOPED_TRACE(r.what);
        EXPECT_EQ(r.result, -1);
    }
    EXPECT_EQ(kr_session_error(s.get()), kr_system_error(EINVAL));
    EXPECT_EQ(kr_session_set_local_address(s.get(), "10.1.2"), -1);
    EXPECT_EQ(kr_session_error(s.get()), KR_EBADHOSTNAME);
    EXPECT_EQ(kr_session_device_port(s.get()), port);
    EXPECT_EQ(kr_session_timing(s.get())->connect_tries, 1);
    // kr_session_reset puts every default back: the process's timing among them.
    kr_close(s.get());
    kr_session_reset(s.get());
    EXPECT_EQ(kr_session_device_port(s.get()), KR_PORT);
    EXPECT_EQ(kr_session_timing(s.get()), kr_timing_of_process());
    EXPECT_EQ(s->local_addr, 0u);
    EXPECT_EQ(s->local_port_rule, KR_LOCAL_PORT_SEARCH);
}

TEST(connect_test, session_tries_and_pauses_are_its_own_and_the_last_pause_can_be_skipped)
{
    // The process's settings would pause 11 times; each session counts its own.
    timing_override process(quick_timing());
    const std::string host = dotted(unique_loopback_addr()); // nothing listens there
    const struct {
        int tries;
        int skip_last_pause;
        int pauses;
    } rows[] = {{3, 0, 3}, {3, 1, 2}, {1, 1, 0}, {1, 0, 1}};
    for (const auto &r : rows) {
        SCOPED_TRACE(testing::Message() << r.tries << " tries, skip " << r.skip_last_pause);
        kr::session_owner s;
        kr_timing timing = *kr_session_timing(s.get());
        timing.connect_tries = r.tries;
        timing.skip_last_pause = r.skip_last_pause;
        timing.connect_pause = counting_pause;
        ASSERT_EQ(kr_session_set_timing(s.get(), &timing), 0);
        reset_pause_count();
        EXPECT_EQ(kr_open(host.c_str(), "pw", s.get()), -1);
        EXPECT_EQ(pauses, r.pauses);
        EXPECT_EQ(kr_session_error(s.get()), KR_SYSERR | ECONNREFUSED);
        EXPECT_EQ(kr_is_temporary(kr_session_cause(s.get())), 1);
    }
    // The process's own settings were not touched.
    EXPECT_EQ(kr_timing_settings().connect_tries, quick_timing().connect_tries);
    EXPECT_EQ(kr_timing_settings().connect_pause, nullptr);
}
