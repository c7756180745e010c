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
// Integers are big-endian; the controls go in batches of up to 16. Besides
// surviving, the stream must take every batch (a bad control is dropped
// and counted, not fatal).
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <vector>

#include <sched.h>

#include "core/crypto.h"
#include "core/executor.h"
#include "core/handle.h"
#include "core/pool.h"
#include "core/sync.h"
#include "core/system.h"
#include "flowmesh/datagram.h"
#include "flowmesh/media.h"
#include "flowmesh/names.h"
#include "flowmesh/transport.h"

namespace {

void require(bool ok)
{
    if (!ok) abort();
}

constexpr uint16_t kSender = 500;
constexpr uint16_t kReceiver = 501;
constexpr size_t kBatch = 16;

struct World {
    CoreAesKey *header;
    FlowmeshTransportParams params;
};

int on_send(uint16_t, const CoreQueueEntry *, uint64_t, void *) { return 0; }

int on_event(uint16_t, uint32_t, const CoreName *, const CoreName *, const void *, uint64_t, void *) { return 0; }

const World &world()
{
    static const World w = [] {
        require(core_system_start(0) == CORE_OK);
        CorePoolConfig config = {};
        config.size = 0x4000000;
        config.granule = 128;
        config.flags = CORE_POOL_ARENA;
        CoreName name;
        core_name_format(&name, "%s", FLOWMESH_STREAM_POOL);
        require(core_pool_register(&name, core_pool_create(&config)) == CORE_OK);
        core_name_format(&name, "%s", FLOWMESH_STREAM_EXECUTOR);
        require(core_executor_create(&name) == 0);
        require(flowmesh_media_register() == CORE_OK);

        World out = {};
        FlowmeshTransportParams &p = out.params;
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
        out.header = core_aes_create(p.header_key.key, 16);
        return out;
    }();
    return w;
}

// As the reliable target: the stream's free runs on the handle table's
// executor, and its allocations must be gone before the input ends.
void await_frees(CoreHandleTable *table)
{
    for (int after = 0; after < 64;) {
        bool pending;
        {
            CoreLockGuard guard(&table->lock);
            pending = table->pending_frees != 0;
        }
        if (!pending) ++after;
        for (int i = 0; i < 64; ++i) __builtin_ia32_pause();
    }
}

struct Reader {
    const uint8_t *data;
    size_t size;
    size_t at = 0;
    bool more() const { return at < size; }
    uint32_t take(int bytes)
    {
        uint32_t v = 0;
        for (int i = 0; i < bytes; ++i) v = v << 8 | (at < size ? data[at++] : 0);
        return v;
    }
};

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size)
{
    const World &w = world();
    if (size == 0) return 0;
    Reader in{data, size};
    const uint32_t options = in.take(1);
    FlowmeshTransportParams params = w.params;
    params.options = ((options & 1) ? FLOWMESH_MEDIA_OPTION_RATE_CONTROL : 0u) |
                     ((options & 2) ? FLOWMESH_MEDIA_OPTION_BITRATE_MODE : 0u);
    const uint64_t handle = flowmesh_transport_create(&params);
    require(handle != 0);
    std::vector<uint8_t> frame(3000);
    for (uint32_t i = 0; i < ((options >> 2) & 7); ++i) {
        memset(frame.data(), static_cast<int>(i), frame.size());
        uint64_t length = frame.size();
        flowmesh_transport_send(handle, FLOWMESH_STREAM_MEDIA, i == 0 ? 1 : 0, frame.data(), &length);
    }

    std::vector<std::vector<uint8_t>> records;
    while (in.more()) {
        FlowmeshPacketHeader h = {};
        switch (in.take(1) % 4) {
        case 0: {
            FlowmeshMediaLossReport loss = {};
            for (int r = 0; r < 2; ++r) {
                loss.first[r] = in.take(4);
                loss.count[r] = static_cast<uint16_t>(in.take(2));
            }
            flowmesh_media_loss_report_encode(&h, &loss);
            break;
        }
        case 1: flowmesh_media_congestion_encode(&h); break;
        case 2: {
            FlowmeshMediaFrameReport report = {};
            for (int f = 0; f < 4; ++f) {
                report.frame[f] = static_cast<uint16_t>(in.take(2));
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
        if (flowmesh_media_seal_control(w.header, &h, kReceiver, kSender, record.data() + FLOWMESH_RECORD_HEAD) !=
            CORE_OK)
            continue;
        records.push_back(std::move(record));
    }
    for (size_t first = 0; first < records.size(); first += kBatch) {
        std::vector<CoreQueueEntry> batch;
        for (size_t i = first; i < records.size() && i < first + kBatch; ++i)
            batch.push_back({{}, kSender, kReceiver, records[i].size(), records[i].data()});
        require(flowmesh_transport_receive(handle, FLOWMESH_STREAM_MEDIA, batch.data(), batch.size()) == CORE_OK);
    }
    FlowmeshMediaStats stats;
    require(flowmesh_media_stats(handle, &stats) == CORE_OK);
    require(stats.controls_received + stats.datagrams_refused <= records.size());
    CoreHandleTable *table = core_handle_tables[CORE_HANDLES_NETWORK];
    core_handle_release(table, handle);
    await_frees(table);
    return 0;
}
