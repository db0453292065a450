"""The monitor screen in the stand-in host against the stand-in build server: what a refresh
shows, which job it picks, how it fails, when the next one starts, and that no widget or timer
is touched off the GUI thread or after close."""

import threading
import time

import pytest

from buildserver import MISSING, Job
from conftest import JOB1, JOB2, PATIENCE, TOKEN, USER, native_only, next_refresh, open_screen, settle, texts
import log_oracle
from refreshwatch import worker_alive

THREE_MODELS_LOG = "\n".join([
    "Started by user monitor",
    "[2024-05-01 10:19:40] Compilazione per MACHINE=box4k",
    "[2024-05-01 10:19:41] Compilazione per MACHINE=tuner-x2",
    "[2024-05-01 12:34:56] Tempo totale per MACHINE=box4k: 2 ore e 15 minuti",
    "[2024-05-01 12:34:56] MACHINE=box4k terminata il 2024-05-01 12:34:56",
    "[2024-05-01 12:35:10] Compilazione per MACHINE=mini_s",
    "[2024-05-01 13:20:02] Tempo totale per MACHINE=mini_s: 45 minuti",
    "Finished: SUCCESS",
]) + "\n"

ORANGE, GREEN, WHITE, GREY = "\\c00FFA500", "\\c004FC424", "\\c00FFFFFF", "\\c00AAAAAA"


def calls_after(host, since, name=None, method=None):
    return [c for c in host.record.calls[since:]
            if (name is None or c.target == name) and (method is None or c.method == method)]


def picture(monitor, name):
    return monitor.join(monitor.IMAGE_DIR, name)


@pytest.fixture
def jobs(build_server):
    """Job 1 with the three-model log as its last build, job 2 with an older one."""
    j1 = build_server.add_job(Job(name=JOB1, number=812, console=THREE_MODELS_LOG))
    j2 = build_server.add_job(Job(name=JOB2, number=5, console="Compilazione per MACHINE=other\n"))
    return j1, j2


def test_construction_state(host, monitor, jobs, build_server):
    host.translations.update({"Exit": "Esci", "TALVO BUILD INFO": "INFO"})
    answer = threading.Event()       # the server holds every answer back until then
    build_server.before_answer = lambda _: answer.wait(PATIENCE)
    mark = len(host.record.calls)
    screen = host.session.open(monitor.TalvoBuildScreenInfo)

    assert worker_alive()
    assert screen["progress"].getValue() == 0
    assert screen["progress"].visible and screen["loading_text"].visible
    assert screen["key_red"].getText() == " Esci "
    assert screen["title"].getText() == "INFO"
    assert screen["loading_text"].getText() == "Please wait for loading..."
    assert screen.list == [] and screen["build_list"].list == []
    assert not screen.timer.isActive()
    assert list(screen.timer.callback) == [screen.update_gui]
    assert screen["actions"].contexts == ["SetupActions", "ColorActions"]
    assert set(screen["actions"].actions) == {"cancel", "red"}

    answer.set()
    settle(host, mark)
    assert not screen["progress"].visible and not screen["loading_text"].visible
    assert screen.timer.isActive()


def test_three_models_log_gives_its_three_rows(host, monitor, jobs, build_server):
    mark = len(host.record.calls)
    screen = open_screen(host, monitor)

    assert screen.JOB_NAME == JOB1
    # Neither job runs: the build has ended, in success, without compiling tuner-x2.
    assert screen.list == [
        (picture(monitor, "box4k.png"),
         f"BOX4K #812 - {GREEN}COMPILED{WHITE} - Total time: 2h 15m - 2024-05-01 12:34:56"),
        (monitor.DEFAULT_IMAGE, f"TUNER-X2 #812 - {GREY}NOT COMPILED"),
        (picture(monitor, "mini_s.png"), f"MINI_S #812 - {GREEN}COMPILED{WHITE} - Total time: 45m - "),
    ]
    rows = screen["build_list"].list
    assert [row[0] for row in rows] == screen.list
    assert all(len(row) == 3 for row in rows)

    assert [c.args[0] for c in calls_after(host, mark, "progress", "setValue")] == [0, 20, 50, 70, 100]
    widget_ops = [(c.target, c.method) for c in calls_after(host, mark)
                  if c.target in ("build_list", "progress", "loading_text", "timer")
                  and c.method in ("setList", "hide", "start")]
    assert widget_ops == [
        ("build_list", "setList"), ("progress", "hide"), ("loading_text", "hide"),   # the parser
        ("build_list", "setList"), ("timer", "start"), ("progress", "hide"), ("loading_text", "hide"),
    ]
    assert calls_after(host, mark, "timer", "start")[0].args == (60000, True)
    assert all(c.gui for c in calls_after(host, mark))

    sent = [r.raw_path for r in build_server.requests]
    enc1, enc2 = JOB1.replace(" ", "%20"), JOB2.replace(" ", "%20")
    assert sent == [f"/job/{enc1}/lastBuild/api/json", f"/job/{enc2}/lastBuild/api/json",
                    f"/job/{enc1}/api/json", f"/job/{enc2}/api/json", f"/job/{enc1}/api/json",
                    f"/job/{enc1}/812/api/json", f"/job/{enc1}/812/consoleText"]
    assert all(r.auth_ok and r.user == USER and r.method == "GET" and r.query == ""
               for r in build_server.requests)
    assert {r.headers.get("User-Agent") for r in build_server.requests} == {monitor.HEADERS["User-Agent"]}


def test_rows_pass_through_translation(host, monitor, jobs):
    jobs[0].building = True
    host.translate_mark()
    screen = open_screen(host, monitor)
    assert screen.list[1][1] == f"TUNER-X2 #812 - {ORANGE}[[IN COMPILATION]]"
    assert screen.list[2][1] == f"MINI_S #812 - {GREEN}[[COMPILED]]{WHITE} - [[Total time:]] 45[[m]] - "
    assert screen["title"].getText() == "[[TALVO BUILD INFO]]"
    assert screen["build_summary"].getText().startswith(f"{JOB1} #812 - [[running]] - [[2 of 3 compiled]] - ")


@pytest.mark.parametrize("building1, building2, number1, number2, shown, number_queries", [
    (True, True, 7, 9, JOB1, False),
    (False, True, 7, 9, JOB2, False),
    (1, False, 7, 9, JOB1, False),           # any true value counts as running
    (None, False, 7, 3, JOB1, True),          # null is not running
    (False, False, 41, 41, JOB2, True),       # a tie goes to job 2
    (False, False, 57, None, JOB1, True),
    (False, False, None, 12, JOB2, True),
    (False, False, 0, 12, JOB2, True),        # 0 counts as no build
    (False, False, 12, 0, JOB1, True),
])
def test_job_choice(host, monitor, build_server, building1, building2, number1, number2, shown,
                    number_queries):
    build_server.add_job(Job(name=JOB1, building=building1, number=number1,
                             console="Compilazione per MACHINE=first\n"))
    build_server.add_job(Job(name=JOB2, building=building2, number=number2,
                             console="Compilazione per MACHINE=second\n"))
    screen = open_screen(host, monitor)

    assert screen.JOB_NAME == shown
    machine = "FIRST" if shown == JOB1 else "SECOND"
    number = number1 if shown == JOB1 else number2
    # A build whose record says it is no longer building has ended (in success, here).
    ended = (building1 if shown == JOB1 else building2) is False
    status = f"{GREY}NOT COMPILED" if ended else f"{ORANGE}IN COMPILATION"
    assert texts(screen) == [f"{machine} #{number} - {status}"]
    assert len(build_server.requests_for("lastBuild")) == 2
    other = JOB2 if shown == JOB1 else JOB1
    assert len(build_server.requests_for("job", other)) == (1 if number_queries else 0)
    assert len(build_server.requests_for("job", shown)) == (2 if number_queries else 1)


def test_no_builds_ends_the_refresh_chain(host, monitor, build_server):
    build_server.add_job(Job(name=JOB1, number=None))
    build_server.add_job(Job(name=JOB2, number=None))
    mark = len(host.record.calls)
    screen = open_screen(host, monitor)

    assert screen.list == [(monitor.DEFAULT_IMAGE, "No builds found.")]
    assert not hasattr(screen, "JOB_NAME")
    assert [(c.target, c.method) for c in calls_after(host, mark)
            if c.target in ("build_list", "progress", "loading_text", "timer")
            and c.method in ("setList", "hide", "start")] == [
        ("build_list", "setList"), ("progress", "hide"), ("loading_text", "hide")]
    seen = len(build_server.requests)
    host.advance(600)
    # A refresh would have started its worker on the way, and sent at least one request if
    # the worker had ended already.
    assert not worker_alive() and len(build_server.requests) == seen
    assert not calls_after(host, mark, "timer", "start")


@native_only("bounds of a few seconds that the emulator stretches")
def test_next_refresh_starts_sixty_seconds_after_the_last(host, monitor, jobs, build_server):
    screen = open_screen(host, monitor)
    mark = len(host.record.calls)
    seen = len(build_server.requests)

    host.advance(59.9)
    assert len(build_server.requests) == seen and not worker_alive()
    jobs[0].console = THREE_MODELS_LOG.replace("mini_s: 45 minuti", "mini_s: 50 minuti")
    host.advance(0.2)
    # the second refresh starts with the bar where the first one left it
    assert screen["progress"].visible and screen["progress"].getValue() == 100
    settle(host, mark)
    assert screen.list[2][1].endswith("Total time: 50m - ")
    assert len(build_server.requests) == 2 * seen
    assert [c.args[0] for c in calls_after(host, mark, "progress", "setValue")] == [20, 50, 70, 100]
    assert len(calls_after(host, mark, "timer", "start")) == 1


def console_of(*lines):
    return "\n".join(lines) + "\n"


@pytest.mark.parametrize("console, rows", [
    pytest.param(console_of("Compilazione per MACHINE=box4k", "Compilazione per MACHINE=mini_s",
                            "Compilazione per MACHINE=box4k"),
                 [("box4k.png", "BOX4K #3 - {O}IN COMPILATION"), ("mini_s.png", "MINI_S #3 - {O}IN COMPILATION"),
                  ("box4k.png", "BOX4K #3 - {O}IN COMPILATION")], id="repeats-in-log-order"),
    pytest.param(console_of("Compilazione per MACHINE=Box4K",
                            "Tempo totale per MACHINE=box4k: 1 ore e 1 minuti",
                            "Tempo totale per MACHINE=Box4K: 02 ore e 05 minuti"),
                 [("box4k.png", "BOX4K #3 - {G}COMPILED{W} - Total time: 02h 05m - ")], id="case-and-zeros"),
    pytest.param(console_of("Compilazione per MACHINE=box4k", "Tempo totale per MACHINE=box4k: 75 minuti",
                            "Tempo totale per MACHINE=box4k: 1 ore e 15 minuti",
                            "MACHINE=box4k terminata il 2024-05-01 12:00:00",
                            "MACHINE=box4k terminata il 2024-05-02 12:00:00"),
                 [("box4k.png", "BOX4K #3 - {G}COMPILED{W} - Total time: 1h 15m - 2024-05-01 12:00:00")],
                 id="long-form-wins-first-line-wins"),
    pytest.param(console_of("Compilazione per MACHINE=box4k", "Tempo totale per MACHINE=box4k: 75 minuti"),
                 [("box4k.png", "BOX4K #3 - {G}COMPILED{W} - Total time: 75m - ")], id="minutes-only"),
    pytest.param(console_of("Compilazione per MACHINE=box4k", "MACHINE=box4k terminata il 2024-05-01 12:00:00"),
                 [("box4k.png", "BOX4K #3 - {O}IN COMPILATION")], id="finished-without-total"),
    pytest.param(console_of("Compilazione per MACHINE=box", "Compilazione per MACHINE=box4k",
                            "Tempo totale per MACHINE=box4k: 9 minuti",
                            "MACHINE=box4k terminata il 2024-05-01 12:00:00"),
                 [("default.png", "BOX #3 - {O}IN COMPILATION"),
                  ("box4k.png", "BOX4K #3 - {G}COMPILED{W} - Total time: 9m - 2024-05-01 12:00:00")],
                 id="prefix-names-apart"),
    pytest.param(console_of("Compilazione per MACHINE=box4k.bin"),
                 [("box4k.png", "BOX4K #3 - {O}IN COMPILATION")], id="name-stops-at-dot"),
    pytest.param(console_of("nothing to see", "MACHINE=box4k"),
                 [("default.png", "No receiver in compilation.")], id="no-machines"),
    pytest.param(console_of("Compilazione per MACHINE=straße_٣"),
                 [("default.png", "STRASSE_٣ #3 - {O}IN COMPILATION")], id="unicode-word-characters"),
])
def test_log_parsing(host, monitor, build_server, console, rows):
    build_server.add_job(Job(name=JOB1, building=True, number=3, console=console))
    build_server.add_job(Job(name=JOB2, number=1))
    screen = open_screen(host, monitor)
    expected = [(picture(monitor, pic), text.format(O=ORANGE, G=GREEN, W=WHITE)) for pic, text in rows]
    assert screen.list == expected


@pytest.mark.parametrize("endpoint, fault, rows, progress, asked_console", [
    ("record", dict(status=404), ["Build Error #812"], [20], False),
    ("record", dict(body=b"<html>not json"), ["No receiver in compilation."], [20, 50], False),
    ("record", dict(drop=True), ["No receiver in compilation."], [20], False),
    ("console", dict(status=500), ["No receiver in compilation."], [20, 50, 70, 100], True),
    ("console", dict(drop=True), ["No receiver in compilation."], [20, 50], True),
    ("job", dict(status=500), ["No receiver in compilation."], [], False),
    ("job", dict(body=b"{"), ["No receiver in compilation."], [], False),
    ("job", dict(json={"name": JOB1}), ["No builds found."], [], False),
    ("job", dict(json={"lastBuild": None}), ["No receiver in compilation."], [20], False),
    ("job", dict(json={"lastBuild": {}}), ["No receiver in compilation."], [20], False),
])
def test_refresh_failures_show_their_message_and_refresh_again(
        host, monitor, jobs, build_server, endpoint, fault, rows, progress, asked_console):
    jobs[0].building = True      # job 1 shown without asking for build numbers
    build_server.fault(endpoint, JOB1, **fault)
    mark = len(host.record.calls)
    screen = open_screen(host, monitor)

    assert texts(screen) == rows
    assert {p for p, _ in screen.list} == {monitor.DEFAULT_IMAGE}
    assert [c.args[0] for c in calls_after(host, mark, "progress", "setValue")] == [0] + progress
    assert bool(build_server.requests_for("console")) == asked_console
    assert calls_after(host, mark, "timer", "start")[0].args == (60000, True)
    assert not screen["progress"].visible and not screen["loading_text"].visible


def test_failed_refreshes_keep_the_earlier_rows_and_add_a_message_each(host, monitor, jobs, build_server):
    jobs[0].building = True
    screen = open_screen(host, monitor)
    rows = list(screen.list)
    message = (monitor.DEFAULT_IMAGE, "No receiver in compilation.")

    build_server.fault("job", JOB1, delay=60, times=1)       # far past the 5 s time-out
    mark = len(host.record.calls)
    started = time.monotonic()
    host.advance(60)
    settle(host, mark)
    assert 4.5 < time.monotonic() - started < 8
    assert screen.list == rows + [message]

    build_server.fault("job", JOB1, drop=True, times=1)
    next_refresh(host)
    assert screen.list == rows + [message, message]
    assert len(screen["build_list"].list) == 5


@pytest.mark.parametrize("status_fault", [dict(json=[]), dict(json=None), dict(json="building")])
def test_status_answer_that_is_no_object_counts_as_not_running(host, monitor, jobs, build_server,
                                                               status_fault):
    jobs[1].building = True
    build_server.fault("lastBuild", JOB2, **status_fault)
    screen = open_screen(host, monitor)
    # job 2 is not seen as running: the build numbers decide, and 812 > 5
    assert screen.JOB_NAME == JOB1 and len(screen.list) == 3
    assert screen.timer.isActive()




# The client on its own, called as the worker would call it.

@pytest.mark.parametrize("fault, running, number", [
    (dict(status=404), False, None),
    (dict(status=500), False, None),
    (dict(body=b"<html>oops</html>"), False, None),
    (dict(json=[]), False, None),
    (dict(json=None), False, None),
    (dict(json={}), False, None),
    (dict(json={"building": None, "lastBuild": None}), None, None),
    (dict(json={"building": True, "lastBuild": {}}), True, None),
    (dict(json={"building": "yes", "lastBuild": {"number": 41}}), "yes", 41),
    (dict(json={"lastBuild": {"number": "41"}}), False, "41"),
    (dict(json={"lastBuild": []}), False, None),
    (dict(drop=True), False, None),
])
def test_client_queries(monitor, jobs, build_server, fault, running, number):
    build_server.fault("lastBuild", JOB1, **fault)
    build_server.fault("job", JOB1, **fault)
    result = monitor.is_job_running(JOB_NAME=JOB1)
    assert result == running and type(result) is type(running)
    assert monitor.TalvoBuildScreenInfo.get_last_build_number(None, JOB1) == number


def test_client_against_a_wrong_token_or_no_server(monitor, jobs, build_server, unused_url):
    assert monitor.is_job_running(JOB1) is False and monitor.TalvoBuildScreenInfo.get_last_build_number(None, JOB1) == 812
    monitor.JENKINS_API_TOKEN = TOKEN + "x"
    assert monitor.is_job_running(JOB1) is False
    assert monitor.TalvoBuildScreenInfo.get_last_build_number(None, JOB1) is None
    assert all(not r.auth_ok for r in build_server.requests[-2:])
    monitor.JENKINS_URL = unused_url
    monitor.JENKINS_API_TOKEN = TOKEN
    assert monitor.is_job_running(JOB1) is False
    assert monitor.TalvoBuildScreenInfo.get_last_build_number(None, JOB1) is None


@pytest.mark.parametrize("ending", ["", "/", "//"], ids=["no-slash", "trailing-slash", "two-slashes"])
def test_a_request_goes_out_the_same_with_either_http_client_whatever_the_base_url_ends_in(
        monitor, jobs, build_server, ending):
    import base64

    import requests.utils

    monitor.JENKINS_URL = build_server.url + ending
    assert monitor.TalvoBuildScreenInfo.get_last_build_number(None, JOB2) == 5
    (sent,) = build_server.requests
    # The whole request as it arrived: requests 2.28 with urllib3 1.26 and the 2.3x with
    # urllib3 2 send the same.
    assert (sent.method, sent.raw_path, sent.query) == ("GET", "/job/BUILD%20ALL%2010.7%20ZUD%205.6/api/json", "")
    assert list(sent.headers.items()) == [
        ("Host", build_server.url.split("//", 1)[1]),
        ("User-Agent", "TALVO-Monitor/1.0 (Enigma2; Linux)"),
        ("Accept-Encoding", requests.utils.DEFAULT_ACCEPT_ENCODING),   # the decoders this interpreter has
        ("Accept", "*/*"),
        ("Connection", "keep-alive"),
        ("Authorization", "Basic " + base64.b64encode(f"{USER}:{TOKEN}".encode()).decode()),
    ]


@pytest.mark.parametrize("endpoint, limit", [("lastBuild", 10), ("job", 5)])
def test_client_time_outs(monitor, jobs, build_server, endpoint, limit):
    build_server.fault(endpoint, JOB1, delay=60)
    started = time.monotonic()
    if endpoint == "lastBuild":
        assert monitor.is_job_running(JOB1) is False
    else:
        assert monitor.TalvoBuildScreenInfo.get_last_build_number(None, JOB1) is None
    assert limit - 0.5 < time.monotonic() - started < limit + 3


def test_parser_without_last_build_sends_nothing(host, monitor, jobs, build_server):
    screen = open_screen(host, monitor)
    seen = len(build_server.requests)
    screen.JOB_NAME = JOB1
    screen.parse_build_data({"name": JOB1})
    assert host.run_until(lambda: screen.list == [(monitor.DEFAULT_IMAGE, "No builds found!")], PATIENCE)
    assert len(build_server.requests) == seen


# Closing.

@pytest.mark.parametrize("key", ["EXIT", "RED"])
def test_keys_close_the_screen_and_stop_the_timer(host, monitor, jobs, key):
    screen = open_screen(host, monitor)
    assert screen.timer.isActive()
    mark = len(host.record.calls)
    assert host.press(key)
    assert host.run_until(lambda: screen in host.session.closed, PATIENCE)
    assert calls_after(host, mark, "timer", "stop")
    assert not host.press("OK")


@pytest.mark.parametrize("slow", ["lastBuild", "job", "record", "console"])
def test_close_during_a_slow_refresh_touches_nothing_afterwards(host, monitor, jobs, build_server, slow):
    jobs[0].building = True
    build_server.fault(slow, JOB1, delay=3, times=1)
    screen = host.session.open(monitor.TalvoBuildScreenInfo)
    assert host.run_until(lambda: build_server.requests_for(slow, JOB1), PATIENCE)
    assert worker_alive()
    mark = len(host.record.calls)
    assert host.press("EXIT")
    closed_at = len(host.record.calls)
    assert host.run_until(lambda: not worker_alive(), PATIENCE)
    host.run_for(0.1)
    host.advance(120)

    assert screen in host.session.closed
    assert not calls_after(host, mark, "timer", "stop")       # it was not running
    late = [c for c in host.record.calls[closed_at:] if c.target in
            ("build_list", "progress", "loading_text", "build_summary", "timer")]
    assert late == []
    assert all(c.gui for c in host.record.calls)


def test_a_query_called_from_python_gives_up_when_its_screen_closes(host, monitor, jobs, build_server,
                                                                    monkeypatch):
    # A query that a caller wraps is asked through Python, not by the refresh itself: the
    # screen it gives up for is the `self` it is handed.
    own = monitor.TalvoBuildScreenInfo.get_last_build_number
    monkeypatch.setattr(monitor.TalvoBuildScreenInfo, "get_last_build_number",
                        lambda self, job_name: own(self, job_name))
    build_server.fault("job", JOB1, delay=4, times=1)
    host.session.open(monitor.TalvoBuildScreenInfo)
    assert host.run_until(lambda: build_server.requests_for("job", JOB1), PATIENCE)
    assert worker_alive()
    assert host.press("EXIT")
    closed = time.monotonic()
    assert host.run_until(lambda: not worker_alive(), PATIENCE)
    assert time.monotonic() - closed < 1.0


@pytest.mark.parametrize("broken", ["machine rows", "every row"])
def test_failing_row_build_is_reported_and_the_refresh_still_ends(host, monitor, jobs, monkeypatch, broken):
    reported = []
    monkeypatch.setattr("sys.unraisablehook", reported.append)
    build = monitor.build_list_entry

    def failing(entry):
        if broken == "every row" or entry[0] != monitor.DEFAULT_IMAGE:
            raise IndexError("no row")
        return build(entry)
    monitor.build_list_entry = failing
    jobs[0].console = "Compilazione per MACHINE=box4k\n"
    screen = open_screen(host, monitor)

    assert reported and {type(r.exc_value) for r in reported} == {IndexError}
    if broken == "machine rows":    # the rows give way to the failure message
        assert [row[0] for row in screen["build_list"].list] == [(monitor.DEFAULT_IMAGE, "No receiver in compilation.")]
    assert screen.timer.isActive()
    assert not screen["progress"].visible and not screen["loading_text"].visible


# The log parser against the same steps written plainly with the interpreter's `re`.

def reference_rows(monitor, console, number):
    return log_oracle.rows(console, number, monitor.IMAGE_DIR, monitor.DEFAULT_IMAGE)


def test_log_parser_agrees_with_plain_re_on_generated_logs(host, monitor, jobs, build_server):
    from hypothesis import HealthCheck, given, settings
    from hypothesis import strategies as st

    names = st.sampled_from(["box4k", "Box4K", "box", "mini_s", "tuner-x2", "ß-١", "日本", "x"])
    digits = st.sampled_from(["0", "02", "75", "١٢", "9999"])
    stamp = st.sampled_from(["2024-05-01 12:34:56", "2024-5-01 12:34:56", "٢٠٢٤-05-01 12:34:56"])
    line = st.one_of(
        st.builds(lambda n, tail: f"Compilazione per MACHINE={n}{tail}", names,
                  st.sampled_from(["", ".bin", " ", "-", "\r", "\tx", "Compilazione per MACHINE=x"])),
        st.builds(lambda n, h, m: f"Tempo totale per MACHINE={n}: {h} ore e {m} minuti", names, digits, digits),
        st.builds(lambda n, m, sep: f"Tempo totale per MACHINE={n}:{sep}{m} minuti", names, digits,
                  st.sampled_from([" ", "  ", "\n"])),
        st.builds(lambda n, t: f"MACHINE={n} terminata il {t}", names, stamp),
        st.text(alphabet="MACHINE=Tempo ttalipr:\n\u2028", max_size=30),
    )
    logs = st.lists(line, max_size=12).map("\n".join)

    @settings(max_examples=60, deadline=None, suppress_health_check=list(HealthCheck))
    @given(logs, st.sampled_from(["", "\n"]))
    def check(console, ending):
        # (the reading of a running build's log: an ended one differs in its status words only)
        console += ending
        jobs[0].console = console
        screen.parse_build_data({"lastBuild": {"number": 812}})
        assert screen.list == reference_rows(monitor, console, 812)

    jobs[0].building = True
    screen = open_screen(host, monitor)
    screen.JOB_NAME = JOB1
    check()


def test_error_while_building_a_row_keeps_the_rows_before_it(host, monitor, jobs):
    jobs[0].building = True

    def exists(path):
        if "tuner-x2" in path:
            raise OSError("disk gone")
        return True
    monitor.exists = exists
    screen = open_screen(host, monitor)
    assert screen.list == [
        (picture(monitor, "box4k.png"),
         f"BOX4K #812 - {GREEN}COMPILED{WHITE} - Total time: 2h 15m - 2024-05-01 12:34:56"),
        (monitor.DEFAULT_IMAGE, "No receiver in compilation."),
    ]
    assert screen.timer.isActive()


# Whatever a refresh raises, it ends: the failure message after what the list holds, the
# progress hidden, the next refresh scheduled.

FAILED = "No receiver in compilation."


class Raising:
    """A stand-in for a module function or method that raises `exc` and counts its calls."""

    def __init__(self, exc):
        self.exc, self.calls = exc, 0

    def __call__(self, *args):
        self.calls += 1
        raise self.exc


def not_latin1():
    return UnicodeEncodeError("latin-1", "Jörg→", 4, 5, "ordinal not in range(256)")


@pytest.mark.parametrize("exc", [MemoryError, RecursionError, not_latin1, KeyError, SystemExit],
                         ids=lambda e: e.__name__)
@pytest.mark.parametrize("where", ["status query", "build number query", "log parser", "no-builds message"])
def test_refresh_that_raises_still_ends(host, monitor, jobs, build_server, monkeypatch, where, exc):
    raising = Raising(exc())
    if where == "status query":
        monitor.is_job_running = raising
    elif where == "build number query":
        monkeypatch.setattr(monitor.TalvoBuildScreenInfo, "get_last_build_number", raising)
    elif where == "log parser":
        monkeypatch.setattr(monitor.TalvoBuildScreenInfo, "parse_build_data", raising)
    else:
        jobs[0].number = jobs[1].number = None
        translate = host._translate

        def underscore(text):
            if text == "No builds found.":
                return raising(text)
            return translate(text)
        monitor._ = underscore
    mark = len(host.record.calls)
    screen = open_screen(host, monitor)

    assert raising.calls >= 1
    assert texts(screen) == [FAILED]
    assert not screen["progress"].visible and not screen["loading_text"].visible
    assert [c.args for c in calls_after(host, mark, "timer", "start")] == [(60000, True)]

    # the chain goes on, and each failed refresh adds its message (to a list that the
    # no-builds path had cleared before it asked for its text)
    calls = raising.calls
    mark = len(host.record.calls)
    host.advance(60)
    settle(host, mark)
    assert raising.calls > calls
    assert texts(screen) == [FAILED] if where == "no-builds message" else [FAILED, FAILED]
    assert screen.timer.isActive()


DEEP_JSON = b"[" * 100_000 + b"]" * 100_000


@pytest.mark.parametrize("case", ["status nested 100,000 deep", "job description nested 100,000 deep",
                                  "credentials outside Latin-1"])
@native_only("bounds of a few seconds that the emulator stretches")
def test_refresh_against_a_misbehaving_server_still_ends(host, monitor, jobs, build_server, case):
    jobs[0].building = True
    if case.startswith("status"):
        build_server.fault("lastBuild", JOB1, body=DEEP_JSON)
    elif case.startswith("job"):
        build_server.fault("job", JOB1, body=DEEP_JSON)
    else:
        build_server.user = monitor.JENKINS_USER = "Jörg→"
        build_server.token = monitor.JENKINS_API_TOKEN = "tökén✓"
    mark = len(host.record.calls)
    screen = open_screen(host, monitor)

    if case.startswith("job"):
        assert texts(screen) == [FAILED]
    assert not screen["progress"].visible and not screen["loading_text"].visible
    assert [c.args for c in calls_after(host, mark, "timer", "start")] == [(60000, True)]


# Closed means closed: the screen closes while the worker is inside one of the host calls
# it makes, the host takes it apart as the box does, and the refresh ends without a trace.

class Stall:
    """Holds the refresh inside its nth call (from any thread but the GUI's) until the test
    has closed the screen; nth=0 only counts."""

    def __init__(self, nth):
        self.nth, self.count = nth, 0
        self.inside, self.release = threading.Event(), threading.Event()

    def __call__(self, *_):
        if threading.current_thread() is threading.main_thread():
            return
        self.count += 1
        if self.count == self.nth:
            self.inside.set()
            self.release.wait(PATIENCE)


@pytest.fixture
def thread_faults(monkeypatch):
    """Tracebacks of worker threads and unraisable errors, which a closed screen must not cause."""
    seen = []
    monkeypatch.setattr(threading, "excepthook", seen.append)
    monkeypatch.setattr("sys.unraisablehook", seen.append)
    return seen


@pytest.mark.parametrize("call", ["translation", "request"])
@pytest.mark.parametrize("scenario", ["rows", "no builds", "job description fails"])
def test_close_during_each_host_call_of_a_refresh(host, monitor, jobs, build_server, thread_faults,
                                                  scenario, call):
    if scenario == "no builds":
        jobs[0].number = jobs[1].number = None
    elif scenario == "job description fails":
        jobs[0].building = True
        build_server.fault("job", JOB1, status=500)
    translate = host._translate

    def install(stall):
        if call == "translation":
            monitor._ = lambda text: (stall(), translate(text))[1]
        else:
            build_server.before_answer = stall

    counting = Stall(0)
    install(counting)
    open_screen(host, monitor)
    assert host.press("EXIT")
    assert counting.count > 0

    for nth in range(1, counting.count + 1):
        stall = Stall(nth)
        install(stall)
        screen = host.session.open(monitor.TalvoBuildScreenInfo)
        assert host.run_until(stall.inside.is_set, PATIENCE), f"call {nth} of {counting.count} not reached"
        assert host.press("EXIT")
        assert host.session.screen_closed(screen) and vars(screen) == {}   # taken apart
        closed_at = len(host.record.calls)
        stall.release.set()
        assert host.run_until(lambda: not worker_alive(), PATIENCE)
        host.advance(120)
        assert [c for c in host.record.calls[closed_at:]
                if c.target in ("build_list", "progress", "loading_text", "build_summary", "timer")] == []
        assert thread_faults == [], f"closed during call {nth} of {counting.count}"


# The interpreter ends while a refresh waits on the network, while its answer arrives
# during finalization, or while the worker reads and scans a console log, taking the
# interpreter lock back after each piece: the worker is a daemon thread, which the
# interpreter ends on its way out, and nothing may crash on the way.

EXIT_DURING_REFRESH = r"""
import builtins, os, sys, time
from conftest import MONITOR, load_fresh
from hostsim import Host

host = Host()
monitor = load_fresh(MONITOR, os.environ["TALVO_CONFIG"])
host.session.open(monitor.TalvoBuildScreenInfo)
host.run_for(float(sys.argv[1]))        # the refresh waits for its held-back answer


class SlowToGo:
    # Freed late in finalization, after daemon threads lost the right to run; the held
    # answer arrives while it sleeps. (Modules are half gone by then: it keeps what it needs.)
    def __del__(self, sleep=time.sleep, seconds=float(sys.argv[2])):
        sleep(seconds)


builtins.slow_to_go = SlowToGo()
"""


@native_only("exits timed to a fraction of a second around held answers")
def test_exit_during_a_refresh_is_clean(tmp_path):
    import os
    import subprocess
    import sys

    from buildserver import BuildServer
    from conftest import ROOT, write_config

    hold = 0.5
    # (seconds the child runs, seconds its finalization lasts): the answer arrives during
    # finalization, or (0) after the process has gone
    timings = [(0.05, 0.8), (0.2, 0.8), (0.35, 0.8), (0.48, 0.8), (0.1, 0)]
    # Each request held back in turn, and a console log without end (a scan that meets a new
    # block of characters first asks the interpreter for its classes).
    faults = [("lastBuild", {"delay": hold}), ("job", {"delay": hold}), ("record", {"delay": hold}),
              ("console", {"delay": hold}), ("console", {"endless": "Compilazione per MACHINE=box٣\n".encode() * 64})]
    servers, children = [], []
    env = dict(os.environ, PYTHONPATH=os.pathsep.join([str(ROOT / "tests")] + [p for p in sys.path if p]))
    try:
        for n, (endpoint, fault) in enumerate(faults):
            srv = BuildServer(user=USER, token=TOKEN).start()
            servers.append(srv)
            srv.add_job(Job(name=JOB1, building=True, number=3, console="Compilazione per MACHINE=box4k\n"))
            srv.add_job(Job(name=JOB2, number=1))
            srv.fault(endpoint, **fault)
            cfg = write_config(tmp_path / f"{n}.conf", url=srv.url)
            for run, finalization in timings:
                children.append(subprocess.Popen(
                    [sys.executable, "-c", EXIT_DURING_REFRESH, str(run), str(finalization)],
                    env=dict(env, TALVO_CONFIG=str(cfg)), stdout=subprocess.PIPE, stderr=subprocess.PIPE,
                    text=True))
        results = [(child.wait(60), child.stderr.read()) for child in children]
    finally:
        for child in children:
            if child.poll() is None:
                child.kill()
            child.stdout.close()
            child.stderr.close()
        for srv in servers:
            srv.stop()
    assert len(results) == len(faults) * len(timings)
    assert [(code, err) for code, err in results if code != 0 or err] == []
    # the answers were held back at every stage of the refresh
    assert all(len(srv.requests) >= len(timings) for srv in servers)


# The exit forced into the very calls through which the worker reaches the interpreter on its
# way out of a request: the closing of an answer, of its session, and the host-log line of a
# failed refresh, and the closing of an answer while the worker unwinds the error of a screen
# that closed before the answer was read. The hooked call tells the main thread to end the interpreter and gives up
# the interpreter lock for a second; finalization lasts two (an object freed late in it waits),
# so the worker asks for the lock back while the interpreter is ending, which ends the thread
# (3.11 to 3.13 unwind it, later ones leave it waiting).

EXIT_INSIDE_A_CALL = r"""
import builtins, os, sys, threading, time
from conftest import MONITOR, load_fresh
from hostsim import Host

inside, armed = threading.Event(), threading.Event()
answered, closed = threading.Event(), threading.Event()


def hold(call):
    def held(*args, **kwargs):
        if threading.current_thread() is not threading.main_thread() and armed.is_set() and not inside.is_set():
            inside.set()
            time.sleep(1.0)
        return call(*args, **kwargs)
    return held


where, patience = sys.argv[1], float(sys.argv[2])
if where == "log line":
    builtins.print = hold(builtins.print)
else:
    import requests
    owner = requests.Response if where.startswith("answer close") else requests.Session
    owner.close = hold(owner.close)
if where == "answer close while an error unwinds":
    # The build's record arrives, and its screen closes before the worker reads it: the
    # worker unwinds the closed screen's error with the answer still open.
    get = requests.Session.get

    def held_back(self, url, **kwargs):
        reply = get(self, url, **kwargs)
        if url.endswith("/3/api/json"):
            answered.set()
            closed.wait(patience)
        return reply
    requests.Session.get = held_back
else:
    armed.set()

host = Host()
monitor = load_fresh(MONITOR, os.environ["TALVO_CONFIG"])
screen = host.session.open(monitor.TalvoBuildScreenInfo)
if not armed.is_set():
    if not host.run_until(answered.is_set, patience):
        sys.exit("the record was not asked for")
    screen.close()
    armed.set()
    closed.set()
if not host.run_until(inside.is_set, patience):
    sys.exit("the call was not reached")


class SlowToGo:
    def __del__(self, sleep=time.sleep):
        sleep(2.0)


builtins.slow_to_go = SlowToGo()
"""


@pytest.mark.parametrize("where", ["answer close", "session close", "log line", "answer close while an error unwinds"])
def test_an_exit_inside_each_call_on_the_way_out_of_a_request_is_clean(tmp_path, build_server, where):
    import os
    import subprocess
    import sys

    from conftest import ROOT, unused_port, write_config

    if where == "log line":   # a failed refresh: the build server cannot be reached
        cfg = write_config(tmp_path / "talvo.conf", url=f"http://127.0.0.1:{unused_port()}")
    else:
        build_server.add_job(Job(name=JOB1, building=True, number=3, console="Compilazione per MACHINE=box4k\n"))
        build_server.add_job(Job(name=JOB2, number=1))
        cfg = write_config(tmp_path / "talvo.conf", url=build_server.url)
    env = dict(os.environ, TALVO_CONFIG=str(cfg),
               PYTHONPATH=os.pathsep.join([str(ROOT / "tests")] + [p for p in sys.path if p]))
    done = subprocess.run([sys.executable, "-c", EXIT_INSIDE_A_CALL, where, str(PATIENCE)], env=env,
                          capture_output=True, text=True, timeout=2 * PATIENCE)
    assert (done.returncode, done.stderr) == (0, "")


# Memory: thousands of refreshes in one process, flat after warm-up. The build server runs in
# a process of its own, so that what is measured is the monitor and its HTTP client alone.

SERVER_PROCESS = r"""
import sys
from buildserver import BuildServer, Job
srv = BuildServer(user=sys.argv[1], token=sys.argv[2]).start()
srv.add_job(Job(name=sys.argv[3], building=True, number=812, console=sys.argv[5]))
srv.add_job(Job(name=sys.argv[4], number=5))
print(srv.url, flush=True)
sys.stdin.read()
srv.stop()
"""


# The growth it guards against is the interpreter's, the same on every CPU; emulated, the
# 20,000 real requests would take ten minutes and more.
@pytest.mark.long
@native_only("20,000 real requests through the emulator")
@pytest.mark.timeout(900)     # about 50 s on an idle machine: a refresh is five real requests
def test_memory_stays_flat_over_four_thousand_refreshes(tmp_path, host):
    import gc
    import os
    import subprocess
    import sys
    import tracemalloc

    from conftest import BOXES, MONITOR, ROOT, load_fresh, write_config

    env = dict(os.environ, PYTHONPATH=os.pathsep.join(p for p in sys.path if p))
    server = subprocess.Popen([sys.executable, "-c", SERVER_PROCESS, USER, TOKEN, JOB1, JOB2, THREE_MODELS_LOG],
                              env=env, stdin=subprocess.PIPE, stdout=subprocess.PIPE, text=True)
    try:
        url = server.stdout.readline().strip()
        monitor = load_fresh(MONITOR, write_config(tmp_path / "talvo.conf", url=url))
        monitor.IMAGE_DIR = str(BOXES) + "/"
        screen = open_screen(host, monitor)
        assert len(screen.list) == 3

        def refreshes(count):
            for _ in range(count):
                host.advance(60)
                assert host.run_until(lambda: not worker_alive(), PATIENCE)
                host.advance(0.1)                   # the pump carries out what is queued
                host.record.clear()                 # the stand-in's own record of each call

        refreshes(500)
        gc.collect()
        tracemalloc.start(1)
        try:
            before = tracemalloc.take_snapshot()
            refreshes(3600)
            gc.collect()
            after = tracemalloc.take_snapshot()
        finally:
            tracemalloc.stop()
    finally:
        server.communicate("", timeout=10)
    assert len(screen.list) == 3 and screen.timer.isActive()
    # Attribute names made afresh for each lookup once grew it by about 46 bytes a refresh
    # (170 KB here), kept alive by the interpreter's attribute cache.
    growth = after.compare_to(before, "lineno")
    total = sum(stat.size_diff for stat in growth)
    assert total < 16 * 1024, "\n".join(str(stat) for stat in growth[:5])
