/*
 * Turns the selection or a filled-in event into a proposal and takes it through draft, preview,
 * the owner's answer and confirm. The action methods gather references and a payload, and propose
 * runs the sequence, with confirmPreviewed doing the part that reviewPending also uses.
 * _proposalId keeps the last proposal so it can be reviewed, checked or discarded later, and
 * _artifactRef keeps the file reference a reply brought. References are collected before the first
 * wait, because a new list clears the selection, and guard runs before members are used after a
 * host call. The buttons at the end follow this state.
 */
#include "service_connections/advanced_page.h"
#include "service_connections/advanced_page_parts.h"

#include "crypto.h"
#include "errors.h"
#include "page_dialogs.h"
#include "service_connections/advanced_preview.h"
#include "service_connections/calendar_details_dialog.h"

#include <QDialog>
#include <QHBoxLayout>
#include <QIcon>
#include <QLabel>
#include <QPlainTextEdit>
#include <QPushButton>
#include <QStyle>
#include <QVBoxLayout>

#include <stdexcept>
#include <utility>
#include <vector>

namespace quillon {

namespace {

using advancedparts::guard;
using advancedparts::textOf;
using advancedparts::isTrue;
using advancedparts::mapsOf;
using advancedparts::kScreenGone;

const QString kSelectFirst = QStringLiteral("Сначала выберите объекты");
const QString kOneEvent = QStringLiteral("Выберите одно событие");
const QString kOneMail = QStringLiteral("Выберите одно письмо");

// Unlike textOf, this tells a missing member from an empty text: the first gives nullopt, the
// second a value. A member that is not a text counts as missing.
std::optional<QString> optionalText(const Json &object, const char *key)
{
    const auto found = object.find(key);
    if (found == object.end() || !found->is_string())
        return std::nullopt;
    return QString::fromStdString(found->get<std::string>());
}

// Starting from Json::array() makes an empty list come out as [] and not as null.
Json referencesOf(const QStringList &references)
{
    Json list = Json::array();
    for (const QString &reference : references)
        list.push_back(reference.toStdString());
    return list;
}

QLabel *heading(const QString &text, QWidget *parent)
{
    auto *label = new QLabel(text, parent);
    QFont big = label->font();
    big.setPointSizeF(big.pointSizeF() * 1.15);
    label->setFont(big);
    label->setWordWrap(true);
    return label;
}

// A preview to answer: accepted is yes, anything else no.
AdvancedServicesPage::DialogBuilder previewDialog(QString title, QString text)
{
    // The builder runs after this function has returned, so it owns both strings. The confirm
    // button sets no "result"; confirmPreviewed only looks at whether there is an answer.
    return [title = std::move(title), text = std::move(text)](QWidget *parent) {
        auto *dialog = new QDialog(parent);
        dialog->setObjectName(QStringLiteral("advancedPreviewDialog"));
        dialog->setWindowTitle(title);
        auto *column = new QVBoxLayout(dialog);
        column->addWidget(heading(title, dialog));
        auto *view = new QPlainTextEdit(dialog);
        view->setObjectName(QStringLiteral("advancedPreviewText"));
        view->setReadOnly(true);
        view->setPlainText(text);
        column->addWidget(view, 1);
        QHBoxLayout *row = cancelRow(dialog);
        auto *confirm = new QPushButton(QStringLiteral("Подтвердить"), dialog);
        confirm->setObjectName(QStringLiteral("dialogConfirm"));
        confirm->setProperty("skin", QStringLiteral("filled"));
        QObject::connect(confirm, &QPushButton::clicked, dialog, &QDialog::accept);
        row->addWidget(confirm);
        dialog->resize(620, 520);
        return dialog;
    };
}

// One row per entry, showing its label; a chosen row gives its value.
AdvancedServicesPage::DialogBuilder choiceDialog(QString name, QString title, std::vector<std::pair<QString, QString>> rows,
                                                 QString closing)
{
    // A click puts the row's value in "result" and accepts, while the closing button rejects and
    // leaves no value. Without rows only the closing button remains. Each handler copies its
    // value, because it runs after the builder has returned.
    return [name = std::move(name), title = std::move(title), rows = std::move(rows),
            closing = std::move(closing)](QWidget *parent) {
        auto *dialog = new QDialog(parent);
        dialog->setObjectName(name);
        dialog->setWindowTitle(title);
        auto *column = new QVBoxLayout(dialog);
        column->addWidget(heading(title, dialog));
        for (std::size_t index = 0; index < rows.size(); ++index) {
            auto *row = new QPushButton(rows[index].first, dialog);
            row->setObjectName(QStringLiteral("advancedChoice%1").arg(index));
            row->setFlat(true);
            const QString value = rows[index].second;
            QObject::connect(row, &QPushButton::clicked, dialog, [dialog, value] {
                dialog->setProperty("result", value);
                dialog->accept();
            });
            column->addWidget(row);
        }
        auto *close = new QPushButton(closing, dialog);
        close->setObjectName(QStringLiteral("dialogCancel"));
        QObject::connect(close, &QPushButton::clicked, dialog, &QDialog::reject);
        column->addWidget(close, 0, Qt::AlignRight);
        return dialog;
    };
}

// The first of each pair is shown and the second is what the choice returns; a missing member
// becomes an empty text, not a dropped row.
std::vector<std::pair<QString, QString>> rowsOf(const std::vector<Json> &entries, const char *label, const char *value)
{
    std::vector<std::pair<QString, QString>> rows;
    for (const Json &entry : entries)
        rows.emplace_back(textOf(entry, label), textOf(entry, value));
    return rows;
}

} // namespace

// Gives the selected references in the order they were ticked, each once. With _checkOrder a, b,
// a, c and a and c selected, the result is a, c. A reference in _selected that _checkOrder lacks
// is left out, so the two members have to be updated together.
QStringList AdvancedServicesPage::selectedReferences() const
{
    QStringList references;
    for (const QString &reference : _checkOrder) {
        if (_selected.contains(reference) && !references.contains(reference))
            references << reference;
    }
    return references;
}

// ---- the proposal flow ----------------------------------------------------------

QCoro::Task<> AdvancedServicesPage::propose(QString operation, Json payload)
{
    // Stores the draft, then lets confirmPreviewed show it and ask. A yes ends with a status and
    // keeps _proposalId, so checkLast can still ask about the result. A no discards the draft and
    // forgets the id, except for the two operations named below. A new proposal replaces the
    // remembered id of the one before.
    QPointer<AdvancedServicesPage> self(this);
    Json request = Json::object();
    request["request_id"] = QString(QStringLiteral("advanced38-") + deviceRandom(16)).toStdString();
    request["operation"] = operation.toStdString();
    request["payload"] = std::move(payload);
    const QString draftCommand = QStringLiteral("draft");
    const Json stored = co_await send(draftCommand, std::move(request));
    guard(self);
    const std::optional<QString> id = optionalText(stored, "id");
    if (!id)
        throw std::runtime_error("advanced draft without an id");
    // The id is remembered before the preview, so if the preview or the confirmation throws, the
    // proposal can still be reviewed, checked or discarded from its buttons.
    self->_proposalId = id;

    Json which = Json::object();
    which["id"] = id->toStdString();
    const QString title = QStringLiteral("Подтвердить действие?");
    QCoro::Task<std::optional<Json>> confirming = self->confirmPreviewed(which, title);
    if (const std::optional<Json> reply = co_await std::move(confirming)) {
        self->_status = isTrue(*reply, "receipt_verified") ? QStringLiteral("Фактический результат подтверждён.")
                                                           : QStringLiteral("Результат не подтверждён. Повтор запрещён до сверки.");
        self->redraw();
        co_return;
    }
    // The two-step operations are already prepared at the site by their
    // preview, which the record refuses to discard: they stay the last one.
    if (operation == QLatin1String("mail.send") || operation == QLatin1String("calendar.create"))
        co_return;
    const QString discardCommand = QStringLiteral("discard");
    co_await self->send(discardCommand, which);
    guard(self);
    // Reached only after discard has succeeded; if it throws, the id stays and discardLast can be
    // tried again.
    self->_proposalId.reset();
}

// Shows the stored proposal's preview and sends confirm only if the owner accepts. nullopt means
// the owner declined and nothing was confirmed; a value is the host's reply, which may still lack
// a verified receipt, so callers have to check that themselves. Failures come out as exceptions.
QCoro::Task<std::optional<Json>> AdvancedServicesPage::confirmPreviewed(Json which, QString title)
{
    QPointer<AdvancedServicesPage> self(this);
    const QString previewCommand = QStringLiteral("preview");
    const Json preview = co_await send(previewCommand, which);
    guard(self);
    const DialogBuilder builder = previewDialog(title, advancedPreview(preview));
    const std::optional<Json> answer = co_await self->dialog(builder);
    guard(self);
    if (!answer)
        co_return std::nullopt;
    Json confirm = which;
    // The digest comes from the very preview the owner saw, which ties the confirmation to that
    // content. The contains test is needed because operator[] on a const Json must not be given an
    // absent key; without a digest, null is sent.
    confirm["digest"] = preview.is_object() && preview.contains("digest") ? preview["digest"] : Json();
    const QString confirmCommand = QStringLiteral("confirm");
    const Json reply = co_await self->send(confirmCommand, std::move(confirm));
    guard(self);
    // A reply without artifact_ref leaves the earlier reference in place.
    if (const std::optional<QString> artifact = optionalText(reply, "artifact_ref"))
        self->_artifactRef = artifact;
    co_return reply;
}

// Previews the remembered proposal again and asks about it, and does nothing if there is none.
// Declining here changes nothing, unlike in propose: the proposal is not discarded and the id
// stays.
QCoro::Task<> AdvancedServicesPage::reviewPending()
{
    if (!_proposalId)
        co_return;
    QPointer<AdvancedServicesPage> self(this);
    Json which = Json::object();
    which["id"] = _proposalId->toStdString();
    const QString title = QStringLiteral("Просмотрите действие");
    QCoro::Task<std::optional<Json>> confirming = confirmPreviewed(which, title);
    const std::optional<Json> confirmed = co_await std::move(confirming);
    if (!confirmed)
        co_return;
    const Json &reply = *confirmed;
    // The receipt is tested before the state. A reply in state "prepared" asks for a final
    // confirmation, which a further run of this method can give because _proposalId is kept.
    if (isTrue(reply, "receipt_verified"))
        self->_status = QStringLiteral("Результат подтверждён.");
    else if (textOf(reply, "state") == QLatin1String("prepared"))
        self->_status = QStringLiteral("Нужно окончательное подтверждение.");
    else
        self->_status = QStringLiteral("Проверьте результат. Повтора нет.");
    self->redraw();
}

// Asks for the state of the last proposal without confirming anything again. It can also bring an
// artifact_ref, which makes a downloaded file available after the fact. The id is kept whatever
// the answer.
QCoro::Task<> AdvancedServicesPage::checkLast()
{
    if (!_proposalId)
        co_return;
    QPointer<AdvancedServicesPage> self(this);
    Json which = Json::object();
    which["id"] = _proposalId->toStdString();
    const QString statusCommand = QStringLiteral("status");
    const Json reply = co_await send(statusCommand, which);
    guard(self);
    if (const std::optional<QString> artifact = optionalText(reply, "artifact_ref"))
        self->_artifactRef = artifact;
    if (isTrue(reply, "receipt_verified")) {
        self->_status = QStringLiteral("Результат подтверждён сайтом.");
    } else {
        // A text state is shown as it is, so "prepared" appears without quotes; other values
        // appear as JSON, and a missing state or a reply that is not a map appears as null.
        const auto state = reply.is_object() ? reply.find("state") : reply.end();
        const QString shown = !reply.is_object() || state == reply.end() ? QStringLiteral("null")
                              : state->is_string()                      ? QString::fromStdString(state->get<std::string>())
                                                                        : QString::fromStdString(state->dump());
        self->_status = QStringLiteral("Состояние: ") + shown + QStringLiteral(". Повтор не выполняется.");
    }
    self->redraw();
}

// Forgets the id only once the host has accepted the discard, so a failed call leaves the proposal
// and its buttons available.
QCoro::Task<> AdvancedServicesPage::discardLast()
{
    if (!_proposalId)
        co_return;
    QPointer<AdvancedServicesPage> self(this);
    Json which = Json::object();
    which["id"] = _proposalId->toStdString();
    const QString discardCommand = QStringLiteral("discard");
    co_await send(discardCommand, which);
    guard(self);
    self->_proposalId.reset();
}

// ---- proposals from the selection ---------------------------------------------

QCoro::Task<> AdvancedServicesPage::move()
{
    // Taken before the folder list and the dialog are awaited, so the proposal covers what was
    // selected when the action began.
    const QStringList references = selectedReferences();
    if (references.isEmpty())
        throw FormatError(QStringLiteral("nothing selected"), kSelectFirst);
    QPointer<AdvancedServicesPage> self(this);
    const QString foldersAction = QStringLiteral("folders");
    const Json folders = co_await read(foldersAction, Json::object());
    guard(self);
    const DialogBuilder builder = choiceDialog(QStringLiteral("advancedDestinationDialog"), QStringLiteral("Папка назначения"),
                                               rowsOf(mapsOf(folders, "items"), "label", "folder_ref"),
                                               QStringLiteral("Отмена"));
    const std::optional<Json> choice = co_await self->dialog(builder);
    guard(self);
    if (!choice || !choice->is_string())
        co_return;
    Json payload = Json::object();
    payload["refs"] = referencesOf(references);
    payload["destination_ref"] = *choice;
    // The resource gives the operation its prefix, so "files" leads to files.move.
    co_await self->propose(self->resource() + QStringLiteral(".move"), std::move(payload));
}

// Returns the host's reply as it came, so the callers check its shape before they take members
// from it. None or several selected events throw before the host is asked.
QCoro::Task<Json> AdvancedServicesPage::selectedEventDetails()
{
    const QStringList references = selectedReferences();
    if (references.size() != 1)
        throw FormatError(QStringLiteral("not one event selected"), kOneEvent);
    QPointer<AdvancedServicesPage> self(this);
    Json args = Json::object();
    args["ref"] = references.first().toStdString();
    const QString detailsAction = QStringLiteral("event.details");
    const Json details = co_await read(detailsAction, std::move(args));
    guard(self);
    co_return details;
}

// Asks whether a change covers one event or its whole series, and has no default: cancelling gives
// nullopt and the caller must stop. trash asks this for each event without first looking at
// whether it repeats.
QCoro::Task<std::optional<QString>> AdvancedServicesPage::seriesScope()
{
    const DialogBuilder builder = [](QWidget *parent) {
        auto *dialog = new QDialog(parent);
        dialog->setObjectName(QStringLiteral("advancedScopeDialog"));
        dialog->setWindowTitle(QStringLiteral("Область изменения"));
        auto *column = new QVBoxLayout(dialog);
        column->addWidget(heading(QStringLiteral("Область изменения"), dialog));
        column->addWidget(new QLabel(QStringLiteral("Для повторяющегося события выберите область явно."), dialog));
        QHBoxLayout *row = cancelRow(dialog);
        for (const auto &[name, text, value] :
             {std::tuple{"advancedScopeSingle", "Это событие", "single"}, std::tuple{"advancedScopeSeries", "Вся серия", "series"}}) {
            auto *button = new QPushButton(QString::fromUtf8(text), dialog);
            button->setObjectName(QString::fromLatin1(name));
            const QString chosen = QString::fromLatin1(value);
            QObject::connect(button, &QPushButton::clicked, dialog, [dialog, chosen] {
                dialog->setProperty("result", chosen);
                dialog->accept();
            });
            row->addWidget(button);
        }
        return dialog;
    };
    // No member is used after this wait, so the guard is left to the caller, which runs it before
    // going on.
    const std::optional<Json> choice = co_await dialog(builder);
    if (!choice || !choice->is_string())
        co_return std::nullopt;
    co_return QString::fromStdString(choice->get<std::string>());
}

QCoro::Task<> AdvancedServicesPage::trash()
{
    const QStringList references = selectedReferences();
    if (references.isEmpty())
        throw FormatError(QStringLiteral("nothing selected"), kSelectFirst);
    QPointer<AdvancedServicesPage> self(this);
    // Whatever is neither mail nor files is handled as a calendar. There the check above only
    // catches an empty selection, and selectedEventDetails then refuses more than one event, while
    // mail and files accept several references in one proposal.
    if (resource() != QLatin1String("mail") && resource() != QLatin1String("files")) {
        QCoro::Task<Json> reading = selectedEventDetails();
        const Json details = co_await std::move(reading);
        const std::optional<QString> scope = co_await self->seriesScope();
        guard(self);
        if (!scope)
            co_return;
        Json payload = Json::object();
        // The reference proposed is the one the details reply carries, not the one that was
        // ticked; it is null if the reply has none.
        payload["ref"] = details.is_object() && details.contains("selection_ref") ? details["selection_ref"] : Json();
        payload["series_scope"] = scope->toStdString();
        co_await self->propose(QStringLiteral("calendar.trash"), std::move(payload));
        co_return;
    }
    Json payload = Json::object();
    payload["refs"] = referencesOf(references);
    co_await propose(resource() + QStringLiteral(".trash"), std::move(payload));
}

// Lists the attachments of one mail and proposes a download of the chosen one. The payload holds
// the attachment's own reference, not the mail's, and closing the list proposes nothing.
QCoro::Task<> AdvancedServicesPage::attachmentList()
{
    const QStringList references = selectedReferences();
    if (references.size() != 1)
        throw FormatError(QStringLiteral("not one mail selected"), kOneMail);
    QPointer<AdvancedServicesPage> self(this);
    Json args = Json::object();
    args["ref"] = references.first().toStdString();
    const QString attachmentsAction = QStringLiteral("attachments");
    const Json attachments = co_await read(attachmentsAction, std::move(args));
    guard(self);
    const DialogBuilder builder = choiceDialog(QStringLiteral("advancedAttachmentsDialog"), QStringLiteral("Вложения"),
                                               rowsOf(mapsOf(attachments, "items"), "name", "attachment_ref"),
                                               QStringLiteral("Закрыть"));
    const std::optional<Json> choice = co_await self->dialog(builder);
    guard(self);
    if (!choice || !choice->is_string())
        co_return;
    Json payload = Json::object();
    payload["ref"] = *choice;
    co_await self->propose(QStringLiteral("mail.attachment.download"), std::move(payload));
}

// Only proposes the download. If the confirmed reply carries an artifact_ref, confirmPreviewed
// keeps it, and the save and read buttons depend on that.
QCoro::Task<> AdvancedServicesPage::downloadSelected()
{
    const QStringList references = selectedReferences();
    if (references.size() != 1)
        throw FormatError(QStringLiteral("not one file selected"), kSelectFirst);
    Json payload = Json::object();
    payload["ref"] = references.first().toStdString();
    co_await propose(QStringLiteral("files.download"), std::move(payload));
}

// Creates an event or changes the selected one through the same dialog. For a new event nothing is
// read first, and event stays nullopt; closing the dialog without a result proposes nothing.
QCoro::Task<> AdvancedServicesPage::editEvent(bool create)
{
    QPointer<AdvancedServicesPage> self(this);
    std::optional<Json> event;
    Json reference;
    if (!create) {
        QCoro::Task<Json> reading = selectedEventDetails();
        const Json details = co_await std::move(reading);
        // Falls back to an empty map and not to nullopt, so the dialog can still tell a change
        // with no known details from a new event.
        event = details.is_object() && details.contains("event") && details["event"].is_object() ? details["event"]
                                                                                                 : Json::object();
        reference = details.is_object() && details.contains("selection_ref") ? details["selection_ref"] : Json();
    }
    // Lets the details dialog open further dialogs through the page. The captured QPointer lives
    // in the opener object and not in the coroutine's frame, so an opener has to outlive the task
    // it started.
    const CalendarDetailsDialog::Opener opener = [self](DialogBuilder builder) -> QCoro::Task<std::optional<Json>> {
        if (!self)
            throw FormatError(QStringLiteral("advanced page gone"), kScreenGone);
        co_return co_await self->dialog(std::move(builder));
    };
    const DialogBuilder builder = [event, opener](QWidget *parent) -> QDialog * {
        return new CalendarDetailsDialog(event, opener, parent);
    };
    const std::optional<Json> result = co_await self->dialog(builder);
    guard(self);
    if (!result || !result->is_object())
        co_return;
    if (create) {
        // A new event is the whole payload, while the update below wraps it under "event" beside
        // the reference of the event to change.
        co_await self->propose(QStringLiteral("calendar.create"), *result);
        co_return;
    }
    Json payload = Json::object();
    payload["ref"] = reference;
    payload["event"] = *result;
    co_await self->propose(QStringLiteral("calendar.update"), std::move(payload));
}

// ---- buttons ----------------------------------------------------------------------

void AdvancedServicesPage::addCreateEventButton()
{
    auto *row = new QWidget(_body);
    auto *layout = new QHBoxLayout(row);
    layout->setContentsMargins(0, 0, 0, 0);
    QPushButton *button = addButton(row, QStringLiteral("advancedCreateEvent"), QStringLiteral("Создать событие"), true,
                                    [this] { return editEvent(true); });
    // The style's icon is the fallback for a theme without "appointment-new".
    button->setIcon(QIcon::fromTheme(QStringLiteral("appointment-new"), style()->standardIcon(QStyle::SP_FileDialogNewFolder)));
    layout->addStretch(1);
    _column->addWidget(row);
}

// Adds the actions that fit the resource, with the same rule as trash that anything but mail and
// files is a calendar. Whether a button starts enabled follows the selection at this moment; later
// changes reach it through updateSelectionButtons.
void AdvancedServicesPage::addObjectButtons(QWidget *row)
{
    const bool mail = resource() == QLatin1String("mail");
    const bool files = resource() == QLatin1String("files");
    const bool calendar = !mail && !files;
    const bool one = _selected.size() == 1;
    const bool some = !_selected.isEmpty();
    // Tags a button with the selection it needs, "one" or "some". Buttons that work without a
    // selection, such as composing or uploading, get no tag and are left alone by
    // updateSelectionButtons.
    const auto needing = [](QPushButton *button, const char *needs) { button->setProperty("needs", QString::fromLatin1(needs)); };
    if (mail || files)
        needing(addButton(row, QStringLiteral("advancedMove"), QStringLiteral("Переместить выбранное"), some,
                          [this] { return move(); }),
                "some");
    needing(addButton(row, QStringLiteral("advancedTrash"), QStringLiteral("В корзину"), some, [this] { return trash(); }),
            "some");
    if (mail) {
        needing(addButton(row, QStringLiteral("advancedAttachments"), QStringLiteral("Вложения письма"), one,
                          [this] { return attachmentList(); }),
                "one");
        addButton(row, QStringLiteral("advancedComposeMail"), QStringLiteral("Написать письмо с вложениями"), true,
                  [this] { return composeMail(); });
    }
    if (files) {
        needing(addButton(row, QStringLiteral("advancedDownload"), QStringLiteral("Скачать выбранный файл"), one,
                          [this] { return downloadSelected(); }),
                "one");
        addButton(row, QStringLiteral("advancedUpload"), QStringLiteral("Загрузить файл в открытую папку"), true,
                  [this] { return upload(); });
    }
    if (calendar)
        needing(addButton(row, QStringLiteral("advancedEditEvent"), QStringLiteral("Изменить выбранное событие"), one,
                          [this] { return editEvent(false); }),
                "one");
}

// Shows each group only while its reference is set. The two are independent: after a confirmed
// download both can appear, and discarding the proposal does not remove the file's buttons.
void AdvancedServicesPage::addArtifactAndProposalButtons()
{
    if (_artifactRef) {
        auto *row = new QWidget(_body);
        row->setObjectName(QStringLiteral("advancedArtifactButtons"));
        auto *layout = new QHBoxLayout(row);
        layout->setContentsMargins(0, 0, 0, 0);
        addButton(row, QStringLiteral("advancedSaveFile"), QStringLiteral("Сохранить скачанный файл"), true,
                  [this] { return saveFile(); });
        addButton(row, QStringLiteral("advancedShowText"), QStringLiteral("Прочитать текст файла"), true,
                  [this] { return showText(); });
        layout->addStretch(1);
        _column->addWidget(row);
    }
    if (_proposalId) {
        auto *block = new QWidget(_body);
        block->setObjectName(QStringLiteral("advancedLastProposal"));
        auto *layout = new QVBoxLayout(block);
        layout->setContentsMargins(0, 0, 0, 0);
        addButton(block, QStringLiteral("advancedDiscardLast"), QStringLiteral("Убрать невыполненное предложение"), true,
                  [this] { return discardLast(); });
        addButton(block, QStringLiteral("advancedReviewLast"),
                  QStringLiteral("Просмотреть / подтвердить последнее предложение"), true,
                  [this] { return reviewPending(); });
        addButton(block, QStringLiteral("advancedCheckLast"), QStringLiteral("Проверить последнее действие"), true,
                  [this] { return checkLast(); });
        _column->addWidget(block);
    }
}

// Brings the tagged buttons in line with the selection without rebuilding the page. With two items
// ticked, "some" buttons are enabled and "one" buttons are not; while _busy is set, both kinds are
// disabled.
void AdvancedServicesPage::updateSelectionButtons()
{
    if (!_body)
        return;
    // The search goes through nested rows as well, so a button is found wherever it sits under
    // _body. One without the property yields an empty text and matches neither branch.
    for (QPushButton *button : _body->findChildren<QPushButton *>()) {
        const QString needs = button->property("needs").toString();
        if (needs == QLatin1String("one"))
            button->setEnabled(!_busy && _selected.size() == 1);
        else if (needs == QLatin1String("some"))
            button->setEnabled(!_busy && !_selected.isEmpty());
    }
}

} // namespace quillon
