// The liveness judge: its rules as a table, ICMP reports as the kernel
// hands them over, and one engine on 127.0.0.3 in LAN discovery mode whose
// peers are scripted nodes on 127.0.0.2 made of plain sockets: they talk,
// fall silent, close their port or come back on another one. The test
// plays the core: a datagram that begins with 'S' stands for one that
// opened with the session key (the routing's own count is the streams
// suite's), and the test confirms the peers. Limits are crossed with the
// test clock.
#include <gtest/gtest.h>

#include <arpa/inet.h>
#include <chrono>
#include <iterator>
#include <linux/errqueue.h>
#include <memory>
#include <mutex>
#include <netinet/in.h>
#include <netinet/ip_icmp.h>
#include <thread>
#include <unistd.h>
#include <vector>

#include "core/clock.h"
#include "core/crypto.h"
#include "core/system.h"
#include "flowmesh/discovery.h"
#include "flowmesh/engine_support.h"
#include "flowmesh/liveness.h"
#include "flowmesh/netcrypto/announce.h"
#include "wait.h"

namespace {

uint32_t loopback(uint8_t last) { return htonl(0x7F000000u | last); }

bool same(const CoreUdpAddr &a, const CoreUdpAddr &b) { return a.address == b.address && a.port == b.port; }

// ---- the rules ----

TEST(LivenessRules, Verdicts)
{
    const uint64_t c = 100000;  // confirmed at
    struct Case {
        const char *purpose;
        FlowmeshLivenessFacts facts;  // heard, announced, confirmed, hint, probed, first probe, unreachable
        uint64_t now;
        FlowmeshVerdict verdict;
    } cases[] = {
        {"just confirmed", {c, 0, c, 0, 0, 0, 0}, c + 1, FLOWMESH_VERDICT_KEEP},
        {"announcing, silent 19.999 s", {c, c + 1, c, 0, 0, 0, 0}, c + 1 + 19999, FLOWMESH_VERDICT_KEEP},
        {"announcing, silent 20 s", {c, c + 1, c, 0, 0, 0, 0}, c + 1 + 20000, FLOWMESH_VERDICT_END_SILENT},
        {"a stream heard lately keeps an announcer", {c + 15000, c + 1, c, 0, 0, 0, 0}, c + 30000,
         FLOWMESH_VERDICT_KEEP},
        {"no announcement since the confirmation: 34.999 s", {c, c - 5, c, 0, 0, 0, 0}, c + 34999,
         FLOWMESH_VERDICT_KEEP},
        {"no announcement since the confirmation: 35 s", {c, c - 5, c, 0, 0, 0, 0}, c + 35000,
         FLOWMESH_VERDICT_END_SILENT},
        {"direct mode, keep-alives heard", {c + 30000, 0, c, 0, 0, 0, 0}, c + 64999, FLOWMESH_VERDICT_KEEP},
        {"a fresh hint is probed", {c, 0, c, c + 10, 0, 0, 0}, c + 10, FLOWMESH_VERDICT_PROBE},
        {"a probe 499 ms ago is not repeated", {c, 0, c, c + 10, c + 20, c + 20, 0}, c + 519, FLOWMESH_VERDICT_KEEP},
        {"a probe 500 ms ago is", {c, 0, c, c + 10, c + 20, c + 20, 0}, c + 520, FLOWMESH_VERDICT_PROBE},
        {"a hint answered through the stream", {c + 11, 0, c, c + 10, c + 10, c + 10, 0}, c + 5000,
         FLOWMESH_VERDICT_KEEP},
        {"a hint at the moment last heard is answered", {c + 10, 0, c, c + 10, c + 10, c + 10, 0}, c + 5000,
         FLOWMESH_VERDICT_KEEP},
        // Its port answered port unreachable again after the first probe:
        // closed now, as a killed program's.
        {"a closed port unanswered for 1.999 s", {c, 0, c, c + 10, c + 1510, c + 10, c + 11}, c + 2009,
         FLOWMESH_VERDICT_KEEP},
        {"a closed port unanswered for 2 s", {c, 0, c, c + 10, c + 1510, c + 10, c + 11}, c + 2010,
         FLOWMESH_VERDICT_END_UNANSWERED},
        {"announcements do not answer a hint", {c, c + 1500, c, c + 10, c + 1510, c + 10, c + 10}, c + 2010,
         FLOWMESH_VERDICT_END_UNANSWERED},
        // Nothing said so since the probe: the peer may be a program that
        // runs but is starved, holding its port, and is given longer.
        {"a hint alone unanswered for 2 s is probed again", {c, 0, c, c + 10, c + 1510, c + 10, 0}, c + 2010,
         FLOWMESH_VERDICT_PROBE},
        {"so is one with a report from before the probe", {c, 0, c, c + 10, c + 1510, c + 10, c + 9}, c + 2010,
         FLOWMESH_VERDICT_PROBE},
        {"a hint alone unanswered for 7.999 s", {c, 0, c, c + 10, c + 7510, c + 10, 0}, c + 8009,
         FLOWMESH_VERDICT_KEEP},
        {"a hint alone unanswered for 8 s", {c, 0, c, c + 10, c + 7510, c + 10, 0}, c + 8010,
         FLOWMESH_VERDICT_END_UNANSWERED},
        {"announcements do not answer a hint alone", {c, c + 7500, c, c + 10, c + 7510, c + 10, 0}, c + 8010,
         FLOWMESH_VERDICT_END_UNANSWERED},
        // A starved machine's judge may first look long after the hint.
        {"a judge 3 s late probes before it gives up", {c, 0, c, c + 10, 0, 0, 0}, c + 3010, FLOWMESH_VERDICT_PROBE},
        {"a probe from before the hint does not count", {c, 0, c, c + 10, c + 5, c + 5, 0}, c + 3010,
         FLOWMESH_VERDICT_PROBE},
        {"then the peer has 2 s from that probe: 1.999 s", {c, 0, c, c + 10, c + 4600, c + 3010, c + 3010}, c + 5009,
         FLOWMESH_VERDICT_KEEP},
        {"then the peer has 2 s from that probe: 2 s", {c, 0, c, c + 10, c + 4600, c + 3010, c + 3010}, c + 5010,
         FLOWMESH_VERDICT_END_UNANSWERED},
    };
    for (const Case &k : cases) EXPECT_EQ(flowmesh_liveness_verdict(&k.facts, k.now), k.verdict) << k.purpose;
}

TEST(LivenessRules, KnocksAtAQuietPeer)
{
    const uint64_t c = 100000;  // confirmed at
    struct Case {
        const char *purpose;
        FlowmeshLivenessFacts facts;  // heard, announced, confirmed, hint, probed, first probe, unreachable
        uint64_t knocked, now;
        bool due;
    } cases[] = {
        {"just confirmed", {c, 0, c, 0, 0, 0, 0}, 0, c + 999, false},
        {"quiet for a second since its confirmation", {c, 0, c, 0, 0, 0, 0}, 0, c + 1000, true},
        {"heard lately", {c + 5000, 0, c, 0, 0, 0, 0}, 0, c + 5999, false},
        {"quiet for a second since last heard", {c + 5000, 0, c, 0, 0, 0, 0}, 0, c + 6000, true},
        {"announcements do not count as heard", {c, c + 900, c, 0, 0, 0, 0}, 0, c + 1000, true},
        {"knocked 999 ms ago", {c, 0, c, 0, 0, 0, 0}, c + 1001, c + 2000, false},
        {"knocked a second ago", {c, 0, c, 0, 0, 0, 0}, c + 1000, c + 2000, true},
        {"a hint pending: the probes are at work", {c, 0, c, c + 10, c + 10, c + 10, 0}, 0, c + 1500, false},
        {"a hint answered", {c + 20, 0, c, c + 10, c + 10, c + 10, 0}, 0, c + 1500, true},
    };
    for (const Case &k : cases) EXPECT_EQ(flowmesh_liveness_knock_due(&k.facts, k.knocked, k.now), k.due) << k.purpose;
}

// One error-queue message laid out as recvmsg hands it over.
struct ErrorMessage {
    sockaddr_in to = {};
    alignas(cmsghdr) uint8_t control[CMSG_SPACE(sizeof(sock_extended_err) + sizeof(sockaddr_in))] = {};
    msghdr message = {};

    ErrorMessage(int level, int type, uint8_t origin, uint8_t icmp_type, uint8_t icmp_code, size_t data_bytes,
                 bool named)
    {
        to.sin_family = AF_INET;
        to.sin_addr.s_addr = loopback(9);
        to.sin_port = htons(4000);
        message.msg_name = named ? &to : nullptr;
        message.msg_namelen = named ? sizeof(to) : 0;
        message.msg_control = control;
        message.msg_controllen = sizeof(control);
        cmsghdr *c = CMSG_FIRSTHDR(&message);
        c->cmsg_level = level;
        c->cmsg_type = type;
        c->cmsg_len = CMSG_LEN(data_bytes);
        sock_extended_err error = {};
        error.ee_errno = ECONNREFUSED;
        error.ee_origin = origin;
        error.ee_type = icmp_type;
        error.ee_code = icmp_code;
        memcpy(CMSG_DATA(c), &error, std::min(data_bytes, sizeof(error)));
    }
};

TEST(LivenessRules, OnlyAPortUnreachableNamesAPeer)
{
    const size_t full = sizeof(sock_extended_err);
    struct Case {
        const char *purpose;
        int level, type;
        uint8_t origin, icmp_type, icmp_code;
        size_t data_bytes;
        bool named;
        CoreResult result;
    } cases[] = {
        {"port unreachable", SOL_IP, IP_RECVERR, SO_EE_ORIGIN_ICMP, ICMP_DEST_UNREACH, ICMP_PORT_UNREACH, full, true,
         CORE_OK},
        {"host unreachable", SOL_IP, IP_RECVERR, SO_EE_ORIGIN_ICMP, ICMP_DEST_UNREACH, ICMP_HOST_UNREACH, full, true,
         CORE_DONE},
        {"a time exceeded", SOL_IP, IP_RECVERR, SO_EE_ORIGIN_ICMP, ICMP_TIME_EXCEEDED, 0, full, true, CORE_DONE},
        {"a local error with the same numbers", SOL_IP, IP_RECVERR, SO_EE_ORIGIN_LOCAL, ICMP_DEST_UNREACH,
         ICMP_PORT_UNREACH, full, true, CORE_DONE},
        {"port unreachable without the destination", SOL_IP, IP_RECVERR, SO_EE_ORIGIN_ICMP, ICMP_DEST_UNREACH,
         ICMP_PORT_UNREACH, full, false, CORE_DONE},
        {"an error record cut short", SOL_IP, IP_RECVERR, SO_EE_ORIGIN_ICMP, ICMP_DEST_UNREACH, ICMP_PORT_UNREACH,
         full - 1, true, CORE_ERR},
        {"another control message", SOL_SOCKET, SO_TIMESTAMP, SO_EE_ORIGIN_ICMP, ICMP_DEST_UNREACH,
         ICMP_PORT_UNREACH, full, true, CORE_ERR},
    };
    for (const Case &c : cases) {
        ErrorMessage m(c.level, c.type, c.origin, c.icmp_type, c.icmp_code, c.data_bytes, c.named);
        CoreUdpAddr destination = {};
        EXPECT_EQ(flowmesh_unreachable_of(&m.message, &destination), c.result) << c.purpose;
        if (c.result == CORE_OK) {
            EXPECT_TRUE(same(destination, {loopback(9), htons(4000)})) << c.purpose;
        }
    }
    msghdr empty = {};
    CoreUdpAddr destination = {};
    EXPECT_EQ(flowmesh_unreachable_of(&empty, &destination), CORE_ERR) << "no control buffer";
}

// ---- one engine and scripted peers ----

// The peer callback's reports, and the datagram callback standing in for
// the core's routing.
struct Reports {
    struct Event {
        uint32_t code;
        uint32_t value;
        CoreUdpAddr address;
        CoreName identity;
    };
    std::mutex mutex;
    std::vector<Event> events;
    std::atomic<uint64_t> unsealed{0};

    static int on_peer(const CoreName *, uint32_t code, uint32_t value, const void *data, uint64_t length, void *user)
    {
        auto *self = static_cast<Reports *>(user);
        Event e = {code, value, {}, {}};
        if (code != FLOWMESH_PEER_OFFERED && code != FLOWMESH_PEER_GONE && length >= sizeof(FlowmeshPeerRecord)) {
            const auto *record = static_cast<const FlowmeshPeerRecord *>(data);
            e.address = {record->address, record->port};
            e.identity = record->identity;
        }
        std::lock_guard<std::mutex> guard(self->mutex);
        self->events.push_back(e);
        // No session stands behind a peer here: the instance drops it.
        return code == FLOWMESH_PEER_SILENT ? 1 : 0;
    }

    static int on_datagram(const CoreQueueEntry *records, uint64_t count, void *user, uint64_t)
    {
        auto *self = static_cast<Reports *>(user);
        int sealed = 0;
        for (uint64_t i = 0; i < count; ++i) {
            const auto *datagram = static_cast<const uint8_t *>(records[i].data) + FLOWMESH_RECORD_HEAD;
            if (records[i].length > FLOWMESH_RECORD_HEAD && datagram[0] == 'S')
                ++sealed;
            else
                self->unsealed.fetch_add(1);
        }
        return sealed;
    }

    size_t count(uint32_t code, const CoreUdpAddr &address, uint32_t *value = nullptr)
    {
        std::lock_guard<std::mutex> guard(mutex);
        size_t n = 0;
        for (const Event &e : events)
            if (e.code == code && same(e.address, address)) {
                ++n;
                if (value != nullptr) *value = e.value;
            }
        return n;
    }

    CoreName identity_of(const CoreUdpAddr &address)
    {
        std::lock_guard<std::mutex> guard(mutex);
        for (const Event &e : events)
            if (e.code == FLOWMESH_PEER_READY && same(e.address, address)) return e.identity;
        return {};
    }
};

// A node on 127.0.0.2 made of two plain sockets: the announce socket (its
// address is in its announcement) and the data socket (its node identity
// is made for that address).
struct Scripted {
    NetcryptoNode node = {};
    CoreUdpAddr announce = {}, data = {};
    int announce_fd = -1, data_fd = -1;
    uint8_t block[NETCRYPTO_IDENTITY_BLOCK_SIZE] = {};
};

class LivenessTest : public KeyedEngineSuite<2> {
protected:
    void SetUp() override
    {
        start_system("liveness.test");
        if (HasFatalFailure()) return;
        FlowmeshEngineConfig config = {};
        FlowmeshConfig &c = config.configuration;
        // Its own eight discovery ports, apart from the discovery suite's.
        c.base_port = static_cast<uint16_t>(12000 + (getpid() % 400) * 20);
        c.adapter_index = -1;
        c.flags = FLOWMESH_ROLE_IDENTITY | FLOWMESH_ROLE_KEY | FLOWMESH_FIXED_ADAPTERS | FLOWMESH_MODE_LAN;
        c.key_options = 3;
        c.announce_mode = 1;
        c.rsa_key = keys_[0];
        c.system_name = system_name_;
        core_name_format(&c.user_id, "engine");
        CoreNetAdapter &lo = c.adapters[0];
        lo.flags = CORE_ADAPTER_HAS_IPV4 | CORE_ADAPTER_LOOPBACK | CORE_ADAPTER_LAN;
        lo.address = {loopback(3), 0};
        lo.mask = {htonl(0xFF000000u), 0};
        lo.broadcast = loopback(1);
        snprintf(lo.id, sizeof(lo.id), "6C6F03");
        snprintf(lo.description, sizeof(lo.description), "lo");
        config.peer = Reports::on_peer;
        config.datagram = Reports::on_datagram;
        config.user = &reports_;
        handle_ = flowmesh_engine_create(&config);
        ASSERT_NE(handle_, 0u);
        ref_ = std::make_unique<EngineRef>(handle_);
        instance_ = ref_->instances().at(0);
    }

    void TearDown() override
    {
        ref_.reset();
        if (handle_ != 0) flowmesh_engine_close(handle_);
        for (int fd : sockets_)
            if (fd >= 0) close(fd);
        expect_no_thread_abandoned();
        core_system_stop();
    }

    int socket_at(CoreUdpAddr *bound, uint16_t port = 0)
    {
        int fd = socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0);
        sockaddr_in sa = {};
        sa.sin_family = AF_INET;
        sa.sin_addr.s_addr = loopback(2);
        sa.sin_port = port;
        socklen_t length = sizeof(sa);
        if (fd < 0 || bind(fd, reinterpret_cast<sockaddr *>(&sa), sizeof(sa)) != 0 ||
            getsockname(fd, reinterpret_cast<sockaddr *>(&sa), &length) != 0) {
            if (fd >= 0) close(fd);
            return -1;
        }
        *bound = {sa.sin_addr.s_addr, sa.sin_port};
        sockets_.push_back(fd);
        return fd;
    }

    void close_socket(int fd)
    {
        for (int &held : sockets_)
            if (held == fd) held = -1;
        close(fd);
    }

    // A scripted node of user `user`; `data_port` 0 for a fresh one, else
    // that port (network order) again.
    bool make(Scripted *s, const char *user, int seed, uint16_t data_port = 0)
    {
        s->announce_fd = socket_at(&s->announce);
        s->data_fd = socket_at(&s->data, data_port);
        if (s->announce_fd < 0 || s->data_fd < 0) return false;
        NetcryptoNode &n = s->node;
        n.system_name = system_name_;
        core_name_format(&n.user_id, "%s", user);
        n.key_options = 3;
        n.adapter_ipv4 = s->data.address;
        n.key = keys_[1];
        netcrypto_broadcast_identity(&s->announce, n.broadcast_identity);
        return netcrypto_derive_identity(&s->data, seed, &n.user_id, &n.system_name, &n.first_identity,
                                         &n.first_identity_hash) == CORE_OK &&
               netcrypto_sign_identity(&n, NETCRYPTO_DISCOVERY, s->block) == CORE_OK;
    }

    CoreUdpAddr listen() const { return {loopback(3), instance_->listen_port}; }

    bool announce(const Scripted &s)
    {
        return send_raw(s.announce_fd, listen(), s.node.broadcast_identity, NETCRYPTO_ANNOUNCEMENT_SIZE);
    }

    bool send_block(const Scripted &s)
    {
        return send_raw(s.data_fd, instance_->discovery_address, s.block, sizeof(s.block));
    }

    // A datagram on the data path: 'S' for one the core would take as the
    // peer's, 'U' for one it would not.
    bool say(const Scripted &s, char kind)
    {
        uint8_t datagram[48] = {static_cast<uint8_t>(kind)};
        return send_raw(s.data_fd, instance_->adapter.address, datagram, sizeof(datagram));
    }

    // Announcement and identity block until the engine (the greater
    // identity, so the key sender) reports the peer ready.
    // It returns once the engine has taken every announcement and block it
    // sent: an announcement still waiting in the discovery socket, taken
    // after the confirmation, would count as heard since, and a block
    // taken a quiet second after it as a hint that the node is gone.
    bool meet(const Scripted &s)
    {
        const size_t before = reports_.count(FLOWMESH_PEER_READY, s.data);
        const uint64_t taken_before = announcements_taken();
        uint64_t sent = 0;
        return wait_until([&] {
                   if (reports_.count(FLOWMESH_PEER_READY, s.data) > before) return true;
                   if (announce(s)) ++sent;
                   send_block(s);
                   std::this_thread::sleep_for(std::chrono::milliseconds(20));
                   return reports_.count(FLOWMESH_PEER_READY, s.data) > before;
               }) &&
               wait_until([&] { return announcements_taken() >= taken_before + sent; }) && flush_blocks(s);
    }

    // Blocks are handled in the order they came: once a datagram naming no
    // known node, sent after them, is counted, none of them waits.
    bool flush_blocks(const Scripted &s)
    {
        const auto passed = [&] {
            const FlowmeshDiscoveryCounters c = flowmesh_discovery_counters(instance_);
            return c.unknown_sender + c.pipe_full;
        };
        const uint64_t before = passed();
        const uint8_t nobody[NETCRYPTO_IDENTITY_BLOCK_SIZE] = {};
        return send_raw(s.data_fd, instance_->discovery_address, nobody, sizeof(nobody)) &&
               wait_until([&] { return passed() > before; });
    }

    uint64_t announcements_taken() const
    {
        const FlowmeshDiscoveryCounters c = flowmesh_discovery_counters(instance_);
        return c.announcements_accepted + c.announcements_refused + c.pipe_full;
    }

    // What the core does once the session's service stream opened.
    bool confirm(const Scripted &s)
    {
        const CoreName identity = reports_.identity_of(s.data);
        return flowmesh_engine_confirm_peer(handle_, identity.key) == CORE_OK;
    }

    bool meet_and_confirm(const Scripted &s) { return meet(s) && confirm(s); }

    template <typename Read>
    uint64_t peer_field(const CoreUdpAddr &address, Read read)
    {
        const CoreStoreRef<FlowmeshPeer> peer = flowmesh_peer_lookup(instance_, &address);
        return peer ? read(peer.get()) : 0;
    }
    uint64_t heard(const CoreUdpAddr &a) { return peer_field(a, [](FlowmeshPeer *p) { return p->heard_ms.load(); }); }
    uint64_t hint(const CoreUdpAddr &a) { return peer_field(a, [](FlowmeshPeer *p) { return p->hint_ms.load(); }); }
    bool has_peer(const CoreUdpAddr &a) { return peer_field(a, [](FlowmeshPeer *) { return uint64_t{1}; }) != 0; }

    uint64_t announced(const Scripted &s)
    {
        const CoreStoreRef<FlowmeshDiscoveredNode> node = flowmesh_discovery_find(instance_, s.node.broadcast_identity);
        return node ? node->heard_ms.load() : 0;
    }

    // The peer talks in its way and the engine takes it in.
    bool talk(const Scripted &s, char how)
    {
        const uint64_t at = core_clock_mono_ms();
        const uint64_t unsealed = reports_.unsealed.load();
        switch (how) {
        case 'A': return announce(s) && wait_until([&] { return announced(s) >= at; });
        case 'S': return say(s, 'S') && wait_until([&] { return heard(s.data) >= at; });
        case 'U': return say(s, 'U') && wait_until([&] { return reports_.unsealed.load() > unsealed; });
        default: return true;
        }
    }

    // Moves the test clock on and waits for two judge passes after it (the
    // first may have begun before the move).
    // What the core's probe does at a closed port: a datagram of ours goes
    // there, and the port answers it with another port unreachable.
    bool probe_closed(const CoreUdpAddr &to)
    {
        const uint64_t reports = flowmesh_instance_counters(instance_).unreachable;
        FlowmeshEngineContext context = {core_handle_tables[CORE_HANDLES_NETWORK], handle_};
        uint8_t payload[48] = {};
        CoreQueueEntry record = {{}, to.address, to.port, sizeof(payload), payload};
        // A send that meets the error of an earlier one sends nothing: again.
        return wait_until([&] {
            flowmesh_engine_send(0, &record, 1, &context);
            return wait_until([&] { return flowmesh_instance_counters(instance_).unreachable > reports; }, 200);
        });
    }

    void jump(uint64_t ms)
    {
        const uint64_t passes = flowmesh_instance_counters(instance_).liveness_passes;
        core_clock_test_advance_ms(ms);
        ASSERT_TRUE(wait_until([&] { return flowmesh_instance_counters(instance_).liveness_passes >= passes + 2; }));
    }

    Reports reports_;
    uint64_t handle_ = 0;
    std::unique_ptr<EngineRef> ref_;
    FlowmeshAdapterInstance *instance_ = nullptr;
    std::vector<int> sockets_;
};

// Four jumps to 9, 22, 27 and 41 s after the confirmations (each a few
// real seconds apart at most, which only add): a peer that talks in a way
// that counts stays; a silent one goes after 20 s where its announcements
// reached us since its confirmation, after 35 s where only keep-alives
// could speak for it; a peer whose datagrams do not open counts as silent.
TEST_F(LivenessTest, SilencePastTheLimitEndsAPeerAndTalkKeepsOne)
{
    const uint64_t jumps[] = {8000, 13000, 5000, 14000};
    struct Case {
        const char *purpose;
        char talk;            // before each jump: 'A' announces, 'S' sealed, 'U' unsealed, '-' nothing
        bool announce_once;   // one announcement after the confirmation
        uint32_t gone_after;  // jump after which it is given up; 0: never
    } cases[] = {
        {"announces", 'A', false, 0},
        {"sends datagrams that open", 'S', false, 0},
        {"sends datagrams that do not open", 'U', false, 4},
        {"falls silent where announcements reach us", '-', true, 2},
        {"falls silent with keep-alives its only voice", '-', false, 4},
    };
    std::vector<Scripted> peers(std::size(cases));
    for (size_t i = 0; i < std::size(cases); ++i) {
        const std::string user = "silence." + std::to_string(i);
        ASSERT_TRUE(make(&peers[i], user.c_str(), 5)) << cases[i].purpose;
        ASSERT_TRUE(meet_and_confirm(peers[i])) << cases[i].purpose;
    }
    // Announcements count after the confirmation only.
    jump(1000);
    for (size_t i = 0; i < std::size(cases); ++i)
        if (cases[i].announce_once) {
            ASSERT_TRUE(talk(peers[i], 'A')) << cases[i].purpose;
        }

    for (uint32_t round = 1; round <= std::size(jumps); ++round) {
        for (size_t i = 0; i < std::size(cases); ++i) ASSERT_TRUE(talk(peers[i], cases[i].talk)) << cases[i].purpose;
        jump(jumps[round - 1]);
        for (size_t i = 0; i < std::size(cases); ++i) {
            const Case &c = cases[i];
            uint32_t value = 99;
            const bool gone = c.gone_after != 0 && round >= c.gone_after;
            EXPECT_EQ(reports_.count(FLOWMESH_PEER_SILENT, peers[i].data, &value), gone ? 1u : 0u)
                << c.purpose << ", after jump " << round;
            if (gone) {
                EXPECT_EQ(value, FLOWMESH_SILENCE_LIMIT) << c.purpose;
                EXPECT_FALSE(has_peer(peers[i].data)) << c.purpose << ": without a session it is dropped";
            }
        }
    }
    const FlowmeshInstanceCounters counters = flowmesh_instance_counters(instance_);
    EXPECT_EQ(counters.peers_silent, 3u);
    EXPECT_EQ(counters.peers_unanswered, 0u);
    EXPECT_EQ(counters.probes, 0u) << "silence alone probes nobody";
}

// A hint is probed at once and ends the peer 2 s later unless something
// that opened with its session key came since: a real port unreachable
// from a closed socket, and forged reports (what the error-queue reader
// hands over) answered in various ways.
TEST_F(LivenessTest, AnUnansweredHintEndsAPeerWithinItsWindow)
{
    struct Case {
        const char *purpose;
        bool closes;   // its port closes, and a send to it brings a real ICMP report
        char answer;   // after the probe: 'S', 'U', 'A' or '-'
        bool gone;
    } cases[] = {
        {"a closed port", true, '-', true},
        {"a forged report, answered through its session", false, 'S', false},
        {"a forged report, answered by datagrams that do not open", false, 'U', true},
        {"a forged report, answered by announcements", false, 'A', true},
    };
    std::vector<Scripted> peers(std::size(cases));
    for (size_t i = 0; i < std::size(cases); ++i) {
        const std::string user = "hint." + std::to_string(i);
        ASSERT_TRUE(make(&peers[i], user.c_str(), 6)) << cases[i].purpose;
        ASSERT_TRUE(meet_and_confirm(peers[i])) << cases[i].purpose;
    }
    FlowmeshEngineContext context = {core_handle_tables[CORE_HANDLES_NETWORK], handle_};
    for (size_t i = 0; i < std::size(cases); ++i) {
        const Case &c = cases[i];
        Scripted &p = peers[i];
        if (c.closes) {
            close_socket(p.data_fd);
            p.data_fd = -1;
            uint8_t payload[48] = {};
            CoreQueueEntry record = {{}, p.data.address, p.data.port, sizeof(payload), payload};
            ASSERT_EQ(flowmesh_engine_send(0, &record, 1, &context), 0);
            ASSERT_TRUE(wait_until([&] { return flowmesh_instance_counters(instance_).unreachable >= 1; }))
                << "loopback answers a closed port with ICMP port unreachable";
        } else {
            ASSERT_TRUE(flowmesh_liveness_hint_address(instance_, &p.data, core_clock_mono_ms(),
                                                       FLOWMESH_HINT_UNREACHABLE, nullptr)) << c.purpose;
        }
        // The answer goes at once, well inside the window, which runs in
        // real time (a peer answered before the judge looked needs no
        // probe); the others are probed.
        ASSERT_TRUE(wait_until([&] { return hint(p.data) != 0; })) << c.purpose;
        const uint64_t hinted = hint(p.data);
        if (c.answer == 'S') {
            ASSERT_TRUE(say(p, 'S') && wait_until([&] { return heard(p.data) >= hinted; })) << c.purpose;
        } else {
            ASSERT_TRUE(talk(p, c.answer)) << c.purpose;
            // The judge has looked at the hint: it probes before it ends
            // anything, however late it comes.
            ASSERT_TRUE(wait_until([&] { return reports_.count(FLOWMESH_PEER_PROBE, p.data) >= 1; })) << c.purpose;
            if (c.closes) {
                ASSERT_TRUE(probe_closed(p.data)) << c.purpose;
            }
        }
    }
    // A closed port goes within the short window; a report alone, which a
    // starved program that holds its port may get, within the long one.
    jump(FLOWMESH_HINT_WINDOW_MS + 500);
    for (size_t i = 0; i < std::size(cases); ++i) {
        EXPECT_EQ(reports_.count(FLOWMESH_PEER_SILENT, peers[i].data), cases[i].closes ? 1u : 0u)
            << cases[i].purpose;
    }
    jump(FLOWMESH_HINT_UNCONFIRMED_WINDOW_MS - FLOWMESH_HINT_WINDOW_MS);
    for (size_t i = 0; i < std::size(cases); ++i) {
        uint32_t value = 99;
        EXPECT_EQ(reports_.count(FLOWMESH_PEER_SILENT, peers[i].data, &value), cases[i].gone ? 1u : 0u)
            << cases[i].purpose;
        if (cases[i].gone) {
            EXPECT_EQ(value, FLOWMESH_SILENCE_UNANSWERED) << cases[i].purpose;
        }
    }
    const FlowmeshInstanceCounters counters = flowmesh_instance_counters(instance_);
    EXPECT_GE(counters.socket_errors, 1u);
    EXPECT_EQ(counters.receive_failures, 0u);
    EXPECT_EQ(counters.peers_unanswered, 3u);
    EXPECT_EQ(counters.peers_silent, 0u);
}

// A peer whose program ended while nothing of ours was due to go to it is
// knocked at once quiet for a second: its closed port answers the empty
// datagram, and the hint ends it within the window. A live peer quiet as
// long only finds the knock in its socket, empty.
TEST_F(LivenessTest, AQuietPeerIsKnockedAtAndGoesWhenItsPortIsClosed)
{
    Scripted gone, quiet;
    ASSERT_TRUE(make(&gone, "knock.gone", 7));
    ASSERT_TRUE(make(&quiet, "knock.quiet", 7));
    ASSERT_TRUE(meet_and_confirm(gone));
    ASSERT_TRUE(meet_and_confirm(quiet));
    close_socket(gone.data_fd);
    gone.data_fd = -1;
    jump(FLOWMESH_KNOCK_AFTER_MS);
    ASSERT_TRUE(wait_until([&] { return hint(gone.data) != 0; })) << "the knock brought no port unreachable";
    ASSERT_TRUE(wait_until([&] { return reports_.count(FLOWMESH_PEER_PROBE, gone.data) >= 1; }));
    ASSERT_TRUE(probe_closed(gone.data));
    jump(FLOWMESH_HINT_WINDOW_MS + 500);
    uint32_t value = 99;
    EXPECT_EQ(reports_.count(FLOWMESH_PEER_SILENT, gone.data, &value), 1u);
    EXPECT_EQ(value, FLOWMESH_SILENCE_UNANSWERED);
    EXPECT_EQ(reports_.count(FLOWMESH_PEER_SILENT, quiet.data), 0u);
    EXPECT_EQ(hint(quiet.data), 0u);
    // What the handshake sent it comes first.
    EXPECT_TRUE(wait_until([&] {
        uint8_t buffer[2048];
        return recv(quiet.data_fd, buffer, sizeof(buffer), MSG_DONTWAIT) == 0;
    })) << "the quiet peer got no empty datagram";
    const FlowmeshInstanceCounters counters = flowmesh_instance_counters(instance_);
    EXPECT_GE(counters.knocks, 2u);
    EXPECT_EQ(counters.peers_unanswered, 1u);
}

// A node that comes back on another port (same address, same user id) is
// confirmed: its old peer is probed, and goes when it does not answer;
// the new one stays. A twin that still answers stays too.
TEST_F(LivenessTest, ANodeBackOnANewPortEndsItsOldPeerAlone)
{
    struct Case {
        const char *purpose;
        bool old_answers;
    } cases[] = {
        {"the old one is gone", false},
        {"the old one still lives (a second node of that user on that machine)", true},
    };
    int k = 0;
    for (const Case &c : cases) {
        const std::string user = "back." + std::to_string(k++);
        Scripted old_one, new_one;
        ASSERT_TRUE(make(&old_one, user.c_str(), 7));
        ASSERT_TRUE(meet_and_confirm(old_one)) << c.purpose;
        const uint64_t hints = flowmesh_instance_counters(instance_).hints;
        ASSERT_TRUE(make(&new_one, user.c_str(), 8));
        ASSERT_TRUE(meet(new_one)) << c.purpose;
        EXPECT_EQ(reports_.count(FLOWMESH_PEER_PROBE, old_one.data), 0u) << "readiness alone proves nothing";
        ASSERT_TRUE(confirm(new_one));
        EXPECT_EQ(flowmesh_instance_counters(instance_).hints, hints + 1) << c.purpose;
        if (c.old_answers) {
            const uint64_t hinted = hint(old_one.data);
            ASSERT_TRUE(say(old_one, 'S') && wait_until([&] { return heard(old_one.data) >= hinted; }));
        } else {
            ASSERT_TRUE(wait_until([&] { return reports_.count(FLOWMESH_PEER_PROBE, old_one.data) >= 1; }))
                << c.purpose;
        }
        jump(FLOWMESH_HINT_UNCONFIRMED_WINDOW_MS + 500);
        EXPECT_EQ(reports_.count(FLOWMESH_PEER_SILENT, old_one.data), c.old_answers ? 0u : 1u) << c.purpose;
        EXPECT_EQ(reports_.count(FLOWMESH_PEER_SILENT, new_one.data), 0u) << c.purpose;
        EXPECT_EQ(reports_.count(FLOWMESH_PEER_PROBE, new_one.data), 0u) << c.purpose;
        EXPECT_TRUE(has_peer(new_one.data)) << c.purpose;
    }
}

// A node sends its identity block only where it holds no session: a
// confirmed peer's block, its session quiet for a second, says that node
// gave the session up (a starved machine's judge ended it) while ours lived
// on, kept by its announcements, so that no new session could form. The
// peer is probed and, with no session to answer from, goes; one that
// answers through its session stays.
TEST_F(LivenessTest, AConfirmedPeersBlockAfterAQuietSecondIsAHint)
{
    struct Case {
        const char *purpose;
        bool answers;  // through its session, after the hint
    } cases[] = {
        {"gave the session up", false},
        {"still holds the session", true},
    };
    std::vector<Scripted> peers(std::size(cases));
    for (size_t i = 0; i < std::size(cases); ++i) {
        const std::string user = "again." + std::to_string(i);
        ASSERT_TRUE(make(&peers[i], user.c_str(), 11)) << cases[i].purpose;
        ASSERT_TRUE(meet_and_confirm(peers[i])) << cases[i].purpose;
    }
    jump(FLOWMESH_KNOCK_AFTER_MS);
    for (size_t i = 0; i < std::size(cases); ++i) {
        const Case &c = cases[i];
        Scripted &p = peers[i];
        // Its block again whenever the handshake's rate limit drops one (the
        // scripted peers share one address), until the engine hints the peer.
        ASSERT_TRUE(wait_until([&] {
            const uint64_t limited = flowmesh_discovery_counters(instance_).handshakes_limited;
            return send_block(p) && wait_until([&] {
                       return hint(p.data) != 0 ||
                              flowmesh_discovery_counters(instance_).handshakes_limited > limited;
                   }) && hint(p.data) != 0;
        })) << c.purpose;
        if (c.answers) {
            const uint64_t hinted = hint(p.data);
            ASSERT_TRUE(say(p, 'S') && wait_until([&] { return heard(p.data) >= hinted; })) << c.purpose;
        } else {
            ASSERT_TRUE(wait_until([&] { return reports_.count(FLOWMESH_PEER_PROBE, p.data) >= 1; })) << c.purpose;
        }
    }
    jump(FLOWMESH_HINT_UNCONFIRMED_WINDOW_MS + 500);
    for (size_t i = 0; i < std::size(cases); ++i) {
        uint32_t value = 99;
        EXPECT_EQ(reports_.count(FLOWMESH_PEER_SILENT, peers[i].data, &value), cases[i].answers ? 0u : 1u)
            << cases[i].purpose;
        if (!cases[i].answers) {
            EXPECT_EQ(value, FLOWMESH_SILENCE_UNANSWERED) << cases[i].purpose;
        }
    }
}

// A node whose discovery entry is made only after its peer was confirmed
// (the entry expired before a late confirmation, or its announcements came
// after its block) is connected all the same: this node sends it no more
// identity blocks, which it would take as a sign that we gave the session
// up.
TEST_F(LivenessTest, ANodeHeardAfterItsConfirmationIsConnected)
{
    Scripted p;
    ASSERT_TRUE(make(&p, "late.entry", 12));
    ASSERT_TRUE(meet_and_confirm(p));
    const uint8_t *announcement = p.node.broadcast_identity;
    {
        const CoreStoreRef<FlowmeshDiscoveredNode> node = flowmesh_discovery_find(instance_, announcement);
        ASSERT_TRUE(node);
        EXPECT_TRUE(node->flags.load() & FLOWMESH_NODE_CONNECTED) << "marked at the confirmation";
    }
    flowmesh_discovery_forget(instance_, announcement);
    ASSERT_TRUE(wait_until([&] {
        announce(p);
        return wait_until([&] { return static_cast<bool>(flowmesh_discovery_find(instance_, announcement)); }, 100);
    }));
    const CoreStoreRef<FlowmeshDiscoveredNode> node = flowmesh_discovery_find(instance_, announcement);
    ASSERT_TRUE(node);
    EXPECT_TRUE(node->flags.load() & FLOWMESH_NODE_CONNECTED) << "made after the confirmation";
}

// A node back on its old port: its identity block is another node's from
// the address of a peer we have. That alone ends nothing, but is a hint:
// the old peer, silent, goes, and the new node's next block makes its peer.
TEST_F(LivenessTest, ANodeBackOnItsOldPortTakesOverOnceTheOldPeerIsSilent)
{
    Scripted old_one, new_one;
    ASSERT_TRUE(make(&old_one, "same.port", 9));
    ASSERT_TRUE(meet_and_confirm(old_one));
    const CoreUdpAddr address = old_one.data;
    close_socket(old_one.data_fd);
    ASSERT_TRUE(make(&new_one, "same.port", 10, address.port));
    ASSERT_TRUE(same(new_one.data, address));
    // The block counts once the engine knows the node from its
    // announcement, which comes by another socket: both go until the probe.
    ASSERT_TRUE(wait_until([&] {
        if (reports_.count(FLOWMESH_PEER_PROBE, address) >= 1) return true;
        announce(new_one);
        send_block(new_one);
        std::this_thread::sleep_for(std::chrono::milliseconds(20));
        return reports_.count(FLOWMESH_PEER_PROBE, address) >= 1;
    }));
    EXPECT_TRUE(has_peer(address)) << "the old peer is only probed";
    jump(FLOWMESH_HINT_UNCONFIRMED_WINDOW_MS + 500);
    uint32_t value = 99;
    EXPECT_EQ(reports_.count(FLOWMESH_PEER_SILENT, address, &value), 1u);
    EXPECT_EQ(value, FLOWMESH_SILENCE_UNANSWERED);
    ASSERT_TRUE(meet(new_one));
    EXPECT_EQ(reports_.count(FLOWMESH_PEER_READY, address), 2u);
    const CoreName identity = reports_.identity_of(address);
    const CoreStoreRef<FlowmeshPeer> peer = flowmesh_peer_lookup(instance_, &address);
    ASSERT_TRUE(peer);
    EXPECT_NE(core_compare_key32(peer->identity.key, identity.key), 0) << "the new node's peer, not the old one's";
}

}  // namespace
