// One point of a landmark set.  A morph is described by several landmark arrays of equal length;
// the i-th landmark of every array marks the same feature in each image.
//
// x and y are normalised to the render area: (0, 0) is its bottom-left corner, (1, 1) its
// top-right corner, y up.  Values are not validated: points outside 0..1 lie outside the area.
// z is carried through to the mesh vertices unchanged.  The colour becomes the vertex colour.
//
// Path flags, read in array order by the renderer:
//   first NO,  closing NO:  a vertex joined to the previous vertex of the current path
//   first YES, closing NO:  a vertex that starts a new path
//   first NO,  closing YES: no vertex of its own; closes the current path back to its start
//   first YES, closing YES: an isolated vertex, in no path
#pragma once

#include <QString>

#include <cstdint>
#include <memory>

class QMLandmark {
public:
    QMLandmark();  // coordinates (0, 0, 0)
    explicit QMLandmark(const float coords[3], bool first = false, bool closing = false);

    static std::shared_ptr<QMLandmark> landmarkWithCoords(const float coords[3]);

    void setCoords(const float coords[3]);
    void getCoords(float coords[3]) const;
    void setRGB(const float rgb[3]);
    void getRGB(float rgb[3]) const;

    void setIsFirst(bool first) { _first = first; }
    bool isFirst() const { return _first; }
    void setClosing(bool closing) { _closing = closing; }
    bool isClosing() const { return _closing; }
    void setTag(int32_t tag) { _tag = tag; }
    int32_t tag() const { return _tag; }

    // Scales x and y about the centre of the unit square: x := (x - 0.5) * rx + 0.5.
    void transformRatio(double rx, double ry);
    // Maps the unit square onto the rectangle {ox, oy, w, h}: x := x * w + ox, y := y * h + oy.
    void transformToRect(const float rect[4]);

    // "(x, y, z)" with six decimals each.
    QString description() const;

private:
    float _coords[3] = {0, 0, 0};
    float _rgb[3] = {1, 1, 1};
    bool _first = false;
    bool _closing = false;
    int32_t _tag = 0;
};
