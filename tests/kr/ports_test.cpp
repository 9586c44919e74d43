// The port reader against a scripted device (and, where the test must see how the requests are
// batched, against a socket pair it answers itself), and the port helpers.
#include "kr/device.h"
#include "kr/error.h"
#include "kr/message.h"
#include "kr/ports.h"
#include "kr/text.h"
#include "kr_fixture.h"
#include "loopback.h"
#include "reply_line.h"
#include "scripted_device.h"

#include <cerrno>
#include <cstring>
#include <gtest/gtest.h>
#include <poll.h>
#include <sys/socket.h>
#include <thread>
#include <unistd.h>

namespace {

// Drives kr_read_ports against a device the tests control and checks what ends up in the session's
// port table. The fixture makes a session, points its descriptor at the scripted device and queues
// one reply per port index; the reader then sends the indexes as text and converts each reply into
// the entry of the same index. Sessions skip the login, so tests set port_count, version and
// similar values by hand before reading. One test plays the device itself over a socket pair to
// see the batches. The remaining tests call the text, address, kind and copy helpers directly.
constexpr int REPLY_WAIT_MS = 5000;
// Twice the session's reply wait, so the device side does not give up before the reader does, and
// its thread still ends if requests stop coming.
constexpr int DEVICE_WAIT_MS = 10000;

kr_timing short_timing()
{
    kr_timing timing;
    timing.reply_wait_ms = REPLY_WAIT_MS;
    return timing;
}

// Joins the five format pieces into one reply. Tests replace fields by number, and end_after cuts
// the reply short to make the later fields absent.
reply_line port_reply()
{
    return reply_line({KR_PORT_FORMAT_1, KR_PORT_FORMAT_2, KR_PORT_FORMAT_3, KR_PORT_FORMAT_4, KR_PORT_FORMAT_5});
}

// A port reply with the name and the reported kind (field 71); every field present.
std::string named_port(const std::string &name, int kind = 0) { return port_reply().set(1, name).set(71, kind).str(); }

// A session made by kr_init_session with a scripted device to talk to; closed and freed with its
// table at the end.
class ports_test : public ::testing::Test {
  protected:
    ports_test() : timing_(short_timing()), dev_(unique_loopback_addr()) { empty_batch(); }
    // This body runs before the members are destroyed, so the session is closed while the scripted
    // device still exists. Tests of the plain helpers never make a session, hence the null check.
    ~ports_test() override
    {
        if (s_ != nullptr)
            kr_close(s_);
        kr_free_session(s_);
    }

    // Capacity is the size of the table and port_count the number of ports the device is said to
    // have; they are separate so that tests can make them disagree. It throws because gtest's
    // ASSERT macros only work in functions returning void.
    kr_session *make(int32_t capacity, int32_t port_count)
    {
        if (kr_init_session(&s_, capacity) != 0)
            throw std::runtime_error("kr_init_session");
        s_->port_count = port_count;
        return s_;
    }
    // Writes the descriptor straight into the session, so make has to come first.
    void connect() { s_->fd = connect_to(dev_.addr(), KR_PORT); }
    // One request per reply, indexes from 0, answered in order.
    void script(const std::vector<std::string> &replies)
    {
        // The device expects the index as decimal text, so a request out of order or for another
        // port shows up in dev_.failures().
        for (size_t i = 0; i < replies.size(); ++i)
            dev_.add(device_step::expect_text(KR_MSG_GET, std::to_string(i)).status(replies[i]));
    }
    // A session of count ports, connected, reading the replies given.
    kr_session *read(const std::vector<std::string> &replies, int32_t capacity = 0)
    {
        make(capacity, static_cast<int32_t>(replies.size()));
        connect();
        script(replies);
        // The replies are queued before this call, as the reader starts sending at once. The
        // checks are EXPECT since this function returns a value.
        EXPECT_EQ(kr_read_ports(s_), 0) << kr_strerror();
        EXPECT_EQ(dev_.failures(), std::vector<std::string>{});
        return s_;
    }

    // Declared first and therefore destroyed last, so the changed timing outlives the device.
    timing_override timing_;
    scripted_device dev_;
    kr_session *s_ = nullptr;
};

TEST_F(ports_test, NoPortsSendsNothing)
{
    make(4, 0);
    connect();
    // Answers the kr_nop below. A stray port request would be answered as well, and then be
    // counted in frames().
    dev_.set_default(device_step::expect_any().status("s"));
    EXPECT_EQ(kr_read_ports(s_), 0);
    EXPECT_EQ(s_->gs29_or_kind80, 0);
    // A command after the reader shows that the device had received nothing before it.
    ASSERT_EQ(kr_nop(s_), 0);
    ASSERT_EQ(dev_.frames().size(), 1u);
    EXPECT_EQ(dev_.frames()[0].type, KR_MSG_COMMAND);
}

// The device's end of a socket pair: one frame, waiting at most DEVICE_WAIT_MS for it.
bool read_frame(int fd, uint8_t &type, std::string &text)
{
    // A stream socket may deliver a frame in pieces, so this loops until length bytes have
    // arrived. It returns false on a timeout, an error or a closed peer, and true at once for a
    // length of 0. The wait starts anew for each piece.
    auto read_all = [fd](uint8_t *out, size_t length) {
        for (size_t got = 0; got < length;) {
            pollfd p{fd, POLLIN, 0};
            if (poll(&p, 1, DEVICE_WAIT_MS) != 1)
                return false;
            ssize_t n = recv(fd, out + got, length - got, 0);
            if (n <= 0)
                return false;
            got += static_cast<size_t>(n);
        }
        return true;
    };
    uint8_t header[KR_HEADER_LENGTH];
    if (!read_all(header, sizeof header))
        return false;
    // The payload length is big-endian in header bytes 2 and 3: 0x01 and 0x04 give 260.
    std::vector<uint8_t> payload(static_cast<size_t>(header[2] << 8 | header[3]));
    if (!read_all(payload.data(), payload.size()))
        return false;
    type = header[1];
    // The text ends at the first zero byte, or at the end of the payload if it has none.
    text.assign(reinterpret_cast<const char *>(payload.data()),
                strnlen(reinterpret_cast<const char *>(payload.data()), payload.size()));
    return true;
}

// Peeks without waiting and without taking the byte away, so the next read_frame still sees it.
// Only EAGAIN counts as nothing pending; a closed peer makes recv return 0 and gives false.
bool nothing_pending(int fd)
{
    uint8_t byte;
    return recv(fd, &byte, 1, MSG_DONTWAIT | MSG_PEEK) < 0 && errno == EAGAIN;
}

TEST_F(ports_test, ThirteenPortsGoOutInBatchesOfSixSixAndOne)
{
    make(13, 13);
    int pair[2];
    ASSERT_EQ(socketpair(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0, pair), 0);
    // From here the session owns this end; the test closes pair[1] itself.
    s_->fd = pair[0];
    std::vector<int> batches;
    std::vector<std::string> requests;
    bool overlap = false;
    // A batch goes out in one write, so any request sent before the batch's replies were read
    // is already waiting when the batch has been taken.
    std::thread device([&] {
        int remaining = 13;
        while (remaining > 0) {
            // 13 ports give 6, then 6 of the remaining 7, then the last 1.
            int n = std::min(remaining, 6);
            for (int i = 0; i < n; ++i) {
                uint8_t type = 0;
                std::string text;
                // Returning early leaves batches and requests short, and the comparisons after the
                // join report that.
                if (!read_frame(pair[1], type, text) || type != KR_MSG_GET)
                    return;
                requests.push_back(text);
            }
            // If the reader sent the seventh request along with the first six, it would be waiting
            // here before any reply has gone out.
            overlap = overlap || !nothing_pending(pair[1]);
            batches.push_back(n);
            for (int i = 0; i < n; ++i) {
                // Picks the i-th request of the current batch from the end of the list. In the
                // second batch, with 12 requests stored and i = 2, the index is 12 - (6 - 2) = 8,
                // so the name is "W8".
                std::string name = "W" + requests[requests.size() - static_cast<size_t>(n - i)];
                bytes frame = device_frame_bytes(KR_MSG_GET, bytes(name.begin(), name.end()));
                // MSG_NOSIGNAL turns a write to a closed socket into an error return; otherwise
                // SIGPIPE would end the test program.
                if (send(pair[1], frame.data(), frame.size(), MSG_NOSIGNAL) != static_cast<ssize_t>(frame.size()))
                    return;
            }
            remaining -= n;
        }
    });
    int result = kr_read_ports(s_);
    // The thread fills batches, requests and overlap without a lock, so they may be read only
    // after the join. It also uses pair[1] until then.
    device.join();
    close(pair[1]);
    EXPECT_EQ(result, 0) << kr_strerror();
    EXPECT_EQ(batches, (std::vector<int>{6, 6, 1}));
    EXPECT_FALSE(overlap);
    std::vector<std::string> expected;
    for (int i = 0; i < 13; ++i)
        expected.push_back(std::to_string(i));
    EXPECT_EQ(requests, expected);
    // Each entry holds the reply to its own index.
    EXPECT_STREQ(s_->ports[0].name, "W0");
    EXPECT_STREQ(s_->ports[9].name, "W9");
    EXPECT_STREQ(s_->ports[12].name, "W12");
}

TEST_F(ports_test, SystemMessageUsesUpTheReplyAndTheEntry)
{
    // The message arrives where the reply to index 1 belongs. If the reader did not count it as
    // that reply, "W2" would land in the second entry.
    kr_session *s = read({named_port("W0", 2), "SYSMSG modem pool restarted", named_port("W2", 2)}, 3);
    EXPECT_STREQ(s->ports[0].name, "W0");
    // The second entry keeps its defaults, the third reply fills the third entry.
    EXPECT_STREQ(s->ports[1].name, "S1");
    EXPECT_EQ(s->ports[1].kind, 0);
    EXPECT_STREQ(s->ports[1].pt_07, "Unknown");
    EXPECT_STREQ(s->ports[2].name, "W2");
    EXPECT_EQ(s->ports[2].kind, KR_KIND_40);
}

// The reported values 0 to 3 stand for 0x10, 0x20, 0x40 and 0x80; the larger values in the table
// are stored unchanged. The marker on the session follows the 0x80 bit, so 0x85 sets it and 0x25
// does not.
TEST_F(ports_test, ReportedKindsAreMappedAndKindThreeMarksTheDevice)
{
    struct kind_case {
        int reported;
        int32_t kind;
        int32_t marker;
    };
    const kind_case cases[] = {
        {0, 0x10, 0}, {1, 0x20, 0}, {2, 0x40, 0}, {3, 0x80, 1}, {0x40, 0x40, 0}, {0x85, 0x85, 1}, {0x25, 0x25, 0},
    };
    for (const kind_case &c : cases) {
        SCOPED_TRACE(c.reported);
        // Each case gets its own device and session, so neither a marker nor a queued step carries
        // over.
        scripted_device dev(unique_loopback_addr());
        kr_session *s = make(1, 1);
        s->fd = connect_to(dev.addr(), KR_PORT);
        dev.add(device_step::expect_text(KR_MSG_GET, "0").status(named_port("S0", c.reported)));
        ASSERT_EQ(kr_read_ports(s), 0);
        EXPECT_EQ(s->ports[0].kind, c.kind);
        EXPECT_EQ(s->gs29_or_kind80, c.marker);
        // Closed inside the loop, before this case's device goes out of scope.
        kr_close(s);
    }
}

// Without field 71 the first letter of the name decides: W gives 0x40, P gives 0x20, and S gives
// 0x10 unless the device can have 0x40 ports. With version "3.1R" and four ports, S3 becomes 0x40
// while S0 stays 0x10; with six ports S3 is 0x10 too. With version "3.1" it takes a gs_19 of "4.0"
// to get 0x40.
TEST_F(ports_test, KindWithoutField71ComesFromTheNameAndTheDevice)
{
    struct name_case {
        const char *name;
        int port_count;
        const char *version;
        const char *gs_19;
        int32_t kind;
    };
    const name_case cases[] = {
        {"W1", 1, "", "", 0x40},       {"P0", 1, "", "", 0x20},     {"S0", 4, "3.1R", "", 0x10},
        {"S3", 4, "3.1R", "", 0x40},   {"S3", 6, "3.1R", "", 0x10}, {"S3", 4, "3.1", "", 0x10},
        {"S3", 4, "3.1", "4.0", 0x40}, {"S3", 5, "", "3", 0x40},    {"S3", 4, "", "5", 0x10},
    };
    for (const name_case &c : cases) {
        SCOPED_TRACE(std::string(c.name) + " of " + std::to_string(c.port_count));
        scripted_device dev(unique_loopback_addr());
        kr_session *s = make(0, c.port_count);
        // The reader consults both texts while it works out the kind, so they must be in place
        // before kr_read_ports.
        kr_copy_text(s->version, c.version);
        kr_copy_text(s->gs_19, c.gs_19);
        s->fd = connect_to(dev.addr(), KR_PORT);
        // The other ports report kind 0 (0x10), so only the version and gs_19 can make 0x40 possible.
        for (int i = 0; i + 1 < c.port_count; ++i)
            dev.add(device_step::expect_text(KR_MSG_GET, std::to_string(i)).status(named_port("S9", 0)));
        // The port under test comes last, after the others have been stored, and its reply stops
        // at field 70 so that the kind is missing.
        dev.add(device_step::expect_text(KR_MSG_GET, std::to_string(c.port_count - 1))
                    .status(port_reply().set(1, c.name).end_after(70).str()));
        ASSERT_EQ(kr_read_ports(s), 0);
        EXPECT_EQ(s->ports[c.port_count - 1].kind, c.kind);
        EXPECT_EQ(s->gs29_or_kind80, 0);
        kr_close(s);
    }
}

TEST_F(ports_test, KindFortyEarlierInTheTableMakesFortyPossible)
{
    // The first port says 0x40; a later serial port without a kind follows it.
    kr_session *s = read({named_port("S0", 2), port_reply().set(1, "S1").end_after(70).str()}, 2);
    // The test sets neither version nor gs_19; the 0x40 comes from entry 0, which is filled before
    // this one.
    EXPECT_EQ(s->ports[1].kind, KR_KIND_40);
}

// Sends one reply with an awkward value in many fields and checks each conversion. The W1 name,
// the "Netwrk" type and the reported kind 2 matter to several results below, so changing one of
// them affects more than its own field.
TEST_F(ports_test, FieldsReachTheirEntryFieldsAndAreConverted)
{
    reply_line line = port_reply();
    line.set(1, "W1")
        .set(2, "38400baud")
        .set(3, "7x")
        .set(4, "-2")
        .set(5, "-")
        .set(6, "-")
        .set(7, "Netwrk")
        .set(12, "56k")
        .set(15, "#secret-group")
        .quoted(16, "a long text with blanks")
        .set(17, "Unknown")
        .set(18, "none")
        .set(19, "-")
        .set(24, "-")
        .quoted(37, "$h login: ")
        .set(38, "Telnet@2323")
        .set(39, "Rlogin")
        .set(40, "Netdata")
        .set(41, "@99")
        .set(43, "copied")
        .set(45, "10.1.2.3")
        .set(51, "1F")
        .set(54, "0xff")
        .set(55, "zz")
        .quoted(62, "not for P0")
        .set(71, 2)
        .set(73, 5);
    // A word without digits.
    line.set(21, "x");
    kr_session *s = read({line.str()}, 1);
    const kr_port &p = s->ports[0];
    EXPECT_STREQ(p.name, "W1");
    // Numbers are read up to the first character that does not fit, so trailing letters are
    // ignored here and in "7x".
    EXPECT_EQ(p.pt_02, 38400);
    EXPECT_EQ(p.pt_03, 7);
    EXPECT_EQ(p.pt_04, -2);
    // A lone "-" stands for an empty text, as it does in fields 6, 19 and 24.
    EXPECT_STREQ(p.pt_05, "");
    EXPECT_STREQ(p.pt_06, "");
    EXPECT_STREQ(p.pt_07, "Netwrk");
    // A "k" after the number multiplies it by 1000, so "56k" becomes 56000.
    EXPECT_EQ(p.pt_12, 56000);
    // The leading "#" is dropped.
    EXPECT_STREQ(p.pt_15, "secret-group");
    EXPECT_STREQ(p.pt_16, "a long text with blanks");
    EXPECT_STREQ(p.pt_17, "Netwrk"); // "Unknown" takes pt_07
    // A word without digits converts to 0, not to the fresh entry's 8.
    EXPECT_EQ(p.pt_18, 0);
    EXPECT_STREQ(p.pt_19, "");
    EXPECT_EQ(p.pt_21, 0);
    EXPECT_STREQ(p.pt_24, "");
    // Comes from field 37, with "$h" expanded to "$hostname".
    EXPECT_STREQ(p.prompt, "$hostname login: ");
    EXPECT_EQ(p.pt_38_kind, KR_SERVICE_TELNET);
    EXPECT_EQ(p.pt_38_port, 2323);
    EXPECT_EQ(p.pt_39_kind, KR_SERVICE_RLOGIN);
    // No "@" in the text, so the service's own port is used: 513 for Rlogin and 6000 for Netdata
    // below.
    EXPECT_EQ(p.pt_39_port, 513);
    EXPECT_EQ(p.pt_40_kind, KR_SERVICE_NETDATA);
    EXPECT_EQ(p.pt_40_port, 6000);
    // "@99" names no service, so the kind is OTHER, but the port is still taken.
    EXPECT_EQ(p.pt_41_kind, KR_SERVICE_OTHER);
    EXPECT_EQ(p.pt_41_port, 99);
    EXPECT_STREQ(p.pt_43_copy, "copied");
    // Two hex digits per byte: 10, 1, 2, 3 become 0A, 01, 02, 03. The conversion happens because
    // field 7 is "Netwrk".
    EXPECT_STREQ(p.pt_45_hex, "0A010203");
    // Read as hexadecimal, so "1F" is 31. A "0x" prefix is accepted as in field 54, and text
    // without hex digits gives 0 as in field 55.
    EXPECT_EQ(p.pt_51, 0x1F);
    EXPECT_EQ(p.pt_54, 0xff);
    EXPECT_EQ(p.pt_55, 0);
    EXPECT_STREQ(p.pt_62, "not for P0");
    EXPECT_EQ(p.kind, KR_KIND_40);
    EXPECT_EQ(p.kind40_port, 513); // a kind 0x40 port takes pt_39_port
    EXPECT_EQ(p.pt_73, 5);
    // The OR is zero only if all five fields are zero.
    EXPECT_EQ(p.cleared_1 | p.cleared_2 | p.cleared_3 | p.cleared_4 | p.cleared_5, 0);
    // Field 73 neither 0 nor -1 and field 78 present.
    EXPECT_NE(kr_cap_b05(s), 0u);
    EXPECT_NE(kr_cap_b12(s), 0u);
}

// P0 is the first of two entries here, so its place in the table is not what clears field 62. Its
// address is valid but its type is "Dialup", which gives zeros; S1 has the right type but text
// that is no address, which gives zeros too.
TEST_F(ports_test, LastPortLosesField62AndOtherTypesGetNoAddress)
{
    kr_session *s = read({port_reply().set(1, "P0").set(7, "Dialup").set(45, "10.1.2.3").quoted(62, "x").str(),
                          port_reply().set(1, "S1").set(7, "Netwrk").set(45, "no-address").str()},
                         2);
    EXPECT_STREQ(s->ports[0].pt_62, "");
    EXPECT_STREQ(s->ports[0].pt_45_hex, "00000000");
    EXPECT_STREQ(s->ports[1].pt_45_hex, "00000000");
}

TEST_F(ports_test, ShortReplyKeepsWhatItLacksAndLongFieldsAreCut)
{
    make(1, 1);
    connect();
    // The capacity equals the port count, so the table need not grow and this reference stays
    // valid across the read.
    kr_port &p = s_->ports[0];
    // These three values differ from a fresh entry's, so it shows whether the read leaves them
    // alone.
    p.pt_12 = 19200;
    p.pt_63 = 7;
    p.kind40_port = 77;
    // Ten fields: name and fields 2 to 10; field 1 much longer than the name holds.
    const std::string name(40, 'N');
    script({port_reply().set(1, name).set(7, "Dialup").end_after(10).str()});
    ASSERT_EQ(kr_read_ports(s_), 0);
    // The 40 characters are cut to leave room for the terminator.
    EXPECT_EQ(strlen(p.name), sizeof p.name - 1);
    EXPECT_STREQ(p.pt_07, "Dialup");
    // Field 12 is missing from the reply, so the earlier value survives instead of going back to
    // 9600.
    EXPECT_EQ(p.pt_12, 19200);
    EXPECT_EQ(p.pt_63, 7);
    // Presets and derived fields are recomputed: kind from the name, the absent markers, and the
    // converted fields of an absent field.
    EXPECT_EQ(p.kind, KR_KIND_10);
    // -1 tells an absent field from one reported as 0.
    EXPECT_EQ(p.pt_73, -1);
    EXPECT_EQ(p.pt_76, -1);
    EXPECT_EQ(p.pt_78, -1);
    // Converted from an empty text, so it is 0 rather than the default 8; the prompt is empty for
    // the same reason.
    EXPECT_EQ(p.pt_18, 0);
    EXPECT_STREQ(p.prompt, "");
    EXPECT_EQ(p.pt_39_port, KR_DEFAULT_SERVICE_PORT);
    // Set only for a 0x40 port. This one came out as 0x10, so the old value stays.
    EXPECT_EQ(p.kind40_port, 77);
    EXPECT_EQ(kr_cap_b12(s_), 0u);
}

// With the b12 capability and without bit 0x80000 in field 35, pt_78 is field 63 in minutes turned
// into seconds: 5 * 60 = 300. With that bit set, field 78 is taken as it is, 42.
TEST_F(ports_test, TimeRuleTurnsMinutesIntoSeconds)
{
    struct time_case {
        const char *what;
        bool cap_b12;
        int pt_35;
        int last_field; // the reply ends after it
        int32_t pt_78;
    };
    // In the third case field 78 arrives as 42, but its presence sets the capability and so 300
    // replaces it. In the fourth nothing sets it and the field stays at the absent marker.
    const time_case cases[] = {
        {"minutes with the bit set by an earlier reply", true, 0, 77, 300},
        {"already in seconds", true, 0x80000, 79, 42},
        {"field 78 itself sets the bit", false, 0, 79, 300},
        {"no bit, no field 78", false, 0, 77, -1},
    };
    for (const time_case &c : cases) {
        SCOPED_TRACE(c.what);
        scripted_device dev(unique_loopback_addr());
        kr_session *s = make(1, 1);
        s->fd = connect_to(dev.addr(), KR_PORT);
        // Cleared so that only the case's own flag or its reply can set the capability.
        s->caps = 0;
        if (c.cap_b12)
            kr_set_cap_b12(s);
        dev.add(device_step::expect_text(KR_MSG_GET, "0")
                    .status(port_reply().set(35, c.pt_35).set(63, 5).set(78, 42).end_after(c.last_field).str()));
        ASSERT_EQ(kr_read_ports(s), 0);
        EXPECT_EQ(s->ports[0].pt_78, c.pt_78);
        kr_close(s);
    }
}

// Growing may move the table, so pointers into ports should be taken after the read.
TEST_F(ports_test, MorePortsThanTheTableHoldsGrowTheTable)
{
    make(2, 3);
    connect();
    script({named_port("W0"), named_port("W1"), named_port("W2")});
    ASSERT_EQ(kr_read_ports(s_), 0) << kr_strerror();
    EXPECT_EQ(s_->port_capacity, 3);
    EXPECT_STREQ(s_->ports[0].name, "W0");
    EXPECT_STREQ(s_->ports[2].name, "W2");
    // The added entry must also be within reach of the index check in kr_copy_port.
    EXPECT_EQ(kr_copy_port(s_, &s_->ports[0], 2), 0);
}

TEST_F(ports_test, PortCountBeyondTheLimitIsRefusedBeforeAnythingIsSent)
{
    make(2, KR_MAX_PORTS + 1);
    connect();
    dev_.set_default(device_step::expect_any().status("s"));
    EXPECT_EQ(kr_read_ports(s_), -1);
    // The count is rejected before the table is touched, so the capacity stays at 2 and the
    // connection stays usable.
    EXPECT_EQ(kr_get_error(), kr_system_error(EOVERFLOW));
    EXPECT_EQ(s_->port_capacity, 2);
    ASSERT_GE(s_->fd, 0);
    ASSERT_EQ(kr_nop(s_), 0);
    // The single frame is the kr_nop; a port request sent earlier would make it two.
    EXPECT_EQ(dev_.frames().size(), 1u);
}

TEST_F(ports_test, FailedReadClosesTheSessionAndKeepsLaterEntries)
{
    make(3, 3);
    connect();
    dev_.add(device_step::expect_text(KR_MSG_GET, "0").status(named_port("W0")));
    dev_.add(device_step::expect_text(KR_MSG_GET, "1").close());
    EXPECT_EQ(kr_read_ports(s_), -1);
    EXPECT_EQ(s_->fd, -1);
    EXPECT_EQ(kr_get_error(), KR_ECLOSED);
    EXPECT_STREQ(s_->ports[0].name, "W0");
    EXPECT_STREQ(s_->ports[1].name, "S1");
    EXPECT_STREQ(s_->ports[2].name, "P0");
}

// A new session has no descriptor, and the reader reports that instead of trying to send.
TEST_F(ports_test, ClosedSessionFailsWithoutConnection)
{
    make(1, 1);
    EXPECT_EQ(kr_read_ports(s_), -1);
    EXPECT_EQ(kr_get_error(), KR_ENOCONN);
}

// The word is matched by its beginning and by case: "Netdatax" counts as Netdata, but "rlogin" is
// no known service and gets 1642. The number after the first "@" wins over the service's port, so
// "Netdata@" gives 0 and "x@1@2" gives 1. Negative numbers pass through, and too large ones stop
// at 2147483647.
TEST_F(ports_test, ServiceTexts)
{
    struct service_case {
        const char *text;
        int32_t kind;
        int32_t port;
    };
    const service_case cases[] = {
        {"Telnet@2323", 2, 2323}, {"@99", 0, 99},       {"rlogin", 0, 1642},   {"Rlogin", 1, 513},
        {"Telnet", 2, 23},        {"Netdata", 3, 6000}, {"Netdatax", 3, 6000}, {"", 0, 1642},
        {"Netdata@", 3, 0},       {"x@1@2", 0, 1},      {"Telnet@-5", 2, -5},  {"@99999999999", 0, 2147483647},
    };
    for (const service_case &c : cases) {
        SCOPED_TRACE(c.text);
        // -7 is expected in no case, so an output left unwritten shows up.
        int32_t kind = -7, port = -7;
        kr_parse_service(c.text, &kind, &port);
        EXPECT_EQ(kind, c.kind);
        EXPECT_EQ(port, c.port);
    }
}

// Only "$" followed by a small "h" is replaced. In "$$x", "$H" or a "$" at the end, the "$" is
// copied as it stands, and in "$hh$h" the second "h" is ordinary text.
TEST_F(ports_test, PromptExpansion)
{
    const std::pair<const char *, const char *> cases[] = {
        {"$h login: ", "$hostname login: "}, {"$$x", "$$x"}, {"ends in $", "ends in $"},
        {"$hh$h", "$hostnameh$hostname"},    {"$H", "$H"},   {"", ""},
    };
    for (const auto &[source, expanded] : cases) {
        char out[256];
        kr_expand_prompt(out, source);
        EXPECT_STREQ(out, expanded) << source;
    }
}

TEST_F(ports_test, PromptExpansionIsCutAtTheField)
{
    // The after array sits directly behind prompt, so a write past the end would change its 'z'
    // characters.
    struct {
        char prompt[sizeof(kr_port::prompt)];
        char after[8];
    } field;
    memset(&field, 'z', sizeof field);
    std::string source;
    // 100 times "$h" expands to 900 characters, far more than the field takes.
    for (int i = 0; i < 100; ++i)
        source += "$h";
    kr_expand_prompt(field.prompt, source.c_str());
    EXPECT_EQ(strlen(field.prompt), sizeof field.prompt - 1);
    EXPECT_EQ(std::string(field.prompt, 9), "$hostname");
    EXPECT_EQ(std::string(field.after, sizeof field.after), std::string(8, 'z'));

    char small[5];
    // No size is passed, yet the result fits five bytes: the limit comes from the array's type, so
    // callers must pass the array itself, not a pointer.
    kr_expand_prompt(small, "$h");
    EXPECT_STREQ(small, "$hos");
}

TEST_F(ports_test, AddressToEightHexDigits)
{
    const std::pair<const char *, const char *> cases[] = {
        {"10.1.2.3", "0A010203"}, {"255.255.255.255", "FFFFFFFF"},
        {"0.0.0.0", "00000000"},  {"not an address", "00000000"},
        {"", "00000000"},
    };
    for (const auto &[address, hex] : cases) {
        char out[20];
        kr_addr_to_hex8(out, address);
        EXPECT_STREQ(out, hex) << address;
    }
    char small[5];
    // Cut to four digits and a terminator, which leaves the first two address bytes.
    kr_addr_to_hex8(small, "10.1.2.3");
    EXPECT_STREQ(small, "0A01");
}

// The two kind checks return the bit itself, not 1: 0xC0 gives 0x40 and 0x80. In the speed check a
// 0x80 port counts even at 9600, a 0x40 port does not even at 64000, and a 0x10 port counts at
// 56000 and 64000.
TEST_F(ports_test, KindPredicates)
{
    struct predicate_case {
        int32_t kind;
        int32_t pt_12;
        int32_t kind40;
        int32_t kind80;
        int speed;
    };
    const predicate_case cases[] = {
        {0x80, 9600, 0, 0x80, 1}, {0xC0, 56000, 0x40, 0x80, 0}, {0x40, 64000, 0x40, 0, 0},
        {0x10, 56000, 0, 0, 1},   {0x10, 64000, 0, 0, 1},       {0x20, 57600, 0, 0, 0},
    };
    make(1, 1);
    for (const predicate_case &c : cases) {
        SCOPED_TRACE(c.kind);
        kr_port p;
        // A local kr_port starts with indeterminate values, so the defaults go in before the
        // fields under test.
        kr_port_defaults(&p);
        p.kind = c.kind;
        p.pt_12 = c.pt_12;
        EXPECT_EQ(kr_port_is_kind40(&p), c.kind40);
        EXPECT_EQ(kr_port_is_kind80(&p), c.kind80);
        EXPECT_EQ(kr_port_56k_64k(s_, &p), c.speed);
    }
}

// The name, pt_07, prompt, pt_33 and pt_48 are copied, while kind and pt_63 keep the target's own
// values.
TEST_F(ports_test, CopyPortTakesTheSettingsFieldsOnly)
{
    make(3, 3);
    kr_port &from = s_->ports[1];
    kr_copy_text(from.pt_07, "Dialup");
    kr_copy_text(from.prompt, "who? ");
    from.pt_33 = 33;
    from.pt_48 = 48;
    from.kind = KR_KIND_80;
    from.pt_63 = 63;

    kr_port to;
    kr_port_defaults(&to);
    kr_copy_text(to.name, "mine");
    to.kind = KR_KIND_20;
    to.pt_63 = 1;
    ASSERT_EQ(kr_copy_port(s_, &to, 1), 0);
    EXPECT_STREQ(to.name, "S1");
    EXPECT_STREQ(to.pt_07, "Dialup");
    EXPECT_STREQ(to.prompt, "who? ");
    EXPECT_EQ(to.pt_33, 33);
    EXPECT_EQ(to.pt_48, 48);
    EXPECT_EQ(to.kind, KR_KIND_20);
    EXPECT_EQ(to.pt_63, 1);

    // The index must name an entry of the table.
    kr_copy_text(to.name, "mine");
    // The table has three entries, so 3 is the first index past the end. A refused copy leaves the
    // target untouched.
    EXPECT_EQ(kr_copy_port(s_, &to, 3), -1);
    EXPECT_EQ(kr_copy_port(s_, &to, -1), -1);
    EXPECT_STREQ(to.name, "mine");
    EXPECT_EQ(kr_copy_port(s_, &to, 2), 0);
    EXPECT_STREQ(to.name, "P0");
}

// The search covers the smaller of port_count and the table's capacity, here four entries.
TEST_F(ports_test, KindFortyPossibleLooksOnlyAtReportedPorts)
{
    make(4, 4);
    EXPECT_EQ(kr_kind40_possible(s_), 0);
    s_->ports[3].kind = KR_KIND_40;
    EXPECT_EQ(kr_kind40_possible(s_), 1);
    s_->port_count = 3; // the entry is beyond the ports the device reports
    EXPECT_EQ(kr_kind40_possible(s_), 0);
    // With a count of 99 the search stops after the fourth entry and still finds the 0x40 there.
    s_->port_count = 99; // and never beyond the table
    EXPECT_EQ(kr_kind40_possible(s_), 1);
}

} // namespace
