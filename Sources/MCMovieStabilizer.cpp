#include "Sources/MCMovieStabilizer.h"

#include "Ostrel/EXTimebase.h"
#include "Ostrel/EXTimedBoolean.h"
#include "QuilVision/EXInfiniteExtentFilter.h"
#include "QuilVision/EXMirrorFilter.h"
#include "QuilVision/QVFeatureDetector.h"
#include "QuilVision/QVImageTracker.h"
#include "Sources/MCMovieParser.h"
#include "Sources/MCMovieProbe.h"
#include "Sources/MCMovieTracker.h"
#include "Sources/MCSceneSegment.h"
#include "platform/Bitmap.h"
#include "platform/EXException.h"
#include "platform/Log.h"
#include "platform/MainThread.h"
#include "platform/Movie.h"
#include "platform/UndoManager.h"

#include <QPointer>

#include <algorithm>
#include <cmath>
#include <condition_variable>
#include <cstdio>
#include <deque>
#include <iterator>
#include <latch>
#include <mutex>
#include <numbers>
#include <semaphore>

TARVIX_REGISTER_CODABLE(MCMovieStabilizer, "MCMovieStabilizer");

namespace {


// The grey picture of a decoded frame, byte for byte what the tracker makes of its ARGB
// picture, into `grey` (rows of width bytes).  A picture converted in bands is cut into as many
// parts as `helpers` has threads plus one, converted at once: the conversion is the one serial
// step of the analysis.
bool greyOfFrame(const plat::Movie::DecodedFrame& frame, uint8_t* base, size_t bytesPerRow, plat::JobPool* helpers,
                 unsigned helperCount) {
    const int width = frame.width(), height = frame.height();
    auto consume = [&](const uint8_t* rows, size_t stride, int first, int count) {
        for (int y = 0; y < count; ++y)
            MCMovieTracker::greyRow(rows + size_t(y) * stride, base + size_t(first + y) * bytesPerRow, width);
    };
    constexpr int kBand = 16;  // parts start on the reader's bands
    const int bands = (height + kBand - 1) / kBand;
    const int parts = helpers && frame.convertsInBands() ? std::min<int>(bands, int(helperCount) + 1) : 1;
    if (parts == 1)
        return frame.readRows(consume);
    std::atomic<bool> ok{true};
    std::latch done(parts - 1);
    auto part = [&](int p) {
        const int from = bands * p / parts, to = bands * (p + 1) / parts;
        if (!frame.readRows(consume, from * kBand, (to - from) * kBand))
            ok.store(false);
    };
    for (int p = 1; p < parts; ++p)
        helpers->submit([&, p] {
            part(p);
            done.count_down();
        });
    part(0);
    done.wait();
    return ok.load();
}

// The detector's settings for the analysis of a picture of width x height.
void configureDetector(QVFeatureDetector& detector, int width, int height) {
    detector.setUsesHarris(false);
    detector.setFeaturePixelSize(5);
    detector.setPyramidLevelCount(3);
    detector.setDensity(MCMovieStabilizer::detectorDensity(width, height));
}

// --- The consensus of the corner motions
//
// The camera's motion moves the whole background alike, while subjects in front of it move on
// their own.  Two-pair hypotheses (a turn and a shift) are drawn in a fixed order, and each is
// scored by how much of the picture its agreeing corners cover (cells of an 8 x 6 grid, then
// their number): the background surrounds the subjects, so it covers more of the picture than
// any subject even where a subject holds more corners.  The best group is fitted again on its
// own corners; a second group drawn from the corners left over that covers nearly as much
// makes the pair ambiguous, and an ambiguous pair (or one without a group) moves by nothing
// rather than follow a subject, unless a neighbouring pair tells which of the two lies where the
// background does (chooseAmongCandidates).  "Nearly as much" is over half at the first look, whose corners
// may miss a bland background's cells (an ambiguous pair is then looked at again, with corners
// sought in every small cell), and nine tenths at that closer look: a large subject covering
// half or two thirds of what the background covers then no longer costs the pair its motion.
// At the closer look two groups alike on the grid are weighed again on the grid of cells the
// corners were sought in, twice as fine each way, and the one covering more there is the
// background unless it too is nearly matched: a cell that a group's corners only touch counts
// as a whole one, so on the coarse grid a subject over a third of the picture at its edge can
// seem to cover as much as the background beside it (a passer-by near the camera), while a
// bare wall with a mark here and there covers its coarse cells but few fine ones.

constexpr int kCellsX = 8, kCellsY = 6;
// Corners are detected in 4 x 3 parts of the picture.
constexpr int kDetectX = 4, kDetectY = 3;
constexpr int kHypotheses = 160;

struct Motion {
    double c = 1, s = 0, tx = 0, ty = 0;  // p' = R p + t; R turns counter-clockwise (c = cos, s = sin)
    bool finite() const { return std::isfinite(c) && std::isfinite(s) && std::isfinite(tx) && std::isfinite(ty); }
};

struct Group {
    Motion motion;  // what the members agree with: after the refits, their least-squares fit
    std::vector<uint32_t> members;  // indexes of the agreeing pairs
    int cells = 0;
    bool valid() const { return !members.empty(); }
    bool beats(const Group& other) const {
        return cells != other.cells ? cells > other.cells : members.size() > other.members.size();
    }
};

// Distance within which a corner agrees with a motion: a pixel at 640 pixels across, growing
// with the picture so that the same shake is judged alike at every size.
double agreementTolerance(int width, int height) { return std::max(1.0, double(std::max(width, height)) / 640.0); }

// The least-squares turn and shift of the pairs `members` (rotation about their centroids).
Motion fitMotion(const std::vector<MCPoint>& from, const std::vector<MCPoint>& to, const std::vector<uint32_t>& members) {
    std::vector<MCPoint> a, b;
    a.reserve(members.size());
    b.reserve(members.size());
    for (uint32_t i : members) {
        a.push_back(from[i]);
        b.push_back(to[i]);
    }
    MCAffineTransform fit{};
    Motion m;
    if (!mc_fit_similarity(&fit, a.data(), b.data(), a.size(), 3))
        return m;
    double ax = 0, ay = 0, bx = 0, by = 0;
    for (size_t i = 0; i < a.size(); ++i)
        ax += a[i].x, ay += a[i].y, bx += b[i].x, by += b[i].y;
    const double n = double(a.size());
    ax /= n, ay /= n, bx /= n, by /= n;
    m.c = std::cos(fit.rotation);
    m.s = std::sin(fit.rotation);
    m.tx = bx - (m.c * ax - m.s * ay);
    m.ty = by - (m.s * ax + m.c * ay);
    return m;
}

// The cell of a grid of cellsX x cellsY over a picture of width x height that (x, y) lies in,
// counted row by row.
int cellOf(double x, double y, int width, int height, int cellsX, int cellsY) {
    return std::clamp(int(y * cellsY / std::max(1, height)), 0, cellsY - 1) * cellsX +
           std::clamp(int(x * cellsX / std::max(1, width)), 0, cellsX - 1);
}

// The cells of the grid (kCellsX x kCellsY times `fineness` each way) that the corners of
// `members` lie in.
int cellsCovered(const std::vector<MCPoint>& from, const std::vector<uint32_t>& members, int width, int height,
                 int fineness = 1) {
    constexpr int kFinest = 2;
    fineness = std::clamp(fineness, 1, kFinest);
    const int cellsX = kCellsX * fineness, cellsY = kCellsY * fineness;
    bool covered[kCellsX * kCellsY * kFinest * kFinest] = {};
    int cells = 0;
    for (uint32_t i : members) {
        const int cell = cellOf(from[i].x, from[i].y, width, height, cellsX, cellsY);
        if (!covered[cell]) {
            covered[cell] = true;
            ++cells;
        }
    }
    return cells;
}

// The fine grid, twice as fine each way, and whether a cell of it (counted row by row) lies
// along the picture's edges.
constexpr int kFineCellsX = 2 * kCellsX, kFineCellsY = 2 * kCellsY;
bool edgeCell(int cell) {
    const int x = cell % kFineCellsX, y = cell / kFineCellsX;
    return x == 0 || y == 0 || x == kFineCellsX - 1 || y == kFineCellsY - 1;
}

// Whether a corner lies in a cell of the fine grid along the picture's edges.
bool onEdge(MCPoint p, int width, int height) {
    return edgeCell(cellOf(p.x, p.y, width, height, kFineCellsX, kFineCellsY));
}

// The cells of the fine grid along the picture's edges that the corners of `members` lie in.
int edgeCellsCovered(const std::vector<MCPoint>& from, const std::vector<uint32_t>& members, int width, int height) {
    bool covered[kFineCellsX * kFineCellsY] = {};
    int cells = 0;
    for (uint32_t i : members) {
        const int cell = cellOf(from[i].x, from[i].y, width, height, kFineCellsX, kFineCellsY);
        if (edgeCell(cell) && !covered[cell]) {
            covered[cell] = true;
            ++cells;
        }
    }
    return cells;
}

// The pairs among `candidates` that agree with `m`, and the cells they cover.
Group agreeing(const Motion& m, const std::vector<MCPoint>& from, const std::vector<MCPoint>& to,
               const std::vector<uint32_t>& candidates, double tolerance, int width, int height) {
    Group g;
    g.motion = m;
    const double t2 = tolerance * tolerance;
    for (uint32_t i : candidates) {
        const double ex = m.c * from[i].x - m.s * from[i].y + m.tx - to[i].x;
        const double ey = m.s * from[i].x + m.c * from[i].y + m.ty - to[i].y;
        if (ex * ex + ey * ey <= t2)
            g.members.push_back(i);
    }
    g.cells = cellsCovered(from, g.members, width, height);
    return g;
}

// The largest group of `candidates` moving alike: hypotheses from two pairs drawn in a fixed
// order (the same pairs give the same group on every thread), then two refits on the group.
Group dominantGroup(const std::vector<MCPoint>& from, const std::vector<MCPoint>& to, const std::vector<uint32_t>& candidates,
                    int width, int height) {
    Group best;
    const size_t n = candidates.size();
    if (n < 2)
        return best;
    const double tolerance = agreementTolerance(width, height);
    // Pairs closer than this give turns too uncertain to judge the others by.
    const double minSpan = 0.05 * double(std::max(width, height));
    uint64_t state = 0x9E3779B97F4A7C15ull ^ n;
    auto next = [&state] {
        state = state * 6364136223846793005ull + 1442695040888963407ull;
        return uint32_t(state >> 33);
    };
    for (int h = 0; h < kHypotheses; ++h) {
        const uint32_t i = candidates[next() % n], j = candidates[next() % n];
        const double fx = from[j].x - from[i].x, fy = from[j].y - from[i].y;
        const double gx = to[j].x - to[i].x, gy = to[j].y - to[i].y;
        if (i == j || std::hypot(fx, fy) < minSpan)
            continue;
        const double angle = std::atan2(gy, gx) - std::atan2(fy, fx);
        Motion m;
        m.c = std::cos(angle);
        m.s = std::sin(angle);
        const double mx = 0.5 * (from[i].x + from[j].x), my = 0.5 * (from[i].y + from[j].y);
        m.tx = 0.5 * (to[i].x + to[j].x) - (m.c * mx - m.s * my);
        m.ty = 0.5 * (to[i].y + to[j].y) - (m.s * mx + m.c * my);
        Group g = agreeing(m, from, to, candidates, tolerance, width, height);
        if (g.beats(best))
            best = std::move(g);
    }
    // Refits on the group, the last ones keeping only the corners that agree about as well as
    // most of the group does (corners at a subject's edge, half carried along, then drop out).
    for (int round = 0; round < 4 && best.members.size() >= 2; ++round) {
        double within = tolerance;
        if (round >= 2) {
            std::vector<double> residuals;
            residuals.reserve(best.members.size());
            const Motion& m = best.motion;
            for (uint32_t i : best.members)
                residuals.push_back(std::hypot(m.c * from[i].x - m.s * from[i].y + m.tx - to[i].x,
                                               m.s * from[i].x + m.c * from[i].y + m.ty - to[i].y));
            std::nth_element(residuals.begin(), residuals.begin() + ptrdiff_t(residuals.size() / 2), residuals.end());
            within = std::clamp(3.0 * residuals[residuals.size() / 2], 0.25 * tolerance, tolerance);
        }
        Group refit = agreeing(fitMotion(from, to, best.members), from, to, candidates, within, width, height);
        if (refit.members.size() < 2)
            break;
        best = std::move(refit);
    }
    return best;
}

// A group's motion as a record gives it, turned about the picture's centre (in corner
// coordinates, pixel centres at whole numbers) as the rendering does: p' = R (p - C) + C + T
// (the fit turns about the origin), with the group's corners.
StabMotionCandidate candidateOf(const Group& g, const std::vector<MCPoint>& from, const std::vector<MCPoint>& to, int width,
                                int height) {
    const Motion& m = g.motion;
    const double cx = width / 2.0 - 0.5, cy = height / 2.0 - 0.5;
    StabMotionCandidate c;
    c.translation = {float(m.tx + (m.c * cx - m.s * cy) - cx), float(m.ty + (m.s * cx + m.c * cy) - cy)};
    c.rotation = float(std::atan2(m.s, m.c));
    c.points.reserve(g.members.size());
    for (uint32_t i : g.members)
        c.points.push_back({from[i], {to[i].x - from[i].x, to[i].y - from[i].y}, 1});
    return c;
}

// The record of one pair from the corners of the earlier picture and where they went (y up,
// pictures of width x height): the camera's turn and shift about the picture's centre, from the
// corners that move with the background, or zero motion.  `closerLook`: the corners were sought
// cell by cell after a first look found the pair ambiguous.
void storePair(const cv::Point2f* corners, const cv::Point2f* tracked, const uint8_t* status, uint32_t n, int width,
               int height, StabFrameData& record, bool closerLook = false) {
    record.translation = {0, 0};
    record.rotation = 0;
    record.points.clear();
    record.candidates.clear();
    record.alternative = {};
    std::vector<MCPoint> from, to;
    from.reserve(n);
    to.reserve(n);
    for (uint32_t i = 0; i < n; ++i) {
        if (!status[i] || !std::isfinite(tracked[i].x) || !std::isfinite(tracked[i].y))
            continue;
        from.push_back({corners[i].x, corners[i].y});
        to.push_back({tracked[i].x, tracked[i].y});
    }
    std::vector<uint32_t> all(from.size());
    for (uint32_t i = 0; i < all.size(); ++i)
        all[i] = i;
    // Too few corners to tell the background from a subject: no motion.
    constexpr size_t kMinimumGroup = 6;
    const Group first = dominantGroup(from, to, all, width, height);
    const bool narrow = first.cells * 4 < kCellsX * kCellsY;  // nothing moves alike over a quarter of the picture
    if (first.members.size() < kMinimumGroup || (narrow && !closerLook))
        return;
    // The second group is sought among the corners that disagree with the first at the full
    // tolerance (those the last refits left out still move with the first), and a third
    // among those that disagree with both.
    auto without = [&](const std::vector<uint32_t>& among, const Group& g) {
        const Group loose = agreeing(g.motion, from, to, among, agreementTolerance(width, height), width, height);
        std::vector<uint32_t> rest;
        std::set_difference(among.begin(), among.end(), loose.members.begin(), loose.members.end(),
                            std::back_inserter(rest));
        return rest;
    };
    const std::vector<uint32_t> rest = without(all, first);
    const Group second = dominantGroup(from, to, rest, width, height);
    const bool two = second.members.size() >= kMinimumGroup && second.motion.finite();
    Group third;
    if (two)
        third = dominantGroup(from, to, without(rest, second), width, height);
    const bool three = third.members.size() >= kMinimumGroup && third.motion.finite();
    // A subject stands in front of the background, which shows around it.  The motion the corners
    // along the picture's edges agree on is weighed too, where the groups above left it out (a
    // faint wall's corners, fewer than a textured subject's in the middle).
    std::vector<uint32_t> edgeCorners;
    for (uint32_t i : all)
        if (onEdge(from[i], width, height))
            edgeCorners.push_back(i);
    Group alongEdges = dominantGroup(from, to, edgeCorners, width, height);
    auto sameMotion = [&](const Group& a, const Group& b) {
        return 2 * agreeing(b.motion, from, to, a.members, agreementTolerance(width, height), width, height).members.size() >=
               a.members.size();
    };
    const bool alongEdgesHeld = alongEdges.members.size() >= kMinimumGroup && alongEdges.motion.finite();
    const int alongEdgesEdge = alongEdgesHeld ? edgeCellsCovered(from, alongEdges.members, width, height) : 0;
    const bool newAlongEdges = alongEdgesHeld && !sameMotion(alongEdges, first) && !(two && sameMotion(alongEdges, second)) &&
                               !(three && sameMotion(alongEdges, third));
    // Of the motions, the one whose corners line the most of the edges, when that is enough of
    // them and clearly more than any other motion's, is the background's, however much of the
    // middle a textured subject covers.
    constexpr int kEnoughEdge = 5, kClearlyMore = 2;  // edge cells; times as many
    const std::pair<int, const Group*> byEdge[] = {
        {edgeCellsCovered(from, first.members, width, height), &first},
        {two ? edgeCellsCovered(from, second.members, width, height) : 0, &second},
        {three ? edgeCellsCovered(from, third.members, width, height) : 0, &third},
        {newAlongEdges ? alongEdgesEdge : 0, &alongEdges}};
    const auto most =
        std::max_element(std::begin(byEdge), std::end(byEdge), [](const auto& a, const auto& b) { return a.first < b.first; });
    const Group* byEdges = most->first >= kEnoughEdge ? most->second : nullptr;
    for (const auto& [edge, group] : byEdge)
        if (group != most->second && kClearlyMore * edge > most->first)
            byEdges = nullptr;
    auto nearlyMatches = [closerLook](int a, int b) { return closerLook ? 10 * a >= 9 * b : 2 * a > b; };
    const Group* background = &first;
    if (narrow) {
        // A faint wall whose corners the shake scatters, beside a subject: a closer look still
        // takes the motion the edges tell or, failing that, the one the corners along them agree
        // on where those line enough of the edges; otherwise the pair gets none.
        if (byEdges)
            background = byEdges;
        else if (alongEdgesEdge >= kEnoughEdge)
            background = &alongEdges;
        else {
            if (two && first.motion.finite())
                for (const Group* g : {&first, &second})
                    record.candidates.push_back(candidateOf(*g, from, to, width, height));
            return;
        }
    } else if (byEdges) {
        background = byEdges;
    } else if (two && nearlyMatches(second.cells, first.cells)) {
        if (!closerLook)
            return;  // two motions cover the picture alike: neither is surely the camera's
        const int firstFine = cellsCovered(from, first.members, width, height, 2);
        const int secondFine = cellsCovered(from, second.members, width, height, 2);
        if (nearlyMatches(std::min(firstFine, secondFine), std::max(firstFine, secondFine))) {
            // Neither is surely the camera's from this pair alone: both are kept for the
            // neighbouring pairs to tell (chooseAmongCandidates).
            if (first.motion.finite())
                for (const Group* g : {&first, &second})
                    record.candidates.push_back(candidateOf(*g, from, to, width, height));
            return;
        }
        if (secondFine > firstFine)
            background = &second;
    }

    if (!background->motion.finite())
        return;
    StabMotionCandidate motion = candidateOf(*background, from, to, width, height);
    record.translation = motion.translation;
    record.rotation = motion.rotation;
    record.points = std::move(motion.points);
    // The group not taken, for the pairs around this one to weigh against it (reviseByPlace).
    const Group& other = background == &first ? second : first;
    if (other.members.size() >= kMinimumGroup && other.motion.finite())
        record.alternative = candidateOf(other, from, to, width, height);
}

// The cell of the fine grid (twice as fine each way) over a picture of width x height that a
// tracked point lies in where it went (`moved`) or where it was.
size_t fineCellOf(const StabTrackedPoint& p, bool moved, int width, int height) {
    return size_t(cellOf(p.point.x + (moved ? p.displacement.x : 0), p.point.y + (moved ? p.displacement.y : 0), width,
                         height, kFineCellsX, kFineCellsY));
}

// How many of `points` lie, where they went (`moved`) or where they were, in a cell of the fine
// grid over a picture of width x height that `cells` marks.
double shareInCells(const std::vector<StabTrackedPoint>& points, bool moved, const std::vector<bool>& cells, int width,
                    int height) {
    size_t inside = 0;
    for (const StabTrackedPoint& p : points)
        inside += cells[fineCellOf(p, moved, width, height)];
    return points.empty() ? 0 : double(inside) / double(points.size());
}

// The cells of the fine grid that the background's corners of a pair cover in its earlier
// frame, or (`moved`) in its later one.
std::vector<bool> backgroundCells(const StabFrameData& record, bool moved, int width, int height) {
    std::vector<bool> cells(size_t(kFineCellsX * kFineCellsY), false);
    for (const StabTrackedPoint& p : record.points)
        cells[fineCellOf(p, moved, width, height)] = true;
    return cells;
}

// A pair holding two untold motions takes candidate `index` and keeps the other as its
// alternative.
void takeCandidate(StabFrameData& record, size_t index) {
    StabMotionCandidate& chosen = record.candidates[index];
    record.translation = chosen.translation;
    record.rotation = chosen.rotation;
    record.points = std::move(chosen.points);
    record.alternative = std::move(record.candidates[1 - index]);
    record.candidates.clear();
}

// A pair whose two motions cover the picture alike takes the one whose corners lie where the
// background lies in the pair before it (that pair's background corners where they went) or,
// failing that, in the pair after it: a subject in front of the background stays a subject
// from one frame to the next.  The pairs are gone through forwards, then backwards, so that a
// run of such pairs is told from either side; a pair whose candidates lie alike there keeps
// no motion.
void chooseAmongCandidates(StabFrameData* records, size_t count, int width, int height) {
    auto decided = [&](size_t k) { return records[k].candidates.empty() && !records[k].points.empty(); };
    auto choose = [&](StabFrameData& record, const StabFrameData& neighbour, bool neighbourBefore) {
        const std::vector<bool> cells = backgroundCells(neighbour, neighbourBefore, width, height);
        const double a = shareInCells(record.candidates[0].points, !neighbourBefore, cells, width, height);
        const double b = shareInCells(record.candidates[1].points, !neighbourBefore, cells, width, height);
        if (std::max(a, b) < 0.5 || std::abs(a - b) < 0.25)
            return;
        takeCandidate(record, a > b ? 0 : 1);
    };
    for (size_t k = 1; k < count; ++k)
        if (!records[k].candidates.empty() && decided(k - 1))
            choose(records[k], records[k - 1], true);
    for (size_t k = count - 1; k-- > 0;)
        if (!records[k].candidates.empty() && decided(k + 1))
            choose(records[k], records[k + 1], false);
}

// A pair's choice among two motions weighed against the pairs around it: the background of a
// shot stays where it is from frame to frame (a wall's marks, a street), while a subject in front
// of it moves about, so the places (cells of the fine grid, in the earlier frame) where the pairs
// around found the background and not a subject tell the background from a subject better than
// how much of one pair's picture each covers.  Before a nearly bare wall a textured subject can
// cover more cells than the wall's few faint marks, for many pairs in a row.  Each place scores
// the share of the other pairs within kReach that found the background there less the share that
// found their other motion there; a pair takes its other motion (or, when it holds two motions
// still untold, the better of them) only when that motion's corners score higher than the chosen
// one's by kMargin on average.  Two rounds, the second weighing the first's choices.
void reviseByPlace(StabFrameData* records, size_t count, int width, int height) {
    constexpr size_t kReach = 30;     // pairs each side: the automatic window's default half-width
    constexpr double kMargin = 0.3;   // in shares of the pairs around
    const size_t cells = size_t(kFineCellsX * kFineCellsY);
    for (int round = 0; round < 2; ++round) {
        // +1 where a pair found the background, -1 where it found its other motion.
        std::vector<std::vector<int8_t>> marks(count);
        for (size_t k = 0; k < count; ++k) {
            const StabFrameData& r = records[k];
            if (!r.candidates.empty() || r.points.empty())
                continue;
            marks[k].assign(cells, 0);
            for (const StabTrackedPoint& p : r.alternative.points)
                marks[k][fineCellOf(p, false, width, height)] = -1;
            for (const StabTrackedPoint& p : r.points)
                marks[k][fineCellOf(p, false, width, height)] = 1;
        }
        // The mean of the marks over the pairs around each pair, from a sum over the window of
        // pairs from k - kReach to k + kReach that slides along.
        std::vector<std::vector<double>> around(count);
        std::vector<int> window(cells, 0);
        size_t inWindow = 0;
        auto slide = [&](size_t j, int sign) {
            if (marks[j].empty())
                return;
            inWindow = sign > 0 ? inWindow + 1 : inWindow - 1;
            for (size_t c = 0; c < cells; ++c)
                window[c] += sign * marks[j][c];
        };
        for (size_t j = 0; j < std::min(count, kReach); ++j)
            slide(j, 1);
        for (size_t k = 0; k < count; ++k) {
            if (k + kReach < count)
                slide(k + kReach, 1);
            if (k > kReach)
                slide(k - kReach - 1, -1);
            const StabFrameData& r = records[k];
            const bool two = !r.candidates.empty() || !r.alternative.points.empty();
            // The pair itself is left out.
            const size_t pairs = inWindow - (marks[k].empty() ? 0 : 1);
            if (!two || pairs == 0)
                continue;
            std::vector<double> mean(cells);
            for (size_t c = 0; c < cells; ++c)
                mean[c] = double(window[c] - (marks[k].empty() ? 0 : marks[k][c])) / double(pairs);
            around[k] = std::move(mean);
        }
        auto score = [&](const std::vector<StabTrackedPoint>& points, const std::vector<double>& place) {
            double total = 0;
            for (const StabTrackedPoint& p : points)
                total += place[fineCellOf(p, false, width, height)];
            return points.empty() ? 0.0 : total / double(points.size());
        };
        for (size_t k = 0; k < count; ++k) {
            if (around[k].empty())
                continue;
            StabFrameData& r = records[k];
            if (!r.candidates.empty()) {
                const double a = score(r.candidates[0].points, around[k]), b = score(r.candidates[1].points, around[k]);
                if (std::abs(a - b) < kMargin)
                    continue;
                takeCandidate(r, a > b ? 0 : 1);
                continue;
            }
            if (score(r.alternative.points, around[k]) < score(r.points, around[k]) + kMargin)
                continue;
            StabMotionCandidate taken{r.translation, r.rotation, std::move(r.points)};
            r.translation = r.alternative.translation;
            r.rotation = r.alternative.rotation;
            r.points = std::move(r.alternative.points);
            r.alternative = std::move(taken);
        }
    }
}

// --- Pictures of the analysis
//
// The analysis looks at pictures no larger than about 960 pixels across: a larger frame is
// shrunk by a whole factor (the mean of each f x f block), so that the same shake in
// proportion is the same shake for the tracker at every size, and a large frame costs no more
// than a small one.  The corners found are turned back into the frame's own pixels before the
// motion is fitted.

int analysisFactor(int width, int height) { return std::max(1, (std::max(width, height) + 959) / 960); }

// `full` (8-bit grey, at least f x f) shrunk by f into `small` (full.cols / f x full.rows / f,
// may be a view): the rounded mean of each block; the rows and columns left over are dropped.
void shrinkGrey(const cv::Mat& full, cv::Mat& small, int f) {
    const int w = full.cols / f, h = full.rows / f, area = f * f;
    std::vector<uint32_t> sums(static_cast<size_t>(w));
    for (int y = 0; y < h; ++y) {
        std::fill(sums.begin(), sums.end(), 0u);
        for (int dy = 0; dy < f; ++dy) {
            const uint8_t* row = full.ptr<uint8_t>(y * f + dy);
            if (f == 2) {
                for (int x = 0; x < w; ++x)
                    sums[size_t(x)] += uint32_t(row[2 * x]) + row[2 * x + 1];
            } else {
                for (int x = 0; x < w; ++x)
                    for (int dx = 0; dx < f; ++dx)
                        sums[size_t(x)] += row[x * f + dx];
            }
        }
        uint8_t* out = small.ptr<uint8_t>(y);
        for (int x = 0; x < w; ++x)
            out[x] = uint8_t((sums[size_t(x)] + uint32_t(area / 2)) / uint32_t(area));
    }
}

// A point of the shrunk picture (y up, `height` rows) in the frame's own pixels (y up, `fullHeight`
// rows): block centres land on the centres of the blocks they stand for.
cv::Point2f enlarged(cv::Point2f p, int f, int height, int fullHeight) {
    const float row = float(height - 1) - p.y;
    return {(p.x + 0.5f) * float(f) - 0.5f, float(fullHeight - 1) - ((row + 0.5f) * float(f) - 0.5f)};
}

// The tracker of the analysis for pictures of width x height: enough pyramid levels that the
// coarsest is about 80 pixels across or less.
QVImageTracker analysisTracker(int width, int height) {
    const double side = double(std::max(1, std::max(width, height)));
    return QVImageTracker(std::max(3, int(std::ceil(std::log2(side / 80.0)))));
}

// The record of a pair from the corners found in the analysed pictures (`factor` times smaller
// than the frames of width x height).
void storeAnalysedPair(const cv::Point2f* corners, const cv::Point2f* tracked, const uint8_t* status, uint32_t n,
                       int factor, int height, int fullWidth, int fullHeight, StabFrameData& record, bool closerLook) {
    if (factor == 1) {
        storePair(corners, tracked, status, n, fullWidth, fullHeight, record, closerLook);
        return;
    }
    std::vector<cv::Point2f> from(n), to(n);
    for (uint32_t i = 0; i < n; ++i) {
        from[i] = enlarged(corners[i], factor, height, fullHeight);
        to[i] = enlarged(tracked[i], factor, height, fullHeight);
    }
    storePair(from.data(), to.data(), status, n, fullWidth, fullHeight, record, closerLook);
}

// A frame's grey picture inside a buffer with the border the tracker's pyramid needs, and
// that pyramid, built once by the first of the two pairs that use it.
struct GreyPicture {
    cv::Mat storage;
    cv::Mat grey;  // a view inside storage
    std::mutex building;
    bool built = false;
    QVImageTracker::Pyramid pyramid;

    const QVImageTracker::Pyramid& pyramidFor(const QVImageTracker& tracker) {
        std::lock_guard<std::mutex> lock(building);
        if (!built)
            tracker.buildPyramid(grey, pyramid);
        built = true;
        return pyramid;
    }
};

// The pictures of one analysis: a picture whose last pair is done comes back here with its
// buffers and its pyramid's, for a later frame (a few megabytes each at 1080p, which would
// otherwise be new memory for every frame).  Outlives every picture it gave out.
class GreyPictureStore {
public:
    std::shared_ptr<GreyPicture> take() {
        std::unique_ptr<GreyPicture> picture;
        {
            std::lock_guard<std::mutex> lock(mutex_);
            if (!spare_.empty()) {
                picture = std::move(spare_.back());
                spare_.pop_back();
            }
        }
        if (!picture)
            picture = std::make_unique<GreyPicture>();
        picture->built = false;
        return std::shared_ptr<GreyPicture>(picture.release(), [this](GreyPicture* returned) {
            std::lock_guard<std::mutex> lock(mutex_);
            spare_.emplace_back(returned);
        });
    }

private:
    std::mutex mutex_;
    std::vector<std::unique_ptr<GreyPicture>> spare_;
};

// The analysis of one pair of frames: the corners of the earlier picture, followed into the
// later one between pyramids made once per frame.  Each thread keeps its detector and its
// derivative buffers from pair to pair.
void analysePictures(GreyPicture& earlier, GreyPicture& later, int factor, int fullWidth, int fullHeight,
                     StabFrameData& record) {
    static thread_local QVFeatureDetector detector;
    static thread_local QVImageTracker::Workspace workspace;
    const QVImageTracker tracker = analysisTracker(later.grey.cols, later.grey.rows);
    const QVImageTracker::Pyramid& from = earlier.pyramidFor(tracker);  // fills the border first
    const QVImageTracker::Pyramid& to = later.pyramidFor(tracker);
    configureDetector(detector, later.grey.cols, later.grey.rows);
    detector.setUsesThreads(false);  // the pool keeps every core busy with pairs
    // Corners are sought part by part, each part against its own strongest corner: a bland
    // wall keeps its corners beside a busy subject, so the background can be told from it.
    // Where that still leaves no consensus (a nearly bare wall beside a large subject: the wall
    // covers too little of the picture to outweigh it), they are sought again cell by cell of a
    // grid twice as fine as the consensus's, each cell against its own strongest, which takes
    // the wall's faint corners in the cells beside the subject too, rather than give the pair
    // no motion.
    thread_local std::vector<cv::Point2f> corners;
    const cv::Mat& picture = earlier.grey;
    const float top = float(picture.rows - 1);
    auto detectParts = [&](int partsX, int partsY) {
        corners.clear();
        for (int cy = 0; cy < partsY; ++cy)
            for (int cx = 0; cx < partsX; ++cx) {
                const cv::Rect part(picture.cols * cx / partsX, picture.rows * cy / partsY,
                                    picture.cols * (cx + 1) / partsX - picture.cols * cx / partsX,
                                    picture.rows * (cy + 1) / partsY - picture.rows * cy / partsY);
                detector.detectFeaturesInGreyMat(picture(part), false);
                const cv::Point2f* found = detector.detectedPoints();
                for (uint32_t i = 0; i < detector.detectedPointCount(); ++i)
                    corners.push_back({found[i].x + float(part.x), top - (found[i].y + float(part.y))});
            }
    };
    thread_local std::vector<cv::Point2f> tracked;
    thread_local std::vector<uint8_t> status;
    auto trackAndStore = [&](bool closerLook) {
        const uint32_t n = uint32_t(corners.size());
        tracked.assign(n, {});
        status.assign(n, 0);
        if (n > 0)
            tracker.trackSrcPoints(corners.data(), tracked.data(), status.data(), n, from, to, true, workspace);
        storeAnalysedPair(corners.data(), tracked.data(), status.data(), n, factor, later.grey.rows, fullWidth,
                          fullHeight, record, closerLook);
    };
    detectParts(kDetectX, kDetectY);
    trackAndStore(false);
    if (record.points.empty() && !corners.empty()) {  // no consensus
        detectParts(kFineCellsX, kFineCellsY);
        trackAndStore(true);
    }
    record.processed.store(true, std::memory_order_release);
}

// A picture of the analysis from a frame's grey picture: shrunk by `factor`, inside a buffer
// with the border the tracker's pyramid needs when it is large enough for one.
void fillPicture(GreyPicture& picture, const cv::Mat& full, int factor) {
    const int w = full.cols / factor, h = full.rows / factor;
    const QVImageTracker tracker;
    if (w > tracker.windowSide() && h > tracker.windowSide()) {
        picture.grey = tracker.borderedImage(w, h, picture.storage);
    } else {
        picture.storage.create(h, w, CV_8UC1);
        picture.grey = picture.storage;
    }
    if (factor == 1)
        full.copyTo(picture.grey);
    else
        shrinkGrey(full, picture.grey, factor);
    picture.built = false;
}

std::string pointText(MCPoint p) {
    char text[64];
    std::snprintf(text, sizeof text, "{%.9g, %.9g}", double(p.x), double(p.y));
    return text;
}

bool parsePoint(const std::string& text, MCPoint& p) {
    float x = 0, y = 0;
    if (std::sscanf(plat::numbersText(text).c_str(), " {%f ,%f }", &x, &y) != 2 || !std::isfinite(x) || !std::isfinite(y))
        return false;
    p = {x, y};
    return true;
}

}  // namespace

// The state one analysis shares between its driver and its jobs.
struct MCMovieStabilizer::Analysis {
    Analysis(std::shared_ptr<plat::Movie> m, size_t n, StabFrameData* r, QPointer<MCMovieStabilizer> s)
        : movie(std::move(m)), frames(n), records(r), stabilizer(std::move(s)), cores(plat::JobPool::processorCount()) {}

    std::shared_ptr<plat::Movie> movie;
    size_t frames;
    StabFrameData* records;  // `frames` records, not resized while the analysis runs
    QPointer<MCMovieStabilizer> stabilizer;  // read on the main thread only
    unsigned cores;
    std::binary_semaphore handOver{1};    // grey conversion and hand-over in frame order
    GreyPictureStore pictures;            // before `current`: outlives it
    // The latest grey picture: touched only by the job that holds the hand-over.
    std::shared_ptr<GreyPicture> current;
    const plat::CancellableWorker* driver = nullptr;  // its stop request ends the analysis
    // Threads that help the job holding the hand-over convert its frame.
    unsigned helperCount = std::min(cores, 8u) - 1;
    plat::JobPool helpers{helperCount};
};

namespace {
MCStabilizerOwner& unowned() {
    static MCStabilizerOwner none;
    return none;
}
}  // namespace

MCMovieStabilizer::MCMovieStabilizer(QObject* parent)
    : QObject(parent), owner_(&unowned()), trackedZones_(EXTimedBoolean::timedBooleanWithValue(false)) {}

MCMovieStabilizer::~MCMovieStabilizer() {
    driver_.requestStop();
    joinAnalysis();
    if (probesConnection_)
        disconnect(probesConnection_);
}

void MCMovieStabilizer::joinAnalysis() { driver_.join(); }

void MCMovieStabilizer::setOwner(MCStabilizerOwner* owner) { owner_ = owner ? owner : &unowned(); }

// ---------------------------------------------------------------------------------------------
// Links and settings

void MCMovieStabilizer::setMovieParser(std::shared_ptr<MCMovieParser> parser) { movieParser_ = std::move(parser); }

void MCMovieStabilizer::setTracker(std::shared_ptr<MCMovieTracker> tracker) {
    if (probesConnection_)
        disconnect(probesConnection_);
    probesConnection_ = {};
    tracker_ = std::move(tracker);
    updateAnchorsFromProbes();
    if (tracker_)
        probesConnection_ = connect(tracker_.get(), &MCMovieTracker::probesChanged, this,
                                    &MCMovieStabilizer::updateAnchorsFromProbes);
}

template <class T>
void MCMovieStabilizer::change(T& field, T value) {
    if (field == value)
        return;
    field = value;
    emit settingsChanged();
}

void MCMovieStabilizer::setSoftness(double softness) { change(softness_, softness); }
void MCMovieStabilizer::setAutoScale(double scale) { change(autoScale_, scale); }
void MCMovieStabilizer::setStabilizeX(bool on) { change(stabilizeX_, on); }
void MCMovieStabilizer::setStabilizeY(bool on) { change(stabilizeY_, on); }
void MCMovieStabilizer::setStabilizeR(bool on) { change(stabilizeR_, on); }
void MCMovieStabilizer::setStabilizeS(bool on) { change(stabilizeS_, on); }
void MCMovieStabilizer::setBorderMode(uint32_t mode) { change(borderMode_, mode); }

void MCMovieStabilizer::setStabilizationMode(uint32_t mode) {
    if (mode == stabilizationMode_)
        return;
    stabilizationMode_ = mode;
    emit stabilizationModeChanged();
}

void MCMovieStabilizer::setStabilized(bool stabilized) {
    if (stabilized == stabilized_)
        return;
    if (undoManager_) {
        const bool previous = stabilized_;
        undoManager_->registerUndo(this, [this, previous] { setStabilized(previous); });
    }
    stabilized_ = stabilized;
    emit stabilizedChanged();
}

uint32_t MCMovieStabilizer::dofMask() const {
    return (stabilizeX_ ? MCDOFTranslationX : 0u) | (stabilizeY_ ? MCDOFTranslationY : 0u) |
           (stabilizeR_ ? MCDOFRotation : 0u) | (stabilizeS_ ? MCDOFScale : 0u);
}

void MCMovieStabilizer::setProbeAnchorEnabled(size_t index, bool enabled) {
    if (index >= probeAnchors_.size() || probeAnchors_[index].enabled == enabled)
        return;
    probeAnchors_[index].enabled = enabled;
    emit probeAnchorsChanged();
}

void MCMovieStabilizer::updateAnchorsFromProbes() {
    std::vector<MCProbeAnchor> anchors;
    const std::vector<std::shared_ptr<MCMovieProbe>> none;
    const auto& probes = tracker_ ? tracker_->probes() : none;
    for (const MCProbeAnchor& anchor : probeAnchors_)
        if (std::find(probes.begin(), probes.end(), anchor.probe) != probes.end())
            anchors.push_back(anchor);
    for (const auto& probe : probes) {
        auto has = std::find_if(anchors.begin(), anchors.end(), [&](const MCProbeAnchor& a) { return a.probe == probe; });
        if (has == anchors.end())
            anchors.push_back({probe, true});
    }
    probeAnchors_ = std::move(anchors);
    emit probeAnchorsChanged();
}

// ---------------------------------------------------------------------------------------------
// Analysis

size_t MCMovieStabilizer::frameCount() const {
    auto timebase = movieParser_ ? movieParser_->movieTimebase() : nullptr;
    return timebase ? timebase->timeCount() : 0;
}

void MCMovieStabilizer::setPreprocessed(bool preprocessed) {
    if (preprocessed == preprocessed_)
        return;
    preprocessed_ = preprocessed;
    emit preprocessedChanged();
}

bool MCMovieStabilizer::preprocessingComplete() const {
    return data_.size() > 1 && data_[data_.size() - 2].processed.load(std::memory_order_acquire);
}

float MCMovieStabilizer::detectorDensity(int width, int height) {
    return 1920.0f / float(std::max(1, std::max(width, height)));
}

void MCMovieStabilizer::processImageCouple(const plat::Bitmap& earlier, const plat::Bitmap& later,
                                           StabFrameData& record) {
    const int width = later.pixelsWide(), height = later.pixelsHigh(), factor = analysisFactor(width, height);
    if (width > 0 && height > 0 && earlier.pixelsWide() == width && earlier.pixelsHigh() == height &&
        earlier.bitsPerPixel() == 8 && later.bitsPerPixel() == 8 && earlier.bitmapData() && later.bitmapData()) {
        // As the movie's analysis does: both pictures shrunk, then analysed between pyramids.
        GreyPicture from, to;
        fillPicture(from, cv::Mat(height, width, CV_8UC1, const_cast<uint8_t*>(earlier.row(0)), earlier.bytesPerRow()), factor);
        fillPicture(to, cv::Mat(height, width, CV_8UC1, const_cast<uint8_t*>(later.row(0)), later.bytesPerRow()), factor);
        analysePictures(from, to, factor, width, height, record);
        return;
    }
    QVFeatureDetector detector;
    configureDetector(detector, later.pixelsWide(), later.pixelsHigh());
    detector.detectFeaturesInImage(&earlier, true);
    const uint32_t n = detector.detectedPointCount();
    std::vector<cv::Point2f> tracked(n);
    std::vector<uint8_t> status(n, 0);
    if (n > 0)
        analysisTracker(later.pixelsWide(), later.pixelsHigh())
            .trackSrcPoints(detector.detectedPoints(), tracked.data(), status.data(), n, &earlier, &later, true);
    storePair(detector.detectedPoints(), tracked.data(), status.data(), n, later.pixelsWide(), later.pixelsHigh(), record);
    record.processed.store(true, std::memory_order_release);
}

void MCMovieStabilizer::processMovie(std::function<void()> completionHandler) {
    if (!movieParser_ || !movieParser_->movie() || !movieParser_->movieTimebase())
        throw EXException(NSInvalidArgumentException);
    if (isProcessing_ || driver_.isRunning())
        throw EXException(NSInternalInconsistencyException, "A stabilisation analysis is already running");
    joinAnalysis();  // a finished driver thread
    completionHandler_ = std::move(completionHandler);
    driver_.clearStopRequest();

    const size_t n = frameCount();
    // Records of another frame count describe another movie: start afresh.
    if (data_.size() != n)
        data_ = MCMovieStabilizerData(n);
    setPreprocessed(true);
    isProcessing_ = true;
    emit isProcessingChanged();

    auto analysis = std::make_shared<Analysis>(movieParser_->movie(), n, data_.data(), QPointer<MCMovieStabilizer>(this));
    analysis->driver = &driver_;
    driver_.start([analysis] {
        runDriver(*analysis);
        plat::MainThread::post([stabilizer = analysis->stabilizer] {
            if (stabilizer)
                stabilizer->analysisDidEnd();
        });
    });
}

void MCMovieStabilizer::runDriver(Analysis& a) {
    if (a.frames < 2)
        return;
    plat::Movie& movie = *a.movie;
    const int width = movie.naturalWidth(), height = movie.naturalHeight();
    const int factor = analysisFactor(width, height);
    auto grey = [&](const plat::Movie::DecodedFrame& frame) -> std::shared_ptr<GreyPicture> {
        if (width <= 0 || height <= 0 || frame.width() != width || frame.height() != height)
            return nullptr;
        std::shared_ptr<GreyPicture> picture = a.pictures.take();
        if (factor > 1) {
            // The frame's grey picture, then shrunk (the grey conversion stays the reader's).
            thread_local cv::Mat full;
            full.create(height, width, CV_8UC1);
            if (!greyOfFrame(frame, full.data, full.step, &a.helpers, a.helperCount))
                return nullptr;
            fillPicture(*picture, full, factor);
            return picture;
        }
        const QVImageTracker tracker;
        // The detector reads the border as the picture's own reflection: only a picture large
        // enough for the pyramid to fill that border in place gets one.
        if (width > tracker.windowSide() && height > tracker.windowSide()) {
            picture->grey = tracker.borderedImage(width, height, picture->storage);
        } else {
            picture->storage.create(height, width, CV_8UC1);
            picture->grey = picture->storage;
        }
        if (!greyOfFrame(frame, picture->grey.data, picture->grey.step, &a.helpers, a.helperCount))
            return nullptr;
        return picture;
    };
    {
        auto first = movie.decodedFrameAtIndex(0);
        if (!first)
            return;
        a.current = grey(*first);
    }
    {
        plat::JobPool pool(a.cores, 2 * size_t(a.cores));
        for (size_t j = 1; j < a.frames; ++j) {
            if (a.driver->stopRequested())
                break;
            std::shared_ptr<const plat::Movie::DecodedFrame> frame = movie.decodedFrameAtIndex(j);
            if (!frame)
                break;  // a frame that cannot be read ends the analysis like the end of the movie
            const double progress = double(float(j) / float(a.frames));
            a.handOver.acquire();
            pool.submit([&a, frame = std::move(frame), j, progress, grey, factor, width, height]() mutable {
                std::shared_ptr<GreyPicture> image = grey(*frame);
                frame.reset();
                std::shared_ptr<GreyPicture> earlier = std::move(a.current);
                a.current = image;
                a.handOver.release();
                if (earlier && image)
                    analysePictures(*earlier, *image, factor, width, height, a.records[j - 1]);
                plat::MainThread::post([stabilizer = a.stabilizer, progress] {
                    if (stabilizer)
                        stabilizer->updateProgress(progress);
                });
            });
        }
        pool.wait();
    }
    a.current.reset();
    chooseAmongCandidates(a.records, a.frames, width, height);
    reviseByPlace(a.records, a.frames, width, height);
}

void MCMovieStabilizer::updateProgress(double progress) {
    progress_ = progress;
    emit progressChanged();
    updateCachedTrackedZone();
}

void MCMovieStabilizer::analysisDidEnd() {
    joinAnalysis();
    isProcessing_ = false;
    emit isProcessingChanged();
    updateCachedTrackedZone();
    emit preprocessingCompleteChanged();
    if (auto handler = std::move(completionHandler_)) {
        completionHandler_ = nullptr;
        handler();
    }
}

void MCMovieStabilizer::updateCachedTrackedZone() {
    trackedZones_->setValue(false);
    auto timebase = movieParser_ ? movieParser_->movieTimebase() : nullptr;
    const size_t n = timebase ? timebase->timeCount() : 0;
    if (n > 1 && n == data_.size()) {
        size_t k = 0;
        while (k < n) {
            if (!data_[k].processed.load(std::memory_order_acquire)) {
                ++k;
                continue;
            }
            size_t l = k;
            while (l < n && data_[l].processed.load(std::memory_order_acquire))
                ++l;
            const size_t end = std::min(l, n - 1);
            if (end > k)
                trackedZones_->setValue_from_to(true, timebase->timeAtIndex(uint32_t(k)),
                                                timebase->timeAtIndex(uint32_t(end)));
            k = l;
        }
    }
    emit trackedZonesChanged();
}

// ---------------------------------------------------------------------------------------------
// Transforms

MCAffineTransform MCMovieStabilizer::stabilizeTransformAtTimeIndex(size_t index, uint32_t dofs) const {
    return stabilizationMode_ ? manualStabilizeTransformAtTimeIndex(index, dofs)
                              : autoStabilizeTransformAtTimeIndex(index, dofs);
}

namespace {

// Where a frame lies from the window's middle frame: the shift (pixels) and turn (radians) that
// carry the middle frame's picture onto its own.
struct PathPlace {
    double x = 0, y = 0, theta = 0;
};

// The places of frames first..last from frame a (first <= a <= last), by composing the records
// between them: each record moves frame k's picture onto frame k + 1's, a turn r_k about the
// picture's centre, then a shift t_k; forward x <- R(r_k) x + t_k, backward
// x <- R(-r_k)(x - t_k).  A component the mask leaves out stays 0.
std::vector<PathPlace> pathAround(const MCMovieStabilizerData& records, size_t a, size_t first, size_t last, uint32_t m) {
    std::vector<PathPlace> path(last - first + 1);
    auto step = [m](const StabFrameData& r, bool forward, PathPlace p) {
        const double turn = (m & MCDOFRotation) ? double(r.rotation) : 0.0;
        const double tx = r.translation.x, ty = r.translation.y, c = std::cos(turn), sn = std::sin(turn);
        double nx, ny;
        if (forward) {
            nx = c * p.x - sn * p.y + tx;
            ny = sn * p.x + c * p.y + ty;
            p.theta += turn;
        } else {
            const double dx = p.x - tx, dy = p.y - ty;
            nx = c * dx + sn * dy;
            ny = -sn * dx + c * dy;
            p.theta -= turn;
        }
        p.x = (m & MCDOFTranslationX) ? nx : 0.0;
        p.y = (m & MCDOFTranslationY) ? ny : 0.0;
        return p;
    };
    for (size_t j = a; j > first; --j)
        path[j - 1 - first] = step(records[j - 1], false, path[j - first]);
    for (size_t j = a; j < last; ++j)
        path[j + 1 - first] = step(records[j], true, path[j - first]);
    return path;
}

// The straight line (place against frame number) fitted by least squares to the places of
// frames from..to of `path` (which starts at frame `first`).
struct PathLine {
    double frame = 0;  // the frames' mean
    PathPlace at, slope;
    PathPlace place(double j) const {
        const double d = j - frame;
        return {at.x + slope.x * d, at.y + slope.y * d, at.theta + slope.theta * d};
    }
};

PathLine fitPath(const std::vector<PathPlace>& path, size_t first, size_t from, size_t to) {
    PathLine line;
    const double count = double(to - from + 1);
    line.frame = 0.5 * double(from + to);
    for (size_t j = from; j <= to; ++j) {
        const PathPlace& p = path[j - first];
        line.at.x += p.x / count, line.at.y += p.y / count, line.at.theta += p.theta / count;
    }
    double spread = 0;
    PathPlace moment;
    for (size_t j = from; j <= to; ++j) {
        const PathPlace& p = path[j - first];
        const double d = double(j) - line.frame;
        spread += d * d;
        moment.x += d * (p.x - line.at.x), moment.y += d * (p.y - line.at.y), moment.theta += d * (p.theta - line.at.theta);
    }
    if (spread > 0)
        line.slope = {moment.x / spread, moment.y / spread, moment.theta / spread};
    return line;
}

}  // namespace

MCAffineTransform MCMovieStabilizer::autoStabilizeTransformAtTimeIndex(size_t a, uint32_t m) const {
    MCAffineTransform result{};
    result.scale = 1.0 / autoScale_;
    auto timebase = movieParser_ ? movieParser_->movieTimebase() : nullptr;
    const size_t n = timebase ? timebase->timeCount() : 0;
    // Records read from a document may be fewer (or more) than the movie's frames: never read
    // past either.  While an analysis writes the records they are not read.
    const size_t usable = isProcessing_ ? 0 : std::min(data_.size(), n);
    if (a >= usable || !(softness_ >= 1))
        return result;
    // The window: the 2S frames a - S ... a + S - 1.
    const size_t s = size_t(std::min(softness_, double(n)));

    // The frames of a's scene that the window reaches.  A frame marked as a scene break starts
    // a scene, so the record into it (across the cut) is never used.
    auto isBreak = [&](size_t k) { return sceneBreaks_ && sceneBreaks_->valueAtTime(timebase->timeAtIndex(uint32_t(k))); };
    const size_t lastFrame = std::min(usable, n - 1);  // record j - 1 carries frame j's place
    size_t first = a, last = a;
    while (first > 0 && a - first < s && !isBreak(first))
        --first;
    while (last < lastFrame && last + 1 - a < s && !isBreak(last + 1))
        ++last;
    const std::vector<PathPlace> path = pathAround(data_, a, first, last, m);

    // Where the window passes the scene's start or end (or the movie's), the path goes on along
    // the line fitted to the scene's S frames nearest that end, so the window keeps its full
    // width there: frames near an end are held as still as the others, and a steady pan stays
    // steady up to the cut.  The fits take the same frames for every frame of the scene.
    double sx = 0, sy = 0, st = 0;
    auto add = [&](const PathPlace& p) { sx += p.x, sy += p.y, st += p.theta; };
    for (size_t j = first; j <= last; ++j)
        add(path[j - first]);
    if (first + s > a) {
        const PathLine start = fitPath(path, first, first, std::min(last, first + s - 1));
        for (size_t before = first + s - a; before > 0; --before)  // the frames a - S ... first - 1
            add(start.place(double(first) - double(before)));
    }
    if (last + 1 < a + s) {
        const PathLine end = fitPath(path, first, std::max(first, last + 1 - std::min(last + 1, s)), last);
        for (size_t j = last + 1; j < a + s; ++j)
            add(end.place(double(j)));
    }

    // The picture goes to the window's mean place: turned by the mean turn about the centre,
    // then shifted by the mean shift.  The rendering shifts before it turns, so the shift is
    // turned back first.
    const double count = double(2 * s);
    const double mx = sx / count, my = sy / count, mt = st / count;
    const double c = std::cos(mt), sn = std::sin(mt);
    result.translation[0] = -(c * mx + sn * my);
    result.translation[1] = -(-sn * mx + c * my);
    result.rotation = -mt;
    return result;
}

void MCMovieStabilizer::movieSize(double& width, double& height) const {
    auto movie = movieParser_ ? movieParser_->movie() : nullptr;
    width = movie ? movie->naturalWidth() : 0;
    height = movie ? movie->naturalHeight() : 0;
}

MCAffineTransform MCMovieStabilizer::manualStabilizeTransformAtTimeIndex(size_t a, uint32_t m) const {
    MCAffineTransform t{};
    const bool fitted = mc_fit_probe_anchor_frame(probeAnchors_, &t, uint32_t(a));
    if (!(m & MCDOFRotation)) t.rotation = 0;
    if (!(m & MCDOFScale)) t.scale = 1.0;
    if (fitted) {
        // The fit turns about the probes' centroid, the rendering about the picture's centre:
        // move the fit's translation to the centre so that the probes are held where they were.
        double cx = 0, cy = 0, count = 0;
        for (const MCProbeAnchor& anchor : probeAnchors_) {
            if (!anchor.enabled || !anchor.probe)
                continue;
            MCPoint p = anchor.probe->trackedPositionAtTime(ex_time_value_zero());
            cx += p.x;
            cy += p.y;
            ++count;
        }
        double w = 0, h = 0;
        movieSize(w, h);
        const double ox = cx / count - w / 2, oy = cy / count - h / 2;
        const double c = t.scale * std::cos(t.rotation), s = t.scale * std::sin(t.rotation);
        t.translation[0] += ox - (c * ox - s * oy);
        t.translation[1] += oy - (s * ox + c * oy);
    }
    if (!(m & MCDOFTranslationX)) t.translation[0] = 0;
    if (!(m & MCDOFTranslationY)) t.translation[1] = 0;

    auto timebase = movieParser_ ? movieParser_->movieTimebase() : nullptr;
    if (timebase) {
        if (auto segment = owner_->stabilizerSceneSegment(timebase->timeAtIndex(uint32_t(a)))) {
            t.rotation -= double(segment->angle()) * std::numbers::pi / 180.0;
            const QSizeF size = owner_->stabilizerRenderSize();
            const float s = float(std::sin(t.rotation)), c = float(std::cos(t.rotation));
            const float d = float(size.width()) * segment->tx(), e = float(size.height()) * segment->ty();
            t.translation[0] -= d * c - e * s;
            t.translation[1] -= d * s + e * c;
            t.scale /= segment->scale();
        }
    }
    return t;
}

plat::AffineTransform MCMovieStabilizer::stabilizationAffineTransformAtTime(EXTimeValue time,
                                                                           const plat::Rect& extent) const {
    auto timebase = movieParser_ ? movieParser_->movieTimebase() : nullptr;
    if (!timebase || timebase->timeCount() == 0)
        return plat::AffineTransform::identity();
    const uint32_t mask = dofMask();
    MCAffineTransform t{};
    if (timebase->isInTimebase(time)) {
        t = stabilizeTransformAtTimeIndex(timebase->indexOfTime(time), mask);
    } else {
        EXTimeValue before, after;
        double alpha = 0;
        timebase->getTimesAround(time, before, after, alpha);
        const MCAffineTransform tb = stabilizeTransformAtTimeIndex(timebase->indexOfTime(before), mask);
        const MCAffineTransform ta = stabilizeTransformAtTimeIndex(timebase->indexOfTime(after), mask);
        auto mix = [alpha](double x, double y) { return (1 - alpha) * x + alpha * y; };
        t.translation[0] = mix(tb.translation[0], ta.translation[0]);
        t.translation[1] = mix(tb.translation[1], ta.translation[1]);
        t.rotation = mix(tb.rotation, ta.rotation);
        t.scale = mix(tb.scale, ta.scale);
    }
    // In 32-bit floats, as the picture's own geometry.
    const float w = float(extent.width), h = float(extent.height);
    const float rotation = float(t.rotation), scale = float(t.scale);
    plat::AffineTransform m = plat::AffineTransform::translation(-float(t.translation[0]), -float(t.translation[1]));
    m = plat::AffineTransform::translation(-w / 2, -h / 2).after(m);
    if (scale > 0)
        m = plat::AffineTransform::scale(1.0f / scale, 1.0f / scale).after(m);
    m = plat::AffineTransform::rotation(-rotation).after(m);
    m = plat::AffineTransform::translation(w / 2, h / 2).after(m);
    return m;
}

plat::FilterImage MCMovieStabilizer::stabilizedImageFromImage(const plat::FilterImage& image, EXTimeValue time) const {
    if (image.isNull())
        return {};
    const plat::Rect extent = image.extent();
    plat::FilterImage extended;
    if (borderMode_ == MCStabilizerBorderClamp) {
        extended = image.affineClamp();
    } else if (borderMode_ == MCStabilizerBorderMirror) {
        EXMirrorFilter mirror;
        mirror.setInputImage(image);
        extended = mirror.outputImage();
    } else {
        EXInfiniteExtentFilter black;
        black.setInputImage(image);
        black.setBackgroundColor(plat::FilterColor{0, 0, 0, 1});
        extended = black.outputImage();
    }
    return extended.transformed(stabilizationAffineTransformAtTime(time, extent)).cropped(extent);
}

// ---------------------------------------------------------------------------------------------
// Archiving

plat::ArchiveDictionary MCMovieStabilizer::dictionaryFromStabFrameData() const {
    plat::ArchiveArray frames;
    frames.reserve(data_.size());
    for (const StabFrameData& record : data_) {
        plat::ArchiveDictionary item;
        item.reserve(3);
        item.emplace_back(plat::ArchiveValue("processed"), plat::ArchiveValue(record.processed.load()));
        item.emplace_back(plat::ArchiveValue("translation"), plat::ArchiveValue(pointText(record.translation)));
        item.emplace_back(plat::ArchiveValue("rotation"), plat::ArchiveValue(double(record.rotation)));
        frames.emplace_back(std::move(item));
    }
    plat::ArchiveDictionary dictionary;
    dictionary.emplace_back(plat::ArchiveValue("frames"), plat::ArchiveValue(std::move(frames)));
    return dictionary;
}

void MCMovieStabilizer::setStabFrameDataWithDictionary(const plat::ArchiveValue& value, size_t expectedCount) {
    if (isProcessing_)
        throw EXException(NSInternalInconsistencyException, "The stabilisation data cannot change during an analysis");
    const plat::ArchiveArray* frames = nullptr;
    if (const plat::ArchiveDictionary* dictionary = value.dictionary())
        for (const auto& [key, item] : *dictionary)
            if (key.string() && *key.string() == "frames")
                frames = item.array();
    if (!frames)
        throw EXException(NSInternalInconsistencyException);
    if (expectedCount != 0 && frames->size() != expectedCount) {
        char reason[160];
        std::snprintf(reason, sizeof reason, "The stabilisation data holds %zu records, the movie has %zu frames",
                      frames->size(), expectedCount);
        throw EXException(NSInternalInconsistencyException, reason);
    }
    MCMovieStabilizerData records(frames->size());
    for (size_t k = 0; k < frames->size(); ++k) {
        const plat::ArchiveDictionary* item = (*frames)[k].dictionary();
        auto fail = [k](const char* what) {
            char reason[160];
            std::snprintf(reason, sizeof reason, "The stabilisation data's record %zu %s", k, what);
            throw EXException(NSInternalInconsistencyException, reason);
        };
        if (!item)
            fail("is not a dictionary");
        if (k < data_.size())
            records[k].points = data_[k].points;
        for (const auto& [key, entry] : *item) {
            const std::string* name = key.string();
            if (!name)
                continue;
            if (*name == "processed") {
                records[k].processed.store(entry.boolean());
            } else if (*name == "translation") {
                if (!entry.string() || !parsePoint(*entry.string(), records[k].translation))
                    fail("has no translation of the form {x, y}");
            } else if (*name == "rotation") {
                records[k].rotation = float(entry.real());
                if (!std::isfinite(records[k].rotation))
                    fail("has a rotation that is not a number");
            }
        }
    }
    data_ = std::move(records);
    updateCachedTrackedZone();
    emit preprocessingCompleteChanged();
}

void MCMovieStabilizer::encodeWithCoder(plat::KeyedArchiver& coder) const {
    coder.encodeBool(stabilized_, "MCMovieStabilizer_stabilized");
    coder.encodeBool(stabilizeX_, "MCMovieStabilizer_stabilizeX");
    coder.encodeBool(stabilizeY_, "MCMovieStabilizer_stabilizeY");
    coder.encodeBool(stabilizeR_, "MCMovieStabilizer_stabilizeR");
    coder.encodeBool(stabilizeS_, "MCMovieStabilizer_stabilizeS");
    coder.encodeBool(preprocessed_, "MCMovieStabilizer_preprocessed");
    coder.encodeDouble(softness_, "MCMovieStabilizer_softness");
    coder.encodeDouble(autoScale_, "MCMovieStabilizer_autoScale");
    coder.encodeInt32(int32_t(borderMode_), "MCMovieStabilizer_borderMode");
    coder.encodeInt32(int32_t(stabilizationMode_), "MCMovieStabilizer_stabilizationMode");
    coder.encodeObject(dictionaryFromStabFrameData(), "MCMovieStabilizer_frameData");
    plat::ArchiveArray anchors;
    for (const MCProbeAnchor& anchor : probeAnchors_) {
        plat::ArchiveDictionary item;
        item.emplace_back(plat::ArchiveValue("probe"), plat::ArchiveValue(anchor.probe));
        item.emplace_back(plat::ArchiveValue("enabled"), plat::ArchiveValue(anchor.enabled));
        anchors.emplace_back(std::move(item));
    }
    coder.encodeObject(std::move(anchors), "MCMovieStabilizer_probeAnchors");
    coder.encodeConditionalObject(sceneBreaks_, "MCMovieStabilizer_sceneBreaks");
}

void MCMovieStabilizer::initWithCoder(plat::KeyedUnarchiver& coder) {
    stabilized_ = coder.decodeBool("MCMovieStabilizer_stabilized");
    stabilizeX_ = coder.decodeBool("MCMovieStabilizer_stabilizeX");
    stabilizeY_ = coder.decodeBool("MCMovieStabilizer_stabilizeY");
    stabilizeR_ = coder.decodeBool("MCMovieStabilizer_stabilizeR");
    stabilizeS_ = coder.decodeBool("MCMovieStabilizer_stabilizeS");
    preprocessed_ = coder.decodeBool("MCMovieStabilizer_preprocessed");
    if (coder.containsValueForKey("MCMovieStabilizer_softness")) {
        const double softness = coder.decodeDouble("MCMovieStabilizer_softness");
        if (std::isfinite(softness))
            softness_ = softness;
    }
    borderMode_ = uint32_t(coder.decodeInt32("MCMovieStabilizer_borderMode"));
    stabilizationMode_ = uint32_t(coder.decodeInt32("MCMovieStabilizer_stabilizationMode"));
    if (coder.containsValueForKey("MCMovieStabilizer_autoScale")) {
        const double scale = coder.decodeDouble("MCMovieStabilizer_autoScale");
        autoScale_ = std::isfinite(scale) && scale > 0 ? scale : 1.0;
    }
    const plat::ArchiveValue anchors = coder.decodeObject("MCMovieStabilizer_probeAnchors");
    if (const plat::ArchiveArray* list = anchors.array()) {
        probeAnchors_.clear();
        for (const plat::ArchiveValue& item : *list) {
            const plat::ArchiveDictionary* entry = item.dictionary();
            if (!entry)
                continue;
            MCProbeAnchor anchor;
            for (const auto& [key, value] : *entry) {
                if (!key.string())
                    continue;
                if (*key.string() == "probe")
                    anchor.probe = value.objectAs<MCMovieProbe>();
                else if (*key.string() == "enabled")
                    anchor.enabled = value.boolean();
            }
            if (anchor.probe)
                probeAnchors_.push_back(std::move(anchor));
        }
    }
    const plat::ArchiveValue frames = coder.decodeObject("MCMovieStabilizer_frameData");
    if (!frames.isNil())
        setStabFrameDataWithDictionary(frames);
}
