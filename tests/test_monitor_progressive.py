"""A refresh of a build that still runs reads only what its console log gained since the last
refresh (Jenkins' progressive log), and its rows are always those of a whole read of the log:
wherever the last read stopped, with console notes in the stored log, when the build number
changes, the log starts again, the server has no progressive log or its answer goes wrong,
and when the build ends between two refreshes."""

import re

import pytest

from buildserver import BuildServer, Job, big_console, sample_console
from conftest import (JOB1, JOB2, TOKEN, USER, load_fresh, next_refresh, open_screen, texts,
                      use_staged_pictures, write_config)
from staging import MONITOR

MACHINES = [("box4k", "done", (2, 15), "2024-05-01 12:34:56"),
            ("straße_٣", "done", 45, "2024-05-01 13:20:02"),
            ("tuner-x2", "done", (1, "05"), "2024-05-01 14:25:40"),
            ("combo2", "done", 52, "2024-05-01 15:17:55")]
FULL = sample_console(MACHINES).encode()


def at(text, before=0):
    """The offset of `text` in the whole log, moved on by `before` bytes."""
    return FULL.index(text.encode()) + before


def line_end_before(cut):
    """Where the log's last complete line ends, of the log cut at `cut`: a running build's
    progressive log stops there."""
    return max(FULL.rfind(b"\n", 0, cut), FULL.rfind(b"\r", 0, cut)) + 1


def summary(screen):
    return re.sub(r" - \d\d:\d\d$", "", screen["build_summary"].getText())


@pytest.fixture
def progressive(build_server):
    build_server.progressive = True
    build_server.add_job(Job(name=JOB2, number=5))
    return build_server


@pytest.fixture
def whole_read(tmp_path, host):
    """rows(console, building, result) -> (rows, summary) of a fresh screen that reads the log
    whole, as the monitor always did, on a server of its own without the progressive log."""
    srv = BuildServer(user=USER, token=TOKEN).start()
    srv.add_job(Job(name=JOB2, number=5))
    monitor = load_fresh(MONITOR, write_config(tmp_path / "whole.conf", url=srv.url))
    use_staged_pictures(monitor)

    def rows(console, building=True, number=812, result=None, notes=0):
        job = srv.add_job(Job(name=JOB1, building=building, number=number, console=console, console_notes=notes))
        if result is not None:
            job.result = result
        screen = open_screen(host, monitor)
        try:
            return texts(screen), summary(screen)
        finally:
            screen.close()
    yield rows
    srv.stop()


def progressive_starts(srv):
    return [int(r.query.split("=", 1)[1]) for r in srv.requests_for("progressive")]


# -- wherever the last read stopped, the rows are a whole read's ------------------------------

@pytest.mark.parametrize("cuts", [
    pytest.param([at("MACHINE=straße", 10), at("MACHINE=tuner-x2", -8)], id="inside-a-model-name"),
    pytest.param([at("Tempo totale per MACHINE=box4k: 2 ore"), at("Tempo totale per MACHINE=tuner-x2: 1")],
                 id="inside-a-total-time-line"),
    pytest.param([at("MACHINE=straße", 12), at("٣: 45", 1)], id="inside-a-utf8-character"),
    pytest.param([line_end_before(at("Compilazione per MACHINE=straße")),
                  line_end_before(at("Tempo totale per MACHINE=combo2"))], id="at-a-line-end"),
])
@pytest.mark.parametrize("notes", [0, 3], ids=["no-notes", "console-notes"])
def test_each_refresh_shows_the_rows_of_a_whole_read(host, monitor, progressive, whole_read, cuts, notes):
    job = progressive.add_job(Job(name=JOB1, building=True, number=812, console=FULL[:cuts[0]], console_notes=notes))
    screen = open_screen(host, monitor)
    assert (texts(screen), summary(screen)) == whole_read(FULL[:line_end_before(cuts[0])], notes=notes)
    for cut in cuts[1:] + [len(FULL)]:
        job.console = FULL[:cut]
        next_refresh(host)
        assert (texts(screen), summary(screen)) == whole_read(FULL[:line_end_before(cut)], notes=notes)
    job.building = False
    next_refresh(host)   # ended since: read on to the end, then no more
    assert (texts(screen), summary(screen)) == whole_read(FULL, building=False, notes=notes)
    next_refresh(host)   # a build that is not running is read whole, as always
    # Each read starts where the server said the last one stopped: in bytes of the stored log,
    # notes included, never the text's length.
    starts = progressive_starts(progressive)
    assert starts[0] == 0 and starts == sorted(starts) and len(starts) == len(cuts) + 2
    if notes:
        assert starts[-1] > len(FULL[:line_end_before(cuts[-1])])
    assert [r.path for r in progressive.requests_for("console")] == [f"/job/{JOB1}/812/consoleText"]


def test_a_refresh_reads_only_what_was_added(host, monitor, progressive, whole_read):
    big = big_console(8, 4).encode()        # some 36,000 lines
    half = big.rindex(b"\n", 0, len(big) // 2) + 1
    job = progressive.add_job(Job(name=JOB1, building=True, number=812, console=big[:half], console_notes=4))
    screen = open_screen(host, monitor)
    stored_then = len(progressive.stored_log(job))
    read = len(progressive.requests_for("progressive"))
    answers = lambda log: log.count(b"\n") // 10000 + 1  # noqa: E731  (asked on until one had fewer)
    assert read == answers(big[:half]) > 1
    job.console = big
    next_refresh(host)
    later = progressive.requests_for("progressive")[read:]
    assert int(later[0].query.split("=")[1]) == stored_then and len(later) == answers(big[half:])
    assert (texts(screen), summary(screen)) == whole_read(big, notes=4)


# -- when the state goes and the log is read whole ---------------------------------------------

def test_another_build_number_is_read_from_the_start(host, monitor, progressive, whole_read):
    job = progressive.add_job(Job(name=JOB1, building=True, number=812, console=FULL))
    screen = open_screen(host, monitor)
    next_refresh(host)
    job.number, job.console = 813, sample_console(MACHINES[:1])
    next_refresh(host)
    last = progressive.requests_for("progressive")[-1]
    assert (last.path, last.query) == (f"/job/{JOB1}/813/logText/progressiveText", "start=0")
    assert (texts(screen), summary(screen)) == whole_read(job.console, number=813)


def test_a_log_that_starts_again_is_read_whole(host, monitor, progressive, whole_read, capsys):
    job = progressive.add_job(Job(name=JOB1, building=True, number=812, console=FULL))
    screen = open_screen(host, monitor)
    next_refresh(host)
    job.console = sample_console(MACHINES[2:3])     # shorter: a start beyond it begins at 0
    capsys.readouterr()
    next_refresh(host)
    lines = [line for line in capsys.readouterr().out.splitlines() if line.startswith("[TALVO_build]")]
    assert len(lines) == 1 and "console log read whole" in lines[0] and "starts again from the top" in lines[0]
    assert (texts(screen), summary(screen)) == whole_read(job.console)
    next_refresh(host)                              # and from 0 progressively again
    assert progressive_starts(progressive)[-1] == 0


def test_without_a_progressive_log_every_refresh_reads_whole_as_before(host, monitor, build_server, whole_read,
                                                                       capsys):
    build_server.add_job(Job(name=JOB2, number=5))
    job = build_server.add_job(Job(name=JOB1, building=True, number=812, console=FULL[:len(FULL) // 2]))
    screen = open_screen(host, monitor)
    for _ in range(3):
        job.console = FULL
        next_refresh(host)
    assert len(build_server.requests_for("progressive")) == 1      # asked once a screen, 404
    assert len(build_server.requests_for("console")) == 4
    assert (texts(screen), summary(screen)) == whole_read(FULL)
    assert not [line for line in capsys.readouterr().out.splitlines() if line.startswith("[TALVO_build]")]


@pytest.mark.parametrize("fault, says", [
    (dict(drip=0.5, drip_after=40), "time-out"),
    (dict(endless=b"NOTE: Running task 1 of 5120 (do_compile)\n", drip=1 / (64 << 20)), "answer too large"),
    (dict(cut=30), "answer cut short"),
    (dict(json={"not": "a log"}), "no X-Text-Size"),
    (dict(status=500), "HTTP 500"),
], ids=["drips", "endless", "cut-short", "not-jenkins", "server-error"])
def test_a_progressive_answer_gone_wrong_is_said_once_and_the_log_read_whole(
        host, monitor, progressive, whole_read, capsys, fault, says):
    job = progressive.add_job(Job(name=JOB1, building=True, number=812, console=FULL[:len(FULL) // 2]))
    screen = open_screen(host, monitor)
    job.console = FULL
    progressive.fault("progressive", JOB1, times=1, **fault)
    capsys.readouterr()
    next_refresh(host)
    lines = [line for line in capsys.readouterr().out.splitlines() if line.startswith("[TALVO_build]")]
    assert len(lines) == 1 and "console log read whole" in lines[0] and says in lines[0], lines
    assert (texts(screen), summary(screen)) == whole_read(FULL)


def test_the_build_ending_between_two_refreshes_shows_its_last_rows_and_summary(host, monitor, progressive,
                                                                               whole_read):
    running = sample_console(MACHINES[:3] + [("combo2", "building")]).encode()
    ended = sample_console(MACHINES[:3] + [("combo2", "building")], result="FAILURE").encode()
    assert ended.startswith(running)
    job = progressive.add_job(Job(name=JOB1, building=True, number=812, console=running))
    screen = open_screen(host, monitor)
    job.console, job.building, job.result = ended, False, "FAILURE"
    read = len(progressive.requests_for("progressive"))
    next_refresh(host)
    assert len(progressive.requests_for("progressive")) == read + 1   # the rest, in one answer
    assert (texts(screen), summary(screen)) == whole_read(ended, building=False, result="FAILURE")
    assert " - failed - " in summary(screen)


def test_a_closed_screen_keeps_nothing_and_a_new_one_reads_from_the_start(host, monitor, progressive):
    progressive.add_job(Job(name=JOB1, building=True, number=812, console=FULL))
    screen = open_screen(host, monitor)
    assert hasattr(screen, "_talvo_console")
    screen.close()
    assert not hasattr(screen, "_talvo_console")
    host.advance(1)
    open_screen(host, monitor)
    assert progressive_starts(progressive) == [0, 0]
