/*
 * Builds the common frame of a service page and runs page actions, turning their failures into
 * text. Each builder appends its piece to the caller's layout, so the order of the calls is the
 * order from top to bottom.
 */
#include "service_connections/page_shell.h"

#include "errors.h"

#include <QFrame>
#include <QHBoxLayout>
#include <QLabel>
#include <QScrollArea>
#include <QVBoxLayout>

namespace quillon {

QHBoxLayout *servicePageBar(QWidget *page, QVBoxLayout *layout, const QString &title, const QString &titleName)
{
    auto *bar = new QFrame(page);
    bar->setProperty("skin", QStringLiteral("appBar"));
    auto *barRow = new QHBoxLayout(bar);
    barRow->setContentsMargins(16, 8, 16, 8);
    auto *heading = new QLabel(title, bar);
    heading->setObjectName(titleName);
    QFont big = heading->font();
    big.setPointSizeF(big.pointSizeF() * 1.2);
    heading->setFont(big);
    // The stretch gives the title the spare width, so buttons added later sit at the right edge.
    barRow->addWidget(heading, 1);
    layout->addWidget(bar);
    return barRow;
}

QLabel *servicePageStaleNotice(QWidget *page, QVBoxLayout *layout, const QString &text, const QString &name)
{
    auto *notice = new QLabel(text, page);
    notice->setObjectName(name);
    notice->setAlignment(Qt::AlignCenter);
    notice->setWordWrap(true);
    // A hidden widget takes no room in the layout.
    notice->hide();
    layout->addWidget(notice, 1);
    return notice;
}

QVBoxLayout *servicePageBody(QWidget *page, QVBoxLayout *layout, const QString &scrollName, QScrollArea **scroll)
{
    auto *area = new QScrollArea(page);
    area->setObjectName(scrollName);
    area->setWidgetResizable(true);
    area->setFrameShape(QFrame::NoFrame);
    auto *body = new QWidget(area);
    auto *column = new QVBoxLayout(body);
    column->setContentsMargins(16, 12, 16, 16);
    // Keeps the cards at the top; they have to be inserted before it.
    column->addStretch(1);
    area->setWidget(body);
    layout->addWidget(area, 1);
    *scroll = area;
    return column;
}

// Both arguments are taken by value so that they live in the coroutine frame while the action is
// suspended. An empty result means success.
QCoro::Task<std::optional<QString>> servicePageFailure(std::function<QCoro::Task<>()> action, QString fallback)
{
    try {
        co_await action();
    } catch (const FormatError &error) {
        co_return error.text();
    } catch (...) {
        co_return fallback;
    }
    co_return std::nullopt;
}

} // namespace quillon
