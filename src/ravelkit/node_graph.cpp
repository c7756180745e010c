// Pipeline nodes in the graph: their pads, adding them to a pipeline and
// linking them, caps tests, and the chains and branches a pipeline is
// assembled from. Creating nodes and their set-up are in node.cpp.
#include "ravelkit/node.h"

#include <cstdio>
#include <cstring>
#include <new>

#include "core/log.h"
#include "ravelkit/node_internal.h"
#include "ravelkit/source.h"

using namespace ravk_node_detail;

namespace
{

bool is_appsink(const RavkNode *node) { return node->element != nullptr && GST_IS_APP_SINK(node->element); }

// The caps the node's app source or app sink was given; NULL otherwise.
GstCaps *app_caps(RavkNode *node)
{
    // Both getters hand back a reference the caller must drop, or NULL when no caps were set on
    // the element, so callers need a fallback even for app elements.
    if (node->type == RAVK_NODE_BINARY_SOURCE && is_appsrc(node))
        return gst_app_src_get_caps(GST_APP_SRC(node->element));
    if (node->type == RAVK_NODE_BINARY_SINK && is_appsink(node))
        return gst_app_sink_get_caps(GST_APP_SINK(node->element));
    return nullptr;
}

// Allowed caps of a pad, else its template caps.
GstCaps *pad_allowed_or_template(GstPad *pad)
{
    if (pad == nullptr) return nullptr;
    // GStreamer gives NULL here for a pad that has no peer yet, which is the normal case while a
    // chain is still being assembled; the template caps then decide.
    GstCaps *caps = gst_pad_get_allowed_caps(pad);
    if (caps == nullptr) caps = gst_pad_get_pad_template_caps(pad);
    return caps;
}

// Goes through ravk_node_get_pad, so on an element with neither a fixed nor an existing pad on
// that side the question itself requests a new pad.
GstCaps *pad_side_caps(RavkNode *node, int32_t side)
{
    g_autoptr(GstPad) pad = ravk_node_get_pad(node, side);
    return pad_allowed_or_template(pad);
}

// Looks only for the fixed pad called "src" or "sink" and never requests one, so asking leaves the
// element unchanged. An element that has only numbered pads yields NULL.
GstCaps *static_pad_caps(RavkNode *node, int32_t side)
{
    g_autoptr(GstPad) pad = gst_element_get_static_pad(node->element, side == RAVK_SIDE_SOURCE ? "src" : "sink");
    return pad_allowed_or_template(pad);
}

// Records are applied in list order, so when two of them set the same property the later one has
// the last word.
int apply_list(GObject *object, GPtrArray *list)
{
    if (object == nullptr || list == nullptr) return 0;
    for (guint i = 0; i < list->len; ++i)
        ravk_object_apply_property(object, static_cast<RavkProperty *>(g_ptr_array_index(list, i)));
    return 0;
}

// Goes by the name alone: "src_0" and "sink_1" match, plain "src" and "sink" do not. The text may
// stand anywhere in the name, not just at its start.
bool is_request_name(const char *name)
{
    return name != nullptr && (strstr(name, "src_") != nullptr || strstr(name, "sink_") != nullptr);
}

// Caps features of every structure: 1 when one is ANY, 0 when none is,
// -1 without caps.
int caps_features_any(RavkNode *node)
{
    g_autoptr(GstCaps) caps = app_caps(node);
    if (caps == nullptr) caps = static_pad_caps(node, RAVK_SIDE_SINK);
    if (caps == nullptr) return -1;
    // Caps that are ANY as a whole have no structures, so this loop never sees them and the result
    // is 0. That is why ravk_chain_tidy asks ravk_node_caps_is_any as well.
    for (guint i = 0; i < gst_caps_get_size(caps); ++i) {
        GstCapsFeatures *features = gst_caps_get_features(caps, i);
        if (features != nullptr && gst_caps_features_is_any(features)) return 1;
    }
    return 0;
}

// Only a download directly followed by the upload of the same memory kind counts, because the two
// together bring the frames back to where they were. An upload followed by a download is not a
// pair here.
bool is_transfer_pair(const RavkNode *a, const RavkNode *b)
{
    if (a->type != RAVK_NODE_FILTER || b->type != RAVK_NODE_FILTER) return false;
    return (a->kind == RAVK_FILTER_GL_DOWNLOAD && b->kind == RAVK_FILTER_GL_UPLOAD) ||
           (a->kind == RAVK_FILTER_VULKAN_DOWNLOAD && b->kind == RAVK_FILTER_VULKAN_UPLOAD) ||
           (a->kind == RAVK_FILTER_D3D11_DOWNLOAD && b->kind == RAVK_FILTER_D3D11_UPLOAD);
}

void drop_element(RavkChain *chain, RavkChainElement *element, RavkNodeReplacedFn replaced, void *user)
{
    RavkNode *node = element->node;
    // The callback runs while the node is still alive, with NULL as its replacement, so a holder
    // of the pointer can let go before the node is freed. The node was read from the element
    // beforehand because unlinking deletes the element.
    if (replaced != nullptr) replaced(node, nullptr, user);
    ravk_chain_unlink(chain, element);
    ravk_node_free(&node);
}

// Turns a missing pad and a refused link into the same -1, so ravk_node_link can pass on the
// result of a pad lookup without testing it. Neither reference is taken over; the caller still
// drops both.
int link_pads(GstPad *source, GstPad *sink)
{
    if (source == nullptr || sink == nullptr) return -1;
    const GstPadLinkReturn result = gst_pad_link(source, sink);
    if (result != GST_PAD_LINK_OK) {
        core_log(CORE_LOG_DEBUG, kLog, "link %s:%s -> %s:%s refused (%d)", GST_DEBUG_PAD_NAME(source),
                 GST_DEBUG_PAD_NAME(sink), result);
        return -1;
    }
    return 0;
}

// The union of the first structures of two caps texts: the second's name,
// fields and features plus the first's fields the second lacks. Empty
// when either text does not parse or has no structure.
bool caps_union(const char *first, const char *second, char (&out)[RAVK_NODE_TEXT_SIZE])
{
    out[0] = '\0';
    g_autoptr(GstCaps) a = parse_caps(first);
    g_autoptr(GstCaps) b = parse_caps(second);
    bool ok = false;
    if (a != nullptr && b != nullptr && gst_caps_get_size(a) > 0 && gst_caps_get_size(b) > 0) {
        // A structure inside caps belongs to those caps, so a copy is filled instead. Starting
        // from the second text lets its values win: "video/x-raw, width=640, format=NV12" and
        // "video/x-raw, width=1280" give width 1280 from the second and format NV12 from the
        // first.
        GstStructure *merged = gst_structure_copy(gst_caps_get_structure(b, 0));
        const GstStructure *from = gst_caps_get_structure(a, 0);
        for (gint i = 0; i < gst_structure_n_fields(from); ++i) {
            const gchar *field = gst_structure_nth_field_name(from, static_cast<guint>(i));
            if (!gst_structure_has_field(merged, field))
                gst_structure_set_value(merged, field, gst_structure_get_value(from, field));
        }
        g_autoptr(GstCaps) result = gst_caps_new_empty();
        GstCapsFeatures *features = gst_caps_get_features(b, 0);
        // The append takes ownership of both the structure and the features. The merged structure
        // is ours to give, but the features still belong to b, hence the copy.
        gst_caps_append_structure_full(result, merged, features ? gst_caps_features_copy(features) : nullptr);
        g_autofree gchar *text = gst_caps_to_string(result);
        snprintf(out, sizeof(out), "%s", text);
        // A text that does not fit counts as a failure: truncated caps could still parse and mean
        // something else, so the buffer is emptied below.
        ok = strlen(text) < sizeof(out);
    }
    if (!ok) out[0] = '\0';
    return ok;
}

}  // namespace

// ---- pads ----

GstPad *ravk_node_get_pad(RavkNode *node, int32_t side)
{
    // Tries the fixed pad, then the first existing pad on that side, and only then requests a new
    // one from the "src_%u" or "sink_%u" template. Each path returns a reference the caller must
    // drop. A requested pad stays on the element after that, so a later call finds it by
    // iteration.
    if (node == nullptr || node->element == nullptr) return nullptr;
    const bool source = side == RAVK_SIDE_SOURCE;
    GstPad *pad = gst_element_get_static_pad(node->element, source ? "src" : "sink");
    if (pad != nullptr) return pad;
    {
        g_autoptr(GstIterator) it =
            source ? gst_element_iterate_src_pads(node->element) : gst_element_iterate_sink_pads(node->element);
        g_auto(GValue) item = G_VALUE_INIT;
        for (bool done = false; !done && pad == nullptr;) {
            switch (gst_iterator_next(it, &item)) {
            case GST_ITERATOR_OK:
                pad = GST_PAD(g_value_dup_object(&item));
                g_value_reset(&item);
                break;
            // The pad list changed during the walk, so iteration starts over; nothing has been
            // kept yet that would need undoing.
            case GST_ITERATOR_RESYNC: gst_iterator_resync(it); break;
            default: done = true; break;
            }
        }
    }
    if (pad != nullptr) return pad;
    GstPadTemplate *templ =
        gst_element_class_get_pad_template(GST_ELEMENT_GET_CLASS(node->element), source ? "src_%u" : "sink_%u");
    if (templ == nullptr) return nullptr;
    return gst_element_request_pad(node->element, templ, nullptr, nullptr);
}

bool ravk_pad_is_request(GstPad *pad)
{
    if (pad == nullptr) return false;
    g_autofree gchar *name = gst_pad_get_name(pad);
    return is_request_name(name);
}

void ravk_node_release_request_pads(RavkNode *node, GstIterator *pads)
{
    if (pads == nullptr) return;
    // Collect first: releasing while iterating would resync forever.
    g_autoptr(GPtrArray) found = g_ptr_array_new_with_free_func(gst_object_unref);
    {
        g_autoptr(GstIterator) taken = pads;  // the caller's iterator, ours to free
        g_auto(GValue) item = G_VALUE_INIT;
        for (bool done = false; !done;) {
            switch (gst_iterator_next(taken, &item)) {
            case GST_ITERATOR_OK: {
                GstPad *pad = GST_PAD(g_value_get_object(&item));
                // The item's own reference goes with the reset on the next line, so the array
                // takes one of its own to keep the pad valid until it is released.
                if (ravk_pad_is_request(pad)) g_ptr_array_add(found, gst_object_ref(pad));
                g_value_reset(&item);
                break;
            }
            case GST_ITERATOR_RESYNC:
                // After a resync the walk begins again from the first pad, so what was collected
                // so far is dropped; otherwise a pad could be released twice.
                g_ptr_array_set_size(found, 0);
                gst_iterator_resync(taken);
                break;
            default: done = true; break;
            }
        }
    }
    if (node != nullptr && node->element != nullptr)
        for (guint i = 0; i < found->len; ++i)
            gst_element_release_request_pad(node->element, GST_PAD(g_ptr_array_index(found, i)));
}

// ---- graph ----

int ravk_pipeline_add_node(RavkNode *pipeline, RavkNode *node)
{
    // A node that already has a bin is refused, so adding the same node twice fails without
    // touching the pipeline.
    if (pipeline == nullptr || node == nullptr || pipeline->type != RAVK_NODE_PIPELINE ||
        node->type == RAVK_NODE_PIPELINE || pipeline->element == nullptr || node->element == nullptr ||
        node->bin != nullptr)
        return -1;
    if (!gst_bin_add(GST_BIN(pipeline->element), node->element)) return -1;
    node->bin = pipeline->element;
    apply_list(G_OBJECT(node->element), node->properties[RAVK_PROPS_ELEMENT]);
    for (uint32_t list : {RAVK_PROPS_SRC_PAD, RAVK_PROPS_SINK_PAD}) {
        // The empty list is skipped before the pad lookup because that lookup may request a pad,
        // which a node without pad properties should not gain.
        if (node->properties[list]->len == 0) continue;
        g_autoptr(GstPad) pad =
            ravk_node_get_pad(node, list == RAVK_PROPS_SRC_PAD ? RAVK_SIDE_SOURCE : RAVK_SIDE_SINK);
        if (pad == nullptr) continue;
        apply_list(G_OBJECT(pad), node->properties[list]);
    }
    return 0;
}

int ravk_node_link(RavkNode *upstream, RavkNode *downstream)
{
    if (upstream == nullptr || downstream == nullptr || upstream->element == nullptr || downstream->element == nullptr)
        return -1;
    // Each call requests a fresh tee pad, so linking one tee to two nodes gives two outputs.
    if (upstream->type == RAVK_NODE_TEE) {
        GstPadTemplate *templ = gst_element_class_get_pad_template(GST_ELEMENT_GET_CLASS(upstream->element), "src_%u");
        // Only our reference goes at the end: the request pad stays with the tee.
        g_autoptr(GstPad) source =
            templ ? gst_element_request_pad(upstream->element, templ, nullptr, nullptr) : nullptr;
        g_autoptr(GstPad) sink = gst_element_get_static_pad(downstream->element, "sink");
        return link_pads(source, sink);
    }
    if (downstream->type == RAVK_NODE_MUXER) {
        g_autoptr(GstPad) source = gst_element_get_static_pad(upstream->element, "src");
        // The compatible-pad search starts from the upstream pad's caps and may request a new
        // muxer input, so audio and video can each get their own.
        g_autoptr(GstPad) sink =
            source ? gst_element_get_compatible_pad(downstream->element, source, nullptr) : nullptr;
        return link_pads(source, sink);
    }
    if (upstream->type == RAVK_NODE_DEMUXER) {
        g_autoptr(GstPad) sink = gst_element_get_static_pad(downstream->element, "sink");
        if (sink == nullptr) return -1;
        // A recorded dynamic pad is preferred. The extra reference balances the automatic release,
        // so the one the node holds is left alone.
        g_autoptr(GstPad) source = upstream->dynamic_pad != nullptr
                                       ? GST_PAD(gst_object_ref(upstream->dynamic_pad))
                                       : gst_element_get_compatible_pad(upstream->element, sink, nullptr);
        return link_pads(source, sink);
    }
    return gst_element_link(upstream->element, downstream->element) ? 0 : -1;
}

// Builds a third node and leaves both inputs as they are, so the caller still owns and frees them.
// Type, names, index, media and backends come from the first; caps present on both sides must
// combine, or the merge fails.
RavkNode *ravk_node_merge(RavkNode *first, RavkNode *second)
{
    if (first == nullptr || second == nullptr) return nullptr;
    char caps[RAVK_NODE_TEXT_SIZE] = "";
    if (first->caps[0] != '\0' && second->caps[0] != '\0') {
        if (!caps_union(first->caps, second->caps, caps)) return nullptr;
    } else {
        snprintf(caps, sizeof(caps), "%s", first->caps[0] != '\0' ? first->caps : second->caps);
    }
    RavkNode *merged = new_top(first->type, first->kind, first->media, first->index, first->factory_name,
                               first->element_name, caps, first->audio_backend, first->video_backend);
    if (merged == nullptr) return nullptr;
    // The first node's records go in before the second's, each as a copy, because the inputs are
    // freed separately. A failed copy or add discards the half-filled node.
    for (RavkNode *from : {first, second}) {
        GPtrArray *list = from->properties[RAVK_PROPS_ELEMENT];
        for (guint i = 0; list != nullptr && i < list->len; ++i) {
            if (add(merged, RAVK_PROPS_ELEMENT,
                    ravk_property_copy(static_cast<RavkProperty *>(g_ptr_array_index(list, i)))) != 0) {
                ravk_node_free(&merged);
                return nullptr;
            }
        }
    }
    return merged;
}

RavkNode *ravk_node_new_memory_transfer(RavkNode *upstream, RavkNode *downstream)
{
    if (upstream == nullptr || downstream == nullptr || !has_video(upstream->media)) return nullptr;
    // Only a definite 0, caps that cannot intersect, calls for a transfer. Both 1 and the unknown
    // -1 end here.
    if (ravk_node_can_link(upstream, downstream, nullptr) != 0) return nullptr;
    const int32_t a = upstream->video_backend, b = downstream->video_backend;
    uint32_t kind = 0;
    int32_t backend = 0;
    // Vulkan is tested before GL and GL before D3D11, and for each the downstream side comes
    // first. With GL upstream and D3D11 downstream, the first three tests fail and the fourth
    // picks a GL download.
    if (b == RAVK_BACKEND_VULKAN)
        kind = RAVK_FILTER_VULKAN_UPLOAD, backend = RAVK_BACKEND_VULKAN;
    else if (a == RAVK_BACKEND_VULKAN)
        kind = RAVK_FILTER_VULKAN_DOWNLOAD, backend = RAVK_BACKEND_VULKAN;
    else if (b == RAVK_BACKEND_GL)
        kind = RAVK_FILTER_GL_UPLOAD, backend = RAVK_BACKEND_GL;
    else if (a == RAVK_BACKEND_GL)
        kind = RAVK_FILTER_GL_DOWNLOAD, backend = RAVK_BACKEND_GL;
    else if (b == RAVK_BACKEND_D3D11)
        kind = RAVK_FILTER_D3D11_UPLOAD, backend = RAVK_BACKEND_D3D11;
    else if (a == RAVK_BACKEND_D3D11)
        kind = RAVK_FILTER_D3D11_DOWNLOAD, backend = RAVK_BACKEND_D3D11;
    else
        return nullptr;
    char name[RAVK_NODE_TEXT_SIZE];
    format_text(name, sizeof(name), "%s/%s/branch_%u", upstream->element_name,
                ravk_node_role_name(RAVK_NODE_FILTER, kind, RAVK_MEDIA_VIDEO), static_cast<uint32_t>(upstream->index));
    return new_top(RAVK_NODE_FILTER, kind, upstream->media, upstream->index,
                   ravk_filter_factory_name(kind, static_cast<uint32_t>(backend)), name, nullptr, 0, backend);
}

// ---- caps tests ----

int ravk_node_caps_is_any(RavkNode *node, int32_t side)
{
    if (node == nullptr || node->element == nullptr) return -1;
    g_autoptr(GstCaps) caps = app_caps(node);
    // A capsfilter is judged by the caps text it was given, before its pads are consulted.
    if (caps == nullptr && node->type == RAVK_NODE_CAPSFILTER) caps = parse_caps(node->caps);
    if (caps == nullptr) {
        g_autoptr(GstPad) pad = ravk_node_get_pad(node, side);
        if (pad == nullptr) return -1;
        caps = gst_pad_get_allowed_caps(pad);
        if (caps == nullptr) caps = gst_pad_get_current_caps(pad);
        if (caps == nullptr) caps = gst_pad_get_pad_template_caps(pad);
    }
    if (caps == nullptr) return -1;
    return gst_caps_is_any(caps) ? 1 : 0;
}

int ravk_node_can_link(RavkNode *upstream, RavkNode *downstream, const char *features)
{
    if (upstream == nullptr || downstream == nullptr || upstream->element == nullptr || downstream->element == nullptr)
        return -1;
    // The node's own caps text outranks the app source's caps, and those outrank the pad's, so a
    // restriction set on the node decides even when its pad could offer more.
    g_autoptr(GstCaps) out = parse_caps(upstream->caps);
    if (out == nullptr && upstream->type == RAVK_NODE_BINARY_SOURCE && is_appsrc(upstream))
        out = gst_app_src_get_caps(GST_APP_SRC(upstream->element));
    if (out == nullptr) out = pad_side_caps(upstream, RAVK_SIDE_SOURCE);
    g_autoptr(GstCaps) in = nullptr;
    if (downstream->type == RAVK_NODE_BINARY_SINK && is_appsink(downstream))
        in = gst_app_sink_get_caps(GST_APP_SINK(downstream->element));
    if (in == nullptr) in = pad_side_caps(downstream, RAVK_SIDE_SINK);
    int result = -1;
    if (out != nullptr && in != nullptr) {
        if (features != nullptr) {
            // The wanted features replace those of every structure in the downstream caps, which
            // must be writable first as they may be shared. Setting them hands over ownership, so
            // they are not freed here.
            GstCapsFeatures *wanted = gst_caps_features_from_string(features);
            in = gst_caps_make_writable(in);
            if (wanted != nullptr) gst_caps_set_features_simple(in, wanted);
        }
        result = gst_caps_can_intersect(out, in) ? 1 : 0;
    }
    return result;
}

int ravk_node_accepts_caps(RavkNode *node, int32_t side, const char *caps, uint32_t fourcc)
{
    if (node == nullptr || node->element == nullptr || caps == nullptr) return -1;
    // The 32 spare bytes hold the format suffix: ", format=(string)" is 17 characters, a
    // four-character code makes 21, and the terminator 22. "video/x-raw" with NV12 becomes
    // "video/x-raw, format=(string)NV12".
    char text[RAVK_NODE_TEXT_SIZE + 32];
    if (fourcc != RAVK_FOURCC_NONE) {
        char name[5];
        snprintf(text, sizeof(text), "%s, format=(string)%s", caps, ravk_fourcc_text(fourcc, name));
    } else {
        snprintf(text, sizeof(text), "%s", caps);
    }
    g_autoptr(GstCaps) own = app_caps(node);
    if (own == nullptr) own = static_pad_caps(node, side);
    if (own == nullptr) return -1;
    g_autoptr(GstCaps) wanted = parse_caps(text);
    if (wanted == nullptr) return -1;
    return gst_caps_can_intersect(own, wanted) ? 1 : 0;
}

// ---- chains ----

RavkChainElement *ravk_chain_append(RavkChain *chain, RavkNode *node)
{
    // In an empty chain last is NULL, which sends the insert down its front path; that path sets
    // both ends of the chain.
    return chain != nullptr ? ravk_chain_insert_after(chain, chain->last, node) : nullptr;
}

RavkChainElement *ravk_chain_insert_before(RavkChain *chain, RavkChainElement *before, RavkNode *node)
{
    if (chain == nullptr || node == nullptr) return nullptr;
    // No position means the end here, whereas in ravk_chain_insert_after it means the front. On
    // failure NULL comes back and the callers in this code free the node themselves.
    if (before == nullptr) return ravk_chain_append(chain, node);
    RavkChainElement *element = new_element(node);
    if (element == nullptr) return nullptr;
    element->next = before;
    element->previous = before->previous;
    if (before->previous != nullptr)
        before->previous->next = element;
    else
        chain->first = element;
    before->previous = element;
    return element;
}

RavkChainElement *ravk_chain_insert_after(RavkChain *chain, RavkChainElement *after, RavkNode *node)
{
    if (chain == nullptr || node == nullptr) return nullptr;
    RavkChainElement *element = new_element(node);
    if (element == nullptr) return nullptr;
    if (after == nullptr) {  // at the front (or into an empty chain)
        element->next = chain->first;
        if (chain->first != nullptr)
            chain->first->previous = element;
        else
            chain->last = element;
        chain->first = element;
        return element;
    }
    element->previous = after;
    element->next = after->next;
    if (after->next != nullptr)
        after->next->previous = element;
    else
        chain->last = element;
    after->next = element;
    return element;
}

// Deletes the element but not its node, so a caller that wants the node must read it first. The
// element pointer is dead afterwards.
void ravk_chain_unlink(RavkChain *chain, RavkChainElement *element)
{
    if (chain == nullptr || element == nullptr) return;
    if (element->previous != nullptr)
        element->previous->next = element->next;
    else
        chain->first = element->next;
    if (element->next != nullptr)
        element->next->previous = element->previous;
    else
        chain->last = element->previous;
    delete element;
}

// Frees the element together with its node but does not adjust neighbours or chain ends, so the
// element must not be part of a chain.
void ravk_chain_element_free(RavkChainElement **element)
{
    if (element == nullptr || *element == nullptr) return;
    ravk_node_free(&(*element)->node);
    delete *element;
    *element = nullptr;
}

void ravk_chain_free(RavkChain *chain)
{
    if (chain == nullptr) return;
    while (chain->last != nullptr) {
        // The node is fetched before the unlink, which deletes the element holding it. The chain
        // structure itself is not freed and ends up empty.
        RavkNode *node = chain->last->node;
        ravk_chain_unlink(chain, chain->last);
        ravk_node_free(&node);
    }
}

int ravk_chain_merge(RavkChain *chain, RavkNodeReplacedFn replaced, void *user)
{
    if (chain == nullptr || chain->first == nullptr) return -1;
    RavkChainElement *element = chain->first;
    while (element != nullptr && element->next != nullptr) {
        RavkNode *a = element->node, *b = element->next->node;
        // Neighbours merge when type and kind both agree, or when they use the same factory even
        // if type or kind differ.
        const bool same = (a->type == b->type && a->kind == b->kind) || strcmp(a->factory_name, b->factory_name) == 0;
        if (!same) {
            element = element->next;
            continue;
        }
        RavkNode *merged = ravk_node_merge(a, b);
        if (merged == nullptr) return -1;
        if (replaced != nullptr) {
            // Both old nodes are still alive during these calls, so a holder can compare its
            // pointer and switch to the merged node. They are freed only once the chain no longer
            // refers to them.
            replaced(a, merged, user);
            replaced(b, merged, user);
        }
        ravk_chain_unlink(chain, element->next);
        // The position does not advance after a merge, so the result is compared with its new
        // neighbour: three equal nodes in a row become one in two rounds.
        element->node = merged;
        ravk_node_free(&a);
        ravk_node_free(&b);
    }
    return 0;
}

int ravk_chain_place_companions(RavkChain *chain)
{
    if (chain == nullptr) return -1;
    for (RavkChainElement *element = chain->first; element != nullptr;) {
        RavkNode *owner = element->node;
        RavkChainElement *after = element;
        // Companions are taken from the end of the list, so c1, c2, c3 come out as c3, c2, c1 on
        // either side of the owner. For those placed after it, the insertion point moves along
        // with each one.
        while (owner->companions_last != nullptr) {
            RavkNode *companion = owner->companions_last;
            companion_unlink(owner, companion);
            companion->owner = nullptr;  // a chain node from now on
            RavkChainElement *placed = companion->position == RAVK_COMPANION_BEFORE
                                           ? ravk_chain_insert_before(chain, element, companion)
                                           : ravk_chain_insert_after(chain, after, companion);
            if (placed == nullptr) {
                ravk_node_free(&companion);
                return -1;
            }
            if (companion->position != RAVK_COMPANION_BEFORE) after = placed;
        }
        // Continues behind the last companion placed, so companions just inserted are not visited
        // as owners.
        element = after->next;
    }
    return 0;
}

int ravk_chain_tidy(RavkChain *chain, RavkNodeReplacedFn replaced, void *user)
{
    if (chain == nullptr) return -1;
    for (bool again = true; again;) {
        again = false;
        for (RavkChainElement *e = chain->first; e != nullptr && e->next != nullptr; e = e->next) {
            if (!is_transfer_pair(e->node, e->next->node)) continue;
            // The second element goes first, as it is reached through e. Both are then gone, so
            // the scan restarts from the front, which also catches pairs that have just become
            // neighbours: GL download, Vulkan download, Vulkan upload, GL upload vanishes in two
            // passes.
            drop_element(chain, e->next, replaced, user);
            drop_element(chain, e, replaced, user);
            again = true;
            break;
        }
    }
    for (RavkChainElement *e = chain->first; e != nullptr && e->next != nullptr; e = e->next) {
        const int any = ravk_node_caps_is_any(e->next->node, RAVK_SIDE_SINK);
        const int features = caps_features_any(e->next->node);
        // Both tests must say a clear 0. An input that takes anything needs no transfer, and -1
        // means the caps are unknown.
        if (any != 0 || features != 0) continue;
        RavkNode *transfer = ravk_node_new_memory_transfer(e->node, e->next->node);
        if (transfer == nullptr) continue;
        RavkChainElement *inserted = ravk_chain_insert_after(chain, e, transfer);
        if (inserted == nullptr) {
            ravk_node_free(&transfer);
            return -1;
        }
        // Stepping onto the new node makes the loop continue with the old downstream node, so each
        // original pair gets at most one transfer.
        e = inserted;
    }
    return 0;
}

int ravk_chain_add_to_pipeline(RavkNode *pipeline, RavkChain *chain)
{
    if (chain == nullptr) return -1;
    // Stops at the first node that fails; those added before it stay in the pipeline. An empty
    // chain succeeds, unlike in ravk_chain_link.
    for (RavkChainElement *e = chain->first; e != nullptr; e = e->next)
        if (ravk_pipeline_add_node(pipeline, e->node) != 0) return -1;
    return 0;
}

int ravk_chain_link(RavkChain *chain)
{
    if (chain == nullptr || chain->first == nullptr) return -1;
    RavkChainElement *last_tee = nullptr;
    RavkChainElement *upstream = chain->first;
    for (RavkChainElement *e = chain->first->next; e != nullptr; e = e->next) {
        // The first pass links only nodes with index 1, starting from the first element whatever
        // its index. In source(1), tee(1), sink(1), encoder(2), sink(2), it joins the source, the
        // tee and the first sink.
        if (e->node->index != 1) continue;
        if (ravk_node_link(upstream->node, e->node) != 0) return -1;
        // Needed for a tee at the very front, which is never e in this loop; the next line covers
        // the others, including a tee at the end.
        if (upstream->node->type == RAVK_NODE_TEE) last_tee = upstream;
        if (e->node->type == RAVK_NODE_TEE) last_tee = e;
        upstream = e;
    }
    // The index 2 line hangs off the last tee found, so in the example above the tee also feeds
    // the encoder and then the second sink. Without a tee it starts from the first element.
    upstream = last_tee != nullptr ? last_tee : chain->first;
    for (RavkChainElement *e = upstream->next; e != nullptr; e = e->next) {
        if (e->node->index != 2) continue;
        if (ravk_node_link(upstream->node, e->node) != 0) return -1;
        upstream = e;
    }
    return 0;
}

int ravk_branches_finish(RavkNode *pipeline, RavkBranchList *branches, RavkNodeReplacedFn replaced, void *user)
{
    if (pipeline == nullptr || branches == nullptr) return -1;
    RavkBranch *assembled[3] = {};
    for (uint32_t kind = 0; kind < 3; ++kind) {
        RavkBranch *branch = branches->first;
        while (branch != nullptr && branch->kind != kind) branch = branch->next;
        if (branch == nullptr) continue;
        // The order matters: companions are placed before tidying so that they take part in its
        // caps checks, and transfers are inserted before adding so that they reach the pipeline
        // too. A branch with an empty chain fails in the merge and ends the whole call.
        if (ravk_chain_merge(&branch->chain, replaced, user) != 0 || ravk_chain_place_companions(&branch->chain) != 0 ||
            ravk_chain_tidy(&branch->chain, replaced, user) != 0 ||
            ravk_chain_add_to_pipeline(pipeline, &branch->chain) != 0)
            return -1;
        assembled[kind] = branch;
    }
    // Linking waits until all assembled branches are in the pipeline, since GStreamer links
    // elements only within a common parent. A failure undoes nothing; that is left to the caller.
    for (RavkBranch *branch : assembled)
        if (branch != nullptr && ravk_chain_link(&branch->chain) != 0) return -1;
    return 0;
}

RavkBranch *ravk_branch_append(RavkBranchList *branches, uint32_t kind)
{
    if (branches == nullptr) return nullptr;
    RavkBranch *branch = new (std::nothrow) RavkBranch();
    if (branch == nullptr) return nullptr;
    branch->kind = kind;
    branch->previous = branches->last;
    if (branches->last != nullptr)
        branches->last->next = branch;
    else
        branches->first = branch;
    branches->last = branch;
    return branch;
}

void ravk_branches_free(RavkBranchList *branches)
{
    if (branches == nullptr) return;
    while (branches->last != nullptr) {
        RavkBranch *branch = branches->last;
        // The tail moves back before the branch is deleted, so the list never ends in a freed
        // branch. The head is cleared only after the loop.
        branches->last = branch->previous;
        ravk_chain_free(&branch->chain);
        delete branch;
    }
    branches->first = nullptr;
}
