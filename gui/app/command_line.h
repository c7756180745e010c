// The pieces of command-line handling: where the program and its
// translations are, the user's language list, the per-user data folder,
// the icon file of the desktop notifications, and the folders published to
// the engine side.
//
// VeltranaApp::on_command_line (command_line.cpp) runs them in order once
// per process, on the GTK main thread (main sets up the translations before
// that, on the same thread). They keep no state of their own;
// pk_publish_folders writes the base runtime's replacing value list, which
// has its own lock. Results are as stated at each function; none throws
// except on memory exhaustion.
#pragma once

#include <string>
#include <vector>

// The folder of the program: the first argument up to its last "/"; when
// it has none (started through PATH), the folder of the running executable
// ("." when that cannot be read); "." without any argument.
std::string pk_program_folder(const std::vector<std::string> &arguments);

// "APP_LOCALE" when set and not empty, else the program folder.
std::string pk_locale_base(const std::string &programFolder);

// The folder of the translation catalogues: "APP_LOCALE" + "/locale" when
// that variable is set and not empty; else the program folder's "locale"
// when it exists (the build tree); else the program folder's
// "../share/locale" (an installed program, bin/ beside share/).
std::string pk_locale_folder(const std::string &programFolder);

// Sets the process locale from the environment and binds the program's
// text domain to pk_locale_folder(programFolder), LANGUAGE defaulting to
// the user's language list. main calls it before anything can show text
// (the box of a second instance included); the command-line handler again,
// which changes nothing then.
void pk_use_translations(const std::string &programFolder);

// The user's language list in the "de_DE:en_US" form, made from a locale
// name ("de_DE.UTF-8@euro" gives "de_DE"); empty for "C", "POSIX" or none.
std::string pk_language_list(const char *messagesLocale);

// The per-user folders: the XDG config, data or cache folder followed by
// "/veltrana", made (with the folders above it) when missing; "." when the
// XDG folder is unknown.
enum PkUserFolder { PK_USER_CONFIG, PK_USER_DATA, PK_USER_CACHE };
std::string pk_user_folder(PkUserFolder kind);

// The per-user data folder of the settings: pk_user_folder(PK_USER_CONFIG).
std::string pk_data_folder();

// Writes PNG resource 135 to "veltrana.png" in the folder (the cache
// folder); its path, or empty when there is no picture or it could not be
// written.
std::string pk_write_notification_icon(const std::string &dataFolder);

// Publishes "fs.path" 0 and 10 (the program folder, 8-bit text), "fs.path"
// 9 (the data folder as UTF-16) and their "fs.path.encoding" entries (0,
// 2, 0). 0, or -1 when the value list is missing or an entry was refused.
int pk_publish_folders(const std::string &programFolder, const std::string &dataFolder);

// Publishes "fs.path" 11 (the XDG data folder: the avatar) and 12 (the XDG
// cache folder: downloads) as UTF-16 with "fs.path.encoding" 2. 0 or -1 as
// above.
int pk_publish_user_folders(const std::string &dataFolder, const std::string &cacheFolder);
