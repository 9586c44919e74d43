// orvand-list, the real program, on a temporary configuration directory; its lists are then
// answered by the daemon's own lookup.
#include "config/dbm.h"
#include "config_dir.h"
#include "lists.h"
#include "process.h"
#include "scoped_settings.h"
#include "settings.h"

#include <gtest/gtest.h>

#include <fcntl.h>
#include <filesystem>
#include <map>
#include <ostream>
#include <pwd.h>
#include <sys/stat.h>
#include <unistd.h>

namespace {

// Runs the tool as a separate process on a fresh directory and asks the daemon's lookup about the
// result in the test process. Members are built in the order declared, so config_ must stay before
// the settings and the path taken from it.
class orvand_list_test : public ::testing::Test {
  protected:
    // Each test starts without lists.dbm, so the first add has to create the directory as well as
    // the list.
    void SetUp() override { std::filesystem::remove_all(config_.file("lists.dbm")); }

    run_result run(std::vector<std::string> args, const std::string &stdin_text = "") const
    {
        // The option goes before the subcommand. With empty args the tool gets a directory and
        // nothing else, which is the missing subcommand case of the error table.
        args.insert(args.begin(), {"-d", dir_});
        return run_program(bin_path("orvand-list"), args, stdin_text);
    }
    // Checks that the tool exited with 0 and then returns its output, so callers compare only the
    // addresses.
    std::string show(const std::string &name) const
    {
        run_result shown = run({"show", name});
        EXPECT_EQ(shown.status, 0) << shown.err;
        return shown.out;
    }
    // Every file under lists.dbm with its content, to prove that nothing was written.
    std::map<std::string, std::string> snapshot() const
    {
        std::map<std::string, std::string> files;
        // With an error code, a missing lists.dbm gives an empty map instead of an exception. The
        // map sorts by file name, so two snapshots and lists of names compare in a fixed order.
        std::error_code ignored;
        for (const auto &entry : std::filesystem::directory_iterator(config_.file("lists.dbm"), ignored))
            files[entry.path().filename().string()] = read_file(entry.path().string());
        return files;
    }

    config_dir config_;
    scoped_settings settings_{config_.path(), false};
    const std::string dir_ = config_.path();
    // The daemon's lookup.
    kept_lists lists_;
};

TEST_F(orvand_list_test, add_creates_the_list_and_show_sorts_numerically)
{
    // The child inherits this mask, which would turn a requested 0600 into 0400. The files must
    // still end up 0600, so the tool cannot rely on the mode it passes when creating them.
    mode_t old = umask(0277);
    run_result added = run({"add", "office", "192.168.1.20", "10.0.0.10", "010.000.000.001", "10.0.0.9"});
    // Restored before the first ASSERT, since a failure there leaves the test and the mask would
    // stay on for the tests after it.
    umask(old);
    ASSERT_EQ(added.status, 0) << added.err;
    EXPECT_EQ(added.err, "");
    EXPECT_EQ(show("office"), "10.0.0.1\n10.0.0.9\n10.0.0.10\n192.168.1.20\n");
    for (const char *file : {"office.pag", "office.dir"}) {
        struct stat status;
        ASSERT_EQ(stat(config_.file(std::string("lists.dbm/") + file).c_str(), &status), 0) << file;
        EXPECT_EQ(status.st_mode & 07777, 0600u) << file;
    }
    // Stored in the daemon's form, so that the daemon's lookup matches.
    EXPECT_EQ(lists_.includes("office", "10.0.0.1"), 1);
    EXPECT_EQ(lists_.includes("office", "010.000.000.001"), 0);
    EXPECT_EQ(lists_.includes("office", "10.0.0.2"), 0);

    ASSERT_EQ(run({"add", "office", "10.0.0.2", "10.0.0.9"}).status, 0);
    EXPECT_EQ(show("office"), "10.0.0.1\n10.0.0.2\n10.0.0.9\n10.0.0.10\n192.168.1.20\n");
    EXPECT_EQ(lists_.includes("office", "10.0.0.2"), 1);
}

TEST_F(orvand_list_test, edits_keep_records_written_by_others)
{
    // SetUp removed lists.dbm, and here the records are written directly, not by the tool that
    // would create it.
    std::filesystem::create_directory(config_.file("lists.dbm"));
    // The first key is in the form the daemon looks up and the second is not, though both name
    // addresses.
    config_.write_list("mixed", {"10.0.0.1", "010.000.000.002"});
    {
        // The block closes the database before the tool opens the same files.
        dbm_handle list(config_.file("lists.dbm/mixed").c_str(), O_RDWR, 0);
        ASSERT_TRUE(list.is_open());
        ASSERT_EQ(list.store("10.0.0.4", "", DBM_INSERT), 0);
    }
    ASSERT_EQ(run({"add", "mixed", "10.0.0.3"}).status, 0);
    run_result shown = run({"show", "mixed"});
    EXPECT_EQ(shown.status, 0);
    // Only records the daemon can match are printed. The padded key and the one with an empty
    // value go to the error output as warnings, and the status stays 0.
    EXPECT_EQ(shown.out, "10.0.0.1\n10.0.0.3\n");
    EXPECT_NE(shown.err.find("record \"010.000.000.002\" of list mixed is never matched"), std::string::npos)
        << shown.err;
    EXPECT_NE(shown.err.find("record \"10.0.0.4\" of list mixed is never matched"), std::string::npos) << shown.err;
    // Reads the raw records to show that the add kept them as they were, neither dropping them nor
    // rewriting the padded key.
    dbm_handle list(config_.file("lists.dbm/mixed").c_str(), O_RDONLY, 0);
    ASSERT_TRUE(list.is_open());
    datum kept = list.fetch("010.000.000.002");
    // A datum is a pointer and a length without a terminating zero, so the length has to be
    // passed.
    EXPECT_EQ(std::string(kept.dptr, static_cast<size_t>(kept.dsize)), "1");
    datum empty = list.fetch("10.0.0.4");
    // A missing key gives a null pointer. A pointer that is not null with size 0 therefore proves
    // that the record still exists with its empty value.
    EXPECT_NE(empty.dptr, nullptr);
    EXPECT_EQ(empty.dsize, 0);
}

TEST_F(orvand_list_test, remove_takes_addresses_out)
{
    ASSERT_EQ(run({"add", "office", "10.0.0.1", "10.0.0.2", "10.0.0.3"}).status, 0);
    run_result removed = run({"remove", "office", "010.0.0.2", "10.0.0.3"});
    ASSERT_EQ(removed.status, 0) << removed.err;
    EXPECT_EQ(show("office"), "10.0.0.1\n");
    EXPECT_EQ(lists_.includes("office", "10.0.0.2"), 0);
    EXPECT_EQ(lists_.includes("office", "10.0.0.1"), 1);
}

TEST_F(orvand_list_test, import_replaces_contents_from_file_or_standard_input)
{
    ASSERT_EQ(run({"add", "office", "10.9.9.9"}).status, 0);
    // Seven lines yield three addresses. They cover a full comment, an empty line, blanks around
    // an address, padding with a trailing comment, a repeat, an indented comment, and a last line
    // without a newline.
    std::string source = config_.dir().write("office.txt", "# office hosts\n"
                                                           "\n"
                                                           "  10.0.0.1\t\n"
                                                           "192.168.001.020   # printer\n"
                                                           "10.0.0.1\n"
                                                           "\t# indented comment\n"
                                                           "127.0.0.1");
    run_result imported = run({"import", "office", source});
    ASSERT_EQ(imported.status, 0) << imported.err;
    EXPECT_EQ(show("office"), "10.0.0.1\n127.0.0.1\n192.168.1.20\n");
    // Import replaces the list and does not merge: the address added before it is gone.
    EXPECT_EQ(lists_.includes("office", "10.9.9.9"), 0);
    EXPECT_EQ(lists_.includes("office", "192.168.1.20"), 1);

    // A file name of "-" makes the tool read standard input.
    run_result piped = run({"import", "office", "-"}, "10.0.0.7\n10.0.0.8\n");
    ASSERT_EQ(piped.status, 0) << piped.err;
    EXPECT_EQ(show("office"), "10.0.0.7\n10.0.0.8\n");
    EXPECT_EQ(lists_.includes("office", "10.0.0.1"), 0);

    // An empty source makes an empty list, which still exists.
    ASSERT_EQ(run({"import", "office", "-"}, "# nobody\n").status, 0);
    EXPECT_EQ(show("office"), "");
    // No temporary database is left behind: only the list and the lock.
    std::vector<std::string> files;
    for (const auto &[file, content] : snapshot())
        files.push_back(file);
    // The lock file stays after the change; the tests expect it beside the lists. It comes first
    // because a dot sorts before letters.
    EXPECT_EQ(files, (std::vector<std::string>{".lock", "office.dir", "office.pag"}));
}

TEST_F(orvand_list_test, delete_removes_the_files)
{
    ASSERT_EQ(run({"add", "office", "10.0.0.1"}).status, 0);
    ASSERT_EQ(run({"delete", "office"}).status, 0);
    EXPECT_FALSE(file_exists(config_.file("lists.dbm/office.pag")));
    EXPECT_FALSE(file_exists(config_.file("lists.dbm/office.dir")));
    EXPECT_EQ(lists_.includes("office", "10.0.0.1"), 0);
    // Deleting a list that is gone is an error with status 1, not a silent success.
    run_result again = run({"delete", "office"});
    EXPECT_EQ(again.status, 1);
    EXPECT_NE(again.err.find("no list office"), std::string::npos) << again.err;
}

TEST_F(orvand_list_test, errors_name_their_cause_and_write_nothing)
{
    ASSERT_EQ(run({"add", "office", "10.0.0.1"}).status, 0);
    std::string source = config_.dir().write("bad.txt", "10.0.0.2\n# fine\n10.0.0.256\n10.0.0.3\n1.2.3.4 5.6.7.8\n");
    struct error_case {
        std::vector<std::string> args;
        std::string stdin_text;
        int status;
        std::string message;
    };
    // With .pag added the name has 254 characters and would still fit in 255. The refusal
    // therefore has to come from a longer file name made from it.
    const std::string long_name(250, 'n');
    // Status 1 stands for a bad name, address or source, and 2 for a wrong command line. Several
    // rows put a good address before a bad one, which shows that a change is applied whole or not
    // at all.
    const error_case cases[] = {
        {{"add", "office", "10.0.0.2", "1.2.3"}, "", 1, "bad address \"1.2.3\""},
        {{"add", "office", "1.2.3.4.5"}, "", 1, "bad address \"1.2.3.4.5\""},
        {{"add", "office", "0.0.0.0"}, "", 1, "bad address \"0.0.0.0\": 0.0.0.0 asks for a filter download"},
        {{"add", "office", "10.0.0.2", "host.example"}, "", 1, "bad address \"host.example\""},
        {{"add", "fresh", "10.0.0.x"}, "", 1, "bad address \"10.0.0.x\""},
        {{"add", "../office", "10.0.0.2"}, "", 1, "bad list name \"../office\""},
        {{"add", "..", "10.0.0.2"}, "", 1, "bad list name \"..\""},
        {{"add", ".", "10.0.0.2"}, "", 1, "bad list name \".\""},
        {{"add", "", "10.0.0.2"}, "", 1, "bad list name \"\""},
        {{"show", "a/b"}, "", 1, "bad list name \"a/b\""},
        {{"delete", "/"}, "", 1, "bad list name \"/\""},
        {{"show", "no\nsuch"}, "", 1, "no list no\\012such in "},
        {{"add", long_name, "10.0.0.2"}, "", 1, "makes file names longer than 255 characters"},
        {{"import", "office", source}, "", 1, "bad.txt:3: bad address \"10.0.0.256\""},
        {{"import", "office", source}, "", 1, "bad.txt:5: bad address \"1.2.3.4 5.6.7.8\""},
        {{"import", "office", "-"}, "10.0.0.2\nnonsense\n", 1, "standard input:2: bad address \"nonsense\""},
        {{"import", "office", config_.file("missing.txt")}, "", 1, "cannot read"},
        {{"remove", "office", "10.0.0.9"}, "", 1, "address 10.0.0.9 is not in list office"},
        {{"remove", "nosuch", "10.0.0.1"}, "", 1, "no list nosuch"},
        {{"show", "nosuch"}, "", 1, "no list nosuch"},
        {{"delete", "nosuch"}, "", 1, "no list nosuch"},
        {{}, "", 2, "subcommand"},
        {{"add", "office"}, "", 2, "addresses"},
        {{"show"}, "", 2, "name"},
        {{"import", "office"}, "", 2, "file"},
        {{"--bogus", "show", "office"}, "", 2, "bogus"},
    };
    for (const error_case &c : cases) {
        std::string described;
        for (const auto &arg : c.args)
            described += arg + " ";
        SCOPED_TRACE(described);
        // Names and contents are compared around each run, so a half-made list such as "fresh" or
        // a leftover temporary file fails the case as surely as a changed record.
        auto before = snapshot();
        run_result result = run(c.args, c.stdin_text);
        EXPECT_EQ(result.status, c.status);
        EXPECT_NE(result.err.find(c.message), std::string::npos) << result.err;
        EXPECT_EQ(snapshot(), before);
    }
    EXPECT_EQ(show("office"), "10.0.0.1\n");
}

TEST_F(orvand_list_test, blanks_and_control_bytes_belong_to_the_list_name)
{
    // Every name but "", ".", ".." and one with a "/" is a list; the daemon answers from it.
    const std::vector<std::string> names = {"two words", "line\nfeed", "tab\tand\x1b", ".hidden",
                                            "..x",       " new",       "office new"};
    for (const std::string &name : names) {
        SCOPED_TRACE(name);
        // Two addresses are added and one removed, so each name goes through creating a list and
        // changing an existing one before the daemon's lookup is asked.
        run_result added = run({"add", name, "10.0.0.1", "10.0.0.2"});
        ASSERT_EQ(added.status, 0) << added.err;
        ASSERT_EQ(run({"remove", name, "10.0.0.2"}).status, 0);
        EXPECT_EQ(show(name), "10.0.0.1\n");
        EXPECT_EQ(lists_.includes(name.c_str(), "10.0.0.1"), 1);
        EXPECT_EQ(lists_.includes(name.c_str(), "10.0.0.2"), 0);
        // The name goes into the file name byte for byte; the escaping seen in messages is for
        // display only.
        EXPECT_TRUE(file_exists(config_.file("lists.dbm/" + name + ".pag")));
    }
    // Each list kept its own records: a change of one is built aside and touches no other.
    ASSERT_EQ(run({"import", "office new", "-"}, "10.0.0.9\n").status, 0);
    // "office new" is replaced while " new" exists, so a working copy built under a similar name
    // would show up as a change in the other list.
    EXPECT_EQ(show("office new"), "10.0.0.9\n");
    EXPECT_EQ(show(" new"), "10.0.0.1\n");
    for (const std::string &name : names)
        ASSERT_EQ(run({"delete", name}).status, 0) << name;
    std::vector<std::string> left;
    for (const auto &[file, content] : snapshot())
        left.push_back(file);
    EXPECT_EQ(left, std::vector<std::string>{".lock"});
    // Names are shown escaped in the tool's messages.
    run_result missing = run({"delete", "line\nfeed"});
    EXPECT_EQ(missing.status, 1);
    EXPECT_NE(missing.err.find("no list line\\012feed in "), std::string::npos) << missing.err;
}

TEST_F(orvand_list_test, default_directory_is_the_daemons)
{
    // The process id makes the name unlikely to exist in the real directory, and the ASSERT below
    // makes sure. Only show is run there, and without -d, so the tool must pick its default.
    std::string name = "orvand-list-test-" + std::to_string(getpid());
    ASSERT_FALSE(file_exists(std::string(DEFAULT_FILTER_DIR) + "/lists.dbm/" + name + ".pag"));
    run_result shown = run_program(bin_path("orvand-list"), {"show", name});
    EXPECT_EQ(shown.status, 1);
    EXPECT_NE(shown.err.find("no list " + name + " in " + DEFAULT_FILTER_DIR + "/lists.dbm"), std::string::npos)
        << shown.err;
}

TEST_F(orvand_list_test, concurrent_editors_lose_nothing)
{
    constexpr int editors = 8;
    // All editors are started before the first wait, so their changes can overlap. If two read the
    // same old list and wrote it back in turn, one address would be missing at the end.
    std::vector<std::unique_ptr<child_process>> running;
    std::string expected;
    for (int i = 1; i <= editors; ++i) {
        std::string address = "10.0.0." + std::to_string(i);
        // Built in counting order, which for 1 to 8 is also the numeric order show prints.
        expected += address + "\n";
        running.push_back(std::make_unique<child_process>(
            bin_path("orvand-list"), std::vector<std::string>{"-d", dir_, "add", "office", address}, config_.path()));
    }
    for (auto &editor : running) {
        // The result is a raw wait status, so it needs WIFEXITED before the exit code can be read;
        // an editor killed by a signal fails here.
        int status = editor->wait(std::chrono::seconds(30));
        EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0) << editor->err();
    }
    EXPECT_EQ(show("office"), expected);
}

// Owner, group and permission bits of a file in one value, so a single comparison checks all
// three.
struct file_owner {
    uid_t uid;
    gid_t gid;
    mode_t mode;
    bool operator==(const file_owner &o) const { return uid == o.uid && gid == o.gid && mode == o.mode; }
};
// GoogleTest prints mismatches through this. The mode is shown in octal, and the stream is set
// back to decimal for whatever follows.
std::ostream &operator<<(std::ostream &out, const file_owner &o)
{
    return out << o.uid << ":" << o.gid << " " << std::oct << o.mode << std::dec;
}
file_owner owner_of(const std::string &path)
{
    // The zeroed struct gives defined values even when lstat fails; the failure itself is recorded
    // with the path.
    struct stat status {};
    EXPECT_EQ(lstat(path.c_str(), &status), 0) << path;
    return {status.st_uid, status.st_gid, status.st_mode & 07777};
}

// Run as root (as the manual's examples show it), every change leaves the list to the daemon's
// user: a list keeps the owner, group and mode of its files; a new one takes the directory's.
TEST_F(orvand_list_test, root_keeps_the_lists_owner_group_and_mode)
{
    const passwd *nobody = getpwnam("nobody");
    if (geteuid() != 0 || nobody == nullptr)
        GTEST_SKIP() << "needs root and a user nobody to hand the directory to";
    const file_owner daemons_new{nobody->pw_uid, nobody->pw_gid, 0600};
    ASSERT_EQ(chown(dir_.c_str(), nobody->pw_uid, nobody->pw_gid), 0);
    // The directory is 0750 while the new lists.dbm is expected to be 0755: owner and group are
    // taken over from it, the mode is not.
    ASSERT_EQ(chmod(dir_.c_str(), 0750), 0);
    const std::string lists = config_.file("lists.dbm");
    auto files_of = [&](const std::string &name) {
        return std::vector<std::string>{lists + "/" + name + ".pag", lists + "/" + name + ".dir"};
    };

    // A new lists directory, its lock and a new list: the configuration directory's owner.
    ASSERT_EQ(run({"add", "office", "10.0.0.1"}).status, 0);
    EXPECT_EQ(owner_of(lists), (file_owner{nobody->pw_uid, nobody->pw_gid, 0755}));
    EXPECT_EQ(owner_of(lists + "/.lock"), daemons_new);
    for (const std::string &file : files_of("office"))
        EXPECT_EQ(owner_of(file), daemons_new) << file;

    // An existing list keeps its own owner, group and mode through every kind of change.
    const std::string source = config_.dir().write("office.txt", "10.0.0.3\n10.0.0.4\n");
    struct change {
        std::vector<std::string> args;
        file_owner before;
    };
    // Each row differs from the 0600 and nobody's ids of a new list in at least one value, so a
    // tool that rebuilt the files with defaults would be caught. The rows run in order on one
    // list, and the import leaves just its two addresses.
    const change changes[] = {
        {{"add", "office", "10.0.0.2"}, {nobody->pw_uid, 0, 0640}},
        {{"remove", "office", "10.0.0.1"}, {nobody->pw_uid, nobody->pw_gid, 0604}},
        {{"import", "office", source}, {0, nobody->pw_gid, 0660}},
    };
    for (const change &c : changes) {
        SCOPED_TRACE(c.args[0]);
        for (const std::string &file : files_of("office")) {
            // Set on both files before each run, because the previous change replaced the list or
            // kept the values of the row before.
            ASSERT_EQ(chown(file.c_str(), c.before.uid, c.before.gid), 0);
            ASSERT_EQ(chmod(file.c_str(), c.before.mode), 0);
        }
        run_result changed = run(c.args);
        ASSERT_EQ(changed.status, 0) << changed.err;
        EXPECT_EQ(changed.err, "");
        for (const std::string &file : files_of("office"))
            EXPECT_EQ(owner_of(file), c.before) << file;
    }
    EXPECT_EQ(show("office"), "10.0.0.3\n10.0.0.4\n");

    // Another user cannot give a list away: it keeps the mode and says whose the list is now.
    for (const std::string &file : files_of("office")) {
        ASSERT_EQ(chown(file.c_str(), 0, 0), 0);
        ASSERT_EQ(chmod(file.c_str(), 0644), 0);
    }
    // setpriv drops root's user, group and supplementary groups before starting the tool. nobody
    // can read the 0644 files and owns the directories, so the change succeeds, but it may not
    // give the new files to root.
    run_result as_nobody = run_program(
        "/usr/bin/setpriv", {"--reuid=" + std::to_string(nobody->pw_uid), "--regid=" + std::to_string(nobody->pw_gid),
                             "--clear-groups", bin_path("orvand-list"), "-d", dir_, "add", "office", "10.0.0.5"});
    EXPECT_EQ(as_nobody.status, 0) << as_nobody.err;
    EXPECT_EQ(as_nobody.err, "orvand-list: warning: list office now belongs to nobody, not to root:root as before "
                             "(Operation not permitted): the daemon's user may not read it; run orvand-list as root "
                             "or as the list's owner\n");
    // The mode 0644 is carried over, while the owner and group are now nobody's, as the warning
    // says.
    for (const std::string &file : files_of("office"))
        EXPECT_EQ(owner_of(file), (file_owner{nobody->pw_uid, nobody->pw_gid, 0644})) << file;
}

} // namespace
