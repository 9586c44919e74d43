/*
 * Serves the location and user tables, which are held as ready reply lines in a table_profile.
 * tables_from_profile fills it, with location_line turning objects into lines, and checks lengths
 * and zero bytes there, so that table_replies can send the lines as they are. location_command
 * edits the location table in place, and later listings show the change. Both request functions
 * return not_mine for text they do not recognise, which leaves it to the caller. An entry's name
 * is not stored separately: it is the first word of its line.
 */
#include "tables.h"

#include "kr/message.h"

#include <climits>
#include <cstdio>
#include <cstring>

namespace {

// Each prefix ends in a blank, so "add loc" with nothing after it is not_mine, while "add loc " is
// refused for its empty name.
constexpr const char *ADD_LOC = "add loc ";
constexpr const char *SET_LOC = "set loc ";
constexpr const char *DEL_LOC = "del loc ";
constexpr char FIELD16_SEPARATOR = '\x02';
// Location field 16 holds at most this many characters.
constexpr size_t FIELD16_MAX = 127;
// The longest reply line: the payload area less the zero byte.
constexpr size_t MAX_LINE = KR_MSGBUF_PAYLOAD - 1;

// A text field in its quotes. Built by appending: g++ 12 sees an overlapping copy in "\"" + text
// that is not there (-Wrestrict, at -O3).
std::string in_quotes(const std::string &text)
{
    std::string out;
    out.reserve(text.size() + 2);
    return out.append(1, '"').append(text).append(1, '"');
}

// How a location field is written in its reply.
enum class field_form { word, quoted, decimal, hex };

// One row of the table that drives location_line. The key may be null only with the quoted form,
// the one case that tests for it.
struct location_field {
    const char *key;
    field_form form;
};

// Fields 1 to 20 of a location reply in order; field 16 (null key) is made of the four parts.
constexpr location_field LOCATION_FIELDS[] = {
    {"name", field_form::word},     {"lo_02", field_form::word},    {"lo_03", field_form::word},
    {"lo_04", field_form::decimal}, {"lo_05", field_form::decimal}, {"lo_06", field_form::decimal},
    {"lo_07", field_form::decimal}, {"lo_08", field_form::decimal}, {"lo_09", field_form::quoted},
    {"lo_10", field_form::decimal}, {"lo_11", field_form::hex},     {"lo_12", field_form::quoted},
    {"lo_13", field_form::quoted},  {"lo_14", field_form::word},    {"lo_15", field_form::quoted},
    {nullptr, field_form::quoted},  {"lo_17", field_form::hex},     {"lo_18", field_form::decimal},
    {"lo_19", field_form::word},    {"lo_20", field_form::word},
};
constexpr const char *PART_KEYS[] = {"part_1", "part_2", "part_3", "part_4"};
// A word field the object leaves out: a word must be there to keep the later fields in place.
constexpr const char *ABSENT_WORD = "-";

bool starts_with(const std::string &text, const char *prefix) { return text.rfind(prefix, 0) == 0; }

// The row with the null key is skipped, since comparing a string with a null pointer is undefined;
// the part keys take its place.
bool is_known_key(const std::string &key)
{
    for (const location_field &f : LOCATION_FIELDS) {
        if (f.key != nullptr && key == f.key)
            return true;
    }
    for (const char *part : PART_KEYS) {
        if (key == part)
            return true;
    }
    return false;
}

// Reads an optional text; a missing key succeeds with an empty out. Callers that must tell missing
// from empty ask object.contains themselves. Quotes are refused because in_quotes escapes nothing,
// so one inside would end the field early.
bool text_value(const nlohmann::json &object, const char *key, std::string &out, std::string &error)
{
    out.clear();
    if (!object.contains(key))
        return true;
    if (!object[key].is_string()) {
        error = std::string("\"") + key + "\" is not a text";
        return false;
    }
    out = object[key].get<std::string>();
    if (out.find_first_of(std::string("\"\n\r", 3) + '\0') != std::string::npos) {
        error = std::string("\"") + key + "\" holds a double quote, a line end or a zero byte";
        return false;
    }
    return true;
}

// Reads an optional integer, 0 when missing, and writes it in the field's base: 256 becomes 100 in
// a hexadecimal field and stays 256 in a decimal one.
bool number_value(const nlohmann::json &object, const char *key, bool hex, std::string &out, std::string &error)
{
    long long value = 0;
    if (object.contains(key)) {
        const nlohmann::json &v = object[key];
        if (!v.is_number_integer()) {
            error = std::string("\"") + key + "\" is not a whole number";
            return false;
        }
        value = v.get<long long>();
        // A hexadecimal field takes signed and unsigned 32-bit values, so -1 and 4294967295 both
        // give ffffffff; a decimal field ends at 2147483647.
        long long low = INT32_MIN, high = hex ? UINT32_MAX : INT32_MAX;
        if (value < low || value > high) {
            error = std::string("\"") + key + "\" is out of range";
            return false;
        }
    }
    char text[24];
    if (hex)
        snprintf(text, sizeof text, "%x", static_cast<unsigned>(static_cast<uint32_t>(value)));
    else
        snprintf(text, sizeof text, "%lld", value);
    out = text;
    return true;
}

// Field 16: "1", then parts 1 (with part 2 after an ampersand), 3 and 4, each closed by 0x02; empty
// when no part is given.
bool field16_value(const nlohmann::json &object, std::string &out, std::string &error)
{
    std::string parts[4];
    bool any = false;
    for (int i = 0; i < 4; ++i) {
        if (!text_value(object, PART_KEYS[i], parts[i], error))
            return false;
        // The separator inside a part would close it early and shift the parts behind it.
        if (parts[i].find(FIELD16_SEPARATOR) != std::string::npos) {
            error = std::string("\"") + PART_KEYS[i] + "\" holds the byte 0x02";
            return false;
        }
        // A part that is given but empty counts too: {"part_3": ""} alone makes the 1 and four
        // separators, not an empty field.
        any = any || object.contains(PART_KEYS[i]);
    }
    if (parts[0].find('&') != std::string::npos) {
        error = "\"part_1\" holds an ampersand, which would start part 2";
        return false;
    }
    out.clear();
    if (!any)
        return true;
    // With hq, backup, chap and 128k the field is 1, 0x02, hq&backup, 0x02, chap, 0x02, 128k,
    // 0x02: 22 characters. Part 2 without part 1 keeps its ampersand, as in &backup.
    out = std::string("1") + FIELD16_SEPARATOR + parts[0];
    if (!parts[1].empty())
        out += "&" + parts[1];
    out += FIELD16_SEPARATOR + parts[2] + FIELD16_SEPARATOR + parts[3] + FIELD16_SEPARATOR;
    if (out.size() > FIELD16_MAX) {
        error = "the four parts make more than " + std::to_string(FIELD16_MAX) + " characters";
        return false;
    }
    return true;
}

// The first word of a reply line: the entry's name.
std::string first_word(const std::string &line) { return line.substr(0, line.find_first_of(" \t")); }

// Refuses whatever would end the word or open a quoted text. The length 6 is given because the set
// ends in a zero byte, which a plain literal would lose.
bool is_word(const std::string &text)
{
    return !text.empty() && text.find_first_of(std::string(" \t\n\r\"\0", 6)) == std::string::npos;
}

// Keeps a line short enough for the zero byte that text_payload adds.
bool check_line(const std::string &line, const std::string &what, std::string &error)
{
    if (line.size() > MAX_LINE || line.find('\0') != std::string::npos) {
        error = what + " holds a zero byte or is longer than " + std::to_string(MAX_LINE) + " bytes";
        return false;
    }
    return true;
}

// A missing key is an empty table. objects permits the object form, which tables_from_profile
// allows for locations only. On failure out keeps the entries before the bad one.
bool read_lines(const nlohmann::json &profile, const char *key, bool objects, std::vector<std::string> &out,
                std::string &error)
{
    out.clear();
    if (!profile.contains(key))
        return true;
    const nlohmann::json &list = profile[key];
    if (!list.is_array()) {
        error = std::string("\"") + key + "\" is not an array";
        return false;
    }
    if (list.size() > KRSIM_MAX_TABLE_ENTRIES) {
        error = std::string("\"") + key + "\" has more than " + std::to_string(KRSIM_MAX_TABLE_ENTRIES) + " entries";
        return false;
    }
    for (size_t i = 0; i < list.size(); ++i) {
        // Messages count entries from 1, while the start index in a request counts from 0.
        const std::string what = std::string("\"") + key + "\" entry " + std::to_string(i + 1);
        std::string line;
        if (list[i].is_string()) {
            line = list[i].get<std::string>();
        } else if (objects && list[i].is_object()) {
            std::string why;
            if (!location_line(list[i], line, why)) {
                error = what + ": " + why;
                return false;
            }
        } else {
            error = what + (objects ? " is neither a reply line nor an object" : " is not a reply line");
            return false;
        }
        // Both forms pass through this check, since twenty acceptable fields can still make a line
        // that is too long.
        if (!check_line(line, what, error))
            return false;
        out.push_back(std::move(line));
    }
    return true;
}

// Unlike text_reply, this appends the zero byte that ends a table line.
std::vector<uint8_t> text_payload(const std::string &text)
{
    std::vector<uint8_t> payload(text.begin(), text.end());
    payload.push_back(0);
    return payload;
}

// A start index in decimal: digits only, within the table.
bool parse_index(const std::string &text, size_t total, size_t &index)
{
    // Nine digits at most keep stoul from overflowing, and the digit test keeps it from throwing.
    // As the index must be below total, an empty table accepts no index.
    if (text.empty() || text.size() > 9 || text.find_first_not_of("0123456789") != std::string::npos)
        return false;
    index = std::stoul(text);
    return index < total;
}

// Compares whole first words, so north does not find northwest. If the profile repeats a name, the
// first entry is found. The iterator becomes invalid once the list is changed.
std::vector<std::string>::iterator find_location(table_profile &tables, const std::string &name)
{
    for (auto it = tables.locations.begin(); it != tables.locations.end(); ++it) {
        if (first_word(*it) == name)
            return it;
    }
    return tables.locations.end();
}

} // namespace

bool location_line(const nlohmann::json &object, std::string &line, std::string &error)
{
    // Refusing unknown keys before building anything keeps a misspelt key from silently turning
    // into its field's default.
    for (const auto &item : object.items()) {
        if (!is_known_key(item.key())) {
            error = "\"" + item.key() + "\" is no field of a location reply";
            return false;
        }
    }
    if (!object.contains("name")) {
        error = "a location needs a \"name\"";
        return false;
    }
    line.clear();
    for (const location_field &f : LOCATION_FIELDS) {
        std::string value;
        switch (f.form) {
        case field_form::decimal:
        case field_form::hex:
            if (!number_value(object, f.key, f.form == field_form::hex, value, error))
                return false;
            break;
        case field_form::quoted:
            // The null key must be tested first, since text_value cannot look up a null key;
            // field16_value reads the four parts instead.
            if (f.key == nullptr ? !field16_value(object, value, error) : !text_value(object, f.key, value, error))
                return false;
            value = in_quotes(value);
            break;
        case field_form::word:
            if (!text_value(object, f.key, value, error))
                return false;
            // Missing and empty differ here: a missing word becomes the dash, but a given empty
            // text is refused by is_word.
            if (!object.contains(f.key)) {
                value = std::string(ABSENT_WORD); // not assign(): a false -Wrestrict in g++ 12
            } else if (!is_word(value)) {
                error = std::string("\"") + f.key + "\" must be one word without blanks";
                return false;
            }
            break;
        }
        // Works as the test for the first field because the name is required and is_word refuses
        // an empty one.
        if (!line.empty())
            line += ' ';
        line += value;
    }
    return true;
}

bool tables_from_profile(const nlohmann::json &profile, table_profile &out, std::string &error)
{
    out = table_profile{};
    if (profile.contains("page_size")) {
        const nlohmann::json &page = profile["page_size"];
        // The JSON library keeps negative integers as signed, so the unsigned test refuses them
        // before the value is read.
        if (!page.is_number_unsigned() || page.get<unsigned long long>() > KRSIM_MAX_TABLE_ENTRIES) {
            error = "\"page_size\" is not a number from 0 to " + std::to_string(KRSIM_MAX_TABLE_ENTRIES);
            return false;
        }
        out.page_size = static_cast<int>(page.get<unsigned long long>());
    }
    if (profile.contains("location_chap")) {
        if (!profile["location_chap"].is_boolean()) {
            error = "\"location_chap\" is not true or false";
            return false;
        }
        out.location_chap = profile["location_chap"].get<bool>();
    }
    return read_lines(profile, "locations", true, out.locations, error) &&
           read_lines(profile, "users", false, out.users, error);
}

// Answers a listing request of the form KEYWORD or KEYWORD INDEX. Without an index the replies are
// a header and the first page; with one they are the page starting there, without a header.
// replies stays empty unless the request is served.
table_request table_replies(const table_profile &tables, const std::string &request, reply_list &replies)
{
    replies.clear();
    const std::string keyword = request.substr(0, request.find(' '));
    const std::vector<std::string> *entries = nullptr;
    if (keyword == KRSIM_LOCATION_TABLE)
        entries = &tables.locations;
    else if (keyword == KRSIM_USER_TABLE)
        entries = &tables.users;
    else
        return table_request::not_mine;
    size_t first = 0;
    if (request.size() > keyword.size()) {
        // Whatever follows the first blank must be the index, so a trailing blank or a second word
        // is malformed.
        if (!parse_index(request.substr(keyword.size() + 1), entries->size(), first))
            return table_request::malformed;
    } else {
        // With 3 entries and a page size of 2, the first request gets a header ending in 3 2 and
        // entries 0 and 1; index 2 then gets entry 2 alone. The header announces a page size of 0
        // unchanged.
        replies.push_back(
            text_payload(keyword + " " + std::to_string(entries->size()) + " " + std::to_string(tables.page_size)));
    }
    // A page size of 0 becomes the table's size, so one page reaches the end from any start.
    size_t page = tables.page_size > 0 ? static_cast<size_t>(tables.page_size) : entries->size();
    for (size_t i = first; i < entries->size() && i < first + page; ++i)
        replies.push_back(text_payload((*entries)[i]));
    return table_request::served;
}

// Carries out one location command and puts the reason or result in why, except for not_mine,
// which leaves it alone. The table is changed only when a location is added or deleted.
location_outcome location_command(table_profile &tables, const std::string &text, std::string &why)
{
    if (starts_with(text, ADD_LOC)) {
        std::string name = text.substr(strlen(ADD_LOC));
        if (!is_word(name) || name.size() > KRSIM_MAX_LOCATION_NAME) {
            why = "not a location name of 1 to " + std::to_string(KRSIM_MAX_LOCATION_NAME) + " characters";
            return location_outcome::refused;
        }
        // Names must stay unique here, because del and set reach only the first match. The size
        // limit is the one read_lines applies to the profile.
        if (find_location(tables, name) != tables.locations.end()) {
            why = "location exists";
            return location_outcome::refused;
        }
        if (tables.locations.size() >= KRSIM_MAX_TABLE_ENTRIES) {
            why = "too many locations";
            return location_outcome::refused;
        }
        // The bare name is the whole reply line of the new entry, enough for find_location to find
        // it again.
        tables.locations.push_back(name);
        why = "location added";
        return location_outcome::accepted;
    }
    if (starts_with(text, DEL_LOC)) {
        // The rest of the text is the name as it stands; with a blank in it nothing matches, since
        // a first word ends at a blank.
        auto it = find_location(tables, text.substr(strlen(DEL_LOC)));
        if (it == tables.locations.end()) {
            why = "no such location";
            return location_outcome::refused;
        }
        // The entries behind it move up by one, so an index in a later request counts in the
        // shortened table.
        tables.locations.erase(it);
        why = "location deleted";
        return location_outcome::accepted;
    }
    if (starts_with(text, SET_LOC)) {
        std::string rest = text.substr(strlen(SET_LOC));
        size_t blank = rest.find(' ');
        // Without a blank, substr takes the whole rest as the name and the setting stays empty,
        // which ends as an unknown setting if the location exists.
        std::string name = rest.substr(0, blank);
        std::string setting = blank == std::string::npos ? "" : rest.substr(blank + 1);
        if (find_location(tables, name) == tables.locations.end()) {
            why = "no such location";
            return location_outcome::refused;
        }
        // Accepted whatever location_chap says; that flag decides only about "chap on". Neither
        // setting is recorded in the table.
        if (setting == "chap off") {
            why = "CHAP off";
            return location_outcome::accepted;
        }
        if (setting != "chap on") {
            why = "unknown location setting";
            return location_outcome::refused;
        }
        if (!tables.location_chap) {
            why = "CHAP on a location is not supported";
            return location_outcome::refused;
        }
        why = "CHAP on";
        return location_outcome::accepted;
    }
    return location_outcome::not_mine;
}
