/*
 * Sets up what a fuzz target needs around the daemon's code: a directory for its input files,
 * settings and timing that suit a single process, and a loopback address that refuses connections.
 * The constructor changes settings shared with the code under test, so it has to run first. A
 * target then writes its input through the fixture, and takes the log afterwards so that the next
 * input starts with an empty one.
 */
#include "daemon_setup.h"

#include "settings.h"

#include "config/lists.h"

#include "kr/connect.h"
#include "kr/timing.h"

#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/time.h>
#include <unistd.h>

namespace {
void no_pause(int) {}
} // namespace

// The log path is built from dir, so dir must be declared before log_path in the class.
daemon_fixture::daemon_fixture() : log_path(dir.file("orvand.log"))
{
    mkdir(dir.file("filters").c_str(), 0755);
    reset_settings("orvand");
    daemon_settings &s = settings();
    s.filter_dir = dir.path().c_str();
    s.log_file = log_path.c_str();
    s.debug_mode = 1;
    s.mode = serve_mode::single_process;
    // A refused download is tried once and not paused after.
    kr_timing &timing = kr_timing_settings();
    timing.connect_tries = 1;
    timing.connect_pause = no_pause;
    timing.reply_wait_ms = 1000;
    fuzz_resolver();
}

void daemon_fixture::write_clients(std::string_view content) const
{
    const std::string path = dir.file("clients");
    write_whole_file(path, content);
    // The same fixed time after each write, so the file's modification time never shows that its
    // content changed.
    timeval past[2] = {{1000000000, 0}, {1000000000, 0}};
    utimes(path.c_str(), past);
}

void daemon_fixture::write_filter(const std::string &name, std::string_view content) const
{
    write_whole_file(dir.file("filters/" + name), content);
}

void daemon_fixture::write_list(const std::string &name, const std::vector<std::string> &addresses) const
{
    list_files files;
    if (find_list_files(dir.path().c_str(), name, files) != list_files_status::ok)
        fuzz_fail("list %s has no files", name.c_str());
    list_lock lock(files, true);
    list_records records;
    // Records are keyed by address, so one given twice is stored once.
    for (const auto &address : addresses)
        records[address] = std::string(LIST_STORED_VALUE);
    // The leading :: is needed: the member of the same name hides the free function here.
    if (!lock.held() || !::write_list(lock, records).ok())
        fuzz_fail("cannot write list %s", name.c_str());
}

std::string daemon_fixture::take_log() const
{
    std::string text;
    if (FILE *file = fopen(log_path.c_str(), "r")) {
        char buffer[4096];
        size_t n;
        while ((n = fread(buffer, 1, sizeof buffer, file)) > 0)
            text.append(buffer, n);
        fclose(file);
    }
    truncate(log_path.c_str(), 0);
    return text;
}

uint32_t refusing_device_addr()
{
    // The search runs on the first call only; later calls return the same address.
    static uint32_t addr = [] {
        // 127.78.x.y, starting from the process id, so that parallel runs pick different ones.
        for (uint32_t tries = 0; tries < 4096; ++tries) {
            const uint32_t candidate = 0x7f4e0000 | ((static_cast<uint32_t>(getpid()) + tries) & 0xffff);
            if ((candidate & 0xff) == 0 || (candidate & 0xff) == 0xff)
                continue;
            int fd = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
            sockaddr_in at{};
            at.sin_family = AF_INET;
            at.sin_addr.s_addr = htonl(candidate);
            at.sin_port = htons(KR_PORT);
            if (fd >= 0 && bind(fd, reinterpret_cast<sockaddr *>(&at), sizeof at) == 0)
                return candidate; // kept bound, never listening, for the whole run
            close(fd);
        }
        fuzz_fail("no loopback address with port %d free", KR_PORT);
    }();
    return addr;
}
