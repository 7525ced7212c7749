/*
 * Ties objects of Cairo, Pango, GLib and Fontconfig to unique_ptr deleters that call the matching
 * release function, so an early return frees them too. unique_ptr skips its deleter for a null
 * pointer.
 */
#pragma once

#include <memory>

#include <cairo.h>
#include <fontconfig/fontconfig.h>
#include <glib-object.h>
#include <pango/pango.h>

// Owning handles for the drawing and text libraries' objects, each released the library's way.
namespace placeholder {

struct CairoSurfaceRelease {
    void operator()(cairo_surface_t* s) const { cairo_surface_destroy(s); }
};
struct CairoRelease {
    void operator()(cairo_t* c) const { cairo_destroy(c); }
};
struct CairoFontOptionsRelease {
    void operator()(cairo_font_options_t* o) const { cairo_font_options_destroy(o); }
};
// This gives up one reference, so a handle must be built from a reference the caller owns; a
// borrowed object needs g_object_ref first, or it is released once too often.
struct GObjectRelease {
    void operator()(gpointer o) const { g_object_unref(o); }
};
struct FontDescriptionRelease {
    void operator()(PangoFontDescription* d) const { pango_font_description_free(d); }
};
struct FcPatternRelease {
    void operator()(FcPattern* p) const { FcPatternDestroy(p); }
};

using CairoSurface = std::unique_ptr<cairo_surface_t, CairoSurfaceRelease>;
using Cairo = std::unique_ptr<cairo_t, CairoRelease>;
using CairoFontOptions = std::unique_ptr<cairo_font_options_t, CairoFontOptionsRelease>;
template <typename T>
using GObject = std::unique_ptr<T, GObjectRelease>;
using FontDescription = std::unique_ptr<PangoFontDescription, FontDescriptionRelease>;
using FcPatternHandle = std::unique_ptr<FcPattern, FcPatternRelease>;

}  // namespace placeholder
