// Consumer pipelines: the playback side. One GStreamer pipeline takes the
// encoded audio and video frames received from a peer through one app
// source per stream, decodes them and plays them on an audio sink and on a
// video sink that draws into a native window. With RAVK_MEDIA_MUXED one app
// source takes the container bytes (pushed as stream 0 when there is
// audio, else 1) and a demuxer feeds each branch from the pad it adds.
//
// The live push paces what goes in: it waits for a key frame after every
// discontinuity, stops pushing while the source's queue is congested (full
// by frames or by bytes), drops frames whose timestamp says none, makes
// timestamps relative to the stream's first one, and reports a requested
// frame rate about once a second (RAVK_EVENT_STATISTICS). A stream's first
// frame is timed at the pipeline's running time when it is pushed, later
// ones after it by their own timestamps' distance.
//
// The video sink plays at the latency asked for (the viewer's playback
// delay), raised while frames reach it later than that: probes on the sink
// and the decoder measure how late frames come and move the sink's
// ts-offset up at once and back down by half the gap each second. A video
// latency of 0 ("no buffer") turns the video sink's clock off: a picture is
// shown when it is decoded. The audio sink does the same from its latency,
// at least RAVK_CONSUMER_MIN_LATENCY. Sound keeps its timestamps, save for
// one case: a sender that stalled (stopped, starved of the processor) may
// lose the sound of the stall and go on with timestamps that lag its clock
// by that long, and every later frame would reach the sink too late to
// play. Sound that keeps coming after it was due for
// RAVK_CONSUMER_REALIGN_AFTER_MS is re-timed to play from the frame at
// hand, after the latency, as the stream's first did; a burst of late
// frames that catches up does not last that long. The log warns, at a
// limited rate, when either happens, when the sink drops sound as late for
// longer than RAVK_CONSUMER_SILENT_WARNING_MS, when a run of sound dropped
// late ends, or when no sound came for that long.
//
// The sound server takes its time to start a playback stream (about 2 s
// even on an idle machine): the audio sink takes its first few buffers and
// then holds its thread until the server plays, and the sound that waited
// meanwhile reaches it too late to play. Those drops are the output
// starting, not the viewing falling behind: until the first buffer in time
// after them (at most RAVK_CONSUMER_OUTPUT_START_MS after the sink's first
// buffer, and not once a second passed without a drop), and of what
// queued until then, they are counted as too old at start, apart from
// those dropped late, and the log says once how many went, how much sound
// they held and how long the start took.
//
// Every error a consumer's bus carries is logged with the element that
// raised it and GStreamer's own words.
//
// A consumer lives in the handle table CORE_HANDLES_PIPELINES; the last
// release destroys it. Create and stop run on the caller's thread; one
// caller pushes a stream at a time, holding a handle reference; the bus
// handler runs on the bus thread and the buffer-release callback on
// GStreamer streaming threads, each touching only what its comment says.
//
// ravk_consumer_create returns a handle, UINT64_MAX for media flags that
// fail the check, 0 on other failures; ravk_consumer_push_live 0 (pushed
// or dropped), 1 (the source queue was full) or -1; the rest 0 or -1.
#pragma once

#include <atomic>
#include <cstdint>

#include "core/codec_desc.h"
#include "core/names.h"
#include "ravelkit/bus.h"
#include "ravelkit/datapath.h"
#include "ravelkit/node.h"
#include "ravelkit/provider.h"  // RavkObjectState

// How long sound may keep coming after the time it was due to play before
// its stream is re-timed to play from now (ms); and how long the sink may
// keep dropping it as late before the log says so.
#define RAVK_CONSUMER_REALIGN_AFTER_MS 500u
#define RAVK_CONSUMER_SILENT_WARNING_MS 1000u
// Longest a sound output's start may take (ms from the sink's first
// buffer): what the sink drops as late after that is counted dropped late.
#define RAVK_CONSUMER_OUTPUT_START_MS 5000u
// Latencies below this are raised to it (ns); the video sink's offset
// starts from the latency as asked.
#define RAVK_CONSUMER_MIN_LATENCY 66000000ll
// Most the measured lateness raises a sink's offset (ns): a frame later than
// that is a stall, shown late, not jitter to wait for.
#define RAVK_CONSUMER_MAX_OFFSET 500000000ll
// Longest chain one push takes; a longer (or looping) chain is refused.
#define RAVK_CONSUMER_MAX_FRAMES 4096u

struct RavkConsumerConfig {
    CoreAudioCodecDesc audio_decoder;
    uint8_t reserved1[16];
    uint8_t audio_format[16];  // carried, not read
    uint32_t audio_options;
    CoreName audio_stream;
    int64_t audio_latency;  // ns
    CoreVideoCodecDesc video_decoder;
    uint8_t reserved2[16];
    uint32_t width;
    uint32_t height;
    uint32_t rate_num;
    uint32_t rate_den;
    uint32_t video_options;  // bit 0 picture controls, bit 1 reshaping and size-change events
    CoreName video_stream;
    int64_t video_latency;  // ns
    uint64_t window;        // X11 window id for the video sink
    uint64_t playback_offset;
    RavkRectangle render_rectangle;
    RavkMediaFlags media;
};

struct RavkConsumerFlow {
    uint32_t stream;  // 0 audio, 1 video
    RavkNode *source;
    int64_t first_timestamp;  // -1 until the first push; a pts minus it is a running time
    int64_t last_timestamp;   // the last accepted frame's own timestamp; -1 none
    int64_t last_relative;    // its relative timestamp
    uint64_t last_pushed;
    uint64_t last_level;
    std::atomic<uint64_t> statistics_due;  // ms; 0 not armed; the release callback arms it
    uint64_t hold_off;
    uint32_t requested_rate;
    uint64_t level_delta_sum;
    uint64_t consumed_sum;
    uint64_t intervals;
    int64_t average_lag;
    int64_t lag_limit;
    uint64_t resume_level;
    uint64_t overflow_level;
    uint64_t target_level;
    uint64_t capacity;
    uint64_t capacity_bytes;  // the source queue's bound in bytes, beside its count
    uint32_t not_accepted;
    uint32_t congested;
    uint32_t waiting_for_key;
    uint32_t started;
    // Video catch-up: the least time a frame waited for its turn at the
    // sink (beyond the latency) over the current second, and what is left
    // to take off the timestamps.
    int64_t least_wait;
    uint64_t wait_window_end;  // ms; 0: no window open
    int64_t excess_wait;
    // The sink's offset: the latency as asked (ns, at least 0) and the
    // offset in force, set by the sink's input probe; the latest push of
    // the current second (how much later than its time the pushing thread
    // ran; INT64_MIN none), which the push raises and the probe takes; on
    // the streaming thread only, when the decoder took the buffer now in
    // flight (ns), the slowest decode of the second and its end (ms).
    int64_t asked_latency;
    std::atomic<int64_t> offset;
    std::atomic<int64_t> latest_push;
    int64_t decode_start;
    int64_t slowest_decode;
    uint64_t arrival_window_end;
    // Sound pushed after it was due to play: when the current run of such
    // frames began (ms; 0: the last frame came in time). On the pushing
    // thread only. The sink's own run of buffers too late to play, on the
    // streaming thread only.
    uint64_t late_since;
    uint64_t sink_late_since;
    // Streaming thread only. The sound output's start: when the sink took
    // its first buffer (ms; 0 none yet); 0 starting, 1 started with what
    // waited meanwhile still draining, 2 over; how long it took (ms); the
    // sink's running time at the last buffer it dropped while starting;
    // and of the buffers dropped as too old at start the sound they held
    // and the least and most late (ns). The current run of buffers dropped
    // late after the start: how many, the sound they held and the most late.
    uint64_t output_since;
    uint32_t output_started;
    uint64_t start_took;
    int64_t start_mark;
    int64_t start_sound;
    int64_t start_least_late;
    int64_t start_most_late;
    uint64_t late_run;
    int64_t late_run_sound;
    int64_t late_run_most;
    RavkMediaFlags media;  // the consumer's, for the log
    // When the last chain of frames came (ms; 0: none yet), on the pushing
    // thread only: a pause of a second or more is a stall (of the sender,
    // the network or this program) that nothing downstream can tell from a
    // quiet room.
    uint64_t last_arrival;
    // What became of the frames (see RavkConsumerCounts).
    std::atomic<uint64_t> late_frames;
    std::atomic<uint64_t> realigned;
    std::atomic<uint64_t> played;
    std::atomic<uint64_t> dropped_late;
    std::atomic<uint64_t> too_old_at_start;
    std::atomic<uint64_t> overflowed;
    std::atomic<uint64_t> pauses;
    std::atomic<uint64_t> bad_timestamps;
};

// What became of one stream's frames since the consumer started: taken in
// (pushed into the pipeline), pushed after the time they were due to play,
// how often the stream was re-timed because they kept coming late, at the
// sink's input those in time to play, those it drops as too late and
// (sound) those it drops as too old while its output was starting, which
// are no late drop; those let go because more were waiting to play than
// the source holds;
// and how often nothing came for RAVK_CONSUMER_SILENT_WARNING_MS or more;
// and the frames dropped because their timestamp said none (-1).
struct RavkConsumerCounts {
    uint64_t received;
    uint64_t late;
    uint64_t realigned;
    uint64_t played;
    uint64_t dropped_late;
    uint64_t overflowed;
    uint64_t pauses;
    uint64_t bad_timestamps;
    uint64_t too_old_at_start;
};

struct RavkConsumer {
    std::atomic<RavkObjectState> state;
    uint32_t role;  // RAVK_ROLE_CONSUMER; see RavkProvider
    CoreName channel;
    uint64_t handle;
    RavkBusThread *bus;
    RavkNode *pipeline;
    RavkNode *audio_sink;
    RavkNode *audio_decoder;
    uint32_t audio_orientation;
    RavkConsumerFlow audio;
    RavkNode *reshape;
    RavkNode *video_sink;
    RavkNode *color_balance;
    RavkNode *video_decoder;
    uint32_t video_orientation;
    RavkConsumerFlow video;
    RavkNode *muxed_source;
    RavkBranchList branches;
    RavkConsumerConfig config;
    std::atomic<uint32_t> ended;
    // Pictures the video sink was handed (a probe on its input counts
    // them): the display tells a viewing that never showed one. counted is
    // 0 when the sink had no input pad to watch; nothing can be told then.
    std::atomic<uint64_t> pictures;
    uint32_t counted;
    // Set by whoever changes the state while it waits for the result: an
    // error then belongs to that caller, which sees the failure itself, may
    // make the pipeline again and tells the user only when that fails too.
    // The bus handler logs such errors and posts nothing.
    std::atomic<uint32_t> starting;
};

// A playback object under a handle reference for a scope (see RavkPipelineRef).
using RavkConsumerRef = RavkPipelineRef<RavkConsumer, RAVK_ROLE_CONSUMER>;

uint64_t ravk_consumer_create(const RavkConsumerConfig *config);
int ravk_consumer_stop(uint64_t handle);
// stream 0 audio, 1 video.
int ravk_consumer_push_live(RavkConsumer *consumer, uint32_t stream, const RavkSample *frames);
// Pictures the video sink has shown, and in *dropped those it let go
// (too late to show); UINT64_MAX when the sink keeps no such count. A
// picture handed to the sink (`pictures`) may still never show: a sink that
// finds every buffer late drops them all.
uint64_t ravk_consumer_pictures_shown(const RavkConsumer *consumer, uint64_t *dropped);

// The counts of stream 0 (audio) or 1 (video); a stream whose sink does
// not play by the clock counts nothing at the sink. False for no consumer.
bool ravk_consumer_counts(const RavkConsumer *consumer, uint32_t stream, RavkConsumerCounts *counts);

// The audio sink of a sink backend (RAVK_AUDIO_BACKEND_*), named
// "audio_preview_sink"; the capture side's preview uses it too. NULL for a
// backend without a sink.
RavkNode *ravk_audio_sink_node_new(uint32_t backend);

// How late `buffer` reaches the clocked sink whose pad is `pad`: the sink's
// running time now less the time it plays the buffer at without its
// offset (its latency included), in ns; and, when `running_now` is not
// NULL, that running time, so that a caller that needs it too measures
// against the same instant. Called on the sink's streaming thread, before
// the sink waits for that time. False for an element that is no base sink,
// or without a timestamp, a time segment or a clock.
bool ravk_consumer_arrival_lateness(GstPad *pad, GstBuffer *buffer, GstElement *sink, int64_t *lateness,
                                    int64_t *running_now);

// The two steps of the live push that time a frame, on the pushing
// thread. ravk_consumer_anchor: false, the frame counted in bad_timestamps
// and the log told, for a timestamp that says none (-1, the wire's all
// ones); else anchors a stream's first frame at the pipeline's running time
// `running`. Other negative timestamps are times like any: a sender whose
// clock restarted may go below 0. ravk_consumer_retime: the time the
// frame plays at, re-anchored after a timestamp that went backwards,
// caught up (video) or re-timed to play from `now` (sound) as the header
// says, and raises the flow's latest push; may set RAVK_SAMPLE_DISCONT in
// *flags. Timestamps far apart saturate at the ends of the range: however
// far, the difference of two never wraps.
bool ravk_consumer_anchor(RavkConsumerFlow *flow, RavkMediaFlags media, int64_t pts, int64_t running);
int64_t ravk_consumer_retime(RavkConsumerFlow *flow, RavkMediaFlags media, int64_t pts, int64_t now, uint64_t now_ms,
                             int64_t step, uint32_t *flags);

// Frames in a duration at a rate (60/1 when the rate is unknown).
uint64_t ravk_consumer_frames_in(int64_t duration_ns, uint32_t rate_num, uint32_t rate_den);

int ravk_consumer_bus_handler(RavkBusThread *thread, const RavkBusMessage *message, void **user);
void ravk_consumer_destroy(CoreHandleTable *table, void *object, uint64_t handle);
