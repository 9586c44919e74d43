#include "config_dir.h"
#include "daemon_process.h"
#include "info_exchange.h"
#include "loopback.h"
#include "proc_watch.h"
#include "process.h"
#include "temp_dir.h"
#include "udp_peer.h"
#include "wait_until.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <csignal>
#include <filesystem>
#include <fstream>
#include <pwd.h>
#include <regex>
#include <string>
#include <sys/stat.h>
#include <sys/wait.h>
#include <thread>
#include <unistd.h>
#include <vector>

namespace {

// The startup log test spells this text out again with its dots escaped for a regex, so a new
// version has to be changed in both places.
const std::string banner = "Tessaly Vantrel 1.0.1 1997/3/18";

std::string program() { return bin_path("orvand"); }

std::string usage_line()
{
    return "Usage: " + program() +
           " [-d <filter_dir>] [-h] [-l <log_file>] [-m <address:port>] [-p <udp_port>]"
           " [-q <max outstanding requests>] [-s] [-t <seconds>] [-v] [-w] [-x]\n";
}

// A datagram that claims more bytes than it has: its message shows that the daemon got this far.
bytes claiming(uint16_t claimed, size_t size = 24)
{
    // The claimed length goes into bytes 2 and 3, high byte first: 300 is 0x012c, stored as 0x01
    // and 0x2c. Size must be at least 4, as these bytes are written without a check.
    bytes out(size, 0);
    out[0] = 20;
    out[2] = static_cast<uint8_t>(claimed >> 8);
    out[3] = static_cast<uint8_t>(claimed);
    return out;
}

std::string claimed_message(const udp_peer &peer, int claimed, int found)
{
    return "filterrecv: request from client " + dotted(peer.addr()) + " claimed length " + std::to_string(claimed) +
           ", only " + std::to_string(found) + " bytes found\n";
}

// A quiet configuration: an empty clients file, so that the cache refresh has nothing to say
// after its first turn.
struct quiet_config : config_dir {
    quiet_config() { write_clients(""); }
};

TEST(startup_test, bad_command_lines_print_the_usage_line)
{
    // Covers an operand, options without their argument, a lone dash and an unknown letter. In the
    // last case -h stands before -v, so the usage line wins over the version.
    const std::vector<std::vector<std::string>> cases = {
        {"-h"}, {"filters"}, {"-d"}, {"-x", "-p"}, {"-"}, {"-z"}, {"-s", "-h", "-v"},
    };
    for (const auto &args : cases) {
        run_result r = run_program("orvand", args);
        EXPECT_EQ(r.status, 255) << args.back();
        EXPECT_EQ(r.err, usage_line()) << args.back();
        EXPECT_EQ(r.out, "");
    }
}

TEST(startup_test, version_stops_the_scan)
{
    // What follows -v is never judged: neither the unknown -z nor the -d without its argument
    // brings up the usage line.
    for (const auto &args : std::vector<std::vector<std::string>>{{"-v"}, {"-v", "-z"}, {"-x", "-v", "-d"}}) {
        run_result r = run_program("orvand", args);
        EXPECT_EQ(r.status, 255);
        EXPECT_EQ(r.err, program() + ": " + banner + " \n");
        EXPECT_EQ(r.out, "");
    }
}

TEST(startup_test, logs_version_and_port_and_ends_on_sigterm)
{
    quiet_config config;
    daemon_process orvand(config);
    ASSERT_TRUE(orvand.wait_for_log("using udp port " + std::to_string(orvand.port()) + " for Vantrel\n"));
    const std::string log = orvand.log();
    // Matches a stamp such as "Tue Mar 18 10:20:30 1997: [123] ". The day is two characters wide,
    // so a single digit has a blank before it.
    const std::string prefix =
        "[A-Z][a-z]{2} [A-Z][a-z]{2} [ 1-3][0-9] [0-9:]{8} [0-9]{4}: \\[" + std::to_string(orvand.pid()) + "\\] ";
    EXPECT_TRUE(std::regex_search(
        log, std::regex("^" + prefix + std::regex_replace(program(), std::regex("[.]"), "\\.") +
                        ": Tessaly Vantrel 1\\.0\\.1 1997/3/18 \n" + prefix + "using udp port [0-9]+ for Vantrel\n")))
        << log;

    // SIGHUP only wakes the loop up.
    orvand.process().signal(SIGHUP);
    udp_peer peer(unique_loopback_addr());
    peer.send_to(orvand.port(), claiming(300));
    EXPECT_TRUE(orvand.wait_for_log(claimed_message(peer, 300, 24)));
    EXPECT_TRUE(orvand.process().running());

    // The daemon has to catch the signal and exit by itself with status 1; a process killed by the
    // signal would fail WIFEXITED.
    int status = orvand.stop();
    ASSERT_TRUE(WIFEXITED(status)) << status;
    EXPECT_EQ(WEXITSTATUS(status), 1);
    EXPECT_EQ(orvand.process().err(), program() + ": exit on signal (15)\n");
}

TEST(startup_test, other_ending_signals_name_their_number)
{
    quiet_config config;
    for (int sig : {SIGINT, SIGQUIT}) {
        daemon_process orvand(config);
        orvand.process().signal(sig);
        int status = orvand.process().wait();
        ASSERT_TRUE(WIFEXITED(status)) << sig;
        EXPECT_EQ(WEXITSTATUS(status), 1);
        EXPECT_EQ(orvand.process().err(), program() + ": exit on signal (" + std::to_string(sig) + ")\n");
    }
}

TEST(startup_test, short_and_empty_datagrams_are_ignored_silently)
{
    quiet_config config;
    daemon_process orvand(config);
    udp_peer peer(unique_loopback_addr());
    // The 301 probe marks the start of the stretch under test and the 302 probe its end. Once the
    // second is logged, the two datagrams sent between them have had their turn, so silence about
    // them can be asserted without a fixed sleep.
    peer.send_to(orvand.port(), claiming(301));
    ASSERT_TRUE(orvand.wait_for_log(claimed_message(peer, 301, 24)));
    const std::string before = orvand.log();

    peer.send_to(orvand.port(), bytes{});
    // Claims exactly the 19 bytes it has, so the complaint about a wrong claimed length does not
    // apply to it.
    bytes nineteen = claiming(19, 19);
    peer.send_to(orvand.port(), nineteen);
    peer.send_to(orvand.port(), claiming(302));
    ASSERT_TRUE(orvand.wait_for_log(claimed_message(peer, 302, 24)));
    const std::string after = orvand.log();
    // The earlier log must be an unchanged prefix of the later one, or the substr below would not
    // yield just the added text.
    ASSERT_EQ(after.compare(0, before.size(), before), 0);
    const std::string added = after.substr(before.size());
    // The match covers the whole added text and its start cannot cross a newline, so one extra
    // line from either ignored datagram fails it.
    EXPECT_TRUE(std::regex_match(
        added, std::regex("[^\n]*\\] " + std::regex_replace(claimed_message(peer, 302, 24), std::regex("[.]"), "\\."))))
        << added;
}

TEST(startup_test, long_datagrams_are_cut_to_4096_bytes)
{
    quiet_config config;
    daemon_process orvand(config);
    udp_peer peer(unique_loopback_addr());
    peer.send_to(orvand.port(), claiming(5000, 5000));
    EXPECT_TRUE(orvand.wait_for_log(claimed_message(peer, 5000, 4096)));
}

TEST(startup_test, debug_mode_traces_received_attributes)
{
    quiet_config config;
    daemon_process orvand(config);
    udp_peer peer(unique_loopback_addr());
    info_request_fields spec;
    spec.id = 42;
    spec.filter_names = {"office"};
    spec.ip_address = 0xc0000201;
    bytes request = build_request(spec);
    peer.send_to(orvand.port(), request);
    char host[16];
    snprintf(host, sizeof host, "%x", peer.addr());
    EXPECT_TRUE(orvand.wait_for_log("filterrecv: Request from host " + std::string(host) +
                                    " code=20, id=42, length=" + std::to_string(request.size()) + "\n"));
    EXPECT_TRUE(orvand.wait_for_log("] Filter-Name = \"office\"\n"));
    EXPECT_TRUE(orvand.wait_for_log("] IP-Address = 192.0.2.1\n"));
}

TEST(startup_test, unopenable_log_file_complains_once_and_keeps_serving)
{
    quiet_config config;
    const std::string missing = config.file("no-such-dir/orvand.log");
    uint16_t port = free_udp_port();
    child_process orvand("orvand", {"-x", "-l", missing, "-p", std::to_string(port), "-d", config.path()},
                         config.path());
    const std::string complaint =
        program() + ": could not open " + missing +
        " for logging: No such file or directory; log lines are lost until it can be opened\n";
    auto complaints = [&] {
        std::string err = orvand.err();
        int found = 0;
        for (size_t at = err.find(complaint); at != std::string::npos; at = err.find(complaint, at + 1))
            ++found;
        return found;
    };
    ASSERT_TRUE(wait_until([&] { return complaints() >= 1; }, std::chrono::seconds(5))) << orvand.err();
    // The version line, the port line, the messages of a datagram and of the stop: one complaint.
    udp_peer peer(unique_loopback_addr());
    peer.send_to(port, claiming(300));
    peer.send_to(port, claiming(300));
    EXPECT_TRUE(orvand.running());
    EXPECT_FALSE(std::filesystem::exists(missing));
    orvand.signal(SIGTERM);
    int status = orvand.wait();
    ASSERT_TRUE(WIFEXITED(status));
    EXPECT_EQ(WEXITSTATUS(status), 1);
    EXPECT_EQ(complaints(), 1) << orvand.err();
}

// Of descriptors 3 to 32 the daemon keeps only what it uses, whatever the parent left open there:
// its socket, the descriptor through which the main loop reads SIGHUP and SIGCHLD, the one through
// which an ending signal asks it to stop, one job socket
// per spawner and the three memory files it shares with the spawners. A spawner keeps its job
// socket, the daemon's socket, the memory files and its own signal descriptor.
std::vector<std::string> descriptors_3_to_32(int pid)
{
    std::vector<std::string> out;
    for (const auto &entry : std::filesystem::directory_iterator("/proc/" + std::to_string(pid) + "/fd")) {
        int fd = std::stoi(entry.path().filename().string());
        std::error_code closed_meanwhile;
        const std::filesystem::path target = std::filesystem::read_symlink(entry.path(), closed_meanwhile);
        if (fd > 2 && fd <= 32 && !closed_meanwhile) {
            std::string shown = target.string();
            // What a descriptor is, without the numbers of the socket's inode.
            if (shown.rfind("socket:", 0) == 0)
                shown = "socket";
            out.push_back(shown);
        }
    }
    std::sort(out.begin(), out.end());
    return out;
}

TEST(startup_test, keeps_only_the_standard_descriptors_the_socket_and_the_signal_descriptor)
{
    quiet_config config;
    daemon_process orvand(config);
    if (!descriptors_visible(orvand.pid()))
        GTEST_SKIP() << DESCRIPTORS_HIDDEN;
    // While the first turn builds the client cache, the clients file and the cache being built are
    // open too, and a log line opens the log for a moment: look once the build is logged, and give
    // the log's descriptor its moment to close. One kept open stays and fails the test.
    ASSERT_TRUE(orvand.wait_for_log("updated client cache with 0 clients")) << orvand.log();
    const std::vector<int> spawners = spawners_of(orvand.pid());
    ASSERT_FALSE(spawners.empty());
    std::vector<std::string> want = {"/memfd:orvand-host-names (deleted)", "/memfd:orvand-list-errors (deleted)",
                                     "/memfd:orvand-metrics (deleted)", "anon_inode:[eventfd]",
                                     "anon_inode:[signalfd]"};
    want.insert(want.end(), spawners.size() + 1, "socket");
    std::sort(want.begin(), want.end());
    std::vector<std::string> got;
    wait_until([&] { return (got = descriptors_3_to_32(orvand.pid())) == want; }, std::chrono::seconds(10));
    EXPECT_EQ(got, want);

    // The spawner's: the job socket, the daemon's socket, the same memory files, its signalfd.
    std::vector<std::string> spawner_wants = {"/memfd:orvand-host-names (deleted)",
                                              "/memfd:orvand-list-errors (deleted)",
                                              "/memfd:orvand-metrics (deleted)",
                                              "anon_inode:[signalfd]",
                                              "socket",
                                              "socket"};
    for (int spawner : spawners)
        EXPECT_EQ(descriptors_3_to_32(spawner), spawner_wants);
}

// True while the process exists and has not ended (a zombie has ended).
bool alive(pid_t pid)
{
    // The state letter stands two places after the parenthesis that closes the command name, as in
    // "12 (name) S 1". The search runs from the end because the name may itself contain a
    // parenthesis. Text without one counts as ended.
    std::string stat = read_file("/proc/" + std::to_string(pid) + "/stat");
    size_t close = stat.rfind(')');
    return close != std::string::npos && close + 2 < stat.size() && stat[close + 2] != 'Z';
}

// Without -x the daemon forks: the parent ends with 0 and the child serves on.
TEST(startup_test, detaches_into_the_background)
{
    quiet_config config;
    const std::string log = config.log_path();
    uint16_t port = free_udp_port();
    run_result r = run_program("orvand", {"-l", log, "-p", std::to_string(port), "-d", config.path()});
    EXPECT_EQ(r.status, 0);
    udp_peer peer(unique_loopback_addr());
    pid_t daemon = -1;
    // Each try sends a request again: the daemon may not have been listening for the last one.
    wait_until(
        [&] {
            peer.send_to(port, claiming(300));
            std::smatch found;
            const std::string text = read_file(log);
            // The process started here has already ended, so the pid of the one that serves is
            // taken from its own log line.
            if (std::regex_search(text, found, std::regex("\\[([0-9]+)\\] filterrecv: request from client")))
                daemon = std::stoi(found[1]);
            return daemon > 0;
        },
        std::chrono::seconds(5));
    ASSERT_GT(daemon, 0) << read_file(log);
    // Ends the daemon even when a later check fails. It must come after the check that the pid is
    // positive, since kill with -1 signals every process the caller may reach.
    struct ender {
        pid_t pid;
        ~ender() { kill(pid, SIGKILL); }
    } end_it{daemon};
    // Only the debug flag makes debug lines; the file is the only destination.
    EXPECT_EQ(read_file(log).find("using udp port"), std::string::npos);
    EXPECT_EQ(kill(daemon, SIGTERM), 0);
    // The daemon is not a direct child of the test and cannot be waited for, so its end is polled
    // through /proc.
    EXPECT_TRUE(wait_until([&] { return !alive(daemon); }, std::chrono::seconds(5)))
        << "the background daemon did not end";
}

// Started as root, the daemon runs as the owner of its directory: the uid of another user, root
// kept for a directory of root's.
const std::string SECRET = "St4rt-s3cret";

// The directory and everything in it given to the user, as its owner would have it.
void give_to(const std::string &dir, uid_t uid, gid_t gid)
{
    ASSERT_EQ(lchown(dir.c_str(), uid, gid), 0);
    for (const auto &entry : std::filesystem::recursive_directory_iterator(dir))
        ASSERT_EQ(lchown(entry.path().c_str(), uid, gid), 0) << entry.path();
}

// The value of a line of /proc/PID/status ("Uid", "Gid", "Groups"), tabs and all.
std::string status_of(int pid, const std::string &key)
{
    std::ifstream status("/proc/" + std::to_string(pid) + "/status");
    for (std::string line; std::getline(status, line);)
        if (line.rfind(key + ":\t", 0) == 0)
            return line.substr(key.size() + 2);
    return "";
}

// A list question answered with an accept signed with the client's secret.
::testing::AssertionResult answers(const daemon_process &orvand, const udp_peer &peer)
{
    info_request_fields question;
    question.id = 5;
    question.auth = random_authenticator();
    question.filter_names = {"staff"};
    question.ip_address = (10u << 24) | 7u;
    peer.send_to(orvand.port(), build_request(question));
    return is_signed_reply(peer.receive(std::chrono::seconds(10)), CODE_INFO_ACCEPT, question.id, question.auth,
                           SECRET);
}

struct other_user {
    uid_t uid;
    gid_t gid;
};
// nobody, or nothing when this test does not run as root or there is no such user.
std::optional<other_user> nobody_for_root()
{
    const passwd *entry = getpwnam("nobody");
    if (geteuid() != 0 || entry == nullptr || entry->pw_uid == 0)
        return std::nullopt;
    return other_user{entry->pw_uid, entry->pw_gid};
}

TEST(startup_test, as_root_it_runs_as_the_owner_of_its_directory)
{
    const std::optional<other_user> nobody = nobody_for_root();
    if (!nobody)
        GTEST_SKIP() << "needs root and a user nobody";
    const struct {
        const char *owner;
        bool given; // the directory belongs to nobody
    } cases[] = {{"root", false}, {"nobody", true}};
    for (const auto &c : cases) {
        SCOPED_TRACE(c.owner);
        config_dir config;
        udp_peer peer(unique_loopback_addr());
        config.write_clients(dotted(peer.addr()) + " " + SECRET + "\n");
        config.write_list("staff", {"10.0.0.7"});
        if (c.given)
            give_to(config.path(), nobody->uid, nobody->gid);
        daemon_process orvand(config);
        EXPECT_TRUE(answers(orvand, peer));

        const std::string uid = std::to_string(c.given ? nobody->uid : 0);
        const std::string gid = std::to_string(c.given ? nobody->gid : 0);
        EXPECT_EQ(status_of(orvand.pid(), "Uid"), uid + "\t" + uid + "\t" + uid + "\t" + uid);
        EXPECT_EQ(status_of(orvand.pid(), "Gid"), gid + "\t" + gid + "\t" + gid + "\t" + gid);
        const std::string running =
            "running as user nobody (uid " + uid + "), group " + gid + ", the owner of " + config.path() + "\n";
        EXPECT_EQ(orvand.count_log(running), c.given ? 1 : 0) << orvand.log();
        EXPECT_EQ(orvand.count_log("running as "), c.given ? 1 : 0) << orvand.log();
        if (!c.given)
            continue;
        // None of root's groups is kept.
        EXPECT_EQ(status_of(orvand.pid(), "Groups").find("0 "), std::string::npos) << status_of(orvand.pid(), "Groups");
        // The cache it compiled is the user's, and the process is not dumpable: its /proc files are
        // root's, so that no other process of the user reads its memory.
        struct stat file;
        ASSERT_EQ(stat(config.file("clcache.pag").c_str(), &file), 0);
        EXPECT_EQ(file.st_uid, nobody->uid);
        ASSERT_EQ(stat(("/proc/" + std::to_string(orvand.pid()) + "/status").c_str(), &file), 0);
        EXPECT_EQ(file.st_uid, 0u);
    }
}

TEST(startup_test, a_link_where_the_log_file_goes_is_not_followed)
{
    const std::optional<other_user> nobody = nobody_for_root();
    if (!nobody)
        GTEST_SKIP() << "needs root and a user nobody";
    // A file outside the directory that anyone may write, and a link to it planted by the
    // directory's owner where the log file goes.
    temp_dir outside;
    ASSERT_EQ(chmod(outside.path().c_str(), 0755), 0);
    const std::string target = outside.write("target", "untouched\n");
    ASSERT_EQ(chmod(target.c_str(), 0666), 0);
    config_dir config;
    udp_peer peer(unique_loopback_addr());
    config.write_clients(dotted(peer.addr()) + " " + SECRET + "\n");
    config.write_list("staff", {"10.0.0.7"});
    ASSERT_EQ(symlink(target.c_str(), config.log_path().c_str()), 0);
    give_to(config.path(), nobody->uid, nobody->gid);

    daemon_process orvand(config);
    EXPECT_TRUE(answers(orvand, peer));
    // Reported at the start, before the change of user, and once more when the first line is lost.
    const std::string err = orvand.process().err();
    EXPECT_NE(err.find(program() + ": could not open " + config.log_path() + " for logging as user nobody (uid " +
                       std::to_string(nobody->uid) + "), the owner of " + config.path() +
                       ": it is a link, which is not followed; its lines will be lost\n"),
              std::string::npos)
        << err;
    EXPECT_NE(
        err.find(program() + ": could not open " + config.log_path() +
                 " for logging: it is a link, which is not followed; log lines are lost until it can be opened\n"),
        std::string::npos)
        << err;
    EXPECT_EQ(read_file(target), "untouched\n");
    struct stat link;
    ASSERT_EQ(lstat(config.log_path().c_str(), &link), 0);
    EXPECT_TRUE(S_ISLNK(link.st_mode));
    EXPECT_EQ(status_of(orvand.pid(), "Uid").substr(0, std::to_string(nobody->uid).size()),
              std::to_string(nobody->uid));
}
} // namespace
