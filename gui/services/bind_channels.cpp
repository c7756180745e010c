/*
 * Keeps the list of channels to bind and posts the engine commands that connect and disconnect
 * them. A channel is added as requested, becomes sent once its connect command is posted, and goes
 * back to idle on unbind, when the binder also drops it from its list. The binder's mode follows
 * these steps, except that ordinary binds and unbinds leave broadcast mode alone. Waiting calls
 * raise a shared counter and hand the wait to a pool thread; the counter falls on the main loop,
 * so settle has to run that loop to see it reach zero.
 */
#include "services/bind_channels.h"

#include <gio/gio.h>

#include <algorithm>
#include <cstring>

#include "core/log.h"
#include "core/names.h"
#include "core/topic.h"
#include "engine/codes.h"
#include "engine/node.h"
#include "engine/records.h"

namespace {

// Commands reach the engine only while its node runs; without it nothing is
// posted and the binder's results are 0.
bool engine_available()
{
    return engine_node_running() != nullptr;
}

// core_topic_wait polls without a deadline: it runs on a pool thread, and
// its end comes back to the main context that asked.
void wait_on_worker(GTask *task, gpointer, gpointer data, GCancellable *)
{
    CoreName topic;
    core_name_format(&topic, "%s", ENGINE_COMMAND_TOPIC);
    g_task_return_boolean(task, core_topic_wait(&topic, *static_cast<uint64_t *>(data)) == CORE_OK);
}

// Runs in the main context that created the task, not on the pool thread, which is why the counter
// needs no lock. It counts down on failure too; otherwise a lost topic would keep settle waiting
// until its deadline. The check for zero keeps the unsigned counter from wrapping.
void delivered(GObject *, GAsyncResult *result, gpointer)
{
    const bool ok = g_task_propagate_boolean(G_TASK(result), nullptr);
    const std::shared_ptr<PkBinder> binder = PkBinder::instance();
    if (binder->awaitedDeliveries > 0) binder->awaitedDeliveries--;
    if (!ok) core_log(CORE_LOG_INFO, "services", "an unbind's command was not delivered: the engine's topic went away");
}

// Counts the command as awaited until the command topic has delivered it.
void await_delivery(uint64_t number)
{
    PkBinder::instance()->awaitedDeliveries++;
    g_autoptr(GTask) task = g_task_new(nullptr, nullptr, delivered, nullptr);
    // The number goes on the heap because this function returns before the worker has read it; the
    // task frees it through the destroy function.
    g_task_set_task_data(task, new uint64_t(number), [](gpointer data) { delete static_cast<uint64_t *>(data); });
    g_task_run_in_thread(task, wait_on_worker);
}

uint64_t post_bind_record(uint32_t code, uint32_t kind, const PkBinderChannel &channel)
{
    if (!engine_available()) return 0;
    EngineBindRecord record{};
    record.kind = kind;
    const CoreName channelName = channel.channelId.toName();
    const CoreName peerName = channel.peerId.toName();
    const CoreName bindSequence = channel.bindSequenceId.toName();
    // The session is the engine's to fill in.
    engine_media_desc_make(&record.desc, &channelName, &peerName, nullptr, &bindSequence);
    return engine_post_command(code, &record, sizeof(record));
}

}  // namespace

uint64_t PkBinderChannel::bind()
{
    // Guards against a second connect for a channel that was already sent. When the post fails the
    // state stays requested, so a later bind tries again.
    if (state != PK_BINDER_CHANNEL_REQUESTED) return 0;
    const uint64_t number = post_bind_record(ENGINE_CMD_CONNECT, static_cast<uint32_t>(kind), *this);
    if (number != 0) state = PK_BINDER_CHANNEL_SENT;
    return number;
}

uint64_t PkBinderChannel::unbind(bool wait)
{
    uint64_t number = 0;
    // A channel whose connect was never posted is unknown to the engine:
    // there is nothing for it to disconnect.
    if (state == PK_BINDER_CHANNEL_SENT) {
        // Must come before the ids are cleared below, since the record is built from this
        // channel's peer and bind sequence.
        number = post_bind_record(ENGINE_CMD_DISCONNECT, ENGINE_BIND_KIND_NONE, *this);
        if (wait && number != 0) await_delivery(number);
    }
    peerId = PkXID();
    bindSequenceId = PkXID();
    kind = 0;
    state = PK_BINDER_CHANNEL_IDLE;
    return number;
}

std::shared_ptr<PkBinder> PkBinder::instance()
{
    // The constructor is private, so make_shared cannot be used here. The static reference keeps
    // the binder alive even when no caller holds one.
    static std::shared_ptr<PkBinder> binder(new PkBinder());
    return binder;
}

void PkBinder::setMode(int32_t value)
{
    mode = value;
    // Counts calls rather than differences: a second point-to-point bind sets the same mode and
    // still raises the count.
    changeCount++;
}

std::shared_ptr<PkBinderChannel> PkBinder::findChannel(const PkXID &channelId) const
{
    for (const auto &channel : channels) {
        if (channel->channelId == channelId) return channel;
    }
    return {};
}

int PkBinder::addChannel(const PkXID &channelId, const PkXID &peerId, const PkXID &bindSequenceId, int32_t kind)
{
    // Refusing duplicates keeps ids unique, which lets the lookups and the removal in unbind stop
    // at the first match.
    if (channelId.isNull() || findChannel(channelId)) return -1;
    auto channel = std::make_shared<PkBinderChannel>();
    channel->state = PK_BINDER_CHANNEL_REQUESTED;
    channel->kind = kind;
    channel->channelId = channelId;
    channel->peerId = peerId;
    channel->bindSequenceId = bindSequenceId;
    channels.push_back(std::move(channel));
    return 0;
}

uint64_t PkBinder::bind(const PkXID &channelId)
{
    uint64_t number = 0;
    if (!channelId.isNull()) {
        const auto channel = findChannel(channelId);
        if (channel) number = channel->bind();
    } else {
        // With several requested channels the result is the number of the last post: posts
        // numbered 11, 12 and 13 return 13.
        for (const auto &channel : channels) {
            if (channel->state != PK_BINDER_CHANNEL_REQUESTED) continue;
            number = channel->bind();
            if (number == 0) break;
        }
    }
    if (number != 0 && mode != PK_BINDER_MODE_BROADCAST) setMode(PK_BINDER_MODE_P2P);
    return number;
}

uint64_t PkBinder::unbind(const PkXID &channelId, bool wait)
{
    if (channelId.isNull()) {
        uint64_t number = 0;
        // The list is taken first: nothing can be added meanwhile on this
        // thread, and the walk does not see its own removals.
        std::vector<std::shared_ptr<PkBinderChannel>> all;
        all.swap(channels);
        for (const auto &channel : all) number = channel->unbind(wait);
        if (mode != PK_BINDER_MODE_BROADCAST) setMode(PK_BINDER_MODE_IDLE);
        return number;
    }

    const auto it = std::find_if(channels.begin(), channels.end(),
                                 [&](const auto &channel) { return channel->channelId == channelId; });
    if (it == channels.end()) return 0;
    // This copy keeps the channel alive: erasing drops the list's reference and invalidates the
    // iterator, and unbind is still to be called on it.
    const std::shared_ptr<PkBinderChannel> channel = *it;
    channels.erase(it);
    const uint64_t number = channel->unbind(wait);
    // The null id asks whether any channel is still bound. The channel was erased first, so it
    // does not count itself. Removing one that was only requested gives number 0 and leaves the
    // mode as it is.
    if (number != 0 && mode != PK_BINDER_MODE_BROADCAST && !isBound(PkXID())) setMode(PK_BINDER_MODE_IDLE);
    return number;
}

PkXID PkBinder::findBoundChannel(const PkXID &peerId) const
{
    for (const auto &channel : channels) {
        // The state is tested as well as the peer because a channel that is only requested already
        // carries its peer id.
        if (channel->state == PK_BINDER_CHANNEL_SENT && channel->peerId == peerId) return channel->channelId;
    }
    return PkXID();
}

bool PkBinder::isBound(const PkXID &channelId) const
{
    return std::any_of(channels.begin(), channels.end(), [&](const auto &channel) {
        return channel->state == PK_BINDER_CHANNEL_SENT && (channelId.isNull() || channel->channelId == channelId);
    });
}

bool PkBinder::isActive(const PkXID &channelId) const
{
    return std::any_of(channels.begin(), channels.end(), [&](const auto &channel) {
        return channel->state > PK_BINDER_CHANNEL_IDLE && (channelId.isNull() || channel->channelId == channelId);
    });
}

uint64_t PkBinder::stopBroadcast(bool wait)
{
    if (mode != PK_BINDER_MODE_BROADCAST) return 0;

    // These disconnects are posted without waiting; with wait set, only the broadcast stop that
    // follows is counted as awaited.
    for (const auto &channel : channels) {
        if (channel->state == PK_BINDER_CHANNEL_SENT) channel->unbind(false);
    }
    uint64_t number = 0;
    if (engine_available()) {
        // An empty channel name followed by a fresh bind sequence id.
        CoreName names[2] = {};
        core_name_make(&names[0]);
        core_seq_name(&names[1], CORE_SEQ_BND, nullptr);
        // Each CoreName therefore takes 136 bytes; a change to its size stops the build here
        // instead of altering the payload.
        static_assert(sizeof(names) == 272, "the broadcast stop carries 272 bytes");
        number = engine_post_command(ENGINE_CMD_BROADCAST_STOP, names, sizeof(names));
        if (wait && number != 0) await_delivery(number);
    }
    // Also drops channels that were only requested, for which no command is posted. The list and
    // mode are reset even when no engine node runs.
    channels.clear();
    setMode(PK_BINDER_MODE_IDLE);
    return number;
}

void PkBinder::reset()
{
    // Unlike unbind with the null id, this ends in idle mode even during a broadcast, and it posts
    // no broadcast stop. The waits it starts are still pending on return; settle collects them.
    std::vector<std::shared_ptr<PkBinderChannel>> all;
    all.swap(channels);
    for (const auto &channel : all) channel->unbind(true);
    setMode(PK_BINDER_MODE_IDLE);
}

bool PkBinder::settle(unsigned deadlineMs)
{
    bool late = false;
    // Besides setting the flag, the timer wakes the blocking loop iteration below, which could
    // otherwise sleep past the deadline when no delivery arrives.
    const guint deadline = g_timeout_add(deadlineMs, [](gpointer data) -> gboolean {
        *static_cast<bool *>(data) = true;
        return G_SOURCE_REMOVE;
    }, &late);
    while (awaitedDeliveries > 0 && !late) g_main_context_iteration(nullptr, TRUE);
    // If the timer has not fired it must go now, because it holds a pointer to a local variable.
    // Once fired it has removed itself, and its id is no longer valid to remove.
    if (!late) g_source_remove(deadline);
    if (awaitedDeliveries > 0)
        core_log(CORE_LOG_WARN, "services", "%u unbind commands not delivered within %u ms", awaitedDeliveries,
                 deadlineMs);
    return awaitedDeliveries == 0;
}

int pk_binder_add_channel(const PkXID &channelId, const PkXID &peerId, const PkXID &bindSequenceId, int32_t kind)
{
    return PkBinder::instance()->addChannel(channelId, peerId, bindSequenceId, kind);
}

uint64_t pk_binder_bind(const PkXID &channelId)
{
    return PkBinder::instance()->bind(channelId);
}

uint64_t pk_binder_unbind(const PkXID &channelId, bool wait)
{
    return PkBinder::instance()->unbind(channelId, wait);
}

uint64_t pk_binder_stop_broadcast(bool wait)
{
    return PkBinder::instance()->stopBroadcast(wait);
}
