// A temporary directory removed with everything in it at the end of the test.
#pragma once

#include <string>

class temp_dir {
  public:
    temp_dir();
    ~temp_dir();
    temp_dir(const temp_dir &) = delete;
    temp_dir &operator=(const temp_dir &) = delete;

    const std::string &path() const { return path_; }
    // path() + "/" + name
    std::string file(const std::string &name) const;
    // Writes a file (creating directories on the way) and returns its full path.
    std::string write(const std::string &name, const std::string &content) const;

  private:
    std::string path_;
};

std::string read_file(const std::string &path);
bool file_exists(const std::string &path);
