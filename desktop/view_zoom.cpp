#include "desktop/view_zoom.h"

#include <gdk/gdkkeysyms.h>

#include <iterator>

zoom_step zoom_step_of(unsigned keyval, bool control) {
    if (!control) return zoom_step::none;
    switch (keyval) {
    case GDK_KEY_plus:
    case GDK_KEY_equal:
    case GDK_KEY_KP_Add:
        return zoom_step::in;
    case GDK_KEY_minus:
    case GDK_KEY_underscore:
    case GDK_KEY_KP_Subtract:
        return zoom_step::out;
    case GDK_KEY_0:
    case GDK_KEY_KP_0:
        return zoom_step::reset;
    default:
        return zoom_step::none;
    }
}

double zoom_after(double current, zoom_step step) {
    // A level counts as reached within this much, so that a zoom set from elsewhere (or rounded) steps on.
    constexpr double close = 0.001;
    switch (step) {
    case zoom_step::in:
        for (double level : zoom_levels) {
            if (level > current + close) return level;
        }
        return zoom_levels[std::size(zoom_levels) - 1];
    case zoom_step::out:
        for (size_t i = std::size(zoom_levels); i-- > 0;) {
            if (zoom_levels[i] < current - close) return zoom_levels[i];
        }
        return zoom_levels[0];
    case zoom_step::reset:
        return 1.0;
    case zoom_step::none:
        break;
    }
    return current;
}
