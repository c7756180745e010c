// The controls of the settings dialog that act while it is open: help
// bubbles, the audio switch, the display choice, Default, the user name
// editor, the avatar chooser and the hand cursor. Nothing here saves.
#include <gdkmm/cursor.h>
#include <gdkmm/display.h>
#include <gdkmm/monitor.h>
#include <glibmm/convert.h>
#include <glibmm/markup.h>
#include <gtkmm/filechooserdialog.h>
#include <gtkmm/filefilter.h>

#include <algorithm>
#include <cstring>

#include "services/remote_nodes.h"
#include "services/user_texts.h"
#include "services/xml_objects.h"
#include "toolkit/info.h"
#include "toolkit/message_box.h"
#include "toolkit/pixbuf.h"
#include "windows/dialogs/settings_dialog.h"
#include "windows/dialogs/text_input_dialog.h"
#include "windows/info/message_dialog.h"

// Shows the bubble and registers it as a child of the dialog until it closes. The result is null
// when no popover was made, and then nothing is registered.
std::shared_ptr<PiGtkPopover> SettingsDialog::showHelpPopover(Gtk::Widget &button, const Glib::ustring &markup)
{
    std::shared_ptr<PiGtkPopover> popover = PiGtkPopover::show(button, markup);
    if (!popover) return popover;
    // Weak both ways: the child list is the popover's only owner, and a
    // close after the dialog is gone finds nothing to remove.
    const std::weak_ptr<SettingsDialog> weakSelf = weak_from_this();
    // A strong reference here would sit in a slot the popover itself owns, and the popover would
    // keep itself alive for good.
    const std::weak_ptr<PiGtkPopover> weakPopover = popover;
    popover->closedSlot = [weakSelf, weakPopover] {
        std::shared_ptr<SettingsDialog> self = weakSelf.lock();
        std::shared_ptr<PiGtkPopover> closed = weakPopover.lock();
        // Both locked pointers are held to the end of the slot, so removing the child cannot
        // destroy the popover while its own slot still runs.
        if (self && closed) self->removeChild(closed);
    };
    addChild(popover);
    return popover;
}

namespace {

// Builds two lines of the form "<b>name</b> - text." from untranslated strings. The translations
// go in unescaped, so none may hold a bare "<" or "&".
Glib::ustring option_help(const char *firstName, const char *firstText, const char *secondName,
                          const char *secondText)
{
    return "<b>" + pk_translate(firstName) + "</b>" + " - " + pk_translate(firstText) + ".\n" + "<b>" +
           pk_translate(secondName) + "</b>" + " - " + pk_translate(secondText) + ".";
}

}  // namespace

void SettingsDialog::onCaptureHelpClicked()
{
    if (captureHelpButton != nullptr)
        showHelpPopover(*captureHelpButton, pk_translate("Enable or disable capture pointer during streaming"));
}

void SettingsDialog::onAudioHelpClicked()
{
    if (audioHelpButton != nullptr)
        showHelpPopover(*audioHelpButton, pk_translate("This audio device will be used as source for streaming"));
}

void SettingsDialog::onVideoHelpClicked()
{
    if (videoHelpButton != nullptr)
        showHelpPopover(*videoHelpButton, pk_translate("This display will be used as source for streaming"));
}

void SettingsDialog::onEncoderHelpClicked()
{
    if (encoderHelpButton != nullptr)
        showHelpPopover(*encoderHelpButton,
                        pk_translate("This is encoder video resolution with downscale feature, affected only on "
                                     "single channel streamer"));
}

void SettingsDialog::onBitrateHelpClicked()
{
    // N_ only marks the strings for the translators; option_help looks the translations up at each
    // click.
    if (bitrateHelpButton != nullptr)
        showHelpPopover(*bitrateHelpButton,
                        option_help(N_("Adaptive bitrate"), N_("Adaptive bitrate by network bandwidth"),
                                    N_("Constant bitrate"), N_("Unchanged constant bitrate")));
}

void SettingsDialog::onPlaybackHelpClicked()
{
    if (playbackHelpButton != nullptr)
        showHelpPopover(*playbackHelpButton,
                        option_help(N_("Smooth playback"), N_("buffering with synchronization"),
                                    N_("Minimum latency"), N_("no buffering, without synchronization")));
}

void SettingsDialog::onDecoderHelpClicked()
{
    if (decoderHelpButton != nullptr)
        showHelpPopover(*decoderHelpButton,
                        pk_translate("This is preferred video decoder with the maximum supported resolution"));
}

void SettingsDialog::onWindowHelpClicked()
{
    if (windowHelpButton != nullptr)
        showHelpPopover(*windowHelpButton,
                        pk_translate("The video playback window is always on top of other windows"));
}

// Changes only whether the list can be used, not its row, so switching audio back on finds the
// earlier choice. applySettings reads the checkbox itself.
void SettingsDialog::onAudioDisableToggled()
{
    // With no devices known the list is left as it is, so a waiting row does not become selectable
    // here.
    if (audioSources.empty() || audioSourceCombobox == nullptr || audioDisableCheckbutton == nullptr) return;
    audioSourceCombobox->set_sensitive(!audioDisableCheckbutton->get_active());
}

void SettingsDialog::onVideoSourceChanged()
{
    if (videoSourceCombobox == nullptr) return;
    // The row is -1 while nothing is active, and a waiting row has no entry in videoSources; both
    // leave the resolutions alone.
    const int row = videoSourceCombobox->get_active_row_number();
    if (row >= 0 && size_t(row) < videoSources.size()) fillResolutions(videoSources[row].id);
}

// Resets the widgets and the pending state only. The settings file and the engine still hold the
// old values until OK, and Cancel drops the reset.
void SettingsDialog::onDefaultClicked()
{
    VeltranaAppInfo info;
    // The host name is turned into an id and back, so the label shows the name in the form an id
    // can carry.
    const std::string defaultName = pk_id_to_printable(PkXID::fromText(info.hostName()));

    avatarPicture.reset();
    avatarShown.reset();
    // Counted although the picture is now null: this pair is what makes applySettings clear the
    // stored avatar.
    avatarChanges++;
    if (avatarImage != nullptr) avatarImage->clear();

    userName = defaultName;
    if (veltnameLabel != nullptr) veltnameLabel->set_text(userName);

    if (captureMouseCheckbutton != nullptr) captureMouseCheckbutton->set_active(true);
    if (audioDisableCheckbutton != nullptr) audioDisableCheckbutton->set_active(false);
    // Lists still on their way stand on their first device when they come.
    audioChoice = videoChoice = PkXID::fromText(DEFAULT_DEVICE_ID);
    if (audioSourceCombobox != nullptr) audioSourceCombobox->set_active(0);
    if (videoSourceCombobox != nullptr) videoSourceCombobox->set_active(0);
    // GTK emits no change signal when row 0 was already active, so the resolutions are filled here
    // and do not depend on a handler.
    if (!videoSources.empty()) fillResolutions(videoSources.front().id);

    // The default index comes from the class whose values() applySettings looks the row up in, so
    // both follow the same order.
    if (bitratePolicyCombobox != nullptr) bitratePolicyCombobox->set_active(PkXMLBitratePolicyObject::defaultIndex());
    if (playbackMethodCombobox != nullptr) playbackMethodCombobox->set_active(PkXMLPlaybackObject::defaultIndex());
    if (videoOntopCheckbox != nullptr) videoOntopCheckbox->set_active(false);
    if (videoDecoderCombobox != nullptr) videoDecoderCombobox->set_active(0);

    // Drawn only after the label has its new text, since the initials are taken from it.
    avatarShown = initialsAvatar(veltnameLabel != nullptr ? std::string(veltnameLabel->get_text()) : userName);
    showAvatar();
}

Glib::RefPtr<Gdk::Pixbuf> SettingsDialog::initialsAvatar(const std::string &name)
{
    const PkSession profile(PkXID::fromText(std::string_view(name.c_str())));
    // Forces the top byte to 0xFF whatever the colour function leaves there: 0x00336699 becomes
    // 0xFF336699.
    const uint32_t colour = PiPixbuf::profileColour(profile.profileHashByte()) | 0xFF000000u;
    return PiPixbuf::fromInitials(pk_session_initials(profile), colour, avatarShownPixels(), avatarShownPixels());
}

int SettingsDialog::avatarShownPixels() const
{
    // Without an image widget the scale counts as 1. At scale 2 the side is 180 * 2 = 360 device
    // pixels.
    const int scale = avatarImage != nullptr ? std::max(1, avatarImage->get_scale_factor()) : 1;
    return PK_AVATAR_SHOWN_SIDE * scale;
}

void SettingsDialog::showAvatar()
{
    // With no picture made, the image keeps what it shows.
    if (!avatarShown || avatarImage == nullptr) return;
    // The scale must be the one avatarShown was made for, or the picture comes out at the wrong
    // size: 360 pixels at scale 2 take up 180 on screen.
    PiPixbuf::showPicture(*avatarImage, avatarShown, std::max(1, avatarImage->get_scale_factor()));
}

// The event is not used, which is why the keyboard path may pass null. Answering false lets GTK go
// on handling the click.
bool SettingsDialog::onNameReleased(GdkEventButton *event)
{
    (void)event;
    const Glib::ustring current = veltnameLabel != nullptr ? veltnameLabel->get_text() : Glib::ustring();
    const Glib::ustring rule = pk_settings_name_rule();
    // The editor takes the dialog as a shared owner, so without one no editor is opened.
    std::shared_ptr<SettingsDialog> self = weak_from_this().lock();
    if (!self) return false;
    std::shared_ptr<TextInputDialog> editor = PiApplication::createWindow<TextInputDialog>(get_application(), self);
    if (!editor) return false;
    VeltranaAppInfo info;
    editor->title = pk_translate("Please enter your") + " " + info.handleWord(true);
    editor->text = current;
    editor->details = rule;
    editor->okLabel = pk_translate("Ok");
    editor->cancelLabel = pk_translate("Cancel");
    editor->placeholder = info.handleWord(false);
    editor->imageId = PK_PNG_LOGO;
    editor->imageHeight = 80;
    editor->detailsWidthChars = 48;
    editor->entrySensitive = true;
    editor->detailsMarkup = false;
    editor->detailsItalic = true;
    editor->auxVisible = false;
    editor->focusOk = true;
    if (editor->okButton != nullptr) {
        // The shared pointer is built on the editor's own ownership and only views it as a
        // Gtk::Dialog. It is kept weakly because the button belongs to the editor, and a strong
        // reference in its slot would hold the editor alive.
        const std::weak_ptr<Gtk::Dialog> weakEditor = std::shared_ptr<Gtk::Dialog>(editor, editor.get());
        editor->okButton->signal_clicked().connect(
            sigc::bind(sigc::mem_fun(*this, &SettingsDialog::validateName), weakEditor));
    }
    // The response is not looked at: an accepted name has already been taken over by validateName,
    // and a cancelled editor has changed nothing.
    PiApplication::runDialog<TextInputDialog>(get_application(), editor);
    return false;
}

// Runs on the editor's OK click. A valid name becomes the pending one and closes the editor; an
// invalid one changes nothing in the dialog.
void SettingsDialog::validateName(std::weak_ptr<Gtk::Dialog> editorRef)
{
    std::shared_ptr<Gtk::Dialog> locked = editorRef.lock();
    // An expired reference gives a null pointer, and the cast of null is null, so the check below
    // covers a vanished editor as well as one of another type.
    auto *editor = dynamic_cast<TextInputDialog *>(locked.get());
    if (editor == nullptr || editor->textinputEntry == nullptr) return;
    const std::string text = editor->textinputEntry->get_text();
    if (!pk_is_valid_name(text)) {
        // The message box takes markup and the rule lists "<", ">" and "&"
        // among the allowed signs.
        showMessage(get_application(), std::shared_ptr<Gtk::Window>(locked, editor), pk_translate("Information"),
                    Glib::Markup::escape_text(pk_settings_name_rule()));
        // Leaves before close(), so this handler does not shut the editor on a refused name.
        return;
    }
    userName = text;
    if (veltnameLabel != nullptr) veltnameLabel->set_text(userName);
    avatarShown = initialsAvatar(userName);
    showAvatar();
    // The local shared pointer keeps the editor alive through its own closing.
    editor->close();
}

bool SettingsDialog::takeAvatarFile(const std::string &path)
{
    // Pictures above 2560 * 1600 = 4096000 pixels are scaled while loading. The square crop comes
    // before the scaling below because an 800 x 600 picture forced straight to 480 x 480 would be
    // squeezed sideways.
    Glib::RefPtr<Gdk::Pixbuf> picture =
        PiPixbuf::squareCrop(PiPixbuf::fromFileForSide(path, PK_AVATAR_PICTURE_SIDE, PK_AVATAR_WHOLE_PIXELS));
    if (!picture) {
        // The chooser's filter goes by the name only: a file named as a
        // picture may hold anything. The message box takes markup.
        std::shared_ptr<SettingsDialog> self = weak_from_this().lock();
        showMessage(get_application(), self, pk_translate("Information"),
                    Glib::Markup::escape_text(pk_translate("The file could not be read as a picture") + ": " +
                                              Glib::filename_display_basename(path) + "."));
        return false;
    }
    // Smaller pictures are enlarged too, so a pending picture always has the 480 x 480 size that
    // applySettings encodes.
    if (picture->get_width() != PK_AVATAR_PICTURE_SIDE || picture->get_height() != PK_AVATAR_PICTURE_SIDE)
        picture = picture->scale_simple(PK_AVATAR_PICTURE_SIDE, PK_AVATAR_PICTURE_SIDE, Gdk::INTERP_BILINEAR);
    // The members are touched only from here on, after the last way to fail, so a bad file leaves
    // the earlier avatar in place.
    avatarPicture = picture;
    // Made from the 480 picture, not the file: at scale 2 it shrinks to 360, at scale 3 it is
    // enlarged to 540.
    avatarShown = avatarPicture->scale_simple(avatarShownPixels(), avatarShownPixels(), Gdk::INTERP_BILINEAR);
    avatarChanges++;
    showAvatar();
    return true;
}

namespace {

// GTK opens a file chooser at the size it saved when one last closed, which
// a maximised chooser leaves as the whole screen; ours opens at most two
// thirds of its monitor's work area, GTK's own default size being less.
void fit_chooser(Gtk::Window &chooser)
{
    // The window exists only once the chooser is realized, so this has to be called from its map
    // signal or later.
    const Glib::RefPtr<Gdk::Window> window = chooser.get_window();
    if (!window) return;
    const Glib::RefPtr<Gdk::Monitor> monitor = chooser.get_display()->get_monitor_at_window(window);
    if (!monitor) return;
    Gdk::Rectangle area;
    monitor->get_workarea(area);
    // On a work area of 1920 x 1080 the limits are 1280 x 720.
    const int mostWidth = area.get_width() * 2 / 3, mostHeight = area.get_height() * 2 / 3;
    int width = 0, height = 0;
    chooser.get_size(width, height);
    // Each side is limited by itself: with those limits a chooser of 1500 x 600 becomes 1280 x
    // 600, and one that fits is not resized at all.
    if (width > mostWidth || height > mostHeight)
        chooser.resize(std::min(width, mostWidth), std::min(height, mostHeight));
}

}  // namespace

bool SettingsDialog::onAvatarReleased(GdkEventButton *event)
{
    (void)event;
    Glib::RefPtr<Gtk::FileFilter> filter = Gtk::FileFilter::create();
    // GTK lists a filter without a name as "Untitled filter".
    filter->set_name(pk_translate("Pictures"));
    // The patterns are case-sensitive, hence both spellings; a name such as "photo.Png" matches
    // neither and is not listed.
    for (const char *pattern : {"*.png", "*.PNG", "*.jpg", "*.JPG", "*.jpeg", "*.JPEG", "*.bmp", "*.BMP"})
        filter->add_pattern(pattern);
    // Lives on the stack for the length of this call. The map handler may hold it by reference
    // because the handler goes when the chooser does.
    Gtk::FileChooserDialog chooser(*this, pk_translate("Please choose your avatar image"),
                                   Gtk::FILE_CHOOSER_ACTION_OPEN);
    chooser.set_transient_for(*this);
    chooser.add_button(pk_translate("Cancel"), Gtk::RESPONSE_CANCEL);
    chooser.add_button(pk_translate("Ok"), Gtk::RESPONSE_OK);
    chooser.add_filter(filter);
    // After GTK's own map, which sizes the chooser.
    chooser.signal_map().connect([&chooser] { fit_chooser(chooser); }, true);
    // Runs a nested main loop, so device answers and other main-loop work can reach the dialog
    // before this returns.
    const int response = chooser.run();
    const std::string path = chooser.get_filename();
    // Hidden before the file is loaded, so a message about an unreadable picture does not appear
    // with the chooser still open.
    chooser.hide();
    // Cancel and closing the window both end here, and the path read above is dropped.
    if (response != Gtk::RESPONSE_OK) return false;
    // The result needs no handling, since on failure the user has already been told and the avatar
    // is unchanged.
    takeAvatarFile(path);
    return false;
}

// Cursors belong to GDK windows, which exist only once the widgets are realized, so this is work
// for the show signal and not for construction.
void SettingsDialog::onShow()
{
    // The cursor is made for the label's display, so without the label the avatar gets no hand
    // either.
    if (veltnameLabel == nullptr) return;
    Glib::RefPtr<Gdk::Cursor> hand = Gdk::Cursor::create(veltnameLabel->get_display(), Gdk::HAND2);
    // The casts give the list one element type, as a label and an image pointer would not deduce
    // to a common one.
    for (Gtk::Widget *widget : {static_cast<Gtk::Widget *>(veltnameLabel), static_cast<Gtk::Widget *>(avatarImage)}) {
        if (widget == nullptr) continue;
        Glib::RefPtr<Gdk::Window> window = widget->get_window();
        // A widget with no window of its own answers its parent's, so the hand covers that whole
        // window and not just the text or picture.
        if (window) window->set_cursor(hand);
    }
}
