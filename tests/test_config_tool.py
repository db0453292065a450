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
                          env=env or {k: v for k, v in os.environ.items() if k != "TALVO_CONFIG"}, timeout=30)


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
    master, slave = pty.openpty()
    proc = subprocess.Popen([sys.executable, str(TOOL), "--config", str(conf), "--section", "build-server"],
                            stdin=slave, stdout=slave, stderr=slave, start_new_session=True)
    os.close(slave)
    seen, answers = b"", [b"http://jenkins.example.lan\n", b"builder\n", TOKEN.encode() + b"\n"]
    deadline = time.monotonic() + 20
    while time.monotonic() < deadline:
        if answers and seen.rstrip().endswith(b":"):
            os.write(master, answers.pop(0))
            seen += b"\x00"  # wait for the next prompt, not this one again
        if select.select([master], [], [], 0.1)[0]:
            try:
                chunk = os.read(master, 4096)
            except OSError:  # the tool has closed the terminal
                break
            if not chunk:
                break
            seen += chunk
    proc.wait(timeout=10)
    os.close(master)
    assert proc.returncode == 0, seen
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
        "build-server": ["key", "url", "user", "token"],
        "movie-database": ["base_url", "api_key", "timeout"]}
    assert parser["movie-database"]["base_url"].startswith("https://")
    assert "tools/talvo-config" in shipped


def load_tool():
    loader = importlib.machinery.SourceFileLoader("talvo_config", str(TOOL))
    module = importlib.util.module_from_spec(importlib.util.spec_from_loader(loader.name, loader))
    loader.exec_module(module)
    return module


tool = load_tool()


@settings(max_examples=300, deadline=None, database=None)
@given(value=st.text(min_size=1), key=st.text(st.sampled_from(tool.KEY_ALPHABET), min_size=11, max_size=11))
def test_generated_keys_scramble_any_text(value, key):
    assert plain(tool.scramble(value, key), key) == value


@settings(max_examples=300, deadline=None, database=None)
@given(value=st.text(min_size=1), key=st.text(min_size=1, max_size=11))
def test_scramble_refuses_rather_than_writing_what_does_not_come_back(value, key):
    scrambled = tool.scramble(value, key)
    assert scrambled is None or plain(scrambled, key) == value


def test_scramble_refuses_a_combination_outside_unicode_text():
    # U+D7A3 xor U+0FA3 is U+D800, a surrogate: no UTF-8 form, so nothing to write
    assert tool.scramble("\u0fa3", "\ud7a3" + "k" * 10) is None
