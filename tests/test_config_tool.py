"""The configuration command: what it writes must be what the modules read back."""

import configparser
import importlib.machinery
import importlib.util
import os
import pty
import select
import stat
import subprocess
import sys
import time
from base64 import b64decode, b64encode
from pathlib import Path

import pytest
from hypothesis import given, settings, strategies as st

from conftest import PATIENCE, examples, native_only, refused

ROOT = Path(__file__).resolve().parent.parent
TOOL = ROOT / "tools" / "talvo-config"
TOKEN = "c0ffee-t0ken-7f3a9b"
API_KEY = "0123456789abcdef0123456789abcdef"


def plain(scrambled, key):
    """A setting as the modules derive it from its scrambled form and the key source."""
    s1 = b64decode(scrambled).decode()
    s2 = b64decode(b64encode(key.encode())).decode()
    while len(s2) < len(s1):
        s2 += s2
    return b64decode(b64encode("".join(chr(ord(a) ^ ord(b)) for a, b in zip(s1, s2)).encode())).decode()


def run(*args, stdin="", env=None):
    return subprocess.run([sys.executable, str(TOOL), *args], input=stdin.encode(), capture_output=True,
                          env=env or {k: v for k, v in os.environ.items() if k != "TALVO_CONFIG"}, timeout=PATIENCE)


def read(path):
    parser = configparser.ConfigParser()  # the readers' default, interpolation included
    assert parser.read(path, encoding="utf-8") == [str(path)]
    return parser


def build_settings(parser):
    sect = parser["build-server"]
    return {name: plain(sect[name], sect["key"]) for name in ("url", "user", "token")}


@pytest.mark.parametrize("url, user, token, expected_url", [
    ("http://jenkins.example.lan:8080/", "builder", TOKEN, "http://jenkins.example.lan:8080"),
    # non-ASCII names and a token several times the key's length (the key is doubled over it)
    ("https://ci.example.lan/jenkins", "Jürgen Ölmann", "tök€n-𝄞-" + "9f" * 40, "https://ci.example.lan/jenkins"),
])
def test_writes_owner_only_file_whose_values_descramble(tmp_path, url, user, token, expected_url):
    conf = tmp_path / "etc" / "enigma2" / "talvo.conf"  # folder does not exist yet
    res = run("--config", str(conf), "--url", url, "--user", user, "--token-stdin", "--api-key-stdin",
              "--timeout", "2.5", stdin=f"{token}\n{API_KEY.upper()}\n")
    assert res.returncode == 0, res.stderr
    assert stat.S_IMODE(conf.stat().st_mode) == 0o600
    parser = read(conf)
    key = parser["build-server"]["key"]
    assert len(key) == 11 and key.isascii() and key.isprintable() and " " not in key
    assert build_settings(parser) == {"url": expected_url, "user": user, "token": token}
    assert dict(parser["movie-database"]) == {
        "base_url": "https://api.themoviedb.org", "api_key": API_KEY, "timeout": "2.5"}
    out, err = res.stdout.decode(), res.stderr.decode()
    assert str(conf) in out and all(n in out for n in ("key", "url", "user", "token", "api_key", "timeout"))
    for secret in (token, API_KEY, API_KEY.upper()):
        assert secret not in out and secret not in err
    assert [p.name for p in conf.parent.iterdir()] == ["talvo.conf"]  # no temporary file left behind


def test_given_key_and_config_from_environment(tmp_path):
    conf = tmp_path / "from-env.conf"
    env = dict(os.environ, TALVO_CONFIG=str(conf))
    res = run("--section", "build-server", "--url", "http://127.0.0.1:8080", "--user", "u", "--key",
              "Ab3$-_.~+*!", "--token-stdin", stdin=TOKEN, env=env)
    assert res.returncode == 0, res.stderr
    parser = read(conf)
    assert parser["build-server"]["key"] == "Ab3$-_.~+*!"
    assert build_settings(parser)["token"] == TOKEN
    assert not parser.has_section("movie-database")


EXISTING = """\
# site notes, kept
[other-tool]
path = /media/hdd/%%s.log
Mixed = Case

[build-server]
; old entries, replaced
URL = http://old.example.lan
  still-the-old-url
key = OLDOLDOLD11
extra = kept

[movie-database]
base_url = http://127.0.0.1:9
api_key = ffffffffffffffffffffffffffffffff
timeout = 7
"""
# A blank line inside a value that goes on afterwards: the in-place editor cannot follow
# this one, so the command has to fall back to writing the parsed content.
TANGLED = EXISTING.replace("key = OLDOLDOLD11\n", "key = OLDOLDOLD11\n\n  more-of-the-key\n")


@pytest.mark.parametrize("existing, comments_kept", [(EXISTING, True), (TANGLED, False)])
def test_keeps_other_sections_and_entries(tmp_path, existing, comments_kept):
    conf = tmp_path / "talvo.conf"
    conf.write_text(existing)
    conf.chmod(0o644)
    before = read(conf)
    res = run("--config", str(conf), "--section", "build-server", "--url", "http://new.example.lan",
              "--user", "u", "--token-stdin", stdin=TOKEN)
    assert res.returncode == 0, res.stderr
    assert stat.S_IMODE(conf.stat().st_mode) == 0o600
    after = read(conf)  # strict: a duplicated entry would fail here
    assert dict(after["other-tool"]) == dict(before["other-tool"]) == {"path": "/media/hdd/%s.log", "mixed": "Case"}
    assert dict(after["movie-database"]) == dict(before["movie-database"])
    assert after["build-server"]["extra"] == "kept"
    assert build_settings(after) == {"url": "http://new.example.lan", "user": "u", "token": TOKEN}
    assert ("# site notes, kept" in conf.read_text()) == comments_kept


BAD = [
    (["--url", "ftp://h.example.lan"], "--url"),
    (["--url", "http://"], "--url"),
    (["--url", "http://h.example.lan/?x=1"], "--url"),
    (["--url", "http://h.example.lan:99999"], "--url"),
    (["--url", "http://u:pw@h.example.lan"], "--url"),
    (["--user", "  "], "--user"),
    (["--key", "short"], "--key"),
    (["--key", "has%percent"], "--key"),
    (["--movie-base-url", "http://h.example.lan/3"], "--movie-base-url"),
    (["--movie-base-url", "api.themoviedb.org"], "--movie-base-url"),
    (["--timeout", "0"], "--timeout"),
    (["--timeout", "-1"], "--timeout"),
    (["--timeout", "nan"], "--timeout"),
    (["--timeout", "soon"], "--timeout"),
    (["--notify", "maybe"], "--notify"),
    (["--notify-minutes", "0"], "--notify-minutes"),
    (["--notify-minutes", "31"], "--notify-minutes"),
    (["--notify-minutes", "5.5"], "--notify-minutes"),
]


@pytest.mark.parametrize("bad, stdin, option", [(b, f"{TOKEN}\n{API_KEY}\n", o) for b, o in BAD] + [
    ([], f"\n{API_KEY}\n", "--token-stdin"),                   # empty token
    ([], f"{TOKEN}\n{API_KEY[:-1]}\n", "--api-key-stdin"),     # 31 digits
    ([], f"{TOKEN}\n{API_KEY[:-1]}g\n", "--api-key-stdin"),    # not hexadecimal
    ([], f"{TOKEN}\n", "--api-key-stdin"),                     # no line for it
])
def test_bad_value_exits_2_and_writes_nothing(tmp_path, bad, stdin, option):
    good = {"--url": "http://jenkins.example.lan:8080", "--user": "builder"}
    args = [a for k, v in good.items() if k not in bad for a in (k, v)] + bad
    conf = tmp_path / "talvo.conf"
    conf.write_text(EXISTING)
    res = run("--config", str(conf), *args, "--token-stdin", "--api-key-stdin", stdin=stdin)
    assert res.returncode == 2
    err = res.stderr.decode()
    assert option in err and res.stdout == b""
    for secret in (TOKEN, API_KEY, API_KEY[:-1]):
        assert secret not in err
    assert conf.read_text() == EXISTING and [p.name for p in tmp_path.iterdir()] == ["talvo.conf"]


def test_option_of_the_other_section_is_refused(tmp_path):
    res = run("--config", str(tmp_path / "c"), "--section", "movie-database", "--url", "http://h",
              "--api-key-stdin", stdin=API_KEY)
    assert res.returncode == 2 and b"--url" in res.stderr
    assert not (tmp_path / "c").exists()


def test_unreadable_existing_file_is_left_alone_without_quoting_it(tmp_path):
    conf = tmp_path / "talvo.conf"
    conf.write_text(f"token = {TOKEN}\n[build-server]\n")  # entry before any section
    res = run("--config", str(conf), "--section", "movie-database", "--api-key-stdin", stdin=API_KEY)
    assert res.returncode == 1 and b"line 1" in res.stderr
    assert TOKEN.encode() not in res.stderr
    assert conf.read_text() == f"token = {TOKEN}\n[build-server]\n"


def test_interactive_token_is_not_echoed(tmp_path):
    conf = tmp_path / "talvo.conf"
    rc, seen, _ = converse(["--config", str(conf), "--section", "build-server"],
                           ["http://jenkins.example.lan", "builder", TOKEN, ""])
    assert rc == 0, seen
    assert b"http://jenkins.example.lan" in seen  # plain answers echo as usual
    assert TOKEN.encode() not in seen
    assert build_settings(read(conf))["token"] == TOKEN


def test_print_sample_is_the_shipped_sample():
    res = run("--print-sample")
    shipped = (ROOT / "etc" / "enigma2" / "talvo.conf.sample").read_text()
    assert res.returncode == 0 and res.stdout.decode() == shipped
    parser = configparser.ConfigParser()
    parser.read_string(shipped)
    assert {s: list(parser[s]) for s in parser.sections()} == {
        "build-server": ["key", "url", "user", "token", "notify", "notify_minutes"],
        "movie-database": ["base_url", "api_key", "timeout"]}
    assert parser["movie-database"]["base_url"].startswith("https://")
    assert "tools/talvo-config" in shipped


# The library as the receiver's tree holds it (the stage is on the path).
from talvoconf import rules  # noqa: E402


@settings(max_examples=examples(300), deadline=None, database=None)
@given(value=st.text(min_size=1), key=st.text(st.sampled_from(rules.KEY_ALPHABET), min_size=11, max_size=11))
def test_generated_keys_scramble_any_text(value, key):
    assert plain(rules.scramble(value, key), key) == value


@settings(max_examples=examples(300), deadline=None, database=None)
@given(value=st.text(min_size=1), key=st.text(min_size=1, max_size=11))
def test_scramble_refuses_rather_than_writing_what_does_not_come_back(value, key):
    scrambled = rules.scramble(value, key)
    assert scrambled is None or plain(scrambled, key) == value


def test_scramble_refuses_a_combination_outside_unicode_text():
    # U+D7A3 xor U+0FA3 is U+D800, a surrogate: no UTF-8 form, so nothing to write
    assert rules.scramble("\u0fa3", "\ud7a3" + "k" * 10) is None


# --- asking for every value on a terminal ---------------------------------------------------

def converse(args, answers, timeout=PATIENCE):
    """Runs the command on a terminal, giving each answer after the prompt before it; returns
    (exit status, everything the terminal showed, the prompts in order)."""
    master, slave = pty.openpty()
    if not os.isatty(slave):
        os.close(master)
        os.close(slave)
        # Debian 12's qemu (7.2) does not know the ioctl (TCGETS2) that newer C libraries, as
        # the unstable suite's, ask a terminal's settings with: no terminal is one there.
        pytest.skip("this interpreter's C library cannot ask the emulator about a terminal")
    proc = subprocess.Popen([sys.executable, str(TOOL), *args], stdin=slave, stdout=slave, stderr=slave,
                            start_new_session=True)
    os.close(slave)
    seen, pending, prompts = b"", list(answers), []
    deadline = time.monotonic() + timeout
    while time.monotonic() < deadline:
        if pending and seen.rstrip().endswith(b":"):
            prompts.append(seen.rsplit(b"\n", 1)[-1].decode().strip())
            os.write(master, pending.pop(0).encode() + b"\n")
            seen += b"\x00"  # wait for the next prompt, not this one again
        if select.select([master], [], [], 0.1)[0]:
            try:
                chunk = os.read(master, 4096)
            except OSError:  # the tool has closed the terminal
                break
            if not chunk:
                break
            seen += chunk
    proc.wait(timeout=PATIENCE)
    os.close(master)
    return proc.returncode, seen, prompts


def test_every_prompt_names_its_option_and_shows_its_default(tmp_path, certificate):
    conf = tmp_path / "talvo.conf"
    cert, _ = certificate
    rc, seen, prompts = converse(["--config", str(conf)], [
        "https://jenkins.example.lan", "builder", TOKEN, cert,   # build server, over https
        "yes", "",                                                 # the build watch on, every 5 minutes
        "", "", API_KEY, ""])                                      # the movie database's defaults
    assert rc == 0, seen
    assert [p.rsplit("(", 1)[1].split(")")[0] for p in prompts] == [
        "--url", "--user", "--token-stdin", "--ca-file", "--notify", "--notify-minutes",
        "--movie-base-url", "--movie-ca-file", "--api-key-stdin", "--timeout"]
    assert prompts[4].endswith("[no]:") and prompts[5].endswith("[5]:")
    assert prompts[6].endswith(f"[{rules.DEFAULT_MOVIE_BASE_URL}]:") and prompts[9].endswith("[5]:")
    assert "system's store" in prompts[3] and "system's store" in prompts[7]
    assert TOKEN.encode() not in seen and API_KEY.encode() not in seen
    parser = read(conf)
    assert parser["build-server"]["ca_file"] == cert
    assert (parser["build-server"]["notify"], parser["build-server"]["notify_minutes"]) == ("yes", "5")
    assert dict(parser["movie-database"]) == {
        "base_url": rules.DEFAULT_MOVIE_BASE_URL, "api_key": API_KEY, "timeout": "5"}


def test_the_build_watch_settings_are_kept_unless_given(tmp_path):
    conf = tmp_path / "talvo.conf"
    args = ["--config", str(conf), "--section", "build-server", "--url", "http://ci.example.lan", "--user", "u",
            "--token-stdin"]
    written = []
    for given in (["--notify", "YES", "--notify-minutes", "12"], [], ["--notify", "off"]):
        res = run(*args, *given, stdin=TOKEN)
        assert res.returncode == 0, res.stderr
        section = read(conf)["build-server"]
        written.append((section["notify"], section["notify_minutes"]))
    assert written == [("yes", "12"), ("yes", "12"), ("no", "12")]
    # Off, the watch is not asked how often; on, it is, the file's number its default.
    rc, seen, prompts = converse(args[:4], ["http://ci.example.lan", "u", TOKEN, "yes", ""])
    assert rc == 0, seen
    assert prompts[-2].endswith("[no]:") and prompts[-1].endswith("[12]:")


def test_no_certificate_question_for_plain_http(tmp_path):
    rc, seen, prompts = converse(["--config", str(tmp_path / "c"), "--section", "movie-database"],
                                 ["http://127.0.0.1:8080", API_KEY, "2"])
    assert rc == 0, seen
    assert [p.rsplit("(", 1)[1].split(")")[0] for p in prompts] == [
        "--movie-base-url", "--api-key-stdin", "--timeout"]
    assert read(tmp_path / "c")["movie-database"]["timeout"] == "2"


# --- the certificate to trust ---------------------------------------------------------------

@pytest.fixture(scope="module")
def certificate(tmp_path_factory):
    """A self-signed certificate for 127.0.0.1 and its key, made with openssl."""
    from httpstub import self_signed_certificate
    return self_signed_certificate(str(tmp_path_factory.mktemp("tls")))


@pytest.fixture(scope="module")
def other_certificate(tmp_path_factory):
    from httpstub import self_signed_certificate
    return self_signed_certificate(str(tmp_path_factory.mktemp("tls-other")))


def test_ca_file_is_written_in_plain_as_an_absolute_path_and_removed_when_not_given(
        tmp_path, certificate, monkeypatch):
    cert, _ = certificate
    conf = tmp_path / "talvo.conf"
    monkeypatch.chdir(os.path.dirname(cert))
    res = run("--config", str(conf), "--section", "build-server", "--url", "https://ci.example.lan",
              "--user", "u", "--token-stdin", "--ca-file", os.path.basename(cert), stdin=TOKEN)
    assert res.returncode == 0, res.stderr
    assert read(conf)["build-server"]["ca_file"] == cert
    res = run("--config", str(conf), "--section", "build-server", "--url", "https://ci.example.lan",
              "--user", "u", "--token-stdin", stdin=TOKEN)
    assert res.returncode == 0 and b"ca_file removed" in res.stdout
    assert not read(conf).has_option("build-server", "ca_file")


@pytest.mark.parametrize("url, ca_file, problem", [
    ("http://ci.example.lan", "CERT", b"--ca-file: is for an https URL only"),
    ("https://ci.example.lan", "/no/such/file.crt", b"--ca-file: names no file"),
    ("https://ci.example.lan", "NOT-PEM", b"--ca-file: holds no certificate in PEM form"),
])
def test_unusable_ca_file_is_refused(tmp_path, certificate, url, ca_file, problem):
    not_pem = tmp_path / "token.txt"
    not_pem.write_text(TOKEN)
    ca_file = {"CERT": certificate[0], "NOT-PEM": str(not_pem)}.get(ca_file, ca_file)
    res = run("--config", str(tmp_path / "c"), "--section", "build-server", "--url", url, "--user", "u",
              "--token-stdin", "--ca-file", ca_file, stdin=TOKEN)
    assert res.returncode == 2 and problem in res.stderr, res.stderr
    assert TOKEN.encode() not in res.stderr and not (tmp_path / "c").exists()


# --- --check --------------------------------------------------------------------------------

from buildserver import BuildServer, Job  # noqa: E402
from moviedb import MovieDB  # noqa: E402

USER = "monitor"
JOBS = ("BUILD ALL 10.6 ZUD 5.5.1", "BUILD ALL 10.7 ZUD 5.6")
# The plain 3.12 of the suite has no requests: the command then asks with urllib. tools/py
# adds Debian's requests, with which it asks the build server as the monitor does.
CLIENTS = {"urllib": [sys.executable], "requests": [str(ROOT / "tools" / "py")]}


@pytest.fixture
def servers(request):
    """A build server with both jobs and a movie database, http or (param "https") https."""
    tls = None
    if getattr(request, "param", "http") == "https":
        tls = request.getfixturevalue("certificate")
    build = BuildServer(user=USER, token=TOKEN)
    build.start(tls=tls)
    build.add_job(Job(name=JOBS[0], building=True, number=812))
    build.add_job(Job(name=JOBS[1], number=None))
    movies = MovieDB(api_key=API_KEY)
    movies.start(tls=tls)
    try:
        yield build, movies
    finally:
        build.stop()
        movies.stop()


# The movie database's time-out is a generous one where its answer is to come: the check holds
# the whole search to it, and under emulation a TLS handshake alone may take more than a second.
def configure(path, build_url, movie_url, token=TOKEN, api_key=API_KEY, timeout="10", ca_file=None):
    extra = ["--ca-file", ca_file, "--movie-ca-file", ca_file] if ca_file else []
    res = run("--config", str(path), "--url", build_url, "--user", USER, "--token-stdin",
              "--movie-base-url", movie_url, "--api-key-stdin", "--timeout", timeout, *extra,
              stdin=f"{token}\n{api_key}\n")
    assert res.returncode == 0, res.stderr
    return path


def check(path, client="urllib", *more):
    done = subprocess.run([*CLIENTS[client], str(TOOL), "--check", "--config", str(path), *more],
                          capture_output=True, text=True, timeout=PATIENCE,
                          env={k: v for k, v in os.environ.items() if k != "TALVO_CONFIG"})
    out = done.stdout + done.stderr
    secrets = [TOKEN, API_KEY, "wrong-token", "ffffffffffffffffffffffffffffffff"]
    if os.path.exists(path):
        text = Path(path).read_bytes().decode("utf-8", "replace")
        parser = configparser.ConfigParser(interpolation=None)
        try:
            parser.read_string(text)
            secrets += [parser.get("build-server", e) for e in ("key", "url", "user", "token")
                        if parser.has_option("build-server", e)]
        except configparser.Error:
            pass
    for secret in filter(None, secrets):
        assert secret not in out, f"{secret!r} shown"
    assert "Traceback" not in out
    return done.returncode, out


def lines_of(out, start):
    return [line for line in out.splitlines() if line.startswith(start)]


@native_only("bounds of a few seconds that the emulator stretches")
@pytest.mark.parametrize("client", CLIENTS)
def test_check_of_a_good_file(tmp_path, servers, client):
    build, movies = servers
    conf = configure(tmp_path / "talvo.conf", build.url, movies.url)
    rc, out = check(conf, client)
    assert rc == 0, out
    assert lines_of(out, "build server") == [
        f"build server, job {JOBS[0]!r}: ok, last build #812",
        f"build server, job {JOBS[1]!r}: ok, no build yet"]
    assert lines_of(out, "movie database") == ["movie database, one search: ok (a search for 'Metropolis' found 0 films)"]
    assert out.splitlines()[0] == f"checking {conf}" and out.splitlines()[-1] == "all is well"
    # asked as the monitor asks
    asked = build.requests_for("job")
    assert sorted(r.path for r in asked) == [f"/job/{j}/api/json" for j in JOBS]
    assert all(r.auth_ok and r.headers["User-Agent"] == "TALVO-Monitor/1.0 (Enigma2; Linux)" for r in asked)
    assert movies.requests_for("search")[0].query == {"api_key": API_KEY, "query": "Metropolis"}


def test_check_only_one_section(tmp_path, servers):
    _, movies = servers
    conf = configure(tmp_path / "talvo.conf", "http://127.0.0.1:9", movies.url)
    rc, out = check(conf, "urllib", "--section", "movie-database")
    assert rc == 0 and not lines_of(out, "build server"), out


def scrambled(value, key):
    return rules.scramble(value, key)


# Each case changes one entry of a good file ({key} stands for the file's key source).
BROKEN = [
    ("build-server", "key", None, "[build-server] key: is missing"),
    ("build-server", "key", "", "[build-server] key: is empty"),
    ("build-server", "url", None, "[build-server] url: is missing"),
    ("build-server", "user", None, "[build-server] user: is missing"),
    ("build-server", "token", None, "[build-server] token: is missing"),
    ("build-server", "token", "//4=", "[build-server] token: does not descramble with the key"),
    ("build-server", "url", ("ftp://ci.example.lan",), "[build-server] url: must begin with http:// or https://"),
    ("build-server", "url", ("http://ci.example.lan/",), "[build-server] url: ends with a slash"),
    ("build-server", "user", (" ",), "[build-server] user: must not be empty"),
    ("build-server", "ca_file", "/no/such.crt", "[build-server] ca_file: names no file"),
    ("build-server", "ca_file", "", "[build-server] ca_file: must not be empty"),
    ("build-server", "ca_file", "certs/ci.crt", "[build-server] ca_file: is not an absolute path"),
    ("movie-database", "api_key", None, "[movie-database] api_key: is missing"),
    ("movie-database", "api_key", API_KEY.upper(), "[movie-database] api_key: is not 32 lowercase hexadecimal"),
    ("movie-database", "api_key", API_KEY[:-1], "[movie-database] api_key: is not 32 lowercase hexadecimal"),
    ("movie-database", "base_url", None, "[movie-database] base_url: is missing"),
    ("movie-database", "base_url", "http://127.0.0.1:8080/3", "[movie-database] base_url: is not http(s)://host[:port]"),
    ("movie-database", "base_url", "http://127.0.0.1:99999", "[movie-database] base_url: is not http(s)://host[:port]"),
    ("movie-database", "timeout", "soon", "[movie-database] timeout: is not a positive number of seconds"),
    ("movie-database", "timeout", "0", "[movie-database] timeout: is not a positive number of seconds"),
    ("movie-database", "ca_file", "TOKEN-FILE", "[movie-database] ca_file: holds no certificate in PEM form"),
]


@pytest.mark.parametrize("section, entry, value, problem", BROKEN)
def test_check_names_the_broken_entry_and_asks_no_server_of_its_section(tmp_path, servers, section, entry,
                                                                        value, problem):
    build, movies = servers
    conf = configure(tmp_path / "talvo.conf", build.url, movies.url)
    parser = configparser.ConfigParser(interpolation=None)
    parser.read(conf)
    if value is None:
        parser.remove_option(section, entry)
    else:
        if isinstance(value, tuple):
            value = scrambled(value[0], parser["build-server"]["key"])
        elif value == "TOKEN-FILE":
            (tmp_path / "token.txt").write_text(TOKEN)
            value = str(tmp_path / "token.txt")
        parser.set(section, entry, value)
    with open(conf, "w") as f:
        parser.write(f)
    rc, out = check(conf)
    assert rc == 1
    assert f"{conf}: {problem}" in out, out
    asked = "build server" if section == "build-server" else "movie database"
    other = "movie database" if section == "build-server" else "build server"
    assert f"{asked}: not asked" in out and lines_of(out, other)[-1].endswith(("ok, no build yet", "films)"))
    assert out.splitlines()[-1] == "1 problem found"


@pytest.mark.parametrize("text, problem", [
    (None, "does not exist (write it with tools/talvo-config)"),
    (f"token = {TOKEN}\n[build-server]\n", "is not a valid configuration file (line 1)"),
    ("[build-server]\nkey = a\nkey = b\n", "is not a valid configuration file (line 3)"),
    (b"[build-server]\nuser = J\xfcrgen\n", "is not a valid configuration file (not UTF-8 text)"),
    ("[other]\n", "has no [build-server] section"),
])
def test_check_of_a_file_the_modules_cannot_read(tmp_path, text, problem):
    conf = tmp_path / "talvo.conf"
    if isinstance(text, str):
        conf.write_text(text)
    elif text is not None:
        conf.write_bytes(text)
    rc, out = check(conf)
    assert rc == 1 and f"{conf}: {problem}" in out, out


def test_check_of_a_file_readable_by_others(tmp_path, servers):
    build, movies = servers
    conf = configure(tmp_path / "talvo.conf", build.url, movies.url)
    conf.chmod(0o644)
    rc, out = check(conf)
    assert rc == 1 and f"{conf}: is readable by others: chmod 600 {conf}" in out


@pytest.mark.parametrize("client", CLIENTS)
def test_check_against_servers_that_refuse(tmp_path, unused_port, client):
    url = f"http://127.0.0.1:{unused_port}"
    rc, out = check(configure(tmp_path / "talvo.conf", url, url), client)
    assert rc == 1
    words = refused(f"127.0.0.1:{unused_port}")
    seen = lines_of(out, "build server") + lines_of(out, "movie database")
    expected = [f"build server, job {j!r}: {words}" for j in JOBS] + [f"movie database, one search: {words}"]
    assert [line[:len(e)] for line, e in zip(seen, expected)] == expected and len(seen) == len(expected)
    assert out.splitlines()[-1] == "3 problems found"


@native_only("bounds of a few seconds that the emulator stretches")
def test_check_against_servers_that_do_not_answer(tmp_path, servers):
    build, movies = servers
    build.fault("job", delay=30)
    movies.fault("search", delay=30)
    conf = configure(tmp_path / "talvo.conf", build.url, movies.url, timeout="1.5")
    start = time.monotonic()
    rc, out = check(conf)
    assert rc == 1
    assert lines_of(out, "build server") == [f"build server, job {j!r}: time-out: no answer within 5 s" for j in JOBS]
    assert lines_of(out, "movie database") == ["movie database, one search: time-out: no answer within 1.5 s"]
    assert time.monotonic() - start < 15   # the servers are asked side by side


@native_only("bounds of a few seconds that the emulator stretches")
@pytest.mark.parametrize("client", CLIENTS)
def test_check_with_a_wrong_token_names_the_user(tmp_path, servers, client):
    build, movies = servers
    rc, out = check(configure(tmp_path / "talvo.conf", build.url, movies.url, token="wrong-token"), client)
    assert rc == 1
    assert lines_of(out, "build server") == [
        f"build server, job {j!r}: HTTP 401 Unauthorized: user 'monitor' with this API token was refused" for j in JOBS]
    assert lines_of(out, "movie database")[0].endswith(": ok (a search for 'Metropolis' found 0 films)")


def test_check_with_a_wrong_api_key_and_an_unknown_job(tmp_path, servers):
    build, movies = servers
    del build.jobs[JOBS[1]]
    conf = configure(tmp_path / "talvo.conf", build.url, movies.url, api_key="f" * 32)
    rc, out = check(conf)
    assert rc == 1
    assert lines_of(out, "build server") == [f"build server, job {JOBS[0]!r}: ok, last build #812",
                                             f"build server, job {JOBS[1]!r}: HTTP 404 Not Found: unknown job"]
    assert lines_of(out, "movie database") == ["movie database, one search: bad API key (HTTP 401)"]
    assert out.splitlines()[-1] == "2 problems found"


@pytest.mark.parametrize("servers", ["https"], indirect=True)
@pytest.mark.parametrize("client", CLIENTS)
def test_check_over_https_trusts_only_the_certificate_it_is_given(tmp_path, servers, certificate,
                                                                  other_certificate, client):
    build, movies = servers
    conf = configure(tmp_path / "talvo.conf", build.url, movies.url)   # the system's store only
    rc, out = check(conf, client)
    assert rc == 1
    untrusted = ("certificate not trusted (self-signed certificate); [{}] ca_file can name the one to trust")
    assert lines_of(out, "build server") == [f"build server, job {j!r}: {untrusted.format('build-server')}"
                                             for j in JOBS]
    assert lines_of(out, "movie database") == [f"movie database, one search: {untrusted.format('movie-database')}"]

    configure(conf, build.url, movies.url, ca_file=other_certificate[0])
    rc, out = check(conf, client)
    assert rc == 1
    assert lines_of(out, "build server")[0].endswith(
        ": certificate not trusted (self-signed certificate) by [build-server] ca_file")

    configure(conf, build.url, movies.url, ca_file=certificate[0])
    rc, out = check(conf, client)
    assert rc == 0, out
    assert [line.split(": ", 1)[1] for line in lines_of(out, "build server")] == ["ok, last build #812",
                                                                                  "ok, no build yet"]


def test_check_takes_no_value_to_write(tmp_path):
    res = run("--check", "--config", str(tmp_path / "c"), "--url", "http://h")
    assert res.returncode == 2 and b"--url: does not go with --check" in res.stderr
