// The refresh of the client cache as one state machine: what it is doing now, the data of that
// state, and what it does next. It decides only; the client registry (clients.cpp) looks at the
// file, runs the compiles, starts the lookups and moves the new cache into place, and tells the
// machine what came of each.
//
//   idle       --(changed, SIGHUP, cache gone, a name answered, a minute after a failure)--> compiling
//   idle       --(changed less than a second ago, a cache in place to serve)--------------> settling
//   settling   --(left alone for a second)------------------------------------------------> compiling
//   compiling  --(built)------------------------------------------------------------------> installing
//   compiling  --(names without an answer)--------------------------------------------------> resolving
//   compiling  --(the file changed while it was read)--------------------------------------> settling
//   compiling  --(failed; another daemon's lock: again shortly)----------------------------> idle
//   resolving  --(every lookup ended)------------------------------------------------------> compiling
//   resolving  --(a new version, SIGHUP: a new step)---------------------------------------> compiling
//   installing --(moved into place, or the move failed)------------------------------------> idle
#pragma once

#include "config/dbm.h"

#include <cstdint>
#include <ctime>
#include <sys/stat.h>
#include <sys/types.h>

// One version of the clients file: which file, its size and its times. A file rewritten in place
// has another size or time; one replaced by rename another identity.
struct clients_version : dbm_file_identity {
    bool present = false;

    static clients_version of(const struct stat &status);
    bool operator==(const clients_version &other) const;
    bool operator!=(const clients_version &other) const { return !(*this == other); }
};

enum class refresh_state { idle, settling, compiling, resolving, installing };
const char *refresh_state_name(refresh_state state);

// What a compile came to.
enum class compile_outcome {
    built,        // a new cache built aside: to be moved into place
    changed,      // the file changed while it was read, or is too young: nothing built
    names_wanted, // host names the step has no answer for: nothing built, look them up first
    failed,       // the file could not be read or the cache not built: the old one stays
    busy,         // another process compiles in the same directory now
};

// What the registry sees at the start of a turn.
struct refresh_observation {
    clients_version version; // the clients file now
    long age_ms = 0;         // since its last change, by the wall clock (negative: clock moved back)
    bool have_cache = false; // a cache is in place to serve while a young file settles
    bool cache_missing = false;
    int64_t now_ms = 0; // monotonic
};

enum class refresh_action {
    none,
    compile,        // start a compile of the file now (compile_started follows)
    report_missing, // the file is not there: say so (at most once a minute, or at SIGHUP)
};

class client_refresh {
  public:
    // A changed file is compiled once it has been left alone this long: rewritten in place, it is
    // empty or half written meanwhile.
    static constexpr long SETTLE_MS = 1000;
    // A failed compile, a missing file: tried again (and reported again) at most this often.
    static constexpr int64_t RETRY_MS = 60 * 1000;
    // Another daemon compiling in the same directory: tried again this soon.
    static constexpr int64_t BUSY_RETRY_MS = 200;

    refresh_state state() const { return state_; }

    // Every turn: what to do now. Only idle, settling and resolving start anything; compile moves
    // the machine to compiling, and compile_ended must follow (failed when it could not start).
    refresh_action turn(const refresh_observation &seen);
    // SIGHUP: the file is compiled again, with its names looked up afresh, whatever its version.
    void hangup() { hangup_ = true; }
    // A name that could not be resolved at the last compile has an answer now: compile again.
    void answer_arrived() { answered_ = true; }
    // The lookups the resolving state waits for have all ended.
    void names_ended();

    // What it came to, and the version it read (present false when it read none); built goes on
    // to installing.
    void compile_ended(compile_outcome outcome, const clients_version &compiled, int64_t now_ms);
    // The new cache moved into place, or the move failed (the old one stays): idle.
    void installed(bool moved, int64_t now_ms);

    // Whether the compile being started begins a new step: its names are looked up afresh.
    bool fresh_names() const { return fresh_names_; }
    // The version the cache in place was compiled from (present false before the first).
    const clients_version &compiled() const { return compiled_; }
    // Milliseconds until the machine has something to do without an event (a settling file, a
    // retry after another process's compile); -1 for nothing.
    int wait_ms(int64_t now_ms) const;

  private:
    // Why a compile is due, or none.
    bool compile_due(const refresh_observation &seen) const;
    refresh_action begin_compile(const refresh_observation &seen, bool step_goes_on);

    refresh_state state_ = refresh_state::idle;
    clients_version compiled_; // the version the cache in place (or the last failure) is of
    bool have_compiled_ = false;
    bool failed_ = false;   // the last compile of compiled_ failed
    int64_t failed_at_ = 0; // when (monotonic ms)
    bool young_ = false;    // compiled_ was compiled before it settled (no cache to serve from)
    bool hangup_ = false;   // a SIGHUP not yet taken up by a compile
    bool answered_ = false; // an answer to an unresolved name not yet taken up
    bool again_ = false;    // the last compile saw the file change: the next turn tries again
    bool names_ready_ = false;
    bool fresh_names_ = true;
    int64_t settle_due_ = -1; // settling: when the file will have been left alone long enough
    int64_t busy_until_ = -1;
    bool took_hangup_ = false;     // the compile under way was started by a SIGHUP
    bool compiling_young_ = false; // the compile under way reads a file that has not settled
    int64_t compiling_settles_at_ = -1;
    int64_t young_settles_at_ = -1; // when compiled_, compiled young, will have settled
    clients_version compiling_;     // the version the compile under way (or the step) is of
};
