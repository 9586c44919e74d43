// The client cache refresh's state machine, driven through its transitions: the file changing in
// each state, the resolver silent or back, SIGHUP in each state, failures and another daemon's
// compile.
#include "refresh.h"

#include <gtest/gtest.h>

#include <functional>
#include <string>
#include <vector>

namespace {

// Tests mostly change the inode alone, as if the file had been replaced by another of the same
// size and times.
clients_version version(ino_t inode, off_t size = 100, time_t modified = 1000)
{
    clients_version v;
    v.present = true;
    v.device = 1;
    v.inode = inode;
    v.size = size;
    v.modified = timespec{modified, 0};
    v.changed = timespec{modified, 0};
    return v;
}

// One machine and the world it sees: the file's version and age, the clock.
struct refresh_world {
    client_refresh machine;
    clients_version file = version(1);
    // Old enough to count as left alone, so a new world's first turn compiles without settling.
    long age_ms = 60000;
    // Not derived from the installs: a test that starts without a cache has to set this itself
    // once one is in place.
    bool have_cache = true;
    bool cache_missing = false;
    int64_t now_ms = 1000000;

    // The machine reads neither clock nor file itself. It learns of a change in this world only
    // when the next turn passes it on.
    refresh_action turn()
    {
        refresh_observation seen;
        seen.version = file;
        seen.age_ms = age_ms;
        seen.have_cache = have_cache;
        seen.cache_missing = cache_missing;
        seen.now_ms = now_ms;
        return machine.turn(seen);
    }
    // The clock and the file's age move together. With the clock alone moving, an edited file
    // would stay young for good and never settle.
    void pass(int64_t ms)
    {
        now_ms += ms;
        age_ms += static_cast<long>(ms);
    }
    // Only the world changes here; the machine finds out at its next turn. Age 0 means written at
    // this very moment.
    void edit(ino_t inode)
    {
        file = version(inode);
        age_ms = 0;
    }
    // A compile that builds and is moved into place.
    void build_and_install()
    {
        machine.compile_ended(compile_outcome::built, file, now_ms);
        // A failed ASSERT returns from this helper only, and the calling test goes on. The same
        // holds for settle_in and for the lambdas in the tables below.
        ASSERT_EQ(machine.state(), refresh_state::installing);
        machine.installed(true, now_ms);
    }
    // Starts from a cache compiled of the file in place, idle.
    void settle_in()
    {
        // A new machine knows of no compiled version, so its first turn compiles even though
        // have_cache is true.
        ASSERT_EQ(turn(), refresh_action::compile);
        build_and_install();
        ASSERT_EQ(machine.state(), refresh_state::idle);
        ASSERT_EQ(turn(), refresh_action::none);
    }
};

TEST(refresh_test, a_version_is_compiled_once_and_every_further_turn_does_nothing)
{
    refresh_world w;
    EXPECT_EQ(w.machine.state(), refresh_state::idle);
    EXPECT_EQ(w.turn(), refresh_action::compile);
    EXPECT_EQ(w.machine.state(), refresh_state::compiling);
    EXPECT_TRUE(w.machine.fresh_names());
    // Nothing starts while a compile runs or its result is installed.
    EXPECT_EQ(w.turn(), refresh_action::none);
    w.machine.compile_ended(compile_outcome::built, w.file, w.now_ms);
    EXPECT_EQ(w.turn(), refresh_action::none);
    EXPECT_EQ(w.machine.state(), refresh_state::installing);
    w.machine.installed(true, w.now_ms);
    EXPECT_EQ(w.machine.compiled(), w.file);
    // Ten steps of 100 seconds: time alone gives no reason to compile a version again.
    for (int i = 0; i < 10; ++i) {
        w.pass(100000);
        EXPECT_EQ(w.turn(), refresh_action::none);
    }
    // -1 means there is no moment the machine wants to be woken for.
    EXPECT_EQ(w.machine.wait_ms(w.now_ms), -1);
}

TEST(refresh_test, a_changed_file_is_compiled_in_each_state_once_it_is_left_alone)
{
    struct row {
        const char *state;
        // Brings a settled-in world to the state and changes the file there.
        std::function<void(refresh_world &)> change_in_state;
        refresh_state then; // the state right after the change
    };
    // The state is compared before the loop takes a turn of its own. That is why the idle and
    // resolving rows still show their old state, while the compiling row is already settling: the
    // compile itself reported the change.
    const std::vector<row> rows = {
        {"idle", [](refresh_world &w) { w.edit(2); }, refresh_state::idle},
        {"settling",
         [](refresh_world &w) {
             w.edit(2);
             ASSERT_EQ(w.turn(), refresh_action::none);
             ASSERT_EQ(w.machine.state(), refresh_state::settling);
             w.pass(600);
             w.edit(3); // written again while it settles: a second from now
         },
         refresh_state::settling},
        {"compiling",
         [](refresh_world &w) {
             w.edit(2);
             w.pass(client_refresh::SETTLE_MS);
             ASSERT_EQ(w.turn(), refresh_action::compile);
             // The compile began with version 2, and that is the version it reports although 3 is
             // now in place.
             w.edit(3);
             // The compile saw the file change under it and built nothing.
             w.machine.compile_ended(compile_outcome::changed, version(2), w.now_ms);
         },
         refresh_state::settling},
        {"resolving",
         [](refresh_world &w) {
             w.edit(2);
             w.pass(client_refresh::SETTLE_MS);
             ASSERT_EQ(w.turn(), refresh_action::compile);
             w.machine.compile_ended(compile_outcome::names_wanted, w.file, w.now_ms);
             ASSERT_EQ(w.machine.state(), refresh_state::resolving);
             // The lookups are for names of a version that is gone. The next turn leaves them for
             // settling without waiting for names_ended.
             w.edit(3);
         },
         refresh_state::resolving},
        {"installing",
         [](refresh_world &w) {
             w.edit(2);
             w.pass(client_refresh::SETTLE_MS);
             ASSERT_EQ(w.turn(), refresh_action::compile);
             w.machine.compile_ended(compile_outcome::built, w.file, w.now_ms);
             // The version reported as built is 2, so once it is installed version 3 still counts
             // as not compiled. The install itself is not interrupted by the change.
             w.edit(3);
             ASSERT_EQ(w.turn(), refresh_action::none);
             w.machine.installed(true, w.now_ms);
         },
         refresh_state::idle},
    };
    for (const row &r : rows) {
        SCOPED_TRACE(r.state);
        refresh_world w;
        w.settle_in();
        r.change_in_state(w);
        EXPECT_EQ(w.machine.state(), r.then);
        // Young: the cache in place serves, and the loop is woken when the file has settled.
        EXPECT_EQ(w.turn(), refresh_action::none);
        EXPECT_EQ(w.machine.state(), refresh_state::settling);
        // The wait has to be exact: one millisecond before its end nothing happens, and at its end
        // the compile starts. A shorter wait would wake the loop for nothing, a longer one would
        // hold back the new version.
        const int wait = w.machine.wait_ms(w.now_ms);
        EXPECT_GT(wait, 0);
        EXPECT_LE(wait, client_refresh::SETTLE_MS);
        w.pass(wait - 1);
        EXPECT_EQ(w.turn(), refresh_action::none);
        w.pass(1);
        ASSERT_EQ(w.turn(), refresh_action::compile);
        EXPECT_TRUE(w.machine.fresh_names()) << "a new version looks its names up afresh";
        w.build_and_install();
        EXPECT_EQ(w.machine.compiled(), w.file);
        EXPECT_EQ(w.turn(), refresh_action::none);
    }
}

// Without a cache there is nothing to serve from, so the compile does not wait for the file to
// settle. As the file may have been half written when it was read, the same version is compiled
// once more after it has been left alone.
TEST(refresh_test, with_no_cache_a_young_file_is_compiled_at_once_and_again_when_settled)
{
    refresh_world w;
    w.have_cache = false;
    w.age_ms = 0;
    ASSERT_EQ(w.turn(), refresh_action::compile);
    w.build_and_install();
    w.have_cache = true;
    EXPECT_EQ(w.turn(), refresh_action::none);
    // The clock has not moved since the edit, so the full settling time is still ahead.
    EXPECT_EQ(w.machine.wait_ms(w.now_ms), client_refresh::SETTLE_MS);
    w.pass(client_refresh::SETTLE_MS);
    EXPECT_EQ(w.turn(), refresh_action::compile);
    w.build_and_install();
    EXPECT_EQ(w.turn(), refresh_action::none);
    EXPECT_EQ(w.machine.wait_ms(w.now_ms), -1);
}

TEST(refresh_test, names_silent_then_back)
{
    refresh_world w;
    ASSERT_EQ(w.turn(), refresh_action::compile);
    // The compile found names the step has no answer for: nothing built, they are looked up.
    w.machine.compile_ended(compile_outcome::names_wanted, w.file, w.now_ms);
    EXPECT_EQ(w.machine.state(), refresh_state::resolving);
    // A silent resolver: the lookups go on, and nothing else happens however long.
    for (int i = 0; i < 5; ++i) {
        // 25 seconds pass in all. The machine has no time limit of its own for lookups; it is
        // names_ended that moves it on, which is also why there is no wait to report below.
        w.pass(5000);
        EXPECT_EQ(w.turn(), refresh_action::none);
    }
    EXPECT_EQ(w.machine.wait_ms(w.now_ms), -1);
    // Every lookup ended (failed, here): compiled with what the step has.
    w.machine.names_ended();
    // This compile must not ask afresh, or names that stay silent could send the machine back to
    // resolving again and again.
    ASSERT_EQ(w.turn(), refresh_action::compile);
    EXPECT_FALSE(w.machine.fresh_names()) << "the answers of the step are kept";
    w.build_and_install();
    EXPECT_EQ(w.turn(), refresh_action::none);
    // The resolver is back: a retried name answers, and the same version is compiled at once.
    w.pass(30000);
    // The file is unchanged, so only the answer calls for this compile. Fresh names would throw
    // away the very answer that has just come in.
    w.machine.answer_arrived();
    ASSERT_EQ(w.turn(), refresh_action::compile);
    EXPECT_FALSE(w.machine.fresh_names());
    w.build_and_install();
    EXPECT_EQ(w.turn(), refresh_action::none);
    // names_ended outside resolving changes nothing.
    w.machine.names_ended();
    EXPECT_EQ(w.turn(), refresh_action::none);
}

TEST(refresh_test, sighup_in_each_state_compiles_again_with_fresh_names)
{
    {
        SCOPED_TRACE("idle");
        refresh_world w;
        w.settle_in();
        // The version is already compiled, so without the hangup this turn would do nothing. The
        // file is old, so there is no settling either.
        w.machine.hangup();
        ASSERT_EQ(w.turn(), refresh_action::compile);
        EXPECT_TRUE(w.machine.fresh_names());
        w.build_and_install();
        EXPECT_EQ(w.turn(), refresh_action::none) << "one compile per SIGHUP";
    }
    {
        SCOPED_TRACE("settling");
        refresh_world w;
        w.settle_in();
        w.edit(2);
        ASSERT_EQ(w.turn(), refresh_action::none);
        w.machine.hangup();
        // Still left alone first: a file being written is never read half-way for a SIGHUP.
        EXPECT_EQ(w.turn(), refresh_action::none);
        w.pass(client_refresh::SETTLE_MS);
        ASSERT_EQ(w.turn(), refresh_action::compile);
        EXPECT_TRUE(w.machine.fresh_names());
        w.build_and_install();
        // One compile serves both the edit and the hangup.
        EXPECT_EQ(w.turn(), refresh_action::none);
    }
    {
        SCOPED_TRACE("compiling");
        refresh_world w;
        w.settle_in();
        w.machine.hangup();
        ASSERT_EQ(w.turn(), refresh_action::compile);
        // The running compile may have read the file or used its names before the signal, so it
        // cannot count as the answer to it. The hangup is remembered until that compile is
        // installed.
        w.machine.hangup(); // during the compile: taken up after it
        EXPECT_EQ(w.turn(), refresh_action::none);
        w.build_and_install();
        ASSERT_EQ(w.turn(), refresh_action::compile);
        EXPECT_TRUE(w.machine.fresh_names());
        w.build_and_install();
        EXPECT_EQ(w.turn(), refresh_action::none);
    }
    {
        SCOPED_TRACE("resolving");
        refresh_world w;
        ASSERT_EQ(w.turn(), refresh_action::compile);
        w.machine.compile_ended(compile_outcome::names_wanted, w.file, w.now_ms);
        // The file here is old and unchanged, so the machine goes straight to a compile, where an
        // edit in this state would make it settle first.
        w.machine.hangup();
        // The step is given up for a new one, its lookups unfinished.
        ASSERT_EQ(w.turn(), refresh_action::compile);
        EXPECT_TRUE(w.machine.fresh_names());
        w.machine.compile_ended(compile_outcome::names_wanted, w.file, w.now_ms);
        w.machine.names_ended();
        ASSERT_EQ(w.turn(), refresh_action::compile);
        // The hangup asks for fresh names once, at the start of the new step. The compile after
        // its lookups uses the answers they brought.
        EXPECT_FALSE(w.machine.fresh_names());
        w.build_and_install();
        EXPECT_EQ(w.turn(), refresh_action::none);
    }
    {
        SCOPED_TRACE("installing");
        refresh_world w;
        ASSERT_EQ(w.turn(), refresh_action::compile);
        w.machine.compile_ended(compile_outcome::built, w.file, w.now_ms);
        // The finished cache is still moved into place, and the new compile follows only after
        // that.
        w.machine.hangup();
        EXPECT_EQ(w.turn(), refresh_action::none);
        w.machine.installed(true, w.now_ms);
        ASSERT_EQ(w.turn(), refresh_action::compile);
        EXPECT_TRUE(w.machine.fresh_names());
    }
}

TEST(refresh_test, failures_are_tried_again_once_a_minute_or_at_sighup)
{
    struct row {
        const char *what;
        std::function<void(refresh_world &)> fail;
    };
    // Either way the machine ends up idle without a new cache in place. A failed move has to pass
    // through built first, as only then is there something to install.
    const std::vector<row> rows = {
        {"compile failed",
         [](refresh_world &w) { w.machine.compile_ended(compile_outcome::failed, w.file, w.now_ms); }},
        {"move failed",
         [](refresh_world &w) {
             w.machine.compile_ended(compile_outcome::built, w.file, w.now_ms);
             w.machine.installed(false, w.now_ms);
         }},
    };
    for (const row &r : rows) {
        SCOPED_TRACE(r.what);
        refresh_world w;
        ASSERT_EQ(w.turn(), refresh_action::compile);
        r.fail(w);
        EXPECT_EQ(w.machine.state(), refresh_state::idle);
        // The retry is counted from the time given with the failure: nothing one millisecond
        // early, a compile on the dot.
        w.pass(client_refresh::RETRY_MS - 1);
        EXPECT_EQ(w.turn(), refresh_action::none);
        w.pass(1);
        ASSERT_EQ(w.turn(), refresh_action::compile);
        r.fail(w);
        // No time passes between the second failure and this turn, so the hangup alone cuts the
        // wait short.
        w.machine.hangup();
        ASSERT_EQ(w.turn(), refresh_action::compile);
        w.build_and_install();
        // A success also clears the retry, which would otherwise fall due now.
        w.pass(client_refresh::RETRY_MS);
        EXPECT_EQ(w.turn(), refresh_action::none) << "a cache in place is not compiled again";
    }
}

TEST(refresh_test, a_missing_file_is_reported_once_a_minute_and_at_sighup)
{
    refresh_world w;
    w.settle_in();
    // A default version stands for no file at all, as version() has to set present itself.
    w.file = clients_version{};
    EXPECT_EQ(w.turn(), refresh_action::report_missing);
    EXPECT_EQ(w.turn(), refresh_action::none);
    // Counted from the last report, so the loop can turn as often as it likes without filling the
    // log.
    w.pass(client_refresh::RETRY_MS - 1);
    EXPECT_EQ(w.turn(), refresh_action::none);
    w.pass(1);
    EXPECT_EQ(w.turn(), refresh_action::report_missing);
    w.machine.hangup();
    EXPECT_EQ(w.turn(), refresh_action::report_missing);
    // The hangup is used up by the one report it brought about.
    EXPECT_EQ(w.turn(), refresh_action::none);
    // Back: compiled at once (written long ago, as far as the age goes).
    w.file = version(5);
    EXPECT_EQ(w.turn(), refresh_action::compile);
}

TEST(refresh_test, another_daemons_compile_is_waited_for_briefly)
{
    refresh_world w;
    w.settle_in();
    w.machine.hangup();
    ASSERT_EQ(w.turn(), refresh_action::compile);
    // The busy compile read nothing, so it has no version to report.
    w.machine.compile_ended(compile_outcome::busy, clients_version{}, w.now_ms);
    EXPECT_EQ(w.machine.state(), refresh_state::idle);
    // The machine is idle but not done: it asks to be woken after a short wait. The file has not
    // changed since settle_in, so if the busy outcome had used up the hangup, nothing would call
    // for another compile.
    EXPECT_EQ(w.machine.wait_ms(w.now_ms), client_refresh::BUSY_RETRY_MS);
    EXPECT_EQ(w.turn(), refresh_action::none);
    w.pass(client_refresh::BUSY_RETRY_MS);
    ASSERT_EQ(w.turn(), refresh_action::compile);
    EXPECT_TRUE(w.machine.fresh_names()) << "the SIGHUP it was for still counts";
    w.build_and_install();
    EXPECT_EQ(w.turn(), refresh_action::none);
}

TEST(refresh_test, a_removed_cache_is_built_again_with_the_steps_answers)
{
    refresh_world w;
    w.settle_in();
    w.cache_missing = true;
    ASSERT_EQ(w.turn(), refresh_action::compile);
    // The file is the same, so the answers already held still fit and no name has to be looked up
    // again.
    EXPECT_FALSE(w.machine.fresh_names());
    // The world does not notice the install by itself. Left true, this would make the last turn
    // compile again.
    w.cache_missing = false;
    w.build_and_install();
    EXPECT_EQ(w.turn(), refresh_action::none);
}

TEST(refresh_test, versions_differ_by_identity_size_and_both_times)
{
    const clients_version base = version(7, 100, 1000);
    // Each copy differs from the base in one field only, so that field alone has to make the
    // versions unequal. For the modified time a single nanosecond is enough.
    std::vector<clients_version> others(5, base);
    others[0].inode = 8;
    others[1].size = 101;
    others[2].modified.tv_nsec = 1;
    others[3].changed.tv_sec = 1001;
    others[4].present = false;
    for (const clients_version &other : others)
        EXPECT_NE(base, other);
    EXPECT_EQ(base, version(7, 100, 1000));
    // Two absent files compare equal, so a file that stays away does not look like a change at
    // each turn.
    EXPECT_EQ(clients_version{}, clients_version{});
}

} // namespace
