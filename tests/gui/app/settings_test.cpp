/*
 * Exercises the loading and saving of the settings files through the shared settings manager, on
 * real files in a test folder, and checks what reaches the node configuration. A load reads the
 * main XML file and the avatar, puts a default in place of a value it can't use and applies the
 * result to the configuration; a missing, empty or foreign file raises a flag instead and leaves
 * the configuration alone. The base fixture gives the tests load, save and file helpers. Two
 * fixtures built on it add the notices for damaged files and for failed saves. The manager and the
 * configuration are singletons that outlive a test, so the set-ups put their flags and listeners
 * back to a known state.
 */
#include <gtest/gtest.h>

#include <sys/mount.h>

#include <algorithm>
#include <cerrno>
#include <cstdio>
#include <cstring>
#include <filesystem>
#include <memory>
#include <optional>
#include <random>
#include <string>
#include <utility>
#include <vector>

#include "services/codec_settings.h"
#include "app/command_line.h"
#include "services/settings.h"
#include "app_test_support.h"
#include "engine/node.h"
#include "ravelkit/devices.h"
#include "services/config.h"

namespace {

// Registered while statics are initialised, which is before the tests run, as GoogleTest requires.
// GoogleTest owns the environment and deletes it, so the pointer must not be deleted here.
const auto *const kRuntime = ::testing::AddGlobalTestEnvironment(new apptest::Runtime);

// An id is written as 64 hex digits, two for each of its 32 bytes. This constant has to stay above
// kDefaultFile, which is built from it: statics in one source file are initialised in the order
// they stand.
const std::string kDefaultDeviceHex = pk_bytes_to_hex(PkXID::fromText(DEFAULT_DEVICE_ID));
const std::string kOtherDeviceHex = pk_bytes_to_hex(PkXID::fromText("0123456789ABCDEF0123456789ABCDEF"));

using Field = std::shared_ptr<PkXMLObject> AppSettings::*;
// Pointers to members, so that one loop or one table row can name a field. texts() compares just
// what is listed here, so a field added to AppSettings goes unchecked until it is added to this
// list as well.
const Field kFields[] = {
    &AppSettings::version,          &AppSettings::avatar,          &AppSettings::userInfoName,
    &AppSettings::userCaptureMousePointer, &AppSettings::audioDevice, &AppSettings::videoDevice,
    &AppSettings::videoResolution,  &AppSettings::videoResolutionProfile, &AppSettings::bitratePolicy,
    &AppSettings::playbackDelay,    &AppSettings::videoDecoder,    &AppSettings::videoOntop,
    &AppSettings::videoBrightness,  &AppSettings::videoContrast,   &AppSettings::videoSaturation,
    &AppSettings::videoHue,
};

// Turns the listed fields into text, in the order of kFields. The fields are shared pointers, so
// comparing them directly would compare addresses; two separately loaded settings are equal when
// their texts are.
std::vector<std::string> texts(const AppSettings &settings)
{
    std::vector<std::string> out;
    for (Field f : kFields) out.push_back((settings.*f)->toString());
    return out;
}

// The file the defaults give.
const std::string kDefaultFile = "<?xml version=\"1.0\" encoding=\"utf-8\"?>\n"
                                 "<settings>\n"
                                 "  <version value=\"5\"/>\n"
                                 "  <general>\n"
                                 "    <user.capture.mouse.pointer value=\"YES\"/>\n"
                                 "  </general>\n"
                                 "  <streamer>\n"
                                 "    <audio.device value=\"" +
                                 kDefaultDeviceHex +
                                 "\"/>\n"
                                 "    <video.device value=\"" +
                                 kDefaultDeviceHex +
                                 "\"/>\n"
                                 "    <video.resolution value=\"0x0@0 Hz\"/>\n"
                                 "    <video.resolution.profile value=\"low\"/>\n"
                                 "    <bitrate.policy value=\"adaptive\"/>\n"
                                 "  </streamer>\n"
                                 "  <viewer>\n"
                                 "    <playback.delay value=\"3000\"/>\n"
                                 "    <video.decoder value=\"0\"/>\n"
                                 "    <video.ontop value=\"NO\"/>\n"
                                 "    <video.brightness value=\"50\"/>\n"
                                 "    <video.contrast value=\"50\"/>\n"
                                 "    <video.saturation value=\"50\"/>\n"
                                 "    <video.hue value=\"0\"/>\n"
                                 "  </viewer>\n"
                                 "</settings>\n";

// Gives a test its own data folder plus the shared manager and configuration, with helpers that go
// through the real disk.
class MainSettings : public apptest::DataFolder {
protected:
    // The base set-up comes first, because file() and the published folder depend on it. The rest
    // resets state that an earlier test may have left in the singletons.
    void SetUp() override
    {
        apptest::DataFolder::SetUp();
        manager->defaultsUsed = false;
        // Values no load or save would produce, to see what was touched.
        config->nodeUserId = PkXID::fromText("sentinel");
        // False is the opposite of what the default settings give, so a test that finds true knows
        // that the settings were applied. The 9s below serve the same end: applying the settings
        // has to replace them with 0 and 3000.
        config->showCursor = false;
        config->videoSinkIndex = 77;
        config->bitratePolicy = 9;
        config->playbackDelayMs = 9;
        config->avatar = PkBuffer(std::vector<uint8_t>{9});
    }

    std::shared_ptr<AppSettings> load() { return manager->loadSettings(disk, paths); }
    int save(std::shared_ptr<AppSettings> settings) { return manager->saveSettings(disk, paths, std::move(settings)); }
    std::string mainFile() { return apptest::read_file(file("veltrana.main.xml")); }
    void writeMain(const std::string &text) { apptest::write_file(file("veltrana.main.xml"), text); }
    // Two of the marked fields are enough. Applying any settings replaces the id with the user's
    // name or a null id, and sets the index from the decoder, which is 0 by default, so neither
    // mark would survive.
    bool configUntouched() const
    {
        return config->nodeUserId == PkXID::fromText("sentinel") && config->videoSinkIndex == 77;
    }

    const std::shared_ptr<AppSettingsManager> manager = AppSettingsManager::instance();
    const std::shared_ptr<PkConfig> config = PkConfig::instance();
    DiskIO<PkPath> disk;
    // Some tests publish another folder halfway and go on using this same object, so they count on
    // the paths being worked out at each use and not once at construction.
    VeltranaAppPath<PkPath> paths;
};

// With no file in the folder a load still returns usable settings, but raises defaultsUsed and
// doesn't apply them to the configuration.
TEST_F(MainSettings, FirstRunGivesTheDefaults)
{
    const auto settings = load();
    ASSERT_NE(settings, nullptr);
    EXPECT_TRUE(manager->defaultsUsed);
    EXPECT_EQ(texts(*settings), texts(AppSettings()));
    EXPECT_TRUE(std::dynamic_pointer_cast<PkXMLDataObject>(settings->avatar)->bytes().empty());
    EXPECT_TRUE(configUntouched());
    EXPECT_EQ(manager.get(), AppSettingsManager::instance().get());
}

// The whole file is compared as text, so the order of the elements and the indentation count too.
// An empty user name has no element at all, which is why kDefaultFile has none.
TEST_F(MainSettings, DefaultsWrittenAndReadBack)
{
    ASSERT_EQ(save(std::make_shared<AppSettings>()), 0);
    EXPECT_EQ(mainFile(), kDefaultFile);
    apptest::expect_xmllint_accepts(file("veltrana.main.xml"));
    EXPECT_EQ(disk.size(file("veltrana.avatar")), 0) << "the avatar file is written even when empty";

    // Reading a file that holds just defaults is not the same as falling back to them: the flag
    // stays down because the file was accepted.
    const auto settings = load();
    EXPECT_FALSE(manager->defaultsUsed);
    EXPECT_EQ(texts(*settings), texts(AppSettings()));
}

// Gives the fields values other than their defaults, so that one lost on the way shows up as its
// default in the comparison.
TEST_F(MainSettings, EveryValueRoundTrips)
{
    auto settings = std::make_shared<AppSettings>();
    settings->version = std::make_shared<PkXMLNumberObject>(3);
    // The zero byte in the middle shows that the avatar is handled by length and not as a C
    // string.
    settings->avatar = std::make_shared<PkXMLDataObject>(std::vector<uint8_t>{0x89, 'P', 'N', 'G', 0, 1, 2});
    // Twelve characters, within the 6 to 32 a name may have, and with & and < in it, which must be
    // escaped for the file to be valid XML and unescaped again on the way back.
    settings->userInfoName = std::make_shared<PkXMLStringObject>("Ann & <Bob>!");
    settings->userCaptureMousePointer = std::make_shared<PkXMLBooleanObject>(false);
    settings->audioDevice = std::make_shared<PkXMLUUIDObject>(PkXID::fromText("0123456789ABCDEF0123456789ABCDEF"));
    settings->videoDevice = std::make_shared<PkXMLUUIDObject>(PkXID::fromText(NONE_ID));
    settings->videoResolution = std::make_shared<PkXMLResolutionObject>(PkVideoMode{1920, 1080, 60, 1});
    settings->videoResolutionProfile->fromString("super");
    settings->bitratePolicy->fromString("constant");
    settings->playbackDelay->fromString("250");
    settings->videoDecoder = std::make_shared<PkXMLNumberObject>(2);
    settings->videoOntop = std::make_shared<PkXMLBooleanObject>(true);
    settings->videoBrightness = std::make_shared<PkXMLNumberObject>(0);
    settings->videoContrast = std::make_shared<PkXMLNumberObject>(100);
    settings->videoSaturation = std::make_shared<PkXMLNumberObject>(7);
    // The lowest hue that is accepted; one less is replaced by the default, as the table of edited
    // files shows.
    settings->videoHue = std::make_shared<PkXMLNumberObject>(-50);
    ASSERT_EQ(save(settings), 0);
    apptest::expect_xmllint_accepts(file("veltrana.main.xml"));
    // The length is given because the literal holds a zero byte, where the plain constructor would
    // stop after four characters instead of seven.
    EXPECT_EQ(apptest::read_file(file("veltrana.avatar")), std::string("\x89PNG\0\1\2", 7));

    const auto loaded = load();
    EXPECT_FALSE(manager->defaultsUsed);
    EXPECT_EQ(texts(*loaded), texts(*settings));
    // From here on the checks show that loading also applies the settings. The save applied them
    // too, so these values would hold after either step.
    EXPECT_EQ(config->nodeUserId, PkXID::fromText("Ann & <Bob>!"));
    EXPECT_FALSE(config->showCursor);
    EXPECT_EQ(config->audioSourceId, PkXID::fromText("0123456789ABCDEF0123456789ABCDEF"));
    EXPECT_EQ(config->videoSourceId, PkXID::fromText(NONE_ID));
    EXPECT_EQ(config->videoSinkIndex, 2);
    EXPECT_EQ(config->avatar.data, (std::vector<uint8_t>{0x89, 'P', 'N', 'G', 0, 1, 2}));
}

// ---- hand-edited files ----

std::string settings_file(const std::string &body)
{
    return "<?xml version=\"1.0\" encoding=\"utf-8\"?>\n<settings>" + body + "</settings>\n";
}
// The value goes in as it is, without escaping, so callers pass text that is already valid inside
// an XML attribute. For example, user.info.name and Alice Smith give a general group with that
// single leaf.
std::string general(const std::string &key, const std::string &value)
{
    return "<general><" + key + " value=\"" + value + "\"/></general>";
}
std::string streamer(const std::string &key, const std::string &value)
{
    return "<streamer><" + key + " value=\"" + value + "\"/></streamer>";
}
std::string viewer(const std::string &key, const std::string &value)
{
    return "<viewer><" + key + " value=\"" + value + "\"/></viewer>";
}

// One edited file and what a load must make of one of its fields.
struct EditCase {
    const char *what;
    std::string text;
    Field field;
    std::string expected;  // the field's text after the load
    // The expected state of defaultsUsed: true when the file as a whole is turned down, false when
    // single values merely fell back to their defaults.
    bool refused;
};

// A value that can't be used costs that value alone: the field takes its default and the rest of
// the file still counts. Another root element or an empty file is what gets the whole file
// refused.
TEST_F(MainSettings, HandEditedFiles)
{
    const std::string name = general("user.info.name", "Alice Smith");
    // The limits are tried from both sides: brightness 100 is kept and 500 gives 50, hue -50 is
    // kept, even with blanks around it, and -51 gives 0. The decoder value 4294967297 is 2 to the
    // power 32 plus 1, so cutting it to 32 bits would give 1; the expected 0 shows that it is
    // rejected instead.
    const EditCase cases[] = {
        {"only a version", settings_file("<version value=\"3\"/>"), &AppSettings::version, "3", false},
        {"only a version: the rest default", settings_file("<version value=\"3\"/>"), &AppSettings::videoBrightness,
         "50", false},
        {"unreadable version", settings_file("<version value=\"abc\"/>" + name), &AppSettings::version, "5", false},
        {"version with trailing text", settings_file("<version value=\"12abc\"/>" + name), &AppSettings::version, "5",
         false},
        {"bitrate not in the list", settings_file(streamer("bitrate.policy", "fast")), &AppSettings::bitratePolicy,
         "adaptive", false},
        {"delay not in the list", settings_file(viewer("playback.delay", "100")), &AppSettings::playbackDelay, "3000",
         false},
        {"mouse pointer \"yes\" is not a value: default", settings_file(general("user.capture.mouse.pointer", "yes")),
         &AppSettings::userCaptureMousePointer, "YES", false},
        {"mouse pointer NO", settings_file(general("user.capture.mouse.pointer", "NO")),
         &AppSettings::userCaptureMousePointer, "NO", false},
        {"on top \"yes\": default", settings_file(viewer("video.ontop", "yes")), &AppSettings::videoOntop, "NO", false},
        {"brightness above 100", settings_file(viewer("video.brightness", "500")), &AppSettings::videoBrightness, "50",
         false},
        {"brightness 100", settings_file(viewer("video.brightness", "100")), &AppSettings::videoBrightness, "100",
         false},
        {"contrast below 0", settings_file(viewer("video.contrast", "-1")), &AppSettings::videoContrast, "50", false},
        {"hue below -50", settings_file(viewer("video.hue", "-51")), &AppSettings::videoHue, "0", false},
        {"hue -50", settings_file(viewer("video.hue", " -50 ")), &AppSettings::videoHue, "-50", false},
        {"decoder beyond 32 bits", settings_file(viewer("video.decoder", "4294967297")), &AppSettings::videoDecoder,
         "0", false},
        {"decoder negative", settings_file(viewer("video.decoder", "-1")), &AppSettings::videoDecoder, "0", false},
        {"decoder 3", settings_file(viewer("video.decoder", "3")), &AppSettings::videoDecoder, "3", false},
        {"device id too short", settings_file(streamer("audio.device", "ABC")), &AppSettings::audioDevice,
         kDefaultDeviceHex, false},
        {"device id with a non-digit", settings_file(streamer("video.device", "X" + kOtherDeviceHex.substr(1))),
         &AppSettings::videoDevice, kDefaultDeviceHex, false},
        {"device id in lower case", settings_file(streamer("video.device", "30313233" + std::string(56, 'a'))),
         &AppSettings::videoDevice, "30313233" + std::string(56, 'A'), false},
        {"resolution", settings_file(streamer("video.resolution", "1920x1080@60 Hz")), &AppSettings::videoResolution,
         "1920x1080@60 Hz", false},
        {"resolution junk", settings_file(streamer("video.resolution", "junk")), &AppSettings::videoResolution,
         "0x0@0 Hz", false},
        {"user name", settings_file(name), &AppSettings::userInfoName, "Alice Smith", false},
        {"oversized user name", settings_file(general("user.info.name", std::string(5000, 'n'))),
         &AppSettings::userInfoName, "", false},
        {"unknown elements are skipped, the rest kept",
         settings_file("<general><nickname value=\"x\"/><user.info.name value=\"Alice Smith\"/></general>"
                       "<theme><dark value=\"YES\"/></theme>"),
         &AppSettings::userInfoName, "Alice Smith", false},
        {"comments and reordered elements",
         settings_file("<!-- edited -->" + viewer("video.hue", "5") +
                       "<general><!-- me -->"
                       "<user.info.name value=\"Alice Smith\"/></general><version value=\"4\"/>"),
         &AppSettings::userInfoName, "Alice Smith", false},
        {"broken XML keeps the leaves before the break",
         "<settings><general><user.info.name value=\"Alice Smith\"/></general><viewer><video.hue value=",
         &AppSettings::userInfoName, "Alice Smith", false},
        {"another root is refused", "<config>" + name + "</config>", &AppSettings::userInfoName, "", true},
        {"an empty file is refused", "", &AppSettings::version, "5", true},
        {"not XML: nothing read, not refused", "garbage", &AppSettings::version, "5", false},
    };
    for (const EditCase &c : cases) {
        writeMain(c.text);
        // A load raises this flag but doesn't lower it, so without the reset one refused case
        // would make the cases after it look refused too.
        manager->defaultsUsed = false;
        const auto settings = load();
        ASSERT_NE(settings, nullptr) << c.what;
        // Member access binds tighter than the dereference, and that tighter than the
        // pointer-to-member operator, so this reads the member named by c.field from the settings
        // object.
        EXPECT_EQ((*settings.*c.field)->toString(), c.expected) << c.what;
        EXPECT_EQ(manager->defaultsUsed, c.refused) << c.what;
    }
}

// Uses the marks put down by the set-up: after the refused load they are still there, and after
// the good one they are gone.
TEST_F(MainSettings, RefusedFileLeavesTheConfigurationAlone)
{
    writeMain("<config><version value=\"5\"/></config>");
    const auto settings = load();
    EXPECT_TRUE(manager->defaultsUsed);
    EXPECT_TRUE(configUntouched());

    // A later good load leaves the flag for its reader to clear.
    writeMain(kDefaultFile);
    // The result isn't needed. The load is made for its effect on the configuration and to show
    // that success does not lower the flag.
    load();
    EXPECT_TRUE(manager->defaultsUsed);
    EXPECT_FALSE(configUntouched());
}

// The version is carried like any other value: a file that says 3 is saved as 3 and not raised to
// the default 5.
TEST_F(MainSettings, OnlyVersionSavesItsVersionAgain)
{
    writeMain(settings_file("<version value=\"3\"/>"));
    ASSERT_EQ(save(load()), 0);
    EXPECT_NE(mainFile().find("<version value=\"3\"/>"), std::string::npos);
}

// ---- avatar ----

TEST_F(MainSettings, AvatarFile)
{
    // Holds a zero byte, and both the file and the expected text are built from iterators, so that
    // nothing is cut off there.
    const std::vector<uint8_t> picture = {0xFF, 0xD8, 0, 0xFF, 0xD9};
    apptest::write_file(file("veltrana.avatar"), std::string(picture.begin(), picture.end()));
    writeMain(kDefaultFile);
    // The picture comes from its own file; the main file just written says nothing about it.
    auto settings = load();
    EXPECT_EQ(std::dynamic_pointer_cast<PkXMLDataObject>(settings->avatar)->bytes(), picture);
    EXPECT_EQ(config->avatar.data, picture);

    // Refused main file: the stored picture survives the save that follows.
    writeMain("");
    // An empty main file is refused, yet the avatar is still read into the returned settings. Were
    // it left empty, the save below would overwrite the user's picture with nothing.
    settings = load();
    EXPECT_TRUE(manager->defaultsUsed);
    EXPECT_EQ(std::dynamic_pointer_cast<PkXMLDataObject>(settings->avatar)->bytes(), picture);
    ASSERT_EQ(save(settings), 0);
    EXPECT_EQ(apptest::read_file(file("veltrana.avatar")), std::string(picture.begin(), picture.end()));

    // Larger than the engine publishes: not used.
    apptest::write_file(file("veltrana.avatar"), std::string(ENGINE_PROP_AVATAR_MAX + 1, 'x'));
    // The file is one byte over the limit. The main file is good again after the save above, so
    // this load is applied, and the empty avatar replaces the picture the configuration held until
    // now.
    settings = load();
    EXPECT_TRUE(std::dynamic_pointer_cast<PkXMLDataObject>(settings->avatar)->bytes().empty());
    EXPECT_TRUE(config->avatar.data.empty());

    std::filesystem::remove(file("veltrana.avatar"));
    settings = load();
    EXPECT_TRUE(std::dynamic_pointer_cast<PkXMLDataObject>(settings->avatar)->bytes().empty());
}

// The avatar lives in the XDG data folder; one left beside the settings by
// an earlier version is read until a save puts it in its own folder, and it
// stays where it was.
TEST_F(MainSettings, AvatarMovesToTheDataFolder)
{
    // A separate folder under the test folder, so that the avatar has two possible places while
    // the main file has one.
    const std::filesystem::path data = folder / "data";
    std::filesystem::create_directories(data);
    ASSERT_EQ(pk_publish_user_folders(data.string(), folder.string()), 0);
    // Withdraws the data folder when the test ends, also when an ASSERT returns early. The setting
    // is global to the process, and later tests expect the avatar beside the main file.
    struct Unpublish {
        ~Unpublish() { pk_store_set_int("fs.path.encoding", PK_PATH_DATA_FOLDER, 0); }
    } unpublish;
    EXPECT_EQ(VeltranaAppPath<PkPath>().avatarFile(), (data / "veltrana.avatar").string());

    // The blank after the second escape matters: a hex escape takes as many hex digits as follow,
    // so the e of the next word would otherwise become part of it.
    const std::string earlier = "\xFF\xD8 earlier";
    apptest::write_file(file("veltrana.avatar"), earlier);
    writeMain(kDefaultFile);
    auto settings = load();
    // The data folder exists but has no avatar yet, so the picture beside the settings is used.
    EXPECT_EQ(config->avatar.data, std::vector<uint8_t>(earlier.begin(), earlier.end()));
    // Saving writes the avatar to the data folder and leaves the other copy alone. From then on
    // both places hold a file.
    ASSERT_EQ(save(settings), 0);
    EXPECT_EQ(apptest::read_file((data / "veltrana.avatar").string()), earlier);
    EXPECT_EQ(apptest::read_file(file("veltrana.avatar")), earlier) << "the user's file is not lost";

    // From now on the data folder's picture is the one.
    const std::string chosen = "\xFF\xD8 chosen";
    // The two files now differ, so the load shows which place wins.
    apptest::write_file((data / "veltrana.avatar").string(), chosen);
    load();
    EXPECT_EQ(config->avatar.data, std::vector<uint8_t>(chosen.begin(), chosen.end()));
}

// ---- saving ----

TEST_F(MainSettings, FailedSavesKeepThePreviousFiles)
{
    // A good save first, so that there is something to lose when the next ones fail.
    auto settings = std::make_shared<AppSettings>();
    settings->avatar = std::make_shared<PkXMLDataObject>(std::vector<uint8_t>{1, 2, 3});
    ASSERT_EQ(save(settings), 0);
    const std::string previous = mainFile();

    // A value of 4097 characters makes the save fail although the disk is fine. The main file must
    // then be byte for byte what it was, not cut short or half written.
    settings->videoResolutionProfile = std::make_shared<PkXMLStringObject>(std::string(4097, 'p'));
    EXPECT_EQ(save(settings), -1);
    EXPECT_EQ(mainFile(), previous);
    EXPECT_EQ(save(nullptr), -1);

    // Publishes a folder that was not created, so there is nowhere to write to.
    apptest::publish_data_folder(file("missing"));
    EXPECT_EQ(save(std::make_shared<AppSettings>()), -1) << "nothing could be written";
}

// A name that breaks the rules doesn't make the save fail. It is dropped: no element is written,
// the caller's own settings object is emptied and the configuration gets a null id.
TEST_F(MainSettings, InvalidUserNameIsNotSaved)
{
    auto settings = std::make_shared<AppSettings>();
    settings->userInfoName = std::make_shared<PkXMLStringObject>("ab");
    ASSERT_EQ(save(settings), 0);
    EXPECT_EQ(mainFile().find("user.info.name"), std::string::npos);
    EXPECT_EQ(settings->userInfoName->toString(), "");
    EXPECT_TRUE(config->nodeUserId.isNull());
}

// Two loads share no value objects, whereas copying an AppSettings copies the pointers and so
// shares them. Whoever edits a copy has to know which of the two ways of changing a field is
// meant.
TEST_F(MainSettings, LoadsAreIndependentCopiesShare)
{
    writeMain(kDefaultFile);
    const auto first = load();
    const auto second = load();
    first->videoHue = std::make_shared<PkXMLNumberObject>(10);
    EXPECT_EQ(second->videoHue->toString(), "0");

    AppSettings copy(*first);
    // Changes the object that both copies point to, so both now read 10.
    first->videoContrast->fromString("10");
    EXPECT_EQ(copy.videoContrast->toString(), "10") << "a copy shares the value objects";
    // Points this one field of first at a new object; the copy keeps the old one and still reads
    // 10.
    first->videoContrast = std::make_shared<PkXMLNumberObject>(20);
    EXPECT_EQ(copy.videoContrast->toString(), "10") << "replacing a field changes one copy";
}

// These two functions take no disk or paths, so the test shows that they end up at the same main
// file as the fixture's helpers.
TEST_F(MainSettings, DiskAndAppPathShortcuts)
{
    auto settings = std::make_shared<AppSettings>();
    settings->userInfoName = std::make_shared<PkXMLStringObject>("Shortcut user");
    saveAppSettings(settings);
    EXPECT_NE(mainFile().find("Shortcut user"), std::string::npos);
    EXPECT_EQ(loadAppSettings()->userInfoName->toString(), "Shortcut user");
}

// ---- the node configuration ----

TEST_F(MainSettings, UserNameRules)
{
    // The name is tried as given. An invalid one is expected to give a null id and to be emptied
    // in the settings.
    struct Case {
        std::string name;
        bool valid;
    };
    // The length runs from 6 to 32 and is counted in bytes. The accented name is 12 bytes long, so
    // its length is fine and the two bytes outside ASCII are what rule it out. The last name has
    // 31 characters and collects the punctuation that is allowed, while the slash is not.
    const Case cases[] = {
        {"Alice", false},                  // 5 characters
        {"Alice ", true},                  // 6, a blank included
        {std::string(32, 'z'), true},      // 32: no terminating zero
        {std::string(33, 'z'), false},
        {"Alice/Bob", false},
        {"Ren\xC3\xA9 Dupont", false},     // a letter with an accent
        {"", false},
        {"a_b+c-(d){e}[f]<g>!@#$^&*=.,:;|", true},
    };
    for (const Case &c : cases) {
        auto settings = std::make_shared<AppSettings>();
        settings->userInfoName = std::make_shared<PkXMLStringObject>(c.name);
        const auto same = applySettingsToConfig(settings);
        // The same object comes back, not a copy, so the name emptied by the call is also gone for
        // the caller.
        EXPECT_EQ(same, settings);
        EXPECT_EQ(config->nodeUserId, c.valid ? PkXID::fromText(c.name) : PkXID()) << c.name;
        EXPECT_EQ(settings->userInfoName->toString(), c.valid ? c.name : "") << c.name;
    }
}

// Shows which settings reach the configuration, which are replaced by fixed values and that
// applying twice changes nothing.
TEST_F(MainSettings, ConfigurationFromSettings)
{
    auto settings = std::make_shared<AppSettings>();
    // These two are set away from their defaults to show that they are not passed on: the
    // configuration is expected to get 0 and 3000 whatever the settings say.
    settings->bitratePolicy->fromString("constant");
    settings->playbackDelay->fromString("0");
    applySettingsToConfig(settings);
    EXPECT_TRUE(config->showCursor);
    EXPECT_EQ(config->audioSourceId, PkXID::fromText(DEFAULT_DEVICE_ID));
    EXPECT_EQ(config->videoSourceId, PkXID::fromText(DEFAULT_DEVICE_ID));
    EXPECT_EQ(config->audioSinkId, PkXID::fromText(DEFAULT_DEVICE_ID));
    EXPECT_EQ(config->videoSinkId, PkXID::fromText(DEFAULT_DEVICE_ID));
    EXPECT_EQ(config->videoSinkIndex, 0);
    EXPECT_TRUE(config->avatar.data.empty());
    EXPECT_EQ(config->avatar.code, 0);
    EXPECT_EQ(config->bitratePolicy, 0u) << "the stored policy is not carried";
    EXPECT_EQ(config->playbackDelayMs, 3000u) << "the stored delay is not carried";

    const PkXID user = config->nodeUserId;
    applySettingsToConfig(settings);
    EXPECT_EQ(config->nodeUserId, user);
    EXPECT_EQ(config->videoSinkIndex, 0);

    // Again 2 to the power 32 plus 1, this time put straight into the object, so no check made
    // while reading a file can catch it. A plain cut to 32 bits would give 1.
    settings->videoDecoder = std::make_shared<PkXMLNumberObject>(4294967297LL);
    applySettingsToConfig(settings);
    EXPECT_EQ(config->videoSinkIndex, 0) << "not cut to 32 bits";
    settings->videoDecoder = std::make_shared<PkXMLNumberObject>(5);
    applySettingsToConfig(settings);
    EXPECT_EQ(config->videoSinkIndex, 5);

    // A field replaced by a value of another class still reads sensibly.
    settings->userCaptureMousePointer = std::make_shared<PkXMLStringObject>("NO");
    applySettingsToConfig(settings);
    EXPECT_FALSE(config->showCursor);
    // Null is accepted and handed back, so a caller need not check before the call.
    EXPECT_EQ(applySettingsToConfig(nullptr), nullptr);
}

}  // namespace

// ---- a main file that did not read cleanly ----

namespace {

// The data folder on a tmpfs of its own, so that a test can fill it or make
// it read-only; unmounted at the end whatever happened.
class OwnFileSystem {
public:
    // Mounting needs privileges the test may not have. A failure is just recorded, and the caller
    // has to ask mounted() before relying on the limit.
    OwnFileSystem(const std::filesystem::path &folder, size_t bytes) : folder_(folder)
    {
        options_ = "size=" + std::to_string(bytes) + ",mode=0700";
        mounted_ = mount("tmpfs", folder.c_str(), "tmpfs", 0, options_.c_str()) == 0;
    }
    // The detached unmount works even while a file in the folder is still open. The contents of a
    // tmpfs go with it, and what the folder held before the mount is visible again.
    ~OwnFileSystem()
    {
        if (mounted_) umount2(folder_.c_str(), MNT_DETACH);
    }
    bool mounted() const { return mounted_; }
    // The options are passed again so that the size and mode stay the same across the remount.
    // Files the test needs must be written before this call.
    bool makeReadOnly() { return mount(nullptr, folder_.c_str(), nullptr, MS_REMOUNT | MS_RDONLY, options_.c_str()) == 0; }
    // Writes a file of zeros until the file system has no space left.
    void fill(const std::string &path)
    {
        std::FILE *filler = std::fopen(path.c_str(), "wb");
        ASSERT_NE(filler, nullptr);
        const std::vector<char> block(4096, 0);
        // The flush after each block hands the data to the kernel, where the lack of space is
        // reported; without it a block could sit in the buffer and look written. The loop ends at
        // the first short write or failed flush.
        while (std::fwrite(block.data(), 1, block.size(), filler) == block.size() && std::fflush(filler) == 0) {
        }
        std::fclose(filler);
    }

private:
    std::filesystem::path folder_;
    std::string options_;
    bool mounted_ = false;
};

}  // namespace

// Adds the notices about files that did not read cleanly, and a replay of what the program does
// with its settings at start.
class DamagedSettings : public MainSettings {
protected:
    // Takes out a notice that an earlier test may have left in the manager and clears the told
    // flag around it, so that the first damage in the test is told.
    void SetUp() override
    {
        MainSettings::SetUp();
        manager->damageTold = false;
        manager->takeDamage();
        manager->damageTold = false;
    }

    // The program's start as far as the settings go: leftovers removed, the
    // load and save of activation, then the main window's load and the save
    // it makes after a refused load. Returns the notices the user got.
    std::vector<AppSettingsDamage> start()
    {
        std::vector<AppSettingsDamage> told;
        manager->removeLeftovers(disk, paths);
        // By the time this save is done a damaged main file has to be moved aside, because the
        // save puts a clean one in its place.
        save(load());
        const auto settings = load();
        // The flag is lowered by whoever reads it, here as in the program, since loads leave it
        // standing.
        if (manager->defaultsUsed) {
            manager->defaultsUsed = false;
            save(settings);
        }
        while (std::optional<AppSettingsDamage> damage = manager->takeDamage()) told.push_back(*damage);
        return told;
    }
};

// Each damaged file survives the start byte for byte, moved aside to
// ".broken" (replacing an older copy) while a clean file takes its place,
// and the user is told once; a clean file is simply rewritten.
TEST_F(DamagedSettings, DamagedFilesAreKeptAsideAndToldOnce)
{
    // The fixed seed gives the same noise on every run, so a failure can be repeated.
    std::mt19937 random(25);
    std::string noise(4096, '\0');
    for (char &c : noise) c = char(random());
    const std::string named = settings_file("<general><user.info.name value=\"Alice Smith\"/></general>");
    std::string huge = named;
    // Puts a comment of 100 times 2 to the power 20 blanks, 104857600 bytes, just before the
    // closing tag. The text stays well-formed and differs from the clean case by that comment
    // alone, so its size is what gets it set aside.
    huge.insert(huge.size() - std::string("</settings>\n").size(), "<!--" + std::string(100u << 20, ' ') + "-->");
    // The rows marked as kept range from text that can't be parsed to a well-formed file with one
    // unknown element or one hue out of range: anything that the next save would lose counts as
    // damage.
    const struct {
        const char *what;
        std::string text;
        bool kept;
    } cases[] = {
        {"truncated", kDefaultFile.substr(0, kDefaultFile.size() / 2), true},
        {"broken tag", settings_file("<general><user.info.name value=\"Alice Smith\"/></gen eral>"), true},
        {"random bytes", noise, true},
        {"empty", "", true},
        {"100 MB", huge, true},
        {"an unknown element", settings_file("<general><nickname value=\"x\"/></general>"), true},
        {"an unusable value", settings_file(viewer("video.hue", "500")), true},
        {"clean", named, false},
    };
    const std::string kept = file("veltrana.main.xml") + PK_SETTINGS_KEPT_SUFFIX;
    for (const auto &c : cases) {
        SCOPED_TRACE(c.what);
        std::filesystem::remove(kept);
        // The older copy shows two things: a damaged file replaces it, and a clean one leaves it
        // as it is.
        apptest::write_file(kept, "an older copy");
        writeMain(c.text);
        manager->damageTold = false;
        const std::vector<AppSettingsDamage> told = start();
        if (!c.kept) {
            EXPECT_TRUE(told.empty());
            EXPECT_EQ(apptest::read_file(kept), "an older copy");
            continue;
        }
        // One notice, although start() loads the file twice.
        ASSERT_EQ(told.size(), 1u);
        EXPECT_EQ(told[0].file, file("veltrana.main.xml"));
        EXPECT_EQ(told[0].kept, kept);
        // Compared inside EXPECT_TRUE because EXPECT_EQ would print both texts on a failure, and
        // one of them is 100 MB long.
        EXPECT_TRUE(apptest::read_file(kept) == c.text) << "the copy is the file byte for byte";
        load();
        EXPECT_FALSE(manager->defaultsUsed) << "a clean file took its place";
        EXPECT_TRUE(start().empty()) << "the next start has nothing to tell";
    }
}

// Where the file cannot be moved aside (a read-only file system) or the new
// file cannot be written (a full one), the user's file stays where it was,
// unchanged, and the user is told so once.
TEST_F(DamagedSettings, UnwritableFolderLeavesTheFileInPlace)
{
    const std::string damaged = settings_file("<general><user.info.name value=\"Alice Smith\"/></gen eral>");
    // The two cases fail at different steps. On a read-only file system the file can't even be
    // renamed; on a full one a rename could still succeed, so this checks that the file is not
    // left moved aside with nothing in its place.
    for (const bool full : {false, true}) {
        SCOPED_TRACE(full ? "disk full" : "not writable");
        // Mounted over the test folder and unmounted at the end of each turn, so the second case
        // starts with an empty file system that can be written.
        OwnFileSystem own(folder, 256 * 1024);
        if (!own.mounted()) GTEST_SKIP() << "no tmpfs can be mounted here (needs root)";
        // Must come before the folder is filled or made read-only, after which this write would
        // fail as well.
        writeMain(damaged);
        if (full)
            own.fill(file("filler"));
        else
            ASSERT_TRUE(own.makeReadOnly());
        manager->damageTold = false;
        const std::vector<AppSettingsDamage> told = start();
        ASSERT_EQ(told.size(), 1u);
        EXPECT_EQ(told[0].file, file("veltrana.main.xml"));
        // An empty path tells the user that no copy was made and that the file is still where it
        // was.
        EXPECT_TRUE(told[0].kept.empty());
        EXPECT_TRUE(mainFile() == damaged);
        EXPECT_FALSE(std::filesystem::exists(file("veltrana.main.xml" PK_SETTINGS_KEPT_SUFFIX)));
    }
}

// ---- settings that cannot be saved ----

namespace {

// The disk as it behaves when it refuses writes with `error`: nothing is
// written and the storage says why. Reads and, with no error set, writes go
// to the real files.
class RefusingDisk : public DiskIO<PkPath> {
public:
    // Refuses before the real disk is touched, so the files on it can be compared afterwards. The
    // other two overrides do the same, and what is not overridden, such as reading, goes to the
    // real files.
    int writeText(const PkPath &path, const std::string &text) override
    {
        return error != 0 ? -1 : DiskIO<PkPath>::writeText(path, text);
    }
    int writeBytes(const PkPath &path, const std::vector<uint8_t> &bytes) override
    {
        return error != 0 ? -1 : DiskIO<PkPath>::writeBytes(path, bytes);
    }
    int rename(const PkPath &source, const PkPath &destination) override
    {
        return error != 0 ? -1 : DiskIO<PkPath>::rename(source, destination);
    }
    // The manager works out the cause from this number, so it has to match the refusal; with no
    // error set the real disk's own answer counts.
    int lastError() const override { return error != 0 ? error : DiskIO<PkPath>::lastError(); }

    // An errno value. Tests change it between saves to let the same disk refuse and recover.
    int error = 0;
};

}  // namespace

// Collects the notices about failed saves. Its tests pass either a disk that refuses on demand or
// a real file system that can't take the write.
class UnsavedSettings : public MainSettings {
protected:
    void SetUp() override
    {
        MainSettings::SetUp();
        // The causes already told live in the manager and not in the test, so they have to be
        // forgotten here or the first failure of a test might go unreported.
        manager->saveCausesTold = 0;
        manager->setSaveFailureListener([this](const AppSettingsSaveFailure &failure) { told.push_back(failure); });
    }
    void TearDown() override
    {
        // The listener holds a pointer to this fixture while the manager lives on, so it must be
        // removed before the fixture is destroyed.
        manager->setSaveFailureListener(nullptr);
        MainSettings::TearDown();
    }

    int saveThrough(IPkStorage<PkPath> &storage, std::shared_ptr<AppSettings> settings)
    {
        return manager->saveSettings(storage, paths, std::move(settings));
    }
    // Settings that differ from the defaults in a leaf of every group and
    // in the avatar.
    static std::shared_ptr<AppSettings> changed(const std::string &name, int64_t hue)
    {
        // The name passed in must follow the 6 to 32 character rule. A shorter one would be
        // emptied by the save, and a test looking for it later would not find it.
        auto settings = std::make_shared<AppSettings>();
        settings->userInfoName = std::make_shared<PkXMLStringObject>(name);
        settings->videoDevice = std::make_shared<PkXMLUUIDObject>(PkXID::fromText(NONE_ID));
        settings->videoHue = std::make_shared<PkXMLNumberObject>(hue);
        settings->avatar = std::make_shared<PkXMLDataObject>(std::vector<uint8_t>{0xFF, 0xD8, 1});
        return settings;
    }

    std::vector<AppSettingsSaveFailure> told;
};

// Each errno a write can fail with is told as its cause, once: the same
// cause again is not told, until a save succeeds.
TEST_F(UnsavedSettings, EachCauseIsToldOnceUntilASaveSucceeds)
{
    // Nine errno values fall into three causes. The original number is passed on as well, so the
    // notice can still tell EACCES from EROFS.
    const struct {
        int error;
        AppSettingsSaveCause cause;
    } cases[] = {
        {EROFS, PK_SAVE_CAUSE_READ_ONLY}, {EACCES, PK_SAVE_CAUSE_READ_ONLY}, {EPERM, PK_SAVE_CAUSE_READ_ONLY},
        {ENOSPC, PK_SAVE_CAUSE_NO_SPACE}, {EDQUOT, PK_SAVE_CAUSE_NO_SPACE},  {EIO, PK_SAVE_CAUSE_IO},
        {ENOTDIR, PK_SAVE_CAUSE_IO},      {ENOENT, PK_SAVE_CAUSE_IO},        {EFBIG, PK_SAVE_CAUSE_IO},
    };
    RefusingDisk refusing;
    for (const auto &c : cases) {
        SCOPED_TRACE(strerror(c.error));
        EXPECT_EQ(settingsSaveCause(c.error), c.cause);
        refusing.error = 0;
        // This success makes the manager forget the causes told in the previous turn. Otherwise
        // EACCES, which shares its cause with EROFS, would stay silent.
        ASSERT_EQ(saveThrough(refusing, changed("Before failing", 1)), 0);
        told.clear();

        refusing.error = c.error;
        EXPECT_EQ(saveThrough(refusing, changed("First failure", 2)), -1);
        ASSERT_EQ(told.size(), 1u) << "the avatar and the main file failed alike: one notice";
        EXPECT_EQ(told[0].cause, c.cause);
        EXPECT_EQ(told[0].error, c.error);
        EXPECT_EQ(told[0].folder, folder.string());
        EXPECT_EQ(saveThrough(refusing, changed("Second failure", 3)), -1);
        EXPECT_EQ(told.size(), 1u) << "the same cause is not told again";

        refusing.error = 0;
        // A success in between ends the silence, so the failure after it counts as news and brings
        // the second notice.
        ASSERT_EQ(saveThrough(refusing, changed("Saved again", 4)), 0);
        refusing.error = c.error;
        EXPECT_EQ(saveThrough(refusing, changed("Failing again", 5)), -1);
        EXPECT_EQ(told.size(), 2u) << "after a success the cause is told again";
    }
    refusing.error = 0;
    // Ends with a good save, because the manager keeps what it could not write and would hand it
    // to the loads of later tests.
    ASSERT_EQ(saveThrough(refusing, changed("Clean end", 0)), 0);
}

// Causes are told apart: each new one is told even while another is, the
// codec settings file included, and only a success lets a told one be told
// again.
TEST_F(UnsavedSettings, CausesAreToldApart)
{
    RefusingDisk refusing;
    // Both helpers use the same disk and manager and set the error for one save, so main and codec
    // saves can be mixed freely.
    const auto saveMain = [&](int error) {
        refusing.error = error;
        return saveThrough(refusing, changed("Some user", 9));
    };
    const auto saveCodecs = [&](int error) {
        refusing.error = error;
        return manager->saveCodecsSettings(refusing, paths, std::make_shared<AppCodecsSettings>());
    };
    // Step by step: EROFS is told as read-only and EACCES, the same cause, is not. ENOSPC and EIO
    // are new and told; EDQUOT and the second EROFS repeat causes already told. The good codec
    // save clears them all, so the next EROFS is told again. That makes four notices out of seven
    // failures.
    EXPECT_EQ(saveMain(EROFS), -1);
    EXPECT_EQ(saveMain(EACCES), -1);
    EXPECT_EQ(saveCodecs(ENOSPC), -1);
    EXPECT_EQ(saveMain(EIO), -1);
    EXPECT_EQ(saveMain(EDQUOT), -1);
    EXPECT_EQ(saveCodecs(EROFS), -1);
    EXPECT_EQ(saveCodecs(0), 0) << "a written codec settings file is a success too";
    EXPECT_EQ(saveMain(EROFS), -1);
    EXPECT_EQ(saveMain(0), 0);

    std::vector<std::pair<AppSettingsSaveCause, std::string>> seen;
    for (const AppSettingsSaveFailure &failure : told) seen.emplace_back(failure.cause, failure.file);
    const std::string codecs = file("veltrana.codecs.xml");
    // The notices from main saves name the avatar file, as its write is the first to fail; the
    // main file then fails for the same cause and adds nothing.
    EXPECT_EQ(seen, (std::vector<std::pair<AppSettingsSaveCause, std::string>>{
                        {PK_SAVE_CAUSE_READ_ONLY, file("veltrana.avatar")},
                        {PK_SAVE_CAUSE_NO_SPACE, codecs},
                        {PK_SAVE_CAUSE_IO, file("veltrana.avatar")},
                        {PK_SAVE_CAUSE_READ_ONLY, file("veltrana.avatar")},
                    }));
}

// What a save could not write is what the next loads give: a window that
// loads, changes one value and saves keeps the changes made before; the
// previous files stay as they were until a save writes everything.
TEST_F(UnsavedSettings, UnsavedSettingsStayInMemory)
{
    RefusingDisk refusing;
    // Gives the disk a known state: a main file with the defaults and an empty avatar, both of
    // which must outlast the refused saves.
    ASSERT_EQ(saveThrough(refusing, std::make_shared<AppSettings>()), 0);
    const std::string previous = mainFile();

    refusing.error = ENOSPC;
    const auto first = changed("Unsaved user", -7);
    // Taken before the save, so a change made to the caller's object during the save would show.
    const std::vector<std::string> chosen = texts(*first);
    EXPECT_EQ(saveThrough(refusing, first), -1);
    EXPECT_EQ(texts(*first), chosen) << "the caller's settings are untouched";
    // The new settings take effect in the running program even though the disk refused them.
    EXPECT_EQ(config->nodeUserId, PkXID::fromText("Unsaved user"));
    EXPECT_EQ(mainFile(), previous);
    EXPECT_EQ(disk.size(file("veltrana.avatar")), 0);

    // This load goes through the plain disk, where the old file is perfectly readable. It still
    // returns the unsaved settings, because the manager holds them and not the storage.
    auto second = load();
    EXPECT_EQ(texts(*second), chosen);
    EXPECT_FALSE(manager->defaultsUsed);
    second->videoContrast = std::make_shared<PkXMLNumberObject>(80);
    EXPECT_EQ(saveThrough(refusing, second), -1);
    const auto third = load();
    EXPECT_EQ(third->videoHue->toString(), "-7") << "the first change survives the second";
    EXPECT_EQ(third->videoContrast->toString(), "80");
    EXPECT_EQ(third->userInfoName->toString(), "Unsaved user");

    // Once the disk takes them, they are written, and the file is read again.
    refusing.error = 0;
    // Loads from memory and saves to the file, after which the manager has nothing left to keep.
    ASSERT_EQ(saveThrough(refusing, load()), 0);
    EXPECT_NE(mainFile().find("Unsaved user"), std::string::npos);
    EXPECT_EQ(apptest::read_file(file("veltrana.avatar")), "\xFF\xD8\x01");
    // Puts back a file without a user name behind the manager's back. Getting an empty name shows
    // that loads read the disk again and not the settings held before.
    writeMain(kDefaultFile);
    EXPECT_EQ(load()->userInfoName->toString(), "");
    EXPECT_EQ(told.size(), 1u);
}

// The same through the real disk: a read-only file system, a full one
// (both a tmpfs of our own: the tests run as root, for whom permissions
// refuse nothing), and a folder that is a regular file.
TEST_F(UnsavedSettings, RealDisksThatRefuse)
{
    // The error also selects how the refusal is set up below, so the numbers have to be the ones
    // the real calls report.
    const struct {
        const char *what;
        AppSettingsSaveCause cause;
        int error;
    } cases[] = {
        {"folder is a regular file", PK_SAVE_CAUSE_IO, ENOTDIR},
        {"read-only file system", PK_SAVE_CAUSE_READ_ONLY, EROFS},
        {"full file system", PK_SAVE_CAUSE_NO_SPACE, ENOSPC},
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(c.what);
        told.clear();
        // Optional for two reasons: the first case needs no mount, and the others have to unmount
        // halfway through the turn.
        std::optional<OwnFileSystem> own;
        std::string settingsFolder = folder.string();
        // The published folder is itself a regular file, so any path below it fails with ENOTDIR,
        // even for root.
        if (c.error == ENOTDIR) {
            settingsFolder = file("plain");
            apptest::write_file(settingsFolder, "a file, not a folder");
            apptest::publish_data_folder(settingsFolder);
        } else {
            own.emplace(folder, 64 * 1024);
            if (!own->mounted()) GTEST_SKIP() << "no tmpfs can be mounted here (needs root)";
            // A good file has to be there before the disk stops taking writes; it is the one that
            // must come through unchanged.
            writeMain(kDefaultFile);
            if (c.error == ENOSPC)
                own->fill(file("filler"));
            else
                ASSERT_TRUE(own->makeReadOnly());
        }
        const std::string mainPath = settingsFolder + "/veltrana.main.xml";
        const std::string previous = apptest::read_file(mainPath);
        const auto settings = changed("Refused user", 12);
        EXPECT_EQ(save(settings), -1);
        ASSERT_EQ(told.size(), 1u);
        EXPECT_EQ(told[0].cause, c.cause);
        EXPECT_EQ(told[0].error, c.error);
        EXPECT_EQ(told[0].folder, settingsFolder);
        // Nothing succeeded since the first failure, so the same cause stays quiet and the count
        // remains 1.
        EXPECT_EQ(save(settings), -1);
        EXPECT_EQ(told.size(), 1u);
        EXPECT_EQ(apptest::read_file(mainPath), previous) << "the previous file stays";
        EXPECT_EQ(load()->userInfoName->toString(), "Refused user");

        // The disk takes writes again: what was kept in memory is written.
        if (own) {
            // Unmounting uncovers the ordinary folder beneath, which can be written. The small
            // file system and its files are gone, so the name found below can only come from
            // memory.
            own.reset();
        } else {
            // The file makes way for a real folder of the same name, so the published path stays
            // valid and starts to work.
            std::filesystem::remove(settingsFolder);
            std::filesystem::create_directory(settingsFolder);
        }
        EXPECT_EQ(save(load()), 0);
        EXPECT_NE(apptest::read_file(mainPath).find("Refused user"), std::string::npos);
        // The success has cleared the told causes, which also lets the next turn of the loop start
        // fresh.
        EXPECT_EQ(manager->saveCausesTold, 0u);
        // Undoes the folder published by the first case, so that the next turn works in the test
        // folder again.
        apptest::publish_data_folder(folder.string());
    }
}

// At start the temporary files that writes of the settings files cut short
// left go, and nothing else: not a file of another name or shape, not a
// folder or a link of that name, not one in another folder.
TEST_F(UnsavedSettings, StrayTemporaryFilesAreRemoved)
{
    // The shape that is removed: the full name of a settings file, then .tmp. and exactly six
    // letters or digits.
    const std::vector<std::string> stray = {"veltrana.main.xml.tmp.a1B2c3", "veltrana.main.xml.tmp.ZZZZZZ",
                                            "veltrana.codecs.xml.tmp.000000", "veltrana.avatar.tmp.q9Q9q9"};
    // Near misses, each off in one respect: three or seven characters after the dot, a hyphen or
    // dot among the six, another separator, other upper or lower case, or a name that belongs to
    // no settings file.
    std::vector<std::string> kept = {
        "veltrana.main.xml",           "veltrana.main.xml.broken",     "veltrana.main.xml.backup",
        "veltrana.main.xml.tmp.abc",   "veltrana.main.xml.tmp.abcdefg", "veltrana.main.xml.tmp.ab-cde",
        "veltrana.main.xml.tmpXabcdef", "veltrana.main.xml.tmp.abc.ef", "Veltrana.main.xml.tmp.abcdef",
        "veltrana.main.xml.TMP.abcdef", "other.xml.tmp.abcdef",         "veltrana.main.tmp.abcdef",
    };
    for (const std::string &name : stray) apptest::write_file(file(name), "cut short");
    for (const std::string &name : kept) apptest::write_file(file(name), "the user's");
    // The word folder has six letters, so this name fits the pattern in full, as link00 does
    // below. What must save them is that they are not regular files.
    std::filesystem::create_directory(file("veltrana.main.xml.tmp.folder"));
    std::filesystem::create_directory(file("sub"));
    apptest::write_file(file("sub/veltrana.main.xml.tmp.abcdef"), "elsewhere");
    apptest::write_file(file("target"), "linked");
    std::filesystem::create_symlink(file("target"), file("veltrana.main.xml.tmp.link00"));
    kept.insert(kept.end(), {"veltrana.main.xml.tmp.folder", "sub", "sub/veltrana.main.xml.tmp.abcdef", "target",
                             "veltrana.main.xml.tmp.link00"});

    manager->removeLeftovers(disk, paths);
    std::vector<std::string> left;
    // Lists the link as an entry of its own, since the iterator doesn't follow links to folders
    // unless told to. The paths are made relative so they can be compared with the names above.
    for (const auto &entry : std::filesystem::recursive_directory_iterator(folder))
        left.push_back(entry.path().lexically_relative(folder).string());
    // A directory is listed in no particular order, so both lists are sorted before they are
    // compared.
    std::sort(left.begin(), left.end());
    std::sort(kept.begin(), kept.end());
    EXPECT_EQ(left, kept);
    // Checks the contents as well, since a file could keep its name and still have been emptied,
    // for instance through the link.
    EXPECT_EQ(apptest::read_file(file("target")), "linked");
    EXPECT_EQ(apptest::read_file(file("veltrana.main.xml")), "the user's");
}
