#include "app/run_notices.h"

#include <algorithm>

#include "common/strings.h"

namespace tolvane {

namespace {

// The code point starting at `text[i]` and its length; a byte that starts no valid UTF-8
// sequence is reported as U+FFFD of length 1.
std::pair<char32_t, std::size_t> decodeAt(std::string_view text, std::size_t i) {
    const auto byte = [&](std::size_t k) { return static_cast<unsigned char>(text[k]); };
    const unsigned char b = byte(i);
    if (b < 0x80) return {b, 1};
    std::size_t len = 0;
    char32_t cp = 0;
    char32_t least = 0;
    if ((b & 0xe0) == 0xc0) {
        len = 2, cp = b & 0x1f, least = 0x80;
    } else if ((b & 0xf0) == 0xe0) {
        len = 3, cp = b & 0x0f, least = 0x800;
    } else if ((b & 0xf8) == 0xf0) {
        len = 4, cp = b & 0x07, least = 0x10000;
    } else {
        return {0xfffd, 1};
    }
    if (i + len > text.size()) return {0xfffd, 1};
    for (std::size_t k = 1; k < len; ++k) {
        if ((byte(i + k) & 0xc0) != 0x80) return {0xfffd, 1};
        cp = (cp << 6) | (byte(i + k) & 0x3f);
    }
    if (cp < least || cp > 0x10ffff || (cp >= 0xd800 && cp <= 0xdfff)) return {0xfffd, 1};
    return {cp, len};
}

bool isControl(char32_t cp) {
    return cp < 0x20 || (cp >= 0x7f && cp <= 0x9f)  // C0, DEL, C1
           || (cp >= 0x202a && cp <= 0x202e)       // bidirectional embeddings and overrides
           || (cp >= 0x2066 && cp <= 0x2069)       // bidirectional isolates
           || cp == 0x2028 || cp == 0x2029;        // line and paragraph separators
}

}  // namespace

std::string requestTextForUser(std::string_view text, std::size_t limit) {
    std::string out;
    std::size_t kept = 0;
    for (std::size_t i = 0; i < text.size() && kept < limit;) {
        const auto [cp, len] = decodeAt(text, i);
        if (!isControl(cp)) {
            if (cp == 0xfffd && len == 1) {
                out += "\xEF\xBF\xBD";
            } else {
                out.append(text.substr(i, len));
            }
            ++kept;
        }
        i += len;
    }
    return out;
}

RunNotices::RunNotices(Show show, SteadyClock clock, std::chrono::milliseconds window)
    : show_(std::move(show)), clock_(std::move(clock)), window_(window), thread_([this] { run(); }) {}

RunNotices::~RunNotices() {
    {
        std::lock_guard lock(mu_);
        stop_ = true;
    }
    cv_.notify_all();
    if (thread_.joinable()) thread_.join();
}

void RunNotices::ended(const RunEnd& end) {
    // Nothing fetched, nothing to tell: this is what keeps a flood of empty or refused
    // requests off the desktop.
    if (end.received <= 0) return;
    {
        std::lock_guard lock(mu_);
        if (stop_) return;
        pending_.push_back(end);
    }
    cv_.notify_all();
}

void RunNotices::clockMoved() {
    { std::lock_guard lock(mu_); }
    cv_.notify_all();
}

bool RunNotices::finish(std::chrono::steady_clock::time_point deadline) {
    std::unique_lock lock(mu_);
    stop_ = true;
    pending_.clear();
    cv_.notify_all();
    if (!cv_.wait_until(lock, deadline, [&] { return !showing_; })) return false;
    lock.unlock();
    if (thread_.joinable()) thread_.join();
    return true;
}

void RunNotices::run() {
    std::unique_lock lock(mu_);
    for (;;) {
        cv_.wait(lock, [&] { return stop_ || !pending_.empty(); });
        if (stop_) return;
        if (lastShown_) {
            const auto due = *lastShown_ + window_;
            const auto now = clock_();
            if (now < due) {
                // Woken early by another end, a moved clock or the finish.
                cv_.wait_for(lock, due - now);
                continue;
            }
        }
        std::vector<RunEnd> ends;
        ends.swap(pending_);
        lastShown_ = clock_();
        showing_ = true;
        lock.unlock();
        const auto [title, message] = compose(ends);
        show_(title, message);
        lock.lock();
        showing_ = false;
        cv_.notify_all();
    }
}

std::pair<std::string, std::string> RunNotices::compose(const std::vector<RunEnd>& ends) {
    if (ends.size() == 1) {
        const RunEnd& end = ends.front();
        if (end.complete) {
            return {requestTextForUser(end.productId) + " " + requestTextForUser(end.version) + " is ready", end.folder};
        }
        return {"Download failed", requestTextForUser(end.cause)};
    }
    const long ready = static_cast<long>(std::count_if(ends.begin(), ends.end(), [](const RunEnd& e) { return e.complete; }));
    const long failed = static_cast<long>(ends.size()) - ready;
    if (failed == 0) return {format("%ld downloads are ready", ready), ends.back().folder};
    const auto lastFailure = std::find_if(ends.rbegin(), ends.rend(), [](const RunEnd& e) { return !e.complete; });
    const std::string cause = requestTextForUser(lastFailure->cause);
    if (ready == 0) return {format("%ld downloads failed", failed), cause};
    return {format("%ld downloads ready, %ld failed", ready, failed), cause};
}

}  // namespace tolvane
