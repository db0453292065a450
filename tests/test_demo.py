"""The demonstration in the terminal: it runs to its end, quietly, and shows the sample."""

import os
import re
import subprocess
import sys
import time

import pytest

from buildserver import Job
from conftest import API_KEY, EMULATOR, PATIENCE, ROOT, write_config

sys.path.insert(0, str(ROOT / "tools"))
from preview import sample  # noqa: E402

ANSI = re.compile(r"\x1b\[[0-9;]*m")
DEMO = [str(ROOT / "tools" / "py"), str(ROOT / "tools" / "demo")]


def run_demo(*args, timeout=PATIENCE, env=None):
    done = subprocess.run(DEMO + list(args), capture_output=True, text=True, timeout=timeout,
                          cwd=ROOT, env={**os.environ, **(env or {})})
    return done.returncode, done.stdout, done.stderr


def frames(text):
    """The frames the demo printed, each as its list of lines."""
    out, current = [], None
    for line in text.splitlines():
        if line.startswith("── "):
            current = [line]
            out.append(current)
        elif current is not None:
            current.append(line)
    return out


def row_lines(frame):
    """The list's rows of a frame: a picture's file name, then the row's text."""
    return [line for line in frame if "#812" in line and not line.lstrip().startswith("[")]


def summary_line(frame):
    (line,) = [line.strip() for line in frame if line.lstrip().startswith(f"[ {sample.JOB1} #")]
    return line[2:-2]


def test_terminal_demo_shows_two_refreshes_of_the_sample():
    rc, out, err = run_demo("--terminal")
    assert rc == 0, err
    assert "Traceback" not in out + err and err == ""
    plain = ANSI.sub("", out)
    every = frames(plain)
    shown = [f for f in every if " shown, " in f[0]]
    assert [f[0].split(",")[0] for f in shown] == ["── refresh 1 shown", "── refresh 2 shown"]
    for frame, stage in zip(shown, sample.STAGES):
        # The turn that ended the refresh may have moved the bar too: its way comes first.
        screen = [line for line in frame[1:] if "progress bar went" not in line]
        assert screen[0].strip() == "TALVO BUILD INFO"
        rows = [line.split(None, 1) for line in row_lines(screen[1:])]
        assert [text.split(" #")[0] for _, text in rows] == [m[0].upper() for m in stage]
        assert all("Please wait" not in line for line in frame)
    first = dict((text.split(" #")[0], (pic, text)) for pic, text in
                 (line.split(None, 1) for line in row_lines(shown[0])))
    assert first["BOX4K"] == ("box4k.png", "BOX4K #812 - COMPILED - Total time: 2h 15m - 2024-05-01 12:34:56")
    assert first["MINI_S"][1] == "MINI_S #812 - COMPILED - Total time: 45m - 2024-05-01 13:20:02"
    assert first["TUNER-X2"][0] == "default.png"
    assert first["COMBO2"][1] == "COMBO2 #812 - IN COMPILATION"
    assert re.fullmatch(rf"{sample.JOB1} #812 - running - 3 of 4 compiled - about \d+ min left - \d\d:\d\d", summary_line(shown[0]))
    # the waiting text and the bar while a refresh runs, and the bar's whole way
    assert "Please wait for loading..." in plain
    # how many frames the bar's way is split over depends on the machine's speed
    first_refresh = every[:every.index(shown[0]) + 1]
    steps = [v for frame in first_refresh for line in frame if "progress bar went" in line
             for v in line.split("went", 1)[1].split("→")]
    values = [int(v.strip().rstrip("%")) for v in steps]
    assert [v for i, v in enumerate(values) if i == 0 or v != values[i - 1]] == [0, 20, 50, 70, 100]
    # to the 60 s timer's end, less what the clock ran on in the turn that ended the refresh
    due = float(re.search(r"moving the stand-in clock on ([\d.]+) s to the next refresh", plain)[1])
    assert 0 < due <= 60
    # then the converter's texts for the sample streams against the stand-in movie database
    converter = plain[plain.index("── the converter"):]
    if (ROOT / "tools" / "descr_demo.py").exists():
        assert "Two radio operators at a polar station" in converter
        assert "Ingrid Solberg, Mats Haugen" in converter
    else:
        assert "left out" in converter


def test_terminal_demo_colours_each_status_word_as_its_escape_says():
    rc, out, _ = run_demo("--terminal")
    assert rc == 0
    green, orange, white = "\x1b[38;2;79;196;36m", "\x1b[38;2;255;165;0m", "\x1b[38;2;255;255;255m"
    assert f"{white}BOX4K #812 - \x1b[0m{green}COMPILED\x1b[0m{white} - Total time: 2h 15m" in out
    assert f"{white}COMBO2 #812 - \x1b[0m{orange}IN COMPILATION\x1b[0m" in out
    rc, out, _ = run_demo("--terminal", env={"NO_COLOR": "1"})
    assert rc == 0 and "\x1b[" not in out


@pytest.mark.parametrize("build, last_row, summary", [
    ("failed", "COMBO2 #812 - FAILED", "failed - 3 of 4 compiled"),
    ("aborted", "COMBO2 #812 - ABORTED", "aborted - 2 of 4 compiled"),
    ("finished", "ULTRA8K #812 - COMPILED - Total time: 1h 48m - 2024-05-01 17:06:10", "finished - 5 of 5 compiled"),
])
def test_terminal_demo_of_an_ended_sample_build(build, last_row, summary):
    rc, out, err = run_demo("--terminal", "--no-colour", "--build", build)
    assert rc == 0, err
    shown = [f for f in frames(out) if " shown, " in f[0]]
    assert len(shown) == 2
    for frame in shown:      # an ended build stays as it ended
        assert row_lines(frame)[-1].split(None, 1)[1] == last_row
        assert re.fullmatch(rf"{sample.JOB1} #812 - {summary} - \d\d:\d\d", summary_line(frame))


def test_real_mode_against_no_server_says_what_went_wrong(tmp_path, unused_port):
    cfg = write_config(tmp_path / "talvo.conf", url=f"http://127.0.0.1:{unused_port}")
    rc, out, err = run_demo("--terminal", "--config", str(cfg), "--no-colour")
    assert rc == 0, err
    assert "Traceback" not in out + err
    assert "Build server not reachable." in out and "No builds found." not in out
    # and it keeps trying
    assert [f[0].split(",")[0] for f in frames(out) if " shown, " in f[0]] == ["── refresh 1 shown",
                                                                               "── refresh 2 shown"]
    # qemu-mipsel hands a refusal back with this machine's errno 111, which on MIPS is not
    # ECONNREFUSED: the client then sees a plain connection error, which it words otherwise.
    refused = f"connection refused by 127.0.0.1:{unused_port}" if EMULATOR != "qemu-mipsel" else ""
    assert f"build server, job 'BUILD ALL 10.6 ZUD 5.5.1': {refused}" in out


def test_real_mode_with_a_wrong_token_names_the_refusal(tmp_path, build_server):
    cfg = write_config(tmp_path / "talvo.conf", url=build_server.url, token="wrong")
    rc, out, err = run_demo("--terminal", "--config", str(cfg), "--no-colour")
    assert rc == 0, err
    assert "Build server not reachable." in out
    assert "HTTP 401 Unauthorized: user 'monitor' with this API token was refused" in out


def test_missing_configuration_is_one_line(tmp_path):
    rc, out, err = run_demo("--terminal", "--config", str(tmp_path / "none.conf"))
    assert rc == 2
    assert err.startswith("demo: no configuration file") and err.count("\n") == 1
    assert "Traceback" not in out + err


def test_missing_stage_is_one_line(tmp_path):
    rc, out, err = run_demo("--terminal", env={"TALVO_STAGE": str(tmp_path / "no-stage")})
    assert rc == 2 and "Traceback" not in out + err
    assert err == f"demo: the modules are not staged under {tmp_path / 'no-stage'}: run ./dev build\n"



@pytest.mark.parametrize("args, option", [
    (["--port", "99999"], "--port"),
    (["--port", "http"], "--port"),
    (["--speed", "0"], "--speed"),
    (["--for", "-1"], "--for"),
    (["--slow", "nan"], "--slow"),
    (["--slow", "-2"], "--slow"),
    (["--png", "/proc/no-such-folder/shot.png"], "--png"),
    (["--png", "--chromium", "/no/such/browser"], "--chromium"),
    (["--terminal", "--bogus"], "--bogus"),
    (["--terminal", "--build", "broken"], "--build"),
    (["--terminal", "--real", "--build", "failed"], "--build"),
    (["--notify", "--setup"], "--notify"),
])
def test_a_bad_option_value_is_one_line_naming_the_option(args, option):
    rc, out, err = run_demo(*args)
    assert rc == 2 and out == ""
    assert err.startswith("demo: ") and err.count("\n") == 1 and option in err, err


def test_slow_line_longer_than_the_monitors_time_out(tmp_path):
    # Each request of the monitor gives up after 5 s without progress: a console log that
    # takes longer in all, at a steady pace, still arrives.
    rc, out, err = run_demo("--terminal", "--no-colour", "--slow", "6")
    assert rc == 0, err
    shown = [f for f in frames(out) if " shown, " in f[0]]
    assert [f[0].split(",")[0] for f in shown] == ["── refresh 1 shown", "── refresh 2 shown"]
    assert all(any("#812" in line for line in f) for f in shown)
    assert float(re.search(r"refresh 1 shown, stand-in clock ([\d.]+) s", out)[1]) >= 6
    assert "No builds found." not in out


def demo_until(args, *steps, env=None, timeout=PATIENCE):
    """Runs the demonstration, and at each step waits for a line containing its text, then
    sends Ctrl-C (SIGINT); returns (exit status, output). All of it within `timeout`, which
    leaves room in the test's own time-out for a failure to show the output."""
    import signal
    import threading
    proc = subprocess.Popen(DEMO + list(args), stdout=subprocess.PIPE, stderr=subprocess.STDOUT, text=True,
                            cwd=ROOT, env={**os.environ, **(env or {})})
    lines = []
    reader = threading.Thread(target=lambda: lines.extend(iter(proc.stdout.readline, "")), daemon=True)
    reader.start()
    deadline = time.monotonic() + timeout
    try:
        for text in steps:
            while not any(text in line for line in lines):
                assert time.monotonic() < deadline and proc.poll() is None, "".join(lines)
                time.sleep(0.05)
            proc.send_signal(signal.SIGINT)
        try:
            proc.wait(timeout=max(deadline - time.monotonic(), 1))
        except subprocess.TimeoutExpired:
            proc.kill()
            reader.join(10)
            raise AssertionError("still running after the last Ctrl-C:\n" + "".join(lines)) from None
    finally:
        if proc.poll() is None:
            proc.kill()
    reader.join(timeout)
    return proc.returncode, ANSI.sub("", "".join(lines))


def test_ctrl_c_still_prints_the_converters_texts():
    rc, out = demo_until(["--port", "0"], "refresh 1 shown")
    assert rc == 0, out
    assert "── the screen has closed (cancel: Ctrl-C)" in out
    converter = out[out.index("── the converter"):]
    assert "Ingrid Solberg, Mats Haugen" in converter
    assert "(empty: nothing found for 'no such film anywhere')" in converter
    assert "Traceback" not in out and "None" not in converter


def test_a_second_ctrl_c_says_what_it_left_out(tmp_path, build_server):
    from moviedb import MovieDB
    build_server.add_job(Job(name=sample.JOB1, number=3, console=sample.console(0)))
    with MovieDB(api_key=API_KEY) as db:
        db.fault("search", delay=300)   # the converter waits for its time-out
        cfg = write_config(tmp_path / "talvo.conf", url=build_server.url, movie_url=db.url, timeout="120")
        rc, out = demo_until(["--config", str(cfg), "--port", "0"], "refresh 1 shown", "── the converter")
    assert rc == 0, out
    assert "Ctrl-C again: the converter's texts that are not shown above are left out" in out
    assert "Traceback" not in out


def test_setup_demo_takes_the_remote_controls_keys_from_the_page():
    """The page's keys reach the setup screen as key presses: the arrows move over the rows, OK
    opens the keyboard (whose layout the page is then sent), yellow checks against the
    stand-in servers, red leaves and ends the demonstration."""
    import json
    import urllib.error
    import urllib.request

    proc = subprocess.Popen(DEMO + ["--setup", "--port", "0", "--no-colour", "--for", str(4 * PATIENCE)],
                            stdout=subprocess.PIPE, stderr=subprocess.PIPE, text=True, cwd=ROOT)
    try:
        url = next(line for line in proc.stdout if line.startswith("open http://"))[len("open "):].strip()

        def state():
            with urllib.request.urlopen(url + "state", timeout=PATIENCE) as r:
                return json.loads(r.read())

        def press(key):
            request = urllib.request.Request(url + "key", data=json.dumps({"key": key}).encode(), method="POST",
                                             headers={"Content-Type": "application/json"})
            with urllib.request.urlopen(request, timeout=PATIENCE) as r:
                return r.status

        def until(pred):
            end = time.monotonic() + PATIENCE
            while time.monotonic() < end:
                s = state()
                if s.get("widgets") and pred(s):
                    return s
                time.sleep(0.05)
            raise AssertionError(f"the page did not get there: {state()}")

        def front(s):
            return s["layout"]["name"]

        until(lambda s: front(s) == "TalvoSetupScreen" and s["widgets"]["config"]["selected"] == 0)
        with pytest.raises(urllib.error.HTTPError):
            press("NOT-A-KEY")
        assert press("DOWN") == 202
        until(lambda s: s["widgets"]["config"]["selected"] == 1)
        press("OK")
        keyboard = until(lambda s: front(s) == "VirtualKeyBoard")
        assert keyboard["widgets"]["text"]["text"] == "monitor"    # the user row's value to edit
        press("EXIT")
        until(lambda s: front(s) == "TalvoSetupScreen")
        press("YELLOW")
        checked = until(lambda s: "Movie database:" in s["widgets"]["status"]["text"])
        assert "Build server: reachable" in checked["widgets"]["status"]["text"]
        press("RED")
        out, err = proc.communicate(timeout=PATIENCE)
        assert proc.returncode == 0, out + err
        assert "the setup screen has closed" in out and "Traceback" not in out + err
    finally:
        if proc.poll() is None:
            proc.kill()
            proc.communicate()


def test_notify_demo_tells_over_live_tv_when_the_sample_build_ends():
    rc, out, err = run_demo("--notify", "--terminal", "--no-colour")
    assert rc == 0 and err == "", err
    looks = [line.split(": ", 1)[1].split(",")[0] for line in out.splitlines()
             if f"asks for the last build of {sample.JOB1!r}" in line]
    assert looks == ["building", "building", "ended (SUCCESS)"]
    message = frames(out)[-2]
    assert message[0].startswith("── the build watch's message over the info bar")
    assert [line.strip() for line in message[1:]] == [f"{sample.JOB1} #812", "finished after 2 h 15 min"]
    assert "Traceback" not in out


def test_notify_demo_shows_the_message_on_the_page_and_ends_when_it_is_closed():
    import json
    import urllib.request

    proc = subprocess.Popen(DEMO + ["--notify", "--port", "0", "--no-colour", "--speed", "20",
                                    "--for", str(4 * PATIENCE)],
                            stdout=subprocess.PIPE, stderr=subprocess.PIPE, text=True, cwd=ROOT)
    try:
        url = next(line for line in proc.stdout if line.startswith("open http://"))[len("open "):].strip()
        end = time.monotonic() + PATIENCE
        while True:
            with urllib.request.urlopen(url + "state", timeout=PATIENCE) as r:
                state = json.loads(r.read())
            if state.get("layout", {}).get("name") == "MessageBox":
                break
            assert time.monotonic() < end, state
            time.sleep(0.05)
        assert state["widgets"]["text"]["text"].startswith(f"{sample.JOB1} #812\nfinished after")
        request = urllib.request.Request(url + "key", data=json.dumps({"key": "OK"}).encode(), method="POST",
                                         headers={"Content-Type": "application/json"})
        urllib.request.urlopen(request, timeout=PATIENCE).close()
        out, err = proc.communicate(timeout=PATIENCE)
        assert proc.returncode == 0, out + err
        assert "page key: OK" in out and "── the message has closed" in out and "Traceback" not in out + err
    finally:
        if proc.poll() is None:
            proc.kill()
            proc.communicate()
