// TEMPORARY until the client registry lands.
#include "clients.h"
int update_client_cache() { return 0; }
int lookup_client(uint32_t, char *, char *) { return -1; }
int lookup_request_client(request_record *) { return -1; }
const char *client_name(uint32_t) { return ""; }
