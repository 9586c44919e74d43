// Reply lines of a device's configuration replies, built field by field for tests: every field
// has a default that fits its directive, and a test sets the fields it cares about and where the
// line ends.
//
//     reply_line port({KR_PORT_FORMAT_1, KR_PORT_FORMAT_2, ...});
//     port.set(1, "W1").quoted(37, "$h login: ").end_after(70);
//     std::string text = port.str();
#pragma once

#include <initializer_list>
#include <map>
#include <string>
#include <vector>

class reply_line {
  public:
    // The fields of the formats, numbered from 1 across them.
    explicit reply_line(std::initializer_list<const char *> formats);

    // Field n as written on the line (the caller quotes it if it must be).
    reply_line &set(int field, const std::string &token);
    reply_line &set(int field, long value) { return set(field, std::to_string(value)); }
    // Field n as a quoted text.
    reply_line &quoted(int field, const std::string &text) { return set(field, "\"" + text + "\""); }
    // The line ends after field n (0: an empty line); by default it holds every field.
    reply_line &end_after(int field);

    int fields() const { return static_cast<int>(directives_.size()); }
    // The directive letter of field n.
    char directive(int field) const { return directives_.at(static_cast<size_t>(field - 1)); }
    std::string str() const;

  private:
    std::vector<char> directives_;
    std::map<int, std::string> tokens_;
    int last_;
};
