#pragma once

#include <QString>
#include <QWidget>

namespace quillon {

// The page of the local messaging service's accounts and permissions, on
// one folder.
class MessagingSettings : public QWidget {
    Q_OBJECT
public:
    explicit MessagingSettings(const QString &folder, QWidget *parent = nullptr);
    const QString &folder() const { return _folder; }
    void dispose();

private:
    QString _folder;
};

} // namespace quillon
