// A point-to-point IP link with a fixed delay each way, for benchmarks on a kernel without the
// netem scheduler: a TUN device here and one in another network namespace, and every packet
// that one of them sends comes out of the other `delay` later, in order. Unlike a TCP relay
// (bench/delay-link.cpp) the two ends' TCP talk to each other across it, so a connection's
// handshake, its slow start and its windows all feel the round trip, as over a real line.
//
//   tolvane-tun-link <netns> <device-here> <device-there> <one-way-delay-ms>
//
// <netns> is a name made by `ip netns add`. Prints "ready" once both devices exist; the caller
// then gives them addresses and brings them up. The devices go when the program ends.
//
// Packets move with the kernel's segmentation offload (a virtio-net header on each), so a
// 64 KiB TCP burst crosses as one read and one write while TCP on both ends still counts it in
// segments of the devices' MTU (1500). Each direction holds at most kMaxQueuedBytes; beyond
// that a packet is dropped, as a router's full queue would; short of it, none is.
#include <fcntl.h>
#include <linux/if_tun.h>
#include <net/if.h>
#include <poll.h>
#include <sched.h>
#include <sys/ioctl.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <ctime>
#include <deque>
#include <string>
#include <vector>

using Clock = std::chrono::steady_clock;

namespace {

constexpr std::size_t kMaxQueuedBytes = std::size_t(128) << 20;
// The packets a device may hold before this program reads them (the kernel's default is 500). The
// program shares the cores with both ends of every transfer, and when it waits for one its
// devices dropped a few of 64 connections' bursts, which the line being modelled does not do;
// then a connection whose last segments were lost waited for TCP's 200 ms retransmit timer.
constexpr int kDeviceQueue = 10000;
// A segmentation-offload packet (64 KiB of payload with its headers) and its virtio-net header.
constexpr std::size_t kMaxPacket = 65536 + 256;
// Packets read from one device before the other direction gets its turn.
constexpr int kReadBurst = 64;

[[noreturn]] void fail(const std::string& what) {
    std::fprintf(stderr, "tolvane-tun-link: %s: %s\n", what.c_str(), std::strerror(errno));
    std::exit(1);
}

int openTun(const std::string& name) {
    const int fd = open("/dev/net/tun", O_RDWR | O_NONBLOCK | O_CLOEXEC);
    if (fd < 0) fail("cannot open /dev/net/tun");
    ifreq ifr{};
    ifr.ifr_flags = IFF_TUN | IFF_NO_PI | IFF_VNET_HDR;
    if (name.size() >= IFNAMSIZ) {
        errno = ENAMETOOLONG;
        fail("device name " + name);
    }
    std::memcpy(ifr.ifr_name, name.c_str(), name.size());
    if (ioctl(fd, TUNSETIFF, &ifr) < 0) fail("cannot make device " + name);
    // Both devices take the same offloads, so a packet's header means the same on either side.
    if (ioctl(fd, TUNSETOFFLOAD, TUN_F_CSUM | TUN_F_TSO4 | TUN_F_TSO6) < 0) fail("cannot set offloads on " + name);
    // The device is in the namespace the program is in now, and so is this socket.
    const int control = socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0);
    if (control < 0) fail("cannot open a control socket");
    ifr.ifr_qlen = kDeviceQueue;
    if (ioctl(control, SIOCSIFTXQLEN, &ifr) < 0) fail("cannot set the queue length of " + name);
    close(control);
    return fd;
}

struct Packet {
    Clock::time_point due;
    std::vector<char> bytes;
};

struct Direction {
    int from = -1;
    int to = -1;
    std::deque<Packet> queue;
    std::size_t queued = 0;
};

}  // namespace

int main(int argc, char** argv) {
    if (argc != 5) {
        std::fprintf(stderr, "usage: tolvane-tun-link <netns> <device-here> <device-there> <one-way-delay-ms>\n");
        return 2;
    }
    char* end = nullptr;
    const long ms = std::strtol(argv[4], &end, 10);
    if (!*argv[4] || *end || ms < 0 || ms > 10000) {
        std::fprintf(stderr, "tolvane-tun-link: the delay must be 0-10000 ms\n");
        return 2;
    }
    const auto delay = std::chrono::milliseconds(ms);

    const int here = openTun(argv[2]);
    const int self = open("/proc/self/ns/net", O_RDONLY | O_CLOEXEC);
    if (self < 0) fail("cannot open this network namespace");
    const std::string path = std::string("/run/netns/") + argv[1];
    const int other = open(path.c_str(), O_RDONLY | O_CLOEXEC);
    if (other < 0) fail("cannot open " + path);
    // A TUN device belongs to the namespace its file was opened in, whichever the program is in later.
    if (setns(other, CLONE_NEWNET) < 0) fail("cannot enter " + path);
    const int there = openTun(argv[3]);
    if (setns(self, CLONE_NEWNET) < 0) fail("cannot return to this network namespace");
    close(other);
    close(self);
    std::printf("ready\n");
    std::fflush(stdout);

    Direction dirs[2];
    dirs[0].from = here, dirs[0].to = there;
    dirs[1].from = there, dirs[1].to = here;
    std::vector<char> scratch(kMaxPacket);
    bool writeFailed = false;
    for (;;) {
        // Sleep until a device has a packet or the earliest queued one is due.
        timespec wait{};
        timespec* timeout = nullptr;
        const auto now = Clock::now();
        Clock::duration soonest = Clock::duration::max();
        for (const Direction& d : dirs) {
            if (!d.queue.empty()) soonest = std::min(soonest, d.queue.front().due - now);
        }
        if (soonest != Clock::duration::max()) {
            const auto ns = std::max<std::int64_t>(0, std::chrono::duration_cast<std::chrono::nanoseconds>(soonest).count());
            wait.tv_sec = static_cast<time_t>(ns / 1000000000);
            wait.tv_nsec = static_cast<long>(ns % 1000000000);
            timeout = &wait;
        }
        pollfd polls[2] = {{here, POLLIN, 0}, {there, POLLIN, 0}};
        if (ppoll(polls, 2, timeout, nullptr) < 0 && errno != EINTR) fail("poll");
        for (int i = 0; i < 2; ++i) {
            if (polls[i].revents & (POLLERR | POLLHUP | POLLNVAL)) {
                errno = EIO;
                fail("a device went away");
            }
            if (!(polls[i].revents & POLLIN)) continue;
            Direction& d = dirs[i];
            const auto arrived = Clock::now();
            for (int k = 0; k < kReadBurst; ++k) {
                const ssize_t n = read(d.from, scratch.data(), scratch.size());
                if (n < 0 && (errno == EAGAIN || errno == EINTR)) break;
                if (n < 0) fail("cannot read a packet");
                if (n == 0) break;
                const auto size = static_cast<std::size_t>(n);
                if (d.queued + size > kMaxQueuedBytes) continue;
                d.queue.push_back({arrived + delay, std::vector<char>(scratch.data(), scratch.data() + size)});
                d.queued += size;
            }
        }
        const auto due = Clock::now();
        for (Direction& d : dirs) {
            while (!d.queue.empty() && d.queue.front().due <= due) {
                const std::vector<char>& bytes = d.queue.front().bytes;
                // A packet the other side's stack refuses is lost, as on a line; TCP sends it again.
                if (write(d.to, bytes.data(), bytes.size()) < 0 && !writeFailed) {
                    writeFailed = true;
                    std::fprintf(stderr, "tolvane-tun-link: a packet was refused (%s); later ones are not reported\n",
                                 std::strerror(errno));
                }
                d.queued -= bytes.size();
                d.queue.pop_front();
            }
        }
    }
}
