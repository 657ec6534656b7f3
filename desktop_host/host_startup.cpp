/*
 * Turns the command line and the build's marker file into a start-up plan and runs the program by
 * it. The words are decoded first, then the toolkit is set up, the working folder moved to the
 * program folder, the plan made, the guard asked, and only then the window opened and the event
 * loop entered. The message boxes on the failure paths need the application object, so nothing
 * that can show one comes before it.
 */
#include "host_startup.h"

#include "host_window.h"
#include "single_instance_guard.h"

#include "platform/folders.h"
#include "platform/message_box.h"

#include <QApplication>
#include <QDir>
#include <QFile>
#include <QIcon>
#include <QPainter>
#include <QPixmap>
#include <QScreen>
#include <QStringDecoder>

#include <csignal>

#include <sys/stat.h>

namespace desktop_host {

namespace {

const QString kCaption = QStringLiteral("Пелликор");
const QString kBackgroundNode = QStringLiteral("--background-node");
const QString kRemoteUi = QStringLiteral("--remote-ui");
constexpr QPoint kWindowOrigin{10, 10};
constexpr QSize kWindowSize{1320, 900};

// The program's icon in the sizes a desktop shows it at.
QIcon programIcon()
{
    QIcon icon;
    for (const int size : {256, 48, 32, 16}) {
        QPixmap pixmap(size, size);
        pixmap.fill(Qt::transparent);
        QPainter painter(&pixmap);
        painter.setRenderHint(QPainter::Antialiasing);
        painter.setPen(Qt::NoPen);
        painter.setBrush(QColor(0x1f, 0x6f, 0x5c));
        painter.drawRoundedRect(QRectF(0, 0, size, size), size * 0.2, size * 0.2);
        QFont font = painter.font();
        font.setBold(true);
        // The letter takes 70 % of the side: 179 pixels at 256, 11 at 16. The floor of 8 would
        // matter only for sizes below 12.
        font.setPixelSize(std::max(8, int(size * 0.7)));
        painter.setFont(font);
        painter.setPen(Qt::white);
        painter.drawText(QRect(0, 0, size, size), Qt::AlignCenter, QStringLiteral("З"));
        // The painter must let go of the pixmap before the icon takes its copy.
        painter.end();
        icon.addPixmap(pixmap);
    }
    return icon;
}

} // namespace

QStringList hostArgumentList(int argc, const char *const *argv)
{
    QStringList words;
    for (int i = 1; i < argc; ++i) {
        // A fresh decoder for each word keeps one bad word from marking the next. Stateless makes
        // a sequence cut off at the end of a word an error instead of a wait for more bytes.
        QStringDecoder decoder(QStringDecoder::Utf8, QStringDecoder::Flag::Stateless);
        // Decoding happens when the result becomes a string, so hasError() may be asked only after
        // this line.
        QString word = decoder.decode(QByteArrayView(argv[i] ? argv[i] : ""));
        words << (decoder.hasError() ? QString() : word);
    }
    return words;
}

bool isConsoleBuild(const QString &programFolder)
{
    // An empty folder would turn the marker path into one at the root of the file system.
    if (programFolder.isEmpty())
        return false;
    struct stat info {};
    const QByteArray marker = QFile::encodeName(programFolder + QStringLiteral("/data/pult-client.flag"));
    return lstat(marker.constData(), &info) == 0 && !S_ISDIR(info.st_mode) && !S_ISLNK(info.st_mode);
}

// A refused plan carries only that flag; its title and arguments stay empty, so the caller must
// look at refused first.
StartupPlan planStartup(QStringList arguments, bool consoleBuild)
{
    StartupPlan plan;
    if (consoleBuild) {
        if (arguments.contains(kBackgroundNode)) {
            plan.refused = true;
            return plan;
        }
        // Added before the title and arguments are taken, so both see it, and only when missing,
        // so the app logic does not get it twice.
        if (!arguments.contains(kRemoteUi))
            arguments << kRemoteUi;
        plan.runGuard = true;
    }
    // A console build with this word has already returned, so only other builds can be hidden.
    plan.hidden = arguments.contains(kBackgroundNode);
    // The title follows the word, not the build: another build started with "--remote-ui" has the
    // console's title but no guard.
    plan.title = arguments.contains(kRemoteUi) ? QStringLiteral("Пелликор Пульт") : QStringLiteral("Зельвора Network");
    plan.arguments = std::move(arguments);
    return plan;
}

int runHost(int argc, char **argv)
{
    // A child or peer that went away is a failed write on its own road, not
    // the end of the program.
    std::signal(SIGPIPE, SIG_IGN);
    // The words are the app logic's: the toolkit is given none of them.
    const QStringList arguments = hostArgumentList(argc, argv);
    // Static because QApplication keeps references to both for as long as it lives.
    static int toolkitArgc = 1;
    static char *toolkitArgv[] = {argc > 0 ? argv[0] : nullptr, nullptr};
    static char fallbackName[] = "zelvora_network";
    if (!toolkitArgv[0])
        toolkitArgv[0] = fallbackName;
    QApplication application(toolkitArgc, toolkitArgv);
    QApplication::setApplicationName(QString::fromLatin1(kProductName));
    QApplication::setApplicationDisplayName(QString::fromLatin1(kProductName));
    QApplication::setApplicationVersion(QString::fromLatin1(kProductVersion));
    QApplication::setWindowIcon(programIcon());
    // HostWindow::closeEvent ends the program instead, once it has released the channels.
    QApplication::setQuitOnLastWindowClosed(false);

    const QString folder = platform::programFolder();
    // The guard resolves a relative data folder against the working folder, so this has to come
    // before guard.check().
    if (folder.isEmpty() || !QDir::setCurrent(folder)) {
        platform::showMessageBox(kCaption, QStringLiteral("Не удалось открыть папку приложения."),
                                 platform::MessageIcon::Error);
        return 1;
    }

    const StartupPlan plan = planStartup(arguments, isConsoleBuild(folder));
    if (plan.refused) {
        platform::showMessageBox(kCaption, QStringLiteral("Эта сборка — пульт сети. Локальный AI не запускается."),
                                 platform::MessageIcon::Information);
        return 1;
    }

    // Declared before the window, so it is destroyed after it: the lock is held until the window
    // is gone.
    SingleInstanceGuard guard(QFileInfo(QStringLiteral("/proc/self/exe")).canonicalFilePath());
    if (plan.runGuard) {
        switch (guard.check()) {
        case SingleInstanceGuard::Result::Activated:
            return 0;
        case SingleInstanceGuard::Result::Failed:
            platform::showMessageBox(kCaption,
                                     QStringLiteral("Пульт уже запускается или система не позволила показать его "
                                                    "окно. Выберите Пелликор на панели задач."),
                                     platform::MessageIcon::Information);
            return 1;
        case SingleInstanceGuard::Result::First:
            break;
        }
    }

    HostWindow window(AppProject{folder + QStringLiteral("/data/app.so"), plan.arguments}, plan.hidden);
    WindowPlace place{kWindowOrigin, kWindowSize};
    // The trial's studio and console would open one exactly over the other.
    const QByteArray half = qgetenv("ZELVORA_WINDOW_HALF");
    QScreen *screen = QGuiApplication::primaryScreen();
    // The DPI ratio is the one open() multiplies by, so the division inside halfOfWorkArea cancels
    // out.
    if (screen && (half == "left" || half == "right"))
        place = halfOfWorkArea(screen->availableGeometry(), screen->logicalDotsPerInch() / 96.0, half == "right");
    if (!window.open(plan.title, place.origin, place.size))
        return 1;
    // Listening starts only with an open window. A second copy that comes earlier finds no socket
    // and retries until its search time runs out.
    if (plan.runGuard)
        guard.markWindow(&window);
    window.setQuitOnClose(true);
    return application.exec();
}

} // namespace desktop_host
