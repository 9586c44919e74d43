// A session's device description as JSON records: one key per record field, named as the field,
// in record order, for krctl show and krctl ports.
#pragma once

#include "device_command.h"

#include "kr/port.h"
#include "kr/session.h"

#include <cstdint>
#include <nlohmann/json.hpp>
#include <string>
#include <vector>

// Every field of the entry.
nlohmann::ordered_json port_record(const kr_port &port);
nlohmann::ordered_json ether_record(const kr_ether &ether);
// The description fields of the session in record order, caps, and options (the descriptor is no
// part of the description). "ports" holds the ports the device reported, "ethers" the interfaces
// read (no more than the description holds).
nlohmann::ordered_json session_record(const kr_session *session);

// The entries of the table the device reported: port_count, never more than the table holds.
int32_t reported_ports(const kr_session *session);
// The interface entries read: ether_count, never more than the description holds.
int32_t reported_ethers(const kr_session *session);

// The names of the capability bits set in caps ("KR_CAP_B00", ...), lowest first.
std::vector<std::string> capability_names(uint32_t caps);

// "0x" and the value in at least digits hexadecimal digits.
std::string hex_text(uint32_t value, int digits);

// A value of a record as a table cell: a text as it is, a number in decimal.
std::string cell_text(const nlohmann::ordered_json &value);
