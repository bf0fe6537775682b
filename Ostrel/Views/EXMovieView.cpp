/*
 * Takes one dropped movie file, hands it to the model and shows the first frame of the movie the
 * bound value then gives. A drop goes from dropEvent() through moviePathFromMimeData() to one
 * binding's write function. The drop itself does not touch the picture: that changes when the
 * container's signal runs the read function and its result reaches setMovie() or setMoviePath().
 * Both bindings share movie_, so the value read last is the one shown.
 */
#include "Ostrel/Views/EXMovieView.h"

#include "platform/Image.h"
#include "platform/Movie.h"
#include "platform/PixelBuffer.h"

#include <QDragEnterEvent>
#include <QDropEvent>
#include <QFileInfo>
#include <QMimeData>
#include <QUrl>

EXMovieView::EXMovieView(QWidget* parent) : QLabel(parent) {
    setAcceptDrops(true);
    setAlignment(Qt::AlignCenter);
    setFrameStyle(QFrame::Panel | QFrame::Sunken);
    setMinimumSize(48, 36);
}

// The connected lambdas use members that are destroyed before QObject's own destructor would drop
// the connections, so they are cut here first.
EXMovieView::~EXMovieView() {
    clearBinding(movieBinding_);
    clearBinding(pathBinding_);
}

QString EXMovieView::moviePathFromMimeData(const QMimeData* data, QString* why) {
    auto fail = [why](const QString& text) {
        if (why)
            *why = text;
        return QString();
    };
    if (!data || !data->hasUrls())
        return fail(tr("Only a movie file can be dropped here."));
    const QList<QUrl> urls = data->urls();
    if (urls.size() != 1)
        return fail(tr("Drop one movie file at a time."));
    if (!urls.first().isLocalFile())
        return fail(tr("Only a movie file on this computer can be dropped here."));
    const QString path = urls.first().toLocalFile();
    std::string error;
    // The movie is opened only as a test and let go at once; dropEvent() opens it again if the
    // "movie" binding needs it.
    if (!plat::Movie::open(path.toStdString(), &error))
        return fail(tr("“%1” is not a movie that can be used.").arg(QFileInfo(path).fileName()));
    return path;
}

void EXMovieView::setMovie(std::shared_ptr<plat::Movie> movie) {
    if (movie == movie_)
        return;
    movie_ = std::move(movie);
    showPoster();
}

void EXMovieView::setMoviePath(const QString& path) {
    // A null and an empty QString compare equal, so the isNull() test is what lets a change from
    // one to the other be stored.
    if (path == moviePath_ && path.isNull() == moviePath_.isNull())
        return;
    moviePath_ = path;
    std::shared_ptr<plat::Movie> movie;
    if (!path.isEmpty()) {
        ++pathOpenCount_;
        movie = plat::Movie::open(path.toStdString());
    }
    movie_ = std::move(movie);
    showPoster();
}

void EXMovieView::showPoster() {
    QImage poster;
    if (movie_ && movie_->frameCount() > 0)
        poster = plat::toQImage(movie_->frameAtIndex(0).get());
    if (poster.isNull()) {
        clear();
        return;
    }
    // The poster is fitted inside the frame with its shape kept: 1920 x 1080 in a room of 100 x 75
    // becomes 100 x 56. Smaller pictures are enlarged the same way.
    const QSize room = contentsRect().size().boundedTo(QSize(4096, 4096));
    setPixmap(QPixmap::fromImage(poster.scaled(room, Qt::KeepAspectRatio, Qt::SmoothTransformation)));
}

void EXMovieView::wire(Binding& b, QObject* container, QMetaObject::Connection changed) {
    b.container = container;
    b.changed = changed;
    b.bound = true;
    // The lambda keeps the address of the binding, which must therefore be a member of this view
    // and not a temporary.
    Binding* slot = &b;
    b.destroyed = connect(container, &QObject::destroyed, this, [this, slot] { clearBinding(*slot); });
    update();
}

// Leaves the read and write functions and the picture alone; only unbind() empties the functions.
// After a container is destroyed its write function is thus still set, which is why dropEvent()
// tests `bound` as well.
void EXMovieView::clearBinding(Binding& b) {
    disconnect(b.changed);
    disconnect(b.destroyed);
    b = Binding{};
}

void EXMovieView::unbind(const QString& name) {
    if (name == QLatin1String("movie")) {
        clearBinding(movieBinding_);
        readMovie_ = {};
        writeMovie_ = {};
    } else if (name == QLatin1String("moviePath")) {
        clearBinding(pathBinding_);
        readPath_ = {};
        writePath_ = {};
    }
    update();
}

bool EXMovieView::isBound(const QString& name) const {
    if (name == QLatin1String("movie"))
        return movieBinding_.bound;
    if (name == QLatin1String("moviePath"))
        return pathBinding_.bound;
    return false;
}

void EXMovieView::refuse(const QString& why) {
    setToolTip(why);
    emit dropRefused(why);
}

void EXMovieView::dragEnterEvent(QDragEnterEvent* event) {
    // Any drag of files comes in, so that a drop of the wrong files can say what is wrong with
    // them; the drop itself decides.
    if (event->mimeData() && event->mimeData()->hasUrls()) {
        // A link action tells the drag's source that the file is only referred to, so it has no
        // reason to remove the original as after a move.
        event->setDropAction(Qt::LinkAction);
        event->accept();
    } else {
        event->ignore();
    }
}

void EXMovieView::dragMoveEvent(QDragMoveEvent* event) {
    event->setDropAction(Qt::LinkAction);
    event->accept();
}

void EXMovieView::dropEvent(QDropEvent* event) {
    QString why;
    const QString path = moviePathFromMimeData(event->mimeData(), &why);
    if (path.isEmpty()) {
        event->ignore();
        refuse(why);
        return;
    }
    // A binding without a write function cannot take a drop, so the choice falls through to
    // "moviePath" and then to the refusal.
    if (movieBinding_.bound && writeMovie_) {
        auto movie = plat::Movie::open(path.toStdString());
        if (!movie) {  // the file went away between the drag and the drop: keep the old value
            event->ignore();
            refuse(tr("“%1” could not be opened.").arg(QFileInfo(path).fileName()));
            return;
        }
        writeMovie_(movie);
    } else if (pathBinding_.bound && writePath_) {
        writePath_(QFileInfo(path).absoluteFilePath());
    } else {
        event->ignore();
        refuse(tr("This well is not connected to anything."));
        return;
    }
    // A drop that worked clears the reason that an earlier refuse() left in the tool tip.
    setToolTip(QString());
    event->setDropAction(Qt::LinkAction);
    event->accept();
}
