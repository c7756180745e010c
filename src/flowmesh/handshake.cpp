// The handshake of an adapter instance: peers from identity blocks and key
// messages, in the discovery and the direct form, and the key resends.
#include "flowmesh/handshake.h"

#include <cstring>
#include <new>
#include <utility>
#include <arpa/inet.h>
#include <openssl/crypto.h>

#include "core/clock.h"
#include "core/log.h"
#include "flowmesh/direct.h"
#include "flowmesh/discovery.h"
#include "flowmesh/instance.h"
#include "flowmesh/liveness.h"
#include "flowmesh/netcrypto/key_message.h"
#include "flowmesh/peer.h"

namespace {

const char kModule[] = "flowmesh.handshake";

void blob_of(const NetcryptoSessionKey &key, FlowmeshKeyBlob *blob)
{
    memset(blob, 0, sizeof(*blob));
    blob->kind = key.kind;
    blob->length = key.length;
    memcpy(blob->key, key.key, key.length);
}

// The peer callback may refuse a node before anything is made for it.
bool offered(FlowmeshAdapterInstance *instance, const CoreName *identity)
{
    return flowmesh_peer_report(instance, FLOWMESH_PEER_OFFERED, 0, identity, sizeof(*identity)) == 0;
}

// Drops the peer found by the caller; its reference goes with the holder.
CoreResult refuse(FlowmeshAdapterInstance *instance, CoreStoreRef<FlowmeshPeer> peer)
{
    flowmesh_peer_drop(instance, peer.get());
    return CORE_ERR;
}

// A key message for a peer that is ready already changes nothing: its
// session may be live, and the message's source address is all that ties
// it to the peer, which any host on the segment can write. Whether it is a
// refusal, a mismatch or a replay, it is counted and the peer kept.
CoreResult ignore_for_ready(FlowmeshAdapterInstance *instance, CoreStoreRef<FlowmeshPeer> peer)
{
    instance->key_messages_ignored.fetch_add(1);
    static CoreLogLimit limit;
    char id[9];
    core_log_limited(&limit, CORE_LOG_INFO, kModule, "a key message for the ready peer %s at %08X:%u was ignored",
                     core_name_short_hex(peer->identity, id), ntohl(peer->data_address.address),
                     ntohs(peer->data_address.port));
    return CORE_DONE;
}

bool ready(const FlowmeshPeer *peer) { return peer->flags.load() & FLOWMESH_PEER_READY_REPORTED; }

// Whether the source may make this instance do RSA work now
// (handshake_limit.h). A datagram past its source's rate is dropped and
// counted before any of it: the sender repeats what the handshake needs.
bool admitted(FlowmeshAdapterInstance *instance, const CoreUdpAddr *source)
{
    if (flowmesh_handshake_limit_take(&instance->handshake_limit, source->address, core_clock_mono_ms())) return true;
    instance->handshakes_limited.fetch_add(1);
    static CoreLogLimit limit;
    core_log_limited(&limit, CORE_LOG_INFO, kModule, "handshake datagrams from %08X dropped: more than %u a second",
                     ntohl(source->address), FLOWMESH_HANDSHAKE_PER_SECOND);
    return false;
}

// An identity block whose signature would be checked: one of the right
// size that is not our own instance's.
bool identity_costs_rsa(const FlowmeshAdapterInstance *instance, const CoreUdpAddr *source, uint64_t length)
{
    if (length != NETCRYPTO_IDENTITY_BLOCK_SIZE) return false;
    const NetcryptoNode &node = instance->node;
    return !(node.ignore_own_address && (source->address != 0 || source->port != 0) &&
             source->address == node.adapter_ipv4);
}

CoreResult post_to(FlowmeshAdapterInstance *instance, const CoreUdpAddr &to, const uint8_t *data, uint64_t length)
{
    const CoreIoVec vec = {length, data};
    return core_queue_post(instance->send_channel, nullptr, to.address, to.port, &vec, 1) == 0 ? CORE_OK : CORE_ERR;
}

}  // namespace

CoreResult netcrypto_accept_identity(FlowmeshAdapterInstance *instance, const CoreUdpAddr *announced,
                                     const CoreUdpAddr *source, const NetcryptoPeerIdentity *peer)
{
    const NetcryptoNode &node = instance->node;
    const bool key_sender = netcrypto_is_key_sender(&node, &peer->identity);
    if (const CoreStoreRef<FlowmeshPeer> existing = flowmesh_peer_find_by_identity(instance, peer->identity.key)) {
        // Its block came again: it has not read our key message yet.
        const bool confirmed = existing->flags.load() & FLOWMESH_PEER_CONFIRMED;
        if (!confirmed && key_sender) {
            existing->flags.fetch_or(FLOWMESH_PEER_KEY_TO_SEND);
            instance->state.fetch_or(FLOWMESH_INSTANCE_SEND_KEYS);
        }
        // A node sends its block only to nodes it holds no session with. A
        // confirmed peer's block, its session quiet for a second, says the
        // node gave the session up (its judge ended it on a starved
        // machine, or it restarted) while our side lives on, kept alive
        // by its announcements, and no new session can form until ours
        // ends. Only a hint: a live session answers the probe. A block
        // that crossed the confirmation comes while the session talks.
        if (confirmed)
            flowmesh_liveness_hint_quiet(instance, existing.get(), core_clock_mono_ms(), FLOWMESH_HINT_OWN_BLOCK, source);
        if (existing->data_address.address != source->address || existing->data_address.port != source->port) {
            static CoreLogLimit limit;
            char id[9];
            core_log_limited(&limit, CORE_LOG_DEBUG, kModule,
                             "node %s came from %08X:%u while its peer at %08X:%u lives",
                             core_name_short_hex(peer->identity, id), ntohl(source->address),
                             ntohs(source->port), ntohl(existing->data_address.address),
                             ntohs(existing->data_address.port));
        }
        return CORE_DONE;
    }

    NetcryptoSessionKey key = {};
    if (key_sender && netcrypto_make_session_key(node.key_options, peer->key_options, &key) != CORE_OK)
        return CORE_ERR;
    if (!offered(instance, &peer->identity)) {
        OPENSSL_cleanse(&key, sizeof(key));
        return CORE_DONE;
    }
    auto *init = new (std::nothrow) FlowmeshPeerInit{};
    CoreResult result = init != nullptr ? CORE_OK : CORE_ERR;
    if (result == CORE_OK && key_sender) {
        result = netcrypto_build_key_message(&node, NETCRYPTO_DISCOVERY, peer->public_key, peer->broadcast_identity,
                                             &key, init->discovery_key_message);
        init->discovery_key_message_length = NETCRYPTO_KEY_MESSAGE_SIZE;
        blob_of(key, &init->session_key);
    }
    OPENSSL_cleanse(&key, sizeof(key));
    CoreStoreRef<FlowmeshPeer> made;
    if (result == CORE_OK) {
        init->key_receiver = key_sender ? 0 : 1;
        init->identity = peer->identity;
        init->user_id = peer->user_id;
        memcpy(init->broadcast_identity.key, peer->broadcast_identity, NETCRYPTO_IDENTITY_SIZE);
        core_name_make(&init->broadcast_identity);
        init->announced = *announced;
        init->data_address = *source;
        result = flowmesh_peer_insert(instance, init, &made);
    }
    if (init != nullptr) OPENSSL_cleanse(init, sizeof(*init));
    delete init;
    // Another node's verified block from the address of a peer we have: that
    // peer's node may have gone and its port been taken by a new one. Only
    // a hint (liveness.h): the peer is probed, and a live one answers.
    if (result == CORE_EXISTS)
        flowmesh_liveness_hint_address(instance, source, core_clock_mono_ms(), FLOWMESH_HINT_OTHER_BLOCK, source);
    if (result != CORE_OK) return CORE_ERR;
    if (key_sender) {
        made->flags.fetch_or(FLOWMESH_PEER_KEY_TO_SEND);
        instance->state.fetch_or(FLOWMESH_INSTANCE_SEND_KEYS);
    }
    return CORE_OK;
}

CoreResult netcrypto_accept_key(FlowmeshAdapterInstance *instance, const CoreUdpAddr *source, const uint8_t *data,
                                uint64_t length)
{
    if (data == nullptr || length != NETCRYPTO_KEY_MESSAGE_SIZE) return CORE_ERR;
    CoreStoreRef<FlowmeshPeer> peer = flowmesh_peer_lookup(instance, source);
    // The key message overtook our identity block; the sender repeats it
    // when our block reaches it again.
    if (!peer) return CORE_DONE;
    // Before anything that refuses: a refusal drops the peer.
    if (ready(peer.get())) return ignore_for_ready(instance, std::move(peer));
    if (netcrypto_is_key_sender(&instance->node, &peer->identity)) return refuse(instance, std::move(peer));
    if (memcmp(data, peer->broadcast_identity.key, NETCRYPTO_IDENTITY_SIZE) != 0)
        return refuse(instance, std::move(peer));
    if (!admitted(instance, source)) return CORE_DONE;
    NetcryptoKeySender sender;
    if (netcrypto_open_key_message(&instance->node, NETCRYPTO_DISCOVERY, source, data, length, &sender) != CORE_OK ||
        core_compare_key32(sender.identity.key, peer->identity.key) != 0 ||
        core_compare_key32(sender.user_id.key, peer->user_id.key) != 0) {
        OPENSSL_cleanse(&sender, sizeof(sender));
        return refuse(instance, std::move(peer));
    }
    blob_of(sender.key, &peer->session_key);
    OPENSSL_cleanse(&sender, sizeof(sender));
    if (flowmesh_peer_report_ready(instance, peer.get()) != CORE_OK) return refuse(instance, std::move(peer));
    return CORE_OK;
}

CoreResult netcrypto_accept_direct_identity(FlowmeshAdapterInstance *instance, const CoreUdpAddr *source,
                                            const NetcryptoPeerIdentity *peer)
{
    NetcryptoSessionKey key = {};
    if (netcrypto_make_session_key(instance->node.key_options, peer->key_options, &key) != CORE_OK) return CORE_ERR;
    if (!offered(instance, &peer->identity)) {
        OPENSSL_cleanse(&key, sizeof(key));
        return CORE_DONE;
    }
    auto *init = new (std::nothrow) FlowmeshPeerInit{};
    const uint8_t none[NETCRYPTO_IDENTITY_SIZE] = {};
    CoreResult result = init != nullptr ? netcrypto_build_key_message(&instance->node, NETCRYPTO_DIRECT,
                                                                      peer->public_key, none, &key,
                                                                      init->direct_key_message)
                                        : CORE_ERR;
    if (result == CORE_OK) {
        // Direct-mode seam: the connector sends this message every 500 ms
        // until the peer is confirmed or its direct deadline passes.
        init->direct_key_message_length = NETCRYPTO_KEY_MESSAGE_SIZE;
        init->key_receiver = 0;
        init->identity = peer->identity;
        init->user_id = peer->user_id;
        init->announced = init->data_address = *source;
        blob_of(key, &init->session_key);
        result = flowmesh_peer_insert(instance, init);
    }
    OPENSSL_cleanse(&key, sizeof(key));
    if (init != nullptr) OPENSSL_cleanse(init, sizeof(*init));
    delete init;
    return result == CORE_OK ? CORE_OK : CORE_ERR;
}

CoreResult netcrypto_accept_direct_key(FlowmeshAdapterInstance *instance, const CoreUdpAddr *source,
                                       const uint8_t *data, uint64_t length)
{
    if (data == nullptr || length != NETCRYPTO_KEY_MESSAGE_SIZE) return CORE_ERR;
    if (CoreStoreRef<FlowmeshPeer> existing = flowmesh_peer_lookup(instance, source))
        return ready(existing.get()) ? ignore_for_ready(instance, std::move(existing))
                                     : refuse(instance, std::move(existing));
    if (!admitted(instance, source)) return CORE_DONE;
    NetcryptoKeySender sender;
    if (netcrypto_open_key_message(&instance->node, NETCRYPTO_DIRECT, source, data, length, &sender) != CORE_OK ||
        !offered(instance, &sender.identity)) {
        OPENSSL_cleanse(&sender, sizeof(sender));
        return CORE_ERR;
    }
    auto *init = new (std::nothrow) FlowmeshPeerInit{};
    if (init == nullptr) {
        OPENSSL_cleanse(&sender, sizeof(sender));
        return CORE_ERR;
    }
    init->key_receiver = 1;
    init->identity = sender.identity;
    init->user_id = sender.user_id;
    memcpy(init->broadcast_identity.key, data, NETCRYPTO_IDENTITY_SIZE);
    core_name_make(&init->broadcast_identity);
    init->announced = init->data_address = *source;
    blob_of(sender.key, &init->session_key);
    OPENSSL_cleanse(&sender, sizeof(sender));
    CoreStoreRef<FlowmeshPeer> made;
    const CoreResult result = flowmesh_peer_insert(instance, init, &made);
    OPENSSL_cleanse(init, sizeof(*init));
    delete init;
    if (result != CORE_OK) return CORE_ERR;
    if (flowmesh_peer_report_ready(instance, made.get()) != CORE_OK) return refuse(instance, std::move(made));
    return CORE_OK;
}

CoreResult flowmesh_handshake_offer_discovery(FlowmeshAdapterInstance *instance, const CoreUdpAddr *announced,
                                              const CoreUdpAddr *source, const uint8_t *data, uint64_t length)
{
    if (identity_costs_rsa(instance, source, length) && !admitted(instance, source)) return CORE_DONE;
    NetcryptoPeerIdentity peer;
    CoreResult result = netcrypto_verify_identity(&instance->node, NETCRYPTO_DISCOVERY, source, data, length, &peer);
    if (result == CORE_OK) {
        result = netcrypto_accept_identity(instance, announced, source, &peer);
        netcrypto_peer_identity_clear(&peer);
        if (result == CORE_ERR) instance->identity_blocks_refused.fetch_add(1);
        return result;
    }
    if (result == CORE_DONE) return CORE_DONE;
    if (length == NETCRYPTO_IDENTITY_BLOCK_SIZE) {
        instance->identity_blocks_refused.fetch_add(1);
        return CORE_ERR;
    }
    result = netcrypto_accept_key(instance, source, data, length);
    if (result == CORE_ERR) instance->key_messages_refused.fetch_add(1);
    return result;
}

CoreResult flowmesh_handshake_offer_direct(FlowmeshAdapterInstance *instance, const CoreUdpAddr *source,
                                           const uint8_t *data, uint64_t length)
{
    const uint32_t flags = instance->config.configuration.flags;
    CoreResult result = CORE_ERR;
    if (flags & FLOWMESH_ROLE_IDENTITY) {
        if (identity_costs_rsa(instance, source, length) && !admitted(instance, source)) return CORE_DONE;
        NetcryptoPeerIdentity peer;
        result = netcrypto_verify_identity(&instance->node, NETCRYPTO_DIRECT, source, data, length, &peer);
        if (result == CORE_OK) {
            result = netcrypto_accept_direct_identity(instance, source, &peer);
            netcrypto_peer_identity_clear(&peer);
            uint64_t unset = 0;
            if (result == CORE_OK)
                instance->direct_target.compare_exchange_strong(unset, flowmesh_endpoint_pack(*source));
        }
        if (result == CORE_ERR && length == NETCRYPTO_IDENTITY_BLOCK_SIZE) instance->identity_blocks_refused.fetch_add(1);
    }
    if (result == CORE_ERR && (flags & FLOWMESH_ROLE_KEY) && length == NETCRYPTO_KEY_MESSAGE_SIZE) {
        // Only the node we are connecting to may make us open a key message.
        result = flowmesh_direct_expects_key(instance, source)
                     ? netcrypto_accept_direct_key(instance, source, data, length)
                     : CORE_ERR;
        if (result == CORE_ERR) instance->key_messages_refused.fetch_add(1);
    }
    return result;
}

void flowmesh_resend_key_messages(FlowmeshAdapterInstance *instance)
{
    const uint64_t now = core_clock_mono_ms();
    core_store_for_each<FlowmeshPeer>(instance->peers, [&](FlowmeshPeer *peer) {
        if (!netcrypto_is_key_sender(&instance->node, &peer->identity) ||
            (peer->flags.load() & FLOWMESH_PEER_CONFIRMED) || peer->discovery_key_message_length == 0 ||
            now < peer->next_resend_ms)
            return;
        if (peer->resend_count >= FLOWMESH_KEY_RESENDS) {
            static CoreLogLimit limit;
            core_log_limited(&limit, CORE_LOG_INFO, kModule, "a peer never took its key; dropped after %u key messages",
                             FLOWMESH_KEY_RESENDS);
            flowmesh_peer_drop(instance, peer);
            return;
        }
        if (!(peer->flags.fetch_and(~FLOWMESH_PEER_KEY_TO_SEND) & FLOWMESH_PEER_KEY_TO_SEND)) return;
        if (post_to(instance, peer->announced, peer->discovery_key_message, peer->discovery_key_message_length) !=
            CORE_OK)
            return;
        instance->key_messages_sent.fetch_add(1);
        // The 16th send starts the wait after which the peer is given up;
        // later requests must not push that moment back.
        peer->next_resend_ms =
            now + (++peer->resend_count >= FLOWMESH_KEY_RESENDS ? FLOWMESH_KEY_GIVE_UP_MS : FLOWMESH_KEY_RESEND_MS);
    });
}
