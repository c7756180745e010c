// Private to the two pipeline kinds (provider.cpp, the capture side;
// consumer.cpp, the playback side): what both do alike while they assemble
// their branches, and the stop and teardown they share. Not installed;
// provider.h and consumer.h are the interfaces.
//
// The branch helpers run on the thread that builds the pipeline. The stop
// runs on the caller's thread under a handle reference it takes itself and
// returns 0, or -1 for a handle that names neither kind; the teardown is the
// last step of a handle table's destroy operation.
#pragma once

#include <cstdint>

#include "core/handle.h"
#include "ravelkit/bus.h"
#include "ravelkit/codecs.h"
#include "ravelkit/node.h"
#include "ravelkit/provider.h"

namespace ravk_pipeline_detail
{

inline CoreHandleTable *pipelines() { return core_handle_tables[CORE_HANDLES_PIPELINES]; }

// The media flags of one branch: its own kind and codec, no container.
RavkMediaFlags audio_part(RavkMediaFlags media);
RavkMediaFlags video_part(RavkMediaFlags media);

// The branch of a kind (0 audio, 1 video, 2 multiplexed), or NULL.
RavkBranch *branch_of(RavkBranchList *branches, uint32_t kind);

// Appends the node; false for a NULL node, and a node the chain refused is
// freed, so a failed step leaves nothing to undo.
bool append(RavkBranch *branch, RavkNode *node);
// As append, with the node kept in *slot; the slot is cleared when the
// chain refused the node, so it never points at a freed one.
bool append_kept(RavkBranch *branch, RavkNode *node, RavkNode **slot);
// Inserts the node before or after an element already in the chain; false
// for a NULL node, and a refused node is freed.
bool insert_before(RavkBranch *branch, RavkChainElement *at, RavkNode *node);
bool insert_after(RavkBranch *branch, RavkChainElement *at, RavkNode *node);

// The processing backends whose frames live in memory of their own, in the
// order both sides prefer them.
extern const uint32_t kMemoryBackends[4];
// The caps feature name of such a backend's memory; NULL for system memory.
const char *memory_name(uint32_t backend);
// Whether the node's output can carry raw video in the backend's memory.
bool offers_memory(RavkNode *node, uint32_t backend);

// The encoder or decoder node (type RAVK_NODE_ENCODER or RAVK_NODE_DECODER)
// of a set-up, with the implementation its codec record selects.
RavkNode *video_codec_node(uint32_t type, RavkMediaFlags media, int32_t index, RavkVideoCodecSetup *setup,
                           const char *name);
RavkNode *audio_codec_node(uint32_t type, RavkMediaFlags media, int32_t index, RavkAudioCodecSetup *setup,
                           const char *name);

// A new object of either kind in the pipeline table under a new handle,
// with the common head both kinds begin with: state created, `role`, a new
// event channel name, the handle and a copy of the configuration; every
// other byte zero. The handle, or 0 (no table, no memory).
template <typename T>
uint64_t create(uint32_t role, const decltype(T::config) &config, CoreHandleDestroyFn destroy, T **out)
{
    void *object = nullptr;
    const uint64_t handle = core_handle_create(pipelines(), sizeof(T), destroy, &object);
    if (handle == 0) return 0;
    T *created = static_cast<T *>(object);
    created->state = RAVK_STATE_CREATED;
    created->role = role;
    ravk_pipeline_channel_name(&created->channel);
    created->handle = handle;
    created->config = config;
    *out = created;
    return handle;
}

// The pipeline node, named "<prefix>_pipeline_<media>", and its bus thread,
// whose callback gets {pipeline table, handle}. False when either failed;
// what was made is left to the teardown.
bool pipeline_start(const char *prefix, RavkMediaFlags media, uint64_t handle, RavkBusCallback callback,
                    RavkNode **pipeline, RavkBusThread **bus);

// Elements must not leave a playing pipeline: it goes to NULL first, then
// the branches, the bus thread and the pipeline node are freed.
void pipeline_teardown(RavkNode **pipeline, RavkBranchList *branches, RavkBusThread **bus);

// The stop of either kind. Providers and consumers share the handle table
// and begin with the same state and role words: a handle of the other kind
// goes to that kind's stop, anything else is not ours. An object of the
// kind stops once, also when stops come at once (each stream of a combined
// slot stops the capture they share from a task of its own); `stop` does
// its steps after its state says stopped.
template <typename T>
int stop(uint64_t handle, uint32_t role, int (*other_kind_stop)(uint64_t), void (*steps)(T *))
{
    CoreHandleRef<T> ref(pipelines(), handle);
    T *object = ref.get();
    if (object == nullptr) return -1;
    if (object->role != role) {
        const uint32_t other = role == RAVK_ROLE_PROVIDER ? RAVK_ROLE_CONSUMER : RAVK_ROLE_PROVIDER;
        const bool theirs = object->role == other;
        ref.reset();
        return theirs ? other_kind_stop(handle) : -1;
    }
    if (object->state.exchange(RAVK_STATE_STOPPED) != RAVK_STATE_STOPPED) steps(object);
    return 0;
}

}  // namespace ravk_pipeline_detail
