/*
 * libyuv: the conversion set up for the negotiated caps, the output buffer
 * (the caller's, handed on without a copy, or a fresh one) and the frames
 * converted into it.
 */
#include "ravelkit/gst/gstlibyuv_internal.h"

/* --- Frames --- */

/* GStreamer keeps a frame's size in signed ints; the converter takes
 * unsigned ones. Negotiated caps hold positive sizes, but a value that is
 * not is refused here rather than turned into a huge width. */
static gboolean frame_size_of(const GstVideoInfo *info, CoreFrameSize *out)
{
  const gint width = GST_VIDEO_INFO_WIDTH(info), height = GST_VIDEO_INFO_HEIGHT(info);
  if (width <= 0 || height <= 0) return FALSE;
  out->width = static_cast<uint32_t>(width);
  out->height = static_cast<uint32_t>(height);
  return TRUE;
}

gboolean gst_libyuv_set_info(GstVideoFilter *filter, GstCaps *, GstVideoInfo *in_info, GstCaps *,
                             GstVideoInfo *out_info)
{
  GstLibYUV *self = GST_LIBYUV(filter);
  GstLibYUVStreamingCall call = {self};
  uint32_t in_fourcc = gst_libyuv_format_to_fourcc(GST_VIDEO_INFO_FORMAT(in_info));
  uint32_t out_fourcc = gst_libyuv_format_to_fourcc(GST_VIDEO_INFO_FORMAT(out_info));

  GST_LIBYUV_LOCK(self);
  GstVideoOrientationMethod method = self->configuring_method;
  guint left = self->crop_left, right = self->crop_right, top = self->crop_top, bottom = self->crop_bottom;
  guint bits = self->bits;
  RavkIoVec external1 = {self->size1, self->buffer1};
  RavkIoVec external2 = {self->size2, self->buffer2};
  GST_LIBYUV_UNLOCK(self);

  ravk_libyuv_buffer_free(&self->in_frame);
  ravk_libyuv_buffer_free(&self->out_frame);
  ravk_libyuv_destroy(&self->context);

  gboolean crop = gst_libyuv_crop_active(left, right, top, bottom);
  gboolean passthrough = method == GST_VIDEO_ORIENTATION_IDENTITY && !crop &&
                         GST_VIDEO_INFO_WIDTH(in_info) == GST_VIDEO_INFO_WIDTH(out_info) &&
                         GST_VIDEO_INFO_HEIGHT(in_info) == GST_VIDEO_INFO_HEIGHT(out_info) &&
                         GST_VIDEO_INFO_FORMAT(in_info) == GST_VIDEO_INFO_FORMAT(out_info);
  gst_base_transform_set_passthrough(GST_BASE_TRANSFORM(filter), passthrough);

  if (!passthrough) {
    if (left > G_MAXINT32 || right > G_MAXINT32 || top > G_MAXINT32 || bottom > G_MAXINT32) {
      GST_ERROR_OBJECT(self, "crop %u,%u,%u,%u out of range", left, top, right, bottom);
      return FALSE;
    }
    RavkCrop c = {static_cast<int32_t>(left), static_cast<int32_t>(top), static_cast<int32_t>(right),
                  static_cast<int32_t>(bottom)};
    CoreFrameSize in_size, out_size;
    if (!frame_size_of(in_info, &in_size) || !frame_size_of(out_info, &out_size)) {
      GST_ERROR_OBJECT(self, "frame size %dx%d -> %dx%d out of range", GST_VIDEO_INFO_WIDTH(in_info),
                       GST_VIDEO_INFO_HEIGHT(in_info), GST_VIDEO_INFO_WIDTH(out_info), GST_VIDEO_INFO_HEIGHT(out_info));
      return FALSE;
    }
    self->context = ravk_libyuv_create(out_fourcc, in_fourcc, &c, bits, &in_size, GST_VIDEO_INFO_SIZE(in_info),
                                       &out_size, GST_VIDEO_INFO_SIZE(out_info), &external1, &external2);
    if (self->context == NULL) {
      GST_ERROR_OBJECT(self, "failed on ravk_libyuv_create");
      return FALSE;
    }
    self->in_frame = ravk_libyuv_buffer_alloc(in_fourcc, &in_size);
    if (self->in_frame == NULL) {
      GST_ERROR_OBJECT(self, "failed on ravk_libyuv_buffer_alloc in");
      return FALSE;
    }
    self->out_frame = ravk_libyuv_buffer_alloc(out_fourcc, &out_size);
    if (self->out_frame == NULL) {
      GST_ERROR_OBJECT(self, "failed on ravk_libyuv_buffer_alloc out");
      return FALSE;
    }
  }

  GST_LIBYUV_LOCK(self);
  self->active_method = method;
  self->changed = TRUE;
  gboolean renegotiate = method != self->method;
  GST_LIBYUV_UNLOCK(self);
  if (renegotiate)
    gst_base_transform_reconfigure_src(GST_BASE_TRANSFORM(filter));
  return TRUE;
}

static void gst_libyuv_release_output(gpointer data)
{
  GstLibYUV *self = GST_LIBYUV(data);
  g_atomic_int_add(&self->handed_out, -1);
  gst_object_unref(self);
}

/* Whether the pool the base class negotiated hands out buffers of at least
 * `size` bytes. */
static gboolean pool_holds(GstBaseTransform *trans, guint64 size)
{
  g_autoptr(GstBufferPool) pool = gst_base_transform_get_buffer_pool(trans);
  if (pool == NULL)
    return FALSE;
  g_autoptr(GstStructure) config = gst_buffer_pool_get_config(pool);
  guint pool_size = 0;
  return gst_buffer_pool_config_get_params(config, NULL, &pool_size, NULL, NULL) && pool_size >= size;
}

GstFlowReturn gst_libyuv_prepare_output_buffer(GstBaseTransform *trans, GstBuffer *input,
                                               GstBuffer **outbuf)
{
  GstLibYUV *self = GST_LIBYUV(trans);
  GstLibYUVStreamingCall call = {self};
  GstVideoFilter *filter = GST_VIDEO_FILTER(trans);

  if (gst_base_transform_is_passthrough(trans)) {
    *outbuf = input;
    return GST_FLOW_OK;
  }
  if (self->context == NULL) {
    GST_ERROR_OBJECT(self, "invalid internal pointer");
    return GST_FLOW_ERROR;
  }

  GST_LIBYUV_LOCK(self);
  gboolean opt_out = self->opt_out;
  GstVideoOrientationMethod method = self->active_method;
  GST_LIBYUV_UNLOCK(self);

  guint64 size = ravk_libyuv_build_output_buffer_size(self->context);
  if (size == 0) {
    GST_ERROR_OBJECT(self, "failed on ravk_libyuv_build_output_buffer_size");
    return GST_FLOW_ERROR;
  }

  /* Zero-copy output needs memory that outlives a renegotiation: only the
   * caller's external buffers qualify, never our own intermediates. */
  if (opt_out && self->context->external) {
    if (g_atomic_int_get(&self->handed_out) > 0) {
      GST_DEBUG_OBJECT(self, "output is busy");
      return GST_BASE_TRANSFORM_FLOW_DROPPED;
    }
    GstMapInfo map;
    if (!gst_buffer_map(input, &map, GST_MAP_READ)) {
      GST_ERROR_OBJECT(self, "failed on gst_buffer_map");
      return GST_FLOW_ERROR;
    }
    self->in_frame->planes[0].data = map.data + GST_VIDEO_INFO_PLANE_OFFSET(&filter->in_info, 0);
    int mirror;
    uint32_t angle;
    gst_libyuv_method_transform(method, &mirror, &angle);
    RavkFrameBuffer *target = ravk_libyuv_get_output_buffer(self->context, angle, mirror, self->in_frame);
    gst_buffer_unmap(input, &map);
    self->in_frame->planes[0].data = NULL;
    if (target == NULL) {
      GST_ERROR_OBJECT(self, "failed on ravk_libyuv_get_output_buffer");
      return GST_FLOW_ERROR;
    }
    if (size > target->size) {
      GST_ERROR_OBJECT(self, "external buffer of %" G_GUINT64_FORMAT " bytes holds no frame of %" G_GUINT64_FORMAT,
                       target->size, size);
      return GST_FLOW_ERROR;
    }
    *outbuf = gst_buffer_new_wrapped_full(static_cast<GstMemoryFlags>(0), target->data, target->size, 0, size,
                                          gst_object_ref(self), gst_libyuv_release_output);
    if (*outbuf == NULL) {
      GST_ERROR_OBJECT(self, "failed on gst_buffer_new_wrapped_full size %" G_GUINT64_FORMAT, size);
      gst_object_unref(self);
      return GST_FLOW_ERROR;
    }
    g_atomic_int_inc(&self->handed_out);
  } else if (pool_holds(trans, size)) {
    /* The negotiated pool (the sink's own, such as an X image's shared
     * memory, or the one made for this element): a fresh heap block for
     * every frame cost its page faults, and a sink given memory not of its
     * pool copies the whole picture once more. The base class also copies
     * the metadata. */
    return gst_libyuv_parent_transform_class()->prepare_output_buffer(trans, input, outbuf);
  } else {
    *outbuf = gst_buffer_new_allocate(NULL, size, NULL);
    if (*outbuf == NULL) {
      GST_ERROR_OBJECT(self, "failed on gst_buffer_new_allocate size %" G_GUINT64_FORMAT, size);
      return GST_FLOW_ERROR;
    }
  }

  if (!gst_libyuv_parent_transform_class()->copy_metadata(trans, input, *outbuf))
    GST_ELEMENT_WARNING(self, STREAM, NOT_IMPLEMENTED, ("could not copy metadata"), (NULL));
  return GST_FLOW_OK;
}

static void set_view(RavkFrameBuffer *view, GstVideoFrame *frame)
{
  view->data = NULL;
  view->size = 0;
  view->plane_count = GST_VIDEO_FRAME_N_PLANES(frame);
  for (guint i = 0; i < 4; i++) {
    view->planes[i].data = i < view->plane_count ? static_cast<uint8_t *>(GST_VIDEO_FRAME_PLANE_DATA(frame, i)) : NULL;
    view->planes[i].stride = i < view->plane_count ? GST_VIDEO_FRAME_PLANE_STRIDE(frame, i) : 0;
  }
}

GstFlowReturn gst_libyuv_transform_frame(GstVideoFilter *filter, GstVideoFrame *in_frame,
                                         GstVideoFrame *out_frame)
{
  GstLibYUV *self = GST_LIBYUV(filter);
  GstLibYUVStreamingCall call = {self};

  if (self->context) {
    set_view(self->in_frame, in_frame);
    set_view(self->out_frame, out_frame);
  }
  GST_LIBYUV_LOCK(self);
  if (self->active_method != self->configuring_method) {
    self->active_method = self->configuring_method;
    self->changed = TRUE;
  }
  GstVideoOrientationMethod method = self->active_method;
  GST_LIBYUV_UNLOCK(self);

  if (self->context == NULL)
    return GST_FLOW_OK;

  int mirror;
  uint32_t angle;
  gst_libyuv_method_transform(method, &mirror, &angle);
  if (ravk_libyuv_processing(self->context, angle, mirror, self->in_frame, self->out_frame) != 0) {
    GST_ERROR_OBJECT(self, "failed on ravk_libyuv_processing");
    return GST_BASE_TRANSFORM_FLOW_DROPPED;
  }
  /* Nothing to convert (a crop that is switched off): the output buffer is
   * fresh memory and must still carry the picture. */
  if (self->context->planned == 0 && !gst_video_frame_copy(out_frame, in_frame)) {
    GST_ERROR_OBJECT(self, "failed on gst_video_frame_copy");
    return GST_BASE_TRANSFORM_FLOW_DROPPED;
  }
  return GST_FLOW_OK;
}
