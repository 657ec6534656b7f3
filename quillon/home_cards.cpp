/*
 * Builds the cards of the home screen: learning examples, the welcome card, the strip of
 * explanatory chips and two connection cards. Texts, card widths and the connect button's step
 * come from free functions over plain values, so the widgets hold little logic of their own.
 * Clicks that start asynchronous work go through guarded() as detached tasks, which reach the home
 * by QPointer or the controller by plain pointer. refresh() follows the controller's state and
 * restyle() the appearance; in both connection cards restyle() ends in refresh().
 */
#include "home_cards.h"
#include "screen_text.h"
#include "home_text.h"

#include "appearance_theme.h"
#include "async.h"
#include "coach_app.h"
#include "desktop_platform.h"
#include "home_icons.h"
#include "skin_style.h"
#include "workspace.h"

#include <QHBoxLayout>
#include <QLabel>
#include <QPainter>
#include <QPainterPath>
#include <QPixmap>
#include <QPointer>
#include <QPushButton>
#include <QResizeEvent>
#include <QTextDocument>
#include <QToolButton>
#include <QUrl>
#include <QVBoxLayout>

#include <algorithm>

namespace quillon {

namespace {

constexpr int kTwoColumnsAbove = 700;

// Scales the label's own font instead of setting a fixed size, so headings keep their proportion
// to the surrounding text: 10 points with a scale of 1.8 become 18.
QLabel *headingLabel(const QString &text, qreal scale, QWidget *parent, const QString &name = {})
{
    QLabel *label = homeTextLabel(text, parent, name);
    QFont font = label->font();
    font.setBold(true);
    font.setPointSizeF(font.pointSizeF() * scale);
    label->setFont(font);
    return label;
}

// Runs the action through the home screen's guard without waiting for it.
void guarded(CoachHome &home, CoachHome::Action action) { runDetached(home.guard(std::move(action))); }

// Takes the pointer by value, so the coroutine frame has its own copy and does not depend on the
// lambda that called it. The home is tested when the action runs, not when the button is pressed;
// if it is gone, nothing happens.
QCoro::Task<> startNewProject(QPointer<CoachHome> home)
{
    if (home)
        co_await home->newProject();
}

// Sets neither pen nor brush: colour, line width and the empty fill come from the painter it is
// given. A name without a branch here draws nothing.
void drawLearningIcon(QPainter &p, const QString &name)
{
    // Drawn on a 24 by 24 grid, like the other home icons.
    if (name == QLatin1String("calculator")) {
        p.drawRoundedRect(QRectF(5, 3, 14, 18), 2, 2);
        p.drawRect(QRectF(8, 6, 8, 3.5));
        // With a round-capped pen each point shows as a dot as wide as the line. The nine keys
        // stand at x 8.5, 12 and 15.5 and at y 12.5, 15.5 and 18.5, inside the body's 5 to 19 and
        // 3 to 21.
        for (int row = 0; row < 3; ++row) {
            for (int column = 0; column < 3; ++column)
                p.drawPoint(QPointF(8.5 + column * 3.5, 12.5 + row * 3));
        }
    } else if (name == QLatin1String("wallet")) {
        p.drawRoundedRect(QRectF(3, 7, 18, 13), 2, 2);
        p.drawLine(QPointF(5, 7), QPointF(15, 3.5));
        p.drawLine(QPointF(15, 3.5), QPointF(17, 7));
        // The clasp ends flush with the wallet's right edge: 14 + 7 and 3 + 18 are both 21.
        p.drawRoundedRect(QRectF(14, 11.5, 7, 4.5), 1.5, 1.5);
        p.drawPoint(QPointF(16.8, 13.75));
    } else if (name == QLatin1String("timer")) {
        p.drawEllipse(QPointF(12, 13.5), 7.5, 7.5);
        p.drawLine(QPointF(12, 13.5), QPointF(12, 9));
        p.drawLine(QPointF(12, 13.5), QPointF(15, 15.5));
        p.drawLine(QPointF(10, 3), QPointF(14, 3));
        // The stem ends exactly on the dial's top edge, at 13.5 - 7.5 = 6.
        p.drawLine(QPointF(12, 3), QPointF(12, 6));
    } else if (name == QLatin1String("catalog")) {
        drawPolyline(p, {{12, 3}, {20, 7}, {20, 17}, {12, 21}, {4, 17}, {4, 7}}, true);
        // Three edges meeting at (12, 11) turn the six-cornered outline into a box seen from
        // above.
        p.drawLine(QPointF(4, 7), QPointF(12, 11));
        p.drawLine(QPointF(20, 7), QPointF(12, 11));
        p.drawLine(QPointF(12, 11), QPointF(12, 21));
    } else if (name == QLatin1String("handshake")) {
        // Two forearms meeting in a clasp.
        p.drawLine(QPointF(1.5, 9), QPointF(5, 8));
        p.drawLine(QPointF(22.5, 9), QPointF(19, 8));
        drawPolyline(p, {{5, 8}, {9.5, 6.5}, {13.5, 8.5}, {10.5, 11}, {8.5, 10}});
        drawPolyline(p, {{19, 8}, {15, 6.5}, {12, 7.5}});
        drawPolyline(p, {{19, 8}, {20, 14}, {13.5, 19}, {12, 18.5}, {5.5, 14}, {5, 8}});
        p.drawLine(QPointF(10.5, 14.5), QPointF(12.5, 16.5));
        p.drawLine(QPointF(12.5, 13), QPointF(14.8, 15.2));
        p.drawLine(QPointF(14.5, 11.5), QPointF(16.8, 13.7));
    } else if (name == QLatin1String("spinner")) {
        // Qt counts arc angles in sixteenths of a degree, anticlockwise from three o'clock. The
        // arc starts at the top and sweeps 270 degrees by way of the left side, so the upper right
        // quarter stays open.
        p.drawArc(QRectF(5, 5, 14, 14), 90 * 16, 270 * 16);
    } else if (name == QLatin1String("compass")) {
        p.drawEllipse(QPointF(12, 12), 8.5, 8.5);
        drawPolyline(p, {{15.5, 8.5}, {13.2, 13.2}, {8.5, 15.5}, {10.8, 10.8}}, true);
    } else if (name == QLatin1String("tune")) {
        for (int row = 0; row < 3; ++row) {
            const qreal y = 6 + row * 6;
            // The middle knob sits to the right, the outer two to the left. The line is drawn in
            // two parts that stop at the knob's radius of 2, because the circle is not filled and
            // a full line would show through it: with the knob at 9 the parts run from 4 to 7 and
            // from 11 to 20.
            const qreal knob = row == 1 ? 15 : 9;
            p.drawLine(QPointF(4, y), QPointF(knob - 2, y));
            p.drawLine(QPointF(knob + 2, y), QPointF(20, y));
            p.drawEllipse(QPointF(knob, y), 2, 2);
        }
    }
}

// This list decides which names learningIcon() sends to drawLearningIcon(), so the two must be
// changed together. A name listed here without a branch there gives an empty icon; a branch
// without a name here is not reached through learningIcon().
bool isLearningIcon(const QString &name)
{
    static const QStringList names{QStringLiteral("calculator"), QStringLiteral("wallet"),
                                   QStringLiteral("timer"),      QStringLiteral("catalog"),
                                   QStringLiteral("handshake"),  QStringLiteral("spinner"),
                                   QStringLiteral("compass"),    QStringLiteral("tune")};
    return names.contains(name);
}

// The connect button's press: the step of the state at the press, with the
// account identity seen then.
void pressConnect(CoachHome &home)
{
    BrennikController *c = &home.c();
    // Worked out again at the press instead of being remembered from the last refresh, so a label
    // that has fallen behind does not decide the step. While a connection is being made the step
    // is None and the press is dropped.
    const ConnectButtonRule rule = connectButtonRule(connectionStateOf(*c));
    if (rule.step == ConnectStep::None)
        return;
    const QString identity = c->accountIdentity();
    const ConnectStep step = rule.step;
    // Step and identity are captured by value, and runConnectStep() takes both by value, so its
    // coroutine owns them. The controller is reached through a plain pointer and has to outlive
    // the task.
    guarded(home, [c, step, identity]() { return runConnectStep(*c, step, identity); });
}

} // namespace

// ------------------------------------------------------------------ rules

const std::vector<LearningExample> &learningExamples()
{
    // Built on first use and not changed afterwards, so pointers and references to its elements
    // hold until the program ends. lessonFor() returns such pointers, and the card buttons and
    // chooseLearningExample() keep them across waits. The order here is the order of the cards.
    static const std::vector<LearningExample> examples{
        {QStringLiteral("Калькулятор с историей"),
         QStringLiteral("Считает выражения, помнит предыдущие вычисления и помогает заметить ошибки ввода."),
         QStringLiteral("Создай красивый калькулятор на HTML/CSS/JS: четыре арифметические операции, скобки, ввод с "
                        "клавиатуры, понятные ошибки, история вычислений в этом браузере и кнопка очистки. Не используй "
                        "eval или Function для разбора выражений. Без внешних библиотек. Главный файл index.html. Проверь "
                        "2+3*4=14, (2+3)*4=20, деление на ноль, неверный ввод, историю после перезагрузки. Скажи, что "
                        "реально проверено и что проверить в браузере мне."),
         QStringLiteral("calculator"),
         {QStringLiteral("2 + 3 × 4 даёт 14"), QStringLiteral("Ошибочный ввод объясняется"),
          QStringLiteral("История остаётся после обновления")}},
        {QStringLiteral("Мои расходы"),
         QStringLiteral("Записывает покупки, считает сумму и показывает, на что уходят деньги."),
         QStringLiteral("Создай локальное веб-приложение учёта расходов: сумма, категория, дата, список, удаление по "
                        "устойчивому ID, фильтр по категории и итог только видимых записей. Сохранение в этом браузере, "
                        "экспорт и проверяемый импорт JSON. Неверный импорт не меняет данные, замена корректным требует "
                        "подтверждения. Без аккаунтов, сети и внешних библиотек, index.html. Проверь арифметику, "
                        "отрицательный и пустой ввод, удаление после фильтрации и восстановление данных. Укажи границы "
                        "проверок."),
         QStringLiteral("wallet"),
         {QStringLiteral("Две покупки правильно суммируются"), QStringLiteral("Фильтр меняет итог"),
          QStringLiteral("Данные можно сохранить и вернуть")}},
        {QStringLiteral("Таймер работы"),
         QStringLiteral("Чередует работу и отдых, позволяет остановиться и продолжить."),
         QStringLiteral("Создай локальный таймер работы и отдыха: длительности на выбор, старт, пауза, продолжить, "
                        "сброс, число завершённых циклов. Без внешних библиотек, index.html. Считай время от временных "
                        "меток, а не только количества тиков, чтобы уход со вкладки не ломал отсчёт. Предусмотри "
                        "короткий тестовый цикл. Проверь паузу, сброс и переключение этапов. Объясни, какие проверки "
                        "сделал, а какие должен сделать пользователь."),
         QStringLiteral("timer"),
         {QStringLiteral("Пауза сохраняет оставшееся время"), QStringLiteral("После работы начинается отдых"),
          QStringLiteral("Сброс возвращает начало")}},
        {QStringLiteral("Каталог вещей"),
         QStringLiteral("Помогает найти нужную вещь: фотографии, категории и быстрый поиск."),
         QStringLiteral("Создай локальный каталог вещей: название, категория, заметка, фото небольшого размера с "
                        "ограничением, поиск и удаление по ID. Введённый текст не исполняется. Хранение локально, "
                        "понятное сообщение при отказе хранилища. Без сервера и библиотек, index.html. Проверь поиск, "
                        "удаление после фильтра и открытие сохранённых записей после перезагрузки. Отметь ограничения "
                        "хранения фотографий."),
         QStringLiteral("catalog"),
         {QStringLiteral("Поиск находит нужную запись"), QStringLiteral("Удаляется выбранная вещь"),
          QStringLiteral("После открытия список остаётся")}},
    };
    return examples;
}

// Gives null for no project, for a project without an example name and for a name that no longer
// matches a title.
const LearningExample *lessonFor(const BrennikProject *project)
{
    if (!project || !project->exampleName)
        return nullptr;
    for (const LearningExample &example : learningExamples()) {
        // The title doubles as the example's key and is compared exactly. Rewording a title in
        // learningExamples() cuts off projects that carry the old one: they are then treated as
        // having no lesson.
        if (example.title == *project->exampleName)
            return &example;
    }
    return nullptr;
}

const LearningExample *lesson(const BrennikController &controller) { return lessonFor(controller.project()); }

// Lowers the title so that it runs on inside the sentence: "Таймер работы" gives "Хочу таймер
// работы. ", followed by the summary and the closing request. The whole title is lowered, so an
// abbreviation in it would lose its capitals as well.
QString exampleComposerText(const LearningExample &example)
{
    return QStringLiteral("Хочу ") + example.title.toLower() + QStringLiteral(". ") + example.summary
           + QStringLiteral(" Сделай рабочую версию и помоги мне её проверить.");
}

// The bound itself still gives one column: 700 yields 1 and 701 yields 2.
int exampleColumns(int availableWidth) { return availableWidth > kTwoColumnsAbove ? 2 : 1; }

int exampleCardWidth(int availableWidth, int columns)
{
    // Zero or negative counts are treated as one column, which keeps the division below defined: a
    // width of 300 with 0 columns gives one card of 300.
    columns = std::max(1, columns);
    // A gap lies between columns but not at the outer edges, hence columns - 1. The division
    // rounds down, so two cards may leave one pixel unused on the right. A width smaller than the
    // gaps gives 0 instead of a negative size.
    return std::max(0, (availableWidth - ExampleGridLayout::kGap * (columns - 1)) / columns);
}

QIcon learningIcon(const QString &name, const QColor &color, int size)
{
    // Names outside the list, such as the "link" used on the connect buttons, are left to
    // homeIcon().
    if (!isLearningIcon(name))
        return homeIcon(name, color, size);
    // Large icons keep a line of the same visual weight.
    return gridIcon(size, color, size > 32 ? 1.4 : 1.8, [name](QPainter &p) { drawLearningIcon(p, name); });
}

// The order here is the order on the strip, read from left to right with an arrow between
// neighbours.
const std::vector<FlowChip> &flowChips()
{
    static const std::vector<FlowChip> chips{
        {QStringLiteral("Вы"), QStringLiteral("Говорите, что хотите получить. Не нужно знать язык программирования.")},
        {QStringLiteral("Codex"),
         QStringLiteral("Помощник читает задачу и меняет реальные файлы вашего проекта. Его ответ и действия видны ниже.")},
        {QStringLiteral("Файлы"),
         QStringLiteral("Это сохранённые части вашей программы. Они остаются на компьютере, даже когда помощник отключён.")},
        {QStringLiteral("Результат"),
         QStringLiteral("Откройте программу и попробуйте её как пользователь. Текст «готово» ещё не доказывает, что всё "
                        "работает.")},
    };
    return chips;
}

// Copies the controller's answers into a plain value, so that the rules below judge one fixed
// picture of the connection and need no controller themselves.
ConnectionState connectionStateOf(const BrennikController &controller)
{
    ConnectionState state;
    state.connecting = controller.connecting();
    state.connected = controller.connected();
    state.authenticated = controller.authenticated();
    state.canConfirmAccount = controller.canConfirmAccount();
    state.account = controller.account();
    return state;
}

// The order of the cases matters, as the first match wins. Connecting outranks everything, so no
// second step can start meanwhile; without a connection the account flags are ignored, so
// canConfirmAccount alone still gives Connect. The label and the step are returned together so
// that the button says what its press will do.
ConnectButtonRule connectButtonRule(const ConnectionState &state)
{
    if (state.connecting)
        return {QStringLiteral("Подключаем…"), ConnectStep::None};
    if (!state.connected)
        return {QStringLiteral("Подключить Codex"), ConnectStep::Connect};
    if (state.canConfirmAccount) {
        QString who = QStringLiteral("выбранный аккаунт");
        // The account may be something other than an object, and its email may be missing, not a
        // text or empty; in those cases the general wording stays.
        if (state.account.is_object()) {
            const auto email = state.account.find("email");
            if (email != state.account.end() && email->is_string() && !email->get<std::string>().empty())
                who = QString::fromStdString(email->get<std::string>());
        }
        return {QStringLiteral("Использовать ") + who, ConnectStep::ConfirmAccount};
    }
    // What remains once connected with nothing to confirm. This also covers an account that is
    // already authenticated, but there needsConnectionCard() is false.
    return {QStringLiteral("Войти через браузер"), ConnectStep::Login};
}

// Stays true until both halves are done: with a connection but no authenticated account the card
// is still needed.
bool needsConnectionCard(const ConnectionState &state) { return !(state.connected && state.authenticated); }

// Covers the state halfway, connected but not yet authenticated. Before a connection, and once
// authenticated, the check is not offered.
bool offersAccountCheck(const ConnectionState &state) { return state.connected && !state.authenticated; }

QString connectionHeading(const ConnectionState &state)
{
    return state.connected ? QStringLiteral("Остался вход в аккаунт")
                           : QStringLiteral("Сначала познакомимся с вашим помощником");
}

QString connectionText(const ConnectionState &state)
{
    return state.connected ? QStringLiteral("Пароль вводится в браузере. Зельвора его не получает.")
                           : QStringLiteral("Движок входит в настольную установку. Нажмите «Подключить Codex», затем "
                                            "войдите в свой аккаунт.");
}

// The step and the identity are copied into the coroutine, while the controller is held by
// reference and must live until the task ends. The identity matters to ConfirmAccount alone; the
// other steps ignore it.
QCoro::Task<> runConnectStep(BrennikController &controller, ConnectStep step, QString expectedIdentity)
{
    switch (step) {
    case ConnectStep::None:
        break;
    case ConnectStep::Connect:
        co_await controller.connect();
        break;
    case ConnectStep::ConfirmAccount:
        co_await controller.accountAction(QStringLiteral("account_confirm"), expectedIdentity);
        break;
    case ConnectStep::Login: {
        co_await controller.login();
        // The controller may have been disposed while login() was waiting; its login address is
        // then not read and no browser opens. Without an address the step ends quietly too.
        if (controller.disposed())
            break;
        const std::optional<QString> address = controller.browserLoginUrl();
        if (address) {
            const QString url = *address;
            co_await DesktopPlatform::openUrl(url);
        }
        break;
    }
    }
}

// Creates the project, then leads the user to it with a first message prepared. The example is
// held by reference across the wait, which works because callers pass elements of the static list;
// a temporary would be gone by the time its text is used.
QCoro::Task<> chooseLearningExample(CoachHome &home, const LearningExample &example)
{
    QPointer<CoachHome> self(&home);
    BrennikController &c = home.c();
    // A refused or failed creation leaves the section and the composer as
    // they were: nothing below runs.
    co_await c.createProject(example.title, example.title);
    // Creating the project suspends, and the home may be destroyed or disposed before it resumes.
    // Both are checked, because a disposed home can still exist as an object.
    if (!self || self->disposed())
        co_return;
    self->setTried(false);
    self->setTab(0);
    // Replaces whatever stood in the composer. The text is placed there but not sent, so the user
    // can still change it.
    self->input()->setPlainText(exampleComposerText(example));
}

// ------------------------------------------------------------------ grid layout

ExampleGridLayout::ExampleGridLayout(QWidget *parent) : QLayout(parent) { setContentsMargins(0, 0, 0, 0); }

ExampleGridLayout::~ExampleGridLayout()
{
    // The layout owns its items and QLayout does not delete them. Deleting an item that wraps a
    // widget leaves the widget alone; that belongs to its parent.
    for (QLayoutItem *item : _items)
        delete item;
}

void ExampleGridLayout::addItem(QLayoutItem *item) { _items.push_back(item); }

int ExampleGridLayout::count() const { return int(_items.size()); }

// Qt walks a layout by raising the index until it gets null, so an index out of range has to be
// answered and not treated as an error.
QLayoutItem *ExampleGridLayout::itemAt(int index) const
{
    return index >= 0 && index < count() ? _items[std::size_t(index)] : nullptr;
}

// The item leaves the layout and the caller becomes its owner, so the destructor will not delete
// it. Later items move down by one index.
QLayoutItem *ExampleGridLayout::takeAt(int index)
{
    if (index < 0 || index >= count())
        return nullptr;
    QLayoutItem *item = _items[std::size_t(index)];
    _items.erase(_items.begin() + index);
    return item;
}

Qt::Orientations ExampleGridLayout::expandingDirections() const { return Qt::Horizontal; }

// The width decides both the number of columns and how the card texts wrap, so the parent layout
// has to ask for the height at a given width.
bool ExampleGridLayout::hasHeightForWidth() const { return true; }

// A dry run of arrange(): the rows are measured at this width and no item is moved.
int ExampleGridLayout::heightForWidth(int width) const { return arrange(QRect(0, 0, width, 0), false); }

// The largest single card, not the size of the whole grid; the height that is really needed comes
// from heightForWidth().
QSize ExampleGridLayout::sizeHint() const
{
    QSize size;
    for (QLayoutItem *item : _items)
        size = size.expandedTo(item->sizeHint());
    return size;
}

// One card's minimum is enough, since a narrow grid falls back to a single column. Asking for two
// side by side would keep the window from getting that narrow.
QSize ExampleGridLayout::minimumSize() const
{
    QSize size;
    for (QLayoutItem *item : _items)
        size = size.expandedTo(item->minimumSize());
    return size;
}

void ExampleGridLayout::setGeometry(const QRect &rect)
{
    // The base class records the rectangle, which geometry() reports afterwards; the items are
    // placed by arrange().
    QLayout::setGeometry(rect);
    arrange(rect, true);
}

// Measuring and placing share this one pass, so the height promised by heightForWidth() is the
// height setGeometry() uses. Returns the height taken, 0 without items. The rectangle is used as
// it is, without contents margins, which the constructor sets to zero.
int ExampleGridLayout::arrange(const QRect &rect, bool apply) const
{
    const int columns = exampleColumns(rect.width());
    const int width = exampleCardWidth(rect.width(), columns);
    int y = rect.y();
    for (std::size_t start = 0; start < _items.size(); start += std::size_t(columns)) {
        const std::size_t end = std::min(_items.size(), start + std::size_t(columns));
        int rowHeight = 0;
        for (std::size_t i = start; i < end; ++i) {
            QLayoutItem *item = _items[i];
            // Cards with wrapping text are measured at the width they will get, since their size
            // hint belongs to another width.
            const int height = item->hasHeightForWidth() ? item->heightForWidth(width) : item->sizeHint().height();
            rowHeight = std::max(rowHeight, height);
        }
        // Placing waits until the whole row is measured: the tallest card sets the height of each
        // card beside it.
        if (apply) {
            for (std::size_t i = start; i < end; ++i)
                _items[i]->setGeometry(QRect(rect.x() + int(i - start) * (width + kGap), y, width, rowHeight));
        }
        // The gap follows a row only when more items come. Four cards in two columns make two rows
        // and one gap; in one column they make four rows and three gaps.
        y += rowHeight + (end < _items.size() ? kGap : 0);
    }
    return y - rect.y();
}

// ------------------------------------------------------------------ example cards

ExampleGrid::ExampleGrid(CoachHome &home, QWidget *parent) : QWidget(parent), _home(home)
{
    setObjectName(QStringLiteral("learningExamples"));
    auto *grid = new ExampleGridLayout(this);
    for (const LearningExample &example : learningExamples()) {
        auto *card = new QFrame(this);
        card->setObjectName(QStringLiteral("learningExample"));
        card->setProperty("skin", QStringLiteral("card"));
        card->setProperty("exampleTitle", example.title);
        auto *column = new QVBoxLayout(card);
        column->setContentsMargins(20, 18, 20, 18);
        column->setSpacing(8);
        auto *icon = new QLabel(card);
        icon->setObjectName(QStringLiteral("learningExampleIcon"));
        // The name is kept on the label so that restyle() can draw the icon again in the current
        // colour without going back to the example.
        icon->setProperty("icon", example.icon);
        column->addWidget(icon);
        column->addWidget(headingLabel(example.title, 1.2, card, QStringLiteral("learningExampleTitle")));
        column->addWidget(homeTextLabel(example.summary, card, QStringLiteral("learningExampleSummary")));
        column->addSpacing(4);
        QLabel *tryLabel = homeTextLabel(QStringLiteral("После первого запуска попробуете:"), card);
        QFont bold = tryLabel->font();
        bold.setBold(true);
        tryLabel->setFont(bold);
        column->addWidget(tryLabel);
        for (const QString &check : example.checks)
            column->addWidget(homeTextLabel(QStringLiteral("• ") + check, card, QStringLiteral("learningExampleCheck")));
        // Cards in a row share one height; the stretch takes up the spare room in the shorter
        // ones, so the buttons line up at the bottom.
        column->addStretch(1);
        auto *choose = new QPushButton(QStringLiteral("Выбрать и попробовать"), card);
        choose->setObjectName(QStringLiteral("learningChoose"));
        column->addWidget(choose, 0, Qt::AlignLeft);
        grid->addWidget(card);
        _cards.push_back(card);
        _choose.push_back(choose);
        _icons.push_back(icon);
        // Points into the static list, so it stays valid for as long as the button can be pressed.
        // Capturing the loop's reference by reference would be harder to follow and gains nothing.
        const LearningExample *chosen = &example;
        connect(choose, &QPushButton::clicked, this, [this, chosen] {
            // The action holds the home by QPointer and tests it when it runs, since the task is
            // detached from this widget.
            QPointer<CoachHome> home(&_home);
            guarded(_home, [home, chosen]() -> QCoro::Task<> {
                if (home)
                    co_await chooseLearningExample(*home, *chosen);
            });
        });
    }
    followAppearance(this, [this] { restyle(); });
    refresh();
}

// Creating a project is not offered while the controller is busy. The buttons follow that state
// when this is called, not by themselves.
void ExampleGrid::refresh()
{
    const bool busy = _home.c().busy();
    for (QPushButton *choose : _choose)
        choose->setEnabled(!busy);
}

// The accent colour is baked into the pixmaps, so they have to be drawn anew when the look
// changes. A picture of 28 centred in a label of 44 leaves a border of 8 on each side.
void ExampleGrid::restyle()
{
    const QColor accent = look(this, defaultLook::orangeAccent);
    const QColor soft = look(this, defaultLook::warmBackground);
    for (QLabel *icon : _icons) {
        icon->setPixmap(learningIcon(icon->property("icon").toString(), accent, 28).pixmap(28, 28));
        icon->setFixedSize(44, 44);
        icon->setAlignment(Qt::AlignCenter);
        setSurface(icon, soft, 12);
    }
}

// ------------------------------------------------------------------ learning

LearningView::LearningView(CoachHome &home, QWidget *parent) : QScrollArea(parent), _home(home)
{
    setObjectName(QStringLiteral("learningView"));
    // Lets the scroll area size the content to its viewport, which placeColumn() relies on when it
    // centres the column by margins.
    setWidgetResizable(true);
    setFrameShape(QFrame::NoFrame);
    // The column follows the window's width; only the height scrolls.
    setHorizontalScrollBarPolicy(Qt::ScrollBarAlwaysOff);
    _content = new QWidget(this);
    _content->setObjectName(QStringLiteral("learningContent"));
    auto *column = new QVBoxLayout(_content);
    // Starting values: placeColumn() replaces the left and right margins with each resize.
    column->setContentsMargins(kPadding, kPadding, kPadding, kPadding);
    column->setSpacing(20);

    _intro = new QFrame(_content);
    _intro->setObjectName(QStringLiteral("learningIntro"));
    auto *intro = new QVBoxLayout(_intro);
    intro->setContentsMargins(28, 24, 28, 24);
    intro->setSpacing(10);
    QLabel *kicker = homeTextLabel(QStringLiteral("УЧИМСЯ НА НАСТОЯЩЕМ ПРОЕКТЕ"), _intro, QStringLiteral("learningKicker"));
    QFont small = kicker->font();
    small.setBold(true);
    small.setPointSizeF(small.pointSizeF() * 0.85);
    small.setLetterSpacing(QFont::AbsoluteSpacing, 1);
    kicker->setFont(small);
    intro->addWidget(kicker);
    intro->addWidget(headingLabel(QStringLiteral("Что хотите собрать?"), 1.8, _intro, QStringLiteral("learningHeading")));
    intro->addWidget(homeTextLabel(QStringLiteral("Выберите интересную вещь. Codex создаст её в вашей папке, а мы поможем "
                                              "понять, что произошло и как попросить следующее изменение."),
                               _intro));
    // A plain QBoxLayout, since placeColumn() turns its direction in narrow windows; a row layout
    // would describe just one of the two states.
    _steps = new QBoxLayout(QBoxLayout::LeftToRight);
    QBoxLayout *steps = _steps;
    steps->setSpacing(10);
    for (const QString &step : {QStringLiteral("① Выбрать идею"), QStringLiteral("② Сделать с Codex"),
                                QStringLiteral("③ Открыть и изменить")}) {
        QLabel *label = homeTextLabel(step, _intro, QStringLiteral("learningStep"));
        // A step has to keep to one line; with wrapping on, the row could squeeze the labels
        // instead of being turned into a column.
        label->setWordWrap(false);
        steps->addWidget(label, 0, Qt::AlignLeft);
    }
    steps->addStretch(1);
    intro->addLayout(steps);
    column->addWidget(_intro);

    _grid = new ExampleGrid(home, _content);
    column->addWidget(_grid);

    _ownIdea = new QFrame(_content);
    _ownIdea->setObjectName(QStringLiteral("learningOwnIdea"));
    _ownIdea->setProperty("skin", QStringLiteral("card"));
    auto *own = new QVBoxLayout(_ownIdea);
    own->setContentsMargins(24, 20, 24, 20);
    own->setSpacing(8);
    own->addWidget(headingLabel(QStringLiteral("Дальше — ваша идея"), 1.2, _ownIdea));
    own->addWidget(homeTextLabel(QStringLiteral("В «Моей среде» можно создать свой проект и разговаривать с Codex без "
                                            "учебного сценария. Если термин непонятен — нажмите «Объясни по-простому»."),
                             _ownIdea));
    auto *create = new QPushButton(QStringLiteral("Создать свой проект"), _ownIdea);
    create->setObjectName(QStringLiteral("learningCreateOwn"));
    create->setProperty("skin", QStringLiteral("outlined"));
    own->addWidget(create, 0, Qt::AlignLeft);
    column->addWidget(_ownIdea);
    auto *course = new QPushButton(QStringLiteral("Открыть дополнительные тренажёры и памятки"), _content);
    course->setObjectName(QStringLiteral("learningOpenCourse"));
    course->setProperty("skin", QStringLiteral("text"));
    column->addWidget(course, 0, Qt::AlignLeft);
    column->addStretch(1);
    setWidget(_content);

    connect(create, &QPushButton::clicked, this, [this] {
        QPointer<CoachHome> home(&_home);
        // The switch comes first and outside the task, so the user sees the other section at once,
        // whatever becomes of the creation.
        _home.setTab(0);
        // The name dialog's own creation runs through the guard as well; this
        // one catches what fails before it.
        guarded(_home, [home]() { return startNewProject(home); });
    });
    connect(course, &QPushButton::clicked, this, [this] { _home.openCourse(); });
    followAppearance(this, [this] { restyle(); });
    refresh();
}

void LearningView::refresh() { _grid->refresh(); }

void LearningView::resizeEvent(QResizeEvent *event)
{
    // The base class goes first, so that its own handling of the new size is done before the
    // column is placed from the viewport's width.
    QScrollArea::resizeEvent(event);
    placeColumn();
}

// Works from the viewport's width, not the window's, so a visible vertical scroll bar is already
// taken off. A viewport 200 wider than kColumnWidth gives 100 on each side, unless kPadding is
// larger; a narrower one makes the difference negative, and kPadding holds.
void LearningView::placeColumn()
{
    // The column keeps to its greatest width, centred in wider windows.
    const int side = std::max(kPadding, (viewport()->width() - kColumnWidth) / 2);
    _content->layout()->setContentsMargins(side, kPadding, side, kPadding);
    // The three steps stand one under another where a row has no room.
    _steps->setDirection(viewport()->width() < kStepsInRowWidth ? QBoxLayout::TopToBottom : QBoxLayout::LeftToRight);
}

// Labels are found by the object names given in the constructor, so renaming one there without
// changing it here leaves it unstyled, with no error.
void LearningView::restyle()
{
    setSurface(_intro, look(this, defaultLook::paleGreen), 18);
    for (QLabel *kicker : _intro->findChildren<QLabel *>(QStringLiteral("learningKicker")))
        setForeground(kicker, look(this, defaultLook::orangeAccent));
    for (QLabel *step : _intro->findChildren<QLabel *>(QStringLiteral("learningStep"))) {
        setSurface(step, look(this, defaultLook::white), 10);
        step->setContentsMargins(12, 3, 12, 3);
    }
    // With filling off, the background behind the scroll area shows between the cards.
    viewport()->setAutoFillBackground(false);
    _content->setAutoFillBackground(false);
}

// ------------------------------------------------------------------ welcome

WelcomeCard::WelcomeCard(CoachHome &home, QWidget *parent) : QFrame(parent), _home(home)
{
    setObjectName(QStringLiteral("welcomeCard"));
    auto *column = new QVBoxLayout(this);
    column->setContentsMargins(24, 24, 24, 24);
    column->setSpacing(12);
    // This stretch and the one at the end share the spare height, which keeps the text in the
    // middle of the card.
    column->addStretch(1);
    column->addWidget(headingLabel(QStringLiteral("Вы придумываете."), 1.7, this, QStringLiteral("welcomeHeading")));
    // The second half of the heading is a label of its own because restyle() gives it the accent
    // colour.
    column->addWidget(
        headingLabel(QStringLiteral("Помощник разбирается с кодом."), 1.7, this, QStringLiteral("welcomeHeadingSecond")));
    column->addWidget(homeTextLabel(QStringLiteral("Начните со своей идеи или выберите учебный проект. Здесь можно "
                                               "спрашивать, просить изменения и разбираться в результате вместе."),
                                this, QStringLiteral("welcomeText")));
    auto *buttons = new QHBoxLayout;
    buttons->setSpacing(10);
    _chooseLesson = new QPushButton(QStringLiteral("Выбрать учебный проект"), this);
    _chooseLesson->setObjectName(QStringLiteral("welcomeChooseLesson"));
    _ownIdea = new QPushButton(QStringLiteral("У меня своя идея"), this);
    _ownIdea->setObjectName(QStringLiteral("welcomeOwnIdea"));
    _ownIdea->setProperty("skin", QStringLiteral("outlined"));
    buttons->addWidget(_chooseLesson);
    buttons->addWidget(_ownIdea);
    buttons->addStretch(1);
    column->addLayout(buttons);
    column->addWidget(homeTextLabel(QStringLiteral("Нажимайте на схему сверху — она объясняет, кто что делает."), this,
                                QStringLiteral("welcomeHint")));
    column->addStretch(1);

    // Tab 1 holds the examples; going there starts nothing, so it needs no guard.
    connect(_chooseLesson, &QPushButton::clicked, this, [this] { _home.setTab(1); });
    connect(_ownIdea, &QPushButton::clicked, this, [this] {
        QPointer<CoachHome> home(&_home);
        guarded(_home, [home]() { return startNewProject(home); });
    });
    followAppearance(this, [this] { restyle(); });
    refresh();
}

// Just the button that creates a project is held back while the controller is busy. Choosing a
// lesson merely changes the tab and stays available.
void WelcomeCard::refresh() { _ownIdea->setEnabled(!_home.c().busy()); }

void WelcomeCard::restyle()
{
    const QColor accent = look(this, defaultLook::orangeAccent);
    const QColor muted = look(this, defaultLook::mutedText);
    for (QLabel *second : findChildren<QLabel *>(QStringLiteral("welcomeHeadingSecond")))
        setForeground(second, accent);
    for (QLabel *hint : findChildren<QLabel *>(QStringLiteral("welcomeHint")))
        setForeground(hint, muted);
}

// ------------------------------------------------------------------ flow

FlowStrip::FlowStrip(CoachHome &home, QWidget *parent) : QFrame(parent)
{
    setObjectName(QStringLiteral("flowStrip"));
    auto *row = new QHBoxLayout(this);
    row->setContentsMargins(0, 0, 0, 0);
    row->setSpacing(6);
    // Puts an arrow before each chip except the first, so four chips get three arrows and none
    // hangs at either end.
    bool first = true;
    for (const FlowChip &chip : flowChips()) {
        if (!first) {
            auto *arrow = new HomeText(QStringLiteral("→"), this);
            arrow->setObjectName(QStringLiteral("flowArrow"));
            row->addWidget(arrow);
        }
        first = false;
        auto *button = new QPushButton(chip.title, this);
        button->setObjectName(QStringLiteral("flowChip"));
        button->setToolTip(chip.text);
        row->addWidget(button);
        _chips.push_back(button);
        const QString title = chip.title;
        const QString text = chip.text;
        // The strip keeps no reference to the home, so each click handler carries a QPointer and
        // does nothing once the home is gone. Title and text are copied into the handler as well.
        QPointer<CoachHome> target(&home);
        connect(button, &QPushButton::clicked, this, [target, title, text] {
            if (target)
                target->details(title, text);
        });
    }
    row->addStretch(1);
    followAppearance(this, [this] { restyle(); });
}

void FlowStrip::restyle()
{
    const QColor muted = look(this, defaultLook::mutedText);
    // A radius above half the chip's height would be dropped by the style.
    for (QPushButton *chip : findChildren<QPushButton *>(QStringLiteral("flowChip"))) {
        setSurface(chip, look(this, defaultLook::paleGreen), 11);
        setHoverFill(chip, look(this, defaultLook::paleGreenStrong));
        setForeground(chip, look(this, defaultLook::darkInk));
        setButtonLayout(chip, Qt::AlignHCenter, QSize(14, 4));
    }
    for (QLabel *arrow : findChildren<QLabel *>(QStringLiteral("flowArrow")))
        setForeground(arrow, muted);
}

// ------------------------------------------------------------------ connection

ConnectionCard::ConnectionCard(CoachHome &home, QWidget *parent) : QFrame(parent), _home(home)
{
    setObjectName(QStringLiteral("connectionCard"));
    auto *row = new QHBoxLayout(this);
    row->setContentsMargins(24, 20, 24, 20);
    row->setSpacing(20);
    _icon = new QLabel(this);
    _icon->setObjectName(QStringLiteral("connectionIcon"));
    _icon->setFixedSize(72, 72);
    _icon->setAlignment(Qt::AlignCenter);
    row->addWidget(_icon, 0, Qt::AlignTop);
    auto *column = new QVBoxLayout;
    column->setSpacing(8);
    // Heading and text start empty, as does the connect button's label; refresh() fills them from
    // the connection state.
    _heading = headingLabel(QString(), 1.3, this, QStringLiteral("connectionHeading"));
    _text = homeTextLabel(QString(), this, QStringLiteral("connectionText"));
    column->addWidget(_heading);
    column->addWidget(_text);
    auto *buttons = new QHBoxLayout;
    buttons->setSpacing(8);
    _connect = new QPushButton(this);
    _connect->setObjectName(QStringLiteral("connectButton"));
    _connect->setIconSize(QSize(18, 18));
    _help = new QPushButton(QStringLiteral("Как подключить аккаунт"), this);
    _help->setObjectName(QStringLiteral("connectionHelp"));
    _help->setProperty("skin", QStringLiteral("text"));
    _check = new QPushButton(QStringLiteral("Я вошёл — проверить"), this);
    _check->setObjectName(QStringLiteral("connectionCheck"));
    _check->setProperty("skin", QStringLiteral("text"));
    buttons->addWidget(_connect);
    buttons->addWidget(_help);
    buttons->addWidget(_check);
    buttons->addStretch(1);
    column->addLayout(buttons);
    row->addLayout(column, 1);

    // The button is wired once and pressConnect() picks the step, so refresh() can change the
    // label without reconnecting anything.
    connect(_connect, &QPushButton::clicked, this, [this] { pressConnect(_home); });
    connect(_help, &QPushButton::clicked, this, [this] {
        _home.details(QStringLiteral("Как установить связь"),
                      QStringLiteral("В настольной сборке движок Codex устанавливается вместе с приложением. Нажмите "
                                     "«Подключить Codex», затем «Войти через браузер». Используется ваш AI-аккаунт и "
                                     "его лимиты. Пароль вводится в браузере. Если приложение сообщает о повреждённом "
                                     "комплекте, переустановите настольный клиент."));
    });
    connect(_check, &QPushButton::clicked, this, [this] {
        // Reads the account again without starting another login, for a user who has finished in
        // the browser.
        BrennikController *c = &_home.c();
        guarded(_home, [c]() { return c->readAccount(); });
    });
    followAppearance(this, [this] { restyle(); });
}

void ConnectionCard::refresh()
{
    // One reading of the state feeds the texts, the button and the check, so the parts of the card
    // cannot contradict each other.
    const ConnectionState state = connectionStateOf(_home.c());
    const ConnectButtonRule rule = connectButtonRule(state);
    _heading->setText(connectionHeading(state));
    _text->setText(connectionText(state));
    _connect->setText(rule.label);
    // The button stays visible with its label while connecting, but cannot be pressed.
    _connect->setEnabled(rule.step != ConnectStep::None);
    const QColor onAccent = skinOnAccent(this, QColor::fromRgba(defaultLook::white));
    // While connecting the button is disabled, so its spinner takes the muted colour; otherwise
    // the link icon takes the colour meant for the accent fill.
    _connect->setIcon(learningIcon(state.connecting ? QStringLiteral("spinner") : QStringLiteral("link"),
                                   state.connecting ? look(this, defaultLook::mutedText) : onAccent, 18));
    _check->setVisible(offersAccountCheck(state));
}

void ConnectionCard::restyle()
{
    setSurface(this, look(this, defaultLook::paleGreen), 18);
    // A radius of 36 is half of the icon's fixed 72, which makes its background a circle.
    setSurface(_icon, look(this, defaultLook::white), 36);
    _icon->setPixmap(learningIcon(QStringLiteral("handshake"), look(this, defaultLook::orangeAccent), 48).pixmap(48, 48));
    // The connect button's icon is coloured in refresh(), so a change of look has to pass through
    // it as well.
    refresh();
}

CompactConnectionCard::CompactConnectionCard(CoachHome &home, QWidget *parent) : QFrame(parent), _home(home)
{
    setObjectName(QStringLiteral("compactConnectionCard"));
    auto *row = new QHBoxLayout(this);
    row->setContentsMargins(0, 0, 0, 0);
    row->setSpacing(6);
    _connect = new QPushButton(this);
    _connect->setObjectName(QStringLiteral("compactConnectButton"));
    _connect->setIconSize(QSize(18, 18));
    // The button takes the width that the settings button leaves and keeps its own height.
    _connect->setSizePolicy(QSizePolicy::Expanding, QSizePolicy::Fixed);
    _settings = new QToolButton(this);
    _settings->setObjectName(QStringLiteral("connectionSettings"));
    _settings->setToolTip(QStringLiteral("Настроить связь"));
    _settings->setAutoRaise(true);
    _settings->setIconSize(QSize(20, 20));
    row->addWidget(_connect, 1);
    row->addWidget(_settings);

    connect(_connect, &QPushButton::clicked, this, [this] { pressConnect(_home); });
    connect(_settings, &QToolButton::clicked, this, [this] {
        QPointer<CoachHome> home(&_home);
        // The pointer is tested inside the action, as the home may be gone by the time it runs.
        guarded(_home, [home]() -> QCoro::Task<> {
            if (home)
                co_await home->settings();
        });
    });
    followAppearance(this, [this] { restyle(); });
}

// Uses the same rule as the large card, so both buttons show the same label and step for one
// state. The icon is left alone: here it is the link in each state and depends on the look, so
// restyle() sets it.
void CompactConnectionCard::refresh()
{
    const ConnectButtonRule rule = connectButtonRule(connectionStateOf(_home.c()));
    _connect->setText(rule.label);
    _connect->setEnabled(rule.step != ConnectStep::None);
}

void CompactConnectionCard::restyle()
{
    _connect->setIcon(learningIcon(QStringLiteral("link"), skinOnAccent(this, QColor::fromRgba(defaultLook::white)), 18));
    _settings->setIcon(learningIcon(QStringLiteral("tune"), look(this, defaultLook::darkInk), 20));
    refresh();
}

} // namespace quillon
