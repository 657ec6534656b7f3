#pragma once

// Browser and document tool kits laid out in a test's data folder as an
// installer would leave them: the binding, the kit copy named after the
// binding digest and an interpreter file the binding pins.

#include "test_support.h"

#include "quillon/browser_tools.h"
#include "quillon/crypto.h"
#include "quillon/document_tools.h"
#include "quillon/json_types.h"

#include <QDir>
#include <QFileInfo>

namespace tooltest {

using quillon::Json;

struct Kit {
    QString binding;     // the binding file
    QString copy;        // the kit copy folder
    QString python;      // the pinned interpreter
    QString digest;
    Json content;        // the binding as written
};

inline Json fileDigests(const QStringList &files, const QString &copy, const QByteArray &entryText = {})
{
    Json digests = Json::object();
    for (const QString &file : files) {
        const QByteArray bytes = file == QLatin1String("entry.py") && !entryText.isEmpty() ? entryText
                                                                                        : "# " + file.toUtf8() + "\n";
        const QString path = copy + QLatin1Char('/') + file;
        QDir().mkpath(QFileInfo(path).absolutePath());
        zelvora::test::writeFile(path, bytes);
        digests[file.toStdString()] = quillon::resourceHash(bytes).toStdString();
    }
    return digests;
}

// The kit of the browser tools (browser = true) or the document tools in
// the data folder; `edit` may change the binding before it is written.
// `python` is the interpreter to pin (a file of the test's own by default),
// `entryText` the kit's entry.py.
template <typename Edit>
Kit layKit(const QString &data, bool browser, Edit edit, const QString &python = {}, const QByteArray &entryText = {})
{
    Kit kit;
    const QStringList files = browser ? quillon::browserToolFiles() : quillon::documentToolFiles();
    kit.python = python.isEmpty()
        ? data + (browser ? QStringLiteral("/python-browser") : QStringLiteral("/python-documents"))
        : python;
    QDir().mkpath(data);
    QByteArray interpreter = browser ? QByteArray("browser interpreter") : QByteArray("document interpreter");
    if (python.isEmpty())
        zelvora::test::writeFile(kit.python, interpreter);
    else
        interpreter = zelvora::test::readFile(python);
    // The digest does not depend on where the files lie: laid out under a
    // scratch name first, then moved under the digest.
    const QString scratch = data + QStringLiteral("/runtime/") + (browser ? "browser-tools" : "document-tools")
        + QStringLiteral("/scratch");
    const Json digests = fileDigests(files, scratch, entryText);
    kit.digest = quillon::bindingDigest(digests);
    kit.copy = data + QStringLiteral("/runtime/") + (browser ? "browser-tools/" : "document-tools/") + kit.digest;
    QDir().rename(scratch, kit.copy);
    Json binding = Json::object();
    binding["schema"] = 1;
    binding["digest"] = kit.digest.toStdString();
    binding["python"] = kit.python.toStdString();
    binding["python_sha256"] = quillon::resourceHash(interpreter).toStdString();
    binding["files"] = digests;
    edit(binding);
    kit.content = binding;
    kit.binding = data + (browser ? QStringLiteral("/browser/mcp-binding.json") : QStringLiteral("/documents/binding.json"));
    QDir().mkpath(QFileInfo(kit.binding).absolutePath());
    zelvora::test::writeFile(kit.binding, QByteArray::fromStdString(binding.dump()));
    return kit;
}

inline Kit layKit(const QString &data, bool browser)
{
    return layKit(data, browser, [](Json &) {});
}

inline Json browserEntry(const QString &data, const Kit &kit)
{
    Json entry = Json::object();
    entry["command"] = kit.python.toStdString();
    entry["args"] = Json::array({"-I", QString(kit.copy + "/entry.py").toStdString(), "--root", QString(data + "/browser").toStdString(),
                                 "--requests", QString(data + "/browser/mcp-requests").toStdString()});
    return entry;
}

inline Json documentEntry(const QString &data, const Kit &kit)
{
    Json entry = Json::object();
    entry["command"] = kit.python.toStdString();
    entry["args"] = Json::array({"-I", QString(kit.copy + "/entry.py").toStdString(), "--root",
                                 QString(data + "/documents").toStdString(), "--mcp"});
    return entry;
}

} // namespace tooltest
