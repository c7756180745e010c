// The self-update of the application: the modal update dialog and, as its
// static members, the update manifest, the requests for the manifest and
// the installer, and the removal of stale downloads.
//
// The dialog is a machine of ten stages (checking, offer, downloading,
// downloaded, installing, up to date, no Internet, server unreachable,
// update failed, saved), each with its own icon, message and buttons. The
// user's two buttons and the responses of the HTTP client drive it: it
// checks the site's "update.json" itself unless the main window hands in
// the response of its silent check, offers a newer version, downloads the
// installer into "update.<type>" in the per-user data folder, compares its
// SHA-256 with the manifest's and starts it. After run() the caller reads
// `stage`: 5 means the package was handed to the desktop: its software
// installer took it, or (where none answers) its file manager shows it;
// when neither did the dialog says the update failed and the program keeps
// running. Only a program that runs from the installed package offers to
// install: one run from a build tree or an install prefix would get a
// second copy beside it, so there the download is only saved (stage 10),
// shown in its folder and named in the dialog.
//
// Threads: everything runs on the GTK main thread except the two IPkWeb
// operations, which the HTTP client calls on its worker: they copy their
// arguments and post the work to the main loop, where it is dropped when
// the dialog is gone. The statics run on the main thread and return as
// their comments say; nothing throws.
#pragma once

#include <gtkmm/builder.h>
#include <gtkmm/button.h>
#include <gtkmm/image.h>
#include <gtkmm/label.h>
#include <gtkmm/progressbar.h>

#include <cstdint>
#include <cstdio>
#include <functional>
#include <memory>
#include <string>

#include "services/web.h"
#include "toolkit/application.h"

// Stages of the dialog.
#define PK_UPDATE_CHECKING 1
#define PK_UPDATE_OFFER 2
#define PK_UPDATE_DOWNLOADING 3
#define PK_UPDATE_DOWNLOADED 4
#define PK_UPDATE_INSTALLING 5
#define PK_UPDATE_UP_TO_DATE 6
#define PK_UPDATE_NO_INTERNET 7
#define PK_UPDATE_UNREACHABLE 8
#define PK_UPDATE_FAILED 9
#define PK_UPDATE_SAVED 10

// What this build looks for in the manifest. The manifest is shared by every
// build the site offers: a Linux build must never be offered another
// system's installer, nor one for another processor (processorWord()).
#define PK_UPDATE_OS "Linux"
#define PK_UPDATE_MANIFEST "update.json"
// The name of the downloaded installer in the data folder.
#define PK_UPDATE_FILE_NAME "update"
// The Debian package the program ships in, and the folder where the package
// database keeps each package's list of files ("<package>.list", or
// "<package>:<architecture>.list" for a package of several architectures).
#define PK_UPDATE_PACKAGE "veltrana"
#define PK_UPDATE_DPKG_INFO "/var/lib/dpkg/info"

class UpdateDialog : public VeltranaDialog, public IPkWeb, public std::enable_shared_from_this<UpdateDialog> {
public:
    struct Progress {
        int64_t total = 0;  // 0 while unknown
        int64_t received = 0;
    };

    UpdateDialog(GtkDialog *cobject, const Glib::RefPtr<Gtk::Builder> &builder);
    // Cancels the pending request and closes the target file; the file
    // itself stays until the next start removes it.
    ~UpdateDialog() override;

    // The dialog's whole life on screen; the response of the modal run.
    int run() override;

    // Enters the stage; false when the request the stage needs could not be
    // queued. A stage outside 1..10 is only recorded.
    bool setStage(int newStage);

    void onUpdateClicked();
    void onCancelClicked();

    void onWebResponse(const IPkWeb::Response &response) override;
    void onWebProgress(uint64_t total, uint64_t received) override;
    // The main-loop halves of the two above; false (run once).
    bool handleWebResponse(std::shared_ptr<IPkWeb::Response> response);
    bool showProgress(std::shared_ptr<Progress> progress);

    // ---- Manifest, requests and clean-up ----

    // 1 when an entry for the processor, product and operating system
    // (compared without regard to case) is found, its values written to the
    // outputs; 0 when none is; -1, outputs untouched, when the text is not a
    // manifest or an entry before the match lacks a key or has a value of
    // the wrong JSON type.
    static int parseManifest(const std::string &json, const std::string &cpu, const std::string &product,
                             const std::string &os, int &major, int &minor, std::string &method, std::string &url,
                             std::string &sha256, std::string &type);
    // parseManifest for this build; 1 only when the entry is newer than the
    // application, 0 when it is not (outputs written) or nothing matched.
    static int parseResponse(const IPkWeb::Response &response, int &major, int &minor, std::string &method,
                             std::string &url, std::string &sha256, std::string &type);
    // True when the version is newer than the application's.
    static bool isNewer(int major, int minor);
    // Queues the manifest request; its id, 0 when nothing was queued.
    static uint64_t startSilentCheck();
    // Queues the download of the installer into the open file; 0 when the
    // link cannot be used (unknown method, drive link without a file id).
    static uint64_t startDownload(const std::string &method, const std::string &url, FILE *sink);
    // The link a download of this method fetches; empty when it cannot be
    // used.
    static std::string downloadLink(const std::string &method, const std::string &url);
    // The installer's path for the file type; empty for a type that is not
    // a plain extension (letters and digits), which could name a file
    // outside the data folder.
    static std::string targetPath(const std::string &type);
    // Deletes "update" with the extensions msi, exe, bin and deb; a program
    // that does not run from the package keeps the deb, which it only saved
    // and told the user where to find.
    static void removeStaleDownloads();
    static void removeStaleDownloads(bool packaged);
    // The manifest's word for a processor named as uname names it: "AMD64",
    // "ARM64" or "X86" for the machines the site builds for, any other
    // name as it is. Without an argument: this machine's.
    static std::string processorWord(const std::string &machine);
    static std::string processorWord();
    // Hands the verified package at `path` to the desktop over the session
    // bus, without waiting on the main loop: the software installer
    // (org.freedesktop.PackageKit's Modify2 InstallPackageFiles) where one
    // answers, else the file manager shows it in its folder
    // (org.freedesktop.FileManager1 ShowItems). `done` runs once on the main
    // loop, with true when one of them took it.
    static void handOver(const std::string &path, std::function<void(bool)> done);
    // Only the file manager's ShowItems of handOver: the file shown in its
    // folder; `done` as there.
    static void showInFolder(const std::string &path, std::function<void(bool)> done);
    // True when the absolute path `executable` is a file of the installed
    // package: a line of one of its file lists in `dpkgInfo`, as it stands
    // or once the directories of the line are resolved. False for anything
    // else, a missing or unreadable folder included. Without arguments: the
    // running program (/proc/self/exe) and the system's database; a few
    // file reads, no subprocess.
    static bool runsFromPackage(const std::string &executable, const std::string &dpkgInfo);
    static bool runsFromPackage();

    IPkWeb::Response response;
    int major = 0;
    int minor = 0;
    std::string method;
    std::string url;
    std::string sha256;
    std::string fileType = "exe";
    FILE *downloadFile = nullptr;
    int stage = 0;
    uint64_t pendingRequest = 0;
    // The desktop took the package (stage 5 then means it is being installed).
    bool handedOver = false;
    // runsFromPackage() when the dialog was made: whether a verified
    // download is offered for installing or only saved.
    bool packaged = false;

    Gtk::Label *messageLabel = nullptr;
    Gtk::ProgressBar *downloadProgress = nullptr;
    Gtk::Button *updateButton = nullptr;
    Gtk::Button *cancelButton = nullptr;
    Gtk::Image *iconImage = nullptr;

private:
    void closeDownloadFile();
};

extern const char update_dialog_ui[];
PI_UI_DEFINITION(UpdateDialog, "update_dialog", update_dialog_ui)
