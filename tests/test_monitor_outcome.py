"""What the monitor says of a build as it stands: models of a build that has ended are not
"in compilation", a server that cannot be asked is not one without builds, the line that sums
up the build shown, and the heading on every image."""

import time
from pathlib import Path

import pytest

from buildserver import MISSING, Job
from conftest import JOB1, JOB2, TOKEN, next_refresh, open_screen, texts

DATA = Path(__file__).resolve().parent / "data"
ORANGE, GREEN, WHITE, GREY, RED = "\\c00FFA500", "\\c004FC424", "\\c00FFFFFF", "\\c00AAAAAA", "\\c00FF0000"
UNREACHABLE = "Build server not reachable."


def summary(screen):
    return screen["build_summary"].getText()


def clock_between(before, after):
    """The times of day a refresh between the two moments may have given its line."""
    return {time.strftime("%H:%M", time.localtime(t)) for t in (before, after)}


def log(name):
    return (DATA / name).read_text()


def timed(host, monitor):
    """The screen opened, and the times of day its first refresh may carry."""
    before = time.time()
    screen = open_screen(host, monitor)
    return screen, clock_between(before, time.time())


def done(name, total, finished):
    return f"{name.upper()} #812 - {GREEN}COMPILED{WHITE} - Total time: {total} - {finished}"


BOX4K = done("box4k", "2h 15m", "2024-05-01 12:34:56")


# -- finished builds read as finished --------------------------------------------------------

@pytest.mark.parametrize("kind, building, result, console, rows, state, compiled", [
    pytest.param("freestyle", False, "FAILURE", log("freestyle-failure.log"),
                 [BOX4K, done("mini_s", "45m", "2024-05-01 13:20:02"), f"TUNER-X2 #812 - {RED}FAILED"],
                 "failed", "2 of 3", id="freestyle-failed"),
    pytest.param("pipeline", False, "ABORTED", log("pipeline-aborted.log"),
                 [f"BOX4K #812 - {RED}ABORTED", done("mini_s", "45m", "2024-05-01 11:04:41"),
                  f"TUNER-X2 #812 - {RED}ABORTED", f"COMBO2 #812 - {RED}ABORTED"],
                 "aborted", "1 of 4", id="pipeline-aborted"),
    pytest.param("pipeline", False, "SUCCESS", log("pipeline-success.log"),
                 [BOX4K, f"TUNER-X2 #812 - {GREY}NOT COMPILED", done("mini_s", "45m", "2024-05-01 13:20:02")],
                 "finished", "2 of 3", id="pipeline-success"),
    pytest.param("freestyle", True, None, log("freestyle-running.log"),
                 [BOX4K, f"TUNER-X2 #812 - {ORANGE}IN COMPILATION"], "running", "1 of 2", id="freestyle-running"),
    # every result but success and aborted is a failure
    pytest.param("freestyle", False, "UNSTABLE", log("freestyle-running.log"),
                 [BOX4K, f"TUNER-X2 #812 - {RED}FAILED"], "failed", "1 of 2", id="unstable"),
    pytest.param("pipeline", False, "NOT_BUILT", log("freestyle-running.log"),
                 [BOX4K, f"TUNER-X2 #812 - {RED}FAILED"], "failed", "1 of 2", id="not-built"),
    # a record that does not say how the build stands: the rows of a running build, no state
    pytest.param("freestyle", MISSING, "FAILURE", log("freestyle-running.log"),
                 [BOX4K, f"TUNER-X2 #812 - {ORANGE}IN COMPILATION"], None, "1 of 2", id="building-missing"),
    pytest.param("freestyle", "false", "FAILURE", log("freestyle-running.log"),
                 [BOX4K, f"TUNER-X2 #812 - {ORANGE}IN COMPILATION"], None, "1 of 2", id="building-not-a-bool"),
    pytest.param("pipeline", False, None, log("freestyle-running.log"),
                 [BOX4K, f"TUNER-X2 #812 - {ORANGE}IN COMPILATION"], None, "1 of 2", id="no-result-yet"),
    pytest.param("pipeline", False, 3, log("freestyle-running.log"),
                 [BOX4K, f"TUNER-X2 #812 - {ORANGE}IN COMPILATION"], None, "1 of 2", id="result-not-a-text"),
])
def test_rows_and_summary_of_a_build_as_it_stands(host, monitor, build_server, kind, building, result, console,
                                                  rows, state, compiled):
    build_server.add_job(Job(name=JOB1, kind=kind, building=building, result=result, number=812,
                                   console=console))
    build_server.add_job(Job(name=JOB2, number=5, console="Compilazione per MACHINE=other\n"))
    screen, clock = timed(host, monitor)

    assert texts(screen) == rows
    pictures = {text.split(" #")[0]: picture for picture, text in screen.list}
    assert pictures["BOX4K"] == monitor.join(monitor.IMAGE_DIR, "box4k.png")
    assert pictures["TUNER-X2"] == monitor.DEFAULT_IMAGE
    head = f"{JOB1} #812" + (f" - {state}" if state else "") + f" - {compiled} compiled - "
    line = summary(screen)
    assert line.startswith(head) and line[len(head):] in clock, line


def test_words_of_an_ended_build_pass_through_translation(host, monitor, build_server):
    build_server.add_job(Job(name=JOB1, kind="pipeline", building=False, result="ABORTED", number=812,
                             console=log("pipeline-aborted.log")))
    build_server.add_job(Job(name=JOB2, number=5))
    host.translate_mark()
    screen = open_screen(host, monitor)
    assert texts(screen)[0] == f"BOX4K #812 - {RED}[[ABORTED]]"
    assert summary(screen).startswith(f"{JOB1} #812 - [[aborted]] - [[1 of 4 compiled]] - ")

    host.translations.update({"%d of %d compiled": "%d su %d compilati", "FAILED": "FALLITO",
                              "failed": "fallita"})
    host.translate_mark(False)
    build_server.job(JOB1).result = "FAILURE"
    next_refresh(host)
    assert texts(screen)[0] == f"BOX4K #812 - {RED}FALLITO"
    assert summary(screen).startswith(f"{JOB1} #812 - fallita - 1 su 4 compilati - ")

    # a translation that does not fit the numbers costs the line its translation, not the refresh
    host.translations["%d of %d compiled"] = "%s compilati su %d di %d"
    next_refresh(host)
    assert summary(screen).startswith(f"{JOB1} #812 - fallita - 1 of 4 compiled - ")


def test_summary_of_a_log_without_models_and_of_a_record_that_is_no_object(host, monitor, build_server):
    build_server.add_job(Job(name=JOB1, building=True, number=812, console="Started by user monitor\n"))
    build_server.add_job(Job(name=JOB2, number=5))
    screen, clock = timed(host, monitor)
    assert texts(screen) == ["No receiver in compilation."]
    assert summary(screen)[:-5] == f"{JOB1} #812 - running - " and summary(screen)[-5:] in clock

    build_server.fault("record", JOB1, json=[True, "FAILURE"])
    build_server.job(JOB1).console = log("freestyle-running.log")
    next_refresh(host)
    assert texts(screen)[-1] == f"TUNER-X2 #812 - {ORANGE}IN COMPILATION"
    assert summary(screen).startswith(f"{JOB1} #812 - 1 of 2 compiled - ")


# -- unreachable is not "no builds" ----------------------------------------------------------

@pytest.fixture
def jobs(build_server):
    return (build_server.add_job(Job(name=JOB1, building=True, number=812, console=log("freestyle-running.log"))),
            build_server.add_job(Job(name=JOB2, number=5)))


ROWS = [BOX4K, f"TUNER-X2 #812 - {ORANGE}IN COMPILATION"]


def cut_off(how, monitor, build_server, unused_url):
    """Makes every status and build-number query fail the way `how` says; returns the undoing."""
    if how == "refused":
        url, monitor.JENKINS_URL = monitor.JENKINS_URL, unused_url
        return lambda: setattr(monitor, "JENKINS_URL", url)
    if how == "wrong token":
        monitor.JENKINS_API_TOKEN = "not-" + TOKEN
        return lambda: setattr(monitor, "JENKINS_API_TOKEN", TOKEN)
    for endpoint in ("lastBuild", "job"):
        if how == "every answer 503":
            build_server.fault(endpoint, status=503)
        elif how == "answers that are not JSON":
            build_server.fault(endpoint, body=b"<html><body>Please wait while Jenkins is getting ready</body></html>")
        else:
            build_server.fault(endpoint, drop=True)
    return build_server.clear_faults


HOW = ["refused", "wrong token", "every answer 503", "answers that are not JSON", "connection dropped"]


@pytest.mark.parametrize("how", HOW)
def test_a_server_that_cannot_be_asked_is_not_reachable_and_is_asked_again(host, monitor, jobs, build_server,
                                                                          unused_url, capsys, how):
    undo = cut_off(how, monitor, build_server, unused_url)
    mark = len(host.record.calls)
    screen = open_screen(host, monitor)

    assert screen.list == [(monitor.DEFAULT_IMAGE, UNREACHABLE)]
    assert summary(screen) == ""
    assert [c.args for c in host.record.calls[mark:] if c.target == "timer" and c.method == "start"] == [(60000, True)]
    lines = [line for line in capsys.readouterr().out.splitlines() if line.startswith("[TALVO_build]")]
    assert len(lines) == 1 and lines[0].startswith("[TALVO_build] refresh failed: GET ") and TOKEN not in lines[0]
    assert not hasattr(screen, "JOB_NAME")

    undo()
    next_refresh(host)
    assert texts(screen) == ROWS and screen.JOB_NAME == JOB1
    assert summary(screen).startswith(f"{JOB1} #812 - running - 1 of 2 compiled - ")
    assert screen.timer.isActive()


def test_rows_stay_above_one_message_while_the_server_is_away(host, monitor, jobs, build_server, unused_url):
    screen = open_screen(host, monitor)
    good = summary(screen)
    assert texts(screen) == ROWS and good.startswith(f"{JOB1} #812 - running - ")

    undo = cut_off("refused", monitor, build_server, unused_url)
    for _ in range(3):      # however long it is away: one message, the summary of the rows kept
        mark = len(host.record.calls)
        next_refresh(host)
        assert texts(screen) == ROWS + [UNREACHABLE]
        assert summary(screen) == good
        assert not [c for c in host.record.calls[mark:] if c.target == "build_summary"]
        assert screen.timer.isActive()

    undo()
    before = time.time()
    jobs[0].console = log("freestyle-running.log").replace(
        "NOTE: Running task 2207", "[2024-05-01 13:40:00] Tempo totale per MACHINE=tuner-x2: 65 minuti\nNOTE")
    next_refresh(host)
    assert texts(screen) == [BOX4K, f"TUNER-X2 #812 - {GREEN}COMPILED{WHITE} - Total time: 65m - "]
    line = summary(screen)
    assert line[:-5] == f"{JOB1} #812 - running - 2 of 2 compiled - "
    assert line[-5:] in clock_between(before, time.time())


@pytest.mark.parametrize("fault", [dict(endpoint="console", status=500), dict(endpoint="record", status=404),
                                   dict(endpoint="job", status=502)])
def test_a_refresh_that_fails_after_the_choice_keeps_the_summary(host, monitor, jobs, build_server, fault):
    screen = open_screen(host, monitor)
    good = summary(screen)
    build_server.fault(fault.pop("endpoint"), JOB1, **fault)
    next_refresh(host)
    assert texts(screen)[-1] in ("No receiver in compilation.", "Build Error #812")
    assert summary(screen) == good


def test_a_job_found_is_shown_though_the_other_could_not_be_asked(host, monitor, jobs, build_server):
    build_server.fault("lastBuild", JOB2, drop=True)
    screen = open_screen(host, monitor)
    assert texts(screen) == ROWS


@pytest.mark.parametrize("answer", ["never built", "unknown jobs"])
def test_a_server_that_answers_no_builds_still_ends_the_chain(host, monitor, jobs, build_server, answer):
    screen = open_screen(host, monitor)
    assert summary(screen)
    if answer == "never built":
        jobs[0].number = jobs[1].number = None
    else:
        build_server.jobs.clear()           # every question answered with 404
    next_refresh(host)
    assert texts(screen) == ["No builds found."] and summary(screen) == ""
    assert not screen.timer.isActive()
    seen = len(build_server.requests)
    host.advance(600)
    host.run_for(0.1)
    assert len(build_server.requests) == seen


# -- the heading on every image ---------------------------------------------------------------

@pytest.mark.parametrize("host", ["PLi", "ViX"], indirect=True)
def test_heading_on_every_image(host, monitor, jobs):
    host.translations["TALVO BUILD INFO"] = "INFORMAZIONI"
    screen = open_screen(host, monitor)
    assert screen["title"].getText() == "INFORMAZIONI"
    # the window title is the skin's, wherever the image shows it
    assert screen["Title"].getText() == "TALVO monitor Info"
    assert all(c.gui for c in host.record.calls if c.target == "title")


# (minutes since the start, estimate in minutes, what the line adds): the server's clock is
# this machine's here; a start "in the future" (a box whose clock is behind) counts as now.
TIME_LEFT = [
    (20, 60, "about 40 min left"), (10, 140, "about 2 h 10 min left"), (59.9, 60, "about 1 min left"),
    (61, 60, "longer than usual"), (-30, 45, "about 45 min left"), (10, -1, None), (10, 0, None),
]


@pytest.mark.parametrize("since, estimate, left", TIME_LEFT)
def test_the_summary_of_a_running_build_says_the_time_it_has_left(host, monitor, build_server, since, estimate,
                                                                  left):
    start = int((time.time() - since * 60) * 1000)
    build_server.add_job(Job(name=JOB1, building=True, number=812, timestamp=start,
                             estimated_duration=int(estimate * 60000), console=log("freestyle-running.log")))
    build_server.add_job(Job(name=JOB2, number=5))
    host.translate_mark()
    line = summary(open_screen(host, monitor))
    parts = line.split(" - ")
    assert parts[1] == "[[running]]" and parts[2].endswith("compiled]]")
    if left is None:
        assert len(parts) == 4, line
    else:
        # The numbers go into the translated pattern; the time of day stays last.
        shown = parts[3].replace("[[", "").replace("]]", "")
        assert shown == left and parts[3].startswith("[[") and len(parts) == 5, line


def test_an_ended_build_gets_no_time_left(host, monitor, build_server):
    build_server.add_job(Job(name=JOB1, building=False, number=812, timestamp=int(time.time() * 1000),
                             estimated_duration=3600000, console=log("freestyle-running.log")))
    build_server.add_job(Job(name=JOB2, number=5))
    assert "left" not in summary(open_screen(host, monitor))
