/*
 * Fits one similarity to the collected point pairs in closed form, without iteration. The scale
 * comes first, from path lengths, then the rotation from the covariances of the scaled points, and
 * last the translation that joins the two centroids, so each step needs the one before it. The two
 * point lists grow and empty together, because the fit pairs them by index.
 */
#include "Ostrel/EXAffineMatcher.h"

#include <algorithm>
#include <cmath>

void EXAffineMatcher::addPointWithSourceCoords(const double* src, const double* dst) {
    src_.push_back({src[0], src[1]});
    dst_.push_back({dst[0], dst[1]});
}

void EXAffineMatcher::removeAllPoints() {
    src_.clear();
    dst_.clear();
}

bool EXAffineMatcher::evalAffineTranform(EXAffineTransform2* result) const {
    if (!result) return false;

    constexpr double kFloatMax = 3.4028234663852886e38;
    double minU = kFloatMax, minV = kFloatMax, maxU = -kFloatMax, maxV = -kFloatMax;
    for (const ExxVector2& d : dst_) {
        minU = std::min(minU, d.x);
        maxU = std::max(maxU, d.x);
        minV = std::min(minV, d.y);
        maxV = std::max(maxV, d.y);
    }
    result->bounds[0] = minU;
    result->bounds[1] = minV;
    result->bounds[2] = maxU - minU;
    result->bounds[3] = maxV - minV;

    const size_t n = src_.size();
    if (n == 0) return false;

    // Path length follows the order in which pairs were added, so reordering them can change the
    // scale. Sources (0,0), (1,0) with destinations (0,0), (0,2) give ls = 1, ld = 2 and s = 2.
    double s = 1.0;
    if (n >= 2) {
        double ls = 0.0, ld = 0.0;
        for (size_t i = 1; i < n; ++i) {
            ls += std::hypot(src_[i].x - src_[i - 1].x, src_[i].y - src_[i - 1].y);
            ld += std::hypot(dst_[i].x - dst_[i - 1].x, dst_[i].y - dst_[i - 1].y);
        }
        if (ls > 1e-8) s = ld / ls;
    }

    double mx = 0, my = 0, mu = 0, mv = 0, mux = 0, mvy = 0, mvx = 0, muy = 0;
    for (size_t i = 0; i < n; ++i) {
        double x = s * src_[i].x, y = s * src_[i].y, u = dst_[i].x, v = dst_[i].y;
        mx += x;
        my += y;
        mu += u;
        mv += v;
        mux += u * x;
        mvy += v * y;
        mvx += v * x;
        muy += u * y;
    }
    const double dn = double(n);
    mx /= dn;
    my /= dn;
    mu /= dn;
    mv /= dn;
    mux /= dn;
    mvy /= dn;
    mvx /= dn;
    muy /= dn;
    // The fit maximises P cos t + Q sin t.
    const double P = mux - mu * mx + mvy - mv * my;
    // For those two pairs mvx = 2 and mv * mx = 1, so Q = 1 while P = 0, and the rotation becomes
    // a quarter turn.
    const double Q = mvx - mv * mx - (muy - mu * my);

    auto translationFor = [&](double t, double* tx, double* ty) {
        *tx = mu - mx * std::cos(t) + my * std::sin(t);
        *ty = mv - my * std::cos(t) - mx * std::sin(t);
    };
    auto residual = [&](double t) {
        double tx, ty;
        translationFor(t, &tx, &ty);
        double c = std::cos(t), sn = std::sin(t), sum = 0.0;
        for (size_t i = 0; i < n; ++i) {
            double x = s * src_[i].x, y = s * src_[i].y;
            double du = x * c - y * sn + tx - dst_[i].x;
            double dv = x * sn + y * c + ty - dst_[i].y;
            sum += du * du + dv * dv;
        }
        return sum;
    };

    double rotation;
    if (std::fabs(P) > 1e-10) {
        // The tangent is the same at t0 and half a turn further, yet one angle is the best fit and
        // the other the worst, so the residuals decide. P = -1, Q = 0 gives t0 = 0 and selects pi.
        double t0 = std::atan(Q / P);
        rotation = residual(t0 + 3.141592653589793) > residual(t0) ? t0 : t0 + 3.141592653589793;
    } else if (std::fabs(Q) > 1e-10) {
        // cos t contributes nothing: the best fit is a quarter turn towards the sign of Q.
        rotation = Q > 0 ? 3.141592653589793 / 2 : -3.141592653589793 / 2;
    } else {
        rotation = 0.0;  // one pair, or all pairs on one point: no rotation can be seen
    }

    translationFor(rotation, &result->translation[0], &result->translation[1]);
    result->rotation = rotation;
    result->scale = s;
    return true;
}
