#pragma once

#include <cstdint>
#include <string>

#include "common/strings.h"
#include "platform/environment.h"

namespace tolvane::platform {

// Who runs the program at the other end of a local TCP connection, compared with this
// process's user. Loopback is shared by every user signed in to the machine (fast user
// switching, remote sessions) and by every program, so an address alone says nothing
// about who is asking.
enum class PeerUser {
    same,     // the peer's socket belongs to a program of this process's user
    other,    // it belongs to another user's program
    unknown,  // it could not be found or its owner not read: to be treated like `other`
};

// Looks up the owner of the socket at the other end of `connectedSocket` (a native handle
// of a connected TCP socket, IPv4 or IPv6), by the connection's two addresses. Linux: the
// kernel's socket table through sock_diag, /proc/net/tcp* when that is unavailable, then
// the socket's owner uid against the effective uid. Windows: the TCP table's owning
// process id, then that process's token user against this process's. One local lookup,
// no waiting on anything but the kernel.
PeerUser peerUserOf(std::uintptr_t connectedSocket);

// The development switch BRIDGE_DEV_TRUST_LOOPBACK=1: every program that reaches the port
// counts as this user's, for test harnesses whose clients the OS cannot place (Linux
// programs talking to the Windows program under Wine, whose TCP table names no owner for
// them, nor for a listening or accepted socket). Only the environment of the user who
// starts the bridge can set it.
inline bool loopbackTrustedForDevelopment() { return trimSpace(getEnv("BRIDGE_DEV_TRUST_LOOPBACK")) == "1"; }

}  // namespace tolvane::platform
