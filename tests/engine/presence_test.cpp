// The presence service: creation rules, the presence state it reports, the
// own status starting and stopping a real network on a loopback adapter,
// restart requests, and the node commands.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "core/executor.h"
#include "core/store.h"
#include "engine/presence_support.h"
#include "flowmesh/access.h"
#include "flowmesh/core.h"

namespace {

using namespace presence_test;

// Returns -1 when the process has no network core. An acquired core has to be released again, so
// the state is copied out first and the core is not touched after the release.
int32_t network_state()
{
    FlowmeshCore *core = flowmesh_core_acquire();
    if (core == nullptr) return -1;
    const int32_t state = core->state.load();
    flowmesh_core_release(core);
    return state;
}

// Gives one output value per event, in the same order. An event whose payload is not exactly four
// bytes becomes 0 instead of being skipped, so a malformed event still shows up in a comparison of
// the whole vector.
std::vector<uint32_t> states_of(const std::vector<Event> &events)
{
    std::vector<uint32_t> out;
    for (const Event &e : events) {
        uint32_t state = 0;
        // The payload is a run of bytes, so the value is copied out; reading it through a cast
        // pointer would break the alignment and aliasing rules.
        if (e.data.size() == sizeof(state)) memcpy(&state, e.data.data(), sizeof(state));
        out.push_back(state);
    }
    return out;
}

TEST(PresenceCreate, RefusedWithoutWhatItNeeds)
{
    EXPECT_EQ(engine_presence_create(nullptr), nullptr);
    // The same unchanged setup is refused twice below and accepted near the end, so those refusals
    // can only come from the state of the node, not from the setup.
    const EngineNetworkSetup good = loopback_setup(31);
    EXPECT_EQ(engine_presence_create(&good), nullptr) << "no engine node runs";

    ASSERT_EQ(engine_node_start(0), CORE_OK);
    EXPECT_EQ(engine_presence_create(&good), nullptr) << "the property list is not sealed";
    ASSERT_EQ(engine_node_property_add(ENGINE_PROP_STATUS, ENGINE_STATUS_AWAY, strlen(ENGINE_STATUS_AWAY)), CORE_OK);
    ASSERT_EQ(engine_node_properties_seal(), CORE_OK);

    // Each case breaks one thing in a copy of the good setup. The lambdas capture nothing, which
    // is what lets them convert to the plain function pointer.
    struct Case {
        const char *purpose;
        void (*spoil)(FlowmeshConfig &);
    };
    // Role bits are cleared as a pair, and so are the mode bits, because the refusal is about
    // having none of them, not about one that is missing.
    const Case cases[] = {
        {"no role bit", [](FlowmeshConfig &c) { c.flags &= ~(FLOWMESH_ROLE_IDENTITY | FLOWMESH_ROLE_KEY); }},
        {"neither discovery nor direct mode", [](FlowmeshConfig &c) { c.flags &= ~(FLOWMESH_MODE_LAN | FLOWMESH_MODE_DIRECT); }},
        {"no system name", [](FlowmeshConfig &c) { memset(&c.system_name, 0, sizeof(c.system_name)); }},
        {"no user id", [](FlowmeshConfig &c) { memset(&c.user_id, 0, sizeof(c.user_id)); }},
        {"no node key", [](FlowmeshConfig &c) { memset(&c.node_id, 0, sizeof(c.node_id)); }},
        {"a reliable pool the library refuses", [](FlowmeshConfig &c) { c.reliable_pool_size = 20; }},
    };
    for (const Case &c : cases) {
        // A fresh copy for each case keeps the faults from adding up, so a refusal belongs to the
        // one field just spoiled.
        EngineNetworkSetup setup = good;
        c.spoil(setup.network);
        EXPECT_EQ(engine_presence_create(&setup), nullptr) << c.purpose;
        // A refused creation has to undo what it had already set up. As only one core may exist
        // per process, a leftover would make the following cases fail for the wrong reason.
        EXPECT_EQ(flowmesh_core_acquire(), nullptr) << c.purpose << ": no network core stays behind";
    }

    EnginePresenceService *service = engine_presence_create(&good);
    ASSERT_NE(service, nullptr);
    EXPECT_EQ(engine_presence_create(&good), nullptr) << "one network core per process";
    EXPECT_EQ(service->requiredStreams, static_cast<uint32_t>(ENGINE_PEER_STREAM_BIND));
    // Destroying takes the address of the pointer and clears it, so the caller keeps no dangling
    // handle.
    engine_presence_destroy(&service);
    EXPECT_EQ(service, nullptr);
    EXPECT_EQ(flowmesh_core_acquire(), nullptr) << "destroying the service ends the network core";
    // The pointer is null by now, so this second call must do nothing.
    engine_presence_destroy(&service);

    // The node goes last, after the service that was created on it, and leaves the process without
    // a running node for the next test.
    EngineNode *node = engine_node_running();
    engine_node_stop(&node);
}

TEST(PresenceCreate, StatusValueIndex)
{
    struct Case {
        std::string text;
        int32_t index;
    };
    // The index is the position in the order online, away, busy, offline. A match needs the exact
    // text and length: one trailing space, one missing letter or an empty text all give -1. The
    // busy case with length 18 takes in the literal's closing zero byte, as the text itself has 17
    // characters.
    const Case cases[] = {
        {"status.online.value", 0},    {"status.away.value", 1},   {"status.busy.value", 2},
        {"status.offline.value", 3},   {"status.away.value ", -1}, {std::string("status.busy.value", 18), -1},
        {"status.away.valu", -1},      {"", -1},
    };
    for (const Case &c : cases) EXPECT_EQ(engine_status_value_index(c.text.data(), c.text.size()), c.index) << c.text;
}

// Drives the service by hand: a test queues a status or posts a command, calls task_run, and then
// looks at the network state and the recorded events. Nothing runs the presence task in between
// unless the test goes online for real.
class PresenceService : public PresenceFixture {
protected:
    // Taking events removes them from the recorder, so each call returns only the states posted
    // since the one before. Tests also call it just to discard what creation posted.
    std::vector<uint32_t> posted_states() { return states_of(recorder_.take({ENGINE_EVT_PRESENCE_STATE})); }

    // One run of the task as the executor makes it (task id 0: the re-arm
    // does nothing, so the test decides when the next run comes).
    void task_run()
    {
        CoreName executor;
        core_name_format(&executor, "%s", CORE_DEFAULT_EXECUTOR);
        // The task finds its service in the first of the two user words; the second stays null
        // here.
        void *user[2] = {service_, nullptr};
        engine_presence_task(&executor, 0, nullptr, nullptr, user);
    }

    // The first run after going online registers the network callbacks.
    void register_callbacks()
    {
        // The run word is set by hand because engine_presence_go_online would also start the real
        // task, which would then compete with the runs made here. One run must move the word from
        // STARTING to RUNNING.
        service_->runWord.store(ENGINE_PRESENCE_STARTING);
        task_run();
        ASSERT_EQ(service_->runWord.load(), static_cast<uint32_t>(ENGINE_PRESENCE_RUNNING));
    }

    void command(uint32_t code, const void *data, uint64_t length)
    {
        // Posts the command and then waits until the command topic has dealt with its sequence
        // number, so the caller can check direct effects at once. Effects passed on through a
        // further channel, such as the restart requests of adapter commands, still need
        // wait_until. A sequence number of 0 means the post failed.
        CoreName topic;
        core_name_format(&topic, "%s", ENGINE_COMMAND_TOPIC);
        const uint64_t seq = engine_post_command(code, data, length);
        ASSERT_NE(seq, 0u);
        ASSERT_EQ(core_topic_wait(&topic, seq), CORE_OK);
    }

    void property_command(const char *name, const std::string &value)
    {
        // The message is the property header followed directly by the value bytes, without a
        // closing zero. header.length counts the value alone, so "Alice" gives 5 and a message
        // five bytes longer than the header.
        std::vector<uint8_t> message(sizeof(EngineNodeProperty) + value.size());
        EngineNodeProperty header = {};
        core_name_format(&header.name, "%s", name);
        header.length = value.size();
        memcpy(message.data(), &header, sizeof(header));
        memcpy(message.data() + sizeof(header), value.data(), value.size());
        command(ENGINE_CMD_NODE_PROPERTY, message.data(), message.size());
    }

    // Names of the property messages waiting for a peer.
    std::vector<std::string> queued_properties(const char *session)
    {
        std::vector<std::string> out;
        CoreName key;
        core_name_format(&key, "%s", session);
        // An unknown session gives an empty list, which lets a polling caller simply try again.
        // The reference is held for the whole walk over the peer's queue.
        const CoreStoreRef<EnginePresencePeer> peer(service_->peers, key.key);
        if (!peer) return out;
        {
            // The lock covers the walk and the copying into strings, since items may come and go
            // on other threads once it is released.
            CoreLockGuard guard(&peer->outgoing.lock);
            for (EnginePresenceItem *item = peer->outgoing.first; item != nullptr; item = item->next) {
                EnginePresenceMessage m;
                // Items that do not parse or are of another kind are passed over. The name is read
                // up to its closing zero, while the value is taken by its length; the result has
                // the form name=value.
                if (engine_presence_message_parse(item->data, item->length, &m) == CORE_OK &&
                    m.kind == ENGINE_PRESENCE_PROPERTY)
                    out.push_back(std::string(reinterpret_cast<const char *>(m.nameKey)) + "=" +
                                  std::string(reinterpret_cast<const char *>(m.value), m.valueLength));
            }
        }
        return out;
    }

    // Accepted status changes enter this queue and other properties do not, so the difference
    // between two readings counts the accepted statuses as long as no task run drains it.
    uint64_t statuses_queued() { return core_queue_count(service_->statusQueue); }

    uint32_t deny_entries()
    {
        // Needs a living network core, as the fixture's service provides. The live count is read
        // under the lock of the store, because commands change the list from elsewhere.
        FlowmeshCore *core = flowmesh_core_acquire();
        core_store_lock(core->deny);
        const uint32_t n = core->deny->live;
        core_store_unlock(core->deny);
        flowmesh_core_release(core);
        return n;
    }
};

// Setting the state it already has returns CORE_DONE and posts nothing, while a real change
// returns CORE_OK and posts once. A query posts the current state even if nothing changed, so one
// change and two queries make three equal events.
TEST_F(PresenceService, StateIsPostedOnChangeAndOnQuery)
{
    EXPECT_EQ(posted_states(), (std::vector<uint32_t>{ENGINE_PRESENCE_OFFLINE})) << "creation reports offline";
    EXPECT_EQ(engine_presence_set_state(service_, ENGINE_PRESENCE_OFFLINE), CORE_DONE);
    EXPECT_EQ(engine_presence_set_state(service_, ENGINE_PRESENCE_START_FAILED), CORE_OK);
    EXPECT_EQ(engine_presence_set_state(service_, ENGINE_PRESENCE_START_FAILED), CORE_DONE);
    command(ENGINE_CMD_PRESENCE_QUERY, nullptr, 0);
    command(ENGINE_CMD_PRESENCE_QUERY, nullptr, 0);
    EXPECT_EQ(posted_states(), (std::vector<uint32_t>{ENGINE_PRESENCE_START_FAILED, ENGINE_PRESENCE_START_FAILED,
                                                      ENGINE_PRESENCE_START_FAILED}));
}

// Walks one service through online, busy, offline and away. Requesting a status only queues it;
// the network follows in the next task_run, which is why a run stands between each request and its
// checks.
TEST_F(PresenceService, OwnStatusStartsAndStopsTheNetwork)
{
    // Discards the offline state posted at creation, so the later comparisons see only what the
    // runs cause.
    posted_states();
    register_callbacks();
    EXPECT_EQ(network_state(), FLOWMESH_NETWORK_STOPPED) << "registering starts nothing";

    task_run();  // the status queued at creation: online, coming from offline
    EXPECT_EQ(network_state(), FLOWMESH_NETWORK_STARTED);
    EXPECT_EQ(posted_states(), (std::vector<uint32_t>{ENGINE_PRESENCE_ONLINE}));
    // An event of the wrong size is no match and the wait goes on. The adapter travels as a flat
    // copy, so its next pointer has to arrive as null: a link into the sender's list would mean
    // nothing to the receiver.
    EXPECT_TRUE(recorder_.wait_for(ENGINE_EVT_ADAPTER_ADDED, [](const Event &e) {
        CoreNetAdapter adapter;
        if (e.data.size() != sizeof(adapter)) return false;
        memcpy(&adapter, e.data.data(), sizeof(adapter));
        return adapter.next == nullptr && strcmp(adapter.id, "6C6F1F") == 0 && adapter.address.address == loopback(31);
    })) << "the running adapter is reported";

    // The library reports each running adapter back when asked.
    command(ENGINE_CMD_ADAPTERS_REPORT, nullptr, 0);
    // The answer to the report command arrives as ENGINE_EVT_ADAPTER_LOST. The network itself
    // keeps running, as the check after the next run shows.
    EXPECT_TRUE(recorder_.wait_for(ENGINE_EVT_ADAPTER_LOST, [](const Event &e) {
        CoreNetAdapter adapter;
        if (e.data.size() != sizeof(adapter)) return false;
        memcpy(&adapter, e.data.data(), sizeof(adapter));
        return adapter.next == nullptr && strcmp(adapter.id, "6C6F1F") == 0;
    }));

    // Busy and online both keep the network started and map to the same presence state, so the
    // change of status posts no state event.
    ASSERT_EQ(engine_presence_request_status(service_, ENGINE_STATUS_BUSY, strlen(ENGINE_STATUS_BUSY)), CORE_OK);
    task_run();
    EXPECT_EQ(network_state(), FLOWMESH_NETWORK_STARTED);
    EXPECT_TRUE(posted_states().empty()) << "busy is news for the peers only";

    ASSERT_EQ(engine_presence_request_status(service_, ENGINE_STATUS_OFFLINE, strlen(ENGINE_STATUS_OFFLINE)), CORE_OK);
    task_run();
    EXPECT_EQ(network_state(), FLOWMESH_NETWORK_STOPPED);
    EXPECT_EQ(posted_states(), (std::vector<uint32_t>{ENGINE_PRESENCE_OFFLINE}));

    // Offline: restart requests are discarded, nothing starts.
    service_->restartRequests.store(2);
    // No status is queued for this run, so the two requests are all it has to deal with. Both are
    // cleared at once; if they were kept, they would cause a restart as soon as the service went
    // online.
    task_run();
    EXPECT_EQ(service_->restartRequests.load(), 0u);
    EXPECT_EQ(network_state(), FLOWMESH_NETWORK_STOPPED);

    // Away needs the network just as online does, so leaving offline for away starts it and
    // reports ONLINE.
    ASSERT_EQ(engine_presence_request_status(service_, ENGINE_STATUS_AWAY, strlen(ENGINE_STATUS_AWAY)), CORE_OK);
    task_run();
    EXPECT_EQ(network_state(), FLOWMESH_NETWORK_STARTED);
    EXPECT_EQ(posted_states(), (std::vector<uint32_t>{ENGINE_PRESENCE_ONLINE}));

    // A restart request while running: stopped and started again.
    service_->restartRequests.store(1);
    task_run();
    EXPECT_EQ(service_->restartRequests.load(), 0u);
    EXPECT_EQ(network_state(), FLOWMESH_NETWORK_STARTED);
    // The stop in the middle of a restart stays internal. If it were posted, listeners would see
    // an OFFLINE and a second ONLINE for a service that never changed its status.
    EXPECT_TRUE(posted_states().empty()) << "still online";

    // The length 17 covers the whole text, so it is the unknown name that is refused, already at
    // the request and before anything is queued.
    EXPECT_EQ(engine_presence_request_status(service_, "status.gone.value", 17), CORE_ERR);
}

// An adapter whose address this machine does not have: every start fails.
class PresenceStartFails : public PresenceService {
protected:
    EngineNetworkSetup make_setup() override
    {
        EngineNetworkSetup setup = loopback_setup(last_);
        // The address comes from a block reserved for documentation, so no ordinary machine owns
        // it and the network cannot be opened on it. It is stored in network byte order. The flags
        // are replaced as a whole, which leaves nothing of the loopback setup's own flags.
        setup.network.adapters[0].address.address = htonl(0xC0000263);  // 192.0.2.99
        setup.network.adapters[0].flags = CORE_ADAPTER_HAS_IPV4 | CORE_ADAPTER_LAN;
        return setup;
    }
};

// A failed start leaves one restart request behind, and the next run uses it up and leaves one
// again. Three failed runs therefore end with a count of 1, not 3. The state is posted once, since
// repeating START_FAILED is no change.
TEST_F(PresenceStartFails, FailureIsReportedOnceAndRetried)
{
    posted_states();
    register_callbacks();
    task_run();
    EXPECT_EQ(network_state(), FLOWMESH_NETWORK_STOPPED);
    EXPECT_EQ(service_->restartRequests.load(), 1u) << "the next run retries";
    task_run();
    task_run();
    EXPECT_EQ(service_->restartRequests.load(), 1u);
    EXPECT_EQ(posted_states(), (std::vector<uint32_t>{ENGINE_PRESENCE_START_FAILED}));

    // Going offline ends the retries.
    ASSERT_EQ(engine_presence_request_status(service_, ENGINE_STATUS_OFFLINE, strlen(ENGINE_STATUS_OFFLINE)), CORE_OK);
    // The offline status wins over the pending retry: the request is discarded and the state moves
    // from START_FAILED to OFFLINE, which is a change and so is posted.
    task_run();
    EXPECT_EQ(service_->restartRequests.load(), 0u);
    EXPECT_EQ(posted_states(), (std::vector<uint32_t>{ENGINE_PRESENCE_OFFLINE}));
}

class PresenceCreatedOffline : public PresenceService {
protected:
    void SetUp() override
    {
        // Has to be set before the base SetUp runs, because that creates the service with this
        // status.
        status_ = ENGINE_STATUS_OFFLINE;
        PresenceService::SetUp();
    }
};

TEST_F(PresenceCreatedOffline, NeverStartsTheNetworkUntilTheStatusChanges)
{
    register_callbacks();
    service_->restartRequests.store(1);
    // Several runs, so that both the status queued at creation and the restart request are dealt
    // with and a delayed start would show.
    for (int i = 0; i < 3; ++i) task_run();
    EXPECT_EQ(network_state(), FLOWMESH_NETWORK_STOPPED);
    EXPECT_EQ(service_->restartRequests.load(), 0u);
    // This one event dates from creation; handling the queued offline status repeats the same
    // state and posts nothing.
    EXPECT_EQ(posted_states(), (std::vector<uint32_t>{ENGINE_PRESENCE_OFFLINE}));

    // Here the status arrives as a node property command instead of a direct request. Both ways
    // end in the status queue, and the next run acts on it.
    property_command(ENGINE_PROP_STATUS, ENGINE_STATUS_ONLINE);
    task_run();
    EXPECT_EQ(network_state(), FLOWMESH_NETWORK_STARTED);
    EXPECT_EQ(posted_states(), (std::vector<uint32_t>{ENGINE_PRESENCE_ONLINE}));
}

TEST_F(PresenceService, GoingOnlineAndOfflineRunTheTask)
{
    posted_states();
    // Unlike the tests above, this one uses the real task on the executor, so its effects are
    // awaited instead of being checked right after a call. A return value of 0 means no task was
    // started.
    const uint64_t task = engine_presence_go_online(service_, nullptr);
    ASSERT_NE(task, 0u);
    EXPECT_EQ(engine_presence_go_online(service_, nullptr), 0u) << "one task at a time";
    // Registration, then the start: two runs of the real task.
    EXPECT_TRUE(recorder_.wait_for(ENGINE_EVT_PRESENCE_STATE, [](const Event &e) {
        // Only the first of the four bytes is compared, which is the low byte of the state on a
        // little-endian host.
        return e.data.size() == 4 && e.data[0] == ENGINE_PRESENCE_ONLINE;
    }));
    EXPECT_EQ(service_->runWord.load(), static_cast<uint32_t>(ENGINE_PRESENCE_RUNNING));

    // When this returns, the task id is cleared and the run word is back at IDLE, so going online
    // again is possible. The network may still be stopping at that point, hence the polling below.
    ASSERT_EQ(engine_presence_go_offline(service_), CORE_OK);
    EXPECT_EQ(service_->presenceTask.load(), 0u);
    EXPECT_EQ(service_->runWord.load(), static_cast<uint32_t>(ENGINE_PRESENCE_IDLE));
    EXPECT_TRUE(wait_until([] { return network_state() == FLOWMESH_NETWORK_STOPPED; }))
        << "the library stops its network on its own thread";
    // Waiting for an event does not remove it, so both states are still here. Taking them matters
    // for what follows: otherwise the next wait would be satisfied by the first ONLINE.
    EXPECT_EQ(posted_states(), (std::vector<uint32_t>{ENGINE_PRESENCE_ONLINE, ENGINE_PRESENCE_OFFLINE}));

    // Online again: the network starts anew with the status it had.
    ASSERT_NE(engine_presence_go_online(service_, nullptr), 0u);
    EXPECT_TRUE(recorder_.wait_for(ENGINE_EVT_PRESENCE_STATE, [](const Event &e) {
        return e.data.size() == 4 && e.data[0] == ENGINE_PRESENCE_ONLINE;
    }));
    EXPECT_EQ(network_state(), FLOWMESH_NETWORK_STARTED);
    ASSERT_EQ(engine_presence_go_offline(service_), CORE_OK);
}

TEST_F(PresenceService, NodePropertyIsBroadcastToEveryPeer)
{
    session_event("session.b", FLOWMESH_SESSION_UP, "node.b", loopback(2));
    session_event("session.c", FLOWMESH_SESSION_UP, "node.c", loopback(3));
    // Creation has already queued a status and no task run drains the queue here, so the check is
    // made against this starting count and not against zero.
    const uint64_t before = statuses_queued();

    property_command(ENGINE_PROP_FIRSTNAME, "Alice");
    property_command(ENGINE_PROP_STATUS, ENGINE_STATUS_BUSY);
    property_command(ENGINE_PROP_STATUS, "status.gone.value");       // unknown: dropped
    property_command(ENGINE_PROP_LASTNAME, std::string(257, 'x'));  // breaks its rule: dropped
    // Four commands were sent. Two are valid and reach the peers, but only one of those is a
    // status, so the queue grows by 1.
    EXPECT_EQ(statuses_queued(), before + 1);
    for (const char *session : {"session.b", "session.c"}) {
        std::vector<std::string> properties;
        // The list is assigned inside the predicate, so the last one read is still at hand after
        // the wait, even if it timed out. Messages keep their order: the four of the full state
        // take indexes 0 to 3 and the broadcasts 4 and 5.
        wait_until([&] { return (properties = queued_properties(session)).size() == 6; });
        ASSERT_EQ(properties.size(), 6u) << session << ": four of the full state and two broadcasts";
        EXPECT_EQ(properties[4], "node.firstname.field=Alice");
        EXPECT_EQ(properties[5], "node.status.field=status.busy.value");
    }

    // A command whose value length claims more than it carries is dropped.
    EngineNodeProperty header = {};
    core_name_format(&header.name, "%s", ENGINE_PROP_STATUS);
    header.length = 1000;
    // Only the header is sent, with no value bytes behind it, while its length says 1000. Going by
    // that length would read past the end of the message.
    command(ENGINE_CMD_NODE_PROPERTY, &header, sizeof(header));
    EXPECT_EQ(statuses_queued(), before + 1);
}

TEST_F(PresenceService, RefreshDropsEveryPeer)
{
    session_event("session.b", FLOWMESH_SESSION_UP);
    complete_peer("session.b");
    // These cycles bring out the events of the new peer, and the take below discards them, so only
    // the effects of the refresh are compared later.
    engine_presence_cycle(service_);
    engine_presence_cycle(service_);
    recorder_.take();

    command(ENGINE_CMD_PRESENCE_REFRESH, nullptr, 0);
    EXPECT_NE(service_->changes.load(), 0u);
    // The peer has to be reported lost and leave the store. The session sends nothing new, so no
    // ENGINE_EVT_PEER_FOUND may follow.
    engine_presence_cycle(service_);
    engine_presence_cycle(service_);
    EXPECT_EQ(codes_of(recorder_.take({ENGINE_EVT_PEER_LOST, ENGINE_EVT_PEER_FOUND})),
              (std::vector<uint32_t>{ENGINE_EVT_PEER_LOST}));
    EXPECT_EQ(live_peers(), 0u);
}

// Keeps a running total of restart requests: an add or a removal that changes the list asks for
// one, and a command without effect asks for none. No task run takes place after the registration,
// so the count only grows.
TEST_F(PresenceService, AdapterSlotsRequestRestarts)
{
    register_callbacks();
    CoreNetAdapter adapter = {};
    adapter.next = reinterpret_cast<CoreNetAdapter *>(static_cast<uintptr_t>(0x1234));  // never followed
    adapter.flags = CORE_ADAPTER_HAS_IPV4;
    snprintf(adapter.id, sizeof(adapter.id), "%s", "65746831");

    command(ENGINE_CMD_ADAPTER_ADD, &adapter, sizeof(adapter));
    EXPECT_TRUE(wait_until([&] { return service_->restartRequests.load() == 1; }));
    {
        FlowmeshCore *core = flowmesh_core_acquire();
        CoreLockGuard guard(&core->allow_lock);
        // Slot 0 belongs to the adapter of the setup, so the first one added lands in slot 1. Its
        // next pointer must have been cleared, as the value sent is meaningless here.
        EXPECT_STREQ(core->allow_list[1].id, "65746831") << "the first free slot";
        EXPECT_EQ(core->allow_list[1].next, nullptr);
        flowmesh_core_release(core);
    }
    command(ENGINE_CMD_ADAPTER_ADD, &adapter, sizeof(adapter) - 1);  // short: dropped
    command(ENGINE_CMD_ADAPTER_REMOVE, &adapter, sizeof(adapter));
    EXPECT_TRUE(wait_until([&] { return service_->restartRequests.load() == 2; }));
    command(ENGINE_CMD_ADAPTER_REMOVE, &adapter, sizeof(adapter));  // gone already: no request

    // All sixteen slots in use: nothing is added and no restart is asked for.
    for (int i = 0; i < 15; ++i) {
        snprintf(adapter.id, sizeof(adapter.id), "6574683%X", i);
        command(ENGINE_CMD_ADAPTER_ADD, &adapter, sizeof(adapter));
    }
    EXPECT_TRUE(wait_until([&] { return service_->restartRequests.load() == 17; }));
    snprintf(adapter.id, sizeof(adapter.id), "%s", "77616E30");
    command(ENGINE_CMD_ADAPTER_ADD, &adapter, sizeof(adapter));
    // The pipe that carries the requests delivers in order: one more
    // removal's request shows that nothing came before it.
    snprintf(adapter.id, sizeof(adapter.id), "%s", "65746830");
    command(ENGINE_CMD_ADAPTER_REMOVE, &adapter, sizeof(adapter));
    EXPECT_TRUE(wait_until([&] { return service_->restartRequests.load() >= 18; }));
    // The wait accepts 18 or more and this check wants exactly 18, so a request from the refused
    // add would show up as 19.
    EXPECT_EQ(service_->restartRequests.load(), 18u);
}

TEST_F(PresenceService, DenyListCommands)
{
    // Packed, so that address and port follow each other in six bytes, the size the commands
    // expect. Ordinary alignment would pad the struct to eight.
    struct Endpoint {
        uint32_t address;
        uint16_t port;
    } __attribute__((packed));
    static_assert(sizeof(Endpoint) == 6, "");
    const Endpoint endpoint = {loopback(7), htons(5000)};
    const Endpoint address = {loopback(8), 0};
    const Endpoint zero = {0, 0};
    CoreName node;
    core_name_format(&node, "node.blocked");

    command(ENGINE_CMD_BLOCK_ENDPOINT, &endpoint, sizeof(endpoint));
    command(ENGINE_CMD_BLOCK_ADDRESS, &address, sizeof(address));
    command(ENGINE_CMD_BLOCK_NODE, &node, sizeof(node));
    command(ENGINE_CMD_BLOCK_ENDPOINT, &endpoint, 5);  // short: dropped
    // One entry of each kind. They are removed one by one below, and the count falling from 3 to 0
    // in single steps shows that an unblock command touches only its own kind of entry.
    EXPECT_EQ(deny_entries(), 3u);

    // An all-zero key names no entry; it must not match the unused (zero)
    // fields of entries of the other kinds.
    command(ENGINE_CMD_UNBLOCK_ENDPOINT, &zero, sizeof(zero));
    command(ENGINE_CMD_UNBLOCK_ADDRESS, &zero, sizeof(zero));
    CoreName no_node = {};
    command(ENGINE_CMD_UNBLOCK_NODE, &no_node, sizeof(no_node));
    EXPECT_EQ(deny_entries(), 3u);

    command(ENGINE_CMD_UNBLOCK_ADDRESS, &address, sizeof(address));
    EXPECT_EQ(deny_entries(), 2u);
    // Unblocking accepts the bare name key, although the node was blocked with the whole CoreName.
    command(ENGINE_CMD_UNBLOCK_NODE, node.key, CORE_NAME_KEY_SIZE);
    EXPECT_EQ(deny_entries(), 1u);
    command(ENGINE_CMD_UNBLOCK_ENDPOINT, &endpoint, sizeof(endpoint));
    EXPECT_EQ(deny_entries(), 0u);
}

TEST_F(PresenceService, DiscoveryModeAppliesAtTheRestartItAsksFor)
{
    register_callbacks();
    task_run();
    // The network must be running first, since an offline service discards restart requests and
    // the new mode would not be seen to take effect.
    ASSERT_EQ(network_state(), FLOWMESH_NETWORK_STARTED);
    const uint32_t mode = 3;
    command(ENGINE_CMD_DISCOVERY_MODE, &mode, sizeof(mode));
    EXPECT_EQ(service_->restartRequests.load(), 1u);
    task_run();
    EXPECT_EQ(network_state(), FLOWMESH_NETWORK_STARTED);
    FlowmeshCore *core = flowmesh_core_acquire();
    ASSERT_NE(core, nullptr);
    // The mode is read from the configuration of the live core after the restart. The core is
    // acquired only now and released again, so no reference is held across the restart.
    EXPECT_EQ(core->config.announce_mode, 3u);
    flowmesh_core_release(core);
}

}  // namespace
