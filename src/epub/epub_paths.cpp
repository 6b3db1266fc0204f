// "/"-separated path arithmetic for names inside an EPUB.
#include "src/epub/epub_paths.h"

#include <algorithm>

#include <QStringList>
#include <QUrl>

namespace kiv::epub_paths {

// The result never ends in "/": "text/ch1.xhtml" gives "text", while "ch1.xhtml" gives an empty
// string, and so does "/ch1.xhtml", whose only slash is at index 0.
QString folder_of(const QString &file_name) {
    const qsizetype slash = file_name.lastIndexOf(QLatin1Char('/'));
    return slash < 0 ? QString() : file_name.left(slash);
}

// Without a "/", lastIndexOf gives -1, so mid(0) returns the whole path; a path ending in "/"
// gives an empty string.
QString last_component(const QString &path) {
    return path.mid(path.lastIndexOf(QLatin1Char('/')) + 1);
}

// Nothing is normalised here, so ".." steps survive for normalize to resolve. For example, "OEBPS"
// and "../x.jpg" give "OEBPS/../x.jpg". An empty folder leaves the path as it is.
QString join(const QString &folder, const QString &path) {
    if (path.startsWith(QLatin1Char('/')) || folder.isEmpty()) return path;
    if (folder.endsWith(QLatin1Char('/'))) return folder + path;
    return folder + QLatin1Char('/') + path;
}

// A leading "/" is lost because its empty segment is skipped. For example, "/a/./b/../c" gives
// "a/c", "a/../../b" gives "../b", and an unresolvable ".." stays so later checks can see the path
// leaves its root.
QString normalize(const QString &path) {
    QStringList out;
    for (const QString &segment : path.split(QLatin1Char('/'))) {
        if (segment.isEmpty() || segment == QLatin1String(".")) continue;
        if (segment == QLatin1String("..")) {
            if (!out.isEmpty() && out.last() != QLatin1String("..")) {
                out.removeLast();
                continue;
            }
        }
        out.append(segment);
    }
    return out.join(QLatin1Char('/'));
}

// Both sides are normalised, shared leading folders are dropped, and a ".." is added for each
// folder left in `folder`. For example, target "images/p.jpg" from "text" gives "../images/p.jpg",
// and "text/ch1.xhtml" from "text" gives "ch1.xhtml".
QString relative_to(const QString &target, const QString &folder) {
    const QStringList to = normalize(target).split(QLatin1Char('/'), Qt::SkipEmptyParts);
    const QStringList from = normalize(folder).split(QLatin1Char('/'), Qt::SkipEmptyParts);
    qsizetype common = 0;
    // The last component of `to` is the file itself, never a shared folder.
    while (common < from.size() && common + 1 < to.size() && from[common] == to[common]) ++common;
    QStringList parts;
    for (qsizetype i = common; i < from.size(); ++i) parts.append(QStringLiteral(".."));
    for (qsizetype i = common; i < to.size(); ++i) parts.append(to[i]);
    return parts.join(QLatin1Char('/'));
}

// Strings without "%" come back untouched. Otherwise the escapes are decoded as UTF-8 bytes, so
// "a%20b" becomes "a b".
QString percent_decode(const QString &href) {
    if (!href.contains(QLatin1Char('%'))) return href;
    return QUrl::fromPercentEncoding(href.toUtf8());
}

// Characters outside the kept set are encoded as their UTF-8 bytes, so a space becomes "%20". The
// result is ASCII, which makes fromLatin1 lossless.
QString percent_encode(const QString &file_name) {
    // Keep the characters that are safe in a URL path as they are.
    return QString::fromLatin1(QUrl::toPercentEncoding(file_name, "/!$&'()*+,;=:@-._~"));
}

namespace {
// Only the backslash, the C0 controls below 0x20 and DEL count as unsafe; every other character,
// non-ASCII included, passes.
bool is_unsafe_char(QChar c) { return c == u'\\' || c.unicode() < 0x20 || c.unicode() == 0x7F; }
}  // namespace

// The replacement is one for one, so the length is kept and "a\\b.jpg" becomes "a_b.jpg". Two
// different names can therefore meet, such as "a\\b" and "a_b", which the reader refuses when two
// manifest entries would collide.
QString safe_file_name(const QString &file_name) {
    if (std::none_of(file_name.begin(), file_name.end(), is_unsafe_char)) return file_name;
    QString out = file_name;
    for (QChar &c : out)
        if (is_unsafe_char(c)) c = u'_';
    return out;
}

// Unlike normalize, this only checks and never rewrites. A leading or trailing "/" and a "//" each
// produce an empty step, so such names are refused.
bool is_safe_entry_name(const QString &name) {
    if (name.isEmpty() || std::any_of(name.begin(), name.end(), is_unsafe_char)) return false;
    for (const QStringView segment : QStringView(name).split(u'/'))
        if (segment.isEmpty() || segment == u"." || segment == u"..") return false;
    return true;
}

}  // namespace kiv::epub_paths
