"""How often the converter asks the movie database inside the host, zapping as each fork zaps
(per zap, per screen, per event), and what becomes of what a lookup finds: shown on the GUI
thread when it lands, dropped when its service has ended, a failure of the network tried again
a minute later, nothing left behind when the interface exits."""

import threading

import pytest

from conftest import PATIENCE, native_only, write_config
from descr_support import *  # noqa: F403
from enigma import iPlayableService, iPlayableServicePtr, iServiceInformation

E = iPlayableService
LOOKUP_THREAD = "TalvoDescr lookup"
EMPIRE_YEARS = "(United States of America - 1980 - Adventure)"
NOTHING = dict.fromkeys(TYPES, "")


def searched(db):
    return [r.query.get("query") for r in db.requests_for("search")]


@pytest.fixture
def lookups(monkeypatch, host):
    """The lookups the converter starts, as (the host's clock, search title) each."""
    started = []

    class Watched(threading.Thread):
        def start(self):
            if self.name == LOOKUP_THREAD:
                started.append((host.clock(), self._args[0][0]))
            super().start()

    monkeypatch.setattr(threading, "Thread", Watched)
    return started


@pytest.fixture
def seen(monkeypatch):
    """Every text a label of the stand-in host has been given, in order."""
    from Components.Renderer.Label import Label
    texts = []
    set_text = Label._set

    def recording(self, text):
        texts.append(text)
        set_text(self, text)

    monkeypatch.setattr(Label, "_set", recording)
    return texts


# --- requests per zap and per screen, five converters in one skin ------------------------------

@on_every_fork
def test_one_lookup_per_zap_to_a_stream_none_for_a_broadcast_channel(films, skin_host):
    screen = skin_host.session.open(skin_screen())
    current = skin_host.session.CurrentService
    assert films.requests == []                       # nothing plays yet
    zaps = [("Das Erste HD", "1", 0, NOTHING),
            ("The.Matrix.1999.mkv", "4097", 2, MATRIX_SHOWN),       # from a broadcast channel
            ("The Empire Strikes Back", "4097", 2, None),            # from another stream
            ("Das Erste HD", "1", 0, NOTHING),
            ("The.Matrix.1999.mkv", "5002", 2, MATRIX_SHOWN)]
    for name, kind, requests, texts in zaps:
        before = len(films.requests)
        current.zap(*stream(name, kind))
        assert shown(screen) == NOTHING               # the zap itself waits for nothing
        settle()
        assert len(films.requests) - before == requests, (name, films.requests[before:])
        assert shown(screen) == texts if texts else shown(screen)["YEARS"] == EMPIRE_YEARS
    # never a search for the name of the service that played before
    assert searched(films) == ["the matrix", "the empire strikes back", "the matrix"]
    assert [r.raw_path for r in films.requests[-2:]] == ["/3/search/movie", "/3/movie/603"]


@on_every_fork
def test_other_events_and_a_repeated_start_ask_nothing(films, skin_host):
    screen = skin_host.session.open(skin_screen())
    current = skin_host.session.CurrentService
    current.zap(*stream("The.Matrix.1999.mkv"))
    settle()
    for event in (E.evUpdatedInfo, E.evUpdatedEventInfo, E.evNewProgramInfo, E.evVideoSizeChanged, E.evStart):
        current.event(event)
    settle()
    assert len(films.requests) == 2
    assert shown(screen) == MATRIX_SHOWN


@on_every_fork
def test_screens_opened_while_a_stream_plays(films, skin_host):
    current = skin_host.session.CurrentService
    current.zap(*stream("The.Matrix.1999.mkv"))
    assert films.requests == []                       # no converter yet, nobody asks
    first = skin_host.session.open(skin_screen())
    settle()
    assert len(films.requests) == 2                   # the first screen asks once for all five
    second = skin_host.session.open(skin_screen(TYPES[::-1]))
    assert shown(second) == MATRIX_SHOWN              # at once: what the first was told
    assert len(films.requests) == 2
    assert shown(first) == MATRIX_SHOWN


@pytest.mark.parametrize("case", ["broadcast", "no-info", "failed", "no-overview", "unknown-types", "no-title"])
def test_no_label_ever_reads_none(films, skin_host, case):
    current = skin_host.session.CurrentService
    types = TYPES + ("description", "OTHER", "")
    ref, service = stream("The.Matrix.1999.mkv")
    if case == "broadcast":
        ref, service = stream("Das Erste HD", kind="1")
    elif case == "no-info":
        service = iPlayableServicePtr(None)
    elif case == "failed":
        films.fault("movie", status=500)
    elif case == "no-overview":
        films.movie(603).overview = MISSING
    elif case == "no-title":
        service = iPlayableServicePtr(iServiceInformation("2019"))
    current.zap(ref, service)
    screen = skin_host.session.open(skin_screen(types))  # each label made with the text it shows
    settle()
    texts = shown(screen)
    assert "None" not in texts.values()
    assert all(texts[t] == "" for t in ("description", "OTHER", ""))
    if case == "no-overview":
        assert (texts["DESCRIPTION"], texts["INFO"], texts["NAME"]) == ("", "", "the matrix")
    elif case != "unknown-types":
        assert set(texts.values()) == {""}


# --- what a lookup finds, and when ----------------------------------------------------------------

def test_a_read_answers_at_once_and_the_renderers_read_again_when_the_lookup_lands(db, descr, source):
    from Components.Renderer.Label import Label
    db.add_movie(MATRIX())
    conv = wire(descr, "INFO", source)
    label = Label()
    label.connect(conv)                 # no service yet: the label stays empty
    assert label.text == "" and db.requests == []

    source.zap(*stream("The Matrix"))
    assert label.text == ""             # asked, not landed
    updates = label.updates
    settle()
    assert label.text == MATRIX_SHOWN["INFO"]
    assert label.updates == updates + 1  # told once, when the lookup landed
    assert len(db.requests) == 2
    for _ in range(3):
        assert conv.text == label.text
    assert wire(descr, "ACTOR", source).text == MATRIX_SHOWN["ACTOR"]   # made later: at once
    descr.leng = "de-DE"                # other settings: asked again, once
    conv.text, conv.text
    settle()
    assert len(db.requests) == 4


@on_every_fork
def test_what_lands_after_its_service_has_ended_is_dropped(films, skin_host, seen):
    screen = skin_host.session.open(skin_screen())
    current = skin_host.session.CurrentService
    films.fault("movie", delay=0.5, times=1)
    current.zap(*stream("The.Matrix.1999.mkv"))
    assert skin_host.run_until(lambda: films.requests_for("movie"), PATIENCE)   # under way
    current.zap(*stream("Das Erste HD", kind="1"))
    settle()
    assert shown(screen) == NOTHING
    assert MATRIX_SHOWN["DESCRIPTION"] not in seen
    current.zap(*stream("The.Matrix.1999.mkv"))       # not kept: asked again
    settle()
    assert shown(screen) == MATRIX_SHOWN
    assert len(films.requests) == 4


@on_every_fork
def test_a_newer_zap_waits_for_the_lookup_under_way_and_then_takes_its_place(films, skin_host, seen):
    screen = skin_host.session.open(skin_screen())
    current = skin_host.session.CurrentService
    films.fault("movie", delay=0.5, times=1)
    current.zap(*stream("The.Matrix.1999.mkv"))
    assert skin_host.run_until(lambda: films.requests_for("movie"), PATIENCE)
    current.zap(*stream("The Empire Strikes Back"))
    most = []

    def done():
        most.append(sum(t.name == LOOKUP_THREAD for t in threading.enumerate()))
        return not screen.renderer[0].source.__class__._lookups_pending()

    assert skin_host.run_until(done, 30)
    assert max(most) == 1                             # one lookup at a time
    assert shown(screen)["YEARS"] == EMPIRE_YEARS
    assert MATRIX_SHOWN["DESCRIPTION"] not in seen    # the Matrix's texts never appeared
    assert searched(films) == ["the matrix", "the empire strikes back"]


# --- failures, kept as long as they are true ----------------------------------------------------

# (what goes wrong, how the movie database is made to do it, whether the failure is kept)
FAILURES = [
    ("server error", dict(endpoint="search", status=503), False),
    ("server error on the details", dict(endpoint="movie", status=500), False),
    ("no answer in time", dict(endpoint="search", delay=5), False),
    ("connection dropped", dict(endpoint="movie", drop=True), False),
    ("connection refused", None, False),
    ("nothing found", dict(endpoint="search", json={"page": 1, "results": []}), True),
    ("an unknown film", dict(endpoint="movie", status=404), True),
    ("bad API key", dict(endpoint="search", status=401), True),
    ("not JSON", dict(endpoint="movie", body=b"<html>busy</html>"), True),
    ("a fact cannot be drawn", dict(endpoint="movie", json={"release_date": 1999}), True),
]


@pytest.mark.parametrize("fault, kept", [f[1:] for f in FAILURES], ids=[f[0] for f in FAILURES])
def test_a_failure_of_the_network_rests_a_minute_the_others_are_kept(films, tmp_path, host, installed, unused_url,
                                                                      lookups, fault, kept):
    # A short time-out only where the answer is to come too late: elsewhere a slow machine or
    # an emulator must not turn the fault into a time-out.
    timeout = "0.5" if fault and "delay" in fault else "30"
    installed(write_config(tmp_path / "t.conf", movie_url=films.url if fault else unused_url, timeout=timeout))
    if fault:
        fault = dict(fault)
        films.fault(fault.pop("endpoint"), **fault)
    screen = host.session.open(skin_screen())
    current = host.session.CurrentService
    current.zap(*stream("The.Matrix.1999.mkv"))
    settle()
    assert shown(screen) == NOTHING and len(lookups) == 1
    for _ in range(3):                                # within the minute: asked nothing
        current.zap(*stream("Das Erste HD", kind="1"))
        current.zap(*stream("The.Matrix.1999.mkv"))
        settle()
    host.session.open(skin_screen())
    settle()
    assert len(lookups) == 1
    host.advance(61)
    current.zap(*stream("The.Matrix.1999.mkv"))       # a later start of the same film
    settle()
    assert len(lookups) == (1 if kept else 2)
    assert shown(screen) == NOTHING


def test_a_network_failure_then_the_network_back(films, skin_host, lookups):
    films.fault("search", status=503)
    first = skin_host.session.open(skin_screen())
    current = skin_host.session.CurrentService
    current.zap(*stream("The.Matrix.1999.mkv"))
    settle()
    assert shown(first) == NOTHING
    films.clear_faults()
    skin_host.advance(61)
    second = skin_host.session.open(skin_screen())   # a screen made later asks again
    settle()
    assert shown(first) == shown(second) == MATRIX_SHOWN
    assert len(lookups) == 2
    films.fault("search", status=503)
    current.zap(*stream("The Empire Strikes Back"))
    settle()
    films.clear_faults()
    skin_host.advance(61)
    current.zap(*stream("The Empire Strikes Back"))  # and so does a later start
    settle()
    assert shown(first)["YEARS"] == EMPIRE_YEARS
    assert [title for _, title in lookups] == ["the matrix"] * 2 + ["the empire strikes back"] * 2


def test_a_dead_network_costs_one_lookup_a_minute_for_a_title(films, skin_host, lookups):
    films.fault("search", status=503)
    skin_host.session.open(skin_screen())
    current = skin_host.session.CurrentService
    names = ["The.Matrix.1999.mkv", "The Empire Strikes Back"]
    for i in range(20):                               # 100 s of the host's clock
        current.zap(*stream(names[i % 2]))
        settle()
        skin_host.advance(5)
    titles = [title for _, title in lookups]
    assert titles == ["the matrix", "the empire strikes back"] * 2
    for title in set(titles):
        first, second = [t for t, asked in lookups if asked == title]
        assert second - first >= 60
    assert searched(films) == titles


# --- threads ---------------------------------------------------------------------------------------

def test_the_stand_in_host_sees_what_the_worker_touches(films, skin_host):
    # The host fixture fails every converter test in which a converter, a source or a service is
    # used off the GUI thread; here it is seen to catch it.
    screen = skin_host.session.open(skin_screen())
    converter = screen.renderer[0].source
    worker = threading.Thread(target=lambda: converter.source)
    worker.start()
    worker.join()
    faults = list(skin_host.record.faults)
    skin_host.record.faults.clear()
    assert faults and "not the GUI thread" in faults[0]


# The interface exits while a lookup waits on the movie database, or while its answer arrives
# during finalization: the worker is a daemon thread, which the interpreter ends on its way out,
# and nothing may crash or complain on the way.

EXIT_DURING_A_LOOKUP = r"""
import builtins, select, sys, time
import conftest
from descr_support import skin_screen, stream
from hostsim import Host

host = Host()
host.session.open(skin_screen())        # the skin reader loads the converter (TALVO_CONFIG)
host.session.CurrentService.zap(*stream("The.Matrix.1999.mkv"))
# The test says when the lookup's request has reached the server, which holds the answer back.
assert host.run_until(lambda: select.select([sys.stdin], [], [], 0)[0], 600)
host.run_for(float(sys.argv[1]))


class SlowToGo:
    # Freed late in finalization, after daemon threads lost the right to run; the held
    # answer arrives while it sleeps. (Modules are half gone by then: it keeps what it needs.)
    def __del__(self, sleep=time.sleep, seconds=float(sys.argv[2])):
        sleep(seconds)


builtins.slow_to_go = SlowToGo()
"""


@native_only("exits timed to a fraction of a second around a held answer")
def test_exit_during_a_lookup_is_clean(tmp_path):
    import os
    import subprocess
    import sys

    from conftest import ROOT
    from moviedb import classify

    hold = 0.5
    # (seconds the child runs once its request is held, seconds its finalization lasts): the
    # answer arrives during finalization, or (0) after the process has gone
    timings = [(0.0, 0.8), (0.1, 0.8), (0.2, 0.8), (0.3, 0.8), (0.45, 0.8), (0.1, 0.6), (0.3, 0.4),
               (0.48, 0.3), (0.0, 0), (0.3, 0)]
    runs = []
    env = dict(os.environ, PYTHONPATH=os.pathsep.join([str(ROOT / "tests")] + [p for p in sys.path if p]))
    try:
        for endpoint in ("search", "movie"):
            for i, (run, finalization) in enumerate(timings):
                db = MovieDB(api_key=API_KEY)
                db.start()
                db.add_movie(MATRIX())
                db.fault(endpoint, delay=hold)
                cfg = write_config(tmp_path / f"{endpoint}{i}.conf", movie_url=db.url, timeout="5")
                runs.append((endpoint, db, subprocess.Popen(
                    [sys.executable, "-c", EXIT_DURING_A_LOOKUP, str(run), str(finalization)],
                    env=dict(env, TALVO_CONFIG=str(cfg)), stdin=subprocess.PIPE, stdout=subprocess.PIPE,
                    stderr=subprocess.PIPE, text=True)))
        for endpoint, db, child in runs:
            assert db.wait_requests(1, lambda r, e=endpoint: classify(r.raw_path)[0] == e, timeout=PATIENCE)
            child.stdin.write("held\n")
            child.stdin.flush()
        results = [(child.wait(PATIENCE), child.stderr.read()) for _, _, child in runs]
    finally:
        for _, db, child in runs:
            if child.poll() is None:
                child.kill()
            for stream_ in (child.stdin, child.stdout, child.stderr):
                stream_.close()
            db.stop()
    assert len(results) == 20
    assert [(code, err) for code, err in results if code != 0 or err] == []


# A name server that never answers: the host-name lookup is the worker's, so the zap does not
# wait for it, and an exit while the worker waits on it is clean. In a private network
# namespace with its own resolv.conf, so that nothing of the machine changes.

SILENT_RESOLVER = r"""
import json, socket, sys, threading, time
import conftest
from descr_support import TYPES, shown, skin_screen, stream
from hostsim import Host

name_server = socket.socket(socket.AF_INET, socket.SOCK_DGRAM)
name_server.bind(("127.0.0.1", 53))          # takes the questions, answers none
lookups = []


class Counted(threading.Thread):
    def start(self):
        if self.name == "TalvoDescr lookup":
            lookups.append(self)
        super().start()


threading.Thread = Counted
host = Host()
screen = host.session.open(skin_screen())
pending = type(screen.renderer[0].source)._lookups_pending
current = host.session.CurrentService
start = time.monotonic()
current.zap(*stream("The.Matrix.1999.mkv"))
out = {"zap": time.monotonic() - start, "lookups": [], "seconds": []}
host.run_for(0.5)
out["held"] = pending()                      # still waiting on the name server
for advance in (0, 30, 31):                  # the first lookup, a start within its rest, one after
    host.advance(advance)
    current.zap(*stream("Das Erste HD", kind="1"))
    current.zap(*stream("The.Matrix.1999.mkv"))
    out["ended"] = conftest.settle_lookups(host, 60)
    out["seconds"].append(time.monotonic() - start)
    out["lookups"].append(len(lookups))
    out["empty"] = shown(screen) == dict.fromkeys(TYPES, "")
    start = time.monotonic()
current.zap(*stream("The Empire Strikes Back"))
host.run_for(0.5)
out["held at exit"] = pending()              # and the interpreter ends while it waits
print(json.dumps(out))
"""


def test_a_silent_name_server_holds_neither_the_zap_nor_the_lookup_past_its_timeout(tmp_path):
    # The name server takes 10 s to be given up; the zap does not wait for it, the lookup gives
    # it up at its time-out, a start within the minute asks nothing and one after it asks again,
    # and an exit while a lookup waits on it is clean.
    import json
    import os
    import subprocess
    import sys

    import netns
    from conftest import EMULATOR, ROOT

    if EMULATOR:
        pytest.skip("the private network namespace runs programs of this machine, not the emulated one's")
    why = netns.refusal()
    if why:
        pytest.skip(why)
    cfg = write_config(tmp_path / "t.conf", movie_url="http://moviedb.example:8080", timeout="2")
    env = dict(os.environ, TALVO_CONFIG=str(cfg),
               PYTHONPATH=os.pathsep.join([str(ROOT / "tests")] + [p for p in sys.path if p]))
    command = netns.wrap([sys.executable, "-c", SILENT_RESOLVER], "nameserver 127.0.0.1\n", tmp_path)
    done = subprocess.run(command, env=env, capture_output=True, text=True, timeout=120)
    assert (done.returncode, done.stderr) == (0, "")
    found = json.loads(done.stdout.splitlines()[-1])
    assert found["zap"] < 1.0 and found["held"] and found["held at exit"]
    assert found["ended"] and found["empty"]
    assert found["lookups"] == [1, 1, 2]
    # Each lookup ends at its 2 s time-out, not after the resolver's 10 s; the upper bound
    # leaves room for a busy machine.
    first, _, again = found["seconds"]
    assert 1.9 < first < 9 and again < 9
