#include "platform/peer_user.h"

#include <linux/inet_diag.h>
#include <linux/netlink.h>
#include <linux/sock_diag.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cerrno>
#include <charconv>
#include <cstring>
#include <fstream>
#include <sstream>
#include <string>

#include "platform/peer_user-linux.h"

namespace tolvane::platform {

namespace peer_lookup {

namespace {

// States in which a socket is a full socket with its creator's uid. A time-wait remnant or
// a half-open request reports uid 0, which must not pass for root's own program.
bool ownsItsUid(unsigned state) {
    switch (state) {
    case TCP_ESTABLISHED:
    case TCP_FIN_WAIT1:
    case TCP_FIN_WAIT2:
    case TCP_CLOSE_WAIT:
    case TCP_LAST_ACK:
    case TCP_CLOSING:
        return true;
    default:
        return false;
    }
}

std::uint16_t portOf(const sockaddr_storage& a) {
    // Network byte order, as in the socket address.
    return a.ss_family == AF_INET ? reinterpret_cast<const sockaddr_in&>(a).sin_port
                                  : reinterpret_cast<const sockaddr_in6&>(a).sin6_port;
}

// The address as the kernel's 32-bit words, in memory order (what inet_diag and
// /proc/net/tcp* carry).
void wordsOf(const sockaddr_storage& a, std::uint32_t (&words)[4]) {
    std::memset(words, 0, sizeof words);
    if (a.ss_family == AF_INET) {
        std::memcpy(&words[0], &reinterpret_cast<const sockaddr_in&>(a).sin_addr, 4);
    } else {
        std::memcpy(words, &reinterpret_cast<const sockaddr_in6&>(a).sin6_addr, 16);
    }
}

class Fd {
public:
    explicit Fd(int fd) : fd_(fd) {}
    ~Fd() {
        if (fd_ >= 0) ::close(fd_);
    }
    Fd(const Fd&) = delete;
    Fd& operator=(const Fd&) = delete;
    int get() const { return fd_; }

private:
    int fd_;
};

bool parseHex(std::string_view text, std::uint32_t& value) {
    const auto [end, ec] = std::from_chars(text.data(), text.data() + text.size(), value, 16);
    return ec == std::errc() && end == text.data() + text.size();
}

// "0100007F:1F90" (IPv4) or 32 hex digits and a port (IPv6): each 32-bit word printed as a
// number, the port in host order.
bool parseProcEndpoint(std::string_view text, bool v6, std::uint32_t (&words)[4], std::uint16_t& port) {
    const auto colon = text.find(':');
    const std::size_t digits = v6 ? 32 : 8;
    if (colon != digits) return false;
    std::memset(words, 0, sizeof words);
    for (std::size_t i = 0; i < digits / 8; ++i) {
        if (!parseHex(text.substr(i * 8, 8), words[i])) return false;
    }
    std::uint32_t p = 0;
    if (!parseHex(text.substr(colon + 1), p) || p > 0xFFFF) return false;
    port = htons(static_cast<std::uint16_t>(p));
    return true;
}

}  // namespace

Owner bySockDiag(const sockaddr_storage& local, const sockaddr_storage& remote) {
    Fd nl(::socket(AF_NETLINK, SOCK_DGRAM | SOCK_CLOEXEC, NETLINK_SOCK_DIAG));
    if (nl.get() < 0) return {};

    struct {
        nlmsghdr header;
        inet_diag_req_v2 request;
    } message{};
    message.header.nlmsg_len = sizeof message;
    message.header.nlmsg_type = SOCK_DIAG_BY_FAMILY;
    message.header.nlmsg_flags = NLM_F_REQUEST;  // one socket, by its exact addresses
    message.header.nlmsg_seq = 1;
    auto& req = message.request;
    req.sdiag_family = static_cast<std::uint8_t>(local.ss_family);
    req.sdiag_protocol = IPPROTO_TCP;
    req.idiag_states = ~0u;
    req.id.idiag_sport = portOf(remote);
    req.id.idiag_dport = portOf(local);
    wordsOf(remote, req.id.idiag_src);
    wordsOf(local, req.id.idiag_dst);
    req.id.idiag_cookie[0] = INET_DIAG_NOCOOKIE;
    req.id.idiag_cookie[1] = INET_DIAG_NOCOOKIE;

    sockaddr_nl kernel{};
    kernel.nl_family = AF_NETLINK;
    if (::sendto(nl.get(), &message, sizeof message, 0, reinterpret_cast<sockaddr*>(&kernel), sizeof kernel) < 0) {
        return {};
    }
    // The kernel answers within sendto; nothing here waits for another program.
    alignas(nlmsghdr) char buffer[8192];
    const ssize_t n = ::recv(nl.get(), buffer, sizeof buffer, MSG_DONTWAIT);
    if (n <= 0) return {};
    const auto* reply = reinterpret_cast<const nlmsghdr*>(buffer);
    if (static_cast<std::size_t>(n) < sizeof(nlmsghdr) || reply->nlmsg_len < sizeof(nlmsghdr) ||
        reply->nlmsg_len > static_cast<std::size_t>(n)) {
        return {};
    }
    if (reply->nlmsg_type == NLMSG_ERROR) {
        const auto* error = reinterpret_cast<const nlmsgerr*>(buffer + NLMSG_HDRLEN);
        if (reply->nlmsg_len >= NLMSG_LENGTH(sizeof(nlmsgerr)) && error->error == -ENOENT) {
            return {Owner::Result::absent};
        }
        return {};  // no TCP diagnostics module, or refused: the table under /proc decides
    }
    if (reply->nlmsg_type != SOCK_DIAG_BY_FAMILY || reply->nlmsg_len < NLMSG_LENGTH(sizeof(inet_diag_msg))) return {};
    const auto* found = reinterpret_cast<const inet_diag_msg*>(buffer + NLMSG_HDRLEN);
    // The lookup falls back on a listening socket of the peer's address; only the
    // connection itself counts.
    const bool same = found->idiag_family == local.ss_family && found->id.idiag_sport == req.id.idiag_sport &&
                      found->id.idiag_dport == req.id.idiag_dport &&
                      std::memcmp(found->id.idiag_src, req.id.idiag_src, sizeof req.id.idiag_src) == 0 &&
                      std::memcmp(found->id.idiag_dst, req.id.idiag_dst, sizeof req.id.idiag_dst) == 0;
    // A socket its program has closed has no inode and reports uid 0, whoever made it.
    if (!same || !ownsItsUid(found->idiag_state) || found->idiag_inode == 0) return {Owner::Result::absent};
    return {Owner::Result::found, found->idiag_uid};
}

Owner fromProcTable(std::string_view table, const sockaddr_storage& local, const sockaddr_storage& remote) {
    const bool v6 = local.ss_family == AF_INET6;
    std::uint32_t wantLocal[4];
    std::uint32_t wantRemote[4];
    wordsOf(remote, wantLocal);  // the peer's own address is our remote one
    wordsOf(local, wantRemote);
    const std::uint16_t wantLocalPort = portOf(remote);
    const std::uint16_t wantRemotePort = portOf(local);

    std::istringstream lines{std::string(table)};
    std::string line;
    std::getline(lines, line);  // column titles
    while (std::getline(lines, line)) {
        // sl local_address rem_address st tx_queue:rx_queue tr:tm->when retrnsmt uid timeout inode
        std::istringstream fields(line);
        std::string slot, localText, remoteText, stateText, queues, timer, retransmits, uidText, timeout, inode;
        if (!(fields >> slot >> localText >> remoteText >> stateText >> queues >> timer >> retransmits >> uidText >>
              timeout >> inode)) {
            continue;
        }
        std::uint32_t words[4];
        std::uint16_t port = 0;
        if (!parseProcEndpoint(localText, v6, words, port) || port != wantLocalPort ||
            std::memcmp(words, wantLocal, sizeof words) != 0) {
            continue;
        }
        if (!parseProcEndpoint(remoteText, v6, words, port) || port != wantRemotePort ||
            std::memcmp(words, wantRemote, sizeof words) != 0) {
            continue;
        }
        std::uint32_t state = 0;
        if (!parseHex(stateText, state) || !ownsItsUid(state) || inode == "0") continue;
        std::uint32_t uid = 0;
        const auto [end, ec] = std::from_chars(uidText.data(), uidText.data() + uidText.size(), uid);
        if (ec != std::errc() || end != uidText.data() + uidText.size()) continue;
        return {Owner::Result::found, uid};
    }
    return {Owner::Result::absent};
}

}  // namespace peer_lookup

PeerUser peerUserOf(std::uintptr_t connectedSocket) {
    const int fd = static_cast<int>(connectedSocket);
    sockaddr_storage local{};
    sockaddr_storage remote{};
    socklen_t localSize = sizeof local;
    socklen_t remoteSize = sizeof remote;
    if (::getsockname(fd, reinterpret_cast<sockaddr*>(&local), &localSize) != 0 ||
        ::getpeername(fd, reinterpret_cast<sockaddr*>(&remote), &remoteSize) != 0) {
        return PeerUser::unknown;
    }
    if ((local.ss_family != AF_INET && local.ss_family != AF_INET6) || remote.ss_family != local.ss_family) {
        return PeerUser::unknown;
    }
    auto owner = peer_lookup::bySockDiag(local, remote);
    if (owner.result == peer_lookup::Owner::Result::unusable) {
        std::ifstream file(local.ss_family == AF_INET ? "/proc/net/tcp" : "/proc/net/tcp6");
        std::ostringstream text;
        text << file.rdbuf();
        owner = file.is_open() ? peer_lookup::fromProcTable(text.str(), local, remote) : peer_lookup::Owner{};
    }
    if (owner.result != peer_lookup::Owner::Result::found) return PeerUser::unknown;
    return owner.uid == ::geteuid() ? PeerUser::same : PeerUser::other;
}

}  // namespace tolvane::platform
