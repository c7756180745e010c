/*
 * libyuv: caps negotiation. Across the element any size and format may
 * stand; fixating picks the format that loses least against the input and
 * the size that keeps the display aspect ratio of the input as cropped and
 * turned.
 */
#include <cstdlib>
#include <initializer_list>

#include "ravelkit/gst/gstlibyuv_internal.h"

/* --- Caps --- */

GstCaps *gst_libyuv_transform_caps(GstBaseTransform *trans, GstPadDirection, GstCaps *caps,
                                   GstCaps *filter)
{
  GstLibYUV *self = GST_LIBYUV(trans);

  GST_LIBYUV_LOCK(self);
  // Negotiation works on its own copy of the method, taken here and read by fixate_caps
  // afterwards. A tag or property change that arrives between the two steps sets the flag again
  // and waits for the next round, so one round does not mix two orientations.
  if (self->changed) {
    self->configuring_method = self->method;
    self->changed = FALSE;
  }
  GST_LIBYUV_UNLOCK(self);

  // The pad direction is ignored because the answer is the same both ways: whatever size and
  // format stands on one side, any may stand on the other.
  GstCaps *ret = gst_caps_new_empty();
  for (guint i = 0; i < gst_caps_get_size(caps); i++) {
    GstStructure *structure = gst_caps_get_structure(caps, i);
    GstCapsFeatures *features = gst_caps_get_features(caps, i);
    // Skips a structure that the result already covers, which happens often because opening up
    // size and format makes many entries equal. The first entry has nothing to be compared with.
    if (i > 0 && gst_caps_is_subset_structure_full(ret, structure, features))
      continue;
    structure = gst_structure_copy(structure);
    // Only frames in system memory can be converted. Structures with other memory features, or
    // with ANY, are passed on unchanged, so for them the other side has to take the same caps.
    if (!gst_caps_features_is_any(features) &&
        gst_caps_features_is_equal(features, GST_CAPS_FEATURES_MEMORY_SYSTEM_MEMORY)) {
      gst_structure_set(structure, "width", GST_TYPE_INT_RANGE, 1, G_MAXINT, "height", GST_TYPE_INT_RANGE, 1,
                        G_MAXINT, NULL);
      // A field that is absent allows any value. I420 at 640x480 and 30/1 thus becomes any format
      // and any size, still at 30/1, because the framerate is not touched.
      gst_structure_remove_fields(structure, "format", "colorimetry", "chroma-site", NULL);
      if (gst_structure_has_field(structure, "pixel-aspect-ratio"))
        gst_structure_set(structure, "pixel-aspect-ratio", GST_TYPE_FRACTION_RANGE, 1, G_MAXINT, G_MAXINT, 1,
                          NULL);
    }
    // Takes ownership of the structure copy and of the copied features; the caps passed in stay as
    // they were.
    gst_caps_append_structure_full(ret, structure, gst_caps_features_copy(features));
  }
  if (filter) {
    // The filter comes first so that its order of preference decides the order of the result.
    GstCaps *tmp = gst_caps_intersect_full(filter, ret, GST_CAPS_INTERSECT_FIRST);
    gst_caps_unref(ret);
    ret = tmp;
  }
  GST_DEBUG_OBJECT(self, "transformed %" GST_PTR_FORMAT " into %" GST_PTR_FORMAT, caps, ret);
  return ret;
}

/* How far converting `in` to `candidate` loses information; lower is better. */
static gint format_score(const GstVideoFormatInfo *in, const GstVideoFormatInfo *candidate)
{
  // Comparing addresses is enough, since GStreamer keeps one static description per format.
  if (in == candidate)
    return 0;
  const GstVideoFormatFlags color_mask =
      static_cast<GstVideoFormatFlags>(GST_VIDEO_FORMAT_FLAG_YUV | GST_VIDEO_FORMAT_FLAG_RGB | GST_VIDEO_FORMAT_FLAG_GRAY);
  // Starts at 1 so that another format never ties with the identical one. Each property that
  // differs adds a little, and a large extra comes on top only where information is lost. I420 to
  // NV12 scores 1 and I420 to BGRx 1+2+1+1 = 5, while BGRA to I420 scores 1+2+9+33+17 = 62 for the
  // colour model, the alpha and both chroma directions.
  gint loss = 1;
  GstVideoFormatFlags in_flags = GST_VIDEO_FORMAT_INFO_FLAGS(in);
  GstVideoFormatFlags t_flags = GST_VIDEO_FORMAT_INFO_FLAGS(candidate);

  if ((t_flags & GST_VIDEO_FORMAT_FLAG_PALETTE) != (in_flags & GST_VIDEO_FORMAT_FLAG_PALETTE)) {
    loss += 1;
    if (t_flags & GST_VIDEO_FORMAT_FLAG_PALETTE)
      loss += 64;
  }
  if ((t_flags & color_mask) != (in_flags & color_mask)) {
    loss += 2;
    if (t_flags & GST_VIDEO_FORMAT_FLAG_GRAY)
      loss += 128;
  }
  if ((t_flags & GST_VIDEO_FORMAT_FLAG_ALPHA) != (in_flags & GST_VIDEO_FORMAT_FLAG_ALPHA)) {
    loss += 1;
    if (in_flags & GST_VIDEO_FORMAT_FLAG_ALPHA)
      loss += 8;
  }
  // Component 1 is the first chroma component, and the value is a shift: 0 for full resolution, 1
  // for half. A smaller shift on the input means that chroma rows would be thrown away, which
  // costs 32 more. Going from I420 to Y444 costs just the 1.
  if (GST_VIDEO_FORMAT_INFO_H_SUB(in, 1) != GST_VIDEO_FORMAT_INFO_H_SUB(candidate, 1)) {
    loss += 1;
    if (GST_VIDEO_FORMAT_INFO_H_SUB(in, 1) < GST_VIDEO_FORMAT_INFO_H_SUB(candidate, 1))
      loss += 32;
  }
  if (GST_VIDEO_FORMAT_INFO_W_SUB(in, 1) != GST_VIDEO_FORMAT_INFO_W_SUB(candidate, 1)) {
    loss += 1;
    if (GST_VIDEO_FORMAT_INFO_W_SUB(in, 1) < GST_VIDEO_FORMAT_INFO_W_SUB(candidate, 1))
      loss += 16;
  }
  if (GST_VIDEO_FORMAT_INFO_BITS(in) != GST_VIDEO_FORMAT_INFO_BITS(candidate)) {
    loss += 1;
    // Each lost bit counts, so 10 bits to 8 adds 4+2 here on top of the 1 above.
    if (GST_VIDEO_FORMAT_INFO_BITS(in) > GST_VIDEO_FORMAT_INFO_BITS(candidate))
      loss += 4 + (GST_VIDEO_FORMAT_INFO_BITS(in) - GST_VIDEO_FORMAT_INFO_BITS(candidate));
  }
  return loss;
}

static void score_value(const GstVideoFormatInfo *in, const GValue *value, gint *best_loss,
                        const GstVideoFormatInfo **best)
{
  const gchar *name = g_value_get_string(value);
  GstVideoFormat format = gst_video_format_from_string(name);
  if (format == GST_VIDEO_FORMAT_UNKNOWN)
    return;
  const GstVideoFormatInfo *t = gst_video_format_get_info(format);
  gint loss = format_score(in, t);
  // Strictly lower, so among equal scores the format listed first wins and downstream's order of
  // preference decides.
  if (loss < *best_loss) {
    *best_loss = loss;
    *best = t;
  }
}

static void gst_libyuv_fixate_format(GstLibYUV *self, GstCaps *caps, GstCaps *result)
{
  GstStructure *ins = gst_caps_get_structure(caps, 0);
  const gchar *in_format = gst_structure_get_string(ins, "format");
  // Without a known input format there is nothing to compare with; the list stays as it is and the
  // later gst_caps_fixate settles it.
  if (in_format == NULL)
    return;
  GstVideoFormat format = gst_video_format_from_string(in_format);
  if (format == GST_VIDEO_FORMAT_UNKNOWN)
    return;
  const GstVideoFormatInfo *in_info = gst_video_format_get_info(format);
  const GstVideoFormatInfo *best = NULL;
  gint best_loss = G_MAXINT;

  // A loss of 0 means that the input format itself is on offer. Nothing can beat it, so both loops
  // stop there.
  for (guint i = 0; i < gst_caps_get_size(result) && best_loss != 0; i++) {
    const GValue *formats = gst_structure_get_value(gst_caps_get_structure(result, i), "format");
    if (formats == NULL)
      continue;
    if (GST_VALUE_HOLDS_LIST(formats)) {
      for (guint j = 0; j < gst_value_list_get_size(formats) && best_loss != 0; j++) {
        const GValue *v = gst_value_list_get_value(formats, j);
        if (G_VALUE_HOLDS_STRING(v))
          score_value(in_info, v, &best_loss, &best);
      }
    } else if (G_VALUE_HOLDS_STRING(formats)) {
      score_value(in_info, formats, &best_loss, &best);
    }
  }
  if (best) {
    GST_DEBUG_OBJECT(self, "chose format %s (loss %d)", GST_VIDEO_FORMAT_INFO_NAME(best), best_loss);
    // Candidates come from every structure, but the winner is written into the first, as
    // gst_caps_fixate keeps only that one.
    gst_structure_set(gst_caps_get_structure(result, 0), "format", G_TYPE_STRING, GST_VIDEO_FORMAT_INFO_NAME(best),
                      NULL);
  }
}

static void gst_libyuv_transfer_colorimetry(GstLibYUV *self, GstCaps *in_caps, GstCaps *out_caps)
{
  GstStructure *out = gst_caps_get_structure(out_caps, 0);
  gboolean have_colorimetry = gst_structure_has_field(out, "colorimetry");
  gboolean have_chroma_site = gst_structure_has_field(out, "chroma-site");
  if (have_colorimetry && have_chroma_site)
    return;

  GstVideoInfo in_info, out_info;
  // Both caps must be fixed for this to succeed, which is why fixate_caps calls here only after it
  // has fixated the result.
  if (!gst_video_info_from_caps(&in_info, in_caps)) {
    GST_WARNING_OBJECT(self, "Failed to convert sink pad caps to video info");
    return;
  }
  if (!gst_video_info_from_caps(&out_info, out_caps)) {
    GST_WARNING_OBJECT(self, "Failed to convert src pad caps to video info");
    return;
  }
  GstStructure *ins = gst_caps_get_structure(in_caps, 0);
  const GstVideoFormatFlags color_mask =
      static_cast<GstVideoFormatFlags>(GST_VIDEO_FORMAT_FLAG_YUV | GST_VIDEO_FORMAT_FLAG_RGB | GST_VIDEO_FORMAT_FLAG_GRAY);
  guint in_flags = GST_VIDEO_FORMAT_INFO_FLAGS(in_info.finfo) & color_mask;
  guint out_flags = GST_VIDEO_FORMAT_INFO_FLAGS(out_info.finfo) & color_mask;

  if (!have_colorimetry) {
    const GValue *colorimetry = gst_structure_get_value(ins, "colorimetry");
    // Within one colour family, YUV to YUV for instance, the input's colorimetry still describes
    // the output and is copied. From YUV to RGB the matrix no longer fits, so the output gets the
    // default that GStreamer derived for its own format and size.
    if (colorimetry && in_flags == out_flags) {
      gst_structure_set_value(out, "colorimetry", colorimetry);
    } else {
      g_autofree gchar *text = gst_video_colorimetry_to_string(&out_info.colorimetry);
      if (text)
        gst_structure_set(out, "colorimetry", G_TYPE_STRING, text, NULL);
    }
  }
  // The chroma site says where chroma samples sit between luma samples, so it carries over only
  // when every component is subsampled alike. I420 to NV12 keeps it; I420 to YUY2 does not,
  // because YUY2 has chroma on every row.
  if (!have_chroma_site && GST_VIDEO_INFO_IS_YUV(&in_info) && GST_VIDEO_INFO_IS_YUV(&out_info)) {
    const GValue *site = gst_structure_get_value(ins, "chroma-site");
    gboolean same = site && GST_VIDEO_INFO_N_COMPONENTS(&in_info) == GST_VIDEO_INFO_N_COMPONENTS(&out_info);
    for (guint i = 0; same && i < GST_VIDEO_INFO_N_COMPONENTS(&in_info); i++)
      same = GST_VIDEO_FORMAT_INFO_W_SUB(in_info.finfo, i) == GST_VIDEO_FORMAT_INFO_W_SUB(out_info.finfo, i) &&
             GST_VIDEO_FORMAT_INFO_H_SUB(in_info.finfo, i) == GST_VIDEO_FORMAT_INFO_H_SUB(out_info.finfo, i);
    if (same)
      gst_structure_set_value(out, "chroma-site", site);
  }
}

// Changes the structure in place. A field that is already fixed keeps its value, which is then
// returned whatever the target; a missing field gives 0.
static gint fixate_nearest_int(GstStructure *s, const char *field, gint target)
{
  gint v = 0;
  gst_structure_fixate_field_nearest_int(s, field, target);
  gst_structure_get_int(s, field, &v);
  return v;
}

/* Writes the output ratio when downstream named one or it is not square. */
static void set_par(GstStructure *outs, gint n, gint d)
{
  if (gst_structure_has_field(outs, "pixel-aspect-ratio") || n != d)
    gst_structure_set(outs, "pixel-aspect-ratio", GST_TYPE_FRACTION, n, d, NULL);
}

/* What every step of fixating the output size reads: the input size, its
 * display aspect ratio and the output ratio downstream allows. */
struct SizeFixation {
  GstLibYUV *self;
  GstStructure *outs;
  // May point into outs itself, so the steps below read it before they write to outs: setting a
  // field there can invalidate it.
  const GValue *to_par;
  // The size after crop and turn, not the size in the input caps.
  gint from_w, from_h;
  gint dar_n, dar_d;
};

// Posts an error on the bus. The functions below return straight after it, before they have
// written any size.
static void overflow_error(GstLibYUV *self)
{
  GST_ELEMENT_ERROR(self, CORE, NEGOTIATION, (NULL), ("Error calculating the output scaled size - integer overflow"));
}

/* The output ratio nearest to the one that gives w x h the input's display
 * aspect ratio, among those `outs` allows; *exact when it is that ratio.
 * FALSE on overflow. */
static gboolean nearest_par(const SizeFixation *f, gint w, gint h, gint *par_n, gint *par_d, gboolean *exact)
{
  gint n, d;
  // The ratio is DAR * h / w. An input of 640x480 with square pixels has a DAR of 4/3, so an
  // output of 720x480 needs 4/3 * 480/720 = 8/9 to look the same. If only 1/1 is allowed, 1/1
  // comes back and exact is FALSE.
  if (!gst_util_fraction_multiply(f->dar_n, f->dar_d, h, w, &n, &d))
    return FALSE;
  // Fixating is destructive, so the trial runs on a copy and the caller can still reject the
  // answer.
  GstStructure *tmp = gst_structure_copy(f->outs);
  if (!gst_structure_has_field(tmp, "pixel-aspect-ratio"))
    gst_structure_set_value(tmp, "pixel-aspect-ratio", f->to_par);
  gst_structure_fixate_field_nearest_fraction(tmp, "pixel-aspect-ratio", n, d);
  *par_n = 1;
  *par_d = 1;
  gst_structure_get_fraction(tmp, "pixel-aspect-ratio", par_n, par_d);
  gst_structure_free(tmp);
  *exact = *par_n == n && *par_d == d;
  return TRUE;
}

/* The value `outs` allows for a field nearest to target, leaving `outs`
 * as it is. */
static gint nearest_allowed(GstStructure *outs, const char *field, gint target)
{
  GstStructure *tmp = gst_structure_copy(outs);
  const gint v = fixate_nearest_int(tmp, field, target);
  gst_structure_free(tmp);
  return v;
}

/* The other side's value `outs` allows nearest to the one that gives the
 * kept side's value the display aspect ratio num/den; *want is that value. */
static gint other_side(GstStructure *outs, gboolean keep_height, gint keep, gint num, gint den, gint *want)
{
  *want = keep_height ? static_cast<gint>(gst_util_uint64_scale_int_round(keep, num, den))
                      : static_cast<gint>(gst_util_uint64_scale_int_round(keep, den, num));
  return nearest_allowed(outs, keep_height ? "width" : "height", *want);
}

static void set_size(GstStructure *outs, gint w, gint h)
{
  gst_structure_set(outs, "width", G_TYPE_INT, w, "height", G_TYPE_INT, h, NULL);
}

/* Width and height both set downstream: only a free output ratio is left,
 * fixated to the one that keeps the display aspect ratio. */
static void fixate_par_for_size(const SizeFixation *f, gint from_par_n, gint from_par_d, gint w, gint h)
{
  GST_DEBUG_OBJECT(f->self, "dimensions already set to %dx%d, not fixating", w, h);
  // With size and ratio all named downstream nothing is left to choose, even if the picture ends
  // up stretched.
  if (gst_value_is_fixed(f->to_par))
    return;
  gint n, d;
  // The output size is passed where the function expects the display's pixel ratio. It then
  // returns from_w * from_par_n * h over from_h * from_par_d * w, the ratio wanted here: 640x480
  // square into 720x480 gives 8/9.
  if (!gst_video_calculate_display_ratio(reinterpret_cast<guint *>(&n), reinterpret_cast<guint *>(&d), f->from_w,
                                         f->from_h, from_par_n, from_par_d, w, h))
    return;
  // Where a ratio field exists the nearest allowed value is taken. Where it is missing the field
  // is added only for non-square pixels, since a missing ratio already means 1/1.
  if (gst_structure_has_field(f->outs, "pixel-aspect-ratio"))
    gst_structure_fixate_field_nearest_fraction(f->outs, "pixel-aspect-ratio", n, d);
  else if (n != d)
    gst_structure_set(f->outs, "pixel-aspect-ratio", GST_TYPE_FRACTION, n, d, NULL);
}

/* One side fixed: the other follows from the output ratio when that is
 * fixed, else from the ratio that lets the free side keep its input
 * value, else from the nearest ratio allowed. */
static void fixate_free_side(const SizeFixation *f, gint w, gint h)
{
  GstStructure *outs = f->outs;
  // The caller comes here with exactly one of w and h non-zero; 0 marks the free side.
  const gboolean height_fixed = h != 0;
  const char *fixed_field = height_fixed ? "height" : "width";
  const char *free_field = height_fixed ? "width" : "height";
  const gint fixed = height_fixed ? h : w;
  const gint from_free = height_fixed ? f->from_w : f->from_h;
  GST_DEBUG_OBJECT(f->self, "%s is fixed (%d)", fixed_field, fixed);
  /* free = fixed * DAR / PAR for width, fixed * PAR / DAR for height */
  auto scale = [&](gint par_n, gint par_d, gint *out) -> bool {
    gint num, den;
    // DAR divided by PAR is width over height in pixels. With a DAR of 16/9 and square pixels, a
    // fixed height of 720 gives a width of 1280, and a fixed width of 1280 gives a height of 720.
    if (!gst_util_fraction_multiply(f->dar_n, f->dar_d, par_d, par_n, &num, &den))
      return false;
    *out = height_fixed ? static_cast<gint>(gst_util_uint64_scale_int_round(fixed, num, den))
                        : static_cast<gint>(gst_util_uint64_scale_int_round(fixed, den, num));
    return true;
  };
  gint v;
  if (gst_value_is_fixed(f->to_par)) {
    gint to_par_n = gst_value_get_fraction_numerator(f->to_par);
    gint to_par_d = gst_value_get_fraction_denominator(f->to_par);
    GST_DEBUG_OBJECT(f->self, "PAR is fixed %d/%d", to_par_n, to_par_d);
    if (!scale(to_par_n, to_par_d, &v)) {
      overflow_error(f->self);
      return;
    }
    gst_structure_fixate_field_nearest_int(outs, free_field, v);
    return;
  }
  // First try to leave the free side at its input value and let the pixel ratio absorb the
  // difference, which avoids scaling in that direction.
  const gint set_free = nearest_allowed(outs, free_field, from_free);
  const gint sw = height_fixed ? set_free : fixed, sh = height_fixed ? fixed : set_free;
  gint set_par_n, set_par_d;
  gboolean exact;
  if (!nearest_par(f, sw, sh, &set_par_n, &set_par_d, &exact)) {
    overflow_error(f->self);
    return;
  }
  if (exact) {
    gst_structure_set(outs, free_field, G_TYPE_INT, set_free, NULL);
    set_par(outs, set_par_n, set_par_d);
    return;
  }
  // No allowed ratio fits that size, so the ratio is settled first and the free side recomputed
  // from it. For 640x480 square input, a height of 240 and ratios from 1/1 to 2/1, width 640 would
  // need 1/2; the nearest allowed is 1/1, and the width becomes 240 * 4/3 = 320.
  if (!scale(set_par_n, set_par_d, &v)) {
    overflow_error(f->self);
    return;
  }
  gst_structure_fixate_field_nearest_int(outs, free_field, v);
  set_par(outs, set_par_n, set_par_d);
}

/* Both sides free, the output ratio fixed: keep the input height, else the
 * input width, else whichever misses the display aspect ratio less. */
static void fixate_size_for_par(const SizeFixation *f)
{
  GstStructure *outs = f->outs;
  gint to_par_n = gst_value_get_fraction_numerator(f->to_par);
  gint to_par_d = gst_value_get_fraction_denominator(f->to_par);
  gint num, den;
  // Here num/den is the output's width over height in pixels. A DAR of 16/9 at a pixel ratio of
  // 4/3 gives 4/3, so a height of 1080 asks for a width of 1440.
  if (!gst_util_fraction_multiply(f->dar_n, f->dar_d, to_par_d, to_par_n, &num, &den)) {
    overflow_error(f->self);
    return;
  }
  gint h1 = nearest_allowed(outs, "height", f->from_h);
  gint want_w, want_h;
  gint w1 = other_side(outs, TRUE, h1, num, den, &want_w);
  // Equal means that outs allows the wanted width itself, so the shape is kept exactly and no
  // second attempt is needed.
  if (w1 == want_w) {
    set_size(outs, w1, h1);
    return;
  }
  gint w2 = nearest_allowed(outs, "width", f->from_w);
  gint h2 = other_side(outs, FALSE, w2, num, den, &want_h);
  if (h2 == want_h) {
    set_size(outs, w2, h2);
    return;
  }
  // Each miss is multiplied by the side that was kept, which makes it an area in pixels and lets a
  // width error be compared with a height error. Ten columns at height 480 count 4800, six rows at
  // width 640 count 3840, so the second size would win. The products are formed in 64 bits, and a
  // tie keeps the height.
  guint64 err1 = static_cast<guint64>(std::abs(w1 - want_w)) * h1;
  guint64 err2 = static_cast<guint64>(std::abs(h2 - want_h)) * w2;
  if (err1 <= err2)
    set_size(outs, w1, h1);
  else
    set_size(outs, w2, h2);
}

/* Both sides and the ratio free: keep the input size when some ratio lets
 * it keep the display aspect ratio, else keep the height, else the width,
 * at the nearest ratio allowed. */
static void fixate_size_and_par(const SizeFixation *f)
{
  GstStructure *outs = f->outs;
  gint set_h = nearest_allowed(outs, "height", f->from_h);
  gint set_w = nearest_allowed(outs, "width", f->from_w);
  gint set_par_n, set_par_d;
  gboolean exact;
  // With size and ratio all open, a 640x480 square input stops at the exact case below: 640x480 is
  // allowed and needs 1/1, so nothing is scaled.
  if (!nearest_par(f, set_w, set_h, &set_par_n, &set_par_d, &exact)) {
    overflow_error(f->self);
    return;
  }
  if (exact) {
    set_size(outs, set_w, set_h);
    set_par(outs, set_par_n, set_par_d);
    return;
  }
  gint num, den;
  // From here the ratio stays at the nearest allowed one and only the size moves, by the same
  // arithmetic as in fixate_size_for_par.
  if (!gst_util_fraction_multiply(f->dar_n, f->dar_d, set_par_d, set_par_n, &num, &den)) {
    overflow_error(f->self);
    return;
  }
  gint want_w, want_h;
  gint w1 = other_side(outs, TRUE, set_h, num, den, &want_w);
  if (w1 == want_w) {
    set_size(outs, w1, set_h);
    set_par(outs, set_par_n, set_par_d);
    return;
  }
  gint h1 = other_side(outs, FALSE, set_w, num, den, &want_h);
  if (h1 == want_h) {
    set_size(outs, set_w, h1);
    set_par(outs, set_par_n, set_par_d);
    return;
  }
  // Neither side can be matched exactly. The size nearest to the input is used with the nearest
  // ratio, and the display aspect ratio is only approximated.
  set_size(outs, set_w, set_h);
  set_par(outs, set_par_n, set_par_d);
}

/* Fixes the output size so the display aspect ratio of `ins` is kept, with
 * the least change of width and height. */
static void gst_libyuv_fixate_size(GstLibYUV *self, GstPadDirection direction, GstStructure *ins,
                                   GstStructure *outs)
{
  GValue fpar = G_VALUE_INIT, tpar = G_VALUE_INIT;
  const GValue *from_par = gst_structure_get_value(ins, "pixel-aspect-ratio");
  const GValue *to_par = gst_structure_get_value(outs, "pixel-aspect-ratio");

  // A missing input ratio means square pixels.
  if (from_par == NULL) {
    g_value_init(&fpar, GST_TYPE_FRACTION);
    gst_value_set_fraction(&fpar, 1, 1);
    from_par = &fpar;
  }
  if (to_par == NULL) {
    // Towards downstream a missing ratio leaves room for any, so it can make up for a fixed size.
    // Towards upstream it is taken as square and written into the caps.
    if (direction == GST_PAD_SINK) {
      g_value_init(&tpar, GST_TYPE_FRACTION_RANGE);
      gst_value_set_fraction_range_full(&tpar, 1, G_MAXINT, G_MAXINT, 1);
    } else {
      g_value_init(&tpar, GST_TYPE_FRACTION);
      gst_value_set_fraction(&tpar, 1, 1);
      gst_structure_set(outs, "pixel-aspect-ratio", GST_TYPE_FRACTION, 1, 1, NULL);
    }
    to_par = &tpar;
  }

  // Without one definite input ratio there is no display aspect ratio to keep; the size fields
  // stay open for gst_caps_fixate.
  if (!gst_value_is_fixed(from_par)) {
    GST_WARNING_OBJECT(self, "input pixel-aspect-ratio is not fixed");
  } else {
    SizeFixation f = {self, outs, to_par, 0, 0, 0, 0};
    const gint from_par_n = gst_value_get_fraction_numerator(from_par);
    const gint from_par_d = gst_value_get_fraction_denominator(from_par);
    // A range or a missing field cannot be read as an integer and leaves the 0, which is how a
    // free side is recognised from here on.
    gint w = 0, h = 0;
    gst_structure_get_int(ins, "width", &f.from_w);
    gst_structure_get_int(ins, "height", &f.from_h);
    gst_structure_get_int(outs, "width", &w);
    gst_structure_get_int(outs, "height", &h);
    if (w && h) {
      // This case needs no precomputed DAR. The next condition fills it in for the others: 720x576
      // with pixels of 16/15 is 11520/8640, reduced to 4/3.
      fixate_par_for_size(&f, from_par_n, from_par_d, w, h);
    } else if (!gst_util_fraction_multiply(f.from_w, f.from_h, from_par_n, from_par_d, &f.dar_n, &f.dar_d)) {
      overflow_error(self);
    } else {
      GST_DEBUG_OBJECT(self, "Input DAR is %d/%d", f.dar_n, f.dar_d);
      if (h || w)
        fixate_free_side(&f, w, h);
      else if (gst_value_is_fixed(to_par))
        fixate_size_for_par(&f);
      else
        fixate_size_and_par(&f);
    }
  }

  // The local values need clearing only where they were initialised, which is when the pointer was
  // redirected to them.
  if (from_par == &fpar)
    g_value_unset(&fpar);
  if (to_par == &tpar)
    g_value_unset(&tpar);
}

// Has to agree with gst_libyuv_method_transform: these are the methods whose angle there is 90 or
// 270. A half turn or a plain flip leaves width and height in place.
static gboolean method_turns(GstVideoOrientationMethod method)
{
  return method == GST_VIDEO_ORIENTATION_90R || method == GST_VIDEO_ORIENTATION_90L ||
         method == GST_VIDEO_ORIENTATION_UL_LR || method == GST_VIDEO_ORIENTATION_UR_LL;
}

/* The caps seen through a quarter turn: width and height exchanged and the
 * pixel aspect ratio inverted. */
static void rotate_structure(GstStructure *s)
{
  gint w, h, n, d;
  // Both sides are read before either is written, and only when both are fixed. 640x480 with
  // pixels of 8/9 becomes 480x640 with pixels of 9/8.
  if (gst_structure_get_int(s, "width", &w) && gst_structure_get_int(s, "height", &h))
    gst_structure_set(s, "width", G_TYPE_INT, h, "height", G_TYPE_INT, w, NULL);
  if (gst_structure_get_fraction(s, "pixel-aspect-ratio", &n, &d) && n != d)
    gst_structure_set(s, "pixel-aspect-ratio", GST_TYPE_FRACTION, d, n, NULL);
}

// Runs two strands. The result caps settle format, colorimetry and chroma site as close to the
// input as possible, while othercaps settles the size; at the end the first strand's fields are
// copied into the second. The function owns othercaps and returns it fixated, except when the
// format strand comes out empty.
GstCaps *gst_libyuv_fixate_caps(GstBaseTransform *trans, GstPadDirection direction, GstCaps *caps,
                                GstCaps *othercaps)
{
  GstLibYUV *self = GST_LIBYUV(trans);

  // Shared ground comes first, so that an output equal to the input is chosen where downstream
  // allows it. Only when the two have nothing in common does the choice open to all of othercaps.
  GstCaps *result = gst_caps_intersect(othercaps, caps);
  if (gst_caps_is_empty(result)) {
    gst_caps_unref(result);
    result = gst_caps_copy(othercaps);
  }
  gst_libyuv_fixate_format(self, caps, result);
  result = gst_caps_fixate(result);
  if (direction == GST_PAD_SINK) {
    // The settled result still covers the input caps, so those are taken whole, with their own
    // colorimetry and chroma site.
    if (gst_caps_is_subset(caps, result)) {
      gst_caps_replace(&result, caps);
    } else {
      result = gst_caps_make_writable(result);
      gst_libyuv_transfer_colorimetry(self, caps, result);
    }
  }
  if (gst_caps_is_empty(result)) {
    GST_DEBUG_OBJECT(self, "Could not convert formats");
    // The reference to othercaps was handed to this function, so it has to be dropped on this way
    // out as well.
    gst_caps_unref(othercaps);
    return result;
  }

  // Only now cut down to the first structure: the format choice above had to see all of them.
  othercaps = gst_caps_truncate(othercaps);
  othercaps = gst_caps_make_writable(othercaps);

  // Copies everything in one locking, so that the four crop sides belong together, and works on
  // the copies from here on. The method is the one transform_caps adopted, not the latest one set.
  GST_LIBYUV_LOCK(self);
  GstVideoOrientationMethod method = self->configuring_method;
  guint crop_left = self->crop_left, crop_right = self->crop_right;
  guint crop_top = self->crop_top, crop_bottom = self->crop_bottom;
  GST_LIBYUV_UNLOCK(self);
  gboolean crop_on = gst_libyuv_crop_active(crop_left, crop_right, crop_top, crop_bottom);

  /* Fix the size against the input as it will look after the crop and the
   * turn, so that a size downstream has already fixed stays as it is. */
  g_autoptr(GstStructure) ins = gst_structure_copy(gst_caps_get_structure(caps, 0));
  gint w, h;
  if (crop_on && gst_structure_get_int(ins, "width", &w) && gst_structure_get_int(ins, "height", &h)) {
    /* Sink caps lose the crop on their way out; source caps regain it. */
    gint64 dw = static_cast<gint64>(crop_left) + crop_right, dh = static_cast<gint64>(crop_top) + crop_bottom;
    // Computed in 64 bits because two crop sides together can exceed 32. Sink caps of 640x480 with
    // left 8 and top 8 become 632x472. If nothing would remain of the picture, the uncropped size
    // is kept for this calculation.
    gint64 cw = direction == GST_PAD_SINK ? w - dw : w + dw;
    gint64 ch = direction == GST_PAD_SINK ? h - dh : h + dh;
    if (cw > 0 && ch > 0 && cw <= G_MAXINT && ch <= G_MAXINT)
      gst_structure_set(ins, "width", G_TYPE_INT, static_cast<gint>(cw), "height", G_TYPE_INT,
                        static_cast<gint>(ch), NULL);
  }
  // For sink caps this follows the order of the frames, crop before turn: the 632x472 from above
  // turns into 472x632.
  if (method_turns(method))
    rotate_structure(ins);
  else if (method == GST_VIDEO_ORIENTATION_CUSTOM)
    GST_WARNING_OBJECT(self, "unsupported custom orientation");
  else if (method > GST_VIDEO_ORIENTATION_UR_LL)
    GST_WARNING_OBJECT(self, "invalid rotate %d", method);
  gst_libyuv_fixate_size(self, direction, ins, gst_caps_get_structure(othercaps, 0));

  if (gst_caps_get_size(othercaps) == 1) {
    GstStructure *from = gst_caps_get_structure(result, 0);
    GstStructure *to = gst_caps_get_structure(othercaps, 0);
    // A field that the result lacks, or does not hold as one string, is removed from othercaps, so
    // that the last gst_caps_fixate cannot fill in a choice that the format strand did not make.
    for (const char *field : {"format", "colorimetry", "chroma-site"}) {
      const gchar *value = gst_structure_get_string(from, field);
      if (value)
        gst_structure_set(to, field, G_TYPE_STRING, value, NULL);
      else
        gst_structure_remove_field(to, field);
    }
  }
  gst_caps_unref(result);
  // Settles whatever is still open, such as a framerate range.
  othercaps = gst_caps_fixate(othercaps);
  GST_DEBUG_OBJECT(self, "fixated to %" GST_PTR_FORMAT, othercaps);
  return othercaps;
}
