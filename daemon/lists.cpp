#include "lists.h"

#include "log.h"
#include "settings.h"
#include "text.h"

#include "config/dbm.h"
#include "config/lists.h"
#include "config/names.h"
#include "proto/wire.h"

#include <cerrno>
#include <cstdint>
#include <cstring>

namespace {
// The lists asked for most recently stay open, each checked against its file before every
// lookup; more lists than this take turns. Each open list holds two descriptors.
constexpr size_t KEPT_LISTS = 8;

struct list_slot {
    char name[ATTR_TEXT_SIZE] = ""; // "" for a free slot
    uint64_t used = 0;              // the count of the lookup that last used it
    dbm_reader *reader = nullptr;
};

struct list_table {
    dbm_reader readers[KEPT_LISTS + 1];
    list_slot slots[KEPT_LISTS];
    dbm_reader *spare = &readers[KEPT_LISTS]; // opens a list that is not in the table
    char dir[PATH_BUFFER_SIZE] = "";          // the configuration directory of the open lists
    uint64_t lookups = 0;

    list_table()
    {
        for (size_t i = 0; i < KEPT_LISTS; ++i)
            slots[i].reader = &readers[i];
    }
};

list_table &table()
{
    static list_table lists;
    return lists;
}

void close_all(list_table &lists)
{
    for (list_slot &slot : lists.slots) {
        slot.reader->close();
        slot.name[0] = '\0';
    }
}

enum class list_open { open, missing, too_long, no_descriptors };

bool out_of_descriptors(int error) { return error == EMFILE || error == ENFILE; }

// The list's database in place now, from the table or opened into it (in place of the list left
// unused longest); missing when there is no such database.
list_open open_list(const char *list_name, const dbm_handle *&handle)
{
    list_table &lists = table();
    const char *dir = settings().filter_dir;
    if (strcmp(dir, lists.dir) != 0) {
        close_all(lists);
        if (copy_text(lists.dir, sizeof lists.dir, dir) != strlen(dir)) {
            lists.dir[0] = '\0';
            return list_open::too_long;
        }
    }
    ++lists.lookups;
    for (list_slot &slot : lists.slots) {
        if (slot.name[0] != '\0' && strcmp(slot.name, list_name) == 0) {
            slot.used = lists.lookups;
            handle = slot.reader->current();
            return handle != nullptr ? list_open::open : list_open::missing;
        }
    }
    char base[PATH_BUFFER_SIZE];
    if (list_base_name(base, sizeof base, dir, list_name) != 0 || lists.spare->set_base(base) != 0)
        return list_open::too_long;
    handle = lists.spare->current();
    if (handle == nullptr && out_of_descriptors(errno)) {
        // The lists kept open hold the descriptors: they give way to the one asked for now.
        close_all(lists);
        handle = lists.spare->current();
    }
    if (handle == nullptr)
        return out_of_descriptors(errno) ? list_open::no_descriptors
                                         : list_open::missing; // a missing list takes no place from an open one
    list_slot *victim = &lists.slots[0];
    for (list_slot &slot : lists.slots)
        if (slot.used < victim->used)
            victim = &slot;
    victim->reader->close();
    std::swap(victim->reader, lists.spare);
    copy_text(victim->name, sizeof victim->name, list_name);
    victim->used = lists.lookups;
    return list_open::open;
}

void log_too_long(const char *logged_name)
{
    dlog_error("Error: list %s in configuration directory %s makes file names longer than %zu characters\n",
               logged_name, settings().filter_dir, PATH_BUFFER_SIZE - 1);
}
} // namespace

int list_includes(const char *list_name, const char *dotted_address)
{
    const bool debug = settings().debug_mode != 0;
    char logged_name[LOGGED_NAME_SIZE];
    // A name with a "/", or "." or "..", would reach outside the lists: it names no list.
    const dbm_handle *list = nullptr;
    list_open opened = is_list_name(list_name) ? open_list(list_name, list) : list_open::missing;
    if (opened == list_open::too_long) {
        log_too_long(kr_printable(logged_name, sizeof logged_name, list_name));
        return 0;
    }
    if (opened == list_open::no_descriptors) {
        dlog_error("Error: could not open list %s: %s\n", kr_printable(logged_name, sizeof logged_name, list_name),
                   strerror(errno));
        return -1;
    }
    if (opened == list_open::missing) {
        if (debug)
            dlog_debug("no list %s found for address %s\n", kr_printable(logged_name, sizeof logged_name, list_name),
                       dotted_address);
        return 0;
    }
    datum value = list->fetch(std::string_view(dotted_address, strlen(dotted_address)));
    const bool included = value.dptr != nullptr && value.dsize > 0;
    if (debug)
        dlog_debug(included ? "list %s includes address %s\n" : "list %s does not include address %s\n",
                   kr_printable(logged_name, sizeof logged_name, list_name), dotted_address);
    return included ? 1 : 0;
}

void prepare_list(const char *list_name)
{
    const dbm_handle *list = nullptr;
    if (is_list_name(list_name) && open_list(list_name, list) == list_open::too_long) {
        char logged_name[LOGGED_NAME_SIZE];
        log_too_long(kr_printable(logged_name, sizeof logged_name, list_name));
    }
}

void close_lists() { close_all(table()); }

bool lists_held_descriptors(int error)
{
    if (!out_of_descriptors(error))
        return false;
    close_lists();
    return true;
}

long open_lists()
{
    long count = 0;
    for (const list_slot &slot : table().slots)
        if (slot.name[0] != '\0' && slot.reader->is_open())
            ++count;
    return count;
}
