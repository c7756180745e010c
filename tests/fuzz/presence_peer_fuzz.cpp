// The presence service's handling of what a peer sends once its messages
// have been parsed: properties, markers, stream openings and closings, and
// the announce cycle that turns them into events, for one peer session.
//
// Input: a run of steps, each a byte whose value mod 5 picks
//   0: a presence message: two bytes of length (big-endian), then that many
//      bytes, handed to the data callback as the service stream's payload;
//   1: a property message of the next byte's name (one of eight, the avatar
//      among them) whose value is the next byte repeated the byte after
//      times (or the avatar's full size), so that large values are cheap;
//   2: a service stream named by the next byte opened;
//   3: that stream closed;
//   4: a run of the announce cycle.
// Besides surviving, the peer's inbound list must never hold more than
// ENGINE_PRESENCE_INBOUND_NAMES_MAX properties, one per name.
//
// The service and its peer store live for the fuzzer's whole life; each
// input is one session, up at its start and down at its end, after which
// the store's reclaim pass runs here, so that the entry's lists and send
// task are gone before the next input.
//
// Does not replay: its inputs are handled on the engine's executors, whose
// workers, timers and task trees take paths the scheduler picks; two runs
// over the same seeds differ there.
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <set>
#include <string>
#include <vector>

#include "core/pool.h"
#include "engine/node.h"
#include "engine/peers.h"
#include "engine/presence.h"

namespace {

void require(bool ok)
{
    if (!ok) abort();
}

const char *const kNames[8] = {ENGINE_PROP_USERID, ENGINE_PROP_FIRSTNAME, ENGINE_PROP_STATUS, ENGINE_PROP_AVATAR,
                               ENGINE_PROP_LASTNAME, "node.extra.one", "node.extra.two", "node.extra.three"};
const char *const kStreams[4] = {ENGINE_STREAM_BIND, ENGINE_STREAM_MESSAGES, ENGINE_STREAM_FILES, "p2p.other.strm"};

const CoreName kSession = core_name_of("session.fuzz");

EnginePresenceService *service()
{
    static EnginePresenceService *made = [] {
        // The runtime with a running node, so that the cycle's events are
        // posted as they are on a real engine and peers get past the found
        // event.
        require(engine_node_start(0) == CORE_OK);
        auto *s = new EnginePresenceService{};
        core_name_format(&s->executorName, "%s", CORE_DEFAULT_EXECUTOR);
        const CoreName pool = core_name_of(CORE_DEFAULT_POOL);
        s->pool = core_pool_get(&pool, 0);
        require(s->pool != nullptr);
        s->requiredStreams = ENGINE_PEER_STREAM_BIND;
        s->peers = engine_presence_peers_create(s);
        require(s->peers != nullptr);
        return s;
    }();
    return made;
}

uint64_t user_word(EnginePresenceService *s) { return static_cast<uint64_t>(reinterpret_cast<uintptr_t>(s)); }

void session_event(EnginePresenceService *s, uint32_t state)
{
    FlowmeshSessionInfo info = {};
    info.state = state;
    info.peer_address = 0x0200007F;
    info.peer_port = 0x1127;
    FlowmeshSessionEvent event = {};
    event.session = kSession;
    event.peer = core_name_of("peer.fuzz");
    event.peer_node = core_name_of("node.fuzz");
    event.info = &info;
    event.user[0] = user_word(s);
    engine_presence_on_session(&event, nullptr);
}

void data_event(EnginePresenceService *s, const uint8_t *bytes, size_t length)
{
    FlowmeshStreamEvent event = {};
    event.session = kSession;
    core_name_format(&event.stream, "%s", FLOWMESH_SERVICE_STREAM);
    event.data = length == 0 ? nullptr : bytes;
    event.length = length;
    event.user[0] = user_word(s);
    engine_presence_on_data(&event, nullptr);
}

void check_inbound(EnginePresenceService *s)
{
    auto *peer = reinterpret_cast<EnginePresencePeer *>(core_store_lookup(s->peers, kSession.key));
    if (peer == nullptr) return;
    std::set<std::string> names;
    uint64_t items = 0;
    {
        CoreLockGuard guard(&peer->inbound.lock);
        for (EnginePresenceItem *item = peer->inbound.first; item != nullptr; item = item->next) {
            ++items;
            EngineNodeProperty header;
            require(item->length >= sizeof(header));
            memcpy(&header, item->data, sizeof(header));
            require(header.length == item->length - sizeof(header));
            names.insert(std::string(reinterpret_cast<const char *>(header.name.key), CORE_NAME_KEY_SIZE));
        }
    }
    core_store_unref(s->peers);
    require(items <= ENGINE_PRESENCE_INBOUND_NAMES_MAX && names.size() == items);
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size)
{
    EnginePresenceService *s = service();
    session_event(s, FLOWMESH_SESSION_UP);
    size_t at = 0;
    auto next = [&]() -> uint8_t { return at < size ? data[at++] : 0; };
    while (at < size) {
        switch (next() % 5) {
        case 0: {
            const size_t length = size_t{next()} << 8 | next();
            const size_t n = length < size - at ? length : size - at;
            const std::vector<uint8_t> exact(data + at, data + at + n);
            data_event(s, exact.data(), exact.size());
            at += n;
            break;
        }
        case 1: {
            const char *name = kNames[next() % 8];
            const uint8_t fill = next();
            const bool avatar = strcmp(name, ENGINE_PROP_AVATAR) == 0;
            const size_t length = avatar ? ENGINE_PROP_AVATAR_MAX : next();
            // Both buffers live across inputs: an avatar's would otherwise
            // be mapped anew for every step, which costs more than the
            // step. The message ends where its buffer does, so that a read
            // past it still meets the buffer's redzone.
            static std::vector<uint8_t> value(ENGINE_PROP_AVATAR_MAX);
            static std::vector<uint8_t> buffer(ENGINE_PRESENCE_AVATAR_MAX);
            memset(value.data(), fill, length);
            CoreName key;
            core_name_format(&key, "%s", name);
            const size_t room = ENGINE_PRESENCE_PROPERTY_HEAD + length;
            uint8_t *message = buffer.data() + buffer.size() - room;
            data_event(s, message,
                       engine_presence_message_write(ENGINE_PRESENCE_PROPERTY, key.key, value.data(), length, message,
                                                     room));
            break;
        }
        case 2: {
            const CoreName stream = core_name_of(kStreams[next() % 4]);
            engine_presence_stream_opened(s, &kSession, &stream);
            break;
        }
        case 3: {
            const CoreName stream = core_name_of(kStreams[next() % 4]);
            engine_presence_stream_closed(s, &kSession, &stream);
            break;
        }
        default: engine_presence_cycle(s); break;
        }
        check_inbound(s);
    }
    session_event(s, FLOWMESH_SESSION_DOWN);
    engine_presence_cycle(s);
    // Every entry goes: its send task is cancelled and its lists are freed
    // (the store's own task may have taken it first). No thread holds a
    // reference now, so nothing can keep an entry waiting.
    core_store_clear(s->peers);
    CoreResult reclaimed;
    while ((reclaimed = core_store_reclaim(s->peers)) == CORE_OK) {
    }
    require(reclaimed == CORE_NO_DATA);
    return 0;
}
