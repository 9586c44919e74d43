// krsim's filter listings, item list and text query, read back with libkr's readers: every rule
// of the profile's filters and of those installed by filter-sync comes back as the rule codec
// writes it.
#include "kr/connect.h"
#include "kr/error.h"
#include "kr/filters.h"
#include "kr/items.h"
#include "kr/message.h"
#include "kr/rules.h"
#include "kr/session.h"
#include "kr_fixture.h"
#include "krsim_process.h"
#include "loopback.h"
#include "process.h"
#include "temp_dir.h"
#include "wait_until.h"

#include <gtest/gtest.h>
#include <memory>
#include <nlohmann/json.hpp>
#include <string>
#include <vector>

namespace {
// Gives krsim a JSON profile, logs in with kr_open and reads filters, items and text back through
// libkr. For the profile's filters the expected result is computed: the profile's lines go through
// the same formatters as the rules received, so both sides are compared as normalised text.
// krsim's output then shows which listings the client asked for and how they were answered. The
// last test needs no client, as it runs krsim to its exit on profiles it must refuse.
constexpr const char *PASSWORD = "listing-pass";

kr_timing client_timing()
{
    kr_timing timing;
    timing.reply_wait_ms = 10000;
    timing.connect_tries = 1;
    timing.connect_pause_ms = 1;
    return timing;
}

// krsim on its own loopback address with a profile.
class krsim_with_profile {
  public:
    // The address must be known before the command line is built, and both files must exist before
    // krsim starts with their paths.
    krsim_with_profile(const temp_dir &dir, const nlohmann::json &profile) : addr_(unique_loopback_addr())
    {
        std::string password_file = dir.write("password", std::string(PASSWORD) + "\n");
        std::string profile_file = dir.write("device.json", profile.dump());
        process_ = start_krsim(
            {"--address", dotted(addr_), "--password-file", password_file, "--profile", profile_file}, dir.path());
    }
    bool wait_for_output(const std::string &text)
    {
        // A krsim that has ended writes nothing more: the wait stops then.
        wait_until([&] { return process_->out().find(text) != std::string::npos || !process_->running(); },
                   std::chrono::seconds(10));
        return process_->out().find(text) != std::string::npos;
    }
    std::string out() const { return process_->out(); }
    std::string host() const { return dotted(addr_); }

  private:
    uint32_t addr_;
    std::unique_ptr<child_process> process_;
};

// Owner of one list from kr_read_filters. The destructor frees it even when a failed ASSERT leaves
// the test early.
struct filter_list {
    kr_filter *head = nullptr;
    ~filter_list() { kr_free_filters(head); }
};

// A filter as rule texts by kind, as the numeric formatter writes them.
struct rule_texts {
    std::vector<std::string> ip, ipx, sap;
    // Compares element by element, so the order of rules within a kind counts. The order between
    // kinds is not kept in this form and is not compared.
    bool operator==(const rule_texts &) const = default;
};

// GoogleTest finds this by argument-dependent lookup, so it has to stay in the namespace of
// rule_texts. Without it a failed comparison would show raw bytes in place of the rules.
void PrintTo(const rule_texts &t, std::ostream *os)
{
    *os << "ip {";
    for (const auto &x : t.ip)
        *os << " \"" << x << "\"";
    *os << " } ipx {";
    for (const auto &x : t.ipx)
        *os << " \"" << x << "\"";
    *os << " } sap {";
    for (const auto &x : t.sap)
        *os << " \"" << x << "\"";
    *os << " }";
}

rule_texts texts_of(const kr_filter *f)
{
    rule_texts t;
    char line[512];
    // The last argument, 1, must be the same as in expected_texts, or equal rules would be written
    // differently on the two sides.
    for (const kr_ip_rule *r = f->ip_rules; r != nullptr; r = r->next) {
        kr_format_ip_rule(line, sizeof line, r, 1);
        t.ip.push_back(line);
    }
    for (const kr_ipx_rule *r = f->ipx_rules; r != nullptr; r = r->next) {
        kr_format_ipx_rule(line, sizeof line, r);
        t.ipx.push_back(line);
    }
    for (const kr_sap_rule *r = f->sap_rules; r != nullptr; r = r->next) {
        kr_format_sap_rule(line, sizeof line, r);
        t.sap.push_back(line);
    }
    // The counters in the filter have to agree with the lists actually walked.
    EXPECT_EQ(static_cast<size_t>(f->ip_count), t.ip.size());
    EXPECT_EQ(static_cast<size_t>(f->ipx_count), t.ipx.size());
    EXPECT_EQ(static_cast<size_t>(f->sap_count), t.sap.size());
    return t;
}

// What the listings should show for a filter file's lines: each line parsed and formatted again,
// in file order within its kind; lines no parser takes are not shown.
rule_texts expected_texts(const std::vector<std::string> &lines, bool with_ipx_sap)
{
    rule_texts t;
    char line[512], msg[256];
    for (const auto &text : lines) {
        kr_ip_rule ip;
        kr_ipx_rule ipx;
        kr_sap_rule sap;
        // The parsers are tried in a fixed order and the first to accept a line decides its kind,
        // so a line that several would take counts as the earliest of them.
        if (kr_parse_ip_rule(&ip, text.c_str(), 1, msg, sizeof msg) == 0) {
            kr_format_ip_rule(line, sizeof line, &ip, 1);
            t.ip.push_back(line);
        } else if (kr_parse_ipx_rule(&ipx, text.c_str(), 1, msg, sizeof msg) == 0) {
            kr_format_ipx_rule(line, sizeof line, &ipx);
            // The flag is tested inside the branch: an IPX rule that is not wanted is dropped here
            // and never offered to the SAP parser.
            if (with_ipx_sap)
                t.ipx.push_back(line);
        } else if (kr_parse_sap_rule(&sap, text.c_str(), 1, msg, sizeof msg) == 0) {
            kr_format_sap_rule(line, sizeof line, &sap);
            if (with_ipx_sap)
                t.sap.push_back(line);
        }
    }
    return t;
}

// Gives every rule its own number, starting at 1001: a count of 5 yields ports 1001 to 1005. A
// rule that is lost, repeated or out of place then shows in the comparison.
std::vector<std::string> numbered(const std::string &prefix, int count)
{
    std::vector<std::string> out;
    for (int i = 1; i <= count; ++i)
        out.push_back(prefix + std::to_string(1000 + i));
    return out;
}

// Filters named so that the first (index 0) and the third continue over several messages.
const std::map<std::string, std::vector<std::string>> &profile_filters()
{
    // The map sorts by name, which fixes the indexes: aa-first is 0, cc-third is 2 and dd-empty is
    // 3. The bigfilt requests checked below contain these numbers, so a new or renamed filter can
    // shift them.
    static const std::map<std::string, std::vector<std::string>> filters = [] {
        std::map<std::string, std::vector<std::string>> f;
        f["aa-first"] = numbered("permit 10.0.0.0/8 0.0.0.0/0 tcp dst eq ", 5);
        // One filter with rules of all three kinds. The line that is no rule stands fifth, and the
        // bigfilt test looks for "rule 5 not listed", so its place matters.
        f["bb-mixed"] = {"deny 0.0.0.0/0 10.1.1.1/32 icmp type 8",
                         "permit =office 0.0.0.0/0 udp log",
                         "permit srcnet 0000ABCD srcsocket gt 0451 dstsocket lt 4000",
                         "permit service 4 server FS1 socket lt 0451",
                         "this is no rule",
                         "permit 10.1.2.3/32 192.168.1.0/24 tcp src lt 1024 dst eq 80 estab"};
        f["cc-third"] = numbered("deny 192.168.0.0/16 0.0.0.0/0 udp dst gt ", 7);
        // A filter without rules must still appear by name in the listings.
        f["dd-empty"] = {};
        f["ee-ipx"] = {"deny dstnet 00000001 dsthost 0800201a2b3c", "permit"};
        return f;
    }();
    return filters;
}

// The filters are set last, so they replace a "filters" key that extra might bring along.
nlohmann::json profile_with(const nlohmann::json &extra)
{
    nlohmann::json profile = extra;
    profile["filters"] = profile_filters();
    return profile;
}

class krsim_listings_test : public ::testing::Test {
  protected:
    // The timing override is active before a test opens its session. Members are destroyed in
    // reverse order, so session_ goes first, while the override and the directory still exist.
    krsim_listings_test() : timing_(client_timing()) { empty_batch(); }
    int open(krsim_with_profile &dev)
    {
        // Has to be set before kr_open, because the login takes place inside that call.
        session_->options = KR_PLAIN_LOGIN;
        return kr_open(dev.host().c_str(), PASSWORD, session_.get());
    }
    kr_session *session() { return session_.get(); }

    temp_dir dir_;
    timing_override timing_;
    kr::session_owner session_;
};

void expect_filters(kr_filter *list, bool with_ipx_sap)
{
    std::vector<std::string> names;
    for (kr_filter *f = list; f != nullptr; f = f->next) {
        SCOPED_TRACE(f->name);
        names.push_back(f->name);
        auto found = profile_filters().find(f->name);
        // ASSERT leaves only this function, which must therefore return void. It stops before the
        // end iterator is dereferenced, and the caller carries on.
        ASSERT_NE(found, profile_filters().end());
        EXPECT_EQ(texts_of(f), expected_texts(found->second, with_ipx_sap));
    }
    // Catches what the loop cannot: a missing filter, a repeated one, a wrong order, or an empty
    // list, for which the loop body never runs.
    EXPECT_EQ(names, (std::vector<std::string>{"aa-first", "bb-mixed", "cc-third", "dd-empty", "ee-ipx"}));
}

TEST_F(krsim_listings_test, BigfiltContinuesFiltersOverSeveralMessagesAndPages)
{
    krsim_with_profile dev(dir_, profile_with({{"rules_per_message", 2}, {"page_size", 3}}));
    ASSERT_EQ(open(dev), 0) << kr_strerror();
    filter_list list{kr_read_filters(session())};
    // bigfilt carries IP rules only, so the IPX and SAP rules of the profile are expected to be
    // absent.
    expect_filters(list.head, false);
    EXPECT_GE(session()->fd, 0);
    std::string out = dev.out();
    // The numbers are filter index and first rule. With 2 rules per message, the 5 rules of
    // aa-first continue at 2 and 4, and the 7 rules of cc-third at 2, 4 and 6. With 3 filters per
    // page, the next page starts at filter 3, rule 0.
    for (const char *request : {"listing \"bigfilt\"", "listing \"bigfilt 0 2\"", "listing \"bigfilt 0 4\"",
                                "listing \"bigfilt 2 2\"", "listing \"bigfilt 2 6\"", "listing \"bigfilt 3 0\""})
        EXPECT_NE(out.find(request), std::string::npos) << request << "\n" << out;
    // Once bigfilt is served, the client must not fall back to the older listing.
    EXPECT_EQ(out.find("listing \"filters\""), std::string::npos) << out;
    EXPECT_NE(out.find("rule 5 not listed"), std::string::npos) << out;
}

TEST_F(krsim_listings_test, WithoutBigfiltTheOlderListingsCarryIpxAndSapRules)
{
    for (int page : {0, 1, 2}) {
        SCOPED_TRACE(page);
        // The page size is part of the profile krsim is started with, so each round has its own
        // directory, krsim and session.
        temp_dir dir;
        krsim_with_profile dev(dir, profile_with({{"bigfilt", false}, {"page_size", page}}));
        kr::session_owner s;
        s->options = KR_PLAIN_LOGIN;
        ASSERT_EQ(kr_open(dev.host().c_str(), PASSWORD, s.get()), 0) << kr_strerror();
        filter_list list{kr_read_filters(s.get())};
        expect_filters(list.head, true);
        EXPECT_GE(s->fd, 0);
        std::string out = dev.out();
        // The client tries bigfilt first, and its refusal is what leads to the older listings.
        EXPECT_NE(out.find("listing \"bigfilt\": refused"), std::string::npos) << out;
        EXPECT_NE(out.find("listing \"sapfilt\""), std::string::npos) << out;
    }
}

TEST_F(krsim_listings_test, FiltersInstalledBySyncAreListed)
{
    krsim_with_profile dev(dir_, nlohmann::json::object());
    ASSERT_EQ(open(dev), 0) << kr_strerror();
    filter_list none{kr_read_filters(session())};
    EXPECT_EQ(none.head, nullptr);
    // A null list alone could also mean a failed read; the connection that is still open tells the
    // two apart.
    EXPECT_GE(session()->fd, 0) << "no filters is no failure";
    // Rule 2 is sent before rule 1, so the listing proves that rules are ordered by number and not
    // by arrival. The filter-sync must come last, as it installs what was set before it.
    for (const char *command : {"set filter new 2 deny 0.0.0.0/0 10.0.0.0/8 tcp dst eq 23",
                                "set filter new 1 permit 10.0.0.0/8 0.0.0.0/0 tcp dst eq 23", "filter-sync new"}) {
        ASSERT_EQ(kr_command(session(), command), 0);
        ASSERT_EQ(kr_wait(session(), 1), 0) << command;
    }
    filter_list list{kr_read_filters(session())};
    ASSERT_NE(list.head, nullptr);
    EXPECT_STREQ(list.head->name, "new");
    // The formatter pads "deny" to the width of "permit", hence the three blanks.
    EXPECT_EQ(texts_of(list.head).ip, (std::vector<std::string>{"permit 10.0.0.0/8 0.0.0.0/0 tcp dst eq 23",
                                                                "deny   0.0.0.0/0 10.0.0.0/8 tcp dst eq 23"}));
    EXPECT_EQ(list.head->next, nullptr);
}

TEST_F(krsim_listings_test, ItemsAndTextsComeFromTheProfile)
{
    nlohmann::json profile = {{"items", {"tty1 9600 1k 0 0 0 0 vt100 x S0 dialin 1F ok", "tty2 19200", "modem3 0"}},
                              {"texts", {{"", "Access server, 2 lines\nready\n"}}}};
    krsim_with_profile dev(dir_, profile);
    ASSERT_EQ(open(dev), 0) << kr_strerror();
    // With no array and no room the call returns just the number of items, which a caller can use
    // to size its array.
    EXPECT_EQ(kr_read_items(session(), nullptr, 0), 3) << "a count-only call";
    std::vector<kr_item> items(3);
    ASSERT_EQ(kr_read_items(session(), items.data(), 3), 3);
    EXPECT_STREQ(items[0].name, "tty1");
    EXPECT_EQ(items[0].it_02, 9600);
    // The "1k" in the profile's line is read as 1000, not 1024.
    EXPECT_EQ(items[0].it_03, 1000);
    EXPECT_STREQ(items[0].it_08, "vt100");
    EXPECT_STREQ(items[0].it_10, "S0");
    EXPECT_STREQ(items[0].it_11, "dialin");
    // This column is hexadecimal: 1F is 31.
    EXPECT_EQ(items[0].it_12, 0x1f);
    EXPECT_STREQ(items[0].it_13, "ok");
    EXPECT_STREQ(items[1].name, "tty2");
    EXPECT_EQ(items[1].it_02, 19200);
    EXPECT_STREQ(items[2].name, "modem3");
    char text[KR_TEXT_SIZE];
    ASSERT_EQ(kr_get_text(session(), text, sizeof text), 0);
    EXPECT_STREQ(text, "Access server, 2 lines\nready\n");
    EXPECT_GE(session()->fd, 0);
}

TEST_F(krsim_listings_test, BadProfileKeysStopTheStart)
{
    // Each profile breaks one rule: a wrong type, a number out of range, an item that is empty or
    // holds a line break, or a text one byte longer than KR_MSGBUF_PAYLOAD.
    const nlohmann::json bad[] = {
        {{"bigfilt", "yes"}},          {{"rules_per_message", 0}},
        {{"rules_per_message", 5000}}, {{"page_size", -1}},
        {{"items", "tty1"}},           {{"items", {"", "x"}}},
        {{"items", {"two\nlines"}}},   {{"texts", {"a", "b"}}},
        {{"texts", {{"", 5}}}},        {{"texts", {{"", std::string(KR_MSGBUF_PAYLOAD + 1, 'x')}}}},
    };
    for (const auto &profile : bad) {
        // Cut to 80 characters because the profile with the overlong text would flood the trace.
        SCOPED_TRACE(profile.dump().substr(0, 80));
        temp_dir dir;
        std::string password_file = dir.write("password", "p\n");
        std::string profile_file = dir.write("device.json", profile.dump());
        run_result r = run_program("krsim", {"--address", dotted(unique_loopback_addr()), "--password-file",
                                             password_file, "--profile", profile_file});
        EXPECT_EQ(r.status, 1);
        // The message must give the file name and then a quoted key, so that the user can find the
        // faulty entry.
        EXPECT_NE(r.err.find("device.json: \""), std::string::npos) << r.err;
    }
}
} // namespace
