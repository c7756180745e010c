// The application shell's pieces that need no display: application
// information, the size levels, the display texts, the resource bundles and
// the folders command-line handling fixes and publishes.
#include <gtest/gtest.h>

#include <sys/stat.h>

#include <filesystem>
#include <map>
#include <regex>
#include <string>
#include <vector>

#include "app/command_line.h"
#include "app/display_backend.h"
#include "toolkit/info.h"
#include "services/resources.h"
#include "services/storage.h"
#include "services/user_texts.h"
#include "services/xml_objects.h"
#include "gui/app/app_test_support.h"
#include "services/utils.h"
#include "scoped_env.h"

namespace {

// The initializer runs before main(), so the environment is registered before any test starts.
// GoogleTest takes ownership of the object, which is why nothing deletes it.
const ::testing::Environment *const kRuntime = ::testing::AddGlobalTestEnvironment(new apptest::Runtime);

// Writes a list of levels as one line, such as "640x360 822x462", so that a whole list is
// compared, and printed on failure, as one text. An empty list gives an empty text.
std::string sizes(const std::vector<AppSize> &levels)
{
    std::string text;
    for (const AppSize &s : levels) text += (text.empty() ? "" : " ") + std::to_string(s.width) + "x" + std::to_string(s.height);
    return text;
}

// ---- application information ---------------------------------------------------------------

TEST(AppInfo, FixedAnswers)
{
    VeltranaAppInfo info;
    // The texts are stored as strings rather than pointers, since the answers may be temporaries
    // that end with their initializer.
    const struct {
        std::string got;
        std::string want;
    } cases[] = {
        {info.productName(false, false), "veltrana"},
        {info.productName(false, true), "veltrana"},  // compact means nothing without display
        {info.productName(true, false), "veltrana x"},
        {info.productName(true, true), "veltranax"},
        {info.versionString(false), "7.0"},
        {info.versionString(true), "7,0"},
        {info.systemNodeName(), "veltrana.system"},
        {info.applicationId(), "net.veltrana"},
        {info.webAppId(), "net.veltrana"},
        {info.handleWord(true), "veltname"},
        {info.handleWord(false), "Veltname"},
        {info.siteUrl(0, false), "www.veltrana.net"},
        {info.siteUrl(0, true), "https://www.veltrana.net"},
        {info.siteUrl(1, true), "https://www.veltrana.net/downloads.html"},
        // No catalogue is installed: the message ids with their dots.
        {info.initializingText(), "Initializing..."},
        {info.pleaseWaitText(), "Please wait..."},
        {info.noConnectionText(), "No connection"},
        {info.discoveryText(), "Discovery..."},
        {info.textReservedA(), ""},
        {info.textReservedB(), ""},
    };
    for (const auto &c : cases) EXPECT_EQ(c.got, c.want);
    EXPECT_EQ(info.port(), 60149);
    EXPECT_EQ(info.majorVersion(), 7);
    EXPECT_EQ(info.minorVersion(), 0);
    EXPECT_EQ(info.firstReserved(), 0);
}

// The session's kind as the session tells it, whatever the toolkit runs on.
TEST(AppInfo, DisplayServerNamesTheSession)
{
    VeltranaAppInfo info;
    {
        // The session has the last word: WAYLAND_DISPLAY decides although the toolkit was told to
        // use x11 and an X display exists. The block ends these settings before the next case sets
        // its own.
        ScopedEnv wayland("WAYLAND_DISPLAY", "wayland-0"), backend("GDK_BACKEND", "x11"), x11("DISPLAY", ":0");
        EXPECT_EQ(info.displayServer(), "Wayland");
    }
    {
        ScopedEnv wayland("WAYLAND_DISPLAY", nullptr), type("XDG_SESSION_TYPE", "x11"), x11("DISPLAY", ":0");
        EXPECT_EQ(info.displayServer(), "X11");
    }
}

// GTK runs on XWayland in a Wayland session that has it, so that playback
// gets an X11 window; anything else, and a back end the user chose, stays.
TEST(DisplayBackend, XWaylandForTheToolkitOnWayland)
{
    // Null stands for an unset variable and "" for one that is set but empty. chosen is the
    // returned back end, empty when nothing was changed, and after is what GDK_BACKEND holds
    // afterwards.
    const struct {
        const char *purpose;
        const char *waylandDisplay, *display, *backend;
        const char *chosen, *after;
    } cases[] = {
        {"Wayland with XWayland", "wayland-0", ":1", nullptr, "x11", "x11"},
        {"Wayland with XWayland, an empty choice", "wayland-0", ":1", "", "x11", "x11"},
        {"the user's own choice", "wayland-0", ":1", "wayland", "", "wayland"},
        {"Wayland without XWayland", "wayland-0", nullptr, nullptr, "", nullptr},
        {"an X11 session", nullptr, ":0", nullptr, "", nullptr},
    };
    for (const auto &c : cases) {
        // GDK_BACKEND is put under ScopedEnv even when it starts out unset, because the function
        // under test writes that variable.
        ScopedEnv wayland("WAYLAND_DISPLAY", c.waylandDisplay), display("DISPLAY", c.display),
            type("XDG_SESSION_TYPE", nullptr), backend("GDK_BACKEND", c.backend);
        EXPECT_EQ(pk_select_display_backend(), c.chosen) << c.purpose;
        const char *now = getenv("GDK_BACKEND");
        // EXPECT_STREQ accepts two null pointers as equal but tells null from an empty text, so
        // "left unset" is checked exactly.
        EXPECT_STREQ(now, c.after) << c.purpose;
    }
}

TEST(AppInfo, HostNameAndUserAgentDescribeThisMachine)
{
    VeltranaAppInfo info;
    // rfind() with position 0 can match at the very beginning alone, which makes this a "starts
    // with" test.
    EXPECT_EQ(info.hostName().rfind("Linux", 0), 0u) << info.hostName();
    const std::string agent = info.userAgent(false);
    // The whole string must match, for example "net.veltrana/7.0 (Linux 6.1.0; 64 bit; x86_64)".
    // The version group is optional, so an agent without a kernel version passes too.
    EXPECT_TRUE(std::regex_match(agent, std::regex(R"(net\.veltrana/7\.0 \(Linux( \d+\.\d+\.\d+)?; 64 bit; [A-Za-z0-9_]+\))")))
        << agent;
    EXPECT_NE(info.userAgent(true).find("net.veltrana/7.0 (Linux"), std::string::npos);
}

TEST(AppInfo, SystemVersionFromReleaseText)
{
    const struct {
        const char *release;
        bool ok;
        unsigned major, minor, patch;
    } cases[] = {
        {"6.1.0-18-amd64", true, 6, 1, 0},
        {"5.15.133.1-microsoft-standard", true, 5, 15, 133},
        {"6.1", false, 0, 0, 0},
        {"", false, 0, 0, 0},
        {"x.1.2", false, 0, 0, 0},
    };
    for (const auto &c : cases) {
        // Filled with 9, which no case expects, so a number that was not written shows up. After a
        // refusal the array is not examined.
        unsigned v[3] = {9, 9, 9};
        EXPECT_EQ(pk_system_version(c.release, v), c.ok) << c.release;
        if (c.ok) {
            EXPECT_EQ(v[0], c.major);
            EXPECT_EQ(v[1], c.minor);
            EXPECT_EQ(v[2], c.patch);
        }
    }
}

// ---- size levels ------------------------------------------------------------------------------

TEST(AppScaler, LevelsForScreensAndContents)
{
    // The first case traced: eight widths run from 640 to 1920 in steps of (1920 - 640) / 7, about
    // 182.9, and the expected numbers are even, so 822.9 becomes 822 and 1005.7 becomes 1006. Each
    // height follows from the aspect: 822 * 1080 / 1920 = 462.4, giving 462. The compact case has
    // a ninth level, 480 x 270, which is also reported as compactLevel.
    const struct {
        const char *purpose;
        AppSize screen, content;
        bool compact;
        const char *levels;
        AppSize minimum, compactLevel;
    } cases[] = {
        {"the 1920 x 1080 example", {1920, 1080}, {}, false,
         "640x360 822x462 1006x566 1188x668 1372x772 1554x874 1738x978 1920x1080", {640, 360}, {}},
        {"content aspect wins over the screen's", {1920, 1080}, {1000, 1000}, false,
         "640x640 822x822 1006x1006 1188x1188 1372x1372 1554x1554 1738x1738 1920x1920", {640, 640}, {}},
        {"compact: 160 wide minimum, the 480-wide level between its neighbours", {1920, 1080}, {1280, 720}, true,
         "160x90 412x232 480x270 662x372 914x514 1166x656 1418x798 1668x938 1920x1080", {160, 90}, {480, 270}},
        {"a screen at the minimum width keeps the constructor's minimum", {640, 480}, {}, false,
         "320x240 366x274 412x308 458x342 502x376 548x412 594x446 640x480", {320, 240}, {}},
        {"a screen narrower than the minimum level: every level at the minimum width", {300, 200}, {}, false,
         "320x214 320x214 320x214 320x214 320x214 320x214 320x214 320x214", {320, 240}, {}},
        {"an empty screen leaves the levels as they were", {0, 0}, {}, false, "320x240", {320, 240}, {}},
        {"an all-ones width is no screen", {UINT32_MAX, 1080}, {}, false, "320x240", {320, 240}, {}},
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(c.purpose);
        // A new scaler for each case, because one that already has its levels keeps them, as the
        // next test shows.
        VeltranaAppScaler scaler;
        scaler.computeLevels(c.screen, c.content, c.compact);
        EXPECT_EQ(sizes(scaler.levels), c.levels);
        EXPECT_EQ(scaler.minimumLevel, c.minimum);
        EXPECT_EQ(scaler.compactLevel, c.compactLevel);
        EXPECT_EQ(scaler.screen, c.screen);
        // The screen is stored even when it is not usable; computed tells whether levels were made
        // from it.
        EXPECT_EQ(scaler.computed, c.screen.valid());
    }
}

// Once made, the list is not rebuilt for another screen: after 1280 x 720 it still ends at 1920 x
// 1080. What can change it here is a different minimum.
TEST(AppScaler, RepeatedComputationKeepsTheListAndPutsANewMinimumInFront)
{
    VeltranaAppScaler scaler;
    scaler.computeLevels({1920, 1080}, {}, false);
    const std::string first = sizes(scaler.levels);
    // The same minimum again: nothing grows.
    scaler.computeLevels({1920, 1080}, {}, false);
    scaler.computeLevels({1280, 720}, {}, false);
    EXPECT_EQ(sizes(scaler.levels), first);
    // A picture window turning compact: its 160-wide minimum goes in front.
    scaler.computeLevels({1920, 1080}, {1280, 720}, true);
    // The eight old levels stay and 160 x 90 is put before them. The compact level 480 x 270 is
    // reported in its own field but, unlike with a new scaler, is not in the list.
    EXPECT_EQ(sizes(scaler.levels), "160x90 " + first);
    EXPECT_EQ(scaler.compactLevel, (AppSize{480, 270}));
}

// A level fits when neither its width nor its height exceeds the space, and an exact match counts:
// 822 x 462 gives index 1. In 2000 x 400 the second level fails by its height, which leaves 0.
// When nothing fits, or there are no levels, the answer is -1.
TEST(AppScaler, LevelIndexIsTheLargestThatFits)
{
    VeltranaAppScaler scaler;
    scaler.levels = {{640, 360}, {822, 462}};
    const struct {
        AppSize available;
        int index;
    } cases[] = {{{700, 700}, 0}, {{600, 600}, -1}, {{822, 462}, 1}, {{2000, 400}, 0}, {{5000, 5000}, 1}};
    for (const auto &c : cases) EXPECT_EQ(scaler.levelIndex(c.available), c.index) << c.available.width;
    scaler.levels.clear();
    EXPECT_EQ(scaler.levelIndex({5000, 5000}), -1);
}

TEST(AppScaler, WithoutAnyDisplayTheScreenIsTheModeQueryFallback)
{
    // This suite never opens a display; with DISPLAY unset the X server
    // cannot be asked either.
    ScopedEnv display("DISPLAY", nullptr);
    VeltranaAppScaler scaler;
    scaler.update(false, {});
    // With no display to ask, update() settles on 3840 x 2160 and builds the levels up to that
    // size instead of failing.
    EXPECT_EQ(scaler.screen, (AppSize{3840, 2160}));
    EXPECT_EQ(scaler.levels.back(), (AppSize{3840, 2160}));
}

// ---- display texts ----------------------------------------------------------------------------

TEST(DisplayTexts, ResolutionProfiles)
{
    const struct {
        const char *value, *text;
    } cases[] = {
        {"automatic", "Automatic best"}, {"maximum", "Maximum resolution"}, {"super", "Super resolution"},
        {"high", "High resolution"},     {"medium", "Medium resolution"},   {"classic", "Classic resolution"},
        {"low", "Low resolution"},
    };
    for (const auto &c : cases) {
        PkXMLResolutionProfileObject profile;
        profile.value = c.value;
        EXPECT_EQ(resolutionProfileText(profile), c.text);
    }
    PkXMLResolutionProfileObject other;
    // The comparison is exact, including case: "low" is known, "Low" is not. Unknown and empty
    // values both get the same word, not an error.
    other.value = "Low";
    EXPECT_EQ(resolutionProfileText(other), "Unknown");
    other.value = "";
    EXPECT_EQ(resolutionProfileText(other), "Unknown");
}

TEST(DisplayTexts, PlaybackDelays)
{
    // The value is text and is shown as it is, in milliseconds; "0" is the one case with its own
    // wording.
    const struct {
        const char *value, *text;
    } cases[] = {
        {"0", "no buffer"},
        {"250", "buffer 250 millisecond(s)"},
        {"3000", "buffer 3000 millisecond(s)"},
    };
    for (const auto &c : cases) {
        PkXMLPlaybackObject delay;
        delay.value = c.value;
        EXPECT_EQ(playbackDelayText(delay), c.text);
    }
}

TEST(DisplayTexts, ChannelNames)
{
    // Builds a channel id whose index is written as eight hexadecimal digits. With 31 the text is
    // "p2m.bnd.0000001F.chnl", 21 characters, well within the buffer.
    auto channel = [](const char *format, uint32_t index) {
        char text[40];
        snprintf(text, sizeof(text), format, index);
        return PkXID::fromText(text);
    };
    // The index in the id counts from zero and the shown number from one, so 31 becomes "Channel
    // 32". An id of another shape, one without an index and the empty id are all answered with
    // "N/A".
    const struct {
        PkXID name;
        const char *text;
    } cases[] = {
        {channel("p2p.bnd.%08X.chnl", 0), "Main channel"},
        {channel("p2m.bnd.%08X.chnl", 0), "Channel 1"},
        {channel("p2m.bnd.%08X.chnl", 31), "Channel 32"},
        {channel("stream.%08X", 1), "N/A"},
        {PkXID::fromText("p2m.bnd.chnl"), "N/A"},
        {PkXID(), "N/A"},
    };
    for (const auto &c : cases) EXPECT_EQ(channelDisplayName(c.name), c.text) << pk_id_to_printable(c.name);
}

TEST(DisplayTexts, BitRatesBelongToTheLowerUnitAtTheLimit)
{
    // Units change by powers of 1000, and a value moves up when it is greater than the limit: 1000
    // stays in bits while 1001 becomes 1.001, shown as 1.00 kbit/sec. The largest 64-bit number
    // checks that the top unit does not overflow.
    const struct {
        uint64_t bits;
        const char *text;
    } cases[] = {
        {0, "0 bit/sec"},
        {1000, "1000 bit/sec"},
        {1001, "1.00 kbit/sec"},
        {1000000, "1000.00 kbit/sec"},
        {2500000, "2.50 Mbit/sec"},
        {1000000000, "1000.00 Mbit/sec"},
        {1000000001, "1.00 Gbit/sec"},
        {UINT64_MAX, "18446744073.71 Gbit/sec"},
    };
    for (const auto &c : cases) EXPECT_EQ(bitrateText(c.bits), c.text) << c.bits;
}

// The streamer tells what it captured and sent; the viewer what it played,
// what it lost (late at the sink or with the player full) and how often
// the sound was re-timed.
TEST(DisplayTexts, SoundCountsOfEachSide)
{
    PkMediaSoundInfo sound;
    sound.captured = 1500;
    sound.sent = 1499;
    sound.played = 1200;
    sound.droppedLate = 250;
    sound.overflowed = 5;
    sound.realigned = 1;
    EXPECT_EQ(soundCountsText(sound, true), "1500 captured, 1499 sent");
    // The two kinds of loss are added for the viewer: 250 late plus 5 from a full player make 255.
    // The second argument picks the side, true for the streamer.
    EXPECT_EQ(soundCountsText(sound, false), "1200 played, 255 dropped late, 1 re-timed");
}

TEST(DisplayTexts, DocumentLanguageFromLanguageList)
{
    // The list is read from left to right and the first entry with a page set wins: "zh_CN:ja"
    // gives "ja" because there are no pages for zh_CN. A region is kept where it has pages of its
    // own (pt_BR, es_US) and otherwise dropped (es_MX gives "es"). Empty entries are passed over,
    // an encoding suffix is cut, and "en" is the last resort.
    const struct {
        const char *language;
        const char *code;
    } cases[] = {
        {nullptr, "en"},     {"", "en"},          {"fr_CA:de", "fr"},       {"pt_BR", "pt_br"},
        {"es_US", "es_us"},  {"es_ES", "es"},     {"es_MX", "es"},          {"de_DE", "de"},
        {"zh_CN:ja", "ja"},  {"zh_CN", "en"},     {"pt", "en"},             {"ZH_HANS", "zh_hans"},
        {"::ru", "ru"},      {"hy_AM.UTF-8", "hy"}, {"tr", "tr"},           {"xx_YY:ko_KR", "ko"},
    };
    for (const auto &c : cases) {
        ScopedEnv language("LANGUAGE", c.language);
        // Writing a null character pointer to a stream is undefined, so the unset case prints a
        // word of its own.
        EXPECT_EQ(documentLanguage(), c.code) << (c.language ? c.language : "(unset)");
    }
}

// ---- resource bundles -------------------------------------------------------------------------

// The about box's library credits and licence panes.
constexpr int kCredits = 23;
// Panes are numbered from 0, so 12 means the titles and subjects 0 to 11. A new pane or credit
// needs this number or the one above raised, and the total in HoldsEveryPageAndNothingElse with
// it.
constexpr int kLicencePanes = 12;

// Every page the windows read: the about box's, the licence agreement and
// the instruction topics in every language.
std::vector<std::string> bundle_entries()
{
    std::vector<std::string> names = {"pkabout_eula",    "eula",           "arminfo_title",
                                      "arminfo_content", "arminfo_command", "arminfo_end"};
    for (int i = 0; i < kLicencePanes; ++i) {
        names.push_back("pkabout_license_title_" + std::to_string(i));
        names.push_back("pkabout_license_subject_" + std::to_string(i));
    }
    for (int i = 0; i < kCredits; ++i)
        for (const char *part : {"name", "url", "license", "copyright"})
            names.push_back(std::string("pkabout_project_") + part + "_" + std::to_string(i));
    // Topics and languages are multiplied here, 10 by 14. InstructionPagesHaveAHeadingAndABody has
    // the same two lists written out again, so a new language or topic has to go into both places.
    for (const char *topic : {"description", "streamer", "viewer", "requirements", "os", "appsupport",
                              "appnotsupport", "troubleshooting", "router", "copyrights"})
        for (const char *language : {"en", "de", "es", "es_us", "fr", "hy", "it", "ja", "ko", "pl", "pt_br", "ru",
                                     "tr", "zh_hans"})
            names.push_back(std::string("pkinstruction_") + topic + "_" + language);
    return names;
}

// Cuts spaces and line breaks from the end; a leading space stays. A text of nothing but these
// gives an empty string, which the page test uses to recognise blank lines.
std::string trimmed(const std::string &text)
{
    const size_t end = text.find_last_not_of(" \n");
    return end == std::string::npos ? std::string() : text.substr(0, end + 1);
}

// Turns a bare page name into its path in the bundle and reads it. The bundle must be registered,
// and a name it does not hold gives an empty text.
std::string page(const std::string &name)
{
    return readResourceText(html_get_resource(), std::string(PK_HTML_BUNDLE_PATH) + "/" + name + ".txt");
}

// Registers the bundle for each test and takes it out again afterwards. The pairing matters to
// HtmlBundleRegistration, which begins by expecting that no bundle is registered.
class HtmlBundle : public ::testing::Test {
protected:
    void SetUp() override { html_register_resource(); }
    void TearDown() override { html_unregister_resource(); }
};

TEST_F(HtmlBundle, HoldsEveryPageAndNothingElse)
{
    const std::vector<std::string> names = bundle_entries();
    // The sum: 6 single pages, 12 panes with 2 pages each, 23 credits with 4 pages each and 10
    // topics in 14 languages, so 6 + 24 + 92 + 140 = 262.
    ASSERT_EQ(names.size(), 262u);
    for (const std::string &name : names) {
        const std::string text = page(name);
        EXPECT_FALSE(text.empty()) << name;
        EXPECT_TRUE(g_utf8_validate(text.data(), static_cast<gssize>(text.size()), nullptr)) << name;
    }
    // The loop proved that each expected name is there; an equal number of children then proves
    // that there is nothing else.
    gchar **children = g_resource_enumerate_children(html_get_resource(), PK_HTML_BUNDLE_PATH,
                                                     G_RESOURCE_LOOKUP_FLAGS_NONE, nullptr);
    ASSERT_NE(children, nullptr);
    EXPECT_EQ(g_strv_length(children), names.size());
    // The caller owns the array and its strings, and g_strfreev() releases both.
    g_strfreev(children);
    // Stored as they are: a reader may map the bytes without inflating.
    guint32 flags = 0;
    ASSERT_TRUE(g_resource_get_info(html_get_resource(), PK_HTML_BUNDLE_PATH "/eula.txt",
                                    G_RESOURCE_LOOKUP_FLAGS_NONE, nullptr, &flags, nullptr));
    EXPECT_EQ(flags & G_RESOURCE_FLAGS_COMPRESSED, 0u);
}

TEST_F(HtmlBundle, PagesTheWindowsOpenFirst)
{
    EXPECT_NE(page("pkinstruction_os_en").find("Linux"), std::string::npos);
    // The agreement is in the bundle under two names, and the two copies must not drift apart.
    EXPECT_EQ(page("pkabout_eula"), page("eula"));
    EXPECT_NE(page("eula").find("veltrana"), std::string::npos);
    // The page a German desktop gets.
    ScopedEnv language("LANGUAGE", "de_DE");
    // "de_DE" becomes "de", so this reads "pkinstruction_viewer_de" and looks for a German word in
    // it.
    EXPECT_NE(page("pkinstruction_viewer_" + documentLanguage()).find("Kachel"), std::string::npos);
}

// The about box credits every library the program links (the link line of
// the program: GTK, GDK, ATK, cairo, Pango and HarfBuzz with their C++
// wrappers, GdkPixbuf, GLib with GIO and GObject, GStreamer, OpenSSL's
// libcrypto, libcurl, libxml2, cJSON, libyuv, zlib, Xlib and XRandR) and the
// codec libraries its GStreamer plug-ins load (libvpx behind vp8enc, vp9enc,
// vp8dec and vp9dec; Opus behind opusenc and opusdec; FFmpeg's libavcodec
// behind avdec_h264), and each credit's licence has its full text among the
// panes.
TEST_F(HtmlBundle, CreditsEveryLinkedLibraryWithItsLicenceText)
{
    std::map<std::string, std::string> credits;  // name -> licence
    // Slot i joins a name with the licence of the same number. Two slots with the same name would
    // collapse into one entry of the map.
    for (int i = 0; i < kCredits; ++i) credits[trimmed(page("pkabout_project_name_" + std::to_string(i)))] =
        trimmed(page("pkabout_project_license_" + std::to_string(i)));
    // The list has 23 names, as many as there are credit slots. If all are found, no slot is left
    // for a duplicate or for a library that is not listed here.
    for (const char *library : {"GTK", "gtkmm", "GLib", "glibmm", "libsigc++", "GStreamer", "OpenSSL", "libcurl",
                                "libxml2", "cairo", "Pango", "Xlib and XRandR", "cJSON", "libyuv", "ATK and atkmm",
                                "cairomm", "pangomm", "GdkPixbuf", "HarfBuzz", "zlib", "libvpx", "Opus",
                                "FFmpeg (libavcodec)"})
        EXPECT_EQ(credits.count(library), 1u) << library << " is linked but not credited";

    // Keyed by title, because a credit refers to its licence by name and not by pane number.
    std::map<std::string, std::string> panes;  // title -> text
    for (int i = 0; i < kLicencePanes; ++i)
        panes[trimmed(page("pkabout_license_title_" + std::to_string(i)))] =
            page("pkabout_license_subject_" + std::to_string(i));
    // Each licence a credit names, the pane (or panes) holding its text and a
    // phrase of that text.
    const std::map<std::string, std::vector<std::pair<std::string, std::string>>> texts = {
        {"GNU LGPL 2.1 or later", {{"GNU Lesser General Public License, version 2.1", "Version 2.1, February 1999"}}},
        {"GNU LGPL 2.1", {{"GNU Lesser General Public License, version 2.1", "Version 2.1, February 1999"}}},
        {"GNU LGPL 2 or later", {{"GNU Library General Public License, version 2", "Version 2, June 1991"}}},
        {"GNU LGPL 3 or later",
         {{"GNU Lesser General Public License, version 3", "Version 3, 29 June 2007"},
          {"GNU General Public License, version 3", "GNU GENERAL PUBLIC LICENSE"}}},
        {"Apache License 2.0", {{"Apache License, version 2.0", "Version 2.0, January 2004"}}},
        {"MIT License", {{"MIT License", "Permission is hereby granted, free of charge"}}},
        {"curl License", {{"curl License", "Daniel Stenberg"}}},
        // A BSD licence names its holders: each library keeps its own text.
        {"BSD 3-Clause License",
         {{"BSD 3-Clause License (libyuv)", "Neither the name of Google nor"},
          {"BSD 3-Clause License (libvpx)", "Neither the name of Google, nor the WebM Project"},
          {"BSD 3-Clause License (Opus)", "Neither the name of Internet Society, IETF or IETF Trust"}}},
        {"HarfBuzz License (old MIT)", {{"HarfBuzz License (old MIT)", "without written agreement"}}},
        {"zlib License", {{"zlib License", "provided 'as-is'"}}},
    };
    // The check goes in two steps, from the credit's licence name to the titles that must exist,
    // and from each title to a phrase in its text. Version 3 of the LGPL needs two panes, since it
    // is written as additions to the GPL. For a BSD licence all three BSD panes are looked up,
    // whichever library names it.
    for (const auto &[library, licence] : credits) {
        const auto found = texts.find(licence);
        // This has to be a fatal check, because found is dereferenced right after it.
        ASSERT_NE(found, texts.end()) << library << ": no text known for " << licence;
        for (const auto &[title, phrase] : found->second) {
            // Indexing the map with a missing title would add an empty pane, so its presence is
            // asserted before the text is read.
            ASSERT_EQ(panes.count(title), 1u) << library << ": no pane " << title;
            EXPECT_NE(panes[title].find(phrase), std::string::npos) << library << ": " << title;
        }
    }
}

// Every guide page in every language is a heading line and a body: the
// window sets the first line as the heading and the rest as text, so a
// page of one line would show its whole text as a heading. The trademark
// page has no heading: each of its lines is one notice. Lines begin with
// one space and every page ends with a line break.
TEST_F(HtmlBundle, InstructionPagesHaveAHeadingAndABody)
{
    for (const char *language :
         {"en", "de", "es", "es_us", "fr", "hy", "it", "ja", "ko", "pl", "pt_br", "ru", "tr", "zh_hans"}) {
        for (const char *topic : {"description", "streamer", "viewer", "requirements", "os", "appsupport",
                                  "appnotsupport", "troubleshooting", "router", "copyrights"}) {
            const std::string name = std::string("pkinstruction_") + topic + "_" + language;
            const std::string text = page(name);
            ASSERT_FALSE(text.empty()) << name;
            EXPECT_EQ(text.back(), '\n') << name;
            std::vector<std::string> lines;
            for (size_t start = 0; start < text.size();) {
                const size_t end = text.find('\n', start);
                lines.push_back(text.substr(start, end - start));
                start = end + 1;
            }
            size_t body = 0;
            for (const std::string &line : lines) {
                EXPECT_EQ(line.substr(0, 1), " ") << name << ": " << line;
                // The heading is told apart by its address and not by its text, so a body line
                // with the same words still counts as body. Blank lines do not count.
                if (&line != &lines.front() && trimmed(line) != "") body++;
            }
            // The trademark pages leave here, after the checks on leading spaces and the final
            // line break, which apply to them too.
            if (std::string(topic) == "copyrights") continue;
            const std::string heading = trimmed(lines.front());
            EXPECT_NE(heading, "") << name << ": no heading";
            // The length is counted in characters, not bytes; Armenian, Japanese or Russian
            // headings take two or three bytes per letter and would fail a byte limit.
            EXPECT_LT(g_utf8_strlen(heading.c_str(), -1), 48) << name << ": the heading is a title, not a paragraph";
            EXPECT_GE(body, 1u) << name << ": no body under the heading";
        }
    }
}

TEST_F(HtmlBundle, UnknownNamesAndMissingBundleGiveNothing)
{
    EXPECT_EQ(page("pkinstruction_os_xx"), "");
    // Credits are numbered from 0, so kCredits is the first number without a page.
    EXPECT_EQ(page("pkabout_project_name_" + std::to_string(kCredits)), "");
    EXPECT_EQ(readResourceText(html_get_resource(), "/net/veltrana/html"), "");
    EXPECT_EQ(readResourceText(html_get_resource(), ""), "");
    // Without a bundle, as when html_get_resource() returns null, reading gives an empty text just
    // like an unknown name.
    EXPECT_EQ(readResourceText(nullptr, PK_HTML_BUNDLE_PATH "/eula.txt"), "");
}

TEST(HtmlBundleRegistration, PairedAndRepeatable)
{
    EXPECT_EQ(html_get_resource(), nullptr);
    // Twice registered must not link GLib's list of resources into a loop,
    // which would hang the next lookup.
    html_register_resource();
    html_register_resource();
    EXPECT_NE(html_get_resource(), nullptr);
    // This lookup goes through GLib's global list and not through the bundle's own pointer, so it
    // shows that the registration reached GLib.
    GBytes *global = g_resources_lookup_data(PK_HTML_BUNDLE_PATH "/eula.txt", G_RESOURCE_LOOKUP_FLAGS_NONE, nullptr);
    ASSERT_NE(global, nullptr);
    // The lookup hands its caller a reference, which has to be given back.
    g_bytes_unref(global);
    // One call undoes both registrations above: they are not counted. The second call further down
    // must then do nothing.
    html_unregister_resource();
    EXPECT_EQ(html_get_resource(), nullptr);
    html_unregister_resource();
    EXPECT_EQ(g_resources_lookup_data(PK_HTML_BUNDLE_PATH "/eula.txt", G_RESOURCE_LOOKUP_FLAGS_NONE, nullptr), nullptr);
    // After being taken out, the bundle can be registered again and its pages read as before.
    html_register_resource();
    EXPECT_FALSE(page("eula").empty());
    html_unregister_resource();
}

TEST(PngResources, ProgramPicturesByIdAndNothingForOthers)
{
    const struct {
        uint32_t id;
        uint32_t side;
    } pictures[] = {{PK_PNG_TOAST_ICON, 128}, {PK_PNG_WINDOW_ICON, 64}};
    for (const auto &p : pictures) {
        const std::vector<uint8_t> bytes = loadPngResource(p.id);
        // The signature takes 8 bytes, the first chunk's length and type 8 more, and width and
        // height 4 each, together 24. This must be fatal because the bytes at offsets 16 to 19 are
        // read below.
        ASSERT_GT(bytes.size(), 24u) << p.id;
        EXPECT_EQ(std::string(bytes.begin() + 1, bytes.begin() + 4), "PNG");
        // The IHDR width, big-endian at offset 16.
        EXPECT_EQ(uint32_t(bytes[16]) << 24 | uint32_t(bytes[17]) << 16 | uint32_t(bytes[18]) << 8 | bytes[19], p.side);
    }
    // An id without a picture gives an empty vector, which callers can test for.
    for (uint32_t id : {0u, 146u, 999999u}) EXPECT_TRUE(loadPngResource(id).empty()) << id;
}

// ---- folders --------------------------------------------------------------------------------

std::string this_programs_folder()
{
    // The function under test runs inside this test program, so the executable it finds is the
    // test's own and not veltrana.
    return std::filesystem::read_symlink("/proc/self/exe").parent_path().string();
}

TEST(CommandLineFolders, ProgramFolderFromTheFirstArgument)
{
    // With a slash in the first argument, the folder is the part before the last one, and
    // "/veltrana" keeps the root "/". A backslash is an ordinary character here, so "dir\veltrana"
    // is handled like a bare name. No arguments at all give ".".
    const struct {
        std::vector<std::string> arguments;
        std::string folder;
    } cases[] = {
        {{}, "."},
        {{"/usr/bin/veltrana", "--theme", "dark"}, "/usr/bin"},
        {{"./veltrana"}, "."},
        {{"/veltrana"}, "/"},
        {{"build/gui/app/veltrana"}, "build/gui/app"},
        // Through PATH: where the executable is, not a folder "veltrana".
        {{"veltrana"}, this_programs_folder()},
        {{"dir\\veltrana"}, this_programs_folder()},
    };
    for (const auto &c : cases)
        EXPECT_EQ(pk_program_folder(c.arguments), c.folder) << (c.arguments.empty() ? "" : c.arguments[0]);
}

TEST(CommandLineFolders, LocaleBaseAndLanguageList)
{
    {
        ScopedEnv locale("APP_LOCALE", "/opt/translations");
        EXPECT_EQ(pk_locale_base("/usr/bin"), "/opt/translations");
    }
    {
        // An empty APP_LOCALE counts as not set, so the program folder is used in both cases.
        ScopedEnv locale("APP_LOCALE", "");
        EXPECT_EQ(pk_locale_base("/usr/bin"), "/usr/bin");
    }
    {
        ScopedEnv locale("APP_LOCALE", nullptr);
        EXPECT_EQ(pk_locale_base("/usr/bin"), "/usr/bin");
    }
    // The encoding and the modifier are cut off and a hyphen becomes an underscore: "sr_RS@latin"
    // gives "sr_RS" and "pt-BR" gives "pt_BR". The C and POSIX locales name no language, so their
    // list is empty, as it is for null.
    const struct {
        const char *locale;
        const char *list;
    } cases[] = {{"de_DE.UTF-8", "de_DE"}, {"en_US", "en_US"}, {"sr_RS@latin", "sr_RS"}, {"pt-BR", "pt_BR"},
                 {"C", ""},            {"C.UTF-8", ""},      {"POSIX", ""},           {nullptr, ""}};
    for (const auto &c : cases) EXPECT_EQ(pk_language_list(c.locale), c.list) << (c.locale ? c.locale : "null");
}

// Translations: APP_LOCALE first, then the build tree's folder beside the
// program, then the installed prefix's share/locale.
TEST(CommandLineFolders, LocaleFolderInTheBuildTreeAndThePrefix)
{
    // Two program folders are prepared: build has a locale folder beside the program, bin has
    // none. The share/locale folder is not created, yet its path is expected, so that answer does
    // not depend on the folder being there.
    const std::filesystem::path prefix = apptest::scratch_root() / "prefix";
    std::filesystem::create_directories(prefix / "bin");
    std::filesystem::create_directories(prefix / "build" / "locale");
    ScopedEnv unset("APP_LOCALE", nullptr);
    EXPECT_EQ(pk_locale_folder((prefix / "bin").string()), (prefix / "bin").string() + "/../share/locale");
    EXPECT_EQ(pk_locale_folder((prefix / "build").string()), (prefix / "build" / "locale").string());
    // A second setting on top of the first; C++ destroys the two in reverse order, so the outer
    // one finishes last. The build folder still has its own locale folder, which shows that
    // APP_LOCALE comes first.
    ScopedEnv set("APP_LOCALE", "/opt/translations");
    EXPECT_EQ(pk_locale_folder((prefix / "build").string()), "/opt/translations/locale");
}

// Config, data and cache each in their XDG folder; the avatar and downloads
// follow the published data and cache folders.
TEST(CommandLineFolders, XdgFoldersForSettingsAvatarAndDownloads)
{
    const std::string data = pk_user_folder(PK_USER_DATA);
    const std::string cache = pk_user_folder(PK_USER_CACHE);
    EXPECT_EQ(data, (apptest::scratch_root() / "data" / "veltrana").string());
    EXPECT_EQ(cache, (apptest::scratch_root() / "cache" / "veltrana").string());
    EXPECT_TRUE(std::filesystem::is_directory(data));
    EXPECT_TRUE(std::filesystem::is_directory(cache));
    // Despite its name, pk_data_folder() gives the folder for settings, the XDG config one, and
    // not the data folder above.
    EXPECT_EQ(pk_user_folder(PK_USER_CONFIG), pk_data_folder());

    const std::string config = pk_data_folder();
    // The path object below is given no folders; it finds them among the published entries, so
    // both publishing calls have to succeed first.
    ASSERT_EQ(pk_publish_folders("/opt/veltrana", config), 0);
    ASSERT_EQ(pk_publish_user_folders(data, cache), 0);
    VeltranaAppPath<PkPath> paths;
    EXPECT_EQ(paths.settingsFile(), config + "/veltrana.main.xml");
    EXPECT_EQ(paths.codecsFile(), config + "/veltrana.codecs.xml");
    EXPECT_EQ(paths.avatarFile(), data + "/veltrana.avatar");
    // A name and an extension are joined with a dot, and downloads go to the cache folder.
    EXPECT_EQ(paths.filePath("update", "deb"), cache + "/update.deb");
    EXPECT_EQ(pk_write_notification_icon(cache), cache + "/veltrana.png");

    // Without their own entries both fall back to the settings folder.
    ASSERT_EQ(pk_store_set_int("fs.path.encoding", PK_PATH_DATA_FOLDER, 0), 0);
    ASSERT_EQ(pk_store_set_int("fs.path.encoding", PK_PATH_CACHE_FOLDER, 0), 0);
    // The same path object now answers differently, so the folders are looked up at each call and
    // not remembered. The test changed just the encoding entries to 0 and left the path texts
    // alone, which is enough for the fallback.
    EXPECT_EQ(paths.avatarFile(), config + "/veltrana.avatar");
    EXPECT_EQ(paths.filePath("update", "deb"), config + "/update.deb");
}

TEST(CommandLineFolders, DataFolderMadePublishedAndUsedBySettingsPaths)
{
    // XDG_CONFIG_HOME points at a folder that does not exist yet.
    const std::string folder = pk_data_folder();
    EXPECT_EQ(folder, (apptest::scratch_root() / "config" / "veltrana").string());
    struct stat info;
    // Asking for the folder must also have created it, since nothing else in this test makes it.
    ASSERT_EQ(stat(folder.c_str(), &info), 0);
    EXPECT_TRUE(S_ISDIR(info.st_mode));

    const std::string icon = pk_write_notification_icon(folder);
    EXPECT_EQ(icon, folder + "/veltrana.png");
    const std::string written = apptest::read_file(icon);
    const std::vector<uint8_t> picture = loadPngResource(PK_PNG_TOAST_ICON);
    // The written icon must equal the embedded picture byte for byte.
    EXPECT_EQ(written, std::string(picture.begin(), picture.end()));

    ASSERT_EQ(pk_publish_folders("/opt/veltrana", folder), 0);
    // Read without an index, the store gives the settings folder as wide text, marked by encoding
    // 2. The entries at 0 and 10 checked below hold the program folder as plain text with encoding
    // 0.
    EXPECT_EQ(pk_store_get_int("fs.path.encoding"), 2);
    EXPECT_EQ(pk_store_get_wide_text("fs.path"), pk_utf8_to_wide(folder));
    CoreValueList *list = core_process_valuelist(CORE_VALUELIST_REPLACE);
    for (uint32_t index : {0u, 10u}) {
        char text[64] = {};
        uint64_t size = 0;
        // 9 is neither of the types expected here, 1 for text and 0 for a number, so a type that
        // was not written is noticed.
        uint32_t type = 9;
        ASSERT_EQ(core_valuelist_get(list, "fs.path", index, &type, text, sizeof(text), &size), 0);
        // The string is built from the reported size, so this also checks that the size covers the
        // text without a terminator.
        EXPECT_EQ(std::string(text, size), "/opt/veltrana");
        EXPECT_EQ(type, 1u);
        int32_t encoding = -1;
        ASSERT_EQ(core_valuelist_get(list, "fs.path.encoding", index, &type, &encoding, sizeof(encoding), &size), 0);
        EXPECT_EQ(encoding, 0);
        EXPECT_EQ(type, 0u);
    }
    VeltranaAppPath<PkPath> paths;
    EXPECT_EQ(paths.settingsFile(), folder + "/veltrana.main.xml");

    // Published again (a second start of the handler): replaced, not doubled.
    ASSERT_EQ(pk_publish_folders("/usr/bin", folder), 0);
    // The new path is shorter than the old one, so a stale size or left-over characters would show
    // in the comparison.
    char text[64] = {};
    uint64_t size = 0;
    ASSERT_EQ(core_valuelist_get(list, "fs.path", 0, nullptr, text, sizeof(text), &size), 0);
    EXPECT_EQ(std::string(text, size), "/usr/bin");
}

TEST(CommandLineFolders, NonAsciiDataFolderTravelsAsUtf16)
{
    // The literal is split because "e" is a hexadecimal digit: unsplit, the escape would swallow
    // it and the text would no longer be the UTF-8 form of the name.
    const std::string folder = (apptest::scratch_root() / "donn\xC3\xA9" "es").string();
    ASSERT_EQ(pk_publish_folders(".", folder), 0);
    const std::u16string wide = pk_store_get_wide_text("fs.path");
    EXPECT_EQ(wide, pk_utf8_to_wide(folder));
    // The two UTF-8 bytes C3 A9 must have become the single unit 00E9; bytes merely widened one by
    // one would not contain it.
    EXPECT_NE(wide.find(u'\u00E9'), std::u16string::npos);
}

}  // namespace
