// krctl locations and krctl users end to end: the real krctl against a real krsim that serves the
// example device profile.
#include "krsim_process.h"
#include "loopback.h"
#include "process.h"
#include "temp_dir.h"

#include <algorithm>
#include <gtest/gtest.h>
#include <memory>
#include <nlohmann/json.hpp>
#include <sstream>
#include <string>
#include <vector>

namespace {
// krsim gets this in its device-password file and krctl in the file from password_file(). The
// tests also search krctl's standard output for it.
constexpr const char *PASSWORD = "example-device-pw";

// The order counts as well as the names: keys_of() returns the keys as printed and the vectors are
// compared element by element, so a field that is moved, added or renamed fails the test.
const std::vector<std::string> LOCATION_KEYS = {"name",   "lo_02",         "lo_03",  "lo_04", "lo_05", "lo_17",
                                                "lo_06",  "lo_06_seconds", "lo_07",  "lo_08", "lo_10", "lo_11",
                                                "lo_12",  "lo_13",         "lo_14",  "lo_09", "lo_15", "part_1",
                                                "part_2", "part_3",        "part_4", "lo_19", "lo_20", "lo_18"};
// Compared in order, like LOCATION_KEYS.
const std::vector<std::string> USER_KEYS = {"name",    "password_mask", "user_kind", "ipin_03", "ipin_04",
                                            "ipin_05", "ipin_12",       "ipin_06",   "ipin_07", "user_03",
                                            "user_04", "user_05",       "ipback_03", "user_06", "ipin_09",
                                            "ipin_10", "ipin_11",       "ipin_13",   "ipin_14", "user_spare"};

std::string example_profile() { return read_file(std::string(ORVAND_SOURCE_DIR) + "/examples/krsim/profile.json"); }

// krsim on a loopback address of its own, with a copy of the profile (krsim may write it back).
class krsim_process {
  public:
    // Both files are written into dir before krsim starts, since their paths go on its command
    // line. The extra arguments come last, after the fixed ones.
    krsim_process(const temp_dir &dir, const std::string &profile, std::vector<std::string> extra = {})
        : addr_(unique_loopback_addr())
    {
        std::vector<std::string> args = {"--address",       dotted(addr_),
                                         "--password-file", dir.write("device-password", std::string(PASSWORD) + "\n"),
                                         "--profile",       dir.write("profile.json", profile)};
        args.insert(args.end(), extra.begin(), extra.end());
        process_ = start_krsim(args, dir.path());
    }
    // Serves as krctl's HOST argument and as the host expected in its error messages.
    std::string host() const { return dotted(addr_); }

  private:
    // Set before the constructor body runs, which needs it for --address.
    uint32_t addr_;
    std::unique_ptr<child_process> process_;
};

// GoogleTest builds a new fixture for each test, so each has its own temp_dir. A krsim_process
// declared in a test body is destroyed before dir_, so the directory outlives it.
class krctl_tables_test : public ::testing::Test {
  protected:
    // The input answers the password prompt when no --password-file is given; the empty default
    // leaves the prompt without an answer.
    run_result krctl(const std::vector<std::string> &args, const std::string &input = "")
    {
        return run_program(bin_path("krctl"), args, input);
    }
    // The file name differs from krsim's "device-password", so a test can hand krctl a wrong
    // password without changing the one the device expects.
    std::string password_file(const std::string &password = PASSWORD)
    {
        return dir_.write("password", password + "\n");
    }

    temp_dir dir_;
};

// Takes ordered_json because it keeps the keys in document order; plain nlohmann::json would sort
// them and hide a wrong order.
std::vector<std::string> keys_of(const nlohmann::ordered_json &object)
{
    std::vector<std::string> keys;
    for (const auto &item : object.items())
        keys.push_back(item.key());
    return keys;
}

// The entry of the array whose "name" is name; null when there is none.
const nlohmann::ordered_json *find_named(const nlohmann::ordered_json &array, const std::string &name)
{
    // Each entry must have a "name", as operator[] on a const object does not add a missing key.
    // The pointer returned refers into array and is good only while array lives unchanged.
    for (const auto &entry : array) {
        if (entry["name"] == name)
            return &entry;
    }
    return nullptr;
}

// Without a space find() gives npos and the whole line is returned: "alice 2" and "alice" both
// give "alice".
std::string first_word(const std::string &line) { return line.substr(0, line.find(' ')); }

TEST_F(krctl_tables_test, locations_json_prints_the_profiles_locations_with_the_record_field_names)
{
    const nlohmann::json profile = nlohmann::json::parse(example_profile());
    ASSERT_GE(profile["locations"].size(), 3u);
    krsim_process dev(dir_, example_profile());
    run_result r = krctl({"locations", "--json", "--password-file", password_file(), dev.host()});
    ASSERT_EQ(r.status, 0) << r.err;
    EXPECT_EQ(r.err, "");
    nlohmann::ordered_json shown = nlohmann::ordered_json::parse(r.out);
    ASSERT_TRUE(shown.is_array());
    ASSERT_EQ(shown.size(), profile["locations"].size());

    std::vector<std::string> expected_names, shown_names;
    // A profile location is either a line of text starting with the name or an object with a
    // "name" field.
    for (const auto &location : profile["locations"])
        expected_names.push_back(location.is_string() ? first_word(location.get<std::string>())
                                                      : location["name"].get<std::string>());
    // Only the expected names are sorted. The shown ones stay as krctl printed them, so the
    // comparison below also proves that its output is in name order.
    std::sort(expected_names.begin(), expected_names.end());
    for (const auto &entry : shown) {
        EXPECT_EQ(keys_of(entry), LOCATION_KEYS);
        shown_names.push_back(entry["name"]);
    }
    EXPECT_EQ(shown_names, expected_names);

    // Each field the profile gives comes back under its own name; the session knows no
    // capabilities, so times are taken as minutes.
    for (const auto &location : profile["locations"]) {
        // Locations given as text have no named fields to compare; their names and keys were
        // checked above.
        if (!location.is_object())
            continue;
        const nlohmann::ordered_json *entry = find_named(shown, location["name"]);
        ASSERT_NE(entry, nullptr) << location["name"];
        // The shown value is converted to plain json first, so that both sides have the same type
        // and the order of keys inside a value does not matter.
        for (const auto &field : location.items())
            EXPECT_EQ(nlohmann::json((*entry)[field.key()]), field.value()) << location["name"] << " " << field.key();
        // A lo_06 of 5 must give 300 seconds; a location without lo_06 counts as 0 and must give
        // 0.
        EXPECT_EQ((*entry)["lo_06_seconds"], location.value("lo_06", 0) * 60) << location["name"];
    }
}

TEST_F(krctl_tables_test, users_json_and_the_readable_tables)
{
    const nlohmann::json profile = nlohmann::json::parse(example_profile());
    krsim_process dev(dir_, example_profile());
    run_result r = krctl({"users", "--json", "--password-file", password_file(), dev.host()});
    ASSERT_EQ(r.status, 0) << r.err;
    nlohmann::ordered_json users = nlohmann::ordered_json::parse(r.out);
    ASSERT_EQ(users.size(), profile["users"].size());
    std::vector<std::string> names, expected;
    for (const auto &line : profile["users"])
        expected.push_back(first_word(line.get<std::string>()));
    std::sort(expected.begin(), expected.end());
    for (const auto &user : users) {
        EXPECT_EQ(keys_of(user), USER_KEYS);
        names.push_back(user["name"]);
        // npos means that no character other than an asterisk was found; an empty mask passes too.
        EXPECT_EQ(user["password_mask"].get<std::string>().find_first_not_of('*'), std::string::npos);
    }
    EXPECT_EQ(names, expected);
    const nlohmann::ordered_json *alice = find_named(users, "alice");
    ASSERT_NE(alice, nullptr);
    EXPECT_EQ((*alice)["user_kind"], 2);
    EXPECT_EQ((*alice)["password_mask"], "********");

    // The readable forms: a header of field names, then one line per entry in name order.
    for (const char *table : {"locations", "users"}) {
        SCOPED_TRACE(table);
        r = krctl({table, "--plain", "--password-file", password_file(), dev.host()});
        ASSERT_EQ(r.status, 0) << r.err;
        std::istringstream lines(r.out);
        std::string line;
        std::vector<std::string> firsts;
        while (std::getline(lines, line))
            firsts.push_back(first_word(line));
        // Stops here on empty output, because front() and begin() + 1 below need at least one
        // line.
        ASSERT_FALSE(firsts.empty());
        EXPECT_EQ(firsts.front(), "name");
        // The header is left out of the check: "name" would sort after an entry such as "alice".
        EXPECT_TRUE(std::is_sorted(firsts.begin() + 1, firsts.end()));
        const size_t entries = std::string(table) == "users" ? profile["users"].size() : profile["locations"].size();
        EXPECT_EQ(firsts.size(), entries + 1);
    }
}

TEST_F(krctl_tables_test, without_a_password_file_the_password_is_asked_for_on_standard_error)
{
    krsim_process dev(dir_, example_profile());
    run_result r = krctl({"locations", "--json", dev.host()}, std::string(PASSWORD) + "\n");
    ASSERT_EQ(r.status, 0) << r.err;
    EXPECT_EQ(r.err, "Password: \n");
    // parse() takes the whole of standard output and throws on other text around the document,
    // such as a prompt.
    EXPECT_TRUE(nlohmann::json::parse(r.out).is_array()) << "standard output holds the document alone";
    EXPECT_EQ(r.out.find(PASSWORD), std::string::npos);

    r = krctl({"locations", "--json", dev.host()}, "not-it\n");
    EXPECT_EQ(r.status, 1);
    EXPECT_EQ(r.err, "Password: \nkrctl: " + dev.host() + ": login failed: Request Denied\n");
}

TEST_F(krctl_tables_test, empty_tables_are_no_failure)
{
    // A profile with neither "locations" nor "users" must give an empty array, not an error.
    krsim_process dev(dir_, "{}");
    for (const char *table : {"locations", "users"}) {
        run_result r = krctl({table, "--json", "--password-file", password_file(), dev.host()});
        EXPECT_EQ(r.status, 0) << r.err;
        EXPECT_EQ(nlohmann::json::parse(r.out), nlohmann::json::array()) << table;
    }
}

TEST_F(krctl_tables_test, failures_and_usage_errors)
{
    krsim_process dev(dir_, example_profile());
    // A refused login ends with status 1; the usage and password input errors below end with 2.
    run_result r = krctl({"locations", "--json", "--password-file", password_file("wrong"), dev.host()});
    EXPECT_EQ(r.status, 1);
    EXPECT_EQ(r.err, "krctl: " + dev.host() + ": login failed: Request Denied\n");
    EXPECT_EQ(r.out, "");

    // No input follows the prompt, so the error comes on the same line as "Password: ".
    r = krctl({"users", dev.host()});
    EXPECT_EQ(r.status, 2) << "no password to log in with";
    EXPECT_EQ(r.err, "Password: krctl: no password given\n");
    r = krctl({"users", "--password-file", dir_.file("missing"), dev.host()});
    EXPECT_EQ(r.status, 2);
    EXPECT_NE(r.err.find("cannot read password file"), std::string::npos) << r.err;
    r = krctl({"users", "--password-file", password_file()});
    EXPECT_EQ(r.status, 2) << "no HOST";
    r = krctl({"locations", "--password-file", password_file(), dev.host(), "extra"});
    EXPECT_EQ(r.status, 2);
}

TEST_F(krctl_tables_test, a_device_that_closes_between_pages_is_a_failure)
{
    // The plain login and the first page; the example's page size asks for more.
    krsim_process dev(dir_, example_profile(), {"--close-after", "2"});
    run_result r = krctl({"locations", "--json", "--plain", "--password-file", password_file(), dev.host()});
    EXPECT_EQ(r.status, 1);
    // The first page was read, yet none of it may be printed: a script must not take a partial
    // table for the whole.
    EXPECT_EQ(r.out, "");
    // Only the start of the message is fixed; the reason after the last colon may vary.
    EXPECT_NE(r.err.find("krctl: " + dev.host() + ": cannot read the locations: "), std::string::npos) << r.err;
}

} // namespace
