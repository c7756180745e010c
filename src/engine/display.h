// The display controller: the receiving half of an engine session.
//
// For every binding that delivers media to this node the controller sorts
// the received plain streams of the last published answer into nodes named
// after their profile slots ("profile.combined.slot", "profile.audio.slot",
// "profile.video.slot"), gives each stream a consumer item, makes one
// playback pipeline of the multimedia framework per stream (one shared
// pipeline for a node whose streams play together), starts its decoders,
// pushes the frame batches the receive service reassembles into it, and
// stops and removes the consumers again. A consumer belongs to the network
// session of the binding it was set up for: a batch is pushed only into the
// consumer of its own stream and session, and one from another session is
// dropped and counted, since stream names repeat from binding to binding
// and any peer may pick one. It also keeps what the viewer's
// playback window hands the engine (native window, render rectangle,
// playback offset) and the playback delays, and owns the two sink device
// registries.
//
// A viewing either starts or is told why not. Stream names repeat from
// binding to binding, so every consumer carries a serial: a setup replaces
// a consumer of its name that an earlier binding left (its stop late under
// load) instead of keeping it, and a stop or watch scheduled for one
// consumer never acts on the next of the same name. A decoder start that
// the framework refuses is logged with the elements left behind and tried
// once more; a started video consumer that has shown no picture
// ENGINE_FIRST_PICTURE_LIMIT_MS later ends its viewing through the
// session's ordinary disconnect, with a notice of what was missing.
//
// Threads: setup and decoder start run on the command topic's consumer or a
// control-service caller (a decoder start's second try waits up to 5 s for
// the stops in progress); pushes on the receive service's executor (the
// control service's caller); stop tasks, re-setups, first-picture watches
// and the stores' reclaimers on the display's executor; the drain blocks
// its caller until the stop tasks signal. Nodes and consumers are used under store reader references and
// pipeline objects under handle references, so nothing is freed under a
// user. `lock` guards the playback parameters, the delays, the feature
// words, the pending re-setup and the list of pending tasks.
//
// No lock is held across a call into the multimedia framework: a push
// must never wait behind another pipeline's state change or stop. A state
// change (decoder start, first push, stop) is claimed instead: under
// `stateLock` the pipeline object's handle goes into `changing` with the
// change's kind, the framework is called without the lock, and the claim
// is dropped under it again with the new state word. While a claim is held
// nobody else reads or writes the object's state word; a stop waits on
// `stateChanged` for a start's claim to end, so it always comes last and
// can never be undone by a push that looked at the object just before it.
// Pushes never wait: during a start they push as if it had happened (the
// source queues), during a stop they end their branch. `stateLock` also
// guards the consumers' `started`, `stopped` and `endSent` words.
//
// Results are CoreResult codes: 0 done, 1 nothing to do, -91 malformed
// input (a length, a count or a value that cannot be right), -100 missing
// or failed, as each function says.
#pragma once

#include <atomic>
#include <condition_variable>
#include <cstddef>
#include <cstdint>
#include <mutex>
#include <vector>

#include "core/names.h"
#include "core/result.h"
#include "core/store.h"
#include "core/sync.h"
#include "engine/binder.h"
#include "engine/capture.h"
#include "engine/props.h"
#include "engine/provider.h"
#include "engine/receive.h"
#include "engine/records.h"
#include "ravelkit/bus.h"
#include "ravelkit/datapath.h"
#include "ravelkit/devices.h"

// Playback features: requested in the display's feature words, reported
// (as far as the pipeline could provide them) in ENGINE_EVT_STREAM_STARTED.
enum : uint32_t {
    ENGINE_FEATURE_COLOR_BALANCE = 0x1,
    ENGINE_FEATURE_SCALING = 0x2,
    ENGINE_FEATURE_ASPECT = 0x4,
    ENGINE_FEATURE_OVERLAY = 0x8,
    ENGINE_FEATURES_DEFAULT_VIDEO = 0xF,
};

// EngineStreamInfo.direction
enum : uint32_t {
    ENGINE_STREAM_CAPTURE = 0,
    ENGINE_STREAM_PLAYBACK = 1,
};

// The data of ENGINE_CTL_SET_PLAYBACK_PARAMS.
struct EnginePlaybackParams {
    uint64_t firstWord;    // the playback window sends 0
    uint64_t reserved[2];  // stored, not read
    uint64_t window;       // X11 window id of the drawing area
    RavkRectangle renderRectangle;
};
static_assert(sizeof(EnginePlaybackParams) == 48 && offsetof(EnginePlaybackParams, reserved) == 8 &&
                  offsetof(EnginePlaybackParams, window) == 24 &&
                  offsetof(EnginePlaybackParams, renderRectangle) == 32,
              "playback parameters travel as 48 raw bytes");

// Ends the viewing of a binder channel through the ordinary unbind (the
// session gives engine_disconnect_channel): a viewing that never showed a
// picture is closed as any other, so that the streamer counts it gone.
typedef int (*EngineEndViewingFn)(const CoreName *channel, const CoreName *session, void *user);
struct EngineEndViewing {
    EngineEndViewingFn fn;  // NULL: the notice alone
    void *user;
};

// A playback device slot of the engine configuration without its slotParam.
struct EngineDisplaySinkSlot {
    int32_t codecIndex;    // index into the decoder list; -1 none
    uint32_t deviceClass;  // class mask of the sink registry; 0: no registry
    CoreName deviceId;     // device selected in the registry
};

// The creation argument; the session builds it from the engine
// configuration.
struct EngineDisplayConfig {
    uint32_t receiveRoles;  // 0: no sink registries, nothing is ever played
    uint32_t reserved;      // 0
    EngineDisplaySinkSlot audioSink;
    uint64_t audioPlaybackDelay;  // ns
    EngineDisplaySinkSlot videoSink;
    uint64_t videoPlaybackDelay;  // ns
    CoreName executor;  // stop tasks and reclaimers (CORE_DEFAULT_EXECUTOR)
    CoreName pool;      // items of the stores (CORE_DEFAULT_POOL)
    EngineEndViewing endViewing;  // a viewing without a first picture in time
};

// How long a started viewing may go without its first picture before it is
// ended with a notice. An idle machine shows one within a few seconds (a
// key frame every two seconds at most); the rest is room for a loaded one.
#define ENGINE_FIRST_PICTURE_LIMIT_MS 20000u

// The notices of a viewing ended without a first picture, by what was
// missing.
#define ENGINE_TEXT_NO_STREAM_DATA "No picture: no stream data arrived"
#define ENGINE_TEXT_NO_KEY_FRAME "No picture: no key frame arrived"
#define ENGINE_TEXT_NO_DECODED_PICTURE "No picture: the video decoder gave none"
#define ENGINE_TEXT_SELECT_DECODER "Please try to select another video decoder"

// A node of the display is an EngineProfile (engine/provider.h) keyed by
// its slot name, whose stream store holds EngineConsumer items.

// The create argument of a consumer: the first five fields of the item.
struct EngineConsumerEntry {
    CoreName codecName;  // "codec.%08X.stream.%08X": the decoder index first; may be empty
    CoreName channel;    // binder channel
    CoreName slot;       // profile slot name
    uint32_t mediaMask;  // RavkMediaFlags of the stream (of the node, for shared pipelines)
    CoreName session;    // network session of the binding; empty: no batch is taken
};

// Item of a node's stream store, keyed by stream name. `started` and
// `stopped` change under the display's stateLock; `object` is stored once
// the pipeline is made and read by pushes and picture controls meanwhile.
struct EngineConsumer {
    CoreStoreItem header;
    CoreName codecName;
    CoreName channel;
    CoreName slot;
    uint32_t mediaMask;
    CoreName session;               // batches of other sessions are not pushed
    std::atomic<uint32_t> started;  // 1 once ENGINE_EVT_STREAM_STARTED was posted
    std::atomic<uint64_t> object;   // handle in CORE_HANDLES_PIPELINES; 0 none
    uint32_t stopped;               // the stop task has taken the consumer out
    uint32_t endSent;               // bit per branch (0 audio, 1 video): end of stream sent after the stop
    // Which consumer of its name this is: stream names repeat from binding
    // to binding, so a stop or a first-picture watch scheduled for one
    // consumer must not act on the next one of the same name.
    uint64_t serial;
    std::atomic<uint64_t> batches;  // batches of its own session handed to it
    std::atomic<uint32_t> watched;  // 1 once a first-picture watch was scheduled for it
};

// Kinds of a claimed state change of a pipeline object.
enum : uint32_t {
    ENGINE_DISPLAY_CHANGE_PAUSE = 1,  // decoder start: created to paused
    ENGINE_DISPLAY_CHANGE_PLAY = 2,   // first push: paused to playing
    ENGINE_DISPLAY_CHANGE_STOP = 3,
};

struct alignas(64) EngineDisplay {
    CoreStore *nodes;  // EngineProfile items
    EngineDisplayConfig config;  // delays under `lock`; the rest fixed

    // Playback parameters (under `lock`).
    uint64_t playbackFirstWord;
    uint64_t window;
    uint8_t playbackReserved[16];
    RavkRectangle renderRectangle;
    uint64_t playbackOffset;

    RavkDeviceList *videoSinks;  // NULL when not made
    RavkDeviceList *audioSinks;

    // A re-setup the pipeline-event handler asked for (under `lock`); the
    // next push of that stream carries it out.
    uint32_t pendingSetup;
    CoreName pendingStream;
    uint32_t audioFeatures;  // feature words given to new pipelines
    uint32_t videoFeatures;
    std::atomic<uint32_t> pendingHint;  // mirrors pendingSetup for a lock-free test on every push

    std::atomic<uint64_t> rejectedBatches;  // malformed frame batches dropped
    std::atomic<uint64_t> foreignBatches;   // batches of a consumer's stream from another session, dropped
    std::atomic<uint64_t> lastSerial;       // of the consumers made so far
    std::atomic<uint64_t> startRetries;     // decoder starts that needed their second try

    // Stop, re-setup and first-picture tasks scheduled and not yet finished
    // (under `lock`): they use the display, so its destroy cancels them.
    std::vector<uint64_t> stopTasks;
    CoreEvent stopped;  // a stop task finished: wakes the drain

    // Pipeline objects with a state change in progress (under `stateLock`).
    struct Change {
        uint64_t object;
        uint32_t kind;  // ENGINE_DISPLAY_CHANGE_*
    };
    std::vector<Change> changing;

    std::mutex lock;
    std::mutex stateLock;
    std::condition_variable stateChanged;  // a claim in `changing` ended
};

// ---- creation ---------------------------------------------------------------

// A new display with its node store and, unless receiveRoles is 0, a sink
// registry for each sink slot with a device class (the slot's device
// selected). NULL when any step fails (what was made is undone).
EngineDisplay *engine_display_create(const EngineDisplayConfig *config);

// Destroys the registries and the node store (every consumer's pipeline is
// released and awaited), frees the display and clears *display. NULL and a
// cleared pointer are ignored. No other thread may use the display.
void engine_display_destroy(EngineDisplay **display);

// ---- what the interface and the engine's handlers store -----------------------

// ENGINE_CTL_SET_PLAYBACK_PARAMS: `length` bytes of an EnginePlaybackParams.
// CORE_OK; CORE_ERR_INVALID for a short record; CORE_ERR without a display.
CoreResult engine_display_set_playback_params(EngineDisplay *display, const void *data, uint64_t length);
// ENGINE_CTL_SET_PLAYBACK_OFFSET: one u64. Results as above.
CoreResult engine_display_set_playback_offset(EngineDisplay *display, const void *data, uint64_t length);
// ENGINE_CMD_SET_PLAYBACK_LATENCY: medium 0 audio, 1 video, any other both.
CoreResult engine_display_set_playback_delay(EngineDisplay *display, uint32_t medium, uint64_t delay);
// RAVK_EVENT_STREAM_INFO of a playback pipeline: the next push of `stream`
// from its consumer's session has its consumers stopped and set up again
// (for that session) with these feature words, by a task on the display's
// executor (engine_display_setup_task), so that the push itself never
// waits for a pipeline to stop.
CoreResult engine_display_request_setup(EngineDisplay *display, const CoreName *stream, uint32_t audioFeatures,
                                        uint32_t videoFeatures);

// ---- nodes and consumers ------------------------------------------------------

// Inserts the node `slot` (an existing one is kept). mask and props
// describe a shared pipeline; props NULL gives an empty list. CORE_OK or
// CORE_ERR.
CoreResult engine_display_add_node(EngineDisplay *display, const CoreName *slot, uint32_t mediaMask,
                                   const EngineProps *props);

// Inserts a consumer for `stream` of the binding on network session
// `session` into the node `slot`. An existing one of that session that
// still plays is kept (a second setup of the same binding); one left from
// an earlier binding whose stop has not yet run, or one already stopped, is
// stopped on this thread and replaced: kept, it would swallow the new
// binding's start and drop its batches as another session's. CORE_OK;
// CORE_ERR when the node is missing or the insert fails.
CoreResult engine_display_add_consumer(EngineDisplay *display, const CoreName *channel, const CoreName *session,
                                       const CoreName *slot, uint32_t mediaMask, const CoreName *stream,
                                       const CoreName *codecName);

// Sorts the plain records of the capability's answer table that this
// display can play into nodes and consumers of the binding on network
// session `session` and makes their pipelines; filter NULL takes every
// stream, else only that one. The result of
// engine_display_create_consumers; CORE_ERR without an answer table or
// when a node or consumer could not be added.
CoreResult engine_consumer_setup(EngineDisplay *display, const CoreName *session, const CoreName *filter);

// Makes the pipelines of the consumers (filter NULL: all) that have none
// yet. CORE_OK; CORE_ERR when any could not be made (the walk goes on).
CoreResult engine_display_create_consumers(EngineDisplay *display, const CoreName *filter);

// One pipeline of the framework for `mask` (RavkMediaFlags) playing
// `stream`, its decoders taken from the sink slots and the codec record
// name (empty: the slots' alone). The handle, or 0.
uint64_t engine_consumer_create(EngineDisplay *display, uint32_t mediaMask, const CoreName *stream,
                                const CoreName *codecName);

// Pauses the pipelines of the matching consumers (filter NULL: all) so that
// their decoders are ready for the first push; pipelines already started
// and consumers being stopped are left alone. A consumer without a
// pipeline has one made. A pipeline that refuses the change is logged with
// the elements that stayed behind and tried once more, after the stops in
// progress have ended, made again when it was missing; only a second
// failure is reported to the viewer (ENGINE_EVT_VIEWER_ERROR). CORE_ERR
// when a video decoder failed, else CORE_OK.
CoreResult engine_display_start_decoder(EngineDisplay *display, const CoreName *filter);

// Posts the decoder failure text for a media mask (ENGINE_EVT_VIEWER_ERROR)
// while the engine node runs; writes the text into `out` when not NULL.
void engine_report_decoder_failure(uint32_t mediaMask, EngineMessageText *out);

// ENGINE_CTL_PUSH_FRAMES: the batch (batchLength bytes) names the stream
// and the network session it came on; samples is a chain whose data sizes
// add up to sampleBytes. The frames are copied before the call returns.
// CORE_OK; CORE_ERR_INVALID (counted in rejectedBatches) for a short batch,
// a medium other than audio or video, an empty, overlong or looping chain,
// a frame without data, or sizes that do not add up; CORE_ERR for an
// unknown stream, a batch from another session than its consumer's
// (counted in foreignBatches), a failed push, or when the pending
// re-setup could not be scheduled.
CoreResult engine_display_push_frames(EngineDisplay *display, const EngineFrameBatch *batch, uint64_t batchLength,
                                      const RavkSample *samples, uint64_t sampleBytes);

// Adds what the channel's sound players made of their frames
// (RavkConsumerCounts of each pipeline that plays sound, each pipeline
// once) to the receiving half of *sound.
void engine_display_sound_counts(EngineDisplay *display, const CoreName *channel, EngineChannelSoundInfo *sound);

// Executor task (CoreTaskFn) of a pending re-setup: name1 the stream,
// name2 the network session of its binding, user[0] the display. Stops the
// stream's consumers on this thread, sets them up again for that session,
// starts their decoders and watches the new ones for their first picture.
// 1 (the task ends).
int engine_display_setup_task(const CoreName *executor, uint64_t task, const CoreName *name1, const CoreName *name2,
                              void **user);

// Executor task (CoreTaskFn): name1 the node's slot, name2 the stream,
// user[0] the display, user[1] the consumer's serial (NULL: whichever
// consumer has the name). Stops the consumer's pipeline, removes the
// consumer and posts ENGINE_EVT_STREAM_STOPPED when it had started; a
// consumer of another serial is left alone. 1 (the task ends); CORE_ERR
// when the node is missing.
int engine_display_stop_task(const CoreName *executor, uint64_t task, const CoreName *name1, const CoreName *name2,
                             void **user);

// Watches the matching video consumers (filter NULL: all) of network
// session `session` for their first picture: a task on the display's
// executor checks each one ENGINE_FIRST_PICTURE_LIMIT_MS
// (core_clock_mono_ms) from now. A consumer is watched once, however often
// its binding is set up. CORE_OK; CORE_ERR when a task could not be
// scheduled.
CoreResult engine_display_watch_first_picture(EngineDisplay *display, const CoreName *session,
                                              const CoreName *filter);

// Executor task of the watch: name1 the slot, name2 the stream, user[0] the
// display, user[1] the consumer's serial. A consumer that is still the
// same, still running and whose video sink has had no picture ends its
// viewing: ENGINE_EVT_VIEWER_ERROR says what was missing (no batch of its
// session, no key frame let into the pipeline, nothing out of the decoder)
// and the display's endViewing hook unbinds its channel. 1.
int engine_display_first_picture_task(const CoreName *executor, uint64_t task, const CoreName *name1,
                                      const CoreName *name2, void **user);

// Schedules the stop task for every matching consumer (filter NULL: all)
// and waits, woken as each task finishes and at least every
// ENGINE_DRAIN_POLL_MS, until they are gone or the limit
// ((matching + 1) x 2000 ms, 4000 ms without any) passes.
void engine_display_drain(EngineDisplay *display, const CoreName *filter);

// Posts ENGINE_CMD_RECEIVE_CLOSE for the binding's channel, peer and bind
// sequence while the engine node runs. CORE_OK, or CORE_FAIL when the post
// failed (no node runs): no receiver will close, so no stream-closed event
// will release the channel, and the caller must release it.
CoreResult engine_post_receive_close(const EngineMediaDesc *desc);

// The video node ("profile.video.slot", else the first live node), held
// with a reader reference of the node store; empty when there is no node.
CoreStoreRef<EngineProfile> engine_profile_video_slot(EngineDisplay *display);

// Store callbacks of the node and consumer stores.
int engine_display_node_init(CoreStore *store, CoreStoreItem *item, void *arg, void **user);
int engine_consumer_item_init(CoreStore *store, CoreStoreItem *item, void *arg, void **user);
void engine_consumer_item_fini(CoreStore *store, CoreStoreItem *item, void **user);
