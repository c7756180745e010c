// A peer's recorded session datagrams sent again from its address after it
// was killed: two node tools in namespaces of their own, the test taking a
// copy of what B sends A off A's side of the veth pair, then sending it to
// A again, over and over, from B's address and port once B is gone. Only
// what B's streams never carried before may keep B's session, so A ends it
// as it ends a silent peer's, and a B that comes back replaces its stale
// session as it would without the copies. And a B that runs but is
// stopped for seconds while a forged report says its port is closed keeps
// its session.
#include <gtest/gtest.h>

#include <arpa/inet.h>
#include <fcntl.h>
#include <linux/if_ether.h>
#include <linux/if_packet.h>
#include <netinet/in.h>
#include <netinet/ip.h>
#include <netinet/ip_icmp.h>
#include <netinet/udp.h>
#include <sched.h>
#include <sys/socket.h>

#include <atomic>
#include <cstdio>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "netns_support.h"

namespace {

// Datagrams kept per recording: some seconds of each kind's traffic.
constexpr size_t kRecordMax = 20000;
// How long a silent peer may keep its session: the silence limit where
// only keep-alives speak for it (35 s) and room for a busy machine, yet
// short of the minute after which A's service stream gives up on a peer
// that acknowledges nothing new, which alone ended the session while the
// copies counted as heard.
constexpr uint64_t kSilentMs = 50000;
// How long the copies go on at most: past that deadline, so that the
// session cannot end because they stopped.
constexpr uint64_t kReplayMs = 120000;

// "192.0.2.2:60150" as an address in network order.
bool endpoint_of(const std::string &text, sockaddr_in *out)
{
    const size_t colon = text.rfind(':');
    if (colon == std::string::npos) return false;
    *out = {};
    out->sin_family = AF_INET;
    out->sin_port = htons(static_cast<uint16_t>(strtoul(text.c_str() + colon + 1, nullptr, 10)));
    return inet_pton(AF_INET, text.substr(0, colon).c_str(), &out->sin_addr) == 1 && out->sin_port != 0;
}

// A socket made inside the network namespace `ns`; it stays there whichever
// thread uses it. -1 on failure.
int socket_in(const std::string &ns, int domain, int type, int protocol)
{
    int made = -1;
    std::thread([&] {
        const int fd = open(("/var/run/netns/" + ns).c_str(), O_RDONLY | O_CLOEXEC);
        if (fd < 0) return;
        if (setns(fd, CLONE_NEWNET) == 0) made = socket(domain, type | SOCK_CLOEXEC, protocol);
        close(fd);
    }).join();
    return made;
}

// Keeps the UDP payloads that arrive in a namespace from one address and
// port to another, in arrival order, read off a packet socket.
class Recorder {
public:
    Recorder(const std::string &ns, sockaddr_in from, sockaddr_in to) : from_(from), to_(to)
    {
        fd_ = socket_in(ns, AF_PACKET, SOCK_DGRAM, htons(ETH_P_IP));
        if (fd_ < 0) return;
        timeval tick = {0, 100000};
        setsockopt(fd_, SOL_SOCKET, SO_RCVTIMEO, &tick, sizeof(tick));
        reader_ = std::thread([this] { read(); });
    }
    ~Recorder() { stop(); }
    Recorder(const Recorder &) = delete;
    Recorder &operator=(const Recorder &) = delete;

    bool ok() const { return fd_ >= 0; }

    size_t count()
    {
        std::lock_guard<std::mutex> guard(mutex_);
        return kept_.size();
    }

    // Stops recording; what was kept.
    std::vector<std::vector<uint8_t>> stop()
    {
        stop_.store(true);
        if (reader_.joinable()) reader_.join();
        if (fd_ >= 0) close(fd_);
        fd_ = -1;
        std::lock_guard<std::mutex> guard(mutex_);
        return kept_;
    }

private:
    void read()
    {
        uint8_t packet[2048];
        while (!stop_.load()) {
            sockaddr_ll link = {};
            socklen_t length = sizeof(link);
            const ssize_t n =
                recvfrom(fd_, packet, sizeof(packet), 0, reinterpret_cast<sockaddr *>(&link), &length);
            // Outgoing copies of our own sends are not B's.
            if (n < static_cast<ssize_t>(sizeof(iphdr)) || link.sll_pkttype == PACKET_OUTGOING) continue;
            const auto *ip = reinterpret_cast<const iphdr *>(packet);
            const size_t header = ip->ihl * 4u;
            if (ip->protocol != IPPROTO_UDP || n < static_cast<ssize_t>(header + sizeof(udphdr))) continue;
            const auto *udp = reinterpret_cast<const udphdr *>(packet + header);
            if (ip->saddr != from_.sin_addr.s_addr || udp->source != from_.sin_port ||
                ip->daddr != to_.sin_addr.s_addr || udp->dest != to_.sin_port)
                continue;
            const uint8_t *payload = packet + header + sizeof(udphdr);
            const size_t bytes = static_cast<size_t>(n) - header - sizeof(udphdr);
            // Knocks are empty; a copy of one says nothing either way.
            std::lock_guard<std::mutex> guard(mutex_);
            if (bytes > 0 && kept_.size() < kRecordMax) kept_.emplace_back(payload, payload + bytes);
        }
    }

    sockaddr_in from_, to_;
    int fd_ = -1;
    std::atomic<bool> stop_{false};
    std::thread reader_;
    std::mutex mutex_;
    std::vector<std::vector<uint8_t>> kept_;
};

// Sends recorded datagrams again and again from `from` (bound in `ns`) to
// `to`, a few thousand a second, until stopped or kReplayMs pass.
class Replay {
public:
    Replay(const std::string &ns, sockaddr_in from, sockaddr_in to, std::vector<std::vector<uint8_t>> datagrams)
        : datagrams_(std::move(datagrams))
    {
        fd_ = socket_in(ns, AF_INET, SOCK_DGRAM, 0);
        // The port was the killed node's: nothing else holds it now.
        if (fd_ < 0 || bind(fd_, reinterpret_cast<sockaddr *>(&from), sizeof(from)) != 0 || datagrams_.empty()) {
            if (fd_ >= 0) close(fd_);
            fd_ = -1;
            return;
        }
        started_ms_ = now_ms();
        sender_ = std::thread([this, to] {
            for (uint64_t sent = 0; !stop_.load() && now_ms() - started_ms_ < kReplayMs; ++sent) {
                const std::vector<uint8_t> &d = datagrams_[sent % datagrams_.size()];
                sendto(fd_, d.data(), d.size(), 0, reinterpret_cast<const sockaddr *>(&to), sizeof(to));
                // Paced, not a flood: A must still be able to judge.
                if (sent % 4 == 3) std::this_thread::sleep_for(std::chrono::milliseconds(1));
                passes_.store(sent / datagrams_.size());
            }
        });
    }
    ~Replay()
    {
        stop_.store(true);
        if (sender_.joinable()) sender_.join();
        if (fd_ >= 0) close(fd_);
    }
    Replay(const Replay &) = delete;
    Replay &operator=(const Replay &) = delete;

    bool ok() const { return fd_ >= 0; }
    uint64_t started_ms() const { return started_ms_; }
    uint64_t passes() const { return passes_.load(); }

private:
    std::vector<std::vector<uint8_t>> datagrams_;
    int fd_ = -1;
    uint64_t started_ms_ = 0;
    std::atomic<bool> stop_{false};
    std::atomic<uint64_t> passes_{0};
    std::thread sender_;
};

class LivenessNetns : public ::testing::Test {
protected:
    void SetUp() override
    {
        if (!g_skip.empty()) GTEST_SKIP() << g_skip;
    }

    // Both nodes up; A's address and port as B knows them, and B's as A does.
    static bool meet(Node &a, Node &b, size_t n, sockaddr_in *a_data, sockaddr_in *b_data)
    {
        if (!wait_until([&] { return count_lines(a, "session", "state", "up") >= n &&
                                   count_lines(b, "session", "state", "up") >= 1; },
                        120000))
            return false;
        return endpoint_of(field(last_line(b, "session", "state", "up"), "peer"), a_data) &&
               endpoint_of(field(last_line(a, "session", "state", "up"), "peer"), b_data);
    }

    static std::string make_file(uint64_t bytes)
    {
        char path[] = "/tmp/veltrana-replay-XXXXXX";
        const int fd = mkstemp(path);
        if (fd < 0) return "";
        std::vector<uint8_t> block(1 << 16, 0x5A);
        for (uint64_t done = 0; done < bytes; done += block.size())
            if (write(fd, block.data(), block.size()) != static_cast<ssize_t>(block.size())) break;
        close(fd);
        return path;
    }
};

// B talks on a stream of each kind (and its service stream underneath),
// its datagrams recorded, then is killed; the copies go to A from B's own
// address and port, so A's knocks meet a live socket and no port
// unreachable comes back. A must end the session all the same, as it ends
// a silent peer's at the silence limit: the copies open with the session
// key, but none is new.
TEST_F(LivenessNetns, CopiesOfAKilledPeersDatagramsDoNotKeepItsSession)
{
    const std::string file = make_file(8 << 20);
    ASSERT_FALSE(file.empty());
    const struct Remove {
        std::string path;
        ~Remove() { unlink(path.c_str()); }
    } remove_file{file};
    struct Case {
        const char *purpose;
        std::vector<std::string> commands;  // B's, once the session is up
        const char *done;                   // B's event once it has sent it all
    } cases[] = {
        {"paced messages", {"open paced t.paced", "messages t.paced 3000 1000"}, "messages_sent"},
        {"media frames", {"open media t.media", "frames t.media 4"}, "frames_sent"},
        {"a file on a reliable stream", {"open reliable t.file", "file t.file " + file}, "file_sent"},
    };
    for (const Case &c : cases) {
        Topology net(2);
        ASSERT_TRUE(net.ok()) << "the veth pair could not be made";
        Node a(net.ns(0), session_options("node.a"));
        Node b(net.ns(1), session_options("node.b"));
        sockaddr_in a_data = {}, b_data = {};
        ASSERT_TRUE(meet(a, b, 1, &a_data, &b_data)) << c.purpose << "\n" << a.all() << b.all();
        const std::string session = field(last_line(a, "session", "state", "up"), "session");

        Recorder recorder(net.ns(0), b_data, a_data);
        ASSERT_TRUE(recorder.ok()) << "no packet socket in A's namespace";
        for (const std::string &command : c.commands) b.command(command);
        ASSERT_TRUE(wait_until([&] {
            for (const std::string &line : b.lines())
                if (field(line, "event") == c.done) return true;
            return false;
        }, 240000)) << c.purpose << "\n" << b.all();
        b.kill_now();
        std::vector<std::vector<uint8_t>> recorded = recorder.stop();
        ASSERT_GT(recorded.size(), 50u) << c.purpose;

        Replay replay(net.ns(1), b_data, a_data, std::move(recorded));
        ASSERT_TRUE(replay.ok()) << c.purpose << ": B's port could not be taken";
        ASSERT_TRUE(wait_until([&] { return count_lines(a, "session", "session", session) >= 2; }, kSilentMs))
            << c.purpose << ": the session outlived " << replay.passes() << " passes of the copies\n" << a.all();
        EXPECT_EQ(field(last_line(a, "session", "session", session), "state"), "down") << c.purpose;
        printf("%s: session down %llu ms after the copies began (%llu passes)\n", c.purpose,
               static_cast<unsigned long long>(now_ms() - replay.started_ms()),
               static_cast<unsigned long long>(replay.passes()));
        a.kill_now();
    }
}

// A killed node's copies go on while it starts again (on a new port: the
// copies hold its old one) and forms a new session: once that one is up,
// the stale one of the same node is probed and, with nothing new to
// answer, ends within the probe's window however many copies come; the
// new one stays.
TEST_F(LivenessNetns, ANodeBackFromARestartReplacesItsStaleSessionDespiteCopies)
{
    Topology net(2);
    ASSERT_TRUE(net.ok()) << "the veth pair could not be made";
    Node a(net.ns(0), session_options("node.a"));
    sockaddr_in a_data = {}, b_data = {};
    std::string old_session;
    std::vector<std::vector<uint8_t>> recorded;
    {
        Node b(net.ns(1), session_options("node.b"));
        ASSERT_TRUE(meet(a, b, 1, &a_data, &b_data)) << a.all() << b.all();
        old_session = field(last_line(a, "session", "state", "up"), "session");
        Recorder recorder(net.ns(0), b_data, a_data);
        ASSERT_TRUE(recorder.ok()) << "no packet socket in A's namespace";
        for (int i = 0; i < 20; ++i) b.command("forward 2000");
        ASSERT_TRUE(wait_until([&] { return recorder.count() >= 20; }, 60000)) << b.all();
        b.kill_now();
        recorded = recorder.stop();
    }
    Replay replay(net.ns(1), b_data, a_data, std::move(recorded));
    ASSERT_TRUE(replay.ok()) << "B's port could not be taken";
    Node b(net.ns(1), session_options("node.b2"));
    ASSERT_TRUE(wait_until([&] { return count_lines(a, "session", "state", "up") >= 2; }, 120000)) << a.all();
    const std::string fresh = last_line(a, "session", "state", "up");
    ASSERT_NE(field(fresh, "session"), old_session);
    EXPECT_EQ(field(fresh, "peer_node"), "node.b2");
    const uint64_t up = now_ms();
    ASSERT_TRUE(wait_until([&] { return count_lines(a, "session", "state", "down") >= 1; }, 60000))
        << "the stale session outlived " << replay.passes() << " passes of the copies\n" << a.all();
    printf("stale session down %llu ms after the new one came up, %llu ms after the copies began\n",
           static_cast<unsigned long long>(now_ms() - up),
           static_cast<unsigned long long>(now_ms() - replay.started_ms()));
    EXPECT_EQ(field(last_line(a, "session", "state", "down"), "session"), old_session);
    EXPECT_EQ(count_lines(a, "session", "session", field(fresh, "session")), 1u) << "the new one stays up";
}

uint16_t internet_checksum(const uint8_t *data, size_t length)
{
    uint32_t sum = 0;
    for (size_t i = 0; i + 1 < length; i += 2) sum += static_cast<uint32_t>(data[i] << 8 | data[i + 1]);
    if (length % 2) sum += static_cast<uint32_t>(data[length - 1] << 8);
    while (sum >> 16) sum = (sum & 0xFFFF) + (sum >> 16);
    return htons(static_cast<uint16_t>(~sum));
}

// An ICMP port unreachable, sent from namespace `ns`, that says a datagram
// from `from` to `to` met a closed port: what anyone on the link can send.
bool forge_port_unreachable(const std::string &ns, sockaddr_in from, sockaddr_in to)
{
    const int fd = socket_in(ns, AF_INET, SOCK_RAW, IPPROTO_ICMP);
    if (fd < 0) return false;
    uint8_t packet[8 + sizeof(iphdr) + sizeof(udphdr)] = {};
    auto *icmp = reinterpret_cast<icmphdr *>(packet);
    icmp->type = ICMP_DEST_UNREACH;
    icmp->code = ICMP_PORT_UNREACH;
    auto *ip = reinterpret_cast<iphdr *>(packet + 8);
    ip->version = 4;
    ip->ihl = 5;
    ip->ttl = 64;
    ip->protocol = IPPROTO_UDP;
    ip->tot_len = htons(sizeof(iphdr) + sizeof(udphdr) + 48);
    ip->saddr = from.sin_addr.s_addr;
    ip->daddr = to.sin_addr.s_addr;
    ip->check = internet_checksum(packet + 8, sizeof(iphdr));
    auto *udp = reinterpret_cast<udphdr *>(packet + 8 + sizeof(iphdr));
    udp->source = from.sin_port;
    udp->dest = to.sin_port;
    udp->len = htons(sizeof(udphdr) + 48);
    icmp->checksum = internet_checksum(packet, sizeof(packet));
    sockaddr_in target = from;
    target.sin_port = 0;
    const bool sent = sendto(fd, packet, sizeof(packet), 0, reinterpret_cast<const sockaddr *>(&target),
                             sizeof(target)) == static_cast<ssize_t>(sizeof(packet));
    close(fd);
    return sent;
}

// A node that runs but is starved (stopped for seconds, as a busy machine
// of two processors may leave it) while a hint that it is gone comes to its
// peer: a port unreachable forged from its address. Its port is open, so
// nothing confirms the hint, and once it runs again it answers the probe:
// both sides keep the session, and its datagrams flow on it.
TEST_F(LivenessNetns, AStarvedNodeKeepsItsSessionThroughAHint)
{
    Topology net(2);
    ASSERT_TRUE(net.ok()) << "the veth pair could not be made";
    Node a(net.ns(0), session_options("node.a"));
    Node b(net.ns(1), session_options("node.b"));
    sockaddr_in a_data = {}, b_data = {};
    ASSERT_TRUE(meet(a, b, 1, &a_data, &b_data)) << a.all() << b.all();
    const uint64_t hints = node_counter(a, "hints"), probes = node_counter(a, "probes");
    ASSERT_TRUE(b.signal(SIGSTOP));
    struct Resume {
        Node &node;
        ~Resume() { node.signal(SIGCONT); }
    } resume{b};
    ASSERT_TRUE(forge_port_unreachable(net.ns(1), a_data, b_data)) << "no raw socket in B's namespace";
    ASSERT_TRUE(wait_until([&] { return node_counter(a, "hints") > hints && node_counter(a, "probes") > probes; }, 60000))
        << "A took no hint from the report\n" << a.all();
    // Stopped past the 2 s in which a killed node's closed port is given
    // up, well short of the silence limit.
    const uint64_t stopped_until = now_ms() + 4000;
    while (now_ms() < stopped_until && count_lines(a, "session", "state", "down") == 0)
        std::this_thread::sleep_for(std::chrono::milliseconds(50));
    ASSERT_TRUE(b.signal(SIGCONT));
    b.command("open media t.back");
    b.command("frames t.back 3");
    ASSERT_TRUE(wait_until([&] {
        if (count_lines(a, "session", "state", "down") != 0) return true;
        a.command("stats t.back");
        return strtoull(field(last_line(a, "stats", "stream", "t.back"), "count").c_str(), nullptr, 10) > 0;
    }, 120000)) << a.all() << b.all();
    EXPECT_EQ(count_lines(a, "session", "state", "down"), 0u) << "A gave the starved node up\n" << a.all();
    EXPECT_EQ(count_lines(b, "session", "state", "down"), 0u) << b.all();
}

}  // namespace
