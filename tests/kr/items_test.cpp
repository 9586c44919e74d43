// The item list and text queries against a scripted device.
#include "kr/error.h"
#include "kr/items.h"
#include "kr/message.h"
#include "kr/text.h"
#include "kr_fixture.h"
#include "loopback.h"
#include "reader_fixture.h"
#include "scripted_device.h"

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <gtest/gtest.h>
#include <string>
#include <vector>

namespace {
// Drives kr_read_items and kr_get_text with replies scripted beforehand, and checks both what was
// sent and what landed in the caller's memory. A test puts its steps on the device first and then
// makes the call, since the reply has to be ready when the request arrives. kr_read_items asks for
// a line of names and then sends one request per name; kr_get_text is a single exchange. Tests
// with several connections build a device of their own for the fixture's session and close that
// session before judging the recorded frames.
class items_test : public reader_test {};

std::vector<std::string> field_texts(const kr_item &i) { return {i.name, i.it_08, i.it_10, i.it_11, i.it_13}; }

// The gap between it_07 and it_12 is where the text fields of field_texts lie. it_12 is read as
// hexadecimal, the others as decimal.
std::vector<int32_t> numbers(const kr_item &i)
{
    return {i.it_02, i.it_03, i.it_04, i.it_05, i.it_06, i.it_07, i.it_12};
}

TEST_F(items_test, NoNamesQueueNothingAndGiveZero)
{
    // Names end at the first newline. Were it taken for a blank, the last reply would give three
    // names: "after", "the" and "newline".
    for (const char *reply : {"", "   ", "\n", "  \n  after the newline"}) {
        SCOPED_TRACE(reply);
        scripted_device dev(unique_loopback_addr());
        connect_to_device(dev);
        dev.add(device_step::expect_exact(KR_MSG_LIST, bytes{0}).status(reply));
        kr_item items[2] = {};
        EXPECT_EQ(kr_read_items(session(), items, 2), 0);
        // No names is a result, not a failure, so the session stays open.
        EXPECT_GE(s_->fd, 0);
        // Closing first makes the list of frames final; a count taken earlier could miss a late
        // request.
        kr_close(session());
        EXPECT_TRUE(dev.wait_for_disconnect());
        EXPECT_EQ(dev.frames().size(), 1u) << "nothing sent after the name request";
        EXPECT_EQ(dev.failures(), std::vector<std::string>{});
    }
}

// The device answers only once it holds all three requests: a reader that waited for a reply
// before sending the next request would never get one.
TEST_F(items_test, ThreeNamesAmongBlanksAreAskedForInOneBatch)
{
    dev_.add(device_step::expect_exact(KR_MSG_LIST, bytes{0}).status("  alpha   beta    gamma  \n"));
    // The steps for alpha and beta have no reply. All three replies hang on gamma's step.
    dev_.add(device_step::expect_text(KR_MSG_LIST, "alpha"));
    dev_.add(device_step::expect_text(KR_MSG_LIST, "beta"));
    dev_.add(device_step::expect_text(KR_MSG_LIST, "gamma")
                 .status("alpha 1 2k 3K -4 5 6 abcdefg dropped j10 eleven 1F thirteen\n")
                 .status("beta 7\n")
                 .status("gamma 0 0 0 0 0 0 x y z w x1f t"));
    kr_item items[3] = {};
    // Values set beforehand show what a short reply leaves alone: beta's carries one number and
    // nothing else.
    kr_copy_text(items[1].it_11, "kept");
    kr_copy_text(items[1].it_13, "emptied");
    items[1].it_12 = 77;
    items[1].it_03 = 5;
    EXPECT_EQ(kr_read_items(session(), items, 3), 3);
    EXPECT_EQ(dev_.failures(), std::vector<std::string>{});
    // The name request is a single zero byte, which reads as an empty text.
    EXPECT_EQ(requests(), (std::vector<std::string>{"", "alpha", "beta", "gamma"}));

    // "abcdefg" is cut to five characters. The word after it, "dropped", is passed over and lands
    // in none of these fields.
    EXPECT_EQ(field_texts(items[0]), (std::vector<std::string>{"alpha", "abcde", "j10", "eleven", "thirteen"}));
    // A k or K multiplies by 1000, so 2k gives 2000, and 1F becomes 31.
    EXPECT_EQ(numbers(items[0]), (std::vector<int32_t>{1, 2000, 3000, -4, 5, 6, 0x1f}));
    // Fields the reply does not carry keep their values, but it_13.
    EXPECT_EQ(field_texts(items[1]), (std::vector<std::string>{"beta", "", "", "kept", ""}));
    EXPECT_EQ(numbers(items[1]), (std::vector<int32_t>{7, 5, 0, 0, 0, 0, 77}));
    EXPECT_EQ(items[2].it_12, 0) << "x1f: the x is the first character, nothing is skipped";
    EXPECT_STREQ(items[2].it_13, "t");
}

TEST_F(items_test, CapacityBoundsTheRequestsAndTheResultGivesTheCount)
{
    struct row {
        int capacity;
        std::vector<std::string> requests;
    };
    // Capacities of none, fewer than the three names, exactly three and more. The list starts with
    // the name request, which goes out even for capacity 0.
    const row rows[] = {
        {0, {""}},
        {2, {"", "a", "b"}},
        {3, {"", "a", "b", "c"}},
        {5, {"", "a", "b", "c"}},
    };
    for (const auto &r : rows) {
        SCOPED_TRACE(r.capacity);
        scripted_device dev(unique_loopback_addr());
        connect_to_device(dev);
        dev.add(device_step::expect_exact(KR_MSG_LIST, bytes{0}).status("a b c"));
        // All three names are scripted whatever the capacity, so a request too many would be
        // recorded and show up in the comparison below.
        for (const char *name : {"a", "b", "c"})
            dev.add(device_step::expect_text(KR_MSG_LIST, name).status(std::string(name) + " 1"));
        // One entry more than the call is told about. It holds the guard text and keeps the vector
        // from being empty at capacity 0.
        std::vector<kr_item> items(static_cast<size_t>(r.capacity) + 1);
        kr_copy_text(items[static_cast<size_t>(r.capacity)].name, "guard");
        // The result is the number of names on the device, not of entries filled: 3 even for
        // capacity 2, which tells a caller that its array was too small. A null array goes with
        // capacity 0.
        EXPECT_EQ(kr_read_items(session(), r.capacity == 0 ? nullptr : items.data(), r.capacity), 3);
        EXPECT_STREQ(items[static_cast<size_t>(r.capacity)].name, "guard") << "nothing past the capacity";
        for (int i = 0; i < std::min(r.capacity, 3); ++i)
            EXPECT_EQ(items[static_cast<size_t>(i)].it_02, 1);
        kr_close(session());
        EXPECT_TRUE(dev.wait_for_disconnect());
        std::vector<std::string> seen;
        for (const auto &f : dev.frames())
            seen.push_back(f.text());
        EXPECT_EQ(seen, r.requests);
        EXPECT_EQ(dev.failures(), std::vector<std::string>{});
    }
    kr_item one{};
    EXPECT_EQ(kr_read_items(session(), &one, -1), -1);
    EXPECT_EQ(kr_read_items(session(), nullptr, 1), -1);
}

TEST_F(items_test, LongNamesAreAskedForWhole)
{
    // The name field keeps 9 characters, but the request must carry all 40. Asking with the stored
    // name would not match the device's step.
    const std::string name(40, 'q');
    dev_.add(device_step::expect_exact(KR_MSG_LIST, bytes{0}).status(name));
    dev_.add(device_step::expect_text(KR_MSG_LIST, name).status(name + " 3"));
    kr_item item{};
    EXPECT_EQ(kr_read_items(session(), &item, 1), 1);
    EXPECT_EQ(std::string(item.name), name.substr(0, 9));
    EXPECT_EQ(item.it_02, 3);
    EXPECT_EQ(dev_.failures(), std::vector<std::string>{});
}

TEST_F(items_test, FailuresCloseTheSession)
{
    kr_item items[2] = {};
    {
        dev_.add(device_step::expect_exact(KR_MSG_LIST, bytes{0}).status("a b"));
        dev_.add(device_step::expect_text(KR_MSG_LIST, "a"));
        // Two requests are out when the device answers the first and closes, so the call fails
        // with one entry already filled.
        dev_.add(device_step::expect_text(KR_MSG_LIST, "b").status("a 5").close());
        EXPECT_EQ(kr_read_items(session(), items, 2), -1);
        EXPECT_EQ(s_->fd, -1);
        EXPECT_EQ(items[0].it_02, 5) << "entries read before the failure keep their values";
    }
    // The failed call left no descriptor behind, so this one stops at once with KR_ENOCONN.
    EXPECT_EQ(kr_read_items(session(), items, 2), -1);
    EXPECT_EQ(kr_get_error(), KR_ENOCONN);
    scripted_device dev(unique_loopback_addr());
    connect_to_device(dev);
    dev.add(device_step::expect_exact(KR_MSG_LIST, bytes{0}).close());
    EXPECT_EQ(kr_read_items(session(), items, 2), -1);
    EXPECT_EQ(s_->fd, -1);
}

TEST_F(items_test, TextRepliesAreHandedOverWhole)
{
    // The length is given because the constructor would otherwise stop at the zero and keep "one".
    // The 7 is 3 + 1 + 3.
    std::string with_zero("one\0two", 7);
    std::string longest(KR_MSGBUF_PAYLOAD, 'x');
    struct row {
        const char *what;
        std::string payload;
    };
    const row rows[] = {
        {"empty", ""},
        {"lines", "first line\nsecond \"quoted\" line\n"},
        {"a zero byte inside", with_zero},
        {"the longest reply", longest},
    };
    for (const auto &r : rows) {
        SCOPED_TRACE(r.what);
        dev_.add(
            device_step::expect_exact(KR_MSG_GET_TEXT, bytes{0}).status(bytes(r.payload.begin(), r.payload.end())));
        char buffer[KR_TEXT_SIZE];
        // Old text and a length of 99 make an output that was not written show up, above all for
        // the empty reply.
        kr_copy_text(buffer, "left over");
        size_t length = 99;
        EXPECT_EQ(kr_get_text(session(), buffer, sizeof buffer, &length), 0);
        EXPECT_EQ(length, r.payload.size());
        // Built from the length, as a plain C string would end at the inner zero.
        EXPECT_EQ(std::string(buffer, length), r.payload);
        EXPECT_EQ(buffer[length], '\0');
    }
    EXPECT_EQ(dev_.failures(), std::vector<std::string>{});
    EXPECT_GE(s_->fd, 0);
}

TEST_F(items_test, TextThatDoesNotFitIsRefusedWithTheSessionInStep)
{
    dev_.add(device_step::expect_exact(KR_MSG_GET_TEXT, bytes{0}).status("0123456789"));
    dev_.add(device_step::expect_exact(KR_MSG_GET_TEXT, bytes{0}).status("short"));
    // Ten characters need eleven bytes with the terminator, so this is one short.
    char small[10];
    kr_copy_text(small, "junk");
    EXPECT_EQ(kr_get_text(session(), small, sizeof small), -1);
    EXPECT_EQ(kr_get_error(), kr_system_error(EMSGSIZE));
    // A refused text leaves an empty string, neither the old content nor the first part of the
    // reply.
    EXPECT_STREQ(small, "");
    EXPECT_GE(s_->fd, 0);
    // The refused reply was read to its end. Otherwise this call would meet its remains instead of
    // "short".
    EXPECT_EQ(kr_get_text(session(), small, sizeof small), 0);
    EXPECT_STREQ(small, "short");
}

TEST_F(items_test, TextOnAClosedSessionSendsNothing)
{
    kr_close(session());
    char buffer[KR_TEXT_SIZE];
    kr_copy_text(buffer, "junk");
    EXPECT_EQ(kr_get_text(session(), buffer, sizeof buffer), -1);
    EXPECT_EQ(kr_get_error(), KR_ENOCONN);
    EXPECT_STREQ(buffer, "");
    EXPECT_TRUE(dev_.frames().empty());

    scripted_device dev(unique_loopback_addr());
    connect_to_device(dev);
    // Here the request does go out and the connection ends in place of a reply, which also leaves
    // the session closed.
    dev.add(device_step::expect_exact(KR_MSG_GET_TEXT, bytes{0}).close());
    EXPECT_EQ(kr_get_text(session(), buffer, sizeof buffer), -1);
    EXPECT_EQ(s_->fd, -1);
}
} // namespace
