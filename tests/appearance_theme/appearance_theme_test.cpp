/*
 * Exercises the choice of a colour palette from the stored file to the painted pixel. An
 * AppearanceController loads and stores the choice in appearance-v1.json and emits changed after
 * an apply(); an AppearanceApp root listens to a controller, builds a theme from the palette and a
 * base theme, and puts it in force for the widgets below it. Helpers such as skinColor find that
 * root from a widget and translate the default look's fixed colours. Cases about storage put the
 * controller on a temporary folder, while cases about colours use a memory-only one. Because
 * apply() is a coroutine, it is run through runNow or VERIFY_DONE, which also demand that it
 * completes without the event loop turning.
 */
#include "test_support.h"

#include "appearance_theme.h"
#include "async.h"
#include "errors.h"
#include "json_types.h"
#include "paint_threads.h"

#include <QApplication>
#include <QCheckBox>
#include <QComboBox>
#include <QProgressBar>
#include <QToolButton>
#include <QDir>
#include <QFile>
#include <QFileInfo>
#include <QFontDatabase>
#include <QFontInfo>
#include <QHBoxLayout>
#include <QImage>
#include <QLabel>
#include <QLineEdit>
#include <QListWidget>
#include <QPainter>
#include <QPushButton>
#include <QScrollBar>
#include <QSignalSpy>
#include <QThreadPool>
#include <QVBoxLayout>

#include <unistd.h>

#include <optional>

using namespace quillon;
using zelvora::test::readFile;
using zelvora::test::TempHome;
using zelvora::test::writeFile;

namespace {

// Runs a task that finishes without waiting on the loop; its failure text, if any.
std::optional<QString> runNow(QCoro::Task<> task)
{
    std::optional<QString> failure;
    bool done = false;
    // The wrapper gets the task and the flag as parameters, not as captures: parameters are kept
    // in the coroutine frame, while captures would live in the lambda object, a temporary that is
    // gone at the end of this statement.
    runDetached(
        [](QCoro::Task<> inner, bool &finished) -> QCoro::Task<> {
            co_await std::move(inner);
            finished = true;
        }(std::move(task), done),
        [&](const QString &text) { failure = text; });
    // Neither flag nor failure set means the task is suspended, waiting for something only the
    // loop would deliver. That counts as a failure here, under a text of its own so that a caller
    // can tell it from a real one.
    if (!done && !failure)
        failure = QStringLiteral("still running");
    return failure;
}

// Has to be a macro: QVERIFY2 returns from the function it stands in, so it must expand inside the
// test slot to end it. The do-while makes it a single statement, which lets it follow an if
// without braces. The task is evaluated once, so a named task has to be moved in.
#define VERIFY_DONE(task)                                                                                  \
    do {                                                                                                   \
        const std::optional<QString> failure_ = runNow(task);                                              \
        QVERIFY2(!failure_, failure_ ? qPrintable(*failure_) : "");                                        \
    } while (false)

// Leftovers of an unfinished write. Hidden is asked for as well, or a temporary file whose name
// starts with a dot would be missed. A path that is not a folder also gives an empty list, so
// callers that may meet one check for that first.
QStringList temporaryFiles(const QString &folder)
{
    return QDir(folder).entryList({QStringLiteral("*.tmp")}, QDir::Files | QDir::Hidden);
}

// Spaces after a JSON value are legal, so the file grows to an exact size while its meaning stays
// the same. Content already longer than the size is returned unchanged.
QByteArray padTo(QByteArray json, int size)
{
    while (json.size() < size)
        json.append(' ');
    return json;
}

// A sample of the kinds of widgets screens are made of, some drawing the
// default look's fixed colours through skinColor.
class SkinSwatch : public QWidget {
public:
    // Wide enough for the seven bars of paintEvent: the last one starts at 6 * 31 = 186 and ends
    // at 216, within the 220.
    explicit SkinSwatch(QWidget *parent = nullptr) : QWidget(parent) { setFixedSize(220, 36); }

protected:
    void paintEvent(QPaintEvent *) override
    {
        QPainter painter(this);
        // The order matters to everyPaletteDrawsTheSampleTree, which looks for white at index 5.
        // Moving an entry means changing the offset there.
        const QRgb colours[] = {defaultLook::darkInk, defaultLook::orangeAccent, defaultLook::warmBackground,
                                defaultLook::mutedText, defaultLook::paleGreen,  defaultLook::white,
                                defaultLook::paleWarm};
        int x = 0;
        for (QRgb colour : colours) {
            // The colour is looked up during painting and not kept, so a repaint after a palette
            // change is enough to show the new one.
            painter.fillRect(x, 0, 30, 36, skinColor(this, QColor::fromRgba(colour)));
            x += 31;
        }
    }
};

// Returns a page without a parent; the caller hands it to a root. Tests find parts of it by object
// name, by type or by the "skin" property, so renaming or dropping a part can break them.
QWidget *sampleTree()
{
    auto *page = new QWidget;
    auto *column = new QVBoxLayout(page);
    // The 12 pixels at the bottom stay bare, which lets the pixel test read the window background
    // near the lower right corner.
    column->setContentsMargins(0, 0, 0, 12);

    auto *bar = new QLabel(QStringLiteral("Зельвора · ваши идеи с Codex"));
    bar->setObjectName(QStringLiteral("sampleAppBar"));
    bar->setProperty("skin", QStringLiteral("appBar"));
    bar->setContentsMargins(12, 10, 12, 10);
    column->addWidget(bar);

    auto *body = new QWidget;
    auto *bodyColumn = new QVBoxLayout(body);
    bodyColumn->setContentsMargins(12, 0, 12, 0);
    column->addWidget(body, 1);

    auto *card = new QFrame;
    card->setProperty("skin", QStringLiteral("card"));
    auto *cardColumn = new QVBoxLayout(card);
    cardColumn->addWidget(new QLabel(QStringLiteral("Новый облик приложения")));
    auto *muted = new QLabel(QStringLiteral("Пусть в центре внимания остаётся разговор."));
    // Marks the one label of the tree that is expected in the muted text colour;
    // rootPutsTheChosenThemeInForce tells it from the plain labels by this property.
    muted->setProperty("skin", QStringLiteral("muted"));
    cardColumn->addWidget(muted);
    bodyColumn->addWidget(card);

    auto *line = new QFrame;
    line->setFrameShape(QFrame::HLine);
    bodyColumn->addWidget(line);

    auto *input = new QLineEdit;
    input->setPlaceholderText(QStringLiteral("Какая идея у тебя сегодня?"));
    bodyColumn->addWidget(input);
    auto *typed = new QLineEdit(QStringLiteral("Выделенный текст"));
    typed->selectAll();
    bodyColumn->addWidget(typed);

    auto *buttons = new QHBoxLayout;
    auto *filled = new QPushButton(QStringLiteral("Отправить"));
    // No "skin" property is set on this button: the plain look is the filled one, and the pixel
    // test expects the primary colour inside it.
    filled->setObjectName(QStringLiteral("sampleFilled"));
    buttons->addWidget(filled);
    for (const char *skin : {"tonal", "outlined", "text"}) {
        auto *button = new QPushButton(QString::fromLatin1(skin));
        button->setProperty("skin", QString::fromLatin1(skin));
        buttons->addWidget(button);
    }
    auto *disabled = new QPushButton(QStringLiteral("Недоступно"));
    disabled->setEnabled(false);
    buttons->addWidget(disabled);
    bodyColumn->addLayout(buttons);

    auto *controls = new QHBoxLayout;
    auto *check = new QCheckBox(QStringLiteral("Полный доступ"));
    check->setChecked(true);
    controls->addWidget(check);
    auto *combo = new QComboBox;
    combo->addItems({QStringLiteral("Средний"), QStringLiteral("Высокий")});
    controls->addWidget(combo);
    auto *tool = new QToolButton;
    tool->setText(QStringLiteral("Фокус"));
    tool->setCheckable(true);
    tool->setChecked(true);
    controls->addWidget(tool);
    auto *progress = new QProgressBar;
    // 60 of the default range of 0 to 100, so both the filled part and the empty groove are drawn.
    progress->setValue(60);
    progress->setTextVisible(false);
    progress->setFixedHeight(6);
    controls->addWidget(progress, 1);
    bodyColumn->addLayout(controls);

    auto *list = new QListWidget;
    list->addItems({QStringLiteral("Чаты и проекты"), QStringLiteral("Планы на выходные")});
    list->setCurrentRow(0);
    list->setFixedHeight(60);
    bodyColumn->addWidget(list);

    auto *swatch = new SkinSwatch;
    swatch->setObjectName(QStringLiteral("sampleSwatch"));
    bodyColumn->addWidget(swatch);
    return page;
}

} // namespace

// QtTest runs a slot once for each row added by the slot of the same name ending in _data, and
// QFETCH picks the row's values by column name. The cases build their own controllers, folders and
// roots and so do not depend on their order; the process-wide thread pool is the state that
// outlives a root.
class AppearanceThemeTest : public QObject {
    Q_OBJECT
private slots:
    void paletteTableIsInChooserOrder()
    {
        const auto &palettes = appearancePalettes();
        QStringList ids;
        for (const AppearancePalette &p : palettes) {
            ids << p.id;
            // The id is already appended, so the count is the entry's position starting at one:
            // the first ten, sage to rosequartz, are light and everything from graphite, the
            // eleventh, is dark.
            QCOMPARE(p.dark, ids.size() > 10);
            // Palette colours must be opaque: a translucent one would let whatever lies below
            // shine through and spoil the comparisons by exact colour.
            for (const QColor &c : {p.background, p.panel, p.surface, p.textColor, p.mutedTextColor, p.lineColor,
                                    p.accent, p.accentSoft})
                QCOMPARE(c.alpha(), 255);
            // Addresses are compared, not contents: the lookup must hand out the table's own
            // entry. Other cases rely on that when they compare the applied palette by pointer.
            QCOMPARE(appearancePaletteById(p.id), &p);
        }
        QCOMPARE(ids, (QStringList{"sage", "sand", "mist", "pearl", "linen", "lavender", "peach", "blue", "silver",
                                   "rosequartz", "graphite", "night", "plum", "pine", "cocoa", "petrol", "obsidian",
                                   "sapphire", "titanium", "bordeaux"}));
        const AppearancePalette *petrol = appearancePaletteById(QStringLiteral("petrol"));
        QCOMPARE(petrol->name, QStringLiteral("Петроль"));
        QCOMPARE(petrol->description, QStringLiteral("Тёмная морская волна и пыльный голубой"));
        QCOMPARE(petrol->accentSoft.rgba(), 0xFF294B55u);
        // An unknown id gives a null pointer and no fallback palette, so callers have to check
        // before they dereference.
        QVERIFY(!appearancePaletteById(QStringLiteral("teal")));
        QVERIFY(!appearancePaletteById(QString()));
    }

    void loadReadsOnlyAValidChoice_data()
    {
        QTest::addColumn<QByteArray>("content");
        QTest::addColumn<QString>("expected");
        const QByteArray sand = R"({"schema": 1, "theme": "sand"})";
        QTest::newRow("stored") << sand << "sand";
        // The same valid choice on both sides of the size limit: 1024 bytes are still read, 1025
        // are refused although the extra byte is just a space.
        QTest::newRow("1024 bytes") << padTo(sand, 1024) << "sand";
        QTest::newRow("1025 bytes") << padTo(sand, 1025) << "";
        QTest::newRow("other schema") << QByteArray(R"({"schema": 2, "theme": "sage"})") << "";
        QTest::newRow("unknown palette") << QByteArray(R"({"schema": 1, "theme": "teal"})") << "";
        // The schema must be an integer in the file; 1.0 is refused even though it equals 1 as a
        // number.
        QTest::newRow("schema as float") << QByteArray(R"({"schema": 1.0, "theme": "sand"})") << "";
        QTest::newRow("schema as text") << QByteArray(R"({"schema": "1", "theme": "sand"})") << "";
        QTest::newRow("theme not text") << QByteArray(R"({"schema": 1, "theme": 5})") << "";
        QTest::newRow("theme in other case") << QByteArray(R"({"schema": 1, "theme": "Sand"})") << "";
        // The last value alone would be a valid choice, so a parser that quietly keeps the last
        // duplicate would load sand here. The whole file is refused instead.
        QTest::newRow("duplicate key") << QByteArray(R"({"schema": 1, "theme": "plum", "theme": "sand"})") << "";
        // Unknown keys do no harm, unlike a repeated known one.
        QTest::newRow("extra key") << QByteArray(R"({"schema": 1, "theme": "sand", "x": 1})") << "sand";
        QTest::newRow("missing theme") << QByteArray(R"({"schema": 1})") << "";
        QTest::newRow("array") << QByteArray(R"([1, "sand"])") << "";
        QTest::newRow("truncated") << QByteArray("{\"schema\": 1, \"theme\": \"sa") << "";
        // The byte 0xFF cannot occur in UTF-8, so the text is broken before the palette name is
        // even looked at.
        QTest::newRow("bad utf-8") << QByteArray("{\"schema\": 1, \"theme\": \"\xff\"}") << "";
        QTest::newRow("empty") << QByteArray() << "";
    }

    void loadReadsOnlyAValidChoice()
    {
        QFETCH(QByteArray, content);
        QFETCH(QString, expected);
        TempHome home;
        // Written before load() runs, since the controller takes the choice from the file at that
        // call.
        writeFile(home.dataDir() + "/appearance-v1.json", content);
        AppearanceController controller(home.dataDir());
        QSignalSpy spy(&controller, &AppearanceController::changed);
        controller.load();
        QCOMPARE(controller.theme(), expected);
        QCOMPARE(controller.palette() != nullptr, !expected.isEmpty());
        // Loading is silent even when the theme goes from none to sand. Code that shows the theme
        // has to read it after load() and cannot wait for the signal.
        QCOMPARE(spy.count(), 0);
    }

    void loadKeepsTheDefaultWithoutARegularFile_data()
    {
        QTest::addColumn<QString>("kind");
        // Matches none of the branches in the test, so the data folder simply stays without the
        // file.
        QTest::newRow("missing") << "missing";
        QTest::newRow("symbolic link") << "link";
        QTest::newRow("folder") << "folder";
        QTest::newRow("missing data folder") << "no-folder";
    }

    void loadKeepsTheDefaultWithoutARegularFile()
    {
        QFETCH(QString, kind);
        TempHome home;
        QString folder = home.dataDir();
        const QString file = folder + "/appearance-v1.json";
        if (kind == "link") {
            // The target holds a perfectly valid choice, so what is refused is the link itself and
            // not its content.
            writeFile(home.file("elsewhere.json"), R"({"schema": 1, "theme": "sand"})");
            QVERIFY(QFile::link(home.file("elsewhere.json"), file));
        } else if (kind == "folder") {
            // mkpath creates a folder under the very name the controller expects a file to have.
            QVERIFY(QDir().mkpath(file));
        } else if (kind == "no-folder") {
            folder = home.file("absent/data");
        }
        AppearanceController controller(folder);
        controller.load();
        QCOMPARE(controller.theme(), QString());
    }

    void quickAppliesEndWithTheLastStoredAndInForce()
    {
        TempHome home;
        AppearanceController controller(home.dataDir());
        QSignalSpy spy(&controller, &AppearanceController::changed);
        QStringList seen;
        // Reads theme() while the signal is being delivered, which proves that the new theme is in
        // force before listeners hear of it. A QSignalSpy would only count.
        connect(&controller, &AppearanceController::changed, this, [&] { seen << controller.theme(); });
        // Both applies are requested before either task is awaited, like two quick clicks in a
        // chooser. The earlier one is neither dropped nor allowed to finish last.
        QCoro::Task<> first = controller.apply(QStringLiteral("plum"));
        QCoro::Task<> second = controller.apply(QStringLiteral("sand"));
        VERIFY_DONE(std::move(first));
        VERIFY_DONE(std::move(second));
        QCOMPARE(spy.count(), 2);
        QCOMPARE(seen, (QStringList{"plum", "sand"}));
        QCOMPARE(controller.theme(), QStringLiteral("sand"));
        QCOMPARE(controller.palette()->name, QStringLiteral("Песок"));

        const QByteArray stored = readFile(home.dataDir() + "/appearance-v1.json");
        // Compared first as a value and then byte by byte; the second check pins the compact form
        // without spaces and the order of the keys.
        QVERIFY(Json::parse(stored.toStdString()) == (Json{{"schema", 1}, {"theme", "sand"}}));
        QCOMPARE(stored, QByteArray(R"({"schema":1,"theme":"sand"})"));
        QCOMPARE(temporaryFiles(home.dataDir()), QStringList());

        // A fresh controller on the same folder stands for the next start of the program.
        AppearanceController reopened(home.dataDir());
        reopened.load();
        QCOMPARE(reopened.theme(), QStringLiteral("sand"));
    }

    void applyCreatesTheFolder()
    {
        TempHome home;
        // None of the three levels exists yet, so the store has to create the whole path and not
        // just the last folder.
        const QString folder = home.file("new/nested/data");
        AppearanceController controller(folder);
        VERIFY_DONE(controller.apply(QStringLiteral("pine")));
        QCOMPARE(readFile(folder + "/appearance-v1.json"), QByteArray(R"({"schema":1,"theme":"pine"})"));
    }

    void applyRefusesAnUnknownPalette()
    {
        TempHome home;
        AppearanceController controller(home.dataDir());
        QSignalSpy spy(&controller, &AppearanceController::changed);
        QCoro::Task<> task = controller.apply(QStringLiteral("teal"));
        QString detail;
        bool formatError = false;
        // runNow reports a failure as text only, while this case needs the exception's type and
        // its detail. Awaiting the task rethrows inside the wrapper, where it can be caught.
        // Should the task fail in another way or not finish, formatError stays false and the check
        // below fails.
        runDetached(
            [](QCoro::Task<> inner, QString &out, bool &isFormat) -> QCoro::Task<> {
                try {
                    co_await std::move(inner);
                } catch (const FormatError &e) {
                    isFormat = true;
                    out = e.detail();
                }
            }(std::move(task), detail, formatError));
        QVERIFY(formatError);
        QCOMPARE(detail, QStringLiteral("Неизвестная тема"));
        // The id is checked before anything else happens: no signal, no file and no change of
        // theme.
        QCOMPARE(spy.count(), 0);
        QVERIFY(!QFileInfo::exists(home.dataDir() + "/appearance-v1.json"));
        QCOMPARE(controller.theme(), QString());
    }

    void failedWriteKeepsThePaletteInForce_data()
    {
        QTest::addColumn<QString>("blocker");
        QTest::newRow("data folder is a file") << "file-in-place-of-folder";
        QTest::newRow("target is a folder") << "folder-in-place-of-file";
        QTest::newRow("target is a link") << "link";
        QTest::newRow("read-only data folder") << "read-only";
    }

    void failedWriteKeepsThePaletteInForce()
    {
        QFETCH(QString, blocker);
        TempHome home;
        const QString folder = home.file("store");
        const QString file = folder + "/appearance-v1.json";
        AppearanceController controller(folder);
        // Gives the controller a palette to keep and creates the folder and file that the blockers
        // then replace.
        VERIFY_DONE(controller.apply(QStringLiteral("sage")));

        if (blocker == "file-in-place-of-folder") {
            QVERIFY(QDir(folder).removeRecursively());
            writeFile(folder, "x");
        } else if (blocker == "folder-in-place-of-file") {
            QVERIFY(QFile::remove(file));
            // The folder in the file's place is not empty, so it cannot be got out of the way by a
            // plain removal either.
            QVERIFY(QDir().mkpath(file + "/inner"));
        } else if (blocker == "link") {
            QVERIFY(QFile::remove(file));
            // Content to compare later: a write that followed the link would replace these two
            // characters, while the failed apply must leave them alone.
            writeFile(home.file("target.json"), "{}");
            QVERIFY(QFile::link(home.file("target.json"), file));
        } else if (blocker == "read-only") {
            // Permission bits do not hold back the superuser, so under that account the write
            // would succeed and the case would prove nothing.
            if (::geteuid() == 0)
                QSKIP("the superuser writes into read-only folders");
            // Read and execute still let the owner list and enter the folder; without write no
            // file can be created in it or renamed into it.
            QVERIFY(QFile::setPermissions(folder, QFile::ReadOwner | QFile::ExeOwner));
        }

        // Created after the first apply, so its count covers only the one that fails.
        QSignalSpy spy(&controller, &AppearanceController::changed);
        const std::optional<QString> failure = runNow(controller.apply(QStringLiteral("night")));
        // Write permission comes back before the first check: a failing check returns from the
        // slot at once and would leave a folder whose entries cannot be deleted.
        if (blocker == "read-only")
            QFile::setPermissions(folder, QFile::ReadOwner | QFile::WriteOwner | QFile::ExeOwner);
        QVERIFY(failure.has_value());
        // Without this line a task that merely hangs would pass as a failed write, because runNow
        // reports both as a text.
        QVERIFY(failure != QStringLiteral("still running"));
        QCOMPARE(controller.theme(), QStringLiteral("sage"));
        QCOMPARE(spy.count(), 0);
        // When a plain file took the folder's place there is nothing to list.
        if (QFileInfo(folder).isDir())
            QCOMPARE(temporaryFiles(folder), QStringList());
        if (blocker == "link")
            QCOMPARE(readFile(home.file("target.json")), QByteArray("{}"));
    }

    void failedWriteDoesNotStopTheNext()
    {
        TempHome home;
        const QString file = home.dataDir() + "/appearance-v1.json";
        QVERIFY(QDir().mkpath(file + "/inner"));
        AppearanceController controller(home.dataDir());
        // A QCoro task starts running when it is called, so this write meets the blocking folder
        // right here, before the next line removes it. The error stays in the task until runNow
        // awaits it.
        QCoro::Task<> failing = controller.apply(QStringLiteral("night"));
        QVERIFY(QDir(file).removeRecursively());
        // Requested while the failed task has not been awaited yet: the earlier error must neither
        // block this write nor surface in its task.
        QCoro::Task<> next = controller.apply(QStringLiteral("cocoa"));
        QVERIFY(runNow(std::move(failing)).has_value());
        VERIFY_DONE(std::move(next));
        QCOMPARE(controller.theme(), QStringLiteral("cocoa"));
        QCOMPARE(readFile(file), QByteArray(R"({"schema":1,"theme":"cocoa"})"));
    }

    void disposedControllerIgnoresApply()
    {
        TempHome home;
        AppearanceController controller(home.dataDir());
        int notified = 0;
        connect(&controller, &AppearanceController::changed, this, [&] { ++notified; });
        controller.dispose();
        QVERIFY(controller.isDisposed());
        // After dispose() the task finishes normally and does not throw, so a late click needs no
        // handling by the caller. The id is a valid one, which leaves disposal as the only reason
        // that nothing happens.
        VERIFY_DONE(controller.apply(QStringLiteral("sage")));
        QCOMPARE(controller.theme(), QString());
        QCOMPARE(notified, 0);
        QVERIFY(!QFileInfo::exists(home.dataDir() + "/appearance-v1.json"));
    }

    void memoryControllerWritesNothing()
    {
        TempHome home;
        auto controller = AppearanceController::memory();
        // An empty path is how a memory-only controller can be recognised;
        // rootOwnsOnlyTheControllerItMade uses the same sign.
        QVERIFY(controller->filePath().isEmpty());
        controller->load();
        QSignalSpy spy(controller.get(), &AppearanceController::changed);
        VERIFY_DONE(controller->apply(QStringLiteral("mist")));
        // Theme and signal behave as they do with a stored choice; it is only the file that is
        // left out.
        QCOMPARE(controller->theme(), QStringLiteral("mist"));
        QCOMPARE(spy.count(), 1);
        QCOMPARE(QDir(home.dataDir()).entryList(QDir::AllEntries | QDir::NoDotAndDotDot | QDir::Hidden),
                 QStringList());
    }

    void skinColorMapsTheDefaultLook_data()
    {
        QTest::addColumn<QString>("palette");
        QTest::addColumn<QRgb>("colour");
        QTest::addColumn<QRgb>("expected");
        QTest::newRow("graphite white") << "graphite" << 0xFFFFFFFFu << 0xFF282E30u;
        QTest::newRow("graphite orange") << "graphite" << 0xFFE77C43u << 0xFFA5C4AFu;
        QTest::newRow("graphite ink") << "graphite" << 0xFF183D3Bu << 0xFFE0E6E2u;
        QTest::newRow("graphite background") << "graphite" << 0xFFF5F3EDu << 0xFF202426u;
        QTest::newRow("graphite muted") << "graphite" << 0xFF72817Au << 0xFFA3B0A9u;
        // Two shades of pale green in the default look share one counterpart, so they can no
        // longer be told apart once a palette is in force.
        QTest::newRow("graphite pale green") << "graphite" << 0xFFE9F1E9u << 0xFF34483Bu;
        QTest::newRow("graphite pale green 2") << "graphite" << 0xFFD9F1DFu << 0xFF34483Bu;
        // Both pale warm shades also fall together. The results, 0xFF93000A for dark graphite and
        // 0xFFFFDAD6 for light sand, are the same two values seedSchemeHasMaterialTones expects as
        // the error container.
        QTest::newRow("graphite pale warm") << "graphite" << 0xFFFFE9D9u << 0xFF93000Au;
        QTest::newRow("graphite pale warm 2") << "graphite" << 0xFFFFF0E4u << 0xFF93000Au;
        // A colour that is not part of the default look passes through unchanged.
        QTest::newRow("graphite other") << "graphite" << 0xFF123456u << 0xFF123456u;
        // The match includes the alpha byte: white at half opacity is not the default look's white
        // and stays as it is.
        QTest::newRow("graphite translucent white") << "graphite" << 0x80FFFFFFu << 0x80FFFFFFu;
        QTest::newRow("sand white") << "sand" << 0xFFFFFFFFu << 0xFFFFFCF7u;
        QTest::newRow("sand pale warm") << "sand" << 0xFFFFF0E4u << 0xFFFFDAD6u;
        // Without a palette the default look's colours map to themselves.
        QTest::newRow("none ink") << "" << 0xFF183D3Bu << 0xFF183D3Bu;
        QTest::newRow("none orange") << "" << 0xFFE77C43u << 0xFFE77C43u;
        QTest::newRow("none white") << "" << 0xFFFFFFFFu << 0xFFFFFFFFu;
        QTest::newRow("none pale warm") << "" << 0xFFFFE9D9u << 0xFFFFE9D9u;
    }

    void skinColorMapsTheDefaultLook()
    {
        QFETCH(QString, palette);
        QFETCH(QRgb, colour);
        QFETCH(QRgb, expected);
        // Declared before the root, so it is destroyed after it and the root's plain pointer to it
        // stays valid throughout.
        auto controller = AppearanceController::memory();
        if (!palette.isEmpty())
            VERIFY_DONE(controller->apply(palette));
        auto *inner = new QWidget;
        AppearanceApp root(controller.get(), inner, studioBaseTheme(), QStringLiteral("Зельвора"));
        // The lookup from a widget and the one from a theme must agree, because painting code may
        // have only one of the two at hand.
        QCOMPARE(skinColor(inner, QColor::fromRgba(colour)).rgba(), expected);
        QCOMPARE(skinColor(&root.theme(), QColor::fromRgba(colour)).rgba(), expected);
    }

    void accentHelpersFollowThePalette_data()
    {
        QTest::addColumn<QString>("palette");
        QTest::addColumn<QRgb>("accentBackground");
        QTest::addColumn<QRgb>("onAccent");
        // With no palette skinOnAccent gives back the colour its caller passed in. The test passes
        // 0xFF010203, an unlikely value that is easy to recognise in the result.
        QTest::newRow("none") << "" << 0xFF183D3Bu << 0xFF010203u;
        // Text on a dark palette's accent takes the palette's background: 0xFF202426 is also what
        // skinColor gives for graphite's background. The light sand palette below gets white.
        QTest::newRow("graphite") << "graphite" << 0xFFA5C4AFu << 0xFF202426u;
        QTest::newRow("sand") << "sand" << 0xFF896047u << 0xFFFFFFFFu;
    }

    void accentHelpersFollowThePalette()
    {
        QFETCH(QString, palette);
        QFETCH(QRgb, accentBackground);
        QFETCH(QRgb, onAccent);
        auto controller = AppearanceController::memory();
        if (!palette.isEmpty())
            VERIFY_DONE(controller->apply(palette));
        auto *inner = new QWidget;
        AppearanceApp root(controller.get(), inner, studioBaseTheme(), QStringLiteral("Зельвора"));
        QCOMPARE(skinAccentBackground(inner).rgba(), accentBackground);
        QCOMPARE(skinOnAccent(inner, QColor::fromRgba(0xFF010203)).rgba(), onAccent);
        QCOMPARE(appliedAppearance(inner), appearancePaletteById(palette));
    }

    void helpersOutsideARootKeepTheDefaultLook()
    {
        // Has no root above it, so there is no scope to find. The helpers must then fall back to
        // the default look rather than expect a root.
        QWidget loose;
        QVERIFY(!AppearanceScope::maybeOf(&loose));
        QVERIFY(!appliedAppearance(&loose));
        QCOMPARE(skinColor(&loose, QColor::fromRgba(0xFFFFFFFF)).rgba(), 0xFFFFFFFFu);
        QCOMPARE(skinAccentBackground(&loose).rgba(), 0xFF183D3Bu);
        QCOMPARE(skinOnAccent(&loose, QColor::fromRgba(0xFF445566)).rgba(), 0xFF445566u);
    }

    void appearanceThemeRecoloursTheBase()
    {
        const AppearancePalette &plum = *appearancePaletteById(QStringLiteral("plum"));
        AppearanceTheme base = studioBaseTheme();
        const AppearanceTheme t = appearanceTheme(plum, base);
        QCOMPARE(t.applied, &plum);
        // Font, line height and button radius are not part of a palette and come through from the
        // base; only the colours are replaced.
        QCOMPARE(t.fontFamily, QStringLiteral("CourseSans"));
        QCOMPARE(t.bodyLineHeight, 1.5);
        QCOMPARE(t.filledButtonRadius, 12);
        QVERIFY(t.scheme.dark);
        QCOMPARE(t.scheme.primary, plum.accent);
        QCOMPARE(t.scheme.secondary, plum.accent);
        // Plum is dark, so content on the accent is drawn in the background colour. The light sage
        // further down gets white instead.
        QCOMPARE(t.scheme.onPrimary, plum.background);
        QCOMPARE(t.scheme.onSecondary, plum.background);
        QCOMPARE(t.scheme.primaryContainer, plum.accentSoft);
        QCOMPARE(t.scheme.onSecondaryContainer, plum.textColor);
        QCOMPARE(t.scheme.surface, plum.surface);
        QCOMPARE(t.scheme.onSurface, plum.textColor);
        QCOMPARE(t.scheme.onSurfaceVariant, plum.mutedTextColor);
        QCOMPARE(t.scheme.outline, plum.lineColor);
        QCOMPARE(t.scheme.outlineVariant, plum.lineColor);
        const QList<QColor> containers{t.scheme.surfaceContainerLowest, t.scheme.surfaceContainerLow,
                                       t.scheme.surfaceContainer, t.scheme.surfaceContainerHigh,
                                       t.scheme.surfaceContainerHighest};
        // Five container levels share four palette colours: the two highest are both accentSoft,
        // and the lowest equals the surface itself.
        QCOMPARE(containers, (QList<QColor>{plum.surface, plum.background, plum.panel, plum.accentSoft, plum.accentSoft}));
        QCOMPARE(t.scheme.surfaceDim, plum.panel);
        QCOMPARE(t.scheme.surfaceBright, plum.surface);
        QCOMPARE(t.windowBackground, plum.background);
        QCOMPARE(t.card, plum.surface);
        QCOMPARE(t.divider, plum.lineColor);
        QCOMPARE(t.appBarBackground, plum.panel);
        QCOMPARE(t.drawerBackground, plum.panel);
        QCOMPARE(t.dialogBackground, plum.surface);
        QCOMPARE(t.inputFill, plum.surface);
        QCOMPARE(t.cursor, plum.accent);
        // The selection is the accent at alpha 64, about a quarter of 255. rgb() leaves alpha out
        // of the comparison, so the next line checks it separately.
        QCOMPARE(t.selection.rgb(), plum.accent.rgb());
        QCOMPARE(t.selection.alpha(), 64);

        // The base may be left out; the result still carries the CourseSans family.
        const AppearanceTheme light = appearanceTheme(*appearancePaletteById(QStringLiteral("sage")));
        QVERIFY(!light.scheme.dark);
        QCOMPARE(light.scheme.onPrimary.rgba(), 0xFFFFFFFFu);
        QCOMPARE(light.fontFamily, QStringLiteral("CourseSans"));

        // The same theme seen as Qt's own palette, which is how ordinary widgets get these colours
        // without asking the helpers.
        const QPalette qp = t.palette();
        QCOMPARE(qp.color(QPalette::Window), plum.background);
        QCOMPARE(qp.color(QPalette::WindowText), plum.textColor);
        QCOMPARE(qp.color(QPalette::Base), plum.surface);
        QCOMPARE(qp.color(QPalette::PlaceholderText), plum.mutedTextColor);
        QCOMPARE(t.skin().filled, plum.accent);
        QCOMPARE(t.skin().muted, plum.mutedTextColor);
    }

    void baseThemesOfTheRoots()
    {
        const AppearanceTheme studio = studioBaseTheme();
        // A null applied palette is the mark of the default look.
        QVERIFY(!studio.applied);
        QCOMPARE(studio.fontFamily, QStringLiteral("CourseSans"));
        QCOMPARE(studio.scheme.primary.rgba(), 0xFF183D3Bu);
        QCOMPARE(studio.scheme.surface.rgba(), 0xFFFFFFFFu);
        QCOMPARE(studio.canvas.rgba(), 0xFFFFFFFFu);
        QCOMPARE(studio.appBarBackground.rgba(), 0xFFFFFFFFu);
        QCOMPARE(studio.windowBackground.rgba(), 0xFFF5F3EDu);
        QCOMPARE(studio.bodyText.rgba(), 0xFF183D3Bu);
        QCOMPARE(studio.cursor.rgba(), 0xFF183D3Bu);
        QCOMPARE(studio.bodyLineHeight, 1.5);
        QCOMPARE(studio.filledButtonRadius, 12);
        QCOMPARE(studio.skin().buttonRadius, 12);

        const AppearanceTheme console = consoleBaseTheme();
        QCOMPARE(console.fontFamily, QStringLiteral("CourseSans"));
        // The console's primary colour is derived from the ink seed by the tone scheme, whereas
        // the studio uses the ink colour itself.
        QCOMPARE(console.scheme.primary, AppearanceColorScheme::fromSeed(QColor::fromRgba(0xFF183D3B), false).primary);
        QVERIFY(courseSansTheme().scheme.primary == toolkitDefaultTheme().scheme.primary);
        QCOMPARE(courseSansTheme().fontFamily, QStringLiteral("CourseSans"));
        // An empty family means no preference: font() then resolves to the application's font, as
        // the next line shows.
        QVERIFY(toolkitDefaultTheme().fontFamily.isEmpty());
        QCOMPARE(toolkitDefaultTheme().font().family(), QApplication::font().family());
    }

    // A tall scroll bar's groove is a gradient fill, which the raster engine
    // cuts into pieces for the shared pool: one thread per piece up to the
    // pool's limit.
    void tallScrollBarStartsFewPaintThreads()
    {
        // The pool's threads by the name the toolkit gives them; other threads come and go.
        const auto threads = [] {
            // On Linux this folder holds one entry per thread of the process, and the file comm in
            // it holds the thread's name followed by a line break, hence the trimming. The kernel
            // keeps 15 characters of a name, and "Thread (pooled)" is exactly that long.
            const QDir tasks(QStringLiteral("/proc/self/task"));
            qsizetype pooled = 0;
            for (const QString &task : tasks.entryList(QDir::Dirs | QDir::NoDotAndDotDot))
                pooled += readFile(tasks.filePath(task + QStringLiteral("/comm"))).trimmed() == "Thread (pooled)";
            return pooled;
        };
        QThreadPool *pool = QThreadPool::globalInstance();
        const int defaultLimit = pool->maxThreadCount();
        // A fixed limit makes the case independent of the number of cores. It must not be below
        // kPaintThreads, because a root keeps a lower limit and the equality check below would
        // then fail.
        pool->setMaxThreadCount(8);
        // Lets the pool finish and drop its threads, so the count taken next is a clean baseline.
        pool->waitForDone();
        const qsizetype before = threads();
        auto *holder = new QWidget;
        auto *bar = new QScrollBar(Qt::Vertical, holder);
        bar->setRange(0, 10000);
        bar->resize(14, 900);
        // Built before the bar is painted: creating the root is what lowers the pool's limit, and
        // threads already started would not be taken back.
        AppearanceApp root(nullptr, holder, studioBaseTheme(), QStringLiteral("Зельвора"));
        root.resize(400, 900);
        QVERIFY(!bar->grab().isNull());
        // Pool threads linger idle for a while after their work, 30 seconds by default, so those
        // the grab started can still be counted.
        const qsizetype started = threads() - before;
        QVERIFY2(started <= kPaintThreads, qPrintable(QString::number(started)));
        QCOMPARE(pool->maxThreadCount(), kPaintThreads);

        // A lower limit is kept.
        pool->setMaxThreadCount(1);
        AppearanceApp second(nullptr, new QWidget, studioBaseTheme(), QStringLiteral("Зельвора"));
        QCOMPARE(pool->maxThreadCount(), 1);
        // The pool belongs to the whole process, so the limit found at the start is put back for
        // the cases that follow.
        pool->setMaxThreadCount(defaultLimit);
    }

    void seedSchemeHasMaterialTones_data()
    {
        QTest::addColumn<QRgb>("seed");
        QTest::addColumn<bool>("dark");
        QTest::newRow("ink light") << 0xFF183D3Bu << false;
        QTest::newRow("ink dark") << 0xFF183D3Bu << true;
        QTest::newRow("orange light") << 0xFFE77C43u << false;
        // Grey has no hue to keep, so this row covers the tones alone and skips the hue check.
        QTest::newRow("grey dark") << 0xFF808080u << true;
    }

    void seedSchemeHasMaterialTones()
    {
        QFETCH(QRgb, seed);
        QFETCH(bool, dark);
        const AppearanceColorScheme s = AppearanceColorScheme::fromSeed(QColor::fromRgba(seed), dark);
        // Tones: content stands far from its background in lightness.
        auto lightness = [](const QColor &c) { return c.toHsl().lightnessF(); };
        QCOMPARE(s.dark, dark);
        QVERIFY(std::abs(lightness(s.primary) - lightness(s.onPrimary)) > 0.3);
        QVERIFY(std::abs(lightness(s.surface) - lightness(s.onSurface)) > 0.6);
        QVERIFY(dark ? lightness(s.surface) < 0.2 : lightness(s.surface) > 0.9);
        // The container levels run in opposite directions: in a dark scheme the highest is the
        // lightest, in a light scheme it is the darkest.
        QVERIFY(dark ? lightness(s.surfaceContainerHighest) > lightness(s.surfaceContainerLowest)
                     : lightness(s.surfaceContainerHighest) < lightness(s.surfaceContainerLowest));
        // Independent of the seed; only light or dark decides.
        QCOMPARE(s.errorContainer.rgba(), dark ? 0xFF93000Au : 0xFFFFDAD6u);
        for (const QColor &c : {s.primary, s.secondary, s.tertiary, s.surface, s.outline})
            QVERIFY(c.isValid() && c.alpha() == 255);
        // The primary colour keeps the seed's hue.
        const QColor seedColour = QColor::fromRgba(seed);
        if (seedColour.hslSaturationF() > 0.2) {
            // Hue is an angle, so the shorter way round counts: 350 and 10 degrees differ by 340
            // as numbers, but min(340, 20) gives 20, which is within the tolerance of 25.
            const int diff = std::abs(s.primary.hslHue() - seedColour.hslHue());
            QVERIFY2(std::min(diff, 360 - diff) < 25, qPrintable(s.primary.name()));
        }
    }

    void courseSansFallsBackToTheSystemSansFont()
    {
        // With the font installed the fallback would not be taken, and there would be nothing to
        // check.
        if (QFontDatabase::families().contains(QStringLiteral("CourseSans")))
            QSKIP("CourseSans is installed here");
        const QString system = QFontDatabase::systemFont(QFontDatabase::GeneralFont).family();
        QCOMPARE(resolveFontFamily(QStringLiteral("CourseSans")), system);
        const QFont font = courseSansTheme().font();
        QCOMPARE(font.family(), system);
        // QFontInfo tells which font is really used, not the one asked for, so this shows that the
        // fallback leads to an installed family.
        QVERIFY(QFontDatabase::families().contains(QFontInfo(font).family()));
        QCOMPARE(resolveFontFamily(QStringLiteral("DejaVu Sans")), QStringLiteral("DejaVu Sans"));
    }

    void rootPutsTheChosenThemeInForce()
    {
        TempHome home;
        AppearanceController controller(home.dataDir());
        controller.load();
        auto *page = sampleTree();
        QWidget window;
        auto *layout = new QVBoxLayout(&window);
        auto *root = new AppearanceApp(&controller, page, studioBaseTheme(), QStringLiteral("Зельвора · ваши идеи с Codex"));
        layout->addWidget(root);
        // The root had no parent when it was given the title and was put into the window
        // afterwards; the title must still reach the top-level window.
        QCOMPARE(window.windowTitle(), QStringLiteral("Зельвора · ваши идеи с Codex"));
        QCOMPARE(root->home(), page);
        QCOMPARE(AppearanceScope::maybeOf(page), &controller);

        // Without a palette the base theme is in force unchanged.
        QVERIFY(!root->theme().applied);
        QCOMPARE(root->palette().color(QPalette::Window).rgba(), 0xFFF5F3EDu);
        QCOMPARE(root->skin(), studioBaseTheme().skin());
        // The look is the palette and the style's: no sheet is polished into every widget.
        QVERIFY(root->styleSheet().isEmpty());

        int restyled = 0;
        auto *label = page->findChild<QLabel *>(QStringLiteral("sampleAppBar"));
        // By default the callback runs once on registration and then at changes, so the count
        // starts at 1 and rises by one for each of the two applies, ending at 3. Showing the
        // window adds nothing.
        followAppearance(label, [&] { ++restyled; });
        QCOMPARE(restyled, 1);
        QSignalSpy rebuilt(root, &AppearanceApp::themeChanged);
        VERIFY_DONE(controller.apply(QStringLiteral("plum")));
        QCOMPARE(rebuilt.count(), 1);
        QCOMPARE(restyled, 2);
        const AppearancePalette *plum = appearancePaletteById(QStringLiteral("plum"));
        QCOMPARE(appliedAppearance(label), plum);
        QCOMPARE(root->palette().color(QPalette::Window), plum->background);
        QCOMPARE(label->palette().color(QPalette::WindowText), plum->textColor);
        QCOMPARE(root->skin(), appearanceTheme(*plum, studioBaseTheme()).skin());
        QCOMPARE(root->font().family(), resolveFontFamily(QStringLiteral("CourseSans")));

        // Every widget below takes the palette, also after it was shown and
        // the palette changed again.
        window.show();
        QVERIFY(QTest::qWaitForWindowExposed(&window));
        VERIFY_DONE(controller.apply(QStringLiteral("sand")));
        const AppearancePalette *sand = appearancePaletteById(QStringLiteral("sand"));
        for (QLabel *plain : page->findChildren<QLabel *>()) {
            // The muted label must keep its own colour role when the palette changes, and not fall
            // back to the plain text colour.
            if (plain->property("skin").toString() != QLatin1String("muted"))
                QCOMPARE(plain->palette().color(QPalette::WindowText), sand->textColor);
            else
                QCOMPARE(plain->palette().color(QPalette::WindowText), sand->mutedTextColor);
        }
        QCOMPARE(page->findChild<QLineEdit *>()->palette().color(QPalette::Base), sand->surface);
        QCOMPARE(page->findChild<QLineEdit *>()->palette().color(QPalette::PlaceholderText), sand->mutedTextColor);
        QCOMPARE(page->findChild<QListWidget *>()->palette().color(QPalette::Text), sand->textColor);
        QCOMPARE(restyled, 3);
    }

    void followersRestyleWhenMovedUnderAnotherRoot()
    {
        auto plumController = AppearanceController::memory();
        VERIFY_DONE(plumController->apply(QStringLiteral("plum")));
        // Null instead of a controller makes the root create a memory-only one of its own, here
        // without a palette, so this root shows the default look.
        AppearanceApp first(nullptr, new QWidget, studioBaseTheme(), QStringLiteral("a"));
        AppearanceApp second(plumController.get(), new QWidget, studioBaseTheme(), QStringLiteral("b"));
        auto *moving = new QWidget(first.home());
        QColor seen;
        followAppearance(moving, [&] { seen = skinColor(moving, QColor::fromRgba(defaultLook::white)); });
        // One that waits for a change is not called at once, nor on a show under the same root.
        int later = 0;
        followAppearance(moving, [&] { ++later; }, FirstRestyle::AtChange);
        QCOMPARE(seen.rgba(), 0xFFFFFFFFu);
        first.show();
        QCOMPARE(later, 0);
        // No palette changes here, the widget just comes under another root. Its followers must
        // run during this call, since the checks below read the results without turning the event
        // loop.
        moving->setParent(second.home());
        QCOMPARE(seen, appearancePaletteById(QStringLiteral("plum"))->surface);
        QCOMPARE(later, 1);
    }

    void rootOwnsOnlyTheControllerItMade()
    {
        TempHome home;
        auto given = std::make_unique<AppearanceController>(home.dataDir());
        // A QPointer turns null when its object is deleted, which makes the end of the root's own
        // controller visible below.
        QPointer<AppearanceController> own;
        {
            AppearanceApp root(nullptr, new QWidget, toolkitDefaultTheme(), QStringLiteral("Зельвора"));
            own = root.controller();
            QVERIFY(own);
            QVERIFY(own->filePath().isEmpty());
            VERIFY_DONE(own->apply(QStringLiteral("night")));
            QCOMPARE(appliedAppearance(root.home()), appearancePaletteById(QStringLiteral("night")));

            root.setController(given.get());
            QVERIFY(!own); // the own memory-only controller is gone
            QCOMPARE(root.controller(), given.get());
            // The new controller has no palette, so night must go out of force with the controller
            // that held it.
            QVERIFY(!appliedAppearance(root.home()));

            // Taking the controller away gives the root a fresh memory-only one, so controller()
            // is not null afterwards.
            root.setController(nullptr);
            QVERIFY(root.controller() != given.get());
            QVERIFY(root.controller()->filePath().isEmpty());
            // The root has to hold the foreign controller when it is destroyed, or the end of the
            // block would test nothing.
            root.setController(given.get());
        }
        QVERIFY(!given->isDisposed());
        // Not being marked as disposed is not enough: the controller must still apply and store a
        // palette.
        VERIFY_DONE(given->apply(QStringLiteral("sage")));
        QCOMPARE(given->theme(), QStringLiteral("sage"));
    }

    void everyPaletteDrawsTheSampleTree_data()
    {
        QTest::addColumn<QString>("palette");
        QTest::newRow("default") << "";
        // Rows come from the table itself, so a palette added there is drawn here without any
        // change to this case.
        for (const AppearancePalette &p : appearancePalettes())
            QTest::newRow(qPrintable(p.id)) << p.id;
    }

    void everyPaletteDrawsTheSampleTree()
    {
        QFETCH(QString, palette);
        auto controller = AppearanceController::memory();
        if (!palette.isEmpty())
            VERIFY_DONE(controller->apply(palette));
        AppearanceApp root(controller.get(), sampleTree(), studioBaseTheme(), QStringLiteral("Зельвора"));
        root.resize(560, 440);
        root.show();
        QVERIFY(QTest::qWaitForWindowExposed(&root));
        const QImage image = root.grab().toImage();
        QVERIFY(!image.isNull());

        const AppearanceTheme &theme = root.theme();
        // Three pixels in from the corner lies inside the 12 pixel margin sampleTree leaves at the
        // bottom, where only the window background is painted. Positions are in widget units and
        // are scaled by the device pixel ratio to find the pixel in the image.
        const QPoint corner(root.width() - 3, root.height() - 3);
        QCOMPARE(image.pixelColor(corner * image.devicePixelRatio()).rgb(), theme.windowBackground.rgb());
        auto *filled = root.findChild<QPushButton *>(QStringLiteral("sampleFilled"));
        // Four pixels in from the left edge at half height: away from the rounded corners and
        // still before the label text.
        const QPoint inButton = filled->mapTo(&root, QPoint(4, filled->height() / 2));
        QCOMPARE(image.pixelColor(inButton * image.devicePixelRatio()).rgb(), theme.scheme.primary.rgb());
        auto *swatch = root.findChild<QWidget *>(QStringLiteral("sampleSwatch"));
        // White has index 5 in SkinSwatch and its bars are 31 apart, so it covers x from 155 to
        // 184. Adding 10 gives 165, well inside the bar.
        const QPoint inWhite = swatch->mapTo(&root, QPoint(5 * 31 + 10, 10));
        QCOMPARE(image.pixelColor(inWhite * image.devicePixelRatio()).rgb(),
                 skinColor(&theme, QColor::fromRgba(defaultLook::white)).rgb());

        // With this variable set, each row also saves its picture, such as appearance-default.png
        // or appearance-plum.png, for looking at by eye. It comes after the checks, so a row that
        // fails them leaves no picture.
        const QString folder = qEnvironmentVariable("ZELVORA_SCREENSHOTS");
        if (!folder.isEmpty()) {
            QDir().mkpath(folder);
            const QString name = palette.isEmpty() ? QStringLiteral("default") : palette;
            QVERIFY(image.save(folder + "/appearance-" + name + ".png"));
        }
    }
};

// The class carries Q_OBJECT in a source file and not in a header, so moc's output has to be
// included at the end, after the class it describes; without it the meta-object would be missing
// at link time.
ZELVORA_TEST(AppearanceThemeTest)
#include "appearance_theme_test.moc"
