// Stands in for an outside program (powershell, rundll32, choco, winget, mkcert) in the
// Windows tests: copied under that program's name, it records how it was started and
// answers as the real one would, steered by environment variables. NAME is its own file
// name without extension, in capitals:
//   TOLVANE_FAKE_RECORDS      folder; each run writes "<n>.rec" (n = 1, 2, ... in start
//                             order), UTF-8: its own full path, a line feed, then
//                             GetCommandLineW() exactly. A record appears whole or not at all.
//   TOLVANE_FAKE_NAME_STDOUT  bytes (UTF-8) to write to standard output
//   TOLVANE_FAKE_NAME_STDERR  bytes (UTF-8) to write to standard error
//   TOLVANE_FAKE_NAME_EXIT    exit status (default 0)
//   TOLVANE_FAKE_NAME_HOLD    a file path: after recording, the run stays until that file
//                             exists (at most 60 s), so a test can look at it while it runs
//   TOLVANE_FAKE_CERT_FROM, TOLVANE_FAKE_KEY_FROM
//                             for "-cert-file C -key-file K": files copied to C and K, as
//                             mkcert writes its pair
//   CAROOT                    mkcert's authority folder: recorded beside the run as
//                             "<n>.caroot"; "-install" makes rootCA.pem and a read-only
//                             rootCA-key.pem there when there is no root yet (as mkcert does
//                             on Windows), and making a pair needs that key
#ifndef WIN32_LEAN_AND_MEAN
#define WIN32_LEAN_AND_MEAN
#endif
#include <windows.h>
#include <shellapi.h>

#include <string>

namespace {

std::string utf8(const std::wstring& wide) {
    if (wide.empty()) return {};
    const int n = ::WideCharToMultiByte(CP_UTF8, 0, wide.data(), static_cast<int>(wide.size()), nullptr, 0, nullptr,
                                        nullptr);
    std::string out(static_cast<size_t>(n), '\0');
    ::WideCharToMultiByte(CP_UTF8, 0, wide.data(), static_cast<int>(wide.size()), out.data(), n, nullptr, nullptr);
    return out;
}

std::wstring env(const std::wstring& name) {
    const DWORD n = ::GetEnvironmentVariableW(name.c_str(), nullptr, 0);
    if (n == 0) return {};
    std::wstring value(n, L'\0');
    const DWORD got = ::GetEnvironmentVariableW(name.c_str(), value.data(), n);
    value.resize(got);
    return value;
}

std::wstring ownPath() {
    std::wstring buffer(32768, L'\0');
    buffer.resize(::GetModuleFileNameW(nullptr, buffer.data(), static_cast<DWORD>(buffer.size())));
    return buffer;
}

std::wstring upperBaseName(const std::wstring& path) {
    std::wstring name = path.substr(path.find_last_of(L"\\/") + 1);
    name = name.substr(0, name.find_last_of(L'.'));
    for (auto& c : name) c = static_cast<wchar_t>(::towupper(c));
    return name;
}

bool writeWhole(const std::wstring& path, const std::string& bytes) {
    const HANDLE h = ::CreateFileW(path.c_str(), GENERIC_WRITE, 0, nullptr, CREATE_ALWAYS, FILE_ATTRIBUTE_NORMAL, nullptr);
    if (h == INVALID_HANDLE_VALUE) return false;
    DWORD written = 0;
    const bool ok = ::WriteFile(h, bytes.data(), static_cast<DWORD>(bytes.size()), &written, nullptr) &&
                    written == bytes.size();
    ::CloseHandle(h);
    return ok;
}

// Claims the next free number with CREATE_NEW, so runs that start at once never share one.
void record(const std::wstring& folder, const std::wstring& self, const std::wstring& caRoot) {
    for (int n = 1; n < 10000; ++n) {
        const std::wstring base = folder + L"\\" + std::to_wstring(n);
        const HANDLE claim = ::CreateFileW((base + L".claim").c_str(), GENERIC_WRITE, 0, nullptr, CREATE_NEW,
                                           FILE_ATTRIBUTE_NORMAL, nullptr);
        if (claim == INVALID_HANDLE_VALUE) continue;
        ::CloseHandle(claim);
        if (!caRoot.empty()) writeWhole(base + L".caroot", utf8(caRoot));
        writeWhole(base + L".tmp", utf8(self) + "\n" + utf8(::GetCommandLineW()));
        ::MoveFileExW((base + L".tmp").c_str(), (base + L".rec").c_str(), MOVEFILE_REPLACE_EXISTING);
        return;
    }
}

void writeTo(DWORD which, const std::wstring& text) {
    const std::string bytes = utf8(text);
    const HANDLE h = ::GetStdHandle(which);
    DWORD written = 0;
    if (h != nullptr && h != INVALID_HANDLE_VALUE && !bytes.empty()) {
        ::WriteFile(h, bytes.data(), static_cast<DWORD>(bytes.size()), &written, nullptr);
    }
}

}  // namespace

int main() {
    const std::wstring self = ownPath();
    const std::wstring prefix = L"TOLVANE_FAKE_" + upperBaseName(self) + L"_";
    const std::wstring records = env(L"TOLVANE_FAKE_RECORDS");
    const std::wstring caRoot = env(L"CAROOT");
    if (!records.empty()) record(records, self, caRoot);

    int argc = 0;
    wchar_t** argv = ::CommandLineToArgvW(::GetCommandLineW(), &argc);
    if (!caRoot.empty() && argv != nullptr && argc == 2 && std::wstring(argv[1]) == L"-install" &&
        ::GetFileAttributesW((caRoot + L"\\rootCA.pem").c_str()) == INVALID_FILE_ATTRIBUTES) {
        writeWhole(caRoot + L"\\rootCA.pem", "-----BEGIN CERTIFICATE-----\nroot " +
                                                  std::to_string(::GetCurrentProcessId()) + "\n-----END CERTIFICATE-----\n");
        writeWhole(caRoot + L"\\rootCA-key.pem", "-----BEGIN PRIVATE KEY-----\nroot\n-----END PRIVATE KEY-----\n");
        ::SetFileAttributesW((caRoot + L"\\rootCA-key.pem").c_str(), FILE_ATTRIBUTE_READONLY);
    }
    for (int i = 1; argv != nullptr && i + 3 < argc; ++i) {
        if (std::wstring(argv[i]) == L"-cert-file" && std::wstring(argv[i + 2]) == L"-key-file") {
            if (!caRoot.empty() &&
                ::GetFileAttributesW((caRoot + L"\\rootCA-key.pem").c_str()) == INVALID_FILE_ATTRIBUTES) {
                writeTo(STD_ERROR_HANDLE, L"ERROR: the CA key (rootCA-key.pem) is missing\n");
                ::LocalFree(argv);
                return 1;
            }
            ::CopyFileW(env(L"TOLVANE_FAKE_CERT_FROM").c_str(), argv[i + 1], FALSE);
            ::CopyFileW(env(L"TOLVANE_FAKE_KEY_FROM").c_str(), argv[i + 3], FALSE);
        }
    }
    if (argv != nullptr) ::LocalFree(argv);

    const std::wstring hold = env(prefix + L"HOLD");
    for (int waited = 0; !hold.empty() && waited < 600; ++waited) {
        if (::GetFileAttributesW(hold.c_str()) != INVALID_FILE_ATTRIBUTES) break;
        ::Sleep(100);
    }

    writeTo(STD_OUTPUT_HANDLE, env(prefix + L"STDOUT"));
    writeTo(STD_ERROR_HANDLE, env(prefix + L"STDERR"));
    const std::wstring exitText = env(prefix + L"EXIT");
    return exitText.empty() ? 0 : std::stoi(exitText);
}
