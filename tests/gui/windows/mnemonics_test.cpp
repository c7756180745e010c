// Every window's mnemonics in every shipped catalogue: each window is built
// by the real factory under each language of po/LINGUAS (the catalogues the
// build puts beside the program), driven through the states that relabel
// its buttons, and the keys GTK itself bound to its labels are read back; no
// two labels of one window may share a key.
#include <gtest/gtest.h>
#include <libintl.h>

#include <clocale>
#include <fstream>
#include <functional>
#include <map>
#include <memory>
#include <string>
#include <vector>

#include "gui/toolkit/window_fixtures.h"
#include "services/config.h"
#include "services/user_texts.h"
#include "windows/dialogs/evaluate_details_dialog.h"
#include "windows/dialogs/evaluate_dialog.h"
#include "windows/dialogs/settings_dialog.h"
#include "windows/dialogs/text_input_dialog.h"
#include "windows/info/eula_window.h"
#include "windows/info/message_dialog.h"
#include "windows/info/update_dialog.h"
#include "windows/main/broadcast_dialog.h"
#include "windows/main/broadcast_overview.h"
#include "windows/main/channel_dialog.h"
#include "windows/main/front_window.h"
#include "windows/viewer/bcsh_window.h"
#include "windows/viewer/statistic_window.h"

// GNU gettext's count of catalogue changes: raising it makes gettext look
// at LANGUAGE again instead of answering from its cache.
extern "C" int _nl_msg_cat_cntr;

namespace {

const uint8_t kZeroId[PI_WINDOW_ID_SIZE] = {};

// The languages of the catalogues, as LINGUAS names them.
std::vector<std::string> shipped_languages()
{
    std::vector<std::string> languages;
    std::ifstream file(VELTRANA_LINGUAS_FILE);
    for (std::string line; std::getline(file, line);)
        if (!line.empty() && line[0] != '#') languages.push_back(line);
    return languages;
}

void collect_keys(GtkWidget *widget, std::multimap<guint, std::string> &keys)
{
    if (GTK_IS_LABEL(widget)) {
        const guint key = gtk_label_get_mnemonic_keyval(GTK_LABEL(widget));
        if (key != GDK_KEY_VoidSymbol) keys.emplace(key, gtk_label_get_text(GTK_LABEL(widget)));
    }
    if (GTK_IS_CONTAINER(widget))
        gtk_container_forall(
            GTK_CONTAINER(widget),
            [](GtkWidget *child, gpointer data) {
                collect_keys(child, *static_cast<std::multimap<guint, std::string> *>(data));
            },
            &keys);
}

class MnemonicsTest : public PiWindowTest {
protected:
    static void SetUpTestSuite()
    {
        bindtextdomain(PK_TEXT_DOMAIN, VELTRANA_LOCALE_DIR);
        bind_textdomain_codeset(PK_TEXT_DOMAIN, "UTF-8");
        // Some windows translate through gettext's default domain, as the
        // program sets it at start-up.
        textdomain(PK_TEXT_DOMAIN);
    }
    void TearDown() override
    {
        unsetenv("LANGUAGE");
        setlocale(LC_ALL, "C.UTF-8");
        ++_nl_msg_cat_cntr;
        releaseWindows();
        PiWindowTest::TearDown();
    }

    static void useLanguage(const std::string &language)
    {
        setenv("LANGUAGE", language.c_str(), 1);
        setlocale(LC_ALL, "C.UTF-8");
        ++_nl_msg_cat_cntr;
    }

    // Fails on two labels of the window with one key; `where` names the
    // window, its state and the language. The count of keys, so that a
    // window whose buttons lost their mnemonics shows.
    static size_t expectNoClash(Gtk::Window &window, const std::string &where)
    {
        std::multimap<guint, std::string> keys;
        collect_keys(GTK_WIDGET(window.gobj()), keys);
        for (auto it = keys.begin(); it != keys.end(); it = keys.upper_bound(it->first)) {
            if (keys.count(it->first) < 2) continue;
            std::string labels;
            for (auto same = keys.equal_range(it->first); same.first != same.second; ++same.first)
                labels += " \"" + same.first->second + "\"";
            ADD_FAILURE() << where << ": one key for" << labels;
        }
        return keys.size();
    }

    // Builds the window, lets `drive` relabel it, and checks it after the
    // build and after every state `drive` reports.
    template <class T>
    void check(const std::string &language, const char *name,
               const std::function<void(T &, const std::function<void(const char *)> &)> &drive = nullptr)
    {
        std::shared_ptr<T> window = PiApplication::createWindow<T>(gtkApp, nullptr, kZeroId);
        ASSERT_TRUE(window) << name;
        const std::string where = std::string(name) + " in " + language;
        const size_t keys = expectNoClash(*window, where);
        if (language == "en") {
            EXPECT_GT(keys, 0u) << where << ": its buttons have no mnemonics";
        }
        if (drive) drive(*window, [&](const char *state) { expectNoClash(*window, where + ", " + state); });
        window->hide();
        window.reset();
        releaseWindows();
    }

    // Runs the question box with the two labels and checks it while shown.
    void checkMessageBox(const std::string &language, const Glib::ustring &first, const Glib::ustring &second)
    {
        std::shared_ptr<MessageDialog> box = PiApplication::createWindow<MessageDialog>(gtkApp, nullptr, kZeroId);
        ASSERT_TRUE(box);
        box->positiveLabel = first;
        box->negativeLabel = second;
        MessageDialog *raw = box.get();
        const std::string where = "message box \"" + first + "\"/\"" + second + "\" in " + language;
        bool shown = false;
        sigc::connection once = box->signal_show().connect([raw, where, &shown] {
            Glib::signal_idle().connect_once([raw, where, &shown] {
                shown = true;
                EXPECT_EQ(expectNoClash(*raw, where), 2u) << where;
                raw->response(Gtk::RESPONSE_CANCEL);
            });
        });
        (void)PiApplication::runDialog<MessageDialog>(gtkApp, box);
        once.disconnect();
        EXPECT_TRUE(shown) << where;
        box.reset();
        releaseWindows();
    }
};

TEST_F(MnemonicsTest, NoTwoLabelsOfAWindowShareAKeyInAnyLanguage)
{
    const std::vector<std::string> languages = shipped_languages();
    ASSERT_GE(languages.size(), 14u) << "LINGUAS read from " << VELTRANA_LINGUAS_FILE;
    PkConfig::instance()->broadcastChannels = 8;
    PkConfig::instance()->broadcastSizeClass = 1;

    for (const std::string &language : languages) {
        useLanguage(language);
        // Every catalogue but the English one translates this word: the
        // windows below are built in that language, not in English again.
        if (language != "en") {
            EXPECT_NE(pk_translate("Cancel"), "Cancel") << language << "'s catalogue did not load";
        }
        check<FrontWindow>(language, "main window");
        check<TotalWindow>(language, "broadcast overview");
        check<ChannelsDialog>(language, "channels dialog");
        check<P2MDialog>(language, "broadcast dialog");
        check<BCSHWindow>(language, "picture window");
        check<StatisticWindow>(language, "statistic window");
        check<SettingsDialog>(language, "settings dialog");
        check<TextInputDialog>(language, "text input dialog");
        check<EvaluateDetailsDialog>(language, "evaluation details");
        check<EULAWindow>(language, "licence window");
        check<EvaluateDialog>(language, "evaluation dialog", [](EvaluateDialog &dialog, const auto &checkState) {
            const struct {
                int state;
                const char *name;
            } states[] = {{PK_EVALUATE_STATE_IDLE, "idle"},
                          {PK_EVALUATE_STATE_RUNNING, "running"},
                          {PK_EVALUATE_STATE_FINISHED, "finished"}};
            for (const auto &s : states) {
                dialog.setState(s.state);
                checkState(s.name);
            }
        });
        check<UpdateDialog>(language, "update dialog", [](UpdateDialog &dialog, const auto &checkState) {
            const struct {
                int stage;
                const char *name;
            } stages[] = {{PK_UPDATE_OFFER, "offer"}, {PK_UPDATE_UP_TO_DATE, "up to date"}};
            for (const auto &s : stages) {
                dialog.setStage(s.stage);
                checkState(s.name);
            }
        });
        checkMessageBox(language, pk_translate("Yes"), pk_translate("No"));
        checkMessageBox(language, pk_translate("Ok"), pk_translate("Cancel"));
    }
}

}  // namespace
