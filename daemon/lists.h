// Address lists: the daemon's lookup. The lists' files and format are the configuration
// library's.
//
// The lists a process keeps open, and its notes of the lists it found unreadable, are an object of
// that process: the main process's serve step builds one (serve_context.h), the spawner builds its
// own, and each of the spawner's workers reads through the copy it inherits with the fork.
//
//     kept_lists lists;
//     lists.prepare("office");                        // before the question is handed on
//     int included = lists.includes("office", "10.0.0.1");
//     open_making_room(open, [&] { lists.close_all(); });
#pragma once

#include <cstdint>
#include <memory>

// The shortest time between two errors about one unreadable list.
inline constexpr int64_t LIST_ERROR_INTERVAL_MS = 60 * 1000;

class kept_lists {
  public:
    kept_lists();
    ~kept_lists();
    kept_lists(const kept_lists &) = delete;
    kept_lists &operator=(const kept_lists &) = delete;

    // 1 when the list includes the dotted address; 0 otherwise, a missing list among the cases; -1
    // when the list exists but cannot be read (no permission, a damaged file, no descriptors even
    // with the lists kept open closed): nothing is known then, and nothing may be answered. The
    // error names the list and the reason, at most once a minute per list (with the count of
    // questions left unanswered since), and is counted as a list_unreadable outcome.
    int includes(const char *list_name, const char *dotted_address);

    // Opens the list (or checks the one open) ahead of the question's answer: in the main process
    // before the question is handed to a spawner, and in the spawner before it forks the worker,
    // which then reads through the copy it inherits rather than opening the list itself. False
    // (logged and counted as includes does) when the list exists but cannot be opened: the
    // question is not answered, and no worker is forked for it.
    bool prepare(const char *list_name);

    // Makes the notes of when each unreadable list was last named shared (main process, at start)
    // and returns their memory file, for the spawner (open while this object lives); -1 when they
    // could not be shared.
    int share_error_notes();
    // In the spawner: the main process's notes, mapped from their memory file (which stays the
    // caller's). -1 when the file holds no such notes.
    int attach_error_notes(int fd);

    // The clock of the interval between two errors about one list (monotonic_ms by default, null
    // restores it); set by tests.
    void set_error_clock(int64_t (*clock)());

    // Closes every list kept open: the release of open_making_room (descriptors.h) everywhere.
    void close_all();

    // How many lists are kept open now.
    long count() const;

  private:
    struct state;
    std::unique_ptr<state> state_;
};
