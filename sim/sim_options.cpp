// Command line of the device simulator.
#include "sim/sim_options.h"

#include "src/cli_args/arg_parser.h"

namespace kiv::sim {

namespace {

// Parses a signed decimal 64-bit number and accepts it only if it is at least min_value, so "-1"
// passes with a minimum of -1 but fails with 0; on failure out is left untouched. There is no
// upper bound here, so callers that need one check it themselves, as --delay does.
bool read_int(const QString &text, qint64 &out, qint64 min_value) {
    bool ok = false;
    const qint64 v = text.toLongLong(&ok);
    if (!ok || v < min_value) return false;
    out = v;
    return true;
}

}  // namespace

// Builds the ArgParser with its help text and options, pulls out the repeatable options by hand,
// parses the rest, then fills a SimOptions. Every error this function makes itself returns exit
// code 2 with the parser's error text for standard error; success returns the options with code 0
// and no output.
SimParse parse_sim_arguments(const QString &prog, const QStringList &args) {
    ArgParser parser(prog, QStringLiteral(
        "Simulated Kiv Reader: opens a pseudo-terminal, links its slave side to --link and "
        "answers the device's serial line protocol on it (commands, file transfer, mirror frames, "
        "restart, programming mode), with faults that a test can switch on. "
        "Prints \"READY <pty>\" when the control port is present, \"GONE\" when it vanished, "
        "\"JTAG <pty>\" when the programming port appeared, \"BOOK <uuid>\" when a book transfer begins and "
        "\"STORED <uuid>\" for every stored book. "
        "Before storing, every book is checked as the device reads it (the JSON record's members, their "
        "order, types, values and layout, its files entry against the EPUB received, and the EPUB's "
        "stored \"mimetype\" first entry): each fault prints \"VIOLATION <uuid> RECORD <text>\" or "
        "\"VIOLATION <uuid> EPUB <text>\" (also on standard error), then \"CHECKED <uuid> OK\" or "
        "\"CHECKED <uuid> <n> VIOLATIONS\" follows. "
        "SIGUSR1 unplugs the port (it returns after --replug-ms); SIGUSR2 clears every fault option."));
    // The parser is not told that --link is required; that check happens after parsing, where an
    // empty value is rejected too.
    parser.add_option(QStringLiteral("--link"), QStringLiteral("PATH"),
                      QStringLiteral("symlink to create for the control port (required)"));
    parser.add_option(QStringLiteral("--store"), QStringLiteral("DIR"),
                      QStringLiteral("folder for received books (<uuid>.json, <uuid>.epub) and files "
                                     "served by FILE GET (default: <link>.store)"));
    parser.add_option(QStringLiteral("--jtag-link"), QStringLiteral("PATH"),
                      QStringLiteral("symlink for the \"USB JTAG\" port shown after PROGRAM (default: <link>-jtag)"));
    // The default "SIMULATOR" means free_space always has a value to read after parsing.
    parser.add_option(QStringLiteral("--free-space"), QStringLiteral("VALUE"),
                      QStringLiteral("FREE_SPACE value of DEVICE_INFO: a byte count or SIMULATOR"),
                      QStringLiteral("SIMULATOR"));
    parser.add_option(QStringLiteral("--no-ack"), QStringLiteral("PREFIX"),
                      QStringLiteral("never answer a command line beginning with PREFIX, e.g. CONNECT "
                                     "(no keep-alive answer), \"FILE PUT\", CONTINUE; may be repeated"));
    parser.add_option(QStringLiteral("--answer"), QStringLiteral("COMMAND=TEXT"),
                      QStringLiteral("answer the exact command line COMMAND with its echo, a blank and TEXT; "
                                     "may be repeated"));
    parser.add_option(QStringLiteral("--delay"), QStringLiteral("PREFIX=MS"),
                      QStringLiteral("answer a command line beginning with PREFIX only MS milliseconds after it "
                                     "arrived, e.g. DEVICE_INFO=5000; may be repeated"));
    parser.add_flag(QStringLiteral("--success-for-continue"),
                    QStringLiteral("send \"FILE PUT SUCCESS\" where the first \"CONTINUE\" is due"));
    parser.add_option(QStringLiteral("--stall-after"), QStringLiteral("N"),
                      QStringLiteral("after N bytes of file data, stop reading the port for --stall-ms, as a hung "
                                     "device does (the host's writes fill up and block); what arrived meanwhile is "
                                     "dropped when it ends (once)"));
    parser.add_option(QStringLiteral("--stall-ms"), QStringLiteral("MS"),
                      QStringLiteral("length of a stall (default 20000; --stall-ms=-1: the stall never ends)"),
                      QStringLiteral("20000"));
    parser.add_option(QStringLiteral("--unplug-after"), QStringLiteral("N"),
                      QStringLiteral("after N bytes of file data, the port vanishes (once)"));
    parser.add_option(QStringLiteral("--replug-ms"), QStringLiteral("MS"),
                      QStringLiteral("an unplugged port returns after MS (default 1000)"), QStringLiteral("1000"));
    parser.add_option(QStringLiteral("--restart-ms"), QStringLiteral("MS"),
                      QStringLiteral("RESTART keeps the port away for MS (default 1000)"), QStringLiteral("1000"));
    parser.add_option(QStringLiteral("--program-ms"), QStringLiteral("MS"),
                      QStringLiteral("PROGRAM shows the USB JTAG port for MS, then the control port "
                                     "returns (default 5000)"), QStringLiteral("5000"));
    parser.add_option(QStringLiteral("--start-delay-ms"), QStringLiteral("MS"),
                      QStringLiteral("the control port first appears after MS (default 0)"), QStringLiteral("0"));
    parser.add_option(QStringLiteral("--frame-ms"), QStringLiteral("MS"),
                      QStringLiteral("interval of FRAME messages while mirroring (default 250)"), QStringLiteral("250"));
    parser.add_option(QStringLiteral("--noise-ms"), QStringLiteral("MS"),
                      QStringLiteral("send unsolicited log lines at random moments, MS apart on average"), QStringLiteral("0"));
    parser.add_flag(QStringLiteral("--noise-binary"),
                    QStringLiteral("the unsolicited lines hold bytes that are not UTF-8"));
    parser.add_option(QStringLiteral("--seed"), QStringLiteral("N"),
                      QStringLiteral("seed of the random moments (default 1)"), QStringLiteral("1"));
    parser.add_option(QStringLiteral("--rate"), QStringLiteral("BYTES_PER_S"),
                      QStringLiteral("limit the link to this many bytes per second each way (default 0: none)"),
                      QStringLiteral("0"));
    parser.add_flag(QStringLiteral("--upper-digest"),
                    QStringLiteral("FILE GET announces the digest in upper case"));
    parser.add_flag(QStringLiteral("--store-fails"),
                    QStringLiteral("a received book cannot be stored: the device answers TRANSFER BOOK ERROR"));
    parser.add_option(QStringLiteral("--screenshot-bytes"), QStringLiteral("N"),
                      QStringLiteral("SCREENSHOT announces N bytes and then sends N zero bytes, as fast as they "
                                     "are read (a lying device)"));
    parser.add_flag(QStringLiteral("--verbose"), QStringLiteral("log the traffic on standard error"));

    // --no-ack, --answer and --delay may be given more than once: take them out first.
    SimOptions o;
    // Arguments that are not --no-ack, --answer or --delay, in their original order, are handed to
    // the parser afterwards.
    QStringList rest;
    // The index loop, rather than a range loop, lets take() consume the separate value argument by
    // advancing i.
    for (int i = 0; i < args.size(); ++i) {
        const QString &a = args[i];
        // Accepts both "--name VALUE" and "--name=VALUE"; the lambda captures i by reference, so
        // the ++i skips the value in the outer loop. A bare "--name" as the last argument matches
        // neither form and falls through to rest, which sends it on to the parser.
        auto take = [&](const QString &name, QString &value) {
            if (a == name && i + 1 < args.size()) { value = args[++i]; return true; }
            if (a.startsWith(name + QLatin1Char('='))) { value = a.mid(name.size() + 1); return true; }
            return false;
        };
        QString value;
        if (take(QStringLiteral("--no-ack"), value)) {
            o.no_ack << value;
        } else if (take(QStringLiteral("--answer"), value)) {
            // The split is at the first '=', so a command cannot contain '=' but the text may:
            // "DEVICE_INFO=A=B" gives the command "DEVICE_INFO" and the text "A=B". eq is -1 when
            // there is no '=' and 0 when the command is empty; both are rejected. A later --answer
            // for the same command replaces the earlier one.
            const int eq = value.indexOf(QLatin1Char('='));
            if (eq <= 0) {
                return {std::nullopt, 2, parser.error_text(QStringLiteral("--answer needs COMMAND=TEXT")), true};
            }
            o.answers[value.left(eq)] = value.mid(eq + 1);
        } else if (take(QStringLiteral("--delay"), value)) {
            const int eq = value.indexOf(QLatin1Char('='));
            qint64 ms = 0;
            // MS must be a whole number from 0 to 3600000, which keeps the int cast below in
            // range; "X=" fails because an empty string does not parse as a number.
            if (eq <= 0 || !read_int(value.mid(eq + 1), ms, 0) || ms > 3600000) {
                return {std::nullopt, 2, parser.error_text(QStringLiteral("--delay needs PREFIX=MS")), true};
            }
            o.delays[value.left(eq)] = int(ms);
        } else {
            rest << a;
        }
    }

    // Any result the parser does not mark ok is handed back unchanged with its exit code, output
    // text and stream choice.
    const auto r = parser.parse(rest);
    if (!r.ok) return {std::nullopt, r.exit_code, r.output, r.to_stderr};
    if (!r.has(QStringLiteral("link")) || r.value(QStringLiteral("link")).isEmpty()) {
        return {std::nullopt, 2, parser.error_text(QStringLiteral("the following arguments are required: --link")), true};
    }
    o.link = r.value(QStringLiteral("link"));
    // Defaults are derived from the link path: "--link /tmp/kiv" gives the store "/tmp/kiv.store"
    // and the programming link "/tmp/kiv-jtag". The parser's keys use underscores where the option
    // names have dashes.
    o.store = r.has(QStringLiteral("store")) ? r.value(QStringLiteral("store")) : o.link + QStringLiteral(".store");
    o.jtag_link = r.has(QStringLiteral("jtag_link")) ? r.value(QStringLiteral("jtag_link"))
                                                     : o.link + QStringLiteral("-jtag");
    o.free_space = r.value(QStringLiteral("free_space"));
    o.success_for_continue = r.flag(QStringLiteral("success_for_continue"));
    o.noise_binary = r.flag(QStringLiteral("noise_binary"));
    o.upper_digest = r.flag(QStringLiteral("upper_digest"));
    o.store_fails = r.flag(QStringLiteral("store_fails"));
    o.verbose = r.flag(QStringLiteral("verbose"));

    // Each row holds an option name without its dashes, the smallest value accepted, and where the
    // number is written. The int fields of SimOptions are filled through the qint64 temporaries
    // below and narrowed afterwards.
    struct IntOpt { const char *name; qint64 min; qint64 *target; };
    qint64 replug = 0, restart = 0, program = 0, start_delay = 0, frame = 0, noise = 0, seed = 0;
    // The minimum of -1 for stall-ms admits the never-ending stall, and frame-ms must be at least
    // 1. The fields written directly keep their SimOptions defaults when their option is absent:
    // stall_after, unplug_after and screenshot_bytes stay -1.
    const IntOpt ints[] = {
        {"stall-after", 0, &o.stall_after}, {"stall-ms", -1, &o.stall_ms}, {"unplug-after", 0, &o.unplug_after},
        {"replug-ms", 0, &replug}, {"restart-ms", 0, &restart}, {"program-ms", 0, &program},
        {"start-delay-ms", 0, &start_delay}, {"frame-ms", 1, &frame}, {"noise-ms", 0, &noise},
        {"seed", 0, &seed}, {"rate", 0, &o.rate}, {"screenshot-bytes", 0, &o.screenshot_bytes},
    };
    for (const auto &opt : ints) {
        // Converts the option name to the parser's key, e.g. "stall-after" becomes "stall_after".
        const QString name = QString::fromLatin1(opt.name).replace(QLatin1Char('-'), QLatin1Char('_'));
        if (!r.has(name)) continue;
        // For example "--frame-ms 0" is below its minimum of 1 and produces "argument --frame-ms:
        // invalid number: '0'".
        if (!read_int(r.value(name), *opt.target, opt.min)) {
            return {std::nullopt, 2, parser.error_text(QStringLiteral("argument --%1: invalid number: '%2'")
                                                           .arg(QString::fromLatin1(opt.name), r.value(name))), true};
        }
    }
    o.replug_ms = int(replug);
    o.restart_ms = int(restart);
    o.program_ms = int(program);
    o.start_delay_ms = int(start_delay);
    o.frame_ms = int(frame);
    o.noise_ms = int(noise);
    o.seed = unsigned(seed);
    return {o, 0, {}, false};
}

}  // namespace kiv::sim
