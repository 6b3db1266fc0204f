/*
 * Wraps an OpenSSL digest context behind a private Impl. The constructor allocates and initialises
 * it, add feeds it bytes, and hex_digest finishes it and initialises it again, so one object can
 * hash several inputs in turn. calculate_sha256 streams a file through one object in 64 KiB reads.
 */
#include "src/base/sha256.h"

#include <stdexcept>

#include <QFile>

#include <openssl/evp.h>

namespace kiv {

struct Sha256::Impl {
    EVP_MD_CTX *ctx = nullptr;
};

Sha256::Sha256() : d(new Impl) {
    d->ctx = EVP_MD_CTX_new();
    if (!d->ctx) {
        // A constructor that throws never runs the destructor, so Impl must be freed here.
        delete d;
        throw std::bad_alloc();
    }
    reset();
}

Sha256::~Sha256() {
    EVP_MD_CTX_free(d->ctx);
    delete d;
}

void Sha256::reset() {
    if (EVP_DigestInit_ex(d->ctx, EVP_sha256(), nullptr) != 1) throw std::runtime_error("SHA-256 unavailable");
}

void Sha256::add(QByteArrayView data) {
    // Empty views are skipped, so their possibly null data pointer never reaches OpenSSL.
    if (!data.isEmpty()) EVP_DigestUpdate(d->ctx, data.data(), size_t(data.size()));
}

QString Sha256::hex_digest() {
    unsigned char md[EVP_MAX_MD_SIZE];
    unsigned int length = 0;
    EVP_DigestFinal_ex(d->ctx, md, &length);
    reset();
    return QString::fromLatin1(QByteArray(reinterpret_cast<const char *>(md), int(length)).toHex());
}

QString Sha256::hex_digest_of(QByteArrayView data) {
    Sha256 h;
    h.add(data);
    return h.hex_digest();
}

QString calculate_sha256(const QString &file_path) {
    QFile file(file_path);
    if (!file.open(QIODevice::ReadOnly))
        throw std::runtime_error("Cannot open " + file_path.toStdString() + ": " + file.errorString().toStdString());
    Sha256 hash;
    char buffer[65536];
    for (;;) {
        const qint64 n = file.read(buffer, sizeof buffer);
        if (n < 0)
            throw std::runtime_error("Cannot read " + file_path.toStdString() + ": " + file.errorString().toStdString());
        if (n == 0) break;
        hash.add(QByteArrayView(buffer, n));
    }
    return hash.hex_digest();
}

}  // namespace kiv
