/*
 * Fills the settings dialog from the stored settings, keeps its capture source lists up to date
 * while it is open, and applies the user's choices when the dialog is answered with Ok. The
 * constructor finds and labels the widgets and loads the stored values, while device lists are
 * read on a worker and arrive later through the main loop. Each source list mirrors a vector of
 * devices, so a row number is an index into that vector and both have to change together. The free
 * functions send requests to the engine's control channel and build the row texts.
 */
#include "windows/dialogs/settings_dialog.h"

#include <glibmm/main.h>

#include <cstdio>
#include <cstring>

#include "core/names.h"
#include "core/notify.h"
#include "engine/devices.h"
#include "engine/names.h"
#include "engine/node.h"
#include "engine/session.h"
#include "services/codecs.h"
#include "services/config.h"
#include "services/media.h"
#include "services/settings.h"
#include "services/user_texts.h"
#include "services/xml_objects.h"
#include "toolkit/accessible.h"
#include "toolkit/css.h"
#include "toolkit/info.h"
#include "toolkit/keys.h"
#include "toolkit/main_loop.h"
#include "toolkit/pixbuf.h"
#include "windows/dialogs/text_input_dialog.h"

namespace {

// The name is formatted on the first call and kept for the life of the process; C++ guarantees
// that the initialisation of a local static runs once even when several threads arrive together.
const CoreName &control_channel()
{
    static const CoreName name = [] {
        CoreName made;
        core_name_format(&made, "%s", ENGINE_CONTROL_SERVICE);
        return made;
    }();
    return name;
}

PkXID id_of_text(const char *text) { return PkXID::fromText(text); }

// A mode counts as complete only when none of its four fields is 0 or all ones. For example
// 1920x1080 at 60/1 passes, while the same size with a rate of 60/0 does not. The row texts use
// this to tell a real mode from an automatic one.
bool mode_complete(const PkVideoMode &mode)
{
    const uint32_t fields[] = {mode.width, mode.height, mode.rateNumerator, mode.rateDenominator};
    for (uint32_t field : fields)
        if (field == 0 || field == 0xFFFFFFFFu) return false;
    return true;
}

// "%ux%u@%u Hz", the rate truncated (the numerator alone when the
// denominator is 0), cut to 31 characters.
std::string mode_text(const PkVideoMode &mode)
{
    // The division is done in double and then truncated, so 30000/1001 (29.97) shows as 29 and not
    // as 30. Testing the denominator first avoids a division by zero, whose infinite result could
    // not be converted to an integer.
    const uint32_t rate = mode.rateDenominator == 0
                              ? mode.rateNumerator
                              : uint32_t(double(mode.rateNumerator) / double(mode.rateDenominator));
    char text[32];
    snprintf(text, sizeof(text), "%ux%u@%u Hz", mode.width, mode.height, rate);
    return text;
}

// The row and id a source list starts on: DEFAULT_DEVICE_ID keeps itself on
// row 0, a stored id its own row, anything else row 0 with the first id.
template <class Device>
std::pair<int, PkXID> pick_source(const std::vector<Device> &devices, const PkXID &stored)
{
    // The default id is tested before the search and handed back unchanged, so the engine is later
    // told "default" and not the id of the device that happens to stand on row 0.
    if (stored == id_of_text(DEFAULT_DEVICE_ID)) return {0, stored};
    for (size_t i = 0; i < devices.size(); i++)
        if (devices[i].id == stored) return {int(i), devices[i].id};
    return {0, devices.front().id};
}

// A value that is missing or is not a UUID object reads as NONE_ID, so callers get an id in every
// case but can't tell "nothing stored" from "none chosen" by it.
PkXID stored_id(const std::shared_ptr<PkXMLObject> &value)
{
    const auto *uuid = dynamic_cast<const PkXMLUUIDObject *>(value.get());
    return uuid != nullptr ? uuid->value : id_of_text(NONE_ID);
}

// The device a listed source list stands on; the list's choice otherwise.
template <class Device>
PkXID current_source(const std::vector<Device> &devices, Gtk::ComboBoxText *list, bool listed, const PkXID &choice)
{
    if (!listed || list == nullptr) return choice;
    const int row = list->get_active_row_number();
    return row >= 0 && size_t(row) < devices.size() ? devices[row].id : choice;
}

}  // namespace

// Sends one request to the engine and waits for its result. Negative means failure: -100 when
// there is no current session or running node, -1 when the answer came back short, otherwise the
// value core_notify gave. A caller that needs no answer passes null for it.
int32_t pk_settings_control(uint32_t code, const void *request, uint64_t length, void *answer, uint64_t answerLength)
{
    if (engine_session_current() == nullptr || engine_node_running() == nullptr) return -100;
    // The variable goes in holding the room for the answer and is compared with that size
    // afterwards. A structure filled only in part is reported as a failure, so callers never read
    // fields that were not delivered: 120 bytes answered out of 200 gives -1.
    uint64_t answered = answerLength;
    const CoreResult result =
        core_notify(&control_channel(), code, request, length, answer, answer != nullptr ? &answered : nullptr);
    if (result >= 0 && answer != nullptr && answered < answerLength) return -1;
    return result;
}

// The result of the request is dropped, so with no engine running the call simply has no effect.
void pk_settings_select_source(uint32_t kind, const PkXID &id)
{
    EngineDeviceRef request;
    // The structure is sent as raw bytes, so it is zeroed whole first; padding and fields not set
    // below then carry no stray stack contents.
    memset(&request, 0, sizeof(request));
    request.media = kind;
    memcpy(request.id.key, id.key, sizeof(id.key));
    // Has to follow the copy of the key, since the name is completed from the id already in place.
    core_name_make(&request.id);
    pk_settings_control(ENGINE_CTL_SOURCE_SELECT, &request, sizeof(request));
}

// An incomplete mode stands for letting the engine choose. A complete one, such as 1280x720 at
// 30/1, becomes "1280x720@30 Hz". fillVideoSources also compares these texts to see whether a row
// still means the same mode after a refill.
Glib::ustring pk_settings_mode_row(const PkVideoMode &mode)
{
    if (!mode_complete(mode)) return pk_translate("Automatic best");
    return mode_text(mode);
}

// Builds a row of the form "kind / family / codec / largest mode max.". An acceleration of 0 marks
// the automatic entry, which has no details to show.
Glib::ustring pk_settings_decoder_row(const CoreVideoCodecDesc &desc)
{
    if (desc.acceleration == 0) return pk_translate("Automatic best");
    // The platform hardware text is the starting value and remains for combinations that none of
    // the three tests below matches. Class 2 with acceleration 1, for instance, ends as "Third
    // party software decoder".
    const char *kind = N_("Platform hardware decoder");
    if (desc.codec_class == 1 && desc.acceleration == 1) kind = N_("Platform software decoder");
    if (desc.codec_class == 2 && desc.acceleration == 2) kind = N_("Third party hardware decoder");
    if (desc.codec_class == 2 && desc.acceleration == 1) kind = N_("Third party software decoder");
    // The evaluated maximum is preferred because it is the more specific figure; when one of its
    // four fields is 0 or all ones, the registered maximum mode is shown in its place.
    const PkVideoMode limit{desc.evaluated_maximum.width, desc.evaluated_maximum.height,
                            desc.evaluated_maximum.rate_num, desc.evaluated_maximum.rate_den};
    const PkVideoMode registered{desc.maximum_mode.width, desc.maximum_mode.height, desc.maximum_mode.rate_num,
                                 desc.maximum_mode.rate_den};
    // The family text comes from the engine: bounded by its field.
    const std::string family(desc.family, strnlen(desc.family, sizeof(desc.family)));
    return pk_translate(kind) + " / " + family + " / " + pk_codec_name_in(desc) + " / " +
           pk_video_mode_to_text(mode_complete(limit) ? limit : registered, true) + " " + pk_translate("max.");
}

// Gives a sentence like "Allowed symbols for <word> (from 6 to 32 chars): 'A-Z' ...". The limits
// and symbols here are only text, so a change of the rule itself has to be repeated in this
// string.
Glib::ustring pk_settings_name_rule()
{
    VeltranaAppInfo info;
    return pk_translate("Allowed symbols for") + " " + info.handleWord(true) + " (" + pk_translate("from") + " 6 " +
           pk_translate("to") + " 32 " + pk_translate("chars") + "):" +
           " 'A-Z' 'a-z' '0-9' '_+-(){}[]<>!@#$^&*=.,:;| '";
}

// A combo box reads its current item, a help button and the two event boxes
// nothing: each is named by the caption it stands beside. The help buttons
// all read "Help" and say which setting they explain.
void SettingsDialog::nameControls()
{
    const struct {
        Gtk::Widget *control;
        Gtk::Button *help;
        const char *caption;
    } rows[] = {
        {captureMouseCheckbutton, captureHelpButton, N_("Capture mouse pointer")},
        {audioSourceCombobox, audioHelpButton, N_("Audio capture source")},
        {videoSourceCombobox, videoHelpButton, N_("Video capture source")},
        {videoEncoderCombobox, encoderHelpButton, N_("Video encoder resolution")},
        {bitratePolicyCombobox, bitrateHelpButton, N_("Bitrate policy")},
        {playbackMethodCombobox, playbackHelpButton, N_("Playback method")},
        {videoDecoderCombobox, decoderHelpButton, N_("Video decoder")},
        {videoOntopCheckbox, windowHelpButton, N_("Viewer window always on top")},
    };
    for (const auto &row : rows) {
        const Glib::ustring caption = pk_translate(row.caption);
        // A check button is named by its own label already.
        if (row.control != nullptr && dynamic_cast<Gtk::CheckButton *>(row.control) == nullptr)
            pi_set_accessible_name(*row.control, caption);
        if (row.help != nullptr) {
            pi_set_accessible_name(*row.help, pk_translate("Help"));
            pi_set_accessible_description(*row.help, caption);
        }
    }
    VeltranaAppInfo info;
    const struct {
        Gtk::EventBox *box;
        Glib::ustring name, description;
    } boxes[] = {
        {avatarEventBox, pk_translate("Avatar picture"), pk_translate("Please choose your avatar image")},
        {veltnameEventBox, info.handleWord(false), pk_translate("Please enter your") + " " + info.handleWord(true)},
    };
    for (const auto &clickable : boxes) {
        if (clickable.box == nullptr) continue;
        // An event box is a plain container to assistive technology. As these two answer clicks,
        // Enter and space, they are announced as push buttons.
        pi_set_accessible_role(*clickable.box, ATK_ROLE_PUSH_BUTTON);
        pi_set_accessible_name(*clickable.box, clickable.name);
        pi_set_accessible_description(*clickable.box, clickable.description);
    }
}

// Gtk::Builder sets the pointer to null when the interface has no widget of that name and type,
// which is why the other methods test a widget before using it. This must run before every other
// step of the constructor.
void SettingsDialog::findWidgets(const Glib::RefPtr<Gtk::Builder> &builder)
{
    builder->get_widget("main_stack", mainStack);
    builder->get_widget("general_grid", generalGrid);
    builder->get_widget("streamer_grid", streamerGrid);
    builder->get_widget("viewer_grid", viewerGrid);
    builder->get_widget("capture_box", captureBox);
    builder->get_widget("ok_button", okButton);
    builder->get_widget("cancel_button", cancelButton);
    builder->get_widget("default_button", defaultButton);
    builder->get_widget("capture_help_button", captureHelpButton);
    builder->get_widget("audio_help_button", audioHelpButton);
    builder->get_widget("video_help_button", videoHelpButton);
    builder->get_widget("encoder_help_button", encoderHelpButton);
    builder->get_widget("bitrate_help_button", bitrateHelpButton);
    builder->get_widget("playback_help_button", playbackHelpButton);
    builder->get_widget("decoder_help_button", decoderHelpButton);
    builder->get_widget("window_help_button", windowHelpButton);
    builder->get_widget("avatar_image", avatarImage);
    builder->get_widget("capture_help_image", captureHelpImage);
    builder->get_widget("audio_help_image", audioHelpImage);
    builder->get_widget("video_help_image", videoHelpImage);
    builder->get_widget("encoder_help_image", encoderHelpImage);
    builder->get_widget("bitrate_help_image", bitrateHelpImage);
    builder->get_widget("playback_help_image", playbackHelpImage);
    builder->get_widget("decoder_help_image", decoderHelpImage);
    builder->get_widget("window_help_image", windowHelpImage);
    builder->get_widget("avatar_label", avatarLabel);
    builder->get_widget("username_label", usernameLabel);
    builder->get_widget("veltname_label", veltnameLabel);
    builder->get_widget("audio_source_label", audioSourceLabel);
    builder->get_widget("video_source_label", videoSourceLabel);
    builder->get_widget("video_encoder_label", videoEncoderLabel);
    builder->get_widget("bitrate_policy_label", bitratePolicyLabel);
    builder->get_widget("playback_method_label", playbackMethodLabel);
    builder->get_widget("video_decoder_label", videoDecoderLabel);
    builder->get_widget("capture_mouse_checkbutton", captureMouseCheckbutton);
    builder->get_widget("audio_disable_checkbutton", audioDisableCheckbutton);
    builder->get_widget("video_ontop_checkbox", videoOntopCheckbox);
    builder->get_widget("audio_source_combobox", audioSourceCombobox);
    builder->get_widget("video_source_combobox", videoSourceCombobox);
    builder->get_widget("video_encoder_combobox", videoEncoderCombobox);
    builder->get_widget("bitrate_policy_combobox", bitratePolicyCombobox);
    builder->get_widget("playback_method_combobox", playbackMethodCombobox);
    builder->get_widget("video_decoder_combobox", videoDecoderCombobox);
    builder->get_widget("veltname_event_box", veltnameEventBox);
    builder->get_widget("avatar_event_box", avatarEventBox);
    builder->get_widget("general1_separator", general1Separator);
    builder->get_widget("general3_separator", general3Separator);
    builder->get_widget("streamer1_separator", streamer1Separator);
    builder->get_widget("streamer2_separator", streamer2Separator);
    builder->get_widget("streamer3_separator", streamer3Separator);
    builder->get_widget("viewer1_separator", viewer1Separator);
    builder->get_widget("viewer2_separator", viewer2Separator);
}

// The name reads as a link, and both clickable boxes answer clicks and keys.
void SettingsDialog::connectSignals()
{
    if (veltnameLabel != nullptr) {
        PiCSSLabel rule;
        rule.color(0x007AFF).fontBold();
        rule.apply(*veltnameLabel);
    }
    for (Gtk::EventBox *box : {veltnameEventBox, avatarEventBox})
        if (box != nullptr) box->add_events(Gdk::BUTTON_PRESS_MASK | Gdk::BUTTON_RELEASE_MASK);

    if (audioDisableCheckbutton != nullptr)
        audioDisableCheckbutton->signal_clicked().connect(sigc::mem_fun(*this, &SettingsDialog::onAudioDisableToggled));
    if (videoSourceCombobox != nullptr)
        videoSourceCombobox->signal_changed().connect(sigc::mem_fun(*this, &SettingsDialog::onVideoSourceChanged));
    if (defaultButton != nullptr)
        defaultButton->signal_clicked().connect(sigc::mem_fun(*this, &SettingsDialog::onDefaultClicked));
    if (veltnameEventBox != nullptr)
        veltnameEventBox->signal_button_release_event().connect(sigc::mem_fun(*this, &SettingsDialog::onNameReleased),
                                                                true);
    if (avatarEventBox != nullptr)
        avatarEventBox->signal_button_release_event().connect(sigc::mem_fun(*this, &SettingsDialog::onAvatarReleased),
                                                              true);
    // The two clickable settings answer Enter and space as a click.
    if (veltnameEventBox != nullptr) pi_widget_activate_on_keys(*veltnameEventBox, [this] { onNameReleased(nullptr); });
    // The key route has no button event to pass on, so both release handlers are called with null
    // and may not rely on the event being there.
    if (avatarEventBox != nullptr) pi_widget_activate_on_keys(*avatarEventBox, [this] { onAvatarReleased(nullptr); });
    signal_show().connect(sigc::mem_fun(*this, &SettingsDialog::onShow), true);
    const std::pair<Gtk::Button *, void (SettingsDialog::*)()> helps[] = {
        {captureHelpButton, &SettingsDialog::onCaptureHelpClicked},
        {audioHelpButton, &SettingsDialog::onAudioHelpClicked},
        {videoHelpButton, &SettingsDialog::onVideoHelpClicked},
        {encoderHelpButton, &SettingsDialog::onEncoderHelpClicked},
        {bitrateHelpButton, &SettingsDialog::onBitrateHelpClicked},
        {playbackHelpButton, &SettingsDialog::onPlaybackHelpClicked},
        {decoderHelpButton, &SettingsDialog::onDecoderHelpClicked},
        {windowHelpButton, &SettingsDialog::onWindowHelpClicked},
    };
    // One loop connects every help button through its member pointer; a new help button needs an
    // entry in this table and also in those of nameControls and styleHelpButtons.
    for (const auto &help : helps)
        if (help.first != nullptr) help.first->signal_clicked().connect(sigc::mem_fun(*this, help.second), true);
}

void SettingsDialog::showTexts()
{
    // A page title is a child property of the stack and not of the page, so both the stack and the
    // grid have to exist.
    if (mainStack != nullptr) {
        if (generalGrid != nullptr) mainStack->child_property_title(*generalGrid) = pk_translate("General");
        if (streamerGrid != nullptr) mainStack->child_property_title(*streamerGrid) = pk_translate("Streamer");
        if (viewerGrid != nullptr) mainStack->child_property_title(*viewerGrid) = pk_translate("Viewer");
    }
    VeltranaAppInfo info;
    const std::pair<Gtk::Button *, const char *> answers[] = {
        {okButton, N_("Ok")},
        {cancelButton, N_("Cancel")},
        {defaultButton, N_("Default")},
    };
    std::vector<std::pair<Gtk::Button *, Glib::ustring>> answerLabels;
    for (const auto &caption : answers) answerLabels.emplace_back(caption.first, pk_translate(caption.second));
    // The three answer buttons are handed over in a single call as one group, unlike the captions
    // below, which are set one by one.
    pi_set_button_texts(answerLabels);
    const std::pair<Gtk::Button *, const char *> buttons[] = {
        {captureMouseCheckbutton, N_("Capture mouse pointer")},
        {audioDisableCheckbutton, N_("Disable audio capture")},
        {videoOntopCheckbox, N_("Viewer window always on top")},
    };
    for (const auto &caption : buttons)
        if (caption.first != nullptr) caption.first->set_label(pk_translate(caption.second));
    const std::pair<Gtk::Label *, const char *> labels[] = {
        {avatarLabel, N_("Avatar picture")},
        {audioSourceLabel, N_("Audio capture source")},
        {videoSourceLabel, N_("Video capture source")},
        {videoEncoderLabel, N_("Video encoder resolution")},
        {bitratePolicyLabel, N_("Bitrate policy")},
        {playbackMethodLabel, N_("Playback method")},
        {videoDecoderLabel, N_("Video decoder")},
    };
    for (const auto &caption : labels)
        if (caption.first != nullptr) caption.first->set_text(pk_translate(caption.second));
    if (usernameLabel != nullptr) usernameLabel->set_text(info.handleWord(false));
}

// Flat round help buttons with the help icon; a viewer's capture help stays
// as it is, hidden with the capture box.
void SettingsDialog::styleHelpButtons(bool streamer)
{
    const std::pair<Gtk::Button *, Gtk::Image *> helpIcons[] = {
        {streamer ? captureHelpButton : nullptr, captureHelpImage},
        {audioHelpButton, audioHelpImage},
        {videoHelpButton, videoHelpImage},
        {encoderHelpButton, encoderHelpImage},
        {bitrateHelpButton, bitrateHelpImage},
        {playbackHelpButton, playbackHelpImage},
        {decoderHelpButton, decoderHelpImage},
        {windowHelpButton, windowHelpImage},
    };
    const std::vector<uint8_t> png = PiWindowIcon::png(PK_PNG_HELP_ICON);
    const std::vector<char> helpIcon(png.begin(), png.end());
    // The button and its image are handled separately. For a viewer the null button in the first
    // entry skips only the styling, and the capture help image is still set.
    for (const auto &help : helpIcons) {
        if (help.first != nullptr) {
            PiCSSButton rule;
            PiCSSObject none;
            // The theme's border and background pictures are cleared along with the border width,
            // because a picture left in place would still draw a frame around the round icon.
            rule.borderWidth(0).minWidth(10).minHeight(10).border(0).borderImage(none).backgroundImage(none);
            PiCSSItem::applyCss(*help.first, rule.toCss(), "circular");
            help.first->set_size_request(PK_HELP_ICON_SIDE, PK_HELP_ICON_SIDE);
        }
        if (help.second != nullptr)
            PiPixbuf::setImage(*help.second, helpIcon, PI_PIXBUF_KIND_ENCODED, PK_HELP_ICON_SIDE, PK_HELP_ICON_SIDE);
    }
}

// sourcesOwner is a small shared object holding the dialog's address, and it goes away with the
// dialog. It is needed because loadSettings asks for the device list from inside this constructor,
// when weak_from_this() can't yet give a usable pointer.
SettingsDialog::SettingsDialog(GtkDialog *cobject, const Glib::RefPtr<Gtk::Builder> &builder)
    : VeltranaDialog(cobject), sourcesOwner(std::make_shared<SettingsDialog *>(this))
{
    findWidgets(builder);
    connectSignals();
    showTexts();
    nameControls();
    set_title(pk_translate("Settings"));

    // Without a sending role the streamer page and the capture box are hidden, not removed: their
    // widgets still exist and are filled like the others.
    const bool streamer = PkConfig::instance()->sendRoles != 0;
    if (!streamer) {
        if (streamerGrid != nullptr) streamerGrid->hide();
        if (captureBox != nullptr) captureBox->hide();
    }

    loadSettings();
    styleHelpButtons(streamer);
}

void SettingsDialog::loadSettings()
{
    const std::shared_ptr<AppSettings> settings = loadAppSettings();
    // The stored ids are kept as the choice until the device lists arrive; the first fill then
    // looks them up to find the row to start on.
    audioChoice = stored_id(settings->audioDevice);
    videoChoice = stored_id(settings->videoDevice);
    const std::string waiting = VeltranaAppInfo().pleaseWaitText();
    // The three lists that depend on the devices show a waiting text and stay insensitive until
    // showSources fills them, so the placeholder can't be taken for a choice.
    for (Gtk::ComboBoxText *list : {audioSourceCombobox, videoSourceCombobox, videoEncoderCombobox}) {
        if (list == nullptr) continue;
        list->remove_all();
        list->append(waiting);
        list->set_active(0);
        list->set_sensitive(false);
    }
    // Asks for both kinds and returns at once. The answer is handled by a later turn of the main
    // loop, after the remaining settings have been loaded.
    requestSources(-1);

    // Looks at the stored object itself instead of audioChoice, because stored_id gives NONE_ID
    // for a missing value too. Only an explicitly stored NONE_ID ticks the box.
    const auto *audioDevice = dynamic_cast<const PkXMLUUIDObject *>(settings->audioDevice.get());
    if (audioDisableCheckbutton != nullptr)
        audioDisableCheckbutton->set_active(audioDevice != nullptr && audioDevice->value == id_of_text(NONE_ID));

    if (bitratePolicyCombobox != nullptr) {
        bitratePolicyCombobox->remove_all();
        const std::vector<std::string> values = PkXMLBitratePolicyObject::values();
        // Row 0 stays selected when the stored policy matches none of the known values. The rows
        // follow the order of values(), so a row number is also an index into that list.
        int selected = 0;
        for (size_t i = 0; i < values.size(); i++) {
            const char *text = values[i] == "adaptive"   ? N_("Adaptive bitrate")
                               : values[i] == "constant" ? N_("Constant bitrate")
                                                         : N_("Unknown");
            bitratePolicyCombobox->append(pk_translate(text));
            if (values[i] == settings->bitratePolicy->toString()) selected = int(i);
        }
        bitratePolicyCombobox->set_active(selected);
    }
    if (playbackMethodCombobox != nullptr) {
        playbackMethodCombobox->remove_all();
        const std::vector<std::string> values = PkXMLPlaybackObject::values();
        // A stored delay that is no longer among the offered values falls back to the default
        // entry, which need not be row 0.
        int selected = PkXMLPlaybackObject::defaultIndex();
        for (size_t i = 0; i < values.size(); i++) {
            PkXMLPlaybackObject delay;
            delay.fromString(values[i]);
            const char *method = values[i] == "0" ? N_("Minimum latency") : N_("Smooth playback");
            playbackMethodCombobox->append(pk_translate(method) + " / " + playbackDelayText(delay));
            if (values[i] == settings->playbackDelay->toString()) selected = int(i);
        }
        playbackMethodCombobox->set_active(selected);
    }

    if (videoDecoderCombobox != nullptr) {
        videoDecoderCombobox->remove_all();
        videoDecoderCombobox->set_sensitive(true);
        const uint64_t count = pk_media_video_decoder_count();
        if (count == 0) {
            videoDecoderCombobox->append(pk_translate("Not available"));
            videoDecoderCombobox->set_sensitive(false);
            videoDecoderCombobox->set_active(0);
        } else {
            // A row is added for each index even when the engine gives no description; the row
            // then shows the initial one. Skipping it would shift the later rows, and the stored
            // decoder number, used as a row number below, would select the wrong entry.
            for (uint64_t i = 0; i < count; i++) {
                PkCodecDescPair pair;
                pk_codec_desc_pair_init(pair);
                EngineDecoderInfo answer;
                memset(&answer, 0, sizeof(answer));
                const EngineCodecRef request{PK_MEDIA_VIDEO, int32_t(i)};
                if (pk_settings_control(ENGINE_CTL_DECODER_INFO, &request, sizeof(request), &answer,
                                        sizeof(answer)) >= 0)
                    static_cast<CoreVideoCodecDesc &>(pair.video) = answer.video;
                videoDecoderCombobox->append(pk_settings_decoder_row(pair.video));
            }
            const auto *decoder = dynamic_cast<const PkXMLNumberObject *>(settings->videoDecoder.get());
            const int64_t stored = decoder != nullptr ? decoder->value : 0;
            // The stored number is used only when it names an existing row. With 3 decoders, 2
            // selects row 2, while 5 or -1 selects row 0.
            videoDecoderCombobox->set_active(stored >= 0 && uint64_t(stored) < count ? int(stored) : 0);
        }
    }

    const auto *onTop = dynamic_cast<const PkXMLBooleanObject *>(settings->videoOntop.get());
    if (videoOntopCheckbox != nullptr) videoOntopCheckbox->set_active(onTop != nullptr && onTop->value);

    // The name has to be in the label before the avatar is worked out, because the initials
    // picture is made from the label's text.
    if (veltnameLabel != nullptr) veltnameLabel->set_text(settings->userInfoName->toString());

    const auto *avatar = dynamic_cast<const PkXMLDataObject *>(settings->avatar.get());
    avatarShown.reset();
    if (avatar != nullptr && !avatar->value.empty()) {
        Glib::RefPtr<Gdk::Pixbuf> picture = PiPixbuf::fromBytes(avatar->value.data(), avatar->value.size());
        // The picture is brought to a square of the shown size without keeping its proportions, so
        // a 200x100 image is stretched. One that already has the right size is used as it is.
        const int side = avatarShownPixels();
        if (picture && (picture->get_width() != side || picture->get_height() != side))
            picture = picture->scale_simple(side, side, Gdk::INTERP_BILINEAR);
        avatarShown = picture;
    } else if (veltnameLabel != nullptr) {
        avatarShown = initialsAvatar(veltnameLabel->get_text());
    }
    showAvatar();

    const auto *capture = dynamic_cast<const PkXMLBooleanObject *>(settings->userCaptureMousePointer.get());
    if (captureMouseCheckbutton != nullptr) captureMouseCheckbutton->set_active(capture != nullptr && capture->value);
}

// Kind 0 refreshes the audio list, 1 the video list, and other values such as -1 refresh both. The
// whole catalogue is read in each case; the kind only decides which lists are refilled from it.
void SettingsDialog::requestSources(int kind)
{
    // The answer comes on the reader's worker, where no widget may be
    // touched; the dialog may be closed and destroyed before it arrives.
    const std::weak_ptr<SettingsDialog *> owner = sourcesOwner;
    PkDeviceReader::instance()->read([owner, kind](std::shared_ptr<const PkDeviceCatalog> catalog, int32_t) {
        // The posted call holds the catalogue by shared pointer, so it stays valid after the
        // reader's callback has returned. If sourcesOwner has expired by then, the dialog is gone
        // and the call is dropped.
        pi_post_main(owner, [catalog, kind](SettingsDialog *dialog) { dialog->showSources(*catalog, kind); });
    });
}

void SettingsDialog::showSources(const PkDeviceCatalog &catalog, int kind)
{
    if (kind != 1) fillAudioSources(catalog.audioDevices());
    if (kind != 0) fillVideoSources(catalog.videoDevices());
    // Counts the answers that have been fully shown, so it goes up only after the lists are
    // filled.
    sourceAnswers++;
}

void SettingsDialog::fillAudioSources(std::vector<PkAudioDevice> devices)
{
    // A refill keeps the device the user stands on while it is listed.
    audioChoice = current_source(audioSources, audioSourceCombobox, audioListed, audioChoice);
    // The old vector may be replaced only after current_source has run, since the active row is an
    // index into the old list. From here on vector and rows differ until the list below is
    // rebuilt.
    audioSources = std::move(devices);
    audioListed = true;
    if (audioSourceCombobox == nullptr) return;
    audioSourceCombobox->remove_all();
    audioSourceCombobox->set_sensitive(true);
    for (const PkAudioDevice &device : audioSources) audioSourceCombobox->append(device.name);
    if (audioSources.empty()) {
        // The text takes row 0 of a list that has no device behind it, so the list is made
        // insensitive and no source is sent to the engine.
        audioSourceCombobox->append(pk_translate("No sources"));
        audioSourceCombobox->set_active(0);
        audioSourceCombobox->set_sensitive(false);
        return;
    }
    const auto [row, id] = pick_source(audioSources, audioChoice);
    audioSourceCombobox->set_active(row);
    // The engine learns the source as soon as the list is filled, without waiting for Ok. The id
    // sent is the one pick_source chose, which may be the default id instead of the row's own.
    pk_settings_select_source(PK_MEDIA_AUDIO, id);
    // A refill must not undo a disabled audio capture.
    if (audioDisableCheckbutton != nullptr && audioDisableCheckbutton->get_active())
        audioSourceCombobox->set_sensitive(false);
}

void SettingsDialog::fillVideoSources(std::vector<PkVideoDevice> devices)
{
    // As with audio, the user's device is read from the old rows before they are replaced. A video
    // refill also has to save the resolution, because the resolution list depends on the device
    // and is rebuilt with it.
    videoChoice = current_source(videoSources, videoSourceCombobox, videoListed, videoChoice);
    // Row and text are both remembered. If row 2 read "1280x720@30 Hz", it is selected again at
    // the end only when the same device is still active and its row 2 still has that text;
    // otherwise the choice made by fillResolutions stands. On the first fill the row is -1, as the
    // list holds just the waiting text.
    const int modeRow =
        videoListed && videoEncoderCombobox != nullptr ? videoEncoderCombobox->get_active_row_number() : -1;
    const Glib::ustring mode = modeRow >= 0 ? videoEncoderCombobox->get_active_text() : Glib::ustring();
    videoSources = std::move(devices);
    videoListed = true;
    if (videoSourceCombobox == nullptr) return;
    videoSourceCombobox->remove_all();
    videoSourceCombobox->set_sensitive(true);
    for (const PkVideoDevice &device : videoSources) videoSourceCombobox->append(device.name);
    if (videoSources.empty()) {
        videoSourceCombobox->append(pk_translate("No sources"));
        videoSourceCombobox->set_active(0);
        videoSourceCombobox->set_sensitive(false);
        // Without a video source there are no modes either, so the resolution list is emptied and
        // locked here, before the early return skips fillResolutions.
        if (videoEncoderCombobox != nullptr) {
            videoEncoderCombobox->remove_all();
            videoEncoderCombobox->append(pk_translate("Not available"));
            videoEncoderCombobox->set_sensitive(false);
            videoEncoderCombobox->set_active(0);
        }
        return;
    }
    const auto [row, id] = pick_source(videoSources, videoChoice);
    // May emit the changed signal and run onVideoSourceChanged at once. videoSources already holds
    // the new devices at this point, so the handler sees rows and devices that match.
    videoSourceCombobox->set_active(row);
    pk_settings_select_source(PK_MEDIA_VIDEO, id);
    const int active = videoSourceCombobox->get_active_row_number();
    if (active < 0 || size_t(active) >= videoSources.size()) return;
    const PkVideoDevice &device = videoSources[active];
    fillResolutions(device.id);
    // A refill that keeps the user's device keeps the resolution they chose.
    if (modeRow >= 0 && device.id == videoChoice && size_t(modeRow) < device.modes.size() &&
        pk_settings_mode_row(device.modes[modeRow]) == mode)
        videoEncoderCombobox->set_active(modeRow);
}

// Rebuilds the resolution list for one device of videoSources. An unknown id is treated like a
// device without modes: "Not available" in an insensitive list.
void SettingsDialog::fillResolutions(const PkXID &displayId)
{
    if (videoEncoderCombobox == nullptr) return;
    // The modes came with the device list: no engine round trip here.
    const std::vector<PkVideoMode> *modes = nullptr;
    for (const PkVideoDevice &device : videoSources)
        if (device.id == displayId) modes = &device.modes;
    videoEncoderCombobox->remove_all();
    if (modes == nullptr || modes->empty()) {
        videoEncoderCombobox->append(pk_translate("Not available"));
        videoEncoderCombobox->set_sensitive(false);
        videoEncoderCombobox->set_active(0);
        return;
    }
    videoEncoderCombobox->set_sensitive(true);
    for (const PkVideoMode &mode : *modes) videoEncoderCombobox->append(pk_settings_mode_row(mode));
    // The last mode is the starting choice: with 4 modes row 3 is selected. Rows are added in the
    // order of the modes, so the row number is the index of the mode.
    videoEncoderCombobox->set_active(int(modes->size() - 1));
}

// Runs outside the main thread, so it touches no widget. It copies the kind and posts the refresh;
// events whose word1 is not 0 are ignored.
void SettingsDialog::onEnvironmentChanged(int32_t kind, int32_t word1, int32_t removed, const PkXID &deviceId,
                                          const std::string &text)
{
    (void)removed, (void)deviceId, (void)text;
    if (word1 != 0) return;
    auto copied = std::make_shared<int>(kind);
    // Held weakly: dropped when the dialog is gone before the main loop gets
    // to it. No sigc slot is made here: a trackable's connections belong to
    // the main thread.
    pi_post_main(weak_from_this(), [copied](SettingsDialog &dialog) { dialog.refreshSources(copied); });
}

// Only starts a new read; the lists change once the answer reaches showSources. Until then the old
// rows stay usable, and what the user picks in the meantime is kept if it is still listed.
bool SettingsDialog::refreshSources(std::shared_ptr<int> kind)
{
    requestSources(*kind);
    return false;
}

void SettingsDialog::restyle(int theme)
{
    pi_theme_style_separators(theme, {general1Separator, general3Separator, streamer1Separator, streamer2Separator,
                                      streamer3Separator, viewer1Separator, viewer2Separator});
}

void SettingsDialog::onThemeChanged(int theme) { restyle(theme); }

// The dialog has to be owned by a shared_ptr, otherwise it returns RESPONSE_NONE without being
// shown. The strong reference taken here keeps it alive through close() and applySettings() and
// serves to register and unregister it as a listener.
int SettingsDialog::run()
{
    const std::shared_ptr<SettingsDialog> self = weak_from_this().lock();
    if (!self) return Gtk::RESPONSE_NONE;
    const std::shared_ptr<PkCenterNotify> centre = PkCenterNotify::instance();
    centre->addObserver(self);
    const std::shared_ptr<PiTheme> theme = PiTheme::instance();
    // Styles the separators for the theme in force before the dialog is shown; later changes come
    // in through onThemeChanged.
    restyle(theme->effectiveTheme());
    theme->addListener(self);

    const int response = Gtk::Dialog::run();
    hide();
    close();
    // The window is hidden and closed first, so it is off the screen while the settings are
    // applied. Any other response, such as Cancel or closing the window, skips applySettings.
    if (response == Gtk::RESPONSE_OK) applySettings();

    theme->removeListener(self);
    centre->removeObserver(self);
    return response;
}
