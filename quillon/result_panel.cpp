/*
 * Builds the project pane once and then keeps it in step with the controller. Each `changed`
 * signal runs refresh(), which updates texts and enabled states and rebuilds the check, file and
 * work rows only when their data differs from the copy kept in the `_shown...` members. Clicks
 * that need asynchronous work go through guarded(), which starts a coroutine under the home's
 * guard; simple ones open a details view directly. A change of appearance runs restyle(), which
 * drops those copies so that the rows are made again with new icons. openProjectInfoSheet() puts
 * the same panel into a dialog.
 */
#include "result_panel.h"
#include "screen_text.h"

#include "appearance_theme.h"
#include "async.h"
#include "coach_app.h"
#include "desktop_platform.h"
#include "errors.h"
#include "home_cards.h"
#include "home_icons.h"
#include "workspace.h"
#include "skin_style.h"

#include <QDialog>
#include <QFile>
#include <QFileInfo>
#include <QFrame>
#include <QLabel>
#include <QPushButton>
#include <QStringDecoder>
#include <QToolButton>
#include <QVBoxLayout>

namespace quillon {

namespace {

QLabel *headingLabel(const QString &text, QWidget *parent, const QString &name = {})
{
    QLabel *label = textLabel(text, parent, name);
    QFont font = label->font();
    font.setBold(true);
    label->setFont(font);
    return label;
}

// The first of the keys that the item holds, as plain text.
QString firstPresent(const Json &item, std::initializer_list<const char *> keys)
{
    if (!item.is_object())
        return {};
    for (const char *key : keys) {
        const auto found = item.find(key);
        // A null value counts as absent, so the next key gets its turn.
        if (found == item.end() || found->is_null())
            continue;
        if (found->is_string())
            return QString::fromStdString(found->get<std::string>());
        // Numbers, arrays and objects are shown as JSON indented by two spaces: an exit code of 0
        // becomes "0", not an empty text.
        return QString::fromStdString(found->dump(2));
    }
    return {};
}

bool isType(const Json &item, const char *type)
{
    if (!item.is_object())
        return false;
    const auto found = item.find("type");
    return found != item.end() && *found == Json(type);
}

// The click handler does not wait for the action. A lambda coroutine reads its captures from the
// closure, not from its own frame, so the closure is handed over by value; callers capture copies
// or a QPointer, not references to their locals.
void guarded(CoachHome &home, CoachHome::Action action) { runDetached(home.guard(std::move(action))); }

} // namespace

// The order matters beyond the display: the panel numbers its buttons by position, and restyle()
// finds each button's icon by the same index.
const std::vector<QuickAction> &quickActions()
{
    static const std::vector<QuickAction> actions{
        {QStringLiteral("question"), QStringLiteral("Объясни по-простому"),
         QStringLiteral("Объясни по-простому, как устроен именно этот проект. Для чего нужны его части? Объясняй "
                        "через действия пользователя и короткую схему. Пока ничего не меняй."),
         true},
        {QStringLiteral("checklist"), QStringLiteral("Проверь результат"),
         QStringLiteral("Проверь текущий проект, ничего не меняя. Найди реальные ошибки, выполни доступные безопасные "
                        "проверки. Отдели подтверждённые результаты от предположений. Скажи, что мне нажать и какой "
                        "результат увидеть. Если файлов ещё нет, скажи об этом прямо."),
         true},
        {QStringLiteral("bookmark"), QStringLiteral("Сохранить версию"),
         QStringLiteral("Сохрани текущую версию проекта в локальном Git-коммите с понятным сообщением. Сначала проверь "
                        "Git и текущие изменения, не включай секреты, экспорты пользовательских данных и неизвестные "
                        "файлы. Не публикуй и не отправляй в сеть. Если Git отсутствует, объясни, чего не хватает; не "
                        "устанавливай без разрешения. После выполнения покажи фактический идентификатор коммита и "
                        "оставшиеся изменения."),
         false},
    };
    return actions;
}

// The match is exact, so "index.html" counts but "site/index.html" does not.
bool hasWebResult(const QStringList &files) { return files.contains(QStringLiteral("index.html")); }

QString workItemTitle(const Json &item)
{
    if (isType(item, "fileChange"))
        return QStringLiteral("Изменение файлов");
    if (isType(item, "mcpToolCall"))
        return QStringLiteral("Вызов инструмента");
    // The exit code wins over the status: a command with exitCode 0 is titled with "0", while one
    // whose exitCode is still null shows its status.
    QString state = firstPresent(item, {"exitCode", "status"});
    if (state.isEmpty())
        state = QStringLiteral("в работе");
    return QStringLiteral("Команда · ") + state;
}

// The upper part says what was done, the lower part what came of it. Either may be empty, and the
// status stands in only where there is no `aggregatedOutput`, so {"command": "ls",
// "aggregatedOutput": "a"} gives "ls", a blank line and "a".
QString workItemDetails(const Json &item)
{
    return firstPresent(item, {"command", "changes", "tool"}) + QStringLiteral("\n\n")
           + firstPresent(item, {"aggregatedOutput", "status"});
}

// Checks size, real location and file kind before reading, then decodes strictly. Each refusal is
// a UserError with its own text, so the caller gets either the whole file or an exception, never a
// part of it.
QString readProjectFile(const QString &folder, const QString &relativePath)
{
    const QString full = folder + QLatin1Char('/') + relativePath;
    const QFileInfo info(full);
    // The size comes first: a large file is refused before anything else.
    if (info.exists() && info.size() > ResultPanel::kMaxViewBytes)
        throw UserError(QStringLiteral("Файл слишком большой для просмотра здесь"));
    // The canonical path has symbolic links and ".." resolved, and is empty when the file does not
    // exist. The location test below relies on both.
    const QString resolved = info.canonicalFilePath();
    if (resolved.isEmpty())
        throw UserError(QStringLiteral("Файл не найден: ") + relativePath);
    const QString root = QFileInfo(folder).canonicalFilePath();
    // The slash after the root keeps sibling folders out: with the root "/p/app", the path
    // "/p/app2/x" would pass a bare prefix test. An empty root is refused first, because every
    // absolute path starts with "/".
    if (root.isEmpty() || !resolved.startsWith(root + QLatin1Char('/')))
        throw UserError(QStringLiteral("Файл вне проекта"));
    QFile file(resolved);
    // A folder inside the project passes the checks above and is refused here.
    if (!QFileInfo(resolved).isFile() || !file.open(QIODevice::ReadOnly))
        throw UserError(QStringLiteral("Не удалось прочитать файл: ") + relativePath);
    // A file that grew since the check is still refused.
    const QByteArray bytes = file.read(ResultPanel::kMaxViewBytes + 1);
    // The read asks for one byte over the limit, which tells a file of exactly 150000 bytes,
    // accepted, from a longer one, refused.
    if (bytes.size() > ResultPanel::kMaxViewBytes)
        throw UserError(QStringLiteral("Файл слишком большой для просмотра здесь"));
    // Stateless makes a character cut off at the end of the data an error instead of a remainder
    // kept for a next call.
    QStringDecoder decoder(QStringDecoder::Utf8, QStringDecoder::Flag::Stateless);
    // decode() returns a lazy object; storing it as a QString does the conversion, so hasError()
    // is meaningful only after this line.
    QString text = decoder.decode(bytes);
    if (decoder.hasError())
        throw UserError(QStringLiteral("Файл не в кодировке UTF-8: ") + relativePath);
    return text;
}

// ------------------------------------------------------------------ panel

ResultPanel::ResultPanel(CoachHome &home, QWidget *parent) : QScrollArea(parent), _home(home)
{
    setObjectName(QStringLiteral("resultPanel"));
    setWidgetResizable(true);
    setFrameShape(QFrame::NoFrame);
    // With no horizontal scrolling the content has to fit the width, which is why the rows made by
    // rowButton() give up their own width.
    setHorizontalScrollBarPolicy(Qt::ScrollBarAlwaysOff);
    // Set while empty: the area measures its widget when it is set, and the
    // panel is measured once anyway when it is first shown.
    _card = new QFrame(viewport());
    _card->setObjectName(QStringLiteral("resultPanelCard"));
    setWidget(_card);
    auto *column = new QVBoxLayout(_card);
    column->setContentsMargins(16, 16, 16, 16);
    column->setSpacing(8);

    column->addWidget(headingLabel(QStringLiteral("Ваша программа"), _card, QStringLiteral("resultHeading")));
    auto *stateBox = new QFrame(_card);
    stateBox->setObjectName(QStringLiteral("resultStateBox"));
    auto *stateRow = new QHBoxLayout(stateBox);
    stateRow->setContentsMargins(10, 8, 10, 8);
    _stateIcon = new QLabel(stateBox);
    _stateText = textLabel(QString(), stateBox, QStringLiteral("resultState"));
    stateRow->addWidget(_stateIcon, 0, Qt::AlignTop);
    stateRow->addWidget(_stateText, 1);
    column->addWidget(stateBox);
    _open = new QPushButton(QStringLiteral("Открыть результат"), _card);
    _open->setObjectName(QStringLiteral("resultOpen"));
    column->addWidget(_open);
    column->addWidget(textLabel(QStringLiteral("Откроется настоящее приложение в браузере. Здесь — состояние проекта."),
                                _card, QStringLiteral("resultOpenNote")));
    // The action runs as a coroutine, so it looks at this pointer first and does nothing if the
    // panel is already gone.
    QPointer<ResultPanel> self(this);
    connect(_open, &QPushButton::clicked, this, [this, self] {
        guarded(_home, [self]() -> QCoro::Task<> {
            if (self)
                co_await self->showResult();
        });
    });

    column->addSpacing(6);
    column->addWidget(headingLabel(QStringLiteral("Вместе с помощником"), _card));
    // The handlers below keep this raw pointer, so the controller has to outlive the panel's
    // actions.
    BrennikController *c = &_home.c();
    for (std::size_t i = 0; i < quickActions().size(); ++i) {
        const QuickAction &action = quickActions()[i];
        auto *button = new QPushButton(action.label, _card);
        button->setObjectName(QStringLiteral("quickAction%1").arg(i));
        button->setProperty("skin", QStringLiteral("outlined"));
        button->setToolTip(action.label);
        column->addWidget(button);
        _quick.push_back(button);
        // `action` is captured by copy, so the coroutine does not depend on the loop's reference
        // or on the panel, which may close while the request is being sent.
        connect(button, &QPushButton::clicked, this, [this, c, action] {
            guarded(_home, [c, action]() -> QCoro::Task<> {
                const QString request = action.request;
                std::vector<ChatAttachment> none;
                co_await c->send(request, std::move(none), false, action.review);
            });
        });
    }

    _lesson = new QFrame(_card);
    _lesson->setObjectName(QStringLiteral("lessonBlock"));
    auto *lesson = new QVBoxLayout(_lesson);
    lesson->setContentsMargins(0, 6, 0, 0);
    _lessonHeading = headingLabel(QString(), _lesson, QStringLiteral("lessonHeading"));
    _lessonText = textLabel(QString(), _lesson, QStringLiteral("lessonText"));
    _tried = new QPushButton(QStringLiteral("Я открыл и попробовал"), _lesson);
    _tried->setObjectName(QStringLiteral("lessonTried"));
    lesson->addWidget(_lessonHeading);
    lesson->addWidget(_lessonText);
    lesson->addWidget(_tried);
    lesson->addWidget(headingLabel(QStringLiteral("Попробуйте сами"), _lesson));
    _checks = new QVBoxLayout;
    lesson->addLayout(_checks);
    column->addWidget(_lesson);
    // The flag is kept by the home, not by the panel. refresh() reads it back to switch the
    // heading and the text to the next step.
    connect(_tried, &QPushButton::clicked, this, [this] {
        _home.setTried(true);
        refresh();
    });

    column->addSpacing(6);
    // makeFold() fills `_filesBody` and `_fileRows` through its reference parameters, so it must
    // run before anything below uses them.
    _filesFold = makeFold(QStringLiteral("filesFold"), _filesBody, _fileRows);
    column->addWidget(_filesFold);
    column->addWidget(_filesBody);
    // The body's layout already holds the nested row layout, so buttons added here stay below the
    // rows however often refreshFiles() rebuilds those.
    auto *filesBody = qobject_cast<QVBoxLayout *>(_filesBody->layout());
    _refreshFiles = new QPushButton(QStringLiteral("Обновить список"), _filesBody);
    _refreshFiles->setObjectName(QStringLiteral("filesRefresh"));
    _refreshFiles->setProperty("skin", QStringLiteral("text"));
    _showFolder = new QPushButton(QStringLiteral("Показать папку проекта"), _filesBody);
    _showFolder->setObjectName(QStringLiteral("projectFolder"));
    _showFolder->setProperty("skin", QStringLiteral("text"));
    filesBody->addWidget(_refreshFiles, 0, Qt::AlignLeft);
    filesBody->addWidget(_showFolder, 0, Qt::AlignLeft);
    connect(_refreshFiles, &QPushButton::clicked, this,
            [this, c] { guarded(_home, [c]() { return c->refreshFiles(); }); });
    connect(_showFolder, &QPushButton::clicked, this, [this, c] {
        // Both are required: a folder without a selected project shows nothing.
        if (const std::optional<QString> folder = c->projectDirectory(); folder && c->project())
            _home.details(QStringLiteral("Где находится проект"), *folder);
    });

    _workFold = makeFold(QStringLiteral("workFold"), _workBody, _workRows);
    column->addWidget(_workFold);
    column->addWidget(_workBody);

    column->addSpacing(6);
    column->addWidget(textLabel(QStringLiteral("Ответ Codex — помощь в проверке. Откройте результат и проверьте нужное "
                                               "действие сами."),
                                _card, QStringLiteral("resultFootnote")));
    column->addStretch(1);

    // This comes after all the widgets are built, because refresh() and restyle() use nearly every
    // one of them and pointers such as `_lesson` and `_checks` have no initial value. The direct
    // refresh() fills the panel without waiting for a first signal.
    connect(c, &BrennikController::changed, this, &ResultPanel::refresh);
    followAppearance(this, [this] { restyle(); });
    refresh();
}

// Makes a header button and the hidden body it opens. The body and the layout for its changing
// rows go back through `body` and `rows`; the caller places both widgets in the column.
QToolButton *ResultPanel::makeFold(const QString &name, QWidget *&body, QVBoxLayout *&rows)
{
    auto *fold = new QToolButton(_card);
    fold->setObjectName(name);
    fold->setCheckable(true);
    fold->setAutoRaise(true);
    fold->setToolButtonStyle(Qt::ToolButtonTextBesideIcon);
    fold->setArrowType(Qt::RightArrow);
    fold->setSizePolicy(QSizePolicy::Expanding, QSizePolicy::Preferred);
    body = new QWidget(_card);
    body->setObjectName(name + QStringLiteral("Body"));
    auto *layout = new QVBoxLayout(body);
    layout->setContentsMargins(8, 0, 0, 0);
    layout->setSpacing(2);
    rows = new QVBoxLayout;
    rows->setSpacing(2);
    layout->addLayout(rows);
    // Hidden to match the unchecked button, since `toggled` is emitted only on a change.
    body->hide();
    // The handler outlives the reference parameter, so it is given the pointer itself.
    QWidget *shown = body;
    connect(fold, &QToolButton::toggled, this, [fold, shown](bool open) {
        fold->setArrowType(open ? Qt::DownArrow : Qt::RightArrow);
        shown->setVisible(open);
    });
    return fold;
}

QPushButton *ResultPanel::rowButton(const QString &name, const QString &icon, const QString &text, QWidget *parent)
{
    auto *row = new QPushButton(text, parent);
    row->setObjectName(name);
    row->setProperty("skin", QStringLiteral("text"));
    row->setToolTip(text);
    row->setIcon(homeIcon(icon, look(this, defaultLook::darkInk), 18));
    setButtonLayout(row, Qt::AlignLeft | Qt::AlignVCenter);
    // Ignored lets a long path or title be cut off instead of widening the panel; the tooltip
    // holds the full text.
    row->setSizePolicy(QSizePolicy::Ignored, QSizePolicy::Fixed);
    return row;
}

// Safe to repeat at any time in the sense that it reads all state anew and changes only widgets.
// It runs on every controller change, so the costly part, making rows, is skipped while the data
// stays the same.
void ResultPanel::refresh()
{
    const BrennikController &c = _home.c();
    const bool selected = c.project() != nullptr;
    const bool web = hasWebResult(c.files());
    const QColor ink = look(this, defaultLook::darkInk);
    _stateIcon->setPixmap(homeIcon(web ? QStringLiteral("web") : QStringLiteral("build"), ink, 20).pixmap(20, 20));
    _stateText->setText(web ? QStringLiteral("Есть что открыть") : QStringLiteral("Пока нет веб-приложения"));
    // Opening needs only a project, not an index.html; the state text above reports that
    // separately.
    _open->setEnabled(selected);
    // A request needs a connected, signed-in and idle controller as well as a project, so the
    // buttons go grey while a task runs.
    const bool canAsk = c.connected() && c.authenticated() && !c.busy() && selected;
    for (QPushButton *button : _quick)
        button->setEnabled(canAsk);

    // A null example means there is no lesson; the block is hidden and its old contents are left
    // in place.
    const LearningExample *example = lesson(c);
    _lesson->setVisible(example != nullptr);
    if (example) {
        const bool tried = _home.tried();
        _lessonHeading->setText(tried ? QStringLiteral("Следующий шаг: измените под себя")
                                      : QStringLiteral("Следующий шаг: попробуйте результат"));
        _lessonText->setText(tried ? QStringLiteral("Напишите, что неудобно или чего не хватает. Скажите, как это "
                                                    "должно работать. После изменения повторите прежние действия.")
                                   : QStringLiteral("Откройте программу, нажмите её кнопки и сравните с ожиданием. "
                                                    "Если что-то не так — опишите это Codex своими словами."));
        // "Tried" can be pressed only when there is a page to open.
        _tried->setEnabled(web);
        if (example->checks != _shownChecks) {
            _shownChecks = example->checks;
            // takeAt() gives up only the layout item; the widget still belongs to `_lesson`. Both
            // must be deleted, or the old row would stay on screen.
            while (QLayoutItem *item = _checks->takeAt(0)) {
                delete item->widget();
                delete item;
            }
            for (const QString &check : example->checks) {
                auto *row = new QWidget(_lesson);
                auto *line = new QHBoxLayout(row);
                line->setContentsMargins(0, 0, 0, 0);
                auto *icon = new QLabel(row);
                icon->setPixmap(homeIcon(QStringLiteral("hand"), ink, 16).pixmap(16, 16));
                line->addWidget(icon, 0, Qt::AlignTop);
                line->addWidget(textLabel(check, row, QStringLiteral("lessonCheck")), 1);
                _checks->addWidget(row);
            }
        }
    }
    _showFolder->setVisible(selected);
    refreshFiles();
    refreshWork();
}

void ResultPanel::refreshFiles()
{
    const QStringList &files = _home.c().files();
    _filesFold->setText(QStringLiteral("Файлы · %1").arg(files.size()));
    // The optional tells "never built" from "built for an empty list"; only an equal list that was
    // really built skips the work.
    if (_shownFiles && *_shownFiles == files)
        return;
    _shownFiles = files;
    while (QLayoutItem *item = _fileRows->takeAt(0)) {
        delete item->widget();
        delete item;
    }
    QPointer<ResultPanel> self(this);
    for (const QString &path : files) {
        QPushButton *row = rowButton(QStringLiteral("fileRow"), QStringLiteral("file"), path, _filesBody);
        _fileRows->addWidget(row);
        // Each row keeps its own copy of the path, so a later change of the list cannot alter what
        // a click opens.
        connect(row, &QPushButton::clicked, this, [this, self, path] {
            guarded(_home, [self, path]() -> QCoro::Task<> {
                if (self)
                    co_await self->viewFile(path);
            });
        });
    }
}

void ResultPanel::refreshWork()
{
    const std::vector<Json> &items = _home.c().workItems();
    _workFold->setText(QStringLiteral("Что делал Codex · %1").arg(items.size()));
    // Whole items are compared, not their number, so an item that only gained output or a new
    // status also causes a rebuild.
    if (_shownWork && *_shownWork == items)
        return;
    _shownWork = items;
    while (QLayoutItem *item = _workRows->takeAt(0)) {
        delete item->widget();
        delete item;
    }
    for (const Json &entry : items) {
        const QString icon = isType(entry, "fileChange") ? QStringLiteral("file-edit") : QStringLiteral("terminal");
        QPushButton *row = rowButton(QStringLiteral("workRow"), icon, workItemTitle(entry), _workBody);
        _workRows->addWidget(row);
        // The text is fixed when the row is made. It stays current because any change in the items
        // replaces all the rows.
        const QString text = workItemDetails(entry);
        connect(row, &QPushButton::clicked, this,
                [this, text] { _home.details(QStringLiteral("Фактическое действие Codex"), text); });
    }
}

void ResultPanel::restyle()
{
    const QColor ink = look(this, defaultLook::darkInk);
    setSurface(_card, look(this, defaultLook::white), 16);
    // The state box and the two notes are not kept as members; they are found by object name, so
    // these names must match those set in the constructor.
    if (auto *stateBox = _card->findChild<QWidget *>(QStringLiteral("resultStateBox")))
        setSurface(stateBox, look(this, defaultLook::paleGreen), 10);
    for (const QString &name : {QStringLiteral("resultOpenNote"), QStringLiteral("resultFootnote")}) {
        if (auto *note = _card->findChild<QWidget *>(name)) {
            setForeground(note, look(this, defaultLook::mutedText));
            setPixelSize(note, 11);
        }
    }
    // `_quick` was filled in the order of quickActions(), so one index serves both.
    for (std::size_t i = 0; i < _quick.size(); ++i)
        _quick[i]->setIcon(homeIcon(quickActions()[i].icon, ink, 18));
    // Rows carry icons in the colours of the time they were made.
    _shownFiles.reset();
    _shownWork.reset();
    // This list has no unset state like the two optionals, so empty stands for it: any non-empty
    // list of checks then differs and is rebuilt.
    _shownChecks.clear();
    refresh();
}

QCoro::Task<> ResultPanel::showResult()
{
    const QString address = co_await _home.c().startPreview();
    co_await openUrl(address);
}

// `address` is taken by value so that it lives in the coroutine's frame while the platform call is
// awaited.
QCoro::Task<> ResultPanel::openUrl(QString address)
{
    if (!DesktopPlatform::isOpenableAddress(address))
        throw FormatError(QStringLiteral("Неподдерживаемый адрес"), QStringLiteral("Неподдерживаемый адрес"));
    co_await DesktopPlatform::openUrl(address);
}

QCoro::Task<> ResultPanel::viewFile(QString path)
{
    const std::optional<QString> folder = _home.c().projectDirectory();
    if (!folder)
        throw UserError(QStringLiteral("Сначала создайте проект"));
    const QString text = readProjectFile(*folder, path);
    // The text is dropped without a message if the home has been disposed of or is not visible.
    if (!_home.disposed() && _home.isVisible())
        _home.details(path, text);
    // Nothing in the body is awaited, so this statement is what makes it a coroutine. The errors
    // thrown above therefore travel in the returned task and appear where it is awaited.
    co_return;
}

// ------------------------------------------------------------------ sheet

QDialog *openProjectInfoSheet(CoachHome &home)
{
    // The caller must not keep the returned pointer past closing, because the dialog deletes
    // itself then, along with the panel it owns.
    auto *sheet = new QDialog(&home);
    sheet->setObjectName(QStringLiteral("projectInfoSheet"));
    sheet->setAttribute(Qt::WA_DeleteOnClose);
    sheet->setAttribute(Qt::WA_WindowPropagation);
    sheet->setWindowTitle(QStringLiteral("Сведения о проекте"));
    auto *layout = new QVBoxLayout(sheet);
    layout->setContentsMargins(8, 8, 8, 8);
    auto *panel = new ResultPanel(home, sheet);
    layout->addWidget(panel);
    const QWidget *frame = home.window();
    const int height = qRound((frame ? frame->height() : home.height()) * 0.8);
    // The width is held between 320 and 520 and the height is at least 240. A home 400 wide in a
    // window 700 high gives 400 by 560; 900 wide and 250 high gives 520 by 240.
    sheet->resize(std::max(320, std::min(home.width(), 520)), std::max(240, height));
    // open() does not block, so the sheet is returned while it is showing.
    sheet->open();
    return sheet;
}

} // namespace quillon
