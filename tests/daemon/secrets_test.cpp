// Where the daemon holds a client's secret or the login password made from it: the reply it
// signs, the request record, the clients file's buffers and the download's login. After each use
// no copy is left in the process, and neither reaches the log, in debug mode too. The memory
// scans read the process's own image, freed blocks included (memory_scan.h).
#include "clients.h"
#include "config_dir.h"
#include "dispatcher.h"
#include "download.h"
#include "event_loop.h"
#include "handler.h"
#include "kr_fixture.h"
#include "lists.h"
#include "loopback.h"
#include "memory_scan.h"
#include "packet.h"
#include "reply.h"
#include "sender_log.h"
#include "settings.h"
#include "test_spawners.h"
#include "wait_until.h"

#include "kr/connect.h"
#include "kr/message.h"
#include "kr/password.h"
#include "proto/authenticator.h"

#include <gtest/gtest.h>

#include <arpa/inet.h>
#include <cstring>
#include <fcntl.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/time.h>
#include <thread>
#include <unistd.h>

namespace {
const std::vector<std::string> NOWHERE;

request_record *new_request(uint32_t addr, uint16_t port, std::string_view secret)
{
    auto *request = static_cast<request_record *>(calloc(1, sizeof(request_record)));
    request->client_addr = addr;
    request->client_port = port;
    request->code = CODE_INFO_REQUEST;
    request->id = 9;
    for (size_t i = 0; i < sizeof request->authenticator; ++i)
        request->authenticator[i] = static_cast<uint8_t>(0x31 * i + 5);
    memcpy(request->secret, secret.data(), secret.size());
    return request;
}

// Writes a file straight from the pool, so that the test leaves no copy of its content behind.
void write_from_pool(const std::string &path, std::string_view content)
{
    int fd = open(path.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600);
    ASSERT_GE(fd, 0) << path;
    ASSERT_EQ(write(fd, content.data(), content.size()), static_cast<ssize_t>(content.size()));
    close(fd);
    // Older than a second, so that no refresh waits for the file to settle.
    timeval past[2] = {{1000000000, 0}, {1000000000, 0}};
    utimes(path.c_str(), past);
}

int bound_udp(uint32_t addr)
{
    int fd = socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0);
    sockaddr_in at{};
    at.sin_family = AF_INET;
    at.sin_addr.s_addr = htonl(addr);
    EXPECT_EQ(bind(fd, reinterpret_cast<sockaddr *>(&at), sizeof at), 0);
    return fd;
}

uint16_t port_of(int fd)
{
    sockaddr_in at{};
    socklen_t length = sizeof at;
    getsockname(fd, reinterpret_cast<sockaddr *>(&at), &length);
    return ntohs(at.sin_port);
}

// The parts of main's serve step a request's path uses, with the settings in effect.
struct serve_parts {
    explicit serve_parts(client_registry &clients)
        : requests(settings(), clients), context{loop, requests, clients, senders, lists}
    {
    }
    event_loop loop;
    dispatcher requests;
    sender_log senders;
    kept_lists lists;
    serve_context context;
};

class secrets_test : public ::testing::Test {
  protected:
    secrets_test()
    {
        reset_settings("orvand");
        settings().filter_dir = config_.path().c_str();
        settings().log_file = log_path_.c_str();
        settings().debug_mode = 1;
        settings().mode = serve_mode::single_process;
    }
    ~secrets_test() override
    {
        close(server_);
        close(nas_);
        reset_settings("orvand");
    }

    void expect_not_logged(std::string_view secret) const
    {
        EXPECT_EQ(read_file(log_path_).find(secret), std::string::npos) << "in the log";
    }

    // A list question about office from the test's access server, parsed as the main loop does.
    request_record *office_question() const
    {
        const uint8_t datagram[] = {CODE_INFO_REQUEST,
                                    5,
                                    0,
                                    34,
                                    1,
                                    2,
                                    3,
                                    4,
                                    5,
                                    6,
                                    7,
                                    8,
                                    9,
                                    10,
                                    11,
                                    12,
                                    13,
                                    14,
                                    15,
                                    16,
                                    ATTR_FILTER_NAME,
                                    8,
                                    'o',
                                    'f',
                                    'f',
                                    'i',
                                    'c',
                                    'e',
                                    ATTR_IP_ADDRESS,
                                    6,
                                    10,
                                    0,
                                    0,
                                    1};
        return parse_datagram(addr_, port_of(nas_), datagram, sizeof datagram);
    }
    // The client cache with the test's access server and the secret, and the list office.
    void register_client(std::string_view secret)
    {
        char dotted_addr[16];
        snprintf(dotted_addr, sizeof dotted_addr, "%u.%u.%u.%u", addr_ >> 24, (addr_ >> 16) & 0xff, (addr_ >> 8) & 0xff,
                 addr_ & 0xff);
        write_from_pool(config_.file("clients"), pool_concat({dotted_addr, " ", secret, "\n"}));
        ASSERT_EQ(clients_.update(), 0);
        config_.write_list("office", {"10.0.0.1"});
    }

    config_dir config_;
    std::string log_path_ = config_.log_path();
    uint32_t addr_ = unique_loopback_addr();
    int server_ = bound_udp(0x7f000001);
    int nas_ = bound_udp(addr_);
    // Compiles in place, as in a process that has just started.
    client_registry clients_{nullptr, nullptr, nullptr};
};

TEST_F(secrets_test, signing_a_reply_leaves_no_copy_of_the_secret)
{
    const std::string_view secret = make_secret(MAX_SECRET_LENGTH);
    request_record *request = new_request(addr_, port_of(nas_), secret);
    attribute_item item{};
    snprintf(item.name, sizeof item.name, "Filter-Name");
    item.number = ATTR_FILTER_NAME;
    item.value_type = VT_STRING;
    snprintf(item.text_value, sizeof item.text_value, "office");
    ASSERT_EQ(send_info_accept(request, &item, std::string(300, 'm').c_str(), server_), 20 + 8 + 3 * 2 + 300);
    ASSERT_EQ(send_info_reject(request, "no", server_), 24);

    // Both replies verify with the secret: it was used.
    uint8_t *reply = reinterpret_cast<uint8_t *>(secret_pool_alloc(PACKET_BUFFER_SIZE));
    const uint8_t *authenticator = reinterpret_cast<const uint8_t *>(
        pool_concat({std::string_view(reinterpret_cast<const char *>(request->authenticator), AUTHENTICATOR_LENGTH)})
            .data());
    ssize_t n = recv(nas_, reply, PACKET_BUFFER_SIZE, 0);
    EXPECT_EQ(check_reply(reply, static_cast<size_t>(n), 9, authenticator, secret.data(), secret.size()),
              reply_check::accept);
    n = recv(nas_, reply, PACKET_BUFFER_SIZE, 0);
    EXPECT_EQ(check_reply(reply, static_cast<size_t>(n), 9, authenticator, secret.data(), secret.size()),
              reply_check::reject);

    free_request(request);
    EXPECT_EQ(find_secret(secret, scan_scope::everything), NOWHERE);
    expect_not_logged(secret);
}

TEST_F(secrets_test, a_freed_request_keeps_no_secret)
{
    const std::string_view secret = make_secret(MAX_SECRET_LENGTH);
    request_record *request = new_request(addr_, port_of(nas_), secret);
    ASSERT_TRUE(memory_holds(request, sizeof *request, secret));
    free_request(request);
    EXPECT_EQ(find_secret(secret, scan_scope::everything), NOWHERE);
}

TEST_F(secrets_test, handling_a_request_leaves_no_secret_on_the_stack_in_the_buffers_or_the_record)
{
    // The secret comes from the client cache, as in the daemon. The dbm library's own caches are
    // outside the project, so the heap is not scanned here: the stack, the daemon's static buffers
    // and the request record's block are.
    const std::string_view secret = make_secret(MAX_SECRET_LENGTH);
    register_client(secret);

    request_record *request = office_question();
    ASSERT_NE(request, nullptr);
    const request_record *block = request;
    serve_parts parts(clients_);
    info_question question;
    ASSERT_EQ(check_info_request(parts.context, request, question), 0);
    answer_info_request(parts.lists, request_ptr(request), question, server_);
    uint8_t reply[64];
    ASSERT_EQ(recv(nas_, reply, sizeof reply, 0), 20) << "the request was answered";
    EXPECT_EQ(reply[0], CODE_INFO_ACCEPT);

    EXPECT_FALSE(memory_holds(block, sizeof(request_record), secret.substr(0, 8)));
    EXPECT_FALSE(memory_holds(block, sizeof(request_record), secret.substr(7)));
    EXPECT_EQ(find_secret(secret, scan_scope::stack_and_program), NOWHERE);
    expect_not_logged(secret);
}

TEST_F(secrets_test, a_request_handed_to_a_worker_leaves_no_record_in_the_main_process)
{
    // The main process's side of a queued request ends with its hand-over to the spawner: the
    // record, secret and attributes, and the job are wiped and freed then, not when the worker ends
    // or its duplicates stop counting.
    settings().mode = serve_mode::fork_per_request;
    serve_parts parts(clients_);
    dispatcher &requests = parts.requests;
    test_spawners spawners(parts.loop, parts.lists, requests, server_);
    ASSERT_TRUE(spawners.started()) << spawners.error();
    const std::string_view secret = make_secret(MAX_SECRET_LENGTH);
    register_client(secret);
    request_record *request = office_question();
    ASSERT_NE(request, nullptr);
    const request_record *block = request;
    dispatch_request(parts.context, request, server_);
    EXPECT_FALSE(memory_holds(block, sizeof(request_record), secret.substr(0, 8)));
    EXPECT_FALSE(memory_holds(block, sizeof(request_record), secret.substr(7)));
    EXPECT_EQ(find_secret(secret, scan_scope::stack_and_program), NOWHERE);
    EXPECT_EQ(requests.queue().size(), 1u) << "the entry stays, without the record";

    // The worker answers with its own copy.
    pollfd reply_ready{nas_, POLLIN, 0};
    ASSERT_EQ(poll(&reply_ready, 1, 20000), 1) << "the worker answered";
    uint8_t reply[64];
    ASSERT_EQ(recv(nas_, reply, sizeof reply, 0), 20);
    EXPECT_EQ(reply[0], CODE_INFO_ACCEPT);
    EXPECT_TRUE(spawners.run_until([&] {
        const request_queue &q = requests.queue();
        return q.starting() + q.running() == 0;
    }));
    expect_not_logged(secret);
}

TEST_F(secrets_test, the_clients_file_buffers_keep_no_secret)
{
    // Secrets that never reach the cache: only the reading of the file has seen them.
    const std::string_view comment = make_secret(12);
    const std::string_view unaddressed = make_secret(12);
    const std::string_view too_long = make_secret(MAX_SECRET_LENGTH + 5);
    write_from_pool(config_.file("clients"), pool_concat({"# old: 10.0.0.9 ", comment, "\n0.0.0.0 ", unaddressed,
                                                          "\n10.0.0.8 ", too_long, "\n10.0.0.7 stored-one\n"}));
    clients_.update();
    EXPECT_EQ(find_secret(comment, scan_scope::everything), NOWHERE) << "comment";
    EXPECT_EQ(find_secret(unaddressed, scan_scope::everything), NOWHERE) << "line without an address";
    EXPECT_EQ(find_secret(too_long, scan_scope::everything), NOWHERE) << "secret too long";
    expect_not_logged(too_long);
}

TEST_F(secrets_test, the_temporary_client_cache_is_0600_whatever_the_umask)
{
    // A failed move leaves the temporary database behind: it holds every secret too.
    ASSERT_EQ(mkdir(config_.file("clcache.pag").c_str(), 0755), 0);
    config_.write_clients("10.0.0.1 s1\n");
    const mode_t old = umask(0);
    const int result = clients_.update();
    umask(old);
    EXPECT_EQ(result, -1);
    for (const char *file : {"clcache.lock.pag", "clcache.lock.dir"}) {
        struct stat status;
        ASSERT_EQ(stat(config_.file(file).c_str(), &status), 0) << file;
        EXPECT_EQ(status.st_mode & 07777, 0600u) << file;
    }
}

// An access server that takes every message and keeps what it got in the pool, so that the
// download's password is seen arriving without the test keeping a copy anywhere else.
class pool_device {
  public:
    explicit pool_device(uint32_t addr) : received_(secret_pool_alloc(CAPACITY))
    {
        listener_ = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
        int on = 1;
        setsockopt(listener_, SOL_SOCKET, SO_REUSEADDR, &on, sizeof on);
        sockaddr_in at{};
        at.sin_family = AF_INET;
        at.sin_addr.s_addr = htonl(addr);
        at.sin_port = htons(KR_PORT);
        EXPECT_EQ(bind(listener_, reinterpret_cast<sockaddr *>(&at), sizeof at), 0);
        EXPECT_EQ(listen(listener_, 1), 0);
        thread_ = std::thread([this] { serve(); });
    }
    ~pool_device()
    {
        if (thread_.joinable())
            thread_.join();
        close(listener_);
    }
    // What arrived, once the connection has ended.
    std::string_view received()
    {
        if (thread_.joinable())
            thread_.join();
        return std::string_view(received_, used_);
    }

  private:
    static constexpr size_t CAPACITY = 65536;
    void serve()
    {
        int fd = accept(listener_, nullptr, nullptr);
        if (fd < 0)
            return;
        for (;;) {
            uint8_t header[KR_HEADER_LENGTH];
            if (recv(fd, header, sizeof header, MSG_WAITALL) != static_cast<ssize_t>(sizeof header))
                break;
            const size_t length = static_cast<size_t>(header[2]) << 8 | header[3];
            if (length > CAPACITY - used_ ||
                recv(fd, received_ + used_, length, MSG_WAITALL) != static_cast<ssize_t>(length))
                break;
            used_ += length;
            const uint8_t reply[] = {KR_MARKER, header[1], 0, 1, KR_STATUS_OK};
            if (send(fd, reply, sizeof reply, MSG_NOSIGNAL) != static_cast<ssize_t>(sizeof reply))
                break;
        }
        close(fd);
    }
    char *received_;
    size_t used_ = 0;
    int listener_ = -1;
    std::thread thread_;
};

TEST_F(secrets_test, a_download_leaves_no_copy_of_the_secret_or_the_password)
{
    cwd_override cwd; // the command log, switched on, goes here
    kr_set_cmdlog(1);
    empty_batch();
    const std::string_view secret = make_secret(MAX_SECRET_LENGTH);
    request_record *request = new_request(addr_, port_of(nas_), secret);
    char *password = secret_pool_alloc(KR_PASSWORD_LENGTH + 1);
    kr_login_password(request->secret, request->authenticator, password);
    const std::string_view password_text(password, KR_PASSWORD_LENGTH);
    config_.write_filter("office", "permit 10.0.0.0/8 0.0.0.0/0\ndeny 0.0.0.0/0 0.0.0.0/0 log\n");

    {
        pool_device device(addr_);
        FILE *file = fopen(config_.file("filters/office").c_str(), "r");
        ASSERT_NE(file, nullptr);
        kept_lists lists;
        EXPECT_EQ(send_rules(lists, request, file, "office"), 0);
        EXPECT_NE(device.received().find(password_text), std::string_view::npos) << "the login went out";
    }
    kr_set_cmdlog(0);
    free_request(request);

    EXPECT_EQ(find_secret(secret, scan_scope::everything), NOWHERE) << "secret";
    EXPECT_EQ(find_secret(password_text, scan_scope::everything), NOWHERE) << "password";
    expect_not_logged(secret);
    expect_not_logged(password_text);
    const std::string commands = read_file(cwd.file(KR_CMDLOG_FILE));
    EXPECT_NE(commands.find("filter-sync office"), std::string::npos) << commands;
    EXPECT_EQ(commands.find(password_text), std::string::npos) << "in the command log";
    EXPECT_EQ(commands.find(secret), std::string::npos) << "in the command log";
}
} // namespace
