/*
 * Drives a request card, a question reply form and a pair of model and effort selectors through
 * their child widgets, then checks what they emit, display and enable. Children are found by
 * object name, so those names are part of what is tested. Slots ending in _data fill the table
 * that the slot of the same base name runs over, once per row. Signals that a click raises
 * directly are counted straight away, while coroutine results and closing dialogs are awaited with
 * the QTRY macros, which keep the event loop running. The JSON samples are shared between tests
 * and constant, so each test builds its own widget from them.
 */
#include "test_support.h"
#include "widget_helpers.h"

#include "async.h"
#include "errors.h"
#include "model_controls.h"
#include "question_reply_form.h"
#include "request_cards.h"

#include <QComboBox>
#include <QLabel>
#include <QLineEdit>
#include <QPlainTextEdit>
#include <QPushButton>
#include <QSignalSpy>
#include <QVBoxLayout>

using namespace quillon;
using homewidgets::shot;

namespace {

// Splices extra as raw text between the braces of params, so it must be a comma-separated run of
// complete members without outer braces. For example, "command": "ls" gives params {"command":
// "ls"}, and the default gives an empty object. A malformed fragment fails in Json::parse, before
// any card exists.
Json approval(const char *extra = "")
{
    return Json::parse(std::string(R"({"id": 7, "method": "item/commandExecution/requestApproval", "params": {)") + extra
                       + "}}");
}

// The two questions differ on purpose-relevant points: one has a string id and options, the other
// a numeric id and no options member at all. The numeric id has to come back as the object key "2"
// in the answer.
const Json kQuestion = Json::parse(R"({"id": "q-1", "method": "item/tool/requestUserInput", "params": {"questions": [
    {"id": "format", "question": "Какой формат отчёта?", "options": [
        {"label": "PDF", "description": "для печати"}, {"label": "DOCX", "description": "для правки"}]},
    {"id": 2, "question": "Кому отправить?"}]}})");

// Pixels between the bottom of the named field and the top of the named button.
int gapAbove(QWidget *dialog, const QString &field, const QString &button)
{
    // Lets pending layout events run first, since positions read before that could be stale.
    QCoreApplication::processEvents();
    const QWidget *above = dialog->findChild<QWidget *>(field);
    const QWidget *below = dialog->findChild<QWidget *>(button);
    if (!above || !below)
        return -1;
    // Both edges are mapped into the dialog's coordinates because the two widgets may sit in
    // different parents. A field ending at y 200 with a button starting at y 212 gives 12.
    return below->mapTo(dialog, QPoint(0, 0)).y() - above->mapTo(dialog, QPoint(0, above->height())).y();
}

} // namespace

// Covers both kinds of card: approvals, which answer on a single click, and questions, which
// answer only when their dialog is submitted.
class RequestCardTest : public QObject {
    Q_OBJECT
private slots:
    void approvalButtonsAnswerAtOnce_data();
    void approvalButtonsAnswerAtOnce();
    void detailsText_data();
    void detailsText();
    void questionDialogSendsFieldTexts();
    void laterKeepsTheRequest();
    void questionsThatAreNoListOpenNothing();
};

void RequestCardTest::approvalButtonsAnswerAtOnce_data()
{
    QTest::addColumn<QString>("button");
    QTest::addColumn<QString>("decision");
    QTest::newRow("allow once") << QStringLiteral("request-accept") << QStringLiteral("accept");
    QTest::newRow("decline") << QStringLiteral("request-decline") << QStringLiteral("decline");
}

// Runs once per button. The signal must be emitted during the click itself, as the count is
// checked without waiting.
void RequestCardTest::approvalButtonsAnswerAtOnce()
{
    QFETCH(QString, button);
    QFETCH(QString, decision);
    const Json request = approval(R"("command": "rm -rf build", "reason": "Очистить сборку")");
    RequestCard card(request, QStringLiteral("/home/owner/project"));
    QCOMPARE(card.findChild<QLabel *>(QStringLiteral("request-title"))->text(), QStringLiteral("Codex просит разрешение"));
    QSignalSpy answered(&card, &RequestCard::answered);
    auto *pressed = card.findChild<QPushButton *>(button);
    QCOMPARE(pressed->text(), decision == QLatin1String("accept") ? QStringLiteral("Разрешить один раз")
                                                                  : QStringLiteral("Отклонить"));
    QTest::mouseClick(pressed, Qt::LeftButton);
    QCOMPARE(answered.count(), 1);
    // The first signal argument is the whole original request, which lets a receiver tell which
    // request the decision belongs to.
    JSON_COMPARE(answered.at(0).at(0).value<Json>(), request);
    // The nested braces build an object, not an array, because the inner list is a pair that
    // starts with a string: the accept row expects {"decision":"accept"}.
    QCOMPARE(answered.at(0).at(1).value<Json>().dump(), Json({{"decision", decision.toStdString()}}).dump());
    // The picture shows a fresh card, as the one above has already given its answer.
    auto root = homewidgets::rooted(new RequestCard(request, QStringLiteral("/home/owner/project")));
    root->resize(620, 160);
    root->show();
    shot(root.get(), QStringLiteral("request-approval"));
}

// The expected text is reason, command and folder, separated by blank lines. Missing parts stay as
// empty strings and their separators remain, so the "nothing" row starts with four newlines. A cwd
// that is absent or null falls back to the folder given to the card, and a command given as a list
// is joined with spaces.
void RequestCardTest::detailsText_data()
{
    QTest::addColumn<QByteArray>("params");
    QTest::addColumn<QString>("details");
    QTest::newRow("full") << QByteArray(R"("reason": "Нужен пакет", "command": "npm install", "cwd": "/src")")
                          << QStringLiteral("Нужен пакет\n\nnpm install\n\nПапка: /src");
    QTest::newRow("no folder") << QByteArray(R"("command": "ls")") << QStringLiteral("\n\nls\n\nПапка: /chat/folder");
    QTest::newRow("null folder") << QByteArray(R"("command": "ls", "cwd": null)")
                                 << QStringLiteral("\n\nls\n\nПапка: /chat/folder");
    QTest::newRow("nothing") << QByteArray() << QStringLiteral("\n\n\n\nПапка: /chat/folder");
    QTest::newRow("command list") << QByteArray(R"("command": ["git", "push"])")
                                  << QStringLiteral("\n\ngit push\n\nПапка: /chat/folder");
}

void RequestCardTest::detailsText()
{
    QFETCH(QByteArray, params);
    QFETCH(QString, details);
    // constData() of a default QByteArray points to an empty string, not null, so the "nothing"
    // row safely yields empty params.
    RequestCard card(approval(params.constData()), QStringLiteral("/chat/folder"));
    QSignalSpy shown(&card, &RequestCard::detailsRequested);
    card.findChild<QPushButton *>(QStringLiteral("request-details"))->click();
    QCOMPARE(shown.count(), 1);
    QCOMPARE(shown.at(0).at(0).toString(), QStringLiteral("Запрошенное действие"));
    QCOMPARE(shown.at(0).at(1).toString(), details);
}

// Follows one question set from the card through the dialog to the emitted answer. The click that
// opens the dialog must return while it is still open, otherwise the steps after it could not run.
void RequestCardTest::questionDialogSendsFieldTexts()
{
    RequestCard card(kQuestion, std::nullopt);
    QVERIFY(card.isQuestion());
    QCOMPARE(card.findChild<QLabel *>(QStringLiteral("request-title"))->text(), QStringLiteral("Codex уточняет задачу"));
    QSignalSpy answered(&card, &RequestCard::answered);
    card.findChild<QPushButton *>(QStringLiteral("request-answer"))->click();
    auto *dialog = homewidgets::openDialog(QStringLiteral("question-dialog"));
    QVERIFY(dialog);
    QCOMPARE(dialog->windowTitle(), QStringLiteral("Вопрос от Codex"));
    // Names carry zero-based positions, question first and option second, not the ids from the
    // JSON. So 0-1 is the second option of the first question.
    auto *option = dialog->findChild<QPushButton *>(QStringLiteral("question-option-0-1"));
    QCOMPARE(option->text(), QStringLiteral("DOCX — для правки"));
    QVERIFY(!dialog->findChild<QPushButton *>(QStringLiteral("question-option-1-0")));
    option->click();
    auto *first = dialog->findChild<QLineEdit *>(QStringLiteral("question-field-0"));
    QCOMPARE(first->text(), QStringLiteral("DOCX"));
    // insert() works at the cursor and replaces any selection. Getting "DOCX и PDF" later
    // therefore shows that choosing an option leaves the cursor at the end with nothing selected,
    // and that the text stays editable.
    first->insert(QStringLiteral(" и PDF"));
    shot(dialog, QStringLiteral("request-question-dialog"));
    // A short question set leaves no empty space above the buttons.
    QVERIFY2(gapAbove(dialog, QStringLiteral("question-field-1"), QStringLiteral("question-submit")) < 60,
             qPrintable(QString::number(gapAbove(dialog, QStringLiteral("question-field-1"), QStringLiteral("question-submit")))));
    dialog->findChild<QPushButton *>(QStringLiteral("question-submit"))->click();
    QCOMPARE(answered.count(), 1);
    // The untouched second field is sent as one empty string; it neither blocks submission nor is
    // left out. Only the option's label reached the field, without its description.
    const Json expected = Json::parse(R"({"answers": {"format": {"answers": ["DOCX и PDF"]}, "2": {"answers": [""]}}})");
    QCOMPARE(answered.at(0).at(1).value<Json>().dump(), expected.dump());
    QTRY_VERIFY(!homewidgets::openDialog(QStringLiteral("question-dialog")));
}

// Postponing emits no answer and leaves the card able to open its dialog again, but text typed
// before is dropped.
void RequestCardTest::laterKeepsTheRequest()
{
    RequestCard card(kQuestion, std::nullopt);
    QSignalSpy answered(&card, &RequestCard::answered);
    card.findChild<QPushButton *>(QStringLiteral("request-answer"))->click();
    auto *dialog = homewidgets::openDialog(QStringLiteral("question-dialog"));
    dialog->findChild<QLineEdit *>(QStringLiteral("question-field-1"))->insert(QStringLiteral("Маше"));
    dialog->findChild<QPushButton *>(QStringLiteral("question-later"))->click();
    QCOMPARE(answered.count(), 0);
    // The first dialog has to be gone before the card is clicked again, or the lookup by name
    // could return the old one with its text.
    QTRY_VERIFY(!homewidgets::openDialog(QStringLiteral("question-dialog")));
    card.findChild<QPushButton *>(QStringLiteral("request-answer"))->click();
    dialog = homewidgets::openDialog(QStringLiteral("question-dialog"));
    QCOMPARE(dialog->findChild<QLineEdit *>(QStringLiteral("question-field-1"))->text(), QString());
    dialog->close();
}

// Here questions is a string instead of an array, and answerQuestions() must report that by a
// false result.
void RequestCardTest::questionsThatAreNoListOpenNothing()
{
    RequestCard card(Json::parse(R"({"id": 1, "method": "item/tool/requestUserInput", "params": {"questions": "?"}})"),
                     std::nullopt);
    QVERIFY(!card.answerQuestions());
}

// Follows the form through its states: a validation error leaves it editable, a running delivery
// makes it busy, and a failed delivery keeps it locked.
class QuestionReplyFormTest : public QObject {
    Q_OBJECT
private slots:
    void validationKeepsTheFormEditable_data();
    void validationKeepsTheFormEditable();
    void deliveredInADialogCloses();
    void failedDeliveryLocksTheForm();
    void secondOptionReplacesTheFirst();
};

namespace {

// The ids become the keys of the delivered object. The first question has one option with a
// description and one without, and the second has an empty option list.
const Json kSet = Json::parse(R"([
    {"id": "question-0", "question": "Какой формат?", "options": [{"label": "PDF", "description": "печать"}, {"label": "DOCX"}]},
    {"id": "question-1", "question": "Срок?", "options": []}])");

} // namespace

// Blank text counts as no answer, and a single answer of 8001 characters gets the same message.
// Two answers of 8000 each pass that check and fail only together, with a different message.
void QuestionReplyFormTest::validationKeepsTheFormEditable_data()
{
    QTest::addColumn<QString>("first");
    QTest::addColumn<QString>("second");
    QTest::addColumn<QString>("status");
    QTest::newRow("one empty") << QStringLiteral("PDF") << QString() << QStringLiteral("Введите ответ на каждый вопрос");
    QTest::newRow("blanks") << QStringLiteral("   ") << QStringLiteral("завтра") << QStringLiteral("Введите ответ на каждый вопрос");
    QTest::newRow("one answer too long") << QString(8001, QLatin1Char('x')) << QStringLiteral("завтра")
                                         << QStringLiteral("Введите ответ на каждый вопрос");
    QTest::newRow("answers too long") << QString(8000, QLatin1Char('x')) << QString(8000, QLatin1Char('y'))
                                      << QStringLiteral("Ответ слишком длинный");
}

void QuestionReplyFormTest::validationKeepsTheFormEditable()
{
    QFETCH(QString, first);
    QFETCH(QString, second);
    QFETCH(QString, status);
    int calls = 0;
    QuestionReplyForm form(
        kSet, [&](Json) -> QCoro::Task<> { ++calls; co_return; }, QStringLiteral("Готово"), QStringLiteral("Ответить"));
    form.findChild<QPlainTextEdit *>(QStringLiteral("reply-field-0"))->setPlainText(first);
    form.findChild<QPlainTextEdit *>(QStringLiteral("reply-field-1"))->setPlainText(second);
    form.findChild<QPushButton *>(QStringLiteral("reply-submit"))->click();
    // The status is optional, so value_or turns "no status yet" into an empty string that simply
    // does not match while waiting.
    QTRY_COMPARE(form.status().value_or(QString()), status);
    QCOMPARE(calls, 0);
    QVERIFY(!form.submitted());
    QVERIFY(form.findChild<QPushButton *>(QStringLiteral("reply-submit"))->isEnabled());
    // This label belongs to the editable state; it changes once answers have been handed over.
    QCOMPARE(form.findChild<QPushButton *>(QStringLiteral("reply-dismiss"))->text(), QStringLiteral("Позже"));
}

// Holds the delivery coroutine at a gate so the busy state can be examined, then opens the gate
// and expects the delivered signal and the dialog to close.
void QuestionReplyFormTest::deliveredInADialogCloses()
{
    Json received;
    homewidgets::Gate gate;
    auto *dialog = new QuestionReplyDialog(
        kSet,
        [&](Json answers) -> QCoro::Task<> {
            // Stored before the wait, so the answers can be compared while delivery is still
            // pending.
            received = answers;
            co_await gate.wait();
        },
        QStringLiteral("Ответ подготовлен в поле ввода. Нажмите «Отправить»."), QStringLiteral("Подготовить ответ"));
    // With this attribute Qt deletes the dialog when it closes, which is why it is created with
    // new and not on the stack.
    dialog->setAttribute(Qt::WA_DeleteOnClose);
    dialog->show();
    QCOMPARE(dialog->windowTitle(), QStringLiteral("Уточнение по задаче"));
    QuestionReplyForm *form = dialog->form();
    QSignalSpy delivered(form, &QuestionReplyForm::delivered);
    form->findChild<QPushButton *>(QStringLiteral("reply-option-0-0"))->click();
    QCOMPARE(form->findChild<QPushButton *>(QStringLiteral("reply-option-0-0"))->text(), QStringLiteral("PDF — печать"));
    QCOMPARE(form->findChild<QPushButton *>(QStringLiteral("reply-option-0-1"))->text(), QStringLiteral("DOCX"));
    // The surrounding spaces must survive: blank-only text is rejected, but an accepted answer is
    // delivered untrimmed.
    form->findChild<QPlainTextEdit *>(QStringLiteral("reply-field-1"))->setPlainText(QStringLiteral(" завтра "));
    shot(dialog, QStringLiteral("question-reply-form"));
    QVERIFY2(gapAbove(dialog, QStringLiteral("reply-field-1"), QStringLiteral("reply-submit")) < 60,
             qPrintable(QString::number(gapAbove(dialog, QStringLiteral("reply-field-1"), QStringLiteral("reply-submit")))));
    form->findChild<QPushButton *>(QStringLiteral("reply-submit"))->click();
    QTRY_VERIFY(form->busy());
    QVERIFY(!form->findChild<QPushButton *>(QStringLiteral("reply-submit"))->isEnabled());
    QCOMPARE(form->findChild<QPushButton *>(QStringLiteral("reply-dismiss"))->text(), QStringLiteral("Закрыть"));
    QCOMPARE(received.dump(), Json({{"question-0", "PDF"}, {"question-1", " завтра "}}).dump());
    // Must be set up before the gate opens, as the raw pointer may dangle from then on. QPointer
    // turns null when the dialog is destroyed.
    QPointer<QDialog> watch(dialog);
    gate.open();
    QTRY_COMPARE(delivered.count(), 1);
    QCOMPARE(delivered.at(0).at(0).toString(), QStringLiteral("Ответ подготовлен в поле ввода. Нажмите «Отправить»."));
    QTRY_VERIFY(!watch || !watch->isVisible());
    // Does nothing if the dialog has already been deleted, and otherwise frees the hidden one.
    delete watch.data();
}

// After a delivery that throws, the form is no longer busy but stays locked, so the same answers
// cannot be sent twice.
void QuestionReplyFormTest::failedDeliveryLocksTheForm()
{
    int calls = 0;
    QuestionReplyForm form(
        kSet,
        [&](Json) -> QCoro::Task<> {
            ++calls;
            throw UserError(QStringLiteral("нет связи"));
            // Never reached, but its presence makes the lambda a coroutine. The exception is then
            // stored in the task and surfaces when it is awaited, instead of escaping from the
            // call itself.
            co_return;
        },
        QStringLiteral("Ответ передан хосту. Ожидаем продолжения задачи."), QStringLiteral("Ответить"));
    form.findChild<QPlainTextEdit *>(QStringLiteral("reply-field-0"))->setPlainText(QStringLiteral("PDF"));
    form.findChild<QPlainTextEdit *>(QStringLiteral("reply-field-1"))->setPlainText(QStringLiteral("завтра"));
    form.findChild<QPushButton *>(QStringLiteral("reply-submit"))->click();
    // The form shows its own fixed text, not the message carried by the exception.
    QTRY_COMPARE(form.status().value_or(QString()), QuestionReplyForm::kDeliveryUnconfirmed);
    QVERIFY(!form.busy());
    QVERIFY(!form.findChild<QPushButton *>(QStringLiteral("reply-submit"))->isEnabled());
    QVERIFY(!form.findChild<QPlainTextEdit *>(QStringLiteral("reply-field-0"))->isEnabled());
    QCOMPARE(form.findChild<QPushButton *>(QStringLiteral("reply-dismiss"))->text(), QStringLiteral("Закрыть"));
    // Calls submit() directly, past the disabled button, to prove that the method itself refuses a
    // second delivery.
    runDetached(form.submit());
    QCOMPARE(calls, 1);
}

// Choosing another option overwrites the field instead of appending to it. The delivery callback
// can be empty because nothing is submitted here.
void QuestionReplyFormTest::secondOptionReplacesTheFirst()
{
    QuestionReplyForm form(kSet, {}, QStringLiteral("Готово"), QStringLiteral("Ответить"));
    form.findChild<QPushButton *>(QStringLiteral("reply-option-0-0"))->click();
    form.findChild<QPushButton *>(QStringLiteral("reply-option-0-1"))->click();
    QCOMPARE(form.findChild<QPlainTextEdit *>(QStringLiteral("reply-field-0"))->toPlainText(), QStringLiteral("DOCX"));
    QSignalSpy dismissed(&form, &QuestionReplyForm::dismissed);
    form.findChild<QPushButton *>(QStringLiteral("reply-dismiss"))->click();
    QCOMPARE(dismissed.count(), 1);
    QVERIFY(!form.submitted());
}

class ModelControlsTest : public QObject {
    Q_OBJECT
private slots:
    void onlyHiddenModels();
    void modelOutsideTheList();
    void effortSelection();
};

namespace {

// Gives one full entry, one with nothing but its id, and one hidden. The second has to be listed
// under its id, and the third must not be listed.
std::vector<Json> models()
{
    return {Json::parse(R"({"model": "gpt-a", "displayName": "Модель A", "defaultReasoningEffort": "medium",
                            "supportedReasoningEfforts": [{"reasoningEffort": "low"}, {"reasoningEffort": "medium"},
                                                          {"reasoningEffort": "xhigh"}]})"),
            Json::parse(R"({"model": "gpt-b"})"),
            Json::parse(R"({"model": "gpt-hidden", "hidden": true})")};
}

} // namespace

void ModelControlsTest::onlyHiddenModels()
{
    ModelControls controls({Json::parse(R"({"model": "x", "hidden": true})")}, QStringLiteral("x"), std::nullopt, true, {});
    // isVisible() is true only when the parents are shown too, so the hint check below needs this
    // call.
    controls.show();
    QCOMPARE(controls.modelSelector()->count(), 0);
    QVERIFY(!controls.modelSelector()->isEnabled());
    QVERIFY(!controls.effortSelector()->isEnabled());
    QVERIFY(controls.findChild<QLabel *>(QStringLiteral("model-hint"))->isVisible());
}

// The current model exists but is hidden, so neither selector has a current entry. The effort
// selector is disabled, yet the hint stays away because other models can be chosen.
void ModelControlsTest::modelOutsideTheList()
{
    std::vector<std::pair<QString, std::optional<QString>>> changes;
    ModelControls controls(models(), QStringLiteral("gpt-hidden"), QStringLiteral("low"), true,
                           [&](const QString &m, const std::optional<QString> &e) { changes.emplace_back(m, e); });
    controls.show();
    QCOMPARE(controls.modelSelector()->count(), 2);
    QCOMPARE(controls.modelSelector()->currentIndex(), -1);
    QCOMPARE(controls.effortSelector()->currentIndex(), -1);
    QVERIFY(!controls.effortSelector()->isEnabled());
    QVERIFY(!controls.findChild<QLabel *>(QStringLiteral("model-hint"))->isVisible());
    QCOMPARE(controls.modelSelector()->itemText(0), QStringLiteral("Модель A"));
    QCOMPARE(controls.modelSelector()->itemText(1), QStringLiteral("gpt-b"));
    // QComboBox emits activated for user choices only, so it is raised by hand. Emitting it does
    // not itself move the current index, so the choice has to come from the argument.
    Q_EMIT controls.modelSelector()->activated(0);
    Q_EMIT controls.modelSelector()->activated(1);
    QCOMPARE(changes.size(), std::size_t(2));
    QCOMPARE(changes[0].first, QStringLiteral("gpt-a"));
    // Switching models takes the new model's default effort, here medium, and not the earlier low,
    // although this model supports low. A model without a default reports no effort.
    QCOMPARE(changes[0].second, std::optional<QString>(QStringLiteral("medium")));
    QCOMPARE(changes[1].first, QStringLiteral("gpt-b"));
    QVERIFY(!changes[1].second);
}

void ModelControlsTest::effortSelection()
{
    std::vector<std::pair<QString, std::optional<QString>>> changes;
    ModelControls controls(models(), QStringLiteral("gpt-a"), QStringLiteral("high"), true,
                           [&](const QString &m, const std::optional<QString> &e) { changes.emplace_back(m, e); });
    QCOMPARE(controls.modelSelector()->currentIndex(), 0);
    QCOMPARE(controls.effortSelector()->count(), 3);
    QCOMPARE(controls.effortSelector()->itemText(2), QStringLiteral("Очень глубокий"));
    QCOMPARE(controls.effortSelector()->currentIndex(), -1); // "high" is not offered
    QVERIFY(controls.effortSelector()->isEnabled());
    Q_EMIT controls.effortSelector()->activated(0);
    QCOMPARE(changes.size(), std::size_t(1));
    QCOMPARE(changes[0].first, QStringLiteral("gpt-a"));
    QCOMPARE(changes[0].second, std::optional<QString>(QStringLiteral("low")));
    // The last argument disables both selectors, while the current effort is still displayed.
    controls.setState(models(), QStringLiteral("gpt-a"), QStringLiteral("xhigh"), false);
    QCOMPARE(controls.effortSelector()->currentText(), QStringLiteral("Очень глубокий"));
    QVERIFY(!controls.modelSelector()->isEnabled());
    QVERIFY(!controls.effortSelector()->isEnabled());
    controls.setState(models(), QStringLiteral("gpt-b"), std::nullopt, true);
    QVERIFY(!controls.effortSelector()->isEnabled()); // no efforts offered
    auto root = homewidgets::rooted(new ModelControls(models(), QStringLiteral("gpt-a"), QStringLiteral("medium"), true, {}));
    root->resize(420, 220);
    root->show();
    shot(root.get(), QStringLiteral("model-controls"));
}

// The moc include below supplies the meta-object code for the Q_OBJECT classes defined in this
// source file, so it has to come after them.
ZELVORA_TEST(RequestCardTest)
ZELVORA_TEST(QuestionReplyFormTest)
ZELVORA_TEST(ModelControlsTest)
#include "requests_test.moc"
