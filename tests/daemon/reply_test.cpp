// The replies as the daemon sends them, on a real socket pair on loopback; the authenticator is
// checked with the test's own digest (udp_peer.h). The encodings themselves are the protocol
// library's vectors.
#include "clock.h"
#include "loopback.h"
#include "metrics.h"
#include "reply.h"
#include "scoped_settings.h"
#include "scrape.h"
#include "settings.h"
#include "temp_dir.h"
#include "text.h"
#include "udp_peer.h"

#include <arpa/inet.h>
#include <cstring>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <string>
#include <sys/socket.h>
#include <thread>
#include <unistd.h>
#include <vector>

namespace {
// How long a test listens before it concludes that nothing was sent.
constexpr auto QUIET = std::chrono::milliseconds(200);

// One decoded attribute; value holds only the bytes after the type and length. The defaulted
// comparison lets whole lists be checked with one EXPECT_EQ.
struct reply_attribute {
    int type;
    std::string value;
    bool operator==(const reply_attribute &) const = default;
};

// Walks the attributes of a reply, failing the test on a malformed one.
std::vector<reply_attribute> attributes_of(const bytes &reply)
{
    std::vector<reply_attribute> out;
    // Attributes start after the code, the id, two length bytes and the 16-byte authenticator.
    size_t at = 20;
    while (at < reply.size()) {
        EXPECT_LE(at + 2, reply.size());
        // EXPECT_LE records a failure but carries on, so the loop must be left here before it
        // reads a length byte that is not there.
        if (at + 2 > reply.size())
            break;
        size_t length = reply[at + 1];
        EXPECT_GE(length, 2u);
        EXPECT_LE(at + length, reply.size());
        // A length of 0 would keep the walk in place for ever, and one below 2 would put the end
        // of the value before its start.
        if (length < 2 || at + length > reply.size())
            break;
        out.push_back({reply[at], std::string(reply.begin() + static_cast<long>(at) + 2,
                                              reply.begin() + static_cast<long>(at + length))});
        at += length;
    }
    return out;
}

// Gives each test a bound server socket, a peer that plays the access server, and a request that
// names the peer as client. The tests pass request_ and server_ to the send functions and let
// receive_checked verify what arrives. auth_ and secret_ are the test's own copies of what
// request_ holds; a test that changes one side must change the other, or the authenticator check
// fails. settings_ is declared first, so it is set up before the other members and outlives them.
class reply_test : public ::testing::Test {
  protected:
    reply_test() : peer_(unique_loopback_addr())
    {
        server_ = socket(AF_INET, SOCK_DGRAM, 0);
        sockaddr_in sin{};
        sin.sin_family = AF_INET;
        sin.sin_addr.s_addr = htonl(server_addr_);
        // The port was left zero, so the kernel picks a free one. A constructor cannot use ASSERT,
        // so a failure is thrown and the test framework reports it.
        if (server_ < 0 || bind(server_, reinterpret_cast<sockaddr *>(&sin), sizeof sin) != 0)
            throw std::runtime_error("server socket");
        socklen_t length = sizeof sin;
        getsockname(server_, reinterpret_cast<sockaddr *>(&sin), &length);
        server_port_ = ntohs(sin.sin_port);

        request_.client_addr = peer_.addr();
        request_.client_port = peer_.port();
        // The largest id, which would show up as -1 if it were handled as a signed byte.
        request_.id = 255;
        request_.code = 20;
        auth_ = random_authenticator();
        memcpy(request_.authenticator, auth_.data(), auth_.size());
        set_secret("s3cr3t-word");
    }
    ~reply_test() override { close(server_); }

    // Updates both copies together. The secret has to fit the record's field with its terminator,
    // or the two copies would differ.
    void set_secret(const std::string &secret)
    {
        secret_ = secret;
        copy_text(request_.secret, sizeof request_.secret, secret.c_str());
    }

    // The reply as the access server receives it, checked for header, source and authenticator.
    bytes receive_checked(int code, ssize_t sent)
    {
        auto reply = peer_.receive();
        EXPECT_TRUE(reply.has_value());
        // The failure is already recorded; returning here avoids reading a reply that never came,
        // and the caller gets an empty one.
        if (!reply)
            return {};
        EXPECT_EQ(sent, static_cast<ssize_t>(reply->size()));
        EXPECT_GE(reply->size(), 20u);
        EXPECT_EQ((*reply)[0], code);
        EXPECT_EQ((*reply)[1], request_.id);
        // The length field is big-endian and counts the whole packet: a reply of 326 bytes carries
        // 1 and 70.
        EXPECT_EQ(((*reply)[2] << 8) | (*reply)[3], static_cast<int>(reply->size()));
        authenticator got;
        memcpy(got.data(), reply->data() + 4, 16);
        // The expected value is worked out from the reply, the authenticator of the request and
        // the secret, so a reply signed with a different one of these fails.
        EXPECT_EQ(got, expected_reply_authenticator(*reply, auth_, secret_));
        return *reply;
    }

    std::string log() const { return settings_.log(); }

    scoped_settings settings_;
    uint32_t server_addr_ = unique_loopback_addr();
    int server_ = -1;
    uint16_t server_port_ = 0;
    udp_peer peer_;
    request_record request_{};
    authenticator auth_{};
    std::string secret_;
};

TEST_F(reply_test, reject_without_message_is_a_signed_header_with_id_255)
{
    ssize_t sent = send_info_reject(&request_, nullptr, server_);
    bytes reply = receive_checked(CODE_INFO_REJECT, sent);
    EXPECT_EQ(reply.size(), 20u);

    char hex[16];
    // The sending line shows the address as plain hex, without leading zeros.
    snprintf(hex, sizeof hex, "%x", peer_.addr());
    EXPECT_NE(log().find(std::string("sending info-reject of id 255 to ") + hex + " ("), std::string::npos) << log();
    // The secret must not leak into the log.
    EXPECT_EQ(log().find(secret_), std::string::npos);
}

TEST_F(reply_test, accept_without_attributes_is_a_signed_header)
{
    set_secret("fifteen-chars15"); // the widest secret the record holds
    ssize_t sent = send_info_accept(&request_, nullptr, nullptr, server_);
    EXPECT_EQ(receive_checked(CODE_INFO_ACCEPT, sent).size(), 20u);
    EXPECT_NE(log().find("sending info-accept of id 255 to "), std::string::npos);
    EXPECT_EQ(log().find(secret_), std::string::npos);
}

TEST_F(reply_test, messages_go_out_whole_and_signed)
{
    ssize_t sent = send_info_reject(&request_, "no such filter", server_);
    // The text has 14 characters, behind a type and a length byte.
    EXPECT_EQ(receive_checked(CODE_INFO_REJECT, sent).size(), 20u + 2 + 14);
    const std::string long_message(300, 'm');
    sent = send_info_accept(&request_, nullptr, long_message.c_str(), server_);
    // A long message is split into pieces of at most 128 bytes, each with its own two-byte head:
    // 300 is 128, 128 and 44, giving 130, 130 and 46.
    EXPECT_EQ(receive_checked(CODE_INFO_ACCEPT, sent).size(), 20u + 130 + 130 + 46);
}

// The list runs address, date, text, number. The date sits in the middle so that leaving it out
// must not lose the items behind it.
TEST_F(reply_test, accept_items_in_list_order_then_the_message)
{
    attribute_item address{}, text{}, number{}, date{};
    copy_text(address.name, sizeof address.name, "IP-Address");
    address.number = ATTR_IP_ADDRESS;
    address.value_type = VT_ADDRESS;
    address.numeric_value = (10u << 24) | 1u; // 10.0.0.1
    copy_text(text.name, sizeof text.name, "Filter-Name");
    text.number = ATTR_FILTER_NAME;
    text.value_type = VT_STRING;
    copy_text(text.text_value, sizeof text.text_value, std::string(127, 'f').c_str());
    copy_text(number.name, sizeof number.name, "Session-Limit");
    number.number = 27;
    number.value_type = VT_INTEGER;
    // Four different bytes, so a wrong byte order would show.
    number.numeric_value = 0x01020304;
    copy_text(date.name, sizeof date.name, "Expiry");
    date.number = 21;
    date.value_type = VT_DATE; // no wire form in a reply: left out
    date.numeric_value = 860000000;
    address.next = &date;
    date.next = &text;
    text.next = &number;

    ssize_t sent = send_info_accept(&request_, &address, "ok", server_);
    bytes reply = receive_checked(CODE_INFO_ACCEPT, sent);
    // The explicit size of 4 is needed because the address contains zero bytes, at which a plain C
    // string would end.
    std::vector<reply_attribute> expected = {{ATTR_IP_ADDRESS, std::string("\x0a\x00\x00\x01", 4)},
                                             {ATTR_FILTER_NAME, std::string(127, 'f')},
                                             {27, std::string("\x01\x02\x03\x04", 4)},
                                             {ATTR_REPLY_MESSAGE, "ok"}};
    EXPECT_EQ(attributes_of(reply), expected);
    // ASSERT stops the test here, since the next line would otherwise reach past the end of a
    // short reply.
    ASSERT_GE(reply.size(), 26u);
    EXPECT_EQ(bytes(reply.begin() + 20, reply.begin() + 26), (bytes{8, 6, 10, 0, 0, 1}));

    // The sending line comes before the attribute lines.
    std::string text_log = log();
    size_t sending = text_log.find("sending info-accept of id 255");
    size_t item_line = text_log.find("IP-Address = 10.0.0.1");
    ASSERT_NE(sending, std::string::npos) << text_log;
    ASSERT_NE(item_line, std::string::npos) << text_log;
    EXPECT_LT(sending, item_line);
}

TEST_F(reply_test, request_authenticator_changes_the_reply_authenticator)
{
    ssize_t sent = send_info_accept(&request_, nullptr, nullptr, server_);
    bytes first = receive_checked(CODE_INFO_ACCEPT, sent);
    // Flipping one bit guarantees a different authenticator, which a second random draw would not
    // strictly do. The request's copy has to follow.
    auth_[0] ^= 0x80;
    memcpy(request_.authenticator, auth_.data(), auth_.size());
    sent = send_info_accept(&request_, nullptr, nullptr, server_);
    bytes second = receive_checked(CODE_INFO_ACCEPT, sent);
    ASSERT_EQ(first.size(), 20u);
    ASSERT_EQ(second.size(), 20u);
    // The first four bytes are equal in both replies, so only the authenticators are compared.
    EXPECT_NE(bytes(first.begin() + 4, first.end()), bytes(second.begin() + 4, second.end()));
}

TEST_F(reply_test, packet_and_secret_must_fit_the_buffer)
{
    set_secret("secret"); // 6 bytes
    // 20 + 4006 + 32 * 2 + 6 = 4096: exactly fits.
    std::string fitting(4006, 'm');
    // The message takes 32 attributes: 31 full ones hold 3968 bytes and the last holds 38.
    ssize_t sent = send_info_accept(&request_, nullptr, fitting.c_str(), server_);
    bytes reply = receive_checked(CODE_INFO_ACCEPT, sent);
    // The secret needs room in the buffer but is not sent, so the reply is 6 bytes shorter than
    // 4096.
    EXPECT_EQ(reply.size(), 4090u);

    // One byte more would push the secret past the buffer: refused, nothing sent, and said so.
    std::string too_long(4007, 'm');
    // 4007 bytes still fit in 32 attributes, so the total grows by exactly one, to 4097.
    EXPECT_EQ(send_info_accept(&request_, nullptr, too_long.c_str(), server_), -1);
    EXPECT_FALSE(peer_.receive(QUIET).has_value());
    // The refusal names the client in dotted form, not in the hex of the sending line.
    EXPECT_NE(log().find("info-accept of id 255 to " + dotted(peer_.addr()) + " not sent"), std::string::npos) << log();
}

TEST_F(reply_test, failed_send_is_returned)
{
    // A descriptor of -1 makes the send itself fail, and the caller must see that result.
    EXPECT_EQ(send_info_reject(&request_, nullptr, -1), -1);
    EXPECT_EQ(send_info_accept(&request_, nullptr, nullptr, -1), -1);
}
} // namespace

namespace {
// Sends count replies with ids from first on in the open batch, rejects and accepts in turn.
void send_numbered(request_record &request, int first, int count, int server)
{
    for (int i = 0; i < count; ++i) {
        request.id = static_cast<uint8_t>(first + i);
        const ssize_t queued = i % 2 == 0 ? send_info_reject(&request, nullptr, server)
                                          : send_info_accept(&request, nullptr, nullptr, server);
        EXPECT_EQ(queued, 20);
    }
}
} // namespace

// A batch's replies wait for its end (or for its slots to fill) and then go out in their order,
// each signed as one sent alone; a worker's dropped batch sends nothing of its parent's.
TEST_F(reply_test, a_batch_goes_out_at_its_end_in_order)
{
    constexpr int COUNT = static_cast<int>(REPLY_BATCH) + 5;
    begin_reply_batch(server_);
    send_numbered(request_, 0, COUNT, server_);
    // Full once: the first slots' worth went out to make room.
    for (int i = 0; i < static_cast<int>(REPLY_BATCH); ++i) {
        auto reply = peer_.receive();
        ASSERT_TRUE(reply.has_value()) << i;
        EXPECT_EQ((*reply)[1], i);
    }
    EXPECT_FALSE(peer_.receive(QUIET).has_value()) << "sent before the batch ended";
    end_reply_batch();
    for (int i = static_cast<int>(REPLY_BATCH); i < COUNT; ++i) {
        request_.id = static_cast<uint8_t>(i);
        bytes reply = receive_checked(i % 2 == 0 ? CODE_INFO_REJECT : CODE_INFO_ACCEPT, 20);
        ASSERT_EQ(reply.size(), 20u);
    }

    // Sent at once when asked, the batch still open after it.
    begin_reply_batch(server_);
    send_numbered(request_, 100, 2, server_);
    send_reply_batch();
    EXPECT_EQ((*peer_.receive())[1], 100);
    EXPECT_EQ((*peer_.receive())[1], 101);
    send_numbered(request_, 102, 1, server_);
    EXPECT_FALSE(peer_.receive(QUIET).has_value());
    end_reply_batch();
    EXPECT_EQ((*peer_.receive())[1], 102);
}

namespace {
double list_durations(const char *sample)
{
    return metric_value(metrics_text(metrics_gauges{}),
                        std::string("orvand_request_duration_seconds_") + sample + "{kind=\"list\"}")
        .value_or(-1);
}
} // namespace

// An answer's duration ends when its reply leaves: in a batch, when the batch is sent, with one
// reading of the clock for all its replies; without one, at once. Its outcome is counted at once.
TEST_F(reply_test, a_batched_reply_is_timed_to_its_send)
{
    metrics_reset();
    request_.received_ns = monotonic_ns();
    begin_reply_batch(server_);
    for (int id = 1; id <= 2; ++id) {
        send_numbered(request_, id, 1, server_);
        count_replied(request_outcome::accepted, request_kind::list, &request_);
    }
    EXPECT_EQ(list_durations("count"), 0) << "observed before the replies left";
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
    end_reply_batch();
    EXPECT_EQ(list_durations("count"), 2);
    EXPECT_GE(list_durations("sum"), 2 * 0.02) << "the wait before the send is part of each duration";
    ASSERT_TRUE(peer_.receive().has_value());
    ASSERT_TRUE(peer_.receive().has_value());

    // Without a batch, and for an answer whose reply did not go into the batch, at once.
    send_numbered(request_, 3, 1, server_);
    count_replied(request_outcome::rejected, request_kind::list, &request_);
    EXPECT_EQ(list_durations("count"), 3);
    begin_reply_batch(server_);
    count_replied(request_outcome::rejected, request_kind::list, &request_);
    EXPECT_EQ(list_durations("count"), 4);
    end_reply_batch();
    EXPECT_EQ(list_durations("count"), 4);
    metrics_reset();
}
