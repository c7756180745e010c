// Event tables: tokens, unregistration during and against deliveries,
// posting order and record contents, malformed pipe records, the
// table-6 merge, and the argument checks of the public operations.
#include <gtest/gtest.h>

#include <atomic>
#include <cstdarg>
#include <cstdio>
#include <string>
#include <cstring>
#include <mutex>
#include <thread>
#include <vector>

#include "core/pool.h"
#include "core/queue.h"
#include "flowmesh/interface_internal.h"
#include "core_fixture.h"

namespace {

// The tests start with a core already created by the base fixture; those that need none, or one
// with another configuration, destroy it first.
class EventTables : public FlowmeshCoreTest {
protected:
    // The core is held only while the pointer is read. The returned set belongs to the core, so it
    // must not be used after flowmesh_core_destroy, and it is null when there is no core.
    FlowmeshEventTableSet *events()
    {
        FlowmeshCore *core = flowmesh_core_acquire();
        if (core == nullptr) return nullptr;
        FlowmeshEventTableSet *set = core->events;
        flowmesh_core_release(core);
        return set;
    }
};

// Which sets a direct fan-out reached, by their first user word.
struct Reached {
    // Needs no lock: the direct fan-out has made its calls by the time it returns, and fan_data
    // reads the list right after that.
    std::vector<uint64_t> users;
    static int record(void *record, FlowmeshStreamAnswer *)
    {
        auto *event = static_cast<FlowmeshStreamEvent *>(record);
        // The two user words given at registration come back in the event: the first names the
        // set, the second is the address of the Reached object to write to.
        reinterpret_cast<Reached *>(static_cast<uintptr_t>(event->user[1]))->users.push_back(event->user[0]);
        return 0;
    }
};

std::vector<uint64_t> fan_data(FlowmeshEventTableSet *set, Reached *reached)
{
    // Clearing first makes the result describe this one fan-out. The event is empty because only
    // who was called matters.
    reached->users.clear();
    FlowmeshStreamEvent event = {};
    flowmesh_fan_stream_data(set, &event);
    return reached->users;
}

TEST_F(EventTables, TokensAreTheLowestFreeNumberAndUnregisteringLeavesTheOthers)
{
    Reached reached;
    auto set_of = [&](uint64_t user) {
        return FlowmeshCallbacks{Reached::record, {user, reinterpret_cast<uintptr_t>(&reached)}};
    };
    FlowmeshCallbacks first = set_of(10), second = set_of(20), third = set_of(30);
    const uint64_t t1 = flowmesh_register_data_callbacks(&first);
    const uint64_t t2 = flowmesh_register_data_callbacks(&second);
    // Numbering starts at 1, which leaves 0 free to mean that a registration failed.
    EXPECT_EQ(t1, 1u);
    EXPECT_EQ(t2, 2u);
    EXPECT_EQ(fan_data(events(), &reached), (std::vector<uint64_t>{10, 20}));

    flowmesh_unregister_data_callbacks(t1);
    EXPECT_EQ(fan_data(events(), &reached), (std::vector<uint64_t>{20}));

    // The freed number is handed out again at once; delivery follows token
    // order, not registration order.
    EXPECT_EQ(flowmesh_register_data_callbacks(&third), 1u);
    EXPECT_EQ(fan_data(events(), &reached), (std::vector<uint64_t>{30, 20}));

    // Tokens and tables that name nothing change nothing.
    flowmesh_unregister_data_callbacks(0);
    flowmesh_unregister_data_callbacks(99);
    // Table 7 does not exist. The calls around it cover the other misses: a token nobody holds, a
    // null set, and a token that is valid only in another table.
    flowmesh_unregister_callbacks(events(), 7, 1);
    flowmesh_unregister_callbacks(nullptr, FLOWMESH_EVENTS_STREAM_DATA, 1);
    flowmesh_unregister_state_callbacks(1);  // another table's token 1
    EXPECT_EQ(fan_data(events(), &reached), (std::vector<uint64_t>{30, 20}));

    // A null set of callbacks and an unknown table both give 0, the value that is no token.
    EXPECT_EQ(flowmesh_register_data_callbacks(nullptr), 0u);
    EXPECT_EQ(flowmesh_register_callbacks(events(), 7, &first), 0u);
}

TEST_F(EventTables, AScopedRegistrationEndsWithItsOwnerAndMovesWithIt)
{
    Reached reached;
    FlowmeshCallbacks first = {Reached::record, {10, reinterpret_cast<uintptr_t>(&reached)}};
    FlowmeshCallbacks second = {Reached::record, {20, reinterpret_cast<uintptr_t>(&reached)}};
    FlowmeshRegistration kept;
    EXPECT_FALSE(kept);
    {
        FlowmeshRegistration a = flowmesh_register(FLOWMESH_EVENTS_STREAM_DATA, &first);
        FlowmeshRegistration b = flowmesh_register(FLOWMESH_EVENTS_STREAM_DATA, &second);
        ASSERT_TRUE(a && b);
        EXPECT_EQ(fan_data(events(), &reached), (std::vector<uint64_t>{10, 20}));
        // When the block ends, `a` gives back set 10 and the emptied `b` gives back nothing, so
        // set 20 lives on in `kept`.
        kept = std::move(b);  // b is left empty: its end must not take the registration
    }
    EXPECT_EQ(fan_data(events(), &reached), (std::vector<uint64_t>{20}));
    // A moved-onto registration gives back what it held first.
    kept = flowmesh_register(FLOWMESH_EVENTS_STREAM_DATA, &first);
    // The new registration was made while `kept` still held set 20. The assignment then has to
    // release 20 before taking it over, which leaves only 10.
    EXPECT_EQ(fan_data(events(), &reached), (std::vector<uint64_t>{10}));
    kept.reset();
    // A second reset must do nothing. Freed tokens are handed out again, so releasing the same
    // number twice could remove someone else's registration.
    kept.reset();
    EXPECT_TRUE(fan_data(events(), &reached).empty());

    EXPECT_FALSE(flowmesh_register(FLOWMESH_EVENTS_STREAM_DATA, nullptr));
    EXPECT_FALSE(flowmesh_register(7, &first));
    // `kept` is already empty here, so its destructor has nothing to give back once the core is
    // gone. The callbacks below are valid, so the missing core is the only reason to fail.
    flowmesh_core_destroy();
    EXPECT_FALSE(flowmesh_register(FLOWMESH_EVENTS_SESSION, &first));
}

TEST_F(EventTables, WithoutACoreRegistrationFailsAndStateChangesAreRefused)
{
    flowmesh_core_destroy();
    FlowmeshCallbacks callbacks = {Reached::record, {0, 0}};
    // The callback set is valid, so the 0 comes from the missing core. Unregistering without one
    // must simply do nothing.
    EXPECT_EQ(flowmesh_register_session_callbacks(&callbacks), 0u);
    EXPECT_EQ(flowmesh_register_request_callbacks(&callbacks), 0u);
    flowmesh_unregister_request_callbacks(1);
    // 0 and 2 are not among the values refused as invalid while a core exists, so here the answer
    // is the general CORE_ERR for the missing core.
    EXPECT_EQ(flowmesh_set_state(2), CORE_ERR);
    EXPECT_EQ(flowmesh_set_state(0), CORE_ERR);
}

// A set that unregisters its own token on its first call.
struct SelfRemover {
    FlowmeshEventTableSet *set;
    uint64_t token;
    // Atomic because the call comes from the delivery side while the test thread reads the count.
    std::atomic<int> calls{0};
    static int record(void *record, FlowmeshStreamAnswer *)
    {
        auto *event = static_cast<FlowmeshStatusEvent *>(record);
        auto *self = reinterpret_cast<SelfRemover *>(static_cast<uintptr_t>(event->user[0]));
        // fetch_add returns the count before the call, so only the first call unregisters.
        // Unregistering waits for running calls to end, and it must not wait for the very call it
        // is made from, or this would hang.
        if (self->calls.fetch_add(1) == 0) flowmesh_unregister_callbacks(self->set, FLOWMESH_EVENTS_STATUS, self->token);
        return 0;
    }
};

TEST_F(EventTables, ACallbackMayUnregisterItselfDuringItsCall)
{
    SelfRemover remover;
    remover.set = events();
    FlowmeshCallbacks callbacks = {SelfRemover::record, {reinterpret_cast<uintptr_t>(&remover), 0}};
    // The token is stored before the first event is posted below, so the callback finds it set
    // when it runs.
    remover.token = flowmesh_register_callbacks(events(), FLOWMESH_EVENTS_STATUS, &callbacks);
    ASSERT_NE(remover.token, 0u);
    // The second watcher comes after the remover in token order. It shows that removing an entry
    // in the middle of a delivery does not make the rest of the table miss that event.
    ASSERT_NE(watch_status(&status), 0u);  // registered after it: still reached

    const uint32_t word = 7;
    for (int i = 0; i < 3; ++i) ASSERT_EQ(flowmesh_post_event(events(), FLOWMESH_STATUS_STATE, &word, 4), CORE_OK);
    // Delivery is asynchronous, so the test waits for the later watcher to see three events. By
    // then the remover's place has been passed three times, and a count of 1 proves it was gone
    // after the first.
    ASSERT_TRUE(wait_until([&] { return status.size() == 3; }));
    EXPECT_EQ(remover.calls.load(), 1);
}

// Counts deliveries and any that arrive after unregistration returned.
struct LateWatch {
    // Raised by the test once unregistering has returned. A callback that sees it was still
    // running at a moment when the owner may already have freed its data.
    std::atomic<bool> unregistered{false};
    std::atomic<int> calls{0};
    std::atomic<int> late{0};
    static int record(void *record, FlowmeshStreamAnswer *)
    {
        auto *event = static_cast<FlowmeshStatusEvent *>(record);
        auto *self = reinterpret_cast<LateWatch *>(static_cast<uintptr_t>(event->user[0]));
        self->calls.fetch_add(1);
        std::this_thread::sleep_for(std::chrono::microseconds(200));  // widen the window
        // The flag is read after the pause, not on entry. This also catches a call that began
        // before the unregistration and outlived it, so unregistering has to wait for running
        // calls and not just stop new ones.
        if (self->unregistered.load()) self->late.fetch_add(1);
        return 0;
    }
};

TEST_F(EventTables, NoCallAfterUnregistrationReturnsWhileEventsKeepComing)
{
    FlowmeshEventTableSet *set = events();
    // The result depends on where the delivery stands when the token is removed, so the race is
    // run 20 times. `watch` is on the stack and new in each round, which is just what a late call
    // would damage.
    for (int round = 0; round < 20; ++round) {
        LateWatch watch;
        FlowmeshCallbacks callbacks = {LateWatch::record, {reinterpret_cast<uintptr_t>(&watch), 0}};
        const uint64_t token = flowmesh_register_callbacks(set, FLOWMESH_EVENTS_STATUS, &callbacks);
        ASSERT_NE(token, 0u);
        std::atomic<bool> stop{false};
        std::atomic<uint64_t> posted{0};
        std::thread poster([&] {
            const uint32_t word = 0;
            while (!stop.load()) {
                // The result is ignored: `posted` counts attempts, and it serves to show that the
                // poster kept going.
                flowmesh_post_event(set, FLOWMESH_STATUS_STATE, &word, 4);
                posted.fetch_add(1);
                std::this_thread::sleep_for(std::chrono::microseconds(50));
            }
        });
        // Waits until calls are flowing, so that the unregistration falls among deliveries and not
        // before the first one.
        ASSERT_TRUE(wait_until([&] { return watch.calls.load() > 2; }));
        flowmesh_unregister_callbacks(set, FLOWMESH_EVENTS_STATUS, token);
        // The flag must be set after unregistering has returned. Set before it, calls that are
        // still allowed would be counted as late.
        watch.unregistered.store(true);
        const uint64_t posted_before = posted.load();
        // Twenty more posts give a registration that was wrongly left in place the chance to be
        // called.
        EXPECT_TRUE(wait_until([&] { return posted.load() >= posted_before + 20; }))
            << "events after the unregistration";
        stop.store(true);
        // The poster uses locals of this round by reference, so it has to end before they do.
        poster.join();
        // Drain what the poster left before `watch` goes out of scope.
        ASSERT_TRUE(wait_until([&] { return core_queue_count(set->pipe->queue) == 0; }));
        EXPECT_EQ(watch.late.load(), 0) << "round " << round;
    }
}

// What the posted tables delivered, one line per call, in delivery order.
struct Delivered {
    // Callbacks append while the test thread polls size(), so both take the lock.
    std::mutex mutex;
    std::vector<std::string> lines;

    static Delivered *of(uint64_t user) { return reinterpret_cast<Delivered *>(static_cast<uintptr_t>(user)); }
    // The format string is argument 2 and the values start at 3, because the hidden `this` counts
    // as argument 1. With this the compiler checks the calls below against their formats.
    void add(const char *format, ...) __attribute__((format(printf, 2, 3)))
    {
        char line[256];
        va_list args;
        va_start(args, format);
        // Longer text is cut to fit the 256 bytes and stays terminated. The line is formatted
        // before the lock is taken, which then covers only the append.
        vsnprintf(line, sizeof(line), format, args);
        va_end(args);
        std::lock_guard<std::mutex> guard(mutex);
        lines.emplace_back(line);
    }
    size_t size()
    {
        std::lock_guard<std::mutex> guard(mutex);
        return lines.size();
    }

    static int session(void *record, FlowmeshStreamAnswer *)
    {
        auto *e = static_cast<FlowmeshSessionEvent *>(record);
        // The first user word finds the Delivered object. The second is printed, so the expected
        // text also shows which registration was called.
        of(e->user[0])->add("session %s %s %s state=%u port=%u mode=%u user=%llu", e->session.text, e->peer.text,
                            e->peer_node.text, e->info->state, e->info->peer_port, e->info->peer_mode,
                            static_cast<unsigned long long>(e->user[1]));
        return 0;
    }
    static int status(void *record, FlowmeshStreamAnswer *)
    {
        auto *e = static_cast<FlowmeshStatusEvent *>(record);
        uint32_t word;
        // Reads four bytes without looking at the payload's length. That holds because posting a
        // status refuses a payload shorter than its code's record. The copy also avoids assuming
        // that the payload is aligned.
        memcpy(&word, e->payload, 4);
        of(e->user[0])->add("status %u %u user=%llu", e->code, word, static_cast<unsigned long long>(e->user[1]));
        return 0;
    }
    static int data(void *record, FlowmeshStreamAnswer *)
    {
        auto *e = static_cast<FlowmeshStreamEvent *>(record);
        // The data comes with a length and need not end in a zero byte, so the precision limits
        // what is printed.
        of(e->user[0])->add("data %s %s %s %s %.*s user=%llu", e->session.text, e->instance.text, e->owner.text,
                            e->stream.text, static_cast<int>(e->length), static_cast<const char *>(e->data),
                            static_cast<unsigned long long>(e->user[1]));
        return 0;
    }
    static int state(void *record, FlowmeshStreamAnswer *)
    {
        auto *e = static_cast<FlowmeshStreamStateEvent *>(record);
        of(e->user[0])->add("state %s %s %s %u key=%u kind=%u class=%u %s user=%llu", e->session.text,
                            e->instance.text, e->owner.text, e->state, e->key_kind, e->kind.kind,
                            e->kind.class_word, e->kind.stream_name.text,
                            static_cast<unsigned long long>(e->user[1]));
        return 0;
    }
    static int stats(void *record, FlowmeshStreamAnswer *)
    {
        auto *e = static_cast<FlowmeshStreamStatsEvent *>(record);
        of(e->user[0])->add("stats %s %s %s %s %llu %llu user=%llu", e->session.text, e->instance.text,
                            e->owner.text, e->stream.text, static_cast<unsigned long long>(e->acknowledged),
                            static_cast<unsigned long long>(e->delivered),
                            static_cast<unsigned long long>(e->user[1]));
        return 0;
    }
};

TEST_F(EventTables, PostedEventsArriveInPostingOrderWithTheirFieldsAndUserWords)
{
    FlowmeshEventTableSet *set = events();
    Delivered delivered;
    const uint64_t self = reinterpret_cast<uintptr_t>(&delivered);
    const struct {
        uint32_t table;
        FlowmeshCallbackFn fn;
    } sets[] = {{FLOWMESH_EVENTS_SESSION, Delivered::session},
                {FLOWMESH_EVENTS_STATUS, Delivered::status},
                {FLOWMESH_EVENTS_STREAM_DATA, Delivered::data},
                {FLOWMESH_EVENTS_STREAM_STATE, Delivered::state},
                {FLOWMESH_EVENTS_STREAM_STATS, Delivered::stats}};
    for (const auto &s : sets) {
        // 100 plus the table number differs for each table, so an event delivered through the
        // wrong table would show in the `user=` value.
        FlowmeshCallbacks callbacks = {s.fn, {self, 100 + s.table}};
        ASSERT_NE(flowmesh_register_callbacks(set, s.table, &callbacks), 0u);
    }

    const CoreName session = core_name_of("ssn"), peer = core_name_of("peer"), node = core_name_of("node"),
                   instance = core_name_of("inst"), owner = core_name_of("owner"),
                   stream = core_name_of("p2p.svc.strm");
    FlowmeshSessionInfo info = {};
    info.state = FLOWMESH_SESSION_DOWN;
    info.peer_port = 4242;
    info.peer_mode = 2;
    FlowmeshKindBlock kind = {FLOWMESH_STREAM_RELIABLE, 0x10, core_name_of("p2p.bnd.strm")};
    const uint32_t started = 2;

    ASSERT_EQ(flowmesh_post_session_event(set, &session, &peer, &node, &info), CORE_OK);
    ASSERT_EQ(flowmesh_post_event(set, FLOWMESH_STATUS_STATE, &started, sizeof(started)), CORE_OK);
    // The key kind is posted as 6 and expected as 2, since 6 & 3 = 2. The class 0x10 is printed in
    // decimal as 16.
    ASSERT_EQ(flowmesh_post_stream_state(set, &session, &instance, &owner, &kind, 6, FLOWMESH_STREAM_OPENED), CORE_OK);
    ASSERT_EQ(flowmesh_post_stream_stats(set, &session, &instance, &owner, &stream, 10, 20), CORE_OK);
    ASSERT_EQ(flowmesh_post_service_data(set, &session, &instance, &owner, &stream, "hello", 5), CORE_OK);
    // Once five lines are there nothing more is due, so `lines` is read below without the lock.
    ASSERT_TRUE(wait_until([&] { return delivered.size() == 5; }));
    // The five events go to five different tables, yet their order is that of the posts: they
    // share one pipe, and the tables do not overtake each other.
    EXPECT_EQ(delivered.lines, (std::vector<std::string>{
                                   "session ssn peer node state=1 port=4242 mode=2 user=100",
                                   "status 4 2 user=101",
                                   // the key kind is masked with 3
                                   "state ssn inst owner 1 key=2 kind=3 class=16 p2p.bnd.strm user=103",
                                   "stats ssn inst owner p2p.svc.strm 10 20 user=105",
                                   "data ssn inst owner p2p.svc.strm hello user=102",
                               }));
}

TEST_F(EventTables, AStatusPayloadShorterThanItsCodesRecordIsRefused)
{
    FlowmeshEventTableSet *set = events();
    const CoreNetAdapter adapter = {};
    const uint32_t word = 0;
    // The rows try a length one byte short of the record beside the full length. A null payload is
    // refused when the code needs a record, while code 77 may come without one.
    const struct {
        uint32_t code;
        const void *payload;
        uint64_t length;
        CoreResult result;
    } cases[] = {
        {FLOWMESH_STATUS_NETWORK_CHANGED, &word, 3, CORE_ERR_INVALID},
        {FLOWMESH_STATUS_NETWORK_CHANGED, &word, 4, CORE_OK},
        {FLOWMESH_STATUS_ADAPTER_ADDED, &adapter, sizeof(adapter) - 1, CORE_ERR_INVALID},
        {FLOWMESH_STATUS_ADAPTER_LOST, &adapter, sizeof(adapter), CORE_OK},
        {FLOWMESH_STATUS_STATE, nullptr, 4, CORE_ERR_INVALID},
        {FLOWMESH_STATUS_STATE, &word, 4, CORE_OK},
        {77, nullptr, 0, CORE_OK},  // codes of its own: the engine knows their size
    };
    for (const auto &c : cases)
        EXPECT_EQ(flowmesh_post_event(set, c.code, c.payload, c.length), c.result) << "code " << c.code;
    // A missing set gives CORE_ERR, unlike a bad payload, which gives CORE_ERR_INVALID.
    EXPECT_EQ(flowmesh_post_event(nullptr, FLOWMESH_STATUS_STATE, &word, 4), CORE_ERR);
}

TEST_F(EventTables, MalformedRecordsOnTheEventPipeAreDroppedAndLaterEventsStillArrive)
{
    FlowmeshEventTableSet *set = events();
    ASSERT_NE(watch_status(&status), 0u);
    uint8_t bytes[64] = {};
    const uint64_t claim_more = 1000;  // a status header whose length exceeds the message
    // Offset 8 is the length field of a status header. In the 40-byte status row the header is
    // complete, but it announces 1000 bytes that the message does not hold.
    memcpy(bytes + 8, &claim_more, sizeof(claim_more));
    const struct {
        uint32_t type;
        uint64_t length;
    } cases[] = {
        {FLOWMESH_POST_SESSION, 10},       // shorter than a session record
        {FLOWMESH_POST_SERVICE_DATA, 16},  // shorter than its header
        {FLOWMESH_POST_STATUS, 8},         // shorter than its header
        {FLOWMESH_POST_STATUS, 40},        // header claims 1000 bytes
        {FLOWMESH_POST_STREAM_STATE, 64},
        {FLOWMESH_POST_STREAM_STATS, 0},
        {99, 64},  // unknown kind
    };
    for (const auto &c : cases) {
        CoreIoVec vec = {c.length, bytes};
        // Posts straight to the queue, past the checks of flowmesh_post_event, so the receiving
        // side has to find the fault by itself.
        ASSERT_EQ(core_queue_post(set->pipe->queue, nullptr, c.type, 0, &vec, 1), 0);
    }
    const uint32_t word = 5;
    ASSERT_EQ(flowmesh_post_event(set, FLOWMESH_STATUS_STATE, &word, 4), CORE_OK);
    // The good event is queued behind the bad ones. Its arrival shows that the reader got past
    // them, and a size of exactly 1 with the word 5 shows that no malformed status was delivered.
    ASSERT_TRUE(wait_until([&] { return status.size() == 1; }));
    EXPECT_EQ(status.copy()[0].word, 5u);
}

// One table-6 subscriber's behaviour.
struct Answerer {
    // Positive accepts, 0 declines, and -1 stands for a session the subscriber does not know. Only
    // positive answers may reach the merged result.
    int result;
    uint64_t send_buffer;
    uint64_t receive_buffer;
    uint32_t flags;
    uint32_t kind_bits;
    uint64_t rate;
    const char *owner;

    static int answer(void *record, FlowmeshStreamAnswer *answer)
    {
        auto *request = static_cast<FlowmeshStreamRequest *>(record);
        auto *self = reinterpret_cast<const Answerer *>(static_cast<uintptr_t>(request->user[0]));
        // Every subscriber starts from the presets, whatever the one before
        // it wrote.
        EXPECT_EQ(answer->send_buffer, FLOWMESH_ANSWER_BUFFER);
        EXPECT_EQ(answer->rate, 0u);
        EXPECT_TRUE(core_name_is_empty(&answer->owner_name));
        EXPECT_EQ(core_name_cmp_str(request->session.key, "ssn"), 0);
        answer->send_buffer = self->send_buffer;
        answer->receive_buffer = self->receive_buffer;
        answer->flags = self->flags;
        answer->kind_bits = self->kind_bits;
        answer->rate = self->rate;
        // Written by decliners too, so the zero expected when nobody accepts proves that the whole
        // answer was dropped.
        answer->word = 0xABC;
        core_name_format(&answer->owner_name, "%s", self->owner);
        return self->result;
    }
};

TEST_F(EventTables, StreamRequestMergeTakesOnlyPositiveAnswers)
{
    const Answerer accept_a = {1, 0x10000, 0x9000, 0x1, 0x100, 5, "first"};
    const Answerer accept_b = {1, 0x4000, 0x4000, 0x4, 0x0, 7, "second"};
    // The refusing subscribers fill in values of their own, such as the bits 0x80 and 0x40, so a
    // merge that took them would show in the result.
    const Answerer decline = {0, 0x1, 0x1, 0x80, 0x80, 9, "decline"};
    const Answerer unknown_session = {-1, 0x1, 0x1, 0x40, 0x40, 11, "unknown"};
    const Answerer tiny = {1, 100, 0x4000000, 0, 0, 0, ""};
    // With both acceptors, flags and kind are combined: 0x2 | 0x1 | 0x4 = 0x7 and 3 | 0x100 =
    // 0x103. Sizes and rate come from the last acceptor, the owner from the first one that names
    // any. In the clamp row 100 rises to 2048 and 0x4000000 drops to 0x2000000.
    const struct {
        const char *purpose;
        std::vector<const Answerer *> subscribers;
        uint32_t accepted;
        uint64_t send_buffer, receive_buffer;
        uint32_t flags, kind;
        uint64_t rate;
        const char *owner;
    } cases[] = {
        {"nobody subscribed", {}, 0, 0x8000, 0x8000, 0x2, 3, 0, ""},
        {"nobody accepted", {&decline}, 0, 0x8000, 0x8000, 0x2, 3, 0, ""},
        {"one acceptor", {&accept_a}, 1, 0x10000, 0x9000, 0x3, 0x103, 5, "first"},
        {"later acceptor's sizes, both flags, first owner", {&accept_a, &accept_b}, 2, 0x4000, 0x4000, 0x7, 0x103, 7,
         "first"},
        {"a -1 answer does not overwrite an acceptor", {&accept_a, &unknown_session}, 1, 0x10000, 0x9000, 0x3, 0x103,
         5, "first"},
        {"an empty owner leaves room for a later one", {&tiny, &accept_b}, 2, 0x4000, 0x4000, 0x6, 3, 7, "second"},
        {"buffers clamped to 2048..32 MiB", {&tiny}, 1, 2048, 0x2000000, 0x2, 3, 0, ""},
    };
    FlowmeshEventTableSet *set = events();
    for (const auto &c : cases) {
        std::vector<uint64_t> tokens;
        for (const Answerer *a : c.subscribers) {
            FlowmeshCallbacks callbacks = {Answerer::answer, {reinterpret_cast<uintptr_t>(a), 0}};
            // Tokens are given out lowest first and calls follow token order, so subscribers
            // answer in the order of the row, which the first-owner and last-size rules depend on.
            tokens.push_back(flowmesh_register_request_callbacks(&callbacks));
        }
        FlowmeshStreamRequest request = {};
        request.session = core_name_of("ssn");
        FlowmeshStreamParams params = {};
        params.send_buffer = 1;  // not carried: the result starts from the presets
        // A request's own rate is not kept either: 99 goes in, and the rows without an acceptor
        // expect 0.
        params.rate = 99;
        params.flags = 0x2;
        params.kind = {FLOWMESH_STREAM_RELIABLE, 0x10, core_name_of("p2p.bnd.strm")};
        // Without subscribers the value is 0x55, so the check below can tell an untouched field
        // from one that was cleared.
        params.id_value = c.subscribers.empty() ? 0x55 : 0;
        const uint64_t id_value = params.id_value;

        // The return value counts acceptors, not the subscribers that were asked.
        EXPECT_EQ(flowmesh_fan_stream_request(set, &request, &params), c.accepted) << c.purpose;
        EXPECT_EQ(params.send_buffer, c.send_buffer) << c.purpose;
        EXPECT_EQ(params.receive_buffer, c.receive_buffer) << c.purpose;
        EXPECT_EQ(params.flags, c.flags) << c.purpose;
        EXPECT_EQ(params.kind.kind, c.kind) << c.purpose;
        // Subscribers add bits to the kind, while the class word of the request passes through
        // unchanged.
        EXPECT_EQ(params.kind.class_word, 0x10u) << c.purpose;
        EXPECT_EQ(params.rate, c.rate) << c.purpose;
        EXPECT_EQ(params.word, c.accepted ? 0xABCu : 0u) << c.purpose;
        if (c.accepted == 0) {
            EXPECT_EQ(params.id_value, id_value) << c.purpose;
        }
        EXPECT_EQ(core_name_cmp_str(params.owner_name.key, c.owner), 0) << c.purpose;
        // Subscribers left registered would answer the next row's request as well, and they would
        // take the low tokens.
        for (uint64_t token : tokens) flowmesh_unregister_request_callbacks(token);
    }
}

TEST_F(EventTables, StateChangeArgumentsAndPoolSizesAreChecked)
{
    // 1 is a known state that cannot be asked for, while 3 and -1 lie outside the range. The two
    // errors keep these cases apart.
    EXPECT_EQ(flowmesh_set_state(1), CORE_ERR_UNSUPPORTED);
    EXPECT_EQ(flowmesh_set_state(3), CORE_ERR_INVALID);
    EXPECT_EQ(flowmesh_set_state(-1), CORE_ERR_INVALID);

    FlowmeshConfig config = test_config();
    // The fixture's core still exists, so a valid configuration is refused. The same configuration
    // is used again below, once that core is destroyed.
    EXPECT_EQ(flowmesh_core_create(&config), CORE_ERR) << "a second core";
    flowmesh_core_destroy();

    // 0 means no pool and is allowed. Any other size here has to reach 2048, so 2047 and 1 are
    // refused. Either pool can be left out without the other.
    const struct {
        uint64_t reliable, reliable_queue;
        CoreResult result;
    } cases[] = {
        {2047, 0, CORE_ERR_INVALID}, {0, 1, CORE_ERR_INVALID}, {0, 0, CORE_OK},
        {2048, 0, CORE_OK},          {0, 2048, CORE_OK},       {2048, 4096, CORE_OK},
    };
    for (const auto &c : cases) {
        config.reliable_pool_size = c.reliable;
        config.reliable_queue_pool_size = c.reliable_queue;
        EXPECT_EQ(flowmesh_core_create(&config), c.result) << c.reliable << " " << c.reliable_queue;
        CoreName reliable, reliable_queue;
        core_name_format(&reliable, "%s", FLOWMESH_RELIABLE_POOL);
        core_name_format(&reliable_queue, "%s", FLOWMESH_RELIABLE_QUEUE_POOL);
        // A pool must exist exactly when the core was created and its size is not 0. In the
        // refused rows this also shows that a failed creation leaves no pool behind.
        EXPECT_EQ(core_pool_exists(&reliable), c.result == CORE_OK && c.reliable != 0);
        EXPECT_EQ(core_pool_exists(&reliable_queue), c.result == CORE_OK && c.reliable_queue != 0);
        // Runs after refused creations too, so destroying must cope with there being no core. It
        // also removes the pools before the next row looks for them.
        flowmesh_core_destroy();
    }
}

}  // namespace
