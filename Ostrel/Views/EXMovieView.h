// A small image well that accepts one movie file dropped from the file manager and shows the
// movie's poster picture (its first frame).  It keeps no dropped movie itself: it hands the
// movie, or the movie file's path, to the model through one of its two bindings ("movie" and
// "moviePath") and shows whatever the bound value then is.  When both are bound, a drop feeds
// only "movie".
//
// Any drag of files is let in; a drop that cannot be used (several files, a file that is no
// movie, a movie that no longer opens) changes nothing, and the well says why in its tool tip
// and through `dropRefused`.
//
// Main thread only.
#pragma once

#include <QLabel>
#include <QMetaObject>
#include <QPointer>

#include <functional>
#include <memory>

class QMimeData;
namespace plat {
class Movie;
}

class EXMovieView : public QLabel {
    Q_OBJECT

public:
    explicit EXMovieView(QWidget* parent = nullptr);
    ~EXMovieView() override;

    // The single file path that a drag's data carries, if it is one movie file that opens.
    static QString moviePathFromMimeData(const QMimeData* data, QString* why = nullptr);

    const std::shared_ptr<plat::Movie>& movie() const { return movie_; }
    // The same movie changes nothing; else shows the new movie's poster (none for null).
    void setMovie(std::shared_ptr<plat::Movie> movie);
    const QString& moviePath() const { return moviePath_; }
    // An equal path changes nothing; else opens the movie there (errors ignored: no picture).
    void setMoviePath(const QString& path);
    // How many times a movie was opened for a path (for tests).
    int pathOpenCount() const { return pathOpenCount_; }

    // --- bindings: the value is read again at every `changed` of `container`; a drop writes
    // through `write`.  Binding again replaces the old binding; a container that goes away
    // unbinds.
    template <class Object, class Signal>
    void bindMovie(Object* container, Signal changed, std::function<std::shared_ptr<plat::Movie>()> read,
                   std::function<void(const std::shared_ptr<plat::Movie>&)> write) {
        unbind("movie");
        readMovie_ = std::move(read);
        writeMovie_ = std::move(write);
        wire(movieBinding_, container, connect(container, changed, this, [this] { setMovie(readMovie_()); }));
        setMovie(readMovie_());
    }
    template <class Object, class Signal>
    void bindMoviePath(Object* container, Signal changed, std::function<QString()> read,
                       std::function<void(const QString&)> write) {
        unbind("moviePath");
        readPath_ = std::move(read);
        writePath_ = std::move(write);
        wire(pathBinding_, container, connect(container, changed, this, [this] { setMoviePath(readPath_()); }));
        setMoviePath(readPath_());
    }
    void unbind(const QString& name);
    bool isBound(const QString& name) const;

signals:
    void dropRefused(const QString& why);

protected:
    void dragEnterEvent(QDragEnterEvent* event) override;
    void dragMoveEvent(QDragMoveEvent* event) override;
    void dropEvent(QDropEvent* event) override;

private:
    struct Binding {
        QPointer<QObject> container;
        QMetaObject::Connection changed, destroyed;
        bool bound = false;
    };
    void wire(Binding& b, QObject* container, QMetaObject::Connection changed);
    void clearBinding(Binding& b);
    void showPoster();
    void refuse(const QString& why);

    std::shared_ptr<plat::Movie> movie_;  // what is shown (from either binding)
    QString moviePath_;
    int pathOpenCount_ = 0;
    Binding movieBinding_, pathBinding_;
    std::function<std::shared_ptr<plat::Movie>()> readMovie_;
    std::function<void(const std::shared_ptr<plat::Movie>&)> writeMovie_;
    std::function<QString()> readPath_;
    std::function<void(const QString&)> writePath_;
};
