#pragma once

#include <QString>

#include <optional>

namespace quillon {

// Merges dictated text into a text field and undoes a preview on cancel,
// never overwriting what the owner typed meanwhile. Dictated text always
// goes at the end, after one space.
class DictationDraft {
public:
    explicit DictationDraft(QString initial) : _initial(initial), _rendered(std::move(initial)) {}

    // The base without trailing white space, one space when that is not
    // empty, then the text trimmed.
    static QString combined(const QString &base, const QString &text);

    // Each gives the new field text, or none when the owner edited the field.
    std::optional<QString> preview(const QString &current, const QString &partial);
    std::optional<QString> finish(const QString &current, const QString &final);
    // The text the field should show after a cancel.
    QString cancel(const QString &current) const;

    const QString &initial() const { return _initial; }
    const QString &rendered() const { return _rendered; }
    bool edited() const { return _edited; }
    bool previewed() const { return _previewed; }

private:
    QString _initial;
    QString _rendered;
    bool _edited = false;
    bool _previewed = false;
};

} // namespace quillon
