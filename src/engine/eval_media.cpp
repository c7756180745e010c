/*
 * Generates random audio and a colour-bar picture and pushes them into an evaluation capture at a
 * steady rate. The start functions write the generated-media settings into the shared context,
 * raise a running flag and only then start the thread, which reads those settings once on entry.
 * Each thread builds its media, opens its source, looks up the capture handle under the provider's
 * lock and pushes until the flag drops or a push fails. It then releases the capture before
 * freeing its buffers. The stop functions clear the flag and join, and the worker block is deleted
 * only after a successful join.
 */
#include "engine/eval_media.h"

#include <algorithm>
#include <cstdlib>
#include <cstring>
#include <new>

#include "core/clock.h"
#include "core/handle.h"
#include "core/log.h"
#include "core/random.h"
#include "core/thread.h"
#include "engine/evaluation.h"
#include "ravelkit/feed.h"
#include "ravelkit/provider.h"

namespace {

constexpr const char *kLog = "evaluation";
constexpr uint32_t kLpcm = core_fourcc("lpcm");
constexpr uint32_t kRgbx = core_fourcc("RGBx");
// Marks a medium as not generated. With this code engine_eval_audio_bytes_per_second gives 0, so
// an audio thread that read it would end before making a source.
constexpr uint32_t kNone = core_fourcc("NONE");

// Indexed by bar number, so the order here is the order on screen. Yellow 0xFF00C0C0 lies in
// little-endian memory as C0 C0 00 FF: red and green set, blue zero.
constexpr uint32_t kBarColours[ENGINE_EVAL_BAR_COUNT] = {
    ENGINE_EVAL_GREY,    ENGINE_EVAL_YELLOW, ENGINE_EVAL_CYAN, ENGINE_EVAL_GREEN,
    ENGINE_EVAL_MAGENTA, ENGINE_EVAL_RED,    ENGINE_EVAL_BLUE, ENGINE_EVAL_NEAR_BLACK,
};

// sizeof counts the terminating zero, hence the + 1. text_block passes a fixed length of 32, so a
// shorter text would be read past its end.
static_assert(sizeof(ENGINE_EVAL_AUDIO_TAG_1) == ENGINE_EVAL_TAG_LENGTH + 1 &&
                  sizeof(ENGINE_EVAL_AUDIO_TAG_2) == ENGINE_EVAL_TAG_LENGTH + 1 &&
                  sizeof(ENGINE_EVAL_VIDEO_TAG_1) == ENGINE_EVAL_TAG_LENGTH + 1 &&
                  sizeof(ENGINE_EVAL_VIDEO_TAG_2) == ENGINE_EVAL_TAG_LENGTH + 1,
              "the source texts are 32 characters long");

// 8820 becomes 8824, while 0 and multiples of 8 stay as they are.
uint64_t round_up8(uint64_t value) { return (value + 7) / 8 * 8; }

bool part_usable(uint32_t value) { return value != 0 && value != 0xFFFFFFFFu; }

// Nanoseconds of one period of num/den per second; 0 for a zero part.
uint64_t period_ns(const uint32_t rate[2])
{
    // 10/1 gives 100000000 ns and 60/1 gives 16666666 ns, the fraction being dropped. The zero
    // check also guards the division.
    if (rate[0] == 0 || rate[1] == 0) return 0;
    return uint64_t(rate[1]) * 1000000000ull / rate[0];
}

// Sleeps in pacing steps until one period after t0 is less than a step
// away, or the worker's flag drops.
void pace(CoreSleeper *sleeper, uint64_t t0, uint64_t period, const std::atomic<uint32_t> &running)
{
    // The flag is tested before every step, so a stop is noticed within about one step instead of
    // a whole period. The loop ends with less than 500 µs of the period left, so a push may go out
    // slightly early.
    while (running.load() != 0 && core_clock_mono_ns() + ENGINE_EVAL_PACING_STEP_NS <= t0 + period) {
        // A failed wait returns at once, so the 1 ms sleep keeps this loop from spinning.
        if (core_sleeper_wait(sleeper, ENGINE_EVAL_PACING_STEP_NS) != 0) core_sleep_ms(1);
    }
}

void put_word(uint8_t *at, uint32_t word) { std::memcpy(at, &word, sizeof(word)); }

uint64_t capture_of(EngineMediaProvider *provider, int medium)
{
    // The slots are written under the same lock when a capture is released, so the handle must be
    // read under it too.
    CoreLockGuard guard(&provider->lock);
    return medium == 0 ? provider->evalAudioCapture : provider->evalVideoCapture;
}

void text_block(RavkDeviceText *out, const char *text)
{
    ravk_device_text_set(out, 0, text, ENGINE_EVAL_TAG_LENGTH);
}

// Joins a worker; its block is freed only when the thread has ended.
template <typename Block>
CoreResult join_worker(EngineEvalContext *context, CoreThreadRecord **worker, std::atomic<uint32_t> *flag)
{
    // Cleared even when there is no worker to join, and before the join, since the worker's push
    // loop ends only on this flag or on a failed push.
    flag->store(0);
    if (*worker == nullptr) return CORE_OK;
    // Taken out of the thread record before the join, because the record is not to be read once
    // the thread has been joined.
    auto *block = static_cast<Block *>((*worker)->args[0]);
    if (core_thread_join(worker) != 0) {
        // The thread may still be reading its block, so deleting it here would pull memory from
        // under it. The abandoned mark tells the rest of the evaluation that a thread is still
        // using the context.
        core_log(CORE_LOG_ERROR, kLog, "an evaluation worker did not end; its block is kept");
        context->abandoned.store(1);
        return CORE_ERR;
    }
    delete block;
    return CORE_OK;
}

}  // namespace

uint64_t engine_eval_audio_bytes_per_second(const EngineAudioFormat *format, uint32_t code)
{
    if (format == nullptr || code != kLpcm) return 0;
    // The first factor is widened so the whole product is 64-bit. Two channels of 16 bits at 48000
    // give 192000 bytes.
    return uint64_t(format->channels) * format->bits * format->rate / 8;
}

uint64_t engine_eval_audio_chunk_bytes(uint64_t bytesPerSecond, const uint32_t rate[2])
{
    if (rate == nullptr || rate[0] == 0 || rate[1] == 0 || bytesPerSecond == 0) return 0;
    // A rate below one chunk per second truncates to 0: no chunk size.
    const uint64_t perSecond = uint64_t(double(rate[0]) / double(rate[1]));
    if (perSecond == 0) return 0;
    // At ten chunks per second 192000 bytes give 19200. Mono 16-bit sound at 44100 has 88200
    // bytes, whose tenth, 8820, is rounded up to 8824.
    return round_up8(bytesPerSecond / perSecond);
}

uint64_t engine_eval_audio_next_chunk(uint64_t *offset, uint64_t chunk, uint64_t bytesPerSecond)
{
    // An offset at or past the end gives 0 and is left unchanged. The offset must therefore start
    // inside the second, as the worker's does at 0.
    if (offset == nullptr || *offset >= bytesPerSecond) return 0;
    // With 88200 bytes and chunks of 8824, nine full chunks reach offset 79416 and the tenth is
    // cut to 8784. The offset then passes the end and returns to 0, so the same second repeats
    // without reading beyond the buffer.
    const uint64_t length = std::min(chunk, bytesPerSecond - *offset);
    *offset += chunk;
    if (*offset >= bytesPerSecond) *offset = 0;
    return length;
}

void engine_eval_audio_fill(uint8_t *buffer, uint64_t size, const EngineAudioFormat *format)
{
    if (buffer == nullptr || format == nullptr) return;
    if (format->sampleType == 'F') {
        if (format->bits == 32) {
            // Only whole samples are written; a tail shorter than one sample keeps its old bytes.
            // memcpy spares the buffer any alignment requirement.
            for (uint64_t at = 0; at + sizeof(float) <= size; at += sizeof(float)) {
                const float value = float(core_rand() / 32767.0);
                std::memcpy(buffer + at, &value, sizeof(value));
            }
        } else if (format->bits == 64) {
            for (uint64_t at = 0; at + sizeof(double) <= size; at += sizeof(double)) {
                // Stretches the generator's range around zero: 0 gives -1 and 32767 gives 1.
                const double value = core_rand() / 32767.0 * 2.0 - 1.0;
                std::memcpy(buffer + at, &value, sizeof(value));
            }
        } else {
            std::memset(buffer, 0, size);
        }
        return;
    }
    for (uint64_t at = 0; at < size; ++at) buffer[at] = uint8_t(core_rand() & 0xFF);
}

void engine_eval_audio_record(RavkDeviceRecord *out, const EngineAudioFormat *format, uint32_t code, int32_t backend)
{
    if (out == nullptr || format == nullptr) return;
    // Clears the fields not set below as well, so nothing left over from the caller's memory
    // reaches the framework.
    std::memset(out, 0, sizeof(*out));
    out->number = -1;
    core_name_format(&out->id, "%s", ENGINE_EVAL_AUDIO_STREAM);
    out->block_size = engine_eval_audio_bytes_per_second(format, code);
    out->format_code = kLpcm;
    text_block(&out->name, ENGINE_EVAL_AUDIO_TAG_1);
    text_block(&out->path, ENGINE_EVAL_AUDIO_TAG_2);
    out->flags = 1;
    out->backend = backend;
    static_assert(sizeof(out->tail.audio.format) == sizeof(*format), "the two audio formats have the same bytes");
    // A raw byte copy between two separate struct types. The assertion above checks only their
    // size, so a change to the field order of either one must be made in both.
    std::memcpy(&out->tail.audio.format, format, sizeof(*format));
}

void engine_eval_video_record(RavkDeviceRecord *out, uint32_t width, uint32_t height, int32_t backend)
{
    if (out == nullptr) return;
    std::memset(out, 0, sizeof(*out));
    out->number = -1;
    core_name_format(&out->id, "%s", ENGINE_EVAL_VIDEO_STREAM);
    const CoreFrameSize size = {width, height};
    // The size of one whole frame, which for 1920 x 1080 at four bytes per pixel is 8294400 bytes.
    out->block_size = core_frame_size(kRgbx, &size);
    out->format_code = kRgbx;
    text_block(&out->name, ENGINE_EVAL_VIDEO_TAG_1);
    text_block(&out->path, ENGINE_EVAL_VIDEO_TAG_2);
    out->flags = 1;
    out->backend = backend;
    out->tail.app_video.mode = {width, height, ENGINE_EVAL_SOURCE_RATE, 1};
}

CoreResult engine_eval_picture_layout(EngineEvalPicture *out, uint32_t width, uint32_t height, const uint32_t rate[2],
                                      uint32_t code)
{
    if (out == nullptr || rate == nullptr) return CORE_ERR_INVALID;
    // Cleared before the checks, so a refused layout leaves zero height and no patch, and the bar
    // and patch-placing functions then do nothing with it.
    std::memset(out, 0, sizeof(*out));
    if (!part_usable(width) || !part_usable(height) || !part_usable(rate[0]) || !part_usable(rate[1]))
        return CORE_ERR_INVALID;
    const uint32_t bytesPerPixel = core_frame_bpp(code) / 8;
    // The colours are 32-bit words.
    if (bytesPerPixel != sizeof(uint32_t)) return CORE_ERR_INVALID;
    // Widths below 8 give a bar of 0 and are refused. For 1366 the eighth is 170, rounded up to
    // 176.
    const uint64_t bar = round_up8(width / ENGINE_EVAL_BAR_COUNT);
    if (bar == 0) return CORE_ERR_INVALID;
    const uint64_t seven = bar * (ENGINE_EVAL_BAR_COUNT - 1);
    // The last bar takes what seven bars leave, so the widths always add up to the frame width:
    // 1366 - 7 * 176 = 134. It may also be wider than the others, as 15 against 8 for width 71. At
    // width 100 seven bars of 16 already need 112, so the layout is refused.
    const uint64_t last = bar * ENGINE_EVAL_BAR_COUNT == width ? bar : width > seven ? width - seven : 0;
    if (last == 0) return CORE_ERR_INVALID;
    for (uint32_t i = 0; i + 1 < ENGINE_EVAL_BAR_COUNT; ++i) out->bars[i] = uint32_t(bar);
    out->bars[ENGINE_EVAL_BAR_COUNT - 1] = uint32_t(last);

    out->width = width;
    out->height = height;
    out->bytesPerPixel = bytesPerPixel;
    out->rowBytes = uint64_t(width) * bytesPerPixel;
    out->frameBytes = out->rowBytes * height;
    // About 40 % of each side, in steps of 8, but never past the frame.
    out->noiseWidth = uint32_t(std::min<uint64_t>(round_up8(uint64_t(width) * 40 / 100), width));
    out->noiseHeight = uint32_t(std::min<uint64_t>(round_up8(uint64_t(height) * 40 / 100), height));
    // A height of 1 or 2 gives 40 % truncated to 0. Both sides are then zeroed, so that no patch
    // has only one dimension. This must come before the row size and position are worked out from
    // them.
    if (out->noiseWidth == 0 || out->noiseHeight == 0) out->noiseWidth = out->noiseHeight = 0;
    out->noiseRowBytes = uint64_t(out->noiseWidth) * bytesPerPixel;
    out->noiseTop = (height - out->noiseHeight) / 2;
    // Centres the patch in bytes. For 1920 x 1080 the patch is 768 x 432, its top row is 324, and
    // its left edge is (7680 - 3072) / 2 = 2304 bytes, or pixel 576.
    out->noiseLeftBytes = (out->rowBytes - out->noiseRowBytes) / 2;
    return CORE_OK;
}

void engine_eval_picture_bars(const EngineEvalPicture *picture, uint8_t *frame)
{
    if (picture == nullptr || frame == nullptr || picture->height == 0) return;
    uint8_t *row = frame;
    // The bar widths sum to the frame width, so this fills exactly the first row. The other rows
    // are copies of it.
    for (uint32_t b = 0; b < ENGINE_EVAL_BAR_COUNT; ++b)
        for (uint32_t x = 0; x < picture->bars[b]; ++x, row += sizeof(uint32_t)) put_word(row, kBarColours[b]);
    for (uint32_t y = 1; y < picture->height; ++y) std::memcpy(frame + y * picture->rowBytes, frame, picture->rowBytes);
}

void engine_eval_picture_noise(const EngineEvalPicture *picture, uint8_t *noise)
{
    if (picture == nullptr || noise == nullptr) return;
    // The buffer must hold noiseRowBytes * noiseHeight bytes, packed without the frame's row
    // spacing.
    const uint64_t pixels = uint64_t(picture->noiseWidth) * picture->noiseHeight;
    for (uint64_t i = 0; i < pixels; ++i)
        put_word(noise + i * sizeof(uint32_t), (core_rand() & 1) != 0 ? ENGINE_EVAL_GREY : ENGINE_EVAL_NEAR_BLACK);
}

void engine_eval_picture_place_noise(const EngineEvalPicture *picture, uint8_t *frame, const uint8_t *noise,
                                     uint32_t r)
{
    if (picture == nullptr || frame == nullptr || noise == nullptr || picture->noiseHeight == 0) return;
    // Shifting the start row makes the picture differ between frames without drawing new noise.
    // With 432 rows and r = 1000 the start is 136: patch rows 0 to 295 take noise rows 136 to 431,
    // and row 296 wraps to noise row 0.
    const uint32_t start = r % picture->noiseHeight;
    for (uint32_t i = 0; i < picture->noiseHeight; ++i) {
        const uint32_t from = (start + i) % picture->noiseHeight;
        std::memcpy(frame + uint64_t(picture->noiseTop + i) * picture->rowBytes + picture->noiseLeftBytes,
                    noise + uint64_t(from) * picture->noiseRowBytes, picture->noiseRowBytes);
    }
}

uint32_t engine_eval_noise_offset(void)
{
    uint32_t r = 0;
    // Low bytes 1, 2, 3 and 4 give 0x01020304.
    for (int i = 0; i < 4; ++i) r = r << 8 | uint32_t(core_rand() & 0xFF);
    return r;
}

RavkSample engine_eval_sample(uint8_t *data, uint64_t size, bool first)
{
    RavkSample sample;
    std::memset(&sample, 0, sizeof(sample));
    sample.pts = -1;
    sample.dts = -1;
    sample.duration = -1;
    sample.flags = first ? RAVK_SAMPLE_DISCONT | RAVK_SAMPLE_KEY : RAVK_SAMPLE_KEY;
    // The sample only points at the caller's data, so the buffer must stay valid for as long as
    // the receiver may read it.
    sample.data = data;
    sample.size = size;
    sample.next = nullptr;
    return sample;
}

void engine_eval_capture_release(EngineMediaProvider *provider, int medium, uint64_t handle)
{
    if (provider == nullptr) return;
    uint64_t capture;
    RavkDeviceList *sources;
    {
        CoreLockGuard guard(&provider->lock);
        uint64_t &slot = medium == 0 ? provider->evalAudioCapture : provider->evalVideoCapture;
        RavkDeviceList *&registry = medium == 0 ? provider->evalAudioSources : provider->evalVideoSources;
        // A later trial's capture is not this caller's to stop.
        if (handle != 0 && slot != handle) return;
        capture = slot;
        sources = registry;
        // Both slots are emptied under the lock, so a second or concurrent call finds nothing to
        // release. The slow stop and wait then run without holding the lock.
        slot = 0;
        registry = nullptr;
    }
    if (capture != 0) {
        CoreHandleTable *pipelines = core_handle_tables[CORE_HANDLES_PIPELINES];
        ravk_pipeline_stop(capture);
        core_handle_release(pipelines, capture);
        // The pipeline may use the device list until it is really freed. If the wait fails, the
        // list is handed to the provider instead of being destroyed under a live pipeline.
        if (!core_handle_wait_freed(pipelines, capture)) {
            engine_provider_leave_devices(sources);
            return;
        }
    }
    ravk_device_list_destroy(&sources);
}

CoreResult engine_eval_audio_worker_start(EngineEvalContext *context, const EngineCaptureAudioPart *part,
                                          const CoreName *pipeline, const CoreName *codecName)
{
    // The previous audio worker must have been stopped first, because its thread record in the
    // context is overwritten below.
    if (context == nullptr || part == nullptr || pipeline == nullptr || codecName == nullptr) return CORE_ERR;
    auto *block = new (std::nothrow) EngineEvalAudioWorker();
    if (block == nullptr) return CORE_ERR;
    context->audioChunkRate[0] = ENGINE_EVAL_AUDIO_CHUNK_RATE;
    context->audioChunkRate[1] = 1;
    context->generatedAudioFormat = part->format;
    context->generatedAudioCode = kLpcm;
    block->context = context;
    block->part = *part;
    block->pipeline = *pipeline;
    block->codecName = *codecName;
    engine_eval_audio_record(&block->source, &context->generatedAudioFormat, context->generatedAudioCode,
                             int32_t(context->request.audioBackend));
    // Raised before the thread exists; otherwise the worker could find the flag at 0 and leave its
    // loop without pushing.
    context->audioWorkerRunning.store(1);
    context->audioWorker = core_thread_start(engine_eval_audio_thread, block, nullptr, "eval.audio");
    if (context->audioWorker == nullptr) {
        context->audioWorkerRunning.store(0);
        context->generatedAudioCode = kNone;
        // No thread took the block over, and the stop function finds no worker to join, so it has
        // to be deleted here.
        delete block;
        return CORE_ERR;
    }
    return CORE_OK;
}

CoreResult engine_eval_video_worker_start(EngineEvalContext *context, const EngineCaptureVideoPart *part,
                                          const CoreName *pipeline, const CoreName *codecName,
                                          const CoreVideoMode *source)
{
    if (context == nullptr || part == nullptr || pipeline == nullptr || codecName == nullptr || source == nullptr)
        return CORE_ERR;
    auto *block = new (std::nothrow) EngineEvalVideoWorker();
    if (block == nullptr) return CORE_ERR;
    // The thread derives its frame geometry and pacing from these context fields, so they must be
    // complete before it starts.
    context->generatedVideoRate[0] = source->rate_num;
    context->generatedVideoRate[1] = source->rate_den;
    context->generatedVideoSize[0] = source->width;
    context->generatedVideoSize[1] = source->height;
    context->generatedVideoCode = kRgbx;
    block->context = context;
    block->part = *part;
    block->pipeline = *pipeline;
    block->codecName = *codecName;
    engine_eval_video_record(&block->source, source->width, source->height, int32_t(context->request.videoBackend));
    context->videoWorkerRunning.store(1);
    context->videoWorker = core_thread_start(engine_eval_video_thread, block, nullptr, "eval.video");
    if (context->videoWorker == nullptr) {
        context->videoWorkerRunning.store(0);
        context->generatedVideoCode = kNone;
        delete block;
        return CORE_ERR;
    }
    return CORE_OK;
}

CoreResult engine_eval_audio_worker_stop(EngineEvalContext *context)
{
    if (context == nullptr) return CORE_OK;
    const CoreResult result =
        join_worker<EngineEvalAudioWorker>(context, &context->audioWorker, &context->audioWorkerRunning);
    // Reset only after the join, because the thread reads the code while setting up.
    context->generatedAudioCode = kNone;
    return result;
}

CoreResult engine_eval_video_worker_stop(EngineEvalContext *context)
{
    if (context == nullptr) return CORE_OK;
    const CoreResult result =
        join_worker<EngineEvalVideoWorker>(context, &context->videoWorker, &context->videoWorkerRunning);
    context->generatedVideoCode = kNone;
    return result;
}

int engine_eval_audio_thread(void **args)
{
    auto *block = static_cast<EngineEvalAudioWorker *>(args[0]);
    if (block == nullptr || block->context == nullptr) return 0;
    EngineEvalContext *context = block->context;
    const uint64_t perSecond =
        engine_eval_audio_bytes_per_second(&context->generatedAudioFormat, context->generatedAudioCode);
    const uint64_t chunk = engine_eval_audio_chunk_bytes(perSecond, context->audioChunkRate);
    const uint64_t period = period_ns(context->audioChunkRate);
    // These early returns leave the running flag raised and the block in place. Both are cleaned
    // up when the driver stops the worker.
    if (perSecond == 0 || chunk == 0 || period == 0) return 0;

    // Made before the source, so that a failed allocation leaves nothing.
    auto *second = static_cast<uint8_t *>(std::malloc(perSecond));
    if (second == nullptr) return 0;
    engine_eval_audio_fill(second, perSecond, &context->generatedAudioFormat);
    if (engine_eval_audio_source(context->provider, int32_t(context->request.audioBackend), &block->part,
                                 &block->pipeline, &block->codecName, nullptr, &block->source) != CORE_OK) {
        std::free(second);
        return 0;
    }
    // Kept so that the release at the end touches only this worker's capture, even if the slot
    // holds another by then.
    const uint64_t capture = capture_of(context->provider, 0);

    uint64_t offset = 0;
    for (uint64_t sent = 0; context->audioWorkerRunning.load() != 0; ++sent) {
        // Taken afresh for each chunk, so a late push moves the later ones back and is not made up
        // by a burst.
        const uint64_t t0 = core_clock_mono_ns();
        // Saved first, because the next call moves offset on to the following chunk.
        const uint64_t at = offset;
        const uint64_t length = engine_eval_audio_next_chunk(&offset, chunk, perSecond);
        // The first two chunks go out at once, so the encoder starts with
        // 200 ms in hand.
        if (sent >= 2) pace(context->audioSleeper, t0, period, context->audioWorkerRunning);
        // The pacing also returns when the flag drops, so without this test one more chunk would
        // be pushed after a stop.
        if (context->audioWorkerRunning.load() == 0) break;
        RavkSample sample = engine_eval_sample(second + at, length, sent == 0);
        if (ravk_provider_push(capture, RAVK_FEED_AUDIO, &sample) != 0) break;
    }
    // Comes before the free because the pushed samples point into this buffer.
    engine_eval_capture_release(context->provider, 0, capture);
    std::free(second);
    return 0;
}

int engine_eval_video_thread(void **args)
{
    auto *block = static_cast<EngineEvalVideoWorker *>(args[0]);
    if (block == nullptr || block->context == nullptr) return 0;
    EngineEvalContext *context = block->context;
    EngineEvalPicture picture;
    if (engine_eval_picture_layout(&picture, context->generatedVideoSize[0], context->generatedVideoSize[1],
                                   context->generatedVideoRate, context->generatedVideoCode) != CORE_OK)
        return 0;
    const uint64_t period = period_ns(context->generatedVideoRate);

    auto *frame = static_cast<uint8_t *>(std::malloc(picture.frameBytes));
    // malloc(0) may return NULL, so a picture without a patch asks for one byte and is not
    // mistaken for a failed allocation.
    auto *noise = static_cast<uint8_t *>(std::malloc(std::max<uint64_t>(picture.noiseRowBytes * picture.noiseHeight, 1)));
    if (frame == nullptr || noise == nullptr) {
        std::free(frame);
        std::free(noise);
        return 0;
    }
    engine_eval_picture_bars(&picture, frame);
    engine_eval_picture_noise(&picture, noise);
    if (engine_eval_video_source(context->provider, int32_t(context->request.videoBackend), &block->part,
                                 &block->pipeline, &block->codecName, nullptr, &block->source) != CORE_OK) {
        std::free(frame);
        std::free(noise);
        return 0;
    }
    const uint64_t capture = capture_of(context->provider, 1);

    // Only the patch rows change between pushes. The source's stream copies
    // each pushed frame (engine_eval_video_source), since the pipeline may
    // still hold the previous one when the patch is written again; the
    // pipeline is stopped before the frame is freed all the same.
    for (uint64_t sent = 0; context->videoWorkerRunning.load() != 0; ++sent) {
        const uint64_t t0 = core_clock_mono_ns();
        // Drawn before the wait, so the time spent copying counts towards the frame period and the
        // push follows the wait directly.
        engine_eval_picture_place_noise(&picture, frame, noise, engine_eval_noise_offset());
        // Only the first frame goes out unpaced; each later one waits for about one period of the
        // source rate.
        if (sent >= 1) pace(context->videoSleeper, t0, period, context->videoWorkerRunning);
        if (context->videoWorkerRunning.load() == 0) break;
        RavkSample sample = engine_eval_sample(frame, picture.frameBytes, sent == 0);
        if (ravk_provider_push(capture, RAVK_FEED_VIDEO, &sample) != 0) break;
    }
    engine_eval_capture_release(context->provider, 1, capture);
    std::free(frame);
    std::free(noise);
    return 0;
}
