// The help window reads its pages and their pictures as every file is read.
#include "UITestSupport.h"
#include "NotFiles.h"

#include "Sources/UI/MCHelpWindow.h"
#include "platform/Bundle.h"

#include <QDir>
#include <QFile>
#include <QMenu>
#include <QMenuBar>
#include <QRegularExpression>
#include <QTextBrowser>

#include <fstream>
#include <functional>

using namespace ui_test;

// A page, or a picture of a page, that is no file (a named pipe nobody writes to, a socket, a
// device, a folder, a link to one) shows as missing: the window never waits on it nor reads it
// without end, and the page around the picture shows.
TEST(HelpWindow, APageOrPictureThatIsNoFileShowsAsMissing) {
    app();
    MCHelpWindow& help = MCHelpWindow::shared();
    ASSERT_TRUE(mc_showHelp());
    tarvix_test::NotFileMaker maker;
    const std::string dir = tarvix_test::scratchDir() + "/help-pages";
    int row = 0;
    for (const tarvix_test::NotAFile& what : tarvix_test::notFiles()) {
        SCOPED_TRACE(what.name);
        const std::string folder = dir + "/" + std::to_string(++row);
        if (!tarvix_test::makeNotAFile(maker, what, folder + "/picture.png") ||
            !tarvix_test::makeNotAFile(maker, what, folder + "/other.html"))
            continue;
        std::ofstream(folder + "/page.html") << "<html><body><p>Around the picture</p><img src=\"picture.png\"></body></html>";
        help.browser()->setSource(QUrl::fromLocalFile(QString::fromStdString(folder + "/page.html")));
        EXPECT_TRUE(help.browser()->toPlainText().contains("Around the picture"));
        help.browser()->setSource(QUrl::fromLocalFile(QString::fromStdString(folder + "/other.html")));
        EXPECT_FALSE(help.browser()->toPlainText().contains("Around the picture"));
    }
    EXPECT_EQ(maker.pipeOpenings(), 0) << "the help window opened a pipe";
    help.close();
}

// The help names the menu items as they stand ("Movie ▸ Stabilise Picture" is an item of the
// Movie menu, spelt so), and says how to see the stabilised picture: analysing the motion alone
// leaves it as filmed until Stabilise Picture is ticked, which a new document has off.
TEST(HelpWindow, ThePagesNameTheMenuItemsAsTheyStandAndSayHowToSeeTheStabilisedPicture) {
    const Opened o = openDocument(movie320());
    EXPECT_FALSE(o.document->stabilized()) << "a new document shows the movie as filmed";
    // Every item as the help writes it: "Movie ▸ Stabilise Picture", "Help ▸ Examples ▸ ...".
    QStringList items;
    std::function<void(const QString&, QMenu*)> list = [&](const QString& path, QMenu* menu) {
        emit menu->aboutToShow();  // menus filled as they open
        for (QAction* item : menu->actions()) {
            if (item->isSeparator()) continue;
            const QString named = path + " ▸ " + item->text().remove('&');
            items << named;
            if (item->menu()) list(named, item->menu());
        }
    };
    for (QAction* top : o.window->menuBar()->actions())
        if (top->menu()) list(top->text().remove('&'), top->menu());
    ASSERT_TRUE(items.contains("Movie ▸ Stabilise Picture"));
    ASSERT_TRUE(items.contains("Movie ▸ Analyse Motion"));

    const QRegularExpression named(QStringLiteral("<b>(\\w+ ▸ [^<]+)</b>"));
    for (const char* page : {"QuickRef.html", "UserGuide.html"}) {
        SCOPED_TRACE(page);
        QFile file(QDir(QString::fromStdString(plat::Bundle::mainBundle()->bundlePath())).filePath(page));
        ASSERT_TRUE(file.open(QIODevice::ReadOnly));
        const QString html = QString::fromUtf8(file.readAll()).simplified();
        int count = 0;
        for (auto it = named.globalMatch(html); it.hasNext(); ++count) {
            const QRegularExpressionMatch m = it.next();
            EXPECT_TRUE(items.contains(m.captured(1))) << "the help names " << m.captured(0).toStdString() << ", which no menu has";
        }
        EXPECT_GT(count, 3);
        // The stabilise entry: from its title to the next one.
        const int from = html.indexOf(QRegularExpression(QStringLiteral(">Stabilise <kbd>|<h2 id=\"steady\">")));
        ASSERT_GE(from, 0);
        const QString entry = html.mid(from, html.indexOf(QRegularExpression(QStringLiteral("</tr>|<h2 ")), from + 5) - from);
        EXPECT_TRUE(entry.contains("<b>Movie ▸ Analyse Motion</b>")) << entry.toStdString();
        EXPECT_TRUE(entry.contains("tick <b>Movie ▸ Stabilise Picture</b>")) << entry.toStdString();
        EXPECT_FALSE(entry.contains("Once analysed, the picture is shown steadied")) << entry.toStdString();
    }
    closeAll();
}
