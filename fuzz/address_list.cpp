// The address-list import: a source of any content read line by line as orvand-list reads it,
// written into a list under a name from the input, read back, and asked by the daemon's lookup.
//
// Properties: a source is taken only when every line is an address or nothing; the list then
// holds exactly the record keys of its addresses, each in the form the daemon looks up, and the
// daemon finds each of them and no address that is not in it.
#include "daemon_setup.h"

#include "addr.h"
#include "lists.h"

#include "config/lists.h"
#include "config/names.h"

#include <cstring>
#include <map>

namespace {
// The daemon's lookup keeps its lists open from one input to the next, as it does between questions.
struct harness {
    daemon_fixture fixture;
    kept_lists lists;
};

harness &the_harness()
{
    static harness h;
    return h;
}

constexpr size_t MOST_ADDRESSES = 256; // enough for every shape of line, and quick to write
} // namespace

extern "C" int LLVMFuzzerInitialize(int *, char ***)
{
    the_harness();
    return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size)
{
    daemon_fixture &f = the_harness().fixture;
    kept_lists &lists = the_harness().lists;
    fuzz_input in(data, size);
    std::string name(in.piece());
    const std::string_view source = in.rest();

    list_files files;
    const list_files_status status = find_list_files(f.dir.path().c_str(), name, files);
    if ((status == list_files_status::bad_name) == is_list_name(name))
        fuzz_fail("the name check and the list files disagree on \"%s\"", name.c_str());
    if (status != list_files_status::ok) {
        if (lists.includes(name.c_str(), "10.0.0.1") != 0)
            fuzz_fail("a list without files includes an address");
        name = "imported";
        if (find_list_files(f.dir.path().c_str(), name, files) != list_files_status::ok)
            fuzz_fail("no files for the list \"imported\"");
    }

    // As the import reads its source: every line, its comment and blanks cut away.
    list_records records;
    bool good = true;
    size_t count = 0;
    for (size_t at = 0; at < source.size() && count < MOST_ADDRESSES;) {
        size_t end = source.find('\n', at);
        end = end == std::string_view::npos ? source.size() : end + 1;
        const std::string_view text = import_line_text(source.substr(at, end - at));
        at = end;
        if (text.empty())
            continue;
        if (text.find('#') != std::string_view::npos || text.find('\n') != std::string_view::npos)
            fuzz_fail("the address text of a line holds a comment or a line end");
        char key[LIST_KEY_SIZE];
        uint32_t addr;
        if (list_key(text, key, addr) != list_key_status::key) {
            good = false;
            continue;
        }
        if (!list_record_matches(key, LIST_STORED_VALUE))
            fuzz_fail("the key %s of \"%.*s\" is not one the daemon looks up", key, static_cast<int>(text.size()),
                      text.data());
        char dotted[DOTTED_QUAD_SIZE];
        addr_to_dotted(dotted, addr);
        if (strcmp(dotted, key) != 0)
            fuzz_fail("the key %s is not the daemon's form %s", key, dotted);
        records[key] = std::string(LIST_STORED_VALUE);
        ++count;
    }
    if (!good)
        return 0;

    {
        list_lock lock(files, true);
        if (!lock.held() || !write_list(lock, records).ok())
            fuzz_fail("the list cannot be written");
    }
    list_records back;
    if (!read_list(files, back).ok())
        fuzz_fail("the list cannot be read");
    if (back != records)
        fuzz_fail("the list holds %zu records, %zu were written", back.size(), records.size());
    for (const auto &[key, value] : records)
        if (lists.includes(name.c_str(), key.c_str()) != 1)
            fuzz_fail("the daemon does not find %s in the list", key.c_str());
    for (const char *absent : {"0.0.0.0", "10.0.0.0", "255.255.255.254"})
        if (records.count(absent) == 0 && lists.includes(name.c_str(), absent) != 0)
            fuzz_fail("the daemon finds %s, which is not in the list", absent);
    // One list at a time in the scratch directory, however many names the run tries.
    {
        list_lock lock(files, false);
        int removed = 0;
        if (!lock.held() || !remove_list(lock, removed).ok())
            fuzz_fail("the list cannot be removed");
    }
    f.take_log();
    return 0;
}
