// Sessions end to end inside one core: two sessions, A and B, are each
// other's peer. Whatever A's transports send arrives as B's datagrams and
// the other way round, through the core's real routing, pipes, control
// messages and stream transports; only the engine is a stand-in.
#include <gtest/gtest.h>

#include <atomic>
#include <cstring>
#include <functional>
#include <memory>
#include <map>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "core/bytes.h"
#include "core/handle.h"
#include "core/queue.h"
#include "core/random.h"
#include "core/store.h"
#include "flowmesh/access.h"
#include "flowmesh/control.h"
#include "core_fixture.h"
#include "flowmesh/datagram.h"
#include "flowmesh/liveness.h"
#include "flowmesh/peer.h"
#include "flowmesh/reliable.h"
#include "flowmesh/service_internal.h"
#include "flowmesh/session_internal.h"
#include "flowmesh/streams.h"

namespace {

const CoreName kA = core_name_of("session.a");
const CoreName kB = core_name_of("session.b");
constexpr uint32_t kAddressA = 0x0200007F;  // 127.0.0.2, network order
constexpr uint32_t kAddressB = 0x0300007F;  // 127.0.0.3
constexpr uint16_t kPort = 0x1127;

std::atomic<uint64_t> g_core_handle{0};
std::atomic<uint32_t> g_drop_every{0};  // 0: no loss; n: every n-th datagram is lost
std::atomic<uint64_t> g_sent{0};
// What the routing took as each side's peer's (the datagram callback's
// answer to the engine).
std::atomic<uint64_t> g_sealed{0};
// With a key set, the wire reads headers: a window probe from A, then the
// acknowledgements B sends after it.
std::atomic<CoreAesKey *> g_header_key{nullptr};
std::atomic<bool> g_probe_from_a{false};
std::atomic<uint64_t> g_acks_from_b_after_probe{0};
// While set, the wire keeps a copy of what A sends, as B is handed it.
std::atomic<bool> g_recording{false};
std::mutex g_recorded_mutex;
std::vector<std::vector<uint8_t>> g_recorded;

void watch_header(bool from_a, const CoreQueueEntry &record)
{
    CoreAesKey *key = g_header_key.load();
    if (key == nullptr || record.length < FLOWMESH_HEADER_SIZE) return;
    uint8_t plain[FLOWMESH_HEADER_SIZE];
    if (core_aes_decrypt(key, plain, static_cast<const uint8_t *>(record.data), FLOWMESH_HEADER_SIZE) != CORE_OK)
        return;
    const uint16_t flags = core_load_be16(plain + FLOWMESH_HDR_FLAGS);
    if (from_a && (flags & FLOWMESH_RELIABLE_PROBE)) g_probe_from_a.store(true);
    if (!from_a && (flags & FLOWMESH_RELIABLE_ACK) && g_probe_from_a.load()) g_acks_from_b_after_probe.fetch_add(1);
}

// The wire between the two sessions.
int loop_send(uint16_t, const CoreQueueEntry *records, uint64_t count, void *)
{
    std::vector<std::vector<uint8_t>> buffers;
    std::vector<CoreQueueEntry> out;
    buffers.reserve(count);
    for (uint64_t i = 0; i < count; ++i) {
        const uint64_t n = g_sent.fetch_add(1) + 1;
        const uint32_t every = g_drop_every.load();
        if (every != 0 && n % every == 0) continue;
        const bool from_a = memcmp(records[i].name.key, kA.key, CORE_NAME_KEY_SIZE) == 0;
        watch_header(from_a, records[i]);
        buffers.emplace_back(FLOWMESH_RECORD_HEAD + records[i].length, 0);
        memcpy(buffers.back().data() + FLOWMESH_RECORD_HEAD, records[i].data, records[i].length);
        CoreQueueEntry e = {};
        e.name = from_a ? kB : kA;
        e.type = from_a ? kAddressA : kAddressB;
        e.flags = kPort;
        e.length = buffers.back().size();
        e.data = buffers.back().data();
        out.push_back(e);
        if (from_a && g_recording.load()) {
            std::lock_guard<std::mutex> guard(g_recorded_mutex);
            g_recorded.push_back(buffers.back());
        }
    }
    if (!out.empty()) g_sealed.fetch_add(flowmesh_core_datagrams(g_core_handle.load(), out.data(), out.size()));
    return 0;
}

struct Engine {
    static std::atomic<int> confirmed, disconnected, dropped;
    // Runs inside the start, where the real engine's adapter instances
    // already meet peers.
    static std::function<void()> during_start;
    // Runs where the core tells the engine to forget a peer.
    static std::function<void(const uint8_t *)> on_drop;
    static void destroy(CoreHandleTable *, void *, uint64_t) {}
    static uint64_t start(FlowmeshCore *, const FlowmeshConfig *)
    {
        if (during_start) during_start();
        return core_handle_create(core_handle_tables[CORE_HANDLES_NETWORK], 16, destroy, nullptr);
    }
    static void stop(FlowmeshCore *, void *) {}
    static CoreResult confirm(uint64_t, const uint8_t *) { return confirmed.fetch_add(1), CORE_OK; }
    static CoreResult disconnect(uint64_t, const CoreUdpAddr *) { return disconnected.fetch_add(1), CORE_OK; }
    static void drop(uint64_t, const uint8_t *identity)
    {
        if (on_drop) on_drop(identity);
        dropped.fetch_add(1);
    }
};
std::atomic<int> Engine::confirmed, Engine::disconnected, Engine::dropped;
std::function<void()> Engine::during_start;
std::function<void(const uint8_t *)> Engine::on_drop;

std::string text_of(const CoreName &n) { return std::string(n.text); }

// Everything the core tells the engine, in delivery order per table.
struct Log {
    struct Event {
        int table;
        std::string session;
        std::string stream;
        uint32_t state;
        uint32_t word;
        std::vector<uint8_t> data;
    };
    std::mutex mutex;
    std::vector<Event> events;
    std::atomic<int> accept{1};
    std::atomic<uint64_t> answer_buffer{0x200000};

    void add(Event e)
    {
        std::lock_guard<std::mutex> guard(mutex);
        events.push_back(std::move(e));
    }
    static Log *of(const uint64_t *user) { return reinterpret_cast<Log *>(static_cast<uintptr_t>(user[0])); }

    static int session(void *record, FlowmeshStreamAnswer *)
    {
        auto *e = static_cast<FlowmeshSessionEvent *>(record);
        // The data is the peer value of the hello, as the engine reads it.
        const uint32_t value = e->info->peer_value;
        const auto *bytes = reinterpret_cast<const uint8_t *>(&value);
        of(e->user)->add({0, text_of(e->session), "", e->info->state, e->info->peer_mode, {bytes, bytes + 4}});
        return 0;
    }
    static int status(void *record, FlowmeshStreamAnswer *)
    {
        auto *e = static_cast<FlowmeshStatusEvent *>(record);
        uint32_t word = 0;
        if (e->code == FLOWMESH_STATUS_STATE) memcpy(&word, e->payload, 4);
        of(e->user)->add({1, "", "", e->code, word, {}});
        return 0;
    }
    static int data(void *record, FlowmeshStreamAnswer *)
    {
        auto *e = static_cast<FlowmeshStreamEvent *>(record);
        const auto *bytes = static_cast<const uint8_t *>(e->data);
        of(e->user)->add({2, text_of(e->session), text_of(e->stream), 0, 0,
                          std::vector<uint8_t>(bytes, bytes + e->length)});
        return 0;
    }
    static int state(void *record, FlowmeshStreamAnswer *)
    {
        auto *e = static_cast<FlowmeshStreamStateEvent *>(record);
        of(e->user)->add({3, text_of(e->session), text_of(e->kind.stream_name), e->state, e->key_kind, {}});
        return 0;
    }
    static int request(void *record, FlowmeshStreamAnswer *answer)
    {
        auto *e = static_cast<FlowmeshStreamRequest *>(record);
        answer->send_buffer = of(e->user)->answer_buffer.load();
        answer->receive_buffer = of(e->user)->answer_buffer.load();
        core_name_format(&answer->owner_name, "owner.%s", e->kind.stream_name.text);
        return of(e->user)->accept.load();
    }

    template <typename Pred>
    size_t count(Pred pred)
    {
        std::lock_guard<std::mutex> guard(mutex);
        size_t n = 0;
        for (const Event &e : events)
            if (pred(e)) n++;
        return n;
    }
    size_t count_state(const CoreName &session, const char *stream, uint32_t state)
    {
        return count([&](const Event &e) {
            return e.table == 3 && e.session == session.text && e.stream == stream && e.state == state;
        });
    }
    size_t count_session(const CoreName &session, uint32_t state)
    {
        return count([&](const Event &e) { return e.table == 0 && e.session == session.text && e.state == state; });
    }
    // The bytes of table-2 events of one stream, concatenated.
    std::vector<uint8_t> received(const CoreName &session, const char *stream)
    {
        std::lock_guard<std::mutex> guard(mutex);
        std::vector<uint8_t> out;
        for (const Event &e : events)
            if (e.table == 2 && e.session == session.text && e.stream == stream)
                out.insert(out.end(), e.data.begin(), e.data.end());
        return out;
    }
    std::vector<std::vector<uint8_t>> messages(const CoreName &session, const char *stream)
    {
        std::lock_guard<std::mutex> guard(mutex);
        std::vector<std::vector<uint8_t>> out;
        for (const Event &e : events)
            if (e.table == 2 && e.session == session.text && e.stream == stream) out.push_back(e.data);
        return out;
    }
};

std::vector<uint8_t> pattern(size_t n, uint32_t seed)
{
    std::vector<uint8_t> v(n);
    for (size_t i = 0; i < n; ++i) v[i] = static_cast<uint8_t>((i * 131u + seed * 7u) ^ (i >> 9));
    return v;
}

class Sessions : public FlowmeshCoreTest {
protected:
    void SetUp() override
    {
        Engine::confirmed = Engine::disconnected = Engine::dropped = 0;
        g_drop_every = 0;
        g_sent = 0;
        g_sealed = 0;
        g_probe_from_a = false;
        g_acks_from_b_after_probe = 0;
        g_recording = false;
        g_recorded.clear();
        FlowmeshCoreTest::SetUp();
        const FlowmeshEngineOps ops = {Engine::start, Engine::stop, Engine::confirm, Engine::disconnect, Engine::drop};
        flowmesh_core_set_engine_ops(&ops);
        flowmesh_sessions_test_set_send(loop_send);
        FlowmeshCore *core = flowmesh_core_acquire();
        ASSERT_NE(core, nullptr);
        g_core_handle = core->handle;
        const FlowmeshEventTableSet *set = core->events;
        const FlowmeshCallbackFn fns[7] = {Log::session, Log::status, Log::data, Log::state, nullptr, nullptr,
                                           Log::request};
        for (uint32_t t = 0; t < 7; ++t) {
            if (fns[t] == nullptr) continue;
            FlowmeshCallbacks cb = {fns[t], {reinterpret_cast<uintptr_t>(&log), 0}};
            ASSERT_NE(flowmesh_register_callbacks(const_cast<FlowmeshEventTableSet *>(set), t, &cb), 0u);
        }
        flowmesh_core_release(core);
        ASSERT_EQ(flowmesh_set_state(FLOWMESH_NETWORK_STARTED), CORE_OK);
        FlowmeshKeyBlob key = {};
        key.kind = 2;
        key.length = 32;
        core_random_key(key.key, 32);
        session_key = key;
    }

    void TearDown() override
    {
        if (getenv("SESSION_TEST_DUMP") != nullptr) {
            std::lock_guard<std::mutex> guard(log.mutex);
            for (const Log::Event &e : log.events)
                fprintf(stderr, "t%d %s %s state %u word %u len %zu\n", e.table, e.session.c_str(), e.stream.c_str(),
                        e.state, e.word, e.data.size());
        }
        FlowmeshCoreTest::TearDown();
        flowmesh_sessions_test_set_send(nullptr);
        CoreAesKey *key = g_header_key.exchange(nullptr);
        core_aes_destroy(&key);
        Engine::during_start = nullptr;
        Engine::on_drop = nullptr;
    }

    // The engine reports the peer of `name` ready: the session is made.
    int report_ready(const CoreName &name, uint32_t key_role, uint32_t address)
    {
        FlowmeshPeerReadyRecord r = {};
        r.peer.identity = name;
        core_name_format(&r.peer.user_id, "user.%s", name.text);
        r.peer.address = address;
        r.peer.port = kPort;
        r.key = session_key;
        const CoreName reporter = core_name_of("instance");
        return flowmesh_core_peer_report(g_core_handle, &reporter, FLOWMESH_PEER_READY, key_role, &r, sizeof(r));
    }

    // The n-th meeting of A and B.
    void pair_up(size_t n = 1)
    {
        ASSERT_EQ(report_ready(kA, 0, kAddressB), 0);
        ASSERT_EQ(report_ready(kB, 1, kAddressA), 0);
        ASSERT_TRUE(wait_until([&] { return log.count_session(kA, 0) == n && log.count_session(kB, 0) == n; }, 60000));
    }

    CoreResult open(const CoreName &session, const char *stream, uint32_t kind)
    {
        FlowmeshStreamParams p = {};
        p.send_buffer = 0x200000;
        p.receive_buffer = 0x200000;
        p.kind.kind = kind;
        core_name_format(&p.kind.stream_name, "%s", stream);
        core_name_format(&p.owner_name, "opener");
        p.frame_rate[0] = 30;
        p.frame_rate[1] = 1;
        p.max_bitrate = 400'000'000;
        if (kind == FLOWMESH_STREAM_RELIABLE) {
            p.min_rto_ms = 20;
            p.max_rto_ms = 2000;
        }
        return flowmesh_session_open_stream(&session, &p);
    }

    bool opened_both(const char *stream, uint32_t ms = 10000)
    {
        return wait_until(
            [&] { return log.count_state(kA, stream, FLOWMESH_STREAM_OPENED) == 1 &&
                         log.count_state(kB, stream, FLOWMESH_STREAM_OPENED) == 1; },
            ms);
    }

    // The key each side encrypts the stream with.
    std::pair<std::vector<uint8_t>, std::vector<uint8_t>> stream_keys(const char *stream)
    {
        std::vector<uint8_t> keys[2];
        FlowmeshCore *core = flowmesh_core_acquire();
        const CoreName names[2] = {kA, kB};
        const CoreName stream_name = core_name_of(stream);
        for (int i = 0; i < 2; ++i) {
            const CoreStoreRef<FlowmeshSession> s = flowmesh_session_find(core, &names[i]);
            if (!s) continue;
            if (const CoreStoreRef<FlowmeshSessionStream> st = flowmesh_session_stream_find(s.get(), &stream_name)) {
                const FlowmeshKeyBlob &k = s->key_role == 1 ? st->peer_key : st->own_key;
                keys[i].assign(k.key, k.key + k.length);
            }
        }
        flowmesh_core_release(core);
        return {keys[0], keys[1]};
    }

    CoreResult send(const CoreName &session, const char *stream, const std::vector<uint8_t> &data, uint32_t flags = 0,
                    uint64_t *taken = nullptr)
    {
        const CoreName stream_name = core_name_of(stream);
        uint64_t length = data.size();
        const CoreResult r = flowmesh_session_send(&session, &stream_name, flags, data.data(), &length);
        if (taken != nullptr) *taken = length;
        return r;
    }

    // Sends all of `data` on a reliable stream, waiting when it is full.
    bool send_all(const CoreName &session, const char *stream, const std::vector<uint8_t> &data)
    {
        const CoreName stream_name = core_name_of(stream);
        size_t at = 0;
        const uint64_t end = core_clock_mono_ms() + 20000;
        while (at < data.size() && core_clock_mono_ms() < end) {
            uint64_t length = data.size() - at;
            if (flowmesh_session_send(&session, &stream_name, 0, data.data() + at, &length) < 0) return false;
            at += length;
            if (length == 0) core_sleep_ms(1);
        }
        return at == data.size();
    }

    // Streams the session holds now, its service stream included.
    uint32_t live_streams(const CoreName &name)
    {
        uint32_t live = 0;
        FlowmeshCore *core = flowmesh_core_acquire();
        if (const CoreStoreRef<FlowmeshSession> s = flowmesh_session_find(core, &name)) {
            core_store_lock(s->streams);
            live = s->streams->live;
            core_store_unlock(s->streams);
        }
        flowmesh_core_release(core);
        return live;
    }

    bool session_exists(const CoreName &name)
    {
        FlowmeshCore *core = flowmesh_core_acquire();
        const bool exists = static_cast<bool>(flowmesh_session_find(core, &name));
        flowmesh_core_release(core);
        return exists;
    }

    Log log;
    FlowmeshKeyBlob session_key;
};

TEST_F(Sessions, HelloBringsBothUpAndForwardedPayloadsArrive)
{
    pair_up();
    EXPECT_GE(Engine::confirmed.load(), 2);
    // One up event each, with the peer's default mode and the peer value
    // every node sends.
    EXPECT_EQ(log.count([](const Log::Event &e) { return e.table == 0 && e.word != 1; }), 0u);
    const uint32_t four = FLOWMESH_PEER_VALUE;
    EXPECT_EQ(log.count([&](const Log::Event &e) {
        return e.table == 0 && e.state == FLOWMESH_SESSION_UP && memcmp(e.data.data(), &four, 4) == 0;
    }),
              2u);

    const std::vector<uint8_t> big = pattern(100 * 1024, 1);
    ASSERT_EQ(send(kA, FLOWMESH_SERVICE_STREAM, {}), CORE_OK);
    ASSERT_EQ(send(kA, FLOWMESH_SERVICE_STREAM, big), CORE_OK);
    ASSERT_TRUE(wait_until([&] { return log.messages(kB, FLOWMESH_SERVICE_STREAM).size() == 2; }, 60000));
    const auto got = log.messages(kB, FLOWMESH_SERVICE_STREAM);
    EXPECT_TRUE(got[0].empty());
    EXPECT_EQ(got[1], big);

    // A second report for a live session is refused and makes nothing.
    EXPECT_EQ(report_ready(kA, 0, kAddressB), -1);
}

TEST_F(Sessions, StreamsOfEveryKindOpenWithOneKeyAndCarryData)
{
    pair_up();
    ASSERT_EQ(open(kA, "t.paced", FLOWMESH_STREAM_PACED), CORE_OK);
    ASSERT_EQ(open(kA, "t.media", FLOWMESH_STREAM_MEDIA), CORE_OK);
    ASSERT_EQ(open(kA, "t.reliable", FLOWMESH_STREAM_RELIABLE), CORE_OK);
    for (const char *stream : {"t.paced", "t.media", "t.reliable"}) {
        ASSERT_TRUE(opened_both(stream)) << stream;
        // The accepted report comes from another thread than the opened one.
        EXPECT_TRUE(wait_until([&] { return log.count_state(kB, stream, FLOWMESH_STREAM_ACCEPTED) == 1; }))
            << stream;
        const auto keys = stream_keys(stream);
        EXPECT_EQ(keys.first.size(), 32u);
        EXPECT_EQ(keys.first, keys.second) << stream;
    }

    const std::vector<uint8_t> message = pattern(3000, 2);
    ASSERT_EQ(send(kA, "t.paced", message), CORE_OK);
    const std::vector<uint8_t> frame = pattern(50'000, 3);
    ASSERT_EQ(send(kA, "t.media", frame, 1), CORE_OK);
    const std::vector<uint8_t> file = pattern(3 << 20, 4);
    ASSERT_TRUE(send_all(kA, "t.reliable", file));
    ASSERT_TRUE(wait_until([&] { return log.received(kB, "t.reliable").size() >= file.size(); }, 20000));
    EXPECT_EQ(log.received(kB, "t.reliable"), file);
    ASSERT_TRUE(wait_until([&] { return !log.messages(kB, "t.paced").empty(); }, 60000));
    EXPECT_EQ(log.messages(kB, "t.paced")[0], message);
    ASSERT_TRUE(wait_until([&] { return !log.messages(kB, "t.media").empty(); }, 60000));
    EXPECT_EQ(log.messages(kB, "t.media")[0], frame);

}

TEST_F(Sessions, BothSidesOpeningOneStreamAgreeOnItsKey)
{
    pair_up();
    std::thread other([&] { EXPECT_EQ(open(kB, "t.both", FLOWMESH_STREAM_RELIABLE), CORE_OK); });
    EXPECT_EQ(open(kA, "t.both", FLOWMESH_STREAM_RELIABLE), CORE_OK);
    other.join();
    ASSERT_TRUE(opened_both("t.both"));
    const auto keys = stream_keys("t.both");
    EXPECT_EQ(keys.first, keys.second);
    const std::vector<uint8_t> data = pattern(200'000, 5);
    ASSERT_TRUE(send_all(kB, "t.both", data));
    ASSERT_TRUE(wait_until([&] { return log.received(kA, "t.both").size() >= data.size(); }, 60000));
    EXPECT_EQ(log.received(kA, "t.both"), data);
}

// A peer that asks for stream after stream: B answers until the session
// holds the most streams it may, then leaves the requests unanswered, so
// none of them opens on either side, and the session with every stream it
// holds goes on. A stream closed makes room for the next request.
TEST_F(Sessions, APeerOpensNoMoreStreamsThanTheSessionHolds)
{
    pair_up();
    log.answer_buffer = 0x8000;
    const uint64_t refused_before = flowmesh_session_streams_refused();
    const auto open_small = [&](const std::string &stream) {
        FlowmeshStreamParams p = {};
        p.send_buffer = 0x8000;
        p.receive_buffer = 0x8000;
        p.kind.kind = FLOWMESH_STREAM_RELIABLE;
        p.min_rto_ms = 20;
        p.max_rto_ms = 2000;
        core_name_format(&p.kind.stream_name, "%s", stream.c_str());
        return flowmesh_session_open_stream(&kA, &p);
    };
    const uint32_t taken = FLOWMESH_SESSION_STREAMS_MAX - 1;  // the service stream is one of them
    const uint32_t extra = 3;
    for (uint32_t i = 0; i < taken + extra; ++i) ASSERT_EQ(open_small("t.cap." + std::to_string(i)), CORE_OK);
    const auto opened_at_a = [&] {
        return log.count([](const Log::Event &e) {
            return e.table == 3 && e.session == kA.text && e.state == FLOWMESH_STREAM_OPENED;
        });
    };
    ASSERT_TRUE(wait_until([&] { return flowmesh_session_streams_refused() == refused_before + extra; }, 60000));
    ASSERT_TRUE(wait_until([&] { return opened_at_a() == taken; }, 60000));
    EXPECT_EQ(live_streams(kB), FLOWMESH_SESSION_STREAMS_MAX);
    for (uint32_t i = taken; i < taken + extra; ++i) {
        const std::string name = "t.cap." + std::to_string(i);
        EXPECT_EQ(log.count_state(kA, name.c_str(), FLOWMESH_STREAM_OPENED), 0u) << name;
        EXPECT_EQ(log.count_state(kB, name.c_str(), FLOWMESH_STREAM_ACCEPTED), 0u) << name;
    }
    EXPECT_EQ(log.count_session(kA, FLOWMESH_SESSION_DOWN) + log.count_session(kB, FLOWMESH_SESSION_DOWN), 0u);
    const std::vector<uint8_t> data = pattern(20'000, 9);
    ASSERT_TRUE(send_all(kA, "t.cap.1", data));
    ASSERT_TRUE(wait_until([&] { return log.received(kB, "t.cap.1").size() >= data.size(); }, 60000));
    EXPECT_EQ(log.received(kB, "t.cap.1"), data);

    // B's own close of a stream it holds makes room for the next request,
    // once the reliable stream's closing time (30 s) has let it go.
    const CoreName first = core_name_of("t.cap.0");
    flowmesh_stream_close(&kB, &first);
    ASSERT_TRUE(wait_until([&] { return live_streams(kB) < FLOWMESH_SESSION_STREAMS_MAX; }, 120000));
    ASSERT_EQ(open_small("t.cap.after"), CORE_OK);
    EXPECT_TRUE(opened_both("t.cap.after", 60000));
    EXPECT_EQ(flowmesh_session_streams_refused(), refused_before + extra);
}

TEST_F(Sessions, EngineOperationsRefuseWhatTheyCannotDo)
{
    pair_up();
    const CoreName unknown = core_name_of("session.unknown");
    EXPECT_EQ(open(kA, FLOWMESH_SERVICE_STREAM, FLOWMESH_STREAM_RELIABLE), CORE_ERR);
    EXPECT_EQ(open(unknown, "t.x", FLOWMESH_STREAM_RELIABLE), CORE_ERR);
    uint64_t taken = 0;
    const std::vector<uint8_t> bytes(10, 1);
    EXPECT_EQ(send(kA, "t.never.opened", bytes, 0, &taken), CORE_DONE);
    EXPECT_EQ(taken, bytes.size());
    EXPECT_EQ(send(unknown, FLOWMESH_SERVICE_STREAM, bytes, 0, &taken), CORE_DONE);
    EXPECT_EQ(flowmesh_session_close_streams(&unknown), CORE_DONE);

    // A close request twice: the second does nothing.
    ASSERT_EQ(open(kA, "t.close", FLOWMESH_STREAM_RELIABLE), CORE_OK);
    ASSERT_TRUE(opened_both("t.close"));
    const CoreName stream = core_name_of("t.close");
    flowmesh_stream_close(&kA, &stream);
    flowmesh_stream_close(&kA, &stream);
    ASSERT_TRUE(wait_until([&] { return log.count_state(kA, "t.close", FLOWMESH_STREAM_CLOSED) == 1 &&
                                        log.count_state(kB, "t.close", FLOWMESH_STREAM_CLOSED) == 1; }, 60000));
    core_sleep_ms(50);
    EXPECT_EQ(log.count_state(kA, "t.close", FLOWMESH_STREAM_CLOSED), 1u);

    // Closing every stream takes the service stream too: the session ends.
    ASSERT_EQ(open(kA, "t.rest", FLOWMESH_STREAM_PACED), CORE_OK);
    ASSERT_TRUE(opened_both("t.rest"));
    EXPECT_EQ(flowmesh_session_close_streams(&kA), CORE_OK);
    ASSERT_TRUE(wait_until([&] { return log.count_state(kA, "t.rest", FLOWMESH_STREAM_CLOSED) == 1 &&
                                        log.count_session(kA, FLOWMESH_SESSION_DOWN) == 1; }, 60000));
}

// The engine's liveness reports: a probe makes A's service stream send a
// window probe, which B acknowledges; a peer given up ends A's session the
// ordinary way (its streams' closed events, the down event, then the
// engine forgets the peer) and leaves B's alone. A report whose address is
// not the session's touches nothing: the peer it names went.
TEST_F(Sessions, LivenessReportsProbeOrEndOnlyTheirOwnSession)
{
    pair_up();
    ASSERT_EQ(open(kA, "t.live", FLOWMESH_STREAM_RELIABLE), CORE_OK);
    ASSERT_TRUE(opened_both("t.live"));
    EXPECT_GT(g_sealed.load(), 0u) << "the routing takes the sessions' own datagrams as their peers'";
    std::vector<uint8_t> junk(FLOWMESH_RECORD_HEAD + 64, 0x5A);
    CoreQueueEntry stranger = {kA, kAddressB, kPort, junk.size(), junk.data()};
    EXPECT_EQ(flowmesh_core_datagrams(g_core_handle.load(), &stranger, 1), 0u);

    g_header_key.store(core_aes_create(session_key.key, static_cast<uint32_t>(session_key.length)));
    FlowmeshPeerRecord record = {};
    record.identity = kA;
    record.address = kAddressB;
    record.port = static_cast<uint16_t>(kPort + 1);
    const CoreName reporter = core_name_of("instance");
    const auto report = [&](uint32_t code, uint32_t value) {
        return flowmesh_core_peer_report(g_core_handle, &reporter, code, value, &record, sizeof(record));
    };
    EXPECT_EQ(report(FLOWMESH_PEER_PROBE, 0), 1) << "another port";
    EXPECT_EQ(report(FLOWMESH_PEER_SILENT, FLOWMESH_SILENCE_LIMIT), 1) << "another port";
    record.port = kPort;
    EXPECT_EQ(report(FLOWMESH_PEER_PROBE, 0), 0);
    ASSERT_TRUE(wait_until([&] { return g_acks_from_b_after_probe.load() >= 1; }, 30000))
        << "probe sent: " << g_probe_from_a.load();
    EXPECT_EQ(log.count_session(kA, FLOWMESH_SESSION_DOWN), 0u);

    EXPECT_EQ(report(FLOWMESH_PEER_SILENT, FLOWMESH_SILENCE_UNANSWERED), 0);
    ASSERT_TRUE(wait_until([&] { return log.count_session(kA, FLOWMESH_SESSION_DOWN) == 1; }, 30000));
    ASSERT_TRUE(wait_until([&] { return Engine::dropped.load() >= 1; }, 30000));
    {
        std::lock_guard<std::mutex> guard(log.mutex);
        size_t closed = log.events.size(), down = log.events.size();
        for (size_t i = 0; i < log.events.size(); ++i) {
            const Log::Event &e = log.events[i];
            if (e.session != kA.text) continue;
            if (e.table == 3 && e.stream == "t.live" && e.state == FLOWMESH_STREAM_CLOSED) closed = std::min(closed, i);
            if (e.table == 0 && e.state == FLOWMESH_SESSION_DOWN) down = std::min(down, i);
        }
        EXPECT_LT(closed, down) << "the stream's closed event comes before the session's down event";
    }
    EXPECT_FALSE(session_exists(kA));
    EXPECT_EQ(report(FLOWMESH_PEER_SILENT, FLOWMESH_SILENCE_LIMIT), 1) << "its session is gone";
    EXPECT_TRUE(session_exists(kB));
    EXPECT_EQ(log.count_session(kB, FLOWMESH_SESSION_DOWN), 0u);
}

// Anyone who saw a session's datagrams can send them again from the peer's
// address after the peer is gone: routed a second time, nothing A sent on
// a stream of any kind, nor on the service stream, is new to B, so none of
// it tells B's engine that A lives.
TEST_F(Sessions, DatagramsSentAgainAreNothingNew)
{
    pair_up();
    struct Case {
        const char *stream;
        uint32_t kind;
    } cases[] = {
        {"t.again.paced", FLOWMESH_STREAM_PACED},
        {"t.again.media", FLOWMESH_STREAM_MEDIA},
        {"t.again.reliable", FLOWMESH_STREAM_RELIABLE},
    };
    g_recording = true;
    ASSERT_EQ(send(kA, FLOWMESH_SERVICE_STREAM, pattern(5000, 9)), CORE_OK);
    for (const Case &c : cases) {
        ASSERT_EQ(open(kA, c.stream, c.kind), CORE_OK) << c.stream;
        ASSERT_TRUE(opened_both(c.stream)) << c.stream;
        // Enough for several datagrams each, a media frame's chunks in
        // more than one batch.
        if (c.kind == FLOWMESH_STREAM_RELIABLE) {
            ASSERT_TRUE(send_all(kA, c.stream, pattern(200'000, 10)));
            ASSERT_TRUE(wait_until([&] { return log.received(kB, c.stream).size() == 200'000; }, 20000));
        } else {
            for (uint32_t i = 0; i < 3; ++i) ASSERT_EQ(send(kA, c.stream, pattern(20'000, 11 + i), 1), CORE_OK);
            ASSERT_TRUE(wait_until([&] { return log.messages(kB, c.stream).size() == 3; }, 60000)) << c.stream;
        }
    }
    ASSERT_TRUE(wait_until([&] { return log.messages(kB, FLOWMESH_SERVICE_STREAM).size() == 1; }, 60000));
    g_recording = false;

    std::vector<std::vector<uint8_t>> recorded;
    {
        std::lock_guard<std::mutex> guard(g_recorded_mutex);
        recorded = g_recorded;
    }
    ASSERT_GT(recorded.size(), 100u);
    uint64_t fresh = 0;
    for (std::vector<uint8_t> &r : recorded) {
        CoreQueueEntry record = {kB, kAddressA, kPort, r.size(), r.data()};
        fresh += flowmesh_core_datagrams(g_core_handle.load(), &record, 1);
    }
    EXPECT_EQ(fresh, 0u) << "of " << recorded.size() << " datagrams sent again";
}

TEST_F(Sessions, UnreadableControlDataEndsTheSession)
{
    pair_up();
    // A forward that arrived whole just before the unreadable bytes, in the
    // same piece of the stream, is the peer's and reaches the services
    // before the session ends.
    CoreChannelConfig cc = {};
    CoreChannel *writer = core_channel_create(&cc);
    ASSERT_NE(writer, nullptr);
    const std::vector<uint8_t> payload = pattern(40, 3);
    FlowmeshControlMessage m = {};
    m.code = FLOWMESH_CTL_FORWARD;
    m.payload = payload.data();
    m.payload_length = static_cast<uint32_t>(payload.size());
    ASSERT_EQ(flowmesh_control_send(writer, &kB, &m), CORE_OK);
    CoreQueueRecord *sent = core_queue_pop(writer->queue);
    ASSERT_NE(sent, nullptr);
    const CoreQueueEntry wire = core_queue_record_entry(sent);
    std::vector<uint8_t> bytes(static_cast<const uint8_t *>(wire.data),
                               static_cast<const uint8_t *>(wire.data) + wire.length);
    core_queue_record_free(writer->queue, &sent);
    core_channel_destroy(&writer);
    // A u16 item of length 3 is no item at all.
    const uint8_t garbage[] = {0x01, 0, 0, 0, 3, 1, 2, 3};
    bytes.insert(bytes.end(), garbage, garbage + sizeof(garbage));

    FlowmeshCore *core = flowmesh_core_acquire();
    CoreIoVec vec = {bytes.size(), bytes.data()};
    core_queue_post(core->pipes[FLOWMESH_PIPE_SERVICE_DATA]->queue, &kB, 0, 0, &vec, 1);
    flowmesh_core_release(core);
    ASSERT_TRUE(wait_until([&] {
        return log.count_session(kB, FLOWMESH_SESSION_DOWN) == 1 && !log.messages(kB, FLOWMESH_SERVICE_STREAM).empty();
    }));
    EXPECT_EQ(log.messages(kB, FLOWMESH_SERVICE_STREAM).back(), payload);
    EXPECT_FALSE(session_exists(kB));
    EXPECT_TRUE(session_exists(kA));
}

TEST_F(Sessions, CloseEndsBothSidesAndDenyEndsAndRefuses)
{
    pair_up();
    // A closes towards B's address: B receives the close message.
    EXPECT_EQ(flowmesh_disconnect_address(kAddressB, kPort), CORE_OK);
    ASSERT_TRUE(wait_until([&] { return !session_exists(kA) && !session_exists(kB); }, 60000));
    ASSERT_TRUE(wait_until(
        [&] { return log.count_session(kA, FLOWMESH_SESSION_DOWN) == 1 && log.count_session(kB, FLOWMESH_SESSION_DOWN) == 1; }));
    EXPECT_GE(Engine::disconnected.load(), 2);  // the call and B's handling of the message
    // The engine forgets each peer right after its session's down event.
    EXPECT_TRUE(wait_until([&] { return Engine::dropped.load() >= 2; }, 60000));

    // The pair meets again; then the peer's node id is denied: both end at
    // once, and a new meeting never comes up.
    pair_up(2);
    FlowmeshCore *core = flowmesh_core_acquire();
    const CoreName node = core->config.node_id;
    flowmesh_core_release(core);
    ASSERT_EQ(flowmesh_block_node(&node), CORE_OK);
    ASSERT_TRUE(wait_until([&] { return !session_exists(kA) && !session_exists(kB); }, 60000));
    ASSERT_EQ(report_ready(kA, 0, kAddressB), 0);
    ASSERT_EQ(report_ready(kB, 1, kAddressA), 0);
    ASSERT_TRUE(wait_until([&] { return !session_exists(kA) && !session_exists(kB); }, 60000));
    EXPECT_EQ(log.count_session(kA, FLOWMESH_SESSION_UP), 2u);
    EXPECT_EQ(log.count_session(kB, FLOWMESH_SESSION_UP), 2u);
}

// Once the engine forgot a peer, the peer can meet this node again at once;
// a down event of the old session that came after the new one's up would
// end the new session for every service. So the down goes out first.
TEST_F(Sessions, ASessionIsDownBeforeTheEngineForgetsItsPeer)
{
    pair_up();
    struct Counts {
        std::atomic<int> drops{0}, down_first{0};
    };
    auto counts = std::make_shared<Counts>();
    Log *events = &log;
    Engine::on_drop = [counts, events](const uint8_t *identity) {
        for (const CoreName *name : {&kA, &kB})
            if (memcmp(identity, name->key, CORE_NAME_KEY_SIZE) == 0 &&
                wait_until([&] { return events->count_session(*name, FLOWMESH_SESSION_DOWN) == 1; }))
                counts->down_first.fetch_add(1);
        counts->drops.fetch_add(1);
    };
    EXPECT_EQ(flowmesh_disconnect_address(kAddressB, kPort), CORE_OK);
    ASSERT_TRUE(wait_until([&] { return counts->drops.load() >= 2; }, 60000));
    EXPECT_EQ(counts->down_first.load(), 2);
}

// A control message as the peer's encoder writes it and a TLV channel reads
// it back, handed to the session.
void deliver_control(FlowmeshCore *core, FlowmeshSession *s, const FlowmeshControlMessage &m)
{
    CoreChannelConfig wc = {};
    CoreChannel *writer = core_channel_create(&wc);
    FlowmeshTlvChannelConfig rc = {};
    rc.record_limit = FLOWMESH_CONTROL_RECORD_MAX;
    FlowmeshTlvChannel *reader = flowmesh_channel_create(&rc);
    ASSERT_TRUE(writer != nullptr && reader != nullptr);
    ASSERT_EQ(flowmesh_control_send(writer, &s->name, &m), CORE_OK);
    CoreQueueRecord *sent = core_queue_pop(writer->queue);
    ASSERT_NE(sent, nullptr);
    const CoreQueueEntry wire = core_queue_record_entry(sent);
    ASSERT_EQ(flowmesh_tlv_reader_feed(reader, &wire), CORE_OK);
    core_queue_record_free(writer->queue, &sent);
    CoreQueueRecord *queued = core_queue_pop(reader->queue);
    ASSERT_NE(queued, nullptr);
    const CoreQueueEntry q = core_queue_record_entry(queued);
    CoreQueueEntry view;
    ASSERT_EQ(flowmesh_tlv_queued_view(&q, &view), CORE_OK);
    FlowmeshTlvRecord record;
    ASSERT_EQ(flowmesh_tlv_record_of(&view, &record), CORE_OK);
    EXPECT_EQ(flowmesh_session_on_message(core, s, &record), CORE_OK);
    core_queue_record_free(reader->queue, &queued);
    flowmesh_channel_destroy(&reader);
    core_channel_destroy(&writer);
}

// The peer's hello can end before this node's own hello is queued: the
// transport report that sends it runs on another thread. The services
// answer the up event with messages at once, and those must not reach the
// peer ahead of this node's hello, which tells the peer the session is up.
// The other way round, the peer is up once this node's hello reached it and
// answers at once: its first messages can arrive before the thread that
// sent that hello has posted the up event. The services drop data of a
// session they do not know, so that data waits for the up event.
TEST_F(Sessions, UpWaitsForThisNodesOwnHelloAndThePeersDataForTheUp)
{
    // A lone session: its service stream never opens, so no hello leaves.
    ASSERT_EQ(report_ready(kA, 0, kAddressB), 0);
    ASSERT_TRUE(wait_until([&] { return session_exists(kA); }));
    FlowmeshCore *core = flowmesh_core_acquire();
    CoreStoreRef<FlowmeshSession> held = flowmesh_session_find(core, &kA);
    FlowmeshSession *s = held.get();
    ASSERT_NE(s, nullptr);
    // Service data is posted under its stream's names, and the session adds
    // that stream on another thread: on a busy machine, after this point.
    const CoreName service = core_name_of(FLOWMESH_SERVICE_STREAM);
    ASSERT_TRUE(wait_until([&] {
        return static_cast<bool>(flowmesh_session_stream_find(s, &service));
    }));
    FlowmeshControlMessage established = {};
    established.code = FLOWMESH_CTL_ESTABLISHED;
    deliver_control(core, s, established);
    EXPECT_FALSE(s->flags.load() & FLOWMESH_SESSION_UP_POSTED);
    const uint8_t early[] = {'e', 'a', 'r', 'l', 'y'};
    FlowmeshControlMessage forward = {};
    forward.code = FLOWMESH_CTL_FORWARD;
    forward.payload = early;
    forward.payload_length = sizeof early;
    deliver_control(core, s, forward);
    EXPECT_EQ(flowmesh_session_hello(core, s), CORE_OK);
    EXPECT_TRUE(s->flags.load() & FLOWMESH_SESSION_UP_POSTED);
    held.reset();
    flowmesh_core_release(core);

    const std::string session = text_of(kA);
    std::vector<int> order;  // 0: the up event, 2: the data
    ASSERT_TRUE(wait_until([&] {
        std::lock_guard<std::mutex> guard(log.mutex);
        order.clear();
        for (const Log::Event &e : log.events)
            if (e.session == session && ((e.table == 0 && e.state == FLOWMESH_SESSION_UP) || e.table == 2))
                order.push_back(e.table);
        return order.size() == 2;
    })) << testing::PrintToString(order);
    EXPECT_EQ(order, (std::vector<int>{0, 2}));
}

TEST_F(Sessions, StopPostsTheStateThenEverySessionDown)
{
    pair_up();
    ASSERT_EQ(flowmesh_set_state(FLOWMESH_NETWORK_STOPPED), CORE_OK);
    ASSERT_TRUE(wait_until([&] { return log.count_session(kA, 1) == 1 && log.count_session(kB, 1) == 1; }));
    std::lock_guard<std::mutex> guard(log.mutex);
    size_t stopped_at = 0, first_down = 0;
    for (size_t i = 0; i < log.events.size(); ++i) {
        const Log::Event &e = log.events[i];
        if (e.table == 1 && e.state == FLOWMESH_STATUS_STATE && e.word == FLOWMESH_NETWORK_STOPPED) stopped_at = i;
        if (e.table == 0 && e.state == FLOWMESH_SESSION_DOWN && first_down == 0) first_down = i;
    }
    EXPECT_GT(stopped_at, 0u);
    EXPECT_LT(stopped_at, first_down);
}

// Both peers are reported ready while the start runs, and the start goes
// on after that (further adapters make their keys) until the core's
// peer-report thread has looked at the reports or a second has passed.
// Reported once only, they must still become sessions that come up.
TEST_F(Sessions, PeersReportedReadyBeforeTheStartReturnsComeUp)
{
    ASSERT_EQ(flowmesh_set_state(FLOWMESH_NETWORK_STOPPED), CORE_OK);
    Engine::during_start = [this] {
        EXPECT_EQ(report_ready(kA, 0, kAddressB), 0);
        EXPECT_EQ(report_ready(kB, 1, kAddressA), 0);
        FlowmeshCore *core = flowmesh_core_acquire();
        wait_until([&] { return core_queue_count(core->pipes[FLOWMESH_PIPE_PEER]->queue) == 0; }, 1000);
        flowmesh_core_release(core);
    };
    ASSERT_EQ(flowmesh_set_state(FLOWMESH_NETWORK_STARTED), CORE_OK);
    EXPECT_TRUE(wait_until([&] { return log.count_session(kA, 0) == 1 && log.count_session(kB, 0) == 1; }, 60000));
}

TEST_F(Sessions, LossyWireStillDeliversTheReliableStreamExactly)
{
    pair_up();
    ASSERT_EQ(open(kA, "t.lossy", FLOWMESH_STREAM_RELIABLE), CORE_OK);
    ASSERT_TRUE(opened_both("t.lossy"));
    g_drop_every = 20;  // 5 % both ways
    const std::vector<uint8_t> data = pattern(2 << 20, 6);
    ASSERT_TRUE(send_all(kA, "t.lossy", data));
    ASSERT_TRUE(wait_until([&] { return log.received(kB, "t.lossy").size() >= data.size(); }, 30000));
    EXPECT_EQ(log.received(kB, "t.lossy"), data);
}

}  // namespace
