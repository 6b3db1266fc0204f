// A small command-line parser in the familiar "usage: / options:" style, shared
// by the application and the command-line tool. Bad input gives the usage and
// an error line on standard error and exit status 2.
#pragma once

#include <functional>
#include <map>
#include <optional>
#include <vector>
#include <QString>
#include <QStringList>

namespace kiv {

class ArgParser {
public:
    ArgParser(QString prog, QString description);

    // A switch such as "--debug".
    void add_flag(const QString &name, const QString &help);
    // An option with one value, e.g. "--port PORT". Choices, when given, are
    // checked after `transform` is applied (e.g. upper-casing).
    void add_option(const QString &name, const QString &metavar, const QString &help,
                    std::optional<QString> default_value = std::nullopt, QStringList choices = {},
                    std::function<QString(const QString &)> transform = {});
    // A positional argument: one value; with `optional` zero or one; with
    // `many` one or more; with both, zero or more.
    void add_positional(const QString &name, const QString &help, bool many = false, bool optional = false);

    struct Result {
        bool ok = false;            // false: stop with `exit_code`
        int exit_code = 0;          // 0 after --help, 2 after a bad command line
        QString output;             // text to print (help on stdout, usage+error on stderr)
        bool to_stderr = false;
        std::map<QString, QString> values;        // options and single positionals, by name without dashes
        std::map<QString, bool> flags;
        std::map<QString, QStringList> lists;     // positionals with `many`
        QStringList remaining;                    // words after a sub-command word
        QString value(const QString &name) const { auto it = values.find(name); return it == values.end() ? QString() : it->second; }
        bool has(const QString &name) const { return values.count(name) > 0; }
        bool flag(const QString &name) const { auto it = flags.find(name); return it != flags.end() && it->second; }
    };

    // Parses the words after the program name.
    Result parse(const QStringList &args) const;

    QString usage() const;
    QString help() const;
    // Text of an error exit: usage plus "prog: error: message".
    QString error_text(const QString &message) const;

    // When set, parsing stops at the first positional word: it fills the first
    // positional and every word after it is handed back in `remaining`
    // (for sub-commands, which parse those words with their own parser).
    void set_stop_at_positional(bool stop) { stop_at_positional_ = stop; }

private:
    struct Option {
        QString name, metavar, help;
        bool is_flag = false;
        std::optional<QString> default_value;
        QStringList choices;
        std::function<QString(const QString &)> transform;
    };
    struct Positional {
        QString name, help;
        bool many = false, optional = false;
    };
    QString option_invocation(const Option &o) const;

    QString prog_, description_;
    std::vector<Option> options_;
    std::vector<Positional> positionals_;
    bool stop_at_positional_ = false;
};

}  // namespace kiv
