/*
 * Turns typed style settings into GTK CSS text and attaches that text to single widgets. The
 * setters format their argument and append it through add(), toCss() joins what they gathered into
 * one rule, and applyCss() has GTK parse the rule into a provider for the widget's style context.
 * What outlives a call is a map stored on the widget itself, from rule text to provider, so that a
 * repeated text is not parsed again. The two font functions at the end work apart from this, from
 * the screen's resolution and GTK's font setting.
 */
#include "toolkit/css.h"

#include <gtk/gtk.h>
#include <gtkmm/widget.h>

#include <algorithm>
#include <cmath>
#include <cstdio>
#include <map>

#include "core/log.h"

namespace {

// The providers a widget carries, by their rule text.
struct WidgetProviders {
    // The key is the exact text, so two rules that differ by one space are two entries. The map
    // owns one reference to each provider.
    std::map<std::string, GtkCssProvider *> byText;

    ~WidgetProviders()
    {
        // Gives up the map's references only; a style context that still uses a provider holds its
        // own.
        for (auto &entry : byText) g_object_unref(entry.second);
    }
};

const char kProvidersKey[] = "veltrana-css-providers";

// Destroy function for the widget's data: GLib calls it when the widget is finalized or the key is
// set again.
void free_widget_providers(gpointer data)
{
    delete static_cast<WidgetProviders *>(data);
}

// Creates the map on first use. The widget owns it, so the reference returned must not be kept
// beyond the widget's life.
WidgetProviders &providers_of(GtkWidget *widget)
{
    auto *providers = static_cast<WidgetProviders *>(g_object_get_data(G_OBJECT(widget), kProvidersKey));
    if (providers == nullptr) {
        providers = new WidgetProviders();
        g_object_set_data_full(G_OBJECT(widget), kProvidersKey, providers, free_widget_providers);
    }
    return *providers;
}

std::string pixels(unsigned n)
{
    return std::to_string(n) + "px";
}

std::string hash_colour(unsigned rgb)
{
    return "#" + PiCSSObject::toHex(rgb);
}

// float to int of a value outside int's range (or NaN) is undefined; a
// colour component outside 0..1 means its bound anyway.
float unit_interval(float value)
{
    // Tested first because comparisons with NaN are false: std::clamp would hand it back
    // unchanged.
    if (std::isnan(value)) return 0.0f;
    return std::clamp(value, 0.0f, 1.0f);
}

}  // namespace

std::string PiCSSProperty::name(int type)
{
    // Indexed by PiCSSPropertyType, so the order must follow the enum; the empty text is the slot
    // of PI_CSS_RAW.
    static const char *const kNames[] = {
        "color",          "background",       "background-color", "background-image",
        "min-width",      "min-height",       "border",           "border-radius",
        "border-width",   "border-image",     "font-size",        "font-style",
        "font-weight",    "box-shadow",       "text-shadow",      "",
        "animation-name", "animation-duration", "animation-timing-function", "animation-iteration-count",
    };
    // Catches a missing or surplus entry, but not two that are swapped.
    static_assert(sizeof(kNames) / sizeof(kNames[0]) == PI_CSS_ANIMATION_ITERATION_COUNT + 1);
    if (type < 0 || type > PI_CSS_ANIMATION_ITERATION_COUNT) return std::string();
    return kNames[type];
}

// Pads but does not cut: 0xff gives "0000ff", while a value above 0xffffff gives more than six
// digits. A 32-bit value needs at most eight, which the buffer holds.
std::string PiCSSObject::toHex(unsigned rgb)
{
    char text[16];
    snprintf(text, sizeof(text), "%06x", rgb);
    return text;
}

void PiCSSObjectShadow::setColor(unsigned rgb)
{
    value = "1px 1px " + hash_colour(rgb);
}

void PiCSSObjectRadialGradient::setColors(unsigned inner, unsigned outer)
{
    value = "radial-gradient(circle at center, " + hash_colour(inner) + ", " + hash_colour(outer) + " 100%)";
}

// Sets the name only; `value` stays "none" until makeKeyframes() runs, which must happen before
// the object is passed to animation().
PiCSSObjectAnimationRotate::PiCSSObjectAnimationRotate(const std::string &animationName)
{
    name = animationName;
}

void PiCSSObjectAnimationRotate::makeKeyframes()
{
    // With no "from" frame the turn starts at the icon's own transform.
    value = "@keyframes " + name + " { to { -gtk-icon-transform: rotate(1turn); } }";
}

// Appends without looking for an earlier entry of the same type. Both declarations are then
// written, and CSS lets the later one win.
PiCSSItem &PiCSSItem::add(int type, std::string value)
{
    properties.push_back(PiCSSProperty{type, std::move(value)});
    return *this;
}

PiCSSItem &PiCSSItem::color(unsigned rgb)
{
    return add(PI_CSS_COLOR, hash_colour(rgb));
}

// A CSS shorthand: it also resets background-color and background-image, so call it before the
// setters of those.
PiCSSItem &PiCSSItem::background(unsigned rgb)
{
    return add(PI_CSS_BACKGROUND, hash_colour(rgb));
}

PiCSSItem &PiCSSItem::backgroundColor(unsigned rgb)
{
    return add(PI_CSS_BACKGROUND_COLOR, hash_colour(rgb));
}

// Channels are scaled to 0..255 and cut, alpha keeps two decimals: (1, 0.5, 0, 0.25) gives
// "rgba(255, 127, 0, 0.25)".
PiCSSItem &PiCSSItem::backgroundColorRgba(float r, float g, float b, float a)
{
    char alpha[32];
    snprintf(alpha, sizeof(alpha), "%.2f", double(unit_interval(a)));
    // A locale with a decimal comma would end the rgba() argument early.
    std::replace(std::begin(alpha), std::end(alpha), ',', '.');
    const auto component = [](float v) { return std::to_string(int(unit_interval(v) * 255.0f)); };
    return add(PI_CSS_BACKGROUND_COLOR,
               "rgba(" + component(r) + ", " + component(g) + ", " + component(b) + ", " + alpha + ")");
}

PiCSSItem &PiCSSItem::backgroundImage(const PiCSSObject &object)
{
    // Copies the text, so the object may go away afterwards, and later changes to it do not reach
    // this item.
    return add(PI_CSS_BACKGROUND_IMAGE, object.value);
}

PiCSSItem &PiCSSItem::minWidth(unsigned px)
{
    return add(PI_CSS_MIN_WIDTH, pixels(px));
}

PiCSSItem &PiCSSItem::minHeight(unsigned px)
{
    return add(PI_CSS_MIN_HEIGHT, pixels(px));
}

PiCSSItem &PiCSSItem::border(unsigned px)
{
    return add(PI_CSS_BORDER, pixels(px));
}

PiCSSItem &PiCSSItem::borderRadius(unsigned px)
{
    return add(PI_CSS_BORDER_RADIUS, pixels(px));
}

PiCSSItem &PiCSSItem::borderWidth(unsigned px)
{
    return add(PI_CSS_BORDER_WIDTH, pixels(px));
}

PiCSSItem &PiCSSItem::borderImage(const PiCSSObject &object)
{
    return add(PI_CSS_BORDER_IMAGE, object.value);
}

PiCSSItem &PiCSSItem::fontSize(unsigned px)
{
    return add(PI_CSS_FONT_SIZE, pixels(px));
}

PiCSSItem &PiCSSItem::fontWeight(unsigned weight)
{
    return add(PI_CSS_FONT_WEIGHT, std::to_string(weight));
}

PiCSSItem &PiCSSItem::fontBold()
{
    return add(PI_CSS_FONT_WEIGHT, "bold");
}

PiCSSItem &PiCSSItem::boxShadow(const PiCSSObject &object)
{
    return add(PI_CSS_BOX_SHADOW, object.value);
}

PiCSSItem &PiCSSItem::animation(const PiCSSObjectAnimationRotate &rotate)
{
    add(PI_CSS_RAW, rotate.value);
    add(PI_CSS_ANIMATION_NAME, rotate.name);
    add(PI_CSS_ANIMATION_DURATION, "1s");
    add(PI_CSS_ANIMATION_TIMING_FUNCTION, "linear");
    return add(PI_CSS_ANIMATION_ITERATION_COUNT, "infinite");
}

// A button item with state "hover", color(0xffffff) and minWidth(40) gives "button:hover { color:
// #ffffff; min-width: 40px; }". With no properties, a box gives "box { }".
std::string PiCSSItem::toCss() const
{
    std::string prefix, declarations;
    for (const PiCSSProperty &property : properties) {
        const std::string name = PiCSSProperty::name(property.type);
        // Raw values gather in front of the selector wherever they stand in the list, since
        // @keyframes cannot sit inside a rule's braces.
        if (name.empty())
            prefix += property.value;
        else
            declarations += name + ": " + property.value + "; ";
    }
    if (!prefix.empty()) prefix += ' ';
    const std::string st = state();
    return prefix + node() + (st.empty() ? std::string() : ":" + st) + " { " + declarations + "}";
}

// The provider goes on this widget's own context, so the rule does not reach its children, even
// those whose node matches.
bool PiCSSItem::applyCss(Gtk::Widget &widget, const std::string &css, const std::string &cssClass)
{
    GtkStyleContext *context = gtk_widget_get_style_context(widget.gobj());
    if (context == nullptr) return false;

    WidgetProviders &providers = providers_of(widget.gobj());
    auto known = providers.byText.find(css);
    GtkCssProvider *provider = nullptr;
    if (known != providers.byText.end()) {
        // Taken off and put back: among equal priorities the provider added
        // last wins, so the rule shows again over whatever came after it.
        provider = known->second;
        gtk_style_context_remove_provider(context, GTK_STYLE_PROVIDER(provider));
    } else {
        g_autoptr(GtkCssProvider) made = gtk_css_provider_new();
        if (made == nullptr) return false;
        g_autoptr(GError) error = nullptr;
        gtk_css_provider_load_from_data(made, css.data(), gssize(css.size()), &error);
        // A refused text never enters the map, and rules attached earlier stay in force. Trying it
        // again parses and logs it again.
        if (error != nullptr) {
            core_log(CORE_LOG_WARN, "toolkit", "CSS refused (%s): %s", error->message, css.c_str());
            return false;
        }
        // Copied before the steal below empties `made`; from here on this is a borrowed pointer.
        provider = made;
        // The widget's providers keep it.
        providers.byText.emplace(css, g_steal_pointer(&made));
    }
    // The context takes its own reference, beside the one in the map.
    gtk_style_context_add_provider(context, GTK_STYLE_PROVIDER(provider), PI_CSS_PRIORITY);
    if (!cssClass.empty()) gtk_style_context_add_class(context, cssClass.c_str());
    return true;
}

bool PiCSSItem::apply(Gtk::Widget &widget) const
{
    return applyCss(widget, toCss(), std::string());
}

double pi_css_text_scale()
{
    // GTK keeps the screen's resolution at gtk-xft-dpi / 1024 times
    // GDK_DPI_SCALE, the one Pango lays every label out at.
    GdkScreen *screen = gdk_screen_get_default();
    // GDK reports -1 when no resolution is set, so that case and a missing screen both end at
    // scale 1. At 120 dpi the result is 1.25.
    const double dpi = screen != nullptr ? gdk_screen_get_resolution(screen) : -1.0;
    return dpi > 0.0 ? dpi / 96.0 : 1.0;
}

// At scale 1.25 with the default font "Sans 10", the lower limit is 10 * 96 / 72 * 1.25 = 16.67,
// rounded to 17. A request for 15 becomes 18.75, cut to 18, and stands; one for 12 becomes 15 and
// is raised to 17.
unsigned pi_css_font_pixels(double pixelsAt96)
{
    const double scale = pi_css_text_scale();
    // Cut, not rounded: at scale 1 the sizes stay the ones the windows
    // computed.
    const double wanted = std::max(0.0, std::floor(pixelsAt96 * scale));
    // Stays 0, which is no lower limit, when the settings or the font name are not there.
    double floor = 0.0;
    GtkSettings *settings = gtk_settings_get_default();
    g_autofree gchar *name = nullptr;
    if (settings != nullptr) g_object_get(settings, "gtk-font-name", &name, nullptr);
    if (name != nullptr) {
        PangoFontDescription *font = pango_font_description_from_string(name);
        // Pango counts sizes in 1/PANGO_SCALE units; a font name without a size gives 0.
        const double size = double(pango_font_description_get_size(font)) / PANGO_SCALE;
        // Points at 96 dpi are 4/3 pixels; an absolute size is pixels already
        // and is not scaled again.
        floor = pango_font_description_get_size_is_absolute(font) ? size : std::round(size * 96.0 / 72.0 * scale);
        pango_font_description_free(font);
    }
    return static_cast<unsigned>(std::max(wanted, floor));
}

