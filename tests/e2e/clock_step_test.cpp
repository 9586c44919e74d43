// The daemon's queue under a step of the host's wall clock: its linger and its time-outs follow
// the monotonic clock, so a step back does not keep a full queue full and a step forward does not
// end the duplicate window early. The clock is stepped for the daemon alone (clock_step.h).
#include "clock_step.h"
#include "config_dir.h"
#include "daemon_process.h"
#include "info_exchange.h"
#include "loopback.h"
#include "proc_watch.h"
#include "udp_peer.h"
#include "wait_until.h"

#include "proto/wire.h"

#include <fstream>
#include <gtest/gtest.h>
#include <iostream>
#include <memory>

namespace {
const std::string SECRET = "C1ock-s3cret";
constexpr uint32_t LISTED = (10u << 24) | 7u; // 10.0.0.7
constexpr auto REPLY_WAIT = std::chrono::seconds(20);
constexpr auto NO_REPLY_WAIT = std::chrono::milliseconds(300);
// Long past the 5-second linger; with the wall clock stepped back 600 s it would last 605 s.
constexpr auto PAST_LINGER = std::chrono::seconds(20);
constexpr int64_t STEP_SECONDS = 600;

class clock_step_test : public ::testing::Test {
  protected:
    void SetUp() override
    {
        if (!clock_.available())
            GTEST_SKIP() << clock_.why_not();
        config_.write_list("staff", {"10.0.0.7"});
        config_.write_clients(dotted(addr_) + " " + SECRET + "\n");
        // -q 2: three places, one worker at a time for the one client.
        daemon_ = std::make_unique<daemon_process>(config_, std::vector<std::string>{"-q", "2"}, std::string(),
                                                   clock_.environment());
    }
    void TearDown() override
    {
        if (daemon_ && HasFailure())
            std::cerr << "daemon log:\n" << daemon_->log();
    }

    info_request_fields spec(uint8_t id) const
    {
        info_request_fields s;
        s.id = id;
        s.auth = random_authenticator();
        s.filter_names = {"staff"};
        s.ip_address = LISTED;
        return s;
    }
    // Sends the request (with a fresh authenticator) and waits up to wait for its accept.
    bool answered(uint8_t id, std::chrono::milliseconds wait)
    {
        info_request_fields s = spec(id);
        peer_.send_to(daemon_->port(), build_request(s));
        return static_cast<bool>(is_signed_reply(peer_.receive(wait), CODE_INFO_ACCEPT, s.id, s.auth, SECRET));
    }
    // Answered, and its worker collected, so that the next request meets only the limit.
    bool answered_and_collected(uint8_t id)
    {
        return answered(id, REPLY_WAIT) && wait_until([&] { return workers_of(daemon_->pid()).empty(); }, REPLY_WAIT);
    }

    clock_step clock_;
    config_dir config_;
    uint32_t addr_ = unique_loopback_addr();
    udp_peer peer_{addr_};
    std::unique_ptr<daemon_process> daemon_;
};

TEST_F(clock_step_test, a_full_queue_frees_after_the_linger_when_the_clock_is_stepped_back)
{
    for (uint8_t id = 1; id <= 3; ++id)
        ASSERT_TRUE(answered_and_collected(id)) << static_cast<int>(id);
    ASSERT_FALSE(answered(4, NO_REPLY_WAIT));
    ASSERT_TRUE(
        daemon_->wait_for_log("dropping request for id 4 from " + dotted(addr_) + "; 2 requests already in queue\n"));

    clock_.step(-STEP_SECONDS);
    // Dropped requests take no place, so the same id is asked again until it is answered.
    EXPECT_TRUE(wait_until([&] { return answered(4, NO_REPLY_WAIT); }, PAST_LINGER));
}

TEST_F(clock_step_test, a_retransmission_is_still_a_duplicate_when_the_clock_is_stepped_forward)
{
    ASSERT_TRUE(answered_and_collected(7));
    clock_.step(STEP_SECONDS);
    EXPECT_FALSE(answered(7, NO_REPLY_WAIT));
    EXPECT_TRUE(daemon_->wait_for_log("dropping duplicate request for id 7 from " + dotted(addr_) + "\n"));
    // And the new id of the same client is a request of its own.
    EXPECT_TRUE(answered(8, REPLY_WAIT));
}
} // namespace
