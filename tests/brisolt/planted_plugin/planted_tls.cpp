// A Qt plugin for the TLS backend's interface that a test plants where a
// program might look for plugins. Being loaded is all it does: it leaves the
// file "<its own path>.loaded" behind.

#include <QObject>
#include <QtPlugin>

#include <dlfcn.h>

#include <fstream>
#include <string>

namespace {

[[gnu::constructor]] void markLoaded()
{
    Dl_info info{};
    if (dladdr(reinterpret_cast<void *>(&markLoaded), &info) != 0 && info.dli_fname)
        std::ofstream(std::string(info.dli_fname) + ".loaded") << "loaded\n";
}

} // namespace

class PlantedTls : public QObject {
    Q_OBJECT
    Q_PLUGIN_METADATA(IID "org.qt-project.Qt.QTlsBackend")
};

#include "planted_tls.moc"
