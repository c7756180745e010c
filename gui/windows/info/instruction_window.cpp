/*
 * Builds the user guide as a single text buffer: pictures first, then the guide pages, then the
 * trademark notices. buildText reads the pages for the current language, creates a new buffer with
 * tags sized from the level, and attaches it to the view before filling it. Text goes in at the
 * buffer's end, so the order of the insert calls is the order on screen. pk_page_lines cuts each
 * page, which lets its first line become the heading and the others body paragraphs.
 */
#include "windows/info/instruction_window.h"

#include <glibmm/i18n.h>

#include "services/user_texts.h"

namespace {

// The guide's topics in reading order; the trademark page comes last.
const char *const kTopics[] = {
    "/pkinstruction_description_",  "/pkinstruction_streamer_",       "/pkinstruction_viewer_",
    "/pkinstruction_requirements_", "/pkinstruction_os_",             "/pkinstruction_appsupport_",
    "/pkinstruction_appnotsupport_", "/pkinstruction_troubleshooting_", "/pkinstruction_router_",
};
const char kTrademarks[] = "/pkinstruction_copyrights_";

}  // namespace

std::vector<std::string> pk_page_lines(const std::string &text)
{
    std::vector<std::string> lines;
    size_t start = 0;
    // For "a\n\nb" the search stops at 1 and 2 and stores "a" and an empty piece; "b" is added
    // after the loop.
    for (size_t at = text.find('\n'); at != std::string::npos; at = text.find('\n', start)) {
        lines.push_back(text.substr(start, at - start));
        start = at + 1;
    }
    // After a final "\n", start equals the text's size, which substr accepts, returning an empty
    // piece.
    lines.push_back(text.substr(start));
    return lines;
}

InstructionWindow::InstructionWindow(GtkWindow *cobject, const Glib::RefPtr<Gtk::Builder> &builder)
    : PkThemedPageWindow<InstructionWindow>(cobject, builder, _("Instruction"), "instruction_text_view")
{
    openPage(1);
}

void InstructionWindow::buildText(int theme, AppSize level)
{
    if (textView == nullptr) return;
    const std::string language = documentLanguage();
    std::vector<std::string> pages;
    // The topic is a name stem: with the language "en", the third topic becomes
    // "/pkinstruction_viewer_en.txt".
    for (const char *topic : kTopics) pages.push_back(pk_page_read(topic + language + ".txt"));

    const float w = float(level.width);
    const float h = float(level.height);
    const PkPageMetrics metrics = pk_page_metrics(level);
    Glib::RefPtr<Gtk::TextBuffer> buffer = Gtk::TextBuffer::create();
    auto head = pk_page_tag(buffer, "head", Gtk::JUSTIFY_CENTER, true, 700, metrics.paneFontPx, metrics.margin);
    auto text = pk_page_tag(buffer, "text", Gtk::JUSTIFY_LEFT, false, 0, metrics.fontPoints, metrics.margin);
    // The size is two per cent of the level's height, cut to a whole number: a height of 768 gives
    // 15.
    auto tool = pk_page_tag(buffer, "tool", Gtk::JUSTIFY_CENTER, true, 0, int((h + h) / 100.0f), metrics.margin);
    tool->property_style() = Pango::STYLE_ITALIC;

    // The pictures are anchored in the view, which must show the buffer first.
    textView->set_buffer(buffer);
    buffer->insert_with_tag(buffer->end(), "\n", head);
    pk_page_insert_picture(*textView, buffer, theme == 0 ? PK_PNG_WORDMARK_DARK_INK : PK_PNG_WORDMARK_WHITE,
                           metrics.picture, head, "\n");
    pk_page_insert_picture(*textView, buffer, PK_PNG_DEVICES, int(w * 80.0f / 100.0f), head, "\n\n");

    for (const std::string &page : pages) {
        const std::vector<std::string> lines = pk_page_lines(page);
        // front() needs no check, because pk_page_lines returns at least one piece even for an
        // empty page.
        buffer->insert_with_tag(buffer->end(), lines.front() + "\n", head);
        for (size_t i = 1; i < lines.size(); i++) buffer->insert_with_tag(buffer->end(), "    " + lines[i] + "\n", text);
        buffer->insert_with_tag(buffer->end(), "\n", text);
    }
    buffer->insert_with_tag(buffer->end(), "\n", text);
    // Empty lines are dropped here, unlike in the guide pages, so the notices stand close
    // together.
    for (const std::string &line : pk_page_lines(pk_page_read(kTrademarks + language + ".txt")))
        if (!line.empty()) buffer->insert_with_tag(buffer->end(), line + "\n", tool);
    buffer->insert_with_tag(buffer->end(), "\n", tool);
}
