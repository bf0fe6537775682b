#define GL_GLEXT_PROTOTYPES
#include "Sources/MCMovieRetimer.h"

#include "Ostrel/EXImageHelpers.h"
#include "Ostrel/EXTimebase.h"
#include "Ostrel/EXTimedBoolean.h"
#include "Sources/MCFrameRate.h"
#include "Sources/MCMovieParser.h"
#include "Sources/MCMovieTracker.h"
#include "Sources/MCOcclusions.h"
#include "morph/GVMorpher.h"
#include "morph/QMContextPool.h"
#include "morph/QMTexture.h"
#include "platform/EXException.h"
#include "platform/GLContext.h"
#include "platform/GLOffscreenBuffer.h"
#include "platform/Movie.h"
#include "platform/Threads.h"

#include <GL/glext.h>

#include <opencv2/core.hpp>
#include <opencv2/core/utility.hpp>
#include <opencv2/imgproc.hpp>

#include <QString>

#include <algorithm>
#include <iterator>
#include <atomic>
#include <cmath>
#include <cstring>
#include <exception>
#include <functional>
#include <future>

namespace {

constexpr int32_t kDefaultFrameScale = 600;
constexpr int64_t kDefaultFrameValue = 20;
// Pixels a corner tracked forward and back again may miss its start by.
constexpr float kRoundTripTolerance = 0.75f;
// A pair whose frames are less than this many pixels apart is drawn still: each frame where it
// is.  Moving a frame by a fraction of a pixel resamples it, a blur (a bilinear shift by f
// spreads each pixel over f (1 - f) squared pixels) that under a pixel's motion is wider than
// the blend of the two frames where they are (a quarter of the squared motion): the in-between
// of a nearly still pair comes out as sharp as the frames' dissolve, not softer.
constexpr float kStillMotion = 1.0f;

// How a pair is judged (see pairFit and MCMovieRetimer::setCutCorrelation, setMorphGain): a
// morph with fewer pairs gains nothing over the dissolve.
// Frames whose reduced grey pictures differ by less than this many levels on average barely
// differ: their dissolve is as sharp as either frame, where a morph would only resample them.
constexpr double kStillDifference = 1.0;
constexpr size_t kFewestPairs = 4;
// Grid points per picture at accuracy levels 0, 1 and 2 (see MCMovieRetimer::corners), fewer
// where the detector's spacing is wider.
constexpr double kGridPoints[3] = {100, 300, 1200};
// Neighbouring pairs whose motions differ by this many pixels lie across a motion edge, where
// the middle of their edge is tracked too unless they are closer than kFinestEdge pixels.
constexpr float kMotionEdge = 1.0f;
constexpr float kFinestEdge = 4.0f;
// Points in each part of a tracking shared between threads, at least: fewer are tracked on one.
// The tracker follows each point alone, so even the few points of a refinement are worth
// sharing; each part costs a call to it per way.
constexpr uint32_t kFewestPointsToShare = 24;
// Pixels handled together by the loops over whole pictures (see isOpaque and readBack): a
// loop of a fixed length is one the compiler turns into vector instructions at -O2.
constexpr int kPixelRun = 8;
// The width (pixels) the frames are reduced to for judging a pair.
constexpr int kFitWidth = 320;
// Regions the pairs leave unexplained (see unexplainedRegions), on the reduced pictures: where
// the frames moved half-way still differ by this many levels, over this many pixels at least
// and this fraction of the picture at most (more is a change of the whole picture: a flash, a
// cut), the largest few, each with a standard deviation of this many levels at least.
constexpr double kUnexplained = 24;
constexpr int kSmallestRegion = 12;
constexpr double kLargestRegion = 0.05;
constexpr size_t kMostRegions = 4;
constexpr double kFlatRegion = 6;
// How far from the pairs' motion a region's own is sought (reduced pixels), how closely it must
// match there (root mean square, levels) and the fraction of the pairs' motion's squared
// difference it must leave at most.
constexpr int kRegionReach = 40;
// The least difference (reduced pixels) between a region's own motion and the pairs' that is
// worth pairs of its own: less, the tracker follows the region itself.
constexpr double kRegionJump = 4;
constexpr double kMatchedDifference = 24;
constexpr double kBetterMatch = 0.3;
// A region's own pairs: points this far apart (pixels) over it, at most this many along a side,
// tracked from where its motion takes them from this pyramid level down only, so that the
// motion around it cannot pull them away.
constexpr float kRegionSpacing = 4;
constexpr int kRegionGrid = 8;
constexpr int kRegionProbe = 3;
// The fraction of a region's points whose tracks must hold for any of them to be kept.
constexpr double kRegionHeld = 0.5;
constexpr int kRegionTopLevel = 1;

// How well the pairs of two frames explain their difference, measured on reduced grey
// pictures: the mean absolute difference of the frames as they are (still) and of the two
// frames each moved half-way along the pairs' motion (moved: what a morph at the middle blends,
// the motion between the pairs interpolated over the same kind of mesh the morph draws, its
// border held), and the correlation of each couple.
struct PairFit {
    double still = 0, moved = 0, stillCorrelation = 1, movedCorrelation = 1;
};

double correlation(const cv::Mat& a, const cv::Mat& b) {
    cv::Scalar meanA, sdA, meanB, sdB;
    cv::meanStdDev(a, meanA, sdA);
    cv::meanStdDev(b, meanB, sdB);
    if (sdA[0] < 1e-6 || sdB[0] < 1e-6)
        return sdA[0] < 1e-6 && sdB[0] < 1e-6 ? 1.0 : 0.0;  // flat pictures: alike only when both are
    const double covariance = cv::mean((a - meanA[0]).mul(b - meanB[0]))[0];
    return covariance / (sdA[0] * sdB[0]);
}

// A grey picture as pairs are judged on it: at most kFitWidth pixels wide, in floats.  Each
// frame is judged with the frame before and the frame after it, so this is made once per frame.
cv::Mat reducedForFit(const plat::Bitmap& grey) {
    const int w = grey.pixelsWide(), h = grey.pixelsHigh();
    const cv::Mat g(h, w, CV_8UC1, const_cast<uint8_t*>(grey.bitmapData()), grey.bytesPerRow());
    const double scale = std::min(1.0, double(kFitWidth) / w);
    const int sw = std::max(1, int(std::lround(w * scale))), sh = std::max(1, int(std::lround(h * scale)));
    cv::Mat reduced;
    cv::resize(g, reduced, cv::Size(sw, sh), 0, 0, cv::INTER_AREA);
    reduced.convertTo(reduced, CV_32F);
    return reduced;
}

// a and b: the reduced pictures (reducedForFit) of two frames of h rows and w columns.  When
// given, `residual` receives |a moved - b moved| at every reduced pixel of the middle picture
// and `half` the half-way motion there (x right, y down, reduced pixels); both empty without
// pairs.
PairFit pairFit(const cv::Mat& a, const cv::Mat& b, int w, int h, const std::vector<std::array<float, 4>>& pairs,
                cv::Mat* residual = nullptr, cv::Mat* halfMotion = nullptr) {
    const double scale = std::min(1.0, double(kFitWidth) / w);
    const int sw = a.cols, sh = a.rows;
    PairFit fit;
    fit.still = cv::mean(cv::abs(a - b))[0];
    fit.stillCorrelation = correlation(a, b);
    if (pairs.empty()) {
        fit.moved = fit.still;
        fit.movedCorrelation = fit.stillCorrelation;
        return fit;
    }
    // The half-way motion at every reduced pixel: the pairs (at their middle positions, in rows
    // from the top) triangulated and solved as the morph does, then interpolated per triangle.
    std::unique_ptr<GVMorpher, void (*)(GVMorpher*)> m(gv_morpher_create(), gv_morpher_free);
    m->renderSize[0] = sw;
    m->renderSize[1] = sh;
    const float white[3] = {1, 1, 1};
    for (const auto& p : pairs) {
        const double x1 = p[0] * scale, y1 = (h - p[1]) * scale, x2 = p[2] * scale, y2 = (h - p[3]) * scale;
        const double middle[3] = {(x1 + x2) / 2, (y1 + y2) / 2, 0};
        const double ahead[3] = {x2, y2, 0};  // the middle plus half the motion
        gv_morpher_add_vertex(m.get(), middle, ahead, white);
    }
    gv_morpher_triangulate(m.get());
    const int32_t n = int32_t(pairs.size());
    gv_morpher_add_border_vertices(m.get(), std::max(4.0, 24.0 * scale));
    gv_morpher_insert_new_vertices(m.get());
    gv_morpher_solve_displacements(m.get(), 0, n - 1);
    // Each triangle's motion, an affine function of the place, and its three edge functions
    // (each corner's barycentric weight, also affine), once for all bands; flat ones cover no
    // pixel.
    struct Span {
        double weight[3][3];  // weight k at (x, y): [k][0] x + [k][1] y + [k][2]
        double motion[2][3];  // the same for the motion in x and in y
        int y0, y1;
    };
    std::vector<Span> spans;
    spans.reserve(m->triangles.count);
    for (const GVTriangle& t : m->triangles) {
        const GVVertex* v[3] = {&m->vertices[uint32_t(t.v[0])], &m->vertices[uint32_t(t.v[1])],
                                &m->vertices[uint32_t(t.v[2])]};
        const double area = (v[1]->source[0] - v[0]->source[0]) * (v[2]->source[1] - v[0]->source[1]) -
                            (v[1]->source[1] - v[0]->source[1]) * (v[2]->source[0] - v[0]->source[0]);
        if (area == 0)
            continue;
        Span s{};
        for (int k = 0; k < 3; ++k) {
            const GVVertex* p = v[(k + 1) % 3];
            const GVVertex* q = v[(k + 2) % 3];
            const double ex = q->source[0] - p->source[0], ey = q->source[1] - p->source[1];
            s.weight[k][0] = -ey / area;
            s.weight[k][1] = ex / area;
            s.weight[k][2] = (ey * p->source[0] - ex * p->source[1]) / area;
        }
        for (int axis = 0; axis < 2; ++axis)
            for (int c = 0; c < 3; ++c) {
                double sum = 0;
                for (int k = 0; k < 3; ++k)
                    sum += s.weight[k][c] * (v[k]->target[axis] - v[k]->source[axis]);
                s.motion[axis][c] = sum;
            }
        double lo = 1e300, hi = -1e300;
        for (int k = 0; k < 3; ++k)
            lo = std::min(lo, v[k]->source[1]), hi = std::max(hi, v[k]->source[1]);
        s.y0 = int(std::floor(lo));
        s.y1 = int(std::ceil(hi));
        spans.push_back(s);
    }
    // Bands of rows on the worker threads, each band's triangles in the same order as one pass
    // would take them (a pixel on a shared edge keeps the last triangle's motion).  In a row, a
    // triangle covers the pixel centres where none of its three weights is negative: one run
    // of columns, found from the weights' own lines, where the motion is taken without a test.
    cv::Mat half(sh, sw, CV_32FC2, cv::Scalar(0, 0));
    constexpr double kOnEdge = 1e-9;  // weights this far below 0 still count as on the edge
    cv::parallel_for_(cv::Range(0, sh), [&](const cv::Range& band) {
        for (const Span& span : spans) {
            const int y0 = std::max(band.start, span.y0), y1 = std::min(band.end - 1, span.y1);
            for (int y = y0; y <= y1; ++y) {
                const double py = y + 0.5;
                // Weight k at column x is a x + b, the pixel's centre at x + 0.5.
                double from = 0, to = sw - 1;
                for (int k = 0; k < 3 && from <= to; ++k) {
                    const double a = span.weight[k][0];
                    const double b = span.weight[k][1] * py + span.weight[k][2] + kOnEdge + a * 0.5;
                    if (a > 0)
                        from = std::max(from, std::ceil(-b / a));
                    else if (a < 0)
                        to = std::min(to, std::floor(-b / a));
                    else if (b < 0)
                        to = -1;
                }
                if (from > to)
                    continue;
                const double mx = span.motion[0][1] * py + span.motion[0][2];
                const double my = span.motion[1][1] * py + span.motion[1][2];
                cv::Vec2f* row = half.ptr<cv::Vec2f>(y);
                for (int x = int(from); x <= int(to); ++x) {
                    const double px = x + 0.5;
                    row[x] = cv::Vec2f(float(span.motion[0][0] * px + mx), float(span.motion[1][0] * px + my));
                }
            }
        }
    }, 8);
    // Each frame moved half-way (bilinear, the border held), their difference and the sums of
    // their correlation, in one pass per row on the worker threads; the rows' sums are added
    // in order, so that the result does not depend on how the rows were shared.
    cv::Mat difference(sh, sw, CV_32F);
    struct Sums {
        double difference = 0, a = 0, b = 0, aa = 0, bb = 0, ab = 0;
    };
    std::vector<Sums> rowSums(static_cast<size_t>(sh));
    auto sample = [sw, sh](const cv::Mat& m, float x, float y) {
        x = std::clamp(x, 0.0f, float(sw - 1));
        y = std::clamp(y, 0.0f, float(sh - 1));
        const int x0 = int(x), y0 = int(y), x1 = std::min(x0 + 1, sw - 1), y1 = std::min(y0 + 1, sh - 1);
        const float fx = x - float(x0), fy = y - float(y0);
        const float* r0 = m.ptr<float>(y0);
        const float* r1 = m.ptr<float>(y1);
        const float top = r0[x0] + fx * (r0[x1] - r0[x0]), bottom = r1[x0] + fx * (r1[x1] - r1[x0]);
        return top + fy * (bottom - top);
    };
    cv::parallel_for_(cv::Range(0, sh), [&](const cv::Range& rows) {
        for (int y = rows.start; y < rows.end; ++y) {
            const cv::Vec2f* d = half.ptr<cv::Vec2f>(y);
            float* out = difference.ptr<float>(y);
            Sums sums;
            for (int x = 0; x < sw; ++x) {
                const float wa = sample(a, float(x) - d[x][0], float(y) - d[x][1]);
                const float wb = sample(b, float(x) + d[x][0], float(y) + d[x][1]);
                out[x] = std::abs(wa - wb);
                sums.difference += out[x];
                sums.a += wa, sums.b += wb, sums.aa += double(wa) * wa, sums.bb += double(wb) * wb;
                sums.ab += double(wa) * wb;
            }
            rowSums[size_t(y)] = sums;
        }
    }, 8);
    Sums total;
    for (const Sums& row : rowSums) {
        total.difference += row.difference, total.a += row.a, total.b += row.b;
        total.aa += row.aa, total.bb += row.bb, total.ab += row.ab;
    }
    const double count = double(sw) * double(sh);
    const double meanA = total.a / count, meanB = total.b / count;
    const double sdA = std::sqrt(std::max(0.0, total.aa / count - meanA * meanA));
    const double sdB = std::sqrt(std::max(0.0, total.bb / count - meanB * meanB));
    fit.moved = total.difference / count;
    if (sdA < 1e-6 || sdB < 1e-6)
        fit.movedCorrelation = sdA < 1e-6 && sdB < 1e-6 ? 1.0 : 0.0;  // as correlation() has it
    else
        fit.movedCorrelation = (total.ab / count - meanA * meanB) / (sdA * sdB);
    if (residual)
        *residual = std::move(difference);
    if (halfMotion)
        *halfMotion = std::move(half);
    return fit;
}

// The flags of the verdict on a pair (see TimedFrameData): 4 a cut, 2 a dissolve, 0 a morph.
uint8_t verdict(const PairFit& fit, size_t pairs, double cutCorrelation, double morphGain) {
    const bool fewPairs = pairs < kFewestPairs;  // their motion tells nothing
    if (fit.stillCorrelation < cutCorrelation && (fewPairs || fit.movedCorrelation < cutCorrelation))
        return 4;
    if (fewPairs || fit.still < kStillDifference || fit.moved >= morphGain * fit.still)
        return 2;
    return 0;
}

// A part of the earlier frame that moves otherwise than the pairs around it say, found on the
// reduced pictures: its box there (rows from the top) and its motion into the later frame
// (reduced pixels, x right, y down).
struct MovingRegion {
    cv::Rect box;
    cv::Point motion;
};

// The compact regions that the pairs' motion leaves unexplained (where the two frames moved
// half-way still differ: a small subject moving farther than the tracker follows a subject
// that small, which the in-between would show twice), each with the motion that matches it in
// the later frame best, when that motion explains it much better.  a and b: the reduced
// pictures; residual and half as pairFit gives them.  The largest regions first.
std::vector<MovingRegion> unexplainedRegions(const cv::Mat& a, const cv::Mat& b, const cv::Mat& residual,
                                             const cv::Mat& half) {
    std::vector<MovingRegion> regions;
    if (residual.empty() || half.empty())
        return regions;
    cv::Mat mask;
    cv::threshold(residual, mask, kUnexplained, 255, cv::THRESH_BINARY);
    mask.convertTo(mask, CV_8U);
    // A line a pixel or two wide (an edge the mesh places a little off) is no region.
    cv::morphologyEx(mask, mask, cv::MORPH_OPEN, cv::getStructuringElement(cv::MORPH_RECT, cv::Size(3, 3)));
    cv::Mat labels, stats, centres;
    const int count = cv::connectedComponentsWithStats(mask, labels, stats, centres, 8, CV_32S);
    std::vector<std::pair<int, int>> candidates;  // area, label
    const double largest = kLargestRegion * double(a.total());
    for (int k = 1; k < count; ++k) {
        const int area = stats.at<int>(k, cv::CC_STAT_AREA);
        if (area >= kSmallestRegion && area <= largest)
            candidates.emplace_back(area, k);
    }
    std::sort(candidates.begin(), candidates.end(), std::greater<>());
    if (candidates.size() > kMostRegions)
        candidates.resize(kMostRegions);
    const cv::Rect picture(0, 0, a.cols, a.rows);
    // The search runs on pictures of half the size (a sixteenth of the work), then to the
    // nearest pixel around what it finds.
    cv::Mat a2, b2;
    if (!candidates.empty()) {
        cv::resize(a, a2, cv::Size(std::max(1, a.cols / 2), std::max(1, a.rows / 2)), 0, 0, cv::INTER_AREA);
        cv::resize(b, b2, a2.size(), 0, 0, cv::INTER_AREA);
    }
    const cv::Rect picture2(0, 0, a2.cols, a2.rows);
    // The squared difference of the region moved by `motion`; none when it leaves the picture.
    auto difference = [&](const cv::Rect& from, cv::Point motion) {
        const cv::Rect to = from + motion;
        return (to & picture) == to ? cv::norm(a(from), b(to), cv::NORM_L2SQR) : HUGE_VAL;
    };
    for (const auto& [area, k] : candidates) {
        const cv::Rect box(stats.at<int>(k, cv::CC_STAT_LEFT), stats.at<int>(k, cv::CC_STAT_TOP),
                           stats.at<int>(k, cv::CC_STAT_WIDTH), stats.at<int>(k, cv::CC_STAT_HEIGHT));
        // The motion the pairs give the region, and the region where the earlier frame shows it.
        const cv::Scalar d = cv::mean(half(box), labels(box) == k);
        const cv::Point shift(int(std::lround(d[0])), int(std::lround(d[1])));
        const cv::Rect from = cv::Rect(box.x - shift.x - 1, box.y - shift.y - 1, box.width + 2, box.height + 2) & picture;
        // A region at the picture's edge is content coming in or going out, which no pairs
        // can hold.
        if (from.x < kRegionReach / 8 || from.y < kRegionReach / 8 || from.br().x > a.cols - kRegionReach / 8 ||
            from.br().y > a.rows - kRegionReach / 8)
            continue;
        const cv::Rect from2 = cv::Rect(from.x / 2, from.y / 2, from.width / 2, from.height / 2) & picture2;
        if (from2.width < 2 || from2.height < 2)
            continue;
        cv::Scalar mean, deviation;
        cv::meanStdDev(a(from), mean, deviation);
        if (deviation[0] < kFlatRegion)
            continue;  // nothing to place it by
        const cv::Point expected = 2 * shift;
        const cv::Rect window = cv::Rect(from2.x + shift.x - kRegionReach / 2, from2.y + shift.y - kRegionReach / 2,
                                         from2.width + kRegionReach, from2.height + kRegionReach) & picture2;
        if (window.width <= from2.width || window.height <= from2.height)
            continue;
        cv::Mat score;
        cv::matchTemplate(b2(window), a2(from2), score, cv::TM_SQDIFF);
        cv::Point at;
        cv::minMaxLoc(score, nullptr, nullptr, &at);
        const cv::Point found = 2 * (window.tl() + at - from2.tl());
        cv::Point motion = found;
        double best = HUGE_VAL;
        for (int dy = -1; dy <= 1; ++dy)
            for (int dx = -1; dx <= 1; ++dx)
                if (const double e = difference(from, found + cv::Point(dx, dy)); e < best)
                    best = e, motion = found + cv::Point(dx, dy);
        if (std::hypot(motion.x - expected.x, motion.y - expected.y) < kRegionJump ||
            best > kMatchedDifference * kMatchedDifference * double(from.area()) ||
            best > kBetterMatch * difference(from, expected))
            continue;
        regions.push_back({from, motion});
    }
    return regions;
}

// Waits for a job's future, or for each of a list of them, when the scope is left, also by an
// exception: the jobs use what the scope owns.
template <class Jobs>
struct WaitOnLeaving {
    // A constructor, not aggregate initialisation, so that the type is deduced by compilers
    // without deduction for aggregates too.
    explicit WaitOnLeaving(Jobs& waited) : jobs(waited) {}
    WaitOnLeaving(const WaitOnLeaving&) = delete;
    WaitOnLeaving& operator=(const WaitOnLeaving&) = delete;
    Jobs& jobs;
    ~WaitOnLeaving() {
        if constexpr (requires { jobs.valid(); }) {
            if (jobs.valid())
                jobs.wait();
        } else {
            for (auto& job : jobs)
                if (job.valid())
                    job.wait();
        }
    }
};

[[noreturn]] void inconsistency(const QString& reason = {}) {
    throw EXException(NSInternalInconsistencyException, reason.toStdString());
}

std::shared_ptr<QMLandmark> isolatedLandmark(float x, float y) {
    const float coords[3] = {x, y, 0};
    auto landmark = QMLandmark::landmarkWithCoords(coords);
    landmark->setIsFirst(true);
    landmark->setClosing(true);
    return landmark;
}

// (next - t) / (next - prev): exact in ticks when the three share a scale (a time half-way
// between two frames must weigh exactly 0.5), else in seconds.
double earlierWeight(EXTimeValue prev, EXTimeValue next, EXTimeValue t) {
    if (prev.special == kEXTimeValueFinite && next.special == kEXTimeValueFinite && t.special == kEXTimeValueFinite &&
        prev.timeScale == next.timeScale && t.timeScale == next.timeScale && next.timeValue != prev.timeValue)
        return double(next.timeValue - t.timeValue) / double(next.timeValue - prev.timeValue);
    const double s0 = ex_time_value_to_seconds(prev), s1 = ex_time_value_to_seconds(next);
    return (s1 - ex_time_value_to_seconds(t)) / (s1 - s0);
}

// Whether every pixel of an A,R,G,B frame has alpha 255 (decoded video always does); bands of
// rows are read on the worker threads.
bool isOpaque(const plat::PixelBuffer& frame) {
    std::atomic<bool> opaque{true};
    cv::parallel_for_(cv::Range(0, frame.height()), [&](const cv::Range& rows) {
        for (int y = rows.start; y < rows.end && opaque.load(std::memory_order_relaxed); ++y) {
            // Whole pixels ANDed together (alpha is the first byte, the low one of each word),
            // in runs of a fixed length, so that the compiler runs it on vectors at -O2 too.
            const uint8_t* p = frame.row(y);
            const int w = frame.width();
            uint32_t all = 0xFF;
            int x = 0;
            for (; x + kPixelRun <= w; x += kPixelRun) {
                uint32_t run[kPixelRun];
                std::memcpy(run, p + 4 * x, sizeof run);
                for (uint32_t v : run)
                    all &= v;
            }
            for (; x < w; ++x)
                all &= p[4 * x];
            if ((all & 0xFF) != 0xFF)
                opaque.store(false, std::memory_order_relaxed);
        }
    });
    return opaque.load();
}

}  // namespace

MCMovieRetimer::MCMovieRetimer()
    : frameDuration_(ex_time_value_make(kDefaultFrameScale, kDefaultFrameValue)),
      contextPool_(std::make_unique<QMContextPool>()) {
    setAccuracyLevel(1);
    setMethod(MCRetimerDissolve);
}

MCMovieRetimer::~MCMovieRetimer() {
    analysisThreads_.reset();  // their last jobs use the members below
    dropContext();
}

void MCMovieRetimer::dropContext() {
    // The frame textures go while the context can still delete them.
    for (FrameTexture& cached : frameTextures_)
        cached = FrameTexture{};
    buffer_.reset();
    if (context_)
        contextPool_->removeContext(context_.get());
    context_.reset();
    bufferSize_ = {0, 0};
}

void MCMovieRetimer::setParentContext(const std::shared_ptr<plat::GLContext>& context) {
    if (context == parentContext_)
        return;
    parentContext_ = context;
    dropContext();
}

// ---------------------------------------------------------------------------------------------
// Settings

void MCMovieRetimer::waitForAnalysis() {
    if (analysisJob_.valid())
        analysisJob_.wait();
    waitForAnalysisAhead();
}

void MCMovieRetimer::waitForAnalysisAhead() {
    for (AheadJob& ahead : aheadJobs_)
        ahead.job.wait();
    aheadJobs_.clear();
}

void MCMovieRetimer::waitForPairAhead(uint32_t index) {
    for (auto it = aheadJobs_.begin(); it != aheadJobs_.end(); ++it)
        if (it->pair == index) {
            it->job.wait();
            aheadJobs_.erase(it);
            return;
        }
}

void MCMovieRetimer::setAccuracyLevel(uint32_t level) {
    waitForAnalysis();  // the analyses read the level
    accuracyLevel_ = level;
    emit accuracyLevelChanged();
}

void MCMovieRetimer::setCutCorrelation(double correlation) {
    if (std::isnan(correlation))
        return;
    correlation = std::clamp(correlation, -1.0, 1.0);
    if (correlation == cutCorrelation_)
        return;
    forgetVerdicts();
    cutCorrelation_ = correlation;
}

void MCMovieRetimer::setMorphGain(double gain) {
    if (std::isnan(gain))
        return;
    gain = std::clamp(gain, 0.0, 1.0);
    if (gain == morphGain_)
        return;
    forgetVerdicts();
    morphGain_ = gain;
}

void MCMovieRetimer::forgetVerdicts() {
    waitForAnalysis();  // an analysis may be judging a pair
    for (TimedFrameData& record : movieRetimerData_)
        record.flags = 0;  // analysed again when next asked for
}

void MCMovieRetimer::setMethod(uint32_t method) {
    method_ = method;
    emit methodChanged();
}

EXTimeValue MCMovieRetimer::frameDurationForRate(float rate) { return mc_frame_duration_for_rate(rate); }

EXTimeValue MCMovieRetimer::movieFrameDuration() const {
    const auto movie = movieParser_ ? movieParser_->movie() : nullptr;
    return movie ? mc_movie_frame_duration(*movie) : ex_time_value_undefined();
}

float MCMovieRetimer::movieFrameRate() const {
    const EXTimeValue own = movieFrameDuration();
    return own.special == kEXTimeValueFinite ? float(1.0 / ex_time_value_to_seconds(own)) : 0.0f;
}

EXTimeValue MCMovieRetimer::frameDuration() const {
    if (followsMovieRate_) {
        const EXTimeValue own = movieFrameDuration();
        if (own.special == kEXTimeValueFinite)
            return own;
    }
    return frameDuration_;
}

float MCMovieRetimer::frameRate() const { return float(1.0 / ex_time_value_to_seconds(frameDuration())); }

void MCMovieRetimer::setFrameRate(float rate) {
    const EXTimeValue duration = frameDurationForRate(rate);
    if (duration.special != kEXTimeValueFinite)
        return;
    frameDuration_ = duration;
    followsMovieRate_ = false;
    emit frameDurationChanged();
}

void MCMovieRetimer::setFollowsMovieRate(bool follows) {
    if (follows == followsMovieRate_)
        return;
    followsMovieRate_ = follows;
    emit frameDurationChanged();
}

QVariant MCMovieRetimer::validateFrameRate(const QVariant& value) {
    bool number = false;
    const int type = value.typeId();
    if (type == QMetaType::Int || type == QMetaType::UInt || type == QMetaType::LongLong ||
        type == QMetaType::ULongLong || type == QMetaType::Double || type == QMetaType::Float)
        number = true;
    if (!number)
        return QVariant(30.0f);
    return QVariant(std::clamp(value.toFloat(), 1.0f, 150.0f));
}

// ---------------------------------------------------------------------------------------------
// Pictures

plat::PixelBufferRef MCMovieRetimer::retimedImageAtTime(EXTimeValue t) {
    if (!movieParser_ || !movieParser_->movie())
        return nullptr;
    const auto timebase = movieParser_->movieTimebase();
    const uint32_t count = timebase ? timebase->timeCount() : 0;
    if (count == 0)
        return nullptr;
    // The frame at or before t; times beyond either end hold the first or the last frame.
    uint32_t index = timebase->indexOfTime(timebase->timeLowerThanOrEqualToTime(t));
    if (index == EXTimebase::kNotFound || index >= count)
        index = ex_time_value_less(t, timebase->timeAtIndex(0)) ? 0 : count - 1;
    const EXTimeValue prev = timebase->timeAtIndex(index);
    if (index + 1 >= count || ex_time_value_less(t, prev)) {
        // No following frame: the frame itself, so the end of a slowed movie keeps its picture.
        return movieParser_->pixelBufferAtTime(prev);
    }
    const EXTimeValue next = timebase->timeAtIndex(index + 1);
    const double alpha = earlierWeight(prev, next, t);

    if (method_ == MCRetimerNearest)
        return movieParser_->pixelBufferAtTime(alpha >= 0.5 ? prev : next);
    if (method_ == MCRetimerDissolve)
        return dissolve(prev, next, alpha);
    return morph(index, prev, next, alpha);
}

plat::PixelBufferRef MCMovieRetimer::dissolve(EXTimeValue prev, EXTimeValue next, double alpha) {
    return dissolveFrames(movieParser_->pixelBufferAtTime(prev), movieParser_->pixelBufferAtTime(next), alpha);
}

plat::PixelBufferRef MCMovieRetimer::dissolveFrames(const plat::PixelBufferRef& earlier,
                                                    const plat::PixelBufferRef& later, double alpha) {
    if (!earlier || !later)
        return earlier ? earlier : later;
    if (alpha >= 1.0)
        return earlier;
    if (earlier->width() != later->width() || earlier->height() != later->height() ||
        earlier->pixelFormat() != plat::kPixelFormat32ARGB || later->pixelFormat() != plat::kPixelFormat32ARGB)
        return alpha >= 0.5 ? earlier : later;
    // alpha x earlier + (1 - alpha) x later on the premultiplied bytes: the dissolve
    // transition at time 1 - alpha, computed in place of a filter recipe (eight times faster
    // at 1080p).
    plat::PixelBufferRef result = resultBuffer(earlier->width(), earlier->height());
    if (!result)
        return nullptr;
    const int w = earlier->width(), h = earlier->height();
    const cv::Mat a(h, w * 4, CV_8UC1, earlier->baseAddress(), earlier->bytesPerRow());
    const cv::Mat b(h, w * 4, CV_8UC1, later->baseAddress(), later->bytesPerRow());
    cv::Mat out(h, w * 4, CV_8UC1, result->baseAddress(), result->bytesPerRow());
    cv::addWeighted(a, alpha, b, 1.0 - alpha, 0.0, out);
    return result;
}

plat::PixelBufferRef MCMovieRetimer::resultBuffer(int width, int height) {
    if (!resultPool_ || resultPool_->width() != width || resultPool_->height() != height)
        resultPool_ = plat::PixelBufferPool::create(width, height, plat::kPixelFormat32ARGB, 2);
    return resultPool_->createPixelBuffer();
}

void MCMovieRetimer::prepareContextIfNeeded() {
    if (!movieParser_ || !movieParser_->movie())
        return;
    const auto& movie = movieParser_->movie();
    const std::array<uint32_t, 2> size{uint32_t(std::max(0, movie->naturalWidth())),
                                       uint32_t(std::max(0, movie->naturalHeight()))};
    if (context_ && buffer_ && size == bufferSize_)
        return;
    if (!context_) {
        auto format = plat::GLPixelFormat::create(
            {plat::kGLPFAColorSize, 24, plat::kGLPFAAlphaSize, 8, plat::kGLPFADepthSize, 24, 0});
        context_ = plat::GLContext::create(format, parentContext_.get());
        if (!context_)
            inconsistency("The GL context of the morph could not be created");
        contextPool_->addContext(context_);
    }
    // A movie of another size (a new movie of the document) gets a framebuffer of its own size.
    buffer_.reset();
    bufferSize_ = {0, 0};
    const GLint limit = context_->maxTextureSize();
    if (size[0] == 0 || size[1] == 0 || GLint(size[0]) > limit || GLint(size[1]) > limit)
        inconsistency(QString("A picture of %1 x %2 pixels cannot be morphed (the GL limit is %3 pixels)")
                          .arg(size[0]).arg(size[1]).arg(limit));
    buffer_ = plat::GLOffscreenBuffer::create(context_, int(size[0]), int(size[1]));
    if (!buffer_)
        inconsistency("The framebuffer of the morph is not complete");
    bufferSize_ = size;
}

std::shared_ptr<const MCMovieRetimer::GreyFrame> MCMovieRetimer::greyFrame(uint32_t index,
                                                                          const plat::PixelBuffer& frame) {
    // The movie whose records are kept: a pair analysed ahead may still run here while the
    // main thread is given another frame source.
    const std::shared_ptr<const void> movie = recordsMovie_.lock();
    // The entry of the frame, under greyMutex_.
    auto entry = [&] {
        return std::find_if(greyFrames_.begin(), greyFrames_.end(),
                            [&](const GreyEntry& e) { return e.index == index && e.movie.lock() == movie; });
    };
    std::shared_future<std::shared_ptr<const GreyFrame>> wanted;
    std::promise<std::shared_ptr<const GreyFrame>> made;
    {
        const std::lock_guard<std::mutex> lock(greyMutex_);
        if (const auto found = entry(); found != greyFrames_.end()) {
            wanted = found->frame;
        } else {
            if (greyFrames_.size() >= kGreyFramesKept)
                greyFrames_.pop_front();  // its analyses hold it as long as they need it
            greyFrames_.push_back(GreyEntry{movie, index, made.get_future().share()});
        }
    }
    if (wanted.valid())
        return wanted.get();  // made by another analysis, or being made
    try {
        std::shared_ptr<GreyFrame> grey;
        if (frame.pixelFormat() == plat::kPixelFormat32ARGB) {
            grey = std::make_shared<GreyFrame>(greyFramesAlive_);
            // The grey picture is written straight into the middle of the pyramid's level 0,
            // whose bordered buffer the frame keeps: no copy.  The bitmap keeps the buffer
            // alive for whoever still holds it after the frame goes.
            const cv::Mat view = imageTracker_.borderedImage(frame.width(), frame.height(), grey->storage);
            grey->grey = plat::Bitmap::wrap(view.data, plat::BitmapLayout::grey8(view.cols, view.rows, view.step),
                                            std::make_shared<cv::Mat>(grey->storage));
            if (grey->grey) {
                for (int y = 0; y < view.rows; ++y)
                    MCMovieTracker::greyRow(frame.row(y), grey->grey->row(y), view.cols);
                imageTracker_.buildPyramid(view, grey->pyramid);
                imageTracker_.buildDerivatives(grey->pyramid, grey->derivatives);
                grey->reduced = reducedForFit(*grey->grey);
            } else {
                grey = nullptr;
            }
        }
        made.set_value(grey);
        return grey;
    } catch (...) {
        // Made again by the next analysis that asks.
        {
            const std::lock_guard<std::mutex> lock(greyMutex_);
            if (const auto found = entry(); found != greyFrames_.end())
                greyFrames_.erase(found);
        }
        made.set_exception(std::current_exception());
        throw;
    }
}

const MCMovieRetimer::FrameTexture& MCMovieRetimer::frameTexture(uint32_t index, const plat::PixelBufferRef& frame,
                                                                 const FrameTexture* keep) {
    const std::shared_ptr<const void> movie = movieParser_->movie();
    for (const FrameTexture& cached : frameTextures_)
        if (cached.texture && cached.index == index && cached.movie.lock() == movie)
            return cached;
    FrameTexture& slot = &frameTextures_[0] == keep ? frameTextures_[1] : frameTextures_[0];
    // The slot's texture takes the new frame in place: no new texture storage per frame.
    std::shared_ptr<QMTexture> texture = std::move(slot.texture);
    const plat::BitmapRef bitmap = qm_bitmap_over_frame(frame);
    if (!texture || !texture->replaceImageRep(bitmap))
        texture = std::make_shared<QMTexture>(bitmap);
    slot.movie = movie;
    slot.index = index;
    slot.frame = frame;
    slot.texture = std::move(texture);
    slot.opaque = isOpaque(*frame);
    ++uploadCount_;
    return slot;
}

std::vector<cv::Point2f> MCMovieRetimer::corners(const GreyFrame& frame, uint32_t level) {
    std::unique_ptr<QVFeatureDetector> detector;
    {
        const std::lock_guard<std::mutex> lock(detectorMutex_);
        if (!detectors_.empty()) {
            detector = std::move(detectors_.back());
            detectors_.pop_back();
        }
    }
    if (!detector)
        detector = std::make_unique<QVFeatureDetector>();
    struct GiveBack {
        MCMovieRetimer& retimer;
        std::unique_ptr<QVFeatureDetector>& detector;
        ~GiveBack() {
            const std::lock_guard<std::mutex> lock(retimer.detectorMutex_);
            retimer.detectors_.push_back(std::move(detector));
        }
    } giveBack{*this, detector};
    const float density[3] = {2.0f, 7.0f, 12.0f};
    const uint32_t pyramidLevels[3] = {1, 2, 4};
    detector->setDensity(density[std::min<uint32_t>(level, 2)]);
    detector->setPyramidLevelCount(pyramidLevels[std::min<uint32_t>(level, 2)]);
    detector->setUsesHarris(false);
    detector->setFeaturePixelSize(5);
    detector->detectFeaturesInImage(frame.grey.get(), true);
    const uint32_t n = detector->detectedPointCount();
    std::vector<cv::Point2f> points(detector->detectedPoints(), detector->detectedPoints() + n);
    // The strongest corners crowd where the picture has the most contrast (a subject's edges)
    // and leave softer texture without landmarks.  Points on a regular grid fill the gaps: the
    // tracker drops those in flat places, the round trip those it cannot follow.
    const int w = frame.grey->pixelsWide(), h = frame.grey->pixelsHigh();
    const double target = kGridPoints[std::min<uint32_t>(level, 2)];
    const float spacing = float(std::max(100.0 / detector->density(), std::sqrt(double(w) * h / target)));
    const int columns = int(float(w) / spacing), rows = int(float(h) / spacing);
    if (columns < 1 || rows < 1)
        return points;
    const float dx = float(w) / float(columns), dy = float(h) / float(rows);
    // Detected corners by cell, to leave out grid points beside one.
    std::vector<uint8_t> taken(size_t(columns) * size_t(rows), 0);
    for (const cv::Point2f& p : points) {
        const int cx = std::clamp(int(p.x / dx), 0, columns - 1), cy = std::clamp(int(p.y / dy), 0, rows - 1);
        taken[size_t(cy) * size_t(columns) + size_t(cx)] = 1;
    }
    for (int cy = 0; cy < rows; ++cy)
        for (int cx = 0; cx < columns; ++cx)
            if (!taken[size_t(cy) * size_t(columns) + size_t(cx)])
                points.emplace_back((float(cx) + 0.5f) * dx, (float(cy) + 0.5f) * dy);
    return points;
}

void MCMovieRetimer::trackRoundTrip(const cv::Point2f* from, cv::Point2f* to, uint8_t* status, cv::Point2f* back,
                                    uint8_t* backStatus, uint32_t n, const GreyFrame& source,
                                    const GreyFrame& destination, const cv::Point2f* guesses) {
    // Parts of a few dozen points, taken in turn by whichever thread is free (some points are
    // dropped early, at flat places), each tracked there and straight back.
    const unsigned processors = plat::JobPool::processorCount();
    const uint32_t parts = std::clamp<uint32_t>(n / kFewestPointsToShare, 1, 4 * processors);
    const unsigned threads = std::min<unsigned>(processors, parts);
    std::atomic<uint32_t> nextPart{0};
    auto work = [&] {
        for (uint32_t part; (part = nextPart.fetch_add(1)) < parts;) {
            const uint32_t begin = uint32_t(uint64_t(n) * part / parts), end = uint32_t(uint64_t(n) * (part + 1) / parts);
            if (guesses) {
                // Back from where the guess led, the search starting at the point itself.
                imageTracker_.trackSrcPoints(from + begin, guesses + begin, to + begin, status + begin, end - begin,
                                             source.pyramid, source.derivatives, destination.pyramid, true,
                                             kRegionTopLevel);
                imageTracker_.trackSrcPoints(to + begin, from + begin, back + begin, backStatus + begin, end - begin,
                                             destination.pyramid, destination.derivatives, source.pyramid, true,
                                             kRegionTopLevel);
                continue;
            }
            imageTracker_.trackSrcPoints(from + begin, to + begin, status + begin, end - begin, source.pyramid,
                                         source.derivatives, destination.pyramid, true);
            imageTracker_.trackSrcPoints(to + begin, back + begin, backStatus + begin, end - begin,
                                         destination.pyramid, destination.derivatives, source.pyramid, true);
        }
    };
    std::vector<std::future<void>> helpers;
    const WaitOnLeaving join{helpers};
    for (unsigned t = 1; t < threads; ++t) {
        auto done = std::make_shared<std::promise<void>>();
        helpers.push_back(done->get_future());
        trackingPool().submit([&work, done] {
            try {
                work();
                done->set_value();
            } catch (...) {
                done->set_exception(std::current_exception());
            }
        });
    }
    work();
    for (auto& helper : helpers)
        helper.get();
}

std::shared_future<std::vector<cv::Point2f>> MCMovieRetimer::cornersOf(const std::shared_ptr<const GreyFrame>& frame,
                                                                        bool elsewhere) {
    const uint32_t level = accuracyLevel_;
    // The frame keeps the search's future, whose state holds the result and nothing else (a
    // packaged task's state would hold the function, and so the frame: the frame would own
    // itself).  The search holds the frame until it has run; the pool drops it then.
    std::shared_ptr<std::promise<std::vector<cv::Point2f>>> done;
    std::shared_future<std::vector<cv::Point2f>> found;
    {
        const std::lock_guard<std::mutex> lock(greyMutex_);
        if (frame->corners.valid() && frame->cornersLevel == level)
            return frame->corners;
        done = std::make_shared<std::promise<std::vector<cv::Point2f>>>();
        found = done->get_future().share();
        frame->corners = found;
        frame->cornersLevel = level;
    }
    auto search = [this, frame, level, done] {
        try {
            done->set_value(corners(*frame, level));
        } catch (...) {
            done->set_exception(std::current_exception());
        }
    };
    if (elsewhere)
        trackingPool().submit(std::move(search));
    else
        search();
    return found;
}

// Made at first use.
plat::JobPool& MCMovieRetimer::analysisThreads() {
    if (!analysisThreads_) {
        trackingPool();  // made here, before any analysis shares its tracking with it
        analysisThreads_ = std::make_unique<plat::JobPool>(kPairsAhead);
    }
    return *analysisThreads_;
}

// A thread for every processor but the caller's, made at first use.
plat::JobPool& MCMovieRetimer::trackingPool() {
    if (!trackingPool_)
        trackingPool_ = std::make_unique<plat::JobPool>(std::max(1u, plat::JobPool::processorCount() - 1));
    return *trackingPool_;
}

void MCMovieRetimer::analyseNextPairAhead(uint32_t index, const plat::PixelBufferRef& later) {
    inOrder_ = lastMorphedPair_ != kNoPair && lastMorphedPair_ + 1 == index;
    lastMorphedPair_ = index;
    const auto timebase = movieParser_->movieTimebase();
    if (!inOrder_ || !timebase)
        return;
    plat::PixelBufferRef earlier = later;
    for (uint32_t next = index + 1; next <= index + kPairsAhead; ++next) {
        if (next + 1 >= timebase->timeCount() || next >= movieRetimerData_.size())
            return;
        const EXTimeValue nextTime = timebase->timeAtIndex(next), afterTime = timebase->timeAtIndex(next + 1);
        const plat::PixelBufferRef after = frameForMorph(next + 1, afterTime);
        holdFrame(next + 1, after);
        // `earlier` is an ARGB picture: the pair drawn's later frame, or the last `after`.
        if (!after || after->pixelFormat() != plat::kPixelFormat32ARGB || after->width() != earlier->width() ||
            after->height() != earlier->height())
            return;
        // A pair whose analysis is running already is left to it; its record is read only
        // once that is over.
        const bool running = std::any_of(aheadJobs_.begin(), aheadJobs_.end(),
                                         [next](const AheadJob& ahead) { return ahead.pair == next; });
        const TimedFrameData& record = movieRetimerData_[next];
        const bool sceneBreak =
            sceneBreaks_ && (sceneBreaks_->valueAtTime(nextTime) || sceneBreaks_->valueAtTime(afterTime));
        if (!running && !sceneBreak && !(record.valid() && record.accuracyLevel == accuracyLevel_)) {
            const bool pairAfter = next + 2 < timebase->timeCount();
            auto job = std::make_shared<std::packaged_task<void()>>([this, next, earlier, after, pairAfter] {
                // A failure leaves the record without a verdict: the pair is analysed again
                // when it is drawn, and the failure reported then.
                try {
                    analyse(next, *earlier, *after, pairAfter);
                } catch (...) {
                }
            });
            aheadJobs_.push_back(AheadJob{next, job->get_future()});
            analysisThreads().submit([job] { (*job)(); });
        }
        earlier = after;
    }
}

plat::PixelBufferRef MCMovieRetimer::frameForMorph(uint32_t index, EXTimeValue time) {
    const std::shared_ptr<const void> movie = movieParser_->movie();
    for (const FrameTexture& held : frameTextures_)
        if (held.frame && held.index == index && held.movie.lock() == movie)
            return held.frame;
    for (const HeldFrame& held : aheadFrames_)
        if (held.holds(index, movie))
            return held.frame;
    return movieParser_->pixelBufferAtTime(time);
}

void MCMovieRetimer::holdFrame(uint32_t index, const plat::PixelBufferRef& frame) {
    const std::shared_ptr<const void> movie = movieParser_->movie();
    // The slot holding the frame already, or else an empty one (or another movie's), or else
    // the one holding the earliest frame.
    auto rank = [&](const HeldFrame& held) -> int64_t {
        if (held.holds(index, movie))
            return -2;
        return held.frame && held.movie.lock() == movie ? int64_t(held.index) : -1;
    };
    HeldFrame* slot = std::min_element(std::begin(aheadFrames_), std::end(aheadFrames_),
                                       [&](const HeldFrame& a, const HeldFrame& b) { return rank(a) < rank(b); });
    *slot = HeldFrame{movie, index, frame};
}

void MCMovieRetimer::decodeFrameAfterAhead(uint32_t index) {
    const auto timebase = movieParser_->movieTimebase();
    const uint32_t wanted = index + kPairsAhead + 2;
    if (!inOrder_ || !timebase || wanted >= timebase->timeCount())
        return;
    holdFrame(wanted, frameForMorph(wanted, timebase->timeAtIndex(wanted)));
}

void MCMovieRetimer::analyse(uint32_t index, const plat::PixelBuffer& earlier, const plat::PixelBuffer& later,
                             bool nextPair) {
    TimedFrameData& record = movieRetimerData_[index];
    record.pairs.clear();
    record.flags = 0;  // an analysis that fails leaves no verdict behind
    const std::shared_ptr<const GreyFrame> first = greyFrame(index, earlier);
    const std::shared_ptr<const GreyFrame> second = first ? greyFrame(index + 1, later) : nullptr;
    // The later frame's corners, for the next pair, are sought beside the tracking, and found
    // before this analysis is over.
    std::shared_future<std::vector<cv::Point2f>> nextCorners;
    if (second && nextPair)
        nextCorners = cornersOf(second, true);
    const WaitOnLeaving join{nextCorners};
    // The record becomes valid only with its verdict.
    uint8_t flags = 1;
    if (first && second) {
        // The earlier frame's corners were found already, or are being found, when it was the
        // later frame of the pair before.
        std::vector<cv::Point2f> source;
        try {
            source = cornersOf(first, false).get();
        } catch (const std::exception&) {
            // A search that failed is made again, here: its failure is then this analysis's.
            {
                const std::lock_guard<std::mutex> lock(greyMutex_);
                first->corners = {};
            }
            source = cornersOf(first, false).get();
        }
        trackPairs(*first, *second, source, record.pairs);
        // The pair is judged on the pairs tracked so far on a thread of the shared pool, while
        // the mesh is made finer around moving edges here (once per accuracy level above the
        // lowest): the finer pairs only follow the motion more closely.
        const int w = first->grey->pixelsWide(), h = first->grey->pixelsHigh();
        const std::vector<std::array<float, 4>> tracked = record.pairs;
        cv::Mat residual, half;
        PairFit fit;
        std::exception_ptr judgingFailed;
        {
            plat::TaskGroup judging;
            judging.run([&] {
                try {
                    fit = pairFit(first->reduced, second->reduced, w, h, tracked, &residual, &half);
                } catch (...) {
                    judgingFailed = std::current_exception();
                }
            });
            std::vector<uint64_t> tried;
            for (uint32_t round = 0; round < std::min<uint32_t>(accuracyLevel_, 2); ++round)
                refineAtMotionEdges(*first, *second, record.pairs, tried);
        }
        if (judgingFailed)
            std::rethrow_exception(judgingFailed);
        // Where the pairs leave a small region unexplained, that region gets pairs of its own
        // motion.  The verdict stands for the pairs added since, unless it was not a morph: a
        // subject doubled by the motion around it can make a pair look unrelated.
        uint8_t judged = verdict(fit, tracked.size(), cutCorrelation_, morphGain_);
        followMovingRegions(*first, *second, residual, half, source, record.pairs);
        if (judged && record.pairs.size() != tracked.size())
            judged = verdict(pairFit(first->reduced, second->reduced, w, h, record.pairs), record.pairs.size(),
                             cutCorrelation_, morphGain_);
        flags |= judged;
    }
    record.accuracyLevel = accuracyLevel_;
    record.flags = flags;
    ++analysisCount_;
}

// Tracks points of the earlier frame into the later one and appends the pairs that hold.
void MCMovieRetimer::trackPairs(const GreyFrame& first, const GreyFrame& second, const std::vector<cv::Point2f>& source,
                                std::vector<std::array<float, 4>>& pairs, const std::vector<cv::Point2f>* guesses) {
    const uint32_t n = uint32_t(source.size());
    if (n == 0)
        return;
    std::vector<cv::Point2f> tracked(n, cv::Point2f(0, 0));
    std::vector<uint8_t> status(n, 0);
    // A corner whose track does not lead back to it (an edge sliding along itself, an
    // occluded or repeated pattern) was not really tracked: it is left out like one the
    // tracker lost, so one false pair cannot fold the mesh.
    std::vector<cv::Point2f> back(n, cv::Point2f(0, 0));
    std::vector<uint8_t> backStatus(n, 0);
    trackRoundTrip(source.data(), tracked.data(), status.data(), back.data(), backStatus.data(), n, first, second,
                   guesses ? guesses->data() : nullptr);
    // A corner beyond the line through the centres of the picture's outer pixels, or tracked
    // there (content leaving the picture), would pull a triangle across the border of a morph
    // that holds it.  Corners keep a pixel's distance from the edges.
    const float maxX = float(second.grey->pixelsWide()) - 1.5f, maxY = float(second.grey->pixelsHigh()) - 1.5f;
    auto inside = [&](cv::Point2f p) { return p.x >= 1.5f && p.y >= 1.5f && p.x <= maxX && p.y <= maxY; };
    for (uint32_t k = 0; k < n; ++k) {
        const float ex = back[k].x - source[k].x, ey = back[k].y - source[k].y;
        if (status[k] && backStatus[k] && ex * ex + ey * ey <= kRoundTripTolerance * kRoundTripTolerance &&
            inside(source[k]) && inside(tracked[k]))
            pairs.push_back({source[k].x, source[k].y, tracked[k].x, tracked[k].y});
    }
}

void MCMovieRetimer::followMovingRegions(const GreyFrame& first, const GreyFrame& second, const cv::Mat& residual,
                                         const cv::Mat& half, const std::vector<cv::Point2f>& corners,
                                         std::vector<std::array<float, 4>>& pairs) {
    const std::vector<MovingRegion> regions = unexplainedRegions(first.reduced, second.reduced, residual, half);
    if (regions.empty())
        return;
    // Reduced pixels to the frames' (y up from the bottom, as the pairs are).
    const int w = first.grey->pixelsWide(), h = first.grey->pixelsHigh();
    const float scale = float(first.reduced.cols) / float(w), scaleY = float(first.reduced.rows) / float(h);
    std::vector<cv::Point2f> points, guesses;
    for (const MovingRegion& region : regions) {
        const float x0 = float(region.box.x) / scale, x1 = float(region.box.x + region.box.width) / scale;
        const float top = float(h) - float(region.box.y) / scaleY;
        const float bottom = float(h) - float(region.box.y + region.box.height) / scaleY;
        const cv::Point2f motion(float(region.motion.x) / scale, -float(region.motion.y) / scaleY);
        // Points spread evenly over it, `side` along each side at most.
        auto grid = [&](int side) {
            points.clear();
            guesses.clear();
            const int columns = std::clamp(int(std::ceil((x1 - x0) / kRegionSpacing)), 1, side);
            const int rows = std::clamp(int(std::ceil((top - bottom) / kRegionSpacing)), 1, side);
            const float dx = (x1 - x0) / float(columns), dy = (top - bottom) / float(rows);
            for (int r = 0; r < rows; ++r)
                for (int c = 0; c < columns; ++c) {
                    const cv::Point2f p(x0 + (float(c) + 0.5f) * dx, bottom + (float(r) + 0.5f) * dy);
                    points.push_back(p);
                    guesses.push_back(p + motion);
                }
        };
        // A region that really moves so holds over most of it; a few points that happen to
        // track are a chance match of its picture elsewhere.  A few points tell which it is
        // before the many are tracked.
        const size_t before = pairs.size();
        auto held = [&] { return double(pairs.size() - before) >= kRegionHeld * double(points.size()); };
        grid(kRegionProbe);
        trackPairs(first, second, points, pairs, &guesses);
        const bool probed = held();
        pairs.resize(before);
        if (!probed)
            continue;
        // The corners found in it, and points spread evenly over it.
        grid(kRegionGrid);
        for (const cv::Point2f& p : corners)
            if (p.x >= x0 && p.x < x1 && p.y >= bottom && p.y < top) {
                points.push_back(p);
                guesses.push_back(p + motion);
            }
        trackPairs(first, second, points, pairs, &guesses);
        if (!held())
            pairs.resize(before);
    }
}

// Where neighbouring pairs disagree on the motion (the edge of a moving subject), the triangles
// between them blend two motions into a smear.  The middle of every such edge of the pairs'
// triangulation is tracked too, so that the mesh there gets finer.
void MCMovieRetimer::refineAtMotionEdges(const GreyFrame& first, const GreyFrame& second,
                                         std::vector<std::array<float, 4>>& pairs, std::vector<uint64_t>& tried) {
    const uint32_t n = uint32_t(pairs.size());
    if (n < 3)
        return;
    std::unique_ptr<GVMorpher, void (*)(GVMorpher*)> m(gv_morpher_create(), gv_morpher_free);
    m->renderSize[0] = first.grey->pixelsWide();
    m->renderSize[1] = first.grey->pixelsHigh();
    const float white[3] = {1, 1, 1};
    for (const auto& p : pairs) {
        const double from[3] = {p[0], p[1], 0}, to[3] = {p[2], p[3], 0};
        gv_morpher_add_vertex(m.get(), from, to, white);
    }
    gv_morpher_triangulate(m.get());
    std::vector<cv::Point2f> middles;
    std::vector<uint64_t> seen;
    for (const GVTriangle& t : m->triangles)
        for (int k = 0; k < 3; ++k) {
            const uint32_t a = uint32_t(std::min(t.v[k], t.v[(k + 1) % 3])), b = uint32_t(std::max(t.v[k], t.v[(k + 1) % 3]));
            if (b >= n)
                continue;
            const auto &p = pairs[a], &q = pairs[b];
            const float motion = std::hypot((q[2] - q[0]) - (p[2] - p[0]), (q[3] - q[1]) - (p[3] - p[1]));
            const float length = std::hypot(q[0] - p[0], q[1] - p[1]);
            if (motion < kMotionEdge || length < kFinestEdge)
                continue;
            seen.push_back(uint64_t(a) << 32 | b);
            middles.emplace_back((p[0] + q[0]) / 2, (p[1] + q[1]) / 2);
        }
    // Each edge once (two triangles share it), and not again in a later round: the middle of
    // an edge still there after a round was lost then (or is a pair already), and the same
    // track would give the same.  Pairs are only appended, so an edge's ends keep their numbers
    // from round to round.
    std::vector<size_t> order(seen.size());
    for (size_t i = 0; i < order.size(); ++i)
        order[i] = i;
    std::sort(order.begin(), order.end(), [&](size_t x, size_t y) { return seen[x] < seen[y]; });
    std::vector<cv::Point2f> unique;
    const size_t triedBefore = tried.size();
    for (size_t i = 0; i < order.size(); ++i)
        if ((i == 0 || seen[order[i]] != seen[order[i - 1]]) &&
            !std::binary_search(tried.begin(), tried.begin() + ptrdiff_t(triedBefore), seen[order[i]])) {
            unique.push_back(middles[order[i]]);
            tried.push_back(seen[order[i]]);
        }
    std::inplace_merge(tried.begin(), tried.begin() + ptrdiff_t(triedBefore), tried.end());
    trackPairs(first, second, unique, pairs);
}

std::vector<QMLandmarkArray> MCMovieRetimer::landmarksForFrame(uint32_t i, double alpha) const {
    if (i >= movieRetimerData_.size() || !movieRetimerData_[i].valid())
        return std::vector<QMLandmarkArray>(3);
    return landmarksForPairs(movieRetimerData_[i].pairs, alpha, false);
}

std::vector<QMLandmarkArray> MCMovieRetimer::landmarksForPairs(const std::vector<std::array<float, 4>>& pairs,
                                                               double alpha, bool holdStill) const {
    std::vector<QMLandmarkArray> arrays(3);
    if (bufferSize_[0] == 0 || bufferSize_[1] == 0)
        return arrays;
    const float w = float(bufferSize_[0]), h = float(bufferSize_[1]);
    const float a = float(alpha), b = float(1.0 - alpha);
    for (const auto& p : pairs) {
        const float x = (a * p[0] + b * p[2]) / w, y = (a * p[1] + b * p[3]) / h;
        const float dx = p[2] - p[0], dy = p[3] - p[1];
        if (holdStill && dx * dx + dy * dy < kStillMotion * kStillMotion) {
            // Neither frame moves here: each is drawn where it is, texel on pixel.
            arrays[0].push_back(isolatedLandmark(x, y));
            arrays[1].push_back(isolatedLandmark(x, y));
        } else {
            arrays[0].push_back(isolatedLandmark(p[0] / w, p[1] / h));
            arrays[1].push_back(isolatedLandmark(p[2] / w, p[3] / h));
        }
        arrays[2].push_back(isolatedLandmark(x, y));
    }
    return arrays;
}

plat::PixelBufferRef MCMovieRetimer::morph(uint32_t index, EXTimeValue prev, EXTimeValue next, double alpha) {
    const auto timebase = movieParser_->movieTimebase();
    // The records hold the pairs of one movie's frames by index: another movie, or another
    // timebase over it, starts them again.
    const std::shared_ptr<const void> movie = movieParser_->movie();
    if (recordsMovie_.lock() != movie || recordsTimebase_.lock() != timebase) {
        // The grey pictures and corners kept by index belong to the old frames too; the last
        // analysis may still be finding corners in them.
        waitForAnalysis();
        {
            const std::lock_guard<std::mutex> lock(greyMutex_);
            greyFrames_.clear();
        }
        for (FrameTexture& cached : frameTextures_)
            cached.movie.reset();  // the textures stay for the next frames to go into
        for (HeldFrame& held : aheadFrames_)
            held = HeldFrame{};
        movieRetimerData_.clear();
        lastMorphedPair_ = kNoPair;
        recordsMovie_ = movie;
        recordsTimebase_ = timebase;
    }
    // The pairs found ahead are read once their analysis is over; another pair (the next
    // in-between of a slowed pair) is drawn meanwhile, from records the analysis does not
    // write.  The records are not resized under it.
    if (movieRetimerData_.size() != timebase->timeCount())
        waitForAnalysis();
    else
        waitForPairAhead(index);
    if (movieRetimerData_.size() != timebase->timeCount())
        movieRetimerData_.resize(timebase->timeCount());

    const bool sceneBreak = sceneBreaks_ && (sceneBreaks_->valueAtTime(prev) || sceneBreaks_->valueAtTime(next));
    TimedFrameData& record = movieRetimerData_[index];
    const bool compute = !sceneBreak && (!record.valid() || record.accuracyLevel != accuracyLevel_);

    const plat::PixelBufferRef earlier = frameForMorph(index, prev);
    const plat::PixelBufferRef later = frameForMorph(index + 1, next);
    if (!earlier || !later)
        return earlier ? earlier : later;
    if (earlier->pixelFormat() != plat::kPixelFormat32ARGB || later->pixelFormat() != plat::kPixelFormat32ARGB)
        inconsistency("The frames to morph are not ARGB pictures");
    // Where the pairs cannot explain how the frames differ, warping them can only add ghosts.
    auto unmorphed = [&] { return record.cut() ? (alpha >= 0.5 ? earlier : later) : dissolveFrames(earlier, later, alpha); };
    auto judgedUnmorphed = [&] { return !sceneBreak && record.valid() && (record.cut() || record.dissolves()); };
    // A verdict found before gives its picture without GL.
    if (!compute && judgedUnmorphed()) {
        analyseNextPairAhead(index, later);
        return unmorphed();
    }
    // A new pair is analysed and judged on a worker thread while this one makes the context (at
    // the first morph); the frames are uploaded only for a pair judged a morph.  The analysis
    // touches neither GL nor the frame source.
    if (compute) {
        // The last pair has no next pair to find corners for.
        const bool nextPair = index + 2 < timebase->timeCount();
        auto job = std::make_shared<std::packaged_task<void()>>(
            [this, index, nextPair, &earlier, &later] { analyse(index, *earlier, *later, nextPair); });
        analysisJob_ = job->get_future();
        analysisThreads().submit([job] { (*job)(); });
    }
    const WaitOnLeaving join{analysisJob_};  // the job uses this scope's frames
    analyseNextPairAhead(index, later);
    // Whether the pair is morphed; its analysis's exception, if any, is the morph's.
    auto morphs = [&] {
        if (compute && analysisJob_.valid())
            analysisJob_.get();
        return !judgedUnmorphed();
    };
    try {
        prepareContextIfNeeded();
    } catch (const EXException&) {
        // A picture beyond the GL limit is no fault when the pair is not morphed.
        if (!morphs())
            return unmorphed();
        throw;
    }
    if (!morphs())
        return unmorphed();

    // A frame of the movie never changes: the same place in the same timebase is the same
    // picture, whichever buffer holds it now.
    const FrameTexture& earlierFrame = frameTexture(index, earlier, nullptr);
    const FrameTexture& laterFrame = frameTexture(index + 1, later, &earlierFrame);
    const bool opaque = earlierFrame.opaque && laterFrame.opaque;
    // The places where the pairs' motion changes are drawn again from the frames (see
    // MCOcclusions.h): found on a thread of the shared pool while the morph is drawn here.
    MCRedrawnPixels edges;
    std::exception_ptr edgesFailed;
    plat::TaskGroup redrawing;
    if (opaque && !sceneBreak)
        redrawing.run([&] {
            try {
                edges = mc_motion_edge_pixels(record.pairs, *earlier, *later, alpha);
            } catch (...) {
                edgesFailed = std::current_exception();
            }
        });
    const int w = int(bufferSize_[0]), h = int(bufferSize_[1]);
    plat::GLScopedCurrent current(*context_);
    if (!current.ok())
        inconsistency("The GL context of the morph cannot be made current");
    // The earlier frame is drawn first; the later one is uploaded when its turn comes, while the
    // renderer's threads draw the earlier one.
    earlierFrame.texture->loadInContext(*context_);
    buffer_->bind();
    glPushAttrib(GL_ALL_ATTRIB_BITS);
    struct PopAttributes {
        ~PopAttributes() { glPopAttrib(); }
    } popAttributes;
    glViewport(0, 0, w, h);
    // Rows from the top of the picture downwards, so that the read-back needs no flip.
    glMatrixMode(GL_PROJECTION);
    glLoadIdentity();
    glOrtho(0, w, h, 0, -2, 1);
    glMatrixMode(GL_MODELVIEW);
    glLoadIdentity();
    glClearColor(0, 0, 0, 0);
    glClearDepth(1);  // the morpher clears the depth before each image that tests it
    glClear(GL_COLOR_BUFFER_BIT);

    const std::vector<QMLandmarkArray> landmarks =
        sceneBreak ? std::vector<QMLandmarkArray>(3) : landmarksForPairs(record.pairs, alpha, true);
    morpher_.setRenderSize(float(w), float(h));
    // Opaque frames are each drawn only where they have a picture, so that the in-between takes
    // what each frame really shows near the edges; frames with transparency hold the border.
    morpher_.setClipsToImages(opaque);
    morpher_.setImagesOpaque(opaque);
    morpher_.setHoldsPictureBorder(!opaque);
    morpher_.setStartsOnClearedTarget(true);
    morpher_.renderCompleteMorph(landmarks, {float(alpha), float(1.0 - alpha)},
                                 {earlierFrame.texture, laterFrame.texture}, *context_);
    // The frame after is decoded while the renderer's threads draw.
    glFlush();
    decodeFrameAfterAhead(index);
    plat::PixelBufferRef result = readBack(opaque, *earlier, *later, alpha);
    redrawing.wait();
    if (edgesFailed)
        std::rethrow_exception(edgesFailed);
    if (result)
        mc_redraw_pixels(edges, *result);
    return result;
}

// The framebuffer (top row first) into a new ARGB buffer, premultiplied.  Read as R,G,B,A
// bytes (the driver's own layout) and turned into A,R,G,B here.
//
// The colour channels hold the weighted colour of the images that covered each pixel, the
// alpha channel their summed weight.  Between two opaque frames the in-between frame is opaque
// too: where a warp pulled one frame past its edge, the other frame's colour stands alone
// rather than fading to black, and a pixel neither frame reached (alpha 0: a corner both frames
// leave) takes the frames' dissolve at its place (see fillUnreached).
plat::PixelBufferRef MCMovieRetimer::readBack(bool opaque, const plat::PixelBuffer& earlier,
                                              const plat::PixelBuffer& later, double alpha) {
    const int w = int(bufferSize_[0]), h = int(bufferSize_[1]);
    plat::PixelBufferRef result = resultBuffer(w, h);
    if (!result)
        return nullptr;
    glPixelStorei(GL_PACK_ALIGNMENT, 4);
    glPixelStorei(GL_PACK_ROW_LENGTH, GLint(result->bytesPerRow() / 4));
    glReadPixels(0, 0, w, h, GL_RGBA, GL_UNSIGNED_BYTE, result->baseAddress());
    glPixelStorei(GL_PACK_ROW_LENGTH, 0);
    // Per row: bit 0 some pixel was reached by no frame, bit 1 some pixel was reached.
    std::vector<uint8_t> reached(size_t(h), 0);
    cv::parallel_for_(cv::Range(0, h), [&](const cv::Range& rows) {
        for (int y = rows.start; y < rows.end; ++y) {
            uint8_t* p = result->row(y);
            if (opaque) {
                // A reached pixel (alpha not 0) becomes opaque, an unreached one keeps alpha 0.
                // Without branches and in runs of a fixed length, so that the compiler runs it
                // on vectors at -O2 too.
                uint32_t anyReached = 0, anyUnreached = 0;
                auto turn = [&](uint32_t& v) {
                    const uint32_t reachedMask = 0u - uint32_t((v >> 24) != 0);
                    anyReached |= reachedMask;
                    anyUnreached |= ~reachedMask;
                    v = (v << 8) | (reachedMask & 0xFF);
                };
                int x = 0;
                for (; x + kPixelRun <= w; x += kPixelRun) {
                    uint32_t run[kPixelRun];
                    std::memcpy(run, p + 4 * x, sizeof run);
                    for (uint32_t& v : run)
                        turn(v);
                    std::memcpy(p + 4 * x, run, sizeof run);
                }
                for (; x < w; ++x) {
                    uint32_t v;
                    std::memcpy(&v, p + 4 * x, 4);
                    turn(v);
                    std::memcpy(p + 4 * x, &v, 4);
                }
                reached[size_t(y)] = uint8_t((anyReached ? 2 : 0) | (anyUnreached ? 1 : 0));
                continue;
            }
            for (int x = 0; x < w; ++x, p += 4) {
                uint32_t v;
                std::memcpy(&v, p, 4);
                v = (v << 8) | (v >> 24);
                std::memcpy(p, &v, 4);
                if (p[0] != 255)
                    for (int c = 1; c < 4; ++c)
                        p[c] = uint8_t((p[c] * p[0] + 127) / 255);
            }
        }
    });
    if (opaque)
        fillUnreached(*result, reached, earlier, later, alpha);
    return result;
}

void MCMovieRetimer::fillUnreached(plat::PixelBuffer& picture, const std::vector<uint8_t>& reached,
                                   const plat::PixelBuffer& earlier, const plat::PixelBuffer& later, double alpha) {
    // A pixel of the in-between that neither warp reached lies where both frames lose their
    // content (a corner both leave, an edge a subject moves over): the frames' own dissolve
    // there is the nearest thing to what the place shows.  A neighbour's colour repeated along
    // the row would carry another object's colour over the whole run.  Frames of another size
    // than the picture are sampled at the place scaled to theirs.
    const int w = picture.width(), h = picture.height();
    const uint32_t a = uint32_t(std::lround(std::clamp(alpha, 0.0, 1.0) * 256)), b = 256 - a;
    auto place = [](int v, int from, int to) { return to == from ? v : std::min(to - 1, int(int64_t(v) * to / from)); };
    for (int y = 0; y < h; ++y) {
        if (!(reached[size_t(y)] & 1))
            continue;
        uint8_t* row = picture.row(y);
        const uint8_t* e = earlier.row(place(y, h, earlier.height()));
        const uint8_t* l = later.row(place(y, h, later.height()));
        for (int x = 0; x < w; ++x) {
            uint8_t* p = row + 4 * x;
            if (p[0])
                continue;
            const uint8_t* q = e + 4 * place(x, w, earlier.width());
            const uint8_t* r = l + 4 * place(x, w, later.width());
            p[0] = 255;
            for (int c = 1; c < 4; ++c)
                p[c] = uint8_t((a * q[c] + b * r[c] + 128) >> 8);
        }
    }
}

// ---------------------------------------------------------------------------------------------
// Archive

void MCMovieRetimer::encodeWithCoder(plat::KeyedArchiver& coder) const {
    coder.encodeInt32(int32_t(accuracyLevel_), "MCMovieRetimer_accuracyLevel");
    coder.encodeInt32(int32_t(method_), "MCMovieRetimer_method");
    ex_encodeTimeValue(coder, frameDuration(), "MCMovieRetimer_frameDuration");
    coder.encodeBool(followsMovieRate_, "MCMovieRetimer_followsMovieRate");
    coder.encodeConditionalObject(sceneBreaks_, "MCMovieRetimer_sceneBreaks");
}

void MCMovieRetimer::initWithCoder(plat::KeyedUnarchiver& coder) {
    setAccuracyLevel(uint32_t(coder.decodeInt32("MCMovieRetimer_accuracyLevel")));
    setMethod(uint32_t(coder.decodeInt32("MCMovieRetimer_method")));
    setSceneBreaks(coder.decodeObjectOf<EXTimedBoolean>("MCMovieRetimer_sceneBreaks"));
    if (coder.containsValueForKey("MCMovieRetimer_frameDuration")) {
        const EXTimeValue duration = ex_decodeTimeValueForKey(coder, "MCMovieRetimer_frameDuration");
        // A duration that is not a positive finite time would give no frame rate.
        if (duration.special == kEXTimeValueFinite && duration.timeScale > 0 && duration.timeValue > 0)
            frameDuration_ = duration;
    }
    // Only a retimer that says so follows the movie's rate: one stored without the key keeps
    // the duration it holds (20/600 is 30 frames per second, whatever the movie).
    followsMovieRate_ = coder.containsValueForKey("MCMovieRetimer_followsMovieRate") &&
                        coder.decodeBool("MCMovieRetimer_followsMovieRate");
}

TARVIX_REGISTER_CODABLE(MCMovieRetimer, "MCMovieRetimer");
