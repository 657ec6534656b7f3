// Stand-in for ALSA's arecord: "-D default -f S16_LE -c 1 -r 16000 -t wav
// -d <seconds> <file>". It writes a WAV header whose sizes are left unset,
// then 100 ms of silence every 100 ms until the duration is reached or it is
// interrupted. ARECORD_NO_DEVICE=1 fails as arecord does without a capture
// device.
#include <QByteArray>
#include <QStringList>

#include <atomic>
#include <csignal>
#include <cstdio>
#include <cstring>
#include <fcntl.h>
#include <unistd.h>

namespace {
std::atomic<bool> interrupted = false;
void onSignal(int) { interrupted = true; }

void putLe32(char *at, quint32 v)
{
    for (int i = 0; i < 4; ++i)
        at[i] = char((v >> (8 * i)) & 0xff);
}
} // namespace

int main(int argc, char **argv)
{
    QStringList args;
    for (int i = 1; i < argc; ++i)
        args << QString::fromLocal8Bit(argv[i]);
    const QStringList expected{"-D", "default", "-f", "S16_LE", "-c", "1", "-r", "16000", "-t", "wav", "-d"};
    if (args.size() != expected.size() + 2 || args.mid(0, expected.size()) != expected) {
        std::fprintf(stderr, "arecord: unexpected arguments\n");
        return 2;
    }
    if (qEnvironmentVariable("ARECORD_NO_DEVICE") == QLatin1String("1")) {
        std::fprintf(stderr, "arecord: main:830: audio open error: No such file or directory\n");
        return 1;
    }
    std::signal(SIGINT, onSignal);
    const int seconds = args.at(expected.size()).toInt();
    const QByteArray path = args.last().toLocal8Bit();
    const int fd = ::open(path.constData(), O_WRONLY | O_CREAT | O_TRUNC, 0644);
    if (fd < 0)
        return 1;
    char header[44] = {};
    std::memcpy(header, "RIFF", 4);
    putLe32(header + 4, 0x7fffffff);
    std::memcpy(header + 8, "WAVEfmt ", 8);
    putLe32(header + 16, 16);
    header[20] = 1;
    header[22] = 1;
    putLe32(header + 24, 16000);
    putLe32(header + 28, 32000);
    header[32] = 2;
    header[34] = 16;
    std::memcpy(header + 36, "data", 4);
    putLe32(header + 40, 0x7fffffff);
    if (::write(fd, header, sizeof header) != sizeof header)
        return 1;
    const QByteArray chunk(3200, '\0');
    for (int written = 0; written < seconds * 10 && !interrupted; ++written) {
        if (::write(fd, chunk.constData(), size_t(chunk.size())) != chunk.size())
            return 1;
        ::usleep(100000);
    }
    ::close(fd);
    return interrupted ? 1 : 0;
}
