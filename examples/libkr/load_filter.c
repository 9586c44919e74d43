/* Loads a filter into an access server: every rule line of a file as a "set filter" command, then
 * the "filter-sync" that installs them, the way orvand's download does.
 *
 *     KR_PASSWORD=... load_filter HOST NAME FILE
 *
 * Lines that are empty or begin with "#" are skipped. The login never sends the password in
 * clear (KR_NO_CLEAR_TEXT): a device that does not answer the challenge is refused. Exit status:
 * 0 when the filter was installed, 1 when it was not, 2 for a wrong call. */
#include <kr/kr.h>

#include <stdio.h>
#include <stdlib.h>
#include <string.h>

/* The session's code and, where it says less than what happened, its cause. */
static void report(const kr_session *session, const char *what)
{
    int code = kr_session_error(session);
    int cause = kr_session_cause(session);
    if (cause != code)
        fprintf(stderr, "load_filter: %s: %s (%s)\n", what, kr_error_text(code), kr_error_text(cause));
    else
        fprintf(stderr, "load_filter: %s: %s\n", what, kr_error_text(code));
}

/* Sends the rules of file, numbered from 1: 0, or -1 after the first that failed. */
static int send_rules(kr_session *session, const char *name, FILE *file)
{
    char line[KR_COMMAND_SIZE];
    int number = 0;
    while (fgets(line, sizeof line, file) != NULL) {
        /* A line longer than any command is refused whole, never sent in pieces. */
        if (strchr(line, '\n') == NULL && !feof(file)) {
            fprintf(stderr, "load_filter: rule %d is longer than a command\n", number + 1);
            return -1;
        }
        line[strcspn(line, "\n")] = '\0';
        if (line[0] == '\0' || line[0] == '#')
            continue;
        int status;
        int result = kr_set_filter(session, name, ++number, line, &status);
        if (result == 1) {
            fprintf(stderr, "load_filter: rule %d refused (status %c)\n", number, status);
            return -1;
        }
        if (result != 0) {
            report(session, "sending a rule failed");
            return -1;
        }
    }
    return 0;
}

int main(int argc, char **argv)
{
    if (argc != 4) {
        fprintf(stderr, "usage: KR_PASSWORD=... load_filter HOST NAME FILE\n");
        return 2;
    }
    const char *password = getenv("KR_PASSWORD");
    if (password == NULL) {
        fprintf(stderr, "load_filter: KR_PASSWORD is not set\n");
        return 2;
    }
    if (kr_check_filter_name(argv[2]) != 0) {
        fprintf(stderr, "load_filter: %s: %s\n", argv[2], kr_strerror());
        return 2;
    }
    FILE *file = fopen(argv[3], "r");
    if (file == NULL) {
        perror(argv[3]);
        return 1;
    }
    kr_session *session = NULL;
    if (kr_init_session(&session, 0) != 0) {
        fprintf(stderr, "load_filter: out of memory\n");
        fclose(file);
        return 1;
    }
    kr_session_set_options(session, KR_NO_CLEAR_TEXT);
    int status = 1;
    if (kr_open(argv[1], password, session) != 0) {
        report(session, "login failed");
    } else if (send_rules(session, argv[2], file) == 0) {
        int synced = kr_filter_sync(session, argv[2], NULL);
        if (synced == 0)
            status = 0;
        else if (synced == 1)
            fprintf(stderr, "load_filter: filter-sync refused\n");
        else
            report(session, "filter-sync failed");
    }
    kr_free_session(session);
    fclose(file);
    return status;
}
