// Address lists: named sets of addresses in dbm databases under "lists.dbm".
#pragma once

// 1 when the list includes the dotted address; 0 otherwise, a missing list among the cases.
int list_includes(const char *list_name, const char *dotted_address);
