// krsim's frame handling: its device serves one connection whose peer sends the input, then
// closes. The first byte picks the device's faults (refused login or sync, refused rules, a
// connection closed after a few messages, stop at the first outcome).
//
// Properties: every reply a frame that libkr can read; every filter table the
// device installs survives the profile's format (written as JSON, read back the same); the
// installed filters stay within the device's bound.
#include "fuzz_support.h"

#include "device.h"
#include "profile.h"

#include <kr/frame.h>
#include <kr/message.h>

#include <arpa/inet.h>
#include <fcntl.h>
#include <sys/socket.h>
#include <unistd.h>

namespace {
constexpr int BUFFER_BYTES = 1 << 20;
constexpr char PASSWORD[] = "fuzz-pw-0123456";

void check_table(const filter_table &installed)
{
    if (installed.size() > KRSIM_MAX_FILTERS)
        fuzz_fail("%zu filters installed", installed.size());
    filter_table back;
    std::string error;
    if (!filters_from_json(filters_to_json(installed), back, error))
        fuzz_fail("installed filters the profile cannot read: %s", error.c_str());
    if (back != installed)
        fuzz_fail("installed filters that read back differently from the profile");
}

// Every reply a whole frame that libkr can read: the marker, a length its buffer holds, that many
// bytes. (Status replies, and the data replies of the queries krsim answers.)
void check_replies(int fd)
{
    uint8_t header[KR_HEADER_LENGTH];
    while (recv(fd, header, sizeof header, MSG_DONTWAIT | MSG_WAITALL) == static_cast<ssize_t>(sizeof header)) {
        const kr_frame_header reply = kr_decode_frame_header(header);
        const size_t length = reply.length;
        uint8_t payload[KR_MSGBUF_PAYLOAD];
        if (reply.marker != KR_MARKER || length > sizeof payload ||
            (length > 0 && recv(fd, payload, length, MSG_DONTWAIT | MSG_WAITALL) != static_cast<ssize_t>(length)))
            fuzz_fail("a reply frame that libkr cannot read (marker 0x%02x, length %zu)", reply.marker, length);
    }
}
} // namespace

extern "C" int LLVMFuzzerInitialize(int *, char ***)
{
    // The device prints a line for every message: not wanted in a fuzz run.
    int null = open("/dev/null", O_WRONLY);
    dup2(null, STDOUT_FILENO);
    close(null);
    return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size)
{
    fuzz_input in(data, size);
    const uint8_t how = in.byte();
    const std::string_view frames = in.rest();

    device_config config;
    config.password.assign(PASSWORD, sizeof PASSWORD - 1);
    config.refuse_login = (how & 1) != 0;
    config.refuse_sync = (how & 2) != 0;
    if (how & 4)
        config.refuse_rules = {rule_fault{1, false, false}, rule_fault{3, true, false}};
    config.close_after = how >> 5; // 0 to 7 messages
    config.timeout_ms = 1000;
    const bool stop_at_outcome = (how & 8) != 0;

    int ends[2];
    if (socketpair(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0, ends) != 0)
        fuzz_fail("no socket pair");
    setsockopt(ends[0], SOL_SOCKET, SO_SNDBUF, &BUFFER_BYTES, sizeof BUFFER_BYTES);
    setsockopt(ends[1], SOL_SOCKET, SO_RCVBUF, &BUFFER_BYTES, sizeof BUFFER_BYTES);
    setsockopt(ends[1], SOL_SOCKET, SO_SNDBUF, &BUFFER_BYTES, sizeof BUFFER_BYTES);
    if (!frames.empty() && write(ends[1], frames.data(), frames.size()) != static_cast<ssize_t>(frames.size()))
        fuzz_fail("the frames do not fit the socket");
    shutdown(ends[1], SHUT_WR);

    device dev(std::move(config), filter_table{}, check_table);
    sockaddr_in peer{};
    peer.sin_family = AF_INET;
    peer.sin_addr.s_addr = htonl(0x7f000001);
    session_result result = dev.serve(ends[0], peer, 0, stop_at_outcome); // closes its end
    const filter_table installed = dev.installed();
    check_table(installed);
    if (result.end == session_end::synced && installed.count(result.filter) == 0)
        fuzz_fail("a filter synchronised but not installed");
    check_replies(ends[1]);
    close(ends[1]);
    return 0;
}
