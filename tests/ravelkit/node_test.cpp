// Pipeline nodes and graph: property lists, the node edge cases, branch
// assembly (merge, companions, tidy, add, link), a tee pipeline that plays
// with every pad linked as planned, a demuxer whose dynamic pad links, and
// GStreamer's leaks tracer over a full build and teardown.
#include "ravelkit/node.h"

#include <gst/gst.h>
#include <gtest/gtest.h>

#include <atomic>
#include <cstdlib>
#include <cstring>
#include <functional>
#include <map>
#include <string>
#include <vector>

#include "core/cpu.h"
#include "gst_support.h"
#include "ravelkit/bus.h"
#include "ravelkit/codecs.h"
#include "ravelkit/datapath.h"
#include "wait.h"

namespace
{

constexpr uint32_t V = RAVK_MEDIA_VIDEO;
constexpr uint32_t A = RAVK_MEDIA_AUDIO;
// Packed media word: media bits at the bottom, the video codec id from bit 16 and the container id
// from bit 24. Shifts bind tighter than |, so the expression needs no parentheses.
constexpr uint32_t kH264 = V | RAVK_VIDEO_H264 << 16;
constexpr uint32_t kTsH264 = V | RAVK_MEDIA_MUXED | RAVK_VIDEO_H264 << 16 | RAVK_CONTAINER_MPEGTS << 24;

class NodeTest : public ::testing::Test
{
protected:
    static void SetUpTestSuite()
    {
        // Must be set before GStreamer starts; this suite is its own process.
        setenv("GST_TRACERS", "leaks", 1);
        ASSERT_TRUE(ravk_test_gst_setup());
    }
    void TearDown() override { core_cpu_count_override(0); }
};

// Passes on whatever ravk_node_new returns, null on refusal included, so callers that expect a
// node must check it. The caller owns the node until a chain takes it.
RavkNode *make(uint32_t type, uint32_t kind, uint32_t media, int32_t index, const char *factory, const char *name,
               const char *caps = nullptr, int32_t video_backend = RAVK_BACKEND_GSTREAMER,
               const RavkVideoCodecSetup *video = nullptr)
{
    return ravk_node_new(nullptr, type, kind, media, index, factory, name, caps, 0, nullptr, nullptr, video,
                         RAVK_AUDIO_BACKEND_GSTREAMER, video_backend);
}

// Walks the chain in link order and copies each name, so the result stays valid after the chain is
// freed.
std::vector<std::string> names_of(const RavkChain &chain)
{
    std::vector<std::string> names;
    for (RavkChainElement *e = chain.first; e != nullptr; e = e->next) names.push_back(e->node->element_name);
    return names;
}

// Reads the companion list as stored, which is not pipeline order: a tee's list reads branch_2,
// branch_1, while the assembled chain reads branch_1, branch_2. Compare with names_of only after
// allowing for that reversal.
std::vector<std::string> companions_of(const RavkNode *node)
{
    std::vector<std::string> names;
    for (RavkNode *c = node->companions_first; c != nullptr; c = c->next) names.push_back(c->element_name);
    return names;
}

std::string uint_value(const RavkProperty *record)
{
    return record != nullptr ? std::to_string(g_value_get_uint(&record->value)) : "<none>";
}

// Everything but the two profile fields stays zero. Callers pass 0x10 and 16, which are the same
// number, so the wanted profile is exactly the one bit present in the set.
RavkVideoCodecSetup h264_setup(uint64_t mask, uint64_t profile)
{
    RavkVideoCodecSetup setup = {};
    setup.codec.profile_set = mask;
    setup.format.profile = profile;
    return setup;
}

TEST_F(NodeTest, PropertyListKeepsOneRecordPerNameLastWins)
{
    RavkNode *node = make(RAVK_NODE_QUEUE, 0, V, 1, "queue2", "q");
    ASSERT_NE(node, nullptr);
    // The length staying equal after two adds also shows that a new queue node already carries a
    // max-size-buffers record; without one, the first add would have made the list one longer.
    const guint before = node->properties[RAVK_PROPS_ELEMENT]->len;
    // A successful add takes the record over, so it must not be freed here. The second add
    // replaces the 7 with 9 instead of appending.
    ASSERT_EQ(ravk_node_add_property(node, RAVK_PROPS_ELEMENT, ravk_property_new_uint("max-size-buffers", 7)), 0);
    ASSERT_EQ(ravk_node_add_property(node, RAVK_PROPS_ELEMENT, ravk_property_new_uint("max-size-buffers", 9)), 0);
    EXPECT_EQ(node->properties[RAVK_PROPS_ELEMENT]->len, before);
    EXPECT_EQ(uint_value(ravk_node_find_property(node, RAVK_PROPS_ELEMENT, "max-size-buffers")), "9");

    // The list selector 3 is refused, and a refused record still belongs to the caller. That is
    // why this one is held in a variable and freed by hand, unlike the two above.
    RavkProperty *refused = ravk_property_new_uint("x", 1);
    EXPECT_EQ(ravk_node_add_property(node, 3, refused), -1);  // not taken
    ravk_property_free(refused);
    // Free takes the address of the pointer and sets it to null, which makes the repeated call
    // below harmless.
    ravk_node_free(&node);
    EXPECT_EQ(node, nullptr);
    ravk_node_free(&node);  // a null node is ignored
}

// What each maker or role makes, and which companions its set-up adds.
TEST_F(NodeTest, CreationEdgeCases)
{
    // Some lambdas in the table capture this by reference and run only in the loop further down,
    // so it has to be declared first and outlive the table.
    RavkVideoCodecSetup high = h264_setup(0x10, 16);
    struct Case {
        const char *purpose;
        // Creation is deferred to the loop, so each node is made, checked and freed within its own
        // turn and a failing maker is reported under its own purpose text.
        std::function<RavkNode *()> make_node;
        bool made;
        std::vector<std::string> companions;  // in list order
    };
    // Companion names are built from the owner's element name plus a role, such as
    // video_encoder/parser/caps for the caps filter of the encoder's parser. The lists are in
    // stored order, so the x264enc row reads backwards compared with the chain the assembly test
    // expects. Rows with made set to false must yield null.
    const Case cases[] = {
        {"a filter with caps gains a caps filter named after it",
         [] { return ravk_node_new_color_convert(V, "video/x-raw", "inter", RAVK_BACKEND_GSTREAMER, 1); },
         true,
         {"video_color_convert/inter/caps"}},
        {"a tee gets two live queues, index i and i + 1",
         [] { return make(RAVK_NODE_TEE, 0, V, 1, "tee", "video_tee"); },
         true,
         {"video_tee/video_live_queue/branch_2", "video_tee/video_live_queue/branch_1"}},
        {"an MPEG-TS demuxer gets its parser",
         [] { return make(RAVK_NODE_DEMUXER, 0, kTsH264, 1, "tsdemux", "demuxer"); },
         true,
         {"demuxer/parser"}},
        {"x264enc: caps filter, parser and the parser's caps filter",
         [&] {
             // The codec set-up is the last parameter, so the caps and the backend in front of it
             // have to be spelled out even where a default would do.
             return make(RAVK_NODE_ENCODER, RAVK_ENC_X264, kH264, 1, "x264enc", "video_encoder", nullptr, 1, &high);
         },
         true,
         {"video_encoder/parser/caps", "video_encoder/parser", "video_encoder/caps"}},
        {"an H.264 encoder id outside the H.264 table",
         [&] { return make(RAVK_NODE_ENCODER, RAVK_ENC_VP8, kH264, 1, "x264enc", "e", nullptr, 1, &high); },
         false,
         {}},
        {"no set-up for the time overlay",
         [] { return ravk_node_new_by_type(RAVK_NODE_TIMESTAMP, V, 1, nullptr, nullptr, 1, 1); },
         false,
         {}},
        {"factory unknown", [] { return make(RAVK_NODE_QUEUE, 0, V, 1, RAVK_UNKNOWN_ELEMENT, "q"); }, false, {}},
        {"an app source with unparsable caps",
         [] { return ravk_node_new_by_type(RAVK_NODE_BINARY_SOURCE, V, 1, nullptr, "not caps,,", 1, 1); },
         false,
         {}},
        {"a video maker given audio media",
         [] { return ravk_node_new_scale(A, 1, nullptr, RAVK_FOURCC_NONE, 1); },
         false,
         {}},
        {"an audio maker given no media", [] { return ravk_node_new_audio_resample(0, nullptr, 1); }, false, {}},
        {"an unlisted filter kind",
         [] { return make(RAVK_NODE_FILTER, 0x8FFF, V, 1, "videoconvert", "f"); },
         false,
         {}},
    };
    for (const Case &c : cases) {
        RavkNode *node = c.make_node();
        EXPECT_EQ(node != nullptr, c.made) << c.purpose;
        // Skips the companion check after a null result, whether or not null was expected; the
        // line above has already recorded a wrong one. A node made against expectation is still
        // freed below.
        if (node == nullptr) continue;
        EXPECT_EQ(companions_of(node), c.companions) << c.purpose;
        ravk_node_free(&node);
    }
}

TEST_F(NodeTest, MakersDescribeTheirElements)
{
    // The size goes into the caps as width and height, and the fourcc adds a format field. The
    // padding node further down gets the same size but no format, so its caps end after the
    // height.
    const CoreFrameSize size = {640, 360};
    RavkNode *scale = ravk_node_new_scale(V, RAVK_BACKEND_GSTREAMER, &size, core_fourcc("I420"), 1);
    ASSERT_NE(scale, nullptr);
    EXPECT_STREQ(scale->caps, "video/x-raw, width=640, height=360, format=(string)I420");
    EXPECT_STREQ(scale->factory_name, "videoconvertscale");
    ravk_node_free(&scale);

    // The frame size must come from the buffer, not the visible area. I420 has a full luma plane
    // and two chroma planes halved both ways: 64 * 48 + 2 * 32 * 24 = 4608 bytes. The visible 60 x
    // 40 would give only 3600, and the parser would cut frames at the wrong places.
    const CoreFrameSize buffer = {64, 48};
    const CoreVideoMode visible = {60, 40, 30, 1};
    RavkNode *parser = ravk_node_new_raw_parser(V, nullptr, 1, &buffer, &visible, core_fourcc("I420"));
    ASSERT_NE(parser, nullptr);
    EXPECT_EQ(g_value_get_uint(&ravk_node_find_property(parser, RAVK_PROPS_ELEMENT, "frame-size")->value),
              64u * 48 + 2 * 32 * 24);
    ravk_node_free(&parser);

    // 0/0 stands for an unknown rate, but a GStreamer fraction must not have a zero denominator,
    // so the maker has to turn it into 0/1 for min-framerate.
    const RavkFraction unknown = {0, 0}, fifteen = {15, 1};
    RavkNode *rate = ravk_node_new_live_rate(V, 1, &unknown, &fifteen);
    ASSERT_NE(rate, nullptr);
    const RavkProperty *minimum = ravk_node_find_property(rate, RAVK_PROPS_ELEMENT, "min-framerate");
    EXPECT_EQ(gst_value_get_fraction_numerator(&minimum->value), 0);
    EXPECT_EQ(gst_value_get_fraction_denominator(&minimum->value), 1);
    ravk_node_free(&rate);

    // This maker returns a chain element that holds the node, so it is released through the chain
    // element's own free function and not with ravk_node_free.
    RavkChainElement *padding = ravk_node_new_padding(V, 1, &size);
    ASSERT_NE(padding, nullptr);
    EXPECT_STREQ(padding->node->caps, "video/x-raw, width=640, height=360");
    ravk_chain_element_free(&padding);

    RavkNode *sink = ravk_video_sink_node_new(RAVK_BACKEND_GSTREAMER);
    ASSERT_NE(sink, nullptr);
    EXPECT_EQ(sink->kind, RAVK_SINK_AUTOVIDEO);
    ravk_node_free(&sink);
}

// Merge, companions and tidy on chains, by the element names they leave.
TEST_F(NodeTest, AssemblyStepsReshapeTheChain)
{
    // Captured by reference in the encoder row, so it must live until the loop has run every build
    // function.
    RavkVideoCodecSetup high = h264_setup(0x10, 16);
    struct Case {
        const char *purpose;
        // Appends raw nodes only; companions and merges must come from the three assembly steps in
        // the loop. Appending hands the node to the chain, which frees it at the end of the turn.
        std::function<void(RavkChain *)> build;
        std::vector<std::string> expected;
    };
    // Expected names are in link order. Companions may go on either side of their owner: an
    // encoder's caps filter and parser follow it, while a decoder's parser goes in front because
    // it has to see the stream first.
    const Case cases[] = {
        {"two neighbouring queues merge into the first's name",
         [](RavkChain *c) {
             // Three queues, not two, so the result of the first merge must itself be merged with
             // the next neighbour. All three end as one node that keeps the first name.
             ravk_chain_append(c, make(RAVK_NODE_QUEUE, 0, V, 1, "queue2", "first"));
             ravk_chain_append(c, make(RAVK_NODE_QUEUE, 0, V, 1, "queue2", "second"));
             ravk_chain_append(c, make(RAVK_NODE_QUEUE, 0, V, 1, "queue2", "third"));
         },
         {"first"}},
        {"a filter is followed by its caps filter",
         [](RavkChain *c) {
             // With no name given the converter is called video_color_convert/conversion; the
             // creation test passes "inter" and gets video_color_convert/inter instead.
             ravk_chain_append(c, ravk_node_new_color_convert(V, "video/x-raw", nullptr, 1, 1));
             ravk_chain_append(c, ravk_node_new_by_type(RAVK_NODE_BINARY_SINK, V, 1, nullptr, nullptr, 1, 1));
         },
         {"video_color_convert/conversion", "video_color_convert/conversion/caps", "video_binary_sink"}},
        {"encoder, caps filter, parser, parser caps filter",
         [&](RavkChain *c) {
             ravk_chain_append(c,
                               make(RAVK_NODE_ENCODER, RAVK_ENC_X264, kH264, 1, "x264enc", "enc", nullptr, 1, &high));
         },
         {"enc", "enc/caps", "enc/parser", "enc/parser/caps"}},
        {"a decoder reads parser, decoder",
         [](RavkChain *c) {
             ravk_chain_append(c, make(RAVK_NODE_DECODER, RAVK_DEC_AV_H264, kH264, 1, "avdec_h264", "dec"));
         },
         {"dec/parser", "dec"}},
        {"a tee reads tee, index-i queue, index-i+1 queue",
         [](RavkChain *c) { ravk_chain_append(c, make(RAVK_NODE_TEE, 0, V, 1, "tee", "tee")); },
         {"tee", "tee/video_live_queue/branch_1", "tee/video_live_queue/branch_2"}},
        {"a GL download directly followed by a GL upload disappears",
         [](RavkChain *c) {
             // A queue and a sink stand around the pair to show that only the two transfer filters
             // go and that the nodes on both sides stay, now next to each other.
             ravk_chain_append(c, make(RAVK_NODE_QUEUE, 0, V, 1, "queue2", "q"));
             ravk_chain_append(c, make(RAVK_NODE_FILTER, RAVK_FILTER_GL_DOWNLOAD, V, 1, "videoconvert", "down"));
             ravk_chain_append(c, make(RAVK_NODE_FILTER, RAVK_FILTER_GL_UPLOAD, V, 1, "identity", "up"));
             ravk_chain_append(c, ravk_node_new_by_type(RAVK_NODE_BINARY_SINK, V, 1, "sink", nullptr, 1, 1));
         },
         {"q", "sink"}},
        {"an upload before a download stays",
         [](RavkChain *c) {
             ravk_chain_append(c, make(RAVK_NODE_FILTER, RAVK_FILTER_GL_UPLOAD, V, 1, "identity", "up"));
             ravk_chain_append(c, make(RAVK_NODE_FILTER, RAVK_FILTER_GL_DOWNLOAD, V, 1, "videoconvert", "down"));
         },
         {"up", "down"}},
    };
    for (const Case &c : cases) {
        RavkChain chain = {};
        c.build(&chain);
        // The steps run in the order merge, place, tidy. Merge sees just the nodes the build
        // function appended; placing companions first would already have put a tee's two live
        // queues side by side, and neighbouring queues are what merge unites.
        ASSERT_EQ(ravk_chain_merge(&chain, nullptr, nullptr), 0) << c.purpose;
        ASSERT_EQ(ravk_chain_place_companions(&chain), 0) << c.purpose;
        ASSERT_EQ(ravk_chain_tidy(&chain, nullptr, nullptr), 0) << c.purpose;
        EXPECT_EQ(names_of(chain), c.expected) << c.purpose;
        ravk_chain_free(&chain);
    }
    // An empty chain is an error for merge, not a successful no-op, so callers must not pass one.
    RavkChain empty = {};
    EXPECT_EQ(ravk_chain_merge(&empty, nullptr, nullptr), -1);
}

TEST_F(NodeTest, MergeUnitesCapsAndLetsTheSecondValuesWin)
{
    // The two caps overlap in width and differ in format. The union takes 320 from the second node
    // and keeps I420, which only the first one names.
    RavkNode *first =
        make(RAVK_NODE_CAPSFILTER, 0, V, 1, "capsfilter", "a", "video/x-raw, width=(int)640, format=(string)I420");
    RavkNode *second = make(RAVK_NODE_CAPSFILTER, 0, V, 1, "capsfilter", "b", "video/x-raw, width=(int)320");
    ASSERT_NE(first, nullptr);
    ASSERT_NE(second, nullptr);
    ravk_node_add_property(first, RAVK_PROPS_ELEMENT, ravk_property_new_uint("x", 1));
    ravk_node_add_property(second, RAVK_PROPS_ELEMENT, ravk_property_new_uint("x", 2));
    // Merge builds a new node and leaves both inputs intact and owned by the caller, which is why
    // they can be used again below and are freed separately.
    RavkNode *merged = ravk_node_merge(first, second);
    ASSERT_NE(merged, nullptr);
    EXPECT_STREQ(merged->caps, "video/x-raw, width=(int)320, format=(string)I420");
    EXPECT_STREQ(merged->element_name, "a");
    EXPECT_EQ(uint_value(ravk_node_find_property(merged, RAVK_PROPS_ELEMENT, "x")), "2");
    ravk_node_free(&merged);

    // A text that does not parse leaves no union, and so no node.
    snprintf(second->caps, sizeof(second->caps), "%s", ",,,");
    // A failed merge does not consume its inputs either, so both still have to be freed here.
    EXPECT_EQ(ravk_node_merge(first, second), nullptr);
    ravk_node_free(&first);
    ravk_node_free(&second);
}

// Atomic because samples arrive on GStreamer's streaming threads while the test thread reads the
// total.
struct Counter {
    std::atomic<int> samples{0};
};

// The first user slot must point to a Counter that outlives the running pipeline. Returning 0
// reports success to the caller.
int32_t count_sample(RavkNode *, const RavkSample *, uint64_t, void **user)
{
    static_cast<Counter *>(user[0])->samples.fetch_add(1);
    return 0;
}

// Every pad of every element in the bin has a peer.
std::vector<std::string> unlinked_pads(GstElement *pipeline)
{
    std::vector<std::string> unlinked;
    GstIterator *elements = gst_bin_iterate_elements(GST_BIN(pipeline));
    GValue item = G_VALUE_INIT;
    // Each step stores a referenced element in the value, and the reset at the end of the body
    // drops that reference. Any result other than OK ends the walk, a resync included, so the bin
    // must not change meanwhile.
    while (gst_iterator_next(elements, &item) == GST_ITERATOR_OK) {
        GstElement *element = GST_ELEMENT(g_value_get_object(&item));
        // The pad list is walked without the element's lock, so this may only be called while no
        // thread adds or removes pads; the tee test calls it before PLAYING.
        for (GList *l = GST_ELEMENT_PADS(element); l != nullptr; l = l->next)
            if (!gst_pad_is_linked(GST_PAD(l->data)))
                unlinked.push_back(std::string(GST_ELEMENT_NAME(element)) + ":" + GST_PAD_NAME(GST_PAD(l->data)));
        g_value_reset(&item);
    }
    g_value_unset(&item);
    gst_iterator_free(elements);
    return unlinked;
}

// source -> tee: index 1 -> app sink, index 2 -> converter -> app sink (two
// neighbouring app sinks would merge). Returns the samples each sink saw.
void run_tee_pipeline(int *first_samples, int *second_samples)
{
    RavkNode *pipeline = make(RAVK_NODE_PIPELINE, 0, V, 0, "pipeline", "tee_pipeline");
    // The ASSERT macros need a function returning void, hence the output parameters. A failure
    // leaves only this function, so the caller's counts keep their zeros and its own checks still
    // run.
    ASSERT_NE(pipeline, nullptr);
    RavkBranchList branches = {};
    // One branch holds all the nodes in a flat chain. The index given to each node, 1 or 2, tells
    // which side of the tee it belongs to.
    RavkBranch *branch = ravk_branch_append(&branches, 1);
    RavkNode *source =
        make(RAVK_NODE_CAPTURE_SOURCE, 0, V, 1, "videotestsrc", "src", "video/x-raw, width=(int)64, height=(int)48");
    // A finite source ends the stream by itself, which gives the wait below an end-of-stream
    // message to find.
    ravk_node_add_property(source, RAVK_PROPS_ELEMENT, ravk_property_new_int("num-buffers", 5));
    // Paced like a capture device: the tee's live queues hold one buffer
    // and drop what an unpaced source would pile up.
    ravk_node_add_property(source, RAVK_PROPS_ELEMENT, ravk_property_new_boolean("is-live", 1));
    RavkNode *tee = make(RAVK_NODE_TEE, 0, V, 1, "tee", "tee");
    RavkNode *sink1 = ravk_node_new_by_type(RAVK_NODE_BINARY_SINK, V, 1, "sink1", nullptr, 1, 1);
    RavkNode *convert = ravk_node_new_color_convert(V, nullptr, nullptr, RAVK_BACKEND_GSTREAMER, 2);
    RavkNode *sink2 = ravk_node_new_by_type(RAVK_NODE_BINARY_SINK, V, 2, "sink2", nullptr, 1, 1);
    ASSERT_TRUE(source && tee && sink1 && convert && sink2);
    for (RavkNode *n : {source, tee, sink1, convert, sink2}) ravk_chain_append(&branch->chain, n);
    // The counters and the user arrays are on this stack frame, so the pipeline has to be stopped
    // before the function returns.
    Counter first, second;
    void *user1[2] = {&first, nullptr}, *user2[2] = {&second, nullptr};
    ASSERT_EQ(ravk_node_set_sample_callback(sink1, count_sample, user1), 0);
    ASSERT_EQ(ravk_node_set_sample_callback(sink2, count_sample, user2), 0);

    // Runs the whole assembly and puts the elements into the pipeline's bin. The names and links
    // are checked before anything plays, so a wrong link shows up as such and not as a time-out.
    ASSERT_EQ(ravk_branches_finish(pipeline, &branches, nullptr, nullptr), 0);
    // List order is not link order behind the tee: branch_2 stands directly before sink1 here, yet
    // it feeds the converter, because links follow the node index.
    EXPECT_EQ(names_of(branch->chain),
              (std::vector<std::string>{"src", "src/caps", "tee", "tee/video_live_queue/branch_1",
                                        "tee/video_live_queue/branch_2", "sink1", "video_color_convert/conversion",
                                        "sink2"}));
    EXPECT_EQ(unlinked_pads(pipeline->element), std::vector<std::string>{});
    // The lookup returns a new reference, dropped after the loop; keeping it would show up as a
    // surviving pad in the leak test. Each comparison adds 0 or 1, so the sum counts every pad
    // except the sink.
    GstPad *tee_sink = gst_element_get_static_pad(tee->element, "sink");
    int tee_sources = 0;
    for (GList *l = GST_ELEMENT_PADS(tee->element); l != nullptr; l = l->next) tee_sources += l->data != tee_sink;
    gst_object_unref(tee_sink);
    EXPECT_EQ(tee_sources, 2);

    // A state change may still be in progress when this returns, so only outright failure is
    // rejected here. The next call waits for the change, and the state it reports is checked after
    // the stream has ended.
    ASSERT_NE(gst_element_set_state(pipeline->element, GST_STATE_PLAYING), GST_STATE_CHANGE_FAILURE);
    GstState state = GST_STATE_NULL;
    gst_element_get_state(pipeline->element, &state, nullptr, kWaitMs * GST_MSECOND);
    GstBus *bus = gst_element_get_bus(pipeline->element);
    // Other message types are dropped while waiting, and a time-out gives null. A pipeline posts
    // end of stream only once all its sinks have reached it, so both sinks have then seen their
    // last buffer.
    GstMessage *end = gst_bus_timed_pop_filtered(bus, kWaitMs * GST_MSECOND,
                                                 static_cast<GstMessageType>(GST_MESSAGE_EOS | GST_MESSAGE_ERROR));
    ASSERT_NE(end, nullptr);
    EXPECT_EQ(GST_MESSAGE_TYPE(end), GST_MESSAGE_EOS);
    gst_message_unref(end);
    gst_object_unref(bus);
    EXPECT_EQ(state, GST_STATE_PLAYING);
    // Stopping comes first so that no streaming thread still uses the nodes or counters. The
    // branches then release their nodes, and the pipeline that contained the elements goes last.
    EXPECT_EQ(ravk_node_stop(pipeline), 0);
    ravk_branches_free(&branches);
    ravk_node_free(&pipeline);
    *first_samples = first.samples.load();
    *second_samples = second.samples.load();
}

TEST_F(NodeTest, TeePipelineLinksAsPlannedAndPlays)
{
    int first = 0, second = 0;
    run_tee_pipeline(&first, &second);
    // Only more than zero is asked for, not the 5 buffers sent, because the live queues may drop
    // some on a slow machine.
    EXPECT_GT(first, 0);
    EXPECT_GT(second, 0);
}

// Returns a reference the caller must drop, or null when the tracer is not running. The extra
// reference is needed because freeing the list drops the one it held. The type is matched by name
// because it lives in a plugin and has no public header.
GObject *leaks_tracer()
{
    GList *tracers = gst_tracing_get_active_tracers();
    GObject *found = nullptr;
    for (GList *l = tracers; l != nullptr; l = l->next)
        if (strcmp(G_OBJECT_TYPE_NAME(l->data), "GstLeaksTracer") == 0) found = G_OBJECT(gst_object_ref(l->data));
    g_list_free_full(tracers, gst_object_unref);
    return found;
}

// Adds a checkpoint's created (+1) and removed (-1) objects to `balance`.
void add_checkpoint(const GstStructure *checkpoint, std::map<std::string, int> *balance,
                    std::map<std::string, std::string> *type_of)
{
    // Counting instead of keeping a set copes with memory reuse. If an address is created, removed
    // and created again, the sum is 1 - 1 + 1 = 1 and the object counts as alive; the type name is
    // overwritten by the latest entry.
    for (const char *field : {"objects-created-list", "objects-removed-list"}) {
        const GValue *list = gst_structure_get_value(checkpoint, field);
        const int step = strcmp(field, "objects-created-list") == 0 ? 1 : -1;
        // A checkpoint without the field gives a null list, which simply adds nothing.
        for (guint i = 0; list != nullptr && i < gst_value_list_get_size(list); ++i) {
            const GstStructure *entry = gst_value_get_structure(gst_value_list_get_value(list, i));
            const std::string address = gst_structure_get_string(entry, "address");
            (*balance)[address] += step;
            (*type_of)[address] = gst_structure_get_string(entry, "type-name");
        }
    }
}

// Objects created since tracking started and not removed, as "type@address".
// Streaming threads drop their last references a little after teardown on a
// busy machine, so checkpoints are taken until nothing is left.
std::vector<std::string> still_alive(GObject *tracer)
{
    // Both maps live outside the lambda because a checkpoint reports only the activity since the
    // previous one; an object created in one and removed in a later one must cancel out across
    // calls.
    std::map<std::string, int> balance;
    std::map<std::string, std::string> type_of;
    std::vector<std::string> alive;
    wait_until([&] {
        GstStructure *checkpoint = nullptr;
        g_signal_emit_by_name(tracer, "activity-get-checkpoint", &checkpoint);
        if (checkpoint == nullptr) return true;
        add_checkpoint(checkpoint, &balance, &type_of);
        gst_structure_free(checkpoint);
        // Rebuilt from the running balance on each attempt, so objects released since the last
        // checkpoint vanish and the final list describes the latest state only.
        alive.clear();
        for (const auto &[address, count] : balance)
            if (count > 0) alive.push_back(type_of[address] + "@" + address);
        return alive.empty();
    });
    return alive;
}

TEST_F(NodeTest, BuildPlayAndTeardownLeaveNoGStreamerObject)
{
    int first = 0, second = 0;
    run_tee_pipeline(&first, &second);  // warms GStreamer's own caches
    GObject *tracer = leaks_tracer();
    ASSERT_NE(tracer, nullptr) << "leaks tracer not active";
    // Tracking starts after the first run, so objects that GStreamer creates once and keeps for
    // the life of the process are not reported as survivors of the second run.
    g_signal_emit_by_name(tracer, "activity-start-tracking");
    run_tee_pipeline(&first, &second);
    EXPECT_EQ(still_alive(tracer), std::vector<std::string>{});
    g_signal_emit_by_name(tracer, "activity-stop-tracking");
    gst_object_unref(tracer);
}

// An MPEG-TS stream of a few H.264 frames.
std::vector<uint8_t> transport_stream()
{
    // Encodes the test input in memory, so no sample file is needed. With sync=false the sink does
    // not pace buffers to the clock, and the ten frames pass as fast as they can be encoded.
    GstElement *encode = gst_parse_launch(
        "videotestsrc num-buffers=10 ! video/x-raw,width=64,height=48 ! x264enc ! mpegtsmux ! appsink name=out "
        "sync=false",
        nullptr);
    std::vector<uint8_t> bytes;
    if (encode == nullptr) return bytes;
    GstElement *out = gst_bin_get_by_name(GST_BIN(encode), "out");
    gst_element_set_state(encode, GST_STATE_PLAYING);
    // Pulling blocks until a sample arrives and returns null at end of stream, which ends the
    // loop.
    while (GstSample *sample = gst_app_sink_pull_sample(GST_APP_SINK(out))) {
        GstMapInfo map;
        // The buffer is borrowed from the sample, so only the sample is released. The bytes are
        // copied while the mapping is still valid.
        GstBuffer *buffer = gst_sample_get_buffer(sample);
        if (gst_buffer_map(buffer, &map, GST_MAP_READ)) {
            bytes.insert(bytes.end(), map.data, map.data + map.size);
            gst_buffer_unmap(buffer, &map);
        }
        gst_sample_unref(sample);
    }
    // An element must be back in the NULL state before its last reference is dropped.
    gst_element_set_state(encode, GST_STATE_NULL);
    gst_object_unref(out);
    gst_object_unref(encode);
    return bytes;
}

struct DemuxContext {
    RavkNode *parser;
    std::atomic<int> linked{0};
};

// Linking receives only the two nodes, not the pad, so it has to happen inside this callback,
// while the demuxer still holds the announced pad. Pads without "video" in their name are passed
// over and do not count.
void link_video_pad(RavkNode *demuxer, const char *pad_name, void **user)
{
    DemuxContext *context = static_cast<DemuxContext *>(user[0]);
    if (strstr(pad_name, "video") == nullptr) return;
    if (ravk_node_link(demuxer, context->parser) == 0) context->linked.fetch_add(1);
}

TEST_F(NodeTest, DemuxerDynamicPadLinksWhileAnnounced)
{
    // Must outlive the pipeline run, since the pushed chunk points into this memory. An empty
    // result means the encoding pipeline could not be built or gave no data.
    const std::vector<uint8_t> stream = transport_stream();
    ASSERT_GT(stream.size(), 0u);

    RavkNode *pipeline = make(RAVK_NODE_PIPELINE, 0, kTsH264, 0, "pipeline", "demux_pipeline");
    RavkBranchList branches = {};
    // The input and the video part are separate branches because a demuxer has no output pad until
    // data flows. Finishing the branches therefore cannot join them; link_video_pad does it at run
    // time.
    RavkBranch *input = ravk_branch_append(&branches, 2);
    RavkBranch *video = ravk_branch_append(&branches, 1);
    RavkNode *source = ravk_node_new_by_type(RAVK_NODE_BINARY_SOURCE, kTsH264, 1, nullptr,
                                             "video/mpegts, systemstream=(boolean)true", 1, 1);
    RavkNode *demuxer = make(RAVK_NODE_DEMUXER, 0, kTsH264, 1, "tsdemux", "demuxer");
    RavkNode *parser = make(RAVK_NODE_PARSER, RAVK_PARSER_H264, kH264, 1, "h264parse", "parser");
    RavkNode *sink = ravk_node_new_by_type(RAVK_NODE_BINARY_SINK, kH264, 1, "sink", nullptr, 1, 1);
    ASSERT_TRUE(pipeline && source && demuxer && parser && sink);
    source->flow_flags = 0;
    ravk_chain_append(&input->chain, source);
    ravk_chain_append(&input->chain, demuxer);
    ravk_chain_append(&video->chain, parser);
    ravk_chain_append(&video->chain, sink);
    Counter samples;
    void *sink_user[2] = {&samples, nullptr};
    ASSERT_EQ(ravk_node_set_sample_callback(sink, count_sample, sink_user), 0);
    // Shared with the pad callback, so it has to stay in scope until the pipeline is stopped.
    DemuxContext context{parser};
    void *user[2] = {&context, nullptr};
    // Connected before the pipeline starts; a pad announced earlier than this would go unnoticed
    // and the video branch would get no data.
    ASSERT_EQ(ravk_node_connect_pad_added(demuxer, link_video_pad, user), 0);
    ASSERT_EQ(ravk_branches_finish(pipeline, &branches, nullptr, nullptr), 0);
    EXPECT_EQ(names_of(input->chain), (std::vector<std::string>{"video_source_binary", "demuxer/parser", "demuxer"}));

    // The end of the stream comes after the announcing thread cleared the
    // dynamic pad, through the bus.
    GstBus *bus = gst_element_get_bus(pipeline->element);
    // Done before PLAYING so that it is in place before the streaming threads post their messages.
    // The two matching calls below enclose the use of the popped message.
    ravk_bus_mark_handoffs(bus);
    ASSERT_NE(gst_element_set_state(pipeline->element, GST_STATE_PLAYING), GST_STATE_CHANGE_FAILURE);
    // The whole stream goes in as a single chunk and the parser splits it. The cast is needed
    // because the data field is not const.
    RavkSample chunk = {};
    chunk.data = const_cast<uint8_t *>(stream.data());
    chunk.size = stream.size();
    ASSERT_EQ(ravk_node_push_frame(source, 1, &chunk, RAVK_FOURCC_NONE, nullptr, nullptr, nullptr), 0);
    // The end is queued behind the pushed data. Without it the source would wait for more input
    // and the test would run into its time-out.
    gst_app_src_end_of_stream(GST_APP_SRC(source->element));
    GstMessage *end = gst_bus_timed_pop_filtered(bus, kWaitMs * GST_MSECOND,
                                                 static_cast<GstMessageType>(GST_MESSAGE_EOS | GST_MESSAGE_ERROR));
    ASSERT_NE(end, nullptr);
    ravk_bus_took_message(end);
    EXPECT_EQ(GST_MESSAGE_TYPE(end), GST_MESSAGE_EOS);
    ravk_bus_done_with_message(end);
    gst_message_unref(end);
    gst_object_unref(bus);
    // Exactly one: zero would mean the video pad was missed, and two that it was linked again. The
    // dynamic pad must be null by now because it is held only during the announcement.
    EXPECT_EQ(context.linked.load(), 1);
    EXPECT_EQ(demuxer->dynamic_pad, nullptr);
    EXPECT_GT(samples.samples.load(), 0);
    EXPECT_EQ(ravk_node_stop(pipeline), 0);
    ravk_branches_free(&branches);
    ravk_node_free(&pipeline);
}

TEST_F(NodeTest, CapsTests)
{
    RavkNode *source =
        ravk_node_new_by_type(RAVK_NODE_BINARY_SOURCE, V, 1, nullptr, "video/x-raw, format=(string)I420", 1, 1);
    RavkNode *encoder = make(RAVK_NODE_ENCODER, RAVK_ENC_VP8, V | RAVK_VIDEO_VP8 << 16, 1, "vp8enc", "enc");
    RavkNode *h264 = make(RAVK_NODE_PARSER, RAVK_PARSER_H264, kH264, 1, "h264parse", "parser");
    RavkNode *identity = make(RAVK_NODE_PARSER, 0, V, 1, "identity", "identity");
    ASSERT_TRUE(source && encoder && h264 && identity);
    // The results are computed while the table is being filled, unlike the deferred tables above,
    // so all four nodes must exist before it and stay alive until it is complete.
    struct Case {
        const char *purpose;
        int result, expected;
    };
    // The accept check has three outcomes: 1 for yes, 0 for no and -1 for caps text that cannot be
    // parsed. A format is passed as a four-character code, so RGB16 is written RGB6. The last row
    // compares with null, so a passing result leaves no node to free.
    const Case cases[] = {
        {"raw I420 feeds vp8enc", ravk_node_can_link(source, encoder, nullptr), 1},
        {"raw video does not feed an H.264 parser", ravk_node_can_link(source, h264, nullptr), 0},
        {"vp8enc takes no GL memory", ravk_node_can_link(source, encoder, "memory:GLMemory"), 0},
        {"identity's pads are ANY", ravk_node_caps_is_any(identity, RAVK_SIDE_SINK), 1},
        {"vp8enc's sink is not ANY", ravk_node_caps_is_any(encoder, RAVK_SIDE_SINK), 0},
        {"vp8enc accepts I420", ravk_node_accepts_caps(encoder, RAVK_SIDE_SINK, "video/x-raw", core_fourcc("I420")), 1},
        {"vp8enc refuses RGB16", ravk_node_accepts_caps(encoder, RAVK_SIDE_SINK, "video/x-raw", core_fourcc("RGB6")),
         0},
        {"an unparsable text", ravk_node_accepts_caps(encoder, RAVK_SIDE_SINK, ",,,", RAVK_FOURCC_NONE), -1},
        {"no memory transfer between system-memory nodes", ravk_node_new_memory_transfer(source, encoder) != nullptr,
         0},
    };
    for (const Case &c : cases) EXPECT_EQ(c.result, c.expected) << c.purpose;
    // The loop variable is a copy, so freeing nulls only that copy; the four named pointers must
    // not be used after this line.
    for (RavkNode *n : {source, encoder, h264, identity}) ravk_node_free(&n);
}

}  // namespace
