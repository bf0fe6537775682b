// Slow-motion frame synthesis against the truth: every other frame of a movie is held out,
// each held-out frame is made again from its two neighbours by every method of the retimer, and
// the luma PSNR (dB, averaged over the held-out frames) and speed are printed; then the same
// for FFmpeg's minterpolate filter (mi_mode=mci and mi_mode=blend) run as a child process on the
// same frames, and how far the morph is above the dissolve and the mci peer.
//
// Usage: retime_bench [MOVIE [HELD_OUT_COUNT]]
//   Without a movie, a set of clips is generated once in the temporary folder (see clips()):
//   textured scenes panned along known paths with subjects moving on their own paths, at
//   29.97, 25 and 30 fps, one of them hand-held with cuts, one with non-square pixels, one at
//   1080p, each of 201 frames (camera and subjects go along their paths and back, turning
//   every 40 frames, 30 at 1080p); every figure is printed for each, after a line "clip: NAME".
//   HELD_OUT_COUNT (default 100) frames 1, 3, 5, ... are held out.
//   RETIME_BENCH_ACCURACY=N morphs at the retimer's accuracy level N (default 1).
//   With RETIME_BENCH_SHOTS=DIR, the middle held-out frame of each method, of minterpolate and
//   the truth are written there as PNG files (CLIP-METHOD.png); RETIME_BENCH_SHOT_FRAMES=K,L,...
//   writes those held-out frames instead (numbered 0, 1, 2, ... in the order they are held out:
//   frame K is the movie's frame 2K + 1), as CLIP-kK-METHOD.png.
//   RETIME_BENCH_PER_FRAME=1 prints every held-out frame's PSNR (morph, dissolve, minterpolate)
//   and sharpness (morph, dissolve, truth: the variance of the luma's Laplacian).
//
// Frames are matched by index on both sides: frame k of FFmpeg's output is compared with frame
// k of the movie.  FFmpeg's side renumbers the frames (pts = n / rate) before it drops the odd
// ones, so a stream whose first time is not 0 or whose first frame lasts longer than the others
// cannot shift its output against the truth; the rate is the stream's own (r_frame_rate).
// Each side is compared with its own decoding of the held-out frames, decoded once, at the size
// it works at: ours at the movie's natural size (what the editor shows), FFmpeg's at the
// stored size (it does not apply a sample aspect ratio); both sizes are printed.
//
// Timing, alike on both sides: the retimer's figures time the synthesis of the held-out frames.
// The nearest frame and the dissolve time each in-between alone, its two source frames decoded
// by the nearest method's call.  The morph times the held-out in-betweens asked in order, one
// after the other, as an export asks them (FFmpeg too makes them in one run): each pair is
// analysed on other threads while the pairs before it are drawn, and the analyses and corner
// searches the last in-betweens leave running are waited for before the clock stops, so the
// figure holds all of the morph's work; the frames it decodes ahead count in it too.
// FFmpeg's figures are the wall time of `ffmpeg ... -vf trim,setpts,select,minterpolate -f
// null -` minus that of the same command without minterpolate (decoding, selection and the
// output step), each the shortest of two or three runs, divided by the held-out count.  Beside
// the wall times, both sides' processor times (user and system, of every thread: ours by
// getrusage of the process around each call or run, FFmpeg's of the child processes of the
// same runs, less the command without minterpolate) are printed per in-between: the morph uses
// every core and mci one, so under load their wall times are not alike, and the processor
// times say what each does whatever the load.  morph_vs_mci_quiet_speed is mci's processor
// time over the morph's wall time: what the wall ratio is on a quiet machine (mci's one thread
// then takes its processor time), and a bound below it under load.  The load averages before
// and after each clip are printed.  FFmpeg's start-up falls out of its figures; ours leave out
// the process's one opening of the GL display (the driver's start-up, which the editor does
// when its first window shows), timed apart and printed as gl_display_open.
// Luma is 0.299 R + 0.587 G + 0.114 B of 8-bit RGB on both sides.
#include "Ostrel/EXTimebase.h"
#include "Sources/MCMovieParser.h"
#include "Sources/MCMovieRetimer.h"
#include "platform/GLContext.h"
#include "platform/Movie.h"

#include <QImage>

#include <sys/resource.h>
#include <unistd.h>

#include <algorithm>
#include <array>
#include <chrono>
#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <regex>
#include <string>
#include <vector>

namespace {

using Clock = std::chrono::steady_clock;

// Frames held out of each clip unless the command line says otherwise.
constexpr int kHeldOut = 100;

double seconds(Clock::time_point since) { return std::chrono::duration<double>(Clock::now() - since).count(); }

// Processor seconds (user and system, all threads) of this process, or of its children waited
// for so far.
double processorSeconds(int who = RUSAGE_SELF) {
    rusage usage{};
    getrusage(who, &usage);
    return double(usage.ru_utime.tv_sec + usage.ru_stime.tv_sec) +
           double(usage.ru_utime.tv_usec + usage.ru_stime.tv_usec) * 1e-6;
}

// The machine's load over the last minute, as uptime shows it.
void printLoad(const char* when) {
    double load[3] = {0, 0, 0};
    if (getloadavg(load, 3) == 3)
        std::printf("load_%s: %.2f %.2f %.2f\n", when, load[0], load[1], load[2]);
}

// Makes `name` in the temporary folder once with the ffmpeg command line (arguments after the
// output-independent part); the empty string when it fails.
std::string generated(const std::string& name, const std::string& arguments) {
    const auto path = std::filesystem::temp_directory_path() / ("tarvix-retime-bench-" + name);
    if (std::filesystem::exists(path))
        return path.string();
    const auto temp = path.string() + ".part" + std::to_string(::getpid()) + path.extension().string();
    const std::string command = "ffmpeg -nostdin -y -v error " + arguments + " \"" + temp + "\"";
    if (std::system(command.c_str()) != 0) {
        std::filesystem::remove(temp);
        return {};
    }
    std::filesystem::rename(temp, path);
    return path.string();
}

// A still of photographic texture: a detailed fractal under soft blotches of colour at two
// scales, grain and a slight blur (flat patterns alone would flatter a block matcher).
std::string textureStill() {
    return generated(
        "still.png",
        "-f lavfi -i mandelbrot=size=2400x1500:start_scale=0.3:end_scale=0.3:start_x=-0.745:start_y=0.186 "
        "-f lavfi -i color=c=gray:size=160x100 -f lavfi -i color=c=gray:size=600x375 -filter_complex "
        "\"[1]noise=alls=100:allf=u:all_seed=11,format=rgb24,scale=2400:1500:flags=bicubic[lo];"
        "[2]noise=c0s=90:c1s=60:c2s=60:allf=u:all_seed=5,format=rgb24,scale=2400:1500:flags=bicubic[mid];"
        "[0]trim=end_frame=1,format=rgb24[m];[lo][mid]blend=all_mode=overlay[t];"
        "[m][t]blend=all_mode=softlight,noise=alls=10:allf=u,gblur=sigma=0.7\" -frames:v 1");
}

// Replaces the frame number n of each path expression by one that goes along and back, turning
// every `leg` frames.
void turnEvery(int leg, std::initializer_list<std::string*> paths) {
    const std::regex frameNumber("\\bn\\b");
    const std::string turning = "(" + std::to_string(leg) + "-abs(" + std::to_string(leg) + "-mod(n," +
                                std::to_string(2 * leg) + ")))";
    for (std::string* path : paths)
        *path = std::regex_replace(*path, frameNumber, turning);
}

// A scene cut from the still along a camera path (x, y of the crop, expressions of the frame
// number n), with two subjects moving on paths of their own: a test card blended with grain, and
// a round patch of another part of the still.  Every path is gone along and back, turning every
// `leg` frames (n in the expressions counts up to leg, then down to 0, and so on), so that a
// long clip keeps within the still and shows the same motions throughout.  `tail` scales and
// encodes.
std::string scene(const std::string& name, const std::string& still, const std::string& rate, int frames, int leg,
                  std::string cameraX, std::string cameraY, std::string card, std::string patch,
                  const std::string& tail) {
    turnEvery(leg, {&cameraX, &cameraY, &card, &patch});
    const std::string graph =
        "[0]crop=960:540:x='" + cameraX + "':y='" + cameraY + "'[bg];"
        "[1]noise=alls=30:allf=t+u,format=yuv444p[card];"
        "[2]crop=220:220:x=1700:y=900,format=yuva444p,geq=lum='lum(X,Y)':cb='cb(X,Y)':cr='cr(X,Y)':"
        "a='if(lt(hypot(X-110,Y-110),100),255,if(lt(hypot(X-110,Y-110),108),255*(108-hypot(X-110,Y-110))/8,0))'[patch];"
        "[bg][card]overlay=" + card + ":format=yuv444[s1];[s1][patch]overlay=" + patch + ":format=yuv444" + tail;
    return generated(name, "-loop 1 -framerate " + rate + " -i \"" + still + "\" -f lavfi -i testsrc2=size=240x180:rate=" +
                               rate + " -loop 1 -framerate " + rate + " -i \"" + still + "\" -filter_complex \"" + graph +
                               "\" -frames:v " + std::to_string(frames) + " -c:v libx264 -crf 14 -pix_fmt yuv420p");
}

struct Clip {
    std::string name;
    std::string path;
};

// Where Debian's opencv-doc package keeps its sample pictures and movies.
const std::filesystem::path kSamples = "/usr/share/doc/opencv-doc/examples/data";

// Footage that looks filmed, from the photographs of the opencv-doc package: a photograph cut
// along a camera path (`cameraX`, `cameraY`, frame size `size`) from the background scaled by
// `zoom`, with two subjects moving on paths of their own: a round cut of a second photograph
// (turning as it goes, `turn` its angle) and a rectangle of a third, then `shake` (an angle the
// whole picture turns by, or empty: cut 16 pixels wider and higher, turned, and cut to size)
// and a sensor's grain on every frame.
std::string photoScene(const std::string& name, const std::string& background, const std::string& round,
                       const std::string& rectangle, int zoom, int width, int height, int roundSize, int frames, int leg,
                       std::string cameraX, std::string cameraY, std::string roundPath, std::string rectanglePath,
                       std::string turn, std::string shake) {
    turnEvery(leg, {&cameraX, &cameraY, &roundPath, &rectanglePath, &turn, &shake});
    const std::string r = std::to_string(roundSize / 2), inner = std::to_string(roundSize / 2 - 8);
    const int margin = shake.empty() ? 0 : 16;
    const std::string size = std::to_string(width + margin) + ":" + std::to_string(height + margin);
    const std::string graph =
        "[0]scale=iw*" + std::to_string(zoom) + ":ih*" + std::to_string(zoom) + ":flags=bicubic,crop=" + size +
        ":x='" + cameraX + "':y='" + cameraY + "'[bg];"
        "[1]scale=" + std::to_string(roundSize) + ":" + std::to_string(roundSize) + ",format=yuva444p,"
        "geq=lum='lum(X,Y)':cb='cb(X,Y)':cr='cr(X,Y)':a='if(lt(hypot(X-" + r + ",Y-" + r + ")," + inner + "),255,"
        "if(lt(hypot(X-" + r + ",Y-" + r + ")," + r + "),255*(" + r + "-hypot(X-" + r + ",Y-" + r + "))/8,0))',"
        "loop=loop=-1:size=1,setpts=N/TB,rotate=a='" + turn + "':c=none[s1];"
        "[2]crop=iw/3:ih/4:x=iw/3:y=ih/4,scale=iw*" + std::to_string(zoom) + ":ih*" + std::to_string(zoom) + "[s2];"
        "[bg][s2]overlay=" + rectanglePath + "[a];[a][s1]overlay=" + roundPath +
        (shake.empty() ? "" : ",rotate=a='" + shake + "',crop=" + std::to_string(width) + ":" + std::to_string(height)) + ",noise=alls=5:allf=t+u";
    return generated(name, "-loop 1 -framerate 30 -i \"" + (kSamples / background).string() + "\" -i \"" +
                               (kSamples / round).string() + "\" -loop 1 -framerate 30 -i \"" +
                               (kSamples / rectangle).string() + "\" -filter_complex \"" + graph + "\" -frames:v " +
                               std::to_string(frames) + " -r 30 -c:v libx264 -crf 18 -pix_fmt yuv420p");
}

// The clips made from the opencv-doc package's photographs, and two of its movies as they are
// (a street filmed from above, an animation); none without the package.
void addPhotoClips(std::vector<Clip>& list, int frames) {
    if (!std::filesystem::exists(kSamples / "aloeL.jpg")) {
        std::fprintf(stderr, "retime_bench: the clips from photographs need Debian's opencv-doc package\n");
        return;
    }
    auto add = [&](const std::string& name, const std::string& path) {
        if (path.empty())
            std::fprintf(stderr, "retime_bench: the clip %s could not be made\n", name.c_str());
        else
            list.push_back({name, path});
    };
    // A plant on a wallpaper, panned with a wobble; a turning face crosses, a piece of fruit
    // comes the other way.
    add("photo-640", photoScene("photo-640-" + std::to_string(frames) + ".mov", "aloeL.jpg", "baboon.jpg",
                                "fruits.jpg", 1, 640, 480, 200, frames, 40, "300+4*n+30*sin(n/7)", "200+3*n",
                                "x='40+8*n':y='260-4*n'", "x='440-9*n':y='60+40*sin(n/6)'", "0.02*n", ""));
    add("photo-1080p", photoScene("photo-1080p-" + std::to_string(frames) + ".mov", "aloeL.jpg", "baboon.jpg",
                                  "fruits.jpg", 2, 1920, 1080, 500, frames, 30, "200+8*n+40*sin(n/7)", "300+4*n",
                                  "x='100+16*n':y='500-8*n'", "x='1300-18*n':y='100+60*sin(n/6)'", "0.02*n", ""));
    // Hand-held in a street of houses: the camera shakes and turns a little; the face walks.
    add("photo-handheld",
        photoScene("photo-handheld-" + std::to_string(frames) + ".mov", "leuvenA.jpg", "baboon.jpg", "fruits.jpg", 2, 640,
                   480, 160, frames, 40, "400+3*n+9*sin(n*0.7)+4*sin(n*1.3)", "300+n+7*sin(n*0.5)+3*cos(n*1.1)",
                   "x='60+7*n':y='300-2*n'", "x='400-5*n':y='40+20*sin(n/5)'", "0.01*n", "0.008*sin(n*0.9)"));
    for (const char* movie : {"vtest.avi", "Megamind.avi"})
        if (std::filesystem::exists(kSamples / movie))
            list.push_back({std::filesystem::path(movie).stem().string(), (kSamples / movie).string()});
}

std::vector<Clip> clips() {
    const std::string still = textureStill();
    if (still.empty())
        return {};
    std::vector<Clip> list;
    auto add = [&](const std::string& name, const std::string& path) {
        if (path.empty())
            std::fprintf(stderr, "retime_bench: the clip %s could not be made\n", name.c_str());
        else
            list.push_back({name, path});
    };
    // Clips of 2 x kHeldOut + 1 frames: every held-out frame has a pair around it.
    const int frames = 2 * kHeldOut + 1;
    // A slow pan with a wobble; the card crosses right to left, the patch climbs.
    add("subjects", scene("subjects-201.mov", still, "30000/1001", frames, 40, "300+7*n+40*sin(n/7)", "200+3*n",
                          "x='760-13*n':y='60+50*sin(n/6)'", "x='60+9*n':y='300-5*n'", ""));
    // Hand-held: the camera shakes, and the scene cuts twice on each leg (between its frames 13
    // and 14 and between 28 and 29, so after an even frame and after an odd one).
    add("handheld-cuts",
        scene("handheld-cuts-201.mov", still, "30", frames, 40,
              "if(lt(n,14),300+5*n,if(lt(n,29),1250-6*n,150+4*n))+9*sin(n*0.7)+4*sin(n*1.3)",
              "if(lt(n,14),200+2*n,if(lt(n,29),820-3*n,500))+7*sin(n*0.5)+3*cos(n*1.1)",
              "x='if(lt(n,29),700-11*n,100+8*n)':y='60+40*sin(n/5)'", "x='if(lt(n,14),60+9*n,500-6*n)':y='280-4*n'", ""));
    // Non-square pixels: stored 720 x 480, shown 853 x 480; 25 fps.
    add("anamorphic", scene("anamorphic-201.mov", still, "25", frames, 40, "500+6*n", "300+2*n*sin(n/9)",
                            "x='100+10*n':y='250-3*n'", "x='700-8*n':y='100+4*n'", ",scale=720:480,setsar=32/27"));
    // 1080p, 30 fps.
    add("pan-1080p", scene("pan-1080p-201.mov", still, "30", frames, 30, "200+8*n", "150+3*n", "x='760-12*n':y='200'",
                           "x='100+7*n':y='260+20*sin(n/4)'", ",scale=1920:1080:flags=bicubic"));
    addPhotoClips(list, frames);
    return list;
}

// The stream's own frame rate (r_frame_rate, as FFmpeg's filters see it); 0 when unknown.
double streamRate(const std::string& path) {
    const std::string command =
        "ffprobe -v error -select_streams v:0 -show_entries stream=r_frame_rate -of csv=p=0 \"" + path + "\"";
    FILE* pipe = popen(command.c_str(), "r");
    if (!pipe)
        return 0;
    long num = 0, den = 0;
    const int read = std::fscanf(pipe, "%ld/%ld", &num, &den);
    pclose(pipe);
    return read == 2 && num > 0 && den > 0 ? double(num) / double(den) : 0;
}

double lumaMSE(const uint8_t* a, size_t aStride, int aStep, const uint8_t* b, size_t bStride, int bStep, int w, int h,
               int aOffset, int bOffset) {
    double sum = 0;
    for (int y = 0; y < h; ++y) {
        const uint8_t* p = a + aStride * size_t(y) + aOffset;
        const uint8_t* q = b + bStride * size_t(y) + bOffset;
        for (int x = 0; x < w; ++x, p += aStep, q += bStep) {
            const double d = 0.299 * (p[0] - q[0]) + 0.587 * (p[1] - q[1]) + 0.114 * (p[2] - q[2]);
            sum += d * d;
        }
    }
    return sum / (double(w) * h);
}

// The variance of the luma's Laplacian (4-neighbour, inner pixels): how much fine detail a
// picture holds; a blur lowers it.
double sharpness(const plat::PixelBuffer& picture) {
    const int w = picture.width(), h = picture.height();
    if (w < 3 || h < 3)
        return 0;
    std::vector<float> luma(size_t(w) * size_t(h));
    for (int y = 0; y < h; ++y) {
        const uint8_t* p = picture.row(y);
        for (int x = 0; x < w; ++x, p += 4)
            luma[size_t(y) * size_t(w) + size_t(x)] = float(0.299 * p[1] + 0.587 * p[2] + 0.114 * p[3]);
    }
    double sum = 0, squares = 0;
    for (int y = 1; y + 1 < h; ++y)
        for (int x = 1; x + 1 < w; ++x) {
            const float* c = &luma[size_t(y) * size_t(w) + size_t(x)];
            const double l = double(c[-1]) + c[1] + c[-w] + c[w] - 4.0 * c[0];
            sum += l;
            squares += l * l;
        }
    const double n = double(w - 2) * double(h - 2);
    return squares / n - (sum / n) * (sum / n);
}

double psnr(double mse) { return mse <= 0 ? 99.0 : 10 * std::log10(255.0 * 255.0 / mse); }

double bufferPSNR(const plat::PixelBuffer& a, const plat::PixelBuffer& b) {
    return psnr(lumaMSE(a.baseAddress(), a.bytesPerRow(), 4, b.baseAddress(), b.bytesPerRow(), 4, a.width(), a.height(), 1, 1));
}

// Runs a command, reading its standard output as rgb24 frames of w x h; returns the frames.
std::vector<std::vector<uint8_t>> readFrames(const std::string& command, int w, int h) {
    std::vector<std::vector<uint8_t>> frames;
    FILE* pipe = popen(command.c_str(), "r");
    if (!pipe)
        return frames;
    const size_t size = size_t(w) * size_t(h) * 3;
    for (;;) {
        std::vector<uint8_t> frame(size);
        if (std::fread(frame.data(), 1, size, pipe) != size)
            break;
        frames.push_back(std::move(frame));
    }
    pclose(pipe);
    return frames;
}

void savePNG(const plat::PixelBuffer& buffer, const std::string& path) {
    QImage image(buffer.width(), buffer.height(), QImage::Format_RGB888);
    for (int y = 0; y < buffer.height(); ++y) {
        const uint8_t* p = buffer.row(y);
        uint8_t* out = image.scanLine(y);
        for (int x = 0; x < buffer.width(); ++x, p += 4, out += 3)
            out[0] = p[1], out[1] = p[2], out[2] = p[3];
    }
    image.save(QString::fromStdString(path));
}

// A command's time: wall seconds, and processor seconds of the processes it ran.
struct Timing {
    double wall = -1, processor = -1;
};

// The run of the shortest wall time among `runs` runs of the command (wall -1 when it fails).
Timing commandTime(const std::string& command, int runs = 2) {
    Timing best;
    for (int i = 0; i < runs; ++i) {
        const double processorBefore = processorSeconds(RUSAGE_CHILDREN);
        const auto begin = Clock::now();
        if (std::system(command.c_str()) != 0)
            return Timing{};
        const double t = seconds(begin);
        if (best.wall < 0 || t < best.wall)
            best = Timing{t, processorSeconds(RUSAGE_CHILDREN) - processorBefore};
    }
    return best;
}

// Luma PSNR of two packed rgb24 pictures of w x h.
double rgbPSNR(const std::vector<uint8_t>& a, const std::vector<uint8_t>& b, int w, int h) {
    return psnr(lumaMSE(a.data(), size_t(w) * 3, 3, b.data(), size_t(w) * 3, 3, w, h, 0, 0));
}

void saveRGB(const std::vector<uint8_t>& frame, int w, int h, const std::string& path) {
    QImage image(frame.data(), w, h, w * 3, QImage::Format_RGB888);
    image.save(QString::fromStdString(path));
}

struct Result {
    double morphVsDissolve = 0;
    double morphVsMci = 0;
    bool hasMci = false;
};

// Prints the figures of one movie; false when it cannot be measured.
bool measure(const std::string& path, int heldOut, const std::string& clipName, Result& result) {
    std::string error;
    auto movie = plat::Movie::open(path, &error);
    if (!movie) {
        std::fprintf(stderr, "retime_bench: %s\n", error.c_str());
        return false;
    }
    const int frameCount = std::min<int>(int(movie->frameCount()), 2 * heldOut + 1);
    const int count = (frameCount - 1) / 2;
    if (count < 1) {
        std::fprintf(stderr, "retime_bench: the movie needs at least 3 frames\n");
        return false;
    }
    const int w = movie->naturalWidth(), h = movie->naturalHeight();
    const int storedW = movie->codedWidth(), storedH = movie->codedHeight();
    const char* shots = std::getenv("RETIME_BENCH_SHOTS");
    std::vector<int> shotFrames;
    if (const char* list = std::getenv("RETIME_BENCH_SHOT_FRAMES")) {
        for (const char* p = list; *p;) {
            char* end = nullptr;
            const long k = std::strtol(p, &end, 10);
            if (end == p)
                break;
            if (k >= 0 && k < count)
                shotFrames.push_back(int(k));
            p = *end ? end + 1 : end;
        }
    } else {
        shotFrames.push_back(count / 2);
    }
    const bool named = std::getenv("RETIME_BENCH_SHOT_FRAMES") != nullptr;
    auto isShot = [&](int i) { return shots && std::find(shotFrames.begin(), shotFrames.end(), i) != shotFrames.end(); };
    auto shotPath = [&](int i, const std::string& what) {
        return std::string(shots) + "/" + clipName + (named ? "-k" + std::to_string(i) : std::string()) + "-" + what +
               ".png";
    };

    // The frame source sees only the even frames; the truth is read once, by index.
    std::vector<plat::PixelBufferRef> truth;
    {
        auto reference = plat::Movie::open(path);
        for (int i = 0; i < count; ++i)
            truth.push_back(reference ? reference->frameAtIndex(size_t(2 * i + 1)) : nullptr);
    }
    auto parser = std::make_shared<MCMovieParser>();
    parser->setMovie(movie);
    auto even = std::make_shared<EXTimebase>();
    for (int k = 0; k < frameCount; k += 2)
        even->appendTime(ex_time_value_make(movie->timeScale(), movie->frameTimes()[size_t(k)]));
    parser->setMovieTimebase(even);

    MCMovieRetimer retimer;
    retimer.setMovieParser(parser);
    if (const char* level = std::getenv("RETIME_BENCH_ACCURACY"))
        retimer.setAccuracyLevel(uint32_t(std::atoi(level)));
    std::printf("accuracy_level: %u\n", retimer.accuracyLevel());
    printLoad("before");
    double sum[3] = {0, 0, 0}, time[3] = {0, 0, 0}, processor[3] = {0, 0, 0}, cachedMorph = 0;
    auto heldOutTime = [&](int i) { return ex_time_value_make(movie->timeScale(), movie->frameTimes()[size_t(2 * i + 1)]); };
    auto score = [&](uint32_t method, int i, const plat::PixelBufferRef& made) {
        if (!made || !truth[size_t(i)]) {
            std::fprintf(stderr, "retime_bench: no picture for frame %d\n", 2 * i + 1);
            return -1.0;
        }
        if (isShot(i)) {
            savePNG(*made, shotPath(i, std::array{"nearest", "dissolve", "morph"}[method]));
            savePNG(*truth[size_t(i)], shotPath(i, "truth"));
        }
        const double db = bufferPSNR(*made, *truth[size_t(i)]);
        sum[method] += db;
        return db;
    };
    // The nearest frame and the dissolve: each in-between timed alone.
    std::vector<double> dissolveScore(size_t(count), 0.0);
    for (int i = 0; i < count; ++i)
        for (uint32_t method : {0u, 1u}) {
            retimer.setMethod(method);
            const double processorBegin = processorSeconds();
            const auto begin = Clock::now();
            const plat::PixelBufferRef made = retimer.retimedImageAtTime(heldOutTime(i));
            time[method] += seconds(begin);
            processor[method] += processorSeconds() - processorBegin;
            const double db = score(method, i, made);
            if (db < 0)
                return false;
            if (method == 1)
                dissolveScore[size_t(i)] = db;
        }
    // The morph: the in-betweens asked in order, as an export asks them, timed together, each
    // pair analysed while the pairs before it are drawn; the analyses the last ones leave
    // running are waited for within the time.
    retimer.setMethod(2);
    std::vector<plat::PixelBufferRef> morphed(static_cast<size_t>(count));
    {
        const double processorBegin = processorSeconds();
        const auto begin = Clock::now();
        for (int i = 0; i < count; ++i)
            morphed[size_t(i)] = retimer.retimedImageAtTime(heldOutTime(i));
        retimer.waitForAnalysis();
        time[2] = seconds(begin);
        processor[2] = processorSeconds() - processorBegin;
    }
    int belowDissolve = 0;
    // With RETIME_BENCH_PER_FRAME, each held-out frame's figures: the morph's and the
    // dissolve's PSNR, and the sharpness of the morph, the dissolve and the truth.
    const bool perFrame = std::getenv("RETIME_BENCH_PER_FRAME") != nullptr;
    double sharpnessSum[3] = {0, 0, 0};
    for (int i = 0; i < count; ++i) {
        const double db = score(2, i, morphed[size_t(i)]);
        if (db < 0)
            return false;
        belowDissolve += db < dissolveScore[size_t(i)];
        const plat::PixelBufferRef dissolved = [&] {
            retimer.setMethod(1);
            auto made = retimer.retimedImageAtTime(heldOutTime(i));
            retimer.setMethod(2);
            return made;
        }();
        const double sharp[3] = {sharpness(*morphed[size_t(i)]), dissolved ? sharpness(*dissolved) : 0,
                                 sharpness(*truth[size_t(i)])};
        for (int k = 0; k < 3; ++k)
            sharpnessSum[k] += sharp[k];
        if (perFrame)
            std::printf("frame_k%d: morph %.2f dB, dissolve %.2f dB, sharpness morph %.0f dissolve %.0f truth %.0f\n",
                        i, db, dissolveScore[size_t(i)], sharp[0], sharp[1], sharp[2]);
    }
    morphed.clear();
    for (int i = 0; i < count; ++i) {
        const auto begin = Clock::now();
        retimer.retimedImageAtTime(heldOutTime(i));  // the same pair again: corners from the cache
        cachedMorph += seconds(begin);
    }
    std::printf("movie: %s (%d x %d shown, %d x %d stored, %d held-out frames)\n", path.c_str(), w, h, storedW, storedH,
                count);
    std::printf("psnr_nearest: %.2f dB\n", sum[0] / count);
    std::printf("psnr_dissolve: %.2f dB\n", sum[1] / count);
    std::printf("psnr_morph: %.2f dB\n", sum[2] / count);
    std::printf("morph_below_dissolve: %d frames\n", belowDissolve);
    // The mean sharpness (see sharpness) of the in-betweens and of the truth.
    std::printf("sharpness_morph: %.0f\n", sharpnessSum[0] / count);
    std::printf("sharpness_dissolve: %.0f\n", sharpnessSum[1] / count);
    std::printf("sharpness_truth: %.0f\n", sharpnessSum[2] / count);
    int dissolved = 0, cut = 0, analysed = 0;
    size_t landmarks = 0;
    for (const TimedFrameData& record : retimer.frameCache()) {
        dissolved += record.valid() && record.dissolves(), cut += record.valid() && record.cut();
        analysed += record.valid();
        landmarks += record.valid() ? record.pairs.size() : 0;
    }
    // The corner pairs a pair's morph is drawn from, on average over the pairs analysed.
    std::printf("landmarks_per_pair: %.0f pairs\n", analysed ? double(landmarks) / analysed : 0.0);
    std::printf("pairs_dissolved: %d pairs\n", dissolved);
    std::printf("pairs_cut: %d pairs\n", cut);
    std::printf("dissolve_fps: %.2f fps\n", count / time[1]);
    std::printf("morph_fps: %.2f fps\n", count / time[2]);
    // Processor time (every thread of the process) per in-between: the figure the load leaves
    // alone, where the wall time grows with what else runs.
    std::printf("dissolve_processor_ms: %.2f ms\n", processor[1] / count * 1e3);
    std::printf("morph_wall_ms: %.2f ms\n", time[2] / count * 1e3);
    std::printf("morph_processor_ms: %.2f ms\n", processor[2] / count * 1e3);
    std::printf("morph_cached_fps: %.2f fps\n", count / cachedMorph);
    result.morphVsDissolve = (sum[2] - sum[1]) / count;
    std::printf("morph_vs_dissolve_db: %+.2f dB\n", result.morphVsDissolve);
    std::fflush(stdout);

    // FFmpeg on the same frames at the stored size: frame n is renumbered to n / rate, the even
    // frames go in, minterpolate fills the gaps at the movie's own rate, and the odd output frames
    // are the held-out ones.
    double rate = streamRate(path);
    if (!(rate > 0))
        rate = double(movie->timeScale()) * double(movie->frameCount()) / double(movie->duration());
    char fps[32];
    std::snprintf(fps, sizeof fps, "%.6f", rate);
    const std::string input = "ffmpeg -nostdin -v error -noautorotate -i \"" + path + "\" ";
    // One even frame more than the held-out frames need: minterpolate makes no frame after the
    // last but one it is given.
    const std::string prefix = "trim=end_frame=" + std::to_string(frameCount + 2) + ",setpts=N/(" + fps + "*TB)";
    const std::string select = prefix + ",select='not(mod(n\\,2))'";
    const std::string output = " -fps_mode passthrough ";
    const auto truthFrames = readFrames(input + "-vf \"" + prefix + "\"" + output + "-f rawvideo -pix_fmt rgb24 -",
                                        storedW, storedH);
    std::printf("ffmpeg_rate: %.3f fps\n", rate);
    const Timing baseline = commandTime(input + "-vf \"" + select + "\"" + output + "-f null -", 3);
    for (const char* mode : {"mci", "blend"}) {
        const std::string filter = "-vf \"" + select + ",minterpolate=fps=" + fps + ":mi_mode=" + mode + "\"" + output;
        const Timing run = commandTime(input + filter + "-f null -");
        const double wall = run.wall < 0 ? -1 : run.wall - std::max(0.0, baseline.wall);
        const double processorTime = run.processor - std::max(0.0, baseline.processor);
        const auto frames = readFrames(input + filter + "-f rawvideo -pix_fmt rgb24 -", storedW, storedH);
        double total = 0;
        int compared = 0;
        for (int i = 0; i < count; ++i) {
            const size_t k = size_t(2 * i + 1);
            if (k >= frames.size() || k >= truthFrames.size())
                break;
            const double db = rgbPSNR(frames[k], truthFrames[k], storedW, storedH);
            total += db;
            ++compared;
            if (std::getenv("RETIME_BENCH_PER_FRAME"))
                std::printf("frame_k%d: ffmpeg_%s %.2f dB\n", i, mode, db);
            if (isShot(i))
                saveRGB(frames[k], storedW, storedH, shotPath(i, std::string("ffmpeg-") + mode));
        }
        if (compared < count || run.wall < 0) {
            std::fprintf(stderr, "retime_bench: ffmpeg minterpolate (%s) gave %d of %d frames\n", mode, compared, count);
            if (compared == 0)
                continue;
        }
        std::printf("psnr_ffmpeg_%s: %.2f dB\n", mode, total / compared);
        if (wall > 0) {
            std::printf("ffmpeg_%s_fps: %.2f fps\n", mode, count / wall);
            std::printf("ffmpeg_%s_wall_ms: %.2f ms\n", mode, wall / count * 1e3);
            std::printf("ffmpeg_%s_processor_ms: %.2f ms\n", mode, processorTime / count * 1e3);
        } else
            std::fprintf(stderr, "retime_bench: minterpolate (%s) took no measurable time beyond decoding\n", mode);
        if (std::string(mode) == "mci") {
            result.morphVsMci = sum[2] / count - total / compared;
            result.hasMci = true;
            std::printf("morph_vs_mci_db: %+.2f dB\n", result.morphVsMci);
            if (wall > 0) {
                // Wall against wall, as measured: under load the morph on every core loses more
                // than mci on one.
                std::printf("morph_vs_mci_speed: %.2f x\n", wall / time[2]);
                // Processor time against processor time: the work each side does per frame.
                if (processorTime > 0)
                    std::printf("morph_vs_mci_processor: %.2f x\n", processorTime / processor[2]);
                // mci runs on one thread, so on a quiet machine its wall time is its processor
                // time: that over the morph's wall time is the ratio a quiet run gives, and a
                // bound below it under load, which slows the morph's wall time and not mci's
                // processor time.
                if (processorTime > 0)
                    std::printf("morph_vs_mci_quiet_speed: %.2f x\n", processorTime / time[2]);
            }
        }
    }
    printLoad("after");
    std::fflush(stdout);
    return true;
}

}  // namespace

int main(int argc, char** argv) {
    unsetenv("DISPLAY");
    unsetenv("WAYLAND_DISPLAY");
    const int heldOut = argc > 2 ? std::max(1, std::atoi(argv[2])) : kHeldOut;
    std::vector<Clip> list;
    if (argc > 1)
        list.push_back({std::filesystem::path(argv[1]).stem().string(), argv[1]});
    else
        list = clips();
    if (list.empty()) {
        std::fprintf(stderr, "retime_bench: no clip to measure\n");
        return 1;
    }
    const auto displayBegin = Clock::now();
    plat::GLContext::display();
    std::printf("gl_display_open: %.1f ms\n", seconds(displayBegin) * 1e3);
    double worstVsDissolve = 1e9, worstVsMci = 1e9;
    bool ok = true;
    for (const Clip& clip : list) {
        std::printf("clip: %s\n", clip.name.c_str());
        Result result;
        if (!measure(clip.path, heldOut, clip.name, result)) {
            ok = false;
            continue;
        }
        worstVsDissolve = std::min(worstVsDissolve, result.morphVsDissolve);
        if (result.hasMci)
            worstVsMci = std::min(worstVsMci, result.morphVsMci);
    }
    if (list.size() > 1 && ok) {
        std::printf("clip: all\n");
        std::printf("worst_morph_vs_dissolve_db: %+.2f dB\n", worstVsDissolve);
        if (worstVsMci < 1e9)
            std::printf("worst_morph_vs_mci_db: %+.2f dB\n", worstVsMci);
    }
    return ok ? 0 : 1;
}
