// Info-request handling: who asks, what for, and the answer.
#include "handler.h"

#include "addr.h"
#include "clients.h"
#include "config/file_ptr.h"
#include "descriptors.h"
#include "download.h"
#include "host_memo.h"
#include "lists.h"
#include "log.h"
#include "metrics.h"
#include "reply.h"
#include "settings.h"
#include "text.h"

#include <cerrno>
#include <cstdio>
#include <cstring>
#include <memory>

// Every name of a request is shown whole in the log.
static_assert(LOGGED_NAME_SIZE > (ATTR_TEXT_SIZE - 1) * 4);

attribute_item *find_attribute(attribute_item *first, int number)
{
    for (attribute_item *item = first; item != nullptr; item = item->next)
        if (item->number == number)
            return item;
    return nullptr;
}

int check_info_request(request_record *request, info_question &question)
{
    const attribute_item *name_item = find_attribute(request->attributes, ATTR_FILTER_NAME);
    if (name_item == nullptr || name_item->text_value[0] == '\0') {
        dlog_error("info-request from %s ignored; no filter name\n", host_name_if_known(request->client_addr));
        count_request(request_outcome::malformed);
        return -1;
    }
    // The name as logged is made only for a message.
    char logged_name[LOGGED_NAME_SIZE];

    // Removed cache files are built again before the lookup rather than after it has failed.
    if (lookup_request_client(request, cache_rebuild::when_missing) != 0) {
        // No cache to tell a client from a stranger: said once a minute, never as a stranger.
        if (client_cache_unavailable()) {
            report_client_cache_unavailable(request->client_addr);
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
    // A worker reads the list through the handle it inherits, opened here once rather than by
    // every worker.
    // A list that exists but cannot be read is not answered at all (prepare_list says why).
    if (address_item->numeric_value != 0 && route_of(address_item->numeric_value) == answer_route::worker &&
        !prepare_list(name_item->text_value))
        return -1;
    question.filter_name = name_item->text_value;
    question.address = address_item->numeric_value;
    return 0;
}

void handle_info_request(request_record *raw_request, int server_socket)
{
    request_ptr request(raw_request);
    info_question question;
    if (!request || check_info_request(request.get(), question) != 0)
        return;
    answer_info_request(std::move(request), question, server_socket);
}

void answer_info_request(request_ptr request, const info_question &question, int server_socket)
{
    if (!request || question.filter_name == nullptr)
        return; // not checked: never answered
    const bool debug = settings().debug_mode != 0;
    const char *filter_name = question.filter_name;
    char logged_name[LOGGED_NAME_SIZE] = {'\0'};
    if (debug)
        kr_printable(logged_name, sizeof logged_name, filter_name);
    char dotted[DOTTED_QUAD_SIZE];
    addr_to_dotted(dotted, question.address);

    if (question.address != 0) {
        int included = list_includes(filter_name, dotted);
        if (included < 0)
            return; // not known: a reject would say the list does not hold the address
        if (included == 1) {
            if (debug)
                dlog_debug("IP address %s found in list %s\n", dotted, logged_name);
            send_info_accept(request.get(), nullptr, nullptr, server_socket);
            count_answer(request_outcome::accepted, request_kind::list, request->received_ns);
        } else {
            if (debug)
                dlog_debug("IP Address %s not found in list %s\n", dotted, logged_name);
            send_info_reject(request.get(), nullptr, server_socket);
            count_answer(request_outcome::rejected, request_kind::list, request->received_ns);
        }
        return;
    }

    file_ptr file(open_making_room([&] { return open_filter_file(filter_name); }, close_kept_lists));
    if (!file && out_of_descriptors(errno)) {
        // Not known whether the filter exists: a reject would say it does not.
        dlog_error("Error: could not open filter %s for %s: %s\n",
                   kr_printable(logged_name, sizeof logged_name, filter_name),
                   addr_to_dotted_static(request->client_addr), strerror(errno));
        return;
    }
    if (file) {
        if (debug)
            dlog_debug("ACCEPT request to download filter %s to %s\n", logged_name,
                       host_name_refreshing(request->client_addr));
        send_info_accept(request.get(), nullptr, nullptr, server_socket);
        // The accept is out before the rules follow it, with what waited before it.
        send_reply_batch();
        count_request(request_outcome::accepted);
        send_rules(request.get(), file.release(), filter_name); // takes over the file
        observe_request_duration(request_kind::download, request->received_ns);
    } else {
        if (debug)
            dlog_debug("REJECT request to download filter %s to %s\n", logged_name,
                       host_name_refreshing(request->client_addr));
        send_info_reject(request.get(), nullptr, server_socket);
        count_download(download_result::filter_missing);
        count_answer(request_outcome::rejected, request_kind::download, request->received_ns);
    }
}
