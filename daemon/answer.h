// The answer to a checked info-request: the list lookup, or the filter download's accept or
// reject and its rules. Run where the request is answered: in a worker, or in the main process
// with -s (and for list questions with -w).
#pragma once

#include "packet.h"

#include <cstdint>

class kept_lists;

// What check_info_request (handler.h) found, handed to the answer so that nothing is searched
// twice. The texts live in the request's attributes (in a worker, in its copy of them).
struct info_question {
    const char *filter_name = nullptr;
    uint32_t address = 0; // IP-Address, host order: 0 asks for a download
};

// Answers a request that passed check_info_request with its question (and downloads the filter for
// an accepted load), from the lists this process keeps open: the serve step's in the main process,
// the copy of the spawner's in a worker. They give way when the filter's open meets a full
// descriptor table.
void answer_info_request(kept_lists &lists, request_ptr request, const info_question &question, int server_socket);
