/*
 * Plays the device's end of a TCP conversation from a list of steps. The constructor binds the
 * socket and starts one thread, which accepts a client, serves it until that connection ends and
 * goes back for the next. Each turn of serve settles on a step, with or without reading a frame,
 * and runs the step's actions in order. A mutex guards the script, the records and the connection
 * state shared with the test's thread, and a condition variable wakes the waiting calls when they
 * change. An eventfd interrupts the thread's waits when the object is destroyed.
 */
#include "scripted_device.h"

#include "kr/frame.h"
#include "kr/message.h"

#include <algorithm>
#include <arpa/inet.h>
#include <cerrno>
#include <cstdio>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <poll.h>
#include <stdexcept>
#include <sys/eventfd.h>
#include <sys/socket.h>
#include <unistd.h>

namespace {
constexpr uint8_t REFUSAL = 'e';
// Limits one poll in read_exact; when it runs out, the loop polls again, so this is not a time-out
// for the client.
constexpr int POLL_SLICE_MS = 50;

// The backslash is escaped as well, so an escape in the output cannot be mistaken for payload
// text: the bytes 0x41 0x00 give A\x00.
std::string printable(const bytes &data)
{
    std::string out;
    for (uint8_t c : data) {
        if (c >= 0x20 && c < 0x7f && c != '\\') {
            out += static_cast<char>(c);
        } else {
            char hex[8];
            snprintf(hex, sizeof hex, "\\x%02x", c);
            out += hex;
        }
    }
    return out;
}

bytes to_bytes(const std::string &text) { return bytes(text.begin(), text.end()); }

// send may take only part of the data, so the loop goes on from the first unsent byte.
void send_all(int fd, const bytes &data)
{
    size_t sent = 0;
    while (sent < data.size()) {
        ssize_t n = send(fd, data.data() + sent, data.size() - sent, MSG_NOSIGNAL);
        if (n < 0 && errno == EINTR)
            continue;
        if (n <= 0)
            return; // the client went away; what it missed is its own failure to report
        sent += static_cast<size_t>(n);
    }
}
} // namespace

std::string device_frame::text() const
{
    std::string out;
    for (uint8_t c : payload) {
        if (c == 0)
            break;
        out += static_cast<char>(c);
    }
    return out;
}

bytes device_frame_bytes(uint8_t type, const bytes &payload, std::optional<uint16_t> length_field)
{
    // The given length changes only the header, and the payload is still appended whole: a length
    // of 10 over 4 bytes leaves the client waiting for 6 more. Without length_field the payload's
    // size must fit in 16 bits.
    uint16_t length = length_field ? *length_field : static_cast<uint16_t>(payload.size());
    bytes out(KR_HEADER_LENGTH);
    kr_encode_frame_header(out.data(), type, length);
    out.insert(out.end(), payload.begin(), payload.end());
    return out;
}

device_step device_step::expect_any() { return expect(DEVICE_ANY_TYPE); }

// The base of the other expectations: match_ keeps its default, any, until they narrow it.
device_step device_step::expect(int type)
{
    device_step step;
    step.type_ = type;
    return step;
}

device_step device_step::expect_exact(int type, const bytes &payload)
{
    device_step step = expect(type);
    step.match_ = match_kind::exact;
    step.payload_ = payload;
    return step;
}

device_step device_step::expect_exact(int type, const std::string &payload)
{
    return expect_exact(type, to_bytes(payload));
}

device_step device_step::expect_prefix(int type, const std::string &prefix)
{
    device_step step = expect(type);
    step.match_ = match_kind::prefix;
    step.payload_ = to_bytes(prefix);
    return step;
}

device_step device_step::expect_text(int type, const std::string &text)
{
    device_step step = expect(type);
    step.match_ = match_kind::text;
    step.payload_ = to_bytes(text);
    return step;
}

device_step device_step::expect_if(int type, std::function<bool(const bytes &)> predicate)
{
    device_step step = expect(type);
    step.match_ = match_kind::predicate;
    step.predicate_ = std::move(predicate);
    return step;
}

device_step device_step::at_once()
{
    device_step step;
    step.reads_frame_ = false;
    return step;
}

device_step &device_step::status(const std::string &payload) { return status(to_bytes(payload)); }

// Only the payload is stored, because the reply's type is not known until a frame has arrived;
// serve builds the header then. frame, by contrast, encodes its bytes right here.
device_step &device_step::status(const bytes &payload)
{
    actions_.push_back({action::kind::send_status, payload, {}});
    return *this;
}

device_step &device_step::refuse() { return status(bytes{REFUSAL}); }

device_step &device_step::frame(uint8_t type, const bytes &payload, std::optional<uint16_t> length_field)
{
    return raw(device_frame_bytes(type, payload, length_field));
}

device_step &device_step::raw(const bytes &data)
{
    actions_.push_back({action::kind::send, data, {}});
    return *this;
}

device_step &device_step::delay(std::chrono::milliseconds pause)
{
    actions_.push_back({action::kind::pause, {}, pause});
    return *this;
}

device_step &device_step::close()
{
    actions_.push_back({action::kind::close, {}, {}});
    return *this;
}

device_step &device_step::reset()
{
    actions_.push_back({action::kind::reset, {}, {}});
    return *this;
}

bool device_step::matches(uint8_t type, const bytes &payload) const
{
    if (type_ != DEVICE_ANY_TYPE && type_ != type)
        return false;
    switch (match_) {
    case match_kind::any:
        return true;
    case match_kind::exact:
        return payload == payload_;
    case match_kind::prefix:
        // The size test has to come first: std::equal walks the whole prefix and would run past a
        // shorter payload.
        return payload.size() >= payload_.size() && std::equal(payload_.begin(), payload_.end(), payload.begin());
    case match_kind::text: {
        size_t n = payload_.size();
        // For the text "abc" the payload must be 4 or 5 bytes long: the text and one or two zero
        // bytes. A text without its NUL is refused.
        if (payload.size() < n + 1 || payload.size() > n + 2 ||
            !std::equal(payload_.begin(), payload_.end(), payload.begin()))
            return false;
        for (size_t i = n; i < payload.size(); ++i)
            if (payload[i] != 0)
                return false;
        return true;
    }
    case match_kind::predicate:
        return predicate_(payload);
    }
    return false;
}

std::string device_step::describe() const
{
    if (!reads_frame_)
        return "a step without frame";
    std::string out = type_ == DEVICE_ANY_TYPE ? "any type" : "type " + std::to_string(type_);
    switch (match_) {
    case match_kind::any:
        break;
    case match_kind::exact:
        out += ", payload \"" + printable(payload_) + "\"";
        break;
    case match_kind::prefix:
        out += ", payload starting \"" + printable(payload_) + "\"";
        break;
    case match_kind::text:
        out += ", text \"" + printable(payload_) + "\"";
        break;
    case match_kind::predicate:
        out += ", payload by predicate";
        break;
    }
    return out;
}

scripted_device::scripted_device(uint32_t addr, uint16_t port) : addr_(addr), port_(port)
{
    listen_fd_ = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    stop_fd_ = eventfd(0, EFD_CLOEXEC);
    if (listen_fd_ < 0 || stop_fd_ < 0)
        throw std::runtime_error("scripted_device: socket");
    int on = 1;
    // Lets a later test bind the same address and port while old connections still linger in
    // TIME_WAIT.
    setsockopt(listen_fd_, SOL_SOCKET, SO_REUSEADDR, &on, sizeof on);
    sockaddr_in sin{};
    sin.sin_family = AF_INET;
    sin.sin_addr.s_addr = htonl(addr);
    sin.sin_port = htons(port);
    // A constructor that throws gets no destructor call, so the descriptors are closed here by
    // hand.
    if (bind(listen_fd_, reinterpret_cast<sockaddr *>(&sin), sizeof sin) != 0 || listen(listen_fd_, 16) != 0) {
        ::close(listen_fd_);
        ::close(stop_fd_);
        throw std::runtime_error("scripted_device: bind " + std::to_string(port));
    }
    // Started last, when the sockets are ready and all the members that run uses are initialised.
    thread_ = std::thread([this] { run(); });
}

scripted_device::~scripted_device()
{
    // Nothing reads the eventfd, so it stays readable after this write and each later poll on it
    // sees the stop as well.
    uint64_t one = 1;
    if (write(stop_fd_, &one, sizeof one) < 0)
        perror("scripted_device: eventfd");
    // Joined before the descriptors are closed, since the thread still polls them until it
    // returns.
    thread_.join();
    ::close(listen_fd_);
    ::close(stop_fd_);
}

scripted_device &scripted_device::add(const device_step &step)
{
    std::lock_guard lock(mutex_);
    script_.push_back(step);
    return *this;
}

void scripted_device::set_default(const device_step &step)
{
    std::lock_guard lock(mutex_);
    default_step_ = step;
}

std::vector<device_frame> scripted_device::frames() const
{
    // The caller gets a copy made under the lock, so the thread can go on recording while the test
    // looks at it.
    std::lock_guard lock(mutex_);
    return frames_;
}

std::vector<std::string> scripted_device::failures() const
{
    std::lock_guard lock(mutex_);
    return failures_;
}

int scripted_device::connections() const
{
    std::lock_guard lock(mutex_);
    return connections_;
}

size_t scripted_device::steps_left() const
{
    std::lock_guard lock(mutex_);
    // Cannot wrap: next_step_ advances only while it is below the script's size, and steps are
    // never removed.
    return script_.size() - next_step_;
}

bool scripted_device::wait_for_frames(size_t n, std::chrono::milliseconds timeout) const
{
    std::unique_lock lock(mutex_);
    // The condition is tested before the first wait, so frames that came earlier count and the
    // call may return at once.
    return changed_.wait_for(lock, timeout, [&] { return frames_.size() >= n; });
}

bool scripted_device::wait_for_disconnect(std::chrono::milliseconds timeout) const
{
    std::unique_lock lock(mutex_);
    // connected_ drops whichever side ended the connection, and it is also false before the first
    // accept.
    return changed_.wait_for(lock, timeout, [&] { return !connected_; });
}

bool scripted_device::pause(std::chrono::milliseconds duration) const
{
    pollfd p{stop_fd_, POLLIN, 0};
    // A sleep that the destructor can cut short: poll returns 0 when the full time has passed. A
    // false result makes serve give up the connection.
    return poll(&p, 1, static_cast<int>(duration.count())) == 0;
}

// TCP may deliver a frame in pieces, so the loop collects until length bytes are there. The stop
// is looked at before the data, which lets the destructor end a read in progress.
int scripted_device::read_exact(int fd, uint8_t *out, size_t length) const
{
    size_t got = 0;
    while (got < length) {
        pollfd p[2] = {{fd, POLLIN, 0}, {stop_fd_, POLLIN, 0}};
        int r = poll(p, 2, POLL_SLICE_MS);
        if (r < 0 && errno == EINTR)
            continue;
        if (r < 0 || (p[1].revents & POLLIN))
            return -1;
        if (r == 0)
            continue;
        ssize_t n = recv(fd, out + got, length - got, 0);
        if (n < 0 && errno == EINTR)
            continue;
        if (n < 0)
            return -1;
        // Also the result when some bytes had already arrived, as after half a header.
        if (n == 0)
            return 0;
        got += static_cast<size_t>(n);
    }
    return 1;
}

void scripted_device::run()
{
    for (;;) {
        pollfd p[2] = {{listen_fd_, POLLIN, 0}, {stop_fd_, POLLIN, 0}};
        int r = poll(p, 2, -1);
        if (r < 0 && errno == EINTR)
            continue;
        if (r < 0 || (p[1].revents & POLLIN))
            return;
        sockaddr_in peer{};
        socklen_t len = sizeof peer;
        int fd = accept4(listen_fd_, reinterpret_cast<sockaddr *>(&peer), &len, SOCK_CLOEXEC);
        if (fd < 0)
            continue;
        // Replies to a batch go out one by one; without this, each would wait for an ACK.
        int on = 1;
        setsockopt(fd, IPPROTO_TCP, TCP_NODELAY, &on, sizeof on);
        int connection;
        {
            std::lock_guard lock(mutex_);
            // The old value is the connection's number, so the first one gets 0.
            connection = connections_++;
            connected_ = true;
        }
        changed_.notify_all();
        serve(fd, ntohs(peer.sin_port), connection);
        ::close(fd);
        {
            // Cleared only after the socket is closed, so wait_for_disconnect does not return
            // while the device still holds it.
            std::lock_guard lock(mutex_);
            connected_ = false;
        }
        changed_.notify_all();
    }
}

void scripted_device::serve(int fd, uint16_t peer_port, int connection)
{
    for (;;) {
        // A copy, not a reference into script_: the actions run without the lock, and an add from
        // the test may move the vector's elements meanwhile.
        std::optional<device_step> step;
        {
            std::lock_guard lock(mutex_);
            // Looked at on each turn before reading, so several such steps in a row all run before
            // the next frame is read.
            if (next_step_ < script_.size() && !script_[next_step_].reads_frame_)
                step = script_[next_step_++];
        }
        uint8_t received_type = 0;
        if (!step) {
            uint8_t header[KR_HEADER_LENGTH];
            // A connection that ends here, between frames or inside a header, is recorded as no
            // failure; one that ends inside a payload is.
            int r = read_exact(fd, header, sizeof header);
            if (r <= 0)
                return;
            // The length field as it stands: a client never sets the no-payload bit.
            const kr_frame_header received = kr_decode_frame_header(header);
            size_t length = received.length;
            device_frame frame;
            frame.type = received.type;
            frame.payload.resize(length);
            frame.peer_port = peer_port;
            frame.connection = connection;
            if (length > 0 && read_exact(fd, frame.payload.data(), length) <= 0) {
                std::lock_guard lock(mutex_);
                failures_.push_back("frame of type " + std::to_string(frame.type) + " ended before its " +
                                    std::to_string(length) + " payload bytes");
                return;
            }
            received_type = frame.type;
            bool mismatch = false;
            {
                // The failure and the frame are recorded under one lock, so a test that sees the
                // frame in the list also sees its mismatch.
                std::lock_guard lock(mutex_);
                // The index runs on across connections, matching the position in frames().
                size_t index = frames_.size();
                if (next_step_ < script_.size()) {
                    // The step is used up even when the frame does not match; the next frame is
                    // compared with the step after it.
                    const device_step &expected = script_[next_step_++];
                    if (expected.matches(frame.type, frame.payload)) {
                        step = expected;
                    } else {
                        mismatch = true;
                        failures_.push_back("frame " + std::to_string(index) + ": expected " + expected.describe() +
                                            ", got type " + std::to_string(frame.type) + ", payload \"" +
                                            printable(frame.payload) + "\"");
                    }
                } else if (default_step_ && default_step_->matches(frame.type, frame.payload)) {
                    // The default step is not used up and goes on answering, until add gives the
                    // script new steps, which come first.
                    step = default_step_;
                } else {
                    mismatch = true;
                    failures_.push_back("frame " + std::to_string(index) + " after the end of the script: type " +
                                        std::to_string(frame.type) + ", payload \"" + printable(frame.payload) + "\"");
                }
                frames_.push_back(std::move(frame));
            }
            // Comes before the actions, so by the time the client has a reply its frame is already
            // in frames().
            changed_.notify_all();
            if (mismatch)
                return;
        }
        // step is set on each path that gets here, as mismatches and ended connections have
        // returned above.
        for (const auto &act : step->actions_) {
            switch (act.what) {
            case device_step::action::kind::send:
                send_all(fd, act.data);
                break;
            case device_step::action::kind::send_status:
                // A step that read a frame of type 5 replies with type 5; the login type stands in
                // when no frame was read.
                send_all(fd, device_frame_bytes(step->reads_frame_ ? received_type : KR_MSG_LOGIN, act.data));
                break;
            case device_step::action::kind::pause:
                if (!pause(act.pause))
                    return;
                break;
            // Returning makes run close the socket; actions listed after this one in the step are
            // not run.
            case device_step::action::kind::close:
                return;
            case device_step::action::kind::reset: {
                // No lingering: the close that follows sends RST.
                linger abort{1, 0};
                setsockopt(fd, SOL_SOCKET, SO_LINGER, &abort, sizeof abort);
                return;
            }
            }
        }
    }
}
