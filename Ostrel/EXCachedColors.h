// Drawing colours of the canvas and the overlays, as values in the generic RGB colour space.
// A colour is a small value: callers keep copies as long as they like, and nothing is ever
// released under them.
#pragma once

#include <QColor>

#include "Ostrel/EXColorSpace.h"

struct EXCGColor {
    float red = 0, green = 0, blue = 0, alpha = 1;
    // The space the components are given in (generic RGB for every colour made here).
    const EXColorSpace* colorSpace = EXColorSpace::genericRGBColorSpace();

    // The colour for QPainter (components as given, no colour conversion).
    QColor toQColor() const { return QColor::fromRgbF(red, green, blue, alpha); }
    bool operator==(const EXCGColor& o) const {
        return red == o.red && green == o.green && blue == o.blue && alpha == o.alpha && colorSpace == o.colorSpace;
    }
};

// Fixed colours (components red, green, blue, alpha).
EXCGColor ex_cgcolor_white();       // 1 1 1 1
EXCGColor ex_cgcolor_black();       // 0 0 0 1
EXCGColor ex_cgcolor_clear();       // 0 0 0 0
EXCGColor ex_cgcolor_gray();        // 0.5 0.5 0.5 1
EXCGColor ex_cgcolor_dark_gray();   // 0.25 0.25 0.25 1
EXCGColor ex_cgcolor_light_gray();  // 0.75 0.75 0.75 1
EXCGColor ex_cgcolor_red();         // 1 0 0 1
EXCGColor ex_cgcolor_green();       // 0 1 0 1
EXCGColor ex_cgcolor_blue();        // 0 0 1 1
EXCGColor ex_cgcolor_cyan();        // 0 1 1 1
EXCGColor ex_cgcolor_magenta();     // 1 0 1 1
EXCGColor ex_cgcolor_yellow();      // 1 1 0 1

// A colour of the given components.  Returned by value, so a later call (from any caller)
// never invalidates an earlier result.
EXCGColor ex_cgcolor_custom(float red, float green, float blue, float alpha);
