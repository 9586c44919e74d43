// The device's item list (KR_MSG_LIST) and text query (KR_MSG_GET_TEXT), answered from the
// profile's "items" (an array of item reply lines, each beginning with the item's name) and
// "texts" (an object: request text to the reply's text, "" for the plain text query).
//
// KR_MSG_LIST with the empty text gives the names of the items in profile order, separated by
// blanks; with a name, that item's line (an unknown name gets an empty reply). KR_MSG_GET_TEXT
// gives the text for its request as it stands, or an empty reply. Lines end with a newline.
#pragma once

#include "replies.h"

#include <cstdint>
#include <nlohmann/json.hpp>
#include <optional>
#include <string>

// Checks "items" and "texts": the types above, every line with a name, every reply within a
// frame's payload. false with a message.
bool check_items_profile(const nlohmann::json &profile, std::string &error);

// The replies to a message of type with the request text, when it is one of these queries.
std::optional<reply_list> answer_items(const nlohmann::json &profile, int connection, uint8_t type,
                                       const std::string &request);
