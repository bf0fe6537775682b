// The application's 2-D similarity (translation, rotation, uniform scale) and its fits:
// least-squares fit of point pairs, the reference frame of an effect from its anchors, and the
// manual stabiliser's fit of a frame to the probes.
//
// Plain functions on plain records; no lock, no allocation beyond two point copies per fit.
// No fit throws or logs: zero point pairs (or no record) answer false and leave the record
// untouched.
#pragma once

#include "Ostrel/EXTimeValue.h"
#include "Sources/MCTrackedPosition.h"

#include <cstdint>
#include <memory>
#include <vector>

class MCAnchor;
class MCMovieProbe;

struct MCAffineTransform {
    double translation[2];  // x and y displacement
    double rotation;        // radians, counter-clockwise in a y-up frame (see the matrix)
    double scale;           // uniform scale factor
    double bbox[4];         // origin x, origin y, width, height (mc_fit_anchor_frame only)
};

// Flag of mc_fit_similarity: also estimate the scale.
inline constexpr uint32_t kMCFitScale = 4;

// Identity: every field 0 except scale = 1.
void mc_affine_transform_init(MCAffineTransform* transform);

// Rows (s cos r, −s sin r, tx), (s sin r, s cos r, ty), (0, 0, 1); bbox plays no part.
void mc_affine_transform_to_matrix(double* matrix, const MCAffineTransform* transform);

// The similarity carrying the source points onto the destination points.  The rotation is the
// least-squares angle about the centroids; the translation is the difference of the centroids
// (destination − source); the scale (flag kMCFitScale) is the ratio of the summed distances
// between consecutive points, 1 when the source's sum is at most 1e−8 or without the flag.
// A quarter turn (the fit's cosine term vanishes) answers ±π/2 by the sign of the sine term;
// rotation 0 when both vanish (one pair, or every point on one spot).  bbox is not touched.
// Returns false, with the record untouched, when count is 0 or a pointer is null.
bool mc_fit_similarity(MCAffineTransform* transform, const MCPoint* source, const MCPoint* destination,
                       size_t count, uint32_t flags);

// The reference frame of an effect at time t from its enabled anchors: each anchor's stored
// position (normalised) onto its probe's position at t, normalised by the frame width
// ((x − w/2)/w × 2, (y − h/2)/w × 2).  bbox gets the box of the probes' pixel positions grown
// by the margin.  False without an enabled anchor (bbox then holds the unwidened extremes).
bool mc_fit_anchor_frame(const std::vector<std::shared_ptr<MCAnchor>>& anchors, MCAffineTransform* transform,
                         float width, float height, EXTimeValue t, double margin);

// One probe of the manual stabiliser with its switch.
struct MCProbeAnchor {
    std::shared_ptr<MCMovieProbe> probe;
    bool enabled = false;
};

// The manual stabiliser's fit of frame `frameIndex`: each enabled probe's position at the start
// of the movie onto its position at the frame (scale included).  False without an enabled probe.
// Throws EXException(NSRangeException) when the frame lies beyond a probe's records.
bool mc_fit_probe_anchor_frame(const std::vector<MCProbeAnchor>& probes, MCAffineTransform* transform,
                               uint32_t frameIndex);
