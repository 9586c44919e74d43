// Filter and list names come from the network: only a name that can stand as one file name and
// as one word of a command names anything.
#pragma once

// True for a name that is not empty, not "." or "..", and has no "/", no white space and no
// control character.
bool is_safe_filter_name(const char *name);
