#pragma once

// Linux only: a client of another OS user, for the tests of who may drive the bridge. Needs
// root, which may take any uid; the tests skip without it.

#include <arpa/inet.h>
#include <fcntl.h>
#include <grp.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstring>
#include <string_view>

namespace tolvane::test {

// The uid and gid of "nobody", which no test process runs as.
constexpr uid_t kOtherUid = 65534;
constexpr gid_t kOtherGid = 65534;

inline bool canActAsAnotherUser() { return ::geteuid() == 0; }

// A process forked under kOtherUid that connects to 127.0.0.1:`port`, sends `request`, and
// reads until the connection ends. The child uses system calls only (it is a fork of a
// process with threads). `received()` waits for it: the number of bytes it got (capped at
// 100), or -1 when it could not connect or become the other user.
class OtherUserClient {
public:
    OtherUserClient(int port, std::string_view request, bool holdUntilReleased = false) {
        int pipeFds[2] = {-1, -1};
        if (::pipe2(pipeFds, O_CLOEXEC) != 0) return;
        pid_ = ::fork();
        if (pid_ == 0) {
            ::close(pipeFds[1]);
            if (::setgroups(0, nullptr) != 0 || ::setgid(kOtherGid) != 0 || ::setuid(kOtherUid) != 0) ::_exit(255);
            const int fd = ::socket(AF_INET, SOCK_STREAM, 0);
            sockaddr_in to{};
            to.sin_family = AF_INET;
            to.sin_port = htons(static_cast<unsigned short>(port));
            to.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
            if (fd < 0 || ::connect(fd, reinterpret_cast<sockaddr*>(&to), sizeof to) != 0) ::_exit(255);
            if (holdUntilReleased) {
                char c;
                (void)!::read(pipeFds[0], &c, 1);  // until the parent closes its end
            }
            timeval tv{5, 0};
            ::setsockopt(fd, SOL_SOCKET, SO_RCVTIMEO, &tv, sizeof tv);
            if (!request.empty()) (void)!::send(fd, request.data(), request.size(), MSG_NOSIGNAL);
            int total = 0;
            char buffer[512];
            for (;;) {
                const ssize_t n = ::recv(fd, buffer, sizeof buffer, 0);
                if (n <= 0) break;
                total += static_cast<int>(n);
                if (total >= 100) break;
            }
            ::_exit(total >= 100 ? 100 : total);
        }
        ::close(pipeFds[0]);
        release_ = pipeFds[1];
        if (pid_ < 0) release();
    }
    ~OtherUserClient() { received(); }
    OtherUserClient(const OtherUserClient&) = delete;
    OtherUserClient& operator=(const OtherUserClient&) = delete;

    // Lets a held child go on to send and read.
    void release() {
        if (release_ >= 0) ::close(release_);
        release_ = -1;
    }
    int received() {
        release();
        if (pid_ > 0) {
            int status = 0;
            if (::waitpid(pid_, &status, 0) == pid_) result_ = WIFEXITED(status) ? WEXITSTATUS(status) : 255;
            pid_ = -1;
        }
        return result_ == 255 ? -1 : result_;
    }

private:
    pid_t pid_ = -1;
    int release_ = -1;
    int result_ = 255;
};

}  // namespace tolvane::test
