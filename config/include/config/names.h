// Filter and list names come from the network: only a name that stands as one file name in its
// directory names anything.
#pragma once

#include <string_view>

// A filter name is also one word of the commands sent to the access server: true for a name that
// is not empty, not "." or "..", and has no "/", no white space and no control character.
bool is_safe_filter_name(const char *name);

// A list name is only ever a file name: true for a name that is not empty, not "." or "..", and
// has no "/" and no NUL. Blanks, control bytes and any other byte belong to the name.
bool is_list_name(std::string_view name);
