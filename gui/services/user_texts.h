// Display texts and resources that many windows share.
//
// The display texts turn setting values, bit rates and channel names into
// what the user reads; every English text here is a gettext message id of
// the program's translation domain, translated on its own before numbers,
// blanks and punctuation are joined to it. documentLanguage picks the
// language of the text pages from "LANGUAGE". loadPngResource and
// readResourceText read the pictures and the text pages the program carries
// inside itself (GLib resource bundles). The message boxes that show these
// texts are the toolkit's (toolkit/message_box.h).
//
// The text and resource functions keep no state and never fail: unknown
// inputs give "Unknown", "N/A", an empty vector or an empty string. They may
// be called from any thread.
#pragma once

#include <gio/gio.h>
#include <glibmm/ustring.h>

#include <cstdint>
#include <string>
#include <vector>

#include "services/display.h"
#include "services/payloads.h"

class PkXMLResolutionProfileObject;
class PkXMLPlaybackObject;

// The translation domain of every text a user sees.
#define PK_TEXT_DOMAIN "veltrana"

// The translation of one message id in PK_TEXT_DOMAIN (the id itself when
// there is none).
Glib::ustring pk_translate(const char *messageId);

// Marks a message id in a table for the extraction of the translation
// template (xgettext); the text is translated where it is used.
#ifndef N_
#define N_(messageId) messageId
#endif

// "Automatic best", "Maximum resolution" ... "Low resolution" for the seven
// profiles, "Unknown" for anything else.
Glib::ustring resolutionProfileText(const PkXMLResolutionProfileObject &profile);

// "no buffer" for "0", else "buffer <value> millisecond(s)".
Glib::ustring playbackDelayText(const PkXMLPlaybackObject &delay);

// "Main channel" for a point-to-point channel name, "Channel <index + 1>"
// for a multichannel one, "N/A" for any other name.
Glib::ustring channelDisplayName(const PkXID &channel);

// Bits per second in the largest unit it exceeds, two decimals: 1000 is
// "1000 bit/sec", 1001 "1.00 kbit/sec", 2500000 "2.50 Mbit/sec". The
// decimal separator is the C locale's point whatever the user's locale.
Glib::ustring bitrateText(uint64_t bitsPerSecond);

// What became of a viewing's sound, for its statistics: on the sending
// node "<captured> captured, <sent> sent"; on the receiving one "<played>
// played, <dropped> dropped late, <re-timed> re-timed", where dropped
// counts what the sink could not play in time and what the player had no
// room for, followed by ", <too old> too old at the start" when the sink
// dropped sound that waited for the sound output to start. That line is a
// message of its own, not a phrase joined on: each language keeps its own
// separators and order.
Glib::ustring soundCountsText(const PkMediaSoundInfo &sound, bool sending);

// The language code of the text pages ("en", "de", ... "zh_hans") that the
// first usable entry of "LANGUAGE" asks for; "en" when none does.
Glib::ustring documentLanguage();

// Program pictures by id. Ids that name a picture this program carries.
enum : uint32_t {
    PK_PNG_TOAST_ICON = 135,   // the icon of desktop notifications
    PK_PNG_WINDOW_ICON = 185,  // every window's icon
};

// The bytes of the program's PNG picture with that id; empty when there is
// none.
std::vector<uint8_t> loadPngResource(uint32_t id);

// The bytes of the bundle entry at `path`; empty for a null resource or a
// path that names no entry.
std::string readResourceText(GResource *resource, const std::string &path);
