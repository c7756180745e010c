/*
 * Takes in the media streams that a peer opens towards this node and turns their messages into
 * ordered frames for the control service. An open command arms a session for one binding. Stream
 * requests are then answered from that state, and an open event makes a stream entry with its
 * reorder tree, receiver and statistics task. Message bytes go from the receiver through
 * `engine_receive_on_data` and `engine_receive_assemble` into the tree, and
 * `engine_receive_deliver` pushes each run without gaps onwards. Command and network callbacks
 * share a session's binding words under the lock of the session store, and teardown stops the
 * sources of new calls before it destroys the stores.
 */
#include "engine/receive.h"

#include <cstdlib>
#include <cstring>

#include "core/executor.h"
#include "core/handle.h"
#include "core/log.h"
#include "core/notify.h"
#include "core/pool.h"
#include "core/queue.h"
#include "core/topic.h"
#include "core/video.h"
#include "engine/capability.h"
#include "engine/codes.h"
#include "engine/node.h"
#include "engine/peer_service.h"
#include "engine/peer_streams.h"
#include "flowmesh/interface.h"
#include "flowmesh/session.h"

namespace {

// Chunk sizes asked of the network library for a stream this node receives.
constexpr uint64_t kAudioChunk = 65536;
constexpr uint64_t kVideoChunk = 4194304;
// Rate-control words of the answer.
constexpr uint32_t kRateReliable = 4;  // audio or video on a reliable stream
constexpr uint32_t kRateAdaptive = 1;  // video on a media-rate stream
// Frame rates here are numerator and denominator pairs, in the order in which the video mode's
// `rate_num` and `rate_den` are answered.
constexpr uint32_t kMinFrameRate[2] = {6, 1};
constexpr uint32_t kAudioFrameRate[2] = {50, 1};
// Answered for video when the control service cannot report its video mode.
constexpr uint32_t kDefaultVideoRate[2] = {60, 1};

// Copies through memcpy because fields in a message have no alignment: the 64-bit sequence, for
// one, sits at byte 12 of its entry. Bytes are taken in the host's order, without swapping.
uint32_t read_u32(const uint8_t *p)
{
    uint32_t v;
    memcpy(&v, p, sizeof v);
    return v;
}

uint64_t read_u64(const uint8_t *p)
{
    uint64_t v;
    memcpy(&v, p, sizeof v);
    return v;
}

// The sample's data goes first, since its pointer is stored inside the frame block. Both blocks
// come from posix_memalign, which pairs with free. The frame must be out of the tree by now,
// because its tree node is part of the block.
void frame_free(EngineReceivedFrame *frame)
{
    if (frame == nullptr) return;
    free(frame->sample.data);
    free(frame);
}

// A frame with its own copy of the entry's data; NULL when memory is short.
EngineReceivedFrame *frame_make(const EngineFrameEntry &entry)
{
    void *block = nullptr;
    if (posix_memalign(&block, 64, sizeof(EngineReceivedFrame)) != 0) return nullptr;
    auto *frame = static_cast<EngineReceivedFrame *>(block);
    // Zeroed as a whole, so the link and those sample fields that are not set below start from a
    // known state.
    memset(frame, 0, sizeof(*frame));
    void *data = nullptr;
    // A zero-size frame still gets a block, so a sample's data is never NULL.
    if (posix_memalign(&data, 64, entry.size != 0 ? entry.size : 1) != 0) {
        free(frame);
        return nullptr;
    }
    if (entry.size != 0) memcpy(data, entry.data, entry.size);
    frame->sequence = entry.sequence;
    // The tree's key points at the frame's own sequence number, so the key lives exactly as long
    // as the frame. A frame must therefore not be freed, nor its sequence changed, while it is
    // linked in a tree.
    frame->link.key = &frame->sequence;
    frame->link.value = frame;
    frame->sample.pts = entry.pts;
    frame->sample.dts = entry.dts;
    frame->sample.duration = entry.duration;
    engine_frame_flags_from_wire(entry.frameFlags, &frame->sample.flags, &frame->sample.orientation);
    frame->sample.data = static_cast<uint8_t *>(data);
    frame->sample.size = entry.size;
    frame->sample.next = nullptr;
    return frame;
}

EngineReceivedFrame *frame_of(CoreTreeNode *node) { return static_cast<EngineReceivedFrame *>(node->value); }

// The live session entry of that name, held for the caller's scope; empty
// when none.
CoreStoreRef<EngineReceiveSession> find_session(EngineReceiveService *service, const CoreName &name)
{
    return CoreStoreRef<EngineReceiveSession>(service->sessions, name.key);
}

// Builds the event from the names stored in the entry, not from its store keys, which change on
// removal. The opened and closed events of one stream thus carry the same names.
void post_stream_event(uint32_t code, const EngineReceiveStream *stream)
{
    EngineReceiveStreamEvent event = {};
    event.channel = stream->binderChannel;
    event.peerNode = stream->peerNodeId;
    event.session = stream->sessionName;
    event.stream = stream->streamName;
    event.value = stream->openValue;
    engine_peer_post(code, event);
}

// A snapshot: the count may change as soon as the lock is released, so callers need their own
// reason why it still holds when they act on it.
uint32_t live_count(CoreStore *store)
{
    core_store_lock(store);
    const uint32_t live = store->live;
    core_store_unlock(store);
    return live;
}

bool has_entry(CoreStore *store, const CoreName &name)
{
    const CoreStoreRef<> entry(store, name.key);
    return static_cast<bool>(entry);
}

// The peer's side of the last negotiation is the answer table: its plain
// records are the only streams the display sets consumers up for, so no
// other name is of use here.
bool negotiated(const CoreName &stream)
{
    return engine_capability_table_has_stream(engine_capability_current(), ENGINE_CAPABILITY_ANSWER, &stream);
}

// Whether a media stream the peer asks to open is taken: only for the
// binding the session is armed for (the answer names its bind sequence,
// which comes back with the open event), below the cap, and under a name
// the negotiation agreed. A refusal is counted and logged here.
bool request_admitted(EngineReceiveService *service, const CoreName &session, const CoreName &stream, bool armed,
                      const CoreName &bind_sequence, uint32_t open)
{
    // Two separate log limits, so that a burst of one kind of refusal does not use up the other's
    // lines. Being static, they are shared by all sessions.
    static CoreLogLimit refused_limit, cap_limit;
    const char *why = nullptr;
    std::atomic<uint64_t> *counter = &service->refusedStreams;
    CoreLogLimit *limit = &refused_limit;
    // The first test that fails gives the reason. Only the cap has its own counter, and the other
    // two reasons share `refusedStreams`. With `open` one below ENGINE_RECEIVE_STREAMS_MAX the
    // request can still pass; at the maximum it is refused.
    if (!armed || core_name_is_empty(&bind_sequence)) {
        why = "no binding expects media";
    } else if (open >= ENGINE_RECEIVE_STREAMS_MAX) {
        why = "the session holds the most streams it may";
        counter = &service->streamsOverCap;
        limit = &cap_limit;
    } else if (!negotiated(stream)) {
        why = "not a stream of the negotiation";
    }
    if (why == nullptr) return true;
    counter->fetch_add(1);
    char session_text[9];
    core_log_limited(limit, CORE_LOG_WARN, "engine", "receive: media stream %s of session %s refused: %s",
                     stream.text, core_name_short_hex(session, session_text), why);
    return false;
}

// Handles a media stream that the network reports as open. It closes the stream again unless the
// session is armed, the request was answered for the current binding and there is room below the
// cap. Otherwise it makes the stream entry and hands it the network's instance.
void stream_opened(EngineReceiveService *service, EngineReceiveSession *session, const FlowmeshStreamStateEvent *e)
{
    const CoreName &stream_name = e->kind.stream_name;
    // A stream this node opened is the send service's, not one the peer
    // sends here, whatever its media bits say.
    if (flowmesh_stream_opened_here(&e->session, &stream_name)) return;
    EngineReceiveStreamArgs args = {};
    // The armed flag, bind sequence and channel are read under one hold of the lock, so all three
    // belong to the same binding even if an open command arrives at this moment.
    core_store_lock(service->sessions);
    const bool armed = (session->flags & ENGINE_RECEIVE_ARMED) != 0;
    // The open event carries the name the request was answered with: the
    // bind sequence when this service took the request, nothing when it
    // refused it.
    const bool answered = !core_name_is_empty(&session->bindSequenceId) &&
                          core_name_same_key(e->owner, session->bindSequenceId);
    args.binderChannel = session->binderChannel;
    core_store_unlock(service->sessions);
    // The network library opens a stream whatever its request was
    // answered, so what was refused there is closed here: a stream of no
    // binding, or of one whose close command came first, nobody would play.
    if (!armed || !answered) {
        flowmesh_stream_close(&e->session, &stream_name);
        return;
    }
    // Requests that were all taken before any of them opened meet the cap
    // here; open events come one at a time, so the count cannot be
    // overtaken between the look and the insert.
    if (live_count(session->streams) >= ENGINE_RECEIVE_STREAMS_MAX && !has_entry(session->streams, stream_name)) {
        // Reached only for a name that the session does not hold yet. A repeated open of a known
        // stream adds no entry and so passes even when the session is full.
        service->streamsOverCap.fetch_add(1);
        static CoreLogLimit limit;
        char session_text[9];
        core_log_limited(&limit, CORE_LOG_WARN, "engine", "receive: media stream %s of session %s closed: over %u",
                         stream_name.text, core_name_short_hex(e->session, session_text), ENGINE_RECEIVE_STREAMS_MAX);
        flowmesh_stream_close(&e->session, &stream_name);
        return;
    }
    args.service = service;
    args.peerNodeId = session->peerNodeId;
    args.sessionName = e->session;
    args.streamWord = e->kind.kind;
    args.mediaFlags = e->kind.class_word;
    args.streamName = stream_name;
    args.openValue = e->key_kind;
    CoreStoreItem *item = nullptr;
    // The names go in twice: as the entry's keys and, through `args`, as its own fields.
    // CORE_EXISTS is no failure here: a repeated open event goes on with the entry that is already
    // there.
    const CoreResult r = core_store_insert(session->streams, &stream_name, &e->session, &args, &item, 1);
    if (r != CORE_OK && r != CORE_EXISTS) {
        flowmesh_stream_close(&e->session, &stream_name);
        return;
    }
    const CoreStoreRef<EngineReceiveStream> stream(session->streams, item);
    // The receiver gets the stream instance before the event goes out, so whoever hears of the
    // opened stream finds its receiver already connected.
    engine_receiver_adopt_stream(stream->receiver, &e->instance);
    post_stream_event(ENGINE_EVT_RECEIVE_STREAM_OPENED, stream.get());
}

// Drops the entry of a stream that the network reports as closed. Without an entry there is
// nothing to do, as for a stream that was closed right after opening or was never taken here. The
// reference keeps the entry valid across the removal.
void stream_closed(EngineReceiveSession *session, const FlowmeshStreamStateEvent *e)
{
    const CoreName &stream_name = e->kind.stream_name;
    const CoreStoreRef<> entry(session->streams, stream_name.key);
    if (!entry) return;
    flowmesh_stream_close_mode(&e->session, &stream_name, FLOWMESH_CLOSE_HIDE);
    core_store_remove(session->streams, stream_name.key);
}

// Removes every stream entry of the session (each fini posts its close).
void remove_streams(CoreStore *streams)
{
    core_store_for_each(streams, [streams](CoreStoreItem *item) {
        // Read under the lock: a close event may re-key it meanwhile.
        core_store_remove(streams, engine_peer_item_key(streams, item).key);
    });
}

}  // namespace

// ---- wire form ----

int engine_sequence_compare(const void *a, const void *b)
{
    const uint64_t x = *static_cast<const uint64_t *>(a);
    const uint64_t y = *static_cast<const uint64_t *>(b);
    // Compared rather than subtracted, because the difference of two 64-bit numbers does not fit
    // an int and could come out with the wrong sign.
    return x < y ? -1 : x > y ? 1 : 0;
}

// Packs sample flags and the orientation tag into one wire word. Tags 1 to 4 travel as 0 to 3 in
// two bits plus a marker bit: tag 3 becomes ENGINE_FRAME_TAGGED with 2 in the tag field. Any other
// tag sets no marker and reads back as 0. Key and carried flags are mapped one by one, while the
// rest keep their bit positions.
uint32_t engine_frame_flags_to_wire(uint32_t flags, uint32_t tag)
{
    uint32_t wire = flags & (RAVK_SAMPLE_DISCONT | RAVK_SAMPLE_PTS | 0x10u | 0x20u);
    if (flags & RAVK_SAMPLE_KEY) wire |= ENGINE_FRAME_KEY;
    if (flags & 0x4u) wire |= ENGINE_FRAME_CARRIED;
    if (tag >= 1 && tag <= 4) wire |= ENGINE_FRAME_TAGGED | (tag - 1) << ENGINE_FRAME_TAG_SHIFT;
    return wire;
}

// The inverse of `engine_frame_flags_to_wire`. Either output may be NULL when the caller does not
// need it. Wire bits outside the known set are dropped.
void engine_frame_flags_from_wire(uint32_t wire, uint32_t *flags, uint32_t *tag)
{
    uint32_t f = wire & (ENGINE_FRAME_DISCONT | ENGINE_FRAME_PTS | 0x10u | 0x20u);
    if (wire & ENGINE_FRAME_KEY) f |= RAVK_SAMPLE_KEY;
    if (wire & ENGINE_FRAME_CARRIED) f |= 0x4u;
    if (flags != nullptr) *flags = f;
    // The marker tells a stored 0, which means tag 1, from no tag at all. A marked field holding 2
    // gives 3, and the mask keeps the result within 1 to 4.
    if (tag != nullptr) *tag = (wire & ENGINE_FRAME_TAGGED) ? ((wire >> ENGINE_FRAME_TAG_SHIFT) & 3u) + 1 : 0;
}

// Reads the entry at `*offset` and moves the offset past it. CORE_DONE means the message is used
// up, CORE_ERR that the entry cannot be read. On an error the offset stays at the bad entry, which
// is the position the caller logs.
CoreResult engine_frame_entry_read(const void *data, uint64_t length, uint64_t *offset, EngineFrameEntry *entry)
{
    if (offset == nullptr || entry == nullptr || (data == nullptr && length > 0)) return CORE_ERR;
    if (*offset >= length) return CORE_DONE;
    // Cannot wrap, since the offset was just found to be below the length.
    const uint64_t left = length - *offset;
    // Every field is read only once the bytes for it are known to be there.
    if (left < ENGINE_FRAME_ENTRY_HEAD) return CORE_ERR;
    const uint8_t *p = static_cast<const uint8_t *>(data) + *offset;
    const uint32_t record_length = read_u32(p);
    // The length word comes from the peer and is held to both bounds. Below the head size the
    // payload size computed further down would wrap to a huge number; above `left` the payload
    // would run past the message. With 100 bytes left, a record length of 120 is refused.
    if (record_length < ENGINE_FRAME_ENTRY_HEAD || record_length > left) return CORE_ERR;
    entry->recordLength = record_length;
    entry->formatWord = read_u32(p + 4);
    entry->frameFlags = read_u32(p + 8);
    entry->sequence = read_u64(p + 12);
    entry->pts = static_cast<int64_t>(read_u64(p + 20));
    entry->dts = static_cast<int64_t>(read_u64(p + 28));
    entry->duration = static_cast<int64_t>(read_u64(p + 36));
    memcpy(entry->channelKey, p + 44, CORE_NAME_KEY_SIZE);
    // Points into the message without copying, so the entry is valid only as long as the message
    // buffer. `frame_make` takes the copy that outlives it. The size is 0 when the record is just
    // a head.
    entry->data = p + ENGINE_FRAME_ENTRY_HEAD;
    entry->size = record_length - ENGINE_FRAME_ENTRY_HEAD;
    *offset += record_length;
    return CORE_OK;
}

// ---- reassembly and delivery ----

void engine_receive_reorder_clear(EngineReceiveStream *stream)
{
    if (stream == nullptr || stream->reorder == nullptr) return;
    // Takes the first node anew each round instead of walking on, because freeing a frame also
    // frees the node needed to find the next one.
    while (CoreTreeNode *node = core_tree_first(stream->reorder)) {
        core_tree_erase(stream->reorder, node);
        frame_free(frame_of(node));
    }
}

// Sends the frames at the front of the tree that follow on without a gap, as one chain. With
// `nextSequence` 5 and frames 5, 6 and 8 waiting, 5 and 6 go out, 7 becomes the next expected and
// 8 stays. CORE_DONE means nothing could be sent yet; otherwise the result is the control
// service's.
CoreResult engine_receive_deliver(EngineReceiveService *service, EngineReceiveStream *stream,
                                  const EngineFrameBatch *batch)
{
    CoreTree *tree = stream->reorder;
    // Late and duplicate frames are of no use any more.
    while (CoreTreeNode *node = core_tree_first(tree)) {
        // A `nextSequence` of 0 means that no frame has been sent yet, so none can be late and the
        // stream may begin at any number.
        if (stream->nextSequence == 0 || frame_of(node)->sequence >= stream->nextSequence) break;
        core_tree_erase(tree, node);
        frame_free(frame_of(node));
    }

    RavkSample *first = nullptr;
    RavkSample *last = nullptr;
    uint64_t total = 0;
    uint64_t taken = 0;
    // The frames stay in the tree while they are chained, since the samples handed on are part of
    // the frame blocks. They are erased and freed only after the call below.
    for (CoreTreeNode *node = core_tree_first(tree); node != nullptr; node = core_tree_next(tree, node)) {
        EngineReceivedFrame *frame = frame_of(node);
        bool gap = false;
        if (stream->nextSequence == 0) {
            gap = true;  // the first frame of the stream
        } else if (frame->sequence != stream->nextSequence) {
            // A gap ends a run that has already begun. When the gap is at the front, the frames
            // wait for the missing one until the tree holds ENGINE_REORDER_SKIP_THRESHOLD frames.
            // This bounds both the delay and the memory that one lost frame can cost.
            if (taken != 0 || tree->count < ENGINE_REORDER_SKIP_THRESHOLD) break;
            gap = true;  // waited long enough: the missing frames are given up
        }
        // Marks the first frame of the stream and the first after a given-up gap, so the consumer
        // knows that it does not continue the frame before.
        if (gap) frame->sample.flags |= RAVK_SAMPLE_DISCONT;
        frame->sample.next = nullptr;
        if (last != nullptr)
            last->next = &frame->sample;
        else
            first = &frame->sample;
        last = &frame->sample;
        total += frame->sample.size;
        // Moved on before the push, and whatever that push returns. Frames whose push fails are
        // freed below and not sent again.
        stream->nextSequence = frame->sequence + 1;
        taken++;
    }
    if (taken == 0) return CORE_DONE;

    uint64_t length = total;
    const CoreResult result =
        core_notify(&service->controlService, ENGINE_CTL_PUSH_FRAMES, batch, sizeof(*batch), first, &length);
    // The handler has copied what it keeps; the chain is the first `taken`
    // frames of the tree.
    for (uint64_t i = 0; i < taken; ++i) {
        // The chain was built from the front of the tree in order, so removing the first node
        // `taken` times removes exactly the frames that were sent.
        CoreTreeNode *node = core_tree_first(tree);
        core_tree_erase(tree, node);
        frame_free(frame_of(node));
    }
    return result;
}

// Splits one message into frames, stores each in the stream's tree and tries a delivery after
// every insert. A message can therefore be partly delivered before an unreadable entry ends it
// with CORE_ERR.
CoreResult engine_receive_assemble(EngineReceiveService *service, EngineReceiveSession *session,
                                   EngineReceiveStream *stream, const void *data, uint64_t length)
{
    if (service == nullptr || session == nullptr || stream == nullptr || stream->reorder == nullptr) return CORE_ERR;
    // The batch header is the same for the whole message. The audio bit is tested first, so a
    // stream with both bits is pushed as audio; one with neither is refused before any entry is
    // read.
    EngineFrameBatch batch = {};
    if (stream->mediaFlags & 0x1u)
        batch.media = ENGINE_FRAME_MEDIA_AUDIO;
    else if (stream->mediaFlags & 0x2u)
        batch.media = ENGINE_FRAME_MEDIA_VIDEO;
    else
        return CORE_ERR;
    // The entries' own copies: their keys change when they are removed.
    batch.session = stream->sessionName;
    batch.stream = stream->streamName;

    uint64_t offset = 0;
    uint64_t counted = 0;
    bool first = true;
    for (;;) {
        EngineFrameEntry entry;
        const CoreResult read = engine_frame_entry_read(data, length, &offset, &entry);
        if (read == CORE_DONE) break;
        if (read != CORE_OK) {
            // Entries before this one stay stored or delivered. Only the rest of the message is
            // lost, as without a valid length the next entry cannot be found.
            service->malformedMessages.fetch_add(1);
            static CoreLogLimit limit;
            char name[CORE_NAME_KEY_SIZE + 1];
            core_log_limited(&limit, CORE_LOG_WARN, "engine",
                             "receive %s: unreadable frame message dropped at byte %llu",
                             core_name_log_text(stream->streamName, name), static_cast<unsigned long long>(offset));
            return CORE_ERR;
        }
        if (first) {
            // The later entries of a message carry the same channel.
            memcpy(batch.channel.key, entry.channelKey, CORE_NAME_KEY_SIZE);
            core_name_make(&batch.channel);
            first = false;
        }
        EngineReceivedFrame *frame = frame_make(entry);
        if (frame == nullptr) return CORE_ERR;
        if (core_tree_insert(stream->reorder, &frame->link) == nullptr) {
            frame_free(frame);  // that frame is waiting already
            continue;
        }
        // Delivering per entry instead of once at the end lets the skip threshold act while a long
        // message is still being read, so the tree does not first fill with all of its frames.
        const CoreResult delivered = engine_receive_deliver(service, stream, &batch);
        if (delivered < 0) return delivered;
        counted += entry.size;
    }
    // Covers what the loop leaves open. After a duplicate no delivery was tried, and a run that
    // stopped at a gap can go on here if enough frames still wait behind it.
    const CoreResult result = engine_receive_deliver(service, stream, &batch);
    // Counts payload bytes of the frames that entered the tree, including those still waiting
    // there. Duplicates of a waiting frame add nothing, and a message that ended in an error is
    // not counted.
    if (result >= 0) stream->bytesReceived.fetch_add(counted);
    return result;
}

// The receiver's callback. It looks up session and stream by name on each call and holds
// references while it works, so a removed stream is simply not found. It returns -1 only for an
// unknown session; a missing stream or a failed assembly still gives 0.
int engine_receive_on_data(const CoreName *session_name, const CoreName *stream_name, const void *data,
                           uint64_t length, void *user)
{
    auto *service = static_cast<EngineReceiveService *>(user);
    if (service == nullptr || session_name == nullptr || stream_name == nullptr) return 0;
    const CoreStoreRef<EngineReceiveSession> session = find_session(service, *session_name);
    if (!session) return -1;
    if (const CoreStoreRef<EngineReceiveStream> stream(session->streams, stream_name->key); stream)
        engine_receive_assemble(service, session.get(), stream.get(), data, length);
    return 0;
}

// Posts the bits received since the last run, then triggers itself again for the next period.
int engine_receive_stats_task(const CoreName *executor, uint64_t task, const CoreName *, const CoreName *,
                              void **user)
{
    auto *stream = static_cast<EngineReceiveStream *>(user[0]);
    EngineReceiveStatsEvent event = {};
    event.channel = stream->binderChannel;
    event.session = stream->sessionName;
    event.stream = stream->streamName;
    // Reads and zeroes the counter in one step, so bytes added meanwhile fall into the next period
    // instead of getting lost. 125000 bytes are reported as 1000000 bits.
    event.bits = stream->bytesReceived.exchange(0) * 8;
    engine_peer_post(ENGINE_EVT_RECEIVE_STATS, event);
    core_executor_trigger(executor, task, ENGINE_RECEIVE_STATS_PERIOD_MS);
    return CORE_OK;
}

// ---- store items ----

int engine_receive_session_init(CoreStore *, CoreStoreItem *item, void *arg, void **user)
{
    auto *service = static_cast<EngineReceiveService *>(*user);
    auto *session = reinterpret_cast<EngineReceiveSession *>(item);
    if (arg != nullptr) session->peerNodeId = *static_cast<const CoreName *>(arg);
    // A new session starts unarmed, so media requests are refused until an open command names its
    // peer.
    session->flags = 0;
    session->streams = engine_peer_store_create(sizeof(EngineReceiveStream), engine_receive_stream_init,
                                                engine_receive_stream_fini, service, true);
    return session->streams != nullptr ? 0 : -1;
}

void engine_receive_session_fini(CoreStore *, CoreStoreItem *item, void **)
{
    auto *session = reinterpret_cast<EngineReceiveSession *>(item);
    if (session->streams != nullptr) core_store_destroy(&session->streams);
}

// Fills the entry from its arguments, then makes the tree, the receiver and the statistics task in
// that order. On failure it undoes its own steps and leaves `live` unset.
int engine_receive_stream_init(CoreStore *, CoreStoreItem *item, void *arg, void **)
{
    auto *stream = reinterpret_cast<EngineReceiveStream *>(item);
    const auto *args = static_cast<const EngineReceiveStreamArgs *>(arg);
    if (args == nullptr || args->service == nullptr) return -1;
    EngineReceiveService *service = args->service;
    stream->service = service;
    stream->binderChannel = args->binderChannel;
    stream->peerNodeId = args->peerNodeId;
    stream->sessionName = args->sessionName;
    stream->streamWord = args->streamWord;
    stream->mediaFlags = args->mediaFlags;
    stream->streamName = args->streamName;
    stream->openValue = args->openValue;
    // Stands for "nothing sent yet" in `engine_receive_deliver`, not for an expected frame 0.
    stream->nextSequence = 0;
    stream->bytesReceived.store(0);

    const CoreTreeConfig tree = {{}, engine_sequence_compare};
    stream->reorder = core_tree_create(&tree);
    if (stream->reorder == nullptr) return -1;

    EngineReceiverConfig rc = {};
    rc.onRecord = engine_receive_on_data;
    // The receiver is given the service and the two names, not the entry itself. Data that arrives
    // late therefore goes through the store lookup instead of a stale pointer.
    rc.user = service;
    rc.executor = service->executorName;
    rc.pool = service->poolName;
    rc.recordLimit = ENGINE_FRAME_MESSAGE_MAX;
    rc.session = args->sessionName;
    rc.stream = args->streamName;
    stream->receiver = engine_receiver_create(&rc);

    if (stream->receiver != 0) {
        // The task keeps a bare pointer to this entry, so the entry must not go away before
        // `engine_receive_stream_fini` has cancelled the task.
        CoreTaskCallback callback = {engine_receive_stats_task, {stream, nullptr}};
        stream->statsTask = core_executor_schedule(&service->executorName, &stream->streamName, &stream->sessionName,
                                                   ENGINE_RECEIVE_STATS_PERIOD_MS, &callback);
    }
    if (stream->receiver == 0 || stream->statsTask == 0) {
        // Not waited for: this runs on a network thread, inside the walk
        // that the receiver's unregistration waits for.
        if (stream->receiver != 0) core_handle_release(engine_peer_streams_table(), stream->receiver);
        stream->receiver = 0;
        core_tree_destroy(&stream->reorder);
        return -1;
    }
    // Set last, once everything exists. The fini does nothing without it, so parts that a failed
    // init has already released are not released twice.
    stream->live = 1;
    return 0;
}

// Undoes the init in an order that matters: the network stream is closed first, then the task that
// points at this entry is cancelled, then the receiver that feeds the tree is released. The tree
// follows, and the closed event is posted when all is done.
void engine_receive_stream_fini(CoreStore *, CoreStoreItem *item, void **)
{
    auto *stream = reinterpret_cast<EngineReceiveStream *>(item);
    if (!stream->live) return;
    stream->live = 0;
    flowmesh_stream_close(&stream->sessionName, &stream->streamName);
    core_executor_cancel_named(&stream->service->executorName, stream->statsTask, 1);
    stream->statsTask = 0;
    CoreHandleTable *table = engine_peer_streams_table();
    core_handle_release(table, stream->receiver);
    // A receiver that outlives the wait reaches this stream only through
    // its store, which no longer finds it, so the reorder tree still goes;
    // the service it calls directly must stay.
    if (!core_handle_wait_freed(table, stream->receiver)) stream->service->receiversLeft.fetch_add(1);
    stream->receiver = 0;
    engine_receive_reorder_clear(stream);
    core_tree_destroy(&stream->reorder);
    post_stream_event(ENGINE_EVT_RECEIVE_STREAM_CLOSED, stream);
}

// ---- network callbacks ----

int engine_receive_on_session(void *record, FlowmeshStreamAnswer *)
{
    auto *e = static_cast<FlowmeshSessionEvent *>(record);
    static CoreLogLimit limit;
    if (EngineReceiveService *service = engine_peer_service_of<EngineReceiveService>(e->user))
        engine_peer_sessions_follow(service->sessions, e, "receive", &limit);
    return 0;
}

int engine_receive_on_stream_state(void *record, FlowmeshStreamAnswer *)
{
    auto *e = static_cast<FlowmeshStreamStateEvent *>(record);
    auto *service = engine_peer_service_of<EngineReceiveService>(e->user);
    if (service == nullptr) return 0;
    const bool media = (e->kind.class_word & 0x3u) != 0;
    // An open event counts only with an audio or video bit. A close event passes whatever its
    // class word says, since `stream_closed` finds its entry by name and ignores unknown ones.
    if (!(e->state == FLOWMESH_STREAM_OPENED && media) && e->state != FLOWMESH_STREAM_CLOSED) return 0;
    const CoreStoreRef<EngineReceiveSession> session = find_session(service, e->session);
    if (!session) return 0;
    if (e->state == FLOWMESH_STREAM_OPENED)
        stream_opened(service, session.get(), e);
    else
        stream_closed(session.get(), e);
    return 0;
}

// Answers a peer's wish to open a stream: 1 accepts with the filled-in answer, -1 refuses, and 0
// leaves a request without media bits alone. An unknown session is refused before the media bits
// are looked at.
int engine_receive_on_stream_request(void *record, FlowmeshStreamAnswer *answer)
{
    auto *request = static_cast<FlowmeshStreamRequest *>(record);
    auto *service = engine_peer_service_of<EngineReceiveService>(request->user);
    if (service == nullptr || answer == nullptr) return 0;
    CoreName bind_sequence;
    bool armed;
    uint32_t open;
    {
        // The inner block ends the session reference early, so it is not held across the call to
        // the control service below. Only the copied values are used after it.
        const CoreStoreRef<EngineReceiveSession> session = find_session(service, request->session);
        if (!session) return -1;
        core_store_lock(service->sessions);
        bind_sequence = session->bindSequenceId;
        armed = (session->flags & ENGINE_RECEIVE_ARMED) != 0;
        core_store_unlock(service->sessions);
        open = live_count(session->streams);
    }

    const uint32_t media = request->kind.class_word;
    if ((media & 0x3u) == 0) return 0;
    if (!request_admitted(service, request->session, request->kind.stream_name, armed, bind_sequence, open)) return -1;
    if (media & 0x1u) {
        answer->receive_buffer = kAudioChunk;
        if (service->audioSinkParam == 3) answer->flags = kRateReliable;
        // The bind sequence comes back as the owner in the open event, where `stream_opened`
        // compares it with the session's. Without it the accepted stream would be closed again.
        answer->owner_name = bind_sequence;
        memcpy(answer->frame_rate, kMinFrameRate, sizeof(kMinFrameRate));
        memcpy(answer->second_frame_rate, kAudioFrameRate, sizeof(kAudioFrameRate));
    }
    // After the audio values, so that a stream with both bits gets these.
    if (media & 0x2u) {
        // Replaces the audio value for a stream with both bits, which is thus answered with
        // 4194304 rather than 65536.
        answer->receive_buffer = kVideoChunk;
        if (service->videoSinkParam == 3)
            answer->flags = kRateReliable;
        else if (service->videoSinkParam == 2)
            answer->flags = kRateAdaptive;
        answer->owner_name = bind_sequence;
        memcpy(answer->frame_rate, kMinFrameRate, sizeof(kMinFrameRate));
        CoreVideoMode mode = {};
        uint64_t mode_length = sizeof(mode);
        // Asks the control service for the current video mode, so that the peer learns the rate
        // this side shows. Any result but CORE_OK falls back to 60/1.
        if (core_notify(&service->controlService, ENGINE_CTL_GET_VIDEO_MODE, nullptr, 0, &mode, &mode_length) ==
            CORE_OK) {
            answer->second_frame_rate[0] = mode.rate_num;
            answer->second_frame_rate[1] = mode.rate_den;
        } else {
            memcpy(answer->second_frame_rate, kDefaultVideoRate, sizeof(kDefaultVideoRate));
        }
    }
    return 1;
}

// ---- commands ----

CoreResult engine_receive_on_command(const CoreQueueEntry *message, void **user)
{
    auto *service = static_cast<EngineReceiveService *>(user[0]);
    if (service == nullptr || message == nullptr) return CORE_OK;
    // The topic carries other commands as well; these pass without a log line.
    if (message->type != ENGINE_CMD_RECEIVE_OPEN && message->type != ENGINE_CMD_RECEIVE_CLOSE) return CORE_OK;
    if (message->data == nullptr || message->length < sizeof(EngineReceiveRecord)) {
        core_log(CORE_LOG_WARN, "engine", "receive: command 0x%X with %llu bytes ignored", message->type,
                 static_cast<unsigned long long>(message->length));
        return CORE_OK;
    }
    EngineReceiveRecord record;
    // Works on a copy of its own, which also spares the message data any alignment demand. Bytes
    // beyond the record's size are ignored.
    memcpy(&record, message->data, sizeof(record));
    core_store_for_each<EngineReceiveSession>(service->sessions, [&](EngineReceiveSession *session) {
        if (!core_name_same_key(session->peerNodeId, record.peerNode)) return;
        if (message->type == ENGINE_CMD_RECEIVE_OPEN) {
            core_store_lock(service->sessions);
            // Channel, bind sequence and flag change under one hold of the lock, matching the
            // readers, so no request sees the flag of one binding with the sequence of another. A
            // later open command overwrites the earlier binding.
            session->binderChannel = record.channel;
            session->bindSequenceId = record.bindSequence;
            session->flags |= ENGINE_RECEIVE_ARMED;
            core_store_unlock(service->sessions);
            return;
        }
        core_store_lock(service->sessions);
        // A close command counts only for the channel the session is bound to now. One that
        // arrives late for an earlier binding must not take down the streams of its successor.
        const bool ours = core_name_same_key(session->binderChannel, record.channel);
        core_store_unlock(service->sessions);
        if (!ours) return;
        // Runs without the session store's lock, because ending a stream can wait for its
        // receiver, whose data callback looks up its session in that same store.
        remove_streams(session->streams);
        core_store_lock(service->sessions);
        // With the channel cleared, a repeated close command no longer matches this session. The
        // bind sequence stays, but request and open handling both test the armed flag before they
        // accept anything.
        memset(&session->binderChannel, 0, sizeof(session->binderChannel));
        session->flags &= ~ENGINE_RECEIVE_ARMED;
        core_store_unlock(service->sessions);
    });
    return CORE_OK;
}

// ---- the service ----

EngineReceiveService *engine_receive_service_create(uint32_t audioSinkParam, uint32_t videoSinkParam)
{
    // Each step runs only if those before it succeeded. The flags and handles set on the way tell
    // `engine_receive_service_destroy` how much there is to undo.
    auto *service = engine_peer_service_new<EngineReceiveService>();
    if (service == nullptr) return nullptr;
    service->audioSinkParam = audioSinkParam;
    service->videoSinkParam = videoSinkParam;
    service->controlService = core_name_of(ENGINE_CONTROL_SERVICE);
    service->commandTopic = core_name_of(ENGINE_COMMAND_TOPIC);
    service->executorName = core_name_of(ENGINE_RECEIVE_EXECUTOR);
    service->poolName = core_name_of(ENGINE_RECEIVE_POOL);

    bool ok = engine_peer_executor_start(&service->executorName, &service->executorMade);
    if (ok) {
        const CorePoolConfig pc = {0, 32, 0};
        service->pool = core_pool_create(&pc);
        ok = service->pool != nullptr && core_pool_register(&service->poolName, service->pool) == CORE_OK;
        // Stays false when the pool was made but its name could not be registered; the destroy
        // then frees the pool without unregistering it.
        service->poolRegistered = ok;
    }
    if (ok) {
        // The session store must exist before the network callbacks are registered, since they may
        // run at once and look up sessions in it.
        service->sessions = engine_peer_store_create(sizeof(EngineReceiveSession), engine_receive_session_init,
                                                     engine_receive_session_fini, service, false);
        ok = service->sessions != nullptr;
    }
    if (ok)
        ok = engine_peer_callbacks_register(&service->callbacks, service, engine_receive_on_stream_request,
                                            engine_receive_on_stream_state, engine_receive_on_session);
    if (ok) {
        const CoreTopicSubscription subscription = {engine_receive_on_command, {service, nullptr}};
        service->commandSubscription = core_topic_subscribe(&service->commandTopic, &subscription);
        ok = service->commandSubscription != 0;
    }
    // The destroy also clears the local pointer, so a failed creation returns NULL.
    if (!ok) engine_receive_service_destroy(&service);
    return service;
}

void engine_receive_service_destroy(EngineReceiveService **pointer)
{
    if (pointer == nullptr || *pointer == nullptr) return;
    EngineReceiveService *service = *pointer;
    *pointer = nullptr;
    // Commands and network callbacks are cut off first, so that nothing adds sessions or streams
    // while the store is destroyed. The executor and the pool come after the store, because ending
    // a stream still cancels its task on that executor.
    if (service->commandSubscription != 0) core_topic_unsubscribe(&service->commandTopic, service->commandSubscription);
    engine_peer_callbacks_unregister(&service->callbacks);
    if (service->sessions != nullptr) core_store_destroy(&service->sessions);
    // A pool somebody still holds is left allocated rather than freed
    // under them.
    if (service->poolRegistered && core_pool_unregister(&service->poolName) != CORE_OK) service->pool = nullptr;
    if (service->pool != nullptr) core_pool_destroy(&service->pool);
    // Destroyed only if this service made it; an executor that was already there belongs to
    // someone else.
    if (service->executorMade) core_executor_destroy(&service->executorName);
    // A receiver that was not seen freed still has the service as its callback argument. The
    // service's memory is then left in place rather than freed under it.
    if (service->receiversLeft.load() != 0) {
        engine_peer_service_leave("receive", service);
        return;
    }
    engine_peer_service_free(service);
}
