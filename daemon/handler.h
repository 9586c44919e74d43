// The checks of an info-request, made in the main process before it is routed; answer.h answers.
#pragma once

#include "answer.h"
#include "packet.h"
#include "serve_context.h"

struct serve_context;

// The checks, in their order and with their messages: the filter name, the sender in the client
// cache (its secret is filled in), the IP-Address. 0 and the question filled when the request goes
// on; -1 when it is refused without a reply. Does not free the request. The main process makes
// them before a request takes a queue slot or a worker, so that strangers and malformed requests
// cost neither. The sender is looked up in context.clients; a list question for a worker has its
// list prepared in context.lists.
int check_info_request(serve_context &context, request_record *request, info_question &question);

// The first item of the list with this number, or null.
attribute_item *find_attribute(attribute_item *first, int number);
