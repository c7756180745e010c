/*
 * Turns a stream table into a binding offer and a received offer back into a stream set. Sending
 * fills one zeroed record, lists its fields as typed TLV items that mostly point at the values,
 * and hands the list to the sender in a single call. Receiving measures the arrived bytes first,
 * then copies whole entries into a new set. Both directions find the entry count by dividing the
 * bytes past the header by the entry size. The two notify functions share a helper that wraps a
 * media description in a bind record.
 */
#include "engine/codec_offer.h"

#include <cstdlib>
#include <cstring>
#include <new>
#include <vector>

#include "core/handle.h"
#include "core/notify.h"
#include "core/tlv.h"
#include "engine/codes.h"
#include "engine/node.h"
#include "engine/peer_streams.h"

namespace {

// Takes the sender's next sequence number; 0 when the handle is unknown.
uint64_t next_sequence(uint64_t sender)
{
    CoreHandleTable *table = core_handle_tables[CORE_HANDLES_STREAMS];
    const CoreHandleRef<EngineSender> s(table, sender);
    // fetch_add returns the value before the increment, so offers built at once on one sender get
    // different numbers.
    return s ? s->sequence.fetch_add(1) : 0;
}

// The values the items of one offer point at: packed fields are copied
// out to aligned integers, and the encoder reads them only once every item
// is gathered.
struct OfferItems {
    struct Header {
        uint32_t size, kind, reserved, sizeClass;
        // At offset 12 of the packed record this is not 8-byte aligned, even in a 64-byte aligned
        // block, hence the copy.
        uint64_t sequence;
    };
    struct Entry {
        uint32_t role, media;
        uint16_t tags[ENGINE_PROPS_COUNT];
        uint64_t values[ENGINE_PROPS_COUNT];
    };
    Header header = {};
    // Must not be resized once add_entry has run: the items hold pointers into these elements, and
    // a reallocation would leave them dangling.
    std::vector<Entry> entries;
    std::vector<CoreTlvItem> items;
};

// Item order is the record's field order, so sizeClass follows the channel although the copy keeps
// it beside the other 32-bit words. The lengths add up to the header: 4 + 4 + 4 + 8 + 32 + 32 + 4
// + 256 = 344. Keys and source name point straight into the record, which must therefore stay
// alive until the send returns.
void add_header(OfferItems &o, const EngineCodecOffer *record)
{
    o.header = {record->size, record->kind, record->reserved, record->sizeClass, record->sequence};
    const OfferItems::Header &h = o.header;
    o.items.insert(o.items.end(), {
                                      {CORE_TLV_U32, 4, &h.size},
                                      {CORE_TLV_U32, 4, &h.kind},
                                      {CORE_TLV_U32, 4, &h.reserved},
                                      {CORE_TLV_U64, 8, &h.sequence},
                                      {CORE_TLV_ID, CORE_NAME_KEY_SIZE, record->bindSequence},
                                      {CORE_TLV_ID, CORE_NAME_KEY_SIZE, record->channel},
                                      {CORE_TLV_U32, 4, &h.sizeClass},
                                      {CORE_TLV_BLOB, ENGINE_SOURCE_NAME_SIZE, record->sourceName},
                                  });
}

// The ENTRY marker has no value, so the other 132 items make up the entry's bytes: 32 + 4 + 4 + 32
// + 64 x (2 + 8) = 712. `values` must be this entry's own element, since its integers are read
// only after later entries have been added.
void add_entry(OfferItems &o, const EngineCodecOfferEntry &entry, OfferItems::Entry &values)
{
    values.role = entry.roleWord;
    values.media = entry.mediaFlags;
    o.items.push_back({CORE_TLV_ENTRY, 0, nullptr});
    o.items.push_back({CORE_TLV_ID, CORE_NAME_KEY_SIZE, entry.slot});
    o.items.push_back({CORE_TLV_U32, 4, &values.role});
    o.items.push_back({CORE_TLV_U32, 4, &values.media});
    o.items.push_back({CORE_TLV_ID, CORE_NAME_KEY_SIZE, entry.streamName});
    // Every one of the 64 properties travels, free entries included, so the
    // list arrives byte for byte.
    for (int i = 0; i < ENGINE_PROPS_COUNT; ++i) {
        values.tags[i] = entry.props.entries[i].tag;
        values.values[i] = static_cast<uint64_t>(entry.props.entries[i].value);
        o.items.push_back({CORE_TLV_U16, 2, &values.tags[i]});
        o.items.push_back({CORE_TLV_U64, 8, &values.values[i]});
    }
}

CoreResult notify_bind_record(const CoreName *control, uint32_t code, uint32_t kind, const EngineMediaDesc *desc)
{
    if (control == nullptr || desc == nullptr || engine_node_running() == nullptr) return CORE_ERR;
    EngineBindRecord record;
    // The whole struct is sent, so it is cleared first; fields not set below would otherwise carry
    // stale stack bytes.
    memset(&record, 0, sizeof(record));
    record.kind = kind;
    record.desc = *desc;
    return core_notify(control, code, &record, sizeof(record), nullptr, nullptr);
}

}  // namespace

uint64_t engine_offer_size(uint64_t count)
{
    // Checked before multiplying, so a huge count cannot wrap into a small size. 0 can only mean
    // refusal, as an offer without entries already takes 344 bytes; two entries take 1768.
    if (count > ENGINE_OFFER_ENTRIES_MAX) return 0;
    return ENGINE_OFFER_HEADER_SIZE + count * ENGINE_OFFER_ENTRY_SIZE;
}

CoreResult engine_offer_read(const void *data, uint64_t length, uint64_t *count)
{
    // The length test must precede the subtraction below, which is unsigned and would wrap for a
    // short record. No byte of the data is read here, and *count is left untouched on failure.
    if (data == nullptr || length < ENGINE_OFFER_HEADER_SIZE) return CORE_ERR_INVALID;
    // For 1800 bytes, (1800 - 344) / 712 gives 2, and the last 32 bytes are ignored.
    const uint64_t n = (length - ENGINE_OFFER_HEADER_SIZE) / ENGINE_OFFER_ENTRY_SIZE;
    if (n > ENGINE_OFFER_ENTRIES_MAX) return CORE_ERR_INVALID;
    if (count != nullptr) *count = n;
    return CORE_OK;
}

CoreResult engine_offer_send(uint64_t sender, uint32_t kind, const EngineMediaDesc *desc, uint32_t version,
                             const char *sourceName, uint32_t sizeClass, const EngineStreamRecord *records,
                             uint64_t count)
{
    if (records == nullptr && count != 0) return CORE_ERR_INVALID;
    const uint64_t size = engine_offer_size(count);
    if (size == 0) return CORE_ERR_INVALID;
    void *block = nullptr;
    if (posix_memalign(&block, 64, size) != 0) return CORE_ERR;
    // Supplies the zeros for everything not written below: the reserved word, both keys without a
    // desc, and the rest of the source name.
    memset(block, 0, size);
    auto *offer = static_cast<EngineCodecOffer *>(block);
    // engine_offer_encode derives the number of entries from this word, so it must be set before
    // the call.
    offer->size = static_cast<uint32_t>(size);
    offer->kind = kind;
    // The number is used up even when the encoding then fails, for example on too low a version,
    // so a sender's sequence can have gaps.
    offer->sequence = next_sequence(sender);
    if (desc != nullptr) {
        memcpy(offer->bindSequence, desc->bindSequence.key, CORE_NAME_KEY_SIZE);
        memcpy(offer->channel, desc->channel.key, CORE_NAME_KEY_SIZE);
    }
    offer->sizeClass = sizeClass;
    // The last byte stays zero: a receiver may read the field as a text.
    if (sourceName != nullptr) memcpy(offer->sourceName, sourceName, strnlen(sourceName, ENGINE_SOURCE_NAME_SIZE - 1));
    for (uint64_t i = 0; i < count; ++i) {
        EngineCodecOfferEntry &entry = offer->entries[i];
        memcpy(entry.slot, records[i].slot.key, CORE_NAME_KEY_SIZE);
        entry.roleWord = records[i].roleWord;
        entry.mediaFlags = records[i].mediaFlags;
        memcpy(entry.streamName, records[i].streamName.key, CORE_NAME_KEY_SIZE);
        memcpy(&entry.props, &records[i].props, sizeof(EngineProps));
    }
    const CoreResult result = engine_offer_encode(sender, offer, version);
    // Not earlier: the items built by the encoder point into this block.
    free(block);
    return result;
}

CoreResult engine_offer_encode(uint64_t sender, const EngineCodecOffer *record, uint32_t version)
{
    if (version < ENGINE_OFFER_MIN_VERSION) return CORE_ERR_UNSUPPORTED;
    if (record == nullptr || record->size < ENGINE_OFFER_HEADER_SIZE) return CORE_ERR_INVALID;
    const uint64_t n = (record->size - ENGINE_OFFER_HEADER_SIZE) / ENGINE_OFFER_ENTRY_SIZE;
    // The whole offer is queued as one message. Sent piece by piece, two
    // offers from two threads on one sender interleaved on the stream (the
    // peer read two headers as one offer, then an END alone), and a piece
    // refused midway left the peer a head that swallowed the next offer.
    OfferItems o;
    try {
        o.entries.resize(n);
        o.items.reserve(ENGINE_OFFER_HEADER_ITEMS + (n == 0 ? 1 : 2 + n * ENGINE_OFFER_ENTRY_ITEMS));
    } catch (const std::bad_alloc &) {
        return CORE_ERR;
    }
    add_header(o, record);
    if (n == 0) {
        o.items.push_back({CORE_TLV_END, 0, nullptr});
    } else {
        o.items.push_back({CORE_TLV_LIST_BEGIN, 0, nullptr});
        for (uint64_t i = 0; i < n; ++i) add_entry(o, record->entries[i], o.entries[i]);
        o.items.push_back({CORE_TLV_LIST_END, 0, nullptr});
        o.items.push_back({CORE_TLV_END, 0, nullptr});
    }
    return engine_stream_send_tlv(sender, 0, 0, o.items.data(), o.items.size());
}

EngineStreamSet *engine_offer_to_stream_set(const EngineCodecOffer *record, uint64_t length,
                                            const EngineMediaDesc *desc, const char *sourceName, uint32_t setKind)
{
    uint64_t n = 0;
    if (engine_offer_read(record, length, &n) != CORE_OK) return nullptr;
    EngineStreamSet *set = engine_stream_set_alloc(sourceName, desc, setKind, n);
    if (set == nullptr) return nullptr;
    // Built once and copied into each record, because the wire carries the channel only in the
    // header. Each name gets its key bytes before core_name_make runs on it.
    CoreName channel;
    memset(&channel, 0, sizeof(channel));
    memcpy(channel.key, record->channel, CORE_NAME_KEY_SIZE);
    core_name_make(&channel);
    for (uint64_t i = 0; i < n; ++i) {
        const EngineCodecOfferEntry &entry = record->entries[i];
        EngineStreamRecord &out = set->records[i];
        out.channel = channel;
        memcpy(out.slot.key, entry.slot, CORE_NAME_KEY_SIZE);
        core_name_make(&out.slot);
        out.roleWord = entry.roleWord;
        out.mediaFlags = entry.mediaFlags;
        memcpy(out.streamName.key, entry.streamName, CORE_NAME_KEY_SIZE);
        core_name_make(&out.streamName);
        memcpy(&out.props, &entry.props, sizeof(EngineProps));
    }
    return set;
}

CoreResult engine_notify_version_mismatch(const CoreName *control, const EngineMediaDesc *desc)
{
    return notify_bind_record(control, ENGINE_CTL_VERSION_MISMATCH, ENGINE_BIND_KIND_REQUESTER, desc);
}

CoreResult engine_notify_unbind(const CoreName *control, uint32_t kind, const EngineMediaDesc *desc)
{
    return notify_bind_record(control, ENGINE_CTL_PEER_UNBIND, kind, desc);
}
