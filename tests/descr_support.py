"""Fixtures and helpers of the converter tests: the staged converter module configured for
a stand-in movie database, and a current-service source to play streams and files on.

Test modules take the fixtures with `from descr_support import *`."""

import pytest

from conftest import API_KEY, load_fresh, write_config
from enigma import eServiceReference, iPlayableServicePtr, iServiceInformation
from moviedb import MISSING, Movie, MovieDB

__all__ = ["CONVERTER", "API_KEY", "MATRIX", "MISSING", "Movie", "MovieDB", "TYPES", "db", "descr",
           "make_descr", "source", "play", "ref_of", "wire"]

CONVERTER = "usr.lib.enigma2.python.Components.Converter.TalvoDescr"
TYPES = ("DESCRIPTION", "INFO", "YEARS", "NAME", "ACTOR")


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


@pytest.fixture
def db():
    with MovieDB(api_key=API_KEY) as server:
        yield server
        assert server.errors == []


@pytest.fixture
def make_descr(tmp_path, host):
    """make_descr(db, timeout=..., language=...) -> a freshly loaded converter module."""
    from Components.config import config

    def make(server, timeout="2", language=None, api_key=API_KEY):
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
    source.service = iPlayableServicePtr(iServiceInformation(name) if info else None)


def wire(module, type_string, source):
    conv = module.TalvoDescr(type_string)
    conv.connect(source)
    return conv
