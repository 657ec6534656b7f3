#pragma once

#include "appearance_theme.h"
#include "json_types.h"
#include "async.h"

#include <QApplication>
#include <QDialog>
#include <QDir>
#include <QObject>
#include <QTest>
#include <QWidget>

#include <qcoro/qcorosignal.h>
#include <qcoro/qcorotask.h>

#include <memory>

namespace homewidgets {

// Saves a picture of the widget when ZELVORA_SCREENSHOTS names a folder.
inline void shot(QWidget *widget, const QString &name)
{
    const QString folder = qEnvironmentVariable("ZELVORA_SCREENSHOTS");
    if (folder.isEmpty() || !widget)
        return;
    QDir().mkpath(folder);
    QCoreApplication::processEvents();
    widget->grab().save(QDir(folder).filePath(name + QStringLiteral(".png")));
}

// A wait a test opens by hand.
class Gate : public QObject {
    Q_OBJECT
public:
    bool isOpen = false;
    void open()
    {
        isOpen = true;
        Q_EMIT opened();
    }
    QCoro::Task<> wait()
    {
        if (!isOpen)
            co_await qCoro(this, &Gate::opened);
    }
Q_SIGNALS:
    void opened();
};

// The newest visible dialog with this object name.
template <typename T = QDialog>
T *openDialog(const QString &name)
{
    for (QWidget *widget : QApplication::topLevelWidgets()) {
        if (widget->objectName() == name && widget->isVisible())
            if (auto *typed = qobject_cast<T *>(widget))
                return typed;
    }
    return nullptr;
}

// A root in the default look or a palette, hosting the widget.
inline std::unique_ptr<quillon::AppearanceApp> rooted(QWidget *home, const QString &palette = {})
{
    auto root = std::make_unique<quillon::AppearanceApp>(nullptr, home, quillon::studioBaseTheme(),
                                                         QStringLiteral("Зельвора"));
    if (!palette.isEmpty())
        quillon::runDetached(root->controller()->apply(palette));
    QCoreApplication::processEvents();
    return root;
}

} // namespace homewidgets

// Json converts to nearly every type, which QCOMPARE cannot take; compare texts.
#define JSON_COMPARE(actual, expected)                                                                     \
    QCOMPARE(QString::fromStdString(::quillon::Json(actual).dump()),                                       \
             QString::fromStdString(::quillon::Json(expected).dump()))
