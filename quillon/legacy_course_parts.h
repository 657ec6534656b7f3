/*
 * Declares the helpers that the course screens share for colours, card data and sizes. Qt classes
 * are only forward declared, so a source file has to include the headers of those it uses.
 */
#pragma once

#include "course.h"

#include <QRgb>
#include <QtGlobal>

#include <initializer_list>

class QColor;
class QDialog;
class QLabel;
class QPlainTextEdit;
class QScrollArea;
class QString;
class QWidget;

namespace quillon::legacy_course_parts {

QString css(const QColor &color);
void paintMuted(QLabel *label);
void paintOnAccent(QLabel *label);
QLabel *iconTile(const QString &icon, QRgb colour, QRgb tile, int size, QWidget *parent);
bool hasType(const Json &card, std::initializer_list<const char *> types);
QString cardTitle(const Json &card, const QString &fallback);
QString textOf(const Json &value);
void centreColumn(QScrollArea *area, QWidget *content, int widest, int padding);
void fitLines(QPlainTextEdit *field, int fewest, int most);
// The limit is in UTF-16 units, and the result may be one unit shorter.
void limitLength(QPlainTextEdit *field, qsizetype limit);
QDialog *courseDialog(QWidget *parent, const QString &name, const QString &title, int widest);

} // namespace quillon::legacy_course_parts
