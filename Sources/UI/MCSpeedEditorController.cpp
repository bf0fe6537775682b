/*
 * Runs the speed-curve window and ties it to the application's current document. The window is
 * built once, in the constructor, and then only its contents change. Time passes both ways through
 * the document: its input time places the cursor, and a cursor moved in the view is turned back
 * into an output time by the document's own mapping. The handlers ask for the current document
 * anew on each call, so with none open the view keeps what it last showed. The read-out texts are
 * string-table formats filled in by mc_formatWithDouble().
 */
#include "Sources/UI/MCSpeedEditorController.h"

#include "Sources/MCApplicationController.h"
#include "Sources/MCDocument.h"
#include "Sources/MCMovieSpeedWarper.h"
#include "Sources/UI/MCApplicationWindows.h"
#include "Sources/UI/MCChannelView.h"
#include "Sources/UI/MCDocumentWindow.h"
#include "Sources/UI/MCToolWindowPlacement.h"
#include "platform/Bundle.h"

#include <QAction>
#include <QButtonGroup>
#include <QGuiApplication>
#include <QHBoxLayout>
#include <QRegularExpression>
#include <QScreen>
#include <QToolButton>
#include <QVBoxLayout>

#include <cmath>

namespace {

// Kept as a plain pointer so that exists() can answer without making the controller and its
// window.
MCSpeedEditorController* sharedController = nullptr;

QString localized(const char* key) {
    return QString::fromStdString(plat::Bundle::mainBundle()->localizedString(key));
}

}  // namespace

// Copies the text between matches and replaces the matches one by one. With 2.5, "%.1f s (100%%)"
// gives "2.5 s (100%)".
QString mc_formatWithDouble(const QString& format, double value) {
    // Width is limited to three digits and precision to two, which bounds the length of the
    // result. Conversions such as %s or %d do not match and stay in the text as they are.
    static const QRegularExpression conversion(QStringLiteral("%%|%([-+ 0#]*)(\\d{0,3})(\\.\\d{1,2})?([fge])"));
    QString out;
    qsizetype last = 0;
    bool used = false;
    auto it = conversion.globalMatch(format);
    while (it.hasNext()) {
        const auto m = it.next();
        out += format.mid(last, m.capturedStart() - last);
        last = m.capturedEnd();
        if (m.captured(0) == "%%") {
            out += '%';
        } else if (!used) {
            // The specification is put together from the matched pieces alone, so asprintf sees
            // exactly one conversion, of a kind that takes a double, and gets exactly one double.
            const QString spec = "%" + m.captured(1) + m.captured(2) + m.captured(3) + m.captured(4);
            out += QString::asprintf(spec.toLatin1().constData(), value);
            used = true;
        } else {
            // A second conversion has no argument left and is copied: "%.1f of %f" with 2 gives
            // "2.0 of %f".
            out += m.captured(0);
        }
    }
    out += format.mid(last);
    return out;
}

MCSpeedEditorController& MCSpeedEditorController::sharedSpeedEditorController() {
    if (!sharedController)
        sharedController = new MCSpeedEditorController;  // lives as long as the process
    return *sharedController;
}

bool MCSpeedEditorController::exists() { return sharedController != nullptr; }

MCSpeedEditorController::MCSpeedEditorController() {
    windowDidLoad();
}

// The time connection goes first, so that no time change reaches the view while it is being
// deleted. If the window is already gone, the QPointer is null and the delete does nothing.
MCSpeedEditorController::~MCSpeedEditorController() {
    disconnect(documentTime_);
    delete window_;
}

QAbstractButton* MCSpeedEditorController::toolButton(int mode) const { return tools_->button(mode); }

// The order matters: the view must exist before the mode buttons are made for it and before
// currentDocumentChanged() fills it at the end.
void MCSpeedEditorController::windowDidLoad() {
    auto* window = new QWidget(nullptr, Qt::Tool);
    window_ = window;
    window->setWindowTitle(tr("Speed"));
    window->resize(640, 300);
    // A dark panel: the editor's translucent black background and grey grid are made for it.
    QPalette dark = window->palette();
    dark.setColor(QPalette::Window, QColor(48, 48, 52));
    dark.setColor(QPalette::WindowText, QColor(220, 220, 220));
    dark.setColor(QPalette::Button, QColor(70, 70, 76));
    dark.setColor(QPalette::ButtonText, QColor(230, 230, 230));
    window->setPalette(dark);
    window->setAutoFillBackground(true);

    channelView_ = new MCChannelView;
    MCChannelView* v = channelView_;
    v->setDelegate(this);
    v->setGridLineWidth(1.0f);
    v->setDrawsBorders(false);
    v->setGridMode(1);
    v->setScrollMode(EXChannelView::HoldTimeAxis);  // the hand scrolls and zooms the speed axis only
    v->setTStep(60.0f);
    v->setTSubCount(60);
    v->setTGridMin(0.0f);
    // This limit and the displayed bounds below are only starting values; updateChannelView()
    // replaces them once a document has a usable duration.
    v->setTGridMax(7.0f);
    v->setVStep(5.0f);
    v->setVSubCount(5);
    v->setVGridMin(-5.0f);
    v->setVGridMax(5.0f);
    v->setSubGridColor(QColor::fromRgbF(0.3f, 0.3f, 0.3f, 1.0f));
    v->setForcesChannelColor(true);
    v->setPrimaryColor(Qt::white);
    v->setSecondaryColor(Qt::black);
    v->setSnaps(true);
    v->setSnapSubdivs(8);
    v->setShowsGrid(true);
    v->setXGridCount(11);
    v->setYGridCount(11);
    v->setShowsTransientPointCoordinates(true);
    // Left, bottom, width and height: the speed axis runs from -5.05 to 5.05, five steps each way
    // and a thin margin. Five steps up is 2^5, or 32 times normal speed.
    v->setDisplayedBounds({0.0, -5.05, 10.0, 10.1});
    v->setClampsValues(true);
    v->setBackgroundColor(QColor::fromRgbF(0.0f, 0.0f, 0.0f, 0.3f));
    v->setGridColor(QColor::fromRgbF(0.5f, 0.5f, 0.5f, 1.0f));
    v->setMinimumSize(320, 160);

    // Tools: the editing modes, a key at the cursor, copy and paste of the curve's keys.
    auto* row = new QHBoxLayout;
    tools_ = ex_editingModeButtons(channelView_, row, window);
    // The helper itself is used only inside this function, so it may capture local variables by
    // reference. The functions it stores outlive the call and therefore capture only the
    // controller.
    auto addAction = [&](const QString& text, QKeySequence shortcut, std::function<void()> fn) {
        auto* a = new QAction(text, window);
        a->setShortcut(shortcut);
        // Copy and Paste act on the curve only while this window is the active one, leaving the
        // same keys free in other windows.
        a->setShortcutContext(Qt::WindowShortcut);
        connect(a, &QAction::triggered, this, fn);
        window->addAction(a);
        auto* b = new QToolButton;
        b->setDefaultAction(a);
        row->addWidget(b);
        return a;
    };
    row->addSpacing(12);
    addAction(tr("Add Key"), QKeySequence(), [this] { channelView_->createKeyframe(); });
    addAction(tr("Copy"), QKeySequence::Copy, [this] { channelView_->copy(); });
    addAction(tr("Paste"), QKeySequence::Paste, [this] { channelView_->paste(); });
    row->addStretch(1);

    auto* layout = new QVBoxLayout(window);
    layout->setContentsMargins(6, 6, 6, 6);
    layout->addLayout(row);
    layout->addWidget(v, 1);
    if (QScreen* screen = QGuiApplication::primaryScreen())
        window->move(screen->availableGeometry().center() - window->rect().center());

    MCSharedWindowsUI::instance().registerWindow(MCSharedWindowsUI::SpeedEditor, window);
    connect(&MCApplicationController::sharedAppController(), &MCApplicationController::currentDocumentChanged, this,
            [this] { currentDocumentChanged(); });
    connect(v, &EXChannelView::currentTimeChanged, this, [this](float t) { cursorMoved(t); });
    // The signal reports later changes only, so a document that is already current has to be
    // picked up here.
    currentDocumentChanged();
}

void MCSpeedEditorController::showWindow() {
    // The first show beside a document window goes under it (or where there is room, never over
    // its play button and time); without a document the window stays centred on the screen.
    MCDocument* doc = MCApplicationController::sharedAppController().currentDocument();
    if (const MCDocumentWindow* docWindow = doc ? mc_windowForDocument(doc) : nullptr) {
        mc_placeToolWindow(window_, docWindow, MCToolWindowSide::Below, firstShow_);
        firstShow_ = false;
    }
    window_->show();
    window_->raise();
    window_->activateWindow();
}

void MCSpeedEditorController::close() { window_->close(); }

// The time connection is swapped only when the document differs, so repeated calls never stack up
// connections. The view is refreshed either way.
void MCSpeedEditorController::currentDocumentChanged() {
    MCDocument* doc = MCApplicationController::sharedAppController().currentDocument();
    if (doc != document_) {
        disconnect(documentTime_);
        document_ = doc;
        if (doc)
            documentTime_ = connect(doc, &MCDocument::outputTimeChanged, this, [this] { documentTimeChanged(); });
    }
    updateChannelView();
    documentTimeChanged();
}

void MCSpeedEditorController::updateChannelView() {
    MCDocument* doc = MCApplicationController::sharedAppController().currentDocument();
    if (!doc)
        return;
    // The curve is shown even when the duration is unusable; only the time range then stays as it
    // was.
    channelView_->setPrimaryChannel(doc->speedWarper()->logSpeedChannel());
    const double d = ex_time_value_to_seconds(doc->inputDuration());
    if (d > 0 && std::isfinite(d)) {
        // A 20 s movie gives a left edge of -1 and a width of 22, so the view ends at 21: one
        // twentieth of the movie is left free on each side.
        channelView_->setDisplayedBounds({-0.05 * d, -5.05, 1.1 * d, 10.1});
        channelView_->setTGridMax(float(d));
    }
}

// The cursor uses input time because the curve is drawn over input seconds.
void MCSpeedEditorController::documentTimeChanged() {
    MCDocument* doc = MCApplicationController::sharedAppController().currentDocument();
    if (doc)
        channelView_->setCurrentTime(float(ex_time_value_to_seconds(doc->inputTime())));
}

void MCSpeedEditorController::cursorMoved(float seconds) {
    MCDocument* doc = MCApplicationController::sharedAppController().currentDocument();
    if (!doc)
        return;
    // Output and input seconds differ wherever the speed is not normal: with the whole movie at
    // twice the speed, input second 10 is output second 5.
    doc->setOutputTime(doc->outputTimeForInputTime(ex_time_value_from_seconds(1000, seconds)));
}

std::optional<QString> MCSpeedEditorController::timeStringForTime(double seconds) {
    return mc_formatWithDouble(localized("legend_time"), seconds);
}

// The sign picks the text, so the number shown is never below 1: a value of 3 reads as times 8, -2
// as divided by 4, and 0 as times 1.
std::optional<QString> MCSpeedEditorController::valueStringForValue(double value) {
    if (value >= 0)
        return mc_formatWithDouble(localized("legend_speed_mul"), std::exp2(value));
    return mc_formatWithDouble(localized("legend_speed_div"), std::exp2(-value));
}
