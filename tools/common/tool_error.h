// How the tools report an error: "PROGRAM: message" on standard error, one line each.
#pragma once

#include <string>

// A failure that ends a tool's run: the message for standard error and the exit status.
struct tool_error {
    int status;
    std::string message;
};

// Writes "program: " and the formatted message on standard error, and ends the line.
void report_error(const char *program, const char *format, ...) __attribute__((format(printf, 2, 3)));
// Reports error and gives its exit status, for "return report_error(PROGRAM, e);".
int report_error(const char *program, const tool_error &error);
