#pragma once

// The memory pages over the notes rig (owner runtime stand-in and the
// relay's memory store), in a page stack like the app's.

#include "../memory_notes/notes_rig.h"

#include "encrypted_history_page.h"
#include "memory_access_page.h"
#include "owner_memory_entry.h"
#include "portable_memory_page.h"
#include "shared_memory_page.h"

#include <QCheckBox>
#include <QDir>
#include <QLabel>
#include <QPlainTextEdit>
#include <QPushButton>
#include <QStackedWidget>
#include <QTest>
#include <QToolButton>
#include <QVBoxLayout>

namespace zelvora::test {

// Pushed pages as the home screen keeps them: each in a holder with the
// back button "pushedPageBack" that deletes the holder.
class PageStack : public QStackedWidget {
public:
    PageStack()
    {
        resize(760, 900);
        show();
    }
    QWidget *push(QWidget *page)
    {
        auto *holder = new QWidget(this);
        auto *layout = new QVBoxLayout(holder);
        layout->setContentsMargins(0, 0, 0, 0);
        auto *back = new QPushButton(QStringLiteral("Назад"), holder);
        back->setObjectName(QStringLiteral("pushedPageBack"));
        layout->addWidget(back, 0, Qt::AlignLeft);
        page->setParent(holder);
        layout->addWidget(page, 1);
        QPointer<QWidget> under = currentWidget();
        addWidget(holder);
        setCurrentWidget(holder);
        QObject::connect(back, &QPushButton::clicked, this, [this, holder, under] {
            if (under)
                setCurrentWidget(under);
            holder->deleteLater();
        });
        return holder;
    }
    // Pushes what the widget's pageRequested gives.
    template <typename Source> void follow(Source *source)
    {
        QObject::connect(source, &Source::pageRequested, this, [this](QWidget *page) { push(page); });
    }
    void back()
    {
        QWidget *holder = currentWidget();
        auto *button = holder ? holder->findChild<QPushButton *>(QStringLiteral("pushedPageBack"),
                                                                 Qt::FindDirectChildrenOnly)
                              : nullptr;
        QVERIFY(button);
        button->click();
    }
    template <typename Page> Page *top() const
    {
        QWidget *holder = currentWidget();
        return holder ? holder->findChild<Page *>(QString(), Qt::FindDirectChildrenOnly) : nullptr;
    }
};

inline void shot(QWidget *widget, const QString &name)
{
    const QString folder = qEnvironmentVariable("ZELVORA_SCREENSHOTS");
    if (folder.isEmpty() || !widget)
        return;
    QDir().mkpath(folder);
    QCoreApplication::processEvents();
    widget->window()->grab().save(QDir(folder).filePath(name + QStringLiteral(".png")));
}

template <typename W = QWidget> W *child(QWidget *root, const QString &name)
{
    return root ? root->findChild<W *>(name) : nullptr;
}

inline QString labelText(QWidget *root, const QString &name)
{
    auto *label = child<QLabel>(root, name);
    return label ? label->text() : QStringLiteral("<none: %1>").arg(name);
}

// Shown within its window (its own and its parents' visibility).
inline bool visibleIn(QWidget *root, const QString &name)
{
    QWidget *w = child(root, name);
    return w && w->isVisibleTo(root->window());
}

// The texts of the visible labels under a widget.
inline QStringList shownTexts(QWidget *root)
{
    QStringList texts;
    for (QLabel *label : root->findChildren<QLabel *>())
        if (label->isVisibleTo(root->window()) && !label->text().isEmpty())
            texts << label->text();
    return texts;
}

inline std::unique_ptr<quillon::PortableMemoryController> takeNotes(NotesRig &rig)
{
    rig.open();
    return std::move(rig.notes);
}

} // namespace zelvora::test
