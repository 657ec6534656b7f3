#include "desktop_channel.h"

#include <QDesktopServices>
#include <QFileDialog>
#include <QFileInfo>
#include <QMessageBox>

namespace desktop_host {

namespace {

constexpr qsizetype kMaxDocumentNameBytes = 720;
constexpr qsizetype kMaxDocumentNameUnits = 180;

// The folder a chosen destination would be written into exists (a link to a
// folder counts).
bool folderExists(const QString &destination)
{
    return QFileInfo(QFileInfo(destination).absolutePath()).isDir();
}

// A save dialog that stays open while the typed path names a folder that
// does not exist.
class SaveDialog final : public QFileDialog {
public:
    using QFileDialog::QFileDialog;

    void accept() override
    {
        const QStringList chosen = selectedFiles();
        if (chosen.size() == 1 && !chosen.first().isEmpty() && !folderExists(chosen.first())) {
            QMessageBox::warning(this, windowTitle(), QStringLiteral("Такой папки нет. Выберите существующую папку."));
            return;
        }
        QFileDialog::accept();
    }
};

class SystemDesktopShell final : public DesktopShell {
public:
    DialogOutcome chooseFile(QWidget *owner, const QString &title, bool folder) override
    {
        QFileDialog dialog(owner, title);
        dialog.setAcceptMode(QFileDialog::AcceptOpen);
        dialog.setFileMode(folder ? QFileDialog::Directory : QFileDialog::ExistingFile);
        if (folder)
            dialog.setOption(QFileDialog::ShowDirsOnly);
        return outcome(dialog);
    }

    DialogOutcome chooseSaveDestination(QWidget *owner, const QString &title, const QString &name) override
    {
        SaveDialog dialog(owner, title);
        dialog.setAcceptMode(QFileDialog::AcceptSave);
        dialog.setFileMode(QFileDialog::AnyFile);
        dialog.setOption(QFileDialog::DontConfirmOverwrite, false);
        dialog.selectFile(name);
        return outcome(dialog);
    }

    bool open(const QUrl &target) override { return target.isValid() && QDesktopServices::openUrl(target); }

private:
    static DialogOutcome outcome(QFileDialog &dialog)
    {
        dialog.setWindowModality(Qt::WindowModal);
        if (dialog.exec() != QDialog::Accepted)
            return {DialogOutcome::Kind::Cancelled, {}};
        const QStringList chosen = dialog.selectedFiles();
        if (chosen.size() != 1 || chosen.first().isEmpty())
            return {DialogOutcome::Kind::Failed, {}};
        return {DialogOutcome::Kind::Chosen, chosen.first()};
    }
};

} // namespace

DesktopShell::~DesktopShell() = default;

std::unique_ptr<DesktopShell> createSystemDesktopShell() { return std::make_unique<SystemDesktopShell>(); }

DesktopChannel::DesktopChannel(QWidget *owner, std::unique_ptr<DesktopShell> shell)
    : _owner(owner), _shell(std::move(shell))
{
}

DesktopChannel::~DesktopChannel() = default;

void DesktopChannel::handle(const MethodCall &call, const Reply &reply)
{
    const QString &method = call.method;
    if (method == QLatin1String("chooseDocumentDestination"))
        chooseDocumentDestination(call, reply);
    else if (method == QLatin1String("chooseFile"))
        choose(false, reply);
    else if (method == QLatin1String("chooseFolder"))
        choose(true, reply);
    else if (method == QLatin1String("openUrl"))
        open(call, false, reply);
    else if (method == QLatin1String("openDirectory"))
        open(call, true, reply);
    else
        reply.notImplemented();
}

bool DesktopChannel::isAcceptableDocumentName(const ChannelValue &argument)
{
    if (!argument.isText())
        return false;
    const QString &name = argument.text();
    // Texts arrive decoded; an unpaired surrogate is what invalid input leaves.
    const QByteArray bytes = name.toUtf8();
    if (bytes.isEmpty() || bytes.size() > kMaxDocumentNameBytes)
        return false;
    for (const char c : bytes) {
        if (c == '\\' || c == '/' || c == ':' || c == '*' || c == '?' || c == '"' || c == '<' || c == '>'
            || c == '|' || c == '\r' || c == '\n' || c == '\0')
            return false;
    }
    if (!name.isValidUtf16())
        return false;
    return name.size() >= 1 && name.size() <= kMaxDocumentNameUnits;
}

void DesktopChannel::chooseDocumentDestination(const MethodCall &call, const Reply &reply)
{
    if (!isAcceptableDocumentName(call.arguments)) {
        reply.error(QStringLiteral("argument"), QStringLiteral("Недопустимое имя документа"));
        return;
    }
    const DialogOutcome outcome =
        _shell->chooseSaveDestination(_owner, QStringLiteral("Сохранить документ из сервиса"), call.arguments.text());
    switch (outcome.kind) {
    case DialogOutcome::Kind::Cancelled:
        reply.success();
        return;
    case DialogOutcome::Kind::Chosen:
        if (!outcome.path.isEmpty() && folderExists(outcome.path)) {
            reply.success(outcome.path);
            return;
        }
        break;
    case DialogOutcome::Kind::Unavailable:
        reply.error(QStringLiteral("dialog"), QStringLiteral("Не удалось открыть сохранение"));
        return;
    case DialogOutcome::Kind::Failed:
        break;
    }
    reply.error(QStringLiteral("dialog"), QStringLiteral("Не удалось прочитать выбранный путь"));
}

void DesktopChannel::choose(bool folder, const Reply &reply)
{
    const QString title = folder ? QStringLiteral("Разрешить просмотр папки PELLICOR")
                                 : QStringLiteral("Выберите файл для телефона");
    const DialogOutcome outcome = _shell->chooseFile(_owner, title, folder);
    if (outcome.kind == DialogOutcome::Kind::Cancelled) {
        reply.success();
        return;
    }
    if (outcome.kind == DialogOutcome::Kind::Unavailable) {
        reply.error(QStringLiteral("dialog"), QStringLiteral("Cannot open file chooser"));
        return;
    }
    if (outcome.kind == DialogOutcome::Kind::Chosen && !outcome.path.isEmpty()) {
        reply.success(outcome.path);
        return;
    }
    reply.error(QStringLiteral("dialog"), QStringLiteral("Cannot read selected file"));
}

void DesktopChannel::open(const MethodCall &call, bool directory, const Reply &reply)
{
    if (!call.arguments.isText() || call.arguments.text().contains(QChar(u'\0'))) {
        reply.error(QStringLiteral("argument"), QStringLiteral("Expected a target"));
        return;
    }
    const QString &target = call.arguments.text();
    bool supported = !target.isEmpty();
    if (supported && !directory) {
        const QByteArray bytes = target.toUtf8();
        supported = bytes.startsWith("https://") || bytes.startsWith("http://127.0.0.1:")
                    || bytes.startsWith("http://127.0.0.1/");
    } else if (supported) {
        supported = QFileInfo(target).isDir();
    }
    if (!supported) {
        reply.error(QStringLiteral("argument"), QStringLiteral("Unsupported target"));
        return;
    }
    const QUrl url = directory ? QUrl::fromLocalFile(target) : QUrl(target, QUrl::StrictMode);
    if (!_shell->open(url)) {
        reply.error(QStringLiteral("open"), QStringLiteral("The system could not open target"));
        return;
    }
    reply.success();
}

} // namespace desktop_host
