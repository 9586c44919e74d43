// The info-request protocol on the wire: a 20-byte header (code, id, length, authenticator)
// followed by typed attributes (type, length, value), multi-byte fields big-endian. Every size
// and number of the format is named here and nowhere else.
#pragma once

#include <cstddef>
#include <cstdint>

// Where the daemon listens: the services entry, else the default port.
inline constexpr const char *SERVICE_NAME = "vantrel";
inline constexpr const char *SERVICE_PROTOCOL = "udp";
inline constexpr uint16_t DEFAULT_UDP_PORT = 1647;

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

// Header layout.
inline constexpr size_t CODE_OFFSET = 0;
inline constexpr size_t ID_OFFSET = 1;
inline constexpr size_t LENGTH_OFFSET = 2;
inline constexpr size_t AUTHENTICATOR_OFFSET = 4;
inline constexpr size_t AUTHENTICATOR_LENGTH = 16;
inline constexpr size_t PACKET_HEADER_LENGTH = 20;
// The length field is 16 bits wide.
inline constexpr size_t MAX_PACKET_LENGTH = 0xffff;

// Attribute layout: type and length bytes, then the value. The length byte counts all three.
inline constexpr size_t ATTR_HEADER_LENGTH = 2;
inline constexpr size_t MAX_ATTR_VALUE = 0xff - ATTR_HEADER_LENGTH;
inline constexpr size_t NUMERIC_VALUE_LENGTH = 4;
// A receiver keeps text values of at most this many bytes and skips longer ones.
inline constexpr size_t MAX_TEXT_VALUE = 127;
// An info-accept carries its message in pieces of at most this many bytes.
inline constexpr size_t MESSAGE_PIECE = 128;

// Datagrams are received into, and replies built in, buffers of this size.
inline constexpr size_t PACKET_BUFFER_SIZE = 4096;

// The fixed-width text fields of the in-memory records.
inline constexpr size_t ATTR_NAME_SIZE = 32;
inline constexpr size_t ATTR_TEXT_SIZE = MAX_TEXT_VALUE + 1;
// A shared secret holds at most 15 characters.
inline constexpr size_t MAX_SECRET_LENGTH = 15;
inline constexpr size_t SECRET_SIZE = MAX_SECRET_LENGTH + 1;
