/* The binding's helpers (kr_helpers.h). */
#include <string.h>

int krpy_send_filter(kr_session *session, const char *name, const char *const *rules, int count, int check, int *failed,
                     int *status, char *message, size_t message_size)
{
    char line[KR_COMMAND_SIZE];
    *status = -1;
    *failed = -1;
    if (kr_check_filter_name(name) != 0)
        return KRPY_BAD_NAME;
    for (int i = 0; i < count; ++i) {
        *failed = i;
        if (kr_check_filter_rule(rules[i]) != 0 || kr_format_set_filter(line, sizeof line, name, i + 1, rules[i]) < 0)
            return KRPY_BAD_COMMAND;
        if (check) {
            kr_ip_rule ip;
            kr_ipx_rule ipx;
            kr_sap_rule sap;
            if (kr_parse_ip_rule(&ip, rules[i], i + 1, message, message_size) != 0 &&
                kr_parse_ipx_rule(&ipx, rules[i], i + 1, line, sizeof line) != 0 &&
                kr_parse_sap_rule(&sap, rules[i], i + 1, line, sizeof line) != 0)
                return KRPY_BAD_RULE;
        }
    }
    for (int i = 0; i < count; ++i) {
        *failed = i;
        int result = kr_set_filter(session, name, i + 1, rules[i], status);
        if (result != 0)
            return result;
    }
    *failed = count;
    return kr_filter_sync(session, name, status);
}

int krpy_copy_list(const void *first, size_t size, size_t next_offset, void *out, int capacity)
{
    int count = 0;
    for (const char *node = first; node != NULL; ++count) {
        if (count < capacity)
            memcpy((char *)out + (size_t)count * size, node, size);
        const void *next;
        memcpy(&next, node + next_offset, sizeof next);
        node = next;
    }
    return count;
}

long krpy_texts(const void *records, int count, size_t size, const size_t *offsets, const size_t *widths, int fields,
                char *out, size_t out_size)
{
    size_t used = 0;
    for (int r = 0; r < count; ++r) {
        const char *record = (const char *)records + (size_t)r * size;
        for (int f = 0; f < fields; ++f) {
            const char *end = memchr(record + offsets[f], '\0', widths[f]);
            size_t length = end != NULL ? (size_t)(end - (record + offsets[f])) : widths[f];
            if (out_size - used < length + 1)
                return -1;
            memcpy(out + used, record + offsets[f], length);
            used += length;
            out[used++] = '\0';
        }
    }
    return (long)used;
}

int krpy_open(kr_session *session, const char *host, const char *password, uint32_t options, int port,
              int reply_wait_ms, int tries, int pause_ms)
{
    const kr_timing *timing = kr_session_timing(session);
    int wait = reply_wait_ms >= 0 ? reply_wait_ms : timing->reply_wait_ms;
    int count = tries >= 0 ? tries : timing->connect_tries;
    int pause = pause_ms >= 0 ? pause_ms : timing->connect_pause_ms;
    kr_session_set_options(session, options);
    if (kr_session_set_device_port(session, port) != 0 || kr_session_set_reply_wait(session, wait) != 0 ||
        kr_session_set_tries(session, count, pause, 1) != 0)
        return -2;
    return kr_open(host, password, session);
}

int krpy_filter_rules(const kr_filter *first, int kind, void *out, int capacity)
{
    static const size_t sizes[] = {sizeof(kr_ip_rule), sizeof(kr_ipx_rule), sizeof(kr_sap_rule)};
    int count = 0;
    for (const kr_filter *f = first; f != NULL; f = f->next) {
        const void *rule = kind == 0   ? (const void *)f->ip_rules
                           : kind == 1 ? (const void *)f->ipx_rules
                                       : (const void *)f->sap_rules;
        while (rule != NULL) {
            if (count < capacity)
                memcpy((char *)out + (size_t)count * sizes[kind], rule, sizes[kind]);
            ++count;
            rule = kind == 0   ? (const void *)((const kr_ip_rule *)rule)->next
                   : kind == 1 ? (const void *)((const kr_ipx_rule *)rule)->next
                               : (const void *)((const kr_sap_rule *)rule)->next;
        }
    }
    return count;
}
