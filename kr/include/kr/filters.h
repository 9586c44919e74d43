// The device's named packet filters read as a sorted list, each with its IP, IPX and SAP rules.
//
// Two listings exist. The older one lists the filters with their IP rules ("filters"), then the
// IPX ("ipxfilt") and SAP ("sapfilt") rules of each filter. The newer one ("bigfilt") lists IP
// rules only, and a filter whose rules do not fit in one message continues in further messages.
// kr_read_filters tries the newer one first. Every listing is a paged listing (kr/tables.h).
//
// A filter reply is its leading fields and then its rules, each after a vertical bar. The rule
// count a reply declares is an upper bound only: ip_count, ipx_count and sap_count are always the
// number of records actually in the lists.
//
// Filters, rules and lists are allocated with calloc and owned by the caller, who frees a list
// with kr_free_filters. The list is sorted by name in ascending strcmp order; among equal names
// the filter read last comes first. Names are cut at their width - 1.
//
// Results and kr_errno: none for a session without connection (KR_ENOCONN), for a listing that
// the device does not know or that is empty (the session stays open), and after a failed send or
// read (the session is closed). When memory runs out the list read so far is freed, none is
// returned with KR_SYSERR | ENOMEM, and the session is closed: the replies still due would be
// taken for the answers to the next request. A caller tells an empty table from a failure by the
// session: still open after none means the device has no filters to show; the kr_get_ readers
// say it in their result.
#pragma once

#include "kr/api.h"
#include "kr/rules.h"
#include "kr/session.h"

KR_BEGIN_DECLS

#define KR_FILTER_TABLE "filters"
#define KR_IPX_FILTER_TABLE "ipxfilt"
#define KR_SAP_FILTER_TABLE "sapfilt"
#define KR_BIG_FILTER_TABLE "bigfilt"

typedef struct kr_filter kr_filter;
struct kr_filter {
    char name[16];
    int32_t ip_count;
    int32_t ipx_count;
    int32_t sap_count;
    kr_ip_rule *ip_rules; // in reply order
    kr_ipx_rule *ipx_rules;
    kr_sap_rule *sap_rules;
    kr_filter *next;
};

// The filters from "bigfilt" when the device lists them there, else from "filters" with the IPX
// and SAP rules attached from "ipxfilt" and "sapfilt".
kr_filter *kr_read_filters(kr_session *session);
// The filters from "bigfilt", with IP rules only. A filter continued over several messages is
// asked for with "bigfilt I K" (I its index in the listing, K the rules read so far); for filter
// 0 the device answers that with two replies, of which the second is the continuation.
kr_filter *kr_read_bigfilters(kr_session *session);

// The same readers with the outcome in the result: the number of filters (0 when the device has
// none to show, the session open), the list in *list (none for 0), or -1 with *list none and
// kr_errno set, also for a reply that never came (KR_ETIMEDOUT, where the readers above leave 0).
int kr_get_filters(kr_session *session, kr_filter **list);
int kr_get_bigfilters(kr_session *session, kr_filter **list);
// Attach the IPX or SAP rules listed for each filter to the filter of exactly that name in list
// (the first one, in list order); rules for a name not in the list are read and dropped. Rules
// listed twice for one name are all attached, in reply order. A failure just stops the reading
// (the session is closed after a failed send or read); the rules attached so far stay.
void kr_read_ipx_filters(kr_session *session, kr_filter *list);
void kr_read_sap_filters(kr_session *session, kr_filter *list);

// Unlinks the first filter named name from *head and frees it with its rules; nothing happens when
// no filter has that name.
void kr_remove_filter(kr_filter **head, const char *name);
// Frees every filter of the list with its rules.
void kr_free_filters(kr_filter *list);

KR_END_DECLS
