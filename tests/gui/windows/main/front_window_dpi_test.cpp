// The main window's text follows the screen's resolution: under Xft.dpi 144
// it is 1.5 times its size at 96 dpi, in the labels whose size the window
// sets itself (the side menu, the discovery status) as in those that keep
// the theme's font (the menu heading). GDK reads the X resources once per
// display connection, so the test runs this program again as one child per
// resolution, each on its own Xvfb; a child builds the main window and
// prints the sizes of those texts.
//
// The same children, one of them at GDK_SCALE=2, also show that the window
// follows the display's scaling: the status text takes the user's text scale
// and never goes below GTK's default font, and the pictures are drawn at the
// device's resolution rather than stretched.
#include <gtest/gtest.h>

#include <cairo.h>
#include <gtk/gtk.h>
#include <unistd.h>

#include <cmath>

#include <cstdio>
#include <cstdlib>
#include <sstream>
#include <string>
#include <vector>

#include "front_window_fixture.h"
#include "scoped_env.h"

namespace {

// Width and height of the three texts, in this order.
struct TextSizes {
    int sideMenu[2] = {}, status[2] = {}, heading[2] = {};
};

// The status text's font size and GTK's default font size in pixels; the
// logo's device scale, its size in device pixels and in logical ones.
struct Scaling {
    int statusFont = 0, defaultFont = 0;
    int pictureScale = 0, pixels[2] = {}, logical[2] = {};
};

// The size of a label's text as laid out (a button's label inside it),
// without the padding and minimum sizes of the theme: "width height".
std::string text_size(Gtk::Widget *widget)
{
    if (auto *button = dynamic_cast<Gtk::Button *>(widget)) widget = button->get_child();
    auto *label = dynamic_cast<Gtk::Label *>(widget);
    int width = 0, height = 0;
    if (label != nullptr) label->get_layout()->get_pixel_size(width, height);
    return std::to_string(width) + " " + std::to_string(height);
}

// The font size the label is drawn with, in pixels.
int font_pixels(Gtk::Widget *widget)
{
    GtkStyleContext *style = gtk_widget_get_style_context(widget->gobj());
    double size = 0.0;
    gtk_style_context_get(style, gtk_style_context_get_state(style), "font-size", &size, nullptr);
    return static_cast<int>(std::lround(size));
}

// What the image holds: "scale width height" of its pixels, then its own
// size in logical pixels.
std::string picture_scaling(Gtk::Image *image)
{
    int scale = 0, width = 0, height = 0;
    if (gtk_image_get_storage_type(image->gobj()) == GTK_IMAGE_PIXBUF) {
        scale = 1;
        width = image->get_pixbuf()->get_width();
        height = image->get_pixbuf()->get_height();
    } else if (gtk_image_get_storage_type(image->gobj()) == GTK_IMAGE_SURFACE) {
        cairo_surface_t *surface = nullptr;
        g_object_get(image->gobj(), "surface", &surface, nullptr);
        double x = 0.0, y = 0.0;
        cairo_surface_get_device_scale(surface, &x, &y);
        scale = x == y ? static_cast<int>(x) : -1;
        width = cairo_image_surface_get_width(surface);
        height = cairo_image_surface_get_height(surface);
        cairo_surface_destroy(surface);
    }
    // The size GTK lays the image out at, without its margins.
    int logicalWidth = 0, logicalHeight = 0, minimum = 0;
    image->get_preferred_width(minimum, logicalWidth);
    image->get_preferred_height(minimum, logicalHeight);
    logicalWidth -= image->get_margin_start() + image->get_margin_end();
    logicalHeight -= image->get_margin_top() + image->get_margin_bottom();
    return std::to_string(scale) + " " + std::to_string(width) + " " + std::to_string(height) + " " +
           std::to_string(logicalWidth) + " " + std::to_string(logicalHeight);
}

// GTK's default font (gtk-font-name) at the screen's resolution, in pixels.
int default_font_pixels()
{
    gchar *name = nullptr;
    g_object_get(gtk_settings_get_default(), "gtk-font-name", &name, nullptr);
    PangoFontDescription *font = pango_font_description_from_string(name != nullptr ? name : "");
    const double points = double(pango_font_description_get_size(font)) / PANGO_SCALE;
    pango_font_description_free(font);
    g_free(name);
    return static_cast<int>(std::lround(points * gdk_screen_get_resolution(gdk_screen_get_default()) / 72.0));
}

struct Probe {
    TextSizes sizes;
    Scaling scaling;
};

Probe probe_at(const char *dpi, const char *gdkScale = "1")
{
    const std::string resources = std::string("Xft.dpi: ") + dpi + "\n";
    ScopedEnv x("PI_TEST_X_RESOURCES", resources.c_str());
    ScopedEnv scale("GDK_DPI_SCALE", nullptr);
    ScopedEnv windowScale("GDK_SCALE", gdkScale);
    Probe result;
    TextSizes &sizes = result.sizes;
    Scaling &scaling = result.scaling;
    // popen runs a shell, whose /proc/self/exe is the shell's.
    char self[4096] = {};
    if (readlink("/proc/self/exe", self, sizeof(self) - 1) <= 0) return result;
    const std::string command =
        std::string("'") + self + "' --gtest_also_run_disabled_tests --gtest_filter=FrontWindowDpiProbe.* 2>/dev/null";
    FILE *child = popen(command.c_str(), "r");
    if (child == nullptr) return result;
    char line[256];
    while (fgets(line, sizeof(line), child) != nullptr) {
        sscanf(line, "sizes %d %d %d %d %d %d", &sizes.sideMenu[0], &sizes.sideMenu[1], &sizes.status[0],
               &sizes.status[1], &sizes.heading[0], &sizes.heading[1]);
        sscanf(line, "scaling %d %d %d %d %d %d %d", &scaling.statusFont, &scaling.defaultFont, &scaling.pictureScale,
               &scaling.pixels[0], &scaling.pixels[1], &scaling.logical[0], &scaling.logical[1]);
    }
    pclose(child);
    return result;
}

}  // namespace

// The child, run only by probe_at: disabled, so that no run lists it as a
// test of its own.
class FrontWindowDpiProbe : public FrontWindowFixture {};

TEST_F(FrontWindowDpiProbe, DISABLED_PrintsTextSizes)
{
    printf("sizes %s %s %s\n", text_size(window->settingsRightButton).c_str(),
           text_size(window->discoveryStatus).c_str(), text_size(window->menuRightLabel).c_str());
    printf("scaling %d %d %s\n", font_pixels(window->discoveryStatus), default_font_pixels(),
           picture_scaling(window->logoImage).c_str());
    fflush(stdout);
}

TEST(FrontWindowDpi, TextIsOneAndAHalfTimesLargerAt144Dpi)
{
    const TextSizes normal = probe_at("96").sizes;
    const TextSizes large = probe_at("144").sizes;
    if (normal.sideMenu[1] == 0) {
        if (system("command -v Xvfb >/dev/null") != 0) GTEST_SKIP() << "Xvfb is not installed";
        FAIL() << "the main window could not be built on a private display";
    }
    const struct {
        const char *text;
        const int *at96, *at144;
    } cases[] = {{"side menu", normal.sideMenu, large.sideMenu},
                 {"discovery status", normal.status, large.status},
                 {"menu heading", normal.heading, large.heading}};
    for (const auto &c : cases) {
        for (int i = 0; i < 2; i++) {
            // The heading has no text until the menu opens: a line's height.
            if (i == 0 && c.at96 == normal.heading) continue;
            ASSERT_GT(c.at96[i], 0) << c.text;
            // Whole pixels and font hinting leave the ratio a little off 1.5.
            const double ratio = double(c.at144[i]) / double(c.at96[i]);
            EXPECT_NEAR(ratio, 1.5, 0.12) << c.text << (i == 0 ? " width: " : " height: ") << c.at96[i]
                                          << " px at 96 dpi, " << c.at144[i] << " at 144";
        }
    }
}

// Text scaling and window scaling against the window at 96 dpi and scale 1.
// At GDK_SCALE=2 the test's 1024 x 768 screen is 512 x 384 logical pixels,
// under the smallest size step, whose status text (8 px) would be smaller
// than GTK's default font.
TEST(FrontWindowScale, StatusTextAndPicturesFollowTheDisplay)
{
    const Scaling plain = probe_at("96").scaling;
    if (plain.statusFont == 0) {
        if (system("command -v Xvfb >/dev/null") != 0) GTEST_SKIP() << "Xvfb is not installed";
        FAIL() << "the main window could not be built on a private display";
    }
    ASSERT_EQ(plain.pictureScale, 1);
    const struct {
        const char *purpose;
        const char *dpi, *gdkScale;
        double textScale;
        int pictureScale;
    } cases[] = {
        {"Xft.dpi 144: text one and a half times larger, pictures at 1", "144", "1", 1.5, 1},
        {"GDK_SCALE=2: pictures drawn at twice the pixels", "96", "2", 0.0, 2},
    };
    for (const auto &c : cases) {
        const Scaling s = probe_at(c.dpi, c.gdkScale).scaling;
        ASSERT_GT(s.statusFont, 0) << c.purpose;
        // Whole pixels: the size is cut after scaling.
        if (c.textScale > 0.0) {
            EXPECT_NEAR(s.statusFont, plain.statusFont * c.textScale, 1.0) << c.purpose;
        }
        EXPECT_GE(s.statusFont, s.defaultFont) << c.purpose;
        EXPECT_EQ(s.pictureScale, c.pictureScale) << c.purpose;
        for (int i = 0; i < 2; i++) {
            ASSERT_GT(s.logical[i], 0) << c.purpose;
            EXPECT_EQ(s.pixels[i], s.logical[i] * c.pictureScale) << c.purpose << (i == 0 ? " width" : " height");
        }
    }
}

