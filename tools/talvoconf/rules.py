"""What the modules take in each entry of the configuration file, and the scrambling of the
build-server entries. Standard library only: the receiver's interface imports this too."""

import base64
import math
import os
import re
import secrets
import string
from urllib.parse import urlsplit

DEFAULT_PATH = "/etc/enigma2/talvo.conf"
CONFIG_ENV = "TALVO_CONFIG"
BUILD, MOVIE = "build-server", "movie-database"
# The entries this tool writes, in the order it writes them; other entries are left as found.
ENTRIES = {BUILD: ("key", "url", "user", "token", "ca_file", "notify", "notify_minutes"),
           MOVIE: ("base_url", "api_key", "timeout", "ca_file")}
SCRAMBLED = ("url", "user", "token")
OPTIONAL = frozenset({(BUILD, "ca_file"), (BUILD, "notify"), (BUILD, "notify_minutes"), (MOVIE, "ca_file"),
                      (MOVIE, "timeout")})
DEFAULT_MOVIE_BASE_URL = "https://api.themoviedb.org"
DEFAULT_TIMEOUT = "5"
# The build watch ([build-server] notify, notify_minutes): off until the owner turns it on, and
# then a look every few minutes. The words are those the host's own settings take for yes and no.
NOTIFY_WORDS = {"yes": True, "true": True, "on": True, "1": True,
                "no": False, "false": False, "off": False, "0": False}
DEFAULT_NOTIFY = "no"
NOTIFY_MINUTES_RANGE = (1, 30)
DEFAULT_NOTIFY_MINUTES = "5"
KEY_LENGTH = 11
# ASCII only, so the file stays ASCII whatever the locale of its readers; no '%' (readers
# using ConfigParser's default interpolation), no ';' or '#' (readers with inline comments)
# and no blanks (configparser strips them from the ends of a value).
KEY_ALPHABET = string.ascii_letters + string.digits + "!$&()*+,-./:<=>?@[]^_{|}~"
KEY_CHARS = frozenset(KEY_ALPHABET)


def config_path(given=None):
    """The file the modules read: the one given, else TALVO_CONFIG unless empty, else the default."""
    return given or os.environ.get(CONFIG_ENV) or DEFAULT_PATH


class BadValue(Exception):
    """A value is unusable. `where` is the option or "[section] entry" it came from, `problem`
    what is wrong with it; the message never repeats the value: it may be a secret."""

    def __init__(self, where, problem):
        super().__init__(f"{where}: {problem}")
        self.where, self.problem = where, problem


def label(section, entry):
    return f"[{section}] {entry}"


# The exact inverse of the modules' descrambler (the function is its own inverse for one
# key text), kept step for step so that what we write is what they undo.
def descramble(s1, s2):
    s1 = base64.b64decode(s1).decode("utf-8")
    s2 = base64.b64decode(s2).decode("utf-8")
    while len(s2) < len(s1):
        s2 = s2 + s2
    out = "".join(chr(ord(a) ^ ord(b)) for a, b in zip(s1, s2))
    return base64.b64encode(out.encode("utf-8")).decode("utf-8")


def b64text(text):
    return base64.b64encode(text.encode("utf-8")).decode("utf-8")


def descrambled(scrambled, key):
    """The plain value, derived as the monitor derives it; ValueError when it cannot be."""
    if not key:
        raise ValueError("the key text is empty")
    return base64.b64decode(descramble(scrambled, b64text(key))).decode("utf-8")


def scramble(value, key):
    """The scrambled form of value, or None when this key cannot carry it.

    A combined code point can be a surrogate or lie beyond U+10FFFF, which UTF-8 cannot
    hold; so the result is only trusted once it has come back to the plain value the way
    the modules derive it."""
    key_text = b64text(key)
    try:
        scrambled = descramble(b64text(value), key_text)
        back = base64.b64decode(descramble(scrambled, key_text)).decode("utf-8")
    except (ValueError, UnicodeError):
        return None
    return scrambled if back == value else None


def scramble_all(values, key, key_option="--key"):
    """Scramble {entry: (option, value)} with one key (a new random one when key is None);
    returns (key, {entry: scrambled})."""
    if key is not None:
        out = {}
        for entry, (option, value) in values.items():
            out[entry] = scramble(value, key)
            if out[entry] is None:
                raise BadValue(key_option, f"this key source cannot scramble the {option} value; "
                                           "give another key or leave it out")
        return key, out
    for _ in range(100):
        key = "".join(secrets.choice(KEY_ALPHABET) for _ in range(KEY_LENGTH))
        out = {entry: scramble(value, key) for entry, (_, value) in values.items()}
        if None not in out.values():
            return key, out
    raise BadValue(key_option, "no random key source could scramble the values")


# --- values ---------------------------------------------------------------------------------

def check_text(option, text):
    text = text.strip()
    if not text:
        raise BadValue(option, "must not be empty")
    try:
        text.encode("utf-8")
    except UnicodeError:
        raise BadValue(option, "is not valid UTF-8") from None
    if any(ord(c) < 0x20 or 0x7F <= ord(c) < 0xA0 for c in text):
        raise BadValue(option, "must not contain control characters")
    return text


def check_url(option, text, path_allowed):
    """Returns (url, note): the URL without trailing slashes, and what was changed."""
    text = check_text(option, text)
    if any(c.isspace() for c in text):
        raise BadValue(option, "must not contain blanks")
    try:
        parts = urlsplit(text)
        parts.port
    except ValueError:
        raise BadValue(option, "is not a valid URL (check the host and port)") from None
    scheme = parts.scheme.lower()
    if scheme not in ("http", "https") or not text.lower().startswith(scheme + "://"):
        raise BadValue(option, "must begin with http:// or https://")
    if not parts.hostname:
        raise BadValue(option, "has no host name")
    if parts.username is not None or parts.password is not None:
        raise BadValue(option, "must not carry a user name or password")
    if parts.query or parts.fragment or "?" in text or "#" in text:
        raise BadValue(option, "must not have a query or a fragment")
    note = None
    if text.endswith("/"):
        text = text.rstrip("/")
        note = f"{option}: removed the trailing slash"
    if not path_allowed and urlsplit(text).path:
        raise BadValue(option, "must be scheme and host only, without a path")
    if not path_allowed and "%" in text:  # written in plain, where '%' would be interpolated
        raise BadValue(option, "must not contain '%'")
    if not path_allowed and not is_module_base_url(text):
        raise BadValue(option, "is not http(s)://host[:port] without a path")
    return text, note


def is_module_base_url(url):
    """The converter's rule for base_url: http(s)://host[:port], nothing after the host."""
    low = url.lower()
    if low.startswith("http://"):
        rest = url[7:]
    elif low.startswith("https://"):
        rest = url[8:]
    else:
        return False

    def is_host(h):
        if len(h) >= 2 and h[0] == "[" and h[-1] == "]":
            inner = h[1:-1]
            return ":" in inner and all(c in string.hexdigits or c in ":." for c in inner)
        return bool(h) and not any(ord(c) <= 0x20 or ord(c) == 0x7F or c in "/?#@%[]:\\" for c in h)

    def is_port(p):
        return len(p) <= 5 and all(c in string.digits for c in p) and int(p or 0) <= 65535

    colon, bracket = rest.rfind(":"), rest.rfind("]")
    if colon >= 0 and colon > bracket:
        return is_host(rest[:colon]) and is_port(rest[colon + 1:])
    return is_host(rest)


def is_module_api_key(text):
    """The converter's rule for api_key."""
    return re.fullmatch(r"[0-9a-f]{32}", text) is not None


def check_api_key(option, text):
    text = text.strip()
    if not re.fullmatch(r"[0-9a-fA-F]{32}", text):
        raise BadValue(option, "must be 32 hexadecimal characters")
    if text != text.lower():
        return text.lower(), f"{option}: the API key was lower-cased"
    return text, None


def timeout_seconds(text):
    """The converter's reading of timeout: a positive finite number of seconds, else None."""
    try:
        seconds = float(text)
    except ValueError:
        return None
    return seconds if math.isfinite(seconds) and seconds > 0 else None


def check_timeout(option, text):
    seconds = timeout_seconds(text.strip())
    if seconds is None:
        raise BadValue(option, "must be a positive number of seconds")
    return str(int(seconds)) if seconds == int(seconds) else repr(seconds)


def check_key(option, text):
    if len(text) != KEY_LENGTH or not set(text) <= KEY_CHARS:
        raise BadValue(option, f"must be {KEY_LENGTH} printable ASCII characters "
                               "without blanks, '%', ';' or '#'")
    return text


def check_ca_file(option, text, from_file=False):
    """The absolute path of a readable file holding at least one PEM certificate; one given
    to be written is made absolute, one read from the file has to be."""
    path = check_text(option, text)
    if from_file and not os.path.isabs(path):
        raise BadValue(option, "is not an absolute path")
    if not from_file and "%" in path:  # written in plain, where '%' would be interpolated
        raise BadValue(option, "must not contain '%'")
    path = os.path.abspath(path)  # the modules do not run in this folder
    if not os.path.isfile(path):
        raise BadValue(option, "names no file")
    try:
        import ssl
    except ImportError:
        raise BadValue(option, "cannot be used: this Python has no ssl module") from None
    try:
        ssl.create_default_context(cafile=path)
    except ssl.SSLError:
        raise BadValue(option, "holds no certificate in PEM form") from None
    except (OSError, ValueError):
        raise BadValue(option, "cannot be read") from None
    return path


def notify_on(text):
    """The watch's reading of notify: True or False, None for a word it does not take."""
    return NOTIFY_WORDS.get(text.strip().lower())


def notify_minutes(text):
    """The watch's reading of notify_minutes: a whole number of minutes in range, else None."""
    text = text.strip()
    low, high = NOTIFY_MINUTES_RANGE
    if not re.fullmatch(r"[0-9]{1,4}", text) or not low <= int(text) <= high:
        return None
    return int(text)


NOTIFY_PROBLEM = "is not yes or no"
NOTIFY_MINUTES_PROBLEM = "is not a whole number of minutes from %d to %d" % NOTIFY_MINUTES_RANGE


def check_notify(option, text):
    on = notify_on(text)
    if on is None:
        raise BadValue(option, NOTIFY_PROBLEM)
    return "yes" if on else "no"


def check_notify_minutes(option, text):
    minutes = notify_minutes(text)
    if minutes is None:
        raise BadValue(option, NOTIFY_MINUTES_PROBLEM)
    return str(minutes)
