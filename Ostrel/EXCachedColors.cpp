/*
 * Builds colour values: each function hands its fixed or given components to one local helper and
 * returns the result by value, with no cache or other shared state behind it.
 */
#include "Ostrel/EXCachedColors.h"

namespace {
// Only four members are listed, so colorSpace takes its default member initialiser, the generic
// RGB space; components pass through without clamping.
EXCGColor rgba(float r, float g, float b, float a) { return EXCGColor{r, g, b, a}; }
}  // namespace

EXCGColor ex_cgcolor_white() { return rgba(1, 1, 1, 1); }
EXCGColor ex_cgcolor_black() { return rgba(0, 0, 0, 1); }
EXCGColor ex_cgcolor_clear() { return rgba(0, 0, 0, 0); }
EXCGColor ex_cgcolor_gray() { return rgba(0.5f, 0.5f, 0.5f, 1); }
EXCGColor ex_cgcolor_dark_gray() { return rgba(0.25f, 0.25f, 0.25f, 1); }
EXCGColor ex_cgcolor_light_gray() { return rgba(0.75f, 0.75f, 0.75f, 1); }
EXCGColor ex_cgcolor_red() { return rgba(1, 0, 0, 1); }
EXCGColor ex_cgcolor_green() { return rgba(0, 1, 0, 1); }
EXCGColor ex_cgcolor_blue() { return rgba(0, 0, 1, 1); }
EXCGColor ex_cgcolor_cyan() { return rgba(0, 1, 1, 1); }
EXCGColor ex_cgcolor_magenta() { return rgba(1, 0, 1, 1); }
EXCGColor ex_cgcolor_yellow() { return rgba(1, 1, 0, 1); }

EXCGColor ex_cgcolor_custom(float red, float green, float blue, float alpha) {
    return rgba(red, green, blue, alpha);
}
