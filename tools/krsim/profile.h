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
// Tables (tables.h): "locations" and "users" are arrays served by the listing of "location" and
// "passwd", one entry reply per element in the order given; "page_size" is the page size the
// header announces and each request is served with (0 or missing: all in one page).
// "location_chap" (true or false, default false) says whether "set loc NAME chap on" is
// accepted. A user is its reply line as the device sends it ("NAME KIND ..."); a location is
// either its reply line or an object keyed by the location record's field names:
//
//     "page_size": 2,
//     "location_chap": true,
//     "locations": [
//       {"name": "north", "lo_02": "10.20.0.1", "lo_06": 5, "lo_15": "north branch",
//        "part_1": "hq", "part_2": "backup", "part_3": "chap", "part_4": "128k", "lo_17": 256},
//       "south 10.30.0.1 255.255.0.0 1 1 10 0 32 \"0 555 0177\" 0 0 \"\" \"\" ppp \"south\" \"\" 0 0 b s"
//     ],
//     "users": ["alice USER \"Alice Brandt\" 1 0 dial 8 \"pool-a\" 0 30 0"]
//
// In an object, numbers are JSON integers (lo_11 and lo_17 are sent in hexadecimal), texts are
// JSON strings without double quotes or line ends, and the one-word fields (name, lo_02, lo_03,
// lo_14, lo_19, lo_20) have no blanks; a missing number is 0, a missing text empty and a missing
// one-word field "-". part_1 to part_4 make field 16 (none given: an empty field 16); lo_06_seconds
// is the reader's own and not sent. "name" is required. Locations added or deleted with "add loc"
// and "del loc" live until krsim ends; the profile keeps the tables as they were loaded.
// examples/krsim/profile.json is a whole profile.
//
// Filter listings and item queries (filter_tables.h, items.h): "bigfilt" (true or false, default
// true: whether the device has the "bigfilt" listing; without it the request is refused),
// "rules_per_message" (rules in one "bigfilt" message, 1 to 1000, default 10; a filter with more
// continues in further messages), "page_size" (entries per page of a listing, 0 for all in one),
// "items" (item reply lines, each beginning with the item's name: ["tty1 9600 ...", ...]) and
// "texts" (request text to reply text; "" is the plain text query: {"": "..."}). The listings
// show the "filters" with each rule parsed by the rule codec, IP, IPX and SAP rules apart.
//
// Configuration items (settings.h), answered to KR_MSG_GET: "global" is the global settings (the
// request with the empty name), "ethers" the Ethernet interfaces by index ("ether0", ...), "ports"
// the ports by index (the request "0", "1", ...). Each item is its reply line as the device sends
// it, or an object keyed by the description's field names: global fields "gs_02" to "gs_44" with
// "port_count" (field 6), "version" (field 8) and "ether_count" (field 28); interface fields
// "if_02" to "if_09" (field 1 is the interface's name); port fields "pt_02" to "pt_79" with "name"
// (field 1), "prompt" (field 37) and "kind" (field 71, the reported kind 0 to 3). In an object a
// number is a JSON integer (written in hexadecimal where the reply has a hexadecimal field), a text
// a JSON string without double quotes or line ends, and a one-word field has no blanks; a missing
// number is 0, a missing text empty and a missing one-word field "-"; port_count and ether_count
// default to the number of ports and interfaces the profile holds. "fields": N ends the reply after
// field N, as an older device sends it (the global settings of a device without the newest
// fields end after field 40, say). "sysmsg" lists system messages that the device sends in place
// of a port's reply, each time that port is asked for:
//
//     "global": {"version": "7.2R", "gs_03": "gw-north", "gs_29": 0, "gs_41": 1, "gs_44": 0},
//     "ethers": [{"if_02": "192.0.2.10", "if_04": 1500}],
//     "ports": [{"name": "S0", "pt_07": "Dialup", "kind": 0}, {"name": "W1", "fields": 70}],
//     "sysmsg": [{"port": 1, "text": "SYSMSG line 1 reset"}]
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
