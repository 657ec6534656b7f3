/*
 * Drives the project side of BrennikController against real folders in a temporary home: creating
 * projects, connecting roots, opening directories, scanning roots and listing a project's files.
 * Each test builds its own Road, so no profile state passes from one to the next. Controller calls
 * that return a task go through failureOf, which runs them to the end and gives the failure text,
 * or an empty string on success. The tests then read the controller's getters to see what the call
 * left behind.
 */
#include "road_support.h"

#include "errors.h"

#include <QDir>
#include <QFile>

using namespace quillon;
using road::failureOf;
using road::Road;

namespace {
// Creates the missing parent folders first, because QFile::open does not make them. The file
// itself stays empty, since these tests look at paths and not at content.
void touch(const QString &path)
{
    QDir().mkpath(QFileInfo(path).absolutePath());
    QFile file(path);
    QVERIFY(file.open(QIODevice::WriteOnly));
}
} // namespace

class ProjectsTest : public QObject {
    Q_OBJECT
private slots:
    void createProjectNames_data()
    {
        QTest::addColumn<QString>("name");
        QTest::addColumn<bool>("accepted");
        // Three blanks trim down to nothing, which is below the minimum of one character.
        QTest::newRow("blanks") << QStringLiteral("   ") << false;
        QTest::newRow("80 letters") << QString(80, QLatin1Char('a')) << true;
        QTest::newRow("81 letters") << QString(81, QLatin1Char('a')) << false;
        // The limit applies to the trimmed name: 2 + 80 + 1 = 83 characters go in, 80 remain, and
        // the name is accepted.
        QTest::newRow("80 with blanks around") << QStringLiteral("  ") + QString(80, QLatin1Char('b')) + QStringLiteral(" ") << true;
    }
    void createProjectNames()
    {
        QFETCH(QString, name);
        QFETCH(bool, accepted);
        Road road;
        const QString failure = failureOf(road.controller->createProject(name));
        if (!accepted) {
            QCOMPARE(failure, QStringLiteral("Название: от 1 до 80 символов"));
            // A refused name must not leave a half-made project in the list.
            QVERIFY(road.controller->projects().empty());
            return;
        }
        QCOMPARE(failure, QString());
        // Creating a project also selects it, so project() returns the new one without a
        // selectProject call.
        const BrennikProject *made = road.controller->project();
        QVERIFY(made);
        QCOMPARE(made->name, name.trimmed());
        QVERIFY(made->id.startsWith(QStringLiteral("project-")));
        // The project id doubles as the name of its folder under projects in the profile.
        QVERIFY(QFileInfo(road.profile + QStringLiteral("/projects/") + made->id).isDir());
        // The selection is saved.
        QVERIFY(zelvora::test::readFile(road.profile + QStringLiteral("/environment.json")).contains(made->id.toUtf8()));
    }

    void openSameFolderTwice()
    {
        Road road;
        const QString root = road.home.file(QStringLiteral("roots/work"));
        QDir().mkpath(root + QStringLiteral("/app"));
        // The root has to be connected before the folder is opened, since a folder that resolves
        // outside the connected roots is refused, as linkOutsideRootsRefused shows.
        QCOMPARE(failureOf(road.controller->addProjectRoot(root)), QString());
        QCOMPARE(failureOf(road.controller->openDirectory(root + QStringLiteral("/app"))), QString());
        // The trailing slash is another spelling of the same folder. It must lead to the existing
        // project and not to a second entry.
        QCOMPARE(failureOf(road.controller->openDirectory(root + QStringLiteral("/app/"))), QString());
        QCOMPARE(road.controller->projects().size(), std::size_t(1));
        // The id and the stored directory come from the canonical path, so the expected value is
        // resolved too; the temporary home may itself lie behind a link.
        const QString real = QFileInfo(root + QStringLiteral("/app")).canonicalFilePath();
        QCOMPARE(road.controller->project()->id, BrennikController::directoryId(real));
        QCOMPARE(road.controller->project()->name, QStringLiteral("app"));
        QCOMPARE(*road.controller->project()->directory, real);
    }

    void linkOutsideRootsRefused()
    {
        Road road;
        const QString root = road.home.file(QStringLiteral("roots/work"));
        const QString outside = road.home.file(QStringLiteral("elsewhere"));
        QDir().mkpath(root);
        QDir().mkpath(outside);
        // The link's own path lies inside the root while its target does not. Comparing the path
        // as typed would let it through, so the target has to decide.
        QVERIFY(QFile::link(outside, root + QStringLiteral("/escape")));
        QCOMPARE(failureOf(road.controller->addProjectRoot(root)), QString());
        QCOMPARE(failureOf(road.controller->openDirectory(root + QStringLiteral("/escape"))),
                 QStringLiteral("Папка недоступна или больше не разрешена на компьютере"));
        QVERIFY(road.controller->projects().empty());
    }

    void rootsThroughLinksAndRefusals()
    {
        Road road;
        const QString target = road.home.file(QStringLiteral("real-root"));
        QDir().mkpath(target);
        const QString link = road.home.file(QStringLiteral("root-link"));
        QVERIFY(QFile::link(target, link));
        QCOMPARE(failureOf(road.controller->addProjectRoot(link)), QString());
        // The root is kept as the link's target and not as the link, which keeps it comparable
        // with the canonical paths of the folders below it.
        QCOMPARE(road.controller->projectRoots(), QStringList{QFileInfo(target).canonicalFilePath()});
        // The file system root and the controller's own profile exist but may not be connected. A
        // missing folder gets a different text, so the owner can tell a forbidden path from a
        // wrong one.
        QCOMPARE(failureOf(road.controller->addProjectRoot(QStringLiteral("/"))), QStringLiteral("Эту папку нельзя подключить"));
        QCOMPARE(failureOf(road.controller->addProjectRoot(road.profile)), QStringLiteral("Эту папку нельзя подключить"));
        QCOMPARE(failureOf(road.controller->addProjectRoot(road.home.file(QStringLiteral("missing")))),
                 QStringLiteral("Укажите существующую папку"));
    }

    void scanStopsAtEighty()
    {
        Road road;
        const QString first = road.home.file(QStringLiteral("a-root"));
        const QString second = road.home.file(QStringLiteral("b-root"));
        // The names are padded to three digits, p000 to p199, so that text order and number order
        // agree.
        for (int i = 0; i < 200; ++i)
            QDir().mkpath(first + QStringLiteral("/p%1").arg(i, 3, 10, QLatin1Char('0')));
        for (const char *name : {"x1", "x2"})
            QDir().mkpath(second + QLatin1Char('/') + QLatin1String(name));
        QDir().mkpath(first + QStringLiteral("/.git"));
        QCOMPARE(failureOf(road.controller->addProjectRoot(first)), QString());
        // The root counts as a project itself, as scanSkipsHiddenAndToolFolders shows, so the 80
        // entries are the root and 79 of its 200 subfolders.
        QCOMPARE(road.controller->directoryProjects().size(), std::size_t(80));
        QCOMPARE(failureOf(road.controller->addProjectRoot(second)), QString());
        const auto &found = road.controller->directoryProjects();
        // The limit does not shut out a later root: 80 entries from the first plus b-root and x1
        // from the second make 82, and x2 is left out. This fits one count kept across roots and
        // checked after a subfolder is added.
        QCOMPARE(found.size(), std::size_t(82));
        QStringList secondNames;
        for (const Json &entry : found) {
            JSON_COMPARE(entry["external"], Json(true));
            // The entries hold canonical paths, so the second root is resolved before the prefix
            // is compared.
            if (QString::fromStdString(entry["directory"].get<std::string>()).startsWith(QFileInfo(second).canonicalFilePath()))
                secondNames << QString::fromStdString(entry["name"].get<std::string>());
        }
        QCOMPARE(secondNames, (QStringList{QStringLiteral("b-root"), QStringLiteral("x1")}));
        // A strict less-than checks two things at once: the list is sorted by directory, and no
        // directory appears twice.
        for (std::size_t i = 1; i < found.size(); ++i)
            QVERIFY(found[i - 1]["directory"].get<std::string>() < found[i]["directory"].get<std::string>());
    }

    void scanSkipsHiddenAndToolFolders()
    {
        Road road;
        const QString root = road.home.file(QStringLiteral("root"));
        // Of these six folders, ok is the one expected in the result. A new skip rule in the scan
        // needs its folder name added here.
        for (const char *name : {".hidden", "build", "node_modules", "releases", "pellicor_snapshot", "ok"})
            QDir().mkpath(root + QLatin1Char('/') + QLatin1String(name));
        touch(root + QStringLiteral("/file.txt"));
        // The link points to a folder of the same root, so it would pass the check against leaving
        // the root. It must still not be listed as a second project.
        QVERIFY(QFile::link(root + QStringLiteral("/ok"), root + QStringLiteral("/ok-link")));
        QCOMPARE(failureOf(road.controller->addProjectRoot(root)), QString());
        QStringList names;
        for (const Json &entry : road.controller->directoryProjects())
            names << QString::fromStdString(entry["name"].get<std::string>());
        QCOMPARE(names, (QStringList{QStringLiteral("root"), QStringLiteral("ok")}));
    }

    void fileWalk()
    {
        Road road;
        QCOMPARE(failureOf(road.controller->createProject(QStringLiteral("Файлы"))), QString());
        const QString folder = *road.controller->projectDirectory();
        touch(folder + QStringLiteral("/top.txt"));
        // This file has three folders above it and is found, while deep4.txt has four and is not.
        // The pair pins the depth at which the walk stops.
        touch(folder + QStringLiteral("/a/b/c/deep3.txt"));
        touch(folder + QStringLiteral("/a/b/c/d/deep4.txt"));
        touch(folder + QStringLiteral("/.hidden/no.txt"));
        touch(folder + QStringLiteral("/node_modules/no.txt"));
        touch(folder + QStringLiteral("/build/no.txt"));
        QCOMPARE(failureOf(road.controller->refreshFiles()), QString());
        // Paths are relative to the project folder and sorted, so the deep file under a comes
        // before top.txt.
        QCOMPARE(road.controller->files(),
                 (QStringList{QStringLiteral("a/b/c/deep3.txt"), QStringLiteral("top.txt")}));
    }

    void fileWalkLimit()
    {
        Road road;
        QCOMPARE(failureOf(road.controller->createProject(QStringLiteral("Много"))), QString());
        const QString folder = *road.controller->projectDirectory();
        // One folder gets 130 files, f000 to f129, enough to reach the limit before the walk comes
        // to b.
        for (int i = 0; i < 130; ++i)
            touch(folder + QStringLiteral("/a/f%1").arg(i, 3, 10, QLatin1Char('0')));
        touch(folder + QStringLiteral("/b/late.txt"));
        QCOMPARE(failureOf(road.controller->refreshFiles()), QString());
        // The whole first folder is taken, the next one is not entered.
        QCOMPARE(road.controller->files().size(), 130);
        QVERIFY(!road.controller->files().contains(QStringLiteral("b/late.txt")));
    }

    void reselectingChangesNothing()
    {
        Road road;
        QCOMPARE(failureOf(road.controller->createProject(QStringLiteral("Один"))), QString());
        const QString id = road.controller->project()->id;
        // An unknown id is reported as a failure, and the earlier selection stays in place instead
        // of being cleared.
        QCOMPARE(failureOf(road.controller->selectProject(QStringLiteral("nope"))), QStringLiteral("Проект не найден"));
        QCOMPARE(*road.controller->selectedId(), id);
    }
};

ZELVORA_TEST(ProjectsTest)
#include "projects_test.moc"
