// Two node tools in sessions mode, each in a network namespace of its own,
// joined by a veth pair: they meet by discovery, form a session, open a
// stream of every kind and carry messages, frames and a file across; with
// 5 % loss both ways (iptables in each receiving namespace); close and deny
// end the session.
#include <gtest/gtest.h>

#include <sched.h>

#include <algorithm>
#include <atomic>
#include <cstdio>
#include <string>
#include <thread>
#include <vector>

#include "netns_support.h"

namespace {

// The file of the loss-free run; under loss the reliable stream halves its
// window on every flight with three resends (about 1 Mbit/s), so the lossy
// run carries a smaller one to stay within CI time, unless
// VELTRANA_LOSSY_FILE_MIB asks for another size.
constexpr uint64_t kFileBytes = 64ull << 20;

uint64_t lossy_file_bytes()
{
    const char *mib = getenv("VELTRANA_LOSSY_FILE_MIB");
    const uint64_t n = mib != nullptr ? strtoull(mib, nullptr, 10) : 0;
    return (n != 0 && n <= 1024 ? n : 4) << 20;
}

uint64_t number(const std::string &line, const std::string &name) { return strtoull(field(line, name).c_str(), nullptr, 10); }

// Asks for a stream's receive figures and waits for the answer.
std::string stats(Node &node, const std::string &stream)
{
    const size_t before = count_lines(node, "stats", "stream", stream);
    node.command("stats " + stream);
    wait_until([&] { return count_lines(node, "stats", "stream", stream) > before; }, 60000);
    return last_line(node, "stats", "stream", stream);
}

// Waits until the receiver's figure `name` of `stream` reaches `target` or
// stops growing (15 s without a change), asking again as soon as each
// answer came; the last answer.
std::string settle(Node &node, const std::string &stream, const std::string &name, uint64_t target, uint64_t ms)
{
    std::string line = stats(node, stream);
    uint64_t last = number(line, name);
    uint64_t quiet_since = now_ms();
    wait_until(
        [&] {
            if (number(line, name) >= target || now_ms() - quiet_since >= 15000) return true;
            line = stats(node, stream);
            if (number(line, name) != last) {
                last = number(line, name);
                quiet_since = now_ms();
            }
            return number(line, name) >= target;
        },
        ms);
    return line;
}

// The key messages a node has sent on all its instances: one a meeting
// with a peer, and again at most once a second while the peer asks for it.
uint64_t key_messages(Node &node) { return node_counter(node, "key_messages_sent"); }

std::string make_file(uint64_t bytes)
{
    char path[] = "/tmp/veltrana-session-XXXXXX";
    const int fd = mkstemp(path);
    if (fd < 0) return "";
    std::vector<uint8_t> block(1 << 20);
    uint64_t x = 0x9E3779B97F4A7C15ull ^ static_cast<uint64_t>(getpid());
    for (uint64_t done = 0; done < bytes; done += block.size()) {
        for (uint8_t &b : block) {
            x ^= x << 13;
            x ^= x >> 7;
            x ^= x << 17;
            b = static_cast<uint8_t>(x);
        }
        if (write(fd, block.data(), block.size()) != static_cast<ssize_t>(block.size())) break;
    }
    close(fd);
    return path;
}

// A busy machine: threads that spin on the first two processors this
// process may use, four per processor. The calling thread is held to the
// same two while the hog runs, so the node tools it starts inherit them.
class Hog {
public:
    Hog()
    {
        cpu_set_t allowed;
        CPU_ZERO(&allowed);
        if (sched_getaffinity(0, sizeof(saved_), &saved_) != 0) return;
        int taken = 0;
        for (int cpu = 0; cpu < CPU_SETSIZE && taken < 2; ++cpu)
            if (CPU_ISSET(cpu, &saved_)) {
                CPU_SET(cpu, &allowed);
                taken++;
            }
        if (sched_setaffinity(0, sizeof(allowed), &allowed) != 0) return;
        pinned_ = true;
        for (int i = 0; i < 4 * taken; ++i)
            threads_.emplace_back([this, allowed] {
                sched_setaffinity(0, sizeof(allowed), &allowed);
                while (!stop_.load(std::memory_order_relaxed)) {
                }
            });
    }
    ~Hog()
    {
        stop_.store(true);
        for (std::thread &t : threads_) t.join();
        if (pinned_) sched_setaffinity(0, sizeof(saved_), &saved_);
    }
    Hog(const Hog &) = delete;
    Hog &operator=(const Hog &) = delete;

private:
    cpu_set_t saved_;
    bool pinned_ = false;
    std::atomic<bool> stop_{false};
    std::vector<std::thread> threads_;
};

class SessionNetns : public ::testing::Test {
protected:
    void SetUp() override
    {
        if (!g_skip.empty()) GTEST_SKIP() << g_skip;
    }

    // Both nodes report their session up; prints the set-up times.
    static bool both_up(Node &a, Node &b, size_t n = 1, uint64_t ms = 60000)
    {
        if (!wait_until([&] { return count_lines(a, "session", "state", "up") >= n &&
                                   count_lines(b, "session", "state", "up") >= n; },
                      ms))
            return false;
        for (Node *node : {&a, &b}) {
            const std::string up = last_line(*node, "session", "state", "up");
            printf("session set-up: service stream open after %s ms, up after %s ms (node start to up: %s ms)\n",
                   field(up, "service_open_ms").c_str(), field(up, "up_ms").c_str(), field(up, "t_ms").c_str());
        }
        return true;
    }

    static bool opened_both(Node &a, Node &b, const std::string &stream)
    {
        return wait_until([&] { return !opened_line(a, stream).empty() && !opened_line(b, stream).empty(); }, 60000);
    }

    static std::string opened_line(Node &node, const std::string &stream)
    {
        for (const std::string &line : node.lines())
            if (field(line, "event") == "stream" && field(line, "state") == "opened" && field(line, "stream") == stream)
                return line;
        return "";
    }

    // Opens one stream of each kind from `a`, checks both ends use one key.
    static void open_every_kind(Node &a, Node &b)
    {
        a.command("open paced t.paced");
        a.command("open media t.media");
        a.command("open reliable t.file");
        for (const char *stream : {"t.paced", "t.media", "t.file"}) {
            ASSERT_TRUE(opened_both(a, b, stream)) << stream << "\n" << a.all() << b.all();
            const std::string key_a = field(opened_line(a, stream), "key");
            EXPECT_FALSE(key_a.empty());
            EXPECT_EQ(key_a, field(opened_line(b, stream), "key")) << stream;
        }
    }

    // Sends messages, frames and the file from `a`; returns the delivered
    // shares, checking that whatever was delivered is exact.
    void carry(Node &a, Node &b, unsigned messages, unsigned seconds, const std::string &file, uint64_t file_bytes,
               double shares[3])
    {
        a.command("messages t.paced " + std::to_string(messages) + " 1000");
        ASSERT_TRUE(wait_until([&] { return !last_line(a, "messages_sent").empty(); }, 120000)) << a.all();
        const std::string paced = settle(b, "t.paced", "count", messages, 20000);
        EXPECT_EQ(number(paced, "corrupt"), 0u) << paced;
        shares[0] = static_cast<double>(number(paced, "exact")) / messages;

        a.command("frames t.media " + std::to_string(seconds));
        ASSERT_TRUE(wait_until([&] { return !last_line(a, "frames_sent").empty(); }, (seconds + 30) * 1000ull)) << a.all();
        const unsigned frames = seconds * 30;
        const std::string media = settle(b, "t.media", "count", frames, 20000);
        EXPECT_EQ(number(media, "corrupt"), 0u) << media;
        EXPECT_EQ(number(last_line(a, "frames_sent"), "refused"), 0u);
        shares[1] = static_cast<double>(number(media, "exact")) / frames;

        a.command("file t.file " + file);
        // The sender has queued it all once no more than a send buffer is
        // left to deliver.
        ASSERT_TRUE(wait_until([&] { return !last_line(a, "file_sent").empty(); }, 240000 + file_bytes / 50))
            << a.all();
        const std::string sent = last_line(a, "file_sent");
        ASSERT_EQ(field(sent, "ok"), "1") << sent;
        const std::string got = settle(b, "t.file", "bytes", file_bytes, 60000 + file_bytes / 50);
        EXPECT_EQ(number(got, "bytes"), file_bytes) << got;
        EXPECT_EQ(field(got, "sha"), field(sent, "sha"));
        shares[2] = number(got, "bytes") == file_bytes && field(got, "sha") == field(sent, "sha") ? 1.0 : 0.0;
        printf("file: %llu bytes received over %s ms (%.1f Mbit/s)\n", static_cast<unsigned long long>(file_bytes),
               field(got, "ms").c_str(), file_bytes * 8.0 / 1000.0 / std::max<double>(1, number(got, "ms")));
    }
};

TEST_F(SessionNetns, TwoNodesCarryEveryKindExactly)
{
    const std::string file = make_file(kFileBytes);
    ASSERT_FALSE(file.empty());
    {
        Topology net(2);
        ASSERT_TRUE(net.ok()) << "the veth pair could not be made";
        Node a(net.ns(0), session_options("node.a"));
        Node b(net.ns(1), session_options("node.b"));
        ASSERT_TRUE(both_up(a, b)) << a.all() << b.all();
        EXPECT_EQ(field(last_line(a, "session", "state", "up"), "peer_node"), "node.b");
        EXPECT_EQ(field(last_line(b, "session", "state", "up"), "peer_node"), "node.a");

        // Forward messages of 0 bytes and 100 KB on the service stream.
        a.command("forward 0");
        a.command("forward 102400");
        ASSERT_TRUE(wait_until([&] { return count_lines(a, "forwarded", "ok", "1") == 2; }, 60000)) << a.all();
        const std::string forwarded = settle(b, "p2p.svc.strm", "count", 2, 10000);
        EXPECT_EQ(number(forwarded, "count"), 2u);
        EXPECT_EQ(number(forwarded, "bytes"), 102400u);
        EXPECT_EQ(field(forwarded, "sha"), field(last_line(a, "forwarded", "length", "102400"), "sha"));

        open_every_kind(a, b);
        double shares[3] = {};
        carry(a, b, 10000, 30, file, kFileBytes, shares);
        // Neither of the two unacknowledged kinds is owed every item at 0%
        // loss: live frames late for their deadline are given up (14 of 900
        // at load 40, about half on two processors shared with a busy loop
        // and other test runs), and paced messages come at 40 Mbit/s and
        // are never resent, so a receiver starved of the processor for
        // longer than its buffers hold at that rate loses some (456 of
        // 10000 at load 60). The figures are
        // the benchmarks'; only a kind that stops coming fails here, and
        // whatever came was checked exact.
        EXPECT_GT(shares[0], 0.0);
        EXPECT_GT(shares[1], 0.0);
        printf("0%% loss: paced %.4f, media %.4f, file %.0f delivered\n", shares[0], shares[1], shares[2]);
    }
    unlink(file.c_str());
}

// B starts on a busy machine beside A, which already runs, and has six
// more adapters after its link to A (veth pairs inside its namespace, one
// end addressed). Each adapter's instance makes its own key while the start
// goes on, so B's first instance meets A before B's start has returned.
// That meeting must still become a session on both sides.
TEST_F(SessionNetns, ANodeThatMeetsItsPeerBeforeItsStartReturnsFormsTheSession)
{
    Topology net(2);
    ASSERT_TRUE(net.ok()) << "the veth pair could not be made";
    const std::string in_b = "ip -n " + net.ns(1) + " ";
    for (int i = 0; i < 6; ++i) {
        const std::string end = "vx" + std::to_string(i), other = "vy" + std::to_string(i);
        ASSERT_TRUE(run(in_b + "link add " + end + " type veth peer name " + other) &&
                    run(in_b + "addr add 10.77." + std::to_string(i) + ".1/24 dev " + end) &&
                    run(in_b + "link set " + end + " up") && run(in_b + "link set " + other + " up"))
            << "adapter " << i << " of B could not be made";
    }
    Hog hog;
    Node a(net.ns(0), session_options("node.a"));
    ASSERT_TRUE(wait_until([&] { return !last_line(a, "started").empty(); }, 60000)) << a.all();
    Node b(net.ns(1), session_options("node.b"));
    // B's side of the session comes late while its start makes seven keys
    // beside the busy loop above: on two processors shared with other test
    // runs it took more than a minute (13-20 s with one busy loop more).
    ASSERT_TRUE(both_up(a, b, 1, 300000)) << a.all() << b.all();
    EXPECT_EQ(field(last_line(a, "session", "state", "up"), "peer_node"), "node.b");
    EXPECT_EQ(field(last_line(b, "session", "state", "up"), "peer_node"), "node.a");
}

TEST_F(SessionNetns, FivePercentLossBothWays)
{
    const uint64_t file_bytes = lossy_file_bytes();
    const std::string file = make_file(file_bytes);
    ASSERT_FALSE(file.empty());
    {
        Topology net(2);
        ASSERT_TRUE(net.ok()) << "the veth pair could not be made";
        for (int i = 0; i < 2; ++i)
            ASSERT_TRUE(run("ip netns exec " + net.ns(i) + " iptables -A INPUT -i " + net.device(i) +
                            " -p udp -m statistic --mode random --probability 0.05 -j DROP"));
        Node a(net.ns(0), session_options("node.a"));
        Node b(net.ns(1), session_options("node.b"));
        ASSERT_TRUE(both_up(a, b)) << a.all() << b.all();
        open_every_kind(a, b);
        double shares[3] = {};
        carry(a, b, 10000, 10, file, file_bytes, shares);
        printf("5%% loss both ways: paced %.4f, media %.4f, file %.0f delivered\n", shares[0], shares[1], shares[2]);
        // The paced stream never resends; media frames are recovered by
        // resends, but how many in time depends on the machine's load: the
        // shares are printed, and only frames that stop coming fail here
        // (0.49 of the frames came in time at load 30, 0.14-0.25 on two
        // processors shared with a busy loop and other test runs).
        EXPECT_GT(shares[0], 0.5);
        EXPECT_GT(shares[1], 0.0);
    }
    unlink(file.c_str());
}

// A node killed mid-transfer on a machine that stays up: its port answers
// the frames with ICMP port unreachable, and its peer ends the session in
// seconds instead of when the service stream gives up (a minute). The
// deadline only has to stay below the 20 s the silence limit would take.
TEST_F(SessionNetns, ANodeKilledMidTransferLosesItsSessionInSeconds)
{
    Topology net(2);
    ASSERT_TRUE(net.ok()) << "the veth pair could not be made";
    Node a(net.ns(0), session_options("node.a"));
    Node b(net.ns(1), session_options("node.b"));
    ASSERT_TRUE(both_up(a, b)) << a.all() << b.all();
    a.command("open media t.media");
    ASSERT_TRUE(opened_both(a, b, "t.media")) << a.all() << b.all();
    a.command("frames t.media 60");
    ASSERT_TRUE(wait_until([&] { return number(stats(b, "t.media"), "count") > 0; }, 60000)) << b.all();
    b.kill_now();
    const uint64_t killed = now_ms();
    ASSERT_TRUE(wait_until([&] { return count_lines(a, "session", "state", "down") >= 1; }, 15000)) << a.all();
    printf("session down %llu ms after the kill\n", static_cast<unsigned long long>(now_ms() - killed));
    a.kill_now();  // rather than wait for the rest of its frames
}

// A node killed while idle and started again at once comes back on a new
// port with a new session: once that one is proven (its service stream
// opened), the stale one of the same node ends, and the new one stays.
TEST_F(SessionNetns, ANodeBackFromARestartReplacesItsStaleSession)
{
    Topology net(2);
    ASSERT_TRUE(net.ok()) << "the veth pair could not be made";
    Node a(net.ns(0), session_options("node.a"));
    std::string old_session;
    {
        Node b(net.ns(1), session_options("node.b"));
        ASSERT_TRUE(both_up(a, b)) << a.all() << b.all();
        old_session = field(last_line(a, "session", "state", "up"), "session");
        b.kill_now();
    }
    Node b(net.ns(1), session_options("node.b2"));
    ASSERT_TRUE(wait_until([&] { return count_lines(a, "session", "state", "up") >= 2; }, 60000)) << a.all();
    const std::string fresh = last_line(a, "session", "state", "up");
    const std::string new_session = field(fresh, "session");
    ASSERT_NE(new_session, old_session);
    EXPECT_EQ(field(fresh, "peer_node"), "node.b2");
    const uint64_t up = now_ms();
    ASSERT_TRUE(wait_until([&] { return count_lines(a, "session", "state", "down") >= 1; }, 15000)) << a.all();
    printf("stale session down %llu ms after the new one came up\n", static_cast<unsigned long long>(now_ms() - up));
    EXPECT_EQ(field(last_line(a, "session", "state", "down"), "session"), old_session);
    // The new session is the one left.
    const size_t listed = count_lines(a, "sessions", "count", "1");
    a.command("sessions");
    ASSERT_TRUE(wait_until([&] { return count_lines(a, "sessions", "count", "1") > listed; }, 30000)) << a.all();
    EXPECT_EQ(field(last_line(a, "session_entry"), "session"), new_session);
    EXPECT_EQ(field(last_line(a, "session_entry"), "up"), "1");
    EXPECT_EQ(count_lines(a, "session", "session", new_session), 1u) << "only its up event";
}

TEST_F(SessionNetns, CloseEndsBothSidesAndABlockedNodeStaysOut)
{
    Topology net(2);
    ASSERT_TRUE(net.ok()) << "the veth pair could not be made";
    Node a(net.ns(0), session_options("node.a"));
    Node b(net.ns(1), session_options("node.b"));
    ASSERT_TRUE(both_up(a, b)) << a.all() << b.all();

    // A close from A ends the session on both sides.
    const std::string peer = field(last_line(a, "session", "state", "up"), "peer");
    a.command("disconnect " + peer);
    ASSERT_TRUE(wait_until([&] { return count_lines(a, "session", "state", "down") >= 1 &&
                                      count_lines(b, "session", "state", "down") >= 1; },
                         60000))
        << a.all() << b.all();

    // Once they met again, a block ends A's session at once and keeps B out.
    ASSERT_TRUE(both_up(a, b, 2)) << a.all() << b.all();
    const size_t downs = count_lines(a, "session", "state", "down");
    a.command("block node.b");
    ASSERT_TRUE(wait_until([&] { return count_lines(a, "session", "state", "down") > downs; }, 60000)) << a.all();
    // B comes back to meet A, as after the close, once it finds its side of
    // the session gone. A session that comes up stops the meetings (its
    // node no longer asks for keys), so two key messages more on either
    // side, two meetings or one asked for again a second later, show the
    // first one refused; and one that held would have been up by then.
    const size_t ups = count_lines(a, "session", "state", "up");
    const uint64_t keys = key_messages(a) + key_messages(b);
    EXPECT_TRUE(wait_until([&] { return key_messages(a) + key_messages(b) >= keys + 2; }, 60000))
        << "B never met A again twice\n" << a.all() << b.all();
    EXPECT_EQ(count_lines(a, "session", "state", "up"), ups) << a.all();
}

}  // namespace
