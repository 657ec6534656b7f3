#include "message_box.h"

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

} // namespace platform
