#include "lists.h"

#include "log.h"
#include "settings.h"
#include "text.h"

#include "config/dbm.h"
#include "config/lists.h"
#include "config/names.h"

#include <cstring>
#include <fcntl.h>

int list_includes(const char *list_name, const char *dotted_address)
{
    const bool debug = settings().debug_mode != 0;
    char logged_name[LOGGED_NAME_SIZE];
    kr_printable(logged_name, sizeof logged_name, list_name);
    // A name with a "/", or "." or "..", would reach outside the lists: it names no list.
    if (!is_list_name(list_name)) {
        if (debug)
            dlog_debug("no list %s found for address %s\n", logged_name, dotted_address);
        return 0;
    }
    char base[PATH_BUFFER_SIZE];
    if (list_base_name(base, sizeof base, settings().filter_dir, list_name) != 0) {
        dlog_error("Error: list %s in configuration directory %s makes file names longer than %zu characters\n",
                   logged_name, settings().filter_dir, PATH_BUFFER_SIZE - 1);
        return 0;
    }
    dbm_handle list(base, O_RDONLY, 0);
    if (!list.is_open()) {
        if (debug)
            dlog_debug("no list %s found for address %s\n", logged_name, dotted_address);
        return 0;
    }
    datum value = list.fetch(std::string_view(dotted_address, strlen(dotted_address)));
    bool included = value.dptr != nullptr && value.dsize > 0;
    list.close();
    if (!included) {
        if (debug)
            dlog_debug("list %s does not include address %s\n", logged_name, dotted_address);
        return 0;
    }
    if (debug)
        dlog_debug("list %s includes address %s\n", logged_name, dotted_address);
    return 1;
}
