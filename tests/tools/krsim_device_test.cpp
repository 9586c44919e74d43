// krsim's device in process, over a socket pair: the frame handling that the program and the
// fuzz target share.
#include "device.h"

#include "kr/message.h"
#include "memory_scan.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <arpa/inet.h>
#include <string>
#include <sys/socket.h>
#include <unistd.h>
#include <vector>

namespace {
using frame_bytes = std::vector<uint8_t>;

frame_bytes frame(int type, const std::string &payload, bool nul = true)
{
    const size_t length = payload.size() + (nul ? 1 : 0);
    frame_bytes out(KR_HEADER_LENGTH + length, 0);
    out[0] = KR_MARKER;
    out[1] = static_cast<uint8_t>(type);
    out[2] = static_cast<uint8_t>(length >> 8);
    out[3] = static_cast<uint8_t>(length);
    std::copy(payload.begin(), payload.end(), out.begin() + KR_HEADER_LENGTH);
    return out;
}

// The device serves what the peer wrote, then the peer's end is closed; the replies' status bytes.
std::string serve(const std::vector<frame_bytes> &frames, session_result &result)
{
    int ends[2];
    EXPECT_EQ(socketpair(AF_UNIX, SOCK_STREAM, 0, ends), 0);
    for (const auto &f : frames)
        EXPECT_EQ(write(ends[1], f.data(), f.size()), static_cast<ssize_t>(f.size()));
    shutdown(ends[1], SHUT_WR);
    device_config config;
    config.password.assign("pw", 2);
    config.timeout_ms = 5000;
    device dev(std::move(config), filter_table{}, nullptr);
    sockaddr_in peer{};
    peer.sin_family = AF_INET;
    peer.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    result = dev.serve(ends[0], peer, 0, false);
    std::string statuses;
    uint8_t header[KR_HEADER_LENGTH];
    while (read(ends[1], header, sizeof header) == static_cast<ssize_t>(sizeof header)) {
        std::vector<uint8_t> payload(static_cast<size_t>(header[2]) << 8 | header[3]);
        if (!payload.empty() && read(ends[1], payload.data(), payload.size()) != static_cast<ssize_t>(payload.size()))
            break;
        statuses += payload.empty() ? '?' : static_cast<char>(payload[0]);
    }
    close(ends[1]);
    return statuses;
}

TEST(krsim_device_test, empty_frames_are_answered)
{
    // Found by fuzzing: the wipe of an empty payload was given no storage at all.
    session_result result;
    const std::string statuses =
        serve({frame(KR_MSG_COMMAND, "", false), frame(KR_MSG_LOGIN, "pw"), frame(KR_MSG_COMMAND, "", false),
               frame(99, "", false), frame(KR_MSG_COMMAND, "filter-sync office")},
              result);
    EXPECT_EQ(statuses, "fssss");
    EXPECT_TRUE(result.logged_in);
    EXPECT_EQ(result.filter, "office");
    EXPECT_EQ(result.end, session_end::peer_closed);
}
TEST(krsim_device_test, the_login_password_is_wiped_after_the_connection)
{
    // The frame is built in the scan's pool; the device's copies (its configuration, the payload,
    // the comparison) are all it may hold, and none is left once the device is gone.
    const std::string_view password = make_secret(16);
    char header[KR_HEADER_LENGTH] = {static_cast<char>(KR_MARKER), KR_MSG_LOGIN, 0,
                                     static_cast<char>(password.size() + 1)};
    const std::string_view login =
        pool_concat({std::string_view(header, sizeof header), password, std::string_view("", 1)});
    int ends[2];
    ASSERT_EQ(socketpair(AF_UNIX, SOCK_STREAM, 0, ends), 0);
    ASSERT_EQ(write(ends[1], login.data(), login.size()), static_cast<ssize_t>(login.size()));
    shutdown(ends[1], SHUT_WR);
    {
        device_config config;
        config.password.assign(password.data(), password.size());
        config.timeout_ms = 5000;
        device dev(std::move(config), filter_table{}, nullptr);
        sockaddr_in peer{};
        peer.sin_family = AF_INET;
        EXPECT_TRUE(dev.serve(ends[0], peer, 0, false).logged_in);
    }
    close(ends[1]);
    EXPECT_EQ(find_secret(password, scan_scope::everything), std::vector<std::string>{});
}
} // namespace
