/*
 * Points the process-wide settings at strings this object owns, for as long as it lives, and reads
 * the log written meanwhile back for the test.
 */
#include "scoped_settings.h"

#include "process.h"
#include "settings.h"

scoped_settings::scoped_settings(const std::string &filter_dir, bool debug, const char *program)
    : log_path_(dir_.file("orvand.log")), filter_dir_(filter_dir)
{
    // Reset first: the assignments below go on top of the defaults.
    reset_settings(program);
    settings().log_file = log_path_.c_str();
    settings().debug_mode = debug ? 1 : 0;
    if (!filter_dir_.empty())
        settings().filter_dir = filter_dir_.c_str();
}

// The body runs before the members are destroyed, so the reset comes while both path strings still
// exist.
scoped_settings::~scoped_settings() { reset_settings("orvand"); }

std::string scoped_settings::log() const { return file_exists(log_path_) ? read_file(log_path_) : std::string(); }

int scoped_settings::count(const std::string &text) const { return count_text(log_path_, text); }

std::vector<std::string> scoped_settings::messages() const
{
    std::vector<std::string> out;
    const std::string all = log();
    for (size_t at = 0; at < all.size();) {
        size_t end = all.find('\n', at);
        std::string line = all.substr(at, end == std::string::npos ? std::string::npos : end - at);
        // "x[12] hello" gives "hello"; a line without the mark stays whole.
        size_t mark = line.find("] ");
        out.push_back(mark == std::string::npos ? line : line.substr(mark + 2));
        at = end == std::string::npos ? all.size() : end + 1;
    }
    return out;
}
