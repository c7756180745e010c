// The mnemonics a window's labels get at run time and the accessible names of
// picture-only controls, on the private Xvfb.
#include <gtest/gtest.h>

#include <gtkmm/button.h>
#include <gtkmm/eventbox.h>
#include <gtk/gtk.h>

#include <string>
#include <vector>

#include "gtk_env.h"
#include "toolkit/accessible.h"

namespace {

class AccessibleTest : public ::testing::Test {
protected:
    void SetUp() override
    {
        const std::string why = pi_test_gtk_start();
        if (!why.empty()) GTEST_SKIP() << why;
    }
};

// One window's labels get their mnemonics together: first letters first,
// then other words' first letters, then any letter or digit, never one key
// twice (case-insensitively, in any script), and the text's own underscores
// shown as themselves.
TEST_F(AccessibleTest, MnemonicsOfOneWindowNeverShareAKey)
{
    const struct {
        const char *purpose;
        std::vector<Glib::ustring> texts, marked;
    } cases[] = {
        {"a lone label, first letter", {"Start broadcast"}, {"_Start broadcast"}},
        {"empty stays empty, takes no key", {"", "Ok"}, {"", "_Ok"}},
        {"a clash moves to the next word", {"Disconnect", "Disconnect all"}, {"_Disconnect", "Disconnect _all"}},
        {"case does not make a second key", {"ok", "OK", "Ok"}, {"_ok", "O_K", "Ok"}},
        {"first letters go out before fallbacks",
         {"Disconnect all", "Disconnect", "Apply"},
         {"_Disconnect all", "D_isconnect", "_Apply"}},
        {"all letters taken: no mnemonic rather than a clash", {"ab", "ba", "AB"}, {"_ab", "_ba", "AB"}},
        {"a digit when no letter is free", {"A", "A2"}, {"_A", "A_2"}},
        {"Cyrillic, upper and lower case one key", {"ОК", "Отмена"}, {"_ОК", "О_тмена"}},
        {"Armenian, upper and lower case one key", {"Լավ", "Լռելյայն", "լ"}, {"_Լավ", "Լ_ռելյայն", "լ"}},
        {"Georgian", {"კარგი", "კი"}, {"_კარგი", "კ_ი"}},
        {"CJK, no words: the next character", {"確認", "確定"}, {"_確認", "確_定"}},
        {"a literal underscore is shown, never a marker",
         {"User_name", "_x_", "U_"},
         {"_User__name", "___x__", "U__"}},
        {"punctuation is no letter", {"(Beta)", "...", "Beta"}, {"(_Beta)", "...", "B_eta"}},
        {"a word starts after a blank or a dash, not an apostrophe",
         {"Do", "Don't", "Do-it"},
         {"_Do", "D_on't", "Do-_it"}},
    };
    for (const auto &c : cases) EXPECT_EQ(pi_mnemonic_texts(c.texts), c.marked) << c.purpose;

    // On buttons: the shown text is the given one, whatever the language,
    // and GTK binds distinct keys; a null button takes no key.
    Gtk::Button first, second, third;
    pi_set_button_texts({{&first, "Отключить"}, {nullptr, "Оk"}, {&second, "Отключить всех"}, {&third, "_x_"}});
    EXPECT_EQ(pi_button_text(first), "Отключить");
    EXPECT_EQ(pi_button_text(second), "Отключить всех");
    EXPECT_EQ(pi_button_text(third), "_x_");
    EXPECT_TRUE(second.get_use_underline());
    const auto key = [](Gtk::Button &button) {
        return gtk_label_get_mnemonic_keyval(GTK_LABEL(gtk_bin_get_child(GTK_BIN(button.gobj()))));
    };
    EXPECT_NE(key(first), key(second));
    EXPECT_NE(key(second), static_cast<guint>(GDK_KEY_VoidSymbol));
    EXPECT_EQ(key(third), static_cast<guint>(GDK_KEY_x));
    Gtk::Button plain("a_b");
    EXPECT_EQ(pi_button_text(plain), "a_b") << "a label without mnemonics is shown as it is";
}

// A picture-only button is named by its tooltip and renamed with every
// later tooltip, also one set directly (a language or theme change); an
// event box used as a button reads as one.
TEST_F(AccessibleTest, NameFollowsTheTooltipAndRoleIsKept)
{
    Gtk::Button button;
    EXPECT_TRUE(pi_accessible_name(button).empty());
    pi_set_tooltip_name(button, "Settings");
    EXPECT_EQ(pi_accessible_name(button), "Settings");
    EXPECT_EQ(button.get_tooltip_text(), "Settings");
    button.set_tooltip_text("Einstellungen");
    EXPECT_EQ(pi_accessible_name(button), "Einstellungen");
    pi_set_tooltip_name(button, "Paramètres");
    EXPECT_EQ(pi_accessible_name(button), "Paramètres");

    Gtk::EventBox box;
    pi_set_accessible_role(box, ATK_ROLE_PUSH_BUTTON);
    pi_set_accessible_name(box, "Avatar picture");
    EXPECT_EQ(pi_accessible_role(box), ATK_ROLE_PUSH_BUTTON);
    EXPECT_EQ(pi_accessible_name(box), "Avatar picture");
}

// An accessible that outlives its widget (a screen reader's bridge holds
// one for seconds after its window is destroyed) answers a state set that
// says DEFUNCT: GTK's button and expander answer none, and the bridge logs
// criticals for each such object whenever a screen reader lists them. A
// live one still answers GTK's own states.
TEST_F(AccessibleTest, AnAccessibleWhoseWidgetIsGoneSaysDefunct)
{
    pi_accessible_mend_gone_widgets();
    const struct {
        const char *kind;
        GtkWidget *(*make)();
    } cases[] = {
        {"button", [] { return gtk_button_new_with_label("Ok"); }},
        {"toggle button", [] { return gtk_toggle_button_new_with_label("On"); }},
        {"check button", [] { return gtk_check_button_new_with_label("Remember"); }},
        {"link button", [] { return gtk_link_button_new("https://example.org/"); }},
        {"expander", [] { return gtk_expander_new("Details"); }},
        {"label", [] { return gtk_label_new("Name"); }},
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(c.kind);
        GtkWidget *widget = GTK_WIDGET(g_object_ref_sink(c.make()));
        AtkObject *accessible = ATK_OBJECT(g_object_ref(gtk_widget_get_accessible(widget)));
        AtkStateSet *live = atk_object_ref_state_set(accessible);
        ASSERT_NE(live, nullptr);
        EXPECT_FALSE(atk_state_set_contains_state(live, ATK_STATE_DEFUNCT));
        g_object_unref(live);

        gtk_widget_destroy(widget);
        g_object_unref(widget);
        AtkStateSet *gone = atk_object_ref_state_set(accessible);
        EXPECT_NE(gone, nullptr);
        if (gone != nullptr) {
            EXPECT_TRUE(atk_state_set_contains_state(gone, ATK_STATE_DEFUNCT));
            g_object_unref(gone);
        }
        g_object_unref(accessible);
    }
}

}  // namespace
