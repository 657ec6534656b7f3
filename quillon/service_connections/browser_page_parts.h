#pragma once

// Shared pieces of the browser services page's part files.

#include "service_connections/browser_page.h"
#include "service_connections/page_parts.h"

#include <QPointer>
#include <QString>

#include <stdexcept>

class QDialog;
class QLabel;
class QPushButton;
class QVBoxLayout;
class QWidget;

namespace quillon::browserpage {

// Ends a flow whose page closed or went stale; the page never shows it.
struct PageGone : std::runtime_error {
    PageGone() : std::runtime_error("browser services page gone") {}
};

// Throws PageGone unless the page is still shown and its account current.
void ensureLive(const QPointer<BrowserServicesPage> &page);
bool live(const QPointer<BrowserServicesPage> &page);

// A dialog with its object name and bold title; the column to fill.
QDialog *frame(QWidget *parent, const QString &name, const QString &title, QVBoxLayout **column);
// The closing row under the frame's column: "Отмена" rejects; the filled
// button, which accepts, is given back.
QPushButton *buttons(QDialog *dialog, const QString &confirm, const QString &cancel = QStringLiteral("Отмена"));
// A single closing button that accepts.
QPushButton *closeButton(QDialog *dialog, QVBoxLayout *column, const QString &text = QStringLiteral("Закрыть"));
// Selectable, scrolling text in the column.
QLabel *selectableText(const QString &text, QDialog *dialog, QVBoxLayout *column);
// A dialog that shows `text` to select and copy, closed with "Закрыть".
BrowserServicesPage::DialogBuilder textDialog(QString name, QString title, QString text);
// A label in the error colour.
QLabel *errorLine(const QString &text, QWidget *parent);

using pageparts::shownText;
using pageparts::text;
using pageparts::texts;

} // namespace quillon::browserpage
