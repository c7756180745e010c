// The mnemonic a dialog's label gets at run time and the accessible names of
// picture-only controls, on the private Xvfb.
#include <gtest/gtest.h>

#include <gtkmm/button.h>
#include <gtkmm/eventbox.h>

#include <string>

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

// The marker goes in front of the first character, the text's own
// underscores are doubled so that they show, and the button shows the text
// it was given, whatever the language.
TEST_F(AccessibleTest, MnemonicOnTheFirstLetterKeepsTheShownText)
{
    const struct {
        const char *text, *marked;
    } cases[] = {
        {"Ok", "_Ok"},
        {"Start broadcast", "_Start broadcast"},
        {"User_name", "_User__name"},
        {"_x_", "___x__"},
        {"Überprüfen", "_Überprüfen"},
        {"確認", "_確認"},
        {"", ""},
    };
    for (const auto &c : cases) {
        EXPECT_EQ(pi_mnemonic_text(c.text), c.marked) << c.text;
        Gtk::Button button;
        pi_set_button_text(button, c.text);
        EXPECT_TRUE(button.get_use_underline());
        EXPECT_EQ(pi_button_text(button), c.text);
    }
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

}  // namespace
