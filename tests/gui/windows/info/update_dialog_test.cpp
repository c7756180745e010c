// The update dialog's stages, driven as in the program: responses and
// progress arrive through its IPkWeb side from another thread, the user
// answers with its two buttons. The HTTP client's worker is not started
// here, so the requests the dialog queues never leave the process.
#include <glibmm/main.h>
#include <gtest/gtest.h>

#include <filesystem>
#include <functional>
#include <mutex>
#include <string>
#include <thread>
#include <sys/utsname.h>
#include <unistd.h>
#include <vector>

#include "toolkit/accessible.h"
#include "gui/session_bus.h"
#include "info_test_support.h"
#include "toolkit/info.h"
#include "windows/info/message_dialog.h"
#include "windows/info/update_dialog.h"

namespace {

// "Yes" in the last stage hands the package to the desktop over the session
// bus: the suite's own bus, where a test serves the installer and the file
// manager it needs. Only those tests point the session bus at it, after
// their application was made.
PrivateSessionBus &suite_bus()
{
    // Built on first use and then shared by the tests that need a bus, so runs that touch none of
    // them start no daemon.
    static PrivateSessionBus bus;
    return bus;
}

// A desktop service that records the one method it serves and answers it,
// or refuses it when told to.
class RecordingDesktopService : public SessionBusService {
public:
    RecordingDesktopService(const char *introspection, const char *path, const char *name, bool refuse)
        : refuse(refuse)
    {
        // Starting in the constructor body means refuse, mutex and recorded already exist when the
        // first call comes in.
        start(suite_bus().address, introspection, path, name);
    }
    // Stopping has to happen here, while mutex and recorded are still alive; the base class
    // destructor runs after they are gone, when onMethod could no longer use them.
    ~RecordingDesktopService() override { stop(); }
    std::vector<std::string> calls()
    {
        // Hands out a copy made under the lock, so a test can compare it while the service goes on
        // recording.
        std::lock_guard<std::mutex> lock(mutex);
        return recorded;
    }

private:
    void onMethod(GDBusConnection *, const gchar *method, GVariant *parameters,
                  GDBusMethodInvocation *invocation) override
    {
        gchar *printed = g_variant_print(parameters, FALSE);
        {
            std::lock_guard<std::mutex> lock(mutex);
            // The call is stored before any reply is sent, so whoever has seen the reply also
            // finds the call in calls().
            recorded.push_back(std::string(method) + printed);
        }
        g_free(printed);
        // A refused call has already been recorded, so calls() counts requests received, not
        // requests granted.
        if (refuse)
            g_dbus_method_invocation_return_dbus_error(invocation, "org.freedesktop.DBus.Error.Failed", "refused");
        else
            g_dbus_method_invocation_return_value(invocation, nullptr);
    }

    const bool refuse;
    std::mutex mutex;
    std::vector<std::string> recorded;
};

// The argument types as, s, s and a{sv} must match what the dialog sends, and they fix the shape
// of the recorded string. No out argument is declared, so the empty reply in onMethod is a
// complete one.
struct Installer : RecordingDesktopService {
    explicit Installer(bool refuse = false)
        : RecordingDesktopService("<node><interface name='org.freedesktop.PackageKit.Modify2'>"
                                  "<method name='InstallPackageFiles'><arg type='as' direction='in'/>"
                                  "<arg type='s' direction='in'/><arg type='s' direction='in'/>"
                                  "<arg type='a{sv}' direction='in'/></method></interface></node>",
                                  "/org/freedesktop/PackageKit", "org.freedesktop.PackageKit", refuse)
    {
    }
};

// Has no refusing variant: the tests either run it or leave it off the bus.
struct FileManager : RecordingDesktopService {
    FileManager()
        : RecordingDesktopService("<node><interface name='org.freedesktop.FileManager1'>"
                                  "<method name='ShowItems'><arg type='as' direction='in'/>"
                                  "<arg type='s' direction='in'/></method></interface></node>",
                                  "/org/freedesktop/FileManager1", "org.freedesktop.FileManager1", false)
    {
    }
};

// Builds a manifest with a single entry whose system, processor and product words come from the
// program itself, so the entry fits the machine the suite runs on. That leaves version, method and
// digest to decide the outcome. Both the url and the type say exe, and the tests look for
// update.exe in the scratch folder.
std::string manifest_with(int major, int minor, const std::string &method, const std::string &sha)
{
    return "{\"version\": 1, \"subject\": [{\"os\": \"" PK_UPDATE_OS "\", \"cpu\": \"" +
           UpdateDialog::processorWord() + "\", \"product\": \"" + VeltranaAppInfo().webAppId() + "\", \"method\": \"" + method +
           "\", \"url\": \"http://127.0.0.1:9/update.exe\", \"sha256\": \"" + sha +
           "\", \"type\": \"exe\", \"major\": " + std::to_string(major) + ", \"minor\": " + std::to_string(minor) +
           "}]}";
}

// Type 1 answers a version check and type 2 a download. Status 0 means the server replied and code
// holds the HTTP result; in the failures used here status is nonzero and code is 0. The sha
// argument is the digest the client reports for what it fetched.
IPkWeb::Response web(uint64_t id, uint32_t type, int32_t status, uint64_t code, const std::string &body = "",
                     const std::string &sha = "")
{
    IPkWeb::Response r;
    r.id = id;
    r.type = type;
    r.status = status;
    r.responseCode = code;
    r.body = body;
    r.sha256 = sha;
    return r;
}

// 64 hex digits, the length of a SHA-256, with capital letters so that the lower-case copy in the
// download test passes only if the comparison ignores case.
const std::string kDigest = "00112233445566778899AABBCCDDEEFF00112233445566778899AABBCCDDEEFF";

// A test prepares dialog, passes run() a script of steps and afterwards checks what look() saved.
// Tests that go through several cases replace dialog with a new one each time, because stage and
// request stay in the object after it closes.
class Updates : public infotest::InfoGtk {
protected:
    void SetUp() override
    {
        InfoGtk::SetUp();
        // The skip in the base class does not leave this function, and without GTK no dialog can
        // be made.
        if (IsSkipped()) return;
        folder = infotest::scratch_data_folder();
        ASSERT_FALSE(folder.empty());
        infotest::use_test_pictures({{PK_PNG_ICON_INFORMATION, {20, 20}},
                                     {PK_PNG_ICON_QUESTION, {30, 30}},
                                     {PK_PNG_ICON_WAITING, {40, 40}}});
        // Made but not yet run, so a test can still set response, packaged or fileType before
        // run() shows it.
        dialog = PiApplication::createWindow<UpdateDialog>(gtkApp, nullptr);
        ASSERT_TRUE(dialog);
    }
    void TearDown() override
    {
        // The dialog goes first because it may still hold its download file open in the folder
        // that is deleted next. TearDown also runs after a skipped SetUp, when folder is still
        // empty and there is nothing to remove.
        dialog.reset();
        if (!folder.empty()) std::filesystem::remove_all(folder);
        InfoGtk::TearDown();
    }

    // Runs the dialog; each step runs once the previous one returned true.
    // The dialog must be closed by the last step.
    int run(std::vector<std::function<bool(UpdateDialog &)>> script)
    {
        // The position is copied into the mutable lambda and counts on there from tick to tick;
        // this local stays 0.
        size_t next = 0;
        UpdateDialog *shown = dialog.get();
        Glib::signal_timeout().connect(
            [shown, script, next]() mutable {
                // While the dialog is hidden no step runs. Before it appears the timer keeps
                // waiting, and once the script is used up it removes itself.
                if (!shown->get_visible()) return next < script.size();
                while (next < script.size() && script[next](*shown)) next++;
                // Steps that return true follow one another within the same tick, without the main
                // loop turning in between. A step that depends on queued work must therefore
                // return false until it is done, or turn the loop itself. One that returns false
                // is called again 10 ms later, so it must bear being repeated.
                return next < script.size();
            },
            10);
        // Blocks until a step, or the dialog itself, closes the window; a script that never closes
        // it would hang here.
        return PiApplication::runDialog(gtkApp, dialog);
    }

    // Hands a response to the dialog from another thread, as the worker does.
    static void deliver(UpdateDialog &d, IPkWeb::Response r)
    {
        // Joining at once keeps d valid for the thread, but it also holds up the main loop, so
        // onWebResponse must not wait for that loop. The visible effect may come only on a later
        // turn, which is why scripts poll the stage after a delivery.
        std::thread worker([&d, r] { d.onWebResponse(r); });
        worker.join();
    }

    // These outlive the run, because the widgets are back in their closing state or already
    // replaced when the expectations are checked.
    std::string seenText;
    bool seenUpdateVisible = false;
    Glib::ustring seenCancelLabel;
    int seenStage = 0;
    // Records what the dialog shows; true.
    bool look(UpdateDialog &d)
    {
        // Always returning true lets the call stand at the end of a condition: in "d.stage == 4 &&
        // look(d)" the dialog is recorded on the pass where the stage is reached.
        seenText = d.messageLabel->get_text();
        seenUpdateVisible = d.updateButton->get_visible();
        seenCancelLabel = pi_button_text(*d.cancelButton);
        seenStage = d.stage;
        return true;
    }

    std::string folder;
    std::shared_ptr<UpdateDialog> dialog;
};

TEST_F(Updates, TheCheckResponseChoosesTheStage)
{
    // The program counts as version 7.0 here, so 7.1 is an offer (stage 2) and 7.0 is up to date
    // (6). A 404 also means up to date, while a 500 is a failure (9). Among the failures without a
    // reply, status 3 leads to 7, status 2 to 8 and status 1 to 9.
    const struct {
        const char *purpose;
        // The table holds id 0 because the real one is known only after the dialog has sent its
        // check.
        IPkWeb::Response response;  // id filled in
        int stage;
        const char *text;  // the start of the message
    } cases[] = {
        {"newer version", web(0, 1, 0, 200, manifest_with(7, 1, "link", "ab")), 2, "There is new application version: 7.1.\n"},
        {"same version", web(0, 1, 0, 200, manifest_with(7, 0, "link", "ab")), 6, "Current application version is actual."},
        {"malformed manifest", web(0, 1, 0, 200, "{"), 9, "Failed on update the application. "},
        {"no manifest on the server", web(0, 1, 0, 404), 6, "Current application version is actual."},
        {"server error", web(0, 1, 0, 500), 9, "Failed on update"},
        {"refused", web(0, 1, 2, 0), 8, "Failed to establish connection with the update server. "},
        {"no name resolution", web(0, 1, 3, 0), 7, "Problems with Internet. Please try to do update manually."},
        {"cancelled", web(0, 1, 1, 0), 9, "Failed on update"},
        {"a download answer to a check", web(0, 2, 0, 200), 9, "Failed on update"},
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(c.purpose);
        dialog = PiApplication::createWindow<UpdateDialog>(gtkApp, nullptr);
        ASSERT_TRUE(dialog);
        int checkingStage = 0;
        uint64_t request = 0;
        run({[&](UpdateDialog &d) {
                 // The first step already finds the dialog at stage 1 with a request pending:
                 // showing it starts the check, with no click needed.
                 checkingStage = d.stage;
                 request = d.pendingRequest;
                 IPkWeb::Response r = c.response;
                 // With the right id the response is accepted as the dialog's own, so in the last
                 // case the wrong type alone causes the failure.
                 r.id = d.pendingRequest;
                 deliver(d, r);
                 return true;
             },
             [&](UpdateDialog &d) { return d.stage != 1 && look(d); },
             [](UpdateDialog &d) {
                 d.cancelButton->clicked();
                 return true;
             }});
        EXPECT_EQ(checkingStage, 1);
        EXPECT_NE(request, 0u);
        EXPECT_EQ(seenStage, c.stage);
        // rfind with position 0 can match only at the very start, so this is a prefix test; the
        // rest of the message is left open.
        EXPECT_EQ(seenText.rfind(c.text, 0), 0u) << seenText;
        // Stage 2 alone asks a question and so has two buttons. The other outcomes leave a single
        // "Ok", which is the cancel button with another label.
        EXPECT_EQ(seenUpdateVisible, c.stage == 2);
        EXPECT_EQ(seenCancelLabel, c.stage == 2 ? "No" : "Ok");
        EXPECT_EQ(dialog->pendingRequest, 0u);
    }
}

TEST_F(Updates, OnlyItsOwnRequestMovesTheDialog)
{
    // The main window's silent check is heard by every listener; it must
    // neither move the dialog nor close its file.
    run({[&](UpdateDialog &d) {
             // The offset makes sure the id is not the dialog's own. If it were accepted, 9.0
             // would move the dialog to stage 2, and the failed lookup after it to stage 7.
             deliver(d, web(d.pendingRequest + 1000, 1, 0, 200, manifest_with(9, 0, "link", "ab")));
             deliver(d, web(d.pendingRequest + 1001, 1, 3, 0));
             return true;
         },
         [&](UpdateDialog &d) {
             // Gives anything the deliveries may have queued a chance to run; without this turn,
             // still being at stage 1 would prove nothing.
             pi_test_iterate_once(20);
             return look(d);
         },
         [](UpdateDialog &d) {
             d.cancelButton->clicked();
             return true;
         }});
    EXPECT_EQ(seenStage, 1);
    EXPECT_EQ(seenText, "Checking for updates. Please wait...");
    EXPECT_FALSE(seenUpdateVisible);
    EXPECT_EQ(seenCancelLabel, "Cancel");
    EXPECT_EQ(dialog->pendingRequest, 0u) << "cancelled on the way out";
}

TEST_F(Updates, AHandedInOfferNeedsNoRequest)
{
    dialog->response = web(5, 1, 0, 200, manifest_with(8, 0, "link", "ab"));
    // Starts at 1 so that the 0 expected below must have been read from the running dialog.
    uint64_t pending = 1;
    run({[&](UpdateDialog &d) {
             pending = d.pendingRequest;
             return look(d);
         },
         [](UpdateDialog &d) {
             d.cancelButton->clicked();
             return true;
         }});
    EXPECT_EQ(seenStage, 2);
    EXPECT_EQ(pending, 0u);
    EXPECT_TRUE(seenUpdateVisible);

    // A handed-in response that is not an offer makes the dialog check.
    for (const IPkWeb::Response &r : {web(5, 1, 0, 200, manifest_with(7, 0, "link", "ab")), web(5, 1, 3, 0)}) {
        dialog = PiApplication::createWindow<UpdateDialog>(gtkApp, nullptr);
        // Version 7.0 equals the program's own, and status 3 stands for a lookup that failed, so
        // neither can open the dialog at stage 2.
        dialog->response = r;
        run({[&](UpdateDialog &d) {
                 pending = d.pendingRequest;
                 return look(d);
             },
             [](UpdateDialog &d) {
                 d.cancelButton->clicked();
                 return true;
             }});
        EXPECT_EQ(seenStage, 1);
        EXPECT_NE(pending, 0u);
    }
}

TEST_F(Updates, DownloadProgressVerificationAndInstall)
{
    if (!suite_bus().running()) GTEST_SKIP() << "dbus-daemon did not start";
    // Declared before the service, so it is destroyed after it and the session bus address stays
    // in place as long as the installer runs.
    SessionBusEnvironment session(suite_bus().address);
    Installer installer;
    ASSERT_TRUE(installer.ok);
    // Set by hand because the suite runs from the build tree, where the dialog would otherwise
    // save the file and not call the installer.
    dialog->packaged = true;
    // An offer handed in puts the dialog at stage 2 from the start, so the first click on the
    // update button begins the download.
    dialog->response = web(5, 1, 0, 200, manifest_with(7, 1, "link", kDigest));
    const std::string target = folder + "/update.exe";
    std::vector<std::string> texts;
    std::vector<std::string> bars;
    bool barShown = false;
    run({[&](UpdateDialog &d) {
             d.updateButton->clicked();
             return true;
         },
         [&](UpdateDialog &d) {
             barShown = d.downloadProgress->get_visible();
             texts.push_back(d.messageLabel->get_text());
             std::thread worker([&d] {
                 // A total of 0 is what a transfer of unknown length reports; the percentage must
                 // cope with it without dividing by zero.
                 d.onWebProgress(0, 300);
                 // 1000 and 500 bytes both come to 0 whole kB, so the text stays at "0 / 0 kB" and
                 // the bar at "0 %", although half of the bytes are there.
                 d.onWebProgress(1000, 500);
             });
             worker.join();
             // The click has already moved the dialog to stage 3, so this passes at the first try.
             // A repeat would push one more text and break the count of three below.
             return d.stage == 3;
         },
         [&](UpdateDialog &d) {
             // The progress came in on another thread; a turn of the main loop lets it reach the
             // widgets before they are read.
             pi_test_iterate_once(20);
             texts.push_back(d.messageLabel->get_text());
             bars.push_back(d.downloadProgress->get_text());
             // The total comes first: 4194304 bytes are 4096 kB and 1048576 bytes are 1024 kB,
             // which gives 25 %.
             std::thread worker([&d] { d.onWebProgress(4 * 1024 * 1024, 1024 * 1024); });
             worker.join();
             return true;
         },
         [&](UpdateDialog &d) {
             pi_test_iterate_once(20);
             texts.push_back(d.messageLabel->get_text());
             bars.push_back(d.downloadProgress->get_text());
             // The manifest's digest in capitals, the client's in lower case.
             std::string lower = kDigest;
             for (char &ch : lower) ch = char(tolower(ch));
             // By now pendingRequest is the id of the download, not of a check. No data was really
             // transferred, so the digest in the response is what gets compared with the
             // manifest's.
             deliver(d, web(d.pendingRequest, 2, 0, 200, "", lower));
             return true;
         },
         [&](UpdateDialog &d) { return d.stage == 4 && look(d); },
         [](UpdateDialog &d) {
             // This is the last step although it closes nothing: the dialog ends the run itself
             // once the installer has accepted the package.
             d.updateButton->clicked();
             return true;
         }});
    EXPECT_TRUE(barShown);
    // An assertion and not an expectation, because the lines below index into the vector.
    ASSERT_EQ(texts.size(), 3u);
    EXPECT_EQ(texts[0], "Downloading update file: 0 / 0 kB\nPlease wait...");
    EXPECT_EQ(texts[1], "Downloading update file: 0 / 0 kB\nPlease wait...") << "below 1 kB";
    EXPECT_EQ(bars[0], "0 %");
    EXPECT_EQ(texts[2], "Downloading update file: 1024 / 4096 kB\nPlease wait...");
    EXPECT_EQ(bars[1], "25 %");
    EXPECT_EQ(seenStage, 4);
    EXPECT_EQ(seenText, "The update file successfully downloaded. Would you like to install update now?");
    EXPECT_EQ(dialog->stage, 5) << "installing: the dialog closed itself";
    EXPECT_TRUE(dialog->handedOver);
    // The file is closed by the time the package has been handed over, while its name stays on
    // disk for the installer.
    EXPECT_EQ(dialog->downloadFile, nullptr);
    EXPECT_EQ(access(target.c_str(), F_OK), 0) << "the package stays while it is installed";
    // Comparing the whole list also rules out a second call.
    EXPECT_EQ(installer.calls(),
              std::vector<std::string>{"InstallPackageFiles(['" + target + "'], '', 'net.veltrana.desktop', {})"});
}

// Who takes a verified package: the installer where one answers, else the
// file manager shows it; with neither the dialog stays, says the update
// failed, and the program keeps running (the stage is not 5).
TEST_F(Updates, TheDesktopTakesThePackageOrTheDialogSaysSo)
{
    if (!suite_bus().running()) GTEST_SKIP() << "dbus-daemon did not start";
    SessionBusEnvironment session(suite_bus().address);
    const struct {
        const char *purpose;
        bool installer, installerRefuses, fileManager;
        int stage;
        size_t shown;  // calls the file manager got
    } cases[] = {
        {"the installer takes it", true, false, true, PK_UPDATE_INSTALLING, 0},
        {"the installer refuses: its folder is shown", true, true, true, PK_UPDATE_INSTALLING, 1},
        {"no installer: its folder is shown", false, false, true, PK_UPDATE_INSTALLING, 1},
        {"nothing answers", false, false, false, PK_UPDATE_FAILED, 0},
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(c.purpose);
        // The services live for one pass of the loop and leave the bus at its end. One left over
        // would take the package in the "nothing answers" case.
        std::unique_ptr<Installer> installer = c.installer ? std::make_unique<Installer>(c.installerRefuses) : nullptr;
        std::unique_ptr<FileManager> files = c.fileManager ? std::make_unique<FileManager>() : nullptr;
        dialog = PiApplication::createWindow<UpdateDialog>(gtkApp, nullptr);
        ASSERT_TRUE(dialog);
        // No manifest is handed in here, so the file type is set directly; it makes the dialog
        // look for update.deb.
        dialog->fileType = "deb";
        const std::string target = folder + "/update.deb";
        // Nothing is downloaded in this test, so it puts the package in place itself.
        ASSERT_TRUE(g_file_set_contents(target.c_str(), "package", -1, nullptr));
        int failedStage = 0;
        bool clicked = false;
        UpdateDialog *shown = dialog.get();
        // Its own timer, gone with the run: the dialog closes itself when
        // the desktop takes the package, which no script step can wait for.
        sigc::connection user = Glib::signal_timeout().connect(
            [&] {
                // Unlike the timer in run(), this one never ends by itself; it idles while the
                // dialog is hidden and is disconnected after the run.
                if (!shown->get_visible()) return true;
                if (!clicked) {
                    // Jumps over check and download straight to the question whether to install,
                    // so that the click below means "Yes".
                    shown->setStage(PK_UPDATE_DOWNLOADED);
                    shown->updateButton->clicked();
                    clicked = true;
                } else if (shown->stage == PK_UPDATE_FAILED && failedStage == 0) {
                    // Still open only when nothing took it: "Ok" closes it.
                    failedStage = shown->stage;
                    shown->cancelButton->clicked();
                }
                return true;
            },
            10);
        PiApplication::runDialog(gtkApp, dialog);
        // The lambda refers to locals of this pass and always returns true, so a timer left
        // connected would use them after they are gone.
        user.disconnect();
        EXPECT_EQ(dialog->stage, c.stage);
        EXPECT_EQ(dialog->handedOver, c.stage == PK_UPDATE_INSTALLING);
        // failedStage is written only while the dialog is still open, so a nonzero value shows
        // that the user saw the failure before "Ok" closed it.
        EXPECT_EQ(failedStage, c.stage == PK_UPDATE_FAILED ? PK_UPDATE_FAILED : 0) << "shown before it closed";
        if (files) {
            const std::vector<std::string> shown = files->calls();
            // A refusal by the installer must lead to exactly one request to the file manager, and
            // a success to none.
            ASSERT_EQ(shown.size(), c.shown);
            if (c.shown == 1) {
                EXPECT_EQ(shown[0], "ShowItems(['file://" + target + "'], '')");
            }
        }
    }
}

// A program run from a build tree or an install prefix never asks the
// installer, which would put a second copy beside it: the verified download
// stays, its folder is shown and the dialog names it.
TEST_F(Updates, OutsideThePackageTheDownloadIsOnlySaved)
{
    if (!suite_bus().running()) GTEST_SKIP() << "dbus-daemon did not start";
    SessionBusEnvironment session(suite_bus().address);
    // An installer is running and would accept, so its empty call list at the end shows that the
    // dialog chose not to ask, not that nobody was there.
    Installer installer;
    FileManager files;
    // Both services must really be up; with a dead installer the check for no calls would pass
    // without meaning.
    ASSERT_TRUE(installer.ok);
    ASSERT_TRUE(files.ok);
    EXPECT_FALSE(dialog->packaged) << "the suite runs from the build tree";
    dialog->response = web(5, 1, 0, 200, manifest_with(7, 1, "link", kDigest));
    const std::string target = folder + "/update.exe";
    run({[](UpdateDialog &d) {
             d.updateButton->clicked();
             return true;
         },
         [](UpdateDialog &d) {
             // Answering waits for the downloading stage, because from then on pendingRequest
             // names the download that the response has to match.
             if (d.stage != PK_UPDATE_DOWNLOADING) return false;
             deliver(d, web(d.pendingRequest, 2, 0, 200, "", kDigest));
             return true;
         },
         [&](UpdateDialog &d) { return d.stage == PK_UPDATE_SAVED && look(d); },
         // The file manager is asked over the bus; its call is the event.
         [&](UpdateDialog &) { return !files.calls().empty(); },
         [](UpdateDialog &d) {
             d.cancelButton->clicked();
             return true;
         }});
    EXPECT_EQ(seenText, "The update file was saved to " + target);
    EXPECT_FALSE(seenUpdateVisible) << "nothing to install from here";
    EXPECT_EQ(seenCancelLabel, "Ok");
    EXPECT_EQ(dialog->stage, PK_UPDATE_SAVED) << "the main window stays";
    EXPECT_FALSE(dialog->handedOver);
    EXPECT_EQ(files.calls(), std::vector<std::string>{"ShowItems(['file://" + target + "'], '')"});
    EXPECT_TRUE(installer.calls().empty());
    // A saved file survives "Ok", in contrast to a rejected download, which the same button
    // deletes.
    EXPECT_EQ(access(target.c_str(), F_OK), 0) << "\"Ok\" leaves the saved file";
}

// Which running file is the installed package's, read from a small package
// database of the test's own.
TEST(UpdatePackaged, OnlyAFileListedForThePackageCounts)
{
    std::string root = (std::filesystem::temp_directory_path() / "veltrana-dpkg-XXXXXX").string();
    // mkdtemp replaces the six X in place, so root itself holds the name of the new folder
    // afterwards.
    ASSERT_NE(mkdtemp(root.data()), nullptr);
    // As the kernel names the running file: through no link.
    root = std::filesystem::canonical(root).string();
    const std::string info = root + "/info";
    std::filesystem::create_directories(info);
    // A real file behind a linked directory, as /bin on a merged /usr.
    std::filesystem::create_directories(root + "/usr/bin");
    // The target is relative and is resolved from the folder holding the link, so root/bin leads
    // to root/usr/bin inside the scratch tree and not to the system's.
    std::filesystem::create_directory_symlink("usr/bin", root + "/bin");
    ASSERT_TRUE(g_file_set_contents((root + "/usr/bin/veltrana").c_str(), "", -1, nullptr));
    // Each list tries one rule. The last line of the first names the program through root/bin, the
    // linked folder. An architecture after the colon still belongs to the package, but
    // "veltrana-tools" is a different one. The md5sums file contains a full matching line, so its
    // name alone must rule it out.
    const std::pair<const char *, std::string> lists[] = {
        {"veltrana.list", "/.\n/usr\n/usr/bin\n/usr/bin/veltrana\n/usr/share/doc/veltrana/copyright\n" + root +
                              "/bin/veltrana\n"},
        {"veltrana:arm64.list", "/usr/lib/aarch64-linux-gnu/veltrana/veltrana\n"},
        {"veltrana-tools.list", "/opt/tools/veltrana\n"},
        {"veltrana.md5sums", "d41d8cd98f00b204e9800998ecf8427e  opt/sums/veltrana\n/opt/sums/veltrana\n"},
    };
    for (const auto &[name, text] : lists)
        ASSERT_TRUE(g_file_set_contents((info + "/" + name).c_str(), text.c_str(), -1, nullptr));

    // Lines have to match as a whole: "/usr/bin/veltran" is the beginning of a listed path and
    // still does not count. In the linked case the executable is given as root/usr/bin/veltrana
    // and the list says root/bin/veltrana, so they agree only after links are resolved. A missing
    // folder, or a file in its place, must give false and not an exception.
    const struct {
        const char *purpose;
        std::string executable, folder;
        bool packaged;
    } cases[] = {
        {"the installed program", "/usr/bin/veltrana", info, true},
        {"a package of another architecture", "/usr/lib/aarch64-linux-gnu/veltrana/veltrana", info, true},
        {"listed through a linked directory", root + "/usr/bin/veltrana", info, true},
        {"an install prefix", "/usr/local/bin/veltrana", info, false},
        {"the build tree", "/home/dev/veltrana/build/asan/gui/app/veltrana", info, false},
        {"a part of the path only", "/usr/bin/veltran", info, false},
        {"another package's file", "/opt/tools/veltrana", info, false},
        {"not a file list", "/opt/sums/veltrana", info, false},
        {"no package database", "/usr/bin/veltrana", root + "/missing", false},
        {"a file where the folder belongs", "/usr/bin/veltrana", info + "/veltrana.list", false},
        {"no running file known", "", info, false},
    };
    for (const auto &c : cases)
        EXPECT_EQ(UpdateDialog::runsFromPackage(c.executable, c.folder), c.packaged) << c.purpose;

    // A folder the user may not read (root reads any).
    if (geteuid() != 0) {
        std::filesystem::permissions(info, std::filesystem::perms::none);
        EXPECT_FALSE(UpdateDialog::runsFromPackage("/usr/bin/veltrana", info)) << "an unreadable folder";
        // The owner needs access again, or remove_all could not empty the folder.
        std::filesystem::permissions(info, std::filesystem::perms::owner_all);
    }
    std::filesystem::remove_all(root);

    // Called without arguments it judges the running program itself, not a path supplied by the
    // test.
    EXPECT_FALSE(UpdateDialog::runsFromPackage()) << "this suite runs from the build tree";
}

TEST(UpdateProcessor, ManifestWordsForTheMachine)
{
    // The first three are translated; a name without a translation passes through unchanged, as
    // riscv64 does, and so does a word already in manifest form such as AMD64.
    const std::pair<const char *, const char *> cases[] = {
        {"x86_64", "AMD64"}, {"aarch64", "ARM64"}, {"i686", "X86"}, {"riscv64", "riscv64"}, {"AMD64", "AMD64"}};
    for (const auto &[machine, word] : cases) EXPECT_EQ(UpdateDialog::processorWord(machine), word) << machine;
    struct utsname names;
    ASSERT_EQ(uname(&names), 0);
    // The default argument has to give the same word as the name uname reports, whatever machine
    // the suite runs on.
    EXPECT_EQ(UpdateDialog::processorWord(), UpdateDialog::processorWord(names.machine)) << "this machine's";
}

TEST_F(Updates, ABadDownloadIsRejectedAndDeleted)
{
    // A correct digest does not outweigh an HTTP error: the 404 case reports the very digest the
    // manifest asks for and still fails.
    const struct {
        const char *purpose;
        const char *method;
        std::string manifestSha;
        IPkWeb::Response answer;  // id filled in; none when type is 0
    } cases[] = {
        {"another digest", "link", kDigest, web(0, 2, 0, 200, "", std::string(64, '1'))},
        {"no digest at all", "link", "", web(0, 2, 0, 200, "", "")},
        {"right digest, HTTP error", "link", kDigest, web(0, 2, 0, 404, "", kDigest)},
        {"unknown method", "ftp", kDigest, web(0, 0, 0, 0)},
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(c.purpose);
        dialog = PiApplication::createWindow<UpdateDialog>(gtkApp, nullptr);
        dialog->response = web(5, 1, 0, 200, manifest_with(7, 1, c.method, c.manifestSha));
        bool fileThere = false;
        run({[&](UpdateDialog &d) {
                 d.updateButton->clicked();
                 // For the unknown method no response is delivered, so the click alone has to
                 // bring the dialog to stage 9.
                 if (c.answer.type != 0) {
                     IPkWeb::Response r = c.answer;
                     r.id = d.pendingRequest;
                     deliver(d, r);
                 }
                 return true;
             },
             [&](UpdateDialog &d) {
                 // Read anew on each pass, so the value that remains is from the pass in which
                 // stage 9 was seen, before "Ok" is clicked.
                 fileThere = access((folder + "/update.exe").c_str(), F_OK) == 0;
                 return d.stage == 9 && look(d);
             },
             [](UpdateDialog &d) {
                 d.cancelButton->clicked();
                 return true;
             }});
        EXPECT_EQ(seenStage, 9);
        EXPECT_EQ(seenCancelLabel, "Ok");
        EXPECT_TRUE(fileThere) << "kept until the user answers";
        // Looked up after the run, so the deletion must be finished by the time the dialog has
        // closed.
        EXPECT_NE(access((folder + "/update.exe").c_str(), F_OK), 0) << "\"Ok\" deletes it";
    }
}

TEST_F(Updates, StagesOutsideTheTableAreOnlyRecorded)
{
    run({[&](UpdateDialog &d) {
             // Saves the text of the checking stage, which the unknown stages below must leave as
             // it is.
             look(d);
             // 0 lies below the stages the dialog knows and 11 above them. Both calls report
             // success and store the number, but no widget changes.
             EXPECT_TRUE(d.setStage(0));
             EXPECT_TRUE(d.setStage(11));
             EXPECT_EQ(d.stage, 11);
             EXPECT_EQ(d.messageLabel->get_text(), seenText);
             d.close();
             return true;
         }});
    // Closing does not reset the stage, so callers can still read it after the run, as the other
    // tests do.
    EXPECT_EQ(dialog->stage, 11);
}

}  // namespace
