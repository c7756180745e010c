/*
 * Builds, copies and frees the fixed-size records that describe a binding and its streams, and
 * posts the text messages. Sizes come first: a count over the limit yields size 0, which the
 * allocators and the set initialiser turn into NULL. Blocks are taken from the running node's
 * pool, looked up again on each call, so nothing is cached here. Clones allocate through the same
 * path as new blocks and then overwrite the fresh records with the source's.
 */
#include "engine/records.h"

#include <cstdarg>
#include <cstdio>
#include <cstring>

#include "core/pool.h"
#include "engine/node.h"

namespace {

// The source name is taken as a text up to its terminator, never as 256 raw
// bytes: callers pass short literals, and a field that arrived from a peer
// may lack the terminator, which every reader of the field relies on.
void copy_source_name(char out[ENGINE_SOURCE_NAME_SIZE], const char *source)
{
    // Clearing the whole field supplies the terminator, since at most 255 characters are copied
    // over it, and leaves no stale bytes behind a short text.
    memset(out, 0, ENGINE_SOURCE_NAME_SIZE);
    if (source == nullptr) return;
    memcpy(out, source, strnlen(source, ENGINE_SOURCE_NAME_SIZE - 1));
}

void copy_name(CoreName *out, const CoreName *name)
{
    // An absent name leaves the target untouched, so the caller must have zeroed it beforehand.
    if (name != nullptr) memcpy(out, name, sizeof(CoreName));
}

void empty_props(EngineStreamRecord *records, uint64_t count)
{
    for (uint64_t i = 0; i < count; ++i) engine_props_init(&records[i].props);
}

void *node_alloc(uint64_t size)
{
    EngineNode *node = engine_node_running();
    // Size 0 is how the size functions report a count over the limit; stopping it here spares the
    // allocators a check of their own.
    if (node == nullptr || size == 0) return nullptr;
    return core_pool_alloc(node->pool, size);
}

}  // namespace

uint64_t engine_stream_table_size(uint64_t count)
{
    // The limit is worked out with the larger set header, so it holds for a table too. Three
    // records take 8 + 3 x 1056 = 3176 bytes; a count of 0 is valid and gives the bare 8-byte
    // header.
    if (count > ENGINE_STREAM_RECORDS_MAX) return 0;
    return sizeof(EngineStreamTable) + count * sizeof(EngineStreamRecord);
}

uint64_t engine_stream_set_size(uint64_t count)
{
    if (count > ENGINE_STREAM_RECORDS_MAX) return 0;
    return sizeof(EngineStreamSet) + count * sizeof(EngineStreamRecord);
}

EngineMediaDesc *engine_media_desc_make(EngineMediaDesc *out, const CoreName *channel, const CoreName *peerNode,
                                        const CoreName *session, const CoreName *bindSequence)
{
    if (out == nullptr) return nullptr;
    // The clear comes before the copies, so none of the given names may lie inside out: it would
    // be wiped before it is read.
    memset(out, 0, sizeof(*out));
    copy_name(&out->channel, channel);
    copy_name(&out->peerNode, peerNode);
    copy_name(&out->session, session);
    copy_name(&out->bindSequence, bindSequence);
    return out;
}

EngineBindRecord *engine_bind_record_from_stream_set(EngineBindRecord *out, const EngineStreamSet *set)
{
    if (out == nullptr) return nullptr;
    memset(out, 0, sizeof(*out));
    // Without a set the result is an all-zero record, whose kind reads as ENGINE_BIND_KIND_NONE.
    if (set == nullptr) return out;
    out->kind = set->kind;
    copy_source_name(out->sourceName, set->sourceName);
    engine_media_desc_make(&out->desc, &set->desc.channel, &set->desc.peerNode, &set->desc.session,
                           &set->desc.bindSequence);
    return out;
}

void engine_stream_records_copy(EngineStreamRecord *destination, const EngineStreamRecord *source,
                                uint64_t count)
{
    // A count over the limit copies nothing and is not reported; the bound also keeps the byte
    // count below from wrapping.
    if (destination == nullptr || source == nullptr || count == 0 || count > ENGINE_STREAM_RECORDS_MAX) return;
    memmove(destination, source, count * sizeof(EngineStreamRecord));
}

EngineStreamTable *engine_stream_table_alloc(uint64_t count)
{
    uint64_t size = engine_stream_table_size(count);
    auto *table = static_cast<EngineStreamTable *>(node_alloc(size));
    if (table == nullptr) return nullptr;
    table->count = count;
    empty_props(table->records, count);
    return table;
}

EngineStreamTable *engine_stream_table_clone(const EngineStreamTable *table)
{
    if (table == nullptr) return nullptr;
    EngineStreamTable *copy = engine_stream_table_alloc(table->count);
    if (copy == nullptr) return nullptr;
    engine_stream_records_copy(copy->records, table->records, table->count);
    return copy;
}

EngineStreamTable *engine_stream_table_set(EngineStreamTable *table, uint64_t index,
                                           const EngineStreamRecord *record)
{
    // The index is unsigned, so this one comparison also rejects every index into an empty table.
    if (table == nullptr || record == nullptr || index >= table->count) return nullptr;
    engine_stream_records_copy(&table->records[index], record, 1);
    return table;
}

EngineStreamSet *engine_stream_set_alloc(const char *sourceName, const EngineMediaDesc *desc, uint32_t kind,
                                         uint64_t count)
{
    uint64_t size = engine_stream_set_size(count);
    auto *set = static_cast<EngineStreamSet *>(node_alloc(size));
    if (set == nullptr) return nullptr;
    if (desc == nullptr)
        return engine_stream_set_init(set, sourceName, nullptr, nullptr, nullptr, nullptr, kind, count);
    return engine_stream_set_init(set, sourceName, &desc->channel, &desc->peerNode, &desc->session,
                                  &desc->bindSequence, kind, count);
}

EngineStreamSet *engine_stream_set_init(EngineStreamSet *set, const char *sourceName, const CoreName *channel,
                                        const CoreName *peerNode, const CoreName *session,
                                        const CoreName *bindSequence, uint32_t kind, uint64_t count)
{
    uint64_t size = engine_stream_set_size(count);
    // Size 0 can only mean too large a count here, as an empty set still takes 816 bytes.
    if (set == nullptr || size == 0) return nullptr;
    // This wipes the old contents, so the names and source name passed in must not point into this
    // set. Property lists are set up only after it.
    memset(set, 0, size);
    set->count = count;
    engine_media_desc_make(&set->desc, channel, peerNode, session, bindSequence);
    copy_source_name(set->sourceName, sourceName);
    set->kind = kind;
    empty_props(set->records, count);
    return set;
}

EngineStreamSet *engine_stream_set_clone(const EngineStreamSet *set)
{
    if (set == nullptr) return nullptr;
    // The source name goes through the bounded text copy again, so the clone's is terminated even
    // if the original's is not.
    EngineStreamSet *copy = engine_stream_set_alloc(set->sourceName, &set->desc, set->kind, set->count);
    if (copy == nullptr) return nullptr;
    engine_stream_records_copy(copy->records, set->records, set->count);
    return copy;
}

void engine_stream_table_free(EngineStreamTable **table)
{
    if (table == nullptr || *table == nullptr) return;
    // The pool call gets the address of a local untyped pointer; the caller's own pointer is
    // cleared separately, also when no node runs.
    void *block = *table;
    if (EngineNode *node = engine_node_running()) core_pool_free(node->pool, &block);
    *table = nullptr;
}

uint64_t engine_post_message(uint32_t event, uint32_t code, int32_t result, const char *format, ...)
{
    // Zeroing the full record matters because all 1032 bytes are posted, including those behind a
    // short text.
    EngineMessageText message{};
    message.code = code;
    message.result = result;
    va_list args;
    va_start(args, format);
    // Longer text is cut to 1023 characters plus the terminator.
    std::vsnprintf(message.text, sizeof(message.text), format, args);
    va_end(args);
    return engine_post_event(event, &message, sizeof(message));
}
