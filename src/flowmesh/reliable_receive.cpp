// The reliable stream's receive path: stores what arrives in sequence order,
// delivers the in-order run, takes the peer's acknowledgements and requests
// for the sender, and asks again for what is missing. The send side, the
// tasks and the kind operations are in reliable.cpp; the stream object is in
// reliable_stream.h.
#include <algorithm>
#include <cstring>
#include <mutex>

#include "core/bytes.h"
#include "flowmesh/reliable_stream.h"

namespace reliable_stream {

// ---- receiving (receive path, receive_lock held) ----

void free_received(Stream *s, ReceivedPacket *packet)
{
    packet->prev->next = packet->next;
    packet->next->prev = packet->prev;
    void *bytes = packet->datagram;
    core_pool_free(s->recv->data_pool, &bytes);
    void *block = packet;
    core_pool_free(s->recv->node_pool, &block);
}

namespace {

void forget_request(Stream *s, uint64_t sequence)
{
    for (PendingRequest &r : s->pending) {
        if (r.sequence == sequence) {
            r.sequence = 0;
            s->counters.resend_pending.fetch_sub(1);
        }
    }
}

CoreResult store_received(Stream *s, const FlowmeshPacketHeader &header, const uint8_t *payload)
{
    ReceivedPacket *head = &s->received;
    auto place = [&] {
        ReceivedPacket *at = head->prev;
        while (at != head && at->sequence > header.sequence) at = at->prev;
        return at;
    };
    ReceivedPacket *at = place();
    if (at != head && at->sequence == header.sequence) {
        s->counters.duplicates.fetch_add(1);
        return CORE_DONE;
    }
    auto allocate = [&](ReceivedPacket **packet, uint8_t **bytes) {
        *packet = static_cast<ReceivedPacket *>(core_pool_alloc(s->recv->node_pool, sizeof(ReceivedPacket)));
        *bytes = static_cast<uint8_t *>(core_pool_alloc(s->recv->data_pool, header.length));
        if (*packet != nullptr && *bytes != nullptr) return true;
        void *block = *packet, *data = *bytes;
        core_pool_free(s->recv->node_pool, &block);
        core_pool_free(s->recv->data_pool, &data);
        return false;
    };
    ReceivedPacket *packet = nullptr;
    uint8_t *bytes = nullptr;
    if (!allocate(&packet, &bytes)) {
        // Only the packet that lets delivery go on is worth the packets
        // farthest ahead: they come again, and it unblocks them all.
        if (header.sequence != s->next_expected) return CORE_ERR_NONE_FOUND;
        uint64_t freed = 0;
        while (head->prev != head && freed < kReclaimBytes) {
            freed += head->prev->length;
            free_received(s, head->prev);
        }
        if (!allocate(&packet, &bytes)) return CORE_ERR_NONE_FOUND;
        at = place();
    }
    flowmesh_header_encode(&header, bytes);
    memcpy(bytes + FLOWMESH_HEADER_SIZE, payload, header.length - FLOWMESH_HEADER_SIZE);
    packet->sequence = header.sequence;
    packet->flags = header.flags;
    packet->value32 = core_load_be32(header.specific);
    packet->length = header.length;
    packet->datagram = bytes;
    packet->prev = at;
    packet->next = at->next;
    at->next->prev = packet;
    at->next = packet;
    forget_request(s, header.sequence);
    return CORE_OK;
}

void store_request(Stream *s, uint64_t *slots, size_t count, uint64_t value, bool *wake)
{
    std::lock_guard<std::mutex> guard(s->request_lock);
    uint64_t *free_slot = nullptr;
    for (size_t i = 0; i < count; ++i) {
        if (slots[i] == value) {
            *wake = true;
            return;
        }
        if (slots[i] == 0 && free_slot == nullptr) free_slot = &slots[i];
    }
    if (free_slot != nullptr) {
        *free_slot = value;
        *wake = true;
    }
}

// A valid acknowledgement raises the mark; one above what was sent would
// release packets the peer never had. true when it raised the mark: the
// peer sent it after it had what no earlier acknowledgement covered, so it
// is no copy of one of those.
bool apply_ack(Stream *s, uint64_t value, bool *wake)
{
    const uint64_t sent = s->last_sent.load();
    if (value > sent) return false;
    uint64_t mark = s->acked.load();
    while (value > mark) {
        if (s->acked.compare_exchange_weak(mark, value)) {
            s->acks_at_mark.store(s->acks_in.load());
            *wake = true;
            return true;
        }
    }
    // One that does not move the mark while packets are out may tell of a
    // loss (the sender counts them).
    if (sent > mark) *wake = true;
    return false;
}

// true when the peer's SYN or SYN-ACK was taken.
bool on_handshake(Stream *s, const FlowmeshPacketHeader &header)
{
    const bool initiator = s->transport->initiator != 0;
    const bool syn = (header.flags & FLOWMESH_RELIABLE_SYN) != 0;
    const bool syn_ack = (header.flags & FLOWMESH_RELIABLE_SYN_ACK) != 0;
    if (!syn && !syn_ack) return false;
    if ((syn && initiator) || (syn_ack && !initiator) || header.sequence == 0 ||
        header.sequence >= s->sequence_limit) {
        s->counters.dropped.fetch_add(1);
        return false;
    }
    s->next_expected = header.sequence + 1;
    s->highest_in_order.store(header.sequence);
    if (!initiator && queue_control(s, FLOWMESH_RELIABLE_SYN_ACK, 1, 0) != CORE_OK) return false;
    s->units.fetch_add(1);
    advance(s, bit(FLOWMESH_RELIABLE_OPENING), FLOWMESH_RELIABLE_HANDSHAKE, now_ms() + kOpeningMs);
    return true;
}

// Counts in *fresh what was new: a sequenced datagram stored for the first
// time, the handshake's SYN or SYN-ACK, an acknowledgement that raised the
// mark. Everything else (duplicates, requests, window reports, probes) a
// copy of an old datagram can say as well.
void on_datagram(Stream *s, const FlowmeshPacketHeader &header, const uint8_t *payload, bool *wake, uint64_t *fresh)
{
    const uint32_t state = state_of(s);
    if (state == FLOWMESH_RELIABLE_CREATED) return;
    const uint32_t value32 = core_load_be32(header.specific);
    const uint64_t value64 = core_load_be64(header.specific + 4);
    // Applied in state 2 too: the peer's acknowledgement of our SYN may
    // overtake its SYN-ACK, and dropping it would cost a retransmission.
    if (header.flags & FLOWMESH_RELIABLE_ACK) {
        s->heard_ns.store(core_clock_mono_ns());
        s->acks_in.fetch_add(1);
        if (apply_ack(s, value64, wake)) ++*fresh;
    }
    if (state == FLOWMESH_RELIABLE_OPENING) {
        if (on_handshake(s, header)) ++*fresh;
        return;
    }
    if ((header.flags & FLOWMESH_RELIABLE_GO_BACK) && value64 != 0) store_request(s, s->go_back_slots, 2, value64, wake);
    if ((header.flags & FLOWMESH_RELIABLE_RESEND) && value64 != 0)
        store_request(s, s->resend_slots, FLOWMESH_RELIABLE_RESEND_PENDING_MAX, value64, wake);
    if (header.flags & FLOWMESH_RELIABLE_WINDOW) {
        s->peer_window.store(value32);
        s->peer_window_known.store(true);
        if (value32 == 0 && state == FLOWMESH_RELIABLE_ESTABLISHED) probe_window(s, now_ms());
    }
    const bool sequenced = is_sequenced(header.length, header.flags);
    if ((header.flags & FLOWMESH_RELIABLE_PROBE) && state >= FLOWMESH_RELIABLE_ESTABLISHED) s->units.fetch_add(2);
    if (state < FLOWMESH_RELIABLE_ESTABLISHED && sequenced) s->units.fetch_add(2);
    if (!sequenced) return;
    // Stored from state 3 on: the peer may send data as soon as it is
    // established, before our own SYN-ACK's acknowledgement has arrived.
    if (header.sequence < s->next_expected) {
        s->counters.duplicates.fetch_add(1);
        s->units.fetch_add(2);
    } else if (header.sequence - s->next_expected > s->window_units) {
        s->counters.dropped.fetch_add(1);
    } else {
        const CoreResult stored = store_received(s, header, payload);
        if (stored == CORE_OK)
            ++*fresh;
        else if (stored != CORE_DONE)
            s->counters.dropped.fetch_add(1);
    }
}

// Makes room for `needed` bytes in the delivery buffer, keeping the first
// `filled`. False when memory is short: the packets then stay stored and
// are offered again with the next batch.
bool reserve_delivery(Stream *s, uint64_t needed, uint64_t filled)
{
    if (needed <= s->delivery_capacity) return true;
    uint64_t capacity = std::max(kDeliveryFirst, 2 * s->delivery_capacity);
    while (capacity < needed) capacity *= 2;
    capacity = std::min<uint64_t>(capacity, FLOWMESH_RELIABLE_DELIVERY_MAX);
    auto *grown = new (std::nothrow) uint8_t[capacity];
    if (grown == nullptr) return false;
    if (filled > 0) memcpy(grown, s->delivery, filled);
    delete[] s->delivery;
    s->delivery = grown;
    s->delivery_capacity = capacity;
    return true;
}

void deliver(Stream *s)
{
    const FlowmeshTransportParams &p = params_of(s);
    ReceivedPacket *head = &s->received;
    uint64_t total = 0;
    while (head->next != head && state_of(s) != FLOWMESH_RELIABLE_CLOSED) {
        uint64_t expected = s->next_expected;
        uint64_t bytes = 0, taken = 0;
        const ReceivedPacket *fin = nullptr;
        ReceivedPacket *packet = head->next;
        while (packet != head) {
            ReceivedPacket *next = packet->next;
            if (packet->sequence < expected) {
                free_received(s, packet);
            } else if (packet->sequence == expected) {
                const uint64_t length = packet->length - FLOWMESH_HEADER_SIZE;
                if (bytes + length > FLOWMESH_RELIABLE_DELIVERY_MAX) break;
                if (length > 0) {
                    if (!reserve_delivery(s, bytes + length, bytes)) break;
                    memcpy(s->delivery + bytes, packet->datagram + FLOWMESH_HEADER_SIZE, length);
                }
                bytes += length;
                ++expected;
                ++taken;
                if (packet->flags & FLOWMESH_RELIABLE_FIN) {
                    fin = packet;
                    break;
                }
            } else if (state_of(s) < FLOWMESH_RELIABLE_CLOSING) {
                break;
            } else {
                // Closing: gaps are no longer asked for, so what lies
                // beyond one never becomes deliverable.
                while (packet != head) {
                    next = packet->next;
                    free_received(s, packet);
                    packet = next;
                }
                break;
            }
            packet = next;
        }
        if (expected == s->next_expected) break;
        // A refusing consumer keeps the packets stored: they are offered
        // again on the next pass, and the shrinking window holds the peer.
        if (bytes > 0 && p.data_fn != nullptr &&
            p.data_fn(p.local_id, &p.session, s->delivery, bytes, const_cast<uint8_t *>(p.data_context)) != 0)
            break;
        const uint32_t fin_reason = fin != nullptr ? fin->value32 : 0;
        for (uint64_t i = 0; i < taken; ++i) free_received(s, head->next);
        s->units.fetch_add(taken);
        s->next_expected = expected;
        s->highest_in_order.store(expected - 1);
        total += bytes;
        s->counters.bytes_delivered.fetch_add(bytes);
        // Only now that the bytes before it are accepted does the finish
        // count.
        if (fin != nullptr) {
            s->counters.peer_close_reason.store(fin_reason);
            close_stream(s, FLOWMESH_CLOSE_PEER_FIN);
        }
    }
    if ((p.options & FLOWMESH_RELIABLE_OPT_REPORT_DELIVERED) && total > 0)
        flowmesh_transport_event(s->transport, FLOWMESH_TRANSPORT_DELIVERED, &total, sizeof(total));
}

}  // namespace

// Asks for what is missing in front of the stored packets: each number
// once while fewer than 8 are missing, else one go back. A request stays
// outstanding until its packet arrives or a handshake interval passes, so
// passes that find the same gap do not ask again and again, and at most 16
// resend-one requests are outstanding at once.
void request_missing(Stream *s, uint64_t now)
{
    const uint32_t state = state_of(s);
    if (state > FLOWMESH_RELIABLE_ESTABLISHED) return;
    const uint64_t retry_ms = params_of(s).handshake_ms;
    uint64_t outstanding = 0;
    for (PendingRequest &r : s->pending) {
        if (r.sequence == 0) continue;
        if (r.sequence < s->next_expected || now - r.at_ms >= retry_ms) {
            r.sequence = 0;
            s->counters.resend_pending.fetch_sub(1);
        } else {
            ++outstanding;
        }
    }

    uint64_t missing[kGoBackAt];
    uint64_t count = 0;
    uint64_t expected = s->next_expected;
    for (const ReceivedPacket *p = s->received.next; p != &s->received && count < kGoBackAt; p = p->next) {
        if (p->sequence < expected) continue;
        for (uint64_t n = expected; n < p->sequence && count < kGoBackAt; ++n) missing[count++] = n;
        expected = p->sequence + 1;
    }
    if (count == 0) return;

    if (count < kGoBackAt) {
        if (state != FLOWMESH_RELIABLE_ESTABLISHED) return;
        for (uint64_t i = 0; i < count && outstanding < FLOWMESH_RELIABLE_RESEND_PENDING_MAX; ++i) {
            PendingRequest *slot = nullptr;
            bool waiting = false;
            for (PendingRequest &r : s->pending) {
                if (r.sequence == missing[i]) waiting = true;
                if (r.sequence == 0 && slot == nullptr) slot = &r;
            }
            if (waiting || slot == nullptr) continue;
            if (queue_control(s, FLOWMESH_RELIABLE_RESEND, 0, missing[i]) != CORE_OK) return;
            *slot = {missing[i], now};
            ++outstanding;
            s->counters.resend_requests.fetch_add(1);
            const uint64_t pending = s->counters.resend_pending.fetch_add(1) + 1;
            uint64_t seen = s->counters.resend_pending_max.load();
            while (pending > seen && !s->counters.resend_pending_max.compare_exchange_weak(seen, pending)) {
            }
        }
        return;
    }

    if (s->last_go_back == s->next_expected && now - s->last_go_back_ms < retry_ms) return;
    if (s->status.fetch_or(kGoBackPending) & kGoBackPending) return;
    if (state != FLOWMESH_RELIABLE_ESTABLISHED ||
        queue_control(s, FLOWMESH_RELIABLE_GO_BACK, 0, s->next_expected) != CORE_OK) {
        s->status.fetch_and(~kGoBackPending);
        return;
    }
    s->last_go_back = s->next_expected;
    s->last_go_back_ms = now;
    s->counters.go_backs.fetch_add(1);
}

CoreResult receive_batch(Stream *s, const CoreQueueEntry *records, uint64_t count, uint64_t *fresh)
{
    std::lock_guard<std::mutex> guard(s->receive_lock);
    bool wake = false;
    uint8_t payload[FLOWMESH_PAYLOAD_MAX];
    for (uint64_t i = 0; i < count; ++i) {
        FlowmeshPacketHeader header;
        uint64_t length = 0;
        if (flowmesh_transport_open(s->transport, &records[i], &header, payload, &length) != CORE_OK) {
            s->counters.dropped.fetch_add(1);
            continue;
        }
        const uint16_t exclusive =
            header.flags & (FLOWMESH_RELIABLE_SYN | FLOWMESH_RELIABLE_SYN_ACK | FLOWMESH_RELIABLE_FIN);
        if ((exclusive & (exclusive - 1)) != 0) {
            s->counters.dropped.fetch_add(1);
            continue;
        }
        // A datagram counts once, however many of its parts are new.
        uint64_t parts = 0;
        on_datagram(s, header, payload, &wake, &parts);
        if (parts > 0) ++*fresh;
    }
    deliver(s);
    request_missing(s, now_ms());
    s->gap_open.store(s->received.next != &s->received);
    if (s->units.load() != s->units_acked.load()) wake = true;
    if (wake) return wake_sender(s);
    return CORE_OK;
}

}  // namespace reliable_stream
