// The pieces the send, receive and binding services share: what each one
// promises its three users, on a bare node and network core.
#include <gtest/gtest.h>

#include <cstring>

#include "core/names.h"
#include "engine/node.h"
#include "engine/peer_service.h"
#include "flowmesh/core.h"
#include "core_fixture.h"
#include "flowmesh/interface.h"

namespace {

struct Entry {
    CoreStoreItem header;
    CoreName peerNode;  // the create argument
};

int entry_init(CoreStore *, CoreStoreItem *item, void *arg, void **)
{
    if (arg != nullptr) reinterpret_cast<Entry *>(item)->peerNode = *static_cast<const CoreName *>(arg);
    return 0;
}

int noop_callback(void *, FlowmeshStreamAnswer *) { return 0; }

CoreName name_of(const char *text)
{
    CoreName n;
    core_name_format(&n, "%s", text);
    return n;
}

class PeerServiceTest : public ::testing::Test {
protected:
    void SetUp() override
    {
        ASSERT_EQ(engine_node_start(0), CORE_OK);
        store = engine_peer_store_create(sizeof(Entry), entry_init, nullptr, nullptr, false);
        ASSERT_NE(store, nullptr);
    }
    void TearDown() override
    {
        if (store != nullptr) core_store_destroy(&store);
        EngineNode *node = engine_node_running();
        engine_node_stop(&node);
    }
    int64_t readers()
    {
        core_store_lock(store);
        const int64_t total = store->reader_total;
        core_store_unlock(store);
        return total;
    }
    uint32_t live()
    {
        core_store_lock(store);
        const uint32_t n = store->live;
        core_store_unlock(store);
        return n;
    }
    Entry *entry(const char *key)
    {
        const CoreName k = name_of(key);
        // The entry outlives the test's look at it: the lookup's reference
        // goes at once.
        return CoreStoreRef<Entry>(store, k.key).get();
    }

    CoreStore *store = nullptr;
};

// A walk left early holds a reader reference no one else gives back: it
// would block the store's reclaim for good.
TEST_F(PeerServiceTest, StoreWalkGivesItsReferenceBackWhereverItStops)
{
    for (const char *key : {"a", "b", "c"}) {
        const CoreName k = name_of(key);
        ASSERT_EQ(core_store_insert(store, &k, nullptr, nullptr, nullptr, 0), CORE_OK);
    }
    const struct {
        int stopAfter;  // items fn accepts before it stops; 3: never stops
        int visited;
    } cases[] = {{0, 1}, {1, 2}, {2, 3}, {3, 3}};
    for (const auto &c : cases) {
        int visited = 0;
        engine_peer_store_each(store, [&](CoreStoreItem *) { return visited++ < c.stopAfter; });
        EXPECT_EQ(visited, c.visited) << "stop after " << c.stopAfter;
        EXPECT_EQ(readers(), 0) << "stop after " << c.stopAfter;
    }
}

// Each row is one session record handed to the store in turn.
TEST_F(PeerServiceTest, SessionStoreFollowsUpAndDownOnly)
{
    FlowmeshSessionInfo up = {}, down = {}, other = {};
    up.state = FLOWMESH_SESSION_UP;
    down.state = FLOWMESH_SESSION_DOWN;
    other.state = 7;
    const struct {
        const char *purpose;
        const FlowmeshSessionInfo *info;
        uint32_t zero;
        uint32_t live;
    } rows[] = {
        {"a record with a non-zero word is not a session change", &up, 1, 0},
        {"a record without info is passed over", nullptr, 0, 0},
        {"a session that comes up gets its entry", &up, 0, 1},
        {"the same session again keeps the one entry", &up, 0, 1},
        {"a state other than up or down changes nothing", &other, 0, 1},
        {"a session that goes down loses its entry", &down, 0, 0},
        {"a second down finds nothing to remove", &down, 0, 0},
    };
    FlowmeshSessionEvent event = {};
    event.session = name_of("session.1");
    event.peer_node = name_of("peer.node");
    for (const auto &row : rows) {
        event.info = row.info;
        event.zero = row.zero;
        engine_peer_sessions_follow(store, &event, "test", nullptr);
        EXPECT_EQ(live(), row.live) << row.purpose;
        if (row.live == 1) {
            ASSERT_NE(entry("session.1"), nullptr) << row.purpose;
            EXPECT_TRUE(core_name_same_key(entry("session.1")->peerNode, event.peer_node))
                << "the peer node is the entry's create argument";
        }
    }
}

// Every callback given is registered, and the unregistration takes out
// each of them, the session one included (the network library has no
// unregistration of its own for that table).
TEST_F(PeerServiceTest, CallbacksRegisterAndUnregisterEveryOneGiven)
{
    const FlowmeshConfig config = test_config();  // the network is never started
    ASSERT_EQ(flowmesh_core_create(&config), CORE_OK);
    FlowmeshCore *core = flowmesh_core_acquire();
    ASSERT_NE(core, nullptr);
    const uint32_t tables[] = {FLOWMESH_EVENTS_STREAM_REQUEST, FLOWMESH_EVENTS_STREAM_STATE, FLOWMESH_EVENTS_SESSION};
    auto count = [&](uint32_t table) {
        CoreStore *s = core->events->tables[table];
        core_store_lock(s);
        const uint32_t n = s->live;
        core_store_unlock(s);
        return n;
    };
    uint32_t before[3];
    for (int i = 0; i < 3; ++i) before[i] = count(tables[i]);

    int service = 0;
    for (const bool with_state : {true, false}) {
        EnginePeerCallbacks tokens = {};
        ASSERT_TRUE(engine_peer_callbacks_register(&tokens, &service, noop_callback,
                                                   with_state ? noop_callback : nullptr, noop_callback));
        EXPECT_TRUE(tokens.request);
        EXPECT_EQ(static_cast<bool>(tokens.state), with_state);
        EXPECT_TRUE(tokens.session);
        EXPECT_EQ(count(tables[0]), before[0] + 1);
        EXPECT_EQ(count(tables[1]), before[1] + (with_state ? 1 : 0));
        EXPECT_EQ(count(tables[2]), before[2] + 1);
        engine_peer_callbacks_unregister(&tokens);
        EXPECT_FALSE(tokens.request || tokens.state || tokens.session);
        for (int i = 0; i < 3; ++i) EXPECT_EQ(count(tables[i]), before[i]) << "table " << tables[i];
    }
    flowmesh_core_release(core);
    flowmesh_core_destroy();
}

}  // namespace
