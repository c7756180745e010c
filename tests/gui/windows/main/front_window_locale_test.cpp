// The main window in the user's language: with LANGUAGE naming one of the
// shipped catalogues (built into the build tree's locale folder, as the
// program finds it there), the side menu's labels come out translated, and
// their mnemonics run the entries with the menu closed too; a text no
// catalogue holds stays English. The empty tile's caption, in every
// catalogue and with text one and a half times larger, is shown whole.
#include <gdk/gdkkeysyms.h>
#include <gtest/gtest.h>
#include <libintl.h>

#include <gtkmm/window.h>
#include <pango/pango-layout.h>

#include <clocale>
#include <string>
#include <vector>

#include "services/user_texts.h"
#include "front_window_fixture.h"
#include "gui/toolkit/key_press.h"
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

// The side menu is closed at every start, its labels hidden: Alt and the
// letter a label underlines (read from the label, so the language's own)
// still runs that entry and no other, and so it does once the menu is open.
TEST_F(FrontWindowLocale, AltAndAnEntrysLetterRunItWithTheMenuClosedOrOpen)
{
    for (const char *language : {"xx:en", "es"}) {
        SCOPED_TRACE(language);
        rebuildIn(language);
        if (std::string(language) == "es") {
            ASSERT_NE(pi_button_text(*window->settingsRightButton), "Settings") << "the catalogue was not read";
        }
        window->run();
        window->setTrackedButtonsSensitive(true);
        ASSERT_TRUE(pump_until([&] { return window->get_mapped(); }));
        struct Entry {
            Gtk::Button *icon, *label;
            int runs;
        };
        std::vector<Entry> entries = {
            {window->p2mButton, window->p2mRightButton, 0},
            {window->incomingButton, window->incomingRightButton, 0},
            {window->instructionButton, window->instructionRightButton, 0},
            {window->settingsButton, window->settingsRightButton, 0},
            {window->evaluateButton, window->evaluateRightButton, 0},
            {window->updateButton, window->updateRightButton, 0},
            {window->aboutButton, window->aboutRightButton, 0},
        };
        // The commands themselves open windows and dialogs: only that the
        // entry ran is counted.
        const guint clicked = g_signal_lookup("clicked", GTK_TYPE_BUTTON);
        for (Entry &entry : entries) {
            for (Gtk::Button *button : {entry.icon, entry.label}) {
                const auto matching = GSignalMatchType(G_SIGNAL_MATCH_ID | G_SIGNAL_MATCH_UNBLOCKED);
                int blocked = 0;
                for (gulong handler; (handler = g_signal_handler_find(button->gobj(), matching, clicked, 0, nullptr,
                                                                      nullptr, nullptr)) != 0;
                     blocked++)
                    g_signal_handler_block(button->gobj(), handler);
                ASSERT_GT(blocked, 0) << "the entry's command is not on its button";
                button->signal_clicked().connect([&entry] { entry.runs++; });
            }
        }
        for (const bool open : {false, true}) {
            SCOPED_TRACE(open ? "menu open" : "menu closed");
            if (open) window->onMenuClicked();
            pi_test_drain();
            EXPECT_EQ(window->aboutRightButton->get_visible(), open);
            for (Entry &target : entries) {
                const Glib::ustring text = pi_button_text(*target.label);
                SCOPED_TRACE(text.raw());
                auto *label = dynamic_cast<Gtk::Label *>(target.label->get_child());
                ASSERT_NE(label, nullptr);
                const guint key = label->get_mnemonic_keyval();
                ASSERT_NE(key, guint(GDK_KEY_VoidSymbol)) << "the entry has no mnemonic";
                for (Entry &entry : entries) entry.runs = 0;
                pi_test_press_key(*window, key, GDK_MOD1_MASK);
                EXPECT_TRUE(pump_until([&] { return target.runs > 0; })) << "Alt+" << gdk_keyval_name(key);
                pi_test_drain();
                for (const Entry &entry : entries) {
                    if (&entry != &target) {
                        EXPECT_EQ(entry.runs, 0) << pi_button_text(*entry.label);
                    }
                }
            }
        }
        window->hide();
    }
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
