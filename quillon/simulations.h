#pragma once

// The practice course's modelled situations: plain objects with a few flags
// and a feedback sentence. Nothing is written, started or sent; each
// operation only changes these fields.

#include <QMap>
#include <QString>
#include <QStringList>

#include <optional>

namespace quillon {

// A training file, its commits and a restore (lesson "Точка возврата").
class GitSimulation {
public:
    bool broken = false;
    // The last commit's content: none before the first, false the working
    // version, true the broken one.
    std::optional<bool> checkpoint;
    bool failureSeen = false;
    bool restored = false; // since the last edit
    bool verified = false;
    int commits = 0;
    QString message = QStringLiteral("Сначала сохраните работающую версию. Затем попробуйте её сломать.");

    void commit();
    void edit();
    void test();
    void restore();
};

// A search result whose delete buttons are bound either to the row number
// or to the item itself (lesson "Новая функция").
class FilterSimulation {
public:
    // The full list of the situation: "Работа", "Дом", "Другой дом".
    static const QStringList initialItems;
    QStringList items = initialItems;
    bool byId = false;
    bool passed = false;
    QString message = QStringLiteral("Поиск оставил две строки. Удалите «Дом» и посмотрите, какая запись исчезнет.");

    // The items that the search for "дом" shows, in list order.
    QStringList visible() const;
    void reset();
    void remove(const QString &item);
};

// A page's list, the browser's storage and an exported copy (lesson
// "Данные и копии"). Lists stored or exported are copies.
class DataSimulation {
public:
    static const QString kThisBrowser;
    static const QString kOtherBrowser;

    bool persistent = false;
    QString origin = kThisBrowser;
    QStringList records{QStringLiteral("Подготовить проект"), QStringLiteral("Проверить запуск")};
    QMap<QString, QStringList> storage;
    std::optional<QStringList> backup;
    bool reloadChecked = false;
    bool restored = false;
    bool badFileRejected = false;
    QString message = QStringLiteral("Обновите страницу. Куда исчезнет список, если он только в памяти?");

    bool solved() const { return reloadChecked && restored && badFileRejected; }

    void add();
    void reload();
    void switchOrigin();
    void exportData(); // the exercise's "Экспорт копии"
    void clear();
    void importData(bool invalid = false);
    void setPersistent(bool value);

private:
    void _save();
    QStringList stored() const;
};

// A repository, a training host and the local process (lesson "Публикация").
class DeploySimulation {
public:
    bool localRunning = true;
    bool pushed = false;
    std::optional<int> hostedVersion;
    bool updated = false;
    bool rolledBack = false;
    bool verified = false;
    QString message = QStringLiteral("Коммит и push сохраняют код. Попробуйте открыть публичную версию до публикации.");

    void push();
    void publish();
    void stopLocal();
    void update();
    void rollback();
    void openHosted();
};

} // namespace quillon
