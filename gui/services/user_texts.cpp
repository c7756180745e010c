/*
 * Turns setting objects, channel names and counters into translated text, and copies embedded
 * resources out of their GLib bundles. The display functions share one route: they reduce the
 * argument to a plain string or number, choose an English message id by it, and pass that id
 * through pk_translate just before joining it to the numbers. Input that matches no case falls
 * through to a fixed last return. The two resource readers copy the bytes into a container of
 * their own, because the GBytes they came from is released on return.
 */
#include "services/user_texts.h"

#include <libintl.h>

#include <cstdlib>
#include <iomanip>
#include <locale>
#include <sstream>

#include "services/media.h"
#include "services/resources.h"
#include "services/utils.h"
#include "services/xml_objects.h"

Glib::ustring pk_translate(const char *messageId) { return Glib::ustring(dgettext(PK_TEXT_DOMAIN, messageId)); }

Glib::ustring resolutionProfileText(const PkXMLResolutionProfileObject &profile)
{
    // The static table holds untranslated ids; the lookup happens at each call, so the text
    // follows the language in force then.
    static const struct {
        const char *value;
        const char *text;
    } kTexts[] = {
        {"automatic", N_("Automatic best")},     {"maximum", N_("Maximum resolution")},
        {"super", N_("Super resolution")},       {"high", N_("High resolution")},
        {"medium", N_("Medium resolution")},     {"classic", N_("Classic resolution")},
        {"low", N_("Low resolution")},
    };
    const std::string value = profile.toString();
    for (const auto &entry : kTexts)
        if (value == entry.value) return pk_translate(entry.text);
    return pk_translate("Unknown");
}

Glib::ustring playbackDelayText(const PkXMLPlaybackObject &delay)
{
    const std::string value = delay.toString();
    if (value == "0") return pk_translate("no buffer");
    return pk_translate("buffer") + " " + value + " " + pk_translate("millisecond(s)");
}

Glib::ustring channelDisplayName(const PkXID &channel)
{
    const int32_t kind = pk_binder_channel_kind(channel);
    if (kind == PK_CHANNEL_P2P) return pk_translate("Main channel");
    if (kind == PK_CHANNEL_P2M) {
        const int32_t index = pk_binder_channel_index(channel, kind);
        // The index is widened to 64 bits before 1 is added, so even the largest int32_t cannot
        // overflow. Index 0 reads "Channel 1".
        if (index != PK_CHANNEL_INDEX_NONE)
            return pk_translate("Channel") + " " + std::to_string(static_cast<int64_t>(index) + 1);
    }
    return pk_translate("N/A");
}

Glib::ustring bitrateText(uint64_t bitsPerSecond)
{
    static const struct {
        uint64_t unit;
        const char *name;
    } kUnits[] = {{1000000000u, N_("Gbit/sec")}, {1000000u, N_("Mbit/sec")}, {1000u, N_("kbit/sec")}};
    for (const auto &unit : kUnits) {
        // Units run from largest to smallest and the comparison is strict, so exactly 1000000
        // passes over Mbit and reads "1000.00 kbit/sec".
        if (bitsPerSecond <= unit.unit) continue;
        std::ostringstream text;
        // The classic locale: two digits after a point for every user.
        text.imbue(std::locale::classic());
        text << std::fixed << std::setprecision(2)
             << static_cast<double>(bitsPerSecond) / static_cast<double>(unit.unit);
        return text.str() + " " + pk_translate(unit.name);
    }
    return std::to_string(bitsPerSecond) + " " + pk_translate("bit/sec");
}

Glib::ustring soundCountsText(const PkMediaSoundInfo &sound, bool sending)
{
    if (sending)
        return Glib::ustring::compose(pk_translate("%1 captured, %2 sent"), sound.captured, sound.sent);
    const uint64_t dropped = sound.droppedLate + sound.overflowed;
    if (sound.tooOldAtStart == 0)
        return Glib::ustring::compose(pk_translate("%1 played, %2 dropped late, %3 re-timed"), sound.played, dropped,
                                      sound.realigned);
    // Without this a viewing that lost its first seconds of sound would
    // show fewer played than received and no reason why.
    return Glib::ustring::compose(pk_translate("%1 played, %2 dropped late, %3 re-timed, %4 too old at the start"),
                                  sound.played, dropped, sound.realigned, sound.tooOldAtStart);
}

Glib::ustring documentLanguage()
{
    // "es_us" must stay ahead of "es": for the entry "es_US" the language part "es" would match
    // first otherwise, and the regional pages would never be chosen.
    static const char *const kCodes[] = {"en", "de", "fr",    "it",      "tr",    "pl", "ko",
                                         "ja", "ru", "hy",    "pt_br",   "zh_hans", "es_us", "es"};
    const char *variable = getenv("LANGUAGE");
    for (const std::string &entry : pk_split(variable != nullptr ? variable : "", ":")) {
        std::string lower = entry;
        // Folding only A to Z by hand keeps the result independent of the C locale, whose tolower
        // may treat letters differently.
        for (char &c : lower)
            if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
        // A regional entry may fall back to its bare language: "de_AT" gives "de", which is
        // listed. "pt_PT" gives "pt", which is not, so the next entry of the variable is tried.
        const size_t underscore = lower.find('_');
        const std::string language = underscore == std::string::npos ? std::string() : lower.substr(0, underscore);
        for (const char *code : kCodes) {
            if (lower == code) return code;
            if (underscore != std::string::npos && language == code) return code;
        }
    }
    return "en";
}

std::vector<uint8_t> loadPngResource(uint32_t id)
{
    GResource *pictures = pk_png_bundle();
    if (pictures == nullptr) return {};
    const std::string path = std::string(PK_PNG_BUNDLE_PATH) + "/" + std::to_string(id) + ".png";
    g_autoptr(GBytes) bytes = g_resource_lookup_data(pictures, path.c_str(), G_RESOURCE_LOOKUP_FLAGS_NONE, nullptr);
    if (bytes == nullptr) return {};
    gsize size = 0;
    const auto *data = static_cast<const uint8_t *>(g_bytes_get_data(bytes, &size));
    std::vector<uint8_t> result;
    if (data != nullptr && size > 0) result.assign(data, data + size);
    return result;
}

std::string readResourceText(GResource *resource, const std::string &path)
{
    if (resource == nullptr) return std::string();
    g_autoptr(GError) error = nullptr;
    g_autoptr(GBytes) bytes = g_resource_lookup_data(resource, path.c_str(), G_RESOURCE_LOOKUP_FLAGS_NONE, &error);
    if (bytes == nullptr) return std::string();
    gsize size = 0;
    const auto *data = static_cast<const char *>(g_bytes_get_data(bytes, &size));
    // The explicit size keeps zero bytes inside the entry. An empty entry can come with a null
    // data pointer, which must not reach the string constructor.
    return std::string(data != nullptr ? data : "", data != nullptr ? size : 0);
}
