/*
 * Moves files between this computer and the browser host, and builds mail that refers to them.
 * Downloads run through bytes(), which collects an artifact piece by piece and checks it against
 * its metadata before saveFile or showText uses it. Uploads run through pickArtifact, which reads
 * the local file, announces its size and hash, appends the pieces in order and commits them. The
 * resulting record feeds either a file proposal or the attachment list of the mail dialog. The
 * page can disappear during a wait, so the methods keep a QPointer to it and call guard before
 * touching it again.
 */
#include "service_connections/advanced_page.h"
#include "service_connections/advanced_page_parts.h"

#include "async.h"
#include "crypto.h"
#include "desktop_platform.h"
#include "errors.h"
#include "toolkit_errors.h"

#include <QDialog>
#include <QFile>
#include <QFileInfo>
#include <QHBoxLayout>
#include <QLabel>
#include <QLineEdit>
#include <QPlainTextEdit>
#include <QPushButton>
#include <QStringDecoder>
#include <QVBoxLayout>

#include <fcntl.h>
#include <unistd.h>

#include <stdexcept>

namespace quillon {

namespace {

using advancedparts::closingDialog;
using advancedparts::guard;
using advancedparts::textOf;
using advancedparts::kScreenGone;

const QString kChanged = QStringLiteral("Содержимое изменилось");
const QString kTooLarge = QStringLiteral("Превышен размер файла");
const QString kIncomplete = QStringLiteral("Файл получен не полностью");
const QString kTextIncomplete = QStringLiteral("Текст получен не полностью");
const QString kPickSize = QStringLiteral("Выберите непустой файл до 20 МиБ");
const QString kPickChanged = QStringLiteral("Размер выбранного файла изменился или превышает 20 МиБ");
const QString kSentIncomplete = QStringLiteral("Файл передан не полностью");
const QString kAttachmentFailed = QStringLiteral("Не удалось подготовить выбранное вложение");
// A file of the full 20 MiB takes 320 reads of this size.
constexpr qint64 kReadPiece = 65'536;

// The first text is the technical reason, the second the sentence meant for the owner. Being
// noreturn, it can end a branch without a return after it.
[[noreturn]] void refuse(const QString &text) { throw FormatError(QStringLiteral("advanced file"), text); }

// A reply member that must be a text; any other shape is a reply the page cannot use.
QString requiredText(const Json &reply, const char *key)
{
    // A reply that is not an object takes the same path as a missing key, since find() is skipped
    // and end() stands in for its result.
    const auto found = reply.is_object() ? reply.find(key) : reply.end();
    if (found == reply.end() || !found->is_string())
        throw std::runtime_error(std::string("artifact reply without the text ") + key);
    return QString::fromStdString(found->get<std::string>());
}

// None for a missing key, a non-object reply or a number with a fraction part such as 5.0. Two
// absent values compare equal, so a caller comparing two results must also rule out absence.
std::optional<qint64> integerOf(const Json &reply, const char *key)
{
    const auto found = reply.is_object() ? reply.find(key) : reply.end();
    if (found == reply.end() || !found->is_number_integer())
        return std::nullopt;
    return found->get<qint64>();
}

QLabel *heading(const QString &text, QWidget *parent)
{
    auto *label = new QLabel(text, parent);
    QFont big = label->font();
    big.setPointSizeF(big.pointSizeF() * 1.15);
    label->setFont(big);
    return label;
}

// The owner writes a mail and attaches files; each attachment is sent into
// the host at once, through the page's own transfer.
class MailDialog : public QDialog {
public:
    using Pick = std::function<QCoro::Task<std::optional<Json>>()>;
    using Current = std::function<bool()>;

    // The dialog knows nothing of the page: pick transfers one file and yields its record, and
    // current tells whether that record may still be added.
    MailDialog(Pick pick, Current current, QWidget *parent)
        : QDialog(parent), _pick(std::move(pick)), _current(std::move(current))
    {
        setObjectName(QStringLiteral("advancedMailComposeDialog"));
        setWindowTitle(QStringLiteral("Письмо с вложениями"));
        auto *column = new QVBoxLayout(this);
        column->addWidget(heading(QStringLiteral("Письмо с вложениями"), this));
        const auto field = [&](const QString &label, const QString &name) {
            column->addWidget(new QLabel(label, this));
            auto *edit = new QLineEdit(this);
            edit->setObjectName(name);
            column->addWidget(edit);
            return edit;
        };
        _to = field(QStringLiteral("Кому"), QStringLiteral("mailTo"));
        _to->setInputMethodHints(Qt::ImhEmailCharactersOnly);
        _subject = field(QStringLiteral("Тема"), QStringLiteral("mailSubject"));
        column->addWidget(new QLabel(QStringLiteral("Текст"), this));
        _text = new QPlainTextEdit(this);
        _text->setObjectName(QStringLiteral("mailText"));
        // The text box grows between four and twelve lines; with a line spacing of 20 that is 92
        // to 252 pixels.
        const int line = _text->fontMetrics().lineSpacing();
        _text->setMinimumHeight(line * 4 + 12);
        _text->setMaximumHeight(line * 12 + 12);
        column->addWidget(_text);
        _attachments = new QWidget(this);
        _attachments->setObjectName(QStringLiteral("mailAttachments"));
        new QVBoxLayout(_attachments);
        _attachments->layout()->setContentsMargins(0, 0, 0, 0);
        column->addWidget(_attachments);
        _error = new QLabel(this);
        _error->setObjectName(QStringLiteral("mailAttachmentError"));
        _error->setProperty("skin", QStringLiteral("error"));
        _error->hide();
        column->addWidget(_error);
        _add = new QPushButton(QStringLiteral("Добавить вложение"), this);
        _add->setObjectName(QStringLiteral("mailAddAttachment"));
        // The click handler cannot wait, so the transfer runs detached and must itself cope with
        // the dialog closing before it ends.
        connect(_add, &QPushButton::clicked, this, [this] { runDetached(addAttachment()); });
        column->addWidget(_add, 0, Qt::AlignLeft);
        auto *note = new QLabel(QStringLiteral("До 5 файлов, всего до 20 МиБ. Сначала подтверждается внешний черновик, "
                                               "затем отдельным нажатием — отправка."),
                                this);
        note->setWordWrap(true);
        column->addWidget(note);
        auto *row = new QHBoxLayout;
        row->addStretch(1);
        auto *cancel = new QPushButton(QStringLiteral("Отмена"), this);
        cancel->setObjectName(QStringLiteral("dialogCancel"));
        connect(cancel, &QPushButton::clicked, this, &QDialog::reject);
        row->addWidget(cancel);
        _prepare = new QPushButton(QStringLiteral("Подготовить"), this);
        _prepare->setObjectName(QStringLiteral("dialogConfirm"));
        _prepare->setProperty("skin", QStringLiteral("filled"));
        connect(_prepare, &QPushButton::clicked, this, [this] {
            // The mail is stored on the dialog before accept(), because whoever waits for the
            // dialog to finish may read the property at once.
            setProperty("resultJson", QByteArray::fromStdString(payload().dump()));
            accept();
        });
        row->addWidget(_prepare);
        column->addLayout(row);
        resize(600, 620);
        refresh();
    }

    Json payload() const
    {
        Json mail = Json::object();
        mail["to"] = _to->text().toStdString();
        mail["subject"] = _subject->text().toStdString();
        mail["text"] = _text->toPlainText().toStdString();
        // The mail carries references to artifacts already held by the host, in the order they
        // were attached, and no file contents.
        Json references = Json::array();
        for (const Json &record : _records)
            references.push_back(record.contains("artifact_ref") ? record["artifact_ref"] : Json());
        mail["attachments"] = references;
        return mail;
    }

private:
    QCoro::Task<> addAttachment()
    {
        // The transfer can outlast the dialog, so after the wait members are reached through this
        // pointer.
        QPointer<MailDialog> self(this);
        // Set before the first wait and followed by refresh(), which turns off both buttons; a
        // second pick cannot start and the mail cannot be prepared without the file in transit.
        _picking = true;
        refresh();
        std::optional<Json> record;
        bool failed = false;
        try {
            // The copy lives in this coroutine's frame. A lambda coroutine reads its captures from
            // the closure object, so calling the member directly would leave it with dead captures
            // if the dialog were destroyed during the wait.
            const Pick pick = _pick;
            record = co_await pick();
        } catch (...) {
            // Nothing may escape from a detached task, so the failure is kept as a flag and shown
            // as a line in the dialog.
            failed = true;
        }
        // A dialog that was closed takes no result, even if the object itself still exists.
        if (!self || !self->isVisible())
            co_return;
        self->_picking = false;
        if (failed)
            self->_failed = true;
        else if (record && record->is_object() && self->_current())
            self->_records.push_back(*record);
        self->refresh();
    }

    // Rebuilds the attachment rows from _records and sets the buttons from the flags. Code that
    // changes the records or flags calls it afterwards, since the rows hold positions in the list.
    void refresh()
    {
        QLayout *layout = _attachments->layout();
        // takeAt() hands over the layout item, which is deleted here. The widget gets
        // deleteLater() instead, because refresh() can run inside the click of a remove button
        // that sits in this very row; hiding it keeps the old row from showing until then.
        while (QLayoutItem *item = layout->takeAt(0)) {
            if (QWidget *widget = item->widget()) {
                widget->hide();
                widget->deleteLater();
            }
            delete item;
        }
        for (std::size_t index = 0; index < _records.size(); ++index) {
            auto *row = new QWidget(_attachments);
            auto *rowLayout = new QHBoxLayout(row);
            rowLayout->setContentsMargins(0, 0, 0, 0);
            auto *texts = new QVBoxLayout;
            auto *name = new QLabel(textOf(_records[index], "name"), row);
            // File names are shown literally, so one that looks like markup is not rendered as
            // such.
            name->setTextFormat(Qt::PlainText);
            texts->addWidget(name);
            const std::optional<qint64> size = integerOf(_records[index], "size");
            auto *second = new QLabel((size ? QString::number(*size) : textOf(_records[index], "size"))
                                          + QStringLiteral(" байт"),
                                      row);
            second->setProperty("skin", QStringLiteral("secondary"));
            texts->addWidget(second);
            rowLayout->addLayout(texts, 1);
            auto *remove = new QPushButton(QStringLiteral("✕"), row);
            remove->setObjectName(QStringLiteral("mailRemoveAttachment%1").arg(index));
            remove->setToolTip(QStringLiteral("Убрать вложение"));
            remove->setFixedWidth(remove->fontMetrics().height() * 2 + 8);
            // The position is right for the rows as built now. Removing 1 of 0, 1, 2 moves the
            // last record from 2 to 1, and the refresh gives its new button that number. The range
            // check covers a click from an outdated row.
            connect(remove, &QPushButton::clicked, this, [this, index] {
                if (index < _records.size())
                    _records.erase(_records.begin() + qsizetype(index));
                refresh();
            });
            rowLayout->addWidget(remove);
            layout->addWidget(row);
        }
        _error->setText(kAttachmentFailed);
        _error->setVisible(_failed);
        // One transfer at a time, and the mail waits for the one running.
        _add->setEnabled(!_picking && _records.size() < std::size_t(AdvancedServicesPage::kMaxAttachments));
        _prepare->setEnabled(!_picking);
    }

    Pick _pick;
    Current _current;
    QLineEdit *_to = nullptr;
    QLineEdit *_subject = nullptr;
    QPlainTextEdit *_text = nullptr;
    QWidget *_attachments = nullptr;
    QLabel *_error = nullptr;
    QPushButton *_add = nullptr;
    QPushButton *_prepare = nullptr;
    // Stays within kMaxAttachments: the add button goes off at five records and during a transfer,
    // and one transfer adds at most one record.
    std::vector<Json> _records;
    bool _picking = false;
    bool _failed = false;
};

} // namespace

QByteArray readPickedFile(const QString &path)
{
    QFile file(path);
    if (!file.open(QIODevice::ReadOnly))
        refuse(fileReadFailure(file.error()));
    // An empty or oversized file is refused before its contents are read. The size serves
    // afterwards just to reserve memory, since the file may change while it is being read.
    const qint64 length = file.size();
    if (length < 1 || length > AdvancedServicesPage::kMaxFileBytes)
        refuse(kPickSize);
    QByteArray bytes;
    bytes.reserve(qsizetype(length));
    while (true) {
        const QByteArray piece = file.read(kReadPiece);
        // An empty piece means either the end of the file or a read error, and only the error
        // state tells them apart; without this test a failed read would pass for a shorter file.
        if (piece.isEmpty()) {
            if (file.error() != QFileDevice::NoError)
                refuse(fileReadFailure(file.error()));
            break;
        }
        // Checked before appending, so a file that grows during the read cannot push the buffer
        // past the limit. One that grows from 100 to 120 bytes is accepted with what was read.
        if (bytes.size() + piece.size() > AdvancedServicesPage::kMaxFileBytes)
            refuse(kPickChanged);
        bytes += piece;
    }
    // The file was not empty when measured, so nothing read means it was emptied in between.
    if (bytes.isEmpty())
        refuse(kPickChanged);
    return bytes;
}

// Returns the whole artifact or throws; a partial buffer is not handed out. Size and hash are
// taken from the metadata first, each piece must repeat them, and the finished buffer is measured
// and hashed against them.
QCoro::Task<QByteArray> AdvancedServicesPage::bytes(QString artifactRef)
{
    QPointer<AdvancedServicesPage> self(this);
    Json which = Json::object();
    which["artifact_ref"] = artifactRef.toStdString();
    const QString metadataAction = QStringLiteral("artifact.metadata");
    const Json metadata = co_await read(metadataAction, which);
    guard(self);
    const std::optional<qint64> size = integerOf(metadata, "size");
    const QString digest = textOf(metadata, "sha256");
    const QString chunkAction = QStringLiteral("artifact.chunk");
    QByteArray buffer;
    // The offset also controls the loop: it is cleared after the last piece.
    std::optional<qint64> offset = 0;
    while (offset) {
        Json args = which;
        args["offset"] = *offset;
        const Json piece = co_await self->read(chunkAction, std::move(args));
        guard(self);
        // A piece must answer the offset asked for and still describe the same artifact, otherwise
        // parts of two versions could be joined. The separate test of size matters because two
        // missing sizes would compare equal.
        if (integerOf(piece, "offset") != offset || integerOf(piece, "size") != size || !size
            || textOf(piece, "sha256") != digest)
            refuse(kChanged);
        // With the abort option a stray character makes the result invalid; the default would skip
        // it and yield altered bytes.
        const auto decoded = QByteArray::fromBase64Encoding(requiredText(piece, "data").toLatin1(),
                                                            QByteArray::AbortOnBase64DecodingErrors);
        if (!decoded)
            throw std::runtime_error("artifact piece not base64");
        const QByteArray data = *decoded;
        buffer += data;
        if (buffer.size() > kMaxFileBytes)
            refuse(kTooLarge);
        const auto next = piece.find("next_offset");
        // An absent or null next_offset marks the last piece; whether it came too early is settled
        // by the size check after the loop.
        if (next == piece.end() || next->is_null()) {
            offset.reset();
            continue;
        }
        // Pieces follow one another; one that does not move on would never end.
        if (!next->is_number_integer() || next->get<qint64>() != buffer.size() || data.isEmpty())
            refuse(kChanged);
        offset = next->get<qint64>();
    }
    // An artifact of zero bytes passes here if its size is 0 and its hash is that of no data.
    if (buffer.size() != size || resourceHash(buffer) != digest)
        refuse(kIncomplete);
    co_return buffer;
}

QCoro::Task<> AdvancedServicesPage::saveFile()
{
    if (!_artifactRef)
        co_return;
    QPointer<AdvancedServicesPage> self(this);
    const QString reference = *_artifactRef;
    Json which = Json::object();
    which["artifact_ref"] = reference.toStdString();
    const QString metadataAction = QStringLiteral("artifact.metadata");
    const Json metadata = co_await read(metadataAction, which);
    guard(self);
    const QString name = textOf(metadata, "name");
    // The contents are fetched and verified before the owner is asked for a place, so a failed
    // download leaves no file behind.
    const QByteArray content = co_await self->bytes(reference);
    guard(self);
    const std::optional<QString> destination = co_await DesktopPlatform::chooseDocumentDestination(name);
    guard(self);
    if (!destination)
        co_return;
    // A new file only: an existing one of the owner's is never touched. The
    // system's own error is kept, so the owner reads this computer's reason.
    const QByteArray native = QFile::encodeName(*destination);
    // O_EXCL makes the open fail if the name already exists, which closes the gap between choosing
    // the name and creating the file. The mode is still narrowed by the process's umask.
    const int fd = ::open(native.constData(), O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0666);
    if (fd < 0)
        refuse(fileSaveFailure(errno));
    // Holds the first error met; later steps do not overwrite it, so the owner is told the cause
    // and not a consequence.
    int failure = 0;
    const char *data = content.constData();
    qsizetype left = content.size();
    // One write may take fewer bytes than asked, so the pointer and the rest move by what was
    // taken. An interrupted call is repeated, and a write of zero bytes counts as EIO so the loop
    // cannot spin.
    while (left > 0) {
        const ssize_t put = ::write(fd, data, std::size_t(left));
        if (put < 0 && errno == EINTR)
            continue;
        if (put <= 0) {
            failure = put < 0 ? errno : EIO;
            break;
        }
        data += put;
        left -= put;
    }
    // Some disk errors surface only when data is flushed, so the file is synced before success is
    // reported.
    if (!failure && ::fsync(fd) != 0)
        failure = errno;
    // Runs after a failed write too, so the descriptor is not leaked; its own error counts only if
    // nothing failed earlier.
    if (::close(fd) != 0 && !failure)
        failure = errno;
    if (failure) {
        // The file is this save's own, so removing it loses nothing of the owner's.
        ::unlink(native.constData());
        refuse(fileSaveFailure(failure));
    }
    // Nothing has waited since the last guard, so self is still there; this asks whether the page
    // may still show a result. The saved file stays even if it throws.
    self->ensure();
    self->_status = QStringLiteral("Файл получен целиком и сохранён по вашему выбору.");
    self->redraw();
}

// Asks the host to extract the text into a second artifact, then fetches that one through bytes()
// like any other file.
QCoro::Task<> AdvancedServicesPage::showText()
{
    if (!_artifactRef)
        co_return;
    QPointer<AdvancedServicesPage> self(this);
    Json which = Json::object();
    which["artifact_ref"] = _artifactRef->toStdString();
    const QString textAction = QStringLiteral("artifact.text");
    const Json extracted = co_await read(textAction, which);
    guard(self);
    const QString textRef = requiredText(extracted, "text_artifact_ref");
    const QByteArray content = co_await self->bytes(textRef);
    guard(self);
    // bytes() has compared the contents with the artifact's own metadata; this compares them with
    // what the extraction reply promised. A missing text_size is refused as well.
    if (integerOf(extracted, "text_size") != content.size() || resourceHash(content) != textOf(extracted, "text_sha256"))
        refuse(kTextIncomplete);
    // Stateless decoding treats a character cut off at the end as an error instead of holding it
    // back for a further call.
    QStringDecoder decoder(QStringDecoder::Utf8, QStringDecoder::Flag::Stateless);
    const QString decoded = decoder.decode(content);
    if (decoder.hasError())
        throw std::runtime_error("extracted text not UTF-8");
    const auto ocr = extracted.find("images_ocr");
    // A missing or non-boolean flag counts as false, which selects the plain extraction notice.
    const bool recognised = ocr != extracted.end() && ocr->is_boolean() && ocr->get<bool>();
    const QString shown = (recognised ? QStringLiteral("Текст распознан с изображения. Возможны ошибки; проверьте важные числа и имена.")
                                      : QStringLiteral("Извлечён текст документа."))
                          + QStringLiteral(" Оформление и полное содержимое изображений не сохраняются.\n\n") + decoded;
    const DialogBuilder builder = [shown](QWidget *parent) {
        auto *view = new QPlainTextEdit;
        view->setObjectName(QStringLiteral("advancedExtractedText"));
        view->setReadOnly(true);
        view->setPlainText(shown);
        return closingDialog(parent, QStringLiteral("advancedTextDialog"), QStringLiteral("Извлечённый текст"), view);
    };
    co_await self->dialog(builder);
}

// Sends one picked file in three stages: begin yields the transfer reference, append carries the
// pieces under it, and commit returns the record. If a stage throws, no record reaches the caller.
QCoro::Task<std::optional<Json>> AdvancedServicesPage::pickArtifact()
{
    QPointer<AdvancedServicesPage> self(this);
    const std::optional<QString> path = co_await DesktopPlatform::chooseFile();
    if (!path)
        co_return std::nullopt;
    guard(self);
    const QString name = QFileInfo(*path).fileName();
    const QByteArray content = readPickedFile(*path);
    // The file dialog may have been open for long, so the page is checked again before the host is
    // told about the file.
    self->ensure();
    Json begin = Json::object();
    begin["name"] = name.toStdString();
    // Size and hash are announced up front and come from the bytes in memory, so later changes to
    // the local file do not affect the transfer.
    begin["size"] = content.size();
    begin["sha256"] = resourceHash(content).toStdString();
    const QString beginAction = QStringLiteral("artifact.begin");
    const Json started = co_await self->read(beginAction, std::move(begin));
    guard(self);
    const QString transfer = requiredText(started, "transfer_ref");
    const QString appendAction = QStringLiteral("artifact.append");
    // A file of 70000 bytes goes as 32768, 32768 and 4464 bytes at offsets 0, 32768 and 65536.
    // readPickedFile refuses empty files, so at least one piece is sent.
    for (qsizetype start = 0; start < content.size(); start += kUploadPiece) {
        const QByteArray piece = content.mid(start, kUploadPiece);
        Json append = Json::object();
        append["transfer_ref"] = transfer.toStdString();
        append["offset"] = start;
        append["data"] = piece.toBase64().toStdString();
        const Json appended = co_await self->read(appendAction, std::move(append));
        guard(self);
        // The reply must name the end of what was sent, 65536 after the second full piece; any
        // other value stops the upload before commit.
        if (integerOf(appended, "offset") != start + piece.size())
            refuse(kSentIncomplete);
    }
    Json commit = Json::object();
    commit["transfer_ref"] = transfer.toStdString();
    const QString commitAction = QStringLiteral("artifact.commit");
    Json record = co_await self->read(commitAction, std::move(commit));
    guard(self);
    co_return record;
}

// Placing the file on the owner's disk is a separate step: the transfer yields an artifact, and
// the proposal refers to it by reference.
QCoro::Task<> AdvancedServicesPage::upload()
{
    QPointer<AdvancedServicesPage> self(this);
    const std::optional<Json> record = co_await pickArtifact();
    if (!record)
        co_return;
    guard(self);
    Json payload = Json::object();
    payload["artifact_ref"] = requiredText(*record, "artifact_ref").toStdString();
    co_await self->propose(QStringLiteral("files.upload"), std::move(payload));
}

QCoro::Task<> AdvancedServicesPage::composeMail()
{
    QPointer<AdvancedServicesPage> self(this);
    // The closures capture the guarded pointer instead of this, because the dialog may call them
    // after the page has gone.
    const DialogBuilder builder = [self](QWidget *parent) -> QDialog * {
        MailDialog::Pick pick = [self]() -> QCoro::Task<std::optional<Json>> {
            // The exception ends in the dialog's addAttachment, which shows it as a failed
            // attachment.
            if (!self)
                throw FormatError(QStringLiteral("advanced page gone"), kScreenGone);
            co_return co_await self->pickArtifact();
        };
        MailDialog::Current current = [self] { return self && !self->accountChanged(); };
        return new MailDialog(std::move(pick), std::move(current), parent);
    };
    const std::optional<Json> payload = co_await dialog(builder);
    guard(self);
    // A dismissed dialog gives no value, and then nothing is proposed; artifacts already
    // transferred are simply not referred to.
    if (!payload || !payload->is_object())
        co_return;
    co_await self->propose(QStringLiteral("mail.send"), *payload);
}

} // namespace quillon
