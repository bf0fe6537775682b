// Speed of the stabilisation analysis beside the ffmpeg command line's decode of the same file,
// the cost of rendering one stabilised frame, and (given OUT) the automatically stabilised
// movie itself, so that anyone can look at the result.
//
//   stab_bench [MOVIE] [OUT.mov] [--softness N] [--border black|clamp|mirror] [--scale F]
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
#include "Ostrel/EXMovieBuilder2.h"
#include "Ostrel/EXTimebase.h"
#include "Sources/MCMovieParser.h"
#include "Sources/MCMovieStabilizer.h"
#include "platform/FilterImageContext.h"
#include "platform/Movie.h"
#include "platform/PixelBuffer.h"

#include <QCoreApplication>
#include <QEventLoop>

#include <sys/resource.h>
#include <unistd.h>
#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <string>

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

}  // namespace

int main(int argc, char** argv) {
    QCoreApplication app(argc, argv);
    std::string input, output, border = "black";
    double softness = 30, scale = 1;
    for (int i = 1; i < argc; ++i) {
        std::string a = argv[i];
        if (a == "--softness" && i + 1 < argc) softness = std::atof(argv[++i]);
        else if (a == "--scale" && i + 1 < argc) scale = std::atof(argv[++i]);
        else if (a == "--border" && i + 1 < argc) border = argv[++i];
        else if (input.empty()) input = a;
        else output = a;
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
