// Two engines' presence services meeting for real: each runs in a process
// of its own (this binary, started with --presence-node) inside a network
// namespace, the two joined by a veth pair. Each process starts an engine
// node with its profile properties, derives the network configuration from
// an EngineConfig, creates its presence service and goes online; the
// presence task starts the network library, the nodes meet by LAN
// discovery, exchange their properties on the service stream and report
// each other found and changed. One node stands in for the binding service
// and opens "p2p.bnd.strm", which the default services mode requires.
// Each process prints the engine events as JSON lines.
#include <gtest/gtest.h>

#include <openssl/evp.h>
#include <openssl/rand.h>

#include <atomic>
#include <cstdio>
#include <cstring>
#include <mutex>
#include <string>
#include <vector>

#include "core/crypto.h"
#include "core/topic.h"
#include "engine/codes.h"
#include "engine/config.h"
#include "engine/node.h"
#include "engine/peers.h"
#include "engine/presence.h"
#include "flowmesh/core.h"
#include "netns_support.h"
#include "flowmesh/session.h"

namespace {

// ---- the node process ----

std::mutex g_emit_mutex;

// Callable from several threads: the lock spans text, newline and flush, so two events can't mix
// within one line. The flush matters because stdout is fully buffered when it is not a terminal,
// and a reader would otherwise see events late. The format attribute lets the compiler check
// arguments against the format.
__attribute__((format(printf, 1, 2))) void emit(const char *format, ...)
{
    std::lock_guard<std::mutex> guard(g_emit_mutex);
    va_list args;
    va_start(args, format);
    vprintf(format, args);
    va_end(args);
    printf("\n");
    fflush(stdout);
}

// A value as JSON text: printable characters only.
std::string printable(const uint8_t *data, uint64_t length)
{
    std::string out;
    // Replaces one byte with one '?', so the printed value keeps its length. The double quote is
    // replaced too, as it would end the JSON string early.
    for (uint64_t i = 0; i < length; ++i) out += data[i] >= 0x20 && data[i] < 0x7F && data[i] != '"' ? char(data[i]) : '?';
    return out;
}

CoreResult on_event(const CoreQueueEntry *message, void **)
{
    const auto *data = static_cast<const uint8_t *>(message->data);
    switch (message->type) {
    case ENGINE_EVT_PRESENCE_STATE: {
        uint32_t state = 0;
        // A message of any other length is reported as state 0 instead of being read.
        if (message->length == sizeof(state)) memcpy(&state, data, sizeof(state));
        emit("{\"event\":\"state\",\"state\":%u}", state);
        break;
    }
    case ENGINE_EVT_PEER_FOUND:
    case ENGINE_EVT_PEER_LOST:
    case ENGINE_EVT_PEER_CHANGED:
    case ENGINE_EVT_PEER_READY: {
        // Longer messages are accepted, since only the leading record is read; the full length
        // goes into the line, where the test checks it for "ready".
        if (message->length < sizeof(EnginePeerRecord)) break;
        EnginePeerRecord record;
        memcpy(&record, data, sizeof(record));
        // Indexed by distance from ENGINE_EVT_PEER_FOUND, so the order must follow the event
        // codes: offset 1 is "lost", 3 is "ready". The empty slot at offset 2 keeps the later
        // names in place.
        const char *names[] = {"found", "lost", "", "ready", "changed"};
        emit("{\"event\":\"%s\",\"peer\":\"%s\",\"length\":%llu}", names[message->type - ENGINE_EVT_PEER_FOUND],
             record.peerName.text, static_cast<unsigned long long>(message->length));
        break;
    }
    case ENGINE_EVT_PEER_PROPERTY: {
        if (message->length < sizeof(EngineNodeProperty)) break;
        EngineNodeProperty header;
        memcpy(&header, data, sizeof(header));
        // The stated value length must match the bytes after the header exactly, which also keeps
        // printable() inside the message.
        if (header.length != message->length - sizeof(header)) break;
        emit("{\"event\":\"property\",\"peer\":\"%s\",\"name\":\"%s\",\"value\":\"%s\"}", header.record.peerName.text,
             header.name.text, printable(data + sizeof(header), header.length).c_str());
        break;
    }
    default: break;
    }
    return CORE_OK;
}

// The binding service's part that presence waits for: the binding stream.
int accept_bind_stream(void *record, FlowmeshStreamAnswer *answer)
{
    // Both nodes register this, but it says yes only to the binding stream; a request for any
    // other stream name gets 0 and no owner name.
    const auto *request = static_cast<const FlowmeshStreamRequest *>(record);
    if (core_name_cmp_str(request->kind.stream_name.key, ENGINE_STREAM_BIND) != 0) return 0;
    core_name_format(&answer->owner_name, "presence.netns");
    return 1;
}

// Registered only with --open-bind, so one side opens the stream and the other answers through
// accept_bind_stream. It acts once the session is up and ignores other session events.
int open_bind_stream(void *record, FlowmeshStreamAnswer *)
{
    const auto *event = static_cast<const FlowmeshSessionEvent *>(record);
    if (event->zero != 0 || event->info == nullptr || event->info->state != FLOWMESH_SESSION_UP) return 0;
    FlowmeshStreamParams params = {};
    params.send_buffer = 0x10000;
    params.receive_buffer = 0x10000;
    core_name_format(&params.owner_name, "presence.netns");
    params.kind.kind = FLOWMESH_STREAM_RELIABLE;
    core_name_format(&params.kind.stream_name, "%s", ENGINE_STREAM_BIND);
    emit("{\"event\":\"bind_open\",\"result\":%d}", flowmesh_session_open_stream(&event->session, &params));
    return 0;
}

// Builds the layout that on_event reads back: a header, then the value without a terminating zero.
// For "status.busy.value" header.length is 17 and the message is 17 bytes longer than the header.
void post_status(const std::string &value)
{
    std::vector<uint8_t> message(sizeof(EngineNodeProperty) + value.size());
    EngineNodeProperty header = {};
    core_name_format(&header.name, "%s", ENGINE_PROP_STATUS);
    header.length = value.size();
    memcpy(message.data(), &header, sizeof(header));
    memcpy(message.data() + sizeof(header), value.data(), value.size());
    engine_post_command(ENGINE_CMD_NODE_PROPERTY, message.data(), message.size());
}

// Returns 1 when the node or the presence service can't be created, otherwise 0 after a full
// shutdown. Properties are added before the list is sealed, and the event topic is subscribed
// before going online so that the first events are not missed.
int run_node(const std::string &name, const std::string &system, bool open_bind)
{
    if (engine_node_start(0) != CORE_OK) return 1;
    const std::string direction = "direction.bidirectional.value";
    engine_node_property_add(ENGINE_PROP_USERID, name.data(), name.size());
    engine_node_property_add(ENGINE_PROP_DIRECTION, direction.data(), direction.size());
    engine_node_property_add(ENGINE_PROP_STATUS, ENGINE_STATUS_ONLINE, strlen(ENGINE_STATUS_ONLINE));
    // A value far longer than the others, so the exchange is also tried with 4096 bytes; the test
    // compares all of them.
    const std::string avatar(4096, 'a');
    engine_node_property_add(ENGINE_PROP_AVATAR, avatar.data(), avatar.size());
    engine_node_properties_seal();

    CoreName topic;
    core_name_format(&topic, "%s", ENGINE_EVENT_TOPIC);
    CoreTopicSubscription subscription = {on_event, {nullptr, nullptr}};
    const uint64_t key = core_topic_subscribe(&topic, &subscription);

    // The record as the interface side fills it.
    EngineConfig config = {};
    config.binderDirection = 3;
    config.networkFlags = 0x17;
    config.nodeKind = ENGINE_NODE_MEDIA;
    config.networkMode = 1;
    config.servicesMode = 10;
    config.network.basePort = 60149;
    config.network.adapterIndex = -1;
    config.network.networkOption = FLOWMESH_KEYS_128;
    // Both processes get the same system name from the test, while the user id differs. The
    // precision cuts at 32 characters; "presence.netns." takes 15, which leaves room for the
    // process id.
    core_name_format(&config.network.systemNodeName, "%.32s", system.c_str());
    core_name_format(&config.network.nodeUserId, "%.32s", name.c_str());
    // Random bytes give each process a node key of its own. They must be in place before
    // core_name_make works on the name.
    RAND_bytes(config.network.nodeKey.key, CORE_NAME_KEY_SIZE);
    core_name_make(&config.network.nodeKey);
    EVP_PKEY *rsa = core_rsa_generate();
    EngineNetworkSetup setup;
    engine_config_network(&config, rsa, &setup);

    EnginePresenceService *service = engine_presence_create(&setup);
    if (service == nullptr) {
        emit("{\"event\":\"error\",\"reason\":\"no presence service\"}");
        return 1;
    }
    // Both callbacks are registered before going online, so the first session already finds them.
    const FlowmeshCallbacks request = {accept_bind_stream, {0, 0}}, session = {open_bind_stream, {0, 0}};
    const uint64_t request_token = flowmesh_register_request_callbacks(&request);
    uint64_t session_token = 0;
    if (open_bind) session_token = flowmesh_register_session_callbacks(&session);
    engine_presence_go_online(service, nullptr);
    emit("{\"event\":\"started\"}");

    char line[256];
    // The main thread waits here while events arrive through the callbacks. "quit" or the end of
    // stdin leaves the loop, so closing the input also shuts the node down.
    while (fgets(line, sizeof(line), stdin) != nullptr) {
        // Cuts the line ending, without which "quit" would not match and the status value would
        // carry a newline.
        line[strcspn(line, "\r\n")] = '\0';
        if (strcmp(line, "quit") == 0) break;
        if (strncmp(line, "status ", 7) == 0) post_status(line + 7);
    }
    engine_presence_go_offline(service);
    flowmesh_unregister_request_callbacks(request_token);
    // A null core skips the unregistering; an acquired one is released again after its event table
    // was used.
    if (FlowmeshCore *core = flowmesh_core_acquire()) {
        flowmesh_unregister_callbacks(core->events, FLOWMESH_EVENTS_SESSION, session_token);
        flowmesh_core_release(core);
    }
    engine_presence_destroy(&service);
    core_topic_unsubscribe(&topic, key);
    EngineNode *node = engine_node_running();
    engine_node_stop(&node);
    EVP_PKEY_free(rsa);
    // Printed after all the teardown above, so this line shows that the shutdown ran to its end.
    emit("{\"event\":\"stopped\"}");
    return 0;
}

// ---- the test ----

size_t count(Node &node, const std::string &event, const std::string &name = "", const std::string &value = "")
{
    // Without a field name every event of that type counts; with one, the field must also equal
    // the value, compared as text.
    size_t n = 0;
    for (const std::string &line : node.lines())
        if (field(line, "event") == event && (name.empty() || field(line, name) == value)) ++n;
    return n;
}

bool has_property(Node &node, const std::string &name, const std::string &value)
{
    // Searches the whole log, not just the latest value, so an earlier status still matches after
    // a change.
    for (const std::string &line : node.lines())
        if (field(line, "event") == "property" && field(line, "name") == name && field(line, "value") == value)
            return true;
    return false;
}

class PresenceNetns : public ::testing::Test {
protected:
    void SetUp() override
    {
        // A non-empty g_skip is shown as the reason, and the test body does not run.
        if (!g_skip.empty()) GTEST_SKIP() << g_skip;
    }
};

TEST_F(PresenceNetns, TwoNodesMeetExchangeProfilesAndSeeStatusChanges)
{
    // Declared before the nodes, so the namespaces outlive both Node objects.
    Topology topology(2);
    ASSERT_TRUE(topology.ok());
    const std::string system = "presence.netns." + std::to_string(getpid());
    Node alice(topology.ns(0), {"--presence-node", "alice", system, "--open-bind"});
    Node bob(topology.ns(1), {"--presence-node", "bob", system});
    ASSERT_TRUE(alice.started() && bob.started());

    ASSERT_TRUE(wait_until([&] { return count(alice, "state", "state", "3") > 0 && count(bob, "state", "state", "3") > 0; },
                         60000))
        << "the presence tasks started the network\nalice:\n" << alice.all() << "bob:\n" << bob.all();
    // The checks below read the logs without waiting, so they rely on "changed" arriving after the
    // other events.
    ASSERT_TRUE(wait_until([&] { return count(alice, "changed", "peer", "bob") > 0 && count(bob, "changed", "peer", "alice") > 0; },
                         30000))
        << "each reports the other found, ready and changed\nalice:\n" << alice.all() << "bob:\n" << bob.all();
    for (Node *node : {&alice, &bob}) {
        const std::string other = node == &alice ? "bob" : "alice";
        EXPECT_EQ(count(*node, "found", "peer", other), 1u);
        // Pins the exact byte length of the ready message, which on_event prints as a number and
        // field() yields as text.
        EXPECT_EQ(count(*node, "ready", "length", "440"), 1u);
        EXPECT_TRUE(has_property(*node, ENGINE_PROP_USERID, other));
        EXPECT_TRUE(has_property(*node, ENGINE_PROP_STATUS, ENGINE_STATUS_ONLINE));
        EXPECT_TRUE(has_property(*node, ENGINE_PROP_DIRECTION, "direction.bidirectional.value"));
        EXPECT_TRUE(has_property(*node, ENGINE_PROP_AVATAR, std::string(4096, 'a')));
    }

    alice.command("status status.busy.value");
    EXPECT_TRUE(wait_until([&] { return has_property(bob, ENGINE_PROP_STATUS, ENGINE_STATUS_BUSY); }, 60000))
        << bob.all();

    // Going to the offline status: the peer hears it before the network
    // stops, and reports alice lost.
    alice.command("status status.offline.value");
    EXPECT_TRUE(wait_until([&] { return count(bob, "lost", "peer", "alice") > 0; }, 60000)) << bob.all();
    // Checked without a wait: once "lost" has arrived, the offline status must already be in bob's
    // log.
    EXPECT_TRUE(has_property(bob, ENGINE_PROP_STATUS, ENGINE_STATUS_OFFLINE));
    // Needs a second line with state 1, so a single earlier one can't end the wait.
    EXPECT_TRUE(wait_until([&] { return count(alice, "state", "state", "1") > 1; }, 60000)) << alice.all();
    // Still one "found" after both status changes: they were reported on the known peer, not by
    // finding alice anew.
    EXPECT_EQ(count(bob, "found", "peer", "alice"), 1u);

    alice.stop();
    bob.stop();
    EXPECT_EQ(alice.exit_code(), 0);
    EXPECT_EQ(bob.exit_code(), 0);
    EXPECT_EQ(count(alice, "stopped"), 1u);
}

}  // namespace

int main(int argc, char **argv)
{
    // Handled before GoogleTest starts, so a node process runs no tests. It needs a name and a
    // system name; with fewer arguments the program runs as the test.
    if (argc >= 4 && strcmp(argv[1], "--presence-node") == 0)
        return run_node(argv[2], argv[3], argc >= 5 && strcmp(argv[4], "--open-bind") == 0);
    ::testing::InitGoogleTest(&argc, argv);
    return RUN_ALL_TESTS();
}
