// Address lists: the daemon's lookup. The lists' files and format are the configuration
// library's.
#pragma once

// 1 when the list includes the dotted address; 0 otherwise, a missing list among the cases; -1
// (logged) when the list could not be opened for lack of descriptors, even with the lists kept
// open closed: nothing is known then, and nothing may be answered.
int list_includes(const char *list_name, const char *dotted_address);

// Opens the list (or checks the one open) before a worker is forked for a question about it, so
// that the worker reads through the copy it inherits rather than opening the list itself.
void prepare_list(const char *list_name);

// Closes every list kept open.
void close_lists();
// After an open that failed with error: when it was for lack of descriptors, closes the lists kept
// open (so that a try again may succeed) and returns true.
bool lists_held_descriptors(int error);

// Lists this process holds open now.
long open_lists();
