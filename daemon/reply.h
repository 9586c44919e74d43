// Info-accept and info-reject replies: encoded and signed by the protocol library, sent here.
#pragma once

#include "metrics.h"
#include "packet.h"

#include <sys/types.h>

inline constexpr size_t REPLY_BUFFER_SIZE = PACKET_BUFFER_SIZE;

// Both return the result of the send: bytes sent, or -1. Neither frees the request.
ssize_t send_info_accept(const request_record *request, const attribute_item *attributes, const char *message,
                         int server_socket);
ssize_t send_info_reject(const request_record *request, const char *message, int server_socket);

// Replies of one receive batch. Between begin_reply_batch and end_reply_batch a reply to that
// socket is signed into a slot of its own, and the replies go out together, in their order, with
// one sendmmsg at the end (or when the slots are full, or at send_reply_batch); the two functions
// above return the reply's length then. Without an open batch each reply is sent at once.
inline constexpr unsigned REPLY_BATCH = 32;
void begin_reply_batch(int server_socket);
// Sends what waits now (a download's accept goes out before its rules); the batch stays open.
void send_reply_batch();
void end_reply_batch();

// Counts an answered request's outcome and observes its duration, which ends when its reply
// leaves: for a reply just put into the open batch, once the batch is sent (one reading of the
// clock for the whole batch); otherwise now.
void count_replied(request_outcome outcome, request_kind kind, const request_record *request);
