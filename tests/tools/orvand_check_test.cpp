// orvand-check, the real program, on temporary configuration directories: a clean one, a table of
// broken ones, usage errors, and its verdict on a clients file beside the daemon's own compile.
#include "clients.h"
#include "config_dir.h"
#include "process.h"
#include "settings.h"

#include <gtest/gtest.h>

#include <filesystem>
#include <functional>
#include <pwd.h>
#include <sys/stat.h>
#include <unistd.h>

namespace {

const std::string CLEAN_CLIENTS = "# access servers\n10.0.0.1 secret-one\n\n10.0.0.2\tsecret-two extra words\n";
const std::string CLEAN_FILTER = "# mail out\npermit 192.168.10.0/24 0.0.0.0/0 tcp dst eq 25\n"
                                 "deny 0.0.0.0/0 0.0.0.0/0 log\n";

// Sets the mode after the write, so that it does not depend on the umask. The checker reports a
// clients file looser than 0600, which would add a problem to the count each case expects.
void write_clients_0600(config_dir &config, const std::string &content)
{
    config.write_clients(content);
    chmod(config.file("clients").c_str(), 0600);
}

// A clean directory: two clients, one filter, one list, the secrets' files 0600.
void make_clean(config_dir &config)
{
    write_clients_0600(config, CLEAN_CLIENTS);
    config.write_filter("office", CLEAN_FILTER);
    config.write_list("office", {"10.0.0.5", "192.168.10.11"});
}

// Runs without --user, so the checker reads the directory as its owner, here normally the user
// running the tests.
run_result check(const config_dir &config) { return run_program(bin_path("orvand-check"), {"-d", config.path()}); }

std::string own_user_name()
{
    // A user id without a passwd entry, as can happen in a container, falls back to the number.
    // The name is copied into the returned string, because getpwuid may reuse its storage on the
    // next call.
    const passwd *entry = getpwuid(geteuid());
    return entry != nullptr ? entry->pw_name : std::to_string(geteuid());
}

TEST(orvand_check_test, clean_directory_says_what_it_found_and_exits_zero)
{
    config_dir config;
    make_clean(config);
    run_result result = check(config);
    EXPECT_EQ(result.status, 0) << result.err;
    EXPECT_EQ(result.err, "");
    const std::string &dir = config.path();
    // The whole output is compared, so an extra line, a changed order or a different count fails
    // here. The figures follow from make_clean: two client lines, two rules and two list keys.
    EXPECT_EQ(result.out, dir + ": read as the user " + own_user_name() + "\n" + dir + "/clients: 2 clients\n" + dir +
                              "/filters/office: 2 rules\n" + dir +
                              "/lists.dbm/office: 2 records, 2 addresses included\n" + dir + ": clean\n");
}

// One way to break a clean directory and the one line of output expected for it. The breakage runs
// after make_clean, so whatever the checker reports comes from that change alone.
struct broken_case {
    const char *name;
    std::function<void(config_dir &)> breakage;
    // Carries its own final colon, and the test adds a blank. That keeps "clients:" from matching
    // a problem on a numbered line such as "clients:5:".
    std::string where;   // below the directory; the problem line starts with it
    std::string problem; // and holds this text
    // More than one only where a single change has two effects: a clients file holding just a
    // one-word line gives a problem for the line and another for registering no client.
    int problems = 1;    // the count on the last line
};

std::string long_text(size_t length) { return std::string(length, 'x'); }

// The names become test names, so each must be unique and hold only letters, digits and
// underscores. The table is built on the first call and stays alive for the whole run.
const std::vector<broken_case> &broken_cases()
{
    static const std::vector<broken_case> cases = {
        {"OneWordLine", [](config_dir &c) { write_clients_0600(c, CLEAN_CLIENTS + "10.0.0.3\n"); },
         "clients:5:", "one word only"},
        {"HashAfterBlanks", [](config_dir &c) { write_clients_0600(c, CLEAN_CLIENTS + "  #10.0.0.3 old\n"); },
         "clients:5:", "\"#\" after blanks does not start a comment"},
        {"HostDoesNotResolve",
         [](config_dir &c) { write_clients_0600(c, CLEAN_CLIENTS + "nas9.no-such-host.invalid secret\n"); },
         "clients:5:", "host nas9.no-such-host.invalid does not resolve"},
        {"DuplicateAddress", [](config_dir &c) { write_clients_0600(c, CLEAN_CLIENTS + "10.0.0.2 other-secret\n"); },
         "clients:5:", "10.0.0.2 is the address 10.0.0.2 again, first registered on line 4"},
        {"SecretOver15", [](config_dir &c) { write_clients_0600(c, CLEAN_CLIENTS + "10.0.0.3 0123456789abcdef\n"); },
         "clients:5:", "the secret of 10.0.0.3 is 16 characters, longer than 15"},
        {"LineOverTheReadBuffer",
         [](config_dir &c) { write_clients_0600(c, "10.0.0.3 s " + long_text(300) + "\n" + CLEAN_CLIENTS); },
         "clients:1:", "longer than 255 characters: the daemon skips the whole line"},
        {"ClientsReadableByOthers", [](config_dir &c) { chmod(c.file("clients").c_str(), 0644); },
         "clients:", "mode 0644 is looser than 0600"},
        {"CacheReadableByOthers",
         [](config_dir &c) {
             c.dir().write("clcache.pag", "");
             // 0640 opens the file to its group only, which already counts as looser than 0600.
             chmod(c.file("clcache.pag").c_str(), 0640);
         },
         "clcache.pag:", "mode 0640 is looser than 0600"},
        {"ClientsMissing", [](config_dir &c) { std::filesystem::remove(c.file("clients")); },
         "clients:", "the daemon serves no access server without it"},
        // The state right after the package's install: comments only.
        {"ClientsRegisterNone", [](config_dir &c) { write_clients_0600(c, "# host secret\n#10.0.0.1 s\n\n"); },
         "clients:", "registers no client: the daemon refuses every request"},
        {"ClientsOnlySkippedLines", [](config_dir &c) { write_clients_0600(c, "10.0.0.3\n"); },
         "clients:", "registers no client", 2},
        {"FilterNameWithBlank", [](config_dir &c) { c.write_filter("of fice", CLEAN_FILTER); },
         "filters/of fice:", "the daemon refuses this name"},
        {"FilterNameWithControl",
         [](config_dir &c) {
             // The literal is split because a hex escape takes every hex digit that follows:
             // "\x01fice" would read the f as part of the escape and give the byte 0x1f followed
             // by "ice". The checker prints the byte in octal, as \001.
             c.write_filter("of\x01"
                            "fice",
                            CLEAN_FILTER);
         },
         "filters/of\\001fice:", "the daemon refuses this name"},
        {"FilterNameNoRequestCanCarry", [](config_dir &c) { c.write_filter(long_text(128), CLEAN_FILTER); },
         "filters/" + long_text(128) + ":", "a request names at most 127"},
        {"FilterIsADirectory", [](config_dir &c) { std::filesystem::create_directory(c.file("filters/dialup")); },
         "filters/dialup:", "not a regular file but a directory"},
        {"FilterIsADanglingLink",
         [](config_dir &c) { std::filesystem::create_symlink(c.file("gone"), c.file("filters/dialup")); },
         "filters/dialup:", "a link that leads nowhere"},
        {"RuleTheParserRejects",
         [](config_dir &c) { c.write_filter("office", CLEAN_FILTER + "permit 10.0.0.0/8 0.0.0.0/0 frobnicate\n"); },
         "filters/office:4:", "Error: Unknown parameter on line 4 - frobnicate"},
        {"RuleLineOverTheReadBuffer",
         [](config_dir &c) {
             // The second piece is a rule of its own, as the daemon would send it.
             std::string first = "permit 10.0.0.0/8 0.0.0.0/0 log";
             // The rule text is 31 characters; padding it to 511 makes the first read end exactly
             // before "deny". Both pieces then parse as rules, so the length is the only problem
             // left to report, and the case expects a count of 1.
             first.resize(511, ' ');
             c.write_filter("office", first + "deny 0.0.0.0/0 0.0.0.0/0\n" + CLEAN_FILTER);
         },
         "filters/office:1:", "longer than 511 characters"},
        {"ListKeyWithLeadingZeros",
         [](config_dir &c) {
             c.write_list("office", {"10.0.0.5", "010.000.000.001"});
         },
         "lists.dbm/office:", "key \"010.000.000.001\" is not an address in the daemon's dotted form"},
        {"ListKeyNotAnAddress",
         [](config_dir &c) {
             c.write_list("office", {"10.0.0.5", "office-pc"});
         },
         "lists.dbm/office:", "key \"office-pc\" is not an address"},
        {"ListEmptyValue", [](config_dir &c) { c.write_list("office", {"10.0.0.5"}, ""); },
         "lists.dbm/office:", "10.0.0.5 has an empty value"},
        {"ListDoesNotOpen",
         [](config_dir &c) {
             // A list is a pair of files with the suffixes .pag and .dir. Both are written here,
             // so the failure comes from the content and not from a missing half, and the problem
             // names the list without a suffix.
             c.dir().write("lists.dbm/dialup.pag", "not a database");
             c.dir().write("lists.dbm/dialup.dir", "");
         },
         "lists.dbm/dialup:", "does not open as a list"},
        {"ListLeftByAChange", [](config_dir &c) { c.write_list(".", {"10.0.0.5"}); },
         "lists.dbm/.:", "left behind by an interrupted orvand-list change"},
        {"RuleWithACarriageReturn",
         [](config_dir &c) {
             // The carriage return sticks to the last word, so the parser sees "log\r" and not
             // "log". The problem text shows it in octal as \015.
             c.write_filter("office", CLEAN_FILTER + "permit 10.0.0.0/8 0.0.0.0/0 tcp dst eq 25 log\r\n");
         },
         "filters/office:4:", "log\\015 (line 4 ends in a carriage return, as in a file with CRLF line ends"},
        {"RuleOfBlanksOnly", [](config_dir &c) { c.write_filter("office", CLEAN_FILTER + " \n"); },
         "filters/office:4:", "line 4 holds only blanks"},
        {"FiltersWorldWritable", [](config_dir &c) { chmod(c.file("filters").c_str(), 0777); },
         "filters:", "mode 0777 lets every user write it"},
        {"FilterWorldWritable", [](config_dir &c) { chmod(c.file("filters/office").c_str(), 0666); },
         "filters/office:", "mode 0666 lets every user write it"},
        {"ListsWorldWritable", [](config_dir &c) { chmod(c.file("lists.dbm").c_str(), 0757); },
         "lists.dbm:", "mode 0757 lets every user write it"},
        {"ListFileWorldWritable", [](config_dir &c) { chmod(c.file("lists.dbm/office.pag").c_str(), 0646); },
         "lists.dbm/office.pag:", "mode 0646 lets every user write it"},
        {"ListAskingForADownload",
         [](config_dir &c) {
             c.write_list("office", {"10.0.0.5", "0.0.0.0"});
         },
         "lists.dbm/office:", "0.0.0.0 asks for a download"},
    };
    return cases;
}

// GoogleTest calls this to print a parameter in its messages; without it the struct would appear
// as a dump of its bytes.
void PrintTo(const broken_case &c, std::ostream *out) { *out << c.name; }

class orvand_check_test_broken : public ::testing::TestWithParam<broken_case> {};

// Runs one row of broken_cases: the problem must appear on the line for its place, the total must
// match, and neither output may hold a secret.
TEST_P(orvand_check_test_broken, names_the_problem_where_it_is_and_exits_one)
{
    const broken_case &c = GetParam();
    config_dir config;
    make_clean(config);
    // Must follow make_clean, since many cases change the mode of a file it wrote or remove one.
    c.breakage(config);
    run_result result = check(config);
    EXPECT_EQ(result.status, 1) << result.out << result.err;
    const std::string line_start = config.path() + "/" + c.where + " ";
    // The place is searched for first and the problem text only within that same line, so the
    // right words beside another file do not pass. ASSERT stops the test here because substr would
    // throw on a start of npos.
    size_t at = result.err.find(line_start);
    ASSERT_NE(at, std::string::npos) << "no problem for " << c.where << " in:\n" << result.err;
    size_t end = result.err.find('\n', at);
    EXPECT_NE(result.err.substr(at, end - at).find(c.problem), std::string::npos) << result.err;
    // Counted on the last line; the rest of the directory is still checked.
    const std::string count = std::to_string(c.problems) + (c.problems == 1 ? " problem\n" : " problems\n");
    // The directory path before the count and the newline after it pin the number exactly: "1
    // problem" cannot match inside "11 problem" or "1 problems".
    EXPECT_NE(result.err.find(config.path() + ": " + count), std::string::npos) << result.err;
    EXPECT_EQ(result.out.find(config.path() + ": clean"), std::string::npos);
    // The secrets are never shown.
    for (const char *secret : {"secret-one", "secret-two", "other-secret", "0123456789abcdef"}) {
        // The last two strings come from the DuplicateAddress and SecretOver15 cases, where the
        // reported line itself contains the secret. The first two belong to the clean text that
        // most cases keep.
        EXPECT_EQ(result.out.find(secret), std::string::npos) << secret;
        EXPECT_EQ(result.err.find(secret), std::string::npos) << secret;
    }
}

INSTANTIATE_TEST_SUITE_P(orvand_check_test, orvand_check_test_broken, ::testing::ValuesIn(broken_cases()),
                         [](const ::testing::TestParamInfo<broken_case> &info) { return info.param.name; });

// Separates what an installation may lack from what it must have: without filters and lists the
// exit status stays 0 and the output only notes it, while an absent configuration directory gives
// status 1.
TEST(orvand_check_test, missing_filters_and_lists_are_notes_and_a_missing_directory_is_a_problem)
{
    config_dir config;
    make_clean(config);
    std::filesystem::remove_all(config.file("filters"));
    std::filesystem::remove_all(config.file("lists.dbm"));
    run_result result = check(config);
    EXPECT_EQ(result.status, 0) << result.err;
    EXPECT_NE(result.out.find(config.path() + "/filters: missing: every download request is rejected"),
              std::string::npos)
        << result.out;

    // A path that does not exist is a finding about the configuration, so the status is 1 and not
    // the 2 of a usage error.
    run_result none = run_program(bin_path("orvand-check"), {"-d", config.file("nowhere")});
    EXPECT_EQ(none.status, 1);
    EXPECT_NE(none.err.find(config.file("nowhere") + ": No such file or directory"), std::string::npos) << none.err;
}

TEST(orvand_check_test, usage_errors_exit_two)
{
    // The three mistakes are an option without its value, an unknown option and a surplus
    // argument. The first element spells out its type because the compiler cannot deduce one from
    // nested braces alone.
    for (const std::vector<std::string> &args :
         {std::vector<std::string>{"-d"}, {"--no-such-option"}, {"-d", "/tmp", "extra"}}) {
        run_result result = run_program(bin_path("orvand-check"), args);
        EXPECT_EQ(result.status, 2) << args[0];
    }
    EXPECT_EQ(run_program(bin_path("orvand-check"), {"--help"}).status, 0);
}

TEST(orvand_check_test, a_world_writable_directory_and_an_unknown_user_are_reported)
{
    config_dir config;
    make_clean(config);
    // The directory itself is opened, not something below it, so the problem line starts with the
    // bare path.
    chmod(config.path().c_str(), 0777);
    run_result open = check(config);
    EXPECT_EQ(open.status, 1);
    EXPECT_NE(open.err.find(config.path() + ": mode 0777 lets every user write it"), std::string::npos) << open.err;

    // The directory is still 0777 here. Comparing the whole error output shows that an unknown
    // user ends the run with status 2 before any problem of the directory is reported.
    run_result unknown =
        run_program(bin_path("orvand-check"), {"-d", config.path(), "--user", "no-such-user-of-orvand"});
    EXPECT_EQ(unknown.status, 2);
    EXPECT_EQ(unknown.err, "orvand-check: no user no-such-user-of-orvand\n");
}

// The daemon's user, when it is not the one running the tests: root can take on "nobody".
struct helper_user {
    uid_t uid;
    gid_t gid;
};

// Fills user when it returns true and why when it returns false, so the caller can skip with a
// reason instead of failing. Only root can hand files to another user and check as that user.
bool find_helper_user(helper_user &user, std::string &why)
{
    if (geteuid() != 0) {
        why = "checking as another user needs root, and the tests do not run as root";
        return false;
    }
    const passwd *entry = getpwnam("nobody");
    if (entry == nullptr) {
        why = "no user \"nobody\" to check as";
        return false;
    }
    // The ids are copied out at once, because the entry points to storage that a later passwd
    // lookup may overwrite.
    user = {entry->pw_uid, entry->pw_gid};
    return true;
}

// Hands the whole directory to the helper user, as the package hands /etc/vantrel to orvand.
void give_to(const config_dir &config, const helper_user &user)
{
    // lchown changes a symbolic link itself and not the file it points to, which could lie outside
    // the directory.
    for (const auto &entry : std::filesystem::recursive_directory_iterator(config.path()))
        ASSERT_EQ(lchown(entry.path().c_str(), user.uid, user.gid), 0) << entry.path();
    // The recursive iterator does not visit its starting directory, so that needs its own call. It
    // comes last: if an entry above fails, the directory keeps its old owner, and the caller's
    // check for "read as the user nobody" fails too.
    ASSERT_EQ(chown(config.path().c_str(), user.uid, user.gid), 0);
}

// Like broken_case, but for access rights, with one problem looked for and no count. The breakage
// calls ASSERT macros, which return without a value, so it must be a function returning void.
struct permission_case {
    const char *name;
    std::function<void(config_dir &)> breakage; // run as root on a directory of the helper user's
    // Starts with a slash and has no colon, unlike the field of the same name in broken_case; the
    // test adds the colon and the blank.
    std::string where;                          // the directory itself when empty, else below it
    std::string problem;
};

void PrintTo(const permission_case &c, std::ostream *out) { *out << c.name; }

const std::vector<permission_case> &permission_cases()
{
    // ClientsOfRoots needs no chmod: make_clean left the file 0600, so a change of owner alone
    // shuts nobody out.
    static const std::vector<permission_case> cases = {
        {"DirectoryOfRoots",
         [](config_dir &c) {
             ASSERT_EQ(chown(c.path().c_str(), 0, 0), 0);
             // Others may still enter and read with 0755 but not create files, so this case is
             // about writing alone. The next one, with 0700, already fails on entering.
             chmod(c.path().c_str(), 0755);
         },
         "", "the user nobody cannot create files in it: Permission denied; the daemon cannot build its client cache"},
        {"DirectoryClosed",
         [](config_dir &c) {
             ASSERT_EQ(chown(c.path().c_str(), 0, 0), 0);
             chmod(c.path().c_str(), 0700);
         },
         "", "the user nobody cannot enter it"},
        {"ClientsOfRoots", [](config_dir &c) { ASSERT_EQ(chown(c.file("clients").c_str(), 0, 0), 0); }, "/clients",
         "the user nobody cannot read it: Permission denied"},
        {"FilterOfRoots0600",
         [](config_dir &c) {
             ASSERT_EQ(chown(c.file("filters/office").c_str(), 0, 0), 0);
             chmod(c.file("filters/office").c_str(), 0600);
         },
         "/filters/office", "the daemon's user nobody cannot open it: Permission denied"},
        {"ListOfRoots0600",
         [](config_dir &c) {
             // Both halves of the pair are closed, so the list is unreadable whichever file is
             // opened first.
             for (const char *file : {"lists.dbm/office.pag", "lists.dbm/office.dir"}) {
                 ASSERT_EQ(chown(c.file(file).c_str(), 0, 0), 0);
                 chmod(c.file(file).c_str(), 0600);
             }
         },
         "/lists.dbm/office", "the daemon's user nobody cannot read it: Permission denied"},
        {"FiltersClosed",
         [](config_dir &c) {
             ASSERT_EQ(chown(c.file("filters").c_str(), 0, 0), 0);
             chmod(c.file("filters").c_str(), 0700);
         },
         "/filters", "the user nobody cannot list it: Permission denied"},
    };
    return cases;
}

class orvand_check_test_permissions : public ::testing::TestWithParam<permission_case> {};

// Each problem is found as the daemon's user, named by --user or, by default, the directory's owner.
TEST_P(orvand_check_test_permissions, names_what_the_daemons_user_cannot_read_or_write)
{
    helper_user user;
    std::string why;
    if (!find_helper_user(user, why))
        GTEST_SKIP() << why;
    const permission_case &c = GetParam();
    config_dir config;
    make_clean(config);
    give_to(config, user);
    // Checked once before the breakage, without --user: the owner is nobody, so nobody is the
    // default. It also proves that nobody can read the untouched directory, so a later problem is
    // due to the breakage.
    run_result clean = check(config);
    EXPECT_EQ(clean.status, 0) << clean.err;
    EXPECT_NE(clean.out.find(config.path() + ": read as the user nobody\n"), std::string::npos) << clean.out;

    c.breakage(config);
    // The user is named here because two cases give the directory back to root, and the default
    // would then be root, who is not stopped by these modes.
    run_result result = run_program(bin_path("orvand-check"), {"-d", config.path(), "--user", "nobody"});
    EXPECT_EQ(result.status, 1) << result.out << result.err;
    const std::string line_start = config.path() + c.where + ": ";
    size_t at = result.err.find(line_start);
    ASSERT_NE(at, std::string::npos) << "no problem for " << line_start << " in:\n" << result.err;
    size_t end = result.err.find('\n', at);
    EXPECT_NE(result.err.substr(at, end - at).find(c.problem), std::string::npos) << result.err;
    // Checked as root, the same directory reads fine: the problem is the daemon's user's alone.
    run_result as_root = run_program(bin_path("orvand-check"), {"-d", config.path(), "--user", "root"});
    EXPECT_EQ(as_root.err.find(c.problem), std::string::npos) << as_root.err;
}

INSTANTIATE_TEST_SUITE_P(orvand_check_test, orvand_check_test_permissions, ::testing::ValuesIn(permission_cases()),
                         [](const ::testing::TestParamInfo<permission_case> &info) { return info.param.name; });

// What the checker says of each line is what the daemon's compile does with it.
TEST(orvand_check_test, agrees_with_the_daemons_compile)
{
    config_dir config;
    make_clean(config);
    write_clients_0600(config, "10.0.0.1 one\n"
                               "10.0.0.2\n"
                               " #10.0.0.3 three\n"
                               "10.0.0.4 0123456789abcdef\n"
                               "10.0.0.5 five\n"
                               "10.0.0.5 again\n"
                               "localhost six\n");
    run_result result = check(config);
    EXPECT_EQ(result.status, 1);
    EXPECT_NE(result.out.find("/clients: 3 clients\n"), std::string::npos) << result.out;
    for (int line : {2, 3, 4, 6})
        EXPECT_NE(result.err.find("/clients:" + std::to_string(line) + ": "), std::string::npos) << line;
    for (int line : {1, 5, 7})
        EXPECT_EQ(result.err.find("/clients:" + std::to_string(line) + ": "), std::string::npos) << line;

    reset_settings("orvand");
    // Named strings, not temporaries, so that the pointers handed to the settings stay valid until
    // reset_settings at the end of the test.
    std::string dir = config.path();
    std::string log = config.log_path();
    settings().filter_dir = dir.c_str();
    settings().log_file = log.c_str();
    {
        // The inner block destroys the registry before the settings are reset below, so it never
        // outlives the directory settings it was used with.
        client_registry clients(nullptr, nullptr, nullptr);
        clients.update();
        char secret[CLIENT_SECRET_BUFFER];
        char name[CLIENT_NAME_BUFFER];
        EXPECT_EQ(clients.lookup_client(0x0a000001, secret, name), 0);
        EXPECT_EQ(clients.lookup_client(0x0a000005, secret, name), 0);
        EXPECT_STREQ(secret, "five"); // the first line for the address
        EXPECT_EQ(clients.lookup_client(0x7f000001, secret, name), 0);
        for (uint32_t skipped : {0x0a000002u, 0x0a000003u, 0x0a000004u})
            EXPECT_EQ(clients.lookup_client(skipped, secret, name), -1) << std::hex << skipped;
    }
    reset_settings("orvand");
}

} // namespace
