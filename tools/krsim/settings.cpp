/*
 * Turns the profile's configuration items into finished reply lines once, then answers requests by
 * lookup. settings_from_profile runs each item through item_line, which takes a text as it stands
 * or has object_line build the line from an item_layout, whose field list comes from the KR_
 * format strings. settings_reply picks the line for a name; settings_get reports the choice and
 * appends the zero byte. Lengths and zero bytes are checked while loading, so the reply path has
 * only the name and index left to check.
 */
#include "settings.h"

#include "device.h"

#include "kr/message.h"
#include "kr/ports.h"
#include "kr/refresh.h"

#include <cinttypes>
#include <cstdio>
#include <functional>
#include <limits>
#include <set>

namespace {

constexpr const char *GLOBAL_KEY = "global";
constexpr const char *ETHERS_KEY = "ethers";
constexpr const char *PORTS_KEY = "ports";
constexpr const char *SYSMSG_KEY = "sysmsg";
// In an item object: the reply ends after this many fields.
constexpr const char *FIELDS_KEY = "fields";
// A one-word field the profile leaves out.
constexpr const char *MISSING_WORD = "-";
// Payloads carry their zero byte.
constexpr size_t MAX_LINE = KR_MSGBUF_PAYLOAD - 1;

// Two digits at least, to match the profile's keys: field 2 with the prefix gs_ gives gs_02, field
// 44 gives gs_44.
std::string numbered(const char *prefix, int field)
{
    char key[16];
    snprintf(key, sizeof key, "%s%02d", prefix, field);
    return key;
}

// The directive letters of the formats, field 1 first.
std::vector<char> directives(std::initializer_list<const char *> formats)
{
    std::vector<char> out;
    for (const char *format : formats) {
        for (const char *f = format; *f != '\0'; ++f) {
            // The character right after the percent sign is taken as the directive, so "%s %d %q"
            // gives s, d, q. A width or flag in a format would be recorded in place of the letter.
            if (*f == '%' && f[1] != '\0')
                out.push_back(*++f);
        }
    }
    return out;
}

// How the items of one kind are laid out: their fields' directives and the key of each field
// (empty: a field the profile cannot set, sent as fixed).
struct item_layout {
    // Used only in messages about the item's kind; the number of directives is the number of
    // fields, and key is called with 1 up to that number.
    const char *what;
    std::vector<char> directives;
    std::function<std::string(int field)> key;
};

// Built once, on the first call. The cases count fields across all four formats joined, so a field
// inserted in a format moves every later number here.
const item_layout &global_layout()
{
    static const item_layout layout{
        "global settings", directives({KR_GLOBAL_FORMAT_1, KR_GLOBAL_FORMAT_2, KR_GLOBAL_FORMAT_3, KR_GLOBAL_FORMAT_4}),
        [](int field) -> std::string {
            switch (field) {
            case 1:
                return ""; // read and dropped by the reader
            case 6:
                return "port_count";
            case 8:
                return "version";
            case 28:
                return "ether_count";
            default:
                return numbered("gs_", field);
            }
        }};
    return layout;
}

// Field 1 has an empty key, which makes object_line take the interface's name from the fixed
// values; a profile cannot rename an interface.
const item_layout &ether_layout()
{
    static const item_layout layout{"interface", directives({KR_ETHER_FORMAT}),
                                    [](int field) { return field == 1 ? std::string() : numbered("if_", field); }};
    return layout;
}

// Field 1 has a key here, so a profile may name a port; the fixed name from settings_from_profile
// is used only when it does not.
const item_layout &port_layout()
{
    static const item_layout layout{
        "port", directives({KR_PORT_FORMAT_1, KR_PORT_FORMAT_2, KR_PORT_FORMAT_3, KR_PORT_FORMAT_4, KR_PORT_FORMAT_5}),
        [](int field) -> std::string {
            switch (field) {
            case 1:
                return "name";
            case 37:
                return "prompt";
            case 71:
                return "kind";
            default:
                return numbered("pt_", field);
            }
        }};
    return layout;
}

// The zero byte counts as well, because it would end the reply's text in the middle of the line.
bool is_blank_or_line_end(char c) { return c == ' ' || c == '\t' || c == '\n' || c == '\r' || c == '\0'; }

// One field's value as the device writes it.
bool field_token(const nlohmann::json &value, char directive, std::string &token, std::string &error)
{
    if (value.is_number_integer()) {
        // Accepts everything from the lowest signed to the highest unsigned 32-bit value. Unsigned
        // numbers are compared as uint64_t first, since a value above the int64_t range would turn
        // negative in the conversion below and slip through.
        if (value.is_number_unsigned() ? value.get<uint64_t>() > std::numeric_limits<uint32_t>::max()
                                       : value.get<int64_t>() < std::numeric_limits<int32_t>::min()) {
            error = "a number beyond 32 bits";
            return false;
        }
        char text[24];
        // The cast to 32 bits keeps a negative number at eight digits: -1 is written ffffffff in a
        // hexadecimal field and -1 in the others.
        if (directive == 'x')
            snprintf(text, sizeof text, "%" PRIx32, static_cast<uint32_t>(value.get<int64_t>()));
        else
            snprintf(text, sizeof text, "%" PRId64, value.get<int64_t>());
        // A number given for a quoted field is sent as quoted digits, so 128 becomes "128" with
        // its quotes.
        token = directive == 'q' ? "\"" + std::string(text) + "\"" : text;
        return true;
    }
    if (!value.is_string()) {
        error = "neither a number nor a text";
        return false;
    }
    const std::string text = value.get<std::string>();
    if (directive == 'q') {
        // The quotes are added without any escaping, so a quote inside would end the field early.
        // The length 4 is given because the set itself ends in a zero byte.
        if (text.find_first_of(std::string("\"\n\r\0", 4)) != std::string::npos) {
            error = "a text with a double quote or a line end";
            return false;
        }
        token = "\"" + text + "\"";
        return true;
    }
    // An empty word would leave two blanks in a row and no field between them, which moves the
    // later fields out of place.
    if (text.empty()) {
        error = "an empty one-word field";
        return false;
    }
    for (char c : text) {
        if (is_blank_or_line_end(c)) {
            error = "a one-word field with a blank or a line end";
            return false;
        }
    }
    token = text;
    return true;
}

// The reply line of an item given as an object keyed by the record's field names.
bool object_line(const nlohmann::json &object, const item_layout &layout, const std::map<int, std::string> &fixed,
                 const std::map<std::string, nlohmann::json> &defaults, std::string &line, std::string &error)
{
    const int count = static_cast<int>(layout.directives.size());
    int fields = count;
    std::set<std::string> known = {FIELDS_KEY};
    // The empty key of a field that cannot be set enters the set too, which is why the loop below
    // refuses an empty key separately.
    for (int n = 1; n <= count; ++n)
        known.insert(layout.key(n));
    // All keys are checked before anything is built, so a misspelt key is an error and does not
    // silently leave its field at the default.
    for (const auto &[key, value] : object.items()) {
        if (known.count(key) == 0 || key.empty()) {
            error = "unknown key \"" + key + "\"";
            return false;
        }
    }
    // Shortens the reply: with "fields": 70 a port ends after field 70. A key for a later field,
    // such as kind at 71, is still accepted but its value is neither sent nor checked. With 0 the
    // line is empty.
    if (object.contains(FIELDS_KEY)) {
        const auto &value = object[FIELDS_KEY];
        if (!value.is_number_integer() || value.get<int64_t>() < 0 || value.get<int64_t>() > count) {
            error = "\"fields\" is not a number from 0 to " + std::to_string(count);
            return false;
        }
        fields = static_cast<int>(value.get<int64_t>());
    }
    line.clear();
    for (int n = 1; n <= fields; ++n) {
        const char directive = layout.directives[static_cast<size_t>(n - 1)];
        const std::string key = layout.key(n);
        std::string token;
        auto given = object.find(key);
        auto preset = defaults.find(key);
        // The first source that has the field wins: the object, then defaults by key, then fixed
        // by field number, then an empty value chosen by the directive. Each field yields a token
        // even when nothing sets it, since the position alone identifies a field.
        if (!key.empty() && given != object.end()) {
            if (!field_token(*given, directive, token, error)) {
                error = key + ": " + error;
                return false;
            }
        } else if (!key.empty() && preset != defaults.end()) {
            if (!field_token(preset->second, directive, token, error))
                return false;
        } else if (fixed.count(n) != 0) {
            token = fixed.at(n);
        } else {
            token = directive == 'q' ? "\"\"" : directive == 's' ? MISSING_WORD : "0";
        }
        line += (n > 1 ? " " : "") + token;
    }
    return true;
}

// An item: its reply line as it is, or an object.
bool item_line(const nlohmann::json &item, const item_layout &layout, const std::map<int, std::string> &fixed,
               const std::map<std::string, nlohmann::json> &defaults, std::string &line, std::string &error)
{
    // A ready line is not compared with the layout, so its number of fields and their forms are up
    // to the profile.
    if (item.is_string()) {
        line = item.get<std::string>();
        if (line.find('\0') != std::string::npos) {
            error = "a reply line with a zero byte";
            return false;
        }
    } else if (item.is_object()) {
        if (!object_line(item, layout, fixed, defaults, line, error))
            return false;
    } else {
        error = "neither a reply line nor an object";
        return false;
    }
    // Applies to both forms: fields that are each acceptable can still add up to a line that
    // leaves no room for the zero byte.
    if (line.size() > MAX_LINE) {
        error = "a reply of " + std::to_string(line.size()) + " bytes, more than " + std::to_string(MAX_LINE);
        return false;
    }
    return true;
}

// Reads the list under key into lines whose position is the item's index. A missing key succeeds
// with an empty list. On failure out keeps the lines before the bad item, and the message counts
// from 0 as the requests do.
bool item_list(const nlohmann::json &profile, const char *key, size_t limit, const item_layout &layout,
               const std::function<std::string(size_t)> &first_field, std::vector<std::string> &out, std::string &error)
{
    out.clear();
    if (!profile.contains(key))
        return true;
    const auto &list = profile[key];
    if (!list.is_array() || list.size() > limit) {
        error = std::string("\"") + key + "\" is not a list of at most " + std::to_string(limit) + " items";
        return false;
    }
    for (size_t i = 0; i < list.size(); ++i) {
        std::string line;
        // first_field supplies field 1 for an object that does not or cannot set it, so the name
        // follows from the position in the list.
        if (!item_line(list[i], layout, {{1, first_field(i)}}, {}, line, error)) {
            error = std::string("\"") + key + "\" item " + std::to_string(i) + ": " + error;
            return false;
        }
        out.push_back(std::move(line));
    }
    return true;
}

bool sysmsg_list(const nlohmann::json &profile, std::map<size_t, std::string> &out, std::string &error)
{
    out.clear();
    if (!profile.contains(SYSMSG_KEY))
        return true;
    const auto &list = profile[SYSMSG_KEY];
    if (!list.is_array()) {
        error = "\"sysmsg\" is not a list";
        return false;
    }
    for (const auto &entry : list) {
        // The tests run left to right, each making the next one valid: a member is read only after
        // contains has found it. Requiring an unsigned number rules out negative indexes before
        // the cast to size_t.
        if (!entry.is_object() || !entry.contains("port") || !entry["port"].is_number_unsigned() ||
            entry["port"].get<uint64_t>() >= KRSIM_MAX_PORTS || !entry.contains("text") || !entry["text"].is_string()) {
            error = "a \"sysmsg\" entry is not {\"port\": INDEX, \"text\": \"SYSMSG ...\"}";
            return false;
        }
        std::string text = entry["text"].get<std::string>();
        if (text.rfind(KRSIM_SYSMSG_PREFIX, 0) != 0 || text.size() > MAX_LINE || text.find('\0') != std::string::npos) {
            error = "a \"sysmsg\" text must begin with \"SYSMSG\" and fit into a reply";
            return false;
        }
        // A later entry for the same port replaces the earlier one. The port need not be in the
        // "ports" list.
        out[static_cast<size_t>(entry["port"].get<uint64_t>())] = text;
    }
    return true;
}

// A decimal port index, digits only.
std::optional<size_t> port_index(const std::string &name)
{
    // Nine digits give at most 999999999, so the sum below cannot overflow. Leading zeros are
    // allowed: "007" is port 7.
    if (name.empty() || name.size() > 9)
        return std::nullopt;
    size_t index = 0;
    for (char c : name) {
        if (c < '0' || c > '9')
            return std::nullopt;
        index = index * 10 + static_cast<size_t>(c - '0');
    }
    return index;
}

} // namespace

bool settings_from_profile(const nlohmann::json &profile, settings_profile &out, std::string &error)
{
    out = settings_profile{};
    auto ether_name = [](size_t i) {
        char name[24];
        snprintf(name, sizeof name, KR_ETHER_NAME_FORMAT, static_cast<int>(i));
        return std::string(name);
    };
    // Appended, not "S" + text: g++ 12 sees an overlapping copy there that is not (-Wrestrict).
    auto port_name = [](size_t i) { return std::string("S").append(std::to_string(i)); };
    // Interfaces and ports are read before the global settings, whose default counts are the sizes
    // of these two lists. With two ports and no port_count, field 6 is sent as 2. The first
    // failure stops the chain, so error belongs to the key that failed.
    if (!item_list(profile, ETHERS_KEY, KRSIM_MAX_ETHERS, ether_layout(), ether_name, out.ethers, error) ||
        !item_list(profile, PORTS_KEY, KRSIM_MAX_PORTS, port_layout(), port_name, out.ports, error) ||
        !sysmsg_list(profile, out.sysmsg, error))
        return false;
    if (profile.contains(GLOBAL_KEY)) {
        // The counts default to what the profile holds.
        const std::map<std::string, nlohmann::json> defaults = {{"port_count", out.ports.size()},
                                                                {"ether_count", out.ethers.size()}};
        std::string line;
        // Field 1 has no key in the global layout, so the fixed word fills its place and keeps the
        // later fields in position.
        if (!item_line(profile[GLOBAL_KEY], global_layout(), {{1, "global"}}, defaults, line, error)) {
            error = "\"global\": " + error;
            return false;
        }
        out.global = line;
    }
    return true;
}

// what is set before the lookup, so it names the item even when nothing is returned. An empty
// result means no such item, which is not the same as an item whose line is empty.
std::optional<std::string> settings_reply(const settings_profile &settings, const std::string &name, std::string &what)
{
    if (name.empty()) {
        what = "global settings";
        return settings.global;
    }
    const std::string ether = "ether";
    if (name.rfind(ether, 0) == 0) {
        what = "interface " + name.substr(ether.size());
        // "ether" with nothing after it gives an empty text, which port_index refuses, so it is no
        // interface.
        std::optional<size_t> index = port_index(name.substr(ether.size()));
        if (!index || *index >= settings.ethers.size())
            return std::nullopt;
        return settings.ethers[*index];
    }
    what = "port " + name;
    std::optional<size_t> index = port_index(name);
    if (!index)
        return std::nullopt;
    auto message = settings.sysmsg.find(*index);
    // Looked up before the range check, so a system message is sent even for an index the device
    // has no port for. Nothing is removed from the map, so the message repeats on each request.
    if (message != settings.sysmsg.end()) {
        what += ", a system message in its place";
        return message->second;
    }
    if (*index >= settings.ports.size())
        return std::nullopt;
    return settings.ports[*index];
}

std::vector<uint8_t> settings_get(const settings_profile &settings, int connection, const std::string &name)
{
    std::string what;
    std::optional<std::string> line = settings_reply(settings, name, what);
    if (!line) {
        say("conn %d: get \"%s\": no such item, empty reply", connection, printable(name).c_str());
        // No payload at all, not even a zero byte; an existing item with an empty line is sent as
        // a single zero byte.
        return {};
    }
    say("conn %d: get \"%s\": %s", connection, printable(name).c_str(), what.c_str());
    std::vector<uint8_t> payload(line->begin(), line->end());
    payload.push_back(0);
    return payload;
}
