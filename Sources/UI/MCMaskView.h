// The mask view: a small dark panel that the canvas shows beside the first selected probe
// while the tracker edits the probes' selection masks.  It sets that probe's mask: how much
// hue, saturation and lightness count when a pixel is compared with the colour under the
// probe, and how different a pixel may be and still be selected.  Every change goes to the
// probe at once (the canvas redraws the masks) and marks the document changed; a drag of a
// slider is one step of Undo.
//
// Main thread only.
#pragma once

#include <QPointer>
#include <QWidget>

#include <array>
#include <memory>
#include <optional>

class MCDocument;
class MCMovieProbe;
class QLabel;
class QSlider;

class MCMaskView : public QWidget {
    Q_OBJECT
public:
    explicit MCMaskView(QWidget* parent = nullptr);

    // The probe whose mask the view sets (null: none); its values fill the sliders.
    void setProbe(MCDocument* document, const std::shared_ptr<MCMovieProbe>& probe);
    MCMovieProbe* probe() const { return probe_.lock().get(); }
    // The sliders in order: hue, saturation, lightness weights (0 to 1 in hundredths) and the
    // distance (0 to 400).
    QSlider* slider(int i) const { return sliders_[size_t(i)]; }
    // Takes the probe's values again (after an undo or another change of the probe).
    void refresh();

protected:
    void paintEvent(QPaintEvent* event) override;

private:
    void sliderMoved(int i, int value);
    void commit(int i);  // the change of slider i since its drag began becomes one undo step

    QPointer<MCDocument> document_;
    std::weak_ptr<MCMovieProbe> probe_;
    QLabel* title_;
    std::array<QSlider*, 4> sliders_{};
    std::array<QLabel*, 4> values_{};
    std::array<std::optional<double>, 4> dragStart_{};  // the probe's value when a change began
    bool filling_ = false;
};
