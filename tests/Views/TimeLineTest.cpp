#include "ViewsTestSupport.h"

#include "Ostrel/Views/EXTimeLine.h"

#include <QScrollArea>

#include <gtest/gtest.h>

namespace {

// A model holding the ruler's bound values; objectNameChanged stands for "something changed".
struct Model {
    QObject notifier;
    EXTimePtr time = EXTime::timeWithSeconds(0);
    EXTimePtr duration = EXTime::timeWithSeconds(50);
    bool enabled = true;
    void changed() { notifier.setObjectName(notifier.objectName() + "x"); }
};

void bindAll(EXTimeLine& ruler, Model& m) {
    ruler.bindCurrentTime(&m.notifier, &QObject::objectNameChanged, [&m] { return m.time; },
                          [&m](const EXTimePtr& t) { m.time = t; m.changed(); });
    ruler.bindDuration(&m.notifier, &QObject::objectNameChanged, [&m] { return m.duration; });
    ruler.bindEnabled(&m.notifier, &QObject::objectNameChanged, [&m] { return m.enabled; });
}

}  // namespace

TEST(TimeLine, LabelStepsAndTicksFollowTheZoom) {
    views_test::app();
    EXTimeLine ruler;
    struct { float zoom; int step; } cases[] = {{30, 5}, {81, 1}, {5.9f, 10}, {80, 5}, {6, 5}};
    for (auto c : cases) {
        ruler.setZoom(c.zoom);
        EXPECT_EQ(ruler.labelStep(), c.step) << c.zoom;
    }
    ruler.setZoom(30);
    const auto ticks = ruler.ticksBetween(0, 330);
    ASSERT_EQ(ticks.size(), 12u);  // seconds 0 to 11
    EXPECT_TRUE(ticks[0].labelled && ticks[5].labelled && ticks[10].labelled);
    EXPECT_FALSE(ticks[1].labelled);
    EXPECT_EQ(ticks[7].x, 210);
    // Negative seconds are labelled by the same rule.
    EXPECT_TRUE(ruler.ticksBetween(-150, -140).front().labelled);

    // A zoom of 0 (or below) is held at the minimum: no division by zero, a finite tick loop.
    ruler.setZoom(0);
    EXPECT_EQ(ruler.zoom(), EXTimeLine::kMinZoom);
    EXPECT_EQ(ruler.ticksBetween(0, 100).size(), 1001u);
    ruler.setZoom(-5);
    EXPECT_EQ(ruler.zoom(), EXTimeLine::kMinZoom);
}

TEST(TimeLine, ClicksInTheBandSetTheBoundTime) {
    views_test::app();
    Model m;
    EXTimeLine ruler;
    ruler.resize(3000, 60);
    bindAll(ruler, m);
    views_test::press(&ruler, QPointF(300, 8));  // 10 s at 30 points per second
    EXPECT_FLOAT_EQ(m.time->seconds(), 10);
    EXPECT_FLOAT_EQ(ruler.currentTime()->seconds(), 10);
    views_test::moveTo(&ruler, QPointF(2400, 40));  // dragged past the end (80 s): the duration
    EXPECT_FLOAT_EQ(m.time->seconds(), 50);
    views_test::release(&ruler, QPointF(2400, 40));
    views_test::press(&ruler, QPointF(90, 30));  // in the body: nothing, and the drag neither
    views_test::moveTo(&ruler, QPointF(120, 8));
    views_test::release(&ruler, QPointF(120, 8));
    EXPECT_FLOAT_EQ(m.time->seconds(), 50);
    m.enabled = false;
    m.changed();
    views_test::press(&ruler, QPointF(90, 8));
    EXPECT_FLOAT_EQ(m.time->seconds(), 50);
    const QImage shot = ruler.grab(QRect(0, 0, 600, 60)).toImage();
    views_test::saveShot(shot, "time_line_disabled.png");
    m.enabled = true;
    m.time = EXTime::timeWithSeconds(12);
    m.changed();
    views_test::saveShot(ruler.grab(QRect(0, 0, 600, 60)).toImage(), "time_line.png");
    // Unbound: clicks change nothing.
    ruler.unbind("currentTime");
    views_test::press(&ruler, QPointF(30, 8));
    EXPECT_FLOAT_EQ(m.time->seconds(), 12);
}

TEST(TimeLine, WidthFollowsZoomAndTheVisibleWidth) {
    views_test::app();
    QScrollArea area;
    area.resize(1000 + 2 * area.frameWidth(), 80);
    area.show();
    auto* ruler = new EXTimeLine;
    ruler->resize(10, 60);
    Model m;
    bindAll(*ruler, m);
    area.setWidget(ruler);  // placed after it was made: it follows its new parent
    area.setWidgetResizable(false);
    ruler->updateSize();
    EXPECT_EQ(ruler->width(), 1500);
    m.duration = EXTime::timeWithSeconds(100);
    m.changed();
    EXPECT_EQ(ruler->width(), 1500);  // a new duration alone does not resize
    ruler->setZoom(30);
    EXPECT_EQ(ruler->width(), 3000);
    m.duration = EXTime::timeWithSeconds(10);
    m.changed();
    ruler->setZoom(30);
    EXPECT_EQ(ruler->width(), area.viewport()->width());
    area.resize(1600 + 2 * area.frameWidth(), 80);  // a wider scroll area widens the ruler
    QCoreApplication::sendPostedEvents();
    EXPECT_EQ(ruler->width(), area.viewport()->width());
    EXPECT_GE(ruler->width(), 1500);
}
