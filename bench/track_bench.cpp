// Speed of two-way probe tracking on a full-HD movie, beside the speed at which the ffmpeg
// command line decodes the same file.  Ten probes get references on the first and the last
// frame, so both passes track them over every frame in between.
//
// Both sides are timed alike, wall clock from their start to their last frame, best of three
// rounds taken alternately: a run from opening the file (plat::Movie::open, the frame list)
// and handing it to the tracker through the last tracking step (every picture decoded and
// turned grey on the way), and ffmpeg from the start of its process (its own opening and
// probing included) to its exit.  The program says so on a line starting with "#".
//
// Figures:
//   ffmpeg_decode_fps   frames per second of `ffmpeg -f null` (decodes without converting)
//   track_fps           movie frames per second of the whole two-way run, open included
//                       (N frames / time)
//   track_visits_fps    frames visited per second (each frame is visited once per direction)
//   track_vs_ffmpeg     track_fps / ffmpeg_decode_fps
//   forward_pass_fps    movie frames per second of a forward-only run over the same frames
//   decoded_frames      pictures the reader decoded during the first two-way run (N: no
//                       re-decoding)
//   peak_memory         the process's peak resident memory after all runs (the grey images
//                       kept for the backward pass, about 2.2 MB per 1080p frame, dominate)
//
// Usage: track_bench [movie]   (default: a generated 1080p, 25 fps, 120-frame H.264 movie)

#include "Ostrel/EXTimebase.h"
#include "Ostrel/EXTimedBoolean.h"
#include "Sources/MCMovieParser.h"
#include "Sources/MCMovieProbe.h"
#include "Sources/MCMovieTracker.h"
#include "platform/Movie.h"

#include <unistd.h>
#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <string>

namespace {

double now() {
    return std::chrono::duration<double>(std::chrono::steady_clock::now().time_since_epoch()).count();
}

std::string generatedMovie() {
    std::string path = (std::filesystem::temp_directory_path() / "tarvix_track_bench_1080p.mov").string();
    if (std::filesystem::exists(path))
        return path;
    std::string temp = path + ".part" + std::to_string(::getpid()) + ".mov";
    std::string command = "ffmpeg -y -v error -f lavfi -i testsrc2=size=1920x1080:rate=25 -frames:v 120 "
                          "-c:v libx264 -preset veryfast -g 50 -pix_fmt yuv420p \"" + temp + "\"";
    if (std::system(command.c_str()) != 0) {
        std::fprintf(stderr, "track_bench: could not generate the movie with ffmpeg\n");
        std::exit(1);
    }
    std::filesystem::rename(temp, path);
    return path;
}

// One decode of the whole file by the ffmpeg command line, from process start to exit.
double ffmpegDecodeSeconds(const std::string& path) {
    std::string command = "ffmpeg -nostdin -v error -i \"" + path + "\" -map 0:v:0 -f null - >/dev/null 2>&1";
    double start = now();
    if (std::system(command.c_str()) != 0) {
        std::fprintf(stderr, "track_bench: ffmpeg could not decode %s\n", path.c_str());
        std::exit(1);
    }
    return now() - start;
}

// Peak resident memory of this process in MB (VmHWM), 0 when unknown.
double peakMemoryMB() {
    std::ifstream status("/proc/self/status");
    std::string key;
    while (status >> key) {
        if (key == "VmHWM:") {
            double kb = 0;
            status >> kb;
            return kb / 1024.0;
        }
        status.ignore(1 << 12, '\n');
    }
    return 0;
}

}  // namespace

int main(int argc, char** argv) {
    std::string path = argc > 1 ? argv[1] : generatedMovie();
    std::string error;
    auto movie = plat::Movie::open(path, &error);
    if (!movie) {
        std::fprintf(stderr, "track_bench: %s\n", error.c_str());
        return 1;
    }
    const size_t frames = movie->frameCount();

    MCMovieTracker tracker;
    tracker.setSceneBreaks(EXTimedBoolean::timedBooleanWithValue(false));
    tracker.setMovie(movie);
    auto timebase = tracker.movieTimebase();
    const float w = float(movie->naturalWidth()), h = float(movie->naturalHeight());
    for (int i = 0; i < 10; ++i) {
        MCPoint p{w * (0.1f + 0.08f * float(i)), h * (0.2f + 0.06f * float(i))};
        tracker.movieParser()->gotoBeginning();
        auto probe = tracker.addProbe(p, timebase->beginning());
        probe->setReferencePosition_atTimeIndex(p, uint32_t(frames - 1));
    }
    // The best of three two-way runs, each from a fresh open of the file, alternating with
    // ffmpeg's decode (each run tracks everything again).
    double seconds = 1e30, ffmpegSeconds = 1e30;
    unsigned long long decoded = 0;
    for (int run = 0; run < 3; ++run) {
        tracker.resetTracking();
        double start = now();
        auto fresh = plat::Movie::open(path, &error);
        if (!fresh) {
            std::fprintf(stderr, "track_bench: %s\n", error.c_str());
            return 1;
        }
        tracker.setMovie(fresh);
        tracker.trackProbes();  // no application: the steps run on this thread
        seconds = std::min(seconds, now() - start);
        if (run == 0)
            decoded = fresh->stats().framesDecoded;
        ffmpegSeconds = std::min(ffmpegSeconds, ffmpegDecodeSeconds(path));
        if (tracker.trackingStatus() != MCTrackingSucceeded) {
            std::fprintf(stderr, "track_bench: tracking failed: %s\n", tracker.trackingError().c_str());
            return 1;
        }
    }
    const int visits = tracker.stepCount();

    // The forward pass alone, tracked again from scratch.
    tracker.resetTracking();
    tracker.setDualWay(false);
    const double forwardStart = now();
    tracker.trackProbes();
    double forwardSeconds = now() - forwardStart;

    double ffmpegFps = double(frames) / ffmpegSeconds;
    double trackFps = double(frames) / seconds;
    std::printf("# timed alike: ours from Movie::open through the last tracking step, ffmpeg from "
                "process start to exit (decode only); best of 3, alternating\n");
    std::printf("frames: %zu frames\n", frames);
    std::printf("ffmpeg_decode_fps: %.1f fps\n", ffmpegFps);
    std::printf("track_fps: %.1f fps\n", trackFps);
    std::printf("track_visits_fps: %.1f fps\n", double(visits) / seconds);
    std::printf("forward_pass_fps: %.1f fps\n", double(frames) / forwardSeconds);
    std::printf("track_vs_ffmpeg: %.2f x\n", trackFps / ffmpegFps);
    std::printf("decoded_frames: %llu frames\n", decoded);
    std::printf("peak_memory: %.0f MB\n", peakMemoryMB());
    return 0;
}
