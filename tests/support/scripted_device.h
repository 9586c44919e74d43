// A scripted access server for tests: the device side of the TCP command interface.
//
// It listens on a loopback address (port KR_PORT unless told otherwise) in a thread of its own,
// accepts connections one after another and reads frames (0x65, type, big-endian length, payload).
// Each frame received is checked against the next step of the script, recorded, and answered by
// the step's actions. Frames after the end of the script go to the default step when one is set;
// otherwise they are failures. A frame that does not match its step is a failure too: it is
// recorded, and the device closes that connection so that the client fails at once instead of
// waiting for a reply.
//
//     scripted_device dev(addr);
//     dev.add(device_step::expect_text(KR_MSG_LOGIN, password).status("s"));
//     dev.add(device_step::expect_prefix(KR_MSG_COMMAND, "set filter f 1 ").status("s"));
//     dev.add(device_step::expect_text(KR_MSG_COMMAND, "filter-sync f").refuse());
//     ... run the client ...
//     EXPECT_EQ(dev.failures(), std::vector<std::string>{});
//     EXPECT_EQ(dev.frames().size(), 3u);
//
// Answering everything with "s" and recording it:
//     dev.set_default(device_step::expect_any().status("s"));
//
// The script is shared by all connections: the steps are taken in order, whichever connection the
// frames arrive on. Steps may be added at any time.
#pragma once

#include "kr/connect.h"

#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <functional>
#include <mutex>
#include <optional>
#include <string>
#include <thread>
#include <vector>

using bytes = std::vector<uint8_t>;

inline constexpr int DEVICE_ANY_TYPE = -1;

// One frame as the device received it.
struct device_frame {
    uint8_t type = 0;
    bytes payload;          // exactly the bytes of the frame's length field
    uint16_t peer_port = 0; // the client's local port of the connection
    int connection = 0;     // 0 for the first accepted connection, then 1, 2, ...

    // The payload up to its first NUL (or the whole payload).
    std::string text() const;
};

class device_step {
  public:
    // What the received frame must be. type DEVICE_ANY_TYPE takes any type.
    static device_step expect_any();
    static device_step expect(int type);                             // any payload
    static device_step expect_exact(int type, const bytes &payload); // byte for byte
    static device_step expect_exact(int type, const std::string &payload);
    static device_step expect_prefix(int type, const std::string &prefix);
    // A text message: the text, its NUL, and at most one more zero byte (the batch's pad).
    static device_step expect_text(int type, const std::string &text);
    static device_step expect_if(int type, std::function<bool(const bytes &)> predicate);
    // A step that reads no frame: its actions run as soon as the script reaches it (on a new
    // connection, right after the accept). For replies nobody asked for, or closing at once.
    static device_step at_once();

    // Actions, run in the order given. Without any, the frame gets no reply.
    // A status reply: a frame of the received type (KR_MSG_LOGIN for at_once) with this payload.
    device_step &status(const std::string &payload = "s");
    device_step &status(const bytes &payload);
    // A refusal: a status reply whose first byte is not "s".
    device_step &refuse();
    // Any frame; length_field, when given, goes into the header instead of the payload's size
    // (0x8000, or more than follows).
    device_step &frame(uint8_t type, const bytes &payload, std::optional<uint16_t> length_field = std::nullopt);
    // Raw bytes, e.g. half a header.
    device_step &raw(const bytes &data);
    device_step &delay(std::chrono::milliseconds pause);
    // Closes the connection; the device then waits for the next one.
    device_step &close();
    // Resets the connection (a close that sends RST, not FIN): the client's next send fails.
    device_step &reset();

    std::string describe() const;

  private:
    friend class scripted_device;
    enum class match_kind { any, exact, prefix, text, predicate };
    struct action {
        enum class kind { send, send_status, pause, close, reset } what;
        bytes data;
        std::chrono::milliseconds pause{0};
    };
    bool matches(uint8_t type, const bytes &payload) const;

    bool reads_frame_ = true;
    int type_ = DEVICE_ANY_TYPE;
    match_kind match_ = match_kind::any;
    bytes payload_;
    std::function<bool(const bytes &)> predicate_;
    std::vector<action> actions_;
};

// The frame bytes: marker 0x65, type, big-endian length (or length_field), payload.
bytes device_frame_bytes(uint8_t type, const bytes &payload, std::optional<uint16_t> length_field = std::nullopt);

class scripted_device {
  public:
    // Listens on addr (host order, 127.0.0.0/8) and port; throws when it cannot.
    explicit scripted_device(uint32_t addr, uint16_t port = KR_PORT);
    ~scripted_device(); // stops the thread and closes every socket
    scripted_device(const scripted_device &) = delete;
    scripted_device &operator=(const scripted_device &) = delete;

    scripted_device &add(const device_step &step);
    // The step for frames after the end of the script.
    void set_default(const device_step &step);

    uint32_t addr() const { return addr_; }
    uint16_t port() const { return port_; }

    // Everything received so far, in order.
    std::vector<device_frame> frames() const;
    // Mismatches and unexpected frames, one text each.
    std::vector<std::string> failures() const;
    int connections() const;
    size_t steps_left() const;
    // Waits until at least n frames have been received; false after the time-out.
    bool wait_for_frames(size_t n, std::chrono::milliseconds timeout = std::chrono::seconds(10)) const;
    // Waits until the client has closed the current connection (or none is open).
    bool wait_for_disconnect(std::chrono::milliseconds timeout = std::chrono::seconds(10)) const;

  private:
    void run();
    void serve(int fd, uint16_t peer_port, int connection);
    bool pause(std::chrono::milliseconds duration) const;
    // 1: frame read; 0: the peer closed; -1: stopped or error.
    int read_exact(int fd, uint8_t *out, size_t length) const;

    uint32_t addr_;
    uint16_t port_;
    int listen_fd_ = -1;
    int stop_fd_ = -1;
    mutable std::mutex mutex_;
    mutable std::condition_variable changed_;
    std::vector<device_step> script_;
    size_t next_step_ = 0;
    std::optional<device_step> default_step_;
    std::vector<device_frame> frames_;
    std::vector<std::string> failures_;
    int connections_ = 0;
    bool connected_ = false;
    std::thread thread_;
};
