/* The binding's own helpers, compiled into kr._kr beside libkr's declarations: each does in one
   call, with the interpreter's lock released, what would otherwise take a call per rule or per
   record. */

/* Outcomes of krpy_send_filter besides libkr's 0 (installed), 1 (refused) and -1 (no status). */
#define KRPY_BAD_RULE -2    /* no rule parser takes rule *failed; message holds the IP parser's */
#define KRPY_BAD_COMMAND -3 /* rule *failed cannot go on a command line; nothing was sent */
#define KRPY_BAD_NAME -4    /* the filter name is no one word of a command; nothing was sent */
#define KRPY_NO_MEMORY -5   /* no memory for a session or for a table's records (the list read was freed) */

/* The count rules in rules one after another, each followed by a zero byte. Checks the name and
   every rule (a command line for it, and with check libkr's IP, IPX or SAP parser), then
   sends each as "set filter NAME N RULE" and "filter-sync NAME", one command and its status at a
   time, stopping at the first that is refused or gets none: *failed is its index (count for the
   sync) and *status its status byte. */
int krpy_send_filter(kr_session *session, const char *name, const char *rules, int count, int check, int *failed,
                     int *status, char *message, size_t message_size);

/* A new session made in *slot when it holds none (the one there closed otherwise), its settings
   and the login, in one call: the options, the device's port, the reply wait and the tries
   with their pause (no pause after the last try), then kr_open. A negative reply_wait_ms, tries or
   pause_ms keeps the session's value. 0 when logged in, -1 when kr_open failed, -2 when libkr
   refused a setting (the session's code says why; nothing was sent), KRPY_NO_MEMORY when no
   session could be made. */
int krpy_open(kr_session **slot, const char *host, const char *password, uint32_t options, int port, int reply_wait_ms,
              int tries, int pause_ms);

/* Where the fields of one kind of record sit, in records of size bytes: fields text fields, field i
   at offsets[i], widths[i] bytes wide; numbers number fields, field i at number_offsets[i],
   number_sizes[i] bytes wide, packed_size bytes in all. */
typedef struct krpy_layout {
    size_t size;
    const size_t *offsets;
    const size_t *widths;
    int fields;
    const size_t *number_offsets;
    const size_t *number_sizes;
    int numbers;
    size_t packed_size;
} krpy_layout;

/* Records of one kind copied out of libkr's lists: count records, their number fields packed one
   after another in numbers (packed_size bytes a record), and their text fields in texts, field
   after field, each text cut at its terminator and followed by one zero byte, texts_used bytes in
   all. A field that every record holds alike (bit f of constant, for the first KRPY_MAX_CONSTANT
   fields) has one text there, any other field count of them. records is the call's own copy of
   the whole records, freed before it returns. The buffers grow as needed and are kept for the
   next read. */
typedef struct krpy_part {
    char *records;
    size_t records_room;
    char *numbers;
    size_t numbers_room;
    char *texts;
    size_t texts_room;
    size_t texts_used;
    int count;
    uint32_t constant;
} krpy_part;

#define KRPY_MAX_CONSTANT 32

/* The tables krpy_read_table reads, and the parts each fills. */
#define KRPY_LOCATIONS 0      /* parts[0]: the locations (kr_get_locations) */
#define KRPY_LOCATION_NAMES 1 /* parts[0]: the locations (kr_get_location_names) */
#define KRPY_USERS 2          /* parts[0]: the users */
#define KRPY_FILTERS 3        /* parts[0]: the filters, parts[1] to [3] their IP, IPX and SAP rules */
#define KRPY_PARTS 4

/* Reads a table with libkr's reader, copies its records into parts (layouts[i] for parts[i]) and
   frees libkr's list, all in one call. A filter's copy holds the numbers of rules of each kind
   its lists hold, its rules of each kind follow those of the filters before it. Returns the
   number of entries (filters for KRPY_FILTERS), -1 when the reader failed (the session's code
   says why) or KRPY_NO_MEMORY. */
int krpy_read_table(kr_session *session, int table, const krpy_layout *layouts, krpy_part *parts);

/* Frees the parts' buffers (count parts). */
void krpy_release(krpy_part *parts, int count);

/* kr_free_session (which closes the connection) and the parts' buffers freed, in one call. */
void krpy_close(kr_session *session, krpy_part *parts, int count);
