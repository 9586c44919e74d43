// The filter readers against a scripted device: the newer listing with its continuations, the
// fall-back to the older listings, and the list operations.
#include "kr/error.h"
#include "kr/filters.h"
#include "kr/message.h"
#include "kr/tables.h"
#include "kr_fixture.h"
#include "loopback.h"
#include "reader_fixture.h"
#include "scripted_device.h"

#include <cerrno>
#include <gtest/gtest.h>
#include <string>
#include <vector>

namespace {
// Scripted replies go in through serve or a scripted_device, a reader turns them into a linked
// list, and the tests compare the requests sent, the list built and whether the session's fd is
// still open. filter_list owns the list a reader returns and passes what is left of it to
// kr_free_filters at scope end, so an ASSERT that returns early still releases it. The helpers
// below flatten linked lists into vectors, and ip_rule and permit_text build the wire form and the
// expected printed form from the same rule number. Tests with a table of rows connect the session
// to a fresh device for each row, so no script carries over into the next.
struct filter_list {
    kr_filter *head = nullptr;
    ~filter_list() { kr_free_filters(head); }
};

// The vector borrows the nodes in list order, so its pointers are good only while the list still
// holds them. It lets a test reach a filter by its sorted position.
std::vector<kr_filter *> filters_of(kr_filter *list)
{
    std::vector<kr_filter *> out;
    for (; list != nullptr; list = list->next)
        out.push_back(list);
    return out;
}

std::vector<std::string> names(kr_filter *list)
{
    std::vector<std::string> out;
    for (kr_filter *f : filters_of(list))
        out.push_back(f->name);
    return out;
}

// The rule texts of a list as the numeric formatter writes them.
std::vector<std::string> ip_texts(const kr_filter *f)
{
    std::vector<std::string> out;
    for (const kr_ip_rule *r = f->ip_rules; r != nullptr; r = r->next) {
        char line[256];
        kr_format_ip_rule(line, sizeof line, r, 1);
        out.push_back(line);
    }
    return out;
}

// Numbers are collected in link order, so a rule lost, doubled or misplaced where two replies were
// joined shows up in the comparison.
std::vector<int> ip_numbers(const kr_filter *f)
{
    std::vector<int> out;
    for (const kr_ip_rule *r = f->ip_rules; r != nullptr; r = r->next)
        out.push_back(r->number);
    return out;
}

// Walks the next links instead of trusting a count field, which lets a test hold the two against
// each other. A null list has length 0.
template <typename Rule> int list_length(const Rule *r)
{
    int n = 0;
    for (; r != nullptr; r = r->next)
        ++n;
    return n;
}

// The listing fields of an IP rule numbered n: permit tcp to port 20 + n from 10.0.0.0/8.
std::string ip_rule(int n)
{
    return "|" + std::to_string(n) + " 21 10.0.0.0 8 0.0.0.0 0 6 0 " + std::to_string(20 + n);
}

// Each rule brings its own leading space, so the result can be appended directly to a filter's
// name and numbers: "web 2 0" + ip_rules(1, 2) gives "web 2 0 |1 ... 21 |2 ... 22". Both ends are
// included.
std::string ip_rules(int from, int to)
{
    std::string out;
    for (int n = from; n <= to; ++n)
        out += " " + ip_rule(n);
    return out;
}

std::string permit_text(int n) { return "permit 10.0.0.0/8 0.0.0.0/0 tcp dst eq " + std::to_string(20 + n); }

// A connected session and a device that serves the listings.
class filters_test : public reader_test {};

// The device sends web, any, deny and the list comes back sorted by name. The filter deny carries
// 7 after its rule count where the others carry 0, and its one rule is still kept.
TEST_F(filters_test, BigfiltDeviceIsReadWithoutTheOlderListings)
{
    serve("bigfilt", {"bigfilt 3 79 0\n", "web 2 0" + ip_rules(1, 2) + "\n", "any 0 0\n",
                      "deny 1 7 |1 78 0.0.0.0 0 10.1.1.1 32 1 8 0\n"});
    filter_list list{kr_read_filters(session())};
    EXPECT_EQ(names(list.head), (std::vector<std::string>{"any", "deny", "web"}));
    EXPECT_EQ(requests(), std::vector<std::string>{"bigfilt"}) << "no filters, ipxfilt or sapfilt request";
    EXPECT_EQ(dev_.failures(), std::vector<std::string>{});
    auto f = filters_of(list.head);
    ASSERT_EQ(f.size(), 3u);
    EXPECT_EQ(f[0]->ip_count, 0);
    EXPECT_EQ(f[0]->ip_rules, nullptr) << "a filter without rules has no list";
    // The rule has protocol 1, icmp, so the 8 in its source port field is printed as the icmp
    // type. The trailing space belongs to the expected text.
    EXPECT_EQ(ip_texts(f[1]), std::vector<std::string>{"deny   0.0.0.0/0 10.1.1.1/32 icmp type 8 "});
    EXPECT_EQ(ip_texts(f[2]), (std::vector<std::string>{permit_text(1), permit_text(2)}));
    EXPECT_EQ(ip_numbers(f[2]), (std::vector<int>{1, 2}));
    for (kr_filter *x : f) {
        EXPECT_EQ(x->ipx_count, 0);
        EXPECT_EQ(x->sap_count, 0);
        EXPECT_EQ(x->ipx_rules, nullptr);
        EXPECT_EQ(x->sap_rules, nullptr);
    }
    EXPECT_GE(s_->fd, 0);
}

TEST_F(filters_test, RuleFieldsGoIntoTheirRecordFields)
{
    // Neighbouring fields hold different values, such as 0 and 24 bits or ports 1024 and 53, so
    // two swapped fields cannot pass. The two spaces after the bar check that extra blanks before
    // a number are skipped.
    serve("bigfilt", {"bigfilt 1 79 0\n", "f 1 0 |  7 49215 =office 0 192.168.1.0 24 17 1024 53\n"});
    filter_list list{kr_read_bigfilters(session())};
    ASSERT_NE(list.head, nullptr);
    const kr_ip_rule *r = list.head->ip_rules;
    ASSERT_NE(r, nullptr);
    EXPECT_EQ(r->number, 7);
    EXPECT_EQ(r->flags, 49215u);
    EXPECT_STREQ(r->src, "=office");
    EXPECT_EQ(r->src_bits, 0u);
    EXPECT_STREQ(r->dst, "192.168.1.0");
    EXPECT_EQ(r->dst_bits, 24u);
    EXPECT_EQ(r->protocol, 17);
    EXPECT_EQ(r->src_port, 1024u);
    EXPECT_EQ(r->dst_port, 53u);
    EXPECT_EQ(r->next, nullptr);
}

// Whenever the newer listing gives nothing while the session stays open, the older ones are read.
TEST_F(filters_test, NoBigfiltListingFallsBackToTheOlderListings)
{
    // The first two headers have the right word with a count of zero or below. "bigfilters 3 79 0"
    // has a usable count but the wrong word, so a header that merely starts with "bigfilt" must
    // not be accepted.
    const char *headers[] = {"bigfilt 0 79 0\n", "bigfilt -2 79 0\n", "f", "bigfilters 3 79 0\n", ""};
    for (const char *header : headers) {
        SCOPED_TRACE(header);
        scripted_device dev(unique_loopback_addr());
        connect_to_device(dev);
        // One step is one expected request together with the replies it draws, and the steps are
        // queued in the order the reader has to ask.
        auto add = [&dev](const std::string &request, const std::vector<std::string> &replies) {
            device_step step = device_step::expect_text(KR_MSG_TABLE, request);
            for (const auto &r : replies)
                step.status(r);
            dev.add(step);
        };
        add("bigfilt", {header});
        // A filter line here has only a name and a rule count before the first bar, without the
        // further number of the newer listing. The names arrive as b, a and are expected sorted.
        add("filters", {"filters 2 0\n", "b 1" + ip_rules(1, 1) + "\n", "a 2" + ip_rules(1, 2) + "\n"});
        // The ipxfilt and sapfilt replies name the filter their rules belong to, so these rules
        // must join the nodes already built from "filters": a gets the IPX rule and b the two SAP
        // rules.
        add("ipxfilt", {"ipxfilt 1 0\n", "a 1 |1 81 0000ABCD 0 451 0 0 0\n"});
        add("sapfilt", {"sapfilt 1 0\n", "b 2 |1 1 FS1 4 0 0 0 |2 624 0 7 0 0 451\n"});
        filter_list list{kr_read_filters(session())};
        EXPECT_EQ(dev.failures(), std::vector<std::string>{});
        std::vector<std::string> seen;
        for (const auto &f : dev.frames())
            seen.push_back(f.text());
        EXPECT_EQ(seen, (std::vector<std::string>{"bigfilt", "filters", "ipxfilt", "sapfilt"}));
        auto f = filters_of(list.head);
        ASSERT_EQ(f.size(), 2u);
        EXPECT_STREQ(f[0]->name, "a");
        EXPECT_EQ(f[0]->ip_count, 2);
        EXPECT_EQ(f[0]->ipx_count, 1);
        EXPECT_EQ(f[0]->sap_count, 0);
        char line[256];
        ASSERT_NE(f[0]->ipx_rules, nullptr);
        kr_format_ipx_rule(line, sizeof line, f[0]->ipx_rules);
        // The socket arrives as 451 and is printed with four digits, as 0451.
        EXPECT_STREQ(line, "deny   srcnet 0000ABCD srcsocket eq 0451");
        EXPECT_STREQ(f[1]->name, "b");
        EXPECT_EQ(f[1]->ip_count, 1);
        EXPECT_EQ(f[1]->ipx_count, 0);
        ASSERT_EQ(f[1]->sap_count, 2);
        kr_format_sap_rule(line, sizeof line, f[1]->sap_rules);
        EXPECT_STREQ(line, "permit server FS1");
        kr_format_sap_rule(line, sizeof line, f[1]->sap_rules->next);
        EXPECT_STREQ(line, "deny   service 7 socket gt 0451");
        EXPECT_EQ(f[1]->sap_rules->next->next, nullptr);
        kr_close(session());
    }
}

TEST_F(filters_test, ContinuationOfTheThirdFilterReadsOneReply)
{
    serve("bigfilt",
          {"bigfilt 4 79 0\n", "a 1 0" + ip_rules(1, 1) + "\n", "b 0 0\n", "c 10 0" + ip_rules(1, 4) + "\n"});
    // The request names the filter's index and the number of rules already held: c is at index 2
    // and 4 of its 10 rules have come. The reply with rules 5 to 10 completes it, and d then
    // follows under the same request, so no new one is sent for d.
    serve("bigfilt 2 4", {"c 10 4" + ip_rules(5, 10) + "\n", "d 1 0" + ip_rules(1, 1) + "\n"});
    filter_list list{kr_read_bigfilters(session())};
    EXPECT_EQ(requests(), (std::vector<std::string>{"bigfilt", "bigfilt 2 4"}));
    EXPECT_EQ(dev_.failures(), std::vector<std::string>{});
    EXPECT_EQ(names(list.head), (std::vector<std::string>{"a", "b", "c", "d"}));
    kr_filter *c = filters_of(list.head)[2];
    EXPECT_EQ(c->ip_count, 10);
    EXPECT_EQ(ip_numbers(c), (std::vector<int>{1, 2, 3, 4, 5, 6, 7, 8, 9, 10}));
    EXPECT_EQ(ip_texts(c).back(), permit_text(10));
    EXPECT_EQ(filters_of(list.head)[3]->ip_count, 1);
}

TEST_F(filters_test, ContinuationOfTheFirstFilterUsesTheSecondOfTwoReplies)
{
    // The first reply to "bigfilt 0 K" is dropped whatever it holds.
    serve("bigfilt", {"bigfilt 2 79 0\n", "a 10 0" + ip_rules(1, 4) + "\n"});
    // Rules 91 to 93 are well formed, so if this reply were taken for the continuation they would
    // appear in the number list checked below. The second number asked for grows with the rules
    // held, from 4 to 8.
    serve("bigfilt 0 4", {"a 10 0" + ip_rules(91, 93) + "\n", "a 10 4" + ip_rules(5, 8) + "\n"});
    serve("bigfilt 0 8", {"bigfilt 2 79 0\n", "a 10 8" + ip_rules(9, 10) + "\n", "b 1 0" + ip_rules(1, 1) + "\n"});
    filter_list list{kr_read_bigfilters(session())};
    EXPECT_EQ(requests(), (std::vector<std::string>{"bigfilt", "bigfilt 0 4", "bigfilt 0 8"}));
    EXPECT_EQ(dev_.failures(), std::vector<std::string>{});
    ASSERT_EQ(names(list.head), (std::vector<std::string>{"a", "b"}));
    EXPECT_EQ(ip_numbers(list.head), (std::vector<int>{1, 2, 3, 4, 5, 6, 7, 8, 9, 10}));
    EXPECT_EQ(list.head->next->ip_count, 1);
}

// The last number of the header, 2, is the count of filters in a page. The first page brings e and
// d, d gets its missing third rule through "bigfilt 1 2", and the next pages start at 2 and 4
// until all 5 are read. Indexes follow the device's order, not the sorted one: d is index 1 in the
// requests but position 3 in the list.
TEST_F(filters_test, BigfiltPagesAreAskedForByIndex)
{
    serve("bigfilt", {"bigfilt 5 79 2\n", "e 0 0\n", "d 3 0" + ip_rules(1, 2) + "\n"});
    serve("bigfilt 1 2", {"d 3 2" + ip_rules(3, 3) + "\n"});
    serve("bigfilt 2 0", {"c 0 0\n", "b 0 0\n"});
    serve("bigfilt 4 0", {"a 0 0\n"});
    filter_list list{kr_read_bigfilters(session())};
    EXPECT_EQ(requests(), (std::vector<std::string>{"bigfilt", "bigfilt 1 2", "bigfilt 2 0", "bigfilt 4 0"}));
    EXPECT_EQ(dev_.failures(), std::vector<std::string>{});
    EXPECT_EQ(names(list.head), (std::vector<std::string>{"a", "b", "c", "d", "e"}));
    EXPECT_EQ(filters_of(list.head)[3]->ip_count, 3);
}

// A device that declares more rules than it sends: the count is what arrived.
TEST_F(filters_test, FewerBarsThanDeclared)
{
    using script = std::vector<std::pair<std::string, std::vector<std::string>>>;
    // Once "filters" has been read, the reader goes on to the IPX and SAP listings. Rows that take
    // the older path need these two steps as well, or their scripts would end too early.
    const script older_end = {{"ipxfilt", {"ipxfilt 0 0\n"}}, {"sapfilt", {"sapfilt 0 0\n"}}};
    struct row {
        const char *what;
        script steps;
        int count;
    };
    // A stray word where a bar should be ends the filter's rules: with rule 1, then x, then rule
    // 2, only rule 1 counts, and the newer listing sends no continuation request. A reply that
    // stops after two of three rules without a newline is also taken as complete, with count 2.
    const row rows[] = {
        {"older listing",
         {{"bigfilt", {"bigfilt 0 79 0\n"}}, {"filters", {"filters 1 0\n", "f 3" + ip_rules(1, 2) + "\n"}}},
         2},
        {"older listing, no bar at all", {{"bigfilt", {"f"}}, {"filters", {"filters 1 0\n", "f 3 x y\n"}}}, 0},
        {"older listing, text where a bar should be",
         {{"bigfilt", {"f"}}, {"filters", {"filters 1 0\n", "f 3" + ip_rules(1, 1) + " x" + ip_rules(2, 2) + "\n"}}},
         1},
        // In the newer listing the newline asks for the rest; a continuation without a rule ends it.
        {"newer listing",
         {{"bigfilt", {"bigfilt 1 79 0\n", "f 3 0" + ip_rules(1, 2) + "\n"}},
          {"bigfilt 0 2", {"bigfilt 1 79 0\n", "f 3 2\n"}}},
         2},
        {"newer listing, a reply without its newline",
         {{"bigfilt", {"bigfilt 1 79 0\n", "f 3 0" + ip_rules(1, 2)}}},
         2},
        {"newer listing, text where a bar should be",
         {{"bigfilt", {"bigfilt 1 79 0\n", "f 3 0" + ip_rules(1, 1) + " x" + ip_rules(2, 2) + "\n"}}},
         1},
    };
    for (const auto &r : rows) {
        SCOPED_TRACE(r.what);
        scripted_device dev(unique_loopback_addr());
        connect_to_device(dev);
        script steps = r.steps;
        if (steps.back().first == "filters")
            steps.insert(steps.end(), older_end.begin(), older_end.end());
        // The expected requests are taken from the script itself, so a continuation that is
        // missing or not called for fails the comparison with the frames the device saw.
        std::vector<std::string> expected;
        for (const auto &[request, replies] : steps) {
            device_step step = device_step::expect_text(KR_MSG_TABLE, request);
            for (const auto &x : replies)
                step.status(x);
            dev.add(step);
            expected.push_back(request);
        }
        filter_list list{kr_read_filters(session())};
        ASSERT_NE(list.head, nullptr);
        // The count field and the real length of the list must agree, since a count left at the
        // declared 3 would mislead code that relies on it.
        EXPECT_EQ(list.head->ip_count, r.count);
        EXPECT_EQ(list_length(list.head->ip_rules), r.count);
        std::vector<std::string> seen;
        for (const auto &f : dev.frames())
            seen.push_back(f.text());
        EXPECT_EQ(seen, expected);
        EXPECT_EQ(dev.failures(), std::vector<std::string>{});
        kr_close(session());
    }
}

// "offic" is a prefix of office and "officex" an extension of it, so matching on part of a name
// would hand office a wrong net. Rules for unknown names are read and dropped without disturbing
// the lines that follow.
TEST_F(filters_test, IpxAndSapRulesGoToTheFilterOfExactlyThatName)
{
    serve("bigfilt", {"f"});
    serve("filters", {"filters 2 0\n", "office 0\n", "lab 1" + ip_rules(1, 1) + "\n"});
    // "offic" and "officex" are no filter; a name listed twice gets both sets.
    serve("ipxfilt", {"ipxfilt 4 0\n", "offic 1 |1 1 00000001 0 0 0 0 0\n", "officex 1 |1 1 00000002 0 0 0 0 0\n",
                      "office 1 |1 1 00000003 0 0 0 0 0\n", "office 1 |2 2 0 0 0 00000004 0 0\n"});
    serve("sapfilt", {"sapfilt 1 0\n", "nobody 2 |1 1 FS1 4 0 0 0 |2 1 FS2 4 0 0 0\n"});
    filter_list list{kr_read_filters(session())};
    EXPECT_EQ(dev_.failures(), std::vector<std::string>{});
    auto f = filters_of(list.head);
    ASSERT_EQ(names(list.head), (std::vector<std::string>{"lab", "office"}));
    EXPECT_EQ(f[0]->ip_count, 1);
    EXPECT_EQ(f[0]->ipx_count, 0);
    EXPECT_EQ(f[0]->ipx_rules, nullptr);
    // The second line for office adds to the first instead of replacing it, and the rules keep
    // their order of arrival: net 00000003, then 00000004.
    ASSERT_EQ(f[1]->ipx_count, 2);
    EXPECT_STREQ(f[1]->ipx_rules->src_net, "00000003");
    EXPECT_STREQ(f[1]->ipx_rules->next->dst_net, "00000004");
    for (kr_filter *x : f) {
        EXPECT_EQ(x->sap_count, 0);
        EXPECT_EQ(x->sap_rules, nullptr);
    }
}

// With no filter to attach to, the replies still have to be taken off the connection. Otherwise
// the leftover ipxfilt lines would be read as the answer to "sapfilt".
TEST_F(filters_test, ReadersOnAnEmptyListReadAndDropEveryRule)
{
    serve("ipxfilt", {"ipxfilt 1 0\n", "a 1 |1 1 00000001 0 0 0 0 0\n"});
    serve("sapfilt", {"sapfilt 1 0\n", "a 1 |1 1 FS1 4 0 0 0\n"});
    kr_read_ipx_filters(session(), nullptr);
    kr_read_sap_filters(session(), nullptr);
    EXPECT_EQ(requests(), (std::vector<std::string>{"ipxfilt", "sapfilt"}));
    EXPECT_EQ(dev_.failures(), std::vector<std::string>{});
    EXPECT_GE(s_->fd, 0);
}

// A filter is inserted ahead of those with an equal name. The x with one rule is read first and
// the x with two rules third, so the list is a, x (2 rules), x (1 rule), y.
TEST_F(filters_test, EqualNamesAreBothKeptTheOneReadLastFirst)
{
    serve("bigfilt",
          {"bigfilt 4 79 0\n", "x 1 0" + ip_rules(1, 1) + "\n", "a 0 0\n", "x 2 0" + ip_rules(1, 2) + "\n", "y 0 0\n"});
    filter_list list{kr_read_filters(session())};
    ASSERT_EQ(names(list.head), (std::vector<std::string>{"a", "x", "x", "y"}));
    auto f = filters_of(list.head);
    EXPECT_EQ(f[1]->ip_count, 2) << "read last, first among equal names";
    EXPECT_EQ(f[2]->ip_count, 1);

    // A name that matches nothing leaves the list as it was.
    kr_remove_filter(&list.head, "nothing");
    kr_remove_filter(&list.head, "");
    EXPECT_EQ(names(list.head), (std::vector<std::string>{"a", "x", "x", "y"}));
    kr_remove_filter(&list.head, "x");
    ASSERT_EQ(names(list.head), (std::vector<std::string>{"a", "x", "y"}));
    // f was filled before the removal, so f[2] is still the address of the x with one rule.
    // Finding it at position 1 shows that the other x was unlinked.
    EXPECT_EQ(filters_of(list.head)[1], f[2]) << "the first one of that name went";
    // Taking out the first node changes the head, which is why the address of list.head is passed.
    // The later calls cover the last node, the only node, an empty list and a null list pointer.
    kr_remove_filter(&list.head, "a");
    EXPECT_EQ(names(list.head), (std::vector<std::string>{"x", "y"}));
    kr_remove_filter(&list.head, "y");
    kr_remove_filter(&list.head, "x");
    EXPECT_EQ(list.head, nullptr);
    kr_remove_filter(&list.head, "x");
    kr_remove_filter(nullptr, "x");
}

// Words of 300 characters are cut to 15 in name, src and dst. The remainder of a cut word has to
// be skipped, not read as the next field, which the destination bits still being 8 confirm.
TEST_F(filters_test, OutsideTextNeverReachesPastAField)
{
    const std::string long_word(300, 'n');
    serve("bigfilt", {"bigfilt 1 79 0\n", long_word + " 1 0 |1 1 " + long_word + " 8 " + long_word + " 8 6 0 0\n"});
    filter_list list{kr_read_bigfilters(session())};
    ASSERT_NE(list.head, nullptr);
    EXPECT_EQ(std::string(list.head->name), long_word.substr(0, 15));
    ASSERT_NE(list.head->ip_rules, nullptr);
    EXPECT_EQ(std::string(list.head->ip_rules->src), long_word.substr(0, 15));
    EXPECT_EQ(std::string(list.head->ip_rules->dst), long_word.substr(0, 15));
    EXPECT_EQ(list.head->ip_rules->dst_bits, 8u);
}

// A list that is only partly read is not handed out: even after "a 0 0" has arrived whole, losing
// the connection gives a null result. The rows break off at different stages, including between
// the two replies to "bigfilt 0 1".
TEST_F(filters_test, FailuresGiveNoneAndCloseTheSession)
{
    struct row {
        const char *what;
        std::vector<device_step> steps;
    };
    const row rows[] = {
        {"closed before the header", {device_step::expect_text(KR_MSG_TABLE, "bigfilt").close()}},
        {"closed within the page",
         {device_step::expect_text(KR_MSG_TABLE, "bigfilt").status("bigfilt 2 79 0\n").status("a 0 0\n").close()}},
        {"closed at a continuation",
         {device_step::expect_text(KR_MSG_TABLE, "bigfilt")
              .status("bigfilt 1 79 0\n")
              .status("a 2 0 " + ip_rule(1) + "\n"),
          device_step::expect_text(KR_MSG_TABLE, "bigfilt 0 1").status("bigfilt 1 79 0\n").close()}},
        {"closed in the older listing",
         {device_step::expect_text(KR_MSG_TABLE, "bigfilt").status("f"),
          device_step::expect_text(KR_MSG_TABLE, "filters").status("filters 2 0\n").status("a 0\n").close()}},
    };
    for (const auto &r : rows) {
        SCOPED_TRACE(r.what);
        scripted_device dev(unique_loopback_addr());
        connect_to_device(dev);
        for (const auto &step : r.steps)
            dev.add(step);
        EXPECT_EQ(kr_read_filters(session()), nullptr);
        EXPECT_EQ(s_->fd, -1);
        EXPECT_EQ(dev.failures(), std::vector<std::string>{});
    }
}

TEST_F(filters_test, CountingReaderTellsAnEmptyTableFromAFailure)
{
    struct row {
        const char *what;
        std::vector<device_step> steps;
        int result;
        int error;
        bool open_after;
    };
    const auto table = [](const std::string &request) { return device_step::expect_text(KR_MSG_TABLE, request); };
    const row rows[] = {
        {"two filters", {table("bigfilt").status("bigfilt 2 79 0\n").status("b 0 0\n").status("a 0 0\n")}, 2, 0, true},
        {"no filter in either listing",
         {table("bigfilt").status("bigfilt 0 79 0\n"), table("filters").status("filters 0 0\n")},
         0,
         0,
         true},
        {"closed within the page",
         {table("bigfilt").status("bigfilt 2 79 0\n").status("a 0 0\n").close()},
         -1,
         KR_ECLOSED,
         false},
        {"no reply", {table("bigfilt")}, -1, KR_ETIMEDOUT, false},
    };
    kr_timing quick;
    quick.reply_wait_ms = 200;
    timing_override wait(quick);
    for (const auto &r : rows) {
        SCOPED_TRACE(r.what);
        scripted_device dev(unique_loopback_addr());
        connect_to_device(dev);
        for (const auto &step : r.steps)
            dev.add(step);
        kr_filter *read = reinterpret_cast<kr_filter *>(1);
        EXPECT_EQ(kr_get_filters(session(), &read), r.result);
        filter_list list{read};
        EXPECT_EQ(list_length(read), r.result < 0 ? 0 : r.result);
        EXPECT_EQ(kr_get_error(), r.error);
        EXPECT_EQ(s_->fd >= 0, r.open_after);
        EXPECT_EQ(dev.failures(), std::vector<std::string>{});
    }
    kr_close(session());
    kr_filter *none = nullptr;
    EXPECT_EQ(kr_get_bigfilters(session(), &none), -1);
    EXPECT_EQ(kr_get_error(), KR_ENOCONN);
}

TEST_F(filters_test, WithoutAConnectionNothingIsSent)
{
    // The fixture starts with a connected session, so it is closed first. The readers must then
    // notice the missing connection before sending: the device sees no frame, not even from the
    // IPX and SAP readers, which return nothing to check.
    kr_close(session());
    EXPECT_EQ(kr_read_filters(session()), nullptr);
    EXPECT_EQ(kr_get_error(), KR_ENOCONN);
    EXPECT_EQ(kr_read_bigfilters(session()), nullptr);
    EXPECT_EQ(kr_get_error(), KR_ENOCONN);
    kr_read_ipx_filters(session(), nullptr);
    kr_read_sap_filters(session(), nullptr);
    EXPECT_TRUE(dev_.frames().empty());
}

TEST_F(filters_test, TooManyAnnouncedFiltersCloseTheSession)
{
    // One filter above the limit is refused on the header alone, as no filter line is scripted.
    // This counts as a failure and not as an empty listing, so the result is null with EMSGSIZE
    // and the session is closed.
    serve("bigfilt", {"bigfilt " + std::to_string(KR_MAX_TABLE_ENTRIES + 1) + " 79 0\n"});
    EXPECT_EQ(kr_read_filters(session()), nullptr);
    EXPECT_EQ(kr_get_error(), kr_system_error(EMSGSIZE));
    EXPECT_EQ(s_->fd, -1);
}
} // namespace
