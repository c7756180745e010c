/*
 * Turns the command line into fields of the application and prepares what activation relies on:
 * locale, folders and notifications. helpRequested() can answer a help request on its own;
 * otherwise on_command_line() has parseOptions() fill the fields, derives the program's folder
 * from what remains, and then either goes straight to activation for a message box or does the
 * full preparation first. The folder functions work out paths, creating the user's folders on the
 * way, and the publishing functions put those paths into the process-wide value list. Publishing
 * has to come before activate(), because activation loads the settings.
 */
#include "app/command_line.h"

#include <glib.h>
#include <libintl.h>
#include <unistd.h>

#include <clocale>
#include <cstdlib>
#include <memory>

#include "app/application.h"
#include "core/log.h"
#include "core/values.h"
#include "notifications/notifications.h"
#include "services/resources.h"
#include "services/storage.h"
#include "services/user_texts.h"
#include "services/utils.h"
#include "toolkit/info.h"

namespace {

constexpr const char *kModule = "shell";
constexpr const char *kDataFolderName = "veltrana";
constexpr const char *kIconFileName = "veltrana.png";

// Value types of the published entries.
constexpr uint32_t kIntValueType = 0;
constexpr uint32_t kTextValueType = 1;

// Text encodings of the "fs.path" entries.
constexpr int32_t kEncoding8Bit = 0;
constexpr int32_t kEncodingUtf16 = 2;

std::string executable_folder()
{
    char path[4096];
    // readlink() adds no terminating zero, so the returned length alone bounds the string built
    // from the buffer.
    const ssize_t length = readlink("/proc/self/exe", path, sizeof(path) - 1);
    if (length <= 0) return ".";
    const std::string whole(path, static_cast<size_t>(length));
    const size_t slash = whole.rfind('/');
    if (slash == std::string::npos) return ".";
    // A slash at position 0 means the root folder, where cutting at the slash would leave an empty
    // string: "/app" gives "/", "/usr/bin/app" gives "/usr/bin".
    return slash == 0 ? "/" : whole.substr(0, slash);
}

// Only these exact spellings count. Something like "--help-gtk" is not a request here and passes
// through parsing as an unknown option.
bool is_help_request(const std::string &argument)
{
    return argument == "--help" || argument == "-h" || argument == "-?" || argument == "--help-all";
}

}  // namespace

// ---- folders ------------------------------------------------------------------------------------

std::string pk_program_folder(const std::vector<std::string> &arguments)
{
    // The result is as absolute or relative as the program's name was: "/opt/v/bin/app" gives
    // "/opt/v/bin" and "./app" gives ".", which holds only while the current folder stays the
    // same.
    if (arguments.empty()) return ".";
    const std::string &first = arguments.front();
    const size_t slash = first.rfind('/');
    // Started through PATH: the folder is where the executable is, not a
    // folder named like the program.
    if (slash == std::string::npos) return executable_folder();
    return slash == 0 ? "/" : first.substr(0, slash);
}

std::string pk_locale_base(const std::string &programFolder)
{
    const char *base = getenv("APP_LOCALE");
    // A variable that is set but empty counts as unset.
    return base != nullptr && base[0] != '\0' ? std::string(base) : programFolder;
}

// Reduces a locale name to the form gettext expects in LANGUAGE: "de_DE.UTF-8" becomes "de_DE" and
// "sr_RS@latin" becomes "sr_RS". Empty means no translation is wanted or the locale is unknown.
std::string pk_language_list(const char *messagesLocale)
{
    if (messagesLocale == nullptr) return std::string();
    std::string name = messagesLocale;
    const size_t end = name.find_first_of(".@");
    // The cut comes before the comparison with "C", so that "C.UTF-8" is also recognised as the
    // untranslated locale.
    if (end != std::string::npos) name.resize(end);
    if (name.empty() || name == "C" || name == "POSIX") return std::string();
    // A name written with a hyphen, such as "pt-BR", becomes "pt_BR".
    for (char &c : name)
        if (c == '-') c = '_';
    return name;
}

// An override through the environment wins without a check that the folder exists. Otherwise a
// program in "/usr/bin" with no "locale" folder beside it gets "/usr/bin/../share/locale".
std::string pk_locale_folder(const std::string &programFolder)
{
    const char *base = getenv("APP_LOCALE");
    if (base != nullptr && base[0] != '\0') return std::string(base) + "/locale";
    // The build tree keeps its catalogues beside the program; an installed
    // program finds them in the prefix's share/locale.
    const std::string beside = programFolder + "/locale";
    if (g_file_test(beside.c_str(), G_FILE_TEST_IS_DIR)) return beside;
    return programFolder + "/../share/locale";
}

void pk_use_translations(const std::string &programFolder)
{
    // A process starts in the "C" locale. The environment's locale must be adopted first, or the
    // query of LC_MESSAGES below would report "C" and the language list would come out empty.
    setlocale(LC_ALL, "");
    // The user's languages, unless the environment names its own.
    setenv("LANGUAGE", pk_language_list(setlocale(LC_MESSAGES, nullptr)).c_str(), 0);
    const std::string domain = VeltranaAppInfo().productName(false, false);
    bindtextdomain(domain.c_str(), pk_locale_folder(programFolder).c_str());
    // gettext otherwise converts messages to the locale's character set, while GTK takes its texts
    // in UTF-8.
    bind_textdomain_codeset(domain.c_str(), "UTF-8");
    textdomain(domain.c_str());
}

// Returns the path even when the folder could not be made; that is only logged, so a caller must
// still expect its writes to fail. Without a base folder the answer is the current folder.
std::string pk_user_folder(PkUserFolder kind)
{
    // Every kind other than config and data falls through to the cache folder.
    const char *base = kind == PK_USER_CONFIG ? g_get_user_config_dir()
                       : kind == PK_USER_DATA ? g_get_user_data_dir()
                                              : g_get_user_cache_dir();
    if (base == nullptr || base[0] == '\0') return ".";
    // GLib's string is freed when the function returns, so the result is copied into a std::string
    // first.
    g_autofree gchar *joined = g_build_filename(base, kDataFolderName, nullptr);
    const std::string folder = joined;
    // A fresh account may not have its XDG folders yet; without the whole
    // path nothing could ever be saved there.
    if (g_mkdir_with_parents(folder.c_str(), 0700) != 0)
        core_log(CORE_LOG_WARN, kModule, "the folder \"%s\" could not be made", folder.c_str());
    return folder;
}

// What the program calls its data folder lies under the user's configuration folder, typically
// ~/.config/veltrana. The folder for PK_USER_DATA is a different one and is published separately.
std::string pk_data_folder() { return pk_user_folder(PK_USER_CONFIG); }

// Returns the path only when the picture was loaded and written. An empty string stands for either
// failure, so the caller never gets the path of a picture that was not stored.
std::string pk_write_notification_icon(const std::string &dataFolder)
{
    const std::vector<uint8_t> picture = loadPngResource(PK_PNG_TOAST_ICON);
    if (picture.empty()) return std::string();
    const std::string path = dataFolder + "/" + kIconFileName;
    DiskIO<PkPath> storage;
    return storage.writeBytes(path, picture) == 0 ? path : std::string();
}

int pk_publish_user_folders(const std::string &dataFolder, const std::string &cacheFolder)
{
    CoreValueList *list = core_process_valuelist(CORE_VALUELIST_REPLACE);
    if (list == nullptr) return -1;
    int result = 0;
    const std::pair<uint32_t, const std::string *> folders[] = {{PK_PATH_DATA_FOLDER, &dataFolder},
                                                                {PK_PATH_CACHE_FOLDER, &cacheFolder}};
    // Each folder takes two entries under the same index, the text and its encoding. A failed
    // entry does not stop the loop; it only turns the final result into -1.
    for (const auto &[index, folder] : folders) {
        const std::u16string wide = pk_utf8_to_wide(*folder);
        // The length is in bytes without a terminator: "/tmp" has 4 UTF-16 units and is stored as
        // 8 bytes.
        if (core_valuelist_put(list, "fs.path", index, kTextValueType, wide.data(), wide.size() * sizeof(char16_t)) !=
                0 ||
            core_valuelist_put(list, "fs.path.encoding", index, kIntValueType, &kEncodingUtf16,
                               sizeof(kEncodingUtf16)) != 0)
            result = -1;
    }
    return result;
}

int pk_publish_folders(const std::string &programFolder, const std::string &dataFolder)
{
    // The replacing list swaps an entry of the same name in one step.
    CoreValueList *list = core_process_valuelist(CORE_VALUELIST_REPLACE);
    if (list == nullptr) return -1;
    const std::u16string wide = pk_utf8_to_wide(dataFolder);
    // Runs parallel to the indexes array below: entries 0 and 10 hold the program's folder as
    // 8-bit text, entry 9 the data folder as UTF-16. Changing the form of one text means changing
    // its encoding here too.
    const int32_t encodings[3] = {kEncoding8Bit, kEncodingUtf16, kEncoding8Bit};
    int result = 0;
    // Captures result by reference, so one failed entry makes the whole call return -1 while the
    // remaining entries are still attempted.
    auto put_text = [&](uint32_t index, const void *data, size_t length) {
        if (core_valuelist_put(list, "fs.path", index, kTextValueType, data, length) != 0) result = -1;
    };
    put_text(0, programFolder.data(), programFolder.size());
    put_text(9, wide.data(), wide.size() * sizeof(char16_t));
    put_text(10, programFolder.data(), programFolder.size());
    const uint32_t indexes[3] = {0, 9, 10};
    for (int i = 0; i < 3; ++i)
        if (core_valuelist_put(list, "fs.path.encoding", indexes[i], kIntValueType, &encodings[i],
                               sizeof(encodings[i])) != 0)
            result = -1;
    return result;
}

// ---- the application's command line -----------------------------------------------------------

namespace {

// What the options write to while GLib parses them; copied into the
// application afterwards.
struct OptionValues {
    // GLib allocates both strings during parsing and the destructor frees them. They stay null
    // when the option was not given, which is how parseOptions() tells "absent" from "empty".
    gchar *dialog = nullptr;
    gchar *theme = nullptr;
    // GLib writes a gboolean, which is an int, so the application's bool fields cannot be handed
    // to it directly. The position is the link: flags[i] belongs to targets[i] in parseOptions(),
    // and a new option needs the same place in both.
    gboolean flags[13] = {};
    gboolean toast = FALSE;
    ~OptionValues()
    {
        g_free(dialog);
        g_free(theme);
    }
};

// The options' context; `toastName` must outlive it.
std::unique_ptr<GOptionContext, void (*)(GOptionContext *)> option_context(OptionValues &values,
                                                                            const std::string &toastName,
                                                                            GOptionGroup **groupOut)
{
    gboolean *const flags = values.flags;
    // "dialog" and the toast option are how the program starts itself (a
    // message box, a click on a notification), not the user's to give:
    // they work but are left out of the help.
    const GOptionEntry entries[] = {
        {"dialog", 0, G_OPTION_FLAG_HIDDEN, G_OPTION_ARG_STRING, &values.dialog, "show dialog with text", nullptr},
        {"theme", 0, 0, G_OPTION_ARG_STRING, &values.theme, "select theme: auto/light/dark", nullptr},
        {"opengl", 0, 0, G_OPTION_ARG_NONE, &flags[0], "enable OpenGL", nullptr},
        {"xv", 0, 0, G_OPTION_ARG_NONE, &flags[1], "enable X11 video extension", nullptr},
        {"vaapi-proc", 0, 0, G_OPTION_ARG_NONE, &flags[2], "VAAPI video post processing", nullptr},
        {"vaapi-h264enc", 0, 0, G_OPTION_ARG_NONE, &flags[3], "VAAPI H264 encoder", nullptr},
        {"vaapi-h265enc", 0, 0, G_OPTION_ARG_NONE, &flags[4], "VAAPI H265 encoder", nullptr},
        {"vaapi-vp8enc", 0, 0, G_OPTION_ARG_NONE, &flags[5], "VAAPI VP8 encoder", nullptr},
        {"vaapi-vp9enc", 0, 0, G_OPTION_ARG_NONE, &flags[6], "VAAPI VP9 encoder", nullptr},
        {"vaapi-av1enc", 0, 0, G_OPTION_ARG_NONE, &flags[7], "VAAPI AV1 encoder", nullptr},
        {"vaapi-h264dec", 0, 0, G_OPTION_ARG_NONE, &flags[8], "VAAPI H264 decoder", nullptr},
        {"vaapi-h265dec", 0, 0, G_OPTION_ARG_NONE, &flags[9], "VAAPI H265 decoder", nullptr},
        {"vaapi-vp8dec", 0, 0, G_OPTION_ARG_NONE, &flags[10], "VAAPI VP8 decoder", nullptr},
        {"vaapi-vp9dec", 0, 0, G_OPTION_ARG_NONE, &flags[11], "VAAPI VP9 decoder", nullptr},
        {"vaapi-av1dec", 0, 0, G_OPTION_ARG_NONE, &flags[12], "VAAPI AV1 decoder", nullptr},
        {toastName.c_str(), 0, G_OPTION_FLAG_HIDDEN, G_OPTION_ARG_NONE, &values.toast, "Toast activation", nullptr},
        {nullptr, 0, 0, G_OPTION_ARG_NONE, nullptr, nullptr, nullptr},
    };
    std::unique_ptr<GOptionContext, void (*)(GOptionContext *)> context(g_option_context_new(""),
                                                                        g_option_context_free);
    GOptionGroup *group = g_option_group_new("options", "main options", "", nullptr, nullptr);
    // GLib copies the array of entries but keeps the pointers inside it. The local array may
    // therefore go out of scope, while values and the toast option's name must outlive the
    // context.
    g_option_group_add_entries(group, entries);
    // Options not listed above stay in the arguments instead of making the parse fail.
    g_option_context_set_ignore_unknown_options(context.get(), TRUE);
    // GLib's own help would end the process in the middle of the main loop,
    // with the engine running; the caller prints it and ends in order.
    g_option_context_set_help_enabled(context.get(), FALSE);
    // The context takes ownership of the group, so the pointer handed out through groupOut is
    // borrowed and valid only as long as the context.
    g_option_context_add_group(context.get(), group);
    *groupOut = group;
    return context;
}

// The help text when the arguments (the program's name first) ask for it
// before any "--"; false otherwise.
bool help_text(const std::vector<std::string> &arguments, const std::string &toastName, std::string &message)
{
    bool asked = false;
    // Starts at 1 to skip the program's name. In "app -- --help" the loop ends at "--", so that is
    // no help request.
    for (size_t i = 1; i < arguments.size() && arguments[i] != "--" && !asked; ++i)
        asked = is_help_request(arguments[i]);
    if (!asked) return false;
    // Nothing is parsed into these values; they only give the entries somewhere to point. Declared
    // before the context, they are destroyed after it.
    OptionValues values;
    GOptionGroup *group = nullptr;
    const auto context = option_context(values, toastName, &group);
    g_autofree gchar *help = g_option_context_get_help(context.get(), FALSE, group);
    message = help != nullptr ? help : "";
    return true;
}

}  // namespace

bool VeltranaApp::helpRequested(int argc, char **argv, std::string &message)
{
    std::vector<std::string> arguments;
    // Copies the arguments and leaves argv as it was, so the normal start can still read all of
    // them.
    for (int i = 0; i < argc && argv != nullptr && argv[i] != nullptr; ++i) arguments.emplace_back(argv[i]);
    // The usage line names the program as GLib knows it, which nothing has
    // told it yet at this point.
    if (g_get_prgname() == nullptr && !arguments.empty()) {
        g_autofree gchar *name = g_path_get_basename(arguments.front().c_str());
        g_set_prgname(name);
    }
    return help_text(arguments, PK_TOAST_OPTION_NAME, message);
}

int VeltranaApp::parseOptions(std::vector<std::string> &arguments, std::string &message)
{
    // Must keep the order of the flags array in option_context(): flags[2] is "vaapi-proc" and the
    // third target is vaapiProc.
    bool *const targets[13] = {&openglEnabled, &xvEnabled,    &vaapiProc,    &vaapiH264Enc, &vaapiH265Enc,
                               &vaapiVp8Enc,   &vaapiVp9Enc,  &vaapiAv1Enc,  &vaapiH264Dec, &vaapiH265Dec,
                               &vaapiVp8Dec,   &vaapiVp9Dec,  &vaapiAv1Dec};
    const std::string toastName = toastOptionName;
    // Help is settled before any parsing, so "app --theme dark --help" returns 1 with the theme
    // still "auto" and the arguments unchanged.
    if (help_text(arguments, toastName, message)) return 1;
    OptionValues values;
    GOptionGroup *group = nullptr;
    const auto context = option_context(values, toastName, &group);

    // The additional zeroed slot is the terminating null GLib looks for: three arguments take four
    // slots.
    g_auto(GStrv) vector = g_new0(gchar *, arguments.size() + 1);
    for (size_t i = 0; i < arguments.size(); ++i) vector[i] = g_strdup(arguments[i].c_str());
    g_autoptr(GError) error = nullptr;
    // Parsing removes the options it knows from the vector. The program's name stays in front,
    // which pk_program_folder() depends on later.
    const gboolean parsed = g_option_context_parse_strv(context.get(), &vector, &error);
    arguments.clear();
    for (gchar **argument = vector; argument != nullptr && *argument != nullptr; ++argument)
        arguments.emplace_back(*argument);

    // Returns before any field is written, so a failed parse leaves the application's options as
    // they were.
    if (!parsed) {
        message = error != nullptr ? error->message : "the command line could not be read";
        return -1;
    }
    // Only options that were given overwrite a field, so the defaults survive. An empty text, as
    // in "--dialog=", leaves dialogText empty and the program starts normally.
    if (values.dialog != nullptr) dialogText = values.dialog;
    if (values.theme != nullptr) themeName = values.theme;
    for (int i = 0; i < 13; ++i)
        if (values.flags[i]) *targets[i] = true;
    if (values.toast) toastActivated = true;
    return 0;
}

// The return value is the exit status of the command line: 0 after help, after the message box and
// after a normal start, 1 when the options could not be read.
int VeltranaApp::on_command_line(const Glib::RefPtr<Gio::ApplicationCommandLine> &commandLine)
{
    // The dialog path of on_activate() undoes this registration.
    html_register_resource();

    int count = 0;
    g_auto(GStrv) vector = commandLine->get_arguments(count);
    std::vector<std::string> arguments;
    for (int i = 0; i < count && vector != nullptr && vector[i] != nullptr; ++i) arguments.emplace_back(vector[i]);

    std::string message;
    const int parsed = parseOptions(arguments, message);
    // Help ends here without activate(), so no window is opened and the core is not started.
    if (parsed > 0) {
        commandLine->print(message);
        return 0;
    }
    if (parsed < 0) {
        commandLine->printerr(message + "\n");
        return 1;
    }

    programFolder = pk_program_folder(arguments);
    // A message box needs none of the preparation below. on_activate() sees the same field, shows
    // the text, shuts the core down and returns before the normal start.
    if (!dialogText.empty()) {
        activate();
        return 0;
    }

    pk_use_translations(programFolder);
    // The final 1 replaces a value from the environment, unlike LANGUAGE, where the user's own
    // value is kept.
    setenv("GTK_CSD", "0", 1);

    dataFolder = pk_data_folder();
    // The notification picture is rewritten at every start: it belongs in
    // the cache, where the update downloads go too.
    const std::string cacheFolder = pk_user_folder(PK_USER_CACHE);
    const std::shared_ptr<Notifications> notifications = Notifications::instance();
    // The picture's path is set before initialize() and is empty when the picture could not be
    // written.
    notifications->iconPath = pk_write_notification_icon(cacheFolder);
    notifications->initialize();

    // Comes before activate() because startCore() loads and saves the settings during activation.
    // A failure is logged and the start goes on.
    if (pk_publish_folders(programFolder, dataFolder) != 0 ||
        pk_publish_user_folders(pk_user_folder(PK_USER_DATA), cacheFolder) != 0)
        core_log(CORE_LOG_ERROR, kModule, "the program's folders were not published; settings use the current folder");
    activate();
    return 0;
}
