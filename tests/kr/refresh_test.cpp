// The configuration refresh against a scripted device: the global settings with their presets,
// markers and the generation cascade, the location CHAP probe, the Ethernet interfaces and the
// whole refresh.
#include "kr/device.h"
#include "kr/error.h"
#include "kr/message.h"
#include "kr/ports.h"
#include "kr/refresh.h"
#include "kr_fixture.h"
#include "loopback.h"
#include "reply_line.h"
#include "scripted_device.h"

#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <gtest/gtest.h>
#include <sys/socket.h>
#include <unistd.h>

namespace {

constexpr int REPLY_WAIT_MS = 5000;

// Only the reply wait is changed; the other members stay as a default-constructed kr_timing leaves
// them.
kr_timing short_timing()
{
    kr_timing timing;
    timing.reply_wait_ms = REPLY_WAIT_MS;
    return timing;
}

// Fields are numbered from 1 straight through the four formats. A field that a test leaves alone
// holds filler made from its number, such as s2 for field 2 or "q 20" for field 20, so a value
// that lands in the wrong member shows in the comparison.
reply_line global_reply()
{
    return reply_line({KR_GLOBAL_FORMAT_1, KR_GLOBAL_FORMAT_2, KR_GLOBAL_FORMAT_3, KR_GLOBAL_FORMAT_4});
}

reply_line ether_reply() { return reply_line({KR_ETHER_FORMAT}); }

// Numbered in the same way through its five formats, so that a test can end the line after field
// 70 and leave field 71 out.
reply_line port_reply()
{
    return reply_line({KR_PORT_FORMAT_1, KR_PORT_FORMAT_2, KR_PORT_FORMAT_3, KR_PORT_FORMAT_4, KR_PORT_FORMAT_5});
}

// Every bit the cascade can set.
constexpr uint32_t ALL_CASCADE_BITS = KR_CAP_B20 | KR_CAP_B14 | KR_CAP_B07 | KR_CAP_B10 | KR_CAP_B09 | KR_CAP_B08 |
                                      KR_CAP_B12 | KR_CAP_B17 | KR_CAP_B15 | KR_CAP_B18 | KR_CAP_B19 | KR_CAP_B13 |
                                      KR_CAP_B06 | KR_CAP_B16 | KR_CAP_B11 | KR_CAP_B03 | KR_CAP_B00 | KR_CAP_B01;
// A gs_14 outside 0 to 65535 is expected to give these together with STEPS_6_TO_8_BITS: an earlier
// step of the cascade brings the later ones with it.
constexpr uint32_t STEP_4_BITS = KR_CAP_B19 | KR_CAP_B13 | KR_CAP_B06 | KR_CAP_B16 | KR_CAP_B11;
// The least that a recognised generation gives: a reply that ends with field 35 and a refused
// probe yield exactly these.
constexpr uint32_t STEPS_6_TO_8_BITS = KR_CAP_B03 | KR_CAP_B00 | KR_CAP_B01;

// Each test gets its own session, with room for four ports, and a scripted device on a loopback
// address of its own. The session starts unconnected: a test queues the replies, connects, and
// then calls the function it checks.
class refresh_test : public ::testing::Test {
  protected:
    refresh_test() : timing_(short_timing()), dev_(unique_loopback_addr())
    {
        empty_batch();
        // A constructor cannot use ASSERT_*, which returns from the function, so a failure is
        // thrown. The destructor does not run in that case.
        if (kr_init_session(&s_, 4) != 0)
            throw std::runtime_error("kr_init_session");
    }
    ~refresh_test() override
    {
        // The destructor's body runs before the members are destroyed, so the connection is closed
        // while dev_ still exists. Closing comes first because s_ is gone after kr_free_session.
        kr_close(s_);
        kr_free_session(s_);
    }
    // Puts a bare connection into the session without going through kr_open, so the first step of
    // the script meets the first request of the function under test.
    void connect() { s_->fd = connect_to(dev_.addr(), KR_PORT); }

    void expect_global(const std::string &reply) { dev_.add(device_step::expect_text(KR_MSG_GET, "").status(reply)); }
    // The probe's exchange: the location list with the names given, then the three commands on
    // the name expected.
    void expect_probe(const std::vector<std::string> &names, const std::string &probe_name, bool chap_accepted)
    {
        // The entries follow the header unasked.
        auto list = device_step::expect_text(KR_MSG_TABLE, "location");
        // The count in the header has to match the entries added below: three names give "location
        // 3 0" and then three lines. No names give the header alone.
        list.status("location " + std::to_string(names.size()) + " 0");
        for (const std::string &name : names)
            list.status(name + " x y 1 2 3 4 5 \"t\" 0 0 \"a\" \"b\" c \"d\" \"e\"");
        dev_.add(list);
        dev_.add(device_step::expect_text(KR_MSG_COMMAND, "add loc " + probe_name).status("s"));
        // The answer that decides the probe. Accepted, it adds KR_CAP_B08 and the bits of the
        // later steps; refused, the cascade has to go by the fields of the reply.
        auto chap = device_step::expect_text(KR_MSG_COMMAND, "set loc " + probe_name + " chap on");
        if (chap_accepted)
            chap.status("s");
        else
            chap.refuse();
        dev_.add(chap);
        // Expected after a refusal as well as after an acceptance: the location made for the probe
        // must not stay on the device.
        dev_.add(device_step::expect_text(KR_MSG_COMMAND, "del loc " + probe_name).status("s"));
    }
    // Reads the global settings and checks that the device saw what it expected and no more.
    void read_global()
    {
        connect();
        // A failed ASSERT returns from this helper only; the calling test still runs its own
        // expectations. The replies must be queued before the call, since the connection is made
        // and used here.
        ASSERT_EQ(kr_read_global(s_), 0) << kr_strerror();
        EXPECT_EQ(dev_.failures(), std::vector<std::string>{});
        EXPECT_EQ(dev_.steps_left(), 0u);
    }

    // Declared before dev_: members are built in this order and destroyed in reverse, so the
    // override is in place for the device's whole life.
    timing_override timing_;
    scripted_device dev_;
    kr_session *s_ = nullptr;
};

TEST_F(refresh_test, AllFortyFourFieldsReachTheirPlacesAndSetEveryBitWithoutProbe)
{
    reply_line line = global_reply();
    // Field 13 contains blanks to show that the quotes keep it one field. 70000 does not fit in 16
    // bits, so gs_14 has to be stored wider than that.
    line.set(1, "dropped-word").set(6, 12).set(8, "4.5.6R").quoted(13, "thirteen with blanks").set(14, 70000);
    line.set(28, 2).set(29, 3).set(32, 17).quoted(36, "thirty-six").set(41, 5).set(44, 9);
    expect_global(line.str());
    read_global();

    EXPECT_STREQ(s_->gs_02, "s2");
    EXPECT_STREQ(s_->gs_03, "s3");
    EXPECT_EQ(s_->port_count, 12);
    EXPECT_STREQ(s_->version, "4.5.6R");
    EXPECT_STREQ(s_->gs_13, "thirteen with blanks");
    EXPECT_EQ(s_->gs_14, 70000);
    EXPECT_STREQ(s_->gs_19, "s19");
    EXPECT_STREQ(s_->gs_20, "q 20");
    EXPECT_STREQ(s_->gs_21, "q 21");
    EXPECT_STREQ(s_->gs_26, "s26");
    EXPECT_EQ(s_->ether_count, 2);
    EXPECT_EQ(s_->gs_29, 3);
    // Field 29 is 3, above zero, so the marker is 1. The 0x40 bit is not in 3, which is why
    // KR_PLAIN_LOGIN stays clear below.
    EXPECT_EQ(s_->gs29_or_kind80, 1);
    EXPECT_STREQ(s_->gs_31, "s31");
    EXPECT_EQ(s_->gs_32, 17);
    EXPECT_STREQ(s_->gs_36, "thirty-six");
    EXPECT_STREQ(s_->gs_39, "q 39");
    EXPECT_EQ(s_->gs_41, 5);
    EXPECT_STREQ(s_->gs_43, "q 43");
    EXPECT_EQ(s_->gs_44, 9);
    EXPECT_EQ(s_->caps, ALL_CASCADE_BITS);
    EXPECT_EQ(s_->options & KR_PLAIN_LOGIN, 0u);
    // No location was made on the device: the global request was the only frame.
    EXPECT_EQ(dev_.frames().size(), 1u);
}

TEST_F(refresh_test, ReplyEndingAfterField35RunsTheProbeAndOlderSteps)
{
    // Field 32 says absent and field 34 is empty: the flag from field 35 still takes steps 6 to 8.
    expect_global(global_reply().set(32, -1).quoted(34, "").quoted(35, "gen").end_after(35).str());
    expect_probe({}, "__xy__", false);
    read_global();
    // Fields 36 to 44 never arrived: a text then reads as empty and a number as -1, which keeps an
    // absent number apart from a real 0.
    EXPECT_STREQ(s_->gs_36, "");
    EXPECT_EQ(s_->gs_41, -1);
    EXPECT_EQ(s_->gs_44, -1);
    EXPECT_EQ(kr_cap_b07(s_), 0u);
    EXPECT_EQ(s_->caps, STEPS_6_TO_8_BITS);
}

TEST_F(refresh_test, Field36PresentEvenWhenEmpty)
{
    struct field36_case {
        const char *what;
        std::string reply;
    };
    // Both replies leave gs_36 empty, yet the bit is expected. What counts is that something
    // follows field 35, if only a blank; the test before this one ends exactly at field 35 and
    // expects the bit clear.
    const field36_case cases[] = {
        {"quoted empty field 36", global_reply().quoted(36, "").end_after(36).str()},
        {"a blank right after field 35", global_reply().end_after(35).str() + " "},
    };
    for (const field36_case &c : cases) {
        SCOPED_TRACE(c.what);
        scripted_device dev(unique_loopback_addr());
        dev.add(device_step::expect_text(KR_MSG_GET, "").status(c.reply));
        // The probe is not the subject here, so whatever it might send gets a plain status.
        dev.set_default(device_step::expect_any().status("s"));
        // The session is shared by the cases: the connection of the case before is closed here,
        // before its descriptor is overwritten.
        kr_close(s_);
        s_->fd = connect_to(dev.addr(), KR_PORT);
        ASSERT_EQ(kr_read_global(s_), 0);
        EXPECT_STREQ(s_->gs_36, "");
        EXPECT_NE(kr_cap_b07(s_), 0u);
    }
}

TEST_F(refresh_test, Gs29PlainLoginBit)
{
    struct gs29_case {
        int last_field;
        int gs_29;
        int32_t stored;
        int32_t marker;
        bool plain;
    };
    // 68 is 64 + 4: the 0x40 bit goes to the options and 4 is stored. 0x40 alone stores 0 but
    // still gives marker 1, so the marker follows the value as received, not as stored. In the
    // last case the reply ends at field 28, so the 0 is never sent and the preset -1 remains.
    const gs29_case cases[] = {
        {44, 68, 4, 1, true}, {44, 0x40, 0, 1, true}, {44, 4, 4, 1, false},
        {44, 0, 0, 0, false}, {44, -1, -1, 0, false}, {28, 0, -1, 0, false}, // absent
    };
    for (const gs29_case &c : cases) {
        SCOPED_TRACE(std::to_string(c.gs_29) + " up to field " + std::to_string(c.last_field));
        scripted_device dev(unique_loopback_addr());
        dev.add(device_step::expect_text(KR_MSG_GET, "")
                    .status(global_reply().set(29, c.gs_29).end_after(c.last_field).str()));
        dev.set_default(device_step::expect_any().status("s"));
        kr_close(s_);
        // Cleared so that the plain login bit can come only from this case's reply, not from the
        // case before.
        s_->options = 0;
        s_->fd = connect_to(dev.addr(), KR_PORT);
        ASSERT_EQ(kr_read_global(s_), 0);
        EXPECT_EQ(s_->gs_29, c.stored);
        EXPECT_EQ(s_->gs29_or_kind80, c.marker);
        EXPECT_EQ((s_->options & KR_PLAIN_LOGIN) != 0, c.plain);
    }
}

TEST_F(refresh_test, Gs14AboveSixteenBitsIsAGeneration)
{
    struct gs14_case {
        const char *value;
        uint32_t caps;
    };
    // 65535 is the last value that gives nothing. -1 counts as above the limit, and 66k must not
    // be read as a bare 66, which would fall below it.
    const gs14_case cases[] = {
        {"65535", 0},
        {"65536", STEP_4_BITS | STEPS_6_TO_8_BITS},
        {"-1", STEP_4_BITS | STEPS_6_TO_8_BITS},
        {"66k", STEP_4_BITS | STEPS_6_TO_8_BITS},
    };
    for (const gs14_case &c : cases) {
        SCOPED_TRACE(c.value);
        scripted_device dev(unique_loopback_addr());
        // Sections 3 and 4 absent: nothing newer than step 4 shows, and the probe is refused.
        dev.add(device_step::expect_text(KR_MSG_GET, "").status(global_reply().set(14, c.value).end_after(30).str()));
        dev.set_default(device_step::expect_any().status("s"));
        dev.add(device_step::expect_text(KR_MSG_TABLE, "location").status("location 0 0"));
        dev.add(device_step::expect_prefix(KR_MSG_COMMAND, "add loc ").status("s"));
        // Refused so that the bits come from gs_14 alone. An accepted command would set them for
        // 65535 too, with KR_CAP_B08 added.
        dev.add(device_step::expect_prefix(KR_MSG_COMMAND, "set loc ").refuse());
        dev.add(device_step::expect_prefix(KR_MSG_COMMAND, "del loc ").status("s"));
        kr_close(s_);
        s_->fd = connect_to(dev.addr(), KR_PORT);
        ASSERT_EQ(kr_read_global(s_), 0);
        EXPECT_EQ(s_->caps, c.caps);
        EXPECT_EQ(dev.failures(), std::vector<std::string>{});
    }
}

TEST_F(refresh_test, VersionKeepsNineteenCharacters)
{
    const std::string version = "ABCDEFGHIJKLMNOPQRSTUVWXYZ0123"; // 30 characters
    expect_global(global_reply().set(8, version).str());
    read_global();
    // Kept are the letters A to S; T and the rest are dropped, and the comparison also shows that
    // the text is terminated there.
    EXPECT_EQ(std::string(s_->version), version.substr(0, 19));
    // The fields after it are in their places: the long word did not shift the line.
    EXPECT_STREQ(s_->gs_09, "s9");
}

TEST_F(refresh_test, LongFieldsAreCutAtTheirWidth)
{
    const std::string long_word(300, 'w');
    expect_global(global_reply().set(1, long_word).set(3, long_word).quoted(13, long_word).str());
    read_global();
    // Equal to the size less one: the member is filled to its last usable character and still ends
    // in a zero.
    EXPECT_EQ(strlen(s_->gs_03), sizeof s_->gs_03 - 1);
    EXPECT_EQ(strlen(s_->gs_13), sizeof s_->gs_13 - 1);
    EXPECT_STREQ(s_->gs_04, "s4");
}

TEST_F(refresh_test, ProbeAvoidsNamesTheDeviceHas)
{
    // The first candidate, __xy__, passes two entries and meets the third. With an x added it
    // equals the first entry, already passed, so a single pass would choose a name in use. From
    // the start again, __xy__xx is free.
    expect_global(global_reply().end_after(30).str());
    // Listed out of order, so that the name is compared again from the start of the list.
    expect_probe({"__xy__x", "office", "__xy__"}, "__xy__xx", false);
    read_global();
}

TEST_F(refresh_test, AcceptedChapIsAGenerationOfItsOwn)
{
    expect_global(global_reply().end_after(30).str());
    expect_probe({}, "__xy__", true);
    read_global();
    // The reply ends at field 30 and shows nothing newer, so the accepted command alone accounts
    // for all of these bits.
    EXPECT_EQ(s_->caps, KR_CAP_B08 | STEP_4_BITS | STEPS_6_TO_8_BITS);
}

TEST_F(refresh_test, ProbeWithoutALocationListUsesTheFirstName)
{
    connect();
    // The list request is answered with another table's header.
    dev_.add(device_step::expect_text(KR_MSG_TABLE, "location").status("passwd 3 0"));
    dev_.add(device_step::expect_text(KR_MSG_COMMAND, "add loc __xy__").status("s"));
    dev_.add(device_step::expect_text(KR_MSG_COMMAND, "set loc __xy__ chap on").status("s"));
    // The removal is refused, yet the result is still 1: it tells how the chap command was
    // answered, not how the cleanup went.
    dev_.add(device_step::expect_text(KR_MSG_COMMAND, "del loc __xy__").refuse());
    EXPECT_EQ(kr_probe_location_chap(s_), 1);
    EXPECT_EQ(dev_.failures(), std::vector<std::string>{});
    EXPECT_EQ(dev_.steps_left(), 0u);
}

TEST_F(refresh_test, ClosedSessionFailsAtOnceAndQuietly)
{
    // No connect() here, so nothing can be sent. Unlike the failures in the next two tests, this
    // one prints nothing and is told only by the error code.
    testing::internal::CaptureStderr();
    EXPECT_EQ(kr_read_global(s_), -1);
    EXPECT_EQ(testing::internal::GetCapturedStderr(), "");
    EXPECT_EQ(kr_get_error(), KR_ENOCONN);
}

TEST_F(refresh_test, FailedSendSaysSendFailed)
{
    int pair[2];
    ASSERT_EQ(socketpair(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0, pair), 0);
    close(pair[1]);
    s_->fd = pair[0];
    testing::internal::CaptureStderr();
    EXPECT_EQ(kr_read_global(s_), -1);
    EXPECT_EQ(testing::internal::GetCapturedStderr(), "Send Failed\n");
    EXPECT_EQ(s_->fd, -1);
    EXPECT_EQ(kr_get_error(), KR_ECLOSED);
}

TEST_F(refresh_test, FailedReadSaysGetReturnFailed)
{
    connect();
    // The device takes the request and then closes, so the send succeeds and the read is what
    // fails, with its own message.
    dev_.add(device_step::expect_text(KR_MSG_GET, "").close());
    testing::internal::CaptureStderr();
    EXPECT_EQ(kr_read_global(s_), -1);
    EXPECT_EQ(testing::internal::GetCapturedStderr(), "Get Return Failed\n");
    EXPECT_EQ(s_->fd, -1);
}

TEST_F(refresh_test, EthersAreReadIntoTheirEntries)
{
    connect();
    s_->ether_count = 2;
    s_->ethers[1].if_04 = 99;
    // Length 7 takes in the zero after the six characters of ether0: the name travels with its
    // terminator, and expect_exact checks that.
    dev_.add(device_step::expect_exact(KR_MSG_GET, std::string("ether0", 7))
                 .status(ether_reply().set(2, "10.0.0.1").set(4, 1500).quoted(5, "front office").quoted(9, "").str()));
    // The second reply lacks fields 4 to 9: their presets, not the old values.
    dev_.add(device_step::expect_exact(KR_MSG_GET, std::string("ether1", 7))
                 .status(ether_reply().set(2, "10.0.1.1").end_after(3).str()));
    ASSERT_EQ(kr_read_ethers(s_), 0);
    EXPECT_EQ(dev_.failures(), std::vector<std::string>{});
    EXPECT_STREQ(s_->ethers[0].name, "ether0");
    EXPECT_STREQ(s_->ethers[0].if_02, "10.0.0.1");
    EXPECT_STREQ(s_->ethers[0].if_03, "s3");
    EXPECT_EQ(s_->ethers[0].if_04, 1500);
    EXPECT_STREQ(s_->ethers[0].if_05, "front office");
    EXPECT_EQ(s_->ethers[0].if_08, 0);
    EXPECT_STREQ(s_->ethers[1].name, "ether1");
    EXPECT_STREQ(s_->ethers[1].if_02, "10.0.1.1");
    EXPECT_EQ(s_->ethers[1].if_04, 0);
    EXPECT_STREQ(s_->ethers[1].if_09, "");
    // Field 9 is empty in the first reply and absent in the second, and neither sets the bit.
    // Field 36 of the global settings differs: there, being present is enough.
    EXPECT_EQ(kr_cap_b04(s_), 0u);
}

TEST_F(refresh_test, Ether09SetsItsBit)
{
    connect();
    s_->ether_count = 1;
    dev_.add(device_step::expect_text(KR_MSG_GET, "ether0").status(ether_reply().quoted(9, "ninth field").str()));
    ASSERT_EQ(kr_read_ethers(s_), 0);
    EXPECT_STREQ(s_->ethers[0].if_09, "ninth field");
    EXPECT_NE(kr_cap_b04(s_), 0u);
}

TEST_F(refresh_test, MoreEthersThanTheDescriptionHoldsAreNotAskedFor)
{
    connect();
    s_->ether_count = 5;
    dev_.add(device_step::expect_text(KR_MSG_GET, "ether0").status(ether_reply().str()));
    dev_.add(device_step::expect_text(KR_MSG_GET, "ether1").status(ether_reply().str()));
    dev_.set_default(device_step::expect_any().status("s"));
    ASSERT_EQ(kr_read_ethers(s_), 0);
    // A command afterwards shows that no third interface was asked for.
    ASSERT_EQ(kr_nop(s_), 0);
    // Two interface requests and the command, which is therefore at index 2. The count stays at
    // the 5 it was given, so code that walks ethers by ether_count has to apply the limit itself.
    ASSERT_EQ(dev_.frames().size(), 3u);
    EXPECT_EQ(dev_.frames()[2].type, KR_MSG_COMMAND);
    EXPECT_EQ(s_->ether_count, 5);
    EXPECT_STREQ(s_->ethers[1].name, "ether1");
}

TEST_F(refresh_test, NoEthersAndNegativeCountsAskForNothing)
{
    connect();
    dev_.set_default(device_step::expect_any().status("s"));
    for (int32_t count : {0, -3}) {
        s_->ether_count = count;
        ASSERT_EQ(kr_read_ethers(s_), 0);
    }
    ASSERT_EQ(kr_nop(s_), 0);
    // The one frame is the command from kr_nop, so neither count led to a request.
    EXPECT_EQ(dev_.frames().size(), 1u);
}

TEST_F(refresh_test, FailedEtherReadClosesTheSession)
{
    connect();
    s_->ether_count = 2;
    dev_.add(device_step::expect_text(KR_MSG_GET, "ether0").status(ether_reply().str()));
    dev_.add(device_step::expect_text(KR_MSG_GET, "ether1").close());
    // One interface read well does not make a partial success: the call fails as a whole.
    EXPECT_EQ(kr_read_ethers(s_), -1);
    EXPECT_EQ(s_->fd, -1);
}

TEST_F(refresh_test, RefreshReadsGlobalEthersAndPorts)
{
    connect();
    // Two ports and one interface, which fixes the script below: ether0 first, then the ports by
    // index from 0. Field 29 is 0 and neither port raises the marker, so it ends as 0.
    expect_global(global_reply().set(6, 2).set(8, "5.0").set(28, 1).set(29, 0).str());
    dev_.add(device_step::expect_text(KR_MSG_GET, "ether0").status(ether_reply().set(2, "192.0.2.1").str()));
    dev_.add(device_step::expect_text(KR_MSG_GET, "0").status(port_reply().set(1, "S0").set(71, 0).str()));
    dev_.add(device_step::expect_text(KR_MSG_GET, "1").status(port_reply().set(1, "W1").end_after(70).str()));
    ASSERT_EQ(kr_refresh(s_), 0) << kr_strerror();
    EXPECT_EQ(dev_.failures(), std::vector<std::string>{});
    EXPECT_EQ(dev_.steps_left(), 0u);
    EXPECT_STREQ(s_->version, "5.0");
    EXPECT_STREQ(s_->ethers[0].if_02, "192.0.2.1");
    EXPECT_EQ(s_->ports[0].kind, KR_KIND_10);
    EXPECT_EQ(s_->ports[1].kind, KR_KIND_40);
    EXPECT_EQ(s_->gs29_or_kind80, 0);
}

TEST_F(refresh_test, RefreshMakesATableWhenTheSessionHasNone)
{
    // As kr_open leaves it: no table, the capacity of the session's first one.
    kr_port *first = s_->ports;
    // The session no longer refers to the table, so the test has to free it. That is done before
    // the first ASSERT, which could return early.
    s_->ports = nullptr;
    connect();
    expect_global(global_reply().set(6, 2).str());
    dev_.add(device_step::expect_text(KR_MSG_GET, "0").status(port_reply().set(1, "P0").str()));
    dev_.add(device_step::expect_text(KR_MSG_GET, "1").status("SYSMSG reboot scheduled"));
    int result = kr_refresh(s_);
    free(first);
    ASSERT_EQ(result, 0) << kr_strerror();
    ASSERT_NE(s_->ports, nullptr);
    EXPECT_EQ(s_->port_capacity, 4);
    EXPECT_STREQ(s_->ports[0].name, "P0");
    // The entry of the system message holds the defaults.
    EXPECT_STREQ(s_->ports[1].name, "S1");
    EXPECT_STREQ(s_->ports[1].pt_07, "Unknown");
}

TEST_F(refresh_test, AFailedRefreshOnTooManyPortsLeavesASessionThatCanBeReset)
{
    connect();
    expect_global(global_reply().set(6, 5000).str());
    EXPECT_EQ(kr_refresh(s_), -1);
    // The count has to stay in range even though the refresh failed, because the session is used
    // again below.
    EXPECT_GE(s_->port_count, 0);
    EXPECT_LE(s_->port_count, KR_MAX_PORTS) << "a count no table can hold";
    // The session is reset and serves again.
    ASSERT_EQ(kr_init_session(&s_, 0), 0);
    ASSERT_EQ(kr_reset_session(s_, 0), 0);
    connect();
    expect_global(global_reply().set(6, 2).str());
    dev_.add(device_step::expect_text(KR_MSG_GET, "0").status(port_reply().set(1, "P0").str()));
    dev_.add(device_step::expect_text(KR_MSG_GET, "1").status(port_reply().set(1, "W1").end_after(70).str()));
    ASSERT_EQ(kr_refresh(s_), 0) << kr_strerror();
    EXPECT_EQ(s_->port_count, 2);
    EXPECT_STREQ(s_->ports[1].name, "W1");
}

TEST_F(refresh_test, RefreshStopsAtTheFirstFailure)
{
    connect();
    expect_global(global_reply().set(6, 2).set(28, 1).str());
    dev_.add(device_step::expect_text(KR_MSG_GET, "ether0").close());
    EXPECT_EQ(kr_refresh(s_), -1);
    EXPECT_EQ(s_->fd, -1);
    // The global request and ether0: after the failed interface read, neither of the two ports is
    // asked for.
    EXPECT_EQ(dev_.frames().size(), 2u);
}

} // namespace
