// Datagrams per second into an adapter instance, beside a plain recvmmsg
// receiver and iperf3 (-u -l 1440) on the same veth pair; and the
// receiving process's processor time at 25 Mbit/s of 1440-byte datagrams
// (what a media stream of that rate brings), beside the iperf3 server's
// at the same rate, sent the same way. Two network namespaces of the
// benchmark's own (192.0.2.1 receives, 192.0.2.2 sends) are made at the
// start and removed at exit; without root every benchmark is skipped. The
// last one prints the engine's figures as ratios.
#include <benchmark/benchmark.h>

#include <arpa/inet.h>
#include <fcntl.h>
#include <poll.h>
#include <sched.h>
#include <sys/resource.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include <atomic>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "bench_iperf3.h"
#include "core/clock.h"
#include "core/handle.h"
#include "core/store.h"
#include "core/system.h"
#include "flowmesh/engine.h"
#include "flowmesh/instance.h"
#include "flowmesh/peer.h"

namespace {

// With 8 bytes of UDP header and 20 of IPv4 this makes a 1468-byte packet, which fits Ethernet's
// usual 1500-byte MTU, so one datagram is one packet and is not fragmented.
constexpr uint32_t kDatagram = 1440;
constexpr uint32_t kSeconds = 1;
// The paced runs: a media stream's rate, long enough that the start-up of
// the sender and the receiver's idle wake-ups weigh little.
constexpr uint64_t kPacedBitsPerSecond = 25'000'000;
// At 25 Mbit/s this comes to about 21,700 datagrams: 25,000,000 / 8 / 1440 is 2170 a second.
constexpr uint32_t kPacedSeconds = 10;
const uint32_t kReceiver = htonl(0xC0000201u);
const uint32_t kSender = htonl(0xC0000202u);

// Empty once setup() has succeeded; otherwise the reason, which each benchmark that needs the
// namespaces reports before it returns.
std::string g_skip;
// Stay empty when setup() stops at the root check, so that remove_namespaces() has nothing to
// delete.
std::string g_a, g_b;
int g_fd_a = -1, g_fd_b = -1;
// Left behind by the measuring benchmarks for BM_Ratios. Zero means that no figure was taken, and
// a reference of zero drops its ratio.
double g_engine_rate = 0, g_plain_rate = 0, g_iperf_rate = 0;
double g_engine_cpu = 0, g_iperf_cpu = 0;  // percent of one processor at 25 Mbit/s

// True only when the shell ran the command and it exited with 0; a failure of system() itself
// counts as false too.
bool run(const std::string &command) { return system((command + " >/dev/null 2>&1").c_str()) == 0; }

void remove_namespaces()
{
    if (!g_a.empty()) run("ip netns del " + g_a);
    if (!g_b.empty()) run("ip netns del " + g_b);
}

// Once, on the main thread before the runtime starts: every thread made
// afterwards is in namespace A.
void setup()
{
    static std::once_flag once;
    // Each benchmark calls setup(), whichever of them the filter lets run first; the work is done
    // once and its outcome stays in g_skip.
    std::call_once(once, [] {
        if (geteuid() != 0) {
            g_skip = "needs root for network namespaces";
            return;
        }
        // The process id keeps two runs at the same time from colliding. It also has to leave the
        // interface names within Linux's 15 characters: "vtba" and a seven-digit id make 11.
        const std::string pid = std::to_string(getpid());
        g_a = "vtbench" + pid + "a";
        g_b = "vtbench" + pid + "b";
        // Registered before anything is made, so that a chain which fails halfway still has its
        // namespaces removed at exit.
        atexit(remove_namespaces);
        // Stops at the first command that fails. The veth pair is created with each end already
        // inside its namespace, so neither end shows up in the host's own.
        const bool made = run("ip netns add " + g_a) && run("ip netns add " + g_b) &&
                          run("ip link add vtba" + pid + " netns " + g_a + " type veth peer name vtbb" + pid +
                              " netns " + g_b) &&
                          run("ip -n " + g_a + " addr add 192.0.2.1/24 dev vtba" + pid) &&
                          run("ip -n " + g_b + " addr add 192.0.2.2/24 dev vtbb" + pid) &&
                          run("ip -n " + g_a + " link set vtba" + pid + " up") &&
                          run("ip -n " + g_b + " link set vtbb" + pid + " up");
        g_fd_a = open(("/var/run/netns/" + g_a).c_str(), O_RDONLY | O_CLOEXEC);
        g_fd_b = open(("/var/run/netns/" + g_b).c_str(), O_RDONLY | O_CLOEXEC);
        // setns comes last, so the thread moves only when everything before it worked. It moves
        // the calling thread alone; threads and processes started from that thread later inherit
        // the namespace.
        if (!made || g_fd_a < 0 || g_fd_b < 0 || setns(g_fd_a, CLONE_NEWNET) != 0) {
            g_skip = "network namespaces cannot be made here";
            return;
        }
        core_sleep_ms(500);  // carrier
        if (core_system_start(0) != CORE_OK) g_skip = "the runtime does not start";
    });
}

int bound_socket(int ns, uint32_t address, CoreUdpAddr *bound)
{
    // A socket belongs for life to the namespace its thread was in when it was created. So the
    // thread steps into `ns` just for the socket call and goes back to A at once, before it can
    // start a thread or child from the wrong side.
    setns(ns, CLONE_NEWNET);
    int fd = socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0);
    setns(g_fd_a, CLONE_NEWNET);
    int size = 4 << 20;
    // The FORCE variants may exceed the system's wmem_max and rmem_max, which needs CAP_NET_ADMIN;
    // 4 << 20 is 4 MiB.
    setsockopt(fd, SOL_SOCKET, SO_SNDBUFFORCE, &size, sizeof(size));
    setsockopt(fd, SOL_SOCKET, SO_RCVBUFFORCE, &size, sizeof(size));
    sockaddr_in sa = {};
    sa.sin_family = AF_INET;
    sa.sin_addr.s_addr = address;
    socklen_t length = sizeof(sa);
    // sin_port is still zero, so the kernel picks a free port; getsockname then reads it back for
    // `bound`, in network order like the address.
    bind(fd, reinterpret_cast<sockaddr *>(&sa), sizeof(sa));
    getsockname(fd, reinterpret_cast<sockaddr *>(&sa), &length);
    bound->address = sa.sin_addr.s_addr;
    bound->port = sa.sin_port;
    return fd;
}

// 64 messages of the same payload to `to`, for sendmmsg.
struct SameDatagrams {
    sockaddr_in sa = {};
    iovec vector = {};
    mmsghdr messages[64] = {};

    // Keeps a pointer into `payload` and copies nothing, so the vector must outlive this object
    // and must not be resized.
    SameDatagrams(CoreUdpAddr to, std::vector<uint8_t> &payload)
    {
        sa.sin_family = AF_INET;
        sa.sin_addr.s_addr = to.address;
        sa.sin_port = to.port;
        vector = {payload.data(), payload.size()};
        // All 64 headers share one address and one iovec, which works because sending only reads
        // them.
        for (mmsghdr &m : messages) {
            m.msg_hdr.msg_name = &sa;
            m.msg_hdr.msg_namelen = sizeof(sa);
            m.msg_hdr.msg_iov = &vector;
            m.msg_hdr.msg_iovlen = 1;
        }
    }
    // The messages point at this object's own `sa` and `vector`; a copy's messages would still
    // point into the original.
    SameDatagrams(const SameDatagrams &) = delete;
    SameDatagrams &operator=(const SameDatagrams &) = delete;
};

// Sends 1440-byte datagrams to `to` as fast as sendmmsg goes for the
// duration; returns how many left.
uint64_t blast(int fd, CoreUdpAddr to, uint32_t seconds)
{
    std::vector<uint8_t> payload(kDatagram, 0x5A);
    SameDatagrams same(to, payload);
    mmsghdr *messages = same.messages;
    uint64_t sent = 0;
    const uint64_t end = core_clock_mono_ms() + seconds * 1000;
    // The clock is read once per batch, so the run can go past its end by one sendmmsg call.
    while (core_clock_mono_ms() < end) {
        int n = sendmmsg(fd, messages, 64, 0);
        // sendmmsg may take fewer than 64, and only those taken count. They have left the socket,
        // which does not mean that they arrived.
        if (n > 0) sent += static_cast<uint64_t>(n);
    }
    return sent;
}

// Sends 1440-byte datagrams to `to` at `bits_per_second`, each
// millisecond what is due, from a child process, so that the sender's
// processor time is not the receiver's. Returns the child's pid.
pid_t paced_sender(int fd, CoreUdpAddr to, uint64_t bits_per_second, uint32_t seconds)
{
    // Filled before the fork, so the child, which has only the forking thread of a threaded
    // process, needs no vector allocation of its own.
    std::vector<uint8_t> payload(kDatagram, 0x5A);
    const pid_t child = fork();
    if (child != 0) return child;
    SameDatagrams same(to, payload);
    mmsghdr *messages = same.messages;
    // 25,000,000 / 8 / 1440 / 1000 gives about 2.17 datagrams per millisecond.
    const double per_ms = static_cast<double>(bits_per_second) / 8.0 / kDatagram / 1000.0;
    const uint64_t start = core_clock_mono_ms();
    uint64_t sent = 0;
    for (uint64_t now = start; now < start + seconds * 1000ull; now = core_clock_mono_ms()) {
        // The total due since the start, not this millisecond's share, so fractions and late
        // wake-ups are made up and do not add up to a drift. At 2.17 per millisecond the totals
        // run 2, 4, 6, 8, 10, 13.
        const uint64_t due = static_cast<uint64_t>(static_cast<double>(now - start + 1) * per_ms);
        while (sent < due) {
            // No more than 64 per call, the size of the message array; a larger backlog takes
            // further rounds of the loop.
            const int n = sendmmsg(fd, messages, static_cast<unsigned>(due - sent < 64 ? due - sent : 64), 0);
            // What could not be sent stays in due - sent and is tried again after the sleep.
            if (n <= 0) break;
            sent += static_cast<uint64_t>(n);
        }
        usleep(1000);
    }
    // Not exit(): that would run the inherited atexit handler, and the child would delete the
    // namespaces while the parent is still using them.
    _exit(0);
}

// User and system time of all threads of this process. RUSAGE_SELF leaves children out, which is
// why the paced sender is a child.
double process_cpu_seconds()
{
    rusage usage = {};
    getrusage(RUSAGE_SELF, &usage);
    return static_cast<double>(usage.ru_utime.tv_sec + usage.ru_stime.tv_sec) +
           static_cast<double>(usage.ru_utime.tv_usec + usage.ru_stime.tv_usec) / 1e6;
}

// Added to by the engine's datagram callback, and reset and read by the benchmark's thread.
std::atomic<uint64_t> g_delivered{0};

int count_datagrams(const CoreQueueEntry *, uint64_t count, void *, uint64_t)
{
    g_delivered.fetch_add(count);
    return 0;
}

// The engine receives in namespace A from a bare socket in B, which is entered as a peer by hand,
// so the benchmark itself plays no handshake. The flood gives the rates; a paced run outside the
// timed loop gives the processor time.
void BM_EngineReceive(benchmark::State &state)
{
    setup();
    if (!g_skip.empty()) {
        state.SkipWithError(g_skip.c_str());
        return;
    }
    FlowmeshEngineConfig config = {};
    FlowmeshConfig &c = config.configuration;
    c.base_port = 45000;
    c.adapter_index = -1;
    c.flags = FLOWMESH_ROLE_IDENTITY | FLOWMESH_ROLE_KEY | FLOWMESH_MODE_LAN;
    c.key_options = FLOWMESH_KEYS_128;
    config.datagram = count_datagrams;
    const uint64_t handle = flowmesh_engine_create(&config);
    if (handle == 0) {
        state.SkipWithError("the engine does not start");
        return;
    }
    CoreHandleTable *table = core_handle_tables[CORE_HANDLES_NETWORK];
    // Held through both runs, because the instance's counters and address are read all the while,
    // and released just before the engine is closed.
    auto *engine = static_cast<FlowmeshEngine *>(core_handle_acquire(table, handle));
    FlowmeshAdapterInstance *instance = flowmesh_engine_instance_of(core_store_first(engine->instances));
    core_store_unref(engine->instances);
    CoreUdpAddr from;
    const int fd = bound_socket(g_fd_b, kSender, &from);
    FlowmeshPeerInit peer = {};
    memset(peer.identity.key, 1, sizeof(peer.identity.key));
    core_name_make(&peer.identity);
    // The peer gets the address and the kernel-chosen port of the sending socket, so the socket
    // must be bound first.
    peer.data_address = peer.announced = from;
    flowmesh_peer_insert(instance, &peer);

    double received = 0, delivered = 0, sent = 0;
    for (auto _ : state) {
        // The engine's counter runs on from iteration to iteration, so the difference is taken;
        // g_delivered is simply reset.
        const uint64_t before = flowmesh_instance_counters(instance).received;
        g_delivered.store(0);
        sent += static_cast<double>(blast(fd, instance->adapter.address, kSeconds));
        core_sleep_ms(200);  // let the last ones through
        received += static_cast<double>(flowmesh_instance_counters(instance).received - before);
        delivered += static_cast<double>(g_delivered.load());
    }
    const double iterations = static_cast<double>(state.iterations());
    // Rates are over the sending time alone, without the 200 ms of draining. The plain receiver's
    // rate is worked out the same way, which keeps the ratio fair.
    g_engine_rate = delivered / iterations / kSeconds;
    state.counters["sent_per_s"] = sent / iterations / kSeconds;
    state.counters["received_per_s"] = received / iterations / kSeconds;
    state.counters["delivered_per_s"] = g_engine_rate;

    // The paced run: the whole process's processor time while it receives,
    // the bench's own thread asleep in waitpid.
    core_sleep_ms(500);
    g_delivered.store(0);
    const double cpu_before = process_cpu_seconds();
    const uint64_t started = core_clock_mono_ns();
    const pid_t child = paced_sender(fd, instance->adapter.address, kPacedBitsPerSecond, kPacedSeconds);
    int status = 0;
    waitpid(child, &status, 0);
    // Time for the last datagrams to be handled. It falls inside both the processor time and the
    // wall time, so the two cover the same span.
    core_sleep_ms(100);
    const double wall = static_cast<double>(core_clock_mono_ns() - started) / 1e9;
    // 100 is one processor fully busy, and several threads together can go above it. For example,
    // 0.5 s of processor time over 10.1 s gives about 5.
    g_engine_cpu = 100.0 * (process_cpu_seconds() - cpu_before) / wall;
    state.counters["cpu_percent_25mbit"] = g_engine_cpu;
    // A count over the whole paced run, not a rate; near 21,700 means that little was lost and the
    // processor figure stands for the full stream.
    state.counters["delivered_25mbit"] = static_cast<double>(g_delivered.load());
    close(fd);
    core_handle_release(table, handle);
    flowmesh_engine_close(handle);
}

void BM_PlainRecvmmsg(benchmark::State &state)
{
    setup();
    if (!g_skip.empty()) {
        state.SkipWithError(g_skip.c_str());
        return;
    }
    CoreUdpAddr at, from;
    const int receiver = bound_socket(g_fd_a, kReceiver, &at);
    const int sender = bound_socket(g_fd_b, kSender, &from);
    double received = 0;
    for (auto _ : state) {
        std::atomic<bool> stop{false};
        std::atomic<uint64_t> count{0};
        std::thread reader([&] {
            // 64 x 1440 is 92,160 bytes, kept off the thread's stack. Sharing it between
            // iterations works because each reader is joined before the next one starts.
            static uint8_t buffers[64][kDatagram];
            mmsghdr messages[64] = {};
            iovec vectors[64];
            for (int i = 0; i < 64; ++i) {
                vectors[i] = {buffers[i], kDatagram};
                messages[i].msg_hdr.msg_iov = &vectors[i];
                messages[i].msg_hdr.msg_iovlen = 1;
            }
            while (!stop.load()) {
                pollfd p = {receiver, POLLIN, 0};
                // The 10 ms limit lets the loop notice `stop` when nothing arrives.
                if (poll(&p, 1, 10) <= 0) continue;
                // Takes what is queued, up to 64, without waiting for a full batch.
                int n = recvmmsg(receiver, messages, 64, MSG_DONTWAIT, nullptr);
                if (n > 0) count.fetch_add(static_cast<uint64_t>(n));
            }
        });
        blast(sender, at, kSeconds);
        core_sleep_ms(200);
        stop.store(true);
        // The reader holds `stop` and `count` by reference, so it must end before they go out of
        // scope, and before the final count is read.
        reader.join();
        received += static_cast<double>(count.load());
    }
    g_plain_rate = received / static_cast<double>(state.iterations()) / kSeconds;
    state.counters["received_per_s"] = g_plain_rate;
    close(receiver);
    close(sender);
}

// A plain text search: the first such key after `from` wins, even one in a later object. The
// opening quote is part of the pattern, so "packets" does not match "lost_packets". The 3 skips
// two quotes and the colon, and atof passes over blanks. A missing key reads as 0.
double json_number(const std::string &json, size_t from, const char *key)
{
    const size_t at = json.find(std::string("\"") + key + "\":", from);
    return at == std::string::npos ? 0 : atof(json.c_str() + at + strlen(key) + 3);
}

void BM_Iperf3Udp(benchmark::State &state)
{
    setup();
    if (!g_skip.empty()) {
        state.SkipWithError(g_skip.c_str());
        return;
    }
    // Checked apart from the measurement, so that a missing tool is reported as such and not as a
    // failed run.
    if (!run("iperf3 --version")) {
        state.SkipWithError("iperf3 is missing");
        return;
    }
    double rate = 0;
    for (auto _ : state) {
        const std::string command = "ip netns exec " + g_b + " iperf3 -c 192.0.2.1 -p 5299 -u -l 1440 -b 0 -t " +
                                    std::to_string(kSeconds) + " -J 2>/dev/null";
        const std::string json =
            bench_iperf3_report({"ip", "netns", "exec", g_a, "iperf3", "-s", "-1", "-p", "5299"}, command);
        const size_t end = json.find("\"end\":");
        const size_t sum = end == std::string::npos ? end : json.find("\"sum\":", end);
        if (sum == std::string::npos) {
            state.SkipWithError("iperf3 gave no summary");
            return;
        }
        const double seconds = json_number(json, sum, "seconds");
        const double packets = json_number(json, sum, "packets");
        const double lost = json_number(json, sum, "lost_packets");
        // Datagrams that arrived per second: 100,000 packets with 4,000 lost in 1 s give 96,000. A
        // duration of zero adds nothing, which avoids the division.
        if (seconds > 0) rate += (packets - lost) / seconds;
    }
    g_iperf_rate = rate / static_cast<double>(state.iterations());
    state.counters["received_per_s"] = g_iperf_rate;
}

// iperf3's server at the same paced rate: its own report of the remote
// (server) process's processor time, in percent of one processor.
void BM_Iperf3Udp25(benchmark::State &state)
{
    setup();
    if (!g_skip.empty()) {
        state.SkipWithError(g_skip.c_str());
        return;
    }
    if (!run("iperf3 --version")) {
        state.SkipWithError("iperf3 is missing");
        return;
    }
    for (auto _ : state) {
        const std::string command = "ip netns exec " + g_b + " iperf3 -c 192.0.2.1 -p 5298 -u -l 1440 -b " +
                                    std::to_string(kPacedBitsPerSecond) + " -t " + std::to_string(kPacedSeconds) +
                                    " -J 2>/dev/null";
        const std::string json =
            bench_iperf3_report({"ip", "netns", "exec", g_a, "iperf3", "-s", "-1", "-p", "5298"}, command);
        // The search for "remote_total" starts at this block, so an earlier key of that name could
        // not be taken for it.
        const size_t cpu = json.find("\"cpu_utilization_percent\"");
        if (cpu == std::string::npos) {
            state.SkipWithError("iperf3 gave no processor figures");
            return;
        }
        // Assigned, not summed, which suits the single iteration this benchmark is registered
        // with.
        g_iperf_cpu = json_number(json, cpu, "remote_total");
    }
    state.counters["cpu_percent_25mbit"] = g_iperf_cpu;
}

void BM_Ratios(benchmark::State &state)
{
    // There is nothing to time here, but the library expects the state loop to be run.
    for (auto _ : state) benchmark::DoNotOptimize(g_engine_rate);
    // Above 1 the engine receives more than the reference. For the processor ratio below, under 1
    // means that the engine spends less.
    if (g_plain_rate > 0) state.counters["engine_vs_recvmmsg"] = g_engine_rate / g_plain_rate;
    if (g_iperf_rate > 0) state.counters["engine_vs_iperf3"] = g_engine_rate / g_iperf_rate;
    if (g_iperf_cpu > 0) state.counters["cpu_25mbit_vs_iperf3"] = g_engine_cpu / g_iperf_cpu;
}

// Benchmarks run in the order of registration, so BM_Ratios must stay last to find the others'
// figures. Iterations are fixed because each lasts a second or more, and real time is used because
// the work happens in other threads and processes.
BENCHMARK(BM_EngineReceive)->Iterations(2)->UseRealTime()->Unit(benchmark::kMillisecond);
BENCHMARK(BM_PlainRecvmmsg)->Iterations(2)->UseRealTime()->Unit(benchmark::kMillisecond);
BENCHMARK(BM_Iperf3Udp)->Iterations(2)->UseRealTime()->Unit(benchmark::kMillisecond);
BENCHMARK(BM_Iperf3Udp25)->Iterations(1)->UseRealTime()->Unit(benchmark::kMillisecond);
BENCHMARK(BM_Ratios)->Iterations(1);

}  // namespace
