// The device side of the command interface's framing, for the programs that play an access
// server (krsim, the download benchmark): each message is a 4-byte header (the marker, the type,
// the payload length in network order) and the payload.
#pragma once

#include <cstddef>
#include <cstdint>
#include <vector>

// Waits until fd is readable: 1 readable, 0 time-out, -1 error. A negative timeout waits for ever.
int wait_readable(int fd, int timeout_ms);

enum class read_result { done, closed, timed_out, failed };
// Exactly length bytes, each wait for more at most timeout_ms (negative: no limit).
read_result read_exact(int fd, void *buffer, size_t length, int timeout_ms);
// All bytes, however many sends it takes; false when the peer is gone.
bool write_all(int fd, const void *bytes, size_t length);

struct received_frame {
    uint8_t marker = 0;
    uint8_t type = 0;
    size_t length = 0;            // as the header gives it
    std::vector<uint8_t> payload; // length bytes once the frame was read whole
};

enum class frame_result {
    done,
    closed,     // the peer closed (or reset) the connection before a header
    timed_out,  // no header within the time-out
    failed,     // the connection failed
    bad_marker, // the header's first byte is not KR_MARKER; marker holds it
    oversized,  // the header asks for more than KR_MSGBUF_PAYLOAD bytes; length holds it
    cut,        // the connection ended or stalled inside the payload
};

// Reads one frame from fd, each wait for more bytes at most timeout_ms (negative: no limit).
// After bad_marker and oversized nothing of the payload has been read: the stream is lost.
frame_result read_device_frame(int fd, received_frame &frame, int timeout_ms);
// Writes one frame of the given type whole; false when the peer is gone or length does not fit.
bool write_device_frame(int fd, uint8_t type, const uint8_t *payload, size_t length);
// Writes one frame of the given type per payload, all in one write: the replies to one message
// reach the peer together, as a device sends them. false as for one frame.
bool write_device_frames(int fd, uint8_t type, const std::vector<std::vector<uint8_t>> &payloads);
