/*
 * Runs a binder table against a live engine node and checks its return codes, the channel states
 * it leaves behind and the event records it posts. The fixture starts the node first, then
 * subscribes to the event topic and creates the table, and undoes this in the opposite order.
 * Tests open the table, take channels through begin, set_bound, set_closing and release, and look
 * at the result through helpers that take the table's lock. Posted events reach on_event, which
 * stores copies under events_lock_, and tests read them back as snapshots. Statistics are driven
 * by moving the test clock one period ahead and waiting for the report to arrive. The later tests
 * cover dropped reports, a reader that outlives a close, and readers racing with open and close.
 */
#include "engine/binder.h"

#include <gtest/gtest.h>

#include <atomic>
#include <cstring>
#include <limits>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "core/clock.h"
#include "core/queue.h"
#include "core/store.h"
#include "core/topic.h"
#include "engine/codes.h"
#include "engine/node.h"
#include "wait.h"

namespace {

// Stands in for a state when the channel is not in the store, so a comparison with an expected
// state fails instead of reading through a null reference.
constexpr uint32_t kMissing = 0xFFFFFFFFu;
constexpr uint64_t kU64Max = std::numeric_limits<uint64_t>::max();

// The index is written as eight upper-case hex digits: 10 gives p2m.bnd.0000000A.chnl and 17 gives
// p2m.bnd.00000011.chnl. Equal width keeps the names in index order when they are sorted as text.
CoreName p2m_name(uint32_t index)
{
    CoreName name;
    core_name_format(&name, "p2m.bnd.%08X.chnl", index);
    return name;
}

// Channel, peer node, session, bind sequence; nullptr leaves a name empty.
EngineMediaDesc desc_of(const char *channel, const char *peer, const char *session, const char *sequence)
{
    EngineMediaDesc desc;
    // Zeroing the whole record is what makes a skipped name empty; without it the names left out
    // would hold whatever was on the stack.
    memset(&desc, 0, sizeof desc);
    if (channel) desc.channel = core_name_of(channel);
    if (peer) desc.peerNode = core_name_of(peer);
    if (session) desc.session = core_name_of(session);
    if (sequence) desc.bindSequence = core_name_of(sequence);
    return desc;
}

// An owned copy of one delivered message. The bytes are copied so that tests can look at them long
// after the callback has returned.
struct Event {
    uint32_t code;
    std::vector<uint8_t> data;
};

// Rebuilds a record from an event's bytes. It copies with memcpy instead of casting the byte
// pointer, so Record must be a plain, trivially copyable type. A size mismatch marks the test as
// failed but does not stop it.
template <typename Record>
Record record_of(const Event &event)
{
    Record record;
    EXPECT_EQ(event.data.size(), sizeof record);
    memcpy(&record, event.data.data(), sizeof record);
    return record;
}

// A running engine node, the events its topic delivers, and one table.
class BinderTest : public ::testing::Test {
protected:
    // The node has to run before the subscription and the table are made. A failed ASSERT here
    // skips the test body, while TearDown still runs.
    void SetUp() override
    {
        ASSERT_EQ(engine_node_start(0), CORE_OK);
        // The first user slot carries the fixture, which is how the static on_event finds the
        // object to store into.
        CoreTopicSubscription subscription{&BinderTest::on_event, {this, nullptr}};
        event_topic_ = core_name_of(ENGINE_EVENT_TOPIC);
        subscription_ = core_topic_subscribe(&event_topic_, &subscription);
        ASSERT_NE(subscription_, 0u);
        table_ = engine_binder_table_create(2, 1, 1);
        ASSERT_NE(table_, nullptr);
        // One p2p and eight p2m channels: p2p index 1 and p2m index 8 are therefore the first ones
        // out of range in the open test.
        ASSERT_EQ(engine_binder_set_channel_counts(table_, 1, 8), CORE_OK);
    }

    // The table goes first, while the node its statistics task posts to is still running.
    // Unsubscribing comes before the fixture's members are destroyed, because on_event writes into
    // them.
    void TearDown() override
    {
        engine_binder_table_destroy(&table_);
        EXPECT_EQ(table_, nullptr);
        core_topic_unsubscribe(&event_topic_, subscription_);
        EngineNode *node = engine_node_running();
        engine_node_stop(&node);
    }

    // Static because the topic takes a plain function pointer. The event is built before the lock
    // is taken, so the lock covers just the append.
    static CoreResult on_event(const CoreQueueEntry *message, void **user)
    {
        auto *self = static_cast<BinderTest *>(user[0]);
        Event event{message->type, {}};
        // A message without data still counts as an event; it is stored with an empty byte vector.
        if (message->data != nullptr && message->length > 0) {
            const auto *bytes = static_cast<const uint8_t *>(message->data);
            event.data.assign(bytes, bytes + message->length);
        }
        std::lock_guard<std::mutex> guard(self->events_lock_);
        self->events_.push_back(std::move(event));
        return CORE_OK;
    }

    // Returns copies in order of arrival, so callers can inspect them without holding the lock
    // while further events come in. The list is never emptied during a test, so a caller that
    // wants a new event has to compare with an earlier size.
    std::vector<Event> events(uint32_t code)
    {
        std::lock_guard<std::mutex> guard(events_lock_);
        std::vector<Event> out;
        for (const Event &e : events_)
            if (e.code == code) out.push_back(e);
        return out;
    }

    // Moves the clock past the statistics task's due time and waits until
    // `count` events of `code` arrived.
    std::vector<Event> run_stats_until(uint32_t code, size_t count)
    {
        // One call moves the clock by exactly one period. Since events pile up over the test, a
        // caller waiting for a further report passes the earlier size plus one, not 1.
        core_clock_test_advance_ms(ENGINE_BINDER_STATS_PERIOD_MS);
        wait_until([&] { return events(code).size() >= count; });
        // A fresh snapshot, which can hold more than `count` events. Callers check the size again
        // before they index into it.
        return events(code);
    }

    // The channel's state under the table's lock; kMissing when absent.
    uint32_t state_of(const CoreName &channel)
    {
        // The reference is taken before the lock and held across it, so the channel cannot be
        // reclaimed between the lookup and the read of its state.
        const CoreStoreRef<EngineBinderChannel> found(table_->channels, channel.key);
        if (!found) return kMissing;
        core_lock(&table_->lock);
        const uint32_t state = found->state;
        core_unlock(&table_->lock);
        return state;
    }

    // Live channel names in key order.
    std::vector<std::string> channel_names()
    {
        // Texts are copied into strings because the items belong to the store and may go once the
        // walk is over.
        std::vector<std::string> out;
        core_store_for_each(table_->channels, [&out](const CoreStoreItem *item) { out.push_back(item->key.text); });
        return out;
    }

    // Runs fn on the channel under the table's lock (test stand-in for the
    // parts that record formats and stream sets).
    template <typename Fn>
    void with_channel(const CoreName &channel, Fn fn)
    {
        // If the channel is missing, the ASSERT leaves this helper without calling fn; the calling
        // test is marked as failed but carries on.
        const CoreStoreRef<EngineBinderChannel> found(table_->channels, channel.key);
        ASSERT_NE(found.get(), nullptr);
        // An ASSERT inside fn returns from fn alone, so the unlock below is still reached. The
        // reference in `found` keeps the pointer handed to fn valid for the length of the call.
        core_lock(&table_->lock);
        fn(found.get());
        core_unlock(&table_->lock);
    }

    // References to channels that readers currently hold, read under the store's own lock and not
    // the table's. Tests expect zero once all walks and lookups are over; anything else is a
    // leaked reference.
    int64_t reader_total()
    {
        core_store_lock(table_->channels);
        int64_t total = table_->channels->reader_total;
        core_store_unlock(table_->channels);
        return total;
    }

    CoreName event_topic_{};
    // Zero means not subscribed; SetUp insists on a nonzero value.
    uint64_t subscription_ = 0;
    EngineBinderTable *table_ = nullptr;
    // Guards events_, which the topic's callback fills while the test thread reads it.
    std::mutex events_lock_;
    std::vector<Event> events_;
};

// Index 0 is the one p2p index that SetUp's count of 1 allows. With all four names filled in, it
// serves both to open the table and to begin, bind and match. It is built during static
// initialisation, before any node runs.
const EngineMediaDesc kP2p = desc_of("p2p.bnd.00000000.chnl", "peer.A", "session.A", "bnd.seq.A");

// Each row opens a closed table once and compares the result, the open flag, the kind and the
// exact list of channels, so a refused open that left a channel behind would show.
TEST_F(BinderTest, OpenValidatesArgumentsAndStaysClosedOnError)
{
    const EngineAudioFormat audio{48000, 2, 16, 0x4C45, 'S', {}};
    const CoreVideoMode video{1280, 720, 30, 1};
    struct Case {
        const char *purpose;
        // A bare integer, so that rows can pass kinds outside the valid range such as -1 and 2.
        int32_t kind;
        const char *channel;  // nullptr: no desc
        const char *peer;
        // Passes both the audio and the video format, or neither.
        bool formats;
        CoreResult expected;
        std::vector<std::string> channels;
    };
    // The names a p2m open creates with SetUp's count of eight, in the key order that
    // channel_names returns.
    const std::vector<std::string> eight = {
        "p2m.bnd.00000000.chnl", "p2m.bnd.00000001.chnl", "p2m.bnd.00000002.chnl", "p2m.bnd.00000003.chnl",
        "p2m.bnd.00000004.chnl", "p2m.bnd.00000005.chnl", "p2m.bnd.00000006.chnl", "p2m.bnd.00000007.chnl"};
    // Kind 0 opens the single channel its desc names, and kind 1 opens the whole broadcast set.
    // The viewer row names index 0x11, which is 17 and above this table's p2m count of eight, yet
    // it must open: the count limits the channels a table creates for its own broadcast, not the
    // one it joins. For kind 1 the desc is optional, but its index must lie below the count, so 7
    // passes and 8 fails.
    const Case cases[] = {
        {"closed kind", -1, nullptr, nullptr, false, CORE_ERR_INVALID, {}},
        {"kind past the count array", 2, "p2m.bnd.00000000.chnl", "peer.A", false, CORE_ERR_INVALID, {}},
        {"p2p needs a desc", 0, nullptr, nullptr, false, CORE_ERR_INVALID, {}},
        {"p2p name is no binder name", 0, "stream.00000000", "peer.A", false, CORE_ERR_INVALID, {}},
        {"p2p peer empty", 0, "p2p.bnd.00000000.chnl", nullptr, false, CORE_ERR_INVALID, {}},
        {"p2p with broadcast formats", 0, "p2p.bnd.00000000.chnl", "peer.A", true, CORE_ERR_INVALID, {}},
        {"p2p index past its count", 0, "p2p.bnd.00000001.chnl", "peer.A", false, CORE_ERR_INVALID, {}},
        {"negative index", 0, "p2p.bnd.FFFFFFFF.chnl", "peer.A", false, CORE_ERR_INVALID, {}},
        {"index that reads as no index", 0, "p2m.bnd.7FFFFFFF.chnl", "peer.A", false, CORE_ERR_INVALID, {}},
        {"name not as the system writes it", 0, "p2p.bnd.0000000g.chnl", "peer.A", false, CORE_ERR_INVALID, {}},
        {"p2p opens its one channel", 0, "p2p.bnd.00000000.chnl", "peer.A", false, CORE_OK,
         {"p2p.bnd.00000000.chnl"}},
        {"viewer of a broadcast channel", 0, "p2m.bnd.00000011.chnl", "peer.A", false, CORE_OK,
         {"p2m.bnd.00000011.chnl"}},
        {"p2m without desc", 1, nullptr, nullptr, true, CORE_OK, eight},
        {"p2m for its last channel", 1, "p2m.bnd.00000007.chnl", "peer.A", false, CORE_OK, eight},
        {"p2m channel past its count", 1, "p2m.bnd.00000008.chnl", "peer.A", false, CORE_ERR_INVALID, {}},
    };
    for (const Case &c : cases) {
        EngineMediaDesc desc = desc_of(c.channel, c.peer, nullptr, nullptr);
        // A row without a channel passes a null desc, which is a different case from a desc whose
        // names are all empty.
        CoreResult result = engine_binder_open(table_, c.kind, 2, c.channel ? &desc : nullptr,
                                               c.formats ? &audio : nullptr, c.formats ? &video : nullptr);
        EXPECT_EQ(result, c.expected) << c.purpose;
        // A refused open must leave the table fully closed: flag 0, kind ENGINE_BINDER_CLOSED and
        // no channels.
        EXPECT_EQ(table_->open.load(), result == CORE_OK ? 1u : 0u) << c.purpose;
        EXPECT_EQ(table_->kind.load(), result == CORE_OK ? c.kind : ENGINE_BINDER_CLOSED) << c.purpose;
        EXPECT_EQ(channel_names(), c.channels) << c.purpose;
        // Brings the table back to closed for the next row. The result is ignored, since rows
        // whose open was refused have nothing to close.
        engine_binder_close_all(table_);
    }

    // The broadcast's formats and the p2p peer are kept while open.
    ASSERT_EQ(engine_binder_open(table_, ENGINE_BINDER_P2M, 2, nullptr, &audio, &video), CORE_OK);
    EXPECT_EQ(memcmp(&table_->broadcastAudio, &audio, sizeof audio), 0);
    EXPECT_EQ(memcmp(&table_->broadcastVideo, &video, sizeof video), 0);
    EXPECT_EQ(table_->role.load(), 2u);
}

// Each round sets the p2m count, opens, compares the names and closes again. The close is needed
// because counts cannot be changed on an open table, which the round also checks.
TEST_F(BinderTest, ChannelCounts)
{
    // Zero is a valid count: the open succeeds and the table simply has no channels.
    for (uint32_t count : {0u, 4u, 8u, 16u, 32u}) {
        ASSERT_EQ(engine_binder_set_channel_counts(table_, 1, count), CORE_OK);
        ASSERT_EQ(engine_binder_open(table_, ENGINE_BINDER_P2M, 2, nullptr, nullptr, nullptr), CORE_OK);
        std::vector<std::string> expected;
        for (uint32_t i = 0; i < count; ++i) expected.push_back(p2m_name(i).text);
        EXPECT_EQ(channel_names(), expected) << count << " channels";
        EXPECT_EQ(engine_binder_set_channel_counts(table_, 1, 4), CORE_ERR_STATE) << "counts fixed while open";
        EXPECT_EQ(engine_binder_close_all(table_), CORE_OK);
        EXPECT_TRUE(channel_names().empty());
    }
    // Both arguments have an upper bound; here one past the p2m maximum and a huge p2p count are
    // refused.
    EXPECT_EQ(engine_binder_set_channel_counts(table_, 1, ENGINE_BINDER_CHANNELS_MAX + 1), CORE_ERR_INVALID);
    EXPECT_EQ(engine_binder_set_channel_counts(table_, 0xFFFFFFFFu, 8), CORE_ERR_INVALID);

    // A p2p count above one still gives a connection its one channel.
    ASSERT_EQ(engine_binder_set_channel_counts(table_, 3, 8), CORE_OK);
    // A count of 3 admits indexes 0 to 2, so 2 is the highest valid one. The open creates that one
    // channel and not three.
    EngineMediaDesc desc = desc_of("p2p.bnd.00000002.chnl", "peer.A", nullptr, nullptr);
    EXPECT_EQ(engine_binder_open(table_, ENGINE_BINDER_P2P, 1, &desc, nullptr, nullptr), CORE_OK);
    EXPECT_EQ(channel_names(), std::vector<std::string>{"p2p.bnd.00000002.chnl"});
}

// Opening an open table never rebuilds it: the same peer gets CORE_DONE, another peer
// CORE_ERR_BUSY, and in both cases the first open's settings stay.
TEST_F(BinderTest, OpenTwice)
{
    // Differs from kP2p in the peer alone, so the busy result can come from nothing else.
    EngineMediaDesc other = kP2p;
    other.peerNode = core_name_of("peer.B");
    ASSERT_EQ(engine_binder_open(table_, ENGINE_BINDER_P2P, 1, &kP2p, nullptr, nullptr), CORE_OK);
    EXPECT_EQ(engine_binder_open(table_, ENGINE_BINDER_P2P, 2, &kP2p, nullptr, nullptr), CORE_DONE) << "same peer";
    EXPECT_EQ(engine_binder_open(table_, ENGINE_BINDER_P2P, 2, &other, nullptr, nullptr), CORE_ERR_BUSY);
    // Both repeated opens asked for role 2, so a role of 1 shows that neither of them wrote its
    // arguments into the table.
    EXPECT_EQ(table_->role.load(), 1u) << "a refused open changes nothing";
    EXPECT_EQ(engine_binder_close_all(table_), CORE_OK);
    EXPECT_EQ(engine_binder_close_all(table_), CORE_DONE) << "already closed";
    EXPECT_TRUE(core_name_is_empty(&table_->peer));

    ASSERT_EQ(engine_binder_open(table_, ENGINE_BINDER_P2M, 2, nullptr, nullptr, nullptr), CORE_OK);
    // Moves channel 3 out of idle before the second open. Had that open recreated the channels,
    // channel 3 would be idle again and the state check would fail.
    EngineMediaDesc viewer = desc_of("p2m.bnd.00000003.chnl", "peer.A", "session.A", "bnd.seq.A");
    ASSERT_EQ(engine_binder_begin(table_, &viewer), CORE_OK);
    EXPECT_EQ(engine_binder_open(table_, ENGINE_BINDER_P2M, 2, &viewer, nullptr, nullptr), CORE_DONE);
    EXPECT_EQ(state_of(viewer.channel), ENGINE_CHANNEL_CONNECTING) << "a second p2m open keeps the channels";
    EXPECT_EQ(channel_names().size(), 8u);
}

// Every row starts from a fresh channel p2m.bnd.00000000.chnl brought to
// `from` by the binding A (peer.A, bnd.seq.A; the session arrives with
// set_bound), then applies `op` with `desc`.
TEST_F(BinderTest, ChannelStateMachine)
{
    // ConnectingNoPeer is a channel whose begin carried no peer name. It is apart from Connecting
    // because a later begin may still fill in the peer.
    enum From { Idle, Connecting, ConnectingNoPeer, Bound, Closing };
    enum Op { Begin, SetBound, SetClosing, Release };
    const char *ch = "p2m.bnd.00000000.chnl";
    // The session is left out here and present in `a`, as a begin may come before the session is
    // known. Matching passes over names that one side lacks, so `a` still matches a channel begun
    // with this desc.
    const EngineMediaDesc a_request = desc_of(ch, "peer.A", nullptr, "bnd.seq.A");
    const EngineMediaDesc a = desc_of(ch, "peer.A", "session.A", "bnd.seq.A");
    const EngineMediaDesc b = desc_of(ch, "peer.B", "session.B", "bnd.seq.B");
    const EngineMediaDesc no_peer = desc_of(ch, nullptr, nullptr, "bnd.seq.A");
    // Names the channel and nothing else. With no name to compare it must not count as a match,
    // otherwise any such desc could bind a channel.
    const EngineMediaDesc names_empty = desc_of(ch, nullptr, nullptr, nullptr);
    struct Case {
        const char *purpose;
        From from;
        Op op;
        const EngineMediaDesc *desc;
        CoreResult result;
        uint32_t state;
    };
    // CORE_OK goes with a change and CORE_DONE with a call that finds nothing to do, such as
    // releasing an idle channel or closing with another binding's desc. A begin on a connecting
    // channel gives CORE_EXISTS for the same or an unnamed peer and CORE_ERR_BUSY for another one.
    // A bound or closing channel refuses begin even from its own peer, so it has to be released
    // first. Release works from connecting, bound and closing alike.
    const Case cases[] = {
        {"idle begins", Idle, Begin, &a_request, CORE_OK, ENGINE_CHANNEL_CONNECTING},
        {"connecting without peer takes the peer", ConnectingNoPeer, Begin, &b, CORE_OK, ENGINE_CHANNEL_CONNECTING},
        {"same peer again", Connecting, Begin, &a, CORE_EXISTS, ENGINE_CHANNEL_CONNECTING},
        {"request without peer", Connecting, Begin, &no_peer, CORE_EXISTS, ENGINE_CHANNEL_CONNECTING},
        {"another peer", Connecting, Begin, &b, CORE_ERR_BUSY, ENGINE_CHANNEL_CONNECTING},
        {"bound", Bound, Begin, &a, CORE_ERR_BUSY, ENGINE_CHANNEL_BOUND},
        {"closing", Closing, Begin, &a, CORE_ERR_BUSY, ENGINE_CHANNEL_CLOSING},
        {"connecting binds", Connecting, SetBound, &a, CORE_OK, ENGINE_CHANNEL_BOUND},
        {"no match does not bind", Connecting, SetBound, &b, CORE_ERR, ENGINE_CHANNEL_CONNECTING},
        {"empty names do not bind", Connecting, SetBound, &names_empty, CORE_ERR, ENGINE_CHANNEL_CONNECTING},
        {"already bound", Bound, SetBound, &a, CORE_DONE, ENGINE_CHANNEL_BOUND},
        {"idle cannot bind", Idle, SetBound, &a, CORE_ERR, ENGINE_CHANNEL_IDLE},
        {"closing cannot bind", Closing, SetBound, &a, CORE_ERR, ENGINE_CHANNEL_CLOSING},
        {"connecting closes", Connecting, SetClosing, &a, CORE_OK, ENGINE_CHANNEL_CLOSING},
        {"bound closes", Bound, SetClosing, &a, CORE_OK, ENGINE_CHANNEL_CLOSING},
        {"no match does not close", Bound, SetClosing, &b, CORE_DONE, ENGINE_CHANNEL_BOUND},
        {"idle does not close", Idle, SetClosing, &a, CORE_DONE, ENGINE_CHANNEL_IDLE},
        {"closing stays", Closing, SetClosing, &a, CORE_DONE, ENGINE_CHANNEL_CLOSING},
        {"connecting releases", Connecting, Release, &a, CORE_OK, ENGINE_CHANNEL_IDLE},
        {"bound releases", Bound, Release, &a, CORE_OK, ENGINE_CHANNEL_IDLE},
        {"closing releases", Closing, Release, &a, CORE_OK, ENGINE_CHANNEL_IDLE},
        {"idle has nothing to release", Idle, Release, &a, CORE_DONE, ENGINE_CHANNEL_IDLE},
        {"no match does not release", Closing, Release, &b, CORE_DONE, ENGINE_CHANNEL_CLOSING},
    };
    const CoreName channel = core_name_of(ch);
    for (const Case &c : cases) {
        // Closing and reopening gives each row idle channels with no names left from the row
        // before. In the first round the table is already closed, so the result is ignored.
        engine_binder_close_all(table_);
        ASSERT_EQ(engine_binder_open(table_, ENGINE_BINDER_P2M, 2, nullptr, nullptr, nullptr), CORE_OK);
        if (c.from != Idle) {
            ASSERT_EQ(engine_binder_begin(table_, c.from == ConnectingNoPeer ? &no_peer : &a_request), 0);
        }
        // Closing is reached by way of Bound here; the step straight from connecting to closing
        // has its own row.
        if (c.from == Bound || c.from == Closing) {
            ASSERT_EQ(engine_binder_set_bound(table_, "screen", &a), 0);
        }
        if (c.from == Closing) {
            ASSERT_EQ(engine_binder_set_closing(table_, &a), 0);
        }

        // No row expects this value, so an operation that the switch did not handle would fail the
        // comparison.
        CoreResult result = CORE_FAIL;
        switch (c.op) {
        case Begin: result = engine_binder_begin(table_, c.desc); break;
        case SetBound: result = engine_binder_set_bound(table_, "screen", c.desc); break;
        case SetClosing: result = engine_binder_set_closing(table_, c.desc); break;
        case Release: result = engine_binder_release(table_, c.desc); break;
        }
        EXPECT_EQ(result, c.result) << c.purpose;
        // Checked for refused operations too, since they must leave the state as it was.
        EXPECT_EQ(state_of(channel), c.state) << c.purpose;
    }

    // Missing channels and a closed table.
    const EngineMediaDesc missing = desc_of("p2m.bnd.00000009.chnl", "peer.A", "session.A", "bnd.seq.A");
    // The table is still open from the last row with channels 0 to 7, so index 9 is a valid name
    // that is not in the store.
    EXPECT_EQ(engine_binder_begin(table_, &missing), CORE_ERR);
    EXPECT_EQ(engine_binder_set_bound(table_, nullptr, &missing), CORE_ERR);
    EXPECT_EQ(engine_binder_set_closing(table_, &missing), CORE_ERR);
    EXPECT_EQ(engine_binder_release(table_, &missing), CORE_ERR);
    engine_binder_close_all(table_);
    // A closed table has no channels either, but begin reports CORE_ERR_STATE and not the CORE_ERR
    // of a missing channel, so callers can tell the two apart.
    EXPECT_EQ(engine_binder_begin(table_, &a), CORE_ERR_STATE);
}

// Plants values in a connecting channel, binds it, checks what binding recorded and reset, then
// releases it and checks what is cleared and what stays.
TEST_F(BinderTest, BindingRecordsNamesAndResetClearsThem)
{
    const char *ch = "p2m.bnd.00000001.chnl";
    const CoreName channel = core_name_of(ch);
    ASSERT_EQ(engine_binder_open(table_, ENGINE_BINDER_P2M, 2, nullptr, nullptr, nullptr), CORE_OK);
    // Leaves the session out, so the session read back later can only have come from set_bound.
    const EngineMediaDesc request = desc_of(ch, "peer.A", nullptr, "bnd.seq.A");
    ASSERT_EQ(engine_binder_begin(table_, &request), CORE_OK);
    with_channel(channel, [](EngineBinderChannel *c) {
        // Values that differ from the defaults, so that their reset can be seen: set_bound must
        // clear the encoder request, and release must give up the stream set.
        c->encoderRequest[1] = {1, 500000, 2};
        c->streamSet = engine_stream_set_alloc("screen", &c->desc, 2, 1);
        ASSERT_NE(c->streamSet, nullptr);
    });
    // 300 bytes without a terminator: only 255 characters are kept.
    std::string long_source(300, 's');
    EngineMediaDesc a = desc_of(ch, "peer.A", "session.A", "bnd.seq.A");
    ASSERT_EQ(engine_binder_set_bound(table_, long_source.c_str(), &a), CORE_OK);

    CoreName out;
    // The getters copy the name into `out`, so it stays valid whatever happens to the channel
    // afterwards.
    EXPECT_EQ(engine_binder_get_peer_node(table_, &channel, &out), CORE_OK);
    EXPECT_STREQ(out.text, "peer.A");
    EXPECT_EQ(engine_binder_get_session_id(table_, &channel, &out), CORE_OK);
    EXPECT_STREQ(out.text, "session.A") << "taken from the binding desc";
    EXPECT_EQ(engine_binder_get_bind_seq(table_, &channel, &out), CORE_OK);
    EXPECT_STREQ(out.text, "bnd.seq.A");
    with_channel(channel, [](EngineBinderChannel *c) {
        EXPECT_EQ(strlen(c->sourceName), 255u);
        // Goes over the whole array, which includes entry 1 that was filled in before the bind.
        for (const EngineEncoderRequest &r : c->encoderRequest) {
            EXPECT_EQ(r.set, 0u);
            EXPECT_EQ(r.step, ENGINE_ENCODER_STEP_DEFAULT);
        }
    });

    EXPECT_TRUE(engine_binder_matches(table_, &a));
    ASSERT_EQ(engine_binder_release(table_, &a), CORE_OK);
    with_channel(channel, [](EngineBinderChannel *c) {
        EXPECT_EQ(c->streamSet, nullptr) << "the stored offer goes back to the pool";
        EXPECT_TRUE(core_name_is_empty(&c->desc.peerNode));
        EXPECT_EQ(strlen(c->sourceName), 255u) << "reset keeps the source name";
    });
    // An idle channel still answers CORE_OK with an empty name. CORE_ERR is kept for a channel
    // that does not exist.
    EXPECT_EQ(engine_binder_get_peer_node(table_, &channel, &out), CORE_OK);
    EXPECT_TRUE(core_name_is_empty(&out));
}

// Read-only questions asked of a connecting channel, an unknown one and, at the end, a closing
// one.
TEST_F(BinderTest, LookupsAndMatching)
{
    const CoreName channel = kP2p.channel;
    const CoreName unknown = core_name_of("p2p.bnd.00000005.chnl");
    ASSERT_EQ(engine_binder_open(table_, ENGINE_BINDER_P2P, 1, &kP2p, nullptr, nullptr), CORE_OK);
    // Begin already stores the session given in its desc, so has_session answers true below
    // without a bind.
    ASSERT_EQ(engine_binder_begin(table_, &kP2p), CORE_OK);

    // Filled beforehand, so the check for an empty name proves that the getter cleared it even
    // though the lookup failed.
    CoreName out = core_name_of("stale");
    EXPECT_EQ(engine_binder_get_peer_node(table_, &unknown, &out), CORE_ERR);
    EXPECT_TRUE(core_name_is_empty(&out)) << "zeroed before the lookup";
    EXPECT_EQ(engine_binder_get_session_id(table_, &unknown, &out), CORE_ERR);
    EXPECT_EQ(engine_binder_get_bind_seq(table_, &unknown, &out), CORE_ERR);

    const CoreName session = core_name_of("session.A");
    const CoreName empty{};
    EXPECT_TRUE(engine_binder_has_session(table_, &channel, session.key));
    EXPECT_FALSE(engine_binder_has_session(table_, &channel, core_name_of("session.B").key));
    EXPECT_FALSE(engine_binder_has_session(table_, &unknown, session.key));
    EXPECT_FALSE(engine_binder_has_session(table_, &channel, empty.key)) << "an empty id names no session";

    struct Case {
        const char *purpose;
        EngineMediaDesc desc;
        bool matches;
    };
    const char *ch = "p2p.bnd.00000000.chnl";
    // A name counts only when both sides have it, and then it must be equal; at least one name
    // must have been compared. So the sequence alone is enough for a match, a desc with no names
    // is not, and one differing name is enough to refuse.
    const Case cases[] = {
        {"all three equal", desc_of(ch, "peer.A", "session.A", "bnd.seq.A"), true},
        {"all names empty", desc_of(ch, nullptr, nullptr, nullptr), false},
        {"only the sequence given", desc_of(ch, nullptr, nullptr, "bnd.seq.A"), true},
        {"session differs", desc_of(ch, "peer.A", "session.B", "bnd.seq.A"), false},
        {"peer differs", desc_of(ch, "peer.B", nullptr, nullptr), false},
        {"sequence differs", desc_of(ch, "peer.A", "session.A", "bnd.seq.B"), false},
        {"unknown channel", desc_of("p2p.bnd.00000005.chnl", "peer.A", "session.A", "bnd.seq.A"), false},
    };
    for (const Case &c : cases) EXPECT_EQ(engine_binder_matches(table_, &c.desc), c.matches) << c.purpose;

    // A stored name that is empty is not compared.
    with_channel(channel, [&](EngineBinderChannel *c) {
        // With the stored session gone, session.Z has nothing to differ from and the equal peer
        // decides. The channel-level function is used because the lock is already held here.
        memset(&c->desc.session, 0, sizeof c->desc.session);
        EngineMediaDesc other_session = desc_of(ch, "peer.A", "session.Z", nullptr);
        EXPECT_TRUE(engine_binder_desc_matches(c, &other_session));
    });

    // An unknown channel counts as usable, so a true result does not show that the channel exists.
    // Of the states tried here, closing is the one that makes it false.
    EXPECT_TRUE(engine_binder_is_usable(table_, &unknown));
    EXPECT_TRUE(engine_binder_is_usable(table_, &channel));
    ASSERT_EQ(engine_binder_set_closing(table_, &kP2p), CORE_OK);
    EXPECT_FALSE(engine_binder_is_usable(table_, &channel));
}

struct Visit {
    std::vector<std::string> channels;
    std::vector<std::string> sessions;
    // Zero means the walk is never stopped.
    size_t stop_after = 0;
};

// Callback for engine_binder_foreach_bound; a nonzero return ends the walk. The entry is recorded
// before the check, so with stop_after at 2 exactly two channels are in the lists.
int record_visit(const CoreName *channel, const CoreName *session, void *user)
{
    auto *visit = static_cast<Visit *>(user);
    visit->channels.push_back(channel->text);
    visit->sessions.push_back(session->text);
    return visit->stop_after != 0 && visit->channels.size() >= visit->stop_after ? 1 : 0;
}

TEST_F(BinderTest, ForeachBoundVisitsBoundAndClosingInOrder)
{
    ASSERT_EQ(engine_binder_open(table_, ENGINE_BINDER_P2M, 2, nullptr, nullptr, nullptr), CORE_OK);
    // Channel 1 connecting only, 2 bound, 5 closing, 6 bound.
    const char *sessions[] = {nullptr, "s1", "s2", nullptr, nullptr, "s5", "s6"};
    // The channel number is also the index into `sessions`, so the expected session of channel 5
    // is s5.
    for (uint32_t i : {1u, 2u, 5u, 6u}) {
        CoreName ch = p2m_name(i);
        EngineMediaDesc d = desc_of(ch.text, "peer.A", sessions[i], "bnd.seq.A");
        ASSERT_EQ(engine_binder_begin(table_, &d), CORE_OK);
        // Channel 1 stays connecting although it has a session, which shows that the walk goes by
        // state and not by stored names.
        if (i != 1) {
            ASSERT_EQ(engine_binder_set_bound(table_, nullptr, &d), CORE_OK);
        }
        if (i == 5) {
            ASSERT_EQ(engine_binder_set_closing(table_, &d), CORE_OK);
        }
    }
    Visit all;
    // The closing channel 5 is still visited, since its binding lasts until it is released; the
    // connecting channel 1 is passed over.
    EXPECT_EQ(engine_binder_foreach_bound(table_, record_visit, &all), CORE_OK);
    EXPECT_EQ(all.channels, (std::vector<std::string>{p2m_name(2).text, p2m_name(5).text, p2m_name(6).text}));
    EXPECT_EQ(all.sessions, (std::vector<std::string>{"s2", "s5", "s6"}));

    Visit stopped;
    stopped.stop_after = 2;
    // A stopped walk returns CORE_ERR, so callers that stop on purpose must not take that for a
    // failure.
    EXPECT_EQ(engine_binder_foreach_bound(table_, record_visit, &stopped), CORE_ERR);
    EXPECT_EQ(stopped.channels.size(), 2u);
    EXPECT_EQ(reader_total(), 0) << "a walk left early gives its reference back";
}

// Inserts straight into the channel's two stream stores and checks that the counts follow them.
TEST_F(BinderTest, StreamCounts)
{
    const CoreName channel = kP2p.channel;
    ASSERT_EQ(engine_binder_open(table_, ENGINE_BINDER_P2P, 1, &kP2p, nullptr, nullptr), CORE_OK);
    CoreStore *send = nullptr;
    CoreStore *receive = nullptr;
    // The store pointers are used after the lock is given up. That works because the channel stays
    // in the table for the whole test; closing the table would end their validity.
    with_channel(channel, [&](EngineBinderChannel *c) {
        send = c->sendStreams;
        receive = c->receiveStreams;
    });
    for (const char *stream : {"stream.00000000", "stream.40000000"}) {
        CoreName n = core_name_of(stream);
        ASSERT_EQ(core_store_insert(send, &n, nullptr, nullptr, nullptr, 0), CORE_OK);
    }
    // The same stream name goes into both stores, which shows that the two directions are counted
    // apart.
    CoreName video = core_name_of("stream.40000000");
    ASSERT_EQ(core_store_insert(receive, &video, nullptr, nullptr, nullptr, 0), CORE_OK);
    EXPECT_EQ(engine_binder_send_count(table_, &channel), 2u);
    EXPECT_EQ(engine_binder_receive_count(table_, &channel), 1u);
    ASSERT_EQ(core_store_remove(send, video.key), CORE_OK);
    EXPECT_EQ(engine_binder_send_count(table_, &channel), 1u);
    CoreName unknown = core_name_of("p2p.bnd.00000003.chnl");
    // An unknown channel counts as zero, the same answer as a channel without streams.
    EXPECT_EQ(engine_binder_send_count(table_, &unknown), 0u);
    EXPECT_EQ(engine_binder_receive_count(table_, &unknown), 0u);
}

// Adds bits before and after the bind, lets one period end and checks the report by value and by
// byte offset. A second period then checks what is reset and what is kept.
TEST_F(BinderTest, ChannelStatisticsEveryPeriod)
{
    const CoreName channel = kP2p.channel;
    ASSERT_EQ(engine_binder_open(table_, ENGINE_BINDER_P2P, 1, &kP2p, nullptr, nullptr), CORE_OK);
    ASSERT_EQ(engine_binder_begin(table_, &kP2p), CORE_OK);
    // Counts of a channel that is not bound yet stay for its first report.
    ASSERT_EQ(engine_binder_add_bits(table_, &channel, &kP2p.session, ENGINE_BINDER_SENT_AUDIO, 1000), CORE_OK);
    ASSERT_EQ(engine_binder_set_bound(table_, "screen", &kP2p), CORE_OK);

    const CoreName other = core_name_of("session.B");
    struct Add {
        const CoreName *session;
        uint32_t block;
        uint64_t bits;
        CoreResult result;
    };
    // The first row adds 500 to the 1000 counted before the bind, which makes the 1500 expected
    // below. A null session skips the session check, while a different session gives CORE_DONE and
    // leaves the counter alone. Block 4 is refused as past the valid blocks.
    const Add adds[] = {
        {&kP2p.session, ENGINE_BINDER_SENT_AUDIO, 500, CORE_OK},
        {nullptr, ENGINE_BINDER_RECEIVED_AUDIO, 2000, CORE_OK},
        {&kP2p.session, ENGINE_BINDER_SENT_VIDEO, 3000, CORE_OK},
        {&kP2p.session, ENGINE_BINDER_RECEIVED_VIDEO, 4000, CORE_OK},
        {&other, ENGINE_BINDER_SENT_VIDEO, 7, CORE_DONE},  // another session's bits do not count
        {&kP2p.session, 4, 7, CORE_ERR_INVALID},
    };
    for (const Add &a : adds) EXPECT_EQ(engine_binder_add_bits(table_, &channel, a.session, a.block, a.bits), a.result);
    const CoreName missing = core_name_of("p2p.bnd.00000003.chnl");
    EXPECT_EQ(engine_binder_add_bits(table_, &missing, nullptr, ENGINE_BINDER_SENT_AUDIO, 1), CORE_ERR);
    // The two blocks get different values, so a report that mixed them up would fail the checks at
    // byte offsets 576 and 712.
    ASSERT_EQ(engine_binder_set_security(table_, &channel, ENGINE_BINDER_RECEIVED_VIDEO, 2), CORE_OK);
    ASSERT_EQ(engine_binder_set_security(table_, &channel, ENGINE_BINDER_SENT_AUDIO, 1), CORE_OK);
    const EngineAudioFormat format{48000, 2, 16, 0x4C45, 'S', {}};
    const CoreVideoMode mode{1920, 1080, 60, 1};
    // One format goes into an audio block and one into a video block, to be found again at offsets
    // 604 and 632 of the report.
    with_channel(channel, [&](EngineBinderChannel *c) {
        c->receivedAudio.format2 = format;
        c->sentVideo.mode1 = mode;
    });

    std::vector<Event> reports = run_stats_until(ENGINE_EVT_CHANNEL_INFO, 1);
    ASSERT_GE(reports.size(), 1u);
    // The whole period in one report (sums guard against a report that
    // real time brought in early).
    uint64_t sums[4] = {};
    for (const Event &e : reports) {
        EngineChannelInfo info = record_of<EngineChannelInfo>(e);
        sums[0] += info.sentAudio.bits;
        sums[1] += info.receivedAudio.bits;
        sums[2] += info.sentVideo.bits;
        sums[3] += info.receivedVideo.bits;
    }
    EXPECT_EQ(sums[0], 1500u);
    EXPECT_EQ(sums[1], 2000u);
    EXPECT_EQ(sums[2], 3000u);
    EXPECT_EQ(sums[3], 4000u);

    // The record as the interface reads it, byte offsets included.
    const Event &first = reports.front();
    EngineChannelInfo info = record_of<EngineChannelInfo>(first);
    uint32_t role;
    memcpy(&role, first.data.data(), 4);
    EXPECT_EQ(role, 1u);
    // The role takes the first 4 bytes and the four names follow 136 bytes apart, at 4, 140, 276
    // and 412, each beginning with its 32-byte key. Readers depend on these offsets, so a field
    // added or moved in the record must fail here.
    EXPECT_EQ(memcmp(first.data.data() + 4, kP2p.channel.key, 32), 0);
    EXPECT_EQ(memcmp(first.data.data() + 140, kP2p.peerNode.key, 32), 0);
    EXPECT_EQ(memcmp(first.data.data() + 276, kP2p.session.key, 32), 0);
    EXPECT_EQ(memcmp(first.data.data() + 412, kP2p.bindSequence.key, 32), 0);
    EXPECT_EQ(memcmp(first.data.data() + 604, &format, 12), 0);
    EXPECT_EQ(memcmp(first.data.data() + 632, &mode, 16), 0);
    uint32_t word;
    memcpy(&word, first.data.data() + 576, 4);
    EXPECT_EQ(word, 1u);
    memcpy(&word, first.data.data() + 712, 4);
    EXPECT_EQ(word, 2u);
    EXPECT_EQ(info.elapsedMs, 0u) << "the first report starts the channel's time";

    // The next period starts from zero; the time runs on.
    size_t before = reports.size();
    // Waits for one more report than there were, as the earlier ones are still in the list.
    reports = run_stats_until(ENGINE_EVT_CHANNEL_INFO, before + 1);
    ASSERT_GT(reports.size(), before);
    EngineChannelInfo next = record_of<EngineChannelInfo>(reports.back());
    EXPECT_EQ(next.sentAudio.bits + next.receivedAudio.bits + next.sentVideo.bits + next.receivedVideo.bits, 0u);
    // Elapsed time is counted from the first report and not from the previous one, so it keeps
    // growing while the bit counters start again.
    EXPECT_GE(next.elapsedMs, static_cast<uint64_t>(ENGINE_BINDER_STATS_PERIOD_MS));
    EXPECT_EQ(next.receivedVideo.securityFlags, 2u) << "security words are no counters";
    EXPECT_TRUE(events(ENGINE_EVT_TOTAL_INFO).empty()) << "a p2p table reports no totals";

    // A counter stops at its maximum instead of wrapping to a small number.
    ASSERT_EQ(engine_binder_add_bits(table_, &channel, nullptr, ENGINE_BINDER_SENT_VIDEO, kU64Max - 5), CORE_OK);
    // The counter stands at the maximum minus 5, so adding 10 would wrap round to 4. It must stay
    // at the maximum, and the call still returns CORE_OK.
    ASSERT_EQ(engine_binder_add_bits(table_, &channel, nullptr, ENGINE_BINDER_SENT_VIDEO, 10), CORE_OK);
    with_channel(channel, [](EngineBinderChannel *c) { EXPECT_EQ(c->sentVideo.bits, kU64Max); });
}

// Each report carries the sound counts its source tells for that channel,
// totals rather than a period's; once the source is cleared none are asked
// for.
TEST_F(BinderTest, ReportsCarryTheSoundCountsOfTheirChannel)
{
    ASSERT_EQ(engine_binder_open(table_, ENGINE_BINDER_P2P, 1, &kP2p, nullptr, nullptr), CORE_OK);
    ASSERT_EQ(engine_binder_begin(table_, &kP2p), CORE_OK);
    ASSERT_EQ(engine_binder_set_bound(table_, "screen", &kP2p), CORE_OK);
    // Shared with the statistics task through the callback's user pointer. The call count is
    // atomic because it is raised there and read here.
    struct Source {
        std::atomic<int> calls{0};
        CoreName asked{};
    } source;
    // The lambda captures nothing, so it converts to a plain function pointer and reaches `source`
    // through `user`. `source` is a local, so it must stay alive for as long as it is registered.
    engine_binder_set_sound_source(
        table_,
        [](const CoreName *channel, EngineChannelSoundInfo *sound, void *user) {
            auto *s = static_cast<Source *>(user);
            s->asked = *channel;
            s->calls.fetch_add(1);
            *sound = {1, 2, 3, 4, 5, 6, 7, 8, 9};
        },
        &source);
    std::vector<Event> reports = run_stats_until(ENGINE_EVT_CHANNEL_INFO, 1);
    ASSERT_GE(reports.size(), 1u);
    const EngineChannelInfo info = record_of<EngineChannelInfo>(reports.back());
    EXPECT_TRUE(core_name_same_key(source.asked, kP2p.channel));
    // The callback fills the counters with 1 to 9, all different, so a counter copied into the
    // wrong field shows up.
    EXPECT_EQ(info.sound.captured, 1u);
    EXPECT_EQ(info.sound.played, 5u);
    EXPECT_EQ(info.sound.realigned, 8u);
    EXPECT_EQ(info.sound.tooOldAtStart, 9u);
    uint64_t played = 0;
    // The sound block starts at byte 736. Its fifth 8-byte counter lies 4 * 8 = 32 bytes further
    // on, which is where the value 5 must be.
    memcpy(&played, reports.back().data.data() + 736 + 32, sizeof played);
    EXPECT_EQ(played, 5u) << "the sound block follows the elapsed time";

    engine_binder_set_sound_source(table_, nullptr, nullptr);
    // Read after the source is cleared, so a call during the next period would make the later
    // comparison fail.
    const int calls = source.calls.load();
    const size_t before = reports.size();
    reports = run_stats_until(ENGINE_EVT_CHANNEL_INFO, before + 1);
    ASSERT_GT(reports.size(), before);
    EXPECT_EQ(source.calls.load(), calls);
    // Without a source the sound counters are reported as zero and not as the last known values.
    EXPECT_EQ(record_of<EngineChannelInfo>(reports.back()).sound.played, 0u);
}

// A p2m table adds a total over its channels to the reports. The test checks it first with no
// viewer and then with two.
TEST_F(BinderTest, BroadcastTotalsEveryPeriod)
{
    const EngineAudioFormat audio{44100, 2, 16, 0x4C45, 'S', {}};
    const CoreVideoMode video{768, 432, 30, 1};
    ASSERT_EQ(engine_binder_set_channel_counts(table_, 1, 4), CORE_OK);
    ASSERT_EQ(engine_binder_open(table_, ENGINE_BINDER_P2M, 2, nullptr, &audio, &video), CORE_OK);

    // A total is posted even when no channel is bound, unlike channel reports.
    std::vector<Event> totals = run_stats_until(ENGINE_EVT_TOTAL_INFO, 1);
    ASSERT_GE(totals.size(), 1u);
    EXPECT_TRUE(events(ENGINE_EVT_CHANNEL_INFO).empty()) << "no channel is bound";
    EngineTotalInfo empty = record_of<EngineTotalInfo>(totals.front());
    // With no viewers the count is zero, but the formats given at open are still reported.
    EXPECT_EQ(empty.channelCount, 0u);
    EXPECT_EQ(empty.securityFlags, 1u);
    EXPECT_EQ(memcmp(&empty.broadcastAudio, &audio, sizeof audio), 0);
    EXPECT_EQ(memcmp(&empty.broadcastVideo, &video, sizeof video), 0);
    EXPECT_EQ(empty.elapsedMs, 0u);

    // Two viewers near the top of the counter range: the sum saturates.
    for (uint32_t i : {0u, 3u}) {
        // Channels 0 and 3 are the first and last of the four, so a sum that missed either end
        // would show.
        CoreName ch = p2m_name(i);
        EngineMediaDesc d = desc_of(ch.text, i ? "peer.B" : "peer.A", i ? "session.B" : "session.A", "bnd.seq");
        ASSERT_EQ(engine_binder_begin(table_, &d), CORE_OK);
        ASSERT_EQ(engine_binder_set_bound(table_, nullptr, &d), CORE_OK);
        ASSERT_EQ(engine_binder_add_bits(table_, &ch, &d.session, ENGINE_BINDER_SENT_AUDIO, 100), CORE_OK);
        // Each viewer adds half the maximum plus 10. Twice that is 19 above the maximum and would
        // wrap to 18, though neither channel's own counter overflows. The audio bits, 100 each,
        // give a plain sum of 200.
        ASSERT_EQ(engine_binder_add_bits(table_, &ch, &d.session, ENGINE_BINDER_SENT_VIDEO, kU64Max / 2 + 10),
                  CORE_OK);
    }
    size_t before = totals.size();
    totals = run_stats_until(ENGINE_EVT_TOTAL_INFO, before + 1);
    ASSERT_GT(totals.size(), before);
    EngineTotalInfo sum{};
    // Looks only at totals that came after the empty one was read. Any that still report no
    // channels are passed over, as a period may have ended before the viewers were bound.
    for (size_t i = before; i < totals.size(); ++i) {
        EngineTotalInfo t = record_of<EngineTotalInfo>(totals[i]);
        if (t.channelCount == 0) continue;
        sum = t;
    }
    EXPECT_EQ(sum.channelCount, 2u);
    EXPECT_EQ(sum.sentAudioBits, 200u);
    EXPECT_EQ(sum.sentVideoBits, kU64Max);
    EXPECT_GE(sum.elapsedMs, static_cast<uint64_t>(ENGINE_BINDER_STATS_PERIOD_MS));
    std::vector<Event> infos = events(ENGINE_EVT_CHANNEL_INFO);
    // At least one channel report for each of the two viewers.
    ASSERT_GE(infos.size(), 2u);
    EXPECT_EQ(record_of<EngineChannelInfo>(infos[0]).role, 2u);
}

// Runs the statistics task by hand while no node is set as running, then shows that the period was
// closed all the same and its bits are gone.
TEST_F(BinderTest, PeriodEndsWithoutARunningNode)
{
    const CoreName channel = kP2p.channel;
    ASSERT_EQ(engine_binder_open(table_, ENGINE_BINDER_P2P, 1, &kP2p, nullptr, nullptr), CORE_OK);
    ASSERT_EQ(engine_binder_begin(table_, &kP2p), CORE_OK);
    ASSERT_EQ(engine_binder_set_bound(table_, nullptr, &kP2p), CORE_OK);
    ASSERT_EQ(engine_binder_add_bits(table_, &channel, nullptr, ENGINE_BINDER_SENT_AUDIO, 64), CORE_OK);

    // Kept so that the same node can be put back; TearDown looks up the running node to stop it.
    EngineNode *node = engine_node_running();
    engine_node_set_running(nullptr);
    void *user[2] = {table_, nullptr};
    // Called directly on this thread, with the table in the first user slot. It must return
    // CORE_OK although its report has nowhere to go.
    EXPECT_EQ(engine_binder_stats_task(&table_->executor, table_->statsTask, nullptr, nullptr, user), CORE_OK);
    engine_node_set_running(node);

    // The counters are cleared and the channel's start time is set, just as after a report that
    // was posted.
    with_channel(channel, [](EngineBinderChannel *c) {
        EXPECT_EQ(c->sentAudio.bits, 0u);
        EXPECT_NE(c->since, 0u);
    });
    // Everything posted before this marker has been delivered once it is.
    const uint32_t marker = 0;
    // Nonzero is the sequence number to wait for; zero would mean that the event was not posted.
    uint64_t sequence = engine_post_event(ENGINE_EVT_MESSAGE, &marker, sizeof marker);
    ASSERT_NE(sequence, 0u);
    ASSERT_EQ(core_topic_wait(&event_topic_, sequence), CORE_OK);
    for (const Event &e : events(ENGINE_EVT_CHANNEL_INFO))
        EXPECT_EQ(record_of<EngineChannelInfo>(e).sentAudio.bits, 0u) << "the dropped period is not reported later";
}

// A reader that found a channel keeps it while a close removes it; the
// channel's name is free at once for the next open.
TEST_F(BinderTest, ReaderKeepsRemovedChannel)
{
    ASSERT_EQ(engine_binder_open(table_, ENGINE_BINDER_P2M, 2, nullptr, nullptr, nullptr), CORE_OK);
    const CoreName ch = p2m_name(2);
    EngineMediaDesc d = desc_of(ch.text, "peer.A", "session.A", "bnd.seq.A");
    ASSERT_EQ(engine_binder_begin(table_, &d), CORE_OK);
    // Taken before the close, so this reference belongs to the old channel and stays with it after
    // the name has been given to a new one.
    CoreStoreRef<EngineBinderChannel> held(table_->channels, ch.key);
    ASSERT_NE(held.get(), nullptr);

    // Must succeed at once even though a reader still holds one of the channels.
    ASSERT_EQ(engine_binder_close_all(table_), CORE_OK);
    ASSERT_EQ(engine_binder_open(table_, ENGINE_BINDER_P2M, 2, nullptr, nullptr, nullptr), CORE_OK)
        << "reopening does not wait for the old channels' reclaim";
    EXPECT_EQ(channel_names().size(), 8u);
    EXPECT_EQ(state_of(ch), ENGINE_CHANNEL_IDLE) << "a new channel under the old name";

    core_lock(&table_->lock);
    // The raw pointer is valid while `held` is set. The table's lock is taken for the read
    // although the channel is no longer in the table.
    const EngineBinderChannel *old = held.get();
    // The channel was connecting when the table was closed, so finding it idle means that the
    // close reset it.
    EXPECT_EQ(old->state, ENGINE_CHANNEL_IDLE) << "reset before removal";
    EXPECT_NE(old->sendStreams, nullptr) << "not reclaimed while referenced";
    core_unlock(&table_->lock);
    EXPECT_EQ(engine_binder_begin(table_, &d), CORE_OK) << "begin reaches the new channel";

    CoreStoreStats stats{};
    core_store_stats(table_->channels, &stats);
    // Read while the reference is still held. The wait below asks for eight more, so the test
    // counts on none of the eight old channels being freed by now, the seven without a reader
    // included.
    uint64_t freed_before = stats.items_freed;
    held.reset();
    wait_until([&] {
        // Wakes the store on each poll so that it looks for items to reclaim again now that the
        // reference is gone.
        core_store_wake(table_->channels);
        core_store_stats(table_->channels, &stats);
        return stats.items_freed >= freed_before + 8;
    });
    EXPECT_GE(stats.items_freed, freed_before + 8) << "the old channels go once the reader lets go";
}

// Readers on several threads against a writer that opens, binds, closes and
// removes the channels, and the statistics task running meanwhile.
TEST_F(BinderTest, ConcurrentReadersAgainstRemoval)
{
    constexpr int kCycles = 150;
    constexpr int kReaders = 4;
    std::atomic<bool> done{false};
    // Readers count violations here instead of asserting on their own threads; the total is
    // checked once they have been joined.
    std::atomic<int> bad{0};

    // Each reader starts at a different channel and goes round channels 0 to 3, the ones the
    // writer binds. The other four stay idle.
    auto reader = [&](uint32_t offset) {
        uint32_t i = offset;
        while (!done.load()) {
            CoreName ch = p2m_name(i++ % 4);
            CoreName out;
            CoreResult r = engine_binder_get_peer_node(table_, &ch, &out);
            // A channel is idle (no peer) or bound to peer.A: nothing else.
            if (r == CORE_OK && !core_name_is_empty(&out) && strcmp(out.text, "peer.A") != 0) bad++;
            // CORE_ERR is allowed because the lookup can fall between a close and the next open,
            // when the channel is missing.
            if (r != CORE_OK && r != CORE_ERR) bad++;
            // The results of these calls depend on timing and are not checked; they are here to
            // run against the removal.
            engine_binder_has_session(table_, &ch, core_name_of("session.A").key);
            engine_binder_is_usable(table_, &ch);
            engine_binder_send_count(table_, &ch);
            engine_binder_add_bits(table_, &ch, nullptr, ENGINE_BINDER_SENT_VIDEO, 8);
            Visit visit;
            // Bound and closing channels both carry session.A, so any other text, the empty one
            // included, would mean that the walk saw a channel half set or half reset.
            engine_binder_foreach_bound(table_, record_visit, &visit);
            for (const std::string &s : visit.sessions)
                if (s != "session.A") bad++;
        }
    };
    std::vector<std::thread> readers;
    for (int t = 0; t < kReaders; ++t) readers.emplace_back(reader, static_cast<uint32_t>(t));

    for (int cycle = 0; cycle < kCycles; ++cycle) {
        // EXPECT, not ASSERT: the readers must be joined whatever happens.
        EXPECT_EQ(engine_binder_open(table_, ENGINE_BINDER_P2M, 2, nullptr, nullptr, nullptr), CORE_OK);
        for (uint32_t i = 0; i < 4; ++i) {
            CoreName ch = p2m_name(i);
            EngineMediaDesc d = desc_of(ch.text, "peer.A", "session.A", "bnd.seq.A");
            EXPECT_EQ(engine_binder_begin(table_, &d), CORE_OK);
            EXPECT_EQ(engine_binder_set_bound(table_, "screen", &d), CORE_OK);
            // Channels 1 and 3 go on to closing and 3 is then released, while 0 and 2 stay bound.
            // The close below thus meets bound, closing and idle channels in the same cycle.
            if (i % 2) {
                EXPECT_EQ(engine_binder_set_closing(table_, &d), CORE_OK);
            }
            if (i == 3) {
                EXPECT_EQ(engine_binder_release(table_, &d), CORE_OK);
            }
        }
        // Ends a period in cycles 0, 50 and 100, while channels are still bound, so the statistics
        // task has something to report as the close begins.
        if (cycle % 50 == 0) core_clock_test_advance_ms(ENGINE_BINDER_STATS_PERIOD_MS);
        EXPECT_EQ(engine_binder_close_all(table_), CORE_OK);
    }
    // Must come before the joins, as the readers loop until they see it.
    done.store(true);
    for (std::thread &t : readers) t.join();
    EXPECT_EQ(bad.load(), 0);
    // Checked after the joins, when no reader can still hold a reference for a good reason.
    EXPECT_EQ(reader_total(), 0);
}

}  // namespace
