/* The binding's helpers (kr_helpers.h). */
#include <stdint.h>
#include <stdlib.h>
#include <string.h>

/* Works in two passes over the same packed rules: the first only checks, the second only sends, so
   a bad last rule stops the call before the device has received any. *failed stays -1 when the
   name itself is rejected. */
int krpy_send_filter(kr_session *session, const char *name, const char *rules, int count, int check, int *failed,
                     int *status, char *message, size_t message_size)
{
    char line[KR_COMMAND_SIZE];
    *status = -1;
    *failed = -1;
    if (kr_check_filter_name(name) != 0)
        return KRPY_BAD_NAME;
    const char *rule = rules;
    /* Steps by each text's length plus its zero byte: for "ab\0c\0" rule 0 starts at offset 0 and
       rule 1 at offset 3. The text at rules must therefore hold at least count terminated strings. */
    for (int i = 0; i < count; ++i, rule += strlen(rule) + 1) {
        *failed = i;
        /* The formatted line is not sent from here; building it shows that the rule fits in
           KR_COMMAND_SIZE. Rule numbers start at 1, while *failed counts from 0. */
        if (kr_check_filter_rule(rule) != 0 || kr_format_set_filter(line, sizeof line, name, i + 1, rule) < 0)
            return KRPY_BAD_COMMAND;
        if (check) {
            kr_ip_rule ip;
            kr_ipx_rule ipx;
            kr_sap_rule sap;
            /* A rule passes if one of the three parsers takes it. The later two write their errors
               into line, by now just scratch space, so that message keeps the IP parser's text. */
            if (kr_parse_ip_rule(&ip, rule, i + 1, message, message_size) != 0 &&
                kr_parse_ipx_rule(&ipx, rule, i + 1, line, sizeof line) != 0 &&
                kr_parse_sap_rule(&sap, rule, i + 1, line, sizeof line) != 0)
                return KRPY_BAD_RULE;
        }
    }
    rule = rules;
    for (int i = 0; i < count; ++i, rule += strlen(rule) + 1) {
        *failed = i;
        /* A stop here leaves the rules before index i already sent; nothing in this function
           withdraws them. */
        int result = kr_set_filter(session, name, i + 1, rule, status);
        if (result != 0)
            return result;
    }
    *failed = count;
    /* With a count of 0 both loops are skipped, *failed is 0 and the sync is still sent. */
    return kr_filter_sync(session, name, status);
}

/* Whatever the outcome after the session is made, *slot keeps it, so the caller still has to
   release it and may pass it in again for another try. */
int krpy_open(kr_session **slot, const char *host, const char *password, uint32_t options, int port, int reply_wait_ms,
              int tries, int pause_ms)
{
    if (*slot == NULL) {
        if (kr_init_session(slot, 0) != 0)
            return KRPY_NO_MEMORY;
    } else {
        kr_close(*slot);
    }
    kr_session *session = *slot;
    const kr_timing *timing = kr_session_timing(session);
    /* Only negative arguments fall back to the session's value; 0 is passed on as a real setting. */
    int wait = reply_wait_ms >= 0 ? reply_wait_ms : timing->reply_wait_ms;
    int count = tries >= 0 ? tries : timing->connect_tries;
    int pause = pause_ms >= 0 ? pause_ms : timing->connect_pause_ms;
    kr_session_set_options(session, options);
    if (kr_session_set_device_port(session, port) != 0 || kr_session_set_reply_wait(session, wait) != 0 ||
        kr_session_set_tries(session, count, pause, 1) != 0)
        return -2;
    return kr_open(host, password, session);
}

/* Doubles from 4096, or from the present room, until need fits: a need of 10000 on an empty buffer
   gives 16384. On failure the buffer and its room are unchanged. */
static int krpy_grow(char **buffer, size_t *room, size_t need)
{
    if (need <= *room)
        return 0;
    size_t size = *room > 0 ? *room : 4096;
    while (size < need) {
        /* Without this stop the doubling could wrap to 0 and the loop would never end. */
        if (size > SIZE_MAX / 2)
            return -1;
        size *= 2;
    }
    char *grown = realloc(*buffer, size);
    if (grown == NULL)
        return -1;
    *buffer = grown;
    *room = size;
    return 0;
}

/* Count goes up only after both copies succeed, so a record that failed halfway is not counted and
   its space is reused. */
static int krpy_add(krpy_part *part, const krpy_layout *layout, const void *record)
{
    size_t at = (size_t)part->count * layout->size;
    if (krpy_grow(&part->records, &part->records_room, at + layout->size) != 0)
        return -1;
    memcpy(part->records + at, record, layout->size);
    size_t packed = (size_t)part->count * layout->packed_size;
    if (krpy_grow(&part->numbers, &part->numbers_room, packed + layout->packed_size) != 0)
        return -1;
    /* Packs the numbers without the struct's padding. The sizes must add up to packed_size, since
       the next record starts at count * packed_size. */
    for (int f = 0; f < layout->numbers; ++f) {
        memcpy(part->numbers + packed, (const char *)record + layout->number_offsets[f], layout->number_sizes[f]);
        packed += layout->number_sizes[f];
    }
    ++part->count;
    return 0;
}

/* A text that fills its field has no terminator, so the search is bounded by width and then yields
   width itself. */
static size_t krpy_text_length(const char *text, size_t width)
{
    const char *end = memchr(text, '\0', width);
    return end != NULL ? (size_t)(end - text) : width;
}

static int krpy_put_text(krpy_part *part, const char *text, size_t length)
{
    if (krpy_grow(&part->texts, &part->texts_room, part->texts_used + length + 1) != 0)
        return -1;
    memcpy(part->texts + part->texts_used, text, length);
    part->texts_used += length;
    part->texts[part->texts_used++] = '\0';
    return 0;
}

/* The part's texts, field after field: one text for a field that every record holds alike (its
   bit set in constant), else every record's. */
static int krpy_put_texts(krpy_part *part, const krpy_layout *layout)
{
    part->texts_used = 0;
    part->constant = 0;
    for (int f = 0; f < layout->fields && part->count > 0; ++f) {
        const char *first = part->records + layout->offsets[f];
        size_t length = krpy_text_length(first, layout->widths[f]);
        /* A lone record is never marked constant, as its single text is the same either way. The
           limit on f keeps the shift below within the 32 bits of constant. */
        int same = part->count > 1 && f < KRPY_MAX_CONSTANT;
        for (int r = 1; r < part->count && same; ++r) {
            const char *text = part->records + (size_t)r * layout->size + layout->offsets[f];
            same = krpy_text_length(text, layout->widths[f]) == length && memcmp(text, first, length) == 0;
        }
        if (same) {
            part->constant |= UINT32_C(1) << f;
            if (krpy_put_text(part, first, length) != 0)
                return -1;
            continue;
        }
        for (int r = 0; r < part->count; ++r) {
            const char *text = part->records + (size_t)r * layout->size + layout->offsets[f];
            if (krpy_put_text(part, text, krpy_text_length(text, layout->widths[f])) != 0)
                return -1;
        }
    }
    return 0;
}

/* Adds a filter's rules before the filter, counting them into a copy because the list is const.
   Those counts divide the shared rule parts: with 2 and then 3 IP rules, the second filter's are
   records 2 to 4 of parts[1]. */
static int krpy_add_filters(const kr_filter *list, const krpy_layout *layouts, krpy_part *parts)
{
    for (const kr_filter *f = list; f != NULL; f = f->next) {
        kr_filter copy = *f;
        copy.ip_count = 0;
        copy.ipx_count = 0;
        copy.sap_count = 0;
        for (const kr_ip_rule *r = f->ip_rules; r != NULL; r = r->next, ++copy.ip_count)
            if (krpy_add(&parts[1], &layouts[1], r) != 0)
                return -1;
        for (const kr_ipx_rule *r = f->ipx_rules; r != NULL; r = r->next, ++copy.ipx_count)
            if (krpy_add(&parts[2], &layouts[2], r) != 0)
                return -1;
        for (const kr_sap_rule *r = f->sap_rules; r != NULL; r = r->next, ++copy.sap_count)
            if (krpy_add(&parts[3], &layouts[3], r) != 0)
                return -1;
        if (krpy_add(&parts[0], &layouts[0], &copy) != 0)
            return -1;
    }
    return 0;
}

int krpy_read_table(kr_session *session, int table, const krpy_layout *layouts, krpy_part *parts)
{
    for (int i = 0; i < KRPY_PARTS; ++i) {
        parts[i].count = 0;
        parts[i].texts_used = 0;
        parts[i].constant = 0;
    }
    int count = -1;
    int added = 0;
    if (table == KRPY_FILTERS) {
        kr_filter *list = NULL;
        count = kr_get_filters(session, &list);
        if (count >= 0)
            added = krpy_add_filters(list, layouts, parts);
        kr_free_filters(list);
    } else if (table == KRPY_USERS) {
        kr_user *list = NULL;
        count = kr_get_users(session, &list);
        for (const kr_user *u = list; u != NULL && added == 0; u = u->next)
            added = krpy_add(&parts[0], &layouts[0], u);
        kr_free_users(list);
    } else {
        kr_location *list = NULL;
        count = table == KRPY_LOCATION_NAMES ? kr_get_location_names(session, &list) : kr_get_locations(session, &list);
        for (const kr_location *l = list; l != NULL && added == 0; l = l->next)
            added = krpy_add(&parts[0], &layouts[0], l);
        kr_free_locations(list);
    }
    if (count < 0)
        return -1;
    /* Visits all four parts whatever the table, so layouts needs KRPY_PARTS readable entries; a
       part with no records just gets no texts. */
    for (int i = 0; i < KRPY_PARTS && added == 0; ++i)
        added = krpy_put_texts(&parts[i], &layouts[i]);
    /* The whole records were needed for the texts only: what stays until the next read or the
       close is the numbers and the texts. */
    for (int i = 0; i < KRPY_PARTS; ++i) {
        free(parts[i].records);
        parts[i].records = NULL;
        parts[i].records_room = 0;
    }
    return added != 0 ? KRPY_NO_MEMORY : parts[0].count;
}

/* Here count is the number of parts, not of records. Zeroing each part lets it be filled or
   released again. */
void krpy_release(krpy_part *parts, int count)
{
    for (int i = 0; i < count; ++i) {
        free(parts[i].records);
        free(parts[i].numbers);
        free(parts[i].texts);
        memset(&parts[i], 0, sizeof parts[i]);
    }
}

void krpy_close(kr_session *session, krpy_part *parts, int count)
{
    kr_free_session(session);
    krpy_release(parts, count);
}
