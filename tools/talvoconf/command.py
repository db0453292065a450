"""The configuration command: its options, the questions it asks on a terminal, and what it
says. The file itself is configfile's, the check check's."""

import argparse
import getpass
import sys

from . import configfile
from .rules import (BUILD, DEFAULT_MOVIE_BASE_URL, DEFAULT_NOTIFY, DEFAULT_NOTIFY_MINUTES, DEFAULT_PATH,
                    DEFAULT_TIMEOUT, KEY_LENGTH, MOVIE, NOTIFY_MINUTES_RANGE, BadValue, check_api_key,
                    check_ca_file, check_key, check_notify, check_notify_minutes, check_text,
                    check_timeout, check_url, config_path, label, notify_minutes, notify_on)

SAMPLE = """\
# Configuration of the build monitor and of the event-description converter.
#
# Write the real file with the configuration command rather than by hand: it asks for
# the plain values (the token and the API key without echo), scrambles the build-server
# entries and creates the file readable by its owner only (mode 0600):
#
#     tools/talvo-config                                  asks for everything
#     tools/talvo-config --section movie-database         only the second section
#     tools/talvo-config --url http://jenkins.example.lan:8080 --user builder \\
#         --token-stdin --section build-server < token.txt
#     tools/talvo-config --check                          reads the file as the modules do
#                                                         and asks both servers once
#
# Default location /etc/enigma2/talvo.conf; the environment variable TALVO_CONFIG, or
# the command's --config option, names another file. Other sections and entries in the
# file are kept when the command rewrites it.

[build-server]
# Key source: 11 characters, picked at random by the command (or given with --key).
# The same key scrambles the three entries below, so they are always written together.
key = <written-by-talvo-config>
# Base URL of the build server: scheme, host, optional port and path, no trailing
# slash, for example http://jenkins.example.lan:8080 (stored scrambled).
url = <scrambled-url>
# User name for HTTP basic authentication (stored scrambled).
user = <scrambled-user-name>
# That user's API token, sent as the password (stored scrambled).
token = <scrambled-api-token>
# Scrambled is not encrypted: whoever can read this file can recover the three values.
# For an https URL whose certificate the system's store does not know (a self-signed one):
# the certificate to trust instead, a PEM file given by its absolute path. Leave it out to
# trust the system's store; the certificate is always checked.
# ca_file = /etc/enigma2/jenkins.crt
# Tell me when a build ends: yes shows a message over live TV when a build of either job
# that was seen building has ended; no (also when left out) asks the server nothing.
notify = no
# How often the build server is asked while notify is yes: whole minutes from 1 to 30.
notify_minutes = 5

[movie-database]
# Scheme and host of the movie database's version-3 interface, no path.
base_url = https://api.themoviedb.org
# API key of your movie-database account: 32 lowercase hexadecimal characters.
api_key = <32-lowercase-hexadecimal-characters>
# Time-out in seconds for each film lookup (search and details together).
timeout = 5
# The certificate to trust instead of the system's store, as in [build-server].
# ca_file = /etc/enigma2/moviedb.crt
"""


class Source:
    """Where the values come from: the options, standard input, or the terminal."""

    def __init__(self, args):
        self.args = args
        self.stdin_lines = None

    def from_stdin(self, option, index):
        if self.stdin_lines is None:
            try:
                self.stdin_lines = sys.stdin.buffer.read().decode("utf-8").splitlines()
            except UnicodeError:
                raise BadValue(option, "standard input is not valid UTF-8") from None
        if index >= len(self.stdin_lines):
            raise BadValue(option, "standard input has no line for this value")
        return self.stdin_lines[index]

    def ask(self, option, prompt, secret=False):
        if not sys.stdin.isatty():
            raise BadValue(option, "is required (there is no terminal to ask on)")
        prompt = f"{prompt} ({option}): "
        return getpass.getpass(prompt) if secret else input(prompt)

    def ask_or_default(self, option, prompt, default, shown=None):
        """The answer, or `default` for an empty one; without a terminal, `default` unasked."""
        if not sys.stdin.isatty():
            return default
        answer = input(f"{prompt} ({option}) [{shown or default}]: ").strip()
        return answer if answer else default


def ca_file_for(src, option, given, url, prompt):
    """The ca_file entry for a section with this URL: a path, or None for the system's store."""
    https = url.lower().startswith("https://")
    if given is not None:
        if not https:
            raise BadValue(option, "is for an https URL only")
        return check_ca_file(option, given)
    if not https:
        return None
    answer = src.ask_or_default(option, prompt, None, shown="empty: the system's store")
    return None if answer is None else check_ca_file(option, answer)


def kept_or_default(before, entry, reading, default):
    """The file's own value of a [build-server] entry when it is one the watch takes, else the default."""
    text = before.get(BUILD, entry, fallback=None) if before.has_section(BUILD) else None
    return text if text is not None and reading(text) is not None else default


def gather(args, sections, before):
    """Validated plain values to write, {section: {entry: value}}, and notes for the user;
    `before` is the file as it is, whose build-watch settings are kept unless others are given."""
    src = Source(args)
    notes, result = [], {}
    if BUILD in sections:
        url = args.url if args.url is not None else src.ask("--url", "Build server URL")
        url, note = check_url("--url", url, path_allowed=True)
        notes.append(note)
        user = args.user if args.user is not None else src.ask("--user", "User name")
        user = check_text("--user", user)
        token = src.from_stdin("--token-stdin", 0) if args.token_stdin else \
            src.ask("--token-stdin", "API token", secret=True)
        token = check_text("--token-stdin", token)
        ca_file = ca_file_for(src, "--ca-file", args.ca_file, url,
                              "Certificate file the build server's certificate is checked against")
        if args.key is not None:
            check_key("--key", args.key)
        notify = args.notify if args.notify is not None else src.ask_or_default(
            "--notify", "Tell me when a build ends (yes or no)", kept_or_default(before, "notify", notify_on, DEFAULT_NOTIFY))
        notify = check_notify("--notify", notify)
        minutes = kept_or_default(before, "notify_minutes", notify_minutes, DEFAULT_NOTIFY_MINUTES)
        if args.notify_minutes is not None:
            minutes = args.notify_minutes
        elif notify == "yes":
            minutes = src.ask_or_default("--notify-minutes", "How often to look, in minutes (%d to %d)"
                                         % NOTIFY_MINUTES_RANGE, minutes)
        minutes = check_notify_minutes("--notify-minutes", minutes)
        result[BUILD] = {"url": url, "user": user, "token": token, "ca_file": ca_file,
                         "notify": notify, "notify_minutes": minutes}
    if MOVIE in sections:
        base_url = args.movie_base_url if args.movie_base_url is not None else \
            src.ask_or_default("--movie-base-url", "Movie database URL", DEFAULT_MOVIE_BASE_URL)
        base_url, note = check_url("--movie-base-url", base_url, path_allowed=False)
        notes.append(note)
        ca_file = ca_file_for(src, "--movie-ca-file", args.movie_ca_file, base_url,
                              "Certificate file the movie database's certificate is checked against")
        # With both secrets on standard input the token is the first line, the API key the second.
        api_key = src.from_stdin("--api-key-stdin", 1 if args.token_stdin and BUILD in sections else 0) \
            if args.api_key_stdin else src.ask("--api-key-stdin", "Movie database API key", secret=True)
        api_key, note = check_api_key("--api-key-stdin", api_key)
        notes.append(note)
        timeout = args.timeout if args.timeout is not None else \
            src.ask_or_default("--timeout", "Time-out of each film lookup (search and details together), in seconds", DEFAULT_TIMEOUT)
        timeout = check_timeout("--timeout", timeout)
        result[MOVIE] = {"base_url": base_url, "api_key": api_key, "timeout": timeout, "ca_file": ca_file}
    return result, [n for n in notes if n]


def configure(args):
    sections = [BUILD, MOVIE] if args.section == "all" else [args.section]
    misplaced = {BUILD: ["--url", "--user", "--token-stdin", "--key", "--ca-file", "--notify", "--notify-minutes"],
                 MOVIE: ["--movie-base-url", "--api-key-stdin", "--timeout", "--movie-ca-file"]}
    for name, options in misplaced.items():
        if name not in sections:
            for option in options:
                if getattr(args, option[2:].replace("-", "_")) not in (None, False):
                    raise BadValue(option, f"does not apply to --section {args.section}")
    # A broken file is refused before anything is asked.
    path, _, before = configfile.read_for_update(config_path(args.config))
    values, notes = gather(args, sections, before)
    try:
        path, written = configfile.save(values, path, key=args.key)
    except configfile.Refused as refused:
        problem = refused.problems[0]
        raise BadValue(label(problem.section, problem.entry), problem.text) from None
    for note in notes:
        print(note, file=sys.stderr)
    print(f"Wrote {path} (mode 0600):")
    for name, entries in written.items():
        shown = [e for e, v in entries.items() if v is not None]
        gone = [e for e, v in entries.items() if v is None and before.has_option(name, e)]
        print(f"  [{name}] {', '.join(shown)}" + "".join(f"; {e} removed" for e in gone))


def main(argv=None):
    parser = argparse.ArgumentParser(
        prog="talvo-config",
        description="Write the configuration file of the build monitor and the event-description "
                    "converter. Values not given as options are asked for (secrets without echo).",
        epilog=f"The file is {DEFAULT_PATH} unless TALVO_CONFIG or --config names another. Other "
               "sections and entries in it are kept. With both --token-stdin and --api-key-stdin, "
               "the token is the first line of standard input and the API key the second.")
    parser.add_argument("--config", metavar="PATH", help="the file to write or check")
    parser.add_argument("--section", choices=[BUILD, MOVIE, "all"], default="all",
                        help="which section to write or check (default: all)")
    parser.add_argument("--print-sample", action="store_true",
                        help="print a commented sample configuration and exit")
    parser.add_argument("--check", action="store_true",
                        help="check the file instead of writing it: its entries as the modules read "
                             "them, then the two jobs on the build server and one search in the movie "
                             "database (with --section, only that part); exit status 0 when all is well")
    group = parser.add_argument_group("build server")
    group.add_argument("--url", help="base URL, e.g. http://jenkins.example.lan:8080")
    group.add_argument("--user", help="user name")
    group.add_argument("--token-stdin", action="store_true",
                       help="read the API token from standard input instead of asking")
    group.add_argument("--key", help=f"key source ({KEY_LENGTH} characters; default: random)")
    group.add_argument("--ca-file", metavar="PATH",
                       help="for an https URL: the certificate (PEM) to trust instead of the system's store")
    group.add_argument("--notify", metavar="yes|no",
                       help="tell when a build ends, with a message over live TV (default: as the file "
                            f"has it, else {DEFAULT_NOTIFY})")
    group.add_argument("--notify-minutes", metavar="MINUTES",
                       help="how often to look while --notify is yes, %d to %d" % NOTIFY_MINUTES_RANGE +
                            f" (default: as the file has it, else {DEFAULT_NOTIFY_MINUTES})")
    group = parser.add_argument_group("movie database")
    group.add_argument("--movie-base-url", metavar="URL",
                       help=f"scheme and host (default: {DEFAULT_MOVIE_BASE_URL})")
    group.add_argument("--api-key-stdin", action="store_true",
                       help="read the API key from standard input instead of asking")
    group.add_argument("--timeout", metavar="SECONDS",
                       help=f"time-out of each film lookup (default: {DEFAULT_TIMEOUT})")
    group.add_argument("--movie-ca-file", metavar="PATH",
                       help="for an https URL: the certificate (PEM) to trust instead of the system's store")
    args = parser.parse_args(argv)
    if args.print_sample:
        sys.stdout.write(SAMPLE)
        return 0
    if args.check:
        writing = [o for o in ("--url", "--user", "--token-stdin", "--key", "--ca-file", "--notify",
                               "--notify-minutes", "--movie-base-url",
                               "--api-key-stdin", "--timeout", "--movie-ca-file")
                   if getattr(args, o[2:].replace("-", "_")) not in (None, False)]
        if writing:
            print(f"talvo-config: {writing[0]}: does not go with --check", file=sys.stderr)
            return 2
        try:
            from .check import check
            chk = check(args.config, args.section)
        except KeyboardInterrupt:
            print("\ntalvo-config: check cancelled", file=sys.stderr)
            return 130
        print(f"checking {chk.path}")
        for line in chk.lines:
            print(line)
        print("all is well" if chk.problems == 0 else
              f"{chk.problems} problem{'s' if chk.problems > 1 else ''} found")
        return 0 if chk.problems == 0 else 1
    try:
        configure(args)
    except BadValue as error:
        print(f"talvo-config: {error}; nothing written", file=sys.stderr)
        return 2
    except configfile.FileProblem as error:
        print(f"talvo-config: {error}", file=sys.stderr)
        return 1
    except (EOFError, KeyboardInterrupt):
        print("\ntalvo-config: cancelled, nothing written", file=sys.stderr)
        return 130
    return 0


