/*
 * Connects a reader session to a scripted device on a loopback address of its own. Tests script
 * replies with serve, run the reader, then compare the frames the device received.
 */
#include "reader_fixture.h"

#include "kr/connect.h"
#include "loopback.h"

namespace {
kr_timing reader_timing(int reply_wait_ms)
{
    kr_timing timing;
    timing.reply_wait_ms = reply_wait_ms;
    return timing;
}
} // namespace

reader_test::reader_test() : timing_(reader_timing(REPLY_WAIT_MS)), dev_(unique_loopback_addr())
{
    empty_batch();
    s_->fd = connect_to(dev_.addr(), KR_PORT);
}

void reader_test::serve(const std::string &request, const std::vector<std::string> &replies, int type)
{
    // All replies belong to this one request, in the order given.
    device_step step = device_step::expect_text(type, request);
    for (const auto &r : replies)
        step.status(r);
    dev_.add(step);
}

std::vector<std::string> reader_test::requests() const
{
    std::vector<std::string> out;
    for (const device_frame &f : dev_.frames())
        out.push_back(f.text());
    return out;
}

void reader_test::connect_to_device(const scripted_device &dev)
{
    // Closed first, because the next line overwrites the descriptor.
    kr_close(s_.get());
    s_->fd = connect_to(dev.addr(), dev.port());
}
