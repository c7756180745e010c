// Bulk transfer over the reliable stream through the impairment relay on
// loopback, at 0% and 5% loss each way, beside srt-file-transmit moving a
// file of the same size through the same relay (when srt-tools is
// installed; its rows are skipped otherwise), and beside TCP moving the
// same bytes with one 1440-byte segment per packet through the same share
// of random loss each way (iptables' random drop on the loopback of a
// network namespace of its own; the rows are skipped without root). Figures are MB/s of payload
// delivered in order; both sides run in this process, so the stream rows
// include sealing, opening and the relay's own copying.
//
// Both stream ends use 4 MiB buffers and the time-outs a stream request
// may give (minimum 100 ms, maximum 1000 ms); SRT runs with its defaults
// in file mode.
#include <benchmark/benchmark.h>

#include <arpa/inet.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <sched.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>
#include <thread>
#include <vector>

#include "core/executor.h"
#include "core/handle.h"
#include "core/pool.h"
#include "core/system.h"
#include "flowmesh/names.h"
#include "flowmesh/reliable.h"
#include "harness.h"

namespace {

constexpr uint64_t kBuffer = 4 << 20;

uint64_t size_for(int64_t loss_percent) { return loss_percent == 0 ? 64ull << 20 : 4ull << 20; }

FlowmeshRelayConfig relay_config(int64_t loss_percent)
{
    FlowmeshRelayConfig c = {};
    c.seed = 7;
    c.loss = static_cast<double>(loss_percent) / 100.0;
    c.max_ms = 600000;
    return c;
}

struct Receiver {
    std::atomic<uint64_t> bytes{0};
    std::atomic<uint64_t> handle{0};
    static int on_data(uint16_t, const CoreName *, const void *, uint64_t length, void *context)
    {
        Receiver *r;
        memcpy(&r, context, sizeof(r));
        r->bytes.fetch_add(length);
        return 0;
    }
    static void sink(const CoreQueueEntry *records, uint64_t count, void *user)
    {
        const uint64_t handle = static_cast<Receiver *>(user)->handle.load();
        if (handle != 0) flowmesh_transport_receive(handle, FLOWMESH_STREAM_RELIABLE, records, count);
    }
};

FlowmeshTransportParams params(uint16_t local, uint16_t remote, bool initiator, FlowmeshHarnessEndpoint *self,
                               CoreUdpAddr to, Receiver *receiver)
{
    FlowmeshTransportParams p = {};
    p.kind = FLOWMESH_STREAM_RELIABLE;
    p.local_id = local;
    p.peer_id = remote;
    p.options = initiator ? FLOWMESH_RELIABLE_OPT_INITIATOR : 0;
    p.initial_sequence = initiator ? 1000 : 900000;
    p.sequence_limit = 0xFFFFFFFFFFFF0000ull;
    p.send_buffer = p.receive_buffer = kBuffer;
    p.handshake_ms = 250;
    p.min_rto_ms = 100;
    p.max_rto_ms = 1000;
    p.local_flags = p.peer_flags = FLOWMESH_FLAG_SET_RELIABLE;
    p.header_key.kind = p.payload_key.kind = 1;
    p.header_key.length = p.payload_key.length = 16;
    for (int i = 0; i < 16; ++i) {
        p.header_key.key[i] = static_cast<uint8_t>(i + 1);
        p.payload_key.key[i] = static_cast<uint8_t>(0x40 + i);
    }
    p.send_fn = flowmesh_harness_send;
    memcpy(p.send_context, &self, sizeof(self));
    p.data_fn = Receiver::on_data;
    memcpy(p.data_context, &receiver, sizeof(receiver));
    p.peer_address = to.address;
    p.peer_port = to.port;
    return p;
}

void release_stream(uint64_t handle)
{
    CoreHandleTable *table = core_handle_tables[CORE_HANDLES_NETWORK];
    core_handle_release(table, handle);
    core_handle_wait_freed(table, handle);
}

void BM_ReliableBulk(benchmark::State &state)
{
    const int64_t loss = state.range(0);
    const uint64_t size = size_for(loss);
    core_system_start(0);
    CorePoolConfig config = {0x400000, 128, CORE_POOL_ARENA};
    CorePool *nodes = core_pool_create(&config);
    CoreName pool_name, executor_name;
    core_name_format(&pool_name, "%s", FLOWMESH_STREAM_POOL);
    core_name_format(&executor_name, "%s", FLOWMESH_STREAM_EXECUTOR);
    core_pool_register(&pool_name, nodes);
    core_executor_create(&executor_name);
    flowmesh_reliable_register();
    uint8_t key_bytes[16];
    for (int i = 0; i < 16; ++i) key_bytes[i] = static_cast<uint8_t>(i + 1);
    CoreAesKey *header_key = core_aes_create(key_bytes, 16);
    std::vector<uint8_t> data(size, 0x5A);

    for (auto _ : state) {
        Receiver ra, rb;
        FlowmeshHarnessEndpoint *a = flowmesh_harness_endpoint_create(header_key, Receiver::sink, &ra);
        FlowmeshHarnessEndpoint *b = flowmesh_harness_endpoint_create(header_key, Receiver::sink, &rb);
        const FlowmeshRelayConfig rc = relay_config(loss);
        FlowmeshRelay *relay =
            flowmesh_relay_create(&rc, flowmesh_harness_endpoint_address(a), flowmesh_harness_endpoint_address(b));
        FlowmeshTransportParams pa = params(5, 9, true, a, flowmesh_relay_address(relay, 0), &ra);
        FlowmeshTransportParams pb = params(9, 5, false, b, flowmesh_relay_address(relay, 1), &rb);
        const uint64_t ha = flowmesh_transport_create(&pa), hb = flowmesh_transport_create(&pb);
        ra.handle = ha;
        rb.handle = hb;
        flowmesh_transport_accept(hb, 3);
        flowmesh_transport_connect(ha, 3);
        FlowmeshReliableCounters c = {};
        flowmesh_harness_wait([&] { return flowmesh_reliable_counters(ha, &c) == CORE_OK && c.state == 4; }, 10000);

        const auto start = std::chrono::steady_clock::now();
        uint64_t offset = 0;
        while (offset < size) {
            uint64_t length = size - offset;
            flowmesh_transport_send(ha, 3, 0, data.data() + offset, &length);
            offset += length;
            if (length == 0) std::this_thread::sleep_for(std::chrono::microseconds(200));
        }
        while (rb.bytes.load() < size) std::this_thread::sleep_for(std::chrono::microseconds(200));
        const double seconds = std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
        state.SetIterationTime(seconds);
        state.counters["MB/s"] = static_cast<double>(size) / 1e6 / seconds;
        // What the sender ended with, and how the receiver asked for losses.
        FlowmeshReliableCounters sender = {}, receiver = {};
        flowmesh_reliable_counters(ha, &sender);
        flowmesh_reliable_counters(hb, &receiver);
        state.counters["window"] = static_cast<double>(sender.congestion_window / FLOWMESH_DATAGRAM_MAX);
        state.counters["resent"] = static_cast<double>(sender.retransmissions);
        state.counters["asked"] = static_cast<double>(receiver.resend_requests);
        state.counters["go_backs"] = static_cast<double>(receiver.go_backs);
        state.counters["rtt_ms"] = static_cast<double>(sender.round_trip_ms);

        release_stream(ha);
        release_stream(hb);
        flowmesh_relay_destroy(&relay);
        flowmesh_harness_endpoint_destroy(&a);
        flowmesh_harness_endpoint_destroy(&b);
    }
    state.SetBytesProcessed(static_cast<int64_t>(size) * state.iterations());
    core_aes_destroy(&header_key);
    core_executor_destroy(&executor_name);
    core_system_stop();
    core_pool_unregister(&pool_name);
    core_pool_destroy(&nodes);
}
BENCHMARK(BM_ReliableBulk)->Arg(0)->Arg(5)->Iterations(1)->UseManualTime()->Unit(benchmark::kMillisecond);

// A free UDP port on 127.0.0.1, network order (the socket is closed again).
uint16_t free_port()
{
    int fd = socket(AF_INET, SOCK_DGRAM, 0);
    sockaddr_in addr = {};
    addr.sin_family = AF_INET;
    addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    socklen_t len = sizeof(addr);
    bind(fd, reinterpret_cast<sockaddr *>(&addr), sizeof(addr));
    getsockname(fd, reinterpret_cast<sockaddr *>(&addr), &len);
    close(fd);
    return addr.sin_port;
}

// Whether `path` holds exactly `size` bytes of `fill`.
bool file_is(const std::string &path, uint64_t size, uint8_t fill)
{
    FILE *f = fopen(path.c_str(), "rb");
    if (f == nullptr) return false;
    std::vector<uint8_t> got(size + 1);
    const size_t n = fread(got.data(), 1, got.size(), f);
    fclose(f);
    if (n != size) return false;
    for (uint64_t i = 0; i < size; ++i)
        if (got[i] != fill) return false;
    return true;
}

// srt-file-transmit caller -> relay -> listener, a file of the same size.
// SRT's file mode fills 1472-byte datagrams, which the relay, like our
// own path, refuses above 1440 bytes: both ends are given an MSS of 1468
// (1440-byte datagrams). A run counts only when the listener stored the
// whole file unchanged.
void BM_SrtFileTransmit(benchmark::State &state)
{
    if (system("command -v srt-file-transmit >/dev/null 2>&1") != 0) {
        state.SkipWithError("srt-file-transmit not installed");
        for (auto _ : state) {
        }
        return;
    }
    const int64_t loss = state.range(0);
    const uint64_t size = size_for(loss);
    const std::string in = "/tmp/veltrana_srt_in.bin", out = "/tmp/veltrana_srt_out";
    mkdir(out.c_str(), 0700);
    {
        std::vector<uint8_t> data(size, 0x5A);
        FILE *f = fopen(in.c_str(), "wb");
        fwrite(data.data(), 1, data.size(), f);
        fclose(f);
    }
    for (auto _ : state) {
        const uint16_t caller_port = free_port(), listener_port = free_port();
        const CoreUdpAddr caller = {htonl(INADDR_LOOPBACK), caller_port};
        const CoreUdpAddr listener = {htonl(INADDR_LOOPBACK), listener_port};
        const FlowmeshRelayConfig rc = relay_config(loss);
        FlowmeshRelay *relay = flowmesh_relay_create(&rc, caller, listener);
        const uint16_t relay_port = ntohs(flowmesh_relay_address(relay, 0).port);
        // The listener stores the file under its sent name in the output
        // folder, and exits once it has it all.
        const std::string listen = "timeout 120 srt-file-transmit -q 'srt://:" + std::to_string(ntohs(listener_port)) +
                                   "?mode=listener&mss=1468' 'file://" + out + "/' >/dev/null 2>&1";
        const std::string call = "timeout 120 srt-file-transmit -q 'file://" + in + "' 'srt://127.0.0.1:" +
                                 std::to_string(relay_port) + "?mode=caller&mss=1468&port=" +
                                 std::to_string(ntohs(caller_port)) + "' >/dev/null 2>&1";
        const std::string stored = out + "/veltrana_srt_in.bin";
        unlink(stored.c_str());
        int rc_listen = -1;
        std::thread listener_thread([&] { rc_listen = system(listen.c_str()); });
        std::this_thread::sleep_for(std::chrono::milliseconds(300));
        const auto start = std::chrono::steady_clock::now();
        const int rc_call = system(call.c_str());
        listener_thread.join();
        const double seconds = std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
        flowmesh_relay_destroy(&relay);
        // The caller may end with a send-buffer error after its last
        // packet is out; what counts is the file the listener stored.
        (void)rc_call;
        if (rc_listen != 0 || !file_is(stored, size, 0x5A)) {
            state.SkipWithError("srt-file-transmit did not deliver the file");
            break;
        }
        state.SetIterationTime(seconds);
        state.counters["MB/s"] = static_cast<double>(size) / 1e6 / seconds;
    }
    state.SetBytesProcessed(static_cast<int64_t>(size) * state.iterations());
    unlink(in.c_str());
    unlink((out + "/veltrana_srt_in.bin").c_str());
    rmdir(out.c_str());
}
BENCHMARK(BM_SrtFileTransmit)->Arg(0)->Arg(5)->Iterations(1)->UseManualTime()->Unit(benchmark::kMillisecond);

// Moves `size` bytes over a TCP connection on 127.0.0.1 with a 1440-byte
// segment; the seconds first byte to last, or a negative value.
double tcp_transfer(uint64_t size)
{
    const int mss = 1440;
    int listener = socket(AF_INET, SOCK_STREAM, 0);
    setsockopt(listener, IPPROTO_TCP, TCP_MAXSEG, &mss, sizeof(mss));
    sockaddr_in addr = {};
    addr.sin_family = AF_INET;
    addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    socklen_t len = sizeof(addr);
    if (bind(listener, reinterpret_cast<sockaddr *>(&addr), sizeof(addr)) != 0 || listen(listener, 1) != 0 ||
        getsockname(listener, reinterpret_cast<sockaddr *>(&addr), &len) != 0)
        return -1;
    int client = socket(AF_INET, SOCK_STREAM, 0);
    setsockopt(client, IPPROTO_TCP, TCP_MAXSEG, &mss, sizeof(mss));
    if (connect(client, reinterpret_cast<sockaddr *>(&addr), sizeof(addr)) != 0) return -1;
    int server = accept(listener, nullptr, nullptr);
    close(listener);
    if (server < 0) return -1;
    std::vector<uint8_t> data(size, 0x5A);
    const auto start = std::chrono::steady_clock::now();
    std::thread sender([&] {
        uint64_t sent = 0;
        while (sent < size) {
            const ssize_t n = send(client, data.data() + sent, size - sent, 0);
            if (n <= 0) break;
            sent += static_cast<uint64_t>(n);
        }
    });
    std::vector<uint8_t> in(1 << 16);
    uint64_t got = 0;
    while (got < size) {
        const ssize_t n = recv(server, in.data(), in.size(), 0);
        if (n <= 0) break;
        got += static_cast<uint64_t>(n);
    }
    const double seconds = std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
    sender.join();
    close(client);
    close(server);
    return got == size ? seconds : -1;
}

// TCP through random loss of `loss_percent` each way, one segment per
// packet: in a child in a network namespace of its own, whose loopback
// output drops at random (both directions leave through it) and carries
// single segments (gso_max_segs 1), so a drop takes one segment as the
// relay's takes one datagram. The seconds, or a negative value when the
// namespace or the drop rule cannot be made.
double tcp_lossy_transfer(uint64_t size, int64_t loss_percent)
{
    int fds[2];
    if (pipe(fds) != 0) return -1;
    const pid_t child = fork();
    if (child == 0) {
        close(fds[0]);
        double seconds = -1;
        if (unshare(CLONE_NEWNET) == 0) {
            std::string setup = "ip link set lo up && ip link set dev lo gso_max_segs 1";
            if (loss_percent > 0)
                setup += " && iptables -A OUTPUT -o lo -m statistic --mode random --probability " +
                         std::to_string(static_cast<double>(loss_percent) / 100.0) + " -j DROP";
            if (system((setup + " >/dev/null 2>&1").c_str()) == 0) seconds = tcp_transfer(size);
        }
        (void)!write(fds[1], &seconds, sizeof(seconds));
        _exit(0);
    }
    close(fds[1]);
    double seconds = -1;
    if (child < 0 || read(fds[0], &seconds, sizeof(seconds)) != sizeof(seconds)) seconds = -1;
    close(fds[0]);
    if (child > 0) waitpid(child, nullptr, 0);
    return seconds;
}

void BM_TcpOneSegmentPerPacket(benchmark::State &state)
{
    const int64_t loss = state.range(0);
    const uint64_t size = size_for(loss);
    for (auto _ : state) {
        const double seconds = tcp_lossy_transfer(size, loss);
        if (seconds <= 0) {
            state.SkipWithError("no namespace with random drops (needs root, ip and iptables)");
            break;
        }
        state.SetIterationTime(seconds);
        state.counters["MB/s"] = static_cast<double>(size) / 1e6 / seconds;
    }
    state.SetBytesProcessed(static_cast<int64_t>(size) * state.iterations());
}
BENCHMARK(BM_TcpOneSegmentPerPacket)->Arg(0)->Arg(5)->Iterations(1)->UseManualTime()->Unit(benchmark::kMillisecond);

}  // namespace
