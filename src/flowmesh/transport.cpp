/*
 * Creates stream transports as objects of the network handle table and forwards their operations
 * to the function table installed for their kind. Creation clamps a copy of the parameters,
 * allocates an object of the size the kind asks for, makes both AES keys and lets the kind build
 * its part, so the kind has to be installed first. Later calls find the object by handle, check
 * its kind and hold a reference while the kind's function runs. The kinds in turn use the last
 * helpers to report events and to seal or open datagrams with the object's keys and ids.
 */
#include "flowmesh/transport.h"

#include <atomic>
#include <cstring>

#include "core/clock.h"
#include "core/handle.h"

namespace {

// Indexed by kind 1 to 3; slot 0 stays null. Existing transports keep their own pointer, so a
// change here affects only new ones.
std::atomic<const FlowmeshTransportKind *> g_kinds[4];

CoreHandleTable *network_table() { return core_handle_tables[CORE_HANDLES_NETWORK]; }

bool known_kind(uint32_t kind) { return kind >= FLOWMESH_STREAM_PACED && kind <= FLOWMESH_STREAM_RELIABLE; }

void transport_destroy(CoreHandleTable *, void *object, uint64_t)
{
    auto *transport = static_cast<FlowmeshTransport *>(object);
    // The kind's part goes first, while the keys still exist. `ops` is set only once both keys
    // were made, so an earlier failure skips the kind.
    if (transport->ops != nullptr && transport->ops->destroy != nullptr) transport->ops->destroy(transport);
    core_aes_destroy(&transport->header_key);
    core_aes_destroy(&transport->payload_key);
}

CoreAesKey *key_from_blob(const FlowmeshKeyBlob *blob)
{
    // Comes first because `key` holds only 1024 bytes. blob->kind is not read: the length alone
    // goes to core_aes_create.
    if (blob->length > FLOWMESH_KEY_BLOB_BYTES) return nullptr;
    return core_aes_create(blob->key, blob->length);
}

// Acquires the transport and checks that `kind` is its own: running one
// kind's operation on another kind's object would read a layout it does
// not have.
template <typename Fn>
CoreResult with_transport(uint64_t handle, uint8_t kind, Fn &&fn)
{
    CoreHandleTable *table = network_table();
    if (table == nullptr || handle == 0) return CORE_ERR;
    const CoreHandleRef<FlowmeshTransport> transport(table, handle);
    if (!transport) return CORE_ERR;
    // Only the low byte names the kind: params.kind 0x0103 matches kind 3.
    if (!known_kind(kind) || (transport->params.kind & 0xFF) != kind || transport->ops == nullptr) return CORE_ERR;
    return fn(transport.get(), transport->ops);
}

}  // namespace

CoreResult flowmesh_transport_kind_set(uint32_t kind, const FlowmeshTransportKind *ops)
{
    if (!known_kind(kind)) return CORE_ERR_INVALID;
    // Create fills the common part through a FlowmeshTransport pointer, so a smaller object would
    // be written past its end.
    if (ops != nullptr && ops->object_size < sizeof(FlowmeshTransport)) return CORE_ERR_INVALID;
    // The pointer is kept, not the table's contents, so the table has to outlive the transports
    // made with it.
    g_kinds[kind].store(ops);
    return CORE_OK;
}

CoreResult flowmesh_transport_params_clamp(FlowmeshTransportParams *params)
{
    const uint32_t kind = params->kind & 0xFF;
    if (!known_kind(kind)) return CORE_ERR_INVALID;
    if (params->send_buffer > FLOWMESH_BUFFER_MAX || params->receive_buffer > FLOWMESH_BUFFER_MAX)
        return CORE_ERR_INVALID;
    if (params->send_buffer < FLOWMESH_BUFFER_MIN) params->send_buffer = FLOWMESH_BUFFER_MIN;
    if (params->receive_buffer < FLOWMESH_BUFFER_MIN) params->receive_buffer = FLOWMESH_BUFFER_MIN;

    if (params->handshake_ms < FLOWMESH_HANDSHAKE_MIN_MS) params->handshake_ms = FLOWMESH_HANDSHAKE_MIN_MS;
    if (params->handshake_ms > FLOWMESH_HANDSHAKE_MAX_MS) params->handshake_ms = FLOWMESH_HANDSHAKE_MAX_MS;
    if (params->min_rto_ms < FLOWMESH_RTO_MIN_MS) params->min_rto_ms = FLOWMESH_RTO_MIN_MS;
    const uint64_t cap = kind == FLOWMESH_STREAM_RELIABLE ? FLOWMESH_RTO_CAP_RELIABLE_MS : FLOWMESH_RTO_CAP_MS;
    // With a minimum of 3000 and a maximum of 5000, a paced stream has its maximum cut to 2010 and
    // is refused below; a reliable one, capped at 8010, keeps both.
    if (params->max_rto_ms > cap) params->max_rto_ms = cap;

    // The retransmission time-out moves between the two bounds; with no
    // room between them (equal, or a minimum the cap pushed below) there is
    // nothing to adapt, and the back-off would run backwards.
    if (params->min_rto_ms >= params->max_rto_ms) return CORE_ERR_INVALID;
    return CORE_OK;
}

uint64_t flowmesh_transport_create(const FlowmeshTransportParams *params)
{
    CoreHandleTable *table = network_table();
    if (params == nullptr || table == nullptr) return 0;
    FlowmeshTransportParams copy = *params;
    if (flowmesh_transport_params_clamp(&copy) != CORE_OK) return 0;
    const FlowmeshTransportKind *ops = g_kinds[copy.kind & 0xFF].load();
    if (ops == nullptr) return 0;

    void *object = nullptr;
    const uint64_t handle = core_handle_create(table, ops->object_size, transport_destroy, &object);
    if (handle == 0) return 0;
    auto *transport = static_cast<FlowmeshTransport *>(object);
    transport->handle = handle;
    transport->params = copy;
    transport->created_ms = core_clock_mono_ms();
    transport->initiator = copy.options & 1;
    transport->header_key = key_from_blob(&copy.header_key);
    transport->payload_key = key_from_blob(&copy.payload_key);
    // Set last: destroy calls the kind's destroy only for an object the
    // kind was asked to build.
    if (transport->header_key != nullptr && transport->payload_key != nullptr) {
        transport->ops = ops;
        if (ops->build == nullptr || ops->build(transport) == CORE_OK) return handle;
    }
    // Reached when a key or the build failed; dropping the creator's reference leads to
    // transport_destroy, which frees what was made.
    core_handle_release(table, handle);
    return 0;
}

// An operation the kind leaves null gives CORE_ERR, like an unknown handle, so the caller cannot
// tell the two apart; the five operations below do the same.
CoreResult flowmesh_transport_connect(uint64_t handle, uint8_t kind)
{
    return with_transport(handle, kind, [](FlowmeshTransport *t, const FlowmeshTransportKind *ops) {
        return ops->connect != nullptr ? ops->connect(t) : CORE_ERR;
    });
}

CoreResult flowmesh_transport_accept(uint64_t handle, uint8_t kind)
{
    return with_transport(handle, kind, [](FlowmeshTransport *t, const FlowmeshTransportKind *ops) {
        return ops->accept != nullptr ? ops->accept(t) : CORE_ERR;
    });
}

CoreResult flowmesh_transport_close(uint64_t handle, uint8_t kind)
{
    return with_transport(handle, kind, [](FlowmeshTransport *t, const FlowmeshTransportKind *ops) {
        return ops->close != nullptr ? ops->close(t) : CORE_ERR;
    });
}

CoreResult flowmesh_transport_finish(uint64_t handle, uint8_t kind)
{
    return with_transport(handle, kind, [](FlowmeshTransport *t, const FlowmeshTransportKind *ops) {
        return ops->finish != nullptr ? ops->finish(t) : CORE_ERR;
    });
}

CoreResult flowmesh_transport_send(uint64_t handle, uint8_t kind, uint8_t type, const void *data, uint64_t *length)
{
    if (length == nullptr) return CORE_ERR;
    return with_transport(handle, kind, [&](FlowmeshTransport *t, const FlowmeshTransportKind *ops) {
        return ops->send != nullptr ? ops->send(t, type, data, length) : CORE_ERR;
    });
}

CoreResult flowmesh_transport_receive(uint64_t handle, uint8_t kind, const CoreQueueEntry *records, uint64_t count,
                                      uint64_t *fresh)
{
    if (records == nullptr && count > 0) return CORE_ERR;
    // Gives the kind a place to add to when the caller wants no count. The kind adds rather than
    // sets, so a caller's own counter has to be initialised beforehand.
    uint64_t unread = 0;
    return with_transport(handle, kind, [&](FlowmeshTransport *t, const FlowmeshTransportKind *ops) {
        return ops->receive != nullptr ? ops->receive(t, records, count, fresh != nullptr ? fresh : &unread)
                                       : CORE_ERR;
    });
}

int flowmesh_transport_event(FlowmeshTransport *transport, uint32_t code, const void *data, uint64_t length)
{
    FlowmeshTransportParams *p = &transport->params;
    if (p->event_fn == nullptr) return 0;
    // The names and the context are passed as addresses inside the object, so the function has to
    // copy what it wants to keep.
    return p->event_fn(p->local_id, code, &p->origin, &p->session, data, length, p->event_context);
}

CoreResult flowmesh_transport_seal(FlowmeshTransport *transport, FlowmeshPacketHeader *header, const void *payload,
                                   uint64_t payload_length, uint8_t *out, CoreQueueEntry *record)
{
    uint64_t wire = 0;
    header->destination = transport->params.peer_id;
    const CoreResult result = flowmesh_datagram_seal(transport->header_key, transport->payload_key, header,
                                                     transport->params.local_id, payload, payload_length, out, &wire);
    if (result != CORE_OK) return result;
    // Filled only on success. The record points at `out` instead of copying it, so `out` has to
    // stay unchanged until the record is sent.
    record->name = transport->params.session;
    record->type = transport->params.peer_address;
    record->flags = transport->params.peer_port;
    record->length = wire;
    record->data = out;
    return CORE_OK;
}

CoreResult flowmesh_transport_open(FlowmeshTransport *transport, const CoreQueueEntry *record,
                                   FlowmeshPacketHeader *header, uint8_t *payload, uint64_t *payload_length)
{
    // Filled by position, so the order has to match the fields of FlowmeshOpenRules.
    const FlowmeshOpenRules rules = {transport->params.local_id, transport->params.peer_id,
                                     transport->params.local_flags, transport->params.peer_flags};
    return flowmesh_record_open(transport->header_key, transport->payload_key, &rules, record, header, payload,
                                payload_length);
}
