#pragma once

// The advanced page over a driver of the desk's connection, in a window of
// its own, with a network link as its source of change notices.

#include "advanced_rig.h"

#include "quillon/clock.h"
#include "quillon/network.h"
#include "quillon/workspace.h"

#include <QAbstractButton>
#include <QApplication>
#include <QCheckBox>
#include <QDialog>
#include <QDir>
#include <QLabel>
#include <QListView>
#include <QPushButton>
#include <QTest>
#include <QToolButton>
#include <QVBoxLayout>

namespace advanced_test {

using quillon::AdvancedServicesPage;

inline void shot(QWidget *widget, const QString &name)
{
    const QString folder = qEnvironmentVariable("ZELVORA_SCREENSHOTS");
    if (folder.isEmpty() || !widget)
        return;
    QDir().mkpath(folder);
    QCoreApplication::processEvents();
    widget->grab().save(QDir(folder).filePath(name + QStringLiteral(".png")));
}

inline QDialog *openDialog(const QString &name)
{
    for (QWidget *widget : QApplication::topLevelWidgets()) {
        if (widget->objectName() == name && widget->isVisible())
            if (auto *dialog = qobject_cast<QDialog *>(widget))
                return dialog;
    }
    return nullptr;
}

inline QDialog *waitDialog(const QString &name)
{
    QDialog *dialog = nullptr;
    if (!QTest::qWaitFor([&] { return (dialog = openDialog(name)); }, 20000))
        return nullptr;
    return dialog;
}

// Counts the driver's commands that ended, whatever their outcome.
inline QCoro::Task<Json> counted(AdvancedDriver::Invoke inner, std::shared_ptr<int> ended, QString command, Json args)
{
    try {
        Json reply = co_await inner(std::move(command), std::move(args));
        ++*ended;
        co_return reply;
    } catch (...) {
        ++*ended;
        throw;
    }
}

struct PageDesk {
    Desk desk;
    quillon::TestClock clock;
    QString folder = desk.rig.home.dataDir() + QStringLiteral("/studio");
    std::unique_ptr<quillon::BrennikController> controller;
    std::unique_ptr<quillon::NetworkLink> link;
    std::unique_ptr<QWidget> window;
    QPointer<AdvancedServicesPage> page;
    std::shared_ptr<int> ended = std::make_shared<int>(0);

    explicit PageDesk(const QString &resource = QStringLiteral("mail"), Json control = smallMailbox())
    {
        desk.rig.control(std::move(control));
        QDir().mkpath(folder);
        controller = std::make_unique<quillon::BrennikController>(folder, clock);
        link = std::make_unique<quillon::NetworkLink>(*controller, QUrl(QStringLiteral("http://127.0.0.1:9")), false);
        window = std::make_unique<QWidget>();
        window->setObjectName(QStringLiteral("advancedWindow"));
        window->resize(900, 760);
        new QVBoxLayout(window.get());
        window->show();
        open(resource);
    }
    ~PageDesk()
    {
        window.reset();
        QCoreApplication::processEvents();
        link.reset();
    }

    void open(const QString &resource)
    {
        AdvancedDriver driver = desk.driver(resource);
        driver.invoke = [inner = driver.invoke, ended = ended](QString command, Json args) {
            return counted(inner, ended, std::move(command), std::move(args));
        };
        page = new AdvancedServicesPage(std::move(driver), *link, window.get());
        window->layout()->addWidget(page);
    }

    template <typename T = QAbstractButton>
    T *find(const QString &name) const
    {
        return page ? page->findChild<T *>(name) : nullptr;
    }
    // The list of the current page's objects; none while the page has none.
    QListView *itemList() const
    {
        auto *list = page ? page->findChild<QListView *>(QStringLiteral("advancedItems")) : nullptr;
        return list && list->isVisibleTo(page) ? list : nullptr;
    }
    // The row of the current page's object at this index; invalid past the end.
    QModelIndex item(int index) const
    {
        QListView *list = itemList();
        return list ? list->model()->index(index, 0) : QModelIndex();
    }
    bool itemsEnabled() const { return itemList() && itemList()->isEnabled(); }
    // Checks or unchecks the row as the owner's click does.
    void toggle(int index) const
    {
        const QModelIndex row = item(index);
        QVERIFY2(row.isValid(), qPrintable(QString::number(index)));
        const bool checked = row.data(Qt::CheckStateRole).toInt() == Qt::Checked;
        itemList()->model()->setData(row, checked ? Qt::Unchecked : Qt::Checked, Qt::CheckStateRole);
    }
    bool idle(int limitMillis = 30000) const
    {
        return QTest::qWaitFor([this] { return page && !page->busy(); }, limitMillis);
    }
    void press(const QString &name) const
    {
        QAbstractButton *button = find(name);
        QVERIFY2(button, qPrintable(name));
        // The page is idle before it has read what enables its buttons;
        // on a loaded machine that read comes later.
        QVERIFY2(QTest::qWaitFor([button] { return button->isEnabled(); }, 30000), qPrintable(name));
        button->click();
    }
    QString label(const QString &name) const
    {
        auto *found = page ? page->findChild<QLabel *>(name) : nullptr;
        return found ? found->text() : QString();
    }
    // Waits until the host received this request, counted from the mark.
    bool received(const QString &request, qsizetype from = 0) const
    {
        return QTest::qWaitFor([&] { return desk.rig.requests().mid(from).contains(request); }, 30000);
    }
    void control(Json value) const { desk.rig.control(std::move(value)); }
    // The mailbox with this host operation held.
    static Json holding(const QString &operation, Json base = smallMailbox())
    {
        base["hold"] = Json::array({operation.toStdString()});
        return base;
    }
    QStringList titles() const
    {
        QStringList found;
        if (!page)
            return found;
        for (const Json &item : page->items())
            found << QString::fromStdString(item.value("subject", item.value("display_text", std::string())));
        return found;
    }
};

} // namespace advanced_test
