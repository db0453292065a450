"""The configuration library against the modules themselves: the files it writes load in both,
with the values it was given; a file either module refuses, it refuses for the same entry; the
check sends the monitor's very Authorization header and words a failed request as the monitor's
host-log line does."""

import configparser
import os
import re
import stat
import subprocess
import sys
import time

import pytest

from buildserver import BuildServer, Job
from conftest import JOB1, JOB2, MONITOR, PATIENCE, ROOT, load_fresh, native_only, open_screen
from staging import CONVERTER
from moviedb import MovieDB

# The library as the receiver's tree holds it (the stage is on the path).
import talvoconf  # noqa: E402
from talvoconf import BUILD, MOVIE, rules  # noqa: E402

TOOL = ROOT / "tools" / "talvo-config"
API_KEY = "0123456789abcdef0123456789abcdef"
# The suite's own 3.12 has no requests (the command then asks with urllib); tools/py adds
# Debian's, with which it asks as the monitor does.
CLIENTS = {"urllib": [sys.executable], "requests": [str(ROOT / "tools" / "py")]}


@pytest.fixture(scope="module")
def certificate(tmp_path_factory):
    from httpstub import self_signed_certificate
    return self_signed_certificate(str(tmp_path_factory.mktemp("tls")))


def values(url="http://ci.example.lan:8080", user="builder", token="t0ken", base_url="https://api.themoviedb.org",
           api_key=API_KEY, timeout="5", ca_file=None, movie_ca_file=None, notify=None, notify_minutes=None):
    return {BUILD: {"url": url, "user": user, "token": token, "ca_file": ca_file, "notify": notify,
                    "notify_minutes": notify_minutes},
            MOVIE: {"base_url": base_url, "api_key": api_key, "timeout": timeout, "ca_file": movie_ca_file}}


def refused_by_monitor(path):
    """None when the monitor loads with the file, else (section, entry) its error names (entry
    None: the section, section None: the file)."""
    try:
        load_fresh(MONITOR, path)
    except (OSError, ValueError) as error:
        text = str(error)
        return _named(text, path)
    return None


def refused_by_converter(path, capsys):
    """The converter module and None, or None and (section, entry) of its one log line."""
    capsys.readouterr()
    module = load_fresh(CONVERTER, path)
    lines = [line for line in capsys.readouterr().out.splitlines() if line.startswith("[TalvoDescr]")]
    if not lines:
        return module, None
    (line,) = lines
    assert module.api_key is None, line
    return None, _named(line, path)


def _named(text, path):
    head = f"configuration {path}"
    assert head in text, text
    text = text[text.index(head) + len(head):]
    entry = re.match(r": \[(build-server|movie-database)\] (\w+) ", text)
    if entry:
        return entry.group(1), entry.group(2)
    section = re.match(r" has no \[(build-server|movie-database)\] section", text)
    return (section.group(1), None) if section else (None, None)


def refused_by_library(path):
    loaded = talvoconf.load(path)
    if loaded.problem is not None:
        return {(None, None)}
    return {(p.section, p.entry) for p in loaded.problems}


# --- what the library writes, both modules take ---------------------------------------------

GOOD = {
    "ascii": values(),
    "non-ASCII user and token, a path, a fraction of a second": values(
        url="https://ci.example.lan/jenkins", user="Jürgen Ölmann", token="tök€n-ł-𝄞-" + "9f" * 40,
        base_url="http://127.0.0.1:8718", timeout="2.5"),
    "IPv6 hosts, upper-case schemes": values(url="HTTP://[::1]:8080", base_url="HTTPS://[::1]:8443", timeout="30"),
    "certificates to trust": values(url="https://127.0.0.1:8443", ca_file="CERT", movie_ca_file="CERT"),
    "the build watch on": values(notify="yes", notify_minutes="30"),
}


@pytest.mark.parametrize("given", GOOD.values(), ids=GOOD.keys())
def test_every_file_the_library_writes_loads_in_both_modules_with_its_values(host, tmp_path, capsys, certificate,
                                                                            given):
    for section in given.values():
        for entry, value in section.items():
            if value == "CERT":
                section[entry] = certificate[0]
    path = tmp_path / "etc" / "talvo.conf"
    written, _ = talvoconf.save(given, path)
    assert written == str(path) and stat.S_IMODE(path.stat().st_mode) == 0o600
    assert os.listdir(path.parent) == ["talvo.conf"]
    loaded = talvoconf.load(path)
    assert (loaded.problem, loaded.problems) == (None, [])
    assert loaded.values == {s: {e: v for e, v in entries.items() if v is not None} for s, entries in given.items()}

    monitor = load_fresh(MONITOR, path)
    assert (monitor.JENKINS_URL, monitor.JENKINS_USER, monitor.JENKINS_API_TOKEN) == tuple(
        given[BUILD][e] for e in ("url", "user", "token"))
    converter, refused = refused_by_converter(path, capsys)
    assert refused is None
    movie = given[MOVIE]
    assert (converter.base_url, converter.api_key, converter.timeout, converter.ca_file) == (
        movie["base_url"], movie["api_key"], float(movie["timeout"]), movie["ca_file"])


def test_save_keeps_the_key_the_other_entries_and_their_comments(tmp_path):
    path = tmp_path / "talvo.conf"
    talvoconf.save(values(), path)
    key = talvoconf.load(path).key
    with open(path, "a") as f:
        f.write("# a note of the owner's\nextra = kept\n\n[other-tool]\npath = /media/hdd/%s.log\n")
    talvoconf.save({BUILD: values(user="Jürgen")[BUILD]}, path)
    text = path.read_text()
    assert "# a note of the owner's\nextra = kept\n" in text and "path = /media/hdd/%s.log" in text
    loaded = talvoconf.load(path)
    assert loaded.key == key and loaded.values[BUILD]["user"] == "Jürgen" and loaded.problems == []


def test_save_refuses_what_the_modules_refuse_and_leaves_the_file(tmp_path):
    path = tmp_path / "talvo.conf"
    talvoconf.save(values(), path)
    before = path.read_bytes()
    with pytest.raises(talvoconf.Refused) as refused:
        talvoconf.save(values(base_url="http://127.0.0.1/3", api_key=API_KEY.upper(), timeout="0", user=""), path)
    assert [(p.section, p.entry) for p in refused.value.problems] == [
        (BUILD, "user"), (MOVIE, "api_key"), (MOVIE, "base_url"), (MOVIE, "timeout")]
    assert path.read_bytes() == before and os.listdir(tmp_path) == ["talvo.conf"]
    with pytest.raises(talvoconf.FileProblem, match="the receiver's own settings file"):
        talvoconf.save(values(), "/etc/enigma2/settings")


# --- the build watch's two entries: read, judged and written by the library alone ------------

WATCH = {
    "no file": (None, (False, 5)),
    "no section": ("[movie-database]\n", (False, 5)),
    "entries left out": ("[build-server]\n", (False, 5)),
    "on": ("[build-server]\nnotify = yes\n", (True, 5)),
    "on, in the host's other words": ("[build-server]\nnotify = On\nnotify_minutes = 1\n", (True, 1)),
    "off, a number kept": ("[build-server]\nnotify = false\nnotify_minutes = 30\n", (False, 30)),
    "maybe": ("[build-server]\nnotify = maybe\n", "notify"),
    "empty": ("[build-server]\nnotify =\n", "notify"),
    "no minutes": ("[build-server]\nnotify = yes\nnotify_minutes = 0\n", "notify_minutes"),
    "an hour": ("[build-server]\nnotify = yes\nnotify_minutes = 60\n", "notify_minutes"),
    "a fraction": ("[build-server]\nnotify = yes\nnotify_minutes = 2.5\n", "notify_minutes"),
    "words": ("[build-server]\nnotify = yes\nnotify_minutes = five\n", "notify_minutes"),
    "not INI": ("notify = yes\n", "file"),
}


@pytest.mark.parametrize("text, expected", WATCH.values(), ids=WATCH.keys())
def test_the_build_watch_settings_as_read_judged_and_written(tmp_path, text, expected):
    path = tmp_path / "talvo.conf"
    if text is not None:
        path.write_text(text)
    if expected == "file":
        with pytest.raises(talvoconf.FileProblem, match=f"configuration {path} is not a valid"):
            talvoconf.watch_settings(path)
        return
    if isinstance(expected, str):
        with pytest.raises(talvoconf.Refused) as refused:
            talvoconf.watch_settings(path)
        assert [(p.section, p.entry) for p in refused.value.problems] == [(BUILD, expected)]
        assert str(refused.value).startswith(f"[build-server] {expected}: ")
        # load() names it among the file's other problems, save() will not write it
        assert (BUILD, expected) in refused_by_library(path)
        parser = configparser.ConfigParser(interpolation=None)
        parser.read_string(text)
        given = dict(parser[BUILD])
        with pytest.raises(talvoconf.Refused) as refused:
            talvoconf.save({BUILD: {**values()[BUILD], **given}}, tmp_path / "other.conf")
        assert [(p.section, p.entry) for p in refused.value.problems] == [(BUILD, expected)]
        return
    assert talvoconf.watch_settings(path) == expected
    on, minutes = expected
    # Written back through save() in the command's own words, they read the same.
    talvoconf.save({BUILD: values(notify="ON" if on else "Off", notify_minutes=f" {minutes}")[BUILD]}, path)
    written = configparser.ConfigParser(interpolation=None)
    written.read(path, encoding="utf-8")
    assert (written[BUILD]["notify"], written[BUILD]["notify_minutes"]) == ("yes" if on else "no", str(minutes))
    assert talvoconf.watch_settings(path) == expected
    assert talvoconf.load(path).problems_of(BUILD) == []


# --- what either module refuses, the library refuses for the same entry ---------------------

def _set(section, entry, value):
    """A change of one entry; a callable value is called with the file's key and folder."""
    def change(parser, key, folder):
        if value is None:
            parser.remove_option(section, entry)
        else:
            parser.set(section, entry, value(key, folder) if callable(value) else value)
    return change


def _not_pem(key, folder):
    (folder / "token.txt").write_text("t0ken")
    return str(folder / "token.txt")


def _drop_section(section):
    return lambda parser, key, folder: parser.remove_section(section)


REFUSED = {
    "build key missing": _set(BUILD, "key", None),
    "build key empty": _set(BUILD, "key", ""),
    "build url missing": _set(BUILD, "url", None),
    "build user missing": _set(BUILD, "user", None),
    "build token missing": _set(BUILD, "token", None),
    "token not Base64": _set(BUILD, "token", "not base64!"),
    "token not UTF-8 once descrambled": _set(BUILD, "token", "//4="),
    # U+D7A3 xor U+0FA3 is U+D800, a surrogate: no text the module can go on with
    "url outside Unicode once descrambled": lambda parser, key, folder: (
        parser.set(BUILD, "key", "\u0fa3" + key[1:]), parser.set(BUILD, "url", rules.b64text("\ud7a3"))),
    "build ca_file names no file": _set(BUILD, "ca_file", "/no/such.crt"),
    "no build section": _drop_section(BUILD),
    "api_key missing": _set(MOVIE, "api_key", None),
    "api_key upper case": _set(MOVIE, "api_key", API_KEY.upper()),
    "api_key 31 digits": _set(MOVIE, "api_key", API_KEY[:-1]),
    "api_key not hexadecimal": _set(MOVIE, "api_key", API_KEY[:-1] + "g"),
    "base_url missing": _set(MOVIE, "base_url", None),
    "base_url trailing slash": _set(MOVIE, "base_url", "http://127.0.0.1:8718/"),
    "base_url with a path": _set(MOVIE, "base_url", "http://127.0.0.1:8718/3"),
    "base_url port too large": _set(MOVIE, "base_url", "http://127.0.0.1:99999"),
    "base_url port not a number": _set(MOVIE, "base_url", "http://127.0.0.1:80a"),
    "base_url ftp": _set(MOVIE, "base_url", "ftp://127.0.0.1"),
    "base_url no scheme": _set(MOVIE, "base_url", "api.themoviedb.org"),
    "base_url user info": _set(MOVIE, "base_url", "http://u@127.0.0.1"),
    "base_url query": _set(MOVIE, "base_url", "http://127.0.0.1?x=1"),
    "base_url percent": _set(MOVIE, "base_url", "http://127.0.0.1%2f"),
    "base_url IPv6 unclosed": _set(MOVIE, "base_url", "http://[::1:8080"),
    "base_url empty host": _set(MOVIE, "base_url", "https://"),
    "timeout zero": _set(MOVIE, "timeout", "0"),
    "timeout negative": _set(MOVIE, "timeout", "-1"),
    "timeout nan": _set(MOVIE, "timeout", "nan"),
    "timeout infinite": _set(MOVIE, "timeout", "inf"),
    "timeout beyond a double": _set(MOVIE, "timeout", "1e400"),
    "timeout words": _set(MOVIE, "timeout", "soon"),
    "movie ca_file not PEM": _set(MOVIE, "ca_file", _not_pem),
    "no movie section": _drop_section(MOVIE),
}
# Taken by both modules: the library may be stricter, never laxer.
TAKEN = {
    "timeout left out": _set(MOVIE, "timeout", None),
    "timeout with an underscore": _set(MOVIE, "timeout", "1_0"),
    "base_url port empty": _set(MOVIE, "base_url", "http://127.0.0.1:"),
    "base_url host with underscore": _set(MOVIE, "base_url", "http://movie_db.lan:8080"),
}


@pytest.mark.parametrize("change, refused", [*((c, True) for c in REFUSED.values()),
                                             *((c, False) for c in TAKEN.values())], ids=[*REFUSED, *TAKEN])
def test_each_entry_a_module_refuses_the_library_refuses(host, tmp_path, capsys, change, refused):
    path = tmp_path / "talvo.conf"
    talvoconf.save(values(url="http://127.0.0.1:8717", base_url="http://127.0.0.1:8718"), path)
    parser = configparser.ConfigParser(interpolation=None)
    parser.read(path, encoding="utf-8")
    change(parser, parser.get(BUILD, "key"), tmp_path)
    with open(path, "w", encoding="utf-8") as f:
        parser.write(f)
    library = refused_by_library(path)
    by_monitor = refused_by_monitor(path)
    by_converter = refused_by_converter(path, capsys)[1]
    for named in filter(None, (by_monitor, by_converter)):
        assert named in library, (named, library)
    if not any(section == BUILD for section, _ in library):
        assert by_monitor is None
    if not any(section == MOVIE for section, _ in library):
        assert by_converter is None
    assert bool(by_monitor or by_converter) == refused, (by_monitor, by_converter)


@pytest.mark.parametrize("text", [None, b"[build-server]\nuser = J\xfcrgen\n", b"[build-server]\nkey = a\nkey = b\n",
                                  b"token = x\n[build-server]\n"], ids=["missing", "not UTF-8", "twice", "no section"])
def test_a_file_neither_module_can_read_the_library_cannot_either(host, tmp_path, capsys, text):
    path = tmp_path / "talvo.conf"
    if text is not None:
        path.write_bytes(text)
    assert refused_by_monitor(path) == (None, None)
    assert refused_by_converter(path, capsys)[1] == (None, None)
    assert talvoconf.load(path).problem is not None


# --- the check sends what the monitor sends ---------------------------------------------------

def check(path, client="urllib", *more):
    done = subprocess.run([*CLIENTS[client], str(TOOL), "--check", "--config", str(path), *more],
                          capture_output=True, text=True, timeout=PATIENCE,
                          env={k: v for k, v in os.environ.items() if k != "TALVO_CONFIG"})
    assert "Traceback" not in done.stderr, done.stderr
    return done.returncode, done.stdout


@pytest.mark.parametrize("user, token", [("monitor", "s3cret-token"), ("Jürgen", "tök€n-ł"),
                                         ("операто́р", "🔑-ß-" + "x" * 40)], ids=["ascii", "latin-1", "beyond"])
@pytest.mark.parametrize("client", CLIENTS)
def test_the_check_logs_in_as_the_monitor_does_with_the_same_header(host, tmp_path, user, token, client):
    with BuildServer(user=user, token=token) as build, MovieDB(api_key=API_KEY) as movies:
        build.add_job(Job(name=JOB1, number=812))
        build.add_job(Job(name=JOB2, number=5))
        path = tmp_path / "talvo.conf"
        talvoconf.save(values(url=build.url, user=user, token=token, base_url=movies.url), path)
        rc, out = check(path, client)
        assert rc == 0 and out.splitlines()[-1] == "all is well", out
        checked = build.requests_for("job")
        monitor = load_fresh(MONITOR, path)
        assert monitor.TalvoBuildScreenInfo.get_last_build_number(None, JOB1) == 812
        logged_in = build.requests_for("job")[len(checked):]
    assert [r.auth_ok for r in checked + logged_in] == [True] * 3
    assert {r.headers["Authorization"] for r in checked} == {logged_in[0].headers["Authorization"]}


# --- the check's words for a failed request are the monitor's -------------------------------

def monitor_words(host, path, capsys):
    """What the monitor's host-log line says of its last failed request, after the URL."""
    monitor = load_fresh(MONITOR, path)
    capsys.readouterr()
    open_screen(host, monitor)
    lines = [line for line in capsys.readouterr().out.splitlines() if line.startswith("[TALVO_build] refresh failed: GET ")]
    assert len(lines) == 1, lines
    return lines[0].split("/api/json: ", 1)[1]


def same_words(tool_text, words):
    """The check says the monitor's words, and may say after them what to do."""
    return tool_text == words or any(tool_text.startswith(words + after) for after in (": ", "; ", " by ", " ("))


@pytest.mark.parametrize("case", ["refused", "401", "unknown job", "untrusted certificate", "no answer"])
@native_only("bounds of a few seconds that the emulator stretches")
def test_the_check_words_a_failure_as_the_monitor_logs_it(host, tmp_path, capsys, certificate, unused_url, case):
    build = BuildServer(user="monitor", token="s3cret-token")
    build.start(tls=certificate if case == "untrusted certificate" else None)
    try:
        if case != "unknown job":
            build.add_job(Job(name=JOB2, number=5))
        if case == "no answer":
            build.fault("job", JOB2, delay=30)
        url = unused_url if case == "refused" else build.url
        path = tmp_path / "talvo.conf"
        talvoconf.save(values(url=url, user="monitor", token="wrong" if case == "401" else "s3cret-token",
                              base_url="http://127.0.0.1:9"), path)
        tool = subprocess.Popen([*CLIENTS["requests"], str(TOOL), "--check", "--section", BUILD, "--config", str(path)],
                                stdout=subprocess.PIPE, text=True)
        started = time.monotonic()
        words = monitor_words(host, path, capsys)
        out, _ = tool.communicate(timeout=PATIENCE)
    finally:
        build.stop()
    head = f"build server, job {JOB2!r}: "
    (line,) = [line for line in out.splitlines() if line.startswith(head)]
    assert same_words(line[len(head):], words) or case == "no answer", (line, words)
    expected = {"refused": ["connection refused"], "401": ["HTTP 401 Unauthorized"],
                "unknown job": ["HTTP 404 Not Found"],
                "untrusted certificate": ["certificate not trusted (self-signed certificate)"],
                # The monitor's watchdog and its HTTP client's own read time-out both end the
                # wait after 5 s, and whichever is first words it: the check says the watchdog's.
                "no answer": ["time-out: no answer within 5 s", "time-out: no data for 5 s"]}[case]
    assert words in expected and line[len(head):].startswith(expected[0]), (line, words)
    assert time.monotonic() - started < 20


@pytest.mark.parametrize("client", CLIENTS)
@native_only("the private network namespace runs programs of this machine, not the emulated one's")
def test_a_silent_name_server_costs_each_server_its_time_out_and_no_more(tmp_path, client):
    # The resolver gives a name up after 10 s (two tries of 5 s); each request of the check
    # ends at its own time-out, the monitor's 5 s for the jobs and the file's 2 s for the search.
    import netns
    if why := netns.refusal():
        pytest.skip(why)
    path = tmp_path / "talvo.conf"
    talvoconf.save(values(url="http://jenkins.example:8080", base_url="http://moviedb.example", timeout="2"), path)
    silent_name_server = ("import socket, subprocess, sys\n"
                          "s = socket.socket(socket.AF_INET, socket.SOCK_DGRAM); s.bind(('127.0.0.1', 53))\n"
                          "sys.exit(subprocess.call(sys.argv[1:]))")
    command = netns.wrap([sys.executable, "-c", silent_name_server, *CLIENTS[client], str(TOOL), "--check", "--config",
                          str(path)], "nameserver 127.0.0.1\n", tmp_path)
    env = {k: v for k, v in os.environ.items() if k not in ("TALVO_CONFIG", "PYTHONPATH")}
    started = time.monotonic()
    done = subprocess.run(command, capture_output=True, text=True, env=env, timeout=PATIENCE)
    took = time.monotonic() - started
    lines = done.stdout.splitlines()
    assert [line for line in lines if "time-out" in line] == [
        f"build server, job {JOB1!r}: time-out: host name not resolved within 5 s",
        f"build server, job {JOB2!r}: time-out: host name not resolved within 5 s",
        "movie database, one search: time-out: host name not resolved within 2 s"], done.stdout + done.stderr
    assert 4.9 < took < 9, took


# --- on the receiver ------------------------------------------------------------------------

def test_the_library_imports_nothing_of_the_network(tmp_path):
    """The setup screen imports it inside the user interface, whose start it must not slow."""
    from conftest import PYROOT
    probe = ("import sys; sys.path.append(sys.argv[1]); import talvoconf; "
             "print(sorted(m for m in ('requests', 'urllib3', 'urllib.request', 'http.client', 'ssl', 'socket', "
             "'talvoconf.check', 'talvoconf.command') if m in sys.modules))")
    done = subprocess.run([sys.executable, "-c", probe, str(PYROOT)], capture_output=True, text=True, timeout=PATIENCE)
    assert done.returncode == 0 and done.stdout.strip() == "[]", done.stderr + done.stdout


def test_the_command_runs_from_byte_code_alone_as_images_install_it(tmp_path, unused_url):
    """Images byte-compile the package and may strip its sources and docstrings."""
    import compileall
    import shutil
    from conftest import PYROOT, STAGE
    root = tmp_path / "root"
    shutil.copytree(PYROOT / "talvoconf", root / "usr/lib/enigma2/python/talvoconf")
    (root / "usr/bin").mkdir(parents=True)
    shutil.copy2(STAGE / "usr/bin/talvo-config", root / "usr/bin/talvo-config")
    assert compileall.compile_dir(str(root / "usr/lib/enigma2/python/talvoconf"), legacy=True, optimize=2, quiet=1)
    for source in (root / "usr/lib/enigma2/python/talvoconf").glob("*.py"):
        source.unlink()
    command = [sys.executable, "-OO", str(root / "usr/bin/talvo-config"), "--config", str(tmp_path / "talvo.conf")]
    env = {k: v for k, v in os.environ.items() if k not in ("TALVO_CONFIG", "PYTHONPATH")}
    written = subprocess.run([*command, "--url", unused_url, "--user", "Jürgen", "--token-stdin", "--movie-base-url",
                              unused_url, "--api-key-stdin"], input=f"tök€n\n{API_KEY}\n", capture_output=True, text=True,
                             env=env, timeout=PATIENCE)
    assert written.returncode == 0, written.stderr
    checked = subprocess.run([*command, "--check"], capture_output=True, text=True, env=env, timeout=PATIENCE)
    assert checked.returncode == 1 and checked.stdout.splitlines()[-1] == "3 problems found", checked.stdout
    assert talvoconf.load(tmp_path / "talvo.conf").values[BUILD]["user"] == "Jürgen"
