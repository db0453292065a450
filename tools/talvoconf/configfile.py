"""The configuration file as every caller written in Python reads and writes it: the
configuration command and the receiver's setup screen.

    loaded = load(path)           # what the modules would take, entry by entry
    problems = validate(values)   # the same verdicts for values not yet written
    save(values, path)            # written whole, or not at all
    on, minutes = watch_settings(path)   # the build watch's two entries alone

Standard library only, and nothing of the network: the setup screen imports this inside
the user interface."""

import configparser
import io
import os
import re
import secrets
import stat

from .rules import (BUILD, DEFAULT_NOTIFY, DEFAULT_NOTIFY_MINUTES, MOVIE, OPTIONAL, SCRAMBLED, BadValue,
                    check_ca_file, check_key, check_notify, check_notify_minutes, check_text, check_url,
                    config_path, descrambled, is_module_api_key, is_module_base_url, label, notify_minutes,
                    notify_on, scramble_all, timeout_seconds)

# The host's own settings file: every backup holds it, and whatever is in it is in the clear.
HOST_SETTINGS = "/etc/enigma2/settings"


class FileProblem(Exception):
    """The configuration file cannot be read or written; the message says why, never a value."""


class Problem:
    """What is wrong with one entry (`entry` None: the whole section) of one section (`section`
    None: the whole file). str() gives "[section] entry: text"."""

    __slots__ = ("section", "entry", "text")

    def __init__(self, section, entry, text):
        self.section, self.entry, self.text = section, entry, text

    def __str__(self):
        return f"{label(self.section, self.entry)}: {self.text}" if self.entry else self.text

    def __repr__(self):
        return f"Problem({self.section!r}, {self.entry!r}, {self.text!r})"

    def __eq__(self, other):
        return isinstance(other, Problem) and (self.section, self.entry, self.text) == \
            (other.section, other.entry, other.text)

    __hash__ = None


class Refused(ValueError):
    """Values the modules would not take, given to save() or found by watch_settings();
    `problems` lists them."""

    def __init__(self, problems):
        super().__init__("; ".join(map(str, problems)))
        self.problems = problems


class Loaded:
    """What load() found.

    path: the file; problem: what is wrong with the file as a whole (missing, unreadable, not
    INI), else None; values: {section: {entry: plain text}} of the entries there, the
    build-server entries descrambled (an entry that is missing or does not descramble is not
    in it); problems: [Problem] for each entry the modules would refuse, and sections missing;
    readable_by_others: whether the file's mode lets others than its owner read it; key: the
    key source found (save() keeps it)."""

    def __init__(self, path):
        self.path, self.problem, self.readable_by_others, self.key = path, None, False, None
        self.values = {BUILD: {}, MOVIE: {}}
        self.problems = []

    def problems_of(self, section):
        return [p for p in self.problems if p.section == section]

    def usable(self, section):
        """The section's settings as the modules take them, or None while anything in it is refused."""
        if self.problem is not None or self.problems_of(section):
            return None
        return dict(self.values[section])


# --- reading ------------------------------------------------------------------------------

def _parser_error(error):
    # The parser's own message quotes the offending line, which may hold a secret.
    line = getattr(error, "lineno", None) or (getattr(error, "errors", None) or [[None]])[0][0]
    return f" (line {line})" if line else ""


NO_FILE = "does not exist (write it with tools/talvo-config)"


def read_as_modules(path):
    """(parser, None), or (None, what is wrong with the file as a whole): read as the modules
    read it."""
    try:
        f = open(path, encoding="utf-8")
    except FileNotFoundError:
        return None, NO_FILE
    except OSError as error:
        return None, f"cannot be read ({error.strerror})"
    parser = configparser.ConfigParser(interpolation=None)
    with f:
        try:
            parser.read_file(f)
        except UnicodeError:
            return None, "is not a valid configuration file (not UTF-8 text)"
        except configparser.Error as error:
            return None, "is not a valid configuration file" + _parser_error(error)
    return parser, None


def load(path=None):
    """The file (default: config_path()) as the modules read it. Never raises for the file's
    content or absence: a Loaded says what is there and what is wrong."""
    path = config_path(path)
    loaded = Loaded(path)
    parser, whole = read_as_modules(path)
    if parser is None:
        loaded.problem = whole
        return loaded
    try:
        loaded.readable_by_others = bool(os.stat(path).st_mode & stat.S_IROTH)
    except OSError:
        pass
    for section in (BUILD, MOVIE):
        if not parser.has_section(section):
            what = "the build monitor" if section == BUILD else "the event-description converter"
            loaded.problems.append(Problem(section, None, f"has no [{section}] section: {what} does not load"))
            continue
        found = dict(parser.items(section, raw=True))
        values = loaded.values[section]
        if section == BUILD:
            key = found.get("key")
            loaded.key = key or None
            for entry in ("key",) + SCRAMBLED:
                if entry not in found:
                    loaded.problems.append(Problem(section, entry, "is missing"))
            if key == "":
                loaded.problems.append(Problem(section, "key", "is empty"))
            values.update((e, found[e]) for e in ("notify", "notify_minutes") if e in found)
            for entry in SCRAMBLED:
                if entry in found and key:
                    try:
                        values[entry] = descrambled(found[entry], key)
                    except ValueError:
                        loaded.problems.append(Problem(section, entry, "does not descramble with the key"))
        else:
            for entry in ("base_url", "api_key"):
                if entry not in found:
                    loaded.problems.append(Problem(section, entry, "is missing"))
                else:
                    values[entry] = found[entry]
            if "timeout" in found:
                values["timeout"] = found["timeout"]
        if "ca_file" in found:
            values["ca_file"] = found["ca_file"]
        missing = {p.entry for p in loaded.problems_of(section)}
        loaded.problems += [p for p in validate({section: values}) if p.entry not in missing]
    loaded.problems.sort(key=lambda p: (p.section != BUILD, _order(p)))
    return loaded


def _order(problem):
    order = ("key", "url", "user", "token", "api_key", "base_url", "timeout", "ca_file", "notify", "notify_minutes")
    return order.index(problem.entry) if problem.entry in order else -1


def validate(values):
    """[Problem] for {section: {entry: plain text}}: each entry given that the modules would not
    take, as load() would say it of a file holding these values. An entry left out is not
    judged here (load() names a missing one); a section left out neither."""
    problems = []

    def judge(section, entry, fn):
        if entry in values[section]:
            try:
                fn(label(section, entry), values[section][entry])
            except BadValue as error:
                problems.append(Problem(section, entry, error.problem))

    if BUILD in values:
        judge(BUILD, "key", lambda where, key: key or _bad(where, "is empty"))
        judge(BUILD, "url", _check_build_url)
        judge(BUILD, "user", check_text)
        judge(BUILD, "token", check_text)
        judge(BUILD, "ca_file", lambda where, text: check_ca_file(where, text, from_file=True))
        judge(BUILD, "notify", check_notify)
        judge(BUILD, "notify_minutes", check_notify_minutes)
    if MOVIE in values:
        judge(MOVIE, "api_key", lambda where, text: is_module_api_key(text) or
              _bad(where, "is not 32 lowercase hexadecimal characters"))
        judge(MOVIE, "base_url", lambda where, text: is_module_base_url(text) or
              _bad(where, "is not http(s)://host[:port] without a path"))
        judge(MOVIE, "timeout", lambda where, text: timeout_seconds(text) or
              _bad(where, "is not a positive number of seconds"))
        judge(MOVIE, "ca_file", lambda where, text: check_ca_file(where, text, from_file=True))
    return problems


def _bad(where, problem):
    raise BadValue(where, problem)


def _check_build_url(where, text):
    if text.endswith("/"):
        raise BadValue(where, "ends with a slash (the monitor drops it; write the URL without it)")
    check_url(where, text, path_allowed=True)


# --- writing ------------------------------------------------------------------------------

def parse(text, path):
    parser = configparser.RawConfigParser()
    try:
        parser.read_string(text, source=path)
    except configparser.Error as error:
        raise FileProblem(f"{path} is not a valid INI file{_parser_error(error)}; fix or remove it, "
                          "nothing written") from None
    return parser


def as_dict(parser):
    return {name: dict(parser.items(name, raw=True)) if name != parser.default_section
            else dict(parser.defaults()) for name in [parser.default_section, *parser.sections()]}


SECTION_RE = re.compile(r"\[(?P<name>.+)\]")
ENTRY_RE = re.compile(r"(?P<name>[^=:]*?)\s*[=:]")


def merge_lines(old, updates):
    """The old text with the given entries set in place, comments and order kept.

    Entries are matched the way configparser reads them (lower-cased names); a replaced
    value's continuation lines go with it; missing entries go after the last entry of
    their section, missing sections at the end. An entry given as None is removed."""
    pending = {s: dict(e) for s, e in updates.items()}
    out, section, last_entry, skipping = [], None, {}, False

    def add_missing(name, at):
        lines = [f"{k} = {v}\n" for k, v in pending.pop(name, {}).items() if v is not None]
        out[at:at] = lines

    for line in old.splitlines(keepends=True):
        stripped = line.strip()
        if skipping and stripped and line[0].isspace():
            continue
        skipping = False
        header = SECTION_RE.match(stripped)
        if header and not line[0].isspace():
            if section in pending:
                add_missing(section, last_entry[section])
            section = header.group("name")
            out.append(line)
            last_entry[section] = len(out)
            continue
        entry = ENTRY_RE.match(stripped)
        if entry and not line[0].isspace() and stripped[0] not in "#;" and section is not None:
            name = entry.group("name").lower()
            if name in pending.get(section, {}):
                value = pending[section].pop(name)
                if value is not None:
                    out.append(f"{name} = {value}\n")
                skipping = True
            else:
                out.append(line)
            last_entry[section] = len(out)
            continue
        if stripped and stripped[0] not in "#;" and section is not None:
            last_entry[section] = len(out) + 1
        out.append(line)
    if section in pending:
        add_missing(section, last_entry[section])
    if out and not out[-1].endswith("\n"):
        out[-1] += "\n"
    for name in list(pending):
        if any(v is not None for v in pending[name].values()):
            out.append(("\n" if out else "") + f"[{name}]\n")
            add_missing(name, len(out))
    return "".join(out)


def new_text(old, updates, path):
    expected = parse(old, path)
    for name, entries in updates.items():
        if not expected.has_section(name):
            expected.add_section(name)
        for entry, value in entries.items():
            if value is None:
                expected.remove_option(name, entry)
            else:
                expected.set(name, entry, value)
    text = merge_lines(old, updates)
    try:
        if as_dict(parse(text, path)) == as_dict(expected):
            return text
    except FileProblem:
        pass
    # A layout the line editor does not follow: write the parsed content instead
    # (same sections and entries, comments lost).
    out = io.StringIO()
    expected.write(out)
    return out.getvalue()


def write_atomically(path, text):
    """The file holds the old text or the new one whatever happens meanwhile, a power cut
    included: the new one is written beside it, made durable, and renamed over it."""
    folder = os.path.dirname(os.path.abspath(path))
    os.makedirs(folder, exist_ok=True)
    tmp = os.path.join(folder, f".{os.path.basename(path)}.{os.getpid()}.{secrets.token_hex(4)}.tmp")
    # Owner-only from the first byte: the file is never readable by others, not even briefly.
    fd = os.open(tmp, os.O_WRONLY | os.O_CREAT | os.O_EXCL, 0o600)
    try:
        os.fchmod(fd, 0o600)
        with os.fdopen(fd, "w", encoding="utf-8", newline="") as f:
            f.write(text)
            f.flush()
            os.fsync(f.fileno())
        os.replace(tmp, path)
    except BaseException:
        try:
            os.unlink(tmp)
        except OSError:
            pass
        raise
    # The rename itself is durable only once the folder is.
    dir_fd = os.open(folder, os.O_RDONLY)
    try:
        os.fsync(dir_fd)
    finally:
        os.close(dir_fd)


def read_for_update(path):
    """(real path, old text, parsed old text) of the file to rewrite; FileProblem when it cannot be."""
    path = os.path.realpath(config_path(path))
    if path == HOST_SETTINGS:
        raise FileProblem(f"{path} is the receiver's own settings file, not this one; nothing written")
    try:
        with open(path, encoding="utf-8") as f:
            old = f.read()
    except FileNotFoundError:
        old = ""
    except (OSError, UnicodeError) as error:
        raise FileProblem(f"cannot read {path}: {getattr(error, 'strerror', None) or 'not UTF-8 text'}") from None
    return path, old, parse(old, path)


def entries_to_write(values, before, key=None, key_option="--key"):
    """{section: {entry: text or None}} as written for the plain `values`: the build-server
    entries scrambled with `key`, else the key the file has when it can carry them, else a new
    one; an optional entry absent or None is removed. BadValue when no key can carry them."""
    updates = {}
    if BUILD in values:
        plain = values[BUILD]
        given = {e: (label(BUILD, e), plain[e]) for e in SCRAMBLED}
        kept = before.get(BUILD, "key", fallback=None) if before.has_section(BUILD) else None
        if key is None and kept is not None:
            try:
                key, scrambled = scramble_all(given, check_key(key_option, kept), key_option)
            except BadValue:   # the file's key cannot carry these values: a new one
                key, scrambled = scramble_all(given, None, key_option)
        else:
            key, scrambled = scramble_all(given, key, key_option)
        updates[BUILD] = {"key": key, **scrambled, "ca_file": plain.get("ca_file"),
                          "notify": _written(check_notify, plain.get("notify")),
                          "notify_minutes": _written(check_notify_minutes, plain.get("notify_minutes"))}
    if MOVIE in values:
        plain = values[MOVIE]
        updates[MOVIE] = {e: plain.get(e) for e in ("base_url", "api_key", "timeout", "ca_file")}
    return updates


def _written(check, text):
    # In the form the command writes (yes or no, the number alone); validate() has let it through.
    return None if text is None else check(None, text)


def save(values, path=None, key=None):
    """Writes the sections of {section: {entry: plain text}} into the file (default:
    config_path()), each section whole: [build-server] key, url, user, token, and ca_file,
    notify and notify_minutes (optional), [movie-database] base_url, api_key, timeout and
    ca_file (optional, as timeout).
    Everything else in the file stays, comments included. Mode 0600; written to a temporary
    file in the same folder and renamed over the old one, so that either is there whole.

    Returns (real path, {section: {entry: text or None}} as written). Raises Refused (a
    ValueError) for values the modules would not take, FileProblem when the file cannot be
    read or written (its old content stays), BadValue when no key can carry the values."""
    required = {BUILD: SCRAMBLED, MOVIE: ("base_url", "api_key")}
    problems = [Problem(s, e, "is missing") for s in values for e in required[s]
                if values[s].get(e) in (None, "")]
    given = {s: {e: v for e, v in entries.items() if v is not None} for s, entries in values.items()}
    problems += [p for p in validate(given) if (p.section, p.entry) not in {(q.section, q.entry) for q in problems}]
    if problems:
        raise Refused(problems)
    path, old, before = read_for_update(path)
    updates = entries_to_write(given, before, key)
    for section, entry in OPTIONAL:
        if section in updates and updates[section].get(entry) is None:
            updates[section][entry] = None
    text = new_text(old, updates, path)
    try:
        write_atomically(path, text)
    except OSError as error:
        raise FileProblem(f"cannot write {path}: {error.strerror}") from None
    return path, updates


def watch_settings(path=None):
    """(on, minutes) of the build watch from the file (default: config_path()): notify and
    notify_minutes of [build-server], off and every 5 minutes where the file, the section or
    the entry is absent. Only these two entries are read: the rest is the monitor's to judge
    when it is imported. Raises Refused naming the entry for a value not taken, FileProblem
    ("configuration <file> ...") for a file that cannot be read."""
    path = config_path(path)
    parser, whole = read_as_modules(path)
    if parser is None:
        if whole == NO_FILE:
            return False, int(DEFAULT_NOTIFY_MINUTES)
        raise FileProblem(f"configuration {path} {whole}")
    found = dict(parser.items(BUILD, raw=True)) if parser.has_section(BUILD) else {}
    given = {e: found[e] for e in ("notify", "notify_minutes") if e in found}
    problems = validate({BUILD: given})
    if problems:
        raise Refused(problems)
    return (notify_on(given.get("notify", DEFAULT_NOTIFY)),
            notify_minutes(given.get("notify_minutes", DEFAULT_NOTIFY_MINUTES)))
