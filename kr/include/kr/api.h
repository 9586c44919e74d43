// What every public header of libkr shares so that it reads the same from C and from C++: the
// declarations have C linkage and are the library's exported interface (everything else in the
// shared library is hidden), C++ callers keep their default arguments, and the small inline
// helpers are local to each caller, so none of them becomes a symbol of the library.
#pragma once

#ifdef __cplusplus
#define KR_BEGIN_DECLS                                                                                                 \
    extern "C" {                                                                                                       \
    _Pragma("GCC visibility push(default)")
#define KR_END_DECLS                                                                                                   \
    _Pragma("GCC visibility pop")                                                                                      \
    }
#define KR_DEFAULT(value) = value
#define KR_INLINE static inline
#define KR_CONSTEXPR static constexpr
#else
#define KR_BEGIN_DECLS _Pragma("GCC visibility push(default)")
#define KR_END_DECLS _Pragma("GCC visibility pop")
#define KR_DEFAULT(value)
#define KR_INLINE static inline
#define KR_CONSTEXPR static inline
#endif
