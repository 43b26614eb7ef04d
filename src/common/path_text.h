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
std::string parent(std::string_view path, char separator);

// The checks that keep a download's files inside its folder. Both sides use '/'.
//
// The download folder joined with a path from a manifest: the folder is cleaned on its own
// first, so only '/' separates its elements (a backslash in a POSIX folder name stays a
// character, and a Windows folder written with backslashes counts as one opaque element, which
// keeps the check sound: a ".." that climbs into it leaves the prefix and is refused); in
// `rel` both '/' and '\' separate, and a leading separator makes no root, so the result is
// always taken below `folder`.
std::string joinInside(std::string_view folder, std::string_view rel);

// Whether `path` (cleaned) lies strictly inside `folder` (cleaned): not the folder itself,
// not above or beside it.
bool isStrictlyInside(std::string_view folder, std::string_view path);

}  // namespace tolvane::pathtext
