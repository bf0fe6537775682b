// MCRenderSheet: the export sheet, a window-modal dialog on the document window over the
// document's MCRenderSheetController.  It shows the output file with a button that opens the
// save panel, the picture and sound switches, the partial range, the picture and sound
// compression buttons, the progress with a preview of the last exported frame, and Start, Stop
// and Cancel.  The controller's alerts and notices show as message boxes on the sheet; its
// question before replacing a file is asked with one.
//
// Installed once at start-up (mc_installRenderSheet): the document's export command then shows
// the sheet of its controller on the document's window, made on first use and kept until the
// controller goes.
//
// Main thread only.
#pragma once

#include <QDialog>
#include <QFileDialog>
#include <QPointer>

#include <functional>

class MCDocument;
class MCRenderSheetController;
class QCheckBox;
class QDoubleSpinBox;
class QLabel;
class QLineEdit;
class QProgressBar;
class QPushButton;

class MCRenderSheet : public QDialog {
    Q_OBJECT
public:
    MCRenderSheet(MCRenderSheetController* controller, QWidget* window);
    ~MCRenderSheet() override;

    // The controller's sheet on `window` (made the first time), shown window-modal.
    static MCRenderSheet* showSheet(MCRenderSheetController* controller, QWidget* window);

    MCRenderSheetController* controller() const { return controller_; }

    // The widgets (for tests).
    QLineEdit* outputField() const { return outputField_; }
    QPushButton* chooseButton() const { return chooseButton_; }
    QCheckBox* imageBox() const { return imageBox_; }
    QCheckBox* soundBox() const { return soundBox_; }
    QCheckBox* partialBox() const { return partialBox_; }
    QDoubleSpinBox* startField() const { return startField_; }
    QDoubleSpinBox* stopField() const { return stopField_; }
    QPushButton* imageCodecButton() const { return imageCodecButton_; }
    QPushButton* soundCodecButton() const { return soundCodecButton_; }
    QProgressBar* progressBar() const { return progress_; }
    QLabel* previewLabel() const { return preview_; }
    QPushButton* startButton() const { return startButton_; }
    QPushButton* stopButton() const { return stopButton_; }
    QPushButton* cancelButton() const { return cancelButton_; }
    // The save panel while it is open (null otherwise).
    QFileDialog* savePanel() const { return savePanel_; }

    // Opens the save panel in the output file's folder.
    void browseOutputFile();

private:
    void refresh();
    void showMessage(const QString& title, const QString& text, bool warning);

    MCRenderSheetController* controller_;
    QLineEdit* outputField_;
    QPushButton* chooseButton_;
    QCheckBox* imageBox_;
    QCheckBox* soundBox_;
    QCheckBox* partialBox_;
    QDoubleSpinBox* startField_;
    QDoubleSpinBox* stopField_;
    QPushButton* imageCodecButton_;
    QPushButton* soundCodecButton_;
    QProgressBar* progress_;
    QLabel* preview_;
    QPushButton* startButton_;
    QPushButton* stopButton_;
    QPushButton* cancelButton_;
    QPointer<QFileDialog> savePanel_;
};

// Makes the document's export command show the sheet on the window that `windowForDocument`
// gives, and installs the picture and sound compression dialogs.  Calling it again replaces
// the window lookup.
void mc_installRenderSheet(std::function<QWidget*(MCDocument*)> windowForDocument);
