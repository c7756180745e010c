#include "toolkit/pixbuf.h"

#include <cairo.h>
#include <gdk/gdk.h>
#include <gtkmm/image.h>
#include <pango/pangocairo.h>

#include <algorithm>
#include <atomic>
#include <climits>
#include <cerrno>
#include <cmath>
#include <cstdio>
#include <cstring>
#include <functional>
#include <mutex>
#include <utility>

#include "core/bytes.h"
#include "core/log.h"
#include "engine/node.h"
#include "services/remote_nodes.h"

static_assert(PI_PIXBUF_MAX_BYTES == ENGINE_PROP_AVATAR_MAX, "every avatar a peer may publish can be shown");

namespace {

const uint32_t kPalette[PI_PIXBUF_PALETTE_SIZE] = {
    0x008CD0, 0xD25A18, 0x03803B, 0x162983, 0x751D7F, 0xB00000, 0x007379, 0xCC33CC, 0xFF3800,
    0x673B15, 0x6E0094, 0xE2007A, 0xFF0000, 0x405762, 0x8A4A89, 0x0400FF, 0xC59303, 0xE95A68,
    0x3C992E, 0x9877F0, 0x6A0053, 0x7F7C00, 0x006F00, 0x009294, 0x003F7C, 0xE7634D, 0x005B9F,
    0x466412, 0x2F0605, 0x002D54, 0x00663A, 0x650000, 0x405771, 0x9AA1A7,
};

// The step the initials' font shrinks by until the line fits.
constexpr int kInitialsSizeStep = 2;
// The line of initials may be this share (percent) of the width high.
constexpr int kInitialsHeightPercent = 40;
// The ring adds this share (percent) to the picture's sides.
constexpr int kRingPercent = 105;

bool size_allowed(int64_t width, int64_t height)
{
    return width > 0 && height > 0 && width * height <= PI_PIXBUF_MAX_PIXELS;
}

// Pictures refused for a bound (refusedCount).
std::atomic<uint64_t> g_refused{0};

// Guards of one decoding. A picture whose header declares more pixels than
// the bound is stopped before the loader allocates them: asked for a size of
// 0 x 0, the loaders give up with an error (decode() checks the size again
// for a loader that does not ask). The pixels are cleared as soon as they
// exist, because some loaders hand out a picture whose data was cut short
// with the rows they never reached left as they were in memory.
struct BoundedLoad {
    bool refused = false;
    gint width = 0, height = 0;  // as declared, when refused

    static void sizePrepared(GdkPixbufLoader *loader, gint width, gint height, gpointer data)
    {
        if (size_allowed(width, height)) return;
        auto *bound = static_cast<BoundedLoad *>(data);
        bound->refused = true;
        bound->width = width;
        bound->height = height;
        gdk_pixbuf_loader_set_size(loader, 0, 0);
    }

    static void areaPrepared(GdkPixbufLoader *loader, gpointer)
    {
        if (GdkPixbuf *pixbuf = gdk_pixbuf_loader_get_pixbuf(loader)) gdk_pixbuf_fill(pixbuf, 0);
    }
};

// The PNG loader reports success for a file cut anywhere after its header,
// but a whole PNG ends in its IEND chunk: bytes that start as a PNG must end
// that way.
bool png_cut_short(const uint8_t *data, size_t length)
{
    static const uint8_t kSignature[8] = {0x89, 'P', 'N', 'G', '\r', '\n', 0x1A, '\n'};
    static const uint8_t kEnd[12] = {0, 0, 0, 0, 'I', 'E', 'N', 'D', 0xAE, 0x42, 0x60, 0x82};
    if (length < sizeof(kSignature) || memcmp(data, kSignature, sizeof(kSignature)) != 0) return false;
    return length < sizeof(kSignature) + sizeof(kEnd) || memcmp(data + length - sizeof(kEnd), kEnd, sizeof(kEnd)) != 0;
}

// The loader for the bytes by their signature: PNG (the program's own
// pictures) or JPEG (avatars). Anything else is refused before a loader
// sees it, so that peer bytes never reach the other installed loaders
// (TIFF, ICO, XPM, ...), whose parsers are far less exercised.
const char *picture_type(const uint8_t *data, size_t length)
{
    static const uint8_t kPng[8] = {0x89, 'P', 'N', 'G', '\r', '\n', 0x1A, '\n'};
    static const uint8_t kJpeg[3] = {0xFF, 0xD8, 0xFF};
    if (length >= sizeof(kPng) && memcmp(data, kPng, sizeof(kPng)) == 0) return "png";
    if (length >= sizeof(kJpeg) && memcmp(data, kJpeg, sizeof(kJpeg)) == 0) return "jpeg";
    return nullptr;
}

// A peer can send the same refused picture again and again, and a tile
// draws its avatar at every change of the window: the lines are limited.
void refuse_size(int64_t width, int64_t height)
{
    static CoreLogLimit limit;
    g_refused.fetch_add(1, std::memory_order_relaxed);
    core_log_limited(&limit, CORE_LOG_WARN, "toolkit", "picture of %lld x %lld refused: more than %d pixels",
                     static_cast<long long>(width), static_cast<long long>(height), PI_PIXBUF_MAX_PIXELS);
}

// A new reference to the decoded picture, or null.
GdkPixbuf *decode(const uint8_t *data, size_t length)
{
    if (data == nullptr || length == 0) return nullptr;
    if (length > PI_PIXBUF_MAX_BYTES) {
        static CoreLogLimit limit;
        g_refused.fetch_add(1, std::memory_order_relaxed);
        core_log_limited(&limit, CORE_LOG_WARN, "toolkit", "picture of %zu bytes refused: more than %u", length,
                         PI_PIXBUF_MAX_BYTES);
        return nullptr;
    }
    if (png_cut_short(data, length)) return nullptr;
    const char *type = picture_type(data, length);
    if (type == nullptr) return nullptr;
    g_autoptr(GdkPixbufLoader) loader = gdk_pixbuf_loader_new_with_type(type, nullptr);
    if (loader == nullptr) return nullptr;
    BoundedLoad bound;
    g_signal_connect(loader, "size-prepared", G_CALLBACK(BoundedLoad::sizePrepared), &bound);
    g_signal_connect(loader, "area-prepared", G_CALLBACK(BoundedLoad::areaPrepared), nullptr);

    GError *error = nullptr;
    bool ok = gdk_pixbuf_loader_write(loader, data, length, &error);
    if (!ok) g_clear_error(&error);
    // Closed whatever happened; most formats cut short fail here.
    if (!gdk_pixbuf_loader_close(loader, &error)) {
        ok = false;
        g_clear_error(&error);
    }
    if (bound.refused) {
        refuse_size(bound.width, bound.height);
        return nullptr;
    }
    GdkPixbuf *loaded = ok ? gdk_pixbuf_loader_get_pixbuf(loader) : nullptr;
    if (loaded == nullptr) return nullptr;
    const int width = gdk_pixbuf_get_width(loaded), height = gdk_pixbuf_get_height(loaded);
    if (!size_allowed(width, height)) {
        refuse_size(width, height);
        return nullptr;
    }
    return gdk_pixbuf_copy(loaded);  // outlives the loader
}

Glib::RefPtr<Gdk::Pixbuf> take(GdkPixbuf *pixbuf)
{
    return pixbuf != nullptr ? Glib::wrap(pixbuf, false) : Glib::RefPtr<Gdk::Pixbuf>();
}

// width x height transparent ARGB, painted, as an unpremultiplied pixbuf.
Glib::RefPtr<Gdk::Pixbuf> render(int width, int height, const std::function<void(cairo_t *)> &paint)
{
    if (!size_allowed(width, height)) return {};
    cairo_surface_t *surface = cairo_image_surface_create(CAIRO_FORMAT_ARGB32, width, height);
    if (cairo_surface_status(surface) != CAIRO_STATUS_SUCCESS) {
        cairo_surface_destroy(surface);
        return {};
    }
    cairo_t *cr = cairo_create(surface);
    paint(cr);
    cairo_destroy(cr);
    cairo_surface_flush(surface);
    GdkPixbuf *pixbuf = gdk_pixbuf_get_from_surface(surface, 0, 0, width, height);
    cairo_surface_destroy(surface);
    return take(pixbuf);
}

void paint_pixbuf_scaled(cairo_t *cr, GdkPixbuf *picture, int width, int height)
{
    if (!size_allowed(width, height)) return;
    g_autoptr(GdkPixbuf) scaled = gdk_pixbuf_scale_simple(picture, width, height, GDK_INTERP_BILINEAR);
    if (scaled == nullptr) return;
    cairo_save(cr);
    gdk_cairo_set_source_pixbuf(cr, scaled, 0, 0);
    cairo_paint(cr);
    cairo_restore(cr);
}

void paint_encoded(cairo_t *cr, const uint8_t *data, size_t length, int width, int height)
{
    g_autoptr(GdkPixbuf) picture = decode(data, length);
    if (picture == nullptr) return;
    paint_pixbuf_scaled(cr, picture, width, height);
}

PangoFontDescription *initials_font(int size)
{
    char text[64];
    snprintf(text, sizeof(text), "Helvetica Normal Bold %d", size);
    PangoFontDescription *font = pango_font_description_from_string(text);
    pango_font_description_set_weight(font, PANGO_WEIGHT_BOLD);
    pango_font_description_set_style(font, PANGO_STYLE_NORMAL);
    pango_font_description_set_variant(font, PANGO_VARIANT_NORMAL);
    pango_font_description_set_stretch(font, PANGO_STRETCH_NORMAL);
    return font;
}

void paint_initials(cairo_t *cr, const std::string &text, uint32_t colour, int width, int height)
{
    if (width <= 0 || height <= 0 || cairo_status(cr) != CAIRO_STATUS_SUCCESS) return;
    cairo_save(cr);
    cairo_set_source_rgb(cr, ((colour >> 16) & 0xFF) / 255.0, ((colour >> 8) & 0xFF) / 255.0, (colour & 0xFF) / 255.0);
    cairo_paint(cr);

    // Pango refuses text that is not UTF-8; a bad byte shows as U+FFFD.
    g_autofree gchar *valid = g_utf8_make_valid(text.c_str(), -1);
    g_autoptr(PangoLayout) layout = pango_cairo_create_layout(cr);
    cairo_font_options_t *options = cairo_font_options_create();
    cairo_font_options_set_antialias(options, CAIRO_ANTIALIAS_SUBPIXEL);
    pango_cairo_context_set_font_options(pango_layout_get_context(layout), options);
    cairo_font_options_destroy(options);
    pango_layout_context_changed(layout);
    pango_layout_set_text(layout, valid, -1);
    pango_layout_set_alignment(layout, PANGO_ALIGN_LEFT);
    pango_layout_set_width(layout, -1);
    pango_layout_set_auto_dir(layout, TRUE);

    // The largest size of the steps down from the picture's height whose
    // line fits. Each size tried loads a font, which on a tile's first
    // drawing cost the main loop a fifth of a second when every step was
    // tried in turn; the line's height grows with the size, so the first
    // measure gives an estimate and a few more settle it.
    const int limit = width * kInitialsHeightPercent / 100;
    int tw = 0, th = 0;
    auto measure = [&](int size) {
        PangoFontDescription *font = initials_font(size);
        pango_layout_set_font_description(layout, font);
        pango_font_description_free(font);
        pango_layout_get_pixel_size(layout, &tw, &th);
        return th <= limit;
    };
    // Sizes are height - k * step, k = 0 .. last (none below 1).
    const int last = (height - 1) / kInitialsSizeStep;
    auto size_at = [&](int k) { return height - k * kInitialsSizeStep; };
    int k = 0;
    if (!measure(size_at(0)) && last > 0) {
        const int guess = th > 0 ? int(int64_t(height) * limit / th) : 1;
        k = std::clamp((height - guess + kInitialsSizeStep - 1) / kInitialsSizeStep, 1, last);
        if (measure(size_at(k))) {
            // Grow while the next size up fits too.
            while (k > 1 && measure(size_at(k - 1))) --k;
        } else {
            while (k < last && !measure(size_at(k + 1))) ++k;
            if (k < last) ++k;
        }
        // The layout keeps the last size measured: the size chosen.
        measure(size_at(k));
    }

    cairo_set_source_rgb(cr, 1.0, 1.0, 1.0);
    cairo_set_antialias(cr, CAIRO_ANTIALIAS_SUBPIXEL);
    cairo_move_to(cr, (width - tw) / 2, (height - th) / 2);
    pango_cairo_show_layout(cr, layout);
    cairo_restore(cr);
}

// Nearest multiple of 4, halves up.
int round_to_four(int x)
{
    if (x == 0) return 0;
    return x % 4 >= 2 ? (x + 4) & ~3 : x & ~3;
}

// GdkPixdata, the serialized form of inline pictures: a 24-byte header of
// big-endian words (magic "GdkP", total length, type, rowstride, width,
// height), then the pixels, raw rows or run-length coded. Decoded here with
// every length checked: the library's own reader trusts the header and reads
// past the end of data that is cut short.
constexpr uint32_t kPixdataMagic = 0x47646B50;  // "GdkP"
constexpr size_t kPixdataHeaderLength = 24;
constexpr uint32_t kPixdataRgb = 0x01, kPixdataRgba = 0x02;
constexpr uint32_t kPixdataSample8 = 0x01 << 16;
constexpr uint32_t kPixdataRaw = 0x01 << 24, kPixdataRle = 0x02 << 24;

GdkPixbuf *from_inline(const std::vector<char> &bytes)
{
    const auto *data = reinterpret_cast<const uint8_t *>(bytes.data());
    if (bytes.size() < kPixdataHeaderLength || core_load_be32(data) != kPixdataMagic) return nullptr;
    const uint32_t declared = core_load_be32(data + 4), type = core_load_be32(data + 8);
    const uint32_t rowstride = core_load_be32(data + 12), width = core_load_be32(data + 16),
                   height = core_load_be32(data + 20);
    // A declared length below the header's means "not given".
    const size_t total = declared > kPixdataHeaderLength ? std::min<size_t>(declared, bytes.size()) : bytes.size();
    const uint8_t *pixels = data + kPixdataHeaderLength;
    const size_t available = total - kPixdataHeaderLength;

    const uint32_t colour = type & 0xFF, sample = type & (0x0F << 16), encoding = type & (0x0F << 24);
    if ((colour != kPixdataRgb && colour != kPixdataRgba) || sample != kPixdataSample8) return nullptr;
    if (!size_allowed(width, height)) return nullptr;
    const size_t bpp = colour == kPixdataRgba ? 4 : 3, rowBytes = size_t(width) * bpp;

    g_autoptr(GdkPixbuf) pixbuf = gdk_pixbuf_new(GDK_COLORSPACE_RGB, colour == kPixdataRgba, 8, int(width), int(height));
    if (pixbuf == nullptr) return nullptr;
    guint8 *out = gdk_pixbuf_get_pixels(pixbuf);
    const size_t outStride = size_t(gdk_pixbuf_get_rowstride(pixbuf));
    bool ok = false;
    if (encoding == kPixdataRaw) {
        ok = rowstride >= rowBytes && size_t(rowstride) * (height - 1) + rowBytes <= available;
        for (uint32_t y = 0; ok && y < height; y++)
            memcpy(out + y * outStride, pixels + size_t(y) * rowstride, rowBytes);
    } else if (encoding == kPixdataRle) {
        // Runs of one repeated pixel (count | 128) or of literal pixels,
        // across row ends; a run never writes past the last pixel.
        const size_t wanted = size_t(width) * height;
        size_t done = 0, at = 0;
        while (done < wanted && at < available) {
            const uint8_t head = pixels[at++];
            const size_t count = std::min<size_t>(head & 127, wanted - done);
            const bool repeat = head & 128;
            const size_t needed = repeat ? bpp : count * bpp;
            if (needed > available - at) break;
            for (size_t i = 0; i < count; i++, done++) {
                const uint8_t *source = pixels + at + (repeat ? 0 : i * bpp);
                memcpy(out + (done / width) * outStride + (done % width) * bpp, source, bpp);
            }
            at += needed;
        }
        ok = done == wanted;
    }
    if (!ok) return nullptr;
    return g_steal_pointer(&pixbuf);
}

// ---- pictures at the image's scale factor ----

// What setImage last showed on an image, kept on the image so that a change
// of its scale factor draws the bytes again at the new resolution. What was
// shown is held, so its address names it until it is replaced: an image
// given another picture since is left alone.
struct ImageSource {
    std::vector<char> bytes;
    int kind = 0, w = 0, h = 0;
    GdkPixbuf *pixbuf = nullptr;
    cairo_surface_t *surface = nullptr;

    ~ImageSource()
    {
        if (pixbuf != nullptr) g_object_unref(pixbuf);
        if (surface != nullptr) cairo_surface_destroy(surface);
    }
};

const char kImageSourceKey[] = "pi-pixbuf-image-source";

// Shows the picture, whose pixels are `scale` per logical pixel; what was
// set goes to `shown` when given.
void show_at_scale(GtkImage *image, GdkPixbuf *picture, int scale, ImageSource *shown = nullptr)
{
    if (scale <= 1) {
        gtk_image_set_from_pixbuf(image, picture);
        if (shown != nullptr) shown->pixbuf = GDK_PIXBUF(g_object_ref(picture));
        return;
    }
    // An image surface: GTK draws it onto the window's own at any scale.
    cairo_surface_t *surface = gdk_cairo_surface_create_from_pixbuf(picture, scale, nullptr);
    gtk_image_set_from_surface(image, surface);
    if (shown != nullptr)
        shown->surface = surface;
    else
        cairo_surface_destroy(surface);
}

bool still_shown(GtkImage *image, const ImageSource &source)
{
    switch (gtk_image_get_storage_type(image)) {
    case GTK_IMAGE_PIXBUF:
        return source.pixbuf != nullptr && gtk_image_get_pixbuf(image) == source.pixbuf;
    case GTK_IMAGE_SURFACE: {
        cairo_surface_t *surface = nullptr;
        g_object_get(image, "surface", &surface, nullptr);
        const bool same = surface != nullptr && surface == source.surface;
        if (surface != nullptr) cairo_surface_destroy(surface);
        return same;
    }
    default:
        return false;
    }
}

int set_image(GtkImage *image, const std::vector<char> &bytes, int kind, int w, int h);

void on_scale_factor_changed(GObject *object, GParamSpec *, gpointer)
{
    auto *source = static_cast<ImageSource *>(g_object_get_data(object, kImageSourceKey));
    if (source == nullptr || !still_shown(GTK_IMAGE(object), *source)) return;
    // set_image replaces the source it reads from.
    const ImageSource again{source->bytes, source->kind, source->w, source->h};
    set_image(GTK_IMAGE(object), again.bytes, again.kind, again.w, again.h);
}

int set_image(GtkImage *image, const std::vector<char> &bytes, int kind, int w, int h)
{
    g_autoptr(GdkPixbuf) picture = nullptr;
    if (kind == PI_PIXBUF_KIND_INLINE)
        picture = from_inline(bytes);
    else if (kind == PI_PIXBUF_KIND_ENCODED)
        picture = decode(reinterpret_cast<const uint8_t *>(bytes.data()), bytes.size());
    if (picture == nullptr) return -1;

    const int64_t pw = gdk_pixbuf_get_width(picture), ph = gdk_pixbuf_get_height(picture);
    int64_t width = w, height = h;
    if (w == -1 && h == -1) {
        width = pw;
        height = ph;
    } else if (w == -1) {
        width = height * pw / ph;
    } else if (h == -1) {
        height = width * ph / pw;
    }
    // A size that comes out as nothing (or is not a size) sets nothing.
    if (!size_allowed(width, height)) return -1;
    // A scale that would take the picture past the bound draws it at 1.
    int scale = std::max(1, gtk_widget_get_scale_factor(GTK_WIDGET(image)));
    if (!size_allowed(width * scale, height * scale)) scale = 1;
    if (width * scale != pw || height * scale != ph) {
        // Most of the program's small glyphs are stored at twice the size
        // shown: at scale 2 this is the identity, at 1 a halving.
        g_autoptr(GdkPixbuf) scaled =
            gdk_pixbuf_scale_simple(picture, int(width * scale), int(height * scale), GDK_INTERP_BILINEAR);
        if (scaled == nullptr) return -1;
        // The unscaled one goes with `scaled` at the end of the block.
        std::swap(picture, scaled);
    }

    const bool watched = g_object_get_data(G_OBJECT(image), kImageSourceKey) != nullptr;
    auto *source = new ImageSource{bytes, kind, w, h};
    show_at_scale(image, picture, scale, source);
    g_object_set_data_full(G_OBJECT(image), kImageSourceKey, source,
                           [](gpointer data) { delete static_cast<ImageSource *>(data); });
    if (!watched)
        g_signal_connect(image, "notify::scale-factor", G_CALLBACK(on_scale_factor_changed), nullptr);
    return 0;
}

}  // namespace

namespace PiPixbuf {

uint32_t paletteColour(unsigned index)
{
    return kPalette[index % PI_PIXBUF_PALETTE_SIZE];
}

uint32_t profileColour(uint8_t profileHashByte)
{
    return 0xFF000000u | kPalette[profileHashByte % PI_PIXBUF_PALETTE_SIZE];
}

void paintEncoded(const Cairo::RefPtr<Cairo::Context> &cr, const uint8_t *data, size_t length, int width, int height)
{
    if (!cr) return;
    paint_encoded(cr->cobj(), data, length, width, height);
}

void paintInitials(const Cairo::RefPtr<Cairo::Context> &cr, const std::string &text, uint32_t colour, int width,
                   int height)
{
    if (!cr) return;
    paint_initials(cr->cobj(), text, colour, width, height);
}

Glib::RefPtr<Gdk::Pixbuf> fromEncoded(const uint8_t *data, size_t length, int width, int height)
{
    return render(width, height, [&](cairo_t *cr) { paint_encoded(cr, data, length, width, height); });
}

Glib::RefPtr<Gdk::Pixbuf> fromInitials(const std::string &text, uint32_t colour, int width, int height)
{
    return render(width, height, [&](cairo_t *cr) { paint_initials(cr, text, colour, width, height); });
}

Glib::RefPtr<Gdk::Pixbuf> avatar(const PkSession &node, int width, int height)
{
    std::vector<uint8_t> bytes;
    {
        std::lock_guard<std::mutex> lock(node.mutex);
        bytes = node.avatar.data;
    }
    // Decoded once here rather than in fromEncoded, so that a picture that
    // does not decode falls back to the initials instead of showing nothing.
    g_autoptr(GdkPixbuf) picture = decode(bytes.data(), bytes.size());
    if (picture != nullptr)
        return render(width, height, [&](cairo_t *cr) { paint_pixbuf_scaled(cr, picture, width, height); });
    return fromInitials(pk_session_initials(node), profileColour(node.profileHashByte()), width, height);
}

Glib::RefPtr<Gdk::Pixbuf> circleClip(const Glib::RefPtr<Gdk::Pixbuf> &pixbuf)
{
    if (!pixbuf) return {};
    const int w = pixbuf->get_width(), h = pixbuf->get_height();
    return render(w, h, [&](cairo_t *cr) {
        cairo_arc(cr, w / 2, h / 2, w / 2, 0.0, 2.0 * M_PI);
        cairo_clip(cr);
        gdk_cairo_set_source_pixbuf(cr, pixbuf->gobj(), 0, 0);
        cairo_paint(cr);
    });
}

Glib::RefPtr<Gdk::Pixbuf> circleWithRing(const Glib::RefPtr<Gdk::Pixbuf> &pixbuf, uint32_t colour)
{
    Glib::RefPtr<Gdk::Pixbuf> circle = circleClip(pixbuf);
    if (!circle) return {};
    int w = circle->get_width(), h = circle->get_height();
    if (round_to_four(w) != w || round_to_four(h) != h) {
        w = round_to_four(w);
        h = round_to_four(h);
        // A picture of a side or two pixels rounds to nothing.
        if (w == 0 || h == 0) return {};
        circle = take(gdk_pixbuf_scale_simple(circle->gobj(), w, h, GDK_INTERP_BILINEAR));
        if (!circle) return {};
    }
    const int outerW = round_to_four(int(int64_t(w) * kRingPercent / 100));
    const int outerH = round_to_four(int(int64_t(h) * kRingPercent / 100));
    const Gdk::RGBA ring = rgba(colour, true);
    return render(outerW, outerH, [&](cairo_t *cr) {
        cairo_set_source_rgba(cr, ring.get_red(), ring.get_green(), ring.get_blue(), ring.get_alpha());
        cairo_set_antialias(cr, CAIRO_ANTIALIAS_SUBPIXEL);
        cairo_arc(cr, outerW / 2, outerH / 2, outerW / 2, 0.0, 2.0 * M_PI);
        cairo_clip(cr);
        cairo_paint(cr);
        gdk_cairo_set_source_pixbuf(cr, circle->gobj(), (outerW - w) / 2, (outerH - h) / 2);
        cairo_paint(cr);
    });
}

Gdk::RGBA rgba(uint32_t colour, bool useAlpha)
{
    Gdk::RGBA result;
    result.set_rgba(((colour >> 16) & 0xFF) / 255.0, ((colour >> 8) & 0xFF) / 255.0, (colour & 0xFF) / 255.0,
                    useAlpha ? ((colour >> 24) & 0xFF) / 255.0 : 1.0);
    return result;
}

int setImage(Gtk::Image &image, const std::vector<char> &bytes, int kind, int w, int h)
{
    return set_image(image.gobj(), bytes, kind, w, h);
}

void showPicture(Gtk::Image &image, const Glib::RefPtr<Gdk::Pixbuf> &picture, int scale)
{
    if (!picture || scale < 1) return;
    show_at_scale(image.gobj(), picture->gobj(), scale);
}

Glib::RefPtr<Gdk::Pixbuf> fromFile(const Glib::ustring &path)
{
    // One slot for the process, main thread only.
    static Glib::RefPtr<Gdk::Pixbuf> last;
    g_autoptr(GError) error = nullptr;
    GdkPixbuf *loaded = gdk_pixbuf_new_from_file(path.c_str(), &error);
    if (loaded != nullptr)
        last = take(loaded);
    else
        core_log(CORE_LOG_INFO, "toolkit", "picture file not loaded: %s", error != nullptr ? error->message : "?");
    return last;
}

namespace {

// The loader's own scaling: a JPEG decodes at an eighth, a quarter or half
// of its size straight away, so that a huge photo never takes the time and
// memory of its whole size; other formats are scaled once decoded.
struct ScaledLoad {
    int side = 0;
    int64_t wholeUpTo = 0;  // pixels

    static void sizePrepared(GdkPixbufLoader *loader, gint width, gint height, gpointer data)
    {
        const auto *want = static_cast<const ScaledLoad *>(data);
        const int64_t shorter = std::min(width, height);
        // A long, thin picture over the bound is not blown up.
        if (shorter <= want->side || int64_t(width) * height <= want->wholeUpTo) return;
        const auto scaled = [&](int64_t length) {
            return int((length * want->side + shorter / 2) / shorter);
        };
        gdk_pixbuf_loader_set_size(loader, scaled(width), scaled(height));
    }
};

}  // namespace

Glib::RefPtr<Gdk::Pixbuf> fromFileForSide(const std::string &path, int side, int64_t wholeUpTo)
{
    if (side <= 0) return {};
    FILE *file = fopen(path.c_str(), "rb");
    if (file == nullptr) {
        core_log(CORE_LOG_INFO, "toolkit", "picture file not opened: %s", strerror(errno));
        return {};
    }
    g_autoptr(GdkPixbufLoader) loader = gdk_pixbuf_loader_new();
    ScaledLoad want{side, wholeUpTo};
    g_signal_connect(loader, "size-prepared", G_CALLBACK(ScaledLoad::sizePrepared), &want);
    // The first bytes and the last twelve tell a PNG cut short, which the
    // loader takes as whole.
    std::vector<uint8_t> head, tail;
    std::vector<uint8_t> chunk(64 * 1024);
    g_autoptr(GError) error = nullptr;
    bool ok = true;
    size_t got = 0;
    while (ok && (got = fread(chunk.data(), 1, chunk.size(), file)) > 0) {
        ok = gdk_pixbuf_loader_write(loader, chunk.data(), got, &error);
        head.insert(head.end(), chunk.begin(), chunk.begin() + std::min<size_t>(8 - head.size(), got));
        tail.insert(tail.end(), chunk.begin(), chunk.begin() + got);
        if (tail.size() > 12) tail.erase(tail.begin(), tail.end() - 12);
    }
    if (ok && ferror(file) != 0) ok = false;
    fclose(file);
    // Closed whatever happened, so that the loader is finished.
    g_autoptr(GError) closing = nullptr;
    if (!gdk_pixbuf_loader_close(loader, &closing)) ok = false;
    std::vector<uint8_t> ends = head;
    ends.insert(ends.end(), tail.begin(), tail.end());
    if (png_cut_short(ends.data(), ends.size())) ok = false;
    GdkPixbuf *loaded = ok ? gdk_pixbuf_loader_get_pixbuf(loader) : nullptr;
    if (loaded == nullptr) {
        const GError *told = error != nullptr ? error : closing;
        core_log(CORE_LOG_INFO, "toolkit", "picture file not loaded: %s", told != nullptr ? told->message : "cut short");
        return {};
    }
    return take(GDK_PIXBUF(g_object_ref(loaded)));
}

Glib::RefPtr<Gdk::Pixbuf> fromBytes(const uint8_t *data, size_t length)
{
    return take(decode(data, length));
}

uint64_t refusedCount()
{
    return g_refused.load(std::memory_order_relaxed);
}

Glib::RefPtr<Gdk::Pixbuf> squareCrop(const Glib::RefPtr<Gdk::Pixbuf> &pixbuf)
{
    if (!pixbuf) return {};
    const int w = pixbuf->get_width(), h = pixbuf->get_height();
    if (w == h) return pixbuf;
    const int side = std::min(w, h);
    // An odd difference leaves the square half a pixel off the grid; cairo
    // keeps that half pixel where the pixbuf scaler rounds offsets to whole
    // ones. A colour surface gives a pixbuf without alpha.
    const double offsetX = w > h ? -(w - h) / 2.0 : 0.0;
    const double offsetY = h > w ? -(h - w) / 2.0 : 0.0;
    cairo_surface_t *surface =
        cairo_image_surface_create(pixbuf->get_has_alpha() ? CAIRO_FORMAT_ARGB32 : CAIRO_FORMAT_RGB24, side, side);
    if (cairo_surface_status(surface) != CAIRO_STATUS_SUCCESS) {
        cairo_surface_destroy(surface);
        return {};
    }
    cairo_t *cr = cairo_create(surface);
    gdk_cairo_set_source_pixbuf(cr, pixbuf->gobj(), offsetX, offsetY);
    cairo_pattern_set_filter(cairo_get_source(cr), CAIRO_FILTER_BILINEAR);
    cairo_set_operator(cr, CAIRO_OPERATOR_SOURCE);
    cairo_paint(cr);
    cairo_destroy(cr);
    cairo_surface_flush(surface);
    GdkPixbuf *square = gdk_pixbuf_get_from_surface(surface, 0, 0, side, side);
    cairo_surface_destroy(surface);
    return take(square);
}

int toJpeg(const Glib::RefPtr<Gdk::Pixbuf> &pixbuf, uint8_t *buffer, size_t &length)
{
    if (!pixbuf || buffer == nullptr) return -1;
    g_autofree gchar *encoded = nullptr;
    gsize size = 0;
    g_autoptr(GError) error = nullptr;
    if (!gdk_pixbuf_save_to_buffer(pixbuf->gobj(), &encoded, &size, "jpeg", &error, "quality", "90", nullptr)) {
        core_log(CORE_LOG_INFO, "toolkit", "JPEG encoding failed: %s", error != nullptr ? error->message : "?");
        return -1;
    }
    int result = -1;
    if (size <= length) {
        memcpy(buffer, encoded, size);
        length = size;
        result = 0;
    }
    return result;
}

}  // namespace PiPixbuf
