/*
 * Carries TLV messages over named network streams, with a sender and a receiver object that both
 * live in the streams handle table. A send queues the message in the sender's channel and triggers
 * its pump task, which offers the bytes to the session and keeps its place when only part is
 * taken. On the other side, stream data goes through the receiver's TLV reader, which hands
 * records to the owner's onRecord on the receiver's executor. Callbacks and tasks carry the
 * handle, not a pointer, and take a reference for each run, so a late one finds nothing instead of
 * a freed object.
 */
#include "engine/peer_streams.h"

#include <cstring>
#include <new>

#include "core/executor.h"
#include "core/handle.h"
#include "core/log.h"
#include "core/queue.h"
#include "flowmesh/interface.h"
#include "flowmesh/service.h"
#include "flowmesh/session.h"

namespace {

CoreHandleTable *streams_table() { return core_handle_tables[CORE_HANDLES_STREAMS]; }

uint64_t handle_of(const uint64_t user[2]) { return user[0]; }

// The reference lasts as long as the returned object, so callers keep it in a local for the whole
// function; get() gives NULL once the handle no longer names a live object.
template <typename T>
CoreHandleRef<T> acquire(uint64_t handle)
{
    return CoreHandleRef<T>(streams_table(), handle);
}

// The creator's reference.
void release(uint64_t handle) { core_handle_release(streams_table(), handle); }

int trigger_pump(EngineSender *s, int64_t delay_ms)
{
    return core_executor_trigger(&s->config.executor, s->pumpTask, delay_ms);
}

// ---- sender ----

int sender_on_session(void *record, FlowmeshStreamAnswer *)
{
    auto *event = static_cast<FlowmeshSessionEvent *>(record);
    if (event->zero != 0 || event->info == nullptr) return 0;
    const CoreHandleRef<EngineSender> ref = acquire<EngineSender>(handle_of(event->user));
    EngineSender *s = ref.get();
    if (s == nullptr) return 0;
    // The registration is not tied to one session, so events of other sessions arrive here too and
    // have to be filtered out by key.
    if (core_name_same_key(event->session, s->config.session) && event->info->state == FLOWMESH_SESSION_UP &&
        event->info->key_role == 1)
        s->sequence.store(ENGINE_SENDER_SEQUENCE_KEYED);
    return 0;
}

int sender_on_state(void *record, FlowmeshStreamAnswer *)
{
    auto *event = static_cast<FlowmeshStreamStateEvent *>(record);
    const CoreHandleRef<EngineSender> ref = acquire<EngineSender>(handle_of(event->user));
    EngineSender *s = ref.get();
    if (s == nullptr) return 0;
    if (core_name_same_key(event->session, s->config.session) &&
        core_name_same_key(event->kind.stream_name, s->config.stream)) {
        switch (event->state) {
        case FLOWMESH_STREAM_OPENED: {
            // The lock keeps remoteStream and the open flag in step, so that a closed event on
            // another thread compares against the instance the flag stands for.
            std::lock_guard<std::mutex> guard(s->lock);
            // A further opened event while the flag is set changes nothing: the first instance
            // stays until its own closed event clears the flag.
            if (!(s->flags.load() & ENGINE_SENDER_OPEN)) {
                s->remoteStream = event->instance;
                s->flags.fetch_or(ENGINE_SENDER_OPEN);
                // Whatever waited for the stream goes now rather than at
                // the pump's next look.
                trigger_pump(s, 0);
            }
            break;
        }
        case FLOWMESH_STREAM_ENDED:
            // Runs on the network library's thread without s->lock, and leaves the open flag
            // alone; only the closed event clears it.
            if (s->config.onClosed != nullptr) s->config.onClosed(&s->config.session, &s->config.stream, s->config.user);
            break;
        case FLOWMESH_STREAM_CLOSED: {
            std::lock_guard<std::mutex> guard(s->lock);
            // A late closed event for an earlier instance must not shut a stream that has since
            // been reopened, so the instance is compared and not just the stream name.
            if (core_name_same_key(event->instance, s->remoteStream)) s->flags.fetch_and(~ENGINE_SENDER_OPEN);
            break;
        }
        default: break;
        }
    }
    return 0;
}

// Takes the users of the channel away before the channel itself: first the pump task, then the
// callbacks that could trigger it. It also ends a sender whose creation failed midway, where the
// channel may be NULL. Only the destructor is run on the object, because its memory belongs to the
// handle table.
void sender_destroy(CoreHandleTable *, void *object, uint64_t)
{
    auto *s = static_cast<EngineSender *>(object);
    core_executor_cancel_named(&s->config.executor, s->pumpTask, 1);
    s->stateCallbacks.reset();
    s->sessionCallbacks.reset();
    core_channel_destroy(&s->channel);
    s->~EngineSender();
}

// ---- receiver ----

bool remote_matches(EngineReceiver *r, const CoreName &instance)
{
    // The acquire load pairs with the release store in remember_remote: whoever sees SET also sees
    // the whole name. While another thread is still writing it, the answer is false and the name
    // is not read.
    return r->remoteState.load(std::memory_order_acquire) == ENGINE_RECEIVER_REMOTE_SET &&
           core_name_same_key(r->remoteStream, instance);
}

// CORE_OK when this call set the instance, CORE_DONE when one was set.
CoreResult remember_remote(EngineReceiver *r, const CoreName &instance)
{
    uint32_t expected = ENGINE_RECEIVER_REMOTE_NONE;
    // The exchange lets a single caller move the state from NONE to WRITING, so remoteStream is
    // written once and needs no lock. Nothing here moves the state back, so a receiver keeps its
    // instance for life.
    if (!r->remoteState.compare_exchange_strong(expected, ENGINE_RECEIVER_REMOTE_WRITING)) return CORE_DONE;
    r->remoteStream = instance;
    r->remoteState.store(ENGINE_RECEIVER_REMOTE_SET, std::memory_order_release);
    return CORE_OK;
}

int receiver_on_state(void *record, FlowmeshStreamAnswer *)
{
    auto *event = static_cast<FlowmeshStreamStateEvent *>(record);
    if (event->state != FLOWMESH_STREAM_OPENED) return 0;
    const CoreHandleRef<EngineReceiver> ref = acquire<EngineReceiver>(handle_of(event->user));
    EngineReceiver *r = ref.get();
    if (r == nullptr) return 0;
    if (core_name_same_key(event->session, r->config.session) &&
        core_name_same_key(event->kind.stream_name, r->config.stream))
        remember_remote(r, event->instance);
    return 0;
}

int receiver_on_data(void *record, FlowmeshStreamAnswer *)
{
    auto *event = static_cast<FlowmeshStreamEvent *>(record);
    const CoreHandleRef<EngineReceiver> ref = acquire<EngineReceiver>(handle_of(event->user));
    EngineReceiver *r = ref.get();
    if (r == nullptr) return 0;
    // Stream data and the open event reach the engine on different threads
    // of the network library, so the first bytes may come before the open
    // event; they name the instance just as well, and dropping them would
    // cut the head off a byte stream.
    if (core_name_same_key(event->session, r->config.session) && core_name_same_key(event->stream, r->config.stream))
        remember_remote(r, event->instance);
    // Once an instance is remembered, bytes of another instance under the same session and stream
    // name are passed over; mixed into the reader they would break up its records.
    if (core_name_same_key(event->session, r->config.session) && core_name_same_key(event->stream, r->config.stream) &&
        remote_matches(r, event->instance)) {
        CoreQueueEntry piece = {};
        piece.name = r->config.stream;
        piece.length = event->length;
        // The piece points straight at the event's buffer; the cast is there because the queue
        // entry's data pointer is not const.
        piece.data = const_cast<void *>(event->data);
        // The reader has already dropped the broken record and the rest of
        // this piece; the next piece starts at a fresh item head.
        if (flowmesh_tlv_reader_feed(r->reader, &piece) != CORE_OK) {
            r->formatErrors.fetch_add(1);
            // One limit serves all receivers, so a noisy one can hold back another's warning. The
            // formatErrors count and onError are not limited and see each failure.
            static CoreLogLimit limit;
            char stream[CORE_NAME_KEY_SIZE + 1];
            core_log_limited(&limit, CORE_LOG_WARN, "engine", "receiver %s: unreadable bytes dropped",
                             core_name_log_text(r->config.stream, stream));
            if (r->config.onError != nullptr) r->config.onError(&r->config.session, &r->config.stream, r->config.user);
        }
    }
    return 0;
}

// The reader's consumer on the receiver's executor, one record at a time.
int receiver_deliver(CoreQueueEntry *entry, void **user)
{
    const uint64_t handle = reinterpret_cast<uintptr_t>(user[0]);
    const CoreHandleRef<EngineReceiver> ref = acquire<EngineReceiver>(handle);
    EngineReceiver *r = ref.get();
    if (r == nullptr) return CORE_OK;  // going away: the record goes with it
    const int kept = r->config.onRecord(&r->config.session, &r->config.stream, entry->data, entry->length,
                                        r->config.user);
    // The queue keeps the record and offers it again after its pause.
    return kept != 0 ? CORE_AGAIN : CORE_OK;
}

// The callbacks go before the reader because receiver_on_data feeds it without a check. After a
// failed creation the reader may be NULL here.
void receiver_destroy(CoreHandleTable *, void *object, uint64_t)
{
    auto *r = static_cast<EngineReceiver *>(object);
    r->dataCallbacks.reset();
    r->stateCallbacks.reset();
    flowmesh_channel_destroy(&r->reader);
    r->~EngineReceiver();
}

}  // namespace

uint64_t engine_sender_create(const EngineSenderConfig *config)
{
    // A zero retryPause is refused because the pump would then run again without a pause for as
    // long as the stream takes no bytes.
    if (config == nullptr || config->retryPause == 0 || core_name_is_empty(&config->executor) ||
        core_name_is_empty(&config->session) || core_name_is_empty(&config->stream))
        return 0;
    void *object = nullptr;
    const uint64_t handle = core_handle_create(streams_table(), sizeof(EngineSender), sender_destroy, &object);
    if (handle == 0) return 0;
    auto *s = new (object) EngineSender();
    s->sequence.store(ENGINE_SENDER_SEQUENCE_FIRST);
    s->handle = handle;
    s->config = *config;

    bool ok = true;
    CoreChannelConfig cc = {};
    cc.pool = config->pool;
    cc.pool_size = config->poolSize;
    s->channel = core_channel_create(&cc);
    ok = s->channel != nullptr;
    if (ok) {
        CoreTaskCallback callback = {engine_sender_pump, {reinterpret_cast<void *>(static_cast<uintptr_t>(handle)), nullptr}};
        // Due never, the task sleeps until a queued message or the opened event triggers it.
        s->pumpTask = core_executor_schedule(&config->executor, &config->session, &config->stream, CORE_DUE_NEVER,
                                             &callback);
        ok = s->pumpTask != 0;
    }
    if (ok) {
        // Registered last, because an event may arrive at once and sender_on_state triggers
        // pumpTask, which works on the channel.
        const FlowmeshCallbacks session = {sender_on_session, {handle, 0}};
        s->sessionCallbacks = flowmesh_register(FLOWMESH_EVENTS_SESSION, &session);
        const FlowmeshCallbacks state = {sender_on_state, {handle, 0}};
        s->stateCallbacks = flowmesh_register(FLOWMESH_EVENTS_STREAM_STATE, &state);
        ok = s->sessionCallbacks && s->stateCallbacks;
    }
    if (!ok) {
        // Dropping the creator's reference leaves the cleanup to sender_destroy, which handles
        // whatever part was made.
        release(handle);
        return 0;
    }
    return handle;
}

uint64_t engine_receiver_create(const EngineReceiverConfig *config)
{
    // onRecord is required since receiver_deliver calls it unchecked; onError may be NULL.
    if (config == nullptr || config->onRecord == nullptr || core_name_is_empty(&config->executor) ||
        core_name_is_empty(&config->session) || core_name_is_empty(&config->stream))
        return 0;
    void *object = nullptr;
    const uint64_t handle = core_handle_create(streams_table(), sizeof(EngineReceiver), receiver_destroy, &object);
    if (handle == 0) return 0;
    auto *r = new (object) EngineReceiver();
    r->handle = handle;
    r->config = *config;

    FlowmeshTlvChannelConfig rc = {};
    rc.executor = config->executor;
    rc.pool = config->pool;
    rc.pool_size = config->poolSize;
    rc.record_limit = config->recordLimit;
    rc.callback = receiver_deliver;
    rc.user[0] = reinterpret_cast<void *>(static_cast<uintptr_t>(handle));
    r->reader = flowmesh_channel_create(&rc);
    bool ok = r->reader != nullptr;
    if (ok) {
        // The reader exists by now, as the first data event can come before this function returns.
        const FlowmeshCallbacks data = {receiver_on_data, {handle, 0}};
        r->dataCallbacks = flowmesh_register(FLOWMESH_EVENTS_STREAM_DATA, &data);
        const FlowmeshCallbacks state = {receiver_on_state, {handle, 0}};
        r->stateCallbacks = flowmesh_register(FLOWMESH_EVENTS_STREAM_STATE, &state);
        ok = r->dataCallbacks && r->stateCallbacks;
    }
    if (!ok) {
        release(handle);
        return 0;
    }
    return handle;
}

CoreResult engine_stream_send_tlv(uint64_t sender, uint32_t word, uint32_t type, const CoreTlvItem *items,
                                  uint64_t count)
{
    const CoreHandleRef<EngineSender> ref = acquire<EngineSender>(sender);
    EngineSender *s = ref.get();
    if (s == nullptr) return CORE_ERR;
    CoreResult result = CORE_OK;
    // Zero means no limit. The test is strictly greater: with a limit of 8, a call that finds 8
    // messages queued still adds a ninth, and one that finds 9 gets CORE_DONE.
    if (s->config.queueLimit != 0 && core_queue_count(s->channel->queue) > s->config.queueLimit) {
        result = CORE_DONE;
    } else if (!(s->flags.load() & ENGINE_SENDER_OPEN) && s->bytesSent.load() != 0) {
        // Once bytes have gone out, a stream that is not open has been closed, and a new message
        // could only continue a broken byte stream. Before the first byte, messages may queue up
        // and wait for the stream to open.
        result = CORE_ERR_REFUSED;
    } else {
        // CORE_OK means queued and the pump triggered, not that the peer has the message.
        result = core_tlv_send(s->channel, nullptr, type, word, items, count);
        if (result == CORE_OK && trigger_pump(s, 0) != 0) result = CORE_ERR;
    }
    return result;
}

// Lets the owner name the instance without waiting for an event. CORE_DONE means one was already
// claimed, by an event or an earlier call, and it is kept.
CoreResult engine_receiver_adopt_stream(uint64_t receiver, const CoreName *instance)
{
    if (instance == nullptr) return CORE_ERR;
    const CoreHandleRef<EngineReceiver> ref = acquire<EngineReceiver>(receiver);
    EngineReceiver *r = ref.get();
    if (r == nullptr) return CORE_ERR;
    return remember_remote(r, *instance);
}

// Sends queued messages in order until the queue is empty, the stream takes no more or a send
// fails. headOffset is used without s->lock, so this relies on the task not running twice at once.
// Returning CORE_OK keeps the task for the next trigger.
int engine_sender_pump(const CoreName *, uint64_t task, const CoreName *, const CoreName *, void **user)
{
    const uint64_t handle = reinterpret_cast<uintptr_t>(user[0]);
    const CoreHandleRef<EngineSender> ref = acquire<EngineSender>(handle);
    EngineSender *s = ref.get();
    if (s == nullptr) return CORE_ERR;  // the sender is going: the task ends
    if (!(s->flags.load() & ENGINE_SENDER_OPEN)) {
        // A fallback look; the opened event normally triggers the pump sooner.
        core_executor_trigger(&s->config.executor, task, ENGINE_SENDER_CLOSED_POLL_MS);
        return CORE_OK;
    }
    for (;;) {
        CoreQueueEntry head = {};
        uint64_t n = 1;
        if (!core_queue_peek(s->channel->queue, &head, &n) || n == 0) break;  // empty: park
        // The peek leaves the message queued until all its bytes are taken. Holding the offset to
        // the length keeps the unsigned subtraction below from wrapping.
        const uint64_t offset = s->headOffset < head.length ? s->headOffset : head.length;
        const uint64_t remaining = head.length - offset;
        uint64_t taken = remaining;
        // taken goes in as the bytes offered and comes back as the bytes accepted.
        const CoreResult r = flowmesh_session_send(&s->config.session, &s->config.stream, head.type,
                                                   static_cast<const uint8_t *>(head.data) + offset, &taken);
        if (r < 0) {
            // The message stays queued until the next message wakes the
            // pump. The bytes already taken are not offered again: on a
            // byte stream they would reach the peer twice.
            char stream[CORE_NAME_KEY_SIZE + 1];
            core_log(CORE_LOG_WARN, "engine", "sender %s: send failed (%d)",
                     core_name_log_text(s->config.stream, stream), r);
            break;
        }
        // Anything but OK took nothing, whatever the count says (an unknown
        // stream leaves it as offered).
        if (r != CORE_OK) taken = 0;
        if (taken > remaining) taken = remaining;
        // For a message of 1000 bytes of which 400 are taken, headOffset becomes 400 and the run
        // ends; after retryPause the next run offers the remaining 600 from there.
        s->headOffset = offset + taken;
        s->bytesSent.fetch_add(taken);
        if (s->headOffset >= head.length) {
            CoreQueueRecord *record = core_queue_pop(s->channel->queue);
            core_queue_record_free(s->channel->queue, &record);
            // The offset belongs to the message just popped; left standing, it would cut the start
            // off the next one.
            s->headOffset = 0;
            continue;
        }
        core_executor_trigger(&s->config.executor, task, s->config.retryPause);
        break;
    }
    return CORE_OK;
}
