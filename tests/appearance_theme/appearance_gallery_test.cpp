/*
 * Checks the palette gallery: its columns by width, choosing a palette by a click, saving the
 * choice, and the preview in its wide and phone forms. GalleryRig puts the gallery under an
 * AppearanceApp whose controller loads from and saves to a temporary folder. A click goes from the
 * card to the controller and its file, and selection and mark change only once that has worked.
 * Results of a click are polled, as they need not be there when the click returns.
 */
#include "test_support.h"
#include "await_task.h"

#include "appearance_gallery.h"
#include "appearance_theme.h"
#include "clock.h"

#include <QDir>
#include <QFile>
#include <QLabel>
#include <QPushButton>
#include <QTest>

using namespace quillon;
using zelvora::test::TempHome;
using zelvora::test::writeFile;

namespace {

// Does nothing unless ZELVORA_SCREENSHOTS names a folder, so ordinary runs write no pictures.
// Pending events are handled first, so that the picture shows the finished layout.
void shot(QWidget *widget, const QString &name)
{
    const QString folder = qEnvironmentVariable("ZELVORA_SCREENSHOTS");
    if (folder.isEmpty())
        return;
    QDir().mkpath(folder);
    QCoreApplication::processEvents();
    widget->grab().save(QDir(folder).filePath(name + QStringLiteral(".png")));
}

// The position in appearancePalettes() is also the card's number in the gallery. An unknown id
// gives -1, which is no valid card.
int indexOf(const QString &id)
{
    const std::vector<AppearancePalette> &palettes = appearancePalettes();
    for (std::size_t i = 0; i < palettes.size(); ++i)
        if (palettes[i].id == id)
            return int(i);
    return -1;
}

// Clicks near the corner instead of the centre, so the card has to react outside its middle as
// well.
void tap(QWidget *widget)
{
    QTest::mouseClick(widget, Qt::LeftButton, {}, QPoint(10, 10));
}

// The gallery under a root whose controller keeps its choice in a folder.
struct GalleryRig {
    // Members are destroyed in reverse order: the root goes first, then the controller it points
    // to, and the temporary folder last. Moving these fields would change that.
    TempHome home;
    QString folder = home.file(QStringLiteral("data"));
    std::unique_ptr<AppearanceController> controller;
    std::unique_ptr<AppearanceApp> root;
    AppearanceGallery *gallery = nullptr;

    // With an empty id no file is written and the controller starts without a stored choice.
    // Otherwise the file must be there before load(), which is why it is written first.
    explicit GalleryRig(const QString &stored = {}, int width = 1300)
    {
        QDir().mkpath(folder);
        if (!stored.isEmpty())
            writeFile(folder + QStringLiteral("/appearance-v1.json"),
                      QStringLiteral("{\"schema\":1,\"theme\":\"%1\"}").arg(stored).toUtf8());
        controller = std::make_unique<AppearanceController>(folder);
        controller->load();
        gallery = new AppearanceGallery;
        root = std::make_unique<AppearanceApp>(controller.get(), gallery, studioBaseTheme(), QStringLiteral("Зельвора"));
        root->resize(width, 900);
        root->show();
        QCoreApplication::processEvents();
    }
    QString selectedName() const
    {
        return gallery->findChild<QLabel *>(QStringLiteral("appearance-selected-name"))->text();
    }
};

} // namespace

class AppearanceGalleryTest : public QObject {
    Q_OBJECT
private slots:
    // Each pair of rows sits on both sides of a limit: 1050 still gives 5 columns and 1049 only 3,
    // and likewise 600 and 599, 340 and 339.
    void columnsFollowTheWidth_data()
    {
        QTest::addColumn<int>("width");
        QTest::addColumn<int>("columns");
        QTest::newRow("1050") << 1050 << 5;
        QTest::newRow("1049") << 1049 << 3;
        QTest::newRow("600") << 600 << 3;
        QTest::newRow("599") << 599 << 2;
        QTest::newRow("340") << 340 << 2;
        QTest::newRow("339") << 339 << 1;
    }
    void columnsFollowTheWidth()
    {
        QFETCH(int, width);
        QFETCH(int, columns);
        QCOMPARE(galleryColumns(width), columns);
        // Five cards of 202 take 1010 of the 1050 and leave 40 that the cards do not fill.
        QCOMPARE(galleryCardWidth(1050, 5), 202);
    }

    void storedPaletteIsSelectedAndMarked()
    {
        GalleryRig rig(QStringLiteral("petrol"));
        const int petrol = indexOf(QStringLiteral("petrol"));
        QCOMPARE(rig.gallery->selectedIndex(), petrol);
        QCOMPARE(rig.selectedName(), QStringLiteral("Петроль"));
        QCOMPARE(rig.gallery->findChild<QLabel *>(QStringLiteral("appearanceSelectedDescription"))->text(),
                 appearancePalettes()[std::size_t(petrol)].description);
        QVERIFY(rig.gallery->card(petrol)->property("inForce").toBool());
        // Card 0 serves as the counterexample, so petrol must not be the first palette.
        QVERIFY(!rig.gallery->card(0)->property("inForce").toBool());
        shot(rig.root.get(), QStringLiteral("appearance-gallery-petrol"));
    }

    // Follows one click through every place it must reach: the controller, the selection, the
    // name, the card's mark, the file and the palette in which the gallery is drawn.
    void tapAppliesThePalette()
    {
        GalleryRig rig;
        const int bordeaux = indexOf(QStringLiteral("bordeaux"));
        tap(rig.gallery->card(bordeaux));
        QTRY_COMPARE(rig.controller->theme(), QStringLiteral("bordeaux"));
        QTRY_COMPARE(rig.gallery->selectedIndex(), bordeaux);
        QCOMPARE(rig.selectedName(), QStringLiteral("Бордо"));
        QTRY_VERIFY(rig.gallery->card(bordeaux)->property("inForce").toBool());
        // Reading the file shows that the choice would survive a restart and is not only held in
        // memory.
        QVERIFY(zelvora::test::readFile(rig.folder + QStringLiteral("/appearance-v1.json")).contains("bordeaux"));
        // The whole root is drawn in it now.
        QCOMPARE(appliedAppearance(rig.gallery), appearancePaletteById(QStringLiteral("bordeaux")));
        shot(rig.root.get(), QStringLiteral("appearance-gallery-bordeaux"));
    }

    // When the choice cannot be stored, the gallery reports it and everything stays with petrol,
    // so the screen and the controller do not drift apart.
    void failedSaveKeepsThePalette()
    {
        TestClock clock;
        GalleryRig rig(QStringLiteral("petrol"));
        // The data folder turns into a file: nothing can be written.
        QVERIFY(QDir(rig.folder).removeRecursively());
        // A plain file now has the folder's path, so no file can be created beneath it.
        writeFile(rig.folder, "x");
        tap(rig.gallery->card(indexOf(QStringLiteral("bordeaux"))));
        // The notice is optional; an absent one is read as an empty string, which lets the
        // comparison be polled until the text appears.
        QTRY_COMPARE(rig.gallery->notice().value_or(QString()), AppearanceGallery::kNotSaved);
        QCOMPARE(rig.controller->theme(), QStringLiteral("petrol"));
        QCOMPARE(rig.gallery->selectedIndex(), indexOf(QStringLiteral("petrol")));
        QVERIFY(rig.gallery->card(indexOf(QStringLiteral("petrol")))->property("inForce").toBool());
        QVERIFY(!rig.gallery->card(indexOf(QStringLiteral("bordeaux")))->property("inForce").toBool());
    }

    // This gallery has no AppearanceApp around it, so there is nothing to apply a palette to. Card
    // 3 is clicked because 0 is already selected, and a change would show.
    void withoutAScopeNothingChanges()
    {
        TestClock clock;
        AppearanceGallery gallery(nullptr, &clock);
        gallery.resize(900, 700);
        gallery.show();
        QCoreApplication::processEvents();
        tap(gallery.card(3));
        QTRY_COMPARE(gallery.notice().value_or(QString()), AppearanceGallery::kNoScope);
        QCOMPARE(gallery.selectedIndex(), 0);
        // The gallery was given this clock, so the notice runs out after exactly kNoticeMillis
        // without any real waiting.
        clock.advance(AppearanceGallery::kNoticeMillis);
        QVERIFY(!gallery.notice());
    }

    void previewFormsAndProgress()
    {
        GalleryRig rig({}, 1300);
        QFrame *preview = rig.gallery->preview();
        QVERIFY(preview->property("wide").toBool());
        QVERIFY(preview->findChild<QWidget *>(QStringLiteral("sampleLeftColumn")));
        QVERIFY(preview->findChild<QWidget *>(QStringLiteral("sampleRightColumn")));
        QVERIFY(preview->findChild<QLabel *>(QStringLiteral("appearance-progress-steps")));
        shot(preview, QStringLiteral("appearance-gallery-sample"));

        QTest::mouseClick(preview->findChild<QPushButton *>(QStringLiteral("appearance-progress-toggle")), Qt::LeftButton);
        QTRY_VERIFY(!rig.gallery->progressShown());
        // The preview is asked for again instead of using the pointer from above, so the check
        // also holds if the toggle built a new one.
        QTRY_VERIFY(!rig.gallery->preview()->findChild<QLabel *>(QStringLiteral("appearance-progress-steps")));
        QCOMPARE(rig.gallery->preview()->findChild<QPushButton *>(QStringLiteral("appearance-progress-toggle"))->text(),
                 QStringLiteral("Развернуть"));

        // The phone form never shows the side columns, however wide.
        rig.gallery->findChild<QPushButton *>(QStringLiteral("appearancePreviewPhone"))->click();
        QVERIFY(rig.gallery->phonePreview());
        // Switching the form may replace the preview, so the pointer is fetched anew before its
        // properties are read.
        preview = rig.gallery->preview();
        QVERIFY(!preview->property("wide").toBool());
        QVERIFY(!preview->findChild<QWidget *>(QStringLiteral("sampleLeftColumn")));
        QCOMPARE(preview->width(), AppearanceGallery::kPhoneWidth);
        shot(rig.root.get(), QStringLiteral("appearance-gallery-phone"));
        // The phone form wins over any width, even 5000. Without it the wide form begins at
        // exactly 780, and 779 is still narrow.
        QVERIFY(!galleryPreviewWide(true, 5000));
        QVERIFY(galleryPreviewWide(false, 780));
        QVERIFY(!galleryPreviewWide(false, 779));
    }
};

ZELVORA_TEST(AppearanceGalleryTest)
#include "appearance_gallery_test.moc"
