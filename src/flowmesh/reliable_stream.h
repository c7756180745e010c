// Private to the reliable stream (reliable.cpp, the send side, tasks and
// kind operations; reliable_receive.cpp, the receive path): the stream
// object, its constants and state word, and the event and wake helpers
// both sides call. Not installed; reliable.h is the interface.
#pragma once

#include <atomic>
#include <cstdint>
#include <deque>
#include <mutex>

#include "core/clock.h"
#include "core/executor.h"
#include "flowmesh/names.h"
#include "flowmesh/packet_queue.h"
#include "flowmesh/reliable.h"

namespace reliable_stream {

// ---- constants ----

constexpr uint64_t kUnit = FLOWMESH_DATAGRAM_MAX;  // 1440: windows count in datagrams of this size
constexpr uint64_t kOpeningMs = 60000;
constexpr uint64_t kClosingMs = 30000;
constexpr uint64_t kIdleFloorMs = 30000;
// A finished stream waits this many minimum time-outs (within the maximum
// time-out) for the acknowledgement of what it sent last, resending it
// meanwhile.
constexpr uint64_t kFinishLingerRtos = 4;
constexpr int64_t kKeepAliveMs = FLOWMESH_RELIABLE_KEEPALIVE_MS;
// A lone unit's acknowledgement waits this long for a second one, and only
// while the peer's flight is large (the last acknowledgement covered at
// least kAckBulkUnits): then more units are on their way and the wait
// halves the acknowledgements. While the flight is small the peer waits on
// this acknowledgement to send more, and any wait idles the link.
constexpr uint64_t kAckDelayMs = 5;
constexpr uint64_t kAckBulkUnits = 16;
constexpr uint64_t kProbeIntervalMs = 100;
constexpr int64_t kTimerWakeMs = 100;
constexpr uint64_t kBatch = 256;
// The sealed datagrams of a pass live in slabs of this many, made as a pass
// first reaches them: a stream that only acknowledges never needs more
// than one, and opening a stream stays cheap however many a node opens.
constexpr uint64_t kWireSlab = 4;
constexpr uint64_t kWireSlabs = kBatch / kWireSlab;
static_assert(kBatch % kWireSlab == 0, "a pass fills whole slabs");
// The delivery buffer starts at this and doubles up to
// FLOWMESH_RELIABLE_DELIVERY_MAX as longer in-order runs arrive.
constexpr uint64_t kDeliveryFirst = 4 * FLOWMESH_PAYLOAD_MAX;
// One token, timestamp and deadline serve the first 17 packets of a pass,
// then each further run of 16: drawing them is the costly part of sending.
constexpr uint64_t kFirstRun = 17;
constexpr uint64_t kRun = 16;
constexpr uint64_t kReclaimBytes = 8 * kUnit;  // 11520
constexpr uint64_t kGoBackAt = 8;              // missing numbers that turn resend-one into go back
constexpr uint16_t kSequencedFlags = 0xFF07;   // SYN, SYN-ACK, FIN, keep-alive and the unused high bits
constexpr uint16_t kControlFlags = 0x00FF;     // controls that may leave without the chunk they came with
// The service stream's SYN races the key message that makes the peer's
// session: arriving first, it finds no session and is dropped. Its first
// retries come quickly rather than a handshake interval apart.
constexpr uint64_t kQuickSynRetries = 10;
constexpr uint64_t kQuickSynMs = 20;
constexpr uint64_t kFlightMax = FLOWMESH_RELIABLE_FLIGHT_MAX * kUnit;
// Datagrams one pass sends before it yields for the pacing interval.
constexpr uint64_t kBurst = FLOWMESH_RELIABLE_FLIGHT_MAX / 4;
constexpr uint32_t kMaxBackoff = 3;
// Loss is taken for congestion only when the flight built a queue: the
// least round trip of the last 100-200 ms stands this far above the least
// of the last 10-20 s (plus a quarter of that floor on long paths), as the
// media rate controller tells congestion from frame delays. The least of a
// bucket, not the latest sample, so that the wake-up jitter of a busy host
// does not read as a queue; 3 ms is the queue a 1 Gbit/s bottleneck holds
// with some 260 datagrams standing in it, well below the flight cap.
constexpr uint64_t kRecentBucketNs = 100'000'000;
constexpr uint64_t kFloorBucketNs = 10'000'000'000;
constexpr uint64_t kQueueDelayNs = 3'000'000;
// A recent least of fewer samples than this is one slow wake-up, not a queue.
constexpr uint64_t kQueueSamples = 4;
// Random loss costs a few percent of the packets sent; a share of lost
// packets this large says the flight overshot a bottleneck that drops
// without queueing (a shallow buffer, slow start's doubling) and cuts
// whatever the delay. Counted over at least kLossShareMin packets sent,
// the counts halving once they reach eight times that, so the share
// follows the recent past.
constexpr uint64_t kLossShareDivisor = 5;  // a fifth
constexpr uint64_t kLossShareMin = 64;
constexpr uint64_t kNone = UINT64_MAX;
constexpr uint64_t kStateShift = 60;
constexpr uint64_t kDeadlineMask = (1ull << kStateShift) - 1;

// Status flags.
enum : uint32_t {
    kOpenReported = 0x01,
    kDrainReported = 0x02,
    kFinSentReported = 0x04,
    kClosingReported = 0x08,
    kClosedReported = 0x10,
    kFailureReported = 0x20,
    kFinishRequested = 0x40,
    kKeepAliveOutstanding = 0x80,
    kGoBackPending = 0x100,
};

inline uint64_t make_word(uint32_t state, uint64_t deadline)
{
    return (static_cast<uint64_t>(state) << kStateShift) | (deadline & kDeadlineMask);
}
inline uint32_t word_state(uint64_t word) { return static_cast<uint32_t>(word >> kStateShift); }
inline uint64_t word_deadline(uint64_t word) { return word & kDeadlineMask; }

inline bool is_sequenced(uint64_t length, uint16_t flags)
{
    return length != FLOWMESH_HEADER_SIZE || (flags & kSequencedFlags) != 0;
}

inline uint64_t now_ms() { return core_clock_mono_ms(); }
constexpr uint64_t kNsPerMs = 1'000'000;

// ---- the stream object ----

// A received sequenced datagram waiting for the ones before it.
struct ReceivedPacket {
    ReceivedPacket *prev;
    ReceivedPacket *next;
    uint64_t sequence;
    uint16_t flags;
    uint32_t value32;
    uint64_t length;    // header + payload
    uint8_t *datagram;  // plain header, then payload; in receive memory
};

// A resend-one request this side made and has not seen answered.
struct PendingRequest {
    uint64_t sequence;  // 0: free
    uint64_t at_ms;
};

struct Counters {
    std::atomic<uint64_t> dropped{0}, duplicates{0}, retransmissions{0}, handshake_retransmissions{0},
        resend_requests{0}, resend_pending{0}, resend_pending_max{0}, go_backs{0}, bytes_delivered{0},
        congestion_window{kUnit};
    std::atomic<int64_t> round_trip_ms{-1};
    std::atomic<uint32_t> close_reason{FLOWMESH_CLOSE_NONE}, peer_close_reason{FLOWMESH_CLOSE_NONE};
};

struct Stream {
    FlowmeshTransport *transport;

    // State: the word only moves forward (compare-and-swap to a larger
    // value), so concurrent transitions cannot undo each other.
    std::atomic<uint64_t> word{make_word(FLOWMESH_RELIABLE_CREATED, 0)};
    std::atomic<uint32_t> status{0};
    uint64_t sender_task = 0;
    uint64_t keepalive_task = 0;
    CoreName stream_name;
    CoreName executor_name;
    // Set before every wake: a sender task re-arming itself for later must
    // not swallow a wake that came in meanwhile.
    std::atomic<bool> wake_pending{false};

    // Send side: the sender task's.
    FlowmeshSendQueue *sendq = nullptr;
    uint64_t initial_sequence = 0;
    uint64_t sequence_limit = 0;
    uint64_t next_sequence = 0;
    uint64_t fin_sequence = 0;
    std::atomic<uint64_t> acked{0};      // highest cumulative acknowledgement (receive path raises it)
    std::atomic<uint64_t> last_sent{0};  // published for the receive path's acknowledgement check
    std::deque<FlowmeshPacketNode *> in_flight;  // consecutive sequence numbers, oldest first
    uint64_t in_flight_bytes = 0;                // datagram sizes of in_flight
    uint64_t acked_seen = 0;                     // the mark the last pass worked from
    bool tail_probed = false;                    // since the mark last moved
    // Once a finished stream has sent everything: until when it waits for
    // the peer's last acknowledgements (0: not yet). A peer that takes its
    // stream down as soon as it read the last bytes never answers.
    uint64_t finish_linger_until = 0;
    // Acknowledgements that arrive while the oldest packet stays
    // unacknowledged tell the peer is receiving newer ones: the oldest
    // (or its resend) was lost. The receive path counts them; the sender
    // watches the oldest packet from its latest send.
    std::atomic<uint64_t> acks_in{0};
    // acks_in when the mark last moved: the acknowledgements after it that
    // stop short of the new oldest packet count against it even when they
    // all came before the sender looked.
    std::atomic<uint64_t> acks_at_mark{0};
    // When the peer's latest acknowledgement came (ns). The oldest packet
    // of a flight that filled the window, lost again or never asked for,
    // leaves the peer nothing to acknowledge and would wait for its
    // time-out with the link idle: while the peer was heard after the
    // packet first left, it is probed (sent again) a few times instead.
    std::atomic<uint64_t> heard_ns{0};
    uint32_t head_probes = 0;  // since the mark last moved
    uint64_t watch_sequence = 0;
    uint64_t watch_send = 0;
    uint64_t watch_acks = 0;
    uint8_t *wire[kWireSlabs] = {};              // kBatch sealed datagrams, in slabs made on first use
    uint8_t *rewire = nullptr;                   // one retransmitted datagram
    CoreQueueEntry *records = nullptr;           // the pass's records, grown with the slabs
    uint64_t records_capacity = 0;

    // Timing (sender task).
    uint64_t idle_timeout_ms = 0;
    int64_t srtt = -1;
    int64_t latest_sample = 0;
    uint32_t backoff = 0;
    int64_t backoff_deadline = -1;
    int64_t last_deadline = -1;

    // Congestion (sender task). The window is what may be in flight; it
    // grows with every acknowledgement while the sender fills it. A loss
    // event (the first loss of packets sent after the previous event)
    // halves it once, however many packets that flight lost, but only when
    // the loss comes with signs of congestion (a standing queue in the
    // round trips, or a large share of packets lost); random loss is
    // resent and leaves the window as it was.
    uint64_t window = 2 * kUnit;
    uint64_t threshold = 0;
    uint64_t avoidance_bytes = 0;  // acknowledged bytes towards the next unit above the threshold
    uint64_t recovery_point = 0;   // highest number sent when the last loss event began
    uint64_t cut_point = 0;        // highest number sent when the window was last cut
    uint64_t sent_count = 0;       // data packets sent, towards the lost share (halved as they grow)
    uint64_t lost_count = 0;       // of those, taken as lost the first time
    // Least round trips (ns) of the recent and the long buckets, two of
    // each (this one and the one before), kNone when empty.
    uint64_t recent_min_ns[2] = {kNone, kNone};
    uint64_t recent_samples[2] = {0, 0};
    uint64_t floor_min_ns[2] = {kNone, kNone};
    uint64_t recent_start_ns = 0;
    uint64_t floor_start_ns = 0;
    bool delay_known = false;
    bool window_limited = false;   // the window, not the application, stopped a pass
    int64_t pace_ms = -1;          // the wake a pass that stopped at its burst asks for
    std::atomic<uint32_t> peer_window{0};
    std::atomic<bool> peer_window_known{false};
    std::atomic<uint64_t> next_probe_ms{0};

    // Receive side: the receive path's, under receive_lock.
    std::mutex receive_lock;
    uint64_t next_expected = 0;
    std::atomic<uint64_t> highest_in_order{0};
    ReceivedPacket received;  // head sentinel, sequence order
    FlowmeshRecvPool *recv = nullptr;
    uint64_t window_units = 0;
    uint8_t *delivery = nullptr;  // grown on demand, see reserve_delivery
    uint64_t delivery_capacity = 0;
    PendingRequest pending[FLOWMESH_RELIABLE_RESEND_PENDING_MAX] = {};
    uint64_t last_go_back = 0;
    uint64_t last_go_back_ms = 0;
    // Packets wait behind a gap: the sender task asks again for what is
    // still missing when no further datagram comes to make the receive
    // path look.
    std::atomic<bool> gap_open{false};
    // Units: received datagrams that want an acknowledgement. The receive
    // path adds, the sender task acknowledges up to what it read.
    std::atomic<uint64_t> units{0};
    std::atomic<uint64_t> units_acked{0};  // written by the sender task
    uint64_t next_ack_ms = 0;        // sender task
    uint64_t last_ack_units = 0;     // sender task: how many units the last acknowledgement covered
    uint64_t last_advertised = 0;    // sender task

    // Requests from the peer, handed from the receive path to the sender.
    std::mutex request_lock;
    uint64_t go_back_slots[2] = {};
    uint64_t resend_slots[FLOWMESH_RELIABLE_RESEND_PENDING_MAX] = {};

    Counters counters;
};

struct ReliableObject {
    FlowmeshTransport common;
    Stream *stream;
};

inline Stream *stream_of(FlowmeshTransport *transport) { return reinterpret_cast<ReliableObject *>(transport)->stream; }

inline const FlowmeshTransportParams &params_of(const Stream *s) { return s->transport->params; }

inline uint32_t state_of(const Stream *s) { return word_state(s->word.load()); }

// Moves to `to` when the current state is one of `from` (bit per state).
inline bool advance(Stream *s, uint32_t from_mask, uint32_t to, uint64_t deadline)
{
    const uint64_t next = make_word(to, deadline);
    uint64_t current = s->word.load();
    for (;;) {
        if ((from_mask & (1u << word_state(current))) == 0 || next < current) return false;
        if (s->word.compare_exchange_weak(current, next)) return true;
    }
}

constexpr uint32_t bit(uint32_t state) { return 1u << state; }

// ---- events and wakes ----

inline int report(Stream *s, uint32_t code)
{
    const uint32_t initiator = s->transport->initiator;
    return flowmesh_transport_event(s->transport, code, &initiator, sizeof(initiator));
}

// Reports `code` the first time `flag` is set; the event function's result.
inline int report_once(Stream *s, uint32_t flag, uint32_t code)
{
    if (s->status.fetch_or(flag) & flag) return 0;
    return report(s, code);
}

inline void report_failure(Stream *s) { report_once(s, kFailureReported, FLOWMESH_TRANSPORT_FAILED); }

inline int trigger(Stream *s, uint64_t task, int64_t delay_ms)
{
    return task != 0 ? core_executor_trigger(&s->executor_name, task, delay_ms) : -1;
}

inline CoreResult wake_sender(Stream *s)
{
    s->wake_pending.store(true);
    if (trigger(s, s->sender_task, 0) == 0) return CORE_OK;
    // A closed stream's tasks are gone on purpose.
    if (state_of(s) == FLOWMESH_RELIABLE_CLOSED) return CORE_OK;
    report_failure(s);
    return CORE_ERR;
}

inline CoreResult queue_control(Stream *s, uint16_t type, uint32_t value32, uint64_t value64)
{
    if (flowmesh_sendq_post_control(s->sendq, type, value32, value64) != CORE_OK) {
        report_failure(s);
        return CORE_ERR;
    }
    return wake_sender(s);
}

inline CoreResult close_stream(Stream *s, uint32_t reason)
{
    uint64_t current = s->word.load();
    for (;;) {
        const uint32_t state = word_state(current);
        if (state < FLOWMESH_RELIABLE_CREATED || state > FLOWMESH_RELIABLE_ESTABLISHED) return CORE_DONE;
        if (s->word.compare_exchange_weak(current, make_word(FLOWMESH_RELIABLE_CLOSING, now_ms() + kClosingMs)))
            break;
    }
    s->counters.close_reason.store(reason);
    return queue_control(s, FLOWMESH_RELIABLE_FIN, reason, 0);
}

// A probe at most every 100 ms, whoever asks (sender task, receive path
// or the engine's liveness judge).
inline CoreResult probe_window(Stream *s, uint64_t now)
{
    uint64_t next = s->next_probe_ms.load();
    if (now < next || !s->next_probe_ms.compare_exchange_strong(next, now + kProbeIntervalMs)) return CORE_OK;
    return queue_control(s, FLOWMESH_RELIABLE_PROBE, 0, 0);
}

inline uint64_t advertised_window(Stream *s) { return flowmesh_recvpool_window(s->recv) / kUnit * kUnit; }

// Bytes the application queued and the peer has not acknowledged; the
// send operation appends under the queue's lock.
inline bool data_waiting(Stream *s)
{
    CoreLockGuard guard(&s->sendq->bytes->lock);
    return s->sendq->bytes->bytes_queued > 0;
}

// ---- the receive path (reliable_receive.cpp) ----

void free_received(Stream *s, ReceivedPacket *packet);
void request_missing(Stream *s, uint64_t now);
// Adds to *fresh the records that were new (FlowmeshTransportKind).
CoreResult receive_batch(Stream *s, const CoreQueueEntry *records, uint64_t count, uint64_t *fresh);

}  // namespace reliable_stream
