/*
 * Loads a shared library by path and hands out four of its C functions as typed pointers. The
 * constructor does the first load, so a bad path fails there; each getter then looks its function
 * up by name through resolve, which throws when it is missing.
 */
#include "speech_library.h"

#include <QLibrary>

namespace platform {

QString speechLibraryFileName() { return QStringLiteral("libpellicor_asr.so"); }

SpeechLibrary::SpeechLibrary(const QString &path) : _path(path)
{
    // QLibrary does not unload in its destructor, so the load outlasts this local object.
    QLibrary library(_path);
    if (!library.load())
        throw SpeechLibraryError(library.errorString());
}

void *SpeechLibrary::resolve(const char *name) const
{
    // The file was loaded by the constructor; this finds the same handle.
    QLibrary library(_path);
    QFunctionPointer function = library.resolve(name);
    if (!function)
        throw SpeechLibraryError(library.errorString());
    return reinterpret_cast<void *>(function);
}

AsrAllocFunction SpeechLibrary::alloc() const { return reinterpret_cast<AsrAllocFunction>(resolve("qv_asr_alloc")); }
AsrFreeFunction SpeechLibrary::free() const { return reinterpret_cast<AsrFreeFunction>(resolve("qv_asr_free")); }
AsrTranscribeFunction SpeechLibrary::transcribe() const
{
    return reinterpret_cast<AsrTranscribeFunction>(resolve("qv_asr_transcribe"));
}
AsrCancelFunction SpeechLibrary::cancel() const { return reinterpret_cast<AsrCancelFunction>(resolve("qv_asr_cancel")); }

} // namespace platform
