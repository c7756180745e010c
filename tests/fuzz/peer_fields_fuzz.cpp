// What a peer's presence and profile values become in the interface's list
// of remote nodes: the relayed node events as the notification centre
// takes them from the event pump, for up to four peers.
//
// Input: a run of steps, each a byte whose value mod 5 picks
//   0: node ready of the peer the next byte names (only when it is not
//      listed: the relay reports a peer ready once until it is removed);
//   1: a field change of the next byte's peer; the byte after picks the
//      field (mod 10: the eight profile fields, another name, or a raw
//      32-byte name taken from the input), its high bit makes the record's
//      length claim one byte more than the event carries; three bytes of
//      length (big-endian, taken mod the avatar bound plus two) follow, then
//      the value: as many of the next bytes as the length asks, the last
//      one repeated for the rest, so that values at either bound are cheap;
//   2, 3: an address of the next byte's peer (the byte after picks one of
//      three) online or offline;
//   4: the next byte's peer removed;
// and a step byte from 250 on (below it the value mod 5 picks, as above):
//   a relayed bind event of the next byte's peer: a byte picks the event
//   (mod 8, of the bind events), one the channel (its high bit a
//   broadcast's channel, the rest the number in its name, which for a
//   broadcast the peer's offer chose as its channel count), one the bind
//   sequence (of four).
// Besides surviving, each field change must end one way: ignored for a
// peer not listed; refused and counted, the peer unchanged, for a length
// that lies or a value past its field's bound; else stored, with the
// windows told of the node that already holds it. The names, initials and
// colour the windows read must come out for every listed peer, the
// initials as UTF-8, and a peer's broadcast channels stay within their
// bounds, however many the channel names ask for.
//
// The centre is the process's one instance, registered with an event pump
// that has no engine topic to hear, so only this harness feeds it. Each
// input starts with an empty list; at its end every listed peer is removed
// through the same events.
//
// Does not replay: the shared pointers' counts take a plain path while the
// process has one thread and an atomic one once GLib has started its
// worker, which it does when it pleases; two runs over the same seeds
// differ there now and then.
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <functional>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include <glib.h>

#include "core/names.h"
#include "engine/codes.h"
#include "engine/node.h"
#include "engine/records.h"
#include "engine/relay.h"
#include "services/centre.h"
#include "services/remote_nodes.h"

namespace {

// A broken promise names itself before the abort that libFuzzer reports.
[[noreturn]] void broken(int line, const char *what)
{
    fprintf(stderr, "%s:%d: %s\n", __FILE__, line, what);
    abort();
}
#define require(ok) ((ok) ? (void)0 : broken(__LINE__, #ok))

const char *const kFields[9] = {ENGINE_PROP_USERID, ENGINE_PROP_FIRSTNAME, ENGINE_PROP_LASTNAME,
                                ENGINE_PROP_GENDER, ENGINE_PROP_BIRTHDAY,  ENGINE_PROP_DIRECTION,
                                ENGINE_PROP_STATUS, ENGINE_PROP_AVATAR,    "node.nickname.field"};
constexpr unsigned kPeers = 4, kAddresses = 3;

// The last change the windows were told of.
struct Window : IPkCenterNotify {
    void onNodeFieldChanged(PkSession *node, const PkXID &field, const PkBuffer &value) override
    {
        // The node already holds the value when the windows hear of it.
        if (field == PkXID::fromText(ENGINE_PROP_AVATAR)) {
            std::lock_guard<std::mutex> lock(node->mutex);
            require(node->avatar.data == value.data);
        }
        told++;
        lastNode = node;
    }
    uint64_t told = 0;
    PkSession *lastNode = nullptr;
};

struct Reader {
    const uint8_t *data;
    size_t size;
    size_t at = 0;

    bool has(size_t n) const { return size - at >= n; }
    uint8_t byte() { return data[at++]; }
};

CoreName peer_id(unsigned peer)
{
    return core_name_of(peer == 0 ? "node.peer.0" : peer == 1 ? "node.peer.1" : peer == 2 ? "node.peer.2" : "node.peer.3");
}

template <typename Record>
std::vector<uint8_t> bytes_of(const Record &record)
{
    std::vector<uint8_t> out(sizeof(record));
    memcpy(out.data(), &record, sizeof(record));
    return out;
}

void post_names(PkCenterNotify &centre, uint32_t code, const CoreName &node)
{
    EngineRelayNodeNames names{};
    names.nodeId = node;
    names.peerName = node;
    centre.onCoreEvent(code, bytes_of(names));
}

void post_address(PkCenterNotify &centre, uint32_t code, unsigned peer, unsigned address)
{
    EnginePeerRecord record{};
    record.nodeId = peer_id(peer);
    core_name_format(&record.sessionName, "session.%u.%u", peer, address);
    record.peerName = record.nodeId;
    record.address = 0x0A000001u + address;
    record.port = uint16_t(7000 + address);
    record.mode = 1;
    centre.onCoreEvent(code, bytes_of(record));
}

// A relayed bind event, as the relay passes on what the binding service
// made of a peer's offers and answers.
void post_bind(PkCenterNotify &centre, unsigned peer, Reader &in)
{
    const uint32_t code = ENGINE_EVT_NODE_BIND_OPENED + in.byte() % 8;
    const uint8_t channel = in.byte();
    const uint8_t sequence = in.byte() % 4;
    EngineBindRecord record{};
    record.kind = ENGINE_BIND_KIND_ANSWERER;
    CoreName name{}, bind{};
    core_name_format(&name, "%s.bnd.%08X.chnl", channel & 0x80 ? "p2m" : "p2p", channel & 0x7Fu);
    core_name_format(&bind, "bnd.seq.%016u", sequence);
    const CoreName node = peer_id(peer);
    engine_media_desc_make(&record.desc, &name, &node, nullptr, &bind);
    snprintf(record.sourceName, sizeof(record.sourceName), "peer screen");
    centre.onCoreEvent(code, bytes_of(record));
}

// The node's picture in a word: its length and bytes hashed.
size_t picture_print(const PkSession &node)
{
    std::lock_guard<std::mutex> lock(node.mutex);
    const std::vector<uint8_t> &bytes = node.avatar.data;
    return std::hash<std::string_view>()(std::string_view(reinterpret_cast<const char *>(bytes.data()), bytes.size())) ^
           bytes.size();
}

// One field change step; false when the input ran out.
bool field_change(PkCenterNotify &centre, Window &window, Reader &in)
{
    if (!in.has(5)) return false;
    const unsigned peer = in.byte() % kPeers;
    const uint8_t pick = in.byte();
    const bool lies = pick & 0x80;
    CoreName name{};
    if (pick % 10 < 9) {
        name = core_name_of(kFields[pick % 10]);
    } else {
        if (!in.has(CORE_NAME_KEY_SIZE + 3)) return false;
        memcpy(name.key, in.data + in.at, CORE_NAME_KEY_SIZE);
        in.at += CORE_NAME_KEY_SIZE;
        core_name_make(&name);
    }
    const size_t length = ((size_t(in.byte()) << 16) | (size_t(in.byte()) << 8) | in.byte()) %
                          (ENGINE_PROP_AVATAR_MAX + 2);

    EngineRelayFieldChange header{};
    header.nodeId = peer_id(peer);
    header.name = name;
    header.length = lies ? length + 1 : length;
    // The value is built in place behind the header: at the avatar's size a
    // copy more per step is most of the step.
    std::vector<uint8_t> event = bytes_of(header);
    event.resize(sizeof(header) + length, 0);
    const size_t given = std::min(length, in.size - in.at);
    if (given > 0) {
        uint8_t *value = event.data() + sizeof(header);
        memcpy(value, in.data + in.at, given);
        memset(value + given, in.data[in.at + given - 1], length - given);
        in.at += given;
    }

    const std::shared_ptr<PkSession> node = centre.findSession(PkXID(header.nodeId));
    const size_t bound =
        PkXID(name) == PkXID::fromText(ENGINE_PROP_AVATAR) ? ENGINE_PROP_AVATAR_MAX : ENGINE_PROP_VALUE_MAX;
    const uint64_t refused = centre.refusedCount(), told = window.told;
    const size_t avatar = node ? picture_print(*node) : 0;

    centre.onCoreEvent(ENGINE_EVT_NODE_FIELD_CHANGED, event);

    if (lies) {
        require(centre.refusedCount() == refused + 1 && window.told == told);
    } else if (!node) {
        require(centre.refusedCount() == refused && window.told == told);
    } else if (length > bound) {
        require(centre.refusedCount() == refused + 1 && window.told == told);
    } else {
        require(centre.refusedCount() == refused && window.told == told + 1 && window.lastNode == node.get());
    }
    // A refused or ignored value leaves the picture as it was.
    if (node && window.told == told) require(picture_print(*node) == avatar);
    return true;
}

// What the windows read of a listed peer.
void read_as_windows(PkCenterNotify &centre, PkSession &node)
{
    const std::string initials = pk_session_initials(node);
    require(g_utf8_validate(initials.data(), gssize(initials.size()), nullptr));
    (void)pk_session_shown_name(node);
    (void)node.profileHashByte();
    (void)centre.makeNameSuffix(node);
    std::lock_guard<std::mutex> lock(node.mutex);
    require(node.status == pk_status_value_normalize(node.status));
    require(node.direction <= 3);
    require(node.avatar.data.size() <= ENGINE_PROP_AVATAR_MAX);
    require(node.channels.size() <= PK_SESSION_CHANNELS_MAX * PK_SESSION_CHANNEL_SETS_MAX);
    for (const auto &[key, value] : node.fields) require(value.size() <= ENGINE_PROP_VALUE_MAX);
}

PkCenterNotify &centre()
{
    static PkCenterNotify &made = *PkCenterNotify::instance();
    return made;
}

Window &window()
{
    static const std::shared_ptr<Window> made = [] {
        auto w = std::make_shared<Window>();
        centre().addObserver(w);
        return w;
    }();
    return *made;
}

}  // namespace

extern "C" int LLVMFuzzerInitialize(int *, char ***)
{
    // Every refused field change is a warning; at hundreds of inputs a
    // second that is most of the time spent. Errors still show.
    setenv("VELTRANA_LOG", "error", 0);
    return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size)
{
    PkCenterNotify &c = centre();
    Window &w = window();
    require(c.sessions().empty());

    Reader in{data, size};
    while (in.has(2)) {
        const uint8_t step = in.byte();
        const uint8_t op = step % 5;
        const unsigned peer = in.byte() % kPeers;
        if (step >= 250) {
            if (!in.has(3)) break;
            post_bind(c, peer, in);
        } else if (op == 0) {
            if (!c.findSession(PkXID(peer_id(peer)))) post_names(c, ENGINE_EVT_NODE_READY, peer_id(peer));
        } else if (op == 1) {
            in.at--;  // the peer byte is the step's own
            if (!field_change(c, w, in)) break;
        } else if (op == 2 || op == 3) {
            if (!in.has(1)) break;
            post_address(c, op == 2 ? ENGINE_EVT_NODE_ONLINE : ENGINE_EVT_NODE_OFFLINE, peer,
                         in.byte() % kAddresses);
        } else {
            post_names(c, ENGINE_EVT_NODE_REMOVED, peer_id(peer));
        }
    }

    // Each peer's list is read once, so that a long run does not pay for
    // every step.
    for (const std::shared_ptr<PkSession> &node : c.sessions()) read_as_windows(c, *node);

    for (const std::shared_ptr<PkSession> &node : c.sessions()) {
        CoreName id{};
        memcpy(id.key, node->nodeId.key, sizeof(id.key));
        post_names(c, ENGINE_EVT_NODE_REMOVED, *core_name_make(&id));
    }
    require(c.sessions().empty());
    w.lastNode = nullptr;
    return 0;
}
