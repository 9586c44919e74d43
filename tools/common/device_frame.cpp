/*
 * Reads and writes whole frames on a stream socket, where one recv or send may move only part of
 * the bytes. Reading goes from wait_readable through read_exact, once for the header and once for
 * the payload. Writing builds header and payload in memory first and hands them to write_all. No
 * state is kept between calls, so after a failed read or write the position in the stream is the
 * caller's concern.
 */
#include "device_frame.h"

#include <kr/frame.h>
#include <kr/message.h>

#include <cerrno>
#include <cstring>
#include <poll.h>
#include <sys/socket.h>

int wait_readable(int fd, int timeout_ms)
{
    for (;;) {
        pollfd p{fd, POLLIN, 0};
        int n = poll(&p, 1, timeout_ms);
        // A signal does not end the wait; it starts again with the full time-out.
        if (n < 0 && errno == EINTR)
            continue;
        if (n < 0)
            return -1;
        // A hang-up or socket error also counts as readable here; the recv that follows tells
        // which it is.
        return n == 0 ? 0 : 1;
    }
}

read_result read_exact(int fd, void *buffer, size_t length, int timeout_ms)
{
    auto *out = static_cast<unsigned char *>(buffer);
    size_t have = 0;
    // A length of 0 is done at once, without touching fd. Bytes taken before a time-out or a
    // failure are not put back.
    while (have < length) {
        int ready = wait_readable(fd, timeout_ms);
        if (ready == 0)
            return read_result::timed_out;
        if (ready < 0)
            return read_result::failed;
        ssize_t n = recv(fd, out + have, length - have, 0);
        if (n < 0 && errno == EINTR)
            continue;
        if (n < 0)
            return errno == ECONNRESET ? read_result::closed : read_result::failed;
        if (n == 0)
            return read_result::closed;
        have += static_cast<size_t>(n);
    }
    return read_result::done;
}

bool write_all(int fd, const void *bytes, size_t length)
{
    const auto *data = static_cast<const unsigned char *>(bytes);
    size_t sent = 0;
    while (sent < length) {
        // Without MSG_NOSIGNAL a peer that has gone would raise SIGPIPE, which ends the program by
        // default, instead of making send fail.
        ssize_t n = send(fd, data + sent, length - sent, MSG_NOSIGNAL);
        if (n < 0 && errno == EINTR)
            continue;
        if (n <= 0)
            return false;
        sent += static_cast<size_t>(n);
    }
    return true;
}

frame_result read_device_frame(int fd, received_frame &frame, int timeout_ms)
{
    uint8_t header[KR_HEADER_LENGTH];
    switch (read_exact(fd, header, sizeof header, timeout_ms)) {
    case read_result::done:
        break;
    case read_result::closed:
        return frame_result::closed;
    case read_result::timed_out:
        return frame_result::timed_out;
    case read_result::failed:
        return frame_result::failed;
    }
    const kr_frame_header received = kr_decode_frame_header(header);
    // Filled in before the checks, so the caller can report the bad marker or length.
    frame.marker = received.marker;
    frame.type = received.type;
    frame.length = received.length;
    frame.payload.clear();
    if (frame.marker != KR_MARKER)
        return frame_result::bad_marker;
    if (frame.length > KR_MSGBUF_PAYLOAD)
        return frame_result::oversized;
    // After a cut the payload still has its full size, with zeros where no bytes arrived.
    frame.payload.resize(frame.length);
    if (frame.length > 0 && read_exact(fd, frame.payload.data(), frame.length, timeout_ms) != read_result::done)
        return frame_result::cut;
    return frame_result::done;
}

bool write_device_frame(int fd, uint8_t type, const uint8_t *payload, size_t length)
{
    if (length > KR_MSGBUF_PAYLOAD)
        return false;
    // Header and payload in one send: a reply is one segment on the wire, as a device sends it.
    uint8_t frame[KR_HEADER_LENGTH + KR_MSGBUF_PAYLOAD];
    kr_encode_frame_header(frame, type, static_cast<uint16_t>(length));
    if (length > 0)
        memcpy(frame + KR_HEADER_LENGTH, payload, length);
    return write_all(fd, frame, KR_HEADER_LENGTH + length);
}

bool write_device_frames(int fd, uint8_t type, const std::vector<std::vector<uint8_t>> &payloads)
{
    // Nothing is sent until every payload has passed the size check, so one oversized payload
    // holds back all of them. An empty list sends nothing and succeeds.
    std::vector<uint8_t> frames;
    for (const std::vector<uint8_t> &payload : payloads) {
        if (payload.size() > KR_MSGBUF_PAYLOAD)
            return false;
        uint8_t header[KR_HEADER_LENGTH];
        kr_encode_frame_header(header, type, static_cast<uint16_t>(payload.size()));
        frames.insert(frames.end(), header, header + sizeof header);
        frames.insert(frames.end(), payload.begin(), payload.end());
    }
    return write_all(fd, frames.data(), frames.size());
}
