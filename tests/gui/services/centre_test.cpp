/*
 * Posts engine events through a real node and checks which window operations the notification
 * centre calls for them, with what arguments and in what order. Each test builds a record, posts
 * its bytes, and lets the pump's worker thread carry it to the centre, which calls the recording
 * Window of the test. The test then syncs on a marker message, so that all earlier events have
 * been handled, and takes the recorded calls to compare them. The centre and its node list live
 * for the whole program, so a test that lists nodes also sends them offline or removes them before
 * it ends.
 */
#include <gtest/gtest.h>

#include <any>
#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdio>
#include <cstring>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "core/adapters.h"
#include "core/names.h"
#include "core/topic.h"
#include "engine/binder.h"
#include "engine/capture.h"
#include "engine/codes.h"
#include "engine/display.h"
#include "engine/node.h"
#include "engine/provider.h"
#include "engine/records.h"
#include "engine/relay.h"
#include "gui/services/centre_support.h"
#include "services/centre.h"
#include "services/texts.h"

namespace {

using namespace centre_support;

// The pointer is never read: its initialiser runs before main and so registers the environment
// before the tests start, which is when GoogleTest needs it. GoogleTest then owns the object, so
// nothing here deletes it.
const ::testing::Environment *const kEnvironment = ::testing::AddGlobalTestEnvironment(new CentreEnvironment);

PkXID id_of(const std::string &text)
{
    // Goes through the same CoreName formatting as the names put into the records, so an id built
    // here compares equal to one that has travelled through an event.
    return PkXID(name_of(text));
}

// Gives the raw memory image of a record, which is the form an event carries. It suits trivially
// copyable records only. Values or rows that follow a record in the same event are appended to the
// returned vector by the caller.
template <typename Record>
std::vector<uint8_t> bytes_of(const Record &record)
{
    std::vector<uint8_t> bytes(sizeof(record));
    memcpy(bytes.data(), &record, sizeof(record));
    return bytes;
}

// Returns the engine's result for the post, where 0 means the event was not posted; callers assert
// on that, because a lost event would otherwise look like a centre that stayed silent.
uint64_t post(uint32_t code, const std::vector<uint8_t> &data)
{
    // An empty vector may still return a non-null pointer from data(), so an event without a
    // payload is posted with an explicit null and size 0.
    return engine_post_event(code, data.empty() ? nullptr : data.data(), data.size());
}

// One window operation as a window saw it.
struct Call {
    std::string op;
    PkXID node;          // the node argument, when there is one
    // The meaning depends on the operation: the name suffix for onNodeOnline, "listed" or
    // "unlisted" for onNodeOffline, "key=value" for a field change, the number of channel entries
    // for bind operations. It is taken inside the call because the state may have moved on by the
    // time the test looks.
    std::string detail;  // what the test wants to know at the time of the call
    // Stays empty for operations without such an argument. std::any_cast needs the exact type that
    // was stored, so a test must name the operation's own parameter type.
    std::any payload;    // a copy of the payload argument
    // Filled in by add(), so the initialisers in the operations leave it default.
    std::thread::id thread;
};

// A window that records every operation. Texts starting with "sync " are
// the test's own markers and are kept apart.
class Window : public IPkCenterNotify {
public:
    void onNodeOnline(PkSession *node) override
    {
        // The suffix is written on the pump thread and read by others under this lock. The lock is
        // still held while add() takes the window's own mutex, so the order is node first, window
        // second; keep it that way round in new operations.
        std::lock_guard<std::mutex> lock(node->mutex);
        add({"onNodeOnline", node->nodeId, node->nameSuffix, {}, {}});
    }
    void onNodeOffline(PkSession *node) override
    {
        // The centre is asked during the call itself. After a sync the node would be gone in any
        // case, so only this tells a node unlisted before the call from one unlisted after it.
        const bool listed = PkCenterNotify::instance()->findSession(node->nodeId) != nullptr;
        add({"onNodeOffline", node->nodeId, listed ? "listed" : "unlisted", {}, {}});
    }
    void onNodeFieldChanged(PkSession *node, const PkXID &field, const PkBuffer &value) override
    {
        // The node must already hold the value.
        const std::string key = pk_id_to_printable(field);
        std::string held;
        {
            // The value is copied out under the node's lock. A field the node does not hold leaves
            // the text empty, so the recorded detail would read "node.firstname.field=" instead of
            // "node.firstname.field=Ada" and the comparison would fail.
            std::lock_guard<std::mutex> lock(node->mutex);
            const auto found = node->fields.find(key);
            if (found != node->fields.end()) held = found->second;
        }
        add({"onNodeFieldChanged", node->nodeId, key + "=" + held, value, {}});
    }
    void onDiscoveryState(int state) override { add({"onDiscoveryState", {}, std::to_string(state), {}, {}}); }
    void onLocalEndpoint(const PkNetAddress &endpoint) override { add({"onLocalEndpoint", {}, "", endpoint, {}}); }
    void onNetworkAdapterLost(const PkAdapterInfo &a) override { add({"onNetworkAdapterLost", {}, "", a, {}}); }
    void onNetworkAdapterAdded(const PkAdapterInfo &a) override { add({"onNetworkAdapterAdded", {}, "", a, {}}); }
    void onNetworkAdapterRemoved(const PkAdapterInfo &a) override
    {
        add({"onNetworkAdapterRemoved", {}, "", a, {}});
    }
    void onStreamStarted(const PkMediaStreamDescriptor &s) override { add({"onStreamStarted", {}, "", s, {}}); }
    void onStreamStopped(const PkMediaStreamDescriptor &s) override { add({"onStreamStopped", {}, "", s, {}}); }
    void onFrameRotation(const PkXID &stream, netframe_rotation_e rotation) override
    {
        // The rotation is kept as the number of its enumerator, not as degrees:
        // NETFRAME_ROTATION_270 is recorded as "4".
        add({"onFrameRotation", stream, std::to_string(rotation), {}, {}});
    }
    void onChannelInfo(const PkMediaChannelInfo &info) override { add({"onChannelInfo", {}, "", info, {}}); }
    void onTotalInfo(const PkMediaTotalInfo &info) override { add({"onTotalInfo", {}, "", info, {}}); }
    void onBindOpened(PkSession *n, const PkMediaBindDescriptor &b) override { bind("onBindOpened", n, b); }
    void onBindState(PkSession *n, const PkMediaBindDescriptor &b) override { bind("onBindState", n, b); }
    void onBindBusy(PkSession *n, const PkMediaBindDescriptor &b) override { bind("onBindBusy", n, b); }
    void onBindFailed(PkSession *n, const PkMediaBindDescriptor &b) override { bind("onBindFailed", n, b); }
    void onBindClosing(PkSession *n, const PkMediaBindDescriptor &b) override { bind("onBindClosing", n, b); }
    void onBindClosed(PkSession *n, const PkMediaBindDescriptor &b) override { bind("onBindClosed", n, b); }
    void onChannelBound(PkSession *n, const PkMediaBindDescriptor &b) override { bind("onChannelBound", n, b); }
    void onChannelsCleared(PkSession *n, const PkMediaBindDescriptor &b) override
    {
        bind("onChannelsCleared", n, b);
    }
    void onBroadcastStarted() override { add({"onBroadcastStarted", {}, "", {}, {}}); }
    void onBroadcastStopped() override { add({"onBroadcastStopped", {}, "", {}, {}}); }
    void onEvaluateResults(const PkEvaluateResults &r) override { add({"onEvaluateResults", {}, "", r, {}}); }
    void onAudioSourceInfo(const PkAudioFormat &format, uint32_t fourcc) override
    {
        add({"onAudioSourceInfo", {}, std::to_string(fourcc), format, {}});
    }
    void onVideoSourceInfo(const PkVideoMode &mode, uint32_t fourcc) override
    {
        add({"onVideoSourceInfo", {}, std::to_string(fourcc), mode, {}});
    }
    void onEnvironmentChanged(int32_t media, int32_t reserved, int32_t removed, const PkXID &device,
                              const std::string &value) override
    {
        // Three numbers in one text, in the order media, reserved, removed: a device of media 0
        // that went away reads "0,0,1".
        const std::string words =
            std::to_string(media) + "," + std::to_string(reserved) + "," + std::to_string(removed);
        add({"onEnvironmentChanged", device, words, value, {}});
    }
    void onEngineSignal(const void *data) override
    {
        // Valid during the call only: the first four bytes are copied.
        std::string head;
        // Four bytes are read whatever the event's size, since the operation is given no length; a
        // test that posts a signal must therefore send at least four.
        if (data != nullptr) head.assign(static_cast<const char *>(data), 4);
        add({"onEngineSignal", {}, head, {}, {}});
    }
    void onMessage(const std::string &text) override
    {
        // Markers return before add(), so they never show up in take(). Every registered window
        // receives each marker, also the ones posted by another window's sync(), which merely
        // overwrites lastSync there.
        if (text.rfind("sync ", 0) == 0) {
            std::lock_guard<std::mutex> lock(mutex);
            lastSync = text;
            changed.notify_all();
            return;
        }
        add({"onMessage", {}, text, {}, {}});
    }
    void onStreamerError(const std::string &text) override { add({"onStreamerError", {}, text, {}, {}}); }
    void onViewerError(const std::string &text) override { add({"onViewerError", {}, text, {}, {}}); }

    // Posts a marker message and waits until this window has seen it: every
    // event posted before it has then been handled.
    void sync()
    {
        // Shared by all windows and tests, so no two markers are alike and one left over from an
        // earlier sync cannot satisfy a later wait.
        static std::atomic<int> counter{0};
        const std::string marker = "sync " + std::to_string(counter++);
        // The zeroed record supplies the NUL that ends the marker, since only its characters are
        // copied in.
        EngineMessageText message{};
        memcpy(message.text, marker.data(), marker.size());
        ASSERT_NE(post(ENGINE_EVT_MESSAGE, bytes_of(message)), 0u);
        std::unique_lock<std::mutex> lock(mutex);
        // The marker may arrive before the lock is taken; the predicate is tested before waiting,
        // so that notification is not missed. On a timeout the assertion returns from sync()
        // alone: the test is marked failed but its next statements still run.
        ASSERT_TRUE(changed.wait_for(lock, std::chrono::seconds(30), [&] { return lastSync == marker; }))
            << "the centre never delivered " << marker;
    }
    // The calls since the last take.
    std::vector<Call> take()
    {
        std::lock_guard<std::mutex> lock(mutex);
        std::vector<Call> out;
        // The swap leaves the window's list empty, so each call is handed out once and the next
        // take starts afresh.
        out.swap(calls);
        return out;
    }
    std::vector<std::string> takeOps()
    {
        // Drops everything but the operation names, and empties the list as take() does; a test
        // that also wants nodes, details or payloads has to use take().
        std::vector<std::string> ops;
        for (const Call &call : take()) ops.push_back(call.op);
        return ops;
    }

protected:
    void bind(const char *op, PkSession *node, const PkMediaBindDescriptor &bind)
    {
        // Counted while the centre is calling, before the call is recorded. This is how a test can
        // tell that broadcast channels were put in before onChannelBound and taken out before
        // onChannelsCleared.
        const size_t channels = pk_session_channels(*node).size();
        add({op, node->nodeId, std::to_string(channels), bind, {}});
    }
    void add(Call call)
    {
        // Must run on the caller's thread, since the id recorded is what shows which thread the
        // centre calls its windows on.
        call.thread = std::this_thread::get_id();
        std::lock_guard<std::mutex> lock(mutex);
        calls.push_back(std::move(call));
    }

    // Guards calls and lastSync, which the pump thread writes and the test thread reads.
    std::mutex mutex;
    // Signalled for markers only; an ordinary call wakes nobody, so waiting for one means posting
    // a marker behind it and calling sync().
    std::condition_variable changed;
    std::vector<Call> calls;
    std::string lastSync;
};

// Gives each test a fresh window on the one shared centre. Because the centre outlives the test,
// things it remembers, such as listed nodes, the last presence state and the refused count, carry
// over; tests bring these to a known value or compare against a reading taken at their start.
class CentreTest : public ::testing::Test {
protected:
    void SetUp() override
    {
        centre = PkCenterNotify::instance();
        window = std::make_shared<Window>();
        centre->addObserver(window);
    }
    // Takes the window out of the centre, which would otherwise go on recording the events of
    // later tests into it.
    void TearDown() override { centre->removeObserver(window); }

    // One call expected; returns it.
    Call only(const char *op)
    {
        // Everything posted so far is waited for, and calls left from earlier steps count too. A
        // test must therefore have drained the window before it relies on this, or the count of
        // one is wrong.
        window->sync();
        std::vector<Call> calls = window->take();
        EXPECT_EQ(calls.size(), 1u) << op;
        // The size check does not stop the function, so an empty list is handled here. The empty
        // Call has no payload, and an any_cast on it throws, which GoogleTest reports as a failure
        // of the test.
        if (calls.empty()) return {};
        EXPECT_EQ(calls[0].op, op);
        return calls[0];
    }

    // Relayed node events, as the peer relay store posts them.
    static void nodeReady(const std::string &node)
    {
        // The user is derived from the node, for example "node.short.peer" for "node.short", so
        // nodes made this way all have different users. The same text is what such a node shows as
        // its name until it has name fields.
        post_node_ready(node, node + ".peer");
    }
    static void nodeRemoved(const std::string &node)
    {
        EngineRelayNodeNames names{};
        names.nodeId = name_of(node);
        ASSERT_NE(post(ENGINE_EVT_NODE_REMOVED, bytes_of(names)), 0u);
    }
    static void nodeField(const std::string &node, std::string_view field, const std::string &value)
    {
        EngineRelayFieldChange header{};
        header.nodeId = name_of(node);
        header.name = name_of(std::string(field));
        // Counts the value's bytes alone, without header or terminator: "Ada" gives 3, and those
        // three bytes follow the header directly.
        header.length = value.size();
        std::vector<uint8_t> data = bytes_of(header);
        data.insert(data.end(), value.begin(), value.end());
        ASSERT_NE(post(ENGINE_EVT_NODE_FIELD_CHANGED, data), 0u);
    }
    // Serves both the online and the offline event. The session name tells a node's addresses
    // apart: going offline is posted with address 0 and still takes away the address that came
    // online under that session name.
    static void nodeAddress(uint32_t code, const std::string &node, const std::string &session, uint32_t address)
    {
        EnginePeerRecord record{};
        record.nodeId = name_of(node);
        record.sessionName = name_of(session);
        record.peerName = name_of(node + ".peer");
        record.address = address;
        record.port = 4000;
        ASSERT_NE(post(code, bytes_of(record)), 0u);
    }
    // Brings `node` online at `address`; the window hears it with `suffix`
    // after its name.
    void expectOnlineAs(const char *node, uint32_t address, const char *suffix)
    {
        nodeAddress(ENGINE_EVT_NODE_ONLINE, node, std::string(node) + ".ssn", address);
        window->sync();
        // Field changes posted before the online event may be in the list as well, so only the
        // last call is examined; the emptiness check guards back().
        std::vector<Call> calls = window->take();
        ASSERT_FALSE(calls.empty());
        EXPECT_EQ(calls.back().op, "onNodeOnline") << node;
        EXPECT_EQ(calls.back().detail, suffix) << node;
    }
    // In a relayed bind event the peer name is what leads the centre to the node, so tests pass
    // the node's own id as `peer`. The source name stays zeroed, which means empty, until a test
    // fills it.
    static EngineBindRecord bindRecord(const std::string &channel, const std::string &peer)
    {
        EngineBindRecord record{};
        // Reaches the windows as kind 2; the requester's role arrives as kind 1.
        record.kind = ENGINE_BIND_KIND_ANSWERER;
        const CoreName c = name_of(channel), p = name_of(peer), s = name_of("ssn.seq.0000000000000001"),
                       b = name_of("bnd.seq.00000000000000aa");
        engine_media_desc_make(&record.desc, &c, &p, &s, &b);
        return record;
    }

    std::shared_ptr<PkCenterNotify> centre;
    std::shared_ptr<Window> window;
};

// Message texts end at their NUL or at the end of their 1024-byte field;
// code and result are not passed.
TEST_F(CentreTest, MessageTexts)
{
    struct Case {
        uint32_t code;
        const char *op;
        std::string text;
        std::string expected;
    };
    // Exactly as long as the field, so the record has no NUL at all and the field's size is the
    // only thing that can end the text.
    const std::string full(ENGINE_MESSAGE_TEXT_SIZE, 'x');
    const Case cases[] = {
        {ENGINE_EVT_MESSAGE, "onMessage", "Peer is busy", "Peer is busy"},
        {ENGINE_EVT_STREAMER_ERROR, "onStreamerError", "Failed on start video encoder.",
         "Failed on start video encoder."},
        {ENGINE_EVT_VIEWER_ERROR, "onViewerError", "", ""},
        {ENGINE_EVT_MESSAGE, "onMessage", full, full},  // no terminator: cut at the field's end
    };
    for (const Case &c : cases) {
        // Zeroed for each case, so any text shorter than the field is followed by a NUL although
        // memcpy copies none. The empty text copies nothing and must still produce a call, with an
        // empty string.
        EngineMessageText message{};
        // Code and result get non-zero values so that a centre mixing them into the text would
        // fail the comparison.
        message.code = ENGINE_CMD_CONNECT;
        message.result = -92;
        memcpy(message.text, c.text.data(), c.text.size());
        ASSERT_NE(post(c.code, bytes_of(message)), 0u);
        EXPECT_EQ(only(c.op).detail, c.expected) << c.op;
    }
}

// Channel statistics are regrouped sent/received; the bind part comes from
// the media description and the role word, with no source name.
TEST_F(CentreTest, ChannelAndTotalStatistics)
{
    // Each counter gets its own number, so two fields swapped in the regrouping show up as a wrong
    // value. Only one of the two formats or modes is filled in each part: format1 when sent and
    // format2 when received, and the same for the video modes.
    EngineChannelInfo info{};
    info.role = ENGINE_BIND_KIND_REQUESTER;
    const CoreName c = name_of("p2p.bnd.00000001.chnl"), p = name_of("node.stats"), s = name_of("ssn.1"),
                   b = name_of("bnd.seq.0000000000000007");
    engine_media_desc_make(&info.desc, &c, &p, &s, &b);
    info.sentAudio.format1 = {48000, 2, 16, ENGINE_BYTE_ORDER_LE, 'S', {}};
    info.sentAudio.securityFlags = 1;
    // The counters pass through unscaled although the field names differ on the two sides: 11 here
    // is expected as 11 bytes in the window's structure.
    info.sentAudio.bits = 11;
    info.receivedAudio.format2 = {44100, 1, 16, ENGINE_BYTE_ORDER_LE, 'S', {}};
    info.receivedAudio.bits = 22;
    info.sentVideo.mode1 = {1280, 720, 30, 1};
    info.sentVideo.securityFlags = 2;
    info.sentVideo.bits = 33;
    info.receivedVideo.mode2 = {640, 360, 60, 1};
    info.receivedVideo.bits = 44;
    info.elapsedMs = 5000;
    // Consecutive numbers in declaration order, so the list comparison below catches a counter
    // that has landed in its neighbour's place.
    info.sound = {101, 102, 103, 104, 105, 106, 107, 108, 109};
    ASSERT_NE(post(ENGINE_EVT_CHANNEL_INFO, bytes_of(info)), 0u);

    const auto channel = std::any_cast<PkMediaChannelInfo>(only("onChannelInfo").payload);
    EXPECT_EQ(channel.sentAudio.format1.rate, 48000u);
    EXPECT_EQ(channel.sentAudio.securityFlags, 1u);
    EXPECT_EQ(channel.sentAudio.bytes, 11u);
    EXPECT_EQ(channel.receivedAudio.format2.rate, 44100u);
    EXPECT_EQ(channel.receivedAudio.bytes, 22u);
    EXPECT_EQ(channel.sentVideo.mode1.width, 1280u);
    EXPECT_EQ(channel.sentVideo.securityFlags, 2u);
    EXPECT_EQ(channel.sentVideo.bytes, 33u);
    EXPECT_EQ(channel.receivedVideo.mode2.height, 360u);
    EXPECT_EQ(channel.receivedVideo.bytes, 44u);
    EXPECT_EQ(channel.bind.channel, PkXID(c));
    EXPECT_EQ(channel.bind.peer, PkXID(p));
    EXPECT_EQ(channel.bind.session, PkXID(s));
    EXPECT_EQ(channel.bind.bindSequenceId, PkXID(b));
    EXPECT_EQ(channel.bind.kind, 1);
    // The channel record carries no source name, so the shared descriptor type must arrive with
    // that part empty rather than with leftovers.
    EXPECT_TRUE(channel.bind.sourceName.empty());
    EXPECT_EQ(channel.elapsedMs, 5000u);
    const PkMediaSoundInfo &sound = channel.sound;
    EXPECT_EQ((std::vector<uint64_t>{sound.captured, sound.sent, sound.received, sound.late, sound.played,
                                     sound.droppedLate, sound.overflowed, sound.realigned, sound.tooOldAtStart}),
              (std::vector<uint64_t>{101, 102, 103, 104, 105, 106, 107, 108, 109}));

    EngineTotalInfo totals{};
    totals.securityFlags = 2;
    totals.broadcastAudio = {48000, 2, 16, ENGINE_BYTE_ORDER_LE, 'S', {}};
    totals.broadcastVideo = {1920, 1080, 30, 1};
    totals.sentAudioBits = 100;
    totals.sentVideoBits = 200;
    totals.elapsedMs = 3000;
    totals.channelCount = 8;
    ASSERT_NE(post(ENGINE_EVT_TOTAL_INFO, bytes_of(totals)), 0u);
    const auto total = std::any_cast<PkMediaTotalInfo>(only("onTotalInfo").payload);
    // Compares raw bytes rather than fields, so it relies on both formats having the same layout
    // and takes in the reserved bytes too.
    EXPECT_EQ(memcmp(&total.audioFormat, &totals.broadcastAudio, sizeof(total.audioFormat)), 0);
    EXPECT_EQ(total.videoMode.width, 1920u);
    EXPECT_EQ(total.securityFlags, 2u);
    EXPECT_EQ(total.sentAudioBytes, 100u);
    EXPECT_EQ(total.sentVideoBytes, 200u);
    EXPECT_EQ(total.elapsedMs, 3000u);
    EXPECT_EQ(total.channelCount, 8u);
}

// Stream pipelines, rotation, source formats, broadcast start and stop and
// the engine signal, each to its operation with its fields.
TEST_F(CentreTest, StreamAndSourceEvents)
{
    EngineStreamInfo stream{};
    stream.features = 0x5;
    stream.direction = ENGINE_STREAM_PLAYBACK;
    stream.channel = name_of("p2p.bnd.00000002.chnl");
    stream.slot = name_of("slot.video");
    stream.stream = name_of("stream.40000000");
    // The same record goes out under both codes, so the operation is chosen by the code alone and
    // both must fill the descriptor alike.
    for (uint32_t code : {ENGINE_EVT_STREAM_STARTED, ENGINE_EVT_STREAM_STOPPED}) {
        ASSERT_NE(post(code, bytes_of(stream)), 0u);
        const auto d = std::any_cast<PkMediaStreamDescriptor>(
            only(code == ENGINE_EVT_STREAM_STARTED ? "onStreamStarted" : "onStreamStopped").payload);
        EXPECT_EQ(d.channel, PkXID(stream.channel));
        EXPECT_EQ(d.slotName, PkXID(stream.slot));
        EXPECT_EQ(d.streamName, PkXID(stream.stream));
        // The playback direction of the engine record appears as the plain number 1 in the
        // descriptor.
        EXPECT_EQ(d.direction, 1);
        EXPECT_EQ(d.word0, 0);
        EXPECT_EQ(d.features, 0x5);
    }

    PkEventFrameRotation rotation{};
    rotation.streamName = name_of("stream.40000001");
    rotation.rotation = NETFRAME_ROTATION_270;
    ASSERT_NE(post(ENGINE_EVT_FRAME_ROTATION, bytes_of(rotation)), 0u);
    const Call turned = only("onFrameRotation");
    EXPECT_EQ(turned.node, id_of("stream.40000001"));
    EXPECT_EQ(turned.detail, "4");

    PkEventAudioSource audio{};
    // The window's operation has no device parameter, so this value is not expected to show up
    // anywhere.
    audio.deviceIndex = -1;
    audio.fourcc = core_fourcc("OPUS");
    audio.format = {48000, 2, 16, PK_BYTE_ORDER_LE, 'S', {}};
    ASSERT_NE(post(ENGINE_EVT_AUDIO_SOURCE_INFO, bytes_of(audio)), 0u);
    const Call heard = only("onAudioSourceInfo");
    EXPECT_EQ(heard.detail, std::to_string(core_fourcc("OPUS")));
    EXPECT_EQ(pk_audio_format_to_text(std::any_cast<PkAudioFormat>(heard.payload)), "S16LE@48000:2");

    PkEventVideoSource video{};
    video.fourcc = core_fourcc("H264");
    video.mode = {1280, 720, 60, 1};
    ASSERT_NE(post(ENGINE_EVT_VIDEO_SOURCE_INFO, bytes_of(video)), 0u);
    const Call seen = only("onVideoSourceInfo");
    EXPECT_EQ(seen.detail, std::to_string(core_fourcc("H264")));
    EXPECT_EQ(pk_video_mode_to_text(std::any_cast<PkVideoMode>(seen.payload), true), "1280x720@60 Hz");

    ASSERT_NE(post(ENGINE_EVT_BROADCAST_STARTED, {}), 0u);
    // Three stray bytes are sent on purpose: the broadcast events have no record, and a payload
    // must neither stop the call nor change it.
    ASSERT_NE(post(ENGINE_EVT_BROADCAST_STOPPED, {1, 2, 3}), 0u);
    ASSERT_NE(post(ENGINE_EVT_SIGNAL, {'p', 'i', 'n', 'g', 0}), 0u);
    // The three events are collected in one take, which checks their order as well as their
    // operations.
    window->sync();
    const std::vector<Call> calls = window->take();
    ASSERT_EQ(calls.size(), 3u);
    EXPECT_EQ(calls[0].op, "onBroadcastStarted");
    EXPECT_EQ(calls[1].op, "onBroadcastStopped");
    EXPECT_EQ(calls[2].op, "onEngineSignal");
    EXPECT_EQ(calls[2].detail, "ping");
}

// The device value of an environment change: UTF-16 units (type 2) become
// UTF-8, other types are bytes; neither runs past the 1024-byte field.
TEST_F(CentreTest, EnvironmentChangeValueText)
{
    struct Case {
        const char *purpose;
        uint32_t type;
        std::vector<uint16_t> units;  // type 2
        std::string bytes;            // other types
        // Counted in UTF-16 units for type 2 and in bytes otherwise. It comes from the event and
        // may exceed the field, which holds 512 units or 1024 bytes.
        uint64_t length;
        std::string expected;
    };
    // In the first case 0xFC becomes C3 BC, and the pair D83C DFA4 is the code point 1F3A4, so F0
    // 9F 8E A4. The lone DC00 becomes the replacement character EF BF BD; its literal is split
    // before "b" because a hex escape would take the b as another digit. In the length 0 case an
    // 'x' is in the field, so it is the length and not the content that decides. A length of 5000
    // is cut to 512 units.
    const Case cases[] = {
        {"UTF-16 with a surrogate pair", 2, {'M', 'i', 'c', ' ', 0xFC, 0xD83C, 0xDFA4}, "", 7,
         "Mic \xC3\xBC\xF0\x9F\x8E\xA4"},
        {"UTF-16 of length 0", 2, {'x'}, "", 0, ""},
        {"lone surrogate", 2, {'a', 0xDC00, 'b'}, "", 3, "a\xEF\xBF\xBD" "b"},
        {"UTF-16 length past the field", 2, std::vector<uint16_t>(512, 'w'), "", 5000, std::string(512, 'w')},
        {"bytes as they are", 1, {}, "alsa_input.usb", 14, "alsa_input.usb"},
        {"byte length past the field", 0, {}, std::string(1024, 'b'), UINT64_MAX, std::string(1024, 'b')},
    };
    for (const Case &c : cases) {
        EngineEnvironmentChange change{};
        change.media = 0;
        change.removed = 1;
        change.deviceId = name_of("device.audio.0");
        change.valueType = c.type;
        change.length = c.length;
        // Two bytes for each unit, so 512 units fill the field exactly. The remainder of a shorter
        // value stays zero from the initialisation.
        if (c.type == 2) memcpy(change.value, c.units.data(), c.units.size() * 2);
        else memcpy(change.value, c.bytes.data(), c.bytes.size());
        ASSERT_NE(post(ENGINE_EVT_ENVIRONMENT_CHANGED, bytes_of(change)), 0u);
        const Call call = only("onEnvironmentChanged");
        EXPECT_EQ(std::any_cast<std::string>(call.payload), c.expected) << c.purpose;
        EXPECT_EQ(call.detail, "0,0,1") << c.purpose;
        EXPECT_EQ(call.node, id_of("device.audio.0")) << c.purpose;
    }
}

// Evaluation results: the head is copied field by field; rows of kind 0 and
// 1 become audio and video trials in order; empty rows are skipped.
TEST_F(CentreTest, EvaluationResults)
{
    PkEventEvalHead head{};
    // Seven characters without a NUL; the zeroed head ends the name.
    memcpy(head.audioCodec.codec_name, "opusenc", 7);
    memcpy(head.videoCodec.codec_name, "x264enc", 7);
    head.audioFormat = {48000, 2, 16, PK_BYTE_ORDER_LE, 'S', {}};
    head.trialMode = {640, 360, 30, 1};
    // The six index and count values are all different, so a head copied with two of them
    // exchanged is noticed.
    head.audioCodecIndex = 1;
    head.audioCodecCount = 3;
    head.audioUsableCount = 2;
    head.videoCodecIndex = 4;
    head.videoCodecCount = 6;
    head.videoUsableCount = 5;

    // A progress event: no rows.
    ASSERT_NE(post(ENGINE_EVT_EVAL_RESULT, bytes_of(head)), 0u);
    auto progress = std::any_cast<PkEvaluateResults>(only("onEvaluateResults").payload);
    EXPECT_STREQ(progress.audioCodec.codec_name, "opusenc");
    EXPECT_STREQ(progress.videoCodec.codec_name, "x264enc");
    EXPECT_EQ(progress.audioFormat.rate, 48000u);
    EXPECT_EQ(progress.trialMode.width, 640u);
    EXPECT_EQ(progress.audioCodecIndex, 1u);
    EXPECT_EQ(progress.audioCodecCount, 3u);
    EXPECT_EQ(progress.audioUsableCount, 2u);
    EXPECT_EQ(progress.videoCodecIndex, 4u);
    EXPECT_EQ(progress.videoCodecCount, 6u);
    EXPECT_EQ(progress.videoUsableCount, 5u);
    EXPECT_TRUE(progress.audioTrials.empty());
    EXPECT_TRUE(progress.videoTrials.empty());

    std::vector<PkEventEvalTrial> rows(4);
    // A row starts with its kind and its passed flag. Kind 0 is audio, kind 1 is video and kind -1
    // marks an empty row, which is left out even though its flag here is 1.
    rows[0] = {0, 1, {}, {}};
    const PkAudioFormat low{8000, 1, 16, PK_BYTE_ORDER_LE, 'S', {}}, high{48000, 2, 16, PK_BYTE_ORDER_LE, 'S', {}};
    // The limits are plain byte fields that hold an audio format or a video mode depending on the
    // row's kind, so the structures are copied in as bytes.
    memcpy(rows[0].minimum, &low, sizeof(low));
    memcpy(rows[0].maximum, &high, sizeof(high));
    rows[1] = {1, 1, {}, {}};
    rows[2] = {-1, 1, {}, {}};
    rows[3] = {1, 0, {}, {}};
    const PkVideoMode small{64, 64, 1, 1}, passed{1280, 720, 30, 1}, failed{1920, 1080, 30, 1};
    memcpy(rows[1].minimum, &small, sizeof(small));
    memcpy(rows[1].maximum, &passed, sizeof(passed));
    memcpy(rows[3].maximum, &failed, sizeof(failed));
    // Must agree with the rows appended below, since a head that claims more rows than the event
    // carries is refused as a whole.
    head.trialCount = rows.size();
    std::vector<uint8_t> data = bytes_of(head);
    for (const auto &row : rows) {
        const std::vector<uint8_t> bytes = bytes_of(row);
        data.insert(data.end(), bytes.begin(), bytes.end());
    }
    ASSERT_NE(post(ENGINE_EVT_EVAL_RESULT, data), 0u);
    auto result = std::any_cast<PkEvaluateResults>(only("onEvaluateResults").payload);
    // Four rows give one audio trial, from row 0, and two video trials, from rows 1 and 3. A
    // failed trial is kept with its flag down; only the empty row 2 disappears.
    ASSERT_EQ(result.audioTrials.size(), 1u);
    EXPECT_TRUE(result.audioTrials[0].passed);
    EXPECT_EQ(pk_audio_format_to_text(result.audioTrials[0].minimum), "S16LE@8000:1");
    EXPECT_EQ(pk_audio_format_to_text(result.audioTrials[0].maximum), "S16LE@48000:2");
    ASSERT_EQ(result.videoTrials.size(), 2u);
    EXPECT_TRUE(result.videoTrials[0].passed);
    EXPECT_EQ(result.videoTrials[0].minimum.width, 64u);
    EXPECT_EQ(result.videoTrials[0].maximum.width, 1280u);
    EXPECT_FALSE(result.videoTrials[1].passed);
    EXPECT_EQ(result.videoTrials[1].maximum.width, 1920u);
}

// Presence state (only changes reach the windows), the local endpoint and
// the three adapter events.
TEST_F(CentreTest, PresenceEndpointAndAdapters)
{
    auto state = [](uint32_t value) { ASSERT_NE(post(ENGINE_EVT_PRESENCE_STATE, bytes_of(value)), 0u); };
    state(ENGINE_PRESENCE_START_FAILED);  // whatever was last delivered before this test
    // The centre remembers the last state across tests, so this first one may or may not cause a
    // call. The result is thrown away; what matters is that the remembered state is now known.
    window->sync();
    window->take();
    // Traced: 2 repeats the state set above and is dropped, 3 is delivered, the second 3 is
    // dropped, 1 is delivered, the second 1 is dropped, and 3 is delivered again. A repeat is
    // measured against the last state only, not against all earlier ones.
    for (uint32_t value : {2u, 3u, 3u, 1u, 1u, 3u}) state(value);
    window->sync();
    std::vector<std::string> delivered;
    for (const Call &call : window->take()) delivered.push_back(call.detail);
    EXPECT_EQ(delivered, (std::vector<std::string>{"3", "1", "3"}));

    // Packed by hand as four address bytes and two port bytes; a structure with these members
    // would normally be padded to eight. Both numbers must reach the window exactly as stored,
    // with no change of byte order.
    std::vector<uint8_t> endpoint(6);
    const uint32_t address = 0x0A00000Bu;
    const uint16_t port = 0x1F90;
    memcpy(endpoint.data(), &address, 4);
    memcpy(endpoint.data() + 4, &port, 2);
    ASSERT_NE(post(ENGINE_EVT_LOCAL_ENDPOINT, endpoint), 0u);
    const auto local = std::any_cast<PkNetAddress>(only("onLocalEndpoint").payload);
    EXPECT_EQ(local.address, address);
    EXPECT_EQ(local.port, port);

    CoreNetAdapter adapter{};
    adapter.flags = CORE_ADAPTER_HAS_IPV4 | CORE_ADAPTER_LAN;
    adapter.address = {0x0100A8C0u, 0};
    adapter.mask = {0x00FFFFFFu, 0};
    adapter.broadcast = 0xFF00A8C0u;
    // Fills the id completely, so a reader that looked for a NUL would run on into the bytes that
    // follow the id. The window must get 64 characters.
    memset(adapter.id, 'A', sizeof(adapter.id));  // no terminator: cut at 64
    memcpy(adapter.description, "eth0", 4);
    const struct {
        uint32_t code;
        const char *op;
    } events[] = {{ENGINE_EVT_ADAPTER_ADDED, "onNetworkAdapterAdded"},
                  {ENGINE_EVT_ADAPTER_REMOVED, "onNetworkAdapterRemoved"},
                  {ENGINE_EVT_ADAPTER_LOST, "onNetworkAdapterLost"}};
    // One adapter record serves the three codes, so each must convert every field the same way and
    // differ only in the operation called.
    for (const auto &event : events) {
        ASSERT_NE(post(event.code, bytes_of(adapter)), 0u);
        const auto info = std::any_cast<PkAdapterInfo>(only(event.op).payload);
        EXPECT_EQ(info.flags, adapter.flags);
        EXPECT_EQ(info.address.address, 0x0100A8C0u);
        EXPECT_EQ(info.mask.address, 0x00FFFFFFu);
        EXPECT_EQ(info.broadcast.address, 0xFF00A8C0u);
        EXPECT_EQ(info.adapterId, std::string(64, 'A'));
        EXPECT_EQ(info.description, "eth0");
    }
}

// A record shorter than its layout, or whose own length or count reaches
// past the event, is dropped whole: no window call, no node change.
TEST_F(CentreTest, ShortAndLyingRecordsAreDropped)
{
    // The node has to be listed, or the relayed records below would have no effect for a different
    // reason: the centre ignores nodes it does not know.
    nodeReady("node.short");
    window->sync();
    const struct {
        uint32_t code;
        size_t size;
    } records[] = {
        {ENGINE_EVT_MESSAGE, sizeof(EngineMessageText)},
        {ENGINE_EVT_CHANNEL_INFO, sizeof(EngineChannelInfo)},
        {ENGINE_EVT_TOTAL_INFO, sizeof(EngineTotalInfo)},
        {ENGINE_EVT_STREAM_STARTED, sizeof(EngineStreamInfo)},
        {ENGINE_EVT_FRAME_ROTATION, sizeof(PkEventFrameRotation)},
        {ENGINE_EVT_AUDIO_SOURCE_INFO, sizeof(PkEventAudioSource)},
        {ENGINE_EVT_VIDEO_SOURCE_INFO, sizeof(PkEventVideoSource)},
        {ENGINE_EVT_ENVIRONMENT_CHANGED, sizeof(EngineEnvironmentChange)},
        {ENGINE_EVT_EVAL_RESULT, sizeof(PkEventEvalHead)},
        {ENGINE_EVT_PRESENCE_STATE, 4},
        {ENGINE_EVT_LOCAL_ENDPOINT, 6},
        {ENGINE_EVT_ADAPTER_ADDED, sizeof(CoreNetAdapter)},
        {ENGINE_EVT_NODE_READY, sizeof(EngineRelayNodeNames)},
        {ENGINE_EVT_NODE_REMOVED, sizeof(EngineRelayNodeNames)},
        {ENGINE_EVT_NODE_FIELD_CHANGED, sizeof(EngineRelayFieldChange)},
        {ENGINE_EVT_NODE_ONLINE, sizeof(EnginePeerRecord)},
        {ENGINE_EVT_NODE_OFFLINE, sizeof(EnginePeerRecord)},
        {ENGINE_EVT_NODE_BIND_OPENED, sizeof(EngineBindRecord)},
        {ENGINE_EVT_NODE_CHANNEL_BOUND, sizeof(EngineBindRecord)},
    };
    // The count belongs to the centre and includes refusals from earlier tests, so only the
    // difference is compared.
    const uint64_t refusedBefore = centre->refusedCount();
    const size_t nodesBefore = centre->sessions().size();
    uint64_t expectedRefusals = 0;
    for (const auto &record : records) {
        // The node id of the relayed records is in place, so only the length
        // can be what stops them.
        std::vector<uint8_t> data(record.size - 1, 0);
        const CoreName node = name_of("node.short");
        if (record.code >= ENGINE_EVT_NODE_READY) {
            // The node id stands at the start of the relay and peer records but at byte 140 of the
            // bind records. The choice relies on the relayed codes being numbered from node-ready
            // upwards, with the bind codes last.
            const size_t at = record.code >= ENGINE_EVT_NODE_BIND_OPENED ? 140 : 0;
            memcpy(data.data() + at, node.key, sizeof(node.key));
        }
        // Each record is tried one byte short and then empty, and both must be counted as refused:
        // 19 records give 38 refusals, and the four malformed lengths and counts further down
        // bring the total to 42.
        ASSERT_NE(post(record.code, data), 0u);
        ASSERT_NE(post(record.code, {}), 0u);
        expectedRefusals += 2;
    }

    // A field change whose value length reaches one byte past the event.
    EngineRelayFieldChange header{};
    header.nodeId = name_of("node.short");
    header.name = name_of(std::string(PkConstants::kNodeFirstNameField));
    // One more than the five bytes appended, the smallest overstatement possible.
    header.length = 6;
    std::vector<uint8_t> field = bytes_of(header);
    field.insert(field.end(), {'L', 'i', 'a', 'r', '!'});
    ASSERT_NE(post(ENGINE_EVT_NODE_FIELD_CHANGED, field), 0u);
    // Added to the header size this wraps round to one less than the header size, so a check that
    // added first and compared afterwards would let it through. The header is sent without any
    // value behind it.
    header.length = UINT64_MAX;
    field.resize(sizeof(header));
    memcpy(field.data(), &header, sizeof(header));
    ASSERT_NE(post(ENGINE_EVT_NODE_FIELD_CHANGED, field), 0u);
    // An evaluation result that claims one row more than it carries.
    PkEventEvalHead eval{};
    eval.trialCount = 2;
    std::vector<uint8_t> rows = bytes_of(eval);
    // The added bytes are zero and make room for one row, while the head claims two.
    rows.resize(rows.size() + sizeof(PkEventEvalTrial));
    ASSERT_NE(post(ENGINE_EVT_EVAL_RESULT, rows), 0u);
    eval.trialCount = UINT64_MAX / 40 + 2;  // wraps when multiplied by the row size
    memcpy(rows.data(), &eval, sizeof(eval));
    ASSERT_NE(post(ENGINE_EVT_EVAL_RESULT, rows), 0u);
    expectedRefusals += 4;

    window->sync();
    EXPECT_TRUE(window->takeOps().empty());
    EXPECT_EQ(centre->refusedCount() - refusedBefore, expectedRefusals);
    EXPECT_EQ(centre->sessions().size(), nodesBefore);
    const auto node = centre->findSession(id_of("node.short"));
    ASSERT_TRUE(node);
    // Still the peer's name, so neither of the refused first-name changes reached the node; the
    // empty address list shows the same for the short online record.
    EXPECT_EQ(pk_session_display_name(*node), "node.short.peer");
    EXPECT_TRUE(pk_session_addresses(*node).empty());
    nodeRemoved("node.short");
    window->sync();
}

// The raw bind events, the peer events of the presence service and the
// other engine-internal codes are not the windows' business.
TEST_F(CentreTest, CodesOutsideTheTableCallNoWindow)
{
    // Complete bind records are used, so they cannot be turned away for their length, and the
    // silence has to come from the code.
    const EngineBindRecord record = bindRecord("p2p.bnd.00000000.chnl", "node.nobody");
    for (uint32_t code = ENGINE_EVT_BIND_OPENED; code <= ENGINE_EVT_CHANNELS_CLEARED; code++)
        ASSERT_NE(post(code, bytes_of(record)), 0u);
    const EnginePeerRecord peer{};
    for (uint32_t code : {0x140Au, 0x140Bu, 0x140Eu, 0x140Fu, 0x1700u, 0x1803u, 0x1901u, 0x1902u, 0x1905u, 0x810Du})
        ASSERT_NE(post(code, bytes_of(peer)), 0u);
    window->sync();
    EXPECT_TRUE(window->takeOps().empty());
}

// A node's road through the relayed events: ready (listed, no window),
// field (the node holds it first), online over two addresses (one call),
// offline (only when the last address goes; then unlisted), and events for
// nodes the centre does not know, which change nothing.
TEST_F(CentreTest, RemoteNodeLifecycle)
{
    const std::string node = "node.lifecycle";
    // An address for an unlisted node is not kept for later either: once the node is ready and has
    // come online twice, it is expected to have exactly two addresses, without this one.
    nodeAddress(ENGINE_EVT_NODE_ONLINE, node, "ssn.early", 1);  // before ready: nothing
    nodeField(node, PkConstants::kNodeFirstNameField, "Early");
    window->sync();
    EXPECT_TRUE(window->takeOps().empty());
    EXPECT_FALSE(centre->findSession(id_of(node)));

    nodeReady(node);
    window->sync();
    EXPECT_TRUE(window->takeOps().empty());
    // This shared pointer keeps the session object alive in the test even after the centre has
    // unlisted it.
    const auto session = centre->findSession(id_of(node));
    ASSERT_TRUE(session);
    EXPECT_EQ(session->userId, id_of(node + ".peer"));

    nodeField(node, PkConstants::kNodeFirstNameField, "Ada");
    nodeField(node, PkConstants::kNodeLastNameField, "Byron");
    window->sync();
    std::vector<Call> calls = window->take();
    ASSERT_EQ(calls.size(), 2u);
    EXPECT_EQ(calls[0].op, "onNodeFieldChanged");
    EXPECT_EQ(calls[0].node, id_of(node));
    EXPECT_EQ(calls[0].detail, "node.firstname.field=Ada");
    EXPECT_EQ(calls[1].detail, "node.lastname.field=Byron");
    // First and last name are joined by a space and replace the user's name, which is shown while
    // neither is set.
    EXPECT_EQ(pk_session_display_name(*session), "Ada Byron");
    const auto value = std::any_cast<PkBuffer>(calls[1].payload);
    EXPECT_EQ(PkXID(value.id), id_of(std::string(PkConstants::kNodeLastNameField)));
    EXPECT_EQ(std::string(value.data.begin(), value.data.end()), "Byron");

    // Three online events, one call: the first address brings the node online, the second event
    // repeats its session name and adds nothing, and the third adds an address to a node already
    // online.
    nodeAddress(ENGINE_EVT_NODE_ONLINE, node, "ssn.a", 0x0A000001);
    nodeAddress(ENGINE_EVT_NODE_ONLINE, node, "ssn.a", 0x0A000001);  // same id: nothing
    nodeAddress(ENGINE_EVT_NODE_ONLINE, node, "ssn.b", 0x0A000002);
    EXPECT_EQ(only("onNodeOnline").node, id_of(node));
    ASSERT_EQ(pk_session_addresses(*session).size(), 2u);
    EXPECT_EQ(pk_session_addresses(*session)[0].endpoint.address, 0x0A000001u);
    EXPECT_EQ(pk_session_addresses(*session)[0].endpoint.port, 4000u);

    // Removes one of the two addresses, and the next event names a session the node does not have.
    // One address is left after both, so the node stays online and no window is called.
    nodeAddress(ENGINE_EVT_NODE_OFFLINE, node, "ssn.a", 0);
    nodeAddress(ENGINE_EVT_NODE_OFFLINE, node, "ssn.unknown", 0);
    window->sync();
    EXPECT_TRUE(window->takeOps().empty());
    // The last address goes, so the window is told, and by then the node must already be out of
    // the list.
    nodeAddress(ENGINE_EVT_NODE_OFFLINE, node, "ssn.b", 0);
    const Call offline = only("onNodeOffline");
    EXPECT_EQ(offline.node, id_of(node));
    EXPECT_EQ(offline.detail, "unlisted");
    EXPECT_FALSE(centre->findSession(id_of(node)));

    // Gone: its later events change nothing and call no window.
    nodeField(node, PkConstants::kNodeFirstNameField, "Late");
    nodeAddress(ENGINE_EVT_NODE_OFFLINE, node, "ssn.b", 0);
    const EngineBindRecord bind = bindRecord("p2p.bnd.00000000.chnl", node);
    ASSERT_NE(post(ENGINE_EVT_NODE_BIND_OPENED, bytes_of(bind)), 0u);
    nodeRemoved(node);
    window->sync();
    EXPECT_TRUE(window->takeOps().empty());

    // Ready then removed without ever being online.
    nodeReady(node);
    window->sync();
    ASSERT_TRUE(centre->findSession(id_of(node)));
    nodeRemoved(node);
    window->sync();
    EXPECT_FALSE(centre->findSession(id_of(node)));
    EXPECT_TRUE(window->takeOps().empty());
}

// Incoming nodes that show the same name are numbered as they come online;
// a node without the incoming bit never gets a suffix and never causes one.
TEST_F(CentreTest, DisplayNameSuffixes)
{
    struct Case {
        const char *node;
        const char *direction;
        const char *suffix;
    };
    // Traced: the first node takes the plain name. The second is bidirectional, which includes
    // incoming, and gets (1). The third is outgoing only and gets nothing. The fourth gets (2) and
    // not (3), so the third was not counted.
    const Case cases[] = {
        {"node.suffix.1", "direction.incoming.value", ""},
        {"node.suffix.2", "direction.bidirectional.value", " (1)"},
        {"node.suffix.3", "direction.outgoing.value", ""},
        {"node.suffix.4", "direction.incoming.value", " (2)"},
    };
    for (const Case &c : cases) {
        // The order matters: a field for a node that is not ready yet is dropped, and the suffix
        // is settled when the node comes online, so names and direction must be in place by then.
        nodeReady(c.node);
        nodeField(c.node, PkConstants::kNodeFirstNameField, "Suffix");
        nodeField(c.node, PkConstants::kNodeLastNameField, "Tester");
        nodeField(c.node, PkConstants::kNodeBinderDirectionField, c.direction);
        // All four share address 1 but have different users, so they count as different nodes and
        // are numbered.
        expectOnlineAs(c.node, 1, c.suffix);
    }
    // The session name has to match the one expectOnlineAs() used, or the address would not be
    // found and the node would stay listed and disturb the numbering in later tests.
    for (const Case &c : cases) nodeAddress(ENGINE_EVT_NODE_OFFLINE, c.node, std::string(c.node) + ".ssn", 0);
    window->sync();
    EXPECT_EQ(window->takeOps().size(), 4u);
}

// A restarted program comes back with a new node id while its earlier
// run is still listed: the same user at the same address is the same node,
// not a second one to number; the same user elsewhere, or another user at
// that address, is.
TEST_F(CentreTest, ARestartedNodeIsNotNumberedAgainstItsEarlierRun)
{
    struct Case {
        const char *node;
        const char *user;
        uint32_t address;
        const char *suffix;
    };
    // Traced: run 2 has the user and address of run 1 and so keeps the plain name. Run 3 is the
    // same user at address 8 and gets (1). Run 4 is at address 7 but belongs to another user and
    // gets (2).
    const Case cases[] = {
        {"node.run.1", "user.same", 7, ""},
        {"node.run.2", "user.same", 7, ""},
        {"node.run.3", "user.same", 8, " (1)"},
        {"node.run.4", "user.other", 7, " (2)"},
    };
    for (const Case &c : cases) {
        // Posted directly because the user has to be chosen here; nodeReady() would give each node
        // a user of its own.
        post_node_ready(c.node, c.user);
        nodeField(c.node, PkConstants::kNodeFirstNameField, "Run");
        nodeField(c.node, PkConstants::kNodeLastNameField, "Again");
        nodeField(c.node, PkConstants::kNodeBinderDirectionField, "direction.bidirectional.value");
        expectOnlineAs(c.node, c.address, c.suffix);
    }
    for (const Case &c : cases) nodeAddress(ENGINE_EVT_NODE_OFFLINE, c.node, std::string(c.node) + ".ssn", 0);
    window->sync();
    EXPECT_EQ(window->takeOps().size(), 4u);
}

// The centre numbers a node on its pump thread while a window reads the
// node's shown name on its own (the statistics and main windows do so on the
// main loop): the read takes the node's lock, so ThreadSanitizer sees no race.
TEST_F(CentreTest, ShownNameIsReadUnderTheNodesLock)
{
    nodeReady("node.shown.first");
    nodeField("node.shown.first", PkConstants::kNodeFirstNameField, "Same");
    nodeField("node.shown.first", PkConstants::kNodeLastNameField, "Name");
    nodeField("node.shown.first", PkConstants::kNodeBinderDirectionField, "direction.incoming.value");
    // This node stays online with the plain name through all rounds, so the second one always has
    // something to be numbered against.
    nodeAddress(ENGINE_EVT_NODE_ONLINE, "node.shown.first", "node.shown.first.ssn", 1);
    for (int round = 0; round < 5; round++) {
        nodeReady("node.shown.second");
        nodeField("node.shown.second", PkConstants::kNodeFirstNameField, "Same");
        nodeField("node.shown.second", PkConstants::kNodeLastNameField, "Name");
        nodeField("node.shown.second", PkConstants::kNodeBinderDirectionField, "direction.incoming.value");
        // Makes sure the second node is listed with its names and direction but not yet online, so
        // that its numbering falls after the reader has been started.
        window->sync();
        // The reader uses the session through this pointer, which keeps it alive until the thread
        // has been joined.
        const std::shared_ptr<PkSession> node = centre->findSession(id_of("node.shown.second"));
        ASSERT_TRUE(node);
        std::atomic<bool> stop{false};
        std::thread reader([&] {
            while (!stop) pk_session_shown_name(*node);
        });
        nodeAddress(ENGINE_EVT_NODE_ONLINE, "node.shown.second", "node.shown.second.ssn", 2);
        // The reader keeps running until the online event has been handled, so its reads span the
        // moment when the suffix is written.
        window->sync();
        stop = true;
        // Reached even when the two calls above fail, because their assertions return only from
        // those helpers. A fatal assertion placed directly between the thread's start and this
        // join would leave with the thread still joinable, which ends the program.
        reader.join();
        // Always (1), never (2) in a later round: the node goes offline at the end of each round
        // and its number becomes free again.
        EXPECT_EQ(pk_session_shown_name(*node), "Same Name (1)");
        nodeAddress(ENGINE_EVT_NODE_OFFLINE, "node.shown.second", "node.shown.second.ssn", 0);
    }
    nodeAddress(ENGINE_EVT_NODE_OFFLINE, "node.shown.first", "node.shown.first.ssn", 0);
    window->sync();
    window->take();
}

// Relayed bind events reach the operation of their code with the node and
// the descriptor; a broadcast's channel entries are in place before its
// call and gone before the clearing call.
TEST_F(CentreTest, BindEventsAndBroadcastChannels)
{
    const std::string node = "node.binds";
    nodeReady(node);

    EngineBindRecord record = bindRecord("p2p.bnd.00000003.chnl", node);
    // 200 characters have to arrive whole, so the name must be read across both halves of its
    // field; the zeroed remainder ends it.
    const std::string source(200, 's');  // past the first 128-byte half
    memcpy(record.sourceName, source.data(), source.size());
    // In the order of the event codes, since the loop below walks the codes upwards and the calls
    // are matched to this list by position.
    const char *ops[] = {"onBindOpened", "onBindState", "onBindBusy", "onBindFailed", "onBindClosing", "onBindClosed"};
    for (uint32_t code = ENGINE_EVT_NODE_BIND_OPENED; code <= ENGINE_EVT_NODE_BIND_CLOSED; code++)
        ASSERT_NE(post(code, bytes_of(record)), 0u);
    window->sync();
    std::vector<Call> calls = window->take();
    ASSERT_EQ(calls.size(), 6u);
    for (size_t i = 0; i < calls.size(); i++) {
        EXPECT_EQ(calls[i].op, ops[i]);
        EXPECT_EQ(calls[i].node, id_of(node));
        const auto bind = std::any_cast<PkMediaBindDescriptor>(calls[i].payload);
        EXPECT_EQ(bind.channel, id_of("p2p.bnd.00000003.chnl"));
        EXPECT_EQ(bind.peer, id_of(node));
        EXPECT_EQ(bind.session, id_of("ssn.seq.0000000000000001"));
        EXPECT_EQ(bind.bindSequenceId, id_of("bnd.seq.00000000000000aa"));
        EXPECT_EQ(bind.kind, 2);
        EXPECT_EQ(bind.sourceName, source);
    }

    const auto session = centre->findSession(id_of(node));
    ASSERT_TRUE(session);
    // The number in a broadcast channel's name is a hexadecimal channel count: 8 here gives the
    // entries 00000000 to 00000007, all with the bind sequence of the event.
    const EngineBindRecord broadcast = bindRecord("p2m.bnd.00000008.chnl", node);
    ASSERT_NE(post(ENGINE_EVT_NODE_CHANNEL_BOUND, bytes_of(broadcast)), 0u);
    EXPECT_EQ(only("onChannelBound").detail, "8");
    const std::vector<PkSessionChannel> channels = pk_session_channels(*session);
    ASSERT_EQ(channels.size(), 8u);
    for (size_t i = 0; i < channels.size(); i++) {
        char name[33];
        snprintf(name, sizeof(name), "p2m.bnd.%08X.chnl", unsigned(i));
        EXPECT_EQ(channels[i].channelName, id_of(name));
        EXPECT_EQ(channels[i].bindSequenceId, id_of("bnd.seq.00000000000000aa"));
    }
    // The event comes again at every join of the same broadcast: its
    // channels are listed once.
    ASSERT_NE(post(ENGINE_EVT_NODE_CHANNEL_BOUND, bytes_of(broadcast)), 0u);
    EXPECT_EQ(only("onChannelBound").detail, "8");
    // Not a broadcast channel name, or a count no broadcast has: no entries,
    // the window is still told.
    ASSERT_NE(post(ENGINE_EVT_NODE_CHANNEL_BOUND, bytes_of(record)), 0u);
    EXPECT_EQ(only("onChannelBound").detail, "8");
    // 7FFFFFFE read as a count would mean over two thousand million entries; the centre has to
    // refuse it before it starts building any.
    ASSERT_NE(post(ENGINE_EVT_NODE_CHANNEL_BOUND, bytes_of(bindRecord("p2m.bnd.7FFFFFFE.chnl", node))), 0u);
    EXPECT_EQ(only("onChannelBound").detail, "8");
    ASSERT_NE(post(ENGINE_EVT_NODE_CHANNELS_CLEARED, bytes_of(broadcast)), 0u);
    EXPECT_EQ(only("onChannelsCleared").detail, "0");

    nodeRemoved(node);
    window->sync();
}

// A window that removes itself during an operation finishes that call (it
// is kept alive by the centre) and is not called again; the windows after
// it still receive that event. Every call runs on the pump's one worker.
TEST_F(CentreTest, WindowRemovingItselfAndTheCallingThread)
{
    class Leaving : public Window {
    public:
        void onBroadcastStarted() override
        {
            // The shared pointer from lock() is gone when this statement ends. As the test has
            // given up its own, from here on the object lives only by what the centre holds for
            // the running call.
            PkCenterNotify::instance()->removeObserver(self.lock());
            self.reset();
            // Uses the object's mutex and list after the removal, which would be a use of freed
            // memory if the centre had let go of the window at once.
            add({"leaving", {}, "", {}, {}});
        }
        // Weak, because a shared pointer to itself would keep the window alive for good and the
        // expiry check could never succeed.
        std::weak_ptr<Leaving> self;
    };
    auto leaving = std::make_shared<Leaving>();
    leaving->self = leaving;
    // Added between the fixture's window and `after`, so its removal takes place in the middle of
    // a delivery with one window still to come.
    centre->addObserver(leaving);
    auto after = std::make_shared<Window>();
    centre->addObserver(after);
    std::weak_ptr<Leaving> watch = leaving;
    leaving.reset();  // only the centre holds it now

    ASSERT_NE(post(ENGINE_EVT_BROADCAST_STARTED, {}), 0u);
    // By this second event the leaving window must be out of the list, while the two others
    // receive it as usual.
    ASSERT_NE(post(ENGINE_EVT_BROADCAST_STARTED, {}), 0u);
    window->sync();
    // The first sync returns as soon as `window` has its marker, which may be before `after` has
    // been called for it, so `after` is waited for separately.
    after->sync();
    centre->removeObserver(after);
    EXPECT_TRUE(watch.expired());

    const std::vector<Call> first = window->take();
    const std::vector<Call> last = after->take();
    EXPECT_EQ(first.size(), 2u);
    // Two and not one: the removal during the first event must not make the centre skip the window
    // that followed.
    EXPECT_EQ(last.size(), 2u);
    for (const auto *calls : {&first, &last}) {
        for (const Call &call : *calls) {
            EXPECT_EQ(call.thread, first[0].thread);
            EXPECT_NE(call.thread, std::this_thread::get_id());
        }
    }
}

// The real peer relay store between the presence events and the centre: a
// peer found, given a property and seen is listed, named and online; lost,
// it goes offline and leaves the list.
TEST_F(CentreTest, NodesFromThePeerRelayStore)
{
    const CoreName nodeKey = name_of("relay.test.key");
    ASSERT_EQ(engine_relay_create(&nodeKey), CORE_OK);

    EnginePeerRecord peer{};
    peer.nodeId = name_of("node.relayed");
    peer.sessionName = name_of("ssn.relayed");
    peer.peerName = name_of("peer.relayed");
    peer.address = 0x0B00000A;
    peer.port = 5000;
    ASSERT_NE(post(ENGINE_EVT_PEER_FOUND, bytes_of(peer)), 0u);

    const std::string firstName = "Grace";
    // The property event repeats the whole peer record, then gives the name and the value's
    // length; the value's bytes come directly behind the structure.
    EngineNodeProperty property{};
    property.record = peer;
    property.name = name_of(std::string(PkConstants::kNodeFirstNameField));
    property.length = firstName.size();
    std::vector<uint8_t> data = bytes_of(property);
    data.insert(data.end(), firstName.begin(), firstName.end());
    ASSERT_NE(post(ENGINE_EVT_PEER_PROPERTY, data), 0u);
    ASSERT_NE(post(ENGINE_EVT_PEER_CHANGED, bytes_of(peer)), 0u);
    window->sync();
    // The relayed events are posted behind the marker; a second marker
    // follows them.
    window->sync();
    std::vector<Call> calls = window->take();
    // Three events went in and two calls come out, because the store's node-ready event lists the
    // node without telling the windows.
    ASSERT_EQ(calls.size(), 2u);
    EXPECT_EQ(calls[0].op, "onNodeFieldChanged");
    EXPECT_EQ(calls[0].detail, "node.firstname.field=Grace");
    EXPECT_EQ(calls[1].op, "onNodeOnline");
    const auto session = centre->findSession(PkXID(peer.nodeId));
    ASSERT_TRUE(session);
    EXPECT_EQ(session->userId, PkXID(peer.peerName));
    ASSERT_EQ(pk_session_addresses(*session).size(), 1u);
    EXPECT_EQ(pk_session_addresses(*session)[0].endpoint.address, 0x0B00000Au);

    ASSERT_NE(post(ENGINE_EVT_PEER_LOST, bytes_of(peer)), 0u);
    // Two markers again: the first lets the store handle the loss and post its own event, the
    // second waits until the centre has handled that one.
    window->sync();
    window->sync();
    EXPECT_EQ(window->takeOps(), std::vector<std::string>{"onNodeOffline"});
    EXPECT_FALSE(centre->findSession(PkXID(peer.nodeId)));
    engine_relay_destroy();
}

}  // namespace
