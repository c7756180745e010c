#include "windows/main/front_window_user.h"

#include <gtkmm/flowboxchild.h>
#include <pangomm/layout.h>

#include <algorithm>
#include <memory>
#include <string>
#include <vector>

#include "services/centre.h"
#include "services/user_texts.h"
#include "toolkit/accessible.h"
#include "toolkit/css.h"
#include "toolkit/pixbuf.h"

namespace {

constexpr unsigned kAvatarBackground = 0xC00107;

std::vector<char> png_bytes(uint32_t id)
{
    const std::vector<uint8_t> bytes = loadPngResource(id);
    return std::vector<char>(bytes.begin(), bytes.end());
}

std::shared_ptr<PkSession> find_node(const PkXID &id)
{
    if (id.isNull()) return nullptr;
    return PkCenterNotify::instance()->findSession(id);
}

bool offers_channels(const PkSession &node) { return pk_session_channels(node).size() > 1; }

// What a tile calls its peer: the name with its suffix, or the empty tile's
// text when the peer is not in the node list.
std::string peer_name(const PkSession *node)
{
    return node != nullptr ? pk_session_shown_name(*node) : std::string(pk_translate("No streamers"));
}

// Room the caption leaves on either side of its text, in logical pixels.
constexpr int kCaptionMargin = 8;
// Lines a caption may take before its end is cut: the longest empty-tile
// text of the catalogues ("Brak nadających komputerów") takes up to four at
// 1.5 times the text size in the smaller tiles, a word split where it is
// wider than the tile; past that the strip would hide the avatar.
constexpr int kCaptionLines = 4;

// A label that never asks for more than the tile's width: a label asks for
// its whole text on one line, wider than the tile once the text is large
// (Xft.dpi 144, a long translation), and the strip gives it only the tile,
// so the end was cut. Asking for the tile's width at most, it wraps within
// it and its height follows.
class TileCaption : public Gtk::Label {
public:
    explicit TileCaption(const Glib::ustring &text) : Gtk::Label(text, false) {}

    void setWidest(int width)
    {
        if (width == widest) return;
        widest = width;
        queue_resize();
    }

protected:
    void get_preferred_width_vfunc(int &minimum, int &natural) const override
    {
        Gtk::Label::get_preferred_width_vfunc(minimum, natural);
        if (widest < 0) return;
        minimum = std::min(minimum, widest);
        natural = std::min(natural, widest);
    }

private:
    int widest = -1;
};

int caption_width(const FrontTileGeometry &g) { return std::max(1, g.tile - 2 * kCaptionMargin); }

}  // namespace

FrontTileGeometry FrontTileGeometry::of(AppSize level)
{
    FrontTileGeometry g;
    g.tile = static_cast<int>(level.height / 3);
    g.badge = static_cast<int>(level.height / 24);
    g.stripHeight = g.tile * 20 / 100;
    g.fontSize = g.tile * 20 / 200;
    return g;
}

FrontWindowUser *FrontWindowUser::create(const PkXID &id, AppSize level)
{
    auto *tile = new FrontWindowUser();
    tile->peerId = id;
    const FrontTileGeometry g = FrontTileGeometry::of(level);

    const std::shared_ptr<PkSession> node = find_node(id);
    tile->nameStrip = Gtk::manage(new Gtk::Box(Gtk::ORIENTATION_VERTICAL, 4));
    tile->overlay = Gtk::manage(new Gtk::Overlay());
    auto *caption = Gtk::manage(new TileCaption(peer_name(node.get())));
    caption->setWidest(caption_width(g));
    tile->nameLabel = caption;
    tile->avatarImage = Gtk::manage(new Gtk::Image());
    // A peer's avatar is drawn for the scale factor it is shown at; the
    // program's own pictures follow it by themselves (setImage).
    tile->avatarImage->property_scale_factor().signal_changed().connect(
        [tile] { tile->showAvatar(find_node(tile->peerId).get(), tile->avatarEdge); });
    tile->showAvatar(node.get(), g.tile);

    PiCSSImage().backgroundColor(kAvatarBackground).apply(*tile->avatarImage);
    PiCSSBox().backgroundColorRgba(0, 0, 0, 0.5f).apply(*tile->nameStrip);
    PiCSSLabel label;
    label.color(0xFFFFFF).fontSize(pi_css_font_pixels(g.fontSize));
    PiCSSObjectShadow shadow;
    shadow.setColor(0x000000);
    label.properties.push_back(PiCSSProperty{PI_CSS_TEXT_SHADOW, shadow.value});
    label.apply(*tile->nameLabel);

    tile->nameLabel->set_halign(Gtk::ALIGN_CENTER);
    tile->nameLabel->set_valign(Gtk::ALIGN_CENTER);
    tile->nameLabel->set_margin_start(kCaptionMargin);
    tile->nameLabel->set_margin_end(kCaptionMargin);
    tile->nameLabel->set_line_wrap(true);
    tile->nameLabel->set_line_wrap_mode(Pango::WRAP_WORD_CHAR);
    tile->nameLabel->set_justify(Gtk::JUSTIFY_CENTER);
    tile->nameLabel->set_lines(kCaptionLines);
    tile->nameLabel->set_ellipsize(Pango::ELLIPSIZE_END);

    tile->badgeImage = Gtk::manage(new Gtk::Image());
    tile->setBadgePicture(g.badge);

    tile->avatarImage->set_halign(Gtk::ALIGN_FILL);
    tile->avatarImage->set_valign(Gtk::ALIGN_FILL);
    tile->badgeImage->set_margin_end(g.badge);
    tile->badgeImage->set_margin_top(g.badge);
    tile->badgeImage->set_halign(Gtk::ALIGN_END);
    tile->badgeImage->set_valign(Gtk::ALIGN_START);

    tile->nameStrip->pack_start(*tile->nameLabel, false, false, 0);
    tile->overlay->add_overlay(*tile->avatarImage);
    tile->overlay->add_overlay(*tile->nameStrip);
    tile->overlay->add_overlay(*tile->badgeImage);
    tile->add(*tile->overlay);

    tile->overlay->set_halign(Gtk::ALIGN_FILL);
    tile->overlay->set_valign(Gtk::ALIGN_FILL);
    tile->nameStrip->set_halign(Gtk::ALIGN_FILL);
    tile->nameStrip->set_valign(Gtk::ALIGN_END);
    tile->nameLabel->set_vexpand(true);

    // Chosen like a button, and read out by the name it shows.
    pi_set_accessible_role(*tile, ATK_ROLE_PUSH_BUTTON);
    tile->nameForAccess();

    tile->show_all();
    tile->badgeImage->set_size_request(g.badge, g.badge);
    tile->nameStrip->set_size_request(g.tile, g.stripHeight);
    tile->overlay->set_size_request(g.tile, g.tile);
    tile->badgeImage->hide();
    if (node && offers_channels(*node)) tile->badgeImage->show();
    return tile;
}

void FrontWindowUser::relayout(AppSize level)
{
    const FrontTileGeometry g = FrontTileGeometry::of(level);
    overlay->set_size_request(g.tile, g.tile);
    showAvatar(find_node(peerId).get(), g.tile);
    nameStrip->set_size_request(g.tile, g.stripHeight);
    badgeImage->set_size_request(g.badge, g.badge);
    badgeImage->set_margin_end(g.badge);
    badgeImage->set_margin_top(g.badge);
    setBadgePicture(g.badge);
    // On top of the label's earlier rules, which stay in force.
    PiCSSLabel().fontSize(pi_css_font_pixels(g.fontSize)).apply(*nameLabel);
    if (auto *caption = dynamic_cast<TileCaption *>(nameLabel)) caption->setWidest(caption_width(g));
}

bool FrontWindowUser::refreshPeer(AppSize level)
{
    const std::shared_ptr<PkSession> node = find_node(peerId);
    if (!node) return false;
    showAvatar(node.get(), FrontTileGeometry::of(level).tile);
    nameLabel->set_text(peer_name(node.get()));
    nameForAccess();
    return true;
}

void FrontWindowUser::nameForAccess()
{
    const Glib::ustring name = nameLabel->get_text();
    pi_set_accessible_name(*this, name);
    // The list cell around the tile is what takes the keyboard focus.
    if (auto *cell = dynamic_cast<Gtk::FlowBoxChild *>(get_parent())) pi_set_accessible_name(*cell, name);
}

void FrontWindowUser::showAvatar(const PkSession *node, int edge)
{
    avatarEdge = edge;
    if (node != nullptr) {
        const int scale = std::max(1, avatarImage->get_scale_factor());
        // A peer whose picture cannot be read keeps the one shown.
        if (Glib::RefPtr<Gdk::Pixbuf> picture = PiPixbuf::avatar(*node, edge * scale, edge * scale))
            PiPixbuf::showPicture(*avatarImage, picture, scale);
        return;
    }
    PiPixbuf::setImage(*avatarImage, png_bytes(FRONT_TILE_EMPTY_PNG), PI_PIXBUF_KIND_ENCODED, edge, edge);
}

void FrontWindowUser::setBadgePicture(int edge)
{
    PiPixbuf::setImage(*badgeImage, png_bytes(FRONT_TILE_BADGE_PNG), PI_PIXBUF_KIND_ENCODED, edge, edge);
}
