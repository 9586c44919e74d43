// The library's own dotted-quad helpers: the same shape test and conversion as the daemon's, used
// by the connection and the rule codec.
#pragma once

#include "kr/api.h"

KR_BEGIN_DECLS

// 0 when the text has the shape of a dotted quad (stops at the first blank); -1 otherwise.
int kr_is_dotted_quad(const char *text);
// The address in host order, or 0 on any error.
uint32_t kr_dotted_to_addr(const char *text);

KR_END_DECLS
