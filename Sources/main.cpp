// Tarvix: entry point.  Checks the media libraries, installs the windows, opens the files given
// on the command line as the system's open-file requests (with none, an empty document and the
// start-up window), runs the event loop, and quits cleanly on SIGTERM/SIGINT.
#include "Sources/MCApplicationController.h"
#include "Sources/MCDocument.h"
#include "Sources/UI/MCApplicationWindows.h"
#include "platform/Log.h"
#include "platform/UserDefaults.h"

#include <QApplication>
#include <QFileInfo>
#include <QSocketNotifier>

#include <csignal>
#include <cstdio>
#include <sys/socket.h>
#include <unistd.h>

namespace {
int signalPipe[2] = {-1, -1};

void onSignal(int) {
    char c = 1;
    [[maybe_unused]] ssize_t n = ::write(signalPipe[1], &c, 1);
}
}  // namespace

int main(int argc, char** argv) {
    QApplication app(argc, argv);
    QApplication::setOrganizationName(QStringLiteral("Tarvix"));
    QApplication::setApplicationName(QStringLiteral("Tarvix"));
    QApplication::setApplicationVersion(QStringLiteral(TARVIX_VERSION));

    // Signals become an ordinary event so that documents close through the normal path.
    if (::socketpair(AF_UNIX, SOCK_STREAM, 0, signalPipe) == 0) {
        auto* notifier = new QSocketNotifier(signalPipe[0], QSocketNotifier::Read, &app);
        QObject::connect(notifier, &QSocketNotifier::activated, &app, [] {
            char c;
            [[maybe_unused]] ssize_t n = ::read(signalPipe[0], &c, 1);
            // Straight out of the event loop: a signal cannot wait for anyone to answer a sheet.
            QCoreApplication::exit(0);
        });
        struct sigaction action {};
        action.sa_handler = onSignal;
        sigemptyset(&action.sa_mask);
        action.sa_flags = SA_RESTART;
        sigaction(SIGTERM, &action, nullptr);
        sigaction(SIGINT, &action, nullptr);
    }

    auto& controller = MCApplicationController::sharedAppController();
    QString problem = controller.applicationDidFinishLaunching();
    if (!problem.isEmpty()) {
        std::fprintf(stderr, "tarvix: cannot start: %s\n", qPrintable(problem));
        return 1;
    }

    // Every document gets its window from here on.
    mc_installWindows();

    const QStringList arguments = QApplication::arguments().mid(1);
    QStringList failures;  // file name, then the reason
    for (const QString& path : arguments) {
        QString error;
        if (controller.openFile(path, &error)) {
            plat::log("opened %s", qPrintable(path));
        } else {
            std::fprintf(stderr, "tarvix: %s\n", qPrintable(error));
            failures << QFileInfo(path).fileName() << error;
        }
    }
    if (controller.applicationShouldOpenUntitledFile()) {
        controller.documentController().newDocument();
        if (arguments.isEmpty()) mc_showStartupWindow();
    }
    // What could not be opened is said in a window, once the windows are up.
    for (qsizetype i = 0; i + 1 < failures.size(); i += 2)
        mc_showOpenError(failures[i], failures[i + 1]);
    auto& defaults = plat::UserDefaults::standard();
    // A file refused, or values of it skipped (logged as found).
    if (const QString problem = defaults.problem(); !problem.isEmpty())
        MCSharedWindows::shared().showError(QObject::tr("Your settings could not all be read."), problem);
    // A write that fails while the windows are up (a change is written shortly after it is made)
    // is said there too, once for each cause; at exit, in the log only.
    QObject::connect(&defaults, &plat::UserDefaults::problemFound, &app, [](const QString& problem) {
        MCSharedWindows::shared().showError(QObject::tr("Your settings could not be saved."), problem);
    });
    plat::log("documents open: %zu", controller.documentController().documents().size());

    int status = QApplication::exec();
    for (MCDocument* document : std::vector<MCDocument*>(controller.documentController().documents()))
        controller.documentController().closeDocument(document);
    return status;
}
