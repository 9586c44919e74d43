// orvand-query: sends one info-request the way an access server does, waits for the answer,
// retransmits the same datagram after each time-out, and checks the response authenticator.
//
// Prints one word: accept (exit 0), reject (1), no reply (2) or bad authenticator (3). Usage,
// file and address errors exit 4 with a message on standard error.
#include "packet.h"
#include "settings.h"

#include <CLI/CLI.hpp>

#include <arpa/inet.h>
#include <cerrno>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fcntl.h>
#include <md5.h>
#include <netdb.h>
#include <netinet/in.h>
#include <optional>
#include <poll.h>
#include <string>
#include <sys/random.h>
#include <sys/socket.h>
#include <unistd.h>

namespace {
constexpr const char *PROGRAM = "orvand-query";
constexpr const char *SERVICE_NAME = "vantrel";
constexpr const char *SERVICE_PROTOCOL = "udp";
constexpr const char *DEFAULT_SERVER = "127.0.0.1";

constexpr int EXIT_ACCEPT = 0;
constexpr int EXIT_REJECT = 1;
constexpr int EXIT_NO_REPLY = 2;
constexpr int EXIT_BAD_AUTHENTICATOR = 3;
constexpr int EXIT_USAGE = 4;

constexpr double DEFAULT_TIMEOUT_SECONDS = 3.0;
constexpr double MAX_TIMEOUT_SECONDS = 3600.0;
constexpr int DEFAULT_RETRIES = 2;
constexpr int MAX_RETRIES = 100;
constexpr size_t MAX_SECRET_LENGTH = SECRET_SIZE - 1; // what the daemon's records hold
constexpr size_t MAX_FILTER_NAME = ATTR_TEXT_SIZE - 1;
// Enough to see that a secret file's first line is too long without reading the whole file.
constexpr size_t SECRET_READ_LIMIT = 256;
constexpr size_t ADDRESS_ATTR_LENGTH = 6;

// A usage or file error: the message goes to standard error and the exit status is 4.
struct usage_error {
    std::string message;
};

// The shared secret; wiped when it goes.
class secret_text {
  public:
    secret_text() = default;
    ~secret_text() { explicit_bzero(text_, sizeof text_); }
    secret_text(const secret_text &) = delete;
    secret_text &operator=(const secret_text &) = delete;

    // Takes length bytes of source; source is not kept.
    void assign(const char *source, size_t length, const std::string &origin)
    {
        if (length == 0)
            throw usage_error{"the secret in " + origin + " is empty"};
        if (length > MAX_SECRET_LENGTH)
            throw usage_error{"the secret in " + origin + " is longer than " + std::to_string(MAX_SECRET_LENGTH) +
                              " characters"};
        for (size_t i = 0; i < length; ++i) {
            unsigned char c = static_cast<unsigned char>(source[i]);
            // A clients file cannot hold such a secret: it would only ever give bad authenticators.
            if (c <= ' ' || c == 0x7f)
                throw usage_error{"the secret in " + origin + " contains white space or a control character"};
        }
        memcpy(text_, source, length);
        length_ = length;
    }
    const uint8_t *data() const { return reinterpret_cast<const uint8_t *>(text_); }
    size_t size() const { return length_; }

  private:
    char text_[SECRET_SIZE] = {};
    size_t length_ = 0;
};

class unique_fd {
  public:
    explicit unique_fd(int fd) : fd_(fd) {}
    ~unique_fd()
    {
        if (fd_ >= 0)
            close(fd_);
    }
    unique_fd(const unique_fd &) = delete;
    unique_fd &operator=(const unique_fd &) = delete;
    int get() const { return fd_; }

  private:
    int fd_;
};

// First line of the file, its line end stripped.
void read_secret_file(const std::string &path, secret_text &secret)
{
    unique_fd fd(open(path.c_str(), O_RDONLY | O_CLOEXEC));
    if (fd.get() < 0)
        throw usage_error{"cannot read secret file " + path + ": " + strerror(errno)};
    char buffer[SECRET_READ_LIMIT];
    size_t have = 0;
    const char *line_end = nullptr;
    while (have < sizeof buffer && line_end == nullptr) {
        ssize_t n = read(fd.get(), buffer + have, sizeof buffer - have);
        if (n < 0 && errno == EINTR)
            continue;
        if (n < 0) {
            int error = errno;
            explicit_bzero(buffer, sizeof buffer);
            throw usage_error{"cannot read secret file " + path + ": " + strerror(error)};
        }
        if (n == 0)
            break;
        line_end = static_cast<const char *>(memchr(buffer + have, '\n', static_cast<size_t>(n)));
        have += static_cast<size_t>(n);
    }
    size_t length = line_end != nullptr ? static_cast<size_t>(line_end - buffer) : have;
    if (length > 0 && buffer[length - 1] == '\r')
        --length;
    try {
        secret.assign(buffer, length, "secret file " + path);
    } catch (...) {
        explicit_bzero(buffer, sizeof buffer);
        throw;
    }
    explicit_bzero(buffer, sizeof buffer);
}

void read_secret_env(const std::string &name, secret_text &secret)
{
    char *value = getenv(name.c_str());
    if (value == nullptr)
        throw usage_error{"environment variable " + name + " is not set"};
    size_t length = strlen(value);
    secret.assign(value, length, "environment variable " + name);
    // The copy is all we need; the environment's own goes too.
    explicit_bzero(value, length);
}

uint16_t default_port()
{
    const servent *service = getservbyname(SERVICE_NAME, SERVICE_PROTOCOL);
    if (service != nullptr)
        return ntohs(static_cast<uint16_t>(service->s_port));
    return DEFAULT_UDP_PORT;
}

std::optional<uint16_t> parse_port(const std::string &text)
{
    if (text.empty() || text.size() > 5 || text.find_first_not_of("0123456789") != std::string::npos)
        return std::nullopt;
    unsigned long value = std::stoul(text);
    if (value == 0 || value > 65535)
        return std::nullopt;
    return static_cast<uint16_t>(value);
}

// SERVER[:PORT], the server a host name or a dotted quad.
sockaddr_in resolve_server(const std::string &spec)
{
    std::string host = spec;
    uint16_t port = 0;
    size_t colon = spec.rfind(':');
    if (colon != std::string::npos) {
        host = spec.substr(0, colon);
        auto parsed = parse_port(spec.substr(colon + 1));
        if (!parsed)
            throw usage_error{"bad port in server address " + spec};
        port = *parsed;
    } else {
        port = default_port();
    }
    if (host.empty())
        throw usage_error{"bad server address " + spec};

    addrinfo hints{};
    hints.ai_family = AF_INET;
    hints.ai_socktype = SOCK_DGRAM;
    addrinfo *found = nullptr;
    int result = getaddrinfo(host.c_str(), nullptr, &hints, &found);
    if (result != 0 || found == nullptr)
        throw usage_error{"cannot resolve server address " + host + ": " + gai_strerror(result)};
    sockaddr_in server{};
    memcpy(&server, found->ai_addr, sizeof server);
    freeaddrinfo(found);
    server.sin_port = htons(port);
    return server;
}

in_addr parse_address(const std::string &text, const char *what)
{
    in_addr address{};
    if (inet_pton(AF_INET, text.c_str(), &address) != 1)
        throw usage_error{std::string("bad ") + what + " " + text + " (a dotted quad is expected)"};
    return address;
}

void random_bytes(uint8_t *out, size_t length)
{
    size_t have = 0;
    while (have < length) {
        ssize_t n = getrandom(out + have, length - have, 0);
        if (n < 0 && errno == EINTR)
            continue;
        if (n < 0)
            throw usage_error{std::string("cannot get random bytes: ") + strerror(errno)};
        have += static_cast<size_t>(n);
    }
}

std::vector<uint8_t> build_request(uint8_t id, const uint8_t (&auth)[AUTHENTICATOR_LENGTH],
                                   const std::string &filter, in_addr address)
{
    std::vector<uint8_t> packet(PACKET_HEADER_LENGTH, 0);
    packet[0] = CODE_INFO_REQUEST;
    packet[1] = id;
    memcpy(packet.data() + 4, auth, AUTHENTICATOR_LENGTH);
    packet.push_back(ATTR_FILTER_NAME);
    packet.push_back(static_cast<uint8_t>(filter.size() + 2));
    packet.insert(packet.end(), filter.begin(), filter.end());
    packet.push_back(ATTR_IP_ADDRESS);
    packet.push_back(ADDRESS_ATTR_LENGTH);
    const uint8_t *wire = reinterpret_cast<const uint8_t *>(&address.s_addr); // already network order
    packet.insert(packet.end(), wire, wire + 4);
    packet[2] = static_cast<uint8_t>(packet.size() >> 8);
    packet[3] = static_cast<uint8_t>(packet.size());
    return packet;
}

bool equal_in_constant_time(const uint8_t *a, const uint8_t *b, size_t length)
{
    volatile uint8_t difference = 0;
    for (size_t i = 0; i < length; ++i)
        difference = difference | static_cast<uint8_t>(a[i] ^ b[i]);
    return difference == 0;
}

// MD5 over code, id, length, the request authenticator, the attributes and the secret.
bool authenticator_verifies(const uint8_t *reply, size_t length, const uint8_t (&request_auth)[AUTHENTICATOR_LENGTH],
                            const secret_text &secret)
{
    MD5_CTX context;
    MD5Init(&context);
    MD5Update(&context, reply, 4);
    MD5Update(&context, request_auth, AUTHENTICATOR_LENGTH);
    MD5Update(&context, reply + PACKET_HEADER_LENGTH, length - PACKET_HEADER_LENGTH);
    MD5Update(&context, secret.data(), secret.size());
    uint8_t digest[MD5_DIGEST_LENGTH];
    MD5Final(digest, &context);
    bool good = equal_in_constant_time(digest, reply + 4, AUTHENTICATOR_LENGTH);
    explicit_bzero(&context, sizeof context);
    explicit_bzero(digest, sizeof digest);
    return good;
}

enum class outcome { accept, reject, no_reply, bad_authenticator };

struct query {
    sockaddr_in server{};
    std::optional<in_addr> bind_address;
    uint8_t id = 0;
    uint8_t auth[AUTHENTICATOR_LENGTH] = {};
    std::vector<uint8_t> packet;
    int timeout_ms = 0;
    int retries = 0;
};

outcome run_query(const query &q, const secret_text &secret)
{
    unique_fd fd(socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0));
    if (fd.get() < 0)
        throw usage_error{std::string("cannot create a socket: ") + strerror(errno)};
    if (q.bind_address) {
        sockaddr_in local{};
        local.sin_family = AF_INET;
        local.sin_addr = *q.bind_address;
        if (bind(fd.get(), reinterpret_cast<const sockaddr *>(&local), sizeof local) != 0)
            throw usage_error{std::string("cannot bind to ") + inet_ntoa(*q.bind_address) + ": " + strerror(errno)};
    }

    bool bad_seen = false;
    for (int attempt = 0; attempt <= q.retries; ++attempt) {
        // Retransmissions are the same datagram: same id, same authenticator.
        if (sendto(fd.get(), q.packet.data(), q.packet.size(), 0, reinterpret_cast<const sockaddr *>(&q.server),
                   sizeof q.server) != static_cast<ssize_t>(q.packet.size()))
            throw usage_error{std::string("cannot send to the server: ") + strerror(errno)};

        auto deadline = std::chrono::steady_clock::now() + std::chrono::milliseconds(q.timeout_ms);
        for (;;) {
            auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - std::chrono::steady_clock::now());
            if (left.count() <= 0)
                break;
            pollfd p{fd.get(), POLLIN, 0};
            int ready = poll(&p, 1, static_cast<int>(left.count()));
            if (ready < 0 && errno == EINTR)
                continue;
            if (ready <= 0)
                break;
            uint8_t reply[RECV_BUFFER_SIZE];
            sockaddr_in from{};
            socklen_t from_length = sizeof from;
            ssize_t n = recvfrom(fd.get(), reply, sizeof reply, 0, reinterpret_cast<sockaddr *>(&from), &from_length);
            if (n < 0)
                continue;
            size_t received = static_cast<size_t>(n);
            // Only the server's own answer to this request counts; anything else is ignored.
            if (from.sin_addr.s_addr != q.server.sin_addr.s_addr || from.sin_port != q.server.sin_port)
                continue;
            if (received < PACKET_HEADER_LENGTH || reply[1] != q.id)
                continue;
            if (reply[0] != CODE_INFO_ACCEPT && reply[0] != CODE_INFO_REJECT)
                continue;
            size_t length = static_cast<size_t>(reply[2] << 8 | reply[3]);
            if (length < PACKET_HEADER_LENGTH || length > received)
                continue;
            if (!authenticator_verifies(reply, length, q.auth, secret)) {
                // A forged answer may come first; the real one may still follow in this window.
                bad_seen = true;
                continue;
            }
            return reply[0] == CODE_INFO_ACCEPT ? outcome::accept : outcome::reject;
        }
        if (bad_seen)
            return outcome::bad_authenticator;
    }
    return outcome::no_reply;
}

int report(outcome result)
{
    switch (result) {
    case outcome::accept:
        puts("accept");
        return EXIT_ACCEPT;
    case outcome::reject:
        puts("reject");
        return EXIT_REJECT;
    case outcome::no_reply:
        puts("no reply");
        return EXIT_NO_REPLY;
    case outcome::bad_authenticator:
        puts("bad authenticator");
        return EXIT_BAD_AUTHENTICATOR;
    }
    return EXIT_USAGE;
}
} // namespace

int main(int argc, char **argv)
{
    CLI::App app{"Sends one info-request as an access server does and checks the answer.\n"
                 "Prints accept (exit 0), reject (1), no reply (2) or bad authenticator (3); errors exit 4.",
                 PROGRAM};
    std::string server = DEFAULT_SERVER;
    std::string bind_address;
    std::string secret_file;
    std::string secret_env;
    int id = -1;
    double timeout = DEFAULT_TIMEOUT_SECONDS;
    int retries = DEFAULT_RETRIES;
    std::string filter;
    std::string address = "0.0.0.0";

    app.add_option("-s,--server", server, "SERVER[:PORT] of the daemon (default 127.0.0.1, port from the services "
                                          "entry vantrel/udp, else 1647)");
    app.add_option("-b,--bind", bind_address, "local address to send from");
    auto *file_option = app.add_option("--secret-file", secret_file, "file whose first line is the shared secret");
    auto *env_option = app.add_option("--secret-env", secret_env, "environment variable holding the shared secret");
    file_option->excludes(env_option);
    app.add_option("-i,--id", id, "request id (default random)")->check(CLI::Range(0, 255));
    app.add_option("-t,--timeout", timeout, "seconds to wait for each answer")
        ->check(CLI::Range(0.001, MAX_TIMEOUT_SECONDS));
    app.add_option("-r,--retries", retries, "retransmissions after the first try")->check(CLI::Range(0, MAX_RETRIES));
    app.add_option("FILTER", filter, "filter (or address list) name")->required();
    app.add_option("ADDRESS", address, "address to test against the list; 0.0.0.0 (default) asks for a download");

    try {
        app.parse(argc, argv);
    } catch (const CLI::CallForHelp &e) {
        return app.exit(e);
    } catch (const CLI::ParseError &e) {
        app.exit(e);
        return EXIT_USAGE;
    }

    try {
        if (secret_file.empty() && secret_env.empty())
            throw usage_error{"a secret is needed: --secret-file FILE or --secret-env VAR"};
        if (filter.empty() || filter.size() > MAX_FILTER_NAME)
            throw usage_error{"the filter name must hold 1 to " + std::to_string(MAX_FILTER_NAME) + " bytes"};

        query q;
        q.server = resolve_server(server);
        if (!bind_address.empty())
            q.bind_address = parse_address(bind_address, "bind address");
        in_addr asked = parse_address(address, "ADDRESS");
        if (id >= 0) {
            q.id = static_cast<uint8_t>(id);
        } else {
            random_bytes(&q.id, 1);
        }
        random_bytes(q.auth, sizeof q.auth);
        q.packet = build_request(q.id, q.auth, filter, asked);
        q.timeout_ms = static_cast<int>(timeout * 1000.0 + 0.5);
        q.retries = retries;

        secret_text secret;
        if (!secret_file.empty())
            read_secret_file(secret_file, secret);
        else
            read_secret_env(secret_env, secret);
        return report(run_query(q, secret));
    } catch (const usage_error &e) {
        fprintf(stderr, "%s: %s\n", PROGRAM, e.message.c_str());
        return EXIT_USAGE;
    }
}
