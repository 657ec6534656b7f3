#pragma once

#include "json_types.h"

#include <QObject>
#include <QString>

#include <qcoro/qcorotask.h>

#include <algorithm>
#include <functional>
#include <memory>
#include <optional>
#include <utility>
#include <vector>

namespace quillon {

// A lesson id of the course: "L01" .. "L08".
bool validId(const QString &text);

// A set that keeps its members in the order they came in.
template <typename T>
class OrderedSet {
public:
    bool contains(const T &value) const { return std::find(_items.begin(), _items.end(), value) != _items.end(); }
    // False when the value was there already.
    bool insert(const T &value)
    {
        if (contains(value))
            return false;
        _items.push_back(value);
        return true;
    }
    bool remove(const T &value)
    {
        const auto it = std::find(_items.begin(), _items.end(), value);
        if (it == _items.end())
            return false;
        _items.erase(it);
        return true;
    }
    bool empty() const { return _items.empty(); }
    std::size_t size() const { return _items.size(); }
    auto begin() const { return _items.begin(); }
    auto end() const { return _items.end(); }
    const std::vector<T> &items() const { return _items; }
    bool operator==(const OrderedSet &) const = default;

private:
    std::vector<T> _items;
};

// A map from lesson id that keeps its entries in the order they came in.
template <typename V>
class OrderedMap {
public:
    const V *find(const QString &key) const
    {
        for (const auto &entry : _entries) {
            if (entry.first == key)
                return &entry.second;
        }
        return nullptr;
    }
    V *find(const QString &key) { return const_cast<V *>(std::as_const(*this).find(key)); }
    bool contains(const QString &key) const { return find(key) != nullptr; }
    // The entry of the key, made empty at the end when there is none.
    V &operator[](const QString &key)
    {
        if (V *value = find(key))
            return *value;
        _entries.emplace_back(key, V{});
        return _entries.back().second;
    }
    bool remove(const QString &key)
    {
        const auto it = std::find_if(_entries.begin(), _entries.end(), [&key](const auto &e) { return e.first == key; });
        if (it == _entries.end())
            return false;
        _entries.erase(it);
        return true;
    }
    bool empty() const { return _entries.empty(); }
    std::size_t size() const { return _entries.size(); }
    auto begin() const { return _entries.begin(); }
    auto end() const { return _entries.end(); }
    bool operator==(const OrderedMap &) const = default;

private:
    std::vector<std::pair<QString, V>> _entries;
};

// The learner's marks in the practice course. All of them are the learner's
// own statements, which the file says in its "evidenceKind".
struct Progress {
    static constexpr qsizetype kMaxNoteLength = 10'000;

    OrderedSet<QString> exercises;          // trainer done
    OrderedMap<OrderedSet<int>> checks;     // ticked acceptance checks, positions 0..9
    OrderedSet<QString> challenges;         // independent task done
    OrderedMap<QString> notes;              // at most kMaxNoteLength UTF-16 code units each
    QString lastLesson = QStringLiteral("L01");
    QString os = QStringLiteral("Linux");   // "Linux", "Windows" or "macOS"

    // Reads a record leniently: unknown keys and "evidenceKind" are not
    // looked at. Throws FormatError with one of the messages below (or the
    // JSON reader's own for a text that is not JSON).
    static Progress parse(const QString &text);
    static Progress parse(const QByteArray &utf8);
    Json toJson() const;

    bool operator==(const Progress &) const = default;

    static const QString kUnsupportedVersion;
    static const QString kBadFormat;
    static const QString kBadChecks;
    static const QString kBadNote;
    static const QString kBadLessons;
};

// Keeps the record in "<folder>/progress.json" with its backup, a copy of
// each damaged file and the temporary file. These files make no link test: they
// hold only the learner's marks. Copies of a store share its save chain.
class ProgressStore {
public:
    explicit ProgressStore(QString folder);

    const QString &folder() const;

    // The record of the file, else of the backup, else the defaults; never
    // fails and writes nothing.
    QCoro::Task<Progress> load() const;
    // Encodes the record at once and saves it after the saves before it;
    // fails with the reason (a Russian text) when this save fails.
    QCoro::Task<> save(const Progress &progress);

    // Tests only: awaited by each save once its turn has come, before it
    // touches a file; a failure fails that save.
    void setBeforeWrite(std::function<QCoro::Task<>()> hook);

    struct Chain;

private:
    std::shared_ptr<Chain> _chain;
};

// The record in force for the screens: every change is applied at once,
// notified and saved; the status follows the save of the latest change.
class ProgressController : public QObject {
    Q_OBJECT
public:
    static const QString kSaveFailed;

    ProgressController(Progress progress, ProgressStore store, QObject *parent = nullptr);

    const Progress &progress() const { return _progress; }
    const ProgressStore &store() const { return _store; }
    bool saving() const { return _saving; }
    const std::optional<QString> &saveError() const { return _saveError; }
    int revision() const { return _revision; }

    // Trainer and independent task done, and every check 0 .. checkCount-1 ticked.
    bool completed(const QString &lessonId, int checkCount) const;
    // Every edit of the record goes through here.
    void change(const std::function<void(Progress &)> &mutation);
    // Replaces the record with the text's and saves it; a text that does not
    // parse throws its FormatError and changes nothing.
    void importProgress(const QString &text);

Q_SIGNALS:
    void changed();

private:
    QCoro::Task<> awaitSave(QCoro::Task<> save, int number);

    Progress _progress;
    ProgressStore _store;
    bool _saving = false;
    std::optional<QString> _saveError;
    int _revision = 0;
};

} // namespace quillon
