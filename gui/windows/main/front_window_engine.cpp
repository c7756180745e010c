// The main window's side of the engine's events: the presence state, the
// start-up watchdog and what follows start-up, the notices of viewers and
// broadcasts, and the loss of a running capture device.
#include <algorithm>
#include <initializer_list>
#include <utility>

#include "core/clock.h"
#include "core/log.h"
#include "engine/devices.h"
#include "services/bind_channels.h"
#include "services/config.h"
#include "services/media.h"
#include "services/settings.h"
#include "services/user_texts.h"
#include "toolkit/display.h"
#include "toolkit/main_loop.h"
#include "toolkit/message_box.h"
#include "windows/main/front_window.h"
#include "windows/main/front_window_links.h"
#include "windows/main/streamer_setup.h"

namespace {

const char *const kModule = "front_window";

// What a bind event's toast calls the peer.
std::string peer_text(PkSession *node)
{
    // A null session gives an empty name, so the callers on the worker can pass the node on
    // unchecked.
    return node != nullptr ? pk_session_shown_name(*node) : std::string();
}

void toast(const Glib::ustring &title, const Glib::ustring &text)
{
    Notifications::instance()->show(title, text);
}

// What became of a settings file that did not read cleanly, for the user.
Glib::ustring settings_damage_text(const AppSettingsDamage &damage)
{
    Glib::ustring text = pk_translate("The settings file could not be read completely") + ": " + damage.file + ".\n";
    // An empty kept name means no copy was put aside, and the text then says that the file stays
    // as it is. The closing sentence about default values follows in both cases.
    if (!damage.kept.empty())
        text += pk_translate("It was kept as") + " " + damage.kept + ".\n";
    else
        text += pk_translate("It was left unchanged and the settings are not saved over it") + ".\n";
    return text + pk_translate("Settings that could not be read have their default values") + ".";
}

}  // namespace

// For example, "a", "" and "b" give "a b". When the strings are the window's own fields, the
// caller holds workerMutex, because the service's worker writes them.
std::string front_join_engine_texts(std::string &message, std::string &streamerError, std::string &viewerError)
{
    std::string joined;
    for (std::string *text : {&message, &streamerError, &viewerError}) {
        if (text->empty()) continue;
        // The blank goes in only once something has been joined, so a skipped first text leaves no
        // leading blank.
        if (!joined.empty()) joined += " ";
        joined += *text;
        // Emptied here so that one engine text is told with one disconnection and not again with
        // the next.
        text->clear();
    }
    return joined;
}

// ---- worker side ----

void FrontWindow::onDiscoveryState(int state)
{
    const uint32_t value = static_cast<uint32_t>(state);
    // The exchange stores the new state and returns the old one in a single step, so a repeated
    // state posts nothing. The posted call reads presenceState again: after a quick change from 1
    // to 3, both posts may show 3.
    if (presenceState.exchange(value) == value) return;
    post([](FrontWindow &window) { window.showDiscoveryState(); });
}

void FrontWindow::onStreamStarted(const PkMediaStreamDescriptor &stream)
{
    // Streams of another direction are no capture of this node and must not overwrite the recorded
    // capture ids.
    if (stream.direction != 0) return;
    const int32_t kind = pk_stream_name_kind(stream.streamName);
    if (kind != 0 && kind != 1) return;
    PkXID device = pk_media_current_device_id(static_cast<uint32_t>(kind));
    // The current id may be a placeholder for the default device or for none. It is replaced by
    // the id at index 0, because showEnvironmentChanged compares the recorded id with that of a
    // removed device.
    if (device == PkXID::fromText(DEFAULT_DEVICE_ID) || device == PkXID::fromText(NONE_ID))
        device = pk_media_device_id(static_cast<uint32_t>(kind), 0);
    // Taken only after the device queries, so the main loop never waits for them on this mutex.
    std::lock_guard<std::mutex> lock(workerMutex);
    (kind == 0 ? audioCaptureId : videoCaptureId) = device;
}

// Puts the placeholder back for the capture that ended, so that the later removal of its device no
// longer matches in showEnvironmentChanged and ends nothing.
void FrontWindow::onStreamStopped(const PkMediaStreamDescriptor &stream)
{
    if (stream.direction != 0) return;
    const int32_t kind = pk_stream_name_kind(stream.streamName);
    if (kind != 0 && kind != 1) return;
    std::lock_guard<std::mutex> lock(workerMutex);
    (kind == 0 ? audioCaptureId : videoCaptureId) = PkXID::fromText(NONE_ID);
}

void FrontWindow::onBindOpened(PkSession *node, const PkMediaBindDescriptor &bind)
{
    // Only a peer's request that this node answers is a viewer arriving.
    if (bind.kind != 2) return;
    // The name is read here because the session pointer is not carried into the post. The main
    // loop works with the text and the copied descriptor only.
    auto text = std::make_shared<std::string>(peer_text(node));
    auto copy = std::make_shared<PkMediaBindDescriptor>(bind);
    // Taken on the worker, before the post: time the post spends queued behind other main loop
    // work must not move the moment that showViewerConnected compares with the last stall.
    const int64_t toldMs = static_cast<int64_t>(core_clock_mono_ms());
    post([text, copy, toldMs](FrontWindow &window) { window.showViewerConnected(text, copy, toldMs); });
}

// Posts closes of every kind, unlike onBindOpened, since the end of this node's own viewing needs
// its channel unbound too. showViewerDisconnected tells the cases apart.
void FrontWindow::onBindClosed(PkSession *node, const PkMediaBindDescriptor &bind)
{
    auto text = std::make_shared<std::string>(peer_text(node));
    auto copy = std::make_shared<PkMediaBindDescriptor>(bind);
    post([text, copy](FrontWindow &window) { window.showViewerDisconnected(text, copy); });
}

void FrontWindow::onBroadcastStarted()
{
    post([](FrontWindow &window) { window.showBroadcastStarted(); });
}

void FrontWindow::onBroadcastStopped()
{
    post([](FrontWindow &window) { window.showBroadcastStopped(); });
}

void FrontWindow::onEnvironmentChanged(int32_t media, int32_t reserved, int32_t removed, const PkXID &deviceId,
                                       const std::string &value)
{
    (void)value;
    // Only events whose reserved value is 0 go further; the others end here without a post.
    if (reserved != 0) return;
    auto kind = std::make_shared<int>(media);
    auto changed = std::make_shared<int>(removed);
    auto id = std::make_shared<PkXID>(deviceId);
    post([kind, changed, id](FrontWindow &window) { window.showEnvironmentChanged(kind, changed, id); });
}

void FrontWindow::onMessage(const std::string &text)
{
    // Just the latest text is kept. It waits here, unseen by the user, until
    // showViewerDisconnected joins it with the two error texts.
    std::lock_guard<std::mutex> lock(workerMutex);
    lastMessage = text;
}

void FrontWindow::onStreamerError(const std::string &text)
{
    std::lock_guard<std::mutex> lock(workerMutex);
    lastStreamerError = text;
}

void FrontWindow::onViewerError(const std::string &text)
{
    std::lock_guard<std::mutex> lock(workerMutex);
    lastViewerError = text;
}

void FrontWindow::onEngineStarting()
{
    post([](FrontWindow &window) { window.reattachNotify(); });
}

// ---- main loop ----

bool FrontWindow::reattachNotify()
{
    // shared_from_this requires that a shared_ptr already owns the window, which holds here
    // because the post has locked its weak reference.
    std::shared_ptr<FrontWindow> self = shared_from_this();
    std::shared_ptr<PkCenterNotify> centre = PkCenterNotify::instance();
    // The show handler may have registered the window already: once only.
    centre->removeObserver(self);
    centre->addObserver(self);
    return false;
}

bool FrontWindow::showDiscoveryState()
{
    VeltranaAppInfo info;
    switch (presenceState.load()) {
    case FRONT_PRESENCE_OFFLINE:
    case FRONT_PRESENCE_NO_NETWORK:
        // Without a network no listed peer can be relied on, so all tiles give way to a single one
        // with the empty id. insertUserTile replaces that one when the first peer appears.
        clearUserTiles();
        addUserTileWidget(PkXID());
        if (discoveryStatus != nullptr)
            discoveryStatus->set_text(presenceState.load() == FRONT_PRESENCE_OFFLINE ? info.pleaseWaitText()
                                                                                     : info.noConnectionText());
        if (discoveryImage != nullptr) discoveryImage->hide();
        break;
    // The tiles stay as they are: the peers arrive through their own events.
    case FRONT_PRESENCE_ONLINE:
        if (discoveryStatus != nullptr) discoveryStatus->set_text(info.discoveryText());
        if (discoveryImage != nullptr) discoveryImage->show();
        break;
    default:
        // Leaves before presenceShown is set, so an unlisted value neither ends the start-up nor
        // counts as the first state.
        return false;
    }
    // After the watchdog's failure, its own path has run (or queued) the
    // end of start-up already.
    if (!presenceShown && !startupFailed)
        Glib::signal_timeout().connect(sigc::mem_fun(*this, &FrontWindow::afterStartup), FRONT_AFTER_STARTUP_MS);
    // Set after the test above, so exactly the first shown state schedules afterStartup. A second
    // run of that would start a second update timer.
    presenceShown = true;
    // Must follow the test above, because it clears startupFailed: called earlier, it would let
    // that test schedule afterStartup again.
    if (startupFailed) recoverLateStartup();
    return false;
}

void FrontWindow::recoverLateStartup()
{
    startupFailed = false;
    // The label buttons follow the menu: shown only while it is open.
    const bool expanded = aboutRightButton != nullptr && aboutRightButton->get_visible();
    // Only these two pairs return here. The other commands the watchdog hid depend on the role and
    // are left to showRoleCommands.
    for (const auto &[icon, label] : {std::pair<Gtk::Button *, Gtk::Button *>{evaluateButton, evaluateRightButton},
                                      std::pair<Gtk::Button *, Gtk::Button *>{settingsButton, settingsRightButton}}) {
        trackButtons(icon, label);
        if (icon != nullptr) icon->show();
        if (label != nullptr && expanded) label->show();
    }
    // The role's commands come with the streamer's configuration, which the
    // engine's start report runs when it has not run yet.
    if (streamerConfigured) showRoleCommands(PkConfig::instance()->sendRoles != STREAMER_ROLE_VIEWER_ONLY);
    // With the splash gone, afterStartup has enabled only what it tracked.
    if (splashBox == nullptr) setTrackedButtonsSensitive(true);
}

bool FrontWindow::onStartupWatchdog()
{
    // Any reported state ends the watch, and false removes the timer.
    if (presenceState.load() != FRONT_PRESENCE_NONE) return false;
    const int64_t now = static_cast<int64_t>(core_clock_mono_ms());
    // With the window created at 5000 ms, ticks up to and including 95000 ms go on waiting; the
    // first one after that declares the failure.
    if (createdAtMs + FRONT_STARTUP_LIMIT_MS >= now) return true;

    // Set before the error box runs its loop, so a state that arrives while the box is open goes
    // to recoverLateStartup.
    startupFailed = true;
    if (discoveryStatus != nullptr) discoveryStatus->set_text(pk_translate("Error"));
    for (Gtk::Widget *widget : std::initializer_list<Gtk::Widget *>{
             p2mRightButton, p2mButton, evaluateRightButton, evaluateButton, incomingRightButton, incomingButton,
             settingsRightButton, settingsButton})
        if (widget != nullptr) widget->hide();
    // Hiding alone would not last: the menu toggle shows the tracked label buttons again.
    // Untracked, they also stay out of setTrackedButtonsSensitive.
    untrackButtons(p2mButton, p2mRightButton);
    untrackButtons(evaluateButton, evaluateRightButton);
    untrackButtons(incomingButton, incomingRightButton);
    untrackButtons(settingsButton, settingsRightButton);
    if (viewerLabel != nullptr) viewerLabel->hide();
    addUserTileWidget(PkXID());
    // No presence state has scheduled the end of the start-up, so it is scheduled here; otherwise
    // the splash would stay and the remaining menu would remain insensitive.
    Glib::signal_timeout().connect(sigc::mem_fun(*this, &FrontWindow::afterStartup), FRONT_AFTER_STARTUP_MS);
    // The watchdog has ended before the box runs its own loop, so that no
    // second tick reports the failure again.
    startupTimer = sigc::connection();
    EvaluateDialog::showError(ownApplication(), selfWindow(), pk_translate("Error"),
                              pk_translate("Failed on start application"));
    return false;
}

// Ends the start-up once: removes the splash, enables the menu, shows what the settings call for
// and starts the update tick. It is scheduled either by the first presence state or by the
// watchdog, never by both.
bool FrontWindow::afterStartup()
{
    std::shared_ptr<AppSettings> settings = loadAppSettings();
    if (splashBox != nullptr) {
        // Destroyed through the toolkit: the overlay owns the box, and the
        // box's wrapper goes with it.
        gtk_widget_destroy(GTK_WIDGET(splashBox->gobj()));
        // Cleared because the box is destroyed; recoverLateStartup also reads the null as the sign
        // that the buttons were enabled already.
        splashBox = nullptr;
        splashImage = nullptr;
        // run() showed the window with an insensitive menu. From here on the tracked commands can
        // be used.
        setTrackedButtonsSensitive(true);
    }
    std::shared_ptr<AppSettingsManager> manager = AppSettingsManager::instance();
    // When the settings came from defaults, the licence window opens first, then the role notice
    // if it applies, and only then are the settings saved.
    if (manager->defaultsUsed) {
        Glib::RefPtr<Gtk::Application> application = ownApplication();
        std::shared_ptr<Gtk::Window> parent = PiApplication::resolveDialogParent(application, kZeroId, selfWindow());
        if (std::shared_ptr<EULAWindow> eula = PiApplication::open<EULAWindow>(application, parent)) {
            eula->set_modal(true);
            // The message that may follow belongs to the licence window, so it opens above that
            // modal window and not behind it.
            parent = eula;
        }
        if (PkConfig::instance()->sendRoles == 0) {
            showMessage<MessageDialog>(application, parent, pk_translate("Information"),
                                       pk_translate("This device does not support streaming mode") + ".\n" +
                                           pk_translate("The device will not be discoverable as the streamer") +
                                           ".\n" + pk_translate("App is switched to viewer only mode") + ".");
        }
        // Cleared so that the licence step is not taken again by this manager, then the settings
        // loaded at the top are written.
        manager->defaultsUsed = false;
        saveAppSettings(settings);
    }
    if (const std::optional<AppSettingsDamage> damage = manager->takeDamage()) {
        Glib::RefPtr<Gtk::Application> application = ownApplication();
        showMessage<MessageDialog>(application, PiApplication::resolveDialogParent(application, kZeroId, selfWindow()),
                                   pk_translate("Settings"), settings_damage_text(*damage));
    }
    // Started last, after the messages above. The connection is kept in a field so that the tick
    // can be ended from outside its handler.
    updateTimer = Glib::signal_timeout().connect(sigc::mem_fun(*this, &FrontWindow::onUpdateTimer),
                                                 FRONT_UPDATE_TICK_MS);
    return false;
}

// A request told right after this program stood still (stopped, suspended)
// may have waited in the network's queues through the stall, and its
// viewer may have gone meanwhile (given up on this node, or closed): the
// network has not found out yet. It is held until it can have, and
// answered only when its viewer is still listed and has not ended it.
bool FrontWindow::showViewerConnected(std::shared_ptr<std::string> peerText,
                                      std::shared_ptr<PkMediaBindDescriptor> bind, int64_t toldMs)
{
    // With a request told at 100000 ms, a stall counts when it ended after 97000 ms. One of 5000
    // ms that ended at 98000 holds the request; the same stall ended at 96000 does not.
    const int64_t stalledMs = pi_stall_watch_longest_ending_after(toldMs - FRONT_STALE_LOOKBACK_MS);
    if (stalledMs >= FRONT_STALE_STALL_MS) {
        core_log(CORE_LOG_DEBUG, "front_window",
                 "a viewer's request came after this program stood still for %lld ms: held for %d ms",
                 static_cast<long long>(stalledMs), FRONT_STALE_HOLD_MS);
        // The text is moved, but the descriptor is copied as a pointer because the timer below
        // still reads its sequence.
        heldRequests.push_back({std::move(peerText), bind});
        std::weak_ptr<FrontWindow> weak = weak_from_this();
        // The timer holds the window weakly and the sequence by value, so it does nothing once the
        // window is gone. It needs no cancelling when the request ends early, since
        // settleHeldRequest then finds no entry.
        Glib::signal_timeout().connect_once(
            [weak, sequence = bind->bindSequenceId] {
                if (std::shared_ptr<FrontWindow> self = weak.lock()) self->settleHeldRequest(sequence);
            },
            FRONT_STALE_HOLD_MS);
        return false;
    }
    answerRequest(std::move(peerText), std::move(bind));
    return false;
}

void FrontWindow::settleHeldRequest(const PkXID &sequence)
{
    const auto held = std::find_if(heldRequests.begin(), heldRequests.end(), [&](const WaitingViewer &request) {
        return request.bind->bindSequenceId == sequence;
    });
    // Ended while held: its close has dropped it.
    if (held == heldRequests.end()) return;
    // Copied before the erase, which invalidates the iterator; the copy keeps the text and the
    // descriptor alive for the rest of the method.
    const WaitingViewer request = *held;
    heldRequests.erase(held);
    // A session still found for the peer means the network has not given it up during the hold, so
    // the request is treated as live.
    if (PkCenterNotify::instance()->findSession(request.bind->peer)) {
        answerRequest(request.peerText, request.bind);
        return;
    }
    core_log(CORE_LOG_DEBUG, "front_window", "a viewer's request outlived its viewer: dropped");
    // Remembered so that the close of this request passes in silence: the user was never told of
    // this viewer.
    droppedRequests.push_back(sequence);
    streamer_refuse_viewer(*request.bind);
}

void FrontWindow::answerRequest(std::shared_ptr<std::string> peerText, std::shared_ptr<PkMediaBindDescriptor> bind)
{
    // Recorded at most once per sequence, because the close erases a single entry. It happens
    // before the screen test, so a request that has to wait for the screen counts as asked too.
    if (std::find(answeredRequests.begin(), answeredRequests.end(), bind->bindSequenceId) == answeredRequests.end())
        answeredRequests.push_back(bind->bindSequenceId);
    // Answered without a screen, the viewer would wait for a picture that
    // never comes.
    if (screenMissing()) {
        waitForScreen(std::move(peerText), std::move(bind));
        return;
    }
    admitViewer(*peerText, *bind);
}

void FrontWindow::admitViewer(const std::string &peerText, const PkMediaBindDescriptor &bind)
{
    const Glib::ustring source = channelDisplayName(bind.channel);
    Notifications::instance()->showUserConnected(peerText, source);
    // The channel is entered in the binder with its peer and sequence first; the bind that follows
    // names it by the channel alone.
    pk_binder_add_channel(bind.channel, bind.peer, bind.bindSequenceId, bind.kind);
    pk_binder_bind(bind.channel);
    // During a broadcast the keep-awake request is not taken per viewer: showBroadcastStarted
    // takes it and showBroadcastStopped ends it.
    if (PkConfig::instance()->broadcastChannels == 0 && PkBinder::instance()->mode != PK_BINDER_MODE_BROADCAST)
        keepDisplayAwake();
}

bool FrontWindow::showViewerDisconnected(std::shared_ptr<std::string> peerText,
                                         std::shared_ptr<PkMediaBindDescriptor> bind)
{
    // A request that never reached the user ends as quietly as it came.
    const auto sameRequest = [&](const WaitingViewer &request) {
        return request.bind->bindSequenceId == bind->bindSequenceId;
    };
    // Evaluated ahead of the condition below, so that a hit in heldRequests cannot short-circuit
    // it and leave the sequence in droppedRequests.
    const bool wasDropped = std::erase(droppedRequests, bind->bindSequenceId) > 0;
    if (std::erase_if(heldRequests, sameRequest) > 0 || wasDropped) {
        core_log(CORE_LOG_DEBUG, "front_window", "a viewer's request ended before it was answered");
        return false;
    }
    // A held request that ended (the viewer gave up, or was turned away)
    // is not answered later.
    std::erase_if(waitingViewers, [&](const WaitingViewer &waiting) {
        return waiting.bind->channel == bind->channel && waiting.bind->bindSequenceId == bind->bindSequenceId;
    });
    // With nobody left waiting, the time limit has nothing to turn away. While others wait, it
    // keeps running for them.
    if (waitingViewers.empty()) screenWaitTimer.disconnect();
    const Glib::ustring source = channelDisplayName(bind->channel);
    // Kind 2 is the close of a binding this node answered, or the streamer's
    // end of this node's own viewing: the playback window tells that one,
    // with the cause it knows.
    const auto answered = std::find(answeredRequests.begin(), answeredRequests.end(), bind->bindSequenceId);
    // Saved before the erase, since the iterator cannot be compared afterwards.
    const bool asked = answered != answeredRequests.end();
    if (asked) answeredRequests.erase(answered);
    // Looked up before the unbind below, which may take the channel out of the binder.
    const std::shared_ptr<PkBinderChannel> own = PkBinder::instance()->findChannel(bind->channel);
    // A channel still in the binder decides by its own kind, 1 being this node's viewing. If the
    // playback window has released it, the sequence decides: one never recorded in
    // answeredRequests was this node's viewing, a recorded one was a viewer.
    const bool viewing = own ? own->kind == 1 : !asked;
    pk_binder_unbind(bind->channel, false);
    std::string joined;
    {
        std::lock_guard<std::mutex> lock(workerMutex);
        // Only the joining runs under the lock; the notice is shown after its release, so the
        // worker is not held up by it.
        joined = front_join_engine_texts(lastMessage, lastStreamerError, lastViewerError);
    }
    // The end of an answered viewer is told even without engine text. Other closes are told only
    // when the engine left a text, and nothing is lost on this return because the joined text is
    // empty.
    if ((bind->kind != 2 || viewing) && joined.empty()) return false;
    Notifications::instance()->showUserDisconnected(*peerText, source, joined);
    // A running broadcast still needs the display, so its request stays until the broadcast stops.
    if (PkBinder::instance()->mode != PK_BINDER_MODE_BROADCAST) allowDisplaySleep();
    return false;
}

bool FrontWindow::showBroadcastStarted()
{
    const uint32_t channels = PkConfig::instance()->broadcastChannels;
    toast(pk_translate("Information"), pk_translate("Live broadcast is started") + ". " +
                                           Glib::ustring::compose("%1: %2", pk_translate("Channels"), channels));
    // The overview takes the place of the windows for incoming viewers, which are hidden next.
    presentTotalWindow();
    IncomingWindowsManager::instance()->hideAll(ownApplication());
    keepDisplayAwake();
    return false;
}

bool FrontWindow::showBroadcastStopped()
{
    toast(pk_translate("Information"), pk_translate("Live broadcast is stopped"));
    Glib::RefPtr<Gtk::Application> application = ownApplication();
    PiApplication::hideWindow<TotalWindow>(application, kZeroId);
    IncomingWindowsManager::instance()->hideAll(application);
    // Ends the request that showBroadcastStarted took.
    allowDisplaySleep();
    return false;
}

bool FrontWindow::showEnvironmentChanged(std::shared_ptr<int> kind, std::shared_ptr<int> changed,
                                         std::shared_ptr<PkXID> deviceId)
{
    // The value is the event's removed flag: with 0 no device has gone, and streaming goes on.
    if (*changed == 0) return false;
    PkXID running;
    {
        std::lock_guard<std::mutex> lock(workerMutex);
        // Copied under the lock, so that the comparison and the teardown below run without it.
        running = *kind == 0 ? audioCaptureId : videoCaptureId;
    }
    // For audio (0) and video (1) only the loss of the recorded capture matters: if camera X goes
    // while Y is recorded, nothing happens. A removal of any other kind always goes on to the
    // termination.
    if ((*kind == 0 || *kind == 1) && *deviceId != running) return false;
    // With false, a removal while nobody is connected shows no notice.
    terminateStreaming(pk_translate("Environment configuration was changed"), false);
    return false;
}

void FrontWindow::terminateStreaming(const Glib::ustring &reason, bool alwaysNotify)
{
    Glib::RefPtr<Gtk::Application> application = ownApplication();
    std::shared_ptr<PkBinder> binder = PkBinder::instance();
    // The empty id stands for all channels, here and in the unbind below.
    if (binder->isActive(PkXID())) {
        pk_binder_unbind(PkXID(), false);
        toast(pk_translate("Streamer configuration"), reason + ". " + pk_translate("All connections were terminated"));
        PiApplication::hideWindow<VideoWindow>(application, kZeroId);
        IncomingWindowsManager::instance()->hideAll(application);
    } else if (alwaysNotify) {
        toast(pk_translate("Streamer configuration"), reason);
    }
    // Tested apart from the connections, since a broadcast can run while no channel is active.
    if (binder->mode == PK_BINDER_MODE_BROADCAST) {
        PiApplication::hideWindow<TotalWindow>(application, kZeroId);
        pk_binder_stop_broadcast(false);
        // Reset together with the broadcast, because admitViewer takes the keep-awake request only
        // when this count is 0 and the binder is out of broadcast mode.
        PkConfig::instance()->broadcastChannels = 0;
    }
    allowDisplaySleep();
}

void FrontWindow::setTrackedButtonsSensitive(bool sensitive)
{
    // Neither list is tested for null, so trackButtons has to keep a missing right-hand widget out
    // of them.
    for (Gtk::Widget *widget : leftButtons) widget->set_sensitive(sensitive);
    for (Gtk::Widget *widget : rightButtons) widget->set_sensitive(sensitive);
}

void FrontWindow::presentTotalWindow()
{
    Glib::RefPtr<Gtk::Application> application = ownApplication();
    // Raising comes first so that a second overview is not opened; a false result means there was
    // none to raise, and a new one is opened without a parent.
    if (!PiApplication::raiseWindow<TotalWindow>(application, kZeroId))
        PiApplication::openWindow<TotalWindow>(application, nullptr);
}

void FrontWindow::keepDisplayAwake() { PkDisplay::instance()->keepAwake(); }

void FrontWindow::allowDisplaySleep() { PkDisplay::instance()->allowSleep(); }
