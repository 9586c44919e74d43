// Runs a real program of the build (build/bin/NAME) as a child process, with its standard
// output and standard error captured in files.
#pragma once

#include <chrono>
#include <string>
#include <vector>

std::string bin_path(const std::string &program);

class child_process {
  public:
    // Starts program with args; stdin from stdin_file (or /dev/null); output into files in dir.
    // With resolv_conf, the program sees that file as /etc/resolv.conf (see dead_resolver.h); env
    // entries (NAME=value) are added to its environment.
    child_process(const std::string &program, const std::vector<std::string> &args, const std::string &dir,
                  const std::string &stdin_file = "/dev/null", const std::string &resolv_conf = {},
                  const std::vector<std::string> &env = {});
    ~child_process(); // kills it (SIGKILL) if it still runs
    child_process(const child_process &) = delete;
    child_process &operator=(const child_process &) = delete;

    int pid() const { return pid_; }
    void signal(int sig) const;
    // Waits for the end; the wait status as waitpid gives it, or -1 after the time-out.
    int wait(std::chrono::milliseconds timeout = std::chrono::seconds(10));
    bool running();
    std::string out() const;
    std::string err() const;
    const std::string &err_path() const { return err_path_; }

  private:
    int pid_ = -1;
    bool reaped_ = false;
    int status_ = 0;
    std::string out_path_, err_path_;
};

// Runs a program to its end: exit status (or 128 + signal), standard output and error.
struct run_result {
    int status;
    std::string out;
    std::string err;
};
run_result run_program(const std::string &program, const std::vector<std::string> &args,
                       const std::string &stdin_text = "", const std::vector<std::string> &env = {});

// Polls the file until it contains text; false after the time-out.
bool wait_for_text(const std::string &path, const std::string &text,
                   std::chrono::milliseconds timeout = std::chrono::seconds(10));
// Number of times text occurs in the file.
int count_text(const std::string &path, const std::string &text);
