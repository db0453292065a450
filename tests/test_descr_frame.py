"""The converter module's load, its class, the checks of the playing service and the host's
caching of its text."""

import gc
import inspect
import json
import re
import sys
import urllib.request
from pathlib import Path

import pytest

from conftest import load_fresh, write_config
from descr_support import *  # noqa: F403
from enigma import eServiceReference, iPlayableService, iPlayableServicePtr, iServiceInformation

# --- load --------------------------------------------------------------------------------------

def test_namespace_in_load_order(descr, db):
    from Components.Converter.Converter import Converter
    from Components.Element import cached
    from Components.config import config
    names = [n for n in vars(descr) if not n.startswith("__")]
    assert names == ["Converter", "iPlayableServicePtr", "urlopen", "quote", "json", "re", "config", "cached",
                     "leng", "api_key", "base_url", "timeout", "TalvoDescr"]
    assert descr.__name__ == CONVERTER
    assert (descr.Converter, descr.cached, descr.config) == (Converter, cached, config)
    assert (descr.urlopen, descr.quote, descr.json, descr.re) == (
        urllib.request.urlopen, urllib.request.quote, json, re)
    assert descr.iPlayableServicePtr is iPlayableServicePtr
    assert (descr.leng, descr.api_key, descr.base_url, descr.timeout) == ("en-GB", API_KEY, db.url, 2.0)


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
    return path


GOOD = f"[movie-database]\nbase_url = http://127.0.0.1:9\napi_key = {API_KEY}\ntimeout = 3\n"


@pytest.mark.parametrize("text, entry", [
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
    ("no section header\n" + GOOD, "valid"),
])
def test_bad_configuration_fails_the_import_naming_file_and_entry(host, tmp_path, text, entry):
    path = _config(tmp_path, text)
    with pytest.raises(ValueError) as info:
        load_fresh(CONVERTER, path)
    message = str(info.value)
    assert str(path) in message and entry in message
    assert API_KEY not in message and API_KEY[:-1] not in message and API_KEY.upper() not in message


def test_missing_configuration_file(host, tmp_path):
    with pytest.raises(FileNotFoundError, match=re.escape(str(tmp_path / "absent.conf"))):
        load_fresh(CONVERTER, tmp_path / "absent.conf")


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
    assert (module.base_url, module.api_key, module.timeout) == (base_url, API_KEY, 7.5)


@pytest.mark.parametrize("module_name, attr", [("enigma", "iPlayableServicePtr"),
                                               ("Components.Element", "cached")])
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


# --- caching by the host -----------------------------------------------------------------------

def test_text_is_worked_out_again_only_when_the_host_says_so(db, descr, source):
    from Components.Renderer.Label import Label
    db.add_movie(MATRIX())
    conv = wire(descr, "INFO", source)
    label = Label()
    label.connect(conv)             # no service yet: the label stays empty
    assert label.text == "" and db.requests == []

    source.newService(ref_of("4097"), iPlayableServicePtr(iServiceInformation("The Matrix")))
    assert label.text.startswith("( United States of America - 1999")
    assert len(db.requests) == 2    # the label read twice during the change, one lookup

    source.changed((source.CHANGED_SPECIFIC, iPlayableService.evUpdatedInfo))
    assert len(db.requests) == 4
    conv.text
    conv.text
    assert len(db.requests) == 8    # outside a change every read works it out


def test_the_skin_finds_the_converter(db, tmp_path, monkeypatch, host):
    from Screens.Screen import Screen
    db.add_movie(MATRIX())
    monkeypatch.setenv("TALVO_CONFIG", str(write_config(tmp_path / "t.conf", movie_url=db.url)))
    monkeypatch.delitem(sys.modules, "Components.Converter.TalvoDescr", raising=False)

    class Shows(Screen):
        skin = """<screen>
            <widget source="session.CurrentService" render="Label"><convert type="TalvoDescr">YEARS</convert></widget>
            <widget source="session.CurrentService" render="Label"><convert type="TalvoDescr">ACTOR</convert></widget>
        </screen>"""

    try:
        screen = host.session.open(Shows)
        host.session.CurrentService.newService(
            ref_of("5002"), iPlayableServicePtr(iServiceInformation("The.Matrix.1999.mkv")))
        years, actor = screen.renderer
        assert years.text == "(United States of America - 1999 - Science Fiction)"
        assert actor.text == "Keanu Reeves, Carrie-Anne Moss"
        assert len(db.requests) == 4
        assert type(years.source).__module__ == "Components.Converter.TalvoDescr"
    finally:
        sys.modules.pop("Components.Converter.TalvoDescr", None)


# --- references --------------------------------------------------------------------------------

def test_get_text_keeps_no_references(db, descr, source):
    db.add_movie(MATRIX())
    name = "".join(["The ", "Matrix"])
    type_string = "".join(["AC", "TOR"])
    info = iServiceInformation(name)
    source.serviceref = ref_of("4097")
    source.service = iPlayableServicePtr(info)
    conv = wire(descr, type_string, source)
    failing = wire(descr, type_string, source)
    watched = [name, type_string, info, source.service, conv, descr.api_key, descr.urlopen, descr.json]

    def counts():
        return [sys.getrefcount(o) for o in watched]

    conv.text, failing.text
    gc.collect()                    # the configuration parser of the load is a cycle
    before = counts()
    for _ in range(20):
        assert conv.text == "Keanu Reeves, Carrie-Anne Moss"
    db.fault("movie", status=500, times=20)
    for _ in range(20):
        assert failing.text is None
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
    assert len(db.requests) == 10
