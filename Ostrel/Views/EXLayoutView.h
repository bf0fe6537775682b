// A container that arranges views in columns side by side, each column holding panes stacked
// from top to bottom.  Column widths and pane heights are fixed sizes in points or weights that
// share out the space left over; columns and panes can be shown and hidden, and the layout is
// worked out again on every resize and visibility change.  A nine-slice background can be drawn
// behind the panes.
//
// The layout's numbers are y-up (origin at the bottom left, as the rest of the views); the Qt
// geometry of each pane is their mirror.  Main thread only.
#pragma once

#include <QPointer>
#include <QRectF>
#include <QWidget>

#include <memory>
#include <vector>

class EXImageBackground;

class EXLayoutView : public QWidget {
    Q_OBJECT

public:
    struct Pane {
        QPointer<QWidget> view;  // may be null: the pane takes its share and shows nothing
        float height = 0;        // points, or a weight when heightIsPercent
        bool heightIsPercent = false;
        bool visible = true;
        float actualOffset = 0;  // written by the layout: below the view's top edge
        float actualHeight = 0;
    };
    struct Column {
        float width = 0;  // points, or a weight when widthIsPercent
        bool widthIsPercent = false;
        bool visible = true;
        std::vector<Pane> panes;
        float actualOffset = 0;  // written by the layout: the left edge
        float actualWidth = 0;
    };

    explicit EXLayoutView(QWidget* parent = nullptr);

    void setInterpaneSpace(int gap) { gap_ = gap; }  // applies at the next layout
    int interpaneSpace() const { return gap_; }
    // A visible column without panes; lays out at once.
    void addColumn(float width, bool percent);
    // A visible pane at the bottom of the column; no layout until finishedAddingPanes.
    void addPane(QWidget* view, float height, bool percent, int column);
    void finishedAddingPanes() { updateSubviewSizes(); }

    void setImageBackground(std::shared_ptr<EXImageBackground> background);

    // Pane -1 means the column itself.  Indexes out of range are ignored (false when asked).
    void setVisible(bool visible, int column, int pane = -1);
    bool isVisibleColumn(int column, int pane = -1) const;
    void toggleVisibleColumn(int column, int pane = -1);

    // The layout (see the class comment).
    void updateSubviewSizes();
    const std::vector<Column>& columns() const { return columns_; }
    // The frame the layout gave a pane, y-up in this view: (x, y from the bottom, w, h).
    QRectF paneFrame(int column, int pane) const;

protected:
    void paintEvent(QPaintEvent*) override;
    void resizeEvent(QResizeEvent*) override;

private:
    bool validIndexes(int column, int pane) const;

    std::vector<Column> columns_;
    int gap_ = 0;
    std::shared_ptr<EXImageBackground> background_;
};
