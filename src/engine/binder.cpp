/*
 * Keeps the state of each binder channel and moves it from idle through connecting and bound to
 * closing and back. Opening the table inserts the channels; after that each call finds its channel
 * by name through EngineBinderChannelAccess, which holds the table's lock while the fields are
 * used. Descriptors are matched against the stored names before a channel becomes bound, starts
 * closing or is released, so a message about another binding leaves it alone. A periodic task
 * copies and clears the bit counters under the lock, then posts the reports after letting it go.
 */
#include "engine/binder.h"

#include <cstring>
#include <limits>
#include <new>
#include <vector>

#include "core/clock.h"
#include "core/executor.h"
#include "core/log.h"
#include "core/pool.h"
#include "engine/codes.h"
#include "engine/names.h"
#include "engine/node.h"

namespace {

bool key_is_empty(const CoreName &name) { return core_name_is_empty(&name); }

// Compares the whole fixed-size key, so bytes behind a terminator count too.
bool keys_equal(const CoreName &a, const CoreName &b) { return memcmp(a.key, b.key, CORE_NAME_KEY_SIZE) == 0; }

// The test subtracts from the maximum instead of adding, so it cannot wrap itself: with a five
// below the maximum and b = 10, 10 > 5 and the result is the maximum.
uint64_t saturating_add(uint64_t a, uint64_t b)
{
    return b > std::numeric_limits<uint64_t>::max() - a ? std::numeric_limits<uint64_t>::max() : a + b;
}

// A start later than now gives 0 instead of a huge wrapped value. This happens when report_time
// turns a clock of 0 into 1: since is 1 while now is still 0.
uint64_t elapsed_since(uint64_t now, uint64_t since) { return now > since ? now - since : 0; }

// 0 is the "not yet" mark of `since` and `totalsSince`, and the clock counts
// from its first use, so a report within the first millisecond still counts.
uint64_t report_time(uint64_t now) { return now == 0 ? 1 : now; }

// Kind (0 p2p, 1 p2m) and index of a binder channel name, or -1. Only the
// exact text the system makes counts: the lenient hex reader would otherwise
// give one channel several names ("p2p.bnd.0000000g.chnl" reads as 0), and
// a negative index is no channel at all.
int binder_name_kind(const CoreName *name, int32_t *index)
{
    static const char *const k_patterns[2] = {"p2p.bnd.%08X.chnl", "p2m.bnd.%08X.chnl"};
    const int32_t found[2] = {engine_p2p_binder_index(name), engine_p2m_binder_index(name)};
    for (int kind = 0; kind < 2; ++kind) {
        if (found[kind] == ENGINE_BINDER_INDEX_NONE || found[kind] < 0) continue;
        uint8_t canonical[CORE_NAME_KEY_SIZE];
        core_key_format(canonical, k_patterns[kind], static_cast<uint32_t>(found[kind]));
        if (memcmp(canonical, name->key, CORE_NAME_KEY_SIZE) != 0) continue;
        *index = found[kind];
        return kind;
    }
    return -1;
}

// Items are bare CoreStoreItem headers, so the store is a plain set of names. A NULL from
// core_store_create is passed on, and engine_binder_channel_init refuses the channel for it.
CoreStore *stream_name_store_create()
{
    CoreStoreConfig config{};
    config.item_size = sizeof(CoreStoreItem);
    config.key_kind = CORE_KEY_EXPLICIT;
    config.key_count = 1;
    config.flags = CORE_STORE_TREE;
    core_name_format(&config.pool, "%s", CORE_DEFAULT_POOL);
    core_name_format(&config.executor, "%s", CORE_DEFAULT_EXECUTOR);
    return core_store_create(&config);
}

// Reads the number under the store's own lock, because stream names are inserted and removed with
// that lock and not the table's. A missing store counts as empty.
uint32_t live_count(CoreStore *store)
{
    if (store == nullptr) return 0;
    core_store_lock(store);
    uint32_t live = store->live;
    core_store_unlock(store);
    return live;
}

// Runs when a channel is made and again at each bind, so a new viewer does not inherit what the
// last one asked for. The step goes to its default, not to 0.
void reset_encoder_requests(EngineBinderChannel *channel)
{
    for (EngineEncoderRequest &request : channel->encoderRequest) {
        request.set = 0;
        request.bitrate = 0;
        request.step = ENGINE_ENCODER_STEP_DEFAULT;
    }
}

// Clears the pointer whether or not the block could be given back, so a reset followed by
// engine_binder_channel_fini frees the set once.
void free_stream_set(EngineBinderChannel *channel)
{
    if (channel->streamSet == nullptr) return;
    // The set is a node pool block; once the node has stopped, its pool and
    // every block in it are gone already.
    EngineNode *node = engine_node_running();
    void *block = channel->streamSet;
    if (node != nullptr) core_pool_free(node->pool, &block);
    channel->streamSet = nullptr;
}

// Resets and removes every channel. Removal gives each a fresh key, so a
// reopen right after can make channels of the same names while readers
// still hold the old ones. Table lock held.
void remove_all_channels(EngineBinderTable *table)
{
    CoreStore *store = table->channels;
    core_store_for_each<EngineBinderChannel>(store, [store](EngineBinderChannel *channel) {
        engine_binder_channel_reset(channel);
        // Works on a copy of the key, taken under the store's lock, because the removal replaces
        // the key inside the item while it is still being used to find it.
        uint8_t key[CORE_NAME_KEY_SIZE];
        core_store_lock(store);
        memcpy(key, channel->header.key.key, CORE_NAME_KEY_SIZE);
        core_store_unlock(store);
        core_store_remove(store, key);
    });
}

// Returns the store's result as it is, so a name that is already there comes back as CORE_EXISTS
// and not as success.
CoreResult insert_channel(EngineBinderTable *table, const CoreName *name)
{
    CoreStoreItem *item = nullptr;
    const CoreResult result = core_store_insert(table->channels, name, nullptr, nullptr, &item, 1);
    // Gives the item's reference back when the function ends. The channel then lives on through
    // the store, and later users look it up by name.
    const CoreStoreRef<> held(table->channels, result == CORE_OK || result == CORE_EXISTS ? item : nullptr);
    return result;
}

// Channel counts, roles and security flags stay, so the table can be opened again without new
// setup. The caller holds the table's lock; `open`, `kind` and `role` are atomic because they may
// be read without it.
void close_words(EngineBinderTable *table)
{
    table->open.store(0);
    table->kind.store(ENGINE_BINDER_CLOSED);
    table->role.store(0);
    memset(&table->broadcastAudio, 0, sizeof table->broadcastAudio);
    memset(&table->broadcastVideo, 0, sizeof table->broadcastVideo);
    memset(&table->peer, 0, sizeof table->peer);
    table->totalsSince = 0;
}

// Copied field by field because the layouts differ: the counters start with `bits`, while the
// report has it at offset 32. The reserved word keeps the zero the caller wrote.
void fill_audio_info(EngineChannelAudioInfo *out, const EngineBinderAudioCounters &in)
{
    out->format1 = in.format1;
    out->format2 = in.format2;
    out->securityFlags = in.securityFlags;
    out->bits = in.bits;
}

void fill_video_info(EngineChannelVideoInfo *out, const EngineBinderVideoCounters &in)
{
    out->mode1 = in.mode1;
    out->mode2 = in.mode2;
    out->securityFlags = in.securityFlags;
    out->bits = in.bits;
}

// Builds the period's reports and starts the next period. Table lock held.
// The events are posted by the caller once the lock is gone.
void collect_reports(EngineBinderTable *table, uint64_t now, std::vector<EngineChannelInfo> *channels,
                     EngineTotalInfo *totals, bool *post_totals)
{
    *post_totals = false;
    // Leaves `totals` unwritten for a closed table; the caller must look at `post_totals` before
    // it reads them.
    if (table->open.load() == 0) return;
    uint64_t audio_total = 0;
    uint64_t video_total = 0;
    uint64_t reported = 0;
    core_store_for_each<EngineBinderChannel>(table->channels, [&](EngineBinderChannel *channel) {
        // A closing channel is passed over, and the bits of its last period go when the channel is
        // reset.
        if (channel->state != ENGINE_CHANNEL_BOUND) return;
        // The clock starts at the first report, not at the bind: a first run at 5200 ms reports 0
        // elapsed, and one at 6200 reports 1000.
        if (channel->since == 0) channel->since = report_time(now);
        EngineChannelInfo info;
        // The record is posted as raw bytes, so the reserved words, and the sound block when no
        // source is set, must be zero and not stack contents.
        memset(&info, 0, sizeof info);
        info.role = table->role.load();
        engine_media_desc_make(&info.desc, &channel->desc.channel, &channel->desc.peerNode, &channel->desc.session,
                               &channel->desc.bindSequence);
        fill_audio_info(&info.sentAudio, channel->sentAudio);
        fill_audio_info(&info.receivedAudio, channel->receivedAudio);
        fill_video_info(&info.sentVideo, channel->sentVideo);
        fill_video_info(&info.receivedVideo, channel->receivedVideo);
        info.elapsedMs = elapsed_since(now, channel->since);
        channels->push_back(info);
        // The totals carry sent bits alone, so received bits appear just in the channel reports.
        audio_total = saturating_add(audio_total, channel->sentAudio.bits);
        video_total = saturating_add(video_total, channel->sentVideo.bits);
        reported++;
        // Cleared under the same lock hold that copied them: bits added by another thread fall
        // into this period or the next, and are neither lost nor counted twice. Formats and
        // security flags stay for the next report.
        channel->sentAudio.bits = 0;
        channel->receivedAudio.bits = 0;
        channel->sentVideo.bits = 0;
        channel->receivedVideo.bits = 0;
    });
    if (table->totalsSince == 0) table->totalsSince = report_time(now);
    memset(totals, 0, sizeof *totals);
    totals->securityFlags = table->securityFlags;
    totals->broadcastAudio = table->broadcastAudio;
    totals->broadcastVideo = table->broadcastVideo;
    totals->sentAudioBits = audio_total;
    totals->sentVideoBits = video_total;
    totals->elapsedMs = elapsed_since(now, table->totalsSince);
    totals->channelCount = reported;
    *post_totals = table->kind.load() == ENGINE_BINDER_P2M;
}

}  // namespace

// Makes the store before the task, since the task walks `channels`, and undoes the earlier steps
// when a later one fails. Both channel counts start at 0, so engine_binder_set_channel_counts has
// to run before an open can insert channels.
EngineBinderTable *engine_binder_table_create(uint32_t sendRoles, uint32_t receiveRoles, uint32_t securityFlags)
{
    auto *table = new (std::nothrow) EngineBinderTable{};
    if (table == nullptr) return nullptr;
    table->kind.store(ENGINE_BINDER_CLOSED);
    table->sendRoles = sendRoles;
    table->receiveRoles = receiveRoles;
    table->securityFlags = securityFlags;
    core_name_format(&table->executor, "%s", CORE_DEFAULT_EXECUTOR);

    CoreStoreConfig config{};
    config.item_size = sizeof(EngineBinderChannel);
    config.key_kind = CORE_KEY_EXPLICIT;
    config.key_count = 1;
    config.create = engine_binder_channel_init;
    config.destroy = engine_binder_channel_fini;
    config.flags = CORE_STORE_TREE;
    core_name_format(&config.pool, "%s", CORE_DEFAULT_POOL);
    config.executor = table->executor;
    table->channels = core_store_create(&config);
    if (table->channels == nullptr) {
        core_log(CORE_LOG_ERROR, "binder", "channel store could not be made");
        delete table;
        return nullptr;
    }

    // The table goes into the first user slot, where engine_binder_stats_task reads it back as
    // user[0].
    CoreTaskCallback callback{engine_binder_stats_task, {table, nullptr}};
    table->statsTask =
        core_executor_schedule(&table->executor, nullptr, nullptr, ENGINE_BINDER_STATS_PERIOD_MS, &callback);
    // An id of 0 means that nothing was scheduled; engine_binder_table_destroy reads the field the
    // same way.
    if (table->statsTask == 0) {
        core_log(CORE_LOG_ERROR, "binder", "statistics task could not be scheduled");
        core_store_destroy(&table->channels);
        delete table;
        return nullptr;
    }
    return table;
}

// The order matters: the task locks the table and walks its channels, so it has to be finished
// before the store goes, and the store before the table. A caller must not hold the table's lock
// here, as the cancel waits for a running task that may need it. All other users must be done with
// the table too, because the lock is part of it.
void engine_binder_table_destroy(EngineBinderTable **ptable)
{
    if (ptable == nullptr || *ptable == nullptr) return;
    EngineBinderTable *table = *ptable;
    if (table->statsTask != 0) {
        core_executor_cancel_named(&table->executor, table->statsTask, 1);
        table->statsTask = 0;
    }
    core_store_destroy(&table->channels);
    delete table;
    *ptable = nullptr;
}

CoreResult engine_binder_set_channel_counts(EngineBinderTable *table, uint32_t p2pCount, uint32_t p2mCount)
{
    if (table == nullptr) return CORE_ERR;
    if (p2pCount > ENGINE_BINDER_CHANNELS_MAX || p2mCount > ENGINE_BINDER_CHANNELS_MAX) return CORE_ERR_INVALID;
    CoreLockGuard guard(&table->lock);
    // Counts stay fixed while the table is open, so the range check in engine_binder_open keeps
    // matching the channels that were made.
    if (table->open.load() != 0) return CORE_ERR_STATE;
    table->channelCount[ENGINE_BINDER_P2P] = p2pCount;
    table->channelCount[ENGINE_BINDER_P2M] = p2mCount;
    return CORE_OK;
}

// Checks the arguments, then whether the table is open already, then inserts the channels and
// fills in the table's words last. Bad arguments are therefore refused even on an open table, and
// a failed insert leaves the words of the closed table as they were.
CoreResult engine_binder_open(EngineBinderTable *table, int32_t kind, uint32_t role, const EngineMediaDesc *desc,
                              const EngineAudioFormat *audio, const CoreVideoMode *video)
{
    if (table == nullptr) return CORE_ERR;
    // Only the two kinds index the count array.
    if (kind != ENGINE_BINDER_P2P && kind != ENGINE_BINDER_P2M) return CORE_ERR_INVALID;
    if (kind == ENGINE_BINDER_P2P && desc == nullptr) return CORE_ERR_INVALID;

    CoreLockGuard guard(&table->lock);
    // A broadcast may be opened without a descriptor. With one and a p2m count of 4,
    // "p2m.bnd.00000003.chnl" passes and "p2m.bnd.00000004.chnl" is refused.
    if (desc != nullptr) {
        int32_t index = 0;
        int name_kind = binder_name_kind(&desc->channel, &index);
        if (name_kind < 0) return CORE_ERR_INVALID;
        // A channel of the table's own kind must be one the table holds; a
        // viewer's p2p table carries the broadcaster's p2m channel name,
        // whose number only the broadcaster can check.
        if (name_kind == kind && static_cast<uint32_t>(index) >= table->channelCount[kind]) return CORE_ERR_INVALID;
        // A point-to-point open must name its peer, because that name decides whether a later open
        // is a repeat or a conflict.
        if (kind == ENGINE_BINDER_P2P && (key_is_empty(desc->peerNode) || audio != nullptr || video != nullptr))
            return CORE_ERR_INVALID;
    }

    // The role, formats and modes of a repeated open are ignored; the first open's values stand.
    // The descriptor cannot be NULL in the comparison, since a p2p open without one was refused
    // above.
    if (table->open.load() != 0) {
        if (kind != ENGINE_BINDER_P2P) return CORE_DONE;
        return keys_equal(table->peer, desc->peerNode) ? CORE_DONE : CORE_ERR_BUSY;
    }

    CoreResult result = CORE_OK;
    if (kind == ENGINE_BINDER_P2M) {
        // A count of 4 makes the names 00000000 to 00000003; the loop ends at the first insert
        // that fails.
        for (uint32_t i = 0; i < table->channelCount[kind] && result == CORE_OK; ++i) {
            CoreName name;
            core_name_format(&name, "p2m.bnd.%08X.chnl", i);
            result = insert_channel(table, &name);
        }
    } else if (table->channelCount[kind] > 0) {
        // A connection uses one channel, however many the count allows.
        result = insert_channel(table, &desc->channel);
    }
    // CORE_EXISTS counts as a failure too. The channels made before it are removed, so the next
    // attempt starts from an empty store.
    if (result != CORE_OK) {
        core_log(CORE_LOG_WARN, "binder", "channel insert failed (%d); table stays closed", result);
        remove_all_channels(table);
        return CORE_ERR;
    }

    if (kind == ENGINE_BINDER_P2P) table->peer = desc->peerNode;
    if (audio != nullptr) table->broadcastAudio = *audio;
    if (video != nullptr) table->broadcastVideo = *video;
    table->role.store(role);
    table->kind.store(kind);
    // Stored last, so a reader without the lock that sees this 1 finds the role and kind of the
    // same open already in place.
    table->open.store(1);
    return CORE_OK;
}

// Channels are removed even when the table is not open, and the result tells just whether it was.
// A thread that looked a channel up before the removal finds the deleted mark once it gets the
// lock, and treats the channel as missing.
CoreResult engine_binder_close_all(EngineBinderTable *table)
{
    if (table == nullptr) return CORE_DONE;
    CoreLockGuard guard(&table->lock);
    remove_all_channels(table);
    if (table->open.load() == 0) return CORE_DONE;
    close_words(table);
    return CORE_OK;
}

// Copies each channel's name, session and state under the locks and then calls fn with the copies.
// The state may have changed by the time fn runs, so a callback that acts on the channel should go
// through the table's functions, which check again.
CoreResult engine_binder_foreach_bound(EngineBinderTable *table, EngineBinderChannelFn fn, void *user)
{
    if (table == nullptr || fn == nullptr) return CORE_OK;
    CoreStore *store = table->channels;
    // The predicate is true when fn asks to stop, so an item coming back from the search means a
    // stopped walk, not a found channel.
    const bool stopped = core_store_find_if<EngineBinderChannel>(store, [&](EngineBinderChannel *channel) {
        CoreName name;
        CoreName session;
        bool bound;
        {
            CoreLockGuard guard(&table->lock);
            // The key belongs to the store, which replaces it on removal, so it is copied under
            // the store's lock. That lock is taken after the table's, the order used throughout.
            core_store_lock(store);
            bool deleted = (channel->header.state & CORE_ITEM_DELETED) != 0;
            name = channel->header.key;
            core_store_unlock(store);
            bound = !deleted &&
                    (channel->state == ENGINE_CHANNEL_BOUND || channel->state == ENGINE_CHANNEL_CLOSING);
            session = channel->desc.session;
        }
        // The callback runs without the table's lock: it may well call back
        // into the table or post to a topic.
        return bound && fn(&name, &session, user) != 0;
    }).item() != nullptr;
    return stopped ? CORE_ERR : CORE_OK;
}

namespace {

enum class DescName { Peer, Session, BindSequence };

// Zeroes `out` before any check, so a caller that ignores the result does not read an old name.
// The copy is made while `access` holds the table's lock, so it cannot mix two bindings. An
// existing channel gives CORE_OK even when the name asked for is empty.
CoreResult copy_desc_name(EngineBinderTable *table, const CoreName *channel, CoreName *out, DescName which)
{
    if (out != nullptr) memset(out, 0, sizeof *out);
    if (channel == nullptr || out == nullptr) return CORE_ERR;
    EngineBinderChannelAccess access(table, channel->key);
    EngineBinderChannel *c = access.get();
    if (c == nullptr) return CORE_ERR;
    switch (which) {
    case DescName::Peer: *out = c->desc.peerNode; break;
    case DescName::Session: *out = c->desc.session; break;
    case DescName::BindSequence: *out = c->desc.bindSequence; break;
    }
    return CORE_OK;
}

}  // namespace

CoreResult engine_binder_get_peer_node(EngineBinderTable *table, const CoreName *channel, CoreName *out)
{
    return copy_desc_name(table, channel, out, DescName::Peer);
}

CoreResult engine_binder_get_session_id(EngineBinderTable *table, const CoreName *channel, CoreName *out)
{
    return copy_desc_name(table, channel, out, DescName::Session);
}

CoreResult engine_binder_get_bind_seq(EngineBinderTable *table, const CoreName *channel, CoreName *out)
{
    return copy_desc_name(table, channel, out, DescName::BindSequence);
}

bool engine_binder_has_session(EngineBinderTable *table, const CoreName *channel,
                               const uint8_t id[CORE_NAME_KEY_SIZE])
{
    if (channel == nullptr || id == nullptr) return false;
    // An all-zero id names no session; a channel without one does not
    // "carry" it.
    static const uint8_t k_zero[CORE_NAME_KEY_SIZE] = {};
    if (memcmp(id, k_zero, CORE_NAME_KEY_SIZE) == 0) return false;
    EngineBinderChannelAccess access(table, channel->key);
    EngineBinderChannel *c = access.get();
    return c != nullptr && memcmp(c->desc.session.key, id, CORE_NAME_KEY_SIZE) == 0;
}

// One unequal pair decides against the match, even after an equal one: the same session with a
// different bind sequence is false. A pair with an empty side is skipped, and with all three
// skipped the answer is false, so a descriptor without names cannot act on a channel.
bool engine_binder_desc_matches(const EngineBinderChannel *channel, const EngineMediaDesc *desc)
{
    if (channel == nullptr || desc == nullptr) return false;
    const CoreName *pairs[3][2] = {{&desc->session, &channel->desc.session},
                                   {&desc->peerNode, &channel->desc.peerNode},
                                   {&desc->bindSequence, &channel->desc.bindSequence}};
    bool compared = false;
    for (const auto &pair : pairs) {
        if (key_is_empty(*pair[0]) || key_is_empty(*pair[1])) continue;
        if (!keys_equal(*pair[0], *pair[1])) return false;
        compared = true;
    }
    return compared;
}

bool engine_binder_matches(EngineBinderTable *table, const EngineMediaDesc *desc)
{
    if (desc == nullptr) return false;
    EngineBinderChannelAccess access(table, desc->channel.key);
    // A missing channel or a NULL table arrives as NULL and is answered with false there.
    return engine_binder_desc_matches(access.get(), desc);
}

// A NULL or unknown name counts as usable, because the table has no close in progress for it.
bool engine_binder_is_usable(EngineBinderTable *table, const CoreName *channel)
{
    if (channel == nullptr) return true;
    EngineBinderChannelAccess access(table, channel->key);
    EngineBinderChannel *c = access.get();
    return c == nullptr || c->state != ENGINE_CHANNEL_CLOSING;
}

bool engine_binder_is_closing(EngineBinderTable *table)
{
    if (table == nullptr) return false;
    CoreLockGuard guard(&table->lock);
    if (table->open.load() == 0 || table->kind.load() != ENGINE_BINDER_P2P) return false;
    bool closing = false;
    // The search ends at the first connecting or bound channel, which alone settles the answer;
    // closing ones are just noted on the way. The table's lock is held for the whole walk, so all
    // states belong to one moment. Idle channels alone give false.
    const bool live = core_store_find_if<EngineBinderChannel>(table->channels, [&closing](const EngineBinderChannel *c) {
        if (c->state == ENGINE_CHANNEL_CONNECTING || c->state == ENGINE_CHANNEL_BOUND) return true;
        closing = closing || c->state == ENGINE_CHANNEL_CLOSING;
        return false;
    }).item() != nullptr;
    return !live && closing;
}

CoreResult engine_binder_begin(EngineBinderTable *table, const EngineMediaDesc *desc)
{
    if (table == nullptr || desc == nullptr) return CORE_ERR;
    // Held across the check and the transition, so that a close cannot
    // come between them.
    CoreLockGuard guard(&table->lock);
    if (table->open.load() == 0) return CORE_ERR_STATE;
    // Takes the table's lock a second time on the same thread, which relies on CoreLock allowing
    // that.
    EngineBinderChannelAccess access(table, desc->channel.key);
    EngineBinderChannel *c = access.get();
    if (c == nullptr) return CORE_ERR;
    switch (c->state) {
    case ENGINE_CHANNEL_IDLE:
        break;
    case ENGINE_CHANNEL_CONNECTING:
        // Connecting without a known peer is a start that may still be filled in, so the names are
        // recorded again. Once a peer is stored, a request naming that peer or none is a repeat,
        // and one naming another peer is busy.
        if (key_is_empty(c->desc.peerNode)) break;
        if (key_is_empty(desc->peerNode) || keys_equal(c->desc.peerNode, desc->peerNode)) return CORE_EXISTS;
        return CORE_ERR_BUSY;
    default:
        return CORE_ERR_BUSY;
    }
    c->state = ENGINE_CHANNEL_CONNECTING;
    // Replaces all the names at once, so nothing of an earlier attempt is left beside the new
    // ones.
    engine_media_desc_make(&c->desc, &desc->channel, &desc->peerNode, &desc->session, &desc->bindSequence);
    return CORE_OK;
}

// Completes what engine_binder_begin started; an idle or closing channel is refused. There is no
// check of `open`, because closing the table removes its channels and the lookup then fails.
CoreResult engine_binder_set_bound(EngineBinderTable *table, const char *sourceName, const EngineMediaDesc *desc)
{
    if (table == nullptr || desc == nullptr) return CORE_ERR;
    EngineBinderChannelAccess access(table, desc->channel.key);
    EngineBinderChannel *c = access.get();
    if (c == nullptr) return CORE_ERR;
    // Tested before the names, so a bound channel answers CORE_DONE whatever the descriptor says.
    if (c->state == ENGINE_CHANNEL_BOUND) return CORE_DONE;
    if (c->state != ENGINE_CHANNEL_CONNECTING || !engine_binder_desc_matches(c, desc)) return CORE_ERR;
    // With no stored session, the match above rested on the peer or the bind sequence. The session
    // is taken over now so that later calls can be checked against it.
    if (key_is_empty(c->desc.session)) c->desc.session = desc->session;
    if (sourceName != nullptr) {
        // A source name that came from a peer may lack its terminator.
        memset(c->sourceName, 0, sizeof c->sourceName);
        // Copies at most one byte less than the field holds, and the zeroes written before supply
        // the terminator.
        memcpy(c->sourceName, sourceName, strnlen(sourceName, ENGINE_SOURCE_NAME_SIZE - 1));
    }
    reset_encoder_requests(c);
    c->state = ENGINE_CHANNEL_BOUND;
    return CORE_OK;
}

// The names stay in place so that engine_binder_release can still match them. Until then the
// channel is left out of the reports, engine_binder_is_usable gives false for it and
// engine_binder_begin answers busy.
CoreResult engine_binder_set_closing(EngineBinderTable *table, const EngineMediaDesc *desc)
{
    if (table == nullptr || desc == nullptr) return CORE_ERR;
    EngineBinderChannelAccess access(table, desc->channel.key);
    EngineBinderChannel *c = access.get();
    if (c == nullptr) return CORE_ERR;
    if (c->state != ENGINE_CHANNEL_CONNECTING && c->state != ENGINE_CHANNEL_BOUND) return CORE_DONE;
    if (!engine_binder_desc_matches(c, desc)) return CORE_DONE;
    c->state = ENGINE_CHANNEL_CLOSING;
    return CORE_OK;
}

// Works from any state, so a connection attempt can be dropped without passing through closing.
// The channel stays in the store under its name, ready for the next engine_binder_begin.
CoreResult engine_binder_release(EngineBinderTable *table, const EngineMediaDesc *desc)
{
    if (table == nullptr || desc == nullptr) return CORE_ERR;
    EngineBinderChannelAccess access(table, desc->channel.key);
    EngineBinderChannel *c = access.get();
    if (c == nullptr) return CORE_ERR;
    if (!engine_binder_desc_matches(c, desc)) return CORE_DONE;
    return engine_binder_channel_reset(c);
}

uint32_t engine_binder_send_count(EngineBinderTable *table, const CoreName *channel)
{
    if (channel == nullptr) return 0;
    EngineBinderChannelAccess access(table, channel->key);
    // The stream store's lock is taken inside the table's, which keeps the channel from being
    // reset during the count.
    return access.get() != nullptr ? live_count(access.get()->sendStreams) : 0;
}

uint32_t engine_binder_receive_count(EngineBinderTable *table, const CoreName *channel)
{
    if (channel == nullptr) return 0;
    EngineBinderChannelAccess access(table, channel->key);
    return access.get() != nullptr ? live_count(access.get()->receiveStreams) : 0;
}

CoreResult engine_binder_add_bits(EngineBinderTable *table, const CoreName *channel, const CoreName *session,
                                  uint32_t block, uint64_t bits)
{
    // Checked up front, so the default case of the switch below can mean just
    // ENGINE_BINDER_RECEIVED_VIDEO.
    if (block > ENGINE_BINDER_RECEIVED_VIDEO) return CORE_ERR_INVALID;
    if (channel == nullptr) return CORE_ERR;
    EngineBinderChannelAccess access(table, channel->key);
    EngineBinderChannel *c = access.get();
    if (c == nullptr) return CORE_ERR;
    // Keeps bits of an earlier session out of a channel that has since been bound again. A NULL
    // session skips the test, while an empty one matches nothing.
    if (session != nullptr && (key_is_empty(*session) || !keys_equal(c->desc.session, *session))) return CORE_DONE;
    uint64_t *counter = nullptr;
    switch (block) {
    case ENGINE_BINDER_SENT_AUDIO: counter = &c->sentAudio.bits; break;
    case ENGINE_BINDER_RECEIVED_AUDIO: counter = &c->receivedAudio.bits; break;
    case ENGINE_BINDER_SENT_VIDEO: counter = &c->sentVideo.bits; break;
    default: counter = &c->receivedVideo.bits; break;
    }
    *counter = saturating_add(*counter, bits);
    return CORE_OK;
}

// Replaces the word rather than adding flags to it. The value outlasts the reporting periods,
// which clear `bits` alone, and goes when the channel is reset.
CoreResult engine_binder_set_security(EngineBinderTable *table, const CoreName *channel, uint32_t block,
                                      uint32_t flags)
{
    if (block > ENGINE_BINDER_RECEIVED_VIDEO) return CORE_ERR_INVALID;
    if (channel == nullptr) return CORE_ERR;
    EngineBinderChannelAccess access(table, channel->key);
    EngineBinderChannel *c = access.get();
    if (c == nullptr) return CORE_ERR;
    switch (block) {
    case ENGINE_BINDER_SENT_AUDIO: c->sentAudio.securityFlags = flags; break;
    case ENGINE_BINDER_RECEIVED_AUDIO: c->receivedAudio.securityFlags = flags; break;
    case ENGINE_BINDER_SENT_VIDEO: c->sentVideo.securityFlags = flags; break;
    default: c->receivedVideo.securityFlags = flags; break;
    }
    return CORE_OK;
}

int engine_binder_channel_init(CoreStore *, CoreStoreItem *item, void *, void **)
{
    // The cast holds because the item header is the channel's first member and the store was
    // created with the size of the whole channel.
    auto *channel = reinterpret_cast<EngineBinderChannel *>(item);
    channel->state = ENGINE_CHANNEL_IDLE;
    reset_encoder_requests(channel);
    channel->sendStreams = stream_name_store_create();
    channel->receiveStreams = stream_name_store_create();
    // A refused insert calls fini, which takes whichever store was made.
    return channel->sendStreams != nullptr && channel->receiveStreams != nullptr ? 0 : -1;
}

// Destroying the table does not reset its channels first, so a stream set that is still stored is
// given back here; after a reset there is none left.
void engine_binder_channel_fini(CoreStore *, CoreStoreItem *item, void **)
{
    auto *channel = reinterpret_cast<EngineBinderChannel *>(item);
    core_store_destroy(&channel->sendStreams);
    core_store_destroy(&channel->receiveStreams);
    free_stream_set(channel);
}

CoreResult engine_binder_channel_reset(EngineBinderChannel *channel)
{
    if (channel == nullptr) return CORE_ERR;
    // Makes a second reset harmless, as when engine_binder_close_all follows a release.
    if (channel->state == ENGINE_CHANNEL_IDLE) return CORE_DONE;
    channel->state = ENGINE_CHANNEL_IDLE;
    channel->since = 0;
    memset(&channel->sentAudio, 0, sizeof channel->sentAudio);
    memset(&channel->receivedAudio, 0, sizeof channel->receivedAudio);
    memset(&channel->sentVideo, 0, sizeof channel->sentVideo);
    memset(&channel->receivedVideo, 0, sizeof channel->receivedVideo);
    // Clears the binding's names along with its counters, so the next binding starts without the
    // old peer, session or sequence.
    memset(&channel->desc, 0, sizeof channel->desc);
    free_stream_set(channel);
    return CORE_OK;
}

// The function and its user pointer change together under soundLock, which the statistics task
// holds during the call, so taking it waits for a running call. The sound function must not call
// this itself: a std::mutex cannot be locked twice by one thread.
void engine_binder_set_sound_source(EngineBinderTable *table, EngineBinderSoundFn fn, void *user)
{
    if (table == nullptr) return;
    std::lock_guard<std::mutex> guard(table->soundLock);
    table->soundOf = fn;
    table->soundUser = user;
}

int engine_binder_stats_task(const CoreName *executor, uint64_t task_id, const CoreName *, const CoreName *,
                             void **user)
{
    auto *table = static_cast<EngineBinderTable *>(user[0]);
    if (table != nullptr) {
        // Whole milliseconds, rounded down: 1234567890 ns becomes 1234.
        uint64_t now = core_clock_mono_ns() / 1000000;
        std::vector<EngineChannelInfo> reports;
        EngineTotalInfo totals;
        bool post_totals = false;
        {
            CoreLockGuard guard(&table->lock);
            // Room for the largest channel count of either kind, so adding reports does not
            // reallocate during the walk.
            reports.reserve(ENGINE_BINDER_CHANNELS_MAX);
            collect_reports(table, now, &reports, &totals, &post_totals);
        }
        // The counters are zeroed whether or not a node runs to hear them.
        for (EngineChannelInfo &info : reports) {
            {
                // Taken for one report at a time and released before the post, so a change of
                // source waits for a single call and not for the whole batch.
                std::lock_guard<std::mutex> guard(table->soundLock);
                if (table->soundOf != nullptr) table->soundOf(&info.desc.channel, &info.sound, table->soundUser);
            }
            engine_post_event(ENGINE_EVT_CHANNEL_INFO, &info, sizeof info);
        }
        // `totals` is filled in whenever this flag is set, as both come from the same pass over an
        // open table.
        if (post_totals) engine_post_event(ENGINE_EVT_TOTAL_INFO, &totals, sizeof totals);
    }
    // Asked for after the reports are posted, and also when there is no table. Since the runs need
    // not be exactly 1000 ms apart, the reports carry elapsed times read from the clock.
    core_executor_trigger(executor, task_id, ENGINE_BINDER_STATS_PERIOD_MS);
    return CORE_OK;
}
