// orvand-spawner: forks the workers of an orvand daemon. Started by the daemon only, with the
// descriptors and arguments it gives (spawner_protocol.h, worker_spawners.cpp):
//
//     orvand-spawner --program NAME --dir DIRECTORY [--log FILE] [--debug]
#include "counted_resolver.h"
#include "host_memo.h"
#include "lists.h"
#include "log.h"
#include "metrics.h"
#include "settings.h"
#include "signals.h"
#include "spawner.h"
#include "spawner_protocol.h"

#include <cerrno>
#include <climits>
#include <csignal>
#include <cstdio>
#include <cstring>
#include <malloc.h>
#include <string_view>
#include <sys/prctl.h>
#include <sys/socket.h>
#include <unistd.h>

namespace {
constexpr int EXIT_USAGE = 2;

bool scan(int argc, char *argv[])
{
    daemon_settings &s = settings();
    for (int i = 1; i < argc; ++i) {
        const std::string_view option = argv[i];
        const bool has_value = i + 1 < argc;
        if (option == "--program" && has_value)
            s.program_name = argv[++i];
        else if (option == "--dir" && has_value)
            s.filter_dir = argv[++i];
        else if (option == "--log" && has_value)
            s.log_file = argv[++i];
        else if (option == "--debug")
            s.debug_mode = 1;
        else
            return false;
    }
    return true;
}

// The job socket is a socket pair's end: anything else means the program was not started by the
// daemon.
bool started_by_daemon()
{
    int type = 0;
    socklen_t length = sizeof type;
    return getsockopt(SPAWNER_JOB_FD, SOL_SOCKET, SO_TYPE, &type, &length) == 0 && type == SOCK_SEQPACKET;
}
} // namespace

int main(int argc, char *argv[])
{
    // Whatever else the daemon had open is not the workers' to hold.
    close_range(SPAWNER_FIRST_FREE_FD, UINT_MAX, 0);
    reset_settings("orvand");
    if (!scan(argc, argv) || !started_by_daemon()) {
        fprintf(stderr, "%s: started by orvand only\n", argc > 0 ? argv[0] : "orvand-spawner");
        return EXIT_USAGE;
    }
    settings().server_socket = SPAWNER_SERVER_FD;
    // No fast bins: a small block the spawner frees is merged at once. Otherwise a worker's first
    // larger allocation (a list's bucket) gathers every small block freed before its fork, writing
    // to, and so copying, each heap page they lie on.
    mallopt(M_MXFAST, 0);
    // exec made the process dumpable again; its workers hold clients' secrets.
    prctl(PR_SET_DUMPABLE, 0, 0, 0, 0);
    install_signal_handlers();
    // The spawner's lists, which its workers read through the copies they inherit.
    kept_lists lists;
    set_log_descriptor_release([&lists] { lists.close_all(); });
    // The workers' lookups through libkr counted as the main process's are.
    count_resolver_lookups();
    if (metrics_attach(SPAWNER_METRICS_FD) != 0 || attach_host_name_memo(SPAWNER_HOST_NAMES_FD) != 0 ||
        lists.attach_error_notes(SPAWNER_LIST_ERRORS_FD) != 0) {
        dlog_error("system error: worker spawner: the daemon's shared memory cannot be mapped: %s\n", strerror(errno));
        set_log_descriptor_release(nullptr);
        return 1;
    }
    const int result = run_spawner(lists);
    set_log_descriptor_release(nullptr); // the lists end with this function
    return result;
}
