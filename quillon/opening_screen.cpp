/*
 * Builds a parentless widget that centres a text-free progress bar and one line of text between
 * two stretches; the caller takes ownership.
 */
#include "opening_screen.h"

#include <QLabel>
#include <QProgressBar>
#include <QVBoxLayout>

namespace quillon {

QWidget *makeOpeningScreen(const QString &text)
{
    auto *opening = new QWidget;
    opening->setObjectName(QStringLiteral("openingScreen"));
    auto *layout = new QVBoxLayout(opening);
    layout->addStretch();
    auto *progress = new QProgressBar(opening);
    // An equal minimum and maximum of 0 makes Qt draw a moving busy bar, not a percentage.
    progress->setRange(0, 0);
    progress->setTextVisible(false);
    progress->setMaximumWidth(240);
    layout->addWidget(progress, 0, Qt::AlignHCenter);
    auto *line = new QLabel(text, opening);
    line->setAlignment(Qt::AlignCenter);
    layout->addWidget(line);
    layout->addStretch();
    return opening;
}

} // namespace quillon
