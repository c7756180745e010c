// One peer tile of the main window: the peer's avatar filling a square, its
// name on a dark strip along the bottom (wrapped within the tile's width,
// up to four lines, the strip growing with it), and the multichannel badge
// in the top right corner while the peer offers more than one broadcast
// channel.
// The empty tile (zero peer id) reads "No streamers" over the program's
// placeholder picture. To assistive technologies a tile is a push button
// named as it reads.
//
// A tile is made with `new` and is not managed: the main window's tile
// functions delete it together with the list cell that "users_box" wraps
// around it. Its five child widgets are managed by their containers.
//
// Threads: the GTK main thread only. Nothing here throws; a picture that
// cannot be made leaves the image empty.
#pragma once

#include <gtkmm/box.h>
#include <gtkmm/eventbox.h>
#include <gtkmm/image.h>
#include <gtkmm/label.h>
#include <gtkmm/overlay.h>

#include <cstdint>

#include "services/display.h"
#include "toolkit/info.h"

class PkSession;

// PNG resources of the tiles.
#define FRONT_TILE_EMPTY_PNG 182
#define FRONT_TILE_BADGE_PNG 123

// The sizes a tile takes from a window size level.
struct FrontTileGeometry {
    int tile = 0;         // edge of the square: height / 3
    int badge = 0;        // badge edge and its margins: height / 24
    int stripHeight = 0;  // tile * 20 / 100
    int fontSize = 0;     // name font size in pixels at 96 dpi: tile * 20 / 200

    static FrontTileGeometry of(AppSize level);
};

class FrontWindowUser : public Gtk::EventBox {
public:
    ~FrontWindowUser() override = default;

    // A new tile for the peer, not yet in any container; the name and
    // avatar of the peer as the notification centre knows it, else the
    // empty tile's text and picture.
    static FrontWindowUser *create(const PkXID &id, AppSize level);

    // New sizes for another window size level.
    void relayout(AppSize level);

    // The avatar at the level's tile size and the name with its suffix,
    // read again from the node list; false (nothing changed) when the peer
    // is not in it.
    bool refreshPeer(AppSize level);

    // The accessible name of the tile and of the list cell holding it: the
    // name the tile shows. Called again once the tile is in its cell.
    void nameForAccess();

    Gtk::Overlay *overlay = nullptr;
    Gtk::Image *badgeImage = nullptr;
    Gtk::Image *avatarImage = nullptr;
    Gtk::Label *nameLabel = nullptr;
    Gtk::Box *nameStrip = nullptr;
    PkXID peerId;

private:
    FrontWindowUser() = default;
    // The peer's avatar at edge x edge logical pixels, drawn at the image's
    // scale factor, or the empty tile's picture when the peer is not in the
    // node list.
    void showAvatar(const PkSession *node, int edge);
    void setBadgePicture(int edge);
    // The edge the avatar was last shown at, to draw it again at another
    // scale factor.
    int avatarEdge = 0;
};
