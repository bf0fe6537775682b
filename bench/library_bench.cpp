// The effect library's start-up with large thumbnails in the user's compositions folder: eight
// compositions, each with a ".png" of 4000 x 4000 pixels (some 60 KB on the disk) beside it, as
// a user gets by saving a picture from a camera or a drawing program as a thumbnail.  Loads the
// library once and prints the time, the peak memory of the process and the largest thumbnail.
//
//   library_bench [folder]     ("<data folder>/Tarvix/Compositions"; default: the eight, made in a
//                               temporary folder by a child process, so that making them costs
//                               this process no memory)
//
// Prints load_ms, peak_rss_mb, thumbnail_max_px and compositions.
#include "Sources/MCCompositionLibrary.h"
#include "platform/Bundle.h"

#include <QDir>
#include <QFile>
#include <QGuiApplication>
#include <QImage>
#include <QPainter>
#include <QTemporaryDir>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>

#include <sys/resource.h>
#include <sys/wait.h>
#include <unistd.h>

namespace {

constexpr int kCompositions = 8;
constexpr int kSide = 4000;

// The eight compositions in `folder`: copies of the built-in blur, each with a large picture.
bool makeFolder(const QString& folder, const QString& builtIn) {
    QImage picture(kSide, kSide, QImage::Format_RGB32);
    picture.fill(QColor(40, 90, 160));
    {
        QPainter painter(&picture);
        painter.setPen(QPen(Qt::white, 40));
        painter.drawEllipse(QRect(400, 400, kSide - 800, kSide - 800));
    }
    for (int i = 0; i < kCompositions; ++i) {
        const QString base = QDir(folder).filePath(QStringLiteral("Large %1").arg(i + 1));
        if (!QFile::copy(builtIn + "/Blur.qtz", base + ".qtz") || !picture.save(base + ".png")) return false;
    }
    return true;
}

}  // namespace

int main(int argc, char** argv) {
    if (qEnvironmentVariableIsEmpty("QT_QPA_PLATFORM")) qputenv("QT_QPA_PLATFORM", "offscreen");
    QTemporaryDir scratch;
    const QString folder = argc > 1 ? QString::fromLocal8Bit(argv[1]) : scratch.path() + "/Tarvix/Compositions";
    if (argc <= 1) {
        QDir().mkpath(folder);
        const pid_t child = ::fork();
        if (child == 0) {
            QGuiApplication app(argc, argv);
            ::_exit(makeFolder(folder, MCCompositionLibrary::builtInFolder()) ? 0 : 1);
        }
        int status = 0;
        if (child < 0 || ::waitpid(child, &status, 0) != child || !WIFEXITED(status) || WEXITSTATUS(status) != 0) {
            std::fprintf(stderr, "library_bench: the compositions could not be made in %s\n", qPrintable(folder));
            return 1;
        }
    }
    QGuiApplication app(argc, argv);
    // The folder is "<data folder>/Tarvix/Compositions".
    MCCompositionLibrary::setDataFolders({QDir(folder + "/../..").absolutePath()});

    const auto start = std::chrono::steady_clock::now();
    MCCompositionLibrary& library = MCCompositionLibrary::sharedCompositionLibrary();  // loads it
    const double ms = std::chrono::duration<double, std::milli>(std::chrono::steady_clock::now() - start).count();

    struct rusage usage {};
    ::getrusage(RUSAGE_SELF, &usage);
    int largest = 0, listed = 0;
    for (const MCCompositionEntry& e : library.compositionEntries()) {
        ++listed;
        largest = std::max({largest, e.image.width(), e.image.height()});
        if (!e.imageError.isEmpty()) std::fprintf(stderr, "%s\n", qPrintable(e.imageError));
    }
    std::printf("load_ms: %.1f ms\n", ms);
    std::printf("peak_rss_mb: %.1f MB\n", double(usage.ru_maxrss) / 1024.0);
    std::printf("thumbnail_max_px: %d px\n", largest);
    std::printf("compositions: %d\n", listed);
    return 0;
}
