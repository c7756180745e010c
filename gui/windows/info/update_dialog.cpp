/*
 * Leads the user from a version check through a download to installing or saving the package, as a
 * modal dialog driven by a stage number. setStage starts a stage's request and redraws the
 * widgets; handleWebResponse picks the next stage from the answer, and the button handlers move on
 * from the two questions. Web callbacks are posted to the main loop and matched against
 * pendingRequest, where 0 means that nothing is awaited. The manifest fields, once parsed, are
 * kept for the later download and digest check. The last part passes the package to the desktop
 * over D-Bus through a chain of asynchronous calls.
 */
#include "windows/info/update_dialog.h"

#include <cjson/cJSON.h>
#include <gio/gio.h>
#include <glibmm/i18n.h>
#include <glibmm/main.h>

#include <glob.h>
#include <sys/utsname.h>

#include <cctype>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <regex>
#include <system_error>
#include <vector>

#include "core/log.h"
#include "services/storage.h"
#include "services/user_texts.h"
#include "services/utils.h"
#include "toolkit/accessible.h"
#include "toolkit/info.h"
#include "toolkit/main_loop.h"
#include "windows/info/message_dialog.h"

namespace {

constexpr const char *kModule = "update";

// The file-hosting service's direct-download address for drive links.
constexpr const char *kDriveDownload = "https://drive.usercontent.google.com/download";

// Leftovers of earlier downloads, by the extensions the site ships.
const char *const kStaleTypes[] = {"msi", "exe", "bin", "deb"};

// Used for manifest words and for hex digests, so "AB12" matches "ab12".
bool same_ignoring_case(const std::string &a, const std::string &b)
{
    return a.size() == b.size() && pk_to_lower(a) == pk_to_lower(b);
}

// The size test must come first: without it the unsigned subtraction would wrap around for a text
// shorter than the ending.
bool ends_with(const std::string &text, const std::string &end)
{
    return text.size() >= end.size() && text.compare(text.size() - end.size(), end.size(), end) == 0;
}

// Whether a package's file list names the executable.
bool list_names(const std::filesystem::path &list, const std::string &executable)
{
    // A list that cannot be opened makes the first getline fail, so a missing package simply
    // yields false.
    std::ifstream lines(list);
    const std::filesystem::path name = std::filesystem::path(executable).filename();
    std::string line;
    while (std::getline(lines, line)) {
        if (line == executable) return true;
        // The list keeps the paths the package was built with, which may
        // pass through a linked directory (/bin on a merged /usr) while the
        // kernel names the running file by its real path. Only lines of the
        // same file name are resolved, so the check stays a read of the list.
        const std::filesystem::path listed(line);
        if (listed.filename() != name) continue;
        std::error_code error;
        // The error_code form does not throw for a listed file that no longer exists; such a line
        // is passed over.
        const std::filesystem::path resolved = std::filesystem::canonical(listed, error);
        if (!error && resolved == executable) return true;
    }
    return false;
}

// The item's text, or null when it is missing or not a JSON string: a value
// of another type is never read as text.
const char *string_of(const cJSON *object, const char *key)
{
    const cJSON *item = cJSON_GetObjectItem(object, key);
    return cJSON_IsString(item) && item->valuestring != nullptr ? item->valuestring : nullptr;
}

}  // namespace

UpdateDialog::UpdateDialog(GtkDialog *cobject, const Glib::RefPtr<Gtk::Builder> &builder) : VeltranaDialog(cobject)
{
    builder->get_widget("message_label", messageLabel);
    builder->get_widget("download_progress", downloadProgress);
    builder->get_widget("update_button", updateButton);
    builder->get_widget("cancel_button", cancelButton);
    builder->get_widget("icon_image", iconImage);
    // Decided once per dialog: it later selects between offering to install the download and
    // merely saving it.
    packaged = runsFromPackage();
    pi_set_button_texts({{updateButton, _("Update")}, {cancelButton, _("Cancel")}});
    if (updateButton != nullptr) {
        updateButton->signal_clicked().connect(sigc::mem_fun(*this, &UpdateDialog::onUpdateClicked));
    }
    if (cancelButton != nullptr)
        cancelButton->signal_clicked().connect(sigc::mem_fun(*this, &UpdateDialog::onCancelClicked));
}

UpdateDialog::~UpdateDialog()
{
    // The request goes before the file: the worker may still write into it.
    if (pendingRequest != 0) {
        PkWeb::instance()->cancel(pendingRequest);
        pendingRequest = 0;
    }
    closeDownloadFile();
}

// fclose also writes out buffered data, so this must run before the file is named or handed to
// another program. Clearing the pointer makes a repeated call harmless, which the several callers
// rely on.
void UpdateDialog::closeDownloadFile()
{
    if (downloadFile == nullptr) return;
    fclose(downloadFile);
    downloadFile = nullptr;
}

int UpdateDialog::run()
{
    // shared_from_this requires that a shared_ptr already owns the dialog. The listener is added
    // before the first stage starts a request, so that its answer cannot be missed, and removed
    // once the dialog has closed.
    std::shared_ptr<IPkWeb> self = shared_from_this();
    PkWeb::instance()->addListener(self);
    if (messageLabel != nullptr) {
        messageLabel->set_line_wrap(true);
        messageLabel->set_max_width_chars(PK_MESSAGE_WIDTH_CHARS);
    }
    set_title(_("Information"));

    int first = PK_UPDATE_CHECKING;
    // A response already held in the `response` field is used instead of asking the server again.
    // Only a newer version (result 1) opens the question directly; anything else starts a fresh
    // check.
    if (response.status == PK_WEB_FINISHED && response.type == PK_WEB_REQUEST && response.responseCode == 200 &&
        parseResponse(response, major, minor, method, url, sha256, fileType) == 1)
        first = PK_UPDATE_OFFER;
    // Only the start of a web request can make setStage return false, and the failed stage starts
    // none, so this second call needs no check.
    if (!setStage(first)) setStage(PK_UPDATE_FAILED);

    const int result = Gtk::Dialog::run();
    // Closed by the window manager while the desktop had not answered yet:
    // nothing is known to have taken the package, so no one steps aside.
    if (stage == PK_UPDATE_INSTALLING && !handedOver) stage = PK_UPDATE_FAILED;
    hide();
    close();
    PkWeb::instance()->removeListener(self);
    return result;
}

// Enters a stage: starts its request if it has one, then sets icon, text, progress bar and
// buttons. It returns false when the request could not be started, and the caller then has to move
// to the failed stage.
bool UpdateDialog::setStage(int newStage)
{
    // A number outside the known stages is only recorded. The return keeps it from indexing the
    // icon table below.
    if (newStage < PK_UPDATE_CHECKING || newStage > PK_UPDATE_SAVED) {
        stage = newStage;
        return true;
    }
    if (newStage == PK_UPDATE_DOWNLOADING) {
        // The request is made before any widget changes, so a download that cannot start never
        // shows its progress text.
        pendingRequest = startDownload(method, url, downloadFile);
        if (pendingRequest == 0) {
            stage = newStage;
            return false;
        }
    }

    // Indexed by the stage number, so a new stage needs an entry at its own place. The entry for
    // the installing stage is never read.
    static const uint32_t kIcons[] = {0, PK_PNG_ICON_WAITING, PK_PNG_ICON_QUESTION, PK_PNG_ICON_WAITING,
                                      PK_PNG_ICON_QUESTION, 0, PK_PNG_ICON_INFORMATION, PK_PNG_ICON_INFORMATION,
                                      PK_PNG_ICON_INFORMATION, PK_PNG_ICON_INFORMATION, PK_PNG_ICON_INFORMATION};
    if (newStage != PK_UPDATE_INSTALLING && iconImage != nullptr) pk_info_set_icon(*iconImage, kIcons[newStage]);

    bool result = true;
    const std::string wait = std::string(_("Please wait")) + "...";
    const std::string manually = std::string(". ") + _("Please try to do update manually") + ".";
    std::string text;
    bool offer = false;  // the positive button and the question's labels
    switch (newStage) {
    case PK_UPDATE_CHECKING:
        text = std::string(_("Checking for updates")) + ". " + wait;
        // The id is kept because handleWebResponse accepts only the answer that carries it; 0
        // means the request was not made.
        pendingRequest = startSilentCheck();
        result = pendingRequest != 0;
        break;
    case PK_UPDATE_OFFER:
        text = std::string(_("There is new application version")) + ": <b>" + std::to_string(major) + "." +
               std::to_string(minor) + "</b>.\n" + _("Would you like to download application update now?");
        offer = true;
        break;
    case PK_UPDATE_DOWNLOADING:
        text = std::string(_("Downloading update file")) + ": 0 / 0 " + _("kB") + "\n" + wait;
        break;
    case PK_UPDATE_DOWNLOADED:
        text = std::string(_("The update file successfully downloaded")) + ". " +
               _("Would you like to install update now?");
        offer = true;
        break;
    case PK_UPDATE_UP_TO_DATE:
        text = std::string(_("Current application version is actual")) + ".";
        break;
    case PK_UPDATE_NO_INTERNET:
        text = _("Problems with Internet") + manually;
        break;
    case PK_UPDATE_UNREACHABLE:
        text = _("Failed to establish connection with the update server") + manually;
        break;
    case PK_UPDATE_FAILED:
        text = _("Failed on update the application") + manually;
        break;
    case PK_UPDATE_SAVED: {
        // No full stop after the path: it would read as part of the name.
        const std::string path = targetPath(fileType);
        text = std::string(pk_translate("The update file was saved to")) + " " + path;
        // The dialog names the file whether or not a file manager answers.
        showInFolder(path, [](bool) {});
        break;
    }
    default:
        break;
    }

    // While installing, the dialog keeps the look of the preceding question; onUpdateClicked only
    // greys its buttons.
    if (newStage != PK_UPDATE_INSTALLING) {
        if (messageLabel != nullptr) {
            messageLabel->set_text(text);
            // Only the offer contains tags. The other texts stay plain, so a "&" in the saved
            // file's path shows as it is. The call must follow set_text, which turns markup off.
            if (newStage == PK_UPDATE_OFFER) messageLabel->set_use_markup(true);
        }
        if (downloadProgress != nullptr) downloadProgress->set_visible(newStage == PK_UPDATE_DOWNLOADING);
        // Relies on the numeric order of the stages: from up-to-date onwards nothing more is
        // awaited, so the cancel button reads "Ok".
        const bool ended = newStage >= PK_UPDATE_UP_TO_DATE;
        pi_set_button_texts({{updateButton, offer ? _("Yes") : _("Update")},
                             {cancelButton, offer ? _("No") : ended ? _("Ok") : _("Cancel")}});
        // The positive button is visible only while a question is being asked; its "Update" label
        // is thus set on a hidden button.
        if (updateButton != nullptr) updateButton->set_visible(offer);
    }
    if (newStage == PK_UPDATE_DOWNLOADING && downloadProgress != nullptr) {
        downloadProgress->set_show_text(true);
        downloadProgress->set_text("0 %");
        downloadProgress->set_fraction(0.0);
    }
    stage = newStage;
    return result;
}

// Touches no widget itself. The response is copied because the posted work runs after this call
// has returned, and the weak reference keeps that work from prolonging the dialog's life.
void UpdateDialog::onWebResponse(const IPkWeb::Response &web)
{
    auto copy = std::make_shared<IPkWeb::Response>(web);
    pi_post_main(weak_from_this(), [copy](UpdateDialog &self) { self.handleWebResponse(copy); });
}

// The counts become signed here: an all-ones total turns into -1, which showProgress treats like
// an unknown size.
void UpdateDialog::onWebProgress(uint64_t total, uint64_t received)
{
    auto progress = std::make_shared<Progress>();
    progress->total = int64_t(total);
    progress->received = int64_t(received);
    pi_post_main(weak_from_this(), [progress](UpdateDialog &self) { self.showProgress(progress); });
}

bool UpdateDialog::handleWebResponse(std::shared_ptr<IPkWeb::Response> web)
{
    // Every dialog and the main window's silent check hear every response;
    // only the answer to this dialog's own request may move it, and only
    // after that answer may the target file be closed.
    if (!web || pendingRequest == 0 || web->id != pendingRequest) return false;
    // Cleared before anything else, so a second response with the same id is ignored.
    pendingRequest = 0;
    if (web->type != PK_WEB_REQUEST && web->type != PK_WEB_DOWNLOAD) return false;
    // The worker has answered, so the file can be closed. This has to precede setStage, which may
    // show the finished file in its folder.
    closeDownloadFile();

    auto failed = [](int32_t status) {
        // A refused connection leads to the update-server text, an unreachable one to the Internet
        // text; other statuses give the general failure.
        if (status == PK_WEB_REFUSED) return PK_UPDATE_UNREACHABLE;
        if (status == PK_WEB_UNREACHABLE) return PK_UPDATE_NO_INTERNET;
        return PK_UPDATE_FAILED;
    };
    // The fallback for whatever the branches below do not cover, such as a finished check with
    // response code 500.
    int next = PK_UPDATE_FAILED;
    if (stage == PK_UPDATE_CHECKING) {
        if (web->status != PK_WEB_FINISHED) {
            next = failed(web->status);
        } else if (web->type == PK_WEB_REQUEST && web->responseCode == 200) {
            const int parsed = parseResponse(*web, major, minor, method, url, sha256, fileType);
            // 1 is a newer version, 0 a sound manifest with nothing newer, and -1 a manifest that
            // cannot be used.
            next = parsed == 1 ? PK_UPDATE_OFFER : parsed == 0 ? PK_UPDATE_UP_TO_DATE : PK_UPDATE_FAILED;
        } else if (web->type == PK_WEB_REQUEST && web->responseCode == 404) {
            // A missing manifest counts as having no update, not as an error.
            next = PK_UPDATE_UP_TO_DATE;
        }
    } else if (stage == PK_UPDATE_DOWNLOADING) {
        // An empty digest proves nothing: it never matches.
        const bool verified = !sha256.empty() && same_ignoring_case(sha256, web->sha256);
        if (!verified) {
            next = PK_UPDATE_FAILED;
        } else if (web->status != PK_WEB_FINISHED) {
            next = failed(web->status);
        } else if (web->type == PK_WEB_DOWNLOAD && web->responseCode == 200) {
            // A program that runs from its package goes on to the install question; another copy
            // leaves the file for the user.
            next = packaged ? PK_UPDATE_DOWNLOADED : PK_UPDATE_SAVED;
        }
    }
    if (!setStage(next)) setStage(PK_UPDATE_FAILED);
    return false;
}

bool UpdateDialog::showProgress(std::shared_ptr<Progress> progress)
{
    // A report posted during the download may run after the stage has changed; it is dropped so
    // that it cannot overwrite the newer text.
    if (!progress || stage != PK_UPDATE_DOWNLOADING) return false;
    if (messageLabel != nullptr)
        messageLabel->set_text(std::string(_("Downloading update file")) + ": " +
                               std::to_string(progress->received / 1024) + " / " +
                               std::to_string(progress->total / 1024) + " " + _("kB") + "\n" + _("Please wait") +
                               "...");
    if (downloadProgress != nullptr) {
        // Keeps the division below away from a total of zero, and shows 0 % for -1 or for totals
        // under 1024 bytes, where the whole-number quotient is 0.
        if (progress->total / 1024 != 0) {
            const uint64_t total = uint64_t(progress->total);
            const uint64_t received = uint64_t(std::max<int64_t>(progress->received, 0));
            // Multiplying first keeps the precision: 1024 of 2048 bytes gives 102400 / 2048 = 50,
            // while dividing first would give 0.
            downloadProgress->set_text(std::to_string(received * 100 / total) + " %");
            downloadProgress->set_fraction(std::min(1.0, double(received) / double(total)));
        } else {
            downloadProgress->set_text("0 %");
            downloadProgress->set_fraction(0.0);
        }
    }
    return false;
}

void UpdateDialog::onUpdateClicked()
{
    if (stage == PK_UPDATE_OFFER) {
        // An earlier file must be closed first, because the pointer is overwritten by fopen below.
        closeDownloadFile();
        const std::string path = targetPath(fileType);
        // An unusable file type yields an empty path and no file, which ends in the failed stage.
        // "wb+" empties a file left by an earlier attempt.
        if (!path.empty()) downloadFile = fopen(path.c_str(), "wb+");
        if (downloadFile == nullptr) core_log(CORE_LOG_WARN, kModule, "the update file cannot be created");
        // The file has to be open before the stage changes, since setStage passes downloadFile to
        // the request as its sink.
        if (downloadFile != nullptr && setStage(PK_UPDATE_DOWNLOADING)) return;
        setStage(PK_UPDATE_FAILED);
    } else if (stage == PK_UPDATE_DOWNLOADED) {
        setStage(PK_UPDATE_INSTALLING);
        // The buttons wait for the desktop's answer: "No" now would delete
        // the package under the installer.
        updateButton->set_sensitive(false);
        cancelButton->set_sensitive(false);
        // The answer may come long after the dialog is gone. A weak pointer lets the callback
        // notice this and do nothing, where a plain `this` would dangle.
        const std::weak_ptr<UpdateDialog> weak = weak_from_this();
        handOver(targetPath(fileType), [weak](bool taken) {
            const std::shared_ptr<UpdateDialog> self = weak.lock();
            if (!self) return;
            self->updateButton->set_sensitive(true);
            self->cancelButton->set_sensitive(true);
            // Only a package the desktop took lets the main window step
            // aside; otherwise the program stays and says so.
            self->handedOver = taken;
            // handedOver is already set when the dialog is dismissed, because run() reads it after
            // its loop ends and otherwise turns the installing stage into a failed one.
            if (taken)
                PiApplication::dismissWindow<UpdateDialog>(self->get_application(), kZeroId);
            else
                self->setStage(PK_UPDATE_FAILED);
        });
    }
}

void UpdateDialog::onCancelClicked()
{
    PiApplication::dismissWindow<UpdateDialog>(get_application(), kZeroId);
    // The order matters: the request is cancelled before its file is closed, as the worker may
    // still be writing, and the file is closed before it is deleted.
    if (pendingRequest != 0) {
        PkWeb::instance()->cancel(pendingRequest);
        pendingRequest = 0;
    }
    closeDownloadFile();
    // A saved download is the user's to install: "Ok" leaves it.
    if (stage == PK_UPDATE_SAVED) return;
    // In every other stage the file is discarded, whether partial or complete. If none was
    // created, remove fails and its result is ignored.
    const std::string path = targetPath(fileType);
    if (!path.empty()) std::remove(path.c_str());
}

// ---- Manifest, requests and clean-up ----

int UpdateDialog::parseManifest(const std::string &json, const std::string &cpu, const std::string &product,
                                const std::string &os, int &major, int &minor, std::string &method, std::string &url,
                                std::string &sha256, std::string &type)
{
    // The terminating zero is counted, as the parser expects of C text.
    cJSON *root = cJSON_ParseWithLengthOpts(json.c_str(), json.size() + 1, nullptr, false);
    if (root == nullptr) return -1;
    // Stays -1 when "version" or "subject" is missing. Only the presence of "version" is tested;
    // its value is not read.
    int result = -1;
    const cJSON *subject = cJSON_GetObjectItem(root, "subject");
    if (cJSON_GetObjectItem(root, "version") != nullptr && subject != nullptr) {
        // From here the manifest counts as sound: 0 remains if no entry fits this computer and
        // product.
        result = 0;
        for (const cJSON *entry = subject->child; entry != nullptr; entry = entry->next) {
            const char *entryOs = string_of(entry, "os");
            const char *entryCpu = string_of(entry, "cpu");
            const char *entryProduct = string_of(entry, "product");
            const char *entryMethod = string_of(entry, "method");
            const char *entryUrl = string_of(entry, "url");
            const char *entrySha = string_of(entry, "sha256");
            const char *entryType = string_of(entry, "type");
            const cJSON *entryMajor = cJSON_GetObjectItem(entry, "major");
            const cJSON *entryMinor = cJSON_GetObjectItem(entry, "minor");
            if (!entryOs || !entryCpu || !entryProduct || !entryMethod || !entryUrl || !entrySha || !entryType ||
                !cJSON_IsNumber(entryMajor) || !cJSON_IsNumber(entryMinor)) {
                // One malformed entry rejects the manifest, even if it is meant for another
                // system. Entries after the first match are not examined.
                result = -1;
                break;
            }
            if (!same_ignoring_case(entryCpu, cpu) || !same_ignoring_case(entryProduct, product) ||
                !same_ignoring_case(entryOs, os))
                continue;
            // The outputs are written only for a matching entry, so a caller's values survive the
            // results 0 and -1.
            major = entryMajor->valueint;
            minor = entryMinor->valueint;
            method = entryMethod;
            url = entryUrl;
            sha256 = entrySha;
            type = entryType;
            result = 1;
            break;
        }
    }
    // The entry's texts belong to this tree; they were copied into the std::string outputs above,
    // so freeing it is possible only now.
    cJSON_Delete(root);
    return result;
}

// Compares whole numbers, not text: 1.10 is newer than 1.9, and 2.0 is newer than 1.9 although its
// minor number is lower. An equal version is not newer.
bool UpdateDialog::isNewer(int entryMajor, int entryMinor)
{
    VeltranaAppInfo info;
    return entryMajor > info.majorVersion() || (entryMajor == info.majorVersion() && entryMinor > info.minorVersion());
}

int UpdateDialog::parseResponse(const IPkWeb::Response &web, int &major, int &minor, std::string &method,
                                std::string &url, std::string &sha256, std::string &type)
{
    const int result = parseManifest(web.body, processorWord(), VeltranaAppInfo().webAppId(), PK_UPDATE_OS, major,
                                     minor, method, url, sha256, type);
    // A matching entry that is not newer also gives 0, but by then the outputs already hold its
    // values.
    if (result != 1) return result;
    return isNewer(major, minor) ? 1 : 0;
}

// No sink is passed, as the manifest is read from the response's body. The returned id is 0 when
// no request was made.
uint64_t UpdateDialog::startSilentCheck()
{
    VeltranaAppInfo info;
    return PkWeb::instance()->request(PK_WEB_REQUEST, nullptr, info.siteUrl(0, true), PK_UPDATE_MANIFEST, "",
                                      PK_UPDATE_OS, pk_cpu_architecture_text(true), info.webAppId(),
                                      info.versionString(false), "", "", "", info.userAgent(true), true);
}

// Turns the manifest's link into an address that delivers the file itself, depending on the method
// word. An unknown method gives an empty string, which startDownload refuses.
std::string UpdateDialog::downloadLink(const std::string &kind, const std::string &link)
{
    if (kind == "link") return link;
    if (kind == "googledrive") {
        const std::vector<std::string> parts = pk_split(pk_url_strip_scheme(link), "/");
        // The file's id is the fourth part: host/file/d/ID/view splits into host, file, d, ID and
        // view, so parts[3] is ID. Shorter links are refused.
        if (parts.size() < 4 || parts[3].empty()) return std::string();
        return std::string(kDriveDownload) + "?id=" + parts[3] + "&confirm=yes";
    }
    // Switches the link from the preview page to the file; a link without "dl=0" passes through
    // unchanged.
    if (kind == "dropbox") return std::regex_replace(link, std::regex("dl=0"), "dl=1");
    return std::string();
}

uint64_t UpdateDialog::startDownload(const std::string &kind, const std::string &link, FILE *sink)
{
    const std::string address = downloadLink(kind, link);
    // 0 is the class's mark for no request, so setStage reports the failure and the caller shows
    // it. The sink stays the caller's to close.
    if (address.empty() || sink == nullptr) return 0;
    VeltranaAppInfo info;
    if (kind == "link")
        return PkWeb::instance()->request(PK_WEB_DOWNLOAD, sink, address, "", "", PK_UPDATE_OS,
                                          pk_cpu_architecture_text(true), info.webAppId(), info.versionString(false),
                                          "", "", "", info.userAgent(true), true);
    // File-hosting services get the look of a browser.
    return PkWeb::instance()->request(PK_WEB_DOWNLOAD, sink, address, "", "", PK_UPDATE_OS, processorWord(), "Mozilla",
                                      "5.0", "", "", "", info.userAgent(false), true);
}

// Builds the download's path from the file type alone. The same type gives the same path, so
// writing, installing and deleting agree without storing it.
std::string UpdateDialog::targetPath(const std::string &type)
{
    // The type comes from the manifest and becomes part of a file name. Allowing 1 to 16 letters
    // or digits keeps out "/" and ".", so it cannot lead to another folder.
    if (type.empty() || type.size() > 16) return std::string();
    for (unsigned char c : type)
        if (!std::isalnum(c)) return std::string();
    return VeltranaAppPath<PkPath>().filePath(PK_UPDATE_FILE_NAME, type);
}

void UpdateDialog::removeStaleDownloads() { removeStaleDownloads(runsFromPackage()); }

void UpdateDialog::removeStaleDownloads(bool packaged)
{
    // Without a package installation, a .deb is one the user was told had been saved for them, so
    // it is left in place.
    for (const char *type : kStaleTypes)
        if (packaged || std::string(type) != "deb") std::remove(targetPath(type).c_str());
}

// Maps the kernel's machine names to the words used in the manifest: "x86_64" gives "AMD64" and
// "i686" gives "X86". An unlisted name such as "riscv64" is returned as it came.
std::string UpdateDialog::processorWord(const std::string &machine)
{
    const std::string name = pk_to_lower(machine);
    if (name == "x86_64" || name == "amd64") return "AMD64";
    if (name == "aarch64" || name == "arm64") return "ARM64";
    if (name == "i386" || name == "i486" || name == "i586" || name == "i686" || name == "x86") return "X86";
    return machine;
}

std::string UpdateDialog::processorWord()
{
    struct utsname names;
    // If uname fails, the word is empty and matches no entry that names a processor.
    return uname(&names) == 0 ? processorWord(names.machine) : std::string();
}

bool UpdateDialog::runsFromPackage(const std::string &executable, const std::string &dpkgInfo)
{
    // The package lists hold absolute paths, so a relative or empty one cannot be found there.
    if (executable.empty() || executable.front() != '/') return false;
    // The package's own list files only: the folder holds thousands of
    // them, and this runs on the main loop as the program starts.
    if (list_names(dpkgInfo + "/" PK_UPDATE_PACKAGE ".list", executable)) return true;
    glob_t found{};
    // dpkg adds the architecture to the list's name for some packages, as in name:amd64.list; the
    // pattern covers these.
    const std::string pattern = dpkgInfo + "/" PK_UPDATE_PACKAGE ":*.list";
    bool listed = false;
    if (glob(pattern.c_str(), GLOB_NOSORT | GLOB_NOESCAPE, nullptr, &found) == 0)
        for (size_t i = 0; i < found.gl_pathc && !listed; ++i) listed = list_names(found.gl_pathv[i], executable);
    // `found` starts zeroed, so freeing it is valid even when glob matched nothing.
    globfree(&found);
    return listed;
}

bool UpdateDialog::runsFromPackage()
{
    std::error_code error;
    std::string executable = std::filesystem::read_symlink("/proc/self/exe", error).string();
    // Without a readable link the program counts as not packaged, which leads to saving the update
    // instead of installing it.
    if (error) return false;
    // A package upgraded while the program runs leaves it on a file that is
    // gone, which the kernel marks so; the path is still the package's.
    const std::string gone = " (deleted)";
    // "/usr/bin/app (deleted)" loses its last 10 characters and becomes "/usr/bin/app", which the
    // list can contain.
    if (ends_with(executable, gone)) executable.resize(executable.size() - gone.size());
    return runsFromPackage(executable, PK_UPDATE_DPKG_INFO);
}

// ---- Handing the package to the desktop ----

namespace {

// One hand-over: the package, the answer, whether the installer is asked
// first and the session bus once reached.
struct HandOver {
    std::string path;
    std::function<void(bool)> done;
    bool install = true;
    // An owned reference, null until the bus is reached; finish_hand_over releases it.
    GDBusConnection *bus = nullptr;
};

// The one place where a hand-over ends: it gives the answer, drops the bus and frees the object.
// Every path must come here once, and the pointer is invalid afterwards.
void finish_hand_over(HandOver *handOver, bool taken)
{
    handOver->done(taken);
    if (handOver->bus != nullptr) g_object_unref(handOver->bus);
    delete handOver;
}

// Collects the result of a D-Bus call. Any reply counts as success, whatever it contains; a null
// reply comes with an error, which is logged.
bool reply_ok(GObject *source, GAsyncResult *result, const char *what)
{
    g_autoptr(GError) error = nullptr;
    g_autoptr(GVariant) reply = g_dbus_connection_call_finish(G_DBUS_CONNECTION(source), result, &error);
    if (reply != nullptr) return true;
    core_log(CORE_LOG_INFO, kModule, "%s did not take the update: %s", what, error->message);
    return false;
}

void on_file_manager(GObject *source, GAsyncResult *result, gpointer data)
{
    finish_hand_over(static_cast<HandOver *>(data), reply_ok(source, result, "the file manager"));
}

// The last resort for an install and the only step for a saved file. Its answer ends the hand-over
// either way.
void show_in_file_manager(HandOver *handOver)
{
    g_autofree gchar *uri = g_filename_to_uri(handOver->path.c_str(), nullptr, nullptr);
    const gchar *uris[] = {uri, nullptr};
    g_dbus_connection_call(handOver->bus, "org.freedesktop.FileManager1", "/org/freedesktop/FileManager1",
                           "org.freedesktop.FileManager1", "ShowItems",
                           g_variant_new("(^ass)", uri != nullptr ? uris : nullptr, ""), nullptr,
                           G_DBUS_CALL_FLAGS_NONE, -1, nullptr, on_file_manager, handOver);
}

void on_installer(GObject *source, GAsyncResult *result, gpointer data)
{
    auto *handOver = static_cast<HandOver *>(data);
    // Any error reply, including a missing installer service, falls back to the file manager. An
    // answer of true can therefore mean that the package was only shown in its folder.
    if (reply_ok(source, result, "the software installer"))
        finish_hand_over(handOver, true);
    else
        show_in_file_manager(handOver);
}

void on_session_bus(GObject *, GAsyncResult *result, gpointer data)
{
    auto *handOver = static_cast<HandOver *>(data);
    g_autoptr(GError) error = nullptr;
    handOver->bus = g_bus_get_finish(result, &error);
    // Without a bus neither service can be asked, so the hand-over ends here with false.
    if (handOver->bus == nullptr) {
        core_log(CORE_LOG_INFO, kModule, "no session bus for the update: %s", error->message);
        finish_hand_over(handOver, false);
        return;
    }
    if (!handOver->install) {
        show_in_file_manager(handOver);
        return;
    }
    // The installer answers when the user has made up their mind, which may
    // take minutes: no time-out, and the main loop runs meanwhile.
    const gchar *files[] = {handOver->path.c_str(), nullptr};
    const std::string desktopId = VeltranaAppInfo().applicationId() + ".desktop";
    g_dbus_connection_call(handOver->bus, "org.freedesktop.PackageKit", "/org/freedesktop/PackageKit",
                           "org.freedesktop.PackageKit.Modify2", "InstallPackageFiles",
                           g_variant_new("(^asss@a{sv})", files, "", desktopId.c_str(),
                                         g_variant_new_array(G_VARIANT_TYPE("{sv}"), nullptr, 0)), nullptr,
                           G_DBUS_CALL_FLAGS_NONE, G_MAXINT, nullptr, on_installer, handOver);
}

// Creates the hand-over and passes it as a raw pointer from callback to callback, until
// finish_hand_over deletes it. The caller keeps nothing to free.
void start_hand_over(const std::string &path, std::function<void(bool)> done, bool install)
{
    auto *handOver = new HandOver{path, std::move(done), install, nullptr};
    if (path.empty()) {
        // Posted, so that the answer always comes after this call returned.
        Glib::signal_idle().connect_once([handOver] { finish_hand_over(handOver, false); });
        return;
    }
    // Asynchronous, so the main loop is not blocked while the bus connects.
    g_bus_get(G_BUS_TYPE_SESSION, nullptr, on_session_bus, handOver);
}

}  // namespace

// Tries the software installer first and then the file manager. `done` is called once, from the
// main loop, after this function has returned.
void UpdateDialog::handOver(const std::string &path, std::function<void(bool)> done)
{
    start_hand_over(path, std::move(done), true);
}

// Skips the installer and asks only the file manager, with the same rules for `done`.
void UpdateDialog::showInFolder(const std::string &path, std::function<void(bool)> done)
{
    start_hand_over(path, std::move(done), false);
}
