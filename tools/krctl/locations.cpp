// krctl locations: the access server's locations, as a table or as JSON.
#include "locations.h"

#include "device_command.h"
#include "exit_status.h"

#include "kr/tables.h"

#include <string>
#include <vector>

namespace {

// The order of these calls fixes the order of the JSON keys and of the table columns, so moving
// one changes both outputs. The two hex calls give plain numbers in JSON and 0x... in the table.
json_record location_json(const kr_location &l)
{
    json_record r;
    r.field("name", l.name)
        .field("lo_02", l.lo_02)
        .field("lo_03", l.lo_03)
        .field("lo_04", l.lo_04)
        .field("lo_05", l.lo_05)
        .hex("lo_17", l.lo_17)
        .field("lo_06", l.lo_06)
        .field("lo_06_seconds", l.lo_06_seconds)
        .field("lo_07", l.lo_07)
        .field("lo_08", l.lo_08)
        .field("lo_10", l.lo_10)
        .hex("lo_11", l.lo_11)
        .field("lo_12", l.lo_12)
        .field("lo_13", l.lo_13)
        .field("lo_14", l.lo_14)
        .field("lo_09", l.lo_09)
        .field("lo_15", l.lo_15)
        .field("part_1", l.part_1)
        .field("part_2", l.part_2)
        .field("part_3", l.part_3)
        .field("part_4", l.part_4)
        .field("lo_19", l.lo_19)
        .field("lo_20", l.lo_20)
        .field("lo_18", l.lo_18);
    return r;
}

int show_locations(kr_session *session, const device_options &options)
{
    table_list<kr_location> list(kr_read_locations(session));
    if (list.get() == nullptr && !table_is_empty(session))
        return device_failure(session, options, "cannot read the locations");
    std::vector<json_record> records;
    for (const kr_location *l = list.get(); l != nullptr; l = l->next)
        records.push_back(location_json(*l));
    print_records(location_json(kr_location{}), records, options.json);
    return KRCTL_OK;
}

} // namespace

krctl_command add_locations_command(CLI::App &app)
{
    return add_device_command(app, "locations", "Show the access server's locations", show_locations);
}
