// The paged listing and the location and user readers against a scripted device; the field 16
// split and the list operations on their own.
#include "kr/device.h"
#include "kr/error.h"
#include "kr/message.h"
#include "kr/tables.h"
#include "kr_fixture.h"
#include "loopback.h"
#include "reader_fixture.h"
#include "scripted_device.h"

#include <cerrno>
#include <climits>
#include <cstring>
#include <functional>
#include <gtest/gtest.h>
#include <string>
#include <vector>

namespace {
// Collects the nodes by following next, in list order; a null list gives an empty vector. The
// pointers are borrowed, so they are good only while the owner of the list lives and the node has
// not been removed.
template <typename T> std::vector<T *> entries(T *list)
{
    std::vector<T *> out;
    for (; list != nullptr; list = list->next)
        out.push_back(list);
    return out;
}

// Copies each name out of its node, so the result stays usable after the list is freed and a
// mismatch prints as plain strings.
template <typename T> std::vector<std::string> names(T *list)
{
    std::vector<std::string> out;
    for (T *e : entries(list))
        out.push_back(e->name);
    return out;
}

// Owns the list a reader returned and frees it when the scope ends, also when an ASSERT leaves the
// test early. A null head is usual here, since failed and empty reads give one. Don't copy it: two
// owners would free the same nodes.
struct location_list {
    kr_location *head = nullptr;
    ~location_list() { kr_free_locations(head); }
};

// The same ownership for a list of users, which has its own free function.
struct user_list {
    kr_user *head = nullptr;
    ~user_list() { kr_free_users(head); }
};

// A connected session and a device that serves tables from scripted pages.
class tables_test : public reader_test {
  protected:
    // The device answers the request for keyword with header and then the entries of the first
    // page; each further page is asked for with the count of entries before it.
    void serve_table(const std::string &keyword, const std::string &header,
                     const std::vector<std::vector<std::string>> &pages)
    {
        // Entries in the pages before the current one. For the pages {a, b} and {c} the requests
        // are "bigfilt" and then "bigfilt 2".
        size_t count = 0;
        for (size_t i = 0; i < pages.size(); ++i) {
            std::string request = i == 0 ? keyword : keyword + " " + std::to_string(count);
            device_step step = device_step::expect_text(KR_MSG_TABLE, request);
            // Only the first answer opens with the header; a later page starts straight with its
            // first entry.
            if (i == 0)
                step.status(header);
            for (const std::string &line : pages[i])
                step.status(line);
            dev_.add(step);
            // Added after the request text is built, because a request counts the entries already
            // read and not those it asks for.
            count += pages[i].size();
        }
    }
    void serve_locations(const std::vector<std::string> &lines)
    {
        // The second number is the page size, and 0 puts all entries in one page, so one step is
        // enough: three lines give the header "location 3 0" and no further request.
        serve_table("location", "location " + std::to_string(lines.size()) + " 0", {lines});
    }
    void serve_users(const std::vector<std::string> &lines)
    {
        // Users are listed under the keyword "passwd", again as a single page.
        serve_table("passwd", "passwd " + std::to_string(lines.size()) + " 0", {lines});
    }
};

TEST_F(tables_test, pages_are_asked_for_by_the_count_read_so_far)
{
    // In the header "location 5 2" the total is 5 and the page size 2: after two entries the
    // reader asks for "location 2", after four for "location 4", and the fifth ends the listing.
    // When the count reaches the total at a page's end, as in 4 by 4, no request follows. A page
    // size above the total also takes one request.
    struct paging_case {
        int total, page;
        std::vector<size_t> pages; // entries the device sends per request
        std::vector<std::string> requests;
    } cases[] = {
        {5, 2, {2, 2, 1}, {"location", "location 2", "location 4"}},
        {3, 0, {3}, {"location"}},
        {3, 5, {3}, {"location"}},
        {4, 4, {4}, {"location"}},
        {4, 1, {1, 1, 1, 1}, {"location", "location 1", "location 2", "location 3"}},
        // A negative page size is read as one page of all the announced entries.
        {2, -1, {2}, {"location"}},
    };
    for (const paging_case &c : cases) {
        SCOPED_TRACE("total " + std::to_string(c.total) + " page " + std::to_string(c.page));
        // Each case has its own device and connection, so the frames compared below are those of
        // this case alone.
        scripted_device dev(unique_loopback_addr());
        connect_to_device(dev);
        std::vector<std::vector<std::string>> pages;
        std::vector<std::string> expected;
        int n = 0;
        for (size_t size : c.pages) {
            std::vector<std::string> page;
            // The number n runs on across the pages. The names loc0, loc1 and so on therefore
            // arrive already in sorted order, and the sorted result can be compared with the order
            // of sending.
            for (size_t i = 0; i < size; ++i, ++n) {
                std::string name = "loc" + std::to_string(n);
                page.push_back(name + " x y " + std::to_string(n));
                expected.push_back(name);
            }
            pages.push_back(page);
        }
        for (size_t i = 0; i < pages.size(); ++i) {
            device_step step = device_step::expect_text(KR_MSG_TABLE, c.requests[i]);
            // The header carries the case's own page size, which serve_table can't vary for a
            // given set of pages unless the header is written out by hand; here it is the value
            // under test.
            if (i == 0)
                step.status("location " + std::to_string(c.total) + " " + std::to_string(c.page));
            for (const std::string &line : pages[i])
                step.status(line);
            dev.add(step);
        }
        location_list list{kr_read_locations(session())};
        EXPECT_EQ(names(list.head), expected);
        EXPECT_EQ(kr_get_error(), KR_OK);
        EXPECT_GE(s_->fd, 0) << "the session stays open";
        EXPECT_EQ(dev.failures(), std::vector<std::string>{});
        std::vector<std::string> seen;
        for (const device_frame &f : dev.frames()) {
            seen.push_back(f.text());
            // The payload is one byte longer than its text: "location 2" has 10 characters and
            // goes out as 11 bytes.
            EXPECT_EQ(f.payload.size(), f.text().size() + 1) << "each request carries its zero byte";
        }
        EXPECT_EQ(seen, c.requests);
        // Closes this case's connection before the next turn connects to another device.
        kr_close(session());
    }
}

TEST_F(tables_test, kr_list_table_gives_the_count_of_entries)
{
    // Three entries in pages of two, so the listing has to cross a page boundary to reach the
    // count of 3.
    serve_table("bigfilt", "bigfilt 3 2", {{"a", "b"}, {"c"}});
    std::vector<std::string> seen;
    // The lambda captures nothing, so it can convert to a plain function pointer; the vector
    // travels through the context argument instead. The entry is the range from text up to, but
    // not including, end, and is copied during the call.
    auto collect = [](void *context, const char *text, const char *end) {
        static_cast<std::vector<std::string> *>(context)->emplace_back(text, end);
        return 0;
    };
    EXPECT_EQ(kr_list_table(session(), "bigfilt", collect, &seen), 3);
    EXPECT_EQ(seen, (std::vector<std::string>{"a", "b", "c"}));
    EXPECT_EQ(requests(), (std::vector<std::string>{"bigfilt", "bigfilt 2"}));

    // One character over the longest keyword allowed. The call fails before it sends, so the
    // device's frame count stays at the two requests of the first listing.
    std::string long_keyword(KR_TABLE_KEYWORD_MAX + 1, 'k');
    EXPECT_EQ(kr_list_table(session(), long_keyword.c_str(), collect, &seen), -1);
    EXPECT_EQ(dev_.frames().size(), 2u) << "nothing is sent for a keyword that could not be matched";
}

TEST_F(tables_test, a_header_of_another_table_or_no_entries_gives_none_and_no_further_request)
{
    // The keyword must match as a whole and in case: "locations" and "Location" are both refused,
    // and so is a header without a keyword. A total of zero, or none at all, is an empty table and
    // no error, while a negative total is a protocol error. The list is null in all of these, so
    // only the error code tells them apart.
    struct header_case {
        const char *header;
        int error;
    } cases[] = {
        {"location 0 0", KR_OK},
        {"location 0 2", KR_OK},
        {"location", KR_OK}, // no total: the preset 0
        {"location -2 0", kr_system_error(EPROTO)},
        {"passwd 3 0", kr_system_error(EPROTO)},
        {"locations 3 0", kr_system_error(EPROTO)},
        {"Location 3 0", kr_system_error(EPROTO)},
        {"", kr_system_error(EPROTO)},
        {" 3 0", kr_system_error(EPROTO)},
    };
    for (const header_case &c : cases) {
        SCOPED_TRACE(c.header);
        // An entry follows that the reader must not read: it would need another request.
        dev_.add(device_step::expect_text(KR_MSG_TABLE, "location").status(c.header).status("stray 1 2"));
        // The device keeps the frames of all the cases, so the requests of one case are counted
        // from here.
        size_t before = dev_.frames().size();
        location_list list{kr_read_locations(session())};
        EXPECT_EQ(list.head, nullptr);
        EXPECT_EQ(kr_get_error(), c.error);
        EXPECT_GE(s_->fd, 0) << "the session stays open";
        // The device may record the request a little later than the reader returns, so the test
        // waits for it before it compares the exact count.
        ASSERT_TRUE(dev_.wait_for_frames(before + 1));
        EXPECT_EQ(dev_.frames().size(), before + 1);
        // Read the stray entry here so that the next case starts in step.
        ASSERT_EQ(kr_read_msg(session(), kr_msgbuf()), 0);
    }
    EXPECT_EQ(dev_.failures(), std::vector<std::string>{});
}

TEST_F(tables_test, a_total_beyond_the_bound_closes_the_session)
{
    // Unlike a header of the wrong table, which leaves the session open, a total this large ends
    // the connection: the error is EMSGSIZE and fd is -1 afterwards.
    dev_.add(device_step::expect_text(KR_MSG_TABLE, "passwd").status("passwd 100001 0"));
    user_list list{kr_read_users(session())};
    EXPECT_EQ(list.head, nullptr);
    EXPECT_EQ(kr_get_error(), kr_system_error(EMSGSIZE));
    EXPECT_EQ(s_->fd, -1);
}

TEST_F(tables_test, a_connection_that_closes_between_or_within_pages_gives_none_and_closes_the_session)
{
    for (bool within : {false, true}) {
        SCOPED_TRACE(within ? "within a page" : "between pages");
        scripted_device dev(unique_loopback_addr());
        connect_to_device(dev);
        if (within) {
            dev.add(device_step::expect_text(KR_MSG_TABLE, "location").status("location 3 0").status("a").close());
        } else {
            dev.add(device_step::expect_text(KR_MSG_TABLE, "location").status("location 4 2").status("a").status("b"));
            dev.add(device_step::expect_text(KR_MSG_TABLE, "location 2").close());
        }
        location_list list{kr_read_locations(session())};
        EXPECT_EQ(list.head, nullptr);
        EXPECT_EQ(s_->fd, -1);
        EXPECT_EQ(kr_get_error(), KR_ECLOSED);
        EXPECT_EQ(dev.failures(), std::vector<std::string>{});
    }
    // The header never comes.
    scripted_device dev(unique_loopback_addr());
    connect_to_device(dev);
    dev.add(device_step::expect_text(KR_MSG_TABLE, "passwd").close());
    user_list list{kr_read_users(session())};
    EXPECT_EQ(list.head, nullptr);
    EXPECT_EQ(s_->fd, -1);
}

TEST_F(tables_test, counting_readers_tell_an_empty_table_from_a_failure)
{
    struct row {
        const char *what;
        device_step step;
        int result;
        int error;
    };
    const auto table = [](const std::string &request) { return device_step::expect_text(KR_MSG_TABLE, request); };
    const row rows[] = {
        {"two entries", table("passwd").status("passwd 2 0").status("b USER").status("a USER"), 2, 0},
        {"empty", table("passwd").status("passwd 0 0"), 0, 0},
        {"another table", table("passwd").status("location 1 0"), -1, kr_system_error(EPROTO)},
        {"closed", table("passwd").close(), -1, KR_ECLOSED},
        {"no reply", table("passwd"), -1, KR_ETIMEDOUT},
    };
    kr_timing quick;
    quick.reply_wait_ms = 200;
    timing_override wait(quick);
    for (const auto &r : rows) {
        SCOPED_TRACE(r.what);
        scripted_device dev(unique_loopback_addr());
        connect_to_device(dev);
        dev.add(r.step);
        kr_user *read = reinterpret_cast<kr_user *>(1);
        EXPECT_EQ(kr_get_users(session(), &read), r.result);
        user_list list{read};
        EXPECT_EQ(entries(read).size(), static_cast<size_t>(r.result < 0 ? 0 : r.result));
        EXPECT_EQ(kr_get_error(), r.error);
        EXPECT_EQ(dev.failures(), std::vector<std::string>{});
    }
    // The location readers share the outcome rule.
    connect_to_device(dev_);
    serve_locations({"b", "a"});
    kr_location *locations = nullptr;
    EXPECT_EQ(kr_get_locations(session(), &locations), 2);
    location_list owned{locations};
    EXPECT_EQ(names(locations), (std::vector<std::string>{"a", "b"}));
    serve_table("location", "location 0 0", {{}});
    kr_location *names_only = reinterpret_cast<kr_location *>(1);
    EXPECT_EQ(kr_get_location_names(session(), &names_only), 0);
    EXPECT_EQ(names_only, nullptr);
    kr_close(session());
    EXPECT_EQ(kr_get_location_names(session(), &names_only), -1);
    EXPECT_EQ(kr_get_error(), KR_ENOCONN);
}

TEST_F(tables_test, a_session_without_connection_gives_none_at_once)
{
    kr_close(session());
    // All three readers are called on the closed session; the frame count at the end shows that
    // none of them sent a request.
    location_list a{kr_read_locations(session())};
    EXPECT_EQ(a.head, nullptr);
    EXPECT_EQ(kr_get_error(), KR_ENOCONN);
    location_list b{kr_read_location_names(session())};
    user_list c{kr_read_users(session())};
    EXPECT_EQ(b.head, nullptr);
    EXPECT_EQ(c.head, nullptr);
    EXPECT_EQ(dev_.frames().size(), 0u);
}

TEST_F(tables_test, lists_are_sorted_by_name_and_the_entry_read_last_comes_first)
{
    // lo_04 numbers the replies in the order they were read.
    serve_table(
        "location", "location 9 4",
        {{"b x y 1", "a x y 2", "b x y 3", "m x y 4"}, {"c x y 5", "ab x y 6", "b x y 7", "B x y 8"}, {"a x y 9"}});
    location_list list{kr_read_locations(session())};
    std::vector<std::string> order;
    for (kr_location *l : entries(list.head))
        order.push_back(std::string(l->name) + "/" + std::to_string(l->lo_04));
    // Names compare by byte value, so "B" comes before "a", and "a" before its extension "ab".
    // Equal names stand in reverse order of reading, across pages too: b was read as 1, 3 and 7
    // and comes out as 7, 3, 1, and the a of the last page comes before the a of the first.
    EXPECT_EQ(order, (std::vector<std::string>{"B/8", "a/9", "a/2", "ab/6", "b/7", "b/3", "b/1", "c/5", "m/4"}));

    // The two bobs differ only in kind, and the one read last still comes first: the kind takes no
    // part in the sorting.
    serve_users({"bob USER", "alice USER", "bob IPBACK"});
    user_list users{kr_read_users(session())};
    std::vector<std::string> kinds;
    for (kr_user *u : entries(users.head))
        kinds.push_back(std::string(u->name) + "/" + std::to_string(u->user_kind));
    EXPECT_EQ(kinds, (std::vector<std::string>{"alice/2", "bob/17", "bob/2"}));
}

TEST_F(tables_test, a_location_reply_fills_every_field_in_order)
{
    // The literal is broken before "four" because a hex escape takes in every hex digit that
    // follows it: \x02 directly before the f would be read as \x2f. The quoted sixteenth field is
    // a single field in the reply and becomes part_1 to part_4.
    serve_locations({"north 10.0.0.1 255.0.0.0 4 5 6 7 8 \"dial 555 0100\" 10 1f \"net a\" \"net b\" word14 "
                     "\"the fifteenth\" \"1\x02one&two\x02three\x02"
                     "four\x02\" 1ff 18 word19 word20"});
    location_list list{kr_read_locations(session())};
    ASSERT_NE(list.head, nullptr);
    const kr_location &l = *list.head;
    EXPECT_STREQ(l.name, "north");
    EXPECT_STREQ(l.lo_02, "10.0.0.1");
    EXPECT_STREQ(l.lo_03, "255.0.0.0");
    EXPECT_EQ(l.lo_04, 4);
    EXPECT_EQ(l.lo_05, 5);
    EXPECT_EQ(l.lo_06, 6);
    EXPECT_EQ(l.lo_07, 7);
    EXPECT_EQ(l.lo_08, 8);
    EXPECT_STREQ(l.lo_09, "dial 555 0100");
    EXPECT_EQ(l.lo_10, 10);
    // Number fields differ in base: field 10 is decimal, so "10" is ten, while fields 11 and 17
    // are hexadecimal, so "1f" is 31 and "1ff" is 511.
    EXPECT_EQ(l.lo_11, 0x1f);
    EXPECT_STREQ(l.lo_12, "net a");
    EXPECT_STREQ(l.lo_13, "net b");
    EXPECT_STREQ(l.lo_14, "word14");
    EXPECT_STREQ(l.lo_15, "the fifteenth");
    EXPECT_STREQ(l.part_1, "one");
    EXPECT_STREQ(l.part_2, "two");
    EXPECT_STREQ(l.part_3, "three");
    EXPECT_STREQ(l.part_4, "four");
    EXPECT_EQ(l.lo_17, 0x1ff);
    EXPECT_EQ(l.lo_18, 18);
    EXPECT_STREQ(l.lo_19, "word19");
    EXPECT_STREQ(l.lo_20, "word20");
    // Derived from field 6, not read from the reply: 6 minutes are 360 seconds.
    EXPECT_EQ(l.lo_06_seconds, 360) << "caps clear: minutes";
    EXPECT_EQ(l.next, nullptr);
    EXPECT_EQ(kr_caps_test(session(), KR_CAP_B06), 0u) << "only the name reader marks field 16";
}

TEST_F(tables_test, outside_bytes_never_reach_past_a_field)
{
    // Longer than each word field it is put in, as the quoted text is for each quoted field, so
    // every one of those has to be cut.
    const std::string long_word(100, 'n');
    const std::string long_quoted = "\"" + std::string(300, 'q') + "\"";
    std::string binary = "bin\xff\x01 a";
    // Appended as a single character, since a zero byte inside a string literal would end the text
    // there and "hidden" would never be sent.
    binary += '\0';
    binary += "hidden 1 2 3";
    // The 2048-byte maximum of a reply, with no terminator: one word.
    const std::string full(KR_MSGBUF_PAYLOAD, 'z');
    serve_locations({long_word + " " + long_word + " x 1 2 3 4 5 " + long_quoted + " 6 7 " + long_quoted + " " +
                         long_quoted + " " + long_word + " " + long_quoted + " \"1\x02" + std::string(45, 'p') + "&" +
                         std::string(45, 'r') + "\x02" + std::string(20, 's') + "\x02t\x02\"",
                     binary, "nl 1.2.3.4\n5.6.7.8 9", full, ""});
    location_list list{kr_read_locations(session())};
    std::vector<kr_location *> all = entries(list.head);
    // All five replies count as entries, the empty one included: it becomes a location with an
    // empty name and sorts first.
    ASSERT_EQ(all.size(), 5u) << kr_strerror() << " " << ::testing::PrintToString(dev_.failures());
    // Sorted: "", "bin\xff...", "nl", "nnn...", "zzz..."
    EXPECT_STREQ(all[0]->name, "");
    // Bytes outside printable ASCII are kept in the name as they came; only the space ends the
    // word.
    EXPECT_STREQ(all[1]->name, "bin\xff\x01");
    EXPECT_STREQ(all[1]->lo_02, "a");
    EXPECT_STREQ(all[1]->lo_03, "") << "a zero byte ends the reply";
    EXPECT_STREQ(all[2]->name, "nl");
    EXPECT_STREQ(all[2]->lo_02, "1.2.3.4");
    EXPECT_STREQ(all[2]->lo_03, "") << "a newline ends the line";
    const kr_location &cut = *all[3];
    // A value that is too long is cut so that its zero byte still fits, here 15 of 100 characters.
    // The rest of the word is skipped and not taken as the next field: otherwise the fields after
    // it would shift, and field 9 would not hold its q characters.
    EXPECT_EQ(std::string(cut.name), std::string(15, 'n'));
    EXPECT_EQ(std::string(cut.lo_02), std::string(19, 'n'));
    EXPECT_EQ(std::string(cut.lo_09), std::string(255, 'q'));
    EXPECT_EQ(std::string(cut.lo_12), std::string(17, 'q'));
    EXPECT_EQ(std::string(cut.lo_14), std::string(19, 'n'));
    EXPECT_EQ(std::string(cut.lo_15), std::string(255, 'q'));
    // The parts of field 16 are cut one by one: 45 characters become 39 in the first two, while
    // the shorter third and fourth arrive whole and in their own places.
    EXPECT_EQ(std::string(cut.part_1), std::string(39, 'p'));
    EXPECT_EQ(std::string(cut.part_2), std::string(39, 'r'));
    EXPECT_EQ(std::string(cut.part_3), std::string(20, 's'));
    EXPECT_STREQ(cut.part_4, "t");
    EXPECT_EQ(std::string(all[4]->name), std::string(15, 'z'));
}

TEST_F(tables_test, field16_parts)
{
    // The text is a number, then parts that are each closed by \x02, with "&" dividing the first
    // section into parts 1 and 2. Only the number 1 (also written "01") is split; another number,
    // or none, returns 0 and touches nothing. Just the first "&" divides, so "x&y&v" gives "x" and
    // "y&v", and without one part 2 becomes empty. Text after the fourth closing byte is ignored.
    struct split_case {
        std::string text;
        int result;
        const char *parts[4]; // null: the part keeps its preset "old"
    } cases[] = {
        {"1\x02x&y\x02z\x02w\x02", 0, {"x", "y", "z", "w"}},
        {"1\x02x&y\x02z\x02w\x02ignored", 0, {"x", "y", "z", "w"}},
        {"1\x02x\x02z\x02w\x02", 0, {"x", "", "z", "w"}},
        {"1\x02x&y&v\x02z\x02w\x02", 0, {"x", "y&v", "z", "w"}},
        {"1\x02&\x02\x02\x02", 0, {"", "", "", ""}},
        {"01\x02x\x02z\x02w\x02", 0, {"x", "", "z", "w"}},
        {"2\x02x&y\x02z\x02w\x02", 0, {nullptr, nullptr, nullptr, nullptr}},
        {"", 0, {nullptr, nullptr, nullptr, nullptr}},
        {"x\x02x\x02z\x02w\x02", 0, {nullptr, nullptr, nullptr, nullptr}},
        // A missing closing byte fails; what came before it is stored.
        {"1\x02x&y\x02z\x02w", -1, {"x", "y", "z", nullptr}},
        {"1\x02x&y\x02z", -1, {"x", "y", nullptr, nullptr}},
        {"1\x02x&y", -1, {nullptr, nullptr, nullptr, nullptr}},
        {"1", -1, {nullptr, nullptr, nullptr, nullptr}},
    };
    for (const split_case &c : cases) {
        SCOPED_TRACE(::testing::PrintToString(c.text));
        kr_location l{};
        // The preset tells a part that was left alone from one that was set to empty.
        for (char *part : {l.part_1, l.part_2, l.part_3, l.part_4})
            snprintf(part, 40, "old");
        // The splitter takes a writable buffer, and the case is const, so it works on a copy.
        std::string text = c.text;
        EXPECT_EQ(kr_split_location_field16(&l, text.data()), c.result);
        const char *got[4] = {l.part_1, l.part_2, l.part_3, l.part_4};
        for (int i = 0; i < 4; ++i)
            EXPECT_STREQ(got[i], c.parts[i] != nullptr ? c.parts[i] : "old") << "part " << i + 1;
    }
}

TEST_F(tables_test, a_malformed_field16_empties_the_four_parts_of_its_location)
{
    serve_locations({"a x y 0 0 0 0 0 \"\" 0 0 \"\" \"\" w \"\" \"1\x02x&y\x02z\x02w\" 0",
                     "b x y 0 0 0 0 0 \"\" 0 0 \"\" \"\" w \"\" \"2\x02x&y\x02z\x02w\x02\" 0",
                     "c x y 0 0 0 0 0 \"\" 0 0 \"\" \"\" w \"\" \"1\x02x&y\x02z\x02w\x02\" 0"});
    location_list list{kr_read_locations(session())};
    std::vector<kr_location *> all = entries(list.head);
    ASSERT_EQ(all.size(), 3u);
    // The two are empty for different reasons. For a the split fails at the missing last byte,
    // after x, y and z were stored, and the reader clears them again. For b the leading 2 makes
    // the split return 0 without storing, so the parts stay as empty as they began.
    for (kr_location *l : {all[0], all[1]}) {
        SCOPED_TRACE(l->name);
        EXPECT_STREQ(l->part_1, "");
        EXPECT_STREQ(l->part_2, "");
        EXPECT_STREQ(l->part_3, "");
        EXPECT_STREQ(l->part_4, "");
    }
    // The bad entries don't affect a good one that follows in the same table.
    EXPECT_STREQ(all[2]->part_1, "x");
    EXPECT_STREQ(all[2]->part_4, "w");
}

TEST_F(tables_test, location_time_rule)
{
    // Field 6 counts minutes unless B12 is set and field 17, read as hex, calls for seconds: 100
    // and fff do, 0 and ff don't. So 5 gives 300 or 5. The suffix k multiplies by 1000, so 2k is
    // 2000 minutes, or 120000 seconds. A product outside 32 bits stops at the nearest limit and
    // does not wrap.
    struct time_case {
        bool b12;
        const char *lo_17;
        const char *lo_06;
        int32_t seconds;
    } cases[] = {
        {false, "100", "5", 300},
        {true, "100", "5", 5},
        {true, "0", "5", 300},
        {true, "ff", "5", 300},
        {true, "fff", "7", 7},
        {false, "0", "0", 0},
        {false, "0", "-2", -120},
        {false, "0", "2k", 120000},
        {false, "0", "2147483647", INT32_MAX},
        {false, "0", "-2147483647", INT32_MIN},
    };
    for (const time_case &c : cases) {
        SCOPED_TRACE(std::string("B12 ") + (c.b12 ? "set" : "clear") + ", lo_17 " + c.lo_17 + ", lo_06 " + c.lo_06);
        // Set before the read, because the seconds are worked out while the reply is taken apart.
        s_->caps = c.b12 ? KR_CAP_B12 : 0;
        // The fillers keep the positions right: five fields stand before lo_06, and the empty
        // quoted field 16 stands just before lo_17.
        serve_locations({std::string("t x y 0 0 ") + c.lo_06 + " 0 0 \"\" 0 0 \"\" \"\" w \"\" \"\" " + c.lo_17});
        location_list list{kr_read_locations(session())};
        ASSERT_NE(list.head, nullptr);
        EXPECT_EQ(list.head->lo_06_seconds, c.seconds);
    }
}

TEST_F(tables_test, the_name_reader_takes_sixteen_fields_and_marks_field16)
{
    // Fields 2 to 15; with the name put in front the reply has fifteen, so whatever is appended is
    // field 16 and on.
    const std::string fifteen = "x y 4 5 6 7 8 \"nine\" 10 b \"12\" \"13\" w14 \"15\"";
    serve_locations({"with " + fifteen + " \"1\x02p&q\x02r\x02s\x02\" 1ff 18 w19 w20"});
    location_list with{kr_read_location_names(session())};
    ASSERT_NE(with.head, nullptr);
    EXPECT_NE(kr_caps_test(session(), KR_CAP_B06), 0u);
    EXPECT_STREQ(with.head->part_1, "p");
    EXPECT_STREQ(with.head->part_2, "q");
    EXPECT_STREQ(with.head->part_3, "r");
    EXPECT_STREQ(with.head->part_4, "s");
    EXPECT_STREQ(with.head->lo_15, "15");
    EXPECT_EQ(with.head->lo_11, 0xb);
    // Fields 17 on are not read, and there is no time rule.
    EXPECT_EQ(with.head->lo_17, 0);
    EXPECT_EQ(with.head->lo_18, 0);
    EXPECT_STREQ(with.head->lo_19, "");
    EXPECT_STREQ(with.head->lo_20, "");
    // The raw number is stored, but the seconds stay 0, although the full reader would have
    // derived 360 from it.
    EXPECT_EQ(with.head->lo_06, 6);
    EXPECT_EQ(with.head->lo_06_seconds, 0);

    // An empty (quoted) field 16 was in the reply all the same.
    s_->caps = 0;
    serve_locations({"empty " + fifteen + " \"\""});
    location_list empty{kr_read_location_names(session())};
    ASSERT_NE(empty.head, nullptr);
    EXPECT_NE(kr_caps_test(session(), KR_CAP_B06), 0u);
    EXPECT_STREQ(empty.head->part_1, "");

    // The mark stays on the session after a read, so it is cleared before each part that checks
    // whether it gets set.
    s_->caps = 0;
    // The third section of "bad" has no closing byte, so its split fails after "p" was stored.
    // "without" is sent first but sorts second.
    serve_locations({"without " + fifteen, "bad " + fifteen + " \"1\x02p\x02r\""});
    location_list without{kr_read_location_names(session())};
    std::vector<kr_location *> all = entries(without.head);
    ASSERT_EQ(all.size(), 2u);
    EXPECT_STREQ(all[1]->name, "without");
    EXPECT_STREQ(all[1]->lo_15, "15");
    EXPECT_STREQ(all[0]->name, "bad");
    EXPECT_STREQ(all[0]->part_1, "") << "a failed split empties the parts";
    EXPECT_NE(kr_caps_test(session(), KR_CAP_B06), 0u) << "set by the entry that carried field 16";

    s_->caps = 0;
    // With no field 16 in any entry the mark stays clear, which shows that it comes from the
    // replies and not from the call itself.
    serve_locations({"without " + fifteen});
    location_list none{kr_read_location_names(session())};
    ASSERT_NE(none.head, nullptr);
    EXPECT_EQ(kr_caps_test(session(), KR_CAP_B06), 0u);
}

// The expected user after the defaults and the changes given.
kr_user expected_user(const std::function<void(kr_user &)> &change)
{
    // Starts from the library's own defaults, so a case lists only what its reply changes, and a
    // field that is wrongly touched shows up as a difference. The defaults have a test of their
    // own below.
    kr_user u;
    kr_user_defaults(&u);
    change(u);
    return u;
}

// The checks are EXPECTs, so one run lists every field that differs. The next pointer is not
// compared; the caller checks it.
void expect_same_user(const kr_user &got, const kr_user &want)
{
    EXPECT_STREQ(got.name, want.name);
    EXPECT_STREQ(got.password_mask, want.password_mask);
    EXPECT_EQ(got.user_kind, want.user_kind);
    EXPECT_STREQ(got.ipin_03, want.ipin_03);
    EXPECT_STREQ(got.ipin_04, want.ipin_04);
    EXPECT_EQ(got.ipin_05, want.ipin_05);
    EXPECT_EQ(got.ipin_12, want.ipin_12);
    EXPECT_EQ(got.ipin_06, want.ipin_06);
    EXPECT_EQ(got.ipin_07, want.ipin_07);
    EXPECT_STREQ(got.user_03, want.user_03);
    EXPECT_EQ(got.user_04, want.user_04);
    EXPECT_EQ(got.user_05, want.user_05);
    EXPECT_STREQ(got.ipback_03, want.ipback_03);
    EXPECT_STREQ(got.user_06, want.user_06);
    EXPECT_STREQ(got.ipin_09, want.ipin_09);
    EXPECT_STREQ(got.ipin_10, want.ipin_10);
    EXPECT_STREQ(got.ipin_11, want.ipin_11);
    EXPECT_EQ(got.ipin_13, want.ipin_13);
    EXPECT_EQ(got.ipin_14, want.ipin_14);
    EXPECT_EQ(got.user_spare, want.user_spare);
}

void set(char *field, size_t size, const char *text) { snprintf(field, size, "%s", text); }
// The size comes from the field itself, so this works for array members only: for a pointer,
// sizeof would give the size of the pointer.
#define SET(field, text) set(field, sizeof field, text)

TEST_F(tables_test, user_replies_by_kind_word)
{
    // The option word ipin_12 is hex and decides the unit of ipin_13: if its low 16 bits are
    // negative as a signed number, the time is kept, otherwise it is multiplied by 60. So 8000
    // keeps 5, 0 turns 5 into 300, and ffff0000, whose low half is 0, turns 7 into 420. Where an
    // IPIN, USER or other reply ends before these last fields, they read -1.
    struct user_case {
        std::string reply;
        std::function<void(kr_user &)> change;
    } cases[] = {
        {"ann IPIN 10.1.2.3 \"10.1.2.4\" 3 1500 a0 6 \"nine\" \"ten\" eleven 8000 5 14",
         [](kr_user &u) {
             // No kind is set for the IPIN cases, as the default kind is already theirs. The mask
             // is one asterisk for each unit of the reported length, so 6 gives six.
             SET(u.name, "ann");
             SET(u.password_mask, "******");
             SET(u.ipin_03, "10.1.2.3");
             SET(u.ipin_04, "10.1.2.4");
             u.ipin_05 = 3;
             u.ipin_06 = 1500;
             u.ipin_07 = 0xa0;
             SET(u.ipin_09, "nine");
             SET(u.ipin_10, "ten");
             SET(u.ipin_11, "eleven");
             u.ipin_12 = 0x8000;
             u.ipin_13 = 5; // the option word's low half is negative: kept as reported
             u.ipin_14 = 14;
         }},
        {"all IPIN 255.255.255.255 0.0.0.0 3 0 0 2 \"\" \"\" x 0 5 0",
         [](kr_user &u) {
             // The address of all ones is not stored as text: ipin_03 is emptied and a flag is
             // added to the 3 that the reply gave for ipin_05.
             SET(u.name, "all");
             SET(u.password_mask, "**");
             u.ipin_03[0] = '\0';
             u.ipin_05 = 3 | KR_IPIN_ALL_ONES;
             u.ipin_06 = 0;
             SET(u.ipin_11, "x");
             u.ipin_12 = 0;
             u.ipin_13 = 300;
             u.ipin_14 = 0;
         }},
        {"bcast IPIN \"255.255.255.254\" 0.0.0.0 0 0 0 0 \"\" \"\" x ffffffff 5 0",
         [](kr_user &u) {
             // Quotes make no difference to the address test, and this second special address has
             // a flag of its own.
             SET(u.name, "bcast");
             u.ipin_03[0] = '\0';
             u.ipin_05 = KR_IPIN_ALL_BUT_ONE;
             u.ipin_06 = 0;
             SET(u.ipin_11, "x");
             u.ipin_12 = -1;
             u.ipin_13 = 5; // an option word of -1 keeps the time
             u.ipin_14 = 0;
         }},
        {"near IPIN 255.255.255.2555",
         [](kr_user &u) {
             // The address is compared as a whole, so one that merely begins like a special
             // address is stored as it is. The reply ends there, and ipin_06 keeps its default of
             // 1006.
             SET(u.name, "near");
             SET(u.ipin_03, "255.255.255.2555");
             u.ipin_12 = u.ipin_13 = u.ipin_14 = -1;
         }},
        {"short IPIN", // no address: the preset empty scratch replaces the default
         [](kr_user &u) {
             SET(u.name, "short");
             u.ipin_03[0] = '\0';
             u.ipin_12 = u.ipin_13 = u.ipin_14 = -1;
         }},
        {"cy USER \"Cy Young\" 4 5 six 6 \"eight\" ffff0000 7 11",
         [](kr_user &u) {
             SET(u.name, "cy");
             u.user_kind = KR_USER_USER;
             SET(u.password_mask, "******");
             SET(u.user_03, "Cy Young");
             u.user_04 = 4;
             u.user_05 = 5;
             SET(u.user_06, "six");
             SET(u.ipin_09, "eight");
             u.ipin_12 = static_cast<int32_t>(0xffff0000u);
             // The cast is needed because the value doesn't fit a signed 32-bit literal; the field
             // holds the same bits as a negative number.
             u.ipin_13 = 420;
             u.ipin_14 = 11;
         }},
        {"dee DIAL \"Dee\" 1 2 six 3",
         [](kr_user &u) {
             // An unknown kind word is no error: the reply is read with the same field layout as
             // USER and only the kind differs.
             SET(u.name, "dee");
             u.user_kind = KR_USER_OTHER;
             SET(u.password_mask, "***");
             SET(u.user_03, "Dee");
             u.user_04 = 1;
             u.user_05 = 2;
             SET(u.user_06, "six");
             u.ipin_12 = u.ipin_13 = u.ipin_14 = -1;
         }},
        {"eve user x 0 0 y 40",
         [](kr_user &u) {
             SET(u.name, "eve");
             u.user_kind = KR_USER_OTHER; // the kind words are exact
             // A reported length of 40 is limited to 15 asterisks, the most the mask shows.
             SET(u.password_mask, "***************");
             SET(u.user_03, "x");
             SET(u.user_06, "y");
             u.ipin_12 = u.ipin_13 = u.ipin_14 = -1;
         }},
        {"fay USER x 0 0 y -3 \"\" 0 0",
         [](kr_user &u) {
             // A length of -3 gives an empty mask. The reply stops after the time, so ipin_14
             // alone reads -1.
             SET(u.name, "fay");
             u.user_kind = KR_USER_USER;
             SET(u.user_03, "x");
             SET(u.user_06, "y");
             u.ipin_12 = 0;
             u.ipin_13 = 0;
             u.ipin_14 = -1;
         }},
        {"gus IPBACK 10.9.8.7 4",
         [](kr_user &u) {
             // An IPBACK reply has just an address and a length. It has no option fields, so those
             // stay at 0 and don't become -1.
             SET(u.name, "gus");
             u.user_kind = KR_USER_IPBACK;
             SET(u.password_mask, "****");
             SET(u.ipback_03, "10.9.8.7");
             u.ipin_13 = 0;
         }},
        {"hal IPBACKUP 1 2 3 4 5",
         [](kr_user &u) {
             // "IPBACKUP" begins with a known kind word but is not taken for it, so its five
             // values follow the USER layout.
             SET(u.name, "hal");
             u.user_kind = KR_USER_OTHER;
             SET(u.password_mask, "*****");
             SET(u.user_03, "1");
             u.user_04 = 2;
             u.user_05 = 3;
             SET(u.user_06, "4");
             u.ipin_12 = u.ipin_13 = u.ipin_14 = -1;
         }},
        {"ida " + std::string(100, 'I'),
         [](kr_user &u) {
             // A kind word of 100 characters must not run over the space it is read into; it
             // counts as an unknown kind, and the text fields keep their defaults.
             SET(u.name, "ida");
             u.user_kind = KR_USER_OTHER;
             u.ipin_12 = u.ipin_13 = u.ipin_14 = -1;
         }},
    };
    for (const user_case &c : cases) {
        SCOPED_TRACE(c.reply);
        serve_users({c.reply});
        user_list list{kr_read_users(session())};
        ASSERT_NE(list.head, nullptr);
        // One reply makes exactly one user, whatever its kind.
        EXPECT_EQ(list.head->next, nullptr);
        expect_same_user(*list.head, expected_user(c.change));
    }
}

TEST_F(tables_test, user_defaults)
{
    kr_user u;
    // Filled with a nonzero pattern first, so that a field the defaults fail to set can't pass as
    // zero or empty.
    memset(&u, 0x5a, sizeof u);
    kr_user_defaults(&u);
    EXPECT_STREQ(u.name, "");
    EXPECT_STREQ(u.password_mask, "");
    EXPECT_EQ(u.user_kind, 1);
    EXPECT_STREQ(u.ipin_03, "0.0.0.0");
    EXPECT_STREQ(u.ipin_04, "0.0.0.0");
    EXPECT_EQ(u.ipin_06, 1006);
    for (int32_t value : {u.ipin_05, u.ipin_12, u.ipin_07, u.user_04, u.user_05, u.ipin_13, u.ipin_14, u.user_spare})
        EXPECT_EQ(value, 0);
    for (const char *text : {u.user_03, u.ipback_03, u.user_06, u.ipin_09, u.ipin_10, u.ipin_11})
        EXPECT_STREQ(text, "");
    EXPECT_EQ(u.next, nullptr);
}

// Builds one node in front of next, so a list is made from its tail. It uses calloc because nodes
// are released with free, and because the zeroed memory leaves all other fields empty.
kr_location *new_location(const char *name, kr_location *next)
{
    auto *l = static_cast<kr_location *>(calloc(1, sizeof(kr_location)));
    snprintf(l->name, sizeof l->name, "%s", name);
    l->next = next;
    return l;
}

TEST_F(tables_test, remove_unlinks_by_identity_and_frees)
{
    kr_location *c = new_location("c", nullptr);
    kr_location *b = new_location("b", c);
    kr_location *a = new_location("a", b);
    location_list list{a};
    // Has the name of a node that is in the list, so a removal that went by name would take out
    // the wrong one.
    kr_location *stranger = new_location("b", nullptr); // same name, not in the list

    kr_remove_location(&list.head, stranger);
    EXPECT_EQ(names(list.head), (std::vector<std::string>{"a", "b", "c"}));
    // A null node is accepted and changes nothing; the next check of the names covers this call
    // and the removal of b together.
    kr_remove_location(&list.head, nullptr);
    kr_remove_location(&list.head, b);
    EXPECT_EQ(names(list.head), (std::vector<std::string>{"a", "c"}));
    // Removing the first node has to move the caller's head to the next one, which is why the
    // function takes the address of the head. The removed node is freed, so a must not be used
    // after this.
    kr_remove_location(&list.head, a);
    EXPECT_EQ(list.head, c);
    kr_remove_location(&list.head, c);
    EXPECT_EQ(list.head, nullptr);
    kr_remove_location(&list.head, stranger);
    // The test still owns this node: a removal that doesn't find its node in the list must not
    // free it, or this would be a second free.
    free(stranger);

    // Both users are zeroed and so have the same empty name; only the address tells v from u.
    auto *u = static_cast<kr_user *>(calloc(1, sizeof(kr_user)));
    auto *v = static_cast<kr_user *>(calloc(1, sizeof(kr_user)));
    u->next = v;
    user_list users{u};
    kr_remove_user(&users.head, v);
    EXPECT_EQ(users.head, u);
    EXPECT_EQ(u->next, nullptr);
}

TEST_F(tables_test, running_out_of_memory_frees_the_list_and_keeps_the_session)
{
    // The fourth entry, where the builder gives up, is the last of the second page. That page has
    // then been read to its end, and the third is never asked for.
    serve_table("location", "location 5 2", {{"e", "d"}, {"c", "b"}, {"a"}});
    int built = 0;
    kr_location *list = kr_read_sorted_table<kr_location>(session(), "location", [&built](const char *, const char *) {
        // Returns null before it counts, so built stays at 3. The reader takes the null as lack of
        // memory: it reports ENOMEM, frees the three nodes it holds and leaves the connection
        // open.
        if (built == 3)
            return static_cast<kr_location *>(nullptr);
        ++built;
        return static_cast<kr_location *>(calloc(1, sizeof(kr_location)));
    });
    EXPECT_EQ(list, nullptr); // the three built are freed: the leak check of the sanitizer build sees it
    EXPECT_EQ(built, 3);
    EXPECT_EQ(kr_get_error(), kr_system_error(ENOMEM));
    EXPECT_GE(s_->fd, 0);
    EXPECT_EQ(requests(), (std::vector<std::string>{"location", "location 2"})) << "no page after the failure";
}

} // namespace
