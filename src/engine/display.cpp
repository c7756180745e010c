#include "engine/display.h"

#include <algorithm>
#include <array>
#include <chrono>
#include <cstdio>
#include <cstring>
#include <limits>
#include <map>
#include <new>
#include <string>
#include <utility>
#include <vector>

#include "core/clock.h"
#include "core/executor.h"
#include "core/handle.h"
#include "core/log.h"
#include "core/notify.h"
#include "core/pool.h"
#include "core/store.h"
#include "core/sync.h"
#include "core/values.h"
#include "engine/capability.h"
#include "engine/codec_ids.h"
#include "engine/codes.h"
#include "engine/devices.h"
#include "engine/names.h"
#include "engine/node.h"
#include "engine/picture.h"
#include "ravelkit/consumer.h"

namespace {

// Takes a task that has run out of the display's list of scheduled tasks,
// which its destroy cancels; the caller holds display->lock.
void forget_task(EngineDisplay *display, uint64_t task)
{
    auto &tasks = display->stopTasks;
    for (auto at = tasks.begin(); at != tasks.end(); ++at) {
        if (*at != task) continue;
        tasks.erase(at);
        return;
    }
}

constexpr uint32_t kDecoderList = RAVK_CODEC_DECODER;
constexpr uint64_t kDrainPerConsumerMs = 2000;
constexpr uint64_t kDrainIdleMs = 4000;

CoreHandleTable *pipelines() { return core_handle_tables[CORE_HANDLES_PIPELINES]; }

// Names that arrived as raw bytes may carry a stale printable copy: only
// the key counts, so the copy is made again from it.
CoreName clean(const CoreName &name)
{
    CoreName out = name;
    core_name_make(&out);
    return out;
}

bool matches(const CoreName *filter, const CoreName &name)
{
    return filter == nullptr || core_name_same_key(*filter, name);
}

uint32_t live_count(CoreStore *store)
{
    if (store == nullptr) return 0;
    core_store_lock(store);
    const uint32_t live = store->live;
    core_store_unlock(store);
    return live;
}

CoreStore *store_create(const EngineDisplayConfig &config, uint64_t itemSize, CoreStoreCreateFn create,
                        CoreStoreDestroyFn destroy, EngineDisplay *display)
{
    CoreStoreConfig c{};
    c.item_size = itemSize;
    c.key_kind = CORE_KEY_EXPLICIT;
    c.key_count = 1;
    c.create = create;
    c.destroy = destroy;
    c.pool = config.pool;
    c.executor = config.executor;
    c.user = display;
    return core_store_create(&c);
}

uint32_t sink_kind(const RavkConsumer *c) { return c != nullptr && c->video_sink != nullptr ? c->video_sink->kind : 0; }

// Sinks that keep the picture's aspect ratio on request and draw where the
// overlay's render rectangle says.
bool overlay_sink(uint32_t kind)
{
    switch (kind) {
    case RAVK_SINK_GLIMAGE:
    case RAVK_SINK_VAAPI:
    case RAVK_SINK_OSXVIDEO:
    case RAVK_SINK_D3D11VIDEO:
    case RAVK_SINK_XV_IMAGE:
    case RAVK_SINK_V4L2: return true;
    default: return false;
    }
}

// What the pipeline could give of what it was asked for. The aspect bit
// names only sinks that take "force-aspect-ratio": a viewer offered an
// aspect switch that nothing obeys would think it broken.
uint32_t available_features(const RavkConsumer *c)
{
    if (c == nullptr) return 0;
    const uint32_t kind = sink_kind(c);
    uint32_t features = 0;
    if (c->color_balance != nullptr || kind == RAVK_SINK_XV_IMAGE || kind == RAVK_SINK_V4L2)
        features |= ENGINE_FEATURE_COLOR_BALANCE;
    if (kind == RAVK_SINK_D3D11VIDEO || c->reshape != nullptr) features |= ENGINE_FEATURE_SCALING;
    if (overlay_sink(kind)) features |= ENGINE_FEATURE_ASPECT | ENGINE_FEATURE_OVERLAY;
    return features & c->config.video_options;
}

void post_stream_info(uint32_t code, uint32_t features, const CoreName &channel, const CoreName &slot,
                      const CoreName &stream)
{
    EngineStreamInfo info{};
    info.features = features;
    info.direction = ENGINE_STREAM_PLAYBACK;
    info.channel = clean(channel);
    info.slot = clean(slot);
    info.stream = clean(stream);
    engine_post_event(code, &info, sizeof(info));
}

// Checks a pushed chain before anything of it is used: at most as many
// frames as one push takes (which also ends a chain that loops), data
// behind every non-empty frame, and sizes that add up to what the caller
// says it handed over.
bool chain_valid(const RavkSample *samples, uint64_t sampleBytes)
{
    if (samples == nullptr) return false;
    uint64_t total = 0;
    uint32_t count = 0;
    for (const RavkSample *s = samples; s != nullptr; s = s->next) {
        if (++count > RAVK_CONSUMER_MAX_FRAMES) return false;
        if (s->size != 0 && s->data == nullptr) return false;
        if (s->size > sampleBytes - total) return false;
        total += s->size;
    }
    return total == sampleBytes;
}

// The first decoder of the list whose input is `fourcc`; false when none
// is (a FourCC of "NONE" matches nothing: the no-codec entry carries it).
bool find_decoder(bool audio, uint32_t fourcc, uint32_t *index)
{
    if (fourcc == ENGINE_FOURCC_NONE) return false;
    const uint32_t count =
        audio ? core_codec_entry_count_audio(kDecoderList) : core_codec_entry_count_video(kDecoderList);
    for (uint32_t i = 0; i < count; ++i) {
        uint32_t input = 0;
        if (audio) {
            CoreAudioCodecDesc desc;
            if (core_codec_get_audio(i, kDecoderList, &desc) != 0) continue;
            input = desc.input;
        } else {
            CoreVideoCodecDesc desc;
            if (core_codec_get_video(i, kDecoderList, &desc) != 0) continue;
            input = desc.input;
        }
        if (input == fourcc) {
            *index = i;
            return true;
        }
    }
    return false;
}

// Every consumer of every node, in key order, with both walks' references
// held during the call; fn returns false to stop early.
template <typename Fn>
void for_each_consumer(EngineDisplay *display, Fn fn)
{
    core_store_for_each<EngineProfile>(display->nodes, [&fn](EngineProfile *node) {
        bool go_on = true;
        core_store_for_each<EngineConsumer>(node->streams,
                                            [&](EngineConsumer *consumer) { return go_on = fn(node, consumer); });
        return go_on;
    });
}

uint32_t live_consumers(EngineDisplay *display)
{
    uint32_t total = 0;
    core_store_for_each<EngineProfile>(display->nodes,
                                       [&total](const EngineProfile *node) { total += live_count(node->streams); });
    return total;
}

RavkDeviceList *sink_list_create(uint32_t media, const EngineDisplaySinkSlot &slot)
{
    RavkDeviceListConfig config{};
    config.populate = 0;
    config.direction = RAVK_DIRECTION_SINK;
    config.media = media;
    config.device_class = slot.deviceClass & 0xF;
    RavkDeviceList *list = ravk_device_list_create(&config);
    if (list == nullptr) return nullptr;
    if (ravk_device_list_select(list, &slot.deviceId) != 0) ravk_device_list_destroy(&list);
    return list;
}

// Hands a re-setup the pipeline-event handler asked for, when it is for
// this stream, to a task on the display's executor: stopping a pipeline may
// take seconds, and the push runs on the receive service's thread. The
// consumers are made again for `session`, the one of those they replace.
// The request is taken under the lock, so a request that comes in meanwhile
// is kept for its own push. CORE_ERR when the task cannot be scheduled.
CoreResult schedule_pending_setup(EngineDisplay *display, const CoreName &stream, const CoreName &session)
{
    std::lock_guard<std::mutex> guard(display->lock);
    if (display->pendingSetup == 0 || !core_name_same_key(display->pendingStream, stream)) return CORE_OK;
    display->pendingSetup = 0;
    display->pendingHint.store(0);
    const CoreName name = clean(stream), of = clean(session);
    const CoreTaskCallback callback{engine_display_setup_task, {display, nullptr}};
    const uint64_t task = core_executor_schedule(&display->config.executor, &name, &of, 0, &callback);
    if (task == 0) {
        char text[CORE_NAME_KEY_SIZE + 1];
        core_log(CORE_LOG_ERROR, "display", "cannot schedule the re-setup of %s", core_name_log_text(name, text));
        return CORE_ERR;
    }
    // Under the lock, so that the task, which takes its id out of the
    // list, never runs before it is in.
    display->stopTasks.push_back(task);
    return CORE_OK;
}

// A pipeline of the framework for `mask` playing `stream`: each decoder
// from its sink slot, replaced by the one its codec record name gives.
uint64_t create_pipeline(EngineDisplay *display, uint32_t mediaMask, const CoreName *stream,
                         const CoreName *audioCodecName, const CoreName *videoCodecName)
{
    if (display == nullptr || stream == nullptr) return 0;
    RavkConsumerConfig config{};
    for (uint32_t *fourcc : {&config.audio_decoder.input, &config.audio_decoder.output, &config.video_decoder.input,
                             &config.video_decoder.output})
        *fourcc = core_fourcc("NONE");
    config.audio_decoder.device_number = -1;
    config.video_decoder.device_number = -1;

    uint64_t decoder = 0;
    EngineCapability *capability = engine_capability_current();
    const CoreName name = clean(*stream);
    auto latency = [](uint64_t delay) {
        return int64_t(delay > uint64_t(std::numeric_limits<int64_t>::max()) ? std::numeric_limits<int64_t>::max()
                                                                              : delay);
    };

    std::unique_lock<std::mutex> guard(display->lock);
    if (mediaMask & RAVK_MEDIA_AUDIO) {
        EngineAudioFormat format{};
        const uint64_t stored = engine_capability_slot_read(capability, ENGINE_SLOT_AUDIO_RECEIVE, &format,
                                                            sizeof(format));
        if (stored >= 1 && stored <= sizeof(format)) std::memcpy(config.audio_format, &format, sizeof(format));
        config.audio_options = display->audioFeatures;
        config.audio_stream = name;
        config.audio_latency = latency(display->config.audioPlaybackDelay);
        if (display->config.audioSink.codecIndex != -1 &&
            core_codec_get_audio(display->config.audioSink.codecIndex, kDecoderList, &config.audio_decoder) != 0)
            return 0;
        if (engine_codec_name_index(audioCodecName, &decoder) &&
            core_codec_get_audio(int64_t(decoder), kDecoderList, &config.audio_decoder) != 0)
            return 0;
    }
    if (mediaMask & RAVK_MEDIA_VIDEO) {
        CoreVideoMode mode{};
        const uint64_t stored =
            engine_capability_slot_read(capability, ENGINE_SLOT_VIDEO_RECEIVE, &mode, sizeof(mode));
        if (stored >= 1 && stored <= sizeof(mode)) {
            config.width = mode.width;
            config.height = mode.height;
            config.rate_num = mode.rate_num;
            config.rate_den = mode.rate_den;
        }
        config.video_options = display->videoFeatures;
        config.video_stream = name;
        config.video_latency = latency(display->config.videoPlaybackDelay);
        config.window = display->window;
        config.playback_offset = display->playbackOffset;
        config.render_rectangle = display->renderRectangle;
        if (display->config.videoSink.codecIndex != -1 &&
            core_codec_get_video(display->config.videoSink.codecIndex, kDecoderList, &config.video_decoder) != 0)
            return 0;
        if (engine_codec_name_index(videoCodecName, &decoder) &&
            core_codec_get_video(int64_t(decoder), kDecoderList, &config.video_decoder) != 0)
            return 0;
    }
    guard.unlock();
    config.media = mediaMask;
    const uint64_t handle = ravk_consumer_create(&config);
    // The framework marks media flags it refuses with all bits set.
    return handle == UINT64_MAX ? 0 : handle;
}

// ---- claims on a pipeline object's state (display.h) ----

// The change in progress on `object`, or NULL. Under stateLock.
const EngineDisplay::Change *claim_of(const EngineDisplay *display, uint64_t object)
{
    for (const EngineDisplay::Change &change : display->changing)
        if (change.object == object) return &change;
    return nullptr;
}

// Under stateLock.
void claim(EngineDisplay *display, uint64_t object, uint32_t kind) { display->changing.push_back({object, kind}); }

// Under stateLock; wakes a stop that waits for the object.
void release_claim(EngineDisplay *display, uint64_t object)
{
    auto &all = display->changing;
    for (auto at = all.begin(); at != all.end(); ++at) {
        if (at->object != object) continue;
        all.erase(at);
        break;
    }
    display->stateChanged.notify_all();
}

// The stop of one consumer: its pipeline stopped, the consumer removed and
// its stop posted when it had started. serial 0 stops whichever consumer
// has the name, another only that one. CORE_DONE; CORE_ERR without the node.
CoreResult stop_consumer(EngineDisplay *display, const CoreName *name1, const CoreName *name2, uint64_t serial = 0)
{
    if (name1 == nullptr || name2 == nullptr) return CORE_ERR;
    const CoreStoreRef<EngineProfile> node(display->nodes, name1->key);
    if (!node) return CORE_ERR;
    CoreStoreRef<EngineConsumer> consumer(node->streams, name2->key);
    // A stop that comes late (its drain gave up waiting) finds the next
    // binding's consumer under the same name: that one is not its to stop.
    if (consumer && serial != 0 && consumer->serial != serial) consumer.reset();
    if (consumer) {
        const uint64_t object = consumer->object.load();
        {
            std::unique_lock<std::mutex> guard(display->stateLock);
            // A start in progress ends first, so that the stop is the last
            // word on the object.
            display->stateChanged.wait(guard, [&] { return object == 0 || claim_of(display, object) == nullptr; });
            if (object != 0) claim(display, object, ENGINE_DISPLAY_CHANGE_STOP);
            consumer->stopped = 1;
        }
        // Also resets the picture controls of a video pipeline.
        ravk_consumer_stop(object);
        std::lock_guard<std::mutex> guard(display->stateLock);
        if (object != 0) release_claim(display, object);
        // Posted before the consumer goes, so that a drain, which returns
        // once it has gone, returns with the stop already on its way ahead
        // of whatever its caller posts next.
        if (consumer->started.exchange(0) == 1)
            post_stream_info(ENGINE_EVT_STREAM_STOPPED, 0, consumer->channel, node->header.key, *name2);
        uint8_t key[CORE_NAME_KEY_SIZE];
        std::memcpy(key, consumer->header.key.key, sizeof(key));
        core_store_remove(node->streams, key);
        char text[CORE_NAME_KEY_SIZE + 1];
        core_log(CORE_LOG_DEBUG, "display", "%s stopped", core_name_log_text(*name2, text));
    }
    return CORE_DONE;
}

// How long a pause that the framework completes later (ASYNC) is awaited:
// a decoder or sink that cannot start fails well within it even on a
// loaded machine; one still busy after it is left to finish on its own.
constexpr uint64_t kPauseWaitNs = 5'000'000'000;
// How long a second try waits for the stops in progress (of an earlier
// binding's pipelines, whose sinks may still hold the window or the sound
// device) before it goes ahead anyway.
constexpr auto kStopsWait = std::chrono::seconds(5);

// One pause of a consumer's pipeline; false when the framework refused it,
// with the refusal logged. Errors the pipeline raises meanwhile are the
// caller's to handle: the bus handler only logs them.
bool pause_pipeline(RavkConsumer *c, const CoreName &stream, int attempt)
{
    c->starting.store(1);
    std::string behind;
    const bool paused = ravk_node_pause(c->pipeline, kPauseWaitNs, &behind) == 0;
    if (!paused) {
        char text[CORE_NAME_KEY_SIZE + 1];
        core_log(CORE_LOG_WARN, "display", "decoder start of %s (try %d) refused; behind: %s",
                 core_name_log_text(stream, text), attempt, behind.c_str());
        // Back to the start, so that a second try begins from scratch and
        // the errors of this one stay this one's.
        ravk_node_stop(c->pipeline);
    }
    c->starting.store(0);
    return paused;
}

// Waits until no pipeline of the display is being stopped, at most
// kStopsWait. Under stateLock (held by `guard`).
void wait_for_stops(EngineDisplay *display, std::unique_lock<std::mutex> &guard)
{
    display->stateChanged.wait_for(guard, kStopsWait, [&] {
        for (const EngineDisplay::Change &change : display->changing)
            if (change.kind == ENGINE_DISPLAY_CHANGE_STOP) return false;
        return true;
    });
}

}  // namespace

// ---- creation ---------------------------------------------------------------

EngineDisplay *engine_display_create(const EngineDisplayConfig *config)
{
    if (config == nullptr) return nullptr;
    auto *display = new (std::nothrow) EngineDisplay{};
    if (display == nullptr) return nullptr;
    display->config = *config;
    if (core_name_is_empty(&display->config.executor))
        display->config.executor = core_name_of(CORE_DEFAULT_EXECUTOR);
    display->audioFeatures = 0;
    display->videoFeatures = ENGINE_FEATURES_DEFAULT_VIDEO;
    display->nodes = store_create(display->config, sizeof(EngineProfile), engine_display_node_init,
                                  core_substore_fini_cb, display);
    bool ok = display->nodes != nullptr;
    if (ok && config->receiveRoles != 0) {
        if (config->audioSink.deviceClass != 0)
            ok = (display->audioSinks = sink_list_create(RAVK_MEDIA_AUDIO, config->audioSink)) != nullptr;
        if (ok && config->videoSink.deviceClass != 0)
            ok = (display->videoSinks = sink_list_create(RAVK_MEDIA_VIDEO, config->videoSink)) != nullptr;
    }
    if (!ok) engine_display_destroy(&display);
    return display;
}

void engine_display_destroy(EngineDisplay **display)
{
    if (display == nullptr || *display == nullptr) return;
    EngineDisplay *d = *display;
    // A stop task still pending would run on a freed display: cancel the
    // waiting ones and wait for a running one, without the lock it takes.
    std::vector<uint64_t> tasks;
    {
        std::lock_guard<std::mutex> guard(d->lock);
        tasks.swap(d->stopTasks);
    }
    for (uint64_t task : tasks) core_executor_cancel_named(&d->config.executor, task, 1);
    ravk_device_list_destroy(&d->audioSinks);
    ravk_device_list_destroy(&d->videoSinks);
    core_store_destroy(&d->nodes);
    delete d;
    *display = nullptr;
}

// ---- stored parameters ---------------------------------------------------------

CoreResult engine_display_set_playback_params(EngineDisplay *display, const void *data, uint64_t length)
{
    if (display == nullptr) return CORE_ERR;
    if (data == nullptr || length < sizeof(EnginePlaybackParams)) return CORE_ERR_INVALID;
    EnginePlaybackParams params;
    std::memcpy(&params, data, sizeof(params));
    uint64_t before = 0;
    {
        std::lock_guard<std::mutex> guard(display->lock);
        before = display->window;
        display->playbackFirstWord = params.firstWord;
        display->window = params.window;
        std::memcpy(display->playbackReserved, params.reserved, sizeof(display->playbackReserved));
        display->renderRectangle = params.renderRectangle;
    }
    // A sink gets its window when it is made. One made for an earlier
    // viewing may play on into the next (its stop comes late on a busy
    // machine, and the next binding of the same stream keeps it): it would
    // draw into the closed window, and the new one would show its waiting
    // screen over a picture that plays unseen. So the sinks move with the
    // window.
    if (params.window != 0 && params.window != before) engine_display_move_to_window(display, params.window);
    return CORE_OK;
}

CoreResult engine_display_set_playback_offset(EngineDisplay *display, const void *data, uint64_t length)
{
    if (display == nullptr) return CORE_ERR;
    if (data == nullptr || length < sizeof(uint64_t)) return CORE_ERR_INVALID;
    uint64_t offset;
    std::memcpy(&offset, data, sizeof(offset));
    std::lock_guard<std::mutex> guard(display->lock);
    display->playbackOffset = offset;
    return CORE_OK;
}

CoreResult engine_display_set_playback_delay(EngineDisplay *display, uint32_t medium, uint64_t delay)
{
    if (display == nullptr) return CORE_ERR;
    std::lock_guard<std::mutex> guard(display->lock);
    if (medium != 1) display->config.audioPlaybackDelay = delay;
    if (medium != 0) display->config.videoPlaybackDelay = delay;
    return CORE_OK;
}

CoreResult engine_display_request_setup(EngineDisplay *display, const CoreName *stream, uint32_t audioFeatures,
                                        uint32_t videoFeatures)
{
    if (display == nullptr) return CORE_ERR;
    if (stream == nullptr) return CORE_ERR_INVALID;
    std::lock_guard<std::mutex> guard(display->lock);
    display->pendingSetup = 1;
    display->pendingStream = clean(*stream);
    display->audioFeatures = audioFeatures;
    display->videoFeatures = videoFeatures;
    display->pendingHint.store(1);
    return CORE_OK;
}

// ---- store callbacks -----------------------------------------------------------

int engine_display_node_init(CoreStore *, CoreStoreItem *item, void *arg, void **user)
{
    auto *display = static_cast<EngineDisplay *>(*user);
    auto *node = reinterpret_cast<EngineProfile *>(item);
    node->streams = store_create(display->config, sizeof(EngineConsumer), engine_consumer_item_init,
                                 engine_consumer_item_fini, display);
    if (node->streams == nullptr) return -1;
    const auto *args = static_cast<const EngineProfileArgs *>(arg);
    node->mediaMask = args != nullptr ? args->mediaMask : 0;
    if (args != nullptr)
        node->props = args->props;
    else
        engine_props_init(&node->props);
    return 0;
}

int engine_consumer_item_init(CoreStore *, CoreStoreItem *item, void *arg, void **user)
{
    const auto *entry = static_cast<const EngineConsumerEntry *>(arg);
    if (entry == nullptr) return -1;
    auto *consumer = reinterpret_cast<EngineConsumer *>(item);
    auto *display = user != nullptr ? static_cast<EngineDisplay *>(*user) : nullptr;
    if (display != nullptr) consumer->serial = display->lastSerial.fetch_add(1) + 1;
    consumer->codecName = entry->codecName;
    consumer->channel = entry->channel;
    consumer->slot = entry->slot;
    consumer->mediaMask = entry->mediaMask;
    consumer->session = entry->session;
    return 0;
}

// A node's streams that share one pipeline all hold its handle and the
// pipeline holds one reference: the first of them to be reclaimed frees
// it, and the others then find the handle gone and release nothing.
void engine_consumer_item_fini(CoreStore *, CoreStoreItem *item, void **)
{
    auto *consumer = reinterpret_cast<EngineConsumer *>(item);
    const uint64_t handle = consumer->object.exchange(0);
    if (handle == 0 || pipelines() == nullptr) return;
    core_handle_release(pipelines(), handle);
    core_handle_wait_freed(pipelines(), handle);
}

// ---- nodes and consumers ---------------------------------------------------------

CoreResult engine_display_add_node(EngineDisplay *display, const CoreName *slot, uint32_t mediaMask,
                                   const EngineProps *props)
{
    if (display == nullptr || slot == nullptr) return CORE_ERR;
    EngineProfileArgs args{};
    args.mediaMask = mediaMask;
    if (props != nullptr)
        args.props = *props;
    else
        engine_props_init(&args.props);
    const CoreName key = clean(*slot);
    const CoreResult result = core_store_insert(display->nodes, &key, nullptr, &args, nullptr, 0);
    return result == CORE_OK || result == CORE_EXISTS ? CORE_OK : CORE_ERR;
}

CoreResult engine_display_add_consumer(EngineDisplay *display, const CoreName *channel, const CoreName *session,
                                       const CoreName *slot, uint32_t mediaMask, const CoreName *stream,
                                       const CoreName *codecName)
{
    if (display == nullptr || channel == nullptr || slot == nullptr || stream == nullptr) return CORE_ERR;
    const CoreStoreRef<EngineProfile> node(display->nodes, slot->key);
    if (!node) return CORE_ERR;
    EngineConsumerEntry entry{};
    if (codecName != nullptr) entry.codecName = clean(*codecName);
    entry.channel = clean(*channel);
    entry.slot = clean(*slot);
    entry.mediaMask = mediaMask;
    if (session != nullptr) entry.session = clean(*session);
    const CoreName key = clean(*stream);
    uint64_t stale = 0;
    if (const CoreStoreRef<EngineConsumer> existing(node->streams, key.key); existing) {
        RavkConsumerRef ref(existing->object.load());
        const RavkConsumer *pipeline = ref.get();
        bool stopped = false;
        {
            std::lock_guard<std::mutex> guard(display->stateLock);
            stopped = existing->stopped != 0 || (pipeline != nullptr && pipeline->state == RAVK_STATE_STOPPED);
        }
        // Another binding's on the same network session counts too: a
        // broadcast ends without ending the session, and a viewing of the
        // same streamer that follows finds the broadcast's consumer.
        if (stopped || !core_name_same_key(existing->session, entry.session) ||
            !core_name_same_key(existing->channel, entry.channel))
            stale = existing->serial;
    }
    if (stale != 0) {
        char text[CORE_NAME_KEY_SIZE + 1];
        core_log(CORE_LOG_INFO, "display", "%s left by an earlier binding is stopped before its new setup",
                 core_name_log_text(key, text));
        const CoreName slotKey = clean(node->header.key);
        stop_consumer(display, &slotKey, &key, stale);
    }
    const CoreResult result = core_store_insert(node->streams, &key, &entry.slot, &entry, nullptr, 0);
    if (result == CORE_EXISTS) {
        char text[CORE_NAME_KEY_SIZE + 1];
        core_log(CORE_LOG_DEBUG, "display", "%s is set up already on this session and channel",
                 core_name_log_text(key, text));
    }
    return result == CORE_OK || result == CORE_EXISTS ? CORE_OK : CORE_ERR;
}

CoreResult engine_consumer_setup(EngineDisplay *display, const CoreName *session, const CoreName *filter)
{
    if (display == nullptr) return CORE_ERR;
    EngineCapability *capability = engine_capability_current();
    EngineStreamTable *table =
        capability != nullptr ? engine_capability_table_clone(capability, ENGINE_CAPABILITY_ANSWER) : nullptr;
    if (table == nullptr) return CORE_ERR;

    // The plain records this display can play, by slot in key order; a
    // group's channel is that of its first record.
    struct Group {
        CoreName channel;
        std::vector<uint64_t> records;
    };
    std::map<std::array<uint8_t, CORE_NAME_KEY_SIZE>, Group> groups;
    for (uint64_t i = 0; i < table->count; ++i) {
        const EngineStreamRecord &record = table->records[i];
        if (record.mediaFlags & ENGINE_MEDIA_CODEC_RECORD) continue;
        const bool playable = ((record.mediaFlags & ENGINE_MEDIA_AUDIO) && display->audioSinks != nullptr) ||
                              ((record.mediaFlags & ENGINE_MEDIA_VIDEO) && display->videoSinks != nullptr);
        if (!playable) continue;
        std::array<uint8_t, CORE_NAME_KEY_SIZE> key;
        std::memcpy(key.data(), record.slot.key, key.size());
        auto inserted = groups.try_emplace(key, Group{clean(record.channel), {}});
        inserted.first->second.records.push_back(i);
    }

    bool failed = false;
    for (const auto &[key, group] : groups) {
        CoreName slot;
        std::memcpy(slot.key, key.data(), key.size());
        core_name_make(&slot);
        uint32_t mask = 0;
        EngineProps merged;
        engine_props_init(&merged);
        for (uint64_t i : group.records) {
            mask |= engine_codec_selection_to_ravk(table->records[i].mediaFlags);
            // A list that would overflow the merge is left out whole.
            engine_props_append(&merged, &table->records[i].props);
        }
        const size_t counted = group.records.size();
        const CoreResult added = counted == 1 ? engine_display_add_node(display, &slot, 0, nullptr)
                                              : engine_display_add_node(display, &slot, mask, &merged);
        if (added != CORE_OK) {
            failed = true;
            break;
        }
        size_t consumers = 0;
        for (uint64_t i : group.records) {
            const EngineStreamRecord &record = table->records[i];
            if (!matches(filter, record.streamName)) continue;
            CoreName codecName{};
            if (engine_stream_table_find_codec_name(table, &record.streamName, &codecName) == 0) {
                std::memset(&codecName, 0, sizeof(codecName));
                const bool audio = (record.mediaFlags & ENGINE_MEDIA_AUDIO) != 0;
                const uint32_t fourcc = audio ? engine_audio_fourcc((record.mediaFlags >> 8) & 0xFF)
                                              : engine_video_fourcc((record.mediaFlags >> 16) & 0xFF);
                uint32_t decoder = 0;
                if (find_decoder(audio, fourcc, &decoder))
                    core_name_format(&codecName, "codec.%08X.stream.%08X", decoder,
                                     uint32_t(i) + (audio ? 0u : ENGINE_STREAM_BIAS_VIDEO));
            }
            if (engine_display_add_consumer(display, &group.channel, session, &slot, mask, &record.streamName,
                                            &codecName) != CORE_OK) {
                failed = true;
                break;
            }
            consumers++;
            if (counted == 1) break;
        }
        if (failed || (counted > 1 && consumers < counted)) break;
    }
    engine_stream_table_free(&table);
    const CoreResult result = engine_display_create_consumers(display, filter);
    return failed ? CORE_ERR : result;
}

CoreResult engine_display_create_consumers(EngineDisplay *display, const CoreName *filter)
{
    if (display == nullptr) return CORE_ERR;
    CoreResult result = CORE_OK;
    core_store_for_each<EngineProfile>(display->nodes, [&](EngineProfile *node) {
        const CoreStoreHold hold(node->streams);
        if (node->mediaMask != 0) {
            // One pipeline for the whole node, named after its last stream.
            // Each branch takes the decoder its own stream's codec record
            // names: with the sink slots on automatic there is no other.
            EngineConsumer *last = nullptr;
            const CoreName *audioCodec = nullptr, *videoCodec = nullptr;
            core_store_for_each<EngineConsumer>(node->streams, [&](EngineConsumer *consumer) {
                last = consumer;
                const int kind = engine_stream_name_kind_either(&last->header.key);
                if (kind == 0 && audioCodec == nullptr) audioCodec = &last->codecName;
                if (kind == 1 && videoCodec == nullptr) videoCodec = &last->codecName;
            });
            if (last == nullptr || !matches(filter, last->header.key) || last->object.load() != 0) return;
            const uint64_t handle =
                create_pipeline(display, node->mediaMask, &last->header.key, audioCodec, videoCodec);
            if (handle == 0) {
                result = CORE_ERR;
                return;
            }
            core_store_for_each<EngineConsumer>(node->streams, [handle](EngineConsumer *consumer) {
                const uint64_t held = consumer->object.load();
                if (held == 0 || RavkConsumerRef(held).get() == nullptr) consumer->object.store(handle);
            });
            return;
        }
        core_store_for_each<EngineConsumer>(node->streams, [&](EngineConsumer *consumer) {
            // A second setup of the same binding keeps the pipelines it has.
            if (!matches(filter, consumer->header.key) || consumer->object.load() != 0) return;
            const uint64_t handle =
                engine_consumer_create(display, consumer->mediaMask, &consumer->header.key, &consumer->codecName);
            if (handle == 0)
                result = CORE_ERR;
            else
                consumer->object.store(handle);
        });
    });
    return result;
}

uint64_t engine_consumer_create(EngineDisplay *display, uint32_t mediaMask, const CoreName *stream,
                                const CoreName *codecName)
{
    return create_pipeline(display, mediaMask, stream, codecName, codecName);
}

void engine_report_decoder_failure(uint32_t mediaMask, EngineMessageText *out)
{
    std::string text;
    auto add = [&text](const char *part) {
        if (!text.empty()) text += ". ";
        text += part;
    };
    if (mediaMask & RAVK_MEDIA_AUDIO) add("Failed on start audio decoder");
    if (mediaMask & RAVK_MEDIA_VIDEO) {
        add("Failed on start video decoder");
        add("Please try to select another video decoder");
    }
    if (text.empty()) return;
    text += ".";
    EngineMessageText message{};
    std::snprintf(message.text, sizeof(message.text), "%s", text.c_str());
    if (out != nullptr) *out = message;
    engine_post_event(ENGINE_EVT_VIEWER_ERROR, &message, sizeof(message));
}

namespace {

// One try at readying a consumer's decoders: true when its pipeline is
// paused now, was started before, or the consumer is being stopped (its
// stop owns the pipeline); false when the pipeline is missing and cannot be
// made, or refused the pause.
bool start_consumer(EngineDisplay *display, EngineProfile *node, EngineConsumer *consumer, int attempt)
{
    {
        std::lock_guard<std::mutex> guard(display->stateLock);
        if (consumer->stopped != 0) return true;
    }
    uint64_t object = consumer->object.load();
    if (object == 0 || RavkConsumerRef(object).get() == nullptr) {
        // Its making failed (a decoder or sink that could not be had at the
        // time). A pipeline shared by a node is the node's setup to make.
        if (node->mediaMask != 0) return false;
        const uint64_t handle =
            engine_consumer_create(display, consumer->mediaMask, &consumer->header.key, &consumer->codecName);
        if (handle == 0) {
            char text[CORE_NAME_KEY_SIZE + 1];
            core_log(CORE_LOG_WARN, "display", "the pipeline of %s could not be made (try %d)",
                     core_name_log_text(consumer->header.key, text), attempt);
            return false;
        }
        uint64_t expected = object;
        if (!consumer->object.compare_exchange_strong(expected, handle)) {
            // Another setup gave it one meanwhile.
            core_handle_release(pipelines(), handle);
        }
        object = consumer->object.load();
    }
    RavkConsumerRef ref(object);
    RavkConsumer *c = ref.get();
    bool pause = false;
    {
        std::lock_guard<std::mutex> guard(display->stateLock);
        if (c == nullptr || c->pipeline == nullptr || c->pipeline->element == nullptr) return false;
        // Only a new pipeline is paused: the second setup of a binding must
        // not pause one that already plays, and one whose state is changing
        // is under way already.
        if (claim_of(display, object) != nullptr || c->state != RAVK_STATE_CREATED) return true;
        claim(display, object, ENGINE_DISPLAY_CHANGE_PAUSE);
        pause = true;
    }
    const bool paused = pause && pause_pipeline(c, consumer->header.key, attempt);
    std::lock_guard<std::mutex> guard(display->stateLock);
    if (paused) c->state = RAVK_STATE_PAUSED;
    release_claim(display, object);
    return paused;
}

}  // namespace

CoreResult engine_display_start_decoder(EngineDisplay *display, const CoreName *filter)
{
    if (display == nullptr) return CORE_ERR;
    CoreResult result = CORE_OK;
    for_each_consumer(display, [&](EngineProfile *node, EngineConsumer *consumer) {
        if (!matches(filter, consumer->header.key)) return true;
        bool started = start_consumer(display, node, consumer, 1);
        if (!started) {
            // A refusal under load is mostly a passing one: a sink of the
            // earlier binding's pipeline still letting go of the window or
            // the sound device, a device slow to open. The second try comes
            // once the stops in progress have ended.
            display->startRetries.fetch_add(1);
            {
                std::unique_lock<std::mutex> guard(display->stateLock);
                wait_for_stops(display, guard);
            }
            started = start_consumer(display, node, consumer, 2);
        }
        if (started) return true;
        engine_report_decoder_failure(consumer->mediaMask, nullptr);
        if (consumer->mediaMask & RAVK_MEDIA_VIDEO) {
            result = CORE_ERR;
            return false;
        }
        return true;
    });
    return result;
}

CoreResult engine_display_push_frames(EngineDisplay *display, const EngineFrameBatch *batch, uint64_t batchLength,
                                      const RavkSample *samples, uint64_t sampleBytes)
{
    if (display == nullptr) return CORE_ERR;
    if (batch == nullptr || batchLength < sizeof(EngineFrameBatch) ||
        (batch->media != ENGINE_FRAME_MEDIA_AUDIO && batch->media != ENGINE_FRAME_MEDIA_VIDEO) ||
        !chain_valid(samples, sampleBytes)) {
        display->rejectedBatches.fetch_add(1);
        return CORE_ERR_INVALID;
    }
    const uint32_t branch = batch->media;

    // The node keeps the reference of the walk that found it.
    CoreStoreRef<EngineProfile> node;
    CoreStoreRef<EngineConsumer> consumer;
    node = core_store_find_if<EngineProfile>(display->nodes, [&](const EngineProfile *candidate) {
        consumer = CoreStoreRef<EngineConsumer>(candidate->streams, batch->stream.key);
        return static_cast<bool>(consumer);
    });
    if (!consumer) return CORE_ERR;
    // Stream names repeat from binding to binding and any peer may open
    // one: only the session the consumer was set up for feeds it. The
    // stored session never changes once the consumer is made.
    if (core_name_is_empty(&consumer->session) || !core_name_same_key(consumer->session, batch->session)) {
        display->foreignBatches.fetch_add(1);
        static CoreLogLimit limit;
        char session_text[9];
        core_log_limited(&limit, CORE_LOG_WARN, "display", "batch of %s from session %s dropped: not its binding's",
                         clean(batch->stream).text, core_name_short_hex(batch->session, session_text));
        return CORE_ERR;
    }
    consumer->batches.fetch_add(1);
    if (display->pendingHint.load() != 0) {
        const CoreResult pending = schedule_pending_setup(display, batch->stream, consumer->session);
        if (pending < 0) return pending;
    }

    int pushed = -1;
    {
        const uint64_t object = consumer->object.load();
        RavkConsumerRef ref(object);
        RavkConsumer *c = ref.get();
        bool push = false, end = false, play = false;
        {
            std::lock_guard<std::mutex> guard(display->stateLock);
            if (c != nullptr && c->pipeline != nullptr && c->pipeline->element != nullptr) {
                // Under a claim the state word is its holder's: a push goes
                // by where the change leads and never waits for it.
                const EngineDisplay::Change *change = claim_of(display, object);
                uint32_t state = c->state;
                if (change != nullptr)
                    state = change->kind == ENGINE_DISPLAY_CHANGE_PLAY   ? uint32_t{RAVK_STATE_PLAYING}
                            : change->kind == ENGINE_DISPLAY_CHANGE_STOP ? uint32_t{RAVK_STATE_STOPPED}
                                                                         : uint32_t{RAVK_STATE_CREATED};
                if (change == nullptr && state == RAVK_STATE_PAUSED) {
                    claim(display, object, ENGINE_DISPLAY_CHANGE_PLAY);
                    play = push = true;
                } else if (state == RAVK_STATE_PLAYING) {
                    push = true;
                } else if (state == RAVK_STATE_STOPPED && (consumer->endSent & (1u << branch)) == 0) {
                    consumer->endSent |= 1u << branch;
                    push = end = true;
                }
            }
        }
        if (play) {
            const bool playing = ravk_node_play(c->pipeline) == 0;
            std::lock_guard<std::mutex> guard(display->stateLock);
            if (playing) c->state = RAVK_STATE_PLAYING;
            release_claim(display, object);
            push = playing;
        }
        if (push) pushed = ravk_consumer_push_live(c, branch, samples);
        if (end) ravk_node_end_of_stream(branch == ENGINE_FRAME_MEDIA_AUDIO ? c->audio.source : c->video.source);

        // Under the state lock, so that a stop task that takes the consumer
        // out either comes first (no started event) or sees it (a stopped
        // event follows).
        std::lock_guard<std::mutex> guard(display->stateLock);
        if (consumer->stopped == 0 && consumer->started.load() != 1) {
            consumer->started.store(1);
            post_stream_info(ENGINE_EVT_STREAM_STARTED, available_features(c), batch->channel, node->header.key,
                             batch->stream);
        }
    }
    return pushed != 0 ? CORE_ERR : CORE_OK;
}

void engine_display_sound_counts(EngineDisplay *display, const CoreName *channel, EngineChannelSoundInfo *sound)
{
    if (display == nullptr || channel == nullptr || sound == nullptr) return;
    std::vector<uint64_t> counted;
    for_each_consumer(display, [&](EngineProfile *, EngineConsumer *consumer) {
        const uint64_t object = consumer->object.load();
        if ((consumer->mediaMask & RAVK_MEDIA_AUDIO) == 0 || object == 0 ||
            !core_name_same_key(consumer->channel, *channel) ||
            std::find(counted.begin(), counted.end(), object) != counted.end())
            return true;
        counted.push_back(object);
        RavkConsumerRef ref(object);
        RavkConsumerCounts counts = {};
        if (!ravk_consumer_counts(ref.get(), 0, &counts)) return true;
        sound->received += counts.received;
        sound->late += counts.late;
        sound->played += counts.played;
        sound->droppedLate += counts.dropped_late;
        sound->overflowed += counts.overflowed;
        sound->realigned += counts.realigned;
        sound->tooOldAtStart += counts.too_old_at_start;
        return true;
    });
}

int engine_display_setup_task(const CoreName *, uint64_t task, const CoreName *name1, const CoreName *name2,
                              void **user)
{
    auto *display = user != nullptr ? static_cast<EngineDisplay *>(user[0]) : nullptr;
    if (display == nullptr || name1 == nullptr) return CORE_DONE;
    const CoreName stream = *name1;
    CoreName session{};
    if (name2 != nullptr) session = *name2;
    // Stopped here rather than by stop tasks: this task runs on the
    // executor those would wait for.
    std::vector<std::pair<CoreName, CoreName>> matching;
    for_each_consumer(display, [&](EngineProfile *node, EngineConsumer *consumer) {
        if (matches(&stream, consumer->header.key)) matching.emplace_back(node->header.key, consumer->header.key);
        return true;
    });
    for (const auto &[slot, name] : matching) stop_consumer(display, &slot, &name);
    CoreResult result = engine_consumer_setup(display, &session, &stream);
    if (result >= 0) result = engine_display_start_decoder(display, &stream);
    if (result >= 0) result = engine_display_watch_first_picture(display, &session, &stream);
    if (result < 0) {
        char text[CORE_NAME_KEY_SIZE + 1];
        core_log(CORE_LOG_WARN, "display", "the re-setup of %s failed (%d)", core_name_log_text(stream, text), result);
    }
    std::lock_guard<std::mutex> guard(display->lock);
    if (display->pendingSetup == 0) {
        std::memset(&display->pendingStream, 0, sizeof(display->pendingStream));
        display->audioFeatures = 0;
        display->videoFeatures = ENGINE_FEATURES_DEFAULT_VIDEO;
    }
    forget_task(display, task);
    return CORE_DONE;
}

int engine_display_stop_task(const CoreName *, uint64_t task, const CoreName *name1, const CoreName *name2,
                             void **user)
{
    auto *display = user != nullptr ? static_cast<EngineDisplay *>(user[0]) : nullptr;
    if (display == nullptr) return CORE_ERR;
    const auto serial = static_cast<uint64_t>(reinterpret_cast<uintptr_t>(user[1]));
    const CoreResult result = stop_consumer(display, name1, name2, serial);
    std::lock_guard<std::mutex> guard(display->lock);
    forget_task(display, task);
    // Once the task is off the list the drain checks; a destroy waits for a
    // running task before the event goes.
    core_event_signal(&display->stopped);
    return result;
}

CoreResult engine_display_watch_first_picture(EngineDisplay *display, const CoreName *session,
                                              const CoreName *filter)
{
    if (display == nullptr || session == nullptr) return CORE_ERR;
    CoreResult result = CORE_OK;
    for_each_consumer(display, [&](EngineProfile *node, EngineConsumer *consumer) {
        if (!matches(filter, consumer->header.key) || (consumer->mediaMask & RAVK_MEDIA_VIDEO) == 0 ||
            engine_stream_name_kind_either(&consumer->header.key) == 0 || !core_name_same_key(consumer->session, *session))
            return true;
        const CoreName slot = clean(node->header.key), stream = clean(consumer->header.key);
        char text[CORE_NAME_KEY_SIZE + 1];
        // Both ends of a binding may set it up: one watch, one notice.
        if (consumer->watched.exchange(1) != 0) {
            core_log(CORE_LOG_DEBUG, "display", "%s is watched for its first picture already",
                     core_name_log_text(stream, text));
            return true;
        }
        core_log(CORE_LOG_DEBUG, "display", "%s is watched for its first picture", core_name_log_text(stream, text));
        const CoreTaskCallback callback{engine_display_first_picture_task,
                                        {display, reinterpret_cast<void *>(static_cast<uintptr_t>(consumer->serial))}};
        // Under the lock, as a stop task's id: the display's destroy cancels it.
        std::lock_guard<std::mutex> guard(display->lock);
        const uint64_t task = core_executor_schedule(&display->config.executor, &slot, &stream,
                                                     ENGINE_FIRST_PICTURE_LIMIT_MS, &callback);
        if (task != 0) {
            display->stopTasks.push_back(task);
        } else {
            core_log(CORE_LOG_ERROR, "display", "cannot watch %s for its first picture",
                     core_name_log_text(stream, text));
            result = CORE_ERR;
        }
        return true;
    });
    return result;
}

int engine_display_first_picture_task(const CoreName *, uint64_t task, const CoreName *name1, const CoreName *name2,
                                      void **user)
{
    auto *display = user != nullptr ? static_cast<EngineDisplay *>(user[0]) : nullptr;
    if (display == nullptr || name1 == nullptr || name2 == nullptr) return CORE_DONE;
    const auto serial = static_cast<uint64_t>(reinterpret_cast<uintptr_t>(user[1]));
    const char *missing = nullptr;
    bool decoder = false;  // the decoder let frames in and gave no picture
    CoreName channel{}, session{};
    if (const CoreStoreRef<EngineProfile> node(display->nodes, name1->key); node) {
        if (const CoreStoreRef<EngineConsumer> consumer(node->streams, name2->key); consumer) {
            bool stopped = false;
            {
                std::lock_guard<std::mutex> guard(display->stateLock);
                stopped = consumer->stopped != 0;
            }
            RavkConsumerRef ref(consumer->object.load());
            const RavkConsumer *pipeline = ref.get();
            // What the sink showed, where it keeps that count: a sink
            // handed pictures may drop every one of them as too late, and the
            // viewer then waits on a picture that never comes. Else what
            // reached the sink; a sink whose pictures cannot be counted tells
            // nothing once frames went in; a pipeline never fed showed
            // nothing either way.
            uint64_t dropped = 0;
            const uint64_t rendered =
                pipeline != nullptr ? ravk_consumer_pictures_shown(pipeline, &dropped) : UINT64_MAX;
            const bool fed = pipeline != nullptr && pipeline->video.source != nullptr &&
                             pipeline->video.source->pushed_count.load() > 0;
            const bool shown = pipeline != nullptr && (rendered != UINT64_MAX ? rendered > 0
                                                       : pipeline->counted != 0 ? pipeline->pictures.load() > 0
                                                                                : fed);
            {
                char text[CORE_NAME_KEY_SIZE + 1];
                core_log(CORE_LOG_DEBUG, "display",
                         "%s first-picture watch: %s, %s, %llu pictures counted (%s), %lld shown, %llu dropped late, "
                         "%llu batches",
                         core_name_log_text(*name2, text), consumer->serial == serial ? "same consumer" : "replaced",
                         stopped ? "stopped" : "running",
                         pipeline != nullptr ? static_cast<unsigned long long>(pipeline->pictures.load()) : 0ull,
                         pipeline != nullptr && pipeline->counted != 0 ? "countable" : "uncountable",
                         rendered != UINT64_MAX ? static_cast<long long>(rendered) : -1ll,
                         static_cast<unsigned long long>(dropped), static_cast<unsigned long long>(consumer->batches.load()));
            }
            if (consumer->serial == serial && !stopped && !shown) {
                // What the viewer was left without, from the outside in.
                if (consumer->batches.load() == 0)
                    missing = ENGINE_TEXT_NO_STREAM_DATA;
                else if (pipeline == nullptr || pipeline->video.source == nullptr ||
                         pipeline->video.source->pushed_count.load() == 0)
                    missing = ENGINE_TEXT_NO_KEY_FRAME;
                else
                    missing = ENGINE_TEXT_NO_DECODED_PICTURE, decoder = true;
                channel = clean(consumer->channel);
                session = clean(consumer->session);
                char text[CORE_NAME_KEY_SIZE + 1];
                core_log(CORE_LOG_WARN, "display", "%s: %s after %u ms (%llu batches, %llu frames let in)",
                         core_name_log_text(*name2, text), missing, ENGINE_FIRST_PICTURE_LIMIT_MS,
                         static_cast<unsigned long long>(consumer->batches.load()),
                         static_cast<unsigned long long>(pipeline != nullptr && pipeline->video.source != nullptr
                                                             ? pipeline->video.source->pushed_count.load()
                                                             : 0));
            }
        }
    }
    if (missing != nullptr) {
        EngineMessageText message{};
        if (decoder)
            std::snprintf(message.text, sizeof(message.text), "%s. %s.", missing, ENGINE_TEXT_SELECT_DECODER);
        else
            std::snprintf(message.text, sizeof(message.text), "%s.", missing);
        engine_post_event(ENGINE_EVT_VIEWER_ERROR, &message, sizeof(message));
        // Before the task leaves the display's list: the display's destroy
        // waits for a task on its list, so the hook's user (the session) is
        // still there.
        const EngineEndViewing end = display->config.endViewing;
        if (end.fn != nullptr) end.fn(&channel, &session, end.user);
    }
    std::lock_guard<std::mutex> guard(display->lock);
    forget_task(display, task);
    return CORE_DONE;
}

void engine_display_drain(EngineDisplay *display, const CoreName *filter)
{
    if (display == nullptr) return;
    uint64_t all = 0, matching = 0;
    for_each_consumer(display, [&](EngineProfile *node, EngineConsumer *consumer) {
        all++;
        if (!matches(filter, consumer->header.key)) return true;
        matching++;
        const CoreName slot = node->header.key, stream = consumer->header.key;
        // The stop is for this consumer: one that runs after the drain gave
        // up must not stop the next binding's consumer of the same name.
        const CoreTaskCallback callback{engine_display_stop_task,
                                        {display, reinterpret_cast<void *>(static_cast<uintptr_t>(consumer->serial))}};
        // Under the lock, so that the task, which takes its id out of the
        // list, never runs before it is in.
        std::lock_guard<std::mutex> guard(display->lock);
        const uint64_t task = core_executor_schedule(&display->config.executor, &slot, &stream, 0, &callback);
        if (task != 0) {
            display->stopTasks.push_back(task);
        } else {
            char text[CORE_NAME_KEY_SIZE + 1];
            core_log(CORE_LOG_ERROR, "display", "cannot schedule the stop of %s", core_name_log_text(stream, text));
        }
        return true;
    });
    const uint64_t limit = matching > 0 ? (matching + 1) * kDrainPerConsumerMs : kDrainIdleMs;
    core_event_wait_until(&display->stopped, limit, ENGINE_DRAIN_POLL_MS,
                          [&] { return live_consumers(display) <= all - matching; });
    core_log(CORE_LOG_DEBUG, "display", "drain of %llu consumer(s) of %llu: %u left",
             static_cast<unsigned long long>(matching), static_cast<unsigned long long>(all), live_consumers(display));
}

CoreResult engine_post_receive_close(const EngineMediaDesc *desc)
{
    if (desc == nullptr) return CORE_ERR_INVALID;
    EngineReceiveRecord record{};
    record.channel = desc->channel;
    record.peerNode = desc->peerNode;
    record.bindSequence = desc->bindSequence;
    return engine_post_command(ENGINE_CMD_RECEIVE_CLOSE, &record, sizeof(record)) != 0 ? CORE_OK : CORE_FAIL;
}

CoreStoreRef<EngineProfile> engine_profile_video_slot(EngineDisplay *display)
{
    if (display == nullptr) return {};
    return engine_profile_slot_or_first(display->nodes, ENGINE_PROFILE_SLOT_VIDEO);
}
