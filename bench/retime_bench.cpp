// Slow-motion frame synthesis against the truth: every other frame of the movie is held out,
// each held-out frame is made again from its two neighbours by every method of the retimer, and
// the luma PSNR (dB, averaged over the held-out frames) and speed are printed; then the same
// for FFmpeg's minterpolate filter (mi_mode=mci and mi_mode=blend) run as a child process on the
// same frames.
//
// Usage: retime_bench [MOVIE [HELD_OUT_COUNT]]
//   With RETIME_BENCH_SHOTS=DIR, the first held-out frame of each method and the truth are
//   written there as PNG files.
//   Without a movie, a 1080p pan of 30 fps (see generatedMovie) is made once in the temporary
//   folder.
//   HELD_OUT_COUNT (default 10) frames 1, 3, 5, ... are held out.
//
// Timing, alike on both sides: the retimer's figures time only the synthesis of the held-out
// frames, its two source frames already decoded (the nearest method's call decodes them first);
// the corner analysis of a pair is included in morph_fps.  FFmpeg's figures are the wall time
// of `ffmpeg ... -vf select,minterpolate -f null -` minus that of the same command without
// minterpolate (decoding, selection and the output step), each the shortest of two or three
// runs, divided by the held-out count.
// Luma is 0.299 R + 0.587 G + 0.114 B of 8-bit RGB on both sides; FFmpeg's frames are compared
// with FFmpeg's own decoding of the held-out frames.
#include "Ostrel/EXTimebase.h"
#include "Sources/MCMovieParser.h"
#include "Sources/MCMovieRetimer.h"
#include "platform/Movie.h"

#include <QImage>

#include <unistd.h>

#include <chrono>
#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <string>
#include <vector>

namespace {

using Clock = std::chrono::steady_clock;

double seconds(Clock::time_point since) { return std::chrono::duration<double>(Clock::now() - since).count(); }

// A camera panning across a detailed still (9 and 4 pixels per frame), with a test pattern
// moving the other way over it: motion everywhere, and occlusions at the pattern's edges.
std::string generatedMovie() {
    const auto path = std::filesystem::temp_directory_path() / "tarvix-retime-bench-pan-1080p.mov";
    if (std::filesystem::exists(path))
        return path.string();
    const auto still = path.string() + ".part" + std::to_string(::getpid()) + ".png";
    const auto temp = path.string() + ".part" + std::to_string(::getpid()) + ".mov";
    const std::string makeStill = "ffmpeg -nostdin -y -v error -f lavfi -i mandelbrot=size=2560x1440 -frames:v 1 \"" +
                                  still + "\"";
    const std::string makeMovie =
        "ffmpeg -nostdin -y -v error -loop 1 -framerate 30 -i \"" + still +
        "\" -f lavfi -i testsrc2=size=400x300:rate=30 -filter_complex \"[0]crop=1920:1080:x='40+9*n':y='30+4*n'[bg];"
        "[bg][1]overlay=x='1300-12*n':y=600:format=yuv444\" -frames:v 61 -c:v libx264 -crf 12 -pix_fmt yuv420p \"" +
        temp + "\"";
    const bool made = std::system(makeStill.c_str()) == 0 && std::system(makeMovie.c_str()) == 0;
    std::filesystem::remove(still);
    if (!made)
        return {};
    std::filesystem::rename(temp, path);
    return path.string();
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

// The shortest of `runs` wall times of the command (-1 when it fails).
double wallTime(const std::string& command, int runs = 2) {
    double best = -1;
    for (int i = 0; i < runs; ++i) {
        const auto begin = Clock::now();
        if (std::system(command.c_str()) != 0)
            return -1;
        const double t = seconds(begin);
        best = best < 0 ? t : std::min(best, t);
    }
    return best;
}

}  // namespace

int main(int argc, char** argv) {
    unsetenv("DISPLAY");
    unsetenv("WAYLAND_DISPLAY");
    const std::string path = argc > 1 ? argv[1] : generatedMovie();
    const int heldOut = argc > 2 ? std::max(1, std::atoi(argv[2])) : 10;
    std::string error;
    auto movie = plat::Movie::open(path, &error);
    if (!movie) {
        std::fprintf(stderr, "retime_bench: %s\n", error.c_str());
        return 1;
    }
    const int frameCount = std::min<int>(int(movie->frameCount()), 2 * heldOut + 1);
    const int count = (frameCount - 1) / 2;
    if (count < 1) {
        std::fprintf(stderr, "retime_bench: the movie needs at least 3 frames\n");
        return 1;
    }
    const int w = movie->naturalWidth(), h = movie->naturalHeight();

    // The frame source sees only the even frames; the reference reads every frame.
    auto reference = std::make_shared<MCMovieParser>();
    reference->setMovie(plat::Movie::open(path));
    auto parser = std::make_shared<MCMovieParser>();
    parser->setMovie(movie);
    auto even = std::make_shared<EXTimebase>();
    for (int k = 0; k < frameCount; k += 2)
        even->appendTime(ex_time_value_make(movie->timeScale(), movie->frameTimes()[size_t(k)]));
    parser->setMovieTimebase(even);

    MCMovieRetimer retimer;
    retimer.setMovieParser(parser);
    double sum[3] = {0, 0, 0}, time[3] = {0, 0, 0}, cachedMorph = 0;
    for (int i = 0; i < count; ++i) {
        const int k = 2 * i + 1;
        const EXTimeValue t = ex_time_value_make(movie->timeScale(), movie->frameTimes()[size_t(k)]);
        reference->setCurrentTime(t);
        const plat::PixelBufferRef truth = reference->currentPixelBuffer();
        for (uint32_t method : {0u, 1u, 2u}) {
            retimer.setMethod(method);
            const auto begin = Clock::now();
            const plat::PixelBufferRef made = retimer.retimedImageAtTime(t);
            time[method] += seconds(begin);
            if (!made || !truth) {
                std::fprintf(stderr, "retime_bench: no picture for frame %d\n", k);
                return 1;
            }
            sum[method] += bufferPSNR(*made, *truth);
            if (const char* shots = std::getenv("RETIME_BENCH_SHOTS"); shots && i == 0) {
                savePNG(*made, std::string(shots) + "/method" + std::to_string(method) + ".png");
                savePNG(*truth, std::string(shots) + "/truth.png");
            }
        }
        const auto begin = Clock::now();
        retimer.retimedImageAtTime(t);  // the same pair again: corners from the cache
        cachedMorph += seconds(begin);
    }
    std::printf("movie: %s (%d x %d, %d held-out frames)\n", path.c_str(), w, h, count);
    std::printf("psnr_nearest: %.2f dB\n", sum[0] / count);
    std::printf("psnr_dissolve: %.2f dB\n", sum[1] / count);
    std::printf("psnr_morph: %.2f dB\n", sum[2] / count);
    std::printf("dissolve_fps: %.2f fps\n", count / time[1]);
    std::printf("morph_fps: %.2f fps\n", count / time[2]);
    std::printf("morph_cached_fps: %.2f fps\n", count / cachedMorph);
    std::fflush(stdout);

    // FFmpeg on the same frames: the even frames go in, minterpolate fills the gaps at the
    // movie's own rate, and the odd output frames are the held-out ones.
    const double rate = double(movie->timeScale()) / double(movie->frameDuration(0));
    char fps[32];
    std::snprintf(fps, sizeof fps, "%.6f", rate);
    const std::string input = "ffmpeg -nostdin -v error -i \"" + path + "\" -frames:v " + std::to_string(frameCount) + " ";
    const std::string select = "select='not(mod(n\\,2))'";
    const std::string truthCommand = input + "-f rawvideo -pix_fmt rgb24 -";
    const auto truthFrames = readFrames(truthCommand, w, h);
    const double baseline = wallTime(input + "-vf \"" + select + "\" -f null -", 3);
    for (const char* mode : {"mci", "blend"}) {
        const std::string filter = "-vf \"" + select + ",minterpolate=fps=" + fps + ":mi_mode=" + mode + "\" ";
        const double wall = wallTime(input + filter + "-f null -");
        const auto frames = readFrames(input + filter + "-f rawvideo -pix_fmt rgb24 -", w, h);
        double total = 0;
        int compared = 0;
        for (int i = 0; i < count; ++i) {
            const size_t k = size_t(2 * i + 1);
            if (k >= frames.size() || k >= truthFrames.size())
                break;
            total += psnr(lumaMSE(frames[k].data(), size_t(w) * 3, 3, truthFrames[k].data(), size_t(w) * 3, 3, w, h, 0, 0));
            ++compared;
        }
        if (compared == 0 || wall < 0) {
            std::fprintf(stderr, "retime_bench: ffmpeg minterpolate (%s) gave no frames\n", mode);
            continue;
        }
        std::printf("psnr_ffmpeg_%s: %.2f dB\n", mode, total / compared);
        if (wall > baseline)
            std::printf("ffmpeg_%s_fps: %.2f fps\n", mode, count / (wall - baseline));
        else
            std::fprintf(stderr, "retime_bench: minterpolate (%s) took no measurable time beyond decoding\n", mode);
    }
    return 0;
}
