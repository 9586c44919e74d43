// The device's location and user tables: read from the profile, listed page by page on request,
// and the location commands "add loc NAME", "set loc NAME chap on|off" and "del loc NAME".
//
// A listing request names the table, optionally with the index of its first entry: "location" is
// answered by the header "location TOTAL PAGE" and the first page of entries, "location N" by the
// page starting at entry N (no header). PAGE is the profile's page size; 0 puts the whole table in
// the first page. Every reply is a text with its zero byte.
#pragma once

#include "replies.h"

#include <cstddef>
#include <cstdint>
#include <nlohmann/json.hpp>
#include <string>
#include <vector>

inline constexpr const char *KRSIM_LOCATION_TABLE = "location";
inline constexpr const char *KRSIM_USER_TABLE = "passwd";
// Bounds on what a profile or a peer can make the device hold.
inline constexpr size_t KRSIM_MAX_TABLE_ENTRIES = 4096;
// A location name as the readers keep it.
inline constexpr size_t KRSIM_MAX_LOCATION_NAME = 15;

struct table_profile {
    int page_size = 0;                  // entries per page; 0: all in the first page
    std::vector<std::string> locations; // one reply line per location
    std::vector<std::string> users;     // one reply line per user
    bool location_chap = false;         // "set loc NAME chap on" is accepted
};

// Reads the keys "page_size", "locations", "users" and "location_chap" of the profile (each may be
// missing). A location is a reply line or an object whose keys are the location record's field
// names (see profile.h). false with a message when a key holds something the device cannot serve.
bool tables_from_profile(const nlohmann::json &profile, table_profile &out, std::string &error);

// The reply line of a location given as an object; false with a message when it cannot be one.
bool location_line(const nlohmann::json &object, std::string &line, std::string &error);

enum class table_request { not_mine, served, malformed };

// The replies to a listing request (the text of a KR_MSG_TABLE message). not_mine when it names
// neither table, so that other tables can be tried; malformed when the start index is not a
// number of an entry of the table (nothing to send but a refusal).
table_request table_replies(const table_profile &tables, const std::string &request, reply_list &replies);

enum class location_outcome { not_mine, accepted, refused };

// A location command changes the table; not_mine when text is no location command. why says what
// was done or why it was refused.
location_outcome location_command(table_profile &tables, const std::string &text, std::string &why);
