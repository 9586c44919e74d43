// The scripted device itself, driven by a raw socket, so that library tests can trust what it records.
#include "loopback.h"
#include "scripted_device.h"

#include <arpa/inet.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

namespace {
class raw_client {
  public:
    // The socket is blocking and is not bound first, so connect() lets the kernel pick the local
    // port. A failed connect is recorded without leaving the constructor, as ADD_FAILURE does not
    // return.
    explicit raw_client(uint32_t addr)
    {
        fd_ = socket(AF_INET, SOCK_STREAM, 0);
        sockaddr_in sin{};
        sin.sin_family = AF_INET;
        sin.sin_addr.s_addr = htonl(addr);
        sin.sin_port = htons(KR_PORT);
        if (connect(fd_, reinterpret_cast<sockaddr *>(&sin), sizeof sin) != 0)
            ADD_FAILURE() << "connect";
        // sin is reused: it held the device's address for connect() and now takes the client's own
        // end, whose port the tests compare with the peer_port of a recorded frame.
        socklen_t len = sizeof sin;
        getsockname(fd_, reinterpret_cast<sockaddr *>(&sin), &len);
        port_ = ntohs(sin.sin_port);
    }
    ~raw_client() { close(fd_); }
    void send_bytes(const bytes &data)
    {
        // MSG_NOSIGNAL turns a send on a connection the device has closed into an error return;
        // without it SIGPIPE would end the whole test program.
        ASSERT_EQ(send(fd_, data.data(), data.size(), MSG_NOSIGNAL), ssize_t(data.size()));
    }
    // Whatever arrives within the time, until the peer closes.
    bytes receive(size_t want, int timeout_ms = 2000)
    {
        bytes out;
        // timeout_ms starts afresh for each poll, so it bounds the silence between arrivals and
        // not the whole call. A read takes up to 256 bytes, so the result can be longer than want,
        // and surplus bytes then show up in the caller's comparison.
        while (out.size() < want) {
            pollfd p{fd_, POLLIN, 0};
            if (poll(&p, 1, timeout_ms) <= 0)
                break;
            uint8_t buffer[256];
            ssize_t n = recv(fd_, buffer, sizeof buffer, 0);
            if (n <= 0)
                break;
            out.insert(out.end(), buffer, buffer + n);
        }
        return out;
    }
    uint16_t port() const { return port_; }

  private:
    int fd_;
    uint16_t port_ = 0;
};

// The + 1 takes in the terminating NUL of c_str(), so "secret" becomes 7 bytes.
bytes text_payload(const std::string &text) { return bytes(text.c_str(), text.c_str() + text.size() + 1); }
} // namespace

TEST(scripted_device_test, answers_the_script_and_records_frames)
{
    scripted_device dev(unique_loopback_addr());
    dev.add(device_step::expect_text(2, "secret").status("s"));
    dev.add(device_step::expect_prefix(4, "set filter").frame(4, {'e', 'x', 'y'}, 0x8000));
    raw_client client(dev.addr());
    client.send_bytes(device_frame_bytes(2, text_payload("secret")));
    // The two bytes after the type hold a 16-bit number, high byte first: 0, 1 for the one-byte
    // status. The second step gives 0x8000 for it explicitly, so 0x80, 0 is expected there
    // although three bytes follow.
    EXPECT_EQ(client.receive(5), (bytes{0x65, 2, 0, 1, 's'}));
    bytes padded = text_payload("set filter f 1 x");
    // A second zero after the NUL: the prefix must still match, and the recorded payload must keep
    // both.
    padded.push_back(0);
    client.send_bytes(device_frame_bytes(4, padded));
    EXPECT_EQ(client.receive(7), (bytes{0x65, 4, 0x80, 0, 'e', 'x', 'y'}));
    ASSERT_TRUE(dev.wait_for_frames(2));
    auto frames = dev.frames();
    EXPECT_EQ(frames[0].text(), "secret");
    EXPECT_EQ(frames[1].payload, padded);
    EXPECT_EQ(frames[1].peer_port, client.port());
    EXPECT_TRUE(dev.failures().empty());
    EXPECT_EQ(dev.steps_left(), 0u);
}

TEST(scripted_device_test, mismatch_is_recorded_and_closes_the_connection)
{
    scripted_device dev(unique_loopback_addr());
    dev.add(device_step::expect_text(4, "filter-sync f").status("s"));
    raw_client client(dev.addr());
    client.send_bytes(device_frame_bytes(4, text_payload("filter-sync g")));
    // The scripted status must not be sent for the wrong text; a single byte would be enough to
    // make this fail.
    EXPECT_TRUE(client.receive(1).empty());
    ASSERT_EQ(dev.failures().size(), 1u);
    EXPECT_NE(dev.failures()[0].find("filter-sync g"), std::string::npos);
}

TEST(scripted_device_test, default_step_answers_everything_after_the_script)
{
    scripted_device dev(unique_loopback_addr());
    dev.set_default(device_step::expect_any().status("s"));
    raw_client client(dev.addr());
    // One connection and three frames show that the default step is not used up by answering.
    for (int i = 0; i < 3; ++i) {
        client.send_bytes(device_frame_bytes(4, text_payload("#")));
        EXPECT_EQ(client.receive(5), (bytes{0x65, 4, 0, 1, 's'}));
    }
    EXPECT_EQ(dev.frames().size(), 3u);
    EXPECT_TRUE(dev.failures().empty());
}

TEST(scripted_device_test, at_once_step_runs_without_a_frame)
{
    scripted_device dev(unique_loopback_addr());
    dev.add(device_step::at_once().raw({0x65, 4}).close());
    raw_client client(dev.addr());
    // Asking for more than the two scripted bytes makes receive() read on until the close instead
    // of stopping at the count.
    EXPECT_EQ(client.receive(10), (bytes{0x65, 4}));
    EXPECT_TRUE(dev.wait_for_disconnect());
}
