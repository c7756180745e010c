/*
 * Takes events from two directions, service messages from a queue and callbacks from the media
 * pipeline, and turns them into changes of the session's bindings. Service events update the
 * counters and stream sets in the binder table, start or adjust encoders, and tear a binding down
 * once its last stream has gone. Pipeline events become application events, peer updates or sample
 * batches for the bound channels; samples of an evaluation are diverted to it first. In both
 * directions a record is checked for length and copied into a local variable before use, and
 * records that are too short are counted and logged.
 */
#include "engine/events.h"

#include <atomic>
#include <cinttypes>
#include <cstdio>
#include <cstring>

#include "core/log.h"
#include "core/notify.h"
#include "core/pool.h"
#include "core/queue.h"
#include "core/video.h"
#include "engine/binder.h"
#include "engine/capability.h"
#include "engine/capture.h"
#include "engine/codes.h"
#include "engine/connection.h"
#include "engine/devices.h"
#include "engine/display.h"
#include "engine/evaluation.h"
#include "engine/names.h"
#include "engine/node.h"
#include "engine/props.h"
#include "engine/provider.h"
#include "engine/receive.h"
#include "engine/records.h"
#include "engine/send.h"
#include "engine/session.h"

namespace {

constexpr const char *kModule = "events";
constexpr uint32_t kFourccNone = core_fourcc("NONE");

// Shared by both event paths; atomic so that handlers on different threads can count without a
// lock.
std::atomic<uint64_t> g_refused{0};

// Accepts records longer than expected, of which the callers copy only the leading part they know.
// A short one is counted and logged here, so callers need only return.
bool long_enough(uint32_t code, uint64_t length, uint64_t size)
{
    if (length >= size) return true;
    g_refused.fetch_add(1);
    core_log(CORE_LOG_WARN, kModule, "event 0x%X of %llu bytes dropped (%llu expected)", code,
             static_cast<unsigned long long>(length), static_cast<unsigned long long>(size));
    return false;
}

// Copies the bytes instead of casting the pointer, so the message data needs no particular
// alignment. Record must therefore be a plain structure. A message without data is skipped before
// the length check and is not counted as refused.
template <typename Record>
bool read_event(const CoreQueueEntry *message, Record *out)
{
    if (message->data == nullptr || !long_enough(message->type, message->length, sizeof(Record))) return false;
    memcpy(out, message->data, sizeof(Record));
    return true;
}

// A binder channel held by a reader reference of the channel store; a
// channel marked deleted counts as missing.
class ChannelRef {
public:
    // Takes the reference first and then looks at the deleted flag under the store's lock. A
    // missing table, an unknown name and a deleted channel all end with get() returning null.
    ChannelRef(EngineBinderTable *table, const CoreName &name)
        : item_(table != nullptr ? table->channels : nullptr, name.key)
    {
        if (!item_) return;
        core_store_lock(table->channels);
        const bool deleted = (item_.item()->state & CORE_ITEM_DELETED) != 0;
        core_store_unlock(table->channels);
        if (!deleted) channel_ = item_.get();
    }
    EngineBinderChannel *get() const { return channel_; }

private:
    // Holds the reference for the lifetime of this object, also for a deleted channel, so a
    // pointer from get() must not be used beyond it.
    CoreStoreRef<EngineBinderChannel> item_;
    EngineBinderChannel *channel_ = nullptr;
};

// Inserts a stream name into one of the channel's sets; an entry that is
// there already counts as success.
bool insert_stream(EngineBinderTable *table, const CoreName &channel, const CoreName &stream, bool send)
{
    // The reference has to last until the insertion is done, because the set belongs to the
    // channel.
    ChannelRef ref(table, channel);
    if (ref.get() == nullptr) return false;
    CoreStore *set = send ? ref.get()->sendStreams : ref.get()->receiveStreams;
    if (set == nullptr) return false;
    // The stream name is the whole entry; the set records only that the channel holds the stream.
    const CoreResult result = core_store_insert(set, &stream, nullptr, nullptr, nullptr, 0);
    return result == CORE_OK || result == CORE_EXISTS;
}

// false when the channel is missing or does not hold the stream.
bool remove_stream(EngineBinderTable *table, const CoreName &channel, const CoreName &stream, bool send)
{
    ChannelRef ref(table, channel);
    if (ref.get() == nullptr) return false;
    CoreStore *set = send ? ref.get()->sendStreams : ref.get()->receiveStreams;
    // A stream that is not in the set gives false as well, which on_stream_closed relies on to
    // recognise closes that do not concern the present binding.
    return set != nullptr && core_store_remove(set, stream.key) == CORE_OK;
}

// The record that tears down the binding an event belongs to: kind 0, the
// event's names and the bind sequence id stored with the channel.
EngineBindRecord teardown_record(EngineBinderTable *table, const CoreName &channel, const CoreName &peer,
                                 const CoreName &session)
{
    EngineBindRecord record;
    memset(&record, 0, sizeof(record));
    record.kind = ENGINE_BIND_KIND_NONE;
    record.desc.channel = channel;
    record.desc.peerNode = peer;
    record.desc.session = session;
    // The events carry no bind sequence, so it is looked up by channel name in the table.
    engine_binder_get_bind_seq(table, &channel, &record.desc.bindSequence);
    return record;
}

// Every kind other than 0 maps to the video counters, so callers first make sure that the kind is
// 0 or 1.
uint32_t counter_block(int kind, bool sent)
{
    if (kind == 0) return sent ? ENGINE_BINDER_SENT_AUDIO : ENGINE_BINDER_RECEIVED_AUDIO;
    return sent ? ENGINE_BINDER_SENT_VIDEO : ENGINE_BINDER_RECEIVED_VIDEO;
}

// Records the stream's security value and adds the stream to the channel's receive set. If it
// cannot be added, the binding is taken down.
void on_receive_opened(EngineSession *session, const EngineReceiveStreamEvent &event)
{
    EngineBinderTable *table = session->binderTable;
    const int kind = engine_stream_name_kind_either(&event.stream);
    if (kind == 0 || kind == 1)
        engine_binder_set_security(table, &event.channel, counter_block(kind, false), event.value);
    if (insert_stream(table, event.channel, event.stream, false)) return;
    // Reached when the channel is gone or the insertion failed. A stream missing from the set
    // would have its close event ignored later, so the binding could not end through it and has to
    // end here.
    EngineBindRecord record = teardown_record(table, event.channel, event.peerNode, event.session);
    // A channel that was no longer connecting or bound has no teardown of
    // its own to close the receiver: close it here, and when that post is
    // lost no stream-closed event will release the channel either.
    if (engine_disconnect(session, &record) != 0 && engine_post_receive_close(&record.desc) != CORE_OK)
        engine_end_binding(session, &record.desc, false);
}

// Encoders are started before the stream is entered in the send set, so the set does not gain a
// stream whose encoders failed to start. Either failure leads to teardown.
void on_send_opened(EngineSession *session, const EngineSendStreamEvent &event)
{
    EngineBinderTable *table = session->binderTable;
    const int kind = engine_stream_name_kind_either(&event.stream);
    if (kind == 0 || kind == 1) engine_binder_set_security(table, &event.channel, counter_block(kind, true), event.value);
    // A session without a provider is treated like a failed encoder start.
    const CoreResult started =
        session->provider != nullptr ? engine_provider_start_encoders(session->provider, &event) : CORE_ERR;
    if (started >= 0 && insert_stream(table, event.channel, event.stream, true)) return;
    EngineBindRecord record = teardown_record(table, event.channel, event.peerNode, event.session);
    // A non-zero result means the teardown was not taken on by engine_disconnect, so the streams
    // are withdrawn from the provider directly.
    if (engine_disconnect(session, &record) != 0 && session->provider != nullptr)
        engine_provider_withdraw_streams(session->provider, &record.desc);
}

// Whether the channel is bound over another network session than `net`:
// the event is then about a binding that has ended, and the channel
// belongs to the one that took it since (a restarted peer's, under the
// same channel name and stream names).
bool taken_by_another_session(EngineBinderTable *table, const CoreName &channel, const CoreName &net)
{
    CoreName stored;
    memset(&stored, 0, sizeof(stored));
    if (engine_binder_get_session_id(table, &channel, &stored) != CORE_OK) return false;
    // Only two known and different session ids count as taken over. If either is empty the event
    // is let through, because nothing shows that it belongs to another binding.
    return !core_name_is_empty(&stored) && !core_name_is_empty(&net) && !core_name_same_key(stored, net);
}

// The last stream of a channel has gone: tear the binding down, or, when
// the teardown already ran while streams were left, finish it here. A
// stream the channel does not hold is none of its binding's: stream names
// repeat from one binding to the next over the same session, and the close
// of a stream whose binding ended without it, late behind the next
// binding's start, found that binding with no stream yet and ended it.
void on_stream_closed(EngineSession *session, const CoreName &channel, const CoreName &peer, const CoreName &net,
                      const CoreName &stream, bool send)
{
    EngineBinderTable *table = session->binderTable;
    // Must come before the removal: the new binding may use the same stream names, and a late
    // close would otherwise take out its stream.
    if (taken_by_another_session(table, channel, net)) return;
    if (!remove_stream(table, channel, stream, send)) return;
    // The binding lasts until both sets are empty. With two send streams and one receive stream,
    // the first two closes return here and the third goes on to the teardown.
    if (engine_binder_send_count(table, &channel) != 0 || engine_binder_receive_count(table, &channel) != 0) return;
    EngineBindRecord record = teardown_record(table, channel, peer, net);
    // Zero means engine_disconnect has taken the teardown on. Any other result leaves the binding
    // to be ended by the call below.
    if (engine_disconnect(session, &record) == 0) return;
    engine_end_binding(session, &record.desc, table->kind.load() == ENGINE_BINDER_P2P);
}

// A broadcast runs at what its weakest bound viewer asked for.
void apply_broadcast_request(EngineSession *session, const EngineSendStatsEvent &event, int kind)
{
    EngineBinderTable *table = session->binderTable;
    // The kind is used as an array index further down, so anything outside the range is dropped
    // first, including negative values for unrecognised names.
    if (kind < 0 || kind >= ENGINE_STREAM_KINDS || table->open.load() == 0) return;
    {
        // This block ends both the channel reference and the table lock before the walk below,
        // whose callback takes the same lock for each channel.
        ChannelRef ref(table, event.channel);
        if (ref.get() == nullptr) return;
        CoreLockGuard guard(&table->lock);
        // Stores this viewer's latest request and marks it as set, replacing its earlier one. The
        // encoder gets the combined result of all viewers, not this value directly.
        ref.get()->encoderRequest[kind] = {1, event.bits, static_cast<uint32_t>(event.step)};
    }
    // The bitrate starts at the largest value so that the first request always replaces it.
    uint64_t bound = 0, asking = 0, bitrate = UINT64_MAX;
    // Starting value of the minimum, so the step handed to the encoder is never above 8, even if
    // every viewer asks for more.
    uint32_t step = 8;
    CoreStore *store = table->channels;
    core_store_for_each<EngineBinderChannel>(store, [&](const EngineBinderChannel *channel) {
        // The table lock guards the channel's state and requests, and the store lock is taken
        // inside it for the deleted flag. Code that needs both has to keep this order to avoid a
        // deadlock.
        CoreLockGuard guard(&table->lock);
        core_store_lock(store);
        const bool deleted = (channel->header.state & CORE_ITEM_DELETED) != 0;
        core_store_unlock(store);
        if (deleted || channel->state != ENGINE_CHANNEL_BOUND) return;
        ++bound;
        const EngineEncoderRequest &request = channel->encoderRequest[kind];
        // A viewer that has not asked for anything yet is counted as bound but does not influence
        // the result.
        if (request.set == 0) return;
        ++asking;
        // Bitrate and step are minimised separately, so they may come from different viewers:
        // 4,000,000 at step 3 and 2,500,000 at step 5 give 2,500,000 at step 3.
        if (request.bitrate < bitrate) bitrate = request.bitrate;
        if (request.step < step) step = request.step;
    });
    // Without a single request the bitrate would still be the starting maximum, so the encoder is
    // left as it is.
    if (bound != 0 && asking != 0 && session->provider != nullptr)
        engine_provider_apply_encoder(session->provider, &event.stream, bitrate, static_cast<int32_t>(step), kind);
}

// Passes a receiver's request on to the encoder: directly when there is a single peer, combined
// over the viewers when broadcasting. Other binder modes ignore it.
void on_send_feedback(EngineSession *session, const EngineSendStatsEvent &event)
{
    EngineBinderTable *table = session->binderTable;
    // Feedback that names a session the channel does not have is dropped, so a late message from
    // an ended binding cannot change the present one.
    if (!engine_binder_has_session(table, &event.channel, event.session.key)) return;
    const int kind = engine_stream_name_kind_either(&event.stream);
    const int32_t mode = table->kind.load();
    if (mode == ENGINE_BINDER_P2P) {
        if (session->provider != nullptr)
            engine_provider_apply_encoder(session->provider, &event.stream, event.bits, event.step, kind);
    } else if (mode == ENGINE_BINDER_P2M) {
        apply_broadcast_request(session, event, kind);
    }
}

// A peer that appeared or changed while a broadcast runs is offered it.
void on_peer_changed(EngineSession *session, const EnginePeerRecord &peer)
{
    // Outside a broadcast a changed peer needs no action here.
    if (session->binderTable->kind.load() != ENGINE_BINDER_P2M) return;
    CoreName bindSequence;
    // Each offer gets its own sequence id: the prefix followed by the counter as 16 hex digits, so
    // 26 ends in 000000000000001a.
    core_name_format(&bindSequence, "%s%016" PRIx64, CORE_SEQ_BND, core_seq_next());
    EngineMediaDesc desc;
    engine_media_desc_make(&desc, nullptr, &peer.nodeId, &peer.sessionName, &bindSequence);
    engine_broadcast_start(session, &desc);
}

// ---- pipeline events ----

struct SamplesContext {
    CoreName stream;
    // Borrowed from the pipeline's buffer, not copied, so this structure must not outlive the
    // callback that filled it.
    const RavkSample *samples;
    uint64_t total;
    CoreName nodeService;
};

// The source reports travel in the layout of the application-fed source
// records, so the interface can offer them back as such a source.
void on_format(const RavkFormatInfo &info)
{
    // Audio and video are tested separately, so one format report can lead to two events, one or
    // none.
    if (info.audio_fourcc != kFourccNone) {
        EngineAppAudioSource source;
        memset(&source, 0, sizeof(source));
        // No capture device stands behind this source, so the index is -1 and not 0, which could
        // be a real device.
        source.deviceIndex = -1;
        source.formatCode = info.audio_fourcc;
        // Copies as many bytes as EngineAudioFormat has, so the layout of the pipeline's audio
        // field must match it.
        memcpy(&source.format, info.audio, sizeof(source.format));
        engine_post_event(ENGINE_EVT_AUDIO_SOURCE_INFO, &source, sizeof(source));
    }
    if (info.video_fourcc != kFourccNone) {
        EngineAppVideoSource source;
        memset(&source, 0, sizeof(source));
        source.deviceIndex = -1;
        source.formatCode = info.video_fourcc;
        source.mode1 = {info.width, info.height, info.rate_num, info.rate_den};
        // A source without a usable rate is reported at 60/1, so that receivers get neither a zero
        // rate nor a zero denominator.
        if (source.mode1.rate_num == 0 || source.mode1.rate_den == 0) {
            source.mode1.rate_num = 60;
            source.mode1.rate_den = 1;
        }
        engine_post_event(ENGINE_EVT_VIDEO_SOURCE_INFO, &source, sizeof(source));
    }
}

// Offers the batch to the evaluation first and forwards it to the bound channels only if the
// evaluation does not claim it, so trial samples do not reach peers.
CoreResult on_samples(EngineSession *session, const RavkSampleBatchHeader &header, void *out, uint64_t *out_len)
{
    const auto *samples = static_cast<const RavkSample *>(out);
    // Stream indices 0 and 1 serve as the medium, audio or video. Any other index becomes -1,
    // which the evaluation does not count.
    const int32_t medium = header.stream_index <= 1 ? static_cast<int32_t>(header.stream_index) : -1;
    const bool evaluation = core_name_cmp_str(header.stream.key, ENGINE_EVAL_AUDIO_PIPELINE) == 0 ||
                            core_name_cmp_str(header.stream.key, ENGINE_EVAL_VIDEO_PIPELINE) == 0;
    // For ordinary streams a null name is passed, which engine_eval_on_result answers with 0, so
    // the batch goes on to the forwarding below.
    if (engine_eval_on_result(session->evaluation, header.role, medium, evaluation ? &header.stream : nullptr,
                              samples) != 0)
        return CORE_OK;
    // Without a buffer or a length there is nothing to forward, and this is not an error.
    if (samples == nullptr || out_len == nullptr) return CORE_OK;
    // Lives on the stack and is handed to engine_forward_samples for each bound channel; it
    // collects what that callback cannot get from its own arguments.
    SamplesContext context = {header.stream, samples, *out_len, session->nodeService};
    engine_binder_foreach_bound(session->binderTable, engine_forward_samples, &context);
    return CORE_OK;
}

}  // namespace

// ---- service events -------------------------------------------------------------

CoreResult engine_on_service_event(const CoreQueueEntry *message, void **user)
{
    auto *session = static_cast<EngineSession *>(user != nullptr ? user[0] : nullptr);
    // The answer is CORE_OK even when nothing can be done, as it is for short records and unknown
    // types below; failures are dealt with in the handlers and not passed back to the queue.
    if (session == nullptr || message == nullptr || session->binderTable == nullptr) return CORE_OK;
    EngineBinderTable *table = session->binderTable;
    switch (message->type) {
    case ENGINE_EVT_RECEIVE_STATS: {
        EngineReceiveStatsEvent event;
        if (!read_event(message, &event)) break;
        const int kind = engine_stream_name_kind_either(&event.stream);
        // Streams whose name gives neither audio nor video have no counter block and are left out
        // of the totals.
        if (kind == 0 || kind == 1)
            engine_binder_add_bits(table, &event.channel, &event.session, counter_block(kind, false), event.bits);
        break;
    }
    case ENGINE_EVT_SEND_STATS: {
        EngineSendStatsEvent event;
        if (!read_event(message, &event)) break;
        const int kind = engine_stream_name_kind_either(&event.stream);
        // The same rule as for receiving, but the bits go to the sent counters.
        if (kind == 0 || kind == 1)
            engine_binder_add_bits(table, &event.channel, &event.session, counter_block(kind, true), event.bits);
        break;
    }
    case ENGINE_EVT_RECEIVE_STREAM_OPENED: {
        EngineReceiveStreamEvent event;
        if (read_event(message, &event)) on_receive_opened(session, event);
        break;
    }
    case ENGINE_EVT_SEND_STREAM_OPENED: {
        EngineSendStreamEvent event;
        if (read_event(message, &event)) on_send_opened(session, event);
        break;
    }
    case ENGINE_EVT_RECEIVE_STREAM_CLOSED: {
        EngineReceiveStreamEvent event;
        // The final argument picks the set the stream is removed from: false for the receive set,
        // true in the send case below.
        if (read_event(message, &event))
            on_stream_closed(session, event.channel, event.peerNode, event.session, event.stream, false);
        break;
    }
    case ENGINE_EVT_SEND_STREAM_CLOSED: {
        EngineSendStreamEvent event;
        if (read_event(message, &event))
            on_stream_closed(session, event.channel, event.peerNode, event.session, event.stream, true);
        break;
    }
    case ENGINE_EVT_SEND_FEEDBACK: {
        EngineSendStatsEvent event;
        if (read_event(message, &event)) on_send_feedback(session, event);
        break;
    }
    case ENGINE_EVT_PEER_CHANGED: {
        EnginePeerRecord peer;
        if (read_event(message, &peer)) on_peer_changed(session, peer);
        break;
    }
    default: break;
    }
    return CORE_OK;
}

// ---- pipeline events --------------------------------------------------------------

CoreResult engine_pipeline_event(EngineSession *session, uint32_t code, const void *in, uint64_t in_len, void *out,
                                 uint64_t *out_len)
{
    // Codes outside the pipeline's range are handed back as not handled, before the session is
    // checked, so a foreign code gets that answer even without a session.
    if (code < RAVK_EVENT_STATE || code > RAVK_EVENT_ORIENTATION) return CORE_NOT_MINE;
    if (session == nullptr) return CORE_ERR;
    // Codes from the start of the range up to the warning are accepted without any action or
    // length check.
    if (code <= RAVK_EVENT_WARNING) return CORE_OK;
    // A null record counts as length 0, so the length checks below refuse it before memcpy could
    // read from it.
    const uint64_t length = in != nullptr ? in_len : 0;
    switch (code) {
    case RAVK_EVENT_ERROR: {
        RavkErrorEvent record;
        if (!long_enough(code, length, sizeof(record))) return CORE_ERR_INVALID;
        memcpy(&record, in, sizeof(record));
        return engine_report_start_failure(session, &record);
    }
    case RAVK_EVENT_SAMPLES: {
        RavkSampleBatchHeader header;
        if (!long_enough(code, length, sizeof(header))) return CORE_ERR_INVALID;
        memcpy(&header, in, sizeof(header));
        // The samples themselves arrive in the out buffer, while the header comes from the input
        // record.
        return on_samples(session, header, out, out_len);
    }
    case RAVK_EVENT_FORMAT: {
        RavkFormatInfo info;
        if (!long_enough(code, length, sizeof(info))) return CORE_ERR_INVALID;
        memcpy(&info, in, sizeof(info));
        on_format(info);
        return CORE_OK;
    }
    case RAVK_EVENT_STREAM_INFO: {
        RavkStreamInfoEvent info;
        if (!long_enough(code, length, sizeof(info))) return CORE_ERR_INVALID;
        memcpy(&info, in, sizeof(info));
        // Only streams played here need display setup, and only if the session has a display;
        // otherwise the event is accepted without effect.
        if (info.role == RAVK_ROLE_CONSUMER && session->display != nullptr)
            engine_display_request_setup(session->display, &info.stream, info.audio_options, info.video_options);
        return CORE_OK;
    }
    case RAVK_EVENT_STATISTICS: {
        RavkStatisticsEvent statistics;
        if (!long_enough(code, length, sizeof(statistics))) return CORE_ERR_INVALID;
        memcpy(&statistics, in, sizeof(statistics));
        return engine_on_stream_update(session, &statistics);
    }
    case RAVK_EVENT_ORIENTATION: {
        RavkOrientationEvent orientation;
        if (!long_enough(code, length, sizeof(orientation))) return CORE_ERR_INVALID;
        memcpy(&orientation, in, sizeof(orientation));
        // The application gets its own record type, zeroed first so that no field is left
        // undefined; only the stream and the rotation are carried over.
        EngineFrameRotation rotation;
        memset(&rotation, 0, sizeof(rotation));
        rotation.stream = orientation.stream;
        rotation.rotation = orientation.orientation;
        engine_post_event(ENGINE_EVT_FRAME_ROTATION, &rotation, sizeof(rotation));
        return CORE_OK;
    }
    default: return CORE_OK;
    }
}

// Adapter for the pipeline's callback form: takes the session from user[0] and leaves a missing
// one to engine_pipeline_event, which checks for it.
CoreResult engine_on_pipeline_event(uint32_t code, const void *in, uint64_t in_len, void *out, uint64_t *out_len,
                                    void **user)
{
    return engine_pipeline_event(static_cast<EngineSession *>(user != nullptr ? user[0] : nullptr), code, in, in_len,
                                 out, out_len);
}

// Builds one readable message from the media bits of the record, bit 0 for audio and bit 1 for
// video, and posts it as a streamer or a viewer error. A video failure also disconnects the bound
// channels.
CoreResult engine_report_start_failure(EngineSession *session, const RavkErrorEvent *record)
{
    if (session == nullptr || record == nullptr) return CORE_OK;
    // A non-zero role is the capturing side and is described in terms of encoders; role 0 is
    // described in terms of decoders.
    const bool capture = record->role != 0;
    char text[ENGINE_MESSAGE_TEXT_SIZE] = "";
    // Appends a sentence, with a separator unless the text is still empty. snprintf limits each
    // write to the remaining space, so a long text is cut off but stays terminated.
    auto add = [&text](const char *part) {
        const size_t used = strlen(text);
        snprintf(text + used, sizeof(text) - used, "%s%s", used != 0 ? ". " : "", part);
    };
    if ((record->media & 0x1) != 0) {
        // On the decoding side part 4 adds no text, for audio as for video. If nothing else
        // failed, no message is posted, yet a video failure still disconnects below.
        if (capture)
            add("Failed on start audio encoder");
        else if (record->part != 4)
            add("Failed on start audio decoder");
    }
    if ((record->media & 0x2) != 0) {
        if (capture) {
            add("Failed on start video encoder");
        } else if (record->part != 4) {
            add("Failed on start video decoder");
            add("Please try to select another video decoder");
        }
    }
    if (text[0] != '\0') {
        const size_t used = strlen(text);
        // Adds the closing full stop that the separators leave out. A decoder failure with both
        // media bits reads "Failed on start audio decoder. Failed on start video decoder. Please
        // try to select another video decoder."
        snprintf(text + used, sizeof(text) - used, ".");
        engine_post_message(capture ? ENGINE_EVT_STREAMER_ERROR : ENGINE_EVT_VIEWER_ERROR, 0, 0, "%s", text);
    }
    // A failed video branch leaves no binding worth keeping.
    if ((record->media & 0x2) != 0)
        engine_binder_foreach_bound(session->binderTable, engine_disconnect_channel, session);
    return CORE_OK;
}

// Called for each bound channel with the SamplesContext that on_samples prepared. It returns 0
// whether or not the samples could be delivered.
int engine_forward_samples(const CoreName *channel, const CoreName *session, void *context)
{
    auto *samples = static_cast<SamplesContext *>(context);
    if (channel == nullptr || samples == nullptr) return 0;
    EngineFrameBatch batch;
    // Zeroing first leaves the session empty when none is given.
    memset(&batch, 0, sizeof(batch));
    batch.channel = *channel;
    if (session != nullptr) batch.session = *session;
    batch.stream = samples->stream;
    // A fresh copy for each channel: the call gets a pointer to it, and a changed value must not
    // carry over to the next channel.
    uint64_t total = samples->total;
    // A channel whose session has no sender for the stream answers -84;
    // the samples simply do not go there.
    core_notify(&samples->nodeService, ENGINE_SVC_SEND_FRAMES, &batch, sizeof(batch),
                const_cast<RavkSample *>(samples->samples), &total);
    return 0;
}

// Turns playback statistics of a received stream into a rate request to its sender: finds the
// stream in the answer table, looks up the peer and sequence of its channel, and sends a
// one-record update.
CoreResult engine_on_stream_update(EngineSession *session, const RavkStatisticsEvent *record)
{
    if (session == nullptr || record == nullptr) return CORE_ERR;
    // Statistics of the capturing side need no request to a peer and are accepted as they are.
    if (record->role != 0) return CORE_OK;
    EngineCapability *capability = engine_capability_current();
    // A private copy of the answer table, which has to be given back on every path out of this
    // function from here on.
    EngineStreamTable *answer =
        capability != nullptr ? engine_capability_table_clone(capability, ENGINE_CAPABILITY_ANSWER) : nullptr;
    if (answer == nullptr) return CORE_ERR;
    EngineNode *node = engine_node_running();
    // Returns a block to the pool of the running node and accepts null, so the failure paths can
    // pass blocks that were never allocated.
    auto give_back = [node](void *block) {
        if (node != nullptr && block != nullptr) core_pool_free(node->pool, &block);
    };
    const EngineStreamRecord *found = nullptr;
    for (uint64_t i = 0; i < answer->count; ++i)
        if (memcmp(answer->records[i].streamName.key, record->stream.key, CORE_NAME_KEY_SIZE) == 0) {
            // Points into the cloned table, so the clone has to stay until the last field has been
            // copied from it.
            found = &answer->records[i];
            break;
        }
    if (found == nullptr) {
        give_back(answer);
        return CORE_ERR_NOT_FOUND;
    }
    CoreName peer, bindSequence;
    CoreResult result = engine_binder_get_peer_node(session->binderTable, &found->channel, &peer);
    // Asked only when the peer is known; both values are needed to address the update, and the
    // first error is returned unchanged.
    if (result >= 0) result = engine_binder_get_bind_seq(session->binderTable, &found->channel, &bindSequence);
    if (result < 0) {
        give_back(answer);
        return result;
    }
    EngineMediaDesc desc;
    engine_media_desc_make(&desc, &found->channel, &peer, nullptr, &bindSequence);
    EngineStreamTable *update = engine_stream_table_alloc(1);
    // Checked together, because without a node there is no pool to return the blocks to
    // afterwards.
    if (update == nullptr || node == nullptr) {
        give_back(update);
        give_back(answer);
        return CORE_ERR;
    }
    // The record repeats the channel, slot, role word, flags and name of the stored one, so that
    // the update refers to the same stream; only the properties are new.
    EngineStreamRecord &out = update->records[0];
    out.channel = found->channel;
    out.slot = found->slot;
    out.roleWord = found->roleWord;
    out.mediaFlags = found->mediaFlags;
    out.streamName = found->streamName;
    engine_props_init(&out.props);
    // The peer applies it as a frame-rate cap on the capture of that stream.
    const uint32_t rate[2] = {record->requested_rate, record->one};
    engine_props_add_video(&out.props, rate, sizeof(rate), ENGINE_PROPS_STREAM_UPDATE, 0);
    // The last use of found is above, so the clone can go before the notification is sent.
    give_back(answer);
    uint64_t descLength = sizeof(desc);
    result = core_notify(&session->nodeService, ENGINE_SVC_UPDATE_STREAMS, update, engine_stream_table_size(1), &desc,
                         &descLength);
    // Given back only after the notification has returned, since that call reads from it.
    give_back(update);
    return result;
}

// Number of records dropped as too short on both paths since the program started; it is never
// reset here.
uint64_t engine_events_refused_count(void) { return g_refused.load(); }
