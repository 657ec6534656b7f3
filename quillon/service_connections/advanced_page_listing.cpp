/*
 * Reads and shows what the browser host lists: the pages of one folder or calendar period, a walk
 * through one or all folders, a mail's text and a sorted view. Listing goes through scan, which
 * asks the host and hands the reply to showScan, where the page's list, cursor and selection are
 * replaced and _collected grows. After a folder or period changes, a first-page scan has to
 * follow, because the old cursor and references belong to the earlier list. The page can disappear
 * during a wait, so the coroutines hold a QPointer and run guard before they touch members again.
 */
#include "service_connections/advanced_page.h"
#include "service_connections/advanced_page_parts.h"

#include "errors.h"
#include "page_dialogs.h"
#include "service_connections/advanced_items_model.h"

#include <QDialog>
#include <QLabel>
#include <QListView>
#include <QPlainTextEdit>
#include <QPushButton>
#include <QScrollArea>
#include <QVBoxLayout>

#include <algorithm>
#include <map>
#include <set>
#include <stdexcept>

namespace quillon {

namespace {

using advancedparts::textOf;
using advancedparts::isText;
using advancedparts::isTrue;
using advancedparts::mapsOf;
using advancedparts::guard;
using advancedparts::closingDialog;
using advancedparts::kScreenGone;

const QString kFoldersChanged = QStringLiteral("Список папок изменился. Обход остановлен");
// The figure in this text repeats kMaxTraversalObjects by hand, so the two have to be changed
// together.
const QString kMapFull =
    QStringLiteral("Собрано 50 тысяч объектов. Продолжайте отдельными папками; полный ящик не объявлен обработанным");
const QString kOneMail = QStringLiteral("Выберите одно письмо");
constexpr std::size_t kMaxTraversalObjects = 50'000;

// A reply member as the owner reads it.
QString shownValue(const Json &value)
{
    return value.is_string() ? QString::fromStdString(value.get<std::string>()) : QString::fromStdString(value.dump());
}

// Gives the key by which allFolders recognises a folder or object across replies. A text comes
// back without quotes, another value in its JSON form, so the number 7 gives 7 and null gives
// null; a missing member gives the empty string.
std::string identityOf(const Json &object)
{
    const auto found = object.find("object_sha256");
    if (found == object.end())
        return {};
    return found->is_string() ? found->get<std::string>() : found->dump();
}


} // namespace

namespace advancedparts {

// Builds the dialog but leaves showing it to the caller. content may arrive without a parent,
// since the new dialog adopts it and deletes it with itself. The close button accepts without
// setting a "result" property, so no choice travels back.
QDialog *closingDialog(QWidget *parent, const QString &name, const QString &title, QWidget *content)
{
    auto *dialog = new QDialog(parent);
    dialog->setObjectName(name);
    dialog->setWindowTitle(title);
    auto *column = new QVBoxLayout(dialog);
    auto *heading = new QLabel(title, dialog);
    QFont big = heading->font();
    big.setPointSizeF(big.pointSizeF() * 1.15);
    heading->setFont(big);
    column->addWidget(heading);
    content->setParent(dialog);
    column->addWidget(content, 1);
    auto *close = new QPushButton(QStringLiteral("Закрыть"), dialog);
    close->setObjectName(QStringLiteral("dialogConfirm"));
    QObject::connect(close, &QPushButton::clicked, dialog, &QDialog::accept);
    column->addWidget(close, 0, Qt::AlignRight);
    dialog->resize(620, 520);
    return dialog;
}

} // namespace advancedparts

// A missing or null count falls back, while a count of 0 is shown as 0. With processed 40 and
// reported_total null, the text gives 40 viewed and an unknown total; without processed, seen
// takes its place.
QString AdvancedServicesPage::scanSummary(const Json &scan, std::size_t seen)
{
    const auto processed = scan.find("processed");
    const auto total = scan.find("reported_total");
    // A host that gave no count has still shown the objects listed here.
    QString text = QStringLiteral("Просмотрено: ")
                   + (processed == scan.end() || processed->is_null() ? QString::number(seen) : shownValue(*processed))
                   + QStringLiteral("; сайт указал: ")
                   + (total == scan.end() || total->is_null() ? QStringLiteral("число неизвестно") : shownValue(*total))
                   + QStringLiteral(". ");
    text += isTrue(scan, "folder_complete_verified") ? QStringLiteral("Конец папки подтверждён.")
                                                     : QStringLiteral("Полнота папки пока не подтверждена.");
    return text + QStringLiteral(" Это не подтверждение полного неизменного ящика.");
}

QCoro::Task<> AdvancedServicesPage::initialLoad()
{
    QPointer<AdvancedServicesPage> self(this);
    const QString open = QStringLiteral("open");
    co_await send(open, Json::object());
    guard(self);
    co_await self->scan(false);
}

// Fetches one page and shows it. With next set it sends the previous page's cursor and throws if
// there is none, so callers test _nextCursor first. A failed call throws before showScan runs and
// leaves the old list in place.
QCoro::Task<> AdvancedServicesPage::scan(bool next)
{
    QPointer<AdvancedServicesPage> self(this);
    Json reply;
    if (next) {
        if (!_nextCursor)
            throw std::logic_error("next page without a cursor");
        Json args = Json::object();
        args["cursor"] = _nextCursor->toStdString();
        const QString action = QStringLiteral("scan.next");
        reply = co_await read(action, std::move(args));
    } else {
        const QString action = QStringLiteral("scan.start");
        reply = co_await read(action, Json::object());
    }
    guard(self);
    self->showScan(std::move(reply), next);
}

// Checks the whole reply before changing a member, so a malformed one throws and leaves the
// previous list, cursor and selection intact. _items holds one page, while _collected grows until
// a first page empties it: pages of 50 and 30 items leave 30 in _items and 80 in _collected.
void AdvancedServicesPage::showScan(Json reply, bool next)
{
    if (!reply.is_object())
        throw std::runtime_error("advanced scan reply not a map");
    std::vector<Json> items = mapsOf(reply, "items");
    std::optional<QString> cursor;
    const auto found = reply.find("next_cursor");
    if (found != reply.end() && !found->is_null()) {
        if (!found->is_string())
            throw std::runtime_error("advanced scan cursor not a text");
        cursor = QString::fromStdString(found->get<std::string>());
    }
    // reply gives up its contents here, so items and cursor had to be copied out above and found
    // must not be used afterwards.
    _lastScan = std::move(reply);
    _items = std::move(items);
    _nextCursor = cursor;
    _selected.clear();
    _checkOrder.clear();
    if (!next)
        _collected.clear();
    for (const Json &item : _items) {
        Json copy = item;
        // Without selection_ref, an entry of _collected cannot serve as a reference for an action
        // once its page has been replaced.
        copy.erase("selection_ref");
        _collected.push_back(std::move(copy));
    }
    redraw();
}

QCoro::Task<> AdvancedServicesPage::openFolder()
{
    QPointer<AdvancedServicesPage> self(this);
    const QString foldersAction = QStringLiteral("folders");
    const Json folders = co_await read(foldersAction, Json::object());
    guard(self);
    const std::vector<Json> entries = mapsOf(folders, "items");
    // The builder owns a copy of the entries and each click handler owns its reference, because
    // the handlers run after the builder has returned.
    const DialogBuilder builder = [entries](QWidget *parent) {
        auto *dialog = new QDialog(parent);
        dialog->setObjectName(QStringLiteral("advancedFolderDialog"));
        dialog->setWindowTitle(QStringLiteral("Открыть папку"));
        auto *column = new QVBoxLayout(dialog);
        auto *heading = new QLabel(QStringLiteral("Открыть папку"), dialog);
        column->addWidget(heading);
        for (std::size_t index = 0; index < entries.size(); ++index) {
            auto *row = new QPushButton(textOf(entries[index], "label"), dialog);
            row->setObjectName(QStringLiteral("advancedFolder%1").arg(index));
            row->setFlat(true);
            const QString reference = textOf(entries[index], "folder_ref");
            QObject::connect(row, &QPushButton::clicked, dialog, [dialog, reference] {
                // The choice travels back in this property, so it is set before accept closes the
                // dialog.
                dialog->setProperty("result", reference);
                dialog->accept();
            });
            column->addWidget(row);
        }
        auto *cancel = new QPushButton(QStringLiteral("Отмена"), dialog);
        cancel->setObjectName(QStringLiteral("dialogCancel"));
        QObject::connect(cancel, &QPushButton::clicked, dialog, &QDialog::reject);
        column->addWidget(cancel, 0, Qt::AlignRight);
        return dialog;
    };
    const std::optional<Json> choice = co_await self->dialog(builder);
    guard(self);
    if (!choice || !choice->is_string())
        co_return;
    Json args = Json::object();
    args["ref"] = *choice;
    const QString openAction = QStringLiteral("folder.open");
    co_await self->read(openAction, std::move(args));
    guard(self);
    co_await self->scan(false);
}

QCoro::Task<> AdvancedServicesPage::shiftPeriod(QString direction)
{
    QPointer<AdvancedServicesPage> self(this);
    Json args = Json::object();
    args["direction"] = direction.toStdString();
    const QString action = QStringLiteral("calendar.shift");
    co_await read(action, std::move(args));
    guard(self);
    co_await self->scan(false);
}

// The reply's content is not looked at; the status only reports that the call came back without an
// exception.
QCoro::Task<> AdvancedServicesPage::checkPage()
{
    QPointer<AdvancedServicesPage> self(this);
    const QString action = QStringLiteral("diagnose");
    co_await read(action, Json::object());
    guard(self);
    self->_status = QStringLiteral("Страница проверена. Нераспознанные элементы не будут нажаты автоматически.");
    self->redraw();
}

// Goes on from the page already shown instead of starting over, so _collected keeps what earlier
// pages added. The verdict rests on the last page's reply, not on the reason the loop ended.
QCoro::Task<> AdvancedServicesPage::scanAll()
{
    QPointer<AdvancedServicesPage> self(this);
    if (_lastScan.empty()) {
        co_await scan(false);
        guard(self);
    }
    // No bound of its own: the host's last cursor, a stop or a failure ends it.
    while (self->_nextCursor && !self->_stopRequested) {
        co_await self->scan(true);
        guard(self);
    }
    self->ensure();
    self->_status = isTrue(self->_lastScan, "folder_complete_verified")
                        ? QStringLiteral("Конец этой папки подтверждён сайтом.")
                        : QStringLiteral("Обход остановлен: полнота папки не подтверждена.");
    self->redraw();
}

// Visits the folders of the first list one after another and gathers their objects in merged, then
// reads the folder list once more to see whether it stayed the same. A failure on the way throws,
// and then _collected keeps only what the latest scans put there.
QCoro::Task<> AdvancedServicesPage::allFolders()
{
    QPointer<AdvancedServicesPage> self(this);
    const QString foldersAction = QStringLiteral("folders");
    const QString expandAction = QStringLiteral("folders.expand");
    const QString openAction = QStringLiteral("folder.open");
    co_await read(expandAction, Json::object());
    guard(self);
    self->_selected.clear();
    const Json first = co_await self->read(foldersAction, Json::object());
    guard(self);
    const std::vector<Json> folders = mapsOf(first, "items");

    std::vector<Json> merged;
    std::map<std::string, std::size_t> places;
    std::size_t visited = 0;
    bool everyEndSeen = true;
    const QString count = QString::number(folders.size());
    for (const Json &folder : folders) {
        if (self->_stopRequested)
            break;
        // The list is read again for every folder because the folder is opened by its folder_ref
        // in the present list, not by the one in first.
        const Json now = co_await self->read(foldersAction, Json::object());
        guard(self);
        const std::string identity = identityOf(folder);
        const std::vector<Json> present = mapsOf(now, "items");
        const Json *match = nullptr;
        int matches = 0;
        for (const Json &entry : present) {
            if (identityOf(entry) == identity && entry.contains("object_sha256")) {
                ++matches;
                match = &entry;
            }
        }
        // No match means the folder has gone, and several mean it cannot be told apart; either way
        // the walk ends rather than open a wrong folder.
        if (matches != 1)
            throw FormatError(QStringLiteral("folder list changed"), kFoldersChanged);
        Json open = Json::object();
        open["ref"] = match->contains("folder_ref") ? (*match)["folder_ref"] : Json();
        co_await self->read(openAction, std::move(open));
        guard(self);
        // This empties _collected, so each folder's objects have to be copied into merged before
        // the next turn.
        co_await self->scan(false);
        guard(self);
        while (self->_nextCursor && !self->_stopRequested) {
            co_await self->scan(true);
            guard(self);
        }
        for (const Json &object : self->_collected) {
            const std::string key = identityOf(object);
            // places maps a key to its index in merged. If one folder gives A and B and the next
            // gives B and C, B's newer copy replaces index 1 and C goes to index 2, so the order
            // is that of first sight.
            const auto place = places.find(key);
            if (place != places.end()) {
                merged[place->second] = object;
                continue;
            }
            // Repeats were handled above, so only new keys count: the 50,000th object still fits,
            // the next new one throws, and a known one is still updated when the map is full.
            if (merged.size() >= kMaxTraversalObjects)
                throw FormatError(QStringLiteral("traversal map full"), kMapFull);
            places.emplace(key, merged.size());
            merged.push_back(object);
        }
        if (!isTrue(self->_lastScan, "folder_complete_verified"))
            everyEndSeen = false;
        ++visited;
        if (!self || !self->_shown || self->_accountChanged)
            throw FormatError(QStringLiteral("advanced page gone"), kScreenGone);
        self->_driver.ensureCurrent();
        self->_status = QStringLiteral("Просмотрено папок: ") + QString::number(visited) + QStringLiteral(" из ") + count
                        + QStringLiteral(". Полнота всего ящика пока не подтверждена.");
        self->redraw();
    }
    // After a stop this is refused, so a stopped traversal gives no verdict.
    const Json last = co_await self->read(foldersAction, Json::object());
    guard(self);
    std::set<std::string> before;
    std::set<std::string> after;
    for (const Json &entry : folders)
        before.insert(identityOf(entry));
    for (const Json &entry : mapsOf(last, "items"))
        after.insert(identityOf(entry));
    // One failed condition denies completeness. The sets ignore order, so a reshuffled list still
    // matches, but a folder added during the walk, {a, b} before and {a, b, c} after, does not.
    // With no folders at all, the two inventory flags decide.
    const bool complete = isTrue(first, "complete_inventory_verified") && isTrue(last, "complete_inventory_verified")
                          && everyEndSeen && visited == folders.size() && before == after;
    self->ensure();
    self->_collected = std::move(merged);
    self->_status = (complete ? QStringLiteral("Все папки, предоставленные сервисом в дереве, просмотрены. Это не "
                                               "атомарный снимок сервера.")
                              : QStringLiteral("Полнота всего ящика не подтверждена."))
                    + QStringLiteral(" Просмотрено папок: ") + QString::number(visited) + QStringLiteral(" из ") + count
                    + QStringLiteral("; уникальных объектов: ") + QString::number(self->_collected.size())
                    + QStringLiteral(". Скрытые/нераспознанные папки и неизменность ящика не подтверждены.");
    self->redraw();
}

// Opens the one selected mail, shows its messages in a dialog and then takes the host back to the
// list. The reference is copied before the first wait, since a scan clears _selected.
QCoro::Task<> AdvancedServicesPage::messageText()
{
    if (_selected.size() != 1)
        throw FormatError(QStringLiteral("not one mail selected"), kOneMail);
    QPointer<AdvancedServicesPage> self(this);
    const QString reference = *_selected.begin();
    std::exception_ptr failure;
    try {
        Json args = Json::object();
        args["ref"] = reference.toStdString();
        const QString action = QStringLiteral("object.open");
        const Json reply = co_await read(action, std::move(args));
        guard(self);
        QStringList parts;
        for (const Json &message : mapsOf(reply, "messages"))
            parts << QStringLiteral("От: ") + textOf(message, "from") + QStringLiteral("\nТема: ")
                         + textOf(message, "subject") + QStringLiteral("\n\n") + textOf(message, "text");
        const QString text = parts.join(QStringLiteral("\n\n") + QString(8, QChar(0x2500)) + QStringLiteral("\n\n"));
        const DialogBuilder builder = [text](QWidget *parent) {
            auto *view = new QPlainTextEdit;
            view->setObjectName(QStringLiteral("advancedMailText"));
            view->setReadOnly(true);
            view->setPlainText(text);
            return closingDialog(parent, QStringLiteral("advancedMailDialog"), QStringLiteral("Письмо"), view);
        };
        co_await self->dialog(builder);
    } catch (...) {
        // C++ does not allow co_await inside a handler, so the exception is kept here, the way
        // back runs after the block, and the exception is thrown again at the end.
        failure = std::current_exception();
    }
    // Back to the list's first page, also after a failure, while the page can still ask.
    if (self && self->_shown && !self->_accountChanged) {
        try {
            const QString back = QStringLiteral("object.back");
            co_await self->read(back, Json::object());
            guard(self);
            co_await self->scan(false);
        } catch (...) {
            // An error on the way back is reported only if nothing failed earlier; otherwise the
            // first failure is the one the caller gets.
            if (!failure)
                throw;
        }
    }
    if (failure)
        std::rethrow_exception(failure);
}

// Sorts a copy, so _collected keeps the order in which the objects were found.
QCoro::Task<> AdvancedServicesPage::sorted()
{
    QPointer<AdvancedServicesPage> self(this);
    std::vector<Json> objects = _collected;
    // The first member that is a text decides, even if it is empty; an object with none of the
    // three gets an empty key and sorts first. The comparison is case-sensitive by character code,
    // so "Zed" comes before "anna", and equal keys keep their collected order.
    const auto keyOf = [](const Json &object) {
        if (isText(object, "sender"))
            return textOf(object, "sender");
        if (isText(object, "display_text"))
            return textOf(object, "display_text");
        return textOf(object, "subject");
    };
    std::stable_sort(objects.begin(), objects.end(), [&keyOf](const Json &a, const Json &b) {
        return QString::compare(keyOf(a), keyOf(b), Qt::CaseSensitive) < 0;
    });
    const DialogBuilder builder = [objects = std::move(objects)](QWidget *parent) {
        auto *list = new QListView;
        list->setObjectName(QStringLiteral("advancedSortedList"));
        auto *rows = new AdvancedItemsModel(list);
        rows->setSorted(objects);
        list->setModel(rows);
        return closingDialog(parent, QStringLiteral("advancedSortedDialog"),
                             QStringLiteral("Собранные объекты по имени / отправителю"), list);
    };
    co_await dialog(builder);
    guard(self);
}

} // namespace quillon
