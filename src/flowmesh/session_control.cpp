// The control messages of a session: sending them on the service stream,
// the pipe handlers that write and read them, and what each one does on
// arrival (hello, stream open requests and replies, close). The sessions'
// lifecycle, their streams and pipes are in session.cpp.
#include "flowmesh/session.h"

#include <arpa/inet.h>
#include <openssl/crypto.h>

#include <cstring>
#include <new>
#include <vector>

#include "core/bytes.h"
#include "core/clock.h"
#include "core/crypto.h"
#include "core/handle.h"
#include "core/log.h"
#include "core/pool.h"
#include "core/store.h"
#include "flowmesh/access_internal.h"
#include "flowmesh/control.h"
#include "flowmesh/core.h"
#include "flowmesh/engine.h"
#include "flowmesh/liveness.h"
#include "flowmesh/media.h"
#include "flowmesh/paced.h"
#include "flowmesh/peer.h"
#include "flowmesh/reliable.h"
#include "flowmesh/service.h"
#include "flowmesh/session_internal.h"
#include "flowmesh/streams.h"

using namespace session_internal;

namespace session_internal {

// ---- control messages ----

CoreResult send_control(FlowmeshSession *s, FlowmeshControlMessage *m)
{
    m->sequence = s->message_counter.fetch_add(1) + 1;
    return flowmesh_control_send(s->writer, &s->name, m);
}

// The code of an encoded control message: the value of its second item.
uint32_t control_code_of(const CoreQueueEntry *entry)
{
    constexpr uint64_t kCodeAt = 14;
    if (entry->data == nullptr || entry->length < kCodeAt + 4) return 0;
    return core_load_be32(static_cast<const uint8_t *>(entry->data) + kCodeAt);
}

// Writes one encoded control message onto the service stream.
int writer_handler(CoreQueueEntry *entry, void **user)
{
    auto *core = static_cast<FlowmeshCore *>(user[0]);
    if (core->state.load() != FLOWMESH_NETWORK_STARTED) return CORE_OK;
    const CoreStoreRef<FlowmeshSession> held_session = flowmesh_session_find(core, &entry->name);
    FlowmeshSession *s = held_session.get();
    if (s == nullptr) return CORE_AGAIN;
    uint8_t kind = 0;
    int result = CORE_AGAIN;
    if (const CoreHandleRef<> held = transport_of(s->manager, 0, &kind)) {
        const uint64_t transport = held.handle();
        if (s->send_progress > entry->length) s->send_progress = 0;
        uint64_t length = entry->length - s->send_progress;
        const CoreResult r = flowmesh_transport_send(transport, kind, 0,
                                                     static_cast<const uint8_t *>(entry->data) + s->send_progress, &length);
        if (r < 0) {
            core_log(CORE_LOG_WARN, kModule, "a session's service stream refused control data (%s)", core_result_name(r));
            result = CORE_ERR;
        } else {
            s->send_progress += length;
            if (s->send_progress >= entry->length) {
                s->send_progress = 0;
                result = CORE_OK;
                // After a close the service stream finishes; once the
                // peer has it all, the session goes (report 3).
                if (control_code_of(entry) == FLOWMESH_CTL_CLOSE) flowmesh_transport_finish(transport, kind);
            }
        }
    }
    return result;
}

int tlv_message_handler(CoreQueueEntry *entry, void **user)
{
    auto *core = static_cast<FlowmeshCore *>(user[0]);
    if (core->state.load() != FLOWMESH_NETWORK_STARTED) return CORE_OK;
    const CoreStoreRef<FlowmeshSession> held = flowmesh_session_find(core, &entry->name);
    FlowmeshSession *s = held.get();
    if (s == nullptr) return CORE_OK;
    if (entry->type == kUnreadableMark) {
        end_unreadable(core, s);
        return CORE_OK;
    }
    FlowmeshTlvRecord record;
    CoreResult r = flowmesh_tlv_record_of(entry, &record);
    if (r == CORE_OK) r = flowmesh_session_on_message(core, s, &record);
    if (r < 0) {
        static CoreLogLimit limit;
        core_log_limited(&limit, CORE_LOG_INFO, kModule, "a control message ended its session (%s)",
                         core_result_name(r));
        mark_session_deleted(core, s, "a control message failed");
    }
    return CORE_OK;
}

CoreResult make_stream_key(const FlowmeshSession *s, FlowmeshKeyBlob *key)
{
    const uint32_t length = flowmesh_control_key_length(s->session_key.kind);
    if (length == 0) return CORE_ERR;
    memset(key, 0, sizeof(*key));
    key->kind = s->session_key.kind;
    key->length = length;
    return core_random_key(key->key, length);
}

// Builds the transport of a stream whose ids and keys are known.
CoreResult build_transport(FlowmeshSession *s, FlowmeshSessionStream *stream, uint16_t peer_id, uint16_t peer_flags,
                           bool connect)
{
    const CoreHandleRef<FlowmeshStreamManager> ref = acquire_manager(s->manager);
    FlowmeshStreamManager *manager = ref.get();
    if (manager == nullptr) return CORE_ERR;
    const FlowmeshStreamParams &p = stream->params;
    FlowmeshStreamConnect c = {};
    c.send_buffer = p.send_buffer;
    c.receive_buffer = p.receive_buffer;
    c.paced_rate = p.rate;
    c.min_bitrate = p.min_bitrate;
    c.max_bitrate = p.max_bitrate;
    c.min_rto_ms = p.min_rto_ms;
    c.max_rto_ms = p.max_rto_ms;
    c.local_id = stream->stream_id;
    c.peer_id = peer_id;
    c.user = reinterpret_cast<void *>(static_cast<uintptr_t>(p.word));
    c.options = (p.flags & 0xFF) << 1;
    c.local_flags = static_cast<uint16_t>(flag_set_of(p.kind.kind));
    c.peer_flags = peer_flags;
    c.frame_rate = p.frame_rate;
    c.peak_frame_rate = p.second_frame_rate;
    c.stream_key = s->key_role == 1 ? &stream->peer_key : &stream->own_key;
    c.table = FLOWMESH_STREAM_TABLE_STREAMS;
    return connect ? flowmesh_stream_connect(manager, &c) : flowmesh_stream_accept(manager, &c);
}

void set_peer_key(FlowmeshSessionStream *stream, uint32_t kind, const uint8_t *key, uint32_t length)
{
    // When both nodes open a stream, the peer's request and its reply carry
    // one key; writing it again would clear, for a moment, a key in use.
    const FlowmeshKeyBlob &held = stream->peer_key;
    if (held.kind == kind && held.length == length && CRYPTO_memcmp(held.key, key, length) == 0) return;
    memset(&stream->peer_key, 0, sizeof(stream->peer_key));
    stream->peer_key.kind = kind;
    stream->peer_key.length = length;
    memcpy(stream->peer_key.key, key, length);
    stream->peer_key_kind.store(kind);
}

// Whether a peer's request for a new stream name finds the session full.
// Such a request is left unanswered, as a reply naming no stream of ours
// is: the opener builds its transport only on the reply, so nothing opens
// on either side, no byte on the wire is new, and the session, with the
// streams it holds, goes on. A name the session holds already is always
// answered: both nodes opened it. Called under the session's open lock,
// which every insertion of a stream takes, so the count cannot grow
// between the look and the insert.
bool over_stream_cap(FlowmeshSession *s, const CoreName &name)
{
    core_store_lock(s->streams);
    const uint32_t live = s->streams->live;
    core_store_unlock(s->streams);
    if (live < FLOWMESH_SESSION_STREAMS_MAX) return false;
    if (flowmesh_session_stream_find(s, &name)) return false;
    g_streams_refused.fetch_add(1);
    static CoreLogLimit limit;
    char session[CORE_NAME_KEY_SIZE + 1], stream[CORE_NAME_KEY_SIZE + 1];
    core_log_limited(&limit, CORE_LOG_WARN, kModule, "session %s: the peer's stream %s refused: %u streams open",
                     core_name_log_text(s->name, session), core_name_log_text(name, stream), live);
    return true;
}

// A stream the peer opens.
CoreResult on_open_request(FlowmeshCore *core, FlowmeshSession *s, const FlowmeshControlMessage &m)
{
    // Stream keys are as long as the session key's kind says; a request
    // whose key is of another kind cannot be the peer of this session.
    if (m.key_kind != s->session_key.kind) return CORE_ERR;
    FlowmeshStreamParams p = {};
    p.kind.kind = m.kind;
    p.kind.class_word = m.class_word;
    memcpy(p.kind.stream_name.key, m.stream_name, CORE_NAME_KEY_SIZE);
    core_name_make(&p.kind.stream_name);
    p.send_buffer = FLOWMESH_ANSWER_BUFFER;
    p.receive_buffer = FLOWMESH_ANSWER_BUFFER;
    CoreName instance;
    flowmesh_core_instance_name(core, &instance);
    FlowmeshStreamRequest request = {};
    request.session = s->name;
    request.instance = instance;
    request.kind = p.kind;
    flowmesh_fan_stream_request(core->events, &request, &p);
    // The peer's kind block stays the stream's, whatever a subscriber added.
    p.kind.kind = (p.kind.kind & ~0xFFu) | (m.kind & 0xFF);

    FlowmeshKeyBlob own;
    if (make_stream_key(s, &own) != CORE_OK) return CORE_ERR;
    FlowmeshKeyBlob peer = {};
    peer.kind = m.key_kind;
    peer.length = m.key_length;
    memcpy(peer.key, m.key, m.key_length);
    StreamInit init = {&p, &own, &peer, &instance, false};
    CoreStoreItem *item = nullptr;
    std::lock_guard<std::mutex> guard(s->open_lock);
    if (over_stream_cap(s, p.kind.stream_name)) {
        OPENSSL_cleanse(&own, sizeof(own));
        OPENSSL_cleanse(&peer, sizeof(peer));
        return CORE_OK;
    }
    CoreResult r = core_store_insert(s->streams, &p.kind.stream_name, &s->name, &init, &item, 1);
    OPENSSL_cleanse(&own, sizeof(own));
    OPENSSL_cleanse(&peer, sizeof(peer));
    if (r != CORE_OK && r != CORE_EXISTS) return CORE_ERR;
    const CoreStoreRef<FlowmeshSessionStream> held(s->streams, item);
    FlowmeshSessionStream *stream = held.get();
    // Both nodes opened this stream: the peer's key replaces the copy.
    if (r == CORE_EXISTS) set_peer_key(stream, m.key_kind, m.key, m.key_length);

    // When both nodes opened the stream, each answers the other's request
    // and neither reply can tell its receiver who connects: the side whose
    // key role is 0 connects, the other accepts. (Its own request went out
    // before this reply, so the peer always meets the request first.)
    const bool both = r == CORE_EXISTS && (stream->flags.load() & FLOWMESH_SSTREAM_OPENED_HERE);
    const uint16_t opener_flags = static_cast<uint16_t>(m.argument);
    r = build_transport(s, stream, m.stream_id, opener_flags, both && s->key_role == 0);
    if (r >= 0) {
        FlowmeshControlMessage reply = {};
        reply.code = FLOWMESH_CTL_OPEN_STREAM_REPLY;
        reply.argument = flag_set_of(stream->params.kind.kind);
        reply.stream_id = stream->stream_id;
        reply.opener_id = m.stream_id;
        reply.key_kind = stream->own_key.kind;
        reply.key_length = static_cast<uint32_t>(stream->own_key.length);
        reply.key = stream->own_key.key;
        r = send_control(s, &reply);
        if (r == CORE_OK && test_and_set(stream->flags, FLOWMESH_SSTREAM_ACCEPTED))
            post_stream_state(core, s, stream, FLOWMESH_STREAM_ACCEPTED);
    }
    return r < 0 ? r : CORE_OK;
}

// The peer's answer to a stream this node opened.
CoreResult on_open_reply(FlowmeshSession *s, const FlowmeshControlMessage &m)
{
    const CoreStoreRef<FlowmeshSessionStream> held = stream_by_id(s, m.opener_id);
    FlowmeshSessionStream *stream = held.get();
    if (stream == nullptr) return CORE_DONE;
    CoreResult r = CORE_ERR;
    if (m.key_kind == s->session_key.kind) {
        if (s->key_role == 1) set_peer_key(stream, m.key_kind, m.key, m.key_length);
        r = build_transport(s, stream, m.stream_id, static_cast<uint16_t>(m.argument), true);
    }
    return r;
}
}  // namespace session_internal

// ---- control messages ----

CoreResult flowmesh_session_hello(FlowmeshCore *core, FlowmeshSession *s)
{
    FlowmeshControlMessage m = {};
    m.code = FLOWMESH_CTL_PEER_VALUE;
    // The engine refuses peers below its protocol version by this number.
    m.peer_value = FLOWMESH_PEER_VALUE;
    CoreResult r = send_control(s, &m);
    if (r != CORE_OK) return r;
    m = FlowmeshControlMessage{};
    m.code = FLOWMESH_CTL_IDENTITY;
    m.stamp = core_seq_next();
    memcpy(m.node_id, core->config.node_id.key, CORE_NAME_KEY_SIZE);
    r = send_control(s, &m);
    if (r != CORE_OK) return r;
    m = FlowmeshControlMessage{};
    m.code = FLOWMESH_CTL_ESTABLISHED;
    m.argument = core->config.peer_mode == 2 ? 1 : 0;
    r = send_control(s, &m);
    if (r != CORE_OK) return r;
    const FlowmeshEngineOps *ops = flowmesh_core_engine_ops();
    const uint64_t engine = core->engine.load();
    if (engine != 0 && ops->confirm_peer != nullptr) ops->confirm_peer(engine, s->name.key);
    s->flags.fetch_or(FLOWMESH_SESSION_HELLO_SENT);
    post_up_when_met(core, s);
    return CORE_OK;
}

CoreResult flowmesh_session_on_message(FlowmeshCore *core, FlowmeshSession *s, const FlowmeshTlvRecord *record)
{
    FlowmeshControlMessage m = {};
    if (flowmesh_control_parse(record, &m) != CORE_OK) {
        static CoreLogLimit limit;
        core_log_limited(&limit, CORE_LOG_WARN, kModule, "a control message does not fit its code's layout");
        return CORE_ERR;
    }
    switch (m.code) {
    case FLOWMESH_CTL_PEER_VALUE: {
        std::lock_guard<std::mutex> guard(s->facts_lock);
        s->peer_value = m.peer_value;
        return CORE_OK;
    }
    case FLOWMESH_CTL_FORWARD: {
        std::lock_guard<std::mutex> guard(s->up_lock);
        if (!(s->flags.load() & FLOWMESH_SESSION_UP_POSTED)) {
            // A closing session never comes up; a peer that sends more
            // before this node's up is not waited for past the bound.
            if (!(s->flags.load() & FLOWMESH_SESSION_CLOSING) && s->early_data.size() < FLOWMESH_SESSION_EARLY_MAX) {
                s->early_data.emplace_back(m.payload, m.payload + m.payload_length);
            } else {
                static CoreLogLimit limit;
                core_log_limited(&limit, CORE_LOG_WARN, kModule, "service data of a session not up dropped");
            }
            return CORE_OK;
        }
        post_service_data(core, s, m.payload, m.payload_length);
        return CORE_OK;
    }
    case FLOWMESH_CTL_IDENTITY: {
        {
            std::lock_guard<std::mutex> guard(s->facts_lock);
            memcpy(s->peer_node.key, m.node_id, CORE_NAME_KEY_SIZE);
            core_name_make(&s->peer_node);
            s->peer_stamp = m.stamp;
            s->local_stamp = core_seq_next();
        }
        if (flowmesh_core_check_node(core, m.node_id) == CORE_OK) return CORE_OK;
        // A refused peer is told so, or its side of the session, idle after
        // the hello, would wait for a peer that is gone. The session goes
        // once the close has been delivered or the stream gives up.
        if (test_and_set(s->flags, FLOWMESH_SESSION_CLOSING)) {
            FlowmeshControlMessage close = {};
            close.code = FLOWMESH_CTL_CLOSE;
            if (send_control(s, &close) != CORE_OK) return CORE_ERR_REFUSED;
        }
        return CORE_OK;
    }
    case FLOWMESH_CTL_CLOSE:
        if (test_and_set(s->flags, FLOWMESH_SESSION_CLOSING)) {
            const FlowmeshEngineOps *ops = flowmesh_core_engine_ops();
            const uint64_t engine = core->engine.load();
            const CoreUdpAddr address = {s->peer_address, s->peer_port};
            if (engine != 0 && ops->disconnect != nullptr) ops->disconnect(engine, &address);
        }
        // Also when this side's own close is on its way: both sides closed,
        // and waiting for the finish of a peer that is finishing too only
        // keeps the session until the stream gives up.
        mark_session_deleted(core, s, "the peer closed it");
        return CORE_OK;
    case FLOWMESH_CTL_ESTABLISHED: {
        {
            std::lock_guard<std::mutex> guard(s->facts_lock);
            s->peer_mode = (m.argument & 1) + 1;
        }
        // A session refused or closing never comes up.
        s->flags.fetch_or(FLOWMESH_SESSION_PEER_HELLO);
        post_up_when_met(core, s);
        return CORE_OK;
    }
    case FLOWMESH_CTL_OPEN_STREAM: return on_open_request(core, s, m);
    case FLOWMESH_CTL_OPEN_STREAM_REPLY: return on_open_reply(s, m);
    default: return CORE_OK;
    }
}
