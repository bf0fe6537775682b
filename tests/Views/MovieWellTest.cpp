/*
 * Drops movie files on a well and checks what reaches the bound model and the picture. A binding
 * joins a container, its change signal, a getter and a setter: an accepted drop goes out through
 * the setter, and the signal tells the well to read the value back. The well must be bound before
 * it takes a drop. Small movies are generated as fixtures, and real Qt drag events are sent
 * straight to the widget.
 */
#include "Ostrel/Views/EXMovieView.h"
#include "platform/Movie.h"

#include "TestSupport.h"
#include "ViewsTestSupport.h"

#include <QApplication>
#include <QDropEvent>
#include <QMimeData>
#include <QUrl>

#include <gtest/gtest.h>

#include <fstream>

namespace {

// The model side of a binding: one text property with its change signal.
class Effect : public QObject {
    Q_OBJECT
public:
    QString moviePath;
    std::shared_ptr<plat::Movie> movie;
    // Emits even when the path is unchanged, so the well itself has to notice a repeated path.
    void setMoviePath(const QString& p) { moviePath = p; emit changed(); }
    void setMovie(const std::shared_ptr<plat::Movie>& m) { movie = m; emit changed(); }
signals:
    // One signal serves both properties, so setting either one also notifies a listener bound to
    // the other.
    void changed();
};

std::string redMovie() {
    return tarvix_test::ffmpegFixture("well_red.mov", "-f lavfi -i color=c=red:size=64x48:rate=10 -frames:v 3 -c:v libx264 -pix_fmt yuv420p");
}

// Sends a drop of `paths` (as file URLs) onto the well; true when it was accepted.
bool drop(EXMovieView& well, const QStringList& paths) {
    QMimeData data;
    QList<QUrl> urls;
    for (const QString& p : paths)
        urls << QUrl::fromLocalFile(p);
    data.setUrls(urls);
    // An enter event comes before the drop, as in a real Qt drag. Both events hold only a pointer
    // to data, which stays alive because sendEvent returns after the handling is done.
    QDragEnterEvent enter(QPoint(5, 5), Qt::LinkAction, &data, Qt::LeftButton, Qt::NoModifier);
    QApplication::sendEvent(&well, &enter);
    QDropEvent dropEvent(QPointF(5, 5), Qt::LinkAction, &data, Qt::LeftButton, Qt::NoModifier);
    QApplication::sendEvent(&well, &dropEvent);
    return dropEvent.isAccepted();
}

}  // namespace

TEST(MovieWell, DropSetsTheBoundPathAndShowsThePoster) {
    views_test::app();
    const QString movie = QString::fromStdString(redMovie());
    // Declared before the well and so destroyed after it: the callbacks given to the well capture
    // this object by reference.
    Effect effect;
    EXMovieView well;
    well.resize(64, 48);
    EXPECT_FALSE(drop(well, {movie}));  // unbound: refused

    well.bindMoviePath(&effect, &Effect::changed, [&] { return effect.moviePath; },
                       [&](const QString& p) { effect.setMoviePath(p); });
    ASSERT_TRUE(drop(well, {movie}));
    EXPECT_EQ(effect.moviePath, movie);
    EXPECT_EQ(well.moviePath(), movie);
    ASSERT_FALSE(well.pixmap().isNull());
    const QImage poster = well.pixmap().toImage();
    const QColor centre = poster.pixelColor(poster.width() / 2, poster.height() / 2);
    // The movie is lossily encoded, so the centre is checked against limits for red, not an exact
    // colour.
    EXPECT_GT(centre.red(), 200);
    EXPECT_LT(centre.green(), 60);

    // The same path opens nothing again; clearing it clears the picture.
    const int opened = well.pathOpenCount();
    effect.setMoviePath(movie);
    EXPECT_EQ(well.pathOpenCount(), opened);
    effect.setMoviePath(QString());
    EXPECT_TRUE(well.pixmap().isNull());
}

TEST(MovieWell, RefusedDropsChangeNothingAndSayWhy) {
    views_test::app();
    const QString movie = QString::fromStdString(redMovie());
    const QString text = QString::fromStdString(tarvix_test::scratchDir() + "/not_a_movie.mov");
    std::ofstream(text.toStdString()) << "this is no movie";
    Effect effect;
    effect.moviePath = movie;
    EXMovieView well;
    QString told;
    QObject::connect(&well, &EXMovieView::dropRefused, [&](const QString& why) { told = why; });
    well.bindMoviePath(&effect, &Effect::changed, [&] { return effect.moviePath; },
                       [&](const QString& p) { effect.setMoviePath(p); });

    struct Case { QStringList paths; };
    // Three refusals: two files at once, even though each is a good movie; a text file with a
    // movie extension; and a path that does not exist.
    for (const Case& c : {Case{{movie, movie}}, Case{{text}}, Case{{"/nonexistent/gone.mov"}}}) {
        // Cleared so that a message from the previous case cannot satisfy the check below.
        told.clear();
        EXPECT_FALSE(drop(well, c.paths)) << c.paths.join(",").toStdString();
        EXPECT_EQ(effect.moviePath, movie);  // the effect keeps its movie
        EXPECT_FALSE(told.isEmpty()) << well.toolTip().toStdString();
    }
}

TEST(MovieWell, BothBindingsFeedOnlyTheMovie) {
    views_test::app();
    const QString movie = QString::fromStdString(redMovie());
    Effect effect;
    EXMovieView well;
    well.bindMoviePath(&effect, &Effect::changed, [&] { return effect.moviePath; },
                       [&](const QString& p) { effect.setMoviePath(p); });
    well.bindMovie(&effect, &Effect::changed, [&] { return effect.movie; },
                   [&](const std::shared_ptr<plat::Movie>& m) { effect.setMovie(m); });
    ASSERT_TRUE(drop(well, {movie}));
    ASSERT_TRUE(effect.movie);
    EXPECT_EQ(effect.movie->path(), movie.toStdString());
    // With both properties bound, the drop is written to the movie alone and the path keeps its
    // initial empty value.
    EXPECT_TRUE(effect.moviePath.isEmpty());

    // A container that goes away unbinds.
    {
        // Destroyed at the closing brace, after which the getter's reference to it would dangle,
        // so the binding has to end with it. The earlier path binding to effect does not come
        // back.
        Effect shortLived;
        well.bindMoviePath(&shortLived, &Effect::changed, [&] { return shortLived.moviePath; }, [](const QString&) {});
        EXPECT_TRUE(well.isBound("moviePath"));
    }
    EXPECT_FALSE(well.isBound("moviePath"));
}

#include "MovieWellTest.moc"
