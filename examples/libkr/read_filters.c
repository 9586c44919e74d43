/* Reads the packet filters of an access server and prints each with its IP rules.
 *
 *     KR_PASSWORD=... read_filters HOST
 *
 * The password comes from the environment, not the command line, where other users could read it.
 * Exit status: 0 when the filters were read (also when there are none), 1 when they could not be,
 * 2 for a wrong call. */
#include <kr/connect.h>
#include <kr/device.h>
#include <kr/error.h>
#include <kr/filters.h>
#include <kr/rules.h>
#include <kr/session.h>

#include <stdio.h>
#include <stdlib.h>

/* The session's code and, where it says less than what happened, its cause. */
static void report(const kr_session *session, const char *what)
{
    int code = kr_session_error(session);
    int cause = kr_session_cause(session);
    if (cause != code)
        fprintf(stderr, "read_filters: %s: %s (%s)\n", what, kr_error_text(code), kr_error_text(cause));
    else
        fprintf(stderr, "read_filters: %s: %s\n", what, kr_error_text(code));
}

int main(int argc, char **argv)
{
    if (argc != 2) {
        fprintf(stderr, "usage: KR_PASSWORD=... read_filters HOST\n");
        return 2;
    }
    const char *password = getenv("KR_PASSWORD");
    if (password == NULL) {
        fprintf(stderr, "read_filters: KR_PASSWORD is not set\n");
        return 2;
    }

    kr_session *session = NULL;
    if (kr_init_session(&session, 0) != 0) {
        fprintf(stderr, "read_filters: out of memory\n");
        return 1;
    }
    int status = 1;
    kr_filter *filters = NULL;
    if (kr_open(argv[1], password, session) != 0) {
        report(session, "login failed");
    } else {
        int count = kr_get_filters(session, &filters);
        if (count < 0) {
            report(session, "reading the filters failed");
        } else {
            printf("%d filters\n", count);
            for (const kr_filter *f = filters; f != NULL; f = f->next) {
                printf("%s\n", f->name);
                for (const kr_ip_rule *r = f->ip_rules; r != NULL; r = r->next) {
                    char line[256];
                    kr_format_ip_rule(line, sizeof line, r, 1);
                    printf("  %s\n", line);
                }
            }
            status = 0;
        }
    }
    kr_free_filters(filters);
    kr_free_session(session); /* closes the connection and frees every port table with it */
    return status;
}
