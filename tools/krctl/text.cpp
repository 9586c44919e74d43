// krctl text: the text the access server answers to the text query.
#include "text.h"

#include "device_command.h"
#include "exit_status.h"
#include "printable.h"

#include "kr/items.h"

#include <cstdio>
#include <string>

namespace {

// The answer is taken by its reported length and then goes out raw in the JSON document or through
// printable to the terminal.
int show_text(kr_session *session, const device_options &options)
{
    char buffer[KR_TEXT_SIZE];
    size_t length = 0;
    if (kr_get_text(session, buffer, sizeof buffer, &length) != 0)
        return device_failure(session, options, "cannot read the text");
    // The length comes from kr_get_text, so a NUL inside the text does not end it early.
    std::string text(buffer, length);
    if (options.json) {
        nlohmann::ordered_json document = nlohmann::ordered_json::object();
        document["text"] = text;
        print_json(document);
        return KRCTL_OK;
    }
    std::string shown = printable(text, true);
    fwrite(shown.data(), 1, shown.size(), stdout);
    // A final newline is added just where the text lacks one; an empty text prints nothing.
    if (!shown.empty() && shown.back() != '\n')
        fputc('\n', stdout);
    return KRCTL_OK;
}

} // namespace

krctl_command add_text_command(CLI::App &app)
{
    return add_device_command(app, "text", "Show the access server's text", show_text);
}
