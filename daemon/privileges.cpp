#include "privileges.h"

#include "log.h"
#include "settings.h"

#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <grp.h>
#include <pwd.h>
#include <sys/prctl.h>
#include <sys/resource.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

namespace {
constexpr int EXIT_START_FAILURE = 255;
// The log check's child: the change itself failed (become_process_user reports it).
constexpr int CHECK_CHANGE_FAILED = 255;

// "user NAME (uid N)" or "uid N" for a user the password database does not know.
std::string describe(const process_user &user)
{
    const std::string uid = "uid " + std::to_string(user.uid);
    return user.name.empty() ? uid : "user " + user.name + " (" + uid + ")";
}

// Groups, group, user, in that order (setuid last: after it none of the others is allowed), each
// checked, and root out of reach afterwards. 0, or -1 with what failed in error.
int change_user(const process_user &user, std::string &error)
{
    const int groups = user.name.empty() ? setgroups(0, nullptr) : initgroups(user.name.c_str(), user.gid);
    if (groups != 0) {
        error = std::string("could not set the groups: ") + strerror(errno);
        return -1;
    }
    if (setgid(user.gid) != 0) {
        error = "could not set group id " + std::to_string(user.gid) + ": " + strerror(errno);
        return -1;
    }
    if (setuid(user.uid) != 0) {
        error = "could not set user id " + std::to_string(user.uid) + ": " + strerror(errno);
        return -1;
    }
    if (getuid() != user.uid || geteuid() != user.uid || getgid() != user.gid || getegid() != user.gid) {
        error = "the user and group ids did not change";
        return -1;
    }
    if (setuid(0) == 0) {
        error = "root could be taken back";
        return -1;
    }
    return 0;
}

// Tried in a child, so that the daemon itself stays root until its sockets are bound.
void check_log_file(const process_user &user, const char *path)
{
    const pid_t child = fork();
    if (child < 0)
        return; // the lines are lost then; the daemon's complaints say so
    if (child == 0) {
        std::string ignored;
        if (change_user(user, ignored) != 0)
            _exit(CHECK_CHANGE_FAILED);
        const int fd = open_log_file(path);
        _exit(fd >= 0 ? 0 : errno);
    }
    int status = 0;
    while (waitpid(child, &status, 0) < 0 && errno == EINTR) {
    }
    if (!WIFEXITED(status) || WEXITSTATUS(status) == 0 || WEXITSTATUS(status) == CHECK_CHANGE_FAILED)
        return;
    const int error = WEXITSTATUS(status);
    fprintf(stderr, "%s: could not open %s for logging as %s, the owner of %s: %s; its lines will be lost\n",
            settings().program_name, path, describe(user).c_str(), settings().filter_dir,
            error == ELOOP ? "it is a link, which is not followed" : strerror(error));
}
} // namespace

process_user settle_process_user()
{
    process_user user;
    struct stat directory;
    if (geteuid() != 0 || stat(settings().filter_dir, &directory) != 0 || directory.st_uid == 0)
        return user;
    user.change = true;
    user.uid = directory.st_uid;
    user.gid = directory.st_gid;
    if (const passwd *entry = getpwuid(directory.st_uid)) {
        user.name = entry->pw_name;
        user.gid = entry->pw_gid;
    }
    if (settings().log_file != nullptr)
        check_log_file(user, settings().log_file);
    return user;
}

void become_process_user(const process_user &user)
{
    if (!user.change)
        return;
    std::string error;
    if (change_user(user, error) != 0) {
        fprintf(stderr, "%s: could not run as %s, the owner of %s: %s\n", settings().program_name,
                describe(user).c_str(), settings().filter_dir, error.c_str());
        dlog_error("system error: could not run as %s, the owner of %s: %s\n", describe(user).c_str(),
                   settings().filter_dir, error.c_str());
        exit(EXIT_START_FAILURE);
    }
    dlog_info("running as %s, group %d, the owner of %s\n", describe(user).c_str(), static_cast<int>(user.gid),
              settings().filter_dir);
}

void keep_memory_private()
{
    // The soft limit: a hard limit raised on purpose later (prlimit) still gives no core, as the
    // processes are not dumpable.
    rlimit core{};
    getrlimit(RLIMIT_CORE, &core);
    core.rlim_cur = 0;
    if (setrlimit(RLIMIT_CORE, &core) != 0)
        dlog_error("system error: could not turn core files off: %s\n", strerror(errno));
    if (prctl(PR_SET_DUMPABLE, 0, 0, 0, 0) != 0)
        dlog_error("system error: could not make the daemon's memory private: %s\n", strerror(errno));
}
