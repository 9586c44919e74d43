#include "description.h"
#include "device_command.h"
#include "exit_status.h"
#include "show.h"

#include "kr/refresh.h"

#include <cstdio>
#include <string>
#include <vector>

namespace {

// One row per field, one column per port.
int ports(kr_session *session, const device_options &options)
{
    if (kr_refresh(session) != 0)
        return device_failure(session, options, "refresh failed");
    nlohmann::ordered_json list = nlohmann::ordered_json::array();
    for (int32_t i = 0; i < reported_ports(session); ++i)
        list.push_back(port_record(session->ports[i]));
    if (options.json) {
        print_json(list);
        return KRCTL_OK;
    }
    if (list.empty()) {
        printf("No ports\n");
        return KRCTL_OK;
    }
    std::vector<std::string> headers = {"field"};
    std::vector<std::vector<std::string>> rows;
    for (const auto &[name, value] : list[0].items())
        rows.push_back({name});
    for (const auto &port : list) {
        headers.push_back("port " + std::to_string(headers.size() - 1));
        size_t row = 0;
        for (const auto &[name, value] : port.items()) {
            const bool hex = name == "kind";
            rows[row++].push_back(hex ? hex_text(value.get<uint32_t>(), 2) : cell_text(value));
        }
    }
    text_table table(headers);
    for (auto &row : rows)
        table.add_row(row);
    table.print(stdout);
    return KRCTL_OK;
}

} // namespace

krctl_command add_ports_command(CLI::App &app)
{
    return add_device_command(app, "ports", "Show every setting of every port of the access server", ports);
}
