// The handshake past the signature check: what an adapter instance makes of
// identity blocks and key messages that verify, or nearly do, in the
// discovery and the direct form.
//
// Two network engines on loopback live for the fuzzer's whole life, one in
// LAN discovery mode (127.0.0.10) and one in direct mode (127.0.0.11), both
// with B's key of netcrypto_fuzz_nodes.h. Eight sender nodes hold A's key:
// two generations (a restarted node: other user id and seed entry) at each
// of four addresses, two below the instances' (the instance makes the key)
// and two above (the sender does). Their blocks are signed once at start-up;
// a step takes one and edits it, so that signatures, keys and the claims
// behind them are valid unless the input says otherwise. The direct
// engine's connector is stopped: the input opens its key-message gate
// itself, and no thread of its own resends or gives up meanwhile.
//
// Input: up to 12 steps of an op byte and a sender byte (node: bits 0..2),
// then for the datagram ops a shape byte and its edits:
//   0 mod 7: the node's discovery block to the LAN instance;
//   1 mod 7: a discovery key message to the LAN instance;
//   2 mod 7: the node's direct block to the direct instance;
//   3 mod 7: a direct key message to the direct instance;
//   4 mod 7: the core confirms the peer at the node's address (the next
//            byte: bit 0 picks the instance);
//   5 mod 7: the peer callback's answers from now on (the next byte: bit 0
//            refuses OFFERED, bit 1 APPEARED, bit 2 READY);
//   6 mod 7: the node opens the key message an instance keeps for it (the
//            next byte: bit 0 picks the instance).
// Shape: bits 0..1 the source (0, 3: the node's own address; 1: the next
// address's; 2: its own address at another port); bit 2 a 32-byte key
// (else 16); bit 3 opens the direct gate for the source; bits 4..6 the
// number of edits. An edit is a region byte, a two-byte offset into the
// region and the byte to put there. Regions of a block: 0 bytes 0..31,
// 1 the signature, 2 the key, 3 the signed part (the block is then signed
// again with A's key), 4 the length (offset mod 1441). Of a key message:
// 0 bytes 0..31, 1 the sealed part, 2 the plaintext (sealed afterwards),
// 3 the plaintext's length (offset mod 209: what one OAEP block holds),
// 4 the length.
// Each input starts with no peers, full rate buckets, a closed gate and a
// callback that accepts all; whatever it made is dropped and freed before
// the next.
// Besides surviving, the handshake must
//   - accept an unedited block from the node's own address that nothing
//     stands in the way of, and make its peer with the right key role;
//   - take the key of an unedited key message for a peer waiting for it,
//     or through the open direct gate, and report the peer ready; a key
//     it takes, edits and all, is the one that was sealed;
//   - hand the peer of an unedited block a key message that its node opens
//     to the very session key the instance keeps (the key agreement);
//   - drop a waiting peer whose key message of the right size it refused;
//   - never end a ready peer with a datagram.
// A direct-form peer's identity takes the process-wide seed cursor, which
// goes on from input to input; nothing checked here depends on it. A
// fuzzer's step that makes RSA do private-key work (a signature, a key
// message opened) is bounded per input, so that inputs stay fast.
//
// Does not replay: the network library's pipes, timers and handle trees run
// on threads of their own, and what they reach within an input, and leave
// for the next, is the scheduler's choice; two runs over the same seeds
// differ there.
#include <arpa/inet.h>
#include <unistd.h>

#include <array>
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <map>
#include <thread>
#include <vector>

#include "core/clock.h"
#include "core/crypto.h"
#include "core/handle.h"
#include "core/store.h"
#include "core/system.h"
#include "flowmesh/direct.h"
#include "flowmesh/engine.h"
#include "flowmesh/handshake.h"
#include "flowmesh/handshake_limit.h"
#include "flowmesh/instance.h"
#include "flowmesh/netcrypto/announce.h"
#include "flowmesh/netcrypto/identity.h"
#include "flowmesh/netcrypto/key_message.h"
#include "flowmesh/peer.h"
#include "loopback_engine.h"
#include "netcrypto_fuzz_nodes.h"
#include "fuzz_wait.h"

using netcrypto_fuzz::require;

namespace {

using Bytes = std::vector<uint8_t>;

// A step verifies a block (a public-key operation and a key decoded from
// DER) or makes a peer, whose queue alone costs about a millisecond under
// the sanitizers; twelve steps hold a whole handshake of each form.
constexpr size_t kSteps = 12;
// Private-key operations a step may cause, per input.
constexpr int kSignings = 2;
constexpr int kKeyMessages = 4;
constexpr int kAgreements = 2;
constexpr uint16_t kSenderPort = 41000;

using loopback_engine::loopback;

const uint8_t kSenderHosts[4] = {5, 6, 20, 21};

struct Sender {
    NetcryptoNode node;
    CoreUdpAddr data;       // its own address
    CoreUdpAddr announced;  // its discovery socket
    uint8_t block[2][NETCRYPTO_IDENTITY_BLOCK_SIZE];  // by NetcryptoForm
    uint8_t signed_part[2][NETCRYPTO_SIGNED_PART_SIZE];
};

// What the peer callback answers; the input sets it.
std::atomic<uint32_t> g_refuse{0};
// Unconfirmed peers dropped, each reported gone once.
std::atomic<uint64_t> g_gone{0};

int on_peer(const CoreName *, uint32_t code, uint32_t, const void *, uint64_t, void *)
{
    if (code == FLOWMESH_PEER_GONE) g_gone.fetch_add(1);
    const uint32_t refuse = g_refuse.load();
    if (code == FLOWMESH_PEER_OFFERED) return refuse & 1;
    if (code == FLOWMESH_PEER_APPEARED) return refuse >> 1 & 1;
    if (code == FLOWMESH_PEER_READY) return refuse >> 2 & 1;
    return 0;
}

using loopback_engine::Engine;

Engine engine_of(uint8_t last, uint32_t mode, EVP_PKEY *key, uint16_t base, const CoreName &system)
{
    return loopback_engine::make(last, mode, key, base, system, on_peer);
}

void sign_part(EVP_PKEY *key, const uint8_t *part, uint64_t length, uint8_t *signature)
{
    uint64_t signature_length = NETCRYPTO_RSA_SIZE;
    require(core_rsa_sign(key, signature, &signature_length, part, length) == CORE_OK &&
            signature_length == NETCRYPTO_RSA_SIZE);
}

Sender sender_of(int index, EVP_PKEY *key, const CoreName &system)
{
    const int generation = index / 4;
    Sender s = {};
    s.data = {loopback(kSenderHosts[index % 4]), htons(kSenderPort)};
    s.announced = {s.data.address, htons(kSenderPort + 1)};
    NetcryptoNode &node = s.node;
    node.system_name = system;
    core_name_format(&node.user_id, "sender.%d.%d", index % 4, generation);
    // The second generation offers 16-byte keys only.
    node.key_options = generation == 0 ? NETCRYPTO_KEYS_128 | NETCRYPTO_KEYS_256 : NETCRYPTO_KEYS_128;
    node.key = key;
    node.adapter_ipv4 = s.data.address;
    const int seed = 5 + index;
    require(netcrypto_derive_identity(&s.data, seed, &node.user_id, &node.system_name, &node.first_identity,
                                      &node.first_identity_hash) == CORE_OK);
    const CoreUdpAddr placeholder = {NETCRYPTO_PLACEHOLDER_IPV4, NETCRYPTO_PLACEHOLDER_PORT};
    require(netcrypto_derive_identity(&placeholder, (seed + 1) % 32, &node.user_id, &node.system_name,
                                      &node.second_identity, &node.second_identity_hash) == CORE_OK);
    netcrypto_broadcast_identity(&s.announced, node.broadcast_identity);
    for (NetcryptoForm form : {NETCRYPTO_DISCOVERY, NETCRYPTO_DIRECT}) {
        require(netcrypto_sign_identity(&node, form, s.block[form]) == CORE_OK);
        NetcryptoSignedPart part = {};
        const CoreName &hash = form == NETCRYPTO_DIRECT ? node.second_identity_hash : node.first_identity_hash;
        memcpy(part.identity_hash, hash.key, NETCRYPTO_IDENTITY_SIZE);
        memcpy(part.user_id, node.user_id.key, NETCRYPTO_IDENTITY_SIZE);
        part.key_options = node.key_options;
        netcrypto_signed_part_encode(&part, s.signed_part[form]);
    }
    return s;
}

struct World {
    Engine lan;
    Engine direct;
    Sender senders[8];
};

const World &world()
{
    static const World w = [] {
        require(core_system_start(0) == CORE_OK);
        const netcrypto_fuzz::Nodes &keys = netcrypto_fuzz::nodes();
        // The process's own system name: another fuzzing process on this
        // machine can never pair with these engines.
        CoreName system;
        core_name_format(&system, "handshake.fuzz.%d", getpid());
        const uint16_t base = static_cast<uint16_t>(24000 + (getpid() % 400) * 20);
        World out;
        out.lan = engine_of(10, FLOWMESH_MODE_LAN, keys.b.key, base, system);
        out.direct = engine_of(11, FLOWMESH_MODE_DIRECT, keys.b.key, base + 10, system);
        flowmesh_engine_stop(out.direct.engine);
        for (int i = 0; i < 8; ++i) out.senders[i] = sender_of(i, keys.a.key, system);
        return out;
    }();
    return w;
}

// Signatures of edited signed parts, by sender and part: the fuzzer comes
// back to the same parts again and again, and a signature is the dearest
// thing a step does. Bounded; a full cache starts over.
const uint8_t *signature_of(int sender, const uint8_t *part, uint64_t length)
{
    static std::map<Bytes, std::array<uint8_t, NETCRYPTO_RSA_SIZE>> cache;
    Bytes key(part, part + length);
    key.push_back(static_cast<uint8_t>(sender));
    auto found = cache.find(key);
    if (found != cache.end()) return found->second.data();
    if (cache.size() >= 4096) cache.clear();
    std::array<uint8_t, NETCRYPTO_RSA_SIZE> signature;
    sign_part(world().senders[sender].node.key, part, length, signature.data());
    return cache.emplace(std::move(key), signature).first->second.data();
}

struct Reader {
    const uint8_t *data;
    size_t size;
    size_t at = 0;
    uint8_t next() { return at < size ? data[at++] : 0; }
    uint16_t next16()
    {
        const uint16_t high = next();
        return static_cast<uint16_t>(high << 8 | next());
    }
};

struct Edit {
    uint8_t region;
    uint16_t offset;
    uint8_t value;
};

struct Shape {
    CoreUdpAddr source;
    bool own_source;
    bool long_key;
    bool open_gate;
    std::vector<Edit> edits;
};

Shape read_shape(Reader &in, const Sender &s, int index)
{
    const uint8_t bits = in.next();
    Shape shape;
    shape.source = s.data;
    switch (bits & 3) {
    case 1: shape.source = world().senders[(index + 1) % 4].data; break;
    case 2: shape.source.port = htons(kSenderPort + 2); break;
    default: break;
    }
    shape.own_source = shape.source.address == s.data.address && shape.source.port == s.data.port;
    shape.long_key = bits & 4;
    shape.open_gate = bits & 8;
    for (int n = bits >> 4 & 7; n > 0; --n) {
        Edit e;
        e.region = in.next() % 5;
        e.offset = in.next16();
        e.value = in.next();
        shape.edits.push_back(e);
    }
    return shape;
}

bool changes(const Bytes &bytes, size_t at, uint8_t value) { return at < bytes.size() && bytes[at] != value; }

// The node's block of `form` with the shape's edits; `clean` tells whether
// it is still the block as signed. False when the step is not to be sent.
bool make_block(int index, NetcryptoForm form, const Shape &shape, int *signings, Bytes *out, bool *clean)
{
    const Sender &s = world().senders[index];
    Bytes block(s.block[form], s.block[form] + NETCRYPTO_IDENTITY_BLOCK_SIZE);
    Bytes part(s.signed_part[form], s.signed_part[form] + NETCRYPTO_SIGNED_PART_SIZE);
    bool resign = false;
    size_t length = block.size();
    *clean = true;
    for (const Edit &e : shape.edits) {
        size_t at = 0;
        switch (e.region) {
        case 0: at = e.offset % NETCRYPTO_IDENTITY_SIZE; break;
        case 1: at = NETCRYPTO_BLOCK_SIGNATURE_OFFSET + e.offset % NETCRYPTO_RSA_SIZE; break;
        case 2: at = NETCRYPTO_BLOCK_KEY_OFFSET + e.offset % NETCRYPTO_BLOCK_KEY_SIZE; break;
        case 3:
            resign = true;
            *clean = *clean && !changes(part, e.offset % part.size(), e.value);
            part[e.offset % part.size()] = e.value;
            continue;
        default:
            *clean = *clean && e.offset % 1441 == length;
            length = e.offset % 1441;
            continue;
        }
        *clean = *clean && !changes(block, at, e.value);
        block[at] = e.value;
    }
    if (resign) {
        if (++*signings > kSignings) return false;
        memcpy(block.data() + NETCRYPTO_BLOCK_SIGNATURE_OFFSET, signature_of(index, part.data(), part.size()),
               NETCRYPTO_RSA_SIZE);
    }
    block.resize(length);
    *out = std::move(block);
    return true;
}

NetcryptoSessionKey key_for(const Shape &shape, size_t step)
{
    NetcryptoSessionKey key = {};
    key.kind = shape.long_key ? NETCRYPTO_KEY_KIND_AES256 : NETCRYPTO_KEY_KIND_AES128;
    key.length = shape.long_key ? 32 : 16;
    for (uint64_t i = 0; i < key.length; ++i) key.key[i] = static_cast<uint8_t>(step * 37 + i);
    return key;
}

// A key message of `form` from the node to `instance`, sealed to the
// instance's key, with the shape's edits; *sealed is the plaintext as
// sealed, edits and all.
void make_key_message(int index, NetcryptoForm form, const FlowmeshAdapterInstance *instance,
                      const NetcryptoSessionKey &key, const Shape &shape, Bytes *out, Bytes *sealed, bool *clean)
{
    const Sender &s = world().senders[index];
    Bytes plain(NETCRYPTO_KEY_PLAIN_MAX);
    uint64_t plain_length = plain.size();
    require(netcrypto_key_plaintext_encode(&s.node, form, instance->node.broadcast_identity, &key, plain.data(),
                                           &plain_length) == CORE_OK);
    plain.resize(plain_length);
    Bytes message(NETCRYPTO_KEY_MESSAGE_SIZE, 0);
    if (form == NETCRYPTO_DISCOVERY) memcpy(message.data(), s.node.broadcast_identity, NETCRYPTO_IDENTITY_SIZE);
    // The sealed part first with its edits, so that edits to the plaintext
    // and to the sealed bytes can both be made.
    std::vector<Edit> sealed_edits;
    size_t length = message.size();
    *clean = true;
    for (const Edit &e : shape.edits) {
        switch (e.region) {
        case 0:
            *clean = *clean && !changes(message, e.offset % NETCRYPTO_IDENTITY_SIZE, e.value);
            message[e.offset % NETCRYPTO_IDENTITY_SIZE] = e.value;
            break;
        case 1: sealed_edits.push_back(e); break;
        case 2:
            if (plain.empty()) break;
            *clean = *clean && !changes(plain, e.offset % plain.size(), e.value);
            plain[e.offset % plain.size()] = e.value;
            break;
        case 3: {
            // As much as one OAEP block holds.
            const size_t cut = e.offset % (NETCRYPTO_RSA_SIZE - CORE_RSA_CHUNK_MARGIN + 1);
            *clean = *clean && cut == plain.size();
            plain.resize(cut, 0);
            break;
        }
        default:
            *clean = *clean && e.offset % 1441 == length;
            length = e.offset % 1441;
            break;
        }
    }
    uint64_t sealed_length = NETCRYPTO_RSA_SIZE;
    if (!plain.empty())
        require(core_rsa_encrypt(instance->node.key, message.data() + NETCRYPTO_KEY_CIPHER_OFFSET, &sealed_length,
                                 plain.data(), plain.size()) == CORE_OK);
    for (const Edit &e : sealed_edits) {
        const size_t at = NETCRYPTO_KEY_CIPHER_OFFSET + e.offset % NETCRYPTO_RSA_SIZE;
        *clean = *clean && !changes(message, at, e.value);
        message[at] = e.value;
    }
    message.resize(length, 0);
    *out = std::move(message);
    *sealed = std::move(plain);
}

struct PeerView {
    bool present = false;
    uint32_t flags = 0;
    uint32_t key_receiver = 0;
    CoreName identity = {};
    FlowmeshKeyBlob key = {};
};

PeerView peer_at(FlowmeshAdapterInstance *instance, const CoreUdpAddr &address)
{
    PeerView view;
    const CoreStoreRef<FlowmeshPeer> peer = flowmesh_peer_lookup(instance, &address);
    if (!peer) return view;
    view.present = true;
    view.flags = peer->flags.load();
    view.key_receiver = peer->key_receiver;
    view.identity = peer->identity;
    view.key = peer->session_key;
    return view;
}

bool is_ready(const PeerView &view) { return view.present && (view.flags & FLOWMESH_PEER_READY_REPORTED); }

// Whether the peer's key is the one a plaintext carries: its kind word at
// 100 and the bytes behind the 104-byte head.
bool key_of_plaintext(const FlowmeshKeyBlob &blob, const Bytes &plain)
{
    if (plain.size() != NETCRYPTO_KEY_PLAIN_HEAD + 16 && plain.size() != NETCRYPTO_KEY_PLAIN_HEAD + 32) return false;
    const uint32_t kind = uint32_t{plain[100]} << 24 | uint32_t{plain[101]} << 16 | uint32_t{plain[102]} << 8 | plain[103];
    const uint64_t length = plain.size() - NETCRYPTO_KEY_PLAIN_HEAD;
    return blob.kind == kind && blob.length == length &&
           memcmp(blob.key, plain.data() + NETCRYPTO_KEY_PLAIN_HEAD, length) == 0;
}

// The addresses of an instance's ready peers.
std::vector<uint64_t> ready_peers(FlowmeshAdapterInstance *instance)
{
    std::vector<uint64_t> out;
    for (CoreStoreItem *item = core_store_first(instance->peers); item != nullptr;
         item = core_store_next(instance->peers, item, 1)) {
        const auto *peer = reinterpret_cast<FlowmeshPeer *>(item);
        if (peer->flags.load() & FLOWMESH_PEER_READY_REPORTED) out.push_back(flowmesh_endpoint_pack(peer->data_address));
    }
    return out;
}

// Drops every peer of the instance; the number of confirmed ones among
// them, which go without a gone report.
uint64_t drop_all_peers(FlowmeshAdapterInstance *instance)
{
    uint64_t confirmed = 0;
    for (CoreStoreItem *item = core_store_first(instance->peers); item != nullptr;
         item = core_store_next(instance->peers, item, 1)) {
        auto *peer = reinterpret_cast<FlowmeshPeer *>(item);
        const bool was_confirmed = peer->flags.load() & FLOWMESH_PEER_CONFIRMED;
        if (flowmesh_peer_drop(instance, peer) == CORE_OK && was_confirmed) ++confirmed;
    }
    return confirmed;
}

uint64_t peers_freed(const World &w)
{
    return w.lan.instance->peers->items_freed.load() + w.direct.instance->peers->items_freed.load();
}

// Frees the dropped peers here rather than leave them to the stores'
// reclaim task: the next input starts with every peer's queue gone, and
// the fuzzer's count of this input's allocations comes out even. A peer
// that is never freed is a leak, reported after a generous deadline.
void reclaim_until(const World &w, uint64_t freed)
{
    require(fuzz_wait_until(
        [&] {
            if (peers_freed(w) >= freed) return true;
            core_store_reclaim(w.lan.instance->peers);
            core_store_reclaim(w.direct.instance->peers);
            return false;
        },
        30000));
}

// Whether a peer at some address of `instance` has this identity.
bool identity_taken(FlowmeshAdapterInstance *instance, const CoreName &identity)
{
    return static_cast<bool>(flowmesh_peer_find_by_identity(instance, identity.key));
}

// What one input knows of the peers it made: which node's unedited block
// made the peer at an address (-1: an edited one).
struct Made {
    std::map<uint64_t, int> by_address[2];  // 0: LAN, 1: direct
};

void identity_step(const World &w, int index, NetcryptoForm form, const Shape &shape, int *signings, Made *made)
{
    const Sender &s = w.senders[index];
    FlowmeshAdapterInstance *instance = form == NETCRYPTO_DISCOVERY ? w.lan.instance : w.direct.instance;
    Bytes block;
    bool clean = false;
    if (!make_block(index, form, shape, signings, &block, &clean)) return;
    const PeerView before = peer_at(instance, shape.source);
    const bool known = form == NETCRYPTO_DISCOVERY && identity_taken(instance, s.node.first_identity);
    const uint64_t limited = instance->handshakes_limited.load();
    const uint32_t refuse = g_refuse.load();
    const uint64_t target = instance->direct_target.load();
    const CoreResult r =
        form == NETCRYPTO_DISCOVERY
            ? flowmesh_handshake_offer_discovery(instance, &s.announced, &shape.source, block.data(), block.size())
            : flowmesh_handshake_offer_direct(instance, &shape.source, block.data(), block.size());
    require(r == CORE_OK || r == CORE_DONE || r == CORE_ERR);
    const PeerView after = peer_at(instance, shape.source);
    if (r == CORE_OK) {
        require(after.present);
        made->by_address[form][flowmesh_endpoint_pack(shape.source)] = clean ? index : -1;
    }
    const bool fresh = clean && shape.own_source && !before.present && !known && refuse == 0 &&
                       instance->handshakes_limited.load() == limited;
    if (!fresh) return;
    require(r == CORE_OK);
    if (form == NETCRYPTO_DISCOVERY) {
        require(core_compare_key32(after.identity.key, s.node.first_identity.key) == 0);
        const bool instance_sends = netcrypto_is_key_sender(&instance->node, &s.node.first_identity);
        require(after.key_receiver == (instance_sends ? 0u : 1u));
    } else {
        require(after.key_receiver == 0);
        require(instance->direct_target.load() == (target != 0 ? target : flowmesh_endpoint_pack(shape.source)));
    }
}

void key_step(const World &w, int index, NetcryptoForm form, const Shape &shape, size_t step, const Made &made)
{
    const Sender &s = w.senders[index];
    const Engine &e = form == NETCRYPTO_DISCOVERY ? w.lan : w.direct;
    FlowmeshAdapterInstance *instance = e.instance;
    if (form == NETCRYPTO_DIRECT && shape.open_gate) {
        // What a connect to the source leaves behind once it is under way.
        uint64_t unset = 0;
        instance->direct_target.compare_exchange_strong(unset, flowmesh_endpoint_pack(shape.source));
        e.engine->connect_target.store(flowmesh_endpoint_pack(shape.source));
        e.engine->connect_state.store(FLOWMESH_CONNECT_CONNECTING);
    }
    const NetcryptoSessionKey key = key_for(shape, step);
    Bytes message;
    Bytes sealed;
    bool clean = false;
    make_key_message(index, form, instance, key, shape, &message, &sealed, &clean);
    const PeerView before = peer_at(instance, shape.source);
    const uint64_t limited = instance->handshakes_limited.load();
    const uint32_t refuse = g_refuse.load();
    const bool gate = flowmesh_direct_expects_key(instance, &shape.source);
    const CoreResult r =
        form == NETCRYPTO_DISCOVERY
            ? flowmesh_handshake_offer_discovery(instance, &s.announced, &shape.source, message.data(), message.size())
            : flowmesh_handshake_offer_direct(instance, &shape.source, message.data(), message.size());
    require(r == CORE_OK || r == CORE_DONE || r == CORE_ERR);
    const PeerView after = peer_at(instance, shape.source);
    const bool waiting = before.present && !is_ready(before);
    // A refused key message takes the waiting peer it was sent for with it.
    if (r == CORE_ERR && message.size() == NETCRYPTO_KEY_MESSAGE_SIZE && waiting &&
        (form == NETCRYPTO_DISCOVERY || gate))
        require(!after.present);
    // Whatever the edits, a key taken is the one sealed.
    if (r == CORE_OK) require(is_ready(after) && key_of_plaintext(after.key, sealed));
    if (!clean || !shape.own_source || refuse != 0 || instance->handshakes_limited.load() != limited) return;
    if (form == NETCRYPTO_DISCOVERY) {
        // A peer made from this node's unedited block, waiting for its key.
        const auto found = made.by_address[form].find(flowmesh_endpoint_pack(shape.source));
        const bool awaited = waiting && before.key_receiver == 1 && found != made.by_address[form].end() &&
                             found->second == index;
        if (awaited) require(r == CORE_OK);
    } else if (gate && !before.present) {
        require(r == CORE_OK);
    }
}

// The node opens the key message the instance keeps for the peer its
// unedited block made: the key agreement, seen from the node.
void agreement_step(const World &w, int index, bool direct, const Made &made)
{
    const Sender &s = w.senders[index];
    const NetcryptoForm form = direct ? NETCRYPTO_DIRECT : NETCRYPTO_DISCOVERY;
    FlowmeshAdapterInstance *instance = direct ? w.direct.instance : w.lan.instance;
    const auto found = made.by_address[form].find(flowmesh_endpoint_pack(s.data));
    if (found == made.by_address[form].end() || found->second != index) return;
    const CoreStoreRef<FlowmeshPeer> peer = flowmesh_peer_lookup(instance, &s.data);
    if (!peer) return;
    const uint8_t *kept = direct ? peer->direct_key_message : peer->discovery_key_message;
    const uint64_t kept_length = direct ? peer->direct_key_message_length : peer->discovery_key_message_length;
    if (kept_length != 0) {
        NetcryptoKeySender from;
        const CoreUdpAddr instance_address = instance->adapter.address;
        require(netcrypto_open_key_message(&s.node, form, &instance_address, kept, kept_length, &from) == CORE_OK);
        require(peer->session_key.length == from.key.length && peer->session_key.kind == from.key.kind &&
                memcmp(peer->session_key.key, from.key.key, from.key.length) == 0);
        if (!direct) require(core_compare_key32(from.identity.key, instance->node.first_identity.key) == 0);
    }
}

// The core confirms a peer once its session is up, so only a ready one.
void confirm_step(const World &w, int index, bool direct)
{
    const Engine &e = direct ? w.direct : w.lan;
    const PeerView view = peer_at(e.instance, w.senders[index].data);
    if (is_ready(view)) flowmesh_engine_confirm_peer(e.handle, view.identity.key);
}

}  // namespace

extern "C" int LLVMFuzzerInitialize(int *, char ***)
{
    world();
    return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size)
{
    const World &w = world();
    Reader in{data, size};
    Made made;
    int signings = 0;
    int key_messages = 0;
    int agreements = 0;
    g_refuse.store(0);
    const uint64_t gone = g_gone.load();
    const uint64_t freed = peers_freed(w);
    for (size_t step = 0; step < kSteps && in.at < in.size; ++step) {
        const uint8_t op = in.next() % 7;
        const int index = in.next() % 8;
        const std::vector<uint64_t> ready[2] = {ready_peers(w.lan.instance), ready_peers(w.direct.instance)};
        switch (op) {
        case 0:
        case 2:
            identity_step(w, index, op == 0 ? NETCRYPTO_DISCOVERY : NETCRYPTO_DIRECT,
                          read_shape(in, w.senders[index], index), &signings, &made);
            break;
        case 1:
        case 3: {
            const Shape shape = read_shape(in, w.senders[index], index);
            if (++key_messages <= kKeyMessages)
                key_step(w, index, op == 1 ? NETCRYPTO_DISCOVERY : NETCRYPTO_DIRECT, shape, step, made);
            break;
        }
        case 4: confirm_step(w, index, in.next() & 1); break;
        case 5: g_refuse.store(in.next() & 7); break;
        default:
            if (++agreements <= kAgreements) agreement_step(w, index, in.next() & 1, made);
            break;
        }
        // No datagram ends a ready peer; confirming one keeps it too.
        for (int i = 0; i < 2; ++i) {
            FlowmeshAdapterInstance *instance = i == 0 ? w.lan.instance : w.direct.instance;
            for (uint64_t address : ready[i]) require(is_ready(peer_at(instance, flowmesh_endpoint_unpack(address))));
        }
    }

    uint64_t dropped_confirmed = 0;
    for (const Engine *e : {&w.lan, &w.direct}) {
        dropped_confirmed += drop_all_peers(e->instance);
        flowmesh_handshake_limit_reset(&e->instance->handshake_limit);
        e->instance->direct_target.store(0);
        e->engine->connect_state.store(FLOWMESH_CONNECT_IDLE);
        e->engine->connect_target.store(0);
    }
    reclaim_until(w, freed + (g_gone.load() - gone) + dropped_confirmed);
    return 0;
}
