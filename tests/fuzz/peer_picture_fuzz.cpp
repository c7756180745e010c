// A peer's picture: the bytes of its avatar field, handed to the decoder the
// tiles draw it with.
//
// Input: the picture's bytes, PNG or JPEG as a peer would send them (the
// seeds are an 8 x 8 picture of each). Besides surviving, a picture that
// comes back must keep the bounds: at most PI_PIXBUF_MAX_BYTES of input and
// PI_PIXBUF_MAX_PIXELS of declared size, with every pixel readable; the
// same bytes grown past the length bound are refused unread and counted.
//
// gdk-pixbuf's PNG and JPEG loaders run uninstrumented: the sanitizers see
// what they allocate and what our code reads of their pixels, not their own
// reads. The decoder holds no state between inputs but the loaders' module
// list, made on the first input.
//
// Replays: what an input reaches follows from its bytes alone; nothing runs
// beside it and it leaves nothing the next one reads differently.
#include <algorithm>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <vector>

#include <gdk-pixbuf/gdk-pixbuf.h>
#include <sanitizer/asan_interface.h>
#include <gtkmm/main.h>

#include "toolkit/pixbuf.h"

namespace {

// A broken promise names itself before the abort that libFuzzer reports.
[[noreturn]] void broken(int line, const char *what)
{
    fprintf(stderr, "%s:%d: %s\n", __FILE__, line, what);
    abort();
}
#define require(ok) ((ok) ? (void)0 : broken(__LINE__, #ok))

// The pixels the bytes declare, as a loader of their kind reads them from
// the header before it is stopped there; 0 when it reads none.
int64_t declared_pixels(const uint8_t *data, size_t size)
{
    static const uint8_t kPng[8] = {0x89, 'P', 'N', 'G', '\r', '\n', 0x1A, '\n'};
    static const uint8_t kJpeg[3] = {0xFF, 0xD8, 0xFF};
    const char *type = size >= 8 && memcmp(data, kPng, 8) == 0    ? "png"
                       : size >= 3 && memcmp(data, kJpeg, 3) == 0 ? "jpeg"
                                                                  : nullptr;
    if (type == nullptr) return 0;
    GdkPixbufLoader *loader = gdk_pixbuf_loader_new_with_type(type, nullptr);
    if (loader == nullptr) return 0;
    int64_t pixels = 0;
    g_signal_connect(loader, "size-prepared", G_CALLBACK(+[](GdkPixbufLoader *self, gint w, gint h, gpointer out) {
                         *static_cast<int64_t *>(out) = int64_t(w) * h;
                         gdk_pixbuf_loader_set_size(self, 0, 0);
                     }),
                     &pixels);
    gdk_pixbuf_loader_write(loader, data, size, nullptr);
    gdk_pixbuf_loader_close(loader, nullptr);
    g_object_unref(loader);
    return pixels;
}

// Pictures of more pixels than this are decoded but not kept for further
// mutation: each costs the loader tens of megabytes filled and copied, and a
// corpus of them ran the target at a few dozen inputs a second. Their
// bytes take the same paths as those of a small picture.
constexpr int64_t kKeptPixels = 256 * 256;

}  // namespace

extern "C" int LLVMFuzzerInitialize(int *, char ***)
{
    // The pixbuf wrappers; no display is needed for decoding.
    Gtk::Main::init_gtkmm_internals();
    return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size)
{
    // The same bytes made one byte longer than the bound, as the rest of a
    // longer field: refused whatever they start as. The fuzzer's inputs
    // stay far below the bound, so it is crossed here.
    static std::vector<uint8_t> longer(PI_PIXBUF_MAX_BYTES + 1);
    const size_t kept = std::min(size, longer.size());
    memcpy(longer.data(), data, kept);
    memset(longer.data() + kept, 0, longer.size() - kept);  // nothing of an earlier input
    const uint64_t before = PiPixbuf::refusedCount();
    require(!PiPixbuf::fromBytes(longer.data(), longer.size()) && PiPixbuf::refusedCount() == before + 1);

    const uint64_t refused = PiPixbuf::refusedCount();
    const Glib::RefPtr<Gdk::Pixbuf> picture = PiPixbuf::fromBytes(data, size);
    if (size > PI_PIXBUF_MAX_BYTES) require(!picture && PiPixbuf::refusedCount() == refused + 1);
    // A refused size costs nothing; a large one within the bound does.
    const int64_t declared = declared_pixels(data, size);
    const int keep = declared > kKeptPixels && declared <= PI_PIXBUF_MAX_PIXELS ? -1 : 0;
    if (!picture) return keep;

    const int width = picture->get_width(), height = picture->get_height();
    require(width > 0 && height > 0 && int64_t(width) * height <= PI_PIXBUF_MAX_PIXELS);
    require(PiPixbuf::refusedCount() == refused);
    // Every byte of every row is there to read: the last row is only as
    // long as its pixels, the others a whole stride. Asked of the shadow
    // memory at once: a loop over 64 MB of pixels cost more than the decode.
    const size_t stride = size_t(picture->get_rowstride());
    const size_t rowBytes =
        size_t(width) * size_t(picture->get_n_channels()) * size_t(picture->get_bits_per_sample()) / 8;
    require(stride >= rowBytes);
    require(__asan_region_is_poisoned(picture->get_pixels(), stride * size_t(height - 1) + rowBytes) == nullptr);
    return keep;
}
