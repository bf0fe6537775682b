// The help window reads its pages and their pictures as every file is read.
#include "UITestSupport.h"
#include "NotFiles.h"

#include "Sources/UI/MCHelpWindow.h"

#include <QTextBrowser>

#include <fstream>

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
