/*
 * Checks how toastNotice() turns a WinToastTemplate into a ToastNotice: escaping, action pairs,
 * the reply flag, image and sound hints, and the expiry. textToast() builds a two-line toast and
 * noticeOf() converts it, so most tests change a few fields on the template and compare what comes
 * out. One test stays on the template itself and on the refusal path, where the output must be
 * left as it was.
 */
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "notifications/toast_template.h"

using namespace WinToastLib;

namespace {

WinToastTemplate textToast(const std::string &title, const std::string &text)
{
    WinToastTemplate toast(WinToastTemplate::Text02);
    toast.setTextLine(0, title);
    toast.setTextLine(1, text);
    return toast;
}

// EXPECT_TRUE does not stop the test, so after a failed conversion the caller still gets a default
// notice and its own comparisons fail as well.
ToastNotice noticeOf(const WinToastTemplate &toast)
{
    ToastNotice notice;
    EXPECT_TRUE(toastNotice(toast, &notice));
    return notice;
}

}  // namespace

// The one shape the application shows: the title as summary, the text as
// body markup, the body's own action only, the service's own expiry.
TEST(ToastTemplate, ApplicationToast)
{
    // The lone byte FF is not valid UTF-8, so the body must carry U+FFFD in its place, which is
    // the three bytes EF BF BD. The quotes pass through unescaped.
    const ToastNotice notice = noticeOf(textToast("Incoming <connection>", "User 'A&B' <x> connected \xFF"));
    EXPECT_EQ(notice.summary, "Incoming <connection>") << "the summary is plain text";
    EXPECT_EQ(notice.body, "User 'A&amp;B' &lt;x&gt; connected \xEF\xBF\xBD");
    // Actions form a flat list of key and label pairs; "default" is the key of the body's own
    // action and its label is empty.
    EXPECT_EQ(notice.actions, (std::vector<std::string>{"default", ""}));
    EXPECT_FALSE(notice.reply);
    EXPECT_EQ(notice.imagePath, "");
    EXPECT_EQ(notice.soundFile, "");
    EXPECT_FALSE(notice.silent);
    EXPECT_EQ(notice.expireTimeout, -1);
}

TEST(ToastTemplate, TemplateLines)
{
    EXPECT_EQ(WinToastTemplate().textLines.size(), 2u);
    EXPECT_EQ(WinToastTemplate(WinToastTemplate::Text04).textLines.size(), 3u);
    EXPECT_EQ(WinToastTemplate(42).textLines.size(), 0u);
    WinToastTemplate toast;
    EXPECT_FALSE(toast.setTextLine(2, "third"));
    // A caller that pushes past the type's lines gets a failure, not a
    // line shown elsewhere.
    toast.textLines.push_back("extra");
    ToastNotice notice;
    // A marker value, so that a conversion that fails after writing part of the notice would be
    // noticed.
    notice.summary = "untouched";
    EXPECT_FALSE(toastNotice(toast, &notice));
    EXPECT_EQ(notice.summary, "untouched");
}

TEST(ToastTemplate, Features)
{
    struct Case {
        const char *purpose;
        WinToastTemplate toast;
        std::string body;
        std::vector<std::string> actions;
    };
    // Applies one change to a fresh "T"/"X" toast, so no case inherits a setting from another.
    auto with = [](auto change) {
        WinToastTemplate toast = textToast("T", "X");
        change(toast);
        return toast;
    };
    const Case cases[] = {
        {"two buttons keyed by their index", with([](WinToastTemplate &t) { t.actionLabels = {"Yes", "No"}; }), "X",
         {"default", "", "0", "Yes", "1", "No"}},
        {"attribution last in the body", with([](WinToastTemplate &t) { t.attributionText = "from <A>"; }),
         "X\nfrom &lt;A&gt;", {"default", ""}},
        {"three lines", [] {
             WinToastTemplate t(WinToastTemplate::Text04);
             t.textLines = {"T", "one", "two"};
             return t;
         }(),
         "one\ntwo", {"default", ""}},
        {"reply box beside a button", with([](WinToastTemplate &t) {
             t.replyInput = true;
             t.actionLabels = {"Open"};
         }),
         "X", {"default", "", "0", "Open", "inline-reply", "Reply"}},
    };
    for (const Case &c : cases) {
        const ToastNotice notice = noticeOf(c.toast);
        EXPECT_EQ(notice.summary, "T") << c.purpose;
        EXPECT_EQ(notice.body, c.body) << c.purpose;
        EXPECT_EQ(notice.actions, c.actions) << c.purpose;
        EXPECT_EQ(notice.reply, c.toast.replyInput) << c.purpose;
    }
}

// Sound, image and expiry become hints and the time on screen; the image
// only for the types that carry one.
TEST(ToastTemplate, HintsAndExpiry)
{
    WinToastTemplate toast(WinToastTemplate::ImageAndText02);
    toast.setTextLine(0, "T");
    toast.imagePath = "/a b.png";
    toast.audioPath = "/sounds/ding.oga";
    toast.expiration = 4000;
    ToastNotice notice = noticeOf(toast);
    EXPECT_EQ(notice.imagePath, "/a b.png");
    EXPECT_EQ(notice.soundFile, "/sounds/ding.oga");
    EXPECT_FALSE(notice.silent);
    EXPECT_EQ(notice.expireTimeout, 4000);

    WinToastTemplate text = textToast("T", "X");
    text.imagePath = "/a.png";
    text.audioOption = WinToastTemplate::AudioSilent;
    // The cast comes first because shifting a plain int by 40 is undefined. The result,
    // 1099511627776, is far above INT32_MAX, 2147483647.
    text.expiration = int64_t(1) << 40;
    notice = noticeOf(text);
    EXPECT_EQ(notice.imagePath, "") << "a text type shows no image";
    EXPECT_TRUE(notice.silent);
    EXPECT_EQ(notice.expireTimeout, INT32_MAX) << "held at what the service takes";
}
