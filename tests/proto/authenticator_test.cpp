// The response authenticator against the known answers of vectors/authenticator.txt (computed
// apart from this code), and the checks an access server makes of a reply.
#include "vector_file.h"

#include "proto/authenticator.h"
#include "proto/encode.h"

#include <gtest/gtest.h>

#include <cstring>
#include <memory>
#include <string>
#include <vector>

namespace {

// Checks reply signing and verification from two sides: against digests read from a vector file,
// and against replies built here by the encoders and then spoiled in one way each. A vector's
// reply is stored unsigned, with the request authenticator still in its authenticator field.
// Signing reads that field as input and overwrites it with the digest, so the tests sign copies
// and take the request authenticator from the untouched original.
struct known_answer {
    std::string where;
    bytes reply; // as encoded: the request authenticator in place
    bytes secret;
    bytes digest;
    reply_check check;
};

std::vector<known_answer> known_answers()
{
    std::vector<known_answer> out;
    for (const auto &c : read_vectors("authenticator.txt")) {
        const vector_line *check = c.find("check");
        // A misspelt word must throw here, because the choice further down would silently turn
        // anything but "accept" into reject.
        if (check == nullptr || check->words.size() != 1 ||
            (check->words[0] != "accept" && check->words[0] != "reject"))
            throw std::runtime_error(c.where + ": check is accept or reject");
        out.push_back({c.where + " " + c.name, c.bytes_of("reply"), c.bytes_of("secret"), c.bytes_of("digest"),
                       check->words[0] == "accept" ? reply_check::accept : reply_check::reject});
    }
    return out;
}

// The result has no terminating NUL, so it must travel with the vector's size.
const char *text(const bytes &b) { return reinterpret_cast<const char *>(b.data()); }

// Works on a copy because sign_reply overwrites the request authenticator, which the callers still
// need from k.reply afterwards.
bytes signed_copy(const known_answer &k)
{
    bytes reply = k.reply;
    sign_reply(reply.data(), reply.size(), text(k.secret), k.secret.size());
    return reply;
}

TEST(authenticator_test, response_authenticator_gives_the_known_answers)
{
    const auto answers = known_answers();
    // Without a lower bound, a vector file that yields no cases would pass, since the loop would
    // have nothing to check.
    ASSERT_GE(answers.size(), 8u);
    for (const auto &k : answers) {
        SCOPED_TRACE(k.where);
        ASSERT_GE(k.reply.size(), PACKET_HEADER_LENGTH);
        ASSERT_EQ(k.digest.size(), AUTHENTICATOR_LENGTH);
        uint8_t digest[AUTHENTICATOR_LENGTH];
        ASSERT_TRUE(response_authenticator(k.reply.data(), k.reply.size(), k.reply.data() + AUTHENTICATOR_OFFSET,
                                           text(k.secret), k.secret.size(), digest));
        EXPECT_EQ(bytes(digest, digest + sizeof digest), k.digest);

        // Signing puts the same digest in the authenticator field and touches nothing else.
        bytes reply = signed_copy(k);
        EXPECT_EQ(bytes(reply.begin() + AUTHENTICATOR_OFFSET, reply.begin() + PACKET_HEADER_LENGTH), k.digest);
        // With the request authenticator put back over the digest, the packet must equal the
        // unsigned reply, so a change to any other byte shows.
        bytes rest = reply;
        memcpy(rest.data() + AUTHENTICATOR_OFFSET, k.reply.data() + AUTHENTICATOR_OFFSET, AUTHENTICATOR_LENGTH);
        EXPECT_EQ(rest, k.reply);
    }
}

TEST(authenticator_test, verify_reply_accepts_the_signed_reply_and_rejects_any_flipped_byte)
{
    for (const auto &k : known_answers()) {
        SCOPED_TRACE(k.where);
        const bytes reply = signed_copy(k);
        const uint8_t *request_auth = k.reply.data() + AUTHENTICATOR_OFFSET;
        ASSERT_TRUE(verify_reply(reply.data(), reply.size(), request_auth, text(k.secret), k.secret.size()));
        // reply_check::reject is a properly signed refusal, not a failed check, which is why
        // verify_reply must succeed for these vectors too. The id is taken from the reply itself,
        // so it matches here.
        EXPECT_EQ(
            check_reply(reply.data(), reply.size(), reply[ID_OFFSET], request_auth, text(k.secret), k.secret.size()),
            k.check);

        // Covers the header and the authenticator field as well as the attributes. A single
        // changed bit in any of them must break the match.
        for (size_t at = 0; at < reply.size(); ++at) {
            bytes flipped = reply;
            flipped[at] ^= 0x01;
            ASSERT_FALSE(verify_reply(flipped.data(), flipped.size(), request_auth, text(k.secret), k.secret.size()))
                << "byte " << at << " flipped";
        }
        // The signed reply no longer carries the request authenticator, so a wrong one can show
        // only through the digest. This is what ties a reply to its own request.
        for (size_t at = 0; at < AUTHENTICATOR_LENGTH; ++at) {
            uint8_t other[AUTHENTICATOR_LENGTH];
            memcpy(other, request_auth, sizeof other);
            other[at] ^= 0x80;
            ASSERT_FALSE(verify_reply(reply.data(), reply.size(), other, text(k.secret), k.secret.size()))
                << "request authenticator byte " << at;
        }
        bytes longer = k.secret;
        longer.push_back('x');
        EXPECT_FALSE(verify_reply(reply.data(), reply.size(), request_auth, text(longer), longer.size()));
        // An empty secret has no last byte to drop or change, and size() - 1 would wrap around to
        // a huge length.
        if (!k.secret.empty()) {
            EXPECT_FALSE(verify_reply(reply.data(), reply.size(), request_auth, text(k.secret), k.secret.size() - 1));
            bytes changed = k.secret;
            changed.back() ^= 0x20;
            EXPECT_FALSE(verify_reply(reply.data(), reply.size(), request_auth, text(changed), changed.size()));
        }
    }
}

TEST(authenticator_test, response_authenticator_needs_a_whole_header)
{
    // One byte below the smallest packet. The two functions with a result must return false, and
    // sign_reply, which reports nothing here, must leave the buffer as it was.
    bytes reply(PACKET_HEADER_LENGTH - 1, 0x15);
    const bytes before = reply;
    uint8_t request_auth[AUTHENTICATOR_LENGTH] = {};
    uint8_t digest[AUTHENTICATOR_LENGTH] = {};
    EXPECT_FALSE(response_authenticator(reply.data(), reply.size(), request_auth, "s", 1, digest));
    EXPECT_FALSE(verify_reply(reply.data(), reply.size(), request_auth, "s", 1));
    sign_reply(reply.data(), reply.size(), "s", 1);
    EXPECT_EQ(reply, before);
}

// check_reply on replies made by the encoders and signed, then spoiled in one way each.
TEST(authenticator_test, check_reply_judges_what_an_access_server_receives)
{
    const std::string secret = "s3cr3t-word";
    const uint8_t id = 42;
    uint8_t request_auth[AUTHENTICATOR_LENGTH];
    for (size_t i = 0; i < sizeof request_auth; ++i)
        request_auth[i] = static_cast<uint8_t>(0x30 + i);

    // The encoder gets the whole buffer, and the packet is cut to the returned length before
    // signing, so that the unused rest of the buffer is not passed on as reply bytes.
    auto signed_reply = [&](bool accept, const char *message) {
        bytes packet(PACKET_BUFFER_SIZE);
        size_t length = accept ? encode_info_accept(packet.data(), packet.size(), id, request_auth, nullptr, message)
                               : encode_info_reject(packet.data(), packet.size(), id, request_auth, message);
        packet.resize(length);
        sign_reply(packet.data(), packet.size(), secret.data(), secret.size());
        return packet;
    };
    const bytes accept = signed_reply(true, "welcome");
    const bytes reject = signed_reply(false, nullptr);
    bytes trailing = accept;
    trailing.insert(trailing.end(), {1, 2, 3});
    // Changing the low byte of the length is enough, because these packets are far shorter than
    // 256 bytes and the high byte is 0. The field then claims 19 here, and one byte more than was
    // received in long_length.
    bytes short_length = accept;
    short_length[LENGTH_OFFSET + 1] = PACKET_HEADER_LENGTH - 1;
    bytes long_length = accept;
    long_length[LENGTH_OFFSET + 1] = static_cast<uint8_t>(accept.size() + 1);
    bytes request_code = reject;
    request_code[CODE_OFFSET] = CODE_INFO_REQUEST;
    // Signed properly, but as a request: still not a reply.
    sign_reply(request_code.data(), request_code.size(), secret.data(), secret.size());
    // Not signed again after the change, so the authenticator is wrong as well. Expecting other_id
    // rather than bad_authenticator fixes the order: the id is judged first.
    bytes other_id = reject;
    other_id[ID_OFFSET] = id + 1;
    bytes forged = accept;
    forged[AUTHENTICATOR_OFFSET] ^= 0xff;
    // The length field still states the full packet, so the 20 bytes left are fewer than it
    // claims.
    const bytes header_only(accept.begin(), accept.begin() + PACKET_HEADER_LENGTH);
    const bytes nineteen(accept.begin(), accept.begin() + PACKET_HEADER_LENGTH - 1);

    struct check_case {
        const char *name;
        bytes datagram;
        reply_check want;
    };
    const std::vector<check_case> cases = {
        {"accept", accept, reply_check::accept},
        {"reject", reject, reply_check::reject},
        {"bytes after the length are not signed", trailing, reply_check::accept},
        {"a length below a header", short_length, reply_check::malformed},
        {"a length beyond the datagram", long_length, reply_check::malformed},
        {"a request's code", request_code, reply_check::malformed},
        {"another id", other_id, reply_check::other_id},
        {"a forged authenticator", forged, reply_check::bad_authenticator},
        {"the attributes cut off", header_only, reply_check::malformed},
        {"19 bytes", nineteen, reply_check::malformed},
        {"nothing", {}, reply_check::malformed},
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(c.name);
        // Exactly the datagram's size on the heap, so that a read past it shows.
        std::unique_ptr<uint8_t[]> copy(new uint8_t[c.datagram.size()]);
        // An empty vector may return a null data pointer, which memcpy must not be given even for
        // zero bytes.
        if (!c.datagram.empty())
            memcpy(copy.get(), c.datagram.data(), c.datagram.size());
        EXPECT_EQ(check_reply(copy.get(), c.datagram.size(), id, request_auth, secret.data(), secret.size()), c.want);
    }
    // The wrong secret differs only in its last letter and has the same 11 characters, so
    // secret.size() fits both.
    EXPECT_EQ(check_reply(accept.data(), accept.size(), id, request_auth, "s3cr3t-wore", secret.size()),
              reply_check::bad_authenticator);
}

} // namespace
