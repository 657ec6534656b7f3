#include "test_support.h"

#include "simulations.h"

using namespace quillon;

class SimulationsTest : public QObject {
    Q_OBJECT
private Q_SLOTS:
    void gitRestoresTheWorkingCommit();
    void gitBrokenCommitBringsTheBreakageBack();
    void gitRestoreBeforeACommit();
    void gitCommitNames();
    void filterByRowDeletesAnotherItem_data();
    void filterByRowDeletesAnotherItem();
    void filterByIdPassesAndResetKeepsTheChoice();
    void dataReloadWithoutStorage();
    void dataSolvedPath();
    void dataCopiesAreSeparate();
    void dataImportWithoutExportAndIntoAFullList();
    void dataOtherBrowser();
    void deployLocalProcessStillRunning();
    void deploySolvedPathAndUpdateAfterRollback();
    void deployBeforePublishing();
};

void SimulationsTest::gitRestoresTheWorkingCommit()
{
    GitSimulation git;
    git.commit();
    QCOMPARE(git.message, QStringLiteral("Рабочее состояние сохранено в коммите c01. Теперь есть точка возврата."));
    git.edit();
    git.test();
    QCOMPARE(git.message, QStringLiteral("Проверка не пройдена: кнопка «Добавить» не создаёт запись."));
    QVERIFY(git.failureSeen && !git.verified);
    git.restore();
    QCOMPARE(git.message, QStringLiteral("Код вернулся к коммиту c01. Теперь проверьте приложение."));
    git.test();
    QVERIFY(git.verified);
    QCOMPARE(git.message,
             QStringLiteral("Возврат подтверждён: добавление снова работает. Вы восстановили проверенную версию."));
    // Once solved it stays solved through a failing test.
    git.edit();
    git.test();
    QVERIFY(git.verified);
}

void SimulationsTest::gitBrokenCommitBringsTheBreakageBack()
{
    GitSimulation git;
    git.edit();
    git.commit();
    QCOMPARE(git.message, QStringLiteral("Коммит создан, но в нём сломанная версия. Git сохраняет код, а не "
                                         "доказывает его правильность."));
    git.restore();
    QCOMPARE(git.message, QStringLiteral("Вернулась сломанная версия из коммита. Коммит не исправляет содержимое."));
    git.test();
    QCOMPARE(git.message, QStringLiteral("Проверка не пройдена: кнопка «Добавить» не создаёт запись."));
    QVERIFY(git.broken && !git.verified);

    // A working copy that never broke after its commit is not a restore.
    GitSimulation fresh;
    fresh.commit();
    fresh.test();
    QVERIFY(!fresh.verified);
    QCOMPARE(fresh.message, QStringLiteral("Добавление работает. Сохраните коммит, внесите поломку и пройдите возврат."));
}

void SimulationsTest::gitRestoreBeforeACommit()
{
    GitSimulation git;
    git.edit();
    git.restore();
    QCOMPARE(git.message, QStringLiteral("Точки ещё нет. Нечего восстанавливать: сначала сохраните версию."));
    QVERIFY(git.broken && !git.restored && !git.checkpoint && git.commits == 0 && !git.failureSeen);
}

void SimulationsTest::gitCommitNames()
{
    GitSimulation git;
    for (int i = 0; i < 12; ++i)
        git.commit();
    QCOMPARE(git.message, QStringLiteral("Рабочее состояние сохранено в коммите c012. Теперь есть точка возврата."));
}

void SimulationsTest::filterByRowDeletesAnotherItem_data()
{
    QTest::addColumn<QString>("pressed");
    QTest::addColumn<QString>("removed");
    QTest::addColumn<QStringList>("left");
    QTest::newRow("Дом") << QStringLiteral("Дом") << QStringLiteral("Работа")
                         << QStringList{QStringLiteral("Дом"), QStringLiteral("Другой дом")};
    QTest::newRow("Другой дом") << QStringLiteral("Другой дом") << QStringLiteral("Дом")
                                << QStringList{QStringLiteral("Работа"), QStringLiteral("Другой дом")};
}

void SimulationsTest::filterByRowDeletesAnotherItem()
{
    QFETCH(QString, pressed);
    QFETCH(QString, removed);
    QFETCH(QStringList, left);
    FilterSimulation filter;
    QCOMPARE(filter.visible(), (QStringList{QStringLiteral("Дом"), QStringLiteral("Другой дом")}));
    filter.remove(pressed);
    QCOMPARE(filter.items, left);
    QCOMPARE(filter.message, QStringLiteral("Удалена «") + removed + QStringLiteral("», хотя нажали «") + pressed
                                 + QStringLiteral("». Позиции в поиске и полном списке различаются."));
    QVERIFY(!filter.passed);
}

void SimulationsTest::filterByIdPassesAndResetKeepsTheChoice()
{
    FilterSimulation filter;
    filter.remove(QStringLiteral("Дом")); // by row: "Работа" is gone
    filter.byId = true;
    filter.remove(QStringLiteral("Другой дом"));
    QVERIFY(!filter.passed); // without "Работа" only a reset helps
    filter.reset();
    QCOMPARE(filter.items, FilterSimulation::initialItems);
    QCOMPARE(filter.message, QStringLiteral("Список восстановлен. Теперь проверьте выбранный способ удаления."));
    QVERIFY(filter.byId && !filter.passed);
    filter.remove(QStringLiteral("Дом"));
    QCOMPARE(filter.items, (QStringList{QStringLiteral("Работа"), QStringLiteral("Другой дом")}));
    QVERIFY(filter.passed);
    QCOMPARE(filter.message, QStringLiteral("Удалена именно «Дом». Остальные записи сохранены: действие связано с "
                                            "записью, а не номером строки."));
    filter.reset();
    QVERIFY(filter.passed && filter.byId);
}

void SimulationsTest::dataReloadWithoutStorage()
{
    DataSimulation data;
    data.reload();
    QVERIFY(data.records.isEmpty());
    QCOMPARE(data.message, QStringLiteral("После перезапуска здесь пусто. Память страницы не является сохранением."));
    QVERIFY(!data.reloadChecked);
}

void SimulationsTest::dataSolvedPath()
{
    DataSimulation data;
    data.setPersistent(true);
    QCOMPARE(data.message, QStringLiteral("Теперь изменения пишутся в хранилище этого браузера."));
    data.add();
    QCOMPARE(data.records.last(), QStringLiteral("Новое дело 3"));
    data.reload();
    QCOMPARE(data.message, QStringLiteral("После перезапуска осталось 3 записей. Сохранение проверено."));
    QVERIFY(data.reloadChecked);
    data.exportData();
    QCOMPARE(data.message,
             QStringLiteral("Учебный файл backup.json содержит 3 записей. Это копия данных, не коммит кода."));
    data.clear();
    QCOMPARE(data.message, QStringLiteral("В учебном браузере данные очищены. Копия отдельно осталась."));
    QVERIFY(data.storage.value(DataSimulation::kThisBrowser).isEmpty());
    data.importData(true);
    QCOMPARE(data.message, QStringLiteral("wrong.json отклонён: неверный формат. Текущий список не изменён."));
    QVERIFY(data.records.isEmpty() && !data.solved());
    data.importData();
    QCOMPARE(data.message, QStringLiteral("Копия восстановлена. В списке 3 записей."));
    QVERIFY(data.solved());
    QCOMPARE(data.storage.value(DataSimulation::kThisBrowser).size(), 3);
    data.clear();
    data.add();
    QCOMPARE(data.records, QStringList{QStringLiteral("Новое дело 1")});
    QVERIFY(data.solved()); // nothing is ever taken back
}

void SimulationsTest::dataCopiesAreSeparate()
{
    DataSimulation data;
    data.setPersistent(true);
    data.exportData();
    data.add();
    QCOMPARE(data.backup->size(), 2);
    data.records[0] = QStringLiteral("Изменено");
    QCOMPARE(data.backup->first(), QStringLiteral("Подготовить проект"));
    QCOMPARE(data.storage.value(DataSimulation::kThisBrowser).first(), QStringLiteral("Подготовить проект"));
    data.importData();
    data.records[0] = QStringLiteral("Снова изменено");
    QCOMPARE(data.backup->first(), QStringLiteral("Подготовить проект"));
    QCOMPARE(data.storage.value(DataSimulation::kThisBrowser).first(), QStringLiteral("Подготовить проект"));

    // Turning storage off leaves what is stored.
    data.setPersistent(false);
    QCOMPARE(data.message, QStringLiteral("Сейчас список живёт только в памяти страницы."));
    data.add();
    QCOMPARE(data.storage.value(DataSimulation::kThisBrowser).size(), 2);
}

void SimulationsTest::dataImportWithoutExportAndIntoAFullList()
{
    DataSimulation data;
    const QStringList before = data.records;
    data.importData();
    QCOMPARE(data.message, QStringLiteral("Корректной копии ещё нет. Сначала сделайте экспорт."));
    QCOMPARE(data.records, before);
    data.exportData();
    data.add();
    data.importData();
    QCOMPARE(data.records, before);
    QVERIFY(!data.restored);
    data.clear();
    data.exportData();
    QCOMPARE(data.message, QStringLiteral("Сначала добавьте хотя бы одну запись."));
    QCOMPARE(*data.backup, before);
}

void SimulationsTest::dataOtherBrowser()
{
    DataSimulation data;
    data.switchOrigin();
    QCOMPARE(data.origin, DataSimulation::kOtherBrowser);
    QVERIFY(data.records.isEmpty());
    QCOMPARE(data.message, QStringLiteral("У другого браузера своё хранилище. Для переноса нужна копия данных."));
    data.add();
    data.switchOrigin();
    QCOMPARE(data.origin, DataSimulation::kThisBrowser);
    QVERIFY(data.records.isEmpty());

    // With storage on, each browser finds its own list again.
    data.setPersistent(true);
    data.add();
    data.switchOrigin();
    QVERIFY(data.records.isEmpty());
    data.add();
    data.add();
    data.switchOrigin();
    QCOMPARE(data.records, QStringList{QStringLiteral("Новое дело 1")});
    data.switchOrigin();
    QCOMPARE(data.records.size(), 2);
}

void SimulationsTest::deployLocalProcessStillRunning()
{
    DeploySimulation deploy;
    deploy.publish();
    deploy.update();
    deploy.rollback();
    deploy.openHosted();
    QVERIFY(!deploy.verified);
    QCOMPARE(deploy.message, QStringLiteral("Учебный хостинг отвечает: версия 1. Локальный процесс работает."));
}

void SimulationsTest::deploySolvedPathAndUpdateAfterRollback()
{
    DeploySimulation deploy;
    deploy.rollback();
    QCOMPARE(deploy.message, QStringLiteral("Сначала выпустите версию 2."));
    deploy.publish();
    QCOMPARE(deploy.message, QStringLiteral("Статические файлы размещены на учебном хостинге. Проверьте внешний адрес."));
    deploy.stopLocal();
    QCOMPARE(deploy.message, QStringLiteral("Локальный процесс остановлен. Хостинг от него не зависит."));
    deploy.update();
    QCOMPARE(deploy.message, QStringLiteral("Опубликована версия 2. Для возврата нужен предыдущий выпуск."));
    deploy.rollback();
    QCOMPARE(deploy.message, QStringLiteral("Вернули файлы версии 1. Проверьте адрес ещё раз."));
    deploy.openHosted();
    QVERIFY(deploy.verified);
    QCOMPARE(deploy.message,
             QStringLiteral("Версия 1 снова доступна после возврата. Выпуск и восстановление проверены."));
    QVERIFY(!deploy.pushed); // publishing needs no push

    DeploySimulation again;
    again.publish();
    again.stopLocal();
    again.update();
    again.rollback();
    again.update();
    QCOMPARE(again.hostedVersion, std::optional<int>(2));
    again.openHosted();
    QVERIFY(!again.verified);
    QCOMPARE(again.message, QStringLiteral("Учебный хостинг отвечает: версия 2. Локальный процесс остановлен."));
}

void SimulationsTest::deployBeforePublishing()
{
    DeploySimulation deploy;
    deploy.push();
    QCOMPARE(deploy.message, QStringLiteral("Код в учебном репозитории. Это ещё не работающий сайт."));
    deploy.openHosted();
    QCOMPARE(deploy.message, QStringLiteral("Внешнего выпуска ещё нет. Сначала разместите приложение."));
    QVERIFY(!deploy.hostedVersion && !deploy.verified && deploy.localRunning);
    deploy.update();
    QCOMPARE(deploy.message, QStringLiteral("Сначала нужен первый выпуск."));
    QVERIFY(!deploy.updated && !deploy.hostedVersion);
}

ZELVORA_TEST(SimulationsTest)
#include "simulations_test.moc"
