/*
 * Turns a filled-in toast into the fields of a desktop notification. The constructor sizes the
 * text lines from the template type, setTextLine fills them within that size, and toastNotice
 * reads the result into a fresh notice. Text is made valid UTF-8 first and, for the body only,
 * escaped after that.
 */
#include "notifications/toast_template.h"

#include <glib.h>

#include <algorithm>
#include <climits>

namespace WinToastLib {

namespace {

// Indexed by the template type, so the order must follow the Type enum: type 5 has two lines.
const size_t kTextCounts[] = {1, 2, 2, 3, 1, 2, 2, 3};

bool isImageType(int32_t type) { return type >= WinToastTemplate::ImageAndText01 && type < WinToastTemplate::Text01; }

}  // namespace

std::string toastValid(const std::string &text)
{
    g_autofree gchar *made = g_utf8_make_valid(text.data(), gssize(text.size()));
    return std::string(made);
}

WinToastTemplate::WinToastTemplate(int32_t templateType) : textLines(textElementCount(templateType)), type(templateType)
{
}

size_t WinToastTemplate::textElementCount(int32_t templateType)
{
    // The type is a plain signed integer, so both ends are checked before it indexes the table.
    if (templateType < ImageAndText01 || templateType > Text04) return 0;
    return kTextCounts[templateType];
}

bool WinToastTemplate::setTextLine(size_t index, const std::string &text)
{
    if (index >= textLines.size()) return false;
    textLines[index] = text;
    return true;
}

std::string toastEscaped(const std::string &text)
{
    std::string out;
    out.reserve(text.size());
    for (char c : text) {
        switch (c) {
        case '&': out += "&amp;"; break;
        case '<': out += "&lt;"; break;
        case '>': out += "&gt;"; break;
        default: out += c;
        }
    }
    return out;
}

bool toastNotice(const WinToastTemplate &toast, ToastNotice *out)
{
    // Both members are public, so lines may have been pushed or the type changed since
    // construction. Fewer lines than the type has are accepted.
    if (toast.textLines.size() > WinToastTemplate::textElementCount(toast.type)) return false;
    ToastNotice notice;
    std::vector<std::string> lines;
    for (size_t i = 0; i < toast.textLines.size(); i++) {
        if (i == 0) notice.summary = toastValid(toast.textLines[0]);
        else lines.push_back(toastEscaped(toastValid(toast.textLines[i])));
    }
    if (!toast.attributionText.empty()) lines.push_back(toastEscaped(toastValid(toast.attributionText)));
    // Leading empty lines leave no newline: "", "a", "b" gives two lines, while "a", "", "b" keeps
    // its blank line in the middle.
    for (const std::string &line : lines) notice.body += (notice.body.empty() ? "" : "\n") + line;

    notice.actions = {WIN_TOAST_DEFAULT_ACTION, ""};
    for (size_t i = 0; i < toast.actionLabels.size(); i++) {
        notice.actions.push_back(std::to_string(i));
        notice.actions.push_back(toastValid(toast.actionLabels[i]));
    }
    if (toast.replyInput) {
        notice.reply = true;
        notice.actions.push_back(WIN_TOAST_REPLY_ACTION);
        notice.actions.push_back("Reply");
    }
    if (isImageType(toast.type)) notice.imagePath = toastValid(toast.imagePath);
    notice.soundFile = toastValid(toast.audioPath);
    notice.silent = toast.audioOption == WinToastTemplate::AudioSilent;
    // Clamped before narrowing: 3000000000 becomes 2147483647 instead of wrapping to a negative
    // number.
    if (toast.expiration > 0) notice.expireTimeout = int32_t(std::min<int64_t>(toast.expiration, INT32_MAX));
    *out = std::move(notice);
    return true;
}

}  // namespace WinToastLib
