// Shared pieces of the media provider suites: a running engine node with
// the messages its two topics deliver, a capability with published offer
// and answer tables, and builders of provider configurations and stream
// records.
#pragma once

#include <gtest/gtest.h>

#include <cstring>
#include <mutex>
#include <string>
#include <vector>

#include "core/clock.h"
#include "core/pool.h"
#include "core/queue.h"
#include "core/topic.h"
#include "engine/capability.h"
#include "engine/codes.h"
#include "engine/node.h"
#include "engine/provider.h"
#include "engine/records.h"
#include "wait.h"

namespace provider_support {

// A code no part of the engine uses: posted last, it tells when everything
// posted before it was delivered.
constexpr uint32_t kMarker = 0x7FFF;

// The text goes through "%s" instead of serving as the format itself, so a percent sign in it is
// copied and not read as a conversion.
inline CoreName name_of(const char *text)
{
    CoreName name;
    core_name_format(&name, "%s", text);
    return name;
}

// Reads at most 32 bytes and stops at the first zero, so a key filled to its end without a
// terminator is still read within bounds.
inline std::string text_of(const CoreName &name)
{
    return std::string(reinterpret_cast<const char *>(name.key), strnlen(reinterpret_cast<const char *>(name.key), 32));
}

// Compares the full key, including the bytes behind the terminator. Two names that give equal
// text_of strings still differ here if those trailing bytes differ.
inline bool same(const CoreName &a, const CoreName &b) { return memcmp(a.key, b.key, CORE_NAME_KEY_SIZE) == 0; }

// What one topic delivered.
class TopicLog {
public:
    // Holds its own copy of the payload, so a test can read it long after the handler that
    // received it has returned.
    struct Message {
        uint32_t code;
        std::vector<uint8_t> data;
    };

    // Registers this object's address as the handler's first user pointer, so the log has to stay
    // alive until unsubscribe. A failed ASSERT leaves only this method; the calling SetUp goes on.
    void subscribe(const char *topic)
    {
        topic_ = name_of(topic);
        CoreTopicSubscription subscription{&TopicLog::on_message, {this, nullptr}};
        key_ = core_topic_subscribe(&topic_, &subscription);
        ASSERT_NE(key_, 0u);
    }
    // A key of 0 means that no subscription is held, which makes a second call, or one after a
    // failed subscribe, do nothing.
    void unsubscribe()
    {
        if (key_ != 0) core_topic_unsubscribe(&topic_, key_);
        key_ = 0;
    }

    // Waits until every message posted so far on the topic was delivered.
    void flush()
    {
        // Posts a marker and waits for that marker's number, which covers everything posted
        // earlier. The marker reaches on_message like any other message and stays in the log under
        // kMarker, so it never disturbs counts of engine codes. The lock must not be held here,
        // because on_message needs it to store the marker.
        CoreMessage marker{};
        marker.type = kMarker;
        const uint64_t number = core_topic_post(&topic_, &marker);
        ASSERT_NE(number, 0u);
        ASSERT_EQ(core_topic_wait(&topic_, number), CORE_OK);
    }

    // Copies the payloads of one code into records, in delivery order. A payload of the wrong size
    // fails the test but does not stop it: only the smaller of the two sizes is copied, and the
    // rest of the record stays zero. Record has to be a plain type that memcpy can fill.
    template <typename Record>
    std::vector<Record> of(uint32_t code)
    {
        std::lock_guard<std::mutex> guard(lock_);
        std::vector<Record> out;
        for (const Message &m : messages_) {
            if (m.code != code) continue;
            EXPECT_EQ(m.data.size(), sizeof(Record)) << "code 0x" << std::hex << code;
            Record record;
            memset(&record, 0, sizeof record);
            memcpy(&record, m.data.data(), std::min(m.data.size(), sizeof record));
            out.push_back(record);
        }
        return out;
    }
    // Counts by code alone and does not look at payload sizes, so it also suits messages whose
    // record type does not matter to the test.
    size_t count(uint32_t code)
    {
        std::lock_guard<std::mutex> guard(lock_);
        size_t n = 0;
        for (const Message &m : messages_) n += m.code == code ? 1 : 0;
        return n;
    }
    // Drops only what has been delivered. A message still on its way lands in the log afterwards,
    // so flush first if the log has to start empty.
    void clear()
    {
        std::lock_guard<std::mutex> guard(lock_);
        messages_.clear();
    }

private:
    // Takes the log from the first user pointer set in subscribe. The payload is copied before the
    // lock is taken, so the lock is held just for the append. A message without data is kept with
    // an empty vector.
    static CoreResult on_message(const CoreQueueEntry *message, void **user)
    {
        auto *self = static_cast<TopicLog *>(user[0]);
        Message m{message->type, {}};
        if (message->data != nullptr && message->length > 0) {
            const auto *bytes = static_cast<const uint8_t *>(message->data);
            m.data.assign(bytes, bytes + message->length);
        }
        std::lock_guard<std::mutex> guard(self->lock_);
        self->messages_.push_back(std::move(m));
        return CORE_OK;
    }

    CoreName topic_{};
    uint64_t key_ = 0;
    // Guards messages_ between the delivering thread and the test. The topic and the key are not
    // covered by it; they are changed by subscribe and unsubscribe alone.
    std::mutex lock_;
    std::vector<Message> messages_;
};

// The data of ENGINE_EVT_STREAMER_ERROR.
struct MessageText {
    uint32_t code;
    int32_t result;
    // Together with the two words before it this makes a record of 4 + 4 + 1024 = 1032 bytes.
    // TopicLog::of reports a payload of any other size.
    char text[1024];
};

// Clears the whole configuration first, so each field not set below is zero. Both device ids are
// filled in even when a class is 0; a zero class is how a test leaves that medium out, and
// sendRoles 0 gives a provider without slots.
inline EngineProviderConfig provider_config(uint32_t audioClass, uint32_t videoClass, uint32_t combined,
                                            uint32_t sendRoles = 1)
{
    EngineProviderConfig config;
    memset(&config, 0, sizeof config);
    config.sendRoles = sendRoles;
    config.audioSource.codecIndex = -1;
    config.audioSource.deviceClass = audioClass;
    config.audioSource.deviceId = name_of("engine.test.audio");
    config.videoSource.codecIndex = -1;
    config.videoSource.deviceClass = videoClass;
    config.videoSource.deviceId = name_of("engine.test.video");
    config.captureSourceParams[0] = 1;  // a capture never falls below 1/1 frames per second
    config.captureSourceParams[1] = 1;
    config.executor = name_of(CORE_DEFAULT_EXECUTOR);
    config.pool = name_of(CORE_DEFAULT_POOL);
    config.combinedProfile = combined;
    return config;
}

inline EngineStreamRecord plain_record(const char *channel, const char *slot, uint32_t mediaFlags, const char *stream)
{
    EngineStreamRecord record;
    memset(&record, 0, sizeof record);
    // Has to follow the memset, which would wipe what the initialisation sets up.
    engine_props_init(&record.props);
    record.channel = name_of(channel);
    record.slot = name_of(slot);
    record.roleWord = 0x100 | 2;
    record.mediaFlags = mediaFlags;
    record.streamName = name_of(stream);
    return record;
}

// Starts from a plain record and changes what sets a codec record apart: the added media flag, a
// slot of zero bytes and another role word. The name in streamName embeds the stream it describes,
// as in "codec.00000002.stream.00000000".
inline EngineStreamRecord codec_record(const char *channel, uint32_t mediaFlags, const char *name)
{
    EngineStreamRecord record = plain_record(channel, "", mediaFlags | ENGINE_MEDIA_CODEC_RECORD, name);
    memset(&record.slot, 0, sizeof record.slot);
    record.roleWord = 0x10000;
    return record;
}

// The block goes back to the running node's pool, so a node has to be running. Only the local copy
// of the pointer is handed to the pool; the caller's own pointer keeps its old value and must not
// be used again.
inline void give_back(EngineStreamTable *table)
{
    void *block = table;
    core_pool_free(engine_node_running()->pool, &block);
}

// Publishes the two tables in the running capability.
inline void publish_tables(const std::vector<EngineStreamRecord> &offer, const std::vector<EngineStreamRecord> &answer)
{
    // Both tables are replaced on each call, the offer first. An empty list still publishes a
    // table with no records, so whatever an earlier call published there is gone.
    EngineCapability *capability = engine_capability_current();
    ASSERT_NE(capability, nullptr);
    const std::vector<EngineStreamRecord> *lists[2] = {&offer, &answer};
    const int which[2] = {ENGINE_CAPABILITY_OFFER, ENGINE_CAPABILITY_ANSWER};
    for (int i = 0; i < 2; ++i) {
        EngineStreamTable *table = engine_stream_table_alloc(lists[i]->size());
        ASSERT_NE(table, nullptr);
        for (size_t r = 0; r < lists[i]->size(); ++r) engine_stream_table_set(table, r, &(*lists[i])[r]);
        ASSERT_EQ(engine_capability_table_replace(capability, which[i], table), CORE_OK);
        // The table is still the caller's after the replacement and is returned here.
        give_back(table);
    }
}

// Returns null if the creation fails. The result is the process's current capability, given up
// through engine_capability_release and not through the pointer. Policy 0 is the adaptive one, 1
// the constant bitrate.
inline EngineCapability *make_capability(uint32_t bitratePolicy = 0)
{
    EngineConfig config;
    memset(&config, 0, sizeof config);
    config.videoSizeClass = 2;
    config.p2pClass = 1;
    config.bitratePolicy = bitratePolicy;
    if (engine_capability_create(&config) != CORE_OK) return nullptr;
    return engine_capability_current();
}

// Names of the live streams of a profile slot, in key order.
inline std::vector<std::string> streams_of(EngineMediaProvider *provider, const char *slot)
{
    // An absent slot and a slot without streams both give an empty list. The profile reference
    // lasts until the return, so the stream registry stays valid during the walk.
    std::vector<std::string> out;
    const CoreName key = name_of(slot);
    const CoreStoreRef<EngineProfile> profile(provider->profiles, key.key);
    if (!profile) return out;
    core_store_for_each(profile->streams, [&out](const CoreStoreItem *item) { out.push_back(text_of(item->key)); });
    return out;
}

// Runs fn on a stream found by slot and name, under reader references.
template <typename Fn>
bool with_stream(EngineMediaProvider *provider, const char *slot, const char *stream, Fn fn)
{
    // Returns false without calling fn if the slot or the stream is missing. Callers have to check
    // the result, or expectations inside fn would be skipped unnoticed. The stream reference is
    // declared last and so is released before the profile that holds its registry.
    const CoreName slotKey = name_of(slot), streamKey = name_of(stream);
    const CoreStoreRef<EngineProfile> profile(provider->profiles, slotKey.key);
    if (!profile) return false;
    const CoreStoreRef<EngineProviderStream> item(profile->streams, streamKey.key);
    if (item) fn(item.get());
    return bool(item);
}

}  // namespace provider_support
