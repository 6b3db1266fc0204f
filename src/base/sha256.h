// SHA-256 for the file transfers, the update archives and the book record. The
// digest runs over whole books, so it uses OpenSSL's implementation, which
// takes the CPU's SHA instructions where they exist (about ten times the speed
// of a plain C one).
#pragma once

#include <QByteArray>
#include <QByteArrayView>
#include <QString>

namespace kiv {

class Sha256 {
public:
    Sha256();
    ~Sha256();
    Sha256(const Sha256 &) = delete;
    Sha256 &operator=(const Sha256 &) = delete;

    void add(QByteArrayView data);
    // Lower-case hex digest of everything added since construction or reset();
    // the state is reset afterwards, ready for the next input.
    QString hex_digest();
    void reset();

    static QString hex_digest_of(QByteArrayView data);

private:
    struct Impl;
    Impl *d;
};

// Lower-case hexadecimal SHA-256 of a file's whole content. Throws
// std::runtime_error when the file cannot be opened or read.
QString calculate_sha256(const QString &file_path);

}  // namespace kiv
