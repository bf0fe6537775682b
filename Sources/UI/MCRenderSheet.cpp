/*
 * Builds the export dialog and keeps it in step with its controller. Each widget passes a change
 * straight to the controller, and the controller's change signals lead back to refresh(), which
 * rewrites the widgets from the controller's state, so the sheet keeps no settings of its own. A
 * process-wide table maps a controller to its sheet: showSheet() fills it, the destructor clears
 * it, and the compression dialogs search it for a parent window. Those dialogs take their settings
 * as a string and give a string back. mc_installRenderSheet() hooks the sheet and the dialogs into
 * the export code.
 */
#include "Sources/UI/MCRenderSheet.h"

#include "Ostrel/EXMovieBuilder2.h"
#include "Ostrel/Views/EXDisplayText.h"
#include "Sources/MCDocument.h"
#include "Sources/MCMovieAudioRenderer.h"
#include "Sources/MCRenderSheetController.h"
#include "platform/Sound.h"
#include "platform/WritableMovie.h"

#include <QApplication>
#include <QCheckBox>
#include <QComboBox>
#include <QDialogButtonBox>
#include <QDoubleSpinBox>
#include <QFileDialog>
#include <QFileInfo>
#include <QFormLayout>
#include <QGroupBox>
#include <QHBoxLayout>
#include <QHash>
#include <QLabel>
#include <QLineEdit>
#include <QMessageBox>
#include <QPixmap>
#include <QProgressBar>
#include <QPushButton>
#include <QSpinBox>
#include <QVBoxLayout>

namespace {

// The preview's size never changes, so a frame of another shape is fitted inside it: 640 x 480
// becomes 240 x 180, with 40 black pixels on either side.
constexpr int kPreviewWidth = 320, kPreviewHeight = 180;

// An entry can hold null: a QPointer clears itself when its sheet is deleted, and operator[] adds
// an empty entry for a new controller. Readers have to test the pointer.
QHash<MCRenderSheetController*, QPointer<MCRenderSheet>>& sheets() {
    static QHash<MCRenderSheetController*, QPointer<MCRenderSheet>> all;
    return all;
}

// The window of a compression dialog: the export sheet that asked for it (the one shown, the
// active one first), so that the dialog opens over it; else the active window.
QWidget* compressionDialogParent() {
    // With several sheets visible and none active, the last one met wins, and a QHash has no
    // defined order.
    QWidget* shown = nullptr;
    for (const QPointer<MCRenderSheet>& sheet : sheets()) {
        if (!sheet || !sheet->isVisible()) continue;
        if (sheet->isActiveWindow()) return sheet;
        shown = sheet;
    }
    return shown ? shown : QApplication::activeWindow();
}

// Lays the form out above OK and Cancel and runs the dialog; true when it was accepted.
bool runFormDialog(QDialog& dialog, QFormLayout* form) {
    // A button box does not close its dialog by itself, hence the two connections. exec() returns
    // only when the dialog is closed, and the caller's widgets still exist then, so their values
    // can be read afterwards. They go with the dialog, which the caller keeps on its stack.
    auto* buttons = new QDialogButtonBox(QDialogButtonBox::Ok | QDialogButtonBox::Cancel);
    QObject::connect(buttons, &QDialogButtonBox::accepted, &dialog, &QDialog::accept);
    QObject::connect(buttons, &QDialogButtonBox::rejected, &dialog, &QDialog::reject);
    auto* layout = new QVBoxLayout(&dialog);
    layout->addLayout(form);
    layout->addWidget(buttons);
    return dialog.exec() == QDialog::Accepted;
}

// The picture compression dialog: passes, quality or bit rate, and the encoder's speed.
std::optional<std::string> editVideoSettings(const std::string& current) {
    // Text that cannot be parsed opens the dialog with default settings. An empty result means
    // Cancel; OK gives a string even when nothing was changed.
    plat::VideoCompressionSettings settings =
        plat::VideoCompressionSettings::parse(current).value_or(plat::VideoCompressionSettings{});
    QDialog dialog(compressionDialogParent());
    dialog.setObjectName(QStringLiteral("pictureCompressionDialog"));
    dialog.setWindowTitle(QObject::tr("Picture Compression"));
    auto* form = new QFormLayout;
    auto* passes = new QComboBox;
    passes->addItem(QObject::tr("One pass, constant quality"), 1);
    passes->addItem(QObject::tr("Two passes, constant bit rate"), 2);
    passes->setCurrentIndex(settings.passes > 1 ? 1 : 0);
    auto* quality = new QSpinBox;
    quality->setRange(0, 51);
    quality->setValue(int(settings.quality));
    quality->setToolTip(QObject::tr("Lower is better; 18 looks like the source."));
    auto* bitRate = new QSpinBox;
    bitRate->setRange(100, 200000);
    bitRate->setSuffix(QObject::tr(" kbit/s"));
    // The settings hold bits per second and the box shows thousands: 2500000 shows as 2500. With
    // no rate stored the box proposes 8000, and a rate below the box's range shows as 100.
    bitRate->setValue(settings.bitRate > 0 ? int(settings.bitRate / 1000) : 8000);
    auto* preset = new QComboBox;
    for (const char* name : {"ultrafast", "superfast", "veryfast", "faster", "fast", "medium", "slow", "slower", "veryslow"})
        preset->addItem(QString::fromLatin1(name));
    // This box is not editable, so a name missing from the list selects nothing new and the first
    // entry stays chosen.
    preset->setCurrentText(QString::fromStdString(settings.preset));
    form->addRow(QObject::tr("Encoding:"), passes);
    form->addRow(QObject::tr("Quality:"), quality);
    form->addRow(QObject::tr("Bit rate:"), bitRate);
    form->addRow(QObject::tr("Speed:"), preset);
    // Captures the widget pointers by value, because the connection below keeps a copy of the
    // lambda. Quality counts only for one pass and bit rate only for two, so just one of the two
    // fields is enabled.
    auto update = [=] {
        bool two = passes->currentData().toInt() == 2;
        quality->setEnabled(!two);
        bitRate->setEnabled(two);
    };
    QObject::connect(passes, &QComboBox::currentIndexChanged, &dialog, update);
    // The index was set before the connection existed, so the first state has to be applied by
    // hand.
    update();
    if (!runFormDialog(dialog, form)) return std::nullopt;
    settings.passes = passes->currentData().toInt();
    settings.quality = quality->value();
    // One pass stores a rate of 0, which makes the dialog propose 8000 again next time. The
    // quality is stored in both modes, so it survives a switch to two passes and back.
    settings.bitRate = settings.passes > 1 ? int64_t(bitRate->value()) * 1000 : 0;
    settings.preset = preset->currentText().toStdString();
    return settings.serialize();
}

// The sound compression dialog: bit rate and channels of the AAC sound.
std::optional<std::string> editSoundSettings(const std::string& current) {
    plat::SoundCompressionSettings settings =
        plat::SoundCompressionSettings::parse(current).value_or(plat::SoundCompressionSettings{});
    QDialog dialog(compressionDialogParent());
    dialog.setObjectName(QStringLiteral("soundCompressionDialog"));
    dialog.setWindowTitle(QObject::tr("Select Output Encoding Format"));
    auto* form = new QFormLayout;
    auto* bitRate = new QComboBox;
    for (int k : {64, 96, 128, 160, 192, 256, 320}) bitRate->addItem(QObject::tr("%1 kbit/s").arg(k), k * 1000);
    // Items carry bits per second, so 192000 finds "192 kbit/s". A rate that is not listed, such
    // as 100000, falls back to index 2, which is 128 kbit/s.
    int index = bitRate->findData(int(settings.bitRate));
    bitRate->setCurrentIndex(index >= 0 ? index : 2);
    auto* channels = new QComboBox;
    channels->addItem(QObject::tr("Mono"), 1);
    channels->addItem(QObject::tr("Stereo"), 2);
    // Any channel count other than 1 is shown as stereo, and is stored as 2 on OK.
    channels->setCurrentIndex(settings.channels == 1 ? 0 : 1);
    form->addRow(QObject::tr("Format:"), new QLabel(QObject::tr("AAC")));
    form->addRow(QObject::tr("Bit rate:"), bitRate);
    form->addRow(QObject::tr("Channels:"), channels);
    if (!runFormDialog(dialog, form)) return std::nullopt;
    settings.bitRate = bitRate->currentData().toInt();
    settings.channels = channels->currentData().toInt();
    return settings.serialize();
}

}  // namespace

// Makes the widgets, lays them out, connects them in both directions and fills them last. The
// controller is not owned, and refresh() reads it without a test, so it must not be null.
MCRenderSheet::MCRenderSheet(MCRenderSheetController* controller, QWidget* window)
    : QDialog(window), controller_(controller) {
    setWindowTitle(tr("Export Movie"));
    setWindowModality(Qt::WindowModal);

    outputField_ = new QLineEdit;
    // Read-only because a path has to pass chooseOutputFile(), which can refuse it; typing here
    // would go round that check.
    outputField_->setReadOnly(true);
    outputField_->setMinimumWidth(360);
    chooseButton_ = new QPushButton(tr("Choose…"));
    auto* fileRow = new QHBoxLayout;
    fileRow->addWidget(outputField_, 1);
    fileRow->addWidget(chooseButton_);

    imageBox_ = new QCheckBox(tr("Picture"));
    soundBox_ = new QCheckBox(tr("Sound"));
    imageCodecButton_ = new QPushButton(tr("Picture Compression…"));
    soundCodecButton_ = new QPushButton(tr("Sound Compression…"));
    auto* contentGrid = new QFormLayout;
    auto* imageRow = new QHBoxLayout;
    imageRow->addWidget(imageBox_);
    imageRow->addStretch(1);
    imageRow->addWidget(imageCodecButton_);
    auto* soundRow = new QHBoxLayout;
    soundRow->addWidget(soundBox_);
    soundRow->addStretch(1);
    soundRow->addWidget(soundCodecButton_);
    contentGrid->addRow(imageRow);
    contentGrid->addRow(soundRow);

    partialBox_ = new QCheckBox(tr("Export only from"));
    startField_ = new QDoubleSpinBox;
    stopField_ = new QDoubleSpinBox;
    for (QDoubleSpinBox* field : {startField_, stopField_}) {
        field->setDecimals(3);
        field->setSuffix(tr(" s"));
        // Without this, typing 12.5 would send 1, 12 and 12.5 to the controller one after another,
        // and refresh() would rewrite the field in the middle of the typing.
        field->setKeyboardTracking(false);
    }
    auto* rangeRow = new QHBoxLayout;
    rangeRow->addWidget(partialBox_);
    rangeRow->addWidget(startField_);
    rangeRow->addWidget(new QLabel(tr("to")));
    rangeRow->addWidget(stopField_);
    rangeRow->addStretch(1);

    progress_ = new QProgressBar;
    // The bar counts in tenths of a percent: refresh() multiplies the progress by 10, so 42.5
    // becomes 425 and 100 fills it.
    progress_->setRange(0, 1000);
    progress_->setTextVisible(false);
    preview_ = new QLabel;
    preview_->setFixedSize(kPreviewWidth, kPreviewHeight);
    preview_->setAlignment(Qt::AlignCenter);
    preview_->setStyleSheet(QStringLiteral("background: black;"));

    startButton_ = new QPushButton(tr("Start"));
    startButton_->setDefault(true);
    stopButton_ = new QPushButton(tr("Stop"));
    cancelButton_ = new QPushButton(tr("Cancel"));
    auto* buttons = new QHBoxLayout;
    buttons->addStretch(1);
    buttons->addWidget(cancelButton_);
    buttons->addWidget(stopButton_);
    buttons->addWidget(startButton_);

    auto* layout = new QVBoxLayout(this);
    auto* fileBox = new QGroupBox(tr("Save as"));
    fileBox->setLayout(fileRow);
    layout->addWidget(fileBox);
    auto* contentBox = new QGroupBox(tr("Export"));
    auto* contentLayout = new QVBoxLayout(contentBox);
    contentLayout->addLayout(contentGrid);
    contentLayout->addLayout(rangeRow);
    layout->addWidget(contentBox);
    layout->addWidget(preview_, 0, Qt::AlignHCenter);
    layout->addWidget(progress_);
    layout->addLayout(buttons);

    // From here to the cancel button: widgets to controller. The lambdas name the sheet as their
    // context object, so Qt drops them when the sheet is deleted.
    MCRenderSheetController* c = controller_;
    connect(chooseButton_, &QPushButton::clicked, this, &MCRenderSheet::browseOutputFile);
    connect(imageBox_, &QCheckBox::toggled, c, &MCRenderSheetController::setExportsImage);
    connect(soundBox_, &QCheckBox::toggled, c, &MCRenderSheetController::setExportsSound);
    connect(partialBox_, &QCheckBox::toggled, this, [c](bool on) { c->setPartialRendering(on ? 1 : 0); });
    connect(startField_, &QDoubleSpinBox::valueChanged, this, [c](double v) { c->setStartTime(float(v)); });
    connect(stopField_, &QDoubleSpinBox::valueChanged, this, [c](double v) { c->setStopTime(float(v)); });
    connect(imageCodecButton_, &QPushButton::clicked, c, &MCRenderSheetController::requestImageCodec);
    connect(soundCodecButton_, &QPushButton::clicked, c, &MCRenderSheetController::requestSoundCodec);
    connect(startButton_, &QPushButton::clicked, c, &MCRenderSheetController::startRendering);
    connect(stopButton_, &QPushButton::clicked, c, &MCRenderSheetController::stopRendering);
    connect(cancelButton_, &QPushButton::clicked, c, &MCRenderSheetController::cancel);

    // The signals in this list must share one type, or the loop's list would not compile; a signal
    // with other arguments needs its own connect, as below. One full refresh serves them all.
    for (auto signal : {&MCRenderSheetController::isRenderingChanged, &MCRenderSheetController::canRenderChanged,
                        &MCRenderSheetController::exportsImageChanged, &MCRenderSheetController::exportsSoundChanged,
                        &MCRenderSheetController::partialRenderingChanged, &MCRenderSheetController::startTimeChanged,
                        &MCRenderSheetController::stopTimeChanged, &MCRenderSheetController::renderProgressChanged,
                        &MCRenderSheetController::outputFilePathChanged})
        connect(c, signal, this, &MCRenderSheet::refresh);
    // Fast scaling trades smoothness for speed, as this runs for each preview the controller
    // sends.
    connect(c, &MCRenderSheetController::previewChanged, this, [this](const QImage& image) {
        preview_->setPixmap(QPixmap::fromImage(image.scaled(preview_->size(), Qt::KeepAspectRatio, Qt::FastTransformation)));
    });
    connect(c, &MCRenderSheetController::alert, this,
            [this](const QString& title, const QString& text) { showMessage(title, text, true); });
    connect(c, &MCRenderSheetController::notice, this,
            [this](const QString& text) { showMessage(windowTitle(), text, false); });
    // accept() only hides the sheet, which stays in the table and is opened again by the next
    // showSheet().
    connect(c, &MCRenderSheetController::sheetShouldClose, this, &QDialog::accept);
    c->setQuestionHandler([this](const QString& title, const QString& text) {
        QMessageBox box(QMessageBox::Question, title, text, QMessageBox::Ok | QMessageBox::Cancel, this);
        box.setDefaultButton(QMessageBox::Ok);
        // The handler has to return the answer, so this box blocks with exec(), unlike those of
        // showMessage(). Closing it with Escape counts as Cancel.
        return box.exec() == QMessageBox::Ok;
    });
    // Blocks the widgets' signals while filling them, so none of these first values is sent back
    // to the controller.
    refresh();
}

// The controller may already be gone, since its destruction is one way to get here, so its pointer
// serves only as a key and is not followed. The comparison keeps a sheet that was made directly,
// outside showSheet(), from removing the entry of another sheet.
MCRenderSheet::~MCRenderSheet() {
    if (sheets().value(controller_) == this) sheets().remove(controller_);
}

MCRenderSheet* MCRenderSheet::showSheet(MCRenderSheetController* controller, QWidget* window) {
    // The reference points into the hash and would break if something were inserted before the
    // assignment; the constructor does not touch the table. A null entry means a first call or a
    // sheet that went with its window, and both make a new one.
    QPointer<MCRenderSheet>& sheet = sheets()[controller];
    if (!sheet) {
        sheet = new MCRenderSheet(controller, window);
        // The sheet goes with its controller (the document) or its window, whichever first.
        connect(controller, &QObject::destroyed, sheet, &QObject::deleteLater);
    }
    // The duration and the sound track have no signal connected to refresh(), so an existing sheet
    // is brought up to date on every show.
    sheet->refresh();
    sheet->open();
    return sheet;
}

// Rewrites the whole sheet from the controller. It can be called at any time and as often as
// wanted, since it changes nothing in the controller.
void MCRenderSheet::refresh() {
    MCRenderSheetController* c = controller_;
    const bool rendering = c->isRendering();
    const bool hasSound = c->document() && c->document()->hasSoundTrack();
    outputField_->setText(ex_displayText(c->outputFilePath(), kEXEditorTextChars));
    outputField_->setToolTip(ex_displayText(c->outputFilePath(), kEXEditorTextChars));
    // These last to the end of the function. Without them a mere redraw would write to the
    // controller: with 20 in the stop field, setting the range to 0..8 cuts it to 8 and would call
    // setStopTime(8).
    QSignalBlocker b1(imageBox_), b2(soundBox_), b3(partialBox_), b4(startField_), b5(stopField_);
    imageBox_->setChecked(c->exportsImage());
    soundBox_->setChecked(c->exportsSound());
    partialBox_->setChecked(c->partialRendering() != 0);
    const double duration = c->movieDuration();
    // Ranges go before values: a spin box cuts a value to its present range, which by default ends
    // at 99.99, so a stop time of 120 would be lost.
    startField_->setRange(0, duration);
    stopField_->setRange(0, duration);
    startField_->setValue(c->startTime());
    stopField_->setValue(c->stopTime());

    for (QWidget* w : {static_cast<QWidget*>(chooseButton_), static_cast<QWidget*>(imageBox_),
                       static_cast<QWidget*>(partialBox_), static_cast<QWidget*>(imageCodecButton_)})
        w->setEnabled(!rendering);
    soundBox_->setEnabled(!rendering && hasSound);
    soundCodecButton_->setEnabled(!rendering && hasSound);
    startField_->setEnabled(!rendering && c->partialRendering());
    stopField_->setEnabled(!rendering && c->partialRendering());
    startButton_->setEnabled(c->canRender());
    // Stop and Cancel are enabled in turn, so a running export has to be stopped before the sheet
    // can be cancelled with its button.
    stopButton_->setEnabled(rendering);
    cancelButton_->setEnabled(!rendering);
    progress_->setValue(rendering ? int(c->renderProgress() * 10) : 0);
}

void MCRenderSheet::browseOutputFile() {
    // The panel deletes itself on closing and the QPointer then turns null, so there is one panel
    // at a time and a second click only raises it.
    if (savePanel_) {
        savePanel_->raise();
        return;
    }
    QFileInfo output(controller_->outputFilePath());
    auto* panel = new QFileDialog(this, tr("Export Movie"), output.absolutePath(), tr("Movies (*.mov)"));
    panel->setAttribute(Qt::WA_DeleteOnClose);
    panel->setAcceptMode(QFileDialog::AcceptSave);
    panel->setDefaultSuffix(QStringLiteral("mov"));
    // The name is offered without its extension: trip.mov shows as trip, and the default suffix
    // puts mov back when the panel closes.
    panel->selectFile(ex_displayText(output.completeBaseName()));
    // Only a refusal is handled here. The path field is not written, because it follows the
    // controller's outputFilePathChanged through refresh().
    connect(panel, &QFileDialog::fileSelected, this, [this](const QString& path) {
        if (!controller_->chooseOutputFile(path))
            showMessage(tr("Export Movie"), tr("The movie cannot be exported over its own source movie. Choose another file."),
                        true);
    });
    savePanel_ = panel;
    panel->open();
}

// open() returns at once, so the code that raised the alert or notice is not held up until OK is
// pressed. The box deletes itself when closed.
void MCRenderSheet::showMessage(const QString& title, const QString& text, bool warning) {
    auto* box = new QMessageBox(warning ? QMessageBox::Warning : QMessageBox::Information, title, ex_displayText(text, kEXEditorTextChars),
                                QMessageBox::Ok, this);
    box->setAttribute(Qt::WA_DeleteOnClose);
    box->open();
}

void mc_installRenderSheet(std::function<QWidget*(MCDocument*)> windowForDocument) {
    MCRenderSheetController::installSheetPresenter(
        [windowForDocument = std::move(windowForDocument)](MCRenderSheetController* controller) {
            // A controller without a document gives a sheet without a parent, and the lookup is
            // not called with null. The window matters only when the sheet is made; later shows
            // keep the first parent.
            QWidget* window = controller->document() ? windowForDocument(controller->document()) : nullptr;
            MCRenderSheet::showSheet(controller, window);
        });
    EXMovieBuilder2::setCompressionDialog(editVideoSettings);
    MCMovieAudioRenderer::setCompressionDialog(editSoundSettings);
}
