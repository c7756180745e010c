/*
 * Fills the page with an icon and the text of one bundled page, rebuilt in a new buffer for each
 * size step, and lets the Ok button dismiss the window through the application.
 */
#include "windows/info/eula_window.h"
#include "toolkit/accessible.h"

#include <glibmm/i18n.h>

EULAWindow::EULAWindow(GtkWindow *cobject, const Glib::RefPtr<Gtk::Builder> &builder)
    : PkPageWindow<EULAWindow>(cobject, builder, _("End-user license agreement"), "eula_text_view")
{
    builder->get_widget("ok_button", okButton);
    // Builds the first page at the first size step; a missing button is logged there, and the
    // window still opens without it.
    openPage(0, okButton != nullptr);
    // The definition's label, translated by the builder, with its mnemonic.
    if (okButton != nullptr) pi_set_button_texts({{okButton, okButton->get_label()}});
    if (okButton != nullptr) okButton->signal_clicked().connect(sigc::mem_fun(*this, &EULAWindow::onOkClicked));
}

void EULAWindow::onOkClicked()
{
    Glib::RefPtr<Gtk::Application> application = get_application();
    // A window that belongs to no application cannot be dismissed through one, so the click does
    // nothing.
    if (!application) return;
    PiApplication::dismissWindow<EULAWindow>(application, kZeroId);
}

void EULAWindow::buildText(AppSize level)
{
    if (textView == nullptr) return;
    const PkPageMetrics metrics = pk_page_metrics(level);
    Glib::RefPtr<Gtk::TextBuffer> buffer = Gtk::TextBuffer::create();
    auto head = pk_page_tag(buffer, "head", Gtk::JUSTIFY_CENTER, true, 0, metrics.fontPoints, metrics.margin);
    auto text = pk_page_tag(buffer, "text", Gtk::JUSTIFY_LEFT, false, 0, metrics.fontPoints, metrics.margin);
    // The picture is anchored in the view, which must show the buffer first.
    textView->set_buffer(buffer);
    buffer->insert_with_tag(buffer->end(), "\n", text);
    pk_page_insert_picture(*textView, buffer, PK_PNG_EULA_ICON, metrics.picture, head, "\n\n");
    // A missing page reads as empty, which leaves only the icon.
    buffer->insert_with_tag(buffer->end(), pk_page_read("/eula.txt"), text);
    buffer->insert_with_tag(buffer->end(), "\n\n", text);
}
