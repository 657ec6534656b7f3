/*
 * Turns error values of Qt's network, socket, process and file classes, and errno values, into
 * short Russian phrases. Each function is a switch that gathers errors a reader would not tell
 * apart under one phrase; most end in a general phrase with the numeric code for values that have
 * none of their own. Causes that occur in several tables share one constant, so they read the same
 * wherever they arise. The two functions at the end put a full sentence in front of such a phrase.
 */
#include "toolkit_errors.h"

#include <cerrno>

namespace quillon {

namespace {

// These strings are set up during program start, so a static initialiser in another source file
// must not call the functions below: it could run before the strings exist.
const QString kHostNotFound = QStringLiteral("сервер не найден");
const QString kRefused = QStringLiteral("соединение отклонено");
const QString kClosed = QStringLiteral("сервер закрыл соединение");
const QString kTimedOut = QStringLiteral("время ожидания истекло");
const QString kTls = QStringLiteral("не удалось установить защищённое соединение");
const QString kNetworkDown = QStringLiteral("сеть недоступна");
const QString kProxy = QStringLiteral("ошибка прокси-сервера");
const QString kAccess = QStringLiteral("нет доступа");
const QString kNotFound = QStringLiteral("файл или папка не найдены");

// The code is put into the suffix alone, before the two are joined, so a percent sign in `what` is
// left as it is. For 99 the suffix reads "(код 99)".
QString withCode(const QString &what, int code) { return what + QStringLiteral(" (код %1)").arg(code); }

} // namespace

QString networkErrorWording(QNetworkReply::NetworkError error)
{
    using E = QNetworkReply::NetworkError;
    // There is no default label, so a compiler that checks enum switches can point out a value Qt
    // adds later. Until it is listed, such a value leaves the switch and gets the general phrase
    // with its code.
    switch (error) {
    case E::NoError:
        return QStringLiteral("ошибки нет");
    case E::ConnectionRefusedError:
        return kRefused;
    case E::RemoteHostClosedError:
        return kClosed;
    case E::HostNotFoundError:
        return kHostNotFound;
    case E::TimeoutError:
    // A proxy that does not answer in time is worded as a timeout here, whereas socketErrorWording
    // counts it among the proxy errors.
    case E::ProxyTimeoutError:
        return kTimedOut;
    case E::OperationCanceledError:
        return QStringLiteral("запрос прерван");
    case E::SslHandshakeFailedError:
        return kTls;
    case E::TemporaryNetworkFailureError:
    case E::NetworkSessionFailedError:
    case E::BackgroundRequestNotAllowedError:
        return kNetworkDown;
    case E::TooManyRedirectsError:
        return QStringLiteral("слишком много перенаправлений");
    case E::InsecureRedirectError:
        return QStringLiteral("перенаправление на незащищённый адрес");
    case E::ProxyConnectionRefusedError:
    case E::ProxyConnectionClosedError:
    case E::ProxyNotFoundError:
    // A proxy asking for a login stays with the proxy errors; the same demand from the server
    // itself is worded below as no access.
    case E::ProxyAuthenticationRequiredError:
    case E::UnknownProxyError:
        return kProxy;
    case E::ContentAccessDenied:
    case E::AuthenticationRequiredError:
        return kAccess;
    case E::ContentNotFoundError:
        return QStringLiteral("адрес не найден на сервере");
    case E::ProtocolUnknownError:
    case E::ProtocolInvalidOperationError:
    case E::ProtocolFailure:
        return QStringLiteral("сервер ответил не по протоколу");
    // Client-side and server-side HTTP failures meet here: a conflict or a resource that is gone
    // reads the same as an internal server error, because in each case the server replied without
    // doing what was asked.
    case E::InternalServerError:
    case E::ServiceUnavailableError:
    case E::UnknownServerError:
    case E::ContentConflictError:
    case E::ContentGoneError:
    case E::ContentOperationNotPermittedError:
    case E::ContentReSendError:
    case E::OperationNotImplementedError:
        return QStringLiteral("сервер не выполнил запрос");
    // These say nothing about the cause, so the number in the general phrase is the only detail
    // left to report.
    case E::UnknownNetworkError:
    case E::UnknownContentError:
        break;
    }
    return withCode(QStringLiteral("ошибка сети"), int(error));
}

// networkErrorWording never yields this phrase: an error value alone cannot tell that the request
// went out whole, so the caller has to choose it.
QString unansweredWording()
{
    return QStringLiteral("сервер закрыл соединение, не ответив на запрос; выполнен ли он, неизвестно");
}

// Keeps to the pattern of networkErrorWording, but the enums number their errors differently, so a
// code in a message has meaning only together with the phrase before it.
QString socketErrorWording(QAbstractSocket::SocketError error)
{
    using E = QAbstractSocket::SocketError;
    switch (error) {
    case E::ConnectionRefusedError:
        return kRefused;
    case E::RemoteHostClosedError:
        return kClosed;
    case E::HostNotFoundError:
        return kHostNotFound;
    case E::SocketAccessError:
        return kAccess;
    case E::SocketTimeoutError:
        return kTimedOut;
    case E::NetworkError:
        return kNetworkDown;
    // Failed handshakes, errors inside the TLS library and unusable certificates or keys all come
    // down to no protected connection.
    case E::SslHandshakeFailedError:
    case E::SslInternalError:
    case E::SslInvalidUserDataError:
        return kTls;
    case E::ProxyAuthenticationRequiredError:
    case E::ProxyConnectionRefusedError:
    case E::ProxyConnectionClosedError:
    case E::ProxyConnectionTimeoutError:
    case E::ProxyNotFoundError:
    case E::ProxyProtocolError:
        return kProxy;
    case E::SocketResourceError:
        return QStringLiteral("не хватает ресурсов системы");
    case E::DatagramTooLargeError:
        return QStringLiteral("слишком большой пакет");
    case E::AddressInUseError:
        return QStringLiteral("адрес уже занят");
    case E::SocketAddressNotAvailableError:
        return QStringLiteral("адрес недоступен");
    case E::UnsupportedSocketOperationError:
    case E::OperationError:
        return QStringLiteral("операция не поддерживается");
    case E::TemporaryError:
        return QStringLiteral("временная ошибка сети");
    case E::UnfinishedSocketOperationError:
    // UnknownSocketError is -1 in Qt, so its message ends in "(код -1)".
    case E::UnknownSocketError:
        break;
    }
    return withCode(QStringLiteral("ошибка соединения"), int(error));
}

QString processErrorWording(QProcess::ProcessError error)
{
    switch (error) {
    // Qt reports a missing program and missing rights with this one value, so the phrase has to
    // name both.
    case QProcess::FailedToStart:
        return QStringLiteral("программа не запустилась: файл не найден или нет прав на запуск");
    case QProcess::Crashed:
        return QStringLiteral("программа аварийно завершилась");
    case QProcess::Timedout:
        return kTimedOut;
    case QProcess::WriteError:
        return QStringLiteral("не удалось передать данные программе");
    case QProcess::ReadError:
        return QStringLiteral("не удалось прочитать ответ программы");
    case QProcess::UnknownError:
        break;
    }
    // Unlike the other tables, this one ends without a code.
    return QStringLiteral("ошибка запуска программы");
}

QString fileErrorWording(QFileDevice::FileError error)
{
    switch (error) {
    case QFileDevice::NoError:
        return QStringLiteral("ошибки нет");
    case QFileDevice::ReadError:
        return QStringLiteral("ошибка чтения с диска");
    case QFileDevice::WriteError:
        return QStringLiteral("ошибка записи на диск");
    case QFileDevice::OpenError:
        return QStringLiteral("файл не открывается");
    case QFileDevice::PermissionsError:
        return kAccess;
    case QFileDevice::ResizeError:
        return QStringLiteral("не удалось изменить размер файла");
    case QFileDevice::RenameError:
        return QStringLiteral("не удалось переименовать файл");
    case QFileDevice::RemoveError:
        return QStringLiteral("не удалось удалить файл");
    case QFileDevice::CopyError:
        return QStringLiteral("не удалось скопировать файл");
    case QFileDevice::PositionError:
    case QFileDevice::AbortError:
    // A file timeout gets the general phrase and its number, not the shared timeout wording.
    case QFileDevice::TimeOutError:
    case QFileDevice::ResourceError:
    case QFileDevice::UnspecifiedError:
    case QFileDevice::FatalError:
        break;
    }
    return withCode(QStringLiteral("ошибка файла"), int(error));
}

// Expects errno as saved right after the failing call, since a later call may overwrite it. The
// argument is a plain int, so no compiler check shows which values are not listed; they reach the
// default and are reported by number.
QString systemErrorWording(int error)
{
    switch (error) {
    case ENOENT:
        return kNotFound;
    case EACCES:
    case EPERM:
        return kAccess;
    case EEXIST:
        return QStringLiteral("файл уже существует");
    case ENOTDIR:
        return QStringLiteral("часть пути не является папкой");
    case EISDIR:
        return QStringLiteral("это папка, а не файл");
    case ELOOP:
        return QStringLiteral("слишком много ссылок в пути");
    case ENOSPC:
        return QStringLiteral("на диске нет места");
    case EROFS:
        return QStringLiteral("диск доступен только для чтения");
    case EIO:
        return QStringLiteral("ошибка ввода-вывода");
    case EBUSY:
        return QStringLiteral("файл занят");
    case ENAMETOOLONG:
        return QStringLiteral("слишком длинный путь");
    case EMFILE:
    case ENFILE:
        return QStringLiteral("открыто слишком много файлов");
    case ENOTEMPTY:
        return QStringLiteral("папка не пуста");
    case EXDEV:
        return QStringLiteral("файл на другом диске");
    // A non-blocking flock gives this value when the lock is held elsewhere. On Linux EAGAIN is
    // the same number, so adding a case for it would not compile.
    case EWOULDBLOCK:
        return QStringLiteral("файл заблокирован");
    case EFBIG:
        return QStringLiteral("файл больше, чем здесь разрешено");
    case EDQUOT:
        return QStringLiteral("превышена дисковая квота");
    default:
        break;
    }
    return withCode(QStringLiteral("ошибка системы"), error);
}

// Takes an errno, not a QFileDevice::FileError. That enum converts to int silently, so a mix-up
// would compile: WriteError is 2, which as an errno on Linux is ENOENT and would read as a file
// not found.
QString fileSaveFailure(int error)
{
    return QStringLiteral("Не удалось сохранить файл на этом компьютере: ") + systemErrorWording(error);
}

// The counterpart for reads made through Qt, which is why it goes through fileErrorWording and not
// the errno table.
QString fileReadFailure(QFileDevice::FileError error)
{
    return QStringLiteral("Не удалось прочитать файл на этом компьютере: ") + fileErrorWording(error);
}

} // namespace quillon
