// What the settings dialog does on OK: the widgets and the pending name and
// avatar become settings, engine requests and published profile fields.
#include <climits>
#include <cstring>

#include "engine/devices.h"
#include "engine/node.h"
#include "engine/session.h"
#include "services/media.h"
#include "services/settings.h"
#include "services/xml_objects.h"
#include "toolkit/pixbuf.h"
#include "windows/dialogs/settings_dialog.h"

namespace {

// The device id behind a list row: NONE_ID for a row with no device behind
// it, DEFAULT_DEVICE_ID when the list is empty.
template <class Device>
PkXID id_of_row(const std::vector<Device> &devices, int row)
{
    // Tested before the row, so an answered but empty list gives the default device whatever the
    // combobox shows.
    if (devices.empty()) return PkXID::fromText(DEFAULT_DEVICE_ID);
    // The sign is checked before the cast: -1, GTK's "no active row", would otherwise turn into a
    // huge index. It falls through to NONE_ID instead.
    if (row >= 0 && size_t(row) < devices.size()) return devices[row].id;
    return PkXID::fromText(NONE_ID);
}

// A missing combobox reads like one with no active row, so callers have a single case, -1, to
// handle.
int active_row_of(Gtk::ComboBoxText *combo) { return combo != nullptr ? combo->get_active_row_number() : -1; }

PkXID field_key(const char *name) { return PkXID::fromText(name); }

}  // namespace

// Works on one settings copy from top to bottom. Each value is replaced by a new object, and a
// step whose control or pending state is missing either leaves the stored value or writes its
// fallback.
void SettingsDialog::applySettings()
{
    const std::shared_ptr<AppSettings> settings = loadAppSettings();

    if (!userName.empty()) {
        settings->userInfoName = std::make_shared<PkXMLStringObject>(userName);
        // Going through c_str() ends the name at its first zero byte. What is published is the key
        // of the id made from the name, not the text.
        const PkXID name = PkXID::fromText(std::string_view(userName.c_str()));
        pk_node_field_publish(field_key("node.userid.field"), name.key, sizeof(name.key));
    }

    // A list the engine has not answered yet shows no device: its choice
    // (the stored one, or the default after Default) is what OK keeps.
    PkXID audioId = audioListed ? id_of_row(audioSources, active_row_of(audioSourceCombobox)) : audioChoice;
    // The switch is applied last and so overrides the row or the pending choice.
    if (audioDisableCheckbutton != nullptr && audioDisableCheckbutton->get_active())
        audioId = PkXID::fromText(NONE_ID);
    settings->audioDevice = std::make_shared<PkXMLUUIDObject>(audioId);
    pk_settings_select_source(PK_MEDIA_AUDIO, audioId);

    const PkXID displayId = videoListed ? id_of_row(videoSources, active_row_of(videoSourceCombobox)) : videoChoice;
    settings->videoDevice = std::make_shared<PkXMLUUIDObject>(displayId);
    pk_settings_select_source(PK_MEDIA_VIDEO, displayId);

    // Until the list has arrived its only row is the waiting one, and row 0 would be taken for the
    // first mode; -1 skips the block and keeps the stored resolution.
    const int encoderRow = videoListed ? active_row_of(videoEncoderCombobox) : -1;
    if (encoderRow >= 0 && uint64_t(encoderRow) < pk_media_device_property_count(displayId)) {
        const PkVideoMode mode = pk_media_device_property(displayId, uint32_t(encoderRow));
        // The stored mode is the one read back from its text form, while the device below gets the
        // mode as listed.
        settings->videoResolution =
            std::make_shared<PkXMLResolutionObject>(pk_video_mode_from_text(pk_video_mode_to_text(mode, true)));
        pk_media_set_device_property(displayId, mode);
    }

    const std::vector<std::string> policies = PkXMLBitratePolicyObject::values();
    const int32_t policyRow = active_row_of(bitratePolicyCombobox);
    auto policy = std::make_shared<PkXMLBitratePolicyObject>();
    // Rows are matched to values by position, so the combobox must be filled in the order of
    // values().
    policy->fromString(policyRow >= 0 && size_t(policyRow) < policies.size() ? policies[policyRow] : "adaptive");
    settings->bitratePolicy = policy;
    engine_post_command(ENGINE_CMD_SET_BITRATE_POLICY, &policyRow, sizeof(policyRow));

    const std::vector<std::string> delays = PkXMLPlaybackObject::values();
    const int delayRow = active_row_of(playbackMethodCombobox);
    auto delay = std::make_shared<PkXMLPlaybackObject>();
    delay->fromString(delayRow >= 0 && size_t(delayRow) < delays.size() ? delays[delayRow] : "3000");
    settings->playbackDelay = delay;
    EnginePlaybackLatency latency;
    // Clears the reserved bytes too, so no stack contents reach the engine.
    memset(&latency, 0, sizeof(latency));
    latency.medium = UINT32_MAX;  // -1: audio and video
    const int64_t noValue = INT64_MIN;
    // Writes three 8-byte values at offsets 4, 12 and 20 of the reserved bytes; memcpy, as those
    // places need not be aligned for an int64_t.
    for (int i = 0; i < 3; i++) memcpy(latency.reserved + 4 + 8 * i, &noValue, sizeof(noValue));
    // The text must be a number, since stoll throws on anything else. "3000" becomes 3000000000,
    // which needs the 64-bit multiplication.
    latency.delay = uint64_t(std::stoll(delay->toString())) * 1000000ull;
    engine_post_command(ENGINE_CMD_SET_PLAYBACK_LATENCY, &latency, sizeof(latency));

    settings->videoOntop =
        std::make_shared<PkXMLBooleanObject>(videoOntopCheckbox != nullptr && videoOntopCheckbox->get_active());

    const EngineCodecRef decoder{PK_MEDIA_VIDEO, active_row_of(videoDecoderCombobox)};
    // The choice is stored only when the engine took it; with no engine running the call answers
    // -100 and the stored decoder stays.
    if (pk_settings_control(ENGINE_CTL_DECODER_SELECT, &decoder, sizeof(decoder)) >= 0)
        settings->videoDecoder = std::make_shared<PkXMLNumberObject>(decoder.index);

    // Zero means the avatar was not touched. Otherwise a set picture replaces the stored one and a
    // null picture, left by Default, clears it.
    if (avatarChanges != 0) {
        if (avatarPicture) {
            std::vector<uint8_t> jpeg(PK_AVATAR_JPEG_MAX);
            // Goes in as the room in the buffer and comes back as the size of the JPEG.
            size_t length = jpeg.size();
            if (PiPixbuf::toJpeg(avatarPicture, jpeg.data(), length) == 0 && length <= jpeg.size()) {
                jpeg.resize(length);
                // Published before the move on the next line, which leaves the vector without its
                // bytes.
                pk_node_field_publish(field_key("node.avatar.field"), jpeg.data(), jpeg.size());
                settings->avatar = std::make_shared<PkXMLDataObject>(std::move(jpeg));
            }
        } else {
            settings->avatar = std::make_shared<PkXMLDataObject>();
            pk_node_field_publish(field_key("node.avatar.field"), nullptr, 0);
        }
    }

    if (captureMouseCheckbutton != nullptr) {
        const bool capture = captureMouseCheckbutton->get_active();
        settings->userCaptureMousePointer = std::make_shared<PkXMLBooleanObject>(capture);
        const EngineCommandFlag flag{1, capture ? 1u : 0u};
        engine_post_command(ENGINE_CMD_SET_SHOW_CURSOR, &flag, sizeof(flag));
    }

    // The file is written once, after the last value is set, so it never holds half of the
    // changes.
    saveAppSettings(settings);
}
