#include "service_connections/browser_services.h"

#include "crypto.h"
#include "marlevet.h"
#include "shared_flight.h"

#include <QDir>
#include <QFileInfo>

#include <map>

namespace quillon {

namespace {

const QString kAccountChanged = QStringLiteral("Аккаунт изменился. Откройте подключения заново");
const QString kIncompatible = QStringLiteral("Для подключения почты требуется совместимое обновление Зельворы");
const QString kLeaseEnded = QStringLiteral("Допуск закончился. Проверьте результат");
const QString kTaskChanged = QStringLiteral("Поручение изменилось. Старый результат не выдан");
const QString kConnectionLost = QStringLiteral("Связь прервалась. Проверьте результат; повтор не выполнялся");
const QString kScopeChangedCode = QStringLiteral("connection_owner_scope_changed");
const QString kActionPath = QStringLiteral("/api/connections/action");
const QString kPost = QStringLiteral("POST");

// Entries are replaced, never removed.
std::map<QString, std::shared_ptr<BrowserServiceSession>> &sessions()
{
    static std::map<QString, std::shared_ptr<BrowserServiceSession>> table;
    return table;
}

QString tableKey(const QString &directory)
{
    return QDir::cleanPath(QFileInfo(directory).absoluteFilePath());
}

const std::map<QString, QString> &errorTable()
{
    static const std::map<QString, QString> table = {
        {QStringLiteral("windows_document_components_not_included"),
         QStringLiteral("Распознавание сканов на Linux ещё не включено в этот комплект.")},
        {QStringLiteral("document_sandbox_or_format_unavailable"),
         QStringLiteral("Не удалось безопасно открыть этот формат документа.")},
        {QStringLiteral("document_local_reader_not_available"),
         QStringLiteral("На выбранном ПК нет необходимого средства чтения документа.")},
        {QStringLiteral("document_ocr_language_not_available"),
         QStringLiteral("Нет установленного языка распознавания текста.")},
        {QStringLiteral("calendar_all_day_end_not_proven"),
         QStringLiteral("Не удалось определить, как сайт считает последний день события.")},
        {QStringLiteral("calendar_all_day_changed"),
         QStringLiteral("Сайт изменил режим события на весь день. Сохранение не подтверждено.")},
        {QStringLiteral("service_selection_expired"),
         QStringLiteral("Выбор устарел. Получите новый список объектов.")},
        {QStringLiteral("service_mailbox_changed_during_scan"),
         QStringLiteral("Папка изменилась во время обхода. Полнота не подтверждена; начните новый просмотр.")},
        {QStringLiteral("service_next_page_not_proven"),
         QStringLiteral("Не удалось подтвердить переход на следующую страницу.")},
        {QStringLiteral("service_scan_expired"),
         QStringLiteral("Обход устарел или был остановлен. Начните новый просмотр.")},
        {QStringLiteral("service_virtual_list_requires_supported_paging"),
         QStringLiteral("Список подгружается особым способом. Полный обход этого интерфейса ещё не подтверждён.")},
        {QStringLiteral("site_control_missing"),
         QStringLiteral("Не удалось распознать нужную кнопку. Действие остановлено.")},
        {QStringLiteral("site_control_ambiguous"),
         QStringLiteral("На странице несколько подходящих элементов. Нужна проверка интерфейса.")},
        {QStringLiteral("unknown_requires_review"),
         QStringLiteral("Сначала проверьте результат предыдущего действия. Автоматического повтора нет.")},
        {QStringLiteral("artifact_expired"),
         QStringLiteral("Срок хранения подготовленного файла истёк. Выберите или скачайте его заново.")},
        {QStringLiteral("artifact_quota_exceeded"),
         QStringLiteral("Заполнено временное хранилище файлов или превышен размер файла.")},
        {QStringLiteral("artifact_not_admitted_for_task"),
         QStringLiteral("Этот файл не передан помощнику в разрешённом контексте.")},
        {QStringLiteral("document_format_not_supported"),
         QStringLiteral("Текст этого формата пока не поддерживается.")},
        {QStringLiteral("document_text_missing_no_ocr"),
         QStringLiteral("В документе не найден текст. Распознавание изображений пока не подключено.")},
        {QStringLiteral("pdf_text_reader_not_available"),
         QStringLiteral("На исполняющем ПК пока нет доступного компонента чтения PDF.")},
        {QStringLiteral("document_text_too_large"),
         QStringLiteral("Извлечённый текст превышает допустимый размер. Он не обрезался.")},
        {QStringLiteral("file_name_not_proven"),
         QStringLiteral("Сервис не подтвердил имя выбранного файла для скачивания.")},
        {QStringLiteral("file_download_identity_changed"),
         QStringLiteral("Скачанный файл не совпал с выбранным. Результат не подтверждён.")},
        {QStringLiteral("mail_attachment_layout_not_supported"),
         QStringLiteral("Не удалось распознать область вложений. Письмо не отправлялось повторно.")},
        {QStringLiteral("mail_attachment_metadata_not_proven"),
         QStringLiteral("Сервис не подтвердил состав вложений.")},
        {QStringLiteral("mail_attachment_bytes_changed"),
         QStringLiteral("Байты вложения не совпали с выбранным файлом.")},
        {QStringLiteral("calendar_guest_layout_not_supported"),
         QStringLiteral("Не удалось безопасно распознать участников события.")},
        {QStringLiteral("calendar_recurrence_layout_not_supported"),
         QStringLiteral("Форма повторения требует поддержки этого интерфейса.")},
        {QStringLiteral("calendar_event_identity_not_proven"),
         QStringLiteral("Сервис не подтвердил выбранное событие. Изменение остановлено.")},
        {QStringLiteral("connection_read_dependency_required"),
         QStringLiteral("Этому действию требуется также чтение выбранного ресурса.")},
        {QStringLiteral("connection_download_dependency_required"),
         QStringLiteral("Для проверки загрузки требуется также разрешение скачивания.")},
        {QStringLiteral("mail_search_results_not_confirmed"),
         QStringLiteral("Сайт не подтвердил обновление поиска. Старый список писем не показан.")},
        {QStringLiteral("mail_search_wait_for_idle"),
         QStringLiteral("Почта ещё загружается. Дождитесь завершения загрузки.")},
        {QStringLiteral("mail_search_state_ambiguous"),
         QStringLiteral("Сайт показал противоречивый результат поиска. Нужна повторная проверка.")},
        {QStringLiteral("mail_pending_work_requires_review"),
         QStringLiteral("Сначала подтвердите или остановите подготовленное действие и проверьте неизвестный результат.")},
        {QStringLiteral("resource_profile_not_ready"),
         QStringLiteral("Этот сервис ещё не поддерживается выбранным способом подключения.")},
        {QStringLiteral("resource_site_changed"),
         QStringLiteral("Открылась другая страница. Проверьте вход в выбранный сервис.")},
        {QStringLiteral("resource_layout_not_supported"),
         QStringLiteral("Не удалось распознать страницу сервиса. Пустой список не выдаётся за результат.")},
        {QStringLiteral("resource_empty_or_layout_unconfirmed"),
         QStringLiteral("Не удалось подтвердить список или его отсутствие. Диск и календарь не считаются пустыми.")},
        {QStringLiteral("resource_loading"),
         QStringLiteral("Сервис ещё загружает данные.")},
        {QStringLiteral("resource_page_changed"),
         QStringLiteral("Страница изменилась во время чтения. Устаревшие данные не показаны.")},
        {QStringLiteral("resource_result_too_large"),
         QStringLiteral("Список слишком большой для ответа. Данные не обрезались.")},
        {QStringLiteral("resource_item_text_not_supported"),
         QStringLiteral("Не удалось прочитать полную подпись файла или события.")},
        {QStringLiteral("file_selection_expired"),
         QStringLiteral("Список файлов устарел. Получите его заново.")},
        {QStringLiteral("file_identity_not_proven"),
         QStringLiteral("Сайт не подтвердил, что открыт выбранный файл.")},
        {QStringLiteral("file_text_not_supported_or_too_large"),
         QStringLiteral("Формат просмотра не поддерживается или текст слишком большой. Данные не обрезались.")},
        {QStringLiteral("file_page_changed"),
         QStringLiteral("Документ изменился во время чтения. Получите свежий список.")},
        {QStringLiteral("calendar_timezone_not_proven"),
         QStringLiteral("Не удалось подтвердить часовой пояс календаря.")},
        {QStringLiteral("calendar_destination_not_proven"),
         QStringLiteral("Не удалось подтвердить календарь назначения.")},
        {QStringLiteral("calendar_date_format_not_proven"),
         QStringLiteral("Формат даты на сайте требует поддержки. Событие не сохранялось повторно.")},
        {QStringLiteral("calendar_time_format_not_proven"),
         QStringLiteral("Формат времени на сайте требует поддержки.")},
        {QStringLiteral("calendar_layout_not_supported"),
         QStringLiteral("Не удалось распознать форму события.")},
    };
    return table;
}

bool capability(const Json &reply, const char *key, int value)
{
    const auto found = reply.find(key);
    return found != reply.end() && found->is_number_integer() && found->get<qint64>() == value;
}

Json actionBody(const QString &operation, Json args)
{
    Json body = Json::object();
    body["operation"] = operation.toStdString();
    body["args"] = std::move(args);
    return body;
}

// {"binding": binding} followed by the caller's args.
Json boundArgs(const QString &binding, const Json &args)
{
    Json merged = Json::object();
    merged["binding"] = binding.toStdString();
    for (auto it = args.begin(); it != args.end(); ++it) {
        if (it.key() != "binding")
            merged[it.key()] = it.value();
    }
    return merged;
}

void put(Json &) {}

template <typename V, typename... Rest>
void put(Json &value, const char *key, V &&member, Rest &&...rest)
{
    value[key] = Json(std::forward<V>(member));
    put(value, std::forward<Rest>(rest)...);
}

// An object of the key and value pairs, in their order.
template <typename... T>
Json members(T &&...items)
{
    Json value = Json::object();
    put(value, std::forward<T>(items)...);
    return value;
}

} // namespace

QString browserServicesError(const std::exception &failure)
{
    if (const auto *host = dynamic_cast<const BrowserLocalFailure *>(&failure)) {
        const auto found = errorTable().find(host->code());
        return found == errorTable().end() ? host->text() : found->second;
    }
    if (const auto *format = dynamic_cast<const FormatError *>(&failure))
        return format->text();
    return kConnectionLost;
}

QString browserServicesError(const std::exception_ptr &failure)
{
    try {
        std::rethrow_exception(failure);
    } catch (const std::exception &e) {
        return browserServicesError(e);
    } catch (...) {
        return kConnectionLost;
    }
}

// One bind at the host, shared by every caller that waits for it.
struct BrowserServiceSession::Binding {
    std::shared_ptr<SharedFlight> flight;
    QString text;
};

BrowserServiceSession::BrowserServiceSession(QString directory, QString scope, ScopeFunction currentScope)
    : _directory(std::move(directory)),
      _scope(std::move(scope)),
      _currentScope(std::move(currentScope)),
      _owner(_directory, false),
      _executor(_directory, true)
{
}

bool BrowserServiceSession::_current() const
{
    if (_closed)
        return false;
    const auto now = _currentScope ? _currentScope() : std::nullopt;
    return now && *now == _scope;
}

std::shared_ptr<BrowserServiceSession> BrowserServiceSession::acquire(const QString &directory, const QString &scope,
                                                                      ScopeFunction currentScope)
{
    auto &table = sessions();
    const QString key = tableKey(directory);
    const auto found = table.find(key);
    if (found != table.end() && found->second->_scope == scope && found->second->_current())
        return found->second;
    auto session = std::make_shared<BrowserServiceSession>(directory, scope, std::move(currentScope));
    if (found != table.end())
        session->_predecessorClose = found->second->close();
    table[key] = session;
    return session;
}

std::shared_ptr<BrowserServiceSession> BrowserServiceSession::existing(const QString &directory, const QString &scope)
{
    auto &table = sessions();
    const auto found = table.find(tableKey(directory));
    if (found == table.end() || found->second->_closed || found->second->_scope != scope)
        return nullptr;
    return found->second;
}

void BrowserServiceSession::synchronize(const QString &directory, const QString &scope)
{
    auto &table = sessions();
    const auto found = table.find(tableKey(directory));
    if (found != table.end() && found->second->_scope != scope)
        found->second->close();
}

void BrowserServiceSession::ensureCurrent() const
{
    if (!_current())
        throw FormatError(QStringLiteral("owner scope changed"), kAccountChanged);
}

std::optional<BrowserLease> BrowserServiceSession::leaseOf(const QString &connectionId) const
{
    const auto found = _leases.find(connectionId);
    if (found == _leases.end())
        return std::nullopt;
    return found->second;
}

// ---- binding and actions ------------------------------------------------------

QCoro::Task<> BrowserServiceSession::_bind(std::shared_ptr<Binding> binding)
{
    auto self = shared_from_this();
    co_await Marlevet::ensure(_directory);
    const Json capabilities = co_await _owner.request(QStringLiteral("/api/connections/capabilities"));
    ensureCurrent();
    if (!capability(capabilities, "protocol", 1) || !capability(capabilities, "mail_protocol", 1))
        throw FormatError(QStringLiteral("host protocols"), kIncompatible);
    _capabilities.mailBody = capability(capabilities, "mail_body_protocol", 1);
    _capabilities.mailSearch = capability(capabilities, "mail_search_protocol", 1);
    _capabilities.resourceRead = capability(capabilities, "resource_read_protocol", 1);
    _capabilities.calendarWrite = capability(capabilities, "calendar_write_protocol", 1);
    _capabilities.fileBody = capability(capabilities, "file_body_protocol", 1);
    _capabilities.serviceExtended = capability(capabilities, "service_extended_protocol", 1);
    _capabilities.calendarDetails = capability(capabilities, "calendar_details_protocol", 2);
    Json args = Json::object();
    args["scope"] = resourceHash(_scope.toUtf8()).toStdString();
    const Json reply = co_await _owner.request(kActionPath, kPost, actionBody(QStringLiteral("bind"), std::move(args)));
    const auto text = reply.find("binding");
    if (text == reply.end() || !text->is_string())
        throw FormatError(QStringLiteral("bind reply without binding"), browser_text::general);
    binding->text = QString::fromStdString(text->get<std::string>());
}

QCoro::Task<QString> BrowserServiceSession::binding()
{
    auto self = shared_from_this();
    if (_predecessorClose)
        co_await SharedFlight::wait(_predecessorClose);
    ensureCurrent();
    if (!_binding) {
        auto fresh = std::make_shared<Binding>();
        _binding = fresh;
        fresh->flight = SharedFlight::launch(_bind(fresh));
    }
    const std::shared_ptr<Binding> awaited = _binding;
    try {
        co_await SharedFlight::wait(awaited->flight);
    } catch (...) {
        if (_binding == awaited)
            _binding.reset();
        throw;
    }
    // A session that closed or lost its scope meanwhile keeps the binding,
    // so that its close still unbinds it.
    ensureCurrent();
    _boundFingerprint = _owner.connectionDigest();
    // A copy: the task's promise would move from a named member.
    QString text = awaited->text;
    co_return text;
}

QCoro::Task<Json> BrowserServiceSession::call(QString operation, Json args)
{
    auto self = shared_from_this();
    bool repeated = false;
    for (;;) {
        const QString bindingText = co_await binding();
        const std::shared_ptr<Binding> used = _binding;
        try {
            Json reply = co_await _owner.request(kActionPath, kPost, actionBody(operation, boundArgs(bindingText, args)));
            ensureCurrent();
            co_return reply;
        } catch (const BrowserLocalFailure &failure) {
            if (failure.code() != kScopeChangedCode)
                throw BrowserLocalFailure(failure.code(), browserServicesError(failure));
            const bool changed = _boundFingerprint && _owner.connectionDigest() != _boundFingerprint;
            if (_binding == used)
                _binding.reset();
            ensureCurrent();
            if (!changed || operation != QLatin1String("list") || repeated)
                throw;
        }
        repeated = true;
    }
}

QCoro::Task<std::vector<Json>> BrowserServiceSession::accounts()
{
    auto self = shared_from_this();
    const Json reply = co_await call(QStringLiteral("list"));
    const auto found = reply.find("connections");
    if (found == reply.end() || !found->is_array())
        throw FormatError(QStringLiteral("list without connections"), browser_text::general);
    std::vector<Json> connections;
    for (const Json &connection : *found) {
        if (!connection.is_object())
            throw FormatError(QStringLiteral("connection not an object"), browser_text::general);
        connections.push_back(connection);
    }
    co_return connections;
}

// ---- leases and the executor --------------------------------------------------

QCoro::Task<> BrowserServiceSession::lease(QString connectionId, QString task, bool agent)
{
    auto self = shared_from_this();
    Json args = members("connection_id", connectionId.toStdString(), "task_binding", task.toStdString());
    const Json reply = co_await call(QStringLiteral("issue_lease"), std::move(args));
    const auto token = reply.find("lease");
    if (token == reply.end() || !token->is_string())
        throw FormatError(QStringLiteral("lease reply without lease"), browser_text::general);
    _leases[connectionId] = BrowserLease{agent, task, QString::fromStdString(token->get<std::string>())};
    if (agent)
        _assistantConnections.insert(connectionId);
    else
        _assistantConnections.erase(connectionId);
}

QCoro::Task<Json> BrowserServiceSession::execute(QString connectionId, QString operation, Json args)
{
    auto self = shared_from_this();
    ensureCurrent();
    const std::optional<BrowserLease> taken = leaseOf(connectionId);
    if (!taken)
        throw FormatError(QStringLiteral("no lease"), kLeaseEnded);
    Json body = Json::object();
    body["lease"] = taken->token.toStdString();
    body["connection_id"] = connectionId.toStdString();
    body["operation"] = operation.toStdString();
    body["args"] = std::move(args);
    Json reply;
    try {
        reply = co_await _executor.request(QStringLiteral("/executor/connection"), kPost, std::move(body));
    } catch (const BrowserLocalFailure &failure) {
        throw BrowserLocalFailure(failure.code(), browserServicesError(failure));
    }
    ensureCurrent();
    if (leaseOf(connectionId) != taken)
        throw FormatError(QStringLiteral("lease changed"), kTaskChanged);
    co_return reply;
}

QCoro::Task<> BrowserServiceSession::stop(QString connectionId)
{
    auto self = shared_from_this();
    _leases.erase(connectionId);
    _assistantConnections.erase(connectionId);
    Json args = members("connection_id", connectionId.toStdString());
    co_await call(QStringLiteral("stop"), std::move(args));
}

QCoro::Task<> BrowserServiceSession::cancelAgentTasks()
{
    auto self = shared_from_this();
    const std::set<QString> marked = _assistantConnections;
    for (const QString &connectionId : marked) {
        const std::optional<BrowserLease> current = leaseOf(connectionId);
        if (!current || !current->agent)
            continue;
        try {
            co_await stop(connectionId);
        } catch (...) {
            // One failed stop does not keep the others running.
        }
    }
}

bool BrowserServiceSession::_owns(const QString &connectionId, const QString &task, bool agent) const
{
    if (_closed)
        return false;
    const std::optional<BrowserLease> current = leaseOf(connectionId);
    return current && current->task == task && current->agent == agent;
}

bool BrowserServiceSession::ownsAgentLease(const QString &connectionId, const QString &task) const
{
    return _owns(connectionId, task, true);
}

bool BrowserServiceSession::ownsOwnerLease(const QString &connectionId, const QString &task) const
{
    return _owns(connectionId, task, false);
}

QCoro::Task<Json> BrowserServiceSession::_readAgent(QString connectionId, QString task, QString reference, bool file)
{
    auto self = shared_from_this();
    ensureCurrent();
    if (!(file ? _capabilities.fileBody : _capabilities.mailBody))
        throw FormatError(QStringLiteral("body protocol"),
                          file ? QStringLiteral("Обновите браузерную службу для чтения файлов")
                               : QStringLiteral("Обновите браузерную службу для чтения писем помощником"));
    if (!ownsAgentLease(connectionId, task))
        throw FormatError(QStringLiteral("listing lease"),
                          file ? QStringLiteral("Список файлов устарел. Получите новый список в этом поручении")
                               : QStringLiteral("Список писем устарел. Получите новый список в этом поручении"));
    Json args = members("ref", reference.toStdString());
    const QString operation = file ? QStringLiteral("files.read") : QStringLiteral("mail.read");
    co_return co_await execute(connectionId, operation, std::move(args));
}

QCoro::Task<Json> BrowserServiceSession::readAgentMessage(QString connectionId, QString task, QString reference)
{
    return _readAgent(std::move(connectionId), std::move(task), std::move(reference), false);
}

QCoro::Task<Json> BrowserServiceSession::readAgentFile(QString connectionId, QString task, QString reference)
{
    return _readAgent(std::move(connectionId), std::move(task), std::move(reference), true);
}

QCoro::Task<Json> BrowserServiceSession::mail(QString connectionId, QString operation, Json args)
{
    return call(QStringLiteral("mail"), members("connection_id", connectionId.toStdString(), "operation",
                                                operation.toStdString(), "args", std::move(args)));
}

QCoro::Task<Json> BrowserServiceSession::resource(QString connectionId, QString resource, QString operation, Json args)
{
    return call(QStringLiteral("resource"),
                members("connection_id", connectionId.toStdString(), "resource", resource.toStdString(), "operation",
                        operation.toStdString(), "args", std::move(args)));
}

QCoro::Task<Json> BrowserServiceSession::extended(QString connectionId, QString resource, QString action, Json args)
{
    auto self = shared_from_this();
    co_await binding();
    if (!_capabilities.serviceExtended)
        throw FormatError(QStringLiteral("extended protocol"),
                          QStringLiteral("Обновите браузерную службу для расширенных действий"));
    Json body = members("connection_id", connectionId.toStdString(), "resource", resource.toStdString(), "action",
                        action.toStdString(), "args", std::move(args));
    co_return co_await call(QStringLiteral("extended"), std::move(body));
}

// ---- close --------------------------------------------------------------------

std::shared_ptr<SharedFlight> BrowserServiceSession::close()
{
    if (!_closeFlight) {
        _closed = true;
        _leases.clear();
        _assistantConnections.clear();
        _closeFlight = SharedFlight::launch(_close());
    }
    return _closeFlight;
}

QCoro::Task<> BrowserServiceSession::_close()
{
    auto self = shared_from_this();
    try {
        if (_predecessorClose)
            co_await SharedFlight::wait(_predecessorClose);
    } catch (...) {
    }
    const std::shared_ptr<Binding> bound = _binding;
    if (!bound)
        co_return;
    try {
        co_await SharedFlight::wait(bound->flight);
        Json args = Json::object();
        args["binding"] = bound->text.toStdString();
        co_await _owner.request(kActionPath, kPost, actionBody(QStringLiteral("unbind"), std::move(args)));
    } catch (...) {
        // The host forgets a binding it cannot reach anyway.
    }
}

} // namespace quillon
