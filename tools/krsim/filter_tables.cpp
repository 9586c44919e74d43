/*
 * Answers the filter listing requests from the installed rule texts. answer_filter_table picks the
 * listing by its keyword and checks the numbers; list_filters parses each rule and sorts it into
 * IP, IPX or SAP lines; filter_line then packs those lines into messages. The older listings are
 * built afresh for each request. "bigfilt" instead keeps a snapshot and its place in the page in
 * the caller's filter_listing_state, so a listing has to be started from its beginning before
 * later pages or the rest of a long filter can be asked for.
 */
#include "filter_tables.h"

#include "printable.h"
#include "say.h"

#include "kr/message.h"
#include "kr/rules.h"

#include <algorithm>
#include <cstdarg>
#include <cstdio>
#include <cstdlib>
#include <cstring>

namespace {

constexpr const char *BIGFILT = "bigfilt";
constexpr const char *IP_LISTING = "filters";
constexpr const char *IPX_LISTING = "ipxfilt";
constexpr const char *SAP_LISTING = "sapfilt";
constexpr uint8_t REFUSAL = KRSIM_REFUSAL;
// A reply line and its newline fit in one payload.
constexpr size_t MAX_LINE = KR_MSGBUF_PAYLOAD - 1;

// A listing field is one word: no blank, no control character, nothing empty.
bool is_word(const char *text)
{
    if (*text == '\0')
        return false;
    // Read as unsigned char because a signed one would make bytes from 0x80 up negative, and so
    // smaller than a blank. As it is, UTF-8 names pass.
    for (const unsigned char *p = reinterpret_cast<const unsigned char *>(text); *p != '\0'; ++p)
        if (*p <= ' ' || *p == 0x7f)
            return false;
    return true;
}

// An empty address or network text is shown as a placeholder word: the rule's flags say it is
// not given, so the reader never looks at it.
const char *word_or(const char *text, const char *placeholder) { return *text == '\0' ? placeholder : text; }

// Declared separately because GCC does not take the attribute in this place on a definition. It
// lets the compiler check the arguments against the format.
std::string format(const char *format, ...) __attribute__((format(printf, 1, 2)));
std::string format(const char *format, ...)
{
    // vsnprintf cuts longer text to 255 characters and still terminates it.
    char buffer[256];
    va_list args;
    va_start(args, format);
    vsnprintf(buffer, sizeof buffer, format, args);
    va_end(args);
    return buffer;
}

// Writes one IP rule as a line of blank-separated fields. A text with a blank in it would shift
// the fields behind it, so such a rule gives false and leaves out unchanged.
bool ip_fields(const kr_ip_rule &r, int number, std::string &out)
{
    const char *src = word_or(r.src, "0.0.0.0"), *dst = word_or(r.dst, "0.0.0.0");
    if (!is_word(src) || !is_word(dst))
        return false;
    out = format("%d %u %s %u %s %u %d %u %u", number, r.flags, src, r.src_bits, dst, r.dst_bits, r.protocol,
                 r.src_port, r.dst_port);
    return true;
}

bool ipx_fields(const kr_ipx_rule &r, int number, std::string &out)
{
    const char *texts[] = {word_or(r.src_net, "0"), word_or(r.src_host, "0"), word_or(r.dst_net, "0"),
                           word_or(r.dst_host, "0")};
    for (const char *t : texts)
        if (!is_word(t))
            return false;
    // Sockets are written in hexadecimal without a prefix, so 1105 appears as 451; the number and
    // the flags stay decimal.
    out = format("%d %u %s %s %X %s %s %X", number, r.flags, texts[0], texts[1], r.src_socket, texts[2], texts[3],
                 r.dst_socket);
    return true;
}

bool sap_fields(const kr_sap_rule &r, int number, std::string &out)
{
    const char *texts[] = {word_or(r.server, "0"), word_or(r.network, "0"), word_or(r.host, "0")};
    for (const char *t : texts)
        if (!is_word(t))
            return false;
    // Service and socket are hexadecimal here, as the sockets are in the IPX lines.
    out = format("%d %u %s %X %s %s %X", number, r.flags, texts[0], r.service, texts[1], texts[2], r.socket);
    return true;
}

int profile_int(const nlohmann::json &profile, const char *key, int fallback)
{
    auto found = profile.find(key);
    // A missing key and a value of another type, such as 2.5 or "4", both give the fallback.
    if (found == profile.end() || !found->is_number_integer())
        return fallback;
    return found->get<int>();
}

bool knows_bigfilt(const nlohmann::json &profile)
{
    auto found = profile.find("bigfilt");
    // Only an explicit false switches the listing off; a missing key or a value that is not a
    // boolean leaves it on.
    return found == profile.end() || !found->is_boolean() || found->get<bool>();
}

// "NAME COUNT[ FIRST]" and as many " |RULE" from rules[first] on as limit and the payload allow.
// Returns the line with its newline and sets next to the first rule not in it.
std::string filter_line(const std::string &head, const std::vector<std::string> &rules, size_t first, size_t limit,
                        size_t &next)
{
    std::string line = head;
    next = first;
    // The 2 is for the " |" before each rule; the newline has its room already, as MAX_LINE is one
    // less than the payload. Rules are added whole or not at all, and the first that does not fit
    // ends the line.
    while (next < rules.size() && next - first < limit && line.size() + 2 + rules[next].size() <= MAX_LINE) {
        line += " |" + rules[next];
        ++next;
    }
    return line + "\n";
}

reply_list refusal() { return reply_list{std::vector<uint8_t>{REFUSAL}}; }

// The numbers after the keyword: none, or each a plain decimal number. false when malformed.
bool request_numbers(const std::string &rest, std::vector<long> &out)
{
    // rest is empty or begins with the blank behind the keyword. " 3 12" gives 3 and 12, while a
    // doubled or trailing blank is malformed because no digit follows it.
    size_t i = 0;
    while (i < rest.size()) {
        if (rest[i] != ' ')
            return false;
        ++i;
        size_t start = i;
        long value = 0;
        // Reads at most nine digits, so value stays below 1000000000 and fits even a 32-bit long.
        // A tenth digit is then found where a blank or the end is due, and the request is refused.
        while (i < rest.size() && rest[i] >= '0' && rest[i] <= '9' && i - start < 9)
            value = value * 10 + (rest[i++] - '0');
        if (i == start || (i < rest.size() && rest[i] != ' '))
            return false;
        out.push_back(value);
    }
    return true;
}

// Returns a reference into f, which must outlive its use. Any keyword other than the IPX and SAP
// ones gets the IP rules.
const std::vector<std::string> &rules_of(const listed_filter &f, const char *keyword)
{
    if (strcmp(keyword, IPX_LISTING) == 0)
        return f.ipx;
    if (strcmp(keyword, SAP_LISTING) == 0)
        return f.sap;
    return f.ip;
}

// "filters", "ipxfilt", "sapfilt": the page from start on, after the header when asked for without
// a number.
reply_list older_listing(const char *keyword, const std::vector<listed_filter> &all, size_t page_size,
                         std::optional<long> start)
{
    // Points into all, so that must stay alive until the replies are built. "filters" shows
    // filters without IP rules too; the other two leave out filters that have no rule of their
    // kind.
    std::vector<const listed_filter *> shown;
    for (const auto &f : all)
        if (strcmp(keyword, IP_LISTING) == 0 || !rules_of(f, keyword).empty())
            shown.push_back(&f);
    size_t total = shown.size();
    size_t from = start ? static_cast<size_t>(*start) : 0;
    // With 5 filters and a page size of 2, "filters" sends the header "filters 5 2" and filters 0
    // and 1, "filters 4" sends the last one alone, and "filters 5" is refused. Without a number an
    // empty table is no error: the header goes out by itself.
    if (start && from >= total)
        return refusal();
    reply_list replies;
    if (!start)
        replies.push_back(text_reply(format("%s %zu %zu\n", keyword, total, page_size)));
    // A page size of 0 means no paging: everything from the start position on is sent.
    size_t to = page_size == 0 ? total : std::min(total, from + page_size);
    for (size_t i = from; i < to; ++i) {
        const auto &rules = rules_of(*shown[i], keyword);
        size_t next;
        replies.push_back(
            text_reply(filter_line(shown[i]->name + " " + std::to_string(rules.size()), rules, 0, rules.size(), next)));
    }
    return replies;
}

std::string bigfilt_header(const filter_listing_state &state, size_t limit, size_t page_size)
{
    return format("%s %zu %zu %zu\n", BIGFILT, state.filters.size(), limit, page_size);
}

// Filter index from rule first on; true when the filter is complete, else the page waits.
bool bigfilt_filter(filter_listing_state &state, size_t index, size_t first, size_t limit, reply_list &replies)
{
    // Only the IP rules are listed here; IPX and SAP rules appear in the older listings.
    const listed_filter &f = state.filters[index];
    size_t next;
    std::string head = f.name + " " + std::to_string(f.ip.size()) + " " + std::to_string(first);
    replies.push_back(text_reply(filter_line(head, f.ip, first, limit, next)));
    // Rules are left over, so the place is noted. The peer is expected to ask for this filter
    // again from the first rule it lacks, and the page then goes on from there.
    if (next < f.ip.size()) {
        state.waiting = index;
        state.continuing = true;
        return false;
    }
    return true;
}

// The filters of the current page from index on, until one does not fit in its message.
void bigfilt_page_from(filter_listing_state &state, size_t index, size_t limit, reply_list &replies)
{
    // Cleared first, so it is true afterwards only if a filter of this run was cut short.
    state.continuing = false;
    for (size_t i = index; i < state.page_end; ++i)
        if (!bigfilt_filter(state, i, 0, limit, replies))
            return;
}

reply_list bigfilt_listing(filter_listing_state &state, const filter_table &filters, int connection,
                           const std::vector<long> &numbers, size_t limit, size_t page_size)
{
    reply_list replies;
    // The first number is the filter's index in the listing, the second the index of its first
    // wanted rule; both count from 0.
    size_t index = numbers.empty() ? 0 : static_cast<size_t>(numbers[0]);
    size_t first = numbers.size() < 2 ? 0 : static_cast<size_t>(numbers[1]);
    if (numbers.size() > 2)
        return refusal();
    if (numbers.empty() || (index == 0 && first == 0)) {
        // A new listing: the filters as they are now.
        state.filters = list_filters(filters, connection);
        state.continuing = false;
        replies.push_back(text_reply(bigfilt_header(state, limit, page_size)));
        state.page_end = page_size == 0 ? state.filters.size() : std::min(state.filters.size(), page_size);
        bigfilt_page_from(state, 0, limit, replies);
        return replies;
    }
    // Checked against the snapshot, not against the filters installed now.
    if (index >= state.filters.size())
        return refusal();
    // The start of a later page. It replaces page_end, so a continuation still open from the page
    // before is given up.
    if (first == 0) {
        state.page_end = page_size == 0 ? state.filters.size() : std::min(state.filters.size(), index + page_size);
        bigfilt_page_from(state, index, limit, replies);
        return replies;
    }
    // There is no rule at that position, so a continuation of a filter without IP rules is refused
    // too.
    if (first >= state.filters[index].ip.size())
        return refusal();
    if (index == 0)
        replies.push_back(text_reply(bigfilt_header(state, limit, page_size)));
    if (!state.continuing || state.waiting != index)
        state.page_end = index + 1; // a continuation nobody waited for: that filter alone
    // Say a page holds filters 0 to 2, filter 1 has 10 rules and the limit is 4. The page stops
    // after rules 0 to 3 of filter 1; "bigfilt 1 4" sends rules 4 to 7 and stops again; "bigfilt 1
    // 8" sends the last two and goes on with filter 2.
    if (bigfilt_filter(state, index, first, limit, replies))
        bigfilt_page_from(state, index + 1, limit, replies);
    return replies;
}

} // namespace

std::vector<listed_filter> list_filters(const filter_table &filters, int connection)
{
    std::vector<listed_filter> out;
    for (const auto &[name, rules] : filters) {
        // Names are fields of the listing lines too. A filter skipped here takes no index, so the
        // positions used in requests count listed filters only.
        if (!is_word(name.c_str())) {
            say("conn %d: filter %s not listed: its name is not one word", connection, printable(name).c_str());
            continue;
        }
        listed_filter f;
        f.name = name;
        for (size_t i = 0; i < rules.size(); ++i) {
            char msg[256];
            std::string fields;
            bool shown = false;
            kr_ip_rule ip;
            kr_ipx_rule ipx;
            kr_sap_rule sap;
            int line = static_cast<int>(i + 1);
            // The parsers are tried in the order IP, IPX, SAP, and the first to accept the text
            // decides the kind. Their message in msg is not used; the log line below quotes the
            // rule instead.
            if (kr_parse_ip_rule(&ip, rules[i].c_str(), line, msg, sizeof msg) == 0) {
                // Each kind is numbered from 1 on its own, counting listed rules only: an IP, an
                // IPX and another IP rule become IP 1, IPX 1 and IP 2.
                shown = ip_fields(ip, static_cast<int>(f.ip.size() + 1), fields);
                if (shown)
                    f.ip.push_back(fields);
            } else if (kr_parse_ipx_rule(&ipx, rules[i].c_str(), line, msg, sizeof msg) == 0) {
                shown = ipx_fields(ipx, static_cast<int>(f.ipx.size() + 1), fields);
                if (shown)
                    f.ipx.push_back(fields);
            } else if (kr_parse_sap_rule(&sap, rules[i].c_str(), line, msg, sizeof msg) == 0) {
                shown = sap_fields(sap, static_cast<int>(f.sap.size() + 1), fields);
                if (shown)
                    f.sap.push_back(fields);
            }
            // Reached both when no parser accepts the text and when a field is not one word. The
            // rule stays installed and is only missing from the listing.
            if (!shown)
                say("conn %d: filter %s rule %zu not listed: \"%s\" is no rule of the listings", connection,
                    printable(name).c_str(), i + 1, printable(rules[i]).c_str());
        }
        out.push_back(std::move(f));
    }
    return out;
}

// Each key may be absent. The first bad one fills error and ends the check; error is left alone on
// success.
bool check_filter_table_profile(const nlohmann::json &profile, std::string &error)
{
    if (profile.contains("bigfilt") && !profile["bigfilt"].is_boolean()) {
        error = "\"bigfilt\" is not true or false";
        return false;
    }
    if (profile.contains("rules_per_message")) {
        const auto &v = profile["rules_per_message"];
        // The type is tested first because get throws on a value that is not a number. Reading it
        // as long long keeps a number too large for int from being narrowed before the range
        // check.
        if (!v.is_number_integer() || v.get<long long>() < 1 || v.get<long long>() > KRSIM_MAX_RULES_PER_MESSAGE) {
            error = "\"rules_per_message\" is not a number from 1 to " + std::to_string(KRSIM_MAX_RULES_PER_MESSAGE);
            return false;
        }
    }
    if (profile.contains("page_size")) {
        const auto &v = profile["page_size"];
        if (!v.is_number_integer() || v.get<long long>() < 0 || v.get<long long>() > 100000) {
            error = "\"page_size\" is not a number from 0 to 100000";
            return false;
        }
    }
    return true;
}

std::optional<reply_list> answer_filter_table(filter_listing_state &state, const nlohmann::json &profile,
                                              const filter_table &filters, int connection, const std::string &request)
{
    size_t blank = request.find(' ');
    // Without a blank, substr gets npos as its length and returns the whole request.
    std::string keyword = request.substr(0, blank);
    std::string rest = blank == std::string::npos ? "" : request.substr(blank);
    const char *known[] = {BIGFILT, IP_LISTING, IPX_LISTING, SAP_LISTING};
    const char *listing = nullptr;
    for (const char *k : known)
        if (keyword == k)
            listing = k;
    // Not a refusal: it tells the caller that the request belongs to somebody else.
    if (listing == nullptr)
        return std::nullopt;
    std::string shown = printable(request);
    std::vector<long> numbers;
    if (!request_numbers(rest, numbers)) {
        say("conn %d: listing \"%s\": refused (malformed)", connection, shown.c_str());
        return refusal();
    }
    size_t page_size = static_cast<size_t>(std::max(0, profile_int(profile, "page_size", 0)));
    reply_list replies;
    // Comparing pointers is enough, since listing was copied from the array that holds BIGFILT
    // itself.
    if (listing == BIGFILT) {
        if (!knows_bigfilt(profile)) {
            say("conn %d: listing \"%s\": refused (no such listing on this device)", connection, shown.c_str());
            return refusal();
        }
        int limit = profile_int(profile, "rules_per_message", KRSIM_RULES_PER_MESSAGE);
        // A value out of range is replaced by the default, not moved to the nearest bound.
        if (limit < 1 || limit > KRSIM_MAX_RULES_PER_MESSAGE)
            limit = KRSIM_RULES_PER_MESSAGE;
        replies = bigfilt_listing(state, filters, connection, numbers, static_cast<size_t>(limit), page_size);
    } else {
        if (numbers.size() > 1) {
            say("conn %d: listing \"%s\": refused (malformed)", connection, shown.c_str());
            return refusal();
        }
        std::optional<long> start;
        if (!numbers.empty())
            start = numbers[0];
        // Parsed anew for each request and without touching state, so these pages follow the
        // installed filters and leave a "bigfilt" page in progress alone.
        replies = older_listing(listing, list_filters(filters, connection), page_size, start);
    }
    say("conn %d: listing \"%s\": %zu replies", connection, shown.c_str(), replies.size());
    return replies;
}
