#include "simulations.h"

namespace quillon {

namespace {

QString commitName(int number)
{
    return QStringLiteral("c0") + QString::number(number);
}

} // namespace

void GitSimulation::commit()
{
    checkpoint = broken;
    ++commits;
    if (broken)
        message = QStringLiteral("Коммит создан, но в нём сломанная версия. Git сохраняет код, а не доказывает его правильность.");
    else
        message = QStringLiteral("Рабочее состояние сохранено в коммите ") + commitName(commits)
            + QStringLiteral(". Теперь есть точка возврата.");
}

void GitSimulation::edit()
{
    broken = true;
    restored = false;
    message = QStringLiteral("После изменения кнопка перестала работать. Проверьте, что именно сломалось.");
}

void GitSimulation::test()
{
    if (broken) {
        failureSeen = true;
        message = QStringLiteral("Проверка не пройдена: кнопка «Добавить» не создаёт запись.");
        return;
    }
    verified = checkpoint == false && failureSeen && restored;
    message = verified
        ? QStringLiteral("Возврат подтверждён: добавление снова работает. Вы восстановили проверенную версию.")
        : QStringLiteral("Добавление работает. Сохраните коммит, внесите поломку и пройдите возврат.");
}

void GitSimulation::restore()
{
    if (!checkpoint) {
        message = QStringLiteral("Точки ещё нет. Нечего восстанавливать: сначала сохраните версию.");
        return;
    }
    broken = *checkpoint;
    restored = true;
    if (broken)
        message = QStringLiteral("Вернулась сломанная версия из коммита. Коммит не исправляет содержимое.");
    else
        message = QStringLiteral("Код вернулся к коммиту ") + commitName(commits)
            + QStringLiteral(". Теперь проверьте приложение.");
}

QStringList FilterSimulation::visible() const
{
    QStringList shown;
    for (const QString &item : items) {
        if (item.toLower().contains(QStringLiteral("дом")))
            shown << item;
    }
    return shown;
}

void FilterSimulation::reset()
{
    items = initialItems;
    message = QStringLiteral("Список восстановлен. Теперь проверьте выбранный способ удаления.");
}

void FilterSimulation::remove(const QString &item)
{
    if (byId) {
        items.removeOne(item);
        passed = items.contains(QStringLiteral("Работа")) && !items.contains(item);
        message = QStringLiteral("Удалена именно «") + item
            + QStringLiteral("». Остальные записи сохранены: действие связано с записью, а не номером строки.");
        return;
    }
    // The row number in the search result, applied to the full list: the
    // fault this situation shows.
    const qsizetype row = visible().indexOf(item);
    if (row < 0 || row >= items.size())
        return;
    const QString removed = items.takeAt(row);
    message = QStringLiteral("Удалена «") + removed + QStringLiteral("», хотя нажали «") + item
        + QStringLiteral("». Позиции в поиске и полном списке различаются.");
}

const QStringList FilterSimulation::initialItems{QStringLiteral("Работа"), QStringLiteral("Дом"),
                                                QStringLiteral("Другой дом")};

const QString DataSimulation::kThisBrowser = QStringLiteral("Этот браузер");
const QString DataSimulation::kOtherBrowser = QStringLiteral("Другой браузер");

void DataSimulation::_save()
{
    if (persistent)
        storage[origin] = QStringList(records);
}

QStringList DataSimulation::stored() const
{
    return persistent ? QStringList(storage.value(origin)) : QStringList();
}

void DataSimulation::add()
{
    records << QString(QStringLiteral("Новое дело ") + QString::number(records.size() + 1));
    _save();
    message = QStringLiteral("Запись добавлена.");
}

void DataSimulation::reload()
{
    const qsizetype before = records.size();
    records = stored();
    if (persistent && before > 0 && records.size() == before)
        reloadChecked = true;
    if (records.isEmpty())
        message = QStringLiteral("После перезапуска здесь пусто. Память страницы не является сохранением.");
    else
        message = QStringLiteral("После перезапуска осталось ") + QString::number(records.size())
            + QStringLiteral(" записей. Сохранение проверено.");
}

void DataSimulation::switchOrigin()
{
    _save();
    origin = origin == kThisBrowser ? kOtherBrowser : kThisBrowser;
    records = stored();
    message = QStringLiteral("У другого браузера своё хранилище. Для переноса нужна копия данных.");
}

void DataSimulation::exportData()
{
    if (records.isEmpty()) {
        message = QStringLiteral("Сначала добавьте хотя бы одну запись.");
        return;
    }
    backup = QStringList(records);
    message = QStringLiteral("Учебный файл backup.json содержит ") + QString::number(backup->size())
        + QStringLiteral(" записей. Это копия данных, не коммит кода.");
}

void DataSimulation::clear()
{
    records.clear();
    _save();
    message = QStringLiteral("В учебном браузере данные очищены. Копия отдельно осталась.");
}

void DataSimulation::importData(bool invalid)
{
    if (invalid) {
        badFileRejected = true;
        message = QStringLiteral("wrong.json отклонён: неверный формат. Текущий список не изменён.");
        return;
    }
    if (!backup) {
        message = QStringLiteral("Корректной копии ещё нет. Сначала сделайте экспорт.");
        return;
    }
    const bool wasEmpty = records.isEmpty();
    records = QStringList(*backup);
    _save();
    restored = restored || wasEmpty;
    message = QStringLiteral("Копия восстановлена. В списке ") + QString::number(records.size())
        + QStringLiteral(" записей.");
}

void DataSimulation::setPersistent(bool value)
{
    persistent = value;
    if (value)
        storage[origin] = QStringList(records);
    message = value ? QStringLiteral("Теперь изменения пишутся в хранилище этого браузера.")
                    : QStringLiteral("Сейчас список живёт только в памяти страницы.");
}

void DeploySimulation::push()
{
    pushed = true;
    message = QStringLiteral("Код в учебном репозитории. Это ещё не работающий сайт.");
}

void DeploySimulation::publish()
{
    hostedVersion = 1;
    message = QStringLiteral("Статические файлы размещены на учебном хостинге. Проверьте внешний адрес.");
}

void DeploySimulation::stopLocal()
{
    localRunning = false;
    message = QStringLiteral("Локальный процесс остановлен. Хостинг от него не зависит.");
}

void DeploySimulation::update()
{
    if (!hostedVersion) {
        message = QStringLiteral("Сначала нужен первый выпуск.");
        return;
    }
    hostedVersion = 2;
    updated = true;
    message = QStringLiteral("Опубликована версия 2. Для возврата нужен предыдущий выпуск.");
}

void DeploySimulation::rollback()
{
    if (!updated) {
        message = QStringLiteral("Сначала выпустите версию 2.");
        return;
    }
    hostedVersion = 1;
    rolledBack = true;
    message = QStringLiteral("Вернули файлы версии 1. Проверьте адрес ещё раз.");
}

void DeploySimulation::openHosted()
{
    if (!hostedVersion) {
        message = QStringLiteral("Внешнего выпуска ещё нет. Сначала разместите приложение.");
        return;
    }
    verified = !localRunning && updated && rolledBack && hostedVersion == 1;
    if (verified) {
        message = QStringLiteral("Версия 1 снова доступна после возврата. Выпуск и восстановление проверены.");
        return;
    }
    const QString local = localRunning ? QStringLiteral("работает") : QStringLiteral("остановлен");
    message = QStringLiteral("Учебный хостинг отвечает: версия ") + QString::number(*hostedVersion)
        + QStringLiteral(". Локальный процесс ") + local + u'.';
}

} // namespace quillon
