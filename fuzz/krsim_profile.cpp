// krsim's profile loader: a profile file of any content, read as krsim reads it at start, its
// filters taken out, then saved and loaded again as after a filter-sync.
//
// Properties: a profile is loaded or refused with a message, never anything else; what is loaded
// is an object; its filters, when readable, are the same after a save and a load.
#include "fuzz_support.h"

#include "profile.h"

namespace {
scratch_dir &dir()
{
    static scratch_dir d;
    return d;
}
} // namespace

extern "C" int LLVMFuzzerInitialize(int *, char ***)
{
    dir();
    return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size)
{
    const std::string path = dir().file("profile.json");
    write_whole_file(path, std::string_view(reinterpret_cast<const char *>(data), size));
    nlohmann::json profile;
    std::string error;
    if (!load_profile(path, profile, error)) {
        if (error.empty())
            fuzz_fail("a profile refused without a message");
        return 0;
    }
    if (!profile.is_object())
        fuzz_fail("a profile that is not an object was loaded");
    filter_table filters;
    if (profile.contains("filters") && !filters_from_json(profile["filters"], filters, error)) {
        if (error.empty())
            fuzz_fail("filters refused without a message");
        return 0;
    }

    // As after a filter-sync: the filters written back into the profile, which is saved whole.
    profile["filters"] = filters_to_json(filters);
    if (!save_json(path, profile, error))
        return 0; // a value the JSON writer cannot encode (text that is not UTF-8), reported
    nlohmann::json again;
    if (!load_profile(path, again, error))
        fuzz_fail("a saved profile cannot be loaded: %s", error.c_str());
    filter_table back;
    if (!filters_from_json(again["filters"], back, error) || back != filters)
        fuzz_fail("the filters read back differently after a save");
    if (again != profile)
        fuzz_fail("the profile reads back differently after a save");
    return 0;
}
