/*
 * Resets a port record to its defaults: the whole record is replaced by a fresh one, then the
 * fields with a default of their own are filled in.
 */
#include "kr/port.h"

#include "kr/text.h"

namespace {

constexpr const char *UNKNOWN_TEXT = "Unknown";
constexpr const char *NO_ADDRESS = "0.0.0.0";
constexpr const char *NONE_TEXT = "none";
constexpr const char *OFF_TEXT = "off";
// Stored as it stands; $hostname is not replaced here.
constexpr const char *DEFAULT_PROMPT = "$hostname login: ";
constexpr const char *DEFAULT_PT_08 = "USERNAME";
constexpr int32_t DEFAULT_PT_12 = 9600; // also pt_02
constexpr int32_t DEFAULT_PT_13 = 2400;
constexpr int32_t DEFAULT_PT_14 = 1200;
constexpr int32_t DEFAULT_PT_03 = 8; // also pt_18
constexpr int32_t DEFAULT_PT_04 = 1; // also pt_21

} // namespace

// Whatever the record held is lost, so call this before applying configured values.
void kr_port_defaults(kr_port *port)
{
    *port = kr_port{};

    // The array form of kr_copy_text takes the width from the field, so a text too long for it is
    // cut and still terminated.
    kr_copy_text(port->pt_07, UNKNOWN_TEXT);
    kr_copy_text(port->pt_26, NO_ADDRESS);
    kr_copy_text(port->pt_27, NO_ADDRESS);
    kr_copy_text(port->pt_28, NO_ADDRESS);
    kr_copy_text(port->pt_29, NO_ADDRESS);
    port->pt_12 = DEFAULT_PT_12;
    port->pt_13 = DEFAULT_PT_13;
    port->pt_14 = DEFAULT_PT_14;
    port->pt_03 = DEFAULT_PT_03;
    kr_copy_text(port->pt_05, NONE_TEXT);
    port->pt_04 = DEFAULT_PT_04;
    kr_copy_text(port->pt_06, OFF_TEXT);
    kr_copy_text(port->prompt, DEFAULT_PROMPT);
    port->pt_39_port = KR_DEFAULT_SERVICE_PORT;
    port->pt_41_port = KR_DEFAULT_SERVICE_PORT;

    kr_copy_text(port->pt_17, UNKNOWN_TEXT);
    // These fields share constants with pt_12, pt_03 and pt_04, so a changed constant alters both.
    port->pt_02 = DEFAULT_PT_12;
    port->pt_18 = DEFAULT_PT_03;
    kr_copy_text(port->pt_19, NONE_TEXT);
    port->pt_21 = DEFAULT_PT_04;
    kr_copy_text(port->pt_24, OFF_TEXT);
    port->pt_38_port = KR_DEFAULT_SERVICE_PORT;
    port->pt_40_port = KR_DEFAULT_SERVICE_PORT;

    kr_copy_text(port->pt_08, DEFAULT_PT_08);
}
