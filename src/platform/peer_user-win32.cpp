#include "platform/peer_user.h"

// clang-format off
#include <winsock2.h>
#include <ws2tcpip.h>
#include <windows.h>
#include <iphlpapi.h>
// clang-format on

#include <cstring>
#include <vector>

namespace tolvane::platform {

namespace {

class Handle {
public:
    explicit Handle(HANDLE h = nullptr) : h_(h) {}
    ~Handle() {
        if (h_) ::CloseHandle(h_);
    }
    Handle(const Handle&) = delete;
    Handle& operator=(const Handle&) = delete;
    HANDLE get() const { return h_; }
    HANDLE* out() { return &h_; }

private:
    HANDLE h_;
};

// States of a connection whose row still names the process that owns it.
bool hasOwner(DWORD state) { return state >= MIB_TCP_STATE_ESTAB && state <= MIB_TCP_STATE_LAST_ACK; }

// The whole TCP table of one address family with each row's owning process id.
bool ownerTable(ULONG family, std::vector<unsigned char>& table) {
    DWORD size = 0;
    for (int attempt = 0; attempt < 4; ++attempt) {
        const DWORD result = ::GetExtendedTcpTable(table.empty() ? nullptr : table.data(), &size, FALSE, family,
                                                   TCP_TABLE_OWNER_PID_ALL, 0);
        if (result == NO_ERROR) return true;
        if (result != ERROR_INSUFFICIENT_BUFFER) return false;
        table.resize(size + 16 * sizeof(MIB_TCP6ROW_OWNER_PID));  // room for connections made meanwhile
        size = static_cast<DWORD>(table.size());
    }
    return false;
}

// The process id owning the socket whose own address is `peer` and whose peer is `self`;
// 0 when there is none (or its owner is not known, as for a program outside Windows).
DWORD owningProcess(const sockaddr_storage& self, const sockaddr_storage& peer) {
    std::vector<unsigned char> buffer;
    if (self.ss_family == AF_INET) {
        if (!ownerTable(AF_INET, buffer)) return 0;
        const auto& s = reinterpret_cast<const sockaddr_in&>(self);
        const auto& p = reinterpret_cast<const sockaddr_in&>(peer);
        const auto* table = reinterpret_cast<const MIB_TCPTABLE_OWNER_PID*>(buffer.data());
        for (DWORD i = 0; i < table->dwNumEntries; ++i) {
            const auto& row = table->table[i];
            // Ports are in network order in the low 16 bits; the rest may be anything.
            if (row.dwLocalAddr == p.sin_addr.s_addr && static_cast<u_short>(row.dwLocalPort) == p.sin_port &&
                row.dwRemoteAddr == s.sin_addr.s_addr && static_cast<u_short>(row.dwRemotePort) == s.sin_port &&
                hasOwner(row.dwState)) {
                return row.dwOwningPid;
            }
        }
        return 0;
    }
    if (!ownerTable(AF_INET6, buffer)) return 0;
    const auto& s = reinterpret_cast<const sockaddr_in6&>(self);
    const auto& p = reinterpret_cast<const sockaddr_in6&>(peer);
    const auto* table = reinterpret_cast<const MIB_TCP6TABLE_OWNER_PID*>(buffer.data());
    for (DWORD i = 0; i < table->dwNumEntries; ++i) {
        const auto& row = table->table[i];
        if (std::memcmp(row.ucLocalAddr, &p.sin6_addr, 16) == 0 &&
            static_cast<u_short>(row.dwLocalPort) == p.sin6_port &&
            std::memcmp(row.ucRemoteAddr, &s.sin6_addr, 16) == 0 &&
            static_cast<u_short>(row.dwRemotePort) == s.sin6_port && hasOwner(row.dwState)) {
            return row.dwOwningPid;
        }
    }
    return 0;
}

// The user SID of a process's token; empty when the process or its token cannot be opened
// (another user's process usually cannot be, which is an answer too).
std::vector<unsigned char> tokenUser(HANDLE process) {
    Handle token;
    if (!::OpenProcessToken(process, TOKEN_QUERY, token.out())) return {};
    DWORD size = 0;
    ::GetTokenInformation(token.get(), TokenUser, nullptr, 0, &size);
    if (size == 0) return {};
    std::vector<unsigned char> info(size);
    if (!::GetTokenInformation(token.get(), TokenUser, info.data(), size, &size)) return {};
    return info;
}

PSID sidOf(std::vector<unsigned char>& info) { return reinterpret_cast<TOKEN_USER*>(info.data())->User.Sid; }

}  // namespace

PeerUser peerUserOf(std::uintptr_t connectedSocket) {
    const auto s = static_cast<SOCKET>(connectedSocket);
    sockaddr_storage local{};
    sockaddr_storage remote{};
    int localSize = sizeof local;
    int remoteSize = sizeof remote;
    if (::getsockname(s, reinterpret_cast<sockaddr*>(&local), &localSize) != 0 ||
        ::getpeername(s, reinterpret_cast<sockaddr*>(&remote), &remoteSize) != 0) {
        return PeerUser::unknown;
    }
    if ((local.ss_family != AF_INET && local.ss_family != AF_INET6) || remote.ss_family != local.ss_family) {
        return PeerUser::unknown;
    }
    const DWORD pid = owningProcess(local, remote);
    if (pid == 0) return PeerUser::unknown;
    if (pid == ::GetCurrentProcessId()) return PeerUser::same;
    Handle process(::OpenProcess(PROCESS_QUERY_LIMITED_INFORMATION, FALSE, pid));
    if (!process.get()) return PeerUser::unknown;
    auto theirs = tokenUser(process.get());
    auto ours = tokenUser(::GetCurrentProcess());
    if (theirs.empty() || ours.empty()) return PeerUser::unknown;
    return ::EqualSid(sidOf(theirs), sidOf(ours)) ? PeerUser::same : PeerUser::other;
}

}  // namespace tolvane::platform
