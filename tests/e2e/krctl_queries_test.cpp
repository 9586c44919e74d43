// krctl items, text and command end to end: the real krctl against a real krsim.
#include "krsim_process.h"
#include "loopback.h"
#include "process.h"
#include "temp_dir.h"

#include <gtest/gtest.h>
#include <memory>
#include <nlohmann/json.hpp>
#include <string>
#include <vector>

namespace {
// Each test writes a device profile, starts krsim on a fresh loopback address and checks how krctl
// renders the replies as text and as JSON. The exit status is checked as well: 0 for success, 1
// when the device refuses a command or goes away, 2 when the arguments cannot be used. start()
// sets the address that krctl() then uses, so it has to come first. Extra krsim options make the
// device refuse or hang up at a known point.
constexpr const char *PASSWORD = "queries-pw";

std::string example_profile() { return read_file(std::string(ORVAND_SOURCE_DIR) + "/examples/krsim/profile.json"); }

std::vector<std::string> keys_of(const nlohmann::ordered_json &object)
{
    std::vector<std::string> keys;
    for (const auto &item : object.items())
        keys.push_back(item.key());
    return keys;
}

class krctl_queries_test : public ::testing::Test {
  protected:
    krctl_queries_test() : password_(dir_.write("pw", std::string(PASSWORD) + "\n")) {}
    // May be called again within a test. The new krsim starts on a new address before the
    // assignment drops the old one, so the two do not compete for an address, but profile.json is
    // overwritten.
    void start(const std::string &profile, std::vector<std::string> extra = {})
    {
        addr_ = unique_loopback_addr();
        std::vector<std::string> args = {"--address", dotted(addr_), "--password-file",
                                         password_,   "--profile",   dir_.write("profile.json", profile)};
        args.insert(args.end(), extra.begin(), extra.end());
        process_ = start_krsim(args, dir_.path());
    }
    // Extra arguments come after the host, which is where the command subcommand expects its
    // command lines.
    run_result krctl(const std::string &command, std::vector<std::string> extra = {})
    {
        std::vector<std::string> args = {command, "--plain", "--password-file", password_, dotted(addr_)};
        args.insert(args.end(), extra.begin(), extra.end());
        return run_program(bin_path("krctl"), args);
    }

    temp_dir dir_;
    std::string password_;
    uint32_t addr_ = 0;
    std::unique_ptr<child_process> process_;
};

TEST_F(krctl_queries_test, ItemsOfTheExampleDevice)
{
    start(example_profile());
    run_result r = krctl("items", {"--json"});
    ASSERT_EQ(r.status, 0) << r.err;
    nlohmann::ordered_json items = nlohmann::ordered_json::parse(r.out);
    ASSERT_EQ(items.size(), 3u) << r.out;
    EXPECT_EQ(keys_of(items[0]), (std::vector<std::string>{"name", "it_08", "it_10", "it_11", "it_12", "it_02", "it_03",
                                                           "it_04", "it_05", "it_06", "it_07", "it_13"}));
    EXPECT_EQ(items[0]["name"], "tty1");
    // Numeric fields are JSON numbers, also where the text form prints hexadecimal: it_12 is 31
    // here and 0x1f in the table.
    EXPECT_EQ(items[0]["it_02"], 9600);
    EXPECT_EQ(items[0]["it_03"], 1000);
    EXPECT_EQ(items[0]["it_12"], 0x1f);
    EXPECT_EQ(items[2]["name"], "modem3");

    r = krctl("items");
    ASSERT_EQ(r.status, 0) << r.err;
    EXPECT_EQ(r.out.substr(0, r.out.find('\n')),
              "name    it_08  it_10  it_11    it_12  it_02  it_03  it_04  it_05  it_06  it_07  it_13");
    EXPECT_NE(r.out.find("\ntty2    vt220  S1     dialin   0x1f   19200  2000 "), std::string::npos) << r.out;
}

TEST_F(krctl_queries_test, MoreItemsThanTheFirstArrayHolds)
{
    nlohmann::json items = nlohmann::json::array();
    // Each item is its name and one number, and that number comes back as it_02: "i7 7" gives the
    // name i7 and it_02 equal to 7. Distinct values reveal an entry that is lost, repeated or
    // moved while the list grows.
    for (int i = 0; i < 150; ++i)
        items.push_back("i" + std::to_string(i) + " " + std::to_string(i));
    start(nlohmann::json{{"items", items}}.dump());
    run_result r = krctl("items", {"--json"});
    ASSERT_EQ(r.status, 0) << r.err;
    nlohmann::json got = nlohmann::json::parse(r.out);
    ASSERT_EQ(got.size(), 150u);
    for (int i = 0; i < 150; ++i) {
        EXPECT_EQ(got[static_cast<size_t>(i)]["name"], "i" + std::to_string(i));
        EXPECT_EQ(got[static_cast<size_t>(i)]["it_02"], i);
    }
}

TEST_F(krctl_queries_test, TextIsShownWithControlBytesEscaped)
{
    start(nlohmann::json{{"texts", {{"", "Line one\n\tindented\x1b[2J\\end"}}}}.dump());
    run_result r = krctl("text");
    ASSERT_EQ(r.status, 0) << r.err;
    // Newline and tab pass through, ESC becomes \033 and a backslash is doubled, so an escape can
    // be told from the same characters sent by the device. A newline is added at the end.
    EXPECT_EQ(r.out, "Line one\n\tindented\\033[2J\\\\end\n");
    r = krctl("text", {"--json"});
    ASSERT_EQ(r.status, 0) << r.err;
    EXPECT_EQ(nlohmann::json::parse(r.out), (nlohmann::json{{"text", "Line one\n\tindented\x1b[2J\\end"}}));

    start("{}");
    r = krctl("text");
    EXPECT_EQ(r.status, 0) << r.err;
    // An empty text prints nothing, not even that final newline.
    EXPECT_EQ(r.out, "");
}

TEST_F(krctl_queries_test, CommandsReportEachStatus)
{
    start("{}", {"--refuse-sync"});
    run_result r = krctl("command", {"set filter t 1 permit", "filter-sync t", "show version"});
    // One refusal makes the whole run fail with status 1, but the commands after it are still sent
    // and reported.
    EXPECT_EQ(r.status, 1) << r.err;
    EXPECT_EQ(r.out, "set filter t 1 permit: accepted\nfilter-sync t: refused (f)\nshow version: accepted\n");

    r = krctl("command", {"--json", "show version"});
    EXPECT_EQ(r.status, 0) << r.err;
    EXPECT_EQ(nlohmann::json::parse(r.out),
              nlohmann::json::parse(R"([{"command": "show version", "status": "accepted", "reply": "s"}])"));
    // Without the "--", a command that begins with a dash would be read as an option.
    r = krctl("command", {"--", "-dash first"});
    EXPECT_EQ(r.status, 0) << r.err;
    EXPECT_EQ(r.out, "-dash first: accepted\n");
}

TEST_F(krctl_queries_test, CommandsStopWhenTheDeviceGoes)
{
    // The login is message 1, the first command message 2; then the device closes.
    start("{}", {"--close-after", "2"});
    run_result r = krctl("command", {"one", "two", "three"});
    EXPECT_EQ(r.status, 1);
    // Results already received stay on standard output, the failure names the command left without
    // a status, and "three" is not reported.
    EXPECT_EQ(r.out, "one: accepted\n");
    EXPECT_NE(r.err.find("no status for \"two\""), std::string::npos) << r.err;
}

TEST_F(krctl_queries_test, UsageErrors)
{
    start("{}");
    // The device is running and the password is right, so status 2 can only come from the
    // arguments: no command, no host, a surplus argument, and a command of 2000 characters.
    const std::vector<std::vector<std::string>> cases = {
        {"command", "--plain", "--password-file", password_, dotted(addr_)},
        {"items", "--plain", "--password-file", password_},
        {"text", "--plain", "--password-file", password_, dotted(addr_), "extra"},
        {"command", "--plain", "--password-file", password_, dotted(addr_), std::string(2000, 'c')},
    };
    for (const auto &args : cases) {
        // The argument count tells the two "command" cases apart, "command 5" and "command 6".
        SCOPED_TRACE(args.front() + " " + std::to_string(args.size()));
        run_result r = run_program(bin_path("krctl"), args);
        EXPECT_EQ(r.status, 2) << r.out << r.err;
    }
}
} // namespace
