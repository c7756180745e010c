/*
 * Applies raw request records to the pipelines that play the display's video and reads colour
 * values back from them. Colour and scale calls reach the first consumer through FirstConsumer;
 * aspect, window, move and redraw calls reach every consumer with video through
 * for_each_video_pipeline. Either way the path is video node, consumer, then the pipeline behind
 * the consumer's handle, with a reference held on each until the element call has returned. No
 * element is remembered between calls, so each one looks the path up again. A record is checked
 * for length and copied out before any lookup.
 */
#include "engine/picture.h"

#include <cmath>
#include <cstring>

#include "core/handle.h"
#include "core/store.h"
#include "ravelkit/consumer.h"

namespace {

// The enumerators index kChannels, so the two must keep the same order.
enum Channel { kBrightness, kContrast, kSaturation, kHue };

struct ChannelScale {
    const char *name;
    int64_t minimum;
    int64_t maximum;
    double offset;  // added to the 0..100 position
};

// The limits are only reported in answers; the offset does the shifting. For HUE the middle
// position 50 plus -50 gives 0, and the ends 0 and 100 give -50 and 50.
const ChannelScale kChannels[] = {
    {"BRIGHTNESS", 0, 100, 0.0},
    {"CONTRAST", 0, 100, 0.0},
    {"SATURATION", 0, 100, 0.0},
    {"HUE", -50, 50, -50.0},
};

// The first consumer of the video node, held for the scope.
class FirstConsumer {
public:
    explicit FirstConsumer(EngineDisplay *display) : node_(engine_profile_video_slot(display))
    {
        // Without a video node consumer_ stays empty, so callers need to test only get().
        if (node_) consumer_ = core_store_first_ref<EngineConsumer>(node_->streams);
    }

    EngineConsumer *get() const { return consumer_.get(); }

private:
    // Members are destroyed in reverse order: the consumer's reference is given back while the
    // node whose `streams` store it came from is still held. Swapping the two would break that.
    CoreStoreRef<EngineProfile> node_;
    CoreStoreRef<EngineConsumer> consumer_;
};

// Calls fn for every consumer of the video node whose media has video,
// with its pipeline; fn answers whether it changed something. The count
// of changes, or -1 without a video node.
template <typename Fn>
int for_each_video_pipeline(EngineDisplay *display, Fn fn)
{
    const CoreStoreRef<EngineProfile> node = engine_profile_video_slot(display);
    // -1 keeps "no video node" apart from 0, "no pipeline changed"; engine_display_set_aspect
    // answers the two differently.
    if (node.get() == nullptr) return -1;
    int changed = 0;
    core_store_for_each<EngineConsumer>(node->streams, [&fn, &changed](const EngineConsumer *consumer) {
        if ((consumer->mediaMask & RAVK_MEDIA_VIDEO) == 0) return;
        // The handle is loaded once and turned into a reference, which keeps the pipeline for the
        // length of fn. A consumer whose handle yields no pipeline is skipped and not counted.
        RavkConsumerRef pipeline(consumer->object.load());
        if (pipeline.get() != nullptr && fn(pipeline.get())) changed++;
    });
    return changed;
}

bool overlay_sink_element(const RavkConsumer *c) { return ravk_node_is_video_overlay(c->video_sink) == 1; }

// The element that balances the colours of the first consumer's pipeline:
// its colour-balance element, else a sink that balances itself; NULL when
// the pipeline was not asked for it or could not provide it.
RavkNode *balance_element(const RavkConsumer *c)
{
    // The configured option is tested first, so a self-balancing sink is not used either when
    // colour balance was not asked for.
    if (c == nullptr || (c->config.video_options & ENGINE_FEATURE_COLOR_BALANCE) == 0) return nullptr;
    if (c->color_balance != nullptr) return c->color_balance;
    if (c->video_sink != nullptr &&
        (c->video_sink->kind == RAVK_SINK_XV_IMAGE || c->video_sink->kind == RAVK_SINK_V4L2))
        return c->video_sink;
    return nullptr;
}

bool is_set(const RavkColorBalanceValue &v)
{
    // The flags field is not consulted: a channel counts as set only when its value and both
    // limits are.
    return v.value != RAVK_COLOR_BALANCE_UNSET && v.minimum != RAVK_COLOR_BALANCE_UNSET &&
           v.maximum != RAVK_COLOR_BALANCE_UNSET;
}

CoreResult get_channel(EngineDisplay *display, Channel which, void *answer, uint64_t length)
{
    if (answer == nullptr || length < sizeof(EngineColorBalanceRequest)) return CORE_ERR_INVALID;
    const ChannelScale &scale = kChannels[which];
    RavkColorBalanceValue out = {RAVK_COLOR_BALANCE_UNSET, RAVK_COLOR_BALANCE_UNSET, RAVK_COLOR_BALANCE_UNSET,
                                 RAVK_COLOR_BALANCE_UNSET};
    // The unset answer is written before any lookup, so every CORE_ERR below leaves a defined
    // record instead of the caller's old bytes. memcpy is used because the buffer is raw bytes
    // with no promised alignment.
    std::memcpy(static_cast<uint8_t *>(answer) + offsetof(EngineColorBalanceRequest, value), &out, sizeof(out));
    FirstConsumer first(display);
    if (first.get() == nullptr) return CORE_ERR;
    RavkConsumerRef pipeline(first.get()->object.load());
    RavkNode *element = balance_element(pipeline.get());
    if (element == nullptr) return CORE_ERR;
    RavkColorBalanceValue channel;
    if (ravk_node_get_color_balance(element, scale.name, &channel) != 0) return CORE_ERR;
    if (is_set(channel)) {
        // Each term becomes a double before the subtraction, so widely spaced limits cannot
        // overflow an integer. A channel of -1000..1000 standing at 250 gives 1250 / 2000 * 100 =
        // 62.5.
        const double position = (double(channel.value) - double(channel.minimum)) /
                                (double(channel.maximum) - double(channel.minimum)) * 100.0;
        // The fraction is dropped towards zero after the offset is added: position 62.5 reads as
        // 62 for brightness and as 12 for hue, and position 37.5 reads as -12 for hue, not -13.
        const double value = std::trunc(position + scale.offset);
        // A zero-width channel gives no number; a value outside the signed
        // 64-bit range none that fits.
        if (std::isfinite(value) && value >= -9223372036854775808.0 && value < 9223372036854775808.0)
            out = {1, scale.minimum, scale.maximum, int64_t(value)};
    }
    // Reached with `out` still unset when the channel has no usable values; that is a CORE_OK
    // answer, unlike a missing element.
    std::memcpy(static_cast<uint8_t *>(answer) + offsetof(EngineColorBalanceRequest, value), &out, sizeof(out));
    return CORE_OK;
}

CoreResult set_channel(EngineDisplay *display, Channel which, const void *request, uint64_t length)
{
    if (request == nullptr || length < sizeof(EngineColorBalanceRequest)) return CORE_ERR_INVALID;
    EngineColorBalanceRequest in;
    std::memcpy(&in, request, sizeof(in));
    FirstConsumer first(display);
    if (first.get() == nullptr) return CORE_ERR;
    RavkConsumerRef pipeline(first.get()->object.load());
    RavkNode *element = balance_element(pipeline.get());
    if (element == nullptr) return CORE_ERR;
    // The caller's own minimum and maximum go along with the value, and the mapping is done by the
    // element call. The limits in kChannels play no part in setting.
    return ravk_node_set_color_balance(element, kChannels[which].name, &in.value) == 0 ? CORE_OK : CORE_ERR;
}

}  // namespace

CoreResult engine_display_get_brightness(EngineDisplay *display, void *answer, uint64_t length)
{
    return get_channel(display, kBrightness, answer, length);
}

CoreResult engine_display_get_contrast(EngineDisplay *display, void *answer, uint64_t length)
{
    return get_channel(display, kContrast, answer, length);
}

CoreResult engine_display_get_saturation(EngineDisplay *display, void *answer, uint64_t length)
{
    return get_channel(display, kSaturation, answer, length);
}

CoreResult engine_display_get_hue(EngineDisplay *display, void *answer, uint64_t length)
{
    return get_channel(display, kHue, answer, length);
}

CoreResult engine_display_set_brightness(EngineDisplay *display, const void *request, uint64_t length)
{
    return set_channel(display, kBrightness, request, length);
}

CoreResult engine_display_set_contrast(EngineDisplay *display, const void *request, uint64_t length)
{
    return set_channel(display, kContrast, request, length);
}

CoreResult engine_display_set_saturation(EngineDisplay *display, const void *request, uint64_t length)
{
    return set_channel(display, kSaturation, request, length);
}

CoreResult engine_display_set_hue(EngineDisplay *display, const void *request, uint64_t length)
{
    return set_channel(display, kHue, request, length);
}

CoreResult engine_display_set_scale(EngineDisplay *display, const void *request, uint64_t length)
{
    if (request == nullptr || length < sizeof(EngineScaleRequest)) return CORE_ERR_INVALID;
    EngineScaleRequest in;
    std::memcpy(&in, request, sizeof(in));
    FirstConsumer first(display);
    if (first.get() == nullptr) return CORE_ERR;
    RavkConsumerRef pipeline(first.get()->object.load());
    const RavkConsumer *c = pipeline.get();
    if (c == nullptr || (c->config.video_options & ENGINE_FEATURE_SCALING) == 0) return CORE_ERR;
    // A Direct3D 11 video sink does the scaling itself; with any other sink the pipeline's reshape
    // element does it.
    RavkNode *element =
        c->video_sink != nullptr && c->video_sink->kind == RAVK_SINK_D3D11VIDEO ? c->video_sink : c->reshape;
    // Only -2 is reported as a bad factor; every other failure becomes CORE_ERR.
    switch (ravk_node_set_scale(element, in.scaleX, in.scaleY)) {
    case 0: return CORE_OK;
    case -2: return CORE_ERR_INVALID;
    default: return CORE_ERR;
    }
}

CoreResult engine_display_set_aspect(EngineDisplay *display, const void *request, uint64_t length)
{
    if (request == nullptr || length < sizeof(EngineAspectRequest)) return CORE_ERR_INVALID;
    EngineAspectRequest in;
    std::memcpy(&in, request, sizeof(in));
    const int changed = for_each_video_pipeline(display, [&](RavkConsumer *c) {
        if (c->video_sink == nullptr || c->video_sink->element == nullptr) return false;
        // Only the listed sink kinds are given the property. Another kind counts as unchanged, so
        // a node with none of these ends in CORE_ERR; a new sink kind that supports it must be
        // added here.
        switch (c->video_sink->kind) {
        case RAVK_SINK_GLIMAGE:
        case RAVK_SINK_VAAPI:
        case RAVK_SINK_OSXVIDEO:
        case RAVK_SINK_D3D11VIDEO:
        case RAVK_SINK_XV_IMAGE:
        case RAVK_SINK_V4L2: break;
        default: return false;
        }
        return ravk_node_set_force_aspect_ratio(c->video_sink, in.force != 0) == 0;
    });
    // Without a node there is nothing to fail on, hence CORE_DONE; a node where no sink accepted
    // the setting is an error.
    if (changed < 0) return CORE_DONE;
    return changed > 0 ? CORE_OK : CORE_ERR;
}

CoreResult engine_display_set_window(EngineDisplay *display, const void *request, uint64_t length)
{
    if (request == nullptr || length < sizeof(RavkRectangle)) return CORE_ERR_INVALID;
    RavkRectangle rectangle;
    std::memcpy(&rectangle, request, sizeof(rectangle));
    const int changed = for_each_video_pipeline(display, [&](RavkConsumer *c) {
        // The overlay test comes first, so the rectangle is never offered to a sink of another
        // sort. A refused rectangle is not counted.
        return overlay_sink_element(c) && ravk_node_set_render_rectangle(c->video_sink, &rectangle) == 0;
    });
    // The counts -1 and 0 are answered alike here, unlike in engine_display_set_aspect.
    return changed > 0 ? CORE_OK : CORE_DONE;
}

CoreResult engine_display_move_to_window(EngineDisplay *display, uint64_t handle)
{
    if (handle == 0) return CORE_DONE;
    const int changed = for_each_video_pipeline(display, [&](RavkConsumer *c) {
        // The handle must be accepted before the redraw below, so that the picture is drawn into
        // the new window. A sink that refuses it is neither redrawn nor counted.
        if (ravk_node_draws_into_window(c->video_sink) == 0 ||
            ravk_node_set_window_handle(c->video_sink, handle) != 0)
            return false;
        ravk_node_expose(c->video_sink);
        return true;
    });
    return changed > 0 ? CORE_OK : CORE_DONE;
}

CoreResult engine_display_expose(EngineDisplay *display)
{
    const int changed = for_each_video_pipeline(display, [](RavkConsumer *c) {
        if (!overlay_sink_element(c)) return false;
        for (int i = 0; i < 2; ++i) ravk_node_expose(c->video_sink);
        // Counts the sink as redrawn whatever the expose calls did; their results are not looked
        // at.
        return true;
    });
    return changed > 0 ? CORE_OK : CORE_DONE;
}
