// A still scene filmed by a shaking camera, for measuring stabilisation: a photographic-looking
// background plate (noise at several scales, blurred shapes, a lighting gradient) with textured
// subjects that move across it on their own, seen through a camera whose pose follows a known
// random walk plus per-frame jitter.  Header only (OpenCV core and imgproc), shared by the
// stabilisation tests and stab_bench.
//
// Coordinates are OpenCV's (x right, y down, pixels).  The camera's pose k maps a point X of the
// plate to the frame pixel x = R(angle_k)(X - plateCentre) + frameCentre + (dx_k, dy_k), R the
// rotation matrix (cos, -sin; sin, cos), so a still camera has the pose (0, 0, 0).
#pragma once

#include <opencv2/core.hpp>
#include <opencv2/imgproc.hpp>

#include <algorithm>
#include <cmath>
#include <cstdio>
#include <numbers>
#include <string>
#include <vector>

namespace tarvix_scene {

struct Pose {
    double dx = 0, dy = 0;  // pixels
    double angle = 0;       // radians
};

// Raised whenever the pictures a scene makes change, so that no movie cached by an older
// generator is taken for a new one.
inline constexpr int kSceneVersion = 2;

struct SceneOptions {
    cv::Size frame{640, 480};
    int frames = 120;
    unsigned seed = 1;
    // Shake at a frame width of 640 (scaled with the width): the walk wanders within
    // ±walkPixels, the jitter adds up to ±jitterPixels per frame, independently.
    double walkPixels = 12, jitterPixels = 12;
    double walkDegrees = 1, jitterDegrees = 1;
    // A steady pan on top of the shake, pixels per frame at a width of 640 (the scene moves to
    // the left in the picture for a positive pan), centred on the clip's middle frame.
    double panPixels = 0;
    // Moving subjects: how many, and their size as a fraction of the frame width.
    int subjects = 5;
    double subjectMin = 0.10, subjectMax = 0.22;
    // One subject half as wide as the frame in its middle, turning ±25 degrees back and forth
    // and sliding a little (a hand turning a cup before a wall).
    bool turningSubject = false;
    // Plate texture contrast (1 a well-textured scene, lower a bland wall).
    double contrast = 1.0;
    // Above 0: instead of a texture, the plate is a bare light wall with a small dark mark about
    // every `wallMarks` pixels (at a width of 640) each way, so that a textured subject can hold
    // more corners than the wall around it while the wall covers most of the picture.
    double wallMarks = 0;
};

// A bare light wall of `size` with a small dark mark near every point of a grid `spacing` pixels
// apart (3 channels of 8 bits, no grain).
inline cv::Mat markedWall(cv::Size size, cv::RNG& rng, double spacing, double unit) {
    cv::Mat wall(size, CV_8UC3, cv::Scalar(178, 182, 186));
    for (double y = spacing / 2; y < size.height; y += spacing)
        for (double x = spacing / 2; x < size.width; x += spacing) {
            const cv::Point2d at(x + rng.uniform(-0.25, 0.25) * spacing, y + rng.uniform(-0.25, 0.25) * spacing);
            cv::circle(wall, cv::Point(int(at.x * 16), int(at.y * 16)), int(3.5 * unit * 16), cv::Scalar(60, 64, 70), cv::FILLED,
                       cv::LINE_AA, 4);
        }
    cv::GaussianBlur(wall, wall, cv::Size(), 0.8 * unit);
    return wall;
}

// The plate around the frame: room for the shake's largest reach.
inline cv::Size plateSize(const SceneOptions& o) {
    const double s = o.frame.width / 640.0;
    const double reach = (o.walkPixels + o.jitterPixels + std::abs(o.panPixels) * o.frames / 2.0) * s +
                         std::sin((o.walkDegrees + o.jitterDegrees) * std::numbers::pi / 180.0) *
                             std::hypot(o.frame.width, o.frame.height) / 2;
    const int margin = int(std::ceil(reach)) + 16;
    return {o.frame.width + 2 * margin, o.frame.height + 2 * margin};
}

// Photographic-looking texture of `size`, 3 channels of 8 bits: 1/f-like noise at several
// scales, soft blobs and shapes of several blurs, a lighting gradient and a little grain.
inline cv::Mat photoTexture(cv::Size size, cv::RNG& rng, double contrast, double unit) {
    cv::Mat acc(size, CV_32FC3, cv::Scalar(0, 0, 0));
    // Noise at several scales, correlated across channels (mostly luminance, some colour).
    for (double scale : {2.0, 4.0, 8.0, 16.0, 32.0, 64.0, 128.0}) {
        const double s = scale * unit;
        const cv::Size small(std::max(2, int(size.width / s) + 2), std::max(2, int(size.height / s) + 2));
        cv::Mat lum(small, CV_32F), chroma(small, CV_32FC3);
        rng.fill(lum, cv::RNG::NORMAL, 0, 1);
        rng.fill(chroma, cv::RNG::NORMAL, 0, 0.18);
        cv::Mat lum3;
        cv::merge(std::vector<cv::Mat>{lum, lum, lum}, lum3);
        cv::Mat layer = lum3 + chroma, big;
        cv::resize(layer, big, size, 0, 0, cv::INTER_CUBIC);
        acc += big * (7.0 * std::pow(scale / 2.0, 0.45));
    }
    cv::Mat image;
    acc.convertTo(image, CV_32FC3, contrast, 118);
    // Lighting: a gradient across the plate.
    const double gx = rng.uniform(-40.0, 40.0), gy = rng.uniform(-30.0, 30.0);
    for (int y = 0; y < size.height; ++y) {
        auto* row = image.ptr<cv::Vec3f>(y);
        for (int x = 0; x < size.width; ++x) {
            const float g = float(gx * (double(x) / size.width - 0.5) + gy * (double(y) / size.height - 0.5));
            row[x] += cv::Vec3f(g, g, g);
        }
    }
    // Shapes of several sharpnesses, blended over.
    const int shapes = int(60.0 * double(size.area()) / (800.0 * 600.0 * unit * unit)) + 10;
    for (int i = 0; i < shapes; ++i) {
        cv::Mat shape(size, CV_32F, cv::Scalar(0));
        const cv::Point c(rng.uniform(0, size.width), rng.uniform(0, size.height));
        const int r = int(rng.uniform(6.0, 70.0) * unit);
        if (rng.uniform(0, 3) == 0)
            cv::rectangle(shape, cv::Rect(c.x - r, c.y - r / 2, 2 * r, r), 1.0, cv::FILLED);
        else
            cv::ellipse(shape, c, cv::Size(r, int(r * rng.uniform(0.3, 1.0))), rng.uniform(0.0, 180.0), 0, 360, 1.0,
                        cv::FILLED, cv::LINE_AA);
        const double blur = rng.uniform(0.6, 8.0) * unit;
        cv::GaussianBlur(shape, shape, cv::Size(), blur);
        const cv::Vec3f colour(float(rng.uniform(20.0, 235.0)), float(rng.uniform(20.0, 235.0)),
                               float(rng.uniform(20.0, 235.0)));
        const float strength = float(rng.uniform(0.25, 0.8) * std::min(1.0, contrast));
        for (int y = 0; y < size.height; ++y) {
            const float* a = shape.ptr<float>(y);
            auto* row = image.ptr<cv::Vec3f>(y);
            for (int x = 0; x < size.width; ++x)
                if (a[x] > 0.002f) row[x] += (colour - row[x]) * (a[x] * strength);
        }
    }
    cv::Mat grain(size, CV_32FC3);
    rng.fill(grain, cv::RNG::NORMAL, 0, 2.0);
    image += grain;
    cv::Mat out;
    image.convertTo(out, CV_8UC3);
    return out;
}

// The true motion from frame k to k + 1 as the stabiliser's records give it: y up, a turn about
// the picture's centre (pixel centres at whole numbers), then a shift.
struct PairMotion {
    double tx, ty, rotation;
};

class ShakyScene {
public:
    struct Subject {
        cv::Mat texture;  // BGR
        cv::Mat alpha;    // 8-bit coverage, same size
        cv::Point2d start, velocity;
        double wobble = 0, wobblePeriod = 40, spin = 0;  // pixels, frames, radians per frame
        double turnAmplitude = 0, turnPeriod = 60;         // radians, frames
    };

    explicit ShakyScene(const SceneOptions& options) : o_(options) {
        cv::RNG rng(options.seed * 7919u + 17u);
        const double unit = o_.frame.width / 640.0;
        const cv::Size plate = plateSize(o_);
        plate_ = o_.wallMarks > 0 ? markedWall(plate, rng, o_.wallMarks * unit, unit) : photoTexture(plate, rng, o_.contrast, unit);
        // The camera: a walk that turns back at its bounds, plus independent jitter.
        const double s = unit;
        double wx = 0, wy = 0, wa = 0, vx = 0, vy = 0, va = 0;
        const double deg = std::numbers::pi / 180.0;
        for (int k = 0; k < o_.frames; ++k) {
            vx = 0.85 * vx + rng.gaussian(0.9) * s;
            vy = 0.85 * vy + rng.gaussian(0.9) * s;
            va = 0.85 * va + rng.gaussian(0.08) * deg;
            wx += vx, wy += vy, wa += va;
            auto bounce = [](double& w, double& v, double limit) {
                if (limit <= 0) w = v = 0;  // no walk at all
                if (w > limit) w = 2 * limit - w, v = -std::abs(v);
                if (w < -limit) w = -2 * limit - w, v = std::abs(v);
            };
            bounce(wx, vx, o_.walkPixels * s);
            bounce(wy, vy, o_.walkPixels * s);
            bounce(wa, va, o_.walkDegrees * deg);
            Pose p;
            p.dx = wx + rng.uniform(-1.0, 1.0) * o_.jitterPixels * s - o_.panPixels * s * (k - o_.frames / 2.0);
            p.dy = wy + rng.uniform(-1.0, 1.0) * o_.jitterPixels * s;
            p.angle = wa + rng.uniform(-1.0, 1.0) * o_.jitterDegrees * deg;
            path_.push_back(p);
        }
        // Subjects, each with a texture of its own.
        for (int i = 0; i < o_.subjects; ++i) {
            const double w = rng.uniform(o_.subjectMin, o_.subjectMax) * o_.frame.width;
            const double h = w * rng.uniform(0.6, 1.6);
            Subject subject = makeSubject(cv::Size(int(w), int(h)), rng, unit, i % 3 == 2);
            subject.start = {rng.uniform(0.1, 0.9) * plate.width, rng.uniform(0.2, 0.8) * plate.height};
            const double speed = rng.uniform(0.8, 3.0) * unit, heading = rng.uniform(0.0, 2 * std::numbers::pi);
            subject.velocity = {speed * std::cos(heading), 0.4 * speed * std::sin(heading)};
            subject.wobble = rng.uniform(2.0, 10.0) * unit;
            subject.wobblePeriod = rng.uniform(20.0, 60.0);
            subject.spin = rng.uniform(-0.01, 0.01);
            subjects_.push_back(std::move(subject));
        }
        if (o_.turningSubject) {
            const int w = o_.frame.width / 2;
            Subject cup = makeSubject(cv::Size(w, int(w * 0.9)), rng, unit, false);
            cup.start = {plate.width / 2.0, plate.height / 2.0};
            cup.velocity = {0, 0};
            cup.wobble = 6 * unit;
            cup.wobblePeriod = 50;
            cup.turnAmplitude = 25 * deg;
            cup.turnPeriod = 60;
            subjects_.push_back(std::move(cup));
        }
    }

    const SceneOptions& options() const { return o_; }
    const std::vector<Pose>& path() const { return path_; }

    PairMotion pairMotion(size_t k) const {
        const Pose& a = path_[k];
        const Pose& b = path_[k + 1];
        // In the picture's rows (y down) about the scene's frame centre F: x' = R(d)(x - F - da) + F + db.
        const double d = b.angle - a.angle, c = std::cos(d), s = std::sin(d);
        double tx = b.dx - (c * a.dx - s * a.dy), ty = b.dy - (s * a.dx + c * a.dy);
        // About the records' centre F' = F + e, e = (-0.5, -0.5): t' = t + (R - I) e.
        tx += (c - 1) * -0.5 - s * -0.5;
        ty += s * -0.5 + (c - 1) * -0.5;
        // y up: the turn and the vertical shift change sign.
        return {tx, -ty, -d};
    }
    // The background alone (no subject), in plate coordinates.
    const cv::Mat& plate() const { return plate_; }
    cv::Point2d plateCentre() const { return {plate_.cols / 2.0, plate_.rows / 2.0}; }
    cv::Point2d frameCentre() const { return {o_.frame.width / 2.0, o_.frame.height / 2.0}; }

    // The 2 x 3 matrix (CV_64F) of a pose: plate point to frame pixel.
    cv::Mat plateToFrame(const Pose& p) const {
        const double c = std::cos(p.angle), s = std::sin(p.angle);
        const cv::Point2d P = plateCentre(), F = frameCentre();
        cv::Mat m = (cv::Mat_<double>(2, 3) << c, -s, F.x + p.dx - (c * P.x - s * P.y), s, c,
                     F.y + p.dy - (s * P.x + c * P.y));
        return m;
    }

    // The plate with every subject at frame k (BGR), and where the subjects lie (8-bit mask,
    // 255 inside, in plate coordinates) when `mask` is given.
    cv::Mat sceneAt(int k, cv::Mat* mask = nullptr) const {
        cv::Mat scene = plate_.clone();
        if (mask) *mask = cv::Mat(plate_.size(), CV_8U, cv::Scalar(0));
        for (const Subject& subject : subjects_) {
            const double t = k;
            const cv::Point2d centre = subject.start + subject.velocity * t +
                                       cv::Point2d(subject.wobble * std::sin(2 * std::numbers::pi * t / subject.wobblePeriod),
                                                   0.5 * subject.wobble * std::cos(2 * std::numbers::pi * t / subject.wobblePeriod));
            // Subjects that leave the plate come back in on the other side.
            const double W = plate_.cols, H = plate_.rows;
            cv::Point2d at(std::fmod(std::fmod(centre.x, W) + W, W), std::fmod(std::fmod(centre.y, H) + H, H));
            const double angle = subject.spin * t + subject.turnAmplitude * std::sin(2 * std::numbers::pi * t / subject.turnPeriod);
            const double c = std::cos(angle), s = std::sin(angle);
            const cv::Point2d half(subject.texture.cols / 2.0, subject.texture.rows / 2.0);
            cv::Mat m = (cv::Mat_<double>(2, 3) << c, -s, at.x - (c * half.x - s * half.y), s, c,
                         at.y - (s * half.x + c * half.y));
            // Only the box the turned subject covers is drawn.
            const double r = std::hypot(half.x, half.y) + 2;
            const cv::Rect box = cv::Rect(int(std::floor(at.x - r)), int(std::floor(at.y - r)), int(2 * r) + 2, int(2 * r) + 2) &
                                 cv::Rect(0, 0, scene.cols, scene.rows);
            if (box.empty()) continue;
            m.at<double>(0, 2) -= box.x;
            m.at<double>(1, 2) -= box.y;
            cv::Mat texture, alpha;
            cv::warpAffine(subject.texture, texture, m, box.size(), cv::INTER_LINEAR, cv::BORDER_CONSTANT);
            cv::warpAffine(subject.alpha, alpha, m, box.size(), cv::INTER_LINEAR, cv::BORDER_CONSTANT);
            for (int y = 0; y < box.height; ++y) {
                const uint8_t* a = alpha.ptr<uint8_t>(y);
                const auto* src = texture.ptr<cv::Vec3b>(y);
                auto* dst = scene.ptr<cv::Vec3b>(box.y + y) + box.x;
                uint8_t* covered = mask ? mask->ptr<uint8_t>(box.y + y) + box.x : nullptr;
                for (int x = 0; x < box.width; ++x) {
                    if (!a[x]) continue;
                    const int w = a[x];
                    for (int ch = 0; ch < 3; ++ch) dst[x][ch] = uint8_t((src[x][ch] * w + dst[x][ch] * (255 - w) + 127) / 255);
                    if (covered) covered[x] = 255;
                }
            }
        }
        return scene;
    }

    // Frame k as the shaking camera sees it (BGR).
    cv::Mat frame(int k) const {
        cv::Mat out;
        cv::warpAffine(sceneAt(k), out, plateToFrame(path_[size_t(k)]), o_.frame, cv::INTER_LINEAR, cv::BORDER_REFLECT_101);
        return out;
    }

    // Writes every frame through the ffmpeg command line (H.264, 30 fps, yuv420p); `quality`
    // is x264's constant quality (0 lossless).  False when ffmpeg fails.
    bool writeMovie(const std::string& path, int quality = 14) const {
        char command[1024];
        std::snprintf(command, sizeof command,
                      "ffmpeg -nostdin -y -v error -f rawvideo -pix_fmt bgr24 -s %dx%d -r 30 -i - -c:v libx264 "
                      "-preset veryfast %s %d -g 60 -pix_fmt yuv420p '%s'",
                      o_.frame.width, o_.frame.height, quality == 0 ? "-qp" : "-crf", quality, path.c_str());
        FILE* pipe = popen(command, "w");
        if (!pipe) return false;
        bool ok = true;
        for (int k = 0; k < o_.frames && ok; ++k) {
            cv::Mat f = frame(k);
            ok = std::fwrite(f.data, 1, f.total() * f.elemSize(), pipe) == f.total() * f.elemSize();
        }
        return pclose(pipe) == 0 && ok;
    }

private:
    static Subject makeSubject(cv::Size size, cv::RNG& rng, double unit, bool box) {
        Subject subject;
        subject.texture = photoTexture(size, rng, 1.3, unit * 0.5);
        // A colour cast of its own, so that it never looks like the wall behind it.
        subject.texture += cv::Scalar(rng.uniform(-50, 50), rng.uniform(-50, 50), rng.uniform(-50, 50));
        subject.alpha = cv::Mat(size, CV_8U, cv::Scalar(0));
        const cv::Point c(size.width / 2, size.height / 2);
        if (box)
            cv::rectangle(subject.alpha, cv::Rect(size.width / 10, size.height / 10, size.width * 8 / 10, size.height * 8 / 10),
                          255, cv::FILLED);
        else
            cv::ellipse(subject.alpha, c, cv::Size(size.width * 9 / 20, size.height * 9 / 20), 0, 0, 360, 255, cv::FILLED,
                        cv::LINE_AA);
        cv::GaussianBlur(subject.alpha, subject.alpha, cv::Size(), 1.0);
        return subject;
    }

    SceneOptions o_;
    cv::Mat plate_;
    std::vector<Pose> path_;
    std::vector<Subject> subjects_;
};

}  // namespace tarvix_scene
