// The main window in the user's language: with LANGUAGE naming one of the
// shipped catalogues (built into the build tree's locale folder, as the
// program finds it there), the side menu's labels come out translated; a
// text no catalogue holds stays English. The empty tile's caption, in every
// catalogue and with text one and a half times larger, is shown whole.
#include <gtest/gtest.h>
#include <libintl.h>

#include <gtkmm/window.h>
#include <pango/pango-layout.h>

#include <clocale>
#include <string>

#include "services/user_texts.h"
#include "front_window_fixture.h"
#include "scoped_env.h"
#include "toolkit/accessible.h"
#include "windows/main/front_window_user.h"

// GNU gettext's count of catalogue changes: raising it makes gettext look
// at LANGUAGE again instead of answering from its cache.
extern "C" int _nl_msg_cat_cntr;

namespace {

class FrontWindowLocale : public FrontWindowFixture {
protected:
    static void SetUpTestSuite()
    {
        bindtextdomain(PK_TEXT_DOMAIN, VELTRANA_LOCALE_DIR);
        bind_textdomain_codeset(PK_TEXT_DOMAIN, "UTF-8");
    }
    // The window built afresh under `language`.
    void rebuildIn(const char *language)
    {
        setenv("LANGUAGE", language, 1);
        setlocale(LC_ALL, "C.UTF-8");
        ++_nl_msg_cat_cntr;
        window.reset();
        releaseWindows();
        window = PiApplication::createWindow<FrontWindow>(gtkApp, nullptr);
        ASSERT_TRUE(window);
        window->startupTimer.disconnect();
    }
    void TearDown() override
    {
        unsetenv("LANGUAGE");
        setlocale(LC_ALL, "C.UTF-8");
        FrontWindowFixture::TearDown();
    }
};

TEST_F(FrontWindowLocale, SideMenuLabelsInTheUsersLanguage)
{
    const struct {
        const char *language;
        const char *streamer, *settings, *about;
    } cases[] = {
        {"de_DE", "Mehrkanal-Streamer", "Einstellungen", "Über"},
        {"fr", "Diffusion multicanal", "Paramètres", "À propos"},
        {"pt_BR", "Transmissão multicanal", "Configurações", "Sobre"},
        {"ja", "マルチチャンネル配信", "設定", "バージョン情報"},
        {"zh_CN", "多频道直播", "设置", "关于"},
        {"ru", "Многоканальная трансляция", "Настройки", "О программе"},
        {"xx:en", "Multichannel streamer", "Settings", "About"},
    };
    for (const auto &c : cases) {
        rebuildIn(c.language);
        EXPECT_EQ(pi_button_text(*window->p2mRightButton), c.streamer) << c.language;
        EXPECT_EQ(pi_button_text(*window->settingsRightButton), c.settings) << c.language;
        EXPECT_EQ(pi_button_text(*window->aboutRightButton), c.about) << c.language;
        EXPECT_EQ(window->settingsButton->get_tooltip_text(), c.settings) << c.language << ": the icon's tooltip";
    }
    // The status line's word comes from the catalogue too; a text no
    // catalogue holds stays English, never empty.
    rebuildIn("de");
    EXPECT_EQ(pk_translate("Discovery"), "Suche");
    EXPECT_EQ(pk_translate("A text no catalogue holds"), "A text no catalogue holds");
}

// At 144 dpi the captions are 1.5 times their size at 96 dpi; the tile is as
// wide as before. A caption wider than the tile wraps within it; cut
// ("No stream...") it would not say what the tile is.
TEST_F(FrontWindowLocale, EmptyTileCaptionIsWholeInEveryLanguageAtLargeText)
{
    GtkSettings *settings = gtk_settings_get_default();
    gint savedDpi = 0;
    g_object_get(settings, "gtk-xft-dpi", &savedDpi, nullptr);
    g_object_set(settings, "gtk-xft-dpi", 144 * 1024, nullptr);
    ASSERT_NEAR(gdk_screen_get_resolution(gdk_screen_get_default()), 144.0, 0.5);

    const char *const languages[] = {"en", "de", "es", "es_US", "fr", "it", "ja",
                                     "ko", "pl", "pt_BR", "ru", "tr", "zh_CN", "hy"};
    ASSERT_FALSE(window->scaler.levels.empty());
    for (const char *language : languages) {
        setenv("LANGUAGE", language, 1);
        setlocale(LC_ALL, "C.UTF-8");
        ++_nl_msg_cat_cntr;
        for (const AppSize &level : window->scaler.levels) {
            SCOPED_TRACE(std::string(language) + " at " + std::to_string(level.width) + "x" +
                         std::to_string(level.height));
            Gtk::Window holder;
            FrontWindowUser *tile = FrontWindowUser::create(PkXID(), level);
            holder.add(*tile);
            holder.show_all();
            ASSERT_TRUE(pump_until([&] { return tile->nameLabel->get_allocated_width() > 1; }));
            const Glib::ustring caption = tile->nameLabel->get_text();
            if (std::string(language) != "en") {
                EXPECT_NE(caption, "No streamers") << "the catalogue was not read";
            }
            const FrontTileGeometry g = FrontTileGeometry::of(level);
            EXPECT_LE(tile->nameStrip->get_allocated_width(), g.tile) << caption;
            EXPECT_FALSE(pango_layout_is_ellipsized(tile->nameLabel->get_layout()->gobj())) << caption;
            holder.remove();
            delete tile;
        }
    }
    g_object_set(settings, "gtk-xft-dpi", savedDpi, nullptr);
}

}  // namespace
