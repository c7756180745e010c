#include <gtest/gtest.h>

#include <gdkmm/pixbuf.h>

#include <cstdlib>
#include <string>
#include <utility>
#include <vector>

#include "gtk_env.h"
#include "toolkit/tray.h"
#include "toolkit/window.h"

namespace {

// A 16 x 16 PNG as the program's icon resource.
std::vector<uint8_t> test_icon_png()
{
    Glib::RefPtr<Gdk::Pixbuf> picture = Gdk::Pixbuf::create(Gdk::COLORSPACE_RGB, true, 8, 16, 16);
    picture->fill(0x3366CCFF);
    gchar *buffer = nullptr;
    gsize size = 0;
    if (!gdk_pixbuf_save_to_buffer(picture->gobj(), &buffer, &size, "png", nullptr, nullptr)) return {};
    std::vector<uint8_t> png(buffer, buffer + size);
    g_free(buffer);
    return png;
}

std::string repeated(const std::string &piece, size_t times)
{
    std::string text;
    for (size_t i = 0; i < times; i++) text += piece;
    return text;
}

// Records the balloons it is handed, as the main window's notice line would
// show them.
class RecordingView : public IPiBalloonView {
public:
    void showBalloonNotice(const std::string &title, const std::string &text) override
    {
        shown.emplace_back(title, text);
    }
    std::vector<std::pair<std::string, std::string>> shown;
};

class TrayTest : public ::testing::Test {
protected:
    void SetUp() override
    {
        const std::string why = pi_test_gtk_start();
        if (!why.empty()) GTEST_SKIP() << why;
        const std::vector<uint8_t> png = test_icon_png();
        PiWindowIcon::setPngLoader([png](uint32_t id) { return id == PI_WINDOW_ICON_PNG ? png : std::vector<uint8_t>(); });
        menu = PiMenu::instance();
        menu->iconId = PI_MENU_APP_ICON;
        menu->removeIcon(menu->guid);
        menu->setView(view);
    }
    void TearDown() override
    {
        if (menu) {
            menu->removeIcon(menu->guid);
            menu->setView({});
        }
        PiWindowIcon::setPngLoader(nullptr);
    }

    std::shared_ptr<PiMenu> menu;
    std::shared_ptr<RecordingView> view = std::make_shared<RecordingView>();
};

TEST(TrayText, CutsToCharactersNotBytes)
{
    struct Case {
        std::string text;
        size_t count;
        std::string expected;
    };
    const Case cases[] = {
        {repeated("t", 70), PI_MENU_TITLE_MAX, repeated("t", 63)},
        {repeated("x", 300), PI_MENU_TEXT_MAX, repeated("x", 255)},
        {"short", PI_MENU_TITLE_MAX, "short"},
        {repeated("\xC3\xA9", 70), PI_MENU_TITLE_MAX, repeated("\xC3\xA9", 63)},  // é: 2 bytes each
        {"ab\xFF" "cd", 3, "ab\xEF\xBF\xBD"},                                      // ill-formed byte: U+FFFD
        {"", 5, ""},
    };
    for (const Case &c : cases) EXPECT_EQ(PiMenu::cutCharacters(c.text, c.count), c.expected) << c.text;
}

TEST_F(TrayTest, OneIconPerIdentity)
{
    EXPECT_EQ(menu->addIcon(PI_MENU_APP_ICON, 0, menu->guid), 0);
    EXPECT_EQ(menu->addIcon(PI_MENU_APP_ICON, 0, menu->guid), -1);
    PiMenuGuid other = menu->guid;
    other[0] ^= 0xFF;
    EXPECT_EQ(menu->addIcon(0, 0, other), 0);  // no picture: still an icon
    EXPECT_EQ(menu->removeIcon(other), 1);
    EXPECT_EQ(menu->removeIcon(other), 0);
    EXPECT_TRUE(menu->hasIcon(menu->guid));
}

// The balloon's text goes to the view (the main window's notice line), cut
// but not escaped: the view shows plain text. The icon goes again after its
// delay, and one icon serves two balloons.
TEST_F(TrayTest, BalloonTextReachesTheViewAndTheIconGoesAfterItsDelay)
{
    const std::string text = "<b>Bob & Alice</b>" + repeated("y", 300);
    menu->showBalloon(repeated("T", 70), text);
    menu->showBalloon("Second", "plain");
    EXPECT_TRUE(menu->hasIcon(menu->guid));
    ASSERT_EQ(view->shown.size(), 2u);
    EXPECT_EQ(view->shown[0].first, repeated("T", 63));
    EXPECT_EQ(view->shown[0].second, "<b>Bob & Alice</b>" + repeated("y", 255 - 18));
    EXPECT_EQ(view->shown[1], std::make_pair(std::string("Second"), std::string("plain")));
    EXPECT_TRUE(pump_until([&] { return !menu->hasIcon(menu->guid); })) << "the icon goes after its delay";
}

// Without a view (no main window shown, or it is gone) the text is dropped;
// the icon still comes, and shut-down removes it at once. A window leaving
// unsets only itself.
TEST_F(TrayTest, WithoutAViewTheTextIsDropped)
{
    RecordingView other;
    menu->clearView(&other);
    menu->showBalloon("Kept", "by the view");
    EXPECT_EQ(view->shown.size(), 1u) << "another window's leaving keeps the view";

    menu->clearView(view.get());
    menu->showBalloon("Title", "Text");
    EXPECT_EQ(view->shown.size(), 1u);
    EXPECT_TRUE(menu->hasIcon(menu->guid));
    EXPECT_EQ(menu->removeIcon(menu->guid), 1);

    auto gone = std::make_shared<RecordingView>();
    menu->setView(gone);
    gone.reset();
    menu->showBalloon("After", "the window");  // nothing to reach, nothing breaks
    EXPECT_TRUE(menu->hasIcon(menu->guid));
}

}  // namespace
