// Who the daemon runs as, and what its processes let out.
//
// Started as root on a configuration directory that another user owns, the daemon becomes that
// user, with the user's groups, once its sockets are bound: everything it reads and writes later
// (the clients file, the client cache, the lists, the filters, the log) is that user's, and a link
// planted in the directory leads nowhere the user could not go anyway. Started as root on a
// directory of root's, or as anyone else, it stays who it is.
//
//     const process_user user = settle_process_user(); // at start, before the first log line
//     ... bind the sockets ...
//     become_process_user(user);                        // then keep_memory_private()
#pragma once

#include <string>
#include <sys/types.h>

struct process_user {
    bool change = false; // false: the daemon stays who it is
    uid_t uid = 0;
    gid_t gid = 0;
    std::string name; // the user's name in the password database; "" when it has none
};

// The user the daemon is to run as, from the owner of settings().filter_dir. When it is to change
// and the log is a file (-l), a forked child tries to open the log as that user first: a log file
// the user could not open is reported on standard error now, while it can still be seen, since
// every line would be lost after the change.
process_user settle_process_user();

// The change: supplementary groups (the user's, from the group database, or none), group, user,
// each checked, and root out of reach afterwards. The log says who the daemon runs as now. Ends
// the start (status 255) with a message when any step fails. Nothing to do when user.change is
// false.
void become_process_user(const process_user &user);

// No core file (a soft core limit of 0, and not dumpable, so that no core is written whatever
// the limit) and no tracing or reading of the daemon's memory by another process of the same user
// without the privilege to trace: a core or a tracer would see every secret the process has seen.
// Workers inherit both. The kernel sets dumpable again at each change of user, so this comes after
// become_process_user.
void keep_memory_private();
