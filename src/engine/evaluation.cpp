/*
 * Measures which video mode each pair of accelerated audio and video encoders can sustain, by
 * running timed capture trials up or down a ladder of sizes and rates. engine_eval_start copies
 * the request, builds the trial lists and starts a driver thread, which walks the pairs and posts
 * a record before each trial and after each finished pair. Samples come back through
 * engine_eval_on_result, which updates atomic counters that the driver judges once both sides of
 * the trial are stopped. Clearing the shared running flag ends waits and loops; the driver must be
 * joined before its lists are freed. A driver that does not end marks the context abandoned, which
 * blocks restart and destruction.
 */
#include "engine/evaluation.h"

#include <cstdlib>
#include <cstring>
#include <new>

#include "core/log.h"
#include "core/sync.h"
#include "core/values.h"
#include "engine/codes.h"
#include "engine/eval_media.h"
#include "engine/names.h"
#include "engine/node.h"
#include "engine/offer_tables.h"

namespace {

constexpr const char *kLog = "evaluation";

// One rung of the ladder; engine_eval_build_trials turns it into one row for each trial rate that
// fits the limit.
struct LadderSize {
    uint32_t width;
    uint32_t height;
    uint32_t sourceWidth;  // what the video test source produces for it
    uint32_t sourceHeight;
};

// Row order is the order of the walk, since engine_eval_next_trial steps to neighbouring indices.
// It goes by width and then height, not strictly by area: 320x180 (57,600 pixels) comes after
// 256x256 (65,536).
const LadderSize kLadder[ENGINE_EVAL_LADDER_SIZES] = {
    {256, 144, 1920, 1080},   {256, 256, 1920, 1080},   {320, 180, 1920, 1080},   {320, 320, 1920, 1080},
    {384, 216, 1920, 1080},   {384, 384, 1920, 1080},   {512, 288, 1920, 1080},   {512, 512, 1920, 1080},
    {640, 360, 1920, 1080},   {640, 640, 1920, 1080},   {768, 432, 1920, 1080},   {768, 768, 1920, 1080},
    {1024, 576, 1920, 1080},  {1024, 1024, 1920, 1080}, {1280, 720, 1920, 1080},  {1280, 1280, 2048, 2048},
    {1920, 1080, 2048, 2048}, {1920, 1920, 2048, 2048}, {2048, 1152, 2560, 1440}, {2048, 2048, 2560, 1440},
    {2560, 1440, 3840, 2160}, {3360, 1890, 3840, 2160}, {3840, 2160, 3840, 2160},
};

// Trial rates in table order; the source always runs at 60/1.
const uint32_t kTrialRates[ENGINE_EVAL_TRIAL_RATES][2] = {{30, 1}, {60, 1}};

// The two audio formats bound the audio row of a result. They are reported as a range and are not
// compared with any measurement.
constexpr EngineAudioFormat kAudioMinimum = {8000, 1, 16, ENGINE_BYTE_ORDER_LE, 'S', {0, 0, 0}};
constexpr EngineAudioFormat kAudioMaximum = {48000, 2, 16, ENGINE_BYTE_ORDER_LE, 'S', {0, 0, 0}};
// Lower end of every video row; the upper end is the ladder mode itself.
constexpr CoreVideoMode kVideoMinimum = {64, 64, 1, 1};

// Stands for "no codec" in four-character code fields, so an unset field can be told from a real
// code.
constexpr uint32_t kNone = core_fourcc("NONE");

// A zero numerator or denominator gives 0.0 instead of a division by zero, so a mode without a
// rate compares as slower than any real one. 30000/1001 gives about 29.97.
double rate_of(uint32_t num, uint32_t den) { return num != 0 && den != 0 ? double(num) / double(den) : 0.0; }

// Widens before multiplying, because the product of two 32-bit sides can exceed 32 bits.
uint64_t area_of(const CoreVideoMode &m) { return uint64_t(m.width) * uint64_t(m.height); }

// Whether `mode` reaches `current`: the same size or a larger area, and the
// same rate or a higher one.
bool mode_reaches(const CoreVideoMode &mode, const CoreVideoMode &current)
{
    // A larger area is enough even when one side is shorter: 1024x1024 (1,048,576) reaches
    // 1280x720 (921,600). An equal area with different sides does not.
    const bool size = (mode.width == current.width && mode.height == current.height) || area_of(mode) > area_of(current);
    // A nominal 30/1 reaches 30000/1001, while 30/1 does not reach 60/1.
    const bool rate = (mode.rate_num == current.rate_num && mode.rate_den == current.rate_den) ||
                      rate_of(mode.rate_num, mode.rate_den) >= rate_of(current.rate_num, current.rate_den);
    return size && rate;
}

// Whether a ladder trial fits the request's limit.
bool trial_fits(const CoreVideoMode &trial, const CoreVideoMode &limit)
{
    // An incomplete limit means no limit: all 23 sizes at both rates fit, giving 46 trials.
    if (!core_video_mode_complete(&limit)) return true;
    // Only the area is compared, so under a 1280x720 limit 768x768 (589,824) fits although it is
    // taller than 720, while 1024x1024 does not fit.
    const bool size = (trial.width == limit.width && trial.height == limit.height) || area_of(trial) < area_of(limit);
    // A rate has to equal the limit's pair of numbers or lie below its value. A limit of 30/1
    // keeps the 30/1 rows and drops the 60/1 rows; a limit of 30000/1001 drops both.
    const bool rate = (trial.rate_num == limit.rate_num && trial.rate_den == limit.rate_den) ||
                      rate_of(limit.rate_num, limit.rate_den) > rate_of(trial.rate_num, trial.rate_den);
    return size && rate;
}

// Pointers and counts are cleared together, so a second call frees nothing twice and loops over
// the lists see no rows.
void free_lists(EngineEvalContext *context)
{
    std::free(context->audioTrials);
    std::free(context->videoTrials);
    std::free(context->videoSources);
    context->audioTrials = nullptr;
    context->videoTrials = nullptr;
    context->videoSources = nullptr;
    context->audioTrialCount = 0;
    context->videoTrialCount = 0;
}

// The encoder's own format: the evaluated maximum when it is complete,
// else the registered maximum.
EngineAudioFormat encoder_format(const CoreAudioCodecDesc &desc)
{
    const RavkAudioFormat &evaluated = desc.evaluated_maximum;
    // Both zero and the all-ones value of a field count as unset; one unset field rejects the
    // whole evaluated format instead of mixing it with the registered one.
    const bool complete = evaluated.rate != 0 && evaluated.rate != 0xFFFFFFFFu && evaluated.channels != 0 &&
                          evaluated.channels != 0xFF && evaluated.bits_per_sample != 0 &&
                          evaluated.bits_per_sample != 0xFF;
    EngineAudioFormat format;
    // Copies raw bytes between differently named types, so EngineAudioFormat has to keep the same
    // layout as the codec description's formats.
    std::memcpy(&format, complete ? &desc.evaluated_maximum : &desc.maximum_format, sizeof(format));
    return format;
}

// One codec pair under test, with the counters that every record carries.
struct Pair {
    CoreAudioCodecDesc audio;
    CoreVideoCodecDesc video;
    EngineAudioFormat audioFormat;
    // Position in the encoder list, not among the usable encoders; it also goes into the codec
    // name of the trial streams.
    uint64_t audioIndex;
    // Counts list entries including those the walk skips, so the index is always below this count
    // but may exceed the usable count.
    uint64_t audioCount;
    uint64_t audioUsable;
    uint64_t videoIndex;
    uint64_t videoCount;
    // Video encoders that could be read and have a non-zero acceleration field, as counted by
    // usable_video_count.
    uint64_t videoUsable;
};

// Zeroes the part first, so that fields not set here do not carry stack contents into the posted
// record.
EngineCaptureAudioPart audio_part(const Pair &pair)
{
    EngineCaptureAudioPart part;
    std::memset(&part, 0, sizeof(part));
    part.encoder = pair.audio;
    part.format = pair.audioFormat;
    return part;
}

// The mode is a separate argument because it changes with each trial while the encoder stays the
// same for the pair.
EngineCaptureVideoPart video_part(const Pair &pair, const CoreVideoMode &mode)
{
    EngineCaptureVideoPart part;
    std::memset(&part, 0, sizeof(part));
    part.encoder = pair.video;
    part.mode = mode;
    return part;
}

// Wipes the record through engine_eval_result_init, so rows have to be written after this call.
// The buffer must have been sized for at least this many rows.
void fill_header(EngineEvalResults *results, uint64_t rows, const Pair &pair, const CoreVideoMode &mode)
{
    engine_eval_result_init(results, rows);
    results->audio = audio_part(pair);
    results->video = video_part(pair, mode);
    results->audioCodecIndex = pair.audioIndex;
    results->audioCodecCount = pair.audioCount;
    results->audioUsableCount = pair.audioUsable;
    results->videoCodecIndex = pair.videoIndex;
    results->videoCodecCount = pair.videoCount;
    results->videoUsableCount = pair.videoUsable;
    // Tells the receiver how many rows follow the header; progress records carry 0.
    results->trialCount = rows;
}

// Reuses the pair's result buffer but sends the header alone. Stale rows behind it do no harm,
// because post_pair_result wipes and refills them before they are sent.
void post_progress(EngineEvalResults *results, const Pair &pair, const CoreVideoMode &mode)
{
    fill_header(results, 0, pair, mode);
    engine_post_event(ENGINE_EVT_EVAL_RESULT, results, engine_eval_result_size(0));
}

// Joins the audio and video lists into one record, audio rows first. The counts must still be the
// ones drive used to size the buffer.
void post_pair_result(EngineEvalContext *context, EngineEvalResults *results, const Pair &pair,
                      const CoreVideoMode &mode)
{
    const uint64_t rows = context->audioTrialCount + context->videoTrialCount;
    fill_header(results, rows, pair, mode);
    EngineEvalTrial *row = results->rows;
    for (uint64_t i = 0; i < context->audioTrialCount; ++i, ++row) {
        *row = context->audioTrials[i];
        // The audio row takes no part in the measurement; it is reported as passed whatever the
        // video trials showed.
        row->passed = 1;
    }
    EngineEvalTrial *video = row;
    // Works on copies, so the passes filled in below reach the posted record but not the context's
    // own list.
    for (uint64_t i = 0; i < context->videoTrialCount; ++i) video[i] = context->videoTrials[i];
    // Every trial listed below the highest passing one counts as passed.
    bool below = false;
    // Counts down with the test before the decrement, so it covers count - 1 to 0 and skips an
    // empty list. Flags 0, 0, 1, 0 become 1, 1, 1, 0: the walk may have started above the lower
    // rows and never tried them.
    for (uint64_t i = context->videoTrialCount; i-- > 0;) {
        if (video[i].passed != 0) below = true;
        if (below) video[i].passed = 1;
    }
    engine_post_event(ENGINE_EVT_EVAL_RESULT, results, engine_eval_result_size(rows));
}

// The driver's wait during a trial: up to 50 x 100 ms, left early on stop.
void trial_wait(EngineEvalContext *context)
{
    // The condition makes a stop take effect within about one wait step instead of after the full
    // trial time.
    core_event_wait_until(nullptr, uint64_t{ENGINE_EVAL_WAIT_ROUNDS} * ENGINE_EVAL_WAIT_STEP_MS, ENGINE_EVAL_WAIT_STEP_MS,
                          [context] { return context->running.load() == 0; });
}

enum TrialOutcome {
    // Says only that both sides started; whether the mode passed is decided later from the sample
    // counters.
    kTrialRan,
    kTrialFailedToStart,  // the walk of this pair ends
    kTrialAbandoned,      // a worker did not end: the evaluation ends
};

// Makes the trial's two sides, waits and stops them again. Whatever part
// was started is stopped, also when the other side failed.
TrialOutcome run_trial(EngineEvalContext *context, const EngineCaptureAudioPart &audio,
                       const EngineCaptureVideoPart &video, const CoreVideoMode &source, const CoreName &audioCodec,
                       const CoreName &videoCodec)
{
    // A hook replaces the whole trial: no worker or source is started, and a result other than
    // CORE_OK ends the walk of the pair. It cannot report an abandoned worker.
    if (context->trialHook.fn != nullptr)
        return context->trialHook.fn(context, &audio, &video, &source, context->trialHook.user) == CORE_OK
                   ? kTrialRan
                   : kTrialFailedToStart;

    CoreName audioPipe, videoPipe;
    // engine_eval_on_result recognises the samples of a trial by these two fixed names, so both
    // places have to use the same constants.
    core_name_format(&audioPipe, "%s", ENGINE_EVAL_AUDIO_PIPELINE);
    core_name_format(&videoPipe, "%s", ENGINE_EVAL_VIDEO_PIPELINE);
    const bool generatedAudio = context->request.generatedAudio != 0;
    const bool generatedVideo = context->request.generatedVideo != 0;

    // Each side is either a worker that generates its input or a capture through the provider from
    // the requested backend, chosen separately for audio and video.
    CoreResult started =
        generatedAudio
            ? engine_eval_audio_worker_start(context, &audio, &audioPipe, &audioCodec)
            : engine_eval_audio_source(context->provider, int32_t(context->request.audioBackend), &audio, &audioPipe,
                                       &audioCodec, &audio.format, nullptr);
    // Video is started only after audio succeeded; if it fails, the audio side is already up and
    // is taken down by the stop steps below.
    if (started == CORE_OK)
        started = generatedVideo
                      ? engine_eval_video_worker_start(context, &video, &videoPipe, &videoCodec, &source)
                      : engine_eval_video_source(context->provider, int32_t(context->request.videoBackend), &video,
                                                 &videoPipe, &videoCodec, &source, nullptr);
    if (started == CORE_OK) trial_wait(context);

    // From here on the steps run whether or not the starts succeeded, because a partly started
    // trial would otherwise leave a side running into the next one.
    bool abandoned = false;
    // Only a generated side has a worker that can fail to end. The result is collected instead of
    // returned at once, so the video side is still stopped when the audio worker hangs.
    if (generatedAudio)
        abandoned |= engine_eval_audio_worker_stop(context) != CORE_OK;
    else
        engine_eval_capture_release(context->provider, 0, 0);
    if (generatedVideo)
        abandoned |= engine_eval_video_worker_stop(context) != CORE_OK;
    else
        engine_eval_capture_release(context->provider, 1, 0);

    // Takes precedence over a failed start: a worker that is still alive may go on using the
    // context, so no further trial may begin.
    if (abandoned) return kTrialAbandoned;
    if (started != CORE_OK) {
        core_log(CORE_LOG_WARN, kLog, "trial %ux%u at %u/%u could not be started (%d)", video.mode.width,
                 video.mode.height, video.mode.rate_num, video.mode.rate_den, started);
        return kTrialFailedToStart;
    }
    return kTrialRan;
}

// Walks the ladder for one pair. The mode of the last trial started (the
// codec's maximum when none was) goes to *lastMode. False when the
// evaluation has to end.
bool walk_pair(EngineEvalContext *context, EngineEvalResults *results, const Pair &pair, CoreVideoMode *lastMode)
{
    // The first search aims at the codec's own maximum; afterwards this holds the mode of the
    // latest trial.
    CoreVideoMode current = pair.video.maximum_mode;
    *lastMode = current;
    CoreName audioCodec, videoCodec;
    // The codec's list index and a stream number form the name, both as eight hex digits: audio
    // encoder 3 gives codec.00000003.stream.00000000. The video stream number is the video bias.
    core_name_format(&audioCodec, "codec.%08X.stream.%08X", uint32_t(pair.audioIndex), 0u);
    core_name_format(&videoCodec, "codec.%08X.stream.%08X", uint32_t(pair.videoIndex), ENGINE_STREAM_BIAS_VIDEO);

    // 0 asks for a starting row, 1 for the next row up and -1 for the next row down.
    int direction = 0;
    uint64_t passes = 0, failures = 0;
    // The walk never turns round, so no row is tried twice and the trial count is a sufficient
    // bound.
    for (uint64_t step = 0; step < context->videoTrialCount; ++step) {
        if (context->running.load() == 0) break;
        EngineCaptureAudioPart audio = audio_part(pair);
        EngineCaptureVideoPart video = video_part(pair, current);
        CoreVideoMode source;
        // video.mode goes in as the mode to start from and comes back as the mode of the chosen
        // row, so the part passed to run_trial already describes this trial.
        EngineEvalTrial *trial = engine_eval_next_trial(context, &source, &video.mode, pair.video.alignment_width,
                                                        pair.video.alignment_height, direction);
        // There is no further row: the walk passed the top row, failed the bottom one, or had no
        // rows at all.
        if (trial == nullptr) break;
        current = video.mode;
        *lastMode = current;

        // Has to come before the sides start, or samples of the previous trial would count towards
        // this one.
        engine_eval_reset_timing(context);
        post_progress(results, pair, current);

        const TrialOutcome outcome = run_trial(context, audio, video, source, audioCodec, videoCodec);
        if (outcome == kTrialAbandoned) return false;
        if (outcome == kTrialFailedToStart) break;

        // The counters are read only after run_trial has stopped both sides. The result goes
        // straight into the context's row, from where post_pair_result picks it up.
        trial->passed = engine_eval_trial_passed(&current, context->videoSamples.load(), context->videoFirstMs.load(),
                                                 context->videoLastMs.load());
        if (trial->passed != 0)
            ++passes;
        else
            ++failures;
        // A pass after a failure, or a failure after a pass, marks the boundary. If 1920x1080
        // fails at 60 and then passes at 30, nothing further up or down needs trying.
        if ((trial->passed != 0 && failures > 0) || (trial->passed == 0 && passes > 0)) break;
        direction = trial->passed != 0 ? 1 : -1;
    }
    return true;
}

// Reads every description in the list; an entry that cannot be read is left out of the count
// without ending it.
uint32_t usable_video_count(uint32_t count)
{
    uint32_t usable = 0;
    CoreVideoCodecDesc desc;
    for (uint32_t i = 0; i < count; ++i)
        if (core_codec_get_video(i, ENGINE_CODEC_LIST_ENCODERS, &desc) == 0 && desc.acceleration != 0) ++usable;
    return usable;
}

// Body of the driver thread. One buffer, sized for the full set of rows, serves all progress and
// result records and is freed at the end.
void drive(EngineEvalContext *context)
{
    const uint64_t rows = context->audioTrialCount + context->videoTrialCount;
    const uint64_t size = engine_eval_result_size(rows);
    // A size of 0 means more rows than a record may hold, so the evaluation ends before any trial.
    if (size == 0) return;
    auto *results = static_cast<EngineEvalResults *>(std::calloc(1, size));
    if (results == nullptr) {
        core_log(CORE_LOG_ERROR, kLog, "no memory for a result record of %llu rows", (unsigned long long)rows);
        return;
    }
    Pair pair;
    std::memset(&pair, 0, sizeof(pair));
    // An audio encoder list that does not exist counts no entries.
    pair.audioCount = core_codec_entry_count_audio(ENGINE_CODEC_LIST_ENCODERS);
    pair.audioUsable = core_codec_count_audio(ENGINE_CODEC_LIST_ENCODERS);
    bool go = true;
    for (uint64_t a = 0; go && a < pair.audioCount && context->running.load() != 0; ++a) {
        if (core_codec_get_audio(int64_t(a), ENGINE_CODEC_LIST_ENCODERS, &pair.audio) != 0) {
            core_log(CORE_LOG_WARN, kLog, "audio encoder %llu cannot be read; evaluation ends", (unsigned long long)a);
            break;
        }
        // Entries without acceleration are passed over but keep their place, so the reported index
        // still matches the codec list.
        if (pair.audio.acceleration == 0) continue;
        pair.audioIndex = a;
        pair.audioFormat = encoder_format(pair.audio);
        // The video list is counted afresh for each audio encoder, so the loop below uses the
        // current number of entries.
        pair.videoCount = core_codec_entry_count_video(ENGINE_CODEC_LIST_ENCODERS);
        pair.videoUsable = usable_video_count(uint32_t(pair.videoCount));
        for (uint64_t v = 0; v < pair.videoCount && context->running.load() != 0; ++v) {
            if (core_codec_get_video(int64_t(v), ENGINE_CODEC_LIST_ENCODERS, &pair.video) != 0) {
                core_log(CORE_LOG_WARN, kLog, "video encoder %llu cannot be read", (unsigned long long)v);
                break;
            }
            // The rows are shared by all pairs; without this reset a pass of the previous pair
            // would show up in the result of this one.
            for (uint64_t i = 0; i < context->audioTrialCount; ++i) context->audioTrials[i].passed = 0;
            for (uint64_t i = 0; i < context->videoTrialCount; ++i) context->videoTrials[i].passed = 0;
            if (pair.video.acceleration == 0) continue;
            pair.videoIndex = v;
            CoreVideoMode lastMode;
            // False means an abandoned worker. Clearing go ends the outer loop too, since break
            // leaves only the loop over the video encoders.
            if (!walk_pair(context, results, pair, &lastMode)) {
                go = false;
                break;
            }
            // After a stop the last wait was cut short, so its measurement says nothing about the
            // pair and no result is posted.
            if (context->running.load() != 0) post_pair_result(context, results, pair, lastMode);
        }
    }
    std::free(results);
}

}  // namespace

// Returns null when memory or a sleeper is missing. The provider is only referenced: destroying
// the context does not release it.
EngineEvalContext *engine_eval_context_create(EngineMediaProvider *provider)
{
    auto *context = new (std::nothrow) EngineEvalContext();
    if (context == nullptr) return nullptr;
    context->provider = provider;
    context->generatedAudioCode = kNone;
    context->generatedVideoCode = kNone;
    context->audioSleeper = core_sleeper_create();
    context->videoSleeper = core_sleeper_create();
    // One missing sleeper makes the context unusable, so whatever was created is released again
    // before returning null.
    if (context->audioSleeper == nullptr || context->videoSleeper == nullptr) {
        core_sleeper_destroy(&context->audioSleeper);
        core_sleeper_destroy(&context->videoSleeper);
        delete context;
        return nullptr;
    }
    return context;
}

// Clears the caller's pointer first, so it is gone even when the context itself has to be kept.
void engine_eval_context_destroy(EngineEvalContext **context)
{
    if (context == nullptr || *context == nullptr) return;
    EngineEvalContext *c = *context;
    *context = nullptr;
    // The driver works on this context, so it has to be stopped before anything is freed.
    engine_eval_stop(c);
    // Keeping the memory is deliberate: a thread that is still running would otherwise read a
    // freed context.
    if (c->abandoned.load() != 0) {
        core_log(CORE_LOG_ERROR, kLog, "a thread of the evaluation did not end; its context is kept");
        return;
    }
    core_sleeper_destroy(&c->audioSleeper);
    core_sleeper_destroy(&c->videoSleeper);
    delete c;
}

// Replaces the lists in two passes with the same filter: the first counts the rows that fit, the
// second fills them, so the index stays inside the allocation. A null limit is refused, whereas an
// incomplete one lets every mode through.
CoreResult engine_eval_build_trials(EngineEvalContext *context, const CoreVideoMode *limit)
{
    if (context == nullptr || limit == nullptr) return CORE_ERR;
    free_lists(context);
    context->audioTrials = static_cast<EngineEvalTrial *>(std::calloc(ENGINE_EVAL_AUDIO_TRIALS, sizeof(EngineEvalTrial)));
    if (context->audioTrials == nullptr) return CORE_ERR;
    context->audioTrialCount = ENGINE_EVAL_AUDIO_TRIALS;
    EngineEvalTrial &audio = context->audioTrials[0];
    audio.kind = ENGINE_EVAL_KIND_AUDIO;
    audio.minimum.audio.format = kAudioMinimum;
    audio.maximum.audio.format = kAudioMaximum;

    uint64_t count = 0;
    for (const LadderSize &size : kLadder)
        for (const auto &rate : kTrialRates)
            count += trial_fits({size.width, size.height, rate[0], rate[1]}, *limit) ? 1 : 0;
    // A limit below every rung is no error: the video lists stay null with a count of 0. Skipping
    // the allocation also avoids calloc with 0 elements, which may return null and look like lack
    // of memory.
    if (count > 0) {
        context->videoTrials = static_cast<EngineEvalTrial *>(std::calloc(count, sizeof(EngineEvalTrial)));
        context->videoSources = static_cast<CoreVideoMode *>(std::calloc(count, sizeof(CoreVideoMode)));
        if (context->videoTrials == nullptr || context->videoSources == nullptr) {
            free_lists(context);
            return CORE_ERR;
        }
    }
    uint64_t i = 0;
    for (const LadderSize &size : kLadder) {
        for (const auto &rate : kTrialRates) {
            const CoreVideoMode mode = {size.width, size.height, rate[0], rate[1]};
            if (!trial_fits(mode, *limit)) continue;
            EngineEvalTrial &trial = context->videoTrials[i];
            trial.kind = ENGINE_EVAL_KIND_VIDEO;
            trial.passed = 0;
            trial.minimum.video = kVideoMinimum;
            trial.maximum.video = mode;
            // Entry i describes the source for video trial i; both arrays share one index and one
            // count.
            context->videoSources[i] = {size.sourceWidth, size.sourceHeight, ENGINE_EVAL_SOURCE_RATE, 1};
            ++i;
        }
    }
    context->videoTrialCount = count;
    return CORE_OK;
}

// Starting again replaces an evaluation in progress, because the old one is stopped first. Each
// failure after that goes through engine_eval_stop, which leaves no flag or list behind.
CoreResult engine_eval_start(EngineEvalContext *context, const EngineEvalRequest *request)
{
    if (context == nullptr || request == nullptr) return CORE_ERR;
    engine_eval_stop(context);
    // A driver that was abandoned may still be walking: a second one would
    // share the context with it.
    if (context->abandoned.load() != 0) return CORE_ERR;
    // The driver outlives this call, so it works from the context's copy and not from the caller's
    // record.
    std::memcpy(&context->request, request, sizeof(context->request));
    if (engine_eval_build_trials(context, &context->request.sizeLimit) != CORE_OK) {
        engine_eval_stop(context);
        return CORE_ERR;
    }
    // Must be set before the thread starts: the driver's loops end at once when they find 0.
    context->running.store(1);
    context->driver = core_thread_start(engine_eval_driver_thread, context, nullptr, "eval.driver");
    if (context->driver == nullptr) {
        engine_eval_stop(context);
        return CORE_ERR;
    }
    return CORE_OK;
}

// Also works when no driver exists, which lets engine_eval_start use it for clean-up.
void engine_eval_stop(EngineEvalContext *context)
{
    if (context == nullptr) return;
    // Has to precede the join, since the driver leaves its waits and loops only when it sees this
    // flag cleared.
    context->running.store(0);
    bool keepLists = false;
    // The join is bounded in time; a non-zero result means the thread may still be running and the
    // lists must not be freed.
    if (context->driver != nullptr && core_thread_join_ms(&context->driver, ENGINE_EVAL_DRIVER_JOIN_MS) != 0) {
        core_log(CORE_LOG_ERROR, kLog, "the evaluation driver did not end; its trial lists are kept");
        context->abandoned.store(1);
        keepLists = true;
    }
    engine_eval_reset_timing(context);
    if (keepLists) {
        // Left to the abandoned driver: it may still read them.
        context->audioTrials = nullptr;
        context->videoTrials = nullptr;
        context->videoSources = nullptr;
        context->audioTrialCount = 0;
        context->videoTrialCount = 0;
    } else {
        free_lists(context);
    }
}

// Tells whether an evaluation was started and has not been stopped since; a null context counts as
// not running.
bool engine_eval_running(const EngineEvalContext *context)
{
    return context != nullptr && context->running.load() != 0;
}

// Six separate stores, not one atomic step, so it belongs between trials, when no samples are
// expected.
void engine_eval_reset_timing(EngineEvalContext *context)
{
    if (context == nullptr) return;
    context->audioFirstMs.store(0);
    context->videoFirstMs.store(0);
    context->audioLastMs.store(0);
    context->videoLastMs.store(0);
    context->audioSamples.store(0);
    context->videoSamples.store(0);
}

// Returns 1 whenever the name is one of the two trial pipelines, even if the event was not
// counted, so that the caller does not forward it. Each call adds one, however many samples the
// event carries.
int engine_eval_on_result(EngineEvalContext *context, uint32_t origin, int32_t medium, const CoreName *name,
                          const RavkSample *samples)
{
    (void)samples;  // the evaluation counts events, not samples
    if (context == nullptr || name == nullptr) return 0;
    const bool audio = core_name_cmp_str(name->key, ENGINE_EVAL_AUDIO_PIPELINE) == 0;
    const bool video = !audio && core_name_cmp_str(name->key, ENGINE_EVAL_VIDEO_PIPELINE) == 0;
    // An event counts only with a non-zero origin and the medium that fits its pipeline: 0 for
    // audio, 1 for video.
    if (origin != 0 && ((audio && medium == 0) || (video && medium == 1))) {
        std::atomic<uint64_t> &first = audio ? context->audioFirstMs : context->videoFirstMs;
        std::atomic<uint64_t> &last = audio ? context->audioLastMs : context->videoLastMs;
        std::atomic<uint64_t> &count = audio ? context->audioSamples : context->videoSamples;
        const uint64_t now = core_clock_mono_ns() / 1000000;
        last.store(now);
        uint64_t none = 0;
        // Writes only while the stored time is still 0, so the first event sets it and later ones
        // leave it alone. This is why 0 means "no sample yet" in engine_eval_trial_passed.
        first.compare_exchange_strong(none, now);
        count.fetch_add(1);
    }
    return audio || video ? 1 : 0;
}

// Returns 0 for too many rows. That cannot be mistaken for a real size, because a record without
// rows still has its header.
uint64_t engine_eval_result_size(uint64_t rows)
{
    if (rows > ENGINE_EVAL_RESULT_ROWS_MAX) return 0;
    return sizeof(EngineEvalResults) + rows * sizeof(EngineEvalTrial);
}

// The buffer must hold engine_eval_result_size(rows) bytes, all of which are overwritten. Codec
// codes, device numbers and row kinds get explicit "nothing" values, because zero could pass for a
// real one.
EngineEvalResults *engine_eval_result_init(EngineEvalResults *record, uint64_t rows)
{
    const uint64_t size = engine_eval_result_size(rows);
    if (record == nullptr || size == 0) return nullptr;
    std::memset(record, 0, size);
    record->audio.encoder.input = kNone;
    record->audio.encoder.output = kNone;
    record->audio.encoder.device_number = -1;
    record->video.encoder.input = kNone;
    record->video.encoder.output = kNone;
    record->video.encoder.device_number = -1;
    for (uint64_t i = 0; i < rows; ++i) record->rows[i].kind = ENGINE_EVAL_KIND_EMPTY;
    return record;
}

// Returns the full number of modes, 46, whatever the capacity. A caller can pass null to learn the
// size and then call again with a buffer.
uint64_t engine_eval_modes(CoreVideoMode *out, uint64_t capacity)
{
    uint64_t n = 0;
    for (const LadderSize &size : kLadder)
        for (const auto &rate : kTrialRates) {
            if (out != nullptr && n < capacity) out[n] = {size.width, size.height, rate[0], rate[1]};
            ++n;
        }
    return n;
}

// Picks a row and writes its mode to *current and its source mode to *source. The returned pointer
// leads into the context's list, so it is valid only until the lists are rebuilt or freed.
EngineEvalTrial *engine_eval_next_trial(EngineEvalContext *context, CoreVideoMode *source, CoreVideoMode *current,
                                        uint32_t alignWidth, uint32_t alignHeight, int direction)
{
    if (context == nullptr || source == nullptr || current == nullptr || context->videoTrials == nullptr ||
        context->videoTrialCount == 0)
        return nullptr;
    const uint64_t count = context->videoTrialCount;
    uint64_t pick = count;
    // On the first call *current is the codec's maximum. For 1920x1080 at 60/1, the 1920x1080 row
    // at 30/1 falls short on rate and the row at 60/1 reaches it.
    if (direction == 0) {
        for (uint64_t i = 0; i < count && pick == count; ++i) {
            CoreVideoMode mode = context->videoTrials[i].maximum.video;
            if (mode_reaches(mode, *current)) {
                pick = i;
                continue;
            }
            // A row that falls short as listed is checked again after alignment to the encoder's
            // needs. Only the local copy is aligned; the trial keeps the listed size.
            core_video_mode_align(&mode, alignWidth, alignHeight);
            if (mode_reaches(mode, *current)) pick = i;
        }
        // When no row reaches the codec's maximum, the walk starts in the middle: of 46 rows that
        // is index 23, 768x768 at 60/1.
        if (pick == count) pick = count / 2;
    } else {
        // Finds the previous row by exact mode. This works because the previous call wrote
        // *current from that very row; a mode outside the list ends the walk.
        uint64_t at = count;
        for (uint64_t i = 0; i < count && at == count; ++i)
            if (core_video_mode_equal(&context->videoTrials[i].maximum.video, current)) at = i;
        if (at == count) return nullptr;
        if (direction > 0) {
            if (at + 1 >= count) return nullptr;
            pick = at + 1;
        } else {
            if (at == 0) return nullptr;
            pick = at - 1;
        }
    }
    EngineEvalTrial *trial = &context->videoTrials[pick];
    *current = trial->maximum.video;
    *source = context->videoSources[pick];
    return trial;
}

// Judges a trial by its average rate: 290 samples over 5000 ms make 58 per second, enough for a
// 60/1 mode, while 270 make 54 and fail.
uint32_t engine_eval_trial_passed(const CoreVideoMode *mode, uint64_t samples, uint64_t firstMs, uint64_t lastMs)
{
    if (mode == nullptr) return 0;
    const double target = rate_of(mode->rate_num, mode->rate_den);
    // Allows five samples per second below the target, so 60 needs 55 and 30 needs 25. Targets of
    // 5 or less have to be met in full, since the allowance would bring them to zero or below.
    const double threshold = target > 5.0 ? target - 5.0 : target;
    // Two samples in the same millisecond (or one alone) measure no time.
    const double measured = samples != 0 && firstMs != 0 && lastMs > firstMs
                                ? double(samples) * 1000.0 / double(lastMs - firstMs)
                                : 0.0;
    return measured >= threshold ? 1 : 0;
}

// Thread entry; args[0] is the context passed to core_thread_start. The lists are not freed here
// but by engine_eval_stop after the join.
int engine_eval_driver_thread(void **args)
{
    auto *context = static_cast<EngineEvalContext *>(args[0]);
    if (context == nullptr) return 0;
    drive(context);
    engine_eval_reset_timing(context);
    return 0;
}
