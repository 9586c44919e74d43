// Two access servers served one after the other by the daemon in a single process (-s): whatever
// the download to the first leaves queued when its session ends never reaches the second.
#include "config_dir.h"
#include "daemon_process.h"
#include "loopback.h"
#include "scripted_device.h"
#include "udp_peer.h"

#include "kr/message.h"
#include "kr/password.h"

#include <gtest/gtest.h>
#include <iostream>

namespace {
const std::string SECRET = "tw0-Servers";
// The daemon names each access server through a reverse lookup, which may wait out a resolver
// time-out or two.
constexpr auto LONG_WAIT = std::chrono::seconds(60);

info_request_fields download_request(uint8_t id, const std::string &filter)
{
    info_request_fields spec;
    spec.id = id;
    spec.auth = random_authenticator();
    spec.filter_names = {filter};
    spec.ip_address = 0;
    return spec;
}

std::string login_password(const info_request_fields &request)
{
    char password[KR_PASSWORD_LENGTH + 1];
    kr_login_password(SECRET.c_str(), request.auth.data(), password);
    return password;
}

std::vector<std::string> texts_of(const scripted_device &device)
{
    std::vector<std::string> texts;
    for (const auto &frame : device.frames())
        texts.push_back(frame.text());
    return texts;
}
} // namespace

TEST(two_access_servers_test, second_receives_only_its_own_frames_after_the_first_answered_at_over_length)
{
    config_dir config;
    const uint32_t first_addr = unique_loopback_addr();
    const uint32_t second_addr = unique_loopback_addr();
    config.write_clients(dotted(first_addr) + " " + SECRET + "\n" + dotted(second_addr) + " " + SECRET + "\n");
    config.write_filter("alpha", "permit 10.1.0.0/16 0.0.0.0/0\n");
    config.write_filter("beta", "deny 10.2.0.0/16 0.0.0.0/0\n");
    daemon_process daemon(config, {"-s"});

    // The first answers the rule at more length than a message holds: the read closes the
    // session, and the retry of the rule has no connection to go out on.
    const info_request_fields first_request = download_request(1, "alpha");
    scripted_device first(first_addr);
    first.add(device_step::expect_text(KR_MSG_LOGIN, login_password(first_request)).status("s"));
    first.add(device_step::expect_text(KR_MSG_COMMAND, "set filter alpha 1 permit 10.1.0.0/16 0.0.0.0/0")
                  .frame(KR_MSG_COMMAND, bytes(KR_MSGBUF_PAYLOAD + 1, 's')));
    udp_peer first_peer(first_addr);
    first_peer.send_to(daemon.port(), build_request(first_request));
    ASSERT_TRUE(first_peer.receive(LONG_WAIT).has_value());
    ASSERT_TRUE(daemon.wait_for_log("while retrying to download filter alpha to ", LONG_WAIT)) << daemon.log();

    const info_request_fields second_request = download_request(2, "beta");
    scripted_device second(second_addr);
    second.add(device_step::expect_text(KR_MSG_LOGIN, login_password(second_request)).status("s"));
    second.add(device_step::expect_text(KR_MSG_COMMAND, "set filter beta 1 deny 10.2.0.0/16 0.0.0.0/0").status("s"));
    second.add(device_step::expect_text(KR_MSG_COMMAND, "filter-sync beta").status("s"));
    udp_peer second_peer(second_addr);
    second_peer.send_to(daemon.port(), build_request(second_request));
    ASSERT_TRUE(second_peer.receive(LONG_WAIT).has_value());
    // The daemon closes the session on every way out of a download.
    ASSERT_TRUE(second.wait_for_frames(1, LONG_WAIT)) << daemon.log();
    ASSERT_TRUE(second.wait_for_disconnect(LONG_WAIT)) << daemon.log();

    EXPECT_EQ(second.failures(), std::vector<std::string>{});
    EXPECT_EQ(texts_of(second),
              (std::vector<std::string>{login_password(second_request), "set filter beta 1 deny 10.2.0.0/16 0.0.0.0/0",
                                        "filter-sync beta"}));
    EXPECT_EQ(second.connections(), 1);
    EXPECT_TRUE(daemon.wait_for_log("filter beta downloaded 1 rules to ")) << daemon.log();
    // The first download's "will retry" and "aborting", and nothing of the second.
    EXPECT_EQ(daemon.count_log("command error"), 2) << daemon.log();
    // The first saw its login and the rule once: the retry went out nowhere.
    EXPECT_EQ(first.frames().size(), 2u);
    EXPECT_EQ(first.failures(), std::vector<std::string>{});
    EXPECT_EQ(daemon.log().find(SECRET), std::string::npos) << "the secret is in the log";
}
