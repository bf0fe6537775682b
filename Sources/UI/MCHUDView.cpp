/*
 * Builds the transport strip of a document window, with a play button, two time texts and the
 * timeline in one row, and keeps it in step with one document. The constructor makes the widgets
 * once; setDocument moves the signal connections to a new document and hands it to the timeline
 * too. From there the document's signals drive the two update methods, which read their values
 * afresh and cope with there being no document. Clicks go the other way, from the button to the
 * document's play.
 */
#include "Sources/UI/MCHUDView.h"

#include "Sources/MCDocument.h"
#include "Sources/UI/MCTimeLine2.h"

#include <QFontDatabase>
#include <QPainter>
#include <QPainterPath>
#include <QHBoxLayout>
#include <QLabel>
#include <QStyle>
#include <QToolButton>

namespace {
// Light play and pause symbols that read on the dark glass.
QIcon symbol(bool pause) {
    // The symbol is drawn at 40 by 40, twice the button's icon size of 20. Each painter is ended
    // before its pixmap is used further, and the second pass repaints the symbol at 35 percent
    // opacity for the disabled state.
    QPixmap pixmap(40, 40);
    pixmap.fill(Qt::transparent);
    QPainter p(&pixmap);
    p.setRenderHint(QPainter::Antialiasing);
    p.setPen(Qt::NoPen);
    p.setBrush(QColor(240, 240, 240));
    if (pause) {
        p.drawRoundedRect(QRectF(9, 7, 8, 26), 2, 2);
        p.drawRoundedRect(QRectF(23, 7, 8, 26), 2, 2);
    } else {
        QPainterPath path;
        path.moveTo(11, 6);
        path.lineTo(34, 20);
        path.lineTo(11, 34);
        path.closeSubpath();
        p.drawPath(path);
    }
    p.end();
    QIcon icon(pixmap);
    QPixmap disabled(pixmap.size());
    disabled.fill(Qt::transparent);
    QPainter d(&disabled);
    d.setOpacity(0.35);
    d.drawPixmap(0, 0, pixmap);
    d.end();
    icon.addPixmap(disabled, QIcon::Disabled);
    return icon;
}
}  // namespace

MCHUDView::MCHUDView(QWidget* parent) : EXBackgroundView(parent) {
    setObjectName(QStringLiteral("MCHUDView"));
    setFocusPolicy(Qt::NoFocus);
    setAttribute(Qt::WA_TranslucentBackground);
    setProperty("preferredWidth", kPreferredWidth);
    resize(kPreferredWidth, kHeight);

    auto* layout = new QHBoxLayout(this);
    layout->setContentsMargins(14, 6, 16, 6);
    layout->setSpacing(8);
    playButton_ = new QToolButton(this);
    playButton_->setObjectName(QStringLiteral("playButton"));
    playButton_->setAutoRaise(true);
    playButton_->setStyleSheet(QStringLiteral("QToolButton { border: none; background: transparent; }"));
    playButton_->setIconSize(QSize(20, 20));
    playButton_->setFocusPolicy(Qt::NoFocus);
    playButton_->setToolTip(tr("Play or pause (Space)"));
    layout->addWidget(playButton_);

    QFont mono = QFontDatabase::systemFont(QFontDatabase::FixedFont);
    mono.setPointSizeF(10);
    auto makeLabel = [&](const char* name) {
        auto* label = new QLabel(this);
        label->setObjectName(QString::fromLatin1(name));
        label->setFont(mono);
        label->setStyleSheet(QStringLiteral("color: rgb(230, 230, 230);"));
        // Wide enough for "-00:00:000" whatever the font.
        label->setMinimumWidth(QFontMetrics(mono).horizontalAdvance(QStringLiteral("-00:00:000")) + 4);
        label->setFocusPolicy(Qt::NoFocus);
        return label;
    };
    startLabel_ = makeLabel("startTime");
    startLabel_->setAlignment(Qt::AlignRight | Qt::AlignVCenter);
    layout->addWidget(startLabel_);
    timeLine_ = new MCTimeLine2(this);
    timeLine_->setMinimumWidth(120);
    layout->addWidget(timeLine_, 1);
    endLabel_ = makeLabel("endTime");
    endLabel_->setAlignment(Qt::AlignLeft | Qt::AlignVCenter);
    layout->addWidget(endLabel_);

    // This connection outlives a change of document: it looks at document_ when clicked, so
    // without a document or during a long operation the click does nothing.
    connect(playButton_, &QToolButton::clicked, this, [this] {
        if (document_ && !document_->isRunningLongOperation()) document_->play();
    });
    updatePlayButton();
}

// The old connections are dropped first, so a former document no longer updates the labels. The
// two updates at the end are needed because signals report later changes only; with a null
// document they empty the times and disable the button.
void MCHUDView::setDocument(MCDocument* document) {
    if (document == document_) return;
    for (const auto& c : connections_) disconnect(c);
    connections_.clear();
    document_ = document;
    timeLine_->setDocument(document);
    if (document) {
        connections_ << connect(document, &MCDocument::timeStringsChanged, this, &MCHUDView::updateTimes);
        connections_ << connect(document, &MCDocument::hasMovieChanged, this, &MCHUDView::updateTimes);
        connections_ << connect(document, &MCDocument::hasMovieChanged, this, &MCHUDView::updatePlayButton);
        connections_ << connect(document, &MCDocument::isPlayingChanged, this, &MCHUDView::updatePlayButton);
        connections_ << connect(document, &MCDocument::actionTypeChanged, this, &MCHUDView::updatePlayButton);
    }
    updateTimes();
    updatePlayButton();
}

void MCHUDView::updateTimes() {
    startLabel_->setText(document_ ? document_->startTimeString() : QString());
    endLabel_->setText(document_ ? document_->endTimeString() : QString());
}

void MCHUDView::updatePlayButton() {
    const bool playing = document_ && document_->isPlaying();
    // Both icons are drawn on the first call and reused by later ones.
    static const QIcon play = symbol(false), pause = symbol(true);
    playButton_->setIcon(playing ? pause : play);
    playButton_->setEnabled(document_ && document_->hasMovie() && !document_->isRunningLongOperation());
}
