// Senders and receivers over real streams of the network library: session
// A sends, session B receives, inside one core (media_loop.h).
#include <gtest/gtest.h>

#include <atomic>
#include <cstring>
#include <mutex>
#include <string>
#include <vector>

#include "core/handle.h"
#include "core/tlv.h"
#include "engine/media_loop.h"
#include "engine/peer_streams.h"
#include "flowmesh/service_internal.h"

namespace {

using namespace media_loop;

// Checks how queued sends, partial sends, stream closes, reopened instances, bad bytes and size
// limits play out between a sender's queue and a receiver's callback. A test makes its objects
// through the fixture, which remembers their handles, opens the stream with open_plain, and sends
// items or raw bytes. Delivery happens apart from the test body, so results are gathered in a
// Records under its mutex and awaited with wait_until before they are compared. Internal state is
// read through an acquired handle that is released right after.
CoreHandleTable *table() { return core_handle_tables[CORE_HANDLES_STREAMS]; }

// What a receiver handed to its owner.
struct Records {
    std::mutex mutex;
    std::vector<std::vector<uint8_t>> records;
    std::atomic<int> errors{0};
    std::atomic<int> keep_first{0};  // how many first offers to keep (answer 1)

    // Stores every offer, also one it answers with 1, so a record that is kept shows up once per
    // offer. With keep_first at 1, the first call stores the record and answers 1, and the second
    // stores it again and answers 0.
    static int on_record(const CoreName *, const CoreName *, const void *data, uint64_t length, void *user)
    {
        auto *r = static_cast<Records *>(user);
        const auto *bytes = static_cast<const uint8_t *>(data);
        std::lock_guard<std::mutex> guard(r->mutex);
        r->records.emplace_back(bytes, bytes + length);
        // Load and decrement are two separate steps; the mutex held here keeps two calls from both
        // using up the last one and taking the count below zero.
        if (r->keep_first.load() > 0) {
            r->keep_first.fetch_sub(1);
            return 1;
        }
        return 0;
    }
    static void on_error(const CoreName *, const CoreName *, void *user) { static_cast<Records *>(user)->errors++; }
    size_t size()
    {
        std::lock_guard<std::mutex> guard(mutex);
        return records.size();
    }
    std::vector<std::vector<uint8_t>> copy()
    {
        std::lock_guard<std::mutex> guard(mutex);
        return records;
    }
};

// The values a receiver sees for a message made by send_text: the u32 in
// host order, then the text.
std::vector<uint8_t> values_of(uint32_t number, const std::string &text)
{
    std::vector<uint8_t> v(4 + text.size());
    memcpy(v.data(), &number, 4);
    memcpy(v.data() + 4, text.data(), text.size());
    return v;
}

CoreResult send_text(uint64_t sender, uint32_t number, const std::string &text)
{
    // The items point at this call's own arguments, which are gone once it returns, while a
    // message may wait in the queue until its stream opens.
    const CoreTlvItem items[] = {{CORE_TLV_U32, 4, &number},
                                 {CORE_TLV_TEXT, text.size(), text.data()},
                                 {CORE_TLV_END, 0, nullptr}};
    return engine_stream_send_tlv(sender, 0, 0, items, 3);
}

class PeerStreams : public MediaLoopTest {
protected:
    void TearDown() override
    {
        // Objects go before the core; their destroy callbacks unregister.
        for (uint64_t h : handles) {
            // The release alone may not free the object while other references to it exist, so the
            // wait makes sure it is gone before the base class takes the core down.
            core_handle_release(table(), h);
            core_handle_wait_freed(table(), h);
        }
        MediaLoopTest::TearDown();
    }

    uint64_t sender(const CoreName &session, const char *stream, uint64_t queue_limit = 0, uint32_t retry = 5)
    {
        EngineSenderConfig c = {};
        c.queueLimit = queue_limit;
        c.retryPause = retry;
        c.executor = name_of(CORE_DEFAULT_EXECUTOR);
        c.session = session;
        c.stream = name_of(stream);
        const uint64_t h = engine_sender_create(&c);
        if (h != 0) handles.push_back(h);
        return h;
    }

    uint64_t receiver(const CoreName &session, const char *stream, Records *records, uint64_t record_limit = 0)
    {
        EngineReceiverConfig c = {};
        c.recordLimit = record_limit;
        c.onRecord = Records::on_record;
        c.onError = Records::on_error;
        c.user = records;
        c.executor = name_of(CORE_DEFAULT_EXECUTOR);
        c.session = session;
        c.stream = name_of(stream);
        const uint64_t h = engine_receiver_create(&c);
        if (h != 0) handles.push_back(h);
        return h;
    }

    // fn must not keep the pointer: the reference lasts only for the call. A failed ASSERT leaves
    // just the function it stands in, so one inside fn still lets the handle be released, and one
    // here does not stop the test.
    template <typename Fn>
    static void with_sender(uint64_t handle, Fn fn)
    {
        auto *s = static_cast<EngineSender *>(core_handle_acquire(table(), handle));
        ASSERT_NE(s, nullptr);
        fn(s);
        core_handle_release(table(), handle);
    }

    static uint32_t flags_of(uint64_t handle)
    {
        uint32_t flags = 0;
        with_sender(handle, [&](EngineSender *s) { flags = s->flags.load(); });
        return flags;
    }

    std::vector<uint64_t> handles;
};

TEST_F(PeerStreams, CreationRefusesIncompleteConfigurations)
{
    struct Case {
        const char *purpose;
        uint32_t retry;
        const char *executor;
        const char *session;
        const char *stream;
    };
    const Case cases[] = {
        {"no retry pause", 0, CORE_DEFAULT_EXECUTOR, "s", "t"},
        {"no executor", 5, "", "s", "t"},
        {"no session", 5, CORE_DEFAULT_EXECUTOR, "", "t"},
        {"no stream", 5, CORE_DEFAULT_EXECUTOR, "s", ""},
    };
    for (const Case &c : cases) {
        EngineSenderConfig s = {};
        s.retryPause = c.retry;
        s.executor = name_of(c.executor);
        s.session = name_of(c.session);
        s.stream = name_of(c.stream);
        EXPECT_EQ(engine_sender_create(&s), 0u) << c.purpose;
        // A receiver's configuration has no retry pause, so this row would ask for nothing wrong
        // there.
        if (c.retry == 0) continue;
        EngineReceiverConfig r = {};
        r.onRecord = Records::on_record;
        r.executor = s.executor;
        r.session = s.session;
        r.stream = s.stream;
        EXPECT_EQ(engine_receiver_create(&r), 0u) << c.purpose;
    }
    EngineReceiverConfig r = {};
    r.executor = name_of(CORE_DEFAULT_EXECUTOR);
    r.session = kA;
    r.stream = name_of("t");
    EXPECT_EQ(engine_receiver_create(&r), 0u) << "no record callback";
    EXPECT_EQ(send_text(12345, 1, "x"), CORE_ERR) << "unknown handle";
}

TEST_F(PeerStreams, MessagesQueuedBeforeTheStreamOpensArriveInOrderOnceItOpens)
{
    pair_up();
    Records got;
    const uint64_t tx = sender(kA, "t.early");
    ASSERT_NE(tx, 0u);
    ASSERT_NE(receiver(kB, "t.early", &got), 0u);
    for (uint32_t i = 1; i <= 3; ++i) ASSERT_EQ(send_text(tx, i, "message " + std::to_string(i)), CORE_OK);
    EXPECT_EQ(flags_of(tx) & ENGINE_SENDER_OPEN, 0u);

    ASSERT_EQ(open_plain(kA, "t.early", FLOWMESH_STREAM_RELIABLE), CORE_OK);
    ASSERT_TRUE(wait_until([&] { return got.size() == 3; }));
    const auto records = got.copy();
    for (uint32_t i = 1; i <= 3; ++i) EXPECT_EQ(records[i - 1], values_of(i, "message " + std::to_string(i)));
    EXPECT_EQ(got.errors.load(), 0);
    with_sender(tx, [](EngineSender *s) {
        EXPECT_TRUE(s->flags.load() & ENGINE_SENDER_OPEN);
        EXPECT_EQ(s->headOffset, 0u);
        // Three messages of three items: heads of 15 bytes, a u32, 9 text bytes.
        EXPECT_EQ(s->bytesSent.load(), 3u * (15 + 4 + 9));
        EXPECT_EQ(s->sequence.load(), ENGINE_SENDER_SEQUENCE_FIRST);
    });
}

TEST_F(PeerStreams, AQueueOverItsLimitRefusesFurtherMessages)
{
    pair_up();
    // Never opened: everything stays queued.
    const uint64_t tx = sender(kA, "t.limit", 2);
    ASSERT_NE(tx, 0u);
    EXPECT_EQ(send_text(tx, 1, "a"), CORE_OK);
    EXPECT_EQ(send_text(tx, 2, "b"), CORE_OK);
    // The limit is compared with what is already queued: with a limit of 2 the third message finds
    // 2 waiting and still goes in, the fourth finds 3 and is turned away.
    EXPECT_EQ(send_text(tx, 3, "c"), CORE_OK);
    EXPECT_EQ(send_text(tx, 4, "d"), CORE_DONE);
    with_sender(tx, [](EngineSender *s) { EXPECT_EQ(core_queue_count(s->channel->queue), 3u); });
    // An item its type does not allow is refused before anything is queued.
    const uint8_t bad = 7;
    const CoreTlvItem items[] = {{CORE_TLV_U32, 1, &bad}, {CORE_TLV_END, 0, nullptr}};
    const uint64_t unlimited = sender(kA, "t.unlimited");
    EXPECT_EQ(engine_stream_send_tlv(unlimited, 0, 0, items, 2), CORE_ERR_INVALID);
}

TEST_F(PeerStreams, AMessageTheStreamTakesInPiecesGoesOnWhereItStopped)
{
    pair_up();
    Records got;
    ASSERT_NE(receiver(kB, "t.pieces", &got), 0u);
    const uint64_t tx = sender(kA, "t.pieces");
    // The reliable stream's send queue holds 8 KiB: a 300000-byte blob goes
    // in many partial sends, each resumed from where the last one stopped.
    ASSERT_EQ(open_plain(kA, "t.pieces", FLOWMESH_STREAM_RELIABLE, 8192), CORE_OK);
    ASSERT_TRUE(opened_both("t.pieces"));
    std::vector<uint8_t> blob(300000);
    // The low byte of i * 7 repeats every 256 bytes; adding i >> 11 shifts the pattern every 2048,
    // so a block lost, doubled or resumed at a wrong place does not pass for the right one. Bytes
    // 0 and 256 are both 0, byte 2048 is 1.
    for (size_t i = 0; i < blob.size(); ++i) blob[i] = static_cast<uint8_t>(i * 7 + (i >> 11));
    const CoreTlvItem items[] = {{CORE_TLV_BLOB, blob.size(), blob.data()}, {CORE_TLV_END, 0, nullptr}};
    ASSERT_EQ(engine_stream_send_tlv(tx, 0, 0, items, 2), CORE_OK);
    ASSERT_EQ(send_text(tx, 9, "after"), CORE_OK);
    ASSERT_TRUE(wait_until([&] { return got.size() == 2; }, 30000));
    const auto records = got.copy();
    EXPECT_EQ(records[0], blob);
    EXPECT_EQ(records[1], values_of(9, "after"));
    // 300000 blob bytes, 10 for the heads of the blob and its end item, and 24 for the text
    // message: 15 of heads, 4 of number, 5 of text. A piece sent twice would raise the total above
    // 300034.
    with_sender(tx, [&](EngineSender *s) { EXPECT_EQ(s->bytesSent.load(), blob.size() + 10 + 24); });
}

TEST_F(PeerStreams, AClosedStreamRefusesOnlySendersThatCarriedData)
{
    pair_up();
    Records got;
    ASSERT_NE(receiver(kB, "t.used", &got), 0u);
    const uint64_t used = sender(kA, "t.used");
    const uint64_t quiet = sender(kA, "t.quiet");
    ASSERT_EQ(open_plain(kA, "t.used", FLOWMESH_STREAM_RELIABLE), CORE_OK);
    ASSERT_EQ(open_plain(kA, "t.quiet", FLOWMESH_STREAM_RELIABLE), CORE_OK);
    ASSERT_TRUE(opened_both("t.used"));
    ASSERT_TRUE(opened_both("t.quiet"));
    ASSERT_EQ(send_text(used, 1, "x"), CORE_OK);
    ASSERT_TRUE(wait_until([&] { return got.size() == 1; }));

    // Closed from the receiving side, so the senders learn of it from the network and not from a
    // call of their own.
    for (const char *stream : {"t.used", "t.quiet"}) {
        const CoreName name = name_of(stream);
        flowmesh_stream_close(&kB, &name);
    }
    // Both flags must have gone down first: a message sent earlier could still enter the open
    // stream and be accepted.
    ASSERT_TRUE(wait_until([&] { return !(flags_of(used) & ENGINE_SENDER_OPEN) && !(flags_of(quiet) & ENGINE_SENDER_OPEN); }));
    EXPECT_EQ(send_text(used, 2, "y"), CORE_ERR_REFUSED);
    // It may still open: what it is given waits.
    EXPECT_EQ(send_text(quiet, 3, "z"), CORE_OK);
}

TEST_F(PeerStreams, ARecordTheOwnerKeepsIsOfferedAgain)
{
    pair_up();
    Records got;
    got.keep_first = 1;
    ASSERT_NE(receiver(kB, "t.keep", &got), 0u);
    const uint64_t tx = sender(kA, "t.keep");
    ASSERT_EQ(open_plain(kA, "t.keep", FLOWMESH_STREAM_RELIABLE), CORE_OK);
    ASSERT_EQ(send_text(tx, 5, "again"), CORE_OK);
    ASSERT_EQ(send_text(tx, 6, "next"), CORE_OK);
    // Two messages but three offers: message 5 comes round again before 6 is handed over, so
    // keeping a record holds back those behind it.
    ASSERT_TRUE(wait_until([&] { return got.size() == 3; }));
    const auto records = got.copy();
    EXPECT_EQ(records[0], values_of(5, "again"));
    EXPECT_EQ(records[1], values_of(5, "again"));
    EXPECT_EQ(records[2], values_of(6, "next"));
}

TEST_F(PeerStreams, AReceiverKeepsToTheFirstInstanceOfItsStream)
{
    pair_up();
    Records first, late, again;
    ASSERT_NE(receiver(kB, "t.inst", &first), 0u);
    const uint64_t tx = sender(kA, "t.inst");
    ASSERT_EQ(open_plain(kA, "t.inst", FLOWMESH_STREAM_RELIABLE), CORE_OK);
    ASSERT_TRUE(opened_both("t.inst"));
    // Made after the open event: the stream's data tells it the instance.
    const uint64_t late_rx = receiver(kB, "t.inst", &late);
    ASSERT_NE(late_rx, 0u);
    ASSERT_EQ(send_text(tx, 1, "one"), CORE_OK);
    ASSERT_TRUE(wait_until([&] { return first.size() == 1 && late.size() == 1; }));
    EXPECT_EQ(late.copy()[0], values_of(1, "one"));
    const CoreName instance = net.instance_of(kB, "t.inst");
    // CORE_DONE and not CORE_OK: the receiver already took its instance from the data, so there is
    // nothing left to adopt.
    EXPECT_EQ(engine_receiver_adopt_stream(late_rx, &instance), CORE_DONE);

    // The stream closes and opens again under a new instance: the old
    // receivers stay with the old one.
    const CoreName stream = name_of("t.inst");
    flowmesh_stream_close(&kA, &stream);
    // The receiving side must have seen the close before the name is opened again; otherwise the
    // two instances could overlap there.
    ASSERT_TRUE(wait_until([&] { return net.count_state(kB, "t.inst", FLOWMESH_STREAM_CLOSED) == 1; }));
    ASSERT_EQ(open_plain(kA, "t.inst", FLOWMESH_STREAM_RELIABLE), CORE_OK);
    ASSERT_TRUE(wait_until([&] {
        return net.count_state(kA, "t.inst", FLOWMESH_STREAM_OPENED) == 2 &&
               net.count_state(kB, "t.inst", FLOWMESH_STREAM_OPENED) == 2;
    }));
    ASSERT_NE(receiver(kB, "t.inst", &again), 0u);
    for (uint32_t i = 2; i <= 3; ++i) {
        // Raw bytes replace tx, which carried data on the closed stream. A head is a type byte and
        // a big-endian length: 02 with length 4, the number with its high byte first, then FF with
        // length 0 as the end item.
        const std::vector<uint8_t> bytes = {0x02, 0, 0, 0, 4, 0, 0, 0, static_cast<uint8_t>(i), 0xFF, 0, 0, 0, 0};
        uint64_t length = bytes.size();
        ASSERT_EQ(flowmesh_session_send(&kA, &stream, 0, bytes.data(), &length), CORE_OK);
        ASSERT_TRUE(wait_until([&] { return again.size() == i - 1; }));
    }
    EXPECT_EQ(again.copy()[1], values_of(3, ""));
    EXPECT_EQ(first.size(), 1u);
    EXPECT_EQ(late.size(), 1u);
}

TEST_F(PeerStreams, BytesThatBreakTheFormatAreDroppedAndReported)
{
    pair_up();
    Records got;
    const uint64_t rx = receiver(kB, "t.bad", &got);
    ASSERT_EQ(open_plain(kA, "t.bad", FLOWMESH_STREAM_RELIABLE), CORE_OK);
    ASSERT_TRUE(opened_both("t.bad"));
    const CoreName stream = name_of("t.bad");
    // A u16 item four bytes long is no item.
    const uint8_t garbage[] = {0x01, 0, 0, 0, 4, 1, 2, 3, 4, 0xFF, 0, 0, 0, 0};
    uint64_t length = sizeof(garbage);
    ASSERT_EQ(flowmesh_session_send(&kA, &stream, 0, garbage, &length), CORE_OK);
    // One broken item makes one report; the end item behind it adds neither a second error nor an
    // empty record.
    ASSERT_TRUE(wait_until([&] { return got.errors.load() == 1; }));
    // A sound record after it is read as usual.
    const uint8_t good[] = {0x02, 0, 0, 0, 4, 0, 0, 0, 42, 0xFF, 0, 0, 0, 0};
    length = sizeof(good);
    ASSERT_EQ(flowmesh_session_send(&kA, &stream, 0, good, &length), CORE_OK);
    ASSERT_TRUE(wait_until([&] { return got.size() == 1; }));
    EXPECT_EQ(got.copy()[0], values_of(42, ""));
    auto *r = static_cast<EngineReceiver *>(core_handle_acquire(table(), rx));
    ASSERT_NE(r, nullptr);
    EXPECT_EQ(r->formatErrors.load(), 1u);
    core_handle_release(table(), rx);
}

TEST_F(PeerStreams, ASessionOnThePeersKeysNumbersItsMessagesFromTheKeyedStart)
{
    // Made before the sessions: they see the sessions come up.
    const uint64_t on_a = sender(kA, "t.seq");
    const uint64_t on_b = sender(kB, "t.seq");
    pair_up();
    // No stream is opened: the session coming up is enough to set the number. The event arrives in
    // its own time, hence the polling.
    ASSERT_TRUE(wait_until([&] {
        uint64_t v = 0;
        with_sender(on_b, [&](EngineSender *s) { v = s->sequence.load(); });
        return v == ENGINE_SENDER_SEQUENCE_KEYED;
    }));
    with_sender(on_a, [](EngineSender *s) { EXPECT_EQ(s->sequence.load(), ENGINE_SENDER_SEQUENCE_FIRST); });
}

// A peer that sends item after item and never ends its record gets that
// record refused; the receiver then holds nothing of it, and the stream
// goes on with the next record.
TEST_F(PeerStreams, ARecordThatNeverEndsIsRefusedAndTheStreamGoesOn)
{
    // 256 KiB is filled by the contents of four blobs; the 64 sent below come to 4 MiB, so the
    // limit is passed early and most of the data arrives after it.
    constexpr uint64_t kLimit = 256u << 10;
    pair_up();
    Records got;
    const uint64_t rx = receiver(kB, "t.long", &got, kLimit);
    ASSERT_EQ(open_plain(kA, "t.long", FLOWMESH_STREAM_RELIABLE), CORE_OK);
    ASSERT_TRUE(opened_both("t.long"));
    const CoreName stream = name_of("t.long");
    // The stream may take fewer bytes than offered: length goes in as what is left and comes back
    // as what was taken, and the loop goes on from there. Nothing taken means a 2 ms pause; a
    // negative result or 20 seconds without finishing gives false.
    auto send_all = [&](const std::vector<uint8_t> &bytes) {
        uint64_t done = 0;
        const uint64_t end = core_clock_mono_ms() + 20000;
        while (done < bytes.size() && core_clock_mono_ms() < end) {
            uint64_t length = bytes.size() - done;
            if (flowmesh_session_send(&kA, &stream, 0, bytes.data() + done, &length) < 0) return false;
            done += length;
            if (length == 0) core_sleep_ms(2);
        }
        return done == bytes.size();
    };
    // 64 KB blobs, 4 MB of them, no end item.
    std::vector<uint8_t> blob(5 + 65536, 0x5A);
    blob[0] = CORE_TLV_BLOB;
    blob[1] = 0, blob[2] = 1, blob[3] = 0, blob[4] = 0;
    for (int i = 0; i < 64; ++i) ASSERT_TRUE(send_all(blob));
    // The first five bytes end the oversized record at last; what follows is a complete record
    // with the number 42, which must be read as a fresh one.
    const std::vector<uint8_t> tail = {0xFF, 0, 0, 0, 0, 0x02, 0, 0, 0, 4, 0, 0, 0, 42, 0xFF, 0, 0, 0, 0};
    ASSERT_TRUE(send_all(tail));
    ASSERT_TRUE(wait_until([&] { return got.size() == 1; }));
    EXPECT_EQ(got.copy()[0], values_of(42, ""));
    auto *r = static_cast<EngineReceiver *>(core_handle_acquire(table(), rx));
    ASSERT_NE(r, nullptr);
    // Counted once for the record, not once per blob that came in past the limit.
    EXPECT_EQ(r->reader->oversized, 1u);
    // The reader lets go of the refused record's bytes after it handed on
    // the next one.
    EXPECT_TRUE(wait_until([&] { return flowmesh_tlv_reader_held(r->reader) == 0u; }))
        << flowmesh_tlv_reader_held(r->reader) << " bytes held";
    // Being too long is not a format error: each item was well formed, so the other counter stays
    // at zero.
    EXPECT_EQ(r->formatErrors.load(), 0u);
    core_handle_release(table(), rx);
}

}  // namespace
