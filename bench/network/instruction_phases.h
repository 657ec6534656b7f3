#pragma once

// Instruction counts of a benchmark's phases, where wall time on a busy
// machine says little. `--callgrind` runs the program once more under
// valgrind's callgrind; there each phase (from `InstructionPhase`'s start to
// its end, on every thread of the process, also one that is no part of what
// is measured) is written to a part of its own that names it, and the first
// process reads the parts back.

#if __has_include(<valgrind/callgrind.h>)
#include <valgrind/callgrind.h>
#define ZELVORA_BENCH_CALLGRIND 1
#endif

#include <QByteArray>
#include <QCoreApplication>
#include <QDir>
#include <QFile>
#include <QProcess>
#include <QStandardPaths>
#include <QString>
#include <QStringList>
#include <QTemporaryDir>

#include <cstdio>
#include <map>
#include <optional>
#include <string>
#include <vector>

namespace zelvora::bench {

inline bool underCallgrind()
{
#ifdef ZELVORA_BENCH_CALLGRIND
    return RUNNING_ON_VALGRIND != 0;
#else
    return false;
#endif
}

// Counts what runs from here to end() (or the scope's end) as one part named
// `name`; outside callgrind, or without a name, it does nothing. Phases do
// not nest.
class InstructionPhase {
public:
    explicit InstructionPhase(const char *name) : _name(name), _ended(!name)
    {
#ifdef ZELVORA_BENCH_CALLGRIND
        // What ran before is written away as a part of no phase: zeroing
        // would forget only this thread's counts, and no ended thread's.
        if (_name)
            CALLGRIND_DUMP_STATS_AT(kBetween);
#endif
    }
    ~InstructionPhase() { end(); }
    InstructionPhase(const InstructionPhase &) = delete;
    InstructionPhase &operator=(const InstructionPhase &) = delete;

    void end()
    {
        if (_ended)
            return;
        _ended = true;
#ifdef ZELVORA_BENCH_CALLGRIND
        CALLGRIND_DUMP_STATS_AT(_name);
#endif
    }

    static constexpr const char *kBetween = "between phases";

private:
    const char *_name;
    bool _ended;
};

// Runs this program with `arguments` under callgrind (the whole command
// after `prefix`, a program that runs the rest); each phase's instructions
// by its name, in the order they ran. None when valgrind is missing or the
// run failed. With `mainThreadOnly`, each part holds only what the process's
// first thread ran.
inline std::optional<std::map<std::string, std::vector<double>>> countPhases(const QStringList &arguments,
                                                                            const QStringList &prefix = {},
                                                                            bool mainThreadOnly = false)
{
#ifndef ZELVORA_BENCH_CALLGRIND
    std::fprintf(stderr, "built without valgrind's callgrind.h: no instruction counts\n");
    return std::nullopt;
#else
    const QString valgrind = QStandardPaths::findExecutable(QStringLiteral("valgrind"));
    if (valgrind.isEmpty()) {
        std::fprintf(stderr, "valgrind is not installed: no instruction counts\n");
        return std::nullopt;
    }
    QTemporaryDir dir;
    const QString out = dir.filePath(QStringLiteral("callgrind.out"));
    QProcess child;
    child.setProcessChannelMode(QProcess::ForwardedErrorChannel);
    // Collecting is each thread's own state, so it stays on for all.
    QStringList command = prefix
                          + QStringList{valgrind, QStringLiteral("--tool=callgrind"),
                                        QStringLiteral("--callgrind-out-file=") + out};
    // Each thread's counts then go to a file of their own, the first's ending in "-01".
    if (mainThreadOnly)
        command << QStringLiteral("--separate-threads=yes");
    command << QCoreApplication::applicationFilePath() << arguments;
    child.start(command.first(), command.mid(1));
    if (!child.waitForFinished(-1) || child.exitStatus() != QProcess::NormalExit || child.exitCode() != 0) {
        std::fprintf(stderr, "the run under callgrind failed\n");
        return std::nullopt;
    }
    std::map<std::string, std::vector<double>> phases;
    for (int part = 1;; ++part) {
        QFile file(out + u'.' + QString::number(part) + (mainThreadOnly ? QStringLiteral("-01") : QString()));
        if (!file.open(QIODevice::ReadOnly))
            break;
        std::string name;
        std::optional<double> instructions;
        while (!file.atEnd()) {
            const QByteArray line = file.readLine().trimmed();
            if (line.startsWith("desc: Trigger: Client Request: "))
                name = line.mid(int(qstrlen("desc: Trigger: Client Request: "))).toStdString();
            else if (line.startsWith("summary: "))
                instructions = line.mid(9).toDouble();
            if (!name.empty() && instructions)
                break;
        }
        if (!name.empty() && name != InstructionPhase::kBetween && instructions)
            phases[name].push_back(*instructions);
    }
    return phases;
#endif
}

} // namespace zelvora::bench
