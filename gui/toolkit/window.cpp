#include "toolkit/window.h"

#include <gdkmm/display.h>
#include <gdkmm/monitor.h>
#include <gdkmm/window.h>
#include <gtk/gtk.h>

#include <algorithm>
#include <cstring>

#include "toolkit/application.h"
#include "toolkit/keys.h"
#include "toolkit/pixbuf.h"
#include "toolkit/theme.h"

// ---- Window icon ----

namespace {

PiWindowIcon::PngLoader &png_loader()
{
    static PiWindowIcon::PngLoader loader;
    return loader;
}

}  // namespace

void PiWindowIcon::setPngLoader(PngLoader loader) { png_loader() = std::move(loader); }

std::vector<uint8_t> PiWindowIcon::png(uint32_t id)
{
    const PngLoader &loader = png_loader();
    if (!loader) return {};
    return loader(id);
}

Glib::RefPtr<Gdk::Pixbuf> PiWindowIcon::picture()
{
    const std::vector<uint8_t> bytes = png(PI_WINDOW_ICON_PNG);
    if (bytes.empty()) return {};
    return PiPixbuf::fromBytes(bytes.data(), bytes.size());
}

bool pi_window_id_is_zero(const uint8_t *id)
{
    if (id == nullptr) return true;
    for (size_t i = 0; i < PI_WINDOW_ID_SIZE; i++)
        if (id[i] != 0) return false;
    return true;
}

void pi_overlay_child_set_visible(Gtk::Widget &child, bool visible)
{
    child.set_visible(visible);
    Gtk::Widget *overlay = child.get_parent();
    if (overlay == nullptr || !overlay->get_mapped()) return;
    // A child with no window of its own draws in its parent's, which is
    // not ours to map.
    const Glib::RefPtr<Gdk::Window> own = child.get_parent_window();
    if (!own || own == overlay->get_window()) return;
    if (!visible && own->is_visible()) own->hide();
    // Unraised: the overlay stacks its children's windows in their order.
    if (visible && !own->is_visible()) own->show_unraised();
}

// ---- PiGtkBaseWindow ----

PiGtkBaseWindow::PiGtkBaseWindow() { memset(id, 0, sizeof(id)); }

PiGtkBaseWindow::~PiGtkBaseWindow()
{
    parent.reset();
    children.clear();
}

void PiGtkBaseWindow::setParent(std::shared_ptr<Gtk::Window> newParent) { parent = std::move(newParent); }

void PiGtkBaseWindow::resetParent() { parent.reset(); }

void PiGtkBaseWindow::addChild(std::shared_ptr<Gtk::Widget> child) { children.push_back(std::move(child)); }

void PiGtkBaseWindow::removeChild(std::shared_ptr<Gtk::Widget> child)
{
    auto it = std::find_if(children.begin(), children.end(),
                           [&](const std::shared_ptr<Gtk::Widget> &entry) { return entry.get() == child.get(); });
    if (it != children.end()) children.erase(it);
}

void PiGtkBaseWindow::clearChildren() { children.clear(); }

// ---- Showing ----

int pi_window_centre_offset(int monitorOrigin, int monitorSize, int windowSize)
{
    // Signed division rounds toward zero: 1921 on 1920 gives 0, 1924 gives -2.
    return monitorOrigin + (monitorSize - windowSize) / 2;
}

int pi_window_fit_offset(int areaOrigin, int areaSize, int frameSize, int frameShift, int wanted)
{
    // The frame's far edge first, then its near one: a frame larger than the
    // area keeps its title bar (the near edge) on screen.
    int frameStart = wanted + frameShift;
    frameStart = std::min(frameStart, areaOrigin + areaSize - frameSize);
    frameStart = std::max(frameStart, areaOrigin);
    return frameStart - frameShift;
}

namespace {

// Where the window manager puts the frame's near edge against the position
// asked for, per axis, after the window's gravity: the
// reference point of the frame meets that of the bare window.
int frame_shift(int gravityPart, int before, int after)
{
    switch (gravityPart) {
    case 0: return 0;                        // west, north
    case 1: return -(before + after) / 2;    // centre
    case 2: return -(before + after);        // east, south
    default: return -before;                 // static: the window stays put
    }
}

// 0 near edge, 1 centre, 2 far edge, 3 static, horizontally and vertically.
void gravity_parts(Gdk::Gravity gravity, int &horizontal, int &vertical)
{
    switch (gravity) {
    case Gdk::GRAVITY_NORTH: horizontal = 1; vertical = 0; return;
    case Gdk::GRAVITY_NORTH_EAST: horizontal = 2; vertical = 0; return;
    case Gdk::GRAVITY_WEST: horizontal = 0; vertical = 1; return;
    case Gdk::GRAVITY_CENTER: horizontal = 1; vertical = 1; return;
    case Gdk::GRAVITY_EAST: horizontal = 2; vertical = 1; return;
    case Gdk::GRAVITY_SOUTH_WEST: horizontal = 0; vertical = 2; return;
    case Gdk::GRAVITY_SOUTH: horizontal = 1; vertical = 2; return;
    case Gdk::GRAVITY_SOUTH_EAST: horizontal = 2; vertical = 2; return;
    case Gdk::GRAVITY_STATIC: horizontal = 3; vertical = 3; return;
    default: horizontal = 0; vertical = 0; return;
    }
}

// The decoration around a window: left, right, top, bottom. A window the
// window manager has not framed yet has none to tell; one's parent, framed
// by the same manager, tells the usual size.
struct Frame {
    int left = 0, right = 0, top = 0, bottom = 0;
};

Frame frame_of(const Glib::RefPtr<Gdk::Window> &native)
{
    Frame frame;
    if (!native || !native->is_visible()) return frame;
    Gdk::Rectangle outer;
    native->get_frame_extents(outer);
    int x = 0, y = 0;
    native->get_origin(x, y);
    const int width = native->get_width(), height = native->get_height();
    // Anything odd (an unframed window reports its own rectangle) counts as
    // no frame rather than a negative one.
    frame.left = std::max(0, x - outer.get_x());
    frame.top = std::max(0, y - outer.get_y());
    frame.right = std::max(0, outer.get_x() + outer.get_width() - x - width);
    frame.bottom = std::max(0, outer.get_y() + outer.get_height() - y - height);
    return frame;
}

Frame window_frame(Gtk::Window &window)
{
    if (!window.get_decorated()) return {};
    Frame own = frame_of(window.get_window());
    if (own.top > 0 || own.left > 0) return own;
    Gtk::Window *parent = window.get_transient_for();
    return parent != nullptr ? frame_of(parent->get_window()) : own;
}

// The monitor of the window's parent, where the user looks; the primary one
// for a window of its own.
Glib::RefPtr<Gdk::Monitor> window_monitor(Gtk::Window &window)
{
    const Glib::RefPtr<Gdk::Display> display = window.get_display();
    if (!display) return {};
    Gtk::Window *parent = window.get_transient_for();
    Glib::RefPtr<Gdk::Monitor> monitor;
    if (parent != nullptr && parent->get_window() && parent->get_window()->is_visible())
        monitor = display->get_monitor_at_window(parent->get_window());
    if (!monitor) monitor = display->get_primary_monitor();
    if (!monitor) monitor = display->get_monitor(0);
    return monitor;
}

const char kScrollerKey[] = "pi-window-fit-scroller";

// The scrolled window that holds the window's content, made on the first
// show that needs it. A dialog's buttons stay out of it, below; another
// window's whole child goes in. Null for a window with nothing to scroll.
GtkScrolledWindow *content_scroller(Gtk::Window &window, bool make)
{
    GObject *object = G_OBJECT(window.gobj());
    if (auto *made = static_cast<GtkScrolledWindow *>(g_object_get_data(object, kScrollerKey))) return made;
    if (!make) return nullptr;

    GtkWidget *inner = nullptr;
    GtkContainer *holder = nullptr;
    if (GTK_IS_DIALOG(window.gobj())) {
        GtkBox *content = GTK_BOX(gtk_dialog_get_content_area(GTK_DIALOG(window.gobj())));
        G_GNUC_BEGIN_IGNORE_DEPRECATIONS
        GtkWidget *actions = gtk_dialog_get_action_area(GTK_DIALOG(window.gobj()));
        G_GNUC_END_IGNORE_DEPRECATIONS
        // A box of the content area's own kind takes its children, as they
        // were packed, in their order.
        inner = gtk_box_new(GTK_ORIENTATION_VERTICAL, gtk_box_get_spacing(content));
        GList *children = gtk_container_get_children(GTK_CONTAINER(content));
        for (GList *entry = children; entry != nullptr; entry = entry->next) {
            GtkWidget *child = GTK_WIDGET(entry->data);
            // The buttons stand in a box of their own inside the content
            // area.
            if (child == actions || (actions != nullptr && gtk_widget_is_ancestor(actions, child))) continue;
            gboolean expand = FALSE, fill = FALSE;
            guint padding = 0;
            GtkPackType type = GTK_PACK_START;
            gtk_box_query_child_packing(content, child, &expand, &fill, &padding, &type);
            g_object_ref(child);
            gtk_container_remove(GTK_CONTAINER(content), child);
            if (type == GTK_PACK_START)
                gtk_box_pack_start(GTK_BOX(inner), child, expand, fill, padding);
            else
                gtk_box_pack_end(GTK_BOX(inner), child, expand, fill, padding);
            g_object_unref(child);
        }
        g_list_free(children);
        holder = GTK_CONTAINER(content);
    } else {
        GtkWidget *child = gtk_bin_get_child(GTK_BIN(window.gobj()));
        if (child == nullptr) return nullptr;
        inner = child;
        g_object_ref(inner);
        gtk_container_remove(GTK_CONTAINER(window.gobj()), inner);
        holder = GTK_CONTAINER(window.gobj());
    }

    GtkWidget *scroller = gtk_scrolled_window_new(nullptr, nullptr);
    gtk_scrolled_window_set_propagate_natural_width(GTK_SCROLLED_WINDOW(scroller), TRUE);
    gtk_scrolled_window_set_propagate_natural_height(GTK_SCROLLED_WINDOW(scroller), TRUE);
    gtk_container_add(GTK_CONTAINER(scroller), inner);
    if (GtkWidget *viewport = gtk_bin_get_child(GTK_BIN(scroller)); GTK_IS_VIEWPORT(viewport))
        gtk_viewport_set_shadow_type(GTK_VIEWPORT(viewport), GTK_SHADOW_NONE);
    if (GTK_IS_BOX(holder)) {
        gtk_box_pack_start(GTK_BOX(holder), scroller, TRUE, TRUE, 0);
        gtk_box_reorder_child(GTK_BOX(holder), scroller, 0);
        gtk_widget_show(inner);
    } else {
        gtk_container_add(holder, scroller);
        g_object_unref(inner);
    }
    gtk_widget_show(scroller);
    if (GtkWidget *viewport = gtk_bin_get_child(GTK_BIN(scroller))) gtk_widget_show(viewport);
    g_object_set_data(object, kScrollerKey, scroller);
    return GTK_SCROLLED_WINDOW(scroller);
}

}  // namespace

bool pi_window_fit_content(Gtk::Window &window)
{
    // The main window lays itself out for the screen's size on its own.
    if (GTK_IS_APPLICATION_WINDOW(window.gobj())) return false;
    const Glib::RefPtr<Gdk::Monitor> monitor = window_monitor(window);
    if (!monitor) return false;
    Gdk::Rectangle area;
    monitor->get_workarea(area);
    const Frame frame = window_frame(window);
    const int roomWidth = area.get_width() - frame.left - frame.right;
    const int roomHeight = area.get_height() - frame.top - frame.bottom;

    // The content's whole size, without the bound of an earlier show.
    GtkScrolledWindow *scroller = content_scroller(window, false);
    if (scroller != nullptr) {
        gtk_scrolled_window_set_max_content_width(scroller, -1);
        gtk_scrolled_window_set_max_content_height(scroller, -1);
    }
    GtkRequisition minimum, natural;
    gtk_widget_get_preferred_size(GTK_WIDGET(window.gobj()), &minimum, &natural);
    const bool tooWide = natural.width > roomWidth, tooHigh = natural.height > roomHeight;
    if (!tooWide && !tooHigh) {
        if (scroller != nullptr) gtk_scrolled_window_set_policy(scroller, GTK_POLICY_NEVER, GTK_POLICY_NEVER);
        return scroller != nullptr;
    }
    scroller = content_scroller(window, true);
    if (scroller == nullptr) return false;
    gtk_scrolled_window_set_policy(scroller, tooWide ? GTK_POLICY_AUTOMATIC : GTK_POLICY_NEVER,
                                   tooHigh ? GTK_POLICY_AUTOMATIC : GTK_POLICY_NEVER);
    // What the window adds around its content (margins, the buttons) stays;
    // the content gets the rest of the room.
    GtkRequisition content;
    gtk_widget_get_preferred_size(GTK_WIDGET(scroller), nullptr, &content);
    gtk_widget_get_preferred_size(GTK_WIDGET(window.gobj()), &minimum, &natural);
    if (tooWide) gtk_scrolled_window_set_max_content_width(scroller, std::max(1, roomWidth - (natural.width - content.width)));
    if (tooHigh)
        gtk_scrolled_window_set_max_content_height(scroller, std::max(1, roomHeight - (natural.height - content.height)));
    // A window with a size of its own shrinks to the room too.
    int width = 0, height = 0;
    window.get_default_size(width, height);
    if (width > roomWidth || height > roomHeight)
        window.set_default_size(width > roomWidth ? roomWidth : width, height > roomHeight ? roomHeight : height);
    return true;
}

void pi_window_centre_on_show(Gtk::Window &window)
{
    const Glib::RefPtr<Gdk::Window> native = window.get_window();
    // Before the move, so the window manager decorates the window dark from
    // the start. Never undone: a window made dark stays dark until rebuilt.
    if (native && PiTheme::instance()->effectiveTheme() == PI_THEME_DARK) PiTheme::setDarkTitleBar(native->gobj());

    int width = 0;
    int height = 0;
    window.get_size(width, height);
    if (pi_window_fit_content(window)) {
        // The size GTK gave the window before its content was bounded is
        // the one it still reports until the display answers the resize:
        // the window is placed at the size it asks for now.
        GtkRequisition natural;
        gtk_widget_get_preferred_size(GTK_WIDGET(window.gobj()), nullptr, &natural);
        width = natural.width;
        height = natural.height;
        window.resize(width, height);
        gtk_widget_queue_resize(GTK_WIDGET(window.gobj()));
    }
    const Glib::RefPtr<Gdk::Monitor> monitor = window_monitor(window);
    if (!monitor) return;
    Gdk::Rectangle screen, area;
    monitor->get_geometry(screen);
    monitor->get_workarea(area);
    // Centred on the monitor, then pulled into the work area, frame and
    // all: a title bar above the screen or buttons below it are out of the
    // user's reach.
    const Frame frame = window_frame(window);
    int horizontal = 0, vertical = 0;
    gravity_parts(window.get_gravity(), horizontal, vertical);
    window.move(pi_window_fit_offset(area.get_x(), area.get_width(), width + frame.left + frame.right,
                                     frame_shift(horizontal, frame.left, frame.right),
                                     pi_window_centre_offset(screen.get_x(), screen.get_width(), width)),
                pi_window_fit_offset(area.get_y(), area.get_height(), height + frame.top + frame.bottom,
                                     frame_shift(vertical, frame.top, frame.bottom),
                                     pi_window_centre_offset(screen.get_y(), screen.get_height(), height)));
}

int PiGtkDialog::run()
{
    const int response = Gtk::Dialog::run();
    hide();
    close();
    return response;
}

VeltranaDialog::VeltranaDialog(GtkDialog *cobject) : PiGtkDialog(cobject)
{
    property_destroy_with_parent() = true;
    pi_window_close_on_keys(*this);
    const Glib::RefPtr<Gdk::Pixbuf> icon = PiWindowIcon::picture();
    if (icon) set_icon(icon);
}

// ---- Lookup and control ----

Glib::RefPtr<PiApplication> PiApplication::fromApplication(const Glib::RefPtr<Gtk::Application> &application)
{
    return Glib::RefPtr<PiApplication>::cast_dynamic(application);
}

bool PiApplication::isListed(const Gtk::Window *window) const
{
    return std::any_of(windows.begin(), windows.end(),
                       [&](const std::shared_ptr<Gtk::Window> &entry) { return entry.get() == window; });
}

bool PiApplication::carriesId(const std::shared_ptr<Gtk::Window> &window, const uint8_t *id)
{
    const auto *base = dynamic_cast<const PiGtkBaseWindow *>(window.get());
    return base != nullptr && id != nullptr && memcmp(base->id, id, PI_WINDOW_ID_SIZE) == 0;
}

bool PiApplication::isTransientFor(const std::shared_ptr<Gtk::Window> &window,
                                   const std::shared_ptr<Gtk::Window> &parent)
{
    return !parent || window->get_transient_for() == parent.get();
}

std::shared_ptr<Gtk::Window> PiApplication::findTopWindow(const uint8_t *id, std::shared_ptr<Gtk::Window> parent)
{
    std::shared_ptr<Gtk::Window> result = parent;
    const bool zeroId = pi_window_id_is_zero(id);
    for (const std::shared_ptr<Gtk::Window> &entry : windows) {
        if (!zeroId) {
            if (carriesId(entry, id)) return entry;
            continue;
        }
        if (isTransientFor(entry, parent)) result = entry;
    }
    return result;
}

void PiApplication::hideWindowsExcept(std::shared_ptr<Gtk::Window> kept)
{
    // A copy: every hide takes its window off the list.
    const std::vector<std::shared_ptr<Gtk::Window>> shown = windows;
    for (const std::shared_ptr<Gtk::Window> &entry : shown)
        if (entry.get() != kept.get()) entry->hide();
}

void PiApplication::hideOtherWindows(Glib::RefPtr<Gtk::Application> application, std::shared_ptr<Gtk::Window> kept)
{
    Glib::RefPtr<PiApplication> app = fromApplication(application);
    if (app) app->hideWindowsExcept(std::move(kept));
}

std::shared_ptr<Gtk::Window> PiApplication::resolveDialogParent(Glib::RefPtr<Gtk::Application> application,
                                                                const uint8_t *id,
                                                                std::shared_ptr<Gtk::Window> parent)
{
    Glib::RefPtr<PiApplication> app = fromApplication(application);
    if (!app) return nullptr;
    std::shared_ptr<Gtk::Window> dialog = app->findWindow<Gtk::Dialog>(id, parent, true);
    if (dialog) return dialog;
    return app->findTopWindow(id, parent);
}
