// The filter download against a scripted access server: what goes out for each kind of line, the
// retry of a refused rule, the login tries, and the messages of every way out.
#include "download.h"

#include "addr.h"
#include "config_dir.h"
#include "kr/message.h"
#include "kr/password.h"
#include "kr/session.h"
#include "kr_fixture.h"
#include "lists.h"
#include "loopback.h"
#include "metrics.h"
#include "process.h"
#include "scoped_settings.h"
#include "scrape.h"
#include "scripted_device.h"
#include "settings.h"

#include <cstring>
#include <dirent.h>
#include <filesystem>
#include <functional>
#include <gtest/gtest.h>
#include <sys/stat.h>

namespace {
// Names both the file under filters/ and the filter in the commands, so a test that writes the
// file also fixes the text the device must see.
constexpr const char *FILTER = "office";
constexpr const char *SECRET = "s3cret-key";
// An upper bound on the wait for a reply, not a delay: a device that answers at once costs none of
// it.
constexpr int REPLY_WAIT_MS = 5000;

// With a single connect try per login, the tests that count "login to" lines see the login tries
// alone and not the connection's own repeats.
kr_timing fast_kr_timing()
{
    kr_timing timing;
    timing.reply_wait_ms = REPLY_WAIT_MS;
    timing.connect_tries = 1;
    timing.connect_pause_ms = 1;
    return timing;
}

// Counts the entries of /proc/self/fd, which include ".", ".." and the descriptor opendir itself
// holds. The result is therefore 3 too high, by the same amount in every call, and only a
// comparison of two calls means anything. Gives -1 when the directory cannot be opened.
int open_descriptors()
{
    int count = 0;
    DIR *dir = opendir("/proc/self/fd");
    if (dir == nullptr)
        return -1;
    while (readdir(dir) != nullptr)
        ++count;
    closedir(dir);
    return count;
}

// For example set_filter(2, "permit b") gives "set filter office 2 permit b".
std::string set_filter(int number, const std::string &rule)
{
    return "set filter " + std::string(FILTER) + " " + std::to_string(number) + " " + rule;
}

std::string filter_sync() { return "filter-sync " + std::string(FILTER); }

// A test first queues the device's steps with expect_login(), expect_command() and
// refuse_command(), then calls download(), then expect_script_done(). The script has to be
// complete before download(), because send_rules() returns only when the whole exchange is over.
// Expected frames are compared as text, so an unexpected number, order or repeat of a rule shows
// as a failure of the script.
class download_test : public ::testing::Test {
  protected:
    // saved_pauses_ takes its copy in the initialiser list, before the body shortens the pauses;
    // the destructor puts that copy back, so the next test starts from the former values.
    download_test() : kr_time_(fast_kr_timing()), saved_pauses_(download_timing_settings())
    {
        empty_batch();
        // A failed login is tried again in this mode; in single_process it is not, and the test
        // for that sets the mode itself.
        settings().mode = serve_mode::fork_per_request;
        download_timing_settings().first_pause_ms = 1;
        download_timing_settings().last_pause_ms = 4;

        // The zeroed record also ends the secret: strncpy below copies at most size - 1 bytes and
        // leaves the last one as it was.
        std::memset(&request_, 0, sizeof request_);
        request_.client_addr = addr_;
        request_.code = 20;
        request_.id = 7;
        // Gives the bytes 240, 227, 214 and so on. The subtraction may wrap below zero, which is
        // harmless, as the cast keeps the low 8 bits; 13 is odd, so no value repeats within 256
        // bytes.
        for (size_t i = 0; i < sizeof request_.authenticator; ++i)
            request_.authenticator[i] = static_cast<uint8_t>(0xf0 - 13 * i);
        std::strncpy(request_.secret, SECRET, sizeof request_.secret - 1);
        char password[KR_PASSWORD_LENGTH + 1];
        // The expected password comes from the same secret and authenticator that send_rules()
        // finds in the request. Changing either one in a test without deriving password_ again
        // would make the login step fail.
        kr_login_password(SECRET, request_.authenticator, password);
        password_ = password;
        // Follows addr_. A test that moves to another address and checks a log line with the
        // server's name has to set it again.
        server_name_ = addr_to_hostname(addr_);
    }

    ~download_test() override { download_timing_settings() = saved_pauses_; }

    // The device comes into being at the first call. A test that never calls this has nothing
    // listening on addr_, which is how the refused connections are made. Resetting device_ makes
    // the next call build a new one on the current addr_.
    scripted_device &device()
    {
        if (!device_)
            device_ = std::make_unique<scripted_device>(addr_);
        return *device_;
    }

    void expect_login() { device().add(device_step::expect_text(KR_MSG_LOGIN, password_).status("s")); }
    void expect_command(const std::string &text)
    {
        device().add(device_step::expect_text(KR_MSG_COMMAND, text).status("s"));
    }
    // A refusal leaves the session up: a retry arrives on the same connection, with no second
    // login in the script.
    void refuse_command(const std::string &text)
    {
        device().add(device_step::expect_text(KR_MSG_COMMAND, text).refuse());
    }

    // Writes the filter file, hands it over open, as the handler does.
    int download(const std::string &content)
    {
        config_.write_filter(FILTER, content);
        FILE *file = fopen(config_.file(std::string("filters/") + FILTER).c_str(), "r");
        if (file == nullptr)
            throw std::runtime_error("fopen filter");
        // The file now belongs to send_rules(), which closes it on success and on failure; closing
        // it here as well would be a double close.
        return send_rules(lists_, &request_, file, FILTER);
    }

    // Everything the script asked for arrived, nothing else, and the session is closed.
    void expect_script_done()
    {
        // The wait comes first, since the failures and the steps left are final only once the
        // session has ended. ASSERT_TRUE leaves this helper on failure, not the test that called
        // it.
        ASSERT_TRUE(device().wait_for_disconnect());
        EXPECT_EQ(device().failures(), std::vector<std::string>{});
        EXPECT_EQ(device().steps_left(), 0u);
    }

    // The texts in order of arrival, with the login's password first. It uses device_ directly, so
    // the device must already exist.
    std::vector<std::string> texts() const
    {
        std::vector<std::string> out;
        for (const auto &frame : device_->frames())
            out.push_back(frame.text());
        return out;
    }

    std::string log() const { return settings_.log(); }
    int count_log(const std::string &text) const { return settings_.count(text); }

    // The order of the members matters: settings_ needs the path of config_, and host_ needs
    // addr_. Destruction runs the other way, so the device is gone before the directory and the
    // settings are.
    config_dir config_;
    scoped_settings settings_{config_.path()};
    uint32_t addr_ = unique_loopback_addr();
    std::string host_ = dotted(addr_);
    std::string server_name_;
    timing_override kr_time_;
    download_timing saved_pauses_;
    request_record request_;
    std::string password_;
    std::unique_ptr<scripted_device> device_;
    kept_lists lists_; // the reserve of the filter's reopen
};

struct line_case {
    const char *name;
    std::string file;
    std::vector<std::string> rules; // what goes out after "set filter office N "
};

TEST_F(download_test, lines_become_numbered_rules)
{
    // 600 characters must go out as rule 1 with 511 of them and rule 2 with the other 89, after
    // which "end" is rule 3.
    const std::string long_line(600, 'x');
    // Here the newline is all that is left after a full piece. It must not become an empty rule or
    // use up a number, so "end" is rule 2.
    const std::string exact_line(511, 'y');
    const std::vector<line_case> cases = {
        {"comments and empty lines skipped, numbers count sent lines",
         "# the office\npermit a\n\npermit b\n#deny c\n",
         {"permit a", "permit b"}},
        {"carriage return kept", "permit a\r\npermit b\r\n", {"permit a\r", "permit b\r"}},
        {"a line of blanks is a rule", "   \n", {"   "}},
        {"blank then # is a rule", " # not a comment\n", {" # not a comment"}},
        {"last line without newline sent whole", "permit a\ndeny all log", {"permit a", "deny all log"}},
        {"a long line goes in pieces of 511",
         long_line + "\nend\n",
         {long_line.substr(0, 511), long_line.substr(511), "end"}},
        {"a line of exactly 511 and its newline", exact_line + "\nend\n", {exact_line, "end"}},
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(c.name);
        // A new device on a new address keeps the frames and steps of one case out of the next.
        // The request and the server's name have to follow the address.
        device_.reset();
        addr_ = unique_loopback_addr();
        request_.client_addr = addr_;
        server_name_ = addr_to_hostname(addr_);
        expect_login();
        for (size_t i = 0; i < c.rules.size(); ++i)
            expect_command(set_filter(static_cast<int>(i) + 1, c.rules[i]));
        expect_command(filter_sync());
        // Taken after expect_login() has created the device, so that what the device opened at its
        // creation is in both counts.
        int before = open_descriptors();
        EXPECT_EQ(download(c.file), 0);
        expect_script_done();
        // The handed-over file, the reopened one and the session are all closed.
        EXPECT_EQ(open_descriptors(), before);
        // The closing newline in the search ties the match to the end of the log line, so a longer
        // name or trailing text would not pass.
        std::string done = "filter office downloaded " + std::to_string(c.rules.size()) + " rules to " + server_name_;
        EXPECT_EQ(count_log(done + "\n"), 1) << log();
    }
}

// A CRLF file goes out as it stands; the log says so once, and shows the carriage returns escaped.
TEST_F(download_test, lines_ending_in_a_carriage_return_are_sent_as_they_stand_and_named_once)
{
    expect_login();
    expect_command(set_filter(1, "permit a"));
    expect_command(set_filter(2, "permit tcp dst eq 25\r"));
    expect_command(set_filter(3, "deny all\r"));
    expect_command(filter_sync());
    EXPECT_EQ(download("# crlf below\npermit a\npermit tcp dst eq 25\r\ndeny all\r\n"), 0);
    expect_script_done();
    EXPECT_EQ(count_log("Warning: line 3 of filter office ends in a carriage return (a file with CRLF line ends): "
                        "it is sent as it stands, the \\015 part of its last word; later lines that end so are not "
                        "named\n"),
              1)
        << log();
    EXPECT_EQ(count_log("Warning: line"), 1);
    // The device receives the raw carriage return, as the script above demands; the log holds the
    // four characters \015 in its place.
    EXPECT_EQ(count_log("set filter office 2 permit tcp dst eq 25\\015\n"), 1) << log();
    EXPECT_EQ(log().find('\r'), std::string::npos);
}

TEST_F(download_test, logs_in_with_the_one_time_password_alone)
{
    expect_login();
    expect_command(set_filter(1, "permit a"));
    expect_command(filter_sync());
    EXPECT_EQ(download("permit a\n"), 0);
    expect_script_done();
    auto frames = device().frames();
    ASSERT_EQ(frames.size(), 3u);
    // A plain login: no challenge asked for, the 16 characters and their NUL, no pad.
    EXPECT_EQ(frames[0].type, KR_MSG_LOGIN);
    // Compared byte by byte, as a comparison of texts might not show a missing NUL or added
    // padding.
    bytes expected(password_.begin(), password_.end());
    expected.push_back(0);
    EXPECT_EQ(frames[0].payload, expected);
    // password_ was built from a C string, so this also shows that no NUL cut the password short.
    EXPECT_EQ(password_.size(), KR_PASSWORD_LENGTH);
    std::string text = log();
    EXPECT_EQ(text.find(password_), std::string::npos) << "the password is in the log";
    EXPECT_NE(text.find("downloading rules in filter office to " + server_name_ + "\n"), std::string::npos) << text;
    EXPECT_NE(text.find(set_filter(1, "permit a") + "\n"), std::string::npos) << text;
    // The secret in the request is the caller's; the download leaves it alone.
    EXPECT_STREQ(request_.secret, SECRET);
}

TEST_F(download_test, comment_only_file_sends_only_the_synchronisation)
{
    expect_login();
    expect_command(filter_sync());
    EXPECT_EQ(download("# nothing yet\n\n#\n"), 0);
    expect_script_done();
    // The login and the synchronisation. With no rule to send, the filter is still synchronised,
    // and the download counts as a success with 0 rules.
    EXPECT_EQ(device().frames().size(), 2u);
    EXPECT_EQ(count_log("filter office downloaded 0 rules to " + server_name_ + "\n"), 1) << log();
}

TEST_F(download_test, rule_refused_once_is_retried_and_numbering_goes_on)
{
    expect_login();
    expect_command(set_filter(1, "permit a"));
    // The retry keeps number 2 and the next rule gets 3. Four rule commands go out, yet the log
    // reports 3 rules, since it counts rules taken and not commands sent.
    refuse_command(set_filter(2, "permit b"));
    expect_command(set_filter(2, "permit b"));
    expect_command(set_filter(3, "permit c"));
    expect_command(filter_sync());
    EXPECT_EQ(download("permit a\npermit b\npermit c\n"), 0);
    expect_script_done();
    EXPECT_EQ(count_log("will retry"), 1);
    EXPECT_EQ(count_log("command error detected at rule 2 while downloading filter office to " + server_name_ +
                        ", will retry\n"),
              1)
        << log();
    EXPECT_EQ(count_log("filter office downloaded 3 rules to " + server_name_ + "\n"), 1) << log();
}

TEST_F(download_test, rule_refused_twice_aborts_without_synchronisation)
{
    expect_login();
    expect_command(set_filter(1, "permit a"));
    refuse_command(set_filter(2, "permit b"));
    refuse_command(set_filter(2, "permit b"));
    EXPECT_EQ(download("permit a\npermit b\npermit c\n"), -1);
    expect_script_done();
    // "permit c" is not sent after the second refusal, and neither is the synchronisation, so the
    // half-sent filter is not put in force.
    EXPECT_EQ(texts(), (std::vector<std::string>{password_, set_filter(1, "permit a"), set_filter(2, "permit b"),
                                                 set_filter(2, "permit b")}));
    EXPECT_EQ(count_log("command error detected at rule 2 while retrying to download filter office to " + server_name_ +
                        ", aborting\n"),
              1)
        << log();
    EXPECT_EQ(count_log("downloaded"), 0);
}

TEST_F(download_test, device_that_goes_away_ends_the_download)
{
    expect_login();
    // The device hangs up instead of replying. The retry then runs on the dead session, so both
    // messages are logged, but only the login and the first command reach the device.
    device().add(device_step::expect_text(KR_MSG_COMMAND, set_filter(1, "permit a")).close());
    EXPECT_EQ(download("permit a\npermit b\n"), -1);
    ASSERT_TRUE(device().wait_for_disconnect());
    EXPECT_EQ(count_log("will retry"), 1) << log();
    EXPECT_EQ(count_log("aborting"), 1) << log();
    EXPECT_EQ(device().frames().size(), 2u);
}

TEST_F(download_test, refused_synchronisation_is_reported)
{
    expect_login();
    expect_command(set_filter(1, "permit a"));
    // One refusal is enough: a second synchronisation would arrive as a frame the script has no
    // step for.
    refuse_command(filter_sync());
    EXPECT_EQ(download("permit a\n"), -1);
    expect_script_done();
    EXPECT_EQ(count_log("unable to sync filter after downloading filter office to " + server_name_ + "\n"), 1) << log();
    EXPECT_EQ(count_log("downloaded"), 0);
}

TEST_F(download_test, refused_password_is_logged_once_and_not_retried)
{
    // A refusal is an answer from the server, so trying the same password again is pointless; that
    // sets it apart from a login that breaks off, which is tried again.
    device().add(device_step::expect_text(KR_MSG_LOGIN, password_).refuse());
    int before = open_descriptors();
    EXPECT_EQ(download("permit a\n"), -1);
    expect_script_done();
    EXPECT_EQ(device().connections(), 1);
    EXPECT_EQ(count_log("invalid password when connecting to " + host_ + "\n"), 1) << log();
    EXPECT_EQ(count_log("login to"), 0) << log();
    EXPECT_EQ(open_descriptors(), before);
}

TEST_F(download_test, login_that_breaks_off_is_tried_again_and_not_taken_for_a_wrong_password)
{
    // The first connection answers the login with a reply no buffer holds, which ends it; the
    // second logs in and takes the filter.
    device().add(
        device_step::expect_text(KR_MSG_LOGIN, password_).frame(KR_MSG_LOGIN, bytes(KR_MSGBUF_PAYLOAD + 1, 's')));
    // The queued steps run on across connections: these are taken by the second one, which starts
    // with a login of its own.
    expect_login();
    expect_command(set_filter(1, "permit a"));
    expect_command(filter_sync());
    EXPECT_EQ(download("permit a\n"), 0);
    expect_script_done();
    EXPECT_EQ(device().connections(), 2);
    EXPECT_EQ(count_log("login to " + host_ + " failed: " + strerror(EMSGSIZE) + "\n"), 1) << log();
    EXPECT_EQ(count_log("invalid password"), 0) << log();
}

// The fixture's fork_per_request mode allows three logins, and with one connect try for each of
// them the refusal is logged exactly three times.
TEST_F(download_test, failed_login_is_tried_three_times_in_a_worker)
{
    // Nothing listens on the address: every connection is refused.
    EXPECT_EQ(download("permit a\n"), -1);
    EXPECT_EQ(count_log("login to " + host_ + " failed: Connection refused\n"), 3) << log();
}

TEST_F(download_test, failed_login_is_not_retried_in_the_main_process)
{
    settings().mode = serve_mode::single_process;
    download_timing_settings().first_pause_ms = 60000; // a pause would show as a hung test
    EXPECT_EQ(download("permit a\n"), -1);
    EXPECT_EQ(count_log("login to " + host_ + " failed: Connection refused\n"), 1) << log();
}

TEST_F(download_test, every_way_a_download_ends_is_counted_by_its_result)
{
    // A device that never answers is given up on soon.
    kr_timing short_wait = fast_kr_timing();
    // The silent device is waited for twice, once for the rule and once for its retry, which takes
    // about 400 ms here and would take 10 s with the fixture's 5000 ms.
    short_wait.reply_wait_ms = 200;
    timing_override quick(short_wait);
    struct end_case {
        const char *result;
        std::function<void()> script; // null: no device listens
        // Rules the device accepted, not commands sent: a rule refused twice adds nothing.
        int rules_taken;
    };
    // The scripts are kept as functions because they must run after the loop has moved addr_; run
    // earlier, device() would listen on the former address. password_ stays valid, as it does not
    // depend on the address.
    const std::vector<end_case> cases = {
        {"installed",
         [this] {
             expect_login();
             expect_command(set_filter(1, "permit a"));
             expect_command(set_filter(2, "permit b"));
             expect_command(filter_sync());
         },
         2},
        {"login_refused", [this] { device().add(device_step::expect_text(KR_MSG_LOGIN, password_).refuse()); }, 0},
        {"connect_failed", nullptr, 0},
        {"rule_refused",
         [this] {
             expect_login();
             expect_command(set_filter(1, "permit a"));
             refuse_command(set_filter(2, "permit b"));
             refuse_command(set_filter(2, "permit b"));
         },
         1},
        {"sync_refused",
         [this] {
             expect_login();
             expect_command(set_filter(1, "permit a"));
             expect_command(set_filter(2, "permit b"));
             refuse_command(filter_sync());
         },
         2},
        {"connection_lost",
         [this] {
             expect_login();
             device().add(device_step::expect_text(KR_MSG_COMMAND, set_filter(1, "permit a")).close());
         },
         0},
        {"device_timeout",
         [this] {
             expect_login();
             // Steps without a reply: the command is read and left unanswered. The second one
             // takes the retry.
             device().add(device_step::expect_text(KR_MSG_COMMAND, set_filter(1, "permit a")));
             device().add(device_step::expect_text(KR_MSG_COMMAND, set_filter(1, "permit a")));
         },
         0},
    };
    for (const end_case &c : cases) {
        SCOPED_TRACE(c.result);
        // The counters outlive a download, so without this the later cases would see the sums of
        // the earlier ones.
        metrics_reset();
        // Each case on an access server of its own.
        device_.reset();
        addr_ = unique_loopback_addr();
        request_.client_addr = addr_;
        if (c.script)
            c.script();
        download("permit a\npermit b\n");
        const std::string text = metrics_text({});
        EXPECT_EQ(metric_value(text, std::string("orvand_downloads_total{result=\"") + c.result + "\"}"), 1) << log();
        // Adds up the known results. A series that is not in the text counts as 0, so a total of 1
        // shows that no second result was counted beside the expected one.
        double all = 0;
        for (const char *result :
             {"installed", "connect_failed", "login_refused", "rule_refused", "sync_refused", "device_timeout",
              "connection_lost", "filter_missing", "filter_unreadable", "rule_too_long"})
            all += metric_value(text, std::string("orvand_downloads_total{result=\"") + result + "\"}").value_or(0);
        EXPECT_EQ(all, 1) << "one download, one result";
        EXPECT_EQ(metric_value(text, "orvand_rules_sent_total"), c.rules_taken);
    }
}

TEST_F(download_test, file_that_cannot_be_reopened_stops_before_synchronisation)
{
    expect_login();
    config_.write_filter(FILTER, "permit a\n");
    std::string path = config_.file(std::string("filters/") + FILTER);
    FILE *file = fopen(path.c_str(), "r");
    ASSERT_NE(file, nullptr);
    // The open file would still be readable, but send_rules() opens the filter again by its name
    // after the login, and that name is now gone. The session ends with the login as its only
    // frame.
    std::filesystem::remove(path);
    EXPECT_EQ(send_rules(lists_, &request_, file, FILTER), -1);
    expect_script_done();
    EXPECT_EQ(device().frames().size(), 1u);
    EXPECT_EQ(count_log("send_rules: unable to read " + path + "\n"), 1) << log();
}

TEST_F(download_test, unreadable_filter_is_not_synchronised)
{
    // A regular file whose read fails: this process's memory at address 0, which is never mapped.
    // Synchronising would install nothing in place of the filter on the device.
    expect_login();
    std::string path = config_.file(std::string("filters/") + FILTER);
    // The link opens as a regular file, so the check of the file's kind lets it through and the
    // failure comes only from the read.
    std::filesystem::create_symlink("/proc/self/mem", path);
    FILE *file = open_filter_file(FILTER);
    if (file == nullptr)
        GTEST_SKIP() << "/proc/self/mem does not open here";
    EXPECT_EQ(send_rules(lists_, &request_, file, FILTER), -1);
    expect_script_done();
    EXPECT_EQ(device().frames().size(), 1u);
    EXPECT_EQ(count_log("send_rules: error reading " + path + ": Input/output error\n"), 1) << log();
}

TEST_F(download_test, filter_replaced_by_no_regular_file_is_not_read)
{
    // What took the filter's place during the login is not read: a directory, or a FIFO whose
    // open would wait for a writer for ever.
    std::string path = config_.file(std::string("filters/") + FILTER);
    // Both rounds use the same address and the same log, so the device is made anew and the log is
    // compared with its count before the call.
    for (const char *kind : {"directory", "fifo"}) {
        SCOPED_TRACE(kind);
        device_.reset();
        expect_login();
        config_.write_filter(FILTER, "permit a\n");
        FILE *file = fopen(path.c_str(), "r");
        ASSERT_NE(file, nullptr);
        // The handed-over file stays open on the old contents; only the reopen by name meets what
        // takes its place.
        std::filesystem::remove(path);
        if (std::string(kind) == "directory")
            std::filesystem::create_directory(path);
        else
            ASSERT_EQ(mkfifo(path.c_str(), 0600), 0);
        int before = count_log("send_rules: unable to read " + path + "\n");
        EXPECT_EQ(send_rules(lists_, &request_, file, FILTER), -1);
        expect_script_done();
        EXPECT_EQ(device().frames().size(), 1u);
        EXPECT_EQ(count_log("send_rules: unable to read " + path + "\n"), before + 1) << log();
        // Clears the name, so that the next round can write a regular file there.
        std::filesystem::remove(path);
    }
}

TEST_F(download_test, open_filter_file_takes_plain_names_only)
{
    config_.write_filter(FILTER, "permit a\n");
    config_.dir().write("outside", "secret\n");
    FILE *file = open_filter_file(FILTER);
    ASSERT_NE(file, nullptr);
    char line[32] = "";
    EXPECT_NE(fgets(line, sizeof line, file), nullptr);
    EXPECT_STREQ(line, "permit a\n");
    fclose(file);
    std::filesystem::create_directory(config_.file("filters/subdir"));
    // A FIFO without a writer would block a plain open for reading, so the call must also return
    // at once for "pipe".
    ASSERT_EQ(mkfifo(config_.file("filters/pipe").c_str(), 0600), 0);
    for (const char *name : {"", ".", "..", "../outside", "a b", "missing", "subdir", "pipe"})
        EXPECT_EQ(open_filter_file(name), nullptr) << name;
    // Longer than the 255 bytes that common Linux file systems allow for a name.
    std::string long_name(600, 'n');
    EXPECT_EQ(open_filter_file(long_name.c_str()), nullptr);
}
} // namespace
