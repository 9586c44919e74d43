// A small file system for one test: a tmpfs of a given size laid over a directory in a mount
// namespace of the test process's own (the programs it starts inherit it), so that a test can
// fill it and see what the code does on a full disk. Needs root and mount namespaces, and a
// process with one thread when it is made; available() says whether it could be made and why_not()
// why it could not.
//
//     config_dir config;
//     small_fs disk(config.path(), 256 * 1024);
//     if (!disk.available())
//         GTEST_SKIP() << disk.why_not();
//     disk.fill(8192); // all but 8 kB taken
//     ...               // the code meets ENOSPC
//     disk.release();   // room again
#pragma once

#include <cstddef>
#include <string>

class small_fs {
  public:
    // Lays a tmpfs of size bytes over dir (which it hides; the tmpfs starts empty).
    small_fs(const std::string &dir, size_t size);
    ~small_fs();
    small_fs(const small_fs &) = delete;
    small_fs &operator=(const small_fs &) = delete;

    bool available() const { return mounted_; }
    const std::string &why_not() const { return why_not_; }

    // Takes all the room but about leave bytes with a filler file.
    void fill(size_t leave);
    // Removes the filler.
    void release();

  private:
    std::string dir_;
    std::string filler_;
    std::string why_not_;
    bool mounted_ = false;
};
