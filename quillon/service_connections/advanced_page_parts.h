#pragma once

// Small readers of the browser host's replies and the page's guard after
// every wait, shared by the advanced page's files.

#include "errors.h"
#include "json_types.h"
#include "service_connections/advanced_page.h"

#include <QDialog>
#include <QPointer>
#include <QString>

#include <stdexcept>
#include <string>
#include <vector>

namespace quillon::advancedparts {

inline const QString kScreenGone = QStringLiteral("Экран закрыт или аккаунт изменился");

// The page is still shown and its account current.
inline void guard(const QPointer<AdvancedServicesPage> &self)
{
    if (!self)
        throw FormatError(QStringLiteral("advanced page gone"), kScreenGone);
    self->ensure();
}

inline QString textOf(const Json &object, const char *key)
{
    const auto found = object.is_object() ? object.find(key) : object.end();
    return found != object.end() && found->is_string() ? QString::fromStdString(found->get<std::string>()) : QString();
}

inline bool isText(const Json &object, const char *key)
{
    const auto found = object.find(key);
    return found != object.end() && found->is_string();
}

inline bool isTrue(const Json &object, const char *key)
{
    const auto found = object.find(key);
    return found != object.end() && found->is_boolean() && found->get<bool>();
}

// The reply's list of maps; any other shape is a reply the page cannot use.
inline std::vector<Json> mapsOf(const Json &reply, const char *key)
{
    const auto found = reply.find(key);
    if (!reply.is_object() || found == reply.end() || !found->is_array())
        throw std::runtime_error(std::string("advanced reply without the list ") + key);
    std::vector<Json> maps;
    for (const Json &entry : *found) {
        if (!entry.is_object())
            throw std::runtime_error(std::string("advanced reply with a non-map in ") + key);
        maps.push_back(entry);
    }
    return maps;
}

// A dialog that shows `content` under its title and closes with "Закрыть".
QDialog *closingDialog(QWidget *parent, const QString &name, const QString &title, QWidget *content);

} // namespace quillon::advancedparts
