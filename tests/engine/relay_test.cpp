// The peer relay store on a running engine node: raw presence and bind
// events go in on the event topic, and what the interface would see comes
// out as the relayed events, in order.
#include "engine/relay.h"

#include <gtest/gtest.h>

#include <chrono>
#include <condition_variable>
#include <cstring>
#include <mutex>
#include <string>
#include <vector>

#include "core/topic.h"
#include "engine/codes.h"
#include "engine/records.h"

namespace {

// Holds its own copy of the payload, so a test can examine it after the delivery has ended.
struct Seen {
    uint32_t code;
    std::vector<uint8_t> data;
};

// The lock is needed because the topic's delivery appends events while the test's thread reads and
// empties the list.
struct Recorder {
    std::mutex lock;
    std::vector<Seen> events;
};

// Subscribed to the same topic as the raw events, so it has to pick out what the relay posts. The
// range test relies on the relayed codes lying together between ENGINE_EVT_NODE_READY and
// ENGINE_EVT_NODE_CHANNELS_CLEARED; a relayed code outside that range would go unrecorded.
CoreResult record_relayed(const CoreQueueEntry *message, void **user)
{
    auto *r = static_cast<Recorder *>(user[0]);
    if (message->type < ENGINE_EVT_NODE_READY || message->type > ENGINE_EVT_NODE_CHANNELS_CLEARED) return CORE_OK;
    const auto *bytes = static_cast<const uint8_t *>(message->data);
    std::lock_guard<std::mutex> guard(r->lock);
    r->events.push_back({message->type, std::vector<uint8_t>(bytes, bytes + message->length)});
    return CORE_OK;
}

// Two records with the same node but different sessions stand for two addresses of one peer, since
// the IP address and port are the same for all. The record is zeroed first because a test later
// compares the relayed copy with memcmp. The prefix on peerName lets a test tell it from nodeId.
EnginePeerRecord peer(const char *node, const char *session)
{
    EnginePeerRecord r;
    memset(&r, 0, sizeof(r));
    core_name_format(&r.nodeId, "%s", node);
    core_name_format(&r.sessionName, "%s", session);
    core_name_format(&r.peerName, "name.%s", node);
    r.address = 0x0A000002;
    r.port = 60149;
    r.mode = 1;
    return r;
}

class RelayTest : public ::testing::Test {
protected:
    void SetUp() override
    {
        ASSERT_EQ(engine_node_start(0), CORE_OK);
        core_name_format(&topic_, "%s", ENGINE_EVENT_TOPIC);
        CoreTopicSubscription s = {record_relayed, {&recorder_, nullptr}};
        // The recorder subscribes before the store exists, so nothing the store posts can be
        // missed.
        recorder_key_ = core_topic_subscribe(&topic_, &s);
        ASSERT_NE(recorder_key_, 0u);
        CoreName key;
        core_name_format(&key, "node.key");
        ASSERT_EQ(engine_relay_create(&key), CORE_OK);
        EXPECT_EQ(engine_relay_create(&key), CORE_ERR) << "one store per process";
    }
    void TearDown() override
    {
        // The store goes first, while the node and its topic still run. The recorder is removed
        // next, before the node is stopped and the fixture's members, which it points to, are
        // destroyed.
        engine_relay_destroy();
        EXPECT_EQ(engine_relay_store(), nullptr);
        core_topic_unsubscribe(&topic_, recorder_key_);
        EngineNode *node = engine_node_running();
        engine_node_stop(&node);
    }

    // Posts an event and waits until it and everything the relay posted
    // while handling it have been delivered.
    void post(uint32_t code, const void *data, uint64_t length)
    {
        ASSERT_NE(engine_post_event(code, data, length), 0u);
        // Say the event gets number 10 and this marker 11. If the relay posts 12 and 13 while
        // handling 10, a wait for 11 returns with those two still queued. A second marker, posted
        // after that wait, gets 14 and lies behind them.
        const uint64_t marker = engine_post_event(0x1904, nullptr, 0);
        ASSERT_NE(marker, 0u);
        ASSERT_EQ(core_topic_wait(&topic_, marker), CORE_OK);
        // The relay's posts during the marker's delivery come after it.
        const uint64_t second = engine_post_event(0x1904, nullptr, 0);
        ASSERT_EQ(core_topic_wait(&topic_, second), CORE_OK);
    }
    void post_peer(uint32_t code, const EnginePeerRecord &r) { post(code, &r, sizeof(r)); }
    // The message is a fixed header followed by the value's bytes without a terminator. By default
    // the header states the true length; passing claimed makes it state another one, while the
    // bytes sent stay the same. UINT64_MAX serves as the mark for "not given".
    void post_property(const EnginePeerRecord &r, const char *name, const std::string &value,
                       uint64_t claimed = UINT64_MAX)
    {
        std::vector<uint8_t> m(sizeof(EngineNodeProperty) + value.size());
        EngineNodeProperty h;
        memset(&h, 0, sizeof(h));
        h.record = r;
        core_name_format(&h.name, "%s", name);
        h.length = claimed == UINT64_MAX ? value.size() : claimed;
        memcpy(m.data(), &h, sizeof(h));
        memcpy(m.data() + sizeof(h), value.data(), value.size());
        post(ENGINE_EVT_PEER_PROPERTY, m.data(), m.size());
    }
    void post_bind(uint32_t code, const char *node)
    {
        EngineBindRecord b;
        memset(&b, 0xAB, sizeof(b));  // fill between fields must not travel on
        b.kind = ENGINE_BIND_KIND_REQUESTER;
        CoreName channel, peer_node;
        core_name_format(&channel, "p2p.bnd.%08X.chnl", 0u);
        core_name_format(&peer_node, "%s", node);
        engine_media_desc_make(&b.desc, &channel, &peer_node, nullptr, nullptr);
        snprintf(b.sourceName, sizeof(b.sourceName), "screen 1");
        post(code, &b, sizeof(b));
    }

    // Returns the codes and empties the list, so each check sees just what arrived since the one
    // before. A call whose result is ignored clears the list.
    std::vector<uint32_t> codes()
    {
        std::lock_guard<std::mutex> guard(recorder_.lock);
        std::vector<uint32_t> out;
        for (const Seen &s : recorder_.events) out.push_back(s.code);
        recorder_.events.clear();
        return out;
    }
    // Like codes(), but hands over the payloads too. The swap empties the list under the lock
    // without copying the payloads.
    std::vector<Seen> take()
    {
        std::lock_guard<std::mutex> guard(recorder_.lock);
        std::vector<Seen> out;
        out.swap(recorder_.events);
        return out;
    }

    CoreName topic_;
    uint64_t recorder_key_ = 0;
    Recorder recorder_;
};

using Codes = std::vector<uint32_t>;

TEST_F(RelayTest, ANewPeerIsReadyBeforeWhatWaitedForItAndOnlineLast)
{
    const EnginePeerRecord a = peer("node.a", "session.1");
    post_peer(ENGINE_EVT_PEER_FOUND, a);
    post_property(a, ENGINE_PROP_STATUS, ENGINE_STATUS_AWAY);
    post_bind(ENGINE_EVT_BIND_OPENED, "node.a");
    EXPECT_EQ(codes(), Codes{}) << "nothing before the peer is ready";

    // The change makes the found peer ready. That releases what waited, in its order of arrival,
    // between the ready event and the online event.
    post_peer(ENGINE_EVT_PEER_CHANGED, a);
    const std::vector<Seen> seen = take();
    ASSERT_EQ(seen.size(), 4u);
    EXPECT_EQ(seen[0].code, ENGINE_EVT_NODE_READY);
    EXPECT_EQ(seen[1].code, ENGINE_EVT_NODE_FIELD_CHANGED);
    EXPECT_EQ(seen[2].code, ENGINE_EVT_NODE_BIND_OPENED);
    EXPECT_EQ(seen[3].code, ENGINE_EVT_NODE_ONLINE);

    EngineRelayNodeNames names;
    // The size is asserted before each memcpy in this test, so a short payload ends the test and
    // is not read past its end.
    ASSERT_EQ(seen[0].data.size(), sizeof(names));
    memcpy(&names, seen[0].data.data(), sizeof(names));
    EXPECT_STREQ(names.nodeId.text, "node.a");
    EXPECT_STREQ(names.peerName.text, "name.node.a");

    EngineRelayFieldChange change;
    ASSERT_EQ(seen[1].data.size(), sizeof(change) + strlen(ENGINE_STATUS_AWAY));
    memcpy(&change, seen[1].data.data(), sizeof(change));
    EXPECT_STREQ(change.nodeId.text, "node.a");
    EXPECT_STREQ(change.name.text, ENGINE_PROP_STATUS);
    // The value has no terminator, so its end comes from the length of the message and not from a
    // string function.
    EXPECT_EQ(std::string(seen[1].data.begin() + sizeof(change), seen[1].data.end()), ENGINE_STATUS_AWAY);

    EngineBindRecord bind;
    ASSERT_EQ(seen[2].data.size(), sizeof(bind));
    memcpy(&bind, seen[2].data.data(), sizeof(bind));
    EngineBindRecord expected;
    // Zeroed here, while post_bind filled its record with 0xAB. The two can match only if the
    // relay builds a new record and leaves the fill behind.
    memset(&expected, 0, sizeof(expected));
    expected.kind = ENGINE_BIND_KIND_REQUESTER;
    CoreName channel, node;
    core_name_format(&channel, "p2p.bnd.%08X.chnl", 0u);
    core_name_format(&node, "node.a");
    engine_media_desc_make(&expected.desc, &channel, &node, nullptr, nullptr);
    snprintf(expected.sourceName, sizeof(expected.sourceName), "screen 1");
    EXPECT_EQ(memcmp(&bind, &expected, sizeof(bind)), 0) << "rebuilt field by field, fill dropped";

    EnginePeerRecord online;
    ASSERT_EQ(seen[3].data.size(), sizeof(online));
    memcpy(&online, seen[3].data.data(), sizeof(online));
    EXPECT_EQ(memcmp(&online, &a, sizeof(a)), 0);

    // Once ready, later events pass at once; a second change posts nothing.
    post_property(a, ENGINE_PROP_FIRSTNAME, "Ada");
    post_bind(ENGINE_EVT_BIND_CLOSED, "node.a");
    post_peer(ENGINE_EVT_PEER_CHANGED, a);
    EXPECT_EQ(codes(), (Codes{ENGINE_EVT_NODE_FIELD_CHANGED, ENGINE_EVT_NODE_BIND_CLOSED}));
}

// A peer that keeps sending properties and never gets ready makes the
// store keep one field change per name, the newest; what waited besides
// keeps its order.
TEST_F(RelayTest, FieldChangesWaitingForAPeerKeepTheNewestPerName)
{
    const EnginePeerRecord a = peer("node.a", "session.1");
    post_peer(ENGINE_EVT_PEER_FOUND, a);
    post_property(a, ENGINE_PROP_STATUS, ENGINE_STATUS_AWAY);
    post_bind(ENGINE_EVT_BIND_OPENED, "node.a");
    // Forty values for one name must shrink to one waiting event holding the last, "name 39".
    for (int i = 0; i < 40; ++i) post_property(a, ENGINE_PROP_FIRSTNAME, "name " + std::to_string(i));
    post_property(a, ENGINE_PROP_STATUS, ENGINE_STATUS_ONLINE);
    EXPECT_EQ(codes(), Codes{});

    post_peer(ENGINE_EVT_PEER_CHANGED, a);
    const std::vector<Seen> seen = take();
    std::vector<std::string> fields;
    Codes order;
    for (const Seen &s : seen) {
        order.push_back(s.code);
        if (s.code != ENGINE_EVT_NODE_FIELD_CHANGED) continue;
        EngineRelayFieldChange change;
        memcpy(&change, s.data.data(), sizeof(change));
        fields.push_back(std::string(change.name.text) + "=" + std::string(s.data.begin() + sizeof(change), s.data.end()));
    }
    // A newer value does not take over the old one's place but goes to the end. The status was
    // queued before the bind event, yet its second value comes out after both the bind event and
    // the first name.
    EXPECT_EQ(order, (Codes{ENGINE_EVT_NODE_READY, ENGINE_EVT_NODE_BIND_OPENED, ENGINE_EVT_NODE_FIELD_CHANGED,
                            ENGINE_EVT_NODE_FIELD_CHANGED, ENGINE_EVT_NODE_ONLINE}));
    EXPECT_EQ(fields, (std::vector<std::string>{std::string(ENGINE_PROP_FIRSTNAME) + "=name 39",
                                                std::string(ENGINE_PROP_STATUS) + "=" + ENGINE_STATUS_ONLINE}));
}

// What waits for a peer that is not ready is bounded in events and in
// bytes: past either bound the new event is dropped and counted, while a
// newer value of a name that waits still takes its place. Once the peer is
// ready nothing waits, so nothing is bounded.
TEST_F(RelayTest, WhatWaitsForAPeerIsBoundedInEventsAndBytes)
{
    struct Case {
        const char *purpose;
        uint32_t names;
        size_t value_bytes;
        size_t relayed;  // field changes relayed once the peer is ready
    };
    const size_t avatar = 100 * 1024;
    // In the last case the integer division gives how many whole field changes fit into the byte
    // bound, each counted with its header. In every case relayed must not exceed names, because
    // the expected overflow is their unsigned difference.
    const Case cases[] = {
        {"a node's own properties", 32, ENGINE_PROP_VALUE_MAX, 32},
        {"names past the bound", ENGINE_RELAY_WAITING_EVENTS_MAX + 6, 8, ENGINE_RELAY_WAITING_EVENTS_MAX},
        {"bytes past the bound", 3, avatar, ENGINE_RELAY_WAITING_BYTES_MAX / (avatar + sizeof(EngineRelayFieldChange))},
    };
    int n = 0;
    for (const Case &c : cases) {
        SCOPED_TRACE(c.purpose);
        // Every case gets a node of its own. Peers of earlier cases stay in the store and are
        // already ready, so nothing would wait for them.
        const std::string node = "node.bound." + std::to_string(n++);
        const EnginePeerRecord a = peer(node.c_str(), "session.1");
        post_peer(ENGINE_EVT_PEER_FOUND, a);
        // The counter is compared by difference, so drops from earlier cases do not matter.
        const uint64_t overflow = engine_relay_overflow_count();
        for (uint32_t i = 0; i < c.names; ++i)
            post_property(a, ("field." + std::to_string(i)).c_str(), std::string(c.value_bytes, 'v'));
        // The second case posts six names more than the bound, so six are dropped; the first case
        // drops none.
        EXPECT_EQ(engine_relay_overflow_count() - overflow, c.names - c.relayed);
        // At the bound, a newer value of a waiting name replaces the old.
        post_property(a, "field.0", "newest");
        // The count is unchanged, so replacing a waiting value at the bound is not treated as one
        // more event.
        EXPECT_EQ(engine_relay_overflow_count() - overflow, c.names - c.relayed);
        EXPECT_EQ(codes(), Codes{});

        post_peer(ENGINE_EVT_PEER_CHANGED, a);
        std::vector<std::string> fields;
        for (const Seen &s : take()) {
            if (s.code != ENGINE_EVT_NODE_FIELD_CHANGED) continue;
            EngineRelayFieldChange change;
            memcpy(&change, s.data.data(), sizeof(change));
            fields.push_back(change.name.text);
            if (fields.back() == "field.0") {
                EXPECT_EQ(std::string(s.data.begin() + sizeof(change), s.data.end()), "newest");
            }
        }
        EXPECT_EQ(fields.size(), c.relayed);
        // field.0 was posted first but replaced last, and a replacement moves to the end of the
        // queue.
        EXPECT_EQ(fields.back(), "field.0") << "the newest value waited last";

        // Ready: every event passes at once, past any bound.
        for (uint32_t i = 0; i < ENGINE_RELAY_WAITING_EVENTS_MAX + 1; ++i)
            post_property(a, ("later." + std::to_string(i)).c_str(), "x");
        // One more than the event bound goes through, which shows that the bound applies only
        // while the peer is not ready.
        EXPECT_EQ(codes().size(), ENGINE_RELAY_WAITING_EVENTS_MAX + 1);
        EXPECT_EQ(engine_relay_overflow_count() - overflow, c.names - c.relayed);
    }
}

TEST_F(RelayTest, AddressesComeAndGo)
{
    const EnginePeerRecord a1 = peer("node.a", "session.1"), a2 = peer("node.a", "session.2");
    post_peer(ENGINE_EVT_PEER_FOUND, a1);
    post_peer(ENGINE_EVT_PEER_FOUND, a2);
    post_peer(ENGINE_EVT_PEER_CHANGED, a1);
    // Both addresses were found, but only the first has changed, so one online event follows the
    // ready event.
    EXPECT_EQ(codes(), (Codes{ENGINE_EVT_NODE_READY, ENGINE_EVT_NODE_ONLINE}));
    post_peer(ENGINE_EVT_PEER_CHANGED, a2);
    // Ready is reported once for a peer, while online and offline are reported for each address.
    EXPECT_EQ(codes(), Codes{ENGINE_EVT_NODE_ONLINE}) << "a new address of a ready peer";

    post_peer(ENGINE_EVT_PEER_LOST, a1);
    EXPECT_EQ(codes(), Codes{ENGINE_EVT_NODE_OFFLINE}) << "one of two addresses";
    post_peer(ENGINE_EVT_PEER_LOST, a2);
    EXPECT_EQ(codes(), (Codes{ENGINE_EVT_NODE_OFFLINE, ENGINE_EVT_NODE_REMOVED})) << "the last one";

    // Found again after removal: a fresh entry, not ready.
    post_peer(ENGINE_EVT_PEER_FOUND, a1);
    post_peer(ENGINE_EVT_PEER_LOST, a1);
    EXPECT_EQ(codes(), Codes{}) << "never ready and never online: removed silently";

    // A node whose engine restarted is found on a new session before its
    // old one ends: it stays online throughout, through the new address.
    post_peer(ENGINE_EVT_PEER_FOUND, a1);
    post_peer(ENGINE_EVT_PEER_CHANGED, a1);
    post_peer(ENGINE_EVT_PEER_FOUND, a2);
    EXPECT_EQ(codes(), (Codes{ENGINE_EVT_NODE_READY, ENGINE_EVT_NODE_ONLINE}));
    // The second address has been found but has had no change event. Losing the only online
    // address brings it online first, so at no point is the node without one.
    post_peer(ENGINE_EVT_PEER_LOST, a1);
    const std::vector<Seen> handover = take();
    ASSERT_EQ(handover.size(), 2u);
    EXPECT_EQ(handover[0].code, ENGINE_EVT_NODE_ONLINE) << "the new address comes online before the old goes";
    EnginePeerRecord online;
    ASSERT_EQ(handover[0].data.size(), sizeof(online));
    memcpy(&online, handover[0].data.data(), sizeof(online));
    EXPECT_TRUE(core_name_same_key(online.sessionName, a2.sessionName));
    EXPECT_EQ(handover[1].code, ENGINE_EVT_NODE_OFFLINE);
    post_peer(ENGINE_EVT_PEER_CHANGED, a2);
    EXPECT_EQ(codes(), Codes{}) << "already online";
    post_peer(ENGINE_EVT_PEER_LOST, a2);
    EXPECT_EQ(codes(), (Codes{ENGINE_EVT_NODE_OFFLINE, ENGINE_EVT_NODE_REMOVED}));
}

TEST_F(RelayTest, WhatCannotBeRelayedIsDropped)
{
    const uint64_t refused = engine_relay_refused_count();
    post_bind(ENGINE_EVT_BIND_OPENED, "node.unknown");
    const EnginePeerRecord a = peer("node.a", "session.1");
    // One byte short of a record. It must not count as found, which is why the full record is
    // posted again below.
    post(ENGINE_EVT_PEER_FOUND, &a, sizeof(a) - 1);
    post(ENGINE_EVT_BIND_STATE, &a, 10);
    post_peer(ENGINE_EVT_PEER_FOUND, a);
    post_property(a, ENGINE_PROP_USERID, "abc", 4);  // claims more than it carries
    post_peer(ENGINE_EVT_PEER_READY, a);             // not relayed
    post_peer(ENGINE_EVT_PEER_CHANGED, a);
    EXPECT_EQ(codes(), (Codes{ENGINE_EVT_NODE_READY, ENGINE_EVT_NODE_ONLINE}));
    // Three of the events above have a length that does not fit their content: the short record,
    // the 10-byte bind state and the property claiming 4 bytes but carrying 3. The bind event of
    // an unknown node and the ready event are dropped too, yet the count rises by three, not five.
    EXPECT_EQ(engine_relay_refused_count() - refused, 3u);
}

TEST_F(RelayTest, GoingOfflineReportsEveryAddressThenEveryPeer)
{
    const EnginePeerRecord a1 = peer("node.a", "session.1"), a2 = peer("node.a", "session.2"),
                           b = peer("node.b", "session.3");
    for (const EnginePeerRecord *r : {&a1, &a2, &b}) post_peer(ENGINE_EVT_PEER_FOUND, *r);
    // Only this address comes online. The second address of node.a and the whole of node.b stay
    // merely found, and so must leave no trace when everything is dropped.
    post_peer(ENGINE_EVT_PEER_CHANGED, a1);
    codes();
    engine_relay_drop_all();
    // engine_relay_drop_all is called directly and not through post(), so the test has to wait for
    // its events with a marker of its own.
    const uint64_t marker = engine_post_event(0x1904, nullptr, 0);
    ASSERT_EQ(core_topic_wait(&topic_, marker), CORE_OK);
    // b was never ready: nothing; a's online address goes offline, then a.
    EXPECT_EQ(codes(), (Codes{ENGINE_EVT_NODE_OFFLINE, ENGINE_EVT_NODE_REMOVED}));
    // A change alone does not create an entry; the peer would have to be found again first.
    post_peer(ENGINE_EVT_PEER_CHANGED, a1);
    EXPECT_EQ(codes(), Codes{}) << "the store is empty";
}


// Holds the event topic's consumer on one event until released, so that
// events posted meanwhile are still queued when going offline is asked for.
struct Gate {
    // Guards both flags. The one condition variable serves both directions: the handler announces
    // that it has entered, and the test announces that the gate is open.
    std::mutex lock;
    std::condition_variable changed;
    bool entered = false;
    bool open = false;
};
constexpr uint32_t kGateCode = 0x19F0;

// Lets all other codes pass. Waiting gives up the lock, so the test can set open, and the
// predicate covers the case that open was set before the wait began. Since open stays true, a
// later gate event would not block.
CoreResult hold_at_gate(const CoreQueueEntry *message, void **user)
{
    if (message->type != kGateCode) return CORE_OK;
    auto *gate = static_cast<Gate *>(user[0]);
    std::unique_lock<std::mutex> guard(gate->lock);
    gate->entered = true;
    gate->changed.notify_all();
    gate->changed.wait(guard, [gate] { return gate->open; });
    return CORE_OK;
}

TEST_F(RelayTest, PeerEventsQueuedBeforeGoingOfflineDoNotBringAPeerBack)
{
    const EnginePeerRecord a = peer("node.a", "session.1");
    post_peer(ENGINE_EVT_PEER_FOUND, a);
    post_peer(ENGINE_EVT_PEER_CHANGED, a);
    EXPECT_EQ(codes(), (Codes{ENGINE_EVT_NODE_READY, ENGINE_EVT_NODE_ONLINE}));

    Gate gate;
    CoreTopicSubscription s = {hold_at_gate, {&gate, nullptr}};
    // The subscription keeps a pointer to the local gate, so it has to be removed before this
    // function ends.
    const uint64_t key = core_topic_subscribe(&topic_, &s);
    ASSERT_NE(key, 0u);
    ASSERT_NE(engine_post_event(kGateCode, nullptr, 0), 0u);
    {
        std::unique_lock<std::mutex> guard(gate.lock);
        // Proves that the consumer is held before more is posted. The time limit turns a gate
        // event that never arrives into a failure instead of a hang.
        ASSERT_TRUE(gate.changed.wait_for(guard, std::chrono::seconds(10), [&] { return gate.entered; }));
    }
    // Presence reported a change just before the network went down; the
    // event still waits on the topic when going offline is asked for.
    ASSERT_NE(engine_post_event(ENGINE_EVT_PEER_FOUND, &a, sizeof(a)), 0u);
    ASSERT_NE(engine_post_event(ENGINE_EVT_PEER_CHANGED, &a, sizeof(a)), 0u);
    // Called while the consumer is blocked, and the gate opens only afterwards. The call therefore
    // must not wait for the topic to deliver anything, or this test would never finish.
    engine_relay_drop_all();
    {
        std::lock_guard<std::mutex> guard(gate.lock);
        gate.open = true;
    }
    gate.changed.notify_all();
    const uint64_t marker = engine_post_event(0x1904, nullptr, 0);
    ASSERT_EQ(core_topic_wait(&topic_, marker), CORE_OK);
    const uint64_t second = engine_post_event(0x1904, nullptr, 0);
    ASSERT_EQ(core_topic_wait(&topic_, second), CORE_OK);
    core_topic_unsubscribe(&topic_, key);

    const Codes seen = codes();
    ASSERT_FALSE(seen.empty());
    // Only the last event is fixed. What matters is that the two queued events, handled after the
    // call, do not make the peer appear again behind its removal.
    EXPECT_EQ(seen.back(), ENGINE_EVT_NODE_REMOVED) << "nothing about the peer after its removal";
    post_peer(ENGINE_EVT_PEER_LOST, a);
    post_peer(ENGINE_EVT_PEER_CHANGED, a);
    EXPECT_EQ(codes(), Codes{}) << "the store is empty";
}

}  // namespace
