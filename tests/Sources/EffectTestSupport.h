// Shared set-up of the effect tests: user folders of the test, a document with a generated movie,
// probes placed frame by frame, and compositions written into the user's compositions folder.
#pragma once

#include <QDir>
#include <QStandardPaths>

#include <fstream>
#include <functional>
#include <string>

#include "Ostrel/EXTimebase.h"
#include "Sources/MCCompositionLibrary.h"
#include "Sources/MCDocument.h"
#include "Sources/MCMovieProbe.h"
#include "Sources/MCMovieTracker.h"
#include "TestSupport.h"

namespace effect_test {

// User folders in Qt's test locations (the suite's main made the application).
inline void setUp() {
    static bool done = [] {
        tarvix_test::homeOfThisProcess();
        QStandardPaths::setTestModeEnabled(true);
        // Compositions folders of this process only (tests run side by side).
        MCCompositionLibrary::setDataFolders({QString::fromStdString(tarvix_test::scratchDir()) + "/data"});
        return true;
    }();
    (void)done;
}

// 640x480, 25 fps, 50 frames.
inline std::string movie640() {
    return tarvix_test::ffmpegFixture(
        "doc_640x480_25.mov",
        "-f lavfi -i testsrc2=size=640x480:rate=25 -frames:v 50 -c:v libx264 -g 10 -pix_fmt yuv420p");
}

// A probe with a reference position at every frame: where(k) gives frame k's pixel position.
inline std::shared_ptr<MCMovieProbe> addProbe(MCDocument& doc, const std::function<MCPoint(int)>& where) {
    auto times = doc.tracker()->movieTimebase();
    auto probe = doc.tracker()->addProbe(where(0), ex_time_value_zero());
    for (uint32_t k = 0; k < probe->recordCount(); ++k) probe->setReferencePosition_atTimeIndex(where(int(k)), k);
    probe->updateActiveZone();
    return probe;
}

// Writes a composition file into the user's compositions folder.
inline std::string writeUserComposition(const std::string& name, const std::string& text) {
    QString folder = MCCompositionLibrary::userFolder();
    QDir().mkpath(folder);
    std::string path = (folder + "/").toStdString() + name + ".qtz";
    std::ofstream(path) << text;
    return path;
}

// Empties the user's compositions folder and reloads the library.
inline void clearUserCompositions() {
    QDir(MCCompositionLibrary::userFolder()).removeRecursively();
    MCCompositionLibrary::sharedCompositionLibrary().reloadCompositions();
}

}  // namespace effect_test
