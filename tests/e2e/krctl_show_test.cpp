// krctl show and krctl ports against krsim serving the example profile: both real programs, over
// loopback.
#include "krsim_process.h"
#include "loopback.h"
#include "process.h"
#include "temp_dir.h"

#include <gtest/gtest.h>
#include <memory>
#include <nlohmann/json.hpp>

namespace {

// Compares what krctl prints about a whole device with the values in the example profile, in the
// text form and in JSON. SetUp() starts a krsim on a private copy of that profile for each test,
// and krctl() adds the password file and the host to the arguments a test gives. Text output is
// searched line by line through line_of(), while JSON is parsed with its key order kept, so a
// field that moves is noticed. One test restarts krsim on the same address with an altered
// profile.
constexpr const char *PASSWORD = "show-me-42";
const std::string EXAMPLE_PROFILE = std::string(ORVAND_SOURCE_DIR) + "/examples/krsim/profile.json";

class krctl_show_test : public ::testing::Test {
  protected:
    void SetUp() override
    {
        password_ = dir_.write("password", std::string(PASSWORD) + "\n");
        // A copy: krsim saves its profile after a filter-sync, and the example stays as it is.
        profile_ = dir_.write("profile.json", read_file(EXAMPLE_PROFILE));
        krsim_ = start_krsim({"--address", host(), "--password-file", password_, "--profile", profile_}, dir_.path());
    }

    std::string host() const { return dotted(addr_); }
    run_result krctl(std::vector<std::string> args)
    {
        // The password option goes in right after the subcommand and the host goes last, so
        // {"show", "--json"} becomes show, --password-file, the file, --json, host. args must hold
        // at least the subcommand.
        args.insert(args.begin() + 1, {"--password-file", password_});
        args.push_back(host());
        return run_program(bin_path("krctl"), args);
    }

    // dir_ comes first and krsim_ last, so the process object is destroyed before the directory
    // that holds its files.
    temp_dir dir_;
    uint32_t addr_ = unique_loopback_addr();
    std::string password_, profile_;
    std::unique_ptr<child_process> krsim_;
};

// The line of the text output that begins with the word, or empty.
std::string line_of(const std::string &out, const std::string &first_word)
{
    // The leading newline and the trailing space make the word match whole and only at the start
    // of a line, so the very first line is never found. Searching from the end picks the last such
    // line. In "a\nS0 x\n" the newline is at 1 and the next at 6, which gives the four characters
    // "S0 x".
    size_t at = out.rfind("\n" + first_word + " ", std::string::npos);
    if (at == std::string::npos)
        return "";
    size_t end = out.find('\n', at + 1);
    // If the last line has no newline, end is npos and the huge count is cut by substr to the rest
    // of the text.
    return out.substr(at + 1, end - at - 1);
}

TEST_F(krctl_show_test, ShowPrintsSettingsInterfacesCapabilitiesAndPorts)
{
    run_result r = krctl({"show"});
    ASSERT_EQ(r.status, 0) << r.err;
    EXPECT_EQ(r.err, "");
    const std::string &out = r.out;
    // Global settings, field by field.
    EXPECT_EQ(out.rfind("Global settings\n", 0), 0u) << out;
    EXPECT_EQ(line_of(out, "version"), "version         7.2.1R");
    EXPECT_EQ(line_of(out, "gs_13"), "gs_13           North gateway, rack 4");
    EXPECT_EQ(line_of(out, "port_count"), "port_count      5");
    // Both interfaces.
    EXPECT_NE(out.find("\nEthernet interfaces: 2\n"), std::string::npos) << out;
    EXPECT_NE(line_of(out, "192.0.2.10").find("office LAN"), std::string::npos) << out;
    EXPECT_NE(line_of(out, "10.20.30.1").find("ether1"), std::string::npos) << out;
    // The newest generation: every bit the readers set, B02 (no reader sets it) and B05 (no port
    // reports field 73) excepted.
    EXPECT_NE(out.find("\nCapabilities: 0x001fffdb\n"
                       "KR_CAP_B00 KR_CAP_B01 KR_CAP_B03 KR_CAP_B04 KR_CAP_B06 KR_CAP_B07 KR_CAP_B08 KR_CAP_B09 "
                       "KR_CAP_B10 KR_CAP_B11 KR_CAP_B12 KR_CAP_B13 KR_CAP_B14 KR_CAP_B15 KR_CAP_B16 KR_CAP_B17 "
                       "KR_CAP_B18 KR_CAP_B19 KR_CAP_B20\n"),
              std::string::npos)
        << out;
    // The port table: kinds from the replies and, for P0 without field 71, from the name.
    EXPECT_NE(out.find("\nPorts: 5\nname  kind  pt_07"), std::string::npos) << out;
    // The lengths cut each row right after the columns under test: "S0    0x10  Dialup   D" is 22
    // characters. S2 and P0 share kind 0x20, so the column after it is what tells them apart.
    EXPECT_EQ(line_of(out, "S0").substr(0, 22), "S0    0x10  Dialup   D");
    EXPECT_EQ(line_of(out, "S2").substr(0, 20), "S2    0x20  Device  ");
    EXPECT_EQ(line_of(out, "W1").substr(0, 20), "W1    0x40  Netwrk  ");
    EXPECT_EQ(line_of(out, "P0").substr(0, 20), "P0    0x20  Printer ");
    EXPECT_NE(line_of(out, "S0").find("$hostname login: "), std::string::npos);
}

TEST_F(krctl_show_test, ShowJsonKeysAreTheRecordFieldsInOrder)
{
    run_result r = krctl({"show", "--json"});
    ASSERT_EQ(r.status, 0) << r.err;
    nlohmann::ordered_json doc = nlohmann::ordered_json::parse(r.out);
    std::vector<std::string> top;
    for (const auto &[key, value] : doc.items())
        top.push_back(key);
    EXPECT_EQ(top, (std::vector<std::string>{"session", "capabilities"}));

    const auto &session = doc["session"];
    std::vector<std::string> keys;
    for (const auto &[key, value] : session.items())
        keys.push_back(key);
    const std::vector<std::string> expected = {
        "gs_03",       "gs_09",          "gs_10",         "gs_11",  "gs_07", "version", "gs_19", "gs_12", "gs_13",
        "gs_14",       "port_count",     "port_capacity", "gs_15",  "gs_16", "gs_17",   "gs_02", "gs_04", "gs_18",
        "gs_26",       "gs_27",          "gs_05",         "gs_20",  "gs_21", "gs_24",   "gs_25", "ports", "ethers",
        "ether_count", "gs_31",          "gs_32",         "gs_22",  "gs_23", "gs_34",   "gs_35", "gs_36", "gs_37",
        "gs_38",       "gs_39",          "gs_40",         "gs_41",  "gs_44", "gs_42",   "gs_43", "gs_33", "gs_29",
        "gs_30",       "gs29_or_kind80", "caps",          "options"};
    // Comparing the full list catches a key that is added, dropped or moved.
    EXPECT_EQ(keys, expected);
    EXPECT_EQ(session["version"], "7.2.1R");
    // 65537 does not fit in 16 bits; a field cut to that width would give 1.
    EXPECT_EQ(session["gs_14"], 65537);
    // Bits 0 to 20 make 0x1fffff; without bit 2 (0x4) and bit 5 (0x20) that is 0x1fffdb. 19 bits
    // remain, which is the number of capability names expected below.
    EXPECT_EQ(session["caps"], 0x1fffdb);
    ASSERT_EQ(session["ethers"].size(), 2u);
    EXPECT_EQ(session["ethers"][1]["name"], "ether1");
    ASSERT_EQ(session["ports"].size(), 5u);
    EXPECT_EQ(session["ports"][3]["name"], "W1");
    EXPECT_EQ(session["ports"][3]["pt_45_hex"], "0A280001");
    EXPECT_EQ(doc["capabilities"].size(), 19u);
    EXPECT_EQ(doc["capabilities"][0], "KR_CAP_B00");
}

TEST_F(krctl_show_test, JsonEscapesTheControlsATerminalActsOn)
{
    // A device whose version text holds DEL, CSI, NEL and a right-to-left override.
    std::string profile = read_file(profile_);
    const std::string version = "\"version\": \"7.2.1R\"";
    // If the example's version text changes, the test stops here instead of calling replace with
    // npos, which would throw.
    ASSERT_NE(profile.find(version), std::string::npos);
    // The doubled backslashes write JSON escapes into the profile, so krsim decodes the control
    // characters itself when it reads the file.
    profile.replace(profile.find(version), version.size(), "\"version\": \"7\\u007f.2\\u009b31m.1\\u0085R\\u202eX\"");
    // The old krsim goes first: the new one needs the same address, and it has to start after the
    // changed profile is on disk.
    krsim_.reset();
    dir_.write("profile.json", profile);
    krsim_ = std::make_unique<child_process>(
        "krsim", std::vector<std::string>{"--address", host(), "--password-file", password_, "--profile", profile_},
        dir_.path());
    const std::string ready = "krsim: listening on " + host();
    // Waits up to 1000 times 10 ms, about ten seconds, for the listening line, and stops early if
    // krsim has ended. Connecting sooner could fail just because the device is not ready.
    for (int i = 0; i < 1000 && krsim_->out().find(ready) == std::string::npos && krsim_->running(); ++i)
        std::this_thread::sleep_for(std::chrono::milliseconds(10));
    ASSERT_NE(krsim_->out().find(ready), std::string::npos) << krsim_->err();

    run_result r = krctl({"show", "--json"});
    ASSERT_EQ(r.status, 0) << r.err;
    for (const std::string &raw :
         {std::string("\x7f"), std::string("\xc2\x9b"), std::string("\xc2\x85"), std::string("\xe2\x80\xae")})
        EXPECT_EQ(r.out.find(raw), std::string::npos) << "raw control in the output";
    EXPECT_NE(r.out.find("7\\u007f.2\\u009b31m.1\\u0085R\\u202eX"), std::string::npos) << r.out.substr(0, 2000);
    // Still JSON, with the device's text as it was.
    nlohmann::ordered_json doc = nlohmann::ordered_json::parse(r.out);
    // The literal is split after \x9b because a hexadecimal escape takes every hex digit that
    // follows and would swallow the "31".
    EXPECT_EQ(doc["session"]["version"], "7\x7f.2\xc2\x9b"
                                         "31m.1\xc2\x85R\xe2\x80\xaeX");
}

TEST_F(krctl_show_test, PortsGivesEveryFieldOfEveryPort)
{
    run_result r = krctl({"ports", "--json"});
    ASSERT_EQ(r.status, 0) << r.err;
    nlohmann::ordered_json ports = nlohmann::ordered_json::parse(r.out);
    ASSERT_EQ(ports.size(), 5u);
    std::vector<std::string> keys;
    for (const auto &[key, value] : ports[0].items())
        keys.push_back(key);
    // The entry's 90 fields, from the name to the last of group c.
    ASSERT_EQ(keys.size(), 90u);
    EXPECT_EQ(keys.front(), "name");
    EXPECT_EQ(std::vector<std::string>(keys.begin() + 1, keys.begin() + 6),
              (std::vector<std::string>{"pt_07", "pt_26", "pt_27", "pt_28", "pt_29"}));
    EXPECT_EQ(keys[46], "kind");
    EXPECT_EQ(keys[47], "pt_17");
    EXPECT_EQ(keys.back(), "pt_77");
    EXPECT_EQ(ports[1]["pt_38_kind"], 2);
    EXPECT_EQ(ports[1]["pt_38_port"], 2323);
    EXPECT_EQ(ports[4]["name"], "P0");

    // The text form: one row per field, one column per port.
    r = krctl({"ports"});
    ASSERT_EQ(r.status, 0) << r.err;
    // rfind from position 0 can only match at the start, so this means that the output begins with
    // "field".
    EXPECT_EQ(r.out.rfind("field", 0), 0u) << r.out;
    EXPECT_NE(r.out.find("\nname         S0 "), std::string::npos) << r.out;
    EXPECT_NE(line_of(r.out, "pt_38_port").find("2323"), std::string::npos) << r.out;
}

TEST_F(krctl_show_test, PlainLoginAndRefusedLogin)
{
    run_result r = krctl({"show", "--plain"});
    EXPECT_EQ(r.status, 0) << r.err;
    // The device's own log confirms the login. The count is the length of "show-me-42", so it
    // changes with PASSWORD.
    EXPECT_NE(krsim_->out().find("login, password of 10 characters: accepted"), std::string::npos) << krsim_->out();

    std::string wrong = dir_.write("wrong", "not-the-password\n");
    // Runs the program directly because the fixture's krctl() would insert the right password. The
    // whole of standard error is compared, so the failure must be one line that names the host.
    r = run_program(bin_path("krctl"), {"show", "--password-file", wrong, host()});
    EXPECT_EQ(r.status, 1);
    EXPECT_EQ(r.out, "");
    EXPECT_EQ(r.err, "krctl: " + host() + ": login failed: Request Denied\n");
}

} // namespace
