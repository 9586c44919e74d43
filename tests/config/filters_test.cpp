// The filter opener: the name check, the path, and only a regular file in blocking mode.
#include "config/filters.h"
#include "temp_dir.h"

#include <gtest/gtest.h>

#include <cerrno>
#include <cstdio>
#include <fcntl.h>
#include <filesystem>
#include <string>
#include <sys/stat.h>
#include <unistd.h>

namespace {

class filters_test : public ::testing::Test {
  protected:
    // "outside" lies beside the filters directory, not in it. It exists, so when "../outside" is
    // refused below, a missing file cannot be the reason.
    filters_test()
    {
        dir_.write("filters/office", "permit a\npermit b\n");
        dir_.write("outside", "not a filter\n");
    }
    // Reads to the end and closes the stream, so the caller must not use or close the file
    // afterwards. Anything asked of its descriptor has to come first.
    std::string read_all(FILE *file)
    {
        std::string content;
        char buffer[64];
        size_t n;
        while ((n = fread(buffer, 1, sizeof buffer, file)) > 0)
            content.append(buffer, n);
        fclose(file);
        return content;
    }
    temp_dir dir_;
};

TEST_F(filters_test, opens_a_regular_file_in_blocking_mode)
{
    FILE *file = open_filter(dir_.path().c_str(), "office");
    ASSERT_NE(file, nullptr);
    int flags = fcntl(fileno(file), F_GETFL);
    EXPECT_EQ(flags & O_NONBLOCK, 0);
    // The access mode is a field of several bits, not a single flag, so it is masked out and
    // compared as a whole.
    EXPECT_EQ(flags & O_ACCMODE, O_RDONLY);
    EXPECT_EQ(read_all(file), "permit a\npermit b\n");

    // A link to a regular file in the directory counts as that file.
    std::filesystem::create_symlink("office", dir_.file("filters/alias"));
    // read_all() has closed the first stream, so the variable is free for the second. The link's
    // target is relative to the directory the link is in.
    file = open_filter(dir_.path().c_str(), "alias");
    ASSERT_NE(file, nullptr);
    EXPECT_EQ(read_all(file), "permit a\npermit b\n");
}

TEST_F(filters_test, refuses_what_is_no_filter_file)
{
    std::filesystem::create_directory(dir_.file("filters/subdir"));
    // Opening a FIFO for reading in blocking mode would wait for a writer: this test would hang.
    ASSERT_EQ(mkfifo(dir_.file("filters/pipe").c_str(), 0600), 0);
    std::filesystem::create_symlink("pipe", dir_.file("filters/pipe-link"));
    // A link is judged by what it leads to: this one ends at a character device and "pipe-link" at
    // a FIFO, so both are refused although "alias" above is accepted.
    std::filesystem::create_symlink("/dev/null", dir_.file("filters/device"));
    dir_.write("filters/locked", "permit a\n");
    chmod(dir_.file("filters/locked").c_str(), 0);
    // Root may open a file whatever its mode, so the EACCES check on "locked" is skipped for it.
    const bool root = geteuid() == 0;

    struct refused_case {
        const char *name;
        int error;
    };
    // No file called "a b" or "line\nfeed" exists, yet they give EINVAL and not the ENOENT of
    // "missing": the name is refused before the file is looked for.
    const refused_case cases[] = {
        {"missing", ENOENT}, {"subdir", EINVAL},     {"pipe", EINVAL},       {"pipe-link", EINVAL},
        {"device", EINVAL},  {"../outside", EINVAL}, {"..", EINVAL},         {".", EINVAL},
        {"", EINVAL},        {"a b", EINVAL},        {"line\nfeed", EINVAL},
    };
    for (const refused_case &c : cases) {
        SCOPED_TRACE(c.name);
        // Most cases expect the same error, so a value left from the case before could hide a
        // refusal that sets none.
        errno = 0;
        EXPECT_EQ(open_filter(dir_.path().c_str(), c.name), nullptr);
        EXPECT_EQ(errno, c.error);
    }
    if (!root) {
        errno = 0;
        EXPECT_EQ(open_filter(dir_.path().c_str(), "locked"), nullptr);
        EXPECT_EQ(errno, EACCES);
    }
}

TEST_F(filters_test, path_has_at_most_511_characters)
{
    // DIR "/filters/" NAME: the longest name that fits makes exactly 511 characters.
    const size_t room = FILTER_PATH_SIZE - 1 - dir_.path().size() - std::string("/filters/").size();
    char path[FILTER_PATH_SIZE];
    std::string fits(room, 'n');
    // Just the path is built here, nothing is opened: a single name this long may be more than the
    // file system allows.
    ASSERT_EQ(filter_path(path, sizeof path, dir_.path().c_str(), fits.c_str()), 0);
    EXPECT_EQ(std::string(path), dir_.path() + "/filters/" + fits);
    std::string too_long(room + 1, 'n');
    EXPECT_EQ(filter_path(path, sizeof path, dir_.path().c_str(), too_long.c_str()), -1);
    // After a failure the buffer holds an empty string, not a shortened path that could name
    // another file.
    EXPECT_STREQ(path, "");
    errno = 0;
    EXPECT_EQ(open_filter(dir_.path().c_str(), too_long.c_str()), nullptr);
    EXPECT_EQ(errno, ENAMETOOLONG);
}

} // namespace
