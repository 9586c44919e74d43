// The checks of an info-request in the main process: who asks and what for.
#include "handler.h"

#include "addr.h"
#include "clients.h"
#include "dispatcher.h"
#include "host_memo.h"
#include "lists.h"
#include "log.h"
#include "metrics.h"
#include "serve_context.h"
#include "settings.h"
#include "text.h"

#include <cstdio>
#include <cstring>

// Every name of a request is shown whole in the log.
static_assert(LOGGED_NAME_SIZE > (ATTR_TEXT_SIZE - 1) * 4);

attribute_item *find_attribute(attribute_item *first, int number)
{
    for (attribute_item *item = first; item != nullptr; item = item->next)
        if (item->number == number)
            return item;
    return nullptr;
}

int check_info_request(serve_context &context, request_record *request, info_question &question)
{
    client_registry &clients = context.clients;
    const attribute_item *name_item = find_attribute(request->attributes, ATTR_FILTER_NAME);
    if (name_item == nullptr || name_item->text_value[0] == '\0') {
        dlog_error("info-request from %s ignored; no filter name\n", host_name_if_known(request->client_addr));
        count_request(request_outcome::malformed);
        return -1;
    }
    // The name as logged is made only for a message.
    char logged_name[LOGGED_NAME_SIZE];

    // Removed cache files are built again before the lookup rather than after it has failed.
    if (clients.lookup_request_client(request, cache_rebuild::when_missing) != 0) {
        // No cache to tell a client from a stranger: said once a minute, never as a stranger.
        if (clients.cache_unavailable()) {
            clients.report_cache_unavailable(request->client_addr);
            count_request(request_outcome::cache_unavailable);
            return -1;
        }
        // Not a client: its dotted address, so that no stranger makes the daemon wait on the resolver.
        dlog_error("info-request from unknown client %s ignored; filter name %s\n",
                   addr_to_dotted_static(request->client_addr),
                   kr_printable(logged_name, sizeof logged_name, name_item->text_value));
        count_request(request_outcome::stranger);
        return -1;
    }

    const attribute_item *address_item = find_attribute(request->attributes, ATTR_IP_ADDRESS);
    if (address_item == nullptr) {
        dlog_error("info-request from %s for %s is missing IP address\n", host_name_if_known(request->client_addr),
                   kr_printable(logged_name, sizeof logged_name, name_item->text_value));
        count_request(request_outcome::malformed);
        return -1;
    }
    // A list that exists but cannot be read is not answered at all (prepare says why), and takes
    // no queue slot or worker.
    if (address_item->numeric_value != 0 && route_of(address_item->numeric_value) == answer_route::worker &&
        !context.lists.prepare(name_item->text_value))
        return -1;
    question.filter_name = name_item->text_value;
    question.address = address_item->numeric_value;
    return 0;
}
