// Shared pieces of the negotiation, connection and binding-protocol suites:
// codec lists with software Opus, H.264 and VP8 both ways, the engine's
// capability, engine sessions put together from the public create
// functions of their parts (provider with test sources, display with test
// devices in its sink registries, binder table), and logs of what the
// engine posts and publishes.
#pragma once

#include <gtest/gtest.h>

#include <algorithm>
#include <cstring>
#include <mutex>
#include <string>
#include <vector>

#include "core/clock.h"
#include "core/codec_desc.h"
#include "core/notify.h"
#include "core/pool.h"
#include "core/queue.h"
#include "core/sync.h"
#include "core/topic.h"
#include "core/values.h"
#include "engine/binder.h"
#include "engine/capability.h"
#include "engine/codes.h"
#include "engine/connection.h"
#include "engine/display.h"
#include "engine/node.h"
#include "engine/offer_tables.h"
#include "engine/profile_request.h"
#include "engine/provider.h"
#include "engine/records.h"
#include "engine/session.h"
#include "ravelkit/devices.h"
#include "ravelkit/elements.h"
#include "codec_fixtures.h"
#include "wait.h"

namespace binding_support {

// The text goes through "%s" as an argument, so a percent sign in a test name is taken literally
// and not read as a format.
inline CoreName named(const char *text)
{
    CoreName name;
    core_name_format(&name, "%s", text);
    return name;
}

// The scan stops at 32 bytes, so a key that fills them all without a terminator still gives a
// bounded string.
inline std::string text_of(const CoreName &name)
{
    return std::string(reinterpret_cast<const char *>(name.key), strnlen(reinterpret_cast<const char *>(name.key), 32));
}

// This compares the whole key and not just the text up to its terminator, so two names are equal
// only if the bytes after the text match as well.
inline bool same(const CoreName &a, const CoreName &b) { return memcmp(a.key, b.key, CORE_NAME_KEY_SIZE) == 0; }

// An empty argument skips its field, which then keeps the zero bytes of the memset. bindSequence
// has a default that isn't empty, so descriptors built without one share the same sequence; a test
// that must tell two bindings apart has to pass its own.
inline EngineMediaDesc desc_of(const char *channel, const char *peer = "", const char *session = "",
                               const char *bindSequence = "bnd.seq.0000000000000001")
{
    EngineMediaDesc desc;
    memset(&desc, 0, sizeof desc);
    if (*channel) desc.channel = named(channel);
    if (*peer) desc.peerNode = named(peer);
    if (*session) desc.session = named(session);
    if (*bindSequence) desc.bindSequence = named(bindSequence);
    return desc;
}

// The memset leaves every field not set here at zero, padding included. A source name longer than
// sourceName is cut by snprintf and stays terminated.
inline EngineBindRecord bind_record(uint32_t kind, const EngineMediaDesc &desc, const char *source = "")
{
    EngineBindRecord record;
    memset(&record, 0, sizeof record);
    record.kind = kind;
    record.desc = desc;
    snprintf(record.sourceName, sizeof record.sourceName, "%s", source);
    return record;
}

// ---- codec lists ------------------------------------------------------------

using codec_fixtures::audio_codec;
using codec_fixtures::video_codec;

// Software VP8 first, then H.264, in both lists; Opus for audio.
inline void fill_codec_lists()
{
    // Both lists are emptied first, so the result doesn't depend on what an earlier test left. The
    // count is read again on each pass and the last entry goes: with three entries the indices
    // removed are 2, 1 and 0, and a count of 0 ends the loop.
    for (uint32_t list : {ENGINE_CODEC_LIST_ENCODERS, ENGINE_CODEC_LIST_DECODERS}) {
        while (uint32_t n = core_codec_entry_count_audio(list)) core_codec_remove_audio(n - 1, list);
        while (uint32_t n = core_codec_entry_count_video(list)) core_codec_remove_video(n - 1, list);
        const CoreAudioCodecDesc opus = audio_codec(list, "opus");
        const CoreVideoCodecDesc vp8 = video_codec(list, "VP8X");
        const CoreVideoCodecDesc h264 = video_codec(list, "H264");
        // A failed ASSERT leaves only this helper, not the calling test, which goes on with partly
        // filled lists unless it checks for a fatal failure itself.
        ASSERT_EQ(core_codec_add_audio(&opus, 1), 0);
        ASSERT_EQ(core_codec_add_video(&vp8, 1), 0);
        ASSERT_EQ(core_codec_add_video(&h264, 1), 0);
    }
}

inline void make_capability()
{
    const EngineConfig config = codec_fixtures::capability_config();
    ASSERT_EQ(engine_capability_create(&config), CORE_OK);
}

// The block goes back to the pool of the running node; with no node running, or a null block,
// nothing happens. The pointer is taken by value, so the caller's own copy is not cleared and must
// not be used afterwards.
inline void give_back(void *block)
{
    if (block != nullptr && engine_node_running() != nullptr) core_pool_free(engine_node_running()->pool, &block);
}

// ---- sessions ---------------------------------------------------------------

struct SessionSetup {
    uint32_t sendRoles = ENGINE_ROLE_ANSWERER;
    uint32_t receiveRoles = ENGINE_ROLE_REQUESTER;
    uint32_t autoAccept = 0;
    // Setting one of these four flags to false gives that slot device class 0 in the session
    // parameters; make_session still adds the test device to the matching registry if that
    // registry exists.
    bool audioSource = true;
    bool videoSource = true;
    bool audioSink = true;
    bool videoSink = true;
    const char *label = "node";  // names its test devices
};

// An engine session made by hand from its parts, as the session's create
// makes it, without the framework start, the enumerator and the handlers:
// the tests call the engine's functions themselves.
inline EngineSession *make_session(const SessionSetup &setup)
{
    // The braces value-initialise the session, so parts not created below, and those whose
    // creation fails, can be tested against null.
    auto *session = new EngineSession{};
    session->eventTopic = named(ENGINE_EVENT_TOPIC);
    session->commandTopic = named(ENGINE_COMMAND_TOPIC);
    session->nodeService = named(ENGINE_NODE_SERVICE);
    session->controlService = named(ENGINE_CONTROL_SERVICE);
    session->executor = named(CORE_DEFAULT_EXECUTOR);
    // The session owns this lock; destroy_session deletes it.
    session->lock = new CoreLock;
    EngineSessionParams &p = session->params;
    p.autoAccept = setup.autoAccept;
    p.sendRoles = setup.sendRoles;
    p.receiveRoles = setup.receiveRoles;
    // Zero would be a usable index, so -1 is written into each slot to mark that no codec entry
    // has been chosen.
    for (EngineDeviceSlot *slot : {&p.audioSource, &p.videoSource, &p.audioSink, &p.videoSink}) slot->codecIndex = -1;
    p.audioSource.deviceClass = setup.audioSource ? uint32_t(RAVK_CLASS_TEST) : 0u;
    p.videoSource.deviceClass = setup.videoSource ? uint32_t(RAVK_CLASS_TEST) : 0u;
    p.audioSink.deviceClass = setup.audioSink ? uint32_t(RAVK_CLASS_TEST) : 0u;
    p.videoSink.deviceClass = setup.videoSink ? uint32_t(RAVK_CLASS_TEST) : 0u;
    p.audioSink.slotParam = p.videoSink.slotParam = 2;
    p.captureSourceParams[0] = p.captureSourceParams[1] = 1;
    // The label keeps the devices of two sessions in one test apart: "node" gives "node.audio" and
    // "node.video".
    const std::string label = setup.label;
    const CoreName audioId = named((label + ".audio").c_str());
    const CoreName videoId = named((label + ".video").c_str());
    // Source and sink of one medium share an id, which lets the two lambdas below register and
    // select the same name in either registry.
    p.audioSource.deviceId = p.audioSink.deviceId = audioId;
    p.videoSource.deviceId = p.videoSink.deviceId = videoId;

    // The provider and display configurations are both derived from p, so all parameters have to
    // be filled in before this point.
    const EngineProviderConfig pc = codec_fixtures::provider_config(p);
    session->provider = engine_media_provider_create(&pc);
    // ASSERT can't be used in a function that returns a value, so a failed create is recorded here
    // and the later steps check for null again.
    EXPECT_NE(session->provider, nullptr);

    const EngineDisplayConfig dc = codec_fixtures::display_config(p);
    session->display = engine_display_create(&dc);
    EXPECT_NE(session->display, nullptr);

    // Test devices stand in for the capture sources and the playback sinks.
    const RavkAudioFormat format = {48000, 2, 16, RAVK_AUDIO_BYTE_ORDER_LE, 'S', {0, 0, 0}};
    const CoreVideoMode mode = {1280, 720, 30, 1};
    // A registry may be absent, in which case there is nothing to add. The device must be added
    // before it is selected, because selection looks it up by its id.
    auto add_audio = [&](RavkDeviceList *list) {
        if (list == nullptr) return;
        EXPECT_EQ(ravk_device_list_add_audio_test(list, RAVK_AUDIO_BACKEND_GSTREAMER, &audioId, &format, 0, 440.0), 0);
        EXPECT_EQ(ravk_device_list_select(list, &audioId), 0);
    };
    auto add_video = [&](RavkDeviceList *list) {
        if (list == nullptr) return;
        EXPECT_EQ(ravk_device_list_add_video_test(list, RAVK_BACKEND_GSTREAMER, &videoId, &mode, core_fourcc("I420"), 0),
                  0);
        EXPECT_EQ(ravk_device_list_select(list, &videoId), 0);
    };
    if (session->provider != nullptr) {
        add_audio(session->provider->audioSources);
        add_video(session->provider->videoSources);
    }
    if (session->display != nullptr) {
        add_audio(session->display->audioSinks);
        add_video(session->display->videoSinks);
    }

    session->binderTable = engine_binder_table_create(p.sendRoles, p.receiveRoles, 0);
    EXPECT_NE(session->binderTable, nullptr);
    // The channel counts come from the current capability, so make_capability belongs before
    // make_session. Without a capability this step is skipped with no test failure.
    EngineCapability *capability = engine_capability_current();
    if (session->binderTable != nullptr && capability != nullptr) {
        EXPECT_EQ(engine_binder_set_channel_counts(session->binderTable, capability->p2pChannelCount,
                                                   capability->p2mChannelCount),
                  CORE_OK);
    }
    // The caller owns the session and hands it back through destroy_session.
    return session;
}

// The pointer is taken by reference and set to null, so a second call on the same variable does
// nothing.
inline void destroy_session(EngineSession *&session)
{
    if (session == nullptr) return;
    // The delayed task is cancelled while the session and its parts still exist, so none is left
    // pending for a session about to be deleted. The lock and the session itself go last.
    engine_cancel_delayed_task(session);
    engine_media_provider_destroy(&session->provider);
    engine_display_destroy(&session->display);
    engine_binder_table_destroy(&session->binderTable);
    delete session->lock;
    delete session;
    session = nullptr;
}

// The state of a channel of the session's binder table; -1 when missing.
inline int channel_state(EngineSession *session, const char *channel)
{
    const CoreName key = named(channel);
    EngineBinderTable *table = session->binderTable;
    // The reference is declared before the lock is taken, so it is released only after the unlock,
    // at the end of the function.
    const CoreStoreRef<EngineBinderChannel> found(table->channels, key.key);
    if (!found) return -1;
    // The state is read under the table's lock, since the engine may change it from another
    // thread.
    core_lock(&table->lock);
    const int state = static_cast<int>(found->state);
    core_unlock(&table->lock);
    return state;
}

// ---- logs -------------------------------------------------------------------

// What one topic delivered, each message with its runtime sequence number,
// which orders messages across topics.
class TopicLog {
public:
    struct Message {
        uint32_t code;
        uint64_t sequence;
        std::vector<uint8_t> data;

        // The record is zeroed and then filled with as many bytes as both sides have: a payload of
        // 12 bytes read as a 20-byte record leaves the last 8 at zero, and a longer payload is
        // cut. Record must be a plain type that may be copied bytewise.
        template <typename Record>
        Record as() const
        {
            Record record;
            memset(&record, 0, sizeof record);
            memcpy(&record, data.data(), std::min(data.size(), sizeof record));
            return record;
        }
    };

    explicit TopicLog(const char *topic) : topic_(named(topic))
    {
        // The topic keeps a raw pointer to this log, so the log must stay at its address until the
        // destructor unsubscribes. The mutex and the vector are already constructed here, so a
        // message may arrive as soon as the subscription exists.
        CoreTopicSubscription subscription{&TopicLog::on_message, {this, nullptr}};
        key_ = core_topic_subscribe(&topic_, &subscription);
        EXPECT_NE(key_, 0u);
    }
    ~TopicLog() { core_topic_unsubscribe(&topic_, key_); }

    // The result is a copy made under the lock, so a test can walk through it while further
    // messages are being delivered.
    std::vector<Message> of(uint32_t code)
    {
        std::lock_guard<std::mutex> guard(lock_);
        std::vector<Message> out;
        for (const Message &m : messages_)
            if (m.code == code) out.push_back(m);
        return out;
    }
    // The lock is taken inside of() and is not recursive, so this must not be called with lock_
    // held.
    size_t count(uint32_t code) { return of(code).size(); }
    std::vector<uint32_t> codes()
    {
        std::lock_guard<std::mutex> guard(lock_);
        std::vector<uint32_t> out;
        for (const Message &m : messages_) out.push_back(m.code);
        return out;
    }
    // Everything posted before this call has been delivered once it returns.
    void settle()
    {
        // The marker travels through the same topic and is logged like any other message, so
        // codes() lists 0x7FF7 after a settle.
        CoreMessage marker{};
        marker.type = 0x7FF7;
        // The post returns the message's number, with 0 for failure, and the wait below is for
        // exactly that number.
        const uint64_t number = core_topic_post(&topic_, &marker);
        ASSERT_NE(number, 0u);
        ASSERT_EQ(core_topic_wait(&topic_, number), CORE_OK);
    }
    // Messages still on their way are logged after the clear; call settle first to start from an
    // empty log.
    void clear()
    {
        std::lock_guard<std::mutex> guard(lock_);
        messages_.clear();
    }

private:
    static CoreResult on_message(const CoreQueueEntry *message, void **user)
    {
        auto *self = static_cast<TopicLog *>(user[0]);
        Message m{message->type, 0, {}};
        // "ops.seq." and sixteen hexadecimal digits.
        char digits[17] = {};
        // The copy skips the 8 characters of the prefix, and the zeroed 17th byte ends the string
        // for strtoull: "ops.seq.000000000000001f" gives sequence 31.
        memcpy(digits, message->name.key + 8, 16);
        m.sequence = strtoull(digits, nullptr, 16);
        // The payload is copied because the log is read long after this callback has returned. A
        // message without payload keeps an empty vector, which as() turns into a zeroed record.
        if (message->data != nullptr && message->length > 0) {
            const auto *bytes = static_cast<const uint8_t *>(message->data);
            m.data.assign(bytes, bytes + message->length);
        }
        // The lock is taken only once the message is complete, so readers wait just for the
        // append.
        std::lock_guard<std::mutex> guard(self->lock_);
        self->messages_.push_back(std::move(m));
        return CORE_OK;
    }

    CoreName topic_;
    uint64_t key_ = 0;
    // Guards messages_, which the delivery callback writes and the test reads.
    std::mutex lock_;
    std::vector<Message> messages_;
};

// What reached the node service in the roles of the binding and the send
// services: the published tables and the send profiles.
class NodeServiceLog {
public:
    struct Published {
        uint32_t code;
        EngineMediaDesc desc;
        std::vector<EngineStreamRecord> records;
    };
    struct Profile {
        EngineProfileRequest request;
        EngineMediaDesc desc;
    };

    NodeServiceLog()
    {
        const CoreName service = named(ENGINE_NODE_SERVICE);
        // As in TopicLog, the subscription holds a raw pointer to this object, which must not move
        // while subscribed.
        const CoreNotifySubscription subscription = {&NodeServiceLog::handle, {this, nullptr}};
        token_ = core_notify_subscribe(&service, &subscription);
        EXPECT_NE(token_, 0u);
    }
    ~NodeServiceLog()
    {
        const CoreName service = named(ENGINE_NODE_SERVICE);
        core_notify_unsubscribe(&service, token_);
    }

    // Only ENGINE_SVC_SET_OFFER and ENGINE_SVC_SET_ANSWER are stored here, so another code gives
    // an empty result.
    std::vector<Published> published(uint32_t code)
    {
        std::lock_guard<std::mutex> guard(lock_);
        std::vector<Published> out;
        for (const Published &p : published_)
            if (p.code == code) out.push_back(p);
        return out;
    }
    std::vector<Profile> profiles()
    {
        std::lock_guard<std::mutex> guard(lock_);
        return profiles_;
    }
    void clear()
    {
        std::lock_guard<std::mutex> guard(lock_);
        published_.clear();
        profiles_.clear();
    }

private:
    // Runs as a handler of the node service and records calls instead of acting on them. The out
    // buffer carries input here: the caller's media descriptor is read from it and is not written
    // back.
    static CoreResult handle(uint32_t code, const void *in, uint64_t in_len, void *out, uint64_t *out_len,
                             void **user)
    {
        auto *self = static_cast<NodeServiceLog *>(user[0]);
        if (code == ENGINE_SVC_SET_OFFER || code == ENGINE_SVC_SET_ANSWER) {
            Published p{code, {}, {}};
            EXPECT_NE(out, nullptr);
            EXPECT_EQ(*out_len, sizeof(EngineMediaDesc));
            memcpy(&p.desc, out, sizeof(p.desc));
            // The input is a count followed by that many records, so the expected length follows
            // from the count. The records are copied out, as the table belongs to the caller.
            const auto *table = static_cast<const EngineStreamTable *>(in);
            EXPECT_EQ(in_len, engine_stream_table_size(table->count));
            p.records.assign(table->records, table->records + table->count);
            std::lock_guard<std::mutex> guard(self->lock_);
            self->published_.push_back(std::move(p));
            return CORE_OK;
        }
        if (code == ENGINE_SVC_SEND_PROFILE) {
            Profile p;
            EXPECT_EQ(in_len, sizeof(EngineProfileRequest));
            memcpy(&p.request, in, sizeof(p.request));
            memcpy(&p.desc, out, sizeof(p.desc));
            std::lock_guard<std::mutex> guard(self->lock_);
            self->profiles_.push_back(p);
            return CORE_OK;
        }
        // Other codes are neither logged nor claimed by this handler.
        return CORE_NOT_MINE;
    }

    uint64_t token_ = 0;
    // Guards both vectors, so clear() empties them in one step as seen by the handler.
    std::mutex lock_;
    std::vector<Published> published_;
    std::vector<Profile> profiles_;
};

}  // namespace binding_support
