/*
 * Answers the item and text queries out of the profile's JSON, one message per reply.
 * check_items_profile runs at start-up on a loaded profile and refuses values of the wrong type or
 * too long for a reply; answer_items then reads the same JSON for each request and takes the item
 * strings as already checked. Both go through the same helpers, so they agree on what an item's
 * name is and how long the line of names becomes. Nothing is remembered between requests.
 */
#include "items.h"

#include "printable.h"
#include "say.h"

#include "kr/message.h"

namespace {

// A reply line and its newline fit in one payload.
constexpr size_t MAX_LINE = KR_MSGBUF_PAYLOAD - 1;

// Leading blanks are skipped and the word ends at a blank or newline, so "  web 80" gives "web". A
// tab does not end a word. A line of blanks alone gives "", which the profile check takes as a
// missing name.
std::string first_word(const std::string &line)
{
    size_t start = line.find_first_not_of(' ');
    if (start == std::string::npos)
        return "";
    size_t end = line.find_first_of(" \n", start);
    return line.substr(start, end == std::string::npos ? std::string::npos : end - start);
}

// Every item must be a string here, since get throws on any other type.
std::string names_line(const nlohmann::json &items)
{
    std::string line;
    for (const auto &item : items) {
        if (!line.empty())
            line += ' ';
        line += first_word(item.get<std::string>());
    }
    return line;
}

// The pointer leads into the profile itself, so it holds only while the profile is alive and
// unchanged.
const nlohmann::json *key(const nlohmann::json &profile, const char *name)
{
    auto found = profile.find(name);
    return found == profile.end() ? nullptr : &*found;
}

} // namespace

bool check_items_profile(const nlohmann::json &profile, std::string &error)
{
    if (const nlohmann::json *items = key(profile, "items")) {
        if (!items->is_array()) {
            error = "\"items\" is not an array of item lines";
            return false;
        }
        for (const auto &item : *items) {
            // is_string has to be tested first, because the get calls after it throw on other
            // types.
            if (!item.is_string() || first_word(item.get<std::string>()).empty() ||
                item.get<std::string>().size() > MAX_LINE || item.get<std::string>().find('\n') != std::string::npos) {
                error = "\"items\": every item is one line of text beginning with its name";
                return false;
            }
        }
        // This waits until the loop has passed every item, as names_line needs strings throughout.
        if (names_line(*items).size() > MAX_LINE) {
            error = "\"items\": the names do not fit in one reply";
            return false;
        }
    }
    if (const nlohmann::json *texts = key(profile, "texts")) {
        if (!texts->is_object()) {
            error = "\"texts\" is not an object of texts";
            return false;
        }
        for (const auto &[request, text] : texts->items()) {
            // A text is sent without an added newline, so it may fill the whole payload, one byte
            // more than an item line.
            if (!text.is_string() || text.get<std::string>().size() > KR_MSGBUF_PAYLOAD) {
                error = "\"texts\": \"" + printable(request) + "\" is not a text of at most " +
                        std::to_string(KR_MSGBUF_PAYLOAD) + " bytes";
                return false;
            }
        }
    }
    return true;
}

std::optional<reply_list> answer_items(const nlohmann::json &profile, int connection, uint8_t type,
                                       const std::string &request)
{
    // Stands in for a missing "items", so that the list query then answers with a bare newline and
    // a named query finds nothing.
    static const nlohmann::json none = nlohmann::json::array();
    std::string shown = printable(request);
    if (type == KR_MSG_LIST) {
        const nlohmann::json *items = key(profile, "items");
        if (items == nullptr || !items->is_array())
            items = &none;
        if (request.empty()) {
            say("conn %d: item list: %zu names", connection, items->size());
            return reply_list{text_reply(names_line(*items) + "\n")};
        }
        for (const auto &item : *items) {
            const std::string line = item.get<std::string>();
            // The whole request must equal the name, with case and blanks counting. Of two items
            // with the same name the first is the one listed.
            if (first_word(line) == request) {
                say("conn %d: item \"%s\": listed", connection, shown.c_str());
                return reply_list{text_reply(line + "\n")};
            }
        }
        say("conn %d: item \"%s\": no such item, empty reply", connection, shown.c_str());
        return reply_list{text_reply("")};
    }
    if (type == KR_MSG_GET_TEXT) {
        const nlohmann::json *texts = key(profile, "texts");
        if (texts != nullptr && texts->is_object()) {
            auto found = texts->find(request);
            if (found != texts->end() && found->is_string()) {
                say("conn %d: text \"%s\": %zu bytes", connection, shown.c_str(), found->get<std::string>().size());
                return reply_list{text_reply(found->get<std::string>())};
            }
        }
        say("conn %d: text \"%s\": none, empty reply", connection, shown.c_str());
        return reply_list{text_reply("")};
    }
    return std::nullopt;
}
