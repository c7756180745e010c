// The main window in the user's language: with LANGUAGE naming one of the
// shipped catalogues (built into the build tree's locale folder, as the
// program finds it there), the side menu's labels come out translated; a
// text no catalogue holds stays English.
#include <gtest/gtest.h>
#include <libintl.h>

#include <clocale>
#include <string>

#include "services/user_texts.h"
#include "front_window_fixture.h"
#include "scoped_env.h"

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
        EXPECT_EQ(window->p2mRightButton->get_label(), c.streamer) << c.language;
        EXPECT_EQ(window->settingsRightButton->get_label(), c.settings) << c.language;
        EXPECT_EQ(window->aboutRightButton->get_label(), c.about) << c.language;
        EXPECT_EQ(window->settingsButton->get_tooltip_text(), c.settings) << c.language << ": the icon's tooltip";
    }
    // The status line's word comes from the catalogue too; a text no
    // catalogue holds stays English, never empty.
    rebuildIn("de");
    EXPECT_EQ(pk_translate("Discovery"), "Suche");
    EXPECT_EQ(pk_translate("A text no catalogue holds"), "A text no catalogue holds");
}

}  // namespace
