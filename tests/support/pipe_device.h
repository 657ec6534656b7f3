#pragma once

#include <QByteArray>
#include <QIODevice>

#include <algorithm>
#include <cstring>

namespace zelvora::test {

// A read end of a pipe in memory: what was pushed is what a read gets, in
// order, as a process's output reaches its reader.
class PipeDevice : public QIODevice {
public:
    PipeDevice() { open(QIODevice::ReadOnly | QIODevice::Unbuffered); }

    void push(QByteArrayView bytes) { _bytes.append(bytes); }

    bool isSequential() const override { return true; }
    qint64 bytesAvailable() const override { return _bytes.size() + QIODevice::bytesAvailable(); }

protected:
    qint64 readData(char *data, qint64 maxSize) override
    {
        const qint64 size = std::min<qint64>(maxSize, _bytes.size());
        std::memcpy(data, _bytes.constData(), std::size_t(size));
        _bytes.remove(0, qsizetype(size));
        return size;
    }
    qint64 writeData(const char *, qint64) override { return -1; }

private:
    QByteArray _bytes;
};

} // namespace zelvora::test
