#include "lists.h"

#include "clock.h"
#include "descriptors.h"
#include "log.h"
#include "metrics.h"
#include "sender_log.h"
#include "settings.h"
#include "shared_memory.h"
#include "text.h"

#include "config/dbm.h"
#include "config/lists.h"
#include "config/names.h"
#include "proto/wire.h"

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <cstdint>
#include <cstring>
#include <iterator>
#include <new>
#include <sched.h>
#include <sys/mman.h>
#include <sys/stat.h>
#include <unistd.h>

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

void close_every_list(list_table &lists)
{
    for (list_slot &slot : lists.slots) {
        slot.reader->close();
        slot.name[0] = '\0';
    }
}

enum class list_open { open, missing, too_long, unreadable };

// What a failed open of a list tells of it. The dbm library leaves errno as it was when the file
// it opens is no database, so a file in place without a system error is a damaged one.
constexpr const char *NOT_A_DATABASE = "not a dbm database";
constexpr const char *LOOKUP_FAILED = "the database is damaged: a lookup in it failed";

bool absent(int error) { return error == ENOENT || error == ENOTDIR; }

// After a failed open with open_error: missing when no data file is in place, else unreadable with
// the reason (the open's error, or the one that keeps the files from being looked at).
list_open classify_failed_open(const char *base, int open_error, const char *&reason)
{
    int stat_error = 0;
    bool in_place = false;
    for (const char *suffix : {DBM_DB_SUFFIX, DBM_PAG_SUFFIX}) {
        char file[PATH_BUFFER_SIZE];
        struct stat status;
        if (format_path(file, sizeof file, "%s%s", base, suffix) != 0)
            continue;
        if (stat(file, &status) == 0)
            in_place = true;
        else if (!absent(errno))
            stat_error = errno;
    }
    if (in_place) {
        reason = open_error == 0 || absent(open_error) || open_error == EINVAL ? NOT_A_DATABASE : strerror(open_error);
        return list_open::unreadable;
    }
    if (stat_error != 0) {
        reason = strerror(stat_error);
        return list_open::unreadable;
    }
    return list_open::missing;
}

// The list's database in place now, from the table or opened into it (in place of the list left
// unused longest); missing when there is no such database, unreadable (with the reason) when there
// is one that cannot be opened.
list_open open_list(list_table &lists, const char *list_name, const dbm_handle *&handle, const char *&reason)
{
    const char *dir = settings().filter_dir;
    if (strcmp(dir, lists.dir) != 0) {
        close_every_list(lists);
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
            if (handle != nullptr)
                return list_open::open;
            // Gone or not readable now: the slot is freed, and the open below says which.
            slot.reader->close();
            slot.name[0] = '\0';
            slot.used = 0;
            break;
        }
    }
    char base[PATH_BUFFER_SIZE];
    if (list_base_name(base, sizeof base, dir, list_name) != 0 || lists.spare->set_base(base) != 0)
        return list_open::too_long;
    // The lists kept open hold the descriptors: they give way to the one asked for now.
    handle = open_making_room(
        [&] {
            errno = 0;
            return lists.spare->current();
        },
        [&] { close_every_list(lists); });
    if (handle == nullptr) { // a missing list takes no place from an open one
        const int open_error = errno;
        list_open result = classify_failed_open(base, open_error, reason);
        errno = open_error;
        return result;
    }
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

// Closes the list's kept handle, so that the next question opens it again.
void forget_list(list_table &lists, const char *list_name)
{
    for (list_slot &slot : lists.slots) {
        if (slot.name[0] != '\0' && strcmp(slot.name, list_name) == 0) {
            slot.reader->close();
            slot.name[0] = '\0';
            slot.used = 0;
        }
    }
}

void log_too_long(const char *logged_name)
{
    dlog_error("Error: list %s in configuration directory %s makes file names longer than %zu characters\n",
               logged_name, settings().filter_dir, PATH_BUFFER_SIZE - 1);
}

// When each unreadable list was last named in the log. The notes live in memory shared with the
// workers, so that questions answered in workers are held to the same once a minute.
constexpr size_t NOTED_LISTS = 16;
struct error_note {
    char name[ATTR_TEXT_SIZE];
    bool used;
    int64_t logged_ms;
    uint64_t unanswered; // questions about it left unanswered since the last message
};
struct error_notes {
    // Held while a process decides whether to write about a list: two workers that meet the same
    // unreadable list at once would otherwise both write.
    std::atomic<uint32_t> deciding{0};
    error_note notes[NOTED_LISTS];
};
static_assert(std::atomic<uint32_t>::is_always_lock_free, "the notes are shared between processes");

// Takes the notes' lock for a few instructions of bookkeeping. A process killed while holding it
// must not silence the others for good: after a bounded wait the decision is made without it.
class deciding_lock {
  public:
    explicit deciding_lock(std::atomic<uint32_t> &flag) : flag_(flag)
    {
        for (int tries = 0; tries < LOCK_TRIES; ++tries) {
            uint32_t free_value = 0;
            if (flag_.compare_exchange_weak(free_value, 1, std::memory_order_acquire)) {
                held_ = true;
                return;
            }
            sched_yield();
        }
    }
    ~deciding_lock()
    {
        if (held_)
            flag_.store(0, std::memory_order_release);
    }
    deciding_lock(const deciding_lock &) = delete;
    deciding_lock &operator=(const deciding_lock &) = delete;

  private:
    static constexpr int LOCK_TRIES = 10000;
    std::atomic<uint32_t> &flag_;
    bool held_ = false;
};

// The notes of one process and of the children it forks after their first use.
class shared_error_notes {
  public:
    shared_error_notes() = default;
    ~shared_error_notes()
    {
        unmap();
        if (owned_descriptor_ >= 0)
            close(owned_descriptor_);
    }
    shared_error_notes(const shared_error_notes &) = delete;
    shared_error_notes &operator=(const shared_error_notes &) = delete;

    // Shared with every later child from the first use on; in a memory file for the spawner once
    // share has run (the main process, at start).
    error_notes &get()
    {
        if (notes_ == nullptr) {
            void *page = mmap(nullptr, sizeof(error_notes), PROT_READ | PROT_WRITE, MAP_SHARED | MAP_ANONYMOUS, -1, 0);
            if (page == MAP_FAILED) {
                notes_ = &private_notes_;
            } else {
                notes_ = new (page) error_notes{};
                mapped_ = page;
            }
        }
        return *notes_;
    }

    int share()
    {
        if (descriptor_ >= 0)
            return descriptor_;
        int fd = -1;
        void *page = map_shared_area("orvand-list-errors", sizeof(error_notes), fd);
        if (page == nullptr)
            return -1;
        // What was noted so far is carried over.
        error_notes *moved = new (page) error_notes;
        std::copy(std::begin(get().notes), std::end(get().notes), moved->notes);
        use(page, fd);
        owned_descriptor_ = fd;
        return descriptor_;
    }

    int attach(int fd)
    {
        void *page = attach_shared_area(fd, sizeof(error_notes));
        if (page == nullptr)
            return -1;
        use(page, fd);
        return 0;
    }

  private:
    void use(void *page, int fd)
    {
        unmap();
        notes_ = static_cast<error_notes *>(page);
        mapped_ = page;
        descriptor_ = fd;
    }
    void unmap()
    {
        if (mapped_ != nullptr)
            munmap(mapped_, sizeof(error_notes));
        mapped_ = nullptr;
    }

    error_notes *notes_ = nullptr;
    void *mapped_ = nullptr;      // the page notes_ is in, when it was mapped here
    int descriptor_ = -1;         // the notes' memory file, -1 while they are private
    int owned_descriptor_ = -1;   // the memory file made here (an attached one stays its giver's)
    error_notes private_notes_{}; // when no page can be mapped
};

// The question about list_name goes unanswered: says why, unless said within the last minute.
void report_unreadable(error_notes &all, int64_t (*error_clock)(), const char *list_name, const char *doing,
                       const char *reason)
{
    count_request(request_outcome::list_unreadable);
    uint64_t unanswered = 0;
    {
        deciding_lock decision(all.deciding);
        const int64_t now = error_clock();
        error_note *note = nullptr;
        for (error_note &candidate : all.notes)
            if (candidate.used && strcmp(candidate.name, list_name) == 0)
                note = &candidate;
        if (note == nullptr) {
            note = &all.notes[0];
            for (error_note &candidate : all.notes) {
                if (!candidate.used) {
                    note = &candidate;
                    break;
                }
                if (candidate.logged_ms < note->logged_ms)
                    note = &candidate;
            }
            copy_text(note->name, sizeof note->name, list_name);
            note->used = true;
            note->unanswered = 0;
        } else if (now - note->logged_ms < LIST_ERROR_INTERVAL_MS) {
            ++note->unanswered;
            return;
        }
        // Claimed before the message is written, so that no other process writes it too.
        unanswered = note->unanswered;
        note->logged_ms = now;
        note->unanswered = 0;
    }
    char logged_name[LOGGED_NAME_SIZE];
    kr_printable(logged_name, sizeof logged_name, list_name);
    // About the list, not the datagram: never held back with a sender's messages.
    sender_log_bypass about_the_list;
    if (unanswered > 0)
        dlog_error("Error: could not %s list %s: %s; %llu more questions about it unanswered since the last "
                   "message\n",
                   doing, logged_name, reason, static_cast<unsigned long long>(unanswered));
    else
        dlog_error("Error: could not %s list %s: %s\n", doing, logged_name, reason);
}
} // namespace

struct kept_lists::state {
    list_table table;
    shared_error_notes notes;
    int64_t (*error_clock)() = monotonic_ms;
};

kept_lists::kept_lists() : state_(std::make_unique<state>()) {}

kept_lists::~kept_lists() = default;

int kept_lists::includes(const char *list_name, const char *dotted_address)
{
    const bool debug = settings().debug_mode != 0;
    char logged_name[LOGGED_NAME_SIZE];
    // A name with a "/", or "." or "..", would reach outside the lists: it names no list.
    const dbm_handle *list = nullptr;
    const char *reason = "";
    list_open opened = is_list_name(list_name) ? open_list(state_->table, list_name, list, reason) : list_open::missing;
    if (opened == list_open::too_long) {
        log_too_long(kr_printable(logged_name, sizeof logged_name, list_name));
        return 0;
    }
    if (opened == list_open::unreadable) {
        report_unreadable(state_->notes.get(), state_->error_clock, list_name, "open", reason);
        return -1;
    }
    if (opened == list_open::missing) {
        if (debug)
            dlog_debug("no list %s found for address %s\n", kr_printable(logged_name, sizeof logged_name, list_name),
                       dotted_address);
        return 0;
    }
    datum value = list->fetch(std::string_view(dotted_address, strlen(dotted_address)));
    if (value.dptr == nullptr && list->failed()) {
        forget_list(state_->table, list_name);
        report_unreadable(state_->notes.get(), state_->error_clock, list_name, "read", LOOKUP_FAILED);
        return -1;
    }
    const bool included = value.dptr != nullptr && value.dsize > 0;
    if (debug)
        dlog_debug(included ? "list %s includes address %s\n" : "list %s does not include address %s\n",
                   kr_printable(logged_name, sizeof logged_name, list_name), dotted_address);
    return included ? 1 : 0;
}

int kept_lists::share_error_notes() { return state_->notes.share(); }

int kept_lists::attach_error_notes(int fd) { return state_->notes.attach(fd); }

bool kept_lists::prepare(const char *list_name)
{
    state_->notes.get(); // shared before the first fork
    const dbm_handle *list = nullptr;
    const char *reason = "";
    if (!is_list_name(list_name))
        return true;
    switch (open_list(state_->table, list_name, list, reason)) {
    case list_open::too_long: {
        char logged_name[LOGGED_NAME_SIZE];
        log_too_long(kr_printable(logged_name, sizeof logged_name, list_name));
        return true;
    }
    case list_open::unreadable:
        // Short of descriptors here, the worker may not be: it tries for itself (and says why when
        // it fails too).
        if (out_of_descriptors(errno))
            return true;
        report_unreadable(state_->notes.get(), state_->error_clock, list_name, "open", reason);
        return false;
    case list_open::open:
    case list_open::missing:
        break;
    }
    return true;
}

void kept_lists::set_error_clock(int64_t (*clock)()) { state_->error_clock = clock != nullptr ? clock : monotonic_ms; }

void kept_lists::close_all() { close_every_list(state_->table); }

long kept_lists::count() const
{
    long count = 0;
    for (const list_slot &slot : state_->table.slots)
        if (slot.name[0] != '\0' && slot.reader->is_open())
            ++count;
    return count;
}
