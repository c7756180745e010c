/*
 * Drives the facade with a real engine and checks what its listeners hear, which start record
 * reaches the command topic and what the node publishes. One environment starts the facade for the
 * whole process, and the fixture stops the engine before and after each of its tests. State
 * changes run on the facade's worker: run_state() queues a marker behind the request and returns
 * once the worker has passed it, so the checks that follow see finished work. The marker proves
 * this only while the facade is subscribed ahead of the watch, so tests that take them off the
 * queue restore that order.
 */
#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <cstring>
#include <stdexcept>
#include <string>
#include <thread>
#include <vector>

#include "core/sync.h"
#include "core/values.h"
#include "engine/codes.h"
#include "engine/config.h"
#include "engine/engine.h"
#include "engine/node.h"
#include "engine/presence.h"
#include "engine/session.h"
#include "gui/services/engine_support.h"
#include "ravelkit/devices.h"
#include "ravelkit/elements.h"
#include "ravelkit/linux_values.h"
#include "services/config.h"
#include "services/facade.h"
#include "wait.h"

using namespace facade_support;

namespace {

// The start-up addresses the facade publishes when it makes the engine.
const std::vector<std::string> kStartupAddresses = {"192.0.2.10", "198.51.100.200"};

class StartupEnvironment : public FacadeEnvironment {
public:
    void SetUp() override
    {
        // Must come before the base SetUp(), which creates the facade; the addresses are published
        // when the engine is made, and later changes would come too late for the test that reads
        // them.
        PkInitConfig::instance()->addresses = kStartupAddresses;
        FacadeEnvironment::SetUp();
    }
};

// The initialiser registers the environment before main() runs the tests. GoogleTest takes
// ownership of the object, so nothing here deletes it.
const ::testing::Environment *const kEnvironment = ::testing::AddGlobalTestEnvironment(new StartupEnvironment);

// Copies the raw key and lets core_name_make() derive the text forms, so the result can stand in a
// record that is compared byte for byte.
CoreName name_from(const PkXID &id)
{
    CoreName name{};
    memcpy(name.key, id.key, sizeof(name.key));
    core_name_make(&name);
    return name;
}

std::string property(const char *name)
{
    CoreName key = name_of(name);
    std::vector<uint8_t> value(ENGINE_PROP_AVATAR_MAX);
    uint64_t length = 0;
    if (engine_node_property_get(engine_node_running(), key.key, value.data(), value.size(), &length) != CORE_OK)
        return "<none>";
    return std::string(reinterpret_cast<const char *>(value.data()), static_cast<size_t>(length));
}

std::vector<std::string> property_names()
{
    std::vector<std::string> names;
    EngineNode *node = engine_node_running();
    if (node == nullptr) return names;
    // The list is walked under the node's lock, and the names are copied out so that they stay
    // valid after it is released. List order is kept, since a test compares it.
    CoreLockGuard guard(node->lock);
    for (EngineNodePropertyEntry *e = node->first; e != nullptr; e = e->next) names.push_back(e->name.text);
    return names;
}

// The 4-byte value list 1 holds under key + index, or -1 when none.
int64_t framework_value(const char *key, uint32_t index)
{
    int32_t value = 0;
    uint64_t size = 0;
    // The size must be exactly 4, so an entry of another length counts as none and a partly filled
    // integer is never returned.
    if (core_valuelist_get(core_process_valuelist(1), key, index, nullptr, &value, sizeof(value), &size) != 0 ||
        size != sizeof(value))
        return -1;
    return value;
}

// The record the test node's configuration must give, written out field by
// field from what configure_test_node() put there.
EngineConfig expected_test_record()
{
    const std::shared_ptr<PkConfig> c = PkConfig::instance();
    EngineConfig r;
    // The whole record is cleared, padding and unused adapter slots included, because the start
    // test compares it with memcmp.
    memset(&r, 0, sizeof(r));
    // Plain numbers, so the comparison also notices a constant whose value has changed. Here 3 is
    // outgoing (1) together with incoming (2).
    r.binderDirection = 3;
    r.sendRoles = 2;
    r.receiveRoles = 1;
    r.networkFlags = 0x37;
    r.serviceFlags = 3;
    r.nodeKind = 1;
    r.networkMode = 1;
    r.servicesMode = 10;
    r.network.basePort = c->basePort;
    r.network.systemNodeName = name_from(c->systemNodeName);
    r.network.nodeUserId = name_of("facade.user.1");
    r.network.nodeKey = name_from(c->nodeKey);
    r.network.adapterIndex = -1;
    CoreNetAdapter &lo = r.network.adapterRecords[0];
    lo.flags = CORE_ADAPTER_HAS_IPV4 | CORE_ADAPTER_LOOPBACK | CORE_ADAPTER_LAN;
    lo.address = {loopback(1), 0};
    lo.mask = {htonl(0xFF000000u), 0};
    // The record holds the bare broadcast address, while the adapter entry in the node
    // configuration carries a port beside it.
    lo.broadcast = loopback(1);
    strcpy(lo.id, "6C6F01");
    strcpy(lo.description, "lo");
    r.network.networkOption = FLOWMESH_KEYS_128;
    r.frameworkType = 1;
    r.p2pChannelCount = 1;
    r.p2pClass = 1;
    r.videoSizeClass = 2;
    r.audioSource = {256, 0, RAVK_CLASS_TEST, name_of(DEFAULT_DEVICE_ID)};
    r.audioSink = {2, 0, RAVK_CLASS_VIRTUAL, name_of(DEFAULT_DEVICE_ID)};
    // The configured 250 ms in nanoseconds: 250 times 1,000,000.
    r.audioPlaybackDelay = 250000000ull;
    r.videoSource = {256, 0, RAVK_CLASS_TEST, name_of(DEFAULT_DEVICE_ID)};
    r.videoSink = {2, 0, RAVK_CLASS_VIRTUAL, name_of(DEFAULT_DEVICE_ID)};
    r.videoPlaybackDelay = 250000000ull;
    r.rateControlOption = 1;
    return r;
}

// A registered descriptor of the video encoder list with this codec name.
bool find_video_encoder(const char *codecName, CoreVideoCodecDesc *out)
{
    // The out parameter is also the scratch space of the search, so its content means something
    // only when the result is true.
    const uint32_t count = core_codec_entry_count_video(1);
    for (uint32_t i = 0; i < count; ++i)
        if (core_codec_get_video(i, 1, out) == 0 && strcmp(out->codec_name, codecName) == 0) return true;
    return false;
}

// Each test starts from a stopped engine, its own node configuration and
// no listeners, and leaves the same behind.
class FacadeTest : public ::testing::Test {
protected:
    void SetUp() override
    {
        configure_test_node();
        run_state(PK_DEAM_STATE_STOPPED);
        ASSERT_EQ(engine_state(), ENGINE_STATE_STOPPED);
        // Drops the code that the stop above may have queued, so a test sees only its own
        // requests. The recorder joins after this, and so does not hear that stop either.
        queue_watch()->takeRequests();
        facade()->addListener(recorder);
    }
    void TearDown() override
    {
        // Waits for the worker to finish the stop before the list is cleared, so no listener is
        // being told at that moment.
        run_state(PK_DEAM_STATE_STOPPED);
        facade()->listeners.clear();
    }

    // GoogleTest builds a new fixture object for each test, so every test starts with an empty
    // recorder.
    std::shared_ptr<Recorder> recorder = std::make_shared<Recorder>();
};

// ---- pure parts ---------------------------------------------------------------------

TEST(FacadeTexts, DirectionTextsBothWays)
{
    // Direction and readBack are separate because the way back loses values: 5 contains the
    // outgoing bit, yet the whole value is matched, so it becomes the none text and returns as 0.
    struct Case {
        uint32_t direction;
        const char *text;
        int32_t readBack;
    };
    const Case cases[] = {
        {1, "direction.outgoing.value", 1},
        {2, "direction.incoming.value", 2},
        {3, "direction.bidirectional.value", 3},
        {0, "direction.none.value", 0},
        {5, "direction.none.value", 0},  // any other value is none, and reads back as 0
    };
    for (const Case &c : cases) {
        EXPECT_EQ(pk_node_direction_text(c.direction), c.text) << c.direction;
        EXPECT_EQ(pk_node_direction_from_text(c.text), c.readBack) << c.text;
    }
    // Only an exact match counts: an empty text, a missing last letter, another case and a
    // trailing space all read as 0.
    for (const char *text : {"", "direction.incoming.valu", "Direction.incoming.value", "direction.incoming.value "})
        EXPECT_EQ(pk_node_direction_from_text(text), 0) << '"' << text << '"';
}

// Edge cases of the record fill that the running start below does not reach.
TEST_F(FacadeTest, RecordFillEdgeCases)
{
    std::shared_ptr<PkConfig> c = PkConfig::instance();
    // An empty system node name makes the fill use its own default, checked below as
    // "pelko.system".
    c->systemNodeName = PkXID();
    c->sendRoles = 0;
    c->receiveRoles = 0;
    // Four different indexes, so that a mixed-up side would show in the second fill. With both
    // role masks at 0, the first fill must replace all of them by -1.
    c->audioSourceIndex = 4;
    c->videoSourceIndex = 5;
    c->audioSinkIndex = 6;
    c->videoSinkIndex = 7;
    c->playbackDelayMs = 3000;
    // Not a direction that has a text, but the record takes the number over unchanged; only the
    // text form turns it into none.
    c->binderDirection = 5;
    c->p2mChannelCount = 8;
    c->videoSizeClass = 2;
    c->broadcastChannels = 16;
    c->broadcastSizeClass = 1;
    c->showCursor = true;
    c->autoAccept = true;
    c->adapters.clear();
    // Twenty entries, of which the loop below reads back the first 16. Each carries its number in
    // flags, address, port, id and description, so a record in the wrong place shows.
    for (int i = 0; i < 20; ++i) {
        PkAdapterEntry e;
        e.flags = 0x40u + static_cast<uint32_t>(i);
        e.address = {0x0A000000u + static_cast<uint32_t>(i), static_cast<uint16_t>(i)};
        e.mask = {0xFFFFFF00u, 1};
        e.broadcast = {0x0A0000FFu, 2};
        e.id = std::string(70, static_cast<char>('A' + i));  // longer than the field
        e.description = "adapter " + std::to_string(i);
        c->adapters.push_back(e);
    }

    const EngineConfig r = pk_engine_config_from_node_config();
    EXPECT_STREQ(r.network.systemNodeName.text, "pelko.system");
    for (const EngineDeviceSlot *slot : {&r.audioSource, &r.videoSource, &r.audioSink, &r.videoSink})
        EXPECT_EQ(slot->codecIndex, -1) << "an inactive side keeps no codec";
    EXPECT_EQ(r.audioPlaybackDelay, 3000000000ull);
    EXPECT_EQ(r.videoPlaybackDelay, 3000000000ull);
    EXPECT_EQ(r.binderDirection, 5u);
    EXPECT_EQ(r.p2mChannelCount, 16u) << "a configured broadcast wins";
    EXPECT_EQ(r.videoSizeClass, 1u);
    EXPECT_EQ(r.showCursor, 1u);
    EXPECT_EQ(r.autoAccept, 1u);
    for (int i = 0; i < 16; ++i) {
        const CoreNetAdapter &a = r.network.adapterRecords[i];
        EXPECT_EQ(a.next, nullptr);
        EXPECT_EQ(a.flags, 0x40u + static_cast<uint32_t>(i));
        EXPECT_EQ(a.address.address, 0x0A000000u + static_cast<uint32_t>(i));
        EXPECT_EQ(a.address.port, i);
        EXPECT_EQ(a.broadcast, 0x0A0000FFu);
        // Compared by field size because 70 characters are cut to 64 and leave no room for a
        // terminator; a plain C string comparison would read past the field.
        EXPECT_EQ(std::string(a.id, sizeof(a.id)), std::string(64, static_cast<char>('A' + i)))
            << "a long id fills the field without a terminator";
        EXPECT_STREQ(a.description, ("adapter " + std::to_string(i)).c_str());
    }

    // Without a broadcast, and with both sides active, the node's own values.
    c->broadcastChannels = 0;
    // With both role masks set, indexes 4 to 7 come through where the first fill gave -1. With no
    // broadcast channels, the count falls back from 16 to 8 and the size class from 1 to 2.
    c->sendRoles = 1;
    c->receiveRoles = 2;
    const EngineConfig s = pk_engine_config_from_node_config();
    EXPECT_EQ(s.p2mChannelCount, 8u);
    EXPECT_EQ(s.videoSizeClass, 2u);
    EXPECT_EQ(s.audioSource.codecIndex, 4);
    EXPECT_EQ(s.videoSource.codecIndex, 5);
    EXPECT_EQ(s.audioSink.codecIndex, 6);
    EXPECT_EQ(s.videoSink.codecIndex, 7);
}

// ---- the facade and the engine --------------------------------------------------------

TEST_F(FacadeTest, StartCoreMadeTheEngineOnceAndPublishedTheAddresses)
{
    EngineContext *context = engine_context_current();
    ASSERT_NE(context, nullptr);
    EXPECT_NE(engine_node_running(), nullptr);
    CoreValueList *insertOnly = core_process_valuelist(0);
    for (uint32_t i = 0; i < kStartupAddresses.size(); ++i) {
        char text[64] = {};
        uint32_t type = 0;
        uint64_t size = 0;
        ASSERT_EQ(core_valuelist_get(insertOnly, "synchro.ip", i, &type, text, sizeof(text), &size), 0) << i;
        EXPECT_EQ(type, 1u);
        EXPECT_EQ(std::string(text, size), kStartupAddresses[i]) << "the text without a terminator";
    }

    // A second start finds the context: slot 1 only, and nothing changes.
    EXPECT_EQ(facade()->startCore(), -1);
    const std::vector<Recorder::Call> calls = recorder->take();
    ASSERT_EQ(calls.size(), 1u);
    EXPECT_EQ(calls[0].slot, "CoreInitializing");
    EXPECT_EQ(calls[0].thread, std::this_thread::get_id());
    EXPECT_EQ(engine_context_current(), context);
}

TEST_F(FacadeTest, StartPostsTheRecordAfterTheNodePropertiesAndStopTellsEachStep)
{
    std::shared_ptr<PkConfig> c = PkConfig::instance();
    c->pipelineOptions[4] = 77;  // "frmwrk.aud.prov.proc" 0
    CoreVideoCodecDesc extra{};
    extra.direction = 1;
    extra.input = core_fourcc("I420");
    extra.output = core_fourcc("H264");
    extra.device_number = -1;
    strcpy(extra.codec_name, "facade.extra.encoder");
    // The evaluation fields are filled in on purpose: the check at the end can only see them
    // cleared if they were set before.
    extra.evaluated_profile_set = 5;
    extra.evaluated_maximum = {1920, 1080, 60, 1};
    extra.alignment_width = 16;
    c->videoEncoders.push_back(extra);

    // Subscribed before the start, since the log holds only what is published while it listens.
    CommandLog log({ENGINE_CMD_START, ENGINE_CMD_GO_ONLINE});
    run_state(PK_DEAM_STATE_STARTED);

    const std::vector<Recorder::Call> started = recorder->take();
    ASSERT_EQ(started.size(), 2u);
    EXPECT_EQ(started[0].slot, "Starting");
    EXPECT_EQ(started[1].slot, "Started");
    const std::thread::id worker = started[0].thread;
    EXPECT_NE(worker, std::this_thread::get_id()) << "starts run on the facade's worker";
    EXPECT_EQ(started[1].thread, worker);
    EXPECT_EQ(engine_state(), ENGINE_STATE_ONLINE);

    // The record, byte for byte, once; then the online command.
    const auto starts = log.take(ENGINE_CMD_START);
    ASSERT_EQ(starts.size(), 1u);
    const EngineConfig expected = expected_test_record();
    // The size is checked first because memcmp reads that many bytes from both sides.
    ASSERT_EQ(starts[0].size(), sizeof(EngineConfig));
    EXPECT_EQ(memcmp(starts[0].data(), &expected, sizeof(expected)), 0);
    EXPECT_EQ(log.take(ENGINE_CMD_GO_ONLINE).size(), 1u);

    // The four properties, in order, with their values.
    EXPECT_EQ(property_names(), (std::vector<std::string>{"node.userid.field", "node.binder.direction.field",
                                                          "node.status.field", "node.avatar.field"}));
    EXPECT_EQ(property(ENGINE_PROP_USERID), std::string("facade.user.1") + std::string(19, '\0'))
        << "all 32 key bytes";
    EXPECT_EQ(property(ENGINE_PROP_DIRECTION), "direction.bidirectional.value");
    EXPECT_EQ(property(ENGINE_PROP_STATUS), "status.online.value");
    // The escape ends before P, which is no hexadecimal digit, so these are the four bytes 89 50
    // 4E 47 that the configuration holds as avatar.
    EXPECT_EQ(property(ENGINE_PROP_AVATAR), std::string("\x89PNG"));

    // Pipeline options: the node's own where set, the platform's elsewhere.
    EXPECT_EQ(framework_value("frmwrk.aud.prov.proc", 0), 77);
    EXPECT_EQ(framework_value("frmwrk.vid.prov.pipe", 0), RAVK_BACKEND_X11);
    EXPECT_EQ(framework_value("frmwrk.vid.cons.proc", 1), RAVK_BACKEND_GSTREAMER);
    EXPECT_EQ(framework_value("frmwrk.aud.cons.proc", 1), 0);
    EXPECT_EQ(framework_value("frmwrk.vid.ftrs", RAVK_BACKEND_LIBYUV),
              RAVK_VIDEO_FEATURE_CROP | RAVK_VIDEO_FEATURE_FLIP);

    // The extra encoder joined the list without its evaluation.
    CoreVideoCodecDesc registered;
    ASSERT_TRUE(find_video_encoder("facade.extra.encoder", &registered));
    CoreVideoCodecDesc cleared = extra;
    cleared.evaluated_profile_set = 0;
    cleared.evaluated_maximum = {};
    EXPECT_EQ(memcmp(&registered, &cleared, sizeof(cleared)), 0);

    run_state(PK_DEAM_STATE_STOPPED);
    const std::vector<Recorder::Call> stopped = recorder->take();
    ASSERT_EQ(stopped.size(), 2u);
    EXPECT_EQ(stopped[0].slot, "Stopping");
    EXPECT_EQ(stopped[1].slot, "Stopped");
    EXPECT_EQ(stopped[0].thread, worker);
    EXPECT_EQ(engine_state(), ENGINE_STATE_STOPPED);
}

TEST_F(FacadeTest, StartStopStartWithAnotherConfiguration)
{
    // This log's take() copies without emptying, unlike the recorder's, so both start records can
    // be read after the second start.
    CommandLog log({ENGINE_CMD_START});
    run_state(PK_DEAM_STATE_STARTED);
    run_state(PK_DEAM_STATE_STOPPED);
    std::shared_ptr<PkConfig> c = PkConfig::instance();
    // Changed while the engine is stopped; the record is filled anew from the node configuration
    // at each start, so the next one picks these up.
    c->binderDirection = ENGINE_DIRECTION_INCOMING;
    c->playbackDelayMs = 1000;
    c->broadcastChannels = 4;
    c->broadcastSizeClass = 1;
    run_state(PK_DEAM_STATE_STARTED);
    EXPECT_EQ(recorder->takeSlots(),
              (std::vector<std::string>{"Starting", "Started", "Stopping", "Stopped", "Starting", "Started"}));
    EXPECT_EQ(engine_state(), ENGINE_STATE_ONLINE);

    const auto starts = log.take(ENGINE_CMD_START);
    ASSERT_EQ(starts.size(), 2u);
    EngineConfig second;
    ASSERT_EQ(starts[1].size(), sizeof(second));
    // Copied into a real record because the log keeps plain bytes, which need not be aligned for
    // the structure.
    memcpy(&second, starts[1].data(), sizeof(second));
    EXPECT_EQ(second.binderDirection, ENGINE_DIRECTION_INCOMING);
    EXPECT_EQ(second.videoPlaybackDelay, 1000000000ull);
    EXPECT_EQ(second.p2mChannelCount, 4u);
    EXPECT_EQ(second.videoSizeClass, 1u);
    EXPECT_EQ(engine_context_current()->config.p2mChannelCount, 4u) << "the engine runs on the new record";
    EXPECT_EQ(property(ENGINE_PROP_DIRECTION), "direction.incoming.value") << "properties are replaced per start";
    // Still four and not eight: the second start did not add its properties beside those of the
    // first.
    EXPECT_EQ(property_names().size(), 4u);
}

// Waits until the presence service reports the network up (or failed).
uint32_t wait_for_network()
{
    // Polls until the network is up or has failed, so a failed start ends the wait early. If time
    // runs out in some state between, the result is 0, which callers can tell from both outcomes.
    uint32_t state = 0;
    wait_until(
        [&] {
            // Services or their presence part may not exist yet right after a start; that counts
            // as state 0 and the wait goes on.
            EngineServices *services = engine_services_current();
            state = services != nullptr && services->presence != nullptr ? services->presence->presenceState.load()
                                                                          : 0;
            return state == ENGINE_PRESENCE_ONLINE || state == ENGINE_PRESENCE_START_FAILED;
        },
        60000);
    return state == ENGINE_PRESENCE_ONLINE || state == ENGINE_PRESENCE_START_FAILED ? state : 0;
}

// Staying online until the network library runs on the loopback adapter,
// then stopping and starting again on the same ports.
TEST_F(FacadeTest, NetworkComesUpAndComesUpAgainAfterARestart)
{
    // The base port depends only on the process id, so both rounds use the same one: process 12345
    // gives 23000 + 345 * 20 = 29900. The second round therefore needs the ports that the first
    // one used.
    for (int cycle = 0; cycle < 2; ++cycle) {
        run_state(PK_DEAM_STATE_STARTED);
        ASSERT_EQ(engine_state(), ENGINE_STATE_ONLINE) << cycle;
        EXPECT_EQ(wait_for_network(), ENGINE_PRESENCE_ONLINE) << cycle;
        run_state(PK_DEAM_STATE_STOPPED);
        EXPECT_EQ(engine_state(), ENGINE_STATE_STOPPED) << cycle;
    }
    EXPECT_EQ(recorder->takeSlots(), (std::vector<std::string>{"Starting", "Started", "Stopping", "Stopped",
                                                               "Starting", "Started", "Stopping", "Stopped"}));
}

TEST_F(FacadeTest, FailedStartTellsStartingOnlyAndItsStopNobody)
{
    std::shared_ptr<PkConfig> c = PkConfig::instance();
    c->nodeKey = PkXID();  // the engine refuses an empty node key
    // A value with its own text, so the check below can tell a property published by this refused
    // start from one left by an earlier test.
    c->binderDirection = 5;
    run_state(PK_DEAM_STATE_STARTED);
    EXPECT_EQ(recorder->takeSlots(), (std::vector<std::string>{"Starting"}));
    EXPECT_EQ(engine_state(), ENGINE_STATE_STOPPED);
    EXPECT_EQ(property(ENGINE_PROP_DIRECTION), "direction.none.value") << "published before the start was refused";

    // The failed start is still recorded as requested, so this stop is a change and does reach the
    // worker, which finds the engine already stopped and tells nobody.
    run_state(PK_DEAM_STATE_STOPPED);
    EXPECT_TRUE(recorder->takeSlots().empty()) << "a stopped engine is not stopped again";
}

TEST_F(FacadeTest, SetStateQueuesChangesOnlyAndRunsThemInOrder)
{
    PkDeam &f = *facade();
    // The fixture's stop left STOPPED recorded, which would make the first setState(1) a repeat.
    // Storing NONE directly queues nothing.
    f.requestedState.store(PK_DEAM_STATE_NONE);
    EXPECT_EQ(f.setState(0), 0) << "nothing asked yet: the same state";
    EXPECT_EQ(f.setState(1), 0);
    EXPECT_EQ(f.setState(0), -1);
    EXPECT_EQ(f.setState(3), -1);
    EXPECT_EQ(f.setState(2), 0);
    // A repeat returns 0 like an accepted change but queues nothing. Of the seven calls, two are
    // refused and two are repeats, which leaves the codes 1, 2, 1.
    EXPECT_EQ(f.setState(2), 0);
    EXPECT_EQ(f.setState(1), 0);
    flush();
    EXPECT_EQ(queue_watch()->takeRequests(), (std::vector<int32_t>{1, 2, 1}));
    EXPECT_EQ(f.requestedState.load(), PK_DEAM_STATE_STOPPED);
    // The first stop found nothing to stop; then one start and one stop.
    EXPECT_EQ(recorder->takeSlots(), (std::vector<std::string>{"Starting", "Started", "Stopping", "Stopped"}));
}

// Many threads asking at once still queue a strict alternation that ends
// with the state recorded last: a request is queued and recorded in one
// step. The facade is taken off its queue meanwhile, so nothing runs.
TEST_F(FacadeTest, ConcurrentRequestsAlternate)
{
    PkDeam &f = *facade();
    const std::shared_ptr<PkDeam> self = facade();
    // Only the facade leaves the queue; the watch stays, so requests and the marker of flush() are
    // still recorded.
    f.queue.unsubscribe(self);
    std::vector<std::thread> threads;
    for (int t = 0; t < 4; ++t)
        threads.emplace_back([&f, t] {
            // The thread number shifts the pattern, so threads 0 and 2 begin with a start while 1
            // and 3 begin with a stop. Of the 800 calls, those that repeat the recorded state
            // queue nothing.
            for (int i = 0; i < 200; ++i) f.setState((i + t) % 2 == 0 ? PK_DEAM_STATE_STARTED : PK_DEAM_STATE_STOPPED);
        });
    for (std::thread &thread : threads) thread.join();
    flush();
    const std::vector<int32_t> requests = queue_watch()->takeRequests();
    ASSERT_FALSE(requests.empty());
    // Two equal neighbours would mean that two threads both took the same change for new.
    for (size_t i = 1; i < requests.size(); ++i) ASSERT_NE(requests[i], requests[i - 1]) << "at " << i;
    EXPECT_EQ(requests.back(), f.requestedState.load());

    // Back in front of the watch, with the engine where the last request
    // left it.
    f.queue.unsubscribe(queue_watch());
    f.queue.subscribe(self);
    f.queue.subscribe(queue_watch());
    // The recorded state may already be STOPPED, in which case the stop below would queue nothing;
    // NONE makes it a real request.
    f.requestedState.store(PK_DEAM_STATE_NONE);
    run_state(PK_DEAM_STATE_STOPPED);
    EXPECT_TRUE(recorder->takeSlots().empty());
}

// Throws on the facade's worker in the first slot that a start tells. The test puts it ahead of
// other listeners, so these show whether the telling goes on.
class Throwing : public IPkDeam {
public:
    void onEngineStarting() override { throw std::runtime_error("listener failure"); }
};

// Removes itself while being told, which must neither deadlock nor skip
// the others.
class SelfRemoving : public Recorder {
public:
    // Weak, because a shared pointer to itself would keep the object alive for good. The test sets
    // it once the object exists.
    std::weak_ptr<SelfRemoving> self;

protected:
    void add(const char *slot) override
    {
        // Recorded before the removal, so the one call it hears is still counted.
        Recorder::add(slot);
        if (auto me = self.lock()) facade()->removeListener(me);
    }
};

TEST_F(FacadeTest, ListenersDuplicatesLateComersAndFailures)
{
    PkDeam &f = *facade();
    auto twice = std::make_shared<Recorder>();
    auto leaving = std::make_shared<SelfRemoving>();
    leaving->self = leaving;
    f.addListener(std::make_shared<Throwing>());
    f.addListener(twice);
    f.addListener(twice);
    f.addListener(leaving);
    run_state(PK_DEAM_STATE_STARTED);
    // Two entries of one listener are told twice per slot, and a slot goes through the whole list
    // before the next one begins.
    EXPECT_EQ(twice->takeSlots(), (std::vector<std::string>{"Starting", "Starting", "Started", "Started"}));
    EXPECT_EQ(recorder->takeSlots(), (std::vector<std::string>{"Starting", "Started"}))
        << "a throwing listener keeps no one from hearing";
    EXPECT_EQ(leaving->takeSlots(), (std::vector<std::string>{"Starting"})) << "removed itself on the first call";

    // One of the two entries goes; a listener added while the engine runs
    // hears the stop but never the core's start.
    f.removeListener(twice);
    auto late = std::make_shared<Recorder>();
    f.addListener(late);
    run_state(PK_DEAM_STATE_STOPPED);
    EXPECT_EQ(twice->takeSlots(), (std::vector<std::string>{"Stopping", "Stopped"}));
    EXPECT_EQ(late->takeSlots(), (std::vector<std::string>{"Stopping", "Stopped"}));
}

TEST_F(FacadeTest, ValueListHelpers)
{
    EXPECT_EQ(pk_store_get_int("facade.test.int"), PK_STORE_NO_INT);
    EXPECT_EQ(pk_store_set_int("facade.test.int", 9, 41), 0);
    EXPECT_EQ(pk_store_set_int("facade.test.int", 9, 42), 0);
    EXPECT_EQ(pk_store_get_int("facade.test.int"), 42) << "a second set replaces the value";
    // Stored successfully, but under index 0, where the reader does not look.
    EXPECT_EQ(pk_store_set_int("facade.test.other", 0, 7), 0);
    EXPECT_EQ(pk_store_get_int("facade.test.other"), PK_STORE_NO_INT) << "the readers look under index 9 only";
    const uint16_t shortValue = 3;
    ASSERT_EQ(core_valuelist_put(core_process_valuelist(1), "facade.test.short", 9, 0, &shortValue, 2), 0);
    EXPECT_EQ(pk_store_get_int("facade.test.short"), PK_STORE_NO_INT) << "a value of another size is none";

    EXPECT_TRUE(pk_store_get_wide_text("facade.test.text").empty());
    const std::u16string path = u"/home/\u00e9l\u00e8ve/.config";
    // The length is given in bytes, two for each UTF-16 unit, and no terminator is stored.
    ASSERT_EQ(core_valuelist_put(core_process_valuelist(1), "facade.test.text", 9, 1, path.data(), path.size() * 2),
              0);
    EXPECT_EQ(pk_store_get_wide_text("facade.test.text"), path);
    // Five bytes make two little-endian characters, and the last byte has no partner: 5 / 2 = 2.
    const char odd[5] = {'a', 0, 'b', 0, 'c'};
    ASSERT_EQ(core_valuelist_put(core_process_valuelist(1), "facade.test.odd", 9, 1, odd, sizeof(odd)), 0);
    EXPECT_EQ(pk_store_get_wide_text("facade.test.odd"), u"ab") << "a trailing odd byte is not a character";
}

// The shell's shut-down: slots 7, 3 and 8 on its own thread, the engine
// stopped and destroyed. Then the facade makes the engine again in the same
// process and starts it, as a second run would.
TEST_F(FacadeTest, ShutdownDestroysTheEngineAndStartCoreMakesItAgain)
{
    run_state(PK_DEAM_STATE_STARTED);
    recorder->take();
    std::shared_ptr<PkDeam> f = facade();
    // The watch leaves while the queue still runs; the shut-down then stops the queue, after which
    // flush() could not return until it is started again.
    f->queue.unsubscribe(queue_watch());
    shell_shutdown(*f);
    const std::vector<Recorder::Call> calls = recorder->take();
    // Three and not four: shell_shutdown() stops the engine itself and sends no "Stopped", which
    // otherwise comes from the worker.
    ASSERT_EQ(calls.size(), 3u);
    EXPECT_EQ(calls[0].slot, "ShutdownStarting");
    EXPECT_EQ(calls[1].slot, "Stopping");
    EXPECT_EQ(calls[2].slot, "ShutdownFinished");
    for (const Recorder::Call &call : calls) EXPECT_EQ(call.thread, std::this_thread::get_id());
    EXPECT_EQ(engine_context_current(), nullptr);
    EXPECT_EQ(engine_node_running(), nullptr);
    // With NONE recorded, the later start request counts as a change and is queued.
    EXPECT_EQ(f->requestedState.load(), PK_DEAM_STATE_NONE);
    EXPECT_EQ(pk_store_set_int("facade.test.int", 9, 1), -1) << "the value lists went with the runtime";

    ASSERT_EQ(f->startCore(), 0);
    EXPECT_EQ(recorder->takeSlots(), (std::vector<std::string>{"CoreInitializing", "CoreInitialized"}));
    // The facade goes first and the watch behind it, so a marker again means the facade has
    // handled what came before. The queue has to run before run_state(), which waits for the
    // worker.
    f->queue.subscribe(f);
    f->queue.subscribe(queue_watch());
    f->queue.start();
    run_state(PK_DEAM_STATE_STARTED);
    EXPECT_EQ(recorder->takeSlots(), (std::vector<std::string>{"Starting", "Started"}));
    EXPECT_EQ(engine_state(), ENGINE_STATE_ONLINE);
}

}  // namespace
