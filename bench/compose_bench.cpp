// The compositor's speed: milliseconds per frame of a movie composed with 0, 1 and 3 effects
// (blur, image, text; each frame a quarter of the picture wide, read-back of the result
// included), and the time to render one thumbnail of each effect of the library.
//
// Then a document of 2000 effects naming one composition is opened: the time of its read (the
// effects' programs made) and to its first composed frame (2000 blurs drawn), and the process's peak memory by then (the decoded frames of the
// measures before included).
//
//   compose_bench [MOVIE]   (without a movie: a generated 1080p one, 48 frames)
//
// Frames are decoded before the clock starts; each figure is the median over the frames,
// after one warm-up pass.
#include <QGuiApplication>
#include <QStandardPaths>
#include <QTemporaryDir>

#include <sys/resource.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <string>
#include <vector>

#include "Ostrel/EXCompositionRenderer.h"
#include "Sources/MCComposition.h"
#include "Sources/MCCompositionLibrary.h"
#include "Sources/MCDocument.h"
#include "Sources/MCRenderer.h"
#include "platform/FilterImage.h"
#include "platform/Movie.h"

namespace {

using Clock = std::chrono::steady_clock;

double median(std::vector<double> v) {
    std::sort(v.begin(), v.end());
    return v.empty() ? 0 : v[v.size() / 2];
}

}  // namespace

int main(int argc, char** argv) {
    unsetenv("DISPLAY");
    qputenv("QT_QPA_PLATFORM", "offscreen");
    QStandardPaths::setTestModeEnabled(true);
    QGuiApplication app(argc, argv);

    std::string path = argc > 1 ? argv[1] : "";
    const QTemporaryDir generated;  // the input made here, removed at the end
    if (path.empty()) {
        if (!generated.isValid()) {
            std::fprintf(stderr, "compose_bench: no temporary folder for the input movie\n");
            return 1;
        }
        path = generated.filePath(QStringLiteral("compose_bench_1080p.mov")).toStdString();
        std::string command = "ffmpeg -y -v error -f lavfi -i testsrc2=size=1920x1080:rate=25 -frames:v 48 "
                              "-c:v libx264 -pix_fmt yuv420p " + path;
        if (std::system(command.c_str()) != 0) {
            std::fprintf(stderr, "compose_bench: ffmpeg could not make the input movie\n");
            return 1;
        }
    }
    std::string error;
    auto movie = plat::Movie::open(path, &error);
    if (!movie) {
        std::fprintf(stderr, "compose_bench: %s\n", error.c_str());
        return 1;
    }
    std::vector<plat::FilterImage> frames;
    std::vector<EXTimeValue> times;
    for (size_t k = 0; k < std::min<size_t>(movie->frameCount(), 48); ++k) {
        frames.push_back(plat::FilterImage::fromPixelBuffer(movie->frameAtIndex(k)));
        times.push_back(ex_time_value_make(movie->timeScale(), movie->frameTimes()[k]));
    }

    MCDocument doc;
    QString why;
    if (!doc.setMovieWithFilename(QString::fromStdString(path), &why)) {
        std::fprintf(stderr, "compose_bench: %s\n", why.toUtf8().constData());
        return 1;
    }
    MCRenderer& renderer = *doc.renderer();
    auto pass = [&] {
        std::vector<double> ms;
        for (size_t k = 0; k < frames.size(); ++k) {
            auto start = Clock::now();
            plat::FilterImage out = renderer.renderToImageAtTime(times[k], frames[k]);
            ms.push_back(std::chrono::duration<double, std::milli>(Clock::now() - start).count());
            if (out.extent().isEmpty()) std::fprintf(stderr, "compose_bench: frame %zu not composed\n", k);
        }
        return median(ms);
    };
    auto measure = [&](const char* name) {
        pass();  // warm-up: uploads, shader compilation, buffers
        std::printf("%s: %.2f ms\n", name, pass());
        std::fflush(stdout);
    };
    std::printf("# timed: wall clock of each frame's composition with its read-back (frames decoded before), median over the frames after one warm-up pass; thumbnails each from the call to its image, median\n");
    measure("compose_0_ms");
    const char* effects[] = {"Blur", "Image", "Text"};
    for (int i = 0; i < 3; ++i) {
        auto effect = doc.createCompositionWithTypeName(effects[i]);
        if (!effect || !effect->renderer()) {
            std::fprintf(stderr, "compose_bench: no working \"%s\" effect\n", effects[i]);
            return 1;
        }
        effect->setFrameTx(-0.5 + 0.5 * i, 0, 0.2, 0.25);
        if (i == 0) measure("compose_1_ms");
    }
    measure("compose_3_ms");

    // Thumbnails: one renderer per composition, as the library makes them.
    auto& library = MCCompositionLibrary::sharedCompositionLibrary();
    std::vector<double> ms;
    auto picture = QVariant::fromValue(MCComposition::defaultImage());
    for (const auto& entry : library.compositionEntries()) {
        auto start = Clock::now();
        auto r = EXCompositionRenderer::create(entry.path.toStdString(), 90, 54);
        if (!r) continue;
        for (const char* key : {"inputImage", "Image", "inputFrame"})
            if (r->quartzRenderer()->hasInput(key)) r->setValue(key, picture);
        r->bitmapImageForTime(0.9);
        ms.push_back(std::chrono::duration<double, std::milli>(Clock::now() - start).count());
    }
    std::printf("thumbnail_ms: %.2f ms\n", median(ms));

    // A document of 2000 effects naming one composition, saved and opened again: the time from
    // the read to the first composed frame, and what the process holds at most by then.
    {
        const QString package = generated.isValid() ? generated.filePath(QStringLiteral("many.magnet"))
                                                     : QStringLiteral("compose_bench_many.magnet");
        {
            MCDocument made;
            if (!made.setMovieWithFilename(QString::fromStdString(path), &why)) return 1;
            for (int i = 0; i < 2000; ++i) {
                auto effect = std::make_shared<MCComposition>();
                effect->setName(QStringLiteral("Blur %1").arg(i + 1));
                effect->setRendererWithName(QStringLiteral("Blur"));
                made.insertObjectInCompositionsAtIndex(effect, i);
            }
            if (!made.writeToPath(package, &why)) {
                std::fprintf(stderr, "compose_bench: %s\n", why.toUtf8().constData());
                return 1;
            }
        }
        const auto start = Clock::now();
        MCDocument opened;
        if (!opened.readFromPath(package, &why)) {
            std::fprintf(stderr, "compose_bench: %s\n", why.toUtf8().constData());
            return 1;
        }
        opened.loadPendingMovieIfNeeded();
        const double read = std::chrono::duration<double>(Clock::now() - start).count();
        opened.renderer()->renderToImageAtTime(times[0], frames[0]);
        const double seconds = std::chrono::duration<double>(Clock::now() - start).count();
        rusage usage{};
        getrusage(RUSAGE_SELF, &usage);
        std::printf("effects_2000_one_composition_read_s: %.2f s\n", read);
        std::printf("effects_2000_one_composition_first_frame_s: %.2f s\n", seconds);
        std::printf("process_peak_mb: %.0f MB\n", double(usage.ru_maxrss) / 1024);
    }
    return 0;
}
