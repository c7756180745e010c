// The receive service: the frame message's entries and flags, the reorder
// rule against a recording control service, and the service itself over
// real sessions of the network library (media_loop.h): which streams it
// takes (an armed binding's, of agreed names, up to the cap) and what
// they carry.
#include <gtest/gtest.h>

#include <cstdio>
#include <cstring>
#include <string>
#include <vector>

#include "core/system.h"
#include "core/tlv.h"
#include "core/topic.h"
#include "engine/codes.h"
#include "engine/media_loop.h"
#include "engine/receive.h"

namespace {

using namespace media_loop;

// One entry of a record as the TLV reader hands it over.
struct Entry {
    uint64_t sequence;
    // Flags and tag as one word in wire form, the form engine_frame_flags_to_wire produces;
    // record_of writes it unchanged.
    uint32_t wire = 0;
    // Payload bytes; 0 makes an entry that consists of its head alone.
    uint32_t size = 3;
    int64_t record_length = -1;  // -1: the true one
};

// The bytes depend on the sequence number, so a payload attached to the wrong frame shows up in a
// comparison. Byte i is sequence * 31 + i modulo 256: sequence 2 with size 5 gives 62 to 66, and
// sequence 10 starts at 54 (310 - 256).
std::vector<uint8_t> data_of(uint64_t sequence, uint32_t size)
{
    std::vector<uint8_t> d(size);
    for (uint32_t i = 0; i < size; ++i) d[i] = static_cast<uint8_t>(sequence * 31 + i);
    return d;
}

void put(std::vector<uint8_t> &out, const void *p, size_t n)
{
    const auto *b = static_cast<const uint8_t *>(p);
    out.insert(out.end(), b, b + n);
}

// Lays the entries end to end without padding. Each is a 76-byte head (three 4-byte words, four
// 8-byte values, the 32-byte channel key) followed by its payload. The cuts in the test tables
// rely on these sizes: a default entry takes 79 bytes, two take 158.
std::vector<uint8_t> record_of(const std::vector<Entry> &entries, const CoreName &channel)
{
    std::vector<uint8_t> out;
    for (const Entry &e : entries) {
        // The length covers the whole entry, its own four bytes included. An override changes only
        // this number, while the payload written still has e.size bytes; that is how a row makes
        // the length disagree with the content.
        const uint32_t length = e.record_length >= 0 ? static_cast<uint32_t>(e.record_length) : 76 + e.size;
        const uint32_t format = 1;
        // The times derive from the sequence number, so a pushed frame can be traced back to its
        // entry: sequence 1 gives pts 1000 and dts 999.
        const int64_t pts = static_cast<int64_t>(e.sequence) * 1000, dts = pts - 1, duration = 33;
        put(out, &length, 4);
        put(out, &format, 4);
        put(out, &e.wire, 4);
        put(out, &e.sequence, 8);
        put(out, &pts, 8);
        put(out, &dts, 8);
        put(out, &duration, 8);
        put(out, channel.key, 32);
        const std::vector<uint8_t> d = data_of(e.sequence, e.size);
        put(out, d.data(), d.size());
    }
    return out;
}

// Each row is checked in both directions. Bits 1 and 2 change places, bit 7 announces a tag, and
// bits 28-29 hold the tag minus one. Flags 0x3 with tag 4: 0x1 stays, 0x2 becomes 0x4, then 0x80
// and 3 << 28 are added, which makes 0x30000085.
TEST(FrameWire, FlagsTravelWithBitsOneAndTwoExchanged)
{
    struct Case {
        const char *purpose;
        uint32_t flags, tag, wire;
    };
    const Case cases[] = {
        {"nothing", 0, 0, 0},
        {"key frame", 0x2, 0, 0x4},
        {"key frame, tag 4, discontinuity", 0x3, 4, 0x30000085},
        {"carried bit 2 and the pts bit", 0xC, 0, 0xA},
        {"bits 4 and 5 as they are", 0x30, 1, 0xB0},
        {"both exchanged bits, tag 2", 0x6, 2, 0x10000086},
    };
    for (const Case &c : cases) {
        EXPECT_EQ(engine_frame_flags_to_wire(c.flags, c.tag), c.wire) << c.purpose;
        // No row expects 99, so an output the function leaves unwritten fails the check, even in
        // the rows that expect 0.
        uint32_t flags = 99, tag = 99;
        engine_frame_flags_from_wire(c.wire, &flags, &tag);
        EXPECT_EQ(flags, c.flags) << c.purpose;
        EXPECT_EQ(tag, c.tag) << c.purpose;
    }
    uint32_t flags = 0, tag = 0;
    engine_frame_flags_from_wire(0x30000000 | 0x40 | 0x100, &flags, &tag);
    EXPECT_EQ(flags, 0u) << "unknown wire bits are ignored";
    EXPECT_EQ(tag, 0u) << "no tag without bit 7, whatever bits 28-29 hold";
    EXPECT_EQ(engine_frame_flags_to_wire(0x40, 5), 0u) << "no such flag, no such tag";
}

// The reader walks a record through the offset. CORE_OK moves it to the next entry, CORE_DONE
// reports that the record ended exactly at an entry boundary, and CORE_ERR reports an entry that
// does not fit. The last two must leave the offset where it was.
TEST(FrameWire, EntriesAreReadOnlyWithinTheirRecord)
{
    const CoreName channel = name_of("p2p.bnd.00000001.chnl");
    struct Case {
        const char *purpose;
        std::vector<Entry> entries;
        uint64_t cut;  // bytes taken off the end
        // One result per read. The last one in each row is not CORE_OK, so each row also checks
        // how the walk ends.
        std::vector<CoreResult> results;
    };
    // The cuts in numbers: "head cut short" keeps 88 of 158 bytes, so after the first entry 9
    // bytes remain where a head needs 76. "data cut short" keeps 85 bytes of an entry that
    // declares 86. The length of 75 is one below the smallest entry, a bare head.
    const Case cases[] = {
        {"two entries", {{1}, {2, 0, 5}}, 0, {CORE_OK, CORE_OK, CORE_DONE}},
        {"an empty sample", {{1, 0, 0}}, 0, {CORE_OK, CORE_DONE}},
        {"length below the head", {{1}, {2, 0, 3, 75}}, 0, {CORE_OK, CORE_ERR}},
        {"length past the record", {{1, 0, 3, 200}}, 0, {CORE_ERR}},
        {"head cut short", {{1}, {2}}, 70, {CORE_OK, CORE_ERR}},
        {"data cut short", {{1, 0, 10}}, 1, {CORE_ERR}},
    };
    for (const Case &c : cases) {
        std::vector<uint8_t> record = record_of(c.entries, channel);
        record.resize(record.size() - c.cut);
        uint64_t offset = 0;
        for (size_t i = 0; i < c.results.size(); ++i) {
            EngineFrameEntry e = {};
            const uint64_t before = offset;
            ASSERT_EQ(engine_frame_entry_read(record.data(), record.size(), &offset, &e), c.results[i])
                << c.purpose << " #" << i;
            if (c.results[i] != CORE_OK) {
                EXPECT_EQ(offset, before) << c.purpose;
                // After CORE_DONE, i is one past the row's last entry, so the comparisons below
                // must not run.
                continue;
            }
            EXPECT_EQ(e.sequence, c.entries[i].sequence) << c.purpose;
            EXPECT_EQ(e.size, c.entries[i].size) << c.purpose;
            EXPECT_EQ(std::vector<uint8_t>(e.data, e.data + e.size), data_of(e.sequence, e.size)) << c.purpose;
            EXPECT_EQ(memcmp(e.channelKey, channel.key, 32), 0) << c.purpose;
        }
    }
}

// The reorder rule on one stream entry, with the control service recording.
class ReceiveAssembly : public ::testing::Test {
protected:
    // Session and stream are filled in by hand, without a network or a service executor, so a test
    // calls the assembler directly and sees its pushes as soon as the call returns.
    void SetUp() override
    {
        ASSERT_EQ(core_system_start(0), CORE_OK);
        ASSERT_TRUE(control.attach());
        service.controlService = name_of(ENGINE_CONTROL_SERVICE);
        session.header.key = name_of("session.x");
        stream.header.key = name_of("stream.40000000");
        stream.sessionName = session.header.key;
        stream.streamName = stream.header.key;
        stream.mediaFlags = 0x2;
        // Frames that wait behind a gap sit in this tree, ordered by engine_sequence_compare.
        const CoreTreeConfig tree = {{}, engine_sequence_compare};
        stream.reorder = core_tree_create(&tree);
        ASSERT_NE(stream.reorder, nullptr);
    }
    void TearDown() override
    {
        // The waiting frames have to go before the tree that holds them, and the system stops last
        // because everything else here was set up after it started.
        engine_receive_reorder_clear(&stream);
        core_tree_destroy(&stream.reorder);
        control.detach();
        core_system_stop();
    }
    // Makes the stream new again between table rows. With nextSequence at 0 the next frame counts
    // as the first one and is marked as a discontinuity, whatever its number. The service's
    // malformedMessages counter is not reset, so tests compare it with an earlier reading.
    void reset()
    {
        engine_receive_reorder_clear(&stream);
        stream.nextSequence = 0;
        stream.bytesReceived = 0;
        std::lock_guard<std::mutex> guard(control.mutex);
        control.pushes.clear();
    }
    // The record is gone when this returns, so a frame that waits for a later message cannot refer
    // to the bytes passed in here.
    CoreResult feed(const std::vector<Entry> &entries)
    {
        const std::vector<uint8_t> record = record_of(entries, channel);
        return engine_receive_assemble(&service, &session, &stream, record.data(), record.size());
    }
    // Pushes as lists of sequence numbers, 'D' marking a discontinuity.
    std::vector<std::string> pushed()
    {
        std::vector<std::string> out;
        for (const ControlLog::Push &p : control.copy()) {
            std::string chain;
            for (const ControlLog::Frame &f : p.frames) {
                if (!chain.empty()) chain += ",";
                // Undoes the pts that record_of wrote: 7000 gives sequence 7.
                chain += std::to_string(f.pts / 1000);
                if (f.flags & RAVK_SAMPLE_DISCONT) chain += "D";
            }
            out.push_back(chain);
        }
        return out;
    }

    ControlLog control;
    EngineReceiveService service{};
    EngineReceiveSession session{};
    EngineReceiveStream stream{};
    const CoreName channel = name_of("p2p.bnd.00000007.chnl");
};

// The first frame sets the starting number. After that a frame is delivered when its number is the
// expected one, together with the waiting frames that follow it without a gap; a later number
// waits, and a number already passed is dropped.
TEST_F(ReceiveAssembly, FramesLeaveInSequenceOrder)
{
    // Builds one single-entry message per number; rows with several entries in a message are
    // written out in full.
    auto run = [](std::initializer_list<uint64_t> seqs) {
        std::vector<std::vector<Entry>> m;
        for (uint64_t s : seqs) m.push_back({{s}});
        return m;
    };
    struct Case {
        const char *purpose;
        std::vector<std::vector<Entry>> messages;
        std::vector<std::string> pushes;
    };
    // The third row traced: 3 is delivered and 4 is expected. 5 to 11 are seven waiting frames,
    // and 12 makes eight, so 4 is given up and all eight leave as one chain, with the
    // discontinuity on 5. Now 13 is expected: the late 4 is dropped, and 13 carries no mark
    // because nothing is missing before it.
    const Case cases[] = {
        {"the first frame is a discontinuity whatever its number", run({7, 8}), {"7D", "8"}},
        {"5, 7, 6 with 5 expected", run({4, 5, 7, 6}), {"4D", "5", "6,7"}},
        {"seven behind a gap wait, the eighth gives the gap up; a late frame is dropped",
         run({3, 5, 6, 7, 8, 9, 10, 11, 12, 4, 13}), {"3D", "5D,6,7,8,9,10,11,12", "13"}},
        {"duplicates, waiting or delivered, are dropped", {{{1}, {1}}, {{3}}, {{3}}, {{1}}, {{2}}}, {"1D", "2,3"}},
        {"entries of one message are delivered as they complete the order", {{{1}, {3}, {2}}}, {"1D", "2,3"}},
    };
    for (const Case &c : cases) {
        reset();
        // A message whose frames only wait or are dropped is still a success, so any result that
        // is not negative passes.
        for (const auto &m : c.messages) EXPECT_GE(feed(m), 0) << c.purpose;
        EXPECT_EQ(pushed(), c.pushes) << c.purpose;
    }
}

// The two entries are in order, so each completes the sequence by itself and gets its own push.
// The first wire word, 0x10000086, has both exchanged bits set (flags 0x6), bit 7 for a tag, and 1
// in bits 28-29, which reads as tag 2.
TEST_F(ReceiveAssembly, APushCarriesTheFramesAndNamesOfItsMessage)
{
    stream.mediaFlags = 0x3;  // audio wins for a stream with both bits
    ASSERT_EQ(feed({{1, 0x10000086, 5}, {2, 0x1, 0}}), CORE_DONE);
    const auto pushes = control.copy();
    ASSERT_EQ(pushes.size(), 2u);
    const ControlLog::Push &p = pushes[0];
    EXPECT_EQ(p.media, ENGINE_FRAME_MEDIA_AUDIO);
    EXPECT_TRUE(same(p.channel, channel));
    EXPECT_EQ(std::string(p.channel.text), "p2p.bnd.00000007.chnl");
    EXPECT_TRUE(same(p.session, session.header.key));
    EXPECT_TRUE(same(p.stream, stream.header.key));
    ASSERT_EQ(p.frames.size(), 1u);
    EXPECT_EQ(p.frames[0].pts, 1000);
    EXPECT_EQ(p.frames[0].dts, 999);
    EXPECT_EQ(p.frames[0].duration, 33);
    EXPECT_EQ(p.frames[0].flags, 0x7u);  // the wire's 0x6 plus the first frame's discontinuity
    EXPECT_EQ(p.frames[0].tag, 2u);
    EXPECT_EQ(p.frames[0].data, data_of(1, 5));
    EXPECT_EQ(pushes[1].frames[0].flags, RAVK_SAMPLE_DISCONT) << "carried from the wire";
    EXPECT_TRUE(pushes[1].frames[0].data.empty());
    // Payload alone is counted: 5 bytes from the first frame, none from the second, and nothing
    // for the two heads.
    EXPECT_EQ(stream.bytesReceived.load(), 5u);
}

// Entries are delivered while the message is being read, so a sound entry ahead of the break has
// already been pushed when the error comes back. In the first row frame 1 leaves, the length of 75
// stops the reading, and entry 3 is never reached.
TEST_F(ReceiveAssembly, AnUnreadableMessageStopsWhereItBreaks)
{
    struct Case {
        const char *purpose;
        std::vector<Entry> entries;
        uint64_t cut;
        uint32_t media_flags;
        CoreResult result;
        std::vector<std::string> pushes;
    };
    const Case cases[] = {
        {"an entry length of 75 after a sound entry", {{1}, {2, 0, 3, 75}, {3}}, 0, 2, CORE_ERR, {"1D"}},
        {"an entry length past the message", {{1}, {2, 0, 3, 4000}}, 0, 2, CORE_ERR, {"1D"}},
        {"a head cut short", {{1}, {2}}, 60, 2, CORE_ERR, {"1D"}},
        {"neither audio nor video", {{1}}, 0, 0x10, CORE_ERR, {}},
        {"an empty message", {}, 0, 2, CORE_DONE, {}},
    };
    for (const Case &c : cases) {
        reset();
        stream.mediaFlags = c.media_flags;
        std::vector<uint8_t> record = record_of(c.entries, channel);
        record.resize(record.size() - c.cut);
        // The counter runs on across the rows, so each row looks at the difference.
        const uint64_t malformed = service.malformedMessages.load();
        EXPECT_EQ(engine_receive_assemble(&service, &session, &stream, record.data(), record.size()), c.result)
            << c.purpose;
        EXPECT_EQ(pushed(), c.pushes) << c.purpose;
        // A stream with neither media bit also returns CORE_ERR; what it does to this counter is
        // left open here.
        if (c.result == CORE_ERR && c.media_flags == 2) {
            EXPECT_EQ(service.malformedMessages.load(), malformed + 1) << c.purpose;
        }
        // What was read before the break counts only through deliveries
        // that the next message completes.
        EXPECT_EQ(stream.bytesReceived.load(), 0u) << c.purpose;
    }
}

// The push of frame 1 fails, and the call ends there without taking entry 2. The expected number
// has moved past 1 all the same, so frame 2 is delivered when it is sent again and has no
// discontinuity mark.
TEST_F(ReceiveAssembly, AFailedPushFreesItsFramesAndMovesOn)
{
    control.fail_next = 1;
    EXPECT_EQ(feed({{1}, {2}}), CORE_ERR);
    // The control log records the failed push too.
    EXPECT_EQ(pushed(), std::vector<std::string>{"1D"});
    // The failed frame must not stay behind in the tree, or it would be held with nobody left to
    // deliver it.
    EXPECT_EQ(stream.reorder->count, 0u);
    EXPECT_EQ(feed({{2}}), CORE_DONE) << "the last look finds nothing more to deliver";
    EXPECT_EQ(pushed(), (std::vector<std::string>{"1D", "2"}));
    // Frame 2's three bytes; those of the failed push are not counted.
    EXPECT_EQ(stream.bytesReceived.load(), 3u);
}

// ---- the service over real sessions ----

std::string name_of_stream(uint32_t number)
{
    char text[32];
    snprintf(text, sizeof(text), "stream.%08X", number);
    return text;
}

class ReceiveService : public MediaLoopTest {
protected:
    // The control service is attached before the receive service is created, and TearDown undoes
    // this in reverse. Tests that need other stream names call agree_streams again before meet().
    void SetUp() override
    {
        MediaLoopTest::SetUp();
        ASSERT_TRUE(control.attach());
        service = engine_receive_service_create(3, 2);
        ASSERT_NE(service, nullptr);
        binding.channel = name_of("p2p.bnd.00000002.chnl");
        binding.peerNode = node_id;
        binding.bindSequence = name_of("bnd.seq.00000000000000aa");
        agree_streams({"stream.00000000", "stream.40000000", "stream.40000001"});
    }
    void TearDown() override
    {
        engine_receive_service_destroy(&service);
        control.detach();
        MediaLoopTest::TearDown();
    }
    // Both sessions are up and the service has their entries (its callback
    // runs after the fixture's recorder).
    void meet()
    {
        // Tests must not go on before the service knows both sessions: a request for a session
        // without an entry is answered with -1, as the table of
        // AStreamRequestIsAnsweredWithTheReceivingValues shows.
        pair_up();
        ASSERT_TRUE(wait_until([&] {
            for (const CoreName *n : {&kA, &kB})
                if (!CoreStoreRef<>(service->sessions, n->key)) return false;
            return true;
        }));
    }
    // Posts the current binding with an open or close command and waits on the command topic for
    // that sequence number. Tests ask for a stream right after this returns and count on the
    // binding being armed by then.
    void command(uint32_t code)
    {
        const uint64_t seq = engine_post_command(code, &binding, sizeof(binding));
        ASSERT_NE(seq, 0u);
        const CoreName topic = name_of(ENGINE_COMMAND_TOPIC);
        ASSERT_EQ(core_topic_wait(&topic, seq), CORE_OK);
    }
    // Opens a media stream from A towards B's receive service.
    CoreResult open_media(const char *stream, uint32_t media)
    {
        // CORE_OK means only that A's side began the stream. Whether B takes it shows later in the
        // events or in a closed state, so callers wait for one of these.
        return open_plain(kA, stream, FLOWMESH_STREAM_MEDIA, 0x200000, media);
    }
    // B's answer to a request of A's for a video stream, as the network
    // library asks it.
    int request_video(const char *stream)
    {
        // Calls the callback directly, so no stream is opened and an accepted request leaves no
        // entry behind. The result is 1 for taken, -1 for refused and 0 for a request that is not
        // the service's.
        FlowmeshStreamRequest request = {};
        request.session = kB;
        request.kind.kind = FLOWMESH_STREAM_MEDIA;
        request.kind.class_word = 0x2;
        request.kind.stream_name = name_of(stream);
        request.user[0] = reinterpret_cast<uintptr_t>(service);
        FlowmeshStreamAnswer answer = {};
        return engine_receive_on_stream_request(&request, &answer);
    }
    // The stream entries B holds.
    uint32_t entries_of_b()
    {
        // The reference holds the session entry while its stream store is read, and the store's
        // lock guards the count against the service's own changes. A session without an entry also
        // counts as 0.
        const CoreStoreRef<EngineReceiveSession> session(service->sessions, kB.key);
        if (!session) return 0;
        core_store_lock(session->streams);
        const uint32_t live = session->streams->live;
        core_store_unlock(session->streams);
        return live;
    }
    std::vector<EngineReceiveStreamEvent> stream_events(uint32_t code, const char *stream)
    {
        // Events pile up over a whole test, so a size of 1 means once since the start, not once
        // since the last step.
        std::vector<EngineReceiveStreamEvent> out;
        for (const auto &e : events.of<EngineReceiveStreamEvent>(code))
            if (std::string(e.stream.text) == stream) out.push_back(e);
        return out;
    }

    ControlLog control;
    EngineReceiveService *service = nullptr;
    // The payload of both commands. Assigning a new bindSequence before the next open command
    // stands for a new binding.
    EngineReceiveRecord binding = {};
};

TEST_F(ReceiveService, AStreamRequestIsAnsweredWithTheReceivingValues)
{
    meet();
    command(ENGINE_CMD_RECEIVE_OPEN);
    EXPECT_EQ(engine_receive_service_create(0, 0), nullptr) << "one service per executor name";
    // Records of a session that is gone are offered again; of a stream that
    // is gone, consumed.
    const CoreName gone = name_of("session.gone"), stream = name_of("stream.40000000");
    // One byte is enough here: both calls are decided by the missing entry, not by the content of
    // the record.
    EXPECT_EQ(engine_receive_on_data(&gone, &stream, "x", 1, service), -1);
    EXPECT_EQ(engine_receive_on_data(&kB, &stream, "x", 1, service), 0);
    struct Case {
        const char *purpose;
        const CoreName *session;
        uint32_t media;
        int has_mode;
        int result;
        // The rows' expected receive_buffer, then flags, then second_frame_rate. Audio gets 64 KiB
        // and 50/1, video 4 MiB and the stored mode's rate (30000/1001, about 29.97), or 60/1
        // without a mode.
        uint64_t chunk;
        uint32_t rate_control;
        uint32_t rate[2];
        const char *stream = "stream.40000000";
    };
    const CoreName unknown = name_of("session.unknown");
    const Case cases[] = {
        {"audio on a reliable stream", &kB, 0x1, 1, 1, 65536, 4, {50, 1}},
        {"video on a media-rate stream, the capability's rate", &kB, 0x2, 1, 1, 4194304, 1, {30000, 1001}},
        {"video without a stored mode", &kB, 0x2, 0, 1, 4194304, 1, {60, 1}},
        {"both bits: the video values", &kB, 0x3, 1, 1, 4194304, 1, {30000, 1001}},
        {"no media bit: another's request", &kB, 0x10, 1, 0, 0x8000, 0, {0, 0}},
        {"an unknown session", &unknown, 0x2, 1, -1, 0x8000, 0, {0, 0}},
        {"a name the negotiation did not agree", &kB, 0x2, 1, -1, 0x8000, 0, {0, 0}, "stream.40000002"},
    };
    for (const Case &c : cases) {
        control.has_mode = c.has_mode;
        FlowmeshStreamRequest request = {};
        request.session = *c.session;
        request.kind.kind = FLOWMESH_STREAM_MEDIA;
        request.kind.class_word = c.media;
        request.kind.stream_name = name_of(c.stream);
        request.user[0] = reinterpret_cast<uintptr_t>(service);
        FlowmeshStreamAnswer answer = {};
        // Values set beforehand, which the rows with a result of 0 or -1 expect to find again: a
        // request that is not taken must leave the answer alone.
        answer.send_buffer = answer.receive_buffer = 0x8000;
        EXPECT_EQ(engine_receive_on_stream_request(&request, &answer), c.result) << c.purpose;
        EXPECT_EQ(answer.receive_buffer, c.chunk) << c.purpose;
        EXPECT_EQ(answer.flags, c.rate_control) << c.purpose;
        EXPECT_EQ(answer.second_frame_rate[0], c.rate[0]) << c.purpose;
        EXPECT_EQ(answer.second_frame_rate[1], c.rate[1]) << c.purpose;
        // The remaining fields are filled in only for a taken stream; owner_name ties it to the
        // binding that was armed.
        if (c.result != 1) continue;
        EXPECT_EQ(answer.frame_rate[0], 6u) << c.purpose;
        EXPECT_EQ(answer.frame_rate[1], 1u) << c.purpose;
        EXPECT_TRUE(same(answer.owner_name, binding.bindSequence)) << c.purpose;
    }
}

// One binding through its whole life: open, take a stream, report on it, close, turn a stream
// away, open again, and lose the session. The steps build on each other, and the event counts
// include what came earlier.
TEST_F(ReceiveService, StreamsFollowTheirBindingFromOpenToClose)
{
    meet();
    command(ENGINE_CMD_RECEIVE_OPEN);
    ASSERT_EQ(open_media("stream.40000000", 0x2), CORE_OK);
    ASSERT_TRUE(wait_until([&] { return stream_events(ENGINE_EVT_RECEIVE_STREAM_OPENED, "stream.40000000").size() == 1; }));
    const EngineReceiveStreamEvent opened = stream_events(ENGINE_EVT_RECEIVE_STREAM_OPENED, "stream.40000000")[0];
    // The size of the event as posted; a change to its layout shows up here.
    EXPECT_EQ(events.size_of(ENGINE_EVT_RECEIVE_STREAM_OPENED), 548u);
    EXPECT_TRUE(same(opened.channel, binding.channel));
    EXPECT_TRUE(same(opened.peerNode, node_id));
    // B received the stream; A, which opened it, is the send side's.
    EXPECT_TRUE(same(opened.session, kB));

    // An idle stream reports that it received nothing.
    ASSERT_TRUE(wait_until([&] {
        for (const auto &e : events.of<EngineReceiveStatsEvent>(ENGINE_EVT_RECEIVE_STATS))
            if (same(e.session, kB) && same(e.channel, binding.channel) && e.bits == 0) return true;
        return false;
    }));
    EXPECT_EQ(events.size_of(ENGINE_EVT_RECEIVE_STATS), 416u);

    // The close command drops the stream and closes its end here (a
    // media-rate stream tells its peer nothing of it).
    command(ENGINE_CMD_RECEIVE_CLOSE);
    ASSERT_TRUE(wait_until([&] { return stream_events(ENGINE_EVT_RECEIVE_STREAM_CLOSED, "stream.40000000").size() == 1; }));
    EXPECT_TRUE(same(stream_events(ENGINE_EVT_RECEIVE_STREAM_CLOSED, "stream.40000000")[0].session, kB));
    ASSERT_TRUE(wait_until([&] { return net.count_state(kB, "stream.40000000", FLOWMESH_STREAM_CLOSED) == 1; }));

    // A stream of the closed binding is closed at once and gets no entry.
    ASSERT_EQ(open_media("stream.40000001", 0x2), CORE_OK);
    ASSERT_TRUE(wait_until([&] { return net.count_state(kB, "stream.40000001", FLOWMESH_STREAM_CLOSED) == 1; }));
    EXPECT_TRUE(stream_events(ENGINE_EVT_RECEIVE_STREAM_OPENED, "stream.40000001").empty());

    // Armed again, a new stream is taken; the session's end drops it.
    command(ENGINE_CMD_RECEIVE_OPEN);
    ASSERT_EQ(open_media("stream.00000000", 0x1), CORE_OK);
    ASSERT_TRUE(wait_until([&] { return stream_events(ENGINE_EVT_RECEIVE_STREAM_OPENED, "stream.00000000").size() == 1; }));
    // Stopping the network ends the session without a close command, and the closed event must
    // come all the same.
    ASSERT_EQ(flowmesh_set_state(FLOWMESH_NETWORK_STOPPED), CORE_OK);
    ASSERT_TRUE(wait_until([&] { return stream_events(ENGINE_EVT_RECEIVE_STREAM_CLOSED, "stream.00000000").size() == 1; }));
    EXPECT_TRUE(stream_events(ENGINE_EVT_RECEIVE_STREAM_OPENED, "stream.40000000").size() == 1);
}

// Media is taken only for the binding a session is armed for, under a
// name its negotiation agreed: a peer with a session and no binding, or
// one naming a stream of its own, has its stream refused and closed.
TEST_F(ReceiveService, StreamsOfNoBindingOrOfNoAgreedNameAreRefused)
{
    agree_streams({"stream.40000000", "codec.00000001.stream.40000000"});
    meet();
    // Never armed: the stream opens in the network library all the same
    // and is closed here at once, with no entry.
    ASSERT_EQ(open_media("stream.40000000", 0x2), CORE_OK);
    ASSERT_TRUE(wait_until([&] { return net.count_state(kB, "stream.40000000", FLOWMESH_STREAM_CLOSED) == 1; }));
    // Read without waiting, so the refusal has to be counted before the closed state becomes
    // visible. One refused stream counts once.
    EXPECT_EQ(service->refusedStreams.load(), 1u);
    EXPECT_TRUE(stream_events(ENGINE_EVT_RECEIVE_STREAM_OPENED, "stream.40000000").empty());
    EXPECT_EQ(entries_of_b(), 0u);

    struct Case {
        const char *purpose;
        bool armed;
        const char *stream;
        int result;
    };
    // The order of the rows matters: nothing disarms the session in between, so the row without a
    // binding comes first. Later rows repeat the open command for the same binding.
    const Case cases[] = {
        {"no binding", false, "stream.40000000", -1},
        {"a name of no record", true, "stream.40000007", -1},
        {"the name of a codec record", true, "codec.00000001.stream.40000000", -1},
        {"an agreed name of the armed binding", true, "stream.40000000", 1},
    };
    uint64_t refused = service->refusedStreams.load();
    for (const Case &c : cases) {
        if (c.armed) command(ENGINE_CMD_RECEIVE_OPEN);
        EXPECT_EQ(request_video(c.stream), c.result) << c.purpose;
        // Only refusals move the counter; the agreed name in the last row leaves it as it was.
        if (c.result < 0) refused++;
        EXPECT_EQ(service->refusedStreams.load(), refused) << c.purpose;
    }
    // Armed, a stream of a name of the peer's own is closed as well.
    ASSERT_EQ(open_media("stream.40000007", 0x2), CORE_OK);
    ASSERT_TRUE(wait_until([&] { return net.count_state(kB, "stream.40000007", FLOWMESH_STREAM_CLOSED) == 1; }));
    EXPECT_EQ(service->refusedStreams.load(), refused + 1);
    EXPECT_TRUE(stream_events(ENGINE_EVT_RECEIVE_STREAM_OPENED, "stream.40000007").empty());
    EXPECT_EQ(entries_of_b(), 0u);
    EXPECT_EQ(service->streamsOverCap.load(), 0u);
}

// However many streams a peer opens at once, a session holds no more than
// the cap; the cap counts what is open, so a new binding starts afresh.
TEST_F(ReceiveService, ASessionHoldsNoMoreStreamsThanTheCap)
{
    std::vector<std::string> names;  // one past the cap
    // The <= is what adds the one name past the cap.
    for (uint32_t i = 0; i <= ENGINE_RECEIVE_STREAMS_MAX; ++i) names.push_back(name_of_stream(0x40000000 + i));
    agree_streams(names);
    meet();
    command(ENGINE_CMD_RECEIVE_OPEN);
    // Back to back: some requests may be taken before any stream opened,
    // then the open events meet the cap.
    for (const std::string &name : names) ASSERT_EQ(open_media(name.c_str(), 0x2), CORE_OK) << name;
    // Counts over all names, because which stream ends up past the cap is not fixed.
    auto opened = [&] {
        size_t n = 0;
        for (const std::string &name : names) n += stream_events(ENGINE_EVT_RECEIVE_STREAM_OPENED, name.c_str()).size();
        return n;
    };
    auto closed_on_b = [&] {
        size_t n = 0;
        for (const std::string &name : names) n += net.count_state(kB, name.c_str(), FLOWMESH_STREAM_CLOSED);
        return n;
    };
    // The surplus stream counts once in streamsOverCap, whether it was stopped at the request or
    // at the open event, and it is the only one closed on B.
    ASSERT_TRUE(wait_until([&] {
        return opened() == ENGINE_RECEIVE_STREAMS_MAX && service->streamsOverCap.load() == 1 && closed_on_b() == 1;
    })) << opened() << " opened, " << service->streamsOverCap.load() << " over the cap, " << closed_on_b() << " closed";
    EXPECT_EQ(entries_of_b(), ENGINE_RECEIVE_STREAMS_MAX);
    // Exceeding the cap has its own counter; refusedStreams stays for missing bindings and names
    // that were not agreed.
    EXPECT_EQ(service->refusedStreams.load(), 0u);

    // A further request is refused at once.
    EXPECT_EQ(request_video(names[0].c_str()), -1);
    EXPECT_EQ(service->streamsOverCap.load(), 2u);

    // The binding closes and a new one is armed: its stream is taken.
    command(ENGINE_CMD_RECEIVE_CLOSE);
    // The cap counts open entries, so all of them must be gone before the next request can be
    // expected to pass.
    ASSERT_TRUE(wait_until([&] { return entries_of_b() == 0; }));
    binding.bindSequence = name_of("bnd.seq.00000000000000ab");
    command(ENGINE_CMD_RECEIVE_OPEN);
    EXPECT_EQ(request_video(names[0].c_str()), 1);
    // The counter keeps its total across bindings; 2 means the new request added nothing.
    EXPECT_EQ(service->streamsOverCap.load(), 2u);
}

TEST_F(ReceiveService, FrameMessagesOnTheWireReachTheControlServiceInOrder)
{
    meet();
    command(ENGINE_CMD_RECEIVE_OPEN);
    ASSERT_EQ(open_media("stream.40000000", 0x2), CORE_OK);
    ASSERT_TRUE(opened_both("stream.40000000"));
    // A's end must be open to send, and B's service must have its entry: records for a stream
    // without an entry are consumed, and the frames would be lost.
    ASSERT_TRUE(wait_until([&] { return stream_events(ENGINE_EVT_RECEIVE_STREAM_OPENED, "stream.40000000").size() == 1; }));

    // Wire bytes from the base runtime's own encoder.
    CoreChannelConfig cc = {};
    CoreChannel *encoder = core_channel_create(&cc);
    ASSERT_NE(encoder, nullptr);
    // Encodes one message as a list of entries with the same fields as record_of and returns its
    // bytes. Flags word 0x4 is a key frame in wire form.
    auto wire_of = [&](std::vector<uint64_t> seqs) {
        std::vector<CoreTlvItem> items;
        std::vector<std::vector<uint8_t>> data;
        struct V {
            uint32_t length, format, flags;
            uint64_t seq, pts, dts, duration;
        };
        // Sized up front because the items keep pointers into it; growing it later would leave
        // them dangling. The payloads may be appended one by one, since moving a vector keeps its
        // buffer in place.
        std::vector<V> v(seqs.size());
        items.push_back({CORE_TLV_LIST_BEGIN, 0, nullptr});
        for (size_t i = 0; i < seqs.size(); ++i) {
            // The size grows with the position in the message: 10 and 11 carry 100 and 101 bytes,
            // while 12, first in its own message, carries 100.
            data.push_back(data_of(seqs[i], 100 + static_cast<uint32_t>(i)));
            v[i] = {static_cast<uint32_t>(76 + data.back().size()), 1, 0x4, seqs[i], seqs[i] * 1000, 0, 33};
            items.push_back({CORE_TLV_ENTRY, 0, nullptr});
            items.push_back({CORE_TLV_U32, 4, &v[i].length});
            items.push_back({CORE_TLV_U32, 4, &v[i].format});
            items.push_back({CORE_TLV_U32, 4, &v[i].flags});
            items.push_back({CORE_TLV_U64, 8, &v[i].seq});
            items.push_back({CORE_TLV_U64, 8, &v[i].pts});
            items.push_back({CORE_TLV_U64, 8, &v[i].dts});
            items.push_back({CORE_TLV_U64, 8, &v[i].duration});
            items.push_back({CORE_TLV_ID, 32, binding.channel.key});
            items.push_back({CORE_TLV_BLOB, data.back().size(), data.back().data()});
        }
        items.push_back({CORE_TLV_LIST_END, 0, nullptr});
        items.push_back({CORE_TLV_END, 0, nullptr});
        EXPECT_EQ(core_tlv_send(encoder, nullptr, 0, 0, items.data(), items.size()), CORE_OK);
        CoreQueueRecord *record = core_queue_pop(encoder->queue);
        const CoreQueueEntry e = core_queue_record_entry(record);
        // The bytes are copied out before the record that owns them is freed.
        std::vector<uint8_t> bytes(static_cast<uint8_t *>(e.data), static_cast<uint8_t *>(e.data) + e.length);
        core_queue_record_free(encoder->queue, &record);
        return bytes;
    };
    const CoreName stream = name_of("stream.40000000");
    for (const std::vector<uint64_t> &message : {std::vector<uint64_t>{10, 11}, std::vector<uint64_t>{12}}) {
        const std::vector<uint8_t> bytes = wire_of(message);
        uint64_t length = bytes.size();
        ASSERT_EQ(flowmesh_session_send(&kA, &stream, 1, bytes.data(), &length), CORE_OK);
    }
    core_channel_destroy(&encoder);
    ASSERT_TRUE(wait_until([&] { return control.frames() == 3; }));
    const auto pushes = control.copy();
    uint64_t expected = 10;
    // The frames are checked across all pushes in one run, so the test fixes their order but not
    // how they are grouped.
    for (const ControlLog::Push &p : pushes) {
        EXPECT_EQ(p.media, ENGINE_FRAME_MEDIA_VIDEO);
        EXPECT_TRUE(same(p.session, kB));
        EXPECT_TRUE(same(p.stream, stream));
        EXPECT_TRUE(same(p.channel, binding.channel));
        for (const ControlLog::Frame &f : p.frames) {
            EXPECT_EQ(f.pts, static_cast<int64_t>(expected * 1000));
            // The wire carried only the key bit; the discontinuity on 10 is added on receipt
            // because it is the stream's first frame.
            EXPECT_EQ(f.flags, RAVK_SAMPLE_KEY | (expected == 10 ? RAVK_SAMPLE_DISCONT : 0u));
            EXPECT_EQ(f.data, data_of(expected, static_cast<uint32_t>(100 + (expected == 11))));
            expected++;
        }
    }
    // The bits of the three frames are reported.
    ASSERT_TRUE(wait_until([&] {
        // The total may be spread over several reports, so every poll adds up all events so far.
        // It must reach exactly 301 * 8 = 2408, which is payload without the heads.
        uint64_t bits = 0;
        for (const auto &e : events.of<EngineReceiveStatsEvent>(ENGINE_EVT_RECEIVE_STATS))
            if (same(e.session, kB)) bits += e.bits;
        return bits == (100 + 101 + 100) * 8u;
    }));
}

}  // namespace
