/*
 * Does the datagram work on IPv4 UDP sockets held in CoreUdpSocket records. core_udp_step and
 * core_udp_recv wait first and then read through receive_one, while core_udp_send_batch sends
 * without waiting. Failed sends and reads go through core_udp_map_errno, so a transient condition
 * looks the same to the caller whichever call met it. A record begins in core_udp_adopt and ends
 * in core_udp_close, and addresses and ports stay in network byte order throughout.
 */
#include "core/udp.h"

#include <arpa/inet.h>
#include <algorithm>
#include <cerrno>
#include <cstdlib>
#include <ctime>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include "core/clock.h"
#include "core/log.h"

namespace {

// Receives one datagram of at most `capacity` bytes without blocking: the
// socket may have been reported readable for a datagram the kernel then
// discards (bad checksum), and a reader must not hang on it.
CoreResult receive_one(int fd, void *buffer, uint64_t capacity, CoreUdpAddr *from, uint64_t *received)
{
    sockaddr_in peer = {};
    iovec io = {buffer, static_cast<size_t>(capacity)};
    msghdr message = {};
    message.msg_name = &peer;
    message.msg_namelen = sizeof(peer);
    message.msg_iov = &io;
    message.msg_iovlen = 1;
    ssize_t n = recvmsg(fd, &message, MSG_DONTWAIT);
    if (n < 0) return core_udp_map_errno(errno);
    if (message.msg_flags & MSG_TRUNC) {
        // Linux hands over the first `capacity` bytes and discards the rest
        // without an error; the datagram is gone either way, so drop it all.
        core_log(CORE_LOG_DEBUG, "udp", "dropped a datagram longer than %llu bytes",
                 static_cast<unsigned long long>(capacity));
        return CORE_NO_DATA;
    }
    if (from != nullptr) {
        // recvmsg writes back the length of the address it stored, so a short or non-IPv4 one
        // gives address 0 and port 0 rather than leftovers.
        bool ipv4 = message.msg_namelen >= sizeof(peer) && peer.sin_family == AF_INET;
        from->address = ipv4 ? peer.sin_addr.s_addr : 0;
        from->port = ipv4 ? peer.sin_port : 0;
    }
    *received = static_cast<uint64_t>(n);
    return CORE_OK;
}

}  // namespace

// Host and refusal errors can belong to a datagram sent earlier and merely surface on this call,
// so they say nothing final about the socket.
CoreResult core_udp_map_errno(int error)
{
    switch (error) {
    case EAGAIN:
#if EWOULDBLOCK != EAGAIN
    case EWOULDBLOCK:
#endif
    case EINTR:
    case ENOBUFS:
    case EHOSTDOWN:
    case EHOSTUNREACH:
    case ECONNREFUSED:
        return CORE_NO_DATA;
    default:
        return CORE_ERR;
    }
}

// Tries the send before the receive, after a single wait that covers both. recv->length is
// capacity on entry and byte count on return, so the caller must set it again before each step;
// left at 0, the step would not watch for incoming data.
CoreResult core_udp_step(CoreUdpSocket *socket, CoreUdpPacket *send, CoreUdpPacket *recv, int64_t timeout_ns)
{
    if (socket == nullptr) return CORE_ERR_INVALID;
    uint64_t remaining = 0;
    if (send != nullptr) {
        // Checked before the subtraction, which is unsigned: offset 10 with length 8 would give a
        // remainder near 2^64.
        if (send->offset > send->length) return CORE_ERR_INVALID;
        remaining = send->length - send->offset;
    }
    uint64_t capacity = 0;
    if (recv != nullptr) {
        capacity = recv->length;
        recv->length = 0;
    }

    short events = 0;
    if (remaining > 0) events |= POLLOUT;
    if (capacity > 0) events |= POLLIN;
    if (events == 0) return CORE_ERR_INVALID;
    // poll() skips negative descriptors and would simply time out.
    if (socket->fd < 0) return CORE_ERR;

    pollfd watch = {socket->fd, events, 0};
    timespec wait = {};
    if (timeout_ns >= 0) {
        // ppoll wants whole seconds and a rest below one second: 1500000000 ns becomes 1 s and
        // 500000000 ns.
        wait.tv_sec = static_cast<time_t>(timeout_ns / 1000000000);
        wait.tv_nsec = static_cast<long>(timeout_ns % 1000000000);
    }
    int ready = ppoll(&watch, 1, timeout_ns < 0 ? nullptr : &wait, nullptr);
    if (ready < 0) return errno == EINTR ? CORE_NO_DATA : CORE_ERR;
    if (watch.revents & POLLNVAL) return CORE_ERR;

    // An error condition is offered to the call that reports it, so a pending
    // socket error reaches the mapping rather than spinning the caller.
    const short wake = POLLERR | POLLHUP;
    // Stands when the wait ran out: revents is then 0 and both branches below are skipped.
    CoreResult result = CORE_NO_DATA;
    if ((events & POLLOUT) && (watch.revents & (POLLOUT | wake))) {
        sockaddr_in to = {};
        to.sin_family = AF_INET;
        to.sin_addr.s_addr = send->address;
        to.sin_port = send->port;
        ssize_t sent = sendto(socket->fd, send->data + send->offset, static_cast<size_t>(remaining),
                              MSG_DONTWAIT | MSG_NOSIGNAL, reinterpret_cast<sockaddr *>(&to), sizeof(to));
        // Returns before the receive, with send->offset unmoved, so the next step offers the same
        // bytes again.
        if (sent < 0) return core_udp_map_errno(errno);
        send->offset += static_cast<uint64_t>(sent);
        send->time = core_clock_mono_ms();
        result = CORE_OK;
    }
    if ((events & POLLIN) && (watch.revents & (POLLIN | wake))) {
        CoreUdpAddr from = {};
        uint64_t received = 0;
        CoreResult r = receive_one(socket->fd, recv->data, capacity, &from, &received);
        if (r != CORE_OK) return r;
        recv->address = from.address;
        recv->port = from.port;
        recv->length = received;
        recv->time = core_clock_mono_ms();
        // An empty datagram also ends here, with length 0 and the sender filled in; core_udp_recv
        // answers CORE_NO_DATA for one.
        return CORE_OK;
    }
    return result;
}

// Works in rounds of at most CORE_UDP_SEND_BATCH: 150 datagrams go out as 64, 64 and 22 when the
// kernel takes each round whole. *sent doubles as the loop position, so it is up to date whenever
// the loop is left, and a count of 0 gives CORE_OK without a kernel call.
CoreResult core_udp_send_batch(CoreUdpSocket *socket, const CoreUdpDatagram *datagrams, uint64_t count,
                               uint64_t *sent)
{
    if (sent != nullptr) *sent = 0;
    if (socket == nullptr || sent == nullptr || (datagrams == nullptr && count > 0)) return CORE_ERR_INVALID;
    if (socket->fd < 0) return CORE_ERR;
    mmsghdr messages[CORE_UDP_SEND_BATCH];
    iovec vectors[CORE_UDP_SEND_BATCH];
    sockaddr_in targets[CORE_UDP_SEND_BATCH];
    while (*sent < count) {
        const uint64_t first = *sent;
        const unsigned m = static_cast<unsigned>(std::min<uint64_t>(count - first, CORE_UDP_SEND_BATCH));
        for (unsigned i = 0; i < m; ++i) {
            const CoreUdpDatagram &d = datagrams[first + i];
            targets[i] = {};
            targets[i].sin_family = AF_INET;
            targets[i].sin_addr.s_addr = d.to.address;
            targets[i].sin_port = d.to.port;
            vectors[i] = {const_cast<void *>(d.data), static_cast<size_t>(d.length)};
            messages[i] = {};
            messages[i].msg_hdr.msg_name = &targets[i];
            messages[i].msg_hdr.msg_namelen = sizeof(targets[i]);
            messages[i].msg_hdr.msg_iov = &vectors[i];
            messages[i].msg_hdr.msg_iovlen = 1;
        }
        // The kernel stops at the first datagram it cannot take and says
        // how many went before it; that one's error comes with the next
        // call, which starts with it.
        const int n = sendmmsg(socket->fd, messages, m, MSG_DONTWAIT | MSG_NOSIGNAL);
        if (n < 0) {
            if (errno == EINTR) continue;
            return core_udp_map_errno(errno);
        }
        // Without progress the loop would never end, so the rest goes back to the caller.
        if (n == 0) return CORE_NO_DATA;
        *sent += static_cast<uint64_t>(n);
    }
    return CORE_OK;
}

CoreResult core_udp_recv(CoreUdpSocket *socket, CoreUdpAddr *from, void *buffer, uint64_t *length)
{
    if (socket == nullptr || length == nullptr || (buffer == nullptr && *length > 0)) return CORE_ERR_INVALID;
    uint64_t capacity = *length;
    *length = 0;
    if (socket->fd < 0) return CORE_ERR;

    // poll reports POLLERR and POLLHUP unasked, so a pending socket error also ends the wait and
    // comes out of receive_one as a mapped errno.
    pollfd watch = {socket->fd, POLLIN, 0};
    int ready = poll(&watch, 1, CORE_UDP_RECV_TIMEOUT_MS);
    if (ready < 0) return errno == EINTR ? CORE_NO_DATA : CORE_ERR;
    if (watch.revents & POLLNVAL) return CORE_ERR;
    if (ready == 0) return CORE_NO_DATA;

    uint64_t received = 0;
    CoreResult r = receive_one(socket->fd, buffer, capacity, from, &received);
    if (r != CORE_OK) return r;
    // *from may already hold the sender here; only *length and the result tell that there is
    // nothing to read.
    if (received == 0) return CORE_NO_DATA;
    *length = received;
    return CORE_OK;
}

CoreResult core_udp_mark_dscp(CoreUdpSocket *socket)
{
    if (socket == nullptr || socket->fd < 0) return CORE_ERR;
    int tos = CORE_UDP_TOS_DSCP47;
    if (setsockopt(socket->fd, IPPROTO_IP, IP_TOS, &tos, sizeof(tos)) != 0) {
        core_log(CORE_LOG_INFO, "udp", "IP_TOS 0x%02X refused (errno %d); sending unmarked", tos, errno);
        return CORE_ERR;
    }
    // Recorded only once the kernel has accepted the mark, so a refusal leaves tos as it was.
    socket->tos = CORE_UDP_TOS_DSCP47;
    return CORE_OK;
}

// calloc leaves tos at 0, meaning unmarked, and pairs with the free in core_udp_close. After a
// null return the caller must not close fd again.
CoreUdpSocket *core_udp_adopt(int fd)
{
    if (fd < 0) return nullptr;
    auto *socket = static_cast<CoreUdpSocket *>(calloc(1, sizeof(CoreUdpSocket)));
    if (socket == nullptr) {
        close(fd);
        return nullptr;
    }
    socket->fd = fd;
    return socket;
}

void core_udp_close(CoreUdpSocket **socket)
{
    if (socket == nullptr || *socket == nullptr) return;
    if ((*socket)->fd >= 0) close((*socket)->fd);
    free(*socket);
    *socket = nullptr;
}
