// The playback window's control bars, keys, full screen and the aspect and
// scale modes.
#include <gdk/gdkkeysyms.h>
#include <gdkmm/cursor.h>

#include "engine/codes.h"
#include "engine/picture.h"
#include "services/user_texts.h"
#include "toolkit/keys.h"
#include "windows/viewer/bcsh_window.h"
#include "windows/viewer/incoming_windows.h"
#include "windows/viewer/playback_window.h"
#include "windows/viewer/playback_window_parts.h"

namespace {

// Ratios of aspect modes 2 to 9.
const uint32_t kAspectRatios[8][2] = {{16, 9}, {16, 10}, {21, 9}, {1, 1}, {2, 1}, {4, 3}, {5, 4}, {3, 2}};
// Factors of scale modes 4 to 13.
const double kScaleFactors[10] = {1.0, 1.25, 1.5, 2.0, 2.5, 3.0, 4.0, 0.25, 0.5, 0.75};

}  // namespace

// ---- the mode tables --------------------------------------------------------------------

void VideoWindow::aspectRatio(int32_t mode, uint32_t vw, uint32_t vh, uint32_t w, uint32_t h, uint32_t &f,
                              uint32_t &g)
{
    // Mode 0 takes the picture's own ratio and mode 1 the ratio of the area, which stretches the
    // picture over it. The result is a pair to be read as f : g, not a size: a 1920x1080 picture
    // in mode 0 gives 1920:1080, unreduced.
    if (mode == 0) {
        f = vw, g = vh;
    } else if (mode == 1) {
        f = w, g = h;
    } else if (mode >= 2 && mode < PK_ASPECT_MODE_COUNT) {
        // The table starts at mode 2, so mode 2 reads row 0 (16:9) and mode 9 reads row 7 (3:2).
        // PK_ASPECT_MODE_COUNT and the table have to grow together, or the index runs past the
        // last row.
        f = kAspectRatios[mode - 2][0], g = kAspectRatios[mode - 2][1];
    } else {
        // An unknown mode falls back to 1:1, which keeps both terms nonzero for the divisions in
        // fit.
        f = 1, g = 1;
    }
}

// Positive results multiply the picture's size; 0, -1, -2 and -3 are codes that computePlacement
// tells apart. Mode 0 yields -0.0, which still compares equal to 0.
double VideoWindow::scaleFactor(int32_t mode)
{
    if (mode >= 0 && mode <= 3) return -static_cast<double>(mode);
    if (mode >= 4 && mode < PK_SCALE_MODE_COUNT) return kScaleFactors[mode - 4];
    return 1.0;
}

Glib::ustring VideoWindow::aspectLabelOf(int32_t mode)
{
    if (mode == 1) return pk_translate("Stretch");
    if (mode >= 2 && mode < PK_ASPECT_MODE_COUNT)
        return std::to_string(kAspectRatios[mode - 2][0]) + ":" + std::to_string(kAspectRatios[mode - 2][1]);
    return pk_translate("Default");
}

Glib::ustring VideoWindow::scaleLabelOf(int32_t mode)
{
    // The static table is built once, so it holds the untranslated names and the translation is
    // looked up at each call.
    static const char *const kNamed[4] = {N_("No scale"), N_("Crop"), N_("Horizontally"), N_("Vertically")};
    if (mode >= 0 && mode <= 3) return pk_translate(kNamed[mode]);
    // Mode 5 has the factor 1.25 and reads "125%". The factors in the table are exact in binary,
    // so the cast cuts nothing off; one such as 1.1 might need rounding.
    return std::to_string(static_cast<int>(scaleFactor(mode) * 100)) + "%";
}

// ---- bars and pointer -------------------------------------------------------------------

void VideoWindow::sendRenderRect(bool lessBars)
{
    const Gtk::Allocation area = main_overlay->get_allocation();
    int32_t rect[4] = {area.get_x(), area.get_y(), area.get_width(), area.get_height()};
    // With both bars 100 high, an area of 1280x720 at y 0 becomes y 100 and height 520: the top
    // bar moves the origin, while both bars take height.
    if (lessBars) {
        const int top = top_bar->get_allocated_height();
        const int down = down_bar->get_allocated_height();
        rect[1] += top;
        rect[3] -= top + down;
        if (rect[3] < 0) rect[3] = 0;
    }
    // The rectangle and the count are recorded before the request goes out, so they change even
    // when pk_playback_control finds no session and sends nothing.
    memcpy(renderRect, rect, sizeof(rect));
    renderRectCount++;
    const RavkRectangle request = {rect[0], rect[1], rect[2], rect[3]};
    pk_playback_control(ENGINE_CTL_SET_WINDOW, &request, sizeof(request));
}

void VideoWindow::hideBars()
{
    // onBarTimer and onSizeAllocate call this repeatedly; the early return keeps them from sending
    // the same rectangle to the engine again.
    if (barsHidden) return;
    for (Gtk::Widget *bar : bars) pi_overlay_child_set_visible(*bar, false);
    barsHidden = true;
    // The native renderer draws into a rectangle given by the window, so it has to be told when
    // the space of the bars becomes free.
    if (isNativeRenderer()) sendRenderRect(false);
    if (logo_image->get_visible()) logo_image->set_margin_bottom(20);
}

void VideoWindow::showBars()
{
    if (!barsHidden) return;
    for (Gtk::Widget *bar : bars) pi_overlay_child_set_visible(*bar, true);
    barsHidden = false;
    if (isNativeRenderer()) sendRenderRect(true);
    // The logo sits 20 pixels above the bottom edge, or above the lower bar while that is shown.
    if (logo_image->get_visible()) logo_image->set_margin_bottom(down_bar->get_allocated_height() + 20);
}

void VideoWindow::setPointerHidden(bool hidden)
{
    cursorHidden = hidden;
    Glib::RefPtr<Gdk::Window> window = get_window();
    // There is no Gdk window before the widget is realized, and so no cursor to change.
    if (!window) return;
    if (hidden)
        window->set_cursor(Gdk::Cursor::create(get_display(), Gdk::BLANK_CURSOR));
    else
        window->set_cursor();
}

void VideoWindow::noteActivity()
{
    // The deadline moves on with each activity; onBarTimer hides the bars once it has passed.
    barDeadline = pk_playback_now_ms() + PK_BAR_HIDE_MS;
    showBars();
    if (cursorHidden) setPointerHidden(false);
}

bool VideoWindow::onBarTimer()
{
    checkInterruption();
    // A deadline of 0 means that none is set. A passed deadline stays in place, so this branch
    // runs on each later tick until new activity, and hideBars and cursorHidden keep it from
    // repeating the work.
    if (barDeadline != 0 && barDeadline < pk_playback_now_ms()) {
        hideBars();
        if (!cursorHidden && pointerInside) setPointerHidden(true);
    }
    // Returning true keeps the timeout connected.
    return true;
}

bool VideoWindow::onMotionNotify(GdkEventMotion *event)
{
    (void)event;
    const AppSize reference = scaler.compactLevel;
    const Gtk::Allocation area = get_allocation();
    // The bars come back on motion only if both sides exceed the compact level, the opposite of
    // the test in onSizeAllocate. Otherwise a small window would show its bars at every movement.
    // An invalid level counts as no limit.
    if (!reference.valid() || (static_cast<uint32_t>(area.get_width()) > reference.width &&
                               static_cast<uint32_t>(area.get_height()) > reference.height))
        showBars();
    if (cursorHidden) setPointerHidden(false);
    barDeadline = pk_playback_now_ms() + PK_BAR_HIDE_MS;
    return false;
}

bool VideoWindow::onButtonPress(GdkEventButton *event)
{
    if (event == nullptr) return false;
    if (event->type == GDK_BUTTON_PRESS) {
        noteActivity();
    } else if (event->type == GDK_2BUTTON_PRESS && event->button == 1) {
        // GTK delivers the single presses of a double click before GDK_2BUTTON_PRESS, so
        // noteActivity has already run by now; the full screen switch must hang on the double
        // press alone.
        noteActivity();
        toggleFullscreen();
    }
    return false;
}

bool VideoWindow::onEnterNotify(GdkEventCrossing *event)
{
    (void)event;
    pointerInside = true;
    return false;
}

bool VideoWindow::onLeaveNotify(GdkEventCrossing *event)
{
    (void)event;
    pointerInside = false;
    return false;
}

// ---- buttons and keys -------------------------------------------------------------------

void VideoWindow::toggleFullscreen()
{
    noteActivity();
    if (fullscreen) {
        unfullscreen();
        fullscreen = false;
    } else {
        // The qualification is needed because the member flag named fullscreen hides the base
        // class method.
        Gtk::Window::fullscreen();
        fullscreen = true;
    }
}

void VideoWindow::onScreenClicked() { toggleFullscreen(); }

void VideoWindow::onAspectClicked()
{
    // Steps through the modes and wraps from the last one to 0.
    aspectMode = aspectMode + 1 < PK_ASPECT_MODE_COUNT ? aspectMode + 1 : 0;
    relayoutVideo();
    noteActivity();
}

void VideoWindow::onScaleClicked()
{
    scaleMode = scaleMode + 1 < PK_SCALE_MODE_COUNT ? scaleMode + 1 : 0;
    relayoutVideo();
    noteActivity();
}

void VideoWindow::onPictureClicked()
{
    Glib::RefPtr<Gtk::Application> application = get_application();
    // An open window is raised, and a new one is made only if there was none to raise.
    if (!PiApplication::raiseWindow<BCSHWindow>(application, kZeroId))
        PiApplication::openWindow<BCSHWindow>(application, nullptr);
    noteActivity();
}

void VideoWindow::onStreamInfoClicked()
{
    Glib::RefPtr<Gtk::Application> application = get_application();
    if (!PiApplication::raiseWindow<StatisticWindow>(application, kZeroId))
        IncomingWindowsManager::instance()->createWindow(application, pk_translate("Information"), peerId,
                                                         channelId, 1);
    noteActivity();
}

bool VideoWindow::onKeyPress(GdkEventKey *event)
{
    if (event == nullptr) return false;
    // Escape leaves full screen here, so of the keys that close the other
    // windows only Control+W closes this one, through the same delete event
    // as the title bar's close: the unbind and the Disconnecting screen
    // follow as they do there. The letter keys below ignore modifiers and
    // must not see it.
    if (pi_key_is_control_w(event)) {
        close();
        return true;
    }
    switch (event->keyval) {
    case GDK_KEY_f:
    case GDK_KEY_F:
        // F only enters full screen and Escape only leaves it, so repeated keys from holding one
        // down do not flip the window back and forth.
        if (!fullscreen) {
            noteActivity();
            Gtk::Window::fullscreen();
            fullscreen = true;
        }
        break;
    case GDK_KEY_Escape:
        if (fullscreen) {
            noteActivity();
            unfullscreen();
            fullscreen = false;
        }
        break;
    case GDK_KEY_a:
    case GDK_KEY_A:
        // computePlacement uses the aspect mode with either feature but the scale mode with
        // PK_PLAYBACK_SCALABLE alone, hence the different tests for A and Z.
        if (features & (PK_PLAYBACK_SCALABLE | PK_PLAYBACK_ASPECT)) onAspectClicked();
        break;
    case GDK_KEY_z:
    case GDK_KEY_Z:
        if (features & PK_PLAYBACK_SCALABLE) onScaleClicked();
        break;
    case GDK_KEY_p:
    case GDK_KEY_P:
        if (features & PK_PLAYBACK_ADJUSTABLE) onPictureClicked();
        break;
    case GDK_KEY_i:
    case GDK_KEY_I:
        onStreamInfoClicked();
        break;
    default:
        break;
    }
    // False lets the key go on to the other handlers.
    return false;
}

// ---- tooltips ---------------------------------------------------------------------------

bool VideoWindow::onBarEnter(GdkEventCrossing *event, Gtk::Button *button)
{
    (void)event;
    Glib::ustring markup;
    if (button == screen_button)
        markup = pk_translate("Full screen") + " (f / esc)";
    else if (button == aspect_button)
        markup = pk_translate("Aspect ratio") + " (a)" + "\n" + aspectLabel();
    else if (button == zoom_button)
        markup = pk_translate("Picture scale") + " (z)" + "\n" + scaleLabel();
    else if (button == bcsh_button)
        markup = pk_translate("Adjust picture") + " (p)";
    else if (button == peer_button)
        markup = pk_translate("Stream info") + " (i)";
    else
        return true;
    // The tooltip belongs to the overlay, not to the button, so onBarLeave has to switch it off
    // again; left on, it would appear over the rest of the overlay too.
    main_overlay->set_has_tooltip(true);
    main_overlay->set_tooltip_markup(markup);
    return true;
}

bool VideoWindow::onBarLeave(GdkEventCrossing *event)
{
    (void)event;
    main_overlay->set_has_tooltip(false);
    return true;
}
