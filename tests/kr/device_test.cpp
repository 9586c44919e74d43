// The session's device description: creation and reset with the port table, its growth, the
// accessors and the capability word.
#include "kr/device.h"

#include <cerrno>
#include <cstring>
#include <fcntl.h>
#include <gtest/gtest.h>
#include <string>
#include <sys/socket.h>
#include <unistd.h>

namespace {

// A session made by kr_init_session, freed with its table at the end of the test.
struct made_session {
    kr_session *session = nullptr;
    ~made_session() { kr_free_session(session); }
};

std::string port_names(const kr_session *s)
{
    std::string names;
    for (int32_t i = 0; i < s->port_capacity; ++i)
        names += std::string(i ? " " : "") + s->ports[i].name;
    return names;
}

TEST(device_test, init_session_capacity_zero_gives_thirty_one_ports)
{
    made_session m;
    ASSERT_EQ(kr_init_session(&m.session, 0), 0);
    kr_session *s = m.session;
    ASSERT_NE(s, nullptr);
    EXPECT_EQ(s->port_capacity, KR_DEFAULT_PORT_CAPACITY);
    EXPECT_EQ(s->port_count, 31);
    std::string expected;
    for (int i = 0; i < 30; ++i)
        expected += "S" + std::to_string(i) + " ";
    EXPECT_EQ(port_names(s), expected + "P0");
    EXPECT_EQ(s->fd, -1);
    EXPECT_EQ(s->gs29_or_kind80, -1);
    EXPECT_EQ(s->caps, 0u);
    EXPECT_EQ(s->options, 0u);
    EXPECT_STREQ(kr_version_text(s), "");
    EXPECT_STREQ(kr_gs19_text(s), "");
    EXPECT_EQ(kr_gs29_or_kind80(s), -1);
    for (int32_t i = 0; i < s->port_capacity; ++i) {
        SCOPED_TRACE(i);
        EXPECT_STREQ(s->ports[i].pt_07, "Unknown");
        EXPECT_EQ(s->ports[i].pt_38_port, 1642);
    }
}

TEST(device_test, init_session_capacity_one_is_named_p0)
{
    made_session m;
    ASSERT_EQ(kr_init_session(&m.session, 1), 0);
    EXPECT_EQ(m.session->port_capacity, 1);
    EXPECT_EQ(m.session->port_count, 1);
    EXPECT_EQ(port_names(m.session), "P0");
    EXPECT_STREQ(m.session->ports[0].prompt, "$hostname login: ");
}

TEST(device_test, init_session_refuses_impossible_arguments)
{
    for (int32_t capacity : {-1, KR_MAX_PORTS + 1}) {
        SCOPED_TRACE(capacity);
        kr_session *slot = nullptr;
        EXPECT_EQ(kr_init_session(&slot, capacity), -1);
        EXPECT_EQ(slot, nullptr);
    }
    EXPECT_EQ(kr_init_session(nullptr, 0), -1);
    EXPECT_EQ(kr_reset_session(nullptr, 0), -1);
}

// An existing session is reset in place: capacity is ignored, the table is resized to port_count,
// every entry is back at its defaults, options and the fields that are not reset keep their
// values, and an open connection is closed rather than lost.
TEST(device_test, init_session_resets_an_existing_session)
{
    made_session m;
    ASSERT_EQ(kr_init_session(&m.session, 0), 0);
    kr_session *s = m.session;
    int pair[2];
    ASSERT_EQ(socketpair(AF_UNIX, SOCK_STREAM, 0, pair), 0);
    s->fd = pair[0];
    s->options = KR_PLAIN_LOGIN;
    s->caps = KR_CAP_B05;
    s->gs29_or_kind80 = 1;
    s->gs_14 = 70000;
    snprintf(s->version, sizeof s->version, "2.2");
    snprintf(s->gs_13, sizeof s->gs_13, "thirteen");
    snprintf(s->gs_31, sizeof s->gs_31, "kept");
    snprintf(s->ports[0].pt_07, sizeof s->ports[0].pt_07, "Netwrk");
    s->ports[0].kind = 0x80;
    s->port_count = 5;
    kr_session *before = s;

    ASSERT_EQ(kr_init_session(&m.session, 200), 0);
    EXPECT_EQ(m.session, before);
    EXPECT_EQ(s->port_capacity, 5);
    EXPECT_EQ(s->port_count, 5);
    EXPECT_EQ(port_names(s), "S0 S1 S2 S3 P0");
    EXPECT_STREQ(s->ports[0].pt_07, "Unknown");
    EXPECT_EQ(s->ports[0].kind, 0);
    EXPECT_EQ(s->fd, -1);
    EXPECT_EQ(fcntl(pair[0], F_GETFD), -1);
    EXPECT_EQ(errno, EBADF);
    EXPECT_EQ(s->options, KR_PLAIN_LOGIN);
    EXPECT_EQ(s->caps, 0u);
    EXPECT_EQ(s->gs29_or_kind80, -1);
    EXPECT_STREQ(s->version, "");
    EXPECT_STREQ(s->gs_13, "");
    EXPECT_STREQ(s->gs_31, "kept");
    EXPECT_EQ(s->gs_14, 70000);
    close(pair[1]);

    // A device that reported more ports than the table holds: the reset grows the table.
    s->port_count = 40;
    ASSERT_EQ(kr_reset_session(s, 0), 0);
    EXPECT_EQ(s->port_capacity, 40);
    EXPECT_STREQ(s->ports[38].name, "S38");
    EXPECT_STREQ(s->ports[39].name, "P0");
    EXPECT_STREQ(s->ports[39].pt_08, "USERNAME");

    // After kr_open the session holds no table: the reset makes one of port_count entries.
    kr_port *kept = s->ports;
    s->ports = nullptr;
    s->port_count = 2;
    ASSERT_EQ(kr_reset_session(s, 0), 0);
    ASSERT_NE(s->ports, nullptr);
    EXPECT_EQ(port_names(s), "S0 P0");
    free(kept);

    // A device reporting no ports leaves no table.
    s->port_count = 0;
    ASSERT_EQ(kr_reset_session(s, 0), 0);
    EXPECT_EQ(s->ports, nullptr);
    EXPECT_EQ(s->port_capacity, 0);

    // A port count beyond any table is refused and changes nothing.
    s->port_count = KR_MAX_PORTS + 1;
    s->caps = KR_CAP_B01;
    EXPECT_EQ(kr_reset_session(s, 0), -1);
    EXPECT_EQ(s->caps, KR_CAP_B01);
    EXPECT_EQ(s->port_capacity, 0);
}

// The port reader grows the table to the device's port count; entries read already keep their
// values and never move out of reach.
TEST(device_test, port_table_grows_to_the_reported_count)
{
    made_session m;
    ASSERT_EQ(kr_init_session(&m.session, 2), 0);
    kr_session *s = m.session;
    snprintf(s->ports[1].pt_25, sizeof s->ports[1].pt_25, "read");

    ASSERT_EQ(kr_port_table_reserve(s, 5), 0);
    EXPECT_EQ(s->port_capacity, 5);
    EXPECT_EQ(port_names(s), "S0 P0 S2 S3 S4");
    EXPECT_STREQ(s->ports[1].pt_25, "read");
    EXPECT_STREQ(s->ports[4].pt_17, "Unknown");
    EXPECT_EQ(s->ports[4].pt_41_port, 1642);

    for (int32_t count : {5, 3, 0, -7}) {
        SCOPED_TRACE(count);
        kr_port *table = s->ports;
        EXPECT_EQ(kr_port_table_reserve(s, count), 0);
        EXPECT_EQ(s->ports, table);
        EXPECT_EQ(s->port_capacity, 5);
    }

    kr_port *table = s->ports;
    EXPECT_EQ(kr_port_table_reserve(s, KR_MAX_PORTS + 1), -1);
    EXPECT_EQ(s->ports, table);
    EXPECT_EQ(s->port_capacity, 5);

    ASSERT_EQ(kr_port_table_reserve(s, KR_MAX_PORTS), 0);
    EXPECT_EQ(s->port_capacity, KR_MAX_PORTS);
    EXPECT_STREQ(s->ports[KR_MAX_PORTS - 1].name, "S4095");
    EXPECT_STREQ(s->ports[1].pt_25, "read");

    // Without a table (after kr_open) the capacity says nothing: a table of count entries is made.
    kr_port *kept = s->ports;
    s->ports = nullptr;
    ASSERT_EQ(kr_port_table_reserve(s, 3), 0);
    ASSERT_NE(s->ports, nullptr);
    EXPECT_EQ(s->port_capacity, 3);
    EXPECT_EQ(port_names(s), "S0 S1 S2");
    free(kept);
}

TEST(device_test, description_listed_versions)
{
    const struct {
        const char *version;
        int listed;
    } rows[] = {
        {"2.2", 1},  {"2.2.1b", 1}, {"1.2R", 1}, {"2.2.1", 0}, {"2.2.1bx", 0},
        {"2.2 ", 0}, {"1.2r", 0},   {"2", 0},    {"", 0},      {"1.2R1", 0},
    };
    made_session m;
    ASSERT_EQ(kr_init_session(&m.session, 1), 0);
    for (const auto &r : rows) {
        SCOPED_TRACE(r.version);
        snprintf(m.session->version, sizeof m.session->version, "%s", r.version);
        EXPECT_EQ(kr_is_listed_version(m.session), r.listed);
    }
    // A version filling its whole field, without a terminator, is still compared within it.
    memset(m.session->version, 'R', sizeof m.session->version);
    EXPECT_EQ(kr_is_listed_version(m.session), 0);
}

TEST(device_test, description_gs29_rules)
{
    const struct {
        int32_t gs29_or_kind80;
        uint32_t options;
        int32_t gs_29;
        int marked, rule_a, rule_b;
    } rows[] = {
        {0, 0, -1, 0, -1, -1},
        {0, 0, -5, 0, -5, -5},
        {0, 0, 0, 0, 1, 1},
        {0, 0, 3, 0, 1, 1},
        {0, 0, 4, 0, 0, 1},
        {0, 0, 16, 0, 0, 1},
        {0, 0, 17, 0, 17, 17},
        {0, KR_PLAIN_LOGIN, 17, 0, 17, 17},
        {1, 0, 17, 0, 17, 17},
        {1, KR_PLAIN_LOGIN, 17, 1, 0, 1},
        {1, KR_PLAIN_LOGIN, -1, 1, 0, 1},
        {1, KR_PLAIN_LOGIN, 2, 1, 0, 1},
        {-1, KR_PLAIN_LOGIN, 4, 1, 0, 1}, // not yet refreshed counts as marked
    };
    made_session m;
    ASSERT_EQ(kr_init_session(&m.session, 1), 0);
    kr_session *s = m.session;
    for (const auto &r : rows) {
        SCOPED_TRACE(testing::Message() << r.gs29_or_kind80 << " " << r.options << " " << r.gs_29);
        s->gs29_or_kind80 = r.gs29_or_kind80;
        s->options = r.options;
        s->gs_29 = r.gs_29;
        EXPECT_EQ(kr_marked_plain_login(s), r.marked);
        EXPECT_EQ(kr_gs29_rule_a(s), r.rule_a);
        EXPECT_EQ(kr_gs29_rule_b(s), r.rule_b);
    }
}

TEST(device_test, capabilities_each_getter_and_setter_owns_its_bit)
{
    using getter = uint32_t (*)(const kr_session *);
    using setter = kr_session *(*)(kr_session *);
    const struct {
        getter get;
        setter set;
        uint32_t bit;
    } bits[] = {
        {kr_cap_b00, kr_set_cap_b00, 0x1},      {kr_cap_b01, kr_set_cap_b01, 0x2},
        {kr_cap_b02, kr_set_cap_b02, 0x4},      {kr_cap_b03, kr_set_cap_b03, 0x8},
        {kr_cap_b04, kr_set_cap_b04, 0x10},     {kr_cap_b05, kr_set_cap_b05, 0x20},
        {kr_cap_b06, kr_set_cap_b06, 0x40},     {kr_cap_b07, kr_set_cap_b07, 0x80},
        {kr_cap_b08, kr_set_cap_b08, 0x100},    {kr_cap_b09, kr_set_cap_b09, 0x200},
        {kr_cap_b10, kr_set_cap_b10, 0x400},    {kr_cap_b11, kr_set_cap_b11, 0x800},
        {kr_cap_b12, kr_set_cap_b12, 0x1000},   {kr_cap_b13, kr_set_cap_b13, 0x2000},
        {kr_cap_b14, kr_set_cap_b14, 0x4000},   {kr_cap_b15, kr_set_cap_b15, 0x8000},
        {kr_cap_b16, kr_set_cap_b16, 0x10000},  {kr_cap_b17, kr_set_cap_b17, 0x20000},
        {kr_cap_b18, kr_set_cap_b18, 0x40000},  {kr_cap_b19, kr_set_cap_b19, 0x80000},
        {kr_cap_b20, kr_set_cap_b20, 0x100000},
    };
    kr_session s{};
    for (size_t n = 0; n < std::size(bits); ++n) {
        SCOPED_TRACE(n);
        s.caps = 0;
        EXPECT_EQ(bits[n].set(&s), &s);
        EXPECT_EQ(s.caps, bits[n].bit);
        for (size_t other = 0; other < std::size(bits); ++other)
            EXPECT_EQ(bits[other].get(&s), other == n ? bits[n].bit : 0u) << "getter " << other;
        s.caps = ~bits[n].bit;
        EXPECT_EQ(bits[n].get(&s), 0u);
    }
}

TEST(device_test, capabilities_getters_and_test_give_the_masked_value)
{
    kr_session s{};
    kr_set_cap_b03(kr_set_cap_b12(&s));
    EXPECT_EQ(kr_cap_b12(&s), 0x1000u);
    EXPECT_EQ(kr_caps_test(&s, KR_CAP_B12 | KR_CAP_B03 | KR_CAP_B20), 0x1008u);
    EXPECT_EQ(kr_caps_test(&s, KR_CAP_B20), 0u);
    EXPECT_EQ(kr_caps_test(&s, 0xFFFFFFFFu), 0x1008u);
}

} // namespace
