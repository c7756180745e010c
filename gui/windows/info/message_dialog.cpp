/*
 * Shows a modal question or notice and records which way the user answered. The constructor only
 * looks up the widgets; run() copies the public fields into them, so a caller sets the fields
 * first. After the nested loop ends, run() hides and closes the box and turns the response into
 * `declined`.
 */
#include "windows/info/message_dialog.h"

#include <vector>

#include "toolkit/accessible.h"
#include "toolkit/pixbuf.h"
#include "toolkit/window.h"

bool pk_info_set_icon(Gtk::Image &image, uint32_t pngId)
{
    // The shell hands its resource loader to the toolkit at start-up; the
    // pictures come through it like every window's icon.
    const std::vector<uint8_t> png = PiWindowIcon::png(pngId);
    if (png.empty()) return false;
    const std::vector<char> bytes(png.begin(), png.end());
    return PiPixbuf::setImage(image, bytes, PI_PIXBUF_KIND_ENCODED, PK_MESSAGE_ICON_SIZE, PK_MESSAGE_ICON_SIZE) == 0;
}

MessageDialog::MessageDialog(GtkDialog *cobject, const Glib::RefPtr<Gtk::Builder> &builder) : VeltranaDialog(cobject)
{
    builder->get_widget("message_label", messageLabel);
    builder->get_widget("positive_button", positiveButton);
    builder->get_widget("negative_button", negativeButton);
    builder->get_widget("icon_image", iconImage);
}

namespace {

void show_if_labelled(Gtk::Button *button, const Glib::ustring &label)
{
    if (button != nullptr) button->set_visible(!label.empty());
}

}  // namespace

int MessageDialog::run()
{
    if (messageLabel != nullptr) {
        // set_text switches markup off, so set_use_markup must follow it; otherwise the tags would
        // show as plain characters.
        messageLabel->set_text(text);
        messageLabel->set_use_markup(true);
        messageLabel->set_line_wrap(true);
        messageLabel->set_max_width_chars(PK_MESSAGE_WIDTH_CHARS);
    }
    pi_set_button_texts({{positiveButton, positiveLabel}, {negativeButton, negativeLabel}});
    show_if_labelled(positiveButton, positiveLabel);
    show_if_labelled(negativeButton, negativeLabel);
    applyKind(kind);
    set_title(title);

    const int response = Gtk::Dialog::run();
    hide();
    close();
    // Any other response leaves `declined` untouched, so a box closed by the window manager keeps
    // the initial 1.
    if (response == Gtk::RESPONSE_CANCEL) declined = 1;
    if (response == Gtk::RESPONSE_OK) declined = 0;
    return response;
}

void MessageDialog::applyKind(int newKind)
{
    static const uint32_t kIcons[] = {PK_PNG_ICON_INFORMATION, PK_PNG_ICON_QUESTION, PK_PNG_ICON_WAITING,
                                      PK_PNG_ICON_ERROR, PK_PNG_ICON_WARNING};
    // The kind is the index into the table, so the entries must keep the order of the PK_MESSAGE_
    // numbers: 3 picks the error icon.
    if (iconImage == nullptr || newKind < 0 || newKind >= int(sizeof(kIcons) / sizeof(kIcons[0]))) return;
    pk_info_set_icon(*iconImage, kIcons[newKind]);
}
