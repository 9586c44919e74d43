// What the main process and the spawner say to each other over the job socket, a socket pair of
// kind SOCK_SEQPACKET: each message is whole or not there.
//
//   main -> spawner   one job a message: answer a request in a new worker, or send SIGHUP to one
//   spawner -> main   one or more reports a message: hello (once, first), started, not started,
//                     ended
//
// Both ends are built from the same sources, and the hello carries SPAWNER_PROTOCOL and the
// sizes, so a spawner of another build (an upgrade while the daemon runs) is refused at once.
// Nothing here touches a socket: the callers send and receive the bytes.
#pragma once

#include "proto/wire.h"

#include <cstddef>
#include <cstdint>
#include <sys/types.h>

// Changes whenever a record below changes meaning.
inline constexpr uint32_t SPAWNER_PROTOCOL = 1;

// The descriptors the spawner is started with; every other one is closed at its start.
inline constexpr int SPAWNER_JOB_FD = 3;         // its end of the job socket
inline constexpr int SPAWNER_SERVER_FD = 4;      // the UDP socket the workers' replies go out on
inline constexpr int SPAWNER_METRICS_FD = 5;     // the counters' page (metrics.h)
inline constexpr int SPAWNER_HOST_NAMES_FD = 6;  // the host name memo (host_memo.h)
inline constexpr int SPAWNER_LIST_ERRORS_FD = 7; // the notes of unreadable lists (lists.h)
inline constexpr int SPAWNER_FIRST_FREE_FD = 8;

enum class job_kind : uint32_t {
    answer = 1, // fork a worker that answers the request
    hangup = 2, // send SIGHUP to this worker, if it is still the spawner's
};

// One job. For an answer, everything the worker needs and nothing more: the request's header
// fields, the client's secret, and what the checks found. The main process wipes its copy once it
// is sent, the spawner once the worker is forked.
struct spawn_job {
    job_kind kind;
    int32_t worker; // hangup: its pid
    uint64_t entry; // answer: the queue's entry, named again in the report
    uint64_t received_ns;
    uint32_t client_addr; // host order
    uint32_t address;     // IP-Address asked about, host order; 0 asks for a download
    uint16_t client_port; // host order
    uint8_t id;
    uint8_t authenticator[AUTHENTICATOR_LENGTH];
    char secret[SECRET_SIZE];
    char filter_name[ATTR_TEXT_SIZE];
};

enum class report_kind : uint32_t {
    hello = 1,       // value: SPAWNER_PROTOCOL; entry: sizeof(spawn_job); worker: the spawner's pid
    started = 2,     // entry's worker is worker
    not_started = 3, // entry got no worker; value: the fork's errno
    ended = 4,       // worker has ended and been collected
};

struct spawner_report {
    report_kind kind;
    int32_t worker;
    uint64_t entry;
    int32_t value;
    uint32_t reserved;
};

// Reports the spawner sends in one message at most.
inline constexpr size_t REPORTS_PER_MESSAGE = 64;

// The job in bytes, if they are one whole job of a known kind with its texts terminated: true and
// job filled. Anything else is refused.
bool read_job(const void *bytes, size_t length, spawn_job &job);

// The reports in bytes, if they are a whole number of reports (1 to REPORTS_PER_MESSAGE) each of a
// known kind: their count, copied into reports. 0 for anything else.
size_t read_reports(const void *bytes, size_t length, spawner_report (&reports)[REPORTS_PER_MESSAGE]);

// True when the hello speaks this build's protocol.
bool hello_matches(const spawner_report &hello);
