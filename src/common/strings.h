#pragma once

#include <cstdarg>
#include <string>
#include <string_view>

namespace tolvane {

// printf-style formatting into a std::string.
std::string format(const char* fmt, ...) __attribute__((format(printf, 1, 2)));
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
