/* The binding's own helpers, compiled into kr._kr beside libkr's declarations: each does in one
   call, with the interpreter's lock released, what would otherwise take a call per rule or per
   record. */

/* Outcomes of krpy_send_filter besides libkr's 0 (installed), 1 (refused) and -1 (no status). */
#define KRPY_BAD_RULE -2    /* no rule parser takes rule *failed; message holds the IP parser's */
#define KRPY_BAD_COMMAND -3 /* rule *failed cannot go on a command line; nothing was sent */
#define KRPY_BAD_NAME -4    /* the filter name is no one word of a command; nothing was sent */

/* Checks the name and every rule (a command line for it, and with check libkr's IP, IPX or SAP parser), then
   sends each as "set filter NAME N RULE" and "filter-sync NAME", one command and its status at a
   time, stopping at the first that is refused or gets none: *failed is its index (count for the
   sync) and *status its status byte. */
int krpy_send_filter(kr_session *session, const char *name, const char *const *rules, int count, int check, int *failed,
                     int *status, char *message, size_t message_size);

/* Copies the records of a linked list (each size bytes, the link at next_offset) into out, one
   after another, at most capacity of them; returns how many the list holds. */
int krpy_copy_list(const void *first, size_t size, size_t next_offset, void *out, int capacity);

/* The text fields of count records (each size bytes; field i at offsets[i], widths[i] bytes wide)
   written into out one after another, each cut at its terminator and followed by one zero byte.
   Returns the bytes written, or -1 when out_size is too small. */
long krpy_texts(const void *records, int count, size_t size, const size_t *offsets, const size_t *widths, int fields,
                char *out, size_t out_size);

/* Settings and the login in one call: the options, the device's port, the reply wait and the tries
   with their pause (no pause after the last try), then kr_open. A negative reply_wait_ms, tries or
   pause_ms keeps the session's value. 0 when logged in, -1 when kr_open failed, -2 when libkr
   refused a setting (the session's code says why; nothing was sent). */
int krpy_open(kr_session *session, const char *host, const char *password, uint32_t options, int port,
              int reply_wait_ms, int tries, int pause_ms);

/* Copies the rules of one kind (0 IP, 1 IPX, 2 SAP) of every filter of the list into out, filter
   after filter in list order, at most capacity records; returns how many the filters hold. */
int krpy_filter_rules(const kr_filter *first, int kind, void *out, int capacity);
