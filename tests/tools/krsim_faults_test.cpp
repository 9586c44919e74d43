// krsim against peers that send what a device must survive, and its options for faulty replies.
#include "kr/commands.h"
#include "kr/connect.h"
#include "kr/error.h"
#include "kr/message.h"
#include "kr/session.h"
#include "kr_fixture.h"
#include "krsim_process.h"
#include "loopback.h"
#include "process.h"
#include "temp_dir.h"
#include "udp_peer.h"
#include "wait_until.h"

#include <gtest/gtest.h>
#include <memory>
#include <optional>
#include <poll.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

namespace {
// Runs krsim as a child process and drives it from two sides: frames written byte for byte on a
// plain socket, where the exact reply matters, and libkr calls, where the result, the error and
// the cause matter. krsim_process writes the password file, starts the child and gives its output;
// frame_peer is one connection to it. A test that connects starts its krsim first, and what krsim
// reports is read from its output after the exchange. PASSWORD ties the two sides together: it
// goes into the password file and into the logins.
constexpr const char *PASSWORD = "faulty-device-1";

class krsim_process {
  public:
    // The file ends the password with a newline, while the logins send PASSWORD without one. The
    // extra options go after the two fixed ones. dir has to outlive the object, since the child is
    // given paths in it.
    krsim_process(const temp_dir &dir, uint32_t addr, const std::vector<std::string> &extra = {}) : addr_(addr)
    {
        std::vector<std::string> args = {"--address", dotted(addr), "--password-file",
                                         dir.write("password", std::string(PASSWORD) + "\n")};
        args.insert(args.end(), extra.begin(), extra.end());
        process_ = start_krsim(args, dir.path());
    }
    bool wait_for_output(const std::string &text)
    {
        // A krsim that has ended writes nothing more: the wait stops then.
        wait_until([&] { return process_->out().find(text) != std::string::npos || !process_->running(); },
                   std::chrono::seconds(10));
        // Looks once more after the wait, so that text written just before krsim ended still
        // counts. A wait that ran out gives false here too.
        return process_->out().find(text) != std::string::npos;
    }
    std::string out() const { return process_->out(); }
    child_process &process() { return *process_; }
    uint32_t addr() const { return addr_; }

  private:
    uint32_t addr_ = 0;
    std::unique_ptr<child_process> process_;
};

// Frames byte for byte on a connection of the test's own.
class frame_peer {
  public:
    explicit frame_peer(uint32_t addr) : fd_(connect_to(addr, KR_PORT)) {}
    ~frame_peer() { close(fd_); }
    // MSG_NOSIGNAL makes a send to a closed connection fail with false; without it SIGPIPE would
    // end the whole test program. A short send counts as a failure as well.
    bool send_bytes(const bytes &data) const
    {
        return send(fd_, data.data(), data.size(), MSG_NOSIGNAL) == static_cast<ssize_t>(data.size());
    }
    bool send_text(uint8_t type, const std::string &text) const
    {
        // The length counts the zero byte after the text: "show version" has 12 characters and
        // gives 13. The high length byte is fixed at 0, so a text may have at most 254 characters.
        bytes frame{KR_MARKER, type, 0, static_cast<uint8_t>(text.size() + 1)};
        frame.insert(frame.end(), text.begin(), text.end());
        frame.push_back(0);
        return send_bytes(frame);
    }
    // Exactly length bytes, or nothing when the connection ends or nothing comes in 10 s.
    std::optional<bytes> read(size_t length) const
    {
        bytes out(length);
        size_t have = 0;
        // A stream may hand over a reply in pieces, so the loop goes on until length bytes are
        // there. Asking for no more than what is left keeps the bytes of a following reply in the
        // socket for the next read.
        while (have < length) {
            pollfd p{fd_, POLLIN, 0};
            // The 10 s begin anew for each piece. A timeout gives 0 and an error -1, and both end
            // the read.
            if (poll(&p, 1, 10000) != 1)
                return std::nullopt;
            ssize_t n = recv(fd_, out.data() + have, length - have, 0);
            // 0 means that the other end has closed. Bytes already received are dropped, so a
            // caller gets a whole reply or none.
            if (n <= 0)
                return std::nullopt;
            have += static_cast<size_t>(n);
        }
        return out;
    }

  private:
    // Closed once, by the destructor; the tests build each peer in place and do not copy it.
    int fd_;
};

class krsim_faults_test : public ::testing::Test {
  protected:
    temp_dir dir_;
    // krsim is reached on the fixed KR_PORT, so the address is what keeps one test's device apart
    // from another's. googletest builds a new fixture for each test, and with it asks for a new
    // address.
    uint32_t addr_ = unique_loopback_addr();
};

TEST_F(krsim_faults_test, a_frame_without_payload_is_refused_and_the_device_goes_on)
{
    krsim_process dev(dir_, addr_);
    // Both length bytes are 0, so the header is the whole frame and not even a zero byte follows.
    const bytes empty_frames[] = {{KR_MARKER, KR_MSG_LOGIN, 0, 0}, {KR_MARKER, KR_MSG_COMMAND, 0, 0}};
    for (const bytes &frame : empty_frames) {
        // A new connection for each frame: the command has to arrive where no login has been made.
        // The reply carries the type of the request, hence frame[1] in the expected bytes.
        frame_peer peer(addr_);
        ASSERT_TRUE(peer.send_bytes(frame));
        // A refusal: an empty password is no password, and nothing is done before the login.
        EXPECT_EQ(peer.read(5), (bytes{KR_MARKER, frame[1], 0, 1, 'f'})) << dev.out();
    }
    frame_peer peer(addr_);
    ASSERT_TRUE(peer.send_text(KR_MSG_LOGIN, PASSWORD));
    EXPECT_EQ(peer.read(5), (bytes{KR_MARKER, KR_MSG_LOGIN, 0, 1, 's'}));
    // The same empty command that got 'f' before a login gets 's' after it, so the refusal above
    // came from the missing login and not from the empty payload.
    ASSERT_TRUE(peer.send_bytes({KR_MARKER, KR_MSG_COMMAND, 0, 0}));
    EXPECT_EQ(peer.read(5), (bytes{KR_MARKER, KR_MSG_COMMAND, 0, 1, 's'}));
    EXPECT_TRUE(dev.process().running());
}

TEST_F(krsim_faults_test, a_profile_port_beyond_16_bits_is_refused)
{
    // Values that a careless conversion would let through: 4294968939 is 2^32 + 1643 and becomes
    // 1643 when cut to 32 or 16 bits, 65536 becomes 0 in 16 bits, and 18446744073709551615 is 2^64
    // - 1, which becomes 65535 in 16 bits or -1 when taken as signed.
    const char *ports[] = {"4294968939", "65536", "0", "18446744073709551615", "-1643", "1643.5"};
    for (const char *port : ports) {
        SCOPED_TRACE(port);
        // The value is put in without quotes, so the profile holds a JSON number and not a string.
        std::string profile = dir_.write("device.json", std::string(R"({"port": )") + port + "}");
        // Started as a process of its own: a krsim that took the port would listen for ever.
        child_process krsim("krsim",
                            {"--address", dotted(addr_), "--profile", profile, "--password-file",
                             dir_.write("password", std::string(PASSWORD) + "\n")},
                            dir_.path());
        int status = krsim.wait(std::chrono::seconds(10));
        // wait gives the raw wait status. WIFEXITED comes first because WEXITSTATUS means
        // something only for a process that exited by itself; a krsim ended by a signal fails the
        // check.
        EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 1) << krsim.out();
        EXPECT_NE(krsim.err().find("\"port\" is not a port number"), std::string::npos) << krsim.err();
        EXPECT_EQ(krsim.out().find("listening"), std::string::npos) << krsim.out();
    }
}

TEST_F(krsim_faults_test, refused_rules_beyond_the_limit_leave_nothing_behind)
{
    krsim_process dev(dir_, addr_, {"--max-rules", "3"});
    // The lambda is called on the spot, so the changed kr_timing can be built inside the
    // declaration. The long reply wait matters because the test counts on a reply to each of some
    // 3000 commands, and a late one would look like a refusal.
    timing_override timing([] {
        kr_timing t;
        t.reply_wait_ms = 10000;
        t.connect_tries = 1;
        t.connect_pause_ms = 1;
        return t;
    }());
    empty_batch();
    kr::session_owner session;
    session->options = KR_PLAIN_LOGIN;
    ASSERT_EQ(kr_open(dotted(addr_).c_str(), PASSWORD, session.get()), 0) << kr_strerror();
    // True only when the command was sent and kr_wait gave 0. A refusal and a broken connection
    // both give false, so the accepted command after the refused ones is what shows that the
    // connection still works.
    auto command = [&](const std::string &text) {
        return kr_command(session.get(), text.c_str()) == 0 && kr_wait(session.get(), 1) == 0;
    };
    // Fills the device up to its limit: rules 1, 2 and 3 of the one filter "kept".
    for (int rule = 1; rule <= 3; ++rule)
        EXPECT_TRUE(command("set filter kept " + std::to_string(rule) + " permit"));
    // Every refused rule names a filter of its own: none of them may take room in the device.
    constexpr int REFUSED = 3000;
    for (int i = 0; i < REFUSED; ++i)
        ASSERT_FALSE(command("set filter other" + std::to_string(i) + " 1 permit")) << i;
    // A fourth rule is refused for a filter the device already holds as well, since the limit
    // counts rules and not filters. Replacing rule 2 leaves the count at 3 and is accepted.
    EXPECT_FALSE(command("set filter kept 4 permit"));
    EXPECT_TRUE(command("set filter kept 2 deny")) << "a rule already held may be replaced";
    // The close comes before the check because krsim reports the dropped rules when the connection
    // ends. The report must name 1 filter: had the refused commands left their names behind, it
    // would count up to 3001.
    kr_close(session.get());
    EXPECT_TRUE(dev.wait_for_output("3 rules of 1 filters dropped unsynchronised")) << dev.out().substr(0, 2000);
}

TEST_F(krsim_faults_test, reply_length_option_sends_the_length_asked_for)
{
    struct row {
        const char *length;
        // The two length bytes as they stand in the header, high byte first: 2049 is 8 * 256 + 1,
        // thus 08 01.
        bytes header_length;
        size_t payload; // bytes that follow the header
    };
    // For 32768 and 65535 the header announces a length and the test reads no further, so their
    // payload is 0 here although the length is not.
    const row rows[] = {{"0", {0x00, 0x00}, 0},
                        {"32768", {0x80, 0x00}, 0},
                        {"65535", {0xff, 0xff}, 0},
                        {"2049", {0x08, 0x01}, 2049},
                        {"3", {0x00, 0x03}, 3}};
    for (const row &r : rows) {
        SCOPED_TRACE(r.length);
        // The rows share addr_, so each krsim must be gone before the next one starts. Both dev
        // and peer belong to the loop body; peer is declared later and so closes first.
        krsim_process dev(dir_, addr_, {"--reply-length", r.length});
        frame_peer peer(addr_);
        ASSERT_TRUE(peer.send_text(KR_MSG_LOGIN, PASSWORD));
        EXPECT_EQ(peer.read(5), (bytes{KR_MARKER, KR_MSG_LOGIN, 0, 1, 's'})) << "the login is answered as ever";
        ASSERT_TRUE(peer.send_text(KR_MSG_COMMAND, "show version"));
        std::optional<bytes> header = peer.read(4);
        ASSERT_TRUE(header.has_value());
        // Leaves out the marker and the type, the first two bytes of the header.
        EXPECT_EQ(bytes(header->begin() + 2, header->end()), r.header_length);
        if (r.payload > 0) {
            std::optional<bytes> payload = peer.read(r.payload);
            ASSERT_TRUE(payload.has_value());
            EXPECT_EQ((*payload)[0], 's');
            // After the status the payload is zero bytes only: 2048 of them for length 2049, 2 for
            // length 3.
            EXPECT_EQ(std::count(payload->begin() + 1, payload->end(), 0), static_cast<long>(r.payload - 1));
        }
    }
    // 65536 does not fit into two length bytes, so krsim ends with status 1 instead of serving.
    EXPECT_EQ(run_program("krsim", {"--address", dotted(addr_), "--reply-length", "65536", "--password-file",
                                    dir_.write("password", std::string(PASSWORD) + "\n")})
                  .status,
              1);
}
// Every fault of krsim as libkr reports it: the result, the code and the cause of the login and of
// each command that follows, one krsim per row.
TEST_F(krsim_faults_test, each_fault_reaches_the_library_as_its_code_and_cause)
{
    // Which options the session gets before kr_open: KR_PLAIN_LOGIN, none, or KR_NO_CLEAR_TEXT.
    enum login_kind { plain, challenge, no_clear_text };
    // One libkr call after the login, with the result and the session error it must leave. A
    // refusal is no error: the result is 1 and the code stays KR_OK, while a lost or unusable
    // reply gives -1 and a code.
    struct step {
        char what; // 'r' the next rule, 's' the filter-sync
        int result;
        int error;
    };
    // One fault: krsim's options, the login to try, what kr_open must give and leave in the
    // session, and the calls that follow. password_sent says whether krsim must have reported a
    // password in clear.
    struct row {
        const char *name;
        std::vector<std::string> krsim;
        login_kind login;
        int opened;
        int error; // of the login
        int cause;
        std::vector<step> steps;
        bool password_sent;
    };
    const int closed = KR_ECLOSED;
    const int timed_out = KR_ETIMEDOUT;
    const int no_payload = kr_system_error(EPROTO);
    // --close-after shows how replies are counted. With 1, a plain login uses up the only reply
    // and the first rule finds the connection closed; with a challenge login the challenge itself
    // is that reply, so the login fails. With 2, the login and one rule are answered and the sync
    // fails.
    const row rows[] = {
        {"no fault", {}, challenge, 0, KR_OK, KR_OK, {{'r', 0, KR_OK}, {'s', 0, KR_OK}}, false},
        {"refused login, plain", {"--refuse-login"}, plain, -1, KR_EDENIED, KR_EDENIED, {}, true},
        {"refused login, challenge", {"--refuse-login"}, challenge, -1, KR_EDENIED, KR_EDENIED, {}, false},
        // The challenge is answered, then the connection closes before the answer's status.
        {"closed after 1, challenge", {"--close-after", "1"}, challenge, -1, KR_EDENIED, closed, {}, false},
        {"closed after 1, plain", {"--close-after", "1"}, plain, 0, KR_OK, KR_OK, {{'r', -1, closed}}, true},
        {"closed after 2", {"--close-after", "2"}, plain, 0, KR_OK, KR_OK, {{'r', 0, KR_OK}, {'s', -1, closed}}, true},
        {"refused rule", {"--refuse-rule", "1"}, plain, 0, KR_OK, KR_OK, {{'r', 1, KR_OK}, {'r', 0, KR_OK}}, true},
        {"refused sync", {"--refuse-sync"}, plain, 0, KR_OK, KR_OK, {{'r', 0, KR_OK}, {'s', 1, KR_OK}}, true},
        {"rules beyond the limit",
         {"--max-rules", "1"},
         plain,
         0,
         KR_OK,
         KR_OK,
         {{'r', 0, KR_OK}, {'r', 1, KR_OK}},
         true},
        // A login reply that never comes counts as logged in; the cause says it never came.
        {"delay past the wait, plain", {"--delay", "400"}, plain, 0, KR_OK, timed_out, {}, true},
        {"delay past the wait, clear text forbidden",
         {"--delay", "400"},
         no_clear_text,
         -1,
         KR_EDENIED,
         KR_ECLEARTEXT,
         {},
         false},
        {"no reply, plain", {"--no-reply"}, plain, 0, KR_OK, timed_out, {{'r', -1, timed_out}}, true},
        {"no reply, clear text forbidden", {"--no-reply"}, no_clear_text, -1, KR_EDENIED, KR_ECLEARTEXT, {}, false},
        {"reply length 0", {"--reply-length", "0"}, plain, 0, KR_OK, KR_OK, {{'r', -1, no_payload}}, true},
        {"reply length 0x8000", {"--reply-length", "32768"}, plain, 0, KR_OK, KR_OK, {{'r', -1, no_payload}}, true},
        {"reply length 0xffff", {"--reply-length", "65535"}, plain, 0, KR_OK, KR_OK, {{'r', -1, no_payload}}, true},
        {"reply over the buffer",
         {"--reply-length", "2049"},
         plain,
         0,
         KR_OK,
         KR_OK,
         {{'r', -1, kr_system_error(EMSGSIZE)}},
         true},
        {"reply of the status alone", {"--reply-length", "1"}, plain, 0, KR_OK, KR_OK, {{'r', 0, KR_OK}}, true},
    };
    // The wait of 200 ms is shorter than the 400 ms of the --delay rows, so those replies come too
    // late. It also bounds how long the --no-reply rows take.
    kr_timing timing;
    timing.reply_wait_ms = 200;
    timing.connect_tries = 1;
    timing.skip_last_pause = 1;
    for (const row &r : rows) {
        SCOPED_TRACE(r.name);
        temp_dir dir;
        // A device, a directory and an address for each row, so no rule or count of an earlier row
        // can change what a later one sees.
        krsim_process dev(dir, unique_loopback_addr(), r.krsim);
        const std::string host = dotted(dev.addr());
        kr::session_owner session;
        // Timing and options are set before kr_open because the login already depends on both.
        ASSERT_EQ(kr_session_set_timing(session.get(), &timing), 0);
        kr_session_set_options(session.get(), r.login == plain           ? KR_PLAIN_LOGIN
                                              : r.login == no_clear_text ? KR_NO_CLEAR_TEXT
                                                                         : 0);
        EXPECT_EQ(kr_open(host.c_str(), PASSWORD, session.get()), r.opened);
        EXPECT_EQ(kr_session_error(session.get()), r.error) << kr_error_text(kr_session_error(session.get()));
        EXPECT_EQ(kr_session_cause(session.get()), r.cause) << kr_error_text(kr_session_cause(session.get()));
        // Counted up before each use, so the first 'r' step sets rule 1. With --max-rules 1 the
        // second 'r' is thus a new rule 2, which is refused, and not a replacement of rule 1.
        int rule = 0;
        for (const step &st : r.steps) {
            int result = st.what == 'r' ? kr_set_filter(session.get(), "f", ++rule, "permit any", nullptr)
                                        : kr_filter_sync(session.get(), "f", nullptr);
            EXPECT_EQ(result, st.result) << st.what << rule;
            EXPECT_EQ(kr_session_error(session.get()), st.error) << kr_error_text(kr_session_error(session.get()));
        }
        // What krsim printed is judged after the close. A text that must appear is waited for,
        // since krsim writes it in its own time; one that must not appear is looked for in the
        // output so far.
        kr_close(session.get());
        // The password went out in clear only where the login allowed it.
        if (r.password_sent)
            EXPECT_TRUE(dev.wait_for_output("login, password of")) << dev.out();
        else
            EXPECT_EQ(dev.out().find("login, password of"), std::string::npos) << dev.out();
    }
}
} // namespace
