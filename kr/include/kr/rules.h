// The access server's packet-filter rules: IP, IPX and SAP rule records and their one-line text
// form, both directions.
#pragma once

#include "kr/addr_text.h"
#include "kr/api.h"
#include "kr/words.h"

KR_BEGIN_DECLS

// Field widths; each text is NUL-terminated within its width.
#define KR_IP_ADDR_SIZE 16
#define KR_IPX_NET_SIZE 10
#define KR_IPX_HOST_SIZE 18
#define KR_SAP_SERVER_SIZE 48

typedef struct kr_ip_rule kr_ip_rule;
struct kr_ip_rule {
    int32_t number; // as the access server lists it; the codec leaves it alone
    uint32_t flags;
    char src[KR_IP_ADDR_SIZE]; // dotted quad (IPF_SRC_ADDR) or "=name" (IPF_SRC_NAME)
    uint32_t src_bits;
    char dst[KR_IP_ADDR_SIZE];
    uint32_t dst_bits;
    int32_t protocol;  // 1 ICMP, 6 TCP, 17 UDP
    uint32_t src_port; // for ICMP the ICMP type
    uint32_t dst_port;
    kr_ip_rule *next;
};

#define IPF_SRC_ADDR 0x0001
#define IPF_DST_ADDR 0x0002
#define IPF_PROTO 0x0004
#define IPF_SRC_PORT 0x0008
#define IPF_DST_PORT 0x0010
#define IPF_ESTAB 0x0020
#define IPF_DENY 0x0040
#define IPF_SRC_LT 0x0100
#define IPF_SRC_GT 0x0200
#define IPF_DST_LT 0x0400
#define IPF_DST_GT 0x0800
#define IPF_LOG 0x1000
#define IPF_NOTIFY 0x2000
#define IPF_SRC_NAME 0x4000
#define IPF_DST_NAME 0x8000

#define KR_PROTO_ICMP 1
#define KR_PROTO_TCP 6
#define KR_PROTO_UDP 17

typedef struct kr_ipx_rule kr_ipx_rule;
struct kr_ipx_rule {
    int32_t number;
    uint32_t flags;
    char src_net[KR_IPX_NET_SIZE];
    char src_host[KR_IPX_HOST_SIZE];
    uint32_t src_socket;
    char dst_net[KR_IPX_NET_SIZE];
    char dst_host[KR_IPX_HOST_SIZE];
    uint32_t dst_socket;
    kr_ipx_rule *next;
};

#define IPXF_SRC_NET 0x001
#define IPXF_DST_NET 0x002
#define IPXF_SRC_HOST 0x004
#define IPXF_DST_HOST 0x008
#define IPXF_SRC_SOCKET 0x010
#define IPXF_DST_SOCKET 0x020
#define IPXF_DENY 0x040
#define IPXF_SRC_LT 0x100
#define IPXF_SRC_GT 0x200
#define IPXF_DST_LT 0x400
#define IPXF_DST_GT 0x800

typedef struct kr_sap_rule kr_sap_rule;
struct kr_sap_rule {
    int32_t number;
    uint32_t flags;
    char server[KR_SAP_SERVER_SIZE];
    uint32_t service;
    char network[KR_IPX_NET_SIZE];
    char host[KR_IPX_HOST_SIZE];
    uint32_t socket;
    kr_sap_rule *next;
};

#define SAPF_SERVER 0x001
#define SAPF_NETWORK 0x002
#define SAPF_HOST 0x004
#define SAPF_SOCKET 0x010
#define SAPF_SERVICE 0x020
#define SAPF_DENY 0x040
#define SAPF_LT 0x100
#define SAPF_GT 0x200

// Formatters. Each writes one line into out (size bytes); a line longer than the buffer is cut
// at size - 1 and terminated.

// numeric != 0: addresses and ports as numbers; else host names and service names where known.
// Returns the length of the text in out.
int kr_format_ip_rule(char *out, size_t size, const kr_ip_rule *rule, int numeric);
void kr_format_ipx_rule(char *out, size_t size, const kr_ipx_rule *rule);
void kr_format_sap_rule(char *out, size_t size, const kr_sap_rule *rule);
// "59", "1:30", "1day", "2days" (at most 99 days).
void kr_format_minutes(char *out, size_t size, uint32_t minutes);

// Keyword tables of the parsers, in matching order; each ends with a row of code -1.
extern const kr_keyword kr_ip_keywords[];
extern const kr_keyword kr_ipx_keywords[];
extern const kr_keyword kr_sap_keywords[];

// The two parser messages that name no line.
#define KR_MISSING_SOCKET_NUMBER "Error: missing socket number"
#define KR_MISSING_SOCKET_KEYWORD "Error: missing socket keyword"

// Parsers: fill the record from one line of rule text and return 0, or write a message naming
// line into msg (msg_size bytes, no newline) and return -1. The text is only read.
//
// A port given by service name before any protocol word is looked up for "tcp".
//
// Every rule a parser accepts is written back by the formatters as a line that reads as the same
// rule. So lines that would lose or change words on the way are refused:
// - IP: "src"/"dst" without their comparison ("Error: missing port number on line %d - %s");
//   "src", "dst" or "established" in a rule that ends up without "tcp" or "udp", and "type" in
//   one that ends up without "icmp" ("Error: Unknown parameter on line %d - %s", the first such
//   word); addresses with empty parts such as ".../8".
// - IPX and SAP: a net, host or server keyword at the end of the line ("Error: missing value on
//   line %d - %s"); a socket keyword without its comparison ("Error: missing socket number").
int kr_parse_ip_rule(kr_ip_rule *rule, const char *text, int line, char *msg, size_t msg_size);
int kr_parse_ipx_rule(kr_ipx_rule *rule, const char *text, int line, char *msg, size_t msg_size);
int kr_parse_sap_rule(kr_sap_rule *rule, const char *text, int line, char *msg, size_t msg_size);

KR_END_DECLS
