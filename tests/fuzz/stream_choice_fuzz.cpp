// The values of a peer's stream records as negotiation reads them: role
// words, media flags with their codec indices, and the tagged properties
// (the H.264 feature sets among them) that the codec choice compares and
// writes back.
//
// Input: one byte of medium and walk (bit 0 video, bit 1 a strong encoder
// score, bit 2 a strong decoder score), two bytes of length (big-endian)
// of the encoding side's offer record, that record, and the decoding
// side's record in the rest. Each record is rebuilt into a stream table as
// the binding service rebuilds a received offer. Besides surviving, a
// found pair must be an encoder and a decoder of the same codec of the
// medium, taken from the tables they were looked for in.
//
// Does not replay: the runtime it starts runs its queue thread and its
// executors' dispatchers on timers of their own, whose code falls within
// whichever input is running (two runs over the same seeds differ there
// now and then), though each input itself runs on the fuzzer's thread.
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <vector>

#include "core/pool.h"
#include "engine/codec_choice.h"
#include "engine/codec_offer.h"
#include "engine/node.h"
#include "engine/offer_tables.h"
#include "engine/records.h"

namespace {

void require(bool ok)
{
    if (!ok) abort();
}

// Tables and sets come from the node's pool.
EngineNode *node()
{
    static EngineNode *running = [] {
        require(engine_node_start(0) == CORE_OK);
        return engine_node_running();
    }();
    return running;
}

void give_back(void *block)
{
    if (block != nullptr) core_pool_free(node()->pool, &block);
}

// The stream table of a received offer record, or NULL when it is none.
EngineStreamTable *table_of(const uint8_t *data, size_t length)
{
    // An exact-sized copy: a read past the record's end is caught.
    std::vector<uint8_t> copy(data, data + length);
    const auto *record = reinterpret_cast<const EngineCodecOffer *>(copy.empty() ? nullptr : copy.data());
    EngineStreamSet *set = engine_offer_to_stream_set(record, length, nullptr, "fuzz", 2);
    if (set == nullptr) return nullptr;
    EngineStreamTable *table = engine_stream_table_alloc(set->count);
    if (table != nullptr)
        for (uint64_t i = 0; i < set->count; ++i) engine_stream_table_set(table, i, &set->records[i]);
    give_back(set);
    return table;
}

uint32_t codec_of(uint32_t medium, uint32_t mediaFlags)
{
    return medium == ENGINE_MEDIUM_AUDIO ? (mediaFlags >> 8) & 0xFF : (mediaFlags >> 16) & 0xFF;
}

bool holds(const EngineStreamTable *table, const EngineStreamRecord &record)
{
    for (uint64_t i = 0; i < table->count; ++i)
        if (memcmp(&table->records[i].streamName, &record.streamName, sizeof(CoreName)) == 0 &&
            table->records[i].mediaFlags == record.mediaFlags && table->records[i].roleWord == record.roleWord)
            return true;
    return false;
}

void check_pair(CoreResult result, uint32_t medium, const EngineStreamTable *encoding, const EngineStreamRecord &encoder,
                const EngineStreamTable *decoding, const EngineStreamRecord &decoder)
{
    require(result == 0 || result == 1 || result < 0);
    if (result != 0) return;
    require((encoder.roleWord & ENGINE_ROLE_ENCODER) != 0 && (decoder.roleWord & ENGINE_ROLE_DECODER) != 0);
    require(codec_of(medium, encoder.mediaFlags) == codec_of(medium, decoder.mediaFlags));
    require(holds(encoding, encoder) && holds(decoding, decoder));
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size)
{
    if (size < 3) return 0;
    node();
    const uint32_t medium = (data[0] & 1) ? ENGINE_MEDIUM_VIDEO : ENGINE_MEDIUM_AUDIO;
    const uint32_t encodeScore = (data[0] & 2) ? 9000 : 100, decodeScore = (data[0] & 4) ? 9000 : 100;
    const size_t first = size_t{data[1]} << 8 | data[2];
    const size_t split = 3 + (first < size - 3 ? first : size - 3);
    EngineStreamTable *encoding = table_of(data + 3, split - 3);
    EngineStreamTable *decoding = table_of(data + split, size - split);
    if (encoding != nullptr && decoding != nullptr) {
        EngineStreamRecord encoder, decoder;
        CoreResult r = engine_codec_preferred_pair(medium, encoding, &encoder, decoding, &decoder);
        check_pair(r, medium, encoding, encoder, decoding, decoder);
        r = engine_codec_choose(medium, encodeScore, decodeScore, encoding, &encoder, decoding, &decoder);
        check_pair(r, medium, encoding, encoder, decoding, decoder);
        // The other medium's walk over the same records.
        const uint32_t other = medium == ENGINE_MEDIUM_AUDIO ? ENGINE_MEDIUM_VIDEO : ENGINE_MEDIUM_AUDIO;
        r = engine_codec_walk(other, data[0] & 8, encoding, 0, &encoder, decoding, 0, &decoder);
        check_pair(r, other, encoding, encoder, decoding, decoder);
    }
    give_back(encoding);
    give_back(decoding);
    return 0;
}
