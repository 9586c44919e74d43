// The counters and their text: what each call adds, the histogram's buckets, the page that the
// main process shares with its workers.
#include "clock.h"
#include "metrics.h"
#include "process.h"
#include "scrape.h"
#include "temp_dir.h"

#include <gtest/gtest.h>

#include <csignal>
#include <cstring>
#include <nlohmann/json.hpp>
#include <regex>
#include <set>
#include <sstream>
#include <sys/wait.h>
#include <unistd.h>

namespace {
double value(const std::string &text, const std::string &sample)
{
    // A missing sample is recorded as a failure and read as -1, so the test goes on to its other
    // checks. The sample must be given with its labels as the text writes them.
    std::optional<double> found = metric_value(text, sample);
    EXPECT_TRUE(found.has_value()) << "no sample " << sample;
    return found.value_or(-1);
}

std::string requests(const char *outcome) { return std::string("orvand_requests_total{outcome=\"") + outcome + "\"}"; }
std::string downloads(const char *result) { return std::string("orvand_downloads_total{result=\"") + result + "\"}"; }

// The counters belong to the process, not to a test. Resetting them before and after keeps the
// counts of one test out of the next, and out of tests that do not use this fixture.
class metrics_test : public ::testing::Test {
  protected:
    metrics_test() { metrics_reset(); }
    ~metrics_test() override { metrics_reset(); }
};

TEST_F(metrics_test, each_count_lands_on_its_own_sample)
{
    count_request(request_outcome::stranger);
    count_request(request_outcome::stranger);
    count_request(request_outcome::fork_failed);
    count_download(download_result::sync_refused);
    count_rule_sent();
    count_rule_sent();
    count_rule_sent();
    count_compile(compile_result::partial);
    count_resolver_lookup(resolver_result::failed);
    count_suppressed_log_lines(7);
    count_suppressed_log_lines(1);
    metrics_gauges gauges;
    // The gauges all differ, so two of them swapped in the text would show.
    gauges.workers = 4;
    gauges.queue_entries = 9;
    gauges.queue_limit = 101;
    gauges.clients = 12;
    gauges.lists_open = 3;
    const std::string text = metrics_text(gauges);

    EXPECT_EQ(value(text, requests("stranger")), 2);
    EXPECT_EQ(value(text, requests("fork_failed")), 1);
    // The untouched outcomes must be in the text as 0: value() fails on a sample that is absent.
    for (const char *other : {"accepted", "rejected", "duplicate", "over_limit", "malformed", "unknown_code"})
        EXPECT_EQ(value(text, requests(other)), 0) << other;
    EXPECT_EQ(value(text, downloads("sync_refused")), 1);
    EXPECT_EQ(value(text, downloads("installed")), 0);
    EXPECT_EQ(value(text, "orvand_rules_sent_total"), 3);
    EXPECT_EQ(value(text, "orvand_client_cache_compiles_total{result=\"partial\"}"), 1);
    EXPECT_EQ(value(text, "orvand_client_cache_compiles_total{result=\"compiled\"}"), 0);
    EXPECT_EQ(value(text, "orvand_resolver_lookups_total{result=\"failed\"}"), 1);
    EXPECT_EQ(value(text, "orvand_log_lines_suppressed_total"), 8);
    EXPECT_EQ(value(text, "orvand_workers"), 4);
    EXPECT_EQ(value(text, "orvand_queue_entries"), 9);
    EXPECT_EQ(value(text, "orvand_queue_limit"), 101);
    EXPECT_EQ(value(text, "orvand_clients"), 12);
    EXPECT_EQ(value(text, "orvand_lists_open"), 3);
    EXPECT_EQ(value(text, "orvand_build_info{version=\"" ORVAND_TEST_VERSION "\"}"), 1);
    EXPECT_GT(value(text, "process_start_time_seconds"), 1.6e9);
}

TEST_F(metrics_test, text_is_the_format_a_scraper_reads)
{
    count_request(request_outcome::accepted);
    const std::string text = metrics_text({});
    std::istringstream lines(text);
    std::set<std::string> typed;
    // A metric name, optional labels in braces and a number. Label values may hold neither a quote
    // nor a backslash, so no escapes have to be understood.
    const std::regex sample(R"(([a-z_]+)(\{[a-z_]+="[^"\\]*"(,[a-z_]+="[^"\\]*")*\})? -?[0-9.e+]+)");
    const std::regex type(R"(# TYPE ([a-z_]+) (counter|gauge|histogram))");
    for (std::string line; std::getline(lines, line);) {
        std::smatch m;
        if (line.rfind("# HELP ", 0) == 0)
            continue;
        if (std::regex_match(line, m, type)) {
            EXPECT_TRUE(typed.insert(m[1]).second) << "typed twice: " << line;
            continue;
        }
        ASSERT_TRUE(std::regex_match(line, m, sample)) << "not a sample line: " << line;
        std::string family = m[1];
        // The series of a histogram have no TYPE line of their own, so
        // orvand_request_duration_seconds_bucket is looked up as orvand_request_duration_seconds.
        // A name that has its own TYPE line keeps its suffix.
        for (const char *suffix : {"_bucket", "_sum", "_count"})
            if (typed.count(family) == 0 && family.size() > strlen(suffix) &&
                family.compare(family.size() - strlen(suffix), std::string::npos, suffix) == 0)
                family.erase(family.size() - strlen(suffix));
        EXPECT_EQ(typed.count(family), 1u) << "sample before its TYPE line: " << line;
    }
    // getline takes a last line without its newline too, so the loop above cannot notice a missing
    // one.
    EXPECT_EQ(text.back(), '\n');
    // Every metric the manual page documents.
    for (const char *name :
         {"orvand_requests_total", "orvand_request_duration_seconds", "orvand_downloads_total",
          "orvand_rules_sent_total", "orvand_workers", "orvand_queue_entries", "orvand_queue_limit", "orvand_clients",
          "orvand_client_cache_compiles_total", "orvand_lists_open", "orvand_log_lines_suppressed_total",
          "orvand_resolver_lookups_total", "orvand_build_info", "process_start_time_seconds"})
        EXPECT_EQ(typed.count(name), 1u) << name;
}

TEST_F(metrics_test, a_bound_falls_in_its_own_bucket)
{
    // A bound belongs to the bucket below it: 500000 ns is in bucket 0, 500001 ns in bucket 1.
    // Times past 120 s get the index DURATION_BUCKET_COUNT, one past the last bucket with a finite
    // bound, so an array indexed by the result needs DURATION_BUCKET_COUNT + 1 places.
    const struct {
        uint64_t ns;
        size_t bucket;
    } cases[] = {
        {0, 0},
        {500000, 0},                               // 0.0005 s exactly
        {500001, 1},                               // just over
        {1000000, 1},                              // 0.001 s
        {3000000, 3},                              // 0.003 s: le 0.005
        {120000000000, DURATION_BUCKET_COUNT - 1}, // 120 s exactly
        {120000000001, DURATION_BUCKET_COUNT},     // +Inf
    };
    for (const auto &c : cases)
        EXPECT_EQ(duration_bucket(c.ns), c.bucket) << c.ns << " ns";
}

TEST_F(metrics_test, histogram_buckets_are_cumulative_and_count_is_their_total)
{
    const uint64_t now = monotonic_ns();
    observe_request_duration(request_kind::list, now);                    // a few microseconds at most
    // A start later than the clock must count as 0: the unsigned difference would wrap to a huge
    // time and land in +Inf.
    observe_request_duration(request_kind::list, now + 1000000000);       // a clock read after it: 0
    observe_request_duration(request_kind::download, now - 200000000000); // 200 s ago: +Inf
    const std::string text = metrics_text({});
    const std::string list = "orvand_request_duration_seconds_bucket{kind=\"list\",le=";
    const std::string download = "orvand_request_duration_seconds_bucket{kind=\"download\",le=";
    // Both list requests fall in the first bucket and are counted again in each later one, so +Inf
    // holds 2 as well. The download of 200 s is over the last bound, so le="120" holds 0 and +Inf
    // holds 1.
    EXPECT_EQ(value(text, list + "\"0.0005\"}"), 2);
    EXPECT_EQ(value(text, list + "\"+Inf\"}"), 2);
    EXPECT_EQ(value(text, "orvand_request_duration_seconds_count{kind=\"list\"}"), 2);
    EXPECT_LT(value(text, "orvand_request_duration_seconds_sum{kind=\"list\"}"), 0.0005);
    EXPECT_EQ(value(text, download + "\"120\"}"), 0);
    EXPECT_EQ(value(text, download + "\"+Inf\"}"), 1);
    EXPECT_EQ(value(text, "orvand_request_duration_seconds_count{kind=\"download\"}"), 1);
    EXPECT_GE(value(text, "orvand_request_duration_seconds_sum{kind=\"download\"}"), 200);
}

TEST_F(metrics_test, a_worker_counts_into_the_page_of_the_main_process_even_when_killed)
{
    // The page must be shared before the fork: a worker started earlier would count into its own
    // copy of the memory. The reset that follows starts the shared counters from zero.
    ASSERT_EQ(metrics_share(), 0);
    metrics_reset();
    int ready[2];
    ASSERT_EQ(pipe(ready), 0);
    pid_t worker = fork();
    ASSERT_GE(worker, 0);
    if (worker == 0) {
        count_request(request_outcome::accepted);
        count_download(download_result::installed);
        // The byte tells the parent that both counts are made; without it the kill could come
        // before them.
        char done = 1;
        (void)!write(ready[1], &done, 1);
        pause(); // killed here, after its counts
        _exit(0);
    }
    char done = 0;
    ASSERT_EQ(read(ready[0], &done, 1), 1);
    // SIGKILL cannot be caught, so the worker has no chance to hand anything over at its end: the
    // counts below must already be in the shared page.
    kill(worker, SIGKILL);
    int status = 0;
    waitpid(worker, &status, 0);
    close(ready[0]);
    close(ready[1]);
    const std::string text = metrics_text({});
    EXPECT_EQ(value(text, requests("accepted")), 1);
    EXPECT_EQ(value(text, downloads("installed")), 1);
}
} // namespace

namespace {
// The names of the metric families the daemon exposes, from its own text.
std::set<std::string> exposed_families()
{
    std::set<std::string> names;
    std::istringstream lines(metrics_text({}));
    const std::regex type(R"(# TYPE ([a-z_]+) [a-z]+)");
    std::smatch m;
    for (std::string line; std::getline(lines, line);)
        if (std::regex_match(line, m, type))
            names.insert(m[1]);
    return names;
}

// Every metric name in the text, histogram series taken back to their family.
std::set<std::string> names_in(const std::string &text)
{
    std::set<std::string> names;
    const std::regex name(R"((orvand_[a-z_]+|process_start_time_seconds))");
    // The name pattern takes the longest run of lower-case letters and underscores, so a name ends
    // at a brace, a bracket or a blank. The same function thus serves for queries, YAML and manual
    // page source.
    for (auto it = std::sregex_iterator(text.begin(), text.end(), name); it != std::sregex_iterator(); ++it) {
        std::string found = (*it)[1];
        // The request duration is the histogram here, so a suffix is cut from its names alone; a
        // name such as orvand_x_count is kept whole.
        for (const char *suffix : {"_bucket", "_sum", "_count"}) {
            const size_t n = strlen(suffix);
            if (found.size() > n && found.compare(found.size() - n, n, suffix) == 0 &&
                found.rfind("orvand_request_duration_seconds", 0) == 0)
                found.erase(found.size() - n);
        }
        names.insert(found);
    }
    return names;
}

std::string source_file(const std::string &path) { return read_file(std::string(ORVAND_SOURCE_DIR) + "/" + path); }

TEST(monitoring_examples_test, dashboard_alerts_and_manual_name_only_what_the_daemon_exposes)
{
    const std::set<std::string> exposed = exposed_families();
    const nlohmann::json dashboard = nlohmann::json::parse(source_file("examples/monitoring/orvand-dashboard.json"));
    std::string expressions;
    // at() throws on a missing key, so a panel without targets fails the test and is not passed
    // over.
    for (const auto &panel : dashboard.at("panels"))
        for (const auto &target : panel.at("targets"))
            expressions += target.at("expr").get<std::string>() + "\n";
    // With no expressions the loop below would check nothing and pass.
    ASSERT_FALSE(expressions.empty());
    for (const std::string &name : names_in(expressions))
        EXPECT_EQ(exposed.count(name), 1u) << "the dashboard asks for " << name;
    for (const std::string &name : names_in(source_file("examples/monitoring/orvand-alerts.yml")))
        EXPECT_EQ(exposed.count(name), 1u) << "an alert asks for " << name;
    // The manual page documents every metric, and no other.
    const std::set<std::string> documented = names_in(source_file("packaging/man/orvand.8"));
    // Equality works both ways: a metric missing from the manual fails as well as a name the
    // daemon does not expose. The dashboard and the alerts may leave metrics out.
    EXPECT_EQ(documented, exposed);
}

TEST(monitoring_examples_test, dashboard_expressions_are_queries_prometheus_reads)
{
    const std::string promtool = "/usr/bin/promtool";
    if (access(promtool.c_str(), X_OK) != 0)
        GTEST_SKIP() << "promtool missing (Debian's prometheus package)";
    const nlohmann::json dashboard = nlohmann::json::parse(source_file("examples/monitoring/orvand-dashboard.json"));
    // Each expression as a recording rule, the dashboard's variables given values, for
    // promtool to parse.
    std::string rules = "groups:\n  - name: dashboard\n    rules:\n";
    int n = 0;
    for (const auto &panel : dashboard.at("panels"))
        for (const auto &target : panel.at("targets")) {
            std::string expr = target.at("expr").get<std::string>();
            // promtool does not know the dashboard's variables. rate(x[$__rate_interval]) becomes
            // rate(x[5m]); neither replacement contains a variable, so the search for the next one
            // comes to an end.
            for (auto [from, to] : {std::pair<std::string, std::string>{"$__rate_interval", "5m"}, {"$instance", ".*"}})
                for (size_t at; (at = expr.find(from)) != std::string::npos;)
                    expr.replace(at, from.size(), to);
            // dump() writes the expression as a quoted JSON string, which YAML reads as a
            // double-quoted scalar, so quotes, braces and colons in the query do not break the
            // file.
            rules += "      - record: dashboard:expr" + std::to_string(++n) +
                     "\n        expr: " + nlohmann::json(expr).dump() + "\n";
        }
    temp_dir dir;
    run_result checked = run_program(promtool, {"check", "rules", dir.write("dashboard.yml", rules)});
    EXPECT_EQ(checked.status, 0) << checked.out << checked.err << rules;
}
} // namespace
