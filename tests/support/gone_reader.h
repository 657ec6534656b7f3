#pragma once

// A program started as a desktop or a shell starts it, with SIGPIPE at its
// default and unblocked whatever the test program does with it, and one of
// its output streams a pipe whose reader is already gone: how it ended, and
// what it wrote on the other stream.

#include <QByteArray>
#include <QFile>
#include <QProcessEnvironment>
#include <QString>
#include <QStringList>

#include <csignal>
#include <vector>

#include <fcntl.h>
#include <poll.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

namespace zelvora::test {

enum class GoneStream { output, error };

struct GoneReaderRun {
    bool started = false;
    bool ended = false; // within the bound; a program still running is killed
    int exitCode = -1;  // when it exited
    int signal = 0;     // when a signal ended it
    QByteArray other;   // what it wrote on the stream that is still read
};

inline GoneReaderRun runWithGoneReader(const QString &program, const QStringList &arguments,
                                       const QProcessEnvironment &environment, GoneStream gone,
                                       const QByteArray &input = {}, int boundMs = 120'000)
{
    GoneReaderRun run;
    int gonePipe[2];
    int otherPipe[2];
    int inputPipe[2];
    if (pipe2(gonePipe, O_CLOEXEC) != 0)
        return run;
    ::close(gonePipe[0]);
    if (pipe2(otherPipe, O_CLOEXEC) != 0 || pipe2(inputPipe, O_CLOEXEC) != 0) {
        ::close(gonePipe[1]);
        return run;
    }
    // Small inputs only: the pipe holds them before the program reads.
    const bool written = ::write(inputPipe[1], input.constData(), std::size_t(input.size())) == input.size();
    ::close(inputPipe[1]);
    if (!written) {
        for (int fd : {gonePipe[1], otherPipe[0], otherPipe[1], inputPipe[0]})
            ::close(fd);
        return run;
    }

    const int goneFd = gone == GoneStream::output ? STDOUT_FILENO : STDERR_FILENO;
    const int otherFd = gone == GoneStream::output ? STDERR_FILENO : STDOUT_FILENO;
    posix_spawn_file_actions_t actions;
    posix_spawn_file_actions_init(&actions);
    posix_spawn_file_actions_adddup2(&actions, inputPipe[0], STDIN_FILENO);
    posix_spawn_file_actions_adddup2(&actions, gonePipe[1], goneFd);
    posix_spawn_file_actions_adddup2(&actions, otherPipe[1], otherFd);
    posix_spawnattr_t attributes;
    posix_spawnattr_init(&attributes);
    sigset_t defaults;
    sigemptyset(&defaults);
    sigaddset(&defaults, SIGPIPE);
    posix_spawnattr_setsigdefault(&attributes, &defaults);
    sigset_t none;
    sigemptyset(&none);
    posix_spawnattr_setsigmask(&attributes, &none);
    posix_spawnattr_setflags(&attributes, POSIX_SPAWN_SETSIGDEF | POSIX_SPAWN_SETSIGMASK);

    std::vector<QByteArray> words{QFile::encodeName(program)};
    for (const QString &argument : arguments)
        words.push_back(argument.toUtf8());
    std::vector<QByteArray> variables;
    for (const QString &pair : environment.toStringList())
        variables.push_back(pair.toUtf8());
    std::vector<char *> argv;
    for (QByteArray &word : words)
        argv.push_back(word.data());
    argv.push_back(nullptr);
    std::vector<char *> envp;
    for (QByteArray &variable : variables)
        envp.push_back(variable.data());
    envp.push_back(nullptr);

    pid_t pid = 0;
    run.started = posix_spawn(&pid, argv[0], &actions, &attributes, argv.data(), envp.data()) == 0;
    posix_spawn_file_actions_destroy(&actions);
    posix_spawnattr_destroy(&attributes);
    ::close(gonePipe[1]);
    ::close(otherPipe[1]);
    ::close(inputPipe[0]);
    if (!run.started) {
        ::close(otherPipe[0]);
        return run;
    }

    // Read until the program has ended and its stream is drained; the bound
    // only keeps a hung program from hanging the test.
    int status = 0;
    bool reaped = false;
    bool open = true;
    for (int waited = 0; waited < boundMs && (open || !reaped); waited += 50) {
        if (!reaped && waitpid(pid, &status, WNOHANG) == pid)
            reaped = true;
        if (!open) {
            ::usleep(50'000);
            continue;
        }
        pollfd readable{otherPipe[0], POLLIN, 0};
        if (::poll(&readable, 1, 50) > 0) {
            char buffer[4096];
            const ssize_t got = ::read(otherPipe[0], buffer, sizeof buffer);
            if (got > 0)
                run.other.append(buffer, qsizetype(got));
            else
                open = false;
        } else if (reaped) {
            // Ended; a descendant may still hold the stream.
            open = false;
        }
    }
    ::close(otherPipe[0]);
    if (!reaped) {
        ::kill(pid, SIGKILL);
        waitpid(pid, &status, 0);
        return run;
    }
    run.ended = true;
    if (WIFEXITED(status))
        run.exitCode = WEXITSTATUS(status);
    else if (WIFSIGNALED(status))
        run.signal = WTERMSIG(status);
    return run;
}

} // namespace zelvora::test
