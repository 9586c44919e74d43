// The rule parsers on any line: IP, IPX or SAP by the first byte, host names from the fixed
// table, host-name display on or off. Every accepted line goes through the round trip (written
// back with numbers and with names, read again: the same rule and the same line).
//
// Properties: the round trip holds for every accepted line; a refusal leaves a terminated message
// within the given size, whatever the size.
#include "fuzz_support.h"
#include "rule_roundtrip.h"

#include <kr/addr_text.h>
#include <kr/rules.h>

#include <cstring>
#include <vector>

extern "C" int LLVMFuzzerInitialize(int *, char ***)
{
    fuzz_resolver();
    return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size)
{
    fuzz_input in(data, size);
    const uint8_t how = in.byte();
    const size_t msg_size = 1 + in.byte() % 200;
    const std::string_view rest = in.rest();
    // The parsers take terminated text: the line ends at its first NUL.
    const std::string line(rest.substr(0, strnlen(rest.data(), rest.size())));
    kr_set_numeric((how & 4) != 0);

    roundtrip_report report;
    std::vector<char> msg(msg_size, 'x');
    int parsed;
    switch (how % 3) {
    case 0: {
        kr_ip_rule rule;
        parsed = kr_parse_ip_rule(&rule, line.c_str(), 7, msg.data(), msg.size());
        report = ip_roundtrip(line);
        break;
    }
    case 1: {
        kr_ipx_rule rule;
        parsed = kr_parse_ipx_rule(&rule, line.c_str(), 7, msg.data(), msg.size());
        report = ipx_roundtrip(line);
        break;
    }
    default: {
        kr_sap_rule rule;
        parsed = kr_parse_sap_rule(&rule, line.c_str(), 7, msg.data(), msg.size());
        report = sap_roundtrip(line);
        break;
    }
    }
    if ((parsed == 0) != report.accepted)
        fuzz_fail("the line is accepted once and refused once");
    if (parsed != 0 && memchr(msg.data(), '\0', msg.size()) == nullptr)
        fuzz_fail("the message is not terminated within %zu bytes", msg_size);
    if (!report.problem.empty())
        fuzz_fail("%s", report.problem.c_str());
    return 0;
}
