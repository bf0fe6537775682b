// Speed of the stabilisation analysis beside the ffmpeg command line's decode of the same file,
// the cost of rendering one stabilised frame, and (given OUT) the automatically stabilised
// movie itself, so that anyone can look at the result.
//
//   stab_bench [MOVIE] [OUT.mov] [--softness N] [--border black|clamp|mirror] [--scale F]
//   stab_bench --quality [--size 640x480|1920x1080] [--frames N] [--png DIR]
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
// and vidstabtransform at their defaults, run as child processes on the same file).  A clip is
// generated: a textured still scene with textured subjects moving across it, filmed by a camera
// that shakes along a known random walk plus per-frame jitter (±24 px and ±2 degrees at a width
// of 640, the pixels scaled with the width), coded with x264 through the ffmpeg command line.
// Both stabilised movies are measured alike: every output frame is registered against the
// scene's background (ORB matches with RANSAC, refined by ECC with the subjects masked out),
// which gives where the camera looks in each output frame.  Figures, for "input" (the shaky
// clip), "ideal" (the camera held on its true path's mean over ±30 frames), "ours" and "vidstab":
//   *_resid_t_med, *_resid_t_p95   motion of the picture's centre between consecutive output
//                                  frames, px (median, 95th percentile)
//   *_resid_r_med, *_resid_r_p95   turn between consecutive output frames, degrees
//   *_inner_resid_t_p95, *_inner_resid_r_p95
//                                  the same 95th percentiles over the frames at least 30 from
//                                  either end of the clip (where our window is whole)
//   *_rot_rms                      rms of the picture's turn against the still camera, degrees
//   *_rot_vs_ideal_rms             rms of the picture's turn against the ideal's, degrees
//   *_border_mean                  mean share of each output frame not covered by its input
//                                  frame, %
//   *_zoom                         mean enlargement of the picture, x
//   ratios ours / vidstab as resid_t_med_vs_vidstab, ...
//   ours_unmoved_pairs             pairs our analysis gave no motion (no consensus)
//   ours_missed_pairs, ours_worst_pair_px
//                                  pairs whose record is more than a pixel (at a width of 640)
//                                  from the camera's true motion, and the largest such miss
//   measure_error_px               the registration's median error on the input frames, whose
//                                  place is known: the measuring's own noise
// --png DIR writes a few frames side by side (input | ours | vid.stab) for looking at.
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

// Where the camera looks in a frame: the similarity from the scene's plate to the frame, as
// scale, turn and the offset of the plate's centre from the frame's centre.
struct Seen {
    bool ok = false;
    cv::Mat m;  // 2 x 3, CV_64F, plate point to frame pixel
};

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

class Registrar {
public:
    // Matching runs at a width of 640, the refinement at most at 960.
    explicit Registrar(const tarvix_scene::ShakyScene& scene)
        : match_(std::min(1.0, 640.0 / scene.options().frame.width)),
          refine_(std::min(1.0, 960.0 / scene.options().frame.width)) {
        cv::ocl::setUseOpenCL(false);  // the frames are measured in parallel on the processor
        cv::Mat grey;
        cv::cvtColor(scene.plate(), grey, cv::COLOR_BGR2GRAY);
        resized(grey, refine_).convertTo(plateFloat_, CV_32F);
        cv::Ptr<cv::ORB> orb = cv::ORB::create(3000);
        orb->detectAndCompute(resized(grey, match_), cv::noArray(), plateKeys_, plateDescriptors_);
        const int n = scene.options().frames;
        masks_.resize(static_cast<size_t>(n));
        cv::parallel_for_(cv::Range(0, n), [&](const cv::Range& r) {
            for (int k = r.start; k < r.end; ++k) {
                cv::Mat mask;
                scene.sceneAt(k, &mask);
                mask = resized(mask, refine_, cv::INTER_NEAREST);
                const int grow = int(std::ceil(6 * refine_ * scene.options().frame.width / 640.0));
                cv::dilate(mask, mask, cv::getStructuringElement(cv::MORPH_ELLIPSE, cv::Size(2 * grow + 1, 2 * grow + 1)));
                masks_[size_t(k)] = 255 - mask;  // where the background shows
            }
        });
    }

    // Where the camera looks in `grey` (8-bit, frame k): ORB matches against the plate with
    // RANSAC, then ECC on the middle of the frame with the subjects masked out.
    Seen locate(const cv::Mat& grey, int k) const {
        Seen seen;
        std::vector<cv::KeyPoint> keys;
        cv::Mat descriptors;
        cv::Ptr<cv::ORB> orb = cv::ORB::create(1500);
        orb->detectAndCompute(resized(grey, match_), cv::noArray(), keys, descriptors);
        if (keys.size() < 10) return seen;
        cv::BFMatcher matcher(cv::NORM_HAMMING, true);
        std::vector<cv::DMatch> matches;
        matcher.match(plateDescriptors_, descriptors, matches);
        std::vector<cv::Point2f> from, to;
        for (const cv::DMatch& m : matches) {
            from.push_back(plateKeys_[size_t(m.queryIdx)].pt);
            to.push_back(keys[size_t(m.trainIdx)].pt);
        }
        if (from.size() < 10) return seen;
        cv::Mat matched = cv::estimateAffinePartial2D(from, to, cv::noArray(), cv::RANSAC, 2.0, 4000, 0.999, 20);
        if (matched.empty()) return seen;
        // From the matching's grid to the refinement's.
        const cv::Mat between = compose(resizing(refine_), inverse(resizing(match_)));
        cv::Mat m = compose(between, compose(matched, inverse(between)));
        seen.ok = true;
        // ECC: warp W takes a pixel of the template (the middle 70 % of the frame) to the plate.
        const cv::Mat picture = resized(grey, refine_);
        const cv::Size size = picture.size();
        const cv::Rect middle(size.width * 15 / 100, size.height * 15 / 100, size.width * 70 / 100, size.height * 70 / 100);
        cv::Mat shift = (cv::Mat_<double>(2, 3) << 1, 0, middle.x, 0, 1, middle.y);
        cv::Mat w = compose(inverse(m), shift), w32;
        w.convertTo(w32, CV_32F);
        cv::Mat templ;
        picture(middle).convertTo(templ, CV_32F);
        try {
            cv::findTransformECC(templ, plateFloat_, w32, cv::MOTION_AFFINE,
                                 cv::TermCriteria(cv::TermCriteria::COUNT | cv::TermCriteria::EPS, 40, 1e-5),
                                 masks_[size_t(k)], 3);
            w32.convertTo(w, CV_64F);
            m = inverse(compose(w, inverse(shift)));
        } catch (const cv::Exception&) {
            // ECC did not converge: the RANSAC fit stands.
        }
        // Back to the full pictures.
        seen.m = compose(inverse(resizing(refine_)), compose(m, resizing(refine_)));
        return seen;
    }

private:
    double match_, refine_;
    cv::Mat plateFloat_;
    std::vector<cv::KeyPoint> plateKeys_;
    cv::Mat plateDescriptors_;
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

struct Figures {
    double tMed = 0, tP95 = 0, rMed = 0, rP95 = 0, rotRms = 0, drift = 0, border = 0, zoom = 1;
    double innerTP95 = 0, innerRP95 = 0;  // frames at least 30 from either end
};

// The figures of a sequence of plate-to-frame similarities; `input` are the known poses of the
// shaky frames (for the border share).
Figures figuresOf(const std::vector<cv::Mat>& seen, const std::vector<cv::Mat>& input, const std::vector<cv::Mat>& ideal,
                  cv::Size frame) {
    Figures f;
    const cv::Point2d centre(frame.width / 2.0, frame.height / 2.0);
    std::vector<double> t, r, innerT, innerR;
    double rot2 = 0, drift2 = 0, zoom = 0, border = 0;
    constexpr double kDeg = 180.0 / std::numbers::pi;
    for (size_t k = 0; k < seen.size(); ++k) {
        rot2 += turnOf(seen[k]) * turnOf(seen[k]);
        drift2 += (turnOf(seen[k]) - turnOf(ideal[k])) * (turnOf(seen[k]) - turnOf(ideal[k]));
        zoom += scaleOf(seen[k]);
        if (k + 1 < seen.size()) {
            cv::Mat d = compose(seen[k + 1], inverse(seen[k]));
            const cv::Point2d moved = apply(d, centre) - centre;
            t.push_back(std::hypot(moved.x, moved.y));
            r.push_back(std::abs(turnOf(d)) * kDeg);
            if (k >= 30 && k + 31 < seen.size()) {
                innerT.push_back(t.back());
                innerR.push_back(r.back());
            }
        }
        // Output pixels whose source lies outside the input frame.
        cv::Mat toInput = compose(input[k], inverse(seen[k]));
        size_t outside = 0, all = 0;
        for (int y = 0; y < frame.height; y += 4)
            for (int x = 0; x < frame.width; x += 4) {
                const cv::Point2d p = apply(toInput, {double(x), double(y)});
                outside += p.x < -0.5 || p.y < -0.5 || p.x > frame.width - 0.5 || p.y > frame.height - 0.5;
                ++all;
            }
        border += double(outside) / double(all);
    }
    const double n = double(std::max<size_t>(1, seen.size()));
    f.tMed = percentile(t, 0.5);
    f.tP95 = percentile(t, 0.95);
    f.rMed = percentile(r, 0.5);
    f.rP95 = percentile(r, 0.95);
    f.innerTP95 = percentile(innerT, 0.95);
    f.innerRP95 = percentile(innerR, 0.95);
    f.rotRms = std::sqrt(rot2 / n) * kDeg;
    f.drift = std::sqrt(drift2 / n) * kDeg;
    f.zoom = zoom / n;
    f.border = 100.0 * border / n;
    return f;
}

void printFigures(const char* who, const Figures& f) {
    std::printf("%s_resid_t_med: %.3f px\n", who, f.tMed);
    std::printf("%s_resid_t_p95: %.3f px\n", who, f.tP95);
    std::printf("%s_resid_r_med: %.4f deg\n", who, f.rMed);
    std::printf("%s_resid_r_p95: %.4f deg\n", who, f.rP95);
    std::printf("%s_inner_resid_t_p95: %.3f px\n", who, f.innerTP95);
    std::printf("%s_inner_resid_r_p95: %.4f deg\n", who, f.innerRP95);
    std::printf("%s_rot_rms: %.4f deg\n", who, f.rotRms);
    std::printf("%s_rot_vs_ideal_rms: %.4f deg\n", who, f.drift);
    std::printf("%s_border_mean: %.2f %%\n", who, f.border);
    std::printf("%s_zoom: %.4f x\n", who, f.zoom);
}

cv::Mat greyOf(const cv::Mat& bgr) {
    cv::Mat grey;
    cv::cvtColor(bgr, grey, cv::COLOR_BGR2GRAY);
    return grey;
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

int quality(cv::Size size, int frames, const std::string& pngFolder) {
    tarvix_scene::SceneOptions options;
    options.frame = size;
    options.frames = frames;
    const tarvix_scene::ShakyScene scene(options);
    const auto folder = std::filesystem::temp_directory_path();
    const std::string tag = std::to_string(size.width) + "x" + std::to_string(size.height) + "_" + std::to_string(frames) +
                            "_" + std::to_string(::getpid());
    const std::string movie = (folder / ("tarvix_stab_quality_" + tag + ".mp4")).string();
    const std::string trf = (folder / ("tarvix_stab_quality_" + tag + ".trf")).string();
    if (!scene.writeMovie(movie)) {
        std::fprintf(stderr, "stab_bench: could not write %s (is ffmpeg installed?)\n", movie.c_str());
        return 1;
    }
    std::printf("# generated %dx%d, %d frames: shake ±%.0f px and ±2 degrees, %d moving subjects, x264 crf 14\n",
                size.width, size.height, frames, 24.0 * size.width / 640.0, options.subjects);

    // Ours, at our defaults (softness 30, black border, no enlargement).
    MCMovieStabilizer stabilizer;
    Run run;
    const double analysis = analyse(movie, stabilizer, run);
    if (analysis < 0) return 1;
    stabilizer.setStabilized(true);
    size_t stillPairs = 0, missedPairs = 0;
    double worstMiss = 0;
    for (size_t k = 0; k + 1 < stabilizer.recordCount() && k + 1 < scene.path().size(); ++k) {
        const StabFrameData& r = stabilizer.frameData()[k];
        stillPairs += r.translation.x == 0 && r.translation.y == 0 && r.rotation == 0;
        const tarvix_scene::PairMotion truth = scene.pairMotion(k);
        const double miss = std::hypot(r.translation.x - truth.tx, r.translation.y - truth.ty) / (size.width / 640.0);
        worstMiss = std::max(worstMiss, miss);
        missedPairs += miss > 1.0;
        if (miss > 1.0 && getenv("STAB_BENCH_PAIRS"))
            std::fprintf(stderr, "pair %zu: record (%.2f, %.2f, %.3f deg) truth (%.2f, %.2f, %.3f deg)\n", k,
                         r.translation.x, r.translation.y, r.rotation * 180 / std::numbers::pi, truth.tx, truth.ty,
                         truth.rotation * 180 / std::numbers::pi);
    }
    auto timebase = run.parser->movieTimebase();
    const int n = std::min<int>(frames, int(run.movie->frameCount()));
    std::vector<cv::Mat> input(static_cast<size_t>(n)), ours(static_cast<size_t>(n)), theirs;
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
            input[size_t(k)] = toBgr(source);
            ours[size_t(k)] = toBgr(stabilizer.stabilizedImageFromImage(source, timebase->timeAtIndex(uint32_t(k))));
        }
    }

    // vid.stab at its defaults.
    const double detectStart = now();
    const std::string detect = "ffmpeg -nostdin -v error -i '" + movie + "' -vf vidstabdetect=result='" + trf + "' -f null - 2>&1";
    if (std::system(detect.c_str()) != 0) {
        std::fprintf(stderr, "stab_bench: vidstabdetect failed (does ffmpeg have vid.stab?)\n");
        return 1;
    }
    const double detectSeconds = now() - detectStart;
    {
        const std::string transform = "ffmpeg -nostdin -v error -i '" + movie + "' -vf vidstabtransform=input='" + trf +
                                      "' -f rawvideo -pix_fmt bgr24 -";
        FILE* pipe = popen(transform.c_str(), "r");
        if (!pipe) return 1;
        for (int k = 0; k < n; ++k) {
            cv::Mat bgr(size, CV_8UC3);
            if (std::fread(bgr.data, 1, bgr.total() * 3, pipe) != bgr.total() * 3) break;
            theirs.push_back(bgr);
        }
        pclose(pipe);
    }
    std::filesystem::remove(trf);
    if (int(theirs.size()) != n) {
        std::fprintf(stderr, "stab_bench: vidstabtransform gave %zu of %d frames\n", theirs.size(), n);
        return 1;
    }

    // Measuring, alike for all.
    const Registrar registrar(scene);
    std::vector<cv::Mat> known(static_cast<size_t>(n)), seenInput(static_cast<size_t>(n)), seenOurs(static_cast<size_t>(n)), seenTheirs(static_cast<size_t>(n));
    for (int k = 0; k < n; ++k) known[size_t(k)] = scene.plateToFrame(scene.path()[size_t(k)]);
    std::atomic<int> failures{0};
    cv::parallel_for_(cv::Range(0, n), [&](const cv::Range& r) {
        for (int k = r.start; k < r.end; ++k) {
            const size_t i = size_t(k);
            for (auto [pictures, seen] : {std::pair{&input, &seenInput}, std::pair{&ours, &seenOurs}, std::pair{&theirs, &seenTheirs}}) {
                Seen s = registrar.locate(greyOf((*pictures)[i]), k);
                if (!s.ok) ++failures, s.m = known[i].clone();
                (*seen)[i] = s.m;
            }
        }
    });
    std::vector<double> error;
    const cv::Point2d centre(size.width / 2.0, size.height / 2.0);
    for (int k = 0; k < n; ++k) {
        const cv::Point2d a = apply(seenInput[size_t(k)], scene.plateCentre()), b = apply(known[size_t(k)], scene.plateCentre());
        error.push_back(std::hypot(a.x - b.x, a.y - b.y));
    }
    // The ideal: the camera held on its true path's mean over ±30 frames.
    std::vector<cv::Mat> ideal(static_cast<size_t>(n));
    for (int k = 0; k < n; ++k) {
        tarvix_scene::Pose mean;
        int count = 0;
        for (int j = std::max(0, k - 30); j <= std::min(n - 1, k + 30); ++j, ++count) {
            mean.dx += scene.path()[size_t(j)].dx;
            mean.dy += scene.path()[size_t(j)].dy;
            mean.angle += scene.path()[size_t(j)].angle;
        }
        ideal[size_t(k)] = scene.plateToFrame({mean.dx / count, mean.dy / count, mean.angle / count});
    }

    const Figures fInput = figuresOf(seenInput, known, ideal, size), fIdeal = figuresOf(ideal, known, ideal, size),
                  fOurs = figuresOf(seenOurs, known, ideal, size), fTheirs = figuresOf(seenTheirs, known, ideal, size);
    std::printf("# measured alike: every output frame registered against the scene's background\n");
    std::printf("frames: %d frames\n", n);
    std::printf("measure_error_px: %.3f px\n", percentile(error, 0.5));
    std::printf("measure_failures: %d frames\n", failures.load());
    printFigures("input", fInput);
    printFigures("ideal", fIdeal);
    printFigures("ours", fOurs);
    printFigures("vidstab", fTheirs);
    auto ratio = [](const char* name, double a, double b) { std::printf("%s_vs_vidstab: %.2f x\n", name, b > 0 ? a / b : 0.0); };
    ratio("resid_t_med", fOurs.tMed, fTheirs.tMed);
    ratio("resid_t_p95", fOurs.tP95, fTheirs.tP95);
    ratio("resid_r_med", fOurs.rMed, fTheirs.rMed);
    ratio("resid_r_p95", fOurs.rP95, fTheirs.rP95);
    ratio("rot_rms", fOurs.rotRms, fTheirs.rotRms);
    std::printf("analysis_s: %.2f s\n", analysis);
    std::printf("ours_unmoved_pairs: %zu pairs\n", stillPairs);
    std::printf("ours_missed_pairs: %zu pairs\n", missedPairs);
    std::printf("ours_worst_pair_px: %.2f px\n", worstMiss);
    std::printf("vidstab_detect_s: %.2f s\n", detectSeconds);

    if (!pngFolder.empty()) {
        std::filesystem::create_directories(pngFolder);
        for (int k : {n / 8, n / 3, n / 2, 2 * n / 3}) {
            char name[64];
            std::snprintf(name, sizeof name, "/stab_%dx%d_%03d.png", size.width, size.height, k);
            savePng(pngFolder + name, {input[size_t(k)], ours[size_t(k)], theirs[size_t(k)]});
        }
        std::printf("# frames written to %s as input | ours | vid.stab\n", pngFolder.c_str());
    }
    std::filesystem::remove(movie);
    return 0;
}

}  // namespace

int main(int argc, char** argv) {
    QCoreApplication app(argc, argv);
    std::string input, output, border = "black";
    double softness = 30, scale = 1;
    bool qualityMode = false;
    cv::Size size(640, 480);
    int qualityFrames = 240;
    std::string pngFolder;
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
    if (qualityMode) return quality(size, qualityFrames, pngFolder);
    if (input.empty()) input = generatedMovie();
    if (input.empty()) {
        std::fprintf(stderr, "stab_bench: could not generate a movie (is ffmpeg installed?)\n");
        return 1;
    }
    if (border != "black" && border != "clamp" && border != "mirror") {
        std::fprintf(stderr, "stab_bench: --border takes black, clamp or mirror\n");
        return 1;
    }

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
    return 0;
}
