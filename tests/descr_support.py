"""Fixtures and helpers of the converter tests: the staged converter module configured for
a stand-in movie database, a current-service source to play streams and files on, and a
screen whose skin holds one converter of each type string.

Test modules take the fixtures with `from descr_support import *`."""

import subprocess
import sys

import pytest

from conftest import API_KEY, load_fresh, settle_lookups, write_config
from enigma import eServiceReference, iPlayableServicePtr, iServiceInformation
from hostcore.runtime import FORKS
from moviedb import MISSING, Movie, MovieDB

__all__ = ["CONVERTER", "API_KEY", "FORKS", "MATRIX", "MATRIX_SHOWN", "MISSING", "Movie", "MovieDB", "TYPES", "db",
           "descr", "films", "skin_host",
           "make_descr", "source", "play", "ref_of", "wire", "skin_screen", "shown", "stream", "settle",
           "self_signed", "installed", "on_every_fork"]

CONVERTER = "usr.lib.enigma2.python.Components.Converter.TalvoDescr"
TYPES = ("DESCRIPTION", "INFO", "YEARS", "NAME", "ACTOR")

# A test that zaps runs in the stand-in host of each fork, which zaps as that fork does.
on_every_fork = pytest.mark.parametrize("host", FORKS, indirect=True)


def settle():
    """Runs the host's loop until what the converters' lookups found is shown."""
    from hostcore import runtime
    assert settle_lookups(runtime.current), "the lookups did not end"


def MATRIX(**changes):
    """A film with every fact, two countries, two genres and one uncredited cast member."""
    fields = dict(
        id=603, title="The Matrix", overview="A hacker learns the truth.", release_date="1999-03-31",
        production_countries=[{"iso_3166_1": "AU", "name": "Australia"},
                              {"iso_3166_1": "US", "name": "United States of America"}],
        genres=[{"id": 28, "name": "Action"}, {"id": 878, "name": "Science Fiction"}],
        cast=[{"name": "Keanu Reeves", "character": "Neo"}, {"name": "Walk-on"},
              {"name": "Carrie-Anne Moss", "character": ""}])
    fields.update(changes)
    return Movie(**fields)


# What the five converters show for MATRIX().
MATRIX_SHOWN = {
    "DESCRIPTION": "A hacker learns the truth.",
    "INFO": "( United States of America - 1999 - Science Fiction )\n\nA hacker learns the truth.",
    "YEARS": "(United States of America - 1999 - Science Fiction)",
    "NAME": "the matrix",
    "ACTOR": "Keanu Reeves, Carrie-Anne Moss",
}


@pytest.fixture
def db():
    with MovieDB(api_key=API_KEY) as server:
        yield server
        assert server.errors == []


@pytest.fixture
def make_descr(tmp_path, host):
    """make_descr(db, timeout=..., language=...) -> a freshly loaded converter module."""
    from Components.config import config

    def make(server, timeout="5", language=None, api_key=API_KEY):
        if language is not None:
            config.osd.language.value = language
        cfg = write_config(tmp_path / "talvo.conf", movie_url=server.url, api_key=api_key, timeout=timeout)
        return load_fresh(CONVERTER, cfg)

    return make


@pytest.fixture
def descr(db, make_descr):
    return make_descr(db)


@pytest.fixture
def source(host):
    from Components.Sources.CurrentService import CurrentService
    return CurrentService()


def ref_of(kind="4097", name="Stream"):
    return eServiceReference(f"{kind}:0:1:0:0:0:0:0:0:0:http%3a//streams.example/live.ts:{name}")


def play(source, name, kind="4097", info=True):
    """Put a playing service that reports `name` on the source (no change is sent)."""
    source.serviceref = ref_of(kind)
    source.service = iPlayableServicePtr(iServiceInformation(name, ref=source.serviceref) if info else None)


def wire(module, type_string, source):
    conv = module.TalvoDescr(type_string)
    conv.connect(source)
    return conv


def stream(name, kind="4097"):
    """(reference, playing service) of a stream that reports `name`, for CurrentService.zap."""
    return ref_of(kind), iPlayableServicePtr(iServiceInformation(name))


def skin_screen(types=TYPES):
    """A screen class whose skin shows the current service through one converter of each type
    string, then its title through a plain label, as an info bar shows more after them."""
    from Screens.Screen import Screen

    widgets = "".join(f'<widget source="session.CurrentService" render="Label" position="0,{40 * i}" '
                      f'size="900,40"><convert type="TalvoDescr">{t}</convert></widget>'
                      for i, t in enumerate(types))
    widgets += '<widget source="Title" render="Label" position="0,400" size="900,40" />'

    class Described(Screen):
        skin = f"<screen>{widgets}</screen>"

        def __init__(self, session):
            Screen.__init__(self, session)
            self["Title"].text = "After the converters"

    return Described


def shown(screen):
    """What each converter's label shows on the screen, by type string (a type string given
    twice keeps the last)."""
    return {r.source.converter_arguments: r.instance.text for r in screen.renderer
            if hasattr(r.source, "converter_arguments")}


@pytest.fixture
def installed(monkeypatch):
    """installed(config_path): the staged converter as the host's skin reader finds it, by its
    short name, loaded with that configuration on first use."""
    def install(config_path):
        monkeypatch.setenv("TALVO_CONFIG", str(config_path))
        monkeypatch.delitem(sys.modules, "Components.Converter.TalvoDescr", raising=False)

    yield install
    sys.modules.pop("Components.Converter.TalvoDescr", None)


@pytest.fixture
def films(db):
    """The movie database with the Matrix and The Empire Strikes Back."""
    db.add_movie(MATRIX())
    db.add_movie(MATRIX(id=1891, title="The Empire Strikes Back", overview="The rebels flee.",
                        release_date="1980-05-20", production_countries=[{"name": "United States of America"}],
                        genres=[{"name": "Adventure"}], cast=[{"name": "Mark Hamill", "character": "Luke"}]))
    return db


@pytest.fixture
def skin_host(films, tmp_path, host, installed):
    """The host with the staged converter where its skin reader looks for it."""
    installed(write_config(tmp_path / "t.conf", movie_url=films.url))
    return host


@pytest.fixture(scope="session")
def self_signed(tmp_path_factory):
    """(certificate, key) files of a certificate for 127.0.0.1 that nobody vouches for."""
    folder = tmp_path_factory.mktemp("tls")
    cert, key = folder / "cert.pem", folder / "key.pem"
    subprocess.run(["openssl", "req", "-x509", "-newkey", "rsa:2048", "-nodes", "-keyout", str(key),
                    "-out", str(cert), "-days", "2", "-subj", "/CN=127.0.0.1",
                    "-addext", "subjectAltName=IP:127.0.0.1"], check=True, capture_output=True)
    return cert, key
