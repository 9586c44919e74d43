#include "refresh.h"

namespace {

bool is_young(const refresh_observation &seen) { return seen.age_ms >= 0 && seen.age_ms < client_refresh::SETTLE_MS; }
} // namespace

clients_version clients_version::of(const struct stat &status)
{
    clients_version version;
    static_cast<dbm_file_identity &>(version) = dbm_file_identity::of(status);
    version.present = true;
    return version;
}

bool clients_version::operator==(const clients_version &other) const
{
    if (present != other.present)
        return false;
    return !present || dbm_file_identity::operator==(other);
}

const char *refresh_state_name(refresh_state state)
{
    switch (state) {
    case refresh_state::idle:
        return "idle";
    case refresh_state::settling:
        return "settling";
    case refresh_state::compiling:
        return "compiling";
    case refresh_state::resolving:
        return "resolving";
    case refresh_state::installing:
        return "installing";
    }
    return "?";
}

bool client_refresh::compile_due(const refresh_observation &seen) const
{
    return hangup_ || answered_ || again_ || (seen.cache_missing && !failed_) || !have_compiled_ ||
           seen.version != compiled_ || (failed_ && seen.now_ms - failed_at_ >= RETRY_MS) ||
           (young_ && !is_young(seen));
}

refresh_action client_refresh::begin_compile(const refresh_observation &seen, bool step_goes_on)
{
    // A new version, a SIGHUP or a retry after a failure looks every name up afresh; the end of
    // the step's lookups, an answer that came, or a cache that went missing, compiles with the
    // answers the step has.
    fresh_names_ = !step_goes_on && (hangup_ || !have_compiled_ || seen.version != compiled_ || failed_);
    took_hangup_ = hangup_;
    hangup_ = false;
    answered_ = false;
    again_ = false;
    names_ready_ = false;
    settle_due_ = -1;
    busy_until_ = -1;
    compiling_ = seen.version;
    compiling_young_ = is_young(seen);
    compiling_settles_at_ = compiling_young_ ? seen.now_ms + (SETTLE_MS - seen.age_ms) : -1;
    state_ = refresh_state::compiling;
    return refresh_action::compile;
}

refresh_action client_refresh::turn(const refresh_observation &seen)
{
    switch (state_) {
    case refresh_state::compiling:
    case refresh_state::installing:
        return refresh_action::none;
    case refresh_state::resolving:
        // A new version or a SIGHUP ends the step; the idle state starts the next one.
        if (!hangup_ && seen.version == compiling_) {
            if (!names_ready_)
                return refresh_action::none;
            return begin_compile(seen, true);
        }
        state_ = refresh_state::idle;
        break;
    case refresh_state::settling:
        if (!compile_due(seen)) {
            state_ = refresh_state::idle;
            settle_due_ = -1;
            return refresh_action::none;
        }
        if (is_young(seen)) {
            const int64_t due = seen.now_ms + (SETTLE_MS - seen.age_ms);
            if (due > settle_due_)
                settle_due_ = due;
        }
        if (seen.now_ms < settle_due_)
            return refresh_action::none;
        return begin_compile(seen, false);
    case refresh_state::idle:
        break;
    }

    if (!seen.version.present) {
        const bool reported = have_compiled_ && !compiled_.present;
        if (reported && !hangup_ && seen.now_ms - failed_at_ < RETRY_MS)
            return refresh_action::none;
        compiled_ = seen.version;
        have_compiled_ = true;
        failed_ = true;
        failed_at_ = seen.now_ms;
        young_ = false;
        hangup_ = false;
        again_ = false;
        return refresh_action::report_missing;
    }
    if (busy_until_ >= 0 && seen.now_ms < busy_until_)
        return refresh_action::none;
    busy_until_ = -1;
    if (!compile_due(seen))
        return refresh_action::none;
    // With no cache to serve from meanwhile a young file is compiled at once, and again once it
    // has settled.
    if (is_young(seen) && seen.have_cache) {
        state_ = refresh_state::settling;
        settle_due_ = seen.now_ms + (SETTLE_MS - seen.age_ms);
        return refresh_action::none;
    }
    return begin_compile(seen, false);
}

void client_refresh::names_ended()
{
    if (state_ == refresh_state::resolving)
        names_ready_ = true;
}

void client_refresh::compile_ended(compile_outcome outcome, const clients_version &compiled, int64_t now_ms)
{
    if (state_ != refresh_state::compiling)
        return;
    if (compiled.present)
        compiling_ = compiled;
    switch (outcome) {
    case compile_outcome::built:
        state_ = refresh_state::installing;
        return;
    case compile_outcome::changed:
        // Given the settle time before the next try, so that a file being written is not read
        // at every turn.
        state_ = refresh_state::settling;
        settle_due_ = now_ms + SETTLE_MS;
        again_ = true;
        hangup_ = hangup_ || took_hangup_;
        return;
    case compile_outcome::names_wanted:
        state_ = refresh_state::resolving;
        names_ready_ = false;
        return;
    case compile_outcome::failed:
        state_ = refresh_state::idle;
        compiled_ = compiling_;
        have_compiled_ = true;
        failed_ = true;
        failed_at_ = now_ms;
        young_ = false;
        return;
    case compile_outcome::busy:
        state_ = refresh_state::idle;
        busy_until_ = now_ms + BUSY_RETRY_MS;
        again_ = true;
        hangup_ = hangup_ || took_hangup_;
        return;
    }
}

void client_refresh::installed(bool moved, int64_t now_ms)
{
    if (state_ != refresh_state::installing)
        return;
    state_ = refresh_state::idle;
    compiled_ = compiling_;
    have_compiled_ = true;
    failed_ = !moved;
    failed_at_ = now_ms;
    young_ = moved && compiling_young_;
    young_settles_at_ = young_ ? compiling_settles_at_ : -1;
}

int client_refresh::wait_ms(int64_t now_ms) const
{
    int64_t due = -1;
    if (state_ == refresh_state::resolving && names_ready_)
        return 0;
    if (state_ == refresh_state::settling)
        due = settle_due_;
    else if (state_ == refresh_state::idle && busy_until_ >= 0)
        due = busy_until_;
    else if (state_ == refresh_state::idle && young_)
        due = young_settles_at_;
    if (due < 0)
        return -1;
    return due <= now_ms ? 0 : static_cast<int>(due - now_ms);
}
