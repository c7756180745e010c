#include "engine/connection.h"

#include <cstdio>
#include <cstring>
#include <vector>

#include "core/executor.h"
#include "core/handle.h"
#include "core/log.h"
#include "core/notify.h"
#include "core/pool.h"
#include "core/store.h"
#include "engine/binder.h"
#include "engine/capability.h"
#include "engine/capture.h"
#include "engine/codes.h"
#include "engine/devices.h"
#include "engine/display.h"
#include "engine/evaluation.h"
#include "engine/formats.h"
#include "engine/names.h"
#include "engine/negotiation.h"
#include "engine/node.h"
#include "engine/offer_tables.h"
#include "engine/profiles.h"
#include "engine/provider.h"
#include "engine/receive.h"
#include "engine/session.h"
#include "ravelkit/devices.h"
#include "ravelkit/node.h"

namespace {

// One channel's teardown waiting in a task: a copy of its record and the
// task name that picks its final event (empty: none).
struct PendingTeardown {
    EngineBindRecord record;
    CoreName name;
};

// The teardowns one task is to run, oldest first: an object of
// CORE_HANDLES_STATUS whose handle the task carries. The creator's
// reference belongs to the session's slot (`delayedBatch`) and is dropped
// by whoever takes the batch out of it: a newer teardown, a cancel, or the
// task itself once it has run; the last reference frees the entries. A
// newer teardown takes over the entries of a batch whose task has not
// started, so a channel disconnected right after another still has its
// streams withdrawn and its final event posted. `claimed` and the entries
// change only under the session's teardownLock; a claimed batch is empty.
struct TeardownBatch {
    bool claimed;  // run by its task or handed on to a newer batch
    std::vector<PendingTeardown> *entries;
};

CoreHandleTable *records_table() { return core_handle_tables[CORE_HANDLES_STATUS]; }

void post_event(uint32_t code, const EngineBindRecord &record) { engine_post_event(code, &record, sizeof(record)); }
void post_command(uint32_t code, const EngineBindRecord &record)
{
    engine_post_command(code, &record, sizeof(record));
}

// The bind record at the head of a set, its source name terminated
// whatever the caller's bytes held.
EngineBindRecord record_of(const EngineStreamSet *set, uint32_t kind)
{
    EngineBindRecord record;
    engine_bind_record_from_stream_set(&record, set);
    record.kind = kind;
    record.sourceName[ENGINE_SOURCE_NAME_SIZE - 1] = '\0';
    return record;
}

EngineSessionParams params_of(EngineSession *session)
{
    EngineSessionParams params;
    core_lock(session->lock);
    params = session->params;
    core_unlock(session->lock);
    return params;
}

int32_t binder_mode_of(const CoreName *channel)
{
    if (engine_p2p_binder_index(channel) != ENGINE_BINDER_INDEX_NONE) return ENGINE_BINDER_P2P;
    if (engine_p2m_binder_index(channel) != ENGINE_BINDER_INDEX_NONE) return ENGINE_BINDER_P2M;
    return -1;
}

void free_block(void *block)
{
    if (block == nullptr) return;
    if (EngineNode *node = engine_node_running()) core_pool_free(node->pool, &block);
}

// Runs fn on the live channel under the table's lock; false when the
// channel is missing or being removed.
template <typename Fn>
bool with_channel(EngineBinderTable *table, const CoreName &name, Fn fn)
{
    EngineBinderChannelAccess access(table, name.key);
    if (access.get() == nullptr) return false;
    fn(access.get());
    return true;
}

// Keeps a copy of the peer's request with the channel, replacing one kept
// before. False when the channel is missing or the copy cannot be made.
bool store_request(EngineBinderTable *table, const EngineStreamSet *set)
{
    EngineStreamSet *copy = engine_stream_set_clone(set);
    if (copy == nullptr) return false;
    const bool stored = with_channel(table, set->desc.channel, [&](EngineBinderChannel *channel) {
        free_block(channel->streamSet);
        channel->streamSet = copy;
        copy = nullptr;
    });
    free_block(copy);
    return stored;
}

// A copy of the request kept with the channel, or NULL.
EngineStreamSet *stored_request(EngineBinderTable *table, const CoreName &channel)
{
    EngineStreamSet *copy = nullptr;
    with_channel(table, channel, [&](EngineBinderChannel *c) {
        if (c->streamSet != nullptr) copy = engine_stream_set_clone(c->streamSet);
    });
    return copy;
}

void drop_stored_request(EngineBinderTable *table, const CoreName &channel)
{
    with_channel(table, channel, [&](EngineBinderChannel *c) {
        free_block(c->streamSet);
        c->streamSet = nullptr;
    });
}

// Makes the capture objects of every profile slot, unless a capture runs
// already. CORE_OK made; CORE_DONE a slot's stream has one already; the
// failure of a creation.
CoreResult create_captures(EngineMediaProvider *provider)
{
    if (provider == nullptr || provider->profiles == nullptr) return CORE_OK;
    CoreResult result = CORE_OK;
    core_store_for_each<EngineProfile>(provider->profiles, [&](EngineProfile *profile) {
        const bool running =
            core_store_find_if<EngineProviderStream>(profile->streams, [](const EngineProviderStream *stream) {
                return stream->capture.load() != 0;
            }).item() != nullptr;
        result = running ? CORE_DONE : engine_provider_create_captures(provider, profile);
        return result == CORE_OK;
    });
    return result;
}

// Playback of the received streams: consumers for the answer's streams,
// fed only from the binding's network session, decoders ready for the
// first push, and a watch that ends the viewing with a notice when no
// picture comes. A pipeline the setup could not make is made again by the
// decoder start, which tells the user when that fails too.
CoreResult start_playback(EngineDisplay *display, const EngineMediaDesc &desc)
{
    if (display == nullptr) return CORE_ERR;
    const CoreResult setup = engine_consumer_setup(display, &desc.session, nullptr);
    bool anyConsumer = false;
    core_store_for_each<EngineProfile>(display->nodes, [&anyConsumer](const EngineProfile *node) {
        core_store_lock(node->streams);
        anyConsumer = anyConsumer || node->streams->live > 0;
        core_store_unlock(node->streams);
    });
    if (setup < 0 && !anyConsumer) return setup;
    const CoreResult started = engine_display_start_decoder(display, nullptr);
    if (started < 0) return started;
    engine_display_watch_first_picture(display, &desc.session, nullptr);
    return CORE_OK;
}

// Reads one keyed block of the registry's selected device. CORE_DONE when
// no device is selected or the registry is empty; CORE_ERR for a missing
// device or a failed read.
CoreResult read_selected_block(RavkDeviceList *list, uint32_t id, void *out, uint64_t size, bool current)
{
    if (list == nullptr) return CORE_DONE;
    CoreName selected;
    if (ravk_device_list_get_selected(list, &selected) != 0) return CORE_ERR;
    const CoreName none = core_name_of(NONE_ID);
    core_lock(&list->lock);
    const uint64_t count = list->devices != nullptr ? list->count : 0;
    core_unlock(&list->lock);
    if (core_name_same_key(selected, none) || count == 0) return CORE_DONE;
    const uint64_t handle = ravk_device_list_find(list, &selected, 0);
    if (handle == 0) return CORE_ERR;
    if (current) return ravk_device_get_info(handle, out, size) == 0 ? CORE_OK : CORE_ERR;
    CoreHandleTable *devices = core_handle_tables[CORE_HANDLES_DEVICES];
    const CoreHandleRef<RavkDeviceNode> node(devices, handle);
    if (!node) return CORE_ERR;
    RavkSourceDescriptor *desc = ravk_device_node_desc(node.get(), -1);
    const bool read = desc != nullptr && node->ops.get_attribute != nullptr &&
                      node->ops.get_attribute(desc, id, out, size) == 0;
    return read ? CORE_OK : CORE_ERR;
}

const char *final_task_name(uint32_t code)
{
    switch (code) {
    case ENGINE_CTL_PEER_BUSY: return ENGINE_TASK_PEER_BUSY;
    case ENGINE_CTL_PEER_REJECT: return ENGINE_TASK_PEER_REJECT;
    default: return ENGINE_TASK_UNBIND;
    }
}

bool set_fits(const void *in, uint64_t in_len)
{
    if (in == nullptr || in_len < sizeof(EngineStreamSet)) return false;
    uint64_t count = 0;
    memcpy(&count, static_cast<const uint8_t *>(in) + offsetof(EngineStreamSet, count), sizeof(count));
    const uint64_t size = engine_stream_set_size(count);
    return size != 0 && size <= in_len;
}

}  // namespace

// ---- the teardown task ----

namespace {

void free_batch(CoreHandleTable *, void *object, uint64_t)
{
    delete static_cast<TeardownBatch *>(object)->entries;
}

// Moves the entries of a batch that nobody claimed yet out into `out`;
// false when it was claimed (or is gone). Under the session's teardownLock.
bool claim_batch(uint64_t handle, std::vector<PendingTeardown> *out)
{
    const CoreHandleRef<TeardownBatch> batch(records_table(), handle);
    if (!batch || batch->claimed) return false;
    batch->claimed = true;
    out->swap(*batch->entries);
    return true;
}

// Stops one binding's streams, or releases its channel when none runs.
void tear_down(EngineSession *session, const EngineBindRecord &record, bool p2p)
{
    EngineBinderTable *table = session->binderTable;
    const uint32_t sending = engine_binder_send_count(table, &record.desc.channel);
    const uint32_t receiving = engine_binder_receive_count(table, &record.desc.channel);
    if (sending > 0) engine_provider_withdraw_streams(session->provider, &record.desc);
    if (receiving > 0 && engine_post_receive_close(&record.desc) == CORE_OK) return;
    if (receiving == 0 && sending > 0) return;
    // Nothing runs, or the receiver's close was lost: the stream-closed
    // events that would release the channel later will not all come. Send
    // streams that close after this find no channel and end nothing.
    engine_end_binding(session, &record.desc, p2p);
}

void post_final_event(const CoreName &name, const EngineBindRecord &record)
{
    if (core_name_same_key(name, core_name_of(ENGINE_TASK_UNBIND)))
        post_event(ENGINE_EVT_BIND_CLOSED, record);
    else if (core_name_same_key(name, core_name_of(ENGINE_TASK_PEER_BUSY)))
        post_event(ENGINE_EVT_BIND_BUSY, record);
    else if (core_name_same_key(name, core_name_of(ENGINE_TASK_PEER_REJECT)))
        post_event(ENGINE_EVT_BIND_FAILED, record);
}

}  // namespace

void engine_cancel_delayed_task(EngineSession *session)
{
    if (session == nullptr) return;
    uint64_t task = 0;
    uint64_t batch = 0;
    {
        CoreLockGuard guard(&session->teardownLock);
        task = session->delayedTask.exchange(0);
        batch = session->delayedBatch;
        session->delayedBatch = 0;
    }
    if (task != 0) core_executor_cancel_named(&session->executor, task, 1);
    // A batch whose task never ran goes with the slot's reference.
    if (batch != 0) core_handle_release(records_table(), batch);
}

CoreResult engine_schedule_teardown(EngineSession *session, const EngineBindRecord *record, const char *taskName)
{
    if (session == nullptr || record == nullptr || records_table() == nullptr) return CORE_ERR;
    void *object = nullptr;
    const uint64_t handle = core_handle_create(records_table(), sizeof(TeardownBatch), free_batch, &object);
    if (handle == 0 || object == nullptr) return CORE_ERR;
    auto *batch = static_cast<TeardownBatch *>(object);
    PendingTeardown own;
    memset(&own, 0, sizeof(own));
    memcpy(&own.record, record, sizeof(EngineBindRecord));
    if (taskName != nullptr) own.name = core_name_of(taskName);
    batch->entries = new std::vector<PendingTeardown>{own};
    const CoreTaskCallback callback = {engine_on_delayed_task,
                                       {session, reinterpret_cast<void *>(static_cast<uintptr_t>(handle))}};
    // Parked until the slot holds it, then made due at once.
    const uint64_t task = core_executor_schedule(&session->executor, &own.name, &record->desc.channel,
                                                 CORE_DUE_NEVER, &callback);
    if (task == 0) {
        core_handle_release(records_table(), handle);
        return CORE_ERR;
    }
    uint64_t previous = 0;
    uint64_t previousBatch = 0;
    {
        CoreLockGuard guard(&session->teardownLock);
        // Only one teardown task is pending per session: the one before is
        // cancelled, and when it has not started its teardowns move here.
        previous = session->delayedTask.exchange(task);
        previousBatch = session->delayedBatch;
        session->delayedBatch = handle;
        std::vector<PendingTeardown> older;
        if (previousBatch != 0 && claim_batch(previousBatch, &older)) {
            // The newer teardown of the same channel replaces the older.
            std::erase_if(older, [&](const PendingTeardown &entry) {
                return core_name_same_key(entry.record.desc.channel, own.record.desc.channel);
            });
            older.push_back(own);
            batch->entries->swap(older);
        }
    }
    if (previous != 0) core_executor_cancel_named(&session->executor, previous, 1);
    if (previousBatch != 0) core_handle_release(records_table(), previousBatch);
    core_executor_trigger(&session->executor, task, 0);
    return CORE_OK;
}

int engine_on_delayed_task(const CoreName *, uint64_t task, const CoreName *, const CoreName *, void **user)
{
    auto *session = static_cast<EngineSession *>(user[0]);
    const auto handle = static_cast<uint64_t>(reinterpret_cast<uintptr_t>(user[1]));
    std::vector<PendingTeardown> batch;
    {
        CoreLockGuard guard(&session->teardownLock);
        // A batch that is gone or claimed was taken by a cancel or a newer
        // teardown: its records are not ours.
        if (!claim_batch(handle, &batch)) return CORE_DONE;
    }

    EngineBinderTable *table = session->binderTable;
    const int32_t kind = table != nullptr ? table->kind.load() : ENGINE_BINDER_CLOSED;
    const bool p2p = kind == ENGINE_BINDER_P2P;
    // A table closed meanwhile holds no binding, so whatever still runs is
    // the torn-down one's: the last stream's close, when the network session
    // ends, closes the table before this task runs, and a viewer's pipelines
    // were then left for the next viewing of the same streamer to find.
    const bool drain = p2p || (table != nullptr && kind == ENGINE_BINDER_CLOSED);
    core_log(CORE_LOG_DEBUG, "engine", "connection: %zu binding(s) torn down, binder table %d%s", batch.size(),
             static_cast<int>(kind), drain ? ", pipelines drained" : "");
    if (drain) {
        engine_provider_drain(session->provider);
        engine_display_drain(session->display, nullptr);
        engine_eval_reset_timing(session->evaluation);
    }
    // Oldest first, so the final events come in the order of the teardowns.
    for (const PendingTeardown &entry : batch) {
        tear_down(session, entry.record, p2p);
        post_final_event(entry.name, entry.record);
    }
    uint64_t own = task;
    bool release = false;
    {
        CoreLockGuard guard(&session->teardownLock);
        session->delayedTask.compare_exchange_strong(own, 0);
        // Still in the slot: nobody took it out, so its reference is ours to drop.
        if (session->delayedBatch == handle) {
            session->delayedBatch = 0;
            release = true;
        }
    }
    if (release) core_handle_release(records_table(), handle);
    return CORE_DONE;
}

// ---- connect and disconnect ----

bool engine_park_connect(EngineSession *session, const EngineBindRecord *record)
{
    if (session == nullptr || record == nullptr || record->kind != ENGINE_BIND_KIND_REQUESTER) return false;
    // Decided under the lock the binding's end takes, so that a connect
    // parked here is always found there, and none parks after it.
    CoreLockGuard guard(&session->teardownLock);
    if (!engine_binder_is_closing(session->binderTable)) return false;
    char channel[CORE_NAME_KEY_SIZE + 1];
    core_log(CORE_LOG_INFO, "engine", "connection: the connect of %s waits for the binding before it to close%s",
             core_name_log_text(record->desc.channel, channel),
             session->connectParked ? " (it replaces one that waited)" : "");
    session->parkedConnect = *record;
    session->connectParked = true;
    return true;
}

bool engine_forget_connect(EngineSession *session, const EngineBindRecord *record)
{
    if (session == nullptr || record == nullptr) return false;
    CoreLockGuard guard(&session->teardownLock);
    const EngineMediaDesc &parked = session->parkedConnect.desc;
    if (!session->connectParked || !core_name_same_key(parked.channel, record->desc.channel) ||
        !core_name_same_key(parked.peerNode, record->desc.peerNode))
        return false;
    session->connectParked = false;
    return true;
}

void engine_end_binding(EngineSession *session, const EngineMediaDesc *desc, bool closeTable)
{
    if (session == nullptr) return;
    EngineBinderTable *table = session->binderTable;
    EngineBindRecord waiting;
    bool resume = false;
    {
        CoreLockGuard guard(&session->teardownLock);
        if (desc != nullptr) engine_binder_release(table, desc);
        if (closeTable) engine_binder_close_all(table);
        if (session->connectParked && (table == nullptr || table->open.load() == 0)) {
            waiting = session->parkedConnect;
            session->connectParked = false;
            resume = true;
        }
    }
    // Through the command topic, so that it runs where connects run, after
    // whatever the interface asked before.
    if (resume) engine_post_command(ENGINE_CMD_CONNECT, &waiting, sizeof(waiting));
}

CoreResult engine_connect(EngineSession *session, const EngineBindRecord *record)
{
    if (session == nullptr || record == nullptr) return CORE_ERR;
    uint32_t message = 0;
    if (record->kind == ENGINE_BIND_KIND_REQUESTER)
        message = ENGINE_MSG_BIND_REQUEST;
    else if (record->kind == ENGINE_BIND_KIND_ANSWERER)
        message = ENGINE_MSG_BIND_ACCEPT;
    else
        return CORE_ERR;
    EngineBinderTable *table = session->binderTable;
    EngineMediaProvider *provider = session->provider;
    if (!engine_binder_is_usable(table, &record->desc.channel)) {
        post_event(ENGINE_EVT_BIND_FAILED, *record);
        return CORE_DONE;
    }

    EngineBindRecord copy = *record;
    if (core_name_is_empty(&copy.desc.session)) engine_binder_get_session_id(table, &copy.desc.channel, &copy.desc.session);
    // Which step refused a connection goes to the log: the caller only
    // tells the user that the start failed.
    const auto refused = [](const char *step, CoreResult result) {
        core_log(CORE_LOG_WARN, "engine", "connection: %s refused the start (%d)", step, result);
        return result;
    };
    CoreResult result =
        engine_binder_source_name(table, provider != nullptr ? provider->audioSources : nullptr,
                                  provider != nullptr ? provider->videoSources : nullptr, copy.kind, copy.sourceName);
    if (result < 0) return refused("naming the source", result);

    if (copy.kind == ENGINE_BIND_KIND_REQUESTER) {
        result = engine_binder_begin(table, &copy.desc);
        if (result < 0) return refused("the binder table", result);
        // The same binding is connecting already: asking again would
        // restart its request.
        if (result == CORE_EXISTS) return CORE_EXISTS;
        result = engine_negotiate(session, ENGINE_ROLE_REQUESTER, &copy.desc, nullptr, ENGINE_HOW_OFFER_ONLY);
        if (result < 0) return refused("the offer", result);
    } else {
        EngineStreamSet *request = stored_request(table, copy.desc.channel);
        if (request == nullptr) return refused("the stored request", CORE_ERR);
        result = engine_negotiate(session, ENGINE_ROLE_ANSWERER, &copy.desc, request, ENGINE_HOW_ANSWER);
        if (result < 0)
            refused("the answer", result);
        else if ((result = create_captures(provider)) < 0)
            refused("the captures", result);
        free_block(request);
        drop_stored_request(table, copy.desc.channel);
        if (result < 0) return result;
    }

    EngineReceiveRecord receive;
    memset(&receive, 0, sizeof(receive));
    receive.channel = copy.desc.channel;
    receive.peerNode = copy.desc.peerNode;
    receive.bindSequence = copy.desc.bindSequence;
    engine_post_command(ENGINE_CMD_RECEIVE_OPEN, &receive, sizeof(receive));
    post_command(message, copy);
    return CORE_OK;
}

CoreResult engine_disconnect(EngineSession *session, const EngineBindRecord *record)
{
    if (session == nullptr || record == nullptr) return CORE_ERR;
    EngineBinderTable *table = session->binderTable;
    EngineBindRecord copy = *record;
    if (core_name_is_empty(&copy.desc.session)) engine_binder_get_session_id(table, &copy.desc.channel, &copy.desc.session);
    if (copy.kind == ENGINE_BIND_KIND_NONE && table != nullptr) copy.kind = table->role.load();

    const CoreResult closing = engine_binder_set_closing(table, &copy.desc);
    if (closing != CORE_OK) return closing;
    post_command(ENGINE_MSG_UNBIND, copy);
    post_event(ENGINE_EVT_BIND_CLOSING, copy);
    return engine_schedule_teardown(session, &copy, ENGINE_TASK_UNBIND) == CORE_OK ? CORE_OK : CORE_ERR;
}

EngineBindRecord engine_disconnect_record(EngineBinderTable *table, const CoreName &channel)
{
    EngineBindRecord record;
    memset(&record, 0, sizeof(record));
    record.kind = ENGINE_BIND_KIND_NONE;
    record.desc.channel = channel;
    engine_binder_get_peer_node(table, &channel, &record.desc.peerNode);
    engine_binder_get_session_id(table, &channel, &record.desc.session);
    engine_binder_get_bind_seq(table, &channel, &record.desc.bindSequence);
    return record;
}

int engine_disconnect_channel(const CoreName *channel, const CoreName *, void *user)
{
    auto *session = static_cast<EngineSession *>(user);
    if (session == nullptr || channel == nullptr) return 0;
    EngineBindRecord record = engine_disconnect_record(session->binderTable, *channel);
    engine_disconnect(session, &record);
    return 0;
}

// ---- broadcast ----

CoreResult engine_broadcast_start(EngineSession *session, const EngineMediaDesc *desc)
{
    EngineCapability *capability = engine_capability_current();
    if (session == nullptr || desc == nullptr || capability == nullptr) return CORE_ERR;
    EngineBinderTable *table = session->binderTable;
    EngineMediaProvider *provider = session->provider;
    RavkDeviceList *audioSources = provider != nullptr ? provider->audioSources : nullptr;
    RavkDeviceList *videoSources = provider != nullptr ? provider->videoSources : nullptr;

    EngineBindRecord record;
    memset(&record, 0, sizeof(record));
    record.kind = ENGINE_BIND_KIND_ANSWERER;
    record.desc = *desc;
    CoreResult result = engine_binder_source_name(table, audioSources, videoSources, 1, record.sourceName);
    if (result < 0) return result;

    EngineAudioFormat audio;
    CoreVideoMode video;
    EngineAudioFormat audioNow;
    CoreVideoMode videoNow;
    memset(&audio, 0, sizeof(audio));
    memset(&video, 0, sizeof(video));
    memset(&audioNow, 0, sizeof(audioNow));
    memset(&videoNow, 0, sizeof(videoNow));
    if (read_selected_block(audioSources, RAVK_ATTR_AUDIO_FORMAT, &audio, sizeof(audio), false) < 0) return CORE_ERR;
    if (read_selected_block(videoSources, RAVK_ATTR_VIDEO_MODE, &video, sizeof(video), false) < 0) return CORE_ERR;
    // The current formats may be missing; zeros stand for them.
    if (read_selected_block(audioSources, 0, &audioNow, sizeof(audioNow), true) < 0) memset(&audioNow, 0, sizeof(audioNow));
    if (read_selected_block(videoSources, 0, &videoNow, sizeof(videoNow), true) < 0) memset(&videoNow, 0, sizeof(videoNow));

    core_lock(&capability->lock);
    capability->audioFormat = audio;
    core_unlock(&capability->lock);
    CoreVideoMode profile;
    memset(&profile, 0, sizeof(profile));
    // The device's own mode is the source; a mode it was set to is the request.
    engine_broadcast_profile_make(capability, &video, &videoNow, &profile);

    result = engine_binder_open(table, ENGINE_BINDER_P2M, ENGINE_BIND_KIND_ANSWERER, nullptr, &audio, &profile);
    if (result < 0) return result;

    core_name_format(&record.desc.channel, "p2m.bnd.%08X.chnl", capability->p2mChannelCount);
    result = engine_negotiate(session, ENGINE_ROLE_ANSWERER, &record.desc, nullptr, ENGINE_HOW_OFFER_ONLY);
    if (result < 0) {
        engine_end_binding(session, nullptr, true);
        return CORE_ERR;
    }
    post_command(ENGINE_MSG_BROADCAST_OPEN, record);
    return result;
}

// ---- peer requests ----

CoreResult engine_on_peer_request(EngineSession *session, const EngineStreamSet *set)
{
    if (session == nullptr || set == nullptr) return CORE_ERR;
    EngineBinderTable *table = session->binderTable;
    const int32_t mode = binder_mode_of(&set->desc.channel);
    if (engine_eval_running(session->evaluation)) return CORE_ERR_BUSY;

    const EngineBindRecord record = record_of(set, ENGINE_BIND_KIND_ANSWERER);
    // A table held for another peer answers busy even while that peer's
    // binding closes: the requester is then told what holds the channel,
    // and the binding service may wait for the holder to go (a restarted
    // peer's earlier run) rather than turn the request away for good.
    CoreResult result = engine_binder_open(table, mode, ENGINE_BIND_KIND_ANSWERER, &record.desc, nullptr, nullptr);
    if (result < 0) return result;
    if (!engine_binder_is_usable(table, &record.desc.channel)) {
        post_command(ENGINE_MSG_BIND_REJECT, record);
        return CORE_DONE;
    }
    result = engine_binder_begin(table, &record.desc);
    if (result == CORE_ERR_BUSY) return result;
    if (result == CORE_EXISTS) return CORE_DONE;  // a repeat of the request in progress
    if (result < 0) {
        engine_end_binding(session, nullptr, true);
        return result;
    }
    if (!store_request(table, set)) {
        engine_end_binding(session, nullptr, true);
        return CORE_ERR;
    }

    if (params_of(session).autoAccept) {
        result = engine_connect(session, &record);
        if (result < 0) {
            engine_disconnect(session, &record);
            engine_post_message(ENGINE_EVT_STREAMER_ERROR, 0, 0, "%s.", ENGINE_TEXT_CONNECTION_FAILED);
            if (result != CORE_ERR_BUSY) engine_end_binding(session, nullptr, true);
            return result;
        }
    }
    post_event(ENGINE_EVT_BIND_OPENED, record);
    return CORE_OK;
}

CoreResult engine_on_peer_accept(EngineSession *session, const EngineStreamSet *set)
{
    if (session == nullptr || set == nullptr) return CORE_ERR;
    EngineBinderTable *table = session->binderTable;
    if (table == nullptr) return CORE_ERR;
    bool idle = false;
    if (table->open.load() != 0)
        with_channel(table, set->desc.channel,
                     [&](EngineBinderChannel *channel) { idle = channel->state == ENGINE_CHANNEL_IDLE; });
    if (idle) return CORE_ERR;

    CoreResult result = engine_negotiate(session, ENGINE_ROLE_REQUESTER, &set->desc, set, ENGINE_HOW_ADOPT);
    if (result < 0) return result;
    const EngineSessionParams params = params_of(session);
    if (params.receiveRoles & ENGINE_ROLE_REQUESTER) {
        result = start_playback(session->display, set->desc);
        if (result < 0) return result;
    }
    if (params.sendRoles & ENGINE_ROLE_REQUESTER) engine_provider_announce_streams(session->provider, &set->desc);
    const EngineBindRecord record = record_of(set, ENGINE_BIND_KIND_REQUESTER);
    result = engine_binder_set_bound(table, record.sourceName, &record.desc);
    if (result != CORE_OK) return result;
    post_event(ENGINE_EVT_BIND_STATE, record);
    return CORE_OK;
}

CoreResult engine_on_peer_ready(EngineSession *session, const EngineStreamSet *set)
{
    if (session == nullptr || set == nullptr) return CORE_ERR;
    EngineBinderTable *table = session->binderTable;
    if (!engine_binder_matches(table, &set->desc)) return CORE_ERR;
    const EngineSessionParams params = params_of(session);
    if (params.receiveRoles & ENGINE_ROLE_ANSWERER) {
        const CoreResult result = start_playback(session->display, set->desc);
        if (result < 0) return result;
    }
    if (params.sendRoles & ENGINE_ROLE_ANSWERER) engine_provider_announce_streams(session->provider, &set->desc);
    const EngineBindRecord record = record_of(set, ENGINE_BIND_KIND_ANSWERER);
    const CoreResult result = engine_binder_set_bound(table, record.sourceName, &record.desc);
    if (result != CORE_OK) return result;
    post_event(ENGINE_EVT_BIND_STATE, record);
    return CORE_OK;
}

CoreResult engine_on_peer_end(EngineSession *session, uint32_t code, const EngineBindRecord *record)
{
    if (session == nullptr || record == nullptr) return CORE_ERR;
    EngineBinderTable *table = session->binderTable;
    if (!engine_binder_matches(table, &record->desc)) return CORE_DONE;
    if (engine_binder_set_closing(table, &record->desc) != CORE_OK) return CORE_OK;
    post_event(ENGINE_EVT_BIND_CLOSING, *record);
    return engine_schedule_teardown(session, record, final_task_name(code)) == CORE_OK ? CORE_OK : CORE_ERR;
}

CoreResult engine_on_peer_update(EngineSession *session, const EngineStreamSet *set)
{
    if (session == nullptr || set == nullptr) return CORE_ERR;
    EngineBinderTable *table = session->binderTable;
    if (!engine_binder_has_session(table, &set->desc.channel, set->desc.session.key)) return CORE_DONE;
    CoreResult result = CORE_DONE;
    for (uint64_t i = 0; i < set->count; ++i) {
        if (table->kind.load() != ENGINE_BINDER_P2P) break;
        const EngineStreamRecord &record = set->records[i];
        uint32_t rate[2] = {0, 0};
        if (!engine_props_get2(rate, &record.props, 0x1600)) continue;
        const RavkFraction fraction = {rate[0], rate[1]};
        result = engine_provider_cap_framerate(session->provider, &record.streamName, &fraction);
    }
    return result;
}

CoreResult engine_on_broadcast_join(EngineSession *, const EngineBindRecord *record)
{
    if (record == nullptr) return CORE_ERR;
    post_event(ENGINE_EVT_CHANNEL_BOUND, *record);
    return CORE_OK;
}

CoreResult engine_on_broadcast_leave(EngineSession *session, const EngineBindRecord *record)
{
    if (session == nullptr || record == nullptr) return CORE_ERR;
    EngineBinderTable *table = session->binderTable;
    CoreResult result = CORE_OK;
    if (table != nullptr && table->kind.load() == ENGINE_BINDER_P2P &&
        engine_binder_set_closing(table, &record->desc) == CORE_OK) {
        post_event(ENGINE_EVT_BIND_CLOSING, *record);
        if (engine_schedule_teardown(session, record, nullptr) != CORE_OK) result = CORE_ERR;
    }
    post_event(ENGINE_EVT_CHANNELS_CLEARED, *record);
    return result;
}

CoreResult engine_on_version_mismatch(EngineSession *, const EngineBindRecord *)
{
    engine_post_message(ENGINE_EVT_MESSAGE, 0, 0, "%s. %s.", ENGINE_TEXT_VERSIONS_INCOMPATIBLE,
                        ENGINE_TEXT_PLEASE_UPDATE);
    return CORE_OK;
}

// ---- send profiles ----

CoreResult engine_send_profile_requests(EngineSession *session, const CoreName *channel)
{
    EngineCapability *capability = engine_capability_current();
    if (session == nullptr || channel == nullptr || capability == nullptr || engine_node_running() == nullptr)
        return CORE_ERR;
    const int32_t mode = binder_mode_of(channel);
    EngineStreamTable *offer = engine_capability_table_clone(capability, ENGINE_CAPABILITY_OFFER);
    if (offer == nullptr) return CORE_ERR;
    CoreVideoMode sendMode;
    const uint64_t stored = engine_capability_slot_read(capability, ENGINE_SLOT_VIDEO_SEND, &sendMode, sizeof(sendMode));
    if (stored == 0 || stored > sizeof(sendMode)) memset(&sendMode, 0, sizeof(sendMode));
    const bool combined = params_of(session).combinedProfile != 0;
    const CoreName service = core_name_of(ENGINE_NODE_SERVICE);

    CoreResult result = CORE_DONE;
    for (uint64_t i = 0; i < offer->count; ++i) {
        const EngineStreamRecord &record = offer->records[i];
        if (record.mediaFlags & ENGINE_MEDIA_CODEC_RECORD) continue;
        EngineProfileRequest request;
        result = engine_profile_request_make(capability, record.mediaFlags, record.roleWord, &record.streamName,
                                             &sendMode, mode, &request);
        if (result < 0) break;
        EngineMediaDesc desc;
        memset(&desc, 0, sizeof(desc));
        desc.channel = *channel;
        if (combined)
            desc.bindSequence = core_name_of(ENGINE_PROFILE_SLOT_COMBINED);
        else if (record.mediaFlags & ENGINE_MEDIA_AUDIO)
            desc.bindSequence = core_name_of(ENGINE_PROFILE_SLOT_AUDIO);
        else if (record.mediaFlags & ENGINE_MEDIA_VIDEO)
            desc.bindSequence = core_name_of(ENGINE_PROFILE_SLOT_VIDEO);
        uint64_t length = sizeof(desc);
        result = core_notify(&service, ENGINE_SVC_SEND_PROFILE, &request, sizeof(request), &desc, &length);
        if (result < 0) break;
    }
    free_block(offer);
    return result;
}

// ---- the control requests ----

CoreResult engine_on_connection_request(EngineSession *session, uint32_t code, const void *in, uint64_t in_len,
                                        void *, uint64_t *)
{
    if (code < ENGINE_CTL_VERSION_MISMATCH || code > ENGINE_CTL_PEER_UNBIND) return CORE_NOT_MINE;
    if (session == nullptr) return CORE_ERR;
    const bool takesSet = code == ENGINE_CTL_PEER_REQUEST || code == ENGINE_CTL_PEER_ACCEPT ||
                          code == ENGINE_CTL_PEER_READY || code == ENGINE_CTL_PEER_UPDATE;
    if (takesSet) {
        // The count is the caller's word: a set shorter than it claims
        // would have the records read past its end.
        if (!set_fits(in, in_len)) {
            core_log(CORE_LOG_WARN, "engine", "connection: request 0x%X with a set of %llu bytes refused", code,
                     static_cast<unsigned long long>(in_len));
            return CORE_ERR_INVALID;
        }
    } else if (in == nullptr || in_len < sizeof(EngineBindRecord)) {
        return CORE_ERR_INVALID;
    }
    const auto *set = static_cast<const EngineStreamSet *>(in);
    EngineBindRecord record;
    if (!takesSet) {
        memcpy(&record, in, sizeof(record));
        record.sourceName[ENGINE_SOURCE_NAME_SIZE - 1] = '\0';
    }
    switch (code) {
    case ENGINE_CTL_VERSION_MISMATCH: return engine_on_version_mismatch(session, &record);
    case ENGINE_CTL_PEER_REQUEST: return engine_on_peer_request(session, set);
    case ENGINE_CTL_PEER_ACCEPT: return engine_on_peer_accept(session, set);
    case ENGINE_CTL_PEER_READY: return engine_on_peer_ready(session, set);
    case ENGINE_CTL_PEER_UPDATE: return engine_on_peer_update(session, set);
    case ENGINE_CTL_BROADCAST_JOIN: return engine_on_broadcast_join(session, &record);
    case ENGINE_CTL_BROADCAST_LEAVE: return engine_on_broadcast_leave(session, &record);
    default: return engine_on_peer_end(session, code, &record);  // busy, reject, unbind
    }
}
