// A FILE* that closes itself: the one owner of an open stream in the daemon and the tools. The
// standard input is never closed by it, so a tool reading "-" holds stdin the same way as a file.
#pragma once

#include <cstdio>
#include <memory>

struct file_closer {
    void operator()(FILE *file) const
    {
        if (file != stdin)
            fclose(file);
    }
};
using file_ptr = std::unique_ptr<FILE, file_closer>;
