/*
 * Composes the about page as one text buffer: pictures and fixed lines first, then the library
 * credits, then the closed licence panes. The base class drives it: openPage builds the first
 * page, and a later change of size step or theme calls buildText again, which starts over in a new
 * buffer. Credits and licences come from text pages numbered from 0, each read through page_text,
 * where an empty result stands for a missing page and ends the list or drops an optional part.
 */
#include "windows/info/about_window.h"

#include <glibmm/i18n.h>
#include <gtkmm/scrolledwindow.h>

#include <cmath>

#include "services/user_texts.h"
#include "toolkit/css.h"

namespace {

// The copyright line's years: the first release and this build.
constexpr int kFirstYear = 2019;
// A fixed number, not taken from the clock: the line reads 2019-2026 until this is edited.
constexpr int kBuildYear = 2026;

// What the program says of itself before the library credits, one
// paragraph each; translated where they are shown.
const char *const kPreamble[] = {
    N_("veltrana mirrors the screen and the sound of one computer to other computers on the same local network. "
       "Computers running veltrana find each other by themselves; choose a computer in the main window to watch it, "
       "or let others watch yours."),
    N_("veltrana is built on the free software libraries listed below. Each is used under its own licence; the "
       "licence texts follow the list."),
};

// The index is not padded: "/pkabout_project_name_" and 3 give "/pkabout_project_name_3.txt".
std::string indexed(const char *prefix, int index)
{
    return std::string(prefix) + std::to_string(index) + ".txt";
}

// A page without the line break (and any blanks) its file ends in: the
// page is joined to other text on the same line.
std::string page_text(const std::string &name)
{
    std::string text = pk_page_read(name);
    // For "MIT\r\n" the last kept character is at 2, so the erase starts at 3. A page of blanks
    // only gives npos and is emptied, which callers then treat as missing. Leading blanks stay.
    const size_t end = text.find_last_not_of(" \t\r\n");
    text.erase(end == std::string::npos ? 0 : end + 1);
    return text;
}

// The search goes on behind the inserted text, so a replacement that contains `from` is not
// replaced again. `from` must not be empty, as an empty string is found at every position and the
// loop would not end.
void replace_all(std::string &text, const std::string &from, const std::string &to)
{
    for (size_t at = text.find(from); at != std::string::npos; at = text.find(from, at + to.size()))
        text.replace(at, from.size(), to);
}

}  // namespace

AboutWindow::AboutWindow(GtkWindow *cobject, const Glib::RefPtr<Gtk::Builder> &builder)
    : PkThemedPageWindow<AboutWindow>(cobject, builder, _("About"), "about_text_view")
{
    // Starts at the second size step, or at the minimum level when there are fewer. It comes last
    // because it already calls buildText.
    openPage(1);
}

Gtk::Expander *AboutWindow::makeExpander(const std::string &title, const std::string &text, int minWidth,
                                         int minHeight, unsigned fontPx)
{
    Gtk::Expander *expander = Gtk::manage(new Gtk::Expander(title, false));
    // Pane fonts are given in pixels at 96 dpi; a screen set to another
    // resolution scales them as it scales every other text.
    double scale = 1.0;
    Glib::RefPtr<Gdk::Screen> screen = Gdk::Screen::get_default();
    if (screen) {
        const double dpi = screen->get_resolution();
        // The resolution is negative when none is set; the scale then stays 1. At 120 dpi it is
        // 1.25, so a 21 px font becomes 26.25 and is truncated to 26.
        if (dpi > 0) scale = dpi / 96.0;
    }
    PiCSSExpander css;
    css.fontSize(unsigned(std::trunc(fontPx * scale)));
    PiCSSItem::applyCss(*expander, css.toCss(), "");

    Gtk::ScrolledWindow *scrolled = Gtk::manage(new Gtk::ScrolledWindow());
    scrolled->set_min_content_width(std::max(minWidth, 0));
    // The caller's sizes are differences and may fall below zero on a small level, hence the
    // clamp.
    scrolled->set_min_content_height(std::max(minHeight, 0));
    scrolled->set_shadow_type(Gtk::SHADOW_IN);
    scrolled->set_policy(Gtk::POLICY_AUTOMATIC, Gtk::POLICY_AUTOMATIC);

    Gtk::TextView *view = Gtk::manage(new Gtk::TextView());
    view->get_buffer()->set_text("\n" + text + "\n");
    view->set_cursor_visible(false);
    view->set_editable(false);
    view->set_wrap_mode(Gtk::WRAP_WORD);

    scrolled->add(*view);
    expander->add(*scrolled);
    expander->show_all();
    // A closed pane still lets Tab into its text, which is given no room
    // and so shows no focus anywhere: the text is shown only while the
    // pane is open, whatever shows the page again.
    scrolled->set_no_show_all(true);
    scrolled->set_visible(false);
    // The raw pointers hold as long as the signal can fire: the expander emits it and owns the
    // scrolled window as its child.
    expander->property_expanded().signal_changed().connect(
        [expander, scrolled] { scrolled->set_visible(expander->get_expanded()); });
    return expander;
}

void AboutWindow::buildText(int theme, AppSize level)
{
    // openPage only logs a view that was not found and still builds the page, so this check is
    // needed.
    if (textView == nullptr) return;
    const PkPageMetrics metrics = pk_page_metrics(level);
    // Tag names must be unique within a buffer's table, so each build needs a fresh buffer. Panes
    // the user had opened come back closed.
    Glib::RefPtr<Gtk::TextBuffer> buffer = Gtk::TextBuffer::create();
    auto head = pk_page_tag(buffer, "head", Gtk::JUSTIFY_CENTER, true, 700, metrics.fontPoints, metrics.margin);
    auto text = pk_page_tag(buffer, "text", Gtk::JUSTIFY_CENTER, true, 0, metrics.fontPoints, metrics.margin);
    auto tool = pk_page_tag(buffer, "tool", Gtk::JUSTIFY_LEFT, false, 0, metrics.fontPoints, metrics.margin);
    auto bold = pk_page_tag(buffer, "bold", Gtk::JUSTIFY_LEFT, false, 700, metrics.fontPoints, metrics.margin);
    auto margin = pk_page_tag(buffer, "margin", Gtk::JUSTIFY_LEFT, false, 0, 0, metrics.margin);
    // Must precede the pictures and panes, whose anchors have to belong to the buffer the view
    // shows.
    textView->set_buffer(buffer);

    buffer->insert_with_tag(buffer->end(), "\n", head);
    pk_page_insert_picture(*textView, buffer, PK_PNG_LOGO, metrics.picture, head, "\n\n");
    pk_page_insert_picture(*textView, buffer, theme == 0 ? PK_PNG_WORDMARK_DARK_INK : PK_PNG_WORDMARK_WHITE,
                           metrics.picture, head, "\n\n");

    VeltranaAppInfo info;
    buffer->insert_with_tag(buffer->end(), info.siteUrl(0, true), head);
    buffer->insert_with_tag(buffer->end(), "\n\n", head);
    buffer->insert_with_tag(buffer->end(), info.productName(false, false), head);
    buffer->insert_with_tag(buffer->end(), "\n", head);
    buffer->insert_with_tag(buffer->end(), pk_translate("Version") + ": " + info.versionString(false), head);
    buffer->insert_with_tag(buffer->end(), "\n\n", head);
    buffer->insert_with_tag(buffer->end(),
                            "\xC2\xA9 " + std::to_string(kFirstYear) + "-" + std::to_string(kBuildYear) +
                                " " + pk_translate("The Veltrana developers") + ". " +
                                pk_translate("All rights reserved") + ".",
                            text);
    buffer->insert_with_tag(buffer->end(), "\n\n", text);

    for (const char *paragraph : kPreamble) {
        buffer->insert_with_tag(buffer->end(), pk_translate(paragraph), text);
        buffer->insert_with_tag(buffer->end(), "\n\n", text);
    }

    buffer->insert_with_tag(buffer->end(), pk_translate("This product uses the following libraries") + ":", text);
    buffer->insert_with_tag(buffer->end(), "\n\n", text);
    // One credit: "    name (url)", the copyright and the licence, each on
    // a line of its own.
    for (int i = 0; i < PK_ABOUT_MAX_ENTRIES; i++) {
        const std::string name = page_text(indexed("/pkabout_project_name_", i));
        if (!name.empty()) {
            buffer->insert_with_tag(buffer->end(), "    " + name, bold);
            const std::string url = page_text(indexed("/pkabout_project_url_", i));
            if (!url.empty()) buffer->insert_with_tag(buffer->end(), " (" + url + ")", tool);
            buffer->insert_with_tag(buffer->end(), "\n", tool);
        }
        std::string copyright = page_text(indexed("/pkabout_project_copyright_", i));
        if (copyright.empty()) break;
        // The view shows plain text, so an HTML entity would appear literally.
        replace_all(copyright, "&copy;", "\xC2\xA9");
        buffer->insert_with_tag(buffer->end(), copyright, tool);
        buffer->insert_with_tag(buffer->end(), "\n", tool);
        buffer->insert_with_tag(buffer->end(), page_text(indexed("/pkabout_project_license_", i)), tool);
        buffer->insert_with_tag(buffer->end(), "\n\n", tool);
    }
    buffer->insert_with_tag(buffer->end(), "\n", text);

    // The level's width less both margins and a further fifth of one: 1000 wide with a margin of
    // 50 gives 1000 - 100 - 10 = 890. The cast comes first so that the subtraction is signed.
    const int paneWidth = int(level.width) - 2 * metrics.margin - metrics.margin / 5;
    const int paneHeight = int(level.height / 2);
    auto addPane = [&](const std::string &title, const std::string &body) {
        Glib::RefPtr<Gtk::TextChildAnchor> anchor = buffer->create_child_anchor(buffer->end());
        textView->add_child_at_anchor(*makeExpander(title, body, paneWidth, paneHeight, unsigned(metrics.paneFontPx)),
                                      anchor);
        buffer->insert_with_tag(buffer->end(), "\n ", tool);
        buffer->insert_with_tag(buffer->end(), "\n", tool);
    };
    const std::string agreement = page_text("/pkabout_eula.txt");
    if (!agreement.empty()) addPane(pk_translate("End User License Agreement"), agreement);
    for (int i = 0; i < PK_ABOUT_MAX_ENTRIES; i++) {
        const std::string title = page_text(indexed("/pkabout_license_title_", i));
        const std::string subject = page_text(indexed("/pkabout_license_subject_", i));
        // A pane needs both its title and its text; the first index lacking either ends the panes.
        if (title.empty() || subject.empty()) break;
        addPane(title, subject);
    }
    buffer->insert_with_tag(buffer->end(), "\n", text);
    // Child anchors are inserted without a tag, so the margins are laid over the whole buffer once
    // it is complete. This tag sets no weight, size or justification and leaves those of the
    // others alone.
    buffer->apply_tag(margin, buffer->begin(), buffer->end());
}
