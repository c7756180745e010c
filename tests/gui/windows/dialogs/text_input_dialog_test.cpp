// The text input dialog as its caller uses it: created by the factory, its
// fields set, run modally; the test acts from the main loop while the run
// is on and looks at what the dialog shows.
#include <glibmm/main.h>
#include <gtest/gtest.h>

#include <functional>
#include <map>
#include <string>
#include <vector>

#include "toolkit/accessible.h"
#include "gui/toolkit/gtk_env.h"
#include "gui/toolkit/window_fixtures.h"
#include "windows/dialogs/text_input_dialog.h"

#include <gtk/gtk.h>

namespace {

std::vector<uint8_t> make_png(int width, int height) { return pi_test_png(width, height, 0x336699FF); }

// The colour GTK draws the widget's background with, as 0xRRGGBB.
unsigned background_of(Gtk::Widget &widget)
{
    // The red, green and blue parts are rounded and packed, alpha is dropped: a fully transparent
    // black background reads as 0x000000, the same as an opaque one.
    GdkRGBA *rgba = nullptr;
    GtkStyleContext *context = gtk_widget_get_style_context(widget.gobj());
    // Asking for the context's own current state gives the colour as the widget looks now. GTK
    // hands back an allocated copy, which has to be freed below.
    gtk_style_context_get(context, gtk_style_context_get_state(context), "background-color", &rgba, nullptr);
    // The fallback has bits set above the 24 a packed colour can use, so it equals no real colour
    // and a failed lookup cannot pass a comparison.
    if (rgba == nullptr) return 0xFFFFFFFFu;
    // Each part is a fraction from 0 to 1. Adding 0.5 before the cast rounds to nearest: 0x40 is
    // 64/255, and if the product came out as 63.99 a plain cast would give 63.
    const unsigned rgb = (unsigned(rgba->red * 255 + 0.5) << 16) | (unsigned(rgba->green * 255 + 0.5) << 8) |
                         unsigned(rgba->blue * 255 + 0.5);
    gdk_rgba_free(rgba);
    return rgb;
}

// A fresh dialog for each test, with pictures drawn in memory. Tests set the dialog's fields first
// and then call runWith, reading the widgets from inside the run.
class TextInput : public PiWindowTest {
protected:
    void SetUp() override
    {
        PiWindowTest::SetUp();
        // A skip in the base fixture does not leave this function by itself; without the return a
        // dialog would be created anyway.
        if (IsSkipped()) return;
        // 129 is the square logo, 130 a wide picture.
        PiWindowIcon::setPngLoader([](uint32_t id) -> std::vector<uint8_t> {
            // The two sizes have different proportions, so scaling can be checked for both; other
            // ids give empty data.
            if (id == 129) return make_png(532, 532);
            if (id == 130) return make_png(200, 100);
            return {};
        });
        dialog = PiApplication::createWindow<TextInputDialog>(gtkApp, nullptr);
        ASSERT_TRUE(dialog);
    }
    void TearDown() override
    {
        // The loader is set on the class, not on this dialog, so it would otherwise stay in force
        // for later tests.
        PiWindowIcon::setPngLoader(nullptr);
        dialog.reset();
        releaseWindows();
    }

    // Runs the dialog; `whileShown` runs once from the main loop after the
    // dialog is up and must end the run (or leave it to a button it clicks).
    int runWith(std::function<void(TextInputDialog &)> whileShown)
    {
        // A raw pointer, because a shared one held by a slot on the dialog's own signal would keep
        // the dialog alive in a cycle.
        TextInputDialog *raw = dialog.get();
        sigc::connection once = dialog->signal_show().connect([raw, whileShown] {
            // The show signal fires while the dialog is still being shown. The idle callback puts
            // the work off until the main loop turns, when a response can end the run.
            Glib::signal_idle().connect_once([raw, whileShown] { whileShown(*raw); });
        });
        const int response = PiApplication::runDialog<TextInputDialog>(gtkApp, dialog);
        // The callback usually refers to the test's local variables, so it must not fire again if
        // the dialog is shown later.
        once.disconnect();
        return response;
    }

    std::shared_ptr<TextInputDialog> dialog;
};

TEST_F(TextInput, DefaultsShowNoButtonsNoPictureAndEndOnlyByClosing)
{
    // These start as the opposite of what is expected, so a callback that never ran would fail the
    // checks.
    bool imageVisible = true, okVisible = true, cancelVisible = true, auxVisible = true;
    Glib::ustring entryText = "x";
    const int response = runWith([&](TextInputDialog &d) {
        imageVisible = d.topImage->get_visible();
        okVisible = d.okButton->get_visible();
        cancelVisible = d.cancelButton->get_visible();
        auxVisible = d.auxButton->get_visible();
        entryText = d.textinputEntry->get_text();
        d.okButton->clicked();  // no handler: nothing happens
        EXPECT_TRUE(d.get_visible());
        d.close();
    });
    EXPECT_EQ(response, GTK_RESPONSE_DELETE_EVENT);
    EXPECT_FALSE(imageVisible);
    EXPECT_FALSE(okVisible);
    EXPECT_FALSE(cancelVisible);
    EXPECT_FALSE(auxVisible);
    EXPECT_EQ(entryText, "");
    EXPECT_FALSE(dialog->get_visible());
}

TEST_F(TextInput, FieldsReachTheWidgets)
{
    dialog->title = "Please enter your veltname";
    dialog->text = "someone";
    dialog->details = "Allowed symbols";
    dialog->okLabel = "Ok";
    dialog->placeholder = "Veltname";
    // The square 532x532 picture is expected at 80x80 with no height set here, which pins the
    // default height.
    dialog->imageId = 129;
    dialog->detailsWidthChars = 48;
    dialog->entrySensitive = false;
    dialog->auxVisible = true;
    dialog->focusOk = false;
    std::map<std::string, std::string> seen;
    int imageWidth = 0, imageHeight = 0, maxChars = 0;
    bool entrySensitive = true, cancelVisible = true, okFocused = true, cancelFocused = true, auxShown = false;
    const int response = runWith([&](TextInputDialog &d) {
        seen["title"] = d.get_title();
        seen["text"] = d.textinputEntry->get_text();
        seen["placeholder"] = d.textinputEntry->get_placeholder_text();
        seen["details"] = d.detailsLabel->get_text();
        seen["ok"] = pi_button_text(*d.okButton);
        Glib::RefPtr<Gdk::Pixbuf> picture = d.topImage->get_pixbuf();
        // With no picture the sizes stay 0 and the checks below fail, rather than a null pointer
        // being followed.
        if (picture) imageWidth = picture->get_width(), imageHeight = picture->get_height();
        maxChars = d.detailsLabel->get_max_width_chars();
        entrySensitive = d.textinputEntry->get_sensitive();
        cancelVisible = d.cancelButton->get_visible();
        okFocused = d.okButton->has_focus();
        cancelFocused = d.cancelButton->has_focus();
        auxShown = d.auxButton->get_visible();
        d.response(GTK_RESPONSE_CANCEL);
    });
    EXPECT_EQ(response, GTK_RESPONSE_CANCEL);
    EXPECT_EQ(seen["title"], "Please enter your veltname");
    EXPECT_EQ(seen["text"], "someone");
    EXPECT_EQ(seen["placeholder"], "Veltname");
    EXPECT_EQ(seen["details"], "Allowed symbols");
    EXPECT_EQ(seen["ok"], "Ok");
    EXPECT_EQ(imageWidth, 80);
    EXPECT_EQ(imageHeight, 80);
    EXPECT_EQ(maxChars, 48);
    EXPECT_FALSE(entrySensitive);
    EXPECT_FALSE(cancelVisible);
    // Only OK is shown and the focus was meant for Cancel: no button has it.
    EXPECT_FALSE(okFocused);
    EXPECT_FALSE(cancelFocused);
    EXPECT_TRUE(auxShown);
}

TEST_F(TextInput, PictureKeepsItsAspectAtTheGivenHeight)
{
    dialog->imageId = 130;
    // 200x100 brought to a height of 40 is a scale of 0.4, so the width becomes 80.
    dialog->imageHeight = 40;
    int width = 0, height = 0;
    runWith([&](TextInputDialog &d) {
        Glib::RefPtr<Gdk::Pixbuf> picture = d.topImage->get_pixbuf();
        if (picture) width = picture->get_width(), height = picture->get_height();
        d.close();
    });
    EXPECT_EQ(width, 80);
    EXPECT_EQ(height, 40);
}

// The caller's OK handler decides: leaving the dialog open refuses, closing
// it accepts; the entry keeps what was typed in between.
TEST_F(TextInput, OkHandlerRefusesThenAccepts)
{
    dialog->okLabel = "Ok";
    dialog->cancelLabel = "Cancel";
    std::vector<std::string> offered;
    // The handler is stored in the dialog's own button; a shared pointer there would keep the
    // dialog from ever being destroyed.
    std::weak_ptr<TextInputDialog> weak = dialog;
    dialog->okButton->signal_clicked().connect([weak, &offered] {
        std::shared_ptr<TextInputDialog> d = weak.lock();
        if (!d) return;
        offered.push_back(d->textinputEntry->get_text());
        if (d->textinputEntry->get_text() == "accepted") d->close();
    });
    bool stillOpen = false;
    Glib::ustring keptText;
    const int response = runWith([&](TextInputDialog &d) {
        d.textinputEntry->set_text("refused");
        d.okButton->clicked();
        // clicked() runs the handlers before it returns, so the refusal can be checked at once.
        stillOpen = d.get_visible();
        keptText = d.textinputEntry->get_text();
        d.textinputEntry->set_text("accepted");
        d.okButton->clicked();
    });
    EXPECT_TRUE(stillOpen);
    EXPECT_EQ(keptText, "refused");
    EXPECT_EQ(offered, (std::vector<std::string>{"refused", "accepted"}));
    // The handler accepts by calling close(), so the run ends with the delete response and not an
    // OK one; a caller learns of acceptance from its handler.
    EXPECT_EQ(response, GTK_RESPONSE_DELETE_EVENT);
}

TEST_F(TextInput, SeparatorFollowsTheThemeAndDetailsMayBeItalicMarkup)
{
    PiTheme::instance()->setMode(PI_THEME_LIGHT);
    dialog->details = "See <a href=\"https://example.org\">the site</a>";
    dialog->detailsMarkup = true;
    dialog->detailsItalic = true;
    unsigned light = 0, dark = 0, other = 0;
    bool markup = false;
    Glib::ustring shownText;
    PangoStyle style = PANGO_STYLE_NORMAL;
    runWith([&](TextInputDialog &d) {
        light = background_of(*d.textSeparator);
        // Called on the dialog directly, so the shared theme object stays in light mode.
        d.onThemeChanged(PI_THEME_DARK);
        dark = background_of(*d.textSeparator);
        d.restyle(7);
        other = background_of(*d.textSeparator);
        markup = d.detailsLabel->get_use_markup();
        shownText = d.detailsLabel->get_text();
        PangoFontDescription *font = nullptr;
        GtkStyleContext *context = gtk_widget_get_style_context(GTK_WIDGET(d.detailsLabel->gobj()));
        gtk_style_context_get(context, gtk_style_context_get_state(context), "font", &font, nullptr);
        // The comma keeps both the read and the free under the null check.
        if (font != nullptr) style = pango_font_description_get_style(font), pango_font_description_free(font);
        d.close();
    });
    // The theme object is shared by the whole process, so the mode is put back to automatic before
    // the checks.
    PiTheme::instance()->setMode(PI_THEME_AUTO);
    EXPECT_EQ(light, 0xDEDEDEu);
    EXPECT_EQ(dark, 0x404040u);
    EXPECT_EQ(other, 0x000000u);
    EXPECT_TRUE(markup);
    // The label's text is what remains after the markup is parsed: the link's words without its
    // tag.
    EXPECT_EQ(shownText, "See the site");
    EXPECT_EQ(style, PANGO_STYLE_ITALIC);
}

}  // namespace
