// Info-accept and info-reject replies: encoded and signed by the protocol library, sent here.
#pragma once

#include "packet.h"

#include <sys/types.h>

inline constexpr size_t REPLY_BUFFER_SIZE = PACKET_BUFFER_SIZE;

// Both return the result of the send: bytes sent, or -1. Neither frees the request.
ssize_t send_info_accept(const request_record *request, const attribute_item *attributes, const char *message,
                         int server_socket);
ssize_t send_info_reject(const request_record *request, const char *message, int server_socket);
