/*
 * Four rows drive the view: an index 0 to 3 selects a label and scale in kRows, a probe property,
 * a slider and a pending drag start. setProbe fills the sliders through refresh, and a slider
 * change comes back through sliderMoved, which writes the probe directly while the knob is held
 * and otherwise hands over to commit. dragStart_ links the two, holding the value from before the
 * change, empty when nothing is pending. Probe and document are held weakly, so handlers check
 * them before use.
 */
#include "Sources/UI/MCMaskView.h"

#include "Ostrel/Views/EXDisplayText.h"
#include "Sources/MCDocument.h"
#include "Sources/MCMovieProbe.h"
#include "platform/UndoManager.h"

#include <QGridLayout>
#include <QLabel>
#include <QPainter>
#include <QSlider>

#include <utility>

namespace {
// Per slider: its label, its scale (slider steps per unit of the probe's value) and range.
struct Row {
    const char* label;
    // Also picks the number format: above 1 the value is shown with two decimals. At 100, a value
    // of 0.25 puts the slider at 25.
    double scale;
    int maximum;
};
const Row kRows[4] = {{QT_TRANSLATE_NOOP("MCMaskView", "Hue"), 100, 100},
                      {QT_TRANSLATE_NOOP("MCMaskView", "Saturation"), 100, 100},
                      {QT_TRANSLATE_NOOP("MCMaskView", "Lightness"), 100, 100},
                      {QT_TRANSLATE_NOOP("MCMaskView", "Distance"), 1, 400}};

double probeValue(const MCMovieProbe& p, int i) {
    switch (i) {
    case 0: return p.selH();
    case 1: return p.selS();
    case 2: return p.selL();
    default: return p.selDist();
    }
}

void setProbeValue(MCMovieProbe& p, int i, double v) {
    switch (i) {
    case 0: p.setSelH(v); break;
    case 1: p.setSelS(v); break;
    case 2: p.setSelL(v); break;
    default: p.setSelDist(v); break;
    }
}

// One undoable change of a mask value (its undo restores `previous` and offers the redo).
void setProbeValueUndoably(MCDocument* document, const std::shared_ptr<MCMovieProbe>& probe, int i, double value,
                           double previous) {
    // Written before the comparison because a drag may already have changed the probe: `previous`
    // is the value at its start, so dragging out and back leaves no undo step.
    setProbeValue(*probe, i, value);
    if (value == previous) return;
    document->updateChangeCountDone();  // the mask is saved with the document
    QPointer<MCDocument> guarded(document);
    std::weak_ptr<MCMovieProbe> weak(probe);
    // Going from 0.4 to 0.7 registers the call with the two swapped; running it restores 0.4 and
    // registers the way back to 0.7. The weak references make it do nothing once probe or document
    // is gone.
    document->undoManager()->registerUndo(probe.get(), [guarded, weak, i, value, previous] {
        if (auto p = weak.lock(); p && guarded) setProbeValueUndoably(guarded, p, i, previous, value);
    });
    document->undoManager()->setActionName(QObject::tr("Selection Mask"));
}
}  // namespace

MCMaskView::MCMaskView(QWidget* parent) : QWidget(parent) {
    setObjectName(QStringLiteral("maskView"));
    setAttribute(Qt::WA_TranslucentBackground);
    QPalette light = palette();
    light.setColor(QPalette::WindowText, QColor(235, 235, 235));
    setPalette(light);
    auto* grid = new QGridLayout(this);
    grid->setContentsMargins(12, 8, 12, 10);
    grid->setHorizontalSpacing(8);
    grid->setVerticalSpacing(4);
    title_ = new QLabel(this);
    QFont bold = title_->font();
    bold.setBold(true);
    title_->setFont(bold);
    grid->addWidget(title_, 0, 0, 1, 3);
    for (int i = 0; i < 4; ++i) {
        grid->addWidget(new QLabel(tr(kRows[i].label), this), i + 1, 0);
        auto* slider = new QSlider(Qt::Horizontal, this);
        // Built from the untranslated label, so the name, such as hueSlider, is the same in every
        // language.
        slider->setObjectName(QString::fromLatin1(kRows[i].label).toLower() + QStringLiteral("Slider"));
        slider->setRange(0, kRows[i].maximum);
        slider->setFocusPolicy(Qt::NoFocus);  // the canvas keeps the keys
        slider->setMinimumWidth(110);
        connect(slider, &QSlider::valueChanged, this, [this, i](int value) { sliderMoved(i, value); });
        connect(slider, &QSlider::sliderReleased, this, [this, i] { commit(i); });
        grid->addWidget(slider, i + 1, 1);
        auto* value = new QLabel(this);
        value->setMinimumWidth(32);
        value->setAlignment(Qt::AlignRight | Qt::AlignVCenter);
        grid->addWidget(value, i + 1, 2);
        sliders_[size_t(i)] = slider;
        values_[size_t(i)] = value;
    }
    hide();
}

void MCMaskView::setProbe(MCDocument* document, const std::shared_ptr<MCMovieProbe>& probe) {
    // Must run before the members change, since commit writes to the old probe and reads the
    // sliders that refresh overwrites.
    for (int i = 0; i < 4; ++i) commit(i);  // a drag under way ends with its probe
    document_ = document;
    probe_ = probe;
    refresh();
}

void MCMaskView::refresh() {
    auto probe = probe_.lock();
    title_->setText(probe ? tr("Selection mask of %1").arg(ex_displayText(probe->name())) : QString());
    // setValue emits valueChanged at once; without this flag sliderMoved would write the rounded
    // slider value back, turning 0.333 into 0.33.
    filling_ = true;
    for (int i = 0; i < 4; ++i) {
        const double v = probe ? probeValue(*probe, i) : 0.0;
        // Rounded, not truncated: 0.29 * 100 falls just below 29 in floating point.
        sliders_[size_t(i)]->setValue(int(std::lround(v * kRows[i].scale)));
        values_[size_t(i)]->setText(kRows[i].scale > 1 ? QString::number(v, 'f', 2) : QString::number(v, 'f', 0));
    }
    filling_ = false;
    adjustSize();
}

void MCMaskView::sliderMoved(int i, int value) {
    auto probe = probe_.lock();
    if (filling_ || !probe) return;
    const double v = value / kRows[i].scale;
    values_[size_t(i)]->setText(kRows[i].scale > 1 ? QString::number(v, 'f', 2) : QString::number(v, 'f', 0));
    // A drag shows every value at once and is one undo step when the knob is let go.
    if (!dragStart_[size_t(i)]) dragStart_[size_t(i)] = probeValue(*probe, i);
    // A change without the knob held, such as a wheel step, has no release to wait for and is
    // committed at once.
    if (sliders_[size_t(i)]->isSliderDown()) return setProbeValue(*probe, i, v);
    commit(i);
}

void MCMaskView::commit(int i) {
    auto probe = probe_.lock();
    // Cleared before the checks, so a start value never carries over to another probe. Pressing
    // and releasing without moving leaves it empty, and nothing is recorded.
    const std::optional<double> previous = std::exchange(dragStart_[size_t(i)], std::nullopt);
    if (!probe || !previous || !document_) return;
    setProbeValueUndoably(document_, probe, i, sliders_[size_t(i)]->value() / kRows[i].scale, *previous);
}

void MCMaskView::paintEvent(QPaintEvent*) {
    QPainter painter(this);
    painter.setRenderHint(QPainter::Antialiasing);
    painter.setPen(QColor(255, 255, 255, 60));
    painter.setBrush(QColor::fromRgbF(0.1f, 0.1f, 0.1f, 0.85f));
    // The half-pixel inset keeps the one-pixel outline inside the widget.
    painter.drawRoundedRect(QRectF(rect()).adjusted(0.5, 0.5, -0.5, -0.5), 8, 8);
}
