// Random valid ICMP, TCP and UDP rules, formatted numerically and parsed back, give the same
// flags and fields.
#include "kr/rules.h"

#include <gtest/gtest.h>

#include <cstring>
#include <random>
#include <string>

namespace {

constexpr uint32_t SEED = 20240611;
constexpr int CASES = 5000;

class rule_maker {
  public:
    explicit rule_maker(uint32_t seed) : random_(seed) {}

    kr_ip_rule make()
    {
        kr_ip_rule r{};
        if (coin())
            r.flags |= IPF_DENY;
        side(&r.flags, r.src, &r.src_bits, IPF_SRC_ADDR, IPF_SRC_NAME);
        side(&r.flags, r.dst, &r.dst_bits, IPF_DST_ADDR, IPF_DST_NAME);
        const int32_t protocols[] = {KR_PROTO_ICMP, KR_PROTO_TCP, KR_PROTO_UDP};
        r.flags |= IPF_PROTO;
        r.protocol = protocols[pick(3)];
        if (r.protocol == KR_PROTO_ICMP) {
            if (coin()) {
                r.flags |= IPF_SRC_PORT;
                r.src_port = pick(256);
            }
        } else {
            if (coin()) {
                r.flags |= IPF_SRC_PORT | comparison(IPF_SRC_LT, IPF_SRC_GT);
                r.src_port = 1 + pick(65535);
            }
            if (coin()) {
                r.flags |= IPF_DST_PORT | comparison(IPF_DST_LT, IPF_DST_GT);
                r.dst_port = 1 + pick(65535);
            }
            if (coin())
                r.flags |= IPF_ESTAB;
        }
        if (coin())
            r.flags |= IPF_LOG;
        if (coin())
            r.flags |= IPF_NOTIFY;
        return r;
    }

  private:
    uint32_t pick(uint32_t n) { return std::uniform_int_distribution<uint32_t>(0, n - 1)(random_); }
    bool coin() { return pick(2) == 1; }

    uint32_t comparison(uint32_t lt, uint32_t gt)
    {
        const uint32_t choices[] = {0, lt, gt};
        return choices[pick(3)];
    }

    void side(uint32_t *flags, char *field, uint32_t *bits, uint32_t addr_bit, uint32_t name_bit)
    {
        switch (pick(3)) {
        case 0:
            break;
        case 1: {
            *flags |= addr_bit;
            kr_addr_to_dotted(field, KR_IP_ADDR_SIZE, static_cast<uint32_t>(random_()));
            *bits = 1 + pick(32);
            break;
        }
        default: {
            *flags |= name_bit;
            std::string name = "=";
            const char letters[] = "abcdefghijklmnopqrstuvwxyz0123456789-_.";
            size_t length = 1 + pick(KR_IP_ADDR_SIZE - 2);
            for (size_t i = 0; i < length; ++i)
                name.push_back(letters[pick(sizeof letters - 1)]);
            snprintf(field, KR_IP_ADDR_SIZE, "%s", name.c_str());
            break;
        }
        }
    }

    std::mt19937 random_;
};

TEST(rules_roundtrip, numeric_ip_rules_parse_back)
{
    rule_maker maker(SEED);
    for (int i = 0; i < CASES; ++i) {
        const kr_ip_rule rule = maker.make();
        char line[256];
        kr_format_ip_rule(line, sizeof line, &rule, 1);
        kr_ip_rule back;
        char msg[256];
        ASSERT_EQ(kr_parse_ip_rule(&back, line, i, msg, sizeof msg), 0)
            << "seed " << SEED << ", case " << i << ": \"" << line << "\": " << msg;
        SCOPED_TRACE(testing::Message() << "seed " << SEED << ", case " << i << ": \"" << line << "\"");
        ASSERT_EQ(back.flags, rule.flags);
        ASSERT_STREQ(back.src, rule.src);
        ASSERT_EQ(back.src_bits, rule.src_bits);
        ASSERT_STREQ(back.dst, rule.dst);
        ASSERT_EQ(back.dst_bits, rule.dst_bits);
        ASSERT_EQ(back.protocol, rule.protocol);
        ASSERT_EQ(back.src_port, rule.src_port);
        ASSERT_EQ(back.dst_port, rule.dst_port);

        // And the line it gives is the line it came from.
        char again[256];
        kr_format_ip_rule(again, sizeof again, &back, 1);
        ASSERT_STREQ(again, line);
    }
}

TEST(rules_roundtrip, ipx_and_sap_lines_parse_back)
{
    const char *ipx_lines[] = {
        "permit srcnet 0000ABCD srcsocket gt 0451 dstsocket lt 4000",
        "deny   srcnet 1 srchost 0800201a2b3c srcsocket eq 12345 dstnet 2 dsthost ffffffffffff dstsocket lt 000A",
        "permit dsthost 0800201a2b3c:ffff",
        "deny  ",
    };
    for (const char *line : ipx_lines) {
        kr_ipx_rule rule;
        char msg[128];
        ASSERT_EQ(kr_parse_ipx_rule(&rule, line, 1, msg, sizeof msg), 0) << line << ": " << msg;
        char out[256];
        kr_format_ipx_rule(out, sizeof out, &rule);
        EXPECT_STREQ(out, line);
    }
    const char *sap_lines[] = {
        "permit service 4 server FS1 socket lt 0451",
        "deny   service 47 server PRINT-1 network 0000ABCD host 0800201a2b3c socket gt 8060",
        "permit service 0",
        "permit socket eq 0001",
    };
    for (const char *line : sap_lines) {
        kr_sap_rule rule;
        char msg[128];
        ASSERT_EQ(kr_parse_sap_rule(&rule, line, 1, msg, sizeof msg), 0) << line << ": " << msg;
        char out[256];
        kr_format_sap_rule(out, sizeof out, &rule);
        EXPECT_STREQ(out, line);
    }
}

} // namespace
