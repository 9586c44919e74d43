// The message layer against a scripted device, and against a socket pair where the test must see
// exactly which bytes went out and when.
#include "kr/commands.h"
#include "kr/error.h"
#include "kr/message.h"
#include "kr_fixture.h"
#include "loopback.h"
#include "scripted_device.h"

#include <atomic>
#include <cerrno>
#include <csignal>
#include <cstring>
#include <gtest/gtest.h>
#include <pthread.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <thread>
#include <unistd.h>

using namespace std::chrono_literals;

namespace {
constexpr int SHORT_WAIT_MS = 5000; // no test should ever sit through the 120-second default

// Changes the reply wait alone. Tests that let a wait run out pass a smaller value.
kr_timing short_timing(int reply_wait_ms = SHORT_WAIT_MS)
{
    kr_timing timing;
    timing.reply_wait_ms = reply_wait_ms;
    return timing;
}

// A device-side connection and a session on it.
class message_test : public ::testing::Test {
  protected:
    message_test() : timing_(short_timing()), dev_(unique_loopback_addr()) { empty_batch(); }
    // Connects without a login, so the first frame the device sees is the test's own. It is kept
    // out of the constructor so that a test can add its steps before connecting.
    void connect_session() { s_->fd = connect_to(dev_.addr(), KR_PORT); }
    kr_session *session() { return s_.get(); }

    // Destroyed in reverse order, so the session goes before the device it talks to and the timing
    // is restored last.
    timing_override timing_;
    scripted_device dev_;
    kr::session_owner s_;
};

// A session on one end of a socket pair; the test reads the other end.
class message_test_wire : public ::testing::Test {
  protected:
    message_test_wire()
    {
        empty_batch();
        if (socketpair(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0, pair_) != 0)
            throw std::runtime_error("socketpair");
        // The session takes over this end. The destructor of the fixture therefore closes only the
        // other one.
        s_->fd = pair_[0];
    }
    ~message_test_wire() override
    {
        // A test that closes this end itself sets it to -1, which keeps the same descriptor number
        // from being closed twice.
        if (pair_[1] >= 0)
            close(pair_[1]);
    }
    // Everything that has arrived so far, without waiting.
    bytes drain()
    {
        bytes out;
        uint8_t buffer[8192];
        for (;;) {
            // Zero means the peer has closed and a negative value that nothing is waiting, and
            // both end the loop. What was sent on a local socket pair is readable once the send
            // returns, so not waiting loses nothing.
            ssize_t n = recv(pair_[1], buffer, sizeof buffer, MSG_DONTWAIT);
            if (n <= 0)
                return out;
            out.insert(out.end(), buffer, buffer + n);
        }
    }
    kr_session *session() { return s_.get(); }

    int pair_[2] = {-1, -1};
    kr::session_owner s_;
};

bytes frame_of(uint8_t type, const bytes &payload) { return device_frame_bytes(type, payload); }
} // namespace

// A queued payload of odd length gets one zero byte, and the length field counts it. A message
// sent directly and an end message keep their odd length.
TEST_F(message_test_wire, queued_odd_payloads_are_padded_only_when_queued_and_never_for_end)
{
    struct row {
        const char *what;
        int type;
        std::string payload;
        bool queued;
        bytes expected_payload;
    };
    const row rows[] = {
        {"queued odd", KR_MSG_GET, "abc", true, {'a', 'b', 'c', 0}},
        {"queued even", KR_MSG_GET, "abcd", true, {'a', 'b', 'c', 'd'}},
        {"queued empty", KR_MSG_LIST, "", true, {}},
        {"sent odd", KR_MSG_GET, "abc", false, {'a', 'b', 'c'}},
        {"queued end, odd", KR_MSG_END, "xyz", true, {'x', 'y', 'z'}},
    };
    for (const auto &r : rows) {
        SCOPED_TRACE(r.what);
        // kr_send_msg writes to the socket at once, while kr_queue_msg only adds to the batch.
        // That is why only the queued rows need the flush below.
        int result = r.queued ? kr_queue_msg(session(), r.type, r.payload.data(), r.payload.size())
                              : kr_send_msg(session(), r.type, r.payload.data(), r.payload.size());
        ASSERT_EQ(result, 0);
        if (r.queued) {
            ASSERT_EQ(kr_flush(session()), 0);
        }
        EXPECT_EQ(drain(), frame_of(static_cast<uint8_t>(r.type), r.expected_payload));
    }
}

TEST_F(message_test_wire, command_carries_its_nul_and_a_pad_only_when_the_total_is_odd)
{
    // Five characters and the NUL make 6 bytes, which is even, so no pad is added. The six
    // characters of the next command make 7 with the NUL and 8 with the pad.
    ASSERT_EQ(kr_command(session(), "abcde"), 0);
    ASSERT_EQ(kr_command(session(), "abcdef"), 0);
    ASSERT_EQ(kr_flush(session()), 0);
    bytes expected = frame_of(KR_MSG_COMMAND, {'a', 'b', 'c', 'd', 'e', 0});
    bytes second = frame_of(KR_MSG_COMMAND, {'a', 'b', 'c', 'd', 'e', 'f', 0, 0});
    // One flush sends both frames back to back in the order they were queued.
    expected.insert(expected.end(), second.begin(), second.end());
    EXPECT_EQ(drain(), expected);
}

TEST_F(message_test_wire, message_that_does_not_fit_sends_the_batch_first)
{
    // Three frames of 1004 bytes and one of 988 fill the 4000 bytes exactly: nothing goes out.
    const bytes big(1000, 'a');
    // Each payload of 1000 bytes with its header of 4 takes 1004, so the three take 3012 and leave
    // 988.
    for (int i = 0; i < 3; ++i)
        ASSERT_EQ(kr_queue_msg(session(), KR_MSG_GET, big.data(), big.size()), 0);
    // 984 bytes and the header fill the remaining 988, so the batch is full but not over.
    const bytes last(984, 'b');
    ASSERT_EQ(kr_queue_msg(session(), KR_MSG_GET, last.data(), last.size()), 0);
    EXPECT_TRUE(drain().empty());
    // One more byte (two with its pad) does not fit: the full batch goes out, the new one waits.
    ASSERT_EQ(kr_queue_msg(session(), KR_MSG_TABLE, "z", 1), 0);
    bytes sent = drain();
    ASSERT_EQ(sent.size(), KR_BATCH_SIZE);
    // The end of the batch is compared as a whole frame, which shows that the last message was not
    // split between two sends.
    EXPECT_EQ(bytes(sent.end() - 988, sent.end()), frame_of(KR_MSG_GET, last));
    ASSERT_EQ(kr_flush(session()), 0);
    EXPECT_EQ(drain(), frame_of(KR_MSG_TABLE, {'z', 0}));
}

TEST_F(message_test_wire, odd_payload_counts_its_pad_when_checking_the_room)
{
    // 3996 bytes queued; a frame of 3 (header and one byte) would fit, but with its pad it is 6.
    const bytes fill(3992, 'a');
    // 3992 bytes and the header of 4 make 3996 of the 4000. The payload is even and gets no pad.
    ASSERT_EQ(kr_queue_msg(session(), KR_MSG_GET, fill.data(), fill.size()), 0);
    ASSERT_EQ(kr_queue_msg(session(), KR_MSG_GET, "q", 1), 0);
    EXPECT_EQ(drain().size(), 3996u);
    ASSERT_EQ(kr_flush(session()), 0);
    EXPECT_EQ(drain(), frame_of(KR_MSG_GET, {'q', 0}));
}

// An end message must be the last of its batch. After it every further message is refused, another
// end message and a command included, until a flush has sent the batch.
TEST_F(message_test_wire, end_closes_the_batch_until_the_next_flush)
{
    ASSERT_EQ(kr_queue_msg(session(), KR_MSG_END, "e", 1), 0);
    EXPECT_EQ(kr_queue_msg(session(), KR_MSG_GET, "ab", 2), -1);
    EXPECT_EQ(kr_get_error(), KR_EBATCHCLOSED);
    EXPECT_EQ(kr_command(session(), "show"), -1);
    EXPECT_EQ(kr_queue_msg(session(), KR_MSG_END, "e", 1), -1);
    ASSERT_EQ(kr_flush(session()), 0);
    // Only the end message arrives, without a pad, so the refused messages left no bytes in the
    // batch.
    EXPECT_EQ(drain(), frame_of(KR_MSG_END, {'e'}));
    // The successful flush also cleared the error that the refusals had set.
    EXPECT_STREQ(kr_strerror(), "No error");
    ASSERT_EQ(kr_queue_msg(session(), KR_MSG_GET, "ab", 2), 0);
    ASSERT_EQ(kr_flush(session()), 0);
    EXPECT_EQ(drain(), frame_of(KR_MSG_GET, {'a', 'b'}));
}

// With no connection a flush reports the error and changes nothing: the batch keeps its bytes and
// stays closed, so a later flush can still send it.
TEST_F(message_test_wire, flush_without_connection_keeps_the_batch)
{
    ASSERT_EQ(kr_command(session(), "one"), 0);
    ASSERT_EQ(kr_queue_msg(session(), KR_MSG_END, "", 0), 0);
    int fd = session()->fd;
    // The descriptor is only hidden from the session and put back below. The other end of the pair
    // stays connected all the while.
    session()->fd = -1;
    EXPECT_EQ(kr_flush(session()), -1);
    EXPECT_EQ(kr_get_error(), KR_ENOCONN);
    EXPECT_STREQ(kr_strerror(), "No Active Connection");
    // Still closed by the end message, and still holding both.
    EXPECT_EQ(kr_command(session(), "two"), -1);
    session()->fd = fd;
    ASSERT_EQ(kr_flush(session()), 0);
    bytes expected = frame_of(KR_MSG_COMMAND, {'o', 'n', 'e', 0});
    bytes end = frame_of(KR_MSG_END, {});
    expected.insert(expected.end(), end.begin(), end.end());
    EXPECT_EQ(drain(), expected);
}

// Unlike a flush without a connection, one that fails while sending gives the batch up. The next
// command must be accepted, although an end message had closed the batch, and must arrive without
// the lost one in front.
TEST_F(message_test_wire, failed_flush_empties_and_opens_the_batch_without_sigpipe)
{
    ASSERT_EQ(kr_command(session(), "lost"), 0);
    ASSERT_EQ(kr_queue_msg(session(), KR_MSG_END, "", 0), 0);
    close(pair_[1]);
    // Tells the destructor that this end is already closed. The number may be given to another
    // descriptor by then.
    pair_[1] = -1;
    EXPECT_EQ(kr_flush(session()), -1); // a SIGPIPE would end the test program here
    EXPECT_EQ(kr_get_error(), KR_ECLOSED);
    EXPECT_STREQ(kr_strerror(), "Connection Closed by the Korrin");
    int pair[2];
    ASSERT_EQ(socketpair(AF_UNIX, SOCK_STREAM, 0, pair), 0);
    // Releases the session's old descriptor before the new one takes its place, which would
    // otherwise leave it open.
    kr_close(session());
    session()->fd = pair[0];
    ASSERT_EQ(kr_command(session(), "next"), 0); // open again
    ASSERT_EQ(kr_flush(session()), 0);
    uint8_t buffer[64];
    ssize_t n = recv(pair[1], buffer, sizeof buffer, MSG_DONTWAIT);
    // "next" and its NUL make 5 bytes, so a pad follows. The clamp to 0 turns a failed recv of -1
    // into an empty range instead of one that ends before it starts.
    EXPECT_EQ(bytes(buffer, buffer + std::max<ssize_t>(n, 0)), frame_of(KR_MSG_COMMAND, {'n', 'e', 'x', 't', 0, 0}));
    close(pair[1]);
}

TEST_F(message_test_wire, too_large_messages_are_refused_whole_and_nothing_is_sent)
{
    const bytes huge(KR_MSGBUF_PAYLOAD + 1, 'x');
    EXPECT_EQ(kr_send_msg(session(), KR_MSG_GET, huge.data(), huge.size()), -1);
    EXPECT_EQ(kr_get_error(), kr_system_error(EMSGSIZE));
    // One byte over what a batch can hold: 4000 - 4 + 1 = 3997, which makes 4001 with the header.
    // Its length is odd, but an end message takes no pad, so the excess is exactly one byte.
    const bytes over_batch(KR_BATCH_SIZE - KR_HEADER_LENGTH + 1, 'y');
    EXPECT_EQ(kr_queue_msg(session(), KR_MSG_END, over_batch.data(), over_batch.size()), -1);
    EXPECT_EQ(kr_get_error(), kr_system_error(EMSGSIZE));
    EXPECT_STREQ(kr_strerror(), "Message too long");
    // Each text needs room for its NUL within KR_PAIR_FIELD, so a text of that many characters is
    // one too long. The two calls try the first and the second text in turn.
    EXPECT_EQ(kr_send_pair(session(), std::string(KR_PAIR_FIELD, 'f').c_str(), "v"), -1);
    EXPECT_EQ(kr_send_pair(session(), "f", std::string(KR_PAIR_FIELD, 'v').c_str()), -1);
    EXPECT_EQ(kr_get_error(), kr_system_error(EMSGSIZE));
    // Flushing an empty batch succeeds and sends nothing, which shows that the refused messages
    // were not queued in part.
    ASSERT_EQ(kr_flush(session()), 0);
    EXPECT_TRUE(drain().empty());
    // The largest single message goes out whole.
    const bytes full(KR_MSGBUF_PAYLOAD, 'z');
    ASSERT_EQ(kr_send_msg(session(), KR_MSG_GET, full.data(), full.size()), 0);
    EXPECT_EQ(drain(), frame_of(KR_MSG_GET, full));
}

TEST_F(message_test, wait_reads_every_reply_even_after_a_refusal)
{
    dev_.add(device_step::expect_text(KR_MSG_COMMAND, "one").refuse());
    dev_.add(device_step::expect_text(KR_MSG_COMMAND, "two").status("s"));
    dev_.add(device_step::expect_text(KR_MSG_COMMAND, "three").status("s-three"));
    // Had kr_wait stopped at the refusal, the no-op would read an "s" meant for "two".
    dev_.add(device_step::expect_text(KR_MSG_COMMAND, "#").refuse());
    connect_session();
    ASSERT_EQ(kr_command(session(), "one"), 0);
    ASSERT_EQ(kr_command(session(), "two"), 0);
    ASSERT_EQ(kr_command(session(), "three"), 0);
    // The three commands go out with this call, and then three replies are read. The refusal of
    // the first makes the result -1, but only after the other two have been taken off the stream.
    EXPECT_EQ(kr_wait(session(), 3), -1);
    EXPECT_EQ(kr_get_error(), KR_EDENIED); // every reply came, one was a refusal
    // The message buffer holds the reply read last, not the one that was refused.
    EXPECT_EQ(std::string(reinterpret_cast<char *>(kr_msgbuf()->payload), kr_msgbuf()->length), "s-three");
    // The device refuses the no-op, so -1 is right only if the no-op got its own reply. A leftover
    // "s" would have made it succeed.
    EXPECT_EQ(kr_nop(session()), -1);
    EXPECT_EQ(kr_get_error(), KR_EDENIED);
    EXPECT_EQ(dev_.failures(), std::vector<std::string>{});
    EXPECT_EQ(dev_.frames().size(), 4u);
}

TEST_F(message_test, wait_for_all_successes_and_wait_zero_only_sends)
{
    dev_.add(device_step::expect_text(KR_MSG_COMMAND, "a").status("s"));
    dev_.add(device_step::expect_text(KR_MSG_COMMAND, "b").status("s"));
    dev_.add(device_step::expect_text(KR_MSG_COMMAND, "c").refuse());
    connect_session();
    ASSERT_EQ(kr_command(session(), "a"), 0);
    ASSERT_EQ(kr_command(session(), "b"), 0);
    EXPECT_EQ(kr_wait(session(), 2), 0);
    ASSERT_EQ(kr_command(session(), "c"), 0);
    // Waiting for no replies still sends the batch, which is how "c" reaches the device.
    EXPECT_EQ(kr_wait(session(), 0), 0);
    ASSERT_TRUE(dev_.wait_for_frames(3));
    // The reply to "c" is still unread: it is the next one.
    EXPECT_EQ(kr_read_status(session(), kr_msgbuf()), 1);
    EXPECT_EQ(dev_.failures(), std::vector<std::string>{});
}

// The result has three values: 0 for accepted, 1 for refused and -1 when no status came. In the
// first two cases the status is the first byte of the reply, in the last it is -1.
TEST_F(message_test, run_command_gives_one_status_or_says_there_was_none)
{
    struct row {
        const char *what;
        device_step step;
        int result;
        int status;
        int cause;
    };
    const row rows[] = {
        {"accepted", device_step::expect_text(KR_MSG_COMMAND, "show").status("s-ok"), 0, 's', KR_OK},
        {"refused", device_step::expect_text(KR_MSG_COMMAND, "show").status("e-bad"), 1, 'e', KR_OK},
        {"status without payload", device_step::expect_text(KR_MSG_COMMAND, "show").status(""), -1, -1,
         kr_system_error(EPROTO)},
        {"no reply", device_step::expect_text(KR_MSG_COMMAND, "show"), -1, -1, KR_ETIMEDOUT},
        {"closed", device_step::expect_text(KR_MSG_COMMAND, "show").close(), -1, -1, KR_ECLOSED},
    };
    // The silent device makes its row wait the full time, so the wait is cut to 200 ms.
    timing_override quick(short_timing(200));
    for (const auto &r : rows) {
        SCOPED_TRACE(r.what);
        scripted_device dev(unique_loopback_addr());
        dev.add(r.step);
        kr::session_owner s;
        s->fd = connect_to(dev.addr(), KR_PORT);
        // A value that no row expects, so the check below proves that the status is written on
        // failure too.
        int status = 1234;
        EXPECT_EQ(kr_run_command(s.get(), "show", &status), r.result);
        EXPECT_EQ(status, r.status);
        EXPECT_EQ(kr_get_cause(), r.cause);
        // Every failure leaves its code; a refusal is no failure of the exchange.
        EXPECT_EQ(kr_get_error(), r.cause);
        EXPECT_EQ(kr_session_error(s.get()), r.cause);
        EXPECT_EQ(dev.failures(), std::vector<std::string>{});
        ASSERT_EQ(dev.frames().size(), 1u);
        EXPECT_EQ(dev.frames()[0].text(), "show");
    }
    // Without a connection nothing is queued for a later session.
    kr::session_owner closed;
    int status = 1234;
    // Had this command been left in the batch, it would go out ahead of "next" and the device
    // would see two frames.
    EXPECT_EQ(kr_run_command(closed.get(), "lost", &status), -1);
    EXPECT_EQ(status, -1);
    EXPECT_EQ(kr_get_error(), KR_ENOCONN);
    dev_.add(device_step::expect_text(KR_MSG_COMMAND, "next").status("s"));
    connect_session();
    // The caller may pass a null pointer when it does not need the status.
    EXPECT_EQ(kr_run_command(session(), "next", nullptr), 0);
    EXPECT_EQ(dev_.failures(), std::vector<std::string>{});
    EXPECT_EQ(dev_.frames().size(), 1u);
}

// A length field of 0 or one with its top bit set announces no payload. The reader must take just
// the 4 header bytes in each case, or the replies that follow are read from the wrong place.
TEST_F(message_test, replies_without_payload_keep_the_stream_in_step)
{
    struct row {
        const char *what;
        uint16_t length_field;
    };
    const row rows[] = {{"length 0", 0}, {"length 0x8000", 0x8000}, {"length 0xffff", 0xffff}};
    // Three steps for each row: an empty reply for kr_read_msg, an empty one for kr_read_status,
    // and a normal status that checks the position in the stream.
    for (size_t i = 0; i < std::size(rows); ++i) {
        dev_.add(device_step::expect(KR_MSG_GET).frame(KR_MSG_GET, {}, rows[i].length_field));
        dev_.add(device_step::expect(KR_MSG_TABLE).frame(KR_MSG_TABLE, {}, rows[i].length_field));
        dev_.add(device_step::expect(KR_MSG_LIST).status("s"));
    }
    connect_session();
    for (const auto &r : rows) {
        SCOPED_TRACE(r.what);
        ASSERT_EQ(kr_send_msg(session(), KR_MSG_GET, "q", 1), 0);
        // A leftover value, to show that the read sets the length to 0 and does not leave the
        // field alone.
        kr_msgbuf()->length = 1234;
        EXPECT_EQ(kr_read_msg(session(), kr_msgbuf()), 0);
        EXPECT_EQ(kr_msgbuf()->length, 0);
        EXPECT_EQ(kr_msgbuf()->type, KR_MSG_GET);
        ASSERT_EQ(kr_send_msg(session(), KR_MSG_TABLE, "q", 1), 0);
        // The same kind of reply that is fine as a message is an error as a status, because there
        // is no first byte to judge.
        EXPECT_EQ(kr_read_status(session(), kr_msgbuf()), -1);
        EXPECT_EQ(kr_get_error(), kr_system_error(EPROTO));
        ASSERT_EQ(kr_send_msg(session(), KR_MSG_LIST, "q", 1), 0);
        // Reading 0x8000 bytes for the earlier reply would have swallowed this one or waited for
        // more.
        EXPECT_EQ(kr_read_status(session(), kr_msgbuf()), 0);
    }
    EXPECT_EQ(dev_.failures(), std::vector<std::string>{});
}

TEST_F(message_test, reply_longer_than_the_buffer_fails_and_closes_without_writing_past_it)
{
    // The canary lies directly behind the message, so a write past the payload changes its bytes.
    struct guarded {
        kr_message message;
        uint8_t canary[64];
    };
    struct row {
        size_t length;
        bool fits;
    };
    // The exact capacity, one byte more, and 0x7fff, the largest length a header can announce.
    const row rows[] = {{KR_MSGBUF_PAYLOAD, true}, {KR_MSGBUF_PAYLOAD + 1, false}, {0x7fff, false}};
    for (const auto &r : rows) {
        SCOPED_TRACE(r.length);
        scripted_device dev(unique_loopback_addr());
        dev.add(device_step::expect(KR_MSG_GET).frame(KR_MSG_GET, bytes(r.length, 'r')).status("s"));
        kr::session_owner s;
        s->fd = connect_to(dev.addr(), KR_PORT);
        auto buffer = std::make_unique<guarded>();
        memset(buffer->canary, 0xaa, sizeof buffer->canary);
        ASSERT_EQ(kr_send_msg(s.get(), KR_MSG_GET, "q", 1), 0);
        int result = kr_read_msg(s.get(), &buffer->message);
        // Checked before the rows part ways, since neither a fitting nor an over-long reply may
        // touch it.
        EXPECT_EQ(bytes(buffer->canary, buffer->canary + sizeof buffer->canary), bytes(64, 0xaa));
        if (r.fits) {
            EXPECT_EQ(result, 0);
            EXPECT_EQ(buffer->message.length, r.length);
            EXPECT_EQ(buffer->message.payload[r.length - 1], 'r');
            // The status after it is the next reply, whole.
            EXPECT_EQ(kr_read_status(s.get(), kr_msgbuf()), 0);
        } else {
            EXPECT_EQ(result, -1);
            EXPECT_EQ(kr_get_error(), kr_system_error(EMSGSIZE));
            EXPECT_STREQ(kr_strerror(), "Message too long");
            // The rest of the payload is still unread, and the next read would take it for a
            // header. Closing the session is what prevents that.
            EXPECT_EQ(s->fd, -1);
            // The caller finds an empty message and not the beginning of one that was cut off.
            EXPECT_EQ(buffer->message.length, 0);
            EXPECT_EQ(buffer->message.payload[0], 0);
        }
    }
}

TEST_F(message_test, broken_or_missing_replies_fail_with_their_codes)
{
    // A time-out and a closed connection each have their code, the same while reading the header
    // or the payload.
    struct row {
        // Names the point at which the reply breaks off. The raw steps send a header announcing 10
        // bytes, or part of one, and then stop or close.
        const char *what;
        device_step step;
        int error;
        int cause;
    };
    const int wait_ms = 200;
    const int closed = KR_ECLOSED;
    const row rows[] = {
        {"no reply", device_step::expect_any(), KR_ETIMEDOUT, KR_ETIMEDOUT},
        {"half a header, then nothing", device_step::expect_any().raw({KR_MARKER, 4}), KR_ETIMEDOUT, KR_ETIMEDOUT},
        {"length beyond what follows", device_step::expect_any().raw({KR_MARKER, 4, 0, 10, 's', 'x'}), KR_ETIMEDOUT,
         KR_ETIMEDOUT},
        {"closed before the reply", device_step::expect_any().close(), closed, closed},
        {"closed within the header", device_step::expect_any().raw({KR_MARKER, 4, 0}).close(), closed, closed},
        {"closed within the payload", device_step::expect_any().raw({KR_MARKER, 4, 0, 10, 's'}).close(), closed,
         closed},
        {"reset before the reply", device_step::expect_any().reset(), closed, closed},
    };
    timing_override quick(short_timing(wait_ms));
    for (const auto &r : rows) {
        SCOPED_TRACE(r.what);
        scripted_device dev(unique_loopback_addr());
        dev.add(r.step);
        kr::session_owner s;
        s->fd = connect_to(dev.addr(), KR_PORT);
        // The command is only queued here. kr_wait sends it and then meets the missing reply.
        ASSERT_EQ(kr_command(s.get(), "show"), 0);
        EXPECT_EQ(kr_wait(s.get(), 1), -1);
        EXPECT_EQ(kr_get_error(), r.error);
        EXPECT_EQ(kr_get_cause(), r.cause);
        EXPECT_STREQ(kr_strerror(),
                     r.cause == KR_ETIMEDOUT ? "Connection Timed Out" : "Connection Closed by the Korrin");
        EXPECT_EQ(kr_session_error(s.get()), r.error);
        // A time-out and a closed connection both count as temporary.
        EXPECT_EQ(kr_is_temporary(r.error), 1);
        // The next operation starts afresh: its success leaves no cause behind.
        kr_set_error(KR_OK);
        // Setting the error to KR_OK clears the cause along with it.
        EXPECT_EQ(kr_get_cause(), KR_OK);
    }
}

namespace {
// Written by a signal handler and read by the test, hence atomic.
std::atomic<int> interruptions{0};
void count_interruption(int) { ++interruptions; }
} // namespace

// Signals every 100 ms to the reading thread for as long as the wait goes on (at most 20 s).
class interrupter {
  public:
    // Signals go to the thread that creates the object, so it has to be created on the thread that
    // does the waiting.
    interrupter() : reader_(pthread_self())
    {
        // The flags stay zero. Without SA_RESTART an interrupted read returns to its caller with
        // EINTR, which is the case these tests need.
        struct sigaction action {};
        action.sa_handler = count_interruption;
        sigemptyset(&action.sa_mask);
        sigaction(SIGUSR1, &action, &saved_);
        // Started only after the handler is in place, because the default action of SIGUSR1 ends
        // the process.
        thread_ = std::thread([this] {
            // 200 rounds of 100 ms bound the loop at about 20 s, should the wait never end.
            for (int i = 0; i < 200 && !done_; ++i) {
                std::this_thread::sleep_for(100ms);
                // The wait may have finished during the sleep, in which case no further signal is
                // sent.
                if (!done_)
                    pthread_kill(reader_, SIGUSR1);
            }
        });
    }
    ~interrupter()
    {
        // The order matters: the thread is told to stop and joined first, so no signal can be sent
        // once the old action is back.
        done_ = true;
        thread_.join();
        sigaction(SIGUSR1, &saved_, nullptr);
    }

  private:
    pthread_t reader_;
    std::atomic<bool> done_{false};
    struct sigaction saved_ {};
    std::thread thread_;
};

TEST_F(message_test, signals_during_the_wait_leave_its_time_as_it_was)
{
    // Reply at 3000 ms, wait 1000 ms: a wait that started afresh after each signal would see it.
    interruptions = 0;
    // Signals come every 100 ms, so about nine interrupt this wait. Its deadline has to be carried
    // over from one interruption to the next.
    timing_override wait(short_timing(1000));
    dev_.add(device_step::expect_text(KR_MSG_COMMAND, "slow").delay(3000ms).status("s"));
    connect_session();
    ASSERT_EQ(kr_command(session(), "slow"), 0);
    int result;
    {
        // The inner scope ends the signals as soon as the wait returns, before the checks run.
        interrupter signals;
        result = kr_wait(session(), 1);
    }
    // Without at least one signal the test would prove nothing about interruptions.
    EXPECT_GE(interruptions.load(), 1);
    EXPECT_EQ(result, -1);
    EXPECT_EQ(kr_get_error(), KR_ETIMEDOUT) << "a time-out, not a failed read";
    EXPECT_EQ(kr_get_cause(), KR_ETIMEDOUT);
}

TEST_F(message_test, a_reply_that_drips_is_given_up_on_within_its_one_wait)
{
    // A status of 14 bytes, one every 200 ms: 2.6 s in all, against a wait of 1 s for the reply.
    timing_override wait(short_timing(1000));
    const bytes reply = {KR_MARKER, KR_MSG_COMMAND, 0, 10, 's', 'd', 'r', 'i', 'p', 'p', 'i', 'n', 'g', 0};
    device_step step = device_step::expect_text(KR_MSG_COMMAND, "drip");
    // Each byte is followed by a pause, so the last of the 14 goes out after 13 pauses, at 2600
    // ms. When the wait of 1000 ms ends, the header is complete but the payload is not, so one
    // limit has to cover both.
    for (uint8_t byte : reply)
        step.raw({byte}).delay(200ms);
    dev_.add(step);
    connect_session();
    ASSERT_EQ(kr_command(session(), "drip"), 0);
    // A steady clock, so that a change of the system time cannot alter the measured span.
    auto begun = std::chrono::steady_clock::now();
    EXPECT_EQ(kr_wait(session(), 1), -1);
    auto took = std::chrono::steady_clock::now() - begun;
    // A wait renewed for each byte would have read the whole reply in about 2600 ms. The limit
    // lies between that and the 1000 ms allowed.
    EXPECT_LT(took, 2000ms) << "a fresh wait after every byte";
    // Nor may the wait end early. The 100 ms below the nominal time are slack for the clock.
    EXPECT_GE(took, 900ms);
}

TEST_F(message_test, signals_during_the_wait_do_not_end_it)
{
    // A slow reply within the time is read whole, however often the wait is interrupted.
    interruptions = 0;
    timing_override wait(short_timing(SHORT_WAIT_MS));
    // The reply comes after several signals but well within the 5000 ms, so an interrupted read
    // has to be taken up again and not reported as an error.
    dev_.add(device_step::expect_text(KR_MSG_COMMAND, "slow").delay(700ms).status("s"));
    connect_session();
    ASSERT_EQ(kr_command(session(), "slow"), 0);
    int result;
    {
        interrupter signals;
        result = kr_wait(session(), 1);
    }
    EXPECT_GE(interruptions.load(), 1);
    EXPECT_EQ(result, 0);
}

// Every call that needs a connection must fail with the same code on a closed session, before it
// touches the descriptor of -1.
TEST_F(message_test, closed_session_gives_no_active_connection_everywhere)
{
    connect_session();
    kr_close(session());
    EXPECT_EQ(session()->fd, -1);
    kr_close(session()); // closing again does nothing
    EXPECT_EQ(session()->fd, -1);
    uint8_t buffer[4];
    struct row {
        const char *what;
        std::function<int()> call;
    };
    const row rows[] = {
        {"kr_send_msg", [&] { return kr_send_msg(session(), KR_MSG_GET, "q", 1); }},
        {"kr_flush", [&] { return kr_flush(session()); }},
        {"kr_read_msg", [&] { return kr_read_msg(session(), kr_msgbuf()); }},
        {"kr_read_status", [&] { return kr_read_status(session(), kr_msgbuf()); }},
        {"kr_wait", [&] { return kr_wait(session(), 1); }},
        {"kr_nop", [&] { return kr_nop(session()); }},
        {"kr_send_pair", [&] { return kr_send_pair(session(), "a", "b"); }},
        {"kr_write", [&] { return kr_write(session(), "abcd", 4); }},
        {"kr_read", [&] { return kr_read(session(), buffer, sizeof buffer); }},
    };
    for (const auto &r : rows) {
        SCOPED_TRACE(r.what);
        // Clears the code of the row before, so that each call has to set its own.
        kr_set_error(0);
        EXPECT_EQ(r.call(), -1);
        EXPECT_EQ(kr_get_error(), KR_ENOCONN);
        EXPECT_STREQ(kr_strerror(), "No Active Connection");
    }
    EXPECT_EQ(dev_.frames().size(), 0u);
}

TEST_F(message_test, pair_carries_a_field_and_the_second_text)
{
    // The first text sits in a field of fixed width filled up with zeros, and the second follows
    // with just its NUL. For "name" and "value" that is KR_PAIR_FIELD + 6 bytes.
    bytes expected(KR_PAIR_FIELD, 0);
    memcpy(expected.data(), "name", 4);
    for (char c : std::string("value"))
        expected.push_back(static_cast<uint8_t>(c));
    expected.push_back(0);
    dev_.add(device_step::expect_exact(KR_MSG_PAIR, expected).status("s"));
    dev_.add(device_step::expect(KR_MSG_PAIR).refuse());
    connect_session();
    EXPECT_EQ(kr_send_pair(session(), "name", "value"), 0);
    // The longest texts that are accepted: each fills its field with the NUL, which gives the
    // payload of twice KR_PAIR_FIELD checked below. The -1 is the device's refusal, not a failure
    // to send.
    EXPECT_EQ(kr_send_pair(session(), std::string(KR_PAIR_FIELD - 1, 'n').c_str(),
                           std::string(KR_PAIR_FIELD - 1, 'v').c_str()),
              -1);
    ASSERT_TRUE(dev_.wait_for_frames(2));
    EXPECT_EQ(dev_.frames()[1].payload.size(), 2 * KR_PAIR_FIELD);
    EXPECT_EQ(dev_.failures(), std::vector<std::string>{});
}

TEST_F(message_test, command_log_gets_one_line_per_command_also_when_refused)
{
    // The log is opened under a relative name, so the test moves to a directory of its own to keep
    // the file apart.
    cwd_override cwd;
    dev_.add(device_step::expect_text(KR_MSG_COMMAND, "set filter f 1 permit").status("s"));
    dev_.add(device_step::expect_text(KR_MSG_COMMAND, "filter-sync f").refuse());
    dev_.add(device_step::expect_text(KR_MSG_COMMAND, "unlogged").status("s"));
    connect_session();
    // The switch belongs to no session and stays on until it is turned off.
    kr_set_cmdlog(1);
    ASSERT_EQ(kr_command(session(), "set filter f 1 permit"), 0);
    EXPECT_EQ(kr_wait(session(), 1), 0);
    ASSERT_EQ(kr_command(session(), "filter-sync f"), 0);
    EXPECT_EQ(kr_wait(session(), 1), -1);
    kr_set_cmdlog(0);
    ASSERT_EQ(kr_command(session(), "unlogged"), 0);
    EXPECT_EQ(kr_wait(session(), 1), 0);
    // A line holds the command text alone, without NUL or pad. The refused command is there, and
    // the one sent after the log was turned off is not.
    EXPECT_EQ(read_file(cwd.file(KR_CMDLOG_FILE)), "set filter f 1 permit\nfilter-sync f\n");
    struct stat st {};
    ASSERT_EQ(stat(cwd.file(KR_CMDLOG_FILE).c_str(), &st), 0);
    // The group and others get no access to the file, since the commands may reveal the
    // configuration of the device.
    EXPECT_EQ(st.st_mode & 077, 0u);
}

TEST_F(message_test, command_is_queued_when_the_log_cannot_be_opened)
{
    cwd_override cwd;
    // With a directory under the log's name, opening the file for appending fails whoever runs the
    // test.
    ASSERT_EQ(mkdir(cwd.file(KR_CMDLOG_FILE).c_str(), 0700), 0); // a directory cannot be appended to
    dev_.add(device_step::expect_text(KR_MSG_COMMAND, "show").status("s"));
    connect_session();
    kr_set_cmdlog(1);
    kr_set_error(0);
    // A log that cannot be written does not stop the command. It is queued and sent as usual.
    EXPECT_EQ(kr_command(session(), "show"), 0);
    kr_set_cmdlog(0);
    EXPECT_EQ(kr_wait(session(), 1), 0);
    EXPECT_EQ(dev_.frames().size(), 1u);
}

// Queued frames outlive a session that loses its connection, so both kr_close and kr_open have to
// drop them. The rows take each of the two on its own and both together.
TEST_F(message_test, frames_queued_for_one_session_never_reach_the_next)
{
    // What a download does when its access server answers a rule at more length than a message
    // holds: the read closes the session, the retry queues the rule again and its wait fails.
    const std::string stale = "set filter f 1 for the first device";
    const std::string own = "set filter f 1 for the second device";
    struct row {
        const char *what;
        // The true rows close the session from within a read, the false ones leave a command
        // unsent on a session that is still open.
        bool over_long_reply; // else the first session only queues and never sends
        bool close_first;     // kr_close on the first session before the second begins
        bool open_second;     // kr_open for the second, else a connection made by hand
    };
    const row rows[] = {
        {"over-long reply, retried, closed, next opened", true, true, true},
        {"over-long reply, retried, left closed, next opened", true, false, true},
        {"queued, closed unsent, next opened", false, true, true},
        {"queued, closed unsent, next connected by hand", false, true, false},
    };
    for (const auto &r : rows) {
        SCOPED_TRACE(r.what);
        scripted_device first(unique_loopback_addr());
        first.add(device_step::expect_text(KR_MSG_LOGIN, "pw").status("s"));
        if (r.over_long_reply)
            first.add(device_step::expect_text(KR_MSG_COMMAND, stale)
                          .frame(KR_MSG_COMMAND, bytes(KR_MSGBUF_PAYLOAD + 1, 's')));
        {
            // A record of its own rather than an owner, so that it can be left without kr_close.
            kr_session s;
            // A bare record has to be put into its starting state before its first use.
            kr_session_reset(&s);
            s.options = KR_PLAIN_LOGIN;
            ASSERT_EQ(kr_open(dotted(first.addr()).c_str(), "pw", &s), 0) << kr_strerror();
            ASSERT_EQ(kr_command(&s, stale.c_str()), 0);
            if (r.over_long_reply) {
                EXPECT_EQ(kr_wait(&s, 1), -1);
                EXPECT_EQ(kr_get_error(), kr_system_error(EMSGSIZE));
                ASSERT_EQ(s.fd, -1);
                // kr_command only fills the batch and does not look at the connection, so it
                // succeeds even with the descriptor at -1. The wait after it is what fails.
                ASSERT_EQ(kr_command(&s, stale.c_str()), 0); // the retry: queued, never sent
                EXPECT_EQ(kr_wait(&s, 1), -1);
                EXPECT_EQ(kr_get_error(), KR_ENOCONN);
            }
            if (r.close_first)
                kr_close(&s);
            else
                ASSERT_EQ(s.fd, -1); // left as the read closed it
        }

        scripted_device second(unique_loopback_addr());
        // A connection made by hand skips the login, so the device must not expect one.
        if (r.open_second)
            second.add(device_step::expect_text(KR_MSG_LOGIN, "pw").status("s"));
        second.add(device_step::expect_text(KR_MSG_COMMAND, own).status("s"));
        kr::session_owner s;
        if (r.open_second) {
            s->options = KR_PLAIN_LOGIN;
            // In the row left without kr_close this call is the only thing that can drop the stale
            // frame, and it must do so before its own login message.
            ASSERT_EQ(kr_open(dotted(second.addr()).c_str(), "pw", s.get()), 0) << kr_strerror();
        } else {
            // Nothing but the earlier kr_close stands between the stale frame and this device.
            s->fd = connect_to(second.addr(), KR_PORT);
        }
        ASSERT_EQ(kr_command(s.get(), own.c_str()), 0);
        EXPECT_EQ(kr_wait(s.get(), 1), 0);
        kr_close(s.get());
        // Once the device has seen the disconnect its list is complete, so a stale frame arriving
        // late is not missed.
        ASSERT_TRUE(second.wait_for_disconnect());
        EXPECT_EQ(second.failures(), std::vector<std::string>{});
        std::vector<std::string> texts;
        for (const auto &frame : second.frames())
            texts.push_back(frame.text());
        std::vector<std::string> expected = {own};
        if (r.open_second)
            expected.insert(expected.begin(), "pw");
        EXPECT_EQ(texts, expected);
        // The first device sees the login and the rule in the over-long rows, and the login alone
        // where the rule was never sent. The retry does not add a frame.
        EXPECT_EQ(first.frames().size(), r.over_long_reply ? 2u : 1u);
    }
}

TEST(filter_commands, names_and_rules_that_would_break_the_command_line_are_refused)
{
    // The text before the rule is 15 characters long, so the whole command comes to exactly one
    // more than KR_COMMAND_TEXT_MAX.
    const std::string long_rule(KR_COMMAND_TEXT_MAX - strlen("set filter f 1 ") + 1, 'x');
    const struct {
        const char *what;
        const char *name;
        int number;
        const char *rule;
        int code; // KR_OK: built
        const char *text;
    } rows[] = {
        {"plain", "office", 3, "permit 10.0.0.0/8 0.0.0.0/0 tcp dst eq 25", KR_OK,
         "set filter office 3 permit 10.0.0.0/8 0.0.0.0/0 tcp dst eq 25"},
        // The rule is kept byte for byte: blanks, a carriage return, bytes above 127.
        {"rule bytes kept", "f", 1, "  permit a\r", KR_OK, "set filter f 1   permit a\r"},
        {"name above 127", "b\xc3\xbcro", 1, "permit", KR_OK, "set filter b\xc3\xbcro 1 permit"},
        {"name with a blank", "my office", 1, "permit", KR_EBADCOMMAND, ""},
        {"name with a tab", "a\tb", 1, "permit", KR_EBADCOMMAND, ""},
        {"name with a line end", "a\nset filter b", 1, "permit", KR_EBADCOMMAND, ""},
        {"name with DEL", "a\x7f", 1, "permit", KR_EBADCOMMAND, ""},
        {"empty name", "", 1, "permit", KR_EBADCOMMAND, ""},
        {"no name", nullptr, 1, "permit", KR_EBADCOMMAND, ""},
        {"rule with a line feed", "f", 1, "permit a\nfilter-sync f", KR_EBADCOMMAND, ""},
        {"empty rule", "f", 1, "", KR_EBADCOMMAND, ""},
        {"no rule", "f", 1, nullptr, KR_EBADCOMMAND, ""},
        {"number 0", "f", 0, "permit", KR_EBADCOMMAND, ""},
        {"negative number", "f", -1, "permit", KR_EBADCOMMAND, ""},
        {"longer than a command", "f", 1, long_rule.c_str(), kr_system_error(EMSGSIZE), ""},
    };
    for (const auto &r : rows) {
        SCOPED_TRACE(r.what);
        // Starts with text in it, so the comparison with "" shows that a refusal empties the
        // buffer and no old command is left to be sent.
        char out[KR_COMMAND_SIZE] = "left over";
        int length = kr_format_set_filter(out, sizeof out, r.name, r.number, r.rule);
        EXPECT_EQ(kr_get_error(), r.code);
        // On success the result is the length without the NUL, as strlen gives it.
        EXPECT_EQ(length, r.code == KR_OK ? static_cast<int>(strlen(r.text)) : -1);
        EXPECT_STREQ(out, r.text);
        // The separate checks must accept just what the formatter accepts. The over-long row is
        // left out because there it is the total that does not fit, and the row without a rule is
        // left out as well.
        if (r.rule != nullptr && r.code != kr_system_error(EMSGSIZE)) {
            bool parts_pass = kr_check_filter_name(r.name) == 0 && kr_check_filter_rule(r.rule) == 0 && r.number >= 1;
            EXPECT_EQ(parts_pass, r.code == KR_OK);
        }
    }
    char out[KR_COMMAND_SIZE];
    EXPECT_EQ(kr_format_filter_sync(out, sizeof out, "office"), static_cast<int>(strlen("filter-sync office")));
    EXPECT_STREQ(out, "filter-sync office");
    EXPECT_EQ(kr_format_filter_sync(out, sizeof out, "two words"), -1);
    EXPECT_EQ(kr_get_error(), KR_EBADCOMMAND);
    EXPECT_STREQ(kr_strerror(), "Invalid Command Text");
    // A buffer too small is refused, never cut into another command.
    char small[12];
    // "filter-sync" and a NUL are exactly 12 bytes, so cutting the text to size would leave a
    // command without its filter name.
    EXPECT_EQ(kr_format_filter_sync(small, sizeof small, "office"), -1);
    EXPECT_EQ(kr_get_error(), kr_system_error(EMSGSIZE));
    EXPECT_STREQ(small, "");
}

TEST_F(message_test, filter_commands_go_out_as_one_command_each_and_refused_ones_not_at_all)
{
    dev_.add(device_step::expect_text(KR_MSG_COMMAND, "set filter office 1 permit a").status("s"));
    dev_.add(device_step::expect_text(KR_MSG_COMMAND, "set filter office 2 deny b").refuse());
    dev_.add(device_step::expect_text(KR_MSG_COMMAND, "set filter office 3 permit c").status("s"));
    dev_.add(device_step::expect_text(KR_MSG_COMMAND, "set filter office 4 permit d").status("s"));
    dev_.add(device_step::expect_text(KR_MSG_COMMAND, "filter-sync office").status("s"));
    connect_session();
    int status = 0;
    EXPECT_EQ(kr_set_filter(session(), "office", 1, "permit a", &status), 0);
    EXPECT_EQ(status, KR_STATUS_OK);
    // The device's refusal gives 1 and a real status byte. The bad name further down gives -1 and
    // a status of -1, because nothing was sent for it.
    EXPECT_EQ(kr_set_filter(session(), "office", 2, "deny b", &status), 1);
    EXPECT_NE(status, KR_STATUS_OK);
    EXPECT_GE(status, 0);
    EXPECT_EQ(kr_set_filter(session(), "office two", 3, "permit c", &status), -1);
    EXPECT_EQ(status, -1);
    EXPECT_EQ(kr_session_error(session()), KR_EBADCOMMAND);
    EXPECT_EQ(kr_queue_set_filter(session(), "office", 3, "permit c"), 0);
    // The line feed makes the rule invalid. The refusal must leave the batch as it was, with the
    // rule queued before it intact.
    EXPECT_EQ(kr_queue_set_filter(session(), "office", 4, "permit d\n"), -1);
    EXPECT_EQ(kr_queue_set_filter(session(), "office", 4, "permit d"), 0);
    // Two rules were accepted into the batch, so two replies are due. Counting the refused one as
    // well would wait for a reply that does not come.
    EXPECT_EQ(kr_wait(session(), 2), 0);
    EXPECT_EQ(kr_filter_sync(session(), "office", nullptr), 0);
    EXPECT_EQ(dev_.failures(), std::vector<std::string>{});
    // Four rules and the sync. The name with a blank and the rule with a line feed never reached
    // the device.
    EXPECT_EQ(dev_.frames().size(), 5u);
}
