/*
 * Exercises the toolkit's windows on a private X display: how a window holds its children and
 * parent, where its icon comes from, where a show places it, how a dialog run ends, and how the
 * application finds and controls the windows it lists. WindowTest supplies creating, showing and
 * waiting; LookupTest builds on it with a fixed set of eight windows whose order in the list
 * decides the expected answers. Moves and close requests take effect through the main loop, so
 * their tests pump it until the state arrives. Factory windows leave the list by hiding, which the
 * lookup tests use to shrink it.
 */
#include <gtest/gtest.h>

#include <gdkmm/pixbuf.h>
#include <gtk/gtk.h>
#include <gtkmm/drawingarea.h>
#include <gtkmm/label.h>
#include <gtkmm/overlay.h>
// Xlib after gtkmm: its macros clash with gtkmm names.
#include <X11/Xlib.h>
#include <gdk/gdkx.h>

#include <memory>
#include <string>
#include <vector>

#include "gtk_env.h"
#include "toolkit/application.h"
#include "toolkit/theme.h"
#include "window_fixtures.h"

namespace {

// Adds to PiWindowTest the steps the tests below share: opening a window with a parent and an id,
// and waiting for a position.
class WindowTest : public PiWindowTest {
protected:
    void TearDown() override
    {
        // Runs after a skipped SetUp too, and then there is no application.
        if (app) app->hideWindowsExcept(nullptr);
        // The icon test's loader refers to locals of that test, so it must not be left in place
        // for a later window to call.
        PiWindowIcon::setPngLoader(nullptr);
    }

    // Creates and shows in two steps so that a parent and an id can be given. The checks are
    // EXPECT because ASSERT cannot be used in a function that returns a value; the caller gets
    // null when creation failed.
    template <class T>
    std::shared_ptr<T> openWith(std::shared_ptr<Gtk::Window> parent, const uint8_t *id = nullptr)
    {
        std::shared_ptr<T> window = PiApplication::createWindow<T>(gtkApp, parent, id);
        EXPECT_TRUE(window);
        if (window) {
            EXPECT_EQ(PiApplication::showWindow<T>(gtkApp, window), 0);
        }
        return window;
    }

    // Where the X server has the window now; waits for a requested move.
    static bool settlesAt(Gtk::Window &window, int x, int y)
    {
        // The origin is in root coordinates and is asked anew on each turn, since a move is only a
        // request until the server has carried it out.
        return pump_until([&] {
            int atX = 0, atY = 0;
            window.get_window()->get_origin(atX, atY);
            return atX == x && atY == y;
        });
    }
};

// ---- Base window ----

TEST_F(WindowTest, ChildrenAreHeldUntilRemovedClearedOrHidden)
{
    std::shared_ptr<TestWindow> window = PiApplication::openWindow<TestWindow>(gtkApp, nullptr);
    ASSERT_TRUE(window);
    auto twice = std::make_shared<Gtk::Label>("twice");
    auto never = std::make_shared<Gtk::Label>("never");
    window->clearChildren();  // empty: nothing happens
    window->addChild(twice);
    // Adding does not look for duplicates: the list now holds the same label twice, and each
    // removal takes out one entry.
    window->addChild(twice);
    // Removing a child that was not added leaves the list as it is.
    window->removeChild(never);
    EXPECT_EQ(window->children.size(), 2u);
    window->removeChild(twice);
    ASSERT_EQ(window->children.size(), 1u);
    EXPECT_EQ(window->children[0], twice);

    std::weak_ptr<Gtk::Label> held = twice;
    // From here the window's list has the only reference to the label, so its expiry shows exactly
    // when the window lets go.
    twice.reset();
    EXPECT_FALSE(held.expired());
    window->hide();
    EXPECT_TRUE(window->children.empty());
    EXPECT_TRUE(held.expired());
}

// A child keeps its parent alive and lets it go first when it goes.
TEST_F(WindowTest, ParentLivesAsLongAsTheChild)
{
    std::shared_ptr<TestAppWindow> parent = PiApplication::openWindow<TestAppWindow>(gtkApp, nullptr);
    std::shared_ptr<TestWindow> child = PiApplication::createWindow<TestWindow>(gtkApp, parent);
    ASSERT_TRUE(parent && child);
    EXPECT_EQ(child->parent, parent);
    std::weak_ptr<TestAppWindow> weakParent = parent;
    // Hiding takes the parent off the application's list. With the local reference dropped as
    // well, the child's is the last one, and resetParent() must end the parent's life at once.
    parent->hide();
    parent.reset();
    EXPECT_FALSE(weakParent.expired());
    child->resetParent();
    EXPECT_TRUE(weakParent.expired());
}

TEST_F(WindowTest, IconComesFromTheProgramsPng)
{
    Glib::RefPtr<Gdk::Pixbuf> picture = Gdk::Pixbuf::create(Gdk::COLORSPACE_RGB, true, 8, 16, 16);
    picture->fill(0xFF0000FF);
    gchar *buffer = nullptr;
    gsize size = 0;
    ASSERT_TRUE(gdk_pixbuf_save_to_buffer(picture->gobj(), &buffer, &size, "png", nullptr, nullptr));
    const std::vector<uint8_t> png(buffer, buffer + size);
    g_free(buffer);

    struct Case {
        const char *what;
        std::vector<uint8_t> bytes;
        bool hasIcon;
    };
    const Case cases[] = {
        {"the PNG", png, true},
        {"no resource", {}, false},
        {"bytes that do not decode", {1, 2, 3, 4}, false},
    };
    for (const Case &c : cases) {
        std::vector<uint32_t> asked;
        // Captures this round's locals by reference; the next round installs its own loader before
        // it creates a window.
        PiWindowIcon::setPngLoader([&](uint32_t id) {
            asked.push_back(id);
            return c.bytes;
        });
        std::shared_ptr<TestWindow> window = PiApplication::createWindow<TestWindow>(gtkApp, nullptr);
        std::shared_ptr<TestDialog> dialog = PiApplication::createWindow<TestDialog>(gtkApp, nullptr);
        ASSERT_TRUE(window && dialog);
        EXPECT_EQ(bool(window->get_icon()), c.hasIcon) << c.what;
        EXPECT_EQ(bool(dialog->get_icon()), c.hasIcon) << c.what;
        // One request per created window, the same id for a plain window and a dialog, and no
        // second try when the bytes are missing or do not decode.
        EXPECT_EQ(asked, (std::vector<uint32_t>{PI_WINDOW_ICON_PNG, PI_WINDOW_ICON_PNG})) << c.what;
        // Set by the factory even for a dialog created without a parent.
        EXPECT_TRUE(dialog->get_destroy_with_parent());
    }
}

// ---- Showing ----

TEST_F(WindowTest, CentreOffsetRoundsTowardZero)
{
    struct Case {
        int origin, monitor, window, expected;
    };
    // The offset is origin + (monitor - window) / 2. For example 1920 + (1280 - 400) / 2 = 2360 on
    // a second monitor, and (1920 - 1921) / 2 = 0, where rounding down would give -1.
    const Case cases[] = {
        {0, 1920, 1000, 460}, {0, 1920, 1921, 0}, {0, 1920, 1924, -2}, {0, 1920, 1920, 0}, {1920, 1280, 400, 2360},
    };
    for (const Case &c : cases)
        EXPECT_EQ(pi_window_centre_offset(c.origin, c.monitor, c.window), c.expected)
            << c.origin << " " << c.monitor << " " << c.window;
}

// A frame that fits stays where it was wanted; one that sticks out is
// pulled in; one larger than the area keeps its near edge (the title bar)
// on it. The shift is where the frame starts against the position asked for.
TEST_F(WindowTest, FitOffsetKeepsTheFrameInsideTheArea)
{
    struct Case {
        int origin, area, frame, shift, wanted, expected;
    };
    // The frame starts at position + shift. Wanted 400 with a frame of 300 would end at 700, past
    // 540, so it is pulled back to 240. With shift -10 and a frame of 589, larger than the area,
    // the position becomes 10 so that the frame starts at 0. With shift -10, frame 500 and wanted
    // 30 the frame covers 20 to 520 and stays.
    const Case cases[] = {
        {0, 540, 300, 0, 120, 120},   {0, 540, 589, 0, -24, 0},   {0, 540, 300, 0, 400, 240},
        {0, 540, 589, -10, -24, 10}, {0, 540, 500, -10, 30, 30}, {1920, 1280, 400, 0, 1800, 1920},
    };
    for (const Case &c : cases)
        EXPECT_EQ(pi_window_fit_offset(c.origin, c.area, c.frame, c.shift, c.wanted), c.expected)
            << c.origin << " " << c.area << " " << c.frame << " " << c.shift << " " << c.wanted;
}

// The private display is 1024 x 768; every show centres again, also after
// the window was moved, and a window wider than the display keeps its left
// edge on it.
TEST_F(WindowTest, EveryShowCentresOnTheDisplay)
{
    std::shared_ptr<TestWindow> window = PiApplication::openWindow<TestWindow>(gtkApp, nullptr);
    ASSERT_TRUE(window);
    EXPECT_TRUE(settlesAt(*window, (1024 - 400) / 2, (768 - 300) / 2));

    window->move(5, 7);
    // Waits until the move has arrived; otherwise the check after the next show could pass on the
    // old centred position.
    EXPECT_TRUE(settlesAt(*window, 5, 7));
    window->hide();
    window->show();
    EXPECT_TRUE(settlesAt(*window, (1024 - 400) / 2, (768 - 300) / 2));

    std::shared_ptr<TestWindow> wide = PiApplication::createWindow<TestWindow>(gtkApp, nullptr);
    ASSERT_TRUE(wide);
    // Centring alone would give (1024 - 1028) / 2 = -2; the fit then pulls the left edge to 0.
    wide->set_default_size(1028, 100);
    ASSERT_EQ(PiApplication::showWindow<TestWindow>(gtkApp, wide), 0);
    int width = 0, height = 0;
    wide->get_size(width, height);
    // If the window had been made narrower than asked, a left edge at 0 would say nothing about
    // the fit.
    ASSERT_EQ(width, 1028);
    EXPECT_TRUE(settlesAt(*wide, 0, (768 - 100) / 2));
}

// Reads the title bar variant back from the X server, as a window manager would. The window must
// be realized. A window without the property gives an empty string, because the call still
// succeeds but returns no data.
std::string theme_variant(Gtk::Window &window)
{
    GdkWindow *native = window.get_window()->gobj();
    Display *display = GDK_DISPLAY_XDISPLAY(gdk_window_get_display(native));
    const Atom property = XInternAtom(display, "_GTK_THEME_VARIANT", False);
    Atom type = None;
    int format = 0;
    unsigned long items = 0, after = 0;
    unsigned char *data = nullptr;
    std::string value;
    // The length 64 counts 32-bit units, so up to 256 bytes are read; the items returned count
    // bytes when the property has format 8.
    if (XGetWindowProperty(display, gdk_x11_window_get_xid(native), property, 0, 64, False, AnyPropertyType, &type,
                           &format, &items, &after, &data) == Success &&
        data != nullptr) {
        value.assign(reinterpret_cast<char *>(data), items);
        XFree(data);
    }
    return value;
}

// The manager's mode alone, not GTK's own dark preference, so that the
// title bar is the window's doing. Light leaves it; dark sets it at the
// next show.
TEST_F(WindowTest, DarkThemeDarkensTheTitleBarOnShow)
{
    std::shared_ptr<PiTheme> theme = PiTheme::instance();
    // The theme manager is one shared instance, so the mode is put back at the end for the tests
    // that follow.
    const int before = theme->mode;
    theme->mode = PI_THEME_LIGHT;
    std::shared_ptr<TestWindow> window = PiApplication::openWindow<TestWindow>(gtkApp, nullptr);
    ASSERT_TRUE(window);
    EXPECT_EQ(theme_variant(*window), "");
    // The variant is applied by a show, so the window has to be hidden and shown again for the new
    // mode to reach it.
    window->hide();
    theme->mode = PI_THEME_DARK;
    window->show();
    EXPECT_EQ(theme_variant(*window), "dark");
    theme->mode = before;
}

TEST_F(WindowTest, DialogRunAnswersTheResponseAndEndsHidden)
{
    for (int response : {int(Gtk::RESPONSE_OK), int(Gtk::RESPONSE_CANCEL)}) {
        std::shared_ptr<TestDialog> dialog = PiApplication::createWindow<TestDialog>(gtkApp, nullptr);
        ASSERT_TRUE(dialog);
        // Has to be connected before run(), which blocks in its own main loop. The show signal
        // queues an idle call, and the response is sent from inside that loop.
        pi_test_answer_when_shown(*dialog, response);
        EXPECT_EQ(dialog->run(), response);
        EXPECT_FALSE(dialog->get_visible());
    }
}

// A screen over a video: the overlay's child shown or hidden while the
// window is being allocated. Its window must follow, or GDK goes on cutting
// the stale one out of the video's native window (or never shows it).
TEST_F(WindowTest, AnOverlayChildsWindowFollowsItsVisibilityChangedDuringAnAllocation)
{
    for (bool visible : {false, true}) {
        SCOPED_TRACE(visible ? "shown" : "hidden");
        Gtk::Window window;
        Gtk::Overlay overlay;
        Gtk::DrawingArea video;
        Gtk::Label screen("Waiting");
        overlay.add(video);
        overlay.add_overlay(screen);
        window.add(overlay);
        window.set_default_size(320, 240);
        window.show_all();
        // Starts from the opposite state, after show_all(), which would otherwise show the label
        // again.
        screen.set_visible(!visible);
        // The overlay gives each overlaid child a GDK window of its own, and the label, having
        // none, reports that one as its parent window. Both the label and that window must have
        // settled, or the later check could pass on a leftover state.
        ASSERT_TRUE(pump_until([&] {
            return screen.get_mapped() == !visible && screen.get_parent_window() &&
                   screen.get_parent_window()->is_visible() == !visible;
        }));
        // Gives the video its own X window, the case in which a stale window above it is cut out
        // of the picture.
        ASSERT_TRUE(video.get_window()->ensure_native());

        bool changed = false;
        // The overlay's own allocation handler runs before this one, so the change comes when the
        // child windows have already been placed for this round. Only the first allocation makes
        // the change; later ones must not repeat it.
        overlay.signal_size_allocate().connect([&](Gtk::Allocation &) {
            if (changed) return;
            changed = true;
            pi_overlay_child_set_visible(screen, visible);
        });
        // Asks for a size other than the current one, so that an allocation is bound to come.
        window.resize(360, 260);
        ASSERT_TRUE(pump_until([&] { return changed; }));
        // The overlay would put things right at its next allocation: let any
        // that was queued run out before looking.
        for (int i = 0; i < 5; i++) pi_test_iterate_once(0);
        EXPECT_EQ(screen.get_visible(), visible);
        EXPECT_EQ(screen.get_parent_window()->is_visible(), visible);
    }
}

// ---- Lookup and control ----

// Shown in this order: a plain toolkit window that is no PiGtkBaseWindow,
// the main window, w1 and w2 carrying one id, w3 transient for the main
// window, two dialogs transient for it, and a window of another class.
class LookupTest : public WindowTest {
protected:
    void SetUp() override
    {
        WindowTest::SetUp();
        // The base SetUp only returns from itself when it skips; without this check the lines
        // below would use a null application.
        if (IsSkipped()) return;
        plain = std::make_shared<Gtk::Window>();
        plain->show();
        ASSERT_TRUE(app->addWindow(plain));
        main = PiApplication::openWindow<TestAppWindow>(gtkApp, nullptr);
        w1 = openWith<TestWindow>(nullptr, idX.bytes);
        w2 = openWith<TestWindow>(nullptr, idX.bytes);
        w3 = openWith<TestWindow>(main);
        d1 = openWith<ModelessDialog>(main);
        d2 = openWith<ModelessDialog>(main);
        other = PiApplication::openWindow<OtherWindow>(gtkApp, nullptr);
        // Guards the whole suite: a window missing from the list would shift the indexes and the
        // first and last answers.
        ASSERT_EQ(app->windows.size(), 8u);
    }
    void TearDown() override
    {
        // Hiding does not take this window off the list, so it is removed by hand before the base
        // hides the rest. It is null when SetUp skipped.
        if (plain) app->removeWindow(plain);
        WindowTest::TearDown();
    }

    // The list in its own order as bare pointers, so that one comparison checks both membership
    // and order.
    std::vector<Gtk::Window *> listed() const
    {
        std::vector<Gtk::Window *> result;
        for (const auto &entry : app->windows) result.push_back(entry.get());
        return result;
    }

    TestId idX{0x58};
    // Given to no window, so it stands for the unknown id.
    TestId idY{0x59};
    std::shared_ptr<Gtk::Window> plain;
    std::shared_ptr<TestAppWindow> main;
    std::shared_ptr<TestWindow> w1, w2, w3;
    std::shared_ptr<ModelessDialog> d1, d2;
    std::shared_ptr<OtherWindow> other;
};

TEST_F(LookupTest, FindByClassIdAndParent)
{
    struct Case {
        const char *what;
        std::shared_ptr<Gtk::Window> found;
        std::shared_ptr<Gtk::Window> expected;
    };
    // The lookups run while the table is built, all against the same untouched list. A known id
    // decides alone. An unknown id falls back to the parent, for findWindow only if the parent is
    // of the class asked for. Without an id, a parent limits the search to windows transient for
    // it: TestWindow with main gives w3, not w1. Indexes count from 0 among the matches only, so 2
    // is w3.
    const Case cases[] = {
        {"zero id: the first of the class", app->findWindow<TestWindow>(nullptr, nullptr), w1},
        {"zero id, last: the most recent", app->findWindow<TestWindow>(nullptr, nullptr, true), w3},
        {"two with one id: the earlier", app->findWindow<TestWindow>(idX.bytes, nullptr), w1},
        {"the id wins over the parent", app->findWindow<TestWindow>(idX.bytes, main), w1},
        {"unknown id", app->findWindow<TestWindow>(idY.bytes, nullptr), nullptr},
        {"unknown id, parent of the class", app->findWindow<TestWindow>(idY.bytes, w2), w2},
        {"unknown id, parent of another class", app->findWindow<TestWindow>(idY.bytes, main), nullptr},
        {"a base class counts", app->findWindow<Gtk::Window>(idX.bytes, nullptr), w1},
        {"any dialog", PiApplication::getWindow<Gtk::Dialog>(gtkApp, nullptr), d1},
        {"last dialog transient for main", app->findWindow<Gtk::Dialog>(nullptr, main, true), d2},
        {"first transient for main", app->findWindow<TestWindow>(nullptr, main), w3},
        {"top: last of all", app->findTopWindow(nullptr, nullptr), other},
        {"top: last transient for main", app->findTopWindow(nullptr, main), d2},
        {"top: by id", app->findTopWindow(idX.bytes, main), w1},
        {"top: unknown id gives the parent", app->findTopWindow(idY.bytes, main), main},
        {"dialog parent of main", PiApplication::resolveDialogParent(gtkApp, nullptr, main), d2},
        {"index 2 of the class", app->windowAt<TestWindow>(2), w3},
        {"past the last", app->windowAt<TestWindow>(3), nullptr},
        {"index 1 among dialogs", app->windowAt<Gtk::Dialog>(1), d2},
    };
    for (const Case &c : cases) EXPECT_EQ(c.found.get(), c.expected.get()) << c.what;
}

TEST_F(LookupTest, DialogParentFallsBackToTransientsThenTheParent)
{
    // Each hide takes away one level of the fallback: first the dialogs, then w3 as the last
    // window transient for main, then main itself. With no parent given, the last window listed is
    // the answer.
    d1->hide();
    d2->hide();
    EXPECT_EQ(PiApplication::resolveDialogParent(gtkApp, nullptr, main), w3);
    w3->hide();
    EXPECT_EQ(PiApplication::resolveDialogParent(gtkApp, nullptr, main), main);
    EXPECT_EQ(PiApplication::resolveDialogParent(gtkApp, nullptr, nullptr), other);
}

TEST_F(LookupTest, WalkVisitsTheClassInOrderUnlessTheSlotIsBlocked)
{
    std::vector<Gtk::Window *> visited;
    sigc::slot<void, std::shared_ptr<TestWindow>> record = [&](std::shared_ptr<TestWindow> window) {
        visited.push_back(window.get());
    };
    app->forEachWindow<TestWindow>(record);
    EXPECT_EQ(visited, (std::vector<Gtk::Window *>{w1.get(), w2.get(), w3.get()}));

    visited.clear();
    record.block();
    app->forEachWindow<TestWindow>(record);
    // The result tells whether a window was found, not whether the slot ran: a blocked slot still
    // gives true.
    EXPECT_TRUE(PiApplication::withFirstWindow<TestWindow>(gtkApp, record));
    EXPECT_TRUE(visited.empty());

    record.unblock();
    EXPECT_TRUE(PiApplication::withFirstWindow<TestWindow>(gtkApp, record));
    EXPECT_EQ(visited, (std::vector<Gtk::Window *>{w1.get()}));
    // No dialog is listed any more, so the empty slot has nothing to be called with.
    sigc::slot<void, std::shared_ptr<ModelessDialog>> none;
    d1->hide();
    d2->hide();
    EXPECT_FALSE(PiApplication::withFirstWindow<ModelessDialog>(gtkApp, none));
}

TEST_F(LookupTest, HideAllOfAClassAndAllButOne)
{
    // Only factory windows leave the list by hiding.
    app->removeWindow(plain);
    app->hideAllWindows<TestWindow>();
    EXPECT_EQ(listed(), (std::vector<Gtk::Window *>{main.get(), d1.get(), d2.get(), other.get()}));
    EXPECT_FALSE(w1->get_visible() || w2->get_visible() || w3->get_visible());

    app->hideWindowsExcept(d1);
    EXPECT_EQ(listed(), (std::vector<Gtk::Window *>{d1.get()}));
    // w1 left the list above, so naming it as the one to keep spares nothing and d1 goes too.
    PiApplication::hideOtherWindows(gtkApp, w1);  // kept window not listed
    EXPECT_TRUE(listed().empty());

    // Nothing listed: the lookups give the parent or nothing, walks do nothing.
    app->hideAllWindows<TestWindow>();
    app->hideWindowsExcept(nullptr);
    // w2 is hidden and unlisted, yet it comes back because it is the parent given and of the class
    // asked for.
    EXPECT_EQ(app->findWindow<TestWindow>(nullptr, w2), w2);
    EXPECT_EQ(app->findTopWindow(nullptr, main), main);
    EXPECT_EQ(app->windowAt<Gtk::Window>(0), nullptr);
}

// A listed window that is hidden already emits no hide; hiding all of its
// class still ends.
TEST_F(LookupTest, HideAllEndsWithAListedHiddenWindow)
{
    w2->hide();
    // Puts the hidden window back by hand. A loop that waited for the hide signal to shorten the
    // list would not end here.
    ASSERT_TRUE(app->addWindow(w2));
    app->hideAllWindows<TestWindow>();
    EXPECT_EQ(app->findWindow<TestWindow>(nullptr, nullptr), nullptr);
}

TEST_F(LookupTest, RaiseHideAndCloseById)
{
    EXPECT_TRUE(PiApplication::raiseWindow<TestWindow>(gtkApp, idX.bytes));
    EXPECT_FALSE(PiApplication::raiseWindow<TestWindow>(gtkApp, idY.bytes));

    EXPECT_TRUE(PiApplication::hideWindow<TestWindow>(gtkApp, idX.bytes));
    EXPECT_FALSE(w1->get_visible());
    // Two windows carry this id and the earlier one was hidden, so the same id now reaches w2.
    EXPECT_EQ(app->findWindow<TestWindow>(idX.bytes, nullptr), w2);

    // Closing goes through the toolkit's close request, on the main loop.
    EXPECT_TRUE(PiApplication::dismissWindow<TestWindow>(gtkApp, idX.bytes));
    // Without an id the first window of the class is closed. True means that a window was found;
    // it may still be visible until the loop has run.
    EXPECT_TRUE(app->closeWindow<OtherWindow>(nullptr));
    EXPECT_TRUE(pump_until([&] { return !w2->get_visible() && !other->get_visible(); }));
    EXPECT_FALSE(app->closeWindow<OtherWindow>(nullptr));
    EXPECT_FALSE(PiApplication::dismissWindow<TestWindow>(gtkApp, idX.bytes));
    EXPECT_EQ(listed(),
              (std::vector<Gtk::Window *>{plain.get(), main.get(), w3.get(), d1.get(), d2.get()}));
}

// An application that is not a PiApplication: nothing is found or done.
TEST_F(LookupTest, ForeignApplicationDoesNothing)
{
    Glib::RefPtr<Gtk::Application> foreign = Gtk::Application::create();
    EXPECT_FALSE(PiApplication::raiseWindow<TestWindow>(foreign, idX.bytes));
    EXPECT_FALSE(PiApplication::hideWindow<TestWindow>(foreign, idX.bytes));
    EXPECT_FALSE(PiApplication::dismissWindow<TestWindow>(foreign, idX.bytes));
    EXPECT_EQ(PiApplication::getWindow<TestWindow>(foreign, nullptr), nullptr);
    EXPECT_FALSE(PiApplication::withFirstWindow<TestWindow>(foreign, {}));
    // Even the parent passed in is not handed back, unlike the fallback within a PiApplication.
    EXPECT_EQ(PiApplication::resolveDialogParent(foreign, nullptr, main), nullptr);
    PiApplication::hideOtherWindows(foreign, nullptr);
    // A null application is treated like a foreign one.
    EXPECT_FALSE(PiApplication::raiseWindow<TestWindow>(Glib::RefPtr<Gtk::Application>(), idX.bytes));
    EXPECT_EQ(app->windows.size(), 8u);
    EXPECT_TRUE(w1->get_visible());
}

}  // namespace
