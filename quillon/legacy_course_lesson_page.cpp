/*
 * Builds one lesson's page as a scroll area with three panels, of which one is visible at a time,
 * and keeps it in step with the stored progress. The constructor builds the panels, subscribes to
 * the controller's changed signal, then sets the first tab and the first state. Edits go to the
 * controller as a function that alters Progress, and refresh() copies the stored values back into
 * the widgets. That return path blocks the widgets' signals so that a refresh is not taken for
 * user input.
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

#include <QButtonGroup>
#include <QCheckBox>
#include <QClipboard>
#include <QComboBox>
#include <QGuiApplication>
#include <QHBoxLayout>
#include <QPushButton>
#include <QResizeEvent>
#include <QVBoxLayout>

#include <algorithm>

namespace quillon {

using legacy_course_parts::css;
using legacy_course_parts::hasType;
using legacy_course_parts::cardTitle;
using legacy_course_parts::centreColumn;
using legacy_course_parts::limitLength;

// The page works on the caller's controller, not on a copy, so the controller has to outlive it.
LessonPage::LessonPage(const Lesson &lesson, int index, ProgressController &controller, std::function<void()> onNext,
                       QWidget *parent)
    : QScrollArea(parent), _lesson(lesson), _index(index), _controller(controller), _onNext(std::move(onNext))
{
    setObjectName(QStringLiteral("lessonPage"));
    setWidgetResizable(true);
    setFrameShape(QFrame::NoFrame);
    setHorizontalScrollBarPolicy(Qt::ScrollBarAlwaysOff);
    _content = new QWidget(this);
    _content->setObjectName(QStringLiteral("lessonContent"));
    auto *column = new QVBoxLayout(_content);
    column->setSpacing(16);
    // An index outside the title table gives a default LessonTitle instead of reading past the
    // end. A negative index is covered too, since the cast turns it into a very large number.
    const LessonTitle fixed = std::size_t(index) < lessonTitles().size() ? lessonTitles()[std::size_t(index)]
                                                                         : LessonTitle{};
    column->addWidget(courseLabel(fixed.title, _content, QStringLiteral("lessonHeading"), 1.9, true));
    column->addWidget(courseLabel(lesson.why(), _content, QStringLiteral("lessonReason"), 1.05));

    auto *segments = new QFrame(_content);
    segments->setObjectName(QStringLiteral("lessonTabs"));
    auto *segmentRow = new QHBoxLayout(segments);
    segmentRow->setContentsMargins(0, 0, 0, 0);
    segmentRow->setSpacing(0);
    _tabs = new QButtonGroup(this);
    // Checking one button unchecks the previous one, so setTab() needs to check just the new
    // button.
    _tabs->setExclusive(true);
    const std::pair<const char *, QString> tabs[] = {{"lessonTabTrainer", QStringLiteral("Тренажёр")},
                                                     {"lessonTabPractice", QStringLiteral("С Codex")},
                                                     {"lessonTabWhy", QStringLiteral("Зачем")}};
    int number = 0;
    for (const auto &[name, text] : tabs) {
        auto *button = new QPushButton(text, segments);
        button->setObjectName(QString::fromLatin1(name));
        button->setCheckable(true);
        button->setProperty("segment", number);
        button->setSizePolicy(QSizePolicy::Expanding, QSizePolicy::Fixed);
        setButtonLayout(button, Qt::AlignHCenter, QSize(12, 9));
        // The chosen one in bold.
        connect(button, &QPushButton::toggled, button, [button](bool on) {
            QFont font = button->font();
            font.setBold(on);
            button->setFont(font);
        });
        // The running number becomes the button's id in the group: 0 for the trainer, 1 for
        // practice, 2 for the reasons. setTab() compares against the same numbers, so reordering
        // the array means changing it as well.
        _tabs->addButton(button, number++);
        segmentRow->addWidget(button);
    }
    // idClicked is emitted for clicks and not for setChecked(), so the setChecked() call inside
    // setTab() does not lead back here.
    connect(_tabs, &QButtonGroup::idClicked, this, [this](int id) { setTab(id); });
    column->addWidget(segments);
    followAppearance(segments, [this, segments] {
        const QColor ink = courseColor(segments, defaultLook::darkInk);
        for (QAbstractButton *button : _tabs->buttons()) {
            setSurface(button, courseColor(segments, defaultLook::white), 0, courseColor(segments, defaultLook::mutedText));
            setForeground(button, ink);
            setCheckedLook(button, courseColor(segments, defaultLook::paleGreenStrong), QColor());
        }
    });

    // The builders have to run before setTab() and refresh(), which use _trainer, _practice, _why,
    // _os, _feedback and others without a null check.
    buildTrainer(column);
    buildPractice(column);
    buildWhy(column);
    column->addStretch(1);
    setWidget(_content);
    followAppearance(this, [this] {
        viewport()->setAutoFillBackground(false);
        setSurface(_content, courseColor(this, defaultLook::warmBackground), 0);
    });
    // With the page as context object, the connection ends when the page is destroyed.
    connect(&_controller, &ProgressController::changed, this, [this] { refresh(); });
    // Hides the panels of the other two tabs, which all sit in the same column.
    setTab(0);
    refresh();
}

LessonPage::~LessonPage() = default;

void LessonPage::resizeEvent(QResizeEvent *event)
{
    // The base class goes first because it may show or hide the scroll bar, which changes the
    // viewport width that centreColumn() reads.
    QScrollArea::resizeEvent(event);
    centreColumn(this, _content, BrennikShell::kContentWidth, 24);
}

// Shows the lesson's goal, then one expandable section for each card of type "explain" or "steps".
// Cards of other types are skipped here, and a card without a string title is headed «Подробнее».
void LessonPage::buildWhy(QVBoxLayout *column)
{
    auto *why = new quillon::Panel(defaultLook::white, 22, _content);
    why->setObjectName(QStringLiteral("lessonWhyTab"));
    why->body()->addWidget(new SectionTitle(QStringLiteral("Что меняется и зачем"), _lesson.goal(), why));
    for (const Json &card : _lesson.cards()) {
        if (hasType(card, {"explain", "steps"}))
            why->body()->addWidget(
                new ExpandableSection(cardTitle(card, QStringLiteral("Подробнее")), contentCard(card), why));
    }
    _why = why;
    column->addWidget(why);
}

// Out-of-range numbers are clamped, so 7 selects tab 2 and -1 selects tab 0. Panels are hidden
// rather than destroyed and keep their contents while another tab is open.
void LessonPage::setTab(int tab)
{
    _tab = std::clamp(tab, 0, 2);
    _trainer->setVisible(_tab == 0);
    _practice->setVisible(_tab == 1);
    _why->setVisible(_tab == 2);
    if (QAbstractButton *button = _tabs->button(_tab))
        button->setChecked(true);
}

// A lesson with an empty prompt falls back to its goal.
QString LessonPage::assignment() const
{
    const QString prompt = _lesson.prompt();
    return prompt.isEmpty() ? _lesson.goal() : prompt;
}

// Puts the stored operating system and a request to detect the real environment in front of the
// assignment, separated from it by a blank line.
void LessonPage::copyAssignment()
{
    QGuiApplication::clipboard()->setText(QStringLiteral("Моя ОС: ") + _controller.progress().os +
                                          QStringLiteral(". Определи фактическое окружение выполнения и доступные "
                                                         "инструменты.\n\n") +
                                          assignment());
    _copied->show();
    _copiedTimer->start();
}

void LessonPage::noteEdited()
{
    // Trimming comes before the text is read, so the stored note never exceeds the limit.
    // limitLength() blocks the field's signals, so the cut does not report another edit.
    limitLength(_notes, Progress::kMaxNoteLength);
    const QString id = _lesson.id();
    const QString text = _notes->toPlainText();
    // The id and text are captured by value, so the function does not depend on these locals.
    // Clearing the field stores an empty note and does not remove the entry.
    _controller.change([id, text](Progress &progress) { progress.notes[id] = text; });
}

// Leaves the notes field alone, so a refresh set off while the user is typing does not disturb the
// text or the cursor.
void LessonPage::refresh()
{
    const Progress &progress = _controller.progress();
    const QString id = _lesson.id();
    _trainerLine->setText(progress.exercises.contains(id) ? QStringLiteral("Тренажёр пройден. Теперь свой проект.")
                                                          : QStringLiteral("Все действия здесь — модель, а не команды "
                                                                           "компьютеру."));
    {
        // Without the blockers here and below, setting a widget from progress would emit the same
        // signals as a change by the user.
        const QSignalBlocker block(_os);
        _os->setCurrentText(progress.os);
    }
    // A null result means nothing is stored for this lesson, and every box is cleared. With {0, 2}
    // stored and three boxes, the first and third are ticked.
    const OrderedSet<int> *ticked = progress.checks.find(id);
    for (std::size_t i = 0; i < _checks.size(); ++i) {
        const QSignalBlocker block(_checks[i]);
        _checks[i]->setChecked(ticked && ticked->contains(int(i)));
    }
    {
        const QSignalBlocker block(_challenge);
        _challenge->setChecked(progress.challenges.contains(id));
    }
    // Completion is judged against the number of check boxes on this page, so a lesson's checks
    // have to be built before this runs.
    const bool done = _controller.completed(id, int(_checks.size()));
    _feedback->set(done ? QStringLiteral("Занятие завершено по вашим отметкам: тренажёр, приёмка и самостоятельное "
                                         "задание.")
                        : QStringLiteral("Для завершения нужны тренажёр, все проверки и самостоятельное задание. Можно "
                                         "идти дальше и вернуться позже."),
                   done);
}

} // namespace quillon
