// The client registry against real dbm files in a temporary configuration directory.
#include "addr.h"
#include "background_resolver.h"
#include "clients.h"
#include "config/dbm.h"
#include "config_dir.h"
#include "dead_resolver.h"
#include "event_loop.h"
#include "fixed_resolver.h"
#include "process.h"
#include "scoped_settings.h"
#include "settings.h"
#include "small_fs.h"
#include "temp_dir.h"
#include "wait_until.h"

#include <gtest/gtest.h>

#include <cerrno>
#include <cstring>
#include <fcntl.h>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <memory>
#include <optional>
#include <sys/file.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <thread>
#include <unistd.h>
#include <utime.h>

namespace {

class clients_test : public ::testing::Test {
  protected:
    void SetUp() override { fresh_registry(); }

    // The registry of a process that has just started: compiles in place, no resolver in the
    // background, no kept-open lists to give way; the test's clock when it set one.
    void fresh_registry()
    {
        registry_.reset();
        registry_.emplace(nullptr, nullptr, nullptr);
        if (clock_ != nullptr)
            registry_->set_clock(clock_);
    }
    client_registry &registry() { return *registry_; }

    std::string log() const { return settings_.log(); }
    int count(const std::string &text) const { return settings_.count(text); }
    std::string cache_base() const { return config_.file("clcache"); }

    // The raw value stored under key in the client cache, or nothing.
    std::optional<std::string> raw_record(const std::string &key) const
    {
        // Opened without O_CREAT, so a missing cache stays missing and gives nothing, just as an
        // absent key does. Going round lookup_client shows the stored bytes instead of the parsed
        // words.
        dbm_handle db(cache_base().c_str(), O_RDONLY, 0);
        if (!db.is_open())
            return std::nullopt;
        datum value = db.fetch(key);
        if (value.dptr == nullptr)
            return std::nullopt;
        // Copied by dsize, since the records carry no NUL to end them. The copy must be made
        // before db closes, because a dbm datum points into storage owned by the library.
        return std::string(value.dptr, static_cast<size_t>(value.dsize));
    }

    struct found_client {
        std::string secret, name;
    };
    std::optional<found_client> lookup(const char *dotted)
    {
        char secret[CLIENT_SECRET_BUFFER] = "";
        char name[CLIENT_NAME_BUFFER] = "";
        if (registry().lookup_client(dotted_to_addr(dotted), secret, name) != 0)
            return std::nullopt;
        return found_client{secret, name};
    }

    config_dir config_;
    scoped_settings settings_{config_.path()};
    uint32_t (*clock_)() = nullptr;
    std::optional<client_registry> registry_;
};

TEST_F(clients_test, empty_or_comment_only_file_gives_empty_cache)
{
    for (const char *content : {"", "# registered access servers\n#10.0.0.1 secret\n"}) {
        SCOPED_TRACE(content);
        config_.write_clients(content);
        int before = count("updated client cache with 0 clients\n");
        EXPECT_EQ(registry().update(), 0);
        EXPECT_EQ(count("updated client cache with 0 clients\n"), before + 1);
        EXPECT_FALSE(lookup("10.0.0.1"));
        EXPECT_NE(log().find("client 10.0.0.1 not found in client cache\n"), std::string::npos);
    }
}

TEST_F(clients_test, line_format)
{
    config_.write_clients("# a comment\n"
                          " #10.0.0.9 blank-then-hash\n"
                          "10.0.0.1\n"
                          "\n"
                          "   \t \n"
                          "10.0.0.2 s2 nas-port 7\n"
                          "010.000.000.004\tSecret4\n"
                          "10.0.0.3 s3");
    ASSERT_EQ(registry().update(), 0);
    EXPECT_EQ(count("updated client cache with 3 clients\n"), 1);
    // Skipped lines are skipped silently.
    EXPECT_EQ(count("could not"), 0) << log();

    EXPECT_FALSE(lookup("10.0.0.1"));
    EXPECT_FALSE(lookup("10.0.0.9"));
    auto extra = lookup("10.0.0.2");
    ASSERT_TRUE(extra);
    EXPECT_EQ(extra->name, "10.0.0.2");
    EXPECT_EQ(extra->secret, "s2");
    // The name is word 1 as written; the key is the daemon's own dotted form.
    auto zeros = lookup("10.0.0.4");
    ASSERT_TRUE(zeros);
    EXPECT_EQ(zeros->name, "010.000.000.004");
    EXPECT_EQ(zeros->secret, "Secret4");
    auto last = lookup("10.0.0.3");
    ASSERT_TRUE(last);
    EXPECT_EQ(last->secret, "s3");

    // The record is the line as read, line feed included, no NUL; the last line had none.
    EXPECT_EQ(raw_record("10.0.0.2"), std::string("10.0.0.2 s2 nas-port 7\n"));
    EXPECT_EQ(raw_record("10.0.0.3"), std::string("10.0.0.3 s3"));
    EXPECT_EQ(raw_record("010.000.000.004"), std::nullopt);
}

TEST_F(clients_test, line_longer_than_the_buffer_is_reported_and_skipped_whole)
{
    struct row {
        const char *what;
        std::string content;
        std::vector<std::string> clients; // registered afterwards
        int long_line;                    // number of the line reported, 0 for none
    };
    const std::string comment_255 = "#" + std::string(254, 'c');
    const std::string client_255 = "10.0.0.5 s5 " + std::string(255 - 12, 'x');
    const std::vector<row> rows = {
        // The tail of a long comment must never become a client.
        {"comment with a client behind it", comment_255 + "127.0.0.2 injected\n10.0.0.6 s6\n", {"10.0.0.6"}, 1},
        {"client line with a client behind it", client_255 + "10.0.0.7 s7\n10.0.0.6 s6\n", {"10.0.0.6"}, 1},
        {"far longer than two reads", "10.0.0.6 s6\n#" + std::string(2000, 'y') + " 10.0.0.8 s8\n", {"10.0.0.6"}, 2},
        {"exactly 255 characters fit", client_255 + "\n10.0.0.6 s6\n", {"10.0.0.5", "10.0.0.6"}, 0},
        {"255 characters at the end of the file fit", "10.0.0.6 s6\n" + client_255, {"10.0.0.5", "10.0.0.6"}, 0},
        {"long last line without a newline", "10.0.0.6 s6\n" + client_255 + "10.0.0.9 s9", {"10.0.0.6"}, 2},
        // Found by fuzzing: a NUL byte made the line look cut, and the next line was dropped as its rest.
        {"a NUL in a comment leaves the next line alone", std::string("# a\0b\n10.0.0.6 s6\n", 18), {"10.0.0.6"}, 0},
        {"a NUL in a client line ends its text there",
         std::string("10.0.0.5 s5\0 junk\n10.0.0.6 s6", 29),
         {"10.0.0.5", "10.0.0.6"},
         0},
    };
    for (const row &r : rows) {
        SCOPED_TRACE(r.what);
        std::filesystem::remove(settings_.log_path());
        config_.write_clients(r.content);
        EXPECT_EQ(registry().update(), 0);
        EXPECT_EQ(count("updated client cache with " + std::to_string(r.clients.size()) + " clients\n"), 1) << log();
        for (const std::string &client : r.clients)
            EXPECT_TRUE(lookup(client.c_str())) << client;
        for (const char *never : {"127.0.0.2", "10.0.0.7", "10.0.0.8", "10.0.0.9"})
            EXPECT_FALSE(raw_record(never)) << never;
        const std::string report = "Error: line " + std::to_string(r.long_line) + " of clients file " + config_.path() +
                                   "/clients is longer than 255 characters; line skipped\n";
        EXPECT_EQ(count("is longer than 255 characters"), r.long_line == 0 ? 0 : 1) << log();
        if (r.long_line != 0) {
            EXPECT_EQ(count(report), 1) << log();
        }
    }
}

TEST_F(clients_test, cache_layout_is_pag_and_dir_moved_into_place)
{
    config_.write_clients("10.0.0.1 s1\n");
    ASSERT_EQ(registry().update(), 0);
    EXPECT_TRUE(file_exists(config_.file("clcache.pag")));
    EXPECT_TRUE(file_exists(config_.file("clcache.dir")));
    EXPECT_FALSE(file_exists(config_.file("clcache.db")));
    for (const char *temp : {"clcache.lock.pag", "clcache.lock.dir", "clcache.lock.db"})
        EXPECT_FALSE(file_exists(config_.file(temp))) << temp;
}

TEST_F(clients_test, database_files_are_mode_0600_whatever_the_umask)
{
    for (mode_t mask : {mode_t(0), mode_t(077), mode_t(0277)}) {
        SCOPED_TRACE(mask);
        config_.write_clients("10.0.0.1 s1\n");
        mode_t old = umask(mask);
        int result = registry().update();
        umask(old);
        ASSERT_EQ(result, 0);
        for (const char *file : {"clcache.pag", "clcache.dir"}) {
            struct stat status;
            ASSERT_EQ(stat(config_.file(file).c_str(), &status), 0) << file;
            EXPECT_EQ(status.st_mode & 07777, 0600u) << file;
        }
    }
}

// The clock of the registry's minute, moved by the tests.
uint32_t fake_seconds = 1000;
// The seconds only move forward and are not reset between cases, so the tests reason in steps from
// the last report and not in absolute times.
uint32_t fake_clock() { return fake_seconds; }

class clients_test_clock : public clients_test {
  protected:
    void SetUp() override
    {
        clock_ = fake_clock;
        clients_test::SetUp();
    }
};

TEST_F(clients_test_clock, a_tolerated_error_is_compiled_once_per_version_and_reported_once_a_minute)
{
    struct tolerated_case {
        const char *name;
        std::string file;
        std::string message;
        int result; // of each refresh
    };
    const std::vector<tolerated_case> cases = {
        {"second line for an address", "10.0.0.1 first\n010.000.000.001 second\n10.0.0.2 other\n",
         "could not cache client datum for host 010.000.000.001\n", -1},
        {"secret too long", "10.0.0.1 first\n10.0.0.9 0123456789abcdef\n10.0.0.2 other\n",
         "secret for client 10.0.0.9 is longer than 15 characters; client ignored\n", -1},
        {"line too long", "10.0.0.1 first\n10.0.0.9 " + std::string(300, 'x') + "\n10.0.0.2 other\n",
         "is longer than 255 characters; line skipped\n", 0},
    };
    for (const tolerated_case &c : cases) {
        SCOPED_TRACE(c.name);
        config_dir config;
        settings().filter_dir = config.path().c_str();
        fresh_registry();
        const int logged = count(c.message);
        const int compiled = count("updated client cache with 2 clients\n");
        config.write_clients(c.file);
        EXPECT_EQ(registry().update(), c.result);
        EXPECT_EQ(count(c.message), logged + 1);
        EXPECT_EQ(count("updated client cache with 2 clients\n"), compiled + 1);

        // Every further turn of this version costs a stat: no compile, no message.
        for (int turn = 0; turn < 100; ++turn)
            EXPECT_EQ(registry().update(), c.result);
        EXPECT_EQ(count(c.message), logged + 1);
        EXPECT_EQ(count("updated client cache with 2 clients\n"), compiled + 1);
        EXPECT_EQ(lookup("10.0.0.1")->secret, "first");
        EXPECT_EQ(lookup("10.0.0.2")->secret, "other");

        // Once a minute the message again, still without a compile.
        fake_seconds += 59;
        registry().update();
        EXPECT_EQ(count(c.message), logged + 1);
        fake_seconds += 1;
        registry().update();
        registry().update();
        EXPECT_EQ(count(c.message), logged + 2);
        EXPECT_EQ(count("updated client cache with 2 clients\n"), compiled + 1);

        // SIGHUP compiles again, but says the same thing no more often than once a minute.
        for (int hangups = 0; hangups < 5; ++hangups) {
            registry().hangup();
            EXPECT_EQ(registry().update(), c.result);
        }
        EXPECT_EQ(count(c.message), logged + 2);
        EXPECT_EQ(count("updated client cache with 2 clients\n"), compiled + 6);
        fake_seconds += 60;
        registry().hangup();
        EXPECT_EQ(registry().update(), c.result);
        EXPECT_EQ(count(c.message), logged + 3);

        // A new version without the error is compiled once and says nothing.
        config.write_clients("10.0.0.1 first\n");
        EXPECT_EQ(registry().update(), 0);
        EXPECT_EQ(registry().update(), 0);
        fake_seconds += 60;
        EXPECT_EQ(registry().update(), 0);
        EXPECT_EQ(count(c.message), logged + 3);
        EXPECT_FALSE(lookup("10.0.0.2"));
    }
    settings().filter_dir = config_.path().c_str();
}

TEST_F(clients_test, a_compile_on_a_full_disk_never_replaces_the_cache)
{
    small_fs disk(config_.path(), 256 * 1024);
    if (!disk.available())
        GTEST_SKIP() << disk.why_not();
    config_.write_clients("10.0.0.1 old-only\n10.0.0.2 both\n");
    ASSERT_EQ(registry().update(), 0);

    // The new file fits; its cache does not.
    std::string clients = "10.0.0.2 both\n";
    for (int i = 0; i < 1000; ++i)
        clients += "10.1." + std::to_string(i / 256) + "." + std::to_string(i % 256) + " new-secret-" +
                   std::to_string(i % 10) + "\n";
    disk.fill(clients.size() * 2 + 8192);
    config_.write_clients(clients);
    EXPECT_EQ(registry().update(), -1);
    const std::string failure = "Error: could not build client cache file " + config_.file("clcache.lock") +
                                ": No space left on device; the old client cache stays in place\n";
    EXPECT_EQ(count(failure), 1) << log();
    EXPECT_EQ(count("updated client cache with"), 1) << "only the first compile succeeded";
    EXPECT_EQ(lookup("10.0.0.1")->secret, "old-only");
    EXPECT_EQ(lookup("10.0.0.2")->secret, "both");
    EXPECT_FALSE(lookup("10.1.0.7"));
    // Not tried again at every turn.
    EXPECT_EQ(registry().update(), -1);
    EXPECT_EQ(count(failure), 1);

    // Room again: the next try (SIGHUP here, else within a minute) puts the new cache in place.
    disk.release();
    registry().hangup();
    EXPECT_EQ(registry().update(), 0);
    EXPECT_EQ(count("updated client cache with 1001 clients\n"), 1) << log();
    EXPECT_FALSE(lookup("10.0.0.1"));
    EXPECT_EQ(lookup("10.1.0.7")->secret, "new-secret-7");
}

TEST_F(clients_test, rebuilds_when_the_files_identity_size_or_times_differ)
{
    std::string path = config_.file("clients");
    config_.write_clients("10.0.0.1 s1\n");
    ASSERT_EQ(registry().update(), 0);
    ASSERT_EQ(registry().update(), 0);
    EXPECT_EQ(count("updated client cache"), 1);

    // New content with the old modification time is seen: its size and change time differ.
    struct stat status;
    ASSERT_EQ(stat(path.c_str(), &status), 0);
    config_.dir().write("clients", "10.0.0.1 s1\n10.0.0.2 s2\n");
    struct utimbuf same {
        status.st_atime, status.st_mtime
    };
    ASSERT_EQ(utime(path.c_str(), &same), 0);
    ASSERT_EQ(registry().update(), 0);
    EXPECT_EQ(count("updated client cache with 2 clients\n"), 1);
    EXPECT_TRUE(lookup("10.0.0.2"));
    ASSERT_EQ(registry().update(), 0);
    EXPECT_EQ(count("updated client cache"), 2);

    // A time that went backwards counts as a change.
    struct utimbuf earlier {
        status.st_atime, status.st_mtime - 100
    };
    ASSERT_EQ(utime(path.c_str(), &earlier), 0);
    ASSERT_EQ(registry().update(), 0);
    EXPECT_EQ(count("updated client cache with 2 clients\n"), 2);
}

TEST_F(clients_test, file_changed_within_the_last_second_is_compiled_once_left_alone)
{
    config_.write_clients("10.0.0.1 s1\n");
    ASSERT_EQ(registry().update(), 0);
    EXPECT_EQ(registry().settle_ms(), -1);
    // Rewritten in place: between the truncation and the write the file is empty, and a compile
    // then would lose every client.
    std::string path = config_.file("clients");
    {
        std::ofstream truncated(path, std::ios::trunc);
    }
    EXPECT_EQ(registry().update(), 0);
    int due = registry().settle_ms();
    EXPECT_GT(due, 0);
    EXPECT_LE(due, 1000);
    EXPECT_TRUE(lookup("10.0.0.1")) << "the old cache goes on serving";
    {
        std::ofstream rewritten(path, std::ios::trunc);
        rewritten << "10.0.0.1 s1\n10.0.0.2 s2\n";
    }
    EXPECT_EQ(registry().update(), 0);
    EXPECT_FALSE(lookup("10.0.0.2"));
    // Once it has been left alone for a second it is compiled, whole.
    for (int i = 0; i < 300 && registry().settle_ms() != -1; ++i) {
        std::this_thread::sleep_for(std::chrono::milliseconds(10));
        ASSERT_EQ(registry().update(), 0);
    }
    EXPECT_EQ(registry().settle_ms(), -1);
    EXPECT_TRUE(lookup("10.0.0.1"));
    EXPECT_TRUE(lookup("10.0.0.2"));
    EXPECT_EQ(count("updated client cache with 1 clients\n"), 1);
    EXPECT_EQ(count("updated client cache with 2 clients\n"), 1);
}

TEST_F(clients_test, deleted_cache_is_rebuilt_from_the_unchanged_clients_file)
{
    config_.write_clients("10.0.0.1 s1\n");
    ASSERT_EQ(registry().update(), 0);
    ASSERT_EQ(dbm_remove_files(cache_base().c_str()), 2);
    EXPECT_FALSE(lookup("10.0.0.1"));
    EXPECT_EQ(count("could not read " + cache_base() + " to find clients\n"), 1);
    // The next refresh puts it back, and the one after that finds it current again.
    EXPECT_EQ(registry().update(), 0);
    EXPECT_TRUE(lookup("10.0.0.1"));
    EXPECT_EQ(registry().update(), 0);
    EXPECT_EQ(count("updated client cache with 1 clients\n"), 2);
}

TEST_F(clients_test, lookups_see_the_cache_in_place_now)
{
    config_.write_clients("10.0.0.1 s1\n");
    ASSERT_EQ(registry().update(), 0);
    EXPECT_EQ(lookup("10.0.0.1")->secret, "s1");
    const int descriptors = static_cast<int>(
        std::distance(std::filesystem::directory_iterator("/proc/self/fd"), std::filesystem::directory_iterator()));

    // Moved into place by someone else: the next lookup answers from the new file.
    {
        dbm_handle other(config_.file("other").c_str(), O_RDWR | O_CREAT, DBM_FILE_MODE);
        ASSERT_EQ(other.store("10.0.0.1", "10.0.0.1 moved\n", DBM_INSERT), 0);
    }
    ASSERT_EQ(dbm_move(config_.file("other").c_str(), cache_base().c_str(), [](const char *, const char *, int) {}), 0);
    EXPECT_EQ(lookup("10.0.0.1")->secret, "moved");

    // Changed in place.
    {
        dbm_handle cache(cache_base().c_str(), O_RDWR, 0);
        ASSERT_EQ(cache.store("10.0.0.1", "10.0.0.1 in-place\n", DBM_REPLACE), 0);
        ASSERT_EQ(cache.store("10.0.0.2", "10.0.0.2 added\n", DBM_INSERT), 0);
    }
    EXPECT_EQ(lookup("10.0.0.1")->secret, "in-place");
    EXPECT_EQ(lookup("10.0.0.2")->secret, "added");

    // Rebuilt from a changed clients file.
    config_.write_clients("10.0.0.1 rebuilt\n");
    ASSERT_EQ(registry().update(), 0);
    EXPECT_EQ(lookup("10.0.0.1")->secret, "rebuilt");
    EXPECT_FALSE(lookup("10.0.0.2"));

    // Removed: a plain lookup fails; the main process's sender lookup builds it again first.
    ASSERT_EQ(dbm_remove_files(cache_base().c_str()), 2);
    request_record request{};
    request.client_addr = dotted_to_addr("10.0.0.1");
    // No cache is no stranger: the handler says "client cache unavailable" instead.
    EXPECT_EQ(registry().lookup_request_client(&request), -1);
    EXPECT_TRUE(registry().cache_unavailable());
    EXPECT_EQ(registry().lookup_request_client(&request, cache_rebuild::when_missing), 0);
    EXPECT_FALSE(registry().cache_unavailable());
    EXPECT_STREQ(request.secret, "rebuilt");
    EXPECT_EQ(count("to find clients"), 0);

    EXPECT_EQ(
        std::distance(std::filesystem::directory_iterator("/proc/self/fd"), std::filesystem::directory_iterator()),
        descriptors);
}

TEST_F(clients_test, clients_file_missing_or_unreadable_keeps_the_old_cache)
{
    std::string path = config_.file("clients");
    EXPECT_EQ(registry().update(), -1);
    EXPECT_EQ(count("Error: clients file " + path + " not found\n"), 1);

    config_.write_clients("10.0.0.1 s1\n");
    ASSERT_EQ(registry().update(), 0);
    // Tests run as root, whom file modes do not stop: a directory opens but cannot be read.
    std::filesystem::remove(path);
    std::filesystem::create_directory(path);
    EXPECT_EQ(registry().update(), -1);
    EXPECT_EQ(count("Error: could not read clients file " + path + "\n"), 1);
    EXPECT_EQ(lookup("10.0.0.1")->secret, "s1");
    // Not marked current: the compile is tried again, and the failure reported, once a minute or
    // at SIGHUP, never at every turn.
    EXPECT_EQ(registry().update(), -1);
    EXPECT_EQ(count("Error: could not read clients file " + path + "\n"), 1);
    // SIGHUP tries again, and says the same failure no more often than once a minute.
    registry().hangup();
    EXPECT_EQ(registry().update(), -1);
    EXPECT_EQ(count("Error: could not read clients file " + path + "\n"), 1);
    std::filesystem::remove(path);
    EXPECT_EQ(registry().update(), -1);
    EXPECT_EQ(registry().update(), -1);
    EXPECT_EQ(count("Error: clients file " + path + " not found\n"), 2);
}

TEST_F(clients_test, temporary_database_cannot_be_created)
{
    std::filesystem::create_directory(config_.file("clcache.lock.pag"));
    config_.write_clients("10.0.0.1 s1\n");
    EXPECT_EQ(registry().update(), -1);
    EXPECT_EQ(count("Error: could not create temporary client cache file " + config_.file("clcache.lock.pag") +
                    ": Is a directory\n"),
              1)
        << log();
    EXPECT_EQ(count("updated client cache"), 0);
}

TEST_F(clients_test, failed_renames_are_reported_with_errno)
{
    // A non-empty directory where the cache's file should go cannot be replaced.
    struct rename_case {
        const char *blocked;
        bool pag_moved;
    };
    for (const rename_case &c : {rename_case{"clcache.pag", false}, rename_case{"clcache.dir", true}}) {
        SCOPED_TRACE(c.blocked);
        config_dir config;
        std::string dir = config.path();
        settings().filter_dir = dir.c_str();
        fresh_registry();
        config.write_clients("10.0.0.1 s1\n");
        config.dir().write(std::string(c.blocked) + "/keep", "");
        std::string from = config.file(std::string("clcache.lock") + (c.blocked + 7));
        std::string to = config.file(c.blocked);
        EXPECT_EQ(registry().update(), -1);
        std::string message = "Error: could not move client cache file " + from + " to " + to + ", error " +
                              std::to_string(EISDIR) + "\n";
        EXPECT_EQ(count(message), 1) << log();
        EXPECT_EQ(file_exists(config.file("clcache.lock.pag")), !c.pag_moved);
        EXPECT_EQ(count("updated client cache"), 0);
    }
}

TEST_F(clients_test, overlong_secret_is_refused_without_logging_it)
{
    config_.write_clients("10.0.0.7 0123456789abcdef\n10.0.0.8 0123456789abcde\n");
    EXPECT_EQ(registry().update(), -1);
    EXPECT_EQ(count("secret for client 10.0.0.7 is longer than 15 characters; client ignored\n"), 1);
    EXPECT_EQ(count("0123456789abcde"), 0) << log();
    EXPECT_FALSE(lookup("10.0.0.7"));

    request_record request{};
    request.client_addr = dotted_to_addr("10.0.0.8");
    ASSERT_EQ(registry().lookup_request_client(&request), 0);
    EXPECT_STREQ(request.secret, "0123456789abcde");
}

TEST_F(clients_test, lookup_request_client)
{
    config_.write_clients("10.0.0.1 Sec-Ret\n");
    ASSERT_EQ(registry().update(), 0);
    request_record request{};
    request.client_addr = dotted_to_addr("10.0.0.1");
    ASSERT_EQ(registry().lookup_request_client(&request), 0);
    EXPECT_STREQ(request.secret, "Sec-Ret");

    request_record stranger{};
    stranger.client_addr = dotted_to_addr("10.0.0.2");
    memset(stranger.secret, 'z', sizeof stranger.secret - 1);
    EXPECT_EQ(registry().lookup_request_client(&stranger), -1);
    EXPECT_EQ(std::string(stranger.secret), std::string(sizeof stranger.secret - 1, 'z'));
}

TEST_F(clients_test, malformed_cache_records)
{
    config_.write_clients("");
    ASSERT_EQ(registry().update(), 0);
    {
        dbm_handle db(cache_base().c_str(), O_RDWR, 0);
        ASSERT_TRUE(db.is_open());
        ASSERT_EQ(db.store("10.0.0.1", "", DBM_INSERT), 0);
        ASSERT_EQ(db.store("10.0.0.2", "lonely\n", DBM_INSERT), 0);
        ASSERT_EQ(db.store("10.0.0.3", std::string("10.0.0.3 ").append(64, 's'), DBM_INSERT), 0);
        ASSERT_EQ(db.store("10.0.0.4", std::string("10.0.0.4 ").append(16, 's'), DBM_INSERT), 0);
    }
    EXPECT_FALSE(lookup("10.0.0.1"));
    EXPECT_EQ(count("client 10.0.0.1 not found in client cache\n"), 1);
    EXPECT_FALSE(lookup("10.0.0.2"));
    EXPECT_EQ(count("client cache entry for 10.0.0.2 could not be parsed\n"), 1);
    // Never a shortened secret.
    EXPECT_FALSE(lookup("10.0.0.3"));
    EXPECT_EQ(count("client cache entry for 10.0.0.3 could not be parsed\n"), 1);
    request_record request{};
    request.client_addr = dotted_to_addr("10.0.0.4");
    EXPECT_EQ(registry().lookup_request_client(&request), -1);
    EXPECT_EQ(request.secret[0], '\0');
    EXPECT_EQ(count("secret for client 10.0.0.4 is longer than 15 characters; client ignored\n"), 1);
}

TEST_F(clients_test, client_name_in_cache_memo_and_fallback)
{
    config_.write_clients("10.0.0.2 s2\n");
    ASSERT_EQ(registry().update(), 0);
    uint32_t addr = dotted_to_addr("10.0.0.2");
    EXPECT_STREQ(registry().name_in_cache(addr), "10.0.0.2");

    // Answered from the memo: the cache is not opened again.
    ASSERT_EQ(dbm_remove_files(cache_base().c_str()), 2);
    EXPECT_STREQ(registry().name_in_cache(addr), "10.0.0.2");
    EXPECT_EQ(count("to find clients"), 0);

    // A refresh forgets the memo; the new line's word 1 is the name now.
    config_.write_clients("010.0.0.2 s2\n");
    ASSERT_EQ(registry().update(), 0);
    EXPECT_STREQ(registry().name_in_cache(addr), "010.0.0.2");

    // A stranger is named by its address: the resolver is never asked about one.
    uint32_t stranger = dotted_to_addr("10.9.9.9");
    EXPECT_STREQ(registry().name_in_cache(stranger), "10.9.9.9");
    EXPECT_EQ(count("client 10.9.9.9 not found in client cache\n"), 1);
    // The failed lookup did not replace the memo.
    EXPECT_STREQ(registry().name_in_cache(addr), "010.0.0.2");
    EXPECT_EQ(count("client 10.0.0.2 not found"), 0);
}

TEST_F(clients_test, configuration_directory_too_long_for_its_file_names)
{
    // The longest name is DIR "/clcache.lock" ".pag": a directory of 238 characters just fits.
    const size_t fits = PATH_BUFFER_SIZE - 1 - strlen("/clcache.lock.pag");
    for (size_t length : {fits, fits + 1}) {
        SCOPED_TRACE(length);
        std::string dir = config_.path();
        while (dir.size() < length) {
            size_t remaining = length - dir.size();
            size_t part = std::min<size_t>(100, remaining - 1);
            if (remaining - 1 - part == 1)
                --part; // "/" and one character must still fit
            dir.append("/").append(part, 'd');
        }
        ASSERT_EQ(dir.size(), length);
        std::filesystem::create_directories(dir);
        std::string clients = config_.dir().write(dir.substr(config_.path().size() + 1) + "/clients", "10.0.0.1 s1\n");
        // Written long ago, as far as the refresh can tell: a file changed this instant waits a second.
        struct utimbuf earlier = {1000000000, 1000000000};
        ASSERT_EQ(utime(clients.c_str(), &earlier), 0);
        settings().filter_dir = dir.c_str();
        fresh_registry();
        std::string message =
            "Error: configuration directory " + dir + " makes file names longer than 255 characters\n";
        if (length == fits) {
            EXPECT_EQ(registry().update(), 0);
            EXPECT_TRUE(lookup("10.0.0.1"));
            EXPECT_EQ(count(message), 0);
        } else {
            EXPECT_EQ(registry().update(), -1);
            EXPECT_FALSE(lookup("10.0.0.1"));
            EXPECT_EQ(count(message), 2);
            EXPECT_FALSE(file_exists(dir + "/clcache.lock.pa"));
        }
    }
}

TEST_F(clients_test, a_host_names_answer_never_takes_an_explicit_lines_address_or_a_bad_one)
{
    const uint32_t a = dotted_to_addr("10.0.0.1"), shared = dotted_to_addr("10.0.0.5");
    fixed_resolver names({{"before.test", a},
                          {"after.test", a},
                          {"first.test", shared},
                          {"second.test", shared},
                          {"bcast.test", 0xffffffffu},
                          {"mcast.test", dotted_to_addr("224.0.0.9")}});
    // The host lines come before and after the explicit one: the order never matters.
    config_.write_clients("before.test host-before\n"
                          "first.test first-secret\n"
                          "10.0.0.1 explicit\n"
                          "after.test host-after\n"
                          "second.test second-secret\n"
                          "bcast.test b\n"
                          "mcast.test m\n");
    EXPECT_EQ(registry().update(), -1) << "refused lines make the compile partial";
    EXPECT_EQ(lookup("10.0.0.1")->secret, "explicit");
    EXPECT_EQ(lookup("10.0.0.5")->secret, "first-secret");
    EXPECT_FALSE(lookup("255.255.255.255"));
    EXPECT_FALSE(lookup("224.0.0.9"));
    for (const char *message :
         {"host before.test resolves to 10.0.0.1, which another line of the clients file holds; line skipped\n",
          "host after.test resolves to 10.0.0.1, which another line of the clients file holds; line skipped\n",
          "host second.test resolves to 10.0.0.5, which another line of the clients file holds; line skipped\n"})
        EXPECT_EQ(count(message), 1) << message << log();
    // Three lines of a kind, then the count.
    EXPECT_EQ(count("host bcast.test resolves to 255.255.255.255"), 0);
    EXPECT_EQ(count("... and 2 more refused host name answers\n"), 1) << log();
    EXPECT_EQ(count("updated client cache with 2 clients\n"), 1);
}

TEST_F(clients_test, an_unresolved_name_keeps_the_address_it_had_in_the_cache)
{
    auto names = std::make_unique<fixed_resolver>(std::vector<fixed_resolver::host>{
        {"nas1.test", dotted_to_addr("10.0.0.7")}, {"nas2.test", dotted_to_addr("10.0.0.8")}});
    config_.write_clients("nas1.test s1\nnas2.test s2\n10.0.0.3 s3\n");
    ASSERT_EQ(registry().update(), 0);
    EXPECT_EQ(registry().registered(), 3);
    EXPECT_EQ(registry().unresolved(), 0);

    // The resolver fails for nas1 and for a new name; nas2 moved.
    names.reset(); // one at a time
    names =
        std::make_unique<fixed_resolver>(std::vector<fixed_resolver::host>{{"nas2.test", dotted_to_addr("10.0.0.9")}});
    config_.write_clients("nas1.test s1\nnas2.test s2\n10.0.0.3 s3\nnas-new.test s4\n");
    EXPECT_EQ(registry().update(), -1);
    EXPECT_EQ(lookup("10.0.0.7")->secret, "s1") << "kept at its old address";
    EXPECT_FALSE(lookup("10.0.0.8")) << "a name that answered takes its new address";
    EXPECT_EQ(lookup("10.0.0.9")->secret, "s2");
    EXPECT_EQ(lookup("10.0.0.3")->secret, "s3");
    EXPECT_EQ(registry().registered(), 3);
    EXPECT_EQ(registry().unresolved(), 2);
    EXPECT_EQ(count("host nas1.test could not be resolved; its client keeps the address 10.0.0.7 it had\n"), 1)
        << log();
    EXPECT_EQ(count("host nas-new.test could not be resolved; its client is left out until it is\n"), 1);

    // Back: the next compile (SIGHUP here; the daemon's retries in the background) takes it.
    names.reset(); // one at a time
    names = std::make_unique<fixed_resolver>(
        std::vector<fixed_resolver::host>{{"nas1.test", dotted_to_addr("10.0.0.17")},
                                          {"nas2.test", dotted_to_addr("10.0.0.9")},
                                          {"nas-new.test", dotted_to_addr("10.0.0.4")}});
    registry().hangup();
    EXPECT_EQ(registry().update(), 0);
    EXPECT_EQ(lookup("10.0.0.17")->secret, "s1");
    EXPECT_EQ(lookup("10.0.0.4")->secret, "s4");
    EXPECT_FALSE(lookup("10.0.0.7"));
    EXPECT_EQ(registry().unresolved(), 0);
}

// With a resolver in the background, a host name of the clients file is looked up before its
// version is compiled. A registry that is gone before its lookup ends is told nothing: the answer
// reaches only the registry that is still there.
TEST_F(clients_test, a_lookup_that_ends_after_its_registry_is_gone_reaches_only_the_live_one)
{
    dead_resolver resolver;
    if (!resolver.available())
        GTEST_SKIP() << resolver.why_not();
    // Answered as the queries come, through the socket: each lookup is still under way when the
    // refresh that started it comes back.
    resolver.answer_forward("nas-late.test", dotted_to_addr("10.0.0.7"));
    config_.write_clients("nas-late.test late-secret\n");
    const pid_t child = fork();
    if (child == 0) {
        if (!isolate_resolver(resolver.resolv_conf().c_str()))
            _exit(90);
        event_loop loop;
        background_resolver background(loop);
        if (!background.ready())
            _exit(91);
        client_registry live(&loop, &background, nullptr);
        live.update();
        {
            client_registry gone(&loop, &background, nullptr);
            gone.update();
            if (background.pending() != 2)
                _exit(1);
        }
        loop.before_wait([] { return 100; });
        if (!wait_until(
                [&] {
                    loop.run_once();
                    return background.pending() == 0;
                },
                std::chrono::seconds(20)))
            _exit(2);
        // The answer is the live registry's: its next refresh compiles the version with it.
        live.update();
        char secret[CLIENT_SECRET_BUFFER];
        char name[CLIENT_NAME_BUFFER];
        if (live.lookup_client(dotted_to_addr("10.0.0.7"), secret, name) != 0 || strcmp(secret, "late-secret") != 0 ||
            strcmp(name, "nas-late.test") != 0)
            _exit(3);
        _exit(0);
    }
    ASSERT_GT(child, 0);
    int status = 0;
    ASSERT_EQ(waitpid(child, &status, 0), child);
    ASSERT_TRUE(WIFEXITED(status)) << "signal " << WTERMSIG(status) << "\n" << log();
    EXPECT_EQ(WEXITSTATUS(status), 0) << log();
    EXPECT_EQ(resolver.forward_queries("nas-late.test"), 2) << "one lookup for each registry";
}

TEST_F(clients_test, a_compiles_messages_are_a_few_of_each_kind_and_a_count)
{
    std::string clients = "10.0.0.1 first\n";
    for (int i = 0; i < 1000; ++i)
        clients += "010.000.000.001 again\n";
    for (int i = 0; i < 5; ++i)
        clients += "10.0.1." + std::to_string(i) + " 0123456789abcdef\n";
    config_.write_clients(clients);
    EXPECT_EQ(registry().update(), -1);
    EXPECT_EQ(count("could not cache client datum for host 010.000.000.001\n"), 3);
    EXPECT_EQ(count("... and 997 more lines that could not be cached\n"), 1) << log();
    EXPECT_EQ(count("is longer than 15 characters; client ignored\n"), 3);
    EXPECT_EQ(count("... and 2 more secrets too long\n"), 1);
    EXPECT_EQ(lookup("10.0.0.1")->secret, "first");
}

TEST_F(clients_test, links_at_the_temporary_names_are_never_followed)
{
    struct row {
        const char *linked; // the temporary file replaced by a link
        bool dangling;      // to a file that does not exist
    };
    temp_dir outside;
    for (const row &r :
         {row{"clcache.lock.pag", false}, row{"clcache.lock.dir", false}, row{"clcache.lock.pag", true}}) {
        SCOPED_TRACE(std::string(r.linked) + (r.dangling ? " dangling" : ""));
        fresh_registry();
        const std::string target = outside.file(std::string("target-") + r.linked + (r.dangling ? "-none" : ""));
        if (!r.dangling) {
            outside.write(target.substr(outside.path().size() + 1), "root's own file\n");
            ASSERT_EQ(chmod(target.c_str(), 0644), 0);
        }
        std::filesystem::remove(config_.file(r.linked));
        ASSERT_EQ(symlink(target.c_str(), config_.file(r.linked).c_str()), 0);
        config_.write_clients("10.0.0.1 s1\n");
        EXPECT_EQ(registry().update(), 0) << log();
        EXPECT_EQ(lookup("10.0.0.1")->secret, "s1");
        if (r.dangling) {
            EXPECT_FALSE(std::filesystem::exists(target)) << "created through the link";
        } else {
            std::ifstream in(target);
            std::string content((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
            EXPECT_EQ(content, "root's own file\n");
            struct stat status;
            ASSERT_EQ(stat(target.c_str(), &status), 0);
            EXPECT_EQ(status.st_mode & 07777, 0644u);
        }
        struct stat in_place;
        ASSERT_EQ(lstat(config_.file("clcache.pag").c_str(), &in_place), 0);
        EXPECT_TRUE(S_ISREG(in_place.st_mode));
    }
}

TEST_F(clients_test, a_compile_waits_while_another_process_compiles_in_the_directory)
{
    config_.write_clients("10.0.0.1 s1\n");
    ASSERT_EQ(registry().update(), 0);
    config_.write_clients("10.0.0.1 s1\n10.0.0.2 s2\n");
    // Another daemon's lock on the directory, taken by a process of its own.
    int ready[2];
    ASSERT_EQ(pipe(ready), 0);
    const pid_t other = fork();
    if (other == 0) {
        const int fd = open(config_.path().c_str(), O_RDONLY | O_DIRECTORY);
        char byte = flock(fd, LOCK_EX) == 0 ? 'y' : 'n';
        if (write(ready[1], &byte, 1) != 1)
            _exit(1);
        pause();
        _exit(0);
    }
    char byte = 0;
    ASSERT_EQ(read(ready[0], &byte, 1), 1);
    ASSERT_EQ(byte, 'y');
    EXPECT_EQ(registry().update(), 0);
    EXPECT_FALSE(lookup("10.0.0.2")) << "compiled under another process's lock";
    const int wait = registry().settle_ms();
    EXPECT_GT(wait, 0);
    EXPECT_LE(wait, 200);
    kill(other, SIGKILL);
    waitpid(other, nullptr, 0);
    close(ready[0]);
    close(ready[1]);
    for (int i = 0; i < 100 && !lookup("10.0.0.2"); ++i) {
        std::this_thread::sleep_for(std::chrono::milliseconds(10));
        registry().update();
    }
    EXPECT_EQ(lookup("10.0.0.2")->secret, "s2");
    EXPECT_EQ(count("could not"), 0) << log();
}

} // namespace
