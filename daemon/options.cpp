#include "options.h"

#include "settings.h"

#include <climits>
#include <cstdlib>
#include <cstring>

namespace {
constexpr const char *TERMINAL_LOG = "/dev/tty";
constexpr const char *SYSLOG_KEYWORD = "syslog";

// Base-10 with no check, as operators have always typed them: text that is not a number reads
// as 0 and trailing junk is ignored. Out-of-range values are held at the ends of the range
// rather than left to wrap.
long read_number(const char *text) { return strtol(text, nullptr, 10); }

int32_t read_int32(const char *text)
{
    long value = read_number(text);
    if (value > INT32_MAX)
        return INT32_MAX;
    if (value < INT32_MIN)
        return INT32_MIN;
    return static_cast<int32_t>(value);
}

// Only the low 16 bits of a port count.
uint16_t read_port(const char *text)
{
    return static_cast<uint16_t>(static_cast<unsigned long>(read_number(text)) & 0xffffUL);
}
bool takes_value(char letter) { return letter != '\0' && strchr("dlmpqt", letter) != nullptr; }
} // namespace

scan_result scan_options(int argc, char *const argv[])
{
    daemon_settings &s = settings();
    for (int i = 1; i < argc; ++i) {
        const char *arg = argv[i];
        if (arg[0] != '-')
            return scan_result::usage;
        // Only the letter after the dash counts: "-debug" is -d.
        char letter = arg[1];
        const char *value = nullptr;
        if (takes_value(letter)) {
            // The next argument is the value whatever it looks like, a leading dash included.
            if (i + 1 >= argc)
                return scan_result::usage;
            value = argv[++i];
        }
        switch (letter) {
        case 'd':
            s.filter_dir = value;
            break;
        case 'l':
            s.log_file = value;
            break;
        case 'm':
            s.metrics_address = value;
            break;
        case 'p':
            s.udp_port = read_port(value);
            break;
        case 'q':
            s.max_outstanding = read_int32(value);
            break;
        case 's': // the later of -s and -w wins
            s.mode = serve_mode::single_process;
            break;
        case 't':
            s.child_timeout = read_int32(value);
            break;
        case 'v':
            return scan_result::version;
        case 'w':
            s.mode = serve_mode::lists_in_main;
            break;
        case 'x':
            s.debug_mode = 1;
            break;
        default: // -h, an unknown letter, a dash alone
            return scan_result::usage;
        }
    }
    return scan_result::run;
}

void settle_log_destination()
{
    daemon_settings &s = settings();
    if (!s.debug_mode)
        return;
    if (s.log_file == nullptr)
        s.log_file = TERMINAL_LOG;
    else if (strcmp(s.log_file, SYSLOG_KEYWORD) == 0)
        s.log_file = nullptr;
}

void print_usage(FILE *stream)
{
    fprintf(stream, "Usage: %s", settings().program_name);
    fputs(" [-d <filter_dir>]", stream);
    fputs(" [-h]", stream);
    fputs(" [-l <log_file>]", stream);
    fputs(" [-m <address:port>]", stream);
    fputs(" [-p <udp_port>]", stream);
    fputs(" [-q <max outstanding requests>]", stream);
    fputs(" [-s]", stream);
    fputs(" [-t <seconds>]", stream);
    fputs(" [-v]", stream);
    fputs(" [-w]", stream);
    fputs(" [-x]\n", stream);
    fflush(stream);
}

void print_version(FILE *stream)
{
    fprintf(stream, "%s: %s ", settings().program_name, VERSION_BANNER);
    fputs("\n", stream);
    fflush(stream);
}
