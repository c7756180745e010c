// The codec evaluation: its trial lists, the choice of the next trial, the
// verdict, the result records and the timing of samples events as tables;
// the driver walking the ladder on a running engine node with measurements
// injected through the trial seam (verdicts, stop, busy state, events as
// the interface reads them); and the driver over the machine's real
// software encoders (Opus, VP8, VP9) with test sources and with generated
// media, for the shape of a run only.
#include "engine/evaluation.h"

#include <gtest/gtest.h>

#include <atomic>
#include <cstring>
#include <functional>
#include <mutex>
#include <string>
#include <vector>

#include "core/notify.h"
#include "core/values.h"
#include "engine/codes.h"
#include "engine/eval_media.h"
#include "engine/offer_tables.h"
#include "provider_support.h"
#include "ravelkit/init.h"
#include "ravelkit/linux_values.h"

using namespace provider_support;

// GLib's library constructor allocates its first quark block and abandons
// it when the quark table grows in gst_init; some plug-ins keep what they
// allocate for the process. Our code runs none of these.
extern "C" const char *__lsan_default_suppressions()
{
    // Each literal is one pattern of the leak checker, and the newline inside it ends that
    // pattern. The four literals are joined into one string, so a pattern added without its
    // newline would run into the next one and neither would match.
    return "leak:_dl_init\n"
           "leak:libpulse.so\n"
           "leak:libgstvulkan\n"
           "leak:libgstximagesrc.so\n";
}

// GLib is built without frame pointers: the fast unwinder stops inside it.
extern "C" const char *__asan_default_options() { return "fast_unwind_on_malloc=0:malloc_context_size=8"; }

namespace {

// These codes are what an encoder's output field is compared with, both in the descriptors built
// below and in the registered encoders that keep_encoders searches. They have to match the codes
// used at registration, or the real-encoder tests find nothing to run.
constexpr uint32_t kOpus = core_fourcc("opus");
constexpr uint32_t kVp8 = core_fourcc("VP8X");
constexpr uint32_t kVp9 = core_fourcc("VP9X");

// The twelve trials of the dialog's limit, 768 x 768 at 30/1.
const CoreVideoMode kDialogLimit = {768, 768, 30, 1};
// The order is the trial list's own: each width step has its 16:9 size and then its square. It
// does not rise by area: 512x512 (262144 pixels) stands before 640x360 (230400). The tests name
// trials by index into this table, so moving an entry changes what they expect.
const CoreVideoMode kDialogLadder[12] = {
    {256, 144, 30, 1}, {256, 256, 30, 1}, {320, 180, 30, 1}, {320, 320, 30, 1}, {384, 216, 30, 1}, {384, 384, 30, 1},
    {512, 288, 30, 1}, {512, 512, 30, 1}, {640, 360, 30, 1}, {640, 640, 30, 1}, {768, 432, 30, 1}, {768, 768, 30, 1},
};

bool equal(const CoreVideoMode &a, const CoreVideoMode &b) { return core_video_mode_equal(&a, &b) == 1; }

std::string text(const CoreVideoMode &m)
{
    return std::to_string(m.width) + "x" + std::to_string(m.height) + "@" + std::to_string(m.rate_num) + "/" +
           std::to_string(m.rate_den);
}

// Fields not set here stay zero through the memset. One flag switches audio and video together: 0
// runs the evaluation on test sources, 1 on generated media.
EngineEvalRequest request(const CoreVideoMode &limit, uint32_t generated = 0)
{
    EngineEvalRequest r;
    std::memset(&r, 0, sizeof r);
    r.generatedAudio = generated;
    r.generatedVideo = generated;
    r.audioBackend = 1;
    r.videoBackend = 1;
    r.sizeLimit = limit;
    return r;
}

// A context of its own for the table tests; no engine node needed.
struct Context {
    // Created without a provider, which is enough for building and reading the tables. The
    // destructor frees the context even when an ASSERT leaves the test early.
    EngineEvalContext *context = engine_eval_context_create(nullptr);
    ~Context() { engine_eval_context_destroy(&context); }
    EngineEvalContext *operator->() { return context; }
};

// The ENGINE_EVT_EVAL_RESULT records a running node posted, whole.
class ResultLog {
public:
    // The subscription carries this object's address as the first user value, so the log must stay
    // where it is until unsubscribe. A key of 0 means the subscription failed.
    void subscribe()
    {
        topic_ = name_of(ENGINE_EVENT_TOPIC);
        CoreTopicSubscription subscription{&ResultLog::on_message, {this, nullptr}};
        key_ = core_topic_subscribe(&topic_, &subscription);
        ASSERT_NE(key_, 0u);
    }
    // The key doubles as the subscribed state: it is set back to 0, so a second call, or a call
    // after a failed subscribe, does nothing.
    void unsubscribe()
    {
        if (key_ != 0) core_topic_unsubscribe(&topic_, key_);
        key_ = 0;
    }
    // Posts a marker behind whatever is already queued and waits until that number is done.
    // Records posted before the call are then in the log, and exact counts can be checked. The
    // marker itself is dropped by the type test in on_message.
    void flush()
    {
        CoreMessage marker{};
        marker.type = kMarker;
        const uint64_t number = core_topic_post(&topic_, &marker);
        ASSERT_NE(number, 0u);
        ASSERT_EQ(core_topic_wait(&topic_, number), CORE_OK);
    }
    // Call flush first, as reset does; otherwise a record still in the queue would land in the
    // emptied log and be taken for the next run's.
    void clear()
    {
        std::lock_guard<std::mutex> guard(lock_);
        records_.clear();
    }
    // Progress records (no rows) or pair results (rows), in posting order.
    std::vector<std::vector<uint8_t>> progress() { return pick(false); }
    std::vector<std::vector<uint8_t>> results() { return pick(true); }
    bool wait_results(size_t count, uint64_t ms = 20000)
    {
        // Polls until at least this many pair results are there. It accepts more than asked for,
        // so tests that need an exact number stop the run, flush and count again.
        return wait_until([&] { return results().size() >= count; }, ms);
    }

private:
    // Tells the two kinds of record apart by size alone: a progress record is the bare 1920-byte
    // header, a pair result has at least the audio row and so 1960 bytes or more. A pair without
    // any video trial therefore still counts as a result. The copies let the caller read without
    // holding the lock.
    std::vector<std::vector<uint8_t>> pick(bool rows)
    {
        std::lock_guard<std::mutex> guard(lock_);
        std::vector<std::vector<uint8_t>> out;
        for (const auto &r : records_)
            if ((r.size() > sizeof(EngineEvalResults)) == rows) out.push_back(r);
        return out;
    }
    // The bytes are copied under the lock, so the log depends neither on the queue's buffer after
    // the return nor on when the test thread reads. Other message types are answered with CORE_OK
    // and ignored.
    static CoreResult on_message(const CoreQueueEntry *message, void **user)
    {
        auto *self = static_cast<ResultLog *>(user[0]);
        if (message->type != ENGINE_EVT_EVAL_RESULT) return CORE_OK;
        const auto *bytes = static_cast<const uint8_t *>(message->data);
        std::lock_guard<std::mutex> guard(self->lock_);
        self->records_.emplace_back(bytes, bytes + message->length);
        return CORE_OK;
    }

    CoreName topic_{};
    uint64_t key_ = 0;
    std::mutex lock_;
    std::vector<std::vector<uint8_t>> records_;
};

// The reference points into the vector's own buffer and is good only while that vector lives
// unchanged. Callers keep the vector in a local, or use the reference within one expression.
const EngineEvalResults &as_results(const std::vector<uint8_t> &bytes)
{
    return *reinterpret_cast<const EngineEvalResults *>(bytes.data());
}

// A record as the interface reads it: 1920 bytes, the row count at 1912,
// then the rows; the audio row first.
void expect_layout(const std::vector<uint8_t> &bytes, uint64_t rows)
{
    // This has to be an ASSERT: the reads below go up to byte 1920 and then through the rows, and
    // a short record would be read past its end. With 13 rows the size is 1920 + 520 = 2440.
    ASSERT_EQ(bytes.size(), 1920 + 40 * rows);
    uint64_t count;
    // Read from the raw byte offset and not through the struct, so that a field added or moved in
    // the struct shows up here even though the code still compiles.
    std::memcpy(&count, &bytes[1912], 8);
    EXPECT_EQ(count, rows);
    const EngineEvalResults &r = as_results(bytes);
    EXPECT_EQ(r.audio.reserved[0] | r.audio.reserved[1] | r.audio.reserved2, 0u);
    EXPECT_EQ(r.video.profile | r.video.codingOptions, 0u);
    // A progress record ends with the header, so even the first row would lie outside its buffer.
    if (rows == 0) return;
    const EngineEvalTrial &audio = r.rows[0];
    EXPECT_EQ(audio.kind, ENGINE_EVAL_KIND_AUDIO);
    EXPECT_EQ(audio.passed, 1u) << "the audio row always passes";
    const EngineAudioFormat low = {8000, 1, 16, ENGINE_BYTE_ORDER_LE, 'S', {0, 0, 0}};
    const EngineAudioFormat high = {48000, 2, 16, ENGINE_BYTE_ORDER_LE, 'S', {0, 0, 0}};
    // Compared as bytes, so the reserved bytes count as well; that is why both expected formats
    // spell out their three zeros. The audio row spans 8000 Hz mono to 48000 Hz stereo, both 16
    // bit, whatever encoder the pair uses.
    EXPECT_EQ(std::memcmp(&audio.minimum.audio.format, &low, sizeof low), 0);
    EXPECT_EQ(std::memcmp(&audio.maximum.audio.format, &high, sizeof high), 0);
    EXPECT_EQ(audio.minimum.audio.reserved | audio.maximum.audio.reserved, 0u);
    // Video rows start at 1, behind the audio row, so the trial at ladder index i is found in row
    // i + 1.
    for (uint64_t i = 1; i < rows; ++i) {
        EXPECT_EQ(r.rows[i].kind, ENGINE_EVAL_KIND_VIDEO);
        EXPECT_TRUE(equal(r.rows[i].minimum.video, {64, 64, 1, 1}));
        EXPECT_LE(r.rows[i].passed, 1u);
    }
}

// An acceleration of 0 makes an entry that is listed but not usable: it gets the output NONE and
// is passed over when pairs are formed. The evaluated maximum stays zero here, so the evaluation
// falls back to the maximum format unless a test fills it in.
CoreAudioCodecDesc audio_encoder(uint32_t acceleration, const RavkAudioFormat &maximum)
{
    CoreAudioCodecDesc d;
    std::memset(&d, 0, sizeof d);
    d.direction = ENGINE_CODEC_LIST_ENCODERS;
    d.acceleration = acceleration;
    d.input = core_fourcc("lpcm");
    d.output = acceleration != 0 ? kOpus : core_fourcc("NONE");
    d.device_number = -1;
    d.minimum_format = maximum;
    d.maximum_format = maximum;
    return d;
}

// The output code comes from the caller even when the acceleration is 0, so a test can list a VP8
// entry that is unusable for its acceleration alone. The alignment of 8 by 4 is the one most
// NextTrial cases pass by hand.
CoreVideoCodecDesc video_encoder(uint32_t acceleration, uint32_t output, const CoreVideoMode &maximum)
{
    CoreVideoCodecDesc d;
    std::memset(&d, 0, sizeof d);
    d.direction = ENGINE_CODEC_LIST_ENCODERS;
    d.acceleration = acceleration;
    d.input = core_fourcc("I420");
    d.output = output;
    d.device_number = -1;
    d.minimum_mode = {64, 64, 1, 1};
    d.maximum_mode = maximum;
    d.alignment_width = 8;
    d.alignment_height = 4;
    return d;
}

const RavkAudioFormat kStereo = {48000, 2, 16, RAVK_AUDIO_BYTE_ORDER_LE, 'S', {}};

// ---- tables ----------------------------------------------------------------

TEST(EvalTables, TrialListsFitTheLimit)
{
    struct Case {
        const char *why;
        CoreVideoMode limit;
        // The unlimited list is 23 sizes at two rates, 46 trials. A limit cuts sizes and rates
        // separately: full HD at 60/1 keeps 17 sizes at both rates, 34; 768x768 keeps 12 sizes,
        // which gives 24 at 60/1 but only 12 at 45/1, where just the 30/1 trials fit.
        uint64_t count;
    } cases[] = {
        {"a zero field: no limit", {0, 0, 0, 0}, 46},
        {"an unset field: no limit", {1920, 1080, 60, 0xFFFFFFFFu}, 46},
        {"the dialog's limit", {768, 768, 30, 1}, 12},
        {"full HD at 60: 17 sizes at both rates", {1920, 1080, 60, 1}, 34},
        {"768 x 768 at 60: both rates", {768, 768, 60, 1}, 24},
        {"a rate between the two", {768, 768, 45, 1}, 12},
        {"60/2 is no 30/1 and not above it", {768, 768, 60, 2}, 0},
        {"below every size", {100, 100, 30, 1}, 0},
    };
    Context c;
    ASSERT_NE(c.context, nullptr);
    for (const Case &k : cases) {
        SCOPED_TRACE(k.why);
        // One context serves all the cases, so each build has to replace the lists of the one
        // before. If it appended, the counts would grow from case to case.
        ASSERT_EQ(engine_eval_build_trials(c.context, &k.limit), CORE_OK);
        ASSERT_EQ(c->videoTrialCount, k.count);
        ASSERT_EQ(c->audioTrialCount, 1u);
        EXPECT_EQ(c->audioTrials[0].kind, ENGINE_EVAL_KIND_AUDIO);
        for (uint64_t i = 0; i < k.count; ++i) {
            EXPECT_EQ(c->videoTrials[i].kind, ENGINE_EVAL_KIND_VIDEO);
            EXPECT_EQ(c->videoTrials[i].passed, 0u);
            EXPECT_TRUE(equal(c->videoTrials[i].minimum.video, {64, 64, 1, 1}));
            // The source runs at 60/1 even for a 30/1 trial; only its size depends on the trial.
            EXPECT_EQ(c->videoSources[i].rate_num, 60u);
        }
    }

    // Without a limit: size by size, 30/1 before 60/1, each with its source.
    const CoreVideoMode none = {0, 0, 0, 0};
    ASSERT_EQ(engine_eval_build_trials(c.context, &none), CORE_OK);
    EXPECT_TRUE(equal(c->videoTrials[0].maximum.video, {256, 144, 30, 1}));
    EXPECT_TRUE(equal(c->videoTrials[1].maximum.video, {256, 144, 60, 1}));
    // In the unlimited list the index is twice the size's position, plus one for 60/1. Index 30 is
    // thus size 15 at 30/1 and index 29 is size 14 at 60/1. The two lie on either side of a change
    // of source, from 1920x1080 to 2048x2048.
    EXPECT_TRUE(equal(c->videoTrials[30].maximum.video, {1280, 1280, 30, 1}));
    EXPECT_TRUE(equal(c->videoSources[30], {2048, 2048, 60, 1}));
    EXPECT_TRUE(equal(c->videoSources[29], {1920, 1080, 60, 1}));
    EXPECT_TRUE(equal(c->videoTrials[45].maximum.video, {3840, 2160, 60, 1}));
    EXPECT_TRUE(equal(c->videoSources[45], {3840, 2160, 60, 1}));

    // The dialog's limit: 1024 x 576 has the same area and is out.
    ASSERT_EQ(engine_eval_build_trials(c.context, &kDialogLimit), CORE_OK);
    // Both sizes have 589824 pixels, so a test by area alone would let 1024x576 in and shift the
    // entries behind it. Width and height have to fit on their own.
    for (uint64_t i = 0; i < 12; ++i) EXPECT_TRUE(equal(c->videoTrials[i].maximum.video, kDialogLadder[i])) << i;
}

TEST(EvalTables, NextTrial)
{
    struct Case {
        const char *why;
        CoreVideoMode current;
        // Sizes are compared after alignment. With a height step of 40, 144 and 148 both lie
        // between 120 and 160 and come out equal, so 256x144 reaches 256x148. With a step of 1 it
        // falls short and the next entry, 256x256, is taken.
        uint32_t alignWidth, alignHeight;
        // 0 looks for a starting trial: the first in list order whose area and rate reach the
        // current mode, or the middle one, 12 / 2 = 6, if none does. So 640x360 starts at 512x512,
        // which is narrower but has more pixels. 1 and -1 move one entry from the current mode,
        // which must then be in the list exactly.
        int direction;
        int picked;  // index into the dialog's ladder; -1 none
    } cases[] = {
        {"a codec larger than every trial starts in the middle", {4096, 4096, 60, 1}, 8, 4, 0, 6},
        {"a rate above every trial starts in the middle", {256, 144, 60, 1}, 8, 4, 0, 6},
        {"the first in list order that reaches it", {640, 360, 30, 1}, 8, 4, 0, 7},
        {"the same mode", {256, 144, 30, 1}, 8, 4, 0, 0},
        {"aligned, the first trial reaches it", {256, 148, 30, 1}, 8, 40, 0, 0},
        {"unaligned, it does not", {256, 148, 30, 1}, 1, 1, 0, 1},
        {"up", {512, 288, 30, 1}, 8, 4, 1, 7},
        {"down", {512, 288, 30, 1}, 8, 4, -1, 5},
        {"up from the last", {768, 768, 30, 1}, 8, 4, 1, -1},
        {"down from the first", {256, 144, 30, 1}, 8, 4, -1, -1},
        {"up from a mode not listed", {500, 500, 30, 1}, 8, 4, 1, -1},
        {"down from a rate not listed", {512, 288, 60, 1}, 8, 4, -1, -1},
    };
    Context c;
    ASSERT_EQ(engine_eval_build_trials(c.context, &kDialogLimit), CORE_OK);
    for (const Case &k : cases) {
        SCOPED_TRACE(k.why);
        // The current mode is both input and output: a pick overwrites it, and no pick leaves it
        // alone. Each case therefore works on a copy and compares with the original afterwards.
        CoreVideoMode current = k.current, source = {0, 0, 0, 0};
        EngineEvalTrial *trial =
            engine_eval_next_trial(c.context, &source, &current, k.alignWidth, k.alignHeight, k.direction);
        if (k.picked < 0) {
            EXPECT_EQ(trial, nullptr);
            EXPECT_TRUE(equal(current, k.current)) << "untouched";
            continue;
        }
        // Compares addresses: the function returns an entry of the context's own list, not a copy.
        // Such a pointer is good only as long as that list.
        ASSERT_EQ(trial, &c->videoTrials[k.picked]);
        EXPECT_TRUE(equal(current, kDialogLadder[k.picked])) << text(current);
        EXPECT_TRUE(equal(source, {1920, 1080, 60, 1}));
    }

    const CoreVideoMode below = {100, 100, 30, 1};
    ASSERT_EQ(engine_eval_build_trials(c.context, &below), CORE_OK);
    CoreVideoMode current = {256, 144, 30, 1}, source;
    EXPECT_EQ(engine_eval_next_trial(c.context, &source, &current, 8, 4, 0), nullptr) << "an empty list";
}

TEST(EvalTables, Verdict)
{
    struct Case {
        const char *why;
        CoreVideoMode mode;
        // The rate is the sample count over the time from first to last, in milliseconds: 250
        // samples from 1000 to 11000 are 25.0 per second. The threshold is the mode's rate less 5,
        // so 25 for 30/1 and 55 for 60/1. At 4/1 that would fall below zero, so the full 4.0 is
        // asked for, and 39 samples in ten seconds fail.
        uint64_t samples, first, last;
        uint32_t passed;
    } cases[] = {
        {"25.0 at 30/1 passes", {256, 144, 30, 1}, 250, 1000, 11000, 1},
        {"24.9 at 30/1 fails", {256, 144, 30, 1}, 249, 1000, 11000, 0},
        {"55 at 60/1 passes", {256, 144, 60, 1}, 550, 1000, 11000, 1},
        {"54.9 at 60/1 fails", {256, 144, 60, 1}, 549, 1000, 11000, 0},
        {"no samples", {256, 144, 30, 1}, 0, 0, 0, 0},
        {"one sample measures no time", {256, 144, 30, 1}, 1, 5000, 5000, 0},
        {"many samples in one millisecond", {256, 144, 30, 1}, 40, 5000, 5000, 0},
        {"no first time", {256, 144, 30, 1}, 250, 0, 11000, 0},
        {"a rate of 5 or less is its own threshold", {256, 144, 4, 1}, 40, 1000, 11000, 1},
        {"below it", {256, 144, 4, 1}, 39, 1000, 11000, 0},
    };
    for (const Case &k : cases) {
        SCOPED_TRACE(k.why);
        EXPECT_EQ(engine_eval_trial_passed(&k.mode, k.samples, k.first, k.last), k.passed);
    }
    // The same numbers pass at 30/1, so the 0 comes from the missing mode alone.
    EXPECT_EQ(engine_eval_trial_passed(nullptr, 250, 1000, 11000), 0u);
}

TEST(EvalTables, ResultRecords)
{
    EXPECT_EQ(engine_eval_result_size(0), 1920u);
    EXPECT_EQ(engine_eval_result_size(13), 1920u + 520u);
    // The limit of 47 rows is the 46 trials of the unlimited list and the audio row, 3800 bytes in
    // all.
    EXPECT_EQ(engine_eval_result_size(ENGINE_EVAL_RESULT_ROWS_MAX), 1920u + 40u * 47u);
    EXPECT_EQ(engine_eval_result_size(ENGINE_EVAL_RESULT_ROWS_MAX + 1), 0u) << "no record past 47 rows";
    // The row count has to be checked before the multiplication. In 64 bits, 40 times this value
    // plus 1920 wraps round to 1880, which would look like a plausible size.
    EXPECT_EQ(engine_eval_result_size(UINT64_MAX), 0u);

    // Filled with a pattern instead of zeros, so that a field the initialiser leaves out shows up
    // as 0xA5 bytes and not as a correct-looking 0.
    std::vector<uint8_t> bytes(engine_eval_result_size(3), 0xA5);
    auto *record = reinterpret_cast<EngineEvalResults *>(bytes.data());
    ASSERT_EQ(engine_eval_result_init(record, 3), record);
    EXPECT_EQ(record->audio.encoder.input, core_fourcc("NONE"));
    EXPECT_EQ(record->audio.encoder.output, core_fourcc("NONE"));
    EXPECT_EQ(record->audio.encoder.device_number, -1);
    EXPECT_EQ(record->video.encoder.input, core_fourcc("NONE"));
    EXPECT_EQ(record->video.encoder.output, core_fourcc("NONE"));
    EXPECT_EQ(record->video.encoder.device_number, -1);
    // The argument only says how many rows to prepare. The stored count starts at 0 and the
    // prepared rows carry kind -1, so a row not yet filled can be told from an audio or video one.
    EXPECT_EQ(record->trialCount, 0u);
    for (int i = 0; i < 3; ++i) {
        EXPECT_EQ(record->rows[i].kind, -1);
        EXPECT_EQ(record->rows[i].passed, 0u);
    }
    EXPECT_EQ(record->audio.encoder.codec_name[0], 0);
    EXPECT_EQ(engine_eval_result_init(record, ENGINE_EVAL_RESULT_ROWS_MAX + 1), nullptr);
    EXPECT_EQ(engine_eval_result_init(nullptr, 1), nullptr);
}

TEST(EvalTables, SamplesEventsAreTimedByPipelineAndMedium)
{
    // The clock counts from its first use, and a time of 0 means "none
    // yet": let it pass its first millisecond.
    core_clock_mono_ns();
    ASSERT_TRUE(wait_until([] { return core_clock_mono_ms() > 0; }));
    Context c;
    const CoreName audio = name_of(ENGINE_EVAL_AUDIO_PIPELINE), video = name_of(ENGINE_EVAL_VIDEO_PIPELINE);
    const CoreName other = name_of("stream.40000000");
    struct Case {
        const char *why;
        uint32_t origin;
        int32_t medium;
        const CoreName *name;
        // 1 means that the event belongs to the evaluation, even if it was not counted, as with
        // origin 0 or audio from the video pipeline. 0 means that it is someone else's, and the
        // caller has to pass it on.
        int answer;
        uint64_t audioSamples, videoSamples;  // after the event
    } cases[] = {
        {"encoded video of the video pipeline", 1, 1, &video, 1, 0, 1},
        {"encoded audio of the audio pipeline", 1, 0, &audio, 1, 1, 1},
        {"origin 0 is not timed but is the evaluation's", 0, 1, &video, 1, 1, 1},
        {"audio from the video pipeline", 1, 0, &video, 1, 1, 1},
        {"another medium", 1, -1, &audio, 1, 1, 1},
        {"another object", 1, 1, &other, 0, 1, 1},
        {"no name", 1, 1, nullptr, 0, 1, 1},
        {"video again", 1, 1, &video, 1, 1, 2},
    };
    // The cases share one context and the counters add up, so their order matters: the totals in
    // each row include the events of the rows above it.
    for (const Case &k : cases) {
        SCOPED_TRACE(k.why);
        EXPECT_EQ(engine_eval_on_result(c.context, k.origin, k.medium, k.name, nullptr), k.answer);
        EXPECT_EQ(c->audioSamples.load(), k.audioSamples);
        EXPECT_EQ(c->videoSamples.load(), k.videoSamples);
    }
    EXPECT_NE(c->videoFirstMs.load(), 0u);
    EXPECT_LE(c->videoFirstMs.load(), c->videoLastMs.load());
    EXPECT_NE(c->audioFirstMs.load(), 0u);
    EXPECT_EQ(engine_eval_on_result(nullptr, 1, 1, &video, nullptr), 0);

    engine_eval_reset_timing(c.context);
    // The six values are joined with OR, so the result is 0 only if every one of them was reset.
    EXPECT_EQ(c->videoSamples.load() | c->videoFirstMs.load() | c->videoLastMs.load() | c->audioSamples.load() |
                  c->audioFirstMs.load() | c->audioLastMs.load(),
              0u);
}

// ---- the driver with injected measurements --------------------------------------

enum class Outcome { Pass, Fail, NoStart, Block };

// The context has no provider; the trial hook stands in for the pipelines and writes the sample
// counters itself. The walk runs on another thread than the test, since a start returns while a
// trial is still blocked. What both sides touch is therefore locked or atomic.
class EvalDriverTest : public ::testing::Test {
protected:
    void SetUp() override
    {
        ASSERT_EQ(engine_node_start(0), CORE_OK);
        context_ = engine_eval_context_create(nullptr);
        ASSERT_NE(context_, nullptr);
        context_->trialHook = {&EvalDriverTest::trial, this};
        log_.subscribe();
    }
    void TearDown() override
    {
        // The context goes first, while the log is still subscribed and the node still runs,
        // because an evaluation left open by a failed test posts through both.
        engine_eval_context_destroy(&context_);
        log_.unsubscribe();
        EngineNode *node = engine_node_running();
        engine_node_stop(&node);
    }

    // The encoder lists, replaced whole; entry 0 is the no-codec entry.
    static void set_encoders(const std::vector<CoreAudioCodecDesc> &audio, const std::vector<CoreVideoCodecDesc> &video)
    {
        // Removing from the end keeps the index of the remaining entries unchanged. A removal that
        // fails leaves the function through the ASSERT; without that the count would never reach 0
        // and the loop would not end.
        while (core_codec_entry_count_audio(ENGINE_CODEC_LIST_ENCODERS) > 0)
            ASSERT_EQ(core_codec_remove_audio(core_codec_entry_count_audio(ENGINE_CODEC_LIST_ENCODERS) - 1, 1), 0);
        while (core_codec_entry_count_video(ENGINE_CODEC_LIST_ENCODERS) > 0)
            ASSERT_EQ(core_codec_remove_video(core_codec_entry_count_video(ENGINE_CODEC_LIST_ENCODERS) - 1, 1), 0);
        // With this entry in front, the first encoder a test passes has index 1, and the reported
        // codec count is one more than the number passed.
        const CoreAudioCodecDesc noAudio = audio_encoder(0, {});
        const CoreVideoCodecDesc noVideo = video_encoder(0, core_fourcc("NONE"), {0, 0, 0, 0});
        ASSERT_EQ(core_codec_add_audio(&noAudio, 1), 0);
        for (const auto &d : audio) ASSERT_EQ(core_codec_add_audio(&d, 1), 0);
        ASSERT_EQ(core_codec_add_video(&noVideo, 1), 0);
        for (const auto &d : video) ASSERT_EQ(core_codec_add_video(&d, 1), 0);
    }

    struct Trial {
        CoreVideoMode mode;
        CoreVideoMode source;
        uint32_t videoOutput;
        EngineAudioFormat audioFormat;
    };

    // Runs in place of a trial's pipelines: 300 samples over ten seconds
    // (30 per second) for a pass, 10 for a failure.
    static CoreResult trial(EngineEvalContext *context, const EngineCaptureAudioPart *audio,
                            const EngineCaptureVideoPart *video, const CoreVideoMode *source, void *user)
    {
        auto *self = static_cast<EvalDriverTest *>(user);
        Outcome outcome;
        {
            // The guard covers the call of outcome_ as well, because reset swaps that function
            // under the same lock. It is released before the blocking branch below; otherwise
            // trials and reset would hang for as long as a trial is blocked.
            std::lock_guard<std::mutex> guard(self->lock_);
            self->trials_.push_back({video->mode, *source, video->encoder.output, audio->format});
            outcome = self->outcome_(video->mode, video->encoder.output);
        }
        // By now the attempt is already in trials_, so a trial that cannot start still counts as
        // walked. It ends the walk, and its row stays not passed.
        if (outcome == Outcome::NoStart) return CORE_ERR;
        if (outcome == Outcome::Block) {
            // Set only once the trial is really inside the hook, which is what the stop test waits
            // for. The loop then ends when the evaluation is no longer running, so a stop must
            // clear that state before it waits for the trial.
            self->blocked_.store(true);
            while (engine_eval_running(context)) core_sleep_ms(5);
            return CORE_OK;
        }
        // 300 samples give 30.0 per second against the 25 that 30/1 needs, and 10 give 1.0. A 60/1
        // trial would need 55 and fail even on Pass, so the limits used with this hook stay at
        // 30/1.
        context->videoSamples.store(outcome == Outcome::Pass ? 300 : 10);
        context->videoFirstMs.store(1000);
        context->videoLastMs.store(11000);
        return CORE_OK;
    }

    std::vector<Trial> trials()
    {
        std::lock_guard<std::mutex> guard(lock_);
        return trials_;
    }
    void reset(std::function<Outcome(const CoreVideoMode &, uint32_t)> outcome)
    {
        log_.flush();  // what an earlier run posted is not this run's
        std::lock_guard<std::mutex> guard(lock_);
        trials_.clear();
        outcome_ = std::move(outcome);
        // Cleared so that the next wait sees the new run's trial. A trial of the previous run that
        // is still blocked has already set the flag and does not set it again.
        blocked_.store(false);
        log_.clear();
    }
    // Runs one evaluation until `results` pair results came, then stops it.
    void run(const CoreVideoMode &limit, size_t results)
    {
        const EngineEvalRequest r = request(limit);
        ASSERT_EQ(engine_eval_start(context_, &r), CORE_OK);
        ASSERT_TRUE(log_.wait_results(results));
        EXPECT_TRUE(engine_eval_running(context_)) << "open after the last result";
        engine_eval_stop(context_);
        log_.flush();
    }

    EngineEvalContext *context_ = nullptr;
    ResultLog log_;
    // Guards trials_ and outcome_, which the hook uses on the evaluation's thread and the tests on
    // theirs. The log has a lock of its own, and blocked_ is atomic because it is polled without
    // one.
    std::mutex lock_;
    std::vector<Trial> trials_;
    std::function<Outcome(const CoreVideoMode &, uint32_t)> outcome_;
    std::atomic<bool> blocked_{false};
};

int ladder_index(const CoreVideoMode &mode)
{
    for (int i = 0; i < 12; ++i)
        if (equal(mode, kDialogLadder[i])) return i;
    return -1;
}

TEST_F(EvalDriverTest, WalksTheLadderUntilTheDirectionChanges)
{
    struct Case {
        const char *why;
        CoreVideoMode codecMaximum;
        std::vector<int> passing;      // ladder indices whose trials pass
        int noStart;                   // a trial that cannot be started; -1 none
        std::vector<int> walked;       // the trials run, in order
        // A pass also marks the rows before it. For the walk 6, 7 only index 6 ran and passed, yet
        // rows 0 to 6 are expected as passed; when 6 fails and 5 passes, rows 0 to 5 are.
        int passedUpTo;                // result rows 0..passedUpTo passed; -1 none
    } cases[] = {
        {"pass, then the next fails", {4096, 4096, 60, 1}, {0, 1, 2, 3, 4, 5, 6}, -1, {6, 7}, 6},
        {"fail, then the one below passes", {4096, 4096, 60, 1}, {0, 1, 2, 3, 4, 5}, -1, {6, 5}, 5},
        {"every trial passes up to the last", {4096, 4096, 60, 1}, {0, 1, 2, 3, 4, 5, 6, 7, 8, 9, 10, 11}, -1,
         {6, 7, 8, 9, 10, 11}, 11},
        {"every trial fails down to the first", {4096, 4096, 60, 1}, {}, -1, {6, 5, 4, 3, 2, 1, 0}, -1},
        {"the first trial is the last one and passes", {768, 768, 30, 1}, {0, 1, 2, 3, 4, 5, 6, 7, 8, 9, 10, 11}, -1,
         {11}, 11},
        {"the start follows list order, not area", {640, 360, 30, 1}, {0, 1, 2, 3, 4, 5, 6, 7, 8}, -1, {7, 8, 9}, 8},
        {"a trial that cannot start ends the walk", {4096, 4096, 60, 1}, {0, 1, 2, 3, 4, 5, 6, 7}, 7, {6, 7}, 6},
    };
    for (const Case &k : cases) {
        SCOPED_TRACE(k.why);
        set_encoders({audio_encoder(1, kStereo)}, {video_encoder(1, kVp8, k.codecMaximum)});
        // The lambda refers to the loop's case. That holds because run stops the evaluation before
        // the iteration ends and the next reset replaces the function before another start.
        reset([&](const CoreVideoMode &mode, uint32_t) {
            const int i = ladder_index(mode);
            if (i == k.noStart) return Outcome::NoStart;
            for (int p : k.passing)
                if (p == i) return Outcome::Pass;
            return Outcome::Fail;
        });
        run(kDialogLimit, 1);

        const std::vector<Trial> walked = trials();
        ASSERT_EQ(walked.size(), k.walked.size());
        const auto progress = log_.progress();
        ASSERT_EQ(progress.size(), k.walked.size()) << "one progress record per trial started";
        for (size_t i = 0; i < walked.size(); ++i) {
            EXPECT_TRUE(equal(walked[i].mode, kDialogLadder[k.walked[i]])) << text(walked[i].mode);
            EXPECT_TRUE(equal(walked[i].source, {1920, 1080, 60, 1}));
            expect_layout(progress[i], 0);
            EXPECT_TRUE(equal(as_results(progress[i]).video.mode, kDialogLadder[k.walked[i]]));
        }

        const auto results = log_.results();
        ASSERT_EQ(results.size(), 1u);
        expect_layout(results[0], 13);
        const EngineEvalResults &r = as_results(results[0]);
        // The header names the mode tried last, not the best one that passed. For the walk 6, 7 it
        // is 512x512, which failed, while the highest passed row is 512x288.
        EXPECT_TRUE(equal(r.video.mode, kDialogLadder[k.walked.back()])) << "the last trial's mode";
        EXPECT_EQ(r.video.encoder.output, kVp8);
        EXPECT_EQ(r.audio.encoder.output, kOpus);
        EXPECT_EQ(r.audioCodecIndex, 1u);
        EXPECT_EQ(r.audioCodecCount, 2u);
        EXPECT_EQ(r.audioUsableCount, 1u);
        EXPECT_EQ(r.videoCodecIndex, 1u);
        EXPECT_EQ(r.videoCodecCount, 2u);
        EXPECT_EQ(r.videoUsableCount, 1u);
        for (int i = 0; i < 12; ++i) {
            EXPECT_TRUE(equal(r.rows[1 + i].maximum.video, kDialogLadder[i]));
            EXPECT_EQ(r.rows[1 + i].passed, i <= k.passedUpTo ? 1u : 0u) << "row of " << text(kDialogLadder[i]);
        }
        EXPECT_FALSE(engine_eval_running(context_));
        EXPECT_EQ(context_->videoTrials, nullptr) << "the stop frees the lists";
        EXPECT_EQ(context_->videoTrialCount, 0u);
    }
}

TEST_F(EvalDriverTest, EveryUsablePairInListOrder)
{
    CoreAudioCodecDesc second = audio_encoder(1, kStereo);
    // A complete evaluated maximum takes precedence over the codec's maximum format, so the pairs
    // with this encoder report 24000 Hz. The first encoder has none and reports 48000.
    second.evaluated_maximum = {24000, 1, 16, RAVK_AUDIO_BYTE_ORDER_LE, 'S', {}};
    // With the no-codec entry at 0, the usable encoders are 1 and 3 in both lists, and 2 is
    // skipped for its acceleration. The video list runs inside the audio list, which gives the
    // pairs 1/1, 1/3, 3/1 and 3/3. The indices reported are list positions and do not count usable
    // entries only.
    set_encoders({audio_encoder(1, kStereo), audio_encoder(0, kStereo), second},
                 {video_encoder(1, kVp8, {4096, 4096, 60, 1}), video_encoder(0, kVp8, {4096, 4096, 60, 1}),
                  video_encoder(1, kVp9, {4096, 4096, 60, 1})});
    // VP8 keeps up, VP9 does not: each pair's rows are its own.
    reset([](const CoreVideoMode &, uint32_t output) { return output == kVp8 ? Outcome::Pass : Outcome::Fail; });
    const CoreVideoMode oneTrial = {256, 144, 30, 1};
    // The limit admits a single trial, so four pairs make exactly four progress records as well.
    run(oneTrial, 4);

    const auto results = log_.results();
    ASSERT_EQ(results.size(), 4u);
    EXPECT_EQ(log_.progress().size(), 4u);
    const struct {
        uint64_t audio, video;
        uint32_t passed;
        uint32_t rate;
    } expected[] = {{1, 1, 1, 48000}, {1, 3, 0, 48000}, {3, 1, 1, 24000}, {3, 3, 0, 24000}};
    for (size_t i = 0; i < 4; ++i) {
        SCOPED_TRACE(i);
        expect_layout(results[i], 2);
        const EngineEvalResults &r = as_results(results[i]);
        EXPECT_EQ(r.audioCodecIndex, expected[i].audio);
        EXPECT_EQ(r.videoCodecIndex, expected[i].video);
        EXPECT_EQ(r.audioCodecCount, 4u);
        EXPECT_EQ(r.audioUsableCount, 2u);
        EXPECT_EQ(r.videoCodecCount, 4u);
        EXPECT_EQ(r.videoUsableCount, 2u);
        EXPECT_EQ(r.rows[1].passed, expected[i].passed);
        EXPECT_EQ(r.audio.format.rate, expected[i].rate) << "the evaluated maximum when complete";
    }
    for (const Trial &t : trials()) EXPECT_NE(t.audioFormat.rate, 0u) << "every trial gets the encoder's format";
}

TEST_F(EvalDriverTest, AnEmptyLadderStillReportsEachPair)
{
    set_encoders({audio_encoder(1, kStereo)},
                 {video_encoder(1, kVp8, {4096, 4096, 60, 1}), video_encoder(1, kVp9, {1280, 720, 30, 1})});
    reset([](const CoreVideoMode &, uint32_t) { return Outcome::Pass; });
    const CoreVideoMode belowEverything = {100, 100, 30, 1};
    // No trial fits 100x100, so the hook is never called and no progress is posted, but each pair
    // still sends a record with the audio row alone. Its mode then comes from the codec, which is
    // why the second encoder has a maximum of its own.
    run(belowEverything, 2);
    EXPECT_TRUE(trials().empty());
    EXPECT_TRUE(log_.progress().empty());
    const auto results = log_.results();
    ASSERT_EQ(results.size(), 2u);
    for (const auto &bytes : results) expect_layout(bytes, 1);
    EXPECT_TRUE(equal(as_results(results[1]).video.mode, {1280, 720, 30, 1})) << "no trial: the codec's maximum";
}

TEST_F(EvalDriverTest, StopEndsTheTrialWithoutAResult)
{
    set_encoders({audio_encoder(1, kStereo)}, {video_encoder(1, kVp8, {4096, 4096, 60, 1})});
    reset([](const CoreVideoMode &, uint32_t) { return Outcome::Block; });
    const EngineEvalRequest r = request(kDialogLimit);
    ASSERT_EQ(engine_eval_start(context_, &r), CORE_OK);
    // Waits until the trial is inside the hook. A stop right after the start could come before any
    // trial, and the counts below would not hold.
    ASSERT_TRUE(wait_until([&] { return blocked_.load(); }));
    EXPECT_TRUE(engine_eval_running(context_)) << "a peer is answered busy";

    // A second start stops the open evaluation first.
    reset([](const CoreVideoMode &, uint32_t) { return Outcome::Block; });
    ASSERT_EQ(engine_eval_start(context_, &r), CORE_OK);
    ASSERT_TRUE(wait_until([&] { return blocked_.load(); }));
    engine_eval_stop(context_);
    log_.flush();
    EXPECT_FALSE(engine_eval_running(context_));
    // The reset above emptied the list while the first trial was still blocked, so this one entry
    // is the second evaluation's. The stopped trial returned CORE_OK with no samples, yet this is
    // not taken as a failure that would lead on to the next lower trial.
    EXPECT_EQ(trials().size(), 1u) << "the walk ends with the stop";
    EXPECT_EQ(log_.progress().size(), 1u);
    EXPECT_TRUE(log_.results().empty()) << "no result for a stopped pair";
    EXPECT_EQ(context_->videoTrials, nullptr);
    EXPECT_EQ(context_->videoSamples.load(), 0u);
    engine_eval_stop(context_);  // a second stop does nothing

    EXPECT_EQ(engine_eval_start(context_, nullptr), CORE_ERR);
    EXPECT_EQ(engine_eval_start(nullptr, &r), CORE_ERR);
    EXPECT_FALSE(engine_eval_running(nullptr));
    engine_eval_stop(nullptr);
    EngineEvalContext *none = nullptr;
    engine_eval_context_destroy(&none);
}

// ---- the driver over real encoders --------------------------------------------

class EvalRealTest : public ::testing::Test {
protected:
    // The order follows the dependencies: the provider needs the node and the media library, the
    // context needs the provider, and the pipeline events are subscribed last but one because
    // their handler uses context_.
    void SetUp() override
    {
        ASSERT_EQ(engine_node_start(0), CORE_OK);
        ASSERT_EQ(ravk_init(RavkCodecProfile(0)), 0);
        ASSERT_EQ(ravk_linux_values_publish(), 0);
        const EngineProviderConfig config = provider_config(0, 0, 0, 0);
        provider_ = engine_media_provider_create(&config);
        ASSERT_NE(provider_, nullptr);
        context_ = engine_eval_context_create(provider_);
        ASSERT_NE(context_, nullptr);
        channel_ = name_of(RAVK_PIPELINE_CHANNEL);
        const CoreNotifySubscription subscription = {&EvalRealTest::on_pipeline_event, {this, nullptr}};
        token_ = core_notify_subscribe(&channel_, &subscription);
        ASSERT_NE(token_, 0u);
        log_.subscribe();
    }
    void TearDown() override
    {
        // The evaluation is stopped while its provider and both subscriptions still exist. The
        // pipeline events are then unsubscribed before the context is destroyed, since the handler
        // reads it, and the context goes before the provider it was built on.
        engine_eval_stop(context_);
        if (token_ != 0) core_notify_unsubscribe(&channel_, token_);
        engine_eval_context_destroy(&context_);
        engine_media_provider_destroy(&provider_);
        log_.unsubscribe();
        ravk_shutdown();
        EngineNode *node = engine_node_running();
        engine_node_stop(&node);
    }

    // Leaves Opus and the given libvpx encoders as the only encoders, so
    // that a run is a few trials long.
    static void keep_encoders(const std::vector<uint32_t> &video)
    {
        CoreAudioCodecDesc opus;
        bool haveOpus = false;
        // The search ends at the first match, so the descriptor is not overwritten by a later
        // entry. Output and acceleration are both checked, which keeps a hardware encoder of the
        // same format out of the run.
        for (uint32_t i = 0; i < core_codec_entry_count_audio(ENGINE_CODEC_LIST_ENCODERS) && !haveOpus; ++i)
            haveOpus = core_codec_get_audio(i, ENGINE_CODEC_LIST_ENCODERS, &opus) == 0 && opus.output == kOpus &&
                       opus.acceleration == RAVK_ACCEL_SOFTWARE;
        ASSERT_TRUE(haveOpus) << "no Opus encoder registered";
        std::vector<CoreVideoCodecDesc> kept;
        for (uint32_t output : video) {
            CoreVideoCodecDesc d;
            bool found = false;
            for (uint32_t i = 0; i < core_codec_entry_count_video(ENGINE_CODEC_LIST_ENCODERS) && !found; ++i)
                found = core_codec_get_video(i, ENGINE_CODEC_LIST_ENCODERS, &d) == 0 && d.output == output &&
                        d.acceleration == RAVK_ACCEL_SOFTWARE;
            ASSERT_TRUE(found) << "no libvpx encoder for " << std::hex << output;
            kept.push_back(d);
        }
        // The descriptors were copied out above, so clearing the lists does not lose them. No
        // no-codec entry is put back, so here the encoders are numbered from 0, in the order the
        // test named them.
        ravk_codec_lists_clear();
        ASSERT_EQ(core_codec_add_audio(&opus, 1), 0);
        for (const auto &d : kept) ASSERT_EQ(core_codec_add_video(&d, 1), 0);
    }

    // The pipeline-event handler's part for the evaluation.
    static CoreResult on_pipeline_event(uint32_t code, const void *in, uint64_t in_len, void *out, uint64_t *,
                                        void **user)
    {
        auto *self = static_cast<EvalRealTest *>(user[0]);
        if (code != RAVK_EVENT_SAMPLES || in_len != sizeof(RavkSampleBatchHeader)) return CORE_NOT_MINE;
        const auto *header = static_cast<const RavkSampleBatchHeader *>(in);
        // Stream 0 is audio and stream 1 is video; any other index becomes -1, a medium the
        // evaluation accepts from its own pipelines but does not count.
        const int32_t medium = header->stream_index <= 1 ? int32_t(header->stream_index) : -1;
        // An event of a pipeline that is not the evaluation's is handed on as not ours. The
        // counters below also take events the evaluation leaves untimed, so they show that samples
        // arrived and not how many were measured.
        if (engine_eval_on_result(self->context_, header->role, medium, &header->stream,
                                  static_cast<const RavkSample *>(out)) == 0)
            return CORE_NOT_MINE;
        (medium == 0 ? self->audioEvents_ : self->videoEvents_).fetch_add(1);
        return CORE_OK;
    }

    bool captures_gone()
    {
        // The captures and their sources are read under the provider's lock, so the four values
        // belong to the same moment.
        CoreLockGuard guard(&provider_->lock);
        return provider_->evalAudioCapture == 0 && provider_->evalVideoCapture == 0 &&
               provider_->evalAudioSources == nullptr && provider_->evalVideoSources == nullptr;
    }

    EngineMediaProvider *provider_ = nullptr;
    EngineEvalContext *context_ = nullptr;
    CoreName channel_{};
    uint64_t token_ = 0;
    ResultLog log_;
    std::atomic<uint64_t> audioEvents_{0};
    std::atomic<uint64_t> videoEvents_{0};
};

const CoreVideoMode kOneTrial = {256, 144, 30, 1};

TEST_F(EvalRealTest, TestSourcesRunOneTrialPerPair)
{
    keep_encoders({kVp8, kVp9});
    const EngineEvalRequest r = request(kOneTrial);
    ASSERT_EQ(engine_eval_start(context_, &r), CORE_OK);
    ASSERT_TRUE(log_.wait_results(2, 60000));
    EXPECT_TRUE(engine_eval_running(context_));
    engine_eval_stop(context_);
    log_.flush();

    EXPECT_GT(videoEvents_.load(), 0u) << "the video pipeline's samples reached the evaluation";
    EXPECT_GT(audioEvents_.load(), 0u);
    const auto progress = log_.progress();
    const auto results = log_.results();
    ASSERT_EQ(progress.size(), 2u);
    ASSERT_EQ(results.size(), 2u);
    const uint32_t outputs[2] = {kVp8, kVp9};
    // The passed value of the video row is left open, because it depends on how fast the machine
    // encodes. Only the order of the pairs and the form of their records are fixed.
    for (size_t i = 0; i < 2; ++i) {
        SCOPED_TRACE(i);
        expect_layout(progress[i], 0);
        expect_layout(results[i], 2);
        const EngineEvalResults &result = as_results(results[i]);
        EXPECT_EQ(result.video.encoder.output, outputs[i]);
        // The index equals the loop counter because keep_encoders adds no entry in front; in the
        // driver tests the first encoder has index 1.
        EXPECT_EQ(result.videoCodecIndex, i);
        EXPECT_EQ(result.audio.encoder.output, kOpus);
        EXPECT_TRUE(equal(result.video.mode, kOneTrial));
        EXPECT_TRUE(equal(result.rows[1].maximum.video, kOneTrial));
    }
    EXPECT_TRUE(captures_gone()) << "each trial stops its pipelines";
}

TEST_F(EvalRealTest, GeneratedMediaFeedsTheEncoders)
{
    keep_encoders({kVp8});
    const EngineEvalRequest r = request(kOneTrial, 1);
    ASSERT_EQ(engine_eval_start(context_, &r), CORE_OK);
    ASSERT_TRUE(log_.wait_results(1, 60000));
    engine_eval_stop(context_);
    log_.flush();

    EXPECT_GT(videoEvents_.load(), 0u) << "generated frames were encoded";
    EXPECT_GT(audioEvents_.load(), 0u) << "generated audio was encoded";
    ASSERT_EQ(log_.results().size(), 1u);
    expect_layout(log_.results()[0], 2);
    // After the stop the context holds no worker and both media codes are back to NONE. An
    // abandoned count of 0 means that no worker thread had to be left behind.
    EXPECT_EQ(context_->audioWorker, nullptr);
    EXPECT_EQ(context_->videoWorker, nullptr);
    EXPECT_EQ(context_->generatedAudioCode, core_fourcc("NONE"));
    EXPECT_EQ(context_->generatedVideoCode, core_fourcc("NONE"));
    EXPECT_EQ(context_->abandoned.load(), 0u);
    EXPECT_TRUE(captures_gone()) << "the workers stop their pipelines";
}

TEST_F(EvalRealTest, StopDuringAGeneratedTrial)
{
    keep_encoders({kVp8});
    const EngineEvalRequest r = request(kOneTrial, 1);
    ASSERT_EQ(engine_eval_start(context_, &r), CORE_OK);
    // Waits for an encoded sample and not just for the progress record, so that the stop meets
    // workers and pipelines that are really running.
    ASSERT_TRUE(wait_until([&] { return videoEvents_.load() > 0; }, 60000)) << "the trial runs";
    engine_eval_stop(context_);
    log_.flush();

    EXPECT_FALSE(engine_eval_running(context_));
    EXPECT_EQ(log_.progress().size(), 1u);
    // Samples had already arrived when the stop came, but a trial cut short gives no verdict, so
    // the pair is dropped without a record.
    EXPECT_TRUE(log_.results().empty());
    EXPECT_EQ(context_->audioWorker, nullptr);
    EXPECT_EQ(context_->videoWorker, nullptr);
    EXPECT_EQ(context_->abandoned.load(), 0u) << "every thread ended within its join";
    EXPECT_TRUE(captures_gone());
}

}  // namespace
