#include "ViewsTestSupport.h"

#include "Ostrel/Views/EXAboutPanelController.h"

#include <QTextBrowser>
#include <QTimer>
#include <QDesktopServices>

#include "TestSupport.h"

#include <gtest/gtest.h>

namespace {

class UrlCatcher : public QObject {
    Q_OBJECT
public:
    QList<QUrl> urls;
public slots:
    void open(const QUrl& url) { urls.append(url); }
};

}  // namespace

TEST(AboutPanel, ClickEndsTheModalLoopAndThePanelFadesOut) {
    views_test::app();
    QCoreApplication::setApplicationName("Tarvix");
    QCoreApplication::setApplicationVersion("1.4");
    EXAboutPanelController controller;
    EXPECT_EQ(controller.versionString(), "Tarvix 1.4");

    bool sawPanel = false;
    QTimer::singleShot(0, [&] {
        sawPanel = controller.window()->isVisible() && controller.alpha() == 1;
        QImage shot = controller.window()->grab().toImage();
        views_test::saveShot(shot, "about_panel.png");
        QTest::mouseClick(controller.picture(), Qt::LeftButton, {}, QPoint(40, 40));
    });
    const auto showWindow = [&](const std::string& ending, const std::source_location& where = std::source_location::current()) {
        tarvix_test::modalWait(ending + " to end the panel's loop", [&] { controller.showWindow(); }, tarvix_test::shownWindows,
                               tarvix_test::kStateWait, where);
    };
    showWindow("the click");  // returns once the click ended the modal loop
    EXPECT_TRUE(sawPanel);
    EXPECT_TRUE(controller.creditsView()->toPlainText().contains("FFmpeg"));
    EXPECT_EQ(controller.versionField()->text(), "Tarvix 1.4");
    // The first step at once, then one every 0.05 s (a loaded machine may already have run the
    // next one); hidden at the step that finds 0.
    EXPECT_TRUE(controller.isFading());
    EXPECT_LE(controller.alpha(), 0.8 + 1e-6);
    EXPECT_GT(controller.alpha(), 0.1);
    EXPECT_TRUE(controller.window()->isVisible());
    for (int i = 0; i < 4 && controller.alpha() > 1e-6; ++i) {
        const double before = controller.alpha();
        controller.fade();
        EXPECT_NEAR(before - controller.alpha(), 0.2, 1e-6);
    }
    EXPECT_NEAR(controller.alpha(), 0, 1e-6);
    controller.fade();
    controller.fade();
    EXPECT_FALSE(controller.isFading());
    EXPECT_FALSE(controller.window()->isVisible());
    EXPECT_EQ(controller.alpha(), 1);

    // Shown again while a fade runs: the fade stops and the panel is fully opaque; Escape
    // ends it; the layout is not built again.
    bool opaque = false;
    QTimer::singleShot(0, [&] {
        QTest::mouseClick(controller.picture(), Qt::LeftButton);
    });
    showWindow("a click");
    ASSERT_TRUE(controller.isFading());
    QTimer::singleShot(0, [&] {
        opaque = controller.alpha() == 1 && !controller.isFading() && controller.window()->isVisible();
        QTimer::singleShot(120, [&] {  // several fade intervals later: still shown
            opaque = opaque && controller.alpha() == 1 && controller.window()->isVisible();
            QTest::keyClick(controller.window(), Qt::Key_Escape);
        });
    });
    showWindow("Escape");
    EXPECT_TRUE(opaque);
    EXPECT_EQ(controller.loadCount(), 1);
    // The fade-out runs on its timer until the panel is hidden, however long the machine takes.
    EXPECT_TRUE(tarvix_test::waitForEvents("the fade-out to end", [&] { return !controller.isFading(); },
                                           [&] { return "the panel's opacity " + std::to_string(controller.alpha()); }));
    EXPECT_FALSE(controller.window()->isVisible());
    EXPECT_EQ(controller.alpha(), 1);

    // A close request ends the loop too.
    QTimer::singleShot(0, [&] { controller.window()->close(); });
    showWindow("the close request");
    EXPECT_TRUE(controller.isFading());
}

TEST(AboutPanel, ActionsOpenTheMakersPages) {
    views_test::app();
    UrlCatcher catcher;
    QDesktopServices::setUrlHandler("https", &catcher, "open");
    EXAboutPanelController controller;
    controller.showTwitterPage();
    controller.showFacebookPage();
    QDesktopServices::unsetUrlHandler("https");
    ASSERT_EQ(catcher.urls.size(), 2);
    EXPECT_EQ(catcher.urls[0], EXAboutPanelController::twitterPage());
    EXPECT_EQ(catcher.urls[1], EXAboutPanelController::facebookPage());
}

#include "AboutPanelTest.moc"
