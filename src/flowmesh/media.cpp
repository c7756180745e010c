#include "flowmesh/media.h"

#include <sys/prctl.h>

#include <algorithm>
#include <atomic>
#include <cmath>
#include <cstddef>
#include <cstdlib>
#include <cstring>
#include <deque>
#include <mutex>
#include <new>
#include <vector>

#include "core/bytes.h"
#include "core/clock.h"
#include "core/counters.h"
#include "core/handle.h"
#include "core/log.h"
#include "core/queue.h"
#include "core/sync.h"
#include "core/thread.h"
#include "flowmesh/media_constants.h"
#include "flowmesh/packet_queue.h"
#include "flowmesh/rate_control.h"
#include "flowmesh/redundancy.h"
#include "flowmesh/replay_window.h"

// ---- numbers both sides agree on ----

FlowmeshMediaWindow flowmesh_media_window_bounds(const uint32_t frame_rate[2], const uint32_t peak_rate[2])
{
    double nominal = rate_of(frame_rate), peak = rate_of(peak_rate);
    if (nominal <= 0) nominal = kDefaultNominalFps;
    if (peak <= 0) peak = kDefaultPeakFps;
    FlowmeshMediaWindow w;
    const double low = std::max<double>(kWindowFloor, nominal * 4 / 3);
    const double high = std::min<double>(kWindowCeiling, 2 * peak);
    w.minimum = static_cast<uint32_t>(std::min<double>(kWindowCeiling, low));
    w.maximum = static_cast<uint32_t>(high);
    // A nominal rate above the peak would put the minimum over the
    // maximum, and the window (which starts at the minimum) would then ask
    // for more slots than exist.
    if (w.maximum < w.minimum) w.maximum = w.minimum;
    return w;
}

uint64_t flowmesh_media_period_ns(const uint32_t rate[2])
{
    const double r = rate_of(rate);
    return r > 0 ? static_cast<uint64_t>(1e9 / r) : 0;
}

uint64_t flowmesh_media_chunk_count(uint64_t length, uint32_t chunk_size)
{
    if (chunk_size == 0) return 0;
    return length / chunk_size + (length % chunk_size != 0 ? 1 : 0);
}

uint16_t flowmesh_media_next_frame(uint16_t number) { return number >= 0xFFFF ? 1 : static_cast<uint16_t>(number + 1); }

// ---- control datagrams ----

void flowmesh_media_loss_report_encode(FlowmeshPacketHeader *header, const FlowmeshMediaLossReport *report)
{
    *header = {};
    header->length = FLOWMESH_HEADER_SIZE;
    header->token = flowmesh_token_draw();
    header->flags = FLOWMESH_MEDIA_LOSS_REPORT;
    header->sequence = report->first[0];
    core_store_be64(header->specific, report->first[1]);
    core_store_be16(header->specific + 8, report->count[0]);
    core_store_be16(header->specific + 10, report->count[1]);
}

void flowmesh_media_loss_report_decode(const FlowmeshPacketHeader *header, FlowmeshMediaLossReport *report)
{
    report->first[0] = header->sequence;
    report->first[1] = core_load_be64(header->specific);
    report->count[0] = core_load_be16(header->specific + 8);
    report->count[1] = core_load_be16(header->specific + 10);
}

void flowmesh_media_congestion_encode(FlowmeshPacketHeader *header)
{
    *header = {};
    header->length = FLOWMESH_HEADER_SIZE;
    header->token = flowmesh_token_draw();
    header->flags = FLOWMESH_MEDIA_CONGESTION;
}

void flowmesh_media_frame_report_encode(FlowmeshPacketHeader *header, const FlowmeshMediaFrameReport *report)
{
    *header = {};
    header->length = FLOWMESH_HEADER_SIZE;
    header->flags = FLOWMESH_MEDIA_FRAME_REPORT;
    header->token = report->frame[0];
    header->sequence = (static_cast<uint64_t>(report->bytes[0]) << 32) | report->bytes[1];
    core_store_be32(header->specific, report->bytes[2]);
    core_store_be32(header->specific + 4, report->bytes[3]);
    core_store_be16(header->specific + 8, report->frame[1]);
    core_store_be16(header->specific + 10, report->frame[2]);
    core_store_be16(header->specific + 12, report->frame[3]);
}

void flowmesh_media_frame_report_decode(const FlowmeshPacketHeader *header, FlowmeshMediaFrameReport *report)
{
    *report = {};
    report->frame[0] = header->token;
    report->bytes[0] = static_cast<uint32_t>(header->sequence >> 32);
    report->bytes[1] = static_cast<uint32_t>(header->sequence);
    report->bytes[2] = core_load_be32(header->specific);
    report->bytes[3] = core_load_be32(header->specific + 4);
    report->frame[1] = core_load_be16(header->specific + 8);
    report->frame[2] = core_load_be16(header->specific + 10);
    report->frame[3] = core_load_be16(header->specific + 12);
    // The list ends at the first 0; what follows it means nothing.
    for (int i = 0; i < 4; ++i)
        if (report->frame[i] == 0) {
            for (int k = i; k < 4; ++k) report->frame[k] = 0, report->bytes[k] = 0;
            break;
        }
}

CoreResult flowmesh_media_seal_control(CoreAesKey *header_key, FlowmeshPacketHeader *header, uint16_t local_id,
                                       uint16_t peer_id, uint8_t out[FLOWMESH_HEADER_SIZE])
{
    if (header_key == nullptr) return CORE_ERR;
    // Not flowmesh_datagram_seal: it draws a token whenever bit 15 is
    // clear, and a frame report's frame number sits in the token field.
    header->length = FLOWMESH_HEADER_SIZE;
    header->destination = peer_id;
    header->check = static_cast<uint16_t>(header->token ^ local_id);
    uint8_t plain[FLOWMESH_HEADER_SIZE];
    flowmesh_header_encode(header, plain);
    return core_aes_encrypt(header_key, out, plain, FLOWMESH_HEADER_SIZE) == CORE_OK ? CORE_OK : CORE_ERR;
}

// ---- the stream ----

namespace {

enum MediaState : uint32_t {
    MEDIA_BUILDING = 0,
    MEDIA_RUNNING = 1,
    MEDIA_STOPPED = 2,  // final: the thread sends nothing more and ends
};

// A chunk kept for resends. Its payload is not copied: it points into the
// record its frame was queued in, which the ring holds while any chunk of
// the frame is kept.
struct Retained {
    FlowmeshPacketHeader header;  // as first sent (no copy flag)
    uint32_t resends;
    uint32_t length;
    const uint8_t *payload;
    CoreQueueRecord *record;  // its frame's
};

// The chunks kept for resends, oldest first, in a ring made once per
// stream, so that keeping a chunk costs neither a copy nor an allocation.
// Their payloads add up to at most `byte_size` (the retention limit); the
// entries are enough for that many bytes of the smallest chunk. Positions
// count up from the ring's making and are reduced when used. Keeping a
// chunk pushes out the oldest ones it needs room from: those are no longer
// resendable, just as chunks past the retention limit were always given up.
//
// The ring owns the records of the frames whose chunks it keeps, and the
// record of the frame being cut (`open`). A frame's chunks are consecutive
// and leave oldest first, so a record is freed when the last entry pointing
// to it leaves, unless it is still the open one, or when the frame is
// closed with no entry pointing to it. Beyond the limit, the records hold
// their headers and the part of the oldest frame already pushed out.
struct RetainedRing {
    Retained *entries = nullptr;
    uint64_t entry_slots = 0;
    uint64_t first = 0;  // oldest entry held
    uint64_t end = 0;    // one past the newest
    uint64_t byte_size = 0;
    uint64_t held = 0;  // payload bytes of the entries held
    CoreQueueRecord *open = nullptr;
    CoreQueue *queue = nullptr;  // the frames queue, whose pool the records go back to
};

struct ResendSlot {
    uint64_t first;  // 0: free
    uint16_t count;
};

// Datagrams sealed and waiting to go in one call of the send function:
// what one pacing step sends (a chunk group, or a whole frame with pacing
// off, in pieces of kSendBatch), or one pass over the resend table. What
// each one is, is kept beside it so that the counters move only for what
// was handed over.
constexpr uint32_t kSendBatch = 64;

enum BatchKind : uint8_t { BATCH_CHUNK, BATCH_COPY, BATCH_RESEND };

struct SendBatch {
    uint32_t count = 0;
    CoreQueueEntry records[kSendBatch];
    uint8_t kind[kSendBatch];
    uint64_t entry[kSendBatch];  // a resend's entry in the retained ring
    uint8_t wire[kSendBatch][FLOWMESH_DATAGRAM_MAX];
};

// State of the sender thread, which alone touches these fields.
struct MediaSender {
    uint16_t frame_number = 1;
    uint64_t counter = 1;  // sequence number of the next chunk
    uint32_t chunk_size = FLOWMESH_CHUNK_MAX;
    FlowmeshRedundancy copies{};
    RetainedRing retained;
    uint64_t retention_limit = 0;
    CoreSleeper *sleeper = nullptr;
    uint64_t granularity_ns = 0;  // 0: pacing off
    bool pacing = false;
    double frame_interval_ns = 0;
    uint64_t last_enqueue_ns = 0;
    bool have_enqueue = false;
    double duration_ratio = 1.0;
    FlowmeshRateConfig rate_config{};
    FlowmeshRateState rate{};
    FlowmeshRateEstimates estimates{};
    uint64_t bytes_sent = 0;
    uint64_t bytes_retransmitted = 0;
    uint64_t cycle = 0;
    SendBatch *batch = nullptr;
};

struct WaitingFrame {
    FlowmeshMediaFrame frame;
    uint64_t since_ns;  // when it began to wait
};

// The media stream's part of the transport object, after the common part.
struct MediaOwn {
    std::atomic<uint32_t> state{MEDIA_BUILDING};
    bool rate_control = false;
    bool frame_reports = false;
    CoreThreadRecord *thread = nullptr;
    CoreEvent wake;
    CoreQueue *frames = nullptr;
    MediaSender send;

    // Written by the receive path, taken by the sender thread.
    std::mutex resend_lock;
    ResendSlot resend[FLOWMESH_MEDIA_RESEND_SLOTS] = {};
    bool resend_waiting = false;
    std::atomic<uint32_t> congestion{0};
    std::atomic<int> congestion_seen{0};
    std::atomic<uint64_t> congestion_ns{0};
    std::atomic<uint64_t> congestion_cycle{0};
    std::atomic<uint64_t> cycle{0};  // the thread's count, for the receive path to note
    std::mutex report_lock;
    FlowmeshRateReports reports{};

    // Counters any thread may read.
    std::atomic<uint64_t> frames_sent{0};
    std::atomic<uint64_t> frames_failed{0};
    std::atomic<uint64_t> chunks_sent{0};
    std::atomic<uint64_t> copies_sent{0};
    std::atomic<uint64_t> resends{0};
    std::atomic<uint64_t> resend_requests{0};
    std::atomic<uint64_t> resend_dropped{0};
    std::atomic<uint64_t> retained_bytes{0};
    std::atomic<uint64_t> reports_refused{0};
    std::atomic<uint32_t> chunk_size{FLOWMESH_CHUNK_MAX};
    std::atomic<uint64_t> bitrate{0};
    std::atomic<int32_t> level{0};
    std::atomic<uint64_t> controls_received{0};
    std::atomic<uint64_t> datagrams_refused{0};
    std::atomic<uint64_t> frames_declined{0};

    // The receive path's.
    std::mutex receive_lock;
    FlowmeshMediaReceiver *receiver = nullptr;
    uint8_t payload[FLOWMESH_PAYLOAD_MAX];

    // Whole frames not yet taken by the consumer, oldest first. The receive
    // path adds them (under receive_lock, so they keep the receiver's
    // order); it and this stream's thread offer them, one at a time.
    std::mutex deliver_lock;
    std::deque<WaitingFrame> waiting;
    uint64_t waiting_bytes = 0;
    std::atomic<bool> frames_wait{false};
};

static_assert(alignof(MediaOwn) <= alignof(std::max_align_t), "own part alignment");
constexpr size_t kOwnOffset =
    (sizeof(FlowmeshTransport) + alignof(MediaOwn) - 1) / alignof(MediaOwn) * alignof(MediaOwn);

MediaOwn *own_of(FlowmeshTransport *transport)
{
    return reinterpret_cast<MediaOwn *>(reinterpret_cast<uint8_t *>(transport) + kOwnOffset);
}

bool running(const MediaOwn *own) { return own->state.load(std::memory_order_acquire) == MEDIA_RUNNING; }

// Hands the sealed datagrams to the send function in one call and moves
// the counters of what they were. false when there is no send function or
// it refused the batch: which of them left is then unknown, so none is
// counted as sent, and a resend keeps its allowance.
bool flush_batch(FlowmeshTransport *transport, MediaOwn *own)
{
    MediaSender *s = &own->send;
    SendBatch *b = s->batch;
    const uint32_t n = b->count;
    if (n == 0) return true;
    b->count = 0;
    const FlowmeshTransportParams &p = transport->params;
    const bool sent =
        p.send_fn != nullptr && p.send_fn(p.peer_id, b->records, n, const_cast<uint8_t *>(p.send_context)) == 0;
    uint64_t chunks = 0, copies = 0, resends = 0;
    for (uint32_t i = 0; i < n; ++i) {
        switch (b->kind[i]) {
        case BATCH_CHUNK:
            chunks += 1;
            if (sent) s->bytes_sent += b->records[i].length;
            break;
        case BATCH_COPY:
            copies += 1;
            break;
        case BATCH_RESEND:
            resends += 1;
            if (sent) {
                s->bytes_retransmitted += b->records[i].length;
            } else {
                // Taken when it was sealed, so that a chunk named by two
                // ranges of one pass is held to its limit too.
                RetainedRing &ring = s->retained;
                if (b->entry[i] >= ring.first) ring.entries[b->entry[i] % ring.entry_slots].resends -= 1;
            }
            break;
        }
    }
    if (!sent) return false;
    if (chunks != 0) own->chunks_sent.fetch_add(chunks, std::memory_order_relaxed);
    if (copies != 0) own->copies_sent.fetch_add(copies, std::memory_order_relaxed);
    if (resends != 0) own->resends.fetch_add(resends, std::memory_order_relaxed);
    return true;
}

// Seals one datagram into the batch, sending the batch first when it is
// full. false when it does not seal or a full batch did not go.
bool batch_add(FlowmeshTransport *transport, MediaOwn *own, FlowmeshPacketHeader *header, const uint8_t *payload,
               uint32_t length, BatchKind kind, uint64_t entry)
{
    SendBatch *b = own->send.batch;
    if (b->count == kSendBatch && !flush_batch(transport, own)) return false;
    const uint32_t i = b->count;
    if (flowmesh_transport_seal(transport, header, payload, length, b->wire[i], &b->records[i]) != CORE_OK)
        return false;
    b->kind[i] = kind;
    b->entry[i] = entry;
    b->count = i + 1;
    return true;
}

// The sleep granularity of the process, once measured: 0 until a
// measurement has run to its end, kNoPacingGranularity when no length held.
// What it measures is the kernel's timers under the 1 ns timer slack every
// sender thread sets before it asks, the same for each stream; measuring it
// once spares every later stream open the 180 sleeps.
constexpr uint64_t kNoPacingGranularity = UINT64_MAX;
std::atomic<uint64_t> g_sleep_granularity{0};

// Picks the shortest sleep whose real length is close to what was asked;
// pauses between chunk groups are multiples of it. It takes 180 sleeps, which
// on a starved machine can last seconds: a stream closed meanwhile stops it
// and returns 0, leaving the measurement to the next stream.
uint64_t measure_sleep_granularity(MediaOwn *own)
{
    MediaSender *s = &own->send;
    static const uint64_t lengths[] = {1000, 2500, 5000, 10000, 25000, 50000, 100000, 250000, 500000};
    constexpr int kCount = sizeof(lengths) / sizeof(lengths[0]);
    double means[kCount];
    for (int i = 0; i < kCount; ++i) {
        for (int w = 0; w < 10; ++w) core_sleeper_wait(s->sleeper, lengths[i]);
        const uint64_t start = core_clock_mono_ns();
        for (int m = 0; m < 10; ++m) core_sleeper_wait(s->sleeper, lengths[i]);
        means[i] = static_cast<double>(core_clock_mono_ns() - start) / 10;
        if (!running(own)) return 0;
    }
    uint64_t chosen = 0;
    for (int i = 0; i < kCount && chosen == 0; ++i) {
        const double ratio = means[i] / static_cast<double>(lengths[i]);
        if (ratio <= 0 || ratio > 1.5) continue;
        if (i + 1 < kCount && means[i] >= static_cast<double>(lengths[i + 1])) continue;
        chosen = lengths[i];
    }
    if (chosen == 0 || chosen > 999999) return kNoPacingGranularity;
    for (int w = 0; w < 10; ++w) core_sleeper_wait(s->sleeper, chosen);
    return chosen;
}

// Takes the process's granularity, measuring it first when no stream has.
// Streams that start together may each measure; the first result stored is
// the one every stream keeps.
void calibrate_sleep(MediaOwn *own)
{
    uint64_t granularity = g_sleep_granularity.load(std::memory_order_acquire);
    if (granularity == 0) {
        const uint64_t measured = measure_sleep_granularity(own);
        if (measured == 0) return;
        granularity = measured;
        uint64_t unset = 0;
        if (!g_sleep_granularity.compare_exchange_strong(unset, measured, std::memory_order_acq_rel))
            granularity = unset;
    }
    if (granularity == kNoPacingGranularity) return;
    MediaSender *s = &own->send;
    s->granularity_ns = granularity;
    s->pacing = true;
}

// Makes the ring for `limit` bytes of payloads; the records it is handed
// go back to `queue`. Without memory for it the stream still sends; it
// just has nothing to resend.
void ring_make(RetainedRing *ring, uint64_t limit, CoreQueue *queue)
{
    ring->queue = queue;
    // Room for at least one full chunk, whatever the limit.
    const uint64_t size = std::max<uint64_t>(limit, FLOWMESH_PAYLOAD_MAX);
    const uint64_t slots = size / FLOWMESH_CHUNK_MIN + 1;
    // Not zeroed: every entry is written before it is read, and pages the
    // stream never reaches are never touched.
    ring->entries = static_cast<Retained *>(malloc(slots * sizeof(Retained)));
    if (ring->entries == nullptr) {
        core_log(CORE_LOG_WARN, kModule, "no memory to keep %llu bytes for resends",
                 static_cast<unsigned long long>(size));
        return;
    }
    ring->byte_size = size;
    ring->entry_slots = slots;
}

Retained &ring_at(RetainedRing *ring, uint64_t index) { return ring->entries[index % ring->entry_slots]; }

void ring_drop_oldest(RetainedRing *ring)
{
    const Retained &oldest = ring_at(ring, ring->first);
    CoreQueueRecord *record = oldest.record;
    ring->held -= oldest.length;
    ring->first += 1;
    const bool last = ring->first == ring->end ? record != ring->open : ring_at(ring, ring->first).record != record;
    if (last) core_queue_record_free(ring->queue, &record);
}

// Drops every chunk kept; the open frame's record stays.
void ring_clear(RetainedRing *ring)
{
    while (ring->first != ring->end) ring_drop_oldest(ring);
}

void ring_free(RetainedRing *ring)
{
    ring_clear(ring);
    core_queue_record_free(ring->queue, &ring->open);
    free(ring->entries);
    *ring = {};
}

// Takes the record of the frame about to be cut.
void ring_open_frame(RetainedRing *ring, CoreQueueRecord *record) { ring->open = record; }

// The sender is done cutting the open frame: its record stays only while
// chunks of it are kept.
void ring_close_frame(RetainedRing *ring)
{
    CoreQueueRecord *record = ring->open;
    ring->open = nullptr;
    if (ring->first == ring->end || ring_at(ring, ring->end - 1).record != record)
        core_queue_record_free(ring->queue, &record);
}

// Keeps a chunk of the open frame just sealed, pushing out the oldest
// chunks it needs the room of.
void ring_keep(RetainedRing *ring, const FlowmeshPacketHeader &header, const uint8_t *payload, uint32_t length)
{
    if (ring->entries == nullptr || length > ring->byte_size) return;
    while (ring->first != ring->end &&
           (ring->end - ring->first == ring->entry_slots || ring->held + length > ring->byte_size))
        ring_drop_oldest(ring);
    ring_at(ring, ring->end) = {header, 0, length, payload, ring->open};
    ring->end += 1;
    ring->held += length;
}

// The first entry held whose sequence number is not below `sequence`.
uint64_t ring_lower_bound(RetainedRing *ring, uint64_t sequence)
{
    uint64_t low = ring->first, high = ring->end;
    while (low < high) {
        const uint64_t mid = low + (high - low) / 2;
        if (ring_at(ring, mid).header.sequence < sequence)
            low = mid + 1;
        else
            high = mid;
    }
    return low;
}

// One chunk, kept for resends, and the copies due right after it, into the
// batch. false when the chunk does not seal or a full batch did not go.
bool queue_chunk(FlowmeshTransport *transport, MediaOwn *own, uint16_t frame, uint32_t index, uint32_t count, bool key,
                 const uint8_t *payload, uint32_t length)
{
    MediaSender *s = &own->send;
    flowmesh_redundancy_refresh(&s->copies, s->counter);
    FlowmeshPacketHeader header = {};
    header.sequence = s->counter;
    header.flags = key ? FLOWMESH_MEDIA_KEY_FRAME : 0;
    // The chunk and its copies share one token: a copy is the same datagram.
    header.token = flowmesh_token_draw();
    core_store_be32(header.specific, index);
    core_store_be32(header.specific + 4, count);
    core_store_be16(header.specific + 8, frame);

    ring_keep(&s->retained, header, payload, length);
    const bool queued = batch_add(transport, own, &header, payload, length, BATCH_CHUNK, 0);
    const uint32_t copies = flowmesh_redundancy_take(&s->copies, header.sequence);
    s->counter += 1;
    if (!queued) return false;
    header.flags |= FLOWMESH_MEDIA_REDUNDANT;
    for (uint32_t i = 0; i < copies; ++i)
        if (!batch_add(transport, own, &header, payload, length, BATCH_COPY, 0)) break;
    return true;
}

void send_frame(FlowmeshTransport *transport, MediaOwn *own, uint64_t budget, bool key, const uint8_t *data,
                uint64_t n)
{
    MediaSender *s = &own->send;
    if (s->frame_number == 0) s->frame_number = 1;
    const uint16_t number = s->frame_number;
    s->frame_number = flowmesh_media_next_frame(number);
    const uint32_t chunk = s->chunk_size;
    const uint64_t count = flowmesh_media_chunk_count(n, chunk);
    const uint64_t first = s->counter;
    const uint64_t start = core_clock_mono_ns();

    // Spread the chunks over about half the budget, in groups of more
    // than three chunks, with pauses the sleep granularity can keep.
    uint64_t pause = 0, group = 0;
    const uint64_t l = s->granularity_ns;
    if (budget > 0 && count > 4 && l > 0 && s->pacing) {
        const uint64_t step = (l + 1000000) / 2 * 3 / 4;
        const uint64_t half = (budget + l) / 2;
        for (uint64_t d = step; d < half; d += step) {
            const uint64_t slots = half / d;
            const uint64_t m = (count + slots - 1) / slots;
            if (m > 3) {
                pause = d;
                group = m;
                break;
            }
        }
    }
    const uint64_t deadline = start + budget;

    bool failed = false;
    for (uint64_t i = 0; i < count; ++i) {
        if (!running(own)) {
            failed = true;
            break;
        }
        const uint64_t offset = i * chunk;
        const uint32_t length = static_cast<uint32_t>(std::min<uint64_t>(chunk, n - offset));
        if (!queue_chunk(transport, own, number, static_cast<uint32_t>(i), static_cast<uint32_t>(count), key,
                         data + offset, length)) {
            failed = true;
            break;
        }
        if (pause == 0 || i == 0 || i % group != 0 || i + 1 == count) continue;
        // A group leaves in one go before the pause that spaces it from
        // the next.
        if (!flush_batch(transport, own)) {
            failed = true;
            break;
        }
        const uint64_t now = core_clock_mono_ns();
        const uint64_t groups_left = (count - 1 - i + group - 1) / group;
        if (since(now + groups_left * pause, deadline) > 0) pause = l;
        if (since(now + pause, deadline) < 0)
            core_sleeper_wait(s->sleeper, pause);
        else
            pause = 0;
    }
    // What was sealed before a failure goes all the same, as each chunk
    // once went on its own.
    if (!flush_batch(transport, own)) failed = true;
    // The numbers of a frame cut short stay spent, so the next frame's
    // chunks never fall inside the range this frame announced.
    s->counter = std::max(s->counter, first + count);

    if (budget > 0) {
        const double ratio = static_cast<double>(core_clock_mono_ns() - start) / static_cast<double>(budget);
        s->duration_ratio = std::max(1.0, ratio) * 0.2 + s->duration_ratio * 0.8;
        // Frames that take more than twice their time are better sent whole.
        if (s->pacing && s->duration_ratio > 2) s->pacing = false;
    }
    (failed ? own->frames_failed : own->frames_sent).fetch_add(1, std::memory_order_relaxed);
    if (own->frame_reports) flowmesh_rate_record_sent(&s->estimates, number, n, core_clock_mono_ns());
}

// Seals the retained chunks of [first, first + count) into the batch.
void retransmit(FlowmeshTransport *transport, MediaOwn *own, uint64_t first, uint16_t count)
{
    RetainedRing *ring = &own->send.retained;
    const uint64_t end = first > UINT64_MAX - count ? UINT64_MAX : first + count;
    for (uint64_t at = ring_lower_bound(ring, first); at < ring->end; ++at) {
        Retained &kept = ring_at(ring, at);
        if (kept.header.sequence >= end) break;
        const bool key = (kept.header.flags & FLOWMESH_MEDIA_KEY_FRAME) != 0;
        if (kept.resends >= (key ? kResendLimitKey : kResendLimit)) continue;
        FlowmeshPacketHeader header = kept.header;
        header.token = 0;  // fresh
        header.flags = static_cast<uint16_t>(header.flags | FLOWMESH_MEDIA_RETRANSMISSION);
        if (!batch_add(transport, own, &header, kept.payload, kept.length, BATCH_RESEND, at)) return;
        kept.resends += 1;
    }
}

bool serve_resends(FlowmeshTransport *transport, MediaOwn *own)
{
    ResendSlot taken[FLOWMESH_MEDIA_RESEND_SLOTS];
    int n = 0;
    {
        std::lock_guard<std::mutex> guard(own->resend_lock);
        if (!own->resend_waiting) return false;
        own->resend_waiting = false;
        for (ResendSlot &slot : own->resend)
            if (slot.first != 0) {
                taken[n++] = slot;
                slot = {};
            }
    }
    for (int i = 0; i < n; ++i) retransmit(transport, own, taken[i].first, taken[i].count);
    flush_batch(transport, own);
    return n > 0;
}

void run_controller(FlowmeshTransport *transport, MediaOwn *own)
{
    MediaSender *s = &own->send;
    const uint64_t now = core_clock_mono_ns();
    FlowmeshRateInputs in = {};
    in.cycle = s->cycle;
    in.congestion_signals = own->congestion.exchange(0, std::memory_order_acq_rel);
    in.congestion_seen = own->congestion_seen.load(std::memory_order_acquire);
    in.last_congestion_ns = own->congestion_ns.load(std::memory_order_relaxed);
    in.last_congestion_cycle = own->congestion_cycle.load(std::memory_order_relaxed);
    in.expired_seen = s->estimates.expired_seen;
    in.last_expired_ns = s->estimates.last_expired_ns;
    in.last_expired_cycle = s->estimates.last_expired_cycle;
    in.bytes_sent = s->bytes_sent;
    in.bytes_retransmitted = s->bytes_retransmitted;
    in.frame_interval_ns = s->frame_interval_ns;
    in.delivery_ratio = own->frame_reports ? s->estimates.delivery_ratio : 1.0;
    if (own->frame_reports) in.delay_known = flowmesh_rate_queue_delay(&s->estimates, now, &in.queue_delay_ns);
    FlowmeshRateActions act;
    flowmesh_media_control(&s->rate, &s->rate_config, &in, now, &act);
    if (act.evaluated) s->bytes_sent = s->bytes_retransmitted = 0;
    s->chunk_size = act.chunk_size;
    own->chunk_size.store(act.chunk_size, std::memory_order_relaxed);
    if (act.flush) {
        ring_clear(&s->retained);
        core_queue_flush(own->frames);
    }
    if (act.report) {
        uint8_t data[16] = {};
        memcpy(data, &act.level, sizeof(act.level));
        memcpy(data + 8, &act.bitrate, sizeof(act.bitrate));
        const int refused = flowmesh_transport_event(transport, FLOWMESH_TRANSPORT_QUALITY, data, sizeof(data));
        // A refused report is tried again at the next reporting point; the
        // thread goes on, since frames queued behind it would otherwise
        // never leave.
        flowmesh_rate_reported(&s->rate, &act, refused == 0, now);
        if (refused != 0) own->reports_refused.fetch_add(1, std::memory_order_relaxed);
    }
    own->bitrate.store(s->rate.bitrate, std::memory_order_relaxed);
    own->level.store(s->rate.level, std::memory_order_relaxed);

    if (!own->frame_reports) return;
    const double fps = flowmesh_media_frame_rate(s->frame_interval_ns);
    uint32_t penalty;
    {
        std::lock_guard<std::mutex> guard(own->report_lock);
        penalty = flowmesh_media_update_estimates(&s->estimates, &own->reports, &s->rate_config, fps, s->cycle, now);
    }
    if (penalty > 0) {
        own->congestion_ns.store(now, std::memory_order_relaxed);
        own->congestion_cycle.store(s->cycle, std::memory_order_relaxed);
        own->congestion_seen.store(1, std::memory_order_release);
        own->congestion.fetch_add(penalty, std::memory_order_acq_rel);
    }
}

// Offers the waiting frames to the consumer in order, until it has no
// room. The consumer's queue holds a few large frames, and the frames held
// behind a repaired gap come out of the receiver all at once, far faster
// than its thread takes them: turned away at once, most of such a burst was
// lost although the consumer kept up. So a frame waits for room, but only
// so long: past kWaitingMaxNs it is stale for a live stream (and the
// consumer is not keeping up), and past kWaitingBytesMax the stream would
// hold more than any burst; such frames are dropped and counted.
void offer_frames(FlowmeshTransport *transport, MediaOwn *own)
{
    const FlowmeshTransportParams &p = transport->params;
    uint64_t declined = 0;
    bool wait = false;
    {
        std::lock_guard<std::mutex> guard(own->deliver_lock);
        const uint64_t now = core_clock_mono_ns();
        while (!own->waiting.empty()) {
            WaitingFrame &w = own->waiting.front();
            const bool taken =
                p.data_fn == nullptr ||
                p.data_fn(p.local_id, &p.session, w.frame.data, w.frame.length, const_cast<uint8_t *>(p.data_context)) == 0;
            if (!taken) {
                if (since(now, w.since_ns) < static_cast<int64_t>(kWaitingMaxNs) &&
                    own->waiting_bytes <= kWaitingBytesMax)
                    break;
                ++declined;
            }
            own->waiting_bytes -= w.frame.length;
            flowmesh_media_frame_free(&w.frame);
            own->waiting.pop_front();
        }
        wait = !own->waiting.empty();
        own->frames_wait.store(wait, std::memory_order_release);
    }
    if (declined > 0) {
        own->frames_declined.fetch_add(declined, std::memory_order_relaxed);
        static CoreLogLimit limit;
        core_log_limited(&limit, CORE_LOG_WARN, kModule, "media stream %u dropped %llu frames its consumer could not take",
                         p.local_id, static_cast<unsigned long long>(declined));
    }
    // The stream's thread offers them again shortly.
    if (wait) core_event_signal(&own->wake);
}

// The receiver's frames go straight to the consumer, as their chunks, while
// none waits here: the waiting ones go first, in order. Called by the
// receiver under receive_lock.
int offer_parts(void *context, const CoreIoVec *parts, uint64_t count, uint64_t, uint16_t)
{
    auto *transport = static_cast<FlowmeshTransport *>(context);
    MediaOwn *own = own_of(transport);
    const FlowmeshTransportParams &p = transport->params;
    if (p.data_parts_fn == nullptr) return -1;
    std::lock_guard<std::mutex> guard(own->deliver_lock);
    if (!own->waiting.empty()) return -1;
    return p.data_parts_fn(p.local_id, &p.session, parts, count, const_cast<uint8_t *>(p.data_context)) == 0 ? 0 : -1;
}

int media_thread(void **args)
{
    auto *transport = static_cast<FlowmeshTransport *>(args[0]);
    MediaOwn *own = own_of(transport);
    MediaSender *s = &own->send;
    // Pauses between chunk groups are tens of microseconds; the default
    // 50 us timer slack would swallow them. This thread is the stream's own.
    prctl(PR_SET_TIMERSLACK, 1UL, 0UL, 0UL, 0UL);
    if (s->sleeper != nullptr) calibrate_sleep(own);
    // Idle streams with rate control still wake now and then, so that the
    // controller's reports and report expiry go on.
    const uint32_t idle_wait = own->rate_control ? 300 : UINT32_MAX;

    while (running(own)) {
        const bool frames_wait = own->frames_wait.load(std::memory_order_acquire);
        if (frames_wait) offer_frames(transport, own);
        const bool served = serve_resends(transport, own);
        CoreQueueRecord *record = core_queue_pop(own->frames);
        if (record == nullptr && !served) {
            core_event_wait(&own->wake, frames_wait ? kWaitingRetryMs : idle_wait);
            if (running(own) && own->rate_control) run_controller(transport, own);
            continue;
        }
        if (record != nullptr) {
            const CoreQueueEntry entry = core_queue_record_entry(record);
            const uint64_t enqueued = core_load_be64(entry.name.key);
            uint64_t budget = 0;
            if (own->rate_control && s->sleeper != nullptr && s->pacing) {
                if (s->have_enqueue) {
                    const int64_t gap = since(enqueued, s->last_enqueue_ns);
                    const double d = gap < 0 ? kNegativeIntervalNs : static_cast<double>(gap);
                    s->frame_interval_ns = s->frame_interval_ns > 0 ? d * 0.8 + s->frame_interval_ns * 0.2 : d;
                    budget = std::min<uint64_t>(static_cast<uint64_t>(s->frame_interval_ns), kBudgetMaxNs);
                }
                s->have_enqueue = true;
                s->last_enqueue_ns = enqueued;
            }
            // The chunks kept for resends point into the record: the ring
            // frees it once the last of them is pushed out.
            ring_open_frame(&s->retained, record);
            send_frame(transport, own, budget, entry.type != 0, static_cast<const uint8_t *>(entry.data),
                       entry.length);
            ring_close_frame(&s->retained);
        }
        if (own->rate_control) run_controller(transport, own);
        own->retained_bytes.store(s->retained.held, std::memory_order_relaxed);
        s->cycle += 1;
        own->cycle.store(s->cycle, std::memory_order_relaxed);
    }
    return 0;
}

CoreResult media_report(FlowmeshTransport *transport, uint32_t code)
{
    return flowmesh_transport_event(transport, code, &transport->initiator, sizeof(transport->initiator)) == 0
               ? CORE_OK
               : CORE_ERR;
}

// ---- operations ----

CoreResult flowmesh_media_create(FlowmeshTransport *transport)
{
    MediaOwn *own = new (own_of(transport)) MediaOwn();
    const FlowmeshTransportParams &p = transport->params;
    MediaSender *s = &own->send;
    own->rate_control = (p.options & FLOWMESH_MEDIA_OPTION_RATE_CONTROL) != 0;
    own->frame_reports = own->rate_control && (p.peer_flags & FLOWMESH_MEDIA_FRAME_REPORT) != 0;
    s->retention_limit =
        p.max_bitrate == 0 ? kRetentionDefault
                           : std::min<uint64_t>(p.max_bitrate / 8 * 2, FLOWMESH_MEDIA_RETENTION_MAX);
    s->batch = new (std::nothrow) SendBatch;
    if (s->batch == nullptr) return CORE_ERR;

    FlowmeshMediaReceiverConfig rc = {};
    memcpy(rc.frame_rate, p.frame_rate, sizeof(rc.frame_rate));
    memcpy(rc.peak_rate, p.peak_frame_rate, sizeof(rc.peak_rate));
    rc.frame_reports = own->frame_reports;
    rc.deliver_fn = offer_parts;
    rc.deliver_context = transport;
    own->receiver = flowmesh_media_receiver_create(&rc);
    if (own->receiver == nullptr) return CORE_ERR;
    const FlowmeshMediaWindow window = flowmesh_media_window_bounds(p.frame_rate, p.peak_frame_rate);

    s->rate_config.min_bitrate = p.min_bitrate;
    s->rate_config.max_bitrate = p.max_bitrate;
    s->rate_config.bitrate_mode = (p.options & FLOWMESH_MEDIA_OPTION_BITRATE_MODE) != 0;
    s->rate_config.nominal_period_ns = flowmesh_media_period_ns(p.frame_rate);
    s->rate_config.peak_period_ns = flowmesh_media_period_ns(p.peak_frame_rate);
    flowmesh_rate_init(&s->rate, &s->rate_config, core_clock_mono_ns());
    own->bitrate.store(s->rate.bitrate);
    own->level.store(s->rate.level);
    if (flowmesh_rate_reports_init(&own->reports, window.maximum + 4) != CORE_OK) return CORE_ERR;
    if (flowmesh_rate_estimates_init(&s->estimates, own->frame_reports ? window.maximum : 0) != CORE_OK)
        return CORE_ERR;
    if (flowmesh_redundancy_init(&s->copies, p.redundancy_copies, p.redundancy_period) != CORE_OK) return CORE_ERR;
    s->sleeper = core_sleeper_create();
    CoreQueueConfig qc = {};
    qc.batch = 1;
    own->frames = core_queue_create(&qc);
    if (own->frames == nullptr) return CORE_ERR;
    ring_make(&s->retained, s->retention_limit, own->frames);

    own->state.store(MEDIA_RUNNING, std::memory_order_release);
    // Last: from here on the thread runs.
    own->thread = core_thread_start(media_thread, transport, nullptr, "fm-media");
    if (own->thread == nullptr) {
        own->state.store(MEDIA_STOPPED, std::memory_order_release);
        return CORE_ERR;
    }
    return CORE_OK;
}

void media_destroy(FlowmeshTransport *transport)
{
    MediaOwn *own = own_of(transport);
    own->state.store(MEDIA_STOPPED, std::memory_order_release);
    core_event_signal(&own->wake);
    if (own->thread != nullptr) core_thread_join(&own->thread);
    // The records the ring keeps go back to the queue's pool first.
    ring_free(&own->send.retained);
    core_queue_destroy(&own->frames);
    delete own->send.batch;
    flowmesh_redundancy_destroy(&own->send.copies);
    core_sleeper_destroy(&own->send.sleeper);
    flowmesh_rate_estimates_destroy(&own->send.estimates);
    flowmesh_rate_reports_destroy(&own->reports);
    flowmesh_media_receiver_destroy(&own->receiver);
    for (WaitingFrame &w : own->waiting) flowmesh_media_frame_free(&w.frame);
    own->~MediaOwn();
}

CoreResult media_open_event(FlowmeshTransport *transport) { return media_report(transport, FLOWMESH_TRANSPORT_OPEN); }

CoreResult media_close(FlowmeshTransport *transport)
{
    const CoreResult closing = media_report(transport, FLOWMESH_TRANSPORT_CLOSING);
    const CoreResult closed = media_report(transport, FLOWMESH_TRANSPORT_CLOSED);
    return closing == CORE_OK && closed == CORE_OK ? CORE_OK : CORE_ERR;
}

CoreResult media_finish(FlowmeshTransport *transport) { return media_report(transport, FLOWMESH_TRANSPORT_CLOSED); }

CoreResult media_send(FlowmeshTransport *transport, uint8_t type, const void *data, uint64_t *length)
{
    MediaOwn *own = own_of(transport);
    const uint64_t n = *length;
    if (!running(own) || n > FLOWMESH_MEDIA_FRAME_MAX || (n > 0 && data == nullptr)) {
        *length = 0;
        return CORE_DONE;
    }
    CoreName stamp;
    core_name_from_u64(&stamp, core_clock_mono_ns());
    const CoreIoVec vec = {n, data};
    if (core_queue_post(own->frames, &stamp, type, 0, &vec, 1) != 0) {
        *length = 0;
        return CORE_DONE;
    }
    core_event_signal(&own->wake);
    return CORE_OK;
}

// A control from the peer: the sender's side of this stream takes it.
// false when it does not hold up.
bool on_control(MediaOwn *own, const FlowmeshPacketHeader *header, uint64_t length, uint64_t now)
{
    const uint16_t kind = header->flags & kControlFlags;
    // Exactly one control per datagram, and no frame data with it.
    if (length != 0 || (kind & (kind - 1)) != 0 || (header->flags & FLOWMESH_MEDIA_KEY_FRAME) != 0) return false;
    own->controls_received.fetch_add(1, std::memory_order_relaxed);
    if (kind == FLOWMESH_MEDIA_LOSS_REPORT) {
        FlowmeshMediaLossReport report;
        flowmesh_media_loss_report_decode(header, &report);
        std::lock_guard<std::mutex> guard(own->resend_lock);
        for (int i = 0; i < 2; ++i) {
            if (report.first[i] == 0) continue;
            const uint16_t count = report.count[i] == 0 ? 1 : report.count[i];
            ResendSlot *free_slot = nullptr;
            bool present = false;
            for (ResendSlot &slot : own->resend) {
                if (slot.first == report.first[i] && slot.count == count) present = true;
                if (slot.first == 0 && free_slot == nullptr) free_slot = &slot;
            }
            if (present) continue;
            if (free_slot == nullptr) {
                own->resend_dropped.fetch_add(1, std::memory_order_relaxed);
                continue;
            }
            *free_slot = {report.first[i], count};
            own->resend_waiting = true;
            own->resend_requests.fetch_add(1, std::memory_order_relaxed);
        }
    } else if (kind == FLOWMESH_MEDIA_CONGESTION) {
        own->congestion_ns.store(now, std::memory_order_relaxed);
        own->congestion_cycle.store(own->cycle.load(std::memory_order_relaxed), std::memory_order_relaxed);
        own->congestion_seen.store(1, std::memory_order_release);
        own->congestion.fetch_add(1, std::memory_order_acq_rel);
    } else if (own->rate_control) {
        FlowmeshMediaFrameReport report;
        flowmesh_media_frame_report_decode(header, &report);
        std::lock_guard<std::mutex> guard(own->report_lock);
        flowmesh_media_on_frame_report(&own->reports, &own->send.rate_config, report.frame, report.bytes, now);
    }
    core_event_signal(&own->wake);
    return true;
}

CoreResult media_receive(FlowmeshTransport *transport, const CoreQueueEntry *records, uint64_t count, uint64_t *fresh)
{
    MediaOwn *own = own_of(transport);
    const FlowmeshTransportParams &p = transport->params;
    bool frames = false;
    std::vector<FlowmeshPacketHeader> controls;
    uint64_t replayed = 0;
    {
        std::lock_guard<std::mutex> guard(own->receive_lock);
        const FlowmeshMediaReceiverStats before = flowmesh_media_receiver_stats(own->receiver);
        const uint64_t now = core_clock_mono_ns();
        for (uint64_t i = 0; i < count; ++i) {
            FlowmeshPacketHeader header;
            uint64_t length = 0;
            if (flowmesh_transport_open(transport, &records[i], &header, own->payload, &length) != CORE_OK) {
                own->datagrams_refused.fetch_add(1, std::memory_order_relaxed);
                continue;
            }
            // A control carries nothing that tells it from one sent long
            // ago (a loss report names old numbers, a congestion signal
            // nothing at all), so it is never taken as new: a receiver is
            // heard through the chunks it stores and its service stream.
            if ((header.flags & kControlFlags) != 0) {
                if (!on_control(own, &header, length, now))
                    own->datagrams_refused.fetch_add(1, std::memory_order_relaxed);
                continue;
            }
            flowmesh_media_receiver_on_chunk(own->receiver, &header, own->payload, length, now);
        }
        flowmesh_media_receiver_scan(own->receiver, now);
        const FlowmeshMediaReceiverStats after = flowmesh_media_receiver_stats(own->receiver);
        replayed = after.replayed - before.replayed;
        *fresh += after.chunks_stored - before.chunks_stored;
        {
            std::lock_guard<std::mutex> deliver(own->deliver_lock);
            // Its wait starts now, not when the batch came: a batch that
            // took longer than a frame may wait to open (a loaded machine)
            // lost every frame the consumer turned away once.
            const uint64_t waits_from = core_clock_mono_ns();
            FlowmeshMediaFrame frame;
            while (flowmesh_media_receiver_take_frame(own->receiver, &frame)) {
                own->waiting.push_back({frame, waits_from});
                own->waiting_bytes += frame.length;
                frames = true;
            }
        }
        FlowmeshPacketHeader control;
        while (flowmesh_media_receiver_take_control(own->receiver, &control)) controls.push_back(control);
    }
    if (replayed > 0) {
        static CoreLogLimit limit;
        core_log_limited(&limit, CORE_LOG_INFO, kModule, "media stream %u dropped %llu chunks it had taken before",
                         p.local_id, static_cast<unsigned long long>(replayed));
    }
    // Controls first: a loss report is worth more early than a frame is.
    if (p.send_fn != nullptr) {
        uint8_t wire[FLOWMESH_HEADER_SIZE];
        for (FlowmeshPacketHeader &h : controls) {
            if (flowmesh_media_seal_control(transport->header_key, &h, p.local_id, p.peer_id, wire) != CORE_OK)
                continue;
            CoreQueueEntry record = {};
            record.name = p.session;
            record.type = p.peer_address;
            record.flags = p.peer_port;
            record.length = FLOWMESH_HEADER_SIZE;
            record.data = wire;
            p.send_fn(p.peer_id, &record, 1, const_cast<uint8_t *>(p.send_context));
        }
    }
    if (frames) offer_frames(transport, own);
    return CORE_OK;
}

const FlowmeshTransportKind kMediaKind = {
    kOwnOffset + sizeof(MediaOwn),
    flowmesh_media_create,
    media_destroy,
    media_open_event,
    media_open_event,
    media_close,
    media_finish,
    media_send,
    media_receive,
};

}  // namespace

CoreResult flowmesh_media_register(void) { return flowmesh_transport_kind_set(FLOWMESH_STREAM_MEDIA, &kMediaKind); }

CoreResult flowmesh_media_stats(uint64_t handle, FlowmeshMediaStats *stats)
{
    if (stats == nullptr) return CORE_ERR;
    return flowmesh_transport_with(handle, &kMediaKind, [stats](FlowmeshTransport *transport) {
        MediaOwn *own = own_of(transport);
        *stats = {};
        using P = FlowmeshMediaStats;
        using L = MediaOwn;
        core_counters_snapshot(stats, own, std::memory_order_relaxed,
                               &P::frames_sent, &L::frames_sent, &P::frames_failed, &L::frames_failed,
                               &P::chunks_sent, &L::chunks_sent, &P::copies_sent, &L::copies_sent,
                               &P::resends, &L::resends, &P::resend_requests, &L::resend_requests,
                               &P::resend_dropped, &L::resend_dropped, &P::retained_bytes, &L::retained_bytes,
                               &P::reports_refused, &L::reports_refused, &P::chunk_size, &L::chunk_size,
                               &P::bitrate, &L::bitrate, &P::level, &L::level,
                               &P::controls_received, &L::controls_received,
                               &P::datagrams_refused, &L::datagrams_refused,
                               &P::frames_declined, &L::frames_declined);
        std::lock_guard<std::mutex> guard(own->receive_lock);
        stats->receiver = flowmesh_media_receiver_stats(own->receiver);
        return CORE_OK;
    });
}
