/*
 * Splits a file into bounded pieces, carrying the line number and the cut mark from one read to
 * the next.
 */
#include "rule_file.h"

bool rule_file_reader::read_piece(rule_piece *piece)
{
    piece->text.clear();
    piece->line = line_;
    piece->cut = false;
    // A line of 600 characters gives 511 marked cut, then 89 marked continued.
    piece->continued = cut_;
    cut_ = false;
    int c = EOF;
    while (piece->text.size() + 1 < RULE_FILE_LINE_SIZE) {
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
    // A line of exactly 511 characters is not cut; its newline then reads as an empty piece, which
    // next() skips.
    piece->cut = following != EOF && following != '\n';
    cut_ = piece->cut;
    return true;
}

bool rule_file_reader::next(rule_piece *piece)
{
    while (read_piece(piece)) {
        if (piece->text.empty() || piece->text[0] == '#')
            continue;
        return true;
    }
    return false;
}
