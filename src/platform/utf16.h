#pragma once

#include <string>
#include <string_view>

// UTF-8 <-> UTF-16 for the Windows API (whose wide strings are UTF-16), written portably so
// it is tested everywhere. Malformed input (bad bytes, unpaired surrogates) becomes U+FFFD
// rather than being dropped or failing.
namespace tolvane::platform {

std::u16string utf8ToUtf16(std::string_view utf8);
std::string utf16ToUtf8(std::u16string_view utf16);

#ifdef _WIN32
// wchar_t is a UTF-16 code unit on Windows.
inline std::wstring toWide(std::string_view utf8) {
    const std::u16string u = utf8ToUtf16(utf8);
    return std::wstring(u.begin(), u.end());
}
inline std::string fromWide(std::wstring_view wide) {
    return utf16ToUtf8(std::u16string(wide.begin(), wide.end()));
}
#endif

}  // namespace tolvane::platform
