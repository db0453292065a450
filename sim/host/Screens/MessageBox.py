"""The host's message box: its type numbers, the parameters it takes by position and its default
time-out as each fork has them; a time-out counts from when the box is first in front."""

from hostcore import runtime as _rt
from Components.ActionMap import ActionMap
from Components.Label import Label
from Screens.Screen import Screen

# ATV-line numbers the types from an icon-less one up, and takes other parameters after `timeout`.
_TYPES = {
    _rt.PLI: {"TYPE_YESNO": 0, "TYPE_INFO": 1, "TYPE_WARNING": 2, "TYPE_ERROR": 3, "TYPE_MESSAGE": 4},
    _rt.ATV: {"TYPE_NOICON": 0, "TYPE_YESNO": 1, "TYPE_INFO": 2, "TYPE_WARNING": 3, "TYPE_ERROR": 4,
              "TYPE_MESSAGE": 5},
}
_TYPES[_rt.VIX] = _TYPES[_rt.PLI]
_POSITIONAL = {
    _rt.PLI: ("type", "timeout", "close_on_any_key", "default", "enable_input", "msgBoxID", "picon", "simple",
              "list", "timeout_default", "title"),
    _rt.VIX: ("type", "timeout", "close_on_any_key", "default", "enable_input", "msgBoxID", "picon", "simple",
              "wizard", "list", "skin_name", "timeout_default", "title"),
    _rt.ATV: ("type", "timeout", "list", "default", "closeOnAnyKey", "enableInput", "msgBoxID", "typeIcon",
              "timeoutDefault", "windowTitle", "skinName"),
}
# What `timeout` is when not given: none of them times out then.
_DEFAULT_TIMEOUT = {_rt.PLI: -1, _rt.VIX: 0, _rt.ATV: -1}


class MessageBox(Screen):
    """A yes/no box has the two answers as a list, the default one selected; OK gives the
    selected answer, EXIT gives False."""

    skin = ('<screen name="MessageBox" position="center,center" size="600,200">'
            '<widget name="text" position="10,10" size="580,120" />'
            '<widget name="answer" position="10,140" size="580,50" /></screen>')

    def __init__(self, session, text, *args, **kwargs):
        fork = _rt.fork()
        names = _POSITIONAL[fork]
        if len(args) > len(names):
            raise TypeError(f"MessageBox() takes at most {len(names) + 3} positional arguments")
        given = dict(zip(names, args))
        for name in kwargs:
            if name in given:
                raise TypeError(f"MessageBox() got multiple values for argument {name!r}")
        given.update(kwargs)
        Screen.__init__(self, session)
        self.type = given.get("type", self.TYPE_YESNO)
        self.timeout = int(given.get("timeout", _DEFAULT_TIMEOUT[fork]))
        self.close_on_any_key = bool(given.get("close_on_any_key") or given.get("closeOnAnyKey"))
        self.timeout_default = given.get("timeout_default", given.get("timeoutDefault"))
        self.msgBoxID = given.get("msgBoxID")
        self["text"] = Label(text)
        self.text = text
        self.answers = [(_("yes"), True), (_("no"), False)] if self.type == self.TYPE_YESNO else []  # noqa: F821
        self.selected = 0 if given.get("default", True) else 1
        self["answer"] = Label(self._answer_text())
        self["actions"] = ActionMap(["MsgBoxActions", "OkCancelActions"], {
            "ok": self.ok, "cancel": self.cancel, "up": self.up, "down": self.down}, -1)
        self.timer = None
        if self.timeout > 0:
            import enigma
            self.timer = enigma.eTimer()
            self.timer._internal = True
            self.timer.callback.append(self._tick)
            # Counted from when the box is first in front, not from when it was made or queued.
            self.onFirstExecBegin.append(lambda: self.timer.start(1000))

    def _tick(self):
        self.timeout -= 1
        if self.timeout <= 0:
            self.timer.stop()
            self.close(True if self.timeout_default is None else self.timeout_default)

    def _answer_text(self):
        return "  ".join(("> " if i == self.selected else "  ") + name
                         for i, (name, _) in enumerate(self.answers))

    def up(self):
        if self.answers:
            self.selected = 0
            self["answer"].setText(self._answer_text())

    def down(self):
        if self.answers:
            self.selected = 1
            self["answer"].setText(self._answer_text())

    def ok(self):
        self.close(self.answers[self.selected][1] if self.answers else True)

    def cancel(self):
        self.close(False)


@_rt.on_fork
def _number_types(fork):
    for name in ("TYPE_NOICON", *_TYPES[_rt.PLI]):
        if hasattr(MessageBox, name):
            delattr(MessageBox, name)
    for name, number in _TYPES[fork].items():
        setattr(MessageBox, name, number)
