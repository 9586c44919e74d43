// The device's filter listings on KR_MSG_TABLE, built from its installed filters (the profile's and
// those installed by filter-sync), each rule parsed with the rule codec into the listing's fields:
//
//   "filters", "ipxfilt", "sapfilt": header "K TOTAL PAGE", then per filter "NAME COUNT |RULE ...";
//     a further page is asked for with "K N". All of a filter's rules go into its one message as
//     far as they fit; the count is always the filter's whole count.
//   "bigfilt": header "bigfilt TOTAL LIMIT PAGE" (LIMIT: rules per message), then per filter
//     "NAME COUNT FIRST |RULE ..." with at most LIMIT rules. A filter with more rules ends its
//     message there and the page waits: "bigfilt I K" continues filter I from rule K (for filter
//     0 the header comes again first, as the device takes index 0 for a new listing), and the rest
//     of the page follows once the filter is complete. "bigfilt I 0" asks for the page from I.
//
// Every line ends with a newline and carries no terminator. "filters" lists every filter, the IPX
// and SAP listings only those with such rules, "bigfilt" every filter with its IP rules.
#pragma once

#include "profile.h"
#include "replies.h"

#include <cstddef>
#include <nlohmann/json.hpp>
#include <optional>
#include <string>
#include <vector>

// Default rules per "bigfilt" message, and the most a profile may ask for.
inline constexpr int KRSIM_RULES_PER_MESSAGE = 10;
inline constexpr int KRSIM_MAX_RULES_PER_MESSAGE = 1000;

// One filter as the listings show it: each rule as its listing fields (after the bar).
struct listed_filter {
    std::string name;
    std::vector<std::string> ip, ipx, sap;
};

// A "bigfilt" listing in progress on one connection: the filters as they were when it began,
// and the page that waits for a continuation.
struct filter_listing_state {
    std::vector<listed_filter> filters;
    size_t page_end = 0; // first filter after the current page
    size_t waiting = 0;  // the filter whose rules continue
    bool continuing = false;
};

// The filters parsed into listing fields. Rules that no parser takes, and rules or names with
// fields the listing cannot carry (blanks or control characters inside a word), are left out with
// a message naming the connection.
std::vector<listed_filter> list_filters(const filter_table &filters, int connection);

// Checks the profile's keys of the listings: "bigfilt" (bool), "rules_per_message" (1 to
// KRSIM_MAX_RULES_PER_MESSAGE) and "page_size" (0 or more). false with a message.
bool check_filter_table_profile(const nlohmann::json &profile, std::string &error);

// The replies to a KR_MSG_TABLE request text when it names one of the filter listings, else none.
std::optional<reply_list> answer_filter_table(filter_listing_state &state, const nlohmann::json &profile,
                                              const filter_table &filters, int connection, const std::string &request);
