/*
 * Options and positionals are kept in declaration order, and the usage and help texts are built
 * from those lists. parse works in two passes: it walks the words, resolving options by exact name
 * or unique prefix and collecting the other words, then deals the collected words to the
 * positionals. Any failure returns at once with the usage, an error line and status 2 on standard
 * error, and -h or --help returns the help text with status 0 as soon as it is met.
 */
#include "src/cli_args/arg_parser.h"

namespace kiv {
namespace {

// kWidth bounds the usage lines; kHelpColumn is where each help text begins.
constexpr int kWidth = 80;
constexpr int kHelpColumn = 24;

// The key used in Result drops the leading dashes and turns inner dashes into underscores, so
// "--dry-run" becomes "dry_run".
QString option_key(const QString &name) {
    QString key = name;
    while (key.startsWith(QLatin1Char('-'))) key.remove(0, 1);
    return key.replace(QLatin1Char('-'), QLatin1Char('_'));
}

}  // namespace

ArgParser::ArgParser(QString prog, QString description) : prog_(std::move(prog)), description_(std::move(description)) {}

void ArgParser::add_flag(const QString &name, const QString &help) {
    Option o;
    o.name = name;
    o.help = help;
    o.is_flag = true;
    options_.push_back(o);
}

void ArgParser::add_option(const QString &name, const QString &metavar, const QString &help,
                           std::optional<QString> default_value, QStringList choices,
                           std::function<QString(const QString &)> transform) {
    Option o;
    o.name = name;
    o.metavar = metavar;
    o.help = help;
    o.default_value = std::move(default_value);
    o.choices = std::move(choices);
    o.transform = std::move(transform);
    options_.push_back(o);
}

void ArgParser::add_positional(const QString &name, const QString &help, bool many, bool optional) {
    positionals_.push_back({name, help, many, optional});
}

QString ArgParser::option_invocation(const Option &o) const {
    if (o.is_flag) return o.name;
    if (!o.choices.isEmpty()) return o.name + QStringLiteral(" {") + o.choices.join(QLatin1Char(',')) + QLatin1Char('}');
    return o.name + QLatin1Char(' ') + o.metavar;
}

QString ArgParser::usage() const {
    QStringList parts{QStringLiteral("[-h]")};
    for (const auto &o : options_) parts << QLatin1Char('[') + option_invocation(o) + QLatin1Char(']');
    for (const auto &p : positionals_) {
        if (p.many && p.optional) parts << QLatin1Char('[') + p.name + QStringLiteral(" ...]");
        else if (p.many) parts << p.name + QStringLiteral(" [") + p.name + QStringLiteral(" ...]");
        else if (p.optional) parts << QLatin1Char('[') + p.name + QLatin1Char(']');
        else parts << p.name;
    }
    const QString head = QStringLiteral("usage: ") + prog_ + QLatin1Char(' ');
    const QString indent(head.size(), QLatin1Char(' '));
    QString out = head;
    int column = head.size();
    bool first = true;
    for (const auto &part : parts) {
        // A line breaks only before a part that would pass kWidth, never before the first part of
        // a line, so one overlong part stands alone; continuation lines are indented by the width
        // of "usage: prog ".
        if (!first && column + 1 + part.size() > kWidth) {
            out += QLatin1Char('\n') + indent;
            column = indent.size();
            first = true;
        }
        if (!first) {
            out += QLatin1Char(' ');
            ++column;
        }
        out += part;
        column += part.size();
        first = false;
    }
    return out + QLatin1Char('\n');
}

QString ArgParser::help() const {
    QString out = usage();
    if (!description_.isEmpty()) out += QLatin1Char('\n') + description_ + QLatin1Char('\n');
    auto line = [&](const QString &invocation, const QString &text) {
        QString l = QStringLiteral("  ") + invocation;
        if (text.isEmpty()) return l + QLatin1Char('\n');
        // An invocation of at most 22 characters, indent included, gets its help on the same line
        // padded to column 24; a longer one gets it on the next line at that column.
        if (l.size() <= kHelpColumn - 2) return l.leftJustified(kHelpColumn) + text + QLatin1Char('\n');
        return l + QLatin1Char('\n') + QString(kHelpColumn, QLatin1Char(' ')) + text + QLatin1Char('\n');
    };
    if (!positionals_.empty()) {
        out += QStringLiteral("\npositional arguments:\n");
        for (const auto &p : positionals_) out += line(p.name, p.help);
    }
    out += QStringLiteral("\noptions:\n");
    out += line(QStringLiteral("-h, --help"), QStringLiteral("show this help message and exit"));
    for (const auto &o : options_) out += line(option_invocation(o), o.help);
    return out;
}

QString ArgParser::error_text(const QString &message) const {
    return usage() + prog_ + QStringLiteral(": error: ") + message + QLatin1Char('\n');
}

ArgParser::Result ArgParser::parse(const QStringList &args) const {
    Result r;
    auto fail = [&](const QString &message) {
        r.ok = false;
        r.exit_code = 2;
        r.to_stderr = true;
        r.output = error_text(message);
        return r;
    };
    // Defaults go in first so that given words override them, and every flag is present in flags,
    // false unless given.
    for (const auto &o : options_) {
        if (o.is_flag) r.flags[option_key(o.name)] = false;
        else if (o.default_value) r.values[option_key(o.name)] = *o.default_value;
    }
    QStringList positional_words;
    bool only_positionals = false;
    for (int i = 0; i < args.size(); ++i) {
        const QString &word = args[i];
        // Only the first "--" ends option parsing; any later one is a positional word.
        if (!only_positionals && word == QLatin1String("--")) {
            only_positionals = true;
            continue;
        }
        if (only_positionals || !word.startsWith(QLatin1Char('-')) || word == QLatin1String("-")) {
            if (stop_at_positional_) {
                positional_words << word;
                // With stop_at_positional_ set, the first positional word ends the walk, and every
                // word after it, options included, goes back untouched in remaining.
                r.remaining = args.mid(i + 1);
                break;
            }
            positional_words << word;
            continue;
        }
        if (word == QLatin1String("-h") || word == QLatin1String("--help")) {
            r.ok = false;
            r.exit_code = 0;
            r.output = help();
            return r;
        }
        QString name = word, inline_value;
        bool has_inline = false;
        // Only the first '=' splits the word, so "--name=a=b" gives the value "a=b".
        if (const auto eq = word.indexOf(QLatin1Char('=')); eq > 0) {
            name = word.left(eq);
            inline_value = word.mid(eq + 1);
            has_inline = true;
        }
        const Option *match = nullptr;
        for (const auto &o : options_)
            if (o.name == name) match = &o;
        if (!match) {
            // Unique prefixes are accepted, as users expect from such parsers.
            for (const auto &o : options_)
                if (o.name.startsWith(name) && name.size() > 2) {
                    // A prefix must be longer than two characters; "--po" selects "--port" but is
                    // ambiguous when "--policy" also exists.
                    if (match) return fail(QStringLiteral("ambiguous option: ") + name);
                    match = &o;
                }
        }
        if (!match) return fail(QStringLiteral("unrecognized arguments: ") + word);
        if (match->is_flag) {
            // A flag takes no value, so "--debug=1" is an error rather than being read as true.
            if (has_inline) return fail(QStringLiteral("argument ") + match->name + QStringLiteral(": ignored explicit argument '") + inline_value + QLatin1Char('\''));
            r.flags[option_key(match->name)] = true;
            continue;
        }
        QString value;
        if (has_inline) {
            value = inline_value;
        } else {
            // A following word that starts with '-' and is longer than one character is taken for
            // an option, so a value like -5 must be given as "--opt=-5"; a lone "-" is accepted.
            if (i + 1 >= args.size() || (args[i + 1].startsWith(QLatin1Char('-')) && args[i + 1].size() > 1))
                return fail(QStringLiteral("argument ") + match->name + QStringLiteral(": expected one argument"));
            value = args[++i];
        }
        // The transform runs before the choice check, for inline and separate values alike.
        if (match->transform) value = match->transform(value);
        if (!match->choices.isEmpty() && !match->choices.contains(value)) {
            QStringList quoted;
            for (const auto &c : match->choices) quoted << QLatin1Char('\'') + c + QLatin1Char('\'');
            return fail(QStringLiteral("argument ") + match->name + QStringLiteral(": invalid choice: '") + value +
                        QStringLiteral("' (choose from ") + quoted.join(QStringLiteral(", ")) + QLatin1Char(')'));
        }
        r.values[option_key(match->name)] = value;
    }
    // Hand the positional words out in order.
    int w = 0;
    QStringList missing;
    for (std::size_t p = 0; p < positionals_.size(); ++p) {
        const auto &pos = positionals_[p];
        // Counts the required positionals still to come, so that a many positional leaves enough
        // words for them.
        const int left_for_rest = [&] {
            int n = 0;
            for (std::size_t q = p + 1; q < positionals_.size(); ++q)
                if (!positionals_[q].optional) ++n;
            return n;
        }();
        if (pos.many) {
            // For example, with a many positional src followed by a required dest, the words a b c
            // give src [a, b] and dest c.
            QStringList taken;
            while (w < positional_words.size() - left_for_rest) taken << positional_words[w++];
            if (taken.isEmpty() && !pos.optional) missing << pos.name;
            r.lists[pos.name] = taken;
        } else if (w < positional_words.size() && (!pos.optional || positional_words.size() - w > left_for_rest)) {
            // An optional single positional takes a word only when more words remain than the
            // required ones after it need: with [name] before a required path and a single word,
            // the word goes to path.
            r.values[pos.name] = positional_words[w++];
        } else if (!pos.optional) {
            missing << pos.name;
        }
    }
    if (!missing.isEmpty()) return fail(QStringLiteral("the following arguments are required: ") + missing.join(QStringLiteral(", ")));
    if (w < positional_words.size())
        return fail(QStringLiteral("unrecognized arguments: ") + positional_words.mid(w).join(QLatin1Char(' ')));
    r.ok = true;
    return r;
}

}  // namespace kiv
