#include "flowmesh/reliable.h"

#include <algorithm>
#include <atomic>
#include <cstring>
#include <deque>
#include <mutex>
#include <new>

#include "core/bytes.h"
#include "core/clock.h"
#include "core/counters.h"
#include "core/executor.h"
#include "core/handle.h"
#include "flowmesh/names.h"
#include "flowmesh/packet_queue.h"
#include "flowmesh/reliable_stream.h"

using namespace reliable_stream;

namespace {

// ---- sending (sender task) ----

int64_t next_deadline(Stream *s, uint64_t now)
{
    const FlowmeshTransportParams &p = params_of(s);
    uint64_t timeout;
    if (state_of(s) < FLOWMESH_RELIABLE_ESTABLISHED) {
        timeout = p.handshake_ms;
        if (p.local_id == 0 && s->counters.handshake_retransmissions.load() < kQuickSynRetries)
            timeout = std::min(timeout, kQuickSynMs);
    } else {
        const uint64_t base = static_cast<uint64_t>(s->srtt >= 0 ? s->srtt : s->latest_sample);
        timeout = std::min(p.max_rto_ms, std::max(p.min_rto_ms, base * 160 / 100)) << s->backoff;
    }
    // Deadlines never go back, so the in-flight list stays in deadline
    // order apart from what was retransmitted, and the scan can stop early.
    const int64_t deadline = static_cast<int64_t>(now + timeout);
    if (s->last_deadline >= 0 && deadline < s->last_deadline) return s->last_deadline;
    s->last_deadline = deadline;
    return deadline;
}

// Where the pass's datagram number `batch` is sealed, or NULL when memory
// for it is short. Slabs stay until the stream goes, so the records of the
// pass may move when their array grows but what they point at does not.
uint8_t *wire_slot(Stream *s, uint64_t batch)
{
    if (batch >= s->records_capacity) {
        const uint64_t capacity = std::min(kBatch, std::max(2 * s->records_capacity, kWireSlab));
        auto *grown = new (std::nothrow) CoreQueueEntry[capacity];
        if (grown == nullptr) return nullptr;
        if (s->records_capacity > 0) memcpy(grown, s->records, s->records_capacity * sizeof(CoreQueueEntry));
        delete[] s->records;
        s->records = grown;
        s->records_capacity = capacity;
    }
    uint8_t *&slab = s->wire[batch / kWireSlab];
    if (slab == nullptr) slab = new (std::nothrow) uint8_t[kWireSlab * FLOWMESH_DATAGRAM_MAX];
    if (slab == nullptr) return nullptr;
    return slab + batch % kWireSlab * FLOWMESH_DATAGRAM_MAX;
}

int send_records(Stream *s, const CoreQueueEntry *records, uint64_t count)
{
    const FlowmeshTransportParams &p = params_of(s);
    if (count == 0 || p.send_fn == nullptr) return 0;
    return p.send_fn(p.peer_id, records, count, const_cast<uint8_t *>(p.send_context));
}

uint64_t sequence_of(const FlowmeshPacketNode *node) { return core_load_be64(node->header + FLOWMESH_HDR_SEQUENCE); }

uint64_t datagram_size(const FlowmeshPacketNode *node) { return node->payload_length + FLOWMESH_HEADER_SIZE; }

// A packet's first send is kept in nanoseconds, for round trips finer than
// the milliseconds of the deadlines.
uint64_t first_send_ms(const FlowmeshPacketNode *node) { return node->first_send / kNsPerMs; }

// The buckets as of `now`: a bucket whose time is over becomes the one
// before, and one over twice leaves nothing behind.
void roll(uint64_t mins[2], uint64_t *start, uint64_t length, uint64_t now, uint64_t counts[2] = nullptr)
{
    if (now - *start < length) return;
    const bool keep = now - *start < 2 * length;
    mins[1] = keep ? mins[0] : kNone;
    mins[0] = kNone;
    if (counts != nullptr) {
        counts[1] = keep ? counts[0] : 0;
        counts[0] = 0;
    }
    *start = now;
}

void note_round_trip(Stream *s, uint64_t sample_ns, uint64_t now_ns)
{
    if (!s->delay_known) {
        s->recent_start_ns = s->floor_start_ns = now_ns;
        s->delay_known = true;
    }
    roll(s->recent_min_ns, &s->recent_start_ns, kRecentBucketNs, now_ns, s->recent_samples);
    roll(s->floor_min_ns, &s->floor_start_ns, kFloorBucketNs, now_ns);
    ++s->recent_samples[0];
    s->recent_min_ns[0] = std::min(s->recent_min_ns[0], sample_ns);
    s->floor_min_ns[0] = std::min(s->floor_min_ns[0], sample_ns);
}

// Whether the flight stands in a queue: the recent least round trip above
// the floor. With too few recent samples (most releases lately came with a
// repair) the delay tells nothing; the lost share then decides.
bool queue_standing(Stream *s, uint64_t now_ns)
{
    if (!s->delay_known) return false;
    roll(s->recent_min_ns, &s->recent_start_ns, kRecentBucketNs, now_ns, s->recent_samples);
    roll(s->floor_min_ns, &s->floor_start_ns, kFloorBucketNs, now_ns);
    const uint64_t recent = std::min(s->recent_min_ns[0], s->recent_min_ns[1]);
    if (recent == kNone || s->recent_samples[0] + s->recent_samples[1] < kQueueSamples) return false;
    // The floor buckets hold every sample the recent ones do.
    const uint64_t floor = std::min({s->floor_min_ns[0], s->floor_min_ns[1], recent});
    return recent - floor > kQueueDelayNs + floor / 4;
}

bool lossy(const Stream *s)
{
    return s->sent_count >= kLossShareMin && s->lost_count * kLossShareDivisor > s->sent_count;
}

// A loss the sender learnt of, by request or time-out, of a packet sent
// once (`first`) or again. Only the first loss among the packets sent
// since the last event may halve the window: the others are the same
// congestion seen later. Loss without a queue or a large lost share is
// the link's own: the packet goes again and the window stays.
void on_loss(Stream *s, uint64_t sequence, bool first, uint64_t now_ns)
{
    if (state_of(s) != FLOWMESH_RELIABLE_ESTABLISHED) return;
    if (first) ++s->lost_count;
    if (sequence <= s->recovery_point) return;
    s->recovery_point = s->next_sequence - 1;
    if (!queue_standing(s, now_ns) && !lossy(s)) return;
    s->cut_point = s->recovery_point;
    s->threshold = std::max(2 * kUnit, s->window / 2);
    s->window = s->threshold;
    s->avoidance_bytes = 0;
    s->counters.congestion_window.store(s->window);
}

void retransmit(Stream *s, FlowmeshPacketNode *node, bool keep_deadline, uint64_t now)
{
    s->counters.retransmissions.fetch_add(1);
    FlowmeshPacketHeader header;
    flowmesh_header_decode(&header, node->header);
    if (header.flags & (FLOWMESH_RELIABLE_SYN | FLOWMESH_RELIABLE_SYN_ACK))
        s->counters.handshake_retransmissions.fetch_add(1);
    header.token = flowmesh_token_draw();
    CoreQueueEntry record;
    if (flowmesh_transport_seal(s->transport, &header, node->payload, node->payload_length, s->rewire, &record) ==
        CORE_OK)
        send_records(s, &record, 1);
    flowmesh_header_encode(&header, node->header);
    if (!keep_deadline) node->deadline = static_cast<uint64_t>(next_deadline(s, now));
    node->retransmitted = 1;
    node->last_send = now;
}

// The chunk stays queued as the chunk being sent and comes with the next
// packet.
void detach_chunk(FlowmeshPacketNode *node)
{
    node->chunk_id = 0;
    node->payload = nullptr;
    node->payload_length = 0;
}

// Puts the packet's control back at the end of the list and frees the
// packet; the control is sent by a later pass.
void requeue_control(Stream *s, FlowmeshPacketNode **node)
{
    FlowmeshControl *control = (*node)->control;
    if (control != nullptr) flowmesh_sendq_post_control(s->sendq, control->type, control->value32, control->value64);
    detach_chunk(*node);
    flowmesh_sendq_release_packet(s->sendq, node);
}

// What may be in flight: the congestion window, within the free window the
// peer advertised with its last acknowledgement (counted from what it
// acknowledged, so it covers the whole flight). Before the peer has said
// anything, and while opening, one datagram.
uint64_t flight_limit(const Stream *s)
{
    if (state_of(s) < FLOWMESH_RELIABLE_ESTABLISHED || !s->peer_window_known.load()) return kUnit;
    return std::min<uint64_t>(s->window, s->peer_window.load());
}

// The wait between bursts: a window per round trip. Below a millisecond
// round trip the next burst goes at once; the receiving ring holds two.
int64_t pacing_ms(const Stream *s)
{
    if (s->srtt < 2 || s->window == 0) return 0;
    return std::max<int64_t>(1, static_cast<int64_t>(static_cast<uint64_t>(s->srtt) * kBurst * kUnit / s->window));
}

CoreResult send_pending(Stream *s)
{
    uint64_t now_ns = core_clock_mono_ns();
    uint64_t now = now_ns / kNsPerMs;
    int64_t deadline = next_deadline(s, now);
    uint16_t token = flowmesh_token_draw();
    uint64_t run = 0;
    uint64_t batch = 0;
    uint64_t burst = 0;
    const uint64_t limit = flight_limit(s);
    uint64_t room = limit > s->in_flight_bytes ? limit - s->in_flight_bytes : 0;
    s->pace_ms = -1;
    for (;;) {
        if (burst == kBurst) {
            s->pace_ms = pacing_ms(s);
            break;
        }
        if (run == kFirstRun || (run > kFirstRun && (run - kFirstRun) % kRun == 0)) {
            now_ns = core_clock_mono_ns();
            now = now_ns / kNsPerMs;
            deadline = next_deadline(s, now);
            token = flowmesh_token_draw();
        }
        FlowmeshPacketNode *node = nullptr;
        const CoreResult next = flowmesh_sendq_next_packet(s->sendq, &node);
        if (next == CORE_DONE) {
            // Done once the peer has acknowledged it all, or has had a few
            // time-outs' worth of resends to do so: the close frees what
            // would be sent again, and the stream's user takes the drain as
            // the end of its last message (a session's close).
            if (s->status.load() & kFinishRequested) {
                if (s->finish_linger_until == 0 && !s->in_flight.empty()) {
                    const FlowmeshTransportParams &p = params_of(s);
                    s->finish_linger_until = now + std::min(p.max_rto_ms, kFinishLingerRtos * p.min_rto_ms);
                }
                if (s->in_flight.empty() || now >= s->finish_linger_until) {
                    close_stream(s, FLOWMESH_CLOSE_FINISHED);
                    report_once(s, kDrainReported, FLOWMESH_TRANSPORT_DRAINED);
                }
            }
            break;
        }
        if (next != CORE_OK) break;  // memory short: what is queued waits for the next pass

        const uint16_t flags = core_load_be16(node->header + FLOWMESH_HDR_FLAGS);
        const bool alone_ok = node->control != nullptr && (flags & kControlFlags) != 0;
        if (node->payload_length > 0 && node->payload_length + FLOWMESH_HEADER_SIZE > room) {
            s->window_limited = limit == s->window;
            detach_chunk(node);
            if (!alone_ok) {
                requeue_control(s, &node);
                break;
            }
        }
        if (flags & FLOWMESH_RELIABLE_GO_BACK) detach_chunk(node);

        uint32_t state = state_of(s);
        const bool fin = (flags & FLOWMESH_RELIABLE_FIN) != 0;
        // Nothing follows a finish: once it is on its way, chunks stay home.
        if (fin || state >= FLOWMESH_RELIABLE_FIN_SENT) {
            detach_chunk(node);
            if (!alone_ok) {
                requeue_control(s, &node);
                break;
            }
        }

        const uint64_t size = node->payload_length + FLOWMESH_HEADER_SIZE;
        const bool sequenced = is_sequenced(size, flags);
        if (sequenced && !fin && s->next_sequence + 1 >= s->sequence_limit) {
            // The last numbers are the finish's.
            requeue_control(s, &node);
            close_stream(s, FLOWMESH_CLOSE_SEQUENCE_LIMIT);
            break;
        }

        FlowmeshPacketHeader header;
        flowmesh_header_decode(&header, node->header);
        header.token = token;
        header.sequence = 0;
        if (sequenced) {
            header.sequence = s->next_sequence++;
            s->last_sent.store(header.sequence);
            room = room > size ? room - size : 0;
            if (node->payload_length > 0) {
                ++burst;
                if (++s->sent_count >= 8 * kLossShareMin) {
                    s->sent_count /= 2;
                    s->lost_count /= 2;
                }
            }
        }
        if (fin && state == FLOWMESH_RELIABLE_CLOSING) {
            s->fin_sequence = header.sequence;
            advance(s, bit(FLOWMESH_RELIABLE_CLOSING), FLOWMESH_RELIABLE_FIN_SENT, now + kClosingMs);
            report_once(s, kFinSentReported, FLOWMESH_TRANSPORT_FIN_SENT);
        }
        if (flags & FLOWMESH_RELIABLE_GO_BACK) s->status.fetch_and(~kGoBackPending);
        if (node->chunk_id != 0) s->sendq->sending_id = 0;  // committed: the next packet takes the next chunk
        node->first_send = now_ns;
        node->last_send = now;
        node->deadline = static_cast<uint64_t>(deadline);

        // Without a slot the packet is in flight unsent, as after a failed
        // seal, and goes again on its deadline.
        uint8_t *out = wire_slot(s, batch);
        const CoreResult sealed =
            out == nullptr
                ? CORE_ERR
                : flowmesh_transport_seal(s->transport, &header, node->payload, node->payload_length, out,
                                          &s->records[batch]);
        flowmesh_header_encode(&header, node->header);
        if (sealed == CORE_OK) ++batch;
        if (sequenced) {
            if (s->in_flight.empty()) s->tail_probed = false;
            s->in_flight.push_back(node);
            s->in_flight_bytes += datagram_size(node);
        } else {
            flowmesh_sendq_release_packet(s->sendq, &node);
        }
        ++run;
        if (batch == kBatch) {
            const int failed = send_records(s, s->records, batch);
            batch = 0;
            if (failed != 0) return CORE_OK;  // what is in flight goes again on its deadline
        }
    }
    send_records(s, s->records, batch);
    return CORE_OK;
}

// ---- acknowledgements, window and congestion (sender task) ----

// Releases what the mark covers; the datagram bytes released.
uint64_t release_acked(Stream *s, uint64_t now_ns)
{
    const uint64_t now = now_ns / kNsPerMs;
    uint64_t released_bytes = 0;
    const uint64_t mark = s->acked.load();
    const FlowmeshTransportParams &p = params_of(s);
    uint64_t bytes = 0;
    int64_t sample = -1;
    bool released = false;
    bool repaired = false;
    while (!s->in_flight.empty()) {
        FlowmeshPacketNode *node = s->in_flight.front();
        if (sequence_of(node) > mark) break;
        s->in_flight.pop_front();
        s->in_flight_bytes -= std::min(s->in_flight_bytes, datagram_size(node));
        released = true;
        if (node->retransmitted) {
            repaired = true;
            if (s->backoff_deadline < 0)
                s->backoff_deadline = static_cast<int64_t>(now + (p.min_rto_ms + p.max_rto_ms) / 4);
        } else {
            sample = static_cast<int64_t>(now_ns - node->first_send);
            s->backoff_deadline = -1;
        }
        if (core_load_be16(node->header + FLOWMESH_HDR_FLAGS) & FLOWMESH_RELIABLE_KEEPALIVE)
            s->status.fetch_and(~kKeepAliveOutstanding);
        bytes += node->payload_length;
        released_bytes += datagram_size(node);
        flowmesh_sendq_release_packet(s->sendq, &node);
    }
    if ((p.options & FLOWMESH_RELIABLE_OPT_REPORT_ACKED) && bytes > 0)
        flowmesh_transport_event(s->transport, FLOWMESH_TRANSPORT_ACKED, &bytes, sizeof(bytes));
    if (sample >= 0) {
        s->backoff = 0;
        // Packets released with a resend in front of them waited for its
        // repair at the peer: their round trip tells of the loss, not of the
        // path, and would stretch every time-out and probe after it.
        if (!repaired || s->srtt < 0) {
            if (!repaired) note_round_trip(s, static_cast<uint64_t>(sample), now_ns);
            sample /= static_cast<int64_t>(kNsPerMs);
            s->latest_sample = sample;
            s->srtt = s->srtt < 0 ? sample : s->srtt * 80 / 100 + sample * 20 / 100;
            s->counters.round_trip_ms.store(s->srtt);
        }
    } else if (released && s->backoff_deadline >= 0 && static_cast<int64_t>(now) >= s->backoff_deadline &&
               s->backoff == 0) {
        s->backoff = 1;
    }
    return released_bytes;
}

// Growth per acknowledged byte while the window, not the application,
// bounds the flight: doubling per round trip below the threshold, one unit
// per window above it. Nothing grows until the flight a cut was made in is
// acknowledged; random loss being repaired does not hold growth back.
void grow_window(Stream *s, uint64_t bytes)
{
    if (bytes == 0 || !s->window_limited || s->acked.load() < s->cut_point) return;
    if (s->window < s->threshold) {
        s->window = std::min(s->window + bytes, std::max(s->threshold, s->window));
    } else {
        s->avoidance_bytes += bytes;
        if (s->avoidance_bytes >= s->window) {
            s->avoidance_bytes -= s->window;
            s->window += kUnit;
        }
    }
    s->window = std::min(s->window, kFlightMax);
    s->counters.congestion_window.store(s->window);
}

void on_acks(Stream *s, uint64_t now_ns)
{
    const uint64_t now = now_ns / kNsPerMs;
    const uint64_t bytes = release_acked(s, now_ns);
    grow_window(s, bytes);
    const uint64_t mark = s->acked.load();
    if (mark != s->acked_seen) {
        s->acked_seen = mark;
        s->tail_probed = false;
        s->head_probes = 0;
        // An acknowledgement that covers a retransmission of a loss event
        // but stops short of the packets sent before it: the next one was
        // lost too. Send it now rather than on its time-out (the peer asks
        // for it as well, but only every handshake interval).
        if (mark < s->recovery_point && !s->in_flight.empty()) {
            FlowmeshPacketNode *head = s->in_flight.front();
            const uint64_t round_trip = static_cast<uint64_t>(std::max<int64_t>(s->srtt, 0)) + 1;
            if (head->retransmitted == 0 && now - head->last_send > round_trip) retransmit(s, head, false, now);
        }
    }
    const uint32_t window = s->peer_window.load();
    if (s->peer_window_known.load() && window < kUnit && state_of(s) == FLOWMESH_RELIABLE_ESTABLISHED &&
        data_waiting(s))
        probe_window(s, now);
    const uint32_t state = state_of(s);
    if (state == FLOWMESH_RELIABLE_HANDSHAKE && mark >= s->initial_sequence &&
        advance(s, bit(FLOWMESH_RELIABLE_HANDSHAKE), FLOWMESH_RELIABLE_ESTABLISHED, 0)) {
        if (report_once(s, kOpenReported, FLOWMESH_TRANSPORT_OPEN) != 0) report_failure(s);
        if (s->keepalive_task != 0 && trigger(s, s->keepalive_task, 0) != 0) report_failure(s);
    }
    if (state == FLOWMESH_RELIABLE_FIN_SENT && mark >= s->fin_sequence &&
        advance(s, bit(FLOWMESH_RELIABLE_FIN_SENT), FLOWMESH_RELIABLE_FIN_ACKED, now + kClosingMs))
        report_once(s, kClosingReported, FLOWMESH_TRANSPORT_CLOSING);
}

// ---- timers, requests, retransmission scan (sender task) ----

// The wake-up the state's deadline wants (-1: none).
int64_t check_timers(Stream *s, uint64_t now)
{
    const uint64_t word = s->word.load();
    const uint32_t state = word_state(word);
    const bool passed = now >= word_deadline(word);
    switch (state) {
    case FLOWMESH_RELIABLE_OPENING:
    case FLOWMESH_RELIABLE_HANDSHAKE:
        if (passed) close_stream(s, FLOWMESH_CLOSE_OPENING_TIMEOUT);
        return kTimerWakeMs;
    case FLOWMESH_RELIABLE_CLOSING:
    case FLOWMESH_RELIABLE_FIN_SENT:
        if (passed &&
            advance(s, bit(FLOWMESH_RELIABLE_CLOSING) | bit(FLOWMESH_RELIABLE_FIN_SENT), FLOWMESH_RELIABLE_FIN_ACKED,
                    now + kClosingMs) &&
            report_once(s, kClosingReported, FLOWMESH_TRANSPORT_CLOSING) != 0)
            report_failure(s);
        return kTimerWakeMs;
    case FLOWMESH_RELIABLE_FIN_ACKED:
        if (passed && advance(s, bit(FLOWMESH_RELIABLE_FIN_ACKED), FLOWMESH_RELIABLE_CLOSED, 0) &&
            report_once(s, kClosedReported, FLOWMESH_TRANSPORT_CLOSED) != 0)
            report_failure(s);
        return kTimerWakeMs;
    default:
        return -1;
    }
}

// An established stream whose oldest unacknowledged packet has waited the
// whole idle time-out has lost its peer. Before that, the opening deadline
// decides: an unanswered SYN must close as an opening time-out.
bool idle_closed(Stream *s, const FlowmeshPacketNode *node, uint64_t now)
{
    if (state_of(s) != FLOWMESH_RELIABLE_ESTABLISHED) return false;
    if (now - first_send_ms(node) <= s->idle_timeout_ms) return false;
    close_stream(s, FLOWMESH_CLOSE_IDLE_TIMEOUT);
    return true;
}

FlowmeshPacketNode *in_flight_at(Stream *s, uint64_t sequence)
{
    if (s->in_flight.empty()) return nullptr;
    const uint64_t first = core_load_be64(s->in_flight.front()->header + FLOWMESH_HDR_SEQUENCE);
    if (sequence < first || sequence - first >= s->in_flight.size()) return nullptr;
    FlowmeshPacketNode *node = s->in_flight[static_cast<size_t>(sequence - first)];
    return core_load_be64(node->header + FLOWMESH_HDR_SEQUENCE) == sequence ? node : nullptr;
}

// Answers the peer's resend-one and go-back requests. False when the idle
// check closed the stream.
bool serve_requests(Stream *s, uint64_t now_ns)
{
    const uint64_t now = now_ns / kNsPerMs;
    uint64_t resend[FLOWMESH_RELIABLE_RESEND_PENDING_MAX];
    uint64_t go_back[2];
    {
        std::lock_guard<std::mutex> guard(s->request_lock);
        memcpy(resend, s->resend_slots, sizeof(resend));
        memcpy(go_back, s->go_back_slots, sizeof(go_back));
        memset(s->resend_slots, 0, sizeof(s->resend_slots));
        memset(s->go_back_slots, 0, sizeof(s->go_back_slots));
    }
    const uint64_t mark = s->acked.load();
    // A request that crossed our own resend of the packet within a round
    // trip asks for what is already on its way.
    const uint64_t round_trip = static_cast<uint64_t>(std::max<int64_t>(s->srtt, 0));
    auto answered = [&](const FlowmeshPacketNode *node) {
        return node->retransmitted != 0 && now - node->last_send <= round_trip;
    };
    for (uint64_t sequence : resend) {
        if (sequence == 0 || sequence <= mark) continue;
        FlowmeshPacketNode *node = in_flight_at(s, sequence);
        if (node == nullptr) continue;
        if (idle_closed(s, node, now)) return false;
        on_loss(s, sequence, node->retransmitted == 0, now_ns);
        if (!answered(node)) retransmit(s, node, true, now);
    }
    for (uint64_t value : go_back) {
        if (value == 0 || value <= mark) continue;
        for (FlowmeshPacketNode *node : s->in_flight) {
            if (sequence_of(node) > value) break;
            if (idle_closed(s, node, now)) return false;
            on_loss(s, sequence_of(node), node->retransmitted == 0, now_ns);
            if (!answered(node)) retransmit(s, node, false, now);
        }
    }
    return true;
}

// The time-out looks at the oldest packet only: without selective
// acknowledgements, the packets after it have most likely arrived, and the
// peer asks for any it misses. A flight whose end was lost leaves the peer
// nothing to find a gap with; a probe (the newest packet again, once per
// advance of the mark) gives it one, well before the time-out.
uint64_t tail_probe_ms(const Stream *s)
{
    const uint64_t round_trip = static_cast<uint64_t>(std::max<int64_t>(s->srtt, 0));
    return std::max<uint64_t>(2 * round_trip + kAckDelayMs, params_of(s).min_rto_ms / 4);
}

// Acknowledgements after the oldest packet's latest send that still stop
// short of it; with this many the packet is taken as lost.
constexpr uint64_t kDuplicateAcks = 3;
// Probes of the oldest packet per advance of the mark: one for a lost
// resend, one more for a lost probe; a peer that went silent meets the
// time-outs and their back-off as before.
constexpr uint32_t kHeadProbes = 2;

bool head_probe_due(const Stream *s, const FlowmeshPacketNode *head)
{
    return state_of(s) == FLOWMESH_RELIABLE_ESTABLISHED && s->head_probes < kHeadProbes &&
           head->payload_length > 0 && s->heard_ns.load() > head->first_send;
}

void retransmission_scan(Stream *s, uint64_t now_ns)
{
    const uint64_t now = now_ns / kNsPerMs;
    if (s->in_flight.empty()) return;
    FlowmeshPacketNode *head = s->in_flight.front();
    if (idle_closed(s, head, now)) return;
    const uint64_t round_trip = static_cast<uint64_t>(std::max<int64_t>(s->srtt, 0)) + 1;
    const bool established = state_of(s) == FLOWMESH_RELIABLE_ESTABLISHED;
    if (sequence_of(head) != s->watch_sequence || head->last_send != s->watch_send) {
        // A packet never resent counts every acknowledgement since the mark
        // reached it; a resent one only those after this look.
        const bool fresh = sequence_of(head) != s->watch_sequence && head->retransmitted == 0;
        s->watch_sequence = sequence_of(head);
        s->watch_send = head->last_send;
        s->watch_acks = fresh ? std::min(s->acks_at_mark.load(), s->acks_in.load()) : s->acks_in.load();
    }
    if (established && now - head->last_send > round_trip && s->acks_in.load() - s->watch_acks >= kDuplicateAcks &&
        head->deadline > now) {
        on_loss(s, sequence_of(head), head->retransmitted == 0, now_ns);
        retransmit(s, head, true, now);
        s->watch_send = head->last_send;
        s->watch_acks = s->acks_in.load();
        return;
    }
    if (head_probe_due(s, head) && now - head->last_send >= tail_probe_ms(s) && head->deadline > now) {
        ++s->head_probes;
        retransmit(s, head, true, now);
        return;
    }
    if (head->deadline <= now) {
        on_loss(s, sequence_of(head), head->retransmitted == 0, now_ns);
        // The same packet timing out again: the path is slower than the
        // round trip suggests, or gone.
        if (head->retransmitted && s->backoff < kMaxBackoff && state_of(s) == FLOWMESH_RELIABLE_ESTABLISHED)
            ++s->backoff;
        retransmit(s, head, false, now);
        return;
    }
    FlowmeshPacketNode *tail = s->in_flight.back();
    if (!s->tail_probed && state_of(s) == FLOWMESH_RELIABLE_ESTABLISHED && tail->payload_length > 0 &&
        now - tail->last_send >= tail_probe_ms(s)) {
        s->tail_probed = true;
        retransmit(s, tail, true, now);
    }
}

// Queues the delayed acknowledgement when it is due; otherwise the wait
// until it is (-1: nothing waits).
int64_t acknowledge(Stream *s, uint64_t now)
{
    const uint64_t units = s->units.load();
    const uint64_t acked = s->units_acked.load();
    if (units == acked) return -1;
    const bool every_pass = (params_of(s).options & FLOWMESH_RELIABLE_OPT_ACK_EVERY_PASS) != 0;
    // Packets held behind a gap: the sender learns of the loss from the
    // acknowledgement that stops short of them, so it goes at once.
    const bool bulk = s->last_ack_units >= kAckBulkUnits;
    if (!bulk || now >= s->next_ack_ms || units - acked >= 2 || every_pass || s->gap_open.load()) {
        const uint64_t window = advertised_window(s);
        s->last_advertised = window;
        s->last_ack_units = units - acked;
        s->units_acked.store(units);
        s->next_ack_ms = now + kAckDelayMs;
        queue_control(s, FLOWMESH_RELIABLE_ACK | FLOWMESH_RELIABLE_WINDOW, static_cast<uint32_t>(window),
                      s->highest_in_order.load());
        return -1;
    }
    return static_cast<int64_t>(s->next_ack_ms - now);
}

void cancel_tasks(Stream *s, bool wait)
{
    CoreExecutor *executor = core_executor_find(&s->executor_name);
    if (executor == nullptr) return;
    if (s->keepalive_task != 0) core_executor_cancel(executor, s->keepalive_task, wait ? 1 : 0);
    if (wait && s->sender_task != 0) core_executor_cancel(executor, s->sender_task, 1);
    core_executor_release(executor);
}

// One run of the sender task. *wake: the delay until the next run, -1 for
// none; *ended once the stream is closed.
CoreResult step(Stream *s, int64_t *wake, bool *ended)
{
    *wake = -1;
    *ended = false;
    const uint32_t state = state_of(s);
    if (state == FLOWMESH_RELIABLE_CREATED) return CORE_OK;
    const uint64_t now_ns = core_clock_mono_ns();
    uint64_t now = now_ns / kNsPerMs;
    const int64_t timer_wake = state == FLOWMESH_RELIABLE_CLOSED ? -1 : check_timers(s, now);
    if (state_of(s) == FLOWMESH_RELIABLE_CLOSED) {
        cancel_tasks(s, false);
        *ended = true;
        return CORE_OK;
    }
    on_acks(s, now_ns);
    if (serve_requests(s, now_ns)) retransmission_scan(s, now_ns);
    int64_t gap_wake = -1;
    if (s->gap_open.load() && state_of(s) == FLOWMESH_RELIABLE_ESTABLISHED) {
        // A request or its answer may have been lost with nothing behind
        // it; never wait on a receive path busy delivering.
        std::unique_lock<std::mutex> receiving(s->receive_lock, std::try_to_lock);
        if (receiving.owns_lock()) request_missing(s, now);
        gap_wake = static_cast<int64_t>(params_of(s).handshake_ms);
    }

    const uint32_t current = state_of(s);
    if ((current == FLOWMESH_RELIABLE_HANDSHAKE || current == FLOWMESH_RELIABLE_ESTABLISHED) &&
        s->last_advertised < kUnit) {
        const uint64_t window = advertised_window(s);
        if (window >= kUnit) {
            s->last_advertised = window;
            queue_control(s, FLOWMESH_RELIABLE_WINDOW, static_cast<uint32_t>(window), 0);
        }
    }
    const int64_t ack_wait = acknowledge(s, now);
    send_pending(s);
    if (state_of(s) < FLOWMESH_RELIABLE_CLOSING && s->next_sequence + 1 >= s->sequence_limit)
        close_stream(s, FLOWMESH_CLOSE_SEQUENCE_LIMIT);
    const uint32_t after = state_of(s);

    now = now_ms();
    int64_t next = -1;
    auto take = [&next](int64_t delay) {
        if (delay >= 0 && (next < 0 || delay < next)) next = delay;
    };
    auto until = [now](uint64_t at) { return at > now ? static_cast<int64_t>(at - now) : 0; };
    if (!s->in_flight.empty()) {
        const FlowmeshPacketNode *head = s->in_flight.front();
        take(until(head->deadline));
        if (head_probe_due(s, head)) take(until(head->last_send + tail_probe_ms(s)));
        const FlowmeshPacketNode *tail = s->in_flight.back();
        if (!s->tail_probed && after == FLOWMESH_RELIABLE_ESTABLISHED && tail->payload_length > 0)
            take(until(tail->last_send + tail_probe_ms(s)));
    }
    if (s->finish_linger_until != 0 && after < FLOWMESH_RELIABLE_CLOSING) take(until(s->finish_linger_until));
    take(s->pace_ms);
    take(ack_wait);
    take(timer_wake);
    take(gap_wake);
    if (after == FLOWMESH_RELIABLE_ESTABLISHED && s->peer_window_known.load() && s->peer_window.load() < kUnit &&
        data_waiting(s)) {
        const uint64_t probe = s->next_probe_ms.load();
        take(probe > now ? static_cast<int64_t>(probe - now) : 0);
    }
    *wake = next;
    return CORE_OK;
}

// ---- tasks ----

CoreHandleTable *network_table() { return core_handle_tables[CORE_HANDLES_NETWORK]; }

extern const FlowmeshTransportKind kReliableKind;

// The stream behind a handle, with a reference taken, or NULL (unknown
// handle or another kind's transport).
CoreHandleRef<FlowmeshTransport> acquire(uint64_t handle)
{
    CoreHandleRef<FlowmeshTransport> transport(network_table(), handle);
    if (transport && (transport->ops != &kReliableKind || stream_of(transport.get()) == nullptr)) transport.reset();
    return transport;
}

int sender_task(const CoreName *, uint64_t task_id, const CoreName *, const CoreName *, void **user)
{
    const CoreHandleRef<FlowmeshTransport> ref = acquire(reinterpret_cast<uintptr_t>(user[0]));
    FlowmeshTransport *transport = ref.get();
    if (transport == nullptr) return CORE_ERR;  // the stream is going: end the task
    Stream *s = stream_of(transport);
    s->wake_pending.store(false);
    int64_t wake = -1;
    bool ended = false;
    int result = CORE_OK;
    if (step(s, &wake, &ended) != CORE_OK) {
        report_failure(s);
        result = CORE_ERR;
    } else if (ended) {
        result = CORE_DONE;
    } else {
        if (wake >= 0 && trigger(s, task_id, wake) != 0) {
            report_failure(s);
            result = CORE_ERR;
        }
        // Re-arming for later may have replaced a wake that came during the
        // run; the flag tells.
        if (result == CORE_OK && wake != 0 && s->wake_pending.load()) trigger(s, task_id, 0);
    }
    return result;
}

int keepalive_task(const CoreName *, uint64_t task_id, const CoreName *, const CoreName *, void **user)
{
    const CoreHandleRef<FlowmeshTransport> ref = acquire(reinterpret_cast<uintptr_t>(user[0]));
    FlowmeshTransport *transport = ref.get();
    if (transport == nullptr) return CORE_ERR;
    Stream *s = stream_of(transport);
    int result = CORE_OK;
    const uint32_t state = state_of(s);
    if (state == FLOWMESH_RELIABLE_CLOSED) {
        result = CORE_DONE;
    } else {
        if (state == FLOWMESH_RELIABLE_ESTABLISHED &&
            !(s->status.fetch_or(kKeepAliveOutstanding) & kKeepAliveOutstanding))
            queue_control(s, FLOWMESH_RELIABLE_KEEPALIVE, 0, 0);
        if (trigger(s, task_id, kKeepAliveMs) != 0) {
            report_failure(s);
            result = CORE_ERR;
        }
    }
    return result;
}

// ---- kind operations ----

void destroy(FlowmeshTransport *transport)
{
    auto *object = reinterpret_cast<ReliableObject *>(transport);
    Stream *s = object->stream;
    if (s == nullptr) return;
    object->stream = nullptr;
    cancel_tasks(s, true);
    if (s->recv != nullptr) {
        while (s->received.next != &s->received) free_received(s, s->received.next);
    }
    if (s->sendq != nullptr) {
        for (FlowmeshPacketNode *node : s->in_flight) flowmesh_sendq_release_packet(s->sendq, &node);
        s->in_flight.clear();
    }
    flowmesh_sendq_destroy(&s->sendq);
    flowmesh_recvpool_destroy(&s->recv);
    for (uint8_t *slab : s->wire) delete[] slab;
    delete[] s->records;
    delete[] s->rewire;
    delete[] s->delivery;
    delete s;
}

CoreResult build(FlowmeshTransport *transport)
{
    const FlowmeshTransportParams &p = transport->params;
    if (p.options & FLOWMESH_RELIABLE_OPT_REFUSE) return CORE_ERR;
    // The peer refuses a SYN numbered 0 or at the limit: such a stream
    // could never open.
    if (p.initial_sequence == 0 || p.initial_sequence >= p.sequence_limit) return CORE_ERR;
    auto *object = reinterpret_cast<ReliableObject *>(transport);
    Stream *s = new (std::nothrow) Stream;
    if (s == nullptr) return CORE_ERR;
    object->stream = s;
    s->transport = transport;
    memset(&s->stream_name, 0, sizeof(s->stream_name));
    core_store_be16(s->stream_name.key, p.local_id);
    core_name_format(&s->executor_name, "%s", FLOWMESH_STREAM_EXECUTOR);
    s->received.prev = s->received.next = &s->received;

    s->initial_sequence = s->next_sequence = p.initial_sequence;
    s->sequence_limit = p.sequence_limit;
    s->acked.store(p.initial_sequence - 1);
    s->last_sent.store(p.initial_sequence - 1);
    s->acked_seen = s->recovery_point = s->cut_point = p.initial_sequence - 1;
    s->idle_timeout_ms = std::max<uint64_t>(kIdleFloorMs, 2 * p.max_rto_ms);
    s->latest_sample = static_cast<int64_t>((p.min_rto_ms + p.max_rto_ms) / 4);
    s->threshold = p.send_buffer / 2;
    s->window_units = p.receive_buffer / kUnit;

    s->rewire = new (std::nothrow) uint8_t[FLOWMESH_DATAGRAM_MAX];
    if (s->rewire == nullptr) return CORE_ERR;

    uint64_t capacity = p.send_buffer;
    if (capacity % FLOWMESH_PAYLOAD_MAX != 0) capacity += FLOWMESH_PAYLOAD_MAX;
    capacity = std::max<uint64_t>(capacity, 8192);
    s->sendq = flowmesh_sendq_create(capacity, (p.options & FLOWMESH_RELIABLE_OPT_SHARED_QUEUE) != 0, p.local_id,
                                     transport->initiator, (p.options >> 9) & 1);
    s->recv = flowmesh_recvpool_create(p.receive_buffer, (p.options & FLOWMESH_RELIABLE_OPT_SHARED_RECEIVE) != 0);
    if (s->sendq == nullptr || s->recv == nullptr) return CORE_ERR;

    CoreTaskCallback sender = {sender_task, {reinterpret_cast<void *>(static_cast<uintptr_t>(transport->handle)), nullptr}};
    s->sender_task = core_executor_schedule(&s->executor_name, &p.session, &s->stream_name, CORE_DUE_NEVER, &sender);
    if (s->sender_task == 0) return CORE_ERR;
    if (p.local_id == 0) {
        CoreTaskCallback keepalive = {keepalive_task,
                                      {reinterpret_cast<void *>(static_cast<uintptr_t>(transport->handle)), nullptr}};
        s->keepalive_task =
            core_executor_schedule(&s->executor_name, &p.session, &s->stream_name, CORE_DUE_NEVER, &keepalive);
        if (s->keepalive_task == 0) return CORE_ERR;
    }
    return CORE_OK;
}

CoreResult op_connect(FlowmeshTransport *transport)
{
    Stream *s = stream_of(transport);
    if (!transport->initiator ||
        !advance(s, bit(FLOWMESH_RELIABLE_CREATED), FLOWMESH_RELIABLE_OPENING, now_ms() + kOpeningMs))
        return CORE_ERR_STATE;
    return queue_control(s, FLOWMESH_RELIABLE_SYN, 1, 0);
}

CoreResult op_accept(FlowmeshTransport *transport)
{
    Stream *s = stream_of(transport);
    if (transport->initiator ||
        !advance(s, bit(FLOWMESH_RELIABLE_CREATED), FLOWMESH_RELIABLE_OPENING, now_ms() + kOpeningMs))
        return CORE_ERR_STATE;
    // The sender task keeps the opening deadline: without a run it would
    // never see it pass when no SYN comes.
    return wake_sender(s);
}

CoreResult op_close(FlowmeshTransport *transport) { return close_stream(stream_of(transport), FLOWMESH_CLOSE_APPLICATION); }

CoreResult op_finish(FlowmeshTransport *transport)
{
    Stream *s = stream_of(transport);
    if (s->status.fetch_or(kFinishRequested) & kFinishRequested) return CORE_DONE;
    // Woken, or an idle stream would wait for a packet that never comes.
    return wake_sender(s);
}

CoreResult enqueue(Stream *s, const void *data, uint64_t *length)
{
    const uint64_t offered = *length;
    *length = 0;
    if (state_of(s) != FLOWMESH_RELIABLE_ESTABLISHED || (data == nullptr && offered > 0)) return CORE_DONE;
    const auto *bytes = static_cast<const uint8_t *>(data);
    const uint64_t full = offered / FLOWMESH_PAYLOAD_MAX * FLOWMESH_PAYLOAD_MAX;
    uint64_t taken = 0;
    while (taken < full) {
        FlowmeshChunk *chunk = flowmesh_bytequeue_push(s->sendq->bytes, bytes + taken, FLOWMESH_PAYLOAD_MAX);
        if (chunk == nullptr) break;
        flowmesh_bytequeue_append(s->sendq->bytes, chunk);
        taken += FLOWMESH_PAYLOAD_MAX;
    }
    if (taken == full && offered > full) {
        FlowmeshChunk *chunk = flowmesh_bytequeue_push(s->sendq->bytes, bytes + taken, offered - full);
        if (chunk != nullptr) {
            flowmesh_bytequeue_append(s->sendq->bytes, chunk);
            taken = offered;
        }
    }
    *length = taken;
    if (taken == 0) return CORE_DONE;
    return wake_sender(s);
}

CoreResult op_send(FlowmeshTransport *transport, uint8_t, const void *data, uint64_t *length)
{
    return enqueue(stream_of(transport), data, length);
}

CoreResult op_receive(FlowmeshTransport *transport, const CoreQueueEntry *records, uint64_t count, uint64_t *fresh)
{
    return receive_batch(stream_of(transport), records, count, fresh);
}

const FlowmeshTransportKind kReliableKind = {
    sizeof(ReliableObject), build, destroy, op_connect, op_accept, op_close, op_finish, op_send, op_receive,
};

}  // namespace

CoreResult flowmesh_reliable_register(void) { return flowmesh_transport_kind_set(FLOWMESH_STREAM_RELIABLE, &kReliableKind); }

uint64_t flowmesh_reliable_create(const FlowmeshTransportParams *params)
{
    if (params == nullptr) return 0;
    FlowmeshTransportParams copy = *params;
    copy.kind = (copy.kind & ~0xFFu) | FLOWMESH_STREAM_RELIABLE;
    flowmesh_reliable_register();
    return flowmesh_transport_create(&copy);
}

CoreResult flowmesh_reliable_close(uint64_t handle, uint32_t reason)
{
    const CoreHandleRef<FlowmeshTransport> ref = acquire(handle);
    FlowmeshTransport *transport = ref.get();
    if (transport == nullptr) return CORE_ERR;
    const CoreResult result = close_stream(stream_of(transport), reason);
    return result;
}

CoreResult flowmesh_reliable_enqueue(uint64_t handle, const void *data, uint64_t *length)
{
    if (length == nullptr) return CORE_ERR;
    const CoreHandleRef<FlowmeshTransport> ref = acquire(handle);
    FlowmeshTransport *transport = ref.get();
    if (transport == nullptr) {
        *length = 0;
        return CORE_ERR;
    }
    const CoreResult result = enqueue(stream_of(transport), data, length);
    return result;
}

CoreResult flowmesh_reliable_receive_batch(uint64_t handle, const CoreQueueEntry *records, uint64_t count,
                                           uint64_t *fresh)
{
    if (records == nullptr && count > 0) return CORE_ERR;
    const CoreHandleRef<FlowmeshTransport> ref = acquire(handle);
    FlowmeshTransport *transport = ref.get();
    if (transport == nullptr) return CORE_ERR;
    uint64_t unread = 0;
    const CoreResult result = receive_batch(stream_of(transport), records, count, fresh != nullptr ? fresh : &unread);
    return result;
}

CoreResult flowmesh_reliable_probe(uint64_t handle)
{
    const CoreHandleRef<FlowmeshTransport> ref = acquire(handle);
    FlowmeshTransport *transport = ref.get();
    if (transport == nullptr) return CORE_ERR;
    Stream *s = stream_of(transport);
    if (state_of(s) != FLOWMESH_RELIABLE_ESTABLISHED) return CORE_DONE;
    const CoreResult result = probe_window(s, now_ms());
    if (result != CORE_OK) return result;
    // The window probe's answer acknowledges what earlier ones did, and a
    // copy of one of those would pass for it; the keep-alive's number is
    // one no acknowledgement sent before this covers.
    s->status.fetch_or(kKeepAliveOutstanding);
    return queue_control(s, FLOWMESH_RELIABLE_KEEPALIVE, 0, 0);
}

CoreResult flowmesh_reliable_counters(uint64_t handle, FlowmeshReliableCounters *out)
{
    if (out == nullptr) return CORE_ERR;
    const CoreHandleRef<FlowmeshTransport> ref = acquire(handle);
    FlowmeshTransport *transport = ref.get();
    if (transport == nullptr) return CORE_ERR;
    const Stream *s = stream_of(transport);
    const Counters &c = s->counters;
    out->state = state_of(s);
    using P = FlowmeshReliableCounters;
    using L = Counters;
    core_counters_snapshot(out, &c, std::memory_order_seq_cst,
                           &P::close_reason, &L::close_reason, &P::peer_close_reason, &L::peer_close_reason,
                           &P::dropped, &L::dropped, &P::duplicates, &L::duplicates,
                           &P::retransmissions, &L::retransmissions,
                           &P::handshake_retransmissions, &L::handshake_retransmissions,
                           &P::resend_requests, &L::resend_requests, &P::resend_pending, &L::resend_pending,
                           &P::resend_pending_max, &L::resend_pending_max, &P::go_backs, &L::go_backs,
                           &P::bytes_delivered, &L::bytes_delivered, &P::congestion_window, &L::congestion_window,
                           &P::round_trip_ms, &L::round_trip_ms);
    return CORE_OK;
}
