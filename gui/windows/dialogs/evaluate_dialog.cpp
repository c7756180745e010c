/*
 * Measures the machine's encoders through the engine and stores the limits found for them. The
 * dialog moves through idle, running and finished states: setState redraws the widgets for a
 * state, and onActionClicked decides from it whether the one action button starts, cancels or
 * accepts. Engine reports enter through onEvaluateResults, are posted to the GTK main loop and
 * gathered by showProgress, until finishEvaluation turns them into encoder limits. PkConfig keeps
 * its stored limits until acceptResults or a reset saves new settings, after which the engine is
 * restarted.
 */
#include "windows/dialogs/evaluate_dialog.h"

#include <glibmm/main.h>

#include <utility>

#include "core/log.h"
#include "engine/codes.h"
#include "engine/engine.h"
#include "engine/evaluation.h"
#include "engine/node.h"
#include "services/bind_channels.h"
#include "services/config.h"
#include "services/display.h"
#include "services/media.h"
#include "services/user_texts.h"
#include "toolkit/accessible.h"
#include "toolkit/css.h"
#include "toolkit/main_loop.h"
#include "toolkit/message_box.h"
#include "toolkit/pixbuf.h"
#include "toolkit/window.h"
#include "windows/dialogs/dialog_functions.h"

namespace {

const char kModule[] = "evaluate";

// The widest line of the dialog's message, in characters.
constexpr int kMessageWidthChars = 40;
// The pause between the last result and the finished state, so that the
// user sees the bar at 100 %.
constexpr unsigned kFinishDelayMs = 1000;

// Without a running engine the command is dropped silently, so callers must not take a return from
// here as proof that it was delivered.
void post_engine_command(uint32_t code, const void *data, uint64_t length)
{
    if (!pk_evaluate_engine_started()) return;
    (void)engine_post_command(code, data, length);
}

// No broadcast is configured afterwards: the evaluation needs the encoders.
void clear_configured_broadcast()
{
    const std::shared_ptr<PkConfig> config = PkConfig::instance();
    config->broadcastSizeClass = -1;
    config->broadcastChannels = 0;
}

// Whatever the new engine should find in PkConfig has to be stored before this call; acceptResults
// and onResetClicked both save first.
void restart_engine()
{
    const std::shared_ptr<PkDeam> facade = PkDeam::instance();
    facade->setState(PK_DEAM_STATE_STOPPED);
    facade->setState(PK_DEAM_STATE_STARTED);
}

// The keys are chosen over all three labels each time the action's label
// changes, so that the new one cannot take the key of another button.
void label_buttons(EvaluateDialog &dialog, const Glib::ustring &actionLabel)
{
    pi_set_button_texts({{dialog.actionButton, actionLabel},
                         {dialog.detailsButton, pk_translate("Details")},
                         {dialog.resetButton, pk_translate("Reset")}});
}

}  // namespace

// Judged by the existence of an engine context alone, not by the state last asked of the facade.
bool pk_evaluate_engine_started() { return engine_context_current() != nullptr; }

// Three combinations are tested by name and everything else falls through to platform hardware. A
// portable software decoder gives "Third party software decoder", while a platform decoder with an
// unknown acceleration value gives "Platform hardware decoder".
Glib::ustring codecKindText(const CoreVideoCodecDesc &desc)
{
    const bool hardware = desc.acceleration == RAVK_ACCEL_HARDWARE;
    const bool software = desc.acceleration == RAVK_ACCEL_SOFTWARE;
    const bool platform = desc.codec_class == RAVK_CODEC_CLASS_PLATFORM;
    const bool thirdParty = desc.codec_class == RAVK_CODEC_CLASS_PORTABLE;
    if (desc.direction == RAVK_CODEC_DECODER) {
        if (platform && software) return pk_translate("Platform software decoder");
        if (thirdParty && hardware) return pk_translate("Third party hardware decoder");
        if (thirdParty && software) return pk_translate("Third party software decoder");
        return pk_translate("Platform hardware decoder");
    }
    if (desc.direction == RAVK_CODEC_ENCODER) {
        if (platform && software) return pk_translate("Platform software encoder");
        if (thirdParty && hardware) return pk_translate("Third party hardware encoder");
        if (thirdParty && software) return pk_translate("Third party software encoder");
        return pk_translate("Platform hardware encoder");
    }
    // Neither direction: the table has no row; the encoder text is the
    // least surprising one for a descriptor of the encoder list.
    return pk_translate("Platform hardware encoder");
}

EvaluateDialog::EvaluateDialog(GtkDialog *cobject, const Glib::RefPtr<Gtk::Builder> &builder)
    : VeltranaDialog(cobject)
{
    builder->get_widget("progress_label", progressLabel);
    builder->get_widget("message_label", messageLabel);
    builder->get_widget("up_separator", upSeparator);
    builder->get_widget("down_separator", downSeparator);
    builder->get_widget("evaluate_progress", evaluateProgress);
    builder->get_widget("action_button", actionButton);
    builder->get_widget("details_button", detailsButton);
    builder->get_widget("reset_button", resetButton);
    builder->get_widget("icon_image", iconImage);

    // Only a first labelling; run() enters the idle state, which sets the labels again along with
    // the visibility of the buttons.
    label_buttons(*this, pk_translate("Start"));
    if (actionButton != nullptr) {
        actionButton->signal_clicked().connect(sigc::mem_fun(*this, &EvaluateDialog::onActionClicked));
    }
    if (detailsButton != nullptr)
        detailsButton->signal_clicked().connect(sigc::mem_fun(*this, &EvaluateDialog::onDetailsClicked));
    if (resetButton != nullptr)
        resetButton->signal_clicked().connect(sigc::mem_fun(*this, &EvaluateDialog::onResetClicked));
    if (iconImage != nullptr) {
        const std::vector<uint8_t> png = PiWindowIcon::png(PK_PNG_EVALUATE_ICON);
        const std::vector<char> bytes(png.begin(), png.end());
        if (!bytes.empty())
            PiPixbuf::setImage(*iconImage, bytes, PI_PIXBUF_KIND_ENCODED, PK_EVALUATE_ICON_SIZE,
                               PK_EVALUATE_ICON_SIZE);
    }
}

int EvaluateDialog::run()
{
    // The same limit goes into the engine request and to the details dialog, so the report leaves
    // out modes above what the evaluation was asked to try. The rate is a fraction, here over 1.
    evaluationLimit = {PK_EVALUATE_LIMIT_WIDTH, PK_EVALUATE_LIMIT_HEIGHT, PK_EVALUATE_LIMIT_RATE, 1};
    const std::shared_ptr<PkConfig> config = PkConfig::instance();
    // Working copies: a finished evaluation replaces them while PkConfig still holds the stored
    // limits, so closing the dialog without accepting loses nothing that was saved.
    audioLimits = config->audioEncoderLimits;
    videoLimits = config->videoEncoderLimits;

    const std::shared_ptr<PiTheme> theme = PiTheme::instance();
    restyle(theme->effectiveTheme());

    // Holds the dialog until the observers are removed below, even if closeThroughRegistry drops
    // the registry's reference while the nested loop runs.
    const std::shared_ptr<EvaluateDialog> self = shared_from_this();
    const std::shared_ptr<PkCenterNotify> centre = PkCenterNotify::instance();
    const std::shared_ptr<PkDeam> facade = PkDeam::instance();
    theme->addListener(self);
    centre->addObserver(self);
    facade->addListener(self);

    if (messageLabel != nullptr) {
        messageLabel->set_line_wrap(true);
        messageLabel->set_max_width_chars(kMessageWidthChars);
    }
    set_title(pk_translate("Performance evaluation"));
    // Must follow the copying of the limits, since the idle state shows Details and Reset only
    // when one of the two lists has entries.
    setState(PK_EVALUATE_STATE_IDLE);

    // Blocks in a nested main loop. Button clicks, posted engine results and the finish timer are
    // all handled inside this call.
    const int response = Gtk::Dialog::run();
    hide();
    close();

    // Whatever the state: an evaluation the dialog no longer follows must
    // not keep the encoders busy.
    post_engine_command(ENGINE_CMD_EVAL_STOP, nullptr, 0);

    facade->removeListener(self);
    centre->removeObserver(self);
    theme->removeListener(self);
    return response;
}

// Collects the look of the new state in locals first and touches the widgets afterwards, so a
// state needs to name only what differs from the hidden defaults. It changes the display and the
// state field alone; engine commands are the callers' job.
void EvaluateDialog::setState(int newState)
{
    Glib::ustring message;
    Glib::ustring actionLabel;
    bool progressShown = false;
    bool detailsShown = false;
    bool resetShown = false;

    switch (newState) {
    case PK_EVALUATE_STATE_IDLE:
        actionLabel = pk_translate("Start");
        detailsShown = !audioLimits.empty() || !videoLimits.empty();
        resetShown = detailsShown;
        message = pk_translate("We strongly recommend to do the performance evaluation before using the system") +
                  ".\n" + pk_translate("Please press 'Start' button to begin") + ".\n" +
                  pk_translate("This device will be busy during the performance evaluation process") + ".";
        break;
    case PK_EVALUATE_STATE_RUNNING:
        actionLabel = pk_translate("Cancel");
        progressShown = true;
        message = pk_translate("The performance evaluation process is in progress") + ". " +
                  pk_translate("This action may take several minutes") + ".\n" + pk_translate("Please wait") + "...";
        break;
    case PK_EVALUATE_STATE_FINISHED: {
        actionLabel = pk_translate("Ok");
        // Shown without looking at the lists, because finishEvaluation refills them only after
        // this call.
        detailsShown = true;
        // Reset offers to forget what is stored, not the new results.
        const std::shared_ptr<PkConfig> config = PkConfig::instance();
        resetShown = !config->audioEncoderLimits.empty() || !config->videoEncoderLimits.empty();
        message = pk_translate("The performance evaluation process is successfully finished") + ".\n" +
                  pk_translate("Please press 'Ok' button to save results") + ".";
        break;
    }
    default:
        // An unknown value is recorded but leaves the widgets as they were, and the action button
        // then does nothing.
        state = newState;
        return;
    }

    if (evaluateProgress != nullptr) {
        if (progressShown) {
            // Returns the bar to zero for a second evaluation in the same dialog, which would
            // otherwise begin at the previous run's last value.
            evaluateProgress->set_fraction(0.0);
            evaluateProgress->set_text("0 %");
            evaluateProgress->show();
        } else {
            evaluateProgress->hide();
        }
    }
    label_buttons(*this, actionLabel);
    if (actionButton != nullptr) actionButton->show();
    if (detailsButton != nullptr) detailsButton->set_visible(detailsShown);
    if (resetButton != nullptr) resetButton->set_visible(resetShown);
    // Hidden on entering any known state; showProgress brings it back with the name of the first
    // encoder reported.
    if (progressLabel != nullptr) progressLabel->hide();
    if (messageLabel != nullptr) messageLabel->set_text(message);
    state = newState;
}

void EvaluateDialog::onActionClicked()
{
    switch (state) {
    case PK_EVALUATE_STATE_IDLE:
        startEvaluation();
        break;
    case PK_EVALUATE_STATE_RUNNING:
        cancelEvaluation();
        break;
    case PK_EVALUATE_STATE_FINISHED:
        acceptResults();
        break;
    default:
        break;
    }
}

void EvaluateDialog::startEvaluation()
{
    // After a reset the same dialog can evaluate again, and trials of the earlier run must not be
    // mixed into the new limits.
    results.clear();
    setState(PK_EVALUATE_STATE_RUNNING);

    // The evaluation needs every encoder: bound channels and a running
    // broadcast go first (without waiting, the engine orders the commands).
    (void)pk_binder_unbind(PkXID(), false);
    (void)pk_binder_stop_broadcast(false);
    clear_configured_broadcast();

    // Value-initialised, so a field not assigned below reaches the engine as zero.
    EngineEvalRequest request{};
    request.generatedAudio = 0;
    request.generatedVideo = 0;
    request.audioBackend = PK_EVALUATE_AUDIO_TEST_SOURCE;
    request.videoBackend = PK_EVALUATE_VIDEO_TEST_SOURCE;
    request.sizeLimit = {evaluationLimit.width, evaluationLimit.height, evaluationLimit.rateNumerator,
                         evaluationLimit.rateDenominator};
    post_engine_command(ENGINE_CMD_EVAL_START, &request, sizeof(request));
}

// The evaluation goes on while the question is open, as the stop is posted only after a yes. Any
// other answer returns without touching the state or the results gathered so far.
void EvaluateDialog::cancelEvaluation()
{
    const std::shared_ptr<MessageDialog> answer =
        askYesNo(get_application(), shared_from_this(), pk_translate("Information"),
                 pk_translate("The performance evaluation process is in progress") + ". " +
                     pk_translate("Do you want to stop this action?"));
    // An empty pointer means that no box could be shown, and it counts as a no.
    if (!answer || answer->declined != 0) return;
    post_engine_command(ENGINE_CMD_EVAL_STOP, nullptr, 0);
    closeThroughRegistry();
}

void EvaluateDialog::acceptResults()
{
    std::shared_ptr<AppCodecsSettings> settings = AppCodecsSettings::fromEvaluation(results);
    // Counted from videoLimits, which finishEvaluation has filled from the same results, so this
    // function relies on the finished state having been reached.
    const uint32_t fast = pk_evaluation_fast_encoder_count(videoLimits);
    const std::shared_ptr<PkConfig> config = PkConfig::instance();

    // The question is asked only of a device that has send roles and no fast encoder. With one
    // fast encoder, or with sendRoles at 0, the results are stored straight away.
    if (config->sendRoles != 0 && fast == 0) {
        const std::shared_ptr<MessageDialog> answer = showMessageDialog<MessageDialog>(
            get_application(), shared_from_this(), PK_MESSAGE_WARNING, pk_translate("Warning"),
            pk_translate("This device has very low performance") + ". " +
                pk_translate("Based on the performance evaluation results not found any high-productivity encoders") +
                ".\n" +
                pk_translate(
                    "After apply performance evaluation results this device will be switched to viewer only mode") +
                ".\n" + pk_translate("Do you want to perform this action?"),
            pk_translate("Yes"), pk_translate("No"), kZeroId);
        // Nothing has been stored or stopped yet. The dialog stays in the finished state with its
        // results, and Ok can be pressed again.
        if (!answer || answer->declined != 0) return;
    }

    post_engine_command(ENGINE_CMD_EVAL_STOP, nullptr, 0);
    // The save comes before the apply, which is handed no limits of its own. The settings pointer
    // is moved from here and must not be used afterwards.
    saveCodecsSettings(std::move(settings));
    const int32_t applied = pk_evaluation_apply();

    // The facade reads PkConfig on its worker while it restarts the
    // engine: the defaults of a failed apply are written before the
    // restart is asked for, never while it runs.
    if (applied < 0) {
        // Default settings overwrite the refused ones, so that they are not picked up again later.
        // The dialog's own lists are emptied to match.
        saveCodecsSettings(std::make_shared<AppCodecsSettings>());
        audioLimits.clear();
        videoLimits.clear();
    }
    restart_engine();
    // Tested a second time because the error box blocks until it is answered; by now the restart
    // has been requested and does not wait for the user.
    if (applied < 0) {
        core_log(CORE_LOG_WARN, kModule, "the evaluated limits were refused (%d): defaults stored", applied);
        showError(get_application(), shared_from_this(), pk_translate("Error"),
                  pk_translate("Failed to apply performance evaluation results") + ".");
    }
    closeThroughRegistry();
}

void EvaluateDialog::onResetClicked()
{
    const std::shared_ptr<MessageDialog> answer =
        askYesNo(get_application(), shared_from_this(), pk_translate("Information"),
                 pk_translate("This action will reset all previous performance evaluation results") + ". " +
                     pk_translate("Do you want to perform this action?"));
    if (!answer || answer->declined != 0) return;

    std::shared_ptr<AppCodecsSettings> defaults = std::make_shared<AppCodecsSettings>();
    // Start waits for the engine the reset restarts.
    if (actionButton != nullptr) actionButton->set_sensitive(false);
    saveCodecsSettings(std::move(defaults));
    // setState below reads these lists: empty, they hide both Details and Reset.
    audioLimits.clear();
    videoLimits.clear();
    (void)pk_binder_unbind(PkXID(), false);
    (void)pk_binder_stop_broadcast(true);
    // Cleared before the restart, so that the engine does not come back with the old broadcast
    // still configured.
    clear_configured_broadcast();
    restart_engine();
    setState(PK_EVALUATE_STATE_IDLE);
}

void EvaluateDialog::onDetailsClicked()
{
    (void)showDetails(get_application(), shared_from_this(), evaluationLimit, audioLimits, videoLimits);
}

void EvaluateDialog::onEvaluateResults(const PkEvaluateResults &event)
{
    // The posted work runs after this callback has returned, when the caller's event may be gone,
    // so it shares ownership of a copy. The value showProgress returns is not used.
    auto copy = std::make_shared<PkEvaluateResults>(event);
    postToMainLoop([copy](EvaluateDialog &dialog) { dialog.showProgress(copy); });
}

bool EvaluateDialog::showProgress(std::shared_ptr<PkEvaluateResults> event)
{
    if (!event) return false;
    // Usable encoders sit at the end of the list: with 10 listed and 3 usable, 7 are skipped and
    // an event for index 6 is ignored. The subtraction may wrap, which is why the counts are
    // compared before the value is used.
    const uint64_t skipped = event->videoCodecCount - event->videoUsableCount;
    // Encoders the engine does not evaluate only pass by; a count pair
    // that makes no sense (more usable than listed) lands here as well.
    if (event->videoCodecCount < event->videoUsableCount || event->videoCodecIndex < skipped) return false;

    const bool hasTrials = !event->audioTrials.empty() || !event->videoTrials.empty();
    if (hasTrials) results.push_back(*event);

    // At least 1, since it is the divisor below.
    const uint64_t total = event->videoUsableCount != 0 ? event->videoUsableCount : 1;
    // An encoder counts as done only once its event carries trials. With 7 skipped and 3 usable,
    // index 8 gives 1 without trials and 2 with them.
    const uint64_t done = event->videoCodecIndex - skipped + (hasTrials ? 1 : 0);

    if (event->videoCodec.direction == RAVK_CODEC_ENCODER && progressLabel != nullptr) {
        progressLabel->set_text(codecKindText(event->videoCodec) + " / " + pk_codec_name_out(event->videoCodec));
        progressLabel->show();
    }
    if (evaluateProgress != nullptr) {
        const double fraction = double(done) / double(total);
        evaluateProgress->set_fraction(fraction > 1.0 ? 1.0 : fraction);
        // Whole percent, rounded down: 2 of 3 gives 200 / 3 = 66.
        evaluateProgress->set_text(std::to_string(done * 100 / total) + " %");
    }
    if (done >= total)
        Glib::signal_timeout().connect_once(sigc::mem_fun(*this, &EvaluateDialog::finishEvaluation), kFinishDelayMs);
    return false;
}

// Replaces the limits copied in run() with those of this evaluation, for the details dialog and
// for the fast encoder count in acceptResults. Nothing is written to PkConfig here. If the results
// yield no settings, both lists stay empty.
void EvaluateDialog::finishEvaluation()
{
    setState(PK_EVALUATE_STATE_FINISHED);
    audioLimits.clear();
    videoLimits.clear();
    const std::shared_ptr<AppCodecsSettings> settings = AppCodecsSettings::fromEvaluation(results);
    if (!settings) return;
    // The cast picks out the container type wanted; a null item or one of another type is skipped.
    // Entries keep their order, which the details dialog relies on when it indexes videoLimits by
    // row.
    for (const auto &item : settings->audioItems())
        if (auto *container = dynamic_cast<PkXMLAudioContainer *>(item.get()))
            audioLimits.push_back(toAudioEncoderLimits(*container));
    for (const auto &item : settings->videoItems())
        if (auto *container = dynamic_cast<PkXMLVideoContainer *>(item.get()))
            videoLimits.push_back(toVideoEncoderLimits(*container));
}

void EvaluateDialog::onEngineStarted()
{
    // Undoes the disabling in onResetClicked. The widget is touched from the main loop, as GTK
    // requires, and not in the notification itself.
    postToMainLoop([](EvaluateDialog &dialog) {
        if (dialog.actionButton != nullptr) dialog.actionButton->set_sensitive(true);
    });
}

void EvaluateDialog::restyle(int theme)
{
    pi_theme_style_separators(theme, {upSeparator, downSeparator});
}

void EvaluateDialog::onThemeChanged(int theme) { restyle(theme); }

// Does nothing when the dialog's application is not a PiApplication.
void EvaluateDialog::closeThroughRegistry()
{
    Glib::RefPtr<PiApplication> app = Glib::RefPtr<PiApplication>::cast_dynamic(get_application());
    if (app) (void)app->closeWindow<EvaluateDialog>(kZeroId);
}

void EvaluateDialog::postToMainLoop(std::function<void(EvaluateDialog &)> work)
{
    // Passes a weak reference, so queued work does not prolong the dialog's life. The work gets
    // the dialog as its argument and should use that instead of capturing this.
    pi_post_main(weak_from_this(), std::move(work));
}
