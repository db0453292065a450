"""The stand-in host behaves as the box does where the plugin modules rely on it."""

import gc
import struct
import sys
import textwrap
import threading
import zlib
from pathlib import Path

import pytest

SIM = str(Path(__file__).resolve().parents[1] / "sim" / "host")
if SIM not in sys.path:
    sys.path.insert(0, SIM)

import enigma  # noqa: E402
from enigma import eListboxPythonMultiContent, eServiceReference, eTimer, gFont, iPlayableService  # noqa: E402
from hostsim import Host  # noqa: E402
from Components.ActionMap import ActionMap  # noqa: E402
from Components.Converter.Converter import Converter  # noqa: E402
from Components.Element import cached  # noqa: E402
from Components.Label import Label  # noqa: E402
from Components.MenuList import MenuList  # noqa: E402
from Components.MultiContent import MultiContentEntryPixmapAlphaBlend, MultiContentEntryText  # noqa: E402
from Components.ProgressBar import ProgressBar  # noqa: E402
from Components.Renderer.Label import Label as LabelRenderer  # noqa: E402
from Components.Sources.CurrentService import CurrentService  # noqa: E402
from Screens.Screen import Screen  # noqa: E402


@pytest.fixture
def host():
    h = Host()
    yield h
    h.close()


class Probe(Screen):
    skin = """<screen name="Probe" title="Probe title">
        <widget name="label" /><widget name="progress" /><widget name="list" />
    </screen>"""

    def __init__(self, session):
        Screen.__init__(self, session)
        self["label"] = Label("x")
        self["progress"] = ProgressBar()
        self["list"] = MenuList([], content=eListboxPythonMultiContent)
        self["list"].l.setFont(0, gFont("Regular", 20))
        self["actions"] = ActionMap(["SetupActions", "ColorActions"],
                                    {"cancel": self.on_cancel, "red": self.on_red}, -2)
        self.timer = eTimer()
        self.pressed = []

    def on_cancel(self):
        self.pressed.append("cancel")
        self.close()

    def on_red(self):
        self.pressed.append("red")


def faults_text(h):
    return "\n".join(h.record.faults)


# --- timers ------------------------------------------------------------------------------------

def test_single_shot_and_repeating_timers(host):
    once, every = eTimer(), eTimer()
    seen = []
    once.callback.append(lambda: seen.append(("once", host.clock(), once.isActive())))
    every.timeout.get().append(lambda: seen.append(("every", host.clock(), every.isActive())))
    once.start(150, True)
    every.start(100)
    host.advance(0.35)
    assert seen == [("every", 0.1, True), ("once", 0.15, False), ("every", 0.2, True), ("every", 0.3, True)]
    assert every.callback is every.timeout.get()


def test_restart_drops_the_pending_expiry(host):
    t = eTimer()
    fired = []
    t.callback.append(lambda: fired.append(host.clock()))
    t.start(100, True)
    host.advance(0.05)
    t.start(100, True)
    host.advance(1)
    assert fired == [0.15]


def test_deadline_order_and_timers_started_in_callbacks(host):
    a, b, c = eTimer(), eTimer(), eTimer()
    order = []
    a.callback.append(lambda: order.append("a"))
    b.callback.append(lambda: (order.append("b"), c.start(50, True)))
    c.callback.append(lambda: order.append("c"))
    a.start(300, True)
    b.start(100, True)
    host.advance(0.5)
    assert order == ["b", "c", "a"]


def test_timer_due_in_follows_the_timer_and_leaves_no_call_in_the_record(host):
    every, once = eTimer(), eTimer()
    every.start(1000)
    once.startLongTimer(3)
    host.advance(1.25)     # `every` has fired once and is due again at 2 s
    before = len(host.record.calls)
    assert host.timer_due_in(every) == pytest.approx(0.75)
    assert host.timer_due_in(once) == pytest.approx(1.75)
    every.stop()
    host.advance(2)        # `once` has fired: a single shot is not running after it
    assert host.timer_due_in(every) is None and host.timer_due_in(once) is None
    assert [c.method for c in host.record.calls[before:]] == ["stop"]


@pytest.mark.parametrize("args, kwargs, error", [
    ((1.5,), {}, TypeError),              # parsed as a C long: no floats
    ((100, "yes"), {}, TypeError),
    ((100,), {"singleShot": True}, TypeError),   # positional only
    ((2 ** 31,), {}, OverflowError),      # a long is 32 bits on the receivers
])
def test_timer_start_rejects_what_the_box_rejects(host, args, kwargs, error):
    with pytest.raises(error):
        eTimer().start(*args, **kwargs)


def test_negative_interval_fires_at_the_next_pass(host):
    t = eTimer()
    fired = []
    t.callback.append(lambda: fired.append(host.clock()))
    t.start(-5, True)
    host.advance(0)
    assert fired == [0.0]


def test_a_freed_timer_never_fires(host):
    fired = []
    t = eTimer()
    t.callback.append(lambda: fired.append(1))
    t.start(10, True)
    del t
    gc.collect()
    host.advance(1)
    assert fired == []


def test_exception_in_a_timer_callback_is_a_fault_not_a_crash(host):
    t = eTimer()
    after = []
    t.callback.append(lambda: 1 / 0)
    t.callback.append(lambda: after.append(1))
    t.start(10, True)
    host.advance(1)
    assert after == [1]
    assert "ZeroDivisionError" in faults_text(host)
    with pytest.raises(AssertionError, match="ZeroDivisionError"):
        host.check()


def test_a_repeating_zero_timer_is_reported_as_a_hang(host):
    t = eTimer()
    t.callback.append(lambda: None)
    t.start(0)
    host.advance(0.01)
    assert "hangs" in faults_text(host)


# --- converters, cached and changed ------------------------------------------------------------

class CountingConverter(Converter):
    def __init__(self, arguments, fail=None):
        Converter.__init__(self, arguments)
        self.runs = 0
        self.fail = fail

    @cached
    def getText(self):
        self.runs += 1
        if self.fail is not None and self.runs > 4:
            raise self.fail("from the getter")
        return f"value {self.runs}"

    text = property(getText)


def wire(fail=None):
    source = CurrentService()
    conv = CountingConverter("ARG", fail)
    conv.connect(source)
    renderer = LabelRenderer()
    renderer.connect(conv)
    return source, conv, renderer


def test_cached_value_lives_only_during_a_change(host):
    source, conv, renderer = wire()
    assert conv.runs == 4                 # attaching the renderer reads twice, twice
    source.serviceEvent(iPlayableService.evStart)
    assert conv.runs == 5                 # the renderer's two reads cost one run
    assert renderer.text == "value 5"
    conv.text, conv.text
    assert conv.runs == 7                 # outside a change every read computes
    assert conv.cache is None


@pytest.mark.parametrize("error, faulted", [(AttributeError, False), (KeyError, True)])
def test_getter_errors_reach_the_host_except_attribute_errors(host, error, faulted):
    source, conv, renderer = wire(fail=error)
    source.serviceEvent(iPlayableService.evStart)
    assert renderer.text == "value 4"     # the label keeps its last text
    assert ("KeyError" in faults_text(host)) is faulted


def test_skin_finds_converters_in_later_path_folders_and_reuses_them(tmp_path, monkeypatch):
    folder = tmp_path / "Components" / "Converter"
    folder.mkdir(parents=True)
    (folder / "ProbeText.py").write_text(textwrap.dedent("""
        from Components.Converter.Converter import Converter
        from Components.Element import cached

        class ProbeText(Converter):
            @cached
            def getText(self):
                ref = self.source.serviceref
                return self.converter_arguments + ":" + (ref.toString() if ref else "none")

            text = property(getText)
    """))
    monkeypatch.setattr(sys, "path", sys.path + [str(tmp_path)])   # after sim/host/, like the stage
    h = Host()
    try:
        class Shows(Screen):
            skin = """<screen>
                <widget source="session.CurrentService" render="Label"><convert type="ProbeText"> A </convert></widget>
                <widget source="session.CurrentService" render="Label"><convert type="ProbeText">A</convert></widget>
            </screen>"""

        screen = h.session.open(Shows)
        first, second = screen.renderer
        assert first.source is second.source
        h.session.CurrentService.newService(eServiceReference("1:0:19:283D:3FB:1:C00000:0:0:0:"))
        assert second.text == "A:1:0:19:283D:3FB:1:C00000:0:0:0:"
        h.check()
    finally:
        h.close()
        sys.modules.pop("Components.Converter.ProbeText", None)
        for package in (sys.modules["Components"], sys.modules["Components.Converter"]):
            package.__path__[:] = [p for p in package.__path__ if not p.startswith(str(tmp_path))]


class Recording(Converter):
    """Passes every change on and notes what reached it; its text is whatever it was given."""

    def __init__(self, arguments, text=None):
        Converter.__init__(self, arguments)
        self.heard = []
        self.value = text

    def changed(self, what):
        self.heard.append(what)
        Converter.changed(self, what)

    @cached
    def getText(self):
        return self.value

    text = property(getText)


def test_a_zap_sends_the_old_services_end_then_the_new_ones_events(host):
    source = CurrentService()
    conv = Recording("ARG")
    conv.connect(source)
    E = iPlayableService
    source.zap(eServiceReference("4097:0:1:0:0:0:0:0:0:0:a"))        # nothing played before
    source.zap(eServiceReference("4097:0:1:0:0:0:0:0:0:0:b"))
    source.event(E.evSeekableStatusChanged)                          # not one the source forwards
    source.event(E.evVideoSizeChanged)
    specific = [what[1] for what in conv.heard if what[0] == conv.CHANGED_SPECIFIC]
    assert specific == [E.evStart, E.evUpdatedInfo, E.evUpdatedEventInfo,
                        E.evEnd, E.evStart, E.evUpdatedInfo, E.evUpdatedEventInfo, E.evVideoSizeChanged]


@pytest.mark.parametrize("value, text", [(None, "None"), (7, "7"), ("", ""), ("Film", "Film")])
def test_the_label_renderer_shows_what_str_makes_of_the_text(host, value, text):
    source = CurrentService()
    conv = Recording("X", value)
    conv.connect(source)
    label = LabelRenderer()
    label.connect(conv)
    label.GUIcreate(None)                   # the widget is made with the text the label holds
    assert label.instance.text == text and label.text == value
    label.instance.setText("-")
    source.zap(eServiceReference("1:0:19:283D:3FB:1:C00000:0:0:0:"))
    assert label.instance.text == text == label.shown


@pytest.mark.parametrize("error, skipped_only", [("ImportError", True), ("FileNotFoundError", False),
                                                 ("ValueError", False)])
def test_a_converter_import_that_fails_skips_its_widget_or_ends_the_screens(tmp_path, monkeypatch, capsys,
                                                                              error, skipped_only):
    folder = tmp_path / "Components" / "Converter"
    folder.mkdir(parents=True)
    (folder / "Failing.py").write_text(f"raise {error}('no configuration')\n")
    monkeypatch.setattr(sys, "path", sys.path + [str(tmp_path)])
    h = Host()
    try:
        class Shows(Screen):
            skin = """<screen>
                <widget source="Title" render="Label" />
                <widget source="session.CurrentService" render="Label"><convert type="Failing">X</convert></widget>
                <widget source="ScreenPath" render="Label" />
            </screen>"""

        screen = h.session.open(Shows)
        after = [r.source is screen["ScreenPath"] for r in screen.renderer]
        assert after == ([False, True] if skipped_only else [False])   # the widgets after it, or not
        assert h.session.current_dialog is screen                      # the screen opens either way
        assert ("Error in screen" in capsys.readouterr().out) is not skipped_only
        assert "Failing" in faults_text(h)                             # and the test hears of it
    finally:
        h.close()
        sys.modules.pop("Components.Converter.Failing", None)
        for package in (sys.modules["Components"], sys.modules["Components.Converter"]):
            package.__path__[:] = [p for p in package.__path__ if not p.startswith(str(tmp_path))]


# --- screens, threads and faults ---------------------------------------------------------------

def test_screen_open_reads_the_skin_and_translates_its_title(host):
    host.translate_mark(True)
    screen = host.session.open(Probe)
    assert screen.execing and screen.instance is not None
    assert screen["Title"].text == "[[Probe title]]"
    assert host.session.current_dialog is screen
    host.check()


@pytest.mark.parametrize("fork, own_title_shows", [("PLi", "own heading"), ("ViX", "[[Probe title]]")])
def test_vix_writes_the_window_title_into_a_widget_named_title(fork, own_title_shows):
    class Headed(Probe):
        skin = Probe.skin.replace('<widget name="label" />', '<widget name="label" /><widget name="title" />')

        def __init__(self, session):
            Probe.__init__(self, session)
            self["title"] = Label("own heading")

    class Plain(Probe):
        pass

    with Host(fork=fork) as h:
        h.translate_mark(True)
        headed = h.session.open(Headed)
        assert headed["title"].getText() == own_title_shows
        assert headed["Title"].text == "[[Probe title]]"
        assert h.press("EXIT")
        h.run_for(0.02)
        plain = h.session.open(Plain)
        assert ("title" in plain) == (fork == "ViX")
        if fork == "ViX":
            assert plain["title"].text == "[[Probe title]]"
        h.check()
    with pytest.raises(ValueError, match="fork must be one of PLi, ViX, ATV-line"):
        Host(fork="dreambox")


def test_skin_widget_without_a_component_is_a_fault(host):
    class Lacking(Screen):
        skin = '<screen><widget name="missing" /></screen>'

    host.session.open(Lacking)
    assert "skin widget missing has no component" in faults_text(host)


def test_widget_call_off_the_gui_thread_is_a_fault(host):
    screen = host.session.open(Probe)
    worker = threading.Thread(target=screen["progress"].setValue, args=(50,), name="worker")
    worker.start()
    assert host.run_until(lambda: not worker.is_alive())
    (call,) = host.record.calls_on("progress", "setValue")
    assert (call.thread, call.gui) == ("worker", False)
    assert "not the GUI thread" in faults_text(host)


@pytest.mark.parametrize("late_call", [
    lambda held: held["label"].setText("late"),
    lambda held: held["progress"].hide(),
    lambda held: held["list"].setList([]),
    lambda held: held["timer"].start(1000, True),
])
def test_calls_after_close_are_faults(host, late_call):
    screen = host.session.open(Probe)
    held = dict(screen, timer=screen.timer)   # what a worker thread may still hold
    assert host.press("EXIT")
    assert host.session.screen_closed(screen) and vars(screen) == {} and len(screen) == 0
    host.record.clear()
    try:
        late_call(held)
    except AttributeError:
        pass    # a destroyed widget has no attributes left, as on the box
    assert "after its screen closed" in faults_text(host)


def test_close_runs_on_close_and_timers_held_by_the_screen_die(host):
    screen = host.session.open(Probe)
    fired, closed = [], []
    screen.timer.callback.append(lambda: fired.append(1))
    screen.timer.start(1000, True)
    screen.onClose.append(lambda: closed.append(1))
    screen.close()
    assert not closed                     # the teardown waits for the next loop pass
    host.advance(0)
    assert closed == [1] and host.session.current_dialog is None
    host.advance(5)
    assert fired == []
    host.check()


# --- keys --------------------------------------------------------------------------------------

@pytest.mark.parametrize("key, handled, pressed", [
    ("EXIT", True, ["cancel"]),
    ("RED", True, ["cancel"]),      # SetupActions maps RED to cancel and is bound first
    ("OK", False, []),
    ("GREEN", False, []),
])
def test_key_press_goes_through_the_keymap(host, key, handled, pressed):
    screen = host.session.open(Probe)
    log = screen.pressed
    assert host.press(key) is handled
    assert log == pressed
    assert host.session.screen_closed(screen) is (pressed == ["cancel"])


def test_lower_priority_number_wins_and_unbinds_when_not_executing(host):
    screen = host.session.open(Probe)
    first, log = [], screen.pressed
    screen["urgent"] = ActionMap(["ColorActions"], {"red": lambda: first.append("urgent")}, -5)
    screen["urgent"].execBegin()
    assert host.press("RED")
    assert first == ["urgent"] and log == []
    screen["urgent"].execEnd()
    host.press("RED")
    assert first == ["urgent"] and log == ["cancel"]


def test_exception_in_an_action_is_a_fault(host):
    class Broken(Screen):
        def __init__(self, session):
            Screen.__init__(self, session)
            self["actions"] = ActionMap(["OkCancelActions"], {"ok": lambda: {}["x"]})

    host.session.open(Broken)
    assert host.press("OK")
    assert "KeyError" in faults_text(host)


# --- pictures ----------------------------------------------------------------------------------

def chunk(kind, body):
    return struct.pack(">I", len(body)) + kind + body + struct.pack(">I", zlib.crc32(kind + body))


def png_bytes(width=2, height=1, colour=2, idat=None, crc_ok=True, plte=False):
    ihdr = struct.pack(">IIBBBBB", width, height, 8, colour, 0, 0, 0)
    channels = {2: 3, 3: 1, 6: 4}[colour]
    raw = (b"\x00" + b"\x7f" * (width * channels)) * height
    data = b"\x89PNG\r\n\x1a\n" + chunk(b"IHDR", ihdr)
    if plte:
        data += chunk(b"PLTE", b"\x00\x00\x00")
    data += chunk(b"IDAT", zlib.compress(raw) if idat is None else idat) + chunk(b"IEND", b"")
    if not crc_ok:
        data = data[:-1] + bytes([data[-1] ^ 1])
    return data


@pytest.mark.parametrize("content, size", [
    (png_bytes(), (2, 1)),
    (png_bytes(3, 2, colour=3, plte=True), (3, 2)),
    (png_bytes(crc_ok=False), None),
    (png_bytes(idat=zlib.compress(b"\x00\x7f")), None),     # too little image data
    (png_bytes(idat=b"not zlib"), None),
    (png_bytes(colour=3), None),                            # palette image without a palette
    (b"GIF89a not a png", None),
    (b"", None),
])
def test_load_png(host, tmp_path, content, size):
    path = tmp_path / "pic.png"
    path.write_bytes(content)
    pic = enigma.loadPNG(str(path))
    assert (None if pic is None else (pic.width, pic.height)) == size
    (call,) = host.record.calls_on("enigma", "loadPNG")
    assert call.args == (str(path),)


def test_load_png_of_missing_or_unreadable_paths_gives_none(host, tmp_path):
    assert enigma.loadPNG(str(tmp_path / "absent.png")) is None
    assert enigma.loadPNG(str(tmp_path)) is None
    host.check()


# --- list rows ---------------------------------------------------------------------------------

def test_entry_templates_have_the_painters_layout(host):
    text = MultiContentEntryText(pos=(1, 2), size=(3, 4), font=0, text="t", color=0xFFFFFF)
    assert len(text) == 18 and text[:8] == (eListboxPythonMultiContent.TYPE_TEXT, 1, 2, 3, 4, 0,
                                            enigma.RT_HALIGN_LEFT | enigma.RT_VALIGN_TOP, "t")
    assert text[8] == 0xFFFFFF and text[14:16] == (0, 15)
    pic = MultiContentEntryPixmapAlphaBlend(pos=(1, 2), size=(3, 4), png=None, flags=enigma.BT_SCALE)
    assert pic == (eListboxPythonMultiContent.TYPE_PIXMAP_ALPHABLEND, 1, 2, 3, 4, None, None, None,
                   enigma.BT_SCALE)


GOOD_TEXT = MultiContentEntryText(pos=(0, 0), size=(10, 10), font=0, text="ok")


@pytest.mark.parametrize("rows, problem", [
    ([["payload", GOOD_TEXT, MultiContentEntryPixmapAlphaBlend(png=None)]], None),
    ([("payload", GOOD_TEXT)], "not a list"),
    ([["payload", GOOD_TEXT[:7]]], "the painter needs 8"),
    ([["payload", MultiContentEntryText(font=1, text="x")]], "never given to setFont"),
    ([["payload", MultiContentEntryText(text=42)]], "not-a-string"),
    ([["payload", MultiContentEntryText(pos=(1.5, 0), text="x")]], "must be ints"),
    ([["payload", MultiContentEntryPixmapAlphaBlend(png="/no/such/picture.png")]], None),
    ([["payload", MultiContentEntryPixmapAlphaBlend(png=object())]], "not a loaded picture"),
    ("not a list", "not a list"),
])
def test_rows_the_painter_would_refuse_are_faults(host, rows, problem):
    screen = host.session.open(Probe)
    screen["list"].setList(rows)
    if problem is None:
        host.check()
    else:
        assert problem in faults_text(host)
    assert [c.method for c in host.record.calls if c.target.startswith("list")][-2:] == ["setList", "setList"]


# --- translation, services, configuration ------------------------------------------------------

def test_translation_function_lives_in_builtins_while_a_host_runs():
    import builtins
    from Components.config import config
    h = Host(translations={"Exit": "Esci"})
    try:
        assert _("Exit") == "Esci" and _("Other") == "Other"  # noqa: F821
        h.translate_mark(True)
        assert builtins._("Exit") == "[[Esci]]"
        assert [t for t, _thread in h.record.translations] == ["Exit", "Other", "Exit"]
        assert config.osd.language.value == "en_GB"
        config.osd.language.value = "it_IT"
    finally:
        h.close()
    assert not hasattr(builtins, "_")
    assert config.osd.language.value == "en_GB"


# Digits as the setup list hands them to a number entry, from its first selection on: "<" and
# ">" are LEFT and RIGHT. ConfigInteger overwrites the digit under its cursor in a zero-padded
# field as wide as its upper limit and clamps after each one; ConfigNumber's first digit
# replaces the number and it has no limits.
@pytest.mark.parametrize("fork", ["PLi", "ViX", "ATV-line"])
@pytest.mark.parametrize("kind, default, limits, keys, value, shown", [
    ("ConfigInteger", 5, (0, 999), "3", 305, "305"),
    ("ConfigInteger", 5, (0, 999), "003", 3, "003"),
    ("ConfigInteger", 5, (1, 30), "0", 5, "05"),
    ("ConfigInteger", 5, (1, 30), "12", 12, "12"),
    ("ConfigInteger", 5, (1, 30), "012", 2, "02"),         # 01 is held at 1; the cursor stays on the last place
    ("ConfigInteger", 5, (1, 30), "9", 30, "30"),
    ("ConfigInteger", 12, (0, 99), ">4<<7", 74, "74"),
    ("ConfigNumber", 5, None, "0", 0, "0"),
    ("ConfigNumber", 5, None, "012", 12, "12"),
    ("ConfigNumber", 10, None, "3", 3, "3"),
])
def test_number_entries_take_digits_as_the_box_does(fork, kind, default, limits, keys, value, shown):
    from Components import config as c
    with Host(fork=fork):
        element = getattr(c, kind)(default, limits) if limits else getattr(c, kind)(default)
        element.onSelect(None)
        codes = {"<": c.KEY_LEFT, ">": c.KEY_RIGHT}
        for key in keys:
            element.handleKey(codes[key] if key in codes else c.KEY_0 + int(key))
        assert (element.value, element.getMulti(True)[1].rstrip(" ")) == (value, shown)
        assert element.isChanged() == (value != default)


def test_a_number_entry_on_atv_line_takes_only_an_int_default():
    from Components.config import ConfigNumber
    with Host(fork="ATV-line"), pytest.raises(TypeError, match="requires a default of type integer"):
        ConfigNumber("5")


@pytest.mark.parametrize("text", [
    "4097:0:1:0:0:0:0:0:0:0:http%3a//example.org%3a8080/live.ts:Channel Name",
    "1:0:19:283D:3FB:1:C00000:0:0:0:",
    "5002:0:1:0:0:0:0:0:0:0:/media/hdd/movie/Film (2020).mkv:Film 100%25",
])
def test_service_reference_text_round_trips(text):
    assert eServiceReference(text).toString() == text


def test_service_reference_escapes_path_and_name():
    ref = eServiceReference(4097, 0, "http://host:80/a b")
    ref.setName("x:y")
    assert ref.toString() == "4097:0:0:0:0:0:0:0:0:0:http%3a//host%3a80/a b:x%3ay"
    assert eServiceReference(ref.toString()).getPath() == "http://host:80/a b"
