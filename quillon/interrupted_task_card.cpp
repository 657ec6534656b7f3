#include "interrupted_task_card.h"

#include <QHBoxLayout>
#include <QLabel>
#include <QPushButton>
#include <QVBoxLayout>

namespace quillon {

const QString InterruptedTaskCard::kText = QStringLiteral(
    "Задание прервано: программа закрылась, пока Codex работал. В чате осталось то, что успело сохраниться. "
    "Проверьте результат или отправьте задание снова; само оно не повторится.");

InterruptedTaskCard::InterruptedTaskCard(QWidget *parent) : QFrame(parent)
{
    setObjectName(QStringLiteral("interruptedTask"));
    setProperty("skin", QStringLiteral("card"));
    auto *column = new QVBoxLayout(this);
    auto *text = new QLabel(kText, this);
    text->setObjectName(QStringLiteral("interruptedText"));
    text->setWordWrap(true);
    column->addWidget(text);
    auto *row = new QHBoxLayout;
    const auto button = [this, row](const char *name, const QString &label, void (InterruptedTaskCard::*signal)()) {
        auto *b = new QPushButton(label, this);
        b->setObjectName(QString::fromLatin1(name));
        b->setProperty("skin", QStringLiteral("outlined"));
        connect(b, &QPushButton::clicked, this, signal);
        row->addWidget(b);
    };
    button("interruptedCheck", QStringLiteral("Проверить"), &InterruptedTaskCard::checkRequested);
    button("interruptedResend", QStringLiteral("Отправить снова"), &InterruptedTaskCard::resendRequested);
    button("interruptedDismiss", QStringLiteral("Скрыть"), &InterruptedTaskCard::dismissed);
    row->addStretch(1);
    column->addLayout(row);
}

} // namespace quillon
