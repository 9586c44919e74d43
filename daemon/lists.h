// Address lists: the daemon's lookup. The lists' files and format are the configuration
// library's.
#pragma once

#include <cstdint>

// 1 when the list includes the dotted address; 0 otherwise, a missing list among the cases; -1
// when the list exists but cannot be read (no permission, a damaged file, no descriptors even
// with the lists kept open closed): nothing is known then, and nothing may be answered. The
// error names the list and the reason, at most once a minute per list (with the count of
// questions left unanswered since), and is counted as a list_unreadable outcome.
int list_includes(const char *list_name, const char *dotted_address);

// Opens the list (or checks the one open) ahead of the question's answer: in the main process
// before the question is handed to a spawner, and in the spawner before it forks the worker, which
// then reads through the copy it inherits rather than opening the list itself. False (logged and
// counted as list_includes does) when the list exists but cannot be opened: the question is not
// answered, and no worker is forked for it.
bool prepare_list(const char *list_name);

// Makes the notes of when each unreadable list was last named shared (main process, at start)
// and returns their memory file, for the spawner; -1 when they could not be shared.
int share_list_error_notes();
// In the spawner: the main process's notes, mapped from their memory file. -1 when the file holds
// no such notes.
int attach_list_error_notes(int fd);

// The shortest time between two errors about one unreadable list.
inline constexpr int64_t LIST_ERROR_INTERVAL_MS = 60 * 1000;
// The clock of that interval (monotonic_ms by default, null restores it); set by tests.
void set_list_error_clock(int64_t (*clock)());

// Closes every list kept open: the release of open_making_room (descriptors.h) everywhere.
void close_kept_lists();

// How many lists this process keeps open now.
long kept_list_count();
