// krctl filters: each filter with its rules as rule text, or as JSON records with the text beside
// each rule's fields.
#include "filters.h"

#include "device_command.h"
#include "exit_status.h"
#include "printable.h"

#include "kr/filters.h"
#include "kr/rules.h"

#include <cstdio>
#include <memory>
#include <string>
#include <vector>

namespace {

// Rule lines are short; the longest IP rule with host names still fits.
constexpr size_t RULE_TEXT_SIZE = 1024;

struct filters_options {
    bool numeric = false;
    std::string name; // only the filters of this name
};

struct filter_list_owner {
    kr_filter *head;
    ~filter_list_owner() { kr_free_filters(head); }
};

std::string ip_text(const kr_ip_rule &r, bool numeric)
{
    char line[RULE_TEXT_SIZE];
    kr_format_ip_rule(line, sizeof line, &r, numeric ? 1 : 0);
    return line;
}

std::string ipx_text(const kr_ipx_rule &r)
{
    char line[RULE_TEXT_SIZE];
    kr_format_ipx_rule(line, sizeof line, &r);
    return line;
}

std::string sap_text(const kr_sap_rule &r)
{
    char line[RULE_TEXT_SIZE];
    kr_format_sap_rule(line, sizeof line, &r);
    return line;
}

nlohmann::ordered_json with_text(const json_record &record, const std::string &text)
{
    nlohmann::ordered_json object = record.json();
    object["text"] = text;
    return object;
}

nlohmann::ordered_json ip_json(const kr_ip_rule &r, bool numeric)
{
    json_record j;
    j.field("number", r.number)
        .field("flags", r.flags)
        .field("src", r.src)
        .field("src_bits", r.src_bits)
        .field("dst", r.dst)
        .field("dst_bits", r.dst_bits)
        .field("protocol", r.protocol)
        .field("src_port", r.src_port)
        .field("dst_port", r.dst_port);
    return with_text(j, ip_text(r, numeric));
}

nlohmann::ordered_json ipx_json(const kr_ipx_rule &r)
{
    json_record j;
    j.field("number", r.number)
        .field("flags", r.flags)
        .field("src_net", r.src_net)
        .field("src_host", r.src_host)
        .field("src_socket", r.src_socket)
        .field("dst_net", r.dst_net)
        .field("dst_host", r.dst_host)
        .field("dst_socket", r.dst_socket);
    return with_text(j, ipx_text(r));
}

nlohmann::ordered_json sap_json(const kr_sap_rule &r)
{
    json_record j;
    j.field("number", r.number)
        .field("flags", r.flags)
        .field("server", r.server)
        .field("service", r.service)
        .field("network", r.network)
        .field("host", r.host)
        .field("socket", r.socket);
    return with_text(j, sap_text(r));
}

nlohmann::ordered_json filter_json(const kr_filter &f, bool numeric)
{
    json_record j;
    j.field("name", f.name)
        .field("ip_count", f.ip_count)
        .field("ipx_count", f.ipx_count)
        .field("sap_count", f.sap_count);
    nlohmann::ordered_json object = j.json();
    nlohmann::ordered_json &ip = object["ip_rules"] = nlohmann::ordered_json::array();
    for (const kr_ip_rule *r = f.ip_rules; r != nullptr; r = r->next)
        ip.push_back(ip_json(*r, numeric));
    nlohmann::ordered_json &ipx = object["ipx_rules"] = nlohmann::ordered_json::array();
    for (const kr_ipx_rule *r = f.ipx_rules; r != nullptr; r = r->next)
        ipx.push_back(ipx_json(*r));
    nlohmann::ordered_json &sap = object["sap_rules"] = nlohmann::ordered_json::array();
    for (const kr_sap_rule *r = f.sap_rules; r != nullptr; r = r->next)
        sap.push_back(sap_json(*r));
    return object;
}

// The rule lines of a filter: IP, then IPX, then SAP rules, each in listing order.
std::vector<std::string> rule_lines(const kr_filter &f, bool numeric)
{
    std::vector<std::string> lines;
    for (const kr_ip_rule *r = f.ip_rules; r != nullptr; r = r->next)
        lines.push_back(ip_text(*r, numeric));
    for (const kr_ipx_rule *r = f.ipx_rules; r != nullptr; r = r->next)
        lines.push_back(ipx_text(*r));
    for (const kr_sap_rule *r = f.sap_rules; r != nullptr; r = r->next)
        lines.push_back(sap_text(*r));
    return lines;
}

int show_filters(kr_session *session, const device_options &options, const filters_options &own)
{
    // A program reading JSON gets texts that read the same on every machine and parse back
    // without a resolver.
    const bool numeric = own.numeric || options.json;
    kr_set_numeric(numeric ? 1 : 0);
    filter_list_owner list{kr_read_filters(session)};
    if (list.head == nullptr && !table_is_empty(session))
        return device_failure(session, options, "cannot read the filters");
    // The IPX and SAP listings only stop when they fail: a closed session says that their rules
    // are missing, and a partial table is no success.
    if (session->fd < 0)
        return device_failure(session, options, "cannot read the IPX and SAP rules");
    std::vector<const kr_filter *> shown;
    for (const kr_filter *f = list.head; f != nullptr; f = f->next)
        if (own.name.empty() || own.name == f->name)
            shown.push_back(f);
    if (!own.name.empty() && shown.empty()) {
        fprintf(stderr, "krctl: %s: no filter named %s\n", options.host.c_str(), printable(own.name).c_str());
        return KRCTL_DEVICE_FAILED;
    }
    if (options.json) {
        nlohmann::ordered_json document = nlohmann::ordered_json::array();
        for (const kr_filter *f : shown)
            document.push_back(filter_json(*f, numeric));
        print_json(document);
        return KRCTL_OK;
    }
    // One filter by name: its rules alone, to compare with its file. All of them: each under its name.
    for (size_t i = 0; i < shown.size(); ++i) {
        const kr_filter *f = shown[i];
        if (own.name.empty())
            printf("%sfilter %s: %d IP, %d IPX, %d SAP rules\n", i > 0 ? "\n" : "", printable(f->name).c_str(),
                   f->ip_count, f->ipx_count, f->sap_count);
        for (const std::string &line : rule_lines(*f, numeric))
            printf("%s%s\n", own.name.empty() ? "  " : "", printable(line).c_str());
    }
    return KRCTL_OK;
}

} // namespace

krctl_command add_filters_command(CLI::App &app)
{
    auto own = std::make_shared<filters_options>();
    krctl_command command = add_device_command(
        app, "filters", "Show the access server's filters with their rules",
        [own](kr_session *session, const device_options &options) { return show_filters(session, options, *own); });
    command.options->add_flag("-n,--numeric", own->numeric,
                              "Addresses and ports as numbers, no name lookups (always so with --json)");
    command.options->add_option("NAME", own->name, "Only the filter of this name");
    return command;
}
