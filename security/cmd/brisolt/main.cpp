#include "cmd/brisolt/request.h"

#include <QCoreApplication>
#include <QFile>
#include <QLibraryInfo>

#include <csignal>
#include <cstring>
#include <unistd.h>

namespace {

// The program writes its reply line and nothing else, on either stream.
void silent(QtMsgType, const QMessageLogContext &, const QString &) {}

} // namespace

int main(int argc, char **argv)
{
    if (argc != 2 || std::strcmp(argv[1], "--json") != 0)
        return 2;
    qInstallMessageHandler(silent);
    // A reader that went away is a reply that cannot be written, not a signal.
    std::signal(SIGPIPE, SIG_IGN);
    QCoreApplication app(argc, argv);
    // The program that holds the AMT password loads Qt's plugins (its TLS
    // backend) from Qt's own folder only: not from beside the program, nor
    // from a folder named in the environment. The folder comes from the
    // qt.conf built in; only once the application exists is the list final.
    QCoreApplication::setLibraryPaths({QLibraryInfo::path(QLibraryInfo::PluginsPath)});
    const QDateTime now = QDateTime::currentDateTimeUtc();
    QFile input;
    QFile output;
    // An input that does not open reads as an error, answered on the output.
    input.open(STDIN_FILENO, QIODevice::ReadOnly | QIODevice::Unbuffered);
    if (!output.open(STDOUT_FILENO, QIODevice::WriteOnly | QIODevice::Unbuffered))
        return 1;
    return brisolt::execute(input, output, now, [](const wake::AMTConfig &amt, const wake::Context &context) {
        return amt.PowerOn(context);
    });
}
