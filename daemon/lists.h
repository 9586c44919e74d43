// Address lists: the daemon's lookup. The lists' files and format are the configuration
// library's.
#pragma once

// 1 when the list includes the dotted address; 0 otherwise, a missing list among the cases.
int list_includes(const char *list_name, const char *dotted_address);

// Opens the list (or checks the one open) before a worker is forked for a question about it, so
// that the worker reads through the copy it inherits rather than opening the list itself.
void prepare_list(const char *list_name);

// Closes every list kept open.
void close_lists();

// Lists this process holds open now.
long open_lists();
