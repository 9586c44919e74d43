// What the main process's serve step builds, once, and hands to every part that uses it. Each
// part is an object of the serve step: none is a process-wide instance, so a test builds the
// parts it drives and nothing of one test is left over for the next.
//
// What stays process-wide, on purpose: the settings (set by the options, read-only afterwards,
// the spawner's from its arguments), the log, the counters' page and the host name memo (memory
// shared with every worker, mapped before the first fork).
#pragma once

class client_registry;
class dispatcher;
class event_loop;
class kept_lists;
class sender_log;

struct serve_context {
    event_loop &loop;
    // Where each checked request is answered: the queue and the spawners behind it.
    dispatcher &requests;
    // The clients file, the client cache and the lookups of senders and of names for messages.
    client_registry &clients;
    // The per-sender limit on the messages of datagrams; each datagram's scope takes it.
    sender_log &senders;
    // The lists kept open in this process: prepared before a worker's question is handed on, read
    // for the questions answered here, closed when an open meets a full descriptor table.
    kept_lists &lists;
};
