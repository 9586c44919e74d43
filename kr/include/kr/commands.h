// The filter commands of the command interface, built, checked and sent:
//
//     set filter NAME N RULE    rule N (1, 2, ...) of the filter NAME, kept until the filter-sync
//     filter-sync NAME          installs the rules sent for NAME in place of the filter's rules
//
// Each is one KR_MSG_COMMAND answered by one status. A name is one word: not empty, no blank, tab,
// line end or other control character (DEL included); bytes above 127 are the name's own. A rule is
// the rest of the command line, kept byte for byte: not empty and without a line feed. A command
// holds at most KR_COMMAND_TEXT_MAX characters (it is queued with its NUL as one payload).
//
// Every function checks first: a refused name, number or rule gives -1 with KR_EBADCOMMAND and a
// command that would not fit KR_SYSERR | EMSGSIZE, and nothing is written or sent.
#pragma once

#include "kr/api.h"
#include "kr/session.h"

KR_BEGIN_DECLS

// The longest command text; with its NUL it fills one queued payload (KR_QUEUED_PAYLOAD_MAX).
#define KR_COMMAND_TEXT_MAX 1022
// Room for the longest command text and its NUL.
#define KR_COMMAND_SIZE 1023

#define KR_SET_FILTER_FORMAT "set filter %s %d %s"
#define KR_FILTER_SYNC_FORMAT "filter-sync %s"

// 0 when name is a filter name a command can carry; -1 with the thread's code KR_EBADCOMMAND.
int kr_check_filter_name(const char *name);
// 0 when rule can be the rule of a "set filter" command; -1 with KR_EBADCOMMAND.
int kr_check_filter_rule(const char *rule);

// Writes "set filter NAME N RULE" into out (size bytes) and returns its length; or -1 with the
// thread's code set (KR_EBADCOMMAND for a refused name, a number below 1 or a refused rule;
// KR_SYSERR | EMSGSIZE when the text does not fit into size - 1 or KR_COMMAND_TEXT_MAX characters)
// and out empty when size allows.
int kr_format_set_filter(char *out, size_t size, const char *name, int number, const char *rule);
// Writes "filter-sync NAME" the same way.
int kr_format_filter_sync(char *out, size_t size, const char *name);

// Builds the command and runs it on the session (kr_run_command, the command log included): 0 when
// the device accepted it, 1 when it refused it, -1 when it was refused here (nothing sent) or no
// status came. *status as kr_run_command gives it, when status is not null.
int kr_set_filter(kr_session *session, const char *name, int number, const char *rule, int *status);
int kr_filter_sync(kr_session *session, const char *name, int *status);
// Builds the command and queues it in the session's batch (kr_command), for a caller that sends
// many and then reads their statuses with kr_wait: 0, or -1 (refused here, or the queue failed).
int kr_queue_set_filter(kr_session *session, const char *name, int number, const char *rule);

KR_END_DECLS
