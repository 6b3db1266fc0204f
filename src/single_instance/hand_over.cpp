/*
 * Builds and checks the message a later start sends to the running window. encode writes the four
 * magic bytes, then the body length as a big-endian 32-bit number, then a compact JSON body.
 * decode is called again on everything received so far and answers NeedMore, Complete with the
 * paths, or Invalid with a reason. The magic bytes and the announced length are checked before any
 * JSON is parsed, so a foreign or oversized message is turned away before its body is read.
 */
#include "src/single_instance/hand_over.h"

#include <QDir>
#include <QJsonArray>
#include <QJsonDocument>
#include <QJsonObject>
#include <QtEndian>

namespace kiv::hand_over {

namespace {

// Builds the Invalid answer; its books list stays empty.
Decoded invalid(const QString &problem) {
    Decoded d;
    d.state = Decoded::State::Invalid;
    d.problem = problem;
    return d;
}

}  // namespace

QByteArray encode(const QStringList &books) {
    QJsonObject object;
    object.insert(QStringLiteral("books"), QJsonArray::fromStringList(books));
    const QByteArray body = QJsonDocument(object).toJson(QJsonDocument::Compact);
    // kMagic holds four letters plus its terminator, and only the four letters are written.
    QByteArray out(kMagic, 4);
    char length[4];
    qToBigEndian<quint32>(quint32(body.size()), length);
    out.append(length, 4);
    return out + body;
}

Decoded decode(const QByteArray &received) {
    // Only the bytes received so far are compared, so a first chunk "KI" waits for more while a
    // wrong first byte fails at once.
    const int magic_seen = int(std::min<qsizetype>(received.size(), 4));
    if (received.left(magic_seen) != QByteArray(kMagic, magic_seen)) return invalid(QStringLiteral("not a hand-over"));
    // A default Decoded is NeedMore.
    if (received.size() < kHeaderBytes) return {};
    const quint32 length = qFromBigEndian<quint32>(received.constData() + 4);
    if (length > quint32(kMaxBodyBytes)) return invalid(QStringLiteral("%1 bytes announced, more than allowed").arg(length));
    // For example, a 30-byte body needs 38 bytes in all: with 20 received decode waits, and with
    // 39 the next check fails.
    if (received.size() < kHeaderBytes + qsizetype(length)) return {};
    if (received.size() > kHeaderBytes + qsizetype(length)) return invalid(QStringLiteral("bytes after the message"));

    QJsonParseError error{};
    const QJsonDocument document = QJsonDocument::fromJson(received.mid(kHeaderBytes), &error);
    if (error.error != QJsonParseError::NoError || !document.isObject())
        return invalid(QStringLiteral("not a JSON object"));
    const QJsonValue books = document.object().value(QStringLiteral("books"));
    if (!books.isArray()) return invalid(QStringLiteral("no list of books"));
    const QJsonArray list = books.toArray();
    if (list.size() > kMaxBooks) return invalid(QStringLiteral("more than %1 books").arg(kMaxBooks));
    Decoded d;
    d.state = Decoded::State::Complete;
    // One bad entry rejects the whole message, so no partial list is ever returned.
    for (const QJsonValue &value : list) {
        if (!value.isString()) return invalid(QStringLiteral("a book that is not a path"));
        const QString path = value.toString();
        if (!QDir::isAbsolutePath(path))
            return invalid(QStringLiteral("a book path that is not absolute"));
        if (path.contains(QChar(0))) return invalid(QStringLiteral("a book path with a NUL character"));
        // The limit counts UTF-8 bytes, not characters.
        if (path.toUtf8().size() > kMaxPathBytes) return invalid(QStringLiteral("a book path that is too long"));
        d.books << path;
    }
    return d;
}

}  // namespace kiv::hand_over
