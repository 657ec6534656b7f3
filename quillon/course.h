#pragma once

#include "json_types.h"

#include <QString>
#include <QStringList>

#include <qcoro/qcorotask.h>

#include <vector>

namespace quillon {

// One lesson of the practice course. It holds its decoded object only and
// reads every property from it at each call, so what a screen draws is
// always the asset's own content. A property of the wrong form reads as
// empty rather than failing a redraw.
class Lesson {
public:
    explicit Lesson(Json object) : _object(std::move(object)) {}

    const Json &object() const { return _object; }
    // The lesson's key in the progress record ("L01" .. "L08").
    QString id() const;
    QString goal() const;
    QString why() const;
    // The card objects in asset order; an element that is not an object is
    // left out.
    std::vector<Json> cards() const;
    // The items of every "checklist" card, in card order; a check's position
    // in this list is the number its tick is kept under.
    QStringList checks() const;
    // The "code" of every "prompt" card joined by a blank line; empty
    // without such a card.
    QString prompt() const;

private:
    Json _object;
};

// The offline practice course, loaded once by the studio's start-up from
// the app's own asset and never changed afterwards.
class Course {
public:
    // The asset compiled into the app logic.
    static const QString kAssetPath;

    // A course without lessons; the studio's course comes from load().
    Course() = default;

    // Reads the asset (a test may name another file). Fails with FormatError
    // when the asset is missing, not JSON, not an object, or has no text
    // "version" or no array "lessons" of objects.
    static QCoro::Task<Course> load(QString assetPath = kAssetPath);

    const QString &version() const { return _version; }
    const std::vector<Lesson> &lessons() const { return _lessons; }
    // The whole decoded asset; the library reads "intro", "appendices" and
    // "sources" from it.
    const Json &asset() const { return _asset; }

private:
    QString _version;
    std::vector<Lesson> _lessons;
    Json _asset = Json::object();
};

} // namespace quillon
