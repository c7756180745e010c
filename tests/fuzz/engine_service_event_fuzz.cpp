// The engine session's handler of what the receive, send and presence
// services report on the event topic (engine_on_service_event): statistics,
// streams opened and closed, a receiver's bitrate wishes and peers that
// appear. Each report stands for something a peer did (a stream it opened
// or closed, the rate it asked for), so its names, values and length are
// the peer's to choose.
//
// A running node with codec lists (software Opus, VP8 and H.264 both ways)
// and an engine session (provider and display with test devices, binder
// table; engine_session_fixture.h) live for the fuzzer's whole life, and a
// stand-in node service answers what the handler asks of the services. The
// harness hands each report to the handler itself, as the topic's consumer
// would. Every input starts on a closed binder table and ends by waiting
// for the teardown it scheduled and taking down what its streams started.
// Input: steps of one code byte and its fields:
//   0 mod 3: the binder table: a byte picks the kind (p2p, p2m), one the
//            channel, one the session, one how far the channel goes (open
//            only, connecting, bound, closing, released);
//   1 mod 3: a report: a byte picks the code (the eight the handler reads,
//            or another), one the channel, one the peer, one the session,
//            one the slot, one the stream, four (big-endian) the u32 value,
//            eight the bits, four the step; a byte's value, when not 0,
//            cuts the record to that many bytes times three;
//   2 mod 3: a report with no data, no message, no session or a session
//            without a binder table: a byte picks which.
// A teardown that a step scheduled runs before the next step. Besides
// surviving, every record cut short must be counted as refused.
//
// The seeds are written by the target itself: run it with
// ENGINE_SERVICE_EVENT_FUZZ_SEEDS=<folder> to write them there.
//
// Does not replay: its inputs are handled on the engine's executors, whose
// workers, timers and task trees take paths the scheduler picks; two runs
// over the same seeds differ there.
#include <cstdint>
#include <cstdio>
#include <cstring>
#include <string>
#include <vector>

#include "core/queue.h"
#include "engine/binder.h"
#include "engine/codes.h"
#include "engine/config.h"
#include "engine/events.h"
#include "engine/receive.h"
#include "engine/records.h"
#include "engine/send.h"
#include "engine/session.h"
#include "engine_session_fixture.h"
#include "fuzz_reader.h"

namespace {

using engine_session_fixture::await_teardown;
using engine_session_fixture::require;

const char *const kChannels[4] = {"p2p.bnd.00000000.chnl", "p2m.bnd.00000000.chnl", "p2m.bnd.00000001.chnl",
                                  "other.chnl"};
const char *const kPeers[2] = {"node.fuzz.peer", "node.fuzz.other"};
const char *const kSessions[2] = {"session.fuzz.peer", "session.fuzz.other"};
const char *const kSequence = "bnd.seq.0000000000000001";
const char *const kSlots[4] = {ENGINE_PROFILE_SLOT_AUDIO, ENGINE_PROFILE_SLOT_VIDEO, ENGINE_PROFILE_SLOT_COMBINED, ""};
const char *const kStreams[4] = {"stream.00000000", "stream.40000000", "split.stream.40000000", "other.stream"};
const uint32_t kCodes[9] = {ENGINE_EVT_RECEIVE_STATS,         ENGINE_EVT_SEND_STATS,
                            ENGINE_EVT_RECEIVE_STREAM_OPENED, ENGINE_EVT_SEND_STREAM_OPENED,
                            ENGINE_EVT_RECEIVE_STREAM_CLOSED, ENGINE_EVT_SEND_STREAM_CLOSED,
                            ENGINE_EVT_SEND_FEEDBACK,         ENGINE_EVT_PEER_CHANGED,
                            ENGINE_EVT_PEER_READY};

// ---- the fixed set-up ----

// The binding and send services as the handler's teardowns reach them:
// whatever they are asked is taken.
CoreResult stand_in_node_service(uint32_t, const void *, uint64_t, void *, uint64_t *, void **) { return CORE_OK; }

// The session streams and views either way: a report can be of either
// end of a binding. The handler only reads the capability's tables, so the
// capability is kept from one input to the next.
const engine_session_fixture::Setup kSetup = {stand_in_node_service, ENGINE_ROLE_REQUESTER | ENGINE_ROLE_ANSWERER,
                                              engine_session_fixture::Capability::kept};

// ---- the input ----

using fuzz_input::Reader;

EngineMediaDesc desc_of(uint32_t channel, uint32_t peer, uint32_t session)
{
    EngineMediaDesc desc;
    const CoreName c = core_name_of(kChannels[channel % 4]), n = core_name_of(kPeers[peer % 2]),
                   s = core_name_of(kSessions[session % 2]), b = core_name_of(kSequence);
    engine_media_desc_make(&desc, &c, &n, &s, &b);
    return desc;
}

void table_step(EngineSession *session, Reader &in)
{
    const int32_t kind = in.take(1) % 2 == 0 ? ENGINE_BINDER_P2P : ENGINE_BINDER_P2M;
    const uint32_t channel = in.take(1), net = in.take(1), reach = in.take(1) % 5;
    const EngineMediaDesc desc = desc_of(channel, 0, net);
    EngineBinderTable *table = session->binderTable;
    // Refusals are part of the game: a p2p table open for one channel
    // refuses another, a p2m one a channel past its count.
    engine_binder_open(table, kind, ENGINE_ROLE_ANSWERER, &desc, nullptr, nullptr);
    if (reach >= 1) engine_binder_begin(table, &desc);
    if (reach >= 2) engine_binder_set_bound(table, "fuzz source", &desc);
    if (reach == 3) engine_binder_set_closing(table, &desc);
    if (reach == 4) engine_binder_release(table, &desc);
}

// A report's record, every field filled from the input whatever the code
// reads of it.
struct Report {
    uint32_t code;
    std::vector<uint8_t> bytes;
};

template <typename Record>
std::vector<uint8_t> bytes_of(const Record &record)
{
    const auto *p = reinterpret_cast<const uint8_t *>(&record);
    return std::vector<uint8_t>(p, p + sizeof(Record));
}

Report report(Reader &in)
{
    const uint32_t code = kCodes[in.take(1) % 9];
    const uint32_t channel = in.take(1), peer = in.take(1), net = in.take(1);
    const CoreName slot = core_name_of(kSlots[in.take(1) % 4]);
    const CoreName stream = core_name_of(kStreams[in.take(1) % 4]);
    const uint32_t value = in.take(4);
    const uint64_t bits = in.take64(8);
    const int32_t step = static_cast<int32_t>(in.take(4));
    const EngineMediaDesc desc = desc_of(channel, peer, net);
    switch (code) {
    case ENGINE_EVT_RECEIVE_STATS: {
        EngineReceiveStatsEvent e;
        memset(&e, 0, sizeof e);
        e.channel = desc.channel, e.session = desc.session, e.stream = stream, e.bits = bits;
        return {code, bytes_of(e)};
    }
    case ENGINE_EVT_SEND_STATS:
    case ENGINE_EVT_SEND_FEEDBACK: {
        EngineSendStatsEvent e;
        memset(&e, 0, sizeof e);
        e.channel = desc.channel, e.session = desc.session, e.stream = stream, e.bits = bits, e.step = step;
        return {code, bytes_of(e)};
    }
    case ENGINE_EVT_RECEIVE_STREAM_OPENED:
    case ENGINE_EVT_RECEIVE_STREAM_CLOSED: {
        EngineReceiveStreamEvent e;
        memset(&e, 0, sizeof e);
        e.channel = desc.channel, e.peerNode = desc.peerNode, e.session = desc.session, e.stream = stream;
        e.value = value;
        return {code, bytes_of(e)};
    }
    case ENGINE_EVT_SEND_STREAM_OPENED:
    case ENGINE_EVT_SEND_STREAM_CLOSED: {
        EngineSendStreamEvent e;
        memset(&e, 0, sizeof e);
        e.channel = desc.channel, e.peerNode = desc.peerNode, e.session = desc.session, e.slot = slot;
        e.stream = stream, e.value = value;
        return {code, bytes_of(e)};
    }
    default: {
        EnginePeerRecord r;
        memset(&r, 0, sizeof r);
        r.nodeId = desc.peerNode, r.sessionName = desc.session, r.peerName = core_name_of("peer.fuzz");
        r.address = value, r.port = static_cast<uint16_t>(bits), r.mode = 1 + (value & 1);
        return {code, bytes_of(r)};
    }
    }
}

CoreResult deliver(EngineSession *session, uint32_t code, const void *data, uint64_t length)
{
    CoreQueueEntry entry;
    memset(&entry, 0, sizeof entry);
    entry.type = code;
    entry.length = length;
    entry.data = const_cast<void *>(data);
    void *user[2] = {session, nullptr};
    return engine_on_service_event(&entry, user);
}

void report_step(EngineSession *session, Reader &in)
{
    Report r = report(in);
    const uint32_t cut = in.take(1);
    uint64_t length = r.bytes.size();
    if (cut != 0 && cut * 3u < length) length = cut * 3u;
    // Exactly as long as the peer's report says: what lies past it is out of
    // bounds, for the sanitizer to see.
    std::vector<uint8_t> record(r.bytes.begin(), r.bytes.begin() + static_cast<std::ptrdiff_t>(length));
    const uint64_t refused = engine_events_refused_count();
    require(deliver(session, r.code, record.data(), record.size()) == CORE_OK);
    const bool short_record = length < r.bytes.size() && r.code != ENGINE_EVT_PEER_READY;
    require(engine_events_refused_count() == refused + (short_record ? 1 : 0));
}

// A session being made or taken down has no binder table yet or any more.
EngineSession *tableless()
{
    static EngineSession made{};
    return &made;
}

void edge_step(EngineSession *session, Reader &in)
{
    const uint64_t refused = engine_events_refused_count();
    CoreQueueEntry entry;
    memset(&entry, 0, sizeof entry);
    entry.type = ENGINE_EVT_RECEIVE_STATS;
    entry.length = sizeof(EngineReceiveStatsEvent);
    void *user[2] = {session, nullptr};
    switch (in.take(1) % 5) {
    case 0:
        require(deliver(session, ENGINE_EVT_SEND_STREAM_OPENED, nullptr, sizeof(EngineSendStreamEvent)) == CORE_OK);
        break;
    case 1: user[0] = nullptr; require(engine_on_service_event(&entry, user) == CORE_OK); break;
    case 2: require(engine_on_service_event(nullptr, user) == CORE_OK); break;
    case 3: user[0] = tableless(); require(engine_on_service_event(&entry, user) == CORE_OK); break;
    default: require(engine_on_service_event(&entry, nullptr) == CORE_OK); break;
    }
    require(engine_events_refused_count() == refused);
}

void step(EngineSession *session, Reader &in)
{
    switch (in.take(1) % 3) {
    case 0: table_step(session, in); break;
    case 1: report_step(session, in); break;
    default: edge_step(session, in); break;
    }
    // The teardown a step scheduled runs before the next step: on its own
    // it would race the next one, and an input would not replay the same
    // way twice.
    await_teardown(session);
}

// ---- seeds ----

void write_file(const std::string &folder, const char *name, const std::vector<uint8_t> &bytes)
{
    const std::string path = folder + "/" + name;
    FILE *f = fopen(path.c_str(), "wb");
    require(f != nullptr && fwrite(bytes.data(), 1, bytes.size(), f) == bytes.size() && fclose(f) == 0);
}

// One report step: code index, channel, peer, session, slot, stream, value,
// bits, step and the cut.
void put_report(std::vector<uint8_t> &s, uint8_t code, uint8_t channel, uint8_t stream, uint32_t value, uint64_t bits,
                int32_t rung, uint8_t cut = 0)
{
    s.insert(s.end(), {1, code, channel, 0, 0, stream, stream});
    for (int k = 24; k >= 0; k -= 8) s.push_back(static_cast<uint8_t>(value >> k));
    for (int k = 56; k >= 0; k -= 8) s.push_back(static_cast<uint8_t>(bits >> k));
    for (int k = 24; k >= 0; k -= 8) s.push_back(static_cast<uint8_t>(static_cast<uint32_t>(rung) >> k));
    s.push_back(cut);
}

void write_seeds(const std::string &folder)
{
    {
        // A viewer bound point to point: both its streams open, count
        // their bits, ask for a lower rate, and close; the binding ends.
        std::vector<uint8_t> s = {0, 0, 0, 0, 2};
        put_report(s, 2, 0, 0, 1, 0, 0);
        put_report(s, 3, 0, 1, 1, 0, 0);
        put_report(s, 0, 0, 0, 0, 64000, 0);
        put_report(s, 1, 0, 1, 0, 2000000, -1);
        put_report(s, 6, 0, 1, 0, 1500000, 3);
        put_report(s, 4, 0, 0, 0, 0, 0);
        put_report(s, 5, 0, 1, 0, 0, 0);
        write_file(folder, "p2p_streams_open_report_close", s);
    }
    {
        // A broadcast with two bound viewers, each asking for a rate, and
        // a peer that appears.
        std::vector<uint8_t> s = {0, 1, 1, 0, 2, 0, 1, 2, 0, 2};
        put_report(s, 3, 1, 1, 1, 0, 0);
        put_report(s, 6, 1, 1, 0, 3000000, 5);
        put_report(s, 6, 2, 1, 0, 1000000, 2);
        put_report(s, 7, 1, 0, 0x7F000001, 4000, 0);
        write_file(folder, "p2m_feedback_peer_appears", s);
    }
    {
        // Records cut short, an unknown code, a stream on a closing
        // channel and one on no channel, and the records with nothing.
        std::vector<uint8_t> s = {0, 0, 0, 0, 3};
        put_report(s, 2, 0, 0, 1, 0, 0, 1);
        put_report(s, 3, 0, 1, 1, 0, 0, 100);
        put_report(s, 8, 0, 0, 0, 0, 0);
        put_report(s, 2, 3, 0, 1, 0, 0);
        put_report(s, 5, 0, 1, 0, 0, 0);
        s.insert(s.end(), {2, 0, 2, 1, 2, 2, 2, 3, 2, 4});
        write_file(folder, "short_unknown_closing_empty", s);
    }
}

}  // namespace

extern "C" int LLVMFuzzerInitialize(int *argc, char ***argv)
{
    engine_session_fixture::initialize(argc, argv, "ENGINE_SERVICE_EVENT_FUZZ_SEEDS", write_seeds);
    return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size)
{
    engine_session_fixture::run_input(kSetup, data, size, step);
    return 0;
}
