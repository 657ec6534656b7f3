#include "message_box.h"

#include <QApplication>
#include <QGuiApplication>
#include <QMessageBox>

#include <cstdio>

namespace platform {

void showMessageBox(const QString &caption, const QString &text, MessageIcon icon)
{
    std::fprintf(stderr, "%s\n", text.toUtf8().constData());
    std::fflush(stderr);
    if (qEnvironmentVariable(kMessageBoxesVariable) == QLatin1String("stderr"))
        return;
    QMessageBox box(icon == MessageIcon::Error ? QMessageBox::Critical : QMessageBox::Information, caption, text,
                    QMessageBox::Ok);
    box.exec();
}

void showStandaloneErrorBox(const QString &caption, const QString &text)
{
    if (qEnvironmentVariable(kMessageBoxesVariable) == QLatin1String("stderr") || QApplication::instance()) {
        showMessageBox(caption, text, MessageIcon::Error);
        return;
    }
    // Without a display a box cannot be had: the line on standard error is all.
    if (qEnvironmentVariableIsEmpty("QT_QPA_PLATFORM"))
        qputenv("QT_QPA_PLATFORM", "wayland;xcb;offscreen");
    int argc = 1;
    char name[] = "kestrune";
    char *argv[] = {name, nullptr};
    QApplication application(argc, argv);
    if (QGuiApplication::platformName() == QLatin1String("offscreen")
        || QGuiApplication::platformName() == QLatin1String("minimal")) {
        std::fprintf(stderr, "%s\n", text.toUtf8().constData());
        std::fflush(stderr);
        return;
    }
    showMessageBox(caption, text, MessageIcon::Error);
}

} // namespace platform
