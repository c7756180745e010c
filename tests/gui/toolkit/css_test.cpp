/*
 * Checks the CSS text built by chained setters, then what such text does to live GTK labels. The
 * CssText tests compare strings and need no display; one of them switches the process's numeric
 * locale for a moment and puts it back. The CssAttach tests apply rules to widgets and read the
 * outcome back from GTK's style context, as a computed colour or a class list, so they also cover
 * GTK's own parsing and cascade. Their fixture starts GTK first and skips the test when that gives
 * a reason why it cannot run.
 */
#include <gtest/gtest.h>

#include <sys/wait.h>

#include <clocale>
#include <cstdlib>
#include <fstream>
#include <functional>
#include <iterator>
#include <string>

#include <gtk/gtk.h>
#include <gtkmm/label.h>

#include "gtk_env.h"
#include "toolkit/css.h"

namespace {

TEST(CssText, PropertyNamesAndHexColours)
{
    // The raw type and numbers outside the known range, here -1 and 20, all give an empty name, so
    // a lookup with a bad type has a defined answer.
    const struct {
        int type;
        const char *name;
    } names[] = {
        {PI_CSS_COLOR, "color"},
        {PI_CSS_BACKGROUND_IMAGE, "background-image"},
        {PI_CSS_FONT_STYLE, "font-style"},
        {PI_CSS_TEXT_SHADOW, "text-shadow"},
        {PI_CSS_RAW, ""},
        {PI_CSS_ANIMATION_ITERATION_COUNT, "animation-iteration-count"},
        {-1, ""},
        {20, ""},
    };
    for (const auto &c : names) EXPECT_EQ(PiCSSProperty::name(c.type), c.name) << c.type;

    // Hex is lower case and padded to at least six digits, so 0x0000FF keeps its leading zeros.
    // Nothing is masked off: 0x1000000 comes out with seven digits.
    const struct {
        unsigned rgb;
        const char *hex;
    } colours[] = {
        {0, "000000"}, {0xABCDEF, "abcdef"}, {0xC00107, "c00107"}, {0x0000FF, "0000ff"}, {0x1000000, "1000000"},
    };
    for (const auto &c : colours) EXPECT_EQ(PiCSSObject::toHex(c.rgb), c.hex) << c.rgb;
}

TEST(CssText, CompoundValues)
{
    PiCSSObject plain;
    EXPECT_EQ(plain.name, "unnamed");
    EXPECT_EQ(plain.value, "none");

    PiCSSObjectShadow shadow;
    shadow.setColor(0x102030);
    EXPECT_EQ(shadow.value, "1px 1px #102030");

    PiCSSObjectRadialGradient gradient;
    gradient.setColors(0xFFFFFF, 0x000001);
    EXPECT_EQ(gradient.value, "radial-gradient(circle at center, #ffffff, #000001 100%)");

    // The name given here has to turn up again in the @keyframes text, since a rule's
    // animation-name refers to the keyframes by it.
    PiCSSObjectAnimationRotate spin("spin");
    EXPECT_EQ(spin.name, "spin");
    EXPECT_EQ(spin.value, "none");  // until the keyframes are made
    spin.makeKeyframes();
    EXPECT_EQ(spin.value, "@keyframes spin { to { -gtk-icon-transform: rotate(1turn); } }");
}

TEST(CssText, RulesInSetterOrder)
{
    // The cases below capture spin and shadow by reference and run only in the loop at the end, so
    // both must be complete before it and live as long as the table.
    PiCSSObjectAnimationRotate spin("spin");
    spin.makeKeyframes();
    PiCSSObjectShadow shadow;
    shadow.setColor(0xC00107);

    // Each rule is built when its case runs, and the whole text is compared, so spacing and
    // declaration order count too. Colour components are scaled by 255 and cut: 0.5 gives 127.5
    // and so 127, 0.999 gives 254.7 and so 254. NaN ends at the lower bound, 0, and alpha is
    // printed with two decimals.
    const struct {
        const char *purpose;
        std::function<std::string()> rule;
        const char *css;
    } cases[] = {
        {"one colour", [] { return PiCSSBox().backgroundColor(0xDEDEDE).toCss(); },
         "box { background-color: #dedede; }"},
        {"pseudo-class and pixel size",
         [] { return PiCSSButton("hover").color(0xFFFFFF).fontSize(13).toCss(); },
         "button:hover { color: #ffffff; font-size: 13px; }"},
        {"no property", [] { return PiCSSLabel().toCss(); }, "label { }"},
        {"keyframes go in front",
         [&] { return PiCSSImage().animation(spin).toCss(); },
         "@keyframes spin { to { -gtk-icon-transform: rotate(1turn); } } image { animation-name: spin; "
         "animation-duration: 1s; animation-timing-function: linear; animation-iteration-count: infinite; }"},
        {"rgba", [] { return PiCSSGrid().backgroundColorRgba(1.0f, 0.5f, 0.0f, 0.25f).toCss(); },
         "grid { background-color: rgba(255, 127, 0, 0.25); }"},
        {"opaque rgba, 0.999 cut toward zero",
         [] { return PiCSSGrid().backgroundColorRgba(0.999f, 0.0f, 1.0f, 1.0f).toCss(); },
         "grid { background-color: rgba(254, 0, 255, 1.00); }"},
        {"components outside 0..1 and NaN take a bound",
         [] { return PiCSSGrid().backgroundColorRgba(2.0f, -1.0f, NAN, 7.0f).toCss(); },
         "grid { background-color: rgba(255, 0, 0, 1.00); }"},
        {"zero sizes",
         [] { return PiCSSViewport().minWidth(0).minHeight(0).border(0).borderRadius(0).borderWidth(0).toCss(); },
         "viewport { min-width: 0px; min-height: 0px; border: 0px; border-radius: 0px; border-width: 0px; }"},
        {"plain objects are none",
         [] { return PiCSSSeparator().backgroundImage(PiCSSObject()).borderImage(PiCSSObject()).toCss(); },
         "separator { background-image: none; border-image: none; }"},
        {"same code twice, both kept in order",
         [] { return PiCSSExpander().color(0x000001).color(0x000002).toCss(); },
         "expander { color: #000001; color: #000002; }"},
        {"weights, background, shadow",
         [&] { return PiCSSWindow().fontWeight(500).fontBold().background(0x123456).boxShadow(shadow).toCss(); },
         "window { font-weight: 500; font-weight: bold; background: #123456; box-shadow: 1px 1px #c00107; }"},
        {"compound pseudo-class", [] { return PiCSSButton("hover:active").border(2).toCss(); },
         "button:hover:active { border: 2px; }"},
    };
    for (const auto &c : cases) EXPECT_EQ(c.rule(), c.css) << c.purpose;
}

// A locale with a decimal comma must not break the alpha out of rgba().
// The locale is compiled into a folder of the test's own and found through
// LOCPATH, so it needs neither root nor a locale the machine was set up with.
TEST(CssText, RgbaAlphaInCommaLocale)
{
    // mkdtemp writes the final name over the X's, so this has to be a writable array and not a
    // pointer to a literal.
    char dir[] = "/tmp/pi-css-locale-XXXXXX";
    ASSERT_NE(mkdtemp(dir), nullptr);
    const std::string log = std::string(dir) + "/localedef.log";
    // -c: a warning in the locale's sources still writes a usable locale;
    // whether it is usable is setlocale's answer, not localedef's status.
    const std::string command = std::string("localedef -i de_DE -f UTF-8 -c ") + dir + "/de_DE.UTF-8";
    const int status = system((command + " >" + log + " 2>&1").c_str());
    // setlocale looks in LOCPATH at the time of the call, so the variable must be set before it
    // and can go once the locale is loaded.
    setenv("LOCPATH", dir, 1);
    const bool switched = setlocale(LC_NUMERIC, "de_DE.UTF-8") != nullptr;
    std::string point, css;
    if (switched) {
        point = localeconv()->decimal_point;
        css = PiCSSBox().backgroundColorRgba(0.0f, 0.0f, 0.0f, 0.5f).toCss();
        // Undone before any assertion on the result: a failed ASSERT leaves the function at once,
        // and the comma would stay in force for later tests in this process.
        setlocale(LC_NUMERIC, "C");
    }
    unsetenv("LOCPATH");
    // The log lies inside the folder, so it is read into memory before the folder is removed.
    std::ifstream in(log);
    const std::string said{std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>()};
    system((std::string("rm -rf ") + dir).c_str());
    ASSERT_TRUE(switched) << "no de_DE locale from `" << command << "` (exit status " << WEXITSTATUS(status)
                          << "; the sources come with the locales package, scripts/install-deps.sh): " << said;
    // Without this check a locale that uses a point would let the next expectation pass and prove
    // nothing.
    ASSERT_EQ(point, ",") << "the locale under test has no decimal comma";
    EXPECT_EQ(css, "box { background-color: rgba(0, 0, 0, 0.50); }");
}

class CssAttach : public ::testing::Test {
protected:
    void SetUp() override
    {
        // A skip in SetUp keeps the test body from running, so the bodies can create widgets
        // without checking for GTK themselves.
        const std::string why = pi_test_gtk_start();
        if (!why.empty()) GTEST_SKIP() << why;
    }

    // Packs the computed colour as 0xRRGGBB. GTK gives components from 0 to 1; adding 0.5 before
    // the cut rounds to the nearest step, so red 1, green 0, blue 0 becomes 255 << 16, which is
    // 0xFF0000.
    static unsigned colourOf(Gtk::Widget &widget)
    {
        GdkRGBA c{};
        gtk_style_context_get_color(gtk_widget_get_style_context(widget.gobj()), GTK_STATE_FLAG_NORMAL, &c);
        return unsigned(c.red * 255 + 0.5) << 16 | unsigned(c.green * 255 + 0.5) << 8 | unsigned(c.blue * 255 + 0.5);
    }
};

TEST_F(CssAttach, RuleReachesTheWidgetAndTheLastOneWins)
{
    Gtk::Label label("x");
    ASSERT_TRUE(PiCSSLabel().color(0xFF0000).apply(label));
    EXPECT_EQ(colourOf(label), 0xFF0000u);

    // A theme switched back and forth: the rule applied last shows, also
    // when its text was applied before.
    const std::string red = PiCSSLabel().color(0xFF0000).toCss(), blue = PiCSSLabel().color(0x0000FF).toCss();
    // From the second round on both texts are repeats, so an apply that skipped text it had seen
    // before would leave the previous colour showing.
    for (int round = 0; round < 3; round++) {
        ASSERT_TRUE(PiCSSItem::applyCss(label, blue, ""));
        EXPECT_EQ(colourOf(label), 0x0000FFu);
        ASSERT_TRUE(PiCSSItem::applyCss(label, red, ""));
        EXPECT_EQ(colourOf(label), 0xFF0000u);
    }

    // The rule of another widget does not leak into this one.
    Gtk::Label other("y");
    // Both widgets match the selector "label", so only attaching the rule to the single widget
    // keeps the first one red.
    ASSERT_TRUE(PiCSSLabel().color(0x00FF00).apply(other));
    EXPECT_EQ(colourOf(label), 0xFF0000u);
    EXPECT_EQ(colourOf(other), 0x00FF00u);
}

TEST_F(CssAttach, StyleClassOnlyWhenGiven)
{
    Gtk::Label label("x");
    GtkStyleContext *context = gtk_widget_get_style_context(GTK_WIDGET(label.gobj()));
    // GTK hands over the list but keeps the strings in it, so g_list_free alone is the right
    // release.
    GList *before = gtk_style_context_list_classes(context);
    const guint classesBefore = g_list_length(before);
    g_list_free(before);

    ASSERT_TRUE(PiCSSItem::applyCss(label, PiCSSLabel().fontSize(10).toCss(), ""));
    GList *after = gtk_style_context_list_classes(context);
    EXPECT_EQ(g_list_length(after), classesBefore);
    g_list_free(after);

    // The count must rise by exactly one, which shows that the named class was added and no other
    // came with it.
    ASSERT_TRUE(PiCSSItem::applyCss(label, PiCSSLabel().fontSize(11).toCss(), "user-tile"));
    EXPECT_TRUE(gtk_style_context_has_class(context, "user-tile"));
    after = gtk_style_context_list_classes(context);
    EXPECT_EQ(g_list_length(after), classesBefore + 1);
    g_list_free(after);
}

TEST_F(CssAttach, RefusedTextLeavesTheWidgetAsItWas)
{
    Gtk::Label label("x");
    ASSERT_TRUE(PiCSSLabel().color(0x00FF00).apply(label));
    // The text opens with a valid red rule before the garbage, so a partial load would turn the
    // label red. It must stay green, and the class must not be added either.
    EXPECT_FALSE(PiCSSItem::applyCss(label, "label { color: #ff0000; } }}} @@@", "broken"));
    EXPECT_EQ(colourOf(label), 0x00FF00u);
    EXPECT_FALSE(gtk_style_context_has_class(gtk_widget_get_style_context(GTK_WIDGET(label.gobj())), "broken"));
}

}  // namespace
