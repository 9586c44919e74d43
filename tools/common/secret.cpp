/*
 * Loads secrets from a file or the environment into secret_text and compares byte strings. Both
 * readers hand their raw text to take_line, which cuts it at the first line end, refuses an empty
 * line and leaves the length and NUL checks to assign. A file passes through a stack buffer that
 * is wiped before the function returns, whether or not the secret was accepted.
 */
#include "secret.h"

#include "unique_fd.h"

#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fcntl.h>
#include <string.h>
#include <unistd.h>

secret_text &secret_text::operator=(const secret_text &other)
{
    // assign wipes data_ before it copies, so assigning an object to itself would lose the secret.
    if (this != &other)
        assign(other.data_, other.length_);
    return *this;
}

bool secret_text::assign(const char *text, size_t length)
{
    // Clearing first means a refused text leaves an empty secret, not the old one. For the same
    // reason text must not point into data_.
    clear();
    if (length > CAPACITY || memchr(text, '\0', length) != nullptr)
        return false;
    memcpy(data_, text, length);
    data_[length] = '\0';
    length_ = length;
    return true;
}

void secret_text::clear()
{
    // A plain memset of a buffer that is not read again, as in the destructor, may be dropped by
    // the compiler.
    explicit_bzero(data_, sizeof data_);
    length_ = 0;
}

namespace {
// The first line, without "\n" or "\r\n".
size_t first_line_length(const char *text, size_t length)
{
    const char *newline = static_cast<const char *>(memchr(text, '\n', length));
    size_t line = newline != nullptr ? static_cast<size_t>(newline - text) : length;
    // "abc\r\n" gives 3 and "\r\n" gives 0, which take_line reports as empty.
    if (line > 0 && text[line - 1] == '\r')
        --line;
    return line;
}

bool take_line(const char *text, size_t length, const std::string &origin, secret_text &out, std::string &error)
{
    size_t line = first_line_length(text, length);
    if (line == 0) {
        error = origin + " is empty";
        return false;
    }
    if (!out.assign(text, line)) {
        error = origin + " holds a NUL byte or more than " + std::to_string(secret_text::CAPACITY) + " characters";
        return false;
    }
    return true;
}
} // namespace

bool read_secret_file(const std::string &path, secret_text &out, std::string &error, const char *what)
{
    const std::string origin = std::string(what) + " " + path;
    unique_fd fd(open(path.c_str(), O_RDONLY | O_CLOEXEC));
    if (!fd) {
        error = "cannot read " + origin + ": " + strerror(errno);
        return false;
    }
    // One byte more than a secret and its line end may take, so that a longer one is noticed.
    char buffer[secret_text::CAPACITY + 3];
    size_t length = 0;
    bool ok = true;
    // One read may return only part of the line, so reading goes on until a newline, the end of
    // the file or a full buffer.
    while (length < sizeof buffer) {
        ssize_t n = read(fd.get(), buffer + length, sizeof buffer - length);
        if (n < 0 && errno == EINTR)
            continue;
        if (n < 0) {
            error = "cannot read " + origin + ": " + strerror(errno);
            ok = false;
            break;
        }
        if (n == 0)
            break;
        length += static_cast<size_t>(n);
        if (memchr(buffer, '\n', length) != nullptr)
            break;
    }
    if (ok)
        ok = take_line(buffer, length, origin, out, error);
    explicit_bzero(buffer, sizeof buffer);
    return ok;
}

bool read_secret_env(const std::string &name, secret_text &out, std::string &error)
{
    const char *value = getenv(name.c_str());
    if (value == nullptr) {
        error = "environment variable " + name + " is not set";
        return false;
    }
    return take_line(value, strlen(value), "environment variable " + name, out, error);
}

bool equal_in_constant_time(const void *a, size_t a_length, const void *b, size_t b_length)
{
    if (a_length != b_length)
        return false;
    const unsigned char *x = static_cast<const unsigned char *>(a);
    const unsigned char *y = static_cast<const unsigned char *>(b);
    unsigned char difference = 0;
    // Differences are gathered over the full length; leaving at the first one would show how many
    // leading bytes match.
    for (size_t i = 0; i < a_length; ++i)
        difference |= static_cast<unsigned char>(x[i] ^ y[i]);
    return difference == 0;
}
