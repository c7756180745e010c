// The message box as its callers use it: showMessageDialog / showMessage run
// the real dialog modally; the test answers it from the main loop and looks
// at what was shown while it ran.
#include <glibmm/main.h>
#include <gtest/gtest.h>

#include <cstring>
#include <functional>

#include "toolkit/accessible.h"
#include "info_test_support.h"
#include "windows/info/message_dialog.h"

namespace {

// What the box showed while it ran.
struct Seen {
    bool shown = false;
    Glib::ustring title;
    Glib::ustring labelText;  // the message as displayed, markup applied
    bool markup = false;
    bool positiveVisible = false;
    bool negativeVisible = false;
    Glib::ustring positiveLabel;
    Glib::ustring negativeLabel;
    int iconWidth = 0;  // 0: no picture
    int iconHeight = 0;
};

// showMessageDialog blocks in its own main loop until the box is answered, so each test that
// expects a box schedules answer() first and calls the dialog second. The box is hidden again by
// the time the call returns, which is why visible state is read through seen, while results such
// as declined are read from the returned box.
class MessageBoxes : public infotest::InfoGtk {
protected:
    void SetUp() override
    {
        InfoGtk::SetUp();
        // A skip raised in InfoGtk::SetUp() ends that function but not this one, so it has to be
        // asked for again before GTK is used.
        if (IsSkipped()) return;
        // The sizes all differ and one is not square, so expecting PK_MESSAGE_ICON_SIZE in both
        // directions later proves that the pictures are scaled: the 80 by 40 one must come out
        // square.
        infotest::use_test_pictures({{PK_PNG_ICON_INFORMATION, {48, 48}},
                                     {PK_PNG_ICON_QUESTION, {100, 100}},
                                     {PK_PNG_ICON_WAITING, {32, 32}},
                                     {PK_PNG_ICON_ERROR, {80, 40}},
                                     {PK_PNG_ICON_WARNING, {64, 64}}});
    }

    // Once the box is shown: records it, then ends it with the action.
    void answer(std::function<void(MessageDialog &)> action)
    {
        // The action is captured by value because answer() returns before the main loop runs; a
        // reference to its parameter would dangle when the timer fires.
        Glib::signal_timeout().connect(
            [this, action] {
                auto box = app->findWindow<MessageDialog>(nullptr, nullptr);
                // Returning true keeps the timer, so the look is repeated 20 ms later until the
                // box exists and is on screen.
                if (!box || !box->get_visible()) return true;
                seen.shown = true;
                seen.title = box->get_title();
                seen.labelText = box->messageLabel->get_text();
                seen.markup = box->messageLabel->get_use_markup();
                seen.positiveVisible = box->positiveButton->get_visible();
                seen.negativeVisible = box->negativeButton->get_visible();
                seen.positiveLabel = pi_button_text(*box->positiveButton);
                seen.negativeLabel = pi_button_text(*box->negativeButton);
                Glib::RefPtr<Gdk::Pixbuf> icon = box->iconImage->get_pixbuf();
                // Without a picture the sizes are left untouched, so a 0 means "no icon" only if
                // seen was fresh before the box ran.
                if (icon) {
                    seen.iconWidth = icon->get_width();
                    seen.iconHeight = icon->get_height();
                }
                // Recording comes first because the action ends the box. Returning false
                // afterwards removes the timer, so it cannot answer a box that a later call opens.
                action(*box);
                return false;
            },
            20);
    }

    // Blocks until the scheduled answer ends the box, then returns it hidden but still alive, so
    // its fields can be checked. Without a prior answer() the call would wait for a real user.
    std::shared_ptr<MessageDialog> ask(int kind, const char *positive, const char *negative)
    {
        static const uint8_t zero[PI_WINDOW_ID_SIZE] = {};
        return showMessageDialog(gtkApp, nullptr, kind, "Question", "Stop <b>now</b>?", positive, negative, zero);
    }

    Seen seen;
};

TEST_F(MessageBoxes, TheAnswerSetsDeclined)
{
    // The close button in the title bar counts as a refusal, like the negative button; declined
    // stays 0 just for the positive one.
    const struct {
        const char *purpose;
        std::function<void(MessageDialog &)> action;
        int response;
        int declined;
    } cases[] = {
        {"positive button", [](MessageDialog &box) { box.positiveButton->clicked(); }, GTK_RESPONSE_OK, 0},
        {"negative button", [](MessageDialog &box) { box.negativeButton->clicked(); }, GTK_RESPONSE_CANCEL, 1},
        {"title bar close", [](MessageDialog &box) { box.close(); }, GTK_RESPONSE_DELETE_EVENT, 1},
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(c.purpose);
        int response = 0;
        // Capturing c by reference works because ask() does not return until the timer has run,
        // still within the same pass of the loop.
        answer([&](MessageDialog &box) {
            c.action(box);
            (void)response;
        });
        std::shared_ptr<MessageDialog> box = ask(PK_MESSAGE_QUESTION, "Yes", "No");
        ASSERT_TRUE(box);
        EXPECT_TRUE(seen.shown);
        EXPECT_EQ(box->declined, c.declined);
        EXPECT_FALSE(box->get_visible());
        EXPECT_TRUE(app->windows.empty()) << "listed only while shown";
    }
}

TEST_F(MessageBoxes, RunReturnsTheResponse)
{
    // createWindow makes the box without running it, so the test sets the labels itself and gets
    // the response straight from runDialog, which showMessageDialog does not hand out.
    auto box = PiApplication::createWindow<MessageDialog>(gtkApp, nullptr, nullptr);
    ASSERT_TRUE(box);
    box->positiveLabel = "Yes";
    box->negativeLabel = "No";
    answer([](MessageDialog &shown) { shown.negativeButton->clicked(); });
    EXPECT_EQ(PiApplication::runDialog(gtkApp, box), GTK_RESPONSE_CANCEL);
    EXPECT_EQ(box->declined, 1);
}

TEST_F(MessageBoxes, ShowsTitleMarkupAndTheCallersLabels)
{
    answer([](MessageDialog &box) { box.positiveButton->clicked(); });
    std::shared_ptr<MessageDialog> box = ask(PK_MESSAGE_QUESTION, "Yes", "No");
    ASSERT_TRUE(box);
    EXPECT_EQ(seen.title, "Question");
    EXPECT_TRUE(seen.markup);
    EXPECT_EQ(seen.labelText, "Stop now?") << "the bold tags are markup, not text";
    EXPECT_TRUE(seen.positiveVisible);
    EXPECT_TRUE(seen.negativeVisible);
    EXPECT_EQ(seen.positiveLabel, "Yes") << "the definition's \"Ok\" is never seen";
    EXPECT_EQ(seen.negativeLabel, "No") << "the definition's \"Cancel\" is never seen";
}

TEST_F(MessageBoxes, AnEmptyLabelHidesItsButton)
{
    // showMessage: one "Ok" button, whose answer is the positive one.
    answer([](MessageDialog &box) { box.positiveButton->clicked(); });
    std::shared_ptr<MessageDialog> box = showMessage(gtkApp, nullptr, "Information", "Done.");
    ASSERT_TRUE(box);
    EXPECT_TRUE(seen.positiveVisible);
    EXPECT_FALSE(seen.negativeVisible);
    EXPECT_EQ(seen.positiveLabel, "Ok");
    EXPECT_EQ(box->kind, PK_MESSAGE_PLAIN);
    EXPECT_EQ(box->declined, 0);

    // No label at all: no button, only the close button ends the box.
    seen = Seen();
    // With both buttons hidden the answer has to be close(), and that is counted as declined.
    answer([](MessageDialog &shown) { shown.close(); });
    box = ask(PK_MESSAGE_WARNING, "", "");
    ASSERT_TRUE(box);
    EXPECT_FALSE(seen.positiveVisible);
    EXPECT_FALSE(seen.negativeVisible);
    EXPECT_EQ(box->declined, 1);
}

TEST_F(MessageBoxes, TheKindPicksTheIcon)
{
    for (int kind : {PK_MESSAGE_PLAIN, PK_MESSAGE_QUESTION, PK_MESSAGE_WAITING, PK_MESSAGE_ERROR, PK_MESSAGE_WARNING}) {
        SCOPED_TRACE(kind);
        // The icon size is written only when there is a picture, so without this reset a kind that
        // shows none would pass with the size left by the previous kind.
        seen = Seen();
        answer([](MessageDialog &box) { box.positiveButton->clicked(); });
        ASSERT_TRUE(ask(kind, "Ok", ""));
        EXPECT_EQ(seen.iconWidth, PK_MESSAGE_ICON_SIZE);
        EXPECT_EQ(seen.iconHeight, PK_MESSAGE_ICON_SIZE);
    }
    // These lie on both sides of the table, -1 below and 5 and 1000 above. The box must still open
    // and take its answer, just without a picture.
    for (int kind : {-1, 5, 1000}) {
        SCOPED_TRACE(kind);
        seen = Seen();
        answer([](MessageDialog &box) { box.positiveButton->clicked(); });
        ASSERT_TRUE(ask(kind, "Ok", ""));
        EXPECT_EQ(seen.iconWidth, 0) << "a kind outside the table shows no icon";
    }
    // A picture missing from the program leaves the image empty as well.
    infotest::use_test_pictures({});
    seen = Seen();
    answer([](MessageDialog &box) { box.positiveButton->clicked(); });
    ASSERT_TRUE(ask(PK_MESSAGE_ERROR, "Ok", ""));
    EXPECT_EQ(seen.iconWidth, 0);
}

TEST_F(MessageBoxes, TheBoxCarriesItsIdAndIsTransientForItsParent)
{
    auto parent = PiApplication::openWindow<TestWindow>(gtkApp, nullptr);
    ASSERT_TRUE(parent);
    uint8_t id[PI_WINDOW_ID_SIZE];
    // Filling every byte with a nonzero value lets the memcmp below notice an id that was copied
    // only in part.
    memset(id, 0x5A, sizeof(id));
    Gtk::Window *transientFor = nullptr;
    answer([&](MessageDialog &box) {
        // Read while the box runs, since that is when the relation to the parent matters on
        // screen.
        transientFor = box.get_transient_for();
        box.positiveButton->clicked();
    });
    auto box = showMessageDialog(gtkApp, parent, PK_MESSAGE_ERROR, "Error", "Failed.", "Ok", "", id);
    ASSERT_TRUE(box);
    EXPECT_EQ(transientFor, parent.get());
    EXPECT_EQ(memcmp(box->id, id, sizeof(id)), 0);
    // The parent was opened, not run as a dialog, so no answer closes it and the test hides it
    // itself.
    parent->hide();
}

TEST_F(MessageBoxes, AnotherApplicationGetsNoBox)
{
    // A plain Gtk::Application is not the program's own application class, so showMessage has to
    // return an empty pointer at once. No answer() is scheduled here: a box that did open would
    // wait forever.
    Glib::RefPtr<Gtk::Application> plain = Gtk::Application::create("", Gio::APPLICATION_NON_UNIQUE);
    EXPECT_FALSE(showMessage(plain, nullptr, "Information", "text"));
}

}  // namespace
