// Info-request handling: who asks, what for, and the answer.
#include "handler.h"

#include "addr.h"
#include "clients.h"
#include "download.h"
#include "file_ptr.h"
#include "lists.h"
#include "log.h"
#include "names.h"
#include "reply.h"
#include "settings.h"

#include <cstdio>
#include <cstring>
#include <memory>
#include <sys/stat.h>

namespace {
// A filter name as it goes into the log: every byte may become "\ooo".
constexpr size_t LOGGED_NAME_SIZE = ATTR_TEXT_SIZE * 4;

// Names come off the wire: control bytes are shown as "\ooo" so that a name cannot forge log lines.
const char *printable_name(const char *name, char (&out)[LOGGED_NAME_SIZE])
{
    size_t at = 0;
    for (const unsigned char *p = reinterpret_cast<const unsigned char *>(name); *p != '\0'; ++p) {
        if (*p >= ' ' && *p < 0x7f) {
            if (at + 1 >= sizeof out)
                break;
            out[at++] = static_cast<char>(*p);
        } else {
            if (at + 4 >= sizeof out)
                break;
            snprintf(out + at, sizeof out - at, "\\%03o", *p);
            at += 4;
        }
    }
    out[at] = '\0';
    return out;
}

// The filter file, or null when the name names none, the path is too long, or it is not a
// regular file that opens for reading.
file_ptr open_filter(const char *filter_name)
{
    file_ptr file(open_filter_file(filter_name));
    if (!file)
        return nullptr;
    struct stat status;
    if (fstat(fileno(file.get()), &status) != 0 || !S_ISREG(status.st_mode))
        return nullptr;
    return file;
}

bool list_question_accepted(const char *filter_name, const char *dotted)
{
    // A name that is no file name names no list either.
    return is_safe_filter_name(filter_name) && list_includes(filter_name, dotted) == 1;
}
} // namespace

attribute_item *find_attribute(attribute_item *first, int number)
{
    for (attribute_item *item = first; item != nullptr; item = item->next)
        if (item->number == number)
            return item;
    return nullptr;
}

void handle_info_request(request_record *raw_request, int server_socket)
{
    request_ptr request(raw_request);
    if (!request)
        return;
    const bool debug = settings().debug_mode != 0;

    const attribute_item *name_item = find_attribute(request->attributes, ATTR_FILTER_NAME);
    if (name_item == nullptr || name_item->text_value[0] == '\0') {
        dlog_error("info-request from %s ignored; no filter name\n", known_host_name(request->client_addr));
        return;
    }
    const char *filter_name = name_item->text_value;
    char logged_name[LOGGED_NAME_SIZE];
    printable_name(filter_name, logged_name);

    if (lookup_request_client(request.get()) != 0) {
        // Not a client: its dotted address, so that no stranger makes the daemon wait on the resolver.
        dlog_error("info-request from unknown client %s ignored; filter name %s\n",
                   addr_to_dotted_static(request->client_addr), logged_name);
        return;
    }

    const attribute_item *address_item = find_attribute(request->attributes, ATTR_IP_ADDRESS);
    if (address_item == nullptr) {
        dlog_error("info-request from %s for %s is missing IP address\n", known_host_name(request->client_addr),
                   logged_name);
        return;
    }
    char dotted[DOTTED_QUAD_SIZE];
    addr_to_dotted(dotted, address_item->numeric_value);

    if (address_item->numeric_value != 0) {
        if (list_question_accepted(filter_name, dotted)) {
            if (debug)
                dlog_debug("IP address %s found in list %s\n", dotted, logged_name);
            send_info_accept(request.get(), nullptr, nullptr, server_socket);
        } else {
            if (debug)
                dlog_debug("IP Address %s not found in list %s\n", dotted, logged_name);
            send_info_reject(request.get(), nullptr, server_socket);
        }
        return;
    }

    file_ptr file = open_filter(filter_name);
    if (file) {
        if (debug)
            dlog_debug("ACCEPT request to download filter %s to %s\n", logged_name,
                       client_host_name(request->client_addr));
        send_info_accept(request.get(), nullptr, nullptr, server_socket);
        send_rules(request.get(), file.release(), filter_name); // takes over the file
    } else {
        if (debug)
            dlog_debug("REJECT request to download filter %s to %s\n", logged_name,
                       client_host_name(request->client_addr));
        send_info_reject(request.get(), nullptr, server_socket);
    }
}
