#pragma once

// The two lookups behind peerUserOf on Linux, apart so tests can reach each one.

#include <sys/socket.h>

#include <cstdint>
#include <optional>
#include <string_view>

namespace tolvane::platform::peer_lookup {

// What a lookup found out about the socket at the other end.
struct Owner {
    enum class Result {
        found,     // `uid` holds the owner
        absent,    // the kernel has no such connected socket (gone, or only a time-wait remnant)
        unusable,  // this way of asking does not work here: try the next one
    };
    Result result = Result::unusable;
    std::uint32_t uid = 0;
};

// `local` and `remote` are the connection as this side sees it (getsockname, getpeername);
// the socket looked for is the one whose own address is `remote` and whose peer is `local`.
Owner bySockDiag(const sockaddr_storage& local, const sockaddr_storage& remote);

// The same from a text in the form of /proc/net/tcp (IPv4) or /proc/net/tcp6 (IPv6).
Owner fromProcTable(std::string_view table, const sockaddr_storage& local, const sockaddr_storage& remote);

}  // namespace tolvane::platform::peer_lookup
