// What every public header of libkr shares so that it reads the same from C and from C++: the
// declarations have C linkage and are the library's exported interface (everything else in the
// shared library is hidden), C++ callers keep their default arguments, and the small inline
// helpers of C++ are local to each caller, so none of them becomes a symbol of the library.
//
// Every function is a real function of the library, callable from C and through a foreign-function
// interface; constants are plain integer literals, so the headers read after the C preprocessor
// alone are plain declarations. With KR_NO_SYSTEM_HEADERS defined they include no system header
// either: a binding generator that knows the fixed-width types reads them as they are, e.g.
//
//     cpp -P -DKR_NO_SYSTEM_HEADERS /usr/include/kr/kr.h
#pragma once

#ifndef KR_NO_SYSTEM_HEADERS
#include <stddef.h>
#include <stdint.h>
#endif

// Only the library's own build hides what its headers do not declare; a caller's compile sees no
// visibility pragma.
#ifdef KR_BUILDING_LIBRARY
#define KR_VISIBLE_BEGIN _Pragma("GCC visibility push(default)")
#define KR_VISIBLE_END _Pragma("GCC visibility pop")
#else
#define KR_VISIBLE_BEGIN
#define KR_VISIBLE_END
#endif

#ifdef __cplusplus
#define KR_BEGIN_DECLS                                                                                                 \
    extern "C" {                                                                                                       \
    KR_VISIBLE_BEGIN
#define KR_END_DECLS                                                                                                   \
    KR_VISIBLE_END                                                                                                     \
    }
#define KR_DEFAULT(value) = value
#else
#define KR_BEGIN_DECLS KR_VISIBLE_BEGIN
#define KR_END_DECLS KR_VISIBLE_END
#define KR_DEFAULT(value)
#endif
