// Address lists: the daemon's lookup. The lists' files and format are the configuration
// library's.
#pragma once

// 1 when the list includes the dotted address; 0 otherwise, a missing list among the cases.
int list_includes(const char *list_name, const char *dotted_address);
