// The main window's text follows the screen's resolution: under Xft.dpi 144
// it is 1.5 times its size at 96 dpi, in the labels whose size the window
// sets itself (the side menu, the discovery status) as in those that keep
// the theme's font (the menu heading). GDK reads the X resources once per
// display connection, so the test runs this program again as one child per
// resolution, each on its own Xvfb; a child builds the main window and
// prints the sizes of those texts.
#include <gtest/gtest.h>

#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <sstream>
#include <string>
#include <vector>

#include "front_window_fixture.h"
#include "scoped_env.h"

namespace {

const char kProbeVariable[] = "PI_TEST_DPI_PROBE";

// Width and height of the three texts, in this order.
struct TextSizes {
    int sideMenu[2] = {}, status[2] = {}, heading[2] = {};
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

TextSizes probe_at(const char *dpi)
{
    ScopedEnv probe(kProbeVariable, "1");
    const std::string resources = std::string("Xft.dpi: ") + dpi + "\n";
    ScopedEnv x("PI_TEST_X_RESOURCES", resources.c_str());
    ScopedEnv scale("GDK_DPI_SCALE", nullptr);
    TextSizes sizes;
    // popen runs a shell, whose /proc/self/exe is the shell's.
    char self[4096] = {};
    if (readlink("/proc/self/exe", self, sizeof(self) - 1) <= 0) return sizes;
    const std::string command = std::string("'") + self + "' --gtest_filter=FrontWindowDpiProbe.* 2>/dev/null";
    FILE *child = popen(command.c_str(), "r");
    if (child == nullptr) return sizes;
    char line[256];
    while (fgets(line, sizeof(line), child) != nullptr)
        if (sscanf(line, "sizes %d %d %d %d %d %d", &sizes.sideMenu[0], &sizes.sideMenu[1], &sizes.status[0],
                   &sizes.status[1], &sizes.heading[0], &sizes.heading[1]) == 6)
            break;
    pclose(child);
    return sizes;
}

}  // namespace

class FrontWindowDpiProbe : public FrontWindowFixture {
protected:
    void SetUp() override
    {
        if (getenv(kProbeVariable) == nullptr) GTEST_SKIP() << "runs only as the child of FrontWindowDpi";
        FrontWindowFixture::SetUp();
    }
};

TEST_F(FrontWindowDpiProbe, PrintsTextSizes)
{
    printf("sizes %s %s %s\n", text_size(window->settingsRightButton).c_str(),
           text_size(window->discoveryStatus).c_str(), text_size(window->menuRightLabel).c_str());
    fflush(stdout);
}

TEST(FrontWindowDpi, TextIsOneAndAHalfTimesLargerAt144Dpi)
{
    if (getenv(kProbeVariable) != nullptr) GTEST_SKIP() << "the child only probes";
    const TextSizes normal = probe_at("96");
    const TextSizes large = probe_at("144");
    if (normal.sideMenu[1] == 0) GTEST_SKIP() << "the main window could not be built on a private display";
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
