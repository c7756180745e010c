// The main window's part of every engine start and stop: configuring the
// local streamer once the engine has started, and taking the session's
// devices and tiles down again when it stops; on a Wayland session also the
// screen-cast portal's session, and the viewers that wait for it. The
// engine-side steps live in streamer_setup.cpp; this file decides their
// order and drives the widgets.
#include <glibmm/main.h>

#include "core/log.h"
#include "notifications/notifications.h"
#include "services/config.h"
#include "services/facade.h"
#include "services/user_texts.h"
#include "windows/dialogs/evaluate_dialog.h"
#include "windows/main/front_window.h"
#include "windows/main/streamer_setup.h"

// Delay of the notice of a refused codec evaluation.
#define FRONT_CODEC_NOTICE_DELAY_MS 1000

void FrontWindow::onEngineStarted()
{
    post([](FrontWindow &window) { window.configureStreamer(); });
}

void FrontWindow::onEngineStopping()
{
    post([](FrontWindow &window) { window.teardownSession(); });
}

bool FrontWindow::configureStreamer()
{
    if (streamerConfigured) return false;
    streamerConfigured = true;
    const int32_t evaluation = streamer_apply_evaluation();
    if (evaluation < 0) {
        auto result = std::make_shared<int>(evaluation);
        std::weak_ptr<FrontWindow> weak = weak_from_this();
        Glib::signal_timeout().connect(
            [weak, result] {
                if (std::shared_ptr<FrontWindow> self = weak.lock()) return self->showCodecMismatch(result);
                return false;
            },
            FRONT_CODEC_NOTICE_DELAY_MS);
    }
    const std::shared_ptr<PkConfig> config = PkConfig::instance();
    if (config->pipewireCapture) streamer_pipewire_runtime(true);

    // A changed role is followed by a restart; the next start report runs
    // this again and finds the switch consistent.
    if (streamer_apply_role(streamer_usable_video_encoders() >= 1)) {
        // The restarted engine is configured anew when its start is told.
        streamerConfigured = false;
        const std::shared_ptr<PkDeam> facade = PkDeam::instance();
        facade->setState(PK_DEAM_STATE_STOPPED);
        facade->setState(PK_DEAM_STATE_STARTED);
        return false;
    }

    if (config->receiveRoles != 0) streamer_check_decoder_setting();

    const bool streaming = config->sendRoles != STREAMER_ROLE_VIEWER_ONLY;
    showRoleCommands(streaming);

    streamer_viewer_devices(true);
    if (streaming && config->pipewireCapture)
        startScreenCast();
    else if (streaming)
        streamer_select_display(streamer_capture_display());
    streamer_start_broadcast();
    return false;
}

void FrontWindow::showRoleCommands(bool streaming)
{
    if (!streaming) {
        if (viewerLabel != nullptr) viewerLabel->show();
        for (Gtk::Widget *widget : {static_cast<Gtk::Widget *>(p2mRightButton), static_cast<Gtk::Widget *>(p2mButton),
                                    static_cast<Gtk::Widget *>(incomingRightButton),
                                    static_cast<Gtk::Widget *>(incomingButton)})
            if (widget != nullptr) widget->hide();
        untrackButtons(p2mButton, p2mRightButton);
        untrackButtons(incomingButton, incomingRightButton);
    } else {
        if (viewerLabel != nullptr) viewerLabel->hide();
        trackButtons(p2mButton, p2mRightButton);
        trackButtons(incomingButton, incomingRightButton);
        if (p2mButton != nullptr) p2mButton->show();
        if (incomingButton != nullptr) incomingButton->show();
        // The label buttons follow the menu: shown only while it is open.
        const bool expanded = aboutRightButton != nullptr && aboutRightButton->get_visible();
        if (expanded) {
            if (p2mRightButton != nullptr) p2mRightButton->show();
            if (incomingRightButton != nullptr) incomingRightButton->show();
        }
        setTrackedButtonsSensitive(true);
    }
}

bool FrontWindow::showCodecMismatch(std::shared_ptr<int> result)
{
    if (!result) return false;
    const Glib::RefPtr<Gtk::Application> application = ownApplication();
    const std::shared_ptr<Gtk::Window> parent = PiApplication::resolveDialogParent(application, kZeroId, selfWindow());
    Glib::ustring title;
    Glib::ustring text;
    streamer_codec_mismatch_texts(*result, title, text);
    EvaluateDialog::showError(application, parent, title, text);
    return false;
}

bool FrontWindow::teardownSession()
{
    if (PkConfig::instance()->pipewireCapture) streamer_pipewire_runtime(false);
    streamerConfigured = false;
    streamer_viewer_devices(false);
    // Held requests belong to the engine that is going: nothing is left to
    // answer them with.
    waitingViewers.clear();
    screenWaitTimer.disconnect();
    clearUserTiles();
    addUserTileWidget(PkXID());
    // reattachNotify registers the window again when the engine starts.
    PkCenterNotify::instance()->removeObserver(
        std::shared_ptr<IPkCenterNotify>(shared_from_this(), static_cast<IPkCenterNotify *>(this)));
    return false;
}

void FrontWindow::startScreenCast()
{
    if (screenCast) {
        // A grant outlives engine restarts: the new engine session gets the
        // same stream. While the picker is still open there is nothing to add.
        if (screenCast->active()) streamer_add_screencast(screenCast->grant());
        return;
    }
    // The user stopped sharing: no picker of its own accord, only when a
    // viewer asks for the screen.
    if (screenCastEnded) return;
    askScreenCast();
}

void FrontWindow::askScreenCast()
{
    screenCastEnded = false;
    // Held here too: a refusal resets the member from inside the call.
    const std::shared_ptr<PkScreenCast> cast = PkScreenCast::create();
    screenCast = cast;
    std::weak_ptr<FrontWindow> weak = weak_from_this();
    cast->start(
        PkConfig::instance()->showCursor, streamer_load_restore_token(),
        [weak](PkScreenCastStatus status, const PkScreenCastGrant &grant, const std::string &why) {
            if (std::shared_ptr<FrontWindow> self = weak.lock()) self->onScreenCastStarted(status, grant, why);
        },
        [weak] {
            if (std::shared_ptr<FrontWindow> self = weak.lock()) self->onScreenCastClosed();
        });
}

void FrontWindow::onScreenCastStarted(PkScreenCastStatus status, const PkScreenCastGrant &grant,
                                      const std::string &why)
{
    if (status != PK_SCREENCAST_OK) {
        // Asked again at the next engine start, or by the next viewer.
        screenCast.reset();
        core_log(CORE_LOG_WARN, "front_window", "no screen to stream: %s", why.c_str());
        Notifications::instance()->show(pk_translate("Streamer configuration"),
                                        pk_translate("Screen sharing is not available") + ". " +
                                            pk_translate("Other computers cannot watch this screen"));
        answerWaitingViewers(false);
        return;
    }
    if (!grant.restoreToken.empty()) streamer_save_restore_token(grant.restoreToken);
    answerWaitingViewers(streamer_add_screencast(grant) >= 0);
}

void FrontWindow::onScreenCastClosed()
{
    // The user's "stop sharing" in the desktop, or the monitor gone: the
    // stream is over, and so is everything that showed it.
    streamer_remove_screencast();
    terminateStreaming(pk_translate("Screen sharing was stopped"), true);
    screenCast.reset();
    screenCastEnded = true;
}

bool FrontWindow::screenMissing() const
{
    const std::shared_ptr<PkConfig> config = PkConfig::instance();
    if (!config->pipewireCapture || config->sendRoles == STREAMER_ROLE_VIEWER_ONLY) return false;
    return !screenCast || !screenCast->active();
}

void FrontWindow::waitForScreen(std::shared_ptr<std::string> peerText, std::shared_ptr<PkMediaBindDescriptor> bind)
{
    waitingViewers.push_back({std::move(peerText), std::move(bind)});
    if (!screenWaitTimer.connected()) {
        std::weak_ptr<FrontWindow> weak = weak_from_this();
        screenWaitTimer = Glib::signal_timeout().connect(
            [weak] {
                if (std::shared_ptr<FrontWindow> self = weak.lock()) {
                    core_log(CORE_LOG_INFO, "front_window", "the desktop gave no screen in time: viewer turned away");
                    self->answerWaitingViewers(false);
                }
                return false;
            },
            FRONT_SCREEN_WAIT_MS);
    }
    // A session that is starting (the desktop's picker open) serves this
    // viewer too. Asked after the timer is set, so that an answer which
    // comes at once also ends the wait.
    if (!screenCast) askScreenCast();
}

void FrontWindow::answerWaitingViewers(bool admit)
{
    screenWaitTimer.disconnect();
    std::vector<WaitingViewer> waiting;
    waiting.swap(waitingViewers);
    for (const WaitingViewer &viewer : waiting) {
        if (admit)
            admitViewer(*viewer.peerText, *viewer.bind);
        else
            streamer_refuse_viewer(*viewer.bind);
    }
}
