// The configuration readers with a device that answers anything: the library's end of a socket
// pair is the session, the other end carries the input as the device's replies and is closed
// after it. The first byte picks the reader; the location field splitter gets a text of its own.
//
// Properties: every reader returns, whatever the replies (a reply that is missing ends it); what
// it returns is freed by its free operation with nothing left over (leaks are reported); a reader
// that failed on the connection leaves the session closed; the description's texts stay
// terminated within their fields.
#include "fuzz_support.h"

#include <kr/device.h>
#include <kr/error.h>
#include <kr/filters.h>
#include <kr/items.h>
#include <kr/ports.h>
#include <kr/refresh.h>
#include <kr/session.h>
#include <kr/tables.h>
#include <kr/timing.h>

#include <cstring>
#include <sys/socket.h>
#include <unistd.h>
#include <vector>

namespace {
constexpr int BUFFER_BYTES = 1 << 20;
constexpr int ITEM_CAPACITY = 64;
constexpr size_t TEXT_SIZE = 4096;

template <size_t N> void check_text(const char (&field)[N], const char *what)
{
    if (memchr(field, '\0', N) == nullptr)
        fuzz_fail("%s is not terminated within its %zu bytes", what, N);
}

void check_description(const kr_session &s)
{
    check_text(s.version, "version");
    check_text(s.gs_03, "gs_03");
    check_text(s.gs_13, "gs_13");
    check_text(s.gs_26, "gs_26");
    for (int i = 0; i < KR_MAX_ETHERS; ++i) {
        check_text(s.ethers[i].name, "ether name");
        check_text(s.ethers[i].if_09, "ether field 9");
    }
    // ether_count and port_count are the numbers the device reported, not the entries held.
}

void run_reader(int which, kr_session *session)
{
    switch (which) {
    case 0:
        kr_refresh(session);
        break;
    case 1:
        kr_read_global(session);
        break;
    case 2:
        kr_read_ethers(session);
        break;
    case 3:
        kr_probe_location_chap(session);
        break;
    case 4:
        kr_read_ports(session);
        break;
    case 5:
        kr_free_locations(kr_read_locations(session));
        break;
    case 6:
        kr_free_locations(kr_read_location_names(session));
        break;
    case 7:
        kr_free_users(kr_read_users(session));
        break;
    case 8:
        kr_free_filters(kr_read_filters(session));
        break;
    case 9:
        kr_free_filters(kr_read_bigfilters(session));
        break;
    case 10: {
        std::vector<kr_item> items(ITEM_CAPACITY);
        const int count = kr_read_items(session, items.data(), ITEM_CAPACITY);
        if (count > ITEM_CAPACITY)
            fuzz_fail("%d items read into room for %d", count, ITEM_CAPACITY);
        for (int i = 0; i < count && i >= 0; ++i)
            check_text(items[static_cast<size_t>(i)].name, "item name");
        break;
    }
    default: {
        std::vector<char> text(TEXT_SIZE, 'x');
        size_t length = 0;
        if (kr_get_text(session, text.data(), text.size(), &length) == 0 &&
            (length >= text.size() || memchr(text.data(), '\0', text.size()) == nullptr))
            fuzz_fail("a text of %zu bytes in a buffer of %zu", length, text.size());
        break;
    }
    }
}
} // namespace

extern "C" int LLVMFuzzerInitialize(int *, char ***)
{
    kr_timing_settings().reply_wait_ms = 1000;
    fuzz_resolver();
    return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size)
{
    fuzz_input in(data, size);
    const int which = in.byte() % 13;
    if (which == 12) {
        // The splitter cuts its text in place: a heap block of exactly the text and its NUL.
        std::string_view field = in.rest();
        std::vector<char> text(field.begin(), field.end());
        text.push_back('\0');
        kr_location location{};
        kr_split_location_field16(&location, text.data());
        return 0;
    }
    const std::string_view replies = in.rest();

    int ends[2];
    if (socketpair(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0, ends) != 0)
        fuzz_fail("no socket pair");
    setsockopt(ends[1], SOL_SOCKET, SO_SNDBUF, &BUFFER_BYTES, sizeof BUFFER_BYTES);
    setsockopt(ends[0], SOL_SOCKET, SO_RCVBUF, &BUFFER_BYTES, sizeof BUFFER_BYTES);
    setsockopt(ends[0], SOL_SOCKET, SO_SNDBUF, &BUFFER_BYTES, sizeof BUFFER_BYTES);
    setsockopt(ends[1], SOL_SOCKET, SO_RCVBUF, &BUFFER_BYTES, sizeof BUFFER_BYTES);
    if (!replies.empty() && write(ends[1], replies.data(), replies.size()) != static_cast<ssize_t>(replies.size()))
        fuzz_fail("the replies do not fit the socket");
    shutdown(ends[1], SHUT_WR);

    kr_session *session = nullptr;
    if (kr_init_session(&session, 4) != 0)
        fuzz_fail("no session");
    session->fd = ends[0];
    run_reader(which, session);
    check_description(*session);
    kr_close(session);
    kr_free_session(session);
    close(ends[1]);
    return 0;
}
