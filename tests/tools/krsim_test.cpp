// krsim as the device, with libkr as its client: logins, rules and synchronisation, the fault
// options, frames it must not take, the device profile; and its --daemon part against a stand-in
// daemon on UDP.
#include "kr/commands.h"
#include "kr/connect.h"
#include "kr/error.h"
#include "kr/message.h"
#include "kr/password.h"
#include "kr/session.h"
#include "kr_fixture.h"
#include "krsim_process.h"
#include "loopback.h"
#include "process.h"
#include "temp_dir.h"
#include "udp_peer.h"
#include "wait_until.h"

#include <arpa/inet.h>
#include <cerrno>
#include <cstring>
#include <gtest/gtest.h>
#include <memory>
#include <netinet/in.h>
#include <nlohmann/json.hpp>
#include <poll.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <thread>
#include <unistd.h>

namespace {
// The password has 14 characters, and the first test looks for that count in krsim's output, so a
// password of another length must change that text too. No text printed by krsim may contain it.
constexpr const char *PASSWORD = "open-sesame-42";
// Both ends use this value: krsim reads it from a file, while the tests derive one-time passwords
// and sign daemon replies with it.
constexpr const char *SECRET = "krsim-secret";
// An upper limit, not a pause: a reply that comes sooner ends the wait. Tests that expect a
// missing reply override it with a shorter one, so they need not sit through five seconds.
constexpr int REPLY_WAIT_MS = 5000;

// With a single connection try, a failed connection is reported at once instead of being repeated
// behind the test's back.
kr_timing client_timing(int reply_wait_ms = REPLY_WAIT_MS)
{
    kr_timing timing;
    timing.reply_wait_ms = reply_wait_ms;
    timing.connect_tries = 1;
    timing.connect_pause_ms = 1;
    return timing;
}

// A child ended by a signal gives -1, which cannot be mistaken for a real exit status, since those
// are never negative.
int exit_status(int wait_status) { return WIFEXITED(wait_status) ? WEXITSTATUS(wait_status) : -1; }

// krsim as a device on its own loopback address, by default with a fixed password from a file.
class krsim_device {
  public:
    // With own_args set, only extra reaches krsim: no address and no password file are added. The
    // caller must then supply both through options or a profile, and addr serves only for host(),
    // so it has to agree with them.
    krsim_device(const temp_dir &dir, uint32_t addr, std::vector<std::string> extra = {}, bool own_args = false)
        : addr_(addr)
    {
        std::vector<std::string> args;
        if (!own_args) {
            std::string password_file = dir.write("password", std::string(PASSWORD) + "\n");
            // The file ends in a newline, yet clients log in with PASSWORD alone, so the tests
            // rely on krsim not counting the line end as part of the password.
            args = {"--address", dotted(addr), "--password-file", password_file};
        }
        args.insert(args.end(), extra.begin(), extra.end());
        process_ = start_krsim(args, dir.path());
    }

    // Searches all output since the start, not just what is new. A text that was already printed
    // once matches immediately, so a second occurrence cannot be awaited this way.
    bool wait_for_output(const std::string &text, std::chrono::milliseconds timeout = std::chrono::seconds(10))
    {
        // A krsim that has ended writes nothing more: stop waiting then.
        wait_until([&] { return process_->out().find(text) != std::string::npos || !process_->running(); }, timeout);
        // The wait ends on a match, on the end of the process or on the time-out; searching once
        // more tells these apart, and also finds text written just before krsim ended.
        return process_->out().find(text) != std::string::npos;
    }

    std::string out() const { return process_->out(); }
    std::string host() const { return dotted(addr_); }
    child_process &process() { return *process_; }

  private:
    uint32_t addr_;
    std::unique_ptr<child_process> process_;
};

class krsim_test : public ::testing::Test {
  protected:
    krsim_test() : timing_(client_timing()) { empty_batch(); }

    // Logs in with libkr: plain, or with the challenge when plain is false.
    int open(krsim_device &dev, const char *password = PASSWORD, bool plain = true)
    {
        // Set anew at each call, so one session can switch between the two kinds of login. Tests
        // that open it again call kr_close first.
        session_->options = plain ? KR_PLAIN_LOGIN : 0;
        return kr_open(dev.host().c_str(), password, session_.get());
    }
    // Waits for exactly one status per command, which keeps commands and statuses in step. The
    // result is -1 for a failed send, a refusal or a missing status alike; kr_get_error tells
    // which.
    int command(const std::string &text)
    {
        if (kr_command(session_.get(), text.c_str()) != 0)
            return -1;
        return kr_wait(session_.get(), 1);
    }

    // Members are destroyed in reverse order: the session goes first, then the timing override,
    // and the directory last. A krsim_device is a local of the test body, so it is gone before any
    // of them.
    temp_dir dir_;
    uint32_t addr_ = unique_loopback_addr();
    timing_override timing_;
    kr::session_owner session_;
};

nlohmann::json read_json(const std::string &path) { return nlohmann::json::parse(read_file(path)); }

TEST_F(krsim_test, installs_rules_in_order_at_the_synchronisation)
{
    std::string filters = dir_.file("filters.json");
    krsim_device dev(dir_, addr_, {"--write-filters", filters});
    ASSERT_EQ(open(dev), 0) << kr_strerror();
    // Numbers decide the order, not arrival; a carriage return and blanks stay in the rule.
    EXPECT_EQ(command("set filter office 2 deny all\r"), 0);
    EXPECT_EQ(command("set filter office 1 permit  a "), 0);
    EXPECT_EQ(command("set filter other 1 permit b"), 0);
    EXPECT_EQ(command("show version"), 0);
    EXPECT_FALSE(file_exists(filters)) << "nothing is installed before filter-sync";
    EXPECT_EQ(command("filter-sync office"), 0);
    // The client's status and krsim's own output reach the test by separate ways, so the file is
    // read only once krsim has reported the installation.
    ASSERT_TRUE(dev.wait_for_output("filter office installed with 2 rules"));
    nlohmann::json installed = read_json(filters);
    // Rule 2 was sent first but stands second. The filter \"other\" is absent although its rule
    // was accepted, because only \"office\" was synchronised.
    EXPECT_EQ(installed, nlohmann::json::parse(R"({"office": ["permit  a ", "deny all\r"]})"));
    // What was received is shown as it came, one line per message, the password never.
    std::string out = dev.out();
    EXPECT_NE(out.find("login, password of 14 characters: accepted"), std::string::npos) << out;
    // The carriage return, decimal 13, is shown as the octal escape \\015, so it cannot break up
    // the line of output.
    EXPECT_NE(out.find("command \"set filter office 2 deny all\\015\": accepted"), std::string::npos) << out;
    EXPECT_NE(out.find("command \"show version\": accepted"), std::string::npos) << out;
    EXPECT_EQ(out.find(PASSWORD), std::string::npos) << out;
}

// The rules of filter name as the device installed them, from its --write-filters file.
std::vector<std::string> installed_rules(const std::string &filters_file, const std::string &name)
{
    // A name that is not in the file gives an empty list. This works for text rules only: a rule
    // that is not UTF-8 is stored as an object with a \"hex\" key, and get<std::string> would
    // throw on it.
    nlohmann::json filters = read_json(filters_file);
    std::vector<std::string> rules;
    if (filters.contains(name))
        for (const auto &rule : filters[name])
            rules.push_back(rule.get<std::string>());
    return rules;
}

// Counts from 1 up to and including count, and must build the same text as the sending thread
// does: for \"north\" and 2 it gives \"permit north 1\" and \"permit north 2\".
std::vector<std::string> numbered_rules(const std::string &tag, int count)
{
    std::vector<std::string> rules;
    for (int n = 1; n <= count; ++n)
        rules.push_back("permit " + tag + " " + std::to_string(n));
    return rules;
}

TEST(krsim_sessions, two_threads_each_with_its_own_session_never_mix_their_commands)
{
    // Each thread queues its rules ten at a time and waits for their statuses: with one batch or
    // one message buffer for the process, frames and statuses of one session would reach the other.
    constexpr int RULES = 2000;
    // RULES must be a multiple of this. The inner loop always queues a full batch, so with 2005
    // rules it would go on to number 2010.
    constexpr int BATCH = 10;
    struct side {
        std::string name;
        temp_dir dir;
        std::string filters;
        std::unique_ptr<krsim_device> device;
        int accepted = 0;
        // Neither success nor the usual failure value -1, so a thread that returned early because
        // its login failed can be told from one whose synchronisation was refused.
        int synced = -2;
    };
    side sides[2];
    sides[0].name = "north";
    sides[1].name = "south";
    for (side &d : sides) {
        d.filters = d.dir.file("filters.json");
        d.device = std::make_unique<krsim_device>(d.dir, unique_loopback_addr(),
                                                  std::vector<std::string>{"--write-filters", d.filters});
    }
    // Runs in the threads, so it makes no test assertions: it records its results in its own side,
    // and the main thread reads them after the joins. The timing is set on the session itself, not
    // through an override.
    auto run = [](side &d) {
        kr::session_owner session;
        kr_session_set_tries(session.get(), 1, 0, 1);
        kr_session_set_reply_wait(session.get(), REPLY_WAIT_MS);
        kr_session_set_options(session.get(), KR_PLAIN_LOGIN);
        if (kr_open(d.device->host().c_str(), PASSWORD, session.get()) != 0)
            return;
        for (int n = 1; n <= RULES; n += BATCH) {
            // The queueing results are not checked here. A rule that never got into the batch
            // leaves a status missing, so the wait below fails and the count falls short.
            for (int k = n; k < n + BATCH; ++k)
                kr_queue_set_filter(session.get(), d.name.c_str(), k,
                                    ("permit " + d.name + " " + std::to_string(k)).c_str());
            // Counts whole batches: one refused rule among the 2000 leaves accepted at 1990, not
            // 1999.
            if (kr_wait(session.get(), BATCH) == 0)
                d.accepted += BATCH;
        }
        d.synced = kr_filter_sync(session.get(), d.name.c_str(), nullptr);
    };
    // std::thread copies its arguments unless told otherwise. A side cannot be copied, as it owns
    // its device through a unique_ptr, and the results must land in the original.
    std::thread first(run, std::ref(sides[0]));
    std::thread second(run, std::ref(sides[1]));
    first.join();
    second.join();
    for (side &d : sides) {
        SCOPED_TRACE(d.name);
        EXPECT_EQ(d.accepted, RULES);
        EXPECT_EQ(d.synced, 0);
        ASSERT_TRUE(d.device->wait_for_output("installed with"));
        // Every rule on its own device, in order, and nothing of the other thread's.
        EXPECT_EQ(installed_rules(d.filters, d.name), numbered_rules(d.name, RULES));
        // A rule sent to the wrong device would bring the other side's filter name with it and
        // make a second key here.
        EXPECT_EQ(read_json(d.filters).size(), 1u) << read_file(d.filters);
    }
}

TEST(krsim_sessions, sessions_used_in_turn_by_one_thread_keep_their_own_batch_and_codes)
{
    timing_override timing(client_timing(2000));
    temp_dir dir_a, dir_b;
    std::string filters_a = dir_a.file("filters.json"), filters_b = dir_b.file("filters.json");
    krsim_device dev_a(dir_a, unique_loopback_addr(), {"--write-filters", filters_a});
    krsim_device dev_b(dir_b, unique_loopback_addr(), {"--write-filters", filters_b});
    kr::session_owner a, b, closed;
    a->options = KR_PLAIN_LOGIN;
    b->options = KR_PLAIN_LOGIN;
    ASSERT_EQ(kr_open(dev_a.host().c_str(), PASSWORD, a.get()), 0);
    ASSERT_EQ(kr_open(dev_b.host().c_str(), PASSWORD, b.get()), 0);
    // A's rule waits in A's batch while B sends and reads its own command.
    ASSERT_EQ(kr_queue_set_filter(a.get(), "fa", 1, "permit a"), 0);
    const size_t payload = strlen("set filter fa 1 permit a") + 1; // with its NUL, and a pad byte when odd
    // The text has 24 characters, so 25 bytes with the NUL and 26 with the pad byte, plus the
    // header.
    const size_t queued = KR_HEADER_LENGTH + payload + payload % 2;
    EXPECT_EQ(kr_session_batch_length(a.get()), queued);
    // This call sends the rule and reads its status in one go, which is why b's batch is empty
    // afterwards while a's still holds its queued frame.
    EXPECT_EQ(kr_set_filter(b.get(), "fb", 1, "permit b", nullptr), 0);
    EXPECT_EQ(kr_session_batch_length(a.get()), queued);
    EXPECT_EQ(kr_session_batch_length(b.get()), 0u);
    EXPECT_EQ(kr_wait(a.get(), 1), 0) << kr_strerror(); // its status comes, from its own device
    // The codes: each session keeps its own, and the thread's are those of the session used last.
    EXPECT_EQ(kr_run_command(closed.get(), "show", nullptr), -1);
    EXPECT_EQ(kr_get_error(), KR_ENOCONN);
    EXPECT_EQ(kr_nop(a.get()), 0);
    EXPECT_EQ(kr_get_error(), KR_OK);
    // The successful kr_nop on a reset the thread's code but must not touch this session's own.
    EXPECT_EQ(kr_session_error(closed.get()), KR_ENOCONN);
    EXPECT_EQ(kr_msgbuf(), kr_session_msgbuf(a.get()));
    EXPECT_EQ(kr_filter_sync(b.get(), "fb", nullptr), 0);
    EXPECT_EQ(kr_msgbuf(), kr_session_msgbuf(b.get()));
    EXPECT_EQ(kr_filter_sync(a.get(), "fa", nullptr), 0);
    ASSERT_TRUE(dev_a.wait_for_output("installed with"));
    ASSERT_TRUE(dev_b.wait_for_output("installed with"));
    EXPECT_EQ(read_json(filters_a), nlohmann::json::parse(R"({"fa": ["permit a"]})"));
    EXPECT_EQ(read_json(filters_b), nlohmann::json::parse(R"({"fb": ["permit b"]})"));
}

TEST_F(krsim_test, refuses_malformed_rules_and_everything_before_login)
{
    krsim_device dev(dir_, addr_);
    // A connection without login: a command is refused, then the login still works.
    session_->fd = kr_connect(dev.host().c_str());
    ASSERT_GE(session_->fd, 0);
    EXPECT_EQ(command("set filter office 1 permit a"), -1);
    EXPECT_EQ(kr_login(session_.get(), PASSWORD), 0);
    // In turn: no number, a number that is not one, number 0, no rule text, an empty filter name,
    // a synchronisation without a name, and one with two names. Each is refused on the same
    // connection, which stays usable.
    for (const char *text : {"set filter office", "set filter office x permit", "set filter office 0 permit",
                             "set filter office 3", "set filter  1 permit", "filter-sync ", "filter-sync a b"})
        EXPECT_EQ(command(text), -1) << text;
    // Only the trailing blank separates this from the refused \"set filter office 3\" above: it
    // ends the number, so the text after it is present but empty.
    EXPECT_EQ(command("set filter office 3 "), 0) << "an empty rule text is still a rule";
}

TEST_F(krsim_test, refuses_a_rule_once_or_always)
{
    for (const auto &[option, always] : std::vector<std::pair<std::string, bool>>{{"2", false}, {"2:always", true}}) {
        SCOPED_TRACE(option);
        uint32_t addr = unique_loopback_addr();
        temp_dir dir;
        std::string filters = dir.file("filters.json");
        krsim_device dev(dir, addr, {"--refuse-rule", option, "--write-filters", filters});
        kr::session_owner session;
        session->options = KR_PLAIN_LOGIN;
        ASSERT_EQ(kr_open(dev.host().c_str(), PASSWORD, session.get()), 0);
        // The fixture's command() is tied to session_, while each round here has a device and a
        // session of its own.
        auto send = [&](const std::string &text) {
            return kr_command(session.get(), text.c_str()) == 0 ? kr_wait(session.get(), 1) : -1;
        };
        EXPECT_EQ(send("set filter f 1 a"), 0);
        EXPECT_EQ(send("set filter f 2 b"), -1);
        // The same rule sent again: with \"2\" the refusal is used up and the rule gets in, with
        // \"2:always\" it is refused once more.
        EXPECT_EQ(send("set filter f 2 b"), always ? -1 : 0);
        EXPECT_EQ(send("set filter f 3 c"), 0);
        // A refused rule leaves a gap in the numbers, 1 and 3, which does not stop the
        // synchronisation.
        EXPECT_EQ(send("filter-sync f"), 0);
        ASSERT_TRUE(dev.wait_for_output("filter f installed"));
        // The nested braces matter: nlohmann::json makes an object of a list whose elements are
        // all pairs starting with a string, so this is {\"f\": [\"a\", \"c\"]} and not an array of
        // arrays.
        nlohmann::json expected = always ? nlohmann::json{{"f", {"a", "c"}}} : nlohmann::json{{"f", {"a", "b", "c"}}};
        EXPECT_EQ(read_json(filters), expected);
    }
}

TEST_F(krsim_test, refused_synchronisation_installs_nothing)
{
    std::string filters = dir_.file("filters.json");
    krsim_device dev(dir_, addr_, {"--refuse-sync", "--write-filters", filters});
    ASSERT_EQ(open(dev), 0);
    EXPECT_EQ(command("set filter f 1 a"), 0);
    EXPECT_EQ(command("filter-sync f"), -1);
    // The absence of a file proves something only after krsim has dealt with the synchronisation,
    // hence the wait for its message first.
    ASSERT_TRUE(dev.wait_for_output("refused by --refuse-sync"));
    EXPECT_FALSE(file_exists(filters));
}

TEST_F(krsim_test, closes_after_serving_n_messages)
{
    krsim_device dev(dir_, addr_, {"--close-after", "2"});
    ASSERT_EQ(open(dev), 0);                   // message 1
    // The last message within the limit is still answered before the connection closes; it is the
    // next command that finds it closed.
    EXPECT_EQ(command("set filter f 1 a"), 0); // message 2, then the connection is closed
    EXPECT_EQ(command("set filter f 2 b"), -1);
    EXPECT_EQ(kr_get_error(), KR_ECLOSED) << kr_get_error();
    ASSERT_TRUE(dev.wait_for_output("closing after 2 messages"));
    // Every connection gets its own count.
    kr_close(session_.get());
    ASSERT_EQ(open(dev), 0);
    EXPECT_EQ(command("set filter f 1 a"), 0);
}

TEST_F(krsim_test, refused_login_slow_and_silent_devices)
{
    {
        // A reply held back past the client's wait is a missing status; a shorter hold is not.
        krsim_device slow(dir_, addr_, {"--delay", "1500"});
        EXPECT_EQ(open(slow), 0);
        // The login above passed because its 1500 ms delay fits into the normal 5000 ms. From here
        // to the end of the block the client waits only 100 ms. The override takes effect on a
        // session that already exists.
        timing_override short_wait(client_timing(100));
        EXPECT_EQ(command("set filter f 1 a"), -1);
        kr_close(session_.get());
    }
    {
        temp_dir dir;
        krsim_device slow(dir, unique_loopback_addr(), {"--delay", "20"});
        EXPECT_EQ(open(slow), 0);
        EXPECT_EQ(command("set filter f 1 a"), 0);
        kr_close(session_.get());
    }
    {
        temp_dir dir;
        krsim_device dev(dir, unique_loopback_addr(), {"--refuse-login"});
        EXPECT_EQ(open(dev), -1);
        // A refusal has its own code, unlike a reply that never comes, which is checked with the
        // silent device below.
        EXPECT_EQ(kr_get_error(), KR_EDENIED);
    }
    kr_close(session_.get());
    temp_dir dir;
    krsim_device silent(dir, unique_loopback_addr(), {"--no-reply"});
    timing_override short_wait(client_timing(200));
    // The plain login counts a missing reply as logged in; the command's status never comes.
    ASSERT_EQ(open(silent), 0);
    EXPECT_EQ(command("set filter f 1 a"), -1);
    EXPECT_EQ(kr_get_error(), KR_ETIMEDOUT) << "a time-out has its own code";
    // The device did take the command: a time-out tells the client only that no status came, not
    // that nothing was done.
    ASSERT_TRUE(silent.wait_for_output("command \"set filter f 1 a\": accepted"));
}

TEST_F(krsim_test, challenge_login_checks_the_answer)
{
    krsim_device dev(dir_, addr_);
    EXPECT_EQ(open(dev, PASSWORD, false), 0) << kr_strerror();
    EXPECT_EQ(command("set filter f 1 a"), 0);
    kr_close(session_.get());
    EXPECT_EQ(open(dev, "not-the-password", false), -1);
    EXPECT_EQ(kr_get_error(), KR_EDENIED);
    std::string out = dev.out();
    EXPECT_NE(out.find("conn 0: challenge requested: sent"), std::string::npos) << out;
    // The response has 16 bytes for the 14-character password as well as for the wrong one, so its
    // length says nothing about the password.
    EXPECT_NE(out.find("conn 0: challenge response of 16 bytes: accepted"), std::string::npos) << out;
    EXPECT_NE(out.find("conn 1: challenge response of 16 bytes: refused"), std::string::npos) << out;
    EXPECT_EQ(out.find(PASSWORD), std::string::npos) << out;
}

TEST_F(krsim_test, one_time_password_from_secret_and_authenticator)
{
    std::string secret_file = dir_.write("secret", std::string(SECRET) + "\n");
    const char *hex = "00112233445566778899aabbccddeeff";
    uint8_t auth[16];
    // Gives the same 16 bytes as the hex text: 0x11 * 1 is 0x11, 0x11 * 10 is 0xaa and 0x11 * 15
    // is 0xff. The two must stay equal, or client and device derive different passwords.
    for (int i = 0; i < 16; ++i)
        auth[i] = static_cast<uint8_t>(0x11 * i);
    char password[KR_PASSWORD_LENGTH + 1];
    kr_login_password(SECRET, auth, password);
    // own_args keeps the fixed password file out, so the password derived from secret and
    // authenticator is the one in force. The address must therefore be given here as well.
    krsim_device dev(dir_, addr_, {"--address", dotted(addr_), "--secret-file", secret_file, "--authenticator", hex},
                     true);
    session_->options = KR_PLAIN_LOGIN;
    EXPECT_EQ(kr_open(dotted(addr_).c_str(), "0123456789abcdef", session_.get()), -1);
    kr_close(session_.get());
    EXPECT_EQ(kr_open(dotted(addr_).c_str(), password, session_.get()), 0) << kr_strerror();
}

// Raw frames on a connection of our own.
class raw_peer {
  public:
    // Goes round libkr, which builds its frames itself, so that a test can send frames libkr would
    // not.
    explicit raw_peer(uint32_t addr) : fd_(connect_to(addr, KR_PORT)) {}
    ~raw_peer() { close(fd_); }
    void send_bytes(const bytes &data)
    {
        // MSG_NOSIGNAL turns a write to a closed connection into an error the assertion can
        // report; otherwise SIGPIPE would end the whole test program.
        ASSERT_EQ(send(fd_, data.data(), data.size(), MSG_NOSIGNAL), static_cast<ssize_t>(data.size()));
    }
    void send_frame(uint8_t type, const std::string &text)
    {
        // The length counts the text and its NUL and is written into the low byte alone, so text
        // may have at most 254 characters. PASSWORD gives 15, and no pad byte is added for the odd
        // length.
        bytes frame{KR_MARKER, type, 0, static_cast<uint8_t>(text.size() + 1)};
        frame.insert(frame.end(), text.begin(), text.end());
        frame.push_back(0);
        send_bytes(frame);
    }
    // The next reply's payload, or nothing when the connection ends (or nothing comes).
    std::optional<bytes> reply()
    {
        uint8_t header[4];
        if (!read_exact(header, 4))
            return std::nullopt;
        // The length is big-endian: bytes 0x01 0x02 give 258. Marker and type are not checked,
        // only the payload is returned.
        bytes payload(static_cast<size_t>(header[2]) << 8 | header[3]);
        if (!read_exact(payload.data(), payload.size()))
            return std::nullopt;
        return payload;
    }
    // True when the peer closed the connection.
    bool closed()
    {
        uint8_t byte;
        pollfd p{fd_, POLLIN, 0};
        // Both an orderly end (0) and a reset (-1) count as closed. A byte still waiting makes the
        // result false, so replies must be read before asking.
        return poll(&p, 1, 5000) == 1 && recv(fd_, &byte, 1, 0) <= 0;
    }

  private:
    // recv may hand over less than was asked, so it is repeated until the length is reached. The
    // five seconds start again for each piece, and a length of 0 succeeds without reading.
    bool read_exact(uint8_t *out, size_t length)
    {
        size_t have = 0;
        while (have < length) {
            pollfd p{fd_, POLLIN, 0};
            if (poll(&p, 1, 5000) != 1)
                return false;
            ssize_t n = recv(fd_, out + have, length - have, 0);
            if (n <= 0)
                return false;
            have += static_cast<size_t>(n);
        }
        return true;
    }
    int fd_;
};

TEST_F(krsim_test, frames_it_cannot_take_close_the_connection)
{
    krsim_device dev(dir_, addr_);
    struct bad_frame {
        const char *name;
        bytes data;
        bool device_closes; // otherwise it waits for the rest until the peer goes
        const char *shown;
    };
    // The first two cases send a header only, so krsim must judge the length before any payload
    // arrives: 0x0801 is 2049, one more than it takes. The last two stop early, after 2 of 4
    // header bytes and after 1 of 16 payload bytes.
    const std::vector<bad_frame> cases = {
        {"oversized length", {KR_MARKER, KR_MSG_COMMAND, 0x08, 0x01}, true, "oversized frame (length 2049"},
        {"largest length", {KR_MARKER, KR_MSG_COMMAND, 0xff, 0xff}, true, "oversized frame (length 65535"},
        {"wrong marker", {0x00, KR_MSG_COMMAND, 0x00, 0x02, 'a', 0}, true, "frame marker 0x00"},
        {"half a header", {KR_MARKER, KR_MSG_COMMAND}, false, "closed by the peer"},
        {"payload cut short", {KR_MARKER, KR_MSG_COMMAND, 0x00, 0x10, 'a'}, false, "connection ended inside a frame"},
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(c.name);
        // Each case has its own connection, closed at the end of the round. For the last two cases
        // that close is what makes krsim report the broken frame.
        raw_peer peer(addr_);
        // Logging in first makes sure that the frame itself, and not a missing login, is the
        // reason for what follows.
        peer.send_frame(KR_MSG_LOGIN, PASSWORD);
        ASSERT_EQ(peer.reply(), bytes{KR_STATUS_OK});
        peer.send_bytes(c.data);
        if (c.device_closes) {
            EXPECT_TRUE(peer.closed());
        }
    }
    // Checked after the loop, when all the peers are gone: looking inside it would wait in vain
    // for the cases where krsim reacts only to the peer's close.
    for (const auto &c : cases)
        EXPECT_TRUE(dev.wait_for_output(c.shown)) << c.name << "\n" << dev.out();
    raw_peer peer(addr_);
    peer.send_frame(KR_MSG_LOGIN, PASSWORD);
    EXPECT_EQ(peer.reply(), bytes{KR_STATUS_OK});
    // The largest frame it takes: 2048 payload bytes.
    bytes big{KR_MARKER, KR_MSG_COMMAND, 0x08, 0x00};
    big.insert(big.end(), 2048, 'z');
    peer.send_bytes(big);
    EXPECT_EQ(peer.reply(), bytes{KR_STATUS_OK});
    EXPECT_TRUE(dev.process().running());
}

TEST_F(krsim_test, profile_keeps_filters_and_address_across_runs)
{
    std::string profile = dir_.file("device.json");
    // A key of a later version survives the save.
    dir_.write("device.json", R"({"address": ")" + dotted(addr_) + R"(", "location": {"room": 4}})");
    {
        // The block ends this krsim before the second one starts, as both use the same address.
        krsim_device dev(dir_, addr_, {"--profile", profile});
        ASSERT_EQ(open(dev), 0);
        EXPECT_EQ(command(std::string("set filter latin 1 permit caf\xe9")), 0);
        EXPECT_EQ(command("filter-sync latin"), 0);
        ASSERT_TRUE(dev.wait_for_output("filter latin installed"));
        kr_close(session_.get());
    }
    nlohmann::json saved = read_json(profile);
    EXPECT_EQ(saved["address"], dotted(addr_));
    EXPECT_EQ(saved["location"]["room"], 4);
    // Bytes that are not UTF-8 are kept in hex, so nothing is lost.
    EXPECT_EQ(saved["filters"]["latin"][0]["hex"], "7065726d697420636166e9");

    // Started again with the profile alone: same address, the old filter still there.
    std::string filters = dir_.file("filters.json");
    std::string password_file = dir_.write("password2", std::string(PASSWORD) + "\n");
    // No --address is passed, so the login below succeeds only if krsim took the address from the
    // profile; addr_ merely tells the helper where it should be.
    krsim_device again(dir_, addr_,
                       {"--profile", profile, "--password-file", password_file, "--write-filters", filters}, true);
    session_->options = KR_PLAIN_LOGIN;
    ASSERT_EQ(kr_open(dotted(addr_).c_str(), PASSWORD, session_.get()), 0);
    // Synchronising a filter that has no rules installs it empty and makes krsim write the file,
    // in which the filter from the earlier run then shows up too.
    EXPECT_EQ(command("filter-sync empty"), 0);
    ASSERT_TRUE(wait_for_text(filters, "empty"));
    nlohmann::json installed = read_json(filters);
    EXPECT_EQ(installed["empty"], nlohmann::json::array());
    EXPECT_EQ(installed["latin"][0]["hex"], "7065726d697420636166e9");
}

TEST_F(krsim_test, options_that_cannot_work_are_refused)
{
    std::string secret_file = dir_.write("secret", std::string(SECRET) + "\n");
    std::string long_secret = dir_.write("long", "0123456789abcdef\n");
    std::string empty = dir_.write("empty", "\n");
    // Each case has one thing wrong. The secret file doubles as a valid password file in the last
    // three, so that the refusal can come only from the option after it.
    const std::vector<std::vector<std::string>> cases = {
        {},                                                        // no password at all
        {"--secret-file", secret_file},                            // a secret needs the authenticator
        {"--secret-file", secret_file, "--authenticator", "00ff"}, // too short
        {"--password-file", empty},
        {"--password-file", dir_.file("missing")},
        {"--daemon", "127.0.0.1:1", "--load", "f"}, // --daemon needs the secret
        {"--daemon", "127.0.0.1:1", "--load", "f", "--secret-file", long_secret},
        {"--daemon", "127.0.0.1", "--load", "f", "--secret-file", secret_file},
        {"--load", "f"},
        {"--password-file", secret_file, "--refuse-rule", "two"},
        {"--password-file", secret_file, "--address", "localhost"},
        {"--password-file", secret_file, "--challenge-text", "short"},
    };
    for (const auto &args : cases) {
        std::vector<std::string> full = {"--port", "1"}; // nothing may get as far as listening
        full.insert(full.end(), args.begin(), args.end());
        run_result r = run_program("krsim", full);
        std::string shown;
        for (const auto &a : args)
            shown += a + " ";
        // Status 1 stands for options that cannot work, apart from the statuses 0 and 2 to 6 that
        // the daemon test expects.
        EXPECT_EQ(r.status, 1) << shown << "\n" << r.err;
        EXPECT_FALSE(r.err.empty()) << shown;
    }
}

// A stand-in daemon: receives krsim's info-request and answers it as told.
class fake_daemon {
  public:
    explicit fake_daemon(uint32_t addr) : addr_(addr)
    {
        fd_ = socket(AF_INET, SOCK_DGRAM, 0);
        // The zeroed structure leaves the port at 0, so the system picks a free one; getsockname
        // then reads it back for where(), from which krsim learns where to send.
        sockaddr_in sin{};
        sin.sin_family = AF_INET;
        sin.sin_addr.s_addr = htonl(addr);
        if (bind(fd_, reinterpret_cast<sockaddr *>(&sin), sizeof sin) != 0)
            throw std::runtime_error("bind");
        socklen_t len = sizeof sin;
        getsockname(fd_, reinterpret_cast<sockaddr *>(&sin), &len);
        port_ = ntohs(sin.sin_port);
    }
    ~fake_daemon() { close(fd_); }
    std::string where() const { return dotted(addr_) + ":" + std::to_string(port_); }

    // The request, and who sent it.
    bool receive(bytes &request, sockaddr_in &from)
    {
        pollfd p{fd_, POLLIN, 0};
        if (poll(&p, 1, 10000) != 1)
            return false;
        // Room for the largest datagram expected; the vector is cut to the received length
        // afterwards, so that size() is the request's true size.
        request.resize(4096);
        socklen_t len = sizeof from;
        ssize_t n = recvfrom(fd_, request.data(), request.size(), 0, reinterpret_cast<sockaddr *>(&from), &len);
        if (n < 0)
            return false;
        request.resize(static_cast<size_t>(n));
        return true;
    }
    void reply(const bytes &request, const sockaddr_in &to, uint8_t code, const std::string &secret)
    {
        // A bare 20-byte header without attributes: code, the request's id, the length in two
        // bytes, then 16 bytes of authenticator. The request must have at least 20 bytes itself,
        // as its authenticator is read from offset 4.
        bytes out(20, 0);
        out[0] = code;
        out[1] = request[1];
        out[3] = 20;
        authenticator request_auth;
        std::memcpy(request_auth.data(), &request[4], 16);
        // Computed while the authenticator field of the reply is still zero and put in only
        // afterwards. Signing with a secret krsim does not have gives a reply it will not accept.
        authenticator signature = expected_reply_authenticator(out, request_auth, secret);
        std::memcpy(&out[4], signature.data(), 16);
        sendto(fd_, out.data(), out.size(), 0, reinterpret_cast<const sockaddr *>(&to), sizeof to);
    }

  private:
    int fd_;
    uint32_t addr_;
    uint16_t port_;
};

struct daemon_mode_case {
    const char *name;
    uint8_t code; // 0: no reply
    const char *signing_secret;
    const char *login; // "right", "wrong" or nothing to log in with
    std::vector<std::string> extra;
    int expected_status;
};

TEST_F(krsim_test, daemon_mode_exit_statuses)
{
    // Each row leads to a different way out, so a changed exit status points to one cause. Where
    // krsim gets no usable acceptance, there is no login to make and login stays null.
    const std::vector<daemon_mode_case> cases = {
        {"filter installed", 21, SECRET, "right", {}, 0},
        {"info-reject", 22, SECRET, nullptr, {}, 2},
        {"no reply", 0, SECRET, nullptr, {"--timeout", "1"}, 3},
        {"reply signed with another secret", 21, "other-secret", nullptr, {}, 4},
        {"wrong one-time password", 21, SECRET, "wrong", {}, 5},
        {"synchronisation refused", 21, SECRET, "right", {"--refuse-sync"}, 6},
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(c.name);
        temp_dir dir;
        uint32_t addr = unique_loopback_addr();
        fake_daemon daemon(unique_loopback_addr());
        std::string secret_file = dir.write("secret", std::string(SECRET) + "\n");
        std::vector<std::string> args = {"--daemon",   daemon.where(),  "--load",    "office", "--address",
                                         dotted(addr), "--secret-file", secret_file, "--id",   "77"};
        args.insert(args.end(), c.extra.begin(), c.extra.end());
        child_process sim("krsim", args, dir.path());
        bytes request;
        sockaddr_in from{};
        // Must come first: the request tells where to reply, and its authenticator is needed both
        // for the signature and for the one-time password.
        ASSERT_TRUE(daemon.receive(request, from));
        // The info-request: code 20, our id, Filter-Name "office", IP-Address 0.0.0.0, from krsim's address.
        EXPECT_EQ(ntohl(from.sin_addr.s_addr), addr);
        // The 20-byte header, then two attributes, each with a type and a length byte in front: 2
        // + 6 letters of \"office\" and 2 + 4 address bytes, 34 in all.
        ASSERT_EQ(request.size(), 20u + 8 + 6);
        EXPECT_EQ(request[0], 20);
        EXPECT_EQ(request[1], 77);
        EXPECT_EQ(bytes(request.begin() + 20, request.end()),
                  (bytes{1, 8, 'o', 'f', 'f', 'i', 'c', 'e', 8, 6, 0, 0, 0, 0}));
        if (c.code != 0)
            daemon.reply(request, from, c.code, c.signing_secret);
        if (c.login != nullptr) {
            char password[KR_PASSWORD_LENGTH + 1];
            // The authenticator in this request goes into the password, so it has to be derived
            // here and cannot be written into the table.
            kr_login_password(SECRET, &request[4], password);
            if (std::string(c.login) == "wrong")
                password[0] = password[0] == 'A' ? 'B' : 'A';
            kr::session_owner session;
            session->options = KR_PLAIN_LOGIN;
            // krsim listens before it asks, so the first try connects.
            int opened = kr_open(dotted(addr).c_str(), password, session.get());
            EXPECT_EQ(opened, std::string(c.login) == "right" ? 0 : -1);
            if (opened == 0) {
                kr_command(session.get(), "set filter office 1 permit a");
                kr_command(session.get(), "set filter office 2 deny b");
                // Collects the statuses of both commands above in one wait.
                EXPECT_EQ(kr_wait(session.get(), 2), 0);
                ASSERT_EQ(kr_command(session.get(), "filter-sync office"), 0);
                // The result is left unchecked because the row with --refuse-sync fails here on
                // purpose; krsim's exit status below decides.
                kr_wait(session.get(), 1);
            }
        }
        int status = sim.wait(std::chrono::seconds(15));
        EXPECT_EQ(exit_status(status), c.expected_status) << sim.out() << sim.err();
        if (c.expected_status == 0) {
            EXPECT_NE(sim.out().find("filter office installed, 2 rules:\n  1 permit a\n  2 deny b\n"),
                      std::string::npos)
                << sim.out();
        }
    }
}
} // namespace
