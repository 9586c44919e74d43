// The reply field parser: one line of a device's reply split into typed fields by a format.
//
// Directives: %d and %l (decimal, a k or K right after the digits multiplies by 1000), %x
// (hexadecimal, as kr_parse_hex, no k rule), %s (a word up to a blank, tab or newline) and %q (a
// text in double quotes, blanks included, or else a word up to a blank or a double quote). Blanks in
// the format are insignificant and every other character outside a directive is skipped, not
// matched. The line ends at a zero byte or a newline. Destinations are taken strictly in order and
// only those of directives actually reached are written: the readers preset the others with
// markers and test afterwards whether the reply carried the field. The result is the position
// where parsing stopped, so one long reply can be parsed in sections, each with its own format.
//
// Integer destinations are int32_t or uint32_t (the 32-bit pattern is stored). Text destinations
// are char arrays, whose size the compiler knows, or a kr_text_field for a buffer given by pointer
// and size. A field longer than its destination is cut at size - 1 and always terminated; the
// whole field is still consumed.
//
//     char name[16];
//     int32_t total = 0, page = 0;
//     const char *rest = kr_parse_fields(line, "%s %d %d", name, total, page);
//
// A format written in the call is checked while compiling (C++20): the number of directives and
// the kind of each destination must match it, and a format with an unknown directive does not
// compile. Under C++17 the same calls compile and parse alike, without that check.
// kr_parse_field_list is the same parser over a list built at run time, the entry point for C.
#pragma once

#include "kr/api.h"

#ifdef __cplusplus
#include <array>
#include <type_traits>
#endif

KR_BEGIN_DECLS

// A text destination given by pointer and size.
typedef struct kr_text_field kr_text_field;
struct kr_text_field {
    char *data;
    size_t size;
};

// The kind of a destination: one byte, the same for C and C++ callers.
#ifdef __cplusplus
enum class kr_field_kind : unsigned char { integer, text };
#define KR_FIELD_INTEGER kr_field_kind::integer
#define KR_FIELD_TEXT kr_field_kind::text
#else
typedef unsigned char kr_field_kind;
#define KR_FIELD_INTEGER 0
#define KR_FIELD_TEXT 1
#endif

// One destination of a run-time list: its kind, where it is and, for a text, its size in bytes.
typedef struct kr_field_dest kr_field_dest;
struct kr_field_dest {
    kr_field_kind kind;
    void *where;
    size_t size;
};

// The parser over a run-time list of count destinations: the entry point for C callers and for a
// format built at run time. end, when not null, is where the text ends if no zero byte or newline
// comes first: the text need not be terminated then. A directive whose destination is missing or
// of the wrong kind stops the parser like an unknown directive.
const char *kr_parse_field_list(const char *text, const char *end, const char *format, const kr_field_dest *dests,
                                size_t count);

KR_END_DECLS

#ifdef __cplusplus
inline kr_field_dest kr_field_of(int32_t &value) { return {kr_field_kind::integer, &value, sizeof value}; }
inline kr_field_dest kr_field_of(uint32_t &value) { return {kr_field_kind::integer, &value, sizeof value}; }
template <size_t N> kr_field_dest kr_field_of(char (&text)[N])
{
    static_assert(N > 0, "a text destination needs room for its terminating zero");
    return {kr_field_kind::text, text, N};
}
inline kr_field_dest kr_field_of(kr_text_field text) { return {kr_field_kind::text, text.data, text.size}; }

// The kind of each destination type the parser accepts; any other type has no kind and does not
// compile.
template <typename T> struct kr_field_type;
template <> struct kr_field_type<int32_t> {
    static constexpr kr_field_kind kind = kr_field_kind::integer;
};
template <> struct kr_field_type<uint32_t> {
    static constexpr kr_field_kind kind = kr_field_kind::integer;
};
template <size_t N> struct kr_field_type<char[N]> {
    static constexpr kr_field_kind kind = kr_field_kind::text;
};
template <> struct kr_field_type<kr_text_field> {
    static constexpr kr_field_kind kind = kr_field_kind::text;
};

// Whether the directive letter (the character after a %) writes a destination of that kind; false
// for every letter that is no directive.
constexpr bool kr_directive_fits(char letter, kr_field_kind kind)
{
    switch (letter) {
    case 'd':
    case 'l':
    case 'x':
        return kind == kr_field_kind::integer;
    case 's':
    case 'q':
        return kind == kr_field_kind::text;
    default:
        return false;
    }
}

// Whether format has exactly count directives, each fitting the destination of its place.
constexpr bool kr_format_fits(const char *format, const kr_field_kind *kinds, size_t count)
{
    size_t n = 0;
    for (const char *f = format; *f != '\0'; ++f) {
        if (*f != '%')
            continue;
        ++f;
        if (n >= count || !kr_directive_fits(*f, kinds[n]))
            return false;
        ++n;
    }
    return n == count;
}

// std::remove_cvref_t and std::type_identity_t, which C++17 lacks.
template <typename T> using kr_bare_type = std::remove_cv_t<std::remove_reference_t<T>>;
template <typename T> struct kr_same_type {
    using type = T;
};
template <typename T> using kr_no_deduction = typename kr_same_type<T>::type;

template <typename... D> constexpr bool kr_fields_format_fits(const char *format)
{
    constexpr std::array<kr_field_kind, sizeof...(D)> kinds{kr_field_type<kr_bare_type<D>>::kind...};
    return kr_format_fits(format, kinds.data(), kinds.size());
}

// Never defined: a format that does not fit its destinations calls it while compiling, which makes
// the compiler stop there with this name in its message.
void kr_fields_format_does_not_match_destinations();

// A format checked while compiling against the destination types D (C++20; C++17 takes it as it
// is).
template <typename... D> struct kr_fields_format {
    const char *text;
#if __cplusplus >= 202002L
    consteval kr_fields_format(const char *format) : text(format)
    {
        if (!kr_fields_format_fits<D...>(format))
            kr_fields_format_does_not_match_destinations();
    }
#else
    constexpr kr_fields_format(const char *format) : text(format) {}
#endif
};

// A destination is a variable the caller reads afterwards, or a kr_text_field naming one.
template <typename D>
inline constexpr bool kr_field_is_destination =
    std::is_lvalue_reference_v<D> || std::is_same_v<kr_bare_type<D>, kr_text_field>;

// Parses the terminated text by format into dests; returns the position where parsing stopped.
template <typename... D>
const char *kr_parse_fields(const char *text, kr_fields_format<kr_no_deduction<D>...> format, D &&...dests)
{
    static_assert((kr_field_is_destination<D> && ...), "a destination must be a variable, not a temporary");
    const kr_field_dest list[] = {kr_field_of(dests)..., kr_field_dest{}};
    return kr_parse_field_list(text, nullptr, format.text, list, sizeof...(D));
}

// The same over the bytes from text up to end (a received payload that carries no terminator).
// Pass the returned position and the same end to parse the next section.
template <typename... D>
const char *kr_parse_fields_until(const char *text, const char *end, kr_fields_format<kr_no_deduction<D>...> format,
                                  D &&...dests)
{
    static_assert((kr_field_is_destination<D> && ...), "a destination must be a variable, not a temporary");
    const kr_field_dest list[] = {kr_field_of(dests)..., kr_field_dest{}};
    return kr_parse_field_list(text, end, format.text, list, sizeof...(D));
}

#endif
