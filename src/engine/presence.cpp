/*
 * Keeps the network core started or stopped to match the node's status, and passes status,
 * property and refresh commands on to the peers. Commands and network callbacks do not start or
 * restart the network: they leave work in the status queue, `restartRequests` and `changes`, which
 * the presence task takes up in engine_presence_run at random intervals. A service is created,
 * taken online (which schedules the task), taken offline and destroyed; its first task passes
 * register the network callbacks, and only then does the run begin. The task must be cancelled
 * before its queue or the service is touched by others.
 */
#include "engine/presence.h"

#include <cstdlib>
#include <cstring>
#include <new>
#include <vector>

#include "core/clock.h"
#include "core/executor.h"
#include "core/handle.h"
#include "core/log.h"
#include "core/pool.h"
#include "core/queue.h"
#include "core/random.h"
#include "core/store.h"
#include "core/topic.h"
#include "engine/codes.h"
#include "engine/node.h"
#include "flowmesh/access.h"
#include "flowmesh/session.h"

namespace {

const char kModule[] = "presence";

// The position in this table is the status index that travels through the queue and is compared
// with ENGINE_STATUS_INDEX_OFFLINE, so the order is part of the contract.
constexpr const char *kStatusValues[] = {ENGINE_STATUS_ONLINE, ENGINE_STATUS_AWAY, ENGINE_STATUS_BUSY,
                                         ENGINE_STATUS_OFFLINE};

int64_t next_period_ms()
{
    // The remainder adds 0 to SPREAD - 1 ms to the minimum, so the wait differs from pass to pass.
    return ENGINE_PRESENCE_PERIOD_MIN_MS + static_cast<int64_t>(core_random_u64() % ENGINE_PRESENCE_PERIOD_SPREAD);
}

// The network core hands this word back in user[0]; engine_presence_on_status casts it to the
// service again.
uint64_t user_word(EnginePresenceService *service) { return static_cast<uint64_t>(reinterpret_cast<uintptr_t>(service)); }

// ---- callbacks of the network core ----

// Registers each of the four callbacks not registered yet. True when all
// four are.
bool register_callbacks(EnginePresenceService *service)
{
    const uint64_t user = user_word(service);
    const struct {
        FlowmeshRegistration *slot;
        uint32_t table;
        FlowmeshCallbackFn callback;
    } wanted[] = {
        {&service->sessionCallbacks, FLOWMESH_EVENTS_SESSION, engine_presence_on_session},
        {&service->statusCallbacks, FLOWMESH_EVENTS_STATUS, engine_presence_on_status},
        {&service->stateCallbacks, FLOWMESH_EVENTS_STREAM_STATE, engine_presence_on_stream_state},
        {&service->dataCallbacks, FLOWMESH_EVENTS_STREAM_DATA, engine_presence_on_data},
    };
    bool all = true;
    for (const auto &w : wanted) {
        // Slots filled by an earlier attempt are kept, and a failure does not stop the loop. The
        // task can therefore call this on each pass until the last missing registration succeeds.
        if (!*w.slot) {
            const FlowmeshCallbacks set = {w.callback, {user, 0}};
            *w.slot = flowmesh_register(w.table, &set);
        }
        all = all && *w.slot;
    }
    return all;
}

void unregister_callbacks(EnginePresenceService *service)
{
    service->statusCallbacks.reset();
    service->sessionCallbacks.reset();
    service->stateCallbacks.reset();
    service->dataCallbacks.reset();
}

// ---- the network, from the task alone ----

// The announce mode a discovery-mode command asked for is handed to the
// core just before a start: the core reads it only when it starts the
// network, and only this task starts it.
void apply_announce_mode(EnginePresenceService *service)
{
    // The exchange takes the request and clears it in one step, so a mode is handed over once and
    // a mode stored meanwhile is not wiped out. 0 means no request.
    const uint32_t mode = service->requestedAnnounceMode.exchange(0);
    if (mode != 0) flowmesh_set_announce_mode(mode);
}

CoreResult start_network(EnginePresenceService *service)
{
    apply_announce_mode(service);
    return flowmesh_set_state(FLOWMESH_NETWORK_STARTED);
}

void cycle_if_changed(EnginePresenceService *service)
{
    // The counter is cleared before the cycle, so changes made while it runs are kept for the next
    // pass. Peers still moving are added back to keep the cycle going: with 3 changes taken, 1 new
    // one during the cycle and 2 peers moving, the counter ends at 3. At 0 the peer table is not
    // walked at all.
    if (service->changes.exchange(0) != 0) service->changes.fetch_add(engine_presence_cycle(service));
}

bool pop_status(EnginePresenceService *service, uint32_t *status)
{
    CoreQueueRecord *record = core_queue_pop(service->statusQueue);
    if (record == nullptr) return false;
    const CoreQueueEntry entry = core_queue_record_entry(record);
    // The value is copied out before the record is freed, as entry.data belongs to the record.
    const bool ok = entry.data != nullptr && entry.length == sizeof(uint32_t);
    if (ok) memcpy(status, entry.data, sizeof(uint32_t));
    core_queue_record_free(service->statusQueue, &record);
    // False means an empty queue or a refused record; a refused one has been consumed all the
    // same. The offline index is the highest accepted.
    return ok && *status <= ENGINE_STATUS_INDEX_OFFLINE;
}

CoreResult queue_status(EnginePresenceService *service, uint32_t status)
{
    const CoreIoVec vec = {sizeof(status), &status};
    return core_queue_post(service->statusQueue, nullptr, 0, 0, &vec, 1) == 0 ? CORE_OK : CORE_ERR;
}

// ---- node commands ----

// {u32 IPv4, u16 port} as six bytes, both in the library's byte order.
bool read_endpoint(const CoreQueueEntry *message, CoreUdpAddr *out)
{
    // Six bytes are the minimum; anything after them is ignored. The fields are copied one by one
    // because the port follows the address without padding.
    if (message->data == nullptr || message->length < 6) return false;
    const auto *p = static_cast<const uint8_t *>(message->data);
    memcpy(&out->address, p, 4);
    memcpy(&out->port, p + 4, 2);
    return true;
}

bool read_adapter(const CoreQueueEntry *message, CoreNetAdapter *out)
{
    if (message->data == nullptr || message->length < sizeof(CoreNetAdapter)) return false;
    memcpy(out, message->data, sizeof(CoreNetAdapter));
    // The link came in with the message and means nothing in this copy, so it is cut before the
    // adapter is handed on.
    out->next = nullptr;
    return true;
}

void on_node_property(EnginePresenceService *service, const CoreQueueEntry *message)
{
    if (message->data == nullptr || message->length < sizeof(EngineNodeProperty)) return;
    EngineNodeProperty header;
    memcpy(&header, message->data, sizeof(header));
    // The length check above keeps this subtraction from wrapping. Comparing with the remaining
    // bytes, rather than adding to header.length, also keeps a huge length field from overflowing
    // the sum.
    if (header.length > message->length - sizeof(header)) return;
    const uint8_t *value = static_cast<const uint8_t *>(message->data) + sizeof(header);
    // Peers refuse a property that breaks its rule; it is not sent at all.
    if (engine_node_property_check(header.name.key, value, header.length) != CORE_OK) return;
    // A status must be queued for this node before the peers hear of it. If its text is unknown or
    // the queue refuses it, the peers are not told either.
    if (core_name_cmp_str(header.name.key, ENGINE_PROP_STATUS) == 0 &&
        engine_presence_request_status(service, value, header.length) != CORE_OK)
        return;
    core_store_for_each<EnginePresencePeer>(service->peers, [&](EnginePresencePeer *peer) {
        // The result is not checked, so a peer whose message cannot be queued does not keep the
        // others from getting theirs.
        engine_presence_queue_property(service, peer, header.name.key, value, header.length);
    });
}

void refresh_peers(EnginePresenceService *service)
{
    core_store_for_each<EnginePresencePeer>(service->peers, [service](EnginePresencePeer *peer) {
        // The flag is cleared before the change is counted. In the other order the task could use
        // up the count while the peer still looked found, and the refresh would wait for some
        // later change. The other flags, such as open streams and received properties, are kept.
        peer->flags.fetch_and(~ENGINE_PEER_FOUND);
        service->changes.fetch_add(1);
    });
}

void on_network_command(EnginePresenceService *service, const CoreQueueEntry *message)
{
    CoreUdpAddr endpoint = {};
    CoreNetAdapter adapter;
    switch (message->type) {
    case ENGINE_CMD_ADAPTER_ADD:
        if (read_adapter(message, &adapter)) flowmesh_add_adapter(&adapter);
        break;
    case ENGINE_CMD_ADAPTER_REMOVE:
        if (read_adapter(message, &adapter)) flowmesh_remove_adapter(&adapter);
        break;
    case ENGINE_CMD_PEER_CONNECT:
        if (read_endpoint(message, &endpoint)) flowmesh_connect_endpoint(&endpoint);
        break;
    case ENGINE_CMD_PEER_DISCONNECT:
        if (read_endpoint(message, &endpoint)) flowmesh_disconnect_address(endpoint.address, endpoint.port);
        break;
    case ENGINE_CMD_ADAPTERS_REPORT: flowmesh_report_adapters(); break;
    case ENGINE_CMD_DISCOVERY_MODE: {
        uint32_t mode = 0;
        if (message->data == nullptr || message->length < sizeof(mode)) break;
        memcpy(&mode, message->data, sizeof(mode));
        // 0 stands for "no request" in requestedAnnounceMode, so it cannot be asked for.
        if (mode == 0) break;
        // Takes effect with the restart it asks for.
        service->requestedAnnounceMode.store(mode);
        // Counted after the mode is stored, so a run that sees the request also finds the mode.
        // While the node is offline the run drops the restart but the mode stays for the next
        // start; of two modes stored before a start, the later one wins.
        service->restartRequests.fetch_add(1);
        break;
    }
    case ENGINE_CMD_BLOCK_ENDPOINT:
        if (read_endpoint(message, &endpoint)) flowmesh_block_endpoint(&endpoint);
        break;
    case ENGINE_CMD_BLOCK_ADDRESS:
        if (read_endpoint(message, &endpoint)) flowmesh_block_address(&endpoint);
        break;
    case ENGINE_CMD_UNBLOCK_ENDPOINT:
        if (read_endpoint(message, &endpoint)) flowmesh_unblock_endpoint(&endpoint);
        break;
    case ENGINE_CMD_UNBLOCK_ADDRESS:
        if (read_endpoint(message, &endpoint)) flowmesh_unblock_address(&endpoint);
        break;
    case ENGINE_CMD_BLOCK_NODE:
    case ENGINE_CMD_UNBLOCK_NODE: {
        if (message->data == nullptr || message->length < CORE_NAME_KEY_SIZE) break;
        // Only the key arrives in the message; the rest of the name starts out zero before
        // core_name_make. An empty name is dropped rather than blocked.
        CoreName node = {};
        memcpy(node.key, message->data, CORE_NAME_KEY_SIZE);
        core_name_make(&node);
        if (core_name_is_empty(&node)) break;
        if (message->type == ENGINE_CMD_BLOCK_NODE)
            flowmesh_block_node(&node);
        else
            flowmesh_unblock_node(&node);
        break;
    }
    default: break;
    }
}

void cancel_task(EnginePresenceService *service)
{
    // Leaving 0 behind lets engine_presence_go_online schedule a new task, and a second cancel
    // does not get the same task id again.
    const uint64_t task = service->presenceTask.exchange(0);
    core_executor_cancel_named(&service->executorName, task, 1);
}

}  // namespace

int32_t engine_status_value_index(const void *value, uint64_t length)
{
    if (value == nullptr) return -1;
    for (int32_t i = 0; i < 4; ++i) {
        // The lengths are compared first, so memcmp reads no more than `length` bytes and the
        // value needs no terminator. Only an exact match counts, not a prefix.
        if (length == strlen(kStatusValues[i]) && memcmp(value, kStatusValues[i], length) == 0) return i;
    }
    return -1;
}

EnginePresenceService *engine_presence_create(const EngineNetworkSetup *setup)
{
    if (setup == nullptr) return nullptr;
    const FlowmeshConfig &network = setup->network;
    // At least one of the two role flags and at least one of the two mode flags must be set, and
    // none of the three names may be empty.
    if (!(network.flags & (FLOWMESH_ROLE_IDENTITY | FLOWMESH_ROLE_KEY)) ||
        !(network.flags & (FLOWMESH_MODE_DIRECT | FLOWMESH_MODE_LAN)) || core_name_is_empty(&network.system_name) ||
        core_name_is_empty(&network.user_id) || core_name_is_empty(&network.node_id))
        return nullptr;
    EngineNode *node = engine_node_running();
    if (node == nullptr) return nullptr;

    void *memory = nullptr;
    if (posix_memalign(&memory, 64, sizeof(EnginePresenceService)) != 0) return nullptr;
    memset(memory, 0, sizeof(EnginePresenceService));
    // The object is built inside posix_memalign memory, which is why engine_presence_destroy runs
    // the destructor by hand and ends with free rather than delete.
    auto *service = new (memory) EnginePresenceService{};
    service->config = *setup;
    core_name_format(&service->commandTopic, "%s", ENGINE_COMMAND_TOPIC);
    core_name_format(&service->eventTopic, "%s", ENGINE_EVENT_TOPIC);
    core_name_format(&service->executorName, "%s", CORE_DEFAULT_EXECUTOR);
    // Starting as offline makes the first other status the one that starts the network.
    service->appliedStatus = ENGINE_STATUS_INDEX_OFFLINE;
    // Each enabled service adds the stream a peer must have open before it counts as ready; a
    // service that is off must not be waited for.
    if (setup->servicesMode & ENGINE_SERVICES_BINDING) service->requiredStreams |= ENGINE_PEER_STREAM_BIND;
    if (setup->servicesMode & ENGINE_SERVICES_MESSAGES) service->requiredStreams |= ENGINE_PEER_STREAM_MESSAGES;
    if (setup->servicesMode & ENGINE_SERVICES_FILES) service->requiredStreams |= ENGINE_PEER_STREAM_FILES;

    // From here on a failed step skips the later ones and ends in engine_presence_destroy, which
    // releases only what was made. This relies on pointers, subscription ids and coreMade being
    // zero until their step succeeds.
    bool ok = true;
    CoreName pool_name;
    core_name_format(&pool_name, "%s", CORE_DEFAULT_POOL);
    service->pool = core_pool_get(&pool_name, 0);
    ok = service->pool != nullptr;
    if (ok) {
        CoreQueueConfig queue = {};
        queue.batch = 1;
        queue.pool = pool_name;
        service->statusQueue = core_queue_create(&queue);
        service->peers = engine_presence_peers_create(service);
        ok = service->statusQueue != nullptr && service->peers != nullptr;
    }
    if (ok) {
        service->runWord.store(ENGINE_PRESENCE_IDLE);
        engine_presence_set_state(service, ENGINE_PRESENCE_OFFLINE);
        service->coreMade = flowmesh_core_create(&setup->network) == CORE_OK;
        ok = service->coreMade;
        if (!ok) core_log(CORE_LOG_ERROR, kModule, "the network core was not made");
    }
    if (ok) {
        CoreTopicSubscription command = {engine_presence_on_command, {service, nullptr}};
        CoreTopicSubscription event = {engine_presence_on_event, {service, nullptr}};
        // Commands and events may arrive as soon as the subscription stands, so the queue, the
        // peer store and the network core are made first.
        service->commandSubscription = core_topic_subscribe(&service->commandTopic, &command);
        service->eventSubscription = core_topic_subscribe(&service->eventTopic, &event);
        ok = service->commandSubscription != 0 && service->eventSubscription != 0;
    }
    if (ok) {
        // The longest status text and one byte more: anything longer is no
        // status, and is refused below without being read whole.
        uint8_t value[ENGINE_PROP_VALUE_MAX + 1];
        uint64_t length = 0;
        CoreName key;
        core_name_format(&key, "%s", ENGINE_PROP_STATUS);
        bool sealed;
        {
            CoreLockGuard guard(node->lock);
            sealed = node->sealed != 0;
        }
        // The length is tested before the value is used, because it may exceed what the buffer
        // holds. The status queued here is the one the first run pops, so going online needs no
        // separate status command.
        ok = sealed && engine_node_property_get(node, key.key, value, sizeof(value), &length) == CORE_OK &&
             length <= sizeof(value) && engine_presence_request_status(service, value, length) == CORE_OK;
        if (!ok) core_log(CORE_LOG_ERROR, kModule, "the node's own status is missing or unknown");
    }
    if (!ok) {
        engine_presence_destroy(&service);
        return nullptr;
    }
    return service;
}

void engine_presence_destroy(EnginePresenceService **pservice)
{
    if (pservice == nullptr || *pservice == nullptr) return;
    EnginePresenceService *service = *pservice;
    *pservice = nullptr;
    // The task goes first because it uses everything released below. Subscriptions and callbacks
    // follow, so that no new work arrives while the core, the peers and the queue are taken down;
    // the pool goes last because peer messages and queue records live in it.
    cancel_task(service);
    if (service->commandSubscription != 0) core_topic_unsubscribe(&service->commandTopic, service->commandSubscription);
    if (service->eventSubscription != 0) core_topic_unsubscribe(&service->eventTopic, service->eventSubscription);
    unregister_callbacks(service);
    if (service->coreMade) flowmesh_core_destroy();
    if (service->peers != nullptr) core_store_destroy(&service->peers);
    if (service->statusQueue != nullptr) core_queue_destroy(&service->statusQueue);
    if (service->pool != nullptr) core_pool_release(service->pool);
    service->~EnginePresenceService();
    free(service);
}

uint64_t engine_presence_go_online(EnginePresenceService *service, uint64_t *delayMs)
{
    // A non-zero task id means the service is online already; a second call returns 0 and leaves
    // the running task alone.
    if (service == nullptr || service->presenceTask.load() != 0) return 0;
    const int64_t delay = next_period_ms();
    // Set before scheduling, since the task could otherwise run first, find the idle word and do
    // nothing in that pass. A failed schedule puts it back.
    service->runWord.store(ENGINE_PRESENCE_STARTING);
    CoreTaskCallback callback = {engine_presence_task, {service, nullptr}};
    const uint64_t task = core_executor_schedule(&service->executorName, nullptr, nullptr, delay, &callback);
    if (task == 0) {
        service->runWord.store(ENGINE_PRESENCE_IDLE);
        core_log(CORE_LOG_WARN, kModule, "the presence start could not be scheduled");
        return 0;
    }
    service->presenceTask.store(task);
    if (delayMs != nullptr) *delayMs = static_cast<uint64_t>(delay);
    return task;
}

CoreResult engine_presence_go_offline(EnginePresenceService *service)
{
    if (service == nullptr) return CORE_ERR_INVALID;
    cancel_task(service);
    // The callbacks stay registered. The next go-online passes through the starting state again,
    // finds all four slots filled and moves on to running.
    service->runWord.store(ENGINE_PRESENCE_IDLE);
    engine_presence_set_state(service, ENGINE_PRESENCE_OFFLINE);
    // The network stops below, so a later go-online must start it again:
    // the status that was applied becomes a request again, ahead of any
    // newer ones. The task is cancelled, so nothing else reads the queue.
    const uint32_t applied = service->appliedStatus;
    service->appliedStatus = ENGINE_STATUS_INDEX_OFFLINE;
    if (applied != ENGINE_STATUS_INDEX_OFFLINE) {
        std::vector<uint32_t> newer;
        uint32_t status;
        while (pop_status(service, &status)) newer.push_back(status);
        // If online was applied and busy is waiting, the queue becomes online, busy. After the
        // next go-online one run starts the network with the first and a later run applies the
        // second.
        queue_status(service, applied);
        for (uint32_t s : newer) queue_status(service, s);
    }
    flowmesh_request_network_stop();
    return CORE_OK;
}

CoreResult engine_presence_set_state(EnginePresenceService *service, uint32_t state)
{
    if (service == nullptr) return CORE_ERR_INVALID;
    // Storing and comparing in one atomic step means that two callers setting the same new state
    // post a single event. The state stays changed even when the post fails.
    if (service->presenceState.exchange(state) == state) return CORE_DONE;
    return engine_post_event(ENGINE_EVT_PRESENCE_STATE, &state, sizeof(state)) != 0 ? CORE_OK : CORE_ERR;
}

CoreResult engine_presence_request_status(EnginePresenceService *service, const void *value, uint64_t length)
{
    if (service == nullptr) return CORE_ERR_INVALID;
    // This only translates and queues; the status takes effect when a later engine_presence_run
    // pops it.
    const int32_t index = engine_status_value_index(value, length);
    if (index < 0) return CORE_ERR;
    return queue_status(service, static_cast<uint32_t>(index));
}

void engine_presence_run(EnginePresenceService *service)
{
    cycle_if_changed(service);

    // Remembers how many requests this pass answers; exactly that many are subtracted later. With
    // 2 read and 1 more arriving during the restart, 1 is left and causes another restart.
    const uint32_t restarts = service->restartRequests.load();
    if (restarts != 0) {
        if (service->appliedStatus == ENGINE_STATUS_INDEX_OFFLINE) {
            // Offline there is no network to restart, and the next start will be a fresh one
            // anyway.
            service->restartRequests.fetch_sub(restarts);
        } else {
            flowmesh_set_state(FLOWMESH_NETWORK_STOPPED);
            // Works off the changes the stop caused before the new start can bring in sessions of
            // its own.
            cycle_if_changed(service);
            if (start_network(service) == CORE_OK) {
                engine_presence_set_state(service, ENGINE_PRESENCE_ONLINE);
                // Requests that came in during the restart stay for the next run.
                service->restartRequests.fetch_sub(restarts);
            } else {
                // The requests are not subtracted here, so the next run tries the restart again.
                engine_presence_set_state(service, ENGINE_PRESENCE_START_FAILED);
            }
        }
    }

    uint32_t status;
    // At most one status is taken per run, so several waiting ones are applied on successive
    // passes. A repeat of the applied status is used up without effect.
    if (!pop_status(service, &status) || status == service->appliedStatus) return;
    if (status == ENGINE_STATUS_INDEX_OFFLINE) {
        // The network is still up during the pause, so messages already queued for the peers, such
        // as the offline status itself, can still leave before the stop.
        core_sleep_ms(ENGINE_PRESENCE_OFFLINE_PAUSE_MS);
        engine_presence_set_state(service, ENGINE_PRESENCE_OFFLINE);
        flowmesh_set_state(FLOWMESH_NETWORK_STOPPED);
        // Nothing is left to restart; requests counted so far must not carry over to the next
        // start.
        service->restartRequests.store(0);
    } else if (service->appliedStatus == ENGINE_STATUS_INDEX_OFFLINE) {
        if (start_network(service) == CORE_OK) {
            engine_presence_set_state(service, ENGINE_PRESENCE_ONLINE);
        } else {
            engine_presence_set_state(service, ENGINE_PRESENCE_START_FAILED);
            // The status is recorded as applied below even though the start failed. The added
            // request then sends the next run into the restart branch, which repeats the start
            // until it succeeds; without it nothing would try again.
            service->restartRequests.fetch_add(1);
        }
    }
    // Changing between statuses other than offline comes straight here: only the record changes
    // and the network stays as it is.
    service->appliedStatus = status;
}

int engine_presence_task(const CoreName *executor, uint64_t task, const CoreName *, const CoreName *, void **user)
{
    auto *service = static_cast<EnginePresenceService *>(user[0]);
    switch (service->runWord.load()) {
    case ENGINE_PRESENCE_STARTING:
        // While a registration is missing the word stays at starting, and the next pass tries
        // again.
        if (register_callbacks(service)) service->runWord.store(ENGINE_PRESENCE_RUNNING);
        break;
    case ENGINE_PRESENCE_RUNNING: engine_presence_run(service); break;
    default: break;
    }
    // The task re-arms itself after its work in every state, so the random wait counts from the
    // end of a pass. Only cancelling it ends the series.
    core_executor_trigger(executor, task, next_period_ms());
    return CORE_OK;
}

CoreResult engine_presence_on_command(const CoreQueueEntry *message, void **user)
{
    auto *service = static_cast<EnginePresenceService *>(user[0]);
    if (service == nullptr || message == nullptr) return CORE_OK;
    // The range test relies on the command codes being consecutive from ENGINE_CMD_NODE_PROPERTY
    // to ENGINE_CMD_UNBLOCK_NODE; a command added outside them is ignored.
    if (message->type < ENGINE_CMD_NODE_PROPERTY || message->type > ENGINE_CMD_UNBLOCK_NODE) return CORE_OK;
    if (message->length != 0 && message->data == nullptr) return CORE_OK;
    switch (message->type) {
    case ENGINE_CMD_NODE_PROPERTY: on_node_property(service, message); return CORE_OK;
    case ENGINE_CMD_PRESENCE_QUERY: {
        const uint32_t state = service->presenceState.load();
        // Posted directly because engine_presence_set_state stays silent when the state has not
        // changed, and a query needs an answer regardless.
        engine_post_event(ENGINE_EVT_PRESENCE_STATE, &state, sizeof(state));
        return CORE_OK;
    }
    case ENGINE_CMD_PRESENCE_REFRESH: refresh_peers(service); return CORE_OK;
    default: break;
    }
    on_network_command(service, message);
    return CORE_OK;
}

int engine_presence_on_status(void *record, FlowmeshStreamAnswer *)
{
    const auto *event = static_cast<const FlowmeshStatusEvent *>(record);
    auto *service = reinterpret_cast<EnginePresenceService *>(static_cast<uintptr_t>(event->user[0]));
    if (service == nullptr || event->payload == nullptr) return 0;
    switch (event->code) {
    case FLOWMESH_STATUS_NETWORK_CHANGED: {
        uint32_t reason;
        memcpy(&reason, event->payload, sizeof(reason));
        // Reasons above this code are ignored. The restart is only counted here, as stopping and
        // starting the network is left to the presence task.
        if (reason <= FLOWMESH_CHANGE_ADAPTER_REMOVED) service->restartRequests.fetch_add(1);
        return 0;
    }
    case FLOWMESH_STATUS_ADAPTER_ADDED:
    case FLOWMESH_STATUS_ADAPTER_REMOVED:
    case FLOWMESH_STATUS_ADAPTER_LOST: {
        static_assert(ENGINE_EVT_ADAPTER_REMOVED == ENGINE_EVT_ADAPTER_ADDED + 1 &&
                          ENGINE_EVT_ADAPTER_LOST == ENGINE_EVT_ADAPTER_ADDED + 2,
                      "adapter events follow the status codes");
        CoreNetAdapter adapter;
        memcpy(&adapter, event->payload, sizeof(adapter));
        // The copied link would point into a list the receivers of the event do not own, so it is
        // cleared before posting.
        adapter.next = nullptr;
        // The distance from the first status code selects the event: a removed adapter is 1 past
        // added and becomes ENGINE_EVT_ADAPTER_REMOVED. The assertion covers the event codes, so
        // the status codes must keep the same order.
        engine_post_event(ENGINE_EVT_ADAPTER_ADDED + (event->code - FLOWMESH_STATUS_ADAPTER_ADDED), &adapter,
                          sizeof(adapter));
        return 0;
    }
    default: return 0;
    }
}
