#pragma once

#include <QString>

#include <cstdint>
#include <stdexcept>

namespace platform {

// The outside speech-recognition library, loaded by path at run time. These
// are the four C functions the app relies on; the library is not ours, so
// only their shapes are declared here.
using AsrAllocFunction = void *(*)(std::int32_t bytes);
using AsrFreeFunction = void (*)(void *pointer);
using AsrTranscribeFunction = std::int32_t (*)(const char *modelPath, const float *samples, std::int32_t sampleCount,
                                               char *output, std::int32_t outputCapacity);
using AsrCancelFunction = void (*)();

// This platform's file name of the library beside the program.
QString speechLibraryFileName();

// The loader's refusal: a library or function that cannot be found.
class SpeechLibraryError : public std::runtime_error {
public:
    explicit SpeechLibraryError(const QString &detail) : std::runtime_error(detail.toStdString()) {}
};

// One load of the library; the functions stay usable while it lives. A
// load is counted by the system, so loads in two threads do not disturb
// each other, and nothing is unloaded when it goes.
class SpeechLibrary {
public:
    // Throws SpeechLibraryError when the file cannot be loaded.
    explicit SpeechLibrary(const QString &path);

    // Each throws SpeechLibraryError when the library lacks the function.
    AsrAllocFunction alloc() const;
    AsrFreeFunction free() const;
    AsrTranscribeFunction transcribe() const;
    AsrCancelFunction cancel() const;

private:
    void *resolve(const char *name) const;

    QString _path;
};

} // namespace platform
