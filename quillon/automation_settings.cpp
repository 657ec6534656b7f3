/*
 * Builds the widgets for scheduled jobs: a link row, the page with the job cards and the run
 * journal, and the dialog that creates a job. The page holds no copy of the schedule; it rebuilds
 * all its rows from the engine when the engine or the controller reports a change. Buttons pass
 * their work through perform(), which turns an exception into the error line and rebuilds. The
 * dialog calls the engine itself and stays open on failure. The free functions turn run states,
 * times and exceptions into display text.
 */
#include "automation_settings.h"
#include "skin_style.h"

#include "automation_engine.h"
#include "errors.h"
#include "home_icons.h"
#include "workspace.h"

#include <QCheckBox>
#include <QComboBox>
#include <QDateTimeEdit>
#include <QDialogButtonBox>
#include <QFormLayout>
#include <QHBoxLayout>
#include <QLabel>
#include <QLineEdit>
#include <QMessageBox>
#include <QPlainTextEdit>
#include <QPushButton>
#include <QScrollArea>
#include <QStyle>
#include <QTimer>
#include <QToolButton>
#include <QVBoxLayout>

namespace quillon {

namespace {

// A missing or non-text value gives an empty string, so a journal entry with gaps can still be
// shown.
QString text(const Json &run, const char *key)
{
    return run.contains(key) && run[key].is_string() ? QString::fromStdString(run[key].get<std::string>()) : QString();
}

// The optional name becomes the object name, by which the label can be found.
QLabel *wrapped(const QString &content, QWidget *parent, const char *name = nullptr)
{
    auto *label = new QLabel(content, parent);
    label->setWordWrap(true);
    if (name)
        label->setObjectName(QString::fromLatin1(name));
    return label;
}

// Cuts at line breaks, not at the visible width: five lines with a limit of 3 keep the first three
// plus an ellipsis, while one long line is returned whole.
QString elided(const QString &content, int lines)
{
    QStringList all = content.split(QLatin1Char('\n'));
    if (all.size() <= lines)
        return content;
    all = all.mid(0, lines);
    return all.join(QLatin1Char('\n')) + QStringLiteral("…");
}

} // namespace

QString automationStatusLabel(const QString &status)
{
    static const std::vector<std::pair<QString, QString>> labels{
        {QStringLiteral("accepted"), QStringLiteral("Запускается")},
        {QStringLiteral("running"), QStringLiteral("Выполняется")},
        {QStringLiteral("unknown"), QStringLiteral("Результат неизвестен")},
        {QStringLiteral("completed"), QStringLiteral("Ответ получен")},
        {QStringLiteral("failed"), QStringLiteral("Ошибка выполнения")},
        {QStringLiteral("interrupted"), QStringLiteral("Остановлено")},
        {QStringLiteral("expired"), QStringLiteral("Время пропущено")},
        {QStringLiteral("acknowledged"), QStringLiteral("Проверено владельцем")},
    };
    for (const auto &[key, label] : labels) {
        if (key == status)
            return label;
    }
    // Reached for a word outside the table and also for an empty status.
    return QStringLiteral("Требуется проверка");
}

// Converts the stored UTC text to this computer's zone, to the minute: "2026-03-01T09:05:00.000Z"
// becomes "2026-03-01 12:05" at UTC+3. Unreadable text gives nullopt, and the caller picks the
// substitute.
std::optional<QString> automationLocalTime(const QString &isoText)
{
    const QDateTime instant = parseAutomationTime(isoText);
    if (!instant.isValid())
        return std::nullopt;
    return instant.toLocalTime().toString(QStringLiteral("yyyy-MM-dd HH:mm"));
}

// Needs the runs newest first, since the first match counts as the latest. An open run outranks
// the enabled flag: a one-time job is disabled the moment it starts, yet shows as running until
// its run ends, and as finished after "completed". A disabled repeating job reads as paused
// whatever its last result was.
QString automationJobState(const ScheduledJob &job, const std::vector<Json> &runsNewestFirst)
{
    const Json *newest = nullptr;
    for (const Json &run : runsNewestFirst) {
        if (text(run, "job_id") == job.id) {
            newest = &run;
            break;
        }
    }
    const QString status = newest ? text(*newest, "status") : QString();
    if (newest && AutomationEngine::isUnresolvedStatus(status.toStdString()))
        return automationStatusLabel(status);
    if (job.enabled)
        return QStringLiteral("Включено");
    if (!job.intervalSeconds && status == QLatin1String("completed"))
        return QStringLiteral("Завершено");
    if (job.intervalSeconds)
        return QStringLiteral("На паузе");
    if (status == QLatin1String("expired"))
        return QStringLiteral("Время пропущено");
    return QStringLiteral("На паузе");
}

// Rethrows the exception to sort it by type, so it must be given a real one: rethrowing a null
// pointer is undefined. kindOnFormat adds a prefix to format errors; the dialog asks for it, the
// page does not.
QString automationFailureText(std::exception_ptr failure, bool kindOnFormat)
{
    try {
        std::rethrow_exception(failure);
    } catch (const FormatError &error) {
        return kindOnFormat ? QStringLiteral("Неверные данные: ") + error.text() : error.text();
    } catch (const UserError &error) {
        return QStringLiteral("Ошибка: ") + error.text();
    } catch (const std::exception &error) {
        return QStringLiteral("Ошибка: ") + QString::fromUtf8(error.what());
    }
}

AutomationSettingsLink::AutomationSettingsLink(BrennikController &controller, QWidget *parent)
    : QWidget(parent), _controller(controller)
{
    setObjectName(QStringLiteral("automationSettingsLink"));
    setCursor(Qt::PointingHandCursor);
    auto *row = new QHBoxLayout(this);
    auto *icon = new QLabel(this);
    icon->setPixmap(homeIcon(QStringLiteral("clock"), palette().color(QPalette::WindowText), 24).pixmap(24, 24));
    row->addWidget(icon);
    auto *texts = new QVBoxLayout;
    texts->addWidget(new QLabel(QStringLiteral("Задания по расписанию"), this));
    auto *subtitle = new QLabel(QStringLiteral("Разовые поручения, повторения и журнал запусков"), this);
    subtitle->setProperty("skin", QStringLiteral("muted"));
    texts->addWidget(subtitle);
    row->addLayout(texts, 1);
    row->addWidget(new QLabel(QStringLiteral("›"), this));
}

// The page is created without a parent and handed over through the signal, so the receiver has to
// take ownership of it.
void AutomationSettingsLink::mouseReleaseEvent(QMouseEvent *event)
{
    QWidget::mouseReleaseEvent(event);
    Q_EMIT openRequested(new AutomationSettings(_controller));
}

// The project and thread ids are fixed when the dialog opens; create() compares them with the chat
// open at that time.
AutomationJobDialog::AutomationJobDialog(BrennikController &controller, QString projectId, QString threadId,
                                         QWidget *parent)
    : QDialog(parent), _controller(controller), _projectId(std::move(projectId)), _threadId(std::move(threadId))
{
    setObjectName(QStringLiteral("automationJobDialog"));
    setWindowTitle(QStringLiteral("Задание по расписанию"));
    auto *outer = new QVBoxLayout(this);
    auto *scroll = new QScrollArea(this);
    scroll->setWidgetResizable(true);
    scroll->setHorizontalScrollBarPolicy(Qt::ScrollBarAlwaysOff);
    auto *content = new QWidget(scroll);
    content->setMinimumWidth(520);
    resize(600, 600);
    auto *form = new QVBoxLayout(content);
    // There may be no open project, in which case the chat name stays empty. A project without a
    // title shows its name.
    const BrennikProject *project = controller.project();
    const QString chat = project ? project->title.value_or(project->name) : QString();
    form->addWidget(wrapped(QStringLiteral("Чат: ") + chat, content));
    form->addWidget(wrapped(QStringLiteral("Время этого компьютера. Задания запускаются в режиме проверки. Для изменения "
                                           "файлов используйте обычный чат."),
                            content));
    auto *fields = new QFormLayout;
    _title = new QLineEdit(content);
    _title->setObjectName(QStringLiteral("automationTitle"));
    // The same limit as in ScheduledJob::read(), so typing cannot exceed it.
    _title->setMaxLength(120);
    fields->addRow(QStringLiteral("Название"), _title);
    auto *titleCounter = new QLabel(QStringLiteral("0/120"), content);
    // The label is the context object, so the connection ends with it.
    QObject::connect(_title, &QLineEdit::textChanged, titleCounter,
                     [titleCounter](const QString &value) { titleCounter->setText(QStringLiteral("%1/120").arg(value.size())); });
    fields->addRow(QString(), titleCounter);
    _prompt = new QPlainTextEdit(content);
    _prompt->setObjectName(QStringLiteral("automationPrompt"));
    const int line = _prompt->fontMetrics().lineSpacing();
    // The field grows between three and six text lines, with 12 pixels to spare.
    _prompt->setMinimumHeight(line * 3 + 12);
    _prompt->setMaximumHeight(line * 6 + 12);
    auto *counter = new QLabel(QStringLiteral("0/4000"), content);
    QObject::connect(_prompt, &QPlainTextEdit::textChanged, this, [this, counter] {
        QString value = _prompt->toPlainText();
        // QPlainTextEdit has no length limit of its own. setPlainText() fires this handler again,
        // but the text is then exactly 4000 long, so the nested call only updates the counter. It
        // also resets the cursor, hence the move to the end.
        if (value.size() > 4000) {
            value.truncate(4000);
            _prompt->setPlainText(value);
            _prompt->moveCursor(QTextCursor::End);
        }
        counter->setText(QStringLiteral("%1/4000").arg(value.size()));
    });
    fields->addRow(QStringLiteral("Что поручить помощнику"), _prompt);
    fields->addRow(QString(), counter);
    // Read once, so the default of five minutes ahead and the allowed range of 365 days both count
    // from the opening of the dialog.
    const QDateTime now = QDateTime::currentDateTime();
    _firstRun = new QDateTimeEdit(now.addSecs(300), content);
    _firstRun->setObjectName(QStringLiteral("automationFirstRun"));
    _firstRun->setCalendarPopup(true);
    _firstRun->setDisplayFormat(QStringLiteral("yyyy-MM-dd HH:mm"));
    _firstRun->setDateTimeRange(now, now.addSecs(31'536'000));
    fields->addRow(QStringLiteral("Первый запуск"), _firstRun);
    _repeat = new QComboBox(content);
    _repeat->setObjectName(QStringLiteral("automationRepeat"));
    // The item data is the period in seconds; 0 stands for no repeat and create() turns it into an
    // empty optional.
    _repeat->addItem(QStringLiteral("Один раз"), 0);
    _repeat->addItem(QStringLiteral("Каждый час"), 3600);
    _repeat->addItem(QStringLiteral("Каждые 24 часа"), 86400);
    fields->addRow(QStringLiteral("Повторять"), _repeat);
    form->addLayout(fields);
    form->addWidget(wrapped(QStringLiteral("Запуск расходует лимит вашего AI. Хост должен работать, а этот чат быть выбран. "
                                           "Опоздание больше 15 минут пропускается; неизвестный результат не повторяется."),
                            content));
    _errorLabel = wrapped(QString(), content, "automationDialogError");
    _errorLabel->setProperty("skin", QStringLiteral("error"));
    setSkin(_errorLabel, QStringLiteral("error"));
    // Takes no room until create() fails for the first time.
    _errorLabel->hide();
    form->addWidget(_errorLabel);
    form->addStretch(1);
    scroll->setWidget(content);
    outer->addWidget(scroll);
    auto *buttons = new QDialogButtonBox(this);
    buttons->addButton(QStringLiteral("Отмена"), QDialogButtonBox::RejectRole)->setObjectName(QStringLiteral("automationCancel"));
    QPushButton *create = buttons->addButton(QStringLiteral("Создать и включить"), QDialogButtonBox::AcceptRole);
    create->setObjectName(QStringLiteral("automationCreate"));
    QObject::connect(buttons, &QDialogButtonBox::rejected, this, &QDialog::reject);
    // Tied to the click and not to the box's accepted signal, so that create() alone decides
    // whether the dialog closes.
    QObject::connect(create, &QPushButton::clicked, this, &AutomationJobDialog::create);
    outer->addWidget(buttons);
}

void AutomationJobDialog::create()
{
    try {
        const BrennikProject *project = _controller.project();
        // If the user has switched chats, the job would go to one that is no longer on screen. A
        // project without a thread also fails the comparison.
        if (!project || project->id != _projectId || project->threadId != _threadId)
            throw UserError(QStringLiteral("Открытый чат изменился. Откройте форму заново."));
        QDateTime first = _firstRun->dateTime();
        // The field shows minutes only, so hidden seconds are dropped: 10:05:42 becomes 10:05:00.
        // Choosing the current minute therefore yields a past time, which add() refuses.
        first.setTime(QTime(first.time().hour(), first.time().minute()));
        const int repeat = _repeat->currentData().toInt();
        _controller.automations().add(_title->text(), _prompt->toPlainText(), _projectId, _threadId, first,
                                      repeat ? std::optional<qint64>(repeat) : std::nullopt);
    } catch (...) {
        // The message stays in the form and the input is kept, so the user can correct it and try
        // again.
        _error = automationFailureText(std::current_exception(), true);
        _errorLabel->setText(*_error);
        _errorLabel->show();
        return;
    }
    // Reached only after add() has returned, that is, once the job is saved.
    accept();
}

AutomationSettings::AutomationSettings(BrennikController &controller, QWidget *parent)
    : QWidget(parent), _controller(controller)
{
    setObjectName(QStringLiteral("automationSettings"));
    setWindowTitle(QStringLiteral("Задания по расписанию"));
    auto *outer = new QVBoxLayout(this);
    auto *title = new QLabel(QStringLiteral("Задания по расписанию"), this);
    QFont big = title->font();
    big.setPointSizeF(big.pointSizeF() * 1.4);
    big.setBold(true);
    title->setFont(big);
    outer->addWidget(title);
    auto *scroll = new QScrollArea(this);
    scroll->setWidgetResizable(true);
    scroll->setFrameShape(QFrame::NoFrame);
    auto *content = new QWidget(scroll);
    _list = new QVBoxLayout(content);
    scroll->setWidget(content);
    outer->addWidget(scroll, 1);
    AutomationEngine &engine = controller.automations();
    // Loaded before the connections are made, so the signal from a first load does not cause a
    // second rebuild next to the one below.
    engine.load();
    QObject::connect(&engine, &AutomationEngine::changed, this, &AutomationSettings::rebuild);
    // The controller matters too: another open chat changes the "current chat" line and whether a
    // job can be added.
    QObject::connect(&controller, &BrennikController::changed, this, &AutomationSettings::rebuild);
    rebuild();
}

void AutomationSettings::rebuild()
{
    while (QLayoutItem *item = _list->takeAt(0)) {
        // deleteLater() and not delete, because a rebuild often runs inside the click handler of a
        // button on one of these rows. The layout does not own the widget, so the item is deleted
        // separately.
        if (QWidget *widget = item->widget())
            widget->deleteLater();
        delete item;
    }
    QWidget *host = _list->parentWidget();
    AutomationEngine &engine = _controller.automations();
    // A copy, newest first, which is the order automationJobState() needs and the journal below
    // shows.
    const std::vector<Json> runs = engine.runs();
    const BrennikProject *selected = _controller.project();
    _list->addWidget(wrapped(QStringLiteral("Один основной помощник. Расписания и журнал хранятся на этом хосте."), host));
    if (engine.haltMessage())
        _list->addWidget(wrapped(*engine.haltMessage(), host, "automationHalt"));
    // The error of the last action lives in _error, since the rebuild throws the labels themselves
    // away.
    if (_error)
        _list->addWidget(wrapped(*_error, host, "automationPageError"));
    if (engine.unresolved())
        _list->addWidget(wrapped(QStringLiteral("Есть незавершённый или неизвестный запуск. Новые автоматические запуски "
                                                "ждут проверки."),
                                 host));
    auto *add = new QPushButton(style()->standardIcon(QStyle::SP_FileDialogNewFolder), QStringLiteral("Добавить задание"), host);
    add->setObjectName(QStringLiteral("automationAdd"));
    // A job is bound to a chat, so one with a thread must be open; a halted engine would refuse
    // the job anyway.
    add->setEnabled(!engine.haltMessage() && selected && selected->threadId);
    QObject::connect(add, &QPushButton::clicked, this, [this] { perform([this] { addJob(); }); });
    _list->addWidget(add, 0, Qt::AlignLeft);
    if (engine.jobs().empty())
        _list->addWidget(wrapped(QStringLiteral("Расписание пустое. Никакие поручения автоматически не выполняются."), host));
    for (const ScheduledJob &job : engine.jobs()) {
        auto *card = new QFrame(host);
        card->setObjectName(QStringLiteral("automationJob"));
        card->setFrameShape(QFrame::StyledPanel);
        auto *row = new QHBoxLayout(card);
        auto *texts = new QVBoxLayout;
        auto *heading = new QPushButton(job.title, card);
        heading->setFlat(true);
        heading->setObjectName(QStringLiteral("automationJobTitle"));
        // Captures the job by value: the loop variable refers to the engine's list, which may
        // change before the click.
        QObject::connect(heading, &QPushButton::clicked, this, [this, job] { showPrompt(job); });
        texts->addWidget(heading, 0, Qt::AlignLeft);
        const QString repeat = job.intervalSeconds
                                   ? QStringLiteral("каждые %1 мин").arg(*job.intervalSeconds / 60)
                                   : QStringLiteral("разово");
        // Both ids have to match, because a job belongs to one thread of one project.
        const bool current = selected && selected->id == job.projectId && selected->threadId == job.threadId;
        const QString details = automationJobState(job, runs) + QStringLiteral(" · ")
                                + job.nextAt.toLocalTime().toString(QStringLiteral("yyyy-MM-dd HH:mm"))
                                + QStringLiteral(" · ") + repeat + QLatin1Char('\n') + job.prompt + QLatin1Char('\n')
                                + (current ? QStringLiteral("Текущий чат") : QStringLiteral("Ждёт выбора своего чата"));
        // With a one-line prompt the text is exactly three lines and stays whole; a longer prompt
        // is cut, and the heading button opens the full text.
        texts->addWidget(wrapped(elided(details, 3), card, "automationJobDetails"));
        row->addLayout(texts, 1);
        auto *toggle = new QCheckBox(card);
        toggle->setObjectName(QStringLiteral("automationJobEnabled"));
        toggle->setChecked(job.enabled);
        // Under a halt, enable() would only throw.
        toggle->setEnabled(!engine.haltMessage());
        const QString id = job.id;
        QObject::connect(toggle, &QCheckBox::clicked, this,
                         [this, id](bool on) { perform([this, id, on] { _controller.automations().enable(id, on); }); });
        row->addWidget(toggle);
        auto *remove = new QToolButton(card);
        remove->setObjectName(QStringLiteral("automationJobRemove"));
        remove->setIcon(style()->standardIcon(QStyle::SP_TrashIcon));
        remove->setToolTip(QStringLiteral("Удалить"));
        QObject::connect(remove, &QToolButton::clicked, this,
                         [this, id] { perform([this, id] { _controller.automations().remove(id); }); });
        row->addWidget(remove);
        _list->addWidget(card);
    }
    auto *journal = new QLabel(QStringLiteral("Журнал запусков"), host);
    QFont bold = journal->font();
    bold.setBold(true);
    journal->setFont(bold);
    _list->addWidget(journal);
    for (const Json &run : runs) {
        auto *entry = new QFrame(host);
        entry->setObjectName(QStringLiteral("automationRun"));
        auto *row = new QHBoxLayout(entry);
        const QString status = text(run, "status");
        // An unreadable start time must not hide the entry, so a fixed text takes its place.
        const QString started = automationLocalTime(text(run, "started_at")).value_or(QStringLiteral("Время неизвестно"));
        row->addWidget(wrapped(text(run, "title") + QStringLiteral(" · ") + automationStatusLabel(status) + QLatin1Char('\n')
                                   + started + QStringLiteral("\nРезультат поручения — в связанном чате."),
                               entry, "automationRunText"),
                       1);
        // The only state that acknowledgeUnknown() accepts, so other entries get no button.
        if (status == QLatin1String("unknown")) {
            auto *check = new QPushButton(QStringLiteral("Проверить"), entry);
            check->setObjectName(QStringLiteral("automationAcknowledge"));
            const QString runId = text(run, "id");
            QObject::connect(check, &QPushButton::clicked, this,
                             [this, runId] { perform([this, runId] { acknowledge(runId); }); });
            row->addWidget(check);
        }
        _list->addWidget(entry);
    }
    // Takes up the spare height, so that a short list stays at the top.
    _list->addStretch(1);
}

// Runs one user action and shows its outcome. Success clears an older error. The engine's changed
// signal may already have rebuilt the page during the action, but with the old _error, so the
// rebuild at the end is still needed.
void AutomationSettings::perform(const std::function<void()> &action)
{
    // The action may run its own event loop, as acknowledge() does with its box, and the page may
    // be gone when it returns.
    QPointer<AutomationSettings> self(this);
    try {
        action();
        if (self)
            _error = std::nullopt;
    } catch (...) {
        if (self)
            _error = automationFailureText(std::current_exception(), false);
    }
    if (self)
        rebuild();
}

void AutomationSettings::addJob()
{
    const BrennikProject *selected = _controller.project();
    // Checked again at the click, because the button's state dates from the last rebuild. The
    // exception ends up in perform() as the page error.
    if (!selected || !selected->threadId)
        throw UserError(QStringLiteral("Сначала откройте рабочий чат и подключите помощника"));
    auto *dialog = new AutomationJobDialog(_controller, selected->id, *selected->threadId, this);
    _dialog = dialog;
    QObject::connect(dialog, &QDialog::finished, dialog, [dialog] {
        // Deletes the dialog 300 ms after it has finished. With the dialog as context, the timer
        // does nothing if the dialog was destroyed earlier, for example along with the page.
        QTimer::singleShot(300, dialog, &QObject::deleteLater);
    });
    // open() returns at once, so perform() is done before the user fills in the form. The new job
    // reaches the page through the engine's changed signal.
    dialog->open();
}

// Blocks in exec() until the user answers. Cancelling or closing the box leaves the run unknown,
// and the engine goes on holding back new runs.
void AutomationSettings::acknowledge(const QString &runId)
{
    QMessageBox box(QMessageBox::Question, QStringLiteral("Проверка неизвестного результата"),
                    QStringLiteral("Подтвердите только после самостоятельной проверки результата. Это не повторит "
                                   "поручение и не включит расписание."),
                    QMessageBox::NoButton, this);
    box.setObjectName(QStringLiteral("automationAcknowledgeBox"));
    box.addButton(QStringLiteral("Отмена"), QMessageBox::RejectRole);
    QPushButton *confirmed = box.addButton(QStringLiteral("Результат проверен"), QMessageBox::AcceptRole);
    box.exec();
    if (box.clickedButton() == confirmed)
        _controller.automations().acknowledgeUnknown(runId);
}

// Blocks until closed. Title and prompt are copied into the widgets before exec(), during which a
// rebuild may remove the button whose handler holds job.
void AutomationSettings::showPrompt(const ScheduledJob &job)
{
    QDialog dialog(this);
    dialog.setWindowTitle(job.title);
    auto *layout = new QVBoxLayout(&dialog);
    auto *prompt = new QPlainTextEdit(job.prompt, &dialog);
    prompt->setReadOnly(true);
    layout->addWidget(prompt);
    auto *close = new QPushButton(QStringLiteral("Закрыть"), &dialog);
    QObject::connect(close, &QPushButton::clicked, &dialog, &QDialog::accept);
    layout->addWidget(close, 0, Qt::AlignRight);
    dialog.exec();
}

} // namespace quillon
