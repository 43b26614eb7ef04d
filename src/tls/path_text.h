#pragma once

#include <initializer_list>
#include <string>
#include <string_view>

// Paths joined and normalised as text, never through std::filesystem::path::operator/
// (which throws away the left side when the right side is rooted). The separator is a
// parameter so both the POSIX and the Windows forms are testable on every OS; with '\\'
// a '/' also separates and a drive ("C:") or UNC ("\\host\share") prefix is kept.
namespace tolvane::pathtext {

// Collapses repeated separators, drops "." elements, resolves ".." against the element
// before it (a ".." at the root is dropped), removes a trailing separator. "" gives ".".
std::string clean(std::string_view path, char separator);

// Joins the non-empty elements with the separator and cleans the result; all elements
// empty gives "".
std::string join(std::initializer_list<std::string_view> elements, char separator);

// Everything before the last element, cleaned ("." when there is no separator).
std::string dir(std::string_view path, char separator);

}  // namespace tolvane::pathtext
