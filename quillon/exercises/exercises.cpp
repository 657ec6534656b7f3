/*
 * Builds the interactive views of the course exercises: Exercise::build() picks one by kind, and
 * the view keeps its state in members or in a simulation object. A button or a drop changes that
 * state, refresh() rewrites the widgets from it, and complete() then calls the owner's callback if
 * the goal is met, so the screen shows the final state first. The constructors add widgets from
 * top to bottom and need their labels and the feedback line in place before refresh() runs,
 * because it writes to them. Some views report completion again when the goal is met again, so the
 * callback has to bear repeats.
 */
#include "exercises.h"

#include "design.h"
#include "home_icons.h"
#include "skin_style.h"

#include <QApplication>
#include <QCheckBox>
#include <QDrag>
#include <QDragEnterEvent>
#include <QDropEvent>
#include <QHBoxLayout>
#include <QLabel>
#include <QMimeData>
#include <QMouseEvent>
#include <QProgressBar>
#include <QPushButton>
#include <QRadioButton>
#include <QToolButton>
#include <QVBoxLayout>

namespace quillon {

namespace {

// The payload is the dragged card's position as decimal text, such as "2".
// OrderExercise::eventFilter() writes it when a drag starts and reads it back on the drop.
const QString kOrderMime = QStringLiteral("application/x-zelvora-order-card");

// Text drawn on the palette's accent background.
void onAccent(QLabel *label)
{
    // The colour is looked up inside the callback and not captured, so a later run takes it from
    // the skin in force at that time.
    followAppearance(label, [label] {
        setForeground(label, skinOnAccent(label, QColor(Qt::white)));
    });
}

void muted(QLabel *label)
{
    followAppearance(label, [label] {
        setForeground(label, courseColor(label, defaultLook::mutedText));
    });
}

// Makes a square label of `size` pixels. The icon is rendered again from its name whenever the
// callback runs, since a finished pixmap cannot be recoloured; that is why the name, colour and
// size are captured by value.
QLabel *iconLabel(const QString &icon, QRgb colour, int size, QWidget *parent)
{
    auto *label = new QLabel(parent);
    label->setFixedSize(size, size);
    followAppearance(label, [label, icon, colour, size] {
        label->setPixmap(materialIcon(icon, courseColor(label, colour), size).pixmap(size, size));
    });
    return label;
}

} // namespace

QWidget *Exercise::build(QWidget *parent) const
{
    // Kinds 5 and 7 share one class: 5 passes false and gets the investigation questions, while 7
    // passes true and gets the final set. A number outside 0 to 7 also lands in the default
    // branch, so a new kind needs its own case here.
    switch (kind) {
    case 0:
        return new LaunchExercise(onComplete, parent);
    case 1:
        return new OrderExercise(onComplete, parent);
    case 2:
        return new GitExercise(onComplete, parent);
    case 3:
        return new FilterExercise(onComplete, parent);
    case 4:
        return new DataExercise(onComplete, parent);
    case 5:
        return new DecisionsExercise(false, onComplete, parent);
    case 6:
        return new DeployExercise(onComplete, parent);
    default:
        return new DecisionsExercise(true, onComplete, parent);
    }
}

// ------------------------------------------------------------------ base

CheckChip::CheckChip(const QString &name, const QString &label, QWidget *parent) : QFrame(parent)
{
    setObjectName(name);
    setProperty("courseChip", true);
    auto *row = new QHBoxLayout(this);
    // Inside the 1px border.
    row->setContentsMargins(11, 5, 13, 5);
    // Layout order is icon first, then text; restyle() later changes the icon's picture but not
    // its size, so a chip does not shift when it is marked done.
    row->setSpacing(6);
    _icon = new QLabel(this);
    _icon->setObjectName(QStringLiteral("chipIcon"));
    _icon->setFixedSize(18, 18);
    row->addWidget(_icon);
    _label = courseLabel(label, this, QStringLiteral("chipLabel"));
    // With wrapping off, the size hint is the whole text on one line, which the size policy below
    // then takes as the chip's greatest width.
    _label->setWordWrap(false);
    row->addWidget(_label);
    setSizePolicy(QSizePolicy::Maximum, QSizePolicy::Fixed);
    // Registered last because restyle() draws into _icon, which has to exist by the time the
    // callback runs.
    followAppearance(this, [this] { restyle(); });
}

void CheckChip::setDone(bool done)
{
    // The data exercise sets its chips after every action, mostly to the value they already have;
    // leaving early saves drawing the same icon again.
    if (done == _done)
        return;
    _done = done;
    restyle();
}

QString CheckChip::label() const { return _label->text(); }

// Derives the whole look from _done and the current palette, so it serves both a change of state
// and a change of appearance. The mark colour is used for the icon as well as for the border,
// while the fill alone tells done from not done by colour.
void CheckChip::restyle()
{
    const QColor mark = courseColor(this, defaultLook::darkInk);
    const QColor fill = courseColor(this, _done ? defaultLook::paleGreen : defaultLook::white);
    _icon->setPixmap(materialIcon(_done ? QStringLiteral("check_circle_filled") : QStringLiteral("radio_button_unchecked"),
                                  mark, 18)
                         .pixmap(18, 18));
    _icon->setToolTip(_done ? QStringLiteral("Сделано") : QStringLiteral("Ещё не сделано"));
    setSurface(this, fill, 14, mark);
}

ExerciseView::ExerciseView(std::function<void()> onComplete, QWidget *parent)
    : QWidget(parent), _onComplete(std::move(onComplete))
{
    // The add methods and the subclasses append to this one column, so the order of their calls is
    // the order on screen. The outer margins are zero: spacing around the view is left to whatever
    // holds it.
    _column = new QVBoxLayout(this);
    _column->setContentsMargins(0, 0, 0, 0);
    _column->setSpacing(14);
}

void ExerciseView::addHeading(const QString &title, const QString &lead)
{
    _column->addWidget(new SectionTitle(title, lead, this));
}

// Has to be called before the subclass's first refresh(), which sets the text and tone of this
// line. The place of the call also decides where the line stands in the column.
void ExerciseView::addFeedback()
{
    _feedback = new FeedbackLine(QString(), false, this);
    _feedback->setObjectName(QStringLiteral("exerciseFeedback"));
    _column->addWidget(_feedback);
}

QPushButton *ExerciseView::addButton(const QString &name, const QString &label, const QString &icon,
                                     std::function<void()> onPressed)
{
    // The button row is made on the first call and takes its place in the column at that moment.
    // Later calls join the same row, even if other widgets were added to the column in between.
    if (!_buttons) {
        _buttons = new QWidget(this);
        _buttons->setObjectName(QStringLiteral("exerciseButtons"));
        new FlowLayout(_buttons);
        _column->addWidget(_buttons);
    }
    // `onPressed` is moved into the button and must not be used after this line; `icon` may be
    // empty, as several exercises pass {}.
    QPushButton *button = action(label, std::move(onPressed), icon, _buttons);
    button->setObjectName(name);
    _buttons->layout()->addWidget(button);
    return button;
}

void ExerciseView::complete()
{
    // An empty std::function throws when called, so a view built without a callback is let through
    // here.
    if (_onComplete)
        _onComplete();
}

// ------------------------------------------------------------------ launch

LaunchExercise::LaunchExercise(std::function<void()> onComplete, QWidget *parent)
    : ExerciseView(std::move(onComplete), parent)
{
    setObjectName(QStringLiteral("launchExercise"));
    addHeading(QStringLiteral("От папки до приложения"),
               QStringLiteral("Нажмите на действия. Можно ошибаться: результат покажет, чего не хватает."));
    auto *row = new QWidget(this);
    auto *flow = new FlowLayout(row, 12, 12);
    // The order of the stations matters: refresh() matches them by index to its flags and texts, 0
    // for files, 1 for the process and 2 for the browser. The names are plain Latin-1 literals,
    // while the titles are Cyrillic and therefore QStrings.
    const struct {
        const char *name;
        const char *icon;
        QString title;
    } stations[] = {{"launchStationFiles", "folder", QStringLiteral("Файлы")},
                    {"launchStationProcess", "terminal", QStringLiteral("Процесс")},
                    {"launchStationBrowser", "web", QStringLiteral("Браузер")}};
    for (const auto &station : stations) {
        auto *card = new Panel(defaultLook::white, 14, row);
        card->setObjectName(QString::fromLatin1(station.name));
        card->setMinimumWidth(170);
        card->body()->addWidget(iconLabel(QString::fromLatin1(station.icon), defaultLook::darkInk, 24, card));
        card->body()->addWidget(courseLabel(station.title, card, {}, 1.0, true));
        QLabel *state = courseLabel(QString(), card, QStringLiteral("launchStationState"));
        card->body()->addWidget(state);
        flow->addWidget(card);
        _stations.push_back(card);
        // Grows in step with _stations, so one index finds both the card and its state label.
        _stationStates.push_back(state);
    }
    column()->addWidget(row);
    addButton(QStringLiteral("launchCreate"), QStringLiteral("Создать файлы"), QStringLiteral("create_new_folder"),
              [this] { run(0); });
    addButton(QStringLiteral("launchRun"), QStringLiteral("Запустить"), QStringLiteral("play_arrow"),
              [this] { run(1); });
    addButton(QStringLiteral("launchOpen"), QStringLiteral("Открыть страницу"), QStringLiteral("open_in_browser"),
              [this] { run(2); });
    addFeedback();
    refresh();
}

// Moves one stage of the chain forward if the stage before it was reached; otherwise it changes
// nothing but the message. Pressing "open" first leaves pageOpened false and says that the address
// does not answer, while the steps 0, 1, 2 in a row set all three flags. No step clears a flag, so
// a repeated press is harmless to the state.
void LaunchExercise::run(int step)
{
    bool completed = false;
    if (step == 0) {
        filesCreated = true;
        message = QStringLiteral("Созданы index.html, styles.css и app.js. Это файлы, приложение пока не запущено.");
    } else if (step == 1) {
        if (filesCreated) {
            serverRunning = true;
            message = QStringLiteral("Локальный сервер отдаёт файлы. Следующий шаг — открыть браузер.");
        } else {
            message = QStringLiteral("Нечего запускать: сначала нужны файлы проекта.");
        }
    } else if (step == 2) {
        // Testing serverRunning is enough, because step 1 sets it only after the files exist.
        if (serverRunning) {
            pageOpened = true;
            message = QStringLiteral("Страница открылась. Файлы, процесс и результат — три разных состояния.");
            completed = true;
        } else {
            message = QStringLiteral("Адрес не отвечает: локальный процесс не запущен.");
        }
    }
    refresh();
    // Completion is held in a local until the widgets are up to date. It is set on each successful
    // opening of the page, so a second press reports it again.
    if (completed)
        complete();
}

void LaunchExercise::refresh()
{
    const bool reached[] = {filesCreated, serverRunning, pageOpened};
    // Column 0 is the text before the stage is reached and column 1 the text after it. After step
    // 0 alone the stations read states[0][1], states[1][0] and states[2][0].
    const QString states[][2] = {{QStringLiteral("Пустая папка"), QStringLiteral("3 файла созданы")},
                                 {QStringLiteral("Не запущен"), QStringLiteral("Работает")},
                                 {QStringLiteral("Нет результата"), QStringLiteral("Страница открыта")}};
    for (std::size_t i = 0; i < _stations.size(); ++i) {
        _stationStates[i]->setText(states[i][reached[i] ? 1 : 0]);
        _stations[i]->setProperty("highlighted", reached[i]);
        _stations[i]->setColour(reached[i] ? defaultLook::paleGreenStrong : defaultLook::white);
    }
    // The tone follows pageOpened and not the last step, so the line keeps its success look if an
    // earlier button is pressed after the page has opened.
    feedback()->set(message, pageOpened);
}

// ------------------------------------------------------------------ order

const QStringList OrderExercise::titles{QStringLiteral("Объяснить цель"), QStringLiteral("Определить условия"),
                                        QStringLiteral("Поручить изменение"), QStringLiteral("Проверить результат")};
// Indexed by card number, as titles is; the two lists must keep the same order. The numbers also
// define the right answer, since check() expects the cards to stand as 0, 1, 2, 3.
const QStringList OrderExercise::hints{QStringLiteral("Зачем нужен поиск"),
                                       QStringLiteral("«ДОМ» находит «Дом», задачи не исчезают"),
                                       QStringLiteral("Codex сам читает и меняет файлы"),
                                       QStringLiteral("Повторяем сценарий и старые действия")};

OrderExercise::OrderExercise(std::function<void()> onComplete, QWidget *parent)
    : ExerciseView(std::move(onComplete), parent)
{
    setObjectName(QStringLiteral("orderExercise"));
    addHeading(QStringLiteral("Сначала смысл потом действие"),
               QStringLiteral("Перетащите карточки или используйте стрелки. Начните с того, зачем нужна функция."));
    _list = new QWidget(this);
    _list->setObjectName(QStringLiteral("orderList"));
    // The list takes the drops and not the single cards, so the drop position arrives in the
    // list's coordinates, the same ones that slotAt() compares with the cards' geometry.
    _list->setAcceptDrops(true);
    _list->installEventFilter(this);
    auto *cards = new QVBoxLayout(_list);
    cards->setContentsMargins(0, 0, 0, 0);
    cards->setSpacing(8);
    // These four panels are fixed places, not the cards themselves. A move changes `order`, and
    // refresh() writes the other texts into the same panels, so widgets, names and handlers stay
    // bound to a position for good.
    for (int position = 0; position < 4; ++position) {
        auto *card = new Panel(defaultLook::white, 10, _list);
        card->setObjectName(QStringLiteral("orderCard%1").arg(position));
        auto *row = new QHBoxLayout;
        row->setSpacing(10);
        QLabel *handle = iconLabel(QStringLiteral("drag_indicator"), defaultLook::mutedText, 22, card);
        handle->setObjectName(QStringLiteral("orderHandle%1").arg(position));
        handle->setCursor(Qt::OpenHandCursor);
        // The handle and the list share this object's eventFilter(), which tells them apart by the
        // watched pointer.
        handle->installEventFilter(this);
        row->addWidget(handle);
        auto *texts = new QVBoxLayout;
        texts->setSpacing(2);
        QLabel *title = courseLabel(QString(), card, QStringLiteral("orderTitle"), 1.0, true);
        QLabel *hint = courseLabel(QString(), card, QStringLiteral("orderHint"));
        muted(hint);
        texts->addWidget(title);
        texts->addWidget(hint);
        row->addLayout(texts, 1);
        auto *up = new QToolButton(card);
        up->setObjectName(QStringLiteral("orderUp%1").arg(position));
        auto *down = new QToolButton(card);
        down->setObjectName(QStringLiteral("orderDown%1").arg(position));
        for (auto [button, icon] : {std::pair{up, "arrow_upward"}, std::pair{down, "arrow_downward"}}) {
            // Copied into a QString because the appearance callback keeps it beyond this turn of
            // the loop.
            const QString name = QString::fromLatin1(icon);
            followAppearance(button, [button, name] {
                button->setIcon(materialIcon(name, courseColor(button, defaultLook::darkInk), 20));
            });
            row->addWidget(button);
        }
        connect(up, &QToolButton::clicked, this, [this, position] {
            // Works with the position, not with the card shown there now. From position 2 this is
            // move(2, 1); from position 0 it would be move(0, -1), which move() refuses, and
            // refresh() has that button disabled in any case.
            move(position, position - 1);
            refresh();
        });
        connect(down, &QToolButton::clicked, this, [this, position] {
            move(position, position + 1);
            refresh();
        });
        card->body()->addLayout(row);
        cards->addWidget(card);
        // The six vectors grow together, one entry per position from top to bottom. slotAt() and
        // eventFilter() rely on that order to turn an index into a place in the list.
        _cards.push_back(card);
        _handles.push_back(handle);
        _titles.push_back(title);
        _hints.push_back(hint);
        _up.push_back(up);
        _down.push_back(down);
    }
    column()->addWidget(_list);
    auto *check = new QPushButton(QStringLiteral("Проверить порядок"), this);
    check->setObjectName(QStringLiteral("orderCheck"));
    followAppearance(check, [check] {
        check->setIcon(materialIcon(QStringLiteral("check"), skinOnAccent(check, QColor(Qt::white)), 18));
    });
    // The explicit this-> is needed: inside the lambda the bare name `check` would mean the button
    // declared above, not the method.
    connect(check, &QPushButton::clicked, this, [this] { this->check(); });
    column()->addWidget(check, 0, Qt::AlignLeft);
    addFeedback();
    refresh();
}

// `to` is the index the card has once the move is done, not a gap between cards. With 0, 1, 2, 3
// and move(0, 2), erasing leaves 1, 2, 3 and inserting at 2 gives 1, 2, 0, 3. Positions out of
// range and a move onto itself change nothing, which also covers a number read from a drop.
void OrderExercise::move(int from, int to)
{
    const int size = int(order.size());
    if (from < 0 || from >= size || to < 0 || to >= size || from == to)
        return;
    const int card = order[std::size_t(from)];
    order.erase(order.begin() + from);
    // Still within bounds after the erase: `to` is at most size - 1, which is now the end of the
    // vector and a valid place to insert.
    order.insert(order.begin() + to, card);
}

void OrderExercise::drop(int from, int to)
{
    // Here `to` is a gap, 0 to 4, counted while the dragged card is still in its place. Taking the
    // card out shifts the later gaps down by one, so from 0 to gap 3 becomes move(0, 2). The gaps
    // just before and just after the card both come out as `from` and leave the order alone.
    move(from, to > from ? to - 1 : to);
    refresh();
}

void OrderExercise::check()
{
    QString written;
    // Card numbers are single digits, so the joined text stands for exactly one order: 0, 2, 1, 3
    // gives "0213", which differs from the expected text.
    for (int card : order)
        written += QString::number(card);
    // The verdict belongs to the press of the button. Moving cards does not touch `solved` or the
    // message.
    solved = written == QLatin1String("0123");
    message = solved ? QStringLiteral("Есть цель, условия приёмки, работа и проверка. Теперь агенту можно поручить "
                                      "функцию целиком.")
                     : QStringLiteral("Сначала решите, зачем нужна функция и как принять её. Проверка результата "
                                      "идёт после изменения.");
    refresh();
    if (solved)
        complete();
}

// Returns the gap a drop at height `y` falls into: the number of cards whose centre lies above it,
// from 0 for before the first to 4 for after the last. With centres at 24, 82, 140 and 198, a drop
// at 100 gives 2, between the second and third card.
int OrderExercise::slotAt(int y) const
{
    int slot = 0;
    for (QFrame *card : _cards) {
        if (y > card->geometry().center().y())
            ++slot;
    }
    return slot;
}

// Handles two jobs by the watched object: drops on the list, and the press, move and release on a
// handle that may grow into a drag. True is returned just for drag events that were taken; the
// rest go on to their widget.
bool OrderExercise::eventFilter(QObject *watched, QEvent *event)
{
    if (watched == _list) {
        if (event->type() == QEvent::DragEnter || event->type() == QEvent::DragMove) {
            // One cast serves both types, as QDragEnterEvent derives from QDragMoveEvent. The move
            // has to be accepted as well as the enter, or Qt would not deliver the drop.
            auto *drag = static_cast<QDragMoveEvent *>(event);
            if (drag->mimeData()->hasFormat(kOrderMime)) {
                drag->acceptProposedAction();
                return true;
            }
        } else if (event->type() == QEvent::Drop) {
            auto *dropped = static_cast<QDropEvent *>(event);
            bool ok = false;
            // If the format is absent the bytes are empty, toInt() clears `ok`, and the drop is
            // left unaccepted.
            const int from = QString::fromLatin1(dropped->mimeData()->data(kOrderMime)).toInt(&ok);
            if (ok) {
                dropped->acceptProposedAction();
                // The event was delivered to the list, so its position can go to slotAt() without
                // mapping.
                drop(from, slotAt(dropped->position().toPoint().y()));
                return true;
            }
        }
        return false;
    }
    // Dragging starts from a card's handle only.
    const auto handle = std::find(_handles.begin(), _handles.end(), watched);
    // The filter is also installed on the list, handled above; an object that is neither the list
    // nor a handle is passed through untouched.
    if (handle == _handles.end())
        return false;
    const int position = int(handle - _handles.begin());
    if (event->type() == QEvent::MouseButtonPress) {
        auto *press = static_cast<QMouseEvent *>(event);
        if (press->button() == Qt::LeftButton) {
            // Kept in the handle's own coordinates, as is the position of the later move. The
            // comparison holds because _pressed ties both to the same handle.
            _pressAt = press->position().toPoint();
            _pressed = position;
        }
    } else if (event->type() == QEvent::MouseButtonRelease) {
        _pressed = -1;
    } else if (event->type() == QEvent::MouseMove && _pressed == position) {
        auto *moved = static_cast<QMouseEvent *>(event);
        // A small tremble during a click must not start a drag. If the platform's distance is 10,
        // a press at (5, 5) and a move to (9, 11) give 4 + 6 = 10, which is just enough.
        if ((moved->position().toPoint() - _pressAt).manhattanLength() >= QApplication::startDragDistance()) {
            // Cleared before exec(), which runs its own event loop and takes over the mouse: the
            // handle may not see the release, and a press left on record would let a later move
            // start another drag.
            _pressed = -1;
            // Qt disposes of the QDrag after the drag, so it must be on the heap and is not
            // deleted here. The QDrag in turn takes ownership of the mime data.
            auto *drag = new QDrag(_handles[std::size_t(position)]);
            auto *data = new QMimeData;
            data->setData(kOrderMime, QByteArray::number(position));
            drag->setMimeData(data);
            drag->setPixmap(_cards[std::size_t(position)]->grab());
            // Returns after the drop or the cancel. A drop on the list has by then passed through
            // this same filter and reordered the cards, so `position` no longer has to match the
            // card that was picked up.
            drag->exec(Qt::MoveAction);
        }
    }
    // The handle still gets its own mouse events, since the filter just watches them.
    return false;
}

void OrderExercise::refresh()
{
    for (int position = 0; position < 4; ++position) {
        // Translates a place into the card that stands there: with an order of 2, 0, 1, 3,
        // position 0 shows titles[2] and hints[2]. Tooltips name the card too, so they have to be
        // rewritten along with the texts.
        const int card = order[std::size_t(position)];
        const std::size_t i = std::size_t(position);
        _titles[i]->setText(titles[card]);
        _hints[i]->setText(hints[card]);
        _up[i]->setToolTip(QStringLiteral("Выше: ") + titles[card]);
        _down[i]->setToolTip(QStringLiteral("Ниже: ") + titles[card]);
        // The first card cannot go up and the last cannot go down; move() would refuse these
        // anyway, but the disabled button shows it.
        _up[i]->setEnabled(position > 0);
        _down[i]->setEnabled(position < 3);
    }
    feedback()->set(message, solved);
}

// ------------------------------------------------------------------ git

GitExercise::GitExercise(std::function<void()> onComplete, QWidget *parent)
    : ExerciseView(std::move(onComplete), parent)
{
    setObjectName(QStringLiteral("gitExercise"));
    addHeading(QStringLiteral("Сломайте и верните"),
               QStringLiteral("Коммит — подписанная точка возврата. Сохранить можно даже сломанную версию. "
                              "Попробуйте оба варианта."));
    auto *editor = new Panel(defaultLook::darkInk, 18, this);
    editor->setObjectName(QStringLiteral("gitEditor"));
    // Given as a function rather than a colour, so the background can be worked out again from the
    // panel's current skin.
    editor->setFill([editor] { return skinAccentBackground(editor); });
    auto *top = new QHBoxLayout;
    auto *code = new QLabel(editor);
    code->setFixedSize(22, 22);
    followAppearance(code, [code] {
        code->setPixmap(materialIcon(QStringLiteral("code"), skinOnAccent(code, QColor(Qt::white)), 22).pixmap(22, 22));
    });
    top->addWidget(code);
    _file = courseLabel(QString(), editor, QStringLiteral("gitFile"));
    onAccent(_file);
    top->addWidget(_file, 1);
    _state = new QLabel(editor);
    _state->setObjectName(QStringLiteral("gitState"));
    _state->setFixedSize(22, 22);
    top->addWidget(_state);
    editor->body()->addLayout(top);
    _result = courseLabel(QString(), editor, QStringLiteral("gitResult"), 1.6, true);
    onAccent(_result);
    editor->body()->addWidget(_result);
    _history = courseLabel(QString(), editor, QStringLiteral("gitHistory"));
    onAccent(_history);
    editor->body()->addWidget(_history);
    column()->addWidget(editor);
    // The button handlers differ in the one simulation call they pass; act() adds the redraw and
    // the completion check, so a new operation cannot forget either.
    addButton(QStringLiteral("gitCommit"), QStringLiteral("Сделать коммит"), {},
              [this] { act([](GitSimulation &s) { s.commit(); }); });
    addButton(QStringLiteral("gitEdit"), QStringLiteral("Внести поломку"), {},
              [this] { act([](GitSimulation &s) { s.edit(); }); });
    addButton(QStringLiteral("gitTest"), QStringLiteral("Проверить кнопку"), {},
              [this] { act([](GitSimulation &s) { s.test(); }); });
    addButton(QStringLiteral("gitRestore"), QStringLiteral("Вернуть из коммита"), {},
              [this] { act([](GitSimulation &s) { s.restore(); }); });
    addFeedback();
    QLabel *footnote = courseLabel(
        QStringLiteral("Задача: рабочий коммит → поломка → отказ проверки → возврат → успешная проверка."), this,
        QStringLiteral("gitFootnote"));
    muted(footnote);
    column()->addWidget(footnote);
    // The whole refresh() is registered here, not just a recolouring, because the state icon is a
    // pixmap painted in a skin colour. The labels and the feedback line it writes to must
    // therefore exist before this line.
    followAppearance(this, [this] { refresh(); });
}

void GitExercise::act(const std::function<void(GitSimulation &)> &operation)
{
    // The operation comes first, as both the redraw and the check read its result. Completion is
    // reported after each operation that leaves `verified` set, not just after the one that first
    // set it.
    operation(simulation);
    refresh();
    if (simulation.verified)
        complete();
}

void GitExercise::refresh()
{
    const GitSimulation &s = simulation;
    _file->setText(s.broken ? QStringLiteral("app.js · после поломки") : QStringLiteral("app.js · рабочая версия"));
    // Green and orange stay themselves: they tell working from broken.
    const QColor mark = s.broken ? QColor::fromRgba(defaultLook::orangeAccent) : QColor(0x4C, 0xAF, 0x50);
    _state->setPixmap(materialIcon(s.broken ? QStringLiteral("error") : QStringLiteral("check_circle"),
                                   skinColor(this, mark), 22)
                          .pixmap(22, 22));
    _result->setText(s.broken ? QStringLiteral("Добавить → ничего не происходит")
                              : QStringLiteral("Добавить → новая задача"));
    // The checkpoint answers two questions: whether it is set tells if there is a commit, and its
    // value tells if that commit holds the broken version. A set checkpoint with the value false
    // is thus a good commit, so the two tests must not be merged. With two commits and a broken
    // checkpoint the label begins with "Коммит c02".
    if (!s.checkpoint)
        _history->setText(QStringLiteral("История: пока нет коммитов"));
    else
        _history->setText(QStringLiteral("Коммит c0") + QString::number(s.commits) + QStringLiteral(": ") +
                          (*s.checkpoint ? QStringLiteral("с поломкой") : QStringLiteral("рабочая версия")));
    feedback()->set(s.message, s.verified);
}

// ------------------------------------------------------------------ filter

FilterExercise::FilterExercise(std::function<void()> onComplete, QWidget *parent)
    : ExerciseView(std::move(onComplete), parent)
{
    setObjectName(QStringLiteral("filterExercise"));
    addHeading(QStringLiteral("Какая запись исчезнет"),
               QStringLiteral("На экране только результаты поиска. Номер строки в поиске и номер задачи в полном "
                              "списке могут отличаться."));
    auto *card = new Panel(defaultLook::white, 16, this);
    card->setObjectName(QStringLiteral("filterCard"));
    card->body()->addWidget(courseLabel(QStringLiteral("Поиск: дом"), card, {}, 1.0, true));
    auto *rows = new QWidget(card);
    // The rows get a container and layout of their own, so rebuildRows() can empty the layout
    // without touching the search caption, the divider or the full list in the card.
    _rows = new QVBoxLayout(rows);
    _rows->setContentsMargins(0, 0, 0, 0);
    _rows->setSpacing(4);
    card->body()->addWidget(rows);
    auto *divider = new QFrame(card);
    divider->setFrameShape(QFrame::HLine);
    card->body()->addWidget(divider);
    _full = courseLabel(QString(), card, QStringLiteral("filterFullList"));
    card->body()->addWidget(_full);
    column()->addWidget(card);

    column()->addWidget(courseLabel(QStringLiteral("Как связать кнопку с задачей?"), this, {}, 1.0, true));
    _byRow = new QRadioButton(QStringLiteral("По номеру видимой строки"), this);
    _byRow->setObjectName(QStringLiteral("filterByRow"));
    _byId = new QRadioButton(QStringLiteral("По устойчивому ID задачи"), this);
    _byId->setObjectName(QStringLiteral("filterById"));
    column()->addWidget(_byRow);
    column()->addWidget(_byId);
    // One click toggles both radio buttons, since they share a parent and exclude each other.
    // Acting on the one switched on gives a single update for each change.
    connect(_byRow, &QRadioButton::toggled, this, [this](bool on) {
        if (on) {
            simulation.byId = false;
            refresh();
        }
    });
    connect(_byId, &QRadioButton::toggled, this, [this](bool on) {
        if (on) {
            simulation.byId = true;
            refresh();
        }
    });
    addButton(QStringLiteral("filterReset"), QStringLiteral("Восстановить список"), QStringLiteral("refresh"), [this] {
        simulation.reset();
        refresh();
    });
    addFeedback();
    refresh();
}

// Takes the text of the pressed row and leaves the removal to the simulation. The view does not
// edit its own rows; it learns the outcome from visible() and items, which is how a row other than
// the pressed one can be seen to vanish.
void FilterExercise::remove(const QString &item)
{
    simulation.remove(item);
    refresh();
    if (simulation.passed)
        complete();
}

void FilterExercise::refresh()
{
    const QStringList visible = simulation.visible();
    // Rows are rebuilt when the visible items differ from those last drawn, so a change of radio
    // button leaves them alone. The test for an empty layout covers the first call, when nothing
    // has been drawn yet.
    if (visible != _shown || _rows->count() == 0) {
        _shown = visible;
        rebuildRows();
    }
    _full->setText(QStringLiteral("Полный список: ") + simulation.items.join(QStringLiteral(", ")));
    // Checking one button unchecks the other, and both signals lead to handlers that call
    // refresh(). Both are blocked so that showing the state does not start another pass from
    // inside this one.
    const QSignalBlocker rowBlock(_byRow);
    const QSignalBlocker idBlock(_byId);
    (simulation.byId ? _byId : _byRow)->setChecked(true);
    feedback()->set(simulation.message, simulation.passed);
}

void FilterExercise::rebuildRows()
{
    // The pressed row's button is still running: old rows go later, nameless.
    while (QLayoutItem *item = _rows->takeAt(0)) {
        // The item taken from the layout belongs to the caller, but deleting it does not delete
        // its widget; the two are therefore released separately.
        if (QWidget *row = item->widget()) {
            // Until the event loop deletes it, the old row is still a child of the container.
            // Hiding keeps it from being drawn with the new rows, and clearing the names keeps a
            // search for "filterRow0" from finding it.
            row->hide();
            row->setObjectName(QString());
            for (QWidget *child : row->findChildren<QWidget *>())
                child->setObjectName(QString());
            row->deleteLater();
        }
        delete item;
    }
    const QStringList &visible = _shown;
    for (int i = 0; i < visible.size(); ++i) {
        const QString item = visible[i];
        // Parented to the widget that carries the layout, so the rows go away with the card if the
        // exercise is closed.
        auto *row = new QWidget(_rows->parentWidget());
        row->setObjectName(QStringLiteral("filterRow%1").arg(i));
        auto *line = new QHBoxLayout(row);
        line->setContentsMargins(0, 0, 0, 0);
        line->addWidget(courseLabel(item, row, QStringLiteral("filterItem")), 1);
        auto *remove = new QToolButton(row);
        remove->setObjectName(QStringLiteral("filterDelete%1").arg(i));
        remove->setToolTip(QStringLiteral("Удалить ") + item);
        remove->setIcon(materialIcon(QStringLiteral("delete"), courseColor(this, defaultLook::darkInk), 20));
        line->addWidget(remove);
        // The lambda keeps a copy of the text, since _shown is replaced while the click is still
        // being handled. The explicit this-> reaches the method, as the local `remove` is the
        // button. The reference passed on lives in this connection, which is one more reason the
        // button must outlast the call.
        connect(remove, &QToolButton::clicked, this, [this, item] { this->remove(item); });
        _rows->addWidget(row);
        // A child made after its parent is already on screen starts hidden, as happens whenever
        // the list is rebuilt following a click.
        row->show();
    }
}

// ------------------------------------------------------------------ data

DataExercise::DataExercise(std::function<void()> onComplete, QWidget *parent)
    : ExerciseView(std::move(onComplete), parent)
{
    setObjectName(QStringLiteral("dataExercise"));
    addHeading(QStringLiteral("Где живут ваши данные"),
               QStringLiteral("Проверьте перезапуск, другой браузер и восстановление. Здесь файлы и записи учебные."));
    _persistent = new QCheckBox(QStringLiteral("Сохранять в браузере"), this);
    _persistent->setObjectName(QStringLiteral("dataPersistent"));
    column()->addWidget(_persistent);
    _persistentHint = courseLabel(QString(), this, QStringLiteral("dataPersistentHint"));
    muted(_persistentHint);
    column()->addWidget(_persistentHint);
    // A user's click goes through act() like a button press. When refresh() sets the box itself,
    // the signal is blocked, so this handler stands for the user's choice alone.
    connect(_persistent, &QCheckBox::toggled, this,
            [this](bool on) { act([on](DataSimulation &s) { s.setPersistent(on); }); });

    auto *card = new Panel(defaultLook::white, 16, this);
    card->setObjectName(QStringLiteral("dataCard"));
    auto *top = new QHBoxLayout;
    top->addWidget(iconLabel(QStringLiteral("web"), defaultLook::darkInk, 22, card));
    _origin = courseLabel(QString(), card, QStringLiteral("dataOrigin"), 1.0, true);
    top->addWidget(_origin, 1);
    _count = courseLabel(QString(), card, QStringLiteral("dataCount"));
    _count->setWordWrap(false);
    top->addWidget(_count);
    card->body()->addLayout(top);
    _records = courseLabel(QString(), card, QStringLiteral("dataRecords"));
    card->body()->addWidget(_records);
    column()->addWidget(card);

    addButton(QStringLiteral("dataAdd"), QStringLiteral("Добавить"), {}, [this] { act([](DataSimulation &s) { s.add(); }); });
    addButton(QStringLiteral("dataReload"), QStringLiteral("Перезапустить"), {},
              [this] { act([](DataSimulation &s) { s.reload(); }); });
    addButton(QStringLiteral("dataSwitch"), QStringLiteral("Другой браузер"), {},
              [this] { act([](DataSimulation &s) { s.switchOrigin(); }); });
    addButton(QStringLiteral("dataExport"), QStringLiteral("Экспорт копии"), {},
              [this] { act([](DataSimulation &s) { s.exportData(); }); });
    addButton(QStringLiteral("dataClear"), QStringLiteral("Очистить данные"), {},
              [this] { act([](DataSimulation &s) { s.clear(); }); });
    addButton(QStringLiteral("dataImport"), QStringLiteral("Импорт backup.json"), {},
              [this] { act([](DataSimulation &s) { s.importData(); }); });
    // The same operation as the button above with the flag set, which selects the unsuitable file.
    addButton(QStringLiteral("dataImportWrong"), QStringLiteral("Импорт wrong.json"), {},
              [this] { act([](DataSimulation &s) { s.importData(true); }); });
    addFeedback();
    auto *chips = new QWidget(this);
    chips->setObjectName(QStringLiteral("dataChips"));
    auto *chipRow = new FlowLayout(chips);
    _reloadChip = new CheckChip(QStringLiteral("dataChipReload"), QStringLiteral("Перезапуск"), chips);
    _restoredChip = new CheckChip(QStringLiteral("dataChipRestored"), QStringLiteral("Восстановление"), chips);
    _badFileChip = new CheckChip(QStringLiteral("dataChipBadFile"), QStringLiteral("Плохой файл"), chips);
    // The chips are shown in the order of this list; refresh() sets each one from its own flag of
    // the simulation, so they can light up in any order.
    for (CheckChip *chip : {_reloadChip, _restoredChip, _badFileChip})
        chipRow->addWidget(chip);
    column()->addWidget(chips);
    refresh();
}

void DataExercise::act(const std::function<void(DataSimulation &)> &operation)
{
    operation(simulation);
    refresh();
    // solved() is asked anew after each operation, so completion is reported again for as long as
    // it stays true.
    if (simulation.solved())
        complete();
}

void DataExercise::refresh()
{
    const DataSimulation &s = simulation;
    {
        // Without the blocker, a change of the box made here would run its handler, which calls
        // setPersistent() as if the user had clicked and then enters refresh() again. The inner
        // scope ends the blocking right after the box is set.
        const QSignalBlocker block(_persistent);
        _persistent->setChecked(s.persistent);
    }
    _persistentHint->setText(s.persistent ? QStringLiteral("localStorage · после перезапуска остаётся")
                                          : QStringLiteral("Только память страницы"));
    _origin->setText(s.origin);
    // Counts the full set of records, while the list below shows at most the first kListed of
    // them, so the number may be larger than the lines seen.
    _count->setText(QString::number(s.records.size()) + QStringLiteral(" записей"));
    if (s.records.isEmpty()) {
        _records->setText(QStringLiteral("Список пуст"));
    } else {
        QStringList lines;
        // mid() returns what there is when fewer than kListed records exist, so no length check is
        // needed.
        for (const QString &record : s.records.mid(0, kListed))
            lines << QStringLiteral("• ") + record;
        _records->setText(lines.join(u'\n'));
    }
    feedback()->set(s.message, s.solved());
    _reloadChip->setDone(s.reloadChecked);
    _restoredChip->setDone(s.restored);
    _badFileChip->setDone(s.badFileRejected);
}

// ------------------------------------------------------------------ decisions

namespace {

// An entry holds the question, its two options, the index of the right option and the explanation
// shown after a right choice. There must be at least kQuestions entries with two options each:
// choose() and refresh() index them without a check, and the view has two buttons.
const std::vector<DecisionsExercise::Question> &investigation()
{
    // Built on the first call and kept until the program ends, so references into it, such as
    // `current` in choose(), stay valid.
    static const std::vector<DecisionsExercise::Question> set{
        {QStringLiteral("Поиск «ДОМ» не находит «Дом». Ваш первый шаг?"),
         {QStringLiteral("Переписать приложение целиком"),
          QStringLiteral("Записать шаги, ожидание и фактический результат")},
         1,
         QStringLiteral("Теперь отказ воспроизводим. Его можно передать Codex и позже повторить.")},
        {QStringLiteral("В Console нет ошибок. Что это означает?"),
         {QStringLiteral("Логика всё равно может быть неверной"), QStringLiteral("Дефекта нет")},
         0,
         QStringLiteral("Логическая ошибка может не вызвать исключение. Исследуем обработку запроса.")},
        {QStringLiteral("Агент поменял обработку регистра. Что дальше?"),
         {QStringLiteral("Сразу публиковать"), QStringLiteral("Повторить поиск, удаление и сохранение")},
         1,
         QStringLiteral("Проверяем исправленный сценарий и соседние действия, затем сохраняем версию.")},
    };
    return set;
}

// The set for the final lesson, in the same form and under the same rules as investigation();
// DecisionsExercise::questions() chooses between the two.
const std::vector<DecisionsExercise::Question> &finalSet()
{
    static const std::vector<DecisionsExercise::Question> set{
        {QStringLiteral("Новый каталог книг. С чего начать?"),
         {QStringLiteral("Скопировать все файлы старого списка"), QStringLiteral("Определить назначение и условия приёмки")},
         1,
         QStringLiteral("Новый проект начинается с цели. Реализацию можно поручить Codex.")},
        {QStringLiteral("Вы изменили чужой проект. Что предъявить?"),
         {QStringLiteral("Работающую новую функцию и проверки старого поведения"),
          QStringLiteral("Только снимок красивого интерфейса")},
         0,
         QStringLiteral("Новая функция не должна ломать прежние сценарии.")},
        {QStringLiteral("Codex сообщил об исправлении. Как принять?"),
         {QStringLiteral("Поверить отчёту"), QStringLiteral("Повторить исходный сценарий и проверить последствия")},
         1,
         QStringLiteral("Исправление подтверждает поведение программы. Далее нужна реальная практика.")},
    };
    return set;
}

} // namespace

DecisionsExercise::DecisionsExercise(bool finalLesson, std::function<void()> onComplete, QWidget *parent)
    : ExerciseView(std::move(onComplete), parent), finalLesson(finalLesson)
{
    setObjectName(QStringLiteral("decisionsExercise"));
    // Here the name means the parameter, which hides the member of the same name. The member was
    // given the same value in the initialiser list and is what questions() reads during the
    // refresh() below.
    if (finalLesson)
        addHeading(QStringLiteral("Вы управляете разработкой"),
                   QStringLiteral("Три решения перед самостоятельным проектом. Практическая работа остаётся "
                                  "отдельным шагом."));
    else
        addHeading(QStringLiteral("Сначала причина потом правка"),
                   QStringLiteral("Пройдите расследование. Неверное решение покажет, почему оно не помогает."));
    _progress = new QProgressBar(this);
    _progress->setObjectName(QStringLiteral("decisionsProgress"));
    // The value is the number of questions answered rightly, so the bar starts empty and is full
    // when the last one is done.
    _progress->setRange(0, kQuestions);
    _progress->setTextVisible(false);
    _progress->setFixedHeight(6);
    column()->addWidget(_progress);
    _question = courseLabel(QString(), this, QStringLiteral("decisionsQuestion"), 1.4, true);
    column()->addWidget(_question);
    for (int option = 0; option < 2; ++option) {
        auto *button = new QPushButton(this);
        button->setObjectName(QStringLiteral("decisionOption%1").arg(option));
        button->setProperty("skin", QStringLiteral("outlined"));
        button->setSizePolicy(QSizePolicy::Expanding, QSizePolicy::Fixed);
        // The captured number is what choose() compares with Question::answer, so the buttons must
        // be made in the order of the options.
        connect(button, &QPushButton::clicked, this, [this, option] { choose(option); });
        column()->addWidget(button);
        _options.push_back(button);
    }
    // Holds a fixed text from the start; refresh() keeps it hidden while questions remain and
    // swaps it in for the question and the buttons at the end.
    _done = courseLabel(QStringLiteral("Решения приняты. Теперь проверьте навык в настоящем проекте."), this,
                        QStringLiteral("decisionsDone"), 1.2, true);
    column()->addWidget(_done);
    addFeedback();
    refresh();
}

const std::vector<DecisionsExercise::Question> &DecisionsExercise::questions() const
{
    return finalLesson ? finalSet() : investigation();
}

// Judges one choice for the current question. For the first question of investigation() the answer
// is 1: option 0 sets `wrong` and keeps the same question, while option 1 shows the explanation
// and moves `answered` from 0 to 1. A wrong choice costs nothing and may be repeated.
void DecisionsExercise::choose(int option)
{
    // Keeps the index below within the set after the last answer, and means that one view reports
    // completion once at most.
    if (answered >= kQuestions)
        return;
    const Question &current = questions()[std::size_t(answered)];
    wrong = option != current.answer;
    bool completed = false;
    if (wrong) {
        message = QStringLiteral("Этот шаг не подтверждает результат. Попробуйте выбрать действие, которое даёт "
                                 "проверяемый факт.");
    } else {
        message = current.explanation;
        ++answered;
        // True on the step that reaches the last question and not later, as the guard above stops
        // further choices.
        completed = answered == kQuestions;
    }
    // By now `answered` may point to the next question, so its text appears together with the
    // explanation of the one just answered.
    refresh();
    if (completed)
        complete();
}

void DecisionsExercise::refresh()
{
    _progress->setValue(answered);
    const bool open = answered < kQuestions;
    _question->setVisible(open);
    _done->setVisible(!open);
    for (std::size_t i = 0; i < _options.size(); ++i) {
        _options[i]->setVisible(open);
        // With no question left, `answered` equals kQuestions and must not be used as an index;
        // the hidden buttons keep their old text.
        if (open)
            _options[i]->setText(questions()[std::size_t(answered)].options[int(i)]);
    }
    if (open)
        _question->setText(questions()[std::size_t(answered)].question);
    // No message exists before the first choice, so the feedback line is hidden then and does not
    // show an empty box. value_or() makes the call below valid in that state too.
    feedback()->setVisible(message.has_value());
    feedback()->set(message.value_or(QString()), !wrong);
}

// ------------------------------------------------------------------ deploy

DeployExercise::DeployExercise(std::function<void()> onComplete, QWidget *parent)
    : ExerciseView(std::move(onComplete), parent)
{
    setObjectName(QStringLiteral("deployExercise"));
    addHeading(QStringLiteral("Коммит ещё не сайт"),
               QStringLiteral("Разместите учебный выпуск, остановите локальный процесс, обновите и верните версию."));
    auto *scheme = new Panel(defaultLook::darkInk, 18, this);
    scheme->setObjectName(QStringLiteral("deployScheme"));
    scheme->setFill([scheme] { return skinAccentBackground(scheme); });
    QLabel *caption = courseLabel(QStringLiteral("УЧЕБНАЯ СХЕМА ПУБЛИКАЦИИ"), scheme, {}, 0.85, true);
    // font() gives read access only, so a copy is changed and set back. The spacing is absolute:
    // one pixel more between letters, whatever the font size.
    QFont small = caption->font();
    small.setLetterSpacing(QFont::AbsoluteSpacing, 1);
    caption->setFont(small);
    onAccent(caption);
    scheme->body()->addWidget(caption);
    // Three labels for three separate facts, the hosted version, the local process and the
    // repository, which refresh() fills independently so that one can change while the others
    // stand still.
    _hosted = courseLabel(QString(), scheme, QStringLiteral("deployHosted"), 1.6, true);
    onAccent(_hosted);
    scheme->body()->addWidget(_hosted);
    _local = courseLabel(QString(), scheme, QStringLiteral("deployLocal"));
    onAccent(_local);
    scheme->body()->addWidget(_local);
    _repository = courseLabel(QString(), scheme, QStringLiteral("deployRepository"));
    onAccent(_repository);
    scheme->body()->addWidget(_repository);
    column()->addWidget(scheme);
    addButton(QStringLiteral("deployPush"), QStringLiteral("Отправить код"), {},
              [this] { act([](DeploySimulation &s) { s.push(); }); });
    addButton(QStringLiteral("deployPublish"), QStringLiteral("Опубликовать v1"), {},
              [this] { act([](DeploySimulation &s) { s.publish(); }); });
    addButton(QStringLiteral("deployStop"), QStringLiteral("Остановить локально"), {},
              [this] { act([](DeploySimulation &s) { s.stopLocal(); }); });
    addButton(QStringLiteral("deployOpen"), QStringLiteral("Проверить сайт"), {},
              [this] { act([](DeploySimulation &s) { s.openHosted(); }); });
    addButton(QStringLiteral("deployUpdate"), QStringLiteral("Выпустить v2"), {},
              [this] { act([](DeploySimulation &s) { s.update(); }); });
    addButton(QStringLiteral("deployRollback"), QStringLiteral("Вернуть v1"), {},
              [this] { act([](DeploySimulation &s) { s.rollback(); }); });
    addFeedback();
    QLabel *footnote = courseLabel(
        QStringLiteral("Эта схема не загружает файлы в интернет. Настоящий выпуск — во вкладке «С Codex»."), this,
        QStringLiteral("deployFootnote"));
    muted(footnote);
    column()->addWidget(footnote);
    refresh();
}

void DeployExercise::act(const std::function<void(DeploySimulation &)> &operation)
{
    // Same sequence as in the other simulations: change, redraw, then report. The report is
    // repeated for each operation after which `verified` is still set.
    operation(simulation);
    refresh();
    if (simulation.verified)
        complete();
}

void DeployExercise::refresh()
{
    const DeploySimulation &s = simulation;
    // An empty hostedVersion means that nothing is published, which is kept apart from any version
    // number; it may be dereferenced in the first branch alone. A value of 2 gives "Хостинг ·
    // версия 2".
    _hosted->setText(s.hostedVersion ? QStringLiteral("Хостинг · версия ") + QString::number(*s.hostedVersion)
                                     : QStringLiteral("Сайт ещё не опубликован"));
    _local->setText(QStringLiteral("Локальный процесс: ") +
                    (s.localRunning ? QStringLiteral("работает") : QStringLiteral("остановлен")));
    _repository->setText(QStringLiteral("Репозиторий: ") +
                         (s.pushed ? QStringLiteral("код отправлен") : QStringLiteral("без отправки")));
    feedback()->set(s.message, s.verified);
}

} // namespace quillon
