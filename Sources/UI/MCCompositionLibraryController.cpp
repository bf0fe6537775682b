/*
 * Runs the process's single effect window and connects the shared library, the grid and the
 * current document. reloadContent() turns library entries into the maps the grid shows, and runs
 * again whenever the library reports a change. The grid calls back through the delegate methods,
 * which read the same maps by index to add an effect or fill a drag. The document is looked up at
 * the moment of each action, so the window keeps none. An import goes from the panel through
 * importPanelEnded() to the library, and does not touch the grid directly.
 */
#include "Sources/UI/MCCompositionLibraryController.h"

#include <QRegularExpression>

#include "Sources/MCApplicationController.h"
#include "Sources/MCCompositionLibrary.h"
#include "Sources/MCDocument.h"
#include "Sources/UI/MCApplicationWindows.h"
#include "Sources/UI/MCDocumentWindow.h"
#include "Sources/UI/MCOpenPanel.h"
#include "Sources/UI/MCToolWindowPlacement.h"

#include <QEvent>
#include <QFileDialog>
#include <QHBoxLayout>
#include <QMimeData>
#include <QPushButton>
#include <QScrollBar>
#include <QScrollArea>
#include <QVBoxLayout>

#include <algorithm>

namespace {
MCCompositionLibraryController* sharedController = nullptr;
}  // namespace

void MCSharedWindowsUI::showLibrary() { MCCompositionLibraryController::sharedLibraryController().showWindow(); }

MCCompositionLibraryController& MCCompositionLibraryController::sharedLibraryController() {
    // Lives until the process ends, as the tool window it is.
    if (!sharedController) sharedController = new MCCompositionLibraryController();
    return *sharedController;
}

// Answers without creating the window, which sharedLibraryController() would do.
bool MCCompositionLibraryController::exists() { return sharedController != nullptr; }

MCCompositionLibraryController::MCCompositionLibraryController() : QWidget(nullptr, Qt::Tool) {
    setWindowTitle(tr("Effects"));
    setObjectName(QStringLiteral("MCCompositionLibrary"));
    // A tool window: showing it never takes the keyboard from the document window.
    setAttribute(Qt::WA_ShowWithoutActivating);

    collectionView_ = new MCCollectionView;
    collectionView_->setObjectName(QStringLiteral("collectionView"));
    collectionView_->setDelegate(this);
    auto* scroll = new QScrollArea;
    scroll->setWidget(collectionView_);
    // The scroll area gives the grid its viewport's width, so resizing the window changes the
    // number of columns, and rows that do not fit are scrolled to vertically.
    scroll->setWidgetResizable(true);
    scroll->setHorizontalScrollBarPolicy(Qt::ScrollBarAlwaysOff);
    scroll->setFrameShape(QFrame::NoFrame);

    importButton_ = new QPushButton(tr("Import…"));
    importButton_->setObjectName(QStringLiteral("importButton"));
    importButton_->setToolTip(tr("Copy a composition file into your effect library"));
    connect(importButton_, &QPushButton::clicked, this, &MCCompositionLibraryController::importEffect);

    auto* buttons = new QHBoxLayout;
    buttons->setContentsMargins(8, 4, 8, 8);
    buttons->addStretch();
    buttons->addWidget(importButton_);
    auto* layout = new QVBoxLayout(this);
    layout->setContentsMargins(0, 0, 0, 0);
    layout->setSpacing(0);
    layout->addWidget(scroll, 1);
    layout->addLayout(buttons);

    auto& library = MCCompositionLibrary::sharedCompositionLibrary();
    connect(&library, &MCCompositionLibrary::compositionsChanged, this, &MCCompositionLibraryController::reloadContent);
    // The signal reports only later changes, so the first fill is made by hand.
    reloadContent();
    // The scroll bar's width is added to the window's; without it the viewport would be narrower
    // than four cells once the bar shows, and the grid would fall back to three columns.
    const int scrollBar = scroll->verticalScrollBar()->sizeHint().width();
    // The 12 points are the button row's top and bottom margins, 4 and 8.
    const int buttonRow = importButton_->sizeHint().height() + 12;
    resize(4 * MCCollectionView::itemSize().width() + scrollBar, 2 * MCCollectionView::itemSize().height() + buttonRow);
    // Made smaller where the screen has no room: two effects a row, one row shown, the rest
    // scrolled to.
    setMinimumSize(2 * MCCollectionView::itemSize().width() + scrollBar, MCCollectionView::itemSize().height() + buttonRow);
    MCSharedWindowsUI::instance().registerWindow(MCSharedWindowsUI::Library, this);
}

void MCCompositionLibraryController::reloadContent() {
    QList<QVariantMap> content;
    for (const MCCompositionEntry& e : MCCompositionLibrary::sharedCompositionLibrary().compositionEntries()) {
        QVariantMap item;
        item["name"] = e.name;
        // Empty fields fall back to the type name here, and the badge to the entry's image, so the
        // grid and the drag code need no fallbacks of their own.
        item["stringValue"] = e.stringValue.isEmpty() ? e.name : e.stringValue;
        item["badge"] = e.badge.isNull() ? e.image : e.badge;
        item["localizedName"] = e.localizedName.isEmpty() ? e.name : e.localizedName;
        // Gathers the entry's non-empty errors, one to a line: an error and an image error without
        // a configuration error give two lines. Without any, the key stays unset, which the grid
        // reads as an empty message and so does not flag the item.
        QStringList messages;
        for (const QString& m : {e.error, e.configError, e.imageError})
            if (!m.isEmpty()) messages << m;
        const QString message = messages.join('\n');
        if (!message.isEmpty()) item["message"] = message;
        content << item;
    }
    collectionView_->setContent(content);
}

bool MCCompositionLibraryController::event(QEvent* event) {
    // Badges are made with as many pixels as the screen shows them with.
    if (event->type() == QEvent::Show || event->type() == QEvent::ScreenChangeInternal)
        MCCompositionLibrary::sharedCompositionLibrary().setDevicePixelRatio(devicePixelRatioF());
    // The event is only observed above; QWidget still has to handle it.
    return QWidget::event(event);
}

void MCCompositionLibraryController::showWindow() {
    // Without a current document, or a window for it, the window is shown where it stands and
    // firstShow_ stays true, so the first placement waits for a later call.
    MCDocument* document = MCApplicationController::sharedAppController().currentDocument();
    if (const MCDocumentWindow* docWindow = document ? mc_windowForDocument(document) : nullptr) {
        // Placed once under the document window; moved again only where it would hide the
        // document's play button and time.
        mc_placeToolWindow(this, docWindow, MCToolWindowSide::Below, firstShow_);
        firstShow_ = false;
    }
    show();
    // show() does nothing for a window that is already visible, so raise() brings it to the front.
    raise();
}

// The grid calls this before it handles the second press, so the selection is the one the first
// click left. A first click on empty space cleared it, and a Ctrl-click may have left none or
// several; in those cases nothing is added.
void MCCompositionLibraryController::doubleClick(QMouseEvent*) {
    const QList<int> selected = collectionView_->selectionIndexes();
    if (selected.size() != 1) return;
    const QVariantMap& entry = collectionView_->content().at(selected.first());
    if (MCDocument* document = MCApplicationController::sharedAppController().currentDocument())
        document->createCompositionWithTypeName(entry.value("name").toString());
}

// The grid can select several effects, but a drag carries just one, so a multiple selection is
// refused before any data is made.
bool MCCompositionLibraryController::canDragItems(MCCollectionView*, const QList<int>& indexes, QMouseEvent*) {
    return indexes.size() == 1;
}

bool MCCompositionLibraryController::writeItems(MCCollectionView* view, const QList<int>& indexes, QMimeData* data) {
    // canDragItems() already limits the grid's drags to one item; the check guards first() for
    // other callers, and false makes the grid delete the data.
    if (indexes.size() != 1) return false;
    data->setText(view->content().at(indexes.first()).value("stringValue").toString());
    return true;
}

// An item without a badge gives a null image, for which the grid sets no drag picture.
QImage MCCompositionLibraryController::draggingImage(MCCollectionView* view, const QList<int>& indexes, QMouseEvent*) {
    if (indexes.size() != 1) return {};
    return view->content().at(indexes.first()).value("badge").value<QImage>();
}

void MCCompositionLibraryController::importEffect() {
    auto* panel = new QFileDialog(this, tr("Import an Effect"), mc_panelStartFolder());
    panel->setObjectName(QStringLiteral("importPanel"));
    panel->setOption(QFileDialog::DontUseNativeDialog);
    panel->setFileMode(QFileDialog::ExistingFile);
    panel->setNameFilter(tr("Compositions (*.qtz)"));
    // open() returns at once, so the panel lives on the heap and deletes itself after closing.
    panel->setAttribute(Qt::WA_DeleteOnClose);
    panel->setWindowModality(Qt::WindowModal);
    // The files are read inside the handler, while the panel still exists; importPanelEnded() gets
    // them as plain values and needs no panel.
    connect(panel, &QFileDialog::finished, this,
            [this, panel](int result) { importPanelEnded(result, panel->selectedFiles()); });
    panel->open();
}

void MCCompositionLibraryController::importPanelEnded(int result, const QStringList& files) {
    // A cancelled panel can still have a file selected, so the result is checked as well as the
    // count.
    if (result != QDialog::Accepted || files.size() != 1) return;
    // Noted before the import, so the choice is recorded whatever the library then does with the
    // file.
    mc_notePanelChoice(files.first());
    MCCompositionLibrary::sharedCompositionLibrary().addCompositionWithFilename(files.first());
}
