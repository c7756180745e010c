/*
 * libyuv: converts, crops, mirrors, scales and rotates raw video in one
 * element, with libyuv's optimised row functions.
 *
 * One element replaces a chain of videocrop, videoflip, videoscale and
 * videoconvert in capture pipelines: the frame is cropped ("left", "right",
 * "top", "bottom") and converted to I420, mirrored and scaled there, turned,
 * and converted to the negotiated output format, each stage writing into one
 * of two intermediate buffers made when the caps are set, the last straight
 * into the output buffer.
 *
 * The orientation follows "video-direction", or with "auto" the stream's
 * "image-orientation" tag. The output size keeps the display aspect ratio of
 * the cropped, turned input unless downstream fixes it.
 *
 * With "opt-out" and two caller-supplied buffers ("buffer1"/"size1",
 * "buffer2"/"size2") the result lands in one of those buffers and is handed
 * on without a copy; a frame that arrives while the previous output buffer is
 * still held downstream is dropped.
 *
 * Equal caps, no crop and the identity method put the element in passthrough.
 *
 * Example:
 *   gst-launch-1.0 videotestsrc ! video/x-raw,format=NV12,width=640,height=480 !
 *       libyuv left=8 top=8 video-direction=90r ! video/x-raw,format=I420 ! vp8enc ! fakesink
 *
 * The caps negotiation is in gstlibyuv_caps.cpp; the conversion set-up and
 * the frames are in gstlibyuv_frames.cpp.
 */
#include "ravelkit/gst/gstlibyuv.h"
#include "ravelkit/gst/gstlibyuv_internal.h"

// Defines the element type, its properties and its static plug-in, and hooks the caps, set-up and
// frame callbacks into the base classes. Property writes and orientation tags land in fields
// guarded by the element lock, and a changed crop, bit count or method asks the base class to
// renegotiate the source side. That renegotiation runs on the streaming thread, where
// transform_caps adopts the new method before fixate_caps works out a size with it. Set-up and
// frames follow from the agreed caps, so a new orientation needs that whole round before it shows.
GST_DEBUG_CATEGORY(gst_libyuv_debug);

#define DEFAULT_CROP 0
#define DEFAULT_BITS 32
#define DEFAULT_DIRECTION GST_VIDEO_ORIENTATION_IDENTITY
#define DEFAULT_OPT_OUT FALSE
#define DEFAULT_SIZE 0

// GObject reserves property id 0, so PROP_0 only fills that slot. Each real id is used in three
// places, the install in class_init and the two property switches, and a new one has to be added
// to them all.
enum {
  PROP_0,
  PROP_LEFT,
  PROP_RIGHT,
  PROP_TOP,
  PROP_BOTTOM,
  PROP_BITS,
  PROP_VIDEO_DIRECTION,
  PROP_OPT_OUT,
  PROP_BUFFER1,
  PROP_BUFFER2,
  PROP_SIZE1,
  PROP_SIZE2,
};

// What the element can read. The source list below holds these same fourteen formats plus Y42B,
// Y444 and NV24, which can be written but not read. A format added to either list also needs a
// case in gst_libyuv_format_to_fourcc, or it maps to RAVK_FOURCC_NONE.
#define SINK_FORMATS "{ I420, YV12, NV12, UYVY, YUY2, NV21, RGBA, BGRA, ABGR, ARGB, BGRx, RGBx, xBGR, xRGB }"
#define SRC_FORMATS \
  "{ I420, YV12, Y42B, Y444, NV12, NV21, UYVY, YUY2, NV24, RGBA, BGRA, ABGR, ARGB, BGRx, RGBx, xBGR, xRGB }"
// Pasted together from string literals, because the static pad templates need a constant string.
// The framerate range starts at 0 so that variable-rate streams, which carry 0/1, can link as
// well.
#define RAW_CAPS(formats)                                                                                  \
  "video/x-raw, format = (string) " formats ", width = (int) [ 1, max ], height = (int) [ 1, max ], " \
  "framerate = (fraction) [ 0, max ]"

static GstStaticPadTemplate sink_template =
    GST_STATIC_PAD_TEMPLATE("sink", GST_PAD_SINK, GST_PAD_ALWAYS, GST_STATIC_CAPS(RAW_CAPS(SINK_FORMATS)));
static GstStaticPadTemplate src_template =
    GST_STATIC_PAD_TEMPLATE("src", GST_PAD_SRC, GST_PAD_ALWAYS, GST_STATIC_CAPS(RAW_CAPS(SRC_FORMATS)));

// The type macro below creates a static pointer called gst_libyuv_parent_class. This renames it to
// parent_class, the name the rest of the file uses, and therefore has to come before the macro.
#define gst_libyuv_parent_class parent_class
G_DEFINE_TYPE_WITH_CODE(GstLibYUV, gst_libyuv, GST_TYPE_VIDEO_FILTER,
                        GST_DEBUG_CATEGORY_INIT(gst_libyuv_debug, "libyuv", 0,
                                                "Convert / Crop / Rotate / Scale using libyuv"));
// Rank NONE keeps autoplugging from choosing the element, so a pipeline has to name it. The extra
// code marks the orientation enum, which GStreamer's video library owns, as part of this plug-in's
// documented interface.
GST_ELEMENT_REGISTER_DEFINE_WITH_CODE(libyuv, "libyuv", GST_RANK_NONE, GST_TYPE_LIBYUV,
                                      gst_type_mark_as_plugin_api(GST_TYPE_VIDEO_ORIENTATION_METHOD,
                                                                  (GstPluginAPIFlags)0));

static void gst_libyuv_set_property(GObject *object, guint prop_id, const GValue *value, GParamSpec *pspec);
static void gst_libyuv_get_property(GObject *object, guint prop_id, GValue *value, GParamSpec *pspec);
static void gst_libyuv_finalize(GObject *object);
static gboolean gst_libyuv_filter_meta(GstBaseTransform *trans, GstQuery *query, GType api,
                                       const GstStructure *params);
static gboolean gst_libyuv_sink_event(GstBaseTransform *trans, GstEvent *event);

/* The frames chain up to the base class for metadata; G_DEFINE_TYPE keeps
 * the parent class private to this file. */
GstBaseTransformClass *gst_libyuv_parent_transform_class(void)
{
  return GST_BASE_TRANSFORM_CLASS(parent_class);
}

static void gst_libyuv_class_init(GstLibYUVClass *klass)
{
  GObjectClass *gobject_class = G_OBJECT_CLASS(klass);
  GstElementClass *element_class = GST_ELEMENT_CLASS(klass);
  GstBaseTransformClass *trans_class = GST_BASE_TRANSFORM_CLASS(klass);
  GstVideoFilterClass *filter_class = GST_VIDEO_FILTER_CLASS(klass);

  gobject_class->set_property = gst_libyuv_set_property;
  gobject_class->get_property = gst_libyuv_get_property;
  gobject_class->finalize = gst_libyuv_finalize;

  // Controllable properties can also be driven over stream time by a control binding. The two
  // mutable flags below only tell applications in which states a change is meant to work;
  // set_property stores a value in whatever state it arrives.
  const int common = G_PARAM_READWRITE | G_PARAM_STATIC_STRINGS | GST_PARAM_CONTROLLABLE;
  const GParamFlags playing = static_cast<GParamFlags>(common | GST_PARAM_MUTABLE_PLAYING);
  const GParamFlags ready = static_cast<GParamFlags>(common | GST_PARAM_MUTABLE_READY);

  // The upper bound has no relation to the picture, whose size is unknown when the property is
  // set. A crop too large for the frame is therefore accepted here and has to be dealt with once
  // caps are known.
  g_object_class_install_property(gobject_class, PROP_LEFT,
                                  g_param_spec_uint("left", "Left", "Pixels to crop at left", 0, G_MAXUINT,
                                                    DEFAULT_CROP, playing));
  g_object_class_install_property(gobject_class, PROP_RIGHT,
                                  g_param_spec_uint("right", "Right", "Pixels to crop at right", 0, G_MAXUINT,
                                                    DEFAULT_CROP, playing));
  g_object_class_install_property(gobject_class, PROP_TOP,
                                  g_param_spec_uint("top", "Top", "Pixels to crop at top", 0, G_MAXUINT,
                                                    DEFAULT_CROP, playing));
  g_object_class_install_property(gobject_class, PROP_BOTTOM,
                                  g_param_spec_uint("bottom", "Bottom", "Pixels to crop at bottom", 0, G_MAXUINT,
                                                    DEFAULT_CROP, playing));
  g_object_class_install_property(gobject_class, PROP_BITS,
                                  g_param_spec_uint("bits", "Bits", "Bits per pixel", 12, 32, DEFAULT_BITS, ready));
  // The construct flag makes GObject set the default on each new instance right after
  // gst_libyuv_init, so the lock must be initialised there. The default equals the initial method,
  // so that first call asks for no renegotiation.
  g_object_class_install_property(
      gobject_class, PROP_VIDEO_DIRECTION,
      g_param_spec_enum("video-direction", "Video direction", "Video direction: rotation and flipping",
                        GST_TYPE_VIDEO_ORIENTATION_METHOD, DEFAULT_DIRECTION,
                        static_cast<GParamFlags>(playing | G_PARAM_CONSTRUCT)));
  g_object_class_install_property(gobject_class, PROP_OPT_OUT,
                                  g_param_spec_boolean("opt-out", "Optimize output", "Optimize output",
                                                       DEFAULT_OPT_OUT, ready));
  // The element keeps just the address and never frees it, neither here nor in finalize. Whoever
  // sets the buffer owns it and has to keep it alive while the element may use it, and gives its
  // length in bytes through the matching size property.
  g_object_class_install_property(gobject_class, PROP_BUFFER1,
                                  g_param_spec_pointer("buffer1", "Video processing first buffer",
                                                       "Video proc buffer", ready));
  g_object_class_install_property(gobject_class, PROP_BUFFER2,
                                  g_param_spec_pointer("buffer2", "Video processing second buffer",
                                                       "Video proc buffer", ready));
  g_object_class_install_property(gobject_class, PROP_SIZE1,
                                  g_param_spec_uint64("size1", "Video processing first buffer size",
                                                      "Video proc buffer size", 0, G_MAXUINT64, DEFAULT_SIZE, ready));
  g_object_class_install_property(gobject_class, PROP_SIZE2,
                                  g_param_spec_uint64("size2", "Video processing second buffer size",
                                                      "Video proc buffer size", 0, G_MAXUINT64, DEFAULT_SIZE, ready));

  gst_element_class_set_static_metadata(element_class, "Convert / Crop / Rotate / Scale", "Filter/Converter/Video",
                                        "Convert / Crop / Rotate / Scale using libyuv", "Veltrana");
  gst_element_class_add_static_pad_template(element_class, &sink_template);
  gst_element_class_add_static_pad_template(element_class, &src_template);

  // With TRUE the base class would pass buffers through whenever both caps are equal. Equal caps
  // can still need work, for example a mirror, which changes neither size nor format.
  trans_class->passthrough_on_same_caps = FALSE;
  trans_class->transform_caps = GST_DEBUG_FUNCPTR(gst_libyuv_transform_caps);
  trans_class->fixate_caps = GST_DEBUG_FUNCPTR(gst_libyuv_fixate_caps);
  trans_class->filter_meta = GST_DEBUG_FUNCPTR(gst_libyuv_filter_meta);
  trans_class->sink_event = GST_DEBUG_FUNCPTR(gst_libyuv_sink_event);
  trans_class->prepare_output_buffer = GST_DEBUG_FUNCPTR(gst_libyuv_prepare_output_buffer);
  filter_class->set_info = GST_DEBUG_FUNCPTR(gst_libyuv_set_info);
  filter_class->transform_frame = GST_DEBUG_FUNCPTR(gst_libyuv_transform_frame);
}

// GObject hands over zeroed memory, so the crop sides, buffers, sizes, frames, context and the
// changed flag start at 0 or NULL without being named here.
static void gst_libyuv_init(GstLibYUV *self)
{
  self->bits = DEFAULT_BITS;
  self->direction = DEFAULT_DIRECTION;
  self->opt_out = DEFAULT_OPT_OUT;
  self->tag_method = GST_VIDEO_ORIENTATION_IDENTITY;
  self->method = GST_VIDEO_ORIENTATION_IDENTITY;
  self->configuring_method = GST_VIDEO_ORIENTATION_IDENTITY;
  // No resolved method ever equals this start value: gst_libyuv_set_method replaces AUTO by the
  // tag's method before it stores one.
  self->active_method = GST_VIDEO_ORIENTATION_AUTO;
  pthread_mutex_init(&self->lock, NULL);
  /* For the first locking on a streaming thread (GST_LIBYUV_LOCK). */
  CORE_TSAN_RELEASE(&self->lock);
}

static void gst_libyuv_finalize(GObject *object)
{
  GstLibYUV *self = GST_LIBYUV(object);
  CORE_TSAN_ACQUIRE(self);
  /* Every locking, on whichever thread, ended before the last reference
   * went, as GLib's count orders it: the lock's own clock carries them all
   * to its destruction (src/core/tsan.h). */
  CORE_TSAN_ACQUIRE(&self->lock);
  GST_DEBUG_OBJECT(self, "free in buffer");
  ravk_libyuv_buffer_free(&self->in_frame);
  GST_DEBUG_OBJECT(self, "free out buffer");
  ravk_libyuv_buffer_free(&self->out_frame);
  GST_DEBUG_OBJECT(self, "destroy ravk libyuv");
  ravk_libyuv_destroy(&self->context);
  pthread_mutex_destroy(&self->lock);
  // Chained up to last, because the parent classes take down the part of the object that this one
  // is built on.
  G_OBJECT_CLASS(parent_class)->finalize(object);
}

/* --- Formats and orientation --- */

uint32_t gst_libyuv_format_to_fourcc(GstVideoFormat format)
{
  // Two formats change name on the way: Y42B becomes I422 and Y444 becomes I444. NV16 and NV61 are
  // mapped although neither pad template offers them.
  switch (format) {
    case GST_VIDEO_FORMAT_I420: return core_fourcc("I420");
    case GST_VIDEO_FORMAT_YV12: return core_fourcc("YV12");
    case GST_VIDEO_FORMAT_YUY2: return core_fourcc("YUY2");
    case GST_VIDEO_FORMAT_UYVY: return core_fourcc("UYVY");
    case GST_VIDEO_FORMAT_RGBx: return core_fourcc("RGBx");
    case GST_VIDEO_FORMAT_BGRx: return core_fourcc("BGRx");
    case GST_VIDEO_FORMAT_xRGB: return core_fourcc("xRGB");
    case GST_VIDEO_FORMAT_xBGR: return core_fourcc("xBGR");
    case GST_VIDEO_FORMAT_RGBA: return core_fourcc("RGBA");
    case GST_VIDEO_FORMAT_BGRA: return core_fourcc("BGRA");
    case GST_VIDEO_FORMAT_ARGB: return core_fourcc("ARGB");
    case GST_VIDEO_FORMAT_ABGR: return core_fourcc("ABGR");
    case GST_VIDEO_FORMAT_Y42B: return core_fourcc("I422");
    case GST_VIDEO_FORMAT_Y444: return core_fourcc("I444");
    case GST_VIDEO_FORMAT_NV12: return core_fourcc("NV12");
    case GST_VIDEO_FORMAT_NV21: return core_fourcc("NV21");
    case GST_VIDEO_FORMAT_NV16: return core_fourcc("NV16");
    case GST_VIDEO_FORMAT_NV24: return core_fourcc("NV24");
    case GST_VIDEO_FORMAT_NV61: return core_fourcc("NV61");
    default: return RAVK_FOURCC_NONE;
  }
}

// The table is indexed by the enum value, so its rows must stay in the order of
// GstVideoOrientationMethod. The last four rows build a flip from a left-to-right mirror followed
// by a clockwise turn. A vertical flip is the mirror plus 180, and the flip across the upper-left
// to lower-right diagonal is the mirror plus 270, which takes pixel (x, y) to (y, x).
void gst_libyuv_method_transform(GstVideoOrientationMethod method, int *mirror, uint32_t *angle)
{
  static const struct {
    int mirror;
    uint32_t angle;
  } table[] = {
      {0, 0}, {0, 90}, {0, 180}, {0, 270}, /* identity, 90r, 180, 90l */
      {1, 0}, {1, 180}, {1, 270}, {1, 90}, /* horiz, vert, ul-lr, ur-ll */
  };
  // The unsigned cast lets one comparison catch both ends: a negative value turns into a huge
  // index. The automatic and custom methods, 8 and 9, lie past the eight rows and come out as no
  // mirror and angle 0.
  guint m = static_cast<guint>(method);
  *mirror = m < G_N_ELEMENTS(table) ? table[m].mirror : 0;
  *angle = m < G_N_ELEMENTS(table) ? table[m].angle : 0;
}

/* A crop side of RAVK_CROP_OFF switches the whole crop off. */
gboolean gst_libyuv_crop_active(guint left, guint right, guint top, guint bottom)
{
  // With left 8 and the other sides 0 the crop is active. With left 8 and right 2147483647 it is
  // not, although left is still set, and with four zeros there is nothing to crop.
  const guint off = static_cast<guint>(RAVK_CROP_OFF);
  return (left || right || top || bottom) && left != off && right != off && top != off && bottom != off;
}

// Takes an orientation from the property or from a tag and works out which of the two counts. Both
// are remembered separately, so switching the property to automatic later picks up a tag that
// arrived earlier.
static void gst_libyuv_set_method(GstLibYUV *self, GstVideoOrientationMethod method, gboolean from_tag)
{
  if (method == GST_VIDEO_ORIENTATION_CUSTOM) {
    GST_WARNING_OBJECT(self, "unsupported custom orientation");
    return;
  }
  GST_LIBYUV_LOCK(self);
  if (from_tag)
    self->tag_method = method;
  else
    self->direction = method;
  // The tag counts only while the property is automatic. With the property at 180, a rotate-90 tag
  // is stored but the proposal stays 180 and nothing changes; with the property at automatic, the
  // same tag makes the proposal 90R and starts a renegotiation.
  GstVideoOrientationMethod proposed =
      self->direction == GST_VIDEO_ORIENTATION_AUTO ? self->tag_method : self->direction;
  gboolean differs = proposed != self->method;
  if (differs) {
    GST_DEBUG_OBJECT(self, "method %d -> %d", self->method, proposed);
    self->method = proposed;
    // Tells the next transform_caps to adopt the method. It is set under the same lock as the
    // method, so negotiation sees both or neither.
    self->changed = TRUE;
  }
  GST_LIBYUV_UNLOCK(self);
  // Asked for after the unlock, so that the element lock is not held during a call into the base
  // class.
  if (differs)
    gst_base_transform_reconfigure_src(GST_BASE_TRANSFORM(self));
}

/* --- Properties --- */

static void store_uint(GstLibYUV *self, guint *field, const GValue *value)
{
  guint v = g_value_get_uint(value);
  GST_LIBYUV_LOCK(self);
  // Compared under the lock and acted on after it. Writing the value a field already has costs no
  // renegotiation, which matters when an application or a control binding sets it over and over.
  gboolean changed = *field != v;
  *field = v;
  GST_LIBYUV_UNLOCK(self);
  if (changed)
    gst_base_transform_reconfigure_src(GST_BASE_TRANSFORM(self));
}

static void gst_libyuv_set_property(GObject *object, guint prop_id, const GValue *value, GParamSpec *pspec)
{
  GstLibYUV *self = GST_LIBYUV(object);

  switch (prop_id) {
    case PROP_LEFT: store_uint(self, &self->crop_left, value); break;
    case PROP_RIGHT: store_uint(self, &self->crop_right, value); break;
    case PROP_TOP: store_uint(self, &self->crop_top, value); break;
    case PROP_BOTTOM: store_uint(self, &self->crop_bottom, value); break;
    case PROP_BITS: store_uint(self, &self->bits, value); break;
    case PROP_VIDEO_DIRECTION:
      gst_libyuv_set_method(self, static_cast<GstVideoOrientationMethod>(g_value_get_enum(value)), FALSE);
      break;
    // This and the four buffer settings below are only stored. Unlike the crop, bits and direction
    // they ask for no renegotiation, so a new value has no effect until something reads the field.
    case PROP_OPT_OUT:
      GST_LIBYUV_LOCK(self);
      self->opt_out = g_value_get_boolean(value);
      GST_LIBYUV_UNLOCK(self);
      break;
    case PROP_BUFFER1:
      GST_LIBYUV_LOCK(self);
      self->buffer1 = g_value_get_pointer(value);
      GST_LIBYUV_UNLOCK(self);
      break;
    case PROP_BUFFER2:
      GST_LIBYUV_LOCK(self);
      self->buffer2 = g_value_get_pointer(value);
      GST_LIBYUV_UNLOCK(self);
      break;
    case PROP_SIZE1:
      GST_LIBYUV_LOCK(self);
      self->size1 = g_value_get_uint64(value);
      GST_LIBYUV_UNLOCK(self);
      break;
    case PROP_SIZE2:
      GST_LIBYUV_LOCK(self);
      self->size2 = g_value_get_uint64(value);
      GST_LIBYUV_UNLOCK(self);
      break;
    default:
      G_OBJECT_WARN_INVALID_PROPERTY_ID(object, prop_id, pspec);
      break;
  }
}

static void gst_libyuv_get_property(GObject *object, guint prop_id, GValue *value, GParamSpec *pspec)
{
  GstLibYUV *self = GST_LIBYUV(object);

  GST_LIBYUV_LOCK(self);
  switch (prop_id) {
    case PROP_LEFT: g_value_set_uint(value, self->crop_left); break;
    case PROP_RIGHT: g_value_set_uint(value, self->crop_right); break;
    case PROP_TOP: g_value_set_uint(value, self->crop_top); break;
    case PROP_BOTTOM: g_value_set_uint(value, self->crop_bottom); break;
    case PROP_BITS: g_value_set_uint(value, self->bits); break;
    // Returns the setting, not the method in force: with automatic selected it reads as automatic
    // whatever the tag said.
    case PROP_VIDEO_DIRECTION: g_value_set_enum(value, self->direction); break;
    case PROP_OPT_OUT: g_value_set_boolean(value, self->opt_out); break;
    case PROP_BUFFER1: g_value_set_pointer(value, self->buffer1); break;
    case PROP_BUFFER2: g_value_set_pointer(value, self->buffer2); break;
    case PROP_SIZE1: g_value_set_uint64(value, self->size1); break;
    case PROP_SIZE2: g_value_set_uint64(value, self->size2); break;
    default: G_OBJECT_WARN_INVALID_PROPERTY_ID(object, prop_id, pspec); break;
  }
  GST_LIBYUV_UNLOCK(self);
}

/* --- Events and metadata --- */

static gboolean gst_libyuv_sink_event(GstBaseTransform *trans, GstEvent *event)
{
  GstLibYUV *self = GST_LIBYUV(trans);

  if (GST_EVENT_TYPE(event) == GST_EVENT_TAG) {
    static const struct {
      const char *tag;
      GstVideoOrientationMethod method;
    } tags[] = {
        {"rotate-0", GST_VIDEO_ORIENTATION_IDENTITY},     {"rotate-90", GST_VIDEO_ORIENTATION_90R},
        {"rotate-180", GST_VIDEO_ORIENTATION_180},        {"rotate-270", GST_VIDEO_ORIENTATION_90L},
        {"flip-rotate-0", GST_VIDEO_ORIENTATION_HORIZ},   {"flip-rotate-90", GST_VIDEO_ORIENTATION_UL_LR},
        {"flip-rotate-180", GST_VIDEO_ORIENTATION_VERT},  {"flip-rotate-270", GST_VIDEO_ORIENTATION_UR_LL},
    };
    GstTagList *taglist;
    g_autofree gchar *orientation = NULL;
    // The tag list still belongs to the event, so it has to be read before the event is handed to
    // the parent handler below, which takes the event over. The orientation string is a copy,
    // freed on leaving the block.
    gst_event_parse_tag(event, &taglist);
    if (gst_tag_list_get_string(taglist, GST_TAG_IMAGE_ORIENTATION, &orientation)) {
      // A string that matches no entry leaves the method as it was, as does a tag event without an
      // orientation.
      for (const auto &t : tags)
        if (g_strcmp0(orientation, t.tag) == 0)
          gst_libyuv_set_method(self, t.method, TRUE);
    }
  }
  return GST_BASE_TRANSFORM_CLASS(parent_class)->sink_event(trans, event);
}

// The base class asks this for each metadata API in an allocation query, and FALSE keeps that API
// out. Only crop metadata is refused.
static gboolean gst_libyuv_filter_meta(GstBaseTransform *, GstQuery *, GType api, const GstStructure *)
{
  /* Downstream must not crop what we already cropped. */
  return api != GST_VIDEO_CROP_META_API_TYPE;
}

/* --- Plug-in --- */

static gboolean libyuv_plugin_init(GstPlugin *plugin)
{
  return GST_ELEMENT_REGISTER(libyuv, plugin);
}

// Describes a plug-in linked into the program instead of loaded from a file. GStreamer calls its
// init function during registration, and that is what makes the element available by name.
static const GstPluginDesc libyuv_desc = {
    GST_VERSION_MAJOR, GST_VERSION_MINOR, "libyuv", "Convert / Crop / Rotate / Scale using libyuv",
    libyuv_plugin_init, "1.0", "Proprietary", "library/package", "ravelkit", "Veltrana", NULL, {NULL},
};

gboolean gst_plugin_libyuv_register(void)
{
  return gst_plugin_register_static(libyuv_desc.major_version, libyuv_desc.minor_version, libyuv_desc.name,
                                    libyuv_desc.description, libyuv_desc.plugin_init, libyuv_desc.version,
                                    libyuv_desc.license, libyuv_desc.source, libyuv_desc.package,
                                    libyuv_desc.origin);
}

// Points at static storage: valid for the life of the process and not to be freed.
const GstPluginDesc *gst_plugin_libyuv_get_desc(void)
{
  return &libyuv_desc;
}
