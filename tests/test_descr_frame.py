"""The converter module's load, its class, the checks of the playing service, and how often
it asks the movie database inside the host: per zap, per screen opening, per event."""

import gc
import inspect
import json
import re
import sys
import urllib.request
import xml.etree.ElementTree as ET
from pathlib import Path

import pytest

from conftest import load_fresh, write_config
from descr_support import *  # noqa: F403
from enigma import eServiceReference, eTimer, iPlayableService, iPlayableServicePtr, iServiceInformation

# --- load --------------------------------------------------------------------------------------

def test_namespace_in_load_order(descr, db):
    from Components.Converter.Converter import Converter
    from Components.Element import cached
    from Components.config import config
    names = [n for n in vars(descr) if not n.startswith("__")]
    assert names == ["Converter", "iPlayableServicePtr", "iPlayableService", "iServiceInformation", "eTimer", "quote",
                     "json", "re", "config", "cached", "leng", "api_key", "base_url", "timeout", "ca_file", "TalvoDescr"]
    assert descr.__name__ == CONVERTER
    assert (descr.Converter, descr.cached, descr.config) == (Converter, cached, config)
    assert (descr.quote, descr.json, descr.re) == (urllib.request.quote, json, re)
    assert (descr.iPlayableServicePtr, descr.iPlayableService) == (iPlayableServicePtr, iPlayableService)
    assert (descr.iServiceInformation, descr.eTimer) == (iServiceInformation, eTimer)
    assert (descr.leng, descr.api_key, descr.base_url, descr.timeout, descr.ca_file) == (
        "en-GB", API_KEY, db.url, 5.0, None)


@pytest.mark.parametrize("language, leng", [("de_DE", "de-DE"), ("en_EN", "en-EN"), ("pt_BR_x", "pt-BR-x"),
                                            ("it", "it")])
def test_language_is_read_once_at_load(db, make_descr, language, leng):
    from Components.config import config
    module = make_descr(db, language=language)
    config.osd.language.value = "fr_FR"
    assert module.leng == leng


def _config(tmp_path, text):
    path = tmp_path / "hand.conf"
    path.write_text(text)
    path.chmod(0o600)   # as the configuration command writes it: no warning line of its own
    return path


GOOD = f"[movie-database]\nbase_url = http://127.0.0.1:9\napi_key = {API_KEY}\ntimeout = 3\n"

# What makes the settings unusable, and the entry the log line names: a file that is not there,
# cannot be read or is no configuration, a missing section, and each broken entry.
UNUSABLE = [
    (None, "[movie-database]"),
    ("<a folder>", "[movie-database]"),
    ("no section header\n" + GOOD, "[movie-database]"),
    ("[build-server]\nkey = x\n", "[movie-database]"),
    (GOOD.replace(f"api_key = {API_KEY}\n", ""), "api_key"),
    (GOOD.replace(API_KEY, API_KEY.upper()), "api_key"),
    (GOOD.replace(API_KEY, API_KEY[:-1]), "api_key"),
    (GOOD.replace(API_KEY, API_KEY[:-1] + "g"), "api_key"),
    (GOOD.replace("base_url = http://127.0.0.1:9\n", ""), "base_url"),
    (GOOD.replace("http://127.0.0.1:9", "http://127.0.0.1:9/3"), "base_url"),
    (GOOD.replace("http://127.0.0.1:9", "ftp://127.0.0.1"), "base_url"),
    (GOOD.replace("http://127.0.0.1:9", "http://user@127.0.0.1"), "base_url"),
    (GOOD.replace("http://127.0.0.1:9", "http://127.0.0.1:9?x"), "base_url"),
    (GOOD.replace("http://127.0.0.1:9", "http://127.0.0.1:123456"), "base_url"),
    (GOOD.replace("http://127.0.0.1:9", "http://"), "base_url"),
    (GOOD.replace("timeout = 3", "timeout = 0"), "timeout"),
    (GOOD.replace("timeout = 3", "timeout = soon"), "timeout"),
    (GOOD.replace("timeout = 3", "timeout = nan"), "timeout"),
    (GOOD.replace("timeout = 3", "timeout = inf"), "timeout"),
    (GOOD + "ca_file = /nowhere/cert.pem\n", "ca_file"),
    (GOOD + "ca_file = <itself>\n", "ca_file"),
]


def _unusable_config(tmp_path, text, url):
    path = tmp_path / "talvo.conf"
    if text == "<a folder>":
        path.mkdir()
    elif text is not None:
        path.write_text(text.replace("http://127.0.0.1:9", url).replace("<itself>", str(path)))
        path.chmod(0o600)
    return path


def _assert_one_log_line(out, path, entry):
    lines = out.splitlines()
    assert len(lines) == 1, lines
    assert lines[0].startswith("[TalvoDescr] ") and str(path) in lines[0] and entry in lines[0]
    assert API_KEY not in out and API_KEY[:-1] not in out and API_KEY.upper() not in out


@pytest.mark.parametrize("text, entry", UNUSABLE)
def test_unusable_settings_load_with_one_log_line_and_empty_texts(db, host, tmp_path, capsys, source, text, entry):
    db.add_movie(MATRIX())
    path = _unusable_config(tmp_path, text, db.url)
    module = load_fresh(CONVERTER, path)
    _assert_one_log_line(capsys.readouterr().out, path, entry)
    assert (module.api_key, module.base_url, module.timeout, module.ca_file) == (None, None, None, None)
    play(source, "The Matrix")
    assert {t: wire(module, t, source).text for t in TYPES} == dict.fromkeys(TYPES, "")
    assert db.requests == []


@pytest.mark.parametrize("text, entry", [UNUSABLE[0], UNUSABLE[3], UNUSABLE[5]], ids=["no-file", "no-section", "key"])
def test_a_skin_is_built_whatever_the_configuration(db, host, tmp_path, capsys, installed, text, entry):
    db.add_movie(MATRIX())
    path = _unusable_config(tmp_path, text, db.url)
    installed(path)
    screen = host.session.open(skin_screen())
    host.session.CurrentService.zap(*stream("The Matrix"))
    assert shown(screen) == dict.fromkeys(TYPES, "")
    assert screen.renderer[-1].instance.text == "After the converters"      # the widget after them
    _assert_one_log_line(capsys.readouterr().out, path, entry)
    assert db.requests == []


def test_timeout_defaults_to_five_seconds(host, tmp_path):
    module = load_fresh(CONVERTER, _config(tmp_path, GOOD.replace("timeout = 3\n", "")))
    assert module.timeout == 5.0


@pytest.mark.parametrize("url, base_url", [
    ("https://api.example.org/", "https://api.example.org"),
    ("http://[::1]:8080", "http://[::1]:8080"),
    ("HTTP://Media_Box.lan:80", "HTTP://Media_Box.lan:80"),
    ("http://bücher.example", "http://bücher.example"),
])
def test_configuration_tool_writes_what_the_module_reads(host, tmp_path, url, base_url):
    path = write_config(tmp_path / "tool.conf", movie_url=url, timeout="7.5")
    module = load_fresh(CONVERTER, path)
    assert (module.base_url, module.api_key, module.timeout, module.ca_file) == (base_url, API_KEY, 7.5, None)


@pytest.mark.parametrize("entry, ca_file", [("", None), ("ca_file =\n", None), ("ca_file = <cert>\n", "<cert>")])
def test_ca_file_is_an_optional_path(host, tmp_path, self_signed, capsys, entry, ca_file):
    cert = str(self_signed[0])
    module = load_fresh(CONVERTER, _config(tmp_path, GOOD + entry.replace("<cert>", cert)))
    assert module.ca_file == (cert if ca_file else None)
    assert capsys.readouterr().out == ""


@pytest.mark.parametrize("module_name, attr", [("enigma", "iPlayableServicePtr"), ("enigma", "iPlayableService"),
                                               ("enigma", "eTimer"), ("Components.Element", "cached")])
def test_a_failed_import_fails_the_load(host, tmp_path, monkeypatch, module_name, attr):
    monkeypatch.delattr(sys.modules[module_name], attr)
    with pytest.raises(ImportError, match=attr):
        load_fresh(CONVERTER, _config(tmp_path, GOOD))


# --- the class ---------------------------------------------------------------------------------

def test_class_is_made_like_a_class_statement(descr):
    from Components.Converter.Converter import Converter
    cls = descr.TalvoDescr
    assert issubclass(cls, Converter) and type(cls) is type(Converter)
    assert (cls.__module__, cls.__qualname__) == (CONVERTER, "TalvoDescr")
    assert list(inspect.signature(cls.__init__).parameters) == ["self", "type"]
    assert list(inspect.signature(cls.getText).parameters) == ["self"]


def test_constructor_keeps_the_type_object(descr):
    marker = object()
    conv = descr.TalvoDescr(type=marker)
    assert conv.type is marker and conv.converter_arguments is marker
    assert conv.source is None and conv.cache is None
    with pytest.raises(TypeError):
        descr.TalvoDescr()
    with pytest.raises(TypeError):
        descr.TalvoDescr("INFO", "extra")
    with pytest.raises(TypeError):
        descr.TalvoDescr(kind="INFO")


def test_text_is_read_only_and_the_method_is_the_same(db, descr, source):
    db.add_movie(MATRIX())
    play(source, "The Matrix")
    conv = wire(descr, "YEARS", source)
    with pytest.raises(AttributeError):
        conv.text = "x"
    assert conv.getText() == conv.text == descr.TalvoDescr.getText(conv)
    assert type(descr.TalvoDescr.__dict__["text"]) is property


# --- the playing service -----------------------------------------------------------------------

@pytest.mark.parametrize("service", [
    None,
    eServiceReference("4097:0:1:0:0:0:0:0:0:0:/media/hdd/film.mkv"),    # a manually set reference
    iPlayableServicePtr(iServiceInformation("The Matrix"), valid=False),
    iPlayableServicePtr(None),
    iPlayableServicePtr(iServiceInformation("The Matrix", valid=False)),
], ids=["none", "reference", "empty-handle", "no-info", "false-info"])
def test_a_service_without_information_gives_empty_text(db, descr, source, service):
    source.serviceref = ref_of("4097")
    source.service = service
    assert {t: wire(descr, t, source).text for t in TYPES} == dict.fromkeys(TYPES, "")
    assert db.requests == []


class Odd:
    def __init__(self, text):
        self.text = text

    def toString(self):
        return self.text


@pytest.mark.parametrize("serviceref, name, error", [
    (None, "The Matrix", AttributeError),
    (Odd(b"4097:0:1"), "The Matrix", TypeError),
    (Odd("4097:0:1"), b"The Matrix", TypeError),
    (Odd("4097:0:1"), None, TypeError),
])
def test_a_broken_source_reaches_the_host(db, descr, source, serviceref, name, error):
    source.serviceref = serviceref
    source.service = iPlayableServicePtr(iServiceInformation(name))
    with pytest.raises(error):
        wire(descr, "NAME", source).getText()
    assert db.requests == []


# --- what the converter passes on ----------------------------------------------------------------

E = iPlayableService


@pytest.mark.parametrize("what, passed", [
    ((0,), True), ((1,), True), ((2,), True), ((4,), True),             # default, all, clear, poll
    ((3, E.evStart), True),
    ((3, E.evEnd), False), ((3, E.evUpdatedInfo), False), ((3, E.evUpdatedEventInfo), False),
    ((3, E.evNewProgramInfo), False), ((3, E.evVideoSizeChanged), False),
])
def test_only_a_service_start_and_changes_that_are_not_specific_reach_the_renderer(descr, source, what, passed):
    from Components.Renderer.Label import Label
    play(source, "News at Ten", kind="1")
    label = Label()
    label.connect(wire(descr, "NAME", source))
    before = label.updates
    source.changed(what)
    assert (label.updates > before) is passed


def test_the_skin_finds_the_converter(db, host, tmp_path, installed):
    db.add_movie(MATRIX())
    installed(write_config(tmp_path / "t.conf", movie_url=db.url))
    screen = host.session.open(skin_screen(("YEARS", "ACTOR")))
    host.session.CurrentService.zap(*stream("The.Matrix.1999.mkv", kind="5002"))
    settle()
    years, actor = screen.renderer[:2]
    assert years.text == "(United States of America - 1999 - Science Fiction)"
    assert actor.text == "Keanu Reeves, Carrie-Anne Moss"
    assert len(db.requests) == 2
    assert type(years.source).__module__ == "Components.Converter.TalvoDescr"


# --- the skin snippets of the README -----------------------------------------------------------

def _readme_snippets():
    readme = (Path(__file__).resolve().parents[1] / "README.md").read_text(encoding="utf-8")
    section = readme.split("## The converter in a skin", 1)[1].split("\n## ", 1)[0]
    return re.findall(r"```xml\n(.*?)```", section, re.S)


def test_readme_skin_snippets_are_well_formed_and_work(films, skin_host):
    from Screens.Screen import Screen
    snippets = _readme_snippets()
    assert snippets
    current = skin_host.session.CurrentService
    current.zap(*stream("The.Matrix.1999.mkv"))
    seen = set()
    for snippet in snippets:
        root = ET.fromstring(snippet)
        assert root.tag == "screen" and root.get("name")
        for convert in root.iter("convert"):
            assert convert.get("type") == "TalvoDescr" and convert.text.strip() in TYPES
            seen.add(convert.text.strip())

        class FromReadme(Screen):
            skin = snippet

        screen = skin_host.session.open(FromReadme)
        settle()
        texts = shown(screen)
        assert texts and all(texts[t] == MATRIX_SHOWN[t] for t in texts)
    assert seen == set(TYPES)
    assert len(films.requests) == 2


# --- references --------------------------------------------------------------------------------

def test_get_text_keeps_no_references(db, descr, source):
    db.add_movie(MATRIX())
    db.add_movie(MATRIX(id=604, title="The Matrix Reloaded", overview="Reloaded."))
    names = ["".join(["The ", "Matrix"]), "".join(["The Matrix ", "Reloaded"])]
    type_string = "".join(["AC", "TOR"])
    infos = [iServiceInformation(name) for name in names]
    services = [iPlayableServicePtr(info) for info in infos]
    conv = wire(descr, type_string, source)
    watched = [*names, type_string, *infos, *services, conv, descr.api_key, descr.base_url, descr.json]

    def counts():
        return [sys.getrefcount(o) for o in watched]

    def lookups(n, text):
        for i in range(n):
            source.zap(ref_of("4097"), services[i % 2])      # each new title asks again
            conv.text
            settle()
            assert conv.text == text

    lookups(2, "Keanu Reeves, Carrie-Anne Moss")
    gc.collect()                    # the configuration parser of the load is a cycle
    before = counts()
    lookups(20, "Keanu Reeves, Carrie-Anne Moss")
    db.fault("movie", status=404)   # an answer, kept: asked once for each new title
    lookups(20, "")
    assert len(db.requests) == 2 * 42
    assert counts() == before


# --- the demonstration helper ------------------------------------------------------------------

def test_describe_runs_the_converter_against_a_given_database(db, host):
    sys.path.insert(0, str(Path(__file__).resolve().parents[1] / "tools"))
    try:
        import descr_demo
    finally:
        sys.path.pop(0)
    db.add_movie(MATRIX())
    result = descr_demo.describe("The.Matrix.1999.1080p.mkv", db.url, API_KEY, 2, language="de_DE")
    assert result == {"cleaned title": "the matrix", "search title": "the matrix", "texts": {
        "DESCRIPTION": "A hacker learns the truth.",
        "INFO": "( United States of America - 1999 - Science Fiction )\n\nA hacker learns the truth.",
        "YEARS": "(United States of America - 1999 - Science Fiction)",
        "NAME": "the matrix", "ACTOR": "Keanu Reeves, Carrie-Anne Moss"}}
    assert {r.query.get("language") for r in db.requests_for("movie")} == {"de-DE"}
    assert len(db.requests) == 2
