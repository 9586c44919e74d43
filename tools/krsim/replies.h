// The replies of the device to one message.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

// The replies to one message, in order, each a frame of the message's type. Most messages get
// one; a listing gets its header and its entries.
using reply_list = std::vector<std::vector<uint8_t>>;

// One reply whose payload is the text as it stands (no terminator added).
inline std::vector<uint8_t> text_reply(const std::string &text)
{
    return std::vector<uint8_t>(text.begin(), text.end());
}
