#include "ravelkit/cast_source.h"

#include <gst/base/gstpushsrc.h>

#include <utility>

#include "ravelkit/cast_keeper.h"

namespace {

// The formats a screen copy comes in; the watcher asks for them in this order.
#define CAST_SOURCE_CAPS \
  "video/x-raw, format=(string){ BGRx, BGRA, RGBx, RGBA, xRGB, ARGB, xBGR, ABGR }, " \
  "width=(int)[ 1, 16384 ], height=(int)[ 1, 16384 ], framerate=(fraction)0/1"

constexpr int kDefaultFd = -1;

struct CastSource {
  GstPushSrc parent;

  /* properties, under the object lock */
  int fd;
  gchar *path;

  /* the watcher, from start to stop */
  RavkCastKeeper *keeper;

  /* the hand-over from the watcher's thread, and the caps, under `lock` */
  GMutex lock;
  GCond arrived;
  GstBuffer *next;      /* newest frame not yet pushed; NULL: none */
  GstCaps *next_caps;   /* its caps */
  gboolean ended;       /* the cast's stream failed: no frame comes again */
  gboolean flushing;    /* unlock(): create() returns at once */

  /* the caps of the frames pushed last, else the cast's at the start;
   * written by the streaming thread and start/stop, read by caps queries
   * from any thread */
  GstCaps *caps;
};

struct CastSourceClass {
  GstPushSrcClass parent_class;
};

enum { PROP_0, PROP_FD, PROP_PATH };

GType cast_source_get_type(void);
G_DEFINE_TYPE(CastSource, cast_source, GST_TYPE_PUSH_SRC)

#define CAST_SOURCE(obj) (G_TYPE_CHECK_INSTANCE_CAST((obj), cast_source_get_type(), CastSource))
#define CAST_SOURCE_LOCK(self) g_mutex_lock(&(self)->lock)
#define CAST_SOURCE_UNLOCK(self) g_mutex_unlock(&(self)->lock)

GstStaticPadTemplate src_template =
    GST_STATIC_PAD_TEMPLATE("src", GST_PAD_SRC, GST_PAD_ALWAYS, GST_STATIC_CAPS(CAST_SOURCE_CAPS));

// On the watcher's thread: the newest frame replaces one not yet pushed.
// `frame` NULL: the cast's stream is gone.
void cast_source_feed(void *user, GstBuffer *frame, GstCaps *caps)
{
  CastSource *self = CAST_SOURCE(user);
  GstBuffer *dropped = NULL;
  GstCaps *dropped_caps = NULL;
  CAST_SOURCE_LOCK(self);
  dropped = self->next;
  dropped_caps = self->next_caps;
  self->next = frame;
  self->next_caps = caps;
  if (frame == NULL) self->ended = TRUE;
  g_cond_signal(&self->arrived);
  CAST_SOURCE_UNLOCK(self);
  if (dropped) gst_buffer_unref(dropped);
  if (dropped_caps) gst_caps_unref(dropped_caps);
}

gboolean cast_source_start(GstBaseSrc *src)
{
  CastSource *self = CAST_SOURCE(src);
  GST_OBJECT_LOCK(self);
  const int fd = self->fd;
  gchar *path = g_strdup(self->path);
  GST_OBJECT_UNLOCK(self);
  // NULL caps: a watcher made here asks for any size and rate; the grant's
  // device list normally made it long before with the captures' own.
  self->keeper = path != NULL ? ravk_cast_keeper_acquire(fd, path, NULL) : NULL;
  g_free(path);
  if (self->keeper == NULL) {
    GST_ELEMENT_ERROR(self, RESOURCE, OPEN_READ, ("The screen cast cannot be watched"),
                      ("no PipeWire connection beside remote %d", fd));
    return FALSE;
  }
  GstCaps *caps = ravk_cast_keeper_frame_caps(self->keeper);
  CAST_SOURCE_LOCK(self);
  self->ended = FALSE;
  std::swap(self->caps, caps);
  CAST_SOURCE_UNLOCK(self);
  if (caps) gst_caps_unref(caps);
  ravk_cast_keeper_attach(self->keeper, cast_source_feed, self);
  return TRUE;
}

gboolean cast_source_stop(GstBaseSrc *src)
{
  CastSource *self = CAST_SOURCE(src);
  if (self->keeper != NULL) {
    // After the detach the watcher's thread never calls in again.
    ravk_cast_keeper_detach(self->keeper, self);
    ravk_cast_keeper_release(self->keeper, false);
    self->keeper = NULL;
  }
  CAST_SOURCE_LOCK(self);
  GstBuffer *next = self->next;
  GstCaps *next_caps = self->next_caps, *caps = self->caps;
  self->next = NULL;
  self->next_caps = NULL;
  self->caps = NULL;
  CAST_SOURCE_UNLOCK(self);
  if (next) gst_buffer_unref(next);
  if (next_caps) gst_caps_unref(next_caps);
  if (caps) gst_caps_unref(caps);
  return TRUE;
}

// The caps of the frames the cast sends now, so that the first negotiation
// already has the screen's size and format.
GstCaps *cast_source_get_caps(GstBaseSrc *src, GstCaps *filter)
{
  CastSource *self = CAST_SOURCE(src);
  CAST_SOURCE_LOCK(self);
  GstCaps *caps = self->caps ? gst_caps_ref(self->caps) : NULL;
  CAST_SOURCE_UNLOCK(self);
  if (caps == NULL) caps = gst_pad_get_pad_template_caps(GST_BASE_SRC_PAD(src));
  if (filter != NULL) {
    GstCaps *both = gst_caps_intersect_full(filter, caps, GST_CAPS_INTERSECT_FIRST);
    gst_caps_unref(caps);
    caps = both;
  }
  return caps;
}

GstFlowReturn cast_source_create(GstPushSrc *src, GstBuffer **out)
{
  CastSource *self = CAST_SOURCE(src);
  CAST_SOURCE_LOCK(self);
  while (self->next == NULL && !self->ended && !self->flushing) g_cond_wait(&self->arrived, &self->lock);
  if (self->flushing) {
    CAST_SOURCE_UNLOCK(self);
    return GST_FLOW_FLUSHING;
  }
  GstBuffer *frame = self->next;
  GstCaps *caps = self->next_caps;
  self->next = NULL;
  self->next_caps = NULL;
  CAST_SOURCE_UNLOCK(self);
  if (frame == NULL) {
    GST_ELEMENT_ERROR(self, RESOURCE, READ, ("The screen cast ended"), ("its PipeWire stream failed"));
    return GST_FLOW_ERROR;
  }
  // Caps other than those negotiated at the start (the cast's format was
  // not known yet) or since (the screen's size or format changed):
  // downstream is asked again.
  CAST_SOURCE_LOCK(self);
  GstCaps *old = self->caps;
  const gboolean changed = old == NULL || !gst_caps_is_equal(old, caps);
  self->caps = gst_caps_ref(caps);
  CAST_SOURCE_UNLOCK(self);
  if (old) gst_caps_unref(old);
  if (changed) {
    if (!gst_base_src_negotiate(GST_BASE_SRC(src))) {
      gst_caps_unref(caps);
      gst_buffer_unref(frame);
      return GST_FLOW_NOT_NEGOTIATED;
    }
  }
  gst_caps_unref(caps);
  // The watcher may hand the same frame to other captures and keep it: the
  // time stamp goes on a buffer of this capture's own, the pixels stay shared.
  *out = gst_buffer_make_writable(frame);
  return GST_FLOW_OK;
}

gboolean cast_source_unlock(GstBaseSrc *src)
{
  CastSource *self = CAST_SOURCE(src);
  CAST_SOURCE_LOCK(self);
  self->flushing = TRUE;
  g_cond_signal(&self->arrived);
  CAST_SOURCE_UNLOCK(self);
  return TRUE;
}

gboolean cast_source_unlock_stop(GstBaseSrc *src)
{
  CastSource *self = CAST_SOURCE(src);
  CAST_SOURCE_LOCK(self);
  self->flushing = FALSE;
  CAST_SOURCE_UNLOCK(self);
  return TRUE;
}

void cast_source_set_property(GObject *object, guint id, const GValue *value, GParamSpec *pspec)
{
  CastSource *self = CAST_SOURCE(object);
  GST_OBJECT_LOCK(self);
  switch (id) {
  case PROP_FD: self->fd = g_value_get_int(value); break;
  case PROP_PATH:
    g_free(self->path);
    self->path = g_value_dup_string(value);
    break;
  default: G_OBJECT_WARN_INVALID_PROPERTY_ID(object, id, pspec); break;
  }
  GST_OBJECT_UNLOCK(self);
}

void cast_source_get_property(GObject *object, guint id, GValue *value, GParamSpec *pspec)
{
  CastSource *self = CAST_SOURCE(object);
  GST_OBJECT_LOCK(self);
  switch (id) {
  case PROP_FD: g_value_set_int(value, self->fd); break;
  case PROP_PATH: g_value_set_string(value, self->path); break;
  default: G_OBJECT_WARN_INVALID_PROPERTY_ID(object, id, pspec); break;
  }
  GST_OBJECT_UNLOCK(self);
}

void cast_source_finalize(GObject *object)
{
  CastSource *self = CAST_SOURCE(object);
  g_free(self->path);
  g_mutex_clear(&self->lock);
  g_cond_clear(&self->arrived);
  G_OBJECT_CLASS(cast_source_parent_class)->finalize(object);
}

void cast_source_class_init(CastSourceClass *klass)
{
  GObjectClass *object_class = G_OBJECT_CLASS(klass);
  GstElementClass *element_class = GST_ELEMENT_CLASS(klass);
  GstBaseSrcClass *base_class = GST_BASE_SRC_CLASS(klass);
  object_class->set_property = cast_source_set_property;
  object_class->get_property = cast_source_get_property;
  object_class->finalize = cast_source_finalize;
  g_object_class_install_property(
      object_class, PROP_FD,
      g_param_spec_int("fd", "Remote", "The screen cast's PipeWire remote", -1, G_MAXINT, kDefaultFd,
                       GParamFlags(G_PARAM_READWRITE | G_PARAM_STATIC_STRINGS)));
  g_object_class_install_property(object_class, PROP_PATH,
                                  g_param_spec_string("path", "Node", "The screen cast's PipeWire node", NULL,
                                                      GParamFlags(G_PARAM_READWRITE | G_PARAM_STATIC_STRINGS)));
  gst_element_class_add_static_pad_template(element_class, &src_template);
  gst_element_class_set_static_metadata(element_class, "Screen cast source", "Source/Video",
                                        "Captures a screen cast from its watcher", "Veltrana");
  base_class->start = cast_source_start;
  base_class->stop = cast_source_stop;
  base_class->get_caps = cast_source_get_caps;
  base_class->unlock = cast_source_unlock;
  base_class->unlock_stop = cast_source_unlock_stop;
  GST_PUSH_SRC_CLASS(klass)->create = cast_source_create;
}

void cast_source_init(CastSource *self)
{
  self->fd = kDefaultFd;
  g_mutex_init(&self->lock);
  g_cond_init(&self->arrived);
  gst_base_src_set_live(GST_BASE_SRC(self), TRUE);
  gst_base_src_set_format(GST_BASE_SRC(self), GST_FORMAT_TIME);
  gst_base_src_set_do_timestamp(GST_BASE_SRC(self), TRUE);
}

}  // namespace

gboolean ravk_cast_source_register(void)
{
  return gst_element_register(NULL, "screencastsrc", GST_RANK_NONE, cast_source_get_type());
}
