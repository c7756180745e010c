/*
 * Turns a device record into a filled source descriptor: the factory name, caps text, FourCC,
 * attributes and element properties for one device. The ravk_source_new_ builders create the
 * descriptor themselves and return it, or free it and return null when a step they check fails.
 * The two ravk_source_setup_ functions fill a descriptor and operations table the caller already
 * has, and leave freeing to the caller. Both kinds work through the table, so it must be filled
 * before any slot is called. Caps text grows piece by piece, media type first, and properties are
 * added in the order they are to be set.
 */
#include "ravelkit/source_elements.h"

#include <gst/gst.h>

#include <cstdio>
#include <cstring>

#include "ravelkit/elements.h"
#include "ravelkit/property.h"

namespace {

// All bits set marks a mode field as not given; zero is treated the same way by usable().
constexpr uint32_t UNSET32 = 0xFFFFFFFFu;

// Size and rate parts are tested in pairs with this before they go into caps, so a half-known size
// such as 1920 by 0 is left out as a whole, and no fraction gets a zero denominator.
bool usable(uint32_t v) { return v != 0 && v != UNSET32; }

// Appends a property record; a record that cannot be made or added fails
// the builder.
bool add(RavkSourceOps *ops, RavkSourceDescriptor *d, RavkProperty *property)
{
    // Callers nest the property constructor straight into the call, so a failed constructor
    // arrives here as null and needs no check of its own.
    if (property == nullptr) return false;
    // The descriptor owns the record only after a 0 return. On refusal it is still ours and must
    // be freed here; freeing it after success would leave the descriptor with a dangling pointer.
    if (ops->add_property(d, property) != 0) {
        ravk_property_free(property);
        return false;
    }
    return true;
}

// A device flagged as having no timestamps counts as success, so callers can treat false purely as
// a failure to add the property.
bool add_timestamp(RavkSourceOps *ops, RavkSourceDescriptor *d, const RavkDeviceRecord *r)
{
    if (r->flags & RAVK_DEVICE_NO_TIMESTAMP) return true;
    return add(ops, d, ravk_property_new_boolean("do-timestamp", 1));
}

// A record text as a terminated string.
void text_of(const RavkDeviceText &t, char out[RAVK_DEVICE_TEXT_SIZE + 1])
{
    // The length is cut to the size of the record's text field, and the output has one byte more
    // than that, so the terminator fits even when the field is completely full.
    uint64_t n = t.length < RAVK_DEVICE_TEXT_SIZE ? t.length : RAVK_DEVICE_TEXT_SIZE;
    memcpy(out, t.text, n);
    out[n] = 0;
}

// Builds a view, not a copy: data points into the record, so the buffer must not outlive it, be
// freed or be written through. The const_cast is there only because the buffer type has no const
// form.
CoreBuffer name_of(const RavkDeviceRecord *r)
{
    CoreBuffer b{};
    b.tag = r->name.tag;
    b.capacity = RAVK_DEVICE_TEXT_SIZE;
    b.length = r->name.length < RAVK_DEVICE_TEXT_SIZE ? r->name.length : RAVK_DEVICE_TEXT_SIZE;
    b.data = reinterpret_cast<uint8_t *>(const_cast<char *>(r->name.text));
    return b;
}

// A codec lacking either name adds nothing and still succeeds; false means only that the append
// itself failed. With both names the piece is a plain "type/subtype", which must come before any
// field of the caps.
bool append_media_type(RavkSourceOps *ops, RavkSourceDescriptor *d, uint32_t codec)
{
    const char *type = ravk_media_type_name(codec);
    const char *subtype = ravk_media_subtype_name(codec);
    if (type == nullptr || subtype == nullptr) return true;
    return ops->append_caps_fmt(d, "%s/%s", type, subtype) == 0;
}

// Lets a builder free and leave in one statement. Only this function's copy of the pointer is
// nulled, so the caller must return at once and not touch its own.
RavkSourceDescriptor *fail(RavkSourceDescriptor *d)
{
    ravk_source_desc_free(&d);
    return nullptr;
}

}  // namespace

// Compares the whole 32-bit code with each row in turn. Each code array has room for four
// characters and the terminator.
uint32_t ravk_codec_id_from_video_fourcc(uint32_t fourcc)
{
    static const struct {
        char code[5];
        uint32_t codec;
    } table[] = {
        {"av01", RAVK_VIDEO_AV1}, {"H264", RAVK_VIDEO_H264}, {"H265", RAVK_VIDEO_H265}, {"MJPG", RAVK_VIDEO_MJPEG},
        {"VP8X", RAVK_VIDEO_VP8}, {"VP9X", RAVK_VIDEO_VP9},   {"theo", RAVK_VIDEO_THEORA},
    };
    for (const auto &row : table)
        if (fourcc == core_fourcc(row.code)) return ravk_video_codec_id(row.codec);
    // A code that is not in the table counts as raw video, so pixel format codes need no rows and
    // an unknown code is not reported as an error.
    return ravk_video_codec_id(RAVK_VIDEO_RAW);
}

// Several AAC codes map to one codec id. The blank in "aac " and "OGG " is the fourth byte of the
// code and must stay.
uint32_t ravk_codec_id_from_audio_fourcc(uint32_t fourcc)
{
    static const struct {
        char code[5];
        uint32_t codec;
    } table[] = {
        {"aac ", RAVK_AUDIO_AAC}, {"aace", RAVK_AUDIO_AAC}, {"aacf", RAVK_AUDIO_AAC},   {"aacg", RAVK_AUDIO_AAC},
        {"aach", RAVK_AUDIO_AAC}, {"aacl", RAVK_AUDIO_AAC}, {"aacp", RAVK_AUDIO_AAC},   {"aacs", RAVK_AUDIO_AAC},
        {"opus", RAVK_AUDIO_OPUS}, {"alaw", RAVK_AUDIO_ALAW}, {"ulaw", RAVK_AUDIO_MULAW}, {"OGG ", RAVK_AUDIO_VORBIS},
    };
    for (const auto &row : table)
        if (fourcc == core_fourcc(row.code)) return ravk_audio_codec_id(row.codec);
    // As with video, whatever the table does not list is taken as raw samples.
    return ravk_audio_codec_id(RAVK_AUDIO_RAW);
}

// Frames for the GStreamer backend are fed in by the application, while PipeWire is captured from
// a screen cast, hence the different node types. Any other backend yields 0, which is neither of
// them.
int32_t ravk_source_app_video_node_type(int32_t backend)
{
    if (backend == RAVK_BACKEND_GSTREAMER) return RAVK_NODE_BINARY_SOURCE;
    if (backend == RAVK_BACKEND_PIPEWIRE) return RAVK_NODE_CAPTURE_SOURCE;
    return 0;
}

RavkSourceDescriptor *ravk_source_new_audio_capture(RavkSourceOps *ops, const RavkDeviceRecord *r)
{
    if (ops == nullptr || r == nullptr) return nullptr;
    const RavkAudioFormat &f = r->tail.audio.format;
    // Refused before anything is allocated, since rate, channels and sample format all go into the
    // caps below without further tests.
    if (!core_audio_format_complete(&f)) return nullptr;
    const CoreBuffer name = name_of(r);
    // The record carries the device object as an integer. The descriptor takes a reference of its
    // own, so the record's reference is neither used up nor released here.
    auto *device = reinterpret_cast<GstDevice *>(uintptr_t(r->tail.audio.device_object));
    RavkSourceDescriptor *d =
        ravk_source_desc_new(ops, &r->id, &name, RAVK_NODE_CAPTURE_SOURCE, RAVK_CLASS_NATIVE, RAVK_MEDIA_AUDIO, device,
                             (r->flags & RAVK_DEVICE_DEFAULT) ? 1 : 0, (r->flags & RAVK_DEVICE_LOOPBACK) ? 1 : 0,
                             r->backend, 0);
    if (d == nullptr) return nullptr;
    char format_text[16];
    ravk_audio_format_text(&f, format_text, sizeof(format_text));
    // For 48000 Hz, two channels and 16-bit signed little-endian samples this gives "audio/x-raw,
    // rate=48000, channels=2, layout=(string)interleaved, format=(string)S16LE".
    ops->append_caps_fmt(d, "audio/x-raw, rate=%d, channels=%d, layout=(string)interleaved, format=(string)%s",
                         int(f.rate), int(f.channels), format_text);
    ops->set_factory(d, ravk_audio_source_factory_name(uint32_t(r->backend), RAVK_SOURCE_VARIANT_DEVICE));
    ops->set_fourcc(d, core_fourcc("lpcm"));
    if (ops->set_attribute(d, RAVK_ATTR_AUDIO_FORMAT, &f, sizeof(f)) != 0) return fail(d);

    if (!add_timestamp(ops, d, r)) return fail(d);
    char path[RAVK_DEVICE_TEXT_SIZE + 1];
    text_of(r->path, path);
    // An empty path adds no property, which leaves the element on its own default device.
    // PipeWire's element names its target differently from the others.
    if (path[0] != 0 &&
        !add(ops, d, ravk_property_new_string(r->backend == RAVK_AUDIO_BACKEND_PIPEWIRE ? "target-object" : "device", path)))
        return fail(d);
    // A sound server's clock stands still while the server does: as the
    // pipeline's clock, a server held up for 5 s left the capture's
    // timestamps 5 s behind for good and the pipeline's clock stopped for
    // seconds after it. Slaved to the system clock, the capture skips the
    // stall and comes back in step.
    if ((r->backend == RAVK_AUDIO_BACKEND_WASAPI || r->backend == RAVK_AUDIO_BACKEND_WASAPI2 ||
         r->backend == RAVK_AUDIO_BACKEND_PULSE) &&
        !add(ops, d, ravk_property_new_boolean("provide-clock", 0)))
        return fail(d);
    // An index of -1 means none was given; 0 is a real index and is set. The OSX element takes its
    // number under "device".
    if (r->tail.audio.index != -1 &&
        !add(ops, d, ravk_property_new_int(r->backend == RAVK_AUDIO_BACKEND_OSX ? "device" : "device-index",
                                           r->tail.audio.index)))
        return fail(d);
    return d;
}

RavkSourceDescriptor *ravk_source_new_camera(RavkSourceOps *ops, const RavkDeviceRecord *r)
{
    if (ops == nullptr || r == nullptr) return nullptr;
    const CoreBuffer name = name_of(r);
    // For a camera the handle field holds a device object; ravk_source_new_screen reads the same
    // field as a monitor handle.
    auto *device = reinterpret_cast<GstDevice *>(uintptr_t(r->tail.video.handle));
    RavkSourceDescriptor *d = ravk_source_desc_new(ops, &r->id, &name, RAVK_NODE_CAPTURE_SOURCE, RAVK_CLASS_NATIVE,
                                                   RAVK_MEDIA_VIDEO, device, 0, 0, 0, r->backend);
    if (d == nullptr) return nullptr;
    ops->set_factory(d, ravk_video_source_factory_name(uint32_t(r->backend), RAVK_SOURCE_VARIANT_DEVICE));
    // The caps name no size, rate or format, so they do not narrow what the camera may negotiate.
    // The record's mode goes only into the attribute below.
    ops->append_caps(d, "video/x-raw");
    const double scale = 1.0;
    if (ops->set_attribute(d, RAVK_ATTR_SCALE, &scale, sizeof(scale)) != 0 ||
        ops->set_attribute(d, RAVK_ATTR_VIDEO_MODE, &r->tail.video.mode, sizeof(CoreVideoMode)) != 0)
        return fail(d);
    if (!add_timestamp(ops, d, r)) return fail(d);
    if (r->tail.video.index != -1 && !add(ops, d, ravk_property_new_int("device-index", r->tail.video.index)))
        return fail(d);
    return d;
}

RavkSourceDescriptor *ravk_source_new_screen(RavkSourceOps *ops, const RavkDeviceRecord *r)
{
    if (ops == nullptr || r == nullptr) return nullptr;
    const CoreBuffer name = name_of(r);
    const int32_t backend = r->backend;
    const RavkDeviceVideoTail &v = r->tail.video;
    // A screen has no device monitor object, so the device is null and the element is described by
    // factory name and properties alone.
    RavkSourceDescriptor *d = ravk_source_desc_new(ops, &r->id, &name, RAVK_NODE_CAPTURE_SOURCE, RAVK_CLASS_SCREEN,
                                                   RAVK_MEDIA_VIDEO, nullptr, 0, 0, 0, backend);
    if (d == nullptr) return nullptr;
    ops->set_factory(d, ravk_video_source_factory_name(uint32_t(backend), RAVK_SOURCE_VARIANT_DEVICE));
    // The memory feature in the caps asks for frames that stay in Direct3D 11 textures instead of
    // system memory.
    if (backend == RAVK_BACKEND_D3D11)
        ops->append_caps_fmt(d, "video/x-raw(memory:%s)", "D3D11Memory");
    else
        ops->append_caps(d, "video/x-raw");
    const bool capture_backend = backend == RAVK_BACKEND_X11 || backend == RAVK_BACKEND_AVF ||
                                 backend == RAVK_BACKEND_D3D11 || backend == RAVK_BACKEND_D3D9;
    // "NONE" is the code for no format. On backends outside this group the record's format is
    // ignored, and neither the FourCC nor the caps get it.
    if (r->format_code != core_fourcc("NONE") && capture_backend) {
        char text[5];
        ops->set_fourcc(d, r->format_code);
        ops->append_caps_fmt(d, "format=(string)%s", ravk_fourcc_text(r->format_code, text));
    }
    // Only the two Direct3D backends get a size in the caps; for the others the record's size is
    // kept in the mode attribute alone.
    if (usable(v.mode.width) && usable(v.mode.height) && (backend == RAVK_BACKEND_D3D11 || backend == RAVK_BACKEND_D3D9))
        ops->append_caps_fmt(d, "width=%u, height=%u", v.mode.width, v.mode.height);
    // A record rate of 60/1 becomes a fixed "framerate=(fraction)60/1" for X11 and D3D9. For AVF
    // and D3D11 it becomes framerate 0/1, which in GStreamer means a variable rate, with 60/1 as
    // the maximum. Other backends get no rate.
    if (usable(v.mode.rate_num) && usable(v.mode.rate_den)) {
        if (backend == RAVK_BACKEND_X11 || backend == RAVK_BACKEND_D3D9)
            ops->append_caps_fmt(d, "framerate=(fraction)%u/%u", v.mode.rate_num, v.mode.rate_den);
        else if (backend == RAVK_BACKEND_AVF || backend == RAVK_BACKEND_D3D11)
            ops->append_caps_fmt(d, "framerate=(fraction)0/1, max-framerate=(fraction)%u/%u", v.mode.rate_num,
                                 v.mode.rate_den);
    }
    const struct {
        const char *name;
        int64_t value;
    } rect[] = {{"startx", v.start_x}, {"endx", v.end_x}, {"starty", v.start_y}, {"endy", v.end_y}};
    // Each edge is tested by itself, so a record may give only some of them. The test must come
    // before the narrowing to 32 bits, which could change the unset marker.
    for (const auto &field : rect)
        if (field.value != RAVK_RECT_UNSET && !add(ops, d, ravk_property_new_uint(field.name, uint32_t(field.value))))
            return fail(d);
    if (ops->set_attribute(d, RAVK_ATTR_SCALE, &v.scale, sizeof(v.scale)) != 0 ||
        ops->set_attribute(d, RAVK_ATTR_VIDEO_MODE, &v.mode, sizeof(v.mode)) != 0)
        return fail(d);
    if (!add(ops, d, ravk_property_new_uint("blocksize", 65536)) || !add_timestamp(ops, d, r)) return fail(d);

    char path[RAVK_DEVICE_TEXT_SIZE + 1];
    text_of(r->path, path);
    // Ways of naming the screen differ by backend: a device index, a display name, a monitor
    // handle or a monitor number. Backends not listed keep just the common properties set above.
    switch (backend) {
    case RAVK_BACKEND_AVF:
        if (!add(ops, d, ravk_property_new_boolean("capture-screen", 1))) return fail(d);
        if (v.index != -1 && !add(ops, d, ravk_property_new_int("device-index", v.index))) return fail(d);
        break;
    case RAVK_BACKEND_X11:
        // Without damage tracking the X11 element fetches the full picture each time instead of
        // only the changed regions.
        if (!add(ops, d, ravk_property_new_boolean("use-damage", 0))) return fail(d);
        if (path[0] != 0 && !add(ops, d, ravk_property_new_string("display-name", path))) return fail(d);
        break;
    case RAVK_BACKEND_D3D11:
        // A zero handle means no monitor was named, and the element's own choice stands.
        if (v.handle != 0 && !add(ops, d, ravk_property_new_uint64("monitor-handle", v.handle))) return fail(d);
        break;
    case RAVK_BACKEND_D3D9:
        if (v.index != -1 && !add(ops, d, ravk_property_new_int("monitor", v.index))) return fail(d);
        break;
    default: break;
    }
    return d;
}

RavkSourceDescriptor *ravk_source_new_audio_test(RavkSourceOps *ops, const RavkDeviceRecord *r)
{
    if (ops == nullptr || r == nullptr) return nullptr;
    const RavkDeviceAudioTail &a = r->tail.audio;
    char fourcc[5];
    ravk_fourcc_text(r->format_code, fourcc);
    // Works on a copy because the record is const. An empty id is replaced by one built from the
    // settings, so equal settings give equal ids: "lpcm", wave 0, 440 Hz, 48000 Hz and two
    // channels give "atest.lpcm.0.440.48000.2". The tone is rounded to whole hertz, so 440.4 gives
    // the same id.
    CoreName id = r->id;
    if (core_name_is_empty(&id))
        core_name_format(&id, "atest.%s.%d.%.0f.%d.%d", fourcc, a.index, a.frequency, int(a.format.rate),
                         int(a.format.channels));
    const CoreBuffer name = name_of(r);
    RavkSourceDescriptor *d = ravk_source_desc_new(ops, &id, &name, RAVK_NODE_CAPTURE_SOURCE, RAVK_CLASS_TEST,
                                                   RAVK_MEDIA_AUDIO, nullptr, 0, 0, r->backend, 0);
    if (d == nullptr) return nullptr;
    char format_text[16];
    ravk_audio_format_text(&a.format, format_text, sizeof(format_text));
    ops->append_caps_fmt(d, "audio/x-raw, rate=%d, channels=%d, layout=(string)interleaved, format=(string)%s",
                         int(a.format.rate), int(a.format.channels), format_text);
    ops->set_factory(d, ravk_audio_source_factory_name(uint32_t(r->backend), RAVK_SOURCE_VARIANT_TEST));
    ops->set_fourcc(d, core_fourcc("lpcm"));
    if (ops->set_attribute(d, RAVK_ATTR_AUDIO_FORMAT, &a.format, sizeof(a.format)) != 0) return fail(d);
    // The index is the waveform number here, not a device index, so it is set without the -1 test
    // used for real devices.
    if (!add(ops, d, ravk_property_new_boolean("is-live", 1)) || !add(ops, d, ravk_property_new_uint("blocksize", 2048)) ||
        !add(ops, d, ravk_property_new_int("wave", a.index)) || !add_timestamp(ops, d, r))
        return fail(d);
    // A frequency of 0 leaves the element's default tone.
    if (a.frequency != 0 && !add(ops, d, ravk_property_new_double("freq", a.frequency))) return fail(d);
    return d;
}

RavkSourceDescriptor *ravk_source_new_video_test(RavkSourceOps *ops, const RavkDeviceRecord *r)
{
    if (ops == nullptr || r == nullptr) return nullptr;
    const RavkDeviceVideoTail &v = r->tail.video;
    char fourcc[5];
    ravk_fourcc_text(r->format_code, fourcc);
    CoreName id = r->id;
    // Format NV12, pattern 0 and 1280x720 at 30/1 give "vtest.NV12.0.1280x720.30/1". A given id is
    // kept as it is.
    if (core_name_is_empty(&id))
        core_name_format(&id, "vtest.%s.%d.%ux%u.%u/%u", fourcc, v.index, v.mode.width, v.mode.height, v.mode.rate_num,
                         v.mode.rate_den);
    const CoreBuffer name = name_of(r);
    RavkSourceDescriptor *d = ravk_source_desc_new(ops, &id, &name, RAVK_NODE_CAPTURE_SOURCE, RAVK_CLASS_TEST,
                                                   RAVK_MEDIA_VIDEO, nullptr, 0, 0, 0, r->backend);
    if (d == nullptr) return nullptr;
    if (r->backend == RAVK_BACKEND_D3D11)
        ops->append_caps_fmt(d, "video/x-raw(memory:%s)", "D3D11Memory");
    else
        ops->append_caps(d, "video/x-raw");
    // Size, rate and format are written as they stand, without the usable() tests of the screen
    // builder, so the record is expected to carry a complete mode and a real format.
    ops->append_caps_fmt(d, "width=%u, height=%u, framerate=(fraction)0/1, max-framerate=(fraction)%u/%u, format=(string)%s",
                         v.mode.width, v.mode.height, v.mode.rate_num, v.mode.rate_den, fourcc);
    ops->set_factory(d, ravk_video_source_factory_name(uint32_t(r->backend), RAVK_SOURCE_VARIANT_TEST));
    ops->set_fourcc(d, r->format_code);
    const double scale = 1.0;
    if (ops->set_attribute(d, RAVK_ATTR_SCALE, &scale, sizeof(scale)) != 0 ||
        ops->set_attribute(d, RAVK_ATTR_VIDEO_MODE, &v.mode, sizeof(v.mode)) != 0)
        return fail(d);
    if (!add(ops, d, ravk_property_new_int("pattern", v.index)) || !add(ops, d, ravk_property_new_boolean("is-live", 1)) ||
        !add_timestamp(ops, d, r))
        return fail(d);
    // Shifts the pattern by one pixel per frame, so successive pictures differ. Only the GStreamer
    // backend's element gets this property.
    if (r->backend == RAVK_BACKEND_GSTREAMER && !add(ops, d, ravk_property_new_int("horizontal-speed", 1)))
        return fail(d);
    return d;
}

// On -1 the descriptor may be partly filled, because nothing already set is undone; the caller
// still owns it and should discard it. A backend other than PipeWire and GStreamer gets no caps
// here, only factory, FourCC, attributes and the timestamp property.
int ravk_source_setup_app_video(RavkSourceDescriptor *d, RavkSourceOps *ops, const RavkDeviceRecord *r)
{
    if (d == nullptr || ops == nullptr || r == nullptr) return -1;
    const RavkDeviceAppVideoTail &t = r->tail.app_video;
    const int32_t backend = r->backend;
    const bool has_fourcc = r->format_code != core_fourcc("NONE");
    char fourcc[5];
    ravk_fourcc_text(r->format_code, fourcc);
    // The codec was fixed when the descriptor was made; it picks the media type that opens the
    // caps.
    uint32_t codec = 0;
    ops->get_codec(d, &codec);
    ops->set_fourcc(d, r->format_code);
    // A screen cast is captured from its watcher, never as a consumer of the
    // desktop's stream of its own (cast_source.h).
    ops->set_factory(d, backend == RAVK_BACKEND_PIPEWIRE
                            ? "screencastsrc"
                            : ravk_video_source_factory_name(uint32_t(backend), RAVK_SOURCE_VARIANT_APP));
    if (backend == RAVK_BACKEND_PIPEWIRE) {
        char path[RAVK_DEVICE_TEXT_SIZE + 1];
        text_of(r->path, path);
        // The record's number is the file descriptor of the PipeWire connection. Unlike the
        // capture builders, this one sets the path even when it is empty.
        if (!add(ops, d, ravk_property_new_int("fd", r->number)) || !add(ops, d, ravk_property_new_string("path", path)))
            return -1;
        const bool size = usable(t.mode.width) && usable(t.mode.height);
        const bool rate = usable(t.mode.rate_num) && usable(t.mode.rate_den);
        // The media type is written only if at least one field will follow. With no format, size
        // or rate nothing is appended, so the cast is not restricted. With only a size of
        // 1920x1080 the type is followed by "width=1920, height=1080".
        if ((has_fourcc || size || rate) && !append_media_type(ops, d, codec)) return -1;
        if (has_fourcc) ops->append_caps_fmt(d, "format=(string)%s", fourcc);
        if (size) ops->append_caps_fmt(d, "width=%u, height=%u", t.mode.width, t.mode.height);
        // The cast's watcher holds the stream at one frame a second while no
        // capture runs (cast_keeper.h): a capture joins it at that rate and
        // the watcher raises it; the first rate is the one asked for.
        if (rate)
            ops->append_caps_fmt(d, "framerate=(fraction)0/1, max-framerate=(fraction){ %u/%u, 1/1 }", t.mode.rate_num,
                                 t.mode.rate_den);
    } else if (backend == RAVK_BACKEND_GSTREAMER) {
        if (!add(ops, d, ravk_property_new_int("stream-type", 0)) || !add(ops, d, ravk_property_new_boolean("is-live", 1)) ||
            !add(ops, d, ravk_property_new_int("format", 2)))
            return -1;
        if (!append_media_type(ops, d, codec)) return -1;
        if (has_fourcc) ops->append_caps_fmt(d, "format=(string)%s", fourcc);
        // mode_b wins over mode, and a mode counts only when complete. With mode at 1920x1080 60/1
        // and mode_b at 1280x720 30/1, the caps say 1280x720 with a maximum of 30/1. If neither is
        // complete, size and rate stay open.
        const CoreVideoMode *chosen = core_video_mode_complete(&t.mode_b) ? &t.mode_b
                                      : core_video_mode_complete(&t.mode) ? &t.mode
                                                                          : nullptr;
        if (chosen != nullptr) {
            ops->append_caps_fmt(d, "width=%u, height=%u", chosen->width, chosen->height);
            ops->append_caps_fmt(d, "framerate=(fraction)0/1, max-framerate=(fraction)%u/%u", chosen->rate_num,
                                 chosen->rate_den);
        }
        if (r->block_size != 0 && !add(ops, d, ravk_property_new_uint("blocksize", uint32_t(r->block_size)))) return -1;
        // Zero lifts the byte and time limits, so the queue is bounded by its single buffer. Being
        // leaky, a full queue drops a frame instead of building up delay.
        if (!add(ops, d, ravk_property_new_uint64("max-bytes", 0)) || !add(ops, d, ravk_property_new_int("leaky-type", 1)) ||
            !add(ops, d, ravk_property_new_uint64("max-buffers", 1)) || !add(ops, d, ravk_property_new_uint64("max-time", 0)))
            return -1;
    }
    const double scale = 1.0;
    const CoreVideoMode zero{0, 0, 0, 0};
    // Returns a pointer to either the record's mode or the local zero mode, both of which outlive
    // the calls below. An incomplete mode is thus stored as all zeros, never half filled, and all
    // three ids are always set, so a later get_attribute finds them.
    auto or_zero = [&zero](const CoreVideoMode &m) { return core_video_mode_complete(&m) ? &m : &zero; };
    if (ops->set_attribute(d, RAVK_ATTR_SCALE, &scale, sizeof(scale)) != 0 ||
        ops->set_attribute(d, RAVK_ATTR_VIDEO_MODE, or_zero(t.mode), sizeof(CoreVideoMode)) != 0 ||
        ops->set_attribute(d, RAVK_ATTR_MODE_A, or_zero(t.mode_a), sizeof(CoreVideoMode)) != 0 ||
        ops->set_attribute(d, RAVK_ATTR_MODE_B, or_zero(t.mode_b), sizeof(CoreVideoMode)) != 0)
        return -1;
    return add_timestamp(ops, d, r) ? 0 : -1;
}

// Follows the same contract as the video setup: it returns -1 without freeing or undoing anything.
int ravk_source_setup_app_audio(RavkSourceDescriptor *d, RavkSourceOps *ops, const RavkDeviceRecord *r)
{
    if (d == nullptr || ops == nullptr || r == nullptr) return -1;
    const RavkAudioFormat &f = r->tail.audio.format;
    uint32_t codec = 0;
    ops->get_codec(d, &codec);
    ops->set_fourcc(d, r->format_code);
    // Must run before the rate and channel fields, because caps text has to begin with its media
    // type.
    if (!append_media_type(ops, d, codec)) return -1;
    char format_text[16];
    ravk_audio_format_text(&f, format_text, sizeof(format_text));
    ops->append_caps_fmt(d, "rate=%d, channels=%d, layout=(string)interleaved, format=(string)%s", int(f.rate),
                         int(f.channels), format_text);
    if (ops->set_attribute(d, RAVK_ATTR_AUDIO_FORMAT, &f, sizeof(f)) != 0) return -1;
    if (!add(ops, d, ravk_property_new_int("stream-type", 0)) || !add(ops, d, ravk_property_new_boolean("is-live", 1)) ||
        !add(ops, d, ravk_property_new_int("format", 2)) || !add_timestamp(ops, d, r))
        return -1;
    // A block size of 0 means none was given and leaves the element's default.
    if (r->block_size != 0 && !add(ops, d, ravk_property_new_uint("blocksize", uint32_t(r->block_size)))) return -1;
    // Here the queue is bounded by time, not by count: 1000000000 ns is one second of sound, and
    // the zeros lift the byte and buffer limits. Audio buffers are short, so the video setup's
    // limit of one buffer would drop sound at the slightest delay.
    if (!add(ops, d, ravk_property_new_uint64("max-bytes", 0)) || !add(ops, d, ravk_property_new_int("leaky-type", 1)) ||
        !add(ops, d, ravk_property_new_uint64("max-buffers", 0)) ||
        !add(ops, d, ravk_property_new_uint64("max-time", 1000000000)))
        return -1;
    return 0;
}
