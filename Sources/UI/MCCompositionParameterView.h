// MCCompositionParameterView: the inspector's editor for the parameters of one effect.  Every
// time it is given an effect it asks the effect's composition for its published inputs and
// builds one row per input: a title on the left and a control of the input's type on the right
// (checkbox, pop-up menu or field with stepper, field with a circular slider, text, colour well,
// image well, movie well).  Each control reads and writes the effect's parameter of its key, so
// an edit changes the composed picture and a change made elsewhere (undo, another window) shows
// in the control.
//
// Rows from the top: image, colour, text, number, index and switch inputs, each group in
// descending order of its keys.  Inputs that the composition no longer publishes get no row and
// keep their stored values.  Main thread only.
#pragma once

#include <QPointer>
#include <QSet>
#include <QWidget>

#include <memory>

class MCComposition;
namespace plat {
class CompositionRenderer;
struct CompositionPort;
}  // namespace plat

class MCCompositionParameterView : public QWidget {
    Q_OBJECT

public:
    enum Style { Regular = 0, Small = 1, HeadsUp = 2 };

    explicit MCCompositionParameterView(QWidget* parent = nullptr);
    ~MCCompositionParameterView() override;

    // The same effect changes nothing; another rebuilds the rows (none for null).
    void setComposition(std::shared_ptr<MCComposition> composition);
    const std::shared_ptr<MCComposition>& composition() const { return composition_; }
    // Style and ignored keys apply from the next effect on.
    void setStyle(int style) { style_ = style; }
    int style() const { return style_; }
    void setIgnoredKeys(const QSet<QString>& keys) { ignoredKeys_ = keys; }
    const QSet<QString>& ignoredKeys() const { return ignoredKeys_; }
    void updateContent();

    // --- metrics of the current width
    bool smallStyle() const { return style_ != Regular; }
    int textFieldHeight() const { return smallStyle() ? 16 : 20; }
    int rowHeight() const { return smallStyle() ? 24 : 28; }
    int centerLine() const;
    int valueFieldOffset() const { return centerLine() + 8; }
    int valueFieldWidth() const { return centerLine() - 50; }

    // The control of an input (the first one of its row) and the keys shown, top first.
    QWidget* controlForKey(const QString& key) const;
    QStringList shownKeys() const { return shownKeys_; }

private:
    struct Row;
    void clearRows();
    // The keys of the rows to build, top first; makes the view as high as they need.
    QStringList measureRows(const plat::CompositionRenderer& renderer);
    int heightOfRow(const plat::CompositionPort& port) const;
    // One builder per input type: the row's title and controls at row.y.
    void addSwitchRow(const Row& row);
    void addIndexRow(const Row& row, const QStringList& choices);
    void addNumberRow(const Row& row);
    void addTextRow(const Row& row, MCComposition* effect);
    void addColorRow(const Row& row);
    void addImageRow(const Row& row);
    // Shows a control of the row of `key` (the first one of a key is its controlForKey).
    void addControl(const QString& key, QWidget* w);
    QWidget* titleField(const QString& title, int y);
    // Reads the parameter into every control of the key (after a change elsewhere).
    void refreshKey(const QString& key);

    std::shared_ptr<MCComposition> composition_;
    int style_ = Regular;
    QSet<QString> ignoredKeys_;
    QStringList shownKeys_;
    QMultiHash<QString, QPointer<QWidget>> controls_;
    QHash<QString, QPointer<QWidget>> firstControls_;
    QHash<QString, std::function<void()>> refreshers_;
    QMetaObject::Connection paramsChanged_;
};
