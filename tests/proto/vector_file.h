// Reads the byte-vector files of the protocol tests (format in vectors/README.md). A file that
// does not follow the format throws, with its name and line, so a broken vector fails its test.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

using bytes = std::vector<uint8_t>;

struct vector_line {
    std::string key;
    std::vector<std::string> words; // quoted words keep their quotes
    int number;                     // line number in the file
};

struct vector_case {
    std::string name;
    std::string file;
    std::string where; // file:line of its "case" line
    std::vector<vector_line> lines;

    // The lines with this key, in file order.
    std::vector<const vector_line *> all(const std::string &key) const;
    // The one line with this key, or null; more than one throws.
    const vector_line *find(const std::string &key) const;
    // The bytes of every line with this key, joined.
    bytes bytes_of(const std::string &key) const;
    // The bytes that a line's words spell from the given word on.
    bytes bytes_in(const vector_line &line, size_t first = 0) const;
    // A word of a line read with parse_number.
    uint32_t number_in(const vector_line &line, size_t word) const;
};

// The cases of a file in PROTO_VECTOR_DIR.
std::vector<vector_case> read_vectors(const std::string &file_name);

// The bytes that words spell: hex pairs, XX*N repeats and "quoted text".
bytes parse_bytes(const std::vector<std::string> &words, size_t first = 0);
// A number: decimal, 0x hex, or a dotted quad (read as a host-order address).
uint32_t parse_number(const std::string &word);
