// A temporary configuration directory: clients file, filters and address lists, the lists
// written with the real dbm library.
#pragma once

#include "temp_dir.h"

#include <string>
#include <vector>

class config_dir {
  public:
    config_dir();
    const std::string &path() const { return dir_.path(); }
    std::string file(const std::string &name) const { return dir_.file(name); }

    // Replaces the clients file and gives it a modification time different from the last one,
    // so that the daemon's next refresh compiles it even within the same second.
    void write_clients(const std::string &content);
    void write_filter(const std::string &name, const std::string &content);
    // A list database under lists.dbm/ with each address stored under its text as key and the
    // given value ("1" by default).
    void write_list(const std::string &name, const std::vector<std::string> &addresses, const std::string &value = "1");
    std::string log_path() const { return dir_.file("orvand.log"); }
    const temp_dir &dir() const { return dir_; }

  private:
    temp_dir dir_;
    long clients_serial_ = 0;
};
