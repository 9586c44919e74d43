/* The binding's own helpers, compiled into kr._kr beside libkr's declarations: each does in one
   call, with the interpreter's lock released, what would otherwise take a call per rule or per
   record. */

/* Outcomes of krpy_send_filter besides libkr's 0 (installed), 1 (refused) and -1 (no status). */
#define KRPY_BAD_RULE -2    /* no rule parser takes rule *failed; message holds the IP parser's */
#define KRPY_BAD_COMMAND -3 /* rule *failed cannot go on a command line; nothing was sent */

/* Checks every rule (a command line for it, and with check libkr's IP, IPX or SAP parser), then
   sends each as "set filter NAME N RULE" and "filter-sync NAME", one command and its status at a
   time, stopping at the first that is refused or gets none: *failed is its index (count for the
   sync) and *status its status byte. */
int krpy_send_filter(kr_session *session, const char *name, const char *const *rules, int count, int check,
                     int *failed, int *status, char *message, size_t message_size);

/* Copies the records of a linked list (each size bytes, the link at next_offset) into out, one
   after another, at most capacity of them; returns how many the list holds. */
int krpy_copy_list(const void *first, size_t size, size_t next_offset, void *out, int capacity);

/* The text fields of count records (each size bytes; field i at offsets[i], widths[i] bytes wide)
   written into out one after another, each cut at its terminator and followed by one zero byte.
   Returns the bytes written, or -1 when out_size is too small. */
long krpy_texts(const void *records, int count, size_t size, const size_t *offsets, const size_t *widths,
                int fields, char *out, size_t out_size);
