// The definitions below are the functions themselves; the header's type-checking macros
// of the same names would take their place.
#define CURL_DISABLE_TYPECHECK
#include <curl/curl.h>
#include <dlfcn.h>

#include <atomic>
#include <cstdarg>

#include "common/log.h"

// libcurl is loaded when the first transfer starts, not when the program does. Linking it
// maps some thirty libraries (GnuTLS, Kerberos, LDAP, SSH, ...) whose start-up work alone
// is most of an idle bridge's memory, and most bridges sit idle between downloads.
//
// The executable defines the libcurl functions the download engine calls; the linker
// (with --as-needed) then drops libcurl from the program's dependencies. Each function
// forwards to the real one, in libcurl loaded on first use. curl_global_init only records
// its flags: the real one runs once, right after loading, before any handle exists.
// A function missing here brings libcurl back at start-up (the bridge process test
// catches that); add it in the same way.
namespace {

constexpr const char* kLibcurl = "libcurl.so.4";

struct Libcurl {
    CURLcode (*globalInit)(long) = nullptr;
    CURL* (*easyInit)() = nullptr;
    void (*easyCleanup)(CURL*) = nullptr;
    void (*easyReset)(CURL*) = nullptr;
    CURLcode (*easyPerform)(CURL*) = nullptr;
    const char* (*easyStrerror)(CURLcode) = nullptr;
    CURLcode (*easySetopt)(CURL*, CURLoption, ...) = nullptr;
    CURLcode (*easyGetinfo)(CURL*, CURLINFO, ...) = nullptr;
    CURLM* (*multiInit)() = nullptr;
    CURLMcode (*multiCleanup)(CURLM*) = nullptr;
    CURLMcode (*multiSetopt)(CURLM*, CURLMoption, ...) = nullptr;
    CURLMcode (*multiAddHandle)(CURLM*, CURL*) = nullptr;
    CURLMcode (*multiRemoveHandle)(CURLM*, CURL*) = nullptr;
    CURLMcode (*multiPerform)(CURLM*, int*) = nullptr;
    CURLMcode (*multiPoll)(CURLM*, struct curl_waitfd*, unsigned int, int, int*) = nullptr;
    CURLMsg* (*multiInfoRead)(CURLM*, int*) = nullptr;
    bool ok = false;
};

std::atomic<long>& globalFlags() {
    static std::atomic<long> flags{CURL_GLOBAL_DEFAULT};
    return flags;
}

template <typename F>
bool bind(void* library, const char* name, F& f) {
    f = reinterpret_cast<F>(::dlsym(library, name));
    if (!f) tolvane::log::printf("Cannot use %s: it has no %s", kLibcurl, name);
    return f != nullptr;
}

// Loaded once, by whichever thread gets here first; never unloaded.
const Libcurl& libcurl() {
    static const Libcurl lib = [] {
        Libcurl l;
        void* library = ::dlopen(kLibcurl, RTLD_NOW | RTLD_LOCAL);
        if (!library) {
            const char* why = ::dlerror();
            tolvane::log::printf("Cannot load %s: %s", kLibcurl, why ? why : "dlopen() failed");
            return l;
        }
        l.ok = bind(library, "curl_global_init", l.globalInit) && bind(library, "curl_easy_init", l.easyInit) &&
               bind(library, "curl_easy_cleanup", l.easyCleanup) && bind(library, "curl_easy_reset", l.easyReset) &&
               bind(library, "curl_easy_perform", l.easyPerform) &&
               bind(library, "curl_easy_strerror", l.easyStrerror) &&
               bind(library, "curl_easy_setopt", l.easySetopt) && bind(library, "curl_easy_getinfo", l.easyGetinfo) &&
               bind(library, "curl_multi_init", l.multiInit) && bind(library, "curl_multi_cleanup", l.multiCleanup) &&
               bind(library, "curl_multi_setopt", l.multiSetopt) &&
               bind(library, "curl_multi_add_handle", l.multiAddHandle) &&
               bind(library, "curl_multi_remove_handle", l.multiRemoveHandle) &&
               bind(library, "curl_multi_perform", l.multiPerform) && bind(library, "curl_multi_poll", l.multiPoll) &&
               bind(library, "curl_multi_info_read", l.multiInfoRead);
        if (!l.ok) return l;
        if (const CURLcode code = l.globalInit(globalFlags().load()); code != CURLE_OK) {
            tolvane::log::printf("curl_global_init() failed: %s", l.easyStrerror(code));
            l.ok = false;
        }
        return l;
    }();
    return lib;
}

}  // namespace

extern "C" {

CURLcode curl_global_init(long flags) {
    globalFlags().store(flags);
    return CURLE_OK;
}

// Null when libcurl cannot be loaded: callers already treat that as "no HTTP client".
CURL* curl_easy_init() {
    const Libcurl& l = libcurl();
    return l.ok ? l.easyInit() : nullptr;
}

// The functions below take a handle, which only a loaded libcurl hands out.
void curl_easy_cleanup(CURL* handle) {
    if (handle) libcurl().easyCleanup(handle);
}

void curl_easy_reset(CURL* handle) { libcurl().easyReset(handle); }

CURLcode curl_easy_perform(CURL* handle) { return libcurl().easyPerform(handle); }

const char* curl_easy_strerror(CURLcode code) {
    const Libcurl& l = libcurl();
    return l.ok ? l.easyStrerror(code) : "libcurl could not be loaded";
}

// The option's number says the type of its one argument, as libcurl itself reads it.
CURLcode curl_easy_setopt(CURL* handle, CURLoption option, ...) {
    va_list args;
    va_start(args, option);
    const auto setopt = libcurl().easySetopt;
    CURLcode code = CURLE_BAD_FUNCTION_ARGUMENT;
    if (option < CURLOPTTYPE_OBJECTPOINT) {
        code = setopt(handle, option, va_arg(args, long));
    } else if (option < CURLOPTTYPE_FUNCTIONPOINT) {
        code = setopt(handle, option, va_arg(args, void*));
    } else if (option < CURLOPTTYPE_OFF_T) {
        code = setopt(handle, option, va_arg(args, void (*)()));
    } else if (option < CURLOPTTYPE_BLOB) {
        code = setopt(handle, option, va_arg(args, curl_off_t));
    } else {
        code = setopt(handle, option, va_arg(args, void*));
    }
    va_end(args);
    return code;
}

// Every piece of information is written through the one pointer argument.
CURLcode curl_easy_getinfo(CURL* handle, CURLINFO info, ...) {
    va_list args;
    va_start(args, info);
    void* out = va_arg(args, void*);
    va_end(args);
    return libcurl().easyGetinfo(handle, info, out);
}

// Null when libcurl cannot be loaded, like curl_easy_init.
CURLM* curl_multi_init() {
    const Libcurl& l = libcurl();
    return l.ok ? l.multiInit() : nullptr;
}

// The functions below take a multi handle, which only a loaded libcurl hands out.
CURLMcode curl_multi_cleanup(CURLM* multi) { return multi ? libcurl().multiCleanup(multi) : CURLM_OK; }

// The option's number says the type of its one argument, as for the easy options.
CURLMcode curl_multi_setopt(CURLM* multi, CURLMoption option, ...) {
    va_list args;
    va_start(args, option);
    const auto setopt = libcurl().multiSetopt;
    CURLMcode code = CURLM_BAD_FUNCTION_ARGUMENT;
    if (option < CURLOPTTYPE_OBJECTPOINT) {
        code = setopt(multi, option, va_arg(args, long));
    } else if (option < CURLOPTTYPE_FUNCTIONPOINT) {
        code = setopt(multi, option, va_arg(args, void*));
    } else if (option < CURLOPTTYPE_OFF_T) {
        code = setopt(multi, option, va_arg(args, void (*)()));
    } else {
        code = setopt(multi, option, va_arg(args, curl_off_t));
    }
    va_end(args);
    return code;
}

CURLMcode curl_multi_add_handle(CURLM* multi, CURL* handle) { return libcurl().multiAddHandle(multi, handle); }

CURLMcode curl_multi_remove_handle(CURLM* multi, CURL* handle) { return libcurl().multiRemoveHandle(multi, handle); }

CURLMcode curl_multi_perform(CURLM* multi, int* running) { return libcurl().multiPerform(multi, running); }

CURLMcode curl_multi_poll(CURLM* multi, struct curl_waitfd extra[], unsigned int count, int timeoutMs, int* ready) {
    return libcurl().multiPoll(multi, extra, count, timeoutMs, ready);
}

CURLMsg* curl_multi_info_read(CURLM* multi, int* queued) { return libcurl().multiInfoRead(multi, queued); }

}  // extern "C"
