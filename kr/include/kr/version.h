// The library's version. One number, MAJOR.MINOR.PATCH, is the version of the release and of its
// packages; the soname's number (KR_ABI_VERSION) counts the breaks of the binary interface and
// moves on its own, and every exported name carries the version node "KR_" and that number. How
// each moves is written in README.md.
#pragma once

#include "kr/api.h"

KR_BEGIN_DECLS

#define KR_VERSION_MAJOR 1
#define KR_VERSION_MINOR 1
#define KR_VERSION_PATCH 0
// MAJOR * 10000 + MINOR * 100 + PATCH, for comparisons in the preprocessor.
#define KR_VERSION_NUMBER 10100
#define KR_VERSION_TEXT "1.1.0"
// The soname's number: libkr.so.3.
#define KR_ABI_VERSION 3

// The version of the library that runs, which may be newer than the headers a program was built
// with: its text ("1.1.0"), its number (as KR_VERSION_NUMBER) and its soname's number.
const char *kr_library_version(void);
int kr_library_version_number(void);
int kr_library_abi_version(void);

KR_END_DECLS
