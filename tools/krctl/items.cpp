// krctl items: the access server's item list as a table or as JSON.
#include "items.h"

#include "device_command.h"
#include "exit_status.h"

#include "kr/items.h"

#include <vector>

namespace {

// Enough for most devices in one call; a device with more items is asked again.
constexpr int FIRST_CAPACITY = 64;
// A device whose item count keeps growing between calls is not asked for ever.
constexpr int MAX_TRIES = 3;

json_record item_json(const kr_item &i)
{
    json_record r;
    r.field("name", i.name)
        .field("it_08", i.it_08)
        .field("it_10", i.it_10)
        .field("it_11", i.it_11)
        .hex("it_12", i.it_12)
        .field("it_02", i.it_02)
        .field("it_03", i.it_03)
        .field("it_04", i.it_04)
        .field("it_05", i.it_05)
        .field("it_06", i.it_06)
        .field("it_07", i.it_07)
        .field("it_13", i.it_13);
    return r;
}

int show_items(kr_session *session, const device_options &options)
{
    std::vector<kr_item> items(FIRST_CAPACITY);
    int count = -1;
    for (int tries = 0; tries < MAX_TRIES; ++tries) {
        std::fill(items.begin(), items.end(), kr_item{});
        count = kr_read_items(session, items.data(), static_cast<int>(items.size()));
        if (count < 0)
            return device_failure(session, options, "cannot read the items");
        if (static_cast<size_t>(count) <= items.size())
            break;
        items.resize(static_cast<size_t>(count));
    }
    if (static_cast<size_t>(count) > items.size()) {
        fprintf(stderr, "krctl: %s: the item list keeps changing; showing the first %zu of %d\n", options.host.c_str(),
                items.size(), count);
        count = static_cast<int>(items.size());
    }
    std::vector<json_record> records;
    for (int i = 0; i < count; ++i)
        records.push_back(item_json(items[static_cast<size_t>(i)]));
    print_records(item_json(kr_item{}), records, options.json);
    return KRCTL_OK;
}

} // namespace

krctl_command add_items_command(CLI::App &app)
{
    return add_device_command(app, "items", "Show the access server's item list", show_items);
}
