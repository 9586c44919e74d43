/*
 * Turns a vector file into cases, and the words of their lines into bytes and numbers on demand.
 * read_vectors cuts each line with split_words, takes the first word as the key and adds the rest
 * to the latest case. Values are not converted at that stage, so bad hex shows only when a test
 * asks for it through bytes_in or number_in. Those two wrap parse_bytes and parse_number, whose
 * errors name only the word, and put the file and line in front. Quoted words keep their quotes
 * until then, because the opening quote is how parse_bytes tells text from hex.
 */
#include "vector_file.h"

#include <cctype>
#include <fstream>
#include <stdexcept>

namespace {
// Being noreturn, it can end a catch block in a function that returns a value, as in bytes_in and
// number_in.
[[noreturn]] void fail(const std::string &where, const std::string &what)
{
    throw std::runtime_error(where + ": " + what);
}

// Gives -1 for anything but a hex digit, which callers must test before they combine two digits.
int hex_value(char c)
{
    if (c >= '0' && c <= '9')
        return c - '0';
    c = static_cast<char>(tolower(static_cast<unsigned char>(c)));
    if (c >= 'a' && c <= 'f')
        return c - 'a' + 10;
    return -1;
}

// Words separated by blanks; a quoted word runs to its closing quote, escapes included.
std::vector<std::string> split_words(const std::string &text, const std::string &where)
{
    std::vector<std::string> words;
    size_t at = 0;
    while (at < text.size()) {
        if (isspace(static_cast<unsigned char>(text[at]))) {
            ++at;
            continue;
        }
        size_t end = at;
        if (text[at] == '"') {
            // A backslash also skips the character after it, so \" does not end the word. A
            // backslash at the very end carries end past the size, hence the >= in the check that
            // follows.
            for (++end; end < text.size() && text[end] != '"'; ++end)
                if (text[end] == '\\')
                    ++end;
            if (end >= text.size())
                fail(where, "unterminated quote");
            // Takes the closing quote into the word. Text directly behind it starts a new word:
            // "ab"cd gives "ab" and cd.
            ++end;
        } else {
            while (end < text.size() && !isspace(static_cast<unsigned char>(text[end])))
                ++end;
        }
        words.push_back(text.substr(at, end - at));
        at = end;
    }
    return words;
}

// Needs a word with both of its quotes, since the loop leaves out the first and the last
// character.
void append_quoted(const std::string &word, bytes &out)
{
    for (size_t i = 1; i + 1 < word.size(); ++i) {
        if (word[i] != '\\') {
            out.push_back(static_cast<uint8_t>(word[i]));
            continue;
        }
        if (i + 2 >= word.size())
            throw std::runtime_error("lone backslash in " + word);
        char next = word[++i];
        if (next == 'x') {
            // With i on the x, the two digits are at i + 1 and i + 2 and the closing quote at i +
            // 3 or later. For "\x41" i is 2, the size is 6, and the byte is 4 * 16 + 1 = 65.
            if (i + 3 >= word.size() || hex_value(word[i + 1]) < 0 || hex_value(word[i + 2]) < 0)
                throw std::runtime_error("bad \\x escape in " + word);
            out.push_back(static_cast<uint8_t>(hex_value(word[i + 1]) * 16 + hex_value(word[i + 2])));
            i += 2;
        } else if (next == '\\' || next == '"') {
            out.push_back(static_cast<uint8_t>(next));
        } else {
            throw std::runtime_error(std::string("unknown escape \\") + next + " in " + word);
        }
    }
}
} // namespace

// Each word is converted by itself and the results are joined: 0102 ff*3 "A" gives 01 02 ff ff ff
// 41. When first is past the last word the result is empty.
bytes parse_bytes(const std::vector<std::string> &words, size_t first)
{
    bytes out;
    for (size_t w = first; w < words.size(); ++w) {
        const std::string &word = words[w];
        if (word.size() >= 2 && word.front() == '"') {
            append_quoted(word, out);
            continue;
        }
        size_t star = word.find('*');
        std::string digits = word.substr(0, star);
        if (digits.empty() || digits.size() % 2 != 0)
            throw std::runtime_error("odd or empty hex in " + word);
        bytes run;
        for (size_t i = 0; i < digits.size(); i += 2) {
            int high = hex_value(digits[i]);
            int low = hex_value(digits[i + 1]);
            if (high < 0 || low < 0)
                throw std::runtime_error("not hex: " + word);
            run.push_back(static_cast<uint8_t>(high * 16 + low));
        }
        // A count of 0 is accepted and adds nothing.
        size_t times = 1;
        if (star != std::string::npos) {
            std::string count = word.substr(star + 1);
            if (run.size() != 1 || count.empty() || count.find_first_not_of("0123456789") != std::string::npos)
                throw std::runtime_error("a repeat is one byte, '*' and a count: " + word);
            times = std::stoul(count);
        }
        for (size_t i = 0; i < times; ++i)
            out.insert(out.end(), run.begin(), run.end());
    }
    return out;
}

uint32_t parse_number(const std::string &word)
{
    if (word.find('.') != std::string::npos) {
        uint32_t value = 0;
        int parts = 0;
        size_t at = 0;
        // The <= gives a trailing dot one more round with an empty part, so "1.2.3." is refused.
        while (at <= word.size()) {
            size_t end = word.find('.', at);
            if (end == std::string::npos)
                end = word.size();
            std::string part = word.substr(at, end - at);
            if (part.empty() || part.size() > 3 || part.find_first_not_of("0123456789") != std::string::npos ||
                std::stoul(part) > 255)
                throw std::runtime_error("bad dotted quad " + word);
            value = value << 8 | static_cast<uint32_t>(std::stoul(part));
            ++parts;
            at = end + 1;
        }
        if (parts != 4)
            throw std::runtime_error("bad dotted quad " + word);
        return value;
    }
    size_t used = 0;
    unsigned long value = std::stoul(word, &used, 0);
    // used is where std::stoul stopped, so trailing characters are refused: "12ab" stops at 2 of
    // 4.
    if (used != word.size() || value > 0xffffffffUL)
        throw std::runtime_error("bad number " + word);
    return static_cast<uint32_t>(value);
}

// The pointers lead into this case's lines and are valid only while that vector stays unchanged.
std::vector<const vector_line *> vector_case::all(const std::string &key) const
{
    std::vector<const vector_line *> out;
    for (const auto &line : lines)
        if (line.key == key)
            out.push_back(&line);
    return out;
}

const vector_line *vector_case::find(const std::string &key) const
{
    auto found = all(key);
    if (found.size() > 1)
        fail(where, "more than one " + key + " line");
    return found.empty() ? nullptr : found.front();
}

bytes vector_case::bytes_of(const std::string &key) const
{
    // A missing key gives an empty result and no error; a caller that must tell the two apart uses
    // find.
    bytes out;
    for (const vector_line *line : all(key)) {
        bytes part = bytes_in(*line);
        out.insert(out.end(), part.begin(), part.end());
    }
    return out;
}

bytes vector_case::bytes_in(const vector_line &line, size_t first) const
{
    try {
        return parse_bytes(line.words, first);
    } catch (const std::exception &e) {
        fail(file + ":" + std::to_string(line.number), e.what());
    }
}

uint32_t vector_case::number_in(const vector_line &line, size_t word) const
{
    // Names the line being read and hides the member where, which names the line that opened the
    // case.
    const std::string where = file + ":" + std::to_string(line.number);
    if (word >= line.words.size())
        fail(where, line.key + " needs more words");
    try {
        return parse_number(line.words[word]);
    } catch (const std::exception &e) {
        fail(where, e.what());
    }
}

std::vector<vector_case> read_vectors(const std::string &file_name)
{
    const std::string path = std::string(PROTO_VECTOR_DIR) + "/" + file_name;
    std::ifstream in(path);
    if (!in)
        throw std::runtime_error("cannot read " + path);
    std::vector<vector_case> cases;
    std::string text;
    // Blank and comment lines are counted too, so the numbers in errors match the file.
    for (int number = 1; std::getline(in, text); ++number) {
        const std::string where = file_name + ":" + std::to_string(number);
        std::vector<std::string> words = split_words(text, where);
        if (words.empty() || words.front()[0] == '#')
            continue;
        std::string key = words.front();
        words.erase(words.begin());
        if (key == "case") {
            if (words.empty())
                fail(where, "a case needs a name");
            std::string name;
            // The name is joined again with single blanks, however many stood between its words.
            for (const auto &word : words)
                name += (name.empty() ? "" : " ") + word;
            cases.push_back({name, file_name, where, {}});
            continue;
        }
        if (cases.empty())
            fail(where, "a line before the first case");
        cases.back().lines.push_back({key, words, number});
    }
    return cases;
}
