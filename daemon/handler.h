// Info-request handling: the decision for each request, the reply, and the download.
#pragma once

#include "packet.h"

// Owns the request from the call on and frees it in every case.
void handle_info_request(request_record *request, int server_socket);

// The first item of the list with this number, or null.
attribute_item *find_attribute(attribute_item *first, int number);
