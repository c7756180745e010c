// The playback window's picture placement, size steps and styling.
#include <gdk/gdk.h>
#include <gdkmm/screen.h>

#include <algorithm>
#include <cstring>

#include "core/names.h"
#include "core/notify.h"
#include "engine/codes.h"
#include "engine/node.h"
#include "engine/picture.h"
#include "engine/session.h"
#include "services/config.h"
#include "services/media.h"
#include "services/user_texts.h"
#include "toolkit/css.h"
#include "toolkit/pixbuf.h"
#include "windows/viewer/playback_window.h"
#include "windows/viewer/playback_window_parts.h"

namespace {

// Pictures of the playback window, light theme and dark theme.
enum : uint32_t {
    PNG_LOGO_LIGHT = 131,
    PNG_LOGO_DARK = 132,
    PNG_CONNECT_LIGHT = 186,
    PNG_CONNECT_DARK = 187,
};

// kLight and kDark fill these fields by position, so a new or moved field needs the same change in
// both. The ring value is written with a fourth, leading byte; the others have three.
struct ThemeColours {
    uint32_t button, hover, pressed, bar, text, separator, gradientCentre, gradientEdge, ring;
};

const ThemeColours kLight = {0xf0f0f0, 0xe0e0e0, 0xd8d8d8, 0xf0f0f0, 0x000000,
                             0xd0d0d0, 0xf0f0f0, 0xa0a0a0, 0xFFB0B0B0};
const ThemeColours kDark = {0x212121, 0x282828, 0x343434, 0x212121, 0xffffff,
                            0x303030, 0x202020, 0x000000, 0xFFFFFFFF};

// Gives 0 when either term is 0 instead of dividing by it, so an unknown size compares as the
// narrowest ratio.
double ratio(uint64_t a, uint64_t b) { return a != 0 && b != 0 ? static_cast<double>(a) / b : 0.0; }

// The largest rectangle of ratio f : g inside w x h; the products are
// taken in 64 bits so that large factors cannot wrap.
void fit(uint32_t f, uint32_t g, uint32_t w, uint32_t h, uint32_t &outW, uint32_t &outH)
{
    // The wider of the two ratios decides which side is the limit. 4:3 in 1920x1080 is narrower
    // than the area, so the height stays and the width is 4 * 1080 / 3 = 1440; 16:9 in 1000x1000
    // is wider and gives 1000x562. The caller must pass a nonzero g, as the second branch divides
    // by it; the first is reached only with a nonzero f.
    if (ratio(f, g) > ratio(w, h)) {
        outW = w;
        outH = static_cast<uint32_t>(uint64_t(g) * w / f);
    } else {
        outW = static_cast<uint32_t>(uint64_t(f) * h / g);
        outH = h;
    }
}

std::vector<char> png_bytes(uint32_t id)
{
    const std::vector<uint8_t> bytes = loadPngResource(id);
    return std::vector<char>(bytes.begin(), bytes.end());
}

}  // namespace

void pk_playback_control(uint32_t code, const void *request, uint64_t length)
{
    if (engine_node_running() == nullptr || engine_session_current() == nullptr) return;
    // The channel name is formatted once, at the first request that passes the check above, and
    // reused afterwards.
    static const CoreName channel = [] {
        CoreName made;
        core_name_format(&made, "%s", ENGINE_CONTROL_SERVICE);
        return made;
    }();
    core_notify(&channel, code, request, length, nullptr, nullptr);
}

bool VideoWindow::isNativeRenderer() const
{
    // The option is read at each call, so callers follow a change of the configuration from their
    // next call on.
    const int32_t option = PkConfig::instance()->pipelineOptions[0];
    return option == PK_PIPELINE_NATIVE_A || option == PK_PIPELINE_NATIVE_B;
}

// ---- placement --------------------------------------------------------------------------

PkVideoPlacement VideoWindow::computePlacement(const PkPlacementInput &in)
{
    // The result depends on the input alone and nothing is touched here; relayoutVideo carries it
    // out. The scaling pipeline gets factors relative to the area, the aspect pipeline a position
    // and size for the view, and without either the view fills the area.
    PkVideoPlacement out;
    const uint32_t W = in.areaWidth, H = in.areaHeight;
    uint32_t vw = in.videoMode.width, vh = in.videoMode.height;
    // All ones marks a side that is not set. Turned into 0, it is caught by the same test as a
    // real 0.
    if (in.videoMode.width == UINT32_MAX) vw = 0;
    if (in.videoMode.height == UINT32_MAX) vh = 0;
    // Until both sizes are known any ratio would divide by zero: the
    // current placement is kept.
    if (W == 0 || H == 0 || vw == 0 || vh == 0) return out;
    const bool forceCapable = (in.features & PK_PLAYBACK_FORCE_ASPECT) != 0;

    // This branch comes first and returns, so it wins when both the scalable and the aspect
    // feature are set.
    if (in.features & PK_PLAYBACK_SCALABLE) {
        // A quarter turn exchanges the sides: a 1920x1080 picture is laid out as 1080x1920. The
        // swap has to come before the ratio and the scaled size are taken from vw and vh.
        if (in.rotation == NETFRAME_ROTATION_90 || in.rotation == NETFRAME_ROTATION_270) std::swap(vw, vh);
        // The scale factors below already carry the wanted ratio, so a ratio forced elsewhere
        // would act on top of them.
        if (forceCapable) out.sendForce = true, out.force = false;
        uint32_t f = 0, g = 0;
        aspectRatio(in.aspectMode, vw, vh, W, H, f, g);
        const double factor = scaleFactor(in.scaleMode);
        uint32_t pw = 0, ph = 0;
        // The whole picture is shown as large as the area allows.
        if (factor == 0) {
            fit(f, g, W, H, pw, ph);
        } else {
            double u = 0, t = 0;
            if (factor > 0) {
                // Fixed factors start from the picture's size, not from the area: 1280x720 at 1.5
                // asks for 1920x1080, whatever the window measures.
                u = vw * factor, t = vh * factor;
            } else {
                uint32_t p = 0, q = 0;
                fit(f, g, W, H, p, q);
                // A very flat or narrow ratio can round one side down to 0, and the next lines
                // divide by both. The fresh result also drops the force request set above.
                if (p == 0 || q == 0) return PkVideoPlacement();
                // The fitted rectangle is enlarged in its ratio to the full width (coverW, coverH)
                // or to the full height (tallW, tallH). For 4:3 in 1920x1080 it is 1440x1080, so
                // these are 1920x1440 and 1440x1080.
                const double coverW = W, coverH = static_cast<double>(uint64_t(q) * W / p);
                const double tallW = static_cast<double>(uint64_t(p) * H / q), tallH = H;
                // Crop takes whichever of the two covers the area. In the example the area is
                // wider than the picture, so 1920x1440 is chosen and 360 rows fall outside; -2
                // picks the full width and -3 the full height regardless.
                if (factor == -1)
                    ratio(W, H) > ratio(p, q) ? (u = coverW, t = coverH) : (u = tallW, t = tallH);
                else if (factor == -2)
                    u = coverW, t = coverH;
                else
                    u = tallW, t = tallH;
            }
            const uint64_t ui = static_cast<uint64_t>(u), ti = static_cast<uint64_t>(t);
            // Brings the box to the ratio f : g by shrinking one side, as fit does but with 64-bit
            // sides. A 1280x720 picture at factor 1.0 with 4:3 keeps the height and becomes
            // 960x720.
            if (ratio(f, g) > ratio(ui, ti)) {
                pw = static_cast<uint32_t>(ui), ph = static_cast<uint32_t>(uint64_t(g) * ui / f);
            } else {
                pw = static_cast<uint32_t>(ti * f / g), ph = static_cast<uint32_t>(ti);
            }
        }
        out.sendScale = true;
        // 1.0 means the full side of the area, and cropping gives more: 1440 rows in an area of
        // 1080 make scaleY about 1.33.
        out.scaleX = static_cast<double>(pw) / W;
        out.scaleY = static_cast<double>(ph) / H;
        return out;
    }

    if (in.features & PK_PLAYBACK_ASPECT) {
        // Here the view takes the whole area. In mode 0 the force flag keeps the picture's ratio
        // inside it, and in mode 1 the flag is cleared so that the picture can stretch.
        if (in.aspectMode == 1 || (in.aspectMode == 0 && forceCapable)) {
            if (forceCapable) out.sendForce = true, out.force = in.aspectMode == 0;
            out.placeView = true;
            out.viewWidth = static_cast<int32_t>(W), out.viewHeight = static_cast<int32_t>(H);
        } else if (in.aspectMode == 0 || (in.aspectMode >= 2 && in.aspectMode < PK_ASPECT_MODE_COUNT)) {
            // With a chosen ratio the view itself gets that shape, so the picture has to fill it
            // rather than keep its own ratio.
            if (in.aspectMode != 0 && forceCapable) out.sendForce = true, out.force = false;
            uint32_t f = 0, g = 0, w = 0, h = 0;
            aspectRatio(in.aspectMode, vw, vh, W, H, f, g);
            fit(f, g, W, H, w, h);
            out.placeView = true;
            // Centres the view: 1440x1080 in 1920x1080 lands at x 240, y 0. The unsigned
            // differences rely on fit staying within the area.
            out.viewX = static_cast<int32_t>((W - w) / 2), out.viewY = static_cast<int32_t>((H - h) / 2);
            out.viewWidth = static_cast<int32_t>(w), out.viewHeight = static_cast<int32_t>(h);
        }
        return out;
    }

    out.fillView = true;
    return out;
}

void VideoWindow::relayoutVideo()
{
    const Gtk::Allocation area = main_overlay->get_allocation();
    PkPlacementInput in;
    in.features = features;
    in.videoMode = videoMode;
    in.rotation = rotation;
    in.aspectMode = aspectMode;
    in.scaleMode = scaleMode;
    // Clamped before the cast, since a negative size would turn into a huge unsigned one.
    in.areaWidth = static_cast<uint32_t>(std::max(area.get_width(), 0));
    in.areaHeight = static_cast<uint32_t>(std::max(area.get_height(), 0));
    // Without the scaling or aspect pipeline the drawing area simply fills
    // the video area, whatever the sizes.
    PkVideoPlacement placement = computePlacement(in);
    // computePlacement returns before setting fillView while a size is unknown, so it is set here
    // for that case.
    if (!(features & (PK_PLAYBACK_SCALABLE | PK_PLAYBACK_ASPECT))) placement.fillView = true;
    lastPlacement = placement;
    relayoutCount++;

    if (placement.sendForce) pk_media_set_force_aspect_ratio(placement.force);
    if (placement.sendScale) {
        const EngineScaleRequest request = {placement.scaleX, placement.scaleY};
        pk_playback_control(ENGINE_CTL_SET_SCALE, &request, sizeof(request));
    }
    if (placement.placeView && video_fixed != nullptr) {
        video_fixed->move(*video_view, placement.viewX, placement.viewY);
        video_view->set_size_request(placement.viewWidth, placement.viewHeight);
    }
    if (placement.fillView) {
        const Gtk::Allocation now = video_view->get_allocation();
        // This also runs from onSizeAllocate; allocating the view when nothing has changed would
        // add layout work to every pass.
        if (now.get_x() != area.get_x() || now.get_y() != area.get_y() || now.get_width() != area.get_width() ||
            now.get_height() != area.get_height())
            video_view->size_allocate(area);
    }
    updateTitle();
}

// ---- size steps -------------------------------------------------------------------------

void VideoWindow::snapToLevel()
{
    // A negative index means that no level matches, and the current size is then left as it is.
    const int index = scaler.levelIndex(scaler.currentLevel);
    if (index >= 0) scaler.currentLevel = scaler.levels[index];
}

void VideoWindow::initialSizing()
{
    // No picture size is known yet, so the levels come from an empty size; applySizeStep computes
    // them again once a complete mode arrives.
    scaler.update(false, AppSize{});
    // Starts at the second level when there is one, otherwise at the minimum.
    const AppSize initial = scaler.levels.size() >= 2 ? scaler.levels[1] : scaler.minimumLevel;
    scaler.currentLevel = initial;
    snapToLevel();
    if (video_fixed != nullptr)
        video_view->set_size_request(video_fixed->get_allocated_width(), video_fixed->get_allocated_height());
    if (initial.valid()) resize(static_cast<int>(initial.width), static_cast<int>(initial.height));
    GdkGeometry geometry{};
    geometry.min_width = static_cast<int>(scaler.minimumLevel.width);
    geometry.min_height = static_cast<int>(scaler.minimumLevel.height);
    gtk_window_set_geometry_hints(gobj(), nullptr, &geometry, GDK_HINT_MIN_SIZE);

    PiCSSWindow background;
    background.backgroundColor(0x000000);
    background.apply(*this);
    PiPixbuf::setImage(*logo_image, png_bytes(PNG_LOGO_DARK), PI_PIXBUF_KIND_ENCODED,
                       static_cast<int>(std::min<uint32_t>(initial.width / 8, 96)), -1);
}

void VideoWindow::applySizeStep(const PkVideoMode &mode)
{
    // The steps are kept in landscape form, so a 1080x1920 picture gets the same ones as
    // 1920x1080.
    AppSize landscape{std::max(mode.width, mode.height), std::min(mode.width, mode.height)};
    // Once a complete mode is stored, later reports change nothing here, so the steps and the
    // minimum size do not move under the user.
    if (pk_playback_mode_complete(videoMode)) return;
    // A report without a usable size sets nothing: the first complete one
    // fixes the steps.
    if (!pk_playback_mode_complete(mode)) return;
    // Has to be stored before relayoutVideo below, which reads it. From now on onSizeAllocate lays
    // out the picture as well.
    videoMode = mode;
    scaler.update(true, landscape);
    snapToLevel();
    GdkGeometry geometry{};
    if (isNativeRenderer()) {
        // The minimum is 240 high in the picture's ratio: 1920x1080 gives a width of 426. The
        // completeness check above rules out a height of 0.
        geometry.min_width = static_cast<int>(uint64_t(landscape.width) * 240 / landscape.height);
        geometry.min_height = 240;
    } else {
        geometry.min_width = static_cast<int>(scaler.minimumLevel.width);
        geometry.min_height = static_cast<int>(scaler.minimumLevel.height);
    }
    gtk_window_set_geometry_hints(gobj(), nullptr, &geometry, GDK_HINT_MIN_SIZE);
    restyle(PiTheme::instance()->effectiveTheme(), scaler.currentLevel);
    relayoutVideo();
}

void VideoWindow::onSizeAllocate(Gtk::Allocation &allocation)
{
    const AppSize size{static_cast<uint32_t>(std::max(allocation.get_width(), 0)),
                       static_cast<uint32_t>(std::max(allocation.get_height(), 0))};
    if (pk_playback_mode_complete(videoMode)) relayoutVideo();
    // The bars are taken off the rectangle only for the native renderer and only while they are
    // shown, matching what hideBars and showBars send.
    if (nativeVideo) sendRenderRect(isNativeRenderer() && !barsHidden);

    const AppSize reference = scaler.compactLevel;
    // One side at or below the level is enough to count as compact. Growing the window again does
    // not bring the bars back here; pointer motion or other activity does.
    const bool compact = reference.valid() && (size.width <= reference.width || size.height <= reference.height);
    if (compact) hideBars();
    if (playbackState != PK_PLAYBACK_PLAYING) {
        // Before playback starts, the avatar, logo and texts give way in a compact window.
        // Visibility is changed only where it is wrong, as a needless change would ask for another
        // layout during this one.
        for (Gtk::Widget *widget : std::initializer_list<Gtk::Widget *>{avatar_image, logo_image, under_name_label,
                                                                        connect_status})
            if (widget->get_visible() == compact) widget->set_visible(!compact);
    }

    // The work above also depends on the bars and the playback state, so it runs for an unchanged
    // size too; the steps below depend on the size alone.
    if (size == lastAllocation) return;
    lastAllocation = size;
    if (size == scaler.currentLevel) return;
    const int before = scaler.levelIndex(scaler.currentLevel);
    const int after = scaler.levelIndex(size);
    // If either size matches no level, the minimum level supplies the measures.
    const AppSize step = before >= 0 && after >= 0 ? scaler.levels[after] : scaler.minimumLevel;
    // Set after the old index has been taken, or the comparison below would find no change of
    // step.
    scaler.currentLevel = size;
    // Restyling loads images and rebuilds the style sheets, so it waits for a change of step
    // instead of following each pixel of a resize.
    if (before != after) restyle(PiTheme::instance()->effectiveTheme(), step);
}

// ---- styling ----------------------------------------------------------------------------

PkPlaybackStyleSizes VideoWindow::styleSizes(uint32_t stepWidth, uint32_t stepHeight, double dpi)
{
    PkPlaybackStyleSizes sizes;
    // 18 percent of the step's height, held between 64 and 112: a step 720 high gives 129, cut to
    // 112, with buttons of 37 and icons of 35. The lower limit also keeps the subtraction for
    // iconSide from going below 0.
    sizes.barHeight = std::clamp<uint32_t>(static_cast<uint32_t>(uint64_t(stepHeight) * 18 / 100), 64, 112);
    sizes.buttonSide = sizes.barHeight / 3;
    sizes.iconSide = sizes.barHeight / 3 - 2;
    // GDK reports -1 when no resolution is set, and the factor is then 1. A bar of 112 gives an 18
    // pixel font at 96 dpi and 22 at 120 dpi.
    const double factor = dpi > 0 ? dpi / 96.0 : 1.0;
    sizes.labelFontPx = static_cast<uint32_t>((sizes.barHeight / 6) * factor);
    sizes.avatarSide = static_cast<uint32_t>(uint64_t(stepHeight) * 30 / 100);
    sizes.logoWidth = std::min<uint32_t>(stepWidth / 8, 96);
    sizes.logoSpacing = std::clamp<uint32_t>(stepHeight / 25, 16, 32);
    return sizes;
}

void VideoWindow::restyle(int theme, AppSize step)
{
    restyleCount++;
    const Glib::RefPtr<Gdk::Screen> screen = get_screen();
    const double dpi = screen ? screen->get_resolution() : 0.0;
    const PkPlaybackStyleSizes sizes = styleSizes(step.width, step.height, dpi);
    // Theme 1 is dark; other values are treated as light.
    const ThemeColours &c = theme == 1 ? kDark : kLight;
    const int b = static_cast<int>(sizes.barHeight);
    const int side = static_cast<int>(sizes.buttonSide);
    const int icon = static_cast<int>(sizes.iconSide);

    top_bar->set_size_request(-1, b);
    down_bar->set_size_request(-1, b);
    for (Gtk::Box *box : {screen_box, aspect_box, zoom_box, bcsh_box, peer_box}) box->set_size_request(side, side);

    const bool dark = theme == 1;
    PiPixbuf::setImage(*connect_image, png_bytes(dark ? PNG_CONNECT_DARK : PNG_CONNECT_LIGHT),
                       PI_PIXBUF_KIND_ENCODED, 24, 24);
    // Resource ids for loadPngResource, the light picture before the dark one in each row.
    const struct {
        Gtk::Image *image;
        uint32_t light, dark;
    } icons[] = {{screen_image, 180, 139}, {aspect_image, 178, 138}, {zoom_image, 181, 177},
                 {bcsh_image, 179, 168},   {peer_image, 189, 190}};
    for (const auto &entry : icons)
        PiPixbuf::setImage(*entry.image, png_bytes(dark ? entry.dark : entry.light), PI_PIXBUF_KIND_ENCODED, icon,
                           icon);

    // The desktop theme may draw its own image and shadow on a button, which would cover the flat
    // colours. It can do so separately for each state, so each rule below replaces them.
    const PiCSSObject none;
    PiCSSButton normal;
    normal.backgroundColor(c.button).color(c.button).borderRadius(0).borderWidth(0).backgroundImage(none).boxShadow(
        none);
    PiCSSButton hover("hover");
    hover.backgroundColor(c.hover).color(c.hover).backgroundImage(none).boxShadow(none);
    PiCSSButton active("active");
    active.backgroundColor(c.pressed).color(c.pressed).backgroundImage(none).boxShadow(none);
    // A pressed button usually has the pointer over it, so both states hold at once; the combined
    // rule settles on the pressed colour.
    PiCSSButton hoverActive("hover:active");
    hoverActive.backgroundColor(c.pressed).color(c.pressed).backgroundImage(none).boxShadow(none);
    const std::string buttonCss =
        normal.toCss() + "\n" + hover.toCss() + "\n" + active.toCss() + "\n" + hoverActive.toCss();
    for (Gtk::Button *button : {screen_button, aspect_button, zoom_button, bcsh_button, peer_button})
        PiCSSItem::applyCss(*button, buttonCss, "");

    PiCSSBox barBox;
    barBox.backgroundColor(c.bar);
    for (Gtk::Box *box : {top_bar, down_bar, screen_box, aspect_box, zoom_box, bcsh_box, peer_box}) barBox.apply(*box);

    PiCSSLabel label;
    label.fontSize(sizes.labelFontPx).color(c.text);
    for (Gtk::Label *widget : {resolution_label, encryption_label, bitrate_label, connected_label, user_name_label,
                               source_label, under_name_label, connect_status})
        label.apply(*widget);

    PiCSSObjectAnimationRotate spin("spin");
    spin.makeKeyframes();
    PiCSSImage spinning;
    spinning.animation(spin);
    spinning.apply(*connect_image);

    PiCSSSeparator separator;
    separator.backgroundColor(c.separator);
    for (Gtk::Separator *widget : {top_separator, down_separator})
        if (widget != nullptr) separator.apply(*widget);

    PiCSSObjectRadialGradient gradient;
    gradient.setColors(c.gradientCentre, c.gradientEdge);
    PiCSSBox back;
    back.backgroundImage(gradient);
    back.apply(*back_box);

    std::shared_ptr<PkSession> peer = PkCenterNotify::instance()->findSession(peerId);
    // The picture in device pixels, drawn at the window's scale.
    const int scale = std::max(1, avatar_image->get_scale_factor());
    // At a window scale of 2, an avatar side of 216 needs 432 device pixels.
    const uint32_t a = sizes.avatarSide * static_cast<uint32_t>(scale);
    if (peer && a != 0) {
        // Small avatars are drawn at 256 and shrunk afterwards: a side of 216 at scale 1 is made
        // at 256 and scaled down, while 432 is drawn directly. The ring goes on before the
        // shrinking and so becomes thinner with it.
        const int s = static_cast<int>(std::max<uint32_t>(a, 256));
        Glib::RefPtr<Gdk::Pixbuf> picture = PiPixbuf::avatar(*peer, s, s);
        if (picture) picture = PiPixbuf::circleWithRing(picture, c.ring);
        if (picture && static_cast<uint32_t>(s) != a &&
            (picture->get_width() != static_cast<int>(a) || picture->get_height() != static_cast<int>(a)))
            picture = picture->scale_simple(static_cast<int>(a), static_cast<int>(a), Gdk::INTERP_BILINEAR);
        if (picture) PiPixbuf::showPicture(*avatar_image, picture, scale);
    }

    if (logo_image->get_visible()) {
        const int logoWidth = static_cast<int>(sizes.logoWidth);
        // A result of 0 means that the image was set; the height is then requested in proportion,
        // so a 192x96 picture at a width of 96 asks for 48.
        if (PiPixbuf::setImage(*logo_image, png_bytes(dark ? PNG_LOGO_DARK : PNG_LOGO_LIGHT),
                               PI_PIXBUF_KIND_ENCODED, logoWidth, -1) == 0) {
            Glib::RefPtr<Gdk::Pixbuf> logo = logo_image->get_pixbuf();
            if (logo && logo->get_width() > 0)
                logo_image->set_size_request(logoWidth, logo->get_height() * logoWidth / logo->get_width());
        }
        // Uses the height just requested for the bar, because its allocated height does not change
        // until the next layout pass.
        logo_image->set_margin_bottom(down_bar->get_visible() ? 20 + b : 20);
    }
    logo_box->set_spacing(static_cast<int>(sizes.logoSpacing));
}
