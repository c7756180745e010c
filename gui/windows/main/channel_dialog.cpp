/*
 * Fills a combo box with one entry per channel record of a peer's session and turns the chosen row
 * back into a channel key. The constructor binds the widgets and sets texts and picture; run()
 * does the lookup, so peerId must be written before it. The list is rebuilt on each run, and the
 * row number serves as the channel index both when filling and when reading back, through
 * channels_broadcast_channel.
 */
#include "windows/main/channel_dialog.h"

#include <vector>

#include "core/names.h"
#include "services/centre.h"
#include "services/remote_nodes.h"
#include "services/resources.h"
#include "services/user_texts.h"
#include "toolkit/accessible.h"
#include "toolkit/pixbuf.h"

PkXID channels_broadcast_channel(uint32_t index)
{
    CoreName name;
    // The index is printed as eight upper-case hex digits, so index 10 gives
    // p2m.bnd.0000000A.chnl.
    core_name_format(&name, "p2m.bnd.%08X.chnl", index);
    return PkXID(name);
}

ChannelsDialog::ChannelsDialog(GtkDialog *cobject, const Glib::RefPtr<Gtk::Builder> &builder)
    : VeltranaDialog(cobject)
{
    builder->get_widget("channels_combobox", channelsCombobox);
    builder->get_widget("channels_image", channelsImage);
    builder->get_widget("connect_button", connectButton);

    pi_set_button_texts({{connectButton, pk_translate("Connect")}});
    if (channelsCombobox != nullptr) pi_set_accessible_name(*channelsCombobox, pk_translate("Channels list"));
    if (channelsImage != nullptr) {
        const std::vector<uint8_t> png = loadPngResource(CHANNELS_DIALOG_PNG);
        PiPixbuf::setImage(*channelsImage, std::vector<char>(png.begin(), png.end()), PI_PIXBUF_KIND_ENCODED,
                           CHANNELS_DIALOG_PICTURE_SIZE, CHANNELS_DIALOG_PICTURE_SIZE);
    }
    set_title(pk_translate("Channels list"));
}

int ChannelsDialog::run()
{
    // Cleared ahead of the early return, so a dialog run again cannot hand back the choice of its
    // previous run.
    selectedChannel = PkXID();
    const std::shared_ptr<PkSession> node = PkCenterNotify::instance()->findSession(peerId);
    if (!node) return -1;

    // Row i stands for channel index i: the list is built from the count of
    // the node's records alone.
    const size_t count = pk_session_channels(*node).size();
    if (channelsCombobox != nullptr) {
        channelsCombobox->remove_all();
        for (size_t i = 0; i < count; i++)
            channelsCombobox->append(channelDisplayName(channels_broadcast_channel(static_cast<uint32_t>(i))));
        if (count != 0) channelsCombobox->set_active(0);
    }

    const int response = VeltranaDialog::run();
    if (response != Gtk::RESPONSE_OK || channelsCombobox == nullptr) return response;
    // An empty list has no active row: "Connect" then chooses nothing
    // rather than a channel the streamer never announced.
    const int row = channelsCombobox->get_active_row_number();
    // The sign is tested first because -1 cast to size_t would become a huge number.
    if (row >= 0 && static_cast<size_t>(row) < count)
        selectedChannel = channels_broadcast_channel(static_cast<uint32_t>(row));
    return response;
}
