// The peer relay store's handling of the presence and bind events that
// what peers send turns into (engine_relay_on_event, on the event topic's
// consumer as the engine runs it), and the send service's handling of the
// feedback reports a peer's receiver sends for a send stream
// (engine_send_on_feedback).
//
// A running node with its event topic and the relay store lives for the
// fuzzer's whole life; every input ends by going offline (the store's drop
// request), which empties the store, and by waiting until the topic has
// delivered all it was given. Input: steps of one code byte and its fields:
//   0..2: a peer found, lost or changed: a byte picks the node (of three),
//         one the session (of three), four bytes the address, two the port,
//         one the mode; the peer's name key is the next byte's count of
//         bytes (at most 32);
//   3:    a property of a peer: the peer's record as above, a byte picking
//         the property's name, two bytes (big-endian) the length the header
//         claims, one the count of value bytes that follow it;
//   4:    a bind event: a byte picks the event, one the node, one the
//         channel, then a byte's count of source name bytes (unterminated
//         when they fill the field);
//   5:    an event cut short: a byte picks the event and two bytes the
//         length of its record that is posted;
//   6:    going offline;
//   7:    a feedback report: a byte picks the session and the stream (the
//         sender's own or another), eight bytes the bit rate, four the step.
// Besides surviving, what the store relays must read whole and in order: a
// node's fields, bindings and addresses only after it was reported ready,
// nothing of it after its removal, and no node left after going offline.
//
// Does not replay: its inputs are handled on the engine's executors, whose
// workers, timers and task trees take paths the scheduler picks; two runs
// over the same seeds differ there.
#include <atomic>
#include <chrono>
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <mutex>
#include <set>
#include <string>
#include <thread>
#include <vector>

#include "core/topic.h"
#include "engine/codes.h"
#include "engine/node.h"
#include "engine/records.h"
#include "engine/relay.h"
#include "engine/send.h"
#include "flowmesh/interface.h"
#include "fuzz_flags.h"
#include "fuzz_reader.h"
#include "fuzz_wait.h"

namespace {

void require(bool ok)
{
    if (!ok) abort();
}

const char *const kNodes[3] = {"node.fuzz.a", "node.fuzz.b", "node.fuzz.c"};
const char *const kSessions[3] = {"session.fuzz.a", "session.fuzz.b", "session.fuzz.c"};
const char *const kFields[4] = {ENGINE_PROP_USERID, ENGINE_PROP_STATUS, ENGINE_PROP_AVATAR, "field.fuzz"};
const char *const kChannels[2] = {"p2p.bnd.00000000.chnl", "p2m.bnd.00000003.chnl"};
// Marks the end of an input's events on the topic; the relay ignores it.
constexpr uint32_t kMarker = ENGINE_EVT_PEER_READY;

std::string key_text(const CoreName &name) { return std::string(reinterpret_cast<const char *>(name.key), CORE_NAME_KEY_SIZE); }

// What the interface would see, checked as it arrives. Only the event
// topic's consumer touches it but for the reads after a wait.
struct Watcher {
    std::set<std::string> ready;  // node ids reported ready and not removed
    std::atomic<uint64_t> marker{0};  // the last marker delivered
};
Watcher g_watch;

void require_ready(const CoreName &node) { require(g_watch.ready.count(key_text(node)) == 1); }

CoreResult watch(const CoreQueueEntry *message, void **)
{
    const auto *bytes = static_cast<const uint8_t *>(message->data);
    const uint64_t length = message->length;
    switch (message->type) {
    case ENGINE_RELAY_DROP_REQUEST:
        // The input's last going offline, which carries its number: what
        // the store posted while it handled it is queued by now, and the
        // marker comes after all of it.
        if (length == sizeof(uint64_t)) require(engine_post_event(kMarker, bytes, length) != 0);
        break;
    case kMarker: {
        require(length == sizeof(uint64_t));
        uint64_t number;
        memcpy(&number, bytes, sizeof(number));
        // Offline, no node is left.
        require(g_watch.ready.empty());
        g_watch.marker.store(number);
        break;
    }
    case ENGINE_EVT_NODE_READY:
    case ENGINE_EVT_NODE_REMOVED: {
        require(length == sizeof(EngineRelayNodeNames));
        EngineRelayNodeNames names;
        memcpy(&names, bytes, sizeof(names));
        const bool added = message->type == ENGINE_EVT_NODE_READY;
        const bool changed = added ? g_watch.ready.insert(key_text(names.nodeId)).second
                                   : g_watch.ready.erase(key_text(names.nodeId)) == 1;
        require(changed);
        break;
    }
    case ENGINE_EVT_NODE_FIELD_CHANGED: {
        require(length >= sizeof(EngineRelayFieldChange));
        EngineRelayFieldChange header;
        memcpy(&header, bytes, sizeof(header));
        require(header.length == length - sizeof(header));
        require_ready(header.nodeId);
        break;
    }
    case ENGINE_EVT_NODE_ONLINE:
    case ENGINE_EVT_NODE_OFFLINE: {
        require(length == sizeof(EnginePeerRecord));
        EnginePeerRecord record;
        memcpy(&record, bytes, sizeof(record));
        require_ready(record.nodeId);
        break;
    }
    case ENGINE_EVT_SEND_FEEDBACK: require(length == sizeof(EngineSendStatsEvent)); break;
    default:
        if (message->type >= ENGINE_EVT_NODE_BIND_OPENED && message->type <= ENGINE_EVT_NODE_CHANNELS_CLEARED) {
            require(length == sizeof(EngineBindRecord));
            EngineBindRecord record;
            memcpy(&record, bytes, sizeof(record));
            require(memchr(record.sourceName, '\0', sizeof(record.sourceName)) != nullptr);
            require_ready(record.desc.peerNode);
        }
        break;
    }
    return CORE_OK;
}

CoreName g_topic;

// The send stream whose feedback the reports bring: a sender entry as the
// send service makes it, of which the feedback reads only the names.
EngineSendStream *send_stream()
{
    static EngineSendStream *made = [] {
        auto *s = new EngineSendStream{};
        s->binderChannel = core_name_of(kChannels[0]);
        s->sessionName = core_name_of(kSessions[0]);
        s->profile.streamName = core_name_of("stream.40000000");
        return s;
    }();
    return made;
}

void start_once()
{
    static bool started = false;
    if (started) return;
    started = true;
    require(engine_node_start(0) == CORE_OK);
    const CoreName key = core_name_of("node.key.fuzz");
    require(engine_relay_create(&key) == CORE_OK);
    g_topic = core_name_of(ENGINE_EVENT_TOPIC);
    // Subscribed after the store: on the one consumer it sees every event
    // after the store has handled it, and the store's own posts in order.
    const CoreTopicSubscription s = {watch, {nullptr, nullptr}};
    require(core_topic_subscribe(&g_topic, &s) != 0);
    send_stream();
}

using fuzz_input::Reader;

EnginePeerRecord peer_record(Reader &in)
{
    EnginePeerRecord r;
    memset(&r, 0, sizeof(r));
    r.nodeId = core_name_of(kNodes[in.take(1) % 3]);
    r.sessionName = core_name_of(kSessions[in.take(1) % 3]);
    r.address = static_cast<uint32_t>(in.take(4));
    r.port = static_cast<uint16_t>(in.take(2));
    r.mode = static_cast<uint32_t>(in.take(1));
    const std::vector<uint8_t> name = in.counted(CORE_NAME_KEY_SIZE);
    if (!name.empty()) memcpy(r.peerName.key, name.data(), name.size());
    core_name_make(&r.peerName);
    return r;
}

void post(uint32_t code, const void *data, uint64_t length) { require(engine_post_event(code, data, length) != 0); }

// Goes offline and waits until that, and everything posted before it, has
// been delivered, and what the store posted meanwhile too: the watcher
// answers the request with a marker and is watched for it. The topic's own
// wait polls every few milliseconds, more than an input costs. The
// deadline is far beyond the topic's work.
void go_offline_and_settle()
{
    static uint64_t number = 0;
    ++number;
    post(ENGINE_RELAY_DROP_REQUEST, &number, sizeof(number));
    require(fuzz_wait_until([] { return g_watch.marker.load() == number; }, 20000));
}

void feedback(Reader &in)
{
    EngineSendStream *stream = send_stream();
    const uint32_t which = static_cast<uint32_t>(in.take(1));
    FlowmeshTransportEvent e = {};
    e.session = core_name_of(kSessions[which & 1]);
    e.stream = (which & 2) ? core_name_of("stream.00000000") : stream->profile.streamName;
    e.instance = core_name_of("instance.fuzz");
    e.bitrate = in.take64(8);
    e.quality = static_cast<int32_t>(in.take(4));
    e.user[0] = reinterpret_cast<uintptr_t>(stream);
    require(engine_send_on_feedback(&e, nullptr) == 0);
}

}  // namespace

extern "C" int LLVMFuzzerInitialize(int *argc, char ***argv)
{
    // A record refused is logged as a warning; at hundreds of inputs a
    // second that is a flood. Errors still show.
    setenv("VELTRANA_LOG", "error", 0);
    // The topic's and the pools' threads allocate on their own schedule,
    // which the fuzzer's per-input leak check takes for leaks; the
    // sanitizer's check at exit still runs.
    static char no_leak_check[] = "-detect_leaks=0";
    fuzz_flags::prepend(argc, argv, no_leak_check);
    return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size)
{
    start_once();
    Reader in{data, size};
    while (in.more()) {
        const uint32_t step = static_cast<uint32_t>(in.take(1) % 8);
        switch (step) {
        case 0:
        case 1:
        case 2: {
            static const uint32_t codes[3] = {ENGINE_EVT_PEER_FOUND, ENGINE_EVT_PEER_LOST, ENGINE_EVT_PEER_CHANGED};
            const uint32_t code = codes[step];
            const EnginePeerRecord r = peer_record(in);
            post(code, &r, sizeof(r));
            break;
        }
        case 3: {
            EngineNodeProperty h;
            memset(&h, 0, sizeof(h));
            h.record = peer_record(in);
            h.name = core_name_of(kFields[in.take(1) % 4]);
            h.length = in.take(2);
            const std::vector<uint8_t> value = in.counted(255);
            std::vector<uint8_t> message(sizeof(h) + value.size());
            memcpy(message.data(), &h, sizeof(h));
            if (!value.empty()) memcpy(message.data() + sizeof(h), value.data(), value.size());
            post(ENGINE_EVT_PEER_PROPERTY, message.data(), message.size());
            break;
        }
        case 4: {
            const uint32_t code = ENGINE_EVT_BIND_OPENED + static_cast<uint32_t>(in.take(1) % 8);
            EngineBindRecord b;
            memset(&b, 0xA5, sizeof(b));  // what lies between the fields must not travel on
            b.kind = ENGINE_BIND_KIND_REQUESTER;
            const CoreName node = core_name_of(kNodes[in.take(1) % 3]);
            const CoreName channel = core_name_of(kChannels[in.take(1) % 2]);
            engine_media_desc_make(&b.desc, &channel, &node, nullptr, nullptr);
            const std::vector<uint8_t> source = in.counted(ENGINE_SOURCE_NAME_SIZE);
            if (!source.empty()) memcpy(b.sourceName, source.data(), source.size());
            if (source.size() < sizeof(b.sourceName)) b.sourceName[source.size()] = '\0';
            post(code, &b, sizeof(b));
            break;
        }
        case 5: {
            static const uint32_t codes[5] = {ENGINE_EVT_PEER_FOUND, ENGINE_EVT_PEER_LOST, ENGINE_EVT_PEER_CHANGED,
                                              ENGINE_EVT_PEER_PROPERTY, ENGINE_EVT_BIND_STATE};
            const uint32_t code = codes[in.take(1) % 5];
            uint8_t record[sizeof(EngineBindRecord)] = {};
            EnginePeerRecord r;
            memset(&r, 0, sizeof(r));
            r.nodeId = core_name_of(kNodes[0]);
            r.sessionName = core_name_of(kSessions[0]);
            memcpy(record, &r, sizeof(r));
            const uint64_t length = in.take(2) % (sizeof(record) + 1);
            post(code, length > 0 ? record : nullptr, length);
            break;
        }
        case 6: post(ENGINE_RELAY_DROP_REQUEST, nullptr, 0); break;
        default: feedback(in); break;
        }
    }
    go_offline_and_settle();
    EngineRelayStore *store = engine_relay_store();
    core_store_lock(store->peers);
    const uint32_t left = store->peers->live;
    core_store_unlock(store->peers);
    require(left == 0);
    return 0;
}
