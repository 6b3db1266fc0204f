// Build step: writes the tool's own help texts as a C header for the start,
// exactly the bytes the tool prints, so that "kiv-book --help" and "kiv-book"
// alone are answered without loading the toolkit.
// Usage: write_help_texts PROG OUTPUT_HEADER
#include <cstdio>

#include <QByteArray>
#include <QFile>
#include <QString>

#include "cli/kiv_book.h"
#include "src/base/control_escape.h"

namespace {

// A C string literal holding these bytes.
QByteArray literal(const QByteArray &bytes) {
    QByteArray out = "\"";
    for (const char c : bytes) {
        const auto u = static_cast<unsigned char>(c);
        if (c == '"' || c == '\\') {
            out += '\\';
            out += c;
        } else if (c == '\n') {
            out += "\\n\"\n    \"";
        } else if (u < 0x20 || u >= 0x7f) {
            char escaped[8];
            std::snprintf(escaped, sizeof escaped, "\\%03o", u);
            out += escaped;
        } else {
            out += c;
        }
    }
    return out + '"';
}

}  // namespace

int main(int argc, char *argv[]) {
    if (argc != 3) {
        std::fprintf(stderr, "usage: write_help_texts PROG OUTPUT_HEADER\n");
        return 2;
    }
    const QString prog = QString::fromLocal8Bit(argv[1]);
    const kiv::cli::ToolTexts texts = kiv::cli::tool_texts(prog);
    QByteArray header = "// Written by the build (cli/start/write_help_texts.cpp); do not edit.\n#pragma once\n\n";
    header += "static const char kToolName[] = " + literal(prog.toUtf8()) + ";\n";
    header += "static const char kToolHelp[] =\n    " +
              literal(kiv::escape_control_characters_in_lines(texts.help).toUtf8()) + ";\n";
    header += "static const char kToolUsage[] =\n    " +
              literal(kiv::escape_control_characters_in_lines(texts.usage).toUtf8()) + ";\n";
    QFile file(QString::fromLocal8Bit(argv[2]));
    if (!file.open(QIODevice::WriteOnly | QIODevice::Truncate) || file.write(header) != header.size()) {
        std::fprintf(stderr, "write_help_texts: cannot write %s\n", argv[2]);
        return 1;
    }
    return 0;
}
