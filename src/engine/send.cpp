/*
 * Sends media frames to remote peers over the network library, with one sender per session and
 * stream name. A profile is stored first; an add command then picks the profiles of its slot and
 * creates a sender for each in the sessions it names. A batch of frames finds its sender by
 * session and stream name and leaves as one or more TLV messages. Creating a sender's store item
 * opens its network stream, statistics task and feedback registration, and destroying the item
 * undoes them. One service object owns the stores and is what the handlers and callbacks work on.
 */
#include "engine/send.h"

#include <cstring>
#include <new>
#include <vector>

#include "core/executor.h"
#include "core/handle.h"
#include "core/log.h"
#include "core/notify.h"
#include "core/queue.h"
#include "core/tlv.h"
#include "core/topic.h"
#include "engine/codes.h"
#include "engine/names.h"
#include "engine/node.h"
#include "engine/peer_service.h"
#include "engine/peer_streams.h"
#include "flowmesh/interface.h"
#include "flowmesh/session.h"

namespace {

// Items of one entry, and of a message's frame around its entries.
constexpr uint64_t kEntryItems = 10;
// The three are LIST_BEGIN, LIST_END and END. An entry's ten are the ENTRY mark, three 32-bit
// words, four 64-bit words, the channel id and the blob. engine_send_frame_message sizes its array
// and counts its entries with both constants, so they must change together with the items it
// writes.
constexpr uint64_t kFrameItems = 3;

// The profile's rate control counts only while the role of the latest binding is among the roles
// the service was created with; otherwise the word is 0. The role is read at the moment of the
// call, so a later bind message does not alter streams already opened.
uint32_t rate_control_of(const EngineSendService *service, const EngineProfileRequest &profile)
{
    return (service->sendRoles & service->bindingRole.load()) != 0 ? profile.rateControl : 0;
}

// The value is the opened stream's key kind, or 0 when the stream closes. All names come from the
// item's own copies, so the event can still be built while the item is being destroyed.
void post_stream_event(uint32_t code, const EngineSendStream *stream, uint32_t value)
{
    EngineSendStreamEvent event = {};
    event.channel = stream->binderChannel;
    event.peerNode = stream->peerNodeId;
    event.session = stream->sessionName;
    event.slot = stream->slotName;
    event.stream = stream->profile.streamName;
    event.value = value;
    engine_peer_post(code, event);
}

// The network stream of a profile. The engine's profile words map onto the
// library's parameter block in order: the byte rate sizes the send buffer,
// the chunk size the second buffer, the queue depth rides as the
// transport's word; the ceiling is the pacing rate, the audio reserve the
// shortest retransmission time-out, and the two frame rates are the
// nominal and the peak rate.
FlowmeshStreamParams stream_params(const EngineSendService *service, const EngineProfileRequest &profile,
                                   const CoreName &channel)
{
    FlowmeshStreamParams p = {};
    p.send_buffer = profile.byteRate;
    p.receive_buffer = profile.chunkSize;
    p.word = profile.queueDepth;
    p.flags = rate_control_of(service, profile);
    p.owner_name = channel;
    // Only the low byte of the role word goes into the kind; the higher bits are dropped here.
    p.kind.kind = profile.roleWord & 0xFFu;
    p.kind.class_word = profile.mediaFlags;
    p.kind.stream_name = profile.streamName;
    p.rate = profile.bitrateCeiling;
    p.min_bitrate = profile.minBitrate;
    p.max_bitrate = profile.maxBitrate;
    p.min_rto_ms = profile.audioReserve;
    p.max_rto_ms = profile.reserved;
    // The copy lengths are those of the destination arrays, so the profile's arrays must not be
    // smaller. engine_send_on_stream_request fills its answer from the same profile fields; a
    // changed mapping has to be changed in both places.
    memcpy(p.frame_rate, profile.minFrameRate, sizeof(p.frame_rate));
    memcpy(p.second_frame_rate, profile.frameRate, sizeof(p.second_frame_rate));
    return p;
}

// The sessions an add or remove command names: the one of that session
// name, or every session of the peer. Each is handed to fn under a reader
// reference; fn returns false to stop.
template <typename Fn>
void for_sessions(EngineSendService *service, const CoreName *peer, const CoreName *session, Fn fn)
{
    // A peer takes precedence over a session name. Sessions of other peers yield true without
    // calling fn, so that the walk goes on past them.
    if (peer != nullptr) {
        engine_peer_store_each(service->sessions, [&](CoreStoreItem *item) {
            auto *entry = reinterpret_cast<EngineSendSession *>(item);
            return !core_name_same_key(entry->peerNodeId, *peer) || fn(entry);
        });
        return;
    }
    if (const CoreStoreRef<EngineSendSession> found(service->sessions, session->key); found) fn(found.get());
}

// Adds a sender for every profile of the slot whose stream is named as the
// channel's kind names its streams. CORE_OK added, CORE_DONE no profile
// matched, CORE_ERR an insertion failed.
CoreResult streams_add(EngineSendService *service, EngineSendSession *session, const EngineMediaDesc *desc)
{
    // Profiles are kept by stream name, so a slot holds the profiles of
    // every negotiation since the engine started: after a broadcast its
    // split streams stay beside the plain streams of the point-to-point
    // bindings that follow, and the viewer refuses the ones its negotiation
    // did not name.
    const int split = engine_p2m_binder_index(&desc->channel) != ENGINE_BINDER_INDEX_NONE ? 1 : 0;
    // Stays CORE_DONE unless a profile matches. A failure overwrites an earlier CORE_OK, and the
    // senders inserted before it stay in place.
    CoreResult result = CORE_DONE;
    engine_peer_store_each(service->profiles, [&](CoreStoreItem *item) {
        auto *stored = reinterpret_cast<EngineSendProfile *>(item);
        EngineSendStreamArgs args = {};
        // engine_send_profile_store rewrites the slot and the profile under this same lock, so
        // both are read together here; otherwise a new slot could be paired with an old profile.
        // The insertion below works from the copy, after the unlock.
        core_store_lock(service->profiles);
        const bool match = core_name_same_key(stored->header.ref, desc->bindSequence);
        args.profile = stored->profile;
        core_store_unlock(service->profiles);
        // A negative kind means the stream name is not one this channel's kind uses. Returning
        // true only skips the profile and continues the walk.
        if (!match || engine_stream_name_kind(&args.profile.streamName, split) < 0) return true;
        args.service = service;
        args.binderChannel = desc->channel;
        args.peerNodeId = session->peerNodeId;
        args.sessionName = engine_peer_item_key(service->sessions, &session->header);
        args.slotName = desc->bindSequence;
        // The sender is keyed by stream name within its session, and the insertion runs
        // engine_send_stream_init with these arguments. Any result other than CORE_OK, CORE_EXISTS
        // included, counts as a failure and ends the walk.
        const CoreResult r = core_store_insert(session->senders, &args.profile.streamName, &args.sessionName,
                                               &args, nullptr, 0);
        if (r != CORE_OK) {
            char stream[CORE_NAME_KEY_SIZE + 1], session_text[CORE_NAME_KEY_SIZE + 1];
            core_log(CORE_LOG_WARN, "engine", "send: no sender for %s on session %s (%d)",
                     core_name_log_text(args.profile.streamName, stream),
                     core_name_log_text(args.sessionName, session_text), r);
            result = CORE_ERR;
            return false;
        }
        result = CORE_OK;
        return true;
    });
    return result;
}

}  // namespace

// A length that does not pass the TLV check for a blob is returned unchanged, without the
// overhead.
uint64_t engine_frame_message_size(uint64_t n)
{
    if (core_tlv_check(n, CORE_TLV_BLOB) != CORE_OK) return n;
    return n + ENGINE_FRAME_MESSAGE_OVERHEAD;
}

// ---- profiles ----

int engine_send_profile_init(CoreStore *, CoreStoreItem *item, void *arg, void **)
{
    if (arg == nullptr) return -1;
    memcpy(&reinterpret_cast<EngineSendProfile *>(item)->profile, arg, sizeof(EngineProfileRequest));
    return 0;
}

// Keeps one profile per stream name, the latest one winning. Senders hold their own copy taken at
// creation, so storing a profile again affects only streams added or answered afterwards.
CoreResult engine_send_profile_store(EngineSendService *service, const EngineProfileRequest *profile,
                                     const CoreName *slot)
{
    if (service == nullptr || profile == nullptr || slot == nullptr) return CORE_ERR;
    CoreStoreItem *item = nullptr;
    // CORE_EXISTS is as good as CORE_OK here: either way there is an item, and its contents are
    // written below. For a new item that repeats the copy its init made; for an existing one it is
    // the update itself.
    const CoreResult r = core_store_insert(service->profiles, &profile->streamName, slot,
                                           const_cast<EngineProfileRequest *>(profile), &item, 1);
    if (r != CORE_OK && r != CORE_EXISTS) return CORE_ERR;
    const CoreStoreRef<EngineSendProfile> held(service->profiles, item);
    core_store_lock(service->profiles);
    memcpy(&held->profile, profile, sizeof(EngineProfileRequest));
    // A stream that moved to another slot is found under its new one.
    item->ref = *slot;
    core_store_unlock(service->profiles);
    return CORE_OK;
}

// ---- sessions and senders ----

int engine_send_session_init(CoreStore *, CoreStoreItem *item, void *arg, void **user)
{
    // The service arrives as the store's user word and is passed on to the senders store. A
    // session whose senders store cannot be made is refused, which is why the other functions use
    // session->senders without a check.
    auto *session = reinterpret_cast<EngineSendSession *>(item);
    if (arg != nullptr) session->peerNodeId = *static_cast<const CoreName *>(arg);
    session->senders = engine_peer_store_create(sizeof(EngineSendStream), engine_send_stream_init,
                                                engine_send_stream_fini, *user, true);
    return session->senders != nullptr ? 0 : -1;
}

// Brings a sender up in four steps: the sender handle, the network stream, the statistics task and
// the transport feedback. The item's fields are filled in before them because the task and the
// feedback callback read those fields. Any step that fails refuses the item with -1.
int engine_send_stream_init(CoreStore *, CoreStoreItem *item, void *arg, void **)
{
    auto *stream = reinterpret_cast<EngineSendStream *>(item);
    // The store hands out zeroed memory and calls the destroy callback
    // after a refused create too, which ends the registration: it is made,
    // empty, before any way out.
    new (&stream->feedback) FlowmeshRegistration();
    const auto *args = static_cast<const EngineSendStreamArgs *>(arg);
    // This way out lies before the unwind guard exists, and nothing has been started yet. From
    // here on stream->service is set, which the guard's destructor relies on.
    if (args == nullptr || args->service == nullptr) return -1;
    EngineSendService *service = args->service;
    stream->service = service;
    stream->profile = args->profile;
    stream->binderChannel = args->binderChannel;
    stream->peerNodeId = args->peerNodeId;
    stream->sessionName = args->sessionName;
    stream->slotName = args->slotName;
    stream->bytesSent.store(0);
    stream->state.store(0);

    // The sender listens before the stream is asked for, so that it cannot
    // miss the open event.
    EngineSenderConfig sc = {};
    sc.queueLimit = stream->profile.queueStart;
    // The same byte rate also sizes the network stream's send buffer in stream_params.
    sc.poolSize = stream->profile.byteRate;
    sc.retryPause = ENGINE_SEND_RETRY_PAUSE_MS;
    sc.executor = service->executorName;
    sc.pool = core_name_of(CORE_DEFAULT_POOL);
    sc.session = stream->sessionName;
    sc.stream = stream->profile.streamName;
    // The fini undoes only a live stream, so a refused init undoes its own
    // steps, newest first, however far it got.
    struct Unwind {
        EngineSendStream *stream;
        bool opened = false;
        bool kept = false;
        // Runs on every return below, and does nothing once kept is set. If opening the stream is
        // refused, opened is still false and only the sender is released; if scheduling the task
        // fails, the stream is closed as well.
        ~Unwind()
        {
            if (kept) return;
            stream->feedback.reset();
            core_executor_cancel_named(&stream->service->executorName, stream->statsTask, 1);
            stream->statsTask = 0;
            if (opened) flowmesh_stream_close(&stream->sessionName, &stream->profile.streamName);
            if (stream->sender != 0) core_handle_release(engine_peer_streams_table(), stream->sender);
            stream->sender = 0;
        }
    } unwind{stream};
    stream->sender = engine_sender_create(&sc);
    if (stream->sender == 0) return -1;
    const FlowmeshStreamParams params = stream_params(service, stream->profile, stream->binderChannel);
    // Only a negative result is a refusal. The opened flag is set after this check, so the guard
    // never closes a stream that was not opened.
    if (flowmesh_session_open_stream(&stream->sessionName, &params) < 0) return -1;
    unwind.opened = true;
    // The task gets the bare item pointer, and so does the feedback registration below. Neither
    // holds a reference on the item, so both have to be ended before its memory goes, as the guard
    // and the fini do.
    CoreTaskCallback callback = {engine_send_stats_task, {stream, nullptr}};
    stream->statsTask = core_executor_schedule(&service->executorName, &stream->profile.streamName,
                                               &stream->sessionName, ENGINE_SEND_STATS_PERIOD_MS, &callback);
    if (stream->statsTask == 0) return -1;
    // The callback's user words are integers, so the pointer travels as one;
    // engine_send_on_feedback casts it back.
    const FlowmeshCallbacks feedback = {engine_send_on_feedback, {reinterpret_cast<uintptr_t>(stream), 0}};
    stream->feedback = flowmesh_register(FLOWMESH_EVENTS_TRANSPORT, &feedback);
    if (!stream->feedback) return -1;
    unwind.kept = true;
    // Set only after all four steps succeeded; it tells the fini that there is something to undo
    // and a closing to report.
    stream->live = 1;
    return 0;
}

void engine_send_stream_fini(CoreStore *, CoreStoreItem *item, void **)
{
    auto *stream = reinterpret_cast<EngineSendStream *>(item);
    // First, so that no rate feedback reaches a stream being undone; a
    // refused create left it empty.
    stream->feedback.~FlowmeshRegistration();
    if (!stream->live) return;
    stream->live = 0;
    // The task reads this item and posts its names, so it is cancelled before the stream and the
    // sender are taken apart.
    core_executor_cancel_named(&stream->service->executorName, stream->statsTask, 1);
    stream->statsTask = 0;
    flowmesh_stream_close(&stream->sessionName, &stream->profile.streamName);
    // The handle's number is still needed for the wait that follows, so the field is cleared only
    // after it.
    core_handle_release(engine_peer_streams_table(), stream->sender);
    // A sender that outlives the wait stays in the table with its holder; it
    // reaches neither this stream nor the service, so nothing here is kept
    // for it.
    core_handle_wait_freed(engine_peer_streams_table(), stream->sender);
    stream->sender = 0;
    // Posted last, when the stream is already closed. A refused create returned earlier at the
    // live check, so no closing is reported for a stream that never came up.
    post_stream_event(ENGINE_EVT_SEND_STREAM_CLOSED, stream, 0);
}

// Needs a channel and either a peer or a session. Returns CORE_ERR_REFUSED when no session
// matched, CORE_DONE when sessions were found but no profile fitted, and CORE_OK when at least one
// sender was added: a first session giving CORE_DONE and a second giving CORE_OK yield CORE_OK.
CoreResult engine_send_stream_add(EngineSendService *service, const EngineMediaDesc *desc)
{
    if (service == nullptr || desc == nullptr || core_name_is_empty(&desc->channel)) return CORE_ERR_INVALID;
    const bool by_peer = !core_name_is_empty(&desc->peerNode);
    if (!by_peer && core_name_is_empty(&desc->session)) return CORE_ERR_INVALID;
    bool found = false;
    CoreResult result = CORE_DONE;
    for_sessions(service, by_peer ? &desc->peerNode : nullptr, &desc->session, [&](EngineSendSession *session) {
        found = true;
        const CoreResult r = streams_add(service, session, desc);
        if (r == CORE_OK) result = CORE_OK;
        if (r < 0) {
            // A failure replaces an earlier CORE_OK and stops the walk. Senders already added to
            // earlier sessions are not taken back.
            result = r;
            return false;
        }
        return true;
    });
    return found ? result : CORE_ERR_REFUSED;
}

// Takes its sessions the same way as the add. Slot and channel must both match, so streams of
// another binding on the same session stay; an incomplete description is ignored silently.
void engine_send_stream_remove(EngineSendService *service, const EngineMediaDesc *desc)
{
    if (service == nullptr || desc == nullptr) return;
    const bool by_peer = !core_name_is_empty(&desc->peerNode);
    if (!by_peer && core_name_is_empty(&desc->session)) return;
    if (core_name_is_empty(&desc->channel)) return;
    for_sessions(service, by_peer ? &desc->peerNode : nullptr, &desc->session, [&](EngineSendSession *session) {
        core_store_for_each<EngineSendStream>(session->senders, [session, desc](EngineSendStream *stream) {
            if (core_name_same_key(stream->slotName, desc->bindSequence) &&
                core_name_same_key(stream->binderChannel, desc->channel))
                core_store_remove(session->senders, engine_peer_item_key(session->senders, &stream->header).key);
        });
        return true;
    });
}

// ---- sending ----

CoreResult engine_send_frame_message(EngineSendService *, EngineSendStream *stream, const EngineFrameBatch *batch,
                                     const RavkSample *first)
{
    // A chain is sent whole or not at all when one of its samples is empty.
    uint64_t samples = 0;
    // The whole chain is checked before anything is counted or queued. The failed bit set here
    // makes the next message that goes out announce the gap.
    for (const RavkSample *s = first; s != nullptr; s = s->next, ++samples) {
        if (s->data == nullptr || s->size == 0) {
            stream->state.fetch_or(ENGINE_SEND_FAILED);
            return CORE_ERR;
        }
    }
    if (samples == 0) {
        stream->state.fetch_or(ENGINE_SEND_FAILED);
        return CORE_ERR;
    }
    // Counts samples offered, while framesSent below counts only those queued. The difference is
    // what was lost on the way; engine_send_sound_counts adds up both.
    stream->framesIn.fetch_add(samples);
    const CoreHandleRef<EngineSender> ref(engine_peer_streams_table(), stream->sender);
    EngineSender *sender = ref.get();
    if (sender == nullptr) return CORE_ERR;

    // The TLV items point at these fields instead of holding values, so the vector gets its full
    // size at once and must not grow while items refer to it.
    struct EntryValues {
        uint32_t recordLength;
        uint32_t formatWord;
        uint32_t frameFlags;
        uint64_t sequence;
        uint64_t pts;
        uint64_t dts;
        uint64_t duration;
    };
    const uint64_t per_message = samples < ENGINE_FRAME_ENTRIES_MAX ? samples : ENGINE_FRAME_ENTRIES_MAX;
    std::vector<EntryValues> values(per_message);
    // Sized for the largest message of this chain: two entries need 2 * 10 + 3 = 23 items. Later
    // messages of the chain reuse the array from its start.
    std::vector<CoreTlvItem> items(per_message * kEntryItems + kFrameItems);
    const bool video = (stream->profile.mediaFlags & 0x2u) != 0;
    // Read once here and advanced only after the loop, so calls for the same stream must not
    // overlap: two of them would start from the same number.
    const uint64_t sequence = sender->sequence.load();
    // The state bit goes into the wire flags as it is, so ENGINE_SEND_FAILED must have the same
    // value as the discontinuity bit the receiver looks for.
    uint32_t gap = stream->state.load() & ENGINE_SEND_FAILED;

    CoreResult result = CORE_OK;
    uint64_t queued = 0;
    uint64_t queued_bytes = 0;
    const RavkSample *s = first;
    while (s != nullptr) {
        uint64_t n = 0;
        uint64_t bytes = 0;
        uint32_t last_flags = 0;
        items[n++] = {CORE_TLV_LIST_BEGIN, 0, nullptr};
        // The sample pointer carries on across messages, so a long chain is cut into full messages
        // and the last one may be shorter.
        for (uint64_t i = 0; i < per_message && s != nullptr; ++i, s = s->next) {
            EntryValues &v = values[i];
            v.recordLength = static_cast<uint32_t>(s->size + ENGINE_FRAME_ENTRY_HEAD);
            v.formatWord = 1;
            v.frameFlags = engine_frame_flags_to_wire(s->flags, s->orientation) | gap;
            // Each entry its own number: the receiver keeps one frame per
            // number.
            v.sequence = sequence + queued + i;
            v.pts = static_cast<uint64_t>(s->pts);
            v.dts = static_cast<uint64_t>(s->dts);
            v.duration = static_cast<uint64_t>(s->duration);
            items[n++] = {CORE_TLV_ENTRY, 0, nullptr};
            items[n++] = {CORE_TLV_U32, 4, &v.recordLength};
            items[n++] = {CORE_TLV_U32, 4, &v.formatWord};
            items[n++] = {CORE_TLV_U32, 4, &v.frameFlags};
            items[n++] = {CORE_TLV_U64, 8, &v.sequence};
            items[n++] = {CORE_TLV_U64, 8, &v.pts};
            items[n++] = {CORE_TLV_U64, 8, &v.dts};
            items[n++] = {CORE_TLV_U64, 8, &v.duration};
            items[n++] = {CORE_TLV_ID, CORE_NAME_KEY_SIZE, batch->channel.key};
            // The blob refers to the sample's own memory and nothing is copied here, so the chain
            // has to stay valid for the duration of the call.
            items[n++] = {CORE_TLV_BLOB, s->size, s->data};
            bytes += s->size;
            last_flags = v.frameFlags;
        }
        items[n++] = {CORE_TLV_LIST_END, 0, nullptr};
        items[n++] = {CORE_TLV_END, 0, nullptr};
        // Derived from the items written: 23 items give (23 - 3) / 10 = 2 entries.
        const uint64_t entries = (n - kFrameItems) / kEntryItems;
        // The type is 1 only for a video stream whose last entry in this message is a key frame;
        // sound gets 0 even when the flag is set.
        const uint32_t type = video && (last_flags & ENGINE_FRAME_KEY) ? 1u : 0u;
        CoreResult r = engine_stream_send_tlv(stream->sender, 0, type, items.data(), n);
        // A lack of space is turned into CORE_DONE so that callers do not take it for an error.
        // The message still counts as dropped: the failed bit is set and the rest of the chain is
        // given up.
        if (r == CORE_ERR_NO_SPACE) r = CORE_DONE;
        if (r != CORE_OK) {
            stream->state.fetch_or(ENGINE_SEND_FAILED);
            result = r;
            break;
        }
        // Also the offset for the next message's numbers. With sequence 100 and messages of 4
        // entries, the second starts at 104; if that one is dropped, the counter ends at 104 and
        // the next call begins there.
        queued += entries;
        queued_bytes += bytes;
        gap = 0;  // the gap has been announced
    }
    // Numbers of entries that left are used up; a dropped message's are
    // not, so the next message reuses them and the receiver sees no hole
    // other than the one the discontinuity bit announces.
    sender->sequence.fetch_add(queued);
    stream->bytesSent.fetch_add(queued_bytes);
    stream->framesSent.fetch_add(queued);
    // Cleared only when the whole chain went out. If a later message of the chain was dropped, the
    // bit stays, although the first message had already announced the earlier gap.
    if (result == CORE_OK) stream->state.fetch_and(~ENGINE_SEND_FAILED);
    return result;
}

// Both references are held until the send returns, so neither the session's senders store nor the
// stream can go away under it. An unknown session and an unknown stream both give
// CORE_ERR_NOT_FOUND.
CoreResult engine_send_frames(EngineSendService *service, const EngineFrameBatch *batch, const RavkSample *first)
{
    if (service == nullptr || batch == nullptr) return CORE_ERR_INVALID;
    const CoreStoreRef<EngineSendSession> session(service->sessions, batch->session.key);
    if (!session) return CORE_ERR_NOT_FOUND;
    const CoreStoreRef<EngineSendStream> stream(session->senders, batch->stream.key);
    if (!stream) return CORE_ERR_NOT_FOUND;
    return engine_send_frame_message(service, stream.get(), batch, first);
}

// Adds to the two counters without setting them first, so the caller must start them at zero and
// pass valid pointers. An early return leaves them untouched.
void engine_send_sound_counts(EngineSendService *service, const CoreName *channel, uint64_t *captured,
                              uint64_t *sent)
{
    if (service == nullptr || channel == nullptr || service->sessions == nullptr) return;
    core_store_for_each<EngineSendSession>(service->sessions, [&](EngineSendSession *session) {
        core_store_for_each<EngineSendStream>(session->senders, [&](EngineSendStream *stream) {
            // Sound alone: a muxed stream carries the picture too.
            if ((stream->profile.mediaFlags & 0x3u) != 0x1u || !core_name_same_key(stream->binderChannel, *channel))
                return;
            *captured += stream->framesIn.load();
            *sent += stream->framesSent.load();
        });
    });
}

int engine_send_stats_task(const CoreName *executor, uint64_t task, const CoreName *, const CoreName *, void **user)
{
    auto *stream = static_cast<EngineSendStream *>(user[0]);
    EngineSendStatsEvent event = {};
    event.channel = stream->binderChannel;
    event.session = stream->sessionName;
    event.stream = stream->profile.streamName;
    // Taking and zeroing the counter in one step loses no bytes that a send adds at the same time.
    // The result is the bits since the previous run, not per second: 125000 bytes give 1000000.
    event.bits = stream->bytesSent.exchange(0) * 8;
    // Marks an event without a quality value; engine_send_on_feedback fills this field from the
    // transport's report.
    event.step = -1;
    engine_peer_post(ENGINE_EVT_SEND_STATS, event);
    // The task asks for its own next run, one period from now.
    core_executor_trigger(executor, task, ENGINE_SEND_STATS_PERIOD_MS);
    return CORE_OK;
}

// ---- handlers ----

CoreResult engine_send_on_node_service(uint32_t code, const void *in, uint64_t in_len, void *out, uint64_t *out_len,
                                       void **user)
{
    // For both codes the out argument is really a second input: the sample chain for frames, and a
    // media description whose bindSequence names the slot for a profile. Nothing is written back
    // through it.
    auto *service = static_cast<EngineSendService *>(user[0]);
    if (code == ENGINE_SVC_SEND_FRAMES) {
        if (in == nullptr || in_len < sizeof(EngineFrameBatch)) return CORE_ERR_INVALID;
        EngineFrameBatch batch;
        memcpy(&batch, in, sizeof(batch));
        // A null chain is passed on and ends as CORE_ERR in engine_send_frame_message, provided
        // the stream exists.
        return engine_send_frames(service, &batch, static_cast<const RavkSample *>(out));
    }
    if (code == ENGINE_SVC_SEND_PROFILE) {
        // The size of the description is checked only when the caller gives a length; with a null
        // out_len it must be large enough.
        if (in == nullptr || in_len < sizeof(EngineProfileRequest) || out == nullptr ||
            (out_len != nullptr && *out_len < sizeof(EngineMediaDesc)))
            return CORE_ERR_INVALID;
        EngineProfileRequest profile;
        memcpy(&profile, in, sizeof(profile));
        EngineMediaDesc desc;
        memcpy(&desc, out, sizeof(desc));
        return engine_send_profile_store(service, &profile, &desc.bindSequence);
    }
    return CORE_NOT_MINE;
}

// Answers CORE_OK in every case; failures of a command show up only in the log.
CoreResult engine_send_on_command(const CoreQueueEntry *message, void **user)
{
    auto *service = static_cast<EngineSendService *>(user[0]);
    if (service == nullptr || message == nullptr) return CORE_OK;
    switch (message->type) {
    // The bind messages are only observed for the side this engine takes, and their payload is not
    // read. rate_control_of uses the role for streams opened or answered from then on.
    case ENGINE_MSG_BIND_REQUEST: service->bindingRole.store(ENGINE_SEND_ROLE_REQUESTER); break;
    case ENGINE_MSG_BIND_ACCEPT: service->bindingRole.store(ENGINE_SEND_ROLE_ANSWERER); break;
    case ENGINE_CMD_SEND_STREAM_ADD:
    case ENGINE_CMD_SEND_STREAM_REMOVE: {
        if (message->data == nullptr || message->length < sizeof(EngineMediaDesc)) {
            core_log(CORE_LOG_WARN, "engine", "send: command 0x%X with %llu bytes ignored", message->type,
                     static_cast<unsigned long long>(message->length));
            break;
        }
        EngineMediaDesc desc;
        memcpy(&desc, message->data, sizeof(desc));
        // The type was read from the message, but the description is a local copy, so the
        // payload's alignment does not matter.
        if (message->type == ENGINE_CMD_SEND_STREAM_REMOVE) {
            engine_send_stream_remove(service, &desc);
            break;
        }
        const CoreResult r = engine_send_stream_add(service, &desc);
        if (r < 0) {
            char channel[CORE_NAME_KEY_SIZE + 1];
            core_log(CORE_LOG_WARN, "engine", "send: adding %s's streams failed (%d)",
                     core_name_log_text(desc.channel, channel), r);
        }
        break;
    }
    default: break;
    }
    return CORE_OK;
}

int engine_send_on_session(void *record, FlowmeshStreamAnswer *)
{
    auto *e = static_cast<FlowmeshSessionEvent *>(record);
    if (EngineSendService *service = engine_peer_service_of<EngineSendService>(e->user))
        engine_peer_sessions_follow(service->sessions, e, "send", nullptr);
    return 0;
}

// States other than opened and closed are ignored, as are streams of sessions the service does not
// know.
int engine_send_on_stream_state(void *record, FlowmeshStreamAnswer *)
{
    auto *e = static_cast<FlowmeshStreamStateEvent *>(record);
    auto *service = engine_peer_service_of<EngineSendService>(e->user);
    if (service == nullptr) return 0;
    if (e->state != FLOWMESH_STREAM_OPENED && e->state != FLOWMESH_STREAM_CLOSED) return 0;
    const CoreStoreRef<EngineSendSession> session(service->sessions, e->session.key);
    if (!session) return 0;
    if (e->state == FLOWMESH_STREAM_OPENED) {
        if (const CoreStoreRef<EngineSendStream> stream(session->senders, e->kind.stream_name.key); stream)
            post_stream_event(ENGINE_EVT_SEND_STREAM_OPENED, stream.get(), e->key_kind);
    } else {
        // No closed event is posted here: the item's fini does that, so a stream ended by the
        // network and one ended by a command are reported by the same path.
        core_store_remove(session->senders, e->kind.stream_name.key);
    }
    return 0;
}

// Returns 1 when the answer was filled in, and 0 to leave the request alone: when neither of the
// two low media bits is set, or no profile of that stream name is stored.
int engine_send_on_stream_request(void *record, FlowmeshStreamAnswer *answer)
{
    auto *request = static_cast<FlowmeshStreamRequest *>(record);
    auto *service = engine_peer_service_of<EngineSendService>(request->user);
    if (service == nullptr || answer == nullptr || (request->kind.class_word & 0x3u) == 0) return 0;
    EngineProfileRequest profile;
    {
        // The profile is copied under the store's lock because a new one may be written over it at
        // any time. The inner scope gives the item back before the answer is built.
        const CoreStoreRef<EngineSendProfile> item(service->profiles, request->kind.stream_name.key);
        if (!item) return 0;
        core_store_lock(service->profiles);
        profile = item->profile;
        core_store_unlock(service->profiles);
    }
    answer->send_buffer = profile.byteRate;
    answer->receive_buffer = profile.chunkSize;
    answer->word = profile.queueDepth;
    answer->flags = rate_control_of(service, profile);
    answer->rate = profile.bitrateCeiling;
    answer->min_bitrate = profile.minBitrate;
    answer->max_bitrate = profile.maxBitrate;
    memcpy(answer->frame_rate, profile.minFrameRate, sizeof(answer->frame_rate));
    memcpy(answer->second_frame_rate, profile.frameRate, sizeof(answer->second_frame_rate));
    return 1;
}

int engine_send_on_feedback(void *record, FlowmeshStreamAnswer *)
{
    auto *e = static_cast<FlowmeshTransportEvent *>(record);
    auto *stream = reinterpret_cast<EngineSendStream *>(static_cast<uintptr_t>(e->user[0]));
    if (stream == nullptr) return 0;
    // Every sender sees every stream's reports; only its own count, and a
    // stream of one name may run to several peers.
    if (!core_name_same_key(e->stream, stream->profile.streamName) || !core_name_same_key(e->session, stream->sessionName))
        return 0;
    EngineSendStatsEvent event = {};
    event.channel = stream->binderChannel;
    event.session = e->session;
    event.stream = e->stream;
    // This is the transport's own bitrate figure, unlike the statistics task's count of bytes
    // queued, though both travel in the same event layout under different codes.
    event.bits = e->bitrate;
    event.step = e->quality;
    engine_peer_post(ENGINE_EVT_SEND_FEEDBACK, event);
    return 0;
}

// ---- the service ----

EngineSendService *engine_send_service_create(uint32_t sendRoles)
{
    // Builds the service from the inside out: executor, stores, library callbacks, then the two
    // subscriptions. The handlers use the stores without checking them, so the stores must exist
    // before any event can arrive.
    auto *service = engine_peer_service_new<EngineSendService>();
    if (service == nullptr) return nullptr;
    service->sendRoles = sendRoles;
    service->executorName = core_name_of(ENGINE_SEND_EXECUTOR);
    service->nodeService = core_name_of(ENGINE_NODE_SERVICE);
    service->commandTopic = core_name_of(ENGINE_COMMAND_TOPIC);

    bool ok = engine_peer_executor_start(&service->executorName, &service->executorMade);
    if (ok) {
        // The service is given as the store's user word, which engine_send_session_init hands on
        // to each session's senders store.
        service->sessions = engine_peer_store_create(sizeof(EngineSendSession), engine_send_session_init,
                                                     core_substore_fini_cb, service, false);
        service->profiles =
            engine_peer_store_create(sizeof(EngineSendProfile), engine_send_profile_init, nullptr, nullptr, false);
        ok = service->sessions != nullptr && service->profiles != nullptr;
    }
    if (ok)
        ok = engine_peer_callbacks_register(&service->callbacks, service, engine_send_on_stream_request,
                                            engine_send_on_stream_state, engine_send_on_session);
    if (ok) {
        const CoreNotifySubscription node = {engine_send_on_node_service, {service, nullptr}};
        service->nodeSubscription = core_notify_subscribe(&service->nodeService, &node);
        const CoreTopicSubscription command = {engine_send_on_command, {service, nullptr}};
        service->commandSubscription = core_topic_subscribe(&service->commandTopic, &command);
        // Both subscriptions are attempted before either is checked; if just one succeeded, the
        // destroy below ends it.
        ok = service->nodeSubscription != 0 && service->commandSubscription != 0;
    }
    // Copes with a half-built service by checking what was made, and sets the local pointer to
    // null, so the caller gets null on failure.
    if (!ok) engine_send_service_destroy(&service);
    return service;
}

// Tears down in the reverse direction: first the subscriptions and callbacks that bring in work,
// then the stores, then the executor. A null pointer, or a pointer to null, is ignored.
void engine_send_service_destroy(EngineSendService **pointer)
{
    if (pointer == nullptr || *pointer == nullptr) return;
    EngineSendService *service = *pointer;
    *pointer = nullptr;
    if (service->nodeSubscription != 0) core_notify_unsubscribe(&service->nodeService, service->nodeSubscription);
    if (service->commandSubscription != 0) core_topic_unsubscribe(&service->commandTopic, service->commandSubscription);
    engine_peer_callbacks_unregister(&service->callbacks);
    if (service->profiles != nullptr) core_store_destroy(&service->profiles);
    // Must come before the executor goes and the service is freed: a sender's fini cancels its
    // task by the executor name it reads from the service.
    if (service->sessions != nullptr) core_store_destroy(&service->sessions);
    // Only an executor this service started itself is destroyed.
    if (service->executorMade) core_executor_destroy(&service->executorName);
    engine_peer_service_free(service);
}
