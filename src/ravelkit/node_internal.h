// Private to the node code (node.cpp, creating nodes, their set-up and
// property records; node_graph.cpp, pads, the graph, caps tests and chains):
// the helpers both halves call, defined in node.cpp. Not installed; node.h
// is the interface.
#pragma once

#include <cstddef>
#include <cstdint>

#include "ravelkit/node.h"

namespace ravk_node_detail
{

const char *const kLog = "ravelkit.node";

__attribute__((format(printf, 3, 4))) void format_text(char *out, size_t size, const char *format, ...);
bool has_video(RavkMediaFlags media);
int add(RavkNode *node, uint32_t list, RavkProperty *record);
void companion_unlink(RavkNode *holder, RavkNode *node);
GstCaps *parse_caps(const char *text);
bool is_appsrc(const RavkNode *node);
RavkNode *new_top(uint32_t type, uint32_t kind, RavkMediaFlags media, int32_t index, const char *factory,
                  const char *name, const char *caps, uint32_t audio_backend, int32_t video_backend);
RavkChainElement *new_element(RavkNode *node);

}  // namespace ravk_node_detail
