"""The demonstration's web page, opened by headless Chromium: what a user would see of the
monitor screen while it refreshes and after, and that the page's keys close it."""

import html.parser
import json
import os
import queue
import re
import shutil
import subprocess
import sys
import threading
import time
import urllib.request

import pytest

from conftest import BOXES, PATIENCE, ROOT, write_config

sys.path.insert(0, str(ROOT / "tools"))
from preview import sample  # noqa: E402
from preview.chromium import dump_dom  # noqa: E402

CHROMIUM = os.environ.get("TALVO_CHROMIUM") or shutil.which("chromium") or shutil.which("chromium-browser")
pytestmark = [pytest.mark.skipif(CHROMIUM is None, reason="chromium is not installed (Debian package "
                                 "chromium; ./dev test installs it) and TALVO_CHROMIUM names none"),
              # The browser is a program of the build machine, not of the emulated CPU.
              pytest.mark.skipif(bool(os.environ.get("TALVO_EMULATOR")), reason="no browser under emulation")]

GREEN, ORANGE, WHITE = "rgb(79, 196, 36)", "rgb(255, 165, 0)", "rgb(255, 255, 255)"


class Node:
    def __init__(self, tag, attrs, parent):
        self.tag, self.attrs, self.parent = tag, dict(attrs), parent
        self.children, self.parts = [], []

    @property
    def text(self):
        return "".join(p if isinstance(p, str) else p.text for p in self.parts)

    @property
    def classes(self):
        return (self.attrs.get("class") or "").split()

    def style(self, name):
        m = re.search(rf"(?:^|;)\s*{name}\s*:\s*([^;]+)", self.attrs.get("style") or "")
        return m.group(1).strip() if m else None

    def shown(self):
        node = self
        while node is not None:
            if node.style("display") == "none":
                return False
            node = node.parent
        return True

    def find(self, pred):
        for c in self.children:
            if pred(c):
                yield c
            yield from c.find(pred)

    def by_id(self, ident):
        return next(self.find(lambda n: n.attrs.get("id") == ident), None)

    def by_class(self, cls):
        return list(self.find(lambda n: cls in n.classes))


class _Tree(html.parser.HTMLParser):
    VOID = {"img", "meta", "link", "br", "input"}

    def __init__(self):
        super().__init__()
        self.root = self.at = Node("#root", {}, None)

    def handle_starttag(self, tag, attrs):
        node = Node(tag, attrs, self.at)
        self.at.children.append(node)
        self.at.parts.append(node)
        if tag not in self.VOID:
            self.at = node

    def handle_endtag(self, tag):
        node = self.at
        while node is not None and node.tag != tag:
            node = node.parent
        if node is not None and node.parent is not None:
            self.at = node.parent

    def handle_data(self, data):
        if self.at.tag != "script":
            self.at.parts.append(data)


def rendered(url):
    tree = _Tree()
    tree.feed(dump_dom(CHROMIUM, url))
    return tree.root


class Demo:
    """The demonstration as a user starts it, with its page on a free port."""

    def __init__(self, *args):
        self.proc = subprocess.Popen(
            [str(ROOT / "tools" / "py"), str(ROOT / "tools" / "demo"), "--port", "0", "--no-colour",
             "--for", str(4 * PATIENCE), *args], stdout=subprocess.PIPE, stderr=subprocess.PIPE, text=True, cwd=ROOT)
        self.lines = queue.Queue()
        self.out = []
        threading.Thread(target=self._read, daemon=True).start()
        self.url = self.wait_line(lambda line: line.startswith("open http://127.0.0.1:"))[len("open "):]

    def _read(self):
        for line in self.proc.stdout:
            self.out.append(line)
            self.lines.put(line.rstrip("\n"))
        self.lines.put(None)

    def wait_line(self, pred, timeout=PATIENCE):
        end = time.monotonic() + timeout
        while time.monotonic() < end:
            try:
                line = self.lines.get(timeout=0.2)
            except queue.Empty:
                continue
            if line is None:
                break
            if pred(line):
                return line
        err = self.proc.stderr.read() if self.proc.poll() is not None else ""
        raise AssertionError("the demo did not print what was expected:\n" + "".join(self.out) + err)

    def state(self):
        with urllib.request.urlopen(self.url + "state", timeout=PATIENCE) as r:
            return json.loads(r.read())

    def wait_state(self, pred, timeout=PATIENCE):
        end = time.monotonic() + timeout
        while time.monotonic() < end:
            s = self.state()
            if s.get("widgets") and pred(s):
                return s
            time.sleep(0.05)
        raise AssertionError("the screen did not get there in time")

    def stop(self):
        if self.proc.poll() is None:
            self.proc.terminate()
        try:
            self.proc.wait(PATIENCE)
        except subprocess.TimeoutExpired:
            self.proc.kill()
            self.proc.wait()


@pytest.fixture
def slow_demo(tmp_path, build_server):
    """The demonstration against a build server of the test's own with the sample build, whose
    console log comes over a slow line until the test lets the rest of it go: the refresh stays
    in view meanwhile, however long the browser takes."""
    job = sample.add_jobs(build_server, slow=4 * PATIENCE)
    job.console_gate = threading.Event()
    demo = Demo("--config", str(write_config(tmp_path / "talvo.conf", url=build_server.url)), "--speed", "1")
    demo.let_the_log_go = job.console_gate.set
    try:
        yield demo
    finally:
        job.console_gate.set()
        demo.stop()


def waiting(s):
    return s["widgets"]["loading_text"]["visible"]


def test_page_shows_the_refresh_and_then_the_rows(slow_demo):
    slow_demo.wait_state(lambda s: waiting(s) and s["widgets"]["progress"]["value"] == 70)
    page = rendered(slow_demo.url)
    assert page.by_id("w-title").text == "TALVO BUILD INFO" and page.by_id("w-title").shown()
    assert page.by_id("w-loading_text").shown()
    assert page.by_id("w-loading_text").text == "Please wait for loading..."
    bar = page.by_id("w-progress")
    assert bar.shown() and bar.attrs["data-value"] == "70"
    assert bar.by_class("fill")[0].style("width") == "70%"
    assert page.by_class("row") == []

    slow_demo.let_the_log_go()
    state = slow_demo.wait_state(lambda s: not waiting(s) and s["widgets"]["build_list"]["rows"])
    page = rendered(slow_demo.url)
    assert page.by_id("w-title").text == "TALVO BUILD INFO"
    assert not page.by_id("w-loading_text").shown() and not page.by_id("w-progress").shown()
    assert page.by_id("w-key_red").text == " Exit "

    rows = page.by_class("row")
    names = [r.by_class("text")[0].text.split(" #")[0] for r in rows]
    assert names == [m[0].upper() for m in sample.STAGES[0]]
    texts = {name: row.by_class("text")[0] for name, row in zip(names, rows)}
    assert texts["BOX4K"].text == "BOX4K #812 - COMPILED - Total time: 2h 15m - 2024-05-01 12:34:56"
    assert texts["MINI_S"].text == "MINI_S #812 - COMPILED - Total time: 45m - 2024-05-01 13:20:02"

    def colours(node):
        return [(seg.text, seg.style("color")) for seg in node.by_class("seg")]
    assert colours(texts["BOX4K"]) == [("BOX4K #812 - ", WHITE), ("COMPILED", GREEN),
                                       (" - Total time: 2h 15m - 2024-05-01 12:34:56", WHITE)]
    assert colours(texts["COMBO2"]) == [("COMBO2 #812 - ", WHITE), ("IN COMPILATION", ORANGE)]
    # every part of a row's text is in the colour of the escape before it (white at first)
    for row, drawn in zip(state["widgets"]["build_list"]["rows"], rows):
        pieces = re.split(r"\\c([0-9A-Fa-f]{8})", row["entry_text"])
        expected = [(text, colour.upper()) for text, colour in zip(pieces[::2], ["00FFFFFF"] + pieces[1::2])
                    if text]
        assert [(seg.text, seg.attrs.get("data-argb")) for seg in drawn.by_class("seg")] == expected

    pictures = {name: next(row.find(lambda n: n.tag == "img")) for name, row in zip(names, rows)}
    assert pictures["BOX4K"].attrs["data-file"] == "box4k.png"
    assert pictures["TUNER-X2"].attrs["data-file"] == "default.png"
    for name, file in (("BOX4K", "box4k.png"), ("TUNER-X2", "default.png")):
        with urllib.request.urlopen(slow_demo.url + pictures[name].attrs["src"].lstrip("/"), timeout=PATIENCE) as r:
            assert r.read() == (BOXES / file).read_bytes()


@pytest.mark.parametrize("press, action", [("cancel", "cancel"), ("red", "red")])
def test_a_key_in_the_page_closes_the_screen(press, action):
    demo = Demo("--speed", "1")
    try:
        demo.wait_state(lambda s: not waiting(s) and s["widgets"]["build_list"]["rows"])
        rendered(demo.url + f"?press={press}")
        demo.wait_line(lambda line: line.startswith("── the screen has closed"))
        assert demo.proc.wait(PATIENCE) == 0
        out = "".join(demo.out)
        assert f"page key: {action!r} to the screen's action map" in out
        assert "Traceback" not in out + demo.proc.stderr.read()
    finally:
        demo.stop()


def png_pixels(data):
    """Width, height and the set of RGB colours of an 8-bit, non-interlaced RGB(A) PNG."""
    import struct
    import zlib
    assert data[:8] == b"\x89PNG\r\n\x1a\n"
    pos, idat, header = 8, b"", None
    while pos < len(data):
        length, kind = struct.unpack(">I4s", data[pos:pos + 8])
        chunk = data[pos + 8:pos + 8 + length]
        if kind == b"IHDR":
            header = struct.unpack(">IIBBBBB", chunk)
        elif kind == b"IDAT":
            idat += chunk
        pos += 12 + length
    width, height, depth, ctype, _, _, interlace = header
    assert depth == 8 and ctype in (2, 6) and interlace == 0
    bpp = 3 if ctype == 2 else 4
    raw, stride = zlib.decompress(idat), width * bpp
    prev, colours, i = bytearray(stride), set(), 0
    for _ in range(height):
        kind, line = raw[i], bytearray(raw[i + 1:i + 1 + stride])
        i += 1 + stride
        for x in range(stride):
            a = line[x - bpp] if x >= bpp else 0
            b = prev[x]
            c = prev[x - bpp] if x >= bpp else 0
            if kind == 1:
                line[x] = (line[x] + a) & 0xFF
            elif kind == 2:
                line[x] = (line[x] + b) & 0xFF
            elif kind == 3:
                line[x] = (line[x] + (a + b) // 2) & 0xFF
            elif kind == 4:
                p = a + b - c
                pa, pb, pc = abs(p - a), abs(p - b), abs(p - c)
                line[x] = (line[x] + (a if pa <= pb and pa <= pc else b if pb <= pc else c)) & 0xFF
        colours.update(bytes(line[x:x + 3]) for x in range(0, stride, bpp))
        prev = line
    return width, height, colours


def test_png_of_the_page_shows_the_escape_colours(tmp_path):
    target = tmp_path / "preview.png"
    done = subprocess.run([str(ROOT / "tools" / "py"), str(ROOT / "tools" / "demo"), "--port", "0",
                           "--no-colour", "--png", str(target), "--chromium", CHROMIUM],
                          capture_output=True, text=True, timeout=120, cwd=ROOT)
    assert done.returncode == 0, done.stderr
    assert f"picture written: {target}" in done.stdout
    width, height, colours = png_pixels(target.read_bytes())
    assert (width, height) == (1920, 1080)
    # the status words in the colours of their escapes, the heading in the skin's colour
    for rgb in ("4FC424", "FFA500", "49BBFF", "1B3C85"):
        assert bytes.fromhex(rgb) in colours, rgb


def test_png_of_the_setup_screen_shows_its_colour_keys(tmp_path):
    target = tmp_path / "setup.png"
    done = subprocess.run([str(ROOT / "tools" / "py"), str(ROOT / "tools" / "demo"), "--setup", "--port", "0",
                           "--no-colour", "--png", str(target), "--chromium", CHROMIUM],
                          capture_output=True, text=True, timeout=120, cwd=ROOT)
    assert done.returncode == 0, done.stderr
    assert f"picture written: {target}" in done.stdout and "Build server URL: http://127.0.0.1:" in done.stdout
    width, height, colours = png_pixels(target.read_bytes())
    assert (width, height) == (1920, 1080)
    # the red, green and yellow keys in the skin's colours, the selected row's highlight
    for rgb in ("9F1313", "1F771F", "A08000", "1B3C85"):
        assert bytes.fromhex(rgb) in colours, rgb
