// The per-sender limit on messages about datagrams that turn out malformed or from strangers.
#include "clock.h"
#include "log.h"
#include "sender_log.h"
#include "settings.h"

#include "process.h"
#include "temp_dir.h"

#include <gtest/gtest.h>
#include <string>

namespace {
// The first octet goes into the highest byte, and the suppressed lines expected below print this
// number as 127.9.8.7.
constexpr uint32_t STRANGER = (127u << 24) | (9u << 16) | (8u << 8) | 7u; // 127.9.8.7
constexpr uint32_t OTHER = (127u << 24) | (9u << 16) | (8u << 8) | 6u;    // 127.9.8.6

// Every test here logs through the normal log calls into a file of its own and then reads that
// file back, so it checks what was really written and not the limiter's inner state.
class sender_log_test : public ::testing::Test {
  protected:
    void SetUp() override
    {
        // The reset comes first so that it cannot undo the log path set after it.
        reset_settings("orvand-test");
        settings().log_file = path_.c_str();
    }
    void TearDown() override { reset_settings("orvand"); }
    // One datagram's worth of messages, never cleared.
    void hostile_datagram(uint32_t sender, int messages)
    {
        // The scope makes all messages until its end belong to one datagram of this sender; its
        // destructor closes the event.
        sender_log_scope scope(senders_, sender);
        for (int i = 0; i < messages; ++i)
            dlog_error("bad datagram %d\n", i);
    }
    int count(const std::string &text) const { return count_text(path_, text); }
    std::string log() const { return read_file(path_); }

    temp_dir dir_;
    // Built from dir_, so it must stay declared after it.
    std::string path_ = dir_.file("orvand.log");
    sender_log senders_;
};

TEST_F(sender_log_test, ten_messages_a_minute_in_full_then_one_count)
{
    for (int i = 0; i < 25; ++i)
        hostile_datagram(STRANGER, 1);
    // Each datagram carries a single message, numbered 0, so this counts the datagrams written: 10
    // of 25, which leaves 15 held back.
    EXPECT_EQ(count("bad datagram 0\n"), static_cast<int>(SENDER_LOG_BURST)) << log();
    EXPECT_EQ(count("suppressed"), 0) << "the count waits for the end of the minute";

    // Before the minute is over nothing more is written; after it, the count in one line.
    EXPECT_GT(senders_.flush(monotonic_seconds()), 0);
    EXPECT_EQ(count("suppressed"), 0);
    // A later time is passed in instead of waiting for it. While a count is outstanding flush
    // returns a positive number, and -1 once none is left.
    EXPECT_EQ(senders_.flush(monotonic_seconds() + SENDER_LOG_WINDOW_SECONDS), -1);
    EXPECT_EQ(count("... 15 similar messages suppressed (sender 127.9.8.7)\n"), 1) << log();
    // The sender starts a new minute with its ten messages in full again.
    hostile_datagram(STRANGER, 1);
    EXPECT_EQ(count("bad datagram 0\n"), static_cast<int>(SENDER_LOG_BURST) + 1);
}

TEST_F(sender_log_test, each_sender_has_a_limit_of_its_own)
{
    for (int i = 0; i < 30; ++i)
        hostile_datagram(STRANGER, 1);
    hostile_datagram(OTHER, 3);
    // Ten from the stranger and the first message of the other sender, whose one datagram has the
    // messages 0, 1 and 2.
    EXPECT_EQ(count("bad datagram 0\n"), static_cast<int>(SENDER_LOG_BURST) + 1);
    EXPECT_EQ(count("bad datagram 2\n"), 1);
    senders_.flush(monotonic_seconds() + SENDER_LOG_WINDOW_SECONDS);
    EXPECT_EQ(count("... 20 similar messages suppressed (sender 127.9.8.7)\n"), 1) << log();
    EXPECT_EQ(count("(sender 127.9.8.6)"), 0) << "nothing of the other sender was held back";
}

TEST_F(sender_log_test, a_cleared_datagram_writes_everything_in_order)
{
    // Uses up the stranger's limit, so that the next datagram would be held back if it were not
    // cleared.
    for (int i = 0; i < 20; ++i)
        hostile_datagram(STRANGER, 1);
    const int before = count("bad datagram 0\n");
    {
        sender_log_scope scope(senders_, STRANGER);
        dlog_error("parsed\n");
        dlog_debug("traced\n");
        // Lets out the two messages logged before it, and the one after it must follow them in the
        // file.
        sender_log_cleared();
        dlog_error("handled\n");
    }
    // Clearing one datagram releases nothing held back from the earlier ones.
    EXPECT_EQ(count("bad datagram 0\n"), before);
    std::string content = log();
    size_t parsed = content.find("parsed\n"), traced = content.find("traced\n"), handled = content.find("handled\n");
    // Only this one needs its own check: npos is the largest size_t, so a missing "parsed" or
    // "traced" already fails a comparison below, while a missing "handled" would pass.
    ASSERT_NE(handled, std::string::npos) << content;
    EXPECT_LT(parsed, traced);
    EXPECT_LT(traced, handled);
}

TEST_F(sender_log_test, a_datagram_is_one_event_written_or_held_back_whole)
{
    // A cleared request with as many lines as the largest datagram can cause: all written.
    const size_t most = 4096 / 2;
    {
        sender_log_scope scope(senders_, OTHER);
        for (size_t i = 0; i < most; ++i)
            dlog_debug("line %zu\n", i);
        sender_log_cleared();
    }
    EXPECT_EQ(count("line "), static_cast<int>(most));
    EXPECT_EQ(count("suppressed"), 0) << "nothing of a cleared request is held back";

    // Not cleared: each datagram's dump and reason count as one event against the limit.
    for (unsigned i = 0; i < SENDER_LOG_BURST + 4; ++i) {
        sender_log_scope scope(senders_, STRANGER);
        dlog_debug("dump of %u\n", i);
        dlog_debug("attribute of %u\n", i);
        dlog_error("reason for %u\n", i);
    }
    for (unsigned i = 0; i < SENDER_LOG_BURST + 4; ++i) {
        SCOPED_TRACE(i);
        // Datagrams 0 to 9 are in the log and 10 to 13 are not, neither by their first line nor by
        // their last.
        const int expected = i < SENDER_LOG_BURST ? 1 : 0;
        // The newline ends the number, so that "dump of 1" does not also match "dump of 10".
        EXPECT_EQ(count("dump of " + std::to_string(i) + "\n"), expected);
        EXPECT_EQ(count("reason for " + std::to_string(i) + "\n"), expected);
    }
    senders_.flush(monotonic_seconds() + SENDER_LOG_WINDOW_SECONDS);
    // The limit counts datagrams but this line counts messages: 4 datagrams of 3 messages each
    // make 12.
    EXPECT_EQ(count("... 12 similar messages suppressed (sender 127.9.8.7)\n"), 1) << log();
}

TEST_F(sender_log_test, counts_are_written_at_the_stop_and_bypassed_messages_at_once)
{
    for (unsigned i = 0; i < SENDER_LOG_BURST + 5; ++i) {
        sender_log_scope scope(senders_, OTHER);
        dlog_error("dropping duplicate %u\n", i);
        // Lives to the end of the loop body, so it covers the message after it and not the one
        // before.
        sender_log_bypass unheld;
        dlog_error("about another %u\n", i);
    }
    EXPECT_EQ(count("dropping duplicate "), static_cast<int>(SENDER_LOG_BURST));
    // All 15 are there, although the last five come from datagrams whose own message was held
    // back.
    EXPECT_EQ(count("about another "), static_cast<int>(SENDER_LOG_BURST) + 5);
    // The daemon stops: the count is written whatever its minute, and once.
    senders_.flush_all();
    EXPECT_EQ(count("... 5 similar messages suppressed (sender 127.9.8.6)\n"), 1) << log();
    senders_.flush_all();
    EXPECT_EQ(count("suppressed"), 1);
}

TEST_F(sender_log_test, messages_outside_a_datagram_are_never_limited)
{
    for (int i = 0; i < 50; ++i)
        dlog_error("refresh failed\n");
    EXPECT_EQ(count("refresh failed\n"), 50);
}

TEST_F(sender_log_test, senders_beyond_the_table_push_out_the_oldest_with_its_count)
{
    for (int i = 0; i < 12; ++i)
        hostile_datagram(STRANGER, 1);
    // Every later sender is new; the first one's minute began first and is the one pushed out.
    for (uint32_t n = 0; n < SENDER_LOG_TABLE_SIZE; ++n)
        hostile_datagram((10u << 24) | n, 1);
    // No flush is called here: being pushed out is what writes the count, 12 - 10 = 2. The table
    // cannot hold the stranger and SENDER_LOG_TABLE_SIZE new senders together.
    EXPECT_EQ(count("... 2 similar messages suppressed (sender 127.9.8.7)\n"), 1);
    EXPECT_EQ(count("bad datagram 0\n"), static_cast<int>(SENDER_LOG_BURST + SENDER_LOG_TABLE_SIZE))
        << "ten of the first sender and one of every other";
}
} // namespace
