/*
 * Private to the libyuv element (gstlibyuv.cpp, the type, its properties and
 * events; gstlibyuv_caps.cpp, caps negotiation; gstlibyuv_frames.cpp, the
 * conversion set-up and the frames): what the three files share. Not
 * installed; gstlibyuv.h is the interface.
 */
#pragma once

#include "core/tsan.h"
#include "ravelkit/gst/gstlibyuv.h"

GST_DEBUG_CATEGORY_EXTERN(gst_libyuv_debug);
#define GST_CAT_DEFAULT gst_libyuv_debug

/* The element's own lock, not GST_OBJECT_LOCK: a GMutex is a futex that the
 * race detector cannot see, so the fields it guards would read as racing.
 * The lock and the defaults are made on the thread that creates the
 * element; a streaming thread first reaches it through the task that the
 * state change starts, under GLib's thread pool lock, out of the race
 * detector's sight. gst_libyuv_init releases the lock's address once it is
 * made and each locking acquires it first (src/core/tsan.h). */
#define GST_LIBYUV_LOCK(self) (CORE_TSAN_ACQUIRE(&(self)->lock), pthread_mutex_lock(&(self)->lock))
#define GST_LIBYUV_UNLOCK(self) pthread_mutex_unlock(&(self)->lock)

/* The conversion is the streaming thread's, but the finalize frees it on
 * whichever thread lets go of the element last: a bin's asynchronous call,
 * the release of a buffer handed out. GLib's reference count orders the
 * two where the race detector cannot see it, so each streaming call that
 * touches the conversion releases the element as it returns and the
 * finalize acquires it (src/core/tsan.h). */
struct GstLibYUVStreamingCall {
  GstLibYUV *self;
  ~GstLibYUVStreamingCall() { CORE_TSAN_RELEASE(self); }
};

/* gstlibyuv.cpp */
G_GNUC_INTERNAL GstBaseTransformClass *gst_libyuv_parent_transform_class(void);
G_GNUC_INTERNAL gboolean gst_libyuv_crop_active(guint left, guint right, guint top, guint bottom);

/* gstlibyuv_caps.cpp */
G_GNUC_INTERNAL GstCaps *gst_libyuv_transform_caps(GstBaseTransform *trans, GstPadDirection direction, GstCaps *caps,
                                                   GstCaps *filter);
G_GNUC_INTERNAL GstCaps *gst_libyuv_fixate_caps(GstBaseTransform *trans, GstPadDirection direction, GstCaps *caps,
                                                GstCaps *othercaps);

/* gstlibyuv_frames.cpp */
G_GNUC_INTERNAL gboolean gst_libyuv_set_info(GstVideoFilter *filter, GstCaps *incaps, GstVideoInfo *in_info,
                                             GstCaps *outcaps, GstVideoInfo *out_info);
G_GNUC_INTERNAL GstFlowReturn gst_libyuv_prepare_output_buffer(GstBaseTransform *trans, GstBuffer *input,
                                                               GstBuffer **outbuf);
G_GNUC_INTERNAL GstFlowReturn gst_libyuv_transform_frame(GstVideoFilter *filter, GstVideoFrame *in_frame,
                                                         GstVideoFrame *out_frame);
