// The media-rate stream's receiver: frame slots and their reassembly, the
// window of frames in progress, the loss scan and the reports it sends, and
// the held-bytes budget all receivers share. The stream itself (sender,
// thread and transport glue) and the control datagrams are in media.cpp.
#include "flowmesh/media.h"

#include <algorithm>
#include <atomic>
#include <cstdlib>
#include <cstring>
#include <deque>
#include <new>
#include <vector>

#include "core/bytes.h"
#include "core/log.h"
#include "core/queue.h"
#include "flowmesh/media_constants.h"
#include "flowmesh/packet_queue.h"
#include "flowmesh/replay_window.h"

// ---- receiver ----

namespace {

struct FrameSlot {
    FlowmeshReassembly list;  // key: frame number; expected: chunk count
    uint64_t first;           // sequence number of chunk 0
    uint64_t taken;           // slots taken before this one
    uint64_t asked_ns;        // last loss scan that asked for its chunks
};

struct ReportedFrame {
    uint16_t frame;  // 0: free
    uint32_t bytes;
    uint32_t times;
};

}  // namespace

struct FlowmeshMediaReceiver {
    FlowmeshMediaReceiverConfig config{};
    FlowmeshMediaWindow bounds{};
    uint32_t window = 0;
    bool adjusted = false;
    uint64_t last_adjust_ns = 0;
    std::vector<FrameSlot> slots;
    std::vector<uint32_t> busy;  // indices in the order the slots were taken
    // The busy slots by first number, ties in the order taken: kept in
    // order as slots come and go, so that delivery, drops and the loss scan
    // need no sort of every busy frame each time.
    std::vector<uint32_t> by_first;
    std::vector<uint32_t> scan_order;  // the loss scan's scratch
    // The busy slot of each frame number (kNoSlot: none); a number is never
    // held by two busy slots. A chunk finds its frame without a walk of
    // every frame in progress, which at a window of hundreds of frames cost
    // more than the chunk's copy.
    std::vector<uint16_t> slot_of_frame;
    std::vector<uint32_t> idle;
    uint64_t next_expected = 1;
    uint64_t taken = 0;  // slots taken so far
    uint16_t last_frame = 0;
    uint64_t last_frame_ns = 0;
    double arrival_interval_ns = 0;
    uint64_t next_scan_ns = 0;
    bool scan_waits = false;
    CoreQueue *loss = nullptr;
    ReportedFrame reported[4] = {};
    std::deque<FlowmeshMediaFrame> frames;
    std::vector<CoreIoVec> parts;  // a frame's chunks as offered to deliver_fn
    std::deque<FlowmeshPacketHeader> controls;
    FlowmeshMediaReceiverStats stats{};
    // Loss scan scratch: a pending single range waits for a partner.
    bool pending = false;
    uint64_t pending_first = 0;
    uint16_t pending_count = 0;
    uint32_t scan_ranges = 0;
    // Sequence numbers of the chunks of every frame that left its slot.
    FlowmeshReplayWindow replay;
    uint64_t held = 0;  // this receiver's part of the process's held bytes
};

// Every number the receiver has taken lies within the horizon of the one
// it expects next, so the window never calls a chunk it could use too old.
static_assert(FLOWMESH_REPLAY_SPAN >= FLOWMESH_MEDIA_HORIZON, "the replay window covers the horizon");

namespace {

using Receiver = FlowmeshMediaReceiver;

constexpr uint16_t kNoSlot = UINT16_MAX;
static_assert(kWindowCeiling < kNoSlot, "every slot index fits the table of frames");

// The held bytes of every receiver of the process, against one budget.
std::atomic<uint64_t> g_held{0};
std::atomic<uint64_t> g_held_budget{FLOWMESH_MEDIA_HELD_MAX};
std::atomic<uint64_t> g_over_budget{0};

// What storing a chunk of `length` bytes costs: its copy and its node.
uint64_t chunk_cost(uint64_t length) { return length + sizeof(FlowmeshReassemblyNode); }

// Takes `cost` bytes of the budget for the receiver, or refuses.
bool held_take(Receiver *r, uint64_t cost)
{
    const uint64_t budget = g_held_budget.load(std::memory_order_relaxed);
    uint64_t now = g_held.load(std::memory_order_relaxed);
    do {
        if (now > budget || cost > budget - now) return false;
    } while (!g_held.compare_exchange_weak(now, now + cost, std::memory_order_relaxed));
    r->held += cost;
    return true;
}

void held_give(Receiver *r, uint64_t cost)
{
    r->held -= cost;
    g_held.fetch_sub(cost, std::memory_order_relaxed);
}

uint64_t slot_cost(const FrameSlot &s) { return s.list.bytes + s.list.datagrams * sizeof(FlowmeshReassemblyNode); }

uint64_t slot_end(const FrameSlot &s) { return s.first + s.list.expected; }
bool slot_complete(const FrameSlot &s) { return s.list.datagrams == s.list.expected; }

void push_congestion(Receiver *r)
{
    FlowmeshPacketHeader h;
    flowmesh_media_congestion_encode(&h);
    r->controls.push_back(h);
    r->stats.congestion_sent += 1;
}

void send_frame_report(Receiver *r, uint16_t frame, uint64_t bytes)
{
    if (!r->config.frame_reports) return;
    ReportedFrame kept[4] = {};
    int n = 0;
    for (const ReportedFrame &e : r->reported)
        if (e.frame != 0 && e.times < kFrameReportTimes) kept[n++] = e;
    if (n < 4) kept[n++] = {frame, static_cast<uint32_t>(std::min<uint64_t>(bytes, UINT32_MAX)), 0};
    FlowmeshMediaFrameReport report = {};
    for (int i = 0; i < n; ++i) {
        report.frame[i] = kept[i].frame;
        report.bytes[i] = kept[i].bytes;
        kept[i].times += 1;
    }
    memcpy(r->reported, kept, sizeof(kept));
    FlowmeshPacketHeader h;
    flowmesh_media_frame_report_encode(&h, &report);
    r->controls.push_back(h);
}

// Frees a slot, handed out or not. Its chunks' numbers stay taken: the
// slot no longer holds them, and a frame handed out or dropped without
// moving the expected number (one ahead of the live stream, or an aged
// one) would otherwise be opened again by a copy or a replay of one.
void release_slot(Receiver *r, uint32_t index)
{
    const FlowmeshReassemblyNode *head = &r->slots[index].list.nodes;
    for (const FlowmeshReassemblyNode *n = head->next; n != head; n = n->next)
        flowmesh_replay_take(&r->replay, n->sequence);
    held_give(r, slot_cost(r->slots[index]));
    r->slot_of_frame[static_cast<uint16_t>(r->slots[index].list.key)] = kNoSlot;
    flowmesh_reassembly_clear(&r->slots[index].list);
    r->slots[index].first = 0;
    r->busy.erase(std::find(r->busy.begin(), r->busy.end(), index));
    r->by_first.erase(std::find(r->by_first.begin(), r->by_first.end(), index));
    r->idle.push_back(index);
}

void advance_past(Receiver *r, const FrameSlot &s)
{
    // Never backwards: a slot that lies behind the expected number (a
    // frame of another stream run, say) must not pull it back.
    r->next_expected = std::max(r->next_expected, slot_end(s));
}

// Joins a complete slot's chunks into a frame. false when memory is short.
bool hand_out(Receiver *r, const FrameSlot &s)
{
    const FlowmeshReassemblyNode *head = &s.list.nodes;
    const auto number = static_cast<uint16_t>(s.list.key);
    // Straight from the chunks to the consumer: a copy of its own first
    // cost the receiving thread more than any other step of a large frame
    // (fresh pages to fault in, chunks long out of the cache, and then the
    // consumer's copy of it all again).
    if (r->config.deliver_fn != nullptr && r->frames.empty()) {
        r->parts.clear();
        uint64_t length = 0;
        for (const FlowmeshReassemblyNode *n = head->next; n != head; n = n->next) {
            r->parts.push_back({n->length, n->payload});
            length += n->length;
        }
        if (r->config.deliver_fn(r->config.deliver_context, r->parts.data(), r->parts.size(), length, number) == 0) {
            r->stats.frames_delivered += 1;
            send_frame_report(r, number, length);
            return true;
        }
    }
    auto *data = static_cast<uint8_t *>(malloc(s.list.bytes > 0 ? s.list.bytes : 1));
    if (data == nullptr) return false;
    uint64_t at = 0;
    for (const FlowmeshReassemblyNode *n = head->next; n != head; n = n->next) {
        memcpy(data + at, n->payload, n->length);
        at += n->length;
    }
    r->frames.push_back({data, at, number});
    r->stats.frames_delivered += 1;
    send_frame_report(r, number, at);
    return true;
}

// Files a slot just taken after every busy slot that starts at or before
// it: the order a stable sort of the busy slots by first number gives.
void file_by_first(Receiver *r, uint32_t index)
{
    const uint64_t first = r->slots[index].first;
    const auto at = std::upper_bound(r->by_first.begin(), r->by_first.end(), first,
                                     [r](uint64_t value, uint32_t other) { return value < r->slots[other].first; });
    r->by_first.insert(at, index);
}

void deliver_ready(Receiver *r)
{
    // A slot released leaves the list, and the next one takes its place.
    size_t i = 0;
    while (i < r->by_first.size()) {
        const uint32_t index = r->by_first[i];
        FrameSlot &s = r->slots[index];
        if (slot_end(s) <= r->next_expected) {
            // Wholly behind the stream: it can never be delivered in order,
            // and left alone it would hold a slot for good.
            r->stats.frames_dropped += 1;
            release_slot(r, index);
            continue;
        }
        if (s.first > r->next_expected) break;
        if (!slot_complete(s)) {
            ++i;
            continue;
        }
        if (!hand_out(r, s)) r->stats.frames_dropped += 1;
        advance_past(r, s);
        release_slot(r, index);
    }
}

// Gives up a slot: a complete frame is still handed out, an incomplete one
// is counted (and reported, so the sender's estimates see it). The
// expected number moves past the frame only as far as the frames still
// held allow: a frame that starts behind another held one is ahead of the
// live stream and moves nothing, and no frame moves it past the start of
// the next held one. So a chunk claiming a huge count, or a stale frame far
// ahead, cannot carry the expected number beyond every real chunk.
// `advance` false leaves the expected number alone.
void drop_slot(Receiver *r, uint32_t index, bool advance, bool *incomplete)
{
    FrameSlot &s = r->slots[index];
    if (slot_complete(s) && hand_out(r, s)) {
        *incomplete = false;
    } else {
        r->stats.frames_dropped += 1;
        send_frame_report(r, static_cast<uint16_t>(s.list.key), s.list.bytes);
        *incomplete = true;
    }
    uint64_t limit = slot_end(s);
    bool behind_another = false;
    for (uint32_t other : r->busy) {
        if (other == index) continue;
        const uint64_t first = r->slots[other].first;
        if (first < s.first) behind_another = true;
        limit = std::min(limit, first);
    }
    if (advance && !behind_another) r->next_expected = std::max(r->next_expected, limit);
    release_slot(r, index);
}

// Makes room for `room` more frames within the window, oldest first. The
// number of incomplete frames dropped.
uint32_t drop_frames(Receiver *r, uint32_t room)
{
    const uint64_t busy = r->busy.size();
    if (busy + room <= r->window) return 0;
    // Only as many as the window asks: dropping every frame would also
    // drop the one the stream is filling right now.
    const uint64_t count = std::min<uint64_t>(busy, busy + room - r->window);
    uint32_t dropped = 0;
    for (uint64_t i = 0; i < count; ++i) {
        bool incomplete = false;
        drop_slot(r, r->by_first.front(), true, &incomplete);
        dropped += incomplete ? 1 : 0;
    }
    deliver_ready(r);
    return dropped;
}

// A slot that more than a window of newer frames has passed will not
// complete: it lost too much, or it is no frame of this run at all. The
// window's own drops only come when it is full, which a stream that
// delivers promptly never is. Such a slot held nothing back (the frames
// after it were delivered around it, or the window would have filled and
// dropped it first), so dropping it moves nothing: whatever its fields
// claim, it cannot throw the expected number ahead.
void drop_aged(Receiver *r)
{
    // The busy list is in the order taken, so the aged slots lead it.
    bool dropped = false;
    while (!r->busy.empty() && r->taken - r->slots[r->busy.front()].taken > r->window) {
        bool incomplete = false;
        drop_slot(r, r->busy.front(), false, &incomplete);
        dropped = true;
    }
    if (dropped) deliver_ready(r);
}

void adjust_window(Receiver *r, uint64_t now)
{
    if (r->arrival_interval_ns <= 0) return;
    if (r->adjusted && since(now, r->last_adjust_ns) < static_cast<int64_t>(kWindowAdjustNs)) return;
    r->adjusted = true;
    r->last_adjust_ns = now;
    const double fps = 1e9 / r->arrival_interval_ns;
    const double target = r->window * 0.8 + fps * 0.2;
    const uint32_t next = static_cast<uint32_t>(
        std::clamp(target, static_cast<double>(r->bounds.minimum), static_cast<double>(r->bounds.maximum)));
    const bool shrinks = next < r->window;
    r->window = next;
    if (shrinks && drop_frames(r, 0) > 0) push_congestion(r);
}

uint64_t distance(uint64_t a, uint64_t b) { return a > b ? a - b : b - a; }

enum SlotResult { SLOT_FOUND, SLOT_REFUSED, SLOT_BEHIND };

// The slot of frame `frame` whose chunks start at `first`, taking a free
// one when needed.
SlotResult frame_slot(Receiver *r, uint16_t frame, uint64_t first, uint64_t count, bool key, uint64_t sequence,
                      uint64_t now, FrameSlot **out)
{
    if (const uint16_t index = r->slot_of_frame[frame]; index != kNoSlot) {
        FrameSlot &s = r->slots[index];
        if (s.first == first && s.list.expected == count) {
            *out = &s;
            return SLOT_FOUND;
        }
        // Two frames under one number: after the numbers wrapped, or a
        // stale frame of an earlier run of the stream. The one nearer the
        // expected number is the live one; the other would never complete.
        if (distance(first, r->next_expected) >= distance(s.first, r->next_expected)) return SLOT_REFUSED;
        r->stats.frames_dropped += 1;
        release_slot(r, index);
    }
    // Frames held back behind one that cannot complete must not leave the
    // expected number further behind the live stream than the horizon:
    // past it every chunk is refused, no slot is taken again, and nothing
    // ever ages out. A window of hundreds of large frames spans that many
    // numbers well before it is full, so the oldest give way here too.
    bool made_room = false;
    while (!r->by_first.empty() && r->next_expected < first + count &&
           first + count - r->next_expected > FLOWMESH_MEDIA_HORIZON / 2) {
        bool incomplete = false;
        drop_slot(r, r->by_first.front(), true, &incomplete);
        made_room = true;
    }
    if (made_room) {
        deliver_ready(r);
        if (sequence < r->next_expected) return SLOT_BEHIND;
    }
    for (int attempt = 0; attempt < 2; ++attempt) {
        if (r->busy.size() < r->window && !r->idle.empty()) {
            const uint32_t index = r->idle.back();
            r->idle.pop_back();
            r->busy.push_back(index);
            FrameSlot &s = r->slots[index];
            flowmesh_reassembly_init(&s.list, key ? kReportLimitKey : kReportLimit);
            s.list.key = frame;
            r->slot_of_frame[frame] = static_cast<uint16_t>(index);
            s.list.expected = count;
            s.first = first;
            s.taken = r->taken++;
            s.asked_ns = now;
            file_by_first(r, index);
            if (r->last_frame != 0 && frame == flowmesh_media_next_frame(r->last_frame)) {
                const double gap = static_cast<double>(std::max<int64_t>(0, since(now, r->last_frame_ns)));
                r->arrival_interval_ns = r->arrival_interval_ns > 0 ? gap * 0.2 + r->arrival_interval_ns * 0.8 : gap;
            }
            r->last_frame = frame;
            r->last_frame_ns = now;
            *out = &s;
            return SLOT_FOUND;
        }
        if (attempt == 0) drop_frames(r, 1);
        if (sequence < r->next_expected) return SLOT_BEHIND;
    }
    return SLOT_REFUSED;
}

// ---- loss scan ----

void flush_pending(Receiver *r)
{
    if (!r->pending) return;
    FlowmeshMediaLossReport report = {{r->pending_first, 0}, {r->pending_count, 0}};
    FlowmeshPacketHeader h;
    flowmesh_media_loss_report_encode(&h, &report);
    r->controls.push_back(h);
    r->pending = false;
}

void add_range(Receiver *r, uint64_t first, uint16_t count)
{
    r->scan_ranges += 1;
    r->stats.loss_ranges += 1;
    if (!r->pending) {
        r->pending = true;
        r->pending_first = first;
        r->pending_count = count;
        return;
    }
    FlowmeshMediaLossReport report = {{r->pending_first, first}, {r->pending_count, count}};
    FlowmeshPacketHeader h;
    flowmesh_media_loss_report_encode(&h, &report);
    r->controls.push_back(h);
    r->pending = false;
}

// A run of `missing` numbers from `first`, in ranges of about a 32nd of
// the run, so that a long run still fits a few reports.
void add_run(Receiver *r, uint64_t first, uint64_t missing)
{
    const uint64_t h = std::min<uint64_t>(65535, std::max<uint64_t>(missing > 1 ? 2 : 1, missing / 32));
    while (missing > 0 && r->scan_ranges < FLOWMESH_MEDIA_RESEND_SLOTS) {
        const uint64_t n = std::min(h, missing);
        add_range(r, first, static_cast<uint16_t>(n));
        first += n;
        missing -= n;
    }
}

// A run of missing numbers less those of frames that already left their
// slots. A frame handed out ahead of the stream, or aged out, leaves its
// numbers between the expected one and the frames still held; asking for
// them again has the sender resend chunks this receiver only counts as
// replayed, and under loss those asks filled the sender's resend table
// with chunks nobody needed (a storm of resends, and the needed ones
// waited behind them).
void add_wanted_run(Receiver *r, uint64_t first, uint64_t missing)
{
    const uint64_t end = first + missing;
    uint64_t at = first;
    while (at < end && r->scan_ranges < FLOWMESH_MEDIA_RESEND_SLOTS) {
        const uint64_t from = flowmesh_replay_find(&r->replay, at, end, false);
        if (from == end) break;
        const uint64_t to = flowmesh_replay_find(&r->replay, from, end, true);
        add_run(r, from, to - from);
        at = to;
    }
}

// The frame the stream waits for, when it has used up its asks and the
// last answers had time to come: nothing more will arrive for it, so the
// frames behind it go on now rather than when the window fills up (a
// second and more of frames later, or never once the source pauses).
void give_up_hopeless(Receiver *r, uint64_t now)
{
    if (r->by_first.empty()) return;
    const uint32_t front = r->by_first.front();
    FrameSlot &s = r->slots[front];
    if (s.first > r->next_expected || slot_complete(s) || r->by_first.size() < 2) return;
    if (s.list.report_limit == 0 || s.list.reports < s.list.report_limit) return;
    if (since(now, s.asked_ns) < static_cast<int64_t>(kGiveUpNs)) return;
    bool incomplete = false;
    drop_slot(r, front, true, &incomplete);
    deliver_ready(r);
}

}  // namespace

FlowmeshMediaReceiver *flowmesh_media_receiver_create(const FlowmeshMediaReceiverConfig *config)
{
    auto *r = new (std::nothrow) FlowmeshMediaReceiver();
    if (r == nullptr) return nullptr;
    r->config = *config;
    r->bounds = flowmesh_media_window_bounds(config->frame_rate, config->peak_rate);
    r->window = r->bounds.minimum;
    flowmesh_replay_init(&r->replay);
    r->slots.resize(r->bounds.maximum);
    r->busy.reserve(r->bounds.maximum);
    r->by_first.reserve(r->bounds.maximum);
    r->scan_order.reserve(r->bounds.maximum);
    r->slot_of_frame.assign(UINT16_MAX + 1, kNoSlot);
    for (uint32_t i = 0; i < r->bounds.maximum; ++i) {
        flowmesh_reassembly_init(&r->slots[i].list, kReportLimit);
        r->idle.push_back(r->bounds.maximum - 1 - i);
    }
    CoreQueueConfig qc = {};
    qc.batch = 1;
    r->loss = core_queue_create(&qc);
    if (r->loss == nullptr) {
        delete r;
        return nullptr;
    }
    return r;
}

void flowmesh_media_receiver_destroy(FlowmeshMediaReceiver **receiver)
{
    if (receiver == nullptr || *receiver == nullptr) return;
    Receiver *r = *receiver;
    *receiver = nullptr;
    for (FrameSlot &s : r->slots) {
        held_give(r, slot_cost(s));
        flowmesh_reassembly_clear(&s.list);
    }
    for (FlowmeshMediaFrame &f : r->frames) flowmesh_media_frame_free(&f);
    core_queue_destroy(&r->loss);
    delete r;
}

CoreResult flowmesh_media_receiver_on_chunk(FlowmeshMediaReceiver *receiver, const FlowmeshPacketHeader *header,
                                            const uint8_t *payload, uint64_t length, uint64_t now)
{
    Receiver *r = receiver;
    const uint64_t index = core_load_be32(header->specific);
    const uint64_t count = core_load_be32(header->specific + 4);
    const uint16_t frame = core_load_be16(header->specific + 8);
    const uint64_t sequence = header->sequence;
    const bool key = (header->flags & FLOWMESH_MEDIA_KEY_FRAME) != 0;
    // Fields no sender makes. Each of them would otherwise poison the
    // frame's slot or the expected number: a count of 0 never completes, an
    // index past the count or a sequence number at or below the index gives
    // a first number that is 0 or wrapped.
    if (frame == 0 || count == 0 || count > FLOWMESH_MEDIA_CHUNKS_MAX || index >= count || sequence <= index ||
        length == 0 || length > FLOWMESH_PAYLOAD_MAX || payload == nullptr) {
        r->stats.refused += 1;
        return CORE_ERR_REFUSED;
    }
    const uint64_t first = sequence - index;
    if (first > UINT64_MAX - count) {
        r->stats.refused += 1;
        return CORE_ERR_REFUSED;
    }
    if (sequence < r->next_expected) {
        r->stats.stale += 1;
        return CORE_OK;
    }
    // At or above the expected number, a chunk whose frame has left its
    // slot: it must not start the frame over, nor move the window, the loss
    // scan or the reports.
    switch (flowmesh_replay_check(&r->replay, sequence)) {
    case FLOWMESH_REPLAY_NEW:
        break;
    case FLOWMESH_REPLAY_TAKEN:
        r->stats.replayed += 1;
        return CORE_OK;
    case FLOWMESH_REPLAY_TOO_OLD:
        // Not at or above the expected number (see the static_assert);
        // whatever it is, nothing can be done with it.
        r->stats.stale += 1;
        return CORE_OK;
    }
    // A frame far ahead of the stream is no frame of its live run; taking
    // it would let the window's drops throw the expected number past every
    // real chunk.
    if (first + count - r->next_expected > FLOWMESH_MEDIA_HORIZON) {
        r->stats.refused += 1;
        return CORE_ERR_REFUSED;
    }

    adjust_window(r, now);
    if (sequence < r->next_expected) {
        r->stats.stale += 1;
        return CORE_OK;
    }
    FrameSlot *slot = nullptr;
    switch (frame_slot(r, frame, first, count, key, sequence, now, &slot)) {
    case SLOT_FOUND:
        break;
    case SLOT_BEHIND:
        r->stats.stale += 1;
        return CORE_OK;
    case SLOT_REFUSED:
        r->stats.refused += 1;
        return CORE_ERR_REFUSED;
    }

    // A copy of a chunk held costs nothing. Past the budget a new chunk is
    // not stored; its frame waits for a resend or gives way as any frame
    // that lost a chunk does.
    const bool duplicate = flowmesh_reassembly_holds(&slot->list, sequence);
    if (!duplicate && !held_take(r, chunk_cost(length))) {
        r->stats.over_budget += 1;
        g_over_budget.fetch_add(1, std::memory_order_relaxed);
        static CoreLogLimit limit;
        core_log_limited(&limit, CORE_LOG_WARN, kModule,
                         "a chunk was dropped: media receivers hold %llu bytes, the most they may",
                         static_cast<unsigned long long>(g_held.load(std::memory_order_relaxed)));
        return CORE_OK;
    }
    if (duplicate) {
        r->stats.duplicates += 1;
    } else if (flowmesh_reassembly_insert(&slot->list, payload, length, sequence, index) != 0) {
        held_give(r, chunk_cost(length));
        bool incomplete = false;
        drop_slot(r, static_cast<uint32_t>(slot - r->slots.data()), true, &incomplete);
        deliver_ready(r);
        return CORE_OK;
    } else {
        r->stats.chunks_stored += 1;
    }
    deliver_ready(r);
    drop_aged(r);
    return CORE_OK;
}

void flowmesh_media_receiver_scan(FlowmeshMediaReceiver *receiver, uint64_t now)
{
    Receiver *r = receiver;
    if (r->scan_waits && since(now, r->next_scan_ns) < 0) return;
    r->scan_ranges = 0;
    r->pending = false;

    // The oldest quarter of the window by the order taken, walked by first
    // number: the busy list is in the order taken, so those are the slots
    // taken no later than its entry at the quarter's end.
    const size_t take = std::min<size_t>(r->busy.size(), std::max<uint32_t>(1, r->window / 4));
    std::vector<uint32_t> &order = r->scan_order;
    order.clear();
    if (take > 0) {
        const uint64_t last_taken = r->slots[r->busy[take - 1]].taken;
        for (uint32_t index : r->by_first) {
            if (r->slots[index].taken > last_taken) continue;
            order.push_back(index);
            if (order.size() == take) break;
        }
    }
    uint64_t c = r->next_expected;
    uint64_t previous_limit = 0;
    for (size_t i = 0; i < order.size() && r->scan_ranges < FLOWMESH_MEDIA_RESEND_SLOTS; ++i) {
        FrameSlot &s = r->slots[order[i]];
        // Key frames may be asked for more often; a range of theirs goes
        // out in a report of its own rather than wait for a partner.
        if (i > 0 && s.list.report_limit != previous_limit) flush_pending(r);
        previous_limit = s.list.report_limit;
        if (s.first > c) add_wanted_run(r, c, s.first - c);
        const bool arriving = i + 1 == order.size();
        const uint64_t reports = s.list.reports;
        if (flowmesh_reassembly_find_gaps(&s.list, r->loss, !arriving) > 0) s.asked_ns = now;
        // The frame still arriving is not charged for being asked about:
        // its report limit is for repairs once its extent is known, and
        // spending it while chunks are still coming left too few asks for
        // the chunks lost late in a large frame.
        if (arriving) s.list.reports = reports;
        while (CoreQueueRecord *record = core_queue_pop(r->loss)) {
            const CoreQueueEntry entry = core_queue_record_entry(record);
            uint64_t first = 0, missing = 0;
            flowmesh_loss_range(&entry, &first, &missing);
            core_queue_record_free(r->loss, &record);
            add_wanted_run(r, first, missing);
        }
        c = std::max(c, slot_end(s));
    }
    flush_pending(r);
    give_up_hopeless(r, now);
    // A scan that hit the resend table's size saw more loss than the sender
    // can repair in one go.
    if (r->scan_ranges >= FLOWMESH_MEDIA_RESEND_SLOTS) push_congestion(r);
    if (r->scan_ranges > 0) {
        double pause = static_cast<double>(kScanPauseMaxNs);
        if (r->arrival_interval_ns > 0) pause = std::min(pause, r->arrival_interval_ns);
        r->next_scan_ns = now + static_cast<uint64_t>(pause);
        r->scan_waits = true;
    } else {
        r->scan_waits = false;
    }
}

int flowmesh_media_receiver_take_frame(FlowmeshMediaReceiver *receiver, FlowmeshMediaFrame *frame)
{
    if (receiver->frames.empty()) return 0;
    *frame = receiver->frames.front();
    receiver->frames.pop_front();
    return 1;
}

int flowmesh_media_receiver_take_control(FlowmeshMediaReceiver *receiver, FlowmeshPacketHeader *header)
{
    if (receiver->controls.empty()) return 0;
    *header = receiver->controls.front();
    receiver->controls.pop_front();
    return 1;
}

FlowmeshMediaReceiverStats flowmesh_media_receiver_stats(const FlowmeshMediaReceiver *receiver)
{
    FlowmeshMediaReceiverStats s = receiver->stats;
    s.next_expected = receiver->next_expected;
    s.window = receiver->window;
    s.busy = static_cast<uint32_t>(receiver->busy.size());
    return s;
}

void flowmesh_media_frame_free(FlowmeshMediaFrame *frame)
{
    free(frame->data);
    *frame = {};
}

uint64_t flowmesh_media_held_bytes(void) { return g_held.load(std::memory_order_relaxed); }

uint64_t flowmesh_media_over_budget_count(void) { return g_over_budget.load(std::memory_order_relaxed); }

uint64_t flowmesh_media_test_set_held_budget(uint64_t bytes)
{
    return g_held_budget.exchange(bytes != 0 ? bytes : FLOWMESH_MEDIA_HELD_MAX);
}
