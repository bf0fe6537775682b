// The document package at the size of a long edit: a one-hour movie timebase (25 fps, 90,000
// frames) with 50 probes tracked on every frame in both directions, five effects following the
// probes and a speed curve of 100 keys.  Saves the document as a package (the files synced to
// the disk, as every save does) and reads it back into a new document.
//
//   package_bench [folder]     (default: a temporary folder, removed afterwards)
//   package_bench --read PACKAGE
//
// Prints save_ms, load_ms (wall clock), save_cpu_ms, load_cpu_ms (processor time of every
// thread), save_minor_faults, load_minor_faults (pages first touched), heap_free_at_load (the
// memory the save left free, which the load takes before the system gives it fresh pages) and
// package_bytes.  With --read it only reads a package an earlier run kept in its folder, in a
// process that has done nothing else, as an editor just started opens a document: read_ms,
// read_cpu_ms and read_minor_faults.
#include "Ostrel/EXKeyFramedChannel.h"
#include "Sources/MCAnchor.h"
#include "Sources/MCComposition.h"
#include "Ostrel/EXTime.h"
#include "Ostrel/EXTimebase.h"
#include "Sources/MCDocument.h"
#include "Sources/MCMovieProbe.h"
#include "Sources/MCMovieSpeedWarper.h"
#include "Sources/MCMovieTracker.h"
#include "platform/KeyedArchive.h"

#include <QCoreApplication>
#include <QDirIterator>
#include <QFileInfo>
#include <QStandardPaths>
#include <QTemporaryDir>

#include <chrono>
#include <cstring>
#include <malloc.h>
#include <sys/resource.h>
#include <cstdio>
#include <ctime>
#include <cstdlib>

namespace {

// Processor time (every thread) and pages first touched, which a busy machine does not change
// as it does the wall clock.
rusage usage() {
    rusage u{};
    ::getrusage(RUSAGE_SELF, &u);
    return u;
}

double cpuMs(const rusage& a, const rusage& b) {
    auto ms = [](const timeval& t) { return double(t.tv_sec) * 1000.0 + double(t.tv_usec) / 1000.0; };
    return ms(b.ru_utime) + ms(b.ru_stime) - ms(a.ru_utime) - ms(a.ru_stime);
}

}  // namespace

int main(int argc, char** argv) {
    QStandardPaths::setTestModeEnabled(true);  // the recent-documents list of a bench stays out of the user's
    QCoreApplication app(argc, argv);
    using clock = std::chrono::steady_clock;
    if (argc == 3 && std::strcmp(argv[1], "--read") == 0) {
        const rusage u0 = usage();
        const auto t0 = clock::now();
        MCDocument read;
        QString error;
        if (!read.readFromPath(QString::fromLocal8Bit(argv[2]), &error)) {
            std::fprintf(stderr, "package_bench: %s\n", error.toLocal8Bit().constData());
            return 1;
        }
        const auto t1 = clock::now();
        const rusage u1 = usage();
        std::printf("read_ms: %.1f ms\n", std::chrono::duration<double, std::milli>(t1 - t0).count());
        std::printf("read_cpu_ms: %.1f ms\n", cpuMs(u0, u1));
        std::printf("read_minor_faults: %ld\n", u1.ru_minflt - u0.ru_minflt);
        return 0;
    }
    QTemporaryDir scratch;
    const QString folder = argc > 1 ? QString::fromLocal8Bit(argv[1]) : scratch.path();
    constexpr uint32_t kFrames = 25 * 3600;
    constexpr int kProbes = 50;

    MCDocument doc;
    auto timebase = EXTimebase::emptyTimebase();
    for (uint32_t k = 0; k < kFrames; ++k) timebase->appendTime(ex_time_value_make(600, int64_t(24) * k));
    doc.tracker()->setLoadedTimebase(timebase);
    for (int i = 0; i < kProbes; ++i) {
        auto probe = std::make_shared<MCMovieProbe>();
        doc.tracker()->insertObject_inProbesAtIndex(probe, size_t(i));
        probe->setReferencePosition_atTimeIndex(MCPoint{float(10 * i), 20}, 0);
        probe->setReferencePosition_atTimeIndex(MCPoint{float(10 * i), 700}, kFrames - 1);
        for (uint32_t k = 1; k + 1 < kFrames; ++k) {
            probe->setTrackedPosition_atTimeIndex(MCPoint{float(10 * i) + 0.001f * float(k % 97), 20 + 0.0075f * float(k)}, k, true);
            probe->setTrackedPosition_atTimeIndex(MCPoint{float(10 * i) - 0.001f * float(k % 89), 20 + 0.0075f * float(k)}, k, false);
        }
    }
    // Five effects, each following two probes.
    const char* kinds[] = {"Blur", "Color", "Text", "Particles", "Blur"};
    for (int i = 0; i < 5; ++i) {
        auto effect = doc.createCompositionWithTypeName(QString::fromLatin1(kinds[i]));
        if (!effect) {
            std::fprintf(stderr, "package_bench: no \"%s\" effect\n", kinds[i]);
            return 1;
        }
        const auto probes = doc.tracker()->probes();
        effect->setAnchors({MCAnchor::anchorWithProbe(probes[size_t(2 * i)]), MCAnchor::anchorWithProbe(probes[size_t(2 * i + 1)])});
    }
    auto channel = doc.speedWarper()->logSpeedChannel();
    for (int i = 0; i < 100; ++i)
        channel->setValue_forKeyframe(float(i % 7) * 0.25f - 0.75f, EXTime(ex_time_value_make(600, int64_t(i) * 21600)));

    if (std::getenv("PACKAGE_BENCH_PHASES")) {  // where the time goes
        // Processor time, which a busy machine does not inflate.
        std::clock_t a = std::clock();
        auto wa = clock::now();
        auto data = plat::KeyedArchiver::archivedData(plat::CodablePtr(doc.sharedTracker()), "root");
        std::clock_t b = std::clock();
        auto wb = clock::now();
        auto back = plat::KeyedUnarchiver::unarchivedValue(std::move(data), "root");
        std::clock_t c = std::clock();
        auto wc = clock::now();
        std::printf("phase_archive_cpu_ms: %.1f ms (wall %.1f ms)\nphase_unarchive_cpu_ms: %.1f ms (wall %.1f ms)\n",
                    1000.0 * double(b - a) / CLOCKS_PER_SEC, std::chrono::duration<double, std::milli>(wb - wa).count(),
                    1000.0 * double(c - b) / CLOCKS_PER_SEC, std::chrono::duration<double, std::milli>(wc - wb).count());
    }
    const QString package = QDir(folder).filePath(QStringLiteral("bench.magnet"));
    QDir(package).removeRecursively();
    const rusage u0 = usage();
    auto t0 = clock::now();
    QString error;
    if (!doc.writeToPath(package, &error)) {
        std::fprintf(stderr, "package_bench: %s\n", error.toLocal8Bit().constData());
        return 1;
    }
    auto t1 = clock::now();
    const rusage u1 = usage();
    const size_t heapFree = mallinfo2().fordblks;
    MCDocument read;
    if (!read.readFromPath(package, &error) || read.tracker()->probeCount() != kProbes ||
        read.tracker()->probes()[0]->recordCount() != kFrames || read.compositions().size() != 5) {
        std::fprintf(stderr, "package_bench: %s\n", error.isEmpty() ? "the document read back differs" : error.toLocal8Bit().constData());
        return 1;
    }
    auto t2 = clock::now();
    const rusage u2 = usage();

    qint64 bytes = 0;
    for (QDirIterator it(package, QDir::Files | QDir::Hidden, QDirIterator::Subdirectories); it.hasNext();)
        bytes += QFileInfo(it.next()).size();
    std::printf("# timed: wall clock of one save (files synced to the disk) and of one read of the package\n");
    std::printf("save_ms: %.1f ms\n", std::chrono::duration<double, std::milli>(t1 - t0).count());
    std::printf("load_ms: %.1f ms\n", std::chrono::duration<double, std::milli>(t2 - t1).count());
    std::printf("save_cpu_ms: %.1f ms\n", cpuMs(u0, u1));
    std::printf("load_cpu_ms: %.1f ms\n", cpuMs(u1, u2));
    std::printf("save_minor_faults: %ld\n", u1.ru_minflt - u0.ru_minflt);
    std::printf("load_minor_faults: %ld\n", u2.ru_minflt - u1.ru_minflt);
    std::printf("heap_free_at_load: %zu MB\n", heapFree >> 20);
    std::printf("package_bytes: %lld bytes\n", static_cast<long long>(bytes));
    if (argc <= 1) QDir(package).removeRecursively();
    return 0;
}
