// A loopback address of its own for each test, so that tests run in parallel and the daemon's
// connection back to a request's sender reaches that test's device.
#pragma once

#include <cstdint>
#include <string>

// 127.a.b.c, unique within this process and (by the process id) across parallel test processes.
// Host order.
uint32_t unique_loopback_addr();
std::string dotted(uint32_t addr);

// A UDP or TCP port on 127.0.0.1 that was free a moment ago.
uint16_t free_udp_port();
uint16_t free_tcp_port();
