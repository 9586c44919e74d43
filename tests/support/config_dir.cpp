#include "config_dir.h"

#include "config/dbm.h"

#include <cstdio>
#include <fcntl.h>
#include <filesystem>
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
    dbm_handle db(base.c_str(), O_RDWR | O_CREAT | O_TRUNC, 0600);
    if (!db.is_open())
        throw std::runtime_error("dbm_open " + base);
    for (const auto &address : addresses)
        if (db.store(address, value, DBM_REPLACE) != 0)
            throw std::runtime_error("dbm_store " + address);
}
