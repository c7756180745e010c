/*
 * Works out which ladder modes an encoder reached and shows them in a modal table.
 * EvaluateDialog::showDetails creates the dialog, copies the limit and the encoder limits into it
 * and only then runs it; run() builds the table and fills the combo box. A change of the selected
 * codec, including the first selection made by run() itself, calls onCodecChanged, which turns the
 * mode list and that encoder's maximum into rows through pk_evaluate_report_rows. The combo box
 * row number doubles as the index into videoLimits.
 */
#include "windows/dialogs/evaluate_details_dialog.h"

#include <gtkmm/cellrendererpixbuf.h>
#include <gtkmm/cellrenderertext.h>
#include <gtkmm/treeviewcolumn.h>

#include <cinttypes>
#include <cstring>
#include <cstdio>

#include "services/media.h"
#include "services/user_texts.h"
#include "toolkit/accessible.h"
#include "toolkit/css.h"
#include "toolkit/pixbuf.h"
#include "toolkit/window.h"
#include "windows/dialogs/evaluate_dialog.h"

namespace {

constexpr int kIconSize = 64;
constexpr int kTitleWidthChars = 48;
constexpr int kScrolledWidth = 200;
constexpr int kScrolledHeight = 160;
// Height of the pass and fail marks in the table, in pixels.
constexpr int kMarkHeight = 16;

double rate_of(const PkVideoMode &mode)
{
    // A rate with a zero term counts as 0.0, so nothing is divided by zero; 30000/1001 gives about
    // 29.97.
    if (mode.rateNumerator == 0 || mode.rateDenominator == 0) return 0.0;
    return double(mode.rateNumerator) / double(mode.rateDenominator);
}

bool limit_component_set(uint32_t value) { return value != 0 && value != 0xFFFFFFFFu; }

// Compares the fractions term by term, so equality does not hang on a floating point division;
// 30/1 and 60/2 count as different.
bool same_rate(const PkVideoMode &a, const PkVideoMode &b)
{
    return a.rateNumerator == b.rateNumerator && a.rateDenominator == b.rateDenominator;
}

// Sizes are compared by area, and an equal area fits only with the very same dimensions: against
// 1920x1080, 1280x720 fits and 1080x1920 does not. The rate must be lower than the limit's or the
// same fraction.
bool within_limit(const PkVideoMode &mode, const PkVideoMode &limit)
{
    // Widened before multiplying, because the product of two 32-bit sizes can overflow 32 bits.
    const uint64_t area = uint64_t(mode.width) * mode.height;
    const uint64_t limitArea = uint64_t(limit.width) * limit.height;
    const bool sizeFits = area < limitArea || (mode.width == limit.width && mode.height == limit.height);
    const bool rateFits = rate_of(limit) > rate_of(mode) || same_rate(mode, limit);
    return sizeFits && rateFits;
}

// Unlike within_limit, width and height must each fit. 2560x720 has a smaller area than 1920x1080
// and so passes the size test there, but fails here because 2560 is above 1920.
bool within_maximum(const PkVideoMode &mode, const PkVideoMode &maximum)
{
    return mode.width <= maximum.width && mode.height <= maximum.height &&
           (rate_of(maximum) > rate_of(mode) || same_rate(mode, maximum));
}

// The program picture scaled to the marks' height; empty when missing.
Glib::RefPtr<Gdk::Pixbuf> mark_picture(uint32_t pngId)
{
    const std::vector<uint8_t> png = PiWindowIcon::png(pngId);
    Glib::RefPtr<Gdk::Pixbuf> picture = PiPixbuf::fromBytes(png.data(), png.size());
    if (!picture || picture->get_height() <= 0) return picture;
    // Keeps the proportions in whole pixels: a 64x32 picture becomes 64 * 16 / 32 = 32 wide. A
    // very narrow one, say 1x64, comes out as 0, and that is answered with an empty picture
    // instead of being scaled.
    const int width = picture->get_width() * kMarkHeight / picture->get_height();
    if (width <= 0) return Glib::RefPtr<Gdk::Pixbuf>();
    if (width == picture->get_width() && picture->get_height() == kMarkHeight) return picture;
    return picture->scale_simple(width, kMarkHeight, Gdk::INTERP_BILINEAR);
}

}  // namespace

// Needs the modes in ascending order, since the result depends on position. With a maximum of
// 1920x1080 at 30, a row of 1280x720 at 60 listed before 1920x1080 at 30 is marked passed although
// its rate is above 30, because the later row fits.
std::vector<PkEvaluateReportRow> pk_evaluate_report_rows(const std::vector<PkVideoMode> &modes,
                                                         const PkVideoMode &limit, const PkVideoMode &maximum)
{
    // One unset component is enough to drop the whole limit; the remaining three are then not
    // looked at.
    const bool limitValid = limit_component_set(limit.width) && limit_component_set(limit.height) &&
                            limit_component_set(limit.rateNumerator) && limit_component_set(limit.rateDenominator);
    std::vector<PkEvaluateReportRow> rows;
    for (const PkVideoMode &mode : modes)
        if (!limitValid || within_limit(mode, limit)) rows.push_back({false, mode});

    // The ladder is walked upwards by the evaluation until a trial fails,
    // so every mode below the largest one within the maximum was passed.
    bool passed = false;
    // Goes from the last row to the first: rows stay failed until one fits the maximum, and from
    // there the flag is never cleared again. If no row fits, all of them stay failed.
    for (auto row = rows.rbegin(); row != rows.rend(); ++row) {
        if (!passed) passed = within_maximum(row->mode, maximum);
        row->passed = passed;
    }
    return rows;
}

std::shared_ptr<EvaluateDetailsDialog> EvaluateDialog::showDetails(Glib::RefPtr<Gtk::Application> application,
                                                                   std::shared_ptr<Gtk::Window> parent,
                                                                   const PkVideoMode &limit,
                                                                   const std::vector<PkAudioEncoderLimits> &audio,
                                                                   const std::vector<PkVideoEncoderLimits> &video)
{
    std::shared_ptr<EvaluateDetailsDialog> dialog =
        PiApplication::createWindow<EvaluateDetailsDialog>(application, parent, kZeroId);
    if (!dialog) return dialog;
    // These fields must be set before runDialog: run() selects the first codec, and onCodecChanged
    // then reads the limit and videoLimits at once. The vectors are copied, so later changes to
    // the caller's lists do not reach this dialog.
    dialog->evaluationLimit = limit;
    dialog->audioLimits = audio;
    dialog->videoLimits = video;
    PiApplication::runDialog<EvaluateDetailsDialog>(application, dialog);
    return dialog;
}

EvaluateDetailsDialog::EvaluateDetailsDialog(GtkDialog *cobject, const Glib::RefPtr<Gtk::Builder> &builder)
    : VeltranaDialog(cobject)
{
    // A widget the builder does not deliver leaves its pointer null, hence the checks before each
    // direct use below and in run().
    builder->get_widget("icon_image", iconImage);
    builder->get_widget("title_label", titleLabel);
    builder->get_widget("codecs_separator", codecsSeparator);
    builder->get_widget("codecs_combobox", codecsCombobox);
    builder->get_widget("details_treeview", detailsTreeview);
    builder->get_widget("ok_button", okButton);
    builder->get_widget("details_scrolledwindow", detailsScrolledwindow);

    if (detailsScrolledwindow != nullptr) detailsScrolledwindow->set_size_request(kScrolledWidth, kScrolledHeight);
    if (titleLabel != nullptr) {
        titleLabel->set_text(pk_translate("This is a detailed performance evaluation report") + ". " +
                             pk_translate("Please select a codec from the list to display results") + ".");
        titleLabel->set_line_wrap(true);
        titleLabel->set_max_width_chars(kTitleWidthChars);
        titleLabel->set_use_markup(true);
    }
    pi_set_button_texts({{okButton, pk_translate("Ok")}});
    if (iconImage != nullptr) {
        const std::vector<uint8_t> png = PiWindowIcon::png(PK_PNG_DETAILS_ICON);
        const std::vector<char> bytes(png.begin(), png.end());
        if (!bytes.empty()) PiPixbuf::setImage(*iconImage, bytes, PI_PIXBUF_KIND_ENCODED, kIconSize, kIconSize);
    }
    if (codecsCombobox != nullptr)
        pi_set_accessible_name(*codecsCombobox, pk_translate("Please select a codec from the list to display results"));
    // Connected before the combo box has rows. Signals that come before run() has created the
    // store are ignored by onCodecChanged.
    if (codecsCombobox != nullptr)
        codecsCombobox->signal_changed().connect(sigc::mem_fun(*this, &EvaluateDetailsDialog::onCodecChanged));
    if (okButton != nullptr)
        okButton->signal_clicked().connect(sigc::mem_fun(*this, &EvaluateDetailsDialog::onOkClicked));
    set_title(pk_translate("Details"));
}

int EvaluateDetailsDialog::run()
{
    const std::shared_ptr<PiTheme> theme = PiTheme::instance();
    restyle(theme->effectiveTheme());
    // Needs the dialog to be owned by a shared_ptr already. This reference keeps it alive until
    // the listener is removed at the end, even if the registry lets go of it during the nested
    // loop.
    const std::shared_ptr<EvaluateDetailsDialog> self = shared_from_this();
    theme->addListener(self);

    // Created before the combo box is filled, because onCodecChanged returns early without a store
    // and the first selection would leave the table empty.
    store = Gtk::ListStore::create(columns);
    if (detailsTreeview != nullptr) {
        detailsTreeview->set_model(store);
        detailsTreeview->append_column(pk_translate("Resolution"), columns.resolution);
        detailsTreeview->append_column(pk_translate("Frequency"), columns.frequency);

        // One column holds two renderers, the mark at its natural width and the text taking the
        // rest, so icon and word stay together under a single heading.
        auto *passColumn = Gtk::manage(new Gtk::TreeViewColumn(pk_translate("Test passed")));
        auto *iconRenderer = Gtk::manage(new Gtk::CellRendererPixbuf());
        auto *textRenderer = Gtk::manage(new Gtk::CellRendererText());
        passColumn->pack_start(*iconRenderer, false);
        passColumn->add_attribute(iconRenderer->property_pixbuf(), columns.passIcon);
        passColumn->pack_start(*textRenderer, true);
        passColumn->add_attribute(textRenderer->property_text(), columns.passText);
        detailsTreeview->append_column(*passColumn);

        for (Gtk::TreeViewColumn *column : detailsTreeview->get_columns()) column->set_expand(true);
    }

    if (codecsCombobox != nullptr) {
        codecsCombobox->remove_all();
        codecsCombobox->set_sensitive(true);
        const uint64_t count = pk_media_encoder_count(1);
        // The usable encoders are taken from the end of the list: with 10 listed and 3 usable, the
        // loop visits indices 7, 8 and 9.
        const uint64_t usable = pk_media_usable_encoder_count(1);
        // Unsigned on purpose: more usable than listed encoders lists none.
        for (uint64_t i = count - usable; i < count; i++) {
            const PkCodecDescPair pair = pk_media_encoder_info(1, int32_t(i));
            const PkVideoCodecDesc &desc = pair.video;
            Glib::ustring name;
            if (desc.direction == RAVK_CODEC_ENCODER)
                name = pk_codec_name_out(desc);
            else if (desc.direction == RAVK_CODEC_DECODER)
                name = pk_codec_name_in(desc);
            else
                continue;
            // The family name is a fixed-size field: never read past it.
            const std::string family(desc.family, strnlen(desc.family, sizeof(desc.family)));
            codecsCombobox->append(codecKindText(desc) + " / " + family + " / " + name);
        }
        // Emits the changed signal, so the table is filled for the first codec before the dialog
        // appears.
        codecsCombobox->set_active(0);
    }

    const int response = Gtk::Dialog::run();
    hide();
    close();
    theme->removeListener(self);
    return response;
}

void EvaluateDetailsDialog::onCodecChanged()
{
    if (codecsCombobox == nullptr || !store) return;
    const std::vector<PkVideoMode> modes = pk_evaluation_mode_list();
    const uint64_t usable = pk_media_usable_encoder_count(1);
    const int active = codecsCombobox->get_active_row_number();
    // Checked before the store is cleared, so that a rejected selection keeps the old rows. No
    // selection gives -1, and row 2 is refused when videoLimits has only two entries.
    if (active < 0 || uint64_t(active) >= usable || size_t(active) >= videoLimits.size()) return;

    const std::vector<PkEvaluateReportRow> rows =
        pk_evaluate_report_rows(modes, evaluationLimit, videoLimits[size_t(active)].maximum);

    store->clear();
    // Loaded once per rebuild and shared by the rows. If a picture is missing, the cell still says
    // yes or no in text.
    const Glib::RefPtr<Gdk::Pixbuf> checkMark = mark_picture(PK_PNG_CHECK_MARK);
    const Glib::RefPtr<Gdk::Pixbuf> cross = mark_picture(PK_PNG_CROSS);
    const Glib::ustring yes = " " + pk_translate("Yes");
    const Glib::ustring no = " " + pk_translate("No");
    const Glib::ustring hertz = " " + pk_translate("Hz");
    for (const PkEvaluateReportRow &row : rows) {
        char size[32];
        // Two numbers of at most ten digits, the x and the terminator take 22 bytes, so the buffer
        // cannot be exceeded.
        snprintf(size, sizeof(size), "%ux%u", row.mode.width, row.mode.height);
        char rate[32];
        // Rounded to whole hertz for display only: 30000/1001 is shown as 30, while the
        // comparisons use the unrounded rate.
        snprintf(rate, sizeof(rate), "%.0f", rate_of(row.mode));
        Gtk::TreeModel::Row line = *store->append();
        line[columns.resolution] = size;
        line[columns.frequency] = Glib::ustring(rate) + hertz;
        line[columns.passText] = row.passed ? yes : no;
        line[columns.passIcon] = row.passed ? checkMark : cross;
    }
}

void EvaluateDetailsDialog::onOkClicked()
{
    // The cast is empty when the dialog belongs to no PiApplication, and the click then does
    // nothing. kZeroId is the id showDetails created the dialog under.
    Glib::RefPtr<PiApplication> app = Glib::RefPtr<PiApplication>::cast_dynamic(get_application());
    if (app) (void)app->closeWindow<EvaluateDetailsDialog>(kZeroId);
}

void EvaluateDetailsDialog::restyle(int theme)
{
    pi_theme_style_separators(theme, {codecsSeparator});
}

void EvaluateDetailsDialog::onThemeChanged(int theme) { restyle(theme); }
