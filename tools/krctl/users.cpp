// krctl users: the access server's users, as a table or as JSON.
#include "users.h"

#include "device_command.h"
#include "exit_status.h"

#include "kr/tables.h"

#include <vector>

namespace {

// The one place that fixes the names and order of the output fields. show_users calls it for real
// users and for a default one, so both have the same fields.
json_record user_json(const kr_user &u)
{
    json_record r;
    r.field("name", u.name)
        .field("password_mask", u.password_mask)
        .field("user_kind", u.user_kind)
        .field("ipin_03", u.ipin_03)
        .field("ipin_04", u.ipin_04)
        .field("ipin_05", u.ipin_05)
        .hex("ipin_12", u.ipin_12)
        .field("ipin_06", u.ipin_06)
        .hex("ipin_07", u.ipin_07)
        .field("user_03", u.user_03)
        .field("user_04", u.user_04)
        .field("user_05", u.user_05)
        .field("ipback_03", u.ipback_03)
        .field("user_06", u.user_06)
        .field("ipin_09", u.ipin_09)
        .field("ipin_10", u.ipin_10)
        .field("ipin_11", u.ipin_11)
        .field("ipin_13", u.ipin_13)
        .field("ipin_14", u.ipin_14)
        .field("user_spare", u.user_spare);
    return r;
}

int show_users(kr_session *session, const device_options &options)
{
    table_list<kr_user> list(kr_read_users(session));
    // A null list can mean a table without users or a failed read. table_is_empty tells them
    // apart, and an empty table goes on to print zero records with success.
    if (list.get() == nullptr && !table_is_empty(session))
        return device_failure(session, options, "cannot read the users");
    std::vector<json_record> records;
    for (const kr_user *u = list.get(); u != nullptr; u = u->next)
        records.push_back(user_json(*u));
    // A user holding the defaults goes through user_json too, so print_records gets the field
    // names even when there is no record to take them from.
    kr_user shape;
    kr_user_defaults(&shape);
    print_records(user_json(shape), records, options.json);
    return KRCTL_OK;
}

} // namespace

krctl_command add_users_command(CLI::App &app)
{
    return add_device_command(app, "users", "Show the access server's users", show_users);
}
