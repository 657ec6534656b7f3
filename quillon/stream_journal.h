#pragma once

#include "json_types.h"

#include <QString>

#include <optional>
#include <vector>

namespace quillon {

// The answer that is streaming into a chat (with the running turn's answers
// that finished meanwhile), kept beside the profile's store while it
// streams: the store is written whole, which costs too much to repeat every
// second of a stream (bench/stream_save). A save of the store takes the
// answers in and clears this file; a start that finds it brings them back
// into their chat.
//
// File <profile>/streamed-answer.json:
//   {"schema": 1, "project_id": <project id>, "messages": [<chat message>, ...]}
class StreamJournal {
public:
    struct Kept {
        QString projectId;
        std::vector<Json> messages;
    };

    explicit StreamJournal(const QString &profileDirectory);

    QString path() const { return _path; }
    // Replaces what is kept; throws FileError.
    void write(const QString &projectId, const std::vector<Json> &messages) const;
    // None when nothing is kept; throws FormatError for a damaged file and
    // FileError for one that cannot be read.
    std::optional<Kept> read() const;
    void clear() const;
    // A file that cannot be read goes aside to streamed-answer.damaged.json,
    // so the next stream does not write over it.
    void setAside() const;

    static constexpr std::size_t kMaxBytes = 16 * 1024 * 1024;

private:
    QString _profile;
    QString _path;
};

// The kept `streamed` messages in `messages`: each replaces the chat's
// message of the same item, or is added at the end when the chat has none.
void mergeStreamedMessages(std::vector<Json> &messages, const std::vector<Json> &streamed);

} // namespace quillon
