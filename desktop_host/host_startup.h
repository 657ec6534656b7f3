#pragma once

#include <QString>
#include <QStringList>

namespace desktop_host {

inline constexpr char kProductVersion[] = "0.28.9+320";
inline constexpr char kProductName[] = "Zelvora Network";

// The command-line words after the program path, in order; a word that is
// not valid UTF-8 becomes the empty text at its place.
QStringList hostArgumentList(int argc, const char *const *argv);

// A console build carries data/pult-client.flag as a file (not a folder, not a link).
bool isConsoleBuild(const QString &programFolder);

// What start-up does with the arguments of a build.
struct StartupPlan {
    bool refused = false;       // "--background-node" in a console build
    bool runGuard = false;      // console build
    bool hidden = false;        // "--background-node"
    QString title;
    QStringList arguments;      // what the app logic receives
};
StartupPlan planStartup(QStringList arguments, bool consoleBuild);

// The program: start-up, the main window and the event loop.
int runHost(int argc, char **argv);

} // namespace desktop_host
