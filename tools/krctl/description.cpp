/*
 * Turns a session's device description into ordered JSON and formats single values for display.
 * session_record lays down the leading fields, then the port and interface arrays, then the
 * trailing fields; the entries come from port_record and ether_record. The array lengths come from
 * reported_ports and reported_ethers, which bound the counts in the session by the size of the
 * tables. Key order is part of the result: ordered_json keeps keys as they were inserted, so
 * moving a line here moves a key in the output.
 */
#include "description.h"

#include "kr/device.h"

#include <algorithm>
#include <cstdio>

namespace {
// Bits KR_CAP_B00 to KR_CAP_B20.
constexpr int CAPABILITY_BITS = 21;
// Ties the loop bound in capability_names to the constants: bit 20 shifted once must equal 1 <<
// 21. If KR_CAP_B20 moves to another bit, the build stops here.
static_assert(KR_CAP_B20 << 1 == uint32_t{1} << CAPABILITY_BITS, "KR_CAP_B20 is the highest bit");
} // namespace

// The chain builds a temporary json_record, and json() at its end yields the object. Each key is
// typed by hand beside its member, so a renamed member needs its string changed too; the compiler
// does not compare them.
nlohmann::ordered_json port_record(const kr_port &p)
{
    return json_record()
        .field("name", p.name)
        .field("pt_07", p.pt_07)
        .field("pt_26", p.pt_26)
        .field("pt_27", p.pt_27)
        .field("pt_28", p.pt_28)
        .field("pt_29", p.pt_29)
        .field("pt_12", p.pt_12)
        .field("pt_13", p.pt_13)
        .field("pt_14", p.pt_14)
        .field("pt_03", p.pt_03)
        .field("pt_05", p.pt_05)
        .field("pt_04", p.pt_04)
        .field("pt_23", p.pt_23)
        .field("pt_06", p.pt_06)
        .field("pt_36", p.pt_36)
        .field("pt_35", p.pt_35)
        .field("pt_15", p.pt_15)
        .field("pt_30", p.pt_30)
        .field("prompt", p.prompt)
        .field("pt_34", p.pt_34)
        .field("pt_16", p.pt_16)
        .field("pt_39_kind", p.pt_39_kind)
        .field("pt_39_port", p.pt_39_port)
        .field("pt_41_kind", p.pt_41_kind)
        .field("pt_41_port", p.pt_41_port)
        .field("pt_42", p.pt_42)
        .field("pt_43", p.pt_43)
        .field("pt_48", p.pt_48)
        .field("pt_49", p.pt_49)
        .field("cleared_1", p.cleared_1)
        .field("cleared_2", p.cleared_2)
        .field("pt_51", p.pt_51)
        .field("cleared_3", p.cleared_3)
        .field("cleared_4", p.cleared_4)
        .field("cleared_5", p.cleared_5)
        .field("pt_58", p.pt_58)
        .field("pt_59", p.pt_59)
        .field("pt_63", p.pt_63)
        .field("pt_78", p.pt_78)
        .field("pt_45_hex", p.pt_45_hex)
        .field("kind40_port", p.kind40_port)
        .field("pt_74", p.pt_74)
        .field("pt_72", p.pt_72)
        .field("pt_73", p.pt_73)
        .field("pt_69", p.pt_69)
        .field("pt_70", p.pt_70)
        .field("kind", p.kind)
        .field("pt_17", p.pt_17)
        .field("pt_25", p.pt_25)
        .field("pt_02", p.pt_02)
        .field("pt_18", p.pt_18)
        .field("pt_19", p.pt_19)
        .field("pt_20", p.pt_20)
        .field("pt_21", p.pt_21)
        .field("pt_22", p.pt_22)
        .field("pt_24", p.pt_24)
        .field("pt_47", p.pt_47)
        .field("pt_38_kind", p.pt_38_kind)
        .field("pt_38_port", p.pt_38_port)
        .field("pt_40_kind", p.pt_40_kind)
        .field("pt_40_port", p.pt_40_port)
        .field("pt_44", p.pt_44)
        .field("pt_43_copy", p.pt_43_copy)
        .field("pt_46", p.pt_46)
        .field("pt_50", p.pt_50)
        .field("pt_52", p.pt_52)
        .field("pt_53", p.pt_53)
        .field("pt_54", p.pt_54)
        .field("pt_55", p.pt_55)
        .field("pt_56", p.pt_56)
        .field("pt_57", p.pt_57)
        .field("pt_62", p.pt_62)
        .field("pt_60", p.pt_60)
        .field("pt_61", p.pt_61)
        .field("pt_64", p.pt_64)
        .field("pt_79", p.pt_79)
        .field("pt_65", p.pt_65)
        .field("pt_66", p.pt_66)
        .field("pt_67", p.pt_67)
        .field("pt_68", p.pt_68)
        .field("pt_75", p.pt_75)
        .field("pt_08", p.pt_08)
        .field("pt_09", p.pt_09)
        .field("pt_10", p.pt_10)
        .field("pt_11", p.pt_11)
        .field("pt_31", p.pt_31)
        .field("pt_32", p.pt_32)
        .field("pt_33", p.pt_33)
        .field("pt_76", p.pt_76)
        .field("pt_77", p.pt_77)
        .json();
}

// The same pattern as port_record, for one interface entry; name comes after the numbered fields
// up to if_08 because that is its place in the order.
nlohmann::ordered_json ether_record(const kr_ether &e)
{
    return json_record()
        .field("if_02", e.if_02)
        .field("if_03", e.if_03)
        .field("if_04", e.if_04)
        .field("if_05", e.if_05)
        .field("if_06", e.if_06)
        .field("if_07", e.if_07)
        .field("if_08", e.if_08)
        .field("name", e.name)
        .field("if_09", e.if_09)
        .json();
}

// Without a table the result is 0 whatever port_count says, so a loop up to this bound does not
// touch a null pointer. Otherwise a count of 40 with a capacity of 32 gives 32, and a count of -1
// gives 0. std::clamp needs its bounds in order, so port_capacity must not be negative.
int32_t reported_ports(const kr_session *session)
{
    if (session->ports == nullptr)
        return 0;
    return std::clamp(session->port_count, 0, session->port_capacity);
}

// The upper bound is the constant KR_MAX_ETHERS, not a capacity kept in the session as for the
// ports. A negative count gives 0.
int32_t reported_ethers(const kr_session *session) { return std::clamp(session->ether_count, 0, KR_MAX_ETHERS); }

nlohmann::ordered_json session_record(const kr_session *session)
{
    const kr_session &s = *session;
    // port_count and port_capacity go out as the session holds them, not clamped. A reader that
    // wants the number of entries listed must take the length of "ports", which can be smaller
    // than port_count.
    nlohmann::ordered_json record = json_record()
                                        .field("gs_03", s.gs_03)
                                        .field("gs_09", s.gs_09)
                                        .field("gs_10", s.gs_10)
                                        .field("gs_11", s.gs_11)
                                        .field("gs_07", s.gs_07)
                                        .field("version", s.version)
                                        .field("gs_19", s.gs_19)
                                        .field("gs_12", s.gs_12)
                                        .field("gs_13", s.gs_13)
                                        .field("gs_14", s.gs_14)
                                        .field("port_count", s.port_count)
                                        .field("port_capacity", s.port_capacity)
                                        .field("gs_15", s.gs_15)
                                        .field("gs_16", s.gs_16)
                                        .field("gs_17", s.gs_17)
                                        .field("gs_02", s.gs_02)
                                        .field("gs_04", s.gs_04)
                                        .field("gs_18", s.gs_18)
                                        .field("gs_26", s.gs_26)
                                        .field("gs_27", s.gs_27)
                                        .field("gs_05", s.gs_05)
                                        .field("gs_20", s.gs_20)
                                        .field("gs_21", s.gs_21)
                                        .field("gs_24", s.gs_24)
                                        .field("gs_25", s.gs_25)
                                        .json();
    // Starting from array() makes a session without ports print [] instead of null, so "ports" is
    // an array in either case.
    nlohmann::ordered_json ports = nlohmann::ordered_json::array();
    for (int32_t i = 0; i < reported_ports(session); ++i)
        ports.push_back(port_record(session->ports[i]));
    // Assigning to a new key appends it, which puts "ports" right after gs_25; "ethers" follows in
    // the same way.
    record["ports"] = ports;
    nlohmann::ordered_json ethers = nlohmann::ordered_json::array();
    for (int32_t i = 0; i < reported_ethers(session); ++i)
        ethers.push_back(ether_record(session->ethers[i]));
    record["ethers"] = ethers;
    // The trailing fields are built as a second object because the arrays must stand between the
    // two groups. update appends keys that are new in the order of its argument; a name already
    // used above would instead overwrite the earlier value in its old place.
    record.update(json_record()
                      .field("ether_count", s.ether_count)
                      .field("gs_31", s.gs_31)
                      .field("gs_32", s.gs_32)
                      .field("gs_22", s.gs_22)
                      .field("gs_23", s.gs_23)
                      .field("gs_34", s.gs_34)
                      .field("gs_35", s.gs_35)
                      .field("gs_36", s.gs_36)
                      .field("gs_37", s.gs_37)
                      .field("gs_38", s.gs_38)
                      .field("gs_39", s.gs_39)
                      .field("gs_40", s.gs_40)
                      .field("gs_41", s.gs_41)
                      .field("gs_44", s.gs_44)
                      .field("gs_42", s.gs_42)
                      .field("gs_43", s.gs_43)
                      .field("gs_33", s.gs_33)
                      .field("gs_29", s.gs_29)
                      .field("gs_30", s.gs_30)
                      .field("gs29_or_kind80", s.gs29_or_kind80)
                      .field("caps", s.caps)
                      .field("options", s.options)
                      .json());
    return record;
}

// With caps 0x5, bits 0 and 2 are set and the result is KR_CAP_B00, KR_CAP_B02. Bits from
// CAPABILITY_BITS upward are left out without notice, so a caller that must show them needs the
// raw number as well.
std::vector<std::string> capability_names(uint32_t caps)
{
    std::vector<std::string> names;
    for (int bit = 0; bit < CAPABILITY_BITS; ++bit) {
        if ((caps & (uint32_t{1} << bit)) == 0)
            continue;
        // The longest name takes 10 characters and its NUL, so 16 bytes are enough for two-digit
        // bit numbers.
        char name[16];
        snprintf(name, sizeof name, "KR_CAP_B%02d", bit);
        names.push_back(name);
    }
    return names;
}

std::string cell_text(const nlohmann::ordered_json &value)
{
    // dump() would wrap a string in quotes and escape it as JSON, which a table cell should not
    // show. Other values go through dump(), so an array or object would appear as its JSON text.
    if (value.is_string())
        return value.get<std::string>();
    return value.dump();
}

std::string hex_text(uint32_t value, int digits)
{
    char text[16];
    // The digit count is a minimum: 0x1f with 4 digits gives 0x001f, and 0x12345 with 4 gives
    // 0x12345. The buffer has room for 13 digits after "0x"; snprintf would cut a wider request.
    snprintf(text, sizeof text, "0x%0*x", digits, value);
    return text;
}
