// The web view's zoom from the keyboard, as browsers do it: Ctrl with plus (or "=", which shares its key) and
// Ctrl with minus step through `zoom_levels`, Ctrl+0 returns to 100 %. No state; safe from any thread.
#pragma once

// The zoom factors a step goes through, from the smallest to the largest; 1.0 is among them.
inline constexpr double zoom_levels[] = {0.5, 0.67, 0.75, 0.8, 0.9, 1.0, 1.1, 1.25, 1.5, 1.75, 2.0, 2.5, 3.0};

enum class zoom_step { none, in, out, reset };

// The step a key press asks for: `keyval` is a GDK key value, `control` whether Ctrl was held (other modifiers are
// left to the caller: Shift is needed for "+" on many layouts).
zoom_step zoom_step_of(unsigned keyval, bool control);

// The zoom after `step` from `current`: the next level above (in) or below (out) it, clamped to the ends of
// zoom_levels; 1.0 for reset; `current` for none.
double zoom_after(double current, zoom_step step);
