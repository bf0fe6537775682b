// Decoding speed of the shared movie reader beside the ffmpeg command line on the same file.
//
//   movie_bench [movie | --non-square] [--busy N]
//
// With --busy N, N processor-bound threads run from the start to the end of the program, so
// that both sides are measured on a busy machine alike.
// Without an argument a 1080p H.264 movie with square pixels (B-frames, a key frame every 250
// frames, as many cameras write) is generated with the ffmpeg command line into the
// temporary folder; with --non-square the same at 1440x1080 stored, shown 1920x1080 (4:3
// pixels, as HDV cameras write), whose pictures the reader scales.  Figures:
//   open_ms              opening: probing and listing every frame time from the packets
//   seq_decode_fps       frames per second from opening the file (a fresh reader each round,
//                        the open included) to the last frame read in order as an ARGB
//                        picture (the conversion included), best of three rounds.  The frames
//                        are asked in a loop that does nothing else, as an analysis that keeps
//                        up with the decoder reads them (the reader keeps the frames read up to
//                        its budget, as for a playback, then decodes into the memory of those
//                        it lets go)
//   seq_decode_first_fps the first round of each side alone (nothing of the process warmed by
//                        an earlier round of ours), with decode_vs_ffmpeg_first its ratio
//   seq_cached_mb        decoder memory the reader keeps in its cache at the last frame
//   seq_picture_memory_mb  the reader's picture memory at the last frame (cache, pictures in
//                        flight and free ones)
//   ffmpeg_null_fps      frames per second of `ffmpeg -i movie -map 0:v:0 -f null -` from the
//                        start of the process (its own opening and probing included) to its
//                        exit, best of three rounds alternating with ours; it decodes without
//                        converting the pictures
//   decode_vs_ffmpeg     the ratio of the two
// Both sides are timed alike, wall clock from their start to their last frame; the program
// says so on a line starting with "#".
//   random_access_ms     mean time of a frame asked in random order (fresh reader)
//   backward_step_ms     mean time of a step back, from the last frame to the first, after
//                        the first step, stepping as fast as frames come; with its median and
//                        maximum (the maximum is a step onto the last frame of a GOP before
//                        the reader has finished decoding that GOP)
//   backward_step_paced_max_ms  the longest step back (the first left out) of 150 steps taken
//                        40 ms apart, the pace of a held arrow key
//   backward_step_after_pause_max_ms  the same for the next 150 steps, after a pause of
//                        1.5 s (the reader has freed its backward decoder meanwhile: it has
//                        caught up with the steps)
//   backward_step_after_play_max_ms  the longest of 150 steps back taken 40 ms apart after
//                        150 frames played forward from a key frame at the same pace (a
//                        fresh reader): the frames played stay for the steps back
//   gop_decode_ffmpeg_ms the wall time of `ffmpeg -ss T -i movie -frames:v G -f null -` for
//                        the GOP the paced walk steps into (its key frame at T, its G frames),
//                        its process start included, right after that walk
//   backward_step_max_vs_gop_decode  the longest wait of a step back of the fast and the
//                        paced walks over gop_decode_ffmpeg_ms (goal: at most about 1)
#include "platform/Movie.h"

#include <unistd.h>
#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <random>
#include <string>
#include <thread>
#include <vector>

namespace {

double now() {
    return std::chrono::duration<double>(std::chrono::steady_clock::now().time_since_epoch()).count();
}

std::string generated(bool nonSquare) {
    auto path = std::filesystem::temp_directory_path() /
                (nonSquare ? "tarvix-movie-bench-1440x1080-sar43-gop250.mp4" : "tarvix-movie-bench-1080p-gop250.mp4");
    if (std::filesystem::exists(path)) return path.string();
    std::string temp = path.string() + ".part" + std::to_string(::getpid()) + ".mp4";
    std::string command = std::string("ffmpeg -nostdin -y -v error -f lavfi -i testsrc2=size=") +
                          (nonSquare ? "1440x1080:rate=30 -vf setsar=4/3" : "1920x1080:rate=30") +
                          " -frames:v 600 -c:v libx264 -preset veryfast -bf 3 -g 250 -pix_fmt yuv420p '" + temp + "'";
    if (std::system(command.c_str()) != 0) return {};
    std::filesystem::rename(temp, path);
    return path.string();
}

// N threads that keep a processor each busy until the object goes.
class BusyThreads {
public:
    explicit BusyThreads(int count) {
        for (int i = 0; i < count; ++i)
            threads_.emplace_back([this] {
                volatile double x = 1;
                while (!stop_.load(std::memory_order_relaxed))
                    for (int k = 0; k < 100000; ++k) x = x * 1.0000001 + 1e-9;
            });
    }
    ~BusyThreads() {
        stop_ = true;
        for (auto& t : threads_) t.join();
    }

private:
    std::atomic<bool> stop_{false};
    std::vector<std::thread> threads_;
};

}  // namespace

int main(int argc, char** argv) {
    std::string argument;
    int busy = 0;
    for (int i = 1; i < argc; ++i) {
        const std::string a = argv[i];
        if (a == "--busy" && i + 1 < argc) busy = std::max(0, std::atoi(argv[++i]));
        else argument = a;
    }
    BusyThreads load(busy);
    if (busy > 0) std::printf("# %d processor-bound threads run while both sides are measured\n", busy);
    const std::string path =
        argument.empty() || argument == "--non-square" ? generated(!argument.empty()) : argument;
    if (path.empty()) {
        std::fprintf(stderr, "movie_bench: could not generate a movie (is ffmpeg installed?)\n");
        return 1;
    }
    std::string error;
    double opening = now();
    auto movie = plat::Movie::open(path, &error);
    opening = now() - opening;
    if (!movie) {
        std::fprintf(stderr, "movie_bench: %s\n", error.c_str());
        return 1;
    }
    const size_t n = movie->frameCount();
    std::printf("width: %d px\nheight: %d px\nframes: %zu frames\n", movie->naturalWidth(), movie->naturalHeight(), n);
    std::printf("open_ms: %.1f ms\n", opening * 1000.0);

    // Sequential, beside the command line on the same file, both timed from their start (our
    // open, its process) to their last frame.  Three rounds each, alternating, best of each:
    // the figures of a busy machine vary by more than the difference measured.
    const std::string command = "ffmpeg -nostdin -v error -i '" + path + "' -map 0:v:0 -f null -";
    double fps = 0, ffmpegFps = 0, firstFps = 0, firstFfmpegFps = 0;
    size_t cachedBytes = 0, pictureBytes = 0;
    bool ffmpegRan = true;
    for (int round = 0; round < 3; ++round) {
        double t0 = now();
        auto reader = plat::Movie::open(path);
        if (!reader) return 1;
        for (size_t k = 0; k < n; ++k)
            if (!reader->frameAtIndex(k)) std::fprintf(stderr, "frame %zu missing\n", k);
        const double roundFps = double(n) / (now() - t0);
        fps = std::max(fps, roundFps);
        if (round == 0) firstFps = roundFps;
        cachedBytes = std::max(cachedBytes, reader->stats().cachedBytes);
        pictureBytes = std::max(pictureBytes, reader->stats().pictureMemoryBytes);
        reader.reset();
        t0 = now();
        ffmpegRan = ffmpegRan && std::system(command.c_str()) == 0;
        const double roundFfmpegFps = double(n) / (now() - t0);
        ffmpegFps = std::max(ffmpegFps, roundFfmpegFps);
        if (round == 0) firstFfmpegFps = roundFfmpegFps;
    }
    std::printf("# timed alike: ours from Movie::open to the last ARGB frame (conversion included), read in a "
                "loop that does nothing else, ffmpeg from process start to exit (decode only); best of 3, "
                "alternating, and the first round alone\n");
    std::printf("seq_decode_fps: %.1f fps\n", fps);
    std::printf("seq_decode_first_fps: %.1f fps\n", firstFps);
    std::printf("seq_cached_mb: %.1f MB\n", double(cachedBytes) / double(1 << 20));
    std::printf("seq_picture_memory_mb: %.1f MB\n", double(pictureBytes) / double(1 << 20));
    if (ffmpegRan) {
        std::printf("ffmpeg_null_fps: %.1f fps\n", ffmpegFps);
        std::printf("ffmpeg_null_first_fps: %.1f fps\n", firstFfmpegFps);
        std::printf("decode_vs_ffmpeg: %.2f x\n", fps / ffmpegFps);
        std::printf("decode_vs_ffmpeg_first: %.2f x\n", firstFps / firstFfmpegFps);
    }

    // Random access on a fresh reader (no cache from the sequential pass).
    auto random = plat::Movie::open(path);
    std::vector<size_t> order(n);
    for (size_t k = 0; k < n; ++k) order[k] = k;
    std::shuffle(order.begin(), order.end(), std::mt19937(1));
    order.resize(std::min<size_t>(n, 60));
    double t0 = now();
    for (size_t k : order) random->frameAtIndex(k);
    std::printf("random_access_ms: %.2f ms\n", (now() - t0) * 1000.0 / double(order.size()));

    // Backward steps on a fresh reader, the first (a seek and a GOP) left out.
    auto backward = plat::Movie::open(path);
    backward->frameAtIndex(n - 1);
    std::vector<double> steps;
    for (size_t k = n - 1; k-- > 0;) {
        double s = now();
        backward->frameAtIndex(k);
        steps.push_back((now() - s) * 1000.0);
    }
    if (!steps.empty()) {
        double total = 0;
        for (double s : steps) total += s;
        std::vector<double> sorted = steps;
        std::sort(sorted.begin(), sorted.end());
        std::printf("backward_step_ms: %.2f ms\n", total / double(steps.size()));
        std::printf("backward_step_median_ms: %.2f ms\n", sorted[sorted.size() / 2]);
        std::printf("backward_step_max_ms: %.2f ms\n", sorted.back());
    }

    // Backward at a user's pace: the reader decodes the GOP before while the steps go through
    // the one it has.
    auto paced = plat::Movie::open(path);
    paced->frameAtIndex(n - 1);
    double pacedMax = 0;
    for (size_t k = n - 1, steps = 0; k-- > 0 && steps < 150; ++steps) {
        std::this_thread::sleep_for(std::chrono::milliseconds(40));
        double s = now();
        paced->frameAtIndex(k);
        pacedMax = std::max(pacedMax, (now() - s) * 1000.0);
    }
    if (n > 1) std::printf("backward_step_paced_max_ms: %.2f ms\n", pacedMax);

    // The GOP the paced walk stepped into, decoded by the command line at the same moment.
    const size_t walkedTo = n > 151 ? n - 151 : 0;
    size_t gopKey = walkedTo;
    while (gopKey > 0 && !movie->isKeyFrame(gopKey)) --gopKey;
    size_t gopEnd = gopKey + 1;
    while (gopEnd < n && !movie->isKeyFrame(gopEnd)) ++gopEnd;
    if (gopEnd < n || gopKey > 0) {
        char seek[64];
        std::snprintf(seek, sizeof seek, "%.6f",
                      double(movie->frameTimes()[gopKey]) / double(movie->timeScale()));
        const std::string gopCommand = "ffmpeg -nostdin -v error -ss " + std::string(seek) + " -i '" + path +
                                       "' -map 0:v:0 -frames:v " + std::to_string(gopEnd - gopKey) + " -f null -";
        const double g0 = now();
        if (std::system(gopCommand.c_str()) == 0) {
            const double gopMs = (now() - g0) * 1000.0;
            const double worst = std::max(pacedMax, steps.empty() ? 0.0 : *std::max_element(steps.begin(), steps.end()));
            std::printf("# the GOP of frames %zu-%zu, decoded by `ffmpeg -ss T -i movie -frames:v %zu -f null -`, "
                        "process start to exit\n", gopKey, gopEnd - 1, gopEnd - gopKey);
            std::printf("gop_decode_ffmpeg_ms: %.1f ms\n", gopMs);
            std::printf("backward_step_max_vs_gop_decode: %.2f x\n", worst / gopMs);
        }
    }

    // The walk goes on after a pause longer than the reader keeps its backward decoder: the
    // next steps wait for a new decoder only, not for the file to be opened again.
    std::this_thread::sleep_for(std::chrono::milliseconds(1500));
    double resumedMax = 0;
    for (size_t k = n > 151 ? n - 151 : 0, steps = 0; k-- > 0 && steps < 150; ++steps) {
        std::this_thread::sleep_for(std::chrono::milliseconds(40));
        double s = now();
        paced->frameAtIndex(k);
        resumedMax = std::max(resumedMax, (now() - s) * 1000.0);
    }
    if (n > 151) std::printf("backward_step_after_pause_max_ms: %.2f ms\n", resumedMax);

    // Played at 25 frames a second from a key frame, then stepped back over what was played.
    size_t playFrom = 0;
    for (size_t k = n / 3; k + 151 < n && !playFrom; ++k)
        if (movie->isKeyFrame(k)) playFrom = k;
    if (n > playFrom + 151) {
        auto played = plat::Movie::open(path);
        for (size_t k = playFrom; k <= playFrom + 150; ++k) {
            std::this_thread::sleep_for(std::chrono::milliseconds(40));
            played->frameAtIndex(k);
        }
        double afterPlayMax = 0;
        for (size_t k = playFrom + 150; k-- > playFrom;) {
            std::this_thread::sleep_for(std::chrono::milliseconds(40));
            double s = now();
            played->frameAtIndex(k);
            afterPlayMax = std::max(afterPlayMax, (now() - s) * 1000.0);
        }
        std::printf("backward_step_after_play_max_ms: %.2f ms\n", afterPlayMax);
    }
    return 0;
}
