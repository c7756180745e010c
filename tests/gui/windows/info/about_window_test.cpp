// The about box as the main window opens it: the generated buffer at a known
// level (pictures, tag metrics, credits, panes), the theme swapping the
// wordmark, size allocations rebuilding only across step boundaries, and
// Tab through the panes keeping the one with the focus in sight.
// GDK reads GDK_SCALE once per display, so the pages' pictures at scale 2
// are probed by this program run again as a child on a display of its own.
#include <gdk/gdkkeysyms.h>
#include <gtest/gtest.h>
#include <unistd.h>
#include <gtkmm/expander.h>
#include <gtkmm/scrolledwindow.h>

#include <algorithm>
#include <cstdio>
#include <cstring>
#include <iterator>
#include <set>
#include <string>
#include <vector>

#include "gui/toolkit/key_press.h"
#include "services/user_texts.h"
#include "info_test_support.h"
#include "scoped_env.h"
#include "windows/info/about_window.h"
#include "windows/info/instruction_window.h"

namespace {

class AboutBox : public infotest::InfoGtk {
protected:
    void SetUp() override
    {
        InfoGtk::SetUp();
        if (IsSkipped()) return;
        infotest::use_test_pictures({{PK_PNG_LOGO, {532, 532}},
                                     {PK_PNG_WORDMARK_DARK_INK, {660, 160}},
                                     {PK_PNG_WORDMARK_WHITE, {660, 330}}});
        window = PiApplication::openWindow<AboutWindow>(gtkApp, nullptr);
        ASSERT_TRUE(window);
    }
    void TearDown() override
    {
        if (window) window->hide();
        window.reset();
        InfoGtk::TearDown();
    }

    Glib::RefPtr<Gtk::TextBuffer> buffer() { return window->textView->get_buffer(); }

    // The panes of the buffer, in order.
    std::vector<Gtk::Expander *> panes()
    {
        std::vector<Gtk::Expander *> found;
        for (Gtk::TextIter it = buffer()->begin(); it != buffer()->end(); ++it) {
            Glib::RefPtr<Gtk::TextChildAnchor> anchor = it.get_child_anchor();
            if (!anchor) continue;
            for (Gtk::Widget *widget : anchor->get_widgets())
                if (auto *expander = dynamic_cast<Gtk::Expander *>(widget)) found.push_back(expander);
        }
        return found;
    }

    std::shared_ptr<AboutWindow> window;
};

TEST_F(AboutBox, TheBufferAtALevelOf1280x720)
{
    window->buildText(0, AppSize{1280, 720});
    const auto pictures = infotest::buffer_pictures(buffer());
    ASSERT_EQ(pictures.size(), 2u);
    EXPECT_EQ(pictures[0], std::make_pair(256, 256)) << "logo";
    EXPECT_EQ(pictures[1], std::make_pair(256, 62)) << "light wordmark, height in proportion";

    Glib::RefPtr<Gtk::TextTag> head = buffer()->get_tag_table()->lookup("head");
    ASSERT_TRUE(head);
    EXPECT_EQ(head->property_size().get_value(), 25 * PANGO_SCALE);
    EXPECT_EQ(head->property_left_margin().get_value(), 64);
    EXPECT_EQ(head->property_right_margin().get_value(), 64);
    EXPECT_EQ(head->property_weight().get_value(), 700);

    const std::string text = infotest::buffer_text(buffer());
    VeltranaAppInfo info;
    EXPECT_NE(text.find("Version: " + info.versionString(false)), std::string::npos);
    EXPECT_NE(text.find("This product uses the following libraries:"), std::string::npos);
    EXPECT_EQ(text.find("&copy;"), std::string::npos) << "every entity becomes the sign";
    // Each credit is three whole lines, whatever line break its pages end
    // in: "    name (url)", the copyright, the licence.
    const auto page = [](const std::string &name) {
        const std::string text = readResourceText(html_get_resource(), "/net/veltrana/html/" + name + ".txt");
        const size_t end = text.find_last_not_of(" \n");
        return end == std::string::npos ? std::string() : text.substr(0, end + 1);
    };
    for (int i : {0, 22}) {
        const std::string n = std::to_string(i);
        const std::string name = page("pkabout_project_name_" + n);
        ASSERT_FALSE(name.empty()) << i;
        std::string copyright = page("pkabout_project_copyright_" + n);
        const size_t entity = copyright.find("&copy;");
        if (entity != std::string::npos) copyright.replace(entity, 6, "\xC2\xA9");
        const std::string credit = "\n    " + name + " (" + page("pkabout_project_url_" + n) + ")\n" + copyright +
                                   "\n" + page("pkabout_project_license_" + n) + "\n";
        EXPECT_NE(text.find(credit), std::string::npos) << credit;
    }
    EXPECT_EQ(text.find("\n)"), std::string::npos) << "no bracket on a line of its own";

    // The agreement and the twelve licences, collapsed, sized from the level.
    const auto found = panes();
    ASSERT_EQ(found.size(), 13u);
    EXPECT_EQ(found[0]->get_label(), "End User License Agreement");
    for (Gtk::Expander *pane : found) {
        EXPECT_EQ(pane->get_label().raw().find('\n'), std::string::npos) << pane->get_label();
        EXPECT_FALSE(pane->get_expanded());
        auto *scrolled = dynamic_cast<Gtk::ScrolledWindow *>(pane->get_child());
        ASSERT_NE(scrolled, nullptr);
        EXPECT_EQ(scrolled->get_min_content_width(), 1140);
        EXPECT_EQ(scrolled->get_min_content_height(), 360);
    }
}

TEST_F(AboutBox, TheThemeSwapsTheWordmark)
{
    window->onThemeChanged(1);
    auto pictures = infotest::buffer_pictures(buffer());
    ASSERT_EQ(pictures.size(), 2u);
    const int width = pictures[1].first;
    EXPECT_EQ(pictures[1].second, 330 * width / 660) << "white wordmark";
    window->onThemeChanged(0);
    pictures = infotest::buffer_pictures(buffer());
    ASSERT_EQ(pictures.size(), 2u);
    EXPECT_EQ(pictures[1].second, 160 * width / 660) << "dark ink wordmark";
}

TEST_F(AboutBox, MissingPicturesLeaveNoGap)
{
    infotest::use_test_pictures({});
    window->buildText(0, AppSize{1280, 720});
    EXPECT_TRUE(infotest::buffer_pictures(buffer()).empty());
    EXPECT_EQ(infotest::buffer_text(buffer()).rfind("\n" + VeltranaAppInfo().siteUrl(0, true), 0), 0u);
}

TEST_F(AboutBox, OnlyAStepChangeRebuilds)
{
    // Levels of our own, so the steps do not depend on the test screen.
    window->scaler.levels = {{320, 240}, {640, 480}, {1280, 720}};
    window->scaler.minimumLevel = {320, 240};
    window->steps = PkPageSteps{};
    window->steps.current = {640, 480};
    window->buildText(0, window->steps.current);

    const struct {
        const char *purpose;
        AppSize allocation;
        bool rebuilt;
        int headPoints;  // of the buffer after the allocation
    } cases[] = {
        {"within the current step", {700, 500}, false, 16},
        {"the same allocation again", {700, 500}, false, 16},
        {"into the largest step: built at its level", {1300, 800}, true, 25},
        {"down into the first step", {400, 300}, true, 8},
        {"below every step: the minimum level", {100, 100}, true, 8},
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(c.purpose);
        Glib::RefPtr<Gtk::TextBuffer> before = buffer();
        Gtk::Allocation allocation(0, 0, int(c.allocation.width), int(c.allocation.height));
        window->onSizeAllocate(allocation);
        EXPECT_EQ(buffer() != before, c.rebuilt);
        EXPECT_EQ(buffer()->get_tag_table()->lookup("head")->property_size().get_value(), c.headPoints * PANGO_SCALE);
    }
}

// The panes sit below several screens of credits: Tab reaches every one,
// and the view shows the top of the pane that has the focus.
TEST_F(AboutBox, TabKeepsThePaneWithTheFocusInSight)
{
    Gtk::TextView &view = *window->textView;
    ASSERT_TRUE(pump_until([&] { return view.get_realized() && view.get_allocated_height() > 1; }));
    pi_test_drain();
    const std::vector<Gtk::Expander *> all = panes();
    ASSERT_GE(all.size(), 2u);
    const Glib::RefPtr<Gtk::Adjustment> vertical = view.get_vadjustment();
    ASSERT_GT(vertical->get_upper(), 2 * vertical->get_page_size()) << "the page fits the view: nothing to follow";
    std::set<Gtk::Expander *> reached;
    for (int step = 0; step < 200 && reached.size() < all.size(); step++) {
        pi_test_press_key(*window, GDK_KEY_Tab);
        pi_test_drain();
        for (Gtk::Expander *pane : all) {
            if (!pane->is_focus()) continue;
            reached.insert(pane);
            int x = 0, top = 0;
            const Gtk::Allocation place = pane->get_allocation();
            view.window_to_buffer_coords(Gtk::TEXT_WINDOW_WIDGET, place.get_x(), place.get_y(), x, top);
            SCOPED_TRACE(pane->get_label());
            EXPECT_GE(top, int(vertical->get_value()));
            EXPECT_LT(top, int(vertical->get_value() + vertical->get_page_size()));
        }
    }
    EXPECT_EQ(reached.size(), all.size());
}

// Every Tab stop is a widget a person sees, each pane's title as well when
// one of them is open, and Tab comes back round to where it started: a
// stop on a widget that is not shown leaves no focus ring anywhere.
TEST_F(AboutBox, TabStopsOnlyOnWidgetsThatAreShown)
{
    Gtk::TextView &view = *window->textView;
    ASSERT_TRUE(pump_until([&] { return view.get_realized() && view.get_allocated_height() > 1; }));
    pi_test_drain();
    const std::vector<Gtk::Expander *> all = panes();
    ASSERT_GE(all.size(), 2u);
    const auto describe = [](Gtk::Widget *widget) {
        return widget == nullptr ? std::string("nothing")
                                 : std::string(G_OBJECT_TYPE_NAME(widget->gobj())) + " " +
                                       std::to_string(widget->get_allocated_width()) + "x" +
                                       std::to_string(widget->get_allocated_height());
    };
    for (const bool secondOpen : {false, true}) {
        SCOPED_TRACE(secondOpen ? "with the second pane open" : "with every pane closed");
        all[1]->set_expanded(secondOpen);
        pi_test_drain();
        // Enough presses to pass every pane, and the view, twice.
        const size_t presses = 2 * (all.size() + 4);
        std::vector<Gtk::Widget *> stops;
        for (size_t step = 0; step < presses; step++) {
            pi_test_press_key(*window, GDK_KEY_Tab);
            pi_test_drain();
            Gtk::Widget *focus = window->get_focus();
            SCOPED_TRACE("press " + std::to_string(step + 1) + ": " + describe(focus));
            ASSERT_NE(focus, nullptr);
            EXPECT_TRUE(focus->get_visible());
            EXPECT_TRUE(focus->get_mapped());
            EXPECT_GT(focus->get_allocated_width(), 1);
            EXPECT_GT(focus->get_allocated_height(), 1);
            stops.push_back(focus);
        }
        const auto again = std::find(stops.begin() + 1, stops.end(), stops.front());
        ASSERT_NE(again, stops.end()) << "Tab never came back to " << describe(stops.front());
        const std::set<Gtk::Widget *> round(stops.begin(), again);
        for (Gtk::Expander *pane : all) EXPECT_EQ(round.count(pane), 1u) << pane->get_label();
    }
}

// The child: the about and instruction pages at 1280 x 720, one line
// "window scale pixel-width pixel-height logical-width logical-height" per
// picture. Disabled: only PagePicturesAtScale2 runs it.
TEST_F(AboutBox, DISABLED_ScaleProbePrintsThePictures)
{
    infotest::use_test_pictures({{PK_PNG_LOGO, {532, 532}},
                                 {PK_PNG_WORDMARK_DARK_INK, {660, 160}},
                                 {PK_PNG_WORDMARK_WHITE, {660, 330}},
                                 {PK_PNG_DEVICES, {4388, 1024}}});
    window->buildText(0, AppSize{1280, 720});
    auto instructions = PiApplication::openWindow<InstructionWindow>(gtkApp, nullptr);
    ASSERT_TRUE(instructions);
    instructions->buildText(0, AppSize{1280, 720});
    const auto print = [](const char *name, const Glib::RefPtr<Gtk::TextBuffer> &buffer) {
        for (const infotest::PagePicture &p : infotest::buffer_page_pictures(buffer))
            printf("picture %s %d %d %d %d %d\n", name, p.scale, p.pixels.first, p.pixels.second, p.logical.first,
                   p.logical.second);
    };
    print("about", buffer());
    print("instruction", instructions->textView->get_buffer());
    printf("pages built\n");
    fflush(stdout);
    instructions->hide();
}

// At GDK_SCALE=2 the pages' pictures hold twice their logical size in
// pixels, with a device scale of 2, so that GTK draws them pixel for pixel
// instead of stretching a picture made at the logical size.
TEST(PagePicturesAtScale2, AreDrawnAtTheDevicePixels)
{
    ScopedEnv scale("GDK_SCALE", "2");
    char self[4096] = {};
    ASSERT_GT(readlink("/proc/self/exe", self, sizeof(self) - 1), 0) << "no path to this program";
    const std::string command =
        std::string("'") + self + "' --gtest_also_run_disabled_tests --gtest_filter=AboutBox.DISABLED_ScaleProbe* 2>/dev/null";
    FILE *child = popen(command.c_str(), "r");
    ASSERT_NE(child, nullptr);
    struct Seen {
        std::string window;
        int scale, pixels[2], logical[2];
    };
    std::vector<Seen> seen;
    bool built = false;
    char line[256];
    while (fgets(line, sizeof(line), child) != nullptr) {
        built = built || strncmp(line, "pages built", 11) == 0;
        char name[32] = {};
        Seen s{};
        if (sscanf(line, "picture %31s %d %d %d %d %d", name, &s.scale, &s.pixels[0], &s.pixels[1], &s.logical[0],
                   &s.logical[1]) == 6) {
            s.window = name;
            seen.push_back(s);
        }
    }
    pclose(child);
    if (!built) {
        if (system("command -v Xvfb >/dev/null") != 0) GTEST_SKIP() << "Xvfb is not installed";
        FAIL() << "the pages could not be built on a private display";
    }
    const struct {
        const char *window;
        int width, height;
    } expected[] = {{"about", 256, 256}, {"about", 256, 62}, {"instruction", 256, 62}, {"instruction", 1024, 238}};
    ASSERT_EQ(seen.size(), std::size(expected));
    for (size_t i = 0; i < seen.size(); i++) {
        SCOPED_TRACE(std::string(expected[i].window) + " picture " + std::to_string(i));
        EXPECT_EQ(seen[i].window, expected[i].window);
        EXPECT_EQ(seen[i].scale, 2);
        EXPECT_EQ(seen[i].logical[0], expected[i].width);
        EXPECT_EQ(seen[i].logical[1], expected[i].height);
        EXPECT_EQ(seen[i].pixels[0], 2 * expected[i].width);
        EXPECT_EQ(seen[i].pixels[1], 2 * expected[i].height);
    }
}

}  // namespace
