// The loop closed: the real daemon downloads a filter into krsim, krsim keeps it in its device
// profile, and krctl filters reads it back from krsim; every rule text equals the filter file's
// line as the numeric formatter writes it. Also krctl filters' readable forms.
#include "config_dir.h"
#include "daemon_process.h"
#include "kr/rules.h"
#include "krsim_process.h"
#include "loopback.h"
#include "process.h"
#include "temp_dir.h"

#include <gtest/gtest.h>
#include <iostream>
#include <memory>
#include <nlohmann/json.hpp>
#include <sstream>
#include <string>
#include <sys/wait.h>
#include <vector>

namespace {
// Checks that filter rules survive a trip through a device: rule text enters a krsim profile,
// written there by a test or downloaded from the daemon, and krctl reads it back over loopback.
// The fixture owns a temporary directory, a password file and one krsim, so a test starts the
// device first and then runs krctl against its address. Results are judged by exit status,
// standard output and standard error, and JSON is compared with its key order. The download test
// instead builds its own daemon and runs krsim twice, with both runs sharing one address and one
// profile file.
const std::string SECRET = "loop-Secr3t";
constexpr const char *PASSWORD = "device-pw-1";
// Bounds the one krsim run that has to end by itself, the download.
constexpr auto KRSIM_WAIT = std::chrono::seconds(90);

// A process that did not exit normally, for instance one ended by a signal, gives -1, so it cannot
// pass for exit status 0.
int exit_status(int wait_status) { return WIFEXITED(wait_status) ? WEXITSTATUS(wait_status) : -1; }

// krsim as a device on addr with a profile file it may write back.
class krsim_device {
  public:
    // The profile comes as a path, not as text, so a test can hand over a file that an earlier
    // krsim run has changed. The caller keeps dir alive while the device runs, because the
    // password file lies in it.
    krsim_device(const temp_dir &dir, uint32_t addr, const std::string &profile_path,
                 std::vector<std::string> extra = {})
        : addr_(addr)
    {
        std::vector<std::string> args = {"--address",       dotted(addr),
                                         "--password-file", dir.write("device-password", std::string(PASSWORD) + "\n"),
                                         "--profile",       profile_path};
        args.insert(args.end(), extra.begin(), extra.end());
        process_ = start_krsim(args, dir.path());
    }
    std::string host() const { return dotted(addr_); }
    std::string out() const { return process_->out(); }

  private:
    uint32_t addr_;
    std::unique_ptr<child_process> process_;
};

// Field order is part of what the tests compare. ordered_json keeps keys in the order they were
// parsed, while plain nlohmann::json sorts them and would hide a reordering.
std::vector<std::string> keys_of(const nlohmann::ordered_json &object)
{
    std::vector<std::string> keys;
    for (const auto &item : object.items())
        keys.push_back(item.key());
    return keys;
}

// The file's rule lines as the numeric formatter writes them.
std::vector<std::string> numeric_lines(const std::string &file)
{
    std::vector<std::string> out;
    std::istringstream in(file);
    std::string line;
    while (std::getline(in, line)) {
        // Only an empty line or a '#' in the first column is skipped; a line of blanks would reach
        // the parser. OFFICE has 15 lines, one of them a comment and one empty, which leaves 13
        // rules.
        if (line.empty() || line[0] == '#')
            continue;
        kr_ip_rule rule;
        char msg[256], text[512];
        // EXPECT and not ASSERT: a failing ASSERT does a bare return, which does not compile in a
        // function that returns a value. After a failure the loop goes on to the next line.
        EXPECT_EQ(kr_parse_ip_rule(&rule, line.c_str(), 1, msg, sizeof msg), 0) << msg;
        kr_format_ip_rule(text, sizeof text, &rule, 1);
        out.push_back(text);
    }
    return out;
}

run_result krctl(const std::vector<std::string> &args) { return run_program(bin_path("krctl"), args); }

// Thirteen rules: more than the device puts in three messages of four.
const char *const OFFICE = "# office access\n"
                           "permit 192.168.10.0/24 0.0.0.0/0 tcp dst eq smtp\n"
                           "permit 192.168.10.0/24 0.0.0.0/0 tcp dst eq 80\n"
                           "permit 192.168.10.0/24 0.0.0.0/0 tcp dst eq 443\n"
                           "\n"
                           "permit 192.168.10.0/24 0.0.0.0/0 udp dst eq 53\n"
                           "permit 0.0.0.0/0 192.168.10.0/24 tcp established\n"
                           "permit 10.1.2.3/32 192.168.1.0/24 tcp src lt 1024 dst gt 80 estab\n"
                           "permit =office 0.0.0.0/0 udp log\n"
                           "deny 0.0.0.0/0 10.1.1.1/32 icmp type 8\n"
                           "permit icmp\n"
                           "DENY 172.16.0.0/12 0.0.0.0/0 udp dst lt 1024 notify\n"
                           "pe 0.0.0.0/0 0.0.0.0/0 tc ds eq 22 lo\n"
                           "permit 10.0.0.0/8 =servers tcp\n"
                           "deny 0.0.0.0/0 0.0.0.0/0 log\n";

// device_ stays null until start() has run, so filters() must come after start() or
// start_with_ipx_and_sap().
class krctl_filters_test : public ::testing::Test {
  protected:
    krctl_filters_test() : password_(dir_.write("pw", std::string(PASSWORD) + "\n")) {}
    void start(const std::string &profile_json, std::vector<std::string> extra = {})
    {
        device_ = std::make_unique<krsim_device>(dir_, unique_loopback_addr(), dir_.write("profile.json", profile_json),
                                                 extra);
    }
    run_result filters(std::vector<std::string> extra)
    {
        // Extra arguments follow the host, so filters({"-n", "web"}) ends in the host, "-n" and
        // "web". This relies on krctl taking options after the host, and a bare word there is the
        // filter's name.
        std::vector<std::string> args = {"filters", "--plain", "--password-file", password_, device_->host()};
        args.insert(args.end(), extra.begin(), extra.end());
        return krctl(args);
    }
    void start_with_ipx_and_sap()
    {
        // The novell list mixes an IPX and a SAP rule without labels, so their kind has to come
        // from the rule's own words. web stands before novell here, although krctl lists novell
        // first.
        start(R"({"bigfilt": false, "filters": {
            "web": ["permit 0.0.0.0/0 192.0.2.80/32 tcp dst eq 80", "deny 0.0.0.0/0 0.0.0.0/0 log"],
            "novell": ["permit srcnet 0000C0A8 dstsocket eq 0451", "permit service 4 server FS1 socket eq 0451"]}})");
    }

    // Declaration order matters: the constructor writes the password file through dir_, so dir_
    // has to be built first, and device_ is destroyed before the directory its process uses.
    temp_dir dir_;
    std::string password_;
    std::unique_ptr<krsim_device> device_;
};

TEST_F(krctl_filters_test, DownloadedFilterReadsBackAsTheFileWritesIt)
{
    config_dir config;
    temp_dir dir;
    uint32_t addr = unique_loopback_addr();
    // The client entry must carry the same address and secret that krsim is given below. Both
    // configuration files are written before the daemon starts on them.
    config.write_clients(dotted(addr) + "\t" + SECRET + "\n");
    config.write_filter("office", OFFICE);
    // A device that puts four rules in a message and lists two filters a page.
    std::string profile = dir.write("profile.json", R"({"rules_per_message": 4, "page_size": 2,
        "filters": {"aaa": ["permit 10.9.0.0/16 0.0.0.0/0 tcp dst eq 25"], "zzz": []}})");
    daemon_process daemon(config);
    {
        // This run downloads the filter and stores it in the profile file. Waiting for its exit
        // means the file is finished before the second krsim reads it, and the block destroys this
        // process object before the same address is used again.
        child_process sim("krsim",
                          {"--daemon", "127.0.0.1:" + std::to_string(daemon.port()), "--load", "office", "--address",
                           dotted(addr), "--secret-file", dir.write("secret", SECRET + "\n"), "--profile", profile},
                          dir.path());
        int status = sim.wait(KRSIM_WAIT);
        ASSERT_EQ(exit_status(status), 0) << sim.out() << sim.err() << daemon.log();
    }
    krsim_device device(dir, addr, profile);
    run_result r = krctl({"filters", "--json", "--plain", "--password-file",
                          dir.write("pw", std::string(PASSWORD) + "\n"), device.host()});
    ASSERT_EQ(r.status, 0) << r.err;
    nlohmann::ordered_json document = nlohmann::ordered_json::parse(r.out);
    ASSERT_TRUE(document.is_array());
    // Two filters were in the profile and the download adds a third. Name order puts office at
    // index 1, between aaa and zzz, and with two filters a page the listing has to go on to a
    // second page to reach zzz.
    ASSERT_EQ(document.size(), 3u) << r.out;
    const nlohmann::ordered_json &office = document[1];
    EXPECT_EQ(office["name"], "office");
    EXPECT_EQ(keys_of(office), (std::vector<std::string>{"name", "ip_count", "ipx_count", "sap_count", "ip_rules",
                                                         "ipx_rules", "sap_rules"}));
    std::vector<std::string> texts;
    for (const auto &rule : office["ip_rules"]) {
        EXPECT_EQ(keys_of(rule), (std::vector<std::string>{"number", "flags", "src", "src_bits", "dst", "dst_bits",
                                                           "protocol", "src_port", "dst_port", "text"}));
        texts.push_back(rule["text"]);
    }
    // Comparing whole vectors checks the number of rules and their order as well as each text.
    EXPECT_EQ(texts, numeric_lines(OFFICE));
    EXPECT_EQ(office["ip_count"], 13);
    // Rule numbers start at 1, so index 12 holds rule 13.
    EXPECT_EQ(office["ip_rules"][12]["number"], 13);
    EXPECT_EQ(document[0]["name"], "aaa");
    EXPECT_EQ(document[2]["name"], "zzz");
    // A filter without rules still has its array, so a reader of the JSON need not test for a
    // missing key.
    EXPECT_EQ(document[2]["ip_rules"], nlohmann::ordered_json::array());
    // The office filter came in four messages: index 1 continued from rules 4, 8 and 12.
    for (const char *request : {"\"bigfilt 1 4\"", "\"bigfilt 1 8\"", "\"bigfilt 1 12\"", "\"bigfilt 2 0\""})
        EXPECT_NE(device.out().find(request), std::string::npos) << request << "\n" << device.out();
}

TEST_F(krctl_filters_test, EachFilterWithItsIpIpxAndSapRules)
{
    start_with_ipx_and_sap();
    run_result r = filters({"-n"});
    EXPECT_EQ(r.status, 0) << r.err;
    EXPECT_EQ(r.out, "filter novell: 0 IP, 1 IPX, 1 SAP rules\n"
                     "  permit srcnet 0000C0A8 dstsocket eq 0451\n"
                     "  permit service 4 server FS1 socket eq 0451\n"
                     "\n"
                     "filter web: 2 IP, 0 IPX, 0 SAP rules\n"
                     "  permit 0.0.0.0/0 192.0.2.80/32 tcp dst eq 80\n"
                     "  deny      log\n");
}

TEST_F(krctl_filters_test, WithoutNumericPortsAreShownByServiceName)
{
    start_with_ipx_and_sap();
    run_result r = filters({"web"});
    EXPECT_EQ(r.status, 0) << r.err;
    // This is the rule that -n prints as "eq 80".
    EXPECT_NE(r.out.find(" tcp dst eq http\n"), std::string::npos) << r.out;
}

TEST_F(krctl_filters_test, OneFilterByNameIsItsRulesAlone)
{
    start_with_ipx_and_sap();
    struct row {
        std::vector<std::string> args;
        int status;
        std::string out;
    };
    // With a name given, the heading and the indent are gone. An unknown name gives status 1 and
    // leaves standard output empty, with the reason on standard error.
    const row rows[] = {
        {{"-n", "web"}, 0, "permit 0.0.0.0/0 192.0.2.80/32 tcp dst eq 80\ndeny      log\n"},
        {{"--numeric", "web"}, 0, "permit 0.0.0.0/0 192.0.2.80/32 tcp dst eq 80\ndeny      log\n"},
        {{"-n", "nothing"}, 1, ""},
    };
    for (const auto &x : rows) {
        SCOPED_TRACE(x.args.back());
        run_result r = filters(x.args);
        EXPECT_EQ(r.status, x.status) << r.err;
        EXPECT_EQ(r.out, x.out);
        if (x.status != 0) {
            EXPECT_NE(r.err.find("no filter named nothing"), std::string::npos) << r.err;
        }
    }
}

TEST_F(krctl_filters_test, JsonCarriesIpxAndSapRecordsWithTheirText)
{
    start_with_ipx_and_sap();
    run_result r = filters({"--json", "novell"});
    ASSERT_EQ(r.status, 0) << r.err;
    nlohmann::ordered_json document = nlohmann::ordered_json::parse(r.out);
    ASSERT_EQ(document.size(), 1u);
    const auto &ipx = document[0]["ipx_rules"];
    ASSERT_EQ(ipx.size(), 1u);
    EXPECT_EQ(keys_of(ipx[0]), (std::vector<std::string>{"number", "flags", "src_net", "src_host", "src_socket",
                                                         "dst_net", "dst_host", "dst_socket", "text"}));
    // Rule text writes sockets in hexadecimal without a prefix, so "0451" is 0x451, or 1105 in
    // decimal. JSON carries the number, while the text keeps its four digits.
    EXPECT_EQ(ipx[0]["dst_socket"], 0x451);
    EXPECT_EQ(ipx[0]["text"], "permit srcnet 0000C0A8 dstsocket eq 0451");
    const auto &sap = document[0]["sap_rules"];
    ASSERT_EQ(sap.size(), 1u);
    EXPECT_EQ(keys_of(sap[0]),
              (std::vector<std::string>{"number", "flags", "server", "service", "network", "host", "socket", "text"}));
    EXPECT_EQ(sap[0]["server"], "FS1");
    EXPECT_EQ(sap[0]["text"], "permit service 4 server FS1 socket eq 0451");
}

TEST_F(krctl_filters_test, NoFiltersIsAnEmptyListAndAFailureIsNot)
{
    start("{}");
    // A device without filters is a success with "[]" or with no text at all, so only the exit
    // status tells a caller of the text form that a run failed.
    run_result r = filters({"--json"});
    EXPECT_EQ(r.status, 0) << r.err;
    EXPECT_EQ(nlohmann::json::parse(r.out), nlohmann::json::array());
    r = filters({});
    EXPECT_EQ(r.status, 0) << r.err;
    EXPECT_EQ(r.out, "");
    r = krctl({"filters", "--plain", "--password-file", dir_.write("wrong", "wrong\n"), device_->host()});
    EXPECT_EQ(r.status, 1);
    EXPECT_NE(r.err.find("login failed"), std::string::npos) << r.err;
}
TEST_F(krctl_filters_test, AFilterTableCutShortIsAFailure)
{
    // Messages: the login, "bigfilt", "filters"; then the device closes before "ipxfilt".
    start(R"({"bigfilt": false, "filters": {"web": ["permit"]}})", {"--close-after", "3"});
    run_result r = filters({"--json"});
    EXPECT_EQ(r.status, 1) << r.out;
    // The IP rules had already arrived when the device closed, yet nothing is printed: a partial
    // table must not look like a complete one.
    EXPECT_EQ(r.out, "");
    EXPECT_NE(r.err.find("cannot read the IPX and SAP rules"), std::string::npos) << r.err;
}
} // namespace
