// The fixture of the libkr reader tests (filters, tables, items): a session connected to a
// scripted device on a loopback address of its own, with a short reply wait and an empty batch.
//
//     class filters_test : public reader_test {};
//     TEST_F(filters_test, ...)
//     {
//         serve("bigfilt", {"bigfilt 1 79 0\n", "a 0 0\n"});
//         kr_filter *list = kr_read_filters(session());
//         EXPECT_EQ(requests(), std::vector<std::string>{"bigfilt"});
//     }
#pragma once

#include "kr/message.h"
#include "kr/session.h"
#include "kr_fixture.h"
#include "scripted_device.h"

#include <gtest/gtest.h>
#include <string>
#include <vector>

class reader_test : public ::testing::Test {
  protected:
    // Long enough for a loaded machine, short enough that a missing reply fails the test quickly.
    static constexpr int REPLY_WAIT_MS = 5000;

    reader_test();

    // The device answers the request (a text message of that type) with these status replies.
    void serve(const std::string &request, const std::vector<std::string> &replies, int type = KR_MSG_TABLE);
    // The texts of the frames the device has received, in order.
    std::vector<std::string> requests() const;
    // Closes the session and connects it to dev instead.
    void connect_to_device(const scripted_device &dev);
    kr_session *session() { return s_.get(); }

    timing_override timing_;
    scripted_device dev_;
    kr::session_owner s_;
};
