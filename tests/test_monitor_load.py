"""Loading the build monitor: its namespace, its class, its settings and the descrambler."""

import base64
import inspect
import os
import stat

import pytest
from hypothesis import HealthCheck, given, settings, strategies as st

from conftest import MONITOR, examples, load_fresh, write_config

NAMESPACE = [
    "eTimer", "eListboxPythonMultiContent", "loadPNG", "gFont", "RT_HALIGN_LEFT", "RT_HALIGN_RIGHT",
    "RT_VALIGN_CENTER", "BT_SCALE", "BT_KEEP_ASPECT_RATIO",
    "MultiContentEntryText", "MultiContentEntryPixmapAlphaBlend", "Screen", "ActionMap", "Label", "MenuList",
    "ProgressBar", "MessageBox", "b64decode", "b64encode", "requests", "json", "re", "exists", "join",
    "threading", "encoded_string", "length", "rng", "to_chr", "to_ord", "eTnCgFyIDkxGNSqQXVOOttBjvaw",
    "JENKINS_URL", "JENKINS_USER", "JENKINS_API_TOKEN", "IMAGE_DIR", "DEFAULT_IMAGE", "JOB_ZUD_5_5_1",
    "JOB_ZUD_5_6", "HEADERS", "is_job_running", "set_colored_label", "get_color_hex", "TalvoBuildScreenInfo",
    "build_list_entry", "build_watch",
]
MODULE_ENTRIES = {"__name__", "__doc__", "__package__", "__loader__", "__spec__", "__file__"}


def test_namespace_holds_exactly_the_names_in_load_order(monitor):
    names = [n for n in vars(monitor) if n not in MODULE_ENTRIES]
    assert names == NAMESPACE


def test_constants_and_imports(tmp_path, build_server, host):
    import enigma
    import json, re, requests, threading
    from Screens.Screen import Screen

    mod = load_fresh(MONITOR, write_config(tmp_path / "c.conf", url=build_server.url))
    assert mod.IMAGE_DIR == "/usr/lib/enigma2/python/TALVO/boxes/"
    assert mod.DEFAULT_IMAGE == "/usr/lib/enigma2/python/TALVO/boxes/default.png"
    assert mod.JOB_ZUD_5_5_1 == "BUILD ALL 10.6 ZUD 5.5.1"
    assert mod.JOB_ZUD_5_6 == "BUILD ALL 10.7 ZUD 5.6"
    assert mod.HEADERS == {"User-Agent": "TALVO-Monitor/1.0 (Enigma2; Linux)"}
    assert (mod.length, mod.rng, mod.to_chr, mod.to_ord) == (len, range, chr, ord)
    assert mod.eTimer is enigma.eTimer and mod.Screen is Screen
    assert mod.b64decode is base64.b64decode and mod.exists is os.path.exists
    assert (mod.json, mod.re, mod.requests, mod.threading) == (json, re, requests, threading)


def test_screen_class_is_made_like_a_class_statement(monitor):
    from Screens.Screen import Screen

    cls = monitor.TalvoBuildScreenInfo
    assert cls.__module__ == "usr.lib.enigma2.python.TALVO.TALVO_build"
    assert cls.__qualname__ == "TalvoBuildScreenInfo"
    assert cls.__bases__ == (Screen,)
    assert type(cls) is type(Screen)
    own = [k for k in vars(cls) if not k.startswith("__") or k == "__init__"]
    assert own == ["skin", "__init__", "update_gui", "fetch_build_data", "get_last_build_number",
                   "parse_build_data", "close"]
    screen = cls.__new__(cls)
    for name in ("close", "update_gui", "fetch_build_data", "get_last_build_number", "parse_build_data"):
        bound = getattr(screen, name)
        assert inspect.ismethod(bound) and bound.__self__ is screen
    assert list(inspect.signature(cls.get_last_build_number).parameters) == ["self", "job_name"]
    assert list(inspect.signature(screen.parse_build_data).parameters) == ["data"]
    assert list(inspect.signature(monitor.is_job_running).parameters) == ["JOB_NAME"]


@pytest.mark.parametrize("call", [
    lambda m: m.get_color_hex(),
    lambda m: m.get_color_hex("red", "blue"),
    lambda m: m.get_color_hex(colour="red"),
    lambda m: m.set_colored_label("x"),
    lambda m: m.set_colored_label("x", "red", color="red"),
    lambda m: m.build_list_entry(),
    lambda m: m.is_job_running(job="x"),
    lambda m: m.eTnCgFyIDkxGNSqQXVOOttBjvaw("", "", ""),
    lambda m: m.eTnCgFyIDkxGNSqQXVOOttBjvaw(s1="", s3=""),
    lambda m: m.TalvoBuildScreenInfo.get_last_build_number(None),
    lambda m: m.TalvoBuildScreenInfo.parse_build_data(None, {}, {}),
    lambda m: m.TalvoBuildScreenInfo.close(None, 1),
], ids=range(12))
def test_wrong_arguments_raise_type_error(monitor, call):
    with pytest.raises(TypeError):
        call(monitor)


def test_keywords_are_accepted(monitor):
    assert monitor.get_color_hex(color_name="Orange") == "FFA500"
    assert monitor.set_colored_label(text="x", color="red") == "\\c00FF0000x"


def _key(k):
    return base64.b64encode(k.encode()).decode()


@settings(max_examples=examples(100), suppress_health_check=[HealthCheck.function_scoped_fixture])
@given(text=st.text(alphabet=st.characters(blacklist_categories=("Cs",)), max_size=40),
       key=st.text(alphabet=st.characters(min_codepoint=33, max_codepoint=126), min_size=1, max_size=13))
def test_descrambler_round_trips(monitor, text, key):
    f = monitor.eTnCgFyIDkxGNSqQXVOOttBjvaw
    x = base64.b64encode(text.encode()).decode()
    k = _key(key)
    try:
        once = f(x, k)
    except (ValueError, UnicodeError):
        return  # the XOR gave a character past U+10FFFF or a surrogate, which no UTF-8 text holds: refused
    assert f(once, k) == x
    # The key is the key source repeated over the text.
    combined = base64.b64decode(once).decode()
    assert combined == "".join(chr(ord(a) ^ ord(b)) for a, b in zip(text, key * (len(text) // len(key) + 1)))


def test_descrambler_edge_cases(monitor):
    f = monitor.eTnCgFyIDkxGNSqQXVOOttBjvaw
    assert f("", _key("abc")) == ""
    # A 3-character key over a 10-character text: doubled to 12, the first 10 used.
    text = "0123456789"
    out = base64.b64decode(f(base64.b64encode(text.encode()).decode(), _key("abc"))).decode()
    assert out == "".join(chr(ord(a) ^ ord(b)) for a, b in zip(text, "abcabcabca"))
    # A key longer than the text: only its first characters count.
    out = base64.b64decode(f(base64.b64encode(b"hi").decode(), _key("ABCDEFGHIJK"))).decode()
    assert out == chr(ord("h") ^ ord("A")) + chr(ord("i") ^ ord("B"))
    with pytest.raises(ValueError):
        f(base64.b64encode(b"hi").decode(), "")  # an empty key would never grow
    with pytest.raises(ValueError):
        f("not base64!", _key("abc"))


def test_configuration_written_by_the_command_loads(tmp_path, build_server, host):
    cfg = write_config(tmp_path / "c.conf", url="http://builds.example.lan:8080/ci", user="ütf-user",
                       token="tök€n with spaces", key="K3y-s0urce!")
    assert stat.S_IMODE(os.stat(cfg).st_mode) == 0o600
    mod = load_fresh(MONITOR, cfg)
    assert (mod.JENKINS_URL, mod.JENKINS_USER, mod.JENKINS_API_TOKEN) == (
        "http://builds.example.lan:8080/ci", "ütf-user", "tök€n with spaces")
    assert mod.encoded_string == "K3y-s0urce!"


@pytest.mark.parametrize("content, entry", [
    (None, "does not exist"),
    ("[movie-database]\napi_key = x\n", "[build-server]"),
    ("[build-server]\nkey = abc\nurl = AAAA\nuser = AAAA\n", "token"),
    ("[build-server]\nkey =\nurl = AAAA\nuser = AAAA\ntoken = AAAA\n", "key"),
    ("[build-server]\nkey = abc\nurl = AAAA\nuser = AAAA\ntoken = c2VjcmV0LXRva2Vu!!x\n", "token"),
    ("[build-server]\nkey = abc\nurl = AAAA\nuser = //79\ntoken = AAAA\n", "user"),
    ("no section header\ntoken = c2VjcmV0\n", "not a valid configuration"),
])
def test_bad_configuration_fails_the_import_naming_file_and_entry(tmp_path, host, content, entry):
    cfg = tmp_path / "bad.conf"
    if content is not None:
        cfg.write_text(content)
    with pytest.raises(Exception) as info:
        load_fresh(MONITOR, cfg)
    message = str(info.value)
    assert str(cfg) in message and entry in message
    assert "c2VjcmV0" not in message and "secret" not in message
    assert info.value.__cause__ is None


@pytest.mark.parametrize("mode, warned", [(0o600, False), (0o400, False), (0o640, True), (0o604, True)])
def test_configuration_readable_by_others_gets_one_warning_line(tmp_path, build_server, host, capsys,
                                                                mode, warned):
    cfg = write_config(tmp_path / "c.conf", url=build_server.url, token="s3cret-token", key="K3y-s0urce!")
    os.chmod(cfg, mode)
    load_fresh(MONITOR, cfg)
    out, err = capsys.readouterr()
    lines = [line for line in (out + err).splitlines() if line]
    if warned:
        assert len(lines) == 1 and f"readable by others: chmod 600 {cfg}" in lines[0]
        assert "s3cret" not in lines[0] and "K3y" not in lines[0]
    else:
        assert lines == []
