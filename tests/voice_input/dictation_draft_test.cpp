/*
 * Checks how dictated text is merged into text that is already in a field. A draft starts from a
 * base text; each call passes the field's current text, and the draft tells from it whether the
 * owner has typed since the last preview. After such an edit the previews and the final text are
 * withheld and a cancel leaves the field alone.
 */
#include "test_support.h"

#include "dictation_draft.h"

using quillon::DictationDraft;

class DictationDraftTest : public QObject {
    Q_OBJECT
private slots:
    void combined_data()
    {
        QTest::addColumn<QString>("base");
        QTest::addColumn<QString>("text");
        QTest::addColumn<QString>("result");
        // Blanks at the end of the base and around the text are dropped, then one blank joins the
        // two.
        QTest::newRow("word and two blanks, leading blank") << "слово  " << " дальше" << "слово дальше";
        QTest::newRow("empty field") << "" << " итог " << "итог";
        QTest::newRow("blanks only") << " \n\t " << "итог" << "итог";
        // The break inside the base stays; the one at its end gives way to the joining blank.
        QTest::newRow("lines kept, trailing break dropped") << "первая\nвторая\n" << "третья" << "первая\nвторая третья";
    }

    void combined()
    {
        QFETCH(QString, base);
        QFETCH(QString, text);
        QFETCH(QString, result);
        QCOMPARE(DictationDraft::combined(base, text), result);
    }

    void previewsAreReplacedNotAccumulated()
    {
        DictationDraft draft(QStringLiteral("T"));
        QCOMPARE(draft.preview(QStringLiteral("T"), QStringLiteral("P1")), std::optional<QString>(QStringLiteral("T P1")));
        // P2 is joined to the base "T", not to the "T P1" in the field, so previews never pile up
        // as "T P1 P2".
        QCOMPARE(draft.preview(QStringLiteral("T P1"), QStringLiteral("P2")), std::optional<QString>(QStringLiteral("T P2")));
        QCOMPARE(draft.finish(QStringLiteral("T P2"), QStringLiteral("F")), std::optional<QString>(QStringLiteral("T F")));
    }

    void ownersEditAfterAPreviewWins()
    {
        DictationDraft draft(QStringLiteral("T"));
        QVERIFY(draft.preview(QStringLiteral("T"), QStringLiteral("P1")));
        // The field no longer equals the previewed "T P1", so finish() returns no text and marks
        // the draft as edited.
        QCOMPARE(draft.finish(QStringLiteral("T P1 и моё"), QStringLiteral("F")), std::optional<QString>());
        QVERIFY(draft.edited());
        // Later previews do not come back either.
        QCOMPARE(draft.preview(QStringLiteral("T P1 и моё"), QStringLiteral("P2")), std::optional<QString>());
        QCOMPARE(draft.cancel(QStringLiteral("T P1 и моё")), QStringLiteral("T P1 и моё"));
    }

    void withoutPreviewTheFinalTextIsAppendedToTheCurrentText()
    {
        DictationDraft draft(QStringLiteral("T"));
        // With no preview written there is nothing to protect: the text goes after what the field
        // holds now, not after the base "T".
        QCOMPARE(draft.finish(QStringLiteral("T и ещё "), QStringLiteral(" F")),
                 std::optional<QString>(QStringLiteral("T и ещё F")));
    }

    void cancelRestoresOnlyAnUntouchedPreview()
    {
        DictationDraft untouched(QStringLiteral("T"));
        QCOMPARE(untouched.cancel(QStringLiteral("T typed")), QStringLiteral("T typed"));
        DictationDraft previewed(QStringLiteral("T"));
        previewed.preview(QStringLiteral("T"), QStringLiteral("P1"));
        QCOMPARE(previewed.cancel(QStringLiteral("T P1")), QStringLiteral("T"));
        // One added character is enough to make the preview the owner's own text, which cancel()
        // hands back unchanged.
        QCOMPARE(previewed.cancel(QStringLiteral("T P1!")), QStringLiteral("T P1!"));
    }
};

ZELVORA_TEST(DictationDraftTest)
#include "dictation_draft_test.moc"
