// The content of one toast and the notification it becomes.
//
// WinToastTemplate is a value: text lines, images, sound, action buttons, a
// reply box, duration, scenario and expiry. The toast manager
// (toast_manager.h) has toastNotice turn it into the fields of one Notify
// call of the desktop's notification service (org.freedesktop.Notifications):
// the first text line is the summary, the other lines and the attribution
// the body; each button is an action keyed by its index, the reply box the
// "inline-reply" action; image and sound become hints. Duration, scenario,
// crop hint and hero image have no counterpart there and change nothing.
//
// The application's toasts are type 5 (two text lines) with every other
// field at its default: the title becomes the summary, the text the body.
//
// Plain logic on values: any thread, no lock, no global state.
#pragma once

#include <cstddef>
#include <cstdint>
#include <string>
#include <vector>

namespace WinToastLib {

class WinToastTemplate {
public:
    // The template types of the toast format: 0 to 3 carry an image.
    enum Type : int32_t {
        ImageAndText01 = 0,
        ImageAndText02 = 1,
        ImageAndText03 = 2,
        ImageAndText04 = 3,
        Text01 = 4,
        Text02 = 5,
        Text03 = 6,
        Text04 = 7,
    };
    enum AudioOption : int32_t { AudioDefault = 0, AudioSilent = 1, AudioLoop = 2 };
    enum Duration : int32_t { DurationSystem = 0, DurationShort = 1, DurationLong = 2 };
    enum CropHint : int32_t { CropNone = 0, CropCircle = 1 };

    // One empty text line per text element of the type.
    explicit WinToastTemplate(int32_t templateType = Text02);

    // How many text lines the type has; 0 for an unknown type.
    static size_t textElementCount(int32_t templateType);

    // Sets line `index`; false (nothing changed) past the type's lines.
    bool setTextLine(size_t index, const std::string &text);

    bool replyInput = false;
    std::vector<std::string> textLines;     // in order; the first is the summary
    std::vector<std::string> actionLabels;  // one button each, in order
    std::string imagePath;                  // file path, for the image types
    std::string heroImagePath;
    bool heroInline = false;
    std::string audioPath;  // a sound file the service plays
    std::string attributionText;
    std::string scenario = "Default";
    int64_t expiration = 0;  // milliseconds from the toast's creation; 0 or less: none
    int32_t audioOption = AudioDefault;
    int32_t type = Text02;
    int32_t duration = DurationSystem;
    int32_t cropHint = CropNone;
};

// The action keys the service reports back: a click on the body, and the
// reply box's button.
#define WIN_TOAST_DEFAULT_ACTION "default"
#define WIN_TOAST_REPLY_ACTION "inline-reply"

// One toast as the notification service takes it. Every text is valid UTF-8
// (peer names arrive from the network, and a string that is not would make
// the bus message invalid); the body is markup to the service, so its texts
// are escaped.
struct ToastNotice {
    std::string summary;
    std::string body;  // the other lines, then the attribution, one a line
    // Key and label pairs in order, as Notify takes them: the body's own
    // "default" first, then the buttons keyed "0", "1", ..., then the reply.
    std::vector<std::string> actions;
    bool reply = false;
    std::string imagePath;  // image types only; empty for none
    std::string soundFile;  // empty for the service's own sound
    bool silent = false;
    int32_t expireTimeout = -1;  // milliseconds; -1 leaves it to the service
};

// False, leaving `out` alone, when the template holds more lines than its
// type has (a caller that pushed lines past setTextLine's limit).
bool toastNotice(const WinToastTemplate &toast, ToastNotice *out);

// The text as valid UTF-8: each ill-formed sequence becomes U+FFFD.
std::string toastValid(const std::string &text);

// The text with "&", "<" and ">" written as entities: the markup that a
// notification body knows.
std::string toastEscaped(const std::string &text);

}  // namespace WinToastLib
