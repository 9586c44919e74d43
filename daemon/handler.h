// Info-request handling: the decision for each request, the reply, and the download.
#pragma once

#include "packet.h"

// Owns the request from the call on and frees it in every case: check_info_request, then
// answer_info_request.
void handle_info_request(request_record *request, int server_socket);

// What check_info_request found, handed to the answer so that nothing is searched twice. The
// texts live in the request's attributes (in a worker, in its copy of them).
struct info_question {
    const char *filter_name = nullptr;
    uint32_t address = 0; // IP-Address, host order: 0 asks for a download
};

// The handler's checks, in their order and with their messages: the filter name, the sender in the
// client cache (its secret is filled in), the IP-Address. 0 and the question filled when the
// request goes on; -1 when it is refused without a reply. Does not free the request. The main
// process makes them before a request takes a queue slot or a worker, so that strangers and
// malformed requests cost neither.
int check_info_request(request_record *request, info_question &question);

// Answers a request that passed check_info_request with its question (and downloads the filter for
// an accepted load).
void answer_info_request(request_ptr request, const info_question &question, int server_socket);

// The first item of the list with this number, or null.
attribute_item *find_attribute(attribute_item *first, int number);
