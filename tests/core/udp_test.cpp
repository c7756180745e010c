/*
 * Exercises the UDP socket layer over real loopback sockets: adopting a descriptor, sending and
 * receiving with the step function, the simpler receive call, marking and closing. The fixture
 * opens two sockets per test, a as the sender and b as the receiver. Packet lengths work both
 * ways: on entry a receive length is the buffer's capacity, on return it is the number of bytes
 * received, so it has to be set again before each receive. Addresses and ports stay in network
 * byte order throughout, and step time-outs are in nanoseconds.
 */
#include <gtest/gtest.h>

#include <arpa/inet.h>
#include <atomic>
#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <fcntl.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <thread>
#include <unistd.h>

#include "core/clock.h"
#include "core/udp.h"

namespace {

// A non-blocking socket bound to 127.0.0.1 on a free port, in a record the
// way its owners make it.
CoreUdpSocket *open_loopback(uint16_t *port_out)
{
    int fd = socket(AF_INET, SOCK_DGRAM | SOCK_NONBLOCK, 0);
    if (fd < 0) return nullptr;
    // The port is left at 0 so that the kernel picks a free one; getsockname then reads back
    // which.
    sockaddr_in a = {};
    a.sin_family = AF_INET;
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    socklen_t len = sizeof(a);
    if (bind(fd, reinterpret_cast<sockaddr *>(&a), sizeof(a)) != 0 ||
        getsockname(fd, reinterpret_cast<sockaddr *>(&a), &len) != 0) {
        close(fd);
        return nullptr;
    }
    // From here the record owns the descriptor, and core_udp_close closes it.
    CoreUdpSocket *s = core_udp_adopt(fd);
    if (s != nullptr) *port_out = a.sin_port;
    return s;
}

// Holds a packet header and its data bytes in one zeroed allocation, so offset and time start at 0
// unless a test sets them. The capacity is not copied into the packet; each test sets length
// itself.
struct PacketBuffer {
    explicit PacketBuffer(size_t capacity)
        : packet(static_cast<CoreUdpPacket *>(calloc(1, sizeof(CoreUdpPacket) + capacity))), capacity(capacity)
    {
    }
    ~PacketBuffer() { free(packet); }
    CoreUdpPacket *operator->() { return packet; }
    CoreUdpPacket *packet;
    size_t capacity;
};

class Udp : public ::testing::Test {
protected:
    void SetUp() override
    {
        a_ = open_loopback(&port_a_);
        b_ = open_loopback(&port_b_);
        ASSERT_NE(a_, nullptr);
        ASSERT_NE(b_, nullptr);
    }
    void TearDown() override
    {
        // Also runs when SetUp failed or a test closed a socket already; closing a null record
        // does nothing.
        core_udp_close(&a_);
        core_udp_close(&b_);
    }

    // Sends `n` bytes of `fill` from a to b with the step function.
    void send_to_b(size_t n, uint8_t fill)
    {
        PacketBuffer out(n);
        out->address = htonl(INADDR_LOOPBACK);
        out->port = port_b_;
        out->length = n;
        memset(out->data, fill, n);
        // A failed ASSERT here leaves only this helper, and the calling test carries on.
        ASSERT_EQ(core_udp_step(a_, out.packet, nullptr, 1000000000), CORE_OK);
        ASSERT_EQ(out->offset, n);
    }

    CoreUdpSocket *a_ = nullptr;
    CoreUdpSocket *b_ = nullptr;
    uint16_t port_a_ = 0;
    uint16_t port_b_ = 0;
};

TEST(UdpErrno, TransientErrorsAreNoDataOthersAreFailures)
{
    // Passing conditions, such as a full queue or an unreachable host, map to no data so that a
    // caller can try again; a bad descriptor or argument is an error. An errno of 0 counts as an
    // error too, not as success.
    const struct {
        int error;
        CoreResult result;
    } cases[] = {
        {EAGAIN, CORE_NO_DATA},      {EWOULDBLOCK, CORE_NO_DATA}, {EINTR, CORE_NO_DATA},
        {ENOBUFS, CORE_NO_DATA},     {EHOSTDOWN, CORE_NO_DATA},   {EHOSTUNREACH, CORE_NO_DATA},
        {ECONNREFUSED, CORE_NO_DATA}, {EBADF, CORE_ERR},           {ENOTSOCK, CORE_ERR},
        {EMSGSIZE, CORE_ERR},        {EINVAL, CORE_ERR},          {EACCES, CORE_ERR},
        {0, CORE_ERR},
    };
    for (const auto &c : cases) EXPECT_EQ(core_udp_map_errno(c.error), c.result) << strerror(c.error);
}

TEST(UdpAdopt, WrapsAnOpenSocketUnmarkedAndRefusesNone)
{
    const int fd = socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0);
    ASSERT_GE(fd, 0);
    CoreUdpSocket *s = core_udp_adopt(fd);
    ASSERT_NE(s, nullptr);
    EXPECT_EQ(s->fd, fd);
    EXPECT_EQ(s->tos, 0) << "a new record must not claim a DSCP marking it never set";
    core_udp_close(&s);
    // F_GETFD fails on a closed descriptor, which shows that closing the record closed the socket.
    EXPECT_EQ(fcntl(fd, F_GETFD), -1) << "the record owns the socket it adopted";

    EXPECT_EQ(core_udp_adopt(-1), nullptr) << "a failed socket() must not become a record";
}

TEST_F(Udp, NothingToDoIsInvalid)
{
    PacketBuffer send(16), recv(16);
    send->length = 16;
    send->offset = 16;
    EXPECT_EQ(core_udp_step(a_, nullptr, nullptr, 0), CORE_ERR_INVALID) << "both packets NULL";
    EXPECT_EQ(core_udp_step(a_, send.packet, nullptr, 0), CORE_ERR_INVALID) << "everything already sent";
    // One past the end: an unsigned length minus offset would wrap to a huge count instead of
    // going negative.
    send->offset = 17;
    EXPECT_EQ(core_udp_step(a_, send.packet, nullptr, 0), CORE_ERR_INVALID) << "offset past the length";
    recv->length = 0;
    EXPECT_EQ(core_udp_step(a_, nullptr, recv.packet, 0), CORE_ERR_INVALID) << "receive buffer of no capacity";
    EXPECT_EQ(core_udp_step(nullptr, nullptr, recv.packet, 0), CORE_ERR_INVALID) << "no socket";
}

TEST_F(Udp, StepSendsTheRestAndReceivesWithTheSender)
{
    PacketBuffer out(100);
    out->address = htonl(INADDR_LOOPBACK);
    out->port = port_b_;
    out->length = 100;
    out->offset = 40;  // the first 40 bytes count as sent already
    for (int i = 0; i < 100; ++i) out->data[i] = static_cast<uint8_t>(i);
    uint64_t before = core_clock_mono_ms();
    // A negative time-out sets no limit on the wait.
    ASSERT_EQ(core_udp_step(a_, out.packet, nullptr, -1), CORE_OK);
    EXPECT_EQ(out->offset, 100u);
    EXPECT_GE(out->time, before);

    PacketBuffer in(200);
    in->length = 200;
    ASSERT_EQ(core_udp_step(b_, nullptr, in.packet, 1000000000), CORE_OK);
    // Only bytes 40 to 99 go out, so 60 arrive and the first one holds 40.
    ASSERT_EQ(in->length, 60u);
    for (int i = 0; i < 60; ++i) ASSERT_EQ(in->data[i], 40 + i);
    EXPECT_EQ(in->address, htonl(INADDR_LOOPBACK));
    EXPECT_EQ(in->port, port_a_);
    EXPECT_GE(in->time, before);
}

TEST_F(Udp, StepTimesOutWithNoDataAndZeroLength)
{
    PacketBuffer in(64);
    in->length = 64;
    uint64_t start = core_clock_mono_ns();
    // 1.5 ms is not a whole number of milliseconds: a wait cut down to 1 ms would return too early
    // and fail the lower bound below.
    EXPECT_EQ(core_udp_step(b_, nullptr, in.packet, 1500000), CORE_NO_DATA);
    uint64_t elapsed = core_clock_mono_ns() - start;
    EXPECT_EQ(in->length, 0u);
    EXPECT_GE(elapsed, 1500000u);
    // The upper bound is loose so that a busy machine does not fail the test.
    EXPECT_LT(elapsed, 1000000000u);
}

// A finished send packet beside a receive packet: only reading is watched,
// and the send packet is left as it was.
TEST_F(Udp, FinishedSendPacketOnlyWatchesReading)
{
    PacketBuffer done(8), in(64);
    done->address = htonl(INADDR_LOOPBACK);
    done->port = port_a_;
    done->length = 8;
    done->offset = 8;
    in->length = 64;
    EXPECT_EQ(core_udp_step(b_, done.packet, in.packet, 1000000), CORE_NO_DATA);

    send_to_b(5, 0x11);
    // The timed-out step set the length to 0, which would be refused as a buffer of no capacity.
    in->length = 64;
    EXPECT_EQ(core_udp_step(b_, done.packet, in.packet, 1000000000), CORE_OK);
    EXPECT_EQ(in->length, 5u);
    EXPECT_EQ(done->offset, 8u);
    // Still the zero from the allocation, so the step put no send time on the finished packet.
    EXPECT_EQ(done->time, 0u);
}

// The datagram goes only after the step began, and a while later so that
// the step is likely inside its wait by then: a step that did not wait would
// come back with nothing.
TEST_F(Udp, NegativeTimeoutWaitsForTheDatagram)
{
    std::atomic<bool> stepping{false};
    // This thread uses only socket a while the main one waits on b.
    std::thread late([&] {
        while (!stepping.load()) std::this_thread::yield();
        core_sleep_ms(100);
        send_to_b(3, 0x22);
    });
    PacketBuffer in(64);
    in->length = 64;
    stepping = true;
    EXPECT_EQ(core_udp_step(b_, nullptr, in.packet, -1), CORE_OK);
    EXPECT_EQ(in->length, 3u);
    late.join();
}

// An oversized datagram is dropped whole (never handed over cut) and the
// next one arrives intact, through both receive functions.
TEST_F(Udp, OversizedDatagramIsDroppedNotCut)
{
    send_to_b(100, 0xAA);
    send_to_b(10, 0xBB);
    PacketBuffer in(50);
    in->length = 50;
    // One call uses up the 100-byte datagram and reports no data, although the 10-byte one is
    // already queued behind it; the next call returns that one.
    EXPECT_EQ(core_udp_step(b_, nullptr, in.packet, 1000000000), CORE_NO_DATA);
    EXPECT_EQ(in->length, 0u);
    in->length = 50;
    ASSERT_EQ(core_udp_step(b_, nullptr, in.packet, 1000000000), CORE_OK);
    EXPECT_EQ(in->length, 10u);
    EXPECT_EQ(in->data[0], 0xBB);

    // The exact boundary for a 50-byte buffer: 51 bytes are dropped and 50 still fit.
    send_to_b(51, 0xCC);
    send_to_b(50, 0xDD);
    uint8_t buffer[50];
    uint64_t length = sizeof(buffer);
    // The sender's address is optional, so null is accepted here.
    EXPECT_EQ(core_udp_recv(b_, nullptr, buffer, &length), CORE_NO_DATA);
    EXPECT_EQ(length, 0u);
    length = sizeof(buffer);
    CoreUdpAddr from = {};
    ASSERT_EQ(core_udp_recv(b_, &from, buffer, &length), CORE_OK);
    EXPECT_EQ(length, 50u);
    EXPECT_EQ(buffer[49], 0xDD);
    EXPECT_EQ(from.address, htonl(INADDR_LOOPBACK));
    EXPECT_EQ(from.port, port_a_);
}

TEST_F(Udp, RecvWaitsAtLeast250MsAndTreatsEmptyAsNoData)
{
    uint8_t buffer[32];
    uint64_t length = sizeof(buffer);
    uint64_t start = core_clock_mono_ns();
    // This call takes no time-out argument; the wait of at least 250 ms is its own.
    EXPECT_EQ(core_udp_recv(b_, nullptr, buffer, &length), CORE_NO_DATA);
    uint64_t elapsed = core_clock_mono_ns() - start;
    EXPECT_GE(elapsed, 250000000u);
    EXPECT_LT(elapsed, 5000000000u);
    EXPECT_EQ(length, 0u);

    sockaddr_in to = {};
    to.sin_family = AF_INET;
    to.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    to.sin_port = port_b_;
    // Sent with plain sendto, because the step function refuses a send packet with no bytes left.
    // An empty datagram is valid UDP but must read as no data.
    ASSERT_EQ(sendto(a_->fd, "", 0, 0, reinterpret_cast<sockaddr *>(&to), sizeof(to)), 0);
    length = sizeof(buffer);
    EXPECT_EQ(core_udp_recv(b_, nullptr, buffer, &length), CORE_NO_DATA);
    EXPECT_EQ(length, 0u);
}

TEST_F(Udp, MarkedSocketSendsTos0xBC)
{
    ASSERT_EQ(core_udp_mark_dscp(a_), CORE_OK);
    EXPECT_EQ(a_->tos, CORE_UDP_TOS_DSCP47);
    int on = 1;
    // Makes the kernel attach the TOS byte of incoming datagrams as a control message; it has to
    // be on before the datagram arrives.
    ASSERT_EQ(setsockopt(b_->fd, IPPROTO_IP, IP_RECVTOS, &on, sizeof(on)), 0);
    send_to_b(20, 0x33);

    uint8_t data[64];
    alignas(cmsghdr) char control[256];
    iovec io = {data, sizeof(data)};
    msghdr m = {};
    m.msg_iov = &io;
    m.msg_iovlen = 1;
    m.msg_control = control;
    m.msg_controllen = sizeof(control);
    // Socket b is non-blocking, so this does not wait and relies on loopback having queued the
    // datagram already.
    ASSERT_EQ(recvmsg(b_->fd, &m, 0), 20);
    // Stays -1 if no TOS message came, which keeps that apart from a TOS of 0.
    int tos = -1;
    for (cmsghdr *c = CMSG_FIRSTHDR(&m); c != nullptr; c = CMSG_NXTHDR(&m, c))
        if (c->cmsg_level == IPPROTO_IP && c->cmsg_type == IP_TOS) tos = *reinterpret_cast<uint8_t *>(CMSG_DATA(c));
    // The DSCP fills the upper six bits of the TOS byte: 47 shifted left by 2 is 188, or 0xBC.
    EXPECT_EQ(tos, 0xBC);
}

TEST_F(Udp, CloseFreesAndClearsAndAClosedSocketFails)
{
    // Kept aside because closing clears the pointer to the record.
    int fd = a_->fd;
    core_udp_close(&a_);
    EXPECT_EQ(a_, nullptr);
    EXPECT_EQ(fcntl(fd, F_GETFD), -1);
    core_udp_close(&a_);  // nothing left to close

    // A record whose socket is gone fails rather than waiting out the time-out.
    CoreUdpSocket closed = {-1, 0};
    PacketBuffer in(16);
    in->length = 16;
    // The endless time-out makes this strict: poll() ignores negative descriptors, so simply
    // waiting on -1 would never return.
    EXPECT_EQ(core_udp_step(&closed, nullptr, in.packet, -1), CORE_ERR);
    uint8_t buffer[16];
    uint64_t length = sizeof(buffer);
    EXPECT_EQ(core_udp_recv(&closed, nullptr, buffer, &length), CORE_ERR);
    EXPECT_EQ(core_udp_mark_dscp(&closed), CORE_ERR);
}

}  // namespace
