// The rule lines of a filter file, read the way the download sends them: pieces of at most 511
// characters, the newline removed, "#" in column 1 a comment, empty pieces skipped. The download
// and the checkers (orvand-check, krctl check) read through this one reader, so that what is
// checked is what is sent.
#pragma once

#include <cstddef>
#include <cstdio>
#include <string>

// The download's line buffer: 512 bytes, so at most 511 characters per read.
inline constexpr size_t FILTER_LINE_SIZE = 512;

struct filter_line {
    std::string text;       // may hold a NUL, as a file may; the rule is the text up to it
    int line = 0;           // the line of the file it starts on
    bool cut = false;       // the line goes on beyond this piece
    bool continued = false; // the piece goes on from an earlier one of the same line

    const char *rule() const { return text.c_str(); }
};

class filter_line_reader {
  public:
    explicit filter_line_reader(FILE *file) : file_(file) {}

    // The next rule, skipping comments and empty pieces; false at the end or on a read error.
    bool next(filter_line *piece);
    bool failed() const { return ferror(file_) != 0; }

  private:
    // One read of at most 511 characters; false at the end of the file.
    bool read_piece(filter_line *piece);

    FILE *file_;
    int line_ = 1;
    bool cut_ = false;
};
