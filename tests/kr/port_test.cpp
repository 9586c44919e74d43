// The port entry's defaults.
#include "kr/port.h"

#include <cstring>
#include <gtest/gtest.h>

namespace {

// Fills a port entry with junk, applies the defaults and compares the text and integer fields with
// their expected starting values through two tables. The tables are built after kr_port_defaults
// has run, because the integer one copies the values at that moment.
TEST(port_test, fresh_entry)
{
    kr_port port;
    // As an int32_t the pattern is a large negative number, so a listed field the defaults skip
    // cannot pass as 0 or as any other expected value.
    memset(&port, 0xA5, sizeof port); // an entry with a previous device's values everywhere
    kr_port_defaults(&port);

    // The value column points into port itself, so port must outlive the table.
    const struct {
        const char *field;
        const char *value;
        const char *expected;
    } texts[] = {
        {"name", port.name, ""},           {"pt_07", port.pt_07, "Unknown"},
        {"pt_17", port.pt_17, "Unknown"},  {"pt_26", port.pt_26, "0.0.0.0"},
        {"pt_27", port.pt_27, "0.0.0.0"},  {"pt_28", port.pt_28, "0.0.0.0"},
        {"pt_29", port.pt_29, "0.0.0.0"},  {"pt_05", port.pt_05, "none"},
        {"pt_19", port.pt_19, "none"},     {"pt_06", port.pt_06, "off"},
        {"pt_24", port.pt_24, "off"},      {"prompt", port.prompt, "$hostname login: "},
        {"pt_08", port.pt_08, "USERNAME"}, {"pt_15", port.pt_15, ""},
        {"pt_16", port.pt_16, ""},         {"pt_25", port.pt_25, ""},
        {"pt_42", port.pt_42, ""},         {"pt_45_hex", port.pt_45_hex, ""},
        {"pt_62", port.pt_62, ""},         {"pt_70", port.pt_70, ""},
    };
    // EXPECT rather than ASSERT lets one run report each wrong field by its name.
    for (const auto &t : texts)
        EXPECT_STREQ(t.value, t.expected) << t.field;

    // pt_73, pt_76 and pt_78 start at 0 here; the -1 that marks them as absent comes from reading
    // a reply.
    const struct {
        const char *field;
        int32_t value;
        int32_t expected;
    } integers[] = {
        {"pt_12", port.pt_12, 9600},
        {"pt_13", port.pt_13, 2400},
        {"pt_14", port.pt_14, 1200},
        {"pt_02", port.pt_02, 9600},
        {"pt_03", port.pt_03, 8},
        {"pt_18", port.pt_18, 8},
        {"pt_04", port.pt_04, 1},
        {"pt_21", port.pt_21, 1},
        {"pt_38_port", port.pt_38_port, 1642},
        {"pt_39_port", port.pt_39_port, 1642},
        {"pt_40_port", port.pt_40_port, 1642},
        {"pt_41_port", port.pt_41_port, 1642},
        {"pt_38_kind", port.pt_38_kind, KR_SERVICE_OTHER},
        {"pt_41_kind", port.pt_41_kind, KR_SERVICE_OTHER},
        {"kind", port.kind, 0},
        {"pt_23", port.pt_23, 0},
        {"pt_35", port.pt_35, 0},
        {"pt_49", port.pt_49, 0},
        {"pt_73", port.pt_73, 0},
        {"pt_76", port.pt_76, 0},
        {"pt_77", port.pt_77, 0},
        {"pt_78", port.pt_78, 0},
        {"cleared_5", port.cleared_5, 0},
        {"pt_75", port.pt_75, 0},
    };
    for (const auto &i : integers)
        EXPECT_EQ(i.value, i.expected) << i.field;
}

} // namespace
