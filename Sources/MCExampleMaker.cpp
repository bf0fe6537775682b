/*
 * Builds a finished example document on demand: it draws and encodes a short movie of a ball,
 * tracks the ball with a probe, adds a blur and a speed curve, and saves the package. The public
 * entry returns a package that already exists and builds one only when none is found. The drawing
 * and the probe take the ball's position from the same function, so the given positions match the
 * picture. Tracking finishes through queued events, so the build pumps the event loop while it
 * waits. Errors travel up as text, and the public entry wraps them in its own message.
 */
#include "Sources/MCExampleMaker.h"

#include "Ostrel/EXKeyFramedChannel.h"
#include "Sources/MCComposition.h"
#include "Sources/MCDocument.h"
#include "Sources/MCMovieProbe.h"
#include "Sources/MCMovieSpeedWarper.h"
#include "Sources/MCMovieTracker.h"
#include "platform/PixelBuffer.h"
#include "platform/WritableMovie.h"

extern "C" {
#include <libavcodec/avcodec.h>
}

#include <QCoreApplication>
#include <QDir>
#include <QFile>
#include <QElapsedTimer>
#include <QFileInfo>
#include <QStandardPaths>

#include <cmath>
#include <vector>

namespace {

const QString kBallExample = QStringLiteral("Following a Ball");
// Times count in units of 1/600 s: frame k starts at 24k, and 60 frames last 1440 units, or 2.4 s.
constexpr int kWidth = 320, kHeight = 240, kFrames = 60, kTimeScale = 600, kFrameDuration = 24;  // 25 fps

// The ball's centre at frame k in picture coordinates (origin bottom left, y up): an arc from
// left to right.
QPointF ballCentre(int k) {
    // Dividing by kFrames - 1 makes s reach exactly 1 on the last frame, so the ball goes from
    // (60, 80) at k = 0 to (260, 80) at k = 59, rising to about y = 170 midway.
    const double s = double(k) / (kFrames - 1);
    return QPointF(60 + 200 * s, 80 + 90 * std::sin(s * M_PI));
}

// A smooth random texture (sums of a few value-noise octaves) larger than the frame, so that
// a slow pan shows a scene that looks photographed rather than drawn.
std::vector<float> makeTexture(int w, int h) {
    std::vector<float> out(size_t(w) * size_t(h), 0.0f);
    // The fixed seed gives the same texture on every run.
    uint32_t seed = 12345;
    auto random = [&seed] {
        seed = seed * 1664525u + 1013904223u;
        // Dropping the low 8 bits leaves 24, which a float holds exactly, so the result stays in 0
        // to 1 with 1 excluded.
        return float(seed >> 8) / float(1u << 24);
    };
    float amplitude = 0.5f;
    // Five passes, with cells of 64 down to 4 pixels, each weaker than the last. The amplitudes
    // add up to about 1.06, so the sum can slightly exceed 1.
    for (int cell = 64; cell >= 4; cell /= 2, amplitude *= 0.55f) {
        // The two extra grid points cover the right and lower neighbours: with w = 400 and cell =
        // 64 there are 8 columns, and x = 399 reads columns 6 and 7.
        const int gw = w / cell + 2, gh = h / cell + 2;
        std::vector<float> grid(size_t(gw) * size_t(gh));
        for (float& g : grid) g = random();
        for (int y = 0; y < h; ++y)
            for (int x = 0; x < w; ++x) {
                const float fx = float(x) / cell, fy = float(y) / cell;
                const int ix = int(fx), iy = int(fy);
                float tx = fx - ix, ty = fy - iy;
                // This easing has zero slope at both ends of a cell, which hides the creases that
                // plain linear blending would show along the grid lines.
                tx = tx * tx * (3 - 2 * tx), ty = ty * ty * (3 - 2 * ty);
                auto g = [&](int a, int b) { return grid[size_t(b) * size_t(gw) + size_t(a)]; };
                const float v = (g(ix, iy) * (1 - tx) + g(ix + 1, iy) * tx) * (1 - ty) +
                                (g(ix, iy + 1) * (1 - tx) + g(ix + 1, iy + 1) * tx) * ty;
                out[size_t(y) * size_t(w) + size_t(x)] += amplitude * v;
            }
    }
    return out;
}

bool writeMovie(const QString& path, QString* error) {
    std::string why;
    plat::VideoCompressionSettings settings;
    settings.quality = 20;
    settings.preset = "fast";
    settings.keyFrameInterval = 10;
    auto encoder = plat::VideoEncoder::create(kWidth, kHeight, kTimeScale, settings, plat::VideoEncoder::Pass::Single,
                                              plat::VideoEncoder::Colour::SD, {}, &why);
    auto movie = encoder ? plat::WritableMovie::create(path.toStdString(), &why) : nullptr;
    // The encoder is opened before its context is handed to addTrack. Its open call gets no error
    // string, so the text may be empty here; makeBallExample then supplies a general message.
    if (!encoder || !movie || !encoder->open(kFrameDuration)) {
        if (error) *error = QString::fromStdString(why);
        return false;
    }
    const int track = movie->addTrack(encoder->context());
    bool written = track >= 0;
    // The write comes before "&& written", so it runs even after a failure, and a later success
    // cannot hide an earlier one.
    encoder->setPacketHandler([&](AVPacket* packet) { written = movie->writePacket(track, packet) && written; });
    // The margins must cover the whole pan. At k = 59 it is 59 across and 19 down, so the highest
    // column read is 378 of 400 and the highest row 258 of 280.
    const int tw = kWidth + 80, th = kHeight + 40;
    const std::vector<float> texture = makeTexture(tw, th);
    auto picture = plat::PixelBuffer::create(kWidth, kHeight);
    for (int k = 0; k < kFrames && written; ++k) {
        const int panX = k, panY = k / 3;  // the camera drifts
        const QPointF ball = ballCentre(k);
        for (int row = 0; row < kHeight; ++row) {
            uint8_t* p = picture->row(row);
            const double y = kHeight - 1 - row;  // picture coordinates, y up
            for (int x = 0; x < kWidth; ++x, p += 4) {
                const float t = texture[size_t(row + panY) * size_t(tw) + size_t(x + panX)];
                double r = 70 + 120 * t, g = 90 + 110 * t, b = 60 + 80 * t;  // grass and earth
                const double d = std::hypot(x - ball.x(), y - ball.y());
                if (d < 14) {  // an orange ball, lit from the top left
                    // The factor is 0.75 at the centre and reaches about 1.10 at the upper left
                    // rim, where red would be about 270; hence the clamping below.
                    const double light = 0.75 + 0.25 * ((ball.x() - x) + (y - ball.y())) / 14.0;
                    // The outermost pixel of the radius blends into the ground: at d = 13.5 the
                    // ball and the texture count half each.
                    const double edge = std::clamp(14 - d, 0.0, 1.0);
                    r = r * (1 - edge) + edge * 245 * light, g = g * (1 - edge) + edge * 140 * light,
                    b = b * (1 - edge) + edge * 40 * light;
                }
                p[0] = 255;
                p[1] = uint8_t(std::clamp(r, 0.0, 255.0));
                p[2] = uint8_t(std::clamp(g, 0.0, 255.0));
                p[3] = uint8_t(std::clamp(b, 0.0, 255.0));
            }
        }
        written = encoder->encode(*picture, int64_t(k) * kFrameDuration, kFrameDuration) && written;
    }
    // The encoder is finished before the movie, so packets it still holds can reach the handler
    // while the movie is open. The movie is then finished even if something failed earlier.
    written = encoder->finish() && written;
    if (!movie->finish(&why) || !written) {
        if (error) *error = why.empty() ? QStringLiteral("the example movie could not be written") : QString::fromStdString(why);
        return false;
    }
    return true;
}

bool makeBallExample(const QString& folder, const QString& package, QString* error) {
    const QString moviePath = QDir(folder).filePath(QStringLiteral("Ball.mov"));
    if (!QFileInfo::exists(moviePath)) {
        // Written beside its place and moved there whole, so a run that stops halfway never
        // leaves a damaged movie for the next one to take.
        const QString partial = QDir(folder).filePath(QStringLiteral("Ball.partial.mov"));
        // Clears what an interrupted run may have left.
        QFile::remove(partial);
        if (!writeMovie(partial, error) || !QFile::rename(partial, moviePath)) {
            QFile::remove(partial);
            // A failed rename sets no text of its own, so the general message stands in.
            if (error && error->isEmpty()) *error = QStringLiteral("the example movie could not be written");
            return false;
        }
    }
    MCDocument document;
    if (!document.setMovieWithFilename(moviePath, error)) return false;
    MCMovieTracker* tracker = document.tracker();
    // A probe on the ball, its position given at both ends and tracked between them.
    auto timeOf = [](int k) { return ex_time_value_make(kTimeScale, int64_t(k) * kFrameDuration); };
    document.setOutputTime(timeOf(0));
    // The two references are (60, 80) at time 0 and (260, 80) at time 1416, the start of the last
    // frame.
    auto probe = tracker->addProbe(MCPoint{float(ballCentre(0).x()), float(ballCentre(0).y())}, timeOf(0));
    probe->setReferencePosition_atTime(MCPoint{float(ballCentre(kFrames - 1).x()), float(ballCentre(kFrames - 1).y())},
                                       timeOf(kFrames - 1));
    // A refused or failed run does not end the build; the document goes on with the positions
    // given above.
    if (mc_trackProbes(&document)) {
        QElapsedTimer waited;
        waited.start();
        // The action type returns to idle in a reaction queued to the document, so events must be
        // processed here; merely sleeping would never see it change. The wait is limited to 120 s.
        while (document.actionType() != MCActionIdle && waited.elapsed() < 120000)
            QCoreApplication::processEvents(QEventLoop::AllEvents, 20);
        if (document.actionType() != MCActionIdle) {
            mc_stopTracking(&document);
            // The stop also completes through the event loop, so it gets up to 10 s more.
            waited.restart();
            while (document.actionType() != MCActionIdle && waited.elapsed() < 10000)
                QCoreApplication::processEvents(QEventLoop::AllEvents, 20);
        }
    }
    // A blur that follows the ball.
    auto blur = document.createCompositionWithTypeName(QStringLiteral("Blur"));
    if (!blur) {
        if (error) *error = QStringLiteral("the effect “Blur” is missing from the effect library");
        return false;
    }
    if (blur->anchors().empty()) blur->createDefaultAnchors();
    // Slow motion in the middle of the arc, normal speed at both ends.
    auto curve = document.speedWarper()->logSpeedChannel();
    // On a logarithmic scale 0 leaves the speed unchanged and a negative value slows it. The keys
    // lie at 0.4 s, 1.2 s and 2 s of the movie.
    curve->setValue_forKeyframe(0.0f, EXTime(timeOf(10)));
    curve->setValue_forKeyframe(-1.5f, EXTime(timeOf(30)));
    curve->setValue_forKeyframe(0.0f, EXTime(timeOf(50)));
    document.setUsesRetiming(true);
    document.setOutputTime(ex_time_value_make(kTimeScale, 0));
    document.setMode(MCComposeMode);
    // Saving comes last so that the track, the effect and the speed curve are all in place.
    return document.saveDocumentAs(package, false, error);
}

}  // namespace

// These names are also the package file names. mc_examplePackage calls makeBallExample for
// whichever name it accepts, so a further name needs its own maker there.
QStringList mc_exampleNames() { return {kBallExample}; }

QString mc_examplesFolder() {
    // Beside the user's compositions: ~/.local/share/Tarvix/Examples.
    return QDir(QStandardPaths::writableLocation(QStandardPaths::GenericDataLocation)).filePath(QStringLiteral("Tarvix/Examples"));
}

namespace {
// Where earlier versions made the examples (the application's own data folder, which repeats
// the organisation's name): an example made there is still opened rather than made again.
QString earlierExamplesFolder() {
    return QDir(QStandardPaths::writableLocation(QStandardPaths::AppDataLocation)).filePath(QStringLiteral("Examples"));
}
}  // namespace

// Returns the package's path, or an empty string with the reason in error, which may be null. An
// empty "where" selects the standard folder.
QString mc_examplePackage(const QString& name, QString* error, const QString& where) {
    if (!mc_exampleNames().contains(name)) {
        if (error) *error = QStringLiteral("There is no example “%1”.").arg(name);
        return {};
    }
    const QString folder = where.isEmpty() ? mc_examplesFolder() : where;
    const QString package = QDir(folder).filePath(name + QStringLiteral(".magnet"));
    // An existing package is returned as it is, so changes to the maker show only after it has
    // been removed.
    if (MCDocument::isPackagePath(package)) return package;
    // A caller who names a folder gets the package in that folder, never the earlier one.
    if (where.isEmpty()) {
        const QString earlier = QDir(earlierExamplesFolder()).filePath(name + QStringLiteral(".magnet"));
        if (earlier != package && MCDocument::isPackagePath(earlier)) return earlier;
    }
    if (!QDir().mkpath(folder)) {
        if (error) *error = QStringLiteral("The folder “%1” could not be made.").arg(folder);
        return {};
    }
    // A fresh string is used because error may be null or hold old text, and makeBallExample adds
    // its general message only to an empty one.
    QString why;
    if (!makeBallExample(folder, package, &why)) {
        if (error) *error = QStringLiteral("The example “%1” could not be made: %2").arg(name, why);
        return {};
    }
    return package;
}
