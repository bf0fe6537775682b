#include "Sources/MCAnchor.h"
#include "Sources/MCApplicationController.h"
#include "Sources/MCComposition.h"
#include "Sources/MCMovieRetimer.h"
#include "Sources/MCCaptureController.h"
#include "Sources/MCDocument.h"
#include "Sources/MCMovieProbe.h"
#include "Sources/MCMovieSpeedWarper.h"
#include "Sources/MCMovieStabilizer.h"
#include "Sources/MCSceneSegment.h"
#include "Sources/MCMovieTracker.h"
#include "Ostrel/EXKeyFramedChannel.h"
#include "Ostrel/EXTime.h"
#include "Ostrel/EXTimeValue.h"
#include "Ostrel/EXTimebase.h"
#include "Ostrel/EXTimedBoolean.h"
#include "platform/FilterImage.h"
#include "platform/FilterImageContext.h"
#include "platform/KeyedArchive.h"
#include "platform/Movie.h"
#include "platform/PixelBuffer.h"
#include "platform/WritableMovie.h"

#include "EventWait.h"
#include "NotFiles.h"
#include "TestSupport.h"

#include <QCoreApplication>
#include <QDir>
#include <QFile>
#include <QFileInfo>
#include <QStandardPaths>
#include <gtest/gtest.h>
#include <opencv2/core.hpp>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <chrono>
#include <filesystem>
#include <fstream>
#include <functional>
#include <cstring>
#include <random>
#include <set>
#include <thread>

#include <csignal>
#include <cstdio>
#include <cstdlib>
#include <mutex>
#include <utility>

#include <fcntl.h>
#include <poll.h>
#include <sys/fanotify.h>
#include <sys/resource.h>
#include <sys/stat.h>
#include <sys/syscall.h>
#include <sys/sysmacros.h>
#include <sys/wait.h>
#include <unistd.h>

// The disk syncs of this process, seen at the system calls themselves: these two replace the C
// library's for every caller linked into the test program (the save among them), make the same
// system call and note the file or folder it synced, by device and inode.
namespace durable {
std::mutex mutex;
std::set<std::pair<dev_t, ino_t>> synced;  // guarded by mutex

void note(int fd) {
    struct stat st {};
    if (::fstat(fd, &st) != 0) return;
    std::lock_guard lock(mutex);
    synced.emplace(st.st_dev, st.st_ino);
}
bool wasSynced(const std::string& path) {
    struct stat st {};
    if (::stat(path.c_str(), &st) != 0) return false;
    std::lock_guard lock(mutex);
    return synced.count({st.st_dev, st.st_ino}) > 0;
}
void forget() {
    std::lock_guard lock(mutex);
    synced.clear();
}
}  // namespace durable

extern "C" int fsync(int fd) {
    const long result = ::syscall(SYS_fsync, fd);
    if (result == 0) durable::note(fd);
    return int(result);
}
extern "C" int fdatasync(int fd) {
    const long result = ::syscall(SYS_fdatasync, fd);
    if (result == 0) durable::note(fd);
    return int(result);
}

namespace {

namespace fs = std::filesystem;

const bool settingsInTestFolder = [] {
    tarvix_test::homeOfThisProcess();
    QStandardPaths::setTestModeEnabled(true);
    return true;
}();

// 320x240, 25 fps, 30 frames.
std::string movie() {
    return tarvix_test::ffmpegFixture("package_320x240_25.mov",
                                      "-f lavfi -i testsrc2=size=320x240:rate=25 -frames:v 30 -c:v libx264 -g 10 -pix_fmt yuv420p");
}
// The same size at another rate: other frame times.
std::string otherMovie() {
    return tarvix_test::ffmpegFixture("package_320x240_30.mov",
                                      "-f lavfi -i testsrc2=size=320x240:rate=30 -frames:v 30 -c:v libx264 -g 10 -pix_fmt yuv420p");
}

QString q(const std::string& s) { return QString::fromStdString(s); }
std::string contentsFile(const QString& package, const char* name) {
    return QDir(package).filePath(QStringLiteral("Contents/") + QLatin1String(name)).toStdString();
}
std::vector<uint8_t> bytesOf(const std::string& path) {
    auto b = tarvix_test::readFile(path);
    return {b.begin(), b.end()};
}
void writeBytes(const std::string& path, const std::vector<uint8_t>& bytes) {
    std::ofstream(path, std::ios::binary | std::ios::trunc)
        .write(reinterpret_cast<const char*>(bytes.data()), std::streamsize(bytes.size()));
}
void writeText(const std::string& path, const std::string& text) { std::ofstream(path) << text; }
ino_t inodeOf(const std::string& path) {
    struct stat st {};
    return ::stat(path.c_str(), &st) == 0 ? st.st_ino : 0;
}

// A document with everything the package holds today: the movie, two probes with references
// and tracked records, a speed curve, a scene break and the picture settings.
void fillDocument(MCDocument& doc, const std::string& moviePath) {
    ASSERT_TRUE(doc.setMovieWithFilename(q(moviePath)));
    auto* tracker = doc.tracker();
    doc.setOutputTime(ex_time_value_make(25, 5));
    auto a = tracker->addProbe(MCPoint{100, 80}, doc.inputTime());
    a->setReferencePosition_atTime(MCPoint{140, 90}, ex_time_value_make(25, 20));
    auto b = tracker->addProbe(MCPoint{200, 150}, doc.inputTime());
    b->setReferencePosition_atTime(MCPoint{210, 120}, ex_time_value_make(25, 25));
    a->setSelH(0.25);
    tracker->setDualWay(false);
    doc.speedWarper()->logSpeedChannel()->setValue_forKeyframe(-1.0f, EXTime(ex_time_value_make(25, 5)));
    doc.speedWarper()->logSpeedChannel()->setValue_forKeyframe(0.5f, EXTime(ex_time_value_make(25, 15)));
    // The stabiliser's analysis, settings and a scene with its own correction.
    bool analysed = false;
    ASSERT_TRUE(doc.stabilizeMovie([&] { analysed = true; }));
    ASSERT_TRUE(tarvix_test::waitForEvents("the analysis to finish", [&] { return analysed; },
                                           [&] { return "the analysis at " + std::to_string(doc.progress()); }));
    auto* stabilizer = doc.stabilizer();
    stabilizer->setSoftness(12);
    stabilizer->setBorderMode(MCStabilizerBorderMirror);
    stabilizer->setStabilizeR(false);
    stabilizer->setStabilizationMode(MCStabilizationManual);
    stabilizer->setProbeAnchorEnabled(1, false);
    stabilizer->setStabilized(true);
    doc.setOutputTime(ex_time_value_make(25, 12));
    ASSERT_TRUE(doc.defineSceneBreak());
    ASSERT_EQ(doc.sceneSegments().size(), 2u);
    doc.sceneSegments()[1]->setTx(3.5f);
    doc.sceneSegments()[1]->setAngle(0.125f);
    doc.sceneSegments()[1]->setScale(1.25f);
    // Effects with anchors, parameters and a time limit; the retimer's settings.
    auto blur = doc.createCompositionWithTypeName("Blur");
    auto color = doc.createCompositionWithTypeName("Color");
    ASSERT_TRUE(blur && color);
    blur->setAnchors({MCAnchor::anchorWithProbe(a), MCAnchor::anchorWithProbe(b)});
    blur->setRendererParam("strength", 0.75);
    blur->setRendererParam("label", QStringLiteral("kept"));
    color->setTimeLimited(true);
    color->setStartTime(0.2);
    color->setEndTime(0.8);
    doc.retimer()->setAccuracyLevel(2);
    doc.retimer()->setFrameRate(50);
    doc.setCropFrame(QRectF(10, 12, 200.5, 150));
    doc.setCropped(true);
    doc.setRotation(3);
    doc.setHorizontalFlip(true);
    doc.setUsesRetiming(true);
}

// Equality of everything archived today.
void expectSameDocument(MCDocument& a, MCDocument& b) {
    EXPECT_EQ(a.cropFrame(), b.cropFrame());
    EXPECT_EQ(a.cropped(), b.cropped());
    EXPECT_EQ(a.rotation(), b.rotation());
    EXPECT_EQ(a.horizontalFlip(), b.horizontalFlip());
    EXPECT_EQ(a.verticalFlip(), b.verticalFlip());
    EXPECT_EQ(a.usesRetiming(), b.usesRetiming());
    EXPECT_EQ(a.tracker()->dualWay(), b.tracker()->dualWay());
    ASSERT_EQ(a.tracker()->probeCount(), b.tracker()->probeCount());
    for (int i = 0; i < a.tracker()->probeCount(); ++i) {
        const auto& pa = a.tracker()->probes()[size_t(i)];
        const auto& pb = b.tracker()->probes()[size_t(i)];
        EXPECT_EQ(pa->name(), pb->name());
        EXPECT_EQ(pb->tracker(), b.tracker());
        EXPECT_EQ(pa->referenceIndexes(), pb->referenceIndexes());
        EXPECT_EQ(pa->selH(), pb->selH());
        for (uint32_t k = 0; k < 30; ++k) {
            EXPECT_EQ(pa->trackedPositionAtTimeIndex(k).x, pb->trackedPositionAtTimeIndex(k).x);
            EXPECT_EQ(pa->trackedPositionAtTimeIndex(k).y, pb->trackedPositionAtTimeIndex(k).y);
        }
    }
    auto ca = a.speedWarper()->logSpeedChannel(), cb = b.speedWarper()->logSpeedChannel();
    ASSERT_EQ(ca->keyframeCount(), cb->keyframeCount());
    for (size_t i = 0; i < ca->keyframeCount(); ++i) EXPECT_EQ(ca->valueForKeyframeAtIndex(i), cb->valueForKeyframeAtIndex(i));
    for (int k = 0; k < 30; ++k) {
        EXTimeValue t = ex_time_value_make(25, k);
        EXPECT_EQ(a.sceneBreaks()->valueAtTime(t), b.sceneBreaks()->valueAtTime(t)) << k;
    }
    EXPECT_EQ(ex_time_value_compare(a.outputDuration(), b.outputDuration()), 0);

    const auto effectsA = a.compositions(), effectsB = b.compositions();
    ASSERT_EQ(effectsA.size(), 2u);
    ASSERT_EQ(effectsA.size(), effectsB.size());
    for (size_t i = 0; i < effectsA.size(); ++i) {
        const auto &ea = effectsA[i], &eb = effectsB[i];
        EXPECT_EQ(eb->document(), &b);
        EXPECT_EQ(ea->name(), eb->name());
        EXPECT_EQ(ea->rendererParams(), eb->rendererParams());
        EXPECT_EQ(ea->timeLimited(), eb->timeLimited());
        EXPECT_EQ(ea->startTime(), eb->startTime());
        EXPECT_EQ(ea->endTime(), eb->endTime());
        ASSERT_EQ(ea->anchors().size(), eb->anchors().size());
        for (size_t k = 0; k < ea->anchors().size(); ++k)
            EXPECT_EQ(eb->anchors()[k]->probe(), b.tracker()->probes()[k]);  // the read tracker's own probes
    }
    EXPECT_EQ(b.selectedCompositionIndexes(), std::vector<int>{0});
    EXPECT_EQ(a.retimer()->accuracyLevel(), b.retimer()->accuracyLevel());
    EXPECT_EQ(ex_time_value_compare(a.retimer()->frameDuration(), b.retimer()->frameDuration()), 0);

    auto *sa = a.stabilizer(), *sb = b.stabilizer();
    EXPECT_EQ(sa->softness(), sb->softness());
    EXPECT_EQ(sa->borderMode(), sb->borderMode());
    EXPECT_EQ(sa->dofMask(), sb->dofMask());
    EXPECT_EQ(sa->stabilizationMode(), sb->stabilizationMode());
    EXPECT_EQ(sa->stabilized(), sb->stabilized());
    ASSERT_EQ(sa->probeAnchors().size(), sb->probeAnchors().size());
    for (size_t i = 0; i < sa->probeAnchors().size(); ++i)
        EXPECT_EQ(sa->probeAnchors()[i].enabled, sb->probeAnchors()[i].enabled);
    ASSERT_EQ(sa->frameData().size(), sb->frameData().size());
    for (size_t k = 0; k < sa->frameData().size(); ++k) {
        EXPECT_EQ(sa->frameData()[k].processed.load(), sb->frameData()[k].processed.load());
        EXPECT_EQ(sa->frameData()[k].translation.x, sb->frameData()[k].translation.x);
        EXPECT_EQ(sa->frameData()[k].translation.y, sb->frameData()[k].translation.y);
        EXPECT_EQ(sa->frameData()[k].rotation, sb->frameData()[k].rotation);
    }
    ASSERT_EQ(a.sceneSegments().size(), b.sceneSegments().size());
    for (size_t i = 0; i < a.sceneSegments().size(); ++i) {
        const auto &ga = a.sceneSegments()[i], &gb = b.sceneSegments()[i];
        EXPECT_EQ(ga->tx(), gb->tx());
        EXPECT_EQ(ga->ty(), gb->ty());
        EXPECT_EQ(ga->angle(), gb->angle());
        EXPECT_EQ(ga->scale(), gb->scale());
        EXPECT_EQ(ga->description().substr(ga->description().find("range")), gb->description().substr(gb->description().find("range")));
        // The document read forwards the changes of its segments.
        int forwarded = 0;
        const auto connection = QObject::connect(&b, &MCDocument::MCSceneSegmentTransformDidChangeNotification,
                                                 [&, s = gb.get()](QObject* object) { forwarded += object == s; });
        gb->setTx(gb->tx() + 1);
        QObject::disconnect(connection);
        EXPECT_EQ(forwarded, 1);
    }
}

// The composed pictures of the current output time, at three times, are the same bytes.
void expectSamePictures(MCDocument& a, MCDocument& b) {
    for (double s : {0.2, 0.6, 1.0}) {
        a.setTime(s);
        b.setTime(s);
        auto pa = a.retimedImage(), pb = b.retimedImage();
        ASSERT_TRUE(pa && pb);
        cv::Mat ca = plat::FilterContext().renderToMat(a.composedImage(plat::FilterImage::fromPixelBuffer(pa)),
                                                       plat::FilterImage::fromPixelBuffer(pa).extent(), plat::FilterPixelFormat::ARGB8);
        cv::Mat cb = plat::FilterContext().renderToMat(b.composedImage(plat::FilterImage::fromPixelBuffer(pb)),
                                                       plat::FilterImage::fromPixelBuffer(pb).extent(), plat::FilterPixelFormat::ARGB8);
        ASSERT_FALSE(ca.empty());
        ASSERT_EQ(ca.size(), cb.size());
        EXPECT_EQ(cv::norm(ca, cb, cv::NORM_INF), 0.0) << "at " << s << " s";
    }
}

struct DocumentPackageTest : ::testing::Test {
    void SetUp() override {
        dir = q(tarvix_test::scratchDir());
    }
    QString dir;
};

}  // namespace

TEST_F(DocumentPackageTest, SavesAndReadsEveryArchivedField) {
    MCDocument doc;
    fillDocument(doc, movie());
    const QString package = QDir(dir).filePath("edit");
    QString error;
    ASSERT_TRUE(doc.saveDocumentAs(package, false, &error)) << error.toStdString();
    const QString saved = package + ".magnet";
    EXPECT_EQ(doc.filePath(), saved);
    EXPECT_FALSE(doc.isDocumentEdited());
    EXPECT_EQ(MCApplicationController::sharedAppController().recentDocuments().value(0).toStdString(),
              saved.toStdString());

    // The package's files, readable by standard tools.
    auto pkgInfo = tarvix_test::readFile(contentsFile(saved, "PkgInfo"));
    EXPECT_EQ(std::string(pkgInfo.begin(), pkgInfo.end()), "chazMoCh");
    EXPECT_EQ(bytesOf(contentsFile(saved, "data.version")), plat::typedStreamEncodeNumber(200));
    EXPECT_EQ(bytesOf(contentsFile(saved, "data.version")).size(), 68u);
    EXPECT_EQ(QDir(saved + "/Contents").entryList(QDir::Files | QDir::Hidden).size(), 3);  // no movie, no leftovers
    const std::string plist = contentsFile(saved, "data.plist");
    std::string out;
    EXPECT_EQ(tarvix_test::run("python3 -c \"import plistlib,sys; d=plistlib.load(open(sys.argv[1],'rb')); "
                               "print(d['\\$archiver'], len(d['\\$objects']) > 10, 'rootObject' in d['\\$top'])\" '" +
                                   plist + "'",
                               &out),
              0);
    EXPECT_EQ(out, "NSKeyedArchiver True True\n");
    // plistutil turns it into the binary form (it says nothing but its exit status when a file
    // does not parse, so the converted file is read back).
    const std::string binary = dir.toStdString() + "/data.bin";
    tarvix_test::run("plistutil -i '" + plist + "' -o '" + binary + "' -f bin");
    out.clear();
    EXPECT_EQ(tarvix_test::run("python3 -c \"import plistlib,sys; d=plistlib.load(open(sys.argv[1],'rb')); "
                               "print(d['\\$archiver'], list(d['\\$top']))\" '" + binary + "'",
                               &out),
              0);
    EXPECT_EQ(out, "NSKeyedArchiver ['rootObject']\n");

    MCDocument read;
    ASSERT_TRUE(read.readFromPath(saved, &error)) << error.toStdString();
    EXPECT_FALSE(read.movieLoadingFailed());
    EXPECT_EQ(read.tracker()->pathSource(), MCMoviePathSourceAlias);
    EXPECT_EQ(read.pendingMoviePath(), q(movie()));
    read.loadPendingMovieIfNeeded();
    ASSERT_TRUE(read.hasMovie());
    EXPECT_FALSE(read.isDocumentEdited());  // the package's movie changes nothing
    expectSameDocument(doc, read);
    expectSamePictures(doc, read);

    // Revert brings the saved state back.
    read.setRotation(1);
    read.setCropped(false);
    ASSERT_TRUE(read.revertDocumentToSaved(&error)) << error.toStdString();
    expectSameDocument(doc, read);
    EXPECT_TRUE(read.hasMovie());
}

TEST_F(DocumentPackageTest, MovieCopyIsWrittenOnceAndNeverOntoItself) {
    MCDocument doc;
    fillDocument(doc, movie());
    QString error;
    const QString saved = QDir(dir).filePath("copy.magnet");
    ASSERT_TRUE(doc.saveDocumentAs(saved, true, &error)) << error.toStdString();
    const std::string copyName = fs::path(movie()).stem().string() + ".mov";
    const std::string copy = contentsFile(saved, copyName.c_str());
    ASSERT_TRUE(fs::exists(copy));
    EXPECT_FALSE(doc.movieNeedsResave());
    EXPECT_EQ(doc.tracker()->pathSource(), MCMoviePathSourceRelative);
    EXPECT_EQ(doc.tracker()->relativeMoviePath(), copyName);
    {
        auto source = plat::Movie::open(movie()), copied = plat::Movie::open(copy);
        ASSERT_TRUE(source && copied);
        ASSERT_EQ(source->frameCount(), copied->frameCount());
        for (size_t k = 0; k < source->frameCount(); ++k)
            EXPECT_EQ(ex_time_value_compare(ex_time_value_make(source->timeScale(), source->frameTimes()[k]),
                                            ex_time_value_make(copied->timeScale(), copied->frameTimes()[k])),
                      0);
    }
    // Saving again leaves the copy alone.
    const ino_t inode = inodeOf(copy);
    doc.setRotation(2);
    ASSERT_TRUE(doc.saveDocument(&error));
    EXPECT_EQ(inodeOf(copy), inode);

    // Read back, the document's movie is the package's copy; saving it does not write the copy
    // onto itself.
    MCDocument read;
    ASSERT_TRUE(read.readFromPath(saved, &error)) << error.toStdString();
    EXPECT_EQ(read.pendingMoviePath().toStdString(), fs::path(copy).lexically_normal().string());
    read.loadPendingMovieIfNeeded();
    ASSERT_TRUE(read.hasMovie());
    read.setRotation(1);
    const auto size = fs::file_size(copy);
    ASSERT_TRUE(read.saveDocument(&error)) << error.toStdString();
    EXPECT_EQ(fs::file_size(copy), size);
    EXPECT_TRUE(plat::Movie::open(copy));

    // Without a movie nothing is copied and the path source stays with the alias.
    MCDocument empty;
    const QString emptyPackage = QDir(dir).filePath("empty.magnet");
    ASSERT_TRUE(empty.saveDocumentAs(emptyPackage, true, &error));
    EXPECT_EQ(empty.tracker()->pathSource(), MCMoviePathSourceAlias);
}

TEST_F(DocumentPackageTest, MovedPackageFindsItsMovieOrAsksForIt) {
    // A package and its movie in one folder, moved together to another.
    const QString before = QDir(dir).filePath("before"), after = QDir(dir).filePath("after");
    QDir().mkpath(before);
    const QString moviePath = QDir(before).filePath("clip.mov");
    ASSERT_TRUE(QFile::copy(q(movie()), moviePath));
    {
        MCDocument doc;
        fillDocument(doc, moviePath.toStdString());
        ASSERT_TRUE(doc.saveDocumentAs(QDir(before).filePath("doc.magnet"), false));
    }
    ASSERT_TRUE(QDir().rename(before, after));
    QString error;
    {
        MCDocument read;
        ASSERT_TRUE(read.readFromPath(QDir(after).filePath("doc.magnet"), &error)) << error.toStdString();
        EXPECT_EQ(QFileInfo(read.pendingMoviePath()).canonicalFilePath(),
                  QFileInfo(QDir(after).filePath("clip.mov")).canonicalFilePath());
    }
    // The movie gone: the locate sheet, again after a cancelled panel and after a movie with
    // other frame times; the right movie keeps the package's crop frame.
    ASSERT_TRUE(QFile::rename(QDir(after).filePath("clip.mov"), QDir(dir).filePath("elsewhere.mov")));
    MCDocument read;
    ASSERT_TRUE(read.readFromPath(QDir(after).filePath("doc.magnet"), &error));
    EXPECT_TRUE(read.movieLoadingFailed());
    int sheets = 0, panels = 0;
    QObject::connect(&read, &MCDocument::locateSheetRequested, [&] { ++sheets; });
    QObject::connect(&read, &MCDocument::openPanelRequested, [&] { ++panels; });
    read.windowDidLoad();
    EXPECT_EQ(sheets, 1);
    read.locateSheetDidEnd(true);
    EXPECT_EQ(panels, 1);
    EXPECT_TRUE(read.openPanelDidEnd({}));
    EXPECT_EQ(sheets, 2);
    // The sheet alone says why: no alert is left to stack on it.
    EXPECT_FALSE(read.openPanelDidEnd({q(otherMovie())}, &error));
    EXPECT_TRUE(error.isEmpty()) << error.toStdString();
    EXPECT_TRUE(read.missingMovieReason().contains("has other frame times than this document was made with"))
        << read.missingMovieReason().toStdString();
    EXPECT_EQ(sheets, 3);
    EXPECT_FALSE(read.hasMovie());
    EXPECT_TRUE(read.openPanelDidEnd({QDir(dir).filePath("elsewhere.mov")}, &error)) << error.toStdString();
    EXPECT_TRUE(read.hasMovie());
    EXPECT_FALSE(read.movieLoadingFailed());
    EXPECT_EQ(read.cropFrame(), QRectF(10, 12, 200.5, 150));
    EXPECT_FALSE(read.isDocumentEdited());
    EXPECT_EQ(read.tracker()->probeCount(), 2);
}

// The files of a package's "Contents", hidden ones too, sorted.
QStringList contentsOf(const QString& package) {
    QStringList names = QDir(package + "/Contents").entryList(QDir::AllEntries | QDir::Hidden | QDir::NoDotAndDotDot);
    names.sort();
    return names;
}
// What an archive names: its own files and its movie copy.
QStringList archiveFiles(const QString& copy) {
    QStringList names{"PkgInfo", "data.plist", "data.version"};
    if (!copy.isEmpty()) names << copy;
    names.sort();
    return names;
}

// Where a save stages `name` (a file of Contents): in the new package built beside the old
// one, or, without exchange, under a temporary name inside the old one.
QString stagedPath(const QString& package, const QString& name, bool inPlace) {
    return inPlace ? package + "/Contents/." + name + ".saving-" + QString::number(::getpid())
                   : package + ".saving-" + QString::number(::getpid()) + "/Contents/" + name;
}

// A folder at the staged place of `name` makes its write fail; made once the save has begun.
void blockWhenStaging(const QString& package, const QString& name, bool inPlace) {
    MCDocument::saveHooks().step = [=](const char* step) {
        if (std::string(step) == "staging") QDir().mkpath(stagedPath(package, name, inPlace) + "/blocked");
    };
}

TEST_F(DocumentPackageTest, FailedSaveKeepsThePreviousPackage) {
    for (bool inPlace : {false, true}) {
        SCOPED_TRACE(inPlace ? "renamed in place" : "exchanged");
        MCDocument::saveHooks() = {};
        MCDocument::saveHooks().noExchange = inPlace;
        MCDocument doc;
        fillDocument(doc, movie());
        const QString saved = QDir(dir).filePath(inPlace ? "keep2.magnet" : "keep.magnet");
        ASSERT_TRUE(doc.saveDocumentAs(saved, false));
        // The place of data.plist's temporary file is taken by a folder: its write fails.
        blockWhenStaging(saved, "data.plist", inPlace);
        doc.setRotation(1);
        QString error;
        EXPECT_FALSE(doc.saveDocument(&error));
        EXPECT_TRUE(error.contains("data.plist")) << error.toStdString();
        EXPECT_EQ(doc.tracker()->pathSource(), MCMoviePathSourceAlias);
        MCDocument::saveHooks().step = nullptr;
        QDir(stagedPath(saved, "data.plist", inPlace)).removeRecursively();
        MCDocument read;
        ASSERT_TRUE(read.readFromPath(saved, &error)) << error.toStdString();
        EXPECT_EQ(read.rotation(), 3);  // the previous save
        // A movie copy that cannot be written: the save fails and the movie stays found by its
        // alias (the path source changes only with a copy in place).
        const QString copyName = QFileInfo(q(movie())).completeBaseName() + ".mov";
        blockWhenStaging(saved, copyName, inPlace);
        EXPECT_FALSE(doc.saveDocumentAs(saved, true, &error));
        EXPECT_TRUE(error.contains(copyName)) << error.toStdString();
        EXPECT_FALSE(doc.savesMovieCopy());
        EXPECT_EQ(doc.tracker()->pathSource(), MCMoviePathSourceAlias);
        EXPECT_FALSE(QFileInfo::exists(saved + "/Contents/" + copyName));
        MCDocument::saveHooks().step = nullptr;
        QDir(stagedPath(saved, copyName, inPlace)).removeRecursively();
        EXPECT_FALSE(QFileInfo::exists(saved + ".saving-" + QString::number(::getpid())));
    }
    MCDocument::saveHooks() = {};
    // A new package whose folder cannot be made leaves nothing behind.
    MCDocument doc;
    QString error;
    QFile(QDir(dir).filePath("file")).open(QIODevice::WriteOnly);
    EXPECT_FALSE(doc.writeToPath(QDir(dir).filePath("file"), &error));
    EXPECT_FALSE(doc.writeToPath(QDir(dir).filePath("file/sub.magnet"), &error));
    EXPECT_TRUE(error.contains("Contents")) << error.toStdString();
    // A symbolic link to nothing at the place: said so, and the link stays.
    const QString dangling = QDir(dir).filePath("dangling.magnet");
    ASSERT_TRUE(QFile::link(QDir(dir).filePath("gone.magnet"), dangling));
    EXPECT_FALSE(doc.writeToPath(dangling, &error));
    EXPECT_TRUE(error.contains("broken symbolic link")) << error.toStdString();
    EXPECT_TRUE(QFileInfo(dangling).isSymLink());
    EXPECT_FALSE(QFileInfo::exists(QDir(dir).filePath("gone.magnet")));
}

// A volume known to exchange folders refuses after all (its device number was another
// volume's before): the save is made again one file at a time and succeeds, and the next save
// of that volume goes that way at once.
TEST_F(DocumentPackageTest, RefusedExchangeSavesOneFileAtATime) {
    MCDocument::saveHooks() = {};
    MCDocument doc;
    fillDocument(doc, movie());
    const QString saved = QDir(dir).filePath("refused.magnet");
    ASSERT_TRUE(doc.saveDocumentAs(saved, false));
    std::vector<std::string> steps;
    MCDocument::saveHooks().step = [&](const char* step) { steps.emplace_back(step); };
    auto tookStep = [&](const std::string& step) { return std::find(steps.begin(), steps.end(), step) != steps.end(); };
    for (int errorNumber : {EINVAL, 0}) {
        SCOPED_TRACE(errorNumber ? "exchange refused" : "next save");
        steps.clear();
        MCDocument::saveHooks().exchangeError = errorNumber;
        doc.setRotation(errorNumber ? 1 : 2);
        QString error;
        ASSERT_TRUE(doc.saveDocument(&error)) << error.toStdString();
        EXPECT_TRUE(tookStep("renamed data.plist"));
        EXPECT_FALSE(tookStep("switched"));
        EXPECT_FALSE(QFileInfo::exists(saved + ".saving-" + QString::number(::getpid())));
        MCDocument read;
        ASSERT_TRUE(read.readFromPath(saved, &error)) << error.toStdString();
        EXPECT_EQ(read.rotation(), errorNumber ? 1 : 2);
    }
    MCDocument::saveHooks() = {};
}

// A package reached through a symbolic link is saved where the link points; the link stays.
TEST_F(DocumentPackageTest, SavingThroughALinkKeepsTheLink) {
    const QString real = QDir(dir).filePath("real.magnet"), link = QDir(dir).filePath("link.magnet");
    MCDocument doc;
    ASSERT_TRUE(doc.setMovieWithFilename(q(movie())));
    ASSERT_TRUE(doc.writeToPath(real));
    ASSERT_TRUE(QFile::link(real, link));
    doc.setRotation(2);
    QString error;
    ASSERT_TRUE(doc.writeToPath(link, &error)) << error.toStdString();
    EXPECT_TRUE(QFileInfo(link).isSymLink());
    MCDocument read;
    ASSERT_TRUE(read.readFromPath(real, &error)) << error.toStdString();
    EXPECT_EQ(read.rotation(), 2);
}

// A package in the lower layer of an overlay file system cannot be exchanged with a folder
// of the upper one (EXDEV): it is saved one file at a time.  The overlay is mounted in a child
// of the test with a mount namespace of its own, so that the machine's mounts never see it and
// it goes with the child however the child ends; the child runs this test again, on it.
TEST_F(DocumentPackageTest, OverlayPackageIsSavedOneFileAtATime) {
    MCDocument::saveHooks() = {};
    const char* mounted = std::getenv("TARVIX_OVERLAY_MERGED");  // set in the child
    if (!mounted) {
        for (const char* sub : {"/lower", "/upper", "/work", "/merged"}) QDir().mkpath(dir + sub);
        {
            MCDocument doc;
            ASSERT_TRUE(doc.setMovieWithFilename(q(movie())));
            ASSERT_TRUE(doc.saveDocumentAs(dir + "/lower/layered.magnet", true));
        }
        const std::string options = "lowerdir=" + (dir + "/lower").toStdString() + ",upperdir=" + (dir + "/upper").toStdString() +
                                    ",workdir=" + (dir + "/work").toStdString();
        const std::string merged = (dir + "/merged").toStdString();
        int status = -1;
        std::string output;
        bool ran = false;
        tarvix_test::blockingWait("the test on the overlay to end", [&] {
            ran = tarvix_test::runThisTestAgain({{"TARVIX_OVERLAY_MERGED", merged}}, &status, &output,
                                                {{"overlay", merged, "overlay", options}});
        });
        if (!ran) GTEST_SKIP() << "no overlay file system can be mounted here (" << output << "): it needs root and the overlay module";
        EXPECT_EQ(status, 0) << output;
        EXPECT_NE(output.find("[  PASSED  ] 1 test"), std::string::npos) << output;
        // Never mounted here: the merged folder is as it was, and the save went to the upper layer.
        EXPECT_TRUE(QDir(dir + "/merged").isEmpty());
        EXPECT_TRUE(QFileInfo::exists(dir + "/upper/layered.magnet/Contents/data.plist"));
        return;
    }
    const std::string merged = mounted;
    const QString package = q(merged) + "/layered.magnet";
    std::vector<std::string> steps;
    MCDocument::saveHooks().step = [&](const char* step) { steps.emplace_back(step); };
    MCDocument doc;
    QString error;
    ASSERT_TRUE(doc.readFromPath(package, &error)) << error.toStdString();
    doc.loadPendingMovieIfNeeded();
    ASSERT_TRUE(doc.hasMovie());
    ASSERT_TRUE(doc.setMovieWithFilename(q(otherMovie())));  // a new copy too
    doc.setRotation(1);
    const bool saved = doc.saveDocumentAs(package, true, &error);
    MCDocument::saveHooks() = {};
    ASSERT_TRUE(saved) << error.toStdString();
    EXPECT_NE(std::find(steps.begin(), steps.end(), "renamed data.plist"), steps.end());
    MCDocument read;
    ASSERT_TRUE(read.readFromPath(package, &error)) << error.toStdString();
    EXPECT_EQ(read.rotation(), 1);
    EXPECT_EQ(QFileInfo(read.pendingMoviePath()).fileName(), QFileInfo(q(otherMovie())).completeBaseName() + ".mov");
    EXPECT_EQ(contentsOf(package), archiveFiles(QFileInfo(read.pendingMoviePath()).fileName()));
}

// Saving one document over another's package, exchanged or renamed in place, leaves the new
// archive's files and what the user put into the package, not the other document's movie
// copy; a later save without a copy leaves no copy.
TEST_F(DocumentPackageTest, SaveAsOverAnotherPackageLeavesOnlyItsFiles) {
    for (bool inPlace : {false, true}) {
        SCOPED_TRACE(inPlace ? "renamed in place" : "exchanged");
        MCDocument::saveHooks() = {};
        MCDocument::saveHooks().noExchange = inPlace;
        const QString package = QDir(dir).filePath(inPlace ? "over2.magnet" : "over.magnet");
        {
            MCDocument first;
            ASSERT_TRUE(first.setMovieWithFilename(q(movie())));
            ASSERT_TRUE(first.saveDocumentAs(package, true));
        }
        ASSERT_EQ(contentsOf(package), archiveFiles(QFileInfo(q(movie())).fileName()));
        QDir().mkpath(package + "/Resources");
        writeText((package + "/Resources/notes.txt").toStdString(), "mine");
        writeText((package + "/Contents/notes.txt").toStdString(), "mine too");
        MCDocument second;
        ASSERT_TRUE(second.setMovieWithFilename(q(otherMovie())));
        QString error;
        ASSERT_TRUE(second.saveDocumentAs(package, true, &error)) << error.toStdString();
        QStringList expected = archiveFiles(QFileInfo(q(otherMovie())).fileName()) << "notes.txt";
        expected.sort();
        EXPECT_EQ(contentsOf(package), expected);
        EXPECT_TRUE(QFileInfo::exists(package + "/Resources/notes.txt"));
        ASSERT_TRUE(second.saveDocumentAs(package, false, &error)) << error.toStdString();
        expected = archiveFiles({}) << "notes.txt";
        expected.sort();
        EXPECT_EQ(contentsOf(package), expected);
        MCDocument read;
        ASSERT_TRUE(read.readFromPath(package, &error)) << error.toStdString();
        EXPECT_EQ(QFileInfo(read.pendingMoviePath()).canonicalFilePath(), QFileInfo(q(otherMovie())).canonicalFilePath());
    }
    MCDocument::saveHooks() = {};
}

// Before the switch, every file the save wrote and every folder of the new package is synced
// to the disk (a file carried over as a hard link was synced by the save that wrote it), as the
// system calls themselves show.
TEST_F(DocumentPackageTest, EveryStagedFileAndFolderIsSyncedBeforeTheSwitch) {
    MCDocument doc;
    fillDocument(doc, movie());
    for (const char* way : {"new", "exchanged", "renamed in place"}) {
        SCOPED_TRACE(way);
        const bool inPlace = std::string(way) == "renamed in place";
        const QString package = QDir(dir).filePath(inPlace ? "synced2.magnet" : "synced.magnet");
        MCDocument::saveHooks() = {};
        MCDocument::saveHooks().noExchange = inPlace;
        if (std::string(way) != "new") {
            ASSERT_TRUE(doc.saveDocumentAs(package, false));
            QDir().mkpath(package + "/Resources/deeper");
            writeText((package + "/Resources/deeper/notes.txt").toStdString(), "mine");
        }
        QStringList checked, unsynced;
        bool built = false;
        struct ResetHooks {
            ~ResetHooks() { MCDocument::saveHooks() = {}; }
        } resetHooks;
        durable::forget();
        MCDocument::saveHooks().step = [&](const char* step) {
            if (std::string(step) != "built") return;
            built = true;
            // A volume that an earlier test made refuse exchanges saves in place.
            const QString beside = package + ".saving-" + QString::number(::getpid());
            const bool renamedInPlace = !QFileInfo::exists(beside);
            const QString staging = renamedInPlace ? package : beside;
            std::error_code ec;
            for (fs::recursive_directory_iterator it(staging.toStdString(), ec), end; !ec && it != end; it.increment(ec)) {
                const QString path = QFileInfo(q(it->path().string())).absoluteFilePath();
                const QString name = QFileInfo(path).fileName();
                const bool folder = it->is_directory() && !it->is_symlink();
                // In place only the staged files and "Contents" are the save's.
                if (renamedInPlace && !(folder ? name == "Contents" : name.endsWith(".saving-" + QString::number(::getpid()))))
                    continue;
                if (!folder && it->hard_link_count() > 1) continue;
                checked << name;
                if (!durable::wasSynced(path.toStdString())) unsynced << path;
            }
            if (!durable::wasSynced(staging.toStdString())) unsynced << staging;
        };
        doc.setRotation(std::string(way) == "new" ? 1 : 2);
        QString error;
        const bool saved = doc.saveDocumentAs(package, true, &error);
        ASSERT_TRUE(saved) << error.toStdString();
        EXPECT_TRUE(built);
        EXPECT_GE(checked.filter("data.plist").size(), 1) << checked.join(", ").toStdString();
        EXPECT_TRUE(unsynced.isEmpty()) << unsynced.join("\n").toStdString();
    }
}

// The child of SaveKilledAtEachStepLeavesTheOldOrTheNewPackage: opens the package, sets another
// movie of the same file name and saves, killing itself at the chosen step of the save.
TEST_F(DocumentPackageTest, DISABLED_SaveChild) {
    const char* package = std::getenv("TARVIX_SAVE_PACKAGE");
    const char* movie = std::getenv("TARVIX_SAVE_MOVIE");
    ASSERT_TRUE(package && movie);
    const int killAt = std::atoi(std::getenv("TARVIX_SAVE_KILL_AT"));
    MCDocument::saveHooks().noExchange = std::getenv("TARVIX_SAVE_IN_PLACE") != nullptr;
    int steps = 0;
    MCDocument::saveHooks().step = [&](const char* step) {
        if (++steps == killAt) {
            std::printf("killed at %s\n", step);
            std::fflush(stdout);
            ::raise(SIGKILL);
        }
    };
    MCDocument doc;
    QString error;
    ASSERT_TRUE(doc.readFromPath(q(package), &error)) << error.toStdString();
    ASSERT_TRUE(doc.setMovieWithFilename(q(movie)));
    doc.setRotation(2);
    ASSERT_TRUE(doc.saveDocumentAs(q(package), true, &error)) << error.toStdString();
}

// A save whose new movie copy keeps the old one's file name, killed at each step, with the
// folders exchanged and renamed one by one: the package reads as the old document with the old
// movie or the new one with the new movie, and the leftovers of the killed save are gone once
// the package has been read.
TEST_F(DocumentPackageTest, SaveKilledAtEachStepLeavesTheOldOrTheNewPackage) {
    QDir().mkpath(dir + "/a");
    QDir().mkpath(dir + "/b");
    // Two movies with the same frame times and other pictures; a copy is told by its size.
    const std::string red = tarvix_test::ffmpegFixture(
        "package_320x240_25_red.mov", "-f lavfi -i color=c=red:size=320x240:rate=25 -frames:v 30 -c:v libx264 -g 10 -pix_fmt yuv420p");
    ASSERT_TRUE(QFile::copy(q(movie()), dir + "/a/clip.mov"));
    ASSERT_TRUE(QFile::copy(q(red), dir + "/b/clip.mov"));
    qint64 copySize[2];
    for (int k = 0; k < 2; ++k) {
        const QString flat = dir + "/flat" + QString::number(k) + ".mov";
        ASSERT_TRUE(plat::WritableMovie::flatten((dir + (k ? "/b/clip.mov" : "/a/clip.mov")).toStdString(), flat.toStdString(), {}));
        copySize[k] = QFileInfo(flat).size();
    }
    ASSERT_NE(copySize[0], copySize[1]);
    const QString self = QFileInfo(QString::fromStdString(tarvix_test::thisProgram())).canonicalFilePath();
    for (bool inPlace : {false, true}) {
        SCOPED_TRACE(inPlace ? "renamed in place" : "exchanged");
        const QString package = dir + (inPlace ? "/inplace.magnet" : "/exchanged.magnet");
        int killedAt = 0;
        for (int step = 1;; ++step) {
            {
                QDir(package).removeRecursively();
                MCDocument doc;
                ASSERT_TRUE(doc.setMovieWithFilename(dir + "/a/clip.mov"));
                doc.setRotation(3);
                ASSERT_TRUE(doc.saveDocumentAs(package, true));
            }
            std::string out;
            const std::string command = "TARVIX_SAVE_PACKAGE='" + package.toStdString() + "' TARVIX_SAVE_MOVIE='" +
                                        (dir + "/b/clip.mov").toStdString() + "' TARVIX_SAVE_KILL_AT=" +
                                        std::to_string(step) + (inPlace ? " TARVIX_SAVE_IN_PLACE=1" : "") + " '" +
                                        self.toStdString() +
                                        "' --gtest_also_run_disabled_tests --gtest_filter=DocumentPackageTest.DISABLED_SaveChild";
            const int status = tarvix_test::run(command, &out, true);
            const size_t at = out.find("killed at ");
            SCOPED_TRACE(at == std::string::npos ? "not killed" : out.substr(at, out.find('\n', at) - at));

            MCDocument read;
            QString error;
            ASSERT_TRUE(read.readFromPath(package, &error)) << error.toStdString() << "\n" << out;
            ASSERT_TRUE(read.rotation() == 3 || read.rotation() == 2);
            ASSERT_TRUE(plat::Movie::open(read.pendingMoviePath().toStdString())) << read.pendingMoviePath().toStdString();
            EXPECT_EQ(QFileInfo(read.pendingMoviePath()).size(), copySize[read.rotation() == 3 ? 0 : 1])
                << "the archive and its movie differ";
            // Nothing of the killed save remains: the package holds the files its archive names.
            EXPECT_TRUE(QDir(dir).entryList({"*.saving-*"}, QDir::AllEntries | QDir::Hidden).isEmpty());
            EXPECT_EQ(contentsOf(package), archiveFiles(QFileInfo(read.pendingMoviePath()).fileName()));
            if (at == std::string::npos) {
                ASSERT_EQ(status, 0) << out;
                EXPECT_EQ(read.rotation(), 2);
                EXPECT_EQ(QDir(package + "/Contents").entryList({"*.mov"}, QDir::Files).size(), 1);
                break;
            }
            killedAt = step;
        }
        EXPECT_GE(killedAt, inPlace ? 6 : 4);  // every step was reached and killed once
    }
}

// What a save leaves behind is told by the process number in its names: the leftovers of a
// process that no longer runs go when the package is next read or saved; what a process that
// still runs has staged (another editor saving the same package) stays, so that its save can
// finish.
TEST_F(DocumentPackageTest, OnlyTheLeftoversOfEndedSavesAreRemoved) {
    std::string shell;
    ASSERT_EQ(tarvix_test::run("sh -c 'echo $$'", &shell), 0);
    const QString ended = QString::fromStdString(shell).trimmed(), running = QString::number(::getppid());
    ASSERT_FALSE(ended.isEmpty());
    MCDocument doc;
    ASSERT_TRUE(doc.setMovieWithFilename(q(movie())));
    for (const char* way : {"read", "saved, exchanged", "saved in place"}) {
        SCOPED_TRACE(way);
        const QString package = dir + "/leftovers.magnet";
        QDir(package).removeRecursively();
        MCDocument::saveHooks() = {};
        ASSERT_TRUE(doc.saveDocumentAs(package, false));
        // A save's leftovers: the package it builds beside, an exchange probe and, in the
        // package's "Contents", its own staged file and the movie writer's.
        auto leftovers = [&](const QString& pid) {
            return QStringList{package + ".saving-" + pid, dir + "/.leftovers.magnet.exchange-" + pid + "-a",
                               package + "/Contents/.data.plist.saving-" + pid, package + "/Contents/.tmp-" + pid + "-clip.mov"};
        };
        for (const QString& pid : {ended, running}) {
            const QStringList paths = leftovers(pid);
            ASSERT_TRUE(QDir().mkpath(paths[0] + "/Contents") && QDir().mkpath(paths[1]));
            writeText((paths[0] + "/Contents/data.plist").toStdString(), "staged");
            writeText(paths[2].toStdString(), "staged");
            writeText(paths[3].toStdString(), "staged");
        }
        QString error;
        if (std::string(way) == "read") {
            MCDocument read;
            ASSERT_TRUE(read.readFromPath(package, &error)) << error.toStdString();
        } else {
            MCDocument::saveHooks().noExchange = std::string(way) == "saved in place";
            doc.setRotation(doc.rotation() + 1);
            ASSERT_TRUE(doc.saveDocumentAs(package, false, &error)) << error.toStdString();
            MCDocument::saveHooks() = {};
        }
        for (const QString& path : leftovers(ended)) EXPECT_FALSE(QFileInfo::exists(path)) << path.toStdString();
        // An exchange carries the old package's files over but for what saves staged in it.
        const QStringList kept = leftovers(running).mid(0, std::string(way) == "saved, exchanged" ? 2 : 4);
        for (const QString& path : kept) EXPECT_TRUE(QFileInfo::exists(path)) << path.toStdString();
        QDir(leftovers(running)[0]).removeRecursively();
        QDir().rmdir(leftovers(running)[1]);
    }
}

TEST_F(DocumentPackageTest, VersionsAndDamagedPackagesAreRefusedByName) {
    MCDocument doc;
    fillDocument(doc, movie());
    const QString saved = QDir(dir).filePath("good.magnet");
    ASSERT_TRUE(doc.saveDocumentAs(saved, false));
    const std::string plist = contentsFile(saved, "data.plist");
    const std::string version = contentsFile(saved, "data.version");
    const auto goodPlist = bytesOf(plist);
    const std::string xml(goodPlist.begin(), goodPlist.end());

    auto archiveOf = [](plat::ArchiveDictionary root) {
        return plat::KeyedArchiver::archivedData(plat::ArchiveValue(std::move(root)), "rootObject");
    };
    auto replaced = [&](const std::string& from, const std::string& to) {
        std::string s = xml;
        size_t at = s.find(from);
        EXPECT_NE(at, std::string::npos) << from;
        if (at != std::string::npos) s.replace(at, from.size(), to);
        return std::vector<uint8_t>(s.begin(), s.end());
    };
    // An effect as an archive holds it, with one parameter given as it is.
    struct ArchivedEffect : plat::Codable {
        plat::ArchiveValue param;
        std::string archiveClassName() const override { return "MCComposition"; }
        void encodeWithCoder(plat::KeyedArchiver& c) const override {
            c.encodeObject("Blur", "EX_name");
            c.encodeObject(plat::ArchiveDictionary{{"param", param}}, "MCComposition_rendererParams");
        }
        void initWithCoder(plat::KeyedUnarchiver&) override {}
    };
    auto doubling = std::make_shared<ArchivedEffect>();  // each array holds the next twice, 20 deep
    doubling->param = "bottom";
    for (int i = 0; i < 20; ++i) doubling->param = plat::ArchiveArray{doubling->param, doubling->param};
    struct Case { const char* name; std::vector<uint8_t> plist; std::vector<uint8_t> version; const char* message; };
    const Case cases[] = {
        {"version 199", goodPlist, plat::typedStreamEncodeNumber(199),
         "\u201cdata.version\u201d gives version 199, and this editor reads documents of version 200 only"},
        {"no version", goodPlist, {}, "\u201cdata.version\u201d is empty"},
        {"a version that holds no number", goodPlist, {'2', '0', '0'}, "\u201cdata.version\u201d is damaged (it holds no version number)"},
        {"truncated archive", std::vector<uint8_t>(goodPlist.begin(), goodPlist.begin() + long(goodPlist.size() / 2)), {}, "data.plist"},
        {"a tracker that is text",
         replaced("<key>$classname</key>\n\t\t\t<string>MCMovieTracker</string>",
                  "<key>$classname</key>\n\t\t\t<string>NSString</string>"),
         {}, "data.plist"},
        {"a tracker that is a number", archiveOf({{"EX_tracker", 3}}), {}, "EX_tracker"},
        {"rotation that is text", archiveOf({{"_rotation", "two"}}), {}, "_rotation"},
        {"a document that is an array", plat::KeyedArchiver::archivedData(plat::ArchiveArray{1, 2}, "rootObject"), {}, "data.plist"},
        {"no rotation", replaced("<string>_rotation</string>", "<string>_rotationX</string>"), {}, nullptr},
        {"records of another length", replaced("<key>EXTimebase_timeCount</key>\n\t\t\t<integer>30</integer>",
                                               "<key>EXTimebase_timeCount</key>\n\t\t\t<integer>29</integer>"), {}, "data.plist"},
        {"a huge count", replaced("<key>EXTimebase_timeCount</key>\n\t\t\t<integer>30</integer>",
                                  "<key>EXTimebase_timeCount</key>\n\t\t\t<integer>4611686018427387904</integer>"), {}, "data.plist"},
        {"empty archive", {}, {}, "data.plist"},
        {"an effect parameter naming its arrays over and over",
         archiveOf({{"EX_compositions", plat::ArchiveArray{plat::CodablePtr(doubling)}}}), {}, "data.plist"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        writeBytes(plist, c.plist);
        writeBytes(version, c.version.empty() && std::string(c.name) != "no version" ? plat::typedStreamEncodeNumber(200) : c.version);
        MCDocument read;
        QString error;
        const bool ok = read.readFromPath(saved, &error);
        if (!c.message) {
            EXPECT_TRUE(ok) << error.toStdString();
            continue;
        }
        EXPECT_FALSE(ok);
        EXPECT_TRUE(error.contains(c.message)) << error.toStdString();
        if (std::string(c.message) == "data.plist") {
            EXPECT_TRUE(error.contains("good.magnet")) << error.toStdString();
        }
        EXPECT_EQ(read.tracker()->probeCount(), 0);  // the document did not change
    }
    // A package, its "Contents", its archive or its version that is no file (or no folder) is
    // refused for what it is, never waited for (a named pipe) nor read without end (a device).
    writeBytes(plist, goodPlist);
    {
        tarvix_test::NotFileMaker maker;
        const QString copy = QDir(dir).filePath("parts.magnet");
        struct Part {
            const char* name;  // relative to the package; "" for the package itself
            const char* says;  // how the message names it
        };
        for (const Part& part : {Part{"", "the package is a"}, Part{"Contents", "Contents\u201d is a"},
                                 Part{"Contents/data.plist", "data.plist\u201d is a"},
                                 Part{"Contents/data.version", "data.version\u201d is a"}}) {
            for (const tarvix_test::NotAFile& what : tarvix_test::notFiles()) {
                SCOPED_TRACE(std::string(part.name) + " is a " + what.name);
                const bool folderPart = std::string(part.name).find("data.") == std::string::npos;
                if (folderPart && std::string(what.says) == "folder") continue;  // what it should be
                QDir(copy).removeRecursively();
                QFile::remove(copy);
                ASSERT_TRUE(QDir().mkpath(copy + "/Contents"));
                writeBytes((copy + "/Contents/data.plist").toStdString(), goodPlist);
                writeBytes((copy + "/Contents/data.version").toStdString(), plat::typedStreamEncodeNumber(200));
                if (!tarvix_test::makeNotAFile(maker, what, QDir(copy).filePath(part.name).toStdString())) continue;
                MCDocument read;
                QString error;
                EXPECT_FALSE(read.readFromPath(copy, &error));
                EXPECT_TRUE(error.contains("parts.magnet") && error.contains(part.says) && error.contains(what.says))
                    << error.toStdString();
                EXPECT_EQ(read.tracker()->probeCount(), 0);
            }
        }
        EXPECT_EQ(maker.pipeOpenings(), 0) << "a part of the package was opened";
    }

    // An archive without any worker: each is created, and the document works.
    writeBytes(version, plat::typedStreamEncodeNumber(200));
    writeBytes(plist, plat::KeyedArchiver::archivedData(plat::ArchiveValue(plat::ArchiveDictionary{{"_rotation", 2}}), "rootObject"));
    MCDocument bare;
    QString error;
    ASSERT_TRUE(bare.readFromPath(saved, &error)) << error.toStdString();
    ASSERT_TRUE(bare.tracker() && bare.speedWarper() && bare.sceneBreaks());
    EXPECT_EQ(bare.rotation(), 2);
    EXPECT_TRUE(bare.movieLoadingFailed());
    EXPECT_EQ(bare.tracker()->probeCount(), 0);
    EXPECT_TRUE(bare.setMovieWithFilename(q(movie())));
    bare.setUsesRetiming(true);
    EXPECT_GT(ex_time_value_to_seconds(bare.outputDuration()), 0.0);

    // A movie path of the archive that leaves the package is not followed.
    MCDocument outside;
    outside.setMovieWithFilename(q(movie()));
    outside.tracker()->setRelativeMoviePath("../../" + fs::path(movie()).filename().string());
    outside.tracker()->setPathSource(MCMoviePathSourceRelative);
    // (saving sets the path source itself: write the archive by hand)
    plat::ArchiveDictionary root{{"EX_tracker", plat::CodablePtr(outside.sharedTracker())}};
    writeBytes(plist, plat::KeyedArchiver::archivedData(plat::ArchiveValue(std::move(root)), "rootObject"));
    MCDocument escaped;
    ASSERT_TRUE(escaped.readFromPath(saved, &error));
    EXPECT_TRUE(escaped.movieLoadingFailed());
    EXPECT_TRUE(escaped.pendingMoviePath().isEmpty());
}

// Thousands of damaged archives of a real document: every read gives an error or a document
// that works, never a crash, a hang or a huge allocation (run under AddressSanitizer by
// scripts/test --sanitize).
TEST_F(DocumentPackageTest, FuzzedArchivesGiveAnErrorOrADocument) {
    MCDocument doc;
    fillDocument(doc, movie());
    const QString saved = QDir(dir).filePath("fuzz.magnet");
    ASSERT_TRUE(doc.saveDocumentAs(saved, false));
    const std::string plist = contentsFile(saved, "data.plist");
    const auto good = bytesOf(plist);
    const std::string xml(good.begin(), good.end());

    // Places of the text where a mutation means something: type tags, numbers, references.
    std::vector<size_t> tags, numbers;
    for (size_t i = xml.find('<'); i != std::string::npos; i = xml.find('<', i + 1)) tags.push_back(i);
    for (size_t i = 0; i < xml.size(); ++i)
        if (isdigit(static_cast<unsigned char>(xml[i])) && i > 0 && xml[i - 1] == '>') numbers.push_back(i);
    const char* types[] = {"integer", "string", "real", "data", "true/", "false/", "dict", "array"};
    const char* counts[] = {"0", "1", "29", "31", "-1", "4294967295", "18446744073709551615", "1e300", "99999999999"};

    std::mt19937 random(19);
    int errors = 0, documents = 0;
    const int rounds = 2400;
    for (int round = 0; round < rounds; ++round) {
        std::string s = xml;
        switch (round % 4) {
        case 0:  // bytes
            for (int k = 0; k < 1 + int(random() % 4); ++k) s[random() % s.size()] = "0123456789<>/$ay\x01 -"[random() % 19];
            break;
        case 1:  // truncation
            s.resize(random() % s.size());
            break;
        case 2: {  // a type swapped
            size_t at = tags[random() % tags.size()] + 1;
            if (s[at] == '/') ++at;
            size_t end = s.find_first_of(">/", at);
            if (end != std::string::npos) s.replace(at, end - at, types[random() % 8]);
            break;
        }
        case 3: {  // a count or reference changed
            size_t at = numbers[random() % numbers.size()];
            size_t end = s.find('<', at);
            if (end != std::string::npos) s.replace(at, end - at, counts[random() % 9]);
            break;
        }
        }
        writeBytes(plist, std::vector<uint8_t>(s.begin(), s.end()));
        MCDocument read;
        QString error;
        if (!read.readFromPath(saved, &error)) {
            ++errors;
            EXPECT_TRUE(error.contains("data.plist")) << error.toStdString();
            continue;
        }
        ++documents;
        // The document read works: its workers answer, its movie opens or is asked for.
        read.tracker()->probeCount();
        for (const auto& probe : read.tracker()->probes()) EXPECT_EQ(probe->tracker(), read.tracker());
        read.outputDuration();
        if (!read.pendingMoviePath().isEmpty()) {
            read.loadPendingMovieIfNeeded();
            if (read.hasMovie()) {
                read.setTime(0.5);
                read.snappedInputTime();
            }
        }
    }
    EXPECT_EQ(errors + documents, rounds);
    EXPECT_GT(errors, 0);
    EXPECT_GT(documents, 0);
}

// A probe archived without its tracker keeps no pointer to the tracker that only the unarchiver
// held.
TEST_F(DocumentPackageTest, ProbeRootedArchiveKeepsNoDanglingTracker) {
    MCDocument doc;
    ASSERT_TRUE(doc.setMovieWithFilename(q(movie())));
    auto probe = doc.tracker()->addProbe(MCPoint{50, 50}, doc.inputTime());
    plat::KeyedArchiver archiver;
    archiver.encodeObject(probe, "root");
    archiver.encodeObject(doc.sharedTracker(), "tracker");
    const auto data = archiver.finishEncoding();
    auto read = plat::KeyedUnarchiver::unarchivedValue(data, "root").objectAs<MCMovieProbe>();
    ASSERT_TRUE(read);
    EXPECT_EQ(read->tracker(), nullptr);
    EXPECT_EQ(read->name(), probe->name());
    read->setSelH(0.5);  // the mask setter reaches for the tracker's document
}

TEST_F(DocumentPackageTest, ValidationTable) {
    MCDocument doc;
    const QStringList movieActions = {"showRenderSheet:", "changeMode:", "saveDocument:", "saveDocumentAs:",
                                      "rotateLeft:", "rotateRight:", "flipHorizontally:", "flipVertically:",
                                      "previousFrame:", "nextFrame:", "gotoNextKey:", "gotoPreviousKey:"};
    auto enabled = [&](const char* a) { return doc.validateCommand(QLatin1String(a)); };
    // No movie.
    for (const QString& a : movieActions) EXPECT_FALSE(doc.validateCommand(a)) << a.toStdString();
    EXPECT_TRUE(enabled("openMovie:"));
    EXPECT_TRUE(enabled("captureVideo:"));
    EXPECT_FALSE(enabled("defineSceneBreak:"));
    EXPECT_FALSE(enabled("createKeyframe:"));
    EXPECT_FALSE(enabled("trackProbes:"));
    EXPECT_TRUE(enabled("someOtherAction:"));

    ASSERT_TRUE(doc.setMovieWithFilename(q(movie())));
    for (const QString& a : movieActions) EXPECT_TRUE(doc.validateCommand(a)) << a.toStdString();
    EXPECT_FALSE(enabled("openMovie:"));
    EXPECT_FALSE(enabled("captureVideo:"));
    // Revert needs a saved version.
    EXPECT_FALSE(enabled("revertDocumentToSaved:"));
    ASSERT_TRUE(doc.saveDocumentAs(QDir(dir).filePath("validation.magnet"), false));
    EXPECT_TRUE(enabled("revertDocumentToSaved:"));
    EXPECT_TRUE(enabled("defineSceneBreak:"));
    EXPECT_FALSE(enabled("removeSceneBreak:"));
    doc.sceneBreaks()->setValue_from_to(true, ex_time_value_make(25, 0), ex_time_value_make(25, 1));
    EXPECT_FALSE(enabled("defineSceneBreak:"));
    EXPECT_TRUE(enabled("removeSceneBreak:"));

    // Keyframes: track mode and a selected probe.
    EXPECT_FALSE(enabled("trackProbes:"));
    auto probe = doc.tracker()->addProbe(MCPoint{50, 50}, doc.inputTime());
    EXPECT_TRUE(enabled("trackProbes:"));
    EXPECT_FALSE(enabled("createKeyframe:"));
    doc.tracker()->selectProbeAtIndex(0);
    EXPECT_FALSE(enabled("createKeyframe:"));  // focus mode
    doc.setMode(MCTrackMode);
    EXPECT_TRUE(enabled("createKeyframe:"));
    EXPECT_TRUE(enabled("removeKeyframe:"));

    // A running long operation disables them all.
    doc.setActionType(MCActionTracking);
    for (const char* a : {"createKeyframe:", "trackProbes:", "saveDocument:", "revertDocumentToSaved:", "rotateLeft:",
                          "removeSceneBreak:"})
        EXPECT_FALSE(enabled(a)) << a;
    EXPECT_TRUE(enabled("someOtherAction:"));
    doc.setActionType(MCActionIdle);
}

TEST_F(DocumentPackageTest, KeyframeRotationAndFlipCommands) {
    MCDocument doc;
    ASSERT_TRUE(doc.setMovieWithFilename(q(movie())));
    for (int i = 0; i < 3; ++i) doc.tracker()->addProbe(MCPoint{50.0f + 20 * i, 50}, doc.inputTime());
    doc.tracker()->setSelectedProbeIndexes({0, 1, 2});
    doc.setMode(MCTrackMode);
    doc.setOutputTime(ex_time_value_make(25, 10));
    std::vector<QObject*> moved;
    QObject::connect(&doc, &MCDocument::MCProbeMovedNotification, [&](QObject* p) { moved.push_back(p); });
    doc.createKeyframe();
    ASSERT_EQ(moved.size(), 3u);
    for (int i = 0; i < 3; ++i) {
        EXPECT_EQ(moved[size_t(i)], doc.tracker()->probes()[size_t(i)].get());
        EXPECT_TRUE(doc.tracker()->probes()[size_t(i)]->isReferencePositionAtTime(ex_time_value_make(25, 10)));
    }
    doc.removeKeyframe();
    EXPECT_EQ(moved.size(), 6u);
    EXPECT_FALSE(doc.tracker()->probes()[0]->isReferencePositionAtTime(ex_time_value_make(25, 10)));

    struct Turn { int from; void (MCDocument::*command)(); int to; };
    for (const Turn& t : {Turn{0, &MCDocument::rotateRight, 3}, Turn{3, &MCDocument::rotateLeft, 0},
                          Turn{1, &MCDocument::rotateLeft, 2}, Turn{2, &MCDocument::rotateRight, 1}}) {
        doc.setRotation(t.from);
        (doc.*t.command)();
        EXPECT_EQ(doc.rotation(), t.to);
    }
    struct Flip { int rotation; bool vertically; bool h; bool v; };
    for (const Flip& f : {Flip{0, false, true, false}, Flip{1, false, false, true}, Flip{2, true, false, true},
                          Flip{3, true, true, false}}) {
        doc.setRotation(f.rotation);
        doc.setHorizontalFlip(false);
        doc.setVerticalFlip(false);
        doc.flip(f.vertically ? 1 : 0);
        EXPECT_EQ(doc.horizontalFlip(), f.h) << f.rotation;
        EXPECT_EQ(doc.verticalFlip(), f.v) << f.rotation;
    }
}

// The shared controller goes back to the device it had however a test ends.
struct RestoreCaptureDevice {
    VellicapController* controller = VellicapController::sharedController();
    const std::string device = controller->device();
    const double seconds = controller->defaultSeconds();
    ~RestoreCaptureDevice() {
        controller->setDevice(device);
        controller->setDefaultSeconds(seconds);
    }
};

// Given as the camera, a path where nothing is, or where something stands that is no camera,
// records nothing and says which path and what stands there, told by what it is without being
// opened: a named pipe is never opened (which would wait for a writer), nor a device that is no
// video device (ours has the null device's numbers).
TEST_F(DocumentPackageTest, CaptureWithoutACameraRecordsNothing) {
    const RestoreCaptureDevice restore;
    VellicapController* controller = restore.controller;
    const std::string folder = tarvix_test::scratchDir();
    tarvix_test::NotFileMaker maker;
    struct Case {
        std::string path;
        std::string says;  // after the path
    };
    std::vector<Case> cases = {{folder + "/no-camera", " does not exist"}, {folder + "/file", " is not a camera: it is a file"}};
    writeText(folder + "/file", "not a camera");
    int row = 0;
    for (const tarvix_test::NotAFile& what : tarvix_test::notFiles()) {
        const std::string path = folder + "/" + std::to_string(++row) + "/video0";
        if (!tarvix_test::makeNotAFile(maker, what, path)) continue;
        const std::string kind = what.says;
        cases.push_back({path, " is not a camera: it is " + (kind == "device" ? "a device other than a video device" : "a " + kind)});
    }
    for (const Case& c : cases) {
        SCOPED_TRACE(c.path);
        controller->setDevice(c.path);
        MCDocument doc;
        QString message;
        bool recorded = true;
        tarvix_test::blockingWait("the capture of " + c.path + " to end", [&] { recorded = doc.captureVideo(&message); });
        EXPECT_FALSE(recorded);
        EXPECT_FALSE(controller->didRecordMovie());
        EXPECT_EQ(controller->lastError(), c.path + c.says);
        EXPECT_TRUE(message.startsWith("Nothing was recorded")) << message.toStdString();
        EXPECT_TRUE(message.contains(QString::fromStdString(c.path + c.says))) << message.toStdString();
        EXPECT_FALSE(doc.captureSheetDidEnd(true));
        EXPECT_FALSE(doc.hasMovie());
    }
    EXPECT_EQ(maker.pipeOpenings(), 0) << "the capture opened a pipe";
}

// A video device is a camera however it is named: by its node, or by a link to it, as the
// system's stable names of cameras are (a folder "by-id" of relative links to "../../videoN"),
// through a link to such a link, or an absolute one.  What stands at the end of the links is
// judged, without opening it: a link to a device that is no video device, or to nothing, is
// refused as that.  The node is ours, in the scratch folder, with a video device's major number
// (81) and a minor one no camera takes; nothing opens it.
TEST_F(DocumentPackageTest, ACameraNamedByALinkIsACamera) {
    const fs::path folder = tarvix_test::scratchDir();
    fs::create_directories(folder / "v4l" / "by-id");
    const fs::path node = folder / "video250", other = folder / "null-like";
    if (::mknod(node.c_str(), S_IFCHR | 0600, makedev(81, 250)) != 0 || ::mknod(other.c_str(), S_IFCHR | 0600, makedev(1, 3)) != 0)
        GTEST_SKIP() << "no device node can be made here: " << std::strerror(errno);
    fs::create_symlink("../../video250", folder / "v4l" / "by-id" / "usb-Maker_Camera-video-index0");
    fs::create_symlink(folder / "v4l" / "by-id" / "usb-Maker_Camera-video-index0", folder / "camera");
    fs::create_symlink(node, folder / "absolute");
    fs::create_symlink("null-like", folder / "not-a-camera");
    fs::create_symlink("video9", folder / "dangling");
    struct Case {
        fs::path path;
        std::string says;  // after the path; empty for a camera
    };
    const Case cases[] = {
        {node, ""},
        {folder / "v4l" / "by-id" / "usb-Maker_Camera-video-index0", ""},
        {folder / "camera", ""},
        {folder / "absolute", ""},
        {folder / "not-a-camera", " is not a camera: it is a device other than a video device"},
        {folder / "dangling", " does not exist"},
    };
    for (const Case& c : cases) {
        const std::string why = VellicapController::whyNotACamera(c.path.string());
        EXPECT_EQ(why, c.says.empty() ? "" : c.path.string() + c.says) << c.path;
    }
}

// FFmpeg's virtual input stands in for a camera: what it records, in any picture layout,
// opens as the document's movie, and the capture window's preview shows the colours the
// movie shows (also in high definition, whose colour matrix differs).  The recorded sources
// are still pictures: the preview is made from whichever frame came last when it was due,
// not from a known one.
TEST_F(DocumentPackageTest, CaptureRecordsFromAVirtualInput) {
    const struct {
        const char* device;
        bool records;
        const char* error;
        int frames = 0;
        QSize preview;
    } cases[] = {
        {"lavfi:smptebars=size=160x120:rate=25:d=1,format=yuyv422", true, "", 25, {160, 120}},
        {"lavfi:color=c=0xC03020:size=720x580:rate=25:d=0.2,format=yuyv422", true, "", 5, {320, 258}},
        {"lavfi:smptebars=size=160x120:rate=25:d=1,format=yuv420p", true, "", 25, {160, 120}},
        {"lavfi:no_such_source", false, "lavfi:no_such_source: ", 0, {}},
    };
    const RestoreCaptureDevice restore;
    VellicapController* controller = restore.controller;
    for (const auto& c : cases) {
        controller->setDevice(c.device);
        MCDocument doc;
        QString message;
        bool recorded = false;
        tarvix_test::blockingWait(std::string("the capture of ") + c.device + " to end", [&] { recorded = doc.captureVideo(&message); });
        EXPECT_EQ(recorded, c.records) << c.device;
        EXPECT_EQ(controller->didRecordMovie(), c.records);
        if (c.records)
            EXPECT_EQ(controller->lastError(), "");
        else
            EXPECT_NE(controller->lastError().find(c.error), std::string::npos) << controller->lastError();
        if (!c.records) {
            EXPECT_TRUE(message.startsWith("Nothing was recorded")) << message.toStdString();
            continue;
        }
        const QImage preview = controller->latestPicture();  // what the capture window shows
        EXPECT_EQ(preview.size(), c.preview);
        EXPECT_FALSE(doc.captureSheetDidEnd(false));  // declined: the document stays empty
        EXPECT_FALSE(doc.hasMovie());
        QString error;
        ASSERT_TRUE(doc.captureSheetDidEnd(true, &error)) << error.toStdString();
        EXPECT_EQ(doc.inputMoviePath().toStdString(), controller->moviePath());
        auto movie = plat::Movie::open(controller->moviePath());
        ASSERT_TRUE(movie);
        EXPECT_EQ(movie->frameCount(), c.frames);
        // The time the capture window counts is that of a picture in the movie.
        const double seconds = double(movie->duration()) / movie->timeScale();
        EXPECT_GE(controller->recordedSeconds(), 0.0);
        EXPECT_LT(controller->recordedSeconds(), seconds) << "the movie lasts " << seconds << " s";
        // The middle of the picture in the preview and in the movie (bytes A,R,G,B).
        auto frame = movie->frameAtIndex(uint32_t(c.frames - 1));
        ASSERT_TRUE(frame);
        const uint8_t* shown = frame->row(frame->height() / 2) + 4 * (frame->width() / 2);
        const QRgb previewed = preview.pixel(preview.width() / 2, preview.height() / 2);
        EXPECT_NEAR(qRed(previewed), shown[1], 3);
        EXPECT_NEAR(qGreen(previewed), shown[2], 3);
        EXPECT_NEAR(qBlue(previewed), shown[3], 3);
        EXPECT_EQ(controller->recordedPictures(), c.frames);
        std::remove(controller->moviePath().c_str());
    }
}

// Three seconds of a camera make a three-second movie, compressed: the virtual source, which
// makes its pictures as fast as they are read, is held to real time, and the movie's times
// are the source's.
TEST_F(DocumentPackageTest, ThreeSecondsOfRecordingMakeAThreeSecondH264Movie) {
    const RestoreCaptureDevice restore;
    VellicapController* controller = restore.controller;
    controller->setDevice("lavfi:testsrc2=size=640x480:rate=25");
    controller->setDefaultSeconds(3.0);
    const auto started = std::chrono::steady_clock::now();
    tarvix_test::blockingWait("three seconds of capture to end", [&] { controller->showCaptureWindow(); });
    const double wallSeconds = std::chrono::duration<double>(std::chrono::steady_clock::now() - started).count();
    ASSERT_TRUE(controller->didRecordMovie()) << controller->lastError();
    EXPECT_GE(wallSeconds, 3.0 - 0.04);  // not sooner than the source's own time
    std::string probe;
    ASSERT_EQ(tarvix_test::run("ffprobe -v error -select_streams v:0 -show_entries stream=codec_name,width,height,nb_frames "
                               "-show_entries format=duration,size -of default=noprint_wrappers=1 '" +
                                   controller->moviePath() + "'",
                               &probe),
              0);
    auto field = [&](const std::string& key) {
        const size_t at = probe.find(key + "=");
        return at == std::string::npos ? std::string() : probe.substr(at + key.size() + 1, probe.find('\n', at) - at - key.size() - 1);
    };
    EXPECT_EQ(field("codec_name"), "h264") << probe;
    EXPECT_EQ(field("width"), "640");
    EXPECT_EQ(field("height"), "480");
    EXPECT_NEAR(std::stod(field("duration")), 3.0, 0.04 + 1e-6) << probe;  // within a frame at 25 a second
    EXPECT_NEAR(std::stoi(field("nb_frames")), 75, 1);
    EXPECT_LT(std::stoll(field("size")), 10'000'000);
    EXPECT_EQ(controller->recordedPictures(), std::stoi(field("nb_frames")));
    std::remove(controller->moviePath().c_str());
}

TEST_F(DocumentPackageTest, OpeningAPackageClosesTheUntitledEmptyDocument) {
    MCDocument doc;
    fillDocument(doc, movie());
    const QString saved = QDir(dir).filePath("open.magnet");
    ASSERT_TRUE(doc.saveDocumentAs(saved, false));
    auto& controller = MCApplicationController::sharedAppController();
    auto& documents = controller.documentController();
    for (MCDocument* d : std::vector<MCDocument*>(documents.documents())) documents.closeDocument(d);
    MCDocument* untitled = documents.newDocument();
    QString error;
    ASSERT_TRUE(controller.openFile(saved, &error)) << error.toStdString();
    ASSERT_EQ(documents.documents().size(), 2u);
    MCDocument* opened = documents.documents().back();
    EXPECT_NE(opened, untitled);
    EXPECT_EQ(opened->filePath(), QFileInfo(saved).absoluteFilePath());
    QCoreApplication::processEvents();
    ASSERT_EQ(documents.documents().size(), 1u);
    EXPECT_EQ(documents.documents().front(), opened);
    EXPECT_TRUE(opened->pendingMovieRead());
    documents.closeDocument(opened);
}

namespace {

// A sparse file of `size` bytes (it costs no disk) beginning with `head`.
bool writeSparse(const std::string& path, const std::string& head, off_t size) {
    std::remove(path.c_str());
    const int fd = ::open(path.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0644);
    if (fd < 0) return false;
    const bool ok = ::write(fd, head.data(), head.size()) == ssize_t(head.size()) && ::ftruncate(fd, size) == 0;
    ::close(fd);
    return ok;
}

// A file that another program appends to while it is read, at the worst moment for its reader:
// each read of it (up to `times` of them) is held by the kernel until `bytes` more have been
// appended (fanotify's permission events), so that whatever the reader measured before it read
// is already out of date when the read runs.  Needs the right to administer the system (root),
// and a kernel with permission events; elsewhere start() says why not.  Closing the
// notification group lets any read still held go on.
class GrowsWhileRead {
public:
    GrowsWhileRead(std::string path, std::string bytes, int times) : path_(std::move(path)), bytes_(std::move(bytes)), times_(times) {}
    ~GrowsWhileRead() {
        listener_ = {};  // stopped and joined before the group goes
        if (fd_ >= 0) ::close(fd_);
    }
    GrowsWhileRead(const GrowsWhileRead&) = delete;
    GrowsWhileRead& operator=(const GrowsWhileRead&) = delete;

    bool start(std::string* why) {
        fd_ = ::fanotify_init(FAN_CLASS_CONTENT | FAN_CLOEXEC | FAN_NONBLOCK, O_RDONLY | O_CLOEXEC);
        if (fd_ < 0 || ::fanotify_mark(fd_, FAN_MARK_ADD, FAN_ACCESS_PERM, AT_FDCWD, path_.c_str()) != 0) {
            *why = std::string("no read of a file can be held here (") + std::strerror(errno) + ")";
            return false;
        }
        listener_ = std::jthread([this](std::stop_token stop) {
            while (!stop.stop_requested()) {
                pollfd waiting{fd_, POLLIN, 0};
                if (::poll(&waiting, 1, 10) <= 0) continue;  // looks at the stop request every 10 ms
                alignas(fanotify_event_metadata) char buffer[4096];
                const ssize_t n = ::read(fd_, buffer, sizeof buffer);
                if (n <= 0) continue;
                auto* event = reinterpret_cast<fanotify_event_metadata*>(buffer);
                for (ssize_t left = n; FAN_EVENT_OK(event, left); event = FAN_EVENT_NEXT(event, left)) {
                    if (event->fd < 0) continue;
                    if ((event->mask & FAN_ACCESS_PERM) && appended_ < times_) {
                        const int out = ::open(path_.c_str(), O_WRONLY | O_APPEND | O_CLOEXEC);
                        if (out >= 0 && ::write(out, bytes_.data(), bytes_.size()) == ssize_t(bytes_.size())) ++appended_;
                        if (out >= 0) ::close(out);
                    }
                    const fanotify_response allow{event->fd, FAN_ALLOW};
                    (void)!::write(fd_, &allow, sizeof allow);
                    ::close(event->fd);
                }
            }
        });
        return true;
    }
    // How often the file grew.
    int appended() const { return appended_; }

private:
    const std::string path_, bytes_;
    const int times_;
    int fd_ = -1;
    std::atomic<int> appended_{0};
    std::jthread listener_;  // last: stops before the rest goes
};

long peakMemoryKB() {
    struct rusage usage {};
    ::getrusage(RUSAGE_SELF, &usage);
    return usage.ru_maxrss;
}

}  // namespace

// An archive's size is judged before any of it is read: one of 2 GB or more is refused at the
// bound, unread, and one just under it that is no property list is refused by its first bytes.
TEST_F(DocumentPackageTest, ArchiveSizeIsJudgedBeforeItIsRead) {
    MCDocument doc;
    fillDocument(doc, movie());
    const QString saved = QDir(dir).filePath("sized.magnet");
    ASSERT_TRUE(doc.saveDocumentAs(saved, false));
    const std::string plist = contentsFile(saved, "data.plist");
    const auto goodPlist = bytesOf(plist);
    constexpr off_t kBound = off_t(1) << 31;
    struct Case {
        const char* name;
        std::string head;
        off_t size;
        const char* says;
    };
    const Case cases[] = {
        {"2 GB", "<?xml", kBound, "\u201cdata.plist\u201d is too large (over 2 GB)"},
        {"2 GB and a byte", "<?xml", kBound + 1, "\u201cdata.plist\u201d is too large (over 2 GB)"},
        {"a byte under 2 GB", "", kBound - 1, "\u201cdata.plist\u201d is damaged (it is not a property list)"},
        {"4 GB of a binary list", "bplist00", kBound * 2, "\u201cdata.plist\u201d is too large (over 2 GB)"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        ASSERT_TRUE(writeSparse(plist, c.head, c.size)) << std::strerror(errno);
        const long before = peakMemoryKB();
        MCDocument read;
        QString error;
        EXPECT_FALSE(read.readFromPath(saved, &error));
        EXPECT_TRUE(error.contains("sized.magnet") && error.contains(c.says)) << error.toStdString();
        EXPECT_LT(peakMemoryKB() - before, 256 * 1024) << "the archive was read";
        EXPECT_EQ(read.tracker()->probeCount(), 0);
    }
    writeBytes(plist, goodPlist);
    MCDocument read;
    QString error;
    EXPECT_TRUE(read.readFromPath(saved, &error)) << error.toStdString();
}

// An archive that grows while it is read (another program writing it) is refused as changed,
// however the file measured before it was read: nothing is made of a part of it.  Once it is
// still again it reads.
TEST_F(DocumentPackageTest, AnArchiveThatGrowsWhileItIsReadIsRefused) {
    MCDocument doc;
    fillDocument(doc, movie());
    const QString saved = QDir(dir).filePath("growing.magnet");
    ASSERT_TRUE(doc.saveDocumentAs(saved, false));
    const std::string plist = contentsFile(saved, "data.plist");
    const auto whole = bytesOf(plist);
    {
        GrowsWhileRead growing(plist, std::string(4096, ' ') + "\n", 4);  // blank space after the list's end
        std::string why;
        if (!growing.start(&why)) GTEST_SKIP() << why;
        MCDocument read;
        QString error;
        tarvix_test::blockingWait("the read of a growing archive to end", [&] { EXPECT_FALSE(read.readFromPath(saved, &error)); },
                                  [&] { return std::to_string(growing.appended()) + " appendings"; });
        EXPECT_GT(growing.appended(), 0) << "the archive was never read";
        EXPECT_EQ(error, QStringLiteral("The document \u201cgrowing.magnet\u201d could not be read: \u201cdata.plist\u201d "
                                        "cannot be read (it changed while it was read)."));
        EXPECT_EQ(read.tracker()->probeCount(), 0);
        EXPECT_FALSE(read.hasMovie());
    }
    writeBytes(plist, whole);
    MCDocument read;
    QString error;
    ASSERT_TRUE(read.readFromPath(saved, &error)) << error.toStdString();
    read.loadPendingMovieIfNeeded();
    ASSERT_TRUE(read.hasMovie());
    expectSameDocument(doc, read);
}

// Opened by any path, a package that cannot be read says what is wrong in the reader's own
// words, for each part: the package, its "Contents", its version and its archive, each being
// something else than it should, missing, a link that loops, unreadable or too large.
TEST_F(DocumentPackageTest, EveryPartOfAPackageSaysWhatIsWrongWithIt) {
    MCDocument doc;
    fillDocument(doc, movie());
    const QString good = QDir(dir).filePath("good.magnet");
    ASSERT_TRUE(doc.saveDocumentAs(good, false));
    const auto plist = bytesOf(contentsFile(good, "data.plist"));
    const auto version = bytesOf(contentsFile(good, "data.version"));
    auto& controller = MCApplicationController::sharedAppController();
    tarvix_test::NotFileMaker maker;
    const bool root = ::geteuid() == 0;  // reads what permission bits forbid

    // How a part is spoiled: made at the part's path (the whole package made afresh first).
    struct Spoil {
        std::string name;
        std::function<bool(const std::string& path)> make;  // false: the row is skipped
        std::string says;                                   // the part's words, after its name
    };
    auto notAFile = [&](const tarvix_test::NotAFile& what, const char* expected) {
        return Spoil{std::string("a ") + what.name,
                     [&maker, what](const std::string& path) { return tarvix_test::makeNotAFile(maker, what, path); },
                     std::string(" a ") + what.says + ", not a " + expected};
    };
    const Spoil loop{"a link to itself", [](const std::string& path) {
                         std::filesystem::remove_all(path);
                         return ::symlink(path.c_str(), path.c_str()) == 0;
                     }, "cannot be read (Too many levels of symbolic links)"};
    const Spoil unreadable{"unreadable", [root](const std::string& path) { return !root && ::chmod(path.c_str(), 0) == 0; },
                           "cannot be read (Permission denied)"};
    const Spoil missing{"missing", [](const std::string& path) {
                            std::filesystem::remove_all(path);
                            return true;
                        }, "is missing"};
    const Spoil dangling{"a link to nothing", [](const std::string& path) {
                             std::filesystem::remove_all(path);
                             return ::symlink((path + "-gone").c_str(), path.c_str()) == 0;
                         }, "is a link to \u201c"};
    auto fileHolding = [](std::string text, std::string says) {
        return Spoil{"a file of " + std::to_string(text.size()) + " bytes", [text](const std::string& path) {
                         std::filesystem::remove_all(path);
                         std::ofstream(path) << text;
                         return true;
                     }, std::move(says)};
    };
    struct Part {
        const char* path;  // relative to the package; "" for the package itself
        const char* name;  // how messages name it
        bool folder;
        std::vector<Spoil> spoils;
    };
    std::vector<Part> parts = {
        {"", "the package ", true, {loop, dangling, unreadable, fileHolding("text", " a file, not a folder")}},
        {"Contents", "\u201cContents\u201d ", true, {loop, dangling, unreadable, missing, fileHolding("text", " a file, not a folder")}},
        {"Contents/data.version", "\u201cdata.version\u201d ", false,
         {loop, dangling, unreadable, missing, fileHolding("", "is empty"),
          fileHolding(std::string(4097, 'x'), "is too large (over 4 KB)")}},
        {"Contents/data.plist", "\u201cdata.plist\u201d ", false, {loop, dangling, unreadable, missing}},
    };
    for (Part& part : parts)
        for (const tarvix_test::NotAFile& what : tarvix_test::notFiles())
            if (!part.folder || std::string(what.says) != "folder") part.spoils.push_back(notAFile(what, part.folder ? "folder" : "file"));

    const QString package = QDir(dir).filePath("spoilt.magnet");
    for (const Part& part : parts) {
        for (const Spoil& spoil : part.spoils) {
            SCOPED_TRACE(std::string(*part.path ? part.path : "the package") + " is " + spoil.name);
            ::chmod(package.toLocal8Bit().constData(), 0755);
            ::chmod((package + "/Contents").toLocal8Bit().constData(), 0755);
            std::filesystem::remove_all(package.toStdString());
            ASSERT_TRUE(QDir().mkpath(package + "/Contents"));
            writeBytes(contentsFile(package, "data.plist"), plist);
            writeBytes(contentsFile(package, "data.version"), version);
            if (!spoil.make(QDir(package).filePath(part.path).toStdString())) continue;
            QString error;
            EXPECT_FALSE(controller.openFile(package, &error));
            const std::string said = error.toStdString();
            EXPECT_NE(said.find("spoilt.magnet"), std::string::npos) << said;
            EXPECT_NE(said.find(part.name + (spoil.says.front() == ' ' ? "is" + spoil.says : spoil.says)), std::string::npos) << said;
            EXPECT_EQ(said.find("Unsupported"), std::string::npos) << said;
        }
    }
    ::chmod(package.toLocal8Bit().constData(), 0755);
    ::chmod((package + "/Contents").toLocal8Bit().constData(), 0755);
    EXPECT_EQ(maker.pipeOpenings(), 0) << "a part of the package was opened";
    // A version of exactly the bound is read, and judged by what it holds.
    std::filesystem::remove_all(package.toStdString());
    ASSERT_TRUE(QDir().mkpath(package + "/Contents"));
    writeBytes(contentsFile(package, "data.plist"), plist);
    writeText(contentsFile(package, "data.version"), std::string(4096, 'x'));
    QString error;
    EXPECT_FALSE(controller.openFile(package, &error));
    EXPECT_EQ(error, "The document \u201cspoilt.magnet\u201d could not be read: \u201cdata.version\u201d is damaged (it holds no "
                     "version number).");
    ASSERT_TRUE(controller.openFile(good, &error)) << error.toStdString();
    auto& documents = controller.documentController();
    for (MCDocument* d : std::vector<MCDocument*>(documents.documents()))
        if (d->filePath() == QFileInfo(good).absoluteFilePath()) documents.closeDocument(d);
}

// A package whose movie is a named pipe, a socket, a device or a folder (or a link to one) asks
// for the movie with the locate sheet, and says what stands in its place; one whose movie is
// gone says nothing more than that it cannot be found.
TEST_F(DocumentPackageTest, AMovieThatIsNoFileIsNamedForWhatItIs) {
    const QString moviePath = QDir(dir).filePath("clip.mov");
    ASSERT_TRUE(QFile::copy(q(movie()), moviePath));
    const QString saved = QDir(dir).filePath("piped.magnet");
    {
        MCDocument doc;
        fillDocument(doc, moviePath.toStdString());
        ASSERT_TRUE(doc.saveDocumentAs(saved, false));
    }
    // Gone, before anything else takes its place.
    ASSERT_TRUE(QFile::remove(moviePath));
    {
        MCDocument gone;
        ASSERT_TRUE(gone.readFromPath(saved));
        EXPECT_TRUE(gone.movieLoadingFailed());
        EXPECT_TRUE(gone.missingMovieReason().isEmpty()) << gone.missingMovieReason().toStdString();
    }
    tarvix_test::NotFileMaker maker;
    for (const tarvix_test::NotAFile& what : tarvix_test::notFiles()) {
        SCOPED_TRACE(what.name);
        if (!tarvix_test::makeNotAFile(maker, what, moviePath.toStdString())) continue;
        MCDocument read;
        QString error;
        ASSERT_TRUE(read.readFromPath(saved, &error)) << error.toStdString();
        EXPECT_TRUE(read.movieLoadingFailed());
        EXPECT_TRUE(read.pendingMoviePath().isEmpty());
        EXPECT_EQ(read.missingMovieReason(), QString("\u201cclip.mov\u201d is a %1, not a movie file.").arg(what.says));
        int sheets = 0;
        QObject::connect(&read, &MCDocument::locateSheetRequested, [&] { ++sheets; });
        read.windowDidLoad();
        EXPECT_EQ(sheets, 1);
        EXPECT_FALSE(read.hasMovie());
    }
    EXPECT_EQ(maker.pipeOpenings(), 0) << "the movie's pipe was opened";
}
