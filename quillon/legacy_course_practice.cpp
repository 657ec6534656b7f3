/*
 * Builds the two parts of a lesson page: a trainer around an interactive exercise, and a practice
 * part with the assignment, acceptance checks, a note and an independent challenge. User input
 * goes into the stored progress through _controller.change(), filed under the lesson id except for
 * the operating system, which is one value for the whole course. Of the stored values, these
 * builders load just the note; the boxes and the OS choice are created in their default state. The
 * builders create widgets that later handlers rely on, so they have to run before those handlers
 * are used.
 */
#include "legacy_course.h"
#include "legacy_course_parts.h"

#include "appearance_theme.h"
#include "design.h"
#include "skin_style.h"
#include "errors.h"
#include "exercises/exercises.h"
#include "home_icons.h"
#include "progress.h"

#include <QCheckBox>
#include <QComboBox>
#include <QHBoxLayout>
#include <QLabel>
#include <QPlainTextEdit>
#include <QPushButton>
#include <QTimer>
#include <QVBoxLayout>

namespace quillon {

using legacy_course_parts::css;
using legacy_course_parts::hasType;
using legacy_course_parts::fitLines;

// _exerciseSlot has to be set before makeExercise() runs, because the exercise takes both its
// parent widget and its place from that layout. The exercise therefore lands below the caption,
// inside the white panel, and repeat() can later swap it there without touching the rest of the
// trainer.
void LessonPage::buildTrainer(QVBoxLayout *column)
{
    _trainer = new QWidget(_content);
    _trainer->setObjectName(QStringLiteral("lessonTrainer"));
    auto *trainer = new QVBoxLayout(_trainer);
    trainer->setContentsMargins(0, 0, 0, 0);
    trainer->setSpacing(16);
    auto *situation = new quillon::Panel(defaultLook::white, 22, _trainer);
    situation->setObjectName(QStringLiteral("lessonExercisePanel"));
    QLabel *caption = courseLabel(QStringLiteral("УЧЕБНАЯ СИТУАЦИЯ"), situation, QStringLiteral("lessonSituation"), 0.85, true);
    followAppearance(caption, [caption] {
        setForeground(caption, courseColor(caption, defaultLook::orangeAccent));
    });
    situation->body()->addWidget(caption);
    _exerciseSlot = situation->body();
    makeExercise();
    trainer->addWidget(situation);

    auto *next = new quillon::Panel(defaultLook::paleGreen, 18, _trainer);
    next->setObjectName(QStringLiteral("lessonTrainerPanel"));
    _trainerLine = courseLabel(QString(), next, QStringLiteral("lessonTrainerLine"), 1.0, true);
    next->body()->addWidget(_trainerLine);
    auto *buttons = new QWidget(next);
    auto *flow = new FlowLayout(buttons);
    QPushButton *practice = action(QStringLiteral("Перейти к практике с Codex"), [this] { setTab(1); }, {}, buttons);
    practice->setObjectName(QStringLiteral("lessonGoPractice"));
    flow->addWidget(practice);
    // The button lives in the second panel, outside the exercise, so repeat() can discard the
    // exercise widget without destroying the button whose click is still being handled.
    QPushButton *again = action(QStringLiteral("Повторить ситуацию"), [this] { repeat(); }, QStringLiteral("replay"), buttons);
    again->setObjectName(QStringLiteral("lessonRepeat"));
    flow->addWidget(again);
    next->body()->addWidget(buttons);
    trainer->addWidget(next);
    column->addWidget(_trainer);
}

// Puts a fresh exercise into the slot and retires the previous one, if there is one. It serves
// both the first build and repeat(), and leaves the stored progress alone until the exercise
// reports that it was solved.
void LessonPage::makeExercise()
{
    if (_exercise) {
        // deleteLater() destroys the widget only once control is back in the event loop. Taking it
        // out of the layout and hiding it first keeps the old and the new exercise from being
        // visible together until then.
        _exerciseSlot->removeWidget(_exercise);
        _exercise->hide();
        _exercise->deleteLater();
    }
    // The callback is handed to the exercise and may run when the page is already gone, so it
    // holds a QPointer, which turns null on deletion, instead of a bare this.
    QPointer<LessonPage> self(this);
    // Copied so that the callback records the lesson the exercise was built for without reading
    // _lesson again.
    const QString id = _lesson.id();
    Exercise exercise{_index, [self, id] {
                          // Solving it again saves nothing.
                          if (!self || self->_controller.progress().exercises.contains(id))
                              return;
                          self->_controller.change([id](Progress &progress) { progress.exercises.insert(id); });
                      }};
    _exercise = exercise.build(_exerciseSlot->parentWidget());
    // Tells the attempts at one lesson apart: with the id "intro" and _attempt at 2 the key is
    // "intro-2", and after repeat() it is "intro-3".
    _exercise->setProperty("exerciseKey", QString(id + u'-' + QString::number(_attempt)));
    _exerciseSlot->addWidget(_exercise);
}

// Starts the exercise over. The solved mark is removed first, since the callback in makeExercise()
// ignores lessons that are already marked; with the mark left in place, solving the exercise again
// would change nothing in the progress.
void LessonPage::repeat()
{
    const QString id = _lesson.id();
    _controller.change([id](Progress &progress) { progress.exercises.remove(id); });
    // Raised before makeExercise(), which reads it for the key of the new widget.
    ++_attempt;
    makeExercise();
}

// Stacks three panels: the assignment to copy into Codex, the acceptance checks with the note, and
// the independent challenge with the button that leads on. The handlers save each change at once,
// so there is no separate save step to call before leaving the page.
void LessonPage::buildPractice(QVBoxLayout *column)
{
    _practice = new QWidget(_content);
    _practice->setObjectName(QStringLiteral("lessonPractice"));
    auto *practice = new QVBoxLayout(_practice);
    practice->setContentsMargins(0, 0, 0, 0);
    practice->setSpacing(16);
    // The handlers below capture this copy by value, as they run long after this method has
    // returned.
    const QString id = _lesson.id();

    auto *task = new quillon::Panel(defaultLook::white, 22, _practice);
    task->setObjectName(QStringLiteral("lessonAssignmentPanel"));
    task->body()->addWidget(new SectionTitle(
        QStringLiteral("Повторите в настоящем проекте"),
        QStringLiteral("Откройте папку проекта в Codex. Агент работает с файлами и запуском; вы задаёте результат и "
                       "принимаете работу. Здесь мы только готовим поручение. Учебные файлы для сверки и намеренные "
                       "поломки находятся в папке «практикум» рядом с Linux-приложением. Попросите Codex скопировать "
                       "нужный пример в отдельную рабочую папку."),
        task));
    auto *osRow = new QHBoxLayout;
    QLabel *osLabel = courseLabel(QStringLiteral("ОС рабочего компьютера"), task, {}, 1.0, true);
    osLabel->setWordWrap(false);
    osRow->addWidget(osLabel);
    _os = new QComboBox(task);
    _os->setObjectName(QStringLiteral("lessonOs"));
    _os->addItems({QStringLiteral("Linux"), QStringLiteral("macOS"), QStringLiteral("Windows")});
    osRow->addWidget(_os);
    osRow->addStretch(1);
    task->body()->addLayout(osRow);
    // Connected after addItems() on purpose: a combo box selects its first entry when it is
    // filled, and with the handler already attached that would overwrite a stored "Windows" with
    // "Linux".
    connect(_os, &QComboBox::currentTextChanged, this, [this](const QString &os) {
        // Selecting the value that is already stored, as happens when the box is brought in line
        // with the progress, causes no new change.
        if (os != _controller.progress().os)
            _controller.change([os](Progress &progress) { progress.os = os; });
    });
    QLabel *assignmentText = courseLabel(assignment(), task, QStringLiteral("lessonAssignment"));
    assignmentText->setTextInteractionFlags(Qt::TextSelectableByMouse | Qt::TextSelectableByKeyboard);
    assignmentText->setContentsMargins(12, 12, 12, 12);
    followAppearance(assignmentText, [assignmentText] {
        setSurface(assignmentText, courseColor(assignmentText, defaultLook::warmBackground), 10);
    });
    task->body()->addWidget(assignmentText);
    auto *copyRow = new QHBoxLayout;
    auto *copy = new QPushButton(QStringLiteral("Скопировать поручение"), task);
    copy->setObjectName(QStringLiteral("lessonCopy"));
    followAppearance(copy, [copy] {
        copy->setIcon(materialIcon(QStringLiteral("content_copy"), skinOnAccent(copy, QColor(Qt::white)), 18));
    });
    connect(copy, &QPushButton::clicked, this, [this] { copyAssignment(); });
    copyRow->addWidget(copy);
    _copied = courseLabel(QStringLiteral("Поручение скопировано. Вставьте его в Codex."), task,
                          QStringLiteral("lessonCopied"));
    _copied->hide();
    copyRow->addWidget(_copied);
    copyRow->addStretch(1);
    task->body()->addLayout(copyRow);
    // Hides the confirmation kCopiedMillis after being started. It is created idle here, and the
    // label stays hidden until other code shows it and starts the timer.
    _copiedTimer = new QTimer(this);
    _copiedTimer->setSingleShot(true);
    _copiedTimer->setInterval(kCopiedMillis);
    connect(_copiedTimer, &QTimer::timeout, _copied, &QLabel::hide);
    practice->addWidget(task);

    auto *acceptance = new quillon::Panel(defaultLook::white, 22, _practice);
    acceptance->setObjectName(QStringLiteral("lessonAcceptancePanel"));
    acceptance->body()->addWidget(new SectionTitle(
        QStringLiteral("Приёмка результата"),
        QStringLiteral("Проверьте это в своём приложении. Галочки — ваши отметки; тренажёр не видит внешние файлы."),
        acceptance));
    const QStringList checks = _lesson.checks();
    // The position of a check is what gets stored, not its text: ticking the third box saves 2
    // under the lesson id. Reordering or inserting checks in a lesson would therefore attach saved
    // ticks to different statements.
    for (int i = 0; i < checks.size(); ++i) {
        auto *box = new QCheckBox(checks[i], acceptance);
        box->setObjectName(QStringLiteral("lessonCheck%1").arg(i));
        connect(box, &QCheckBox::toggled, this, [this, id, i](bool on) {
            _controller.change([id, i, on](Progress &progress) {
                if (on)
                    progress.checks[id].insert(i);
                else if (OrderedSet<int> *ticked = progress.checks.find(id))
                    ticked->remove(i);
            });
        });
        acceptance->body()->addWidget(box);
        // Appended in index order, which keeps the position in _checks equal to the number stored
        // in the progress.
        _checks.push_back(box);
    }
    acceptance->body()->addWidget(courseLabel(QStringLiteral("Что проверил и что получилось"), acceptance, {}, 1.0, true));
    _notes = new QPlainTextEdit(acceptance);
    _notes->setObjectName(QStringLiteral("lessonNote"));
    _notes->setPlaceholderText(QStringLiteral("Например: перезапустил, задачи сохранились. Осталась ошибка…"));
    fitLines(_notes, 3, 7);
    // find() gives null when the lesson has no note, and the field then keeps showing its
    // placeholder. The text is set before textChanged is connected, so loading a note does not
    // count as an edit.
    if (const QString *note = _controller.progress().notes.find(id))
        _notes->setPlainText(*note);
    connect(_notes, &QPlainTextEdit::textChanged, this, [this] { noteEdited(); });
    acceptance->body()->addWidget(_notes);
    practice->addWidget(acceptance);

    auto *own = new quillon::Panel(defaultLook::white, 22, _practice);
    own->setObjectName(QStringLiteral("lessonChallengePanel"));
    own->body()->addWidget(new SectionTitle(QStringLiteral("Без пошаговой подсказки"), QString(), own));
    // The lesson's challenge cards are shown here in their original order and other card types are
    // skipped. A lesson without such a card still gets the title and the box.
    for (const Json &card : _lesson.cards()) {
        if (hasType(card, {"challenge"}))
            own->body()->addWidget(contentCard(card, own));
    }
    _challenge = new QCheckBox(QStringLiteral("Выполнил самостоятельное задание и проверил результат"), own);
    _challenge->setObjectName(QStringLiteral("lessonChallenge"));
    connect(_challenge, &QCheckBox::toggled, this, [this, id](bool on) {
        _controller.change([id, on](Progress &progress) {
            if (on)
                progress.challenges.insert(id);
            else
                progress.challenges.remove(id);
        });
    });
    own->body()->addWidget(_challenge);
    _feedback = new FeedbackLine(QString(), false, own);
    _feedback->setObjectName(QStringLiteral("lessonFeedback"));
    own->body()->addWidget(_feedback);
    // The label is settled when the page is built: index 6 still offers the next lesson, while 7
    // and above offer the way back to the route. Both cases call the same _onNext, so the owner of
    // the page decides where the click really leads.
    QPushButton *next = action(_index >= 7 ? QStringLiteral("Вернуться к маршруту") : QStringLiteral("Следующее занятие"),
                               [this] {
                                   // Tested at the click and not while building, so the callback
                                   // may be set after the page exists. Without one the button does
                                   // nothing.
                                   if (_onNext)
                                       _onNext();
                               },
                               {}, own);
    next->setObjectName(QStringLiteral("lessonNext"));
    own->body()->addWidget(next, 0, Qt::AlignLeft);
    practice->addWidget(own);
    column->addWidget(_practice);
}

} // namespace quillon
