// Speed of the stabilisation analysis beside the ffmpeg command line's decode of the same file,
// the cost of rendering one stabilised frame, and (given OUT) the automatically stabilised
// movie itself, so that anyone can look at the result.
//
//   stab_bench [MOVIE] [OUT.mov] [--softness N] [--border black|clamp|mirror] [--scale F]
//   stab_bench --quality [MOVIE] [--scene shaky|wall|photo] [--size 640x480|1920x1080] [--frames N] [--png DIR]
//
// Without MOVIE a shaky 1080p H.264 movie (300 frames, 30 fps) is generated with the ffmpeg
// command line into the temporary folder.
//
// Both sides are timed alike, from their start to their last frame, wall clock, best of three
// rounds taken alternately: ours from opening the file (plat::Movie::open, the frame list)
// through the last analysed pair, which includes decoding every frame and its conversion to
// grey; ffmpeg's from starting the process (`ffmpeg -i MOVIE -map 0:v:0 -f null -`, which
// decodes without converting) to its exit.
//
// Figures:
//   frames               frames of the movie
//   analysis_fps         frames per second of the analysis (open included)
//   decode_fps           frames per second of the ffmpeg decode (process start included)
//   analysis_vs_decode   their ratio
//   analysis_cpu_ms, decode_cpu_ms
//                        processor time per frame of each side (user and system, all threads,
//                        mean of the three rounds): what the ratio becomes on a machine whose
//                        cores are busy with other work
//   render_black_ms, render_clamp_ms, render_mirror_ms
//                        one stabilised frame (affine transform and border) rendered into an
//                        ARGB buffer of the movie's size, mean over 30 frames
//   output_frames        frames written to OUT (with OUT only)
//
// --quality: how still the stabilised picture is, ours beside vid.stab's (ffmpeg's vidstabdetect
// and vidstabtransform, run as child processes on the same file), scored against the still
// camera.  A still camera's pictures are shaken along a known path (a random walk plus per-frame
// jitter, ±24 px and ±2 degrees at a width of 640, the pixels scaled with the width) and coded
// with x264 through the ffmpeg command line; the stabilisers are given that shaky clip.  The
// still camera's pictures are a generated scene (--scene shaky: a textured still scene with
// textured subjects moving across it; --scene wall: a nearly bare wall with a large subject
// turning in its middle, as a hand turning a cup) or, given MOVIE, that movie's own frames,
// zoomed so that the shake never shows past their edges (its own camera motion is then the
// still camera's); --scene photo is such a movie made of Debian's opencv-doc photographs at
// 640 x 480: a street of houses filmed from a tripod, a turning face walking across it and a
// picture of fruit a third of the frame's size sliding along its top (retime_bench's hand-held
// clip without its camera's motion).  Every output frame is registered against the still camera's picture of the
// same time (ORB matches of keypoints spread over the picture, with RANSAC, refined by ECC; a
// generated scene's moving subjects masked out), which gives where the still camera's picture
// lies in it.  Ours runs at its defaults (softness 30: a window of ±30 frames); vid.stab at its
// defaults ("vidstab": smoothing 15, a window of ±15 frames, with its optimal zoom) and at
// smoothing 30, our window ("vidstab30").  Figures for "input" (the shaky clip), "ours", "vidstab" and "vidstab30":
//   *_resid_t_med, *_resid_t_p95   motion of the picture's centre between consecutive output
//                                  frames against the still camera's, px (median, 95th
//                                  percentile)
//   *_resid_r_med, *_resid_r_p95   turn between consecutive output frames against the still
//                                  camera's, degrees
//   *_ends_resid_t_p95, *_inner_resid_t_p95, *_ends_resid_r_p95, *_inner_resid_r_p95
//                                  the same 95th percentiles over the pairs within 30 frames of
//                                  either end of the clip, and over the others
//   *_still_t_rms, *_still_r_rms   rms of the picture's offset (at its centre, px) and turn
//                                  (degrees) from the still camera's
//   *_border_mean                  mean share of each output frame not covered by its shaky
//                                  frame, %
//   *_zoom                         mean enlargement of the picture, x
//   ratios of ours to each peer as resid_t_med_vs_vidstab, ..._vs_vidstab30, ...
//   still_camera_t_med, still_camera_r_med (given MOVIE)
//                                  the given movie's own camera motion between consecutive
//                                  frames (px at the picture's centre, degrees; ORB matches
//                                  with RANSAC): none for a still camera
//   ours_unmoved_pairs             pairs our analysis gave no motion (no consensus)
//   ours_missed_pairs, ours_worst_pair_px (generated scenes)
//                                  pairs whose record is more than a pixel (at a width of 640)
//                                  from the camera's true motion, and the largest such miss
//   measure_error_px               the registration's median error on the shaky frames, whose
//                                  place is known: the measuring's own noise
//   measure_failures               registrations that failed (of 4 x frames, and of frames - 1
//                                  more for a given movie's own motion); beyond 1 % the run
//                                  says so and prints no figures
//   load_start, load_end           the machine's load averages (1, 5, 15 minutes) at the run's
//                                  start and end (both modes)
// The figures take the still camera's pictures for still.  A given movie whose own camera shakes
// (retime_bench's hand-held photograph clip) is no still camera: its shake counts as the still
// camera's motion, so a stabiliser that takes it out with the shake added (it cannot tell the
// two apart, nor should it) scores the movie's own shake, and one that leaves a part of all the
// shake in scores less.  The run says so when the given movie's camera moves; --scene photo
// films the same photographs and subjects with a still camera.
// --png DIR writes a few frames side by side (input | ours | vid.stab | vid.stab at 30).
#include "Ostrel/EXMovieBuilder2.h"
#include "Ostrel/EXTimebase.h"
#include "Sources/MCMovieParser.h"
#include "Sources/MCMovieStabilizer.h"
#include "platform/FilterImageContext.h"
#include "platform/Movie.h"
#include "platform/PixelBuffer.h"

#include <QCoreApplication>
#include <QEventLoop>
#include <QImage>

#include "ShakyScene.h"

#include <opencv2/calib3d.hpp>
#include <opencv2/core/ocl.hpp>
#include <opencv2/features2d.hpp>
#include <opencv2/video/tracking.hpp>

#include <sys/resource.h>
#include <unistd.h>
#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <map>
#include <memory>
#include <string>
#include <vector>

namespace {

double now() {
    return std::chrono::duration<double>(std::chrono::steady_clock::now().time_since_epoch()).count();
}

std::string generatedMovie() {
    std::string path = (std::filesystem::temp_directory_path() / "tarvix_stab_bench_1080p.mp4").string();
    if (std::filesystem::exists(path)) return path;
    std::string temp = path + ".part" + std::to_string(::getpid()) + ".mp4";
    std::string command =
        "ffmpeg -nostdin -y -v error -f lavfi -i testsrc2=size=2048x1152:rate=30 "
        "-vf \"crop=1920:1080:x='64+40*sin(n/5)+12*sin(n*1.7)':y='36+20*cos(n/7)+9*cos(n*2.3)'\" "
        "-frames:v 300 -c:v libx264 -preset veryfast -g 60 -pix_fmt yuv420p \"" + temp + "\"";
    if (std::system(command.c_str()) != 0) return {};
    std::filesystem::rename(temp, path);
    return path;
}

// The machine's load over the last minute, 5 and 15 minutes, as uptime shows it: the figures
// of a run are read beside it.
void printLoad(const char* when) {
    double load[3] = {0, 0, 0};
    if (getloadavg(load, 3) == 3) std::printf("load_%s: %.2f %.2f %.2f\n", when, load[0], load[1], load[2]);
}

double cpuSeconds(int who) {
    rusage usage{};
    getrusage(who, &usage);
    return double(usage.ru_utime.tv_sec + usage.ru_stime.tv_sec) +
           double(usage.ru_utime.tv_usec + usage.ru_stime.tv_usec) / 1e6;
}

struct Run {
    std::shared_ptr<plat::Movie> movie;
    std::shared_ptr<MCMovieParser> parser;
};

// Opens the movie and analyses it; the seconds from the open to the end, negative on failure.
double analyse(const std::string& path, MCMovieStabilizer& stabilizer, Run& run) {
    const double start = now();
    std::string error;
    run.movie = plat::Movie::open(path, &error);
    if (!run.movie) {
        std::fprintf(stderr, "stab_bench: %s\n", error.c_str());
        return -1;
    }
    run.parser = std::make_shared<MCMovieParser>();
    run.parser->setMovie(run.movie);
    stabilizer.setMovieParser(run.parser);
    QEventLoop loop;
    bool ended = false;
    stabilizer.processMovie([&] {
        ended = true;
        loop.quit();
    });
    if (!ended) loop.exec();
    return now() - start;
}


// ---------------------------------------------------------------------------------------------
// --quality

double turnOf(const cv::Mat& m) {
    return std::atan2(m.at<double>(1, 0) - m.at<double>(0, 1), m.at<double>(0, 0) + m.at<double>(1, 1));
}
double scaleOf(const cv::Mat& m) {
    return std::sqrt(std::abs(m.at<double>(0, 0) * m.at<double>(1, 1) - m.at<double>(0, 1) * m.at<double>(1, 0)));
}
cv::Point2d apply(const cv::Mat& m, cv::Point2d p) {
    return {m.at<double>(0, 0) * p.x + m.at<double>(0, 1) * p.y + m.at<double>(0, 2),
            m.at<double>(1, 0) * p.x + m.at<double>(1, 1) * p.y + m.at<double>(1, 2)};
}
cv::Mat inverse(const cv::Mat& m) {
    cv::Mat inv;
    cv::invertAffineTransform(m, inv);
    return inv;
}
// a after b.
cv::Mat compose(const cv::Mat& a, const cv::Mat& b) {
    cv::Mat a3 = cv::Mat::eye(3, 3, CV_64F), b3 = cv::Mat::eye(3, 3, CV_64F);
    a.copyTo(a3.rowRange(0, 2));
    b.copyTo(b3.rowRange(0, 2));
    cv::Mat c = a3 * b3;
    return c.rowRange(0, 2).clone();
}

// The pixel grid of a picture resized by s (cv::resize keeps pixel centres in place):
// x_s = s (x + 0.5) - 0.5.
cv::Mat resizing(double s) { return (cv::Mat_<double>(2, 3) << s, 0, 0.5 * s - 0.5, 0, s, 0.5 * s - 0.5); }

cv::Mat resized(const cv::Mat& image, double s, int interpolation = cv::INTER_AREA) {
    if (s == 1.0) return image;
    cv::Mat out;
    cv::resize(image, out, cv::Size(), s, s, interpolation);
    return out;
}

cv::Mat greyOf(const cv::Mat& bgr) {
    cv::Mat grey;
    cv::cvtColor(bgr, grey, cv::COLOR_BGR2GRAY);
    return grey;
}

// The clip the stabilisers are given, and what it was made from.  The still camera's pictures
// are either a generated scene (a plate with subjects moving on their own) or the frames of a
// movie given on the command line, zoomed so that the shake never reaches past them; the shaky
// clip is the still camera's pictures seen through a camera that shakes along a known path.
struct QualityClip {
    std::string name;
    cv::Size size;
    int frames = 0;
    std::unique_ptr<tarvix_scene::ShakyScene> scene;  // the shake's path (and, generated, the scene)
    bool generated = true;
    std::shared_ptr<plat::Movie> movie;  // a given movie: the still camera's pictures
    cv::Mat zoom;                        // a given movie: its pixel to the scene's plate pixel
    // The shake of frame k: the still camera's frame pixel to the shaky frame's pixel.
    cv::Mat shake(int k) const {
        return compose(scene->plateToFrame(scene->path()[size_t(k)]), inverse(scene->plateToFrame({})));
    }
    // The given movie's frame k (BGR).
    cv::Mat movieFrame(int k) const {
        auto frame = movie->frameAtIndex(size_t(k));
        cv::Mat bgr(movie->naturalHeight(), movie->naturalWidth(), CV_8UC3, cv::Scalar(0, 0, 0));
        if (!frame) return bgr;
        cv::Mat argb(bgr.size(), CV_8UC4, frame->baseAddress(), frame->bytesPerRow());
        const int pairs[] = {3, 0, 2, 1, 1, 2};
        cv::mixChannels(&argb, 1, &bgr, 1, pairs, 3);
        return bgr;
    }
    // The still camera's frame k (BGR): a given movie's frame as the unshaken camera sees it.
    cv::Mat stillFrame(int k) const {
        cv::Mat out;
        cv::warpAffine(movieFrame(k), out, compose(scene->plateToFrame({}), zoom), size, cv::INTER_CUBIC, cv::BORDER_REFLECT_101);
        return out;
    }
    cv::Mat shakyFrame(int k) const {
        if (generated) return scene->frame(k);
        cv::Mat out;
        cv::warpAffine(movieFrame(k), out, compose(scene->plateToFrame(scene->path()[size_t(k)]), zoom), size, cv::INTER_CUBIC,
                       cv::BORDER_REFLECT_101);
        return out;
    }
    // Through the ffmpeg command line, as x264 at constant quality 14.
    bool writeShakyMovie(const std::string& path) const {
        char command[1024];
        std::snprintf(command, sizeof command,
                      "ffmpeg -nostdin -y -v error -f rawvideo -pix_fmt bgr24 -s %dx%d -r 30 -i - -c:v libx264 "
                      "-preset veryfast -crf 14 -g 60 -pix_fmt yuv420p '%s'",
                      size.width, size.height, path.c_str());
        FILE* pipe = popen(command, "w");
        if (!pipe) return false;
        bool ok = true;
        for (int k = 0; k < frames && ok; ++k) {
            const cv::Mat f = shakyFrame(k);
            ok = std::fwrite(f.data, 1, f.total() * f.elemSize(), pipe) == f.total() * f.elemSize();
        }
        return pclose(pipe) == 0 && ok;
    }
};

// ORB keypoints of `grey` spread over it: at most `total`, the strongest of each of 4 x 4 tiles
// (a sixteenth each), found with a low FAST threshold, and their descriptors.  ORB's own choice
// keeps the strongest of the whole picture, which before a bland wall are all on a busy subject
// (and, in the wall's plate, hardly any at all).
void spreadKeypoints(const cv::Mat& grey, int total, std::vector<cv::KeyPoint>& keys, cv::Mat& descriptors) {
    constexpr int kTiles = 4;
    cv::Ptr<cv::ORB> orb = cv::ORB::create(8 * total, 1.2f, 8, 31, 0, 2, cv::ORB::HARRIS_SCORE, 31, 5);
    std::vector<cv::KeyPoint> found;
    orb->detect(grey, found);
    std::vector<std::vector<cv::KeyPoint>> tiles(kTiles * kTiles);
    for (const cv::KeyPoint& k : found) {
        const int tx = std::clamp(int(k.pt.x * kTiles / grey.cols), 0, kTiles - 1);
        const int ty = std::clamp(int(k.pt.y * kTiles / grey.rows), 0, kTiles - 1);
        tiles[size_t(ty * kTiles + tx)].push_back(k);
    }
    keys.clear();
    for (std::vector<cv::KeyPoint>& tile : tiles) {
        cv::KeyPointsFilter::retainBest(tile, total / (kTiles * kTiles));
        keys.insert(keys.end(), tile.begin(), tile.end());
    }
    orb->compute(grey, keys, descriptors);
}

// Where the still camera's picture lies in a frame: the similarity (near enough: an affine fit)
// from the still camera's frame pixel to the frame's pixel.  Generated clips are registered
// against the scene's background plate with the subjects masked out; a given movie's frames
// against the still camera's frame of the same time, subjects and all (they are the same).
class Registrar {
public:
    // Matching runs at a width of 640, the refinement at most at 960: frames are handed over
    // at the refinement's scale (refineScale()).
    explicit Registrar(const QualityClip& clip)
        : clip_(clip), match_(std::min(1.0, 640.0 / clip.size.width)), refine_(std::min(1.0, 960.0 / clip.size.width)) {
        cv::ocl::setUseOpenCL(false);  // the frames are measured in parallel on the processor
        if (!clip.generated) return;
        const tarvix_scene::ShakyScene& scene = *clip.scene;
        plate_ = reference(greyOf(scene.plate()));
        masks_.resize(static_cast<size_t>(clip.frames));
        cv::parallel_for_(cv::Range(0, clip.frames), [&](const cv::Range& r) {
            for (int k = r.start; k < r.end; ++k) {
                cv::Mat mask;
                scene.sceneAt(k, &mask);
                mask = resized(mask, refine_, cv::INTER_NEAREST);
                const int grow = int(std::ceil(6 * refine_ * clip.size.width / 640.0));
                cv::dilate(mask, mask, cv::getStructuringElement(cv::MORPH_ELLIPSE, cv::Size(2 * grow + 1, 2 * grow + 1)));
                masks_[size_t(k)] = 255 - mask;  // where the background shows
            }
        });
    }

    double refineScale() const { return refine_; }
    cv::Mat forMeasuring(const cv::Mat& bgr) const { return resized(greyOf(bgr), refine_); }

    // The still camera's frame k of a given movie, ready as a reference (any thread).
    struct Reference {
        cv::Mat picture;  // CV_32F at the refinement's scale
        std::vector<cv::KeyPoint> keys;  // at the matching's scale
        cv::Mat descriptors;
    };
    Reference stillReference(int k) const { return reference(greyOf(clip_.stillFrame(k))); }

    // Where the reference's picture lies in `grey` (at the refinement's scale), from ORB
    // matches with RANSAC: the fit on the refinement's grid.  Empty when it fails.
    cv::Mat matchedFit(const cv::Mat& grey, const Reference& ref) const {
        std::vector<cv::KeyPoint> keys;
        cv::Mat descriptors;
        spreadKeypoints(resized(grey, match_ / refine_), 1500, keys, descriptors);
        if (keys.size() < 10) return {};
        cv::BFMatcher matcher(cv::NORM_HAMMING, true);
        std::vector<cv::DMatch> matches;
        matcher.match(ref.descriptors, descriptors, matches);
        std::vector<cv::Point2f> from, to;
        for (const cv::DMatch& m : matches) {
            from.push_back(ref.keys[size_t(m.queryIdx)].pt);
            to.push_back(keys[size_t(m.trainIdx)].pt);
        }
        if (from.size() < 10) return {};
        cv::Mat matched = cv::estimateAffinePartial2D(from, to, cv::noArray(), cv::RANSAC, 2.0, 4000, 0.999, 20);
        if (matched.empty()) return {};
        // From the matching's grid to the refinement's.
        const cv::Mat between = compose(resizing(refine_), inverse(resizing(match_)));
        return compose(between, compose(matched, inverse(between)));
    }

    // Where the still camera's picture lies in `grey` (frame k at the refinement's scale):
    // ORB matches with RANSAC, then ECC on the middle of the frame.  Empty when it fails.
    cv::Mat locate(const cv::Mat& grey, int k, const Reference* still) const {
        const Reference& ref = clip_.generated ? plate_ : *still;
        cv::Mat m = matchedFit(grey, ref);
        if (m.empty()) return {};
        // ECC: warp W takes a pixel of the template (the middle 70 % of the frame) to the reference.
        const cv::Size size = grey.size();
        const cv::Rect middle(size.width * 15 / 100, size.height * 15 / 100, size.width * 70 / 100, size.height * 70 / 100);
        cv::Mat shift = (cv::Mat_<double>(2, 3) << 1, 0, middle.x, 0, 1, middle.y);
        cv::Mat w = compose(inverse(m), shift), w32;
        w.convertTo(w32, CV_32F);
        cv::Mat templ;
        grey(middle).convertTo(templ, CV_32F);
        try {
            cv::findTransformECC(templ, ref.picture, w32, cv::MOTION_AFFINE,
                                 cv::TermCriteria(cv::TermCriteria::COUNT | cv::TermCriteria::EPS, 40, 1e-5),
                                 clip_.generated ? masks_[size_t(k)] : cv::Mat(), 3);
            w32.convertTo(w, CV_64F);
            m = inverse(compose(w, inverse(shift)));
        } catch (const cv::Exception&) {
            // ECC did not converge: the RANSAC fit stands.
        }
        // Back to the full pictures, from the still camera's frame.
        m = compose(inverse(resizing(refine_)), compose(m, resizing(refine_)));
        return clip_.generated ? compose(m, inverse(clip_.scene->plateToFrame({}))) : m;
    }

    // How the still camera's own picture moves from frame k to frame k + 1 (its pixel in the
    // one to its pixel in the other): the identity for a generated scene, whose camera is still;
    // for a given movie ORB matches with RANSAC.  A subject moving on its own that holds more
    // matches than the background can take a frame's fit, which a median does not heed.
    // Empty when it fails.
    cv::Mat stillMotion(int k) const {
        if (clip_.generated) return cv::Mat::eye(2, 3, CV_64F);
        const cv::Mat m = matchedFit(forMeasuring(clip_.stillFrame(k + 1)), stillReference(k));
        return m.empty() ? m : compose(inverse(resizing(refine_)), compose(m, resizing(refine_)));
    }

private:
    Reference reference(const cv::Mat& grey) const {
        Reference r;
        resized(grey, refine_).convertTo(r.picture, CV_32F);
        spreadKeypoints(resized(grey, match_), 3000, r.keys, r.descriptors);
        return r;
    }

    const QualityClip& clip_;
    double match_, refine_;
    Reference plate_;
    std::vector<cv::Mat> masks_;
};

double percentile(std::vector<double> v, double p) {
    if (v.empty()) return 0;
    std::sort(v.begin(), v.end());
    const double at = p * double(v.size() - 1);
    const size_t i = size_t(at);
    const double f = at - double(i);
    return i + 1 < v.size() ? v[i] * (1 - f) + v[i + 1] * f : v[i];
}

// Frames this near an end of the clip count as its ends.
constexpr int kEndFrames = 30;

struct Figures {
    double tMed = 0, tP95 = 0, rMed = 0, rP95 = 0;
    double endsTP95 = 0, innerTP95 = 0, endsRP95 = 0, innerRP95 = 0;
    double stillT = 0, stillR = 0, border = 0, zoom = 1;
};

// The figures of where the still camera's picture lies in each output frame (`seen`, still
// frame pixel to output pixel).
Figures figuresOf(const std::vector<cv::Mat>& seen, const QualityClip& clip) {
    Figures f;
    const cv::Size frame = clip.size;
    const cv::Point2d centre(frame.width / 2.0, frame.height / 2.0);
    std::vector<double> t, r, endsT, endsR, innerT, innerR;
    double stillT2 = 0, stillR2 = 0, zoom = 0, border = 0;
    constexpr double kDeg = 180.0 / std::numbers::pi;
    const size_t n = seen.size();
    for (size_t k = 0; k < n; ++k) {
        const cv::Point2d off = apply(seen[k], centre) - centre;
        stillT2 += off.x * off.x + off.y * off.y;
        stillR2 += turnOf(seen[k]) * turnOf(seen[k]);
        zoom += scaleOf(seen[k]);
        if (k + 1 < n) {
            const cv::Mat d = compose(seen[k + 1], inverse(seen[k]));
            const cv::Point2d moved = apply(d, centre) - centre;
            t.push_back(std::hypot(moved.x, moved.y));
            r.push_back(std::abs(turnOf(d)) * kDeg);
            const bool end = k < size_t(kEndFrames) || k + 1 + kEndFrames >= n;
            (end ? endsT : innerT).push_back(t.back());
            (end ? endsR : innerR).push_back(r.back());
        }
        // Output pixels whose source lies outside the shaky frame.
        const cv::Mat toInput = compose(clip.shake(int(k)), inverse(seen[k]));
        size_t outside = 0, all = 0;
        for (int y = 0; y < frame.height; y += 4)
            for (int x = 0; x < frame.width; x += 4) {
                const cv::Point2d p = apply(toInput, {double(x), double(y)});
                outside += p.x < -0.5 || p.y < -0.5 || p.x > frame.width - 0.5 || p.y > frame.height - 0.5;
                ++all;
            }
        border += double(outside) / double(all);
    }
    const double count = double(std::max<size_t>(1, n));
    f.tMed = percentile(t, 0.5);
    f.tP95 = percentile(t, 0.95);
    f.rMed = percentile(r, 0.5);
    f.rP95 = percentile(r, 0.95);
    f.endsTP95 = percentile(endsT, 0.95);
    f.endsRP95 = percentile(endsR, 0.95);
    f.innerTP95 = percentile(innerT, 0.95);
    f.innerRP95 = percentile(innerR, 0.95);
    f.stillT = std::sqrt(stillT2 / count);
    f.stillR = std::sqrt(stillR2 / count) * kDeg;
    f.zoom = zoom / count;
    f.border = 100.0 * border / count;
    return f;
}

void printFigures(const char* who, const Figures& f) {
    std::printf("%s_resid_t_med: %.3f px\n", who, f.tMed);
    std::printf("%s_resid_t_p95: %.3f px\n", who, f.tP95);
    std::printf("%s_resid_r_med: %.4f deg\n", who, f.rMed);
    std::printf("%s_resid_r_p95: %.4f deg\n", who, f.rP95);
    std::printf("%s_ends_resid_t_p95: %.3f px\n", who, f.endsTP95);
    std::printf("%s_inner_resid_t_p95: %.3f px\n", who, f.innerTP95);
    std::printf("%s_ends_resid_r_p95: %.4f deg\n", who, f.endsRP95);
    std::printf("%s_inner_resid_r_p95: %.4f deg\n", who, f.innerRP95);
    std::printf("%s_still_t_rms: %.3f px\n", who, f.stillT);
    std::printf("%s_still_r_rms: %.4f deg\n", who, f.stillR);
    std::printf("%s_border_mean: %.2f %%\n", who, f.border);
    std::printf("%s_zoom: %.4f x\n", who, f.zoom);
}

void savePng(const std::string& path, const std::vector<cv::Mat>& pictures) {
    int width = 0, height = 0;
    for (const cv::Mat& p : pictures) width += p.cols + 8, height = std::max(height, p.rows);
    QImage image(width, height, QImage::Format_RGB888);
    image.fill(Qt::white);
    int x = 0;
    for (const cv::Mat& p : pictures) {
        for (int y = 0; y < p.rows; ++y) {
            const auto* src = p.ptr<cv::Vec3b>(y);
            uchar* dst = image.scanLine(y) + 3 * x;
            for (int i = 0; i < p.cols; ++i) dst[3 * i] = src[i][2], dst[3 * i + 1] = src[i][1], dst[3 * i + 2] = src[i][0];
        }
        x += p.cols + 8;
    }
    image.save(QString::fromStdString(path));
}

// The frames of one stabilised clip, kept for measuring (grey, at the registration's scale),
// and in colour at the frames written for looking at.
struct Output {
    std::vector<cv::Mat> grey;
    std::map<int, cv::Mat> shown;
};

// vid.stab's transform of `movie` with the motions in `trf`, at `smoothing` (negative: its
// default), into `out`.  False when ffmpeg fails or gives fewer frames.
bool vidstabOutput(const std::string& movie, const std::string& trf, int smoothing, const QualityClip& clip,
                   const Registrar& registrar, const std::vector<int>& shown, Output& out) {
    const std::string options = smoothing >= 0 ? ":smoothing=" + std::to_string(smoothing) : "";
    const std::string transform = "ffmpeg -nostdin -v error -i '" + movie + "' -vf vidstabtransform=input='" + trf + "'" +
                                  options + " -f rawvideo -pix_fmt bgr24 -";
    FILE* pipe = popen(transform.c_str(), "r");
    if (!pipe) return false;
    for (int k = 0; k < clip.frames; ++k) {
        cv::Mat bgr(clip.size, CV_8UC3);
        if (std::fread(bgr.data, 1, bgr.total() * 3, pipe) != bgr.total() * 3) break;
        out.grey.push_back(registrar.forMeasuring(bgr));
        if (std::find(shown.begin(), shown.end(), k) != shown.end()) out.shown[k] = bgr;
    }
    pclose(pipe);
    if (int(out.grey.size()) != clip.frames) {
        std::fprintf(stderr, "stab_bench: vidstabtransform gave %zu of %d frames\n", out.grey.size(), clip.frames);
        return false;
    }
    return true;
}

// Our records beside the camera's true motion (known for generated scenes only; a given movie's
// own camera motion is not known).
struct RecordFigures {
    size_t unmoved = 0, missed = 0;
    double worstMiss = 0;
};

RecordFigures recordFigures(const MCMovieStabilizer& stabilizer, const QualityClip& clip) {
    RecordFigures f;
    for (size_t k = 0; k + 1 < stabilizer.recordCount() && k + 1 < size_t(clip.frames); ++k) {
        const StabFrameData& r = stabilizer.frameData()[k];
        f.unmoved += r.translation.x == 0 && r.translation.y == 0 && r.rotation == 0;
        if (!clip.generated) continue;
        const tarvix_scene::PairMotion truth = clip.scene->pairMotion(k);
        const double miss = std::hypot(r.translation.x - truth.tx, r.translation.y - truth.ty) / (clip.size.width / 640.0);
        f.worstMiss = std::max(f.worstMiss, miss);
        f.missed += miss > 1.0;
        if (miss > 1.0 && getenv("STAB_BENCH_PAIRS"))
            std::fprintf(stderr, "pair %zu: record (%.2f, %.2f, %.3f deg) truth (%.2f, %.2f, %.3f deg)\n", k,
                         r.translation.x, r.translation.y, r.rotation * 180 / std::numbers::pi, truth.tx, truth.ty,
                         truth.rotation * 180 / std::numbers::pi);
    }
    return f;
}

int quality(QualityClip& clip, const std::string& pngFolder) {
    printLoad("start");
    const cv::Size size = clip.size;
    const int frames = clip.frames;
    const auto folder = std::filesystem::temp_directory_path();
    const std::string tag = std::to_string(size.width) + "x" + std::to_string(size.height) + "_" + std::to_string(frames) +
                            "_" + std::to_string(::getpid());
    const std::string movie = (folder / ("tarvix_stab_quality_" + tag + ".mp4")).string();
    const std::string trf = (folder / ("tarvix_stab_quality_" + tag + ".trf")).string();
    if (!clip.writeShakyMovie(movie)) {
        std::fprintf(stderr, "stab_bench: could not write %s (is ffmpeg installed?)\n", movie.c_str());
        return 1;
    }
    const tarvix_scene::SceneOptions& options = clip.scene->options();
    std::printf("# %s, %dx%d, %d frames, shaken by ±%.0f px and ±%.0f degrees (walk and jitter at a width of 640), "
                "x264 crf 14\n",
                clip.name.c_str(), size.width, size.height, frames, options.walkPixels + options.jitterPixels,
                options.walkDegrees + options.jitterDegrees);
    const Registrar registrar(clip);
    const std::vector<int> shown{frames / 8, frames / 3, frames / 2, 2 * frames / 3, frames - 1};

    // Ours, at our defaults (softness 30: a window of 60 frames, black border, no enlargement).
    MCMovieStabilizer stabilizer;
    Run run;
    const double analysis = analyse(movie, stabilizer, run);
    if (analysis < 0) return 1;
    stabilizer.setStabilized(true);
    const RecordFigures records = recordFigures(stabilizer, clip);
    auto timebase = run.parser->movieTimebase();
    const int n = std::min<int>(frames, int(run.movie->frameCount()));
    if (n != frames) {
        std::fprintf(stderr, "stab_bench: the shaky movie has %d of %d frames\n", n, frames);
        return 1;
    }
    Output input, ours, vidstab, vidstab30;
    {
        auto target = plat::PixelBuffer::create(size.width, size.height);
        plat::FilterContext context;
        for (int k = 0; k < n; ++k) {
            auto frame = run.movie->frameAtIndex(size_t(k));
            const plat::FilterImage source = plat::FilterImage::fromPixelBuffer(frame);
            auto toBgr = [&](const plat::FilterImage& image) {
                context.render(image, plat::Rect{0, 0, double(size.width), double(size.height)}, target->baseAddress(),
                               target->bytesPerRow(), plat::FilterPixelFormat::ARGB8);
                cv::Mat argb(size, CV_8UC4, target->baseAddress(), target->bytesPerRow()), bgr(size, CV_8UC3);
                const int pairs[] = {3, 0, 2, 1, 1, 2};
                cv::mixChannels(&argb, 1, &bgr, 1, pairs, 3);
                return bgr;
            };
            const bool keep = std::find(shown.begin(), shown.end(), k) != shown.end();
            for (auto [image, out] : {std::pair{source, &input},
                                      std::pair{stabilizer.stabilizedImageFromImage(source, timebase->timeAtIndex(uint32_t(k))), &ours}}) {
                cv::Mat bgr = toBgr(image);
                out->grey.push_back(registrar.forMeasuring(bgr));
                if (keep) out->shown[k] = bgr;
            }
        }
    }

    // vid.stab: one detection, transformed at its default window and at ours.
    const double detectStart = now();
    const std::string detect = "ffmpeg -nostdin -v error -i '" + movie + "' -vf vidstabdetect=result='" + trf + "' -f null - 2>&1";
    if (std::system(detect.c_str()) != 0) {
        std::fprintf(stderr, "stab_bench: vidstabdetect failed (does ffmpeg have vid.stab?)\n");
        return 1;
    }
    const double detectSeconds = now() - detectStart;
    const bool transformed = vidstabOutput(movie, trf, -1, clip, registrar, shown, vidstab) &&
                             vidstabOutput(movie, trf, 30, clip, registrar, shown, vidstab30);
    std::filesystem::remove(trf);
    std::filesystem::remove(movie);
    if (!transformed) return 1;

    // Measuring, alike for all: where the still camera's picture lies in every output frame.
    std::vector<cv::Mat> seenInput(static_cast<size_t>(n)), seenOurs(static_cast<size_t>(n)), seenTheirs(static_cast<size_t>(n)),
        seenTheirs30(static_cast<size_t>(n)), stillMotion(static_cast<size_t>(n - 1));
    std::atomic<int> failures{0};
    cv::parallel_for_(cv::Range(0, n), [&](const cv::Range& r) {
        for (int k = r.start; k < r.end; ++k) {
            const size_t i = size_t(k);
            Registrar::Reference still;
            if (!clip.generated) still = registrar.stillReference(k);
            for (auto [out, seen] : {std::pair{&input, &seenInput}, std::pair{&ours, &seenOurs},
                                     std::pair{&vidstab, &seenTheirs}, std::pair{&vidstab30, &seenTheirs30}}) {
                cv::Mat m = registrar.locate(out->grey[i], k, &still);
                if (m.empty()) ++failures, m = clip.shake(k);
                (*seen)[i] = m;
            }
            if (k + 1 < n) {
                cv::Mat m = registrar.stillMotion(k);
                if (m.empty()) ++failures, m = cv::Mat::eye(2, 3, CV_64F);
                stillMotion[i] = m;
            }
        }
    });
    const int registrations = 4 * n + (clip.generated ? 0 : n - 1);
    // A frame that cannot be registered is taken to lie where the shaky frame does, which is no
    // measure of a stabilised one: beyond a few such frames the figures would mean nothing.
    if (failures.load() * 100 > registrations) {
        std::fprintf(stderr,
                     "stab_bench: %d of %d registrations against the still camera's pictures failed (too few keypoints "
                     "match): no figures\n",
                     failures.load(), registrations);
        return 1;
    }
    std::vector<double> error;
    const cv::Point2d centre(size.width / 2.0, size.height / 2.0);
    for (int k = 0; k < n; ++k) {
        const cv::Point2d a = apply(seenInput[size_t(k)], centre), b = apply(clip.shake(k), centre);
        error.push_back(std::hypot(a.x - b.x, a.y - b.y));
    }

    const Figures fInput = figuresOf(seenInput, clip), fOurs = figuresOf(seenOurs, clip),
                  fTheirs = figuresOf(seenTheirs, clip), fTheirs30 = figuresOf(seenTheirs30, clip);
    std::printf("# measured alike: every output frame registered against the still camera's picture; "
                "ours at softness 30 (±30 frames), vidstab at its defaults (smoothing 15: ±15 frames, "
                "optimal zoom), vidstab30 at smoothing 30\n");
    std::printf("frames: %d frames\n", n);
    std::printf("measure_error_px: %.3f px\n", percentile(error, 0.5));
    std::printf("measure_failures: %d frames\n", failures.load());
    if (!clip.generated) {
        std::vector<double> stillT, stillR;
        for (const cv::Mat& m : stillMotion) {
            const cv::Point2d moved = apply(m, centre) - centre;
            stillT.push_back(std::hypot(moved.x, moved.y));
            stillR.push_back(std::abs(turnOf(m)) * 180.0 / std::numbers::pi);
        }
        const double moves = percentile(stillT, 0.5), turns = percentile(stillR, 0.5);
        std::printf("still_camera_t_med: %.3f px\n", moves);
        std::printf("still_camera_r_med: %.4f deg\n", turns);
        if (moves > 0.25 * size.width / 640.0 || turns > 0.02)
            std::printf("# the given movie's own camera moves: the figures below count its motion, its shake included, "
                        "as the still camera's, so a stabiliser that takes that shake out scores it\n");
    }
    printFigures("input", fInput);
    printFigures("ours", fOurs);
    printFigures("vidstab", fTheirs);
    printFigures("vidstab30", fTheirs30);
    auto ratios = [](const char* peer, const Figures& a, const Figures& b) {
        auto ratio = [&](const char* name, double x, double y) {
            std::printf("%s_vs_%s: %.2f x\n", name, peer, y > 0 ? x / y : 0.0);
        };
        ratio("resid_t_med", a.tMed, b.tMed);
        ratio("resid_t_p95", a.tP95, b.tP95);
        ratio("resid_r_med", a.rMed, b.rMed);
        ratio("resid_r_p95", a.rP95, b.rP95);
        ratio("ends_resid_t_p95", a.endsTP95, b.endsTP95);
        ratio("still_t_rms", a.stillT, b.stillT);
        ratio("still_r_rms", a.stillR, b.stillR);
    };
    ratios("vidstab", fOurs, fTheirs);
    ratios("vidstab30", fOurs, fTheirs30);
    std::printf("analysis_s: %.2f s\n", analysis);
    std::printf("vidstab_detect_s: %.2f s\n", detectSeconds);
    std::printf("ours_unmoved_pairs: %zu pairs\n", records.unmoved);
    if (clip.generated) {
        std::printf("ours_missed_pairs: %zu pairs\n", records.missed);
        std::printf("ours_worst_pair_px: %.2f px\n", records.worstMiss);
    }
    printLoad("end");

    if (!pngFolder.empty()) {
        std::filesystem::create_directories(pngFolder);
        for (int k : shown) {
            char name[96];
            std::snprintf(name, sizeof name, "/stab_%s_%dx%d_%03d.png", clip.name.c_str(), size.width, size.height, k);
            savePng(pngFolder + name, {input.shown[k], ours.shown[k], vidstab.shown[k], vidstab30.shown[k]});
        }
        std::printf("# frames written to %s as input | ours | vid.stab | vid.stab at smoothing 30\n", pngFolder.c_str());
    }
    return 0;
}

// The still camera's movie of --scene photo (640 x 480, `frames` frames, 30 fps, in the
// temporary folder): empty without the opencv-doc package's photographs or ffmpeg.  The
// subjects' paths go along and back every 40 frames.
std::string photoMovie(int frames) {
    const std::filesystem::path samples = "/usr/share/doc/opencv-doc/examples/data";
    const std::string path =
        (std::filesystem::temp_directory_path() / ("tarvix_stab_bench_photo_" + std::to_string(frames) + ".mov")).string();
    if (std::filesystem::exists(path)) return path;
    if (!std::filesystem::exists(samples / "leuvenA.jpg")) {
        std::fprintf(stderr, "stab_bench: --scene photo needs Debian's opencv-doc package\n");
        return {};
    }
    const std::string n = "(40-abs(40-mod(n,80)))";
    const std::string graph =
        "[0]scale=iw*2:ih*2:flags=bicubic,crop=640:480:x=400:y=300[bg];"
        "[1]scale=160:160,format=yuva444p,geq=lum='lum(X,Y)':cb='cb(X,Y)':cr='cr(X,Y)':"
        "a='if(lt(hypot(X-80,Y-80),72),255,if(lt(hypot(X-80,Y-80),80),255*(80-hypot(X-80,Y-80))/8,0))',"
        "loop=loop=-1:size=1,setpts=N/TB,rotate=a='0.01*" + n + "':c=none[face];"
        "[2]crop=iw/3:ih/4:x=iw/3:y=ih/4,scale=iw*2:ih*2[fruit];"
        "[bg][fruit]overlay=x='400-5*" + n + "':y='40+20*sin(" + n + "/5)'[a];"
        "[a][face]overlay=x='60+7*" + n + "':y='300-2*" + n + "',noise=alls=5:allf=t+u";
    const std::string temp = path + ".part" + std::to_string(::getpid()) + ".mov";
    const std::string command = "ffmpeg -nostdin -y -v error -loop 1 -framerate 30 -i '" + (samples / "leuvenA.jpg").string() +
                                "' -i '" + (samples / "baboon.jpg").string() + "' -loop 1 -framerate 30 -i '" +
                                (samples / "fruits.jpg").string() + "' -filter_complex \"" + graph + "\" -frames:v " +
                                std::to_string(frames) + " -r 30 -c:v libx264 -crf 18 -pix_fmt yuv420p '" + temp + "'";
    if (std::system(command.c_str()) != 0) {
        std::filesystem::remove(temp);
        std::fprintf(stderr, "stab_bench: ffmpeg could not make the photo scene\n");
        return {};
    }
    std::filesystem::rename(temp, path);
    return path;
}

// The clip of --quality: a generated scene ("shaky": textured, with subjects moving across it;
// "wall": a nearly bare wall with a large subject turning in its middle), or a given movie's
// frames as the still camera's ("photo": a movie made of photographs).
bool makeQualityClip(QualityClip& clip, std::string movie, const std::string& sceneName, cv::Size size, int frames) {
    if (movie.empty() && sceneName == "photo") {
        movie = photoMovie(frames > 0 ? frames : 201);
        if (movie.empty()) return false;
    }
    tarvix_scene::SceneOptions options;
    options.walkPixels = options.jitterPixels = 12;
    options.walkDegrees = options.jitterDegrees = 1;
    if (!movie.empty()) {
        std::string error;
        clip.movie = plat::Movie::open(movie, &error);
        if (!clip.movie) {
            std::fprintf(stderr, "stab_bench: %s\n", error.c_str());
            return false;
        }
        // Even sides, as x264's 4:2:0 needs.
        size = {clip.movie->naturalWidth() & ~1, clip.movie->naturalHeight() & ~1};
        if (size.width < 64 || size.height < 64) {
            std::fprintf(stderr, "stab_bench: %s is too small to shake (at least 64 x 64)\n", movie.c_str());
            return false;
        }
        frames = frames > 0 ? std::min<int>(frames, int(clip.movie->frameCount())) : int(clip.movie->frameCount());
        if (frames < 8) {
            std::fprintf(stderr, "stab_bench: %s has fewer than 8 frames\n", movie.c_str());
            return false;
        }
        clip.generated = false;
        clip.name = std::filesystem::path(movie).stem().string();
        options.subjects = 0;
    } else if (sceneName == "wall") {
        clip.name = "wall";
        options.subjects = 0;
        options.turningSubject = true;
        options.contrast = 0.35;
    } else {
        clip.name = "shaky";
    }
    options.frame = size;
    options.frames = frames > 0 ? frames : 240;
    clip.size = size;
    clip.frames = options.frames;
    clip.scene = std::make_unique<tarvix_scene::ShakyScene>(options);
    if (clip.movie) {
        // The movie's picture fills the plate, so the shake never shows past its edges.
        const cv::Size plate = tarvix_scene::plateSize(options);
        const double z = std::max(double(plate.width) / clip.movie->naturalWidth(), double(plate.height) / clip.movie->naturalHeight());
        const cv::Point2d from(clip.movie->naturalWidth() / 2.0, clip.movie->naturalHeight() / 2.0), to = clip.scene->plateCentre();
        clip.zoom = (cv::Mat_<double>(2, 3) << z, 0, to.x - z * from.x, 0, z, to.y - z * from.y);
    }
    return true;
}

}  // namespace

int main(int argc, char** argv) {
    QCoreApplication app(argc, argv);
    std::string input, output, border = "black";
    double softness = 30, scale = 1;
    bool qualityMode = false;
    cv::Size size(640, 480);
    int qualityFrames = 0;  // 240 of a generated scene, every frame of a given movie
    std::string pngFolder, sceneName = "shaky";
    for (int i = 1; i < argc; ++i) {
        std::string a = argv[i];
        if (a == "--quality") {
            qualityMode = true;
            continue;
        }
        if (a == "--size" && i + 1 < argc) {
            if (std::sscanf(argv[++i], "%dx%d", &size.width, &size.height) != 2 || size.width < 64 || size.height < 64) {
                std::fprintf(stderr, "stab_bench: --size takes WIDTHxHEIGHT (at least 64x64)\n");
                return 1;
            }
            continue;
        }
        if (a == "--frames" && i + 1 < argc) {
            qualityFrames = std::max(8, std::atoi(argv[++i]));
            continue;
        }
        if (a == "--scene" && i + 1 < argc) {
            sceneName = argv[++i];
            if (sceneName != "shaky" && sceneName != "wall" && sceneName != "photo") {
                std::fprintf(stderr, "stab_bench: --scene takes shaky, wall or photo\n");
                return 1;
            }
            continue;
        }
        if (a == "--png" && i + 1 < argc) {
            pngFolder = argv[++i];
            continue;
        }
        if (a == "--softness" && i + 1 < argc) softness = std::atof(argv[++i]);
        else if (a == "--scale" && i + 1 < argc) scale = std::atof(argv[++i]);
        else if (a == "--border" && i + 1 < argc) border = argv[++i];
        else if (input.empty()) input = a;
        else output = a;
    }
    if (qualityMode) {
        QualityClip clip;
        if (!makeQualityClip(clip, input, sceneName, size, qualityFrames)) return 1;
        return quality(clip, pngFolder);
    }
    if (input.empty()) input = generatedMovie();
    if (input.empty()) {
        std::fprintf(stderr, "stab_bench: could not generate a movie (is ffmpeg installed?)\n");
        return 1;
    }
    if (border != "black" && border != "clamp" && border != "mirror") {
        std::fprintf(stderr, "stab_bench: --border takes black, clamp or mirror\n");
        return 1;
    }

    printLoad("start");
    const std::string command = "ffmpeg -nostdin -v error -i \"" + input + "\" -map 0:v:0 -f null - >/dev/null 2>&1";
    MCMovieStabilizer stabilizer;
    Run run;
    double ours = 1e30, theirs = 1e30, ourCpu = 0, theirCpu = 0;
    for (int round = 0; round < 3; ++round) {
        double cpu = cpuSeconds(RUSAGE_SELF);
        double seconds = analyse(input, stabilizer, run);
        if (seconds < 0) return 1;
        ourCpu += cpuSeconds(RUSAGE_SELF) - cpu;
        ours = std::min(ours, seconds);
        cpu = cpuSeconds(RUSAGE_CHILDREN);
        const double start = now();
        if (std::system(command.c_str()) != 0) {
            std::fprintf(stderr, "stab_bench: ffmpeg could not decode %s\n", input.c_str());
            return 1;
        }
        theirs = std::min(theirs, now() - start);
        theirCpu += cpuSeconds(RUSAGE_CHILDREN) - cpu;
    }
    const size_t frames = run.movie->frameCount();
    std::printf("# timed alike: ours from Movie::open through the last analysed pair (decode and grey "
                "conversion included), ffmpeg from process start to exit (decode only); best of 3, alternating\n");
    std::printf("frames: %zu frames\n", frames);
    std::printf("width: %d px\nheight: %d px\n", run.movie->naturalWidth(), run.movie->naturalHeight());
    std::printf("analysis_fps: %.1f fps\n", double(frames) / ours);
    std::printf("decode_fps: %.1f fps\n", double(frames) / theirs);
    std::printf("analysis_vs_decode: %.2f x\n", theirs / ours);
    std::printf("analysis_cpu_ms: %.2f ms\n", ourCpu * 1000.0 / 3.0 / double(frames));
    std::printf("decode_cpu_ms: %.2f ms\n", theirCpu * 1000.0 / 3.0 / double(frames));

    // Rendering one stabilised frame with each border.
    stabilizer.setSoftness(softness);
    stabilizer.setAutoScale(scale);
    auto timebase = run.parser->movieTimebase();
    const int w = run.movie->naturalWidth(), h = run.movie->naturalHeight();
    auto target = plat::PixelBuffer::create(w, h);
    plat::FilterContext context;
    const size_t samples = std::min<size_t>(30, frames);
    for (auto [mode, name] : {std::pair{MCStabilizerBorderBlack, "black"}, std::pair{MCStabilizerBorderClamp, "clamp"},
                              std::pair{MCStabilizerBorderMirror, "mirror"}}) {
        stabilizer.setBorderMode(mode);
        double total = 0;
        for (size_t k = 0; k < samples; ++k) {
            auto frame = run.movie->frameAtIndex(k);
            const double start = now();
            plat::FilterImage image = stabilizer.stabilizedImageFromImage(plat::FilterImage::fromPixelBuffer(frame),
                                                                          timebase->timeAtIndex(uint32_t(k)));
            context.render(image, plat::Rect{0, 0, double(w), double(h)}, target->baseAddress(), target->bytesPerRow(),
                           plat::FilterPixelFormat::ARGB8);
            total += now() - start;
        }
        std::printf("render_%s_ms: %.2f ms\n", name, total * 1000.0 / double(samples));
    }

    if (!output.empty()) {
        stabilizer.setBorderMode(border == "clamp" ? MCStabilizerBorderClamp
                                 : border == "mirror" ? MCStabilizerBorderMirror
                                                      : MCStabilizerBorderBlack);
        EXMovieBuilder2 builder;
        const int32_t timeScale = run.movie->timeScale();
        builder.beginMovieAtPath(output, w, h, uint32_t(timeScale));
        size_t written = 0;
        for (size_t k = 0; k < frames; ++k) {
            auto frame = run.movie->frameAtIndex(k);
            if (!frame) continue;
            builder.appendImage(stabilizer.stabilizedImageFromImage(plat::FilterImage::fromPixelBuffer(frame),
                                                                    timebase->timeAtIndex(uint32_t(k))),
                                uint64_t(run.movie->frameDuration(k)));
            ++written;
        }
        if (!builder.endMovie()) {
            std::fprintf(stderr, "stab_bench: could not write %s\n", output.c_str());
            return 1;
        }
        std::printf("output_frames: %zu frames\n", written);
    }
    printLoad("end");
    return 0;
}
