/*
 * Builds a column of controls for the inputs of a composition's renderer and keeps them in step
 * with its parameters. setComposition() leads to updateContent(), which clears the old rows, has
 * measureRows() order the inputs and size the view, then adds one row per input by type. Each row
 * carries a function that reads the parameter and one that writes it: user edits call the writer,
 * and the composition's change signal runs the stored refresher for that key. Refreshers must not
 * set off a write, so they block the controls' signals or use setters that report nothing. Rows
 * are placed by hand, so heightOfRow() serves both measuring and placing.
 */
#include "Sources/UI/MCCompositionParameterView.h"

#include "Ostrel/Views/EXDisplayText.h"
#include "Ostrel/Views/EXMovieView.h"
#include "Sources/MCComposition.h"
#include "Sources/MCCompositionLibrary.h"
#include "platform/Bundle.h"
#include "platform/CompositionRenderer.h"
#include "platform/Image.h"
#include "platform/LocalFile.h"

#include <QCheckBox>
#include <QColorDialog>
#include <QComboBox>
#include <QDial>
#include <QDoubleValidator>
#include <QDragEnterEvent>
#include <QDropEvent>
#include <QFile>
#include <QFileInfo>
#include <QLabel>
#include <QLineEdit>
#include <QMimeData>
#include <QPainter>
#include <QPlainTextEdit>
#include <QPushButton>
#include <QSpinBox>
#include <QUrl>

#include <algorithm>
#include <cmath>

namespace {

using plat::CompositionPortType;

bool caseInsensitiveLess(const QString& a, const QString& b) {
    return QString::compare(a, b, Qt::CaseInsensitive) < 0;
}

// A colour well: shows the colour (with its alpha over a checkerboard) and picks a new one.
class ColorWell : public QPushButton {
public:
    explicit ColorWell(QWidget* parent) : QPushButton(parent) {
        setFocusPolicy(Qt::NoFocus);
        connect(this, &QPushButton::clicked, this, [this] {
            // Cancelling the dialog gives an invalid colour, and the old one stays.
            const QColor picked = QColorDialog::getColor(color_, window(), QString(), QColorDialog::ShowAlphaChannel);
            if (picked.isValid()) setColor(picked, true);
        });
    }
    std::function<void(const QColor&)> changed;
    QColor color() const { return color_; }
    // Only a colour picked by the user is reported. Refreshers leave byUser false, so showing a
    // parameter's value does not write it back.
    void setColor(const QColor& c, bool byUser = false) {
        color_ = c;
        update();
        if (byUser && changed) changed(c);
    }

protected:
    void paintEvent(QPaintEvent* e) override {
        QPushButton::paintEvent(e);
        QPainter p(this);
        const QRect inner = rect().adjusted(4, 4, -4, -4);
        // Squares of 4 points alternate by the parity of (x + y) / 4: the one at (4, 4) gives 2
        // and is white, its neighbour at (8, 4) gives 3 and is grey. Cells at the edge are clipped
        // to the inner area.
        for (int y = inner.top(); y < inner.bottom(); y += 4)
            for (int x = inner.left(); x < inner.right(); x += 4)
                p.fillRect(QRect(x, y, 4, 4).intersected(inner), ((x + y) / 4) % 2 ? Qt::lightGray : Qt::white);
        // Filled over the board, so the squares show through as far as the colour is transparent.
        p.fillRect(inner, color_);
    }

private:
    QColor color_ = Qt::black;
};

// An image well: shows the picture and takes a dropped image file or image data.
class ImageWell : public QLabel {
public:
    explicit ImageWell(QWidget* parent) : QLabel(parent) {
        setAcceptDrops(true);
        setAlignment(Qt::AlignCenter);
        setFrameStyle(QFrame::Panel | QFrame::Sunken);
    }
    std::function<void(const plat::ImageRef&)> changed;
    void showImage(const plat::ImageRef& image) {
        QImage picture;
        // Only the first representation is shown. An image without any leaves the picture null,
        // and the well is cleared.
        if (image && !image->representations().empty()) picture = plat::toQImage(image->representations().front());
        if (picture.isNull()) {
            clear();
            return;
        }
        setPixmap(QPixmap::fromImage(picture.scaled(contentsRect().size(), Qt::KeepAspectRatio, Qt::SmoothTransformation)));
    }

protected:
    void dragEnterEvent(QDragEnterEvent* e) override {
        // Judges only the kinds of data on offer; whether they hold a readable picture is found
        // out in dropEvent(), which may still refuse.
        if (e->mimeData()->hasImage() || e->mimeData()->hasUrls()) e->acceptProposedAction();
    }
    void dropEvent(QDropEvent* e) override {
        plat::ImageRef image;
        QString why = tr("Only a picture can be dropped here.");
        // One local file is preferred over image data that comes along with it, and is then the
        // only source tried.
        if (e->mimeData()->hasUrls() && e->mimeData()->urls().size() == 1 && e->mimeData()->urls().first().isLocalFile()) {
            const QString file = e->mimeData()->urls().first().toLocalFile();
            std::string unread;
            image = plat::Image::withBitmap(plat::bitmapFromQImage(plat::imageFromLocalFile(QFile::encodeName(file).toStdString(), &unread)));
            // The reading error is told only when whyNotAFile() objects to the path. A proper file
            // that holds no picture keeps the general text.
            if (!image && !plat::whyNotAFile(QFile::encodeName(file).toStdString()).empty())
                why = tr("\u201c%1\u201d could not be read: %2").arg(QFileInfo(file).fileName(), QString::fromStdString(unread));
        } else if (e->mimeData()->hasImage()) {
            // Also reached when the drop has addresses but not exactly one local file, so a
            // picture dragged with a web address can still be taken from its image data.
            if (auto bitmap = plat::bitmapFromQImage(qvariant_cast<QImage>(e->mimeData()->imageData())))
                image = plat::Image::withBitmap(bitmap);
        }
        if (!image) {  // nothing that reads as a picture: keep the old one
            e->ignore();
            setToolTip(why);
            return;
        }
        // Removes the reason an earlier refused drop left in the tool tip.
        setToolTip(QString());
        e->acceptProposedAction();
        // The well does not show the new picture itself; it hands it on, and the display changes
        // with the next showImage().
        if (changed) changed(image);
    }
};

// Two small arrows that step an integer value.
class Stepper : public QSpinBox {
public:
    explicit Stepper(QWidget* parent) : QSpinBox(parent) {
        setButtonSymbols(QAbstractSpinBox::UpDownArrows);
        // Hides the number so that just the arrows are seen; addIndexRow() shows the value in a
        // line edit beside it.
        setStyleSheet(QStringLiteral("QSpinBox { color: transparent; background: transparent; border: none; }"));
        // QSpinBox starts with 0 to 99, which would clamp inputs that set no limits. addIndexRow()
        // narrows this range where the port has them.
        setRange(-1000000, 1000000);
    }
};

// Takes a QColor or a list of three or four components from 0 to 1: {1, 0.5, 0} is an opaque
// orange, a fourth number is the alpha. Anything else gives black.
QColor colorFromValue(const QVariant& v) {
    if (v.typeId() == QMetaType::QColor) return v.value<QColor>();
    const QVariantList l = v.toList();
    if (l.size() >= 3)
        return QColor::fromRgbF(float(l[0].toDouble()), float(l[1].toDouble()), float(l[2].toDouble()),
                                l.size() > 3 ? float(l[3].toDouble()) : 1.0f);
    return QColor(Qt::black);
}

void applyHeadsUp(QWidget* w) {
    QPalette p = w->palette();
    p.setColor(QPalette::Base, QColor(40, 40, 40));
    p.setColor(QPalette::Text, QColor(235, 235, 235));
    p.setColor(QPalette::WindowText, QColor(235, 235, 235));
    p.setColor(QPalette::Button, QColor(60, 60, 60));
    p.setColor(QPalette::ButtonText, QColor(235, 235, 235));
    w->setPalette(p);
}

}  // namespace

MCCompositionParameterView::MCCompositionParameterView(QWidget* parent) : QWidget(parent) {
    resize(width(), 16);
}

MCCompositionParameterView::~MCCompositionParameterView() {
    // Goes through the normal path so that the change signal is disconnected and the refreshers
    // are dropped while the members still exist.
    setComposition(nullptr);
}

int MCCompositionParameterView::centerLine() const {
    return int(std::lround(width() * 0.5));
}

void MCCompositionParameterView::setComposition(std::shared_ptr<MCComposition> composition) {
    // Setting the same composition again keeps the rows, and with them the focus and any
    // unfinished edit.
    if (composition == composition_) return;
    composition_ = std::move(composition);
    updateContent();
}

void MCCompositionParameterView::clearRows() {
    // Disconnected first, so that no parameter change reaches refreshers whose controls are going
    // away.
    disconnect(paramsChanged_);
    refreshers_.clear();
    for (const auto& c : std::as_const(controls_))
        if (c) c->hide();
    // The titles are not in controls_, so the view's direct children are collected instead.
    // deleteLater() waits for the event loop, so a control whose signal led here is not destroyed
    // inside its own handler.
    const auto children = findChildren<QWidget*>(QString(), Qt::FindDirectChildrenOnly);
    for (QWidget* child : children) child->deleteLater();
    controls_.clear();
    firstControls_.clear();
    shownKeys_.clear();
}

QWidget* MCCompositionParameterView::controlForKey(const QString& key) const {
    // For a row with two controls this is the one added first, the text field; an unknown key
    // gives null.
    return firstControls_.value(key);
}

QWidget* MCCompositionParameterView::titleField(const QString& title, int y) {
    auto* label = new QLabel(title, this);
    label->setGeometry(0, y, centerLine(), textFieldHeight());
    label->setAlignment(Qt::AlignRight | Qt::AlignVCenter);
    QFont f = label->font();
    // Small titles are 85 % of the normal size but not below 7 points: 12 becomes 10.2, while 8
    // would be 6.8 and becomes 7.
    if (smallStyle()) f.setPointSizeF(std::max(7.0, f.pointSizeF() * 0.85));
    label->setFont(f);
    if (style_ == HeadsUp) applyHeadsUp(label);
    // A child added to a parent that is already visible stays hidden until it is shown.
    label->show();
    return label;
}

void MCCompositionParameterView::refreshKey(const QString& key) {
    // An empty key refreshes all rows; a key without a refresher, such as an ignored input, does
    // nothing.
    if (key.isEmpty()) {
        for (const auto& r : std::as_const(refreshers_)) r();
        return;
    }
    if (auto it = refreshers_.constFind(key); it != refreshers_.cend()) (*it)();
}

// One input's row as it is built: its key and title, its port, and how its controls read and
// write the effect's parameter.
struct MCCompositionParameterView::Row {
    QString key, title;
    // Looked up in the renderer; the row does not own it.
    const plat::CompositionPort* port = nullptr;
    std::function<QVariant()> value;  // the parameter, or the input's default while it has none
    std::function<void(const QVariant&)> write;
    int y = 0;
};

void MCCompositionParameterView::updateContent() {
    clearRows();
    plat::CompositionRenderer* renderer = composition_ ? composition_->renderer() : nullptr;
    if (!renderer) {
        resize(width(), 16);
        return;
    }
    MCComposition* effect = composition_.get();
    const MCCompositionLibrary& library = MCCompositionLibrary::sharedCompositionLibrary();
    const QString rendererName = composition_->rendererName();
    // The same start as in measureRows(), which has already set the view's height; if the two
    // differed, the last row would be cut off or leave a gap.
    int y = 10;
    for (const QString& key : measureRows(*renderer)) {
        // Not checked for null, because measureRows() returns only keys whose attributes it found.
        const plat::CompositionPort* port = renderer->attributes(key.toStdString());
        Row row{key, library.localizedNameForCompositionName(rendererName, key), port, {}, {}, y};
        row.title = ex_displayText(row.title.isEmpty() ? QString::fromStdString(port->name) : row.title);
        // The functions capture by value and read the parameter at each call. They outlive this
        // Row, which ends with the loop's pass, because the controls and refreshers keep copies.
        // The effect is captured as a plain pointer; composition_ is what holds it.
        row.value = [effect, key, port]() {
            const QVariant v = effect->rendererParam(key);
            return v.isValid() ? v : port->defaultValue;
        };
        row.write = [effect, key](const QVariant& v) { effect->setRendererParam(key, v); };
        switch (port->type) {
        case CompositionPortType::Boolean: addSwitchRow(row); break;
        case CompositionPortType::Index: addIndexRow(row, library.choiceNamesForCompositionName(rendererName, key)); break;
        case CompositionPortType::Number: addNumberRow(row); break;
        case CompositionPortType::String: addTextRow(row, effect); break;
        case CompositionPortType::Color: addColorRow(row); break;
        case CompositionPortType::Image: addImageRow(row); break;
        default: break;
        }
        shownKeys_ << key;
        y += heightOfRow(*port);
    }
    // The controls are built without values, so one full refresh fills them before single changes
    // are followed.
    refreshKey(QString());
    paramsChanged_ = connect(effect, &MCComposition::rendererParamsChanged, this, &MCCompositionParameterView::refreshKey);
}

// Text and image inputs get a square as wide as the value column plus 8 points; a colour row is 8
// points taller than a plain one, as its well is. Types without a control take no height.
int MCCompositionParameterView::heightOfRow(const plat::CompositionPort& port) const {
    switch (port.type) {
    case CompositionPortType::Boolean:
    case CompositionPortType::Index:
    case CompositionPortType::Number: return rowHeight();
    case CompositionPortType::String:
    case CompositionPortType::Image: return valueFieldWidth() + 8;
    case CompositionPortType::Color: return rowHeight() + 8;
    default: return 0;
    }
}

// Returns the keys from top to bottom and, as a side effect, resizes the view to hold them.
// Ignored keys and keys without attributes are left out.
QStringList MCCompositionParameterView::measureRows(const plat::CompositionRenderer& renderer) {
    QStringList keys;
    for (const std::string& k : renderer.inputKeys()) keys << QString::fromStdString(k);
    std::sort(keys.begin(), keys.end(), caseInsensitiveLess);
    // The shown inputs grouped by type, the view as high as their rows.
    QHash<int, QStringList> groups;
    int y = 10;
    for (auto it = keys.crbegin(); it != keys.crend(); ++it) {
        if (ignoredKeys_.contains(*it)) continue;
        const plat::CompositionPort* port = renderer.attributes(it->toStdString());
        if (!port) continue;
        QStringList& group = groups[int(port->type)];
        group << *it;
        std::sort(group.begin(), group.end(), caseInsensitiveLess);
        y += heightOfRow(*port);
    }
    // The 6 points are the space under the last row, beside the 10 above the first.
    resize(width(), y + 6);
    // Image, colour, text, number, index and switch rows, each group descending.
    const CompositionPortType order[] = {CompositionPortType::Boolean, CompositionPortType::Index,
                                         CompositionPortType::Number, CompositionPortType::String,
                                         CompositionPortType::Color, CompositionPortType::Image};
    QStringList rows;
    for (CompositionPortType t : order) rows += groups.value(int(t));
    // The groups were joined bottom to top with ascending keys, so one reversal gives both orders:
    // numbers a and b with an image pic are joined as a, b, pic and become pic, b, a.
    std::reverse(rows.begin(), rows.end());
    return rows;
}

void MCCompositionParameterView::addControl(const QString& key, QWidget* w) {
    if (style_ == HeadsUp) applyHeadsUp(w);
    w->show();
    controls_.insert(key, w);
    // The first control added for a key is the one controlForKey() returns, so rows with two
    // controls add the text field before its stepper or dial.
    if (!firstControls_.contains(key)) firstControls_.insert(key, w);
}

void MCCompositionParameterView::addSwitchRow(const Row& row) {
    // The box carries the title itself, so this row has no title field.
    auto* box = new QCheckBox(row.title, this);
    box->setToolTip(row.title);
    box->setGeometry(valueFieldOffset() - 3, row.y + 3, centerLine() - 16, textFieldHeight());
    connect(box, &QCheckBox::toggled, this, [write = row.write](bool on) { write(on); });
    refreshers_[row.key] = [box, value = row.value] {
        // Without the blocker setChecked() would emit toggled() and write the value just read; for
        // an input still at its default, that would turn the default into a set parameter.
        QSignalBlocker b(box);
        box->setChecked(value().toBool());
    };
    addControl(row.key, box);
}

void MCCompositionParameterView::addIndexRow(const Row& row, const QStringList& choices) {
    titleField(row.title, row.y);
    const int vw = valueFieldWidth();
    const auto& write = row.write;
    const auto& value = row.value;
    if (!choices.isEmpty()) {
        auto* menu = new QComboBox(this);
        for (const QString& choice : choices) menu->addItem(ex_displayText(choice));
        const int hc = menu->sizeHint().height();
        // Half the height by which the menu exceeds a text field; moving it up by that centres it
        // on the title's line. A menu of 25 beside a field of 17 gives 4.
        const int d = int(std::lround((hc - textFieldHeight()) * 0.5));
        // The pop-up stays inside the view; its stepper would lie past the right edge, so the
        // pop-up stands alone.
        menu->setGeometry(valueFieldOffset() - 3, row.y + 1 - d, std::min(vw + 32, width() - valueFieldOffset()), hc);
        // The parameter is the choice's position, counted from 0, so the order of the choices must
        // match the values the effect expects.
        connect(menu, &QComboBox::currentIndexChanged, this, [write](int i) { write(i); });
        refreshers_[row.key] = [menu, value] {
            QSignalBlocker b(menu);
            menu->setCurrentIndex(value().toInt());
        };
        addControl(row.key, menu);
        return;
    }
    auto* stepper = new Stepper(this);
    if (row.port->minimum) stepper->setMinimum(int(*row.port->minimum));
    if (row.port->maximum) stepper->setMaximum(int(*row.port->maximum));
    auto* field = new QLineEdit(this);
    field->setAlignment(Qt::AlignRight);
    field->setValidator(new QIntValidator(field));
    field->setGeometry(valueFieldOffset(), row.y + 3, vw, textFieldHeight());
    stepper->setGeometry(valueFieldOffset() + vw + 8, row.y + 1, 16, 20);
    // Written when the edit ends, by Return or by leaving the field, not at each digit, so
    // half-typed numbers do not reach the effect.
    connect(field, &QLineEdit::editingFinished, this, [field, write] { write(field->text().toInt()); });
    connect(stepper, &QSpinBox::valueChanged, this, [write](int v) { write(v); });
    refreshers_[row.key] = [field, stepper, value] {
        // setValue() clamps to the port's limits; with signals on, the stepper would write the
        // clamped number over the parameter.
        QSignalBlocker b1(field), b2(stepper);
        field->setText(QString::number(value().toInt()));
        stepper->setValue(value().toInt());
    };
    addControl(row.key, field);
    addControl(row.key, stepper);
}

void MCCompositionParameterView::addNumberRow(const Row& row) {
    titleField(row.title, row.y);
    const int vw = valueFieldWidth();
    const auto& write = row.write;
    auto* field = new QLineEdit(this);
    field->setAlignment(Qt::AlignRight);
    field->setValidator(new QDoubleValidator(field));
    field->setGeometry(valueFieldOffset(), row.y, vw, textFieldHeight());
    // The circular slider works in thousandths of the input's range.
    auto* dial = new QDial(this);
    dial->setGeometry(valueFieldOffset() + vw + 8, row.y - 2, 20, 20);
    // A limit the port does not give is taken as 0 below or 1 above.
    const double lo = row.port->minimum.value_or(0.0), hi = row.port->maximum.value_or(1.0);
    dial->setRange(0, 1000);
    // From -10 to 10, the value 5 is 15 / 20 of the way and gives 750; the dial's handler turns
    // 750 back into 5. When the limits leave no range the dial stays at 0, which avoids a division
    // by zero.
    auto toDial = [lo, hi](double v) { return hi > lo ? int(std::lround((v - lo) / (hi - lo) * 1000)) : 0; };
    connect(field, &QLineEdit::editingFinished, this, [field, write] { write(field->text().toDouble()); });
    connect(dial, &QDial::valueChanged, this, [write, lo, hi](int v) { write(lo + (hi - lo) * v / 1000.0); });
    refreshers_[row.key] = [field, dial, value = row.value, toDial] {
        // The dial is coarser than the parameter: from 0 to 1, a typed 0.12345 becomes step 123,
        // and an unblocked dial would write 0.123 in its place.
        QSignalBlocker b1(field), b2(dial);
        field->setText(QString::number(value().toDouble(), 'g', 6));
        dial->setValue(toDial(value().toDouble()));
    };
    addControl(row.key, field);
    addControl(row.key, dial);
}

// A text input; the one named "movie_path" is a movie well.
void MCCompositionParameterView::addTextRow(const Row& row, MCComposition* effect) {
    const int vw = valueFieldWidth();
    const auto& write = row.write;
    const auto& value = row.value;
    if (row.key == QLatin1String("movie_path")) {
        titleField(plat::localizedText("Movie"), row.y);
        auto* well = new EXMovieView(this);
        well->setGeometry(valueFieldOffset(), row.y, vw, vw);
        // The well follows the change signal through this binding, so the row stores no refresher
        // and refreshKey() passes it by.
        well->bindMoviePath(
            effect, &MCComposition::rendererParamsChanged, [value] { return value().toString(); },
            [write](const QString& path) { write(path); });
        addControl(row.key, well);
        return;
    }
    titleField(row.title, row.y);
    auto* text = new QPlainTextEdit(this);
    text->setGeometry(valueFieldOffset(), row.y, vw, vw);
    // A long text shows shortened; it becomes the field's text only once the user edits it.
    connect(text, &QPlainTextEdit::textChanged, this, [text, write] { write(text->toPlainText()); });
    refreshers_[row.key] = [text, value] {
        const QString shown = ex_displayText(value().toString(), kEXEditorTextChars);
        // Typing writes the parameter, whose change comes back here. Setting the same text again
        // would move the cursor to the start and drop the undo history.
        if (text->toPlainText() == shown) return;
        // With signals on, the shortened text would be written over the full one.
        QSignalBlocker b(text);
        text->setPlainText(shown);
    };
    addControl(row.key, text);
}

void MCCompositionParameterView::addColorRow(const Row& row) {
    // The well is 8 points taller than a text field, so the title is moved down to stand near its
    // middle.
    titleField(row.title, row.y + 5);
    auto* well = new ColorWell(this);
    well->setGeometry(valueFieldOffset(), row.y, valueFieldWidth(), textFieldHeight() + 8);
    well->changed = [write = row.write](const QColor& c) { write(c); };
    // No blocker is needed: setColor() without byUser reports nothing.
    refreshers_[row.key] = [well, value = row.value] { well->setColor(colorFromValue(value())); };
    addControl(row.key, well);
}

void MCCompositionParameterView::addImageRow(const Row& row) {
    titleField(row.title, row.y);
    auto* well = new ImageWell(this);
    // The well starts 3 points down and is as high as the value column is wide, which leaves 5 of
    // the row's extra 8 points below it.
    well->setGeometry(valueFieldOffset(), row.y + 3, valueFieldWidth(), valueFieldWidth());
    well->changed = [write = row.write](const plat::ImageRef& image) { write(QVariant::fromValue(image)); };
    // The image is read as the type it was stored with; a value of another kind converts to a null
    // reference, which empties the well.
    refreshers_[row.key] = [well, value = row.value] { well->showImage(value().value<plat::ImageRef>()); };
    addControl(row.key, well);
}
