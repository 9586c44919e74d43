// The daemon's side of reception: the received request with its queue fields, parse_datagram
// (the decoder's statuses and skips turned into log messages) and the attribute printer.
#pragma once

#include "proto/attribute.h"
#include "proto/wire.h"

#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <memory>

inline constexpr size_t RECV_BUFFER_SIZE = PACKET_BUFFER_SIZE;

// A received info-request from the moment it is parsed until it is freed. The header fields and
// the attributes come from the decoder; the sender's address and port from the socket; the
// secret from the client registry.
struct request_record {
    uint32_t client_addr; // host order
    uint16_t client_port; // host order
    uint8_t id;
    uint8_t code;
    uint8_t authenticator[AUTHENTICATOR_LENGTH];
    char secret[SECRET_SIZE];
    attribute_item *attributes;
    // Monotonic nanoseconds when the datagram was received (its receive batch), or else parsed:
    // where the request's duration starts.
    uint64_t received_ns;
};

// Parses one received datagram. Returns a new record (free it with free_request), or null when
// the datagram is dropped. data must hold count bytes; nothing beyond them is read.
request_record *parse_datagram(uint32_t client_addr, uint16_t client_port, const uint8_t *data, size_t count);

// In debug mode, prints the attribute to the debug log; otherwise does nothing.
void debug_attribute(const attribute_item *item);

// Formats one attribute as a line. With a null stream the line goes to the debug log (with a
// newline); otherwise it is written to the stream without a newline.
void print_attribute(FILE *stream, const attribute_item *item);

// Frees the attribute list, zeroes the whole record (the secret with it) and frees it, or keeps
// it for the next request when it is one of the receive batch's records. Null is allowed.
void free_request(request_record *request);

// Records of a receive batch. Between begin_record_batch and end_record_batch parse_datagram takes its
// records from RECORD_BATCH kept by the process instead of calloc, and free_request zeroes such a
// record and keeps it for the next request instead of freeing it (the zeroed record is what the
// next one starts from). With all of them in use, or without an open batch, a record comes from
// calloc and goes back through the release below, as before. A record of the batch may be freed
// after its end. The requests of a batch were all received at received_ns (monotonic): their
// durations start there, read from the clock once for all of them.
inline constexpr unsigned RECORD_BATCH = 32;
void begin_record_batch(uint64_t received_ns);
void end_record_batch();

// What hands a record's memory back to the allocator: free unless replaced. Tests replace it to
// see the record as free_request leaves it. Returns the one it replaces.
using request_release = void (*)(void *memory);
request_release set_request_release(request_release release);

// Owns a request until it is handed on with release().
struct request_deleter {
    void operator()(request_record *request) const { free_request(request); }
};
using request_ptr = std::unique_ptr<request_record, request_deleter>;
