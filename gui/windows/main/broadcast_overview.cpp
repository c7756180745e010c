/*
 * Shows the running totals of a broadcast and lets the user look at or disconnect one channel,
 * disconnect all of them or end the broadcast. Totals come in on a worker thread and are copied to
 * the main loop, where the labels are filled. Showing the window registers it for notifications
 * and theme changes, and hiding it takes both registrations back. The button handlers work on the
 * row selected in the channel list or on all channels at once, and those that disconnect or stop
 * ask for confirmation first.
 */
#include "windows/main/broadcast_overview.h"

#include <glibmm/main.h>

#include <cstring>
#include <ctime>
#include <vector>

#include "core/names.h"
#include "services/bind_channels.h"
#include "services/config.h"
#include "services/resources.h"
#include "services/user_texts.h"
#include "services/utils.h"
#include "toolkit/accessible.h"
#include "toolkit/application.h"
#include "toolkit/css.h"
#include "toolkit/keys.h"
#include "toolkit/main_loop.h"
#include "toolkit/pixbuf.h"
#include "windows/dialogs/evaluate_dialog.h"
#include "windows/info/message_dialog.h"
#include "windows/main/broadcast_dialog.h"
#include "windows/viewer/incoming_windows.h"

std::string total_encryption_text(uint32_t securityFlags)
{
    const bool aes128 = (securityFlags & TOTAL_SECURITY_AES128) != 0;
    const bool aes256 = (securityFlags & TOTAL_SECURITY_AES256) != 0;
    // The case of both bits has to be tested first; after the single tests it would never be
    // reached and the text would name AES-128 alone.
    if (aes128 && aes256) return "AES-128 / AES-256";
    if (aes128) return "AES-128";
    if (aes256) return "AES-256";
    return pk_translate("N/A");
}

std::string total_time_text(uint64_t elapsedMs)
{
    // Whole seconds within one day, so the clock starts over after 24 hours: 90061000 ms is 90061
    // s, which leaves 3661 and is shown as "01:01:01".
    const time_t seconds = static_cast<time_t>((elapsedMs / 1000) % 86400);
    struct tm parts {};
    // The value is a duration, not a moment, so it is split as UTC; a local-time conversion would
    // add the time zone's offset to it.
    gmtime_r(&seconds, &parts);
    char text[16];
    if (strftime(text, sizeof(text), "%H:%M:%S", &parts) == 0) return std::string();
    return text;
}

TotalWindow::TotalWindow(GtkWindow *cobject, const Glib::RefPtr<Gtk::Builder> &builder)
    : VeltranaWindow<Gtk::Window>(cobject)
{
    // A name that the UI definition lacks leaves its pointer null, which is why widgets are tested
    // before they are used directly.
    builder->get_widget("resolution_field_label", resolutionFieldLabel);
    builder->get_widget("encryption_field_label", encryptionFieldLabel);
    builder->get_widget("bitrate_field_label", bitrateFieldLabel);
    builder->get_widget("time_field_label", timeFieldLabel);
    builder->get_widget("connected_field_label", connectedFieldLabel);
    builder->get_widget("resolution_value_label", resolutionValueLabel);
    builder->get_widget("encryption_value_label", encryptionValueLabel);
    builder->get_widget("bitrate_value_label", bitrateValueLabel);
    builder->get_widget("time_value_label", timeValueLabel);
    builder->get_widget("connected_value_label", connectedValueLabel);
    builder->get_widget("flow_image", flowImage);
    builder->get_widget("channel_combobox", channelCombobox);
    builder->get_widget("info_button", infoButton);
    builder->get_widget("disconnect_button", disconnectButton);
    builder->get_widget("disconnectall_button", disconnectallButton);
    builder->get_widget("stop_button", stopButton);
    builder->get_widget("main_separator", mainSeparator);
    set_title(pk_translate("Multichannel streamer"));

    // N_() only marks the literals for translation; the lookup happens in the loop below through
    // pk_translate().
    const struct {
        Gtk::Label *label;
        const char *text;
    } captions[] = {{resolutionFieldLabel, N_("Encoder resolution")},
                    {encryptionFieldLabel, N_("Encryption support")},
                    {bitrateFieldLabel, N_("Total bitrate")},
                    {timeFieldLabel, N_("Broadcast time")},
                    {connectedFieldLabel, N_("Connected nodes")}};
    for (const auto &caption : captions)
        if (caption.label != nullptr) caption.label->set_text(pk_translate(caption.text));
    // Placeholders that stay until the first totals arrive.
    for (Gtk::Label *value : {resolutionValueLabel, encryptionValueLabel, bitrateValueLabel, timeValueLabel,
                              connectedValueLabel})
        if (value != nullptr) value->set_text(pk_translate("N/A"));

    const struct {
        Gtk::Button *button;
        const char *text;
        void (TotalWindow::*handler)();
    } buttons[] = {{infoButton, N_("Information"), &TotalWindow::onInfoClicked},
                   {disconnectButton, N_("Disconnect"), &TotalWindow::onDisconnectClicked},
                   {disconnectallButton, N_("Disconnect all"), &TotalWindow::onDisconnectAllClicked},
                   {stopButton, N_("Stop broadcast"), &TotalWindow::onStopClicked}};
    std::vector<std::pair<Gtk::Button *, Glib::ustring>> labels;
    for (const auto &entry : buttons) labels.emplace_back(entry.button, pk_translate(entry.text));
    pi_set_button_texts(labels);
    for (const auto &entry : buttons)
        if (entry.button != nullptr) entry.button->signal_clicked().connect(sigc::mem_fun(*this, entry.handler), true);
    signal_show().connect(sigc::mem_fun(*this, &TotalWindow::onShow), true);
    signal_hide().connect(sigc::mem_fun(*this, &TotalWindow::onHide), true);
    pi_window_close_on_keys(*this);

    if (channelCombobox != nullptr) {
        pi_set_accessible_name(*channelCombobox, pk_translate("Channel"));
        // The list is built once, from the count configured at this moment; a later change of the
        // count does not alter an existing window. With a count of 0 the list stays empty, no row
        // becomes active and selectedChannel() returns false.
        const uint32_t count = PkConfig::instance()->broadcastChannels;
        // The captions count from 1 while the rows count from 0: "Channel 1" is row 0.
        for (uint32_t i = 1; i <= count; i++)
            channelCombobox->append(std::string(pk_translate("Channel")) + " " + std::to_string(i));
        channelCombobox->set_active(0);
    }
    if (flowImage != nullptr) {
        const std::vector<uint8_t> png = loadPngResource(TOTAL_WINDOW_PNG);
        PiPixbuf::setImage(*flowImage, std::vector<char>(png.begin(), png.end()), PI_PIXBUF_KIND_ENCODED, -1,
                           TOTAL_WINDOW_PICTURE_HEIGHT);
    }
}

void TotalWindow::onTotalInfo(const PkMediaTotalInfo &info)
{
    // Worker thread: only the copy and the post. The weak reference drops
    // the step when the window is gone before it runs.
    auto copy = std::make_shared<PkMediaTotalInfo>(info);
    pi_post_main(weak_from_this(), [copy](TotalWindow &self) { self.showTotalInfo(copy); });
}

bool TotalWindow::showTotalInfo(std::shared_ptr<PkMediaTotalInfo> info)
{
    if (!info) return false;
    if (resolutionValueLabel != nullptr) resolutionValueLabel->set_text(pk_video_mode_to_text(info->videoMode, true));
    if (encryptionValueLabel != nullptr) encryptionValueLabel->set_text(total_encryption_text(info->securityFlags));
    if (bitrateValueLabel != nullptr)
        bitrateValueLabel->set_text(bitrateText(info->sentAudioBytes + info->sentVideoBytes));
    if (timeValueLabel != nullptr) timeValueLabel->set_text(total_time_text(info->elapsedMs));
    if (connectedValueLabel != nullptr) connectedValueLabel->set_text(std::to_string(info->channelCount));
    return false;
}

// Returns false and leaves the output untouched when there is no list or no active row; callers
// then do nothing.
bool TotalWindow::selectedChannel(PkXID &channel) const
{
    if (channelCombobox == nullptr) return false;
    const int row = channelCombobox->get_active_row_number();
    if (row < 0) return false;
    CoreName name;
    // The id is derived from the row's position alone, as eight hexadecimal digits: "Channel 11"
    // is row 10 and gives "p2m.bnd.0000000A.chnl". Sorting the list or putting another row in
    // front would make the buttons act on different channels.
    core_name_format(&name, "p2m.bnd.%08X.chnl", static_cast<uint32_t>(row));
    channel = PkXID(name);
    return true;
}

// Takes the untranslated text and translates it here, so callers pass it wrapped in N_(). Only a
// box that exists and was not declined counts as a yes; a missing box is a no.
bool TotalWindow::confirm(const char *question)
{
    // Shares ownership of the window, which therefore outlives the question even if its other
    // owners let go meanwhile.
    const std::shared_ptr<Gtk::Window> parent(shared_from_this(), static_cast<Gtk::Window *>(this));
    const std::shared_ptr<MessageDialog> box = EvaluateDialog::askYesNo(
        get_application(), parent, pk_translate("Multichannel streamer"), pk_translate(question));
    return box && box->declined == 0;
}

void TotalWindow::onInfoClicked()
{
    PkXID channel;
    if (!selectedChannel(channel)) return;
    IncomingWindowsManager::instance()->showWindow(get_application(), channel);
}

void TotalWindow::onDisconnectClicked()
{
    // The row is read before the question: the answer is about the channel
    // the user saw selected when pressing the button.
    PkXID channel;
    if (!selectedChannel(channel)) return;
    if (!confirm(N_("Do you want to disconnect client?"))) return;
    pk_binder_unbind(channel, false);
    IncomingWindowsManager::instance()->refreshFirst(get_application());
}

void TotalWindow::onDisconnectAllClicked()
{
    if (!confirm(N_("Do you want to disconnect all clients?"))) return;
    // A default-constructed id takes the place of a selected channel here, so this works without
    // an active row; onStopClicked() does the same.
    pk_binder_unbind(PkXID(), false);
    IncomingWindowsManager::instance()->refreshAll(get_application());
}

// After a yes the channels are unbound first and the broadcast is stopped next. The configuration
// is then reset to a count of 0, so that it no longer asks for a broadcast, and the window is
// closed last, once nothing here needs it any more.
void TotalWindow::onStopClicked()
{
    if (!confirm(N_("Do you want to stop broadcast?"))) return;
    pk_binder_unbind(PkXID(), false);
    pk_binder_stop_broadcast(false);
    const std::shared_ptr<PkConfig> config = PkConfig::instance();
    config->broadcastChannels = 0;
    config->broadcastSizeClass = -1;
    // The cast gives null when the window belongs to no PiApplication; the broadcast is stopped
    // all the same and only the closing is left out.
    Glib::RefPtr<PiApplication> app = Glib::RefPtr<PiApplication>::cast_dynamic(get_application());
    if (app) app->closeWindow<TotalWindow>(kZeroId);
}

void TotalWindow::onShow()
{
    // The registered pointers share ownership of the window, so it must already be held by a
    // std::shared_ptr when it is shown: shared_from_this() throws otherwise.
    PkCenterNotify::instance()->addObserver(
        std::shared_ptr<IPkCenterNotify>(shared_from_this(), static_cast<IPkCenterNotify *>(this)));
    const std::shared_ptr<PiTheme> theme = PiTheme::instance();
    // The current theme is applied by hand because the listener hears only of later changes.
    restyle(theme->effectiveTheme());
    theme->addListener(std::shared_ptr<IPiTheme>(shared_from_this(), static_cast<IPiTheme *>(this)));
}

void TotalWindow::onHide()
{
    // This comes before the ownership check below, so the incoming windows are hidden even when
    // the window is being destroyed.
    IncomingWindowsManager::instance()->hideAll(get_application());
    // A window hidden by its own destruction has no owner left, and so no
    // registration either: the registrations hold it alive.
    const std::shared_ptr<TotalWindow> self = weak_from_this().lock();
    if (!self) return;
    // `self` holds the window until the method returns; without it, dropping the last registration
    // could destroy the window in the middle of this handler.
    PiTheme::instance()->removeListener(std::shared_ptr<IPiTheme>(self, static_cast<IPiTheme *>(this)));
    PkCenterNotify::instance()->removeObserver(
        std::shared_ptr<IPkCenterNotify>(self, static_cast<IPkCenterNotify *>(this)));
}

void TotalWindow::restyle(int theme)
{
    pi_theme_style_separators(theme, {mainSeparator});
}

void TotalWindow::onThemeChanged(int theme)
{
    restyle(theme);
}
