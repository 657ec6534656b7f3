#pragma once

#include <QString>

#include <qcoro/qcorotask.h>

namespace quillon {

// "conversation-source-owner.json": binds a profile's local conversations to
// one network account ("<relay base>|<network id>").
extern const char kArchiveOwnerFile[];

// What an owner file holds, read without following links.
struct ArchiveOwnerRecord {
    enum class State { Linked, Unreadable, NoScope, Scoped };
    State state = State::Unreadable;
    QString scope; // when Scoped
};
ArchiveOwnerRecord readArchiveOwner(const QString &path);

// Makes sure the profile belongs to `scope`, claiming it when unclaimed. A
// claim never rewrites or removes an existing file; a temporary sibling left
// by an interrupted claim blocks every claim until the owner checks it.
// Fails with a UserError:
//   "Некорректная привязка истории"  a link in place of the file or its sibling
//   "История принадлежит другой сети"  the file names another scope
//   "Незавершённая привязка истории требует проверки"  a leftover sibling
//   "Не удалось проверить владельца локальной истории"  an unreadable file
// The check never waits inside, so claims of one profile cannot interleave.
QCoro::Task<> ensureArchiveOwner(QString profileDirectory, QString scope);

} // namespace quillon
