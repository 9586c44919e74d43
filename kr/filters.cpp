#include "kr/filters.h"

#include "state.h"

#include "kr/error.h"
#include "kr/fields.h"
#include "kr/message.h"
#include "kr/tables.h"

#include "reader_result.h"

#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>

namespace {

constexpr char RULE_BAR = '|';
// The header's third number when the reply does not carry it; it is not used.
constexpr int32_t BIGFILT_THIRD_DEFAULT = 79;
// Scratch names compared with filter names: longer than a name field, so that a cut word never
// equals a name.
constexpr size_t SCRATCH_NAME_SIZE = 32;
constexpr size_t KEYWORD_SIZE = 64;

const char *payload_text(const kr_message *m) { return reinterpret_cast<const char *>(m->payload); }
const char *payload_end(const kr_message *m) { return payload_text(m) + m->length; }

const char *skip_blanks(const char *p, const char *end)
{
    while (p < end && (*p == ' ' || *p == '\t'))
        ++p;
    return p;
}

const char *parse_rule(const char *p, const char *end, kr_ip_rule *r)
{
    return kr_parse_fields_until(p, end, "%d %d %s %d %s %d %d %d %d", r->number, r->flags, r->src, r->src_bits, r->dst,
                                 r->dst_bits, r->protocol, r->src_port, r->dst_port);
}

const char *parse_rule(const char *p, const char *end, kr_ipx_rule *r)
{
    return kr_parse_fields_until(p, end, "%d %d %s %s %x %s %s %x", r->number, r->flags, r->src_net, r->src_host,
                                 r->src_socket, r->dst_net, r->dst_host, r->dst_socket);
}

const char *parse_rule(const char *p, const char *end, kr_sap_rule *r)
{
    return kr_parse_fields_until(p, end, "%d %d %s %x %s %s %x", r->number, r->flags, r->server, r->service, r->network,
                                 r->host, r->socket);
}

template <typename Rule> void free_rules(Rule *rule)
{
    while (rule != nullptr) {
        Rule *next = rule->next;
        free(rule);
        rule = next;
    }
}

void free_filter(kr_filter *f)
{
    free_rules(f->ip_rules);
    free_rules(f->ipx_rules);
    free_rules(f->sap_rules);
    free(f);
}

// Appends rules to a filter's list; the count follows the records.
template <typename Rule> struct rule_sink {
    Rule **tail;
    int32_t *count;

    rule_sink(Rule **head, int32_t *count_field) : tail(head), count(count_field)
    {
        while (*tail != nullptr)
            tail = &(*tail)->next;
    }
    // The rule after the bar at p; null when memory runs out.
    const char *add(const char *p, const char *end)
    {
        Rule *rule = static_cast<Rule *>(calloc(1, sizeof(Rule)));
        if (rule == nullptr)
            return nullptr;
        p = parse_rule(p + 1, end, rule);
        *tail = rule;
        tail = &rule->next;
        ++*count;
        return p;
    }
};

// The rules of one filter reply from p on: at most declared of them, each after a bar. A turn
// that finds no bar leaves the position where it is, so the turns after it find none either: the
// loop stops there. false when memory runs out.
template <typename Rule> bool read_rules(const char *p, const char *end, int32_t declared, rule_sink<Rule> sink)
{
    for (int32_t turn = 0; turn < declared; ++turn) {
        p = skip_blanks(p, end);
        if (p >= end || *p != RULE_BAR)
            return true;
        p = sink.add(p, end);
        if (p == nullptr)
            return false;
    }
    return true;
}

// Memory ran out in the middle of a listing: the replies still due would be read as the answers
// to the next request, so the session goes.
void out_of_memory(kr_session *session)
{
    kr_drop_connection(session);
    kr_session_fail(session, kr_system_error(ENOMEM));
}

// The list as read, newest first, sorted by name: the stable sort keeps the one read last first
// among equal names.
kr_filter *sorted(kr_filter *newest_first) { return kr_sort_by_name(newest_first); }

// One "bigfilt" filter, index i of the listing, whose first reply is in kr_msgbuf. Null with the
// session closed when a send or read fails or memory runs out.
kr_filter *read_bigfilter(kr_session *session, int32_t index)
{
    const kr_message *reply = kr_session_msgbuf(session);
    auto *f = static_cast<kr_filter *>(calloc(1, sizeof(kr_filter)));
    if (f == nullptr) {
        out_of_memory(session);
        return nullptr;
    }
    int32_t declared = 0, unused = 0;
    const char *end = payload_end(reply);
    const char *p = kr_parse_fields_until(payload_text(reply), end, "%s %d %d", f->name, declared, unused);
    rule_sink<kr_ip_rule> sink(&f->ip_rules, &f->ip_count);
    bool continued = false; // the position is right after a continuation's leading fields
    for (int32_t turn = 0; turn < declared; ++turn) {
        p = skip_blanks(p, end);
        bool found = p < end && *p == RULE_BAR;
        if (found) {
            p = sink.add(p, end);
            if (p == nullptr) {
                free_filter(f);
                out_of_memory(session);
                return nullptr;
            }
        } else if (continued) {
            // A continuation that brings no rule: the device has no more to give, and is not
            // asked again for each of the turns left.
            break;
        }
        continued = false;
        p = skip_blanks(p, end);
        if (p < end && *p == '\n' && f->ip_count < declared) {
            char request[KEYWORD_SIZE];
            snprintf(request, sizeof request, "%s %d %d", KR_BIG_FILTER_TABLE, index, f->ip_count);
            // For filter 0 the device answers with the header again before the continuation.
            if (kr_table_send(session, request) != 0 || kr_table_read(session) != 0 ||
                (index == 0 && kr_table_read(session) != 0)) {
                free_filter(f);
                return nullptr;
            }
            char name[SCRATCH_NAME_SIZE];
            int32_t count = 0, first = 0;
            end = payload_end(reply);
            p = kr_parse_fields_until(payload_text(reply), end, "%s %d %d", name, count, first);
            continued = true;
            continue;
        }
        if (!found)
            break;
    }
    return f;
}

struct filter_listing {
    kr_filter *newest_first = nullptr;
};

int add_ip_filter(void *context, const char *text, const char *end)
{
    auto *listing = static_cast<filter_listing *>(context);
    auto *f = static_cast<kr_filter *>(calloc(1, sizeof(kr_filter)));
    if (f == nullptr)
        return -1;
    int32_t declared = 0;
    const char *p = kr_parse_fields_until(text, end, "%s %d", f->name, declared);
    f->next = listing->newest_first;
    listing->newest_first = f;
    return read_rules(p, end, declared, rule_sink<kr_ip_rule>(&f->ip_rules, &f->ip_count)) ? 0 : -1;
}

struct attach_listing {
    kr_filter *list;
    bool ipx; // else SAP
};

int attach_rules(void *context, const char *text, const char *end)
{
    auto *listing = static_cast<attach_listing *>(context);
    char name[SCRATCH_NAME_SIZE] = "";
    int32_t declared = 0;
    const char *p = kr_parse_fields_until(text, end, "%s %d", name, declared);
    kr_filter *f = listing->list;
    while (f != nullptr && strcmp(f->name, name) != 0)
        f = f->next;
    if (f == nullptr)
        return 0; // no such filter: its rules are dropped
    bool ok = listing->ipx ? read_rules(p, end, declared, rule_sink<kr_ipx_rule>(&f->ipx_rules, &f->ipx_count))
                           : read_rules(p, end, declared, rule_sink<kr_sap_rule>(&f->sap_rules, &f->sap_count));
    return ok ? 0 : -1;
}

void read_attached(kr_session *session, kr_filter *list, const char *keyword, bool ipx)
{
    if (session->fd < 0) {
        kr_session_fail(session, KR_ENOCONN);
        return;
    }
    attach_listing listing{list, ipx};
    if (kr_list_table(session, keyword, attach_rules, &listing) < 0 &&
        kr_session_error(session) == kr_system_error(ENOMEM))
        out_of_memory(session);
}

} // namespace

kr_filter *kr_read_bigfilters(kr_session *session)
{
    kr_session_fail(session, KR_OK);
    if (session->fd < 0) {
        kr_session_fail(session, KR_ENOCONN);
        return nullptr;
    }
    if (kr_table_send(session, KR_BIG_FILTER_TABLE) != 0 || kr_table_read(session) != 0)
        return nullptr;
    const kr_message *reply = kr_session_msgbuf(session);
    char keyword[KEYWORD_SIZE] = "";
    int32_t total = 0, third = BIGFILT_THIRD_DEFAULT, page = 0;
    kr_parse_fields_until(payload_text(reply), payload_end(reply), "%s %d %d %d", keyword, total, third, page);
    if (strcmp(keyword, KR_BIG_FILTER_TABLE) != 0 || total < 0) {
        kr_session_fail(session, kr_system_error(EPROTO));
        return nullptr;
    }
    if (total == 0)
        return nullptr;
    if (total > KR_MAX_TABLE_ENTRIES) {
        kr_drop_connection(session);
        kr_session_fail(session, kr_system_error(EMSGSIZE));
        return nullptr;
    }
    if (page <= 0)
        page = total;
    kr_filter *newest_first = nullptr;
    int32_t index = 0;
    while (total > 0) {
        if (total < page)
            page = total;
        for (int32_t n = 0; n < page; ++n) {
            kr_filter *f = kr_table_read(session) == 0 ? read_bigfilter(session, index) : nullptr;
            if (f == nullptr) {
                kr_free_filters(newest_first);
                return nullptr;
            }
            f->next = newest_first;
            newest_first = f;
            ++index;
        }
        total -= page;
        if (total > 0) {
            char request[KEYWORD_SIZE];
            snprintf(request, sizeof request, "%s %d 0", KR_BIG_FILTER_TABLE, index);
            if (kr_table_send(session, request) != 0) {
                kr_free_filters(newest_first);
                return nullptr;
            }
        }
    }
    return sorted(newest_first);
}

kr_filter *kr_read_filters(kr_session *session)
{
    kr_session_fail(session, KR_OK);
    if (session->fd < 0) {
        kr_session_fail(session, KR_ENOCONN);
        return nullptr;
    }
    if (kr_filter *list = kr_read_bigfilters(session))
        return list;
    if (session->fd < 0)
        return nullptr; // the newer listing failed on the way, not for want of it
    filter_listing listing;
    if (kr_list_table(session, KR_FILTER_TABLE, add_ip_filter, &listing) <= 0) {
        kr_free_filters(listing.newest_first);
        if (kr_session_error(session) == kr_system_error(ENOMEM))
            out_of_memory(session);
        return nullptr;
    }
    kr_filter *list = sorted(listing.newest_first);
    kr_read_ipx_filters(session, list);
    kr_read_sap_filters(session, list);
    return list;
}

void kr_read_ipx_filters(kr_session *session, kr_filter *list)
{
    read_attached(session, list, KR_IPX_FILTER_TABLE, true);
}

void kr_read_sap_filters(kr_session *session, kr_filter *list)
{
    read_attached(session, list, KR_SAP_FILTER_TABLE, false);
}

void kr_remove_filter(kr_filter **head, const char *name)
{
    if (head == nullptr || name == nullptr)
        return;
    for (kr_filter **at = head; *at != nullptr; at = &(*at)->next) {
        if (strcmp((*at)->name, name) == 0) {
            kr_filter *f = *at;
            *at = f->next;
            free_filter(f);
            return;
        }
    }
}

void kr_free_filters(kr_filter *list)
{
    while (list != nullptr) {
        kr_filter *next = list->next;
        free_filter(list);
        list = next;
    }
}

int kr_get_filters(kr_session *session, kr_filter **list)
{
    return reader_result(session, kr_read_filters(session), list);
}

int kr_get_bigfilters(kr_session *session, kr_filter **list)
{
    return reader_result(session, kr_read_bigfilters(session), list);
}
