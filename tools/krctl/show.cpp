#include "show.h"
#include "description.h"
#include "device_command.h"
#include "exit_status.h"

#include "kr/refresh.h"

#include <cstdio>
#include <string>

namespace {

// Columns of the port table of show; krctl ports has every field.
constexpr const char *PORT_COLUMNS[] = {"name", "kind", "pt_07", "pt_17", "pt_12", "pt_13", "pt_14", "pt_08", "prompt"};

void print_global(const nlohmann::ordered_json &record)
{
    printf("Global settings\n");
    text_table table({"field", "value"});
    for (const auto &[name, value] : record.items()) {
        if (value.is_array())
            continue; // the ports and interfaces have sections of their own
        table.add_row(
            {name, name == "caps" || name == "options" ? hex_text(value.get<uint32_t>(), 8) : cell_text(value)});
    }
    table.print(stdout);
}

void print_ethers(const kr_session *session, const nlohmann::ordered_json &record)
{
    const nlohmann::ordered_json &ethers = record["ethers"];
    printf("\nEthernet interfaces: %d", session->ether_count);
    // The reported count and the entries in the record can differ. Both are then shown, as in
    // "Ethernet interfaces: 3 reported, 2 read"; when they agree, the number stands alone.
    if (static_cast<int32_t>(ethers.size()) != session->ether_count)
        printf(" reported, %zu read", ethers.size());
    printf("\n");
    if (ethers.empty())
        return;
    std::vector<std::string> headers;
    // The first interface names the columns and the rows below are filled by position, so the
    // records must share one field order.
    for (const auto &[name, value] : ethers[0].items())
        headers.push_back(name);
    text_table table(headers);
    for (const auto &ether : ethers) {
        std::vector<std::string> cells;
        for (const auto &[name, value] : ether.items())
            cells.push_back(cell_text(value));
        table.add_row(cells);
    }
    table.print(stdout);
}

void print_capabilities(uint32_t caps)
{
    printf("\nCapabilities: %s\n", hex_text(caps, 8).c_str());
    std::string line;
    // A blank goes before each name but the first. With no names the line stays empty and "(none)"
    // is printed.
    for (const std::string &name : capability_names(caps))
        line += (line.empty() ? "" : " ") + name;
    printf("%s\n", line.empty() ? "(none)" : line.c_str());
}

void print_port_summary(const nlohmann::ordered_json &ports)
{
    printf("\nPorts: %zu\n", ports.size());
    if (ports.empty())
        return;
    text_table table(std::vector<std::string>(std::begin(PORT_COLUMNS), std::end(PORT_COLUMNS)));
    for (const auto &port : ports) {
        std::vector<std::string> cells;
        for (const char *column : PORT_COLUMNS) {
            // Each name in PORT_COLUMNS must be a key of the port record: on a const object,
            // operator[] does not add a missing key, and the behaviour is undefined.
            const auto &value = port[column];
            cells.push_back(std::string(column) == "kind" ? hex_text(value.get<uint32_t>(), 2) : cell_text(value));
        }
        table.add_row(cells);
    }
    table.print(stdout);
}

int show(kr_session *session, const device_options &options)
{
    if (kr_refresh(session) != 0)
        return device_failure(session, options, "refresh failed");
    nlohmann::ordered_json record = session_record(session);
    if (options.json) {
        nlohmann::ordered_json names = nlohmann::ordered_json::array();
        for (const std::string &name : capability_names(session->caps))
            names.push_back(name);
        print_json({{"session", record}, {"capabilities", names}});
        return KRCTL_OK;
    }
    print_global(record);
    print_ethers(session, record);
    print_capabilities(session->caps);
    print_port_summary(record["ports"]);
    return KRCTL_OK;
}

} // namespace

krctl_command add_show_command(CLI::App &app)
{
    return add_device_command(
        app, "show", "Show the access server's global settings, Ethernet interfaces, capabilities and ports", show);
}
