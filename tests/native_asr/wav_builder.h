#pragma once

#include <QByteArray>
#include <QtEndian>

// WAV files made chunk by chunk, so a test can show one fault at a time.
namespace wavtest {

inline QByteArray le16(quint16 v)
{
    QByteArray out(2, '\0');
    qToLittleEndian(v, out.data());
    return out;
}

inline QByteArray le32(quint32 v)
{
    QByteArray out(4, '\0');
    qToLittleEndian(v, out.data());
    return out;
}

inline QByteArray chunk(const char *id, const QByteArray &body, bool pad = true)
{
    QByteArray out = QByteArray(id, 4) + le32(quint32(body.size())) + body;
    if (pad && body.size() % 2)
        out += '\0';
    return out;
}

inline QByteArray fmt(quint16 format = 1, quint16 channels = 1, quint32 rate = 16000, quint16 bits = 16)
{
    const quint16 align = quint16(channels * bits / 8);
    return chunk("fmt ", le16(format) + le16(channels) + le32(rate) + le32(rate * align) + le16(align) + le16(bits));
}

inline QByteArray data(int bytes) { return chunk("data", QByteArray(bytes, '\0')); }

inline QByteArray riff(const QByteArray &chunks)
{
    return QByteArray("RIFF") + le32(quint32(4 + chunks.size())) + QByteArray("WAVE") + chunks;
}

// A file of PCM16 mono 16 kHz with the given samples.
inline QByteArray pcm(const QVector<qint16> &samples)
{
    QByteArray body;
    for (qint16 s : samples)
        body += le16(quint16(s));
    return riff(fmt() + chunk("data", body));
}

} // namespace wavtest
