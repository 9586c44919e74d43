// A secret text (a shared secret or a login password) in a fixed buffer that is wiped when it
// goes away; never copied into a std::string, so no stray copy is left on the heap.
#pragma once

#include <cstddef>
#include <string>

class secret_text {
  public:
    static constexpr size_t CAPACITY = 256;

    secret_text() = default;
    ~secret_text() { clear(); }
    secret_text(const secret_text &other) { assign(other.data_, other.length_); }
    secret_text &operator=(const secret_text &other);

    // false (and nothing kept) when the text does not fit or holds a NUL.
    bool assign(const char *text, size_t length);
    void clear();

    const char *c_str() const { return data_; }
    size_t size() const { return length_; }
    bool empty() const { return length_ == 0; }

  private:
    char data_[CAPACITY + 1] = {};
    size_t length_ = 0;
};

// Reads the first line of a file (without its line end) as a secret. false with a message in
// error, naming the file as what and its path, when it cannot be read, is empty or is too long.
bool read_secret_file(const std::string &path, secret_text &out, std::string &error, const char *what = "secret file");
// The value of an environment variable as a secret, with the same checks.
bool read_secret_env(const std::string &name, secret_text &out, std::string &error);

// Equal length and equal bytes, in time that depends only on the lengths.
bool equal_in_constant_time(const void *a, size_t a_length, const void *b, size_t b_length);
