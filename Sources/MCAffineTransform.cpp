/*
 * Fits a similarity to point pairs and turns the result into a matrix. The two frame fits collect
 * pairs from enabled anchors or probes and pass them to mc_fit_similarity. That function settles
 * the scale first, applies it to its copy of the source points, and only then looks for the
 * rotation. Pairs are matched by index, and their order matters to the scale, which is measured
 * along consecutive points.
 */
#include "Sources/MCAffineTransform.h"

#include "Sources/MCAnchor.h"
#include "Sources/MCMovieProbe.h"

#include <cmath>
#include <limits>
#include <numbers>

void mc_affine_transform_init(MCAffineTransform* transform) {
    *transform = MCAffineTransform{{0.0, 0.0}, 0.0, 1.0, {0.0, 0.0, 0.0, 0.0}};
}

void mc_affine_transform_to_matrix(double* m, const MCAffineTransform* transform) {
    double s = transform->scale, c = std::cos(transform->rotation), sn = std::sin(transform->rotation);
    m[0] = s * c;
    m[1] = -s * sn;
    m[2] = transform->translation[0];
    m[3] = s * sn;
    m[4] = s * c;
    m[5] = transform->translation[1];
    m[6] = 0.0;
    m[7] = 0.0;
    m[8] = 1.0;
}

bool mc_fit_similarity(MCAffineTransform* transform, const MCPoint* source, const MCPoint* destination,
                       size_t n, uint32_t flags) {
    // An empty vector may give a null data(); this test turns it away, which is how both frame
    // fits answer false when nothing is enabled.
    if (!transform || !source || !destination || n == 0)
        return false;
    std::vector<double> S(2 * n), D(2 * n);
    for (size_t i = 0; i < n; ++i) {
        S[2 * i] = source[i].x;
        S[2 * i + 1] = source[i].y;
        D[2 * i] = destination[i].x;
        D[2 * i + 1] = destination[i].y;
    }
    double s = 1.0;
    if (flags & kMCFitScale) {
        double a = 0.0, b = 0.0;
        for (size_t i = 0; i + 1 < n; ++i) {
            // Distances between neighbours do not depend on translation or rotation, so the scale
            // can be found before either. Source steps of 1 and 1 against destination steps of 2
            // and 2 give s = 4 / 2 = 2.
            a += std::hypot(S[2 * i + 2] - S[2 * i], S[2 * i + 3] - S[2 * i + 1]);
            b += std::hypot(D[2 * i + 2] - D[2 * i], D[2 * i + 3] - D[2 * i + 1]);
        }
        if (a > 1e-8)
            s = b / a;
    }
    double mSx = 0, mSy = 0, mDx = 0, mDy = 0;
    for (size_t i = 0; i < n; ++i) {
        mSx += S[2 * i];
        mSy += S[2 * i + 1];
        mDx += D[2 * i];
        mDy += D[2 * i + 1];
    }
    mSx /= double(n);
    mSy /= double(n);
    mDx /= double(n);
    mDy /= double(n);
    double axx = 0, ayy = 0, ayx = 0, axy = 0;
    for (size_t i = 0; i < n; ++i) {
        double& sx = S[2 * i];
        double& sy = S[2 * i + 1];
        // Scaling about the centroid leaves the centroid where it was, so mSx and mSy stay valid
        // for the sums below.
        sx = (sx - mSx) * s + mSx;
        sy = (sy - mSy) * s + mSy;
        double dx = D[2 * i], dy = D[2 * i + 1];
        axx += dx * sx;
        ayy += dy * sy;
        ayx += dy * sx;
        axy += dx * sy;
    }
    double cxx = axx / double(n) - mDx * mSx, cyy = ayy / double(n) - mDy * mSy;
    double cyx = ayx / double(n) - mDy * mSx, cxy = axy / double(n) - mDx * mSy;
    // For the best angle, den is proportional to its cosine and num to its sine.
    double den = cxx + cyy, num = cyx - cxy;

    auto residual = [&](double theta) {
        double c = std::cos(theta), sn = std::sin(theta);
        // This trial translation carries the rotated source centroid onto the destination's; the
        // stored translation is the plain centroid difference instead.
        double tx = mDx - c * mSx + sn * mSy, ty = mDy - sn * mSx - c * mSy, e = 0.0;
        for (size_t i = 0; i < n; ++i) {
            double ex = c * S[2 * i] - sn * S[2 * i + 1] + tx - D[2 * i];
            double ey = sn * S[2 * i] + c * S[2 * i + 1] + ty - D[2 * i + 1];
            e += ex * ex + ey * ey;
        }
        return e;
    };
    double rotation = 0.0;
    if (std::fabs(den) > 1e-10) {
        double theta0 = std::atan(num / den);
        // atan cannot tell an angle from the one half a turn away, so both are tried and the
        // smaller residual wins. For a half turn num is 0 and den negative: theta0 = 0 loses to
        // pi. The result can thus reach almost 3 pi / 2.
        rotation = residual(theta0 + std::numbers::pi) > residual(theta0) ? theta0 : theta0 + std::numbers::pi;
    } else if (std::fabs(num) > 1e-10) {
        // Only the sine term is left: an exact quarter turn in the direction of its sign.
        rotation = num > 0 ? std::numbers::pi / 2 : -std::numbers::pi / 2;
    }
    transform->translation[0] = mDx - mSx;
    transform->translation[1] = mDy - mSy;
    transform->rotation = rotation;
    transform->scale = s;
    return true;
}

bool mc_fit_anchor_frame(const std::vector<std::shared_ptr<MCAnchor>>& anchors, MCAffineTransform* transform,
                         float width, float height, EXTimeValue t, double margin) {
    if (!transform)
        return false;
    const double big = double(std::numeric_limits<float>::max());
    double minX = big, minY = big, maxX = -big, maxY = -big;
    std::vector<MCPoint> source, destination;
    for (const auto& anchor : anchors) {
        if (!anchor || !anchor->isEnabled() || !anchor->probe())
            continue;
        MCPoint q = anchor->probe()->trackedPositionAtTime(t);
        minX = std::min(minX, double(q.x));
        minY = std::min(minY, double(q.y));
        maxX = std::max(maxX, double(q.x));
        maxY = std::max(maxY, double(q.y));
        source.push_back(anchor->position());
        // Both axes are divided by the width, which keeps the scale uniform: in a 200 x 100 frame
        // the corner (200, 100) becomes (1, 0.5).
        destination.push_back({(q.x - width / 2) / width * 2, (q.y - height / 2) / width * 2});
    }
    transform->bbox[0] = minX - margin;
    transform->bbox[1] = minY - margin;
    // The origin moved out by one margin, so the size grows by two: x from 10 to 30 with margin 5
    // gives origin 5, width 30.
    transform->bbox[2] = maxX - minX + 2 * margin;
    transform->bbox[3] = maxY - minY + 2 * margin;
    // 255 includes the kMCFitScale bit, so the scale is estimated too.
    return mc_fit_similarity(transform, source.data(), destination.data(), source.size(), 255);
}

bool mc_fit_probe_anchor_frame(const std::vector<MCProbeAnchor>& probes, MCAffineTransform* transform,
                               uint32_t frameIndex) {
    if (!transform)
        return false;
    std::vector<MCPoint> source, destination;
    for (const MCProbeAnchor& entry : probes) {
        if (!entry.enabled || !entry.probe)
            continue;
        // Both positions stay in the probe's own coordinates, without the normalisation of the
        // anchor fit.
        source.push_back(entry.probe->trackedPositionAtTime(ex_time_value_zero()));
        destination.push_back(entry.probe->trackedPositionAtTimeIndex(frameIndex));
    }
    return mc_fit_similarity(transform, source.data(), destination.data(), source.size(), 255);
}
