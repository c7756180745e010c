// Bus threads and pipeline events: the message-to-event table, real
// delivery through the default main context, posts only while an engine
// node runs, and 200 start/stop cycles (some stopped at once) that leave no
// thread behind.
#include "ravelkit/bus.h"

#include <dirent.h>
#include <gst/gst.h>
#include <gst/video/videooverlay.h>
#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <mutex>
#include <thread>
#include <functional>
#include <string>
#include <vector>

#include "core/clock.h"
#include "core/notify.h"
#include "core/system.h"
#include "gst_support.h"
#include "ravelkit/init.h"
#include "thread_count.h"
#include "wait.h"

namespace
{

// The starting values are ones the cases do not expect, so a field the callback left alone is told
// from one it set: the context request's payload of 0, for example, differs from 0xFFFFFFFF.
struct Seen {
    int calls = 0;
    int32_t code = -1;
    std::string text;
    std::string source;
    uint32_t u32 = 0xFFFFFFFF;
    int32_t i32 = -1;
    RavkBusStateChange states = {};
    RavkQosInfo qos = {};
    bool has_payload = false;
};

// Copies what it needs into the Seen behind user[0] and keeps no pointer into the message. The
// code decides the payload's type, so a payload is read only under the codes listed in the switch.
int record_message(RavkBusThread *, const RavkBusMessage *message, void **user)
{
    Seen *seen = static_cast<Seen *>(user[0]);
    seen->calls++;
    seen->code = message->code;
    // A std::string cannot be built from a null pointer, so a missing text is stored as a mark
    // that a case can expect.
    seen->text = message->text ? message->text : "<none>";
    seen->source = message->source_name;
    seen->has_payload = message->payload != nullptr;
    switch (message->code) {
    case RAVK_BUS_TAG:
    case RAVK_BUS_NEED_CONTEXT: seen->u32 = *static_cast<const uint32_t *>(message->payload); break;
    case RAVK_BUS_BUFFERING: seen->i32 = *static_cast<const int32_t *>(message->payload); break;
    case RAVK_BUS_STATE_CHANGED: seen->states = *static_cast<const RavkBusStateChange *>(message->payload); break;
    case RAVK_BUS_QOS: seen->qos = *static_cast<const RavkQosInfo *>(message->payload); break;
    default: break;
    }
    return 0;
}

class BusTest : public ::testing::Test
{
protected:
    // Runs once for each suite, and again for the suite derived from this one.
    static void SetUpTestSuite() { ASSERT_TRUE(ravk_test_gst_setup()); }
};

// The message takes over the tag list, so the caller has only the message to release. Without an
// orientation the list holds just a title, which makes a tag message that says nothing about
// rotation.
GstMessage *tag_message(GstObject *source, const char *orientation)
{
    GstTagList *tags = orientation ? gst_tag_list_new(GST_TAG_IMAGE_ORIENTATION, orientation, nullptr)
                                   : gst_tag_list_new(GST_TAG_TITLE, "t", nullptr);
    return gst_message_new_tag(source, tags);
}

TEST_F(BusTest, MessagesTranslateToBusEvents)
{
    GstElement *source = gst_element_factory_make("fakesrc", "src");
    ASSERT_NE(source, nullptr);
    GstObject *src = GST_OBJECT(source);
    GstBus *bus = gst_bus_new();
    Seen seen;
    // The record is filled by hand and no thread is started, so the handler runs on the test's own
    // thread and its result can be checked right after the call.
    RavkBusThread *record = new RavkBusThread();
    record->bus = bus;
    record->callback = record_message;
    record->user[0] = &seen;

    // GStreamer copies the error into each message, so this one serves four cases and is freed
    // once after the loop.
    GError *boom = g_error_new_literal(GST_CORE_ERROR, GST_CORE_ERROR_FAILED, "boom");
    // The four numbers are running time, stream time, timestamp and duration, all different so
    // that a mix-up shows: the check expects 1 and 4. The values set next are jitter, proportion
    // and quality.
    GstMessage *qos = gst_message_new_qos(src, TRUE, 1, 2, 3, 4);
    gst_message_set_qos_values(qos, -5000, 0.5, 7);
    gst_message_set_qos_stats(qos, GST_FORMAT_BUFFERS, 10, 2);
    GstClock *clock = gst_system_clock_obtain();

    struct Case {
        const char *purpose;
        GstMessage *message;
        int calls;  // 0: not handed on
        int32_t code;
        const char *text;  // nullptr: not checked
        std::function<void(const Seen &)> check;
    };
    // An orientation tag is reported as a tag even when it is mirrored, with no orientation as its
    // payload; a tag list without one falls under "other". Element messages other than the window
    // handle request, and stream status, are not handed on at all.
    const Case cases[] = {
        {"error with debug text", gst_message_new_error(src, boom, "dbg"), 1, RAVK_BUS_ERROR,
         "failed received from element 'src': boom, debugging information: dbg", nullptr},
        {"error without debug text", gst_message_new_error(src, boom, nullptr), 1, RAVK_BUS_ERROR,
         "failed received from element 'src': boom, debugging information: none", nullptr},
        {"warning", gst_message_new_warning(src, boom, "w"), 1, RAVK_BUS_WARNING,
         "warning received from element 'src': boom, debugging information: w", nullptr},
        {"info", gst_message_new_info(src, boom, "i"), 1, RAVK_BUS_INFO,
         "info received from element 'src': boom, debugging information: i", nullptr},
        {"end of stream", gst_message_new_eos(src), 1, RAVK_BUS_EOS, "message 'eos' from 'src'", nullptr},
        {"quality of service", qos, 1, RAVK_BUS_QOS, "<none>",
         [](const Seen &s) {
             EXPECT_EQ(s.qos.live, 1u);
             EXPECT_EQ(s.qos.running_time, 1);
             EXPECT_EQ(s.qos.duration, 4);
             EXPECT_EQ(s.qos.jitter, -5000);
             EXPECT_EQ(s.qos.quality, 7);
             EXPECT_EQ(s.qos.format, static_cast<uint32_t>(GST_FORMAT_BUFFERS));
             EXPECT_EQ(s.qos.processed, 10u);
             EXPECT_EQ(s.qos.dropped, 2u);
         }},
        {"state change", gst_message_new_state_changed(src, GST_STATE_READY, GST_STATE_PAUSED, GST_STATE_VOID_PENDING),
         1, RAVK_BUS_STATE_CHANGED, "state changed element 'src' from 'READY' to 'PAUSED'",
         [](const Seen &s) {
             // GStreamer numbers READY as 2 and PAUSED as 3.
             EXPECT_EQ(s.states.old_state, 2u);
             EXPECT_EQ(s.states.new_state, 3u);
         }},
        {"orientation tag", tag_message(src, "rotate-90"), 1, RAVK_BUS_TAG, "TAG rotation 'rotate-90'",
         [](const Seen &s) { EXPECT_EQ(s.u32, RAVK_ORIENT_90); }},
        {"mirrored orientation is no orientation", tag_message(src, "flip-rotate-90"), 1, RAVK_BUS_TAG, nullptr,
         [](const Seen &s) { EXPECT_EQ(s.u32, RAVK_ORIENT_NONE); }},
        {"tag without orientation", tag_message(src, nullptr), 1, RAVK_BUS_OTHER, "message 'tag' from 'src'", nullptr},
        {"buffering", gst_message_new_buffering(src, 42), 1, RAVK_BUS_BUFFERING, nullptr,
         [](const Seen &s) { EXPECT_EQ(s.i32, 42); }},
        {"clock lost", gst_message_new_clock_lost(src, clock), 1, RAVK_BUS_CLOCK_LOST, nullptr, nullptr},
        {"latency", gst_message_new_latency(src), 1, RAVK_BUS_LATENCY, nullptr, nullptr},
        {"need context", gst_message_new_need_context(src, "gst.gl.GLDisplay"), 1, RAVK_BUS_NEED_CONTEXT, nullptr,
         [](const Seen &s) { EXPECT_EQ(s.u32, 0u); }},
        {"window handle request", gst_message_new_element(src, gst_structure_new_empty("prepare-window-handle")), 1,
         RAVK_BUS_WINDOW_HANDLE, nullptr, nullptr},
        {"reset time is other", gst_message_new_reset_time(src, 5), 1, RAVK_BUS_OTHER, nullptr, nullptr},
        {"another element message", gst_message_new_element(src, gst_structure_new_empty("level")), 0, 0, nullptr,
         nullptr},
        {"stream status", gst_message_new_stream_status(src, GST_STREAM_STATUS_TYPE_CREATE, source), 0, 0, nullptr,
         nullptr},
    };
    for (const Case &c : cases) {
        // A fresh record for each case: calls would otherwise add up, and a message not handed on
        // would show the values of the one before.
        seen = Seen();
        // True is expected even when nothing is handed on, because a bus watch whose function
        // returns false is removed by GStreamer.
        EXPECT_TRUE(ravk_bus_message_handler(bus, c.message, record)) << c.purpose;
        EXPECT_EQ(seen.calls, c.calls) << c.purpose;
        if (c.calls > 0) {
            EXPECT_EQ(seen.code, c.code) << c.purpose;
            EXPECT_EQ(seen.source, "src") << c.purpose;
            if (c.text != nullptr) {
                EXPECT_EQ(seen.text, c.text) << c.purpose;
            }
            if (c.check) c.check(seen);
        }
        // The table owns one reference to each message, and the handler does not take it over.
        gst_message_unref(c.message);
    }
    g_error_free(boom);

    gst_object_unref(clock);

    GstMessage *eos = gst_message_new_eos(src);
    // A record without a callback, or without a bus, makes the handler return false; both are
    // tried, each with the other part in place.
    record->callback = nullptr;
    EXPECT_FALSE(ravk_bus_message_handler(bus, eos, record));
    record->callback = record_message;
    record->bus = nullptr;
    EXPECT_FALSE(ravk_bus_message_handler(bus, eos, record));
    gst_message_unref(eos);
    delete record;
    gst_object_unref(bus);
    gst_object_unref(source);
}

// A null launch text gives a pipeline with nothing in it, enough for tests that only need its bus.
// Otherwise the parsed elements go in as one bin, which the pipeline then owns. If parsing or
// adding fails, the node is freed here; callers check the result before use.
RavkNode *pipeline_of(const char *launch)
{
    RavkNode *node = ravk_node_new(nullptr, RAVK_NODE_PIPELINE, 0, RAVK_MEDIA_VIDEO, 0, "pipeline", "p", nullptr, 0,
                                   nullptr, nullptr, nullptr, 1, 1);
    if (node == nullptr || launch == nullptr) return node;
    GstElement *content = gst_parse_bin_from_description(launch, FALSE, nullptr);
    if (content == nullptr || !gst_bin_add(GST_BIN(node->element), content)) ravk_node_free(&node);
    return node;
}

// Atomic because the callback may count on a different thread from the one that waits.
struct Delivery {
    std::atomic<int> eos{0};
};

int count_eos(RavkBusThread *, const RavkBusMessage *message, void **user)
{
    if (message->code == RAVK_BUS_EOS) static_cast<Delivery *>(user[0])->eos.fetch_add(1);
    return 0;
}

TEST_F(BusTest, BusThreadDeliversTheEndOfStream)
{
    RavkNode *pipeline = pipeline_of("fakesrc num-buffers=3 ! fakesink");
    ASSERT_NE(pipeline, nullptr);
    Delivery delivery;
    void *user[2] = {&delivery, nullptr};
    RavkBusThread *thread = ravk_bus_thread_start(pipeline, count_eos, user);
    ASSERT_NE(thread, nullptr);
    gst_element_set_state(pipeline->element, GST_STATE_PLAYING);
    // The result of the wait is not looked at: the next check fails both when no end of stream
    // came and when it was delivered twice.
    wait_until([&] { return delivery.eos.load() > 0; });
    EXPECT_EQ(delivery.eos.load(), 1);
    // The pipeline is brought to NULL before its bus thread stops, and it is freed last, as the
    // bus thread works on its bus.
    gst_element_set_state(pipeline->element, GST_STATE_NULL);
    ravk_bus_thread_stop(&thread);
    EXPECT_EQ(thread, nullptr);
    ravk_node_free(&pipeline);
}

// Every tenth cycle plays a short pipeline; the others stop the thread
// right after its start, before it may even have made its loop.
TEST_F(BusTest, TwoHundredCyclesLeaveNoThreadBehind)
{
    Delivery delivery;
    void *user[2] = {&delivery, nullptr};
    size_t threads_before = 0;
    // Compared with the value at the end and not with zero, so that earlier tests in the same
    // process do not count.
    const uint64_t abandoned_before = core_thread_abandoned_count();
    // Cycle -1 plays once before counting: GStreamer keeps the threads its
    // first pipeline starts (the system clock's) for the whole process.
    for (int cycle = -1; cycle < 200; ++cycle) {
        if (cycle == 0) threads_before = thread_count();
        // In C++ -1 % 10 is -1, so the warm-up cycle needs its own condition. Of the counted
        // cycles, 0, 10 and so on up to 190 play, 20 in all; the other 180 stop at once.
        const bool play = cycle % 10 == 0 || cycle < 0;
        RavkNode *pipeline = pipeline_of(play ? "fakesrc num-buffers=2 ! fakesink" : nullptr);
        ASSERT_NE(pipeline, nullptr);
        RavkBusThread *thread = ravk_bus_thread_start(pipeline, count_eos, user);
        ASSERT_NE(thread, nullptr);
        if (play) {
            gst_element_set_state(pipeline->element, GST_STATE_PLAYING);
            // Starting is asynchronous, so this waits up to two seconds for it to finish; going
            // straight to NULL could cut the start short.
            gst_element_get_state(pipeline->element, nullptr, nullptr, 2 * GST_SECOND);
            gst_element_set_state(pipeline->element, GST_STATE_NULL);
        }
        ravk_bus_thread_stop(&thread);
        ravk_node_free(&pipeline);
    }
    EXPECT_EQ(core_thread_abandoned_count(), abandoned_before);
    // GStreamer's streaming threads of the played pipelines end when their
    // tasks are joined; give the pool a moment to retire its idle threads.
    EXPECT_TRUE(wait_until([&] { return thread_count() <= threads_before; }));
}

// The application's loop may be inside a bus message's dispatch while the
// owner stops the bus thread from a worker: the record must outlive that
// dispatch.
struct Dispatch {
    // Guards the three fields below, which the dispatching thread and the test share.
    std::mutex lock;
    std::condition_variable changed;
    bool entered = false;
    bool go_on = false;
    void *user_after = nullptr;
};

// Other messages pass through, so that only the application message posted by the test blocks. The
// wait gives up the lock, which lets the test set go_on. Reading the record's user afterwards,
// when the stop has already returned, is the point: it touches freed memory if the stop deleted
// the record.
int block_in_dispatch(RavkBusThread *thread, const RavkBusMessage *message, void **user)
{
    if (message->code != RAVK_BUS_OTHER) return 0;
    auto *dispatch = static_cast<Dispatch *>(user[0]);
    std::unique_lock<std::mutex> guard(dispatch->lock);
    dispatch->entered = true;
    dispatch->changed.notify_all();
    dispatch->changed.wait(guard, [&] { return dispatch->go_on; });
    dispatch->user_after = thread->user[0];
    return 0;
}

TEST_F(BusTest, AStopDuringADispatchLeavesTheRecordToTheDispatch)
{
    RavkNode *pipeline = pipeline_of(nullptr);
    ASSERT_NE(pipeline, nullptr);
    Dispatch dispatch;
    void *user[2] = {&dispatch, nullptr};
    // Two hand-overs fix the order: the loop thread owns the default context before the bus thread
    // starts, and it posts its message only once the bus thread's watch exists.
    std::atomic<RavkBusThread *> started{nullptr};
    std::atomic<bool> owns{false};
    // This thread owns the default context, as the application's loop does,
    // so the message is dispatched here and not on the bus thread.
    std::thread loop([&] {
        g_main_context_acquire(nullptr);
        owns.store(true);
        while (started.load() == nullptr) core_poll_sleep();
        GstBus *bus = gst_element_get_bus(pipeline->element);
        gst_bus_post(bus, gst_message_new_application(GST_OBJECT(pipeline->element), gst_structure_new_empty("t")));
        gst_object_unref(bus);
        // The callback runs inside this pump and blocks this thread. The condition is checked
        // between turns of the loop on the same thread, so the two do not compete for the lock.
        pump_until([&] {
            std::lock_guard<std::mutex> guard(dispatch.lock);
            return dispatch.go_on;
        });
        g_main_context_release(nullptr);
    });
    while (!owns.load()) core_poll_sleep();
    RavkBusThread *thread = ravk_bus_thread_start(pipeline, block_in_dispatch, user);
    ASSERT_NE(thread, nullptr);
    // The watch exists once the bus thread made it.
    wait_until([&] {
        std::lock_guard<std::mutex> guard(thread->lock);
        return thread->watch != 0;
    });
    started.store(thread);
    {
        std::unique_lock<std::mutex> guard(dispatch.lock);
        // Not an ASSERT: returning here would destroy a thread that has not been joined, which
        // ends the program. On a time-out the test still goes on to release and join it.
        EXPECT_TRUE(dispatch.changed.wait_for(guard, std::chrono::seconds(20), [&] { return dispatch.entered; }));
    }
    // The callback is still blocked here and go_on is set only below, so this stop has to return
    // without waiting for the dispatch to end; otherwise neither would ever go on.
    ravk_bus_thread_stop(&thread);
    {
        std::lock_guard<std::mutex> guard(dispatch.lock);
        dispatch.go_on = true;
        dispatch.changed.notify_all();
    }
    // After the join, user_after can be read without the lock, and the pipeline, which the loop
    // thread uses, can be freed.
    loop.join();
    EXPECT_EQ(dispatch.user_after, &dispatch);
    ravk_node_free(&pipeline);
}

class PipelineEvents : public BusTest
{
protected:
    void SetUp() override
    {
        // The system has to run before the channel can be created on it.
        ASSERT_EQ(core_system_start(0), CORE_OK);
        ASSERT_EQ(core_notify_channel_create_str(RAVK_PIPELINE_CHANNEL), CORE_OK);
    }
    void TearDown() override
    {
        // The flag outlives the core system, so it is put back for the next test, which expects to
        // start with no engine node running.
        ravk_set_host_running(false);
        core_system_stop();
    }
};

// The size is checked before the payload is read as a state event; another code or size is
// declined with CORE_NOT_MINE. The role is added to the vector behind user[0].
CoreResult count_event(uint32_t code, const void *in, uint64_t in_len, void *, uint64_t *, void **user)
{
    if (code != RAVK_EVENT_STATE || in_len != sizeof(RavkStateEvent)) return CORE_NOT_MINE;
    static_cast<std::vector<uint32_t> *>(user[0])->push_back(static_cast<const RavkStateEvent *>(in)->role);
    return CORE_OK;
}

TEST_F(PipelineEvents, PostedOnlyWhileTheEngineNodeRuns)
{
    std::vector<uint32_t> roles;
    CoreName channel;
    ravk_pipeline_channel_name(&channel);
    CoreNotifySubscription subscription = {count_event, {&roles, nullptr}};
    ASSERT_NE(core_notify_subscribe(&channel, &subscription), 0u);
    const RavkStateEvent provider = {RAVK_ROLE_PROVIDER};

    EXPECT_EQ(ravk_pipeline_event_post(&channel, RAVK_EVENT_STATE, &provider, sizeof(provider), nullptr, nullptr),
              CORE_ERR);
    // The refused post reaches no subscriber.
    EXPECT_TRUE(roles.empty());

    ravk_set_host_running(true);
    EXPECT_EQ(ravk_pipeline_event_post(&channel, RAVK_EVENT_STATE, &provider, sizeof(provider), nullptr, nullptr),
              CORE_OK);
    // The list is read straight after the post, with no wait, so the subscriber has to be called
    // before the post returns. A single entry also shows that the refused event was not kept and
    // delivered later.
    EXPECT_EQ(roles, std::vector<uint32_t>{RAVK_ROLE_PROVIDER});
}

}  // namespace
