// Checks a file of IP filter rules the way the access server reads them: each rule line parsed,
// and written back in its canonical form; the first error of each bad line on standard error.
//
//     check_rules FILE
//
// Lines that are empty or begin with "#" are skipped, as the daemon's download skips them.
// Exit status: 0 when every rule is good, 1 when one is not or the file cannot be read, 2 for a
// wrong call.
#include <kr/rules.h>

#include <cstdio>
#include <fstream>
#include <iostream>
#include <string>

int main(int argc, char **argv)
{
    if (argc != 2) {
        std::cerr << "usage: check_rules FILE\n";
        return 2;
    }
    std::ifstream in(argv[1]);
    if (!in) {
        std::cerr << "check_rules: cannot read " << argv[1] << "\n";
        return 1;
    }
    int bad = 0, good = 0, number = 0;
    std::string line;
    while (std::getline(in, line)) {
        ++number;
        if (line.empty() || line[0] == '#')
            continue;
        kr_ip_rule rule{};
        char message[256];
        if (kr_parse_ip_rule(&rule, line.c_str(), number, message, sizeof message) != 0) {
            std::cerr << argv[1] << ": " << message << "\n";
            ++bad;
            continue;
        }
        char text[256];
        kr_format_ip_rule(text, sizeof text, &rule, 1);
        std::cout << text << "\n";
        ++good;
    }
    std::cout << good << " rules good, " << bad << " bad\n";
    return bad == 0 ? 0 : 1;
}
