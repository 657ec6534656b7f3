#pragma once

// The frame the service pages share: a top bar with the page's title, the
// notice shown in place of a page whose account changed, and the scrolling
// body the page draws its cards into.

#include <QString>

#include <qcoro/qcorotask.h>

#include <functional>
#include <optional>

class QHBoxLayout;
class QLabel;
class QScrollArea;
class QVBoxLayout;
class QWidget;

namespace quillon {

// The bar is added to `layout`; the caller adds its own buttons to the row it gives back.
QHBoxLayout *servicePageBar(QWidget *page, QVBoxLayout *layout, const QString &title, const QString &titleName);

// Hidden until the page's account changes.
QLabel *servicePageStaleNotice(QWidget *page, QVBoxLayout *layout, const QString &text, const QString &name);

// The body's column, which ends in a stretch; `scroll` is the area that holds it.
QVBoxLayout *servicePageBody(QWidget *page, QVBoxLayout *layout, const QString &scrollName, QScrollArea **scroll);

// Runs one action of a page; what went wrong, as the owner reads it: the
// FormatError's own text, for any other failure `fallback`.
QCoro::Task<std::optional<QString>> servicePageFailure(std::function<QCoro::Task<>()> action, QString fallback);

} // namespace quillon
