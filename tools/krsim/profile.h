// The device profile: a JSON file with the listen address and the installed filters, loaded at
// start and saved after each synchronisation. Keys that krsim does not know are kept as they are.
//
//     {
//       "address": "127.0.0.1",
//       "port": 1643,
//       "filters": { "office": ["permit ...", "deny ..."] }
//     }
//
// A rule is a JSON string; a rule whose bytes are not UTF-8 is kept as {"hex": "..."} so that
// every byte survives.
//
// Filter listings and item queries (filter_tables.h, items.h): "bigfilt" (true or false, default
// true: whether the device has the "bigfilt" listing; without it the request is refused),
// "rules_per_message" (rules in one "bigfilt" message, 1 to 1000, default 10; a filter with more
// continues in further messages), "page_size" (entries per page of a listing, 0 for all in one),
// "items" (item reply lines, each beginning with the item's name: ["tty1 9600 ...", ...]) and
// "texts" (request text to reply text; "" is the plain text query: {"": "..."}). The listings
// show the "filters" with each rule parsed by the rule codec, IP, IPX and SAP rules apart.
#pragma once

#include <map>
#include <nlohmann/json.hpp>
#include <string>
#include <vector>

using filter_table = std::map<std::string, std::vector<std::string>>;

bool is_utf8(const std::string &text);

nlohmann::json filters_to_json(const filter_table &filters);
// false with a message when the JSON is not an object of arrays of rules.
bool filters_from_json(const nlohmann::json &json, filter_table &out, std::string &error);

// Reads the profile; a missing file gives an empty object. false with a message otherwise.
bool load_profile(const std::string &path, nlohmann::json &out, std::string &error);
// Writes the JSON into path through a temporary file and a rename, so that a reader sees the
// old or the new file whole.
bool save_json(const std::string &path, const nlohmann::json &json, std::string &error);
