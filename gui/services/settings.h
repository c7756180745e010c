// The main settings file and the node configuration it fills.
//
// AppSettings is the user's choices between runs: sixteen shared typed
// values, fifteen of them kept in "veltrana.main.xml" and the avatar picture
// kept unchanged beside it in "veltrana.avatar". AppSettingsManager, a
// process-wide singleton, loads, defaults and saves them (and the codec
// settings file, see codec_settings.h). There is no cache: every load reads
// the files again (unless a save could not write them, below) and gives a
// new object; a user changes a setting by putting a new value object into
// the field and saves at once. Every successful load and every save also
// runs applySettingsToConfig, so the node configuration (PkConfig) follows
// the settings last read or written.
//
// A save that cannot write the main file or the avatar file (a read-only
// folder, a full disk, any other I/O error) leaves the previous files and
// keeps what it could not write in memory: until a save of that file
// succeeds, its loads give the unsaved settings rather than the stale file,
// so a change is not undone by the next window that loads the settings.
// The cause of a failed write of either settings file goes to the save
// failure listener once per cause, until a save writes everything again.
//
// A file that cannot be used as a whole (missing, empty, unreadable, or
// holding none of the known settings) gives the defaults and sets
// defaultsUsed; a single value that is missing, malformed or out of its
// range loads as that setting's default while the others keep theirs, and
// an unknown element is skipped.
//
// A main file that exists but does not read cleanly (refused, broken XML,
// an unusable value or an unknown element) is never simply overwritten: the
// first save after such a load moves it aside to the same name + ".broken"
// (replacing an older copy) before writing, or, when it cannot be moved or
// the new file cannot be written, leaves it in place and writes nothing.
// Either way takeDamage() tells the user's window once per run what
// happened to the file.
//
// Loads and saves run on the GTK main thread and take no lock; instance()
// may be called from any thread. Loads never return null and never throw;
// saves return the result stated at saveSettings.
#pragma once

#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "services/storage.h"
#include "services/xml_objects.h"

struct AppCodecsSettings;

// Copying shares the sixteen value objects: a fromString through one copy is
// seen by the other, replacing a field changes only the copy changed.
struct AppSettings {
    // The defaults: version 5, no avatar, no user name, mouse pointer
    // captured, DEFAULT_DEVICE_ID for both sources, no resolution, "low",
    // "adaptive", "3000", decoder 0, not on top, picture 50/50/50 and hue 0.
    AppSettings();
    AppSettings(const AppSettings &) = default;
    AppSettings &operator=(const AppSettings &) = default;

    std::shared_ptr<PkXMLObject> version;                  // PkXMLNumberObject
    std::shared_ptr<PkXMLObject> avatar;                   // PkXMLDataObject
    std::shared_ptr<PkXMLObject> userInfoName;             // PkXMLStringObject
    std::shared_ptr<PkXMLObject> userCaptureMousePointer;  // PkXMLBooleanObject
    std::shared_ptr<PkXMLObject> audioDevice;              // PkXMLUUIDObject
    std::shared_ptr<PkXMLObject> videoDevice;              // PkXMLUUIDObject
    std::shared_ptr<PkXMLObject> videoResolution;          // PkXMLResolutionObject
    std::shared_ptr<PkXMLObject> videoResolutionProfile;   // PkXMLResolutionProfileObject
    std::shared_ptr<PkXMLObject> bitratePolicy;            // PkXMLBitratePolicyObject
    std::shared_ptr<PkXMLObject> playbackDelay;            // PkXMLPlaybackObject
    std::shared_ptr<PkXMLObject> videoDecoder;             // PkXMLNumberObject, 0 to INT32_MAX
    std::shared_ptr<PkXMLObject> videoOntop;               // PkXMLBooleanObject
    std::shared_ptr<PkXMLObject> videoBrightness;          // PkXMLNumberObject, 0 to 100
    std::shared_ptr<PkXMLObject> videoContrast;            // PkXMLNumberObject, 0 to 100
    std::shared_ptr<PkXMLObject> videoSaturation;          // PkXMLNumberObject, 0 to 100
    std::shared_ptr<PkXMLObject> videoHue;                 // PkXMLNumberObject, -50 to 50
};

// A main file that did not read cleanly, and where it is now.
struct AppSettingsDamage {
    PkPath file;  // the settings file as it was loaded
    PkPath kept;  // the copy moved aside; empty when the file was left in place
};

// The name a main file that did not read cleanly is kept under.
#define PK_SETTINGS_KEPT_SUFFIX ".broken"

// Why a settings file could not be written, in the classes the user is told
// about: each asks the user for something else.
enum AppSettingsSaveCause {
    PK_SAVE_CAUSE_READ_ONLY = 0,  // EROFS, EACCES, EPERM: the folder takes no writes
    PK_SAVE_CAUSE_NO_SPACE = 1,   // ENOSPC, EDQUOT: the disk or the user's quota is full
    PK_SAVE_CAUSE_IO = 2,         // any other error
};

// The class of a write that failed with the errno value `error`.
AppSettingsSaveCause settingsSaveCause(int error);

// A settings file that could not be written.
struct AppSettingsSaveFailure {
    AppSettingsSaveCause cause;
    PkPath folder;  // the folder of `file`: what the user has to look at
    PkPath file;
    int error;      // the errno behind the cause
};

class AppSettingsManager : public std::enable_shared_from_this<AppSettingsManager> {
public:
    static std::shared_ptr<AppSettingsManager> instance();

    AppSettingsManager(const AppSettingsManager &) = delete;
    AppSettingsManager &operator=(const AppSettingsManager &) = delete;
    virtual ~AppSettingsManager() = default;

    // The settings of the main file and the avatar file. When the main file
    // is refused: the defaults with the stored avatar, defaultsUsed set and
    // the node configuration untouched. Otherwise the values read, the
    // defaults for what is missing or unusable, and the node configuration
    // filled (which empties an invalid user name).
    std::shared_ptr<AppSettings> loadSettings(IPkStorage<PkPath> &storage, PkAppPath<PkPath> &paths);

    // Fills the node configuration from the settings, then writes the
    // avatar file and the main file. 0 when both were written; 1 when no
    // document came about; -1 when a value could not be serialised (longer
    // than CORE_SETTINGS_VALUE_MAX) or a file could not be written, in which
    // case that file keeps its previous content and the settings are kept
    // in memory (see above). Null settings: -1. A main file that did not
    // read cleanly is first moved aside (see above); when it cannot be, the
    // main file is not written and the result is -1.
    int saveSettings(IPkStorage<PkPath> &storage, PkAppPath<PkPath> &paths, std::shared_ptr<AppSettings> settings);

    // The codec settings file (codec_settings.cpp). A failed write of it is
    // told like one of the main file, but its settings are not kept.
    std::shared_ptr<AppCodecsSettings> loadCodecsSettings(IPkStorage<PkPath> &storage, PkAppPath<PkPath> &paths);
    int saveCodecsSettings(IPkStorage<PkPath> &storage, PkAppPath<PkPath> &paths,
                           std::shared_ptr<AppCodecsSettings> settings);

    // Set when a load of the main file was refused; the main window clears
    // it once it has told the user. Main thread only.
    bool defaultsUsed = false;

    // At start-up, before the first load: deletes what writes of the
    // settings files cut short by a crash left beside them.
    void removeLeftovers(IPkStorage<PkPath> &storage, PkAppPath<PkPath> &paths);

    // What the last save did with a main file that did not read cleanly,
    // until the user has been told: taking it sets damageTold, after which
    // such saves only log. Main thread only.
    std::optional<AppSettingsDamage> takeDamage();
    bool damageTold = false;

    // Hears of a settings file that could not be written when its cause is
    // not in saveCausesTold, which it then joins; a save that writes every
    // file it meant to empties saveCausesTold again. Called inside the save,
    // on the GTK main thread: a listener that shows a modal box posts it to
    // the main loop. Without a listener the failures are only logged.
    using SaveFailureListener = std::function<void(const AppSettingsSaveFailure &)>;
    void setSaveFailureListener(SaveFailureListener listener);
    // One bit (1u << cause) per cause told since the last full save. Main
    // thread only.
    unsigned saveCausesTold = 0;

    // Element names of both settings files.
    static constexpr std::string_view kKeySettings = "settings";
    static constexpr std::string_view kKeyVersion = "version";
    static constexpr std::string_view kKeyGeneral = "general";
    static constexpr std::string_view kKeyUserInfoName = "user.info.name";
    static constexpr std::string_view kKeyUserCaptureMousePointer = "user.capture.mouse.pointer";
    static constexpr std::string_view kKeyStreamer = "streamer";
    static constexpr std::string_view kKeyAudioDevice = "audio.device";
    static constexpr std::string_view kKeyVideoDevice = "video.device";
    static constexpr std::string_view kKeyVideoResolution = "video.resolution";
    static constexpr std::string_view kKeyVideoResolutionProfile = "video.resolution.profile";
    static constexpr std::string_view kKeyBitratePolicy = "bitrate.policy";
    static constexpr std::string_view kKeyViewer = "viewer";
    static constexpr std::string_view kKeyPlaybackDelay = "playback.delay";
    static constexpr std::string_view kKeyVideoOntop = "video.ontop";
    static constexpr std::string_view kKeyVideoDecoder = "video.decoder";
    static constexpr std::string_view kKeyVideoBrightness = "video.brightness";
    static constexpr std::string_view kKeyVideoContrast = "video.contrast";
    static constexpr std::string_view kKeyVideoSaturation = "video.saturation";
    static constexpr std::string_view kKeyVideoHue = "video.hue";
    static constexpr std::string_view kKeyCodecs = "codecs";
    static constexpr std::string_view kKeyCodecsVersion = "version";

private:
    AppSettingsManager() = default;
    void noteDamage(const PkPath &file, const PkPath &kept);
    void noteSaveFailure(const PkPath &file, int error);

    // The main file as last loaded when it did not read cleanly; empty
    // otherwise.
    PkPath uncleanFile;
    std::optional<AppSettingsDamage> damage;

    // The settings the last save of `file` could not write: the text of
    // each leaf, in file order, and the avatar's bytes.
    struct Unsaved {
        PkPath file;
        std::vector<std::string> texts;
        std::vector<uint8_t> avatar;
    };
    std::optional<Unsaved> unsaved;
    SaveFailureListener saveFailureListener;
};

// loadSettings / saveSettings with a DiskIO and a VeltranaAppPath; the save
// result is dropped (a failed save leaves the previous files, is logged and
// goes to the save failure listener as stated there).
std::shared_ptr<AppSettings> loadAppSettings();
void saveAppSettings(std::shared_ptr<AppSettings> settings);
// removeLeftovers with a DiskIO and a VeltranaAppPath.
void removeAppSettingsLeftovers();

// Copies the settings that the engine starts from into PkConfig: the user
// name (when pk_is_valid_name accepts it, else 32 zero bytes, and the
// settings' name is replaced by an empty one), the avatar, the mouse pointer
// choice, both source devices, the video decoder (0 when outside 0 to
// INT32_MAX), DEFAULT_DEVICE_ID for both playback devices, adaptive bitrate
// and a playback delay of 3000 ms. Returns the same settings; null is
// passed through untouched.
std::shared_ptr<AppSettings> applySettingsToConfig(std::shared_ptr<AppSettings> settings);
