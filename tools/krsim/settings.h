// The device's configuration items answered to KR_MSG_GET: the global settings (the empty name),
// the Ethernet interfaces ("ether0", "ether1", ...) and the ports (their index in decimal), read
// from the profile, with system messages sent in place of chosen ports' replies. profile.h
// describes the keys.
#pragma once

#include <cstddef>
#include <cstdint>
#include <map>
#include <nlohmann/json.hpp>
#include <optional>
#include <string>
#include <vector>

// Bounds on what a profile can make the device hold.
inline constexpr size_t KRSIM_MAX_ETHERS = 16;
inline constexpr size_t KRSIM_MAX_PORTS = 4096;
// A system message begins with this; anything else would be read as the port's reply.
inline constexpr const char *KRSIM_SYSMSG_PREFIX = "SYSMSG";

struct settings_profile {
    std::optional<std::string> global;    // reply line of the global settings
    std::vector<std::string> ethers;      // reply line of each interface, by index
    std::vector<std::string> ports;       // reply line of each port, by index
    std::map<size_t, std::string> sysmsg; // port index: the system message sent instead of its reply
};

// Reads the keys "global", "ethers", "ports" and "sysmsg" of the profile (each may be missing).
// false with a message when a key holds something the device cannot send.
bool settings_from_profile(const nlohmann::json &profile, settings_profile &out, std::string &error);

// The reply payload to KR_MSG_GET with the item name: the item's line and its zero byte, or no
// payload for an item the device does not have. Says what it sent on the device's output.
std::vector<uint8_t> settings_get(const settings_profile &settings, int connection, const std::string &name);

// The reply to KR_MSG_GET with the item name: its line, or none when the device has no such item.
// what says which item it was, for the device's output.
std::optional<std::string> settings_reply(const settings_profile &settings, const std::string &name, std::string &what);
