/*
 * Checks how ResourceBrowserModel pages through folders, walks up and down and treats failures and
 * overlapping requests, and then how ResourceBrowser draws that model. FakeDevice stands in for
 * the remote side: it records what is asked and replies through a function that a test can replace
 * midway. The model tests start a request, wait in settle() until loading ends, and then compare
 * both the last request and the model's state. The page tests go through clicks and widgets, and
 * keep a plain pointer to the model because the page takes ownership of it.
 */
#include "../network/link_rig.h"
#include "item_views.h"
#include "test_support.h"

#include "async.h"
#include "device_resources.h"
#include "errors.h"
#include "network.h"
#include "resource_browser.h"
#include "resource_browser_model.h"

#include <QAbstractItemView>
#include <QDir>
#include <QLabel>
#include <QPushButton>
#include <QScrollBar>
#include <QSignalSpy>
#include <QTest>
#include <QToolButton>

using namespace zelvora::test;
using quillon::Json;
using quillon::ResourceBrowserModel;

namespace {

// The other device as the browser sees it: answers by the asked value, one
// record per request, optionally held until the test lets it go.
class FakeDevice : public QObject {
    Q_OBJECT
public:
    // In order of arrival. A request is entered before any hold, so one still waiting for its
    // answer is already counted.
    std::vector<std::pair<QString, Json>> asked;
    // Must be set before the first request, since calling an empty std::function throws. A
    // function that throws plays a refusal by the device.
    std::function<Json(const QString &, const Json &)> answer;
    bool holding = false;

    ResourceBrowserModel::Request request()
    {
        QPointer<FakeDevice> self(this);
        // The lambda is not a coroutine itself. It hands everything to respond() as parameters,
        // which the coroutine frame keeps for itself, so a wait does not depend on the lambda
        // still existing.
        return [self](QString action, Json value) { return respond(self, std::move(action), std::move(value)); };
    }
    void letGo()
    {
        // Cleared before the signal, so a request sent while the signal is being delivered is
        // answered without a hold.
        holding = false;
        Q_EMIT released();
    }
    // Needs at least one recorded request; back() on an empty vector is undefined.
    Json lastValue() const { return asked.back().second; }

Q_SIGNALS:
    void released();

private:
    static QCoro::Task<Json> respond(QPointer<FakeDevice> self, QString action, Json value)
    {
        // Stores copies, because both values are still needed for the answer after a possible
        // wait.
        self->asked.emplace_back(action, value);
        if (self->holding) {
            quillon::SignalWait waiting(self.data(), &FakeDevice::released);
            co_await waiting;
        }
        // The answer function is looked up after the wait, so replacing it during a hold changes
        // the reply. An exception from it passes through the task to whoever awaits it.
        co_return self->answer(action, value);
    }
};

Json roots()
{
    // These entries have no "directory" key. They open as folders only because the model is
    // outside a root when it lists them.
    return Json::parse(R"({"roots": [{"id": "r1", "name": "Документы"}, {"id": "r2", "name": "Фото"}], "read_only": true})");
}

// Pages of the folder "a" of three entries per page: after "" -> p1, after "n1" -> p2, after "n2" -> p3.
Json pageOf(const Json &value)
{
    // An absent cursor or path reads as an empty string, which means the first page or the top of
    // the root.
    const std::string after = value.value("after", std::string());
    const std::string path = value.value("path", std::string());
    Json entries = Json::array();
    // Stays null unless a branch sets it. The last page thus has no cursor to go on with, which is
    // what disables the next step.
    Json next;
    // Cursors carry their folder: at the top of the root the first page gives "n1", in folder "b"
    // it gives "b:n1". A cursor taken over from another folder therefore matches neither of the
    // first two branches.
    const std::string prefix = path.empty() ? "" : path + ":";
    if (after.empty()) {
        entries.push_back(Json::parse(R"({"name": "a", "directory": true, "size": 0})"));
        entries.push_back(Json::parse(R"({"name": "notes.txt", "directory": false, "size": 12})"));
        // Has no "size" on purpose; the page test expects it to be drawn as 0 bytes.
        entries.push_back(Json::parse(R"({"name": "без размера.bin", "directory": false})"));
        next = prefix + "n1";
    } else if (after == prefix + "n1") {
        entries.push_back(Json::parse(R"({"name": "b", "directory": true})"));
        next = prefix + "n2";
    } else {
        // Reached by any cursor other than the empty one and the folder's own n1, so a wrong
        // cursor shows up as this page with last.txt.
        entries.push_back(Json::parse(R"({"name": "last.txt", "directory": false, "size": 1})"));
    }
    Json result = Json::object();
    result["entries"] = entries;
    result["next"] = next;
    result["read_only"] = true;
    return result;
}

// The device stands above the model because the model is built from its request function;
// destruction in reverse order lets the device outlive the model.
struct BrowserRig {
    FakeDevice device;
    ResourceBrowserModel model{device.request()};

    BrowserRig()
    {
        device.answer = [](const QString &action, const Json &value) {
            // An action other than "file.resources" is answered as a folder page, so the tests
            // check the action's name separately.
            return action == QLatin1String("file.resources") ? roots() : pageOf(value);
        };
    }
    void settle() { QTRY_VERIFY(!model.loading()); }
    // Leaves the model at the top of r1 on its first page, with an empty cursor, three entries and
    // two requests recorded. It relies on the root list having arrived before items()[0] is read.
    void openRoot()
    {
        model.load();
        settle();
        model.open(model.items()[0]);
        settle();
    }
};

} // namespace

class ResourceBrowserTest : public QObject {
    Q_OBJECT
private Q_SLOTS:
    void listsRootsThenTheFirstPage();
    void nextThenBackShowsTheFirstPageAgain();
    void backFromTheThirdPageAsksForTheSecond();
    void openingAFolderStartsAtItsFirstPage();
    void upWalksBackToTheRoots();
    void itemLines_data();
    void itemLines();
    void refusalKeepsTheShownPage();
    void oneRequestAtATime();
    void resultForALeftViewIsDropped();
    void pageDrawsTheModel();
    void aRereadKeepsTheChosenEntryAndTheScroll();
};

void ResourceBrowserTest::listsRootsThenTheFirstPage()
{
    BrowserRig r;
    QCOMPARE(r.model.heading(), QStringLiteral("Разрешённые папки"));
    r.model.load();
    r.settle();
    QCOMPARE(r.device.asked.front().first, QStringLiteral("file.resources"));
    JSON_COMPARE(r.device.asked.front().second, Json::object());
    QCOMPARE(r.model.items().size(), std::size_t(2));
    QVERIFY(!r.model.canGoUp());
    r.model.open(r.model.items()[0]);
    r.settle();
    QCOMPARE(r.device.asked.back().first, QStringLiteral("file.list"));
    // The whole value is compared, so an extra or missing key fails as well. The first page is
    // asked for with an empty cursor.
    JSON_COMPARE(r.device.lastValue(), Json::parse(R"({"resource": "r1", "path": "", "limit": 20, "after": ""})"));
    // The heading is the root's name, a slash and the path. At the top the path is empty, so it
    // ends with the slash.
    QCOMPARE(r.model.heading(), QStringLiteral("Документы/"));
    QCOMPARE(r.model.items().size(), std::size_t(3));
    QCOMPARE(r.model.next().value_or(QString()), QStringLiteral("n1"));
    QVERIFY(r.model.canGoUp() && r.model.canGoNext() && !r.model.canGoBack());
    // Files do not open.
    const std::size_t asked = r.device.asked.size();
    // Entry 1 is notes.txt; opening it must leave the number of requests as it was.
    r.model.open(r.model.items()[1]);
    QCOMPARE(r.device.asked.size(), asked);
}

void ResourceBrowserTest::nextThenBackShowsTheFirstPageAgain()
{
    BrowserRig r;
    r.openRoot();
    r.model.nextPage();
    r.settle();
    JSON_COMPARE(r.device.lastValue()["after"], Json("n1"));
    // The stack holds the cursors of the pages left behind. The first page's cursor is the empty
    // string, so one step forward gives one empty entry and not an empty stack.
    QCOMPARE(r.model.backStack(), QStringList{QString()});
    r.model.previousPage();
    r.settle();
    // Going back takes that empty cursor off the stack and asks with it, so the page is read anew.
    JSON_COMPARE(r.device.lastValue()["after"], Json(""));
    QCOMPARE(r.model.cursor(), QString());
    QVERIFY(r.model.backStack().isEmpty());
    QCOMPARE(quillon::resourceItemName(r.model.items()[0]), QStringLiteral("a"));
}

void ResourceBrowserTest::backFromTheThirdPageAsksForTheSecond()
{
    BrowserRig r;
    r.openRoot();
    r.model.nextPage();
    r.settle();
    r.model.nextPage();
    r.settle();
    // Now on page three with "" and "n1" on the stack. Going back must take "n1", the last one
    // pushed, which leads to page two with "b".
    JSON_COMPARE(r.device.lastValue()["after"], Json("n2"));
    QVERIFY(!r.model.canGoNext());
    r.model.previousPage();
    r.settle();
    JSON_COMPARE(r.device.lastValue()["after"], Json("n1"));
    QCOMPARE(quillon::resourceItemName(r.model.items()[0]), QStringLiteral("b"));
}

void ResourceBrowserTest::openingAFolderStartsAtItsFirstPage()
{
    BrowserRig r;
    r.openRoot();
    r.model.nextPage();
    r.settle();
    r.model.open(r.model.items()[0]); // "b" on page two
    r.settle();
    // Page two was open at cursor "n1", but a cursor means nothing in another folder, so the
    // request starts over with an empty one and the stack is cleared too.
    JSON_COMPARE(r.device.lastValue(), Json::parse(R"({"resource": "r1", "path": "b", "limit": 20, "after": ""})"));
    QVERIFY(r.model.backStack().isEmpty());
    QCOMPARE(r.model.heading(), QStringLiteral("Документы/b"));
}

void ResourceBrowserTest::upWalksBackToTheRoots()
{
    BrowserRig r;
    r.openRoot();
    // The first page of any folder here begins with the folder "a", so opening entry 0 repeatedly
    // goes down through "a" to "a/a".
    r.model.open(r.model.items()[0]); // a
    r.settle();
    r.model.open(r.model.items()[0]); // a/a
    r.settle();
    QCOMPARE(r.model.path(), QStringLiteral("a/a"));
    // Moves off the first page on purpose: the cursor is now "a/a:n1" and the stack is not empty,
    // so the step up has something to reset.
    r.model.nextPage();
    r.settle();
    r.model.up();
    r.settle();
    QCOMPARE(r.model.path(), QStringLiteral("a"));
    QVERIFY(r.model.backStack().isEmpty());
    JSON_COMPARE(r.device.lastValue()["path"], Json("a"));
    JSON_COMPARE(r.device.lastValue()["after"], Json(""));
    // From "a" this leads to the top of the root, an empty path that is still inside r1. Only the
    // next step up leaves the root.
    r.model.up();
    r.settle();
    QCOMPARE(r.model.path(), QString());
    QVERIFY(r.model.insideRoot());
    r.model.up();
    r.settle();
    QVERIFY(!r.model.insideRoot());
    // Leaving the root forgets its name and asks for the list of roots again, as the two checks
    // below show.
    QVERIFY(!r.model.rootName());
    QCOMPARE(r.device.asked.back().first, QStringLiteral("file.resources"));
    QCOMPARE(r.model.heading(), QStringLiteral("Разрешённые папки"));
}

void ResourceBrowserTest::itemLines_data()
{
    QTest::addColumn<QString>("item");
    QTest::addColumn<bool>("inside");
    QTest::addColumn<bool>("folder");
    QTest::addColumn<QString>("subtitle");
    // Outside a root an entry is a folder even without a "directory" key, and it has no second
    // line.
    QTest::newRow("root") << R"({"id": "r1", "name": "Документы"})" << false << true << QString();
    // A folder's size is ignored; the line names the kind of entry only.
    QTest::newRow("folder") << R"({"name": "a", "directory": true, "size": 4096})" << true << true << QStringLiteral("Папка");
    QTest::newRow("file") << R"({"name": "n", "directory": false, "size": 12})" << true << false << QStringLiteral("12 байт");
    QTest::newRow("file without size") << R"({"name": "n", "directory": false})" << true << false << QStringLiteral("0 байт");
    // Only the JSON value true makes a folder. The number 1 does not, so this entry is a file of 3
    // bytes.
    QTest::newRow("directory not true") << R"({"name": "n", "directory": 1, "size": 3})" << true << false << QStringLiteral("3 байт");
}

void ResourceBrowserTest::itemLines()
{
    QFETCH(QString, item);
    QFETCH(bool, inside);
    QFETCH(bool, folder);
    QFETCH(QString, subtitle);
    const Json value = Json::parse(item.toStdString());
    QCOMPARE(quillon::resourceItemIsFolder(value, inside), folder);
    QCOMPARE(quillon::resourceItemSubtitle(value, inside), subtitle);
}

void ResourceBrowserTest::refusalKeepsTheShownPage()
{
    BrowserRig r;
    r.openRoot();
    // A copy taken before the refusal, so it can be compared with what the model holds afterwards.
    const Json shown = r.model.items();
    r.device.answer = [](const QString &, const Json &) -> Json {
        // The code after the colon decides the text shown: local_root_not_granted becomes the
        // advice to allow the folder on the computer itself.
        throw quillon::ResourceActionFailure(QStringLiteral("Устройство отказало: local_root_not_granted"), false);
    };
    r.model.nextPage();
    r.settle();
    QCOMPARE(r.model.error().value_or(QString()),
             QStringLiteral("Папка не открыта для сети. Разрешите её на самом компьютере."));
    JSON_COMPARE(r.model.items(), shown);
    // The failed step moved nothing. With the cursor still empty and next still "n1", trying again
    // would ask for the same second page.
    QCOMPARE(r.model.cursor(), QString());
    QCOMPARE(r.model.next().value_or(QString()), QStringLiteral("n1"));
    // A later success clears the error.
    r.device.answer = [](const QString &, const Json &value) { return pageOf(value); };
    // Loads the current position again and not the page that was refused.
    r.model.load();
    r.settle();
    QVERIFY(!r.model.error());
}

void ResourceBrowserTest::oneRequestAtATime()
{
    BrowserRig r;
    r.device.holding = true;
    r.model.load();
    QTRY_COMPARE(r.device.asked.size(), std::size_t(1));
    // Sent while the first load is held, this one must be dropped. Had it been queued, it would go
    // out after the release and raise the count to two.
    r.model.load();
    QVERIFY(!r.model.canRefresh());
    r.device.letGo();
    r.settle();
    QCOMPARE(r.device.asked.size(), std::size_t(1));
}

void ResourceBrowserTest::resultForALeftViewIsDropped()
{
    BrowserRig r;
    r.device.holding = true;
    r.model.load();
    QTRY_COMPARE(r.device.asked.size(), std::size_t(1));
    // Closed while the answer is still held, so the reply arrives for a view that is no longer
    // there.
    r.model.close();
    r.device.letGo();
    // Gives the released request a pass of the event loop to finish. Without it the empty list
    // below could simply mean that the answer had not arrived.
    QTest::qWait(0);
    QTRY_COMPARE(r.device.asked.size(), std::size_t(1));
    // The page has gone: nothing is put into it any more.
    QVERIFY(r.model.items().empty());
}

void ResourceBrowserTest::pageDrawsTheModel()
{
    // BrowserRig holds its model by value, but the page has to own one, so the parts are put
    // together here. The device is declared first and outlives the page.
    FakeDevice device;
    device.answer = [](const QString &action, const Json &value) {
        return action == QLatin1String("file.resources") ? roots() : pageOf(value);
    };
    auto model = std::make_unique<ResourceBrowserModel>(device.request());
    // Taken before the move leaves model empty; valid for as long as the page exists.
    ResourceBrowserModel *m = model.get();
    quillon::ResourceBrowser page(std::move(model), QStringLiteral("Рабочий ПК"));
    page.resize(520, 460);
    page.show();
    // The test never calls load(); the page asks for the roots by itself.
    QTRY_VERIFY(!m->loading() && !m->items().empty());
    auto *list = page.findChild<QAbstractItemView *>(QStringLiteral("resourceBrowserList"));
    const auto count = [list] { return list->model()->rowCount(); };
    // A row's text is the name, a line break and the subtitle, as in "a" followed by "Папка".
    const auto text = [list](int row) { return list->model()->index(row, 0).data().toString(); };
    QCOMPARE(count(), 2);
    QCOMPARE(page.findChild<QLabel *>(QStringLiteral("resourceBrowserHeading"))->text(), QStringLiteral("Разрешённые папки"));
    QVERIFY(!page.findChild<QToolButton *>(QStringLiteral("resourceBrowserUp"))->isEnabled());
    QVERIFY(!page.findChild<QWidget *>(QStringLiteral("resourceBrowserNext"))->isVisible());
    page.grab().save(QDir::tempPath() + QStringLiteral("/zelvora_resource_browser_roots.png"));

    clickRow(list, list->model()->index(0, 0));
    QTRY_VERIFY(!m->loading() && m->insideRoot());
    QTRY_COMPARE(count(), 3);
    QCOMPARE(text(1), QStringLiteral("notes.txt\n12 байт"));
    QCOMPARE(text(2), QStringLiteral("без размера.bin\n0 байт"));
    QCOMPARE(text(0), QStringLiteral("a\nПапка"));
    auto *next = page.findChild<QPushButton *>(QStringLiteral("resourceBrowserNext"));
    auto *back = page.findChild<QPushButton *>(QStringLiteral("resourceBrowserBack"));
    // On the first page there is a page after but none before, so only the next button is enabled.
    QVERIFY(next->isVisible() && next->isEnabled() && !back->isEnabled());
    page.grab().save(QDir::tempPath() + QStringLiteral("/zelvora_resource_browser_folder.png"));

    // Another exception type than in the model's refusal test, with the bare code as its text. It
    // must lead to a readable message as well.
    device.answer = [](const QString &, const Json &) -> Json {
        throw quillon::FormatError(QStringLiteral("directory_link_denied"), QStringLiteral("directory_link_denied"));
    };
    next->click();
    QTRY_VERIFY(!m->loading() && m->error());
    auto *error = page.findChild<QLabel *>(QStringLiteral("resourceBrowserError"));
    QVERIFY(error->isVisible());
    QCOMPARE(error->text(), QStringLiteral("Переход по ссылкам запрещён. Откройте для сети исходную папку."));
    // The failed step leaves the three rows of the first page in the list below the error.
    QCOMPARE(count(), 3);
    page.grab().save(QDir::tempPath() + QStringLiteral("/zelvora_resource_browser_error.png"));

    // Set before the click, because going up from the top of the root asks for the roots at once.
    // With none to list, the empty label takes the place of the list.
    device.answer = [](const QString &, const Json &) { return Json::parse(R"({"roots": []})"); };
    page.findChild<QToolButton *>(QStringLiteral("resourceBrowserUp"))->click();
    QTRY_VERIFY(!m->loading() && !m->insideRoot());
    QTRY_VERIFY(page.findChild<QLabel *>(QStringLiteral("resourceBrowserEmpty"))->isVisible());
    QVERIFY(!list->isVisible());
}

// The owner chose an entry far down a folder's page and the page is read
// again: the entries are the same rows, so the choice and the place in the
// list stay; an entry whose size changed is the one row that says so.
void ResourceBrowserTest::aRereadKeepsTheChosenEntryAndTheScroll()
{
    FakeDevice device;
    int changedSize = 17;
    // Captures changedSize by reference, so assigning to it later changes the next answer.
    device.answer = [&changedSize](const QString &action, const Json &) {
        if (action == QLatin1String("file.resources"))
            return roots();
        Json entries = Json::array();
        for (int i = 0; i < ResourceBrowserModel::kPageSize; ++i) {
            const bool folder = i < 15;
            const std::string name = (folder ? "папка " : "файл ") + std::to_string(i);
            // Entries 0 to 14 are folders of size 0, the rest files whose size is their index.
            // Entry 17 starts at 17 like its neighbours would, so only a new changedSize makes it
            // differ.
            entries.push_back(Json{{"name", name}, {"directory", folder}, {"size", folder ? 0 : (i == 17 ? changedSize : i)}});
        }
        return Json{{"entries", entries}, {"next", nullptr}, {"read_only", true}};
    };
    auto model = std::make_unique<ResourceBrowserModel>(device.request());
    ResourceBrowserModel *m = model.get();
    quillon::ResourceBrowser page(std::move(model), QStringLiteral("Рабочий ПК"));
    page.resize(520, 360);
    page.show();
    QTRY_VERIFY(!m->loading() && !m->items().empty());
    auto *list = page.findChild<QAbstractItemView *>(QStringLiteral("resourceBrowserList"));
    clickRow(list, list->model()->index(0, 0));
    QTRY_VERIFY(!m->loading() && m->insideRoot());
    QTRY_COMPARE(list->model()->rowCount(), ResourceBrowserModel::kPageSize);

    // A persistent index follows its row when others move and becomes invalid when the row is
    // removed or the model is reset, so it shows whether the same row survived.
    const QPersistentModelIndex chosen = list->model()->index(12, 0);
    list->setCurrentIndex(chosen);
    QVERIFY(list->selectionModel()->isSelected(chosen));
    QScrollBar *bar = list->verticalScrollBar();
    // The scroll range exists only once the list is laid out; before that setValue() would be
    // clamped to 0.
    QTRY_VERIFY(bar->maximum() > 0);
    bar->setValue(bar->maximum());
    const int readAt = bar->value();
    // The spies start after the choice and the scrolling, so they count only what the rereads
    // cause.
    QSignalSpy reset(list->model(), &QAbstractItemModel::modelReset);
    QSignalSpy removed(list->model(), &QAbstractItemModel::rowsRemoved);
    QSignalSpy inserted(list->model(), &QAbstractItemModel::rowsInserted);
    QSignalSpy changed(list->model(), &QAbstractItemModel::dataChanged);
    QSignalSpy layout(list->model(), &QAbstractItemModel::layoutChanged);
    // Adds up the five ways in which the model could report a change; 0 means that the view was
    // told nothing.
    const auto said = [&] { return reset.size() + removed.size() + inserted.size() + changed.size() + layout.size(); };
    const auto reread = [&] {
        const std::size_t asked = device.asked.size();
        QTest::mouseClick(page.findChild<QToolButton *>(QStringLiteral("resourceBrowserRefresh")), Qt::LeftButton);
        // Waits for a new request as well as for the end of loading, since loading is also false
        // before the click has taken effect.
        QTRY_VERIFY(device.asked.size() > asked && !m->loading());
    };

    reread();
    // The same entries came back, so the model must stay silent; a reset would drop the selection.
    QCOMPARE(said(), 0);
    QVERIFY(chosen.isValid());
    QCOMPARE(list->currentIndex(), QModelIndex(chosen));
    QVERIFY(list->selectionModel()->isSelected(chosen));
    QCOMPARE(bar->value(), readAt);

    changedSize = 4096;
    reread();
    // The spies keep counting across both rereads: 0 from the first and 1 from this one.
    QCOMPARE(said(), 1);
    QCOMPARE(changed.size(), 1);
    // The first argument of dataChanged is the top left index of the changed range, here the row
    // of the file whose size went from 17 to 4096.
    QCOMPARE(changed.at(0).at(0).value<QModelIndex>().row(), 17);
    QCOMPARE(list->model()->index(17, 0).data().toString(), QStringLiteral("файл 17\n4096 байт"));
    QVERIFY(list->selectionModel()->isSelected(chosen));
    QCOMPARE(bar->value(), readAt);
    page.grab().save(QDir::tempPath() + QStringLiteral("/zelvora_resource_browser_reread.png"));
}

ZELVORA_TEST(ResourceBrowserTest)
#include "resource_browser_test.moc"
