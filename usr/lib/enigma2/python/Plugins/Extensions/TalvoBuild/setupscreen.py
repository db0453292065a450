# The setup screen: every entry of the configuration file, typed with the remote control.
#
# Built on the host's own setup list (ConfigListScreen, its config elements, its virtual
# keyboard), called only in the ways PLi, ViX and ATV-line all take. The values live in the
# modules' own file, read and written through the configuration library (talvoconf), never in
# the host's settings file: that one is in the clear and goes into every settings backup, so
# nothing here calls an element's save() or the host's configfile.save().
#
# Imported only when the owner opens it: the plugin list stays light at the host's start.

import queue
import sys
import threading

from enigma import eTimer
from Components.ActionMap import ActionMap
from Components.ConfigList import ConfigListScreen
from Components.Label import Label
from Components.Sources.StaticText import StaticText
from Components.config import (KEY_ASCII, KEY_BACKSPACE, KEY_DELETE, KEY_NUMBERS, ConfigNumber, ConfigPassword,
                               ConfigText, ConfigYesNo)
from Screens.MessageBox import MessageBox
from Screens.Screen import Screen

from talvoconf import check as probes
from talvoconf import configfile
from talvoconf.rules import (BUILD, DEFAULT_MOVIE_BASE_URL, DEFAULT_NOTIFY, DEFAULT_NOTIFY_MINUTES,
                             DEFAULT_TIMEOUT, MOVIE, NOTIFY_MINUTES_RANGE, label, notify_minutes, notify_on)

MONITOR_MODULE = "TALVO.TALVO_build"
CONVERTER_MODULE = "Components.Converter.TalvoDescr"
QUIT_RESTART = 3      # TryQuitMainloop's code for a restart of the interface
POLL_MS = 50          # how often the GUI thread looks for the check's lines
# The build watch's entries: the watch reads them itself, the monitor module never does.
WATCH_ENTRIES = ("notify", "notify_minutes")


class SecretEntry(ConfigPassword):
    """A password entry that is never drawn in the clear, selected or not (the host's shows it
    while selected), and gives its text masked to whatever asks for it (the summary display,
    the keyboard's opening text): all but the last `tail` characters are the fork's censor."""

    def __init__(self, value, tail=0):
        ConfigPassword.__init__(self, default=value, fixed_size=False)
        self.tail = tail

    def masked(self):
        value = self.value
        # PLi and ViX keep the censor in censor_char, ATV-line in censor.
        censor = getattr(self, "censor", None) or getattr(self, "censor_char", None) or "*"
        shown = value[-self.tail:] if self.tail and len(value) > self.tail else ""
        return censor * (len(value) - len(shown)) + shown

    def getText(self):
        return self.masked()

    def handleKey(self, key, *args, **kwargs):
        # The host types into a text row in place (phone-keypad digits, whose first one replaces
        # the whole text, and backspace or delete). On a row that shows nothing of its value a
        # stray key would replace or cut the secret unseen: a new one comes only through the
        # keyboard (OK).
        if key in KEY_NUMBERS or key in (KEY_ASCII, KEY_BACKSPACE, KEY_DELETE):
            return
        ConfigPassword.handleKey(self, key, *args, **kwargs)

    def getMulti(self, selected):
        return "text", self.masked()


class Field:
    """One row: where its value goes in the file, its label and its help line."""

    def __init__(self, section, entry, title, help_text, element, secret=False):
        self.section, self.entry, self.title = section, entry, title
        self.help_text, self.element, self.secret = help_text, element, secret

    def row(self):
        return (self.title, self.element, self.help_text)


class TalvoSetupScreen(ConfigListScreen, Screen):
    skin = """
    <screen name="TalvoSetupScreen" position="center,center" size="1280,720" title="TALVO setup">
      <widget name="status" position="20,10" size="1240,130" font="Regular;26" foregroundColor="#00ffcc66" />
      <widget name="config" position="20,150" size="1240,400" font="Regular;28" itemHeight="44" scrollbarMode="showOnDemand" />
      <widget source="description" render="Label" position="20,565" size="1240,70" font="Regular;24" />
      <widget source="key_red" render="Label" position="20,655" size="290,45" font="Regular;24" backgroundColor="#009f1313" halign="center" valign="center" />
      <widget source="key_green" render="Label" position="330,655" size="290,45" font="Regular;24" backgroundColor="#001f771f" halign="center" valign="center" />
      <widget source="key_yellow" render="Label" position="640,655" size="290,45" font="Regular;24" backgroundColor="#00a08000" halign="center" valign="center" />
    </screen>"""

    def __init__(self, session, reason=None, **kwargs):
        Screen.__init__(self, session)
        self.setTitle(_("TALVO setup"))
        loaded = configfile.load()
        self.path = loaded.path
        self.fields = self._fields(loaded)
        self["status"] = Label(self._opening_text(loaded, reason))
        self["description"] = StaticText("")
        self["key_yellow"] = StaticText(_("Check"))
        ConfigListScreen.__init__(self, [f.row() for f in self.fields], session=session,
                                  on_change=self._changed, fullUI=True)
        self["config"].onSelectionChanged.append(self._show_help)
        self["setupActions"] = ActionMap(["ColorActions"], {"yellow": self.keyCheck}, -2)
        self.saved = False
        # The check's lines reach the screen through this queue, emptied on the GUI thread.
        self._lines = queue.Queue()
        self._cancel = threading.Event()
        self._poll = eTimer()
        self._poll.callback.append(self._take_lines)
        # Nothing of a check still under way reaches the closed screen: the poll timer goes
        # with the screen, the worker holds only its queue and ends within a second of the
        # close, and its requests end within their time-outs.
        self.onClose.append(lambda: self._cancel.set())
        self.onLayoutFinish.append(self._show_help)

    # the rows

    def _fields(self, loaded):
        build, movie = loaded.values[BUILD], loaded.values[MOVIE]
        timeout = movie.get("timeout", DEFAULT_TIMEOUT)
        self._timeout_text = timeout
        try:
            seconds = int(timeout)
        except ValueError:
            seconds = 0
        # Numbers are ConfigNumber: its first digit replaces the number, as typing a new value
        # does. The hosts' ConfigInteger writes a digit over the one under its cursor in a field
        # as wide as its upper limit (a 3 typed over "005" makes 305) and clamps to its limits
        # on the way; the range is the library's to check when saving, and it names the entry.
        return [
            Field(BUILD, "url", _("Build server URL"),
                  _("http:// or https:// with host, optional port and path, e.g. http://jenkins.lan:8080"),
                  ConfigText(default=build.get("url", ""), fixed_size=False)),
            Field(BUILD, "user", _("Build server user"), _("The user the build monitor signs in as"),
                  ConfigText(default=build.get("user", ""), fixed_size=False)),
            Field(BUILD, "token", _("API token"),
                  _("The user's API token from the build server; OK types a new one, left alone it stays"),
                  SecretEntry(build.get("token", "")), secret=True),
            Field(BUILD, "ca_file", _("Certificate for https (optional)"),
                  _("Full path of the PEM certificate to trust for an https server of your own; empty: the system's"),
                  ConfigText(default=build.get("ca_file", ""), fixed_size=False)),
            # A value the file has that the watch does not take shows as the default; the
            # opening text names it, and saving writes what is shown.
            Field(BUILD, "notify", _("Tell me when a build ends"),
                  _("Yes: a message over live TV when a build of either job ends; no: the build server is not asked"),
                  ConfigYesNo(default=bool(notify_on(build.get("notify", DEFAULT_NOTIFY))))),
            Field(BUILD, "notify_minutes", _("How often to look (minutes)"),
                  _("While the above is yes, the build server is asked this often: %d to %d minutes, "
                    "typed with the number keys") % NOTIFY_MINUTES_RANGE,
                  ConfigNumber(default=notify_minutes(build.get("notify_minutes", DEFAULT_NOTIFY_MINUTES)) or
                               int(DEFAULT_NOTIFY_MINUTES))),
            Field(MOVIE, "api_key", _("Movie database API key"),
                  _("32 hexadecimal characters from your movie database account; OK types a new one"),
                  SecretEntry(movie.get("api_key", ""), tail=4), secret=True),
            Field(MOVIE, "base_url", _("Movie database base URL"),
                  _("Scheme and host only, e.g. %s") % DEFAULT_MOVIE_BASE_URL,
                  ConfigText(default=movie.get("base_url", DEFAULT_MOVIE_BASE_URL), fixed_size=False)),
            Field(MOVIE, "timeout", _("Time-out (seconds)"),
                  _("How long one film lookup may take, in whole seconds; the number keys type it"),
                  ConfigNumber(default=seconds)),
        ]

    def _opening_text(self, loaded, reason):
        lines = [reason] if reason else []
        if loaded.problem is not None:
            lines.append(_("%s %s: fill in the entries and save.") % (loaded.path, loaded.problem.split(" (")[0]))
        else:
            lines += ["%s: %s" % (loaded.path, problem) for problem in loaded.problems]
        return "\n".join(lines) or _("Settings of %s") % loaded.path

    def _current_field(self):
        index = self["config"].getCurrentIndex()
        return self.fields[index] if 0 <= index < len(self.fields) else None

    def _show_help(self):
        field = self._current_field()
        self["description"].text = field.help_text if field is not None else ""

    def _changed(self):
        pass

    def _say(self, *lines):
        self["status"].setText("\n".join(lines))

    # typing: the host's keyboard, opened with the entry's own title (a plain string on every
    # fork) and, for a secret, empty: a saved secret never goes on the screen

    def keyText(self):
        field = self._current_field()
        # A number is typed with the number keys; PLi and ViX still send TEXT here for one.
        if field is None or not isinstance(field.element, ConfigText) or isinstance(field.element, ConfigNumber):
            return
        from Screens.VirtualKeyBoard import VirtualKeyBoard
        text = "" if field.secret else field.element.value
        self.session.openWithCallback(lambda text: self._typed(field, text), VirtualKeyBoard,
                                      title=field.title, text=text)

    def _typed(self, field, text):
        if text is None:
            return
        if not (field.secret and text == ""):   # an empty answer keeps a secret as it was
            field.element.setValue(text)
        self["config"].invalidateCurrent()

    # the values as the screen has them, in the library's form

    def entered(self):
        out = {BUILD: {}, MOVIE: {}}
        for field in self.fields:
            element = field.element
            if field.entry == "timeout":
                # A time-out the file has that is no whole number stays as it is until typed over.
                value = self._timeout_text if not element.isChanged() else str(element.value)
            elif field.entry == "notify":
                value = "yes" if element.value else "no"
            elif field.entry == "notify_minutes":
                value = str(element.value)
            else:
                value = element.value.strip()
            out[field.section][field.entry] = value
        for section in (BUILD, MOVIE):
            if not out[section].get("ca_file"):
                out[section]["ca_file"] = None
        return out

    def _sections_to_write(self, values):
        # A section that was not in the file and is still empty here is left out: an owner
        # who only wants the build monitor need not invent a movie database key.
        kept = []
        if any(values[BUILD][e] for e in ("url", "user", "token")) or self._had(BUILD):
            kept.append(BUILD)
        if values[MOVIE]["api_key"] or self._had(MOVIE):
            kept.append(MOVIE)
        return kept

    def _had(self, section):
        return any(f.element.default not in ("", 0) for f in self.fields if f.section == section and
                   f.entry not in ("base_url", "timeout") + WATCH_ENTRIES)

    def _title_of(self, problem):
        field = next((f for f in self.fields if (f.section, f.entry) == (problem.section, problem.entry)), None)
        return "%s (%s): %s" % (field.title, label(problem.section, problem.entry), problem.text) \
            if field is not None else str(problem)

    # save

    def keySave(self):
        values = self.entered()
        sections = self._sections_to_write(values)
        if not sections:
            self._say(_("Nothing saved: fill in the build server's entries or the movie database key."))
            return
        before = {s: dict(configfile.load(self.path).values[s]) for s in sections}
        try:
            configfile.save({s: values[s] for s in sections}, self.path)
        except configfile.Refused as refused:
            self._say(*([_("Not saved:")] + [self._title_of(p) for p in refused.problems]))
            self._go_to(refused.problems[0])
            return
        except (configfile.FileProblem, ValueError) as error:
            # FileProblem and the key's BadValue name the file or the entry, never a value.
            self._say(_("Not saved:"), str(error))
            return
        for field in self.fields:
            field.element.default = field.element.value     # what leaving compares against now
        self._timeout_text = values[MOVIE]["timeout"]
        self.saved = True
        now, later = [], []
        after = configfile.load(self.path).values
        for section, module, name in ((BUILD, MONITOR_MODULE, _("the build monitor")),
                                      (MOVIE, CONVERTER_MODULE, _("the event-description converter"))):
            if section in sections and _read_by_module(before[section]) != _read_by_module(after[section]):
                (later if module in sys.modules else now).append(name)
        lines = [_("Saved to %s.") % self.path]
        if BUILD in sections and any(before[BUILD].get(e) != after[BUILD].get(e) for e in WATCH_ENTRIES):
            # The watch reads its settings once, a minute after it starts: this session's starts
            # again (what it has seen goes; a build still under way is seen again at its first look).
            from . import watch
            watch.start()
            lines.append(_("The build watch takes the new settings a minute from now."))
        if now:
            lines.append(_("%s will use the new values when next opened.") % " and ".join(now).capitalize())
        if later:
            lines.append(_("%s reads its settings when the user interface starts: restart it to use them.")
                         % " and ".join(later).capitalize())
        self._say(*lines)
        if later:
            self.session.openWithCallback(self._restart_answer, MessageBox,
                                          _("Restart the user interface now to use the new settings?"),
                                          type=MessageBox.TYPE_YESNO, default=False)

    def _restart_answer(self, yes):
        if yes:
            from Screens.Standby import TryQuitMainloop
            self.session.open(TryQuitMainloop, QUIT_RESTART)

    def _go_to(self, problem):
        for index, field in enumerate(self.fields):
            if (field.section, field.entry) == (problem.section, problem.entry):
                self["config"].setCurrentIndex(index)
                return

    def keyCancel(self):
        # The host's cancel asks first when an entry has changed since the last save.
        self.closeConfigList((self.saved,))

    # the check, on a worker: what is on the screen now, saved or not

    def keyCheck(self):
        values = self.entered()
        problems = configfile.validate({s: {e: v for e, v in values[s].items() if v is not None} for s in values})
        lines = [self._title_of(p) for p in problems]
        build = None if any(p.section == BUILD for p in problems) else values[BUILD]
        movie = None if any(p.section == MOVIE for p in problems) else values[MOVIE]
        if build is None and movie is None:
            self._say(*([_("Not checked:")] + lines))
            return
        self._cancel.set()                    # a check still under way is not wanted any more
        self._cancel = threading.Event()
        self._lines = queue.Queue()
        self._say(*(lines + [_("Checking…")]))
        worker = threading.Thread(target=_check, args=(build, movie, self._lines, self._cancel),
                                  name="talvo-setup-check", daemon=True)
        worker.start()
        self._shown = lines
        self._poll.start(POLL_MS, False)

    def _take_lines(self):
        done = False
        while True:
            try:
                line = self._lines.get_nowait()
            except queue.Empty:
                break
            if line is None:
                done = True
            else:
                self._shown.append(line)
        self._say(*(self._shown + ([] if done else [_("Checking…")])))
        if done:
            self._poll.stop()


def _read_by_module(values):
    return {e: v for e, v in values.items() if e not in WATCH_ENTRIES}


def _check(build, movie, lines, cancelled):
    """The worker: both servers asked side by side (the library's ask_servers: each request
    within its time-out, name lookup included), one line each into `lines`, then None; nothing
    once the screen has closed. The HTTP client is the one the interface has loaded already
    (the monitor's, the converter's), else the standard library's, never imported here: without
    its byte code, compiling its sources would hold the interpreter lock for tens of
    milliseconds at a time, and the interface with it."""
    asked = probes.ask_servers(build, movie, sys.modules.get("requests"), cancelled)
    if asked is None:
        return
    jobs = [a for a in asked if a.job is not None]
    if build is not None:
        failed = [a for a in jobs if not a.ok]
        if not failed:
            lines.put("Build server: reachable, user %r accepted, both jobs found (%s)"
                      % (build["user"], "; ".join(a.text for a in jobs)))
        elif len({a.text for a in failed}) == 1 and len(failed) == len(jobs):
            lines.put("Build server: %s" % failed[0].text)
        else:
            lines.put("Build server: " + "; ".join("job %r: %s" % (a.job, a.text) for a in failed))
    for a in asked:
        if a.job is None:
            lines.put("Movie database: " + ("reachable, key accepted" if a.ok else a.text))
    lines.put(None)
