/*
 * Collects stateless helpers for strings, CPU identification, web addresses, text encoding and
 * video modes, plus an asynchronous connection to the D-Bus session bus. The parsers signal bad
 * input through an empty or zero result instead of an error, so a caller has to test for that
 * value. Opening a web address first passes the text through pk_open_url_target, and only its
 * non-empty result reaches the desktop's handler. The bus connection takes two steps:
 * pk_session_bus_connect runs the blocking work on a GTask thread, and the ready callback then
 * collects the outcome with pk_session_bus_connect_finish.
 */
#include "services/utils.h"

#include <gio/gio.h>

#include <algorithm>
#include <cctype>
#include <cstring>
#include <locale>
#include <sstream>

#if defined(__x86_64__) || defined(__i386__)
#include <cpuid.h>
#define PK_HAVE_CPUID 1
#endif

#include "core/cpu.h"
#include "core/log.h"

namespace {

const char kNameCharacters[] =
    "abcdefghijklmnopqrstuvwxyzABCDEFGHIJKLMNOPQRSTUVWXYZ0123456789 _+-(){}[]<>!@#$^&*=.,:;|";

// Entries must match the CPUID bytes exactly, inner and outer blanks included. "KVMKVMKVM" has
// only nine characters because read_cpu_vendor ends the text at the first zero byte.
const char *const kKnownCpuVendors[] = {
    "AMDisbetter!", "AuthenticAMD", "CentaurHauls", "CyrixInstead", "GenuineIntel", "GenuineIotel",
    "TransmetaCPU", "GenuineTMx86", "Geode by NSC", "NexGenDriven", "RiseRiseRise", "SiS SiS SiS ",
    "UMC UMC UMC ", "VIA VIA VIA ", "Vortex86 SoC", "  Shanghai  ", "HygonGenuine", "Genuine  RDC",
    "E2K MACHINE",  "GenuineAO486", "MiSTer AO486", "bhyve bhyve ", "KVMKVMKVM",    "TCGTCGTCGTCG",
    "Microsoft Hv", "MicrosoftXTA", " lrpepyh  vr", "VMwareVMware", "XenVMMXenVMM", "ACRNACRNACRN",
    " QNXQVMBSQG ", "VirtualApple",
};
static_assert(sizeof(kKnownCpuVendors) / sizeof(kKnownCpuVendors[0]) == 32);

bool starts_with(const std::string &text, const char *prefix)
{
    return text.compare(0, strlen(prefix), prefix) == 0;
}

// The decimal number at the start of `text` from `start`, saturating at
// 0xFFFFFFFF (which makes a mode incomplete); false when no digit is there.
bool read_u32(const std::string &text, size_t start, uint32_t *value)
{
    // The cast matters: isdigit is undefined for negative values, which a plain char can hold for
    // bytes from 0x80 up. On false, *value is left as it was.
    if (start >= text.size() || !isdigit(static_cast<unsigned char>(text[start]))) return false;
    uint64_t number = 0;
    for (size_t i = start; i < text.size() && isdigit(static_cast<unsigned char>(text[i])); i++) {
        number = number * 10 + uint64_t(text[i] - '0');
        // Clamping at each digit keeps the 64-bit product from overflowing however long the digit
        // run is. "5000000000" ends as 0xFFFFFFFF, which mode_complete then rejects.
        if (number > 0xFFFFFFFFu) number = 0xFFFFFFFFu;
    }
    *value = uint32_t(number);
    return true;
}

bool mode_complete(const PkVideoMode &mode)
{
    for (uint32_t field : {mode.width, mode.height, mode.rateNumerator, mode.rateDenominator})
        if (field == 0 || field == 0xFFFFFFFFu) return false;
    return true;
}

#ifdef PK_HAVE_CPUID
// The vendor identification of leaf 0, up to its first zero byte.
std::string read_cpu_vendor()
{
    unsigned int eax = 0, ebx = 0, ecx = 0, edx = 0;
    if (!__get_cpuid(0, &eax, &ebx, &ecx, &edx)) return {};
    // The vendor text is spread over EBX, EDX, ECX in that order, four bytes each. The thirteenth
    // byte stays zero and terminates it.
    char vendor[13] = {};
    memcpy(vendor, &ebx, 4);
    memcpy(vendor + 4, &edx, 4);
    memcpy(vendor + 8, &ecx, 4);
    return vendor;
}

std::string read_cpu_brand()
{
    // The brand text needs extended leaves 0x80000002 to 0x80000004, so a highest leaf of
    // 0x80000003 or less yields the fixed text.
    if (static_cast<unsigned>(__get_cpuid_max(0x80000000, nullptr)) <= 0x80000003u) return "i386 General CPU";
    unsigned int words[12] = {};
    for (unsigned int leaf = 0; leaf < 3; leaf++)
        __get_cpuid(0x80000002 + leaf, &words[4 * leaf], &words[4 * leaf + 1], &words[4 * leaf + 2],
                    &words[4 * leaf + 3]);
    const auto *bytes = reinterpret_cast<const unsigned char *>(words);
    std::string brand;
    for (size_t i = 0; i < sizeof(words); i++) {
        // The three leaves give 48 bytes with no guaranteed terminator, so the loop is bounded by
        // their size and ends early at a zero, control or non-ASCII byte.
        if (bytes[i] < 0x20 || bytes[i] >= 0x80) break;
        brand += bytes[i] == 0x7F ? '?' : char(bytes[i]);
    }
    return brand;
}
#endif

// The first byte of each well-formed UTF-8 sequence with the range its second
// byte must fall in (the rest take 80..BF): what rules out overlong forms,
// encoded surrogates and code points past U+10FFFF.
struct Utf8Lead {
    unsigned char first, last;
    size_t length;
    unsigned char low, high;
};
constexpr Utf8Lead kUtf8Leads[] = {
    {0xC2, 0xDF, 2, 0x80, 0xBF}, {0xE0, 0xE0, 3, 0xA0, 0xBF}, {0xE1, 0xEC, 3, 0x80, 0xBF},
    {0xED, 0xED, 3, 0x80, 0x9F}, {0xEE, 0xEF, 3, 0x80, 0xBF}, {0xF0, 0xF0, 4, 0x90, 0xBF},
    {0xF1, 0xF3, 4, 0x80, 0xBF}, {0xF4, 0xF4, 4, 0x80, 0x8F},
};

// How many of the `n` bytes at `s`, which begin no well-formed sequence, one
// U+FFFD stands for: the longest prefix that could still have begun one, at
// least a byte. GLib's own replacement (g_utf8_make_valid) takes one byte
// at a time, which turns a cut-off character into several.
size_t ill_formed_length(const unsigned char *s, size_t n)
{
    for (const Utf8Lead &lead : kUtf8Leads) {
        if (s[0] < lead.first || s[0] > lead.last) continue;
        size_t length = 1;
        // Counts the bytes that still fit the lead. E2 82 41 gives 2, so one U+FFFD covers the
        // cut-off character and 41 survives as "A". ED A0 80 gives 1, since A0 exceeds the 9F
        // allowed after ED.
        for (; length < lead.length && length < n; length++) {
            const unsigned char low = length == 1 ? lead.low : 0x80, high = length == 1 ? lead.high : 0xBF;
            if (s[length] < low || s[length] > high) break;
        }
        return length;
    }
    return 1;
}

void append_utf16(std::u16string &wide, const char *utf8, size_t length)
{
    if (length == 0) return;
    glong count = 0;
    g_autofree gunichar2 *units = g_utf8_to_utf16(utf8, glong(length), nullptr, &count, nullptr);
    if (units == nullptr) return;  // not reached: the caller validated the bytes
    wide.append(reinterpret_cast<const char16_t *>(units), size_t(count));
}

}  // namespace

std::vector<std::string> pk_split(const std::string &text, const std::string &separator)
{
    // An empty separator would be found at every position without advancing, so the loop would
    // never end.
    if (separator.empty()) return {text};
    std::vector<std::string> pieces;
    size_t start = 0;
    for (size_t found; (found = text.find(separator, start)) != std::string::npos; start = found + separator.size())
        pieces.push_back(text.substr(start, found - start));
    // The rest after the last separator is added even when empty: "a::b:" split at ":" gives "a",
    // "", "b", "". Empty text gives one empty piece.
    pieces.push_back(text.substr(start));
    return pieces;
}

std::string pk_to_lower(const std::string &text)
{
    std::string lower(text);
    // Works byte by byte under the current C locale, so it is not a case conversion for multi-byte
    // UTF-8 characters.
    for (char &c : lower) c = char(tolower(static_cast<unsigned char>(c)));
    return lower;
}

bool pk_is_valid_name(const std::string &text)
{
    if (text.size() < 6 || text.size() > 32) return false;
    // strchr also finds the terminating zero of the list, so a zero byte inside the text needs its
    // own test to be refused. The length limits above count bytes.
    for (char c : text)
        if (c == '\0' || strchr(kNameCharacters, c) == nullptr) return false;
    return true;
}

std::string pk_cpu_vendor_text()
{
#ifdef PK_HAVE_CPUID
    const std::string vendor = read_cpu_vendor();
    // Only a listed vendor is returned; any other identification yields the empty text, and the
    // architecture text then leaves that part out.
    for (const char *known : kKnownCpuVendors)
        if (vendor == known) return vendor;
#endif
    return {};
}

std::string pk_cpu_architecture_text(bool withDetails)
{
#if defined(__x86_64__)
    std::string text = "AMD64";
#elif defined(__aarch64__)
    std::string text = "ARM64";
#else
    std::string text = "unknown";
#endif
    if (!withDetails) return text;
    const std::string vendor = pk_cpu_vendor_text();
    if (!vendor.empty()) text += "/" + vendor;
#ifdef PK_HAVE_CPUID
    const std::string brand = read_cpu_brand();
    if (!brand.empty()) text += "/" + brand;
#endif
    // A count of 0 is shown as 1, so the text ends in "/1 CPU" at least. Empty vendor or brand
    // parts are dropped with their slash, which means the position of a part does not tell its
    // kind.
    uint32_t count = core_cpu_count();
    if (count == 0) count = 1;
    text += "/" + std::to_string(count) + " CPU";
    return text;
}

std::string pk_url_strip_scheme(const std::string &url)
{
    if (starts_with(url, "http://")) return url.substr(7);
    if (starts_with(url, "https://")) return url.substr(8);
    return url;
}

std::string pk_open_url_target(const std::string &url)
{
    std::string target = url;
    if (url.find("https://") == std::string::npos && url.find("http://") == std::string::npos)
        target = "http://" + url;
    // A scheme somewhere inside the text ("file:///x?http://y") must not turn
    // the text into something other than a web address.
    if (!starts_with(target, "http://") && !starts_with(target, "https://")) return {};
    if (target == "http://" || target == "https://") return {};
    // Only bytes 0x21 to 0x7E pass, which excludes blanks, control characters and raw UTF-8; such
    // characters must arrive percent-encoded.
    for (char c : target) {
        const auto byte = static_cast<unsigned char>(c);
        if (byte <= 0x20 || byte >= 0x7F) return {};
    }
    return target;
}

bool pk_open_url(const std::string &url)
{
    const std::string target = pk_open_url_target(url);
    if (target.empty()) {
        core_log(CORE_LOG_WARN, "services", "refused to open a text that is not a web address");
        return false;
    }
    GError *error = nullptr;
    if (!g_app_info_launch_default_for_uri(target.c_str(), nullptr, &error)) {
        core_log(CORE_LOG_WARN, "services", "cannot open %s: %s", target.c_str(),
                 error != nullptr ? error->message : "no handler");
        g_clear_error(&error);
        return false;
    }
    return true;
}

std::u16string pk_utf8_to_wide(const std::string &text)
{
    std::u16string wide;
    // The byte count is enough room: no sequence yields more UTF-16 units than it has bytes, as
    // four bytes make a surrogate pair and a replacement consumes at least one byte.
    wide.reserve(text.size());
    const char *at = text.data();
    const char *const end = at + text.size();
    while (at < end) {
        const char *stop = end;
        // Each round appends the valid run up to `stop`, then handles the one spot that ended it.
        // Both branches below move `at` past `stop`, so the loop always advances.
        g_utf8_validate_len(at, size_t(end - at), &stop);
        append_utf16(wide, at, size_t(stop - at));
        if (stop == end) break;
        // GLib stops at a zero byte as at an ill-formed one; here it is text.
        if (*stop == '\0') {
            wide += u'\0';
            at = stop + 1;
            continue;
        }
        wide += char16_t(0xFFFD);
        at = stop + ill_formed_length(reinterpret_cast<const unsigned char *>(stop), size_t(end - stop));
    }
    return wide;
}

uint64_t pk_hex_to_number(const std::string &text)
{
    std::istringstream stream(text);
    // The classic locale keeps the user's digit grouping out of the parsing.
    stream.imbue(std::locale::classic());
    unsigned long long value = 0;
    stream >> std::hex >> value;
    // Extraction stops at the first character that is not a hex digit, so "1Fz" gives 31. No
    // digits, or more than 64 bits, sets the fail state and gives 0, which looks the same as a
    // parsed zero.
    return stream.fail() ? 0 : uint64_t(value);
}

PkVideoMode pk_video_mode_from_text(const std::string &text)
{
    // Reads the form pk_video_mode_to_text writes with a rate: "1920x1080@60 Hz" becomes 1920,
    // 1080 and 60/1. The blank after the rate is required, though what follows it is not examined.
    // Any failure returns the all-zero mode, never a partly filled one.
    PkVideoMode mode{};
    const PkVideoMode zero{};
    const size_t x = text.find('x');
    if (x == std::string::npos) return zero;
    if (!read_u32(text, 0, &mode.width)) return zero;
    const size_t at = text.find('@', x + 1);
    if (at == std::string::npos) return zero;
    if (!read_u32(text, x + 1, &mode.height)) return zero;
    const size_t blank = text.find(' ', at + 1);
    if (blank == std::string::npos) return zero;
    if (!read_u32(text, at + 1, &mode.rateNumerator)) return zero;
    mode.rateDenominator = 1;
    return mode_complete(mode) ? mode : zero;
}

std::string pk_video_mode_to_text(const PkVideoMode &mode, bool withRate)
{
    std::string text = std::to_string(mode.width) + "x" + std::to_string(mode.height);
    if (withRate) {
        // Integer division drops the fraction: 60000/1001 is written as 59, and reading that text
        // back gives 59/1. A zero denominator leaves the numerator as the rate instead of dividing
        // by zero.
        const uint32_t rate =
            mode.rateDenominator == 0 ? mode.rateNumerator : mode.rateNumerator / mode.rateDenominator;
        text += "@" + std::to_string(rate) + " Hz";
    }
    return text;
}

std::string pk_web_user_agent(const std::string &appId, const std::string &appVersion, const std::string &first,
                              const std::string &second, const std::string &third)
{
    std::string agent = appId + "/" + appVersion;
    if (first.empty() && second.empty() && third.empty()) return agent;
    agent += " (" + first;
    if (!second.empty()) agent += "; " + second;
    if (!third.empty()) agent += "; " + third;
    agent += ")";
    return agent;
}

namespace {

void connect_on_worker(GTask *task, gpointer, gpointer, GCancellable *cancellable)
{
    // The error, when there is one, goes to the task.
    GError *error = nullptr;
    // Both synchronous calls may block, which is why they run on the task's thread. On failure the
    // task takes ownership of the error, so it is not freed here.
    g_autofree gchar *address = g_dbus_address_get_for_bus_sync(G_BUS_TYPE_SESSION, cancellable, &error);
    if (address == nullptr) {
        g_prefix_error(&error, "no session bus: ");
        g_task_return_error(task, error);
        return;
    }
    // The message-bus flag makes GDBus perform the initial Hello call, without which the bus would
    // not accept other messages from this connection.
    const auto flags = GDBusConnectionFlags(G_DBUS_CONNECTION_FLAGS_AUTHENTICATION_CLIENT |
                                            G_DBUS_CONNECTION_FLAGS_MESSAGE_BUS_CONNECTION);
    GDBusConnection *connection =
        g_dbus_connection_new_for_address_sync(address, flags, nullptr, cancellable, &error);
    if (connection == nullptr) {
        g_prefix_error(&error, "session bus unreachable: ");
        g_task_return_error(task, error);
        return;
    }
    // Losing the bus must close only this connection; with exit-on-close set, GDBus would end the
    // whole process.
    g_dbus_connection_set_exit_on_close(connection, FALSE);
    // A connection made for a caller that cancelled meanwhile is released
    // by the task.
    g_task_return_pointer(task, connection, g_object_unref);
}

}  // namespace

void pk_session_bus_connect(GCancellable *cancellable, void (*ready)(GObject *, GAsyncResult *, void *), void *data)
{
    // Dropping the local reference on return is fine, since the running task holds its own.
    // `ready` is called in the main context that was the thread default here, not on the worker.
    g_autoptr(GTask) task = g_task_new(nullptr, cancellable, ready, data);
    g_task_set_source_tag(task, reinterpret_cast<gpointer>(pk_session_bus_connect));
    g_task_run_in_thread(task, connect_on_worker);
}

GDBusConnection *pk_session_bus_connect_finish(GAsyncResult *result, std::string &why)
{
    g_autoptr(GError) error = nullptr;
    // Propagating hands over the task's reference, so the caller must unref the connection, and a
    // result can be collected only once. `why` is written only on failure.
    auto *connection = static_cast<GDBusConnection *>(g_task_propagate_pointer(G_TASK(result), &error));
    if (connection == nullptr) why = error != nullptr ? error->message : "no session bus";
    return connection;
}
