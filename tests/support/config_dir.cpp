#include "config_dir.h"

#include <cstdio>
#include <fcntl.h>
#include <filesystem>
// The system's ndbm.h has no C++ linkage block of its own.
extern "C" {
#include <ndbm.h>
}
#include <stdexcept>
#include <sys/stat.h>
#include <utime.h>

config_dir::config_dir()
{
    std::filesystem::create_directories(dir_.file("filters"));
    std::filesystem::create_directories(dir_.file("lists.dbm"));
}

void config_dir::write_clients(const std::string &content)
{
    // Written aside and renamed into place, so that a running daemon's refresh reads the old file or
    // the new one whole; successive versions get distinct whole-second modification times.
    std::string staged = dir_.write(".clients.new", content);
    ++clients_serial_;
    struct utimbuf times;
    times.actime = times.modtime = 1000000000 + clients_serial_;
    if (utime(staged.c_str(), &times) != 0 || rename(staged.c_str(), dir_.file("clients").c_str()) != 0)
        throw std::runtime_error("write_clients");
}

void config_dir::write_filter(const std::string &name, const std::string &content)
{
    dir_.write("filters/" + name, content);
}

void config_dir::write_list(const std::string &name, const std::vector<std::string> &addresses,
                            const std::string &value)
{
    std::string base = dir_.file("lists.dbm/" + name);
    DBM *db = dbm_open(base.data(), O_RDWR | O_CREAT | O_TRUNC, 0600);
    if (db == nullptr)
        throw std::runtime_error("dbm_open " + base);
    for (const auto &address : addresses) {
        datum key{const_cast<char *>(address.data()), static_cast<int>(address.size())};
        datum val{const_cast<char *>(value.data()), static_cast<int>(value.size())};
        if (dbm_store(db, key, val, DBM_REPLACE) != 0) {
            dbm_close(db);
            throw std::runtime_error("dbm_store " + address);
        }
    }
    dbm_close(db);
}
