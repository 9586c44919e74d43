/*
 * Converts filter tables to and from JSON, and reads and replaces whole JSON files. is_utf8
 * decides how filters_to_json writes a rule, as plain text or as hex digits, and filters_from_json
 * accepts both forms, so a rule comes back byte for byte. load_profile yields a parsed object, and
 * save_json encodes one and swaps it in for the old file. No state is kept between calls; loading,
 * saving and reading filters report failure as false with a message.
 */
#include "profile.h"

#include "kr/words.h"

#include <cerrno>
#include <cstdint>
#include <cstdio>
#include <cstring>
#include <fstream>
#include <memory>
#include <sstream>
#include <sys/stat.h>
#include <unistd.h>

namespace {
constexpr const char *HEX_KEY = "hex";

// Two digits per byte, high half first: 0xff 0x0a becomes ff0a. The loop variable is unsigned
// because a negative char would index before the digits.
std::string to_hex(const std::string &bytes)
{
    static const char digits[] = "0123456789abcdef";
    std::string out;
    for (unsigned char c : bytes) {
        out += digits[c >> 4];
        out += digits[c & 0xf];
    }
    return out;
}

// Undoes to_hex. An odd length fails before out is touched, while a bad digit leaves the bytes
// decoded so far in out.
bool from_hex(const std::string &hex, std::string &out)
{
    if (hex.size() % 2 != 0)
        return false;
    out.clear();
    for (size_t i = 0; i < hex.size(); i += 2) {
        int high = kr_hex_digit(hex[i]), low = kr_hex_digit(hex[i + 1]);
        if (high < 0 || low < 0)
            return false;
        out += static_cast<char>(high << 4 | low);
    }
    return true;
}
} // namespace

bool is_utf8(const std::string &text)
{
    const auto *p = reinterpret_cast<const unsigned char *>(text.data());
    const auto *end = p + text.size();
    while (p < end) {
        unsigned char c = *p++;
        if (c < 0x80)
            continue;
        size_t more;
        uint32_t value;
        // The lead bytes 0xc0 and 0xc1 could only start overlong forms, so two-byte sequences
        // begin at 0xc2 and need no range check afterwards.
        if (c >= 0xc2 && c <= 0xdf) {
            more = 1;
            value = c & 0x1f;
        } else if (c >= 0xe0 && c <= 0xef) {
            more = 2;
            value = c & 0x0f;
        } else if (c >= 0xf0 && c <= 0xf4) {
            more = 3;
            value = c & 0x07;
        } else {
            return false;
        }
        // Checked before the continuation bytes are read, so a sequence cut off by the end of the
        // text fails without reading past it.
        if (static_cast<size_t>(end - p) < more)
            return false;
        for (size_t i = 0; i < more; ++i) {
            if ((p[i] & 0xc0) != 0x80)
                return false;
            // For e2 82 ac the lead byte leaves 0x2, the next byte makes it 0x82 and the last
            // 0x20ac.
            value = value << 6 | (p[i] & 0x3f);
        }
        p += more;
        // Overlong forms, surrogates and values past U+10FFFF.
        if ((more == 2 && value < 0x800) || (more == 3 && value < 0x10000) || value > 0x10ffff ||
            (value >= 0xd800 && value <= 0xdfff))
            return false;
    }
    return true;
}

nlohmann::json filters_to_json(const filter_table &filters)
{
    nlohmann::json out = nlohmann::json::object();
    for (const auto &[name, rules] : filters) {
        nlohmann::json list = nlohmann::json::array();
        for (const auto &rule : rules) {
            // dump throws on a string that is not UTF-8, so such a rule must become hex digits
            // before save_json encodes it.
            if (is_utf8(rule))
                list.push_back(rule);
            else
                list.push_back({{HEX_KEY, to_hex(rule)}});
        }
        out[name] = list;
    }
    return out;
}

bool filters_from_json(const nlohmann::json &json, filter_table &out, std::string &error)
{
    out.clear();
    if (!json.is_object()) {
        error = "\"filters\" is not an object";
        return false;
    }
    for (const auto &[name, rules] : json.items()) {
        if (!rules.is_array()) {
            error = "filter " + name + " is not a list of rules";
            return false;
        }
        std::vector<std::string> list;
        for (const auto &rule : rules) {
            std::string text;
            // The hex form is decoded by from_hex inside the second condition, so its branch has
            // nothing left to do; a bad digit or an odd length falls through to the error.
            if (rule.is_string()) {
                text = rule.get<std::string>();
            } else if (rule.is_object() && rule.contains(HEX_KEY) && rule[HEX_KEY].is_string() &&
                       from_hex(rule[HEX_KEY].get<std::string>(), text)) {
            } else {
                error = "filter " + name + " holds a rule that is neither text nor {\"hex\": ...}";
                return false;
            }
            list.push_back(text);
        }
        out[name] = std::move(list);
    }
    return true;
}

bool load_profile(const std::string &path, nlohmann::json &out, std::string &error)
{
    struct stat info;
    // Only a file that does not exist counts as an empty profile. Other failures of stat go on to
    // the open, and an existing empty file is a parse error.
    if (stat(path.c_str(), &info) != 0 && errno == ENOENT) {
        out = nlohmann::json::object();
        return true;
    }
    std::ifstream in(path, std::ios::binary);
    if (!in) {
        error = "cannot open " + path;
        return false;
    }
    std::ostringstream content;
    content << in.rdbuf();
    try {
        out = nlohmann::json::parse(content.str());
    } catch (const nlohmann::json::exception &e) {
        error = path + ": " + e.what();
        return false;
    }
    if (!out.is_object()) {
        error = path + ": not a JSON object";
        return false;
    }
    return true;
}

bool save_json(const std::string &path, const nlohmann::json &json, std::string &error)
{
    // Placed beside the target, because rename cannot cross file systems; the process id keeps two
    // processes from sharing a temporary file.
    std::string temporary = path + ".tmp." + std::to_string(getpid());
    std::string text;
    try {
        text = json.dump(2) + "\n";
    } catch (const nlohmann::json::exception &e) {
        error = std::string("cannot encode: ") + e.what();
        return false;
    }
    std::unique_ptr<FILE, int (*)(FILE *)> file(fopen(temporary.c_str(), "w"), fclose);
    if (!file) {
        error = "cannot create " + temporary + ": " + strerror(errno);
        return false;
    }
    bool written = fwrite(text.data(), 1, text.size(), file.get()) == text.size();
    // fsync covers only what fflush has passed to the kernel, so the order matters. Each call
    // stands left of && so that it runs even after an earlier failure.
    written = fflush(file.get()) == 0 && written;
    written = fsync(fileno(file.get())) == 0 && written;
    int saved_errno = errno;
    // Closed here rather than by the holder, because a failing close is a failed write.
    written = fclose(file.release()) == 0 && written;
    if (!written) {
        error = "cannot write " + temporary + ": " + strerror(saved_errno);
        unlink(temporary.c_str());
        return false;
    }
    if (rename(temporary.c_str(), path.c_str()) != 0) {
        // Built before unlink, which may change errno.
        error = "cannot rename " + temporary + " to " + path + ": " + strerror(errno);
        unlink(temporary.c_str());
        return false;
    }
    return true;
}
