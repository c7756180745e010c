// The settings dialog on a scratch data folder with no engine running: what
// it shows from the stored settings, what OK writes (and Cancel does not),
// Default, the user name rule through the real editor, and the avatar
// picture the user picks.
#include <glibmm/main.h>
#include <gtest/gtest.h>

#include <cstring>
#include <filesystem>
#include <functional>
#include <string>
#include <thread>
#include <vector>

#include "toolkit/info.h"
#include "services/settings.h"
#include "gui/app/app_test_support.h"
#include "gui/toolkit/gtk_env.h"
#include "gui/windows/app_window_test.h"
#include "gui/toolkit/window_fixtures.h"
#include "ravelkit/devices.h"
#include "services/config.h"
#include "toolkit/pixbuf.h"
#include "windows/dialogs/settings_dialog.h"
#include "windows/dialogs/text_input_dialog.h"
#include "windows/info/message_dialog.h"

namespace {

// The initializer runs before main, so the environment is registered by the time the tests start.
// GoogleTest takes ownership of the object, so it must not be deleted here; the variable exists
// just to have the call made.
[[maybe_unused]] ::testing::Environment *const g_runtime = ::testing::AddGlobalTestEnvironment(new apptest::Runtime);

// Loads again on each call, so it has to be called after the dialog run whose writes are to be
// checked.
std::shared_ptr<AppSettings> stored() { return loadAppSettings(); }

// Gives null for an empty pointer and for an object of another type, and the tests dereference the
// result at once. The pointer is borrowed: it stays valid while some shared_ptr still holds the
// object, which a temporary from stored() does until the end of the full expression.
template <class T>
T *value_of(const std::shared_ptr<PkXMLObject> &object)
{
    return dynamic_cast<T *>(object.get());
}

class Settings : public AppWindowTest {
protected:
    void SetUp() override
    {
        AppWindowTest::SetUp();
        // A skip in the base SetUp returns from that function alone, so this one has to look for
        // it before going on.
        if (IsSkipped()) return;
        // The configuration is one object for the whole process. Setting the role before each test
        // keeps the 0 written by the viewer-only test from reaching the next one.
        PkConfig::instance()->sendRoles = 1;
    }
    // The fixture's reference goes first, then the application's windows, and a few turns of the
    // main loop follow so that work queued by the closing windows is handled before the next test.
    // After a skipped SetUp there may be no application, hence the check.
    void TearDown() override
    {
        dialog.reset();
        if (app) {
            app->windows.clear();
            for (int i = 0; i < 5; i++) pi_test_iterate_once(0);
        }
    }

    // Starts from freshly constructed settings, not from the stored ones: whatever `change` leaves
    // alone is saved with its default value, and an earlier store() is replaced as a whole. Call
    // it before open(), so that the dialog is created with these values in place.
    void store(const std::function<void(AppSettings &)> &change)
    {
        std::shared_ptr<AppSettings> settings = std::make_shared<AppSettings>();
        change(*settings);
        saveAppSettings(settings);
    }

    // Opens the dialog and waits for its device lists, which come from the
    // device reader's worker (here: empty, no engine runs).
    void open()
    {
        dialog = PiApplication::createWindow<SettingsDialog>(gtkApp, nullptr);
        ASSERT_TRUE(dialog);
        // Without this wait a test could look at the engine lists before the worker has answered.
        // A failed ASSERT ends open() alone, and the macro needs a void function, so the dialog is
        // handed over through the member instead of a return value.
        ASSERT_TRUE(pump_until([this] { return dialog->sourceAnswers > 0; }));
    }

    // Runs the dialog; `whileShown` acts once it is up and ends the run.
    int runWith(std::function<void(SettingsDialog &)> whileShown)
    {
        // The handlers hold a plain pointer: a shared_ptr captured in a handler of the dialog's
        // own signal would keep the dialog alive through itself. The member keeps it alive for the
        // length of the run.
        SettingsDialog *raw = dialog.get();
        sigc::connection once = dialog->signal_show().connect([raw, whileShown] {
            // The action is put off to an idle callback, because a response given inside the show
            // handler could come before the modal run is there to receive it.
            Glib::signal_idle().connect_once([raw, whileShown] { whileShown(*raw); });
        });
        // Blocks until the dialog gets a response, so `whileShown` must end with one. It also
        // means that lambdas passed to runWith may capture the test's locals by reference.
        const int response = PiApplication::runDialog<SettingsDialog>(gtkApp, dialog);
        // Without this, showing the same dialog again would run the old action a second time.
        once.disconnect();
        return response;
    }

    // Stays set after a run, so tests can read the controls and counters of a dialog that has
    // already been answered. A second open() replaces it with a new dialog.
    std::shared_ptr<SettingsDialog> dialog;
};

TEST_F(Settings, ShowsTheStoredValuesAndEmptyEngineLists)
{
    store([](AppSettings &s) {
        s.userInfoName = std::make_shared<PkXMLStringObject>("someone here");
        s.bitratePolicy->fromString("constant");
        s.playbackDelay->fromString("0");
        s.videoOntop = std::make_shared<PkXMLBooleanObject>(true);
        // The "none" identifier stands for disabled audio: it is what makes the disable box come
        // up ticked below, and what the DisabledAudioStoresNoDevice test expects to be written.
        s.audioDevice = std::make_shared<PkXMLUUIDObject>(PkXID::fromText(NONE_ID));
        s.userCaptureMousePointer = std::make_shared<PkXMLBooleanObject>(false);
    });
    open();
    EXPECT_EQ(dialog->veltnameLabel->get_text(), "someone here");
    // The name on the label comes from the settings, while userName holds a new name waiting for
    // OK. Empty therefore means that the name was not edited.
    EXPECT_TRUE(dialog->userName.empty());
    EXPECT_EQ(dialog->bitratePolicyCombobox->get_active_text(), "Constant bitrate");
    EXPECT_EQ(dialog->playbackMethodCombobox->get_active_row_number(), 0);
    EXPECT_EQ(dialog->playbackMethodCombobox->get_active_text(), "Minimum latency / no buffer");
    // The rows stand for fixed delays: the stored "0" selects row 0, and row 7 is the buffer of
    // 3000 milliseconds. The other tests use the same order, with row 2 stored as "500".
    dialog->playbackMethodCombobox->set_active(7);
    EXPECT_EQ(dialog->playbackMethodCombobox->get_active_text(), "Smooth playback / buffer 3000 millisecond(s)");
    EXPECT_TRUE(dialog->videoOntopCheckbox->get_active());
    EXPECT_FALSE(dialog->captureMouseCheckbutton->get_active());
    EXPECT_TRUE(dialog->audioDisableCheckbutton->get_active());
    // No engine: every engine list is a single insensitive row.
    const std::pair<Gtk::ComboBoxText *, const char *> lists[] = {
        {dialog->audioSourceCombobox, "No sources"},
        {dialog->videoSourceCombobox, "No sources"},
        {dialog->videoEncoderCombobox, "Not available"},
        {dialog->videoDecoderCombobox, "Not available"},
    };
    for (const auto &list : lists) {
        EXPECT_EQ(list.first->get_active_text(), list.second);
        EXPECT_FALSE(list.first->get_sensitive());
    }
    // No stored picture: the initials avatar of the stored name.
    ASSERT_TRUE(dialog->avatarShown);
    EXPECT_EQ(dialog->avatarShown->get_width(), 180);
    EXPECT_EQ(dialog->avatarImage->get_pixbuf(), dialog->avatarShown);
    // Showing the initials at opening does not count as a change; the counter moves when a picture
    // is taken or the defaults are restored.
    EXPECT_EQ(dialog->avatarChanges, 0);
    EXPECT_TRUE(dialog->streamerGrid->get_visible());
}

TEST_F(Settings, ViewerOnlyNodeHidesTheStreamerPage)
{
    // Overrides the role from SetUp, and does so before open() so that the dialog is created under
    // it.
    PkConfig::instance()->sendRoles = 0;
    open();
    EXPECT_FALSE(dialog->streamerGrid->get_visible());
    EXPECT_FALSE(dialog->captureBox->get_visible());
    EXPECT_TRUE(dialog->viewerGrid->get_visible());
}

TEST_F(Settings, OkWritesTheChoicesCancelWritesNothing)
{
    store([](AppSettings &s) {
        s.videoDecoder = std::make_shared<PkXMLNumberObject>(2);
        s.videoOntop = std::make_shared<PkXMLBooleanObject>(false);
    });
    open();
    int response = runWith([](SettingsDialog &d) {
        d.bitratePolicyCombobox->set_active(1);
        d.videoOntopCheckbox->set_active(true);
        d.response(GTK_RESPONSE_CANCEL);
    });
    EXPECT_EQ(response, GTK_RESPONSE_CANCEL);
    // The policy was left at its default by store(), so "adaptive" shows that row 1, chosen before
    // Cancel, was not written.
    EXPECT_EQ(stored()->bitratePolicy->toString(), "adaptive");

    open();
    response = runWith([](SettingsDialog &d) {
        d.bitratePolicyCombobox->set_active(1);
        d.playbackMethodCombobox->set_active(2);
        d.videoOntopCheckbox->set_active(true);
        d.captureMouseCheckbutton->set_active(false);
        d.response(GTK_RESPONSE_OK);
    });
    EXPECT_EQ(response, GTK_RESPONSE_OK);
    const std::shared_ptr<AppSettings> after = stored();
    EXPECT_EQ(after->bitratePolicy->toString(), "constant");
    EXPECT_EQ(after->playbackDelay->toString(), "500");
    EXPECT_TRUE(value_of<PkXMLBooleanObject>(after->videoOntop)->value);
    EXPECT_FALSE(value_of<PkXMLBooleanObject>(after->userCaptureMousePointer)->value);
    // Empty lists store the default device; the decoder is kept while no
    // engine accepted the choice; the name was not edited.
    EXPECT_EQ(value_of<PkXMLUUIDObject>(after->audioDevice)->value, PkXID::fromText(DEFAULT_DEVICE_ID));
    EXPECT_EQ(value_of<PkXMLUUIDObject>(after->videoDevice)->value, PkXID::fromText(DEFAULT_DEVICE_ID));
    EXPECT_EQ(value_of<PkXMLNumberObject>(after->videoDecoder)->value, 2);
    // store() set no name and the run edited none, so OK must leave it empty and not save the text
    // shown on the label.
    EXPECT_EQ(after->userInfoName->toString(), "");
}

TEST_F(Settings, DisabledAudioStoresNoDevice)
{
    open();
    runWith([](SettingsDialog &d) {
        d.audioDisableCheckbutton->set_active(true);
        d.response(GTK_RESPONSE_OK);
    });
    EXPECT_EQ(value_of<PkXMLUUIDObject>(stored()->audioDevice)->value, PkXID::fromText(NONE_ID));
}

TEST_F(Settings, DefaultResetsTheControlsAndOkDropsTheAvatar)
{
    // Each stored value differs from its default, so a control that the Default button misses
    // would show. The delay of 250, for example, has to end up at row 7 and be stored as 3000.
    store([](AppSettings &s) {
        s.avatar = std::make_shared<PkXMLDataObject>(std::vector<uint8_t>{1, 2, 3});
        s.bitratePolicy->fromString("constant");
        s.playbackDelay->fromString("250");
        s.videoOntop = std::make_shared<PkXMLBooleanObject>(true);
        s.userCaptureMousePointer = std::make_shared<PkXMLBooleanObject>(false);
    });
    open();
    // Undecodable stored bytes show nothing, not initials.
    EXPECT_FALSE(dialog->avatarShown);
    runWith([](SettingsDialog &d) {
        d.defaultButton->clicked();
        d.response(GTK_RESPONSE_OK);
    });
    VeltranaAppInfo info;
    const std::string host = pk_id_to_printable(PkXID::fromText(info.hostName()));
    EXPECT_EQ(dialog->userName, host);
    EXPECT_EQ(dialog->veltnameLabel->get_text(), host);
    // A change count of 1 together with a null avatarPicture is the state of a dropped avatar: OK
    // then stores empty data, checked below as size 0. The initials in avatarShown are for display
    // and are not saved.
    EXPECT_EQ(dialog->avatarChanges, 1);
    EXPECT_FALSE(dialog->avatarPicture);
    ASSERT_TRUE(dialog->avatarShown);  // the initials of the machine's name
    EXPECT_EQ(dialog->bitratePolicyCombobox->get_active_row_number(), 0);
    EXPECT_EQ(dialog->playbackMethodCombobox->get_active_row_number(), 7);
    EXPECT_FALSE(dialog->videoOntopCheckbox->get_active());
    EXPECT_TRUE(dialog->captureMouseCheckbutton->get_active());
    const std::shared_ptr<AppSettings> after = stored();
    EXPECT_EQ(after->avatar->size(), 0);
    EXPECT_EQ(after->userInfoName->toString(), host);
    EXPECT_EQ(after->playbackDelay->toString(), "3000");
}

// The name rule through the real editor; a refused name shows the rule and
// keeps the editor open with its text.
TEST_F(Settings, NameEditorAcceptsOnlyValidNames)
{
    struct Case {
        std::string name;
        bool accepted;
    };
    // The lengths step over both limits by one: 5 is refused and 6 accepted, 32 accepted and 33
    // refused. The six blanks and the name with outer blanks are accepted and must come back
    // unchanged, so the name may not be trimmed.
    const Case cases[] = {
        {"abcde", false},
        {"abcdef", true},
        {std::string(32, 'x'), true},
        {std::string(33, 'x'), false},
        {"abcd\xc3\xa9", false},  // six characters, seven bytes
        {"abc\tdef", false},
        {"      ", true},
        {" lead and trail ", true},
    };
    open();
    for (const Case &c : cases) {
        SCOPED_TRACE(c.name);
        // Puts both back to known values, so that a name accepted in the case before cannot pass
        // for the result of this one.
        dialog->userName.clear();
        dialog->veltnameLabel->set_text("old name");
        std::shared_ptr<TextInputDialog> editor = PiApplication::createWindow<TextInputDialog>(gtkApp, dialog);
        ASSERT_TRUE(editor);
        editor->textinputEntry->set_text(c.name);
        Glib::ustring shownRule;
        // A refused name opens a message box that blocks validateName, so the answer has to be set
        // up beforehand. The timer looks every 20 ms, goes on while it returns true, and ends
        // itself once it has read and answered the box.
        sigc::connection answer = Glib::signal_timeout().connect(
            [this, &shownRule] {
                auto box = app->findWindow<MessageDialog>(nullptr, nullptr);
                if (!box || !box->get_visible()) return true;
                shownRule = box->messageLabel->get_text();
                box->response(GTK_RESPONSE_OK);
                return false;
            },
            20);
        // The pointer shares ownership with `editor` but points at its Gtk::Dialog base, the type
        // validateName takes.
        dialog->validateName(std::shared_ptr<Gtk::Dialog>(editor, editor.get()));
        // For an accepted name no box appears and the timer is still running. Left connected, it
        // would answer the box of a later case and write into a shownRule that no longer exists.
        answer.disconnect();
        if (c.accepted) {
            EXPECT_EQ(dialog->userName, c.name);
            EXPECT_EQ(dialog->veltnameLabel->get_text(), c.name);
            EXPECT_TRUE(shownRule.empty());
        } else {
            EXPECT_TRUE(dialog->userName.empty());
            EXPECT_EQ(dialog->veltnameLabel->get_text(), "old name");
            EXPECT_EQ(editor->textinputEntry->get_text(), c.name);
            EXPECT_EQ(shownRule, "Allowed symbols for veltname (from 6 to 32 chars): 'A-Z' 'a-z' '0-9' "
                                 "'_+-(){}[]<>!@#$^&*=.,:;| '");
        }
        editor->close();
        for (int i = 0; i < 3; i++) pi_test_iterate_once(0);
    }
}

// Each help click adds a bubble the dialog holds until it closes; hiding
// the dialog releases every bubble still open.
TEST_F(Settings, HelpBubblesLiveInTheChildListUntilClosed)
{
    open();
    std::string bitrateHelp;
    // The counts start at 9, a value that fails the checks below, so an action that never ran
    // cannot look like released bubbles.
    size_t afterTwo = 0, afterClose = 9, afterHide = 9;
    std::weak_ptr<Gtk::Widget> closed;
    runWith([&](SettingsDialog &d) {
        d.bitrateHelpButton->clicked();
        d.windowHelpButton->clicked();
        afterTwo = d.children.size();
        auto first = std::dynamic_pointer_cast<PiGtkPopover>(d.children.front());
        if (first) bitrateHelp = first->label()->get_label();
        closed = first;
        if (first) first->popdown();
        // The local reference must go before the wait, or the weak pointer could never expire and
        // the pump would wait in vain.
        first.reset();
        pump_until([&closed] { return closed.expired(); });
        afterClose = d.children.size();
        // Opens one more bubble just before the response, so that hiding the dialog has something
        // to release.
        d.audioHelpButton->clicked();
        d.response(GTK_RESPONSE_CANCEL);
    });
    afterHide = dialog->children.size();
    EXPECT_EQ(afterTwo, 2u);
    // Asks just that the count fell from two; the second bubble may or may not be open still.
    EXPECT_LT(afterClose, 2u);
    EXPECT_TRUE(closed.expired());
    EXPECT_EQ(afterHide, 0u);
    EXPECT_EQ(bitrateHelp, "<b>Adaptive bitrate</b> - Adaptive bitrate by network bandwidth.\n"
                           "<b>Constant bitrate</b> - Unchanged constant bitrate.");
}

// An environment change refreshes the lists from the main loop; one that
// arrives for a dialog already gone changes nothing.
TEST_F(Settings, EnvironmentChangeRefreshesOnTheMainLoop)
{
    open();
    // Emptying the list makes a refresh visible: the text turns from "" back to "No sources" when
    // the list is filled again.
    dialog->audioSourceCombobox->remove_all();
    // As the event pump calls it: from its worker thread.
    std::thread([this] { dialog->onEnvironmentChanged(0, 0, 0, PkXID(), ""); }).join();
    // The call has returned on its thread but the main loop has not turned since, so the list must
    // still be empty. A refresh made directly on the worker would show here.
    EXPECT_EQ(dialog->audioSourceCombobox->get_active_text(), "");
    pump_until([this] { return dialog->audioSourceCombobox->get_active_text() == "No sources"; });
    EXPECT_EQ(dialog->audioSourceCombobox->get_active_text(), "No sources");
    // A second word other than 0 is not a change the dialog follows.
    dialog->audioSourceCombobox->remove_all();
    std::thread([this] { dialog->onEnvironmentChanged(0, 1, 0, PkXID(), ""); }).join();
    for (int i = 0; i < 5; i++) pi_test_iterate_once(0);
    EXPECT_EQ(dialog->audioSourceCombobox->get_active_text(), "");

    std::thread([this] { dialog->onEnvironmentChanged(-1, 0, 0, PkXID(), ""); }).join();
    // The dialog is released after the notification and before the main loop turns, so a queued
    // refresh finds it gone. There is no expectation to check: the turns below simply have to pass
    // without touching the dead dialog.
    dialog.reset();
    for (int i = 0; i < 5; i++) pi_test_iterate_once(0);
}

// A click on the name opens the editor filled for the user name; a valid
// name closes it, and OK stores it.
TEST_F(Settings, NameClickEditsAndOkStoresTheName)
{
    store([](AppSettings &s) { s.userInfoName = std::make_shared<PkXMLStringObject>("stored name"); });
    open();
    std::string title, text, placeholder, details;
    bool italic = false;
    // onNameReleased does not return while the editor is open, so this timer plays the user: it
    // records what the editor shows, types a valid name and clicks OK.
    sigc::connection editing = Glib::signal_timeout().connect(
        [&, this] {
            auto editor = app->findWindow<TextInputDialog>(nullptr, nullptr);
            if (!editor || !editor->get_visible()) return true;
            title = editor->get_title();
            text = editor->textinputEntry->get_text();
            placeholder = editor->textinputEntry->get_placeholder_text();
            details = editor->detailsLabel->get_text();
            italic = editor->detailsItalic;
            editor->textinputEntry->set_text("chosen name");
            editor->okButton->clicked();
            return false;
        },
        20);
    std::string shownAfterEdit;
    runWith([&shownAfterEdit](SettingsDialog &d) {
        d.onNameReleased(nullptr);
        shownAfterEdit = d.veltnameLabel->get_text();
        d.response(GTK_RESPONSE_OK);
    });
    editing.disconnect();
    EXPECT_EQ(title, "Please enter your veltname");
    EXPECT_EQ(text, "stored name");
    EXPECT_EQ(placeholder, "Veltname");
    EXPECT_EQ(details, pk_settings_name_rule());
    EXPECT_TRUE(italic);
    EXPECT_EQ(shownAfterEdit, "chosen name");
    EXPECT_EQ(stored()->userInfoName->toString(), "chosen name");
}

TEST_F(Settings, InitialsAvatarIsStableForAName)
{
    open();
    Glib::RefPtr<Gdk::Pixbuf> first = dialog->initialsAvatar("ab cd ef");
    Glib::RefPtr<Gdk::Pixbuf> second = dialog->initialsAvatar("ab cd ef");
    ASSERT_TRUE(first && second);
    EXPECT_EQ(first->get_width(), 180);
    // Row stride times height covers all the rows, so the initials and the background are compared
    // byte for byte, not just the size.
    const size_t bytes = size_t(first->get_rowstride()) * first->get_height();
    EXPECT_EQ(memcmp(first->get_pixels(), second->get_pixels(), bytes), 0);
}

TEST_F(Settings, PickedPictureIsCroppedScaledAndStoredOnOk)
{
    const std::string path = file("wide.png");
    // Twice as wide as high, so both steps are needed: the crop leaves a 500 by 500 square, which
    // is then scaled to 480 by 480. The preview is a separate picture of 180.
    Glib::RefPtr<Gdk::Pixbuf> wide = Gdk::Pixbuf::create(Gdk::COLORSPACE_RGB, false, 8, 1000, 500);
    wide->fill(0x20A040FF);
    wide->save(path, "png");
    open();
    ASSERT_TRUE(dialog->takeAvatarFile(path));
    ASSERT_TRUE(dialog->avatarPicture);
    EXPECT_EQ(dialog->avatarPicture->get_width(), 480);
    EXPECT_EQ(dialog->avatarPicture->get_height(), 480);
    EXPECT_EQ(dialog->avatarShown->get_width(), 180);
    EXPECT_EQ(dialog->avatarChanges, 1);
    // A valid name afterwards shows initials but keeps the picture for OK.
    dialog->userName = "new name";
    runWith([](SettingsDialog &d) { d.response(GTK_RESPONSE_OK); });
    const std::shared_ptr<AppSettings> after = stored();
    const std::vector<uint8_t> jpeg = value_of<PkXMLDataObject>(after->avatar)->value;
    ASSERT_FALSE(jpeg.empty());
    EXPECT_LE(jpeg.size(), size_t(PK_AVATAR_JPEG_MAX));
    // Decodes the stored bytes again, which shows that they are a whole picture at the saved size
    // and not the 180-pixel preview.
    Glib::RefPtr<Gdk::Pixbuf> back = PiPixbuf::fromBytes(jpeg.data(), jpeg.size());
    ASSERT_TRUE(back);
    EXPECT_EQ(back->get_width(), 480);
    EXPECT_EQ(after->userInfoName->toString(), "new name");
}

// A chosen file that is no whole picture is told by its name, in a message
// over the dialog, and leaves the pending avatar as it was.
TEST_F(Settings, UnreadableAvatarFileIsToldAndChangesNothing)
{
    const std::string good = file("good.png");
    Glib::RefPtr<Gdk::Pixbuf> picture = Gdk::Pixbuf::create(Gdk::COLORSPACE_RGB, false, 8, 600, 600);
    picture->fill(0x2040A0FF);
    picture->save(good, "png");
    gchar *png = nullptr;
    gsize pngLength = 0;
    ASSERT_TRUE(g_file_get_contents(good.c_str(), &png, &pngLength, nullptr));
    const std::string whole(png, pngLength);
    g_free(png);
    // Three kinds of failure: text that is no picture, an empty file, and the first half of a real
    // PNG, which starts correctly and then breaks off. The first name holds '&' and '<', which the
    // message must show literally and not read as markup.
    const struct {
        const char *name;
        std::string content;
    } cases[] = {
        {"notes & <draft>.png", "Nothing here is a picture.\n"},
        {"empty.png", ""},
        {"cut.png", whole.substr(0, whole.size() / 2)},
    };
    open();
    // A good picture is taken first, so there is a pending avatar to lose. It accounts for the
    // change count of 1, which must stay 1 after each refused file.
    ASSERT_TRUE(dialog->takeAvatarFile(good));
    const Glib::RefPtr<Gdk::Pixbuf> kept = dialog->avatarPicture, shown = dialog->avatarShown;
    for (const auto &c : cases) {
        SCOPED_TRACE(c.name);
        const std::string path = file(c.name);
        ASSERT_TRUE(g_file_set_contents(path.c_str(), c.content.data(), gssize(c.content.size()), nullptr));
        Glib::ustring title, text;
        Gtk::Window *over = nullptr;
        sigc::connection answer = Glib::signal_timeout().connect(
            [&, this] {
                auto box = app->findWindow<MessageDialog>(nullptr, nullptr);
                if (!box || !box->get_visible()) return true;
                title = box->get_title();
                text = box->messageLabel->get_text();
                over = box->get_transient_for();
                box->response(GTK_RESPONSE_OK);
                return false;
            },
            20);
        EXPECT_FALSE(dialog->takeAvatarFile(path));
        answer.disconnect();
        EXPECT_EQ(title, "Information");
        EXPECT_EQ(text, std::string("The file could not be read as a picture: ") + c.name + ".");
        EXPECT_EQ(over, dialog.get());
        EXPECT_EQ(dialog->avatarPicture, kept);
        EXPECT_EQ(dialog->avatarShown, shown);
        EXPECT_EQ(dialog->avatarChanges, 1);
        for (int i = 0; i < 3; i++) pi_test_iterate_once(0);
    }
}

// A picture of ordinary size keeps the avatar it always gave: loaded whole,
// cropped, scaled. A huge one is scaled while it loads and comes out at the
// avatar's size all the same.
TEST_F(Settings, PictureOfAnySizeBecomesTheAvatarsSize)
{
    open();
    const struct {
        const char *name;
        const char *type;
        int width, height;
    } cases[] = {
        {"ordinary.png", "png", 1200, 700},
        {"ordinary.jpg", "jpeg", 640, 900},
        {"huge.jpg", "jpeg", 2700, 1600},
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(c.name);
        const std::string path = file(c.name);
        Glib::RefPtr<Gdk::Pixbuf> picture = Gdk::Pixbuf::create(Gdk::COLORSPACE_RGB, false, 8, c.width, c.height);
        // Halves of two colours, so that the crop and the scaling show.
        picture->fill(0x30A050FF);
        Glib::RefPtr<Gdk::Pixbuf> half = Gdk::Pixbuf::create(Gdk::COLORSPACE_RGB, false, 8, c.width / 2, c.height);
        half->fill(0xD02060FF);
        // Paints the left half over the base colour. The colour edge lies in the middle, so a crop
        // taken off centre would move it and fail the byte comparison below.
        half->copy_area(0, 0, c.width / 2, c.height, picture, 0, 0);
        picture->save(path, c.type);
        ASSERT_TRUE(dialog->takeAvatarFile(path));
        ASSERT_TRUE(dialog->avatarPicture);
        EXPECT_EQ(dialog->avatarPicture->get_width(), PK_AVATAR_PICTURE_SIDE);
        EXPECT_EQ(dialog->avatarPicture->get_height(), PK_AVATAR_PICTURE_SIDE);
        // Above the limit the picture is scaled while loading, so its pixels need not equal those
        // of the whole-load path and just the size is checked. The product is taken in 64 bits so
        // that it cannot overflow an int.
        if (int64_t(c.width) * c.height > PK_AVATAR_WHOLE_PIXELS) continue;
        // The reference is built from the saved file and not from `picture`, since JPEG is lossy
        // and the decoded pixels differ from the drawn ones. Equal row strides are required first,
        // as the comparison runs over the rows as one block.
        const Glib::RefPtr<Gdk::Pixbuf> before = PiPixbuf::squareCrop(Gdk::Pixbuf::create_from_file(path))->scale_simple(
            PK_AVATAR_PICTURE_SIDE, PK_AVATAR_PICTURE_SIDE, Gdk::INTERP_BILINEAR);
        ASSERT_EQ(before->get_rowstride(), dialog->avatarPicture->get_rowstride());
        EXPECT_EQ(memcmp(before->get_pixels(), dialog->avatarPicture->get_pixels(),
                         size_t(before->get_rowstride()) * PK_AVATAR_PICTURE_SIDE),
                  0);
    }
}

// Noise does not compress: its JPEG exceeds what a profile field may hold,
// so neither the stored nor the published avatar changes.
TEST_F(Settings, AvatarTooLargeForTheProfileIsNotStored)
{
    store([](AppSettings &s) { s.avatar = std::make_shared<PkXMLDataObject>(std::vector<uint8_t>{7, 8, 9}); });
    const std::string path = file("noise.png");
    // Already a square of the avatar's size, so neither cropping nor scaling smooths the noise
    // before it is compressed.
    Glib::RefPtr<Gdk::Pixbuf> noise = Gdk::Pixbuf::create(Gdk::COLORSPACE_RGB, false, 8, 480, 480);
    // The fixed seed gives the same noise on each run. The unsigned arithmetic wraps by
    // definition, and the top byte is used because the low bits of such a generator repeat after
    // short periods.
    uint32_t seed = 12345;
    for (int y = 0; y < 480; y++) {
        guint8 *row = noise->get_pixels() + y * noise->get_rowstride();
        for (int x = 0; x < 480 * 3; x++) {
            seed = seed * 1664525u + 1013904223u;
            row[x] = guint8(seed >> 24);
        }
    }
    noise->save(path, "png");
    open();
    // Taking the file succeeds: the size limit applies to the JPEG made on OK, not to the choice
    // of the picture.
    ASSERT_TRUE(dialog->takeAvatarFile(path));
    runWith([](SettingsDialog &d) { d.response(GTK_RESPONSE_OK); });
    EXPECT_EQ(value_of<PkXMLDataObject>(stored()->avatar)->value, (std::vector<uint8_t>{7, 8, 9}));
}

TEST(SettingsRows, ResolutionAndDecoderTexts)
{
    struct ModeCase {
        PkVideoMode mode;
        const char *row;
    };
    // The rate is numerator over denominator, cut to whole hertz: 60000 / 1001 is 59.94 and shows
    // as 59. A zero width, or a rate far below one hertz as in the last case, gives the automatic
    // row.
    const ModeCase modes[] = {
        {{1920, 1080, 60, 1}, "1920x1080@60 Hz"},
        {{1280, 720, 60000, 1001}, "1280x720@59 Hz"},
        {{0, 720, 30, 1}, "Automatic best"},
        {{640, 480, 30, 0xFFFFFFFFu}, "Automatic best"},
    };
    for (const ModeCase &c : modes) EXPECT_EQ(pk_settings_mode_row(c.mode), c.row);

    CoreVideoCodecDesc desc;
    memset(&desc, 0, sizeof(desc));
    EXPECT_EQ(pk_settings_decoder_row(desc), "Automatic best");
    desc.acceleration = 2;
    desc.codec_class = 2;
    strcpy(desc.family, "nv");
    // Copies the four letters without a terminator; the row shows them as "H.264".
    memcpy(&desc.input, "H264", 4);
    desc.evaluated_maximum = {3840, 2160, 60, 1};
    desc.maximum_mode = {1920, 1080, 30, 1};
    EXPECT_EQ(pk_settings_decoder_row(desc), "Third party hardware decoder / nv / H.264 / 3840x2160@60 Hz max.");
    // With no evaluated width the row falls back to maximum_mode, so the text changes from
    // 3840x2160@60 to 1920x1080@30.
    desc.evaluated_maximum.width = 0;
    desc.acceleration = 1;
    desc.codec_class = 1;
    EXPECT_EQ(pk_settings_decoder_row(desc), "Platform software decoder / nv / H.264 / 1920x1080@30 Hz max.");
    // A family text that fills its field is not read past its end.
    memset(desc.family, 'f', sizeof(desc.family));
    // The expected length is that of the row with an empty family, hence the two blanks between
    // the slashes, plus the full size of the field. It is counted in bytes, so a single byte read
    // beyond the field would show.
    EXPECT_EQ(pk_settings_decoder_row(desc).bytes(), strlen("Platform software decoder /  / H.264 / 1920x1080@30 Hz max.") +
                                                        sizeof(desc.family));
}

}  // namespace
