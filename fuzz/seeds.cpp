// Writes the seed inputs of the fuzz targets that take bytes: the protocol library's byte vectors
// as datagrams (and as requests of the request path, from the client and from a stranger), and
// short exchanges of frames for libkr's session and krsim's device. The text targets' seeds are
// files in fuzz/corpus/.
//
//     fuzz_seeds DIR     writes DIR/<target>/<name> for each seed
#include "vector_file.h"

#include <kr/frame.h>
#include <kr/message.h>
#include <kr/rules.h>
#include <proto/encode.h>
#include <proto/wire.h>

#include <cstdio>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <string>
#include <vector>

namespace {
namespace fs = std::filesystem;

fs::path out_dir;
int written = 0;

// A name is free text and becomes the file name with everything but letters and digits turned into
// underscores: "ask ../clients 0" is written as ask____clients_0, so the slash cannot lead out of
// the target's directory. Two names of one target that differ in punctuation alone would share a
// file, and the later seed would replace the earlier while written counts both.
void seed(const std::string &target, const std::string &name, const bytes &content)
{
    fs::path dir = out_dir / target;
    fs::create_directories(dir);
    std::string file;
    for (char c : name)
        file += isalnum(static_cast<unsigned char>(c)) ? c : '_';
    std::ofstream out(dir / file, std::ios::binary);
    out.write(reinterpret_cast<const char *>(content.data()), static_cast<std::streamsize>(content.size()));
    // A stream that failed to open stays failed through the write, so this one check catches both
    // failures.
    if (!out)
        throw std::runtime_error("cannot write " + (dir / file).string());
    ++written;
}

// The left side is taken by value, so a shared start such as head or login can begin many seeds
// and stays unchanged. Mind the brackets when building operands: bytes(16, 1) is sixteen bytes of
// value 1, while bytes{16, 1} is the two bytes 16 and 1.
bytes operator+(bytes a, const bytes &b)
{
    a.insert(a.end(), b.begin(), b.end());
    return a;
}

// With nul the text ends in a zero byte, as the frame payloads here need; without it the text is
// bare, for a field whose length is given beside it or that runs to the end of the input.
bytes text(const std::string &s, bool nul = true)
{
    bytes out(s.begin(), s.end());
    if (nul)
        out.push_back(0);
    return out;
}

// One frame as either side writes it.
bytes frame(int type, const bytes &payload, int length = -1)
{
    // A negative length means the payload's own size. Another value goes into the header as it is,
    // so a frame can claim more than it carries: frame(8, {}, 0x0900) promises 2304 bytes and none
    // follow.
    const size_t n = length < 0 ? payload.size() : static_cast<size_t>(length);
    bytes header(KR_HEADER_LENGTH);
    kr_encode_frame_header(header.data(), type, static_cast<uint16_t>(n));
    return header + payload;
}

bytes status(char c, const bytes &more = {}) { return frame(KR_MSG_COMMAND, bytes{static_cast<uint8_t>(c)} + more); }

bytes info_request(uint8_t id, const std::string &name, uint32_t address)
{
    uint8_t buffer[PACKET_BUFFER_SIZE];
    // The authenticator is a constant, not random, so it cannot make the seeds differ from one run
    // to the next.
    const uint8_t authenticator[AUTHENTICATOR_LENGTH] = {0xa0, 0xa1, 0xa2, 0xa3, 0xa4, 0xa5, 0xa6, 0xa7,
                                                         0xa8, 0xa9, 0xaa, 0xab, 0xac, 0xad, 0xae, 0xaf};
    size_t length = encode_info_request(buffer, sizeof buffer, id, authenticator, name.c_str(), name.size(), address);
    return bytes(buffer, buffer + length);
}

void datagram_seeds()
{
    for (const char *file : {"decode.txt", "encode.txt"}) {
        for (const vector_case &c : read_vectors(file)) {
            const bytes datagram = c.bytes_of("bytes");
            if (datagram.empty())
                continue;
            seed("datagram", c.name, datagram);
            // The request target takes the low bit of its first byte as the sender, 0 for the
            // registered client and 1 for the stranger, and the rest as the datagram. The datagram
            // target gets the same bytes without that prefix.
            seed("request", c.name, bytes{0} + datagram);
        }
    }
    for (const vector_case &c : read_vectors("authenticator.txt"))
        seed("datagram", c.name, c.bytes_of("reply"));

    // What an access server asks in the configuration directory of the request target.
    const struct {
        const char *name;
        uint32_t address;
    } questions[] = {
        {"office", 0},          {"empty", 0},           {"missing", 0},    {"office", 0x0a000001},
        {"office", 0x01020304}, {"dialup", 0x7f000001}, {"../clients", 0}, {"office", 0xffffffff},
    };
    uint8_t id = 1;
    for (const auto &q : questions) {
        const bytes request = info_request(id++, q.name, q.address);
        // The address is part of the name because "office" is asked four times with different
        // addresses; without it those seeds would overwrite one another.
        const std::string name = std::string("ask ") + q.name + " " + std::to_string(q.address);
        seed("request", name, bytes{0} + request);
        seed("request", "stranger " + name, bytes{1} + request);
        seed("datagram", name, request);
    }
}

void reply_seeds()
{
    // secret length and secret, id, authenticator, how (accept, debug, message), message, items.
    const bytes head = bytes{6} + text("secret", false) + bytes{42} + bytes(16, 0xa5);
    // After the head comes the how byte, with accept as 1, debug as 2 and message as 4, then the
    // message length in two bytes, high byte first. Both lengths are zero here, so nothing follows
    // them.
    seed("reply", "bare accept", head + bytes{1, 0, 0});
    seed("reply", "bare reject", head + bytes{0, 0, 0});
    const bytes message = text(std::string(300, 'm'), false);
    // 7 sets all three flags, and 0x01 0x2c is 1 * 256 + 44 = 300, the size of the message built
    // above. The length must be kept in step with the text, or the bytes after it are read as
    // something else.
    seed("reply", "accept with message", head + bytes{7, 0x01, 0x2c} + message);
    seed("reply", "reject with message", head + bytes{6, 0x00, 0x7f} + bytes(127, 'r'));
    const bytes items = bytes{1, 0, 0, 0, 0, 6} + text("office", false) + bytes{8, 10, 0, 0, 1, 0} +
                        bytes{3, 0x33, 0x2f, 0x2e, 0x00, 0} + bytes{4, 0, 0, 0, 7, 0};
    seed("reply", "accept with items", head + bytes{3, 0, 0} + items);
}

void session_seeds()
{
    // Six exchanges picked by the first bytes, then what the device answers.
    const bytes plain_then_commands{0, 2, 10, 3, 4, 6};
    seed("kr_session", "plain login and commands",
         plain_then_commands + status('s') + status('s') + status('s') + status('f') + status('s') + status('s'));
    // The challenge is a status frame with 16 more bytes behind the letter. The seed "short
    // challenge" sends 3 there instead.
    bytes challenge = status('s', bytes(16, 0x11));
    seed("kr_session", "challenge login",
         bytes{1, 2, 3, 5, 6, 7} + challenge + status('s') + status('s') + status('s') +
             frame(8, text("G 1 2 3 \"New York\" 5k")));
    seed("kr_session", "refused challenge", bytes{1, 9, 2, 2, 2, 2} + status('f') + status('s'));
    seed("kr_session", "oversized reply", bytes{0, 3, 3, 3, 3, 3} + status('s') + frame(8, {}, 0x0900));
    // The first header claims 0x8001, that is 32769 bytes, and the second claims none. Neither has
    // a payload, so the second header lies where the first one's payload should be.
    seed("kr_session", "reply without payload", bytes{3, 4, 3, 4, 0, 0} + frame(8, {}, 0x8001) + frame(8, {}, 0));
    seed("kr_session", "short challenge", bytes{1, 1, 1, 3, 3, 3} + status('s', bytes(3, 7)) + status('s'));
}

void krsim_seeds()
{
    const bytes login = frame(KR_MSG_LOGIN, text("fuzz-pw-0123456"));
    // The last three commands use names and rule bytes outside ASCII: the first of them has a
    // filter name in UTF-8, and the second a rule of 0xff 0xfe, bytes that never occur in UTF-8.
    // The closing command then syncs the filter that holds those bytes.
    const bytes rules = frame(KR_MSG_COMMAND, text("set filter office 1 permit 10.0.0.0/8 0.0.0.0/0")) +
                        frame(KR_MSG_COMMAND, text("set filter office 2 deny 0.0.0.0/0 0.0.0.0/0 log")) +
                        frame(KR_MSG_COMMAND, text("set filter \xc3\xa9t\xc3\xa9 1 permit")) +
                        frame(KR_MSG_COMMAND, text("set filter bin 1 \xff\xfe")) +
                        frame(KR_MSG_COMMAND, text("filter-sync bin"));
    const bytes sync = frame(KR_MSG_COMMAND, text("filter-sync office"));
    seed("krsim_frames", "download", bytes{0} + login + rules + sync);
    seed("krsim_frames", "download stopping at the outcome", bytes{8} + login + rules + sync + sync);
    seed("krsim_frames", "refused rules", bytes{4} + login + rules + rules + sync);
    // The commands, a one-byte challenge and a 16-byte response all come ahead of the login frame,
    // so the device meets them while nobody is logged in; the sync after the login shows the state
    // they left.
    seed("krsim_frames", "before login",
         bytes{0} + rules + frame(KR_MSG_CHALLENGE, {0}) + frame(KR_MSG_RESPONSE, bytes(16, 1)) + login + sync);
    seed("krsim_frames", "other messages",
         bytes{0x40} + login + frame(KR_MSG_GET, text("G")) + frame(KR_MSG_PAIR, bytes(64, 0) + text("x")) +
             frame(99, {}) + frame(KR_MSG_COMMAND, text("#")));
    // The five bytes in the middle are written by hand, because frame() can only produce headers
    // that kr_encode_frame_header makes. The last frame promises 0x0fff = 4095 bytes, and the
    // input ends there.
    seed("krsim_frames", "bad frames", bytes{0} + login + bytes{0x66, 4, 0, 1, 0} + frame(4, {}, 0x0fff));
}
void reader_seeds()
{
    // The reader, then its replies (answers to its queries, in order).
    const auto replies = [](std::initializer_list<const char *> lines) {
        // One frame per line, each text with its zero byte, in the order of the list. The order
        // matters: a reader takes the replies as the answers to its queries one after another, so
        // a swapped pair would answer the wrong query.
        bytes out;
        for (const char *line : lines)
            out = out + frame(KR_MSG_TABLE, text(line));
        return out;
    };
    const char *global = "G office 10.1.2.3 255.255.255.0 ra 12 x 5.1 z a b c \"New York\" 5k -40 t u 7 v \"w x\" "
                         "\"q\" r s t 1 u 2 3 4 5 6 7 8 9 10 11 12 13 14 15 16 17 18 19 20";
    seed("readers", "global", bytes{1} + replies({global}));
    seed("readers", "refresh",
         bytes{0} + replies({global, "E eth0 0800201a2b3c 10.0.0.1 24 \"up\" \"\" 1500 3 \"lan\"",
                             "P 1 2 3 4 5 6 7 8 9 10 11 12k 13 14 a \"b c\" d e f 20 g 22 23 h i"}));
    seed("readers", "ethers", bytes{2} + replies({"E eth0 0800201a2b3c 10.0.0.1 24 \"up\" \"\" 1500 3 \"lan\""}));
    seed("readers", "ports",
         bytes{4} + replies({"P 1 2 3 4 5 6 7 8 9 10 11 12k 13 14 a \"b c\" d e f 20 g 22 23 h i"}));
    // 0x02 separates the parts of a location text. A hex escape takes in all hex digits that
    // follow, so the letter after \x02 must not be one of a to f: "\x02a" would be the single byte
    // 0x2a.
    seed("readers", "locations",
         bytes{5} + replies({"location 2 0",
                             "LOC a b c 1 2 3 4 5 \"q\" 6 1f \"x\" \"y\" z \"w\" \"1\x02p\x02q\x02r\x02\" ff 9 s t",
                             "LOC2 a b c 1 2 3 4 5 \"q\" 6 1f \"x\" \"y\" z \"w\" \"\" ff 9 s t"}));
    seed("readers", "users",
         bytes{7} + replies({"passwd 2 1", "alice IPIN \"pw\" \"m\" 1 2 3f 4 \"a\" \"b\" c 5 6 7", "passwd 1",
                             "bob IPBACK 10.0.0.1 8"}));
    // The last two literals join into one reply that carries two rules. The space at the end of
    // the first keeps the numbers apart, and a comma between them would make a third frame.
    seed("readers", "filters",
         bytes{8} + replies({"bigfilt 1 0 0", "office 2 0 1 64 10.0.0.0 8 0.0.0.0 0 6 0 23 2 65 "
                                              "0.0.0.0 0 0.0.0.0 0 0 0 0"}));
    // Here a count line such as "filters 1 0" has its own frame, while the filter's name and its
    // rule share the next one, divided by a newline.
    seed("readers", "older filters",
         bytes{8} + replies({"other 0 0", "filters 1 0", "office 1\n1 64 10.0.0.0 8 0.0.0.0 0 6 0 23", "ipxfilt 1 0",
                             "office 1\n1 65 1a2b 0800201a2b3c 451 ff 1 0", "sapfilt 1 0",
                             "office 1\n1 64 printer 4 1a 1 4000"}));
    seed("readers", "items", bytes{10} + replies({"item 1 2k 3 4 5 6 a b c d e f", "item2 1 2 3 4 5 6 a b c d e f"}));
    seed("readers", "text", bytes{11} + replies({"some text of the device"}));
    // This input has no frames: the text after the reader byte is the field itself, without a zero
    // byte.
    seed("readers", "location field", bytes{12} + text("1\x02part1&part2\x02part3\x02part4\x02", false));
}

// The record is copied as it lies in memory, so a seed fits a target built with the same struct
// layout. The next pointer goes along with whatever value it has; the rule_record target sets it
// to null after reading.
template <class Rule> bytes record_bytes(const Rule &rule)
{
    const auto *p = reinterpret_cast<const uint8_t *>(&rule);
    return bytes(p, p + sizeof rule);
}

void rule_seeds()
{
    // how (IP, IPX, SAP, minutes; numeric), the line buffer's size, then the record.
    char msg[256];
    int n = 0;
    for (const char *line :
         {"permit 10.0.0.0/8 0.0.0.0/0 tcp dst eq 23", "deny =office 192.168.1.0/24 udp src lt 1024",
          "permit 0.0.0.0/8 0.0.0.0/0 icmp type 8 log notify", "deny 1.2.3.4/32 5.6.7.8/32 tcp estab"}) {
        kr_ip_rule rule;
        // A refused line would leave no usable record to save, so it ends the whole run with the
        // parser's message.
        if (kr_parse_ip_rule(&rule, line, 1, msg, sizeof msg) != 0)
            throw std::runtime_error(std::string("seed rule refused: ") + msg);
        // The target picks the formatter by how % 4, so 0, 4 and 8 all mean IP. Bit 8 asks the
        // formatter for numbers, which the odd rules here get, and bit 4 in the short seed turns
        // on the library's numeric switch. Both seeds of a rule share its number, since n moves on
        // in the second.
        seed("rule_record", "ip " + std::to_string(n),
             bytes{static_cast<uint8_t>(n % 2 ? 8 : 0), 0x01, 0x00} + record_bytes(rule));
        seed("rule_record", "ip short " + std::to_string(n++), bytes{4, 0, 12} + record_bytes(rule));
    }
    kr_ipx_rule ipx;
    if (kr_parse_ipx_rule(&ipx, "deny srcnet 1a2b srchost 0800201a2b3c srcsocket gt 0451 dstnet ff", 1, msg,
                          sizeof msg) != 0)
        throw std::runtime_error(std::string("seed rule refused: ") + msg);
    seed("rule_record", "ipx", bytes{1, 0x01, 0x00} + record_bytes(ipx));
    kr_sap_rule sap;
    if (kr_parse_sap_rule(&sap, "permit server printserver service 4 network 1a host 1 socket lt 4000", 1, msg,
                          sizeof msg) != 0)
        throw std::runtime_error(std::string("seed rule refused: ") + msg);
    seed("rule_record", "sap", bytes{2, 0x01, 0x00} + record_bytes(sap));
    seed("rule_record", "minutes", bytes{3, 0x00, 0x10, 0x00, 0x00, 0x05, 0xa0});
}

void field_seeds()
{
    // Which reader, 96 bytes of destination sizes, the reply.
    const bytes sizes(96, 19);
    const struct {
        uint8_t reader; // index in the target's table
        const char *reply;
    } replies[] = {
        {0, "G office 10.1.2.3 255.255.255.0 ra 12 x y z a b c \"New York\" 5k -40 t u 7 v \"w x\" \"q\" r s t 1 u "
            "2 3 4 5"},
        {1, "E eth0 0800201a2b3c 10.0.0.1 24 \"up\" \"\" 1500 3 \"lan\""},
        {2, "P 1 2 3 4 5 6 7 8 9 10 11 12k 13 14 a \"b c\" d e f 20 g 22 23 h i"},
        {3, "L 20 10"},
        {4, "LOC a b c 1 2 3 4 5 \"q\" 6 1f \"x\" \"y\" z \"w\" \"1\x02part\x02\" ff 9 s t"},
        {6, "alice IPIN \"pw\" \"m\" 1 2 3f 4 \"a\" \"b\" c 5 6 7"},
        {7, "bob IPBACK 10.0.0.1 8"},
        {9, "office 3\n1 64 10.0.0.0 8 0.0.0.0 0 6 0 23"},
        {11, "1 65 1a2b 0800201a2b3c 451 ff 1 0"},
        {13, "bigfilt 5 0 2"},
        {15, "item 1 2k 3 4 5 6 a b c d e f"},
    };
    // The sizes stand between the reader and the reply, and the reply has no zero byte because it
    // runs to the end of the input.
    for (const auto &r : replies)
        seed("reply_fields", "reader " + std::to_string(r.reader), bytes{r.reader} + sizes + text(r.reply, false));
    seed("reply_fields", "own format", bytes{16, 8} + text("%s %q%d %z", false) + sizes + text("a \"b\"5 6", false));
}

} // namespace

int main(int argc, char **argv)
{
    if (argc != 2) {
        fprintf(stderr, "usage: %s DIR\n", argv[0]);
        return 2;
    }
    // This must come before the first seed, because seed() builds its paths from out_dir.
    out_dir = argv[1];
    // The first exception ends the run with status 1; the seeds written until then stay on the
    // disk.
    try {
        datagram_seeds();
        reply_seeds();
        session_seeds();
        krsim_seeds();
        rule_seeds();
        field_seeds();
        reader_seeds();
    } catch (const std::exception &e) {
        fprintf(stderr, "%s: %s\n", argv[0], e.what());
        return 1;
    }
    printf("%d seeds written to %s\n", written, out_dir.c_str());
    return 0;
}
