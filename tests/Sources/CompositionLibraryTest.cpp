#include <gtest/gtest.h>

#include <QDir>
#include <QFile>
#include <QFileInfo>
#include <QImage>

#include <algorithm>
#include <cstdlib>

#include <sys/resource.h>

#include "EffectTestSupport.h"
#include "NotFiles.h"
#include "Sources/MCInterface.h"
#include "platform/Bundle.h"
#include "platform/CompositionRenderer.h"
#include "platform/GLContext.h"

using namespace effect_test;

namespace {

const char* kEmpty = "/*{ \"INPUTS\": [] }*/\nvoid main() { gl_FragColor = vec4(0.0, 0.0, 1.0, 1.0); }\n";

// Answers import clashes with a fixed button and remembers what was asked.
struct ScriptedAlerts : MCSharedWindows {
    int answer = 2;
    QStringList asked;
    QStringList errors;  // what showError said
    void showInspector() override {}
    void closeInspector() override {}
    void updateSpeedEditorChannelView() override {}
    void closeSpeedEditor() override {}
    void showLibrary() override {}
    void closeLibrary() override {}
    void showError(const QString& message, const QString& informative) override { errors << message + " " + informative; }
    int runAlert(const QString& title, const QString&, const QStringList& buttons) override {
        asked << title << buttons;
        return answer;
    }
};

struct LibraryFixture : ::testing::Test {
    void SetUp() override {
        setUp();
        clearUserCompositions();
        MCSharedWindows::install(&alerts);
    }
    void TearDown() override {
        MCSharedWindows::install(nullptr);
        clearUserCompositions();
    }
    MCCompositionLibrary& library = MCCompositionLibrary::sharedCompositionLibrary();
    ScriptedAlerts alerts;
};

std::string outside(const std::string& name, const std::string& text = kEmpty) {
    std::string path = tarvix_test::scratchDir() + "/" + name;
    std::ofstream(path) << text;
    return path;
}

QStringList names(const std::vector<MCCompositionEntry>& entries) {
    QStringList n;
    for (const auto& e : entries) n << e.name;
    return n;
}

}  // namespace

// Every built-in effect is listed with a thumbnail and a working composition, and draws
// something at the thumbnail's time.
TEST_F(LibraryFixture, BuiltInsAreListedWorkingWithThumbnails) {
    QStringList listed = names(library.compositionEntries());
    for (const char* name : {"Blur", "Color", "Image", "Movie", "Particles", "Text"}) {
        ASSERT_TRUE(listed.contains(name)) << name;
        const MCCompositionEntry* e = library.entry(name);
        EXPECT_TRUE(e->error.isEmpty()) << name << ": " << e->error.toStdString();
        EXPECT_EQ(e->image.size(), QSize(90, 54)) << name;
        EXPECT_FALSE(e->badge.isNull()) << name;
        EXPECT_TRUE(e->hasConfig) << name;
        EXPECT_EQ(e->stringValue, e->name);
    }
    EXPECT_FALSE(listed.contains("Background"));  // the compositor's, not an effect
    EXPECT_EQ(library.localizedCompositionName("Color"), "Colour Patch");
    EXPECT_EQ(library.localizedNameForCompositionName("Blur", "blurAmount"), "Amount");
    EXPECT_EQ(library.defaultParametersForCompositionName("Text").value("Text").toString(), "Label");

    // The background and welcome compositions of the application compile too.
    auto context = plat::GLContext::create();
    for (const char* name : {"Background", "MCWelcome"}) {
        std::string error;
        EXPECT_TRUE(plat::CompositionRenderer::create(
            (QString::fromStdString(plat::Bundle::mainBundle()->bundlePath()) + "/" + name + ".qtz").toStdString(),
            context, &error))
            << error;
    }
}

TEST_F(LibraryFixture, OrderConfigurationAndUserReplacements) {
    writeUserComposition("cherry", kEmpty);
    writeUserComposition("apple", kEmpty);
    writeUserComposition("Banana", kEmpty);
    writeUserComposition("Shouting", kEmpty);
    QFile::rename(MCCompositionLibrary::userFolder() + "/Shouting.qtz", MCCompositionLibrary::userFolder() + "/Shouting.QTZ");
    std::string blur = writeUserComposition("Blur", kEmpty);  // replaces the built-in Blur
    QFile config(MCCompositionLibrary::userFolder() + "/apple.config");
    ASSERT_TRUE(config.open(QIODevice::WriteOnly));
    config.write(R"(<?xml version="1.0" encoding="UTF-8"?>
<plist version="1.0"><dict>
 <key>localizations</key><dict><key>en</key><dict><key>Composition_Name</key><string>Apple Glow</string>
   <key>mode</key><string>Mode</string></dict></dict>
 <key>choiceNames</key><dict><key>mode</key><dict><key>en</key><array><string>Soft</string><string>Hard</string></array></dict></dict>
 <key>defaultParams</key><dict><key>level</key><real>0.5</real></dict>
</dict></plist>)");
    config.close();
    library.reloadCompositions();

    QStringList listed = names(library.compositionEntries());
    int a = int(listed.indexOf("apple")), b = int(listed.indexOf("Banana")), c = int(listed.indexOf("cherry"));
    EXPECT_TRUE(a >= 0 && a < b && b < c) << listed.join(",").toStdString();
    EXPECT_FALSE(listed.contains("Shouting"));
    EXPECT_EQ(library.entry("Blur")->path.toStdString(), blur);
    EXPECT_EQ(library.localizedCompositionName("apple"), "Apple Glow");
    EXPECT_EQ(library.localizedNameForCompositionName("apple", "mode"), "Mode");
    EXPECT_EQ(library.choiceNamesForCompositionName("apple", "mode"), QStringList({"Soft", "Hard"}));
    EXPECT_EQ(library.defaultParametersForCompositionName("apple").value("level").toDouble(), 0.5);
    // Without a configuration: the name, and nothing from the lookups.
    EXPECT_EQ(library.localizedCompositionName("cherry"), "cherry");
    EXPECT_FALSE(library.entry("cherry")->hasConfig);
    EXPECT_TRUE(library.localizedNameForCompositionName("cherry", "x").isEmpty());
    EXPECT_TRUE(library.choiceNamesForCompositionName("cherry", "x").isEmpty());
    EXPECT_TRUE(library.defaultParametersForCompositionName("cherry").isEmpty());
    // A rendered thumbnail (no .png beside it): blue.
    EXPECT_EQ(library.entry("cherry")->image.pixelColor(45, 27), QColor(Qt::blue));
}

// Imports: a new file is copied; a clash asks Overwrite / Rename / Cancel; renaming proposes the
// first free number; a file imported onto itself and a failed copy leave the folder as it was.
TEST_F(LibraryFixture, ImportsWithUniqueNamesAndNeverLosesAFile) {
    std::string glow = outside("Glow.qtz");
    ASSERT_TRUE(library.addCompositionWithFilename(QString::fromStdString(glow)));
    EXPECT_TRUE(alerts.asked.isEmpty());
    EXPECT_TRUE(library.hasCompositionTypeName("Glow"));
    writeUserComposition("Glow 1", kEmpty);

    alerts.answer = 1;  // Rename
    ASSERT_TRUE(library.addCompositionWithFilename(QString::fromStdString(glow)));
    EXPECT_TRUE(library.hasCompositionTypeName("Glow 2"));
    EXPECT_EQ(alerts.asked.mid(1), QStringList({"Overwrite", "Rename", "Cancel"}));

    alerts.answer = 2;  // Cancel
    EXPECT_FALSE(library.addCompositionWithFilename(QString::fromStdString(glow)));
    EXPECT_FALSE(library.hasCompositionTypeName("Glow 3"));

    // Overwrite with other content replaces the file.
    std::string other = outside("other/Glow.qtz");
    QDir().mkpath(QFileInfo(QString::fromStdString(other)).path());
    std::ofstream(other) << "/*{}*/ void main() { gl_FragColor = vec4(1.0); }";
    alerts.answer = 0;
    ASSERT_TRUE(library.addCompositionWithFilename(QString::fromStdString(other)));
    QString installed = MCCompositionLibrary::userFolder() + "/Glow.qtz";
    QFile f(installed);
    ASSERT_TRUE(f.open(QIODevice::ReadOnly));
    EXPECT_TRUE(f.readAll().contains("vec4(1.0)"));
    f.close();

    // Onto itself: nothing is deleted.
    alerts.answer = 0;
    EXPECT_FALSE(library.addCompositionWithFilename(installed));
    EXPECT_TRUE(QFileInfo::exists(installed));
    // A copy that fails (the source cannot be read) keeps the existing file.
    EXPECT_FALSE(library.addCompositionWithFilename(QString::fromStdString(tarvix_test::scratchDir()) + "/Glow.qtz"));
    EXPECT_TRUE(QFileInfo::exists(installed));
    EXPECT_TRUE(library.hasCompositionTypeName("Glow"));
}

// Damaged effect files and settings beside them: each is listed with a message naming the file,
// and the effects around them load as before.
TEST_F(LibraryFixture, DamagedFilesAreListedWithTheirReason) {
    const std::string nul16("bplist00\x62\x00\x61\x00\x00\x08\x00\x00\x00\x00\x00\x00\x01\x01"
                            "\x00\x00\x00\x00\x00\x00\x00\x01\x00\x00\x00\x00\x00\x00\x00\x00"
                            "\x00\x00\x00\x00\x00\x00\x00\x0d", 8 + 5 + 1 + 32);
    // Binary lists of settings whose "defaultParams" holds "v": an array naming the next array
    // twice, 40 deep (2^40 values if copied out), and a wide array naming one number 200000
    // times (an honest list, read) or two million times (more than a settings file holds).
    auto settings = [](const std::vector<std::string>& values) {
        std::vector<std::string> objects{std::string("\xD1\x01\x02", 3), "\x5D" "defaultParams", std::string("\xD1\x03\x04", 3),
                                         "\x51v"};
        objects.insert(objects.end(), values.begin(), values.end());
        std::string out = "bplist00";
        std::vector<size_t> offsets;
        for (const std::string& o : objects) {
            offsets.push_back(out.size());
            out += o;
        }
        auto be = [&out](uint64_t v, int n) {
            for (int i = n; i-- > 0;) out += char(uint8_t(v >> (8 * i)));
        };
        const size_t table = out.size();
        for (size_t o : offsets) be(o, 4);
        out += std::string(6, '\0') + char(4) + char(1);  // offsets four bytes wide, references one
        be(objects.size(), 8);
        be(0, 8);
        be(table, 8);
        return out;
    };
    std::vector<std::string> doubling;
    for (int i = 0; i < 40; ++i) doubling.push_back(std::string{'\xA2', char(5 + i), char(5 + i)});
    doubling.push_back("\x51x");
    auto wide = [&settings](uint64_t n) {  // "v" names the number 7 n times
        std::string array("\xAF\x13", 2);
        for (int i = 8; i-- > 0;) array += char(uint8_t(n >> (8 * i)));
        return settings({array + std::string(n, '\x05'), std::string("\x10\x07", 2)});
    };
    const std::string wideSettings = wide(200000);
    struct Case { const char* name; const char* composition; std::string config; const char* message; };
    const Case cases[] = {
        {"nulstring", kEmpty, nul16, "nulstring.config"},
        {"truncatedxml", kEmpty, "<plist><dict><key>localizations</key><dict>", "truncatedxml.config"},
        {"randombytes", kEmpty, std::string("bplist00\xff\x13\x00\x01\x02", 13), "randombytes.config"},
        {"notadict", kEmpty, "<plist><array/></plist>", "notadict.config"},
        {"noheader", "void main() {}", "", "noheader.qtz"},
        {"badjson", "/*{ \"INPUTS\": [ }*/\nvoid main() {}\n", "", "badjson.qtz"},
        {"hugepass", "/*{ \"PASSES\": [{\"TARGET\": \"a\", \"WIDTH\": \"99999999999999999999\"}, {}] }*/\n"
                     "uniform sampler2D a;\nvoid main() { gl_FragColor = vec4(1.0); }\n", "", nullptr},
        {"badglsl", "/*{}*/\nvoid main() { nonsense }\n", "", "badglsl.qtz"},
        {"binary", "\x01\x02\xff\xfe", "", "binary.qtz"},
        {"doubling", kEmpty, settings(doubling), "doubling.config"},
        {"widesettings", kEmpty, wideSettings, nullptr},
        {"hugesettings", kEmpty, wide(2000000), "hugesettings.config\u201d could not be read: it is too large (over 1 MB)"},
    };
    for (const Case& c : cases) {
        writeUserComposition(c.name, c.composition);
        if (!c.config.empty()) {
            QFile config(MCCompositionLibrary::userFolder() + "/" + c.name + ".config");
            ASSERT_TRUE(config.open(QIODevice::WriteOnly));
            config.write(c.config.data(), qint64(c.config.size()));
        }
    }
    writeUserComposition("zfine", kEmpty);
    library.reloadCompositions();
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        const MCCompositionEntry* e = library.entry(c.name);
        ASSERT_TRUE(e);
        const QString message = e->error + e->configError;
        if (c.message) {
            EXPECT_TRUE(message.contains(c.message)) << message.toStdString();
        }
        if (!c.config.empty()) {
            EXPECT_TRUE(e->error.isEmpty()) << e->error.toStdString();  // still usable
        }
    }
    const MCCompositionEntry* fine = library.entry("zfine");
    ASSERT_TRUE(fine);
    EXPECT_TRUE(fine->error.isEmpty() && fine->configError.isEmpty());
    EXPECT_EQ(fine->image.pixelColor(45, 27), QColor(Qt::blue));
    EXPECT_TRUE(library.entry("Blur") && library.entry("Blur")->error.isEmpty());
    const QVariantList wideValues = library.defaultParametersForCompositionName("widesettings").value("v").toList();
    ASSERT_EQ(wideValues.size(), 200000);
    EXPECT_EQ(wideValues.back().toLongLong(), 7);
}

// In the user's compositions folder, things that are no files where a composition, its settings
// or its thumbnail should be: the library lists each composition with what stands in the way,
// without waiting on a pipe or reading a device without end; importing one says why it cannot.
TEST_F(LibraryFixture, WhatIsNoFileIsListedAndRefusedForWhatItIs) {
    tarvix_test::NotFileMaker maker;
    const std::string folder = MCCompositionLibrary::userFolder().toStdString();
    struct Place {
        const char* prefix;
        const char* extension;  // the file that is no file
        QString MCCompositionEntry::*message;
    };
    const Place places[] = {{"Effect", ".qtz", &MCCompositionEntry::error},
                            {"Settings", ".config", &MCCompositionEntry::configError},
                            {"Thumbnail", ".png", &MCCompositionEntry::imageError}};
    std::vector<std::pair<std::string, const tarvix_test::NotAFile*>> made;  // entry name, what
    int row = 0;
    for (const tarvix_test::NotAFile& what : tarvix_test::notFiles()) {
        ++row;
        for (const Place& place : places) {
            const std::string name = std::string(place.prefix) + std::to_string(row);
            if (std::string(place.extension) != ".qtz") writeUserComposition(name, kEmpty);
            if (tarvix_test::makeNotAFile(maker, what, folder + "/" + name + place.extension)) made.emplace_back(name, &what);
        }
    }
    writeUserComposition("zfine", kEmpty);
    library.reloadCompositions();
    for (const auto& [name, what] : made) {
        SCOPED_TRACE(name + " beside a " + what->name);
        const MCCompositionEntry* e = library.entry(QString::fromStdString(name));
        ASSERT_TRUE(e);
        const QString said = e->error + e->configError + e->imageError;
        EXPECT_TRUE(said.contains(QString(what->says) + ",")) << said.toStdString();
        const bool effect = name.rfind("Effect", 0) == 0;
        EXPECT_EQ(e->error.isEmpty(), !effect) << "only a composition that is no file is unusable";
    }
    EXPECT_EQ(maker.pipeOpenings(), 0) << "the library opened a pipe";
    const MCCompositionEntry* fine = library.entry("zfine");
    ASSERT_TRUE(fine);
    EXPECT_TRUE(fine->error.isEmpty() && fine->configError.isEmpty() && fine->imageError.isEmpty());

    // Importing a composition that is no file copies nothing and says what it is.
    row = 0;
    for (const tarvix_test::NotAFile& what : tarvix_test::notFiles()) {
        SCOPED_TRACE(what.name);
        const std::string path = tarvix_test::scratchDir() + "/import-" + std::to_string(++row) + "/Imported.qtz";
        if (!tarvix_test::makeNotAFile(maker, what, path)) continue;
        alerts.errors.clear();
        EXPECT_FALSE(library.addCompositionWithFilename(QString::fromStdString(path)));
        EXPECT_FALSE(library.hasCompositionTypeName("Imported"));
        ASSERT_EQ(alerts.errors.size(), 1);
        EXPECT_TRUE(alerts.errors[0].contains("Imported.qtz") && alerts.errors[0].contains(QString(what.says) + ","))
            << alerts.errors[0].toStdString();
    }
    EXPECT_EQ(maker.pipeOpenings(), 0) << "the import opened a pipe";
}

namespace {

// A PNG whose header declares `width` x `height` RGB pixels and whose data holds only its first
// rows (a picture cut short): its size says what a decoder would have to allocate.
QByteArray pngDeclaring(quint32 width, quint32 height) {
    auto crc32 = [](const QByteArray& bytes) {
        quint32 crc = 0xFFFFFFFFu;
        for (char c : bytes) {
            crc ^= quint8(c);
            for (int k = 0; k < 8; ++k) crc = (crc >> 1) ^ (0xEDB88320u & (0u - (crc & 1u)));
        }
        return ~crc;
    };
    auto be32 = [](quint32 v) {
        QByteArray out(4, '\0');
        for (int i = 0; i < 4; ++i) out[i] = char(v >> (24 - 8 * i));
        return out;
    };
    auto chunk = [&](const char* type, const QByteArray& data) {
        const QByteArray body = QByteArray(type) + data;
        return be32(quint32(data.size())) + body + be32(crc32(body));
    };
    const QByteArray header = be32(width) + be32(height) + QByteArray("\x08\x02\x00\x00\x00", 5);
    const QByteArray rows(4 * (1 + 3 * int(std::min<quint32>(width, 4096))), '\0');
    const QByteArray data = qCompress(rows).mid(4);  // a zlib stream, without Qt's length before it
    return QByteArray("\x89PNG\r\n\x1a\n", 8) + chunk("IHDR", header) + chunk("IDAT", data);
}

}  // namespace

// A thumbnail far larger than the library shows it is decoded at the size shown, in proportion
// and never enlarged, whatever its format; one whose header declares more pixels than a picture
// may have is refused before it is decoded, and the composition keeps a rendered thumbnail.
TEST_F(LibraryFixture, ThumbnailsAreDecodedAtTheSizeShown) {
    const QString folder = MCCompositionLibrary::userFolder();
    struct Case {
        const char* name;
        QSize size;             // of a picture written whole; empty for a declared size only
        const char* format;     // the picture's format (the file is named ".png" whatever it is)
        quint32 declaredWidth, declaredHeight;
        QSize thumbnail;        // expected; empty when the picture is refused
        const char* refusal;    // what imageError says, when refused
    };
    const Case cases[] = {
        {"camera", QSize(4000, 4000), "png", 0, 0, QSize(54, 54), nullptr},
        {"wide", QSize(4000, 400), "png", 0, 0, QSize(90, 9), nullptr},
        {"tall", QSize(300, 3000), "png", 0, 0, QSize(5, 54), nullptr},
        {"photo", QSize(3000, 2000), "jpeg", 0, 0, QSize(81, 54), nullptr},
        {"exact", QSize(90, 54), "png", 0, 0, QSize(90, 54), nullptr},
        {"small", QSize(30, 20), "png", 0, 0, QSize(30, 20), nullptr},
        {"huge", QSize(), "png", 100000, 100000, QSize(), "too large a picture (100000 x 100000 pixels"},
        {"overbound", QSize(), "png", 8192, 8193, QSize(), "too large a picture (8192 x 8193 pixels"},
        {"atbound", QSize(), "png", 8192, 8192, QSize(), "not a picture that can be read"},  // judged by its data
    };
    for (const Case& c : cases) {
        writeUserComposition(c.name, kEmpty);
        const QString path = folder + "/" + c.name + ".png";
        if (c.size.isValid()) {
            QImage picture(c.size, QImage::Format_RGB32);
            picture.fill(QColor(200, 40, 40));
            ASSERT_TRUE(picture.save(path, c.format)) << c.name;
        } else {
            QFile file(path);
            ASSERT_TRUE(file.open(QIODevice::WriteOnly));
            file.write(pngDeclaring(c.declaredWidth, c.declaredHeight));
        }
    }
    library.reloadCompositions();
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        const MCCompositionEntry* e = library.entry(c.name);
        ASSERT_TRUE(e);
        EXPECT_TRUE(e->error.isEmpty()) << e->error.toStdString();
        EXPECT_FALSE(e->badge.isNull());
        if (c.refusal) {
            EXPECT_TRUE(e->imageError.contains(QString::fromUtf8(c.name) + ".png\u201d could not be read") &&
                        e->imageError.contains(c.refusal))
                << e->imageError.toStdString();
            EXPECT_EQ(e->image.size(), QSize(90, 54)) << "the rendered thumbnail stands in";
            continue;
        }
        EXPECT_TRUE(e->imageError.isEmpty()) << e->imageError.toStdString();
        EXPECT_EQ(e->image.size(), c.thumbnail);
        // What is kept is the small picture: a few kilobytes, not the tens of megabytes of the
        // whole one.
        EXPECT_LE(e->image.sizeInBytes(), 90 * 54 * 8);
        const QColor middle = e->image.pixelColor(e->image.width() / 2, e->image.height() / 2);
        EXPECT_NEAR(middle.red(), 200, 8);
        EXPECT_NEAR(middle.green(), 40, 8);
    }
}

// For a screen of two device pixels per point, a thumbnail is decoded at twice the pixels of
// its 90 x 54 points where the picture has them, and shown at the same size in points as on a
// screen of one whatever it has; the badge has two pixels per point.  Back at one, as before.
TEST_F(LibraryFixture, ThumbnailsFollowTheDevicePixelRatio) {
    struct Case {
        const char* name;
        QSize picture;
        QSize pixels[2];  // at a ratio of 1, of 2
        QSizeF points;
    };
    const Case cases[] = {
        {"large", QSize(900, 540), {QSize(90, 54), QSize(180, 108)}, QSizeF(90, 54)},
        {"twice", QSize(180, 108), {QSize(90, 54), QSize(180, 108)}, QSizeF(90, 54)},
        {"once", QSize(90, 54), {QSize(90, 54), QSize(90, 54)}, QSizeF(90, 54)},
        {"small", QSize(30, 20), {QSize(30, 20), QSize(30, 20)}, QSizeF(30, 20)},
    };
    for (const Case& c : cases) {
        writeUserComposition(c.name, kEmpty);
        QImage picture(c.picture, QImage::Format_RGB32);
        picture.fill(QColor(200, 40, 40));
        ASSERT_TRUE(picture.save(MCCompositionLibrary::userFolder() + "/" + c.name + ".png", "png"));
    }
    for (int ratio : {2, 1}) {
        library.setDevicePixelRatio(ratio);
        ASSERT_EQ(library.devicePixelRatio(), ratio);
        for (const Case& c : cases) {
            SCOPED_TRACE(std::string(c.name) + " at " + std::to_string(ratio));
            const MCCompositionEntry* e = library.entry(c.name);
            ASSERT_TRUE(e);
            EXPECT_EQ(e->image.size(), c.pixels[ratio - 1]);
            EXPECT_EQ(e->image.deviceIndependentSize(), c.points);
            EXPECT_EQ(e->badge.size(), QSize(100, 64) * ratio);
            EXPECT_EQ(e->badge.deviceIndependentSize(), QSizeF(100, 64));
        }
    }
}

// A photo's thumbnail is decoded small by the decoder itself (a JPEG at a fraction of its size),
// never whole and then made small: a library holding the thumbnail of a 6000 x 4000 photo (96
// MB decoded whole) takes only a few megabytes more to load.  Measured in a fresh child of
// this test, whose peak of memory is its own; the photo is made here, outside it.
TEST_F(LibraryFixture, APhotoThumbnailIsDecodedSmallByItsDecoder) {
    if (const char* photo = std::getenv("TARVIX_TEST_PHOTO")) {
        writeUserComposition("Photo", kEmpty);
        ASSERT_TRUE(QFile::copy(QString::fromLocal8Bit(photo), MCCompositionLibrary::userFolder() + "/Photo.png"));
        auto peakKB = [] {
            struct rusage usage {};
            ::getrusage(RUSAGE_SELF, &usage);
            return long(usage.ru_maxrss);
        };
        const long before = peakKB();
        library.reloadCompositions();
        const long grown = peakKB() - before;
        const MCCompositionEntry* e = library.entry("Photo");
        ASSERT_TRUE(e);
        EXPECT_TRUE(e->imageError.isEmpty()) << e->imageError.toStdString();
        EXPECT_EQ(e->image.size(), QSize(81, 54));
        EXPECT_LT(grown, 24 * 1024) << "the photo was decoded whole: the load took " << grown / 1024 << " MB more";
        return;
    }
    const QString photo = QString::fromStdString(tarvix_test::scratchDir()) + "/photo.jpg";
    {
        QImage picture(6000, 4000, QImage::Format_RGB32);
        picture.fill(QColor(200, 40, 40));
        ASSERT_TRUE(picture.save(photo, "jpeg"));
    }
    int status = -1;
    std::string output;
    tarvix_test::blockingWait("the library's load in a child to end", [&] {
        ASSERT_TRUE(tarvix_test::runThisTestAgain({{"TARVIX_TEST_PHOTO", photo.toStdString()}}, &status, &output)) << output;
    });
    EXPECT_EQ(status, 0) << output;
    EXPECT_NE(output.find("[  PASSED  ] 1 test"), std::string::npos) << output;
}
