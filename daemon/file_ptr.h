// A FILE* that closes itself.
#pragma once

#include <cstdio>
#include <memory>

struct file_closer {
    void operator()(FILE *file) const { fclose(file); }
};
using file_ptr = std::unique_ptr<FILE, file_closer>;
