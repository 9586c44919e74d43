/*
 * Creates a uniquely named directory under the system's temporary path and removes the whole tree
 * on destruction. Files are addressed by names relative to it, and the free functions take full
 * paths.
 */
#include "temp_dir.h"

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <stdexcept>

temp_dir::temp_dir()
{
    std::string pattern = (std::filesystem::temp_directory_path() / "orvand-test-XXXXXX").string();
    // mkdtemp replaces the X characters in the string's own buffer, so pattern holds the real name
    // afterwards.
    if (mkdtemp(pattern.data()) == nullptr)
        throw std::runtime_error("mkdtemp");
    path_ = pattern;
}

temp_dir::~temp_dir()
{
    // With an error code, a failed removal is not thrown out of the destructor.
    std::error_code ignored;
    std::filesystem::remove_all(path_, ignored);
}

std::string temp_dir::file(const std::string &name) const { return path_ + "/" + name; }

std::string temp_dir::write(const std::string &name, const std::string &content) const
{
    std::string full = file(name);
    std::filesystem::create_directories(std::filesystem::path(full).parent_path());
    std::ofstream out(full, std::ios::binary | std::ios::trunc);
    out << content;
    if (!out)
        throw std::runtime_error("write " + full);
    return full;
}

std::string read_file(const std::string &path)
{
    // A file that cannot be opened reads as an empty string, the same as an empty file.
    std::ifstream in(path, std::ios::binary);
    std::ostringstream content;
    content << in.rdbuf();
    return content.str();
}

bool file_exists(const std::string &path) { return std::filesystem::exists(path); }
