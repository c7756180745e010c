// The media-rate stream's sender against whatever controls its receiver
// (or anyone holding the stream keys) sends back: loss reports that ask for
// resends, congestion signals and frame reports that steer the rate.
//
// Input: one option byte (bit 0 rate control, bit 1 bitrate mode, bits 2-4
// the number of frames sent first, so that the resend table has chunks to
// find), then steps of one kind byte and its fields:
//   0 mod 4: a loss report, two ranges of u32 first and u16 count;
//   1 mod 4: a congestion signal;
//   2 mod 4: a frame report, four u16 frames and u32 byte counts;
//   3 mod 4: 32 raw header bytes, sealed as they are, so the sender's
//            reading of every control field meets what no receiver makes.
// Integers are big-endian; the controls go in batches of up to 16. Sequence
// and frame numbers count from the chunk and frame the sender sends next
// when the input starts (1; 0 names none), so that an input means the same
// whatever ran before it.
// Besides surviving, the stream must take every batch (a bad control is
// dropped and counted, not fatal).
//
// A stream starts a thread, which spends tens of milliseconds measuring its
// sleeps, so one stream of each option pair lives for the fuzzer's whole
// life. Between inputs its thread is held in the send function, in the only
// chunk of a small marker frame: the controls of an input meet a sender that
// does nothing meanwhile, and after them the thread is let go as far as the
// next marker, so that the resends they asked for are served within the
// input that asked. What a stream keeps for resends stays across inputs,
// so nearly every input ends with more allocations than frees, which the
// fuzzer takes for a possible leak: it would stop every thread and scan the
// heap after each new input. Its check is off by default here; the
// sanitizer's leak check at exit still runs.
//
// Does not replay: each stream's thread and what it keeps for resends live
// for the fuzzer's whole life, and how far that thread runs within an input
// is the scheduler's choice.
#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <mutex>
#include <vector>

#include "core/bytes.h"
#include "core/crypto.h"
#include "core/system.h"
#include "flowmesh/datagram.h"
#include "flowmesh/media.h"
#include "flowmesh/transport.h"
#include "fuzz_flags.h"
#include "fuzz_reader.h"

namespace {

void require(bool ok)
{
    if (!ok) abort();
}

constexpr uint16_t kSender = 500;
constexpr uint16_t kReceiver = 501;
constexpr size_t kBatch = 16;
// A marker frame carries its number: one chunk at any chunk size, and no
// input frame has this length.
constexpr uint64_t kMarkerLength = sizeof(uint64_t);
// Rate control drops the queued frames when everything it sent went again,
// a marker among them; one that has not come after this long is replaced.
constexpr auto kMarkerPatience = std::chrono::milliseconds(20);

struct Stream {
    uint64_t handle = 0;
    std::mutex lock;
    std::condition_variable changed;
    uint64_t next_marker = 1;
    uint64_t held = 0;     // the marker the sender thread is held in; 0: none
    uint64_t let_go = 0;   // markers up to this one pass
    uint64_t next_sequence = 1;  // of the sender's next chunk
    uint16_t next_frame = 1;
};

// The keys the stream's datagrams are opened with in the send function;
// set before any stream exists.
CoreAesKey *g_header = nullptr;
CoreAesKey *g_payload = nullptr;

// Called by the sender thread for what it sends, and by the receive path
// (on the fuzzer's thread) for the controls its receiver sends.
int on_send(uint16_t, const CoreQueueEntry *records, uint64_t count, void *context)
{
    Stream *stream;
    memcpy(&stream, context, sizeof(stream));
    const FlowmeshOpenRules rules = {kReceiver, kSender, 0, 0};
    constexpr uint16_t kNotFirst = FLOWMESH_MEDIA_REDUNDANT | FLOWMESH_MEDIA_RETRANSMISSION |
                                   FLOWMESH_MEDIA_LOSS_REPORT | FLOWMESH_MEDIA_CONGESTION |
                                   FLOWMESH_MEDIA_FRAME_REPORT;
    for (uint64_t i = 0; i < count; ++i) {
        FlowmeshPacketHeader h;
        uint8_t payload[FLOWMESH_PAYLOAD_MAX];
        uint64_t length = 0;
        require(flowmesh_datagram_open(g_header, g_payload, &rules, static_cast<const uint8_t *>(records[i].data),
                                       records[i].length, &h, payload, &length) == CORE_OK);
        if (h.flags & kNotFirst) continue;
        const uint32_t index = core_load_be32(h.specific);
        const uint32_t chunks = core_load_be32(h.specific + 4);
        std::unique_lock<std::mutex> guard(stream->lock);
        stream->next_sequence = h.sequence + 1;
        if (index + 1 == chunks) stream->next_frame = flowmesh_media_next_frame(core_load_be16(h.specific + 8));
        uint64_t marker = 0;
        if (length != kMarkerLength || chunks != 1) continue;
        memcpy(&marker, payload, sizeof(marker));
        if (marker <= stream->let_go) continue;
        stream->held = marker;
        stream->changed.notify_all();
        stream->changed.wait(guard, [&] { return stream->let_go >= marker; });
        stream->held = 0;
    }
    return 0;
}

int on_event(uint16_t, uint32_t, const CoreName *, const CoreName *, const void *, uint64_t, void *) { return 0; }

uint64_t post_marker(Stream &s)
{
    uint64_t marker;
    {
        std::lock_guard<std::mutex> guard(s.lock);
        marker = s.next_marker++;
    }
    uint8_t bytes[kMarkerLength];
    memcpy(bytes, &marker, sizeof(marker));
    uint64_t length = sizeof(bytes);
    require(flowmesh_transport_send(s.handle, FLOWMESH_STREAM_MEDIA, 0, bytes, &length) == CORE_OK);
    return marker;
}

// Lets the sender thread go from the marker it is held in and waits until
// it is held in a new one: what was queued before went out, and the
// resends asked for before were served.
void run_sender(Stream &s)
{
    uint64_t marker = post_marker(s);
    std::unique_lock<std::mutex> guard(s.lock);
    s.let_go = marker - 1;
    s.changed.notify_all();
    while (!s.changed.wait_for(guard, kMarkerPatience, [&] { return s.held == marker; })) {
        // Gone, or only late: then it passes.
        s.let_go = marker;
        s.changed.notify_all();
        guard.unlock();
        marker = post_marker(s);
        guard.lock();
    }
}

// The streams by option bits 0 and 1. Never freed: their threads wait on
// their locks when the process ends.
Stream *streams()
{
    static Stream *made = [] {
        require(core_system_start(0) == CORE_OK);
        require(flowmesh_media_register() == CORE_OK);

        FlowmeshTransportParams p = {};
        p.kind = FLOWMESH_STREAM_MEDIA;
        p.local_id = kSender;
        p.peer_id = kReceiver;
        p.send_buffer = p.receive_buffer = 65536;
        p.handshake_ms = 250;
        p.min_rto_ms = 1000;
        p.max_rto_ms = 10000;
        p.local_flags = p.peer_flags = FLOWMESH_FLAG_SET_MEDIA;
        p.min_bitrate = 100000;
        p.max_bitrate = 4000000;
        p.send_fn = on_send;
        p.event_fn = on_event;
        p.header_key.kind = 1;
        p.header_key.length = 16;
        p.payload_key.kind = 1;
        p.payload_key.length = 16;
        for (int i = 0; i < 16; ++i) {
            p.header_key.key[i] = static_cast<uint8_t>(0x40 + i);
            p.payload_key.key[i] = static_cast<uint8_t>(0xC0 ^ i);
        }
        g_header = core_aes_create(p.header_key.key, 16);
        g_payload = core_aes_create(p.payload_key.key, 16);
        require(g_header != nullptr && g_payload != nullptr);

        auto *out = new Stream[4];
        for (uint32_t options = 0; options < 4; ++options) {
            Stream &s = out[options];
            Stream *address = &s;
            memcpy(p.send_context, &address, sizeof(address));
            p.options = ((options & 1) ? FLOWMESH_MEDIA_OPTION_RATE_CONTROL : 0u) |
                        ((options & 2) ? FLOWMESH_MEDIA_OPTION_BITRATE_MODE : 0u);
            s.handle = flowmesh_transport_create(&p);
            require(s.handle != 0);
            run_sender(s);
        }
        return out;
    }();
    return made;
}

using fuzz_input::Reader;

// Frame number `n` of the input (1: its first), on the sender's count,
// which skips 0.
uint16_t frame_of(uint16_t first, uint32_t n)
{
    if (n == 0) return 0;
    return static_cast<uint16_t>((first - 1u + n - 1u) % 0xFFFFu + 1u);
}

}  // namespace

extern "C" int LLVMFuzzerInitialize(int *argc, char ***argv)
{
    static char no_leak_check[] = "-detect_leaks=0";
    fuzz_flags::prepend(argc, argv, no_leak_check);
    return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size)
{
    Stream *all = streams();
    if (size == 0) return 0;
    Reader in{data, size};
    const uint32_t options = in.take(1);
    Stream &s = all[options & 3];
    uint64_t first_sequence;
    uint16_t first_frame;
    {
        std::lock_guard<std::mutex> guard(s.lock);
        first_sequence = s.next_sequence;
        first_frame = s.next_frame;
    }
    const uint32_t frames = (options >> 2) & 7;
    std::vector<uint8_t> frame(3000);
    for (uint32_t i = 0; i < frames; ++i) {
        memset(frame.data(), static_cast<int>(i), frame.size());
        uint64_t length = frame.size();
        flowmesh_transport_send(s.handle, FLOWMESH_STREAM_MEDIA, i == 0 ? 1 : 0, frame.data(), &length);
    }
    if (frames > 0) run_sender(s);

    std::vector<std::vector<uint8_t>> records;
    while (in.more()) {
        FlowmeshPacketHeader h = {};
        switch (in.take(1) % 4) {
        case 0: {
            FlowmeshMediaLossReport loss = {};
            for (int r = 0; r < 2; ++r) {
                const uint32_t first = in.take(4);
                loss.first[r] = first == 0 ? 0 : first_sequence + first - 1;
                loss.count[r] = static_cast<uint16_t>(in.take(2));
            }
            flowmesh_media_loss_report_encode(&h, &loss);
            break;
        }
        case 1: flowmesh_media_congestion_encode(&h); break;
        case 2: {
            FlowmeshMediaFrameReport report = {};
            for (int f = 0; f < 4; ++f) {
                report.frame[f] = frame_of(first_frame, in.take(2));
                report.bytes[f] = in.take(4);
            }
            flowmesh_media_frame_report_encode(&h, &report);
            break;
        }
        default: {
            uint8_t raw[FLOWMESH_HEADER_SIZE];
            for (uint8_t &b : raw) b = static_cast<uint8_t>(in.take(1));
            flowmesh_header_decode(&h, raw);
            break;
        }
        }
        std::vector<uint8_t> record(FLOWMESH_RECORD_HEAD + FLOWMESH_HEADER_SIZE);
        if (flowmesh_media_seal_control(g_header, &h, kReceiver, kSender, record.data() + FLOWMESH_RECORD_HEAD) !=
            CORE_OK)
            continue;
        records.push_back(std::move(record));
    }
    FlowmeshMediaStats before;
    require(flowmesh_media_stats(s.handle, &before) == CORE_OK);
    for (size_t first = 0; first < records.size(); first += kBatch) {
        std::vector<CoreQueueEntry> batch;
        for (size_t i = first; i < records.size() && i < first + kBatch; ++i)
            batch.push_back({{}, kSender, kReceiver, records[i].size(), records[i].data()});
        require(flowmesh_transport_receive(s.handle, FLOWMESH_STREAM_MEDIA, batch.data(), batch.size()) == CORE_OK);
    }
    FlowmeshMediaStats after;
    require(flowmesh_media_stats(s.handle, &after) == CORE_OK);
    require((after.controls_received - before.controls_received) +
                (after.datagrams_refused - before.datagrams_refused) <=
            records.size());
    if (!records.empty()) run_sender(s);
    return 0;
}
