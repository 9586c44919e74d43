// The real daemon keeps the client cache and the lists open between requests: every way a file
// can be replaced under it (renamed into place, rewritten in place, removed) must show in the very
// next answer, in worker processes and with -s, and the handles it keeps must stay bounded.
#include "addr.h"
#include "config/dbm.h"
#include "config/lists.h"
#include "config_dir.h"
#include "daemon_process.h"
#include "info_exchange.h"
#include "loopback.h"
#include "proc_watch.h"
#include "process.h"
#include "udp_peer.h"

#include "proto/wire.h"

#include <algorithm>
#include <csignal>
#include <fcntl.h>
#include <filesystem>
#include <gtest/gtest.h>
#include <iostream>
#include <map>
#include <memory>
#include <sys/stat.h>
#include <thread>

namespace {
const std::string SECRET = "R3pl-aced";
// A reverse lookup for a debug line may wait out a resolver time-out or two.
constexpr auto REPLY_WAIT = std::chrono::seconds(25);
constexpr uint32_t FIRST = (10u << 24) | (1u << 16) | 1u;  // 10.1.0.1
constexpr uint32_t SECOND = (10u << 24) | (1u << 16) | 2u; // 10.1.0.2

struct mode {
    const char *name;
    std::vector<std::string> args;
};
void PrintTo(const mode &m, std::ostream *out) { *out << m.name; }

class replaced_files : public ::testing::TestWithParam<mode> {
  protected:
    replaced_files() : peer_(addr_)
    {
        config_.write_clients(dotted(addr_) + " " + SECRET + "\n");
        replace_list("staff", {FIRST});
        daemon_ = std::make_unique<daemon_process>(config_, GetParam().args);
    }
    ~replaced_files() override
    {
        if (HasFailure())
            std::cerr << "daemon log:\n" << daemon_->log();
    }

    // As orvand-list changes a list: built aside, under the lock, renamed into place.
    void replace_list(const std::string &name, const std::vector<uint32_t> &addrs)
    {
        list_files files;
        ASSERT_EQ(find_list_files(config_.path().c_str(), name, files), list_files_status::ok);
        list_lock lock(files, true);
        ASSERT_TRUE(lock.held());
        list_records records;
        for (uint32_t addr : addrs)
            records[dotted(addr)] = "1";
        ASSERT_TRUE(write_list(lock, records).ok());
    }
    std::string cache_base() const { return config_.file("clcache"); }
    // Lets the last change fall out of the daemon's clock-tick margin: the handle it opens next is
    // one it keeps, and only the file's identity can tell it of the change that follows.
    static void let_settle() { std::this_thread::sleep_for(std::chrono::milliseconds(50)); }

    // Asks whether addr is in list: true when the reply has the expected code and verifies with
    // the given secret.
    testing::AssertionResult answers(const std::string &list, uint32_t addr, int code,
                                     const std::string &secret = SECRET, std::chrono::milliseconds wait = REPLY_WAIT)
    {
        info_request_fields s;
        s.id = next_id_++;
        s.auth = random_authenticator();
        s.filter_names = {list};
        s.ip_address = addr;
        peer_.send_to(daemon_->port(), build_request(s));
        return is_signed_reply(peer_.receive(wait), code, s.id, s.auth, secret);
    }

    // The daemon's descriptors that are database files.
    long database_descriptors() const
    {
        std::vector<std::string> targets = descriptor_targets(daemon_->pid());
        return std::count_if(targets.begin(), targets.end(), [](const std::string &t) {
            return t.size() > 4 && (t.compare(t.size() - 4, 4, ".pag") == 0 || t.compare(t.size() - 4, 4, ".dir") == 0);
        });
    }

    config_dir config_;
    uint32_t addr_ = unique_loopback_addr();
    udp_peer peer_;
    std::unique_ptr<daemon_process> daemon_;
    uint8_t next_id_ = 1;
};

TEST_P(replaced_files, a_replaced_list_is_seen_by_the_next_answer)
{
    let_settle();
    ASSERT_TRUE(answers("staff", FIRST, CODE_INFO_ACCEPT));
    ASSERT_TRUE(answers("staff", SECOND, CODE_INFO_REJECT));

    replace_list("staff", {SECOND});
    EXPECT_TRUE(answers("staff", FIRST, CODE_INFO_REJECT)) << "renamed into place";
    let_settle();
    EXPECT_TRUE(answers("staff", SECOND, CODE_INFO_ACCEPT));

    // Rewritten in place: once larger, once at the same size with a new time.
    std::vector<std::string> many;
    for (int i = 0; i < 500; ++i)
        many.push_back("10.2." + std::to_string(i / 250) + "." + std::to_string(i % 250 + 1));
    many.push_back(dotted(FIRST));
    config_.write_list("staff", many);
    EXPECT_TRUE(answers("staff", FIRST, CODE_INFO_ACCEPT)) << "rewritten in place, larger";
    let_settle();
    EXPECT_TRUE(answers("staff", SECOND, CODE_INFO_REJECT));
    const std::string pag = config_.file("lists.dbm/staff.pag");
    const auto size = std::filesystem::file_size(pag);
    {
        dbm_handle list(config_.file("lists.dbm/staff").c_str(), O_RDWR, 0);
        ASSERT_TRUE(list.is_open());
        ASSERT_EQ(list.store(dotted(FIRST), "", DBM_REPLACE), 0);
    }
    ASSERT_EQ(std::filesystem::file_size(pag), size);
    EXPECT_TRUE(answers("staff", FIRST, CODE_INFO_REJECT)) << "rewritten in place, same size";
    let_settle();

    ASSERT_EQ(dbm_remove_files(config_.file("lists.dbm/staff").c_str()), 2);
    EXPECT_TRUE(answers("staff", SECOND, CODE_INFO_REJECT)) << "removed";
    replace_list("staff", {SECOND});
    EXPECT_TRUE(answers("staff", SECOND, CODE_INFO_ACCEPT)) << "put back";
}

// Questions sent back to back are received and answered in batches: a list replaced after one
// burst is answered, and the changed answer signed, for every question of the next.
TEST_P(replaced_files, a_list_replaced_between_bursts_answers_all_of_the_next)
{
    constexpr int BURST = 16;
    const auto burst = [&](uint32_t addr, int code) -> testing::AssertionResult {
        std::map<uint8_t, authenticator> sent;
        for (int i = 0; i < BURST; ++i) {
            info_request_fields s;
            s.id = next_id_++;
            s.auth = random_authenticator();
            s.filter_names = {"staff"};
            s.ip_address = addr;
            sent[s.id] = s.auth;
            peer_.send_to(daemon_->port(), build_request(s));
        }
        for (int i = 0; i < BURST; ++i) {
            std::optional<bytes> reply = peer_.receive(REPLY_WAIT);
            if (!reply || reply->size() < 2)
                return testing::AssertionFailure() << "reply " << i << " of the burst missing";
            const auto question = sent.find((*reply)[1]);
            if (question == sent.end())
                return testing::AssertionFailure() << "reply to an id not asked: " << int((*reply)[1]);
            testing::AssertionResult signed_reply =
                is_signed_reply(reply, code, question->first, question->second, SECRET);
            if (!signed_reply)
                return signed_reply;
            sent.erase(question);
        }
        return testing::AssertionSuccess();
    };
    ASSERT_TRUE(burst(FIRST, CODE_INFO_ACCEPT));
    let_settle(); // kept from here on: only its check tells of a change
    ASSERT_TRUE(burst(FIRST, CODE_INFO_ACCEPT));
    replace_list("staff", {SECOND});
    EXPECT_TRUE(burst(FIRST, CODE_INFO_REJECT)) << "replaced after the last burst";
    let_settle();
    EXPECT_TRUE(burst(SECOND, CODE_INFO_ACCEPT));
    replace_list("staff", {FIRST});
    EXPECT_TRUE(burst(SECOND, CODE_INFO_REJECT)) << "replaced again";
    EXPECT_TRUE(burst(FIRST, CODE_INFO_ACCEPT));
}

// Each change the operator's tool makes (add, remove, import, delete) is answered at the very next
// question, once the daemon keeps the list open and only its check can tell it of the change.
TEST_P(replaced_files, a_change_made_with_orvand_list_is_answered_at_the_next_question)
{
    const auto orvand_list = [&](const std::vector<std::string> &args) -> testing::AssertionResult {
        std::vector<std::string> all = {"-d", config_.path()};
        all.insert(all.end(), args.begin(), args.end());
        const run_result done = run_program("orvand-list", all);
        if (done.status != 0)
            return testing::AssertionFailure() << "orvand-list " << args.front() << ": " << done.err;
        return testing::AssertionSuccess();
    };
    let_settle();
    ASSERT_TRUE(answers("staff", FIRST, CODE_INFO_ACCEPT));
    ASSERT_TRUE(answers("staff", SECOND, CODE_INFO_REJECT));

    ASSERT_TRUE(orvand_list({"add", "staff", dotted(SECOND)}));
    EXPECT_TRUE(answers("staff", SECOND, CODE_INFO_ACCEPT)) << "added";
    let_settle();
    ASSERT_TRUE(orvand_list({"remove", "staff", dotted(FIRST)}));
    EXPECT_TRUE(answers("staff", FIRST, CODE_INFO_REJECT)) << "removed";
    let_settle();
    const std::string source = config_.dir().write("staff-again", dotted(FIRST) + "\n");
    ASSERT_TRUE(orvand_list({"import", "staff", source}));
    EXPECT_TRUE(answers("staff", FIRST, CODE_INFO_ACCEPT)) << "imported";
    EXPECT_TRUE(answers("staff", SECOND, CODE_INFO_REJECT)) << "imported";
    let_settle();
    ASSERT_TRUE(orvand_list({"delete", "staff"}));
    EXPECT_TRUE(answers("staff", FIRST, CODE_INFO_REJECT)) << "deleted";
}

TEST_P(replaced_files, a_replaced_client_cache_signs_the_next_answer)
{
    let_settle();
    ASSERT_TRUE(answers("staff", FIRST, CODE_INFO_ACCEPT));

    // Another database renamed into place of the cache, the clients file unchanged.
    {
        dbm_handle foreign(config_.file("foreign").c_str(), O_RDWR | O_CREAT, DBM_FILE_MODE);
        ASSERT_EQ(foreign.store(dotted(addr_), dotted(addr_) + " Renamed-in\n", DBM_INSERT), 0);
    }
    ASSERT_EQ(dbm_move(config_.file("foreign").c_str(), cache_base().c_str(), [](const char *, const char *, int) {}),
              0);
    let_settle();
    EXPECT_TRUE(answers("staff", FIRST, CODE_INFO_ACCEPT, "Renamed-in"));

    // Rewritten in place, a secret of the same length.
    {
        dbm_handle cache(cache_base().c_str(), O_RDWR, 0);
        ASSERT_TRUE(cache.is_open());
        ASSERT_EQ(cache.store(dotted(addr_), dotted(addr_) + " In-placed!\n", DBM_REPLACE), 0);
    }
    EXPECT_TRUE(answers("staff", FIRST, CODE_INFO_ACCEPT, "In-placed!"));

    // Removed: built again from the clients file, in the background. A question meanwhile finds
    // no cache (the one removed was not the daemon's own) and goes unanswered, as a retransmission
    // after a moment would not.
    ASSERT_EQ(dbm_remove_files(cache_base().c_str()), 2);
    bool rebuilt_answer = false;
    for (int i = 0; i < 10 && !rebuilt_answer; ++i)
        rebuilt_answer = answers("staff", FIRST, CODE_INFO_ACCEPT, SECRET, std::chrono::milliseconds(500));
    EXPECT_TRUE(rebuilt_answer);
    EXPECT_LE(daemon_->count_log("client cache unavailable"), 1);

    // The clients file changed: the rebuilt cache answers.
    const int compiled = daemon_->count_log("updated client cache with 1 clients\n");
    config_.write_clients(dotted(addr_) + " New-s3cret\n");
    // SIGHUP starts a turn, whose refresh compiles the file.
    bool rebuilt = false;
    for (int i = 0; i < 200 && !rebuilt; ++i) {
        kill(daemon_->pid(), SIGHUP);
        rebuilt = daemon_->count_log("updated client cache with 1 clients\n") > compiled;
        if (!rebuilt)
            std::this_thread::sleep_for(std::chrono::milliseconds(50));
    }
    ASSERT_TRUE(rebuilt) << "the changed clients file was never compiled";
    EXPECT_TRUE(answers("staff", FIRST, CODE_INFO_ACCEPT, "New-s3cret"));
}

TEST_P(replaced_files, kept_handles_stay_bounded)
{
    if (!descriptors_visible(daemon_->pid()))
        GTEST_SKIP() << DESCRIPTORS_HIDDEN;
    const int lists = 24;
    for (int i = 0; i < lists; ++i)
        replace_list("list" + std::to_string(i), {FIRST});
    long most = 0;
    for (int round = 0; round < 2; ++round) {
        for (int i = 0; i < lists; ++i) {
            std::string name = "list" + std::to_string(i);
            ASSERT_TRUE(answers(name, FIRST, CODE_INFO_ACCEPT)) << name;
            ASSERT_TRUE(answers("missing" + std::to_string(i), FIRST, CODE_INFO_REJECT));
            if (i % 3 == 0)
                replace_list(name, {FIRST, SECOND});
            most = std::max(most, database_descriptors());
        }
    }
    // The client cache and a handful of lists, two files each, however many lists were asked about.
    EXPECT_GE(most, 2);
    EXPECT_LE(most, 2 * (1 + 8));
}

INSTANTIATE_TEST_SUITE_P(modes, replaced_files,
                         ::testing::Values(mode{"workers", {}}, mode{"single", {"-s"}}, mode{"split", {"-w"}}),
                         [](const ::testing::TestParamInfo<mode> &info) { return std::string(info.param.name); });

} // namespace
