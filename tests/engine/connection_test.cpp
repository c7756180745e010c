// Connection control on sessions of test devices: the control requests of
// the binding service, connect and disconnect, the delayed teardown with
// its final events, and the broadcast start and stop. The peer is played by
// the test, which hands the engine the stream sets a binding service would;
// where the send service's senders matter, it runs on a real network core.
#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <cstdio>
#include <cstring>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include "binding_support.h"
#include "engine/connection.h"
#include "engine/evaluation.h"
#include "engine/events.h"
#include "engine/formats.h"
#include "engine/negotiation.h"
#include "engine/provider.h"
#include "engine/receive.h"
#include "engine/send.h"
#include "engine/session.h"
#include "engine/media_loop.h"

namespace {

using namespace binding_support;

const char *const kChannel = "p2p.bnd.00000000.chnl";
const char *const kViewer = "viewer.node";
const char *const kSession = "session.v";

// The viewer's request as the binding service hands it over: the viewer's
// offer table for the channel, named by the session it came on. A node-pool
// block, or NULL.
EngineStreamSet *viewer_request(const EngineMediaDesc &desc)
{
    EngineLocalCaps caps;
    engine_local_caps_init(&caps);
    caps.sendRoles = ENGINE_ROLE_ANSWERER;
    caps.receiveRoles = ENGINE_ROLE_REQUESTER;
    caps.audioReceive = caps.videoReceive = 1;
    caps.receiveAudioFormat = EngineAudioFormat{48000, 2, 16, ENGINE_BYTE_ORDER_LE, 'S', {0, 0, 0}};
    caps.receiveVideoMode = CoreVideoMode{1920, 1080, 60, 1};
    engine_local_caps_set_scores(&caps);
    EngineStreamTable *offer = nullptr;
    EngineStreamTable *answer = nullptr;
    EXPECT_EQ(engine_negotiate_streams(engine_capability_current(), ENGINE_ROLE_REQUESTER, &desc, &caps, nullptr, 0,
                                       &offer, &answer),
              CORE_OK);
    if (offer == nullptr) return nullptr;
    EngineStreamSet *set = engine_stream_set_alloc("viewer screen", &desc, 1, offer->count);
    engine_stream_records_copy(set->records, offer->records, offer->count);
    give_back(offer);
    return set;
}

class Connection : public ::testing::Test {
protected:
    void SetUp() override
    {
        ASSERT_EQ(engine_node_start(0), CORE_OK);
        fill_codec_lists();
        make_capability();
        events = std::make_unique<TopicLog>(ENGINE_EVENT_TOPIC);
        commands = std::make_unique<TopicLog>(ENGINE_COMMAND_TOPIC);
        node = std::make_unique<NodeServiceLog>();
    }
    void TearDown() override
    {
        destroy_session(session);
        node.reset();
        commands.reset();
        events.reset();
        engine_capability_release();
        EngineNode *running = engine_node_running();
        engine_node_stop(&running);
    }

    EngineSession *streamer(uint32_t autoAccept = 0)
    {
        SessionSetup setup;
        setup.autoAccept = autoAccept;
        setup.label = "streamer";
        session = make_session(setup);
        return session;
    }

    EngineStreamSet *request(const EngineMediaDesc &desc = desc_of(kChannel, kViewer, kSession))
    {
        EngineStreamSet *set = viewer_request(desc);
        if (set != nullptr) sets.emplace_back(set, &give_back);
        return set;
    }

    CoreResult control(uint32_t code, const void *in, uint64_t length)
    {
        return engine_on_connection_request(session, code, in, length, nullptr, nullptr);
    }
    CoreResult control(uint32_t code, const EngineStreamSet *set)
    {
        return control(code, set, engine_stream_set_size(set->count));
    }
    CoreResult control(uint32_t code, const EngineBindRecord &record) { return control(code, &record, sizeof record); }

    // Puts a send stream into the channel's running set or takes it out, as
    // the engine does when the send service reports it open or closed.
    void set_sending(const CoreName &channel, const CoreName &stream, bool running)
    {
        EngineBinderTable *table = session->binderTable;
        const CoreStoreRef<EngineBinderChannel> found(table->channels, channel.key);
        ASSERT_NE(found.get(), nullptr);
        CoreStore *streams = found->sendStreams;
        if (running)
            EXPECT_EQ(core_store_insert(streams, &stream, nullptr, nullptr, nullptr, 0), CORE_OK);
        else
            core_store_remove(streams, stream.key);
    }

    // The send service's report that a stream of the binding has closed,
    // handed to the engine as its event topic would.
    void send_stream_closed(const EngineMediaDesc &desc, const CoreName &stream)
    {
        EngineSendStreamEvent event;
        memset(&event, 0, sizeof event);
        event.channel = desc.channel;
        event.peerNode = desc.peerNode;
        event.session = desc.session;
        event.stream = stream;
        deliver(engine_on_service_event, ENGINE_EVT_SEND_STREAM_CLOSED, &event, sizeof event);
    }

    // The receive service's report that a stream of the binding has opened.
    void receive_stream_opened(const EngineMediaDesc &desc, const CoreName &stream)
    {
        EngineReceiveStreamEvent event;
        memset(&event, 0, sizeof event);
        event.channel = desc.channel;
        event.peerNode = desc.peerNode;
        event.session = desc.session;
        event.stream = stream;
        deliver(engine_on_service_event, ENGINE_EVT_RECEIVE_STREAM_OPENED, &event, sizeof event);
    }

    // Hands one entry to a topic handler of the session, as the topic's
    // consumer would.
    void deliver(CoreResult (*handler)(const CoreQueueEntry *, void **), uint32_t code, void *data, uint64_t length)
    {
        CoreQueueEntry entry;
        memset(&entry, 0, sizeof entry);
        entry.type = code;
        entry.length = length;
        entry.data = data;
        void *user[2] = {session, nullptr};
        EXPECT_EQ(handler(&entry, user), CORE_OK);
    }

    // Waits until the pending teardown has run and its events are in.
    void settle()
    {
        EXPECT_TRUE(wait_until([&] { return session->delayedTask.load() == 0; }));
        events->settle();
        commands->settle();
    }

    EngineSession *session = nullptr;
    std::unique_ptr<TopicLog> events;
    std::unique_ptr<TopicLog> commands;
    std::unique_ptr<NodeServiceLog> node;
    std::vector<std::unique_ptr<EngineStreamSet, void (*)(void *)>> sets;
};

TEST_F(Connection, RequestIsAnnouncedOnceAndTheAnswerStartsCapture)
{
    streamer();
    EngineStreamSet *set = request();
    ASSERT_NE(set, nullptr);
    ASSERT_EQ(control(ENGINE_CTL_PEER_REQUEST, set), CORE_OK);
    EXPECT_EQ(channel_state(session, kChannel), int(ENGINE_CHANNEL_CONNECTING));
    // The binding service repeats the request until it is answered.
    EXPECT_EQ(control(ENGINE_CTL_PEER_REQUEST, set), CORE_DONE);
    events->settle();
    commands->settle();
    ASSERT_EQ(events->count(ENGINE_EVT_BIND_OPENED), 1u);
    const EngineBindRecord opened = events->of(ENGINE_EVT_BIND_OPENED)[0].as<EngineBindRecord>();
    EXPECT_EQ(opened.kind, ENGINE_BIND_KIND_ANSWERER);
    EXPECT_TRUE(same(opened.desc.session, set->desc.session));
    EXPECT_STREQ(opened.sourceName, "viewer screen");
    EXPECT_EQ(commands->count(ENGINE_MSG_BIND_REJECT), 0u);

    // The interface accepts with a kind-2 connect.
    ASSERT_EQ(engine_connect(session, &opened), CORE_OK);
    commands->settle();
    events->settle();
    ASSERT_EQ(commands->count(ENGINE_CMD_RECEIVE_OPEN), 1u);
    const auto receive = commands->of(ENGINE_CMD_RECEIVE_OPEN)[0].as<EngineReceiveRecord>();
    EXPECT_TRUE(same(receive.peerNode, set->desc.peerNode));
    EXPECT_TRUE(same(receive.bindSequence, set->desc.bindSequence));
    ASSERT_EQ(commands->count(ENGINE_MSG_BIND_ACCEPT), 1u);
    const auto accept = commands->of(ENGINE_MSG_BIND_ACCEPT)[0];
    EXPECT_LT(commands->of(ENGINE_CMD_RECEIVE_OPEN)[0].sequence, accept.sequence);
    EXPECT_STREQ(accept.as<EngineBindRecord>().sourceName, "Video Test Color Bars / 1280x720@30 Hz / I420")
        << "the selected video source names the binding";
    EXPECT_EQ(node->published(ENGINE_SVC_SET_ANSWER).size(), 1u);
    EXPECT_EQ(events->count(ENGINE_EVT_CAPTURE_CREATED), 2u) << "a capture object per profile slot";

    // The request was consumed.
    EXPECT_EQ(engine_connect(session, &opened), CORE_ERR);
}

TEST_F(Connection, AutoAcceptStillAnnouncesAfterTheConnect)
{
    streamer(1);
    EngineStreamSet *set = request();
    ASSERT_EQ(control(ENGINE_CTL_PEER_REQUEST, set), CORE_OK);
    events->settle();
    commands->settle();
    ASSERT_EQ(events->count(ENGINE_EVT_BIND_OPENED), 1u);
    ASSERT_EQ(commands->count(ENGINE_MSG_BIND_ACCEPT), 1u);
    EXPECT_LT(commands->of(ENGINE_MSG_BIND_ACCEPT)[0].sequence, events->of(ENGINE_EVT_BIND_OPENED)[0].sequence);
    EXPECT_EQ(channel_state(session, kChannel), int(ENGINE_CHANNEL_CONNECTING));
}

TEST_F(Connection, ConnectOfAnAnswerWithoutAStoredRequestFails)
{
    streamer();
    const EngineMediaDesc desc = desc_of(kChannel, kViewer, kSession);
    ASSERT_EQ(engine_binder_open(session->binderTable, ENGINE_BINDER_P2P, ENGINE_BIND_KIND_ANSWERER, &desc, nullptr,
                                 nullptr),
              CORE_OK);
    const EngineBindRecord answer = bind_record(ENGINE_BIND_KIND_ANSWERER, desc);
    const EngineBindRecord unknown = bind_record(7, desc);
    EXPECT_EQ(engine_connect(session, &answer), CORE_ERR);
    EXPECT_EQ(engine_connect(session, &unknown), CORE_ERR) << "unknown kind";
    commands->settle();
    EXPECT_EQ(commands->count(ENGINE_CMD_RECEIVE_OPEN), 0u);
    EXPECT_EQ(commands->count(ENGINE_MSG_BIND_ACCEPT), 0u);
}

TEST_F(Connection, RequestsTheStreamerCannotTake)
{
    streamer();
    EngineStreamSet *set = request();

    // Busy while the codec evaluation runs.
    session->evaluation = engine_eval_context_create(session->provider);
    ASSERT_NE(session->evaluation, nullptr);
    session->evaluation->running.store(1);
    EXPECT_EQ(control(ENGINE_CTL_PEER_REQUEST, set), CORE_ERR_BUSY);
    session->evaluation->running.store(0);
    engine_eval_context_destroy(&session->evaluation);

    // Busy while bound to another peer.
    ASSERT_EQ(control(ENGINE_CTL_PEER_REQUEST, set), CORE_OK);
    EngineStreamSet *other = request(desc_of(kChannel, "other.node", "session.o", "bnd.seq.0000000000000009"));
    EXPECT_EQ(control(ENGINE_CTL_PEER_REQUEST, other), CORE_ERR_BUSY);

    // A closing channel rejects its own peer's request; another peer's is
    // busy still, since the channel is not free for it until released.
    ASSERT_EQ(engine_binder_set_closing(session->binderTable, &set->desc), CORE_OK);
    EXPECT_EQ(control(ENGINE_CTL_PEER_REQUEST, other), CORE_ERR_BUSY);
    EXPECT_EQ(control(ENGINE_CTL_PEER_REQUEST, set), CORE_DONE);
    commands->settle();
    ASSERT_EQ(commands->count(ENGINE_MSG_BIND_REJECT), 1u);
    EXPECT_EQ(commands->of(ENGINE_MSG_BIND_REJECT)[0].as<EngineBindRecord>().kind, ENGINE_BIND_KIND_ANSWERER);
}

// Busy, reject and unbind from the peer: each ends in its own final event.
TEST_F(Connection, PeerEndingsTearDownWithTheirFinalEvents)
{
    const struct {
        uint32_t code;
        uint32_t final;
    } cases[] = {
        {ENGINE_CTL_PEER_BUSY, ENGINE_EVT_BIND_BUSY},
        {ENGINE_CTL_PEER_REJECT, ENGINE_EVT_BIND_FAILED},
        {ENGINE_CTL_PEER_UNBIND, ENGINE_EVT_BIND_CLOSED},
    };
    streamer();
    EngineStreamSet *set = request();
    const EngineBindRecord record = bind_record(ENGINE_BIND_KIND_REQUESTER, set->desc);
    for (const auto &c : cases) {
        SCOPED_TRACE(c.code);
        events->clear();
        ASSERT_EQ(control(ENGINE_CTL_PEER_REQUEST, set), CORE_OK);

        // A record of another binding changes nothing.
        EngineBindRecord stranger = record;
        stranger.desc.bindSequence = named("bnd.seq.00000000000000FF");
        EXPECT_EQ(control(c.code, stranger), CORE_DONE);
        EXPECT_EQ(channel_state(session, kChannel), int(ENGINE_CHANNEL_CONNECTING));

        ASSERT_EQ(control(c.code, record), CORE_OK);
        settle();
        EXPECT_EQ(events->count(ENGINE_EVT_BIND_CLOSING), 1u);
        ASSERT_EQ(events->count(c.final), 1u);
        EXPECT_LT(events->of(ENGINE_EVT_BIND_CLOSING)[0].sequence, events->of(c.final)[0].sequence);
        EXPECT_EQ(session->binderTable->open.load(), 0u) << "nothing ran: the channel was released at once";
    }
}

// The network session's end makes the binding's teardown and closes its
// streams at once, and the last stream's close may close the table before
// the teardown runs. The teardown still stops what the binding left running,
// or the next viewing of the same streamer, on a session and channel of the
// same names, finds the old pipeline and waits on it for good.
TEST_F(Connection, ATeardownAfterItsTableClosedStillStopsThePipelines)
{
    streamer();
    EngineStreamSet *set = request();
    ASSERT_EQ(control(ENGINE_CTL_PEER_REQUEST, set), CORE_OK);
    const CoreName slot = named("slot.viewing"), stream = named("stream.40000000"), channel = named(kChannel);
    ASSERT_EQ(engine_display_add_node(session->display, &slot, 0, nullptr), CORE_OK);
    ASSERT_EQ(engine_display_add_consumer(session->display, &channel, &set->desc.session, &slot, RAVK_MEDIA_VIDEO,
                                          &stream, nullptr),
              CORE_OK);
    const auto consumer_left = [&] {
        const CoreStoreRef<EngineProfile> node(session->display->nodes, slot.key);
        return node && CoreStoreRef<>(node->streams, stream.key);
    };
    ASSERT_TRUE(consumer_left());

    engine_binder_close_all(session->binderTable);
    const EngineBindRecord record = bind_record(ENGINE_BIND_KIND_ANSWERER, set->desc);
    ASSERT_EQ(engine_schedule_teardown(session, &record, ENGINE_TASK_UNBIND), CORE_OK);
    settle();
    EXPECT_FALSE(consumer_left());
}

// A teardown whose receive close cannot be posted (the command topic is
// gone, as while the node stops) closes no receiver, so no stream-closed
// event will free the channel: the teardown frees it, also with send
// streams beside the receiver, and their late close ends nothing more.
TEST_F(Connection, ATeardownWhoseReceiveCloseIsLostFreesTheChannel)
{
    streamer(1);
    EngineStreamSet *set = request();
    ASSERT_NE(set, nullptr);
    const CoreName channel = named(kChannel), sent = named("stream.40000000"), received = named("stream.40000001");
    ASSERT_EQ(control(ENGINE_CTL_PEER_REQUEST, set), CORE_OK);
    ASSERT_EQ(control(ENGINE_CTL_PEER_READY, set), CORE_OK);
    set_sending(channel, sent, true);
    receive_stream_opened(set->desc, received);
    ASSERT_EQ(engine_binder_receive_count(session->binderTable, &channel), 1u);
    settle();

    commands.reset();
    const CoreName commandTopic = named(ENGINE_COMMAND_TOPIC);
    ASSERT_EQ(core_topic_remove(&commandTopic), CORE_OK);
    EXPECT_EQ(engine_post_receive_close(&set->desc), CORE_FAIL);
    const EngineBindRecord record = bind_record(ENGINE_BIND_KIND_ANSWERER, set->desc);
    ASSERT_EQ(engine_disconnect(session, &record), CORE_OK);
    EXPECT_TRUE(wait_until([&] { return session->delayedTask.load() == 0; }));
    EXPECT_EQ(session->binderTable->open.load(), 0u) << "the channel is not held by a receiver nobody closes";
    EXPECT_EQ(engine_binder_receive_count(session->binderTable, &channel), 0u);

    send_stream_closed(set->desc, sent);
    EXPECT_EQ(session->binderTable->open.load(), 0u);
}

// A viewer whose program is killed ends its binding only with its network
// session, whose end makes the binding service unbind what the viewer had
// asked for. The binding is torn down (its send streams withdrawn, so the
// capture stops with no viewer left), its closing is told, and its last
// stream's close frees the channel. The viewer's next run (a new node id
// over a new session) hears busy meanwhile, never a reject, then binds the
// channel; a stream close of the ended session that comes late leaves the
// new binding alone.
TEST_F(Connection, AViewersSessionEndFreesTheChannelForItsNextRun)
{
    streamer(1);
    EngineStreamSet *first = request(desc_of(kChannel, "viewer.run.1", "session.run.1", "bnd.seq.0000000000000011"));
    EngineStreamSet *next = request(desc_of(kChannel, "viewer.run.2", "session.run.2", "bnd.seq.0000000000000012"));
    ASSERT_NE(first, nullptr);
    ASSERT_NE(next, nullptr);
    const CoreName channel = named(kChannel);
    const CoreName stream = named("stream.40000000");
    ASSERT_EQ(control(ENGINE_CTL_PEER_REQUEST, first), CORE_OK);
    ASSERT_EQ(control(ENGINE_CTL_PEER_READY, first), CORE_OK);
    set_sending(channel, stream, true);
    EXPECT_EQ(control(ENGINE_CTL_PEER_REQUEST, next), CORE_ERR_BUSY);

    settle();
    commands->clear();
    events->clear();
    ASSERT_EQ(control(ENGINE_CTL_PEER_UNBIND, bind_record(ENGINE_BIND_KIND_ANSWERER, first->desc)), CORE_OK);
    settle();
    EXPECT_EQ(events->count(ENGINE_EVT_BIND_CLOSING), 1u);
    ASSERT_EQ(events->count(ENGINE_EVT_BIND_CLOSED), 1u);
    EXPECT_TRUE(same(events->of(ENGINE_EVT_BIND_CLOSED)[0].as<EngineBindRecord>().desc.peerNode, first->desc.peerNode));
    EXPECT_GE(commands->count(ENGINE_CMD_SEND_STREAM_REMOVE), 1u) << "the capture's streams are withdrawn";
    EXPECT_EQ(channel_state(session, kChannel), int(ENGINE_CHANNEL_CLOSING));
    EXPECT_EQ(control(ENGINE_CTL_PEER_REQUEST, next), CORE_ERR_BUSY);
    commands->settle();
    EXPECT_EQ(commands->count(ENGINE_MSG_BIND_REJECT), 0u);

    send_stream_closed(first->desc, stream);
    EXPECT_EQ(session->binderTable->open.load(), 0u) << "the last stream's close frees the channel";

    ASSERT_EQ(control(ENGINE_CTL_PEER_REQUEST, next), CORE_OK);
    ASSERT_EQ(control(ENGINE_CTL_PEER_READY, next), CORE_OK);
    set_sending(channel, stream, true);
    send_stream_closed(first->desc, stream);
    EXPECT_EQ(channel_state(session, kChannel), int(ENGINE_CHANNEL_BOUND));
    EXPECT_EQ(engine_binder_send_count(session->binderTable, &channel), 1u);
    EXPECT_TRUE(engine_binder_has_session(session->binderTable, &channel, next->desc.session.key));
}

// The same viewer binds again over the same session while a stream of its
// last binding, one that binding never counted, is still closing: stream
// names repeat, and that close, late, must leave the new binding alone.
TEST_F(Connection, ALateCloseOfTheBindingBeforeLeavesTheNextOneBound)
{
    const CoreName channel = named(kChannel);
    const CoreName video = named("stream.40000000");
    const CoreName audio = named("stream.00000000");
    streamer(1);
    EngineStreamSet *first = request(desc_of(kChannel, kViewer, kSession, "bnd.seq.0000000000000031"));
    EngineStreamSet *next = request(desc_of(kChannel, kViewer, kSession, "bnd.seq.0000000000000032"));
    ASSERT_NE(first, nullptr);
    ASSERT_NE(next, nullptr);
    ASSERT_EQ(control(ENGINE_CTL_PEER_REQUEST, first), CORE_OK);
    ASSERT_EQ(control(ENGINE_CTL_PEER_READY, first), CORE_OK);
    // Only the video stream was told open before the viewer left.
    set_sending(channel, video, true);
    ASSERT_EQ(control(ENGINE_CTL_PEER_UNBIND, bind_record(ENGINE_BIND_KIND_ANSWERER, first->desc)), CORE_OK);
    settle();
    send_stream_closed(first->desc, video);
    ASSERT_EQ(session->binderTable->open.load(), 0u);

    ASSERT_EQ(control(ENGINE_CTL_PEER_REQUEST, next), CORE_OK);
    ASSERT_EQ(control(ENGINE_CTL_PEER_READY, next), CORE_OK);
    settle();
    commands->clear();
    events->clear();
    send_stream_closed(first->desc, audio);
    settle();
    EXPECT_EQ(channel_state(session, kChannel), int(ENGINE_CHANNEL_BOUND));
    EXPECT_EQ(commands->count(ENGINE_MSG_UNBIND), 0u);
    EXPECT_EQ(events->count(ENGINE_EVT_BIND_CLOSING), 0u);

    // The new binding's own last stream still ends it.
    set_sending(channel, video, true);
    send_stream_closed(next->desc, video);
    settle();
    EXPECT_EQ(commands->count(ENGINE_MSG_UNBIND), 1u);
    EXPECT_EQ(events->count(ENGINE_EVT_BIND_CLOSED), 1u);
}

TEST_F(Connection, DisconnectTearsDownOnceAndNotAClosingChannel)
{
    streamer();
    EngineStreamSet *set = request();
    ASSERT_EQ(control(ENGINE_CTL_PEER_REQUEST, set), CORE_OK);

    // Closing already: nothing is posted, nothing scheduled.
    ASSERT_EQ(engine_binder_set_closing(session->binderTable, &set->desc), CORE_OK);
    const EngineBindRecord closing = bind_record(ENGINE_BIND_KIND_NONE, set->desc);
    EXPECT_EQ(engine_disconnect(session, &closing), CORE_DONE);
    EXPECT_EQ(session->delayedTask.load(), 0u);
    commands->settle();
    events->settle();
    EXPECT_EQ(commands->count(ENGINE_MSG_UNBIND), 0u);
    EXPECT_EQ(events->count(ENGINE_EVT_BIND_CLOSING), 0u);

    engine_binder_close_all(session->binderTable);
    ASSERT_EQ(control(ENGINE_CTL_PEER_REQUEST, set), CORE_OK);
    // A record without a session or a kind takes both from the table.
    EngineMediaDesc bare = set->desc;
    memset(&bare.session, 0, sizeof bare.session);
    const EngineBindRecord bareRecord = bind_record(ENGINE_BIND_KIND_NONE, bare);
    ASSERT_EQ(engine_disconnect(session, &bareRecord), CORE_OK);
    settle();
    ASSERT_EQ(commands->count(ENGINE_MSG_UNBIND), 1u);
    const EngineBindRecord unbind = commands->of(ENGINE_MSG_UNBIND)[0].as<EngineBindRecord>();
    EXPECT_EQ(unbind.kind, ENGINE_BIND_KIND_ANSWERER);
    EXPECT_TRUE(same(unbind.desc.session, set->desc.session));
    EXPECT_EQ(events->count(ENGINE_EVT_BIND_CLOSING), 1u);
    EXPECT_EQ(events->count(ENGINE_EVT_BIND_CLOSED), 1u);
}

// Teardowns of one channel scheduled back to back from several threads:
// each replaces the one before, the last always runs, and every record is
// freed (the sanitizer checks the leaks).
TEST_F(Connection, OnlyOneTeardownIsPendingPerSession)
{
    streamer();
    const EngineBindRecord record = bind_record(ENGINE_BIND_KIND_ANSWERER, desc_of(kChannel, kViewer, kSession));
    std::vector<std::thread> threads;
    for (int t = 0; t < 4; ++t)
        threads.emplace_back([&] {
            for (int i = 0; i < 10; ++i) EXPECT_EQ(engine_schedule_teardown(session, &record, ENGINE_TASK_UNBIND), CORE_OK);
        });
    for (std::thread &t : threads) t.join();
    settle();
    const size_t finals = events->count(ENGINE_EVT_BIND_CLOSED);
    EXPECT_GE(finals, 1u);
    EXPECT_LE(finals, 40u);

    // A teardown that cannot be scheduled frees its record and says so.
    session->executor = named("no.such.executor");
    EXPECT_EQ(engine_schedule_teardown(session, &record, ENGINE_TASK_UNBIND), CORE_ERR);
    session->executor = named(CORE_DEFAULT_EXECUTOR);
}

// Stopping a broadcast disconnects every viewer's channel back to back, on
// the command topic's consumer: each disconnect's teardown replaces the one
// still pending. None may be lost: every channel has its send streams
// withdrawn (one remove per profile slot, for its own viewer) and gets
// exactly one close event, in the order the channels were disconnected.
// Whether a teardown is still pending when the next comes is up to the
// executor, so the viewers bind and are disconnected many times.
TEST_F(Connection, BackToBackDisconnectsEachTearTheirChannelDown)
{
    streamer(1);
    const EngineMediaDesc broadcast = desc_of("ignored", "", "", "bnd.seq.00000000000000B0");
    ASSERT_GE(engine_broadcast_start(session, &broadcast), CORE_OK);
    const uint32_t viewers = engine_capability_current()->p2mChannelCount;
    ASSERT_GE(viewers, 3u);
    std::vector<EngineMediaDesc> bound;
    for (uint32_t i = 0; i < viewers; ++i) {
        char channel[48], peer[48], net[48], sequence[48];
        snprintf(channel, sizeof channel, "p2m.bnd.%08X.chnl", i);
        snprintf(peer, sizeof peer, "viewer.%u", i);
        snprintf(net, sizeof net, "session.%u", i);
        snprintf(sequence, sizeof sequence, "bnd.seq.00000000000000C%u", i);
        EngineStreamSet *set = request(desc_of(channel, peer, net, sequence));
        ASSERT_NE(set, nullptr);
        ASSERT_EQ(control(ENGINE_CTL_PEER_REQUEST, set), CORE_OK) << channel;
        ASSERT_EQ(control(ENGINE_CTL_PEER_READY, set), CORE_OK) << channel;
        bound.push_back(set->desc);
    }
    commands->settle();
    const size_t slots = commands->count(ENGINE_CMD_SEND_STREAM_ADD) / viewers;
    ASSERT_GE(slots, 1u);
    ASSERT_EQ(commands->count(ENGINE_CMD_SEND_STREAM_ADD), slots * viewers);

    const CoreName stream = named("split.stream.40000000");
    for (int round = 0; round < 20; ++round) {
        SCOPED_TRACE(round);
        for (const EngineMediaDesc &desc : bound) set_sending(desc.channel, stream, true);
        commands->clear();
        events->clear();
        // What the interface's bind channels post: kind 0, no session.
        for (const EngineMediaDesc &desc : bound) {
            EngineMediaDesc posted = desc;
            memset(&posted.session, 0, sizeof posted.session);
            const EngineBindRecord record = bind_record(ENGINE_BIND_KIND_NONE, posted);
            ASSERT_EQ(engine_disconnect(session, &record), CORE_OK);
        }
        settle();

        const auto closed = events->of(ENGINE_EVT_BIND_CLOSED);
        ASSERT_EQ(closed.size(), bound.size());
        const auto removes = commands->of(ENGINE_CMD_SEND_STREAM_REMOVE);
        EXPECT_EQ(removes.size(), slots * bound.size());
        for (size_t i = 0; i < bound.size(); ++i) {
            SCOPED_TRACE(text_of(bound[i].channel));
            const EngineBindRecord record = closed[i].as<EngineBindRecord>();
            EXPECT_TRUE(same(record.desc.channel, bound[i].channel));
            EXPECT_TRUE(same(record.desc.session, bound[i].session)) << "the table's session id";
            size_t withdrawn = 0;
            for (const auto &m : removes) {
                const EngineMediaDesc remove = m.as<EngineMediaDesc>();
                if (!same(remove.channel, bound[i].channel)) continue;
                EXPECT_TRUE(same(remove.peerNode, bound[i].peerNode));
                ++withdrawn;
            }
            EXPECT_EQ(withdrawn, slots);
        }
        if (HasFailure()) return;

        // The stream's close releases each channel, and its viewer binds
        // it again with the streams it negotiated before.
        for (const EngineMediaDesc &desc : bound) {
            set_sending(desc.channel, stream, false);
            ASSERT_EQ(engine_binder_release(session->binderTable, &desc), CORE_OK);
            ASSERT_EQ(engine_binder_begin(session->binderTable, &desc), CORE_OK);
            ASSERT_EQ(engine_binder_set_bound(session->binderTable, nullptr, &desc), CORE_OK);
        }
    }
}

TEST_F(Connection, ReadyBindsTheStreamerAndUpdatesCapFrameRates)
{
    streamer(1);
    EngineStreamSet *set = request();
    ASSERT_EQ(control(ENGINE_CTL_PEER_REQUEST, set), CORE_OK);

    EngineStreamSet *stranger = request(desc_of(kChannel, kViewer, kSession, "bnd.seq.00000000000000FF"));
    EXPECT_EQ(control(ENGINE_CTL_PEER_READY, stranger), CORE_ERR);
    ASSERT_EQ(control(ENGINE_CTL_PEER_READY, set), CORE_OK);
    EXPECT_EQ(channel_state(session, kChannel), int(ENGINE_CHANNEL_BOUND));
    events->settle();
    ASSERT_EQ(events->count(ENGINE_EVT_BIND_STATE), 1u);
    EXPECT_EQ(events->of(ENGINE_EVT_BIND_STATE)[0].as<EngineBindRecord>().kind, ENGINE_BIND_KIND_ANSWERER);

    // An update names the stream and the rate the viewer can take.
    EngineStreamSet *update = engine_stream_set_alloc("", &set->desc, 1, 1);
    sets.emplace_back(update, &give_back);
    update->records[0].streamName = named("stream.40000000");
    const uint32_t rate[2] = {15, 1};
    engine_props_add_video(&update->records[0].props, rate, sizeof rate, ENGINE_PROPS_STREAM_UPDATE, 0);
    EXPECT_EQ(control(ENGINE_CTL_PEER_UPDATE, update), CORE_OK);
    update->desc.session = named("session.o");
    EXPECT_EQ(control(ENGINE_CTL_PEER_UPDATE, update), CORE_DONE) << "another session";
}

TEST_F(Connection, BroadcastJoinLeaveAndVersionMismatchTellTheInterface)
{
    streamer(1);
    EngineStreamSet *set = request();
    ASSERT_EQ(control(ENGINE_CTL_PEER_REQUEST, set), CORE_OK);
    ASSERT_EQ(control(ENGINE_CTL_PEER_READY, set), CORE_OK);
    const EngineBindRecord record = bind_record(ENGINE_BIND_KIND_ANSWERER, set->desc);

    EXPECT_EQ(control(ENGINE_CTL_BROADCAST_JOIN, record), CORE_OK);
    EXPECT_EQ(control(ENGINE_CTL_BROADCAST_LEAVE, record), CORE_OK);
    EXPECT_EQ(control(ENGINE_CTL_VERSION_MISMATCH, record), CORE_OK);
    settle();
    EXPECT_EQ(events->count(ENGINE_EVT_CHANNEL_BOUND), 1u);
    EXPECT_EQ(events->count(ENGINE_EVT_BIND_CLOSING), 1u);
    EXPECT_EQ(events->count(ENGINE_EVT_CHANNELS_CLEARED), 1u);
    EXPECT_EQ(events->count(ENGINE_EVT_BIND_CLOSED) + events->count(ENGINE_EVT_BIND_BUSY) +
                  events->count(ENGINE_EVT_BIND_FAILED),
              0u)
        << "a broadcast leave has no final event";
    ASSERT_EQ(events->count(ENGINE_EVT_MESSAGE), 1u);
    EXPECT_STREQ(events->of(ENGINE_EVT_MESSAGE)[0].as<EngineMessageText>().text,
                 "The application versions are incompatible. Please update the application to the latest version.");
}

// Requests come from other threads' buffers: their lengths are checked.
TEST_F(Connection, MalformedRequestsAreRefused)
{
    streamer();
    EngineStreamSet *set = request();
    const uint64_t full = engine_stream_set_size(set->count);
    EXPECT_EQ(control(ENGINE_CTL_PEER_REQUEST, set, full - 1), CORE_ERR_INVALID) << "a record short";
    EXPECT_EQ(control(ENGINE_CTL_PEER_ACCEPT, set, sizeof(EngineStreamSet) - 1), CORE_ERR_INVALID);
    set->count = UINT64_MAX / 8;
    EXPECT_EQ(control(ENGINE_CTL_PEER_UPDATE, set, full), CORE_ERR_INVALID) << "a count past any table";
    const EngineBindRecord record = bind_record(ENGINE_BIND_KIND_REQUESTER, desc_of(kChannel));
    EXPECT_EQ(control(ENGINE_CTL_PEER_UNBIND, &record, sizeof record - 1), CORE_ERR_INVALID);
    EXPECT_EQ(control(ENGINE_CTL_PEER_BUSY, nullptr, 0), CORE_ERR_INVALID);
    EXPECT_EQ(control(ENGINE_CTL_QUERY_STREAM, record), CORE_NOT_MINE);
    EXPECT_EQ(control(ENGINE_CTL_DEVICES_REFRESH, record), CORE_NOT_MINE);
    EXPECT_EQ(engine_on_connection_request(nullptr, ENGINE_CTL_PEER_UNBIND, &record, sizeof record, nullptr, nullptr),
              CORE_ERR);
    EXPECT_EQ(channel_state(session, kChannel), -1) << "nothing was opened";
}

TEST_F(Connection, BroadcastStartOpensTheChannelPastTheViewers)
{
    streamer();
    const EngineMediaDesc desc = desc_of("ignored", "", "", "bnd.seq.00000000000000B0");
    EXPECT_GE(engine_broadcast_start(session, &desc), CORE_OK);
    commands->settle();
    ASSERT_EQ(commands->count(ENGINE_MSG_BROADCAST_OPEN), 1u);
    const EngineBindRecord open = commands->of(ENGINE_MSG_BROADCAST_OPEN)[0].as<EngineBindRecord>();
    EXPECT_EQ(text_of(open.desc.channel), "p2m.bnd.00000004.chnl");
    EXPECT_EQ(text_of(open.desc.bindSequence), "bnd.seq.00000000000000B0");
    EXPECT_EQ(session->binderTable->kind.load(), ENGINE_BINDER_P2M);
    const auto offers = node->published(ENGINE_SVC_SET_OFFER);
    ASSERT_EQ(offers.size(), 1u);
    EXPECT_TRUE(core_name_is_empty(&offers[0].desc.session)) << "a service-wide offer";
    CoreVideoMode limit = engine_capability_current()->videoLimit;
    EXPECT_EQ(limit.width, 1280u) << "the broadcast profile of the 1280x720 source";
}

// A requester that sends (its peer plays): the accept needs no playback
// pipeline, which this suite could not run without the framework.
TEST_F(Connection, RequesterAcceptAdoptsTheAnswerAndAnnouncesItsStreams)
{
    SessionSetup setup;
    setup.label = "uploader";
    setup.sendRoles = ENGINE_ROLE_REQUESTER;
    setup.receiveRoles = 0;
    session = make_session(setup);
    const EngineMediaDesc desc = desc_of(kChannel, "streamer.node", "session.s");
    const EngineBindRecord record = bind_record(ENGINE_BIND_KIND_REQUESTER, desc);
    // An accept for a channel that is idle is refused.
    ASSERT_EQ(engine_binder_open(session->binderTable, ENGINE_BINDER_P2P, ENGINE_BIND_KIND_REQUESTER, &desc, nullptr,
                                 nullptr),
              CORE_OK);
    EngineStreamSet *early = engine_stream_set_alloc("", &desc, 1, 0);
    sets.emplace_back(early, &give_back);
    EXPECT_EQ(control(ENGINE_CTL_PEER_ACCEPT, early), CORE_ERR);

    ASSERT_EQ(engine_connect(session, &record), CORE_OK);
    commands->settle();
    EXPECT_EQ(commands->count(ENGINE_MSG_BIND_REQUEST), 1u);
    ASSERT_EQ(node->published(ENGINE_SVC_SET_OFFER).size(), 1u);
    EXPECT_EQ(engine_connect(session, &record), CORE_EXISTS) << "asking twice does not restart the request";

    // The peer's answer: the plain records, as an answer without codec
    // records of its own carries them.
    const auto offer = node->published(ENGINE_SVC_SET_OFFER)[0].records;
    std::vector<EngineStreamRecord> plain;
    for (const EngineStreamRecord &r : offer)
        if (r.mediaFlags != 0 && !(r.mediaFlags & ENGINE_MEDIA_CODEC_RECORD)) plain.push_back(r);
    ASSERT_EQ(plain.size(), 2u);
    EngineStreamSet *answer = engine_stream_set_alloc("streamer screen", &desc, 1, plain.size());
    sets.emplace_back(answer, &give_back);
    engine_stream_records_copy(answer->records, plain.data(), plain.size());
    ASSERT_EQ(control(ENGINE_CTL_PEER_ACCEPT, answer), CORE_OK);
    EXPECT_EQ(channel_state(session, kChannel), int(ENGINE_CHANNEL_BOUND));
    events->settle();
    commands->settle();
    ASSERT_EQ(events->count(ENGINE_EVT_BIND_STATE), 1u);
    const EngineBindRecord bound = events->of(ENGINE_EVT_BIND_STATE)[0].as<EngineBindRecord>();
    EXPECT_EQ(bound.kind, ENGINE_BIND_KIND_REQUESTER);
    EXPECT_STREQ(bound.sourceName, "streamer screen");
    EXPECT_EQ(node->published(ENGINE_SVC_SET_ANSWER).size(), 1u) << "the answer was adopted";
    EXPECT_EQ(node->profiles().size(), 2u);
    EXPECT_EQ(commands->count(ENGINE_CMD_SEND_STREAM_ADD), 2u) << "one per profile slot";

    // engine_disconnect_channel makes the record from what the table holds.
    EXPECT_EQ(engine_disconnect_channel(&desc.channel, &desc.session, session), 0);
    settle();
    ASSERT_EQ(commands->count(ENGINE_MSG_UNBIND), 1u);
    const EngineBindRecord unbind = commands->of(ENGINE_MSG_UNBIND)[0].as<EngineBindRecord>();
    EXPECT_EQ(unbind.kind, ENGINE_BIND_KIND_REQUESTER);
    EXPECT_TRUE(same(unbind.desc.peerNode, desc.peerNode));
    EXPECT_TRUE(same(unbind.desc.bindSequence, desc.bindSequence));
    EXPECT_EQ(events->count(ENGINE_EVT_BIND_CLOSED), 1u);
}

// A viewer that moves on (to another streamer, or from a broadcast to a
// streamer) while the binding it left still stops its streams: the connect
// waits for the table rather than being refused, and is posted again once
// the last stream's close frees the table; one disconnected meanwhile is
// forgotten.
TEST_F(Connection, AConnectWhileTheBindingBeforeItClosesWaitsForTheTable)
{
    struct Case {
        const char *left;  // the channel of the binding being left
        bool disconnected;  // the interface takes the new connect back while it waits
    };
    const Case cases[] = {
        {kChannel, false},
        {"p2m.bnd.00000003.chnl", false},
        {kChannel, true},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.left + std::string(c.disconnected ? ", disconnected while waiting" : ""));
        destroy_session(session);
        SessionSetup setup;
        setup.label = "viewer";
        setup.sendRoles = ENGINE_ROLE_REQUESTER;
        setup.receiveRoles = 0;
        session = make_session(setup);
        const auto ui = [&](uint32_t code, EngineBindRecord record) {
            deliver(engine_on_ui_command, code, &record, sizeof record);
        };
        const EngineMediaDesc left = desc_of(c.left, "streamer.a", "session.a", "bnd.seq.0000000000000021");
        const EngineMediaDesc next = desc_of(kChannel, "streamer.b", "session.b", "bnd.seq.0000000000000022");
        const CoreName stream = named("stream.40000000");

        ui(ENGINE_CMD_CONNECT, bind_record(ENGINE_BIND_KIND_REQUESTER, left));
        ASSERT_EQ(channel_state(session, c.left), int(ENGINE_CHANNEL_CONNECTING));
        set_sending(left.channel, stream, true);
        ui(ENGINE_CMD_DISCONNECT, bind_record(ENGINE_BIND_KIND_REQUESTER, left));
        settle();
        ASSERT_EQ(channel_state(session, c.left), int(ENGINE_CHANNEL_CLOSING)) << "its stream still runs";
        commands->clear();
        events->clear();

        ui(ENGINE_CMD_CONNECT, bind_record(ENGINE_BIND_KIND_REQUESTER, next));
        if (c.disconnected) ui(ENGINE_CMD_DISCONNECT, bind_record(ENGINE_BIND_KIND_NONE, next));
        commands->settle();
        events->settle();
        EXPECT_EQ(commands->count(ENGINE_MSG_BIND_REQUEST), 0u);
        EXPECT_EQ(events->count(ENGINE_EVT_BIND_FAILED), 0u) << "the waiting connect was refused";
        EXPECT_EQ(commands->count(ENGINE_MSG_UNBIND), 0u);

        send_stream_closed(left, stream);
        EXPECT_EQ(session->binderTable->open.load(), 0u) << "the last stream's close frees the table";
        commands->settle();
        const auto again = commands->of(ENGINE_CMD_CONNECT);
        if (c.disconnected) {
            EXPECT_TRUE(again.empty()) << "a connect taken back ran after all";
            continue;
        }
        ASSERT_EQ(again.size(), 1u) << "the waiting connect was not posted again";
        const EngineBindRecord resumed = again[0].as<EngineBindRecord>();
        EXPECT_TRUE(same(resumed.desc.peerNode, next.peerNode));
        ui(ENGINE_CMD_CONNECT, resumed);
        commands->settle();
        ASSERT_EQ(commands->count(ENGINE_MSG_BIND_REQUEST), 1u);
        EXPECT_TRUE(same(commands->of(ENGINE_MSG_BIND_REQUEST)[0].as<EngineBindRecord>().desc.peerNode,
                         next.peerNode));
        EXPECT_EQ(channel_state(session, kChannel), int(ENGINE_CHANNEL_CONNECTING));
    }
}

TEST_F(Connection, SendProfilesNeedAnOffer)
{
    streamer();
    const CoreName channel = named(kChannel);
    EXPECT_EQ(engine_send_profile_requests(session, &channel), CORE_ERR);
    EXPECT_TRUE(node->profiles().empty());
}

// ---- a broadcast's senders in the send service ----

// The streamer's engine session on network session A of a real network
// core (media_loop.h), with a real send service: the senders a broadcast
// leaves behind, or not, are the service's own.
class BroadcastSenders : public media_loop::MediaLoopTest {
protected:
    void SetUp() override
    {
        MediaLoopTest::SetUp();
        fill_codec_lists();
        make_capability();
        commands = std::make_unique<TopicLog>(ENGINE_COMMAND_TOPIC);
        node = std::make_unique<NodeServiceLog>();
        service = engine_send_service_create(ENGINE_SEND_ROLE_ANSWERER);
        ASSERT_NE(service, nullptr);
        pair_up();
        ASSERT_TRUE(wait_until([&] {
            const CoreName peer = viewer_of(media_loop::kA);
            return !core_name_is_empty(&peer);
        }));
        SessionSetup setup;
        setup.autoAccept = 1;
        setup.label = "streamer";
        session = make_session(setup);
    }
    void TearDown() override
    {
        destroy_session(session);
        engine_send_service_destroy(&service);
        node.reset();
        commands.reset();
        engine_capability_release();
        MediaLoopTest::TearDown();
    }

    // The peer node of a network session, as the send service keeps it.
    CoreName viewer_of(const CoreName &net)
    {
        CoreName peer = {};
        if (const CoreStoreRef<EngineSendSession> entry(service->sessions, net.key); entry) peer = entry->peerNodeId;
        return peer;
    }

    // Stream name and binder channel of each sender on the network session.
    std::vector<std::pair<std::string, std::string>> senders(const CoreName &net)
    {
        std::vector<std::pair<std::string, std::string>> out;
        const CoreStoreRef<EngineSendSession> entry(service->sessions, net.key);
        if (!entry) return out;
        core_store_for_each<EngineSendStream>(entry->senders, [&out](const EngineSendStream *sender) {
            out.emplace_back(text_of(sender->profile.streamName), text_of(sender->binderChannel));
        });
        return out;
    }

    // The viewer's request and its ready, as the binding service hands them
    // over; the streamer accepts by itself and announces its send streams.
    void bind(const char *channel, const char *sequence)
    {
        EngineMediaDesc desc = desc_of(channel, "", "", sequence);
        desc.peerNode = viewer_of(media_loop::kA);
        desc.session = media_loop::kA;
        EngineStreamSet *set = viewer_request(desc);
        ASSERT_NE(set, nullptr);
        EXPECT_EQ(engine_on_connection_request(session, ENGINE_CTL_PEER_REQUEST, set, engine_stream_set_size(set->count),
                                               nullptr, nullptr),
                  CORE_OK);
        EXPECT_EQ(engine_on_connection_request(session, ENGINE_CTL_PEER_READY, set, engine_stream_set_size(set->count),
                                               nullptr, nullptr),
                  CORE_OK);
        give_back(set);
        commands->settle();
    }

    EngineSession *session = nullptr;
    EngineSendService *service = nullptr;
    std::unique_ptr<TopicLog> commands;
    std::unique_ptr<NodeServiceLog> node;
};

// A viewer of a stopped broadcast watches the same streamer point to point
// next: the stop must have taken the broadcast's senders on that session
// along, or the new binding's senders collide with them by name.
TEST_F(BroadcastSenders, StopRemovesThemSoTheViewerBindsPointToPointAgain)
{
    const EngineMediaDesc broadcast = desc_of("ignored", "", "", "bnd.seq.00000000000000B0");
    ASSERT_GE(engine_broadcast_start(session, &broadcast), CORE_OK);
    bind("p2m.bnd.00000000.chnl", "bnd.seq.00000000000000C0");
    const auto casting = senders(media_loop::kA);
    ASSERT_FALSE(casting.empty()) << "the broadcast sends to its viewer";
    for (const auto &[stream, channel] : casting) EXPECT_EQ(channel, "p2m.bnd.00000000.chnl") << stream;

    EngineBroadcastCommand stop;
    memset(&stop, 0, sizeof stop);
    stop.bindSequence = broadcast.bindSequence;
    CoreQueueEntry message = {};
    message.type = ENGINE_CMD_BROADCAST_STOP;
    message.data = &stop;
    message.length = sizeof stop;
    void *user[2] = {session, nullptr};
    ASSERT_EQ(engine_on_ui_command(&message, user), CORE_OK);
    commands->settle();
    EXPECT_TRUE(senders(media_loop::kA).empty());

    bind(kChannel, "bnd.seq.00000000000000C1");
    std::vector<std::string> profiled;
    for (const auto &p : node->profiles())
        if (text_of(p.desc.channel) == kChannel) profiled.push_back(text_of(p.request.streamName));
    ASSERT_FALSE(profiled.empty());
    const auto now = senders(media_loop::kA);
    for (const std::string &stream : profiled)
        EXPECT_TRUE(std::any_of(now.begin(), now.end(), [&](const auto &s) { return s.first == stream; })) << stream;
    for (const auto &[stream, channel] : now) EXPECT_EQ(channel, kChannel) << stream;
}

}  // namespace
