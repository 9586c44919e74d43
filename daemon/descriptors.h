// The daemon's one policy for an open that meets a full descriptor table: the descriptors it keeps
// open by choice (the lists' databases) give way to the one asked for now, and the open is tried once
// more. Every open that may meet a full table goes through open_making_room.
#pragma once

#include <cerrno>

// Whether an open failed for lack of descriptors, the process's own or the system's.
inline bool out_of_descriptors(int error) { return error == EMFILE || error == ENFILE; }

inline bool open_failed(int fd) { return fd < 0; }
template <typename Opened> bool open_failed(const Opened &opened) { return !opened; }

// What open returns; when that is a failure for lack of descriptors, release is called to close the
// descriptors kept open by choice and open runs once more. errno is left as the last open left it.
template <typename Open, typename Release> auto open_making_room(Open &&open, Release &&release)
{
    auto opened = open();
    if (open_failed(opened) && out_of_descriptors(errno)) {
        release();
        opened = open();
    }
    return opened;
}
