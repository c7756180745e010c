/*
 * Keeps one heap-allocated capability record behind an atomic pointer and hands out copies of what
 * it holds. Creation fills the record completely before publishing the pointer, and release
 * detaches the pointer before freeing anything. In between, the slot and table functions take the
 * record's lock and copy data in or out, so no caller keeps a pointer into storage that a later
 * store or replace frees. The lock lives inside the record and so cannot protect the record's own
 * lifetime: a pointer from engine_capability_current() must not be used once release has begun.
 * The functions for local caps work on the caller's own struct and take no lock.
 */
#include "engine/capability.h"

#include <atomic>
#include <cstdlib>
#include <cstring>
#include <new>

#include "core/cpu.h"
#include "core/pool.h"
#include "engine/node.h"

namespace {

// The release half of the exchange that publishes the record pairs with the acquire loads, so a
// thread that sees the pointer also sees the fields filled in before it.
std::atomic<EngineCapability *> g_capability{nullptr};

constexpr uint64_t k_slot_alignment = 64;

// Size classes above 2 have no default audio format; they keep all zero.
constexpr uint32_t k_largest_audio_class = 2;

// Resets data and size together, which keeps the rule that size 0 means no copy. An already empty
// slot is fine, since free accepts null. The caller holds the record's lock or is the record's
// sole owner.
void free_slot(EngineCapabilitySlot *slot)
{
    std::free(slot->data);
    slot->data = nullptr;
    slot->size = 0;
}

// Returns the address of the table pointer, so callers can replace the table as well as read it.
// It only computes an address, so it may run before the lock is taken; dereferencing the result
// needs the lock.
EngineStreamTable **table_of(EngineCapability *capability, int which)
{
    if (which == ENGINE_CAPABILITY_OFFER) return &capability->offerTable;
    if (which == ENGINE_CAPABILITY_ANSWER) return &capability->answerTable;
    return nullptr;
}

// The encode thresholds lie higher than the decode ones: class 5 scores 8192 here but 12288 in
// video_decode_score.
uint32_t video_encode_score(int cpuClass)
{
    if (cpuClass < 4) return ENGINE_SCORE_BASE;
    if (cpuClass < 7) return ENGINE_SCORE_STRONG;
    return ENGINE_SCORE_TOP;
}

uint32_t video_decode_score(int cpuClass)
{
    if (cpuClass < 2) return ENGINE_SCORE_BASE;
    if (cpuClass < 5) return ENGINE_SCORE_STRONG;
    return ENGINE_SCORE_TOP;
}

}  // namespace

CoreResult engine_capability_create(const EngineConfig *config)
{
    if (config == nullptr) return CORE_ERR_INVALID;
    // Only an early exit that saves the allocation; the compare-exchange below decides between
    // concurrent creators.
    if (g_capability.load(std::memory_order_acquire) != nullptr) return CORE_ERR;

    auto *capability = new (std::nothrow) EngineCapability{};
    if (capability == nullptr) return CORE_ERR;
    core_name_format(&capability->name, "%s", ENGINE_NODE_SERVICE);
    capability->audioSinkParam = config->audioSink.slotParam;
    capability->videoSinkParam = config->videoSink.slotParam;
    capability->bitratePolicy = config->bitratePolicy;
    capability->rateControlOption = config->rateControlOption;
    capability->p2pChannelCount = config->p2pChannelCount;
    capability->p2pClass = config->p2pClass;
    capability->p2mChannelCount = config->p2mChannelCount;
    capability->videoSizeClass = config->videoSizeClass;
    // The comparison is unsigned, so a class of (uint32_t)-1 is a large value and leaves the
    // format zero.
    if (config->videoSizeClass <= k_largest_audio_class) {
        capability->audioFormat.rate = 48000;
        capability->audioFormat.channels = 2;
        capability->audioFormat.bits = 16;
        capability->audioFormat.byteOrder = ENGINE_BYTE_ORDER_LE;
        capability->audioFormat.sampleType = 'S';
    }
    // The record was value-initialised, so a class without a limit leaves videoLimit all zero.
    engine_capability_video_limit(capability, &capability->videoLimit);

    EngineCapability *expected = nullptr;
    if (!g_capability.compare_exchange_strong(expected, capability, std::memory_order_acq_rel)) {
        // A plain delete is enough here: the unpublished record has no tables or slot copies yet.
        delete capability;
        return CORE_ERR;
    }
    return CORE_OK;
}

EngineCapability *engine_capability_current(void)
{
    return g_capability.load(std::memory_order_acquire);
}

void engine_capability_release(void)
{
    // The exchange gives the record to a single caller; a second release gets null and returns.
    EngineCapability *capability = g_capability.exchange(nullptr, std::memory_order_acq_rel);
    if (capability == nullptr) return;
    // The tables and slot copies are separate allocations that deleting the record would not free.
    // The lock is not taken, so no other thread may still be using the record.
    engine_stream_table_free(&capability->offerTable);
    engine_stream_table_free(&capability->answerTable);
    for (EngineCapabilitySlot &slot : capability->slots) free_slot(&slot);
    delete capability;
}

CoreVideoMode *engine_video_limit_for_class(uint32_t videoSizeClass, CoreVideoMode *out)
{
    if (out == nullptr) return nullptr;
    switch (videoSizeClass) {
    case 0: *out = CoreVideoMode{3840, 2160, 60, 1}; break;
    case 1: *out = CoreVideoMode{768, 432, 30, 1}; break;
    case 2: *out = CoreVideoMode{1280, 720, 30, 1}; break;
    default: break;
    }
    return out;
}

CoreVideoMode *engine_capability_video_limit(const EngineCapability *capability, CoreVideoMode *out)
{
    if (capability == nullptr) return nullptr;
    return engine_video_limit_for_class(capability->videoSizeClass, out);
}

int engine_capability_slot_store(EngineCapability *capability, int slot, const void *data, uint64_t size)
{
    if (capability == nullptr || slot < 0 || slot >= ENGINE_CAPABILITY_SLOTS || (data == nullptr && size != 0))
        return -1;
    CoreLockGuard guard(&capability->lock);
    EngineCapabilitySlot &target = capability->slots[slot];
    // The old copy goes before the new one is made, so data must not point into this slot's
    // current copy. Arguments rejected above leave the slot as it was, while a failure from here
    // on leaves it empty.
    free_slot(&target);
    if (size == 0) return 0;
    // Keeps the rounding below from wrapping round to a small allocation.
    if (size > UINT64_MAX - k_slot_alignment) return -1;
    // aligned_alloc wants a size that is a multiple of the alignment. Size 12 gives 75 / 64 * 64 =
    // 64, 64 stays 64, and 65 becomes 128.
    const uint64_t rounded = (size + k_slot_alignment - 1) / k_slot_alignment * k_slot_alignment;
    void *copy = std::aligned_alloc(k_slot_alignment, rounded);
    if (copy == nullptr) return -1;
    memset(copy, 0, rounded);
    memcpy(copy, data, size);
    target.data = copy;
    // Records the caller's size, not the rounded one, because readers compare it with the size
    // they expect.
    target.size = size;
    return 0;
}

uint64_t engine_capability_slot_read(EngineCapability *capability, int slot, void *out, uint64_t capacity)
{
    // Runs before the other checks, so a bad slot number or null capability still leaves the
    // caller with zeros.
    if (out != nullptr) memset(out, 0, capacity);
    if (capability == nullptr || out == nullptr || slot < 0 || slot >= ENGINE_CAPABILITY_SLOTS) return 0;
    CoreLockGuard guard(&capability->lock);
    const EngineCapabilitySlot &source = capability->slots[slot];
    if (source.size != 0) memcpy(out, source.data, source.size < capacity ? source.size : capacity);
    // May exceed capacity: a 16-byte slot read with capacity 12 copies 12 bytes and returns 16,
    // which shows the caller that the copy was cut short.
    return source.size;
}

CoreResult engine_capability_table_replace(EngineCapability *capability, int which, const EngineStreamTable *table)
{
    if (capability == nullptr || table == nullptr) return CORE_ERR_INVALID;
    EngineStreamTable **target = table_of(capability, which);
    if (target == nullptr) return CORE_ERR_INVALID;
    CoreLockGuard guard(&capability->lock);
    // Cloned before the old table goes: the caller may pass the table the
    // capability holds.
    EngineStreamTable *copy = engine_stream_table_clone(table);
    engine_stream_table_free(target);
    *target = copy;
    return copy != nullptr ? CORE_OK : CORE_ERR;
}

EngineStreamTable *engine_capability_table_clone(EngineCapability *capability, int which)
{
    if (capability == nullptr) return nullptr;
    EngineStreamTable **source = table_of(capability, which);
    if (source == nullptr) return nullptr;
    CoreLockGuard guard(&capability->lock);
    // Cloned under the lock, so a concurrent replace cannot free the table halfway through the
    // copy.
    return engine_stream_table_clone(*source);
}

bool engine_capability_table_has_stream(EngineCapability *capability, int which, const CoreName *stream)
{
    if (capability == nullptr || stream == nullptr) return false;
    EngineStreamTable **source = table_of(capability, which);
    if (source == nullptr) return false;
    CoreLockGuard guard(&capability->lock);
    const EngineStreamTable *table = *source;
    if (table == nullptr) return false;
    for (uint64_t i = 0; i < table->count; ++i) {
        const EngineStreamRecord &record = table->records[i];
        // A codec record with the same stream name does not count as a match, so the scan goes on
        // past it.
        if ((record.mediaFlags & ENGINE_MEDIA_CODEC_RECORD) == 0 && core_name_same_key(record.streamName, *stream))
            return true;
    }
    return false;
}

EngineLocalCaps *engine_local_caps_init(EngineLocalCaps *caps)
{
    if (caps == nullptr) return nullptr;
    memset(caps, 0, sizeof(*caps));
    // Zero is itself a list index, so the cleared value could not stand for "none".
    caps->audioEncoderIndex = -1;
    caps->videoEncoderIndex = -1;
    caps->audioDecoderIndex = -1;
    caps->videoDecoderIndex = -1;
    return caps;
}

void engine_local_caps_set_scores(EngineLocalCaps *caps)
{
    if (caps == nullptr) return;
    caps->audioEncodeScore = ENGINE_SCORE_BASE;
    caps->audioDecodeScore = ENGINE_SCORE_BASE;
    caps->videoEncodeScore = video_encode_score(core_cpu_class());
    caps->videoDecodeScore = video_decode_score(core_cpu_class());
}
