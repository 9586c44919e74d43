// The daemon's settings for one test of its functions: every setting at its default, the log in a
// file of the test's own, debug lines on unless asked otherwise, the configuration directory when
// one is given; every setting back at its default when the test is over.
#pragma once

#include "temp_dir.h"

#include <string>
#include <vector>

class scoped_settings {
  public:
    explicit scoped_settings(const std::string &filter_dir = "", bool debug = true, const char *program = "orvand");
    ~scoped_settings();
    scoped_settings(const scoped_settings &) = delete;
    scoped_settings &operator=(const scoped_settings &) = delete;

    const std::string &log_path() const { return log_path_; }
    // The whole log; empty while nothing was logged.
    std::string log() const;
    // The number of times text occurs in the log.
    int count(const std::string &text) const;
    // The log's messages without their date and pid prefix.
    std::vector<std::string> messages() const;

  private:
    temp_dir dir_;
    std::string log_path_;
    std::string filter_dir_; // the settings point into it
};
