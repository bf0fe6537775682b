// The document's keeper of the movie and, later, of the probes and their tracking.
//
// It owns the document's one frame source (MCMovieParser), shared by reference with the
// stabiliser, the retimer and the speed warper, and the timebase read from a saved document,
// which a newly set movie must match.  Main thread only.
#pragma once

#include "Ostrel/EXTimeValue.h"

#include <QObject>

#include <memory>

class EXTimebase;
class EXTimedBoolean;
class MCDocument;
class MCMovieParser;
namespace plat {
class Movie;
}

class MCMovieTracker : public QObject {
    Q_OBJECT
public:
    explicit MCMovieTracker(QObject* parent = nullptr);
    ~MCMovieTracker() override;

    // --- links (non-owning document, shared scene breaks)
    void setDocument(MCDocument* document) { document_ = document; }
    MCDocument* document() const { return document_; }
    void setDelegate(QObject* delegate) { delegate_ = delegate; }
    QObject* delegate() const { return delegate_; }
    void setSceneBreaks(std::shared_ptr<EXTimedBoolean> sceneBreaks) { sceneBreaks_ = std::move(sceneBreaks); }
    const std::shared_ptr<EXTimedBoolean>& sceneBreaks() const { return sceneBreaks_; }

    // --- movie
    const std::shared_ptr<MCMovieParser>& movieParser() const { return movieParser_; }
    // Gives the movie to the frame source.  When a timebase from a saved document is held and
    // the movie's frame times differ from it, logs "Error: different timebases" and throws
    // EXException(NSInvalidArgumentException); the saved timebase is then still held.
    void setMovie(const std::shared_ptr<plat::Movie>& movie);
    std::shared_ptr<plat::Movie> movie() const;
    // The frame source's timebase, or the saved one while the frame source has none.
    std::shared_ptr<EXTimebase> movieTimebase() const;
    void setLoadedTimebase(std::shared_ptr<EXTimebase> timebase) { loadedTimebase_ = std::move(timebase); }
    const std::shared_ptr<EXTimebase>& loadedTimebase() const { return loadedTimebase_; }

    // --- probes (none yet: the probe list arrives with tracking)
    int probeCount() const { return 0; }
    // The next / previous reference time of any probe after / before the document's input time;
    // the input time itself when there is none.
    EXTimeValue nextKeyTime() const;
    EXTimeValue previousKeyTime() const;

signals:
    void movieChanged();

private:
    MCDocument* document_ = nullptr;
    QObject* delegate_ = nullptr;
    std::shared_ptr<EXTimedBoolean> sceneBreaks_;
    std::shared_ptr<MCMovieParser> movieParser_;
    std::shared_ptr<EXTimebase> loadedTimebase_;
};
