// The one bounded wait of the tests: whatever the test waits for is polled, never slept for.
#pragma once

#include <chrono>
#include <functional>

// Polls predicate until it holds or timeout has passed; it is tried once more at the end, so a
// slow machine that wakes late still sees a condition that came true meanwhile. true when it held.
bool wait_until(const std::function<bool()> &predicate, std::chrono::milliseconds timeout);
