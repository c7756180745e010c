// The main window's construction, lifecycle, side-menu commands and
// generated styling. Peer tiles: front_window_tiles.cpp; engine state and
// notices: front_window_engine.cpp.
#include "windows/main/front_window.h"

#include <gdk/gdkkeysyms.h>
#include <gtkmm/infobar.h>

#include <memory>
#include <string>
#include <utility>
#include <vector>

#include "core/clock.h"
#include "core/log.h"
#include "core/names.h"
#include "engine/codes.h"
#include "engine/devices.h"
#include "engine/node.h"
#include "services/bind_channels.h"
#include "services/user_texts.h"
#include "toolkit/accessible.h"
#include "toolkit/css.h"
#include "toolkit/message_box.h"
#include "toolkit/pixbuf.h"
#include "windows/main/front_window_links.h"

namespace {

const char *const kModule = "front_window";

// One theme's colours; any theme other than light or dark gets all black.
struct FrontPalette {
    unsigned text = 0, separator = 0, splash = 0, side = 0, iconHover = 0, iconPressed = 0, labelHover = 0,
             labelPressed = 0, tiles = 0, main = 0;
};

FrontPalette palette_of(int theme)
{
    // The values are matched to FrontPalette's fields by position, so a field added or moved there
    // needs the same change in both lists; the compiler would accept shifted colours without a
    // word.
    if (theme == 0)
        return {0x000000, 0xCECECE, 0xF5F5F5, 0xE4E4E2, 0xD0D0D0, 0xBABABA, 0x303030, 0x606060, 0xF0F0F0, 0xF0F0F0};
    if (theme == 1)
        return {0xFFFFFF, 0x303030, 0x1F1F1F, 0x101010, 0x323232, 0x404040, 0xA0A0A0, 0x707070, 0x212121, 0x212121};
    return {};
}

// Cuts the fraction off rather than rounding: 16.25 becomes 16, and 16.9 would too.
int scaled(double value) { return static_cast<int>(value); }

// At the image's scale factor, and again when that changes (setImage).
void set_png(Gtk::Image *image, uint32_t id, int width, int height)
{
    if (image == nullptr) return;
    const std::vector<uint8_t> bytes = loadPngResource(id);
    PiPixbuf::setImage(*image, std::vector<char>(bytes.begin(), bytes.end()), PI_PIXBUF_KIND_ENCODED, width, height);
}

template <class W>
void take(const Glib::RefPtr<Gtk::Builder> &builder, const char *id, W *&widget)
{
    // gtkmm's Builder leaves the pointer null when the interface has no such id, which is why the
    // code below tests a widget before using it.
    builder->get_widget(id, widget);
}

void hide_if(Gtk::Widget *widget)
{
    if (widget != nullptr) widget->hide();
}

// A side-menu entry's mnemonic sits on its label button, which the closed
// menu hides, and GTK skips a hidden mnemonic target. While the label is
// hidden its picture button answers the same key, read from the label (so
// in the interface's language); once the label shows again the key is
// handed back, since two shown targets of one key only take the focus in
// turn instead of running the entry. A window keeps the mnemonics it was
// given until they are taken back, and complains of each one left when it
// is finalized: the key goes back when the picture leaves the window too
// (the window's destruction takes its children out before it ends).
void lend_mnemonic_while_hidden(Gtk::Button &label, Gtk::Button &icon)
{
    GtkWidget *const labelWidget = GTK_WIDGET(label.gobj());
    GtkWidget *const iconWidget = GTK_WIDGET(icon.gobj());
    // The key now registered for the picture, or GDK_KEY_VoidSymbol when nothing is lent. Both
    // handlers below share this one cell and must keep it in step with the window, so that each
    // key lent is taken back once. The signal handler holds its own heap copy of the shared_ptr,
    // deleted together with its closure.
    auto lent = std::make_shared<guint>(GDK_KEY_VoidSymbol);
    // The toolkit's own signal: while the window is being destroyed, its
    // C++ wrapper may be half gone.
    g_signal_connect_data(
        iconWidget, "hierarchy-changed",
        G_CALLBACK(+[](GtkWidget *widget, GtkWidget *previous, gpointer data) {
            guint &key = **static_cast<std::shared_ptr<guint> *>(data);
            // The signal also comes when the picture is first put into a window; there is no
            // previous window then and nothing to take back.
            if (key == GDK_KEY_VoidSymbol || !GTK_IS_WINDOW(previous)) return;
            // The picture may have moved to another parent inside the same window, in which case
            // the key stays valid.
            if (gtk_widget_get_toplevel(widget) == previous) return;
            gtk_window_remove_mnemonic(GTK_WINDOW(previous), key, widget);
            key = GDK_KEY_VoidSymbol;
        }),
        new std::shared_ptr<guint>(lent),
        [](gpointer data, GClosure *) { delete static_cast<std::shared_ptr<guint> *>(data); }, GConnectFlags(0));
    // Works out the state afresh on each call: it takes back whatever is lent, then lends again if
    // the label is hidden. That makes it fit for all three signals connected below and harmless
    // when called twice in a row.
    const auto follow = [labelWidget, iconWidget, lent] {
        // A window being taken down lends nothing more; the handler above
        // takes back what it lent.
        GtkWidget *top = gtk_widget_get_toplevel(labelWidget);
        if (!GTK_IS_WINDOW(top) || gtk_widget_in_destruction(top) || gtk_widget_in_destruction(labelWidget)) return;
        // The old key must be removed by its stored value, since the label's text may have changed
        // already. If "_Settings" becomes "_Options", s is removed here and o is added at the end.
        if (*lent != GDK_KEY_VoidSymbol) gtk_window_remove_mnemonic(GTK_WINDOW(top), *lent, iconWidget);
        *lent = GDK_KEY_VoidSymbol;
        // The mnemonic is read from the button's text child; a button whose child is something
        // other than a label lends nothing.
        GtkWidget *text = gtk_bin_get_child(GTK_BIN(labelWidget));
        if (gtk_widget_get_visible(labelWidget) || !GTK_IS_LABEL(text)) return;
        const guint key = gtk_label_get_mnemonic_keyval(GTK_LABEL(text));
        if (key == GDK_KEY_VoidSymbol) return;
        gtk_window_add_mnemonic(GTK_WINDOW(top), key, iconWidget);
        *lent = key;
    };
    label.signal_show().connect(follow);
    label.signal_hide().connect(follow);
    label.property_label().signal_changed().connect(follow);
    // No signal reports the state the buttons already have, so the first pass is made by hand.
    follow();
}

}  // namespace

FrontWindow::FrontWindow(GtkApplicationWindow *cobject, const Glib::RefPtr<Gtk::Builder> &builder)
    : VeltranaWindow<Gtk::ApplicationWindow>(cobject)
{
    audioCaptureId = PkXID::fromText(NONE_ID);
    videoCaptureId = PkXID::fromText(NONE_ID);
    scaler.update(false, AppSize{});

    take(builder, "splash_overlay", splashOverlay);
    take(builder, "splash_box", splashBox);
    take(builder, "splash_image", splashImage);
    take(builder, "top_overlay", topOverlay);
    take(builder, "down_overlay", downOverlay);
    take(builder, "discovery_box", discoveryBox);
    take(builder, "users_box", usersBox);
    take(builder, "users_viewport", usersViewport);
    take(builder, "logo_image", logoImage);
    take(builder, "cover_box", coverBox);
    take(builder, "main_box", mainBox);
    take(builder, "side_grid", sideGrid);
    take(builder, "menu_button", menuButton);
    take(builder, "p2m_button", p2mButton);
    take(builder, "incoming_button", incomingButton);
    take(builder, "instruction_button", instructionButton);
    take(builder, "settings_button", settingsButton);
    take(builder, "evaluate_button", evaluateButton);
    take(builder, "update_button", updateButton);
    take(builder, "about_button", aboutButton);
    take(builder, "menu_image", menuImage);
    take(builder, "p2m_image", p2mImage);
    take(builder, "incoming_image", incomingImage);
    take(builder, "instruction_image", instructionImage);
    take(builder, "settings_image", settingsImage);
    take(builder, "evaluate_image", evaluateImage);
    take(builder, "update_image", updateImage);
    take(builder, "about_image", aboutImage);
    take(builder, "menu_right_label", menuRightLabel);
    take(builder, "p2m_right_button", p2mRightButton);
    take(builder, "incoming_right_button", incomingRightButton);
    take(builder, "instruction_right_button", instructionRightButton);
    take(builder, "settings_right_button", settingsRightButton);
    take(builder, "evaluate_right_button", evaluateRightButton);
    take(builder, "update_right_button", updateRightButton);
    take(builder, "about_right_button", aboutRightButton);
    take(builder, "menu_separator", menuSeparator);
    take(builder, "top_separator", topSeparator);
    take(builder, "bottom_separator", bottomSeparator);
    take(builder, "discovery_image", discoveryImage);
    take(builder, "discovery_status", discoveryStatus);
    take(builder, "viewer_label", viewerLabel);

    // Needs mainBox, so it has to follow the lookups above.
    buildNoticeLine();

    VeltranaAppInfo info;
    if (discoveryStatus != nullptr) discoveryStatus->set_text(info.initializingText());
    if (viewerLabel != nullptr) viewerLabel->set_text(pk_translate("VIEWER ONLY"));
    // N_ just marks the texts for the translation catalogue; the loop below translates them with
    // pk_translate at run time.
    const struct {
        Gtk::Button *icon;
        Gtk::Button *label;
        const char *text;
    } pairs[] = {
        {p2mButton, p2mRightButton, N_("Multichannel streamer")},
        {incomingButton, incomingRightButton, N_("Incoming connection")},
        {instructionButton, instructionRightButton, N_("Instruction")},
        {settingsButton, settingsRightButton, N_("Settings")},
        {evaluateButton, evaluateRightButton, N_("Performance evaluation")},
        {updateButton, updateRightButton, N_("Check for updates")},
        {aboutButton, aboutRightButton, N_("About")},
    };
    // The picture button of an entry is its one Tab stop (the label button
    // takes no focus); the label button carries the entry's mnemonic.
    std::vector<std::pair<Gtk::Button *, Glib::ustring>> labels;
    for (const auto &pair : pairs) {
        const Glib::ustring text = pk_translate(pair.text);
        labels.emplace_back(pair.label, text);
        if (pair.icon != nullptr) pi_set_tooltip_name(*pair.icon, text);
    }
    pi_set_button_texts(labels);
    for (const auto &pair : pairs)
        if (pair.icon != nullptr && pair.label != nullptr) lend_mnemonic_while_hidden(*pair.label, *pair.icon);
    if (menuButton != nullptr) pi_set_tooltip_name(*menuButton, pk_translate("Options"));

    if (usersBox != nullptr) {
        usersBox->set_can_focus(true);
        usersBox->add_events(Gdk::KEY_PRESS_MASK | Gdk::KEY_RELEASE_MASK);
        // Connected after the box's own handler, so it receives the keys which that one left
        // unhandled.
        usersBox->signal_key_press_event().connect(sigc::mem_fun(*this, &FrontWindow::onUsersKeyPress), true);
    }
    if (menuButton != nullptr) menuButton->signal_clicked().connect(sigc::mem_fun(*this, &FrontWindow::onMenuClicked));
    // The picture and the label button of an entry are connected to the same command, so the entry
    // works alike with the menu open or closed.
    const auto connect = [this](Gtk::Button *button, void (FrontWindow::*command)()) {
        if (button != nullptr) button->signal_clicked().connect(sigc::mem_fun(*this, command));
    };
    connect(p2mButton, &FrontWindow::onMultichannelClicked);
    connect(incomingButton, &FrontWindow::onIncomingClicked);
    connect(instructionButton, &FrontWindow::onInstructionClicked);
    connect(settingsButton, &FrontWindow::onSettingsClicked);
    connect(evaluateButton, &FrontWindow::onEvaluateClicked);
    connect(aboutButton, &FrontWindow::onAboutClicked);
    connect(p2mRightButton, &FrontWindow::onMultichannelClicked);
    connect(incomingRightButton, &FrontWindow::onIncomingClicked);
    connect(instructionRightButton, &FrontWindow::onInstructionClicked);
    connect(settingsRightButton, &FrontWindow::onSettingsClicked);
    connect(evaluateRightButton, &FrontWindow::onEvaluateClicked);
    connect(updateRightButton, &FrontWindow::onUpdateClicked);
    connect(aboutRightButton, &FrontWindow::onAboutClicked);
    connect(updateButton, &FrontWindow::onUpdateClicked);

    // The window starts at the second size level; with fewer than two levels it falls back to the
    // minimum one.
    const AppSize start = scaler.levels.size() >= 2 ? scaler.levels[1] : scaler.minimumLevel;
    // Recorded before the resize: when the first allocation has exactly this size, onSizeAllocate
    // finds nothing changed and skips the layout work that the constructor does itself a few lines
    // below.
    scaler.currentLevel = start;
    if (start.valid()) resize(static_cast<int>(start.width), static_cast<int>(start.height));
    if (scaler.minimumLevel.valid()) {
        Gdk::Geometry hints{};
        hints.min_width = static_cast<int>(scaler.minimumLevel.width);
        hints.min_height = static_cast<int>(scaler.minimumLevel.height);
        set_geometry_hints(*this, hints, Gdk::HINT_MIN_SIZE);
    }
    // The true sets the bar heights and font sizes as well. The restyle that follows passes false
    // and would leave them unset.
    applySizeStep(start, true);
    restyle(PiTheme::instance()->effectiveTheme());

    signal_show().connect(sigc::mem_fun(*this, &FrontWindow::onShow), true);
    signal_hide().connect(sigc::mem_fun(*this, &FrontWindow::onHide), true);
    set_title(info.productName(false, false));
    createdAtMs = static_cast<int64_t>(core_clock_mono_ms());
    signal_size_allocate().connect(sigc::mem_fun(*this, &FrontWindow::onSizeAllocate), true);
    startupTimer = Glib::signal_timeout().connect(sigc::mem_fun(*this, &FrontWindow::onStartupWatchdog),
                                                  FRONT_STARTUP_TICK_MS);
}

FrontWindow::~FrontWindow()
{
    // Both timers call into this window, so they are stopped before its tiles are torn down.
    startupTimer.disconnect();
    updateTimer.disconnect();
    clearUserTiles();
}

Glib::RefPtr<Gtk::Application> FrontWindow::ownApplication() { return get_application(); }

std::shared_ptr<Gtk::Window> FrontWindow::selfWindow()
{
    // Unlike shared_from_this, lock() gives null instead of throwing when no shared_ptr owns the
    // window, as during construction or destruction. The returned pointer shares ownership with
    // the window, so a dialog holding it keeps its parent alive.
    std::shared_ptr<FrontWindow> self = weak_from_this().lock();
    return std::shared_ptr<Gtk::Window>(self, static_cast<Gtk::Window *>(self.get()));
}

// ---- structure and lifecycle ----

int FrontWindow::run()
{
    // This shows the whole widget tree, including the parts that must start hidden. The viewer
    // label and the label half of the side menu are therefore hidden again below, and a show_all
    // added later in this method would undo that.
    show_all();
    trackButtons(menuButton, nullptr);
    trackButtons(p2mButton, p2mRightButton);
    trackButtons(incomingButton, incomingRightButton);
    trackButtons(instructionButton, instructionRightButton);
    trackButtons(settingsButton, settingsRightButton);
    trackButtons(evaluateButton, evaluateRightButton);
    trackButtons(aboutButton, aboutRightButton);
    trackButtons(updateButton, updateRightButton);
    setTrackedButtonsSensitive(false);
    hide_if(viewerLabel);
    // The constructor's restyle ran while rightButtons was still empty, so the label buttons got
    // no style then. This second pass has to come after the trackButtons calls.
    restyle(PiTheme::instance()->effectiveTheme());
    if (rightButtons.empty()) {
        if (menuRightLabel != nullptr) menuRightLabel->show();
    } else {
        // The menu starts closed. Hiding a label button also emits its hide signal, on which the
        // picture button takes over the entry's mnemonic.
        for (Gtk::Widget *widget : rightButtons) widget->hide();
        hide_if(menuRightLabel);
    }
    if (sideGrid != nullptr) sideGrid->queue_draw();
    return 0;
}

void FrontWindow::trackButtons(Gtk::Widget *left, Gtk::Widget *right)
{
    // Null widgets and those already listed are passed over. The menu button can thus be tracked
    // without a label half, and calling run() again adds no duplicates, which would make
    // onMenuClicked toggle a label twice and leave it as it was.
    const auto add = [](std::vector<Gtk::Widget *> &list, Gtk::Widget *widget) {
        if (widget == nullptr) return;
        for (Gtk::Widget *listed : list)
            if (listed == widget) return;
        list.push_back(widget);
    };
    add(leftButtons, left);
    add(rightButtons, right);
}

void FrontWindow::untrackButtons(Gtk::Widget *left, Gtk::Widget *right)
{
    // Removing the first match is enough because trackButtons lists a widget once at most; null or
    // unlisted widgets change nothing.
    const auto erase = [](std::vector<Gtk::Widget *> &list, Gtk::Widget *widget) {
        for (auto it = list.begin(); it != list.end(); ++it) {
            if (*it == widget) {
                list.erase(it);
                return;
            }
        }
    };
    erase(leftButtons, left);
    erase(rightButtons, right);
}

void FrontWindow::onMenuClicked()
{
    // Each label button flips by its own visible flag, and the flag here turns true as soon as one
    // of them was shown. The menu's title then follows the buttons: all hidden before means all
    // shown now, title included. With no label buttons at all, the title is shown.
    bool wasExpanded = false;
    for (Gtk::Widget *widget : rightButtons) {
        if (widget->get_visible()) {
            widget->hide();
            wasExpanded = true;
        } else {
            widget->show();
        }
    }
    if (menuRightLabel != nullptr) {
        if (wasExpanded)
            menuRightLabel->hide();
        else
            menuRightLabel->show();
    }
    if (sideGrid != nullptr) sideGrid->queue_draw();
}

void FrontWindow::buildNoticeLine()
{
    // Without mainBox none of the notice widgets is created. The revealer, title and text are made
    // together, so showBalloonNotice tests the revealer alone before it uses all three.
    if (mainBox == nullptr) return;
    // Below the logo row and its separator, above the tiles.
    constexpr int kNoticePosition = 2;
    // Gtk::manage hands each widget to the container it is put into, so the members are plain
    // pointers that must not be deleted here.
    noticeRevealer = Gtk::manage(new Gtk::Revealer());
    auto *bar = Gtk::manage(new Gtk::InfoBar());
    auto *lines = Gtk::manage(new Gtk::Box(Gtk::ORIENTATION_VERTICAL, 2));
    noticeTitle = Gtk::manage(new Gtk::Label());
    noticeText = Gtk::manage(new Gtk::Label());
    noticeTitle->set_xalign(0.0f);
    noticeText->set_xalign(0.0f);
    noticeText->set_line_wrap(true);
    Pango::AttrList bold;
    Pango::Attribute weight = Pango::Attribute::create_attr_weight(Pango::WEIGHT_BOLD);
    bold.insert(weight);
    noticeTitle->set_attributes(bold);
    lines->pack_start(*noticeTitle, false, true);
    lines->pack_start(*noticeText, false, true);
    bar->set_message_type(Gtk::MESSAGE_INFO);
    // InfoBar returns its content area as a plain Widget; it is a box underneath, so it has to be
    // cast to a container before anything can be added.
    dynamic_cast<Gtk::Container *>(bar->get_content_area())->add(*lines);
    noticeRevealer->add(*bar);
    // The revealer itself stays visible and keeps its child folded away. A notice then needs no
    // more than set_reveal_child, and the show_all in run() does not unfold an empty bar.
    noticeRevealer->set_reveal_child(false);
    mainBox->pack_start(*noticeRevealer, false, true);
    // pack_start puts the line after the children already there, so it is moved up to its place
    // afterwards.
    mainBox->reorder_child(*noticeRevealer, kNoticePosition);
    noticeRevealer->show_all();
}

void FrontWindow::showBalloonNotice(const std::string &title, const std::string &text)
{
    if (noticeRevealer == nullptr) return;
    // Plain text: a peer's name may hold markup characters.
    noticeTitle->set_text(title);
    noticeText->set_text(text);
    noticeRevealer->set_reveal_child(true);
    // The previous notice's timer has to go first, or it would close the new notice too early: a
    // second notice arriving one second before the first one's end would be visible for just that
    // second.
    noticeTimer.disconnect();
    noticeTimer = Glib::signal_timeout().connect(sigc::mem_fun(*this, &FrontWindow::hideBalloonNotice),
                                                 PI_MENU_BALLOON_TIMEOUT_MS);
}

bool FrontWindow::hideBalloonNotice()
{
    if (noticeRevealer != nullptr) noticeRevealer->set_reveal_child(false);
    // False ends the timeout after one call. onHide calls this method directly as well and ignores
    // the result.
    return false;
}

void FrontWindow::onShow()
{
    // shared_from_this throws when no shared_ptr owns the window, so the window must be held by
    // one before it is shown.
    std::shared_ptr<FrontWindow> self = shared_from_this();
    PiMenu::instance()->setView(self);
    const std::shared_ptr<PkDeam> facade = PkDeam::instance();
    // Registered before hasStarted is asked. A start that falls between the two steps is then
    // noticed at least once, at worst twice; in the opposite order it could be missed altogether.
    facade->addListener(self);
    // An engine that came up before the window was shown (a first start
    // shows the licence first; a busy machine is slow to map windows) has
    // told its start to nobody: the window configures it all the same.
    // configureStreamer runs once per start however often it is posted.
    if (facade->hasStarted()) post([](FrontWindow &window) { window.configureStreamer(); });
    std::shared_ptr<PkCenterNotify> centre = PkCenterNotify::instance();
    // A window shown again must not be called twice for every event.
    centre->removeObserver(self);
    // Has to come before the presence query is posted below, so that the answer finds the window
    // already observing.
    centre->addObserver(self);
    // The presence query's answer arrives as onDiscoveryState, even when it
    // repeats the last state; with no engine running nothing is posted and
    // the watchdog reports it.
    centre->resetPresenceState();
    if (engine_node_running() != nullptr) engine_post_command(ENGINE_CMD_PRESENCE_QUERY, nullptr, 0);
    // A hidden window is no theme listener, as onHide ends that, so a theme change in the meantime
    // is caught up with here.
    restyle(PiTheme::instance()->effectiveTheme());
    PiTheme::instance()->addListener(self);
    PkWeb::instance()->addListener(self);
}

void FrontWindow::onHide()
{
    // Holds the window for the whole handler, because dismissWindow at the end may release another
    // reference to it while members are still in use.
    std::shared_ptr<FrontWindow> self = shared_from_this();
    PiMenu::instance()->clearView(this);
    noticeTimer.disconnect();
    hideBalloonNotice();
    // Zero means that no request is pending. The cancel comes before the window stops listening,
    // and the reset keeps a second hide from cancelling the same id again.
    if (pendingWebRequest != 0) {
        PkWeb::instance()->cancel(pendingWebRequest);
        pendingWebRequest = 0;
    }
    PkWeb::instance()->removeListener(self);
    PiTheme::instance()->removeListener(self);
    PkCenterNotify::instance()->removeObserver(self);
    PkDeam::instance()->removeListener(self);
    if (startupTimer.connected()) startupTimer.disconnect();
    startupTimer = sigc::connection();
    if (updateTimer.connected()) updateTimer.disconnect();
    updateTimer = sigc::connection();

    Glib::RefPtr<Gtk::Application> application = ownApplication();
    IncomingWindowsManager::instance()->hideAll(application);
    PiApplication::hideOtherWindows(application, selfWindow());
    // The destructor clears the tiles once more, so clearUserTiles must cope with an empty list.
    clearUserTiles();
    PiApplication::dismissWindow<FrontWindow>(application, kZeroId);
}

// ---- commands of the side menu ----

void FrontWindow::onMultichannelClicked()
{
    // In broadcast mode the entry leads to the TotalWindow of the running broadcast; in any other
    // mode it opens P2MDialog.
    if (PkBinder::instance()->mode == PK_BINDER_MODE_BROADCAST) {
        presentTotalWindow();
        return;
    }
    PiApplication::openDialog<P2MDialog>(ownApplication(), selfWindow(), kZeroId);
}

void FrontWindow::onIncomingClicked()
{
    Glib::RefPtr<Gtk::Application> application = ownApplication();
    std::shared_ptr<PkBinder> binder = PkBinder::instance();
    // A broadcast has one window for all its channels, requested with the zero id, so no channel
    // has to be looked up.
    if (binder->mode == PK_BINDER_MODE_BROADCAST) {
        IncomingWindowsManager::instance()->showWindow(application, PkXID());
        return;
    }
    std::shared_ptr<PkBinderChannel> bound;
    // The first channel in the sent state decides and the search stops there; empty slots are
    // skipped. If that channel is of kind 2, its window is shown under the key of
    // p2p.bnd.00000000.chnl. Another kind, or no such channel, ends in the message below.
    for (const std::shared_ptr<PkBinderChannel> &channel : binder->channels) {
        if (channel && channel->state == PK_BINDER_CHANNEL_SENT) {
            bound = channel;
            break;
        }
    }
    if (bound && bound->kind == 2) {
        CoreName name;
        core_name_format(&name, "p2p.bnd.%08X.chnl", 0u);
        IncomingWindowsManager::instance()->showWindow(application, PkXID(name));
        return;
    }
    // The full stop is joined on after translation, so the catalogue's key is the sentence without
    // it.
    showMessage<MessageDialog>(application, selfWindow(), pk_translate("Incoming connection"),
                               pk_translate("No active incoming connection") + ".");
}

void FrontWindow::onInstructionClicked()
{
    Glib::RefPtr<Gtk::Application> application = ownApplication();
    // An instruction window that is already open is raised; a new one is created just when there
    // was none to raise.
    if (!PiApplication::raiseWindow<InstructionWindow>(application, kZeroId))
        PiApplication::open<InstructionWindow>(application, nullptr);
}

void FrontWindow::onSettingsClicked()
{
    PiApplication::openDialog<SettingsDialog>(ownApplication(), selfWindow(), kZeroId);
}

void FrontWindow::onEvaluateClicked()
{
    PiApplication::openDialog<EvaluateDialog>(ownApplication(), selfWindow(), kZeroId);
}

void FrontWindow::onUpdateClicked()
{
    // A silent check still under way is dropped first, since its id is overwritten in the next
    // step.
    if (pendingWebRequest != 0) PkWeb::instance()->cancel(pendingWebRequest);
    // No silent check's answer carries this id, so none is acted on while
    // the dialog makes its own.
    pendingWebRequest = UINT64_MAX;
    IPkWeb::Response empty{};
    empty.id = 0;
    empty.type = 0;
    empty.status = -1;
    empty.responseCode = 0;
    std::shared_ptr<UpdateDialog> dialog = openUpdateDialog(ownApplication(), selfWindow(), empty);
    updateChecksStopped = true;
    bool installing = false;
    // A null dialog counts as not installing. At stage 5 the window hides itself, and onHide then
    // finds pendingWebRequest still at UINT64_MAX, cancels it and sets it to zero. On the other
    // path the window stays open, so the id is released here and a later request can take its
    // place.
    installing = dialog && dialog->stage == 5;
    if (installing)
        hide();
    else
        pendingWebRequest = 0;
}

void FrontWindow::onAboutClicked()
{
    Glib::RefPtr<Gtk::Application> application = ownApplication();
    if (!PiApplication::raiseWindow<AboutWindow>(application, kZeroId))
        PiApplication::openWindow<AboutWindow>(application, nullptr);
}

// ---- styling ----

void FrontWindow::restyle(int theme)
{
    // Runs on construction, in run(), on each show and on a theme change, so every step here must
    // bear repeating. It covers the label buttons listed in rightButtons at that moment, not ones
    // tracked later.
    const FrontPalette colours = palette_of(theme);
    if (discoveryStatus != nullptr) PiCSSLabel().color(colours.text).apply(*discoveryStatus);
    if (discoveryImage != nullptr) {
        // The image's rule refers to the keyframes by name, so they are made before it is applied.
        PiCSSObjectAnimationRotate spin("spin");
        spin.makeKeyframes();
        PiCSSImage().animation(spin).apply(*discoveryImage);
    }
    for (Gtk::Separator *separator : {menuSeparator, topSeparator, bottomSeparator})
        if (separator != nullptr) PiCSSSeparator().backgroundColor(colours.separator).apply(*separator);
    if (splashBox != nullptr) PiCSSBox().backgroundColor(colours.splash).apply(*splashBox);
    if (sideGrid != nullptr) PiCSSGrid().backgroundColor(colours.side).apply(*sideGrid);
    if (usersViewport != nullptr) PiCSSViewport().backgroundColor(colours.tiles).apply(*usersViewport);
    if (mainBox != nullptr) PiCSSBox().backgroundColor(colours.main).apply(*mainBox);
    if (viewerLabel != nullptr) PiCSSLabel().color(colours.text).apply(*viewerLabel);

    // The icon buttons show only their pictures: text and face share a colour.
    std::string iconSheet;
    const struct {
        const char *pseudo;
        unsigned colour;
        // A pressed button normally has the pointer over it too. The last entry names both states
        // and so outranks the plain hover rule, which keeps the pressed colour visible.
        unsigned radius;
    } iconStates[] = {{"", colours.side, 10},
                      {"hover", colours.iconHover, 0},
                      {"active", colours.iconPressed, 0},
                      {"hover:active", colours.iconPressed, 0}};
    for (const auto &state : iconStates) {
        PiCSSButton item(state.pseudo);
        item.backgroundColor(state.colour)
            .color(state.colour)
            .borderRadius(state.radius)
            .borderWidth(0)
            .backgroundImage(PiCSSObject())
            .boxShadow(PiCSSObject());
        if (!iconSheet.empty()) iconSheet += "\n";
        iconSheet += item.toCss();
    }
    for (Gtk::Button *button : {menuButton, p2mButton, incomingButton, instructionButton, settingsButton,
                                evaluateButton, updateButton, aboutButton})
        if (button != nullptr) PiCSSItem::applyCss(*button, iconSheet, "");

    const double dpi = pi_css_text_scale();
    // The base size is 13 pixels times the text scale, cut to a whole number: a scale of 1.25
    // gives 16.25 and so 16.
    const unsigned labelFont = static_cast<unsigned>(scaled(13 * dpi));
    std::string labelSheet;
    const struct {
        const char *pseudo;
        unsigned colour;
    } labelStates[] = {{"", colours.text},
                       {"hover", colours.labelHover},
                       {"active", colours.labelPressed},
                       {"hover:active", colours.labelPressed}};
    for (const auto &state : labelStates) {
        PiCSSButton item(state.pseudo);
        item.background(colours.side)
            .backgroundColor(colours.side)
            .color(state.colour)
            .border(0)
            .borderRadius(0)
            .borderWidth(0)
            .borderImage(PiCSSObject())
            .backgroundImage(PiCSSObject())
            .boxShadow(PiCSSObject())
            .fontWeight(500)
            .fontSize(labelFont);
        if (!labelSheet.empty()) labelSheet += "\n";
        labelSheet += item.toCss();
    }
    for (Gtk::Widget *widget : rightButtons) PiCSSItem::applyCss(*widget, labelSheet, "");

    // Any other theme value leaves the present pictures in place, while the colours above have
    // turned black.
    if (theme == 0 || theme == 1) {
        const bool dark = theme == 1;
        const int edge = dark ? scaled(13 * dpi * 125 / 100) : 24;
        const struct {
            Gtk::Image *image;
            uint32_t light, dark;
        } pictures[] = {{menuImage, 121, 122},        {p2mImage, 126, 127},      {incomingImage, 117, 118},
                        {instructionImage, 119, 120}, {settingsImage, 124, 125}, {evaluateImage, 163, 164},
                        {aboutImage, 110, 111},       {updateImage, 155, 156}};
        for (const auto &picture : pictures)
            set_png(picture.image, dark ? picture.dark : picture.light, edge, edge);
    }
    // The logo, spinner and splash pictures depend on theme and size together, so they are chosen
    // there. False leaves the bar heights and fonts as they are, since a theme change does not
    // affect them.
    applySizeStep(scaler.currentLevel, false);
}

void FrontWindow::applySizeStep(AppSize level, bool initial)
{
    const int h = static_cast<int>(level.height);
    const int w = static_cast<int>(level.width);
    // Everything derives from the level by whole-number division, so each step loses its fraction.
    // A level of 1280 by 720 gives a bar of 48, a logo of 36, a font of 25 and a splash width of
    // 448.
    const int b = h / 15;
    const int logo = b * 75 / 100;
    const int font = logo * 70 / 100;
    // Rounds to the nearest multiple of four, upwards from the middle: a font of 25 gives 24, one
    // of 26 gives 28.
    const int spinner = ((font + 2) / 4) * 4;
    const int splashWidth = w * 35 / 100;
    const int theme = PiTheme::instance()->effectiveTheme();
    const double dpi = pi_css_text_scale();

    // True is passed on each change of size step as well, not just at construction; restyle is the
    // caller that passes false.
    if (initial) {
        // The -1 leaves the width to the layout and fixes the height alone.
        if (topOverlay != nullptr) topOverlay->set_size_request(-1, b);
        if (downOverlay != nullptr) downOverlay->set_size_request(-1, b);
        if (discoveryStatus != nullptr) PiCSSLabel().fontSize(pi_css_font_pixels(font)).apply(*discoveryStatus);
        if (viewerLabel != nullptr)
            PiCSSLabel().fontSize(pi_css_font_pixels(font - font / 16)).fontBold().apply(*viewerLabel);
    }
    if (theme != 0 && theme != 1) return;
    const bool dark = theme == 1;
    // The text scale enlarges the logo and the spinner but not the splash picture, whose width is
    // a share of the window's. A logo of 36 at a scale of 1.25 is drawn 45 high.
    set_png(logoImage, dark ? 132 : 131, -1, scaled(logo * dpi));
    set_png(discoveryImage, dark ? 187 : 186, scaled(spinner * dpi), scaled(spinner * dpi));
    if (splashBox != nullptr) set_png(splashImage, dark ? 130 : 128, splashWidth, -1);
}

void FrontWindow::onSizeAllocate(Gtk::Allocation &allocation)
{
    const AppSize size{static_cast<uint32_t>(allocation.get_width()), static_cast<uint32_t>(allocation.get_height())};
    AppSize level = scaler.minimumLevel;
    // GTK allocates again whenever a child asks for another size, and the relayout below causes
    // just that. Ignoring an unchanged size keeps the handler from setting itself off over and
    // over.
    if (size == lastAllocation) return;
    lastAllocation = size;
    if (size == scaler.currentLevel) return;
    const int from = scaler.levelIndex(scaler.currentLevel);
    const int to = scaler.levelIndex(size);
    // The level's own size is used for the layout, not the window's exact one. If either the old
    // or the new size has no level index, the minimum level set above stays in force.
    if (from != -1 && to != -1) level = scaler.levels[static_cast<size_t>(to)];
    // Stores the real window size, not the level; the next allocation asks levelIndex again to
    // learn which step that size belonged to.
    scaler.currentLevel = size;
    // Dragging the window's edge within one step ends here, so tiles and pictures are rebuilt when
    // a step is crossed and not for every pixel.
    if (from == to) return;
    if (usersBox != nullptr) {
        for (Gtk::Widget *child : usersBox->get_children()) {
            // A flow box wraps each added widget in a FlowBoxChild, so the tile sits one level
            // further down. Children that hold something else fail the cast and are left alone.
            auto *cell = dynamic_cast<Gtk::FlowBoxChild *>(child);
            auto *tile = cell != nullptr ? dynamic_cast<FrontWindowUser *>(cell->get_child()) : nullptr;
            if (tile != nullptr) tile->relayout(level);
        }
    }
    applySizeStep(level, true);
}

void FrontWindow::onThemeChanged(int theme) { restyle(theme); }
