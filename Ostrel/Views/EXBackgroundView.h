// EXBackgroundView: a widget that fills itself with an EXImageBackground and reacts to drags,
// either by moving itself inside its parent (moveable) or by moving its window
// (canMoveWindow, which wins when both are set).
#pragma once

#include "Ostrel/Views/EXImageBackground.h"

#include <QPoint>
#include <QRect>
#include <QWidget>

#include <memory>

class EXBackgroundView : public QWidget {
    Q_OBJECT
    Q_PROPERTY(bool moveable READ moveable WRITE setMoveable)
    Q_PROPERTY(bool canMoveWindow READ canMoveWindow WRITE setCanMoveWindow)
public:
    explicit EXBackgroundView(QWidget* parent = nullptr);

    // Neither setter repaints.
    void setBackground(std::shared_ptr<EXImageBackground> background) { background_ = std::move(background); }
    const std::shared_ptr<EXImageBackground>& background() const { return background_; }
    void setImage(const QImage& image, const std::array<int, 4>& cuts, bool drawsCenterRegion);

    bool moveable() const { return moveable_; }
    void setMoveable(bool on) { moveable_ = on; }
    bool canMoveWindow() const { return canMoveWindow_; }
    void setCanMoveWindow(bool on) { canMoveWindow_ = on; }
    bool mouseDownCanMoveWindow() const { return canMoveWindow_; }

protected:
    void paintEvent(QPaintEvent* event) override;
    void mousePressEvent(QMouseEvent* event) override;
    void mouseMoveEvent(QMouseEvent* event) override;
    void mouseReleaseEvent(QMouseEvent* event) override;

private:
    enum class Drag { None, View, Window };
    std::shared_ptr<EXImageBackground> background_;
    bool moveable_ = false;
    bool canMoveWindow_ = false;
    Drag drag_ = Drag::None;
    struct {
        QRect frame;        // the view's geometry at the press
        QPoint point;       // the press in the parent's coordinates
        QPoint windowPos;   // the top-level window's position at the press
        QPoint globalPoint;
    } down_;
};
