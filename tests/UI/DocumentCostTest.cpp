// What the windows and the renderer make of a document: documents crafted to name one long text
// from many objects, or one composition from many effects, open with their movie and show in
// the document window and in every pane of the inspector that lists the document's values
// (probes, the stabiliser's anchors, effects and their anchors and parameters), with the speed
// curve too, within a bound of memory; every row shows the text shortened.  A document whose
// values declare more than its purpose allows (pictures of gigapixels) is refused instead, before
// the memory is spent, and the alert says why.
//
// A row is a kind of document: what the model's own calls put in it, then what is crafted into
// its archive (one text named from every place that named a stand-in, one object repeated),
// then what its windows must show.  More kinds are one row each.
#include "UITestSupport.h"

#include "AllocationMeter.h"
#include "BinaryPlist.h"
#include "CraftedDocuments.h"

#include "Ostrel/EXTimebase.h"
#include "Ostrel/Views/EXDisplayText.h"
#include "Sources/MCComposition.h"
#include "Sources/MCMovieParser.h"
#include "Sources/MCMovieProbe.h"
#include "Sources/MCMovieSpeedWarper.h"
#include "Sources/MCMovieStabilizer.h"
#include "Sources/MCMovieTracker.h"
#include "Sources/UI/MCCompositionParameterView.h"
#include "Sources/UI/MCInspectorController.h"
#include "Sources/UI/MCSpeedEditorController.h"
#include "platform/CompositionRenderer.h"
#include "platform/Image.h"
#include "platform/PropertyList.h"

#include <QAbstractButton>
#include <QAbstractItemView>
#include <QAction>
#include <QComboBox>
#include <QDir>
#include <QFile>
#include <QLabel>
#include <QLineEdit>
#include <QListWidget>
#include <QMenu>
#include <QMessageBox>
#include <QPlainTextEdit>
#include <QTextDocument>

#include <sys/resource.h>

#include <cstdio>
#include <functional>
#include <set>

using namespace ui_test;

namespace {

constexpr size_t kMB = size_t(1) << 20;
// What opening and showing any of these documents may cost.
constexpr size_t kBound = 600 * kMB;
// The longest text a widget may hold of a document: an editor's shortened text, an alert's.
constexpr qsizetype kLongestShown = kEXEditorTextChars + 200;

// The document's archive (Contents/data.plist) as a tree, for what the model's calls never
// write: one text named from many objects, one object repeated many times.
class CraftedArchive {
public:
    explicit CraftedArchive(const QString& package) : path_(QDir(package).filePath("Contents/data.plist")) {
        QFile file(path_);
        if (file.open(QIODevice::ReadOnly)) source_ = file.readAll();
        std::string error;
        root_ = plat::plistParse(reinterpret_cast<const uint8_t*>(source_.constData()), size_t(source_.size()), &error);
        EXPECT_TRUE(root_) << path_.toStdString() << ": " << error;
        if (root_ && root_->find("$objects")) objects_ = &root_->find("$objects")->items;
    }

    // Every string `standIn` of the archive becomes `text`, stored once and named from every
    // place that named one of them.
    void shareText(const std::string& standIn, const std::string& text) {
        ASSERT_TRUE(objects_);
        std::set<uint64_t> others;
        uint64_t first = 0;
        for (size_t i = 0; i < objects_->size(); ++i) {
            plat::PlistNode& n = *(*objects_)[i];
            if (n.type != plat::PlistType::String || n.text != standIn) continue;
            if (first == 0) {
                first = i;
                n.text = text;
            } else {
                others.insert(i);
            }
        }
        ASSERT_NE(first, 0u) << "no \"" << standIn << "\" in the archive";
        forEachNode(*root_, [&](plat::PlistNode& n) {
            if (n.type == plat::PlistType::Uid && others.count(n.uidValue())) n.integer = int64_t(first);
        });
    }

    // The first object of class `className` repeated, the copies standing after it in the
    // list that holds it (each copy names what the object names), `count` in all.
    void repeatObject(const std::string& className, size_t count) {
        ASSERT_TRUE(objects_);
        uint64_t index = 0;
        for (size_t i = 1; i < objects_->size() && index == 0; ++i)
            if (classNameOf(*(*objects_)[i]) == className) index = i;
        ASSERT_NE(index, 0u) << "no " << className << " in the archive";
        const plat::PlistNodePtr object = (*objects_)[index];
        plat::PlistNode* list = nullptr;
        forEachNode(*root_, [&](plat::PlistNode& n) {
            if (n.type == plat::PlistType::Array)
                for (const auto& item : n.items)
                    if (item->type == plat::PlistType::Uid && item->uidValue() == index) list = &n;
        });
        ASSERT_TRUE(list) << className << " is in no list";
        for (size_t k = 1; k < count; ++k) {
            list->items.push_back(plat::PlistNode::uid(objects_->size()));
            objects_->push_back(std::make_shared<plat::PlistNode>(*object));
        }
    }

    // The byte block stored under `key` in each object that has one becomes `bytes(i)` for the
    // i-th of them, in the order of the list.
    void replaceData(const std::string& key, const std::function<std::vector<uint8_t>(size_t)>& bytes) {
        ASSERT_TRUE(objects_);
        size_t i = 0;
        for (const auto& object : *objects_)
            if (plat::PlistNode* n = object->find(key); n && n->type == plat::PlistType::Data) {
                n->bytes = bytes(i++);
                n->base64 = {};
            }
        ASSERT_NE(i, 0u) << "no " << key << " in the archive";
    }

    // In the XML form, or in the binary one, which stores equal byte blocks once.
    void write(bool binary = false) const {
        const std::vector<uint8_t> list = binary ? tarvix_test::binaryOf(*root_) : plat::plistToXml(*root_);
        QFile file(path_);
        ASSERT_TRUE(file.open(QIODevice::WriteOnly | QIODevice::Truncate));
        ASSERT_EQ(file.write(reinterpret_cast<const char*>(list.data()), qint64(list.size())), qint64(list.size()));
    }

private:
    std::string classNameOf(const plat::PlistNode& object) const {
        const plat::PlistNode* c = object.find("$class");
        if (!c || c->type != plat::PlistType::Uid || c->uidValue() >= objects_->size()) return {};
        const plat::PlistNode* name = (*objects_)[c->uidValue()]->find("$classname");
        return name ? name->text : std::string();
    }
    static void forEachNode(plat::PlistNode& n, const std::function<void(plat::PlistNode&)>& visit) {
        visit(n);
        for (const auto& item : n.items) forEachNode(*item, visit);
        for (const auto& [key, value] : n.entries) forEachNode(*value, visit);
    }

    QString path_;
    QByteArray source_;  // the parsed tree's byte blocks point into it
    plat::PlistNodePtr root_;
    std::vector<plat::PlistNodePtr>* objects_ = nullptr;
};

// The most this process has held in memory, all threads and all allocators (bytes).
size_t processPeakBytes() {
    rusage usage{};
    getrusage(RUSAGE_SELF, &usage);
    return size_t(usage.ru_maxrss) * 1024;
}

// What this process holds now (bytes).
size_t processHeldBytes() {
    long pages = 0, resident = 0;
    if (FILE* f = std::fopen("/proc/self/statm", "r")) {
        if (std::fscanf(f, "%ld %ld", &pages, &resident) != 2) resident = 0;
        std::fclose(f);
    }
    return size_t(resident) * size_t(sysconf(_SC_PAGESIZE));
}

// The longest text any widget holds to show, hidden ones too (titles, tool tips, labels,
// buttons, fields, menus' entries, the rows of lists, combo boxes and outlines), and where.
struct Longest {
    qsizetype chars = 0;
    QString where;
};
Longest longestShownText() {
    Longest longest;
    auto note = [&](qsizetype chars, const QObject* o, const char* what) {
        if (chars > longest.chars) longest = {chars, QStringLiteral("%1 %2 \"%3\"").arg(o->metaObject()->className(), what, o->objectName())};
    };
    std::function<void(const QAbstractItemModel*, const QModelIndex&, const QObject*)> rows;
    rows = [&](const QAbstractItemModel* model, const QModelIndex& parent, const QObject* view) {
        for (int r = 0; r < model->rowCount(parent); ++r)
            for (int c = 0; c < model->columnCount(parent); ++c) {
                const QModelIndex i = model->index(r, c, parent);
                for (int role : {int(Qt::DisplayRole), int(Qt::ToolTipRole)}) note(model->data(i, role).toString().size(), view, "row");
                if (c == 0 && model->hasChildren(i)) rows(model, i, view);
            }
    };
    for (QWidget* w : QApplication::allWidgets()) {
        note(w->windowTitle().size(), w, "title");
        note(w->toolTip().size(), w, "tool tip");
        if (auto* l = qobject_cast<QLabel*>(w)) note(l->text().size(), w, "label");
        if (auto* b = qobject_cast<QAbstractButton*>(w)) note(b->text().size(), w, "button");
        if (auto* f = qobject_cast<QLineEdit*>(w)) note(f->text().size(), w, "field");
        if (auto* t = qobject_cast<QPlainTextEdit*>(w)) note(t->document()->characterCount(), w, "text");
        if (auto* c = qobject_cast<QComboBox*>(w)) rows(c->model(), {}, w);
        if (auto* v = qobject_cast<QAbstractItemView*>(w); v && v->model()) rows(v->model(), {}, w);
        for (const QAction* a : w->actions()) {
            note(a->text().size(), w, "menu entry");
            note(a->toolTip().size(), w, "menu entry's tool tip");
        }
    }
    return longest;
}

// Every row of `list` shows at most the shortened length, and those that show `text` show it
// shortened as ex_displayText does.
void expectShortRows(const char* name, const std::string& text, size_t rows) {
    auto* list = MCInspectorController::sharedInspectorController().control<QListWidget>(name);
    ASSERT_TRUE(list) << name;
    EXPECT_EQ(size_t(list->count()), rows) << name;
    const QString shown = ex_displayText(text);
    EXPECT_LE(shown.size(), kEXDisplayTextChars);
    for (int i = 0; i < list->count(); ++i) {
        EXPECT_EQ(list->item(i)->text(), shown) << name << " row " << i;
        if (list->item(i)->text() != shown) break;
    }
}

const std::string& longText() {
    static const std::string text = [] {
        std::string t = "Start of the name ";
        t.resize(4 * kMB, 'n');
        return t + " end of the name";
    }();
    return text;
}

const std::string kStandIn = "@@stand-in for the long text@@";

struct Row {
    const char* kind;
    // Fills a new document on the movie through the model (stand-ins for the long text).
    std::function<void(MCDocument&)> make;
    // Then crafts its archive.
    std::function<void(CraftedArchive&)> craft;
    // What the windows show of the document opened (each pane has been shown).
    std::function<void(MCDocument&)> check;
    // The archive written in its binary form.
    bool binary = false;
    // Set when the document is refused instead: what the alert says of the cause.
    const char* refusal = nullptr;
};

// Adds `count` probes named `name` across the picture.
void addProbes(MCDocument& d, size_t count, const std::string& name) {
    const EXTimeValue start = d.movieParser()->movieTimebase()->timeAtIndex(0);
    for (size_t i = 0; i < count; ++i) {
        auto probe = d.tracker()->addProbe(MCPoint{float(20 + (i % 20) * 14), float(20 + (i / 20) * 16)}, start);
        probe->setName(name);
    }
}

std::shared_ptr<MCComposition> addEffect(MCDocument& d, const char* type) {
    auto effect = d.createCompositionWithTypeName(type);
    EXPECT_TRUE(effect && effect->renderer()) << type << ": " << (effect ? effect->rendererError().toStdString() : "none");
    return effect;
}

// An item added without a name to a document whose items share one long name is named the
// first of its kind ("<prefix> 1") without a copy of the others' names: adding it holds far
// less than one of them each.  `add` returns the new item's name.
void expectNamedCheaply(const char* what, const std::function<std::string()>& add) {
    std::string name;
    size_t peak = 0;
    {
        tarvix_test::AllocationMeter meter;
        name = add();
        peak = meter.peakBytes();
    }
    EXPECT_LT(peak, 64 * kMB) << what << ": allocated at most " << peak / kMB << " MB at once";
    EXPECT_TRUE(name.size() < 100 && name.ends_with(" 1")) << what << " named \"" << name.substr(0, 100) << "\"";
}

// `count` effects, each with a picture parameter of its own (a tiny picture, different in each).
void addPictureEffects(MCDocument& d, int count) {
    for (int i = 0; i < count; ++i) {
        QImage picture(4, 4, QImage::Format_ARGB32);
        picture.fill(QColor(i * 20, 0, 0));
        addEffect(d, "Blur")->setRendererParam("value", QVariant::fromValue(plat::Image::withBitmap(plat::bitmapFromQImage(picture))));
    }
}

// The package, chosen from Open Recent in a window showing the movie, is refused before its
// memory is spent: the alert on that window says why, and the window's document stays.
void expectRefusedFromOpenRecent(const QString& package, const char* refusal, const std::string& movie) {
    Opened o = openDocument(movie);
    auto& controller = MCApplicationController::sharedAppController();
    const size_t documents = controller.documentController().documents().size();
    controller.noteNewRecentDocument(package);
    const QString name = QFileInfo(package).fileName();
    QAction* entry = openRecentEntry(o.window, name);
    ASSERT_TRUE(entry) << name.toStdString();
    const size_t heldBefore = processHeldBytes(), peakBefore = processPeakBytes();
    size_t peak = 0;
    QMessageBox* alert = nullptr;
    {
        tarvix_test::AllocationMeter meter;
        meter.setLimit(kBound);
        try {
            entry->trigger();
            ASSERT_TRUE(waitForEvents("the alert", [&] { return (alert = findTop<QMessageBox>("errorAlert")) != nullptr; }, shownWindows));
        } catch (const std::bad_alloc&) {
            FAIL() << "allocated past " << kBound / kMB << " MB before refusing the document";
        }
        peak = meter.peakBytes();
    }
    const QString said = alert->text() + " " + alert->informativeText();
    EXPECT_TRUE(said.contains(name)) << said.toStdString();
    EXPECT_TRUE(said.contains(QString::fromUtf8(refusal))) << said.toStdString();
    EXPECT_EQ(alert->parentWidget() ? alert->parentWidget()->window() : nullptr, static_cast<QWidget*>(o.window));
    alert->done(0);
    EXPECT_EQ(controller.documentController().documents().size(), documents);
    // Refused before the memory is spent: far under what opening any document may take.
    EXPECT_LT(peak, kBound / 4) << "allocated at most " << peak / kMB << " MB at once";
#if !defined(__SANITIZE_ADDRESS__)
    const size_t peakAfter = processPeakBytes();
    if (peakAfter > peakBefore) {
        EXPECT_LT(peakAfter, heldBefore + kBound / 4) << "the process held " << peakAfter / kMB << " MB at most, " << heldBefore / kMB << " MB before";
    }
#endif
    std::printf("[ document ] refused: %zu MB allocated at most, process peak %zu MB (%zu MB before)\n", peak / kMB,
                processPeakBytes() / kMB, heldBefore / kMB);
    closeAll();
}

class DocumentCost : public ::testing::Test {
protected:
    void TearDown() override { closeAll(); }
};

}  // namespace

TEST_F(DocumentCost, CraftedDocumentsOpenAndShowInTheirWindowsWithinTheBound) {
    app();
    const std::string movie = movie320();
    const std::string& text = longText();
    const QString longName = QString::fromStdString(text);
    const Row rows[] = {
        {"240 probes sharing one long name (their lists, the stabiliser's, an effect's anchors)",
         [&](MCDocument& d) {
             addProbes(d, 240, kStandIn);
             d.stabilizer()->setStabilizationMode(MCStabilizationManual);
             addEffect(d, "Blur");
         },
         [&](CraftedArchive& a) { a.shareText(kStandIn, text); },
         [&](MCDocument& d) {
             EXPECT_EQ(d.tracker()->probes().size(), 240u);
             EXPECT_EQ(d.tracker()->probes()[0]->name(), text);  // the model keeps it whole
             expectShortRows("probes", text, 240);
             expectShortRows("stabilizerAnchors", text, 240);
             expectShortRows("effectAnchors", text, 240);
             expectNamedCheaply("a probe added", [&] {
                 return d.tracker()->addProbe(MCPoint{5, 5}, d.movieParser()->movieTimebase()->timeAtIndex(0))->name();
             });
         }},
        {"240 effects sharing one long name",
         [&](MCDocument& d) { addEffect(d, "Blur")->setName(longName); },
         [&](CraftedArchive& a) { a.repeatObject("MCComposition", 240); },
         [&](MCDocument& d) {
             EXPECT_EQ(d.compositions().size(), 240u);
             expectShortRows("effects", text, 240);
             expectNamedCheaply("an effect added", [&] { return addEffect(d, "Blur")->name().toStdString(); });
         }},
        {"240 text effects sharing one long text",
         [&](MCDocument& d) { addEffect(d, "Text")->setRendererParam("Text", longName); },
         [&](CraftedArchive& a) { a.repeatObject("MCComposition", 240); },
         [&](MCDocument& d) {
             EXPECT_EQ(d.compositions().size(), 240u);
             auto* field = qobject_cast<QPlainTextEdit*>(MCInspectorController::sharedInspectorController().parameterView()->controlForKey("Text"));
             ASSERT_TRUE(field);
             EXPECT_EQ(field->toPlainText(), ex_displayText(longName, kEXEditorTextChars));
             EXPECT_EQ(d.compositions()[0]->rendererParam("Text").toString(), longName);  // kept whole
         }},
        {"a speed curve and a timebase with one long name",
         [&](MCDocument& d) {
             d.speedWarper()->logSpeedChannel()->setName(kStandIn);
             d.movieParser()->movieTimebase()->setName(kStandIn);
         },
         [&](CraftedArchive& a) { a.shareText(kStandIn, text); },
         [&](MCDocument& d) { EXPECT_EQ(d.speedWarper()->logSpeedChannel()->name(), text); }},
        {"240 effects naming one composition",
         [&](MCDocument& d) { addEffect(d, "Blur"); },
         [&](CraftedArchive& a) { a.repeatObject("MCComposition", 240); },
         [&](MCDocument& d) {
             ASSERT_EQ(d.compositions().size(), 240u);
             EXPECT_EQ(d.compositions()[0]->renderer()->description().shaderSource.data(),
                       d.compositions()[239]->renderer()->description().shaderSource.data());  // one compiled program
         }},
        {"2000 effects naming one composition",
         [&](MCDocument& d) { addEffect(d, "Blur"); },
         [&](CraftedArchive& a) { a.repeatObject("MCComposition", 2000); },
         [&](MCDocument& d) { EXPECT_EQ(d.compositions().size(), 2000u); }},
        {"10 colours sharing one 4 MB component text",
         [&](MCDocument& d) {
             for (int i = 0; i < 10; ++i) addEffect(d, "Blur")->setRendererParam("value", QColor::fromRgbF(0.25f, 0.5f, 0.75f, 1.0f));
         },
         [&](CraftedArchive& a) {
             const std::vector<uint8_t> components = tarvix_test::longColourText("0.25 0.5 0.75 1", 4 * kMB);
             a.replaceData("NSRGB", [&](size_t) { return components; });
         },
         [&](MCDocument& d) {
             ASSERT_EQ(d.compositions().size(), 10u);
             EXPECT_EQ(d.compositions()[9]->rendererParam("value").value<QColor>(), QColor::fromRgbF(0.25f, 0.5f, 0.75f, 1.0f));
         },
         true},
        {"8 effect pictures of 8000 x 8000 pixels",
         [&](MCDocument& d) { addPictureEffects(d, 8); },
         [&](CraftedArchive& a) {
             a.replaceData("EX_png", [](size_t i) {
                 const QByteArray png = tarvix_test::oneBitPng(8000, 8000, int(i));
                 return std::vector<uint8_t>(png.begin(), png.end());
             });
         },
         nullptr, false, "a picture declaring 8000 x 8000 pixels"},
    };

    const QString folder = QString::fromStdString(tarvix_test::scratchDir()) + "/document-cost";
    QDir(folder).removeRecursively();
    ASSERT_TRUE(QDir().mkpath(folder));
    auto& inspector = MCInspectorController::sharedInspectorController();
    int n = 0;
    for (const Row& row : rows) {
        SCOPED_TRACE(row.kind);
        const QString package = folder + QStringLiteral("/%1.magnet").arg(++n);
        {
            MCDocument made;
            ASSERT_TRUE(made.setMovieWithFilename(QString::fromStdString(movie)));
            row.make(made);
            ASSERT_TRUE(made.writeToPath(package));
        }
        {
            CraftedArchive archive(package);
            row.craft(archive);
            archive.write(row.binary);
        }
        if (HasFatalFailure()) return;
        if (row.refusal) {
            expectRefusedFromOpenRecent(package, row.refusal, movie);
            if (HasFailure()) return;
            continue;
        }

        const size_t heldBefore = processHeldBytes(), peakBefore = processPeakBytes();
        QElapsedTimer clock;
        clock.start();
        size_t peak = 0;
        MCDocument* d = nullptr;
        {
            tarvix_test::AllocationMeter meter;
            // Past the bound what the row allocates on this thread fails: a copier anywhere in the
            // open or the first showing stops there, in seconds, instead of running on for minutes.
            meter.setLimit(kBound);
            try {
                QString error;
                d = MCApplicationController::sharedAppController().openDocumentPackage(package, &error);
                ASSERT_TRUE(d) << error.toStdString();
                MCDocumentWindow* window = mc_windowForDocument(d);
                ASSERT_TRUE(window);
                window->show();
                // A copy of a long value into a widget shows here in seconds, before anything lays
                // it out or paints it.
                Longest held;
                ASSERT_TRUE(waitForEvents("the document's movie to open", [&] {
                    held = longestShownText();
                    return d->hasMovie() || held.chars > kLongestShown;
                }, shownWindows));
                ASSERT_LE(held.chars, kLongestShown) << held.where.toStdString();
                ASSERT_TRUE(settlePicture(window->canvas()));
                inspector.showWindow();
                MCSpeedEditorController::sharedSpeedEditorController().showWindow();
                d->setSelectedCompositionIndexes(d->compositions().empty() ? std::vector<int>{} : std::vector<int>{0});
                for (MCDocumentMode mode : {MCTrackMode, MCStabilizeMode, MCComposeMode}) {
                    d->setMode(mode);
                    settle(20);
                    for (QWidget* w : QApplication::topLevelWidgets())
                        if (w->isVisible()) w->repaint();
                }
                ASSERT_TRUE(settlePicture(window->canvas()));
            } catch (const std::bad_alloc&) {
                FAIL() << "allocated past " << kBound / kMB << " MB while opening and showing the document";
            }
            peak = meter.peakBytes();
        }
        const Longest shown = longestShownText();
        EXPECT_LE(shown.chars, kLongestShown) << shown.where.toStdString();
        EXPECT_LT(peak, kBound) << "allocated at most " << peak / kMB << " MB at once";
#if !defined(__SANITIZE_ADDRESS__)
        // What Qt and the C libraries allocate, on any thread, is in the process's peak (when
        // this row raised it).
        const size_t peakAfter = processPeakBytes();
        if (peakAfter > peakBefore) {
            EXPECT_LT(peakAfter, heldBefore + kBound) << "the process held " << peakAfter / kMB << " MB at most, " << heldBefore / kMB << " MB before";
        }
#endif
        std::printf("[ document ] %s: %zu MB allocated at most, process peak %zu MB (%zu MB before), %.1f s\n", row.kind,
                    peak / kMB, processPeakBytes() / kMB, heldBefore / kMB, double(clock.elapsed()) / 1000);
        row.check(*d);
        closeAll();
        if (HasFailure()) return;  // the rows after it would only add to the cost of seeing it
        MCSpeedEditorController::sharedSpeedEditorController().window()->hide();
    }
}

// A shown text keeps a short value whole and shortens a long one to its start, "…" and its end,
// cut between characters (never inside a UTF-8 sequence or a surrogate pair).
TEST(ShownText, ALongValueShowsItsStartAndEndWithinTheBound) {
    const std::string clef = "\xF0\x9D\x84\x9E";  // U+1D11E: four bytes, two UTF-16 units
    const std::string eAcute = "\xC3\xA9";
    std::string clefs;
    for (int i = 0; i < 300; ++i) clefs += clef;
    struct Case {
        const char* what;
        std::string value;
        qsizetype maxChars;
        QString shown;
    };
    const Case cases[] = {
        {"empty", "", 10, ""},
        {"short", "Probe 1", 10, "Probe 1"},
        {"exactly the bound", "0123456789", 10, "0123456789"},
        {"one more", "0123456789A", 10, QString::fromUtf8("01234\u2026789A")},
        {"long ASCII", std::string("start") + std::string(100000, 'x') + "end", 9, QString::fromUtf8("star\u2026xend")},
        {"two-byte characters", eAcute + std::string(10000, 'a') + eAcute, 5, QString::fromUtf8("\u00e9a\u2026a\u00e9")},
        {"surrogate pairs", clefs, 8, QString::fromUtf8((clef + clef + "\u2026" + clef).c_str())},
        {"invalid bytes", std::string(5, '\xFF'), 10, QString(5, QChar(0xFFFD))},
    };
    for (const Case& c : cases) {
        const QString shown = ex_displayText(c.value, c.maxChars);
        EXPECT_EQ(shown, c.shown) << c.what;
        EXPECT_LE(shown.size(), c.maxChars) << c.what;
        EXPECT_EQ(ex_isShortenedForDisplay(c.value, c.maxChars), shown != QString::fromStdString(c.value)) << c.what;
        EXPECT_EQ(ex_displayText(QString::fromStdString(c.value), c.maxChars).size(), shown.size()) << c.what;
    }
}
