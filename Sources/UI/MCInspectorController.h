// MCInspectorController: the one inspector panel of the application.  It follows the current
// document and shows the mode buttons on top and, under them, the view of the document's
// editing mode: focus (crop, rotation, flips), tracking (probes, two-way tracking, track and
// stop), effects (the effect list, anchors, time limit, frame transform and the effect's
// parameters), stabilisation (mode, degrees of freedom, smoothing, scale, border, probe
// anchors, analyse and stop) and retiming (the retiming switch, the in-between method, the
// speed-curve window).  Every control edits the model as one undo step and follows the model
// when it changes elsewhere (undo, the canvas, another window).
//
// The panel's height follows the views it stacks, with its top edge kept in place, unless the
// panel would then cover the document's play button and time or leave the screen: it then finds
// a new place (see MCToolWindowPlacement.h), where it may be made shorter, its views then
// scrolling.  Main thread only.
#pragma once

#include <QPointer>
#include <QWidget>

#include <functional>
#include <memory>

class MCComposition;
class MCCompositionParameterView;
class MCDocument;
class QAbstractButton;
class QFormLayout;
class QScrollArea;
class QVBoxLayout;

class MCInspectorController : public QWidget {
    Q_OBJECT

public:
    static MCInspectorController& sharedInspectorController();
    ~MCInspectorController() override;

    // Places the panel beside the current document's window on the first show that has one (and
    // again when it covers that window's controls or leaves the screen), shows it, and the
    // effect library with it in compose mode.
    void showWindow();
    MCDocument* currentDocument() const { return document_; }

    // The mode view followed by the view of the current document's mode (focus without one).
    QList<QWidget*> viewsForCurrentConfiguration() const;
    void redisplayInspectorContent();
    // Stacks the views top to bottom and sizes the panel to them, its top edge kept.
    void setInspectorViews(const QList<QWidget*>& views);
    const QList<QWidget*>& displayedViews() const { return displayed_; }
    void setWindowSize(QSize size);

    QWidget* modeView() const { return viewMode_; }
    QWidget* viewForMode(int mode) const;
    MCCompositionParameterView* parameterView() const { return parameterView_; }
    // A control by its object name (for tests and the screenshots).
    template <class T>
    T* control(const QString& name) const { return findChild<T*>(name); }

signals:
    void documentChanged();

protected:
    void closeEvent(QCloseEvent* event) override;
    void resizeEvent(QResizeEvent* event) override;

private:
    MCInspectorController();
    void setDocument(MCDocument* document);
    // Builds the mode view and the view of each mode, one step per view (each hidden until shown).
    void buildViews();
    void buildModeView();
    void buildFocusView();
    void buildTrackingView();
    void buildEffectsView();
    // The effects view, one step per group of controls, and its refresh from the model.
    void buildEffectList(QVBoxLayout* column);
    void buildEffectTimeLimit(QVBoxLayout* column);
    void buildEffectTracking(QVBoxLayout* column);
    void buildEffectFrame(QVBoxLayout* column);
    void buildEffectParameters(QVBoxLayout* column);
    void refreshEffectsView();
    // The effect the effects view edits, and one undoable edit of it (nothing while refreshing).
    std::shared_ptr<MCComposition> selectedEffect() const;
    void editEffectUndoably(const QString& name, std::function<QVariant(MCComposition*)> get,
                            std::function<void(MCComposition*, const QVariant&)> set, const QVariant& value);
    void buildStabilizationView();
    void buildSceneCorrection(QFormLayout* form);  // the stabilisation view's scene fields
    void buildRetimeView();
    // Wires a refresh to model signals of the current document (rewired on a document change).
    void follow(std::function<void()> refresh);
    void refreshAll();

    QPointer<MCDocument> document_;
    QWidget* viewMode_ = nullptr;
    QWidget* viewFocus_ = nullptr;
    QWidget* viewTracking_ = nullptr;
    QWidget* viewEffects_ = nullptr;
    QWidget* viewStabilization_ = nullptr;
    QWidget* viewRetime_ = nullptr;
    MCCompositionParameterView* parameterView_ = nullptr;
    struct EffectControls;
    std::unique_ptr<EffectControls> effectControls_;
    QList<QWidget*> displayed_;
    // The views stack in content_, which scrolls where the panel is made shorter than they are.
    QScrollArea* scroll_ = nullptr;
    QWidget* content_ = nullptr;
    int contentHeight_ = 0;
    bool firstShow_ = true;
    std::vector<std::function<void()>> refreshers_;
    QList<QMetaObject::Connection> documentConnections_;
    // The selected effect's signals the effects view follows (rewired on every refresh).
    QList<QMetaObject::Connection> effectConnections_;
    bool refreshing_ = false;
};
