#include "wait_until.h"

#include <thread>

namespace {
// Short against any time-out of the tests, long enough to leave the machine to the programs under test.
constexpr std::chrono::milliseconds POLL_INTERVAL{10};
} // namespace

bool wait_until(const std::function<bool()> &predicate, std::chrono::milliseconds timeout)
{
    const auto end = std::chrono::steady_clock::now() + timeout;
    while (std::chrono::steady_clock::now() < end) {
        if (predicate())
            return true;
        std::this_thread::sleep_for(POLL_INTERVAL);
    }
    return predicate();
}
