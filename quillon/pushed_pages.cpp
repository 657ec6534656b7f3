#include "pushed_pages.h"

#include <QPointer>
#include <QPushButton>
#include <QStackedWidget>
#include <QVBoxLayout>

namespace quillon {

QWidget *pushPageOnto(QStackedWidget &stack, QWidget *page, const PushedPageNames &names, QWidget *home)
{
    QPointer<QWidget> under = stack.currentWidget();
    QPointer<QWidget> fallback = home;
    auto *holder = new QWidget(&stack);
    holder->setObjectName(names.holder);
    auto *layout = new QVBoxLayout(holder);
    layout->setContentsMargins(0, 0, 0, 0);
    auto *back = new QPushButton(QStringLiteral("Назад"), holder);
    back->setObjectName(names.back);
    back->setProperty("skin", QStringLiteral("text"));
    layout->addWidget(back, 0, Qt::AlignLeft);
    page->setParent(holder);
    layout->addWidget(page, 1);
    stack.addWidget(holder);
    stack.setCurrentWidget(holder);
    QPointer<QWidget> shown(page);
    QPointer<QStackedWidget> owner(&stack);
    QObject::connect(back, &QPushButton::clicked, holder, [owner, holder, under, fallback, shown] {
        // A page that runs a check it must not leave refuses to be left.
        if (shown && shown->property("leaveRefused").toBool())
            return;
        if (owner && owner->currentWidget() == holder) {
            if (QWidget *target = under ? under.data() : fallback.data())
                owner->setCurrentWidget(target);
        }
        if (owner)
            owner->removeWidget(holder);
        holder->hide();
        holder->deleteLater();
    });
    return holder;
}

} // namespace quillon
