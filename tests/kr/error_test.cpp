// Error codes and their texts.
#include "kr/connect.h"
#include "kr/error.h"
#include "kr/version.h"
#include "loopback.h"

#include <cerrno>
#include <cstdio>
#include <cstring>
#include <gtest/gtest.h>
#include <unistd.h>

TEST(error_test, library_and_system_codes)
{
    struct row {
        int code;
        const char *text;
    };
    const row rows[] = {
        {0, "No error"},
        {KR_EUNKNOWNHOST, "Unknown Host"},
        {KR_ENOPORTS, "All ports in use"},
        {KR_EBADHOSTNAME, "Invalid Hostname"},
        {KR_EDENIED, "Request Denied"},
        {KR_ENOCONN, "No Active Connection"},
        {KR_EUNKNOWNDEV, "Unknown Korrin"},
        {KR_ENOFILE, "File Does Not Exist"},
        {KR_ENOIPX, "IPX Protocol Not Running"},
        {KR_ETIMEDOUT, "Connection Timed Out"},
        {KR_ECLOSED, "Connection Closed by the Korrin"},
        {KR_ECLEARTEXT, "Clear-Text Password Refused"},
        {KR_EBADCOMMAND, "Invalid Command Text"},
        {KR_EBATCHCLOSED, "Batch Closed Until Sent"},
        {KR_CODE_COUNT, "Unknown error"},
        {-1, "Unknown error"},
        {KR_SYSERR | 0xffff, "Unknown error"},
        {KR_SYSERR | ECONNREFUSED, "Connection refused"},
        {KR_SYSERR | EMSGSIZE, "Message too long"},
        {KR_SYSERR, strerror(0)},
    };
    for (const auto &r : rows) {
        SCOPED_TRACE(r.code);
        kr_set_error(r.code);
        EXPECT_EQ(kr_get_error(), r.code);
        EXPECT_STREQ(kr_strerror(), r.text);
    }
    kr_set_error(0);
}

TEST(error_test, temporary_codes_are_the_ones_worth_a_retry)
{
    const struct {
        int code;
        int temporary;
    } rows[] = {
        {KR_OK, 0},
        {KR_EUNKNOWNHOST, 0},
        {KR_ENOPORTS, 1},
        {KR_EBADHOSTNAME, 0},
        {KR_EDENIED, 0},
        {KR_ENOCONN, 0},
        {KR_EUNKNOWNDEV, 0},
        {KR_ETIMEDOUT, 1},
        {KR_ECLOSED, 1},
        {KR_ECLEARTEXT, 0},
        {KR_EBADCOMMAND, 0},
        {KR_EBATCHCLOSED, 0},
        {kr_system_error(ECONNREFUSED), 1},
        {kr_system_error(EHOSTUNREACH), 1},
        {kr_system_error(ENETUNREACH), 1},
        {kr_system_error(EMFILE), 1},
        {kr_system_error(EMSGSIZE), 0},
        {kr_system_error(EINVAL), 0},
        {kr_system_error(EPROTO), 0},
        {-1, 0},
    };
    for (const auto &r : rows) {
        SCOPED_TRACE(r.code);
        EXPECT_EQ(kr_is_temporary(r.code), r.temporary);
    }
    EXPECT_EQ(kr_system_error(EPIPE), KR_SYSTEM_ERROR(EPIPE));
}

TEST(error_test, refused_connection_gives_the_system_code_and_text)
{
    // Nothing listens on this test's own address.
    std::string host = dotted(unique_loopback_addr());
    // Start from a different code, so that the result below can only come from the failed connect.
    kr_set_error(KR_EDENIED);
    EXPECT_EQ(kr_connect_once(host.c_str()), -1);
    EXPECT_EQ(kr_get_error(), KR_SYSERR | ECONNREFUSED);
    EXPECT_STREQ(kr_strerror(), strerror(ECONNREFUSED));
}

TEST(error_test, the_library_says_its_version_as_its_headers_do)
{
    EXPECT_STREQ(kr_library_version(), KR_VERSION_TEXT);
    EXPECT_EQ(kr_library_version_number(), KR_VERSION_NUMBER);
    EXPECT_EQ(kr_library_abi_version(), KR_ABI_VERSION);
    char text[16];
    snprintf(text, sizeof text, "%d.%d.%d", KR_VERSION_MAJOR, KR_VERSION_MINOR, KR_VERSION_PATCH);
    EXPECT_STREQ(text, KR_VERSION_TEXT);
}
