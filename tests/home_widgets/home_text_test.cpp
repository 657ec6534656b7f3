/*
 * Holds HomeText against QLabel by putting one of each in the same window, giving both the same
 * settings and comparing size hints, heights for widths and grabbed pictures. QLabel is the
 * reference, so no expected pixel size is written down. In each pair index 0 is the QLabel and
 * index 1 the HomeText. The last test covers cutting a title to its width, which QLabel has no
 * setting for, and takes the expected text from the title's own font metrics.
 */
#include "test_support.h"

#include "home_text.h"

#include <QFont>
#include <QHBoxLayout>
#include <QImage>
#include <QLabel>
#include <QVBoxLayout>
#include <QWidget>

#include <functional>

using namespace quillon;

// The home's text labels keep their measures, but stand and draw exactly as
// a QLabel of the same text and settings.
class HomeTextTest : public QObject {
    Q_OBJECT
private slots:
    void measuresAndDrawsAsQLabel_data();
    void measuresAndDrawsAsQLabel();
    void followsChangesOfTextFontAndMargins();
    void cutsToItsWidth();
};

// Qt Test runs this before the test of the same name and calls that test once per row. QFETCH must
// name the type its column was added with, so the alignment travels as an int and is cast back
// there.
void HomeTextTest::measuresAndDrawsAsQLabel_data()
{
    QTest::addColumn<QString>("text");
    QTest::addColumn<bool>("wrap");
    QTest::addColumn<int>("alignment");
    QTest::addColumn<int>("margin");
    // Any scale but 1.0 also makes the font bold.
    QTest::addColumn<qreal>("scale");
    const int left = int(Qt::AlignLeft | Qt::AlignVCenter);
    const QString longText = QStringLiteral("Начните со своей идеи или выберите учебный проект. Здесь можно спрашивать, "
                                            "просить изменения и разбираться в результате вместе.");
    QTest::newRow("one line") << QStringLiteral("Моя среда") << false << left << 0 << 1.0;
    QTest::newRow("bold and larger") << QStringLiteral("Что хотите сделать?") << false << left << 0 << 1.2;
    QTest::newRow("wrapped") << longText << true << left << 0 << 1.0;
    QTest::newRow("wrapped, large") << QStringLiteral("Помощник разбирается с кодом.") << true << left << 0 << 1.7;
    QTest::newRow("centred") << longText << true << int(Qt::AlignCenter) << 0 << 1.0;
    // The margin of 3 lies inside the contents margins of 4, 2, 6 and 1, so 4 + 6 + 2 * 3 = 16 px
    // of the width and 2 + 1 + 2 * 3 = 9 px of the height are not text.
    QTest::newRow("right, margin") << QStringLiteral("v0.28.9+320") << false << int(Qt::AlignRight | Qt::AlignTop) << 3
                                   << 1.0;
    QTest::newRow("lines") << QStringLiteral("Первая строка\nвторая строка") << true << left << 0 << 1.0;
    QTest::newRow("empty") << QString() << true << left << 0 << 1.0;
    // Left to QLabel: a mnemonic and a tab.
    QTest::newRow("mnemonic") << QStringLiteral("Сохранить & выйти") << false << left << 0 << 1.0;
    QTest::newRow("tab") << QStringLiteral("a\tb") << false << left << 0 << 1.0;
}

void HomeTextTest::measuresAndDrawsAsQLabel()
{
    QFETCH(QString, text);
    QFETCH(bool, wrap);
    QFETCH(int, alignment);
    QFETCH(int, margin);
    QFETCH(qreal, scale);
    QWidget window;
    auto *column = new QVBoxLayout(&window);
    QLabel *labels[] = {new QLabel(text, &window), new HomeText(text, &window)};
    for (QLabel *label : labels) {
        label->setWordWrap(wrap);
        label->setAlignment(Qt::Alignment(alignment));
        label->setMargin(margin);
        label->setContentsMargins(4, 2, 6, 1);
        if (scale != 1.0) {
            QFont font = label->font();
            font.setBold(true);
            // pointSizeF() is -1 for a font set in pixels, so the scaling relies on a default font
            // given in points.
            font.setPointSizeF(font.pointSizeF() * scale);
            label->setFont(font);
        }
        column->addWidget(label);
    }
    window.resize(420, 400);
    window.show();
    QVERIFY(QTest::qWaitForWindowExposed(&window));
    QCOMPARE(labels[1]->sizeHint(), labels[0]->sizeHint());
    QCOMPARE(labels[1]->minimumSizeHint(), labels[0]->minimumSizeHint());
    // From less than the contents margins of 4 + 6 = 10 px to far more than the 420 px window.
    for (const int width : {0, 40, 120, 250, 400, 2000})
        QCOMPARE(labels[1]->heightForWidth(width), labels[0]->heightForWidth(width));
    QCOMPARE(labels[1]->size(), labels[0]->size());
    // 90 by 30 is too small for the long wrapped texts, so what gets clipped is compared too.
    for (const QSize size : {labels[0]->size(), QSize(160, 120), QSize(90, 30)}) {
        for (QLabel *label : labels)
            label->resize(size);
        QCOMPARE(labels[1]->grab().toImage(), labels[0]->grab().toImage());
    }
}

void HomeTextTest::followsChangesOfTextFontAndMargins()
{
    QWidget window;
    auto *column = new QVBoxLayout(&window);
    QLabel *labels[] = {new QLabel(QStringLiteral("Коротко"), &window), new HomeText(QStringLiteral("Коротко"), &window)};
    for (QLabel *label : labels) {
        label->setWordWrap(true);
        column->addWidget(label);
    }
    window.resize(300, 300);
    window.show();
    QVERIFY(QTest::qWaitForWindowExposed(&window));
    QCOMPARE(labels[1]->sizeHint(), labels[0]->sizeHint());
    // The steps build on one another: the font is changed on the long text, the margins on that
    // font. They run through QLabel *, whose setters are not virtual, so HomeText has to notice
    // each change without overriding them.
    const std::function<void(QLabel *)> changes[] = {
        [](QLabel *label) { label->setText(QStringLiteral("Текст намного длиннее прежнего, он переносится на строки")); },
        [](QLabel *label) {
            QFont font = label->font();
            font.setPixelSize(17);
            label->setFont(font);
        },
        [](QLabel *label) { label->setContentsMargins(12, 3, 12, 3); },
        [](QLabel *label) { label->setIndent(9); },
        [](QLabel *label) { label->setWordWrap(false); },
    };
    for (const auto &change : changes) {
        const QSize before = labels[1]->sizeHint();
        for (QLabel *label : labels)
            change(label);
        QCOMPARE(labels[1]->sizeHint(), labels[0]->sizeHint());
        QCOMPARE(labels[1]->minimumSizeHint(), labels[0]->minimumSizeHint());
        QCOMPARE(labels[1]->heightForWidth(150), labels[0]->heightForWidth(150));
        // A step that changed no measure would let a stale one pass the comparisons above.
        QVERIFY(labels[1]->sizeHint() != before);
        for (QLabel *label : labels)
            label->resize(labels[0]->sizeHint());
        QCOMPARE(labels[1]->grab().toImage(), labels[0]->grab().toImage());
    }
}

void HomeTextTest::cutsToItsWidth()
{
    const QString whole = QStringLiteral("Очень длинное название чата, которое не помещается в заголовок");
    QWidget window;
    auto *row = new QHBoxLayout(&window);
    auto *title = new HomeText(&window);
    // Ignored lets the layout make the title narrower than its text. Otherwise the whole text
    // would set the window's least width and nothing would be cut.
    title->setSizePolicy(QSizePolicy::Ignored, QSizePolicy::Preferred);
    row->addWidget(title);
    // Before the layout gives it a width, the whole text.
    title->setElidedText(whole);
    QCOMPARE(title->text(), whole);
    window.resize(240, 60);
    window.show();
    QVERIFY(QTest::qWaitForWindowExposed(&window));
    // Worked out anew at each call, since the width and the font change below. The cut is never
    // made for less than 80 px: a title 50 px wide would be expected to hold the text cut for 80.
    const auto cut = [title, &whole] {
        return title->fontMetrics().elidedText(whole, Qt::ElideRight, qMax(80, title->width()));
    };
    // The new width comes through the layout, so this is retried, and cut() is evaluated again on
    // each try.
    QTRY_COMPARE(title->text(), cut());
    // Without this the comparison would also pass if the whole text fitted.
    QVERIFY(title->text().endsWith(QChar(0x2026)));
    // The shown text is already cut here, so the whole one can come back only if the title keeps
    // it apart from text().
    window.resize(900, 60);
    QTRY_COMPARE(title->text(), whole);
    window.resize(300, 60);
    QTRY_COMPARE(title->text(), cut());
    QFont bigger = title->font();
    bigger.setPixelSize(22);
    title->setFont(bigger);
    // No waiting here: the font change is delivered inside setFont(), and the text must be cut
    // again by the time it returns.
    QCOMPARE(title->text(), cut());
    const QString other = QStringLiteral("Другой чат");
    title->setElidedText(other);
    QCOMPARE(title->text(), other);
}

ZELVORA_TEST(HomeTextTest)
#include "home_text_test.moc"
