// Discovery and the handshake with two handshake contexts in one process:
// engines with fixed adapter lists on addresses of 127.0.0.0/8, whose
// "broadcast" address is the unicast 127.0.0.1, so that nothing here is
// broadcast from the machine's own namespace. A scripted node made of
// plain sockets and its own NetcryptoNode plays the peer where a test needs
// to hold the handshake back. Expiry and resends run on the test clock.
#include <gtest/gtest.h>

#include <arpa/inet.h>
#include <chrono>
#include <memory>
#include <mutex>
#include <netinet/in.h>
#include <poll.h>
#include <thread>
#include <unistd.h>
#include <vector>

#include "core/clock.h"
#include "core/crypto.h"
#include "core/random.h"
#include "core/system.h"
#include "flowmesh/direct.h"
#include "flowmesh/discovery.h"
#include "flowmesh/engine_support.h"
#include "flowmesh/handshake.h"
#include "flowmesh/handshake_limit.h"
#include "flowmesh/netcrypto/announce.h"
#include "flowmesh/netcrypto/key_message.h"
#include "wait.h"

namespace {

uint32_t loopback(uint8_t last) { return htonl(0x7F000000u | last); }

// The peer callback's reports.
struct PeerEvents {
    struct Event {
        uint32_t code;
        uint32_t value;
        CoreUdpAddr address;
        FlowmeshKeyBlob key;
    };
    std::mutex mutex;
    std::vector<Event> events;

    static int on_peer(const CoreName *, uint32_t code, uint32_t value, const void *data, uint64_t length, void *user)
    {
        auto *self = static_cast<PeerEvents *>(user);
        Event e = {code, value, {}, {}};
        if ((code == FLOWMESH_PEER_APPEARED || code == FLOWMESH_PEER_READY) && length >= sizeof(FlowmeshPeerRecord)) {
            const auto *record = static_cast<const FlowmeshPeerRecord *>(data);
            e.address = {record->address, record->port};
            if (code == FLOWMESH_PEER_READY) e.key = static_cast<const FlowmeshPeerReadyRecord *>(data)->key;
        } else if (code == FLOWMESH_PEER_GONE && length == 6) {
            memcpy(&e.address.address, data, 4);
            memcpy(&e.address.port, static_cast<const uint8_t *>(data) + 4, 2);
        }
        std::lock_guard<std::mutex> guard(self->mutex);
        self->events.push_back(e);
        return 0;
    }

    // The first event of `code` for `address`, if any.
    bool find(uint32_t code, CoreUdpAddr address, Event *out = nullptr)
    {
        std::lock_guard<std::mutex> guard(mutex);
        for (const Event &e : events)
            if (e.code == code && e.address.address == address.address && e.address.port == address.port) {
                if (out != nullptr) *out = e;
                return true;
            }
        return false;
    }
};

// Each test process takes its own eight discovery ports and its own system
// name, so runs on one machine cannot pair up.
// Announcements go to eight ports from here on 127.0.0.1, where every
// socket bound to the wildcard address hears them: stay below the kernel's
// ephemeral range (32768 up) so no other suite's socket sits on them.
uint16_t base_port() { return static_cast<uint16_t>(20000 + (getpid() % 600) * 20); }

class DiscoveryTest : public KeyedEngineSuite<3> {
protected:
    void SetUp() override
    {
        start_system("discovery.test");
    }

    void TearDown() override
    {
        refs_.clear();
        for (uint64_t handle : engines_) flowmesh_engine_close(handle);
        for (int fd : sockets_) close(fd);
        expect_no_thread_abandoned();
        core_system_stop();
    }

    // An engine on 127.0.0.`last` alone; its one adapter instance.
    FlowmeshAdapterInstance *engine(uint8_t last, uint32_t mode, uint32_t key_options, PeerEvents *events, int key)
    {
        FlowmeshEngineConfig config = {};
        FlowmeshConfig &c = config.configuration;
        c.base_port = base_port();
        c.adapter_index = -1;
        c.flags = FLOWMESH_ROLE_IDENTITY | FLOWMESH_ROLE_KEY | FLOWMESH_FIXED_ADAPTERS | mode;
        c.key_options = key_options;
        c.announce_mode = 1;
        c.rsa_key = keys_[key];
        c.system_name = system_name_;
        core_name_format(&c.user_id, "user.%u", last);
        CoreNetAdapter &lo = c.adapters[0];
        lo.flags = CORE_ADAPTER_HAS_IPV4 | CORE_ADAPTER_LOOPBACK | CORE_ADAPTER_LAN;
        lo.address = {loopback(last), 0};
        lo.mask = {htonl(0xFF000000u), 0};
        lo.broadcast = loopback(1);
        snprintf(lo.id, sizeof(lo.id), "6C6F%02X", last);
        snprintf(lo.description, sizeof(lo.description), "lo");
        config.peer = PeerEvents::on_peer;
        config.user = events;
        const uint64_t handle = flowmesh_engine_create(&config);
        if (handle == 0) return nullptr;
        engines_.push_back(handle);
        refs_.push_back(std::make_unique<EngineRef>(handle));
        for (FlowmeshAdapterInstance *instance : refs_.back()->instances())
            if (instance->adapter.address.address == loopback(last)) return instance;
        return nullptr;
    }

    int socket_at(uint8_t last, CoreUdpAddr *bound)
    {
        const int fd = udp_socket(loopback(last), bound, 1 << 20);
        if (fd >= 0) sockets_.push_back(fd);
        return fd;
    }

    std::vector<uint64_t> engines_;
    std::vector<std::unique_ptr<EngineRef>> refs_;
    std::vector<int> sockets_;
};

// Receives datagrams of `length` bytes on `fd` (others are skipped) until
// one arrives or `ms` pass.
bool receive_sized(int fd, uint64_t length, std::vector<uint8_t> *out, uint32_t ms, CoreUdpAddr *from = nullptr)
{
    const auto end = std::chrono::steady_clock::now() + std::chrono::milliseconds(ms);
    uint8_t buffer[2048];
    while (std::chrono::steady_clock::now() < end) {
        pollfd p = {fd, POLLIN, 0};
        if (poll(&p, 1, 20) <= 0) continue;
        sockaddr_in sa = {};
        socklen_t sa_length = sizeof(sa);
        const ssize_t n = recvfrom(fd, buffer, sizeof(buffer), 0, reinterpret_cast<sockaddr *>(&sa), &sa_length);
        if (n != static_cast<ssize_t>(length)) continue;
        if (out != nullptr) out->assign(buffer, buffer + n);
        if (from != nullptr) *from = {sa.sin_addr.s_addr, sa.sin_port};
        return true;
    }
    return false;
}

void drain_socket(int fd)
{
    uint8_t buffer[2048];
    while (recv(fd, buffer, sizeof(buffer), MSG_DONTWAIT) > 0) {
    }
}

// A socket that sends from `as`, the address of an engine's data sockets,
// which share their port with any socket of this user that asks
// (SO_REUSEPORT): what any host on the segment does when it writes a
// peer's address as the source of its datagrams. -1 on failure.
int socket_as(const CoreUdpAddr &as)
{
    const int fd = socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0);
    if (fd < 0) return -1;
    const int one = 1;
    sockaddr_in sa = {};
    sa.sin_family = AF_INET;
    sa.sin_addr.s_addr = as.address;
    sa.sin_port = as.port;
    if (setsockopt(fd, SOL_SOCKET, SO_REUSEPORT, &one, sizeof(one)) != 0 ||
        bind(fd, reinterpret_cast<sockaddr *>(&sa), sizeof(sa)) != 0) {
        close(fd);
        return -1;
    }
    return fd;
}

// `prefix` (32 bytes) followed by random bytes, `size` in all.
std::vector<uint8_t> random_behind(const uint8_t *prefix, size_t size)
{
    std::vector<uint8_t> bytes(size);
    memcpy(bytes.data(), prefix, NETCRYPTO_IDENTITY_SIZE);
    for (size_t i = NETCRYPTO_IDENTITY_SIZE; i < size; ++i) bytes[i] = static_cast<uint8_t>(core_random_u64());
    return bytes;
}

TEST(DiscoveryRules, AnnounceIntervalPerMode)
{
    struct Case {
        uint32_t mode;
        uint64_t r;
        uint32_t ms;
    } cases[] = {
        {1, 0, 500},   {1, 100, 1500},  {1, 101, 500},  {1, 50, 1000},
        {2, 0, 1000},  {2, 200, 3000},  {2, 201, 1000},
        {3, 0, 1500},  {3, 350, 5000},  {3, 351, 1500}, {3, UINT64_MAX, 1500 + 10 * (UINT64_MAX % 351)},
        {0, 77, 500},  {4, 77, 500},    {255, 0, 500},
    };
    for (const Case &c : cases)
        EXPECT_EQ(flowmesh_announce_interval_ms(c.mode, c.r), c.ms) << "mode " << c.mode << " r " << c.r;
}

// Both handshake contexts run here: the engine on 127.0.0.3 has the greater
// identity and sends the key, the one on 127.0.0.2 receives it; both report
// the other ready with one key whose length follows both key options.
TEST_F(DiscoveryTest, TwoEnginesFindEachOtherAndAgreeOneKey)
{
    struct Case {
        uint32_t options_low, options_high;
        uint64_t key_length;
        uint32_t kind;
    } cases[] = {
        {3, 3, 32, NETCRYPTO_KEY_KIND_AES256},
        {3, 1, 16, NETCRYPTO_KEY_KIND_AES128},
        {1, 3, 16, NETCRYPTO_KEY_KIND_AES128},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE("key options " + std::to_string(c.options_low) + "/" + std::to_string(c.options_high));
        PeerEvents low_events, high_events;
        FlowmeshAdapterInstance *low = engine(2, FLOWMESH_MODE_LAN, c.options_low, &low_events, 0);
        FlowmeshAdapterInstance *high = engine(3, FLOWMESH_MODE_LAN, c.options_high, &high_events, 1);
        ASSERT_NE(low, nullptr);
        ASSERT_NE(high, nullptr);
        // Instances on one machine take successive discovery ports.
        EXPECT_EQ(ntohs(low->listen_port), base_port());
        EXPECT_EQ(ntohs(high->listen_port), base_port() + 1);

        const CoreUdpAddr low_data = low->adapter.address, high_data = high->adapter.address;
        PeerEvents::Event at_low = {}, at_high = {};
        ASSERT_TRUE(wait_until([&] {
            return low_events.find(FLOWMESH_PEER_READY, high_data, &at_low) &&
                   high_events.find(FLOWMESH_PEER_READY, low_data, &at_high);
        }));
        EXPECT_TRUE(low_events.find(FLOWMESH_PEER_APPEARED, high_data));
        EXPECT_TRUE(high_events.find(FLOWMESH_PEER_APPEARED, low_data));
        EXPECT_EQ(at_low.value, 1u) << "the smaller identity receives the key";
        EXPECT_EQ(at_high.value, 0u);
        EXPECT_EQ(at_low.key.kind, c.kind);
        EXPECT_EQ(at_low.key.length, c.key_length);
        ASSERT_EQ(at_high.key.length, c.key_length);
        EXPECT_EQ(memcmp(at_low.key.key, at_high.key.key, c.key_length), 0);

        // Confirming marks the node connected: it gets no more identity
        // blocks.
        CoreStoreRef<FlowmeshPeer> peer = flowmesh_peer_lookup(high, &low_data);
        ASSERT_TRUE(peer);
        const uint8_t *low_announcement = peer->broadcast_identity.key;
        EXPECT_EQ(memcmp(low_announcement, low->node.broadcast_identity, NETCRYPTO_ANNOUNCEMENT_SIZE), 0);
        EXPECT_EQ(flowmesh_engine_confirm_peer(engines_.back(), peer->identity.key), CORE_OK);
        {
            const CoreStoreRef<FlowmeshDiscoveredNode> node = flowmesh_discovery_find(high, low_announcement);
            ASSERT_TRUE(node);
            EXPECT_TRUE(node->flags.load() & FLOWMESH_NODE_CONNECTED);
        }
        peer.reset();

        const FlowmeshDiscoveryCounters counters = flowmesh_discovery_counters(high);
        EXPECT_GT(counters.announcements_sent, 0u);
        EXPECT_EQ(counters.identity_blocks_refused + counters.key_messages_refused, 0u);
        refs_.clear();
        for (uint64_t handle : engines_) flowmesh_engine_close(handle);
        engines_.clear();
    }
}

// Once both peers are ready (and their sessions confirmed), nothing that
// comes from a peer's address in the handshake's formats ends it: key
// messages, whether random, well formed or a replay of the one that was
// taken, are ignored and counted on both sides, and identity blocks of
// another node at that address are refused. Any host on the segment can
// send these with a peer's address as their source.
TEST_F(DiscoveryTest, AReadyPeerOutlivesForgedAndReplayedHandshakeDatagrams)
{
    PeerEvents low_events, high_events;
    FlowmeshAdapterInstance *low = engine(2, FLOWMESH_MODE_LAN, 3, &low_events, 0);
    FlowmeshAdapterInstance *high = engine(3, FLOWMESH_MODE_LAN, 3, &high_events, 1);
    ASSERT_NE(low, nullptr);
    ASSERT_NE(high, nullptr);
    const CoreUdpAddr low_data = low->adapter.address, high_data = high->adapter.address;
    ASSERT_TRUE(wait_until([&] {
        return low_events.find(FLOWMESH_PEER_READY, high_data) && high_events.find(FLOWMESH_PEER_READY, low_data);
    }));

    // The key message the key receiver took, as anyone on the path saw it;
    // then both sessions are up, which stops identity blocks and resends.
    std::vector<uint8_t> taken;
    CoreName low_identity, high_identity;
    CoreStoreRef<FlowmeshPeer> peer = flowmesh_peer_lookup(high, &low_data);
    ASSERT_TRUE(peer);
    taken.assign(peer->discovery_key_message, peer->discovery_key_message + peer->discovery_key_message_length);
    low_identity = peer->identity;
    peer = flowmesh_peer_lookup(low, &high_data);
    ASSERT_TRUE(peer);
    high_identity = peer->identity;
    peer.reset();
    ASSERT_EQ(taken.size(), NETCRYPTO_KEY_MESSAGE_SIZE);
    ASSERT_EQ(flowmesh_engine_confirm_peer(engines_[1], low_identity.key), CORE_OK);
    ASSERT_EQ(flowmesh_engine_confirm_peer(engines_[0], high_identity.key), CORE_OK);

    // A key message as the smaller node would make one, sealed to the key
    // sender's public key: it would open, were it ever opened.
    NetcryptoSessionKey key;
    ASSERT_EQ(netcrypto_make_session_key(3, 3, &key), CORE_OK);
    std::vector<uint8_t> well_formed(NETCRYPTO_KEY_MESSAGE_SIZE);
    ASSERT_EQ(netcrypto_build_key_message(&low->node, NETCRYPTO_DISCOVERY, keys_[1], high->node.broadcast_identity,
                                          &key, well_formed.data()),
              CORE_OK);
    // A validly signed block of another node (another user, another key)
    // whose identity is made for the victim's address.
    auto intruder_block = [&](const FlowmeshAdapterInstance *victim) {
        NetcryptoNode intruder = victim->node;
        core_name_format(&intruder.user_id, "intruder");
        intruder.key = keys_[2];
        std::vector<uint8_t> block(NETCRYPTO_IDENTITY_BLOCK_SIZE);
        if (netcrypto_derive_identity(&victim->adapter.address, 7, &intruder.user_id, &intruder.system_name,
                                      &intruder.first_identity, &intruder.first_identity_hash) != CORE_OK ||
            netcrypto_sign_identity(&intruder, NETCRYPTO_DISCOVERY, block.data()) != CORE_OK)
            block.clear();
        return block;
    };
    const std::vector<uint8_t> low_block(low->discovery_block, low->discovery_block + low->discovery_block_length);

    struct Row {
        const char *purpose;
        FlowmeshAdapterInstance *to;
        CoreUdpAddr as;
        std::vector<uint8_t> bytes;
    };
    const Row rows[] = {
        {"random bytes after its broadcast identity, to the key sender", high, low_data,
         random_behind(low->node.broadcast_identity, NETCRYPTO_KEY_MESSAGE_SIZE)},
        {"a well-formed key message, which the key sender never takes", high, low_data, well_formed},
        {"its own identity block again", high, low_data, low_block},
        {"another node's identity block from its address, to the key sender", high, low_data, intruder_block(low)},
        {"random bytes after its broadcast identity, to the key receiver", low, high_data,
         random_behind(high->node.broadcast_identity, NETCRYPTO_KEY_MESSAGE_SIZE)},
        {"the key message the key receiver took, replayed", low, high_data, taken},
        {"another node's identity block from its address, to the key receiver", low, high_data, intruder_block(high)},
    };
    const FlowmeshDiscoveryCounters low_before = flowmesh_discovery_counters(low);
    const FlowmeshDiscoveryCounters high_before = flowmesh_discovery_counters(high);
    const int as_low = socket_as(low_data), as_high = socket_as(high_data);
    ASSERT_GE(as_low, 0);
    ASSERT_GE(as_high, 0);
    sockets_.push_back(as_low);
    sockets_.push_back(as_high);
    for (const Row &row : rows) {
        ASSERT_FALSE(row.bytes.empty()) << row.purpose;
        ASSERT_TRUE(send_raw(row.to == high ? as_low : as_high, row.to->discovery_address, row.bytes.data(),
                             row.bytes.size()))
            << row.purpose;
    }
    // A datagram naming no node comes last on each socket: once it is
    // counted, everything before it has been handled.
    const std::vector<uint8_t> nobody(64, 0);
    ASSERT_TRUE(send_raw(as_low, high->discovery_address, nobody.data(), nobody.size()));
    ASSERT_TRUE(send_raw(as_high, low->discovery_address, nobody.data(), nobody.size()));
    ASSERT_TRUE(wait_until([&] {
        return flowmesh_discovery_counters(low).unknown_sender > low_before.unknown_sender &&
               flowmesh_discovery_counters(high).unknown_sender > high_before.unknown_sender;
    }));

    const FlowmeshDiscoveryCounters low_after = flowmesh_discovery_counters(low);
    const FlowmeshDiscoveryCounters high_after = flowmesh_discovery_counters(high);
    EXPECT_EQ(high_after.key_messages_ignored - high_before.key_messages_ignored, 2u);
    // Key messages the key sender sent before the sessions were confirmed
    // may still come in, and are ignored alike.
    EXPECT_GE(low_after.key_messages_ignored - low_before.key_messages_ignored, 2u);
    EXPECT_EQ(high_after.key_messages_refused, high_before.key_messages_refused);
    EXPECT_EQ(low_after.key_messages_refused, low_before.key_messages_refused);
    EXPECT_EQ(high_after.identity_blocks_refused - high_before.identity_blocks_refused, 1u);
    EXPECT_EQ(low_after.identity_blocks_refused - low_before.identity_blocks_refused, 1u);
    for (auto [instance, address] : {std::pair{high, low_data}, std::pair{low, high_data}}) {
        const CoreStoreRef<FlowmeshPeer> still = flowmesh_peer_lookup(instance, &address);
        ASSERT_TRUE(still) << "the peer of " << ntohl(instance->adapter.address.address) << " was dropped";
        const uint32_t flags = still->flags.load();
        EXPECT_TRUE(flags & FLOWMESH_PEER_READY_REPORTED);
        EXPECT_TRUE(flags & FLOWMESH_PEER_CONFIRMED);
        EXPECT_FALSE(flags & FLOWMESH_PEER_DROPPED);
    }
    EXPECT_FALSE(low_events.find(FLOWMESH_PEER_GONE, high_data));
    EXPECT_FALSE(high_events.find(FLOWMESH_PEER_GONE, low_data));
    // The intruders' blocks have the peers probed, and with no session here
    // to answer, the engines report on them a while yet: they go before the
    // events they report to.
    refs_.clear();
    for (uint64_t handle : engines_) flowmesh_engine_close(handle);
    engines_.clear();
}

// A node that announces itself properly, then floods identity blocks from
// its address: past its burst they are dropped before any RSA work and
// counted, a few a second still get through, and two nodes at other
// addresses meet as fast as ever, without a datagram held back.
TEST_F(DiscoveryTest, AFloodOfHandshakeDatagramsFromOneAddressIsHeldToItsRate)
{
    PeerEvents low_events, high_events;
    FlowmeshAdapterInstance *high = engine(3, FLOWMESH_MODE_LAN, 3, &high_events, 1);
    ASSERT_NE(high, nullptr);
    CoreUdpAddr flooder = {};
    const int fd = socket_at(9, &flooder);
    ASSERT_GE(fd, 0);
    uint8_t announcement[NETCRYPTO_ANNOUNCEMENT_SIZE];
    netcrypto_broadcast_identity(&flooder, announcement);
    ASSERT_TRUE(send_raw(fd, {high->adapter.address.address, high->listen_port}, announcement, sizeof(announcement)));
    ASSERT_TRUE(wait_until([&] { return static_cast<bool>(flowmesh_discovery_find(high, announcement)); }));

    const FlowmeshDiscoveryCounters before = flowmesh_discovery_counters(high);
    const auto handled = [&] {
        const FlowmeshDiscoveryCounters now = flowmesh_discovery_counters(high);
        return (now.identity_blocks_refused - before.identity_blocks_refused) +
               (now.handshakes_limited - before.handshakes_limited);
    };
    // In batches the socket buffers hold, each handled before the next.
    const uint64_t batch = 50, batches = 8;
    for (uint64_t b = 1; b <= batches; ++b) {
        for (uint64_t i = 0; i < batch; ++i) {
            const std::vector<uint8_t> block = random_behind(announcement, NETCRYPTO_IDENTITY_BLOCK_SIZE);
            ASSERT_TRUE(send_raw(fd, high->discovery_address, block.data(), block.size()));
        }
        ASSERT_TRUE(wait_until([&] { return handled() >= b * batch; })) << "batch " << b;
    }
    const FlowmeshDiscoveryCounters flooded = flowmesh_discovery_counters(high);
    EXPECT_GE(flooded.identity_blocks_refused - before.identity_blocks_refused, FLOWMESH_HANDSHAKE_BURST)
        << "the first burst is looked at";
    EXPECT_GT(flooded.handshakes_limited - before.handshakes_limited, 0u);
    EXPECT_EQ(handled(), batch * batches);

    FlowmeshAdapterInstance *low = engine(2, FLOWMESH_MODE_LAN, 3, &low_events, 0);
    ASSERT_NE(low, nullptr);
    const CoreUdpAddr low_data = low->adapter.address, high_data = high->adapter.address;
    ASSERT_TRUE(wait_until([&] {
        return low_events.find(FLOWMESH_PEER_READY, high_data) && high_events.find(FLOWMESH_PEER_READY, low_data);
    }));
    EXPECT_EQ(flowmesh_discovery_counters(high).handshakes_limited, flooded.handshakes_limited);
    EXPECT_EQ(flowmesh_discovery_counters(low).handshakes_limited, 0u);
    refs_.clear();
    for (uint64_t handle : engines_) flowmesh_engine_close(handle);
    engines_.clear();
}

// A 32-byte announcement counts only when it is the identity of the address
// it comes from; the instance's own is recognised and ignored.
TEST_F(DiscoveryTest, AnnouncementsAreJudgedByTheirSource)
{
    PeerEvents events;
    FlowmeshAdapterInstance *instance = engine(3, FLOWMESH_MODE_LAN, 3, &events, 0);
    ASSERT_NE(instance, nullptr);
    const CoreUdpAddr source = {loopback(9), htons(41000)};
    const CoreUdpAddr elsewhere = {loopback(9), htons(41001)};
    uint8_t valid[NETCRYPTO_ANNOUNCEMENT_SIZE + 1] = {};
    netcrypto_broadcast_identity(&source, valid);
    struct Case {
        const char *purpose;
        const uint8_t *data;
        uint64_t length;
        CoreUdpAddr from;
        CoreResult result;
        bool known_after;
    } cases[] = {
        {"33 bytes", valid, 33, source, CORE_ERR, false},
        {"31 bytes", valid, 31, source, CORE_ERR, false},
        {"another source's identity", valid, 32, elsewhere, CORE_ERR, false},
        {"its own announcement", instance->node.broadcast_identity, 32, instance->discovery_address, CORE_DONE, false},
        {"a node", valid, 32, source, CORE_OK, true},
        {"the node again", valid, 32, source, CORE_OK, true},
    };
    for (const Case &c : cases) {
        EXPECT_EQ(flowmesh_discovery_on_announce(instance, &c.from, c.data, c.length), c.result) << c.purpose;
        const CoreStoreRef<FlowmeshDiscoveredNode> node = flowmesh_discovery_find(instance, c.data);
        EXPECT_EQ(static_cast<bool>(node), c.known_after) << c.purpose;
        if (node) {
            EXPECT_EQ(node->address.port, source.port) << c.purpose;
        }
    }
    EXPECT_FALSE(flowmesh_discovery_find(instance, instance->node.broadcast_identity));
    EXPECT_GE(flowmesh_discovery_counters(instance).announcements_refused, 3u);
}

// A node that announces but never answers: it gets identity blocks, then
// (after 5 s) announcements to its own address; the expiry pass after 60 s
// deletes it, not the one after 30 s; its next announcement makes it anew.
TEST_F(DiscoveryTest, AnUnansweredNodeExpiresAndComesBackWithTheTestClock)
{
    PeerEvents events;
    FlowmeshAdapterInstance *instance = engine(3, FLOWMESH_MODE_LAN, 3, &events, 0);
    ASSERT_NE(instance, nullptr);
    CoreUdpAddr node_address;
    const int fd = socket_at(4, &node_address);
    ASSERT_GE(fd, 0);
    uint8_t announcement[NETCRYPTO_ANNOUNCEMENT_SIZE];
    netcrypto_broadcast_identity(&node_address, announcement);
    const CoreUdpAddr listen = {loopback(3), instance->listen_port};
    auto known = [&] { return static_cast<bool>(flowmesh_discovery_find(instance, announcement)); };
    auto passes = [&] { return flowmesh_discovery_counters(instance).expiry_passes; };

    ASSERT_TRUE(send_raw(fd, listen, announcement, sizeof(announcement)));
    ASSERT_TRUE(wait_until(known));
    // First contact brings the identity block and, since the node may have
    // started after our last broadcast, our announcement at once (the
    // unicast announcements of an unanswered node start only after 5 s).
    std::vector<uint8_t> block, answer;
    CoreUdpAddr block_from = {}, answer_from = {};
    const auto until = std::chrono::steady_clock::now() + std::chrono::milliseconds(4000);
    while ((block.empty() || answer.empty()) && std::chrono::steady_clock::now() < until) {
        pollfd p = {fd, POLLIN, 0};
        if (poll(&p, 1, 20) <= 0) continue;
        uint8_t buffer[2048];
        sockaddr_in sa = {};
        socklen_t sa_length = sizeof(sa);
        const ssize_t n = recvfrom(fd, buffer, sizeof(buffer), 0, reinterpret_cast<sockaddr *>(&sa), &sa_length);
        const CoreUdpAddr source = {sa.sin_addr.s_addr, sa.sin_port};
        if (n == NETCRYPTO_IDENTITY_BLOCK_SIZE) {
            block.assign(buffer, buffer + n);
            block_from = source;
        } else if (n == NETCRYPTO_ANNOUNCEMENT_SIZE) {
            answer.assign(buffer, buffer + n);
            answer_from = source;
        }
    }
    ASSERT_EQ(block.size(), NETCRYPTO_IDENTITY_BLOCK_SIZE);
    EXPECT_EQ(memcmp(block.data(), instance->discovery_block, block.size()), 0);
    EXPECT_EQ(block_from.port, instance->adapter.address.port) << "identity blocks leave a data socket";
    ASSERT_EQ(answer.size(), NETCRYPTO_ANNOUNCEMENT_SIZE) << "a node heard for the first time is answered at once";
    EXPECT_EQ(memcmp(answer.data(), instance->node.broadcast_identity, answer.size()), 0);
    EXPECT_EQ(answer_from.port, instance->discovery_address.port) << "announcements leave the discovery socket";
    drain_socket(fd);
    CoreUdpAddr from;

    uint64_t before = passes();
    core_clock_test_advance_ms(31000);
    ASSERT_TRUE(wait_until([&] { return passes() > before; }));
    EXPECT_TRUE(known()) << "30 s after first contact";
    std::vector<uint8_t> unicast;
    ASSERT_TRUE(receive_sized(fd, NETCRYPTO_ANNOUNCEMENT_SIZE, &unicast, 5000, &from));
    EXPECT_EQ(memcmp(unicast.data(), instance->node.broadcast_identity, unicast.size()), 0);
    EXPECT_EQ(from.port, instance->discovery_address.port);

    before = passes();
    core_clock_test_advance_ms(30000);
    ASSERT_TRUE(wait_until([&] { return passes() > before; }));
    EXPECT_FALSE(known()) << "61 s after first contact";
    // The count follows the removal from the table, so it is waited for.
    EXPECT_TRUE(wait_until([&] { return flowmesh_discovery_counters(instance).nodes_expired == 1u; }));

    ASSERT_TRUE(send_raw(fd, listen, announcement, sizeof(announcement)));
    EXPECT_TRUE(wait_until(known));
}

// A scripted node on 127.0.0.2 (smaller than the engine's 127.0.0.3, so
// the engine sends the key): announcement and identity block from plain
// sockets, a NetcryptoNode of its own to read key messages.
struct ScriptedNode {
    NetcryptoNode node = {};
    CoreUdpAddr announce_address = {}, data_address = {};
    int announce_fd = -1, data_fd = -1;
    uint8_t block[NETCRYPTO_IDENTITY_BLOCK_SIZE] = {};

    bool make(int announce, int data, const CoreName &system_name, EVP_PKEY *key)
    {
        announce_fd = announce;
        data_fd = data;
        node.system_name = system_name;
        core_name_format(&node.user_id, "scripted");
        node.key_options = 3;
        node.adapter_ipv4 = data_address.address;
        node.key = key;
        netcrypto_broadcast_identity(&announce_address, node.broadcast_identity);
        return netcrypto_derive_identity(&data_address, 5, &node.user_id, &node.system_name, &node.first_identity,
                                         &node.first_identity_hash) == CORE_OK &&
               netcrypto_sign_identity(&node, NETCRYPTO_DISCOVERY, block) == CORE_OK;
    }
};

// The key sender repeats its key message when the peer's identity block
// comes again, at most once a second and 16 times in all; the first request
// 20 s or more after the 16th drops the peer.
TEST_F(DiscoveryTest, KeyMessagesStopAfterSixteenAndThePeerGoesTwentySecondsLater)
{
    PeerEvents events;
    FlowmeshAdapterInstance *instance = engine(3, FLOWMESH_MODE_LAN, 3, &events, 0);
    ASSERT_NE(instance, nullptr);
    ScriptedNode scripted;
    const int announce_fd = socket_at(2, &scripted.announce_address);
    const int data_fd = socket_at(2, &scripted.data_address);
    ASSERT_TRUE(announce_fd >= 0 && data_fd >= 0);
    ASSERT_TRUE(scripted.make(announce_fd, data_fd, system_name_, keys_[2]));
    const CoreUdpAddr listen = {loopback(3), instance->listen_port};
    const CoreUdpAddr data = instance->adapter.address;

    ASSERT_TRUE(send_raw(announce_fd, listen, scripted.node.broadcast_identity, NETCRYPTO_ANNOUNCEMENT_SIZE));
    ASSERT_TRUE(wait_until(
        [&] { return static_cast<bool>(flowmesh_discovery_find(instance, scripted.node.broadcast_identity)); }));
    std::vector<uint8_t> message;
    uint32_t received = 0;
    for (uint32_t request = 1; request <= FLOWMESH_KEY_RESENDS; ++request) {
        ASSERT_TRUE(send_raw(data_fd, instance->discovery_address, scripted.block, sizeof(scripted.block)));
        ASSERT_TRUE(receive_sized(announce_fd, NETCRYPTO_KEY_MESSAGE_SIZE, &message, 5000)) << "request " << request;
        ++received;
        core_clock_test_advance_ms(FLOWMESH_KEY_RESEND_MS + 1);
    }
    EXPECT_EQ(received, FLOWMESH_KEY_RESENDS);

    // The key message is ours to read, with the key the engine reported.
    PeerEvents::Event ready = {};
    ASSERT_TRUE(events.find(FLOWMESH_PEER_READY, scripted.data_address, &ready));
    EXPECT_EQ(ready.value, 0u);
    NetcryptoKeySender sender;
    ASSERT_EQ(netcrypto_open_key_message(&scripted.node, NETCRYPTO_DISCOVERY, &data, message.data(), message.size(),
                                         &sender),
              CORE_OK);
    ASSERT_EQ(sender.key.length, 32u);
    EXPECT_EQ(memcmp(sender.key.key, ready.key.key, 32), 0);

    // A 17th request 10 s after the 16th message is not answered, and does
    // not move the moment the peer is given up.
    drain_socket(announce_fd);
    core_clock_test_advance_ms(FLOWMESH_KEY_GIVE_UP_MS / 2 - FLOWMESH_KEY_RESEND_MS);
    ASSERT_TRUE(send_raw(data_fd, instance->discovery_address, scripted.block, sizeof(scripted.block)));
    EXPECT_FALSE(receive_sized(announce_fd, NETCRYPTO_KEY_MESSAGE_SIZE, nullptr, 1500));
    EXPECT_FALSE(events.find(FLOWMESH_PEER_GONE, scripted.data_address));

    core_clock_test_advance_ms(FLOWMESH_KEY_GIVE_UP_MS / 2);
    ASSERT_TRUE(send_raw(data_fd, instance->discovery_address, scripted.block, sizeof(scripted.block)));
    ASSERT_TRUE(wait_until([&] { return events.find(FLOWMESH_PEER_GONE, scripted.data_address); }));
    EXPECT_FALSE(flowmesh_peer_lookup(instance, &scripted.data_address));
    EXPECT_EQ(flowmesh_discovery_counters(instance).key_messages_sent, FLOWMESH_KEY_RESENDS);
}

// The direct form: the node that receives an identity block makes the key
// and keeps the direct key message for the connector; the node that
// receives that message is ready with the same key. A plain socket carries
// both datagrams, as the connector would.
TEST_F(DiscoveryTest, TheDirectFormAgreesOneKeyThroughARelayedBlockAndMessage)
{
    PeerEvents target_events, connecting_events;
    FlowmeshAdapterInstance *target = engine(2, FLOWMESH_MODE_DIRECT, 3, &target_events, 0);
    FlowmeshAdapterInstance *connecting = engine(3, FLOWMESH_MODE_DIRECT, 3, &connecting_events, 1);
    ASSERT_NE(target, nullptr);
    ASSERT_NE(connecting, nullptr);
    CoreUdpAddr relay;
    const int fd = socket_at(4, &relay);
    ASSERT_GE(fd, 0);

    ASSERT_TRUE(send_raw(fd, target->adapter.address, connecting->direct_block, NETCRYPTO_IDENTITY_BLOCK_SIZE));
    PeerEvents::Event made = {};
    ASSERT_TRUE(wait_until([&] { return target_events.find(FLOWMESH_PEER_READY, relay, &made); }));
    EXPECT_EQ(made.value, 0u) << "the target makes the key";
    EXPECT_EQ(made.key.length, 32u);
    std::vector<uint8_t> message;
    {
        const CoreStoreRef<FlowmeshPeer> peer = flowmesh_peer_lookup(target, &relay);
        ASSERT_TRUE(peer);
        ASSERT_EQ(peer->direct_key_message_length, NETCRYPTO_KEY_MESSAGE_SIZE);
        message.assign(peer->direct_key_message, peer->direct_key_message + NETCRYPTO_KEY_MESSAGE_SIZE);
    }

    // A key message is taken only while connecting, from the connect target.
    ASSERT_EQ(flowmesh_engine_connect(engines_[1], &relay), CORE_OK);
    ASSERT_TRUE(wait_until([&] { return refs_[1]->engine->connect_state.load() == FLOWMESH_CONNECT_CONNECTING; }));
    ASSERT_TRUE(send_raw(fd, connecting->adapter.address, message.data(), message.size()));
    PeerEvents::Event taken = {};
    ASSERT_TRUE(wait_until([&] { return connecting_events.find(FLOWMESH_PEER_READY, relay, &taken); }));
    EXPECT_EQ(taken.value, 1u);
    ASSERT_EQ(taken.key.length, 32u);
    EXPECT_EQ(memcmp(taken.key.key, made.key.key, 32), 0);

    // Key messages for the address of a ready peer leave it alone on both
    // sides: the one taken, replayed, and random bytes.
    const std::vector<uint8_t> noise = random_behind(message.data(), NETCRYPTO_KEY_MESSAGE_SIZE);
    EXPECT_EQ(netcrypto_accept_direct_key(connecting, &relay, message.data(), message.size()), CORE_DONE);
    EXPECT_EQ(netcrypto_accept_direct_key(target, &relay, noise.data(), noise.size()), CORE_DONE);
    for (FlowmeshAdapterInstance *instance : {connecting, target}) {
        {
            const CoreStoreRef<FlowmeshPeer> still = flowmesh_peer_lookup(instance, &relay);
            ASSERT_TRUE(still);
            EXPECT_TRUE(still->flags.load() & FLOWMESH_PEER_READY_REPORTED);
        }
        EXPECT_EQ(flowmesh_discovery_counters(instance).key_messages_ignored, 1u);
    }
    EXPECT_FALSE(connecting_events.find(FLOWMESH_PEER_GONE, relay));
    EXPECT_FALSE(target_events.find(FLOWMESH_PEER_GONE, relay));

    // 558 bytes from an unknown sender that are no identity block make
    // nothing and are counted.
    std::vector<uint8_t> junk(NETCRYPTO_IDENTITY_BLOCK_SIZE, 0x5A);
    CoreUdpAddr stranger = {};
    const int other = socket_at(5, &stranger);
    ASSERT_TRUE(send_raw(other, target->adapter.address, junk.data(), junk.size()));
    ASSERT_TRUE(wait_until([&] { return flowmesh_discovery_counters(target).identity_blocks_refused == 1; }));
    EXPECT_FALSE(target_events.find(FLOWMESH_PEER_APPEARED, stranger));
}

}  // namespace
