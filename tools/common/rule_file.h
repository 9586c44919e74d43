// Reads a filter file the way the daemon's download does: pieces of at most 511 characters, the
// newline removed, "#" in column 1 a comment, empty pieces skipped.
#pragma once

#include <cstddef>
#include <cstdio>
#include <string>

// The daemon's line buffer: 512 bytes, so at most 511 characters per read.
inline constexpr size_t RULE_FILE_LINE_SIZE = 512;

struct rule_piece {
    std::string text;       // may hold a NUL, as a file may; the rule is the text up to it
    int line = 0;           // the line of the file it starts on
    bool cut = false;       // the line goes on beyond this piece
    bool continued = false; // the piece goes on from an earlier one of the same line
};

class rule_file_reader {
  public:
    explicit rule_file_reader(FILE *file) : file_(file) {}

    // The next rule piece, skipping comments and empty pieces; false at the end or on a read error.
    bool next(rule_piece *piece);
    bool failed() const { return ferror(file_) != 0; }

  private:
    // One read of at most 511 characters; false at the end of the file.
    bool read_piece(rule_piece *piece);

    FILE *file_;
    int line_ = 1;
    bool cut_ = false;
};
