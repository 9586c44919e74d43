// The request protocol's wire format, the attribute dictionary, the receiving parser and the
// attribute printer.
#pragma once

#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <memory>

// Packet codes.
inline constexpr int CODE_INFO_REQUEST = 20;
inline constexpr int CODE_INFO_ACCEPT = 21;
inline constexpr int CODE_INFO_REJECT = 22;

// Value types.
inline constexpr int VT_STRING = 0;
inline constexpr int VT_INTEGER = 1;
inline constexpr int VT_ADDRESS = 2;
inline constexpr int VT_DATE = 3;

// Attribute numbers.
inline constexpr int ATTR_FILTER_NAME = 1;
inline constexpr int ATTR_IP_ADDRESS = 8;
inline constexpr int ATTR_REPLY_MESSAGE = 18;

inline constexpr size_t PACKET_HEADER_LENGTH = 20;
inline constexpr size_t AUTHENTICATOR_LENGTH = 16;
inline constexpr size_t RECV_BUFFER_SIZE = 4096;
inline constexpr size_t ATTR_NAME_SIZE = 32;
inline constexpr size_t ATTR_TEXT_SIZE = 128; // at most 127 bytes of value, then a NUL
inline constexpr size_t SECRET_SIZE = 16;     // at most 15 characters, then a NUL

struct attribute_def {
    char name[ATTR_NAME_SIZE];
    int number;
    int value_type;
};

// Built-in dictionary; a row with number 0 ends it.
extern const attribute_def attribute_dictionary[];

struct attribute_item {
    char name[ATTR_NAME_SIZE];
    int32_t number;
    int32_t value_type;
    uint32_t numeric_value; // host order
    char text_value[ATTR_TEXT_SIZE];
    attribute_item *next;
};

struct request_record {
    uint32_t client_addr; // host order
    uint16_t client_port; // host order
    uint8_t id;
    uint8_t code;
    uint8_t authenticator[AUTHENTICATOR_LENGTH];
    char secret[SECRET_SIZE];
    attribute_item *attributes;
    int32_t worker_pid;  // -1: none
    uint32_t time_stamp; // seconds since 1970
    request_record *next;
};

// Parses one received datagram. Returns a new record (free it with free_request), or null when
// the datagram is dropped. data must hold count bytes; nothing beyond them is read.
request_record *filterrecv(uint32_t client_addr, uint16_t client_port, const uint8_t *data, size_t count);

// The dictionary row with this number, or null.
const attribute_def *lookup_attribute_def(int number);

// In debug mode, prints the attribute to the debug log; otherwise does nothing.
void debug_attribute(const attribute_item *item);

// Formats one attribute as a line. With a null stream the line goes to the debug log (with a
// newline); otherwise it is written to the stream without a newline.
void print_attribute(FILE *stream, const attribute_item *item);

// Frees the attribute list, zeroes the whole record (the secret with it) and frees it. Null is
// allowed.
void free_request(request_record *request);
void free_attribute_list(attribute_item *first);

// Owns a request until it is handed on with release().
struct request_deleter {
    void operator()(request_record *request) const { free_request(request); }
};
using request_ptr = std::unique_ptr<request_record, request_deleter>;
