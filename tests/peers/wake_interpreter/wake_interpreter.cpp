// Stand-in for the wake scripts' interpreter: started as
//
//   peer_wake_interpreter -E -s -c <command text>
//
// it runs no script but the directives on the lines of its commands (every
// -c counts) that start with "#standin ", in order:
//   args <file>     write the arguments it got to the file, each ended by 0x1E
//   pidfile <file>  write its process id to the file
//   out <n>         write n bytes "a" to standard output
//   err <n>         the same on standard error
//   text <words>    write the rest of the line and a line feed to standard output
//   badutf8         write a byte sequence that is not UTF-8
//   flood           write to standard output without end
//   hang            never end
//   exit <code>     end with this code (0 when no directive ends it)

#include <QByteArray>
#include <QFile>
#include <QList>

#include <cstdio>
#include <cstdlib>
#include <string>
#include <thread>
#include <unistd.h>

namespace {

void writeAll(int fd, const QByteArray &bytes)
{
    qsizetype done = 0;
    while (done < bytes.size()) {
        const ssize_t n = ::write(fd, bytes.constData() + done, std::size_t(bytes.size() - done));
        if (n <= 0)
            std::exit(70);
        done += n;
    }
}

void writeFile(const QByteArray &path, const QByteArray &bytes)
{
    QFile file(QString::fromUtf8(path));
    if (!file.open(QIODevice::WriteOnly | QIODevice::Truncate) || file.write(bytes) != bytes.size())
        std::exit(71);
}

} // namespace

int main(int argc, char **argv)
{
    QByteArray command;
    for (int i = 1; i + 1 < argc; ++i)
        if (QByteArray(argv[i]) == "-c")
            command += QByteArray(argv[i + 1]) + '\n';
    for (const QByteArray &line : command.split('\n')) {
        if (!line.startsWith("#standin "))
            continue;
        const QByteArray rest = line.mid(9);
        const qsizetype space = rest.indexOf(' ');
        const QByteArray word = space < 0 ? rest : rest.left(space);
        const QByteArray value = space < 0 ? QByteArray() : rest.mid(space + 1);
        if (word == "args") {
            QByteArray all;
            for (int i = 1; i < argc; ++i)
                all += QByteArray(argv[i]) + '\x1e';
            writeFile(value, all);
        } else if (word == "pidfile") {
            writeFile(value, QByteArray::number(qint64(::getpid())));
        } else if (word == "out" || word == "err") {
            writeAll(word == "out" ? 1 : 2, QByteArray(value.toLongLong(), 'a'));
        } else if (word == "text") {
            writeAll(1, value + '\n');
        } else if (word == "badutf8") {
            writeAll(1, QByteArray("ok \xc3\x28 \xff", 7));
        } else if (word == "flood") {
            const QByteArray chunk(65'536, 'f');
            for (;;)
                writeAll(1, chunk);
        } else if (word == "hang") {
            for (;;)
                std::this_thread::sleep_for(std::chrono::hours(1));
        } else if (word == "exit") {
            return value.toInt();
        }
    }
    return 0;
}
