/*
 * Turns raw bytes from the job socket into records, refusing a message of the wrong size or kind
 * before either process acts on it; no state is kept between calls.
 */
#include "spawner_protocol.h"

#include <cstring>

namespace {
bool terminated(const char *text, size_t size) { return memchr(text, '\0', size) != nullptr; }

bool known(report_kind kind)
{
    switch (kind) {
    case report_kind::hello:
    case report_kind::started:
    case report_kind::not_started:
    case report_kind::ended:
        return true;
    }
    return false;
}
} // namespace

bool read_job(const void *bytes, size_t length, spawn_job &job)
{
    // The spawner receives into one byte more than a job, so an overlong message fails here
    // instead of passing cut to size.
    if (bytes == nullptr || length != sizeof job)
        return false;
    // Overwrites job even when the checks below then refuse it.
    memcpy(&job, bytes, sizeof job);
    switch (job.kind) {
    case job_kind::answer:
        return terminated(job.secret, sizeof job.secret) && terminated(job.filter_name, sizeof job.filter_name) &&
               job.filter_name[0] != '\0';
    // kill() with 0 or a negative pid would signal a whole process group.
    case job_kind::hangup:
        return job.worker > 0;
    }
    return false;
}

size_t read_reports(const void *bytes, size_t length, spawner_report (&reports)[REPORTS_PER_MESSAGE])
{
    if (bytes == nullptr || length == 0 || length % sizeof(spawner_report) != 0 ||
        length / sizeof(spawner_report) > REPORTS_PER_MESSAGE)
        return 0;
    const size_t count = length / sizeof(spawner_report);
    memcpy(reports, bytes, length);
    // One unknown kind refuses the whole message, and the main process then drops that spawner.
    for (size_t i = 0; i < count; ++i)
        if (!known(reports[i].kind))
            return 0;
    return count;
}

bool hello_matches(const spawner_report &hello)
{
    return hello.kind == report_kind::hello && hello.value == static_cast<int32_t>(SPAWNER_PROTOCOL) &&
           hello.entry == sizeof(spawn_job) && hello.reserved == sizeof(spawner_report);
}
