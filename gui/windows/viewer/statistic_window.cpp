/*
 * Shows the live figures of one media channel and resets them when that channel ends.
 * Notifications from the centre are reduced to copies by the relay helpers and posted to the main
 * loop, where the channel handlers compare them with channelKey before touching a widget. The
 * creator sets the public fields first, then run shows the window; the show signal registers the
 * relay and the theme listener, and the hide signal removes both. setCaptions is the shared way
 * back to the empty state, and showChannelInfo fills the values in again.
 */
#include "windows/viewer/statistic_window.h"

#include <glib.h>

#include <algorithm>
#include <cstdio>
#include <functional>
#include <utility>
#include <vector>

#include "services/bind_channels.h"
#include "services/config.h"
#include "services/remote_nodes.h"
#include "services/user_texts.h"
#include "toolkit/accessible.h"
#include "toolkit/css.h"
#include "toolkit/keys.h"
#include "toolkit/main_loop.h"
#include "toolkit/message_box.h"
#include "toolkit/pixbuf.h"
#include "windows/info/message_dialog.h"
#include "windows/viewer/incoming_windows.h"

namespace {

// The largest broadcast the node configuration knows; a larger count is
// not a configuration but damage, and would flood the chooser.
constexpr uint32_t kMaxBroadcastChannels = 32;

// The index is printed as eight upper-case hex digits, so index 10 gives "p2m.bnd.0000000A.chnl".
// The chooser and channelKey both build their keys here, which keeps a row and the reports for its
// channel comparable.
PkXID broadcast_channel_key(uint32_t index)
{
    char text[PK_XID_SIZE + 1] = {};
    snprintf(text, sizeof(text), "p2m.bnd.%08X.chnl", index);
    return PkXID::fromText(text);
}

// Returns false when there is no PNG for the id or setImage reports anything but 0.
bool set_program_picture(Gtk::Image &image, uint32_t pngId, int side)
{
    const std::vector<uint8_t> png = PiWindowIcon::png(pngId);
    if (png.empty()) return false;
    const std::vector<char> bytes(png.begin(), png.end());
    return PiPixbuf::setImage(image, bytes, PI_PIXBUF_KIND_ENCODED, side, side) == 0;
}

// Posts the handler to the main loop holding the window weakly: a handler
// that runs after the window is gone does nothing, and the window's last
// reference is never dropped on the event pump's thread.
template <class Handler>
void post_to_window(std::weak_ptr<StatisticWindow> window, Handler handler)
{
    pi_post_main(std::move(window), std::move(handler), G_PRIORITY_DEFAULT_IDLE);
}

// The work of the four listener operations, shared by the window and by the
// relay the centre holds while the window is shown.
void relay_node_offline(std::weak_ptr<StatisticWindow> window, PkSession *node)
{
    // The session pointer is read only here, before posting; the handler gets its own copy of the
    // node id and so does not depend on how long the session lives.
    if (node == nullptr) return;
    auto nodeId = std::make_shared<PkXID>(node->nodeId);
    post_to_window(std::move(window), [nodeId](StatisticWindow &w) { w.resetForNode(*nodeId); });
}

void relay_node_field_changed(std::weak_ptr<StatisticWindow> window, const PkXID &peerId, PkSession *node)
{
    // Any changed field of the peer leads to a redraw, since the field itself is not examined. The
    // peer check needs no widget, so it can be done before posting and spares the main loop the
    // changes of other nodes.
    if (node == nullptr || node->nodeId != peerId) return;
    post_to_window(std::move(window), [](StatisticWindow &w) { w.refreshAvatar(); });
}

void relay_channel_info(std::weak_ptr<StatisticWindow> window, const PkMediaChannelInfo &info)
{
    // Reports are posted unfiltered, because telling whether one matches needs channelKey, which
    // may read the combo box and therefore belongs on the main loop. The copy is needed since the
    // handler runs after this call has returned.
    auto copy = std::make_shared<PkMediaChannelInfo>(info);
    post_to_window(std::move(window), [copy](StatisticWindow &w) { w.showChannelInfo(*copy); });
}

void relay_bind_closed(std::weak_ptr<StatisticWindow> window, const PkMediaBindDescriptor &bind)
{
    auto copy = std::make_shared<PkMediaBindDescriptor>(bind);
    post_to_window(std::move(window), [copy](StatisticWindow &w) { w.closeForBind(*copy); });
}

// What the centre holds while the window is shown. The centre calls its
// observers on a copy of its list, so an observer may outlive its removal
// by one call on the pump's thread; the relay keeps the window out of that.
class StatisticRelay : public IPkCenterNotify {
public:
    StatisticRelay(std::weak_ptr<StatisticWindow> owner, const PkXID &peer) : window(std::move(owner)), peerId(peer) {}

    void onNodeOffline(PkSession *node) override { relay_node_offline(window, node); }
    void onNodeFieldChanged(PkSession *node, const PkXID &, const PkBuffer &) override
    {
        relay_node_field_changed(window, peerId, node);
    }
    void onChannelInfo(const PkMediaChannelInfo &info) override { relay_channel_info(window, info); }
    void onBindClosed(PkSession *, const PkMediaBindDescriptor &bind) override { relay_bind_closed(window, bind); }

private:
    std::weak_ptr<StatisticWindow> window;
    // Copied when the relay is made, so a peerId assigned to the window after it is shown does not
    // reach the relay.
    PkXID peerId;
};

}  // namespace

// Swapping the sides makes a portrait mode read like a landscape one: 1080 by 1920 at 60000/1001
// becomes "1920x1080@59 Hz", with 59.94 truncated rather than rounded.
std::string pk_statistic_resolution_text(const PkVideoMode &mode)
{
    uint32_t width = mode.width;
    uint32_t height = mode.height;
    if (width < height) std::swap(width, height);
    uint32_t rate = mode.rateNumerator;
    if (mode.rateDenominator != 0)
        rate = static_cast<uint32_t>(static_cast<double>(mode.rateNumerator) / mode.rateDenominator);
    char text[32] = {};
    snprintf(text, sizeof(text), "%ux%u@%u Hz", width, height, rate);
    return text;
}

Glib::ustring pk_statistic_encryption_text(uint32_t flags)
{
    // The stronger cipher is tested first, so flags of 3, with both bits set, give "AES-256".
    if (flags & 2u) return "AES-256";
    if (flags & 1u) return "AES-128";
    return pk_translate("N/A");
}

std::string pk_statistic_connected_text(uint64_t seconds)
{
    // The time of day of the count: what a calendar breakdown gives, without
    // its failure on counts beyond the calendar's range.
    char text[16] = {};
    // For example, 90061 seconds are 25 h 1 min 1 s and are shown as "01:01:01". The modulo keeps
    // each part at two digits, so the text is eight characters long and fits the buffer.
    snprintf(text, sizeof(text), "%02u:%02u:%02u", static_cast<unsigned>((seconds / 3600) % 24),
             static_cast<unsigned>((seconds / 60) % 60), static_cast<unsigned>(seconds % 60));
    return text;
}

// Does only what is the same for both kinds, because kind, peerId and bindId are assigned after
// construction. The relay cannot be made here either: weak_from_this yields an empty pointer until
// a shared_ptr owns the window. Widget pointers are tested before use throughout, so a layout that
// lacks one loses only that element.
StatisticWindow::StatisticWindow(GtkWindow *cobject, const Glib::RefPtr<Gtk::Builder> &builder)
    : VeltranaWindow<Gtk::Window>(cobject)
{
    builder->get_widget("main_grid", main_grid);
    builder->get_widget("channel_combobox", channel_combobox);
    builder->get_widget("info1_separator", info1_separator);
    builder->get_widget("info2_separator", info2_separator);
    builder->get_widget("icon_image", icon_image);
    builder->get_widget("resolution_field_label", resolution_field_label);
    builder->get_widget("encryption_field_label", encryption_field_label);
    builder->get_widget("bitrate_field_label", bitrate_field_label);
    builder->get_widget("connected_field_label", connected_field_label);
    builder->get_widget("source_field_label", source_field_label);
    builder->get_widget("sound_field_label", sound_field_label);
    builder->get_widget("resolution_value_label", resolution_value_label);
    builder->get_widget("encryption_value_label", encryption_value_label);
    builder->get_widget("bitrate_value_label", bitrate_value_label);
    builder->get_widget("connected_value_label", connected_value_label);
    builder->get_widget("source_value_label", source_value_label);
    builder->get_widget("sound_value_label", sound_value_label);
    builder->get_widget("disconnect_button", disconnect_button);

    if (disconnect_button != nullptr) {
        pi_set_button_texts({{disconnect_button, pk_translate("Disconnect")}});
        disconnect_button->signal_clicked().connect(sigc::mem_fun(*this, &StatisticWindow::onDisconnectClicked));
    }
    // This picture stays for an incoming connection; for playback, run tries to replace it with
    // the peer's avatar, and it remains if there is none.
    if (icon_image != nullptr) set_program_picture(*icon_image, PK_PNG_STATISTIC_ICON, PK_STATISTIC_ICON_SIZE);
    if (channel_combobox != nullptr) pi_set_accessible_name(*channel_combobox, pk_translate("Channel"));
    if (channel_combobox != nullptr)
        channel_combobox->signal_changed().connect(sigc::mem_fun(*this, &StatisticWindow::onChannelChanged));
    // Connected before run calls show_all, so that the first showing already registers the
    // observers.
    signal_show().connect(sigc::mem_fun(*this, &StatisticWindow::onShow));
    signal_hide().connect(sigc::mem_fun(*this, &StatisticWindow::onHide));
    pi_window_close_on_keys(*this);
}

StatisticWindow::~StatisticWindow() = default;

int StatisticWindow::run()
{
    // The channel key doubles as the window id, by which hideUnlessBroadcast later finds the
    // window to hide.
    memcpy(id, bindId.key, sizeof(id));
    // show_all makes every child visible, so the parts a kind does not use have to be hidden after
    // it, not before.
    show_all();

    if (kind == PK_STATISTIC_PLAYBACK) {
        showPeerAvatar();
        if (disconnect_button != nullptr) disconnect_button->hide();
        if (info2_separator != nullptr) info2_separator->hide();
    }

    if (channel_combobox != nullptr) {
        if (!bindId.isNull()) {
            channel_combobox->hide();
        } else {
            channel_combobox->show();
            channel_combobox->remove_all();
            std::shared_ptr<PkConfig> config = PkConfig::instance();
            // Without a broadcast configuration the chooser stays empty and no row is active.
            uint32_t count = config->broadcastConfigured() ? config->broadcastChannels : 0;
            if (count > kMaxBroadcastChannels) count = kMaxBroadcastChannels;
            // Rows are appended in channel order from 0, so the row number is the channel index,
            // and channelKey relies on that. Sorting or skipping rows would make it follow the
            // wrong channel. A configured count of 40 is cut to 32, giving rows 0 to 31.
            for (uint32_t i = 0; i < count; i++) channel_combobox->append(channelDisplayName(broadcast_channel_key(i)));
            // Activating the first row emits the changed signal, so onChannelChanged already runs
            // here when there are rows; the setCaptions call below covers the other cases.
            if (count > 0) channel_combobox->set_active(0);
        }
    }

    setCaptions();
    return 0;
}

// Must run on the main loop, since it may read the combo box. The result can change between calls
// while bindId is null, so handlers ask for it anew instead of keeping it.
PkXID StatisticWindow::channelKey() const
{
    if (!bindId.isNull()) return bindId;
    // With no active row, or no combo box, -1 becomes index FFFFFFFF. That lies outside the 0 to
    // 31 the chooser offers, so the key equals none of theirs.
    const int row = channel_combobox != nullptr ? channel_combobox->get_active_row_number() : -1;
    return broadcast_channel_key(static_cast<uint32_t>(row));
}

void StatisticWindow::setCaptions()
{
    // Undoes the title showChannelInfo may have set to the peer's name.
    set_title(title);
    const Glib::ustring na = pk_translate("N/A");
    if (resolution_field_label != nullptr)
        resolution_field_label->set_text(kind == PK_STATISTIC_PLAYBACK ? pk_translate("Resolution")
                                                                       : pk_translate("Display resolution"));
    if (encryption_field_label != nullptr) encryption_field_label->set_text(pk_translate("Encryption"));
    if (bitrate_field_label != nullptr) bitrate_field_label->set_text(pk_translate("Bitrate"));
    if (connected_field_label != nullptr) connected_field_label->set_text(pk_translate("Connected time"));
    if (source_field_label != nullptr) source_field_label->set_text(pk_translate("Source"));
    if (sound_field_label != nullptr) sound_field_label->set_text(pk_translate("Sound"));
    for (Gtk::Label *value : {resolution_value_label, encryption_value_label, bitrate_value_label,
                              connected_value_label, source_value_label, sound_value_label}) {
        if (value != nullptr) value->set_text(na);
    }
    // Disconnect stays unavailable until a matching report shows that there is a connection to
    // end.
    if (disconnect_button != nullptr) disconnect_button->set_sensitive(false);
}

void StatisticWindow::restyle(int theme)
{
    pi_theme_style_separators(theme, {info1_separator, info2_separator});
}

void StatisticWindow::onThemeChanged(int theme) { restyle(theme); }

void StatisticWindow::showChannelInfo(const PkMediaChannelInfo &info)
{
    // Whole seconds only: 1999 ms count as 1.
    const uint64_t seconds = info.elapsedMs / 1000;
    // The comparison uses the row selected now, not the one selected when the report was posted. A
    // late report of the previously chosen channel is therefore dropped and cannot refill values
    // that onChannelChanged has just cleared.
    if (info.bind.channel != channelKey() || info.bind.kind != kind) return;

    PkVideoMode mode{};
    uint64_t count = 0;
    uint32_t flags = 0;
    // The side decides which counters matter: an incoming connection is measured by what is sent,
    // playback by what is received. Both take the mode from receivedVideo, but from different
    // members. Audio and video bytes are added, so 16000 and 484000 reach bitrateText as 500000,
    // while the encryption flags come from video alone.
    if (kind == PK_STATISTIC_INCOMING) {
        mode = info.receivedVideo.mode1;
        count = info.sentAudio.bytes + info.sentVideo.bytes;
        flags = info.sentVideo.securityFlags;
    } else {
        mode = info.receivedVideo.mode2;
        count = info.receivedAudio.bytes + info.receivedVideo.bytes;
        flags = info.receivedVideo.securityFlags;
    }

    // If the peer has no session at this moment, the title is left as it is and the figures are
    // still shown.
    if (std::shared_ptr<PkSession> node = PkCenterNotify::instance()->findSession(info.bind.peer))
        set_title(pk_session_shown_name(*node));

    if (disconnect_button != nullptr && !disconnect_button->get_sensitive()) disconnect_button->set_sensitive(true);

    if (resolution_value_label != nullptr) resolution_value_label->set_text(pk_statistic_resolution_text(mode));
    if (encryption_value_label != nullptr) encryption_value_label->set_text(pk_statistic_encryption_text(flags));
    if (connected_value_label != nullptr) connected_value_label->set_text(pk_statistic_connected_text(seconds));
    if (bitrate_value_label != nullptr) bitrate_value_label->set_text(bitrateText(count));
    if (source_value_label != nullptr) source_value_label->set_text(channelDisplayName(info.bind.channel));
    if (sound_value_label != nullptr)
        sound_value_label->set_text(soundCountsText(info.sound, kind == PK_STATISTIC_INCOMING));
}

// Clears the values without hiding the window, unlike closeForBind. The node is matched through
// the channel the binder has for it, because the window itself may know only a channel key.
void StatisticWindow::resetForNode(const PkXID &nodeId)
{
    std::shared_ptr<PkBinder> binder = PkBinder::instance();
    if (!binder->isActive(PkXID())) return;
    if (binder->findBoundChannel(nodeId) == channelKey()) setCaptions();
}

void StatisticWindow::closeForBind(const PkMediaBindDescriptor &bind)
{
    if (bind.channel != channelKey()) return;
    // The reset comes before hiding because a broadcast or chooser window stays open and must not
    // keep the figures of the ended connection.
    setCaptions();
    hideUnlessBroadcast();
}

void StatisticWindow::refreshAvatar() { showPeerAvatar(); }

// Clears the former channel's figures at once, so they are not read as those of the new selection
// before its first report arrives.
void StatisticWindow::onChannelChanged() { setCaptions(); }

void StatisticWindow::onDisconnectClicked()
{
    // Held across the nested loop of the question: the window may be hidden
    // and unlisted meanwhile.
    std::shared_ptr<StatisticWindow> self = shared_from_this();
    std::shared_ptr<MessageDialog> answer =
        showMessageDialog<MessageDialog>(get_application(), self, PK_MESSAGE_QUESTION, pk_translate("Disconnect"),
                                         pk_translate("Do you want to finish current session?"),
                                         pk_translate("Yes"), pk_translate("No"), kZeroId);
    // A missing answer counts as a refusal, so the connection ends only on an explicit Yes.
    if (!answer || answer->declined != 0) return;

    pk_binder_unbind(channelKey(), false);
    setCaptions();
    IncomingWindowsManager::instance()->refreshFirst(get_application());
    // Hiding is last because it closes the window; the steps before it still use the window's
    // channel key, labels and application.
    hideUnlessBroadcast();
}

void StatisticWindow::hideUnlessBroadcast()
{
    if (PkBinder::instance()->mode == PK_BINDER_MODE_BROADCAST) return;
    // A zero id marks a chooser window, which is not bound to a single channel and so outlives any
    // one connection.
    if (pi_window_id_is_zero(id)) return;
    uint8_t ownId[PI_WINDOW_ID_SIZE];
    // A local copy is passed so that the argument does not point into the window that is being
    // hidden.
    memcpy(ownId, id, sizeof(ownId));
    PiApplication::hideWindow<StatisticWindow>(get_application(), ownId);
}

void StatisticWindow::onShow()
{
    // A new relay is made for each showing and kept in the member, because onHide needs the same
    // object to remove it from the centre.
    relay = std::make_shared<StatisticRelay>(weak_from_this(), peerId);
    PkCenterNotify::instance()->addObserver(relay);
    std::shared_ptr<PiTheme> theme = PiTheme::instance();
    // Applied once by hand, since the listener added below is for later theme changes.
    restyle(theme->effectiveTheme());
    if (std::shared_ptr<StatisticWindow> self = weak_from_this().lock()) theme->addListener(self);
}

void StatisticWindow::onHide()
{
    if (std::shared_ptr<StatisticWindow> self = weak_from_this().lock()) PiTheme::instance()->removeListener(self);
    if (relay) {
        PkCenterNotify::instance()->removeObserver(relay);
        relay.reset();
    }
    // Closing follows the removal of both registrations.
    close();
}

// This and the three operations below take the same path as the relay, passing on a weak pointer
// and touching no widget, so a direct call behaves like one through the centre.
void StatisticWindow::onNodeOffline(PkSession *node) { relay_node_offline(weak_from_this(), node); }

void StatisticWindow::onNodeFieldChanged(PkSession *node, const PkXID &field, const PkBuffer &value)
{
    (void)field, (void)value;
    relay_node_field_changed(weak_from_this(), peerId, node);
}

void StatisticWindow::onChannelInfo(const PkMediaChannelInfo &info) { relay_channel_info(weak_from_this(), info); }

void StatisticWindow::onBindClosed(PkSession *node, const PkMediaBindDescriptor &bind)
{
    (void)node;
    relay_bind_closed(weak_from_this(), bind);
}

// On every false return the picture already shown is left in place, so a peer without a session or
// an avatar does not blank the image.
bool StatisticWindow::showPeerAvatar()
{
    if (icon_image == nullptr) return false;
    std::shared_ptr<PkSession> node = PkCenterNotify::instance()->findSession(peerId);
    if (!node) return false;
    // Made at the window's scale and drawn at it, so that it stays sharp.
    const int scale = std::max(1, icon_image->get_scale_factor());
    Glib::RefPtr<Gdk::Pixbuf> picture =
        PiPixbuf::avatar(*node, PK_STATISTIC_ICON_SIZE * scale, PK_STATISTIC_ICON_SIZE * scale);
    if (!picture) return false;
    PiPixbuf::showPicture(*icon_image, picture, scale);
    return true;
}
