// One entry of a session's port table: a port of the access server as its port reply describes it.
// Fields named pt_ and a number hold the port reply's field of that number. The widths are those
// of the device's replies: a text of width n holds at most n - 1 characters.
#pragma once

#include "kr/api.h"

KR_BEGIN_DECLS

// Service kinds of port fields 38 to 41.
#define KR_SERVICE_OTHER 0
#define KR_SERVICE_RLOGIN 1
#define KR_SERVICE_TELNET 2
#define KR_SERVICE_NETDATA 3
// The service port of a service text that names none of the kinds above.
#define KR_DEFAULT_SERVICE_PORT 1642

typedef struct kr_port kr_port;
struct kr_port {
    char name[12];

    // group a
    char pt_07[20];
    char pt_26[20];
    char pt_27[20];
    char pt_28[20];
    char pt_29[20];
    int32_t pt_12;
    int32_t pt_13;
    int32_t pt_14;
    int32_t pt_03; // decimal value of port field 3
    char pt_05[8]; // "-" becomes empty
    int32_t pt_04; // decimal value of port field 4
    int32_t pt_23;
    char pt_06[4]; // "-" becomes empty
    int32_t pt_36;
    int32_t pt_35;  // bit 0x80000: pt_78 is reported in seconds
    char pt_15[32]; // port field 15 without its first character
    char pt_30[18];
    char prompt[256]; // port field 37, "$h" expanded
    char pt_34[10];
    char pt_16[280];
    int32_t pt_39_kind;
    int32_t pt_39_port;
    int32_t pt_41_kind;
    int32_t pt_41_port;
    char pt_42[20];
    char pt_43[20];
    int32_t pt_48;
    int32_t pt_49;
    int32_t cleared_1;
    int32_t cleared_2;
    int32_t pt_51;
    int32_t cleared_3;
    int32_t cleared_4;
    int32_t cleared_5;
    char pt_58[18];
    char pt_59[18];
    int32_t pt_63;      // a time value
    int32_t pt_78;      // -1 when absent
    char pt_45_hex[20]; // the address of port field 45 as eight hexadecimal digits
    int32_t kind40_port;
    char pt_74[16];
    int32_t pt_72;
    int32_t pt_73; // -1 when absent
    char pt_69[20];
    char pt_70[16];
    int32_t kind; // 0x10, 0x20, 0x40 or 0x80

    // group b
    char pt_17[20]; // "Unknown" is replaced by pt_07
    char pt_25[20];
    int32_t pt_02; // decimal value of port field 2
    int32_t pt_18; // decimal value of port field 18
    char pt_19[8]; // "-" becomes empty
    int32_t pt_20;
    int32_t pt_21; // decimal value of port field 21
    int32_t pt_22;
    char pt_24[8]; // "-" becomes empty
    int32_t pt_47;
    int32_t pt_38_kind;
    int32_t pt_38_port;
    int32_t pt_40_kind;
    int32_t pt_40_port;
    char pt_44[20];
    char pt_43_copy[20];
    char pt_46[16];
    int32_t pt_50;
    int32_t pt_52;
    int32_t pt_53;
    int32_t pt_54;
    int32_t pt_55;
    int32_t pt_56;
    int32_t pt_57;
    char pt_62[32]; // emptied for the port named "P0"
    char pt_60[18];
    char pt_61[18];
    int32_t pt_64;
    int32_t pt_79;
    int32_t pt_65;
    int32_t pt_66;
    int32_t pt_67;
    char pt_68[20];
    int32_t pt_75;

    // group c
    char pt_08[20];
    int32_t pt_09;
    int32_t pt_10;
    int32_t pt_11;
    int32_t pt_31;
    int32_t pt_32;
    int32_t pt_33;
    int32_t pt_76; // -1 when absent
    int32_t pt_77;
};

// Writes the entry's defaults: every field zero or empty, then "Unknown", "0.0.0.0", the line
// speeds, the default prompt, "USERNAME" and the default service ports. The name is left empty:
// the session names its entries (kr_init_session).
void kr_port_defaults(kr_port *port);

KR_END_DECLS
