#include "../network/link_rig.h"

#include "crypto.h"
#include "desktop_host/channels.h"
#include "desktop_platform.h"
#include "file_exchange.h"

#include <QDir>
#include <QFile>
#include <QTest>

using namespace zelvora::test;
using quillon::FileExchange;
using quillon::Json;

namespace {

// Forty lowercase hex digits, the form that the [a-f0-9]{40} route patterns below accept. The
// refusal test turns it to upper case to get an id of the right length but the wrong form.
const std::string kTransfer = "0123456789abcdef0123456789abcdef01234567";

// The member order matters: link is built from rig and relay, and being declared last it is
// destroyed first, while both still exist.
struct ExchangeRig {
    LinkRig rig;
    RelayStandIn relay;
    std::unique_ptr<quillon::NetworkLink> link;

    // With console true a send is announced as to_host, with false as to_phone. The saveOnPhone
    // tests pass false.
    explicit ExchangeRig(bool console = true)
    {
        // The account routes go in before the identity is adopted, so that a request the link
        // makes while signing in finds an answer.
        relay.setRoutes(accountRoutes());
        link = rig.link(relay.base(), console);
        awaitTask(link->adoptIdentity(signInResult()));
        // Drops whatever the sign-in logged, so the tests start from an empty log.
        relay.clearLog();
    }

    // Puts a file in the rig's temporary home. It serves both for files to send and for the body
    // the relay hands out.
    QString make(const QString &name, const QByteArray &bytes)
    {
        const QString path = rig.home.file(name);
        writeFile(path, bytes);
        return path;
    }

    // A record whose size and hash come from the bytes given here, not from what the relay serves.
    // A mismatch is made by passing different bytes to serve(): a record of "abcdefghij" says size
    // 10, and serving "abc" then delivers only 3.
    Json record(const QByteArray &bytes, const std::string &name = "отчёт.pdf") const
    {
        Json r = Json::object();
        r["id"] = kTransfer;
        r["name"] = name;
        r["size"] = qint64(bytes.size());
        r["sha256"] = quillon::resourceHash(bytes).toStdString();
        r["state"] = "ready";
        r["direction"] = "to_host";
        return r;
    }

    // The content route serves `served`; the announce and receipt routes answer.
    // `length`: a Content-Length of its own, with the body sent chunked.
    void serve(const QByteArray &served, int status = 200, std::optional<qint64> length = std::nullopt)
    {
        // Starts from accountRoutes() again because setRoutes gets the whole table, and the link
        // still needs its account calls answered.
        Json routes = accountRoutes();
        // The reply to an announcement names kTransfer whatever was sent, so the upload and
        // receipt paths below can be fixed. It carries no name, size or hash.
        Json announced = Json::object();
        announced["id"] = kTransfer;
        announced["state"] = "uploading";
        routes.push_back(route(QStringLiteral("POST"), QStringLiteral("/api/transfers"), 200, announced));
        routes.push_back(route(QStringLiteral("POST"), QStringLiteral("/api/files/shared"), 200, announced));
        Json content = route(QStringLiteral("GET"), QString::fromStdString("/api/transfers/" + kTransfer + "/content"), status, Json());
        content["file"] = make(QStringLiteral("served.bin"), served).toStdString();
        // Lets the header and the body disagree. With 11 bytes served and length 10, the header
        // fits a 10-byte record, and only counting the arriving bytes shows the extra one.
        if (length) {
            content["chunked"] = true;
            content["headers"] = Json{{"Content-Length", std::to_string(*length)}};
        }
        // Pushed after the optional changes, because the list takes a copy and later edits to
        // content would not reach it.
        routes.push_back(content);
        routes.push_back(route(QStringLiteral("PUT"), QString::fromStdString("/api/transfers/" + kTransfer + "/content"), 200, Json::object()));
        routes.push_back(route(QStringLiteral("POST"), QString::fromStdString("/api/transfers/" + kTransfer + "/receipt"), 200, Json::object()));
        routes.push_back(route(QStringLiteral("POST"), QString::fromStdString("/api/files/shared/" + kTransfer + "/receipt"), 200, Json::object()));
        relay.setRoutes(routes);
    }

    // The file calls only: a host link talks to its bridge on its own.
    QStringList transferCalls()
    {
        // Entries are whole "METHOD path" strings, so a comparison checks the method, the path and
        // the number of calls at once. An empty list means no file call left the link.
        QStringList calls;
        for (const QString &request : relay.requests())
            if (request.contains(QLatin1String("/api/transfers")) || request.contains(QLatin1String("/api/files")))
                calls << request;
        return calls;
    }

    // The parsed body of the first logged request equal to "METHOD path", or a null Json when
    // there is none. When the same request is repeated, the earlier one wins unless the log is
    // cleared between them. The body has to be JSON, so this does not suit uploads.
    Json bodyOf(const QString &request)
    {
        for (const Json &entry : relay.log())
            if (QString::fromStdString(entry["method"].get<std::string>() + " " + entry["path"].get<std::string>()) == request)
                return Json::parse(entry["body"].get<std::string>());
        return Json();
    }
};

// A route matched by pattern and answered by a named action of the relay instead of a fixed body.
// It is for tests where one call must see what an earlier one changed.
Json actionRoute(const char *method, const QString &pattern, const char *action)
{
    Json r = Json::object();
    r["method"] = method;
    r["pattern"] = pattern.toStdString();
    r["action"] = action;
    return r;
}

// The host's file chooser, answering every call with `answer`.
struct Chooser {
    desktop_host::Messenger messenger;
    QStringList methods;
    explicit Chooser(const desktop_host::ChannelValue &answer)
    {
        // The handler captures this to record the method names, so a Chooser has to stay alive and
        // in place while calls can arrive.
        messenger.setMethodHandler(QStringLiteral("zelvora/desktop"),
                                   [this, answer](const desktop_host::MethodCall &call, desktop_host::Reply reply) {
                                       methods << call.method;
                                       reply.success(answer);
                                   });
        // The messenger is registered for the whole process, not for one exchange, which is why
        // choose() can be static and still reach it.
        quillon::DesktopPlatform::useMessenger(&messenger);
    }
    // Unregisters before the messenger member is destroyed, so no pointer to it stays behind for
    // the next test.
    ~Chooser() { quillon::DesktopPlatform::useMessenger(nullptr); }
};

// Hidden files are listed too, so a leftover partial file with a leading dot would show up. A
// folder that does not exist gives an empty list as well.
QStringList filesIn(const QString &folder) { return QDir(folder).entryList(QDir::Files | QDir::Hidden); }

} // namespace

// QtTest runs a slot once for each row of the _data slot with the same name, so the two names have
// to be changed together.
class FileExchangeTest : public QObject {
    Q_OBJECT
private Q_SLOTS:
    void sizeLabels_data();
    void sizeLabels();
    void sendAnnouncesThenUploads();
    void sendRefusesBeforeAnyCall_data();
    void sendRefusesBeforeAnyCall();
    void sharedListAndHostDirection();
    void refusedUploadShowsShortReplies();
    void fetchStoresTheCheckedFile();
    void fetchKeepsAnExistingFile();
    void fetchFailuresLeaveNoPart_data();
    void fetchFailuresLeaveNoPart();
    void fetchRefusesRecordsFirst_data();
    void fetchRefusesRecordsFirst();
    void saveConfirmsAfterStoring();
    void photoIsFiledBeforeTheReceipt();
    void addressNeedsHttps();
    void chooseNamesTheLastComponent_data();
    void chooseNamesTheLastComponent();
    void sharedListSaveAndDelete();
    void sharedListReplies_data();
    void sharedListReplies();
};

// The rows sit on both sides of the unit changes: 1023 still shows whole bytes and 1024 becomes
// 1.0 of the next unit. 1536 / 1024 = 1.5 shows the decimal, and 26,214,400 / 1,048,576 = 25.0 is
// the limit used for sending.
void FileExchangeTest::sizeLabels_data()
{
    QTest::addColumn<qint64>("bytes");
    QTest::addColumn<QString>("label");
    QTest::newRow("1023") << qint64(1023) << "1023 Б";
    QTest::newRow("1024") << qint64(1024) << "1.0 КиБ";
    QTest::newRow("1536") << qint64(1536) << "1.5 КиБ";
    QTest::newRow("1 MiB") << qint64(1'048'576) << "1.0 МиБ";
    QTest::newRow("25 MiB") << qint64(26'214'400) << "25.0 МиБ";
}

void FileExchangeTest::sizeLabels()
{
    QFETCH(qint64, bytes);
    QFETCH(QString, label);
    QCOMPARE(quillon::fileSize(bytes), label);
}

void FileExchangeTest::sendAnnouncesThenUploads()
{
    ExchangeRig r;
    const QByteArray bytes = "содержимое файла";
    // Nothing is downloaded here, so the served body is empty. Only the announce and upload routes
    // matter.
    r.serve({});
    std::vector<std::pair<qint64, qint64>> steps;
    FileExchange exchange(*r.link);
    const Json result = awaitTask(exchange.send(r.make(QStringLiteral("local.txt"), bytes), QStringLiteral("отчёт.txt"),
                                                QStringLiteral("host-1"), [&](qint64 sent, qint64 total) { steps.emplace_back(sent, total); }));
    // The relay's reply holds just the id and the state, so the name and size in the result have
    // to be added by send().
    JSON_COMPARE(result["id"], Json(kTransfer));
    JSON_COMPARE(result["name"], Json("отчёт.txt"));
    JSON_COMPARE(result["size"], Json(qint64(bytes.size())));
    JSON_COMPARE(result["state"], Json("uploading"));
    const Json announce = r.bodyOf(QStringLiteral("POST /api/transfers"));
    // Compared as text, so the order of the keys is checked along with the values. The size counts
    // UTF-8 bytes, not letters: 15 Cyrillic letters and a space make 31.
    QCOMPARE(QString::fromStdString(announce.dump()),
             QString::fromStdString(R"({"host_id":"host-1","direction":"to_host","name":"отчёт.txt","size":)"
                                    + std::to_string(bytes.size()) + R"(,"sha256":")"
                                    + quillon::resourceHash(bytes).toStdString() + "\"}"));
    // Takes the PUT entry straight from the log, because its body is raw bytes that bodyOf() could
    // not parse and its headers are needed too.
    Json put;
    for (const Json &entry : r.relay.log())
        if (entry["method"] == "PUT")
            put = entry;
    QCOMPARE(QByteArray::fromStdString(put["body"].get<std::string>()), bytes);
    JSON_COMPARE(put["headers"]["authorization"], Json("Bearer token-0123456789abcdef"));
    JSON_COMPARE(put["headers"]["content-type"], Json("application/octet-stream"));
    QVERIFY(!steps.empty());
    // Only the last progress step is fixed, here (31, 31). How many steps come before it is left
    // open.
    QCOMPARE(steps.back(), std::make_pair(qint64(bytes.size()), qint64(bytes.size())));
}

void FileExchangeTest::sendRefusesBeforeAnyCall_data()
{
    QTest::addColumn<qint64>("size");
    QTest::addColumn<QString>("name");
    QTest::addColumn<QString>("failure");
    // The empty file and the oversized one share a single message.
    const QString size = QStringLiteral("Выберите непустой файл до 25 МиБ");
    QTest::newRow("empty file") << qint64(0) << "a.txt" << size;
    // 25 × 1,048,576 is 26,214,400, so this is the first size past the limit.
    QTest::newRow("one byte over 25 MiB") << qint64(26'214'401) << "a.txt" << size;
    // CON is a reserved device name on Windows, even with an extension. The 3-byte size is valid
    // in this row and the next, so only the name can cause the refusal.
    QTest::newRow("device name") << qint64(3) << "con.txt" << "Недопустимое имя файла";
    QTest::newRow("slash") << qint64(3) << "a/b.txt" << "Недопустимое имя файла";
}

void FileExchangeTest::sendRefusesBeforeAnyCall()
{
    QFETCH(qint64, size);
    QFETCH(QString, name);
    QFETCH(QString, failure);
    ExchangeRig r;
    r.serve({});
    r.relay.clearLog();
    FileExchange exchange(*r.link);
    const QString file = r.make(QStringLiteral("local.bin"), QByteArray(size, 'z'));
    QCOMPARE(failureOf(exchange.send(file, name, QStringLiteral("host-1"), {})), failure);
    // An empty list shows that the checks run before the announcement, so the relay never holds a
    // transfer that will get no content.
    QCOMPARE(r.transferCalls(), QStringList());
}

void FileExchangeTest::sharedListAndHostDirection()
{
    // A link that is not a console, so the same send() announces the opposite direction.
    ExchangeRig r(false);
    r.serve({});
    FileExchange exchange(*r.link);
    const QString file = r.make(QStringLiteral("local.txt"), "abc");
    awaitTask(exchange.send(file, QStringLiteral("a.txt"), QStringLiteral("phone-1"), {}));
    JSON_COMPARE(r.bodyOf(QStringLiteral("POST /api/transfers"))["direction"], Json("to_phone"));
    // Without this the upload found at the end could be the one from the first send.
    r.relay.clearLog();
    // The last argument sends to the shared list. The recipient is then left out: the exact body
    // below has neither host_id nor direction, though the content still goes up by the ordinary
    // transfer path.
    awaitTask(exchange.send(file, QStringLiteral("a.txt"), QStringLiteral("ignored"), {}, std::nullopt, true));
    const Json shared = r.bodyOf(QStringLiteral("POST /api/files/shared"));
    QCOMPARE(QString::fromStdString(shared.dump()),
             QString::fromStdString(R"({"name":"a.txt","size":3,"sha256":")" + quillon::resourceHash("abc").toStdString() + "\"}"));
    QVERIFY(r.transferCalls().contains(QString::fromStdString("PUT /api/transfers/" + kTransfer + "/content")));
}

void FileExchangeTest::refusedUploadShowsShortReplies()
{
    ExchangeRig r;
    Json routes = accountRoutes();
    Json announced = Json::object();
    announced["id"] = kTransfer;
    routes.push_back(route(QStringLiteral("POST"), QStringLiteral("/api/transfers"), 200, announced));
    Json tooLarge = route(QStringLiteral("PUT"), QString::fromStdString("/api/transfers/" + kTransfer + "/content"), 413, Json());
    // At 600 characters the reply is too long to show, so the message ends after the status. The
    // 15-character reply further down is appended in full. The exact limit between them is not
    // fixed here.
    tooLarge["raw"] = std::string(600, 'x');
    routes.push_back(tooLarge);
    r.relay.setRoutes(routes);
    FileExchange exchange(*r.link);
    const QString file = r.make(QStringLiteral("local.txt"), "abc");
    QCOMPARE(failureOf(exchange.send(file, QStringLiteral("a.txt"), QStringLiteral("host-1"), {})),
             QStringLiteral("Не удалось отправить файл (413): "));
    tooLarge["raw"] = "Слишком большой";
    // The list holds a copy of the route, so the changed one has to replace it. back() is the
    // upload route only because it was pushed last.
    routes.back() = tooLarge;
    r.relay.setRoutes(routes);
    QCOMPARE(failureOf(exchange.send(file, QStringLiteral("a.txt"), QStringLiteral("host-1"), {})),
             QStringLiteral("Не удалось отправить файл (413): Слишком большой"));
}

void FileExchangeTest::fetchStoresTheCheckedFile()
{
    ExchangeRig r;
    // A body large enough that progress may come in several steps.
    const QByteArray bytes(200'000, 'q');
    r.serve(bytes);
    FileExchange exchange(*r.link);
    // Neither inbox nor inbox/one exists yet, so fetch() has to create both.
    const QString folder = r.rig.home.file(QStringLiteral("inbox/one"));
    qint64 last = 0;
    const QString stored = awaitTask(exchange.fetch(r.record(bytes), folder, [&](qint64 got, qint64 total) {
        // A failed QCOMPARE here leaves only the lambda. QtTest still records the failure, but the
        // fetch goes on.
        QCOMPARE(total, qint64(bytes.size()));
        last = got;
    }));
    QCOMPARE(stored, folder + QStringLiteral("/отчёт.pdf"));
    QCOMPARE(readFile(stored), bytes);
    QCOMPARE(last, qint64(bytes.size()));
    // The stored file is alone in the folder, so no partial download is left next to it.
    QCOMPARE(filesIn(folder), QStringList({"отчёт.pdf"}));
}

void FileExchangeTest::fetchKeepsAnExistingFile()
{
    ExchangeRig r;
    const QByteArray bytes = "same";
    r.serve(bytes);
    const QString folder = r.rig.home.file(QStringLiteral("inbox"));
    QDir().mkpath(folder);
    writeFile(folder + QStringLiteral("/отчёт.pdf"), bytes);
    FileExchange exchange(*r.link);
    // A file with the same name and the right content counts as already fetched: its path is
    // returned and the relay is not asked.
    QCOMPARE(awaitTask(exchange.fetch(r.record(bytes), folder)), folder + QStringLiteral("/отчёт.pdf"));
    QCOMPARE(r.transferCalls(), QStringList());
    // As long as "same", four bytes, so the size cannot tell the two apart and the content has to
    // be compared.
    writeFile(folder + QStringLiteral("/отчёт.pdf"), "diff");
    QCOMPARE(failureOf(exchange.fetch(r.record(bytes), folder)),
             QStringLiteral("Файл с таким именем уже существует. Он не перезаписан."));
    QCOMPARE(readFile(folder + QStringLiteral("/отчёт.pdf")), QByteArray("diff"));
}

void FileExchangeTest::fetchFailuresLeaveNoPart_data()
{
    QTest::addColumn<QByteArray>("served");
    QTest::addColumn<int>("status");
    QTest::addColumn<QString>("failure");
    QTest::addColumn<bool>("chunked");
    // One message covers both a status other than 200 and a length that differs from the record,
    // whose size is 10 in these rows.
    const QString unavailable = QStringLiteral("Файл пока недоступен или размер не совпадает");
    QTest::newRow("longer than the record") << QByteArray("abcdefghij!") << 200 << unavailable << false;
    // The announced length matches, but the body goes on past it.
    QTest::newRow("one byte more than announced") << QByteArray("abcdefghij!") << 200 << "Превышен размер файла" << true;
    // The 3 bytes come with a true length, so this row fails on the size check and not on the
    // hash.
    QTest::newRow("shorter") << QByteArray("abc") << 200 << unavailable << false;
    // The body is exactly right here, so the refusal can come only from the status.
    QTest::newRow("not ready") << QByteArray("abcdefghij") << 404 << unavailable << false;
    // Ten bytes like the record but in capitals. Status and length pass, and only the hash tells
    // them apart.
    QTest::newRow("other content") << QByteArray("ABCDEFGHIJ") << 200 << "Проверка SHA-256 не пройдена" << false;
}

void FileExchangeTest::fetchFailuresLeaveNoPart()
{
    QFETCH(QByteArray, served);
    QFETCH(int, status);
    QFETCH(QString, failure);
    QFETCH(bool, chunked);
    ExchangeRig r;
    // A chunked row announces the record's 10 bytes whatever it serves. The others leave the
    // length to the relay.
    r.serve(served, status, chunked ? std::optional<qint64>(10) : std::nullopt);
    FileExchange exchange(*r.link);
    const QString folder = r.rig.home.file(QStringLiteral("inbox"));
    QCOMPARE(failureOf(exchange.fetch(r.record("abcdefghij"), folder)), failure);
    QCOMPARE(filesIn(folder), QStringList());
}

void FileExchangeTest::fetchRefusesRecordsFirst_data()
{
    QTest::addColumn<QString>("change");
    QTest::addColumn<QString>("failure");
    QTest::newRow("size 0") << "size 0" << "Недопустимый размер";
    // The text "3" is the true size of "abc", so what is refused is the type and not the value.
    QTest::newRow("size as text") << "size text" << "Недопустимый размер";
    QTest::newRow("upper-case id") << "id" << "Недопустимая передача";
    QTest::newRow("device name") << "name" << "Недопустимая передача";
}

void FileExchangeTest::fetchRefusesRecordsFirst()
{
    QFETCH(QString, change);
    QFETCH(QString, failure);
    ExchangeRig r;
    Json record = r.record("abc");
    // The final branch takes every value not named above it, so a new row needs a branch of its
    // own or it will test the device name instead.
    if (change == "size 0")
        record["size"] = 0;
    else if (change == "size text")
        record["size"] = "3";
    else if (change == "id")
        record["id"] = QString::fromStdString(kTransfer).toUpper().toStdString();
    else
        record["name"] = "NUL.txt";
    FileExchange exchange(*r.link);
    const QString folder = r.rig.home.file(QStringLiteral("inbox"));
    QCOMPARE(failureOf(exchange.fetch(record, folder)), failure);
    // The record is judged before anything is touched: no folder is made and, as the next check
    // shows, no request is sent.
    QVERIFY(!QFileInfo::exists(folder));
    QCOMPARE(r.transferCalls(), QStringList());
}

void FileExchangeTest::saveConfirmsAfterStoring()
{
    ExchangeRig r(false);
    const QByteArray bytes = "photo bytes";
    r.serve(bytes);
    FileExchange exchange(*r.link);
    Json record = r.record(bytes, "IMG_1.jpg");
    QVERIFY(awaitTask(exchange.saveOnPhone(record)));
    // Received files lie in a folder named after the transfer id, which keeps two transfers with
    // equal file names apart.
    const QString stored = r.rig.profile + QString::fromStdString("/received_files/" + kTransfer + "/IMG_1.jpg");
    QCOMPARE(readFile(stored), bytes);
    // The receipt carries the hash of the bytes, so the relay learns what was stored and not just
    // that something was.
    JSON_COMPARE(r.bodyOf(QString::fromStdString("POST /api/transfers/" + kTransfer + "/receipt")),
                 Json::parse("{\"sha256\": \"" + quillon::resourceHash(bytes).toStdString() + "\"}"));

    // A photo whose metadata the archive refuses: kept, not confirmed.
    r.relay.clearLog();
    // The same record again, now as a photo. Its file is already stored with matching bytes, so no
    // download follows, and the empty call list below also proves that no receipt went out.
    record["kind"] = "photo";
    record["photo"] = Json::parse(R"({"originals": true, "taken": -1})");
    QCOMPARE(failureOf(exchange.saveOnPhone(record)), QStringLiteral("Недопустимые метаданные фототеки"));
    QCOMPARE(readFile(stored), bytes);
    QCOMPARE(r.transferCalls(), QStringList());
    // Marking the record as shared moves the receipt to the shared path. It is the only call,
    // since the content is still there from the first save.
    record["shared"] = true;
    record["photo"] = Json::parse(R"({"originals": true, "taken": 0, "media_id": 4, "batch": "0123456789abcdef0123456789abcdef", "original_name": "IMG_1.jpg", "mime": "image/jpeg"})");
    QVERIFY(awaitTask(exchange.saveOnPhone(record)));
    QCOMPARE(r.transferCalls(), QStringList({QString::fromStdString("POST /api/files/shared/" + kTransfer + "/receipt")}));
    QVERIFY(QFile::exists(r.rig.profile + QStringLiteral("/photo-library/records/") + QString::fromStdString(kTransfer) + QStringLiteral(".json")));

    // The receiving folder replaced by a link.
    const QString outside = r.rig.home.file(QStringLiteral("outside"));
    QDir().mkpath(outside);
    // The real folder has to go first, because the link is created under its name.
    QVERIFY(QDir(r.rig.profile + QStringLiteral("/received_files")).removeRecursively());
    QVERIFY(QFile::link(outside, r.rig.profile + QStringLiteral("/received_files")));
    QCOMPARE(failureOf(exchange.saveOnPhone(record)), QStringLiteral("Небезопасная папка получения"));
    // An empty target shows that the save stopped before writing through the link.
    QCOMPARE(QDir(outside).entryList(QDir::NoDotAndDotDot | QDir::AllEntries), QStringList());
}

void FileExchangeTest::photoIsFiledBeforeTheReceipt()
{
    ExchangeRig r(false);
    const QByteArray bytes = "jpeg bytes";
    // Built by hand because serve() would install a receipt route that succeeds.
    Json routes = accountRoutes();
    Json content = route(QStringLiteral("GET"), QString::fromStdString("/api/transfers/" + kTransfer + "/content"), 200, Json());
    content["file"] = r.make(QStringLiteral("served.bin"), bytes).toStdString();
    routes.push_back(content);
    // The failing receipt makes the order visible. If it were sent first, the save would end there
    // and the library checks below would find nothing. Its detail text becomes the error the
    // caller sees.
    routes.push_back(route(QStringLiteral("POST"), QString::fromStdString("/api/transfers/" + kTransfer + "/receipt"), 502,
                           Json::parse(R"({"detail": "Сбой квитанции"})")));
    r.relay.setRoutes(routes);
    FileExchange exchange(*r.link);
    Json record = r.record(bytes, "IMG_2.jpg");
    record["kind"] = "photo";
    // The time is in milliseconds: 1,714,564,800 seconds is noon UTC on 1 May 2024, hence the
    // 2024-05 folder below. Noon keeps the month the same in any time zone.
    record["photo"] = Json::parse(R"({"originals": true, "taken": 1714564800000, "media_id": 5, "batch": "0123456789abcdef0123456789abcdef", "original_name": "IMG_2.jpg", "mime": "image/jpeg"})");
    QCOMPARE(failureOf(exchange.saveOnPhone(record)), QStringLiteral("Сбой квитанции"));
    // The receipt was asked for only after the photo and its record were filed.
    QCOMPARE(r.transferCalls().filter(QStringLiteral("receipt")).size(), 1);
    const QString library = r.rig.profile + QStringLiteral("/photo-library");
    // The original is filed under its content hash and keeps only the extension of its name.
    QCOMPARE(readFile(library + QStringLiteral("/originals/2024-05/") + quillon::resourceHash(bytes) + QStringLiteral(".jpg")), bytes);
    QVERIFY(QFile::exists(library + QStringLiteral("/records/") + QString::fromStdString(kTransfer) + QStringLiteral(".json")));
}

void FileExchangeTest::addressNeedsHttps()
{
    ExchangeRig r;
    // The record is valid, so the plain HTTP address is the only reason for the refusal.
    r.link->setBase(QUrl(QStringLiteral("http://relay.example/")));
    FileExchange exchange(*r.link);
    QCOMPARE(failureOf(exchange.fetch(r.record("abc"), r.rig.home.file(QStringLiteral("inbox")))), QStringLiteral("Нужен HTTPS"));
    // The base has a path of its own, and the relative path has to be added after it, not put in
    // its place.
    r.link->setBase(QUrl(QStringLiteral("https://relay.example/base/")));
    QCOMPARE(exchange.uri(QStringLiteral("api/transfers/x/content")).toString(),
             QStringLiteral("https://relay.example/base/api/transfers/x/content"));
}

void FileExchangeTest::chooseNamesTheLastComponent_data()
{
    QTest::addColumn<bool>("cancelled");
    QTest::addColumn<QString>("path");
    QTest::addColumn<QString>("name");
    // Backslashes have to be treated as separators too, whatever system the tests run on.
    QTest::newRow("windows path") << false << QStringLiteral("C:\\Users\\owner\\отчёт.pdf") << QStringLiteral("отчёт.pdf");
    QTest::newRow("path of this computer") << false << QStringLiteral("/home/owner/план.txt") << QStringLiteral("план.txt");
    QTest::newRow("bare name") << false << QStringLiteral("a.txt") << QStringLiteral("a.txt");
    // A cancelled dialog answers with a null value and the next row with an empty string. Both
    // have to end as no choice.
    QTest::newRow("cancelled") << true << QString() << QString();
    QTest::newRow("empty path") << false << QString() << QString();
}

void FileExchangeTest::chooseNamesTheLastComponent()
{
    QFETCH(bool, cancelled);
    QFETCH(QString, path);
    QFETCH(QString, name);
    Chooser chooser(cancelled ? desktop_host::ChannelValue() : desktop_host::ChannelValue(path));
    const std::optional<quillon::FileChoice> chosen = awaitTask(FileExchange::choose());
    QCOMPARE(chooser.methods, QStringList({"chooseFile"}));
    // An empty expected name marks the rows where nothing is chosen.
    if (name.isEmpty()) {
        QVERIFY(!chosen);
        return;
    }
    QVERIFY(chosen);
    // Only the name is cut from the path. The path itself comes back unchanged, separators
    // included.
    QCOMPARE(chosen->path, path);
    QCOMPARE(chosen->name, name);
}

void FileExchangeTest::sharedListSaveAndDelete()
{
    ExchangeRig r(false);
    Json state = Json::object();
    // Ties the link's token to a device id, which the relay needs to answer per device, as in
    // saved_on_this_device.
    state["devices_by_token"]["token-0123456789abcdef"] = Json::parse(R"({"id": "dev-1"})");
    r.relay.setState(state);
    Json routes = accountRoutes();
    routes.push_back(actionRoute("POST", QStringLiteral("/api/files/shared"), "transfer_shared_announce"));
    routes.push_back(actionRoute("GET", QStringLiteral("/api/files/shared"), "transfer_shared_list"));
    routes.push_back(actionRoute("POST", QStringLiteral("/api/files/shared/[a-f0-9]{40}/receipt"), "transfer_shared_receipt"));
    // Any method matches, since send() uploads with PUT and saveOnPhone() downloads with GET on
    // this same path.
    routes.push_back(actionRoute("*", QStringLiteral("/api/transfers/[a-f0-9]{40}/content"), "transfer_content"));
    routes.push_back(actionRoute("DELETE", QStringLiteral("/api/transfers/[^/]+"), "transfer_delete"));
    r.relay.setRoutes(routes);
    FileExchange exchange(*r.link);
    const QString file = r.make(QStringLiteral("local.txt"), "общий файл");
    const Json sent = awaitTask(exchange.send(file, QStringLiteral("общий.txt"), QString(), {}, std::nullopt, true));
    // The relay issues the id here, so the paths below are built from it and not from kTransfer.
    const std::string id = sent["id"].get<std::string>();

    Json items = awaitTask(exchange.sharedFiles());
    QCOMPARE(items.size(), std::size_t(1));
    JSON_COMPARE(items[0]["name"], Json("общий.txt"));
    JSON_COMPARE(items[0]["state"], Json("ready"));
    JSON_COMPARE(items[0]["shared"], Json(true));
    JSON_COMPARE(items[0]["can_delete"], Json(true));
    JSON_COMPARE(items[0]["saved_on_this_device"], Json(false));

    QVERIFY(awaitTask(exchange.saveOnPhone(items[0])));
    QCOMPARE(readFile(r.rig.profile + QString::fromStdString("/received_files/" + id) + QStringLiteral("/общий.txt")),
             QByteArray("общий файл"));
    // The list is requested again because items is a snapshot. The flag turns from false to true
    // through the receipt that saveOnPhone() sent.
    JSON_COMPARE(awaitTask(exchange.sharedFiles())[0]["saved_on_this_device"], Json(true));

    awaitTask(exchange.deleteTransfer(QString::fromStdString(id)));
    JSON_COMPARE(awaitTask(exchange.sharedFiles()), Json::array());
    // Deleting twice is not silently accepted: the relay no longer knows the id, and its 404
    // appears in the message.
    QCOMPARE(failureOf(exchange.deleteTransfer(QString::fromStdString(id))), QStringLiteral("Удаление не выполнено (404)"));
    // The saved copy stays on the device.
    QVERIFY(QFile::exists(r.rig.profile + QString::fromStdString("/received_files/" + id) + QStringLiteral("/общий.txt")));

    // An id that is not the relay's form never reaches an address.
    r.relay.clearLog();
    // The id becomes part of a request path, so one with slashes and dots has to be refused before
    // a request is built.
    QCOMPARE(failureOf(exchange.deleteTransfer(QStringLiteral("../../api/me"))), QStringLiteral("Недопустимая передача"));
    QCOMPARE(r.transferCalls(), QStringList());
}

void FileExchangeTest::sharedListReplies_data()
{
    QTest::addColumn<QByteArray>("reply");
    QTest::addColumn<QByteArray>("items");
    QTest::addColumn<QString>("failure");
    QTest::newRow("bare list") << QByteArray(R"([{"id": "a"}])") << QByteArray(R"([{"id": "a"}])") << QString();
    QTest::newRow("items") << QByteArray(R"({"items": [{"id": "b"}]})") << QByteArray(R"([{"id": "b"}])") << QString();
    // An object without items counts as an empty list, while the next row, where items has the
    // wrong type, is an error.
    QTest::newRow("no items") << QByteArray("{}") << QByteArray("[]") << QString();
    QTest::newRow("items not a list") << QByteArray(R"({"items": 5})") << QByteArray()
                                      << QStringLiteral("Сервер вернул список файлов в неверном виде");
}

void FileExchangeTest::sharedListReplies()
{
    QFETCH(QByteArray, reply);
    QFETCH(QByteArray, items);
    QFETCH(QString, failure);
    ExchangeRig r;
    Json routes = accountRoutes();
    routes.push_back(route(QStringLiteral("GET"), QStringLiteral("/api/files/shared"), 200, Json::parse(reply.toStdString())));
    r.relay.setRoutes(routes);
    FileExchange exchange(*r.link);
    // Has to return here: the failure row has empty items, which would not parse as JSON below.
    if (!failure.isEmpty()) {
        QCOMPARE(failureOf(exchange.sharedFiles()), failure);
        return;
    }
    JSON_COMPARE(awaitTask(exchange.sharedFiles()), Json::parse(items.toStdString()));
}

ZELVORA_TEST(FileExchangeTest)
#include "file_exchange_test.moc"
