// krctl check, end to end: the real program on real files and standard input; and its login
// options against a scripted device.
#include "kr/message.h"
#include "loopback.h"
#include "process.h"
#include "scripted_device.h"
#include "temp_dir.h"

#include <gtest/gtest.h>

#include <dirent.h>
#include <string>
#include <vector>

namespace {

// Runs the built krctl to its end; input becomes its standard input, which check reads where a
// file is given as "-".
run_result krctl(const std::vector<std::string> &args, const std::string &input = "")
{
    return run_program(bin_path("krctl"), args, input);
}

// Rules on lines 3, 5 and 8 are good; the ones on lines 4, 6, 7 and 9 are not. A comment only
// counts in column 1, so line 7 is a rule.
const char *const MIXED = "# office filter\n"
                          "\n"
                          "permit 10.0.0.0/8 0.0.0.0/0 tcp dst eq 23\n"
                          "permit 10.0.0.0/8 tcp dst eq 0\n"
                          "deny 0.0.0.0/0 10.1.1.1/32 icmp type 8\n"
                          "permit eq 23\n"
                          " # not a comment\n"
                          "PERMIT udp SRC lt 1024 log\n"
                          "udp type 3";

const char *const MIXED_ERRORS = "Error: Unknown parameter on line 4 - 0\n"
                                 "Error: Unknown command on line 6\n"
                                 "Error: Unknown parameter on line 7 - #\n"
                                 "Error: Unknown parameter on line 9 - type\n";

// Bad rules give status 1, one message each on standard error. Standard output stays empty
// although three rules are good, because they are printed only with --normalize.
TEST(krctl_test, reports_each_bad_rule_with_its_line)
{
    temp_dir dir;
    const std::string file = dir.write("office", MIXED);
    run_result r = krctl({"check", file});
    EXPECT_EQ(r.status, 1);
    EXPECT_EQ(r.err, MIXED_ERRORS);
    EXPECT_EQ(r.out, "");
}

TEST(krctl_test, normalize_prints_the_good_rules_in_file_order)
{
    temp_dir dir;
    run_result r = krctl({"check", "--normalize", dir.write("office", MIXED)});
    EXPECT_EQ(r.status, 1);
    // The deny is padded to the width of permit, keywords typed as PERMIT and SRC come out in
    // lower case, and blanks remain where optional parts are absent, even before a newline. The
    // comparison is exact, so any change of spacing in the normal form fails here.
    EXPECT_EQ(r.out, "permit 10.0.0.0/8 0.0.0.0/0 tcp dst eq 23\n"
                     "deny   0.0.0.0/0 10.1.1.1/32 icmp type 8 \n"
                     "permit udp src lt 1024   log\n");
    // Normalizing changes neither the messages nor the status: good rules and errors go to
    // separate streams.
    EXPECT_EQ(r.err, MIXED_ERRORS);

    // The service name telnet must come out as port 23, and a bare deny is a complete rule.
    const std::string good = dir.write("good", "permit 192.168.1.0/24 0.0.0.0/0 tcp dst eq telnet estab\n"
                                               "deny\n");
    r = krctl({"check", "--normalize", good});
    EXPECT_EQ(r.status, 0) << r.err;
    EXPECT_EQ(r.out, "permit 192.168.1.0/24 0.0.0.0/0 tcp dst eq 23 estab\n"
                     "deny     \n");
    EXPECT_EQ(r.err, "");

    // Without --normalize a good file prints nothing at all.
    r = krctl({"check", good});
    EXPECT_EQ(r.status, 0);
    EXPECT_EQ(r.out, "");
    EXPECT_EQ(r.err, "");
}

// A single input is not named in its messages, standard input included; the prefix appears only
// when several are given, as several_files_are_named_in_messages shows.
TEST(krctl_test, standard_input)
{
    run_result r = krctl({"check", "--normalize", "-"}, "permit tcp src gt 1023\nbogus\n");
    EXPECT_EQ(r.status, 1);
    EXPECT_EQ(r.out, "permit tcp src gt 1023  \n");
    EXPECT_EQ(r.err, "Error: Unknown parameter on line 2 - bogus\n");

    // Empty input holds no rule to refuse, so it passes with status 0.
    r = krctl({"check", "-"}, "");
    EXPECT_EQ(r.status, 0);
    EXPECT_EQ(r.err, "");
}

TEST(krctl_test, ipx_and_sap_rules)
{
    temp_dir dir;
    const std::string ipx = dir.write("ipx", "permit srcnet 0000ABCD srcsocket gt 451 dstsocket lt 0x4000\n"
                                             "deny srcsocket eq 0\n"
                                             "eq 451\n"
                                             "permit service 4\n");
    run_result r = krctl({"check", "--ipx", "--normalize", ipx});
    EXPECT_EQ(r.status, 1);
    EXPECT_EQ(r.out, "permit srcnet 0000ABCD srcsocket gt 0451 dstsocket lt 4000\n");
    EXPECT_EQ(r.err, "Error: missing socket number on line 2\n"
                     "Error: missing socket keyword on line 3\n"
                     "Error: Unknown parameter on line 4 - service\n");

    const std::string sap = dir.write("sap", "permit service 4 server FS1 socket lt 0451\n"
                                             "permit serv FS1\n"
                                             "deny service 0\n");
    r = krctl({"check", "--sap", "--normalize", sap});
    EXPECT_EQ(r.status, 1);
    EXPECT_EQ(r.out, "permit service 4 server FS1 socket lt 0451\n"
                     "deny   service 0\n");
    // Messages are compared byte for byte, and the wording for SAP rules is not the same as for IP
    // and IPX rules.
    EXPECT_EQ(r.err, "Error: Unknown paramtere on line 2 - serv\n");

    // The same IP file is all wrong as IPX rules.
    r = krctl({"check", "--ipx", dir.write("ip", "permit tcp\n")});
    EXPECT_EQ(r.status, 1);
    EXPECT_EQ(r.err, "Error: Unknown parameter on line 1 - tcp\n");
}

// With more than one input each message starts with the input's name, and line numbers begin again
// at 1 for each. File b is good and so is not mentioned.
TEST(krctl_test, several_files_are_named_in_messages)
{
    temp_dir dir;
    const std::string a = dir.write("a", "permit\nbogus\n");
    const std::string b = dir.write("b", "deny\n");
    run_result r = krctl({"check", a, b, "-"}, "x\n");
    EXPECT_EQ(r.status, 1);
    EXPECT_EQ(r.err, a + ": Error: Unknown parameter on line 2 - bogus\n"
                         "(standard input): Error: Unknown parameter on line 1 - x\n");

    // Normal forms carry no file name, and a file given twice is checked and printed twice.
    r = krctl({"check", "--normalize", b, b});
    EXPECT_EQ(r.status, 0);
    EXPECT_EQ(r.out, "deny     \ndeny     \n");
}

TEST(krctl_test, usage_and_file_errors_exit_2)
{
    temp_dir dir;
    const std::string bad = dir.write("bad", "bogus\n");
    const std::string missing = dir.file("no-such-filter");

    // The unreadable file comes first and the one with a bad rule second: status 2 must win over
    // the 1 that the bad rule alone would give, and the second file's message proves that the run
    // went on.
    run_result r = krctl({"check", missing, bad});
    EXPECT_EQ(r.status, 2);
    EXPECT_NE(r.err.find("krctl: cannot open " + missing + ": No such file or directory\n"), std::string::npos)
        << r.err;
    // The other files are still checked.
    EXPECT_NE(r.err.find(bad + ": Error: Unknown parameter on line 1 - bogus\n"), std::string::npos) << r.err;

    // A directory can be opened for reading but not read, so it takes the reading error's path and
    // not that of the missing file above.
    r = krctl({"check", dir.path()});
    EXPECT_EQ(r.status, 2);
    EXPECT_NE(r.err.find("krctl: error reading " + dir.path()), std::string::npos) << r.err;

    // In order: no subcommand, no file, two pairs of rule kinds that exclude each other, an
    // unknown option and an unknown subcommand. The file bad holds a refused rule, which by itself
    // would give status 1, so the 2 comes from the command line.
    const std::vector<std::vector<std::string>> usage = {
        {},
        {"check"},
        {"check", "--ip", "--ipx", bad},
        {"check", "--ipx", "--sap", bad},
        {"check", "--bogus", bad},
        {"frobnicate", bad},
    };
    for (const auto &args : usage) {
        r = krctl(args);
        EXPECT_EQ(r.status, 2) << (args.empty() ? "" : args[0]) << " " << r.err;
        EXPECT_NE(r.err, "");
        EXPECT_EQ(r.out, "");
    }

    r = krctl({"check", "--help"});
    EXPECT_EQ(r.status, 0);
    EXPECT_NE(r.out.find("--normalize"), std::string::npos);
}

TEST(krctl_test, lines_are_read_as_the_download_reads_them)
{
    temp_dir dir;
    // 511 characters is one read; the newline after it makes an empty read, skipped.
    const std::string exact = "permit" + std::string(505, ' ');
    // 520 characters: a read of 511 and one of 9, each a rule of its own.
    const std::string longer = "permit" + std::string(505, ' ') + "tcp bogus";
    // A CRLF line and a line of blanks: both sent as rules, both refused, each with its cause named
    // and no raw control byte on the terminal.
    const std::string text = exact + "\n" + longer + "\n" + "permit tcp\r\n" + " \t\n" + "deny udp";
    run_result r = krctl({"check", "--normalize", dir.write("long", text)});
    EXPECT_EQ(r.status, 1);
    EXPECT_EQ(r.out, "permit   \npermit   \ndeny   udp  \n");
    // The carriage return, character 13, is shown in octal as \015. The warning stands beside the
    // error for the same line and does not replace it.
    EXPECT_EQ(r.err, "Warning: line 2 is longer than 511 characters and is read as several rules\n"
                     "Error: Unknown parameter on line 2 - bogus\n"
                     "Error: Unknown parameter on line 3 - tcp\\015 (line 3 ends in a carriage return, as in a file "
                     "with CRLF line ends: it is sent as part of the last word)\n"
                     "Error: line 4 holds only blanks: it is sent as a rule, which the access server refuses (empty "
                     "the line or remove it)\n");
}

// A file name is outside text too: shown escaped in the file's messages.
TEST(krctl_test, file_names_in_messages_are_escaped)
{
    temp_dir dir;
    // The literal is split because a hex escape takes every hex digit that follows: unsplit, the f
    // of fice would become part of the escape.
    const std::string name = dir.write("of\x1b"
                                       "fice",
                                       "permit tcp bogus\n");
    const std::string other = dir.write("dialup", "permit tcp\n");
    // The second file is good and is there so that messages carry file names at all.
    run_result r = krctl({"check", name, other});
    EXPECT_EQ(r.status, 1);
    EXPECT_EQ(r.err.find('\x1b'), std::string::npos) << r.err;
    EXPECT_NE(r.err.find(dir.path() + "/of\\033fice: Error: Unknown parameter on line 1 - bogus\n"), std::string::npos)
        << r.err;
}

// Lines whose normal form used to be refused or to mean another rule: each is refused now, with
// the word that is missing or out of place, and what is accepted checks again from its normal form.
TEST(krctl_test, normal_forms_check_again)
{
    temp_dir dir;
    const std::string ip = dir.write("ip", "permit tcp dst\n"
                                           "permit icmp src eq 300\n"
                                           "permit tcp dst eq 80 icmp\n"
                                           "permit tcp src lt 80 icmp\n"
                                           "permit icmp established\n"
                                           "permit src eq 80\n"
                                           "permit 0.0.0.0/8\n"
                                           "permit .../8\n"
                                           "permit 0..0./2\n"
                                           "permit src eq 80 tcp dst eq telnet\n"
                                           "deny icmp type 8 icmp log\n");
    run_result r = krctl({"check", "--normalize", ip});
    EXPECT_EQ(r.status, 1);
    EXPECT_EQ(r.err, "Error: missing port number on line 1 - dst\n"
                     "Error: Unknown parameter on line 2 - src\n"
                     "Error: Unknown parameter on line 3 - dst\n"
                     "Error: Unknown parameter on line 4 - src\n"
                     "Error: Unknown parameter on line 5 - established\n"
                     "Error: Unknown parameter on line 6 - src\n"
                     "Error: Unknown parameter on line 8 - .../8\n"
                     "Error: Unknown parameter on line 9 - 0..0./2\n");
    const std::string normal = "permit 0.0.0.0/8 0.0.0.0/0   \n"
                               "permit tcp src eq 80 dst eq 23\n"
                               "deny   icmp type 8  log\n";
    EXPECT_EQ(r.out, normal);
    // The normal form must be a fixed point: given back as input it passes and comes out
    // unchanged, blanks included.
    r = krctl({"check", "--normalize", "-"}, normal);
    EXPECT_EQ(r.status, 0) << r.err;
    EXPECT_EQ(r.out, normal);

    const std::string ipx = dir.write("ipx", "permit dsthost 1 srcnet\n"
                                             "permit srcsocket\n"
                                             "permit dsthost 1 srcnet 2 srcsocket lt 0x451\n");
    r = krctl({"check", "--ipx", "--normalize", ipx});
    EXPECT_EQ(r.status, 1);
    EXPECT_EQ(r.err, "Error: missing value on line 1 - srcnet\n"
                     "Error: missing socket number on line 2\n");
    // Source parts are printed before destination parts whatever the order typed, so dsthost moves
    // to the end; 0x451 becomes 0451.
    EXPECT_EQ(r.out, "permit srcnet 2 srcsocket lt 0451 dsthost 1\n");
    // The previous output is this run's input; r is assigned only after krctl has returned, so the
    // text stays intact while it is read.
    r = krctl({"check", "--ipx", "-"}, r.out);
    EXPECT_EQ(r.status, 0) << r.err;

    const std::string sap = dir.write("sap", "permit host 1 server\n"
                                             "permit socket\n"
                                             "permit host 1 server FS1 socket gt 8060\n");
    r = krctl({"check", "--sap", "--normalize", sap});
    EXPECT_EQ(r.status, 1);
    EXPECT_EQ(r.err, "Error: missing value on line 1 - server\n"
                     "Error: missing socket number on line 2\n");
    // As with IPX, the parts come out in a fixed order: server goes before host although it was
    // typed after it.
    EXPECT_EQ(r.out, "permit server FS1 host 1 socket gt 8060\n");
    r = krctl({"check", "--sap", "-"}, r.out);
    EXPECT_EQ(r.status, 0) << r.err;
}

// Checks every example filter in a single run, without --ipx or --sap, so each file must hold good
// IP rules.
TEST(krctl_test, example_filters_pass)
{
    const std::string filters = std::string(ORVAND_SOURCE_DIR) + "/examples/vantrel/filters";
    std::vector<std::string> args = {"check"};
    DIR *dir = opendir(filters.c_str());
    ASSERT_NE(dir, nullptr) << filters;
    while (const dirent *entry = readdir(dir)) {
        // Besides hidden files this leaves out the directory's own "." and ".." entries, which
        // would fail as directories.
        if (entry->d_name[0] != '.')
            args.push_back(filters + "/" + entry->d_name);
    }
    closedir(dir);
    // The list starts with the word check, so more than one entry means that at least one filter
    // was found.
    ASSERT_GT(args.size(), 1u);
    run_result r = krctl(args);
    EXPECT_EQ(r.status, 0) << r.err;
    EXPECT_EQ(r.err, "");
}

TEST(krctl_test, no_clear_text_fails_the_login_where_the_challenge_gets_no_good_answer)
{
    temp_dir dir;
    // The file ends in a newline, but the device expects device-pw without it, so the newline must
    // not be sent.
    const std::string password = dir.write("password", "device-pw\n");
    // A device that refuses the challenge: without the option the password follows in clear.
    {
        scripted_device dev(unique_loopback_addr());
        // The script is taken in order: the challenge request must arrive first, then the login
        // with the password.
        dev.add(device_step::expect(KR_MSG_CHALLENGE).refuse());
        dev.add(device_step::expect_text(KR_MSG_LOGIN, "device-pw").refuse());
        run_result r = krctl({"show", "--password-file", password, dotted(dev.addr())});
        EXPECT_EQ(r.status, 1);
        EXPECT_EQ(r.err, "krctl: " + dotted(dev.addr()) + ": login failed: Request Denied\n");
        EXPECT_TRUE(dev.wait_for_frames(2));
        EXPECT_EQ(dev.failures(), std::vector<std::string>{});
    }
    {
        scripted_device dev(unique_loopback_addr());
        // With this single step and no default, a password sent after the refusal would be
        // recorded as a failure.
        dev.add(device_step::expect(KR_MSG_CHALLENGE).refuse());
        run_result r = krctl({"show", "--no-clear-text", "--password-file", password, dotted(dev.addr())});
        EXPECT_EQ(r.status, 1);
        // This cause is the client's own, since no login frame went out; the Request Denied above
        // followed the device's refusal of the password.
        EXPECT_EQ(r.err, "krctl: " + dotted(dev.addr()) + ": login failed: Clear-Text Password Refused\n");
        // The device reads in its own thread. Waiting until it has seen the client's close means
        // that any further frame would already be counted below.
        EXPECT_TRUE(dev.wait_for_disconnect());
        EXPECT_EQ(dev.frames().size(), 1u) << "only the challenge request went out";
        EXPECT_EQ(dev.failures(), std::vector<std::string>{});
    }
    // The plain login is clear text itself.
    run_result r = krctl({"show", "--plain", "--no-clear-text", "--password-file", password, "127.0.0.1"});
    // No device is started for this run. Status 2 marks the two options together as a usage error,
    // where the failed logins above gave 1.
    EXPECT_EQ(r.status, 2) << r.err;
}
} // namespace
