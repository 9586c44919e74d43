// krsim's configuration items, read back with libkr's refresh: the profile's global settings,
// interfaces and ports as objects and as reply lines, older devices' shorter replies, system
// messages in place of a port's reply, and profiles krsim refuses.
#include "kr/connect.h"
#include "kr/device.h"
#include "kr/error.h"
#include "kr/ports.h"
#include "kr/refresh.h"
#include "kr_fixture.h"
#include "krsim_process.h"
#include "loopback.h"
#include "process.h"
#include "temp_dir.h"

#include <gtest/gtest.h>
#include <memory>
#include <nlohmann/json.hpp>
#include <sys/wait.h>

namespace {

// Sends krsim's settings on a round trip: a JSON profile goes in, krsim makes its replies from it,
// and libkr's refresh fills a session whose fields are compared with the profile. A test calls
// start(), then refresh(), and then reads session_; each step needs the one before it. The tests
// of refused profiles skip the session and check that krsim ends with status 1 and names the
// fault.
constexpr const char *PASSWORD = "settings-pw";

class krsim_settings_test : public ::testing::Test {
  protected:
    krsim_settings_test()
    {
        kr_timing timing;
        timing.reply_wait_ms = 5000;
        timing.connect_tries = 1;
        timing.connect_pause_ms = 1;
        // Held by pointer because the override needs the finished kr_timing, which is filled in
        // only here in the constructor's body.
        timing_ = std::make_unique<timing_override>(timing);
        empty_batch();
        // Throws because googletest's ASSERT macros return from the function and cannot be used in
        // a constructor.
        if (kr_init_session(&session_, 0) != 0)
            throw std::runtime_error("kr_init_session");
    }
    // The session and every port table it held, the one kr_open set aside included.
    ~krsim_settings_test() override { kr_free_session(session_); }

    // Starts krsim with the profile; false when it does not come up.
    bool start(const nlohmann::json &profile)
    {
        std::string password = dir_.write("password", std::string(PASSWORD) + "\n");
        std::string path = dir_.write("profile.json", profile.dump(2));
        // Kept in the fixture even when krsim does not come up, so that the test can still print
        // what it wrote to its error output.
        krsim_ = std::make_unique<child_process>(
            "krsim",
            std::vector<std::string>{"--address", dotted(addr_), "--password-file", password, "--profile", path},
            dir_.path());
        return wait_for_krsim(*krsim_);
    }
    // Logs in and refreshes the session.
    int refresh()
    {
        // 0 means that both the login and the refresh worked. A failed login gives -1 and
        // kr_refresh is not called, so kr_strerror() in the test's message still belongs to the
        // login.
        session_->options = KR_PLAIN_LOGIN;
        if (kr_open(dotted(addr_).c_str(), PASSWORD, session_) != 0)
            return -1;
        return kr_refresh(session_);
    }

    // Members go in reverse order, so krsim_ is destroyed before dir_, which holds its password
    // file and its profile.
    temp_dir dir_;
    uint32_t addr_ = unique_loopback_addr();
    std::unique_ptr<timing_override> timing_;
    std::unique_ptr<child_process> krsim_;
    kr_session *session_ = nullptr;
};

TEST_F(krsim_settings_test, ObjectsAreSentAsTheReadersReadThem)
{
    // Both forms of an item appear side by side: the first interface is an object whose fields
    // krsim puts into a reply line, the second is that line already written out. Keys left out,
    // such as gs_03, show what krsim sends in their place.
    nlohmann::json profile = nlohmann::json::parse(R"({
      "global": {"gs_02": "gw", "version": "7.2R", "gs_13": "rack 4, row 2", "gs_14": 65536, "gs_29": 68,
                 "gs_41": 1, "gs_44": 3},
      "ethers": [{"if_02": "192.0.2.1", "if_04": 1500, "if_05": "office lan", "if_09": "00:a0:24:00:00:01"},
                 "ether1 10.0.0.1 255.0.0.0 576 \"uplink\" \"\" on 0 \"\""],
      "ports": [{"name": "S0", "pt_07": "Netwrk", "pt_45": "10.1.2.3", "prompt": "$h: ", "pt_38": "Telnet@2323",
                 "pt_51": "1f", "pt_76": 171, "kind": 3},
                {"name": "W1", "fields": 70}]
    })");
    ASSERT_TRUE(start(profile)) << krsim_->err();
    ASSERT_EQ(refresh(), 0) << kr_strerror() << krsim_->out();
    const kr_session *s = session_;
    EXPECT_STREQ(s->gs_02, "gw");
    EXPECT_STREQ(s->version, "7.2R");
    EXPECT_STREQ(s->gs_13, "rack 4, row 2");
    EXPECT_STREQ(s->gs_03, "-"); // a one-word field the profile leaves out
    EXPECT_STREQ(s->gs_36, "");  // a text the profile leaves out
    // The counts come from the profile's lists.
    EXPECT_EQ(s->port_count, 2);
    EXPECT_EQ(s->ether_count, 2);
    // The profile gives 68, which is 64 + 4, and 4 is what remains in the field after the refresh.
    EXPECT_EQ(s->gs_29, 4);
    EXPECT_NE(s->options & KR_PLAIN_LOGIN, 0u);
    EXPECT_EQ(s->gs_44, 3);
    EXPECT_NE(kr_cap_b20(s), 0u);
    EXPECT_NE(kr_cap_b04(s), 0u);

    EXPECT_STREQ(s->ethers[0].name, "ether0");
    EXPECT_STREQ(s->ethers[0].if_02, "192.0.2.1");
    EXPECT_EQ(s->ethers[0].if_04, 1500);
    EXPECT_STREQ(s->ethers[0].if_05, "office lan");
    EXPECT_STREQ(s->ethers[1].if_02, "10.0.0.1");
    // The fourth word of the line written out in the profile, the same place that if_04 of the
    // object takes.
    EXPECT_EQ(s->ethers[1].if_04, 576);

    const kr_port &p = s->ports[0];
    EXPECT_STREQ(p.name, "S0");
    // The dotted address as eight hexadecimal digits, two for each part: 10 is 0A, then 01, 02 and
    // 03.
    EXPECT_STREQ(p.pt_45_hex, "0A010203");
    // The profile's short "$h" reads back as "$hostname"; the rest of the prompt is unchanged.
    EXPECT_STREQ(p.prompt, "$hostname: ");
    // One text, "Telnet@2323", is split at the sign into a service kind and a port number.
    EXPECT_EQ(p.pt_38_kind, KR_SERVICE_TELNET);
    EXPECT_EQ(p.pt_38_port, 2323);
    EXPECT_EQ(p.pt_51, 0x1f);
    // 171 is ab in hexadecimal. Sent in decimal digits it would be read as 0x171, which is 369.
    EXPECT_EQ(p.pt_76, 171); // a hexadecimal field given as a number
    EXPECT_EQ(p.kind, KR_KIND_80);
    EXPECT_EQ(s->gs29_or_kind80, 1);
    // "fields": 70 ends the reply before the kind.
    EXPECT_EQ(s->ports[1].kind, KR_KIND_40);
}

TEST_F(krsim_settings_test, ShorterRepliesOfOlderDevices)
{
    // "fields": 35 ends the reply after gs_35: that text arrives, while gs_36 stays empty. The
    // numbers beyond the end read -1 and not 0, which keeps a field that was not sent apart from
    // one sent as 0.
    nlohmann::json profile = {{"global", {{"gs_35", "t"}, {"fields", 35}, {"port_count", 0}}}};
    ASSERT_TRUE(start(profile)) << krsim_->err();
    ASSERT_EQ(refresh(), 0) << kr_strerror();
    EXPECT_STREQ(session_->gs_35, "t");
    EXPECT_STREQ(session_->gs_36, "");
    EXPECT_EQ(session_->gs_41, -1);
    EXPECT_EQ(session_->gs_44, -1);
    EXPECT_EQ(kr_cap_b07(session_), 0u);
}

TEST_F(krsim_settings_test, SystemMessageInPlaceOfAPortsReply)
{
    // Ports count from 0, so the message stands in for the reply of "W1". The names begin with W
    // because a port that was not read keeps S and its number: a default name can then be told
    // from one that was sent.
    nlohmann::json profile = nlohmann::json::parse(R"({
      "global": {"gs_44": 1},
      "ports": [{"name": "W0"}, {"name": "W1"}, {"name": "W2"}],
      "sysmsg": [{"port": 1, "text": "SYSMSG line 1 reset"}]
    })");
    ASSERT_TRUE(start(profile)) << krsim_->err();
    ASSERT_EQ(refresh(), 0) << kr_strerror();
    EXPECT_STREQ(session_->ports[0].name, "W0");
    EXPECT_STREQ(session_->ports[1].name, "S1"); // kept its defaults
    // Port 2 is still read correctly, so the message used up exactly the one reply it replaced.
    EXPECT_STREQ(session_->ports[2].name, "W2");
    EXPECT_NE(krsim_->out().find("get \"1\": port 1, a system message in its place"), std::string::npos)
        << krsim_->out();
}

TEST_F(krsim_settings_test, ItemsTheDeviceDoesNotHaveGetAnEmptyReply)
{
    // More ports than the profile holds: the rest are answered with no payload and keep their
    // defaults.
    nlohmann::json profile = {{"global", {{"port_count", 3}, {"gs_44", 1}}}, {"ports", {"W0"}}};
    // The port_count given in "global" wins over the length of the list, which holds one port
    // written as a reply line of a single word.
    ASSERT_TRUE(start(profile)) << krsim_->err();
    ASSERT_EQ(refresh(), 0) << kr_strerror();
    EXPECT_STREQ(session_->ports[0].name, "W0");
    EXPECT_STREQ(session_->ports[2].name, "S2");
    EXPECT_NE(krsim_->out().find("get \"2\": no such item, empty reply"), std::string::npos) << krsim_->out();
}

TEST_F(krsim_settings_test, ProfilesTheDeviceCannotServeAreRefused)
{
    // message is a part of what krsim must write to its error output, not the whole line.
    struct bad_case {
        const char *profile;
        const char *message;
    };
    // Several values lie one step past a limit: "fields" 45 after 44, and 4294967296, which is
    // 2^32, after the largest number of 32 bits. List items are counted from 0 in these messages.
    const bad_case cases[] = {
        {R"({"global": {"gs_03": "two words"}})", "gs_03: a one-word field with a blank"},
        {R"({"global": {"gs_13": "a \"quote\""}})", "gs_13: a text with a double quote"},
        {R"({"global": {"gs_99": 1}})", "unknown key \"gs_99\""},
        {R"({"global": {"fields": 45}})", "\"fields\" is not a number from 0 to 44"},
        {R"({"global": {"gs_14": 4294967296}})", "gs_14: a number beyond 32 bits"},
        {R"({"global": 7})", "\"global\": neither a reply line nor an object"},
        {R"({"ports": {"name": "S0"}})", "\"ports\" is not a list"},
        {R"({"ports": [{"pt_80": 1}]})", "\"ports\" item 0: unknown key \"pt_80\""},
        {R"({"ethers": [{"if_01": "x"}]})", "\"ethers\" item 0: unknown key \"if_01\""},
        {R"({"sysmsg": [{"port": 1, "text": "line reset"}]})", "must begin with \"SYSMSG\""},
        {R"({"sysmsg": [{"port": -1, "text": "SYSMSG x"}]})", "a \"sysmsg\" entry is not"},
    };
    for (const bad_case &c : cases) {
        SCOPED_TRACE(c.profile);
        temp_dir dir;
        std::string password = dir.write("password", "x\n");
        std::string path = dir.write("profile.json", c.profile);
        run_result r = run_program(bin_path("krsim"), {"--address", dotted(unique_loopback_addr()), "--password-file",
                                                       password, "--profile", path});
        EXPECT_EQ(r.status, 1);
        EXPECT_NE(r.err.find(c.message), std::string::npos) << r.err;
        // Exit status 1 alone would not show when krsim gave up; without "listening" in the output
        // it ended before it served anyone.
        EXPECT_EQ(r.out.find("listening"), std::string::npos);
    }
}

TEST_F(krsim_settings_test, OverlongReplyIsRefused)
{
    // A string as "global" is a reply line written out, so its length is the reply's length: 2048
    // is the smallest that is over the limit of 2047.
    nlohmann::json profile = {{"global", std::string(2048, 'a')}};
    temp_dir dir;
    std::string password = dir.write("password", "x\n");
    std::string path = dir.write("profile.json", profile.dump());
    run_result r =
        run_program(bin_path("krsim"), {"--address", dotted(addr_), "--password-file", password, "--profile", path});
    EXPECT_EQ(r.status, 1);
    EXPECT_NE(r.err.find("a reply of 2048 bytes, more than 2047"), std::string::npos) << r.err;
}

} // namespace
