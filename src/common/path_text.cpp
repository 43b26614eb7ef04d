/*
 * Normalises, joins and splits paths purely as text, without asking the file system. The volume
 * prefix is measured first and set aside, so that ".." cannot remove any of it; the joining
 * functions only glue text together and leave the rest to clean. isStrictlyInside compares
 * characters, so it depends on both its paths having been cleaned with '/'.
 */
#include "common/path_text.h"

#include <vector>

namespace tolvane::pathtext {
namespace {

// One-sided on purpose of the two forms: with '\' a '/' separates too, but with '/' a backslash is
// an ordinary character.
bool isSeparator(char c, char separator) { return c == separator || (separator == '\\' && c == '/'); }

bool isAsciiLetter(char c) { return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z'); }

// Length of a Windows volume prefix: "C:" or "\\host\share"; always 0 for '/'.
size_t volumeLength(std::string_view path, char separator) {
    if (separator != '\\') return 0;
    if (path.size() >= 2 && path[1] == ':' && isAsciiLetter(path[0])) return 2;
    // Five characters is the shortest share prefix, as in \\a\b. A dot as the third character
    // rules out device paths such as \\.\name.
    if (path.size() >= 5 && isSeparator(path[0], separator) && isSeparator(path[1], separator) &&
        !isSeparator(path[2], separator) && path[2] != '.') {
        size_t i = 3;
        while (i < path.size() && !isSeparator(path[i], separator)) ++i;
        if (i + 1 >= path.size() || isSeparator(path[i + 1], separator)) return 0;
        ++i;
        while (i < path.size() && !isSeparator(path[i], separator)) ++i;
        // For \\host\share\x this is 12, the index of the separator after the share.
        return i;
    }
    return 0;
}

std::string volumeText(std::string_view volume, char separator) {
    std::string out(volume);
    for (char& c : out) {
        if (isSeparator(c, separator)) c = separator;
    }
    return out;
}

}  // namespace

std::string clean(std::string_view path, char separator) {
    const size_t volLen = volumeLength(path, separator);
    std::string out = volumeText(path.substr(0, volLen), separator);
    const std::string_view rest = path.substr(volLen);
    if (rest.empty()) {
        // A bare UNC prefix stays as it is; a bare drive means its working folder.
        return volLen > 2 ? out : out + ".";
    }

    // A drive alone does not root a path: C:a stays relative to that drive's folder, while C:\a is
    // rooted.
    const bool rooted = isSeparator(rest[0], separator);
    std::vector<std::string_view> elements;
    size_t i = 0;
    while (i < rest.size()) {
        if (isSeparator(rest[i], separator)) {
            ++i;
            continue;
        }
        size_t end = i;
        while (end < rest.size() && !isSeparator(rest[end], separator)) ++end;
        const std::string_view element = rest.substr(i, end - i);
        i = end;
        if (element == ".") continue;
        if (element == "..") {
            // Unresolved ".." elements can only pile up at the front of an unrooted path:
            // a/../../b gives ../b, while /../a gives /a.
            if (!elements.empty() && elements.back() != "..") {
                elements.pop_back();
            } else if (!rooted) {
                elements.push_back(element);
            }
            continue;
        }
        elements.push_back(element);
    }

    if (rooted) out.push_back(separator);
    for (size_t k = 0; k < elements.size(); ++k) {
        if (k > 0) out.push_back(separator);
        out.append(elements[k]);
    }
    // Nothing was left after the volume, as for a/.. which gives "."; a rooted path has its
    // separator by now.
    if (out.size() == volLen) out.push_back('.');
    return out;
}

std::string join(std::initializer_list<std::string_view> elements, char separator) {
    std::string joined;
    bool any = false;
    for (const std::string_view element : elements) {
        // An empty first element would otherwise leave a leading separator and make a relative
        // path rooted.
        if (element.empty()) continue;
        if (any) joined.push_back(separator);
        joined.append(element);
        any = true;
    }
    if (!any) return {};
    return clean(joined, separator);
}

std::string parent(std::string_view path, char separator) {
    const size_t volLen = volumeLength(path, separator);
    // Stops just behind the last separator, which stays in the part to clean: /a gives "/" and not
    // ".". A trailing separator counts as the last one, so a/b/ gives a/b.
    size_t i = path.size();
    while (i > volLen && !isSeparator(path[i - 1], separator)) --i;
    const std::string d = clean(path.substr(volLen, i - volLen), separator);
    if (d == "." && volLen > 2) return volumeText(path.substr(0, volLen), separator);
    return volumeText(path.substr(0, volLen), separator) + d;
}

// The added '/' keeps a rooted `rel` below the folder: d with /x gives d/x. A ".." still climbs,
// so d with ../x gives x, which isStrictlyInside then refuses for folder d.
std::string joinInside(std::string_view folder, std::string_view rel) {
    std::string joined = clean(folder, '/');
    joined.push_back('/');
    for (const char c : rel) joined.push_back(c == '\\' ? '/' : c);
    return clean(joined, '/');
}

bool isStrictlyInside(std::string_view folder, std::string_view path) {
    if (folder == ".") {
        // Relative to the working folder: anything relative that does not climb out.
        return path != "." && !path.starts_with('/') && path != ".." && !path.starts_with("../");
    }
    // The root ends in its own separator, so the general test below, which wants a '/' right after
    // the folder text, would refuse /a.
    if (folder == "/") return path.size() > 1 && path.front() == '/';
    // The separator test keeps /database from passing as inside /data, and the length test demands
    // at least one character after that separator.
    return path.size() > folder.size() + 1 && path.starts_with(folder) && path[folder.size()] == '/';
}

}  // namespace tolvane::pathtext
