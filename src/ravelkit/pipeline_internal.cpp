/*
 * Gives the capture and playback pipelines the steps they share: splitting media flags by branch,
 * filling chains, choosing codec nodes, and starting and tearing down the pipeline. The append and
 * insert helpers take over the node they are given, which ends up either in the chain or freed, so
 * a caller can pass a newly made node straight in. A pipeline node must exist before its bus
 * thread starts, and teardown undoes them in the opposite order after stopping the elements and
 * freeing the branches.
 */
#include "ravelkit/pipeline_internal.h"

#include <cstdio>

#include "ravelkit/datapath.h"
#include "ravelkit/elements.h"

namespace ravk_pipeline_detail
{

RavkMediaFlags audio_part(RavkMediaFlags media)
{
    // Clears the upper 16 bits and the other kinds' flags, keeping the audio byte: 0x12345678
    // becomes 0x5678, apart from those kind flags.
    return media & ~(RAVK_MEDIA_VIDEO | RAVK_MEDIA_MUXED | 0xFF000000u | 0x00FF0000u);
}

RavkMediaFlags video_part(RavkMediaFlags media)
{
    // Here bits 16 to 23 stay and bits 8 to 15 go, so 0x12345678 becomes 0x00340078, apart from
    // the kind flags.
    return media & ~(RAVK_MEDIA_AUDIO | RAVK_MEDIA_MUXED | 0xFF000000u | 0x0000FF00u);
}

RavkBranch *branch_of(RavkBranchList *branches, uint32_t kind)
{
    for (RavkBranch *b = branches->first; b != nullptr; b = b->next)
        if (b->kind == kind) return b;
    return nullptr;
}

bool append(RavkBranch *branch, RavkNode *node)
{
    if (node == nullptr) return false;
    if (ravk_chain_append(&branch->chain, node) == nullptr) {
        ravk_node_free(&node);
        return false;
    }
    return true;
}

bool append_kept(RavkBranch *branch, RavkNode *node, RavkNode **slot)
{
    *slot = node;
    if (append(branch, node)) return true;
    *slot = nullptr;
    return false;
}

bool insert_before(RavkBranch *branch, RavkChainElement *at, RavkNode *node)
{
    if (node == nullptr || ravk_chain_insert_before(&branch->chain, at, node) == nullptr) {
        ravk_node_free(&node);
        return false;
    }
    return true;
}

bool insert_after(RavkBranch *branch, RavkChainElement *at, RavkNode *node)
{
    if (node == nullptr || ravk_chain_insert_after(&branch->chain, at, node) == nullptr) {
        ravk_node_free(&node);
        return false;
    }
    return true;
}

// The extern declaration in the header gives this const array external linkage; without it the
// array would be private to this source.
const uint32_t kMemoryBackends[4] = {RAVK_BACKEND_GL, RAVK_BACKEND_VAAPI, RAVK_BACKEND_D3D11, RAVK_BACKEND_VULKAN};

const char *memory_name(uint32_t backend)
{
    switch (backend) {
    // These strings go into caps after "memory:", so they must match GStreamer's feature names
    // exactly.
    case RAVK_BACKEND_GL: return "GLMemory";
    case RAVK_BACKEND_VAAPI: return "VASurface";
    case RAVK_BACKEND_D3D11: return "D3D11Memory";
    case RAVK_BACKEND_VULKAN: return "VulkanImage";
    default: return nullptr;
    }
}

bool offers_memory(RavkNode *node, uint32_t backend)
{
    char caps[64];
    std::snprintf(caps, sizeof(caps), "video/x-raw(memory:%s)", memory_name(backend));
    return ravk_node_accepts_caps(node, RAVK_SIDE_SOURCE, caps, RAVK_FOURCC_NONE) != 0;
}

RavkNode *video_codec_node(uint32_t type, RavkMediaFlags media, int32_t index, RavkVideoCodecSetup *setup,
                           const char *name)
{
    // The implementation is selected first because both the node's kind and its factory name
    // depend on it.
    const uint32_t impl = ravk_video_impl_select(media, &setup->codec);
    return ravk_node_new(nullptr, type, impl, media, index, ravk_codec_factory_name(type, impl, media, &setup->codec),
                         name, nullptr, 0, nullptr, nullptr, setup, 1, int32_t(setup->codec.backend));
}

RavkNode *audio_codec_node(uint32_t type, RavkMediaFlags media, int32_t index, RavkAudioCodecSetup *setup,
                           const char *name)
{
    const uint32_t impl = ravk_audio_impl_select(media, &setup->codec);
    return ravk_node_new(nullptr, type, impl, media, index, ravk_codec_factory_name(type, impl, media, &setup->codec),
                         name, nullptr, 0, nullptr, setup, nullptr, uint32_t(setup->codec.backend), 1);
}

bool pipeline_start(const char *prefix, RavkMediaFlags media, uint64_t handle, RavkBusCallback callback,
                    RavkNode **pipeline, RavkBusThread **bus)
{
    char name[40];
    // The fixed part takes 18 characters, "_pipeline_" plus eight hex digits, and the terminator
    // one more, so a prefix of up to 21 fits; a longer one loses the end of the name.
    std::snprintf(name, sizeof(name), "%s_pipeline_%08X", prefix, media);
    *pipeline = ravk_node_new(nullptr, RAVK_NODE_PIPELINE, 0, media, 0, "pipeline", name, nullptr, 0, nullptr, nullptr,
                              nullptr, 1, 1);
    if (*pipeline == nullptr) return false;
    void *user[2] = {pipelines(), reinterpret_cast<void *>(handle)};
    *bus = ravk_bus_thread_start(*pipeline, callback, user);
    return *bus != nullptr;
}

void pipeline_teardown(RavkNode **pipeline, RavkBranchList *branches, RavkBusThread **bus)
{
    // Start may have failed before there was a pipeline or an element, so both are tested before
    // the state change.
    if (*pipeline != nullptr && (*pipeline)->element != nullptr)
        gst_element_set_state((*pipeline)->element, GST_STATE_NULL);
    ravk_branches_free(branches);
    ravk_bus_thread_stop(bus);
    ravk_node_free(pipeline);
}

}  // namespace ravk_pipeline_detail
