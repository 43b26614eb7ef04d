#pragma once

#include <cstdarg>
#include <string>
#include <string_view>

// mingw-w64 formats with its own C99 printf (%zu, %lld), which the compiler checks as
// gnu_printf; plain "printf" there would check against the old Microsoft one.
#ifdef __MINGW_PRINTF_FORMAT
#define TOLVANE_PRINTF_FORMAT __MINGW_PRINTF_FORMAT
#else
#define TOLVANE_PRINTF_FORMAT printf
#endif

namespace tolvane {

// printf-style formatting into a std::string.
std::string format(const char* fmt, ...) __attribute__((format(TOLVANE_PRINTF_FORMAT, 1, 2)));
std::string vformat(const char* fmt, va_list args);

// A text in double quotes with a backslash before any double quote or backslash and
// control characters written as backslash escapes (the "%q" form of log lines).
std::string quote(std::string_view text);

// Removes leading and trailing white space (space, tab, line breaks, vertical tab, form feed).
std::string_view trimSpace(std::string_view text);

// ASCII case-insensitive equality.
bool equalFold(std::string_view a, std::string_view b);

std::string toLowerAscii(std::string_view text);

}  // namespace tolvane
