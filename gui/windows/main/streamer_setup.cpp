/*
 * Builds zeroed, fixed-layout engine records and hands them over in two ways: synchronous control
 * requests through streamer_control, which need an engine context and a session, and posted
 * commands, which need just the context and answer with a number. Device ids start as text, become
 * PkXID keys and are turned into CoreName before they enter a record. Adding a device comes before
 * selecting it, since the selection names it by id alone. The settings helpers load the file
 * afresh on each call and save it when they changed something, so no choice is cached here.
 */
#include "windows/main/streamer_setup.h"

#include <glibmm/miscutils.h>
#include <openssl/rand.h>

#include <algorithm>
#include <cstring>
#include <string>
#include <string_view>

#include "core/log.h"
#include "core/names.h"
#include "core/notify.h"
#include "engine/binding.h"
#include "engine/codes.h"
#include "engine/devices.h"
#include "engine/engine.h"
#include "engine/node.h"
#include "engine/props.h"
#include "services/bind_channels.h"
#include "services/catalogue.h"
#include "services/codec_settings.h"
#include "services/codecs.h"
#include "services/config.h"
#include "services/facade.h"
#include "services/media.h"
#include "services/settings.h"
#include "services/storage.h"
#include "services/texts.h"
#include "services/user_texts.h"
#include "services/utils.h"
#include "services/xml_objects.h"
#include "toolkit/display.h"
#include "windows/dialogs/evaluate_dialog.h"

// streamer_viewer_devices tests this bit directly in the sink class words of PkConfig. The header
// spells the value as a plain number, so this assertion stops the build if the engine's device
// class ever moves away from it.
static_assert(STREAMER_PLAYBACK_APP_FED == RAVK_CLASS_VIRTUAL, "application-fed playback is the virtual device class");

namespace {

const char *const kModule = "streamer";

// Keys are the name's first 32 bytes, zero-padded.
PkXID key_of(std::string_view text)
{
    // The copy below writes just the text's own bytes, so the zero padding has to come from
    // PkXID's default construction. A text of exactly 32 bytes or more fills the key with no
    // terminator.
    PkXID id;
    memcpy(id.key, text.data(), std::min(text.size(), sizeof(id.key)));
    return id;
}

// Converts an id to the form engine records carry. The key is copied before core_name_make is
// called, so that call sees the finished key.
CoreName name_of(const PkXID &id)
{
    CoreName name{};
    memcpy(name.key, id.key, sizeof(name.key));
    core_name_make(&name);
    return name;
}

bool session_exists()
{
    return engine_context_current() != nullptr && engine_session_current() != nullptr;
}

// Writes no terminator and clears nothing: the reader has to go by length, and the caller must
// have zeroed the record first. "Audio" gives length 5, an empty text gives length 0, and a text
// longer than the block is cut at a byte boundary.
void fill_text(EngineAppSourceText &block, std::string_view text)
{
    block.tag = STREAMER_TEXT_TAG;
    block.length = std::min(text.size(), sizeof(block.text));
    memcpy(block.text, text.data(), static_cast<size_t>(block.length));
}

// The number stored in a settings value; -1 when it holds none.
int64_t number_of(const std::shared_ptr<PkXMLObject> &value)
{
    // The cast yields null both for an empty pointer and for a value of another type, so a missing
    // setting and a mistyped one both end as -1.
    if (const auto *typed = dynamic_cast<const PkXMLNumberObject *>(value.get())) return typed->value;
    return -1;
}

}  // namespace

PkXID streamer_viewer_audio_id()
{
    return key_of(PkConstants::kVirtualViewerAudioDevice);
}

PkXID streamer_viewer_video_id()
{
    return key_of(PkConstants::kVirtualViewerVideoDevice);
}

EngineAppAudioSource streamer_viewer_audio_record(bool add)
{
    EngineAppAudioSource record;
    memset(&record, 0, sizeof(record));
    record.target = ENGINE_APP_TARGET_SECOND;
    record.deviceId = name_of(streamer_viewer_audio_id());
    // A removal stops here, with target and id set and everything else still zero from the memset.
    if (!add) return record;
    record.deviceIndex = -1;
    // Copied as bytes so that the code lies in memory as l, p, c, m whatever the byte order of the
    // machine. The literal's terminator is not part of it.
    memcpy(&record.formatCode, "lpcm", sizeof(record.formatCode));
    fill_text(record.name, "Audio");
    fill_text(record.description, "");
    record.backend = 1;
    record.format.rate = STREAMER_VIEWER_AUDIO_RATE;
    record.format.channels = STREAMER_VIEWER_AUDIO_CHANNELS;
    record.format.bits = STREAMER_VIEWER_AUDIO_BITS;
    record.format.byteOrder = ENGINE_BYTE_ORDER_LE;
    record.format.sampleType = 'S';
    return record;
}

EngineAppVideoSource streamer_viewer_video_removal()
{
    EngineAppVideoSource record;
    memset(&record, 0, sizeof(record));
    record.target = ENGINE_APP_TARGET_SECOND;
    record.deviceId = name_of(streamer_viewer_video_id());
    return record;
}

// The record does not say whether a source or a sink is meant; the control code it is sent with
// decides that. The same form therefore serves ENGINE_CTL_SOURCE_SELECT_ID and
// ENGINE_CTL_SINK_SELECT_ID.
EngineDeviceInfo streamer_device_selection(uint32_t media, const PkXID &id)
{
    EngineDeviceInfo record;
    memset(&record, 0, sizeof(record));
    record.media = media;
    record.id = name_of(id);
    return record;
}

// The bind sequence id is drawn anew on each call, so build one record per start instead of
// keeping one for reuse.
EngineBroadcastCommand streamer_broadcast_start_record()
{
    EngineBroadcastCommand record;
    memset(&record, 0, sizeof(record));
    core_name_make(&record.channel);
    core_seq_name(&record.bindSequence, CORE_SEQ_BND, nullptr);
    return record;
}

int32_t streamer_control(uint32_t code, const void *record, uint64_t length)
{
    // STREAMER_SKIPPED is positive, so a caller that checks only for a result below 0 would take a
    // skipped request for a delivered one. Callers that go on to a dependent step test for both.
    if (!session_exists()) return STREAMER_SKIPPED;
    CoreName service;
    core_name_format(&service, "%s", ENGINE_CONTROL_SERVICE);
    return core_notify(&service, code, record, length, nullptr, nullptr);
}

// The load has to come first, because pk_evaluation_apply takes no argument and works from what is
// already loaded. The original negative result is still returned after the reset, so the caller
// can pass it to streamer_codec_mismatch_texts.
int32_t streamer_apply_evaluation()
{
    DiskIO<PkPath> storage;
    VeltranaAppPath<PkPath> paths;
    AppSettingsManager::instance()->loadCodecsSettings(storage, paths);
    const int32_t result = pk_evaluation_apply();
    if (result < 0) EvaluateDialog::saveCodecsSettings(std::make_shared<AppCodecsSettings>());
    return result;
}

// Call it only after a failure: a result other than the two tested here, even one that is not
// negative, gets the error wording.
void streamer_codec_mismatch_texts(int32_t result, Glib::ustring &title, Glib::ustring &text)
{
    if (result == PK_EVAL_APPLY_UNREADABLE || result == PK_EVAL_APPLY_MISMATCH) {
        title = pk_translate("Information");
        text = pk_translate("The current codec hardware configuration does not match with the previous performance "
                            "evaluation results") +
               ".\n" + pk_translate("Performance evaluation results have been reset") + ".\n" +
               pk_translate("To provide best compatibility please repeat the performance evaluation") + ".";
        return;
    }
    title = pk_translate("Error");
    text = pk_translate("Failed to apply performance evaluation results") + ".\n" +
           pk_translate("Performance evaluation results have been reset") + ".";
}

uint32_t streamer_usable_video_encoders()
{
    const uint64_t count = pk_media_encoder_count(PK_MEDIA_VIDEO);
    uint32_t usable = 0;
    // The count is 64 bits wide but the lookup takes a signed 32-bit index, so the second
    // condition ends the loop before the cast could turn negative.
    for (uint64_t i = 0; i < count && i <= INT32_MAX; i++) {
        const PkCodecDescPair pair = pk_media_encoder_info(PK_MEDIA_VIDEO, static_cast<int32_t>(i));
        // The word after the direction marks the descriptor usable.
        if (pair.video.acceleration != 0 && pk_video_codec_desc_check(pair.video)) usable++;
    }
    return usable;
}

bool streamer_apply_role(bool canStream)
{
    const std::shared_ptr<PkConfig> config = PkConfig::instance();
    // Any role other than viewer-only counts as streaming, not just STREAMER_ROLE_STREAMING.
    const bool streaming = config->sendRoles != STREAMER_ROLE_VIEWER_ONLY;
    // Without a change the node key must stay as it is, so the function leaves before touching
    // anything. For example, role 2 with canStream false becomes role 0, flags 6, direction 1 and
    // source indices -1, and answers true; a second call with false then stops here.
    if (streaming == canStream) return false;
    if (canStream) {
        config->audioSourceIndex = 0;
        config->videoSourceIndex = 0;
        config->networkFlags = STREAMER_FLAGS_STREAMING;
        config->sendRoles = STREAMER_ROLE_STREAMING;
        config->binderDirection = STREAMER_DIRECTION_STREAMING;
    } else {
        config->audioSourceIndex = -1;
        config->videoSourceIndex = -1;
        config->networkFlags = STREAMER_FLAGS_VIEWER_ONLY;
        config->sendRoles = STREAMER_ROLE_VIEWER_ONLY;
        config->binderDirection = STREAMER_DIRECTION_VIEWER_ONLY;
    }
    // A node key is key material: the system's generator, never rand().
    if (RAND_bytes(config->nodeKey.key, sizeof(config->nodeKey.key)) != 1)
        core_log(CORE_LOG_ERROR, kModule, "no random bytes for the node key");
    return true;
}

bool streamer_check_decoder_setting()
{
    const uint64_t decoders = pk_media_video_decoder_count();
    const std::shared_ptr<AppSettings> settings = loadAppSettings();
    if (!settings) return false;
    const int64_t stored = number_of(settings->videoDecoder);
    // Valid values run from 0 to decoders - 1. With 3 decoders a stored 2 is kept, while a stored
    // 3, or the -1 from number_of, is replaced by 0.
    if (stored >= 0 && static_cast<uint64_t>(stored) < decoders) return false;
    // A value that is no number at all is as unusable as one too large.
    settings->videoDecoder = std::make_shared<PkXMLNumberObject>(0);
    saveAppSettings(settings);
    return true;
}

PkXID streamer_capture_display()
{
    const std::shared_ptr<AppSettings> settings = loadAppSettings();
    PkXID id;
    if (settings) {
        // A missing value or one of another type leaves the id as constructed, which then has to
        // pass the same catalogue check as a stored one.
        if (const auto *typed = dynamic_cast<const PkXMLUUIDObject *>(settings->videoDevice.get())) id = typed->value;
    }
    PkDeviceCatalog catalog;
    // A failed refresh is treated like a display that is not listed: the stored choice is
    // overwritten with the default.
    if (catalog.refresh() == 0) {
        for (const PkVideoDevice &device : catalog.videoDevices())
            if (device.id == id) return id;
    }
    id = PkXID::fromText(DEFAULT_DEVICE_ID);
    if (settings) {
        // Display and resolution are reset together, so a resolution picked for the former display
        // is not carried over to the default one. Without settings the default is still returned,
        // just not saved.
        settings->videoDevice = std::make_shared<PkXMLUUIDObject>(id);
        settings->videoResolution = std::make_shared<PkXMLResolutionObject>(PkVideoMode{});
        saveAppSettings(settings);
    }
    return id;
}

int32_t streamer_select_display(const PkXID &id)
{
    const EngineDeviceInfo selection = streamer_device_selection(PK_MEDIA_VIDEO, id);
    const int32_t result = streamer_control(ENGINE_CTL_SOURCE_SELECT_ID, &selection, sizeof(selection));
    // The mode is set only after a selection that reached the engine and succeeded.
    if (result == STREAMER_SKIPPED || result < 0) return result;
    const uint64_t modes = pk_media_device_property_count(id);
    // The index of the last mode is count - 1: 5 modes give index 4. With none listed, index 0 is
    // asked for, because subtracting from an unsigned 0 would wrap to a huge index.
    const PkVideoMode mode = pk_media_device_property(id, modes == 0 ? 0 : static_cast<uint32_t>(modes - 1));
    pk_media_set_device_property(id, mode);
    return result;
}

// Audio and video are decided separately, so either, both or neither may be handled. Their control
// results are ignored. Call it with the same sink classes for removal as for adding, since the
// class words are read again each time.
void streamer_viewer_devices(bool add)
{
    const std::shared_ptr<PkConfig> config = PkConfig::instance();
    if ((config->audioSinkClass & STREAMER_PLAYBACK_APP_FED) != 0) {
        const EngineAppAudioSource record = streamer_viewer_audio_record(add);
        streamer_control(add ? ENGINE_CTL_ADD_AUDIO_DEVICE : ENGINE_CTL_REMOVE_AUDIO_DEVICE, &record, sizeof(record));
        if (add) {
            const EngineDeviceInfo selection = streamer_device_selection(PK_MEDIA_AUDIO, streamer_viewer_audio_id());
            streamer_control(ENGINE_CTL_SINK_SELECT_ID, &selection, sizeof(selection));
        }
    }
    if ((config->videoSinkClass & STREAMER_PLAYBACK_APP_FED) != 0) {
        // Unlike audio, the video device is registered through the media service, with the current
        // display mode given for all three mode arguments. Its removal goes through a control
        // request, as for audio.
        if (add) {
            const PkVideoMode mode = pk_display_mode_current();
            pk_media_add_video_source(streamer_viewer_video_id(), "Display", "", mode, mode, mode);
            const EngineDeviceInfo selection = streamer_device_selection(PK_MEDIA_VIDEO, streamer_viewer_video_id());
            streamer_control(ENGINE_CTL_SINK_SELECT_ID, &selection, sizeof(selection));
        } else {
            const EngineAppVideoSource record = streamer_viewer_video_removal();
            streamer_control(ENGINE_CTL_REMOVE_VIDEO_DEVICE, &record, sizeof(record));
        }
    }
}

uint64_t streamer_start_broadcast()
{
    const std::shared_ptr<PkConfig> config = PkConfig::instance();
    // A posted command needs only the engine context, so the session is not checked here as it is
    // in streamer_control.
    if (config->broadcastChannels == 0 || engine_context_current() == nullptr) return 0;
    const EngineBroadcastCommand record = streamer_broadcast_start_record();
    const uint64_t number = engine_post_command(ENGINE_CMD_BROADCAST_START, &record, sizeof(record));
    // The binder changes only once the command is posted, so a refused post leaves its mode and
    // change count as they were.
    if (number != 0) {
        const std::shared_ptr<PkBinder> binder = PkBinder::instance();
        binder->mode = PK_BINDER_MODE_BROADCAST;
        binder->changeCount++;
    }
    return number;
}

PkXID streamer_screencast_id()
{
    return key_of(STREAMER_SCREENCAST_DEVICE);
}

EngineAppVideoSource streamer_screencast_record(const PkScreenCastGrant &grant)
{
    EngineAppVideoSource record;
    memset(&record, 0, sizeof(record));
    // The viewer devices use ENGINE_APP_TARGET_SECOND; the capture source uses the first target,
    // and streamer_remove_screencast has to name the same target and id.
    record.target = ENGINE_APP_TARGET_FIRST;
    record.deviceId = name_of(streamer_screencast_id());
    // Only the descriptor's number goes into the record; nothing here duplicates or closes it, so
    // its ownership stays outside these functions.
    record.deviceIndex = grant.fd;
    record.formatCode = core_fourcc("NONE");
    fill_text(record.name, pk_translate("Screen").raw());
    // The node id travels as decimal text in the description: node 57 becomes "57" with length 2.
    fill_text(record.description, std::to_string(grant.nodeId));
    record.backend = RAVK_BACKEND_PIPEWIRE;
    // Both sizes must be positive before the casts to unsigned. A 1920 x 1080 grant gives 1920,
    // 1080, 30, 1; otherwise the whole mode stays zero, the rate included.
    if (grant.width > 0 && grant.height > 0)
        record.mode1 = {uint32_t(grant.width), uint32_t(grant.height), STREAMER_SCREENCAST_RATE, 1};
    return record;
}

int32_t streamer_add_screencast(const PkScreenCastGrant &grant)
{
    const EngineAppVideoSource record = streamer_screencast_record(grant);
    const int32_t added = streamer_control(ENGINE_CTL_ADD_VIDEO_DEVICE, &record, sizeof(record));
    // A source that was not added cannot be selected, so a skipped or failed request ends here
    // with its own result.
    if (added == STREAMER_SKIPPED || added < 0) return added;
    return streamer_select_display(streamer_screencast_id());
}

void streamer_remove_screencast()
{
    EngineAppVideoSource record;
    memset(&record, 0, sizeof(record));
    record.target = ENGINE_APP_TARGET_FIRST;
    record.deviceId = name_of(streamer_screencast_id());
    streamer_control(ENGINE_CTL_REMOVE_VIDEO_DEVICE, &record, sizeof(record));
}

// This changes the environment of the whole process and replaces an earlier value. PipeWire reads
// the variable when a client connects, so it steers later connections and leaves open ones alone.
void streamer_pipewire_runtime(bool started)
{
    const std::string folder = Glib::getenv(started ? "APP_PIPEWIRE_SCREEN_PATH" : "APP_PIPEWIRE_ENUM_PATH");
    if (!folder.empty()) Glib::setenv("PIPEWIRE_RUNTIME_DIR", folder, true);
}

std::string streamer_load_restore_token()
{
    DiskIO<PkPath> storage;
    VeltranaAppPath<PkPath> paths;
    std::string token = storage.readText(paths.filePath(STREAMER_RESTORE_TOKEN_NAME, STREAMER_RESTORE_TOKEN_EXTENSION));
    // A token is one line of printable text; anything else is not ours.
    if (token.size() > 256 || token.find_first_of("\r\n") != std::string::npos) return std::string();
    // Up to 256 bytes are accepted. A line break anywhere, even a trailing one, discards the
    // token, and the caller then sees the same empty string as when none is stored.
    return token;
}

// The text is written unchecked: a token over 256 bytes or with a line break would be stored, yet
// streamer_load_restore_token would answer empty for it.
void streamer_save_restore_token(const std::string &token)
{
    DiskIO<PkPath> storage;
    VeltranaAppPath<PkPath> paths;
    storage.writeText(paths.filePath(STREAMER_RESTORE_TOKEN_NAME, STREAMER_RESTORE_TOKEN_EXTENSION), token);
}

uint64_t streamer_refuse_viewer(const PkMediaBindDescriptor &bind)
{
    if (engine_context_current() == nullptr) return 0;
    EngineBindRecord record;
    memset(&record, 0, sizeof(record));
    record.kind = ENGINE_BIND_KIND_NONE;
    // All four ids come from the viewer's own request, so the descriptor names that one binding
    // and not merely the peer.
    const CoreName channel = name_of(bind.channel);
    const CoreName peer = name_of(bind.peer);
    const CoreName session = name_of(bind.session);
    const CoreName sequence = name_of(bind.bindSequenceId);
    engine_media_desc_make(&record.desc, &channel, &peer, &session, &sequence);
    const uint64_t number = engine_post_command(ENGINE_CMD_DISCONNECT, &record, sizeof(record));
    // A result of 0 also stands for a missing context, but only a failed post is logged. A nonzero
    // number means the command was posted, not that the binding has already ended.
    if (number == 0) core_log(CORE_LOG_WARN, kModule, "a viewer's request could not be turned away");
    return number;
}
