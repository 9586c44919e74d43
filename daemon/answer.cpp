// The answer to a checked info-request: the list lookup, or the download.
#include "answer.h"

#include "addr.h"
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
#include <cstring>

void answer_info_request(kept_lists &lists, request_ptr request, const info_question &question, int server_socket)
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
        int included = lists.includes(filter_name, dotted);
        if (included < 0)
            return; // not known: a reject would say the list does not hold the address
        if (included == 1) {
            if (debug)
                dlog_debug("IP address %s found in list %s\n", dotted, logged_name);
            send_info_accept(request.get(), nullptr, nullptr, server_socket);
            count_replied(request_outcome::accepted, request_kind::list, request.get());
        } else {
            if (debug)
                dlog_debug("IP Address %s not found in list %s\n", dotted, logged_name);
            send_info_reject(request.get(), nullptr, server_socket);
            count_replied(request_outcome::rejected, request_kind::list, request.get());
        }
        return;
    }

    file_ptr file(open_making_room([&] { return open_filter_file(filter_name); }, [&] { lists.close_all(); }));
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
        send_rules(lists, request.get(), file.release(), filter_name); // takes over the file
        observe_request_duration(request_kind::download, request->received_ns);
    } else {
        if (debug)
            dlog_debug("REJECT request to download filter %s to %s\n", logged_name,
                       host_name_refreshing(request->client_addr));
        send_info_reject(request.get(), nullptr, server_socket);
        count_download(download_result::filter_missing);
        count_replied(request_outcome::rejected, request_kind::download, request.get());
    }
}
