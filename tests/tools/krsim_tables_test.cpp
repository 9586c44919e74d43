// krsim's location and user tables: the paged listing as the device sends it, read back by libkr's
// readers, the location commands, and the profile checks.
#include "kr/connect.h"
#include "kr/error.h"
#include "kr/message.h"
#include "kr/session.h"
#include "kr/tables.h"
#include "kr_fixture.h"
#include "krsim_process.h"
#include "loopback.h"
#include "process.h"
#include "temp_dir.h"
#include "wait_until.h"

#include <gtest/gtest.h>
#include <memory>
#include <nlohmann/json.hpp>
#include <string>
#include <vector>

namespace {
// Serves location and user tables from a profile and checks them at two levels: list() compares
// the bytes of the replies page by page, while kr_read_locations and kr_read_users give the parsed
// lists. The location commands change the table inside the running krsim, and a new listing shows
// the effect. A test starts a krsim_process, calls open() and then works through the fixture's one
// session. Replies arrive in order on that connection, so a request's replies have to be read
// before the next request is sent.
constexpr const char *PASSWORD = "table-pass-7";
constexpr int REPLY_WAIT_MS = 5000;

kr_timing client_timing()
{
    kr_timing timing;
    timing.reply_wait_ms = REPLY_WAIT_MS;
    timing.connect_tries = 1;
    timing.connect_pause_ms = 1;
    return timing;
}

// krsim with a profile on a loopback address of its own.
class krsim_process {
  public:
    // Both files are written before the start, as krsim gets only their paths. Any JSON value will
    // do as the profile; krsim itself judges it.
    krsim_process(const temp_dir &dir, uint32_t addr, const nlohmann::json &profile) : addr_(addr)
    {
        std::vector<std::string> args = {"--address",       dotted(addr),
                                         "--password-file", dir.write("password", std::string(PASSWORD) + "\n"),
                                         "--profile",       dir.write("profile.json", profile.dump())};
        process_ = start_krsim(args, dir.path());
    }
    bool wait_for_output(const std::string &text)
    {
        // A krsim that has ended writes nothing more: the wait stops then.
        wait_until([&] { return process_->out().find(text) != std::string::npos || !process_->running(); },
                   std::chrono::seconds(10));
        // A second look at the output, so that text written between the last check and krsim's end
        // is found, and a timeout gives false.
        return process_->out().find(text) != std::string::npos;
    }
    std::string host() const { return dotted(addr_); }

  private:
    uint32_t addr_;
    std::unique_ptr<child_process> process_;
};

// A page of 2 is smaller than the three entries of each table, so a full listing needs two pages.
// The first location is an object with its fields set, the second a reply line written out, and
// the third has only a name and shows the defaults. The order is deliberately not alphabetical,
// which lets the tests tell the table's order from the order of libkr's lists.
const nlohmann::json PROFILE = nlohmann::json::parse(R"({
  "page_size": 2,
  "location_chap": true,
  "locations": [
    {"name": "west", "lo_02": "10.1.0.1", "lo_03": "255.255.0.0", "lo_04": -4, "lo_05": 5, "lo_06": 6,
     "lo_07": 7, "lo_08": 8, "lo_09": "nine and more", "lo_10": 10, "lo_11": 4294967295, "lo_12": "twelve",
     "lo_13": "", "lo_14": "w14", "lo_15": "fifteen", "part_1": "p1", "part_2": "p2", "part_3": "p3",
     "part_4": "p4", "lo_17": 256, "lo_18": 18, "lo_19": "w19", "lo_20": "w20"},
    "east 10.2.0.1 255.255.0.0 1 1 10 0 32 \"0 555\" 0 0 \"\" \"\" ppp \"east side\" \"\" 0 0 b e",
    {"name": "lab"}
  ],
  "users": ["zed USER \"Zed\" 1 0 dial 8 \"pool\" 0 30 0", "amy IPBACK 10.3.0.9 4", "kit IPIN 10.0.0.7"]
})");

// Table replies are texts with their zero byte.
std::vector<std::string> texts(std::vector<std::string> lines)
{
    // The zero byte is part of the payload's length, and std::string compares it like any other
    // character. Without it the expected lines would be one byte shorter than the replies.
    for (std::string &line : lines)
        line.push_back('\0');
    return lines;
}

class krsim_tables_test : public ::testing::Test {
  protected:
    krsim_tables_test() : timing_(client_timing()) { empty_batch(); }

    void open(krsim_process &dev)
    {
        // Set before kr_open, which makes the login. A failed ASSERT_EQ leaves only this function
        // and not the test that called it.
        session_->options = KR_PLAIN_LOGIN;
        ASSERT_EQ(kr_open(dev.host().c_str(), PASSWORD, session_.get()), 0) << kr_strerror();
    }
    // Sends a listing request and reads count replies, each as its payload bytes.
    std::vector<std::string> list(const std::string &request, size_t count)
    {
        std::vector<std::string> out;
        // The + 1 sends the zero byte that ends the request.
        if (kr_send_msg(session_.get(), KR_MSG_TABLE, request.c_str(), request.size() + 1) != 0)
            return out;
        // count must match the replies that are due: a number too low leaves replies behind for
        // the next request to read, and one too high waits until the reply wait runs out. On a
        // failure the lines so far are returned, and the caller's comparison shows the gap.
        for (size_t i = 0; i < count; ++i) {
            kr_message *m = kr_session_msgbuf(session_.get());
            if (kr_read_msg(session_.get(), m) != 0)
                break;
            EXPECT_EQ(m->type, KR_MSG_TABLE);
            // Taken by pointer and length, not as a C string, so zero bytes stay in. The copy is
            // needed because the message buffer belongs to the session and is used again.
            out.emplace_back(reinterpret_cast<const char *>(m->payload), m->length);
        }
        return out;
    }
    // 0 when the device accepts the command. A refusal gives -1, and so does a failed send; the
    // accepted commands further on in a test show that the connection still stands.
    int command(const std::string &text)
    {
        if (kr_command(session_.get(), text.c_str()) != 0)
            return -1;
        return kr_wait(session_.get(), 1);
    }
    std::vector<std::string> location_names()
    {
        std::vector<std::string> out;
        kr_location *list = kr_read_locations(session_.get());
        // The names are copied out before the list is freed. A null list, from an empty table or a
        // failed read, gives an empty vector.
        for (kr_location *l = list; l != nullptr; l = l->next)
            out.push_back(l->name);
        kr_free_locations(list);
        return out;
    }

    temp_dir dir_;
    uint32_t addr_ = unique_loopback_addr();
    // Declared before session_, so the override is in place when the session is built and is taken
    // back only after the session is gone.
    timing_override timing_;
    kr::session_owner session_;
};

TEST_F(krsim_tables_test, pages_as_the_device_sends_them)
{
    krsim_process dev(dir_, addr_, PROFILE);
    open(dev);
    // Three replies: a header, whose 3 is the number of locations, and the two entries of the
    // first page. lo_11 and lo_17 are sent in hexadecimal, 4294967295 as ffffffff and 256 as 100.
    // The four parts share one text, with & after the first and the byte 0x02 after the others. An
    // \x escape in C++ takes in each hexadecimal digit that follows, so a part beginning with a
    // digit or a to f would need the literal split.
    EXPECT_EQ(list("location", 3), texts({
                                       "location 3 2",
                                       "west 10.1.0.1 255.255.0.0 -4 5 6 7 8 \"nine and more\" 10 ffffffff \"twelve\" "
                                       "\"\" w14 \"fifteen\" \"1\x02p1&p2\x02p3\x02p4\x02\" 100 18 w19 w20",
                                       PROFILE["locations"][1].get<std::string>(),
                                   }));
    // A request with a number starts at that entry, counted from 0, and gets no header. This entry
    // has only a name: missing words are sent as -, missing texts as "" and missing numbers as 0.
    EXPECT_EQ(list("location 2", 1), texts({"lab - - 0 0 0 0 0 \"\" 0 0 \"\" \"\" - \"\" \"\" 0 0 - -"}));
    // A page may start anywhere: from entry 1 it holds entries 1 and 2, not just the rest of the
    // first page.
    EXPECT_EQ(list("location 1", 2), texts({PROFILE["locations"][1].get<std::string>(),
                                            "lab - - 0 0 0 0 0 \"\" 0 0 \"\" \"\" - \"\" \"\" 0 0 - -"}));
    EXPECT_EQ(list("passwd", 3),
              texts({"passwd 3 2", PROFILE["users"][0].get<std::string>(), PROFILE["users"][1].get<std::string>()}));
    // Nothing to list: a refusal, and the connection goes on.
    for (const char *request : {"location 3", "location x", "location -1", "location ", "bogus", "passwd 99"}) {
        // "location 3" is one past the last entry, number 2. The others have no usable number, a
        // number far too high or a table that does not exist.
        SCOPED_TRACE(request);
        std::vector<std::string> reply = list(request, 1);
        // Must be an ASSERT: with no reply, reply[0] below would read past the end of the vector.
        ASSERT_EQ(reply.size(), 1u);
        EXPECT_EQ(reply[0], "f") << "a refusal";
    }
    EXPECT_GE(session_->fd, 0);
}

TEST_F(krsim_tables_test, libkr_reads_what_the_profile_holds)
{
    krsim_process dev(dir_, addr_, PROFILE);
    open(dev);
    kr_location *locations = kr_read_locations(session_.get());
    ASSERT_NE(locations, nullptr) << kr_strerror();
    // libkr's list is in order of name: east, lab, west, although the table begins with west. That
    // lab is there shows that the second page was read too.
    const kr_location *west = locations->next->next;
    EXPECT_STREQ(locations->name, "east");
    EXPECT_STREQ(locations->next->name, "lab");
    ASSERT_NE(west, nullptr);
    EXPECT_STREQ(west->name, "west");
    EXPECT_EQ(west->lo_04, -4);
    // Sent as ffffffff, which fills all 32 bits and is -1 in a signed field.
    EXPECT_EQ(west->lo_11, -1);
    EXPECT_EQ(west->lo_17, 0x100);
    EXPECT_STREQ(west->lo_09, "nine and more");
    EXPECT_STREQ(west->part_1, "p1");
    EXPECT_STREQ(west->part_2, "p2");
    EXPECT_STREQ(west->part_3, "p3");
    EXPECT_STREQ(west->part_4, "p4");
    EXPECT_STREQ(west->lo_20, "w20");
    EXPECT_EQ(west->next, nullptr);
    // Frees the whole list, so west, which points into it, must not be used from here on.
    kr_free_locations(locations);

    kr_user *users = kr_read_users(session_.get());
    ASSERT_NE(users, nullptr) << kr_strerror();
    ASSERT_NE(users->next, nullptr);
    ASSERT_NE(users->next->next, nullptr);
    EXPECT_STREQ(users->name, "amy");
    EXPECT_EQ(users->user_kind, KR_USER_IPBACK);
    EXPECT_STREQ(users->password_mask, "****");
    EXPECT_STREQ(users->next->name, "kit");
    EXPECT_STREQ(users->next->ipin_03, "10.0.0.7");
    EXPECT_STREQ(users->next->next->name, "zed");
    // The 30 near the end of zed's line comes back multiplied by 60.
    EXPECT_EQ(users->next->next->ipin_13, 1800);
    kr_free_users(users);
}

TEST_F(krsim_tables_test, location_commands_change_the_table)
{
    // A copy, because PROFILE is const and shared by the tests while location_chap changes with
    // each pass.
    nlohmann::json profile = PROFILE;
    for (bool chap : {true, false}) {
        SCOPED_TRACE(chap ? "CHAP accepted" : "CHAP refused");
        profile["location_chap"] = chap;
        temp_dir dir;
        krsim_process dev(dir, unique_loopback_addr(), profile);
        // The session outlives the krsim of each pass, so the old connection is closed before the
        // session is opened to the new device.
        kr_close(session_.get());
        open(dev);
        EXPECT_EQ(command("add loc __xy__"), 0);
        EXPECT_EQ(command("add loc __xy__"), -1) << "a location of that name exists";
        EXPECT_EQ(command("add loc west"), -1);
        EXPECT_EQ(command("add loc " + std::string(16, 'n')), -1) << "longer than a location name";
        EXPECT_EQ(command("add loc two words"), -1);
        // The refused additions have left nothing behind. "__xy__" comes first because the
        // underscore sorts before the small letters.
        EXPECT_EQ(location_names(), (std::vector<std::string>{"__xy__", "east", "lab", "west"}));
        // Only "chap on" depends on location_chap; "chap off" is accepted in both passes.
        EXPECT_EQ(command("set loc __xy__ chap on"), chap ? 0 : -1);
        EXPECT_EQ(command("set loc __xy__ chap off"), 0);
        EXPECT_EQ(command("set loc __xy__ colour blue"), -1);
        EXPECT_EQ(command("set loc nowhere chap on"), -1);
        EXPECT_EQ(command("del loc __xy__"), 0);
        EXPECT_EQ(command("del loc __xy__"), -1);
        // An entry from the profile can be deleted just like one added by command.
        EXPECT_EQ(command("del loc east"), 0);
        EXPECT_EQ(location_names(), (std::vector<std::string>{"lab", "west"}));
        EXPECT_EQ(command("show version"), 0) << "other commands are accepted as before";
        EXPECT_TRUE(dev.wait_for_output("command \"add loc __xy__\": refused (location exists)"));
    }
}

TEST_F(krsim_tables_test, an_empty_profile_has_empty_tables)
{
    // object() is written to the file as {}, an empty profile; a json value left at its default
    // would be written as null.
    krsim_process dev(dir_, addr_, nlohmann::json::object());
    open(dev);
    // The header is the only reply, so count is 1 here.
    EXPECT_EQ(list("location", 1), texts({"location 0 0"}));
    EXPECT_EQ(list("passwd", 1), texts({"passwd 0 0"}));
    EXPECT_EQ(command("set loc any chap on"), -1);
}

TEST_F(krsim_tables_test, a_profile_the_device_cannot_serve_is_refused_at_start)
{
    struct bad_profile {
        const char *json;
        const char *message;
    } cases[] = {
        {R"({"page_size": -1})", "\"page_size\" is not a number"},
        {R"({"page_size": "2"})", "\"page_size\" is not a number"},
        {R"({"location_chap": 1})", "\"location_chap\" is not true or false"},
        {R"({"locations": "west"})", "\"locations\" is not an array"},
        {R"({"locations": [7]})", "\"locations\" entry 1 is neither a reply line nor an object"},
        {R"({"users": [{"name": "x"}]})", "\"users\" entry 1 is not a reply line"},
        {R"({"locations": [{"lo_02": "x"}]})", "a location needs a \"name\""},
        {R"({"locations": [{"name": "a", "lo_99": 1}]})", "\"lo_99\" is no field of a location reply"},
        {R"({"locations": [{"name": "a", "lo_06_seconds": 1}]})", "\"lo_06_seconds\" is no field"},
        {R"({"locations": [{"name": "two words"}]})", "\"name\" must be one word without blanks"},
        {R"({"locations": [{"name": "a", "lo_09": "say \"hi\""}]})", "\"lo_09\" holds a double quote"},
        {R"({"locations": [{"name": "a", "lo_04": 2147483648}]})", "\"lo_04\" is out of range"},
        {R"({"locations": [{"name": "a", "lo_04": 1.5}]})", "\"lo_04\" is not a whole number"},
        {R"({"locations": [{"name": "a", "part_1": "x&y"}]})", "\"part_1\" holds an ampersand"},
        {R"({"locations": [{"name": "a", "part_3": "\u0002"}]})", "\"part_3\" holds the byte 0x02"},
    };
    for (const bad_profile &c : cases) {
        SCOPED_TRACE(c.json);
        temp_dir dir;
        std::string profile = dir.write("profile.json", c.json);
        run_result r = run_program(bin_path("krsim"), {"--address", dotted(unique_loopback_addr()), "--password-file",
                                                       dir.write("password", "x\n"), "--profile", profile});
        EXPECT_EQ(r.status, 1);
        EXPECT_NE(r.err.find(c.message), std::string::npos) << r.err;
    }
    // A reply line longer than a reply can carry.
    temp_dir dir;
    // The inner braces make a list of one string, so this is a single user line and its length is
    // the only thing wrong with it.
    nlohmann::json long_line = {{"users", {std::string(KR_MSGBUF_PAYLOAD, 'u')}}};
    run_result r = run_program(bin_path("krsim"), {"--address", dotted(unique_loopback_addr()), "--password-file",
                                                   dir.write("password", "x\n"), "--profile",
                                                   dir.write("profile.json", long_line.dump())});
    EXPECT_EQ(r.status, 1);
    EXPECT_NE(r.err.find("longer than 2047 bytes"), std::string::npos) << r.err;
}

} // namespace
