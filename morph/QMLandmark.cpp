/*
 * Holds one point's coordinates, colour and path flags by value; the accessors copy three floats
 * each way, so no caller's array is kept.
 */
#include "morph/QMLandmark.h"

#include <algorithm>

QMLandmark::QMLandmark() = default;

QMLandmark::QMLandmark(const float coords[3], bool first, bool closing)
    : _first(first), _closing(closing) {
    setCoords(coords);
}

std::shared_ptr<QMLandmark> QMLandmark::landmarkWithCoords(const float coords[3]) {
    return std::make_shared<QMLandmark>(coords);
}

void QMLandmark::setCoords(const float coords[3]) { std::copy(coords, coords + 3, _coords); }
void QMLandmark::getCoords(float coords[3]) const { std::copy(_coords, _coords + 3, coords); }
void QMLandmark::setRGB(const float rgb[3]) { std::copy(rgb, rgb + 3, _rgb); }
void QMLandmark::getRGB(float rgb[3]) const { std::copy(_rgb, _rgb + 3, rgb); }

// z is untouched. With rx 2, x 0.75 becomes 1.0 while 0.5 stays put.
void QMLandmark::transformRatio(double rx, double ry) {
    _coords[0] = float((_coords[0] - 0.5) * rx + 0.5);
    _coords[1] = float((_coords[1] - 0.5) * ry + 0.5);
}

// Overwrites the normalised values, so a second call maps again. The rectangle {10, 20, 100, 50}
// takes (0.5, 0.5) to (60, 45).
void QMLandmark::transformToRect(const float rect[4]) {
    _coords[0] = _coords[0] * rect[2] + rect[0];
    _coords[1] = _coords[1] * rect[3] + rect[1];
}

QString QMLandmark::description() const {
    return QString::asprintf("(%f, %f, %f)", double(_coords[0]), double(_coords[1]),
                             double(_coords[2]));
}
