// The "liverate" element: holds a live video stream between a lower and an
// upper frame rate.
//
// Frames arrive on the streaming thread (transform_ip); properties are set on
// application threads; repeats are pushed from the system clock's thread.
// All instance fields are guarded by the element's own lock. The kept
// pictures of keyed captures live in one table of the process under a lock
// of their own, never taken with the element's lock held. The registration
// entry points return TRUE when GStreamer accepted the plug-in.
#pragma once

#include <gst/base/gstbasetransform.h>
#include <gst/gst.h>
#include <pthread.h>

G_BEGIN_DECLS

#define GST_TYPE_LIVERATE (gst_liverate_get_type())
#define GST_LIVERATE(obj) (G_TYPE_CHECK_INSTANCE_CAST((obj), GST_TYPE_LIVERATE, GstLiveRate))

typedef struct _GstLiveRate GstLiveRate;
typedef struct _GstLiveRateClass GstLiveRateClass;

struct _GstLiveRate {
  GstBaseTransform parent;

  /* properties; a rate is off while either part is 0 */
  gint min_fps_n, min_fps_d;
  gint max_fps_n, max_fps_d;

  /* upper-rate schedule */
  GstClockTime next_time;     /* earliest timestamp that may pass next */
  GstClockTime resync_point;  /* past it the schedule starts anew */
  guint64 passed;             /* frames passed since the schedule was reset */

  /* statistics window, for the debug log */
  guint pass_count, skip_count;
  GstClockTime window_start;

  /* lower-rate repeats */
  GstClockID timer;           /* periodic id on the system clock */
  guint timer_generation;     /* orders concurrent timer restarts */
  gboolean running;           /* PAUSED or PLAYING: the timer may run */
  GstBuffer *stored;          /* deep copy of the last frame */
  GstClockTime stored_time;   /* system clock time of that copy */
  guint64 last_seen;          /* passed counter at the previous tick */

  /* kept picture of the capture's source */
  const gchar *key;           /* interned "picture-key"; NULL: none kept or taken */
  GstCaps *caps;              /* the stream's negotiated caps */
  GstClockTime started;       /* system clock time the element went to PAUSED */
  gboolean adopted;           /* the stored frame is the kept picture */
  gboolean told;              /* the silent source was told on the bus */
  const gchar *counted_key;   /* counted among the running captures of this key; NULL: not */

  pthread_mutex_t lock;       /* GST_LIVERATE_LOCK */
};

struct _GstLiveRateClass {
  GstBaseTransformClass parent_class;
};

GType gst_liverate_get_type(void);

/* Keeps `buffer` (a frame nobody writes to again) of `caps` as the last
 * picture of `key`, taken at system clock time `now`; takes both references.
 * For a watcher of the source that is not a capture of its own. No capture
 * takes it before system clock time `usable_at` (GST_CLOCK_TIME_NONE: at
 * once): a watcher that the source sends at most one frame a second may
 * have a newer one coming until then. */
void gst_liverate_keep_picture(const gchar *key, GstBuffer *buffer, GstCaps *caps, GstClockTime now,
                               GstClockTime usable_at);
/* Drops the kept picture of `key`, when its source is gone for good. */
void gst_liverate_forget_kept_picture(const gchar *key);
/* Told the key whenever a capture of it starts or stops playing, on the
 * thread that changes the capture's state, with no lock of the element's
 * held; it reads the count again (gst_liverate_captures_of), as two calls
 * may overtake each other. One hook for the process; NULL removes it. */
typedef void (*GstLiveRateCapturesHook)(const gchar *key);
void gst_liverate_set_captures_hook(GstLiveRateCapturesHook hook);
/* How many captures of `key` run: started and still playing. */
guint gst_liverate_captures_of(const gchar *key);
/* Drops every kept picture, e.g. before GStreamer is shut down. */
void gst_liverate_forget_kept_pictures(void);
/* How many copies of a kept picture were made for a new capture. */
guint64 gst_liverate_kept_picture_copies(void);

GST_ELEMENT_REGISTER_DECLARE(liverate);

/* Registers the static plug-in "liverate" with the running GStreamer. */
gboolean gst_plugin_liverate_register(void);
const GstPluginDesc *gst_plugin_liverate_get_desc(void);

G_END_DECLS
