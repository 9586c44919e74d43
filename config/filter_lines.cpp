#include "config/filter_lines.h"

bool filter_line_reader::read_piece(filter_line *piece)
{
    piece->text.clear();
    piece->line = line_;
    piece->cut = false;
    piece->continued = cut_;
    cut_ = false;
    int c = EOF;
    while (piece->text.size() + 1 < FILTER_LINE_SIZE) {
        c = getc(file_);
        if (c == EOF || c == '\n')
            break;
        piece->text.push_back(static_cast<char>(c));
    }
    if (c == '\n') {
        ++line_;
        return true;
    }
    if (c == EOF)
        return !piece->text.empty();
    // A full piece: the line goes on unless a newline or the end comes next.
    int following = getc(file_);
    if (following != EOF)
        ungetc(following, file_);
    piece->cut = following != EOF && following != '\n';
    cut_ = piece->cut;
    return true;
}

bool filter_line_reader::next(filter_line *piece)
{
    while (read_piece(piece)) {
        // The rule is a C string: a piece that starts with a NUL is as empty as one with nothing.
        if (piece->text.empty() || piece->text[0] == '\0' || piece->text[0] == '#')
            continue;
        return true;
    }
    return false;
}
