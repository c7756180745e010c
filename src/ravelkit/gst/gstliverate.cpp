/*
 * liverate: keeps a live video stream between two frame rates.
 *
 * Above "max-framerate" the element drops frames by their timestamps: a
 * schedule advances by one frame interval per passed frame, and a frame whose
 * timestamp falls before the next slot is dropped. A frame more than three
 * seconds past the point where the schedule last started sets the schedule on
 * itself again, so a source that speeds up or jumps forward is followed
 * within three seconds; a source that jumps back is dropped until it reaches
 * the next slot.
 *
 * Below "min-framerate" the element repeats the last frame: a periodic id on
 * the system clock ticks at the lower rate, and a tick that saw no frame pass
 * since the previous one pushes a copy of the last frame, its timestamp moved
 * on by the time since that frame arrived. Capture sources that only send
 * frames when the picture changes (a still desktop) thereby keep encoders and
 * peers fed. Setting "min-framerate" to 0/1 stops the repeats.
 *
 * A screen cast is copied by the desktop only where the screen was redrawn:
 * a new capture of a still screen gets no frame at all until something on it
 * changes, and a repeat needs a first frame. With a "picture-key" set, the
 * last frame of the capture (the copy the lower rate keeps anyway) is also
 * kept for the process under that key, by reference, so a moving screen costs
 * no copy more; the cast's watcher (cast_keeper.h) keeps the frames that come
 * while no capture runs under the same key, and is told when captures of the
 * key start and stop playing. A capture of the same key that has had no frame
 * of its own half a second after it started takes one copy of that picture,
 * if its caps agree, with the current running time, and repeats it as its
 * own. A keyed capture that has neither a frame nor a kept picture after five
 * seconds says so once in a warning on the bus. The newest two keys are
 * kept.
 *
 * The timer runs while the element is PAUSED or PLAYING with a lower rate set,
 * and pushes only in PLAYING: in PAUSED a prerolled sink would block the
 * clock thread. It holds only a weak reference to the element, so a pipeline
 * that is dropped without a state change still frees the element.
 *
 * Example:
 *   gst-launch-1.0 videotestsrc is-live=true ! video/x-raw,framerate=60/1 !
 *       liverate max-framerate=15/1 ! fakesink
 */
#include "ravelkit/gst/gstliverate.h"

#include <gst/video/video.h>

#include <algorithm>
#include <atomic>
#include <mutex>
#include <utility>
#include <vector>

#include "core/tsan.h"

GST_DEBUG_CATEGORY_STATIC(gst_liverate_debug);
#define GST_CAT_DEFAULT gst_liverate_debug

#define DEFAULT_MIN_FRAMERATE_N 0
#define DEFAULT_MIN_FRAMERATE_D 1
#define DEFAULT_MAX_FRAMERATE_N 0
#define DEFAULT_MAX_FRAMERATE_D 1
#define DEFAULT_PICTURE_KEY NULL

/* How long a schedule runs before a passing frame re-anchors it. */
#define RESYNC_INTERVAL (3 * GST_SECOND)
/* Length of the statistics window of the debug log. */
#define STATS_WINDOW GST_SECOND
/* How long a new keyed capture waits for a frame of its own before it takes
 * the kept picture: a screen that moves sends one well within it, and the
 * kept picture may be older than what that frame shows. */
#define KEPT_PICTURE_AFTER (GST_SECOND / 2)
/* How long a keyed capture may go without any picture before it is told. */
#define SILENT_SOURCE_TOLD_AFTER (5 * GST_SECOND)
/* Keys whose picture is kept: a program casts one screen at a time, and the
 * grant before it may still have captures winding down. */
#define KEPT_PICTURE_KEYS 2

enum {
  PROP_0,
  PROP_MIN_FRAMERATE,
  PROP_MAX_FRAMERATE,
  PROP_PICTURE_KEY,
};

/* The element's own lock, not GST_OBJECT_LOCK: a GMutex is a futex that the
 * race detector cannot see, so the fields it guards would read as racing.
 * The lock and the defaults are made on the thread that creates the
 * element; a streaming thread first reaches it through the task that the
 * state change starts, under GLib's thread pool lock, out of the race
 * detector's sight. gst_liverate_init releases the lock's address once it
 * is made and each locking acquires it first (src/core/tsan.h). */
#define GST_LIVERATE_LOCK(self) (CORE_TSAN_ACQUIRE(&(self)->lock), pthread_mutex_lock(&(self)->lock))
#define GST_LIVERATE_UNLOCK(self) pthread_mutex_unlock(&(self)->lock)
#define RATE_ON(n, d) ((n) != 0 && (d) != 0)

static GstStaticPadTemplate sink_template =
    GST_STATIC_PAD_TEMPLATE("sink", GST_PAD_SINK, GST_PAD_ALWAYS, GST_STATIC_CAPS("video/x-raw(ANY)"));
static GstStaticPadTemplate src_template =
    GST_STATIC_PAD_TEMPLATE("src", GST_PAD_SRC, GST_PAD_ALWAYS, GST_STATIC_CAPS("video/x-raw(ANY)"));

#define gst_liverate_parent_class parent_class
G_DEFINE_TYPE_WITH_CODE(GstLiveRate, gst_liverate, GST_TYPE_BASE_TRANSFORM,
                        GST_DEBUG_CATEGORY_INIT(gst_liverate_debug, "liverate", 0, "Adjusts video frames"));
GST_ELEMENT_REGISTER_DEFINE(liverate, "liverate", GST_RANK_NONE, GST_TYPE_LIVERATE);

static void gst_liverate_set_property(GObject *object, guint prop_id, const GValue *value, GParamSpec *pspec);
static void gst_liverate_get_property(GObject *object, guint prop_id, GValue *value, GParamSpec *pspec);
static void gst_liverate_dispose(GObject *object);
static void gst_liverate_finalize(GObject *object);
static GstStateChangeReturn gst_liverate_change_state(GstElement *element, GstStateChange transition);
static gboolean gst_liverate_sink_event(GstBaseTransform *trans, GstEvent *event);
static gboolean gst_liverate_set_caps(GstBaseTransform *trans, GstCaps *incaps, GstCaps *outcaps);
static GstFlowReturn gst_liverate_transform_ip(GstBaseTransform *trans, GstBuffer *buf);
static gboolean gst_liverate_dup_callback(GstClock *clock, GstClockTime time, GstClockID id, gpointer user_data);

static void gst_liverate_class_init(GstLiveRateClass *klass)
{
  GObjectClass *gobject_class = G_OBJECT_CLASS(klass);
  GstElementClass *element_class = GST_ELEMENT_CLASS(klass);
  GstBaseTransformClass *trans_class = GST_BASE_TRANSFORM_CLASS(klass);

  gobject_class->set_property = gst_liverate_set_property;
  gobject_class->get_property = gst_liverate_get_property;
  gobject_class->dispose = gst_liverate_dispose;
  gobject_class->finalize = gst_liverate_finalize;

  const GParamFlags flags = static_cast<GParamFlags>(G_PARAM_READWRITE | G_PARAM_STATIC_STRINGS);
  g_object_class_install_property(
      gobject_class, PROP_MIN_FRAMERATE,
      gst_param_spec_fraction("min-framerate", "Minimum Framerate", "Min framerate", 0, 1, G_MAXINT, 1,
                              DEFAULT_MIN_FRAMERATE_N, DEFAULT_MIN_FRAMERATE_D, flags));
  g_object_class_install_property(
      gobject_class, PROP_MAX_FRAMERATE,
      gst_param_spec_fraction("max-framerate", "Maximum Framerate", "Max framerate", 0, 1, G_MAXINT, 1,
                              DEFAULT_MAX_FRAMERATE_N, DEFAULT_MAX_FRAMERATE_D, flags));
  g_object_class_install_property(
      gobject_class, PROP_PICTURE_KEY,
      g_param_spec_string("picture-key", "Picture key",
                          "Captures of one source share their last picture under this key", DEFAULT_PICTURE_KEY,
                          flags));

  gst_element_class_set_static_metadata(element_class, "Live rate adjuster", "Filter/Effect/Video",
                                        "Adjusts video frames", "Veltrana");
  gst_element_class_add_static_pad_template(element_class, &sink_template);
  gst_element_class_add_static_pad_template(element_class, &src_template);
  element_class->change_state = GST_DEBUG_FUNCPTR(gst_liverate_change_state);

  trans_class->passthrough_on_same_caps = FALSE;
  trans_class->sink_event = GST_DEBUG_FUNCPTR(gst_liverate_sink_event);
  trans_class->set_caps = GST_DEBUG_FUNCPTR(gst_liverate_set_caps);
  trans_class->transform_ip = GST_DEBUG_FUNCPTR(gst_liverate_transform_ip);
}

static void gst_liverate_init(GstLiveRate *self)
{
  self->min_fps_n = DEFAULT_MIN_FRAMERATE_N;
  self->min_fps_d = DEFAULT_MIN_FRAMERATE_D;
  self->max_fps_n = DEFAULT_MAX_FRAMERATE_N;
  self->max_fps_d = DEFAULT_MAX_FRAMERATE_D;
  self->next_time = GST_CLOCK_TIME_NONE;
  self->resync_point = GST_CLOCK_TIME_NONE;
  self->window_start = GST_CLOCK_TIME_NONE;
  self->stored_time = GST_CLOCK_TIME_NONE;
  self->started = GST_CLOCK_TIME_NONE;
  pthread_mutex_init(&self->lock, NULL);
  /* For the first locking on a streaming thread (GST_LIVERATE_LOCK). */
  CORE_TSAN_RELEASE(&self->lock);
  gst_base_transform_set_in_place(GST_BASE_TRANSFORM(self), TRUE);
}

/* Called with the lock held. */
static void gst_liverate_reset_schedule(GstLiveRate *self)
{
  self->next_time = GST_CLOCK_TIME_NONE;
  self->resync_point = GST_CLOCK_TIME_NONE;
  self->window_start = GST_CLOCK_TIME_NONE;
  self->pass_count = 0;
  self->skip_count = 0;
}

static GstClockTime gst_liverate_system_time(GstLiveRate *self)
{
  g_autoptr(GstClock) clock = gst_system_clock_obtain();
  if (clock == NULL) {
    GST_ERROR_OBJECT(self, "failed on gst_system_clock_obtain");
    return GST_CLOCK_TIME_NONE;
  }
  return gst_clock_get_time(clock);
}

/* ---- kept pictures ---- */

namespace {

struct KeptPicture {
  const gchar *key; /* interned */
  GstBuffer *buffer;
  GstCaps *caps;
  GstClockTime kept_at; /* system clock time it was kept */
  GstClockTime usable_at; /* no capture takes it before this system clock time */
};

std::mutex kept_lock;
/* Newest first. Never destroyed: the buffers stay reachable until exit. */
std::vector<KeptPicture> &kept_pictures()
{
  static auto *pictures = new std::vector<KeptPicture>;
  return *pictures;
}
guint64 kept_copies;

void kept_release(KeptPicture &picture)
{
  if (picture.buffer)
    gst_buffer_unref(picture.buffer);
  if (picture.caps)
    gst_caps_unref(picture.caps);
  picture = {};
}

/* Keeps `buffer`, a frame nobody writes to again, as the last picture of
 * `key`; takes both references. */
void kept_picture_set(const gchar *key, GstBuffer *buffer, GstCaps *caps, GstClockTime now, GstClockTime usable_at)
{
  KeptPicture fresh = {key, buffer, caps, now, usable_at};
  KeptPicture old = {};
  {
    std::lock_guard<std::mutex> guard(kept_lock);
    std::vector<KeptPicture> &pictures = kept_pictures();
    auto at = pictures.begin();
    while (at != pictures.end() && at->key != key)
      ++at;
    if (at != pictures.end()) {
      old = *at;
      pictures.erase(at);
    } else if (pictures.size() >= KEPT_PICTURE_KEYS) {
      old = pictures.back();
      pictures.pop_back();
    }
    pictures.insert(pictures.begin(), fresh);
  }
  kept_release(old);
}

gboolean same_picture_format(GstCaps *a, GstCaps *b)
{
  GstVideoInfo x, y;
  if (!gst_video_info_from_caps(&x, a) || !gst_video_info_from_caps(&y, b))
    return gst_caps_is_equal(a, b);
  return GST_VIDEO_INFO_FORMAT(&x) == GST_VIDEO_INFO_FORMAT(&y) && GST_VIDEO_INFO_WIDTH(&x) == GST_VIDEO_INFO_WIDTH(&y) &&
         GST_VIDEO_INFO_HEIGHT(&x) == GST_VIDEO_INFO_HEIGHT(&y);
}

/* A copy of the kept picture of `key` for a capture of `caps`, and the
 * system clock time it was kept; NULL when none is kept, it has another
 * format, or it may not be taken yet at system clock time `now`. */
GstBuffer *kept_picture_copy(const gchar *key, GstCaps *caps, GstClockTime now, GstClockTime *kept_at)
{
  GstBuffer *kept = NULL;
  {
    std::lock_guard<std::mutex> guard(kept_lock);
    for (KeptPicture &picture : kept_pictures())
      if (picture.key == key && same_picture_format(picture.caps, caps) &&
          !(GST_CLOCK_TIME_IS_VALID(picture.usable_at) && now < picture.usable_at)) {
        kept = gst_buffer_ref(picture.buffer);
        *kept_at = picture.kept_at;
      }
    if (kept)
      kept_copies++;
  }
  if (kept == NULL)
    return NULL;
  GstBuffer *copy = gst_buffer_copy_deep(kept);
  gst_buffer_unref(kept);
  return copy;
}

}  // namespace

void gst_liverate_keep_picture(const gchar *key, GstBuffer *buffer, GstCaps *caps, GstClockTime now,
                               GstClockTime usable_at)
{
  if (key == NULL || key[0] == 0 || buffer == NULL || caps == NULL) {
    if (buffer)
      gst_buffer_unref(buffer);
    if (caps)
      gst_caps_unref(caps);
    return;
  }
  kept_picture_set(g_intern_string(key), buffer, caps, now, usable_at);
}

void gst_liverate_forget_kept_picture(const gchar *key)
{
  if (key == NULL)
    return;
  const gchar *interned = g_intern_string(key);
  KeptPicture gone = {};
  {
    std::lock_guard<std::mutex> guard(kept_lock);
    std::vector<KeptPicture> &pictures = kept_pictures();
    for (auto at = pictures.begin(); at != pictures.end(); ++at)
      if (at->key == interned) {
        gone = *at;
        pictures.erase(at);
        break;
      }
  }
  kept_release(gone);
}

/* ---- running captures of a key ---- */

namespace {

std::mutex captures_lock;
/* How many captures of each key run; an entry goes when its count does. */
std::vector<std::pair<const gchar *, guint>> &running_captures()
{
  static auto *counts = new std::vector<std::pair<const gchar *, guint>>;
  return *counts;
}
std::atomic<GstLiveRateCapturesHook> captures_hook{nullptr};

/* Counts the element's capture under its key from its start until it stops
 * playing; `running` FALSE takes it off again (a second time is nothing). */
void count_capture(GstLiveRate *self, gboolean running)
{
  GST_LIVERATE_LOCK(self);
  const gchar *key = running ? (self->counted_key ? NULL : self->key) : self->counted_key;
  if (key != NULL)
    self->counted_key = running ? key : NULL;
  GST_LIVERATE_UNLOCK(self);
  if (key == NULL)
    return;
  {
    std::lock_guard<std::mutex> guard(captures_lock);
    auto &counts = running_captures();
    auto at = std::find_if(counts.begin(), counts.end(), [key](const auto &entry) { return entry.first == key; });
    if (running) {
      if (at == counts.end())
        counts.emplace_back(key, 1u);
      else
        at->second++;
    } else if (at != counts.end() && --at->second == 0) {
      counts.erase(at);
    }
  }
  GstLiveRateCapturesHook hook = captures_hook.load();
  if (hook != NULL)
    hook(key);
}

}  // namespace

void gst_liverate_set_captures_hook(GstLiveRateCapturesHook hook)
{
  captures_hook.store(hook);
}

guint gst_liverate_captures_of(const gchar *key)
{
  if (key == NULL)
    return 0;
  const gchar *interned = g_intern_string(key);
  std::lock_guard<std::mutex> guard(captures_lock);
  for (const auto &entry : running_captures())
    if (entry.first == interned)
      return entry.second;
  return 0;
}

void gst_liverate_forget_kept_pictures(void)
{
  std::vector<KeptPicture> gone;
  {
    std::lock_guard<std::mutex> guard(kept_lock);
    gone.swap(kept_pictures());
  }
  for (KeptPicture &picture : gone)
    kept_release(picture);
}

guint64 gst_liverate_kept_picture_copies(void)
{
  std::lock_guard<std::mutex> guard(kept_lock);
  return kept_copies;
}

static void gst_liverate_drop_stored(GstLiveRate *self)
{
  GST_LIVERATE_LOCK(self);
  GstBuffer *old = self->stored;
  self->stored = NULL;
  self->stored_time = GST_CLOCK_TIME_NONE;
  GST_LIVERATE_UNLOCK(self);
  if (old)
    gst_buffer_unref(old);
}

static void gst_liverate_weak_ref_free(gpointer data)
{
  GWeakRef *ref = static_cast<GWeakRef *>(data);
  g_weak_ref_clear(ref);
  g_free(ref);
}

/* Stops a running timer and, when the lower rate is on and the element runs,
 * starts one at the current rate. Clock calls happen outside the lock; the
 * generation keeps only the newest of two racing restarts. */
static void gst_liverate_restart_timer(GstLiveRate *self)
{
  GST_LIVERATE_LOCK(self);
  GstClockID old = self->timer;
  self->timer = NULL;
  guint generation = ++self->timer_generation;
  gboolean want = self->running && RATE_ON(self->min_fps_n, self->min_fps_d);
  GstClockTime interval = want ? gst_util_uint64_scale_int(GST_SECOND, self->min_fps_d, self->min_fps_n) : 0;
  GST_LIVERATE_UNLOCK(self);

  if (old) {
    GST_DEBUG_OBJECT(self, "unschedule clock id");
    gst_clock_id_unschedule(old);
    gst_clock_id_unref(old);
  }
  if (!want || interval == 0)
    return;

  GstClockID id = NULL;
  {
    g_autoptr(GstClock) clock = gst_system_clock_obtain();
    if (clock == NULL) {
      GST_ERROR_OBJECT(self, "failed on gst_system_clock_obtain");
      return;
    }
    GstClockTime now = gst_clock_get_time(clock);
    id = gst_clock_new_periodic_id(clock, now + interval, interval);
  }
  if (id == NULL) {
    GST_ERROR_OBJECT(self, "failed on gst_clock_new_periodic_id");
    return;
  }

  GWeakRef *ref = g_new0(GWeakRef, 1);
  g_weak_ref_init(ref, self);
  GstClockReturn ret = gst_clock_id_wait_async(id, gst_liverate_dup_callback, ref, gst_liverate_weak_ref_free);
  GST_DEBUG_OBJECT(self, "result from gst_clock_id_wait_async %d", ret);

  GST_LIVERATE_LOCK(self);
  if (ret == GST_CLOCK_OK && self->timer_generation == generation) {
    self->timer = id;
    id = NULL;
  }
  GST_LIVERATE_UNLOCK(self);
  if (id) {
    gst_clock_id_unschedule(id);
    gst_clock_id_unref(id);
  }
}

static void gst_liverate_disable_clock_id(GstLiveRate *self)
{
  GST_DEBUG_OBJECT(self, "disable clock id");
  GST_LIVERATE_LOCK(self);
  GstClockID old = self->timer;
  self->timer = NULL;
  self->timer_generation++;
  GST_LIVERATE_UNLOCK(self);
  if (old) {
    gst_clock_id_unschedule(old);
    gst_clock_id_unref(old);
  }
}

static void gst_liverate_set_property(GObject *object, guint prop_id, const GValue *value, GParamSpec *pspec)
{
  GstLiveRate *self = GST_LIVERATE(object);

  switch (prop_id) {
    case PROP_MIN_FRAMERATE: {
      gint n = gst_value_get_fraction_numerator(value);
      gint d = gst_value_get_fraction_denominator(value);
      GST_LIVERATE_LOCK(self);
      self->min_fps_n = n;
      self->min_fps_d = d;
      GST_LIVERATE_UNLOCK(self);
      GST_DEBUG_OBJECT(self, "min framerate %d/%d", n, d);
      if (RATE_ON(n, d)) {
        gst_liverate_restart_timer(self);
      } else {
        gst_liverate_disable_clock_id(self);
        gst_liverate_drop_stored(self);
      }
      break;
    }
    case PROP_MAX_FRAMERATE:
      GST_LIVERATE_LOCK(self);
      self->max_fps_n = gst_value_get_fraction_numerator(value);
      self->max_fps_d = gst_value_get_fraction_denominator(value);
      GST_DEBUG_OBJECT(self, "max framerate %d/%d", self->max_fps_n, self->max_fps_d);
      GST_LIVERATE_UNLOCK(self);
      break;
    case PROP_PICTURE_KEY: {
      const gchar *key = g_value_get_string(value);
      GST_LIVERATE_LOCK(self);
      self->key = key != NULL && key[0] != 0 ? g_intern_string(key) : NULL;
      GST_LIVERATE_UNLOCK(self);
      break;
    }
    default:
      G_OBJECT_WARN_INVALID_PROPERTY_ID(object, prop_id, pspec);
      break;
  }
}

static void gst_liverate_get_property(GObject *object, guint prop_id, GValue *value, GParamSpec *pspec)
{
  GstLiveRate *self = GST_LIVERATE(object);

  switch (prop_id) {
    case PROP_MIN_FRAMERATE:
      GST_LIVERATE_LOCK(self);
      gst_value_set_fraction(value, self->min_fps_n, self->min_fps_d);
      GST_LIVERATE_UNLOCK(self);
      break;
    case PROP_MAX_FRAMERATE:
      GST_LIVERATE_LOCK(self);
      gst_value_set_fraction(value, self->max_fps_n, self->max_fps_d);
      GST_LIVERATE_UNLOCK(self);
      break;
    case PROP_PICTURE_KEY:
      GST_LIVERATE_LOCK(self);
      g_value_set_string(value, self->key);
      GST_LIVERATE_UNLOCK(self);
      break;
    default:
      G_OBJECT_WARN_INVALID_PROPERTY_ID(object, prop_id, pspec);
      break;
  }
}

static void gst_liverate_dispose(GObject *object)
{
  gst_liverate_disable_clock_id(GST_LIVERATE(object));
  G_OBJECT_CLASS(parent_class)->dispose(object);
}

static void gst_liverate_finalize(GObject *object)
{
  GstLiveRate *self = GST_LIVERATE(object);
  /* Every locking, on whichever thread, ended before the last reference
   * went, as GLib's count orders it: the lock's own clock carries them and
   * what they stored to the finalize (src/core/tsan.h). */
  CORE_TSAN_ACQUIRE(&self->lock);
  if (self->stored)
    gst_buffer_unref(self->stored);
  if (self->caps)
    gst_caps_unref(self->caps);
  pthread_mutex_destroy(&self->lock);
  G_OBJECT_CLASS(parent_class)->finalize(object);
}

static GstStateChangeReturn gst_liverate_change_state(GstElement *element, GstStateChange transition)
{
  GstLiveRate *self = GST_LIVERATE(element);

  /* A capture counts from its start, and again from playing on, until it
   * stops playing: from then on its frames reach nobody, so the watcher of
   * its source keeps them. */
  if (transition == GST_STATE_CHANGE_READY_TO_PAUSED || transition == GST_STATE_CHANGE_PAUSED_TO_PLAYING)
    count_capture(self, TRUE);
  else if (transition == GST_STATE_CHANGE_PLAYING_TO_PAUSED || transition == GST_STATE_CHANGE_PAUSED_TO_READY)
    count_capture(self, FALSE);

  if (transition == GST_STATE_CHANGE_READY_TO_PAUSED) {
    GST_LIVERATE_LOCK(self);
    gst_liverate_reset_schedule(self);
    self->passed = 0;
    self->last_seen = 0;
    self->running = TRUE;
    self->adopted = FALSE;
    self->told = FALSE;
    GST_LIVERATE_UNLOCK(self);
    GstClockTime now = gst_liverate_system_time(self);
    GST_LIVERATE_LOCK(self);
    self->started = now;
    GST_LIVERATE_UNLOCK(self);
    gst_liverate_restart_timer(self);
  } else if (transition == GST_STATE_CHANGE_PAUSED_TO_READY) {
    GST_LIVERATE_LOCK(self);
    self->running = FALSE;
    GST_LIVERATE_UNLOCK(self);
    gst_liverate_disable_clock_id(self);
  }

  GstStateChangeReturn ret = GST_ELEMENT_CLASS(parent_class)->change_state(element, transition);

  if (transition == GST_STATE_CHANGE_PAUSED_TO_READY)
    gst_liverate_drop_stored(self);
  return ret;
}

static gboolean gst_liverate_sink_event(GstBaseTransform *trans, GstEvent *event)
{
  GstLiveRate *self = GST_LIVERATE(trans);

  /* After a flush the timestamps start over; the old schedule would drop
   * every frame until they caught up with it. */
  if (GST_EVENT_TYPE(event) == GST_EVENT_FLUSH_STOP) {
    GST_LIVERATE_LOCK(self);
    gst_liverate_reset_schedule(self);
    GST_LIVERATE_UNLOCK(self);
    gst_liverate_drop_stored(self);
  }
  return GST_BASE_TRANSFORM_CLASS(parent_class)->sink_event(trans, event);
}

static gboolean gst_liverate_set_caps(GstBaseTransform *trans, GstCaps *incaps, GstCaps *)
{
  GstLiveRate *self = GST_LIVERATE(trans);
  GST_LIVERATE_LOCK(self);
  gst_caps_replace(&self->caps, incaps);
  GST_LIVERATE_UNLOCK(self);
  return TRUE;
}

static void gst_liverate_update_stats(GstLiveRate *self, GstClockTime now)
{
  GST_LIVERATE_LOCK(self);
  if (!GST_CLOCK_TIME_IS_VALID(self->window_start) || now < self->window_start) {
    self->window_start = now;
  } else if (self->window_start + STATS_WINDOW < now) {
    gdouble span = static_cast<gdouble>(now - self->window_start);
    GST_DEBUG_OBJECT(self, "pass video fps %.2f skip video fps %.2f interval time %.2f",
                     self->pass_count * 1e9 / span, self->skip_count * 1e9 / span, span / 1e6);
    self->window_start = now;
    self->pass_count = 0;
    self->skip_count = 0;
  }
  GST_LIVERATE_UNLOCK(self);
}

static GstFlowReturn gst_liverate_transform_ip(GstBaseTransform *trans, GstBuffer *buf)
{
  GstLiveRate *self = GST_LIVERATE(trans);
  GstClockTime t = GST_BUFFER_PTS(buf);

  if (!GST_CLOCK_TIME_IS_VALID(t))
    return GST_FLOW_OK;
  GST_LOG_OBJECT(self, "buffer with timestamp %" G_GUINT64_FORMAT, t);

  GST_LIVERATE_LOCK(self);
  gboolean min_on = RATE_ON(self->min_fps_n, self->min_fps_d);
  GST_LIVERATE_UNLOCK(self);

  if (min_on) {
    GstClockTime now = gst_liverate_system_time(self);
    if (GST_CLOCK_TIME_IS_VALID(now))
      gst_liverate_update_stats(self, now);

    /* The stored frame is the last that arrived, whether or not the upper
     * rate then drops it. */
    GstBuffer *copy = gst_buffer_copy_deep(buf);
    if (copy == NULL)
      GST_ERROR_OBJECT(self, "failed on gst_buffer_copy_deep");
    GST_LIVERATE_LOCK(self);
    GstBuffer *old = self->stored;
    self->stored = copy;
    self->stored_time = copy ? now : GST_CLOCK_TIME_NONE;
    self->adopted = FALSE;
    /* The stored copy is only ever read again, so the kept picture shares it. */
    const gchar *key = self->key;
    const gboolean keep = key != NULL && copy != NULL && self->caps != NULL;
    GstBuffer *kept = keep ? gst_buffer_ref(copy) : NULL;
    GstCaps *caps = keep ? gst_caps_ref(self->caps) : NULL;
    GST_LIVERATE_UNLOCK(self);
    if (old)
      gst_buffer_unref(old);
    if (keep)
      kept_picture_set(key, kept, caps, now, now);
  }

  GST_LIVERATE_LOCK(self);
  if (RATE_ON(self->max_fps_n, self->max_fps_d)) {
    GstClockTime interval = gst_util_uint64_scale_int(GST_SECOND, self->max_fps_d, self->max_fps_n);
    if (GST_CLOCK_TIME_IS_VALID(self->next_time) && t < self->next_time) {
      self->skip_count++;
      GST_LOG_OBJECT(self, "skip frames %u pts %" G_GUINT64_FORMAT, self->skip_count, t);
      GST_LIVERATE_UNLOCK(self);
      return GST_BASE_TRANSFORM_FLOW_DROPPED;
    }
    if (!GST_CLOCK_TIME_IS_VALID(self->resync_point))
      self->resync_point = t + RESYNC_INTERVAL;
    if (self->resync_point < t) {
      self->next_time = t + interval;
      self->resync_point = t + RESYNC_INTERVAL;
    } else if (!GST_CLOCK_TIME_IS_VALID(self->next_time)) {
      self->next_time = t + interval;
    } else {
      self->next_time += interval;
    }
  }
  self->passed++;
  self->pass_count++;
  GST_LOG_OBJECT(self, "pass frames %u pts %" G_GUINT64_FORMAT, self->pass_count, t);
  GST_LIVERATE_UNLOCK(self);
  return GST_FLOW_OK;
}

/* The running time of this element now; NONE without a clock. */
static GstClockTime gst_liverate_running_time(GstLiveRate *self)
{
  g_autoptr(GstClock) clock = gst_element_get_clock(GST_ELEMENT(self));
  if (clock == NULL)
    return GST_CLOCK_TIME_NONE;
  GstClockTime now = gst_clock_get_time(clock);
  GstClockTime base = gst_element_get_base_time(GST_ELEMENT(self));
  return now >= base ? now - base : 0;
}

/* For a capture of `key` that has had no frame of its own: stores a copy of
 * the key's kept picture as its last frame, stamped with the running time
 * now, and returns a reference to it; NULL when none is kept in the format
 * of `caps` that may be taken yet, or a frame came meanwhile. */
static GstBuffer *gst_liverate_adopt_kept(GstLiveRate *self, const gchar *key, GstCaps *caps, GstClockTime time)
{
  GstClockTime kept_at = GST_CLOCK_TIME_NONE;
  GstBuffer *picture = kept_picture_copy(key, caps, time, &kept_at);
  if (picture == NULL)
    return NULL;
  const guint64 age_ms =
      GST_CLOCK_TIME_IS_VALID(kept_at) && time >= kept_at ? (time - kept_at) / GST_MSECOND : 0;
  GST_BUFFER_PTS(picture) = gst_liverate_running_time(self);
  GST_BUFFER_DTS(picture) = GST_CLOCK_TIME_NONE;
  GST_BUFFER_DURATION(picture) = GST_CLOCK_TIME_NONE;
  if (!GST_BUFFER_PTS_IS_VALID(picture)) {
    gst_buffer_unref(picture);
    return NULL;
  }
  GstBuffer *stored = NULL;
  GST_LIVERATE_LOCK(self);
  if (self->stored == NULL) {
    self->stored = picture;
    self->stored_time = time;
    self->adopted = TRUE;
    stored = gst_buffer_ref(picture);
    picture = NULL;
  }
  GST_LIVERATE_UNLOCK(self);
  if (picture)
    gst_buffer_unref(picture);
  else
    GST_ELEMENT_INFO(self, RESOURCE, READ,
                     ("Starts with the kept picture of %s, taken %" G_GUINT64_FORMAT " ms ago", key, age_ms),
                     ("its source sent no frame of its own"));
  return stored;
}

static gboolean gst_liverate_dup_callback(GstClock *, GstClockTime time, GstClockID id, gpointer user_data)
{
  GstLiveRate *self = static_cast<GstLiveRate *>(g_weak_ref_get(static_cast<GWeakRef *>(user_data)));
  if (self == NULL)
    return FALSE;

  GST_LOG_OBJECT(self, "push buffer clock time %" G_GUINT64_FORMAT, time);

  GstBuffer *source = NULL;
  GstClockTime stored_time = GST_CLOCK_TIME_NONE;
  GST_OBJECT_LOCK(self);
  gboolean playing = GST_STATE(self) == GST_STATE_PLAYING && GST_STATE_PENDING(self) == GST_STATE_VOID_PENDING;
  GST_OBJECT_UNLOCK(self);
#if defined(RAVK_TSAN_MUTANT)
  /* A race put in on purpose: the race detector's stage must report it (the
   * mutant check, tests/ravelkit/CMakeLists.txt). */
  volatile guint64 mutant_passed = self->passed;
  (void)mutant_passed;
#endif
  GST_LIVERATE_LOCK(self);
  /* A tick of a timer that was replaced while it fired is stale. */
  gboolean current = self->timer == id;
  gboolean idle = self->passed == self->last_seen;
  self->last_seen = self->passed;
  if (current && playing && idle && self->stored) {
    source = gst_buffer_ref(self->stored);
    stored_time = self->stored_time;
  }
  const gchar *key = self->key;
  GstClockTime waited =
      GST_CLOCK_TIME_IS_VALID(self->started) && time >= self->started ? time - self->started : 0;
  gboolean empty = current && playing && key != NULL && self->stored == NULL;
  GstCaps *caps =
      empty && !self->adopted && self->caps != NULL && waited >= KEPT_PICTURE_AFTER ? gst_caps_ref(self->caps) : NULL;
  GST_LIVERATE_UNLOCK(self);

  if (caps) {
    source = gst_liverate_adopt_kept(self, key, caps, time);
    stored_time = time;
    gst_caps_unref(caps);
  }
  if (empty && source == NULL && waited >= SILENT_SOURCE_TOLD_AFTER) {
    GST_LIVERATE_LOCK(self);
    gboolean tell = !self->told && self->stored == NULL;
    self->told = TRUE;
    GST_LIVERATE_UNLOCK(self);
    if (tell)
      GST_ELEMENT_WARNING(self, STREAM, FAILED, ("The source of %s sent no picture", key),
                          ("no frame %" G_GUINT64_FORMAT " ms after the capture started, and no picture of it is "
                           "kept: its viewers see nothing until the picture changes",
                           waited / GST_MSECOND));
  }

  if (source == NULL) {
    GST_LOG_OBJECT(self, "not push");
    gst_object_unref(self);
    return TRUE;
  }

  GstBuffer *copy = gst_buffer_copy_deep(source);
  gst_buffer_unref(source);
  if (copy == NULL) {
    GST_ERROR_OBJECT(self, "failed on gst_buffer_copy_deep");
    gst_object_unref(self);
    return TRUE;
  }
  if (GST_BUFFER_PTS_IS_VALID(copy) && GST_CLOCK_TIME_IS_VALID(stored_time) && time >= stored_time)
    GST_BUFFER_PTS(copy) += time - stored_time;

  /* The sink pad's stream lock serialises the repeat with the streaming
   * thread; when that thread holds it, a frame is on its way and this tick
   * has nothing to add. */
  GstPad *sinkpad = GST_BASE_TRANSFORM_SINK_PAD(self);
  if (GST_PAD_STREAM_TRYLOCK(sinkpad)) {
    /* GLib keeps the stream lock's pthread mutex behind the GRecMutex's
     * pointer. */
    CORE_TSAN_TRYLOCKED(GST_PAD_GET_STREAM_LOCK(sinkpad)->p);
    /* A live source sends its segment with its first frame: a kept picture
     * goes out before it, in a segment of running time. */
    GstPad *srcpad = GST_BASE_TRANSFORM_SRC_PAD(self);
    GstEvent *segment = gst_pad_get_sticky_event(srcpad, GST_EVENT_SEGMENT, 0);
    if (segment) {
      gst_event_unref(segment);
    } else {
      GstSegment running;
      gst_segment_init(&running, GST_FORMAT_TIME);
      gst_pad_push_event(srcpad, gst_event_new_segment(&running));
    }
    GstFlowReturn ret = gst_pad_push(srcpad, copy);
    GST_PAD_STREAM_UNLOCK(sinkpad);
    GST_LOG_OBJECT(self, "result from gst_pad_push %d", ret);
  } else {
    gst_buffer_unref(copy);
    GST_LOG_OBJECT(self, "streaming thread busy, not push");
  }
  gst_object_unref(self);
  return TRUE;
}

static gboolean liverate_plugin_init(GstPlugin *plugin)
{
  return GST_ELEMENT_REGISTER(liverate, plugin);
}

static const GstPluginDesc liverate_desc = {
    GST_VERSION_MAJOR, GST_VERSION_MINOR, "liverate", "Adjusts video frames", liverate_plugin_init, "1.0",
    "Proprietary", "library/package", "ravelkit", "Veltrana", NULL, {NULL},
};

gboolean gst_plugin_liverate_register(void)
{
  return gst_plugin_register_static(liverate_desc.major_version, liverate_desc.minor_version, liverate_desc.name,
                                    liverate_desc.description, liverate_desc.plugin_init, liverate_desc.version,
                                    liverate_desc.license, liverate_desc.source, liverate_desc.package,
                                    liverate_desc.origin);
}

const GstPluginDesc *gst_plugin_liverate_get_desc(void)
{
  return &liverate_desc;
}
